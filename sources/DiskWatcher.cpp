#include "sources/DiskWatcher.h"

#include "core/BoundedReads.h"
#include "core/Logs.h"
#include "core/WaitForObjects.h"
#include "scan/model/ScanItem.h"
#include "sources/DiskView.h"
#include "sources/FolderReads.h"
#include "sources/TreeEx.h"

#include <QObject>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

const char* const kSource = "DiskWatcher";
constexpr int kLineNoFreePlace = 88;
constexpr int kLineAddWatch = 99;
constexpr int kLineWatchLimit = 100;
constexpr int kLineNoThread = 101;
constexpr int kLineInit = 107;
constexpr int kLineWatchGone = 120;
constexpr int kLineReport = 121;
constexpr int kLineSilentWatch = 122;
constexpr int kLineLateWatch = 123;

// Names created, deleted or moved in the folder; IN_ONLYDIR refuses a file that replaced the folder.
constexpr uint32_t kWatchMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kGoneMask = IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT;

void LogCreateFailure(int line, int level, const QString& dump, int error) {
    if (Logs) Logs->Log(kSource, line, "CreateWatcher", "CreateWatcher failed!", level, dump, error, false);
}

void LogLimit(const QByteArray& folder) {
    LogCreateFailure(kLineWatchLimit, llWarning,
                     "inotify_add_watch failed! No more watches: raise fs.inotify.max_user_watches. " +
                         nsScan::PathText(folder),
                     ENOSPC);
}

// The inotify instance: open until the waiting thread and the last worker that adds to it are done.
struct TInotify {
    explicit TInotify(int fd) : Fd(fd) {}
    ~TInotify() { close(Fd); }
    TInotify(const TInotify&) = delete;
    TInotify& operator=(const TInotify&) = delete;
    const int Fd;
};

// The kernel's descriptor of each folder asked, or -1 and its errno.
struct TWatchAnswer {
    std::vector<QByteArray> Paths;
    std::vector<int> Wds;
    std::vector<int> Errors;
};

// Folders added to the instance in order, on a worker.
struct TWatchAsk {
    std::vector<QByteArray> Paths;
    std::atomic<size_t> At{0}; // the folder the worker is at
    // The answer, for the end of the step that asked.
    std::mutex Lock;
    std::condition_variable Done;
    std::shared_ptr<const TWatchAnswer> Answer;
};

} // namespace

class TDirWatchThread;

namespace {

// The watch step open on this thread: its depth, the end of its wait, the threads with asks to collect.
thread_local int stepDepth = 0;
thread_local TFolderClock::time_point stepEnd;
thread_local std::vector<TDirWatchThread*> stepHubs;

} // namespace

// The waiting thread of all watches, with the one inotify instance and the live watches.
//
// inotify_add_watch walks its path and waits on the volume as a listing does, so
// the descriptors are asked on workers (TBoundedReads): in a step beside its
// listings and collected at its end, else waited for at once, either way no
// longer than a listing is (kFolderWaitMs). A folder is asked once at a time
// (Asking); its answer goes to the watches that still want it then, and a
// descriptor that none wants is given back. A late descriptor the kernel has
// dropped since it gave it (Removed: given back here, or its folder gone) is
// asked again.
class TDirWatchThread : public TWaitForObjects {
public:
    TDirWatchThread(TDiskView* view, int fd)
        : TWaitForObjects(
              INFINITE, false, 0, [this](HANDLE, unsigned, int) { OnWatchEvent(); }, 2),
          View(view), Fd(fd), Instance(std::make_shared<TInotify>(fd)),
          Adds("DiskWatcher", kFolderAnswerMs,
               [](const TBoundedReads::TJob&, const std::system_error& e) {
                   if (Logs)
                       Logs->Log(kSource, kLineNoThread, "CreateWatcher", "Cannot start a thread.", llError,
                                 QString::fromLocal8Bit(e.what()), e.code().value(), false);
               }),
          Receiver(std::make_unique<QObject>()) {}

    // The watch takes the folders at and below node it wants now and gives back the others there.
    void SyncBranch(TDirWatcher* w, TTreeExNode* node, const char* function);
    // The end of a step: what it asked and what has answered by end is applied now.
    void Settle(TFolderClock::time_point end);

