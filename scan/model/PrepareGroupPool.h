// File identification: the first phase of every scan.
//
// TDevicePaths walks the ticked folders of one device on a thread of its own,
// classifies every file by its name, skips what the scan's options exclude and
// hands the rest to the scan's pool of its media type, on the share of its
// device (TGroupPool::AddItem), before any worker of a pool starts.
// TFileIdentification is the engine of the phase: it makes one thread per
// device of the device list, hands each ticked path to the thread of its
// device, starts the threads that received paths, counts the files they found
// and waits for them. The identification dialog owns one; so can a program
// without windows.
//
// The threads never wait for their owner's thread. Progress (at most every
// 500 ms per thread, when a folder opens, and once at the end) and the one end
// report of each thread run on the walking thread as callbacks, which may only
// post (a queued event); so the owner's WaitFor and destructor join threads
// that always finish on their own. Every thread reports its end exactly once,
// also when its walk ends by an exception (logged).
//
// On this platform the walk lists a folder with openat, fdopendir and readdir
// and looks at each entry with fstatat without following links; it takes a
// folder's files as listed and enters its subfolders, in the listing's order,
// once the listing is done, so that what it has not reached is known by name
// (FoldersLeft) wherever it waits. Hidden means a
// name starting with ".". A symbolic link to a file is the reparse point of the
// walk: listed with size 0 (as a link carries no data of its own), measured by
// its target (stat) and handed on with its final path from realpath. A linked
// folder is entered only when following links is on, and only after every real
// folder of the thread's paths, whatever the listing order; a link (to a folder
// or a file) whose real path lies inside a scanned path adds nothing, as the
// scan meets its target by its real path. So a file is shown under a link path
// only when its real folder lies outside every scanned path. Every folder
// entered is remembered by (device, inode) for the whole scan, so a link loop
// ends and no folder is walked twice (one log entry each time); the depth is
// capped. Paths of one file (hard links, links to one target) are one file:
// the first met is handed on, the others are logged as links of it. At the
// root of a mount ".Trash", ".Trash-<uid>" and "$RECYCLE.BIN" are not entered,
// nor, anywhere below a ticked path, the runner's home trash (the freedesktop
// $XDG_DATA_HOME/Trash, known by device and inode; a ticked path is walked).
// A portable-device path ("#Phone_1") walks the objects of the device it
// names, metadata only, and hands nothing on; a path that is not absolute (a
// share that is not mounted, "smb://...") is logged as a folder not listed.
// Every folder that cannot be opened or read to its end, and every entry or
// linked file's target that cannot be looked at (a link to nothing aside), is
// logged as a Warning and counted into the scan's FoldersNotRead or
// FilesNotRead, which the result page shows.
//
// A walk may wait for good in a call to a mount that does not answer. An owner
// that cannot wait lets the engine go (LetIdentificationGo): the walks are told
// to end, what they still find is dropped, and the engine and its scan are
// freed on a thread of their own once the last walk has ended. A walk keeps its
// own copy of the scan's options and reaches the scan itself (its counters and
// pools) only while the engine is not dropped, and a drop waits for a reach
// under way: so an owner may also drop the engine, keep the scan and let the
// engine go alone. The folder each walk is in, and when it last moved on, can be
// read from any thread, to name what does not answer; and whether a walk told to
// end still had something to read (CutShort), so that a scan of what was found
// never reads as whole.
#pragma once

#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/ScanContext.h"
#include "scan/model/ScanItem.h"

#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TDeviceList;

namespace nsScan {

// The outcome of identification, the lParam of WM_FILES_IDENTIFIED.
enum TIdentificationState : int {
    idsRunning = 0,       // then finished normally
    idsScanNow = 1,       // the user pressed Search: scan what was found so far
    idsCancelled = 2,     // the user pressed Cancel: no scan
    idsNothingToScan = 3, // no ticked path belongs to a device
};

// Posted to the main form: wParam the dialog, lParam its TIdentificationState.
constexpr unsigned WM_FILES_IDENTIFIED = WM_USER + 38;

// The smallest files taken, by media type.
constexpr std::uint64_t kMinImageSize = 128;
constexpr std::uint64_t kMinVideoSize = 1048576;
constexpr std::uint64_t kMinAudioSize = 102400;

// Deepest folder level entered below a ticked path.
constexpr int kMaxFolderDepth = 256;

// Makes the scan for the identification dialog: the scan control plugs its
// TScanResult in here. The dialog owns the result until the main form takes it.
using TScanFactory = std::function<std::unique_ptr<TScanContext>(
    const TScanParams& params, const TScanCriteria& criteria, const QStringList& paths)>;

// The ticked paths without any that lies inside another (whole components), each once.
QStringList GetCheckedPaths(const QStringList& checked);

// The real path of what a path names, following every link; empty when it cannot be resolved.
QByteArray RealPath(const QByteArray& path);

// True when the open folder is the root of a mount.
bool IsMountRootFolder(int folderFd);

// The folders entered during one scan, by (device, inode); shared by its threads.
class TVisitedFolders {
public:
    // False when the folder was entered before.
    bool Enter(dev_t device, ino_t inode);

