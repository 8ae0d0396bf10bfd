/*
 * Reads the harness's JSON array of groups of paths. HarnessGroups sorts each group and keeps the
 * groups in a set. RelativeGroups rewrites each path relative to root.
 */
#include "tests/support/HarnessJson.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

std::set<std::vector<QString>> HarnessGroups(const QString& jsonPath) {
    std::set<std::vector<QString>> groups;
    QFile f(jsonPath);
    if (!f.open(QIODevice::ReadOnly)) return groups;
    // Text that is not a JSON array gives an empty array, so no groups. A member that is not a
    // string becomes an empty string.
    for (const QJsonValue& g : QJsonDocument::fromJson(f.readAll()).array()) {
        std::vector<QString> members;
        for (const QJsonValue& m : g.toArray())
            members.push_back(m.toString());
        std::sort(members.begin(), members.end());
        groups.insert(members);
    }
    return groups;
}

std::set<std::set<QString>> RelativeGroups(const QString& jsonPath, const QString& root) {
    std::set<std::set<QString>> groups;
    for (const std::vector<QString>& paths : HarnessGroups(jsonPath)) {
        std::set<QString> members;
        for (const QString& path : paths)
            members.insert(QDir(root).relativeFilePath(path));
        groups.insert(members);
    }
    return groups;
}