    void RemoveWd(const TDirWatcher* w, int wd) {
        const auto it = WdUsers.find(wd);
        if (it == WdUsers.end()) return; // the kernel has dropped it already
        std::vector<unsigned>& users = it->second;
        if (const auto u = std::find(users.begin(), users.end(), w->Id); u != users.end()) users.erase(u);
        if (!users.empty()) return;
        WdUsers.erase(it);
        inotify_rm_watch(Fd, wd);
        NoteRemoved(wd);
    }

    void Release(TDirWatcher* w) {
        for (const auto& [path, wd] : w->Wds)
            RemoveWd(w, wd);
        // A folder still asked keeps its entry until its answer, which nobody may want then.
        for (auto& [path, ids] : Asking)
            ids.erase(std::remove(ids.begin(), ids.end(), w->Id), ids.end());
        Live.erase(w->Id);
        delete w;
    }

    int AskedCount() const { return static_cast<int>(Asking.size()); }

    TDiskView* const View;
    const int Fd;
    bool Closing = false; // set by DestroyWatcherThread: reports still queued do nothing
    unsigned LastId = 0;
    std::unordered_map<unsigned, TDirWatcher*> Live;
    std::unordered_map<int, std::vector<unsigned>> WdUsers; // the kernel's descriptor and its watches

protected:
    UnicodeString OwnerName() const override { return "DiskWatcher"; }

private:
    void OnWatchEvent();
    void Drain(std::vector<unsigned>* changed, std::vector<int>* gone);
    void EndGoneWatch(int wd, std::vector<unsigned>* changed);
    // w wants paths: each not asked yet is asked, the watch's own folder on a worker of its own.
    void AskWatches(TDirWatcher* w, const std::vector<QByteArray>& paths, const char* function);
    void StartWatchReads(const std::vector<QByteArray>& paths, const QByteArray& alone, const char* function);
    void Deliver(const TWatchAnswer& answer);
    void Answered(const QByteArray& path, int wd, int error, bool* limitLogged);
    void Refused(TDirWatcher* w, const QByteArray& path, int error, bool* limitLogged);
    bool Waits(const TDirWatcher* w, const QByteArray& path) const {
        const auto it = Asking.find(path);
        return it != Asking.end() &&
               std::find(it->second.begin(), it->second.end(), w->Id) != it->second.end();
    }
    // A descriptor the kernel no longer holds, remembered while an answer may still bring it.
    void NoteRemoved(int wd) {
        if (!Asking.empty()) Removed.insert(wd);
    }

    const std::shared_ptr<TInotify> Instance; // the workers' too
    // The folders asked of the kernel, each once, and the watches that want each.
    std::map<QByteArray, std::vector<unsigned>> Asking;
    std::unordered_set<int> Removed;
    unsigned LastAsk = 0;
    std::map<unsigned, std::shared_ptr<TWatchAsk>> Outstanding; // jobs whose answer is not applied yet
    std::vector<unsigned> StepAsks;                             // those of the step open now
    TBoundedReads Adds;
    std::unique_ptr<QObject> Receiver; // the context of the late answers: they end with the thread
};

void TDirWatchThread::Drain(std::vector<unsigned>* changed, std::vector<int>* gone) {
    alignas(inotify_event) char buffer[16384];
    auto mark = [changed](unsigned id) {
        if (std::find(changed->begin(), changed->end(), id) == changed->end()) changed->push_back(id);
    };
    for (;;) {
        const ssize_t n = read(Fd, buffer, sizeof buffer);
        if (n <= 0) break; // EAGAIN: the queue is empty
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) {
                // Events were lost: every watch looks again.
                for (const auto& [id, w] : Live)
                    mark(id);
                continue;
            }
            if (e->mask & IN_IGNORED) NoteRemoved(e->wd);
            const auto users = WdUsers.find(e->wd);
            if (users == WdUsers.end()) continue; // a released watch
            if (e->mask & kGoneMask) {
                if (std::find(gone->begin(), gone->end(), e->wd) == gone->end()) gone->push_back(e->wd);
                continue;
            }
            const bool folder = (e->mask & IN_ISDIR) != 0;
            for (unsigned id : users->second)
                if (Live.at(id)->WatchSubtree == folder) mark(id);
        }
    }
}

