/*
 * Helpers the test programs share: the application object and platform setup, loops that serve the
 * GUI thread's events until a condition holds or a time runs out, scoped replacements of global
 * hooks (message boxes, the log, thread exceptions), and probes of JPEG bytes, GUI responsiveness
 * and peak memory. The scoped helpers change a global in their constructor and reset or finish it
 * in their destructor, so each should live within one test.
 */
#include "TestSupport.h"

#include "core/LogReader.h"
#include "core/Logs.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "platform/Thread.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// Weak, so the strong definition in the widget test main takes its place when that file is linked.
__attribute__((weak)) std::unique_ptr<QCoreApplication> CreateTestApplication(int& argc, char** argv) {
    return std::make_unique<QCoreApplication>(argc, argv);
}

void InitTestPlatform() {
    SetMainThread();
    InitMessages();
    // No test may block on a real box.
    SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return 1; });
}

// done() is checked before each round, so a condition that already holds returns true without
// pumping. Each round serves events for at most 5 ms and then synchronised calls. False comes only
// once more than timeoutMs has passed with done() still false.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        CheckSynchronize(1);
    }
    return true;
}

// Serves events and synchronised calls for the whole time whatever happens; zero or negative ms
// returns at once.
void PumpFor(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        CheckSynchronize(1);
    }
}

TMessageBoxRecorder::TMessageBoxRecorder() {
    // The handler captures this; the destructor replaces it, so no box can reach a recorder that
    // is gone.
    SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
        boxes.push_back({text, caption, flags});
        return answer;
    });
}

TMessageBoxRecorder::~TMessageBoxRecorder() {
    SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return 1; });
}

TTestLog::TTestLog(int mode) : path_(dir_.path() + "/Logs.txt") {
    // The current global log is ended first, so only the new log writes to this folder's file;
    // dir_ is declared before path_, so the folder exists when the path is built.
    std::unique_ptr<TLogs> old(Logs);
    EndLogs(old, false);
    SetLogs(new TLogs(mode, path_));
}

TTestLog::~TTestLog() {
    Finish();
}

QStringList TTestLog::Finish() {
    // Ends whichever log is global now, then reads back this log's file.
    std::unique_ptr<TLogs> log(Logs);
    EndLogs(log, false);
    return ReadLogFile(path_).Entries;
}

QStringList TTestLog::Entries() const {
    return ReadLogFile(path_).Entries;
}

TThreadExceptionsLogged::TThreadExceptionsLogged() {
    SetThreadExceptionHook(LogThreadException);
}

TThreadExceptionsLogged::~TThreadExceptionsLogged() {
    SetThreadExceptionHook(nullptr);
}

// An entry matches only if it contains every text; an empty text list matches the first entry, and
// an empty entry list gives false.
bool HasEntry(const QStringList& entries, const QStringList& texts) {
    for (const QString& e : entries) {
        bool all = true;
        for (const QString& t : texts)
            all = all && e.contains(t);
        if (all) return true;
    }
    return false;
}

// Example: 640 x 480 is stored as 01 E0 02 80 five bytes after the marker; with width 320 and
// height 240 it becomes 00 F0 01 40.
QByteArray WithJpegFrameSize(QByteArray file, int fromWidth, int fromHeight, int width, int height) {
    // FF C0, length (2), precision (1), height (2), width (2), big-endian.
    const auto be16 = [](int v) {
        QByteArray b(2, 0);
        b[0] = static_cast<char>((v >> 8) & 0xFF);
        b[1] = static_cast<char>(v & 0xFF);
        return b;
    };
    const QByteArray from = QByteArray("\xFF\xC0", 2);
    const QByteArray sizes = be16(fromHeight) + be16(fromWidth);
    // i + 9 <= size keeps the four size bytes at i+5..i+8 inside the data; the next search starts
    // two bytes on, past this marker.
    for (qsizetype i = file.indexOf(from); i >= 0 && i + 9 <= file.size(); i = file.indexOf(from, i + 2))
        if (file.mid(i + 5, 4) == sizes) file.replace(i + 5, 4, be16(height) + be16(width));
    return file;
}

TGuiPulse::TGuiPulse() {
    // A blocked GUI thread delays the 10 ms ticks and so widens the recorded gap.
    QObject::connect(&Timer, &QTimer::timeout, [this] {
        const qint64 now = Clock.elapsed();
        Longest = std::max(Longest, now - Last);
        Last = now;
    });
    Timer.start(10);
}

qint64 TGuiPulse::LongestGapMs() const {
    // Also counts the time since the last tick, so a stall still going on when asked is reported.
    return std::max(Longest, Clock.elapsed() - Last);
}

// For "VmHWM:   123456 kB" it drops the six-character label, trims, and takes the first
// space-separated word, 123456.
std::int64_t PeakResidentKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}