    struct TKeyHash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& key) const {
            return std::hash<std::uint64_t>()(key.second * 0x9E3779B97F4A7C15ull ^ key.first);
        }
    };

private:
    std::mutex Lock;
    std::unordered_set<std::pair<dev_t, ino_t>, TKeyHash> Folders;
};

// The files handed on during one scan that other paths may reach (more than
// one hard link, or reached through a link), by (device, inode); shared by its threads.
class TFoundFiles {
public:
    // Empty when the file is new (and now remembered by this path), else the path it was first met by.
    QByteArray Enter(dev_t device, ino_t inode, const QByteArray& path);

private:
    std::mutex Lock;
    std::unordered_map<std::pair<dev_t, ino_t>, QByteArray, TVisitedFolders::TKeyHash> Files;
};

class TFileIdentification;

// Called by a walk just before it resolves the real path of a linked file; null in the program.
// Tests set it to stand for a mount that holds the resolution.
using TResolvingLinkHook = void (*)(const QByteArray& path);
extern TResolvingLinkHook ResolvingLinkHook;

// The identification thread of one device.
class TDevicePaths : public TThread {
public:
    // Suspended; the owner fills Paths and starts it. The scan's options are copied now.
    TDevicePaths(int deviceIndex, TScanContext* scan, TFileIdentification* owner);
    ~TDevicePaths() override;

    QStringList Paths; // the ticked paths on this device
    const int DeviceIndex;
    std::int32_t FilesFound = 0; // written by this thread only

    // The folder the walk opens or reads now (any thread); empty before the walk's first folder and
    // between two subfolders of a folder whose files are done.
    QString FolderInHand() const;
    // What the walk has not read, in the order it would have (any thread): the folder in hand, the
    // subfolders it has listed but not entered (the deepest level first), the paths it has not begun
    // and the linked folders it keeps for the end; the paths when it has begun none.
    QStringList FoldersLeft() const;
    // When the walk last began a folder or was done with an entry, in ms of IdentificationTick (any
    // thread); 0 before it runs.
    std::uint64_t LastStep() const { return FLastStep.load(std::memory_order_relaxed); }
    // The walk was told to end while it still had something to read (any thread).
    bool CutShort() const { return FCutShort.load(std::memory_order_relaxed); }

protected:
    void Execute() override;

private:
    struct TFolder;
    // A linked folder, walked after the real ones.
    struct TLinkedFolder {
        QByteArray Path;
        int Depth;
    };

    void WalkPaths();
    void WalkLinkedFolders();
    // True when the link's real path lies inside a scanned path (logged).
    bool LinkInsideScan(const QByteArray& linkPath, const QByteArray& realPath);
    // True when the file was handed on before by another path (logged).
    bool SeenBefore(const struct stat& info, const QByteArray& path, bool link);
    void EnterFolder(int fd, const QByteArray& path, int depth, const TFolder* parent);
    void WalkPath(const QString& path);
    void WalkFolder(TFolder& folder);
    // A folder's subfolders, once its listing and its files are done; each in turn below FoldersLeft.
    void WalkSubFolders(TFolder& folder, const std::vector<QByteArray>& names);
    // Returns a folder to walk once the listing is done: names collects it.
    void WalkEntry(TFolder& folder, const char* name, std::vector<QByteArray>& names);
    void WalkSubFolder(TFolder& parent, const char* name, bool link);
    bool SkipAtMountRoot(TFolder& parent) const;
    void ProcessFile(TFolder& folder, const char* name, const struct stat& info, TFileTime birthTime,
                     bool link);
    bool ResolveLink(TFoundFile& found, const QByteArray& path, struct stat& target);
    // Counted into the scan's FoldersNotRead or FilesNotRead, and logged as a Warning.
    void FolderNotRead(const UnicodeString& path, int error);
    void FileNotRead(int line, const char* function, const UnicodeString& description,
                     const UnicodeString& dump, int error);
    void HandOver(int poolType, const TFoundFile& found);
    void CheckProgress();
    void ReportProgress();
    void ReportEnd();
    void LogFinished(std::uint64_t startTick);
    void SetFolderInHand(const QByteArray& path);
    // Nothing in hand: the folder's files and subfolders are done, or a subfolder comes next.
    void ClearFolderInHand();
    void Step();
    // Asked where the walk still has something to read: a request to end leaves it cut short.
    bool StopAsked();