void TDirWatchThread::EndGoneWatch(int wd, std::vector<unsigned>* changed) {
    const auto it = WdUsers.find(wd);
    if (it == WdUsers.end()) return;
    const std::vector<unsigned> users = it->second;
    WdUsers.erase(it); // the kernel has removed it
    for (unsigned id : users) {
        const auto live = Live.find(id);
        if (live == Live.end()) continue;
        TDirWatcher* w = live->second;
        for (auto p = w->Wds.begin(); p != w->Wds.end();)
            p = p->second == wd ? w->Wds.erase(p) : std::next(p);
        if (wd != w->RootWd) continue; // a descendant: the refresh removes its node
        if (Logs)
            Logs->Log(kSource, kLineWatchGone, "OnWatchEvent", "Watched folder gone, its watch ends.",
                      llWarning, nsScan::PathText(w->Folder), -1, false);
        if (TNodeWatchers* pair = w->Node->Watchers) {
            if (pair->Recursive == w) pair->Recursive = nullptr;
            if (pair->Flat == w) pair->Flat = nullptr;
        }
        const bool flat = !w->WatchSubtree;
        changed->erase(std::remove(changed->begin(), changed->end(), id), changed->end());
        Release(w);
        if (flat) View->EmptyFileList();
    }
}

void TDirWatchThread::OnWatchEvent() {
    if (Closing) return;
    try {
        std::vector<unsigned> changed;
        std::vector<int> gone;
        Drain(&changed, &gone);
        // The queue is empty: wait on the whole set again; later changes make the next report.
        Wake();
        for (int wd : gone)
            EndGoneWatch(wd, &changed);
        // The watches of the report's refreshes are collected at its end.
        const TWatchStep step;
        for (unsigned id : changed) {
            // A refresh may have released the other watches meanwhile.
            const auto live = Live.find(id);
            if (live == Live.end()) continue;
            View->OnWatchEvent(live->second->Node, live->second->WatchSubtree);
        }
    } catch (const std::exception& e) {
        if (Logs)
            Logs->Log(kSource, kLineReport, "OnWatchEvent", QString::fromLocal8Bit(e.what()), llError, "", -1,
                      false);
    } catch (...) {
        if (Logs)
            Logs->Log(kSource, kLineReport, "OnWatchEvent", "Unknown exception", llError, "", -1, false);
    }
}

void TDirWatchThread::AskWatches(TDirWatcher* w, const std::vector<QByteArray>& paths, const char* function) {
    std::vector<QByteArray> fresh;
    for (const QByteArray& path : paths) {
        auto [it, added] = Asking.try_emplace(path);
        if (std::find(it->second.begin(), it->second.end(), w->Id) == it->second.end())
            it->second.push_back(w->Id);
        if (added) fresh.push_back(path);
    }
    if (!fresh.empty()) StartWatchReads(fresh, w->Folder, function);
}

