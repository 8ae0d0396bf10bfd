// Timing helpers shared by the benchmark programs.
#pragma once

#include <ctime>
#include <functional>

// CPU time of the whole process, in seconds.
inline double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs work until at least minSeconds of CPU time have passed; returns runs per second.
inline double Rate(const std::function<void()>& work, double minSeconds = 1.0) {
    work(); // warm up
    const double start = CpuSeconds();
    long runs = 0;
    double elapsed = 0;
    do {
        work();
        runs++;
        elapsed = CpuSeconds() - start;
    } while (elapsed < minSeconds);
    return runs / elapsed;
}
