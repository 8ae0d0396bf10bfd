/*
 * Finds the ffmpeg tool on the PATH and runs it in a forked child, with quiet, overwriting flags
 * put before the caller's arguments. It polls for the child's end under a time limit. LavfiInput
 * and X264 build shared argument pieces, which MakeSimilarClips joins into two runs: the second
 * run reads the first run's output.
 */
#include "tests/support/FfmpegTool.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

bool HaveFfmpeg() {
    return !QStandardPaths::findExecutable("ffmpeg").isEmpty();
}

// Started by fork(), not by QProcess: its children share the parent's memory until they run the tool
// (CLONE_VM | CLONE_VFORK), unseen by ThreadSanitizer, whose state they then change under this process.
bool RunFfmpeg(const QStringList& arguments, int timeoutMs) {
    const QString tool = QStandardPaths::findExecutable("ffmpeg");
    if (tool.isEmpty()) return false;
    // argv[0] is the tool's full path, since execv does not search the PATH. argv points into the
    // QByteArrays of words, so words must stay alive and unchanged until execv runs.
    std::vector<QByteArray> words{QFile::encodeName(tool)};
    for (const QString& word :
         QStringList{"-nostdin", "-hide_banner", "-loglevel", "error", "-y"} + arguments)
        words.push_back(word.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    constexpr int kPollMs = 10;
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    // waitpid is polled with WNOHANG, not blocking, so the time limit can be checked every 10 ms.
    // An EINTR just loops again.
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (ended < 0 && errno != EINTR) return false;
        // On a timeout the child is killed and reaped, so no zombie is left. A negative timeoutMs
        // skips this check.
        if (timeoutMs >= 0 && clock.elapsed() > timeoutMs) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        usleep(kPollMs * 1000);
    }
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