void TDirWatchThread::StartWatchReads(const std::vector<QByteArray>& paths, const QByteArray& alone,
                                      const char* function) {
    // The watch's own folder is watched though a folder below it does not answer.
    std::vector<std::vector<QByteArray>> groups;
    if (paths.size() > 1 && paths.front() == alone) {
        groups.push_back({paths.front()});
        groups.emplace_back(paths.begin() + 1, paths.end());
    } else {
        groups.push_back(paths);
    }
    std::vector<TBoundedReads::TJob> jobs;
    std::vector<std::pair<unsigned, std::shared_ptr<TWatchAsk>>> asks;
    for (std::vector<QByteArray>& group : groups) {
        auto ask = std::make_shared<TWatchAsk>();
        ask->Paths = std::move(group);
        const unsigned number = ++LastAsk;
        TBoundedReads::TJob job;
        // Asking holds each folder once: no two jobs share a key.
        job.Key = QString::number(number);
        job.Work = [ask, instance = Instance] {
            auto answer = std::make_shared<TWatchAnswer>();
            answer->Paths = ask->Paths;
            for (size_t i = 0; i < ask->Paths.size(); ++i) {
                ask->At = i;
                const int wd = inotify_add_watch(instance->Fd, ask->Paths[i].constData(), kWatchMask);
                answer->Wds.push_back(wd);
                answer->Errors.push_back(wd < 0 ? errno : 0);
            }
            {
                const std::lock_guard<std::mutex> guard(ask->Lock);
                ask->Answer = answer;
            }
            ask->Done.notify_all();
            return TBoundedReads::TAnswer(std::move(answer));
        };
        job.Failed = [ask] {
            auto answer = std::make_shared<TWatchAnswer>();
            answer->Paths = ask->Paths;
            answer->Wds.assign(ask->Paths.size(), -1);
            answer->Errors.assign(ask->Paths.size(), EAGAIN);
            return TBoundedReads::TAnswer(std::move(answer));
        };
        job.Silent = [ask, function] {
            const QByteArray& path = ask->Paths[std::min(ask->At.load(), ask->Paths.size() - 1)];
            if (Logs)
                Logs->Log(kSource, kLineSilentWatch, function, "Cannot watch the folder.", llWarning,
                          nsScan::PathText(path) + " (the volume does not answer)", ETIMEDOUT, false);
        };
        jobs.push_back(std::move(job));
        asks.emplace_back(number, std::move(ask));
    }
    const auto late = [this, asks](size_t index, const TBoundedReads::TAnswer& answer) {
        // Applied already at the end of its step.
        if (!Outstanding.erase(asks[index].first)) return;
        try {
            Deliver(*std::static_pointer_cast<const TWatchAnswer>(answer));
        } catch (const std::exception& e) {
            // Nothing passes into the event loop.
            if (Logs)
                Logs->Log(kSource, kLineLateWatch, "CreateWatcher", QString::fromLocal8Bit(e.what()), llError,
                          "", -1, false);
        }
    };
    // In a step the workers run beside the step's listings; its end collects them.
    const bool inStep = stepDepth > 0;
    const std::vector<TBoundedReads::TResult> results =
        Adds.Read(jobs, inStep ? TFolderClock::now() : FolderWaitEnd(), Receiver.get(), late);
    for (size_t i = 0; i < results.size(); ++i) {
        if (!results[i].Answer) {
            Outstanding.emplace(asks[i]);
            if (!inStep) continue;
            StepAsks.push_back(asks[i].first);
            if (std::find(stepHubs.begin(), stepHubs.end(), this) == stepHubs.end()) stepHubs.push_back(this);
        }
    }
    for (const TBoundedReads::TResult& result : results)
        if (result.Answer) Deliver(*std::static_pointer_cast<const TWatchAnswer>(result.Answer));
}

void TDirWatchThread::Settle(TFolderClock::time_point end) {
    std::vector<unsigned> asked;
    asked.swap(StepAsks);
    for (unsigned number : asked) {
        const auto it = Outstanding.find(number);
        if (it == Outstanding.end()) continue;
        const std::shared_ptr<TWatchAsk> ask = it->second;
        std::shared_ptr<const TWatchAnswer> answer;
        {
            std::unique_lock<std::mutex> lock(ask->Lock);
            ask->Done.wait_until(lock, end, [&] { return ask->Answer != nullptr; });
            answer = ask->Answer;
        }
        // Still silent: applied when it comes.
        if (!answer || !Outstanding.erase(number)) continue;
        Deliver(*answer);
    }
}

void TDirWatchThread::Deliver(const TWatchAnswer& answer) {
    bool limitLogged = false;
    for (size_t i = 0; i < answer.Paths.size(); ++i)
        Answered(answer.Paths[i], answer.Wds[i], answer.Errors[i], &limitLogged);
    if (Asking.empty()) Removed.clear();
}

