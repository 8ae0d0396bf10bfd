// Helpers of the harness tests: the groups of a JSON file, and clips made by the ffmpeg tool.
#pragma once

#include "scan/control/ScanResult.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>

// In a child scan: says "GROUPS" on stdout when the first groups reach the window, so that the
// parent acts then; Then runs after it, on the GUI thread, while the scan waits.
class TFirstGroupsView : public nsScan::TScanView {
public:
    void TakeGroups(std::unique_ptr<nsScan::TGroupsUpdate>, std::int32_t, std::int64_t) override {
        if (Said) return;
        Said = true;
        std::fputs("GROUPS\n", stdout);
        std::fflush(stdout);
        if (Then) Then();
    }
    bool Said = false;
    std::function<void()> Then;
};

// The groups written by --json, as sets of paths relative to root.
inline std::set<std::set<QString>> RelativeGroups(const QString& jsonPath, const QString& root) {
    QFile f(jsonPath);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << jsonPath.toStdString();
    std::set<std::set<QString>> groups;
    for (const QJsonValue& g : QJsonDocument::fromJson(f.readAll()).array()) {
        std::set<QString> members;
        for (const QJsonValue& m : g.toArray())
            members.insert(QDir(root).relativeFilePath(m.toString()));
        groups.insert(members);
    }
    return groups;
}

// Runs the ffmpeg tool quietly; true when it made its output.
inline bool RunFfmpegTool(const QStringList& args) {
    QProcess p;
    p.start("ffmpeg", QStringList{"-nostdin", "-loglevel", "error", "-y"} + args);
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

// root/clip.mp4 and root/small.mp4, the same 15 s at 160 x 120 and at 128 x 96, each over the
// 1 MiB below which a scan leaves videos out.
inline bool MakeSimilarClips(const QString& root) {
    const QStringList x264 = {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M"};
    return RunFfmpegTool(QStringList{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25:duration=15"} +
                         x264 + QStringList{root + "/clip.mp4"}) &&
           RunFfmpegTool(QStringList{"-i", root + "/clip.mp4", "-vf", "scale=128:96"} + x264 +
                         QStringList{root + "/small.mp4"});
}