    // The scan's, copied: read without reaching the scan.
    const TScanParams Params;
    const TScanCriteria Criteria;
    const TFileExtType* const ExtTypes;
    TFileIdentification* Owner;
    std::atomic<std::uint64_t> FLastStep{0};
    std::atomic<bool> FCutShort{false};
    std::atomic<int> PathIndex{-1}; // the path of Paths being walked
    std::int32_t FilesReported = 0;
    std::uint64_t NextProgressTick = 0;
    // The subfolders of a folder, listed, not all entered yet: Names from Next on are left.
    struct TPendingLevel {
        QByteArray Parent;
        const std::vector<QByteArray>* Names;
        std::size_t Next;
    };
    // Under InHandLock: what FoldersLeft reads from other threads.
    std::deque<TLinkedFolder> LinkedFolders;
    std::vector<TPendingLevel> Pending;
    mutable std::mutex InHandLock;
    QByteArray InHand;
    bool Begun = false;
};

class TFileIdentification {
public:
    // Run on the walking thread; may only post. Progress gives the files found
    // since the thread's last report; the end report comes once per started thread.
    using TProgressEvent = std::function<void(int files)>;
    using TEndEvent = std::function<void(int deviceIndex)>;

    // The scan is not owned and must outlive this object. A null list has no devices.
    TFileIdentification(TScanContext* scan, const TDeviceList* devices);
    // Asks every thread to end and waits for it; a thread never started never runs.
    ~TFileIdentification();
    TFileIdentification(const TFileIdentification&) = delete;
    TFileIdentification& operator=(const TFileIdentification&) = delete;

    // One thread per device, in device order; each path goes to its device's
    // thread, or is logged, dropped and counted into the scan's FoldersNotRead.
    // True when a path went to a thread.
    bool CreateDevicesPath(const QStringList& paths);
    // Starts the threads that received paths; returns how many.
    int Start();
    // Asks every thread to end (its walk stops after the entry in hand).
    void Terminate();
    // Returns when every started thread has ended.
    void WaitFor();
    // True once every started thread has reported its end; false when until came first.
    bool WaitUntil(std::chrono::steady_clock::time_point until) const;
    // Ends the threads and drops what they still find: no event is called any more, no file is handed on.
    void Drop();
    bool Dropped() const { return FDropped.load(std::memory_order_acquire); }

    int ThreadCount() const { return static_cast<int>(Threads.size()); }
    TDevicePaths* Thread(int index) const { return Threads[static_cast<std::size_t>(index)].get(); }
    // Started threads that have not reported their end.
    int RunningThreads() const { return Running.load(); }
    // Files reported by every thread so far.
    std::int64_t FilesTotal() const { return Total.load(); }
    // The folder each started thread that has not ended is in, and the paths it has not begun (its
    // paths when it has begun none).
    QStringList FoldersInHand() const;
    // The same of the threads that have taken no step for quietMs: what the walks wait for.
    QStringList FoldersWaitedOn(std::uint64_t quietMs) const;
    // Some started thread has not ended, or ended on a request to end before it had read everything.
    bool CutShort() const;
    // Calls use with the scan unless the engine is dropped (or has no scan); a drop waits for a call
    // under way. The walks reach the scan only through it.
    template <class F> void WithScan(F&& use) {
        const std::shared_lock<std::shared_mutex> guard(ScanLock);
        if (Scan && !Dropped()) use(*Scan);
    }

    TProgressEvent OnProgress;
    TEndEvent OnThreadEnded;
    // Whether an open folder is a mount's root; tests stand in for real mounts.
    std::function<bool(int folderFd)> IsMountRoot = IsMountRootFolder;
    TVisitedFolders Visited;
    TFoundFiles Found;
    // The real paths of every thread's paths, made by Start before any thread runs.
    std::vector<QByteArray> RealRoots;
    // The runner's home trash, looked up by Start before any thread runs.
    TFolderInode HomeTrash;

private:
    friend class TDevicePaths;
    void ThreadProgress(int files);
    void ThreadEnded(int deviceIndex);

    TScanContext* Scan;
    const TDeviceList* Devices;
    std::vector<std::unique_ptr<TDevicePaths>> Threads;
    std::atomic<int> Running{0};
    std::atomic<std::int64_t> Total{0};
    std::atomic<bool> FDropped{false};
    std::mutex EventsLock;      // the events' calls, and Drop
    std::shared_mutex ScanLock; // the walks' reach of the scan (shared), and Drop
};

// Lets a running identification go without waiting for it: the engine is
// dropped, and it is freed with the scan (when given) once its last thread has
// ended, on a thread of its own; at once when none runs.
void LetIdentificationGo(std::unique_ptr<TFileIdentification> engine, std::unique_ptr<TScanContext> scan);
// Identifications let go that are not freed yet.
int IdentificationsLetGo();
// Waits until every identification let go is freed, no later than until; false when some are still at work.
bool JoinIdentificationsLetGo(std::chrono::steady_clock::time_point until);

} // namespace nsScan
