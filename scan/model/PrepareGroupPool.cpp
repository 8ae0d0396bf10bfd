#include "scan/model/PrepareGroupPool.h"

#include "core/BoundedReads.h"
#include "core/Logs.h"
#include "platform/LetGoThreads.h"
#include "scan/model/Device.h"
#include "scan/model/PrepareGroupPoolLog.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <linux/stat.h>
#include <numeric>
#include <system_error>
#include <thread>
#include <unistd.h>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace nsScan {

namespace {

constexpr std::uint64_t kProgressIntervalMs = 500;
// How long the start waits for the real paths of the ticked paths; a path on a mount that does not
// answer is taken as it is written.
constexpr int kRealRootWaitMs = 300;
constexpr std::uint64_t kMsPerSecond = 1000;

bool IsInside(const QString& path, const QString& folder) {
    if (folder == "/") return path != "/" && path.startsWith('/');
    return path.size() > folder.size() && path.startsWith(folder) && path[folder.size()] == '/';
}

// Compares as if "/" were the lowest character.
int ComponentOrder(const QString& a, const QString& b) {
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        if (a[i] == '/') return -1;
        if (b[i] == '/') return 1;
        return a[i].unicode() < b[i].unicode() ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

QString WithoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace

std::uint64_t IdentificationTick() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void LogIdentification(int line, const char* function, const UnicodeString& description, int level,
                       const UnicodeString& dump, int errorCode) {
    // A walk let go may log while the program's end lets the log go.
    UseLogs([&](TLogs& log) {
        if (log.LogMask.load(std::memory_order_relaxed) & level)
            log.Log(kIdentificationSource, line, function, description, level, dump, errorCode, false);
    });
}

QStringList GetCheckedPaths(const QStringList& checked) {
    QStringList paths;
    QSet<QString> seen;
    for (const QString& entry : checked) {
        const QString path = WithoutTrailingSlash(entry);
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            paths.append(path);
        }
    }
    // Sorted with "/" below every other character, a folder comes right before
    // everything inside it, so one pass against the last outer folder finds the nested.
    std::vector<int> order(paths.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return ComponentOrder(paths[a], paths[b]) < 0; });
    std::vector<char> inside(paths.size(), 0);
    const QString* outer = nullptr;
    for (const int i : order) {
        if (outer && IsInside(paths[i], *outer))
            inside[i] = 1;
        else
            outer = &paths[i];
    }
    QStringList result;
    for (int i = 0; i < paths.size(); ++i)
        if (!inside[i]) result.append(paths[i]);
    return result;
}

