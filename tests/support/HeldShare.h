// A share of the tests (the FUSE volume of LinkVolume.h) whose closes the tests hold, and readers that close
// its files with CloseReadFile: one share holding as many closes as may wait for it, and a reader past
// them, waiting for room as a read of that share waits.
#pragma once

#include "platform/ShareClose.h"
#include "tests/support/LinkVolume.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <thread>
#include <unistd.h>

namespace nsHeldShare {

constexpr int kHoldMs = 30000; // the volume fails what it holds then: code that waits on it fails the test

// Waits, up to ms, until done.
inline bool WaitFor(const std::function<bool()>& done, int ms = kHoldMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Whether the task tid of this process sleeps, as one that waits in a call does. Plain system calls: a
// forked child asks it too.
inline bool TaskSleeps(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    const char* after = std::strrchr(text, ')');
    return after && after[1] == ' ' && (after[2] == 'S' || after[2] == 'D');
}

// A volume of the test with one file, "f.bin", of a few pages.
struct TShare {
    // The share's mount point and backing folder in a temporary folder below parent (the temporary folder
    // when empty).
    explicit TShare(const QString& parent = {})
        : Dir(parent.isEmpty() ? QDir::tempPath() + "/share-XXXXXX" : parent + "/share-XXXXXX"),
          At(QFile::encodeName(Dir.path() + "/share")), Backing(QFile::encodeName(Dir.path() + "/backing")) {
        QDir().mkpath(QFile::decodeName(At));
        QDir().mkpath(QFile::decodeName(Backing));
        QFile f(QFile::decodeName(Backing + "/f.bin"));
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray(20000, 'x'));
        f.close();
        Volume = std::make_unique<TLinkVolume>(At, Backing);
        if (Volume->Mounted()) Volume->Watchdog(kHoldMs);
    }
    int Open() const { return ::open((At + "/f.bin").constData(), O_RDONLY | O_CLOEXEC); }
    QTemporaryDir Dir;
    const QByteArray At, Backing;
    std::unique_ptr<TLinkVolume> Volume;
};

// CloseReadFile(fd) on a thread of its own, which is left to end by itself.
class TCloseOnAThread {
public:
    explicit TCloseOnAThread(int fd) : State(std::make_shared<TState>()) {
        std::thread([state = State, fd] {
            state->Tid.store(static_cast<pid_t>(::gettid()));
            CloseReadFile(fd);
            state->Done.store(true);
        }).detach();
    }
    TCloseOnAThread(const TCloseOnAThread&) = delete;
    TCloseOnAThread& operator=(const TCloseOnAThread&) = delete;
    bool Done() const { return State->Done.load(); }
    // Whether the close waits: its thread sleeps in it.
    bool Waits() const {
        return WaitFor([&] { return Done() || (State->Tid.load() != 0 && TaskSleeps(State->Tid.load())); }) &&
               !Done();
    }

private:
    struct TState {
        std::atomic<pid_t> Tid{0};
        std::atomic<bool> Done{false};
    };
    const std::shared_ptr<TState> State;
};

// A share that holds every close, with as many closes of its file handed over as may wait for one share,
// and one reader past them, which waits for room. Everything held is let go at its end, and the reader's
// close waited for.
struct TShareAtItsBound {
    // Holds the share's closes; false when the bound or the reader past it was not seen.
    bool Hold() {
        if (!Share.Volume->Mounted()) return false;
        Share.Volume->HoldCloses();
        for (int i = 0; i < kShareClosesWaitingAtMost; ++i) {
            const int fd = Share.Open();
            if (fd < 0) return false;
            CloseReadFile(fd);
        }
        if (!WaitFor([&] { return Share.Volume->HeldFlushes() == kShareClosesWaitingAtMost; })) return false;
        PastFd = Share.Open();
        Past = std::make_unique<TCloseOnAThread>(PastFd);
        return Past->Waits();
    }
    ~TShareAtItsBound() {
        Share.Volume->ReleaseHeld();
        // A reader that never handed its descriptor over has failed the test: the descriptor is closed here,
        // so that the volume can go.
        if (Past && !WaitFor([&] { return Past->Done(); })) ::close(PastFd);
    }
    TShare Share;
    int PastFd = -1;
    std::unique_ptr<TCloseOnAThread> Past;
};

} // namespace nsHeldShare
