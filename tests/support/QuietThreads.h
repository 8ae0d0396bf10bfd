// A fork of the test process while another of its threads runs (a FUSE volume's server thread between its
// answer and its next wait) may copy a lock that thread holds (the allocator's, under AddressSanitizer),
// and the child then waits for good on its first use. Before such a fork a test waits, up to a bound,
// until every other thread of the process sleeps.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <chrono>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Waits until no thread of this process but the caller is running or runnable, up to ms; false when the
// bound came first (the fork then goes on all the same).
inline bool WaitUntilOtherThreadsSleep(int ms = 2000) {
    const QString self = QString::number(static_cast<long>(::syscall(SYS_gettid)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        bool quiet = true;
        for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (task == self) continue;
            QFile stat("/proc/self/task/" + task + "/stat");
            if (!stat.open(QIODevice::ReadOnly)) continue;
            const QByteArray text = stat.readAll();
            const int after = text.lastIndexOf(')');
            if (after >= 0 && text.size() > after + 2 && text[after + 2] == 'R') {
                quiet = false;
                break;
            }
        }
        if (quiet) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
