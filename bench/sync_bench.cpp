// The one-byte spin lock under contention: short critical sections taken by 1,
// 2 and 4 threads, with the back-off of TSpinLock and with a plain busy
// test-and-set loop for comparison. Prints spin_<kind>_<threads>t_per_s
// (lock round trips per second, all threads together).
#include "platform/Sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

// The loop without back-off: test-and-set with a pause, as a baseline.
class TPlainSpinLock {
public:
    void lock() {
        while (Flag.test_and_set(std::memory_order_acquire))
            __builtin_ia32_pause();
    }
    void unlock() { Flag.clear(std::memory_order_release); }

private:
    std::atomic_flag Flag = ATOMIC_FLAG_INIT;
};

template <class Lock> double RoundTripsPerSecond(int threads) {
    constexpr long kPerThread = 400000;
    Lock lock;
    long counter = 0;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::thread> workers;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&] {
                for (long i = 0; i < kPerThread; ++i) {
                    std::lock_guard guard(lock);
                    ++counter;
                }
            });
        for (auto& w : workers)
            w.join();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::max(best, threads * kPerThread / s);
    }
    if (counter == 0) std::printf("impossible\n");
    return best;
}

} // namespace

int main() {
    for (int threads : {1, 2, 4}) {
        std::printf("spin_backoff_%dt_per_s: %.0f\n", threads, RoundTripsPerSecond<TSpinLock>(threads));
        std::printf("spin_plain_%dt_per_s: %.0f\n", threads, RoundTripsPerSecond<TPlainSpinLock>(threads));
    }
}
