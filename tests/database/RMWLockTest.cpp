#include "database/RMWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// The writer may enter again and read; the lock is free only after the last release.
TEST(RMWLock, WriterReentersAndReads) {
    TRMWLock lock;
    lock.BeginWrite();
    lock.BeginWrite();
    lock.BeginRead();
    lock.EndRead();
    lock.EndWrite();
    std::atomic<bool> read{false};
    std::thread reader([&] {
        lock.BeginRead();
        read = true;
        lock.EndRead();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(read); // still held once
    lock.EndWrite();
    reader.join();
    EXPECT_TRUE(read);
}

TEST(RMWLock, ReadersShareAndNest) {
    TRMWLock lock;
    constexpr int kReaders = 4;
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            lock.BeginRead();
            lock.BeginRead(); // a nested read never waits
            const int now = ++inside;
            int m = most;
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            while (most < kReaders)
                std::this_thread::yield(); // all inside at once
            --inside;
            lock.EndRead();
            lock.EndRead();
        });
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(most, kReaders);
}

TEST(RMWLock, WriterExcludesReadersAndIsNotStarved) {
    TRMWLock lock;
    std::atomic<bool> stop{false}, writing{false};
    std::atomic<int> overlaps{0}, writes{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                lock.BeginRead();
                if (writing) ++overlaps;
                lock.EndRead();
            }
        });
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            lock.BeginWrite();
            writing = true;
            std::this_thread::yield();
            writing = false;
            lock.EndWrite();
            ++writes;
        }
        stop = true;
    });
    writer.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(writes, 200);
    EXPECT_EQ(overlaps, 0);
}