bool IsMountRootFolder(int folderFd) {
    struct statx info {};
    if (statx(folderFd, "", AT_EMPTY_PATH, 0, &info) == 0 &&
        (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
        return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // Older kernels: the root of a mount sits on another device than its parent, or is "/".
    struct stat self {
    }, parent{};
    if (fstat(folderFd, &self) != 0 || fstatat(folderFd, "..", &parent, 0) != 0) return false;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

bool TVisitedFolders::Enter(dev_t device, ino_t inode) {
    std::lock_guard guard(Lock);
    return Folders.emplace(device, inode).second;
}

QByteArray TFoundFiles::Enter(dev_t device, ino_t inode, const QByteArray& path) {
    std::lock_guard guard(Lock);
    const auto [it, added] = Files.try_emplace({device, inode}, path);
    return added ? QByteArray() : it->second;
}

TResolvingLinkHook ResolvingLinkHook = nullptr;

// ---- TDevicePaths: the thread's life; the walk is in FolderWalk.cpp ----

TDevicePaths::TDevicePaths(int deviceIndex, TScanContext* scan, TFileIdentification* owner)
    : TThread(true), DeviceIndex(deviceIndex), Params(scan ? scan->Params : TScanParams{}),
      Criteria(scan ? scan->Criteria : TScanCriteria{}), ExtTypes(scan ? scan->Env.ExtTypes : nullptr),
      Owner(owner) {
    FreeOnTerminate = false;
}

TDevicePaths::~TDevicePaths() {
    Terminate();
    WaitFor();
}

void TDevicePaths::Execute() {
    const std::uint64_t start = IdentificationTick();
    FLastStep.store(start, std::memory_order_relaxed);
    NextProgressTick = start + kProgressIntervalMs;
    try {
        WalkPaths();
    } catch (const ExceptionEx& e) {
        LogEntry(e);
    } catch (const std::exception& e) {
        LogIdentification(kLineWalkFailed, "Execute", "Files identification stopped by an error", llError,
                          QString::fromUtf8(e.what()), -1);
    } catch (...) {
        LogIdentification(kLineWalkFailed, "Execute", "Files identification stopped by an error", llError,
                          "unknown exception", -1);
    }
    try {
        LogFinished(start);
    } catch (...) {
        // The log itself failed: there is nowhere left to say it; the end is still reported.
    }
    ReportProgress();
    ReportEnd();
}

void TDevicePaths::LogFinished(std::uint64_t startTick) {
    const std::uint64_t seconds = (IdentificationTick() - startTick) / kMsPerSecond;
    UnicodeString dump = QString::number(FilesFound) +
                         " files found. Analysis duration: " + QString::number(seconds) +
                         " seconds.\r\nPaths to scan:\r\n";
    for (const QString& path : Paths)
        dump += path + "\r\n";
    LogIdentification(kLineFinished, "Execute", "Files identification finished", llInfo, dump, -1);
}

void TDevicePaths::CheckProgress() {
    const std::uint64_t now = IdentificationTick();
    if (now < NextProgressTick) return;
    NextProgressTick = now + kProgressIntervalMs;
    ReportProgress();
}

void TDevicePaths::ReportProgress() {
    const int files = FilesFound - FilesReported;
    FilesReported = FilesFound;
    Owner->ThreadProgress(files);
}

void TDevicePaths::ReportEnd() {
    Owner->ThreadEnded(DeviceIndex);
}

// ---- TFileIdentification ----

namespace {

// Never freed: a worker held by a mount may answer while the program ends.
TBoundedReads& realPathReads() {
    static TBoundedReads* reads = new TBoundedReads(
        "TFileIdentification", kRealRootWaitMs,
        [](const TBoundedReads::TJob& job, const std::system_error& e) {
            LogIdentification(kLineRealPathNoThread, "Start", "Cannot start a thread.", llError,
                              job.Key + " " + QString::fromLocal8Bit(e.what()), e.code().value());
        });
    return *reads;
}

// Read on workers: the start never waits on a mount that does not answer.
std::vector<QByteArray> RealPathsOf(const std::vector<std::unique_ptr<TDevicePaths>>& threads) {
    std::vector<TBoundedReads::TJob> jobs;
    for (const auto& thread : threads)
        for (const QString& path : thread->Paths) {
            if (!path.startsWith('/')) continue;
            const QByteArray bytes = QFile::encodeName(path);
            TBoundedReads::TJob job;
            job.Key = path;
            job.Work = [bytes] { return std::make_shared<const QByteArray>(RealPath(bytes)); };
            job.Failed = [] { return std::make_shared<const QByteArray>(); };
            job.Silent = [path] {
                LogIdentification(kLineRealPathSilent, "Start", "The real path does not answer", llWarning,
                                  path, ETIMEDOUT);
            };
            jobs.push_back(std::move(job));
        }
    const std::vector<TBoundedReads::TResult> results =
        realPathReads().Read(jobs, TBoundedReads::TClock::now() + std::chrono::milliseconds(kRealRootWaitMs));
    std::vector<QByteArray> roots;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto* real = static_cast<const QByteArray*>(results[i].Answer.get());
        if (!real) // its walk waits on the same mount
            roots.push_back(QFile::encodeName(jobs[i].Key));
        else if (!real->isEmpty())
            roots.push_back(*real);
    }
    return roots;
}

} // namespace

TFileIdentification::TFileIdentification(TScanContext* scan, const TDeviceList* devices)
    : Scan(scan), Devices(devices) {}

TFileIdentification::~TFileIdentification() {
    Terminate();
    WaitFor();
    Threads.clear();
}

bool TFileIdentification::CreateDevicesPath(const QStringList& paths) {
    Threads.clear();
    const int count = Devices ? Devices->GetDeviceCount() : 0;
    for (int i = 0; i < count; ++i)
        Threads.emplace_back(NewThread<TDevicePaths>(i, Scan, this));
    bool assigned = false;
    for (const QString& path : paths) {
        const int index = Devices ? Devices->FindDeviceOfPath(path) : -1;
        if (index < 0 || index >= count) {
            // Such as a share that is not mounted: a folder the scan cannot read.
            if (Scan) Scan->FoldersNotRead.fetch_add(1, std::memory_order_relaxed);
            LogIdentification(kLineNoDevice, "CreateDevicesPath", "No TDevice found for this path to scan",
                              llWarning, path, -1);
            continue;
        }
        Thread(index)->Paths.append(path);
        assigned = true;
    }
    return assigned;
}

int TFileIdentification::Start() {
    std::vector<TDevicePaths*> ready;
    for (const auto& thread : Threads)
        if (!thread->Paths.isEmpty() && !thread->Started()) ready.push_back(thread.get());
    if (!ready.empty()) RealRoots = RealPathsOf(Threads);
    HomeTrash = HomeTrashFolder();
    // Counted before any starts, so that a quick end never finds the count short.
    Running += static_cast<int>(ready.size());
    for (TDevicePaths* thread : ready)
        thread->Start();
    return static_cast<int>(ready.size());
}

void TFileIdentification::Terminate() {
    for (const auto& thread : Threads)
        thread->Terminate();
}

void TFileIdentification::WaitFor() {
    for (const auto& thread : Threads)
        thread->WaitFor();
}

QStringList TFileIdentification::FoldersInHand() const {
    QStringList folders;
    for (const auto& thread : Threads)
        if (thread->Started() && !thread->Finished()) folders << thread->FoldersLeft();
    return folders;
}

QStringList TFileIdentification::FoldersWaitedOn(std::uint64_t quietMs) const {
    const std::uint64_t now = IdentificationTick();
    QStringList folders;
    for (const auto& thread : Threads) {
        if (!thread->Started() || thread->Finished()) continue;
        const std::uint64_t last = thread->LastStep();
        if (last != 0 && now - std::min(now, last) >= quietMs) folders << thread->FoldersLeft();
    }
    return folders;
}

bool TFileIdentification::CutShort() const {
    for (const auto& thread : Threads)
        if (thread->Started() && (!thread->Finished() || thread->CutShort())) return true;
    return false;
}

bool TFileIdentification::WaitUntil(std::chrono::steady_clock::time_point until) const {
    while (Running.load() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void TFileIdentification::Drop() {
    {
        // A call under way ends first, and a reach of the scan; none comes after.
        const std::lock_guard<std::mutex> guard(EventsLock);
        const std::unique_lock<std::shared_mutex> scanGuard(ScanLock);
        FDropped.store(true, std::memory_order_release);
        OnProgress = nullptr;
        OnThreadEnded = nullptr;
    }
    Terminate();
}

void TFileIdentification::ThreadProgress(int files) {
    Total += files;
    const std::lock_guard<std::mutex> guard(EventsLock);
    if (!OnProgress) return;
    try {
        OnProgress(files);
    } catch (...) {
        LogIdentification(kLineReportFailed, "ReportProgress", "Progress report failed", llError, "", -1);
    }
}

void TFileIdentification::ThreadEnded(int deviceIndex) {
    const std::lock_guard<std::mutex> guard(EventsLock);
    --Running;
    if (!OnThreadEnded) return;
    try {
        OnThreadEnded(deviceIndex);
    } catch (...) {
        LogIdentification(kLineReportFailed, "ReportEnd", "End report failed", llError, "", -1);
    }
}

// ---- Identifications let go ----

namespace {

// Never destroyed: a thread that frees an identification may still end while the process exits.
TLetGoThreads& identificationsLetGo = *new TLetGoThreads;

} // namespace

void LetIdentificationGo(std::unique_ptr<TFileIdentification> engine, std::unique_ptr<TScanContext> scan) {
    if (!engine) return;
    engine->Drop();
    if (engine->RunningThreads() == 0) {
        engine.reset(); // its threads have reported their end: the join is at once
        return;
    }
    // The folders whose walks are left at work: their files are not part of any scan.
    for (int i = 0; i < engine->ThreadCount(); ++i) {
        const TDevicePaths* thread = engine->Thread(i);
        if (thread->Started() && !thread->Finished())
            LogIdentification(kLineLetGo, "LetIdentificationGo",
                              "Files identification left waiting for the disk", llWarning,
                              thread->Paths.join("\r\n"), -1);
    }
    // Held by raw pointers until the thread runs: a thread that cannot start frees nothing.
    TFileIdentification* const raw = engine.release();
    TScanContext* const rawScan = scan.release();
    identificationsLetGo.Start(
        "TFileIdentification",
        [raw, rawScan] {
            std::unique_ptr<TScanContext> ownedScan(rawScan);
            std::unique_ptr<TFileIdentification> owned(raw);
            owned->WaitFor();
            owned.reset(); // its threads use the scan
        },
        [](const std::system_error& e) {
            // Nothing can join the walks without waiting for the mount: both are left as they are.
            LogIdentification(kLineLetGoFailed, "LetIdentificationGo", "No thread to free the identification",
                              llError, QString::fromUtf8(e.what()), e.code().value());
        });
}

int IdentificationsLetGo() {
    return identificationsLetGo.Running();
}

bool JoinIdentificationsLetGo(std::chrono::steady_clock::time_point until) {
    return identificationsLetGo.Join(until);
}

} // namespace nsScan
