// Small helpers of the file commands' tests: a file's lstat and bytes, the
// user text a message box shows, and an act at one step of a file operation.
#pragma once

#include "core/Lang.h"
#include "core/fileops/FileOps.h"

#include <QByteArray>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <functional>
#include <initializer_list>
#include <sys/stat.h>
#include <vector>

namespace gridtest {

// The entry's lstat; mode 0 when there is none.
inline struct stat LStat(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) st.st_mode = 0;
    return st;
}

inline QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// The first of the text ids whose text begins text, its %0% and %1% taking anything, or -1.
inline int TextIdOf(const QString& text, const std::vector<int>& ids) {
    for (int id : ids) {
        QString pattern = QRegularExpression::escape(GetText(id));
        pattern.replace(QRegularExpression::escape("%0%"), ".*")
            .replace(QRegularExpression::escape("%1%"), ".*");
        if (QRegularExpression("^(" + pattern + ")", QRegularExpression::DotMatchesEverythingOption)
                .match(text)
                .hasMatch())
            return id;
    }
    return -1;
}

// What the step hook (SetFileOpStepHook(RunAtHookStep)) does once, at HookStep.
inline TFileOpStep HookStep;
inline std::function<void()> AtHookStep;

inline void RunAtHookStep(TFileOpStep step) {
    if (step != HookStep || !AtHookStep) return;
    const std::function<void()> once = std::move(AtHookStep);
    AtHookStep = nullptr;
    once();
}

} // namespace gridtest