void TDirWatchThread::Answered(const QByteArray& path, int wd, int error, bool* limitLogged) {
    std::vector<unsigned> waiting;
    if (const auto it = Asking.find(path); it != Asking.end()) {
        waiting = std::move(it->second);
        Asking.erase(it);
    }
    // Dropped since the kernel gave it: it would report nothing.
    const bool dead = wd >= 0 && Removed.contains(wd);
    std::vector<unsigned> again;
    bool kept = false;
    for (unsigned id : waiting) {
        const auto live = Live.find(id);
        if (live == Live.end()) continue;
        TDirWatcher* w = live->second;
        if (dead) {
            again.push_back(id);
        } else if (wd < 0) {
            Refused(w, path, error, limitLogged);
        } else if (!w->Wds.contains(path)) {
            w->Wds[path] = wd;
            WdUsers[wd].push_back(id);
            if (path == w->Folder) w->RootWd = wd;
            kept = true;
        }
    }
    if (wd >= 0 && !dead && !kept && !WdUsers.contains(wd)) {
        // Nobody wants it any more (released, collapsed, deleted meanwhile): given back.
        inotify_rm_watch(Fd, wd);
        NoteRemoved(wd);
    }
    if (again.empty()) return;
    Asking[path] = again;
    StartWatchReads({path}, {}, "SyncWatcher");
}

void TDirWatchThread::Refused(TDirWatcher* w, const QByteArray& path, int error, bool* limitLogged) {
    if (error == ENOSPC && !*limitLogged) {
        LogLimit(path);
        *limitLogged = true;
    }
    // A folder below that cannot be watched (gone, unreadable) is refreshed through its parent.
    if (path != w->Folder) return;
    if (error != ENOSPC)
        LogCreateFailure(kLineAddWatch, llError, "inotify_add_watch failed! " + nsScan::PathText(path),
                         error);
    // Without its own folder the watch follows nothing: it ends, as one never made.
    if (w->Node)
        if (TNodeWatchers* pair = w->Node->Watchers) {
            if (pair->Recursive == w) pair->Recursive = nullptr;
            if (pair->Flat == w) pair->Flat = nullptr;
        }
    Release(w);
}

namespace {

TDirWatchThread* Hub(TWaitForObjects* thread) {
    return static_cast<TDirWatchThread*>(thread);
}

void CollectExpanded(const TTreeExNode* node, std::vector<QByteArray>* paths) {
    for (int i = 0; i < node->GetChildCount(); ++i) {
        const TTreeExNode* child = node->GetChild(i);
        if (!child->Expanded()) continue;
        paths->push_back(nsScan::PathBytes(child->GetFullPath()));
        CollectExpanded(child, paths);
    }
}

} // namespace

void TDirWatchThread::SyncBranch(TDirWatcher* w, TTreeExNode* node, const char* function) {
    if (!node) node = w->Node;
    // Only the branch of node changes: its folder and the paths below it.
    const bool whole = node == w->Node;
    const QByteArray top = whole ? w->Folder : nsScan::PathBytes(node->GetFullPath());
    // A folder is followed while it and every node between it and the watch's own are expanded.
    bool shown = whole || node->Expanded();
    for (const TTreeExNode* up = whole ? nullptr : node->GetParent(); shown && up && up != w->Node;
         up = up->GetParent())
        shown = up->Expanded();
    std::vector<QByteArray> wanted;
    if (shown) {
        wanted.push_back(top);
        if (w->WatchSubtree && node) CollectExpanded(node, &wanted);
    }
    std::vector<QByteArray> sorted = wanted;
    std::sort(sorted.begin(), sorted.end());
    const auto unwanted = [&](const QByteArray& path) {
        return !std::binary_search(sorted.begin(), sorted.end(), path);
    };
    const QByteArray prefix = top.endsWith('/') ? top : top + '/';
    auto drop = [&](std::map<QByteArray, int>::iterator it) {
        if (!unwanted(it->first)) return std::next(it);
        RemoveWd(w, it->second);
        return w->Wds.erase(it);
    };
    if (const auto it = w->Wds.find(top); it != w->Wds.end()) drop(it);
    for (auto it = w->Wds.lower_bound(prefix); it != w->Wds.end() && it->first.startsWith(prefix);)
        it = drop(it);
    // What is still asked and no longer wanted is given back when it comes.
    auto unask = [&](std::pair<const QByteArray, std::vector<unsigned>>& entry) {
        if (unwanted(entry.first))
            entry.second.erase(std::remove(entry.second.begin(), entry.second.end(), w->Id),
                               entry.second.end());
    };
    if (const auto it = Asking.find(top); it != Asking.end()) unask(*it);
    for (auto it = Asking.lower_bound(prefix); it != Asking.end() && it->first.startsWith(prefix); ++it)
        unask(*it);
    std::vector<QByteArray> missing;
    for (const QByteArray& path : wanted)
        if (!w->Wds.contains(path) && !Waits(w, path)) missing.push_back(path);
    if (!missing.empty()) AskWatches(w, missing, function);
}

