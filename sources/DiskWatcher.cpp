#include "sources/DiskWatcher.h"

#include "core/Logs.h"
#include "core/WaitForObjects.h"
#include "scan/model/ScanItem.h"
#include "sources/DiskView.h"
#include "sources/TreeEx.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

const char* const kSource = "DiskWatcher";
constexpr int kLineNoFreePlace = 88;
constexpr int kLineAddWatch = 99;
constexpr int kLineWatchLimit = 100;
constexpr int kLineInit = 107;
constexpr int kLineWatchGone = 120;
constexpr int kLineReport = 121;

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

} // namespace

// The waiting thread of all watches, with the one inotify instance and the live watches.
class TDirWatchThread : public TWaitForObjects {
public:
    TDirWatchThread(TDiskView* view, int fd)
        : TWaitForObjects(
              INFINITE, false, 0, [this](HANDLE, unsigned, int) { OnWatchEvent(); }, 2),
          View(view), Fd(fd) {}

    // 0, or the errno of inotify_add_watch.
    int AddWd(TDirWatcher* w, const QByteArray& path) {
        const int wd = inotify_add_watch(Fd, path.constData(), kWatchMask);
        if (wd < 0) return errno;
        w->Wds[path] = wd;
        WdUsers[wd].push_back(w->Id);
        return 0;
    }

    void RemoveWd(const TDirWatcher* w, int wd) {
        const auto it = WdUsers.find(wd);
        if (it == WdUsers.end()) return; // the kernel has dropped it already
        std::vector<unsigned>& users = it->second;
        if (const auto u = std::find(users.begin(), users.end(), w->Id); u != users.end()) users.erase(u);
        if (!users.empty()) return;
        WdUsers.erase(it);
        inotify_rm_watch(Fd, wd);
    }

    void Release(TDirWatcher* w) {
        for (const auto& [path, wd] : w->Wds)
            RemoveWd(w, wd);
        Live.erase(w->Id);
        delete w;
    }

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
    if (const int error = hub->AddWd(w, w->Folder)) {
        if (error == ENOSPC)
            LogLimit(w->Folder);
        else
            LogCreateFailure(kLineAddWatch, llError, "inotify_add_watch failed! " + folder, error);
        delete w;
        return nullptr;
    }
    w->RootWd = w->Wds.at(w->Folder);
    hub->Live.emplace(w->Id, w);
    SyncWatcher(thread, w, node);
    hub->Wake();
    return w;
}

void SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) {
    if (!*thread || !watcher || !watcher->WatchSubtree) return;
    TDirWatchThread* hub = Hub(*thread);
    if (!node) node = watcher->Node;
    // Only the branch of node changes: its folder and the paths below it.
    const bool whole = node == watcher->Node;
    const QByteArray top = whole ? watcher->Folder : nsScan::PathBytes(node->GetFullPath());
    std::vector<QByteArray> wanted;
    if (whole || node->Expanded()) {
        wanted.push_back(top);
        CollectExpanded(node, &wanted);
    }
    std::sort(wanted.begin(), wanted.end());
    auto drop = [&](std::map<QByteArray, int>::iterator it) {
        if (std::binary_search(wanted.begin(), wanted.end(), it->first)) return std::next(it);
        hub->RemoveWd(watcher, it->second);
        return watcher->Wds.erase(it);
    };
    if (const auto it = watcher->Wds.find(top); it != watcher->Wds.end()) drop(it);
    const QByteArray prefix = top.endsWith('/') ? top : top + '/';
    for (auto it = watcher->Wds.lower_bound(prefix);
         it != watcher->Wds.end() && it->first.startsWith(prefix);)
        it = drop(it);
    bool limitLogged = false;
    for (const QByteArray& path : wanted) {
        if (watcher->Wds.contains(path)) continue;
        // A folder that cannot be watched (gone, unreadable) is refreshed through its parent.
        if (hub->AddWd(watcher, path) == ENOSPC && !limitLogged) {
            LogLimit(path);
            limitLogged = true;
        }
    }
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
    // The thread has ended: nothing waits on the descriptor any more.
    close(hub->Fd);
    delete hub;
}

int LiveWatcherCount(TWaitForObjects* thread) {
    return thread ? static_cast<int>(Hub(thread)->Live.size()) : 0;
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
