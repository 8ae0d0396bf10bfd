#include "tests/support/FfmpegTool.h"

#include <QProcess>
#include <QStandardPaths>

bool HaveFfmpeg() {
    return !QStandardPaths::findExecutable("ffmpeg").isEmpty();
}

bool RunFfmpeg(const QStringList& arguments, int timeoutMs) {
    if (!HaveFfmpeg()) return false;
    QProcess p;
    p.start("ffmpeg", QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QStringList LavfiInput(const QString& source) {
    return {"-f", "lavfi", "-i", source};
}

QStringList X264(const QString& preset) {
    return {"-c:v", "libx264", "-preset", preset};
}

bool MakeSimilarClips(const QString& root) {
    const QStringList x264 = X264() + QStringList{"-b:v", "1M"};
    return RunFfmpeg(LavfiInput("testsrc2=size=160x120:rate=25:duration=15") + x264 +
                     QStringList{root + "/clip.mp4"}) &&
           RunFfmpeg(QStringList{"-i", root + "/clip.mp4", "-vf", "scale=128:96"} + x264 +
                     QStringList{root + "/small.mp4"});
}
