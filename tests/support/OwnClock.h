// A thread's own clock for the tests that watch the window's thread for
// stalls: wall time less the time the thread waited for a processor (the
// run-queue wait of /proc/thread-self/schedstat). A heartbeat's gap on this
// clock is what held the thread itself (its own work, or a call that waited on
// a disk), not a machine busy with other tests. Made and read on the one thread
// it measures; where the kernel keeps no such count it is the wall clock.
#pragma once

#include <QElapsedTimer>

#include <cstdio>

// The longest gap a heartbeat of the window's thread may show: a wait test asks
// that the window does not wait on the volume, not that it is fast. Well above
// what a sound run shows on a machine loaded with the whole suite and more, and
// well below the holds of the tests' volumes (their watchdogs, 4 s and more). A
// sanitized build runs several times slower and waits on a disk that every test
// writes: it gets more room, still below those holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr qint64 kMaxWindowGapMs = 2000;
#else
inline constexpr qint64 kMaxWindowGapMs = 1000;
#endif

class TOwnClock {
public:
    TOwnClock() { start(); }
    void start() {
        Wall.start();
        Waited = WaitedNs();
    }
    qint64 elapsed() const { return Wall.elapsed() - (WaitedNs() - Waited) / 1000000; }

private:
    static long long WaitedNs() {
        long long running = 0, waiting = 0;
        FILE* stats = std::fopen("/proc/thread-self/schedstat", "re");
        if (!stats) return 0;
        if (std::fscanf(stats, "%lld %lld", &running, &waiting) != 2) waiting = 0;
        std::fclose(stats);
        return waiting;
    }

    QElapsedTimer Wall;
    long long Waited = 0;
};
