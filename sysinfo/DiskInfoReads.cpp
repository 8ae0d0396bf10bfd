#include "sysinfo/DiskInfoReads.h"

#include "core/Logs.h"
#include "platform/Thread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using TClock = std::chrono::steady_clock;

constexpr int kLineNoAnswer = 787;

// One mount point's read, from its worker's start until its answer.
struct TPendingRead {
    QString Key;
    UnicodeString Path;
    TClock::time_point Due;
    bool Done = false;
    bool Logged = false;
    TDiskInfo Info;
    // What to tell on the GUI thread when the answer comes.
    std::vector<std::function<void(const TDiskInfo&)>> Late;
};

struct TReads {
    std::mutex Mutex;
    std::condition_variable Answered;
    std::map<QString, std::shared_ptr<TPendingRead>> Running; // by sources and mount point
};

// Never freed: a worker held by a volume may answer while the program ends.
TReads& reads() {
    static TReads* r = new TReads;
    return *r;
}

std::atomic<int> LiveWorkers{0};

QString keyOf(const TDiskSources& sources, const QString& path) {
    return sources.ProcRoot + '\n' + sources.SysRoot + '\n' + path;
}

void logNoAnswer(const UnicodeString& path) {
    if (Logs)
        Logs->Log("SysInfo", kLineNoAnswer, "ReadDiskInfos", "The volume does not answer.", llWarning,
                  "Volume=" + path, ETIMEDOUT, false);
}

// Each running read past its bound, logged once.
void logOverdueReads() {
    std::vector<UnicodeString> silent;
    {
        TReads& r = reads();
        const std::lock_guard<std::mutex> guard(r.Mutex);
        const auto now = TClock::now();
        for (auto& [key, read] : r.Running)
            if (!read->Done && !read->Logged && read->Due <= now) {
                read->Logged = true;
                silent.push_back(read->Path);
            }
    }
    for (const UnicodeString& path : silent)
        logNoAnswer(path);
}

void finish(const std::shared_ptr<TPendingRead>& read, const TDiskInfo& info) {
    TReads& r = reads();
    std::vector<std::function<void(const TDiskInfo&)>> late;
    {
        const std::lock_guard<std::mutex> guard(r.Mutex);
        read->Info = info;
        read->Done = true;
        late.swap(read->Late);
        const auto it = r.Running.find(read->Key);
        if (it != r.Running.end() && it->second == read) r.Running.erase(it);
    }
    r.Answered.notify_all();
    QCoreApplication* app = QCoreApplication::instance();
    for (auto& tell : late)
        if (app)
            QMetaObject::invokeMethod(
                app, [tell = std::move(tell), info] { tell(info); }, Qt::QueuedConnection);
}

void readOnWorker(const std::shared_ptr<TPendingRead>& read, const TDiskSources& sources) {
    TDiskInfo info;
    if (!RunThreadBody("DiskInfo", [&] { info = GetDiskInfo(read->Path, sources); }))
        info = GetMountDiskInfo(read->Path, sources);
    finish(read, info);
    --LiveWorkers;
}

// The running read of the point, or a new one with its worker started; under the lock.
std::shared_ptr<TPendingRead> readOf(TReads& r, const QString& path, const TDiskSources& sources,
                                     TClock::time_point now) {
    const QString key = keyOf(sources, path);
    if (const auto it = r.Running.find(key); it != r.Running.end()) return it->second;
    auto read = std::make_shared<TPendingRead>();
    read->Key = key;
    read->Path = path;
    read->Due = now + std::chrono::milliseconds(kDiskInfoAnswerMs);
    ++LiveWorkers;
    try {
        // The sources are copied: the worker may outlive its caller's.
        std::thread(readOnWorker, read, sources).detach();
    } catch (const std::system_error& e) {
        --LiveWorkers;
        if (Logs)
            Logs->Log("SysInfo", kLineNoAnswer + 1, "ReadDiskInfos", "Cannot start a thread.", llError,
                      "Volume=" + path + " " + QString::fromLocal8Bit(e.what()), e.code().value(), false);
        read->Info = GetMountDiskInfo(path, sources);
        read->Done = true;
        return read;
    }
    r.Running.emplace(key, read);
    return read;
}

} // namespace

std::vector<TDiskInfoRead> ReadDiskInfos(const QStringList& paths, const TDiskSources& sources, int waitMs,
                                         QObject* context, TLateDiskInfo late) {
    TReads& r = reads();
    const auto now = TClock::now();
    const auto until = now + std::chrono::milliseconds(waitMs);
    std::vector<std::shared_ptr<TPendingRead>> asked;
    asked.reserve(static_cast<size_t>(paths.size()));
    std::vector<TDiskInfoRead> out(static_cast<size_t>(paths.size()));
    TClock::time_point lastDue = now;
    {
        std::unique_lock<std::mutex> lock(r.Mutex);
        for (const QString& path : paths)
            asked.push_back(readOf(r, path, sources, now));
        for (const auto& read : asked)
            r.Answered.wait_until(lock, std::min(until, read->Due), [&] { return read->Done; });
        const QPointer<QObject> receiver(context);
        for (size_t i = 0; i < asked.size(); ++i) {
            TPendingRead& read = *asked[i];
            out[i].Answered = read.Done;
            if (read.Done) {
                out[i].Info = read.Info;
                continue;
            }
            lastDue = std::max(lastDue, read.Due);
            if (context && late)
                read.Late.push_back(
                    [receiver, late, path = paths[static_cast<int>(i)]](const TDiskInfo& info) {
                        if (receiver) late(path, info);
                    });
        }
    }
    // The silent ones stand as volumes whose information does not read (read outside the lock).
    for (size_t i = 0; i < out.size(); ++i)
        if (!out[i].Answered) out[i].Info = GetMountDiskInfo(paths[static_cast<int>(i)], sources);
    logOverdueReads();
    if (context && lastDue > TClock::now()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastDue - TClock::now()).count();
        QTimer::singleShot(static_cast<int>(ms) + 1, context, logOverdueReads);
    }
    return out;
}

bool DiskInfoOverdue(const UnicodeString& path, const TDiskSources& sources) {
    TReads& r = reads();
    const std::lock_guard<std::mutex> guard(r.Mutex);
    const auto it = r.Running.find(keyOf(sources, path));
    return it != r.Running.end() && !it->second->Done && it->second->Due <= TClock::now();
}

int RunningDiskInfoReads() {
    return LiveWorkers.load();
}