TDirWatcher* CreateWatcher(TDiskView& view, TWaitForObjects** thread, const UnicodeString& folder,
                           bool subtree, TTreeExNode* node) {
    if (!*thread) {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) {
            LogCreateFailure(kLineInit, llError, "inotify_init1 failed!", errno);
            return nullptr;
        }
        // Created suspended: the first watch's Wake starts it.
        TDirWatchThread* hub = NewThread<TDirWatchThread>(&view, fd);
        hub->AddHandle(fd, 0, true);
        *thread = hub;
    }
    TDirWatchThread* hub = Hub(*thread);
    if (hub->Live.size() >= kMaxDirWatchers) {
        LogCreateFailure(kLineNoFreePlace, llWarning, "No more Free place.", -1);
        return nullptr;
    }
    auto* w = new TDirWatcher;
    w->WatchSubtree = subtree;
    w->Id = ++hub->LastId;
    w->Node = node;
    w->Folder = nsScan::PathBytes(folder);
    hub->Live.emplace(w->Id, w);
    const unsigned id = w->Id;
    // Its folder and, for a recursive watch, the expanded ones below: those that answer late are watched
    // then.
    hub->SyncBranch(w, node, "CreateWatcher");
    if (!hub->Live.contains(id)) return nullptr; // its folder was refused, and logged
    hub->Wake();
    return w;
}

void SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) {
    if (!*thread || !watcher || !watcher->WatchSubtree) return;
    Hub(*thread)->SyncBranch(watcher, node, "SyncWatcher");
}

void ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) {
    if (!watcher) return;
    if (*thread)
        Hub(*thread)->Release(watcher);
    else
        delete watcher;
}

void DestroyWatcherThread(TWaitForObjects** thread) {
    TDirWatchThread* hub = Hub(*thread);
    if (!hub) return;
    *thread = nullptr;
    // Reports served while the thread ends touch nothing.
    hub->Closing = true;
    hub->Stop();
    hub->WaitFor();
    // Watches still alive belong to nodes not yet deleted: they are freed without the thread.
    for (auto& [id, w] : hub->Live)
        w->Wds.clear();
    hub->Live.clear();
    stepHubs.erase(std::remove(stepHubs.begin(), stepHubs.end(), hub), stepHubs.end());
    // The thread has ended; the instance closes once no worker adds to it, and no late answer comes.
    delete hub;
}

TWatchStep::TWatchStep() {
    if (stepDepth++ == 0) stepEnd = FolderWaitEnd();
}

TWatchStep::~TWatchStep() {
    if (--stepDepth != 0) return;
    std::vector<TDirWatchThread*> hubs;
    hubs.swap(stepHubs);
    try {
        for (TDirWatchThread* hub : hubs)
            hub->Settle(stepEnd);
    } catch (const std::exception& e) {
        if (Logs)
            Logs->Log(kSource, kLineLateWatch, "CreateWatcher", QString::fromLocal8Bit(e.what()), llError, "",
                      -1, false);
    }
}

int LiveWatcherCount(TWaitForObjects* thread) {
    return thread ? static_cast<int>(Hub(thread)->Live.size()) : 0;
}

int AskedWatchFolderCount(TWaitForObjects* thread) {
    return thread ? Hub(thread)->AskedCount() : 0;
}

TDirWatcher* TFolderParts::CreateWatcher(TDiskView& view, TWaitForObjects** thread,
                                         const UnicodeString& folder, bool subtree, TTreeExNode* node) {
    return ::CreateWatcher(view, thread, folder, subtree, node);
}
void TFolderParts::SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) {
    ::SyncWatcher(thread, watcher, node);
}
void TFolderParts::ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) {
    ::ReleaseWatcher(thread, watcher);
}
void TFolderParts::DestroyWatcherThread(TWaitForObjects** thread) {
    ::DestroyWatcherThread(thread);
}
void TFolderParts::ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) {
    view.ListFolderOnDisk(node, fill, list);
}
