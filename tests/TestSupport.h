// Shared helpers of the test programs.
#pragma once

#include "platform/Messages.h"
#include "platform/Types.h"
#include "tests/support/OwnClock.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <vector>

// Made by the test main; a QApplication in programs that link the widget test main.
std::unique_ptr<QCoreApplication> CreateTestApplication(int& argc, char** argv);
void InitTestPlatform();

// The process's peak resident memory so far (VmHWM), in KiB; -1 when it cannot be read.
std::int64_t PeakResidentKiB();

// Serves posted messages and synchronised calls until done() or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
void PumpFor(int ms);

// A window that keeps every message posted to it.
struct TRecordingWindow : TMessageTarget {
    std::vector<TMessage> got;
    void Dispatch(TMessage& m) override { got.push_back(m); }
};

// Records message boxes instead of showing them.
struct TMessageBoxRecorder {
    struct Box {
        UnicodeString text, caption;
        unsigned flags;
    };
    TMessageBoxRecorder();
    ~TMessageBoxRecorder();
    std::vector<Box> boxes;
    int answer = 1; // IDOK
};

// True when some log entry holds every one of the texts.
bool HasEntry(const QStringList& entries, const QStringList& texts);

// A fresh global log in a temporary folder, deleted (and so finished) by Finish or the destructor.
class TTestLog {
public:
    explicit TTestLog(int mode = 3);
    ~TTestLog();
    // Deletes the log object and returns the entries of its file.
    QStringList Finish();
    // Entries written so far (the log stays open).
    QStringList Entries() const;
    QString Path() const { return path_; }

private:
    QTemporaryDir dir_;
    QString path_;
};

// The program's thread exception hook (the log) for the life of the object, as the entry installs it.
struct TThreadExceptionsLogged {
    TThreadExceptionsLogged();
    ~TThreadExceptionsLogged();
};

// The bytes of a motion-JPEG file whose every frame header (SOF0) claims width x height
// instead of the fromWidth x fromHeight of its data: a damaged video.
QByteArray WithJpegFrameSize(QByteArray file, int fromWidth, int fromHeight, int width, int height);

// Whether the GUI thread keeps answering: a timer of a few milliseconds, and the
// longest time between two of its ticks (or since the last) while it runs.
class TGuiPulse {
public:
    TGuiPulse();
    qint64 LongestGapMs() const;

private:
    QTimer Timer;
    TOwnClock Clock; // a busy machine's delays are not the thread's stalls
    qint64 Last = 0;
    qint64 Longest = 0;
};
