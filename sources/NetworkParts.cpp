/*
 * Fills the tree's network, share and portable-device nodes from background threads, and passes
 * every watch and listing call on to an inner TDiskViewParts. Start records a pending request,
 * arms a time-out and starts a thread that makes the blocking call and returns a closure; the
 * thread posts that closure to Context, and Finish applies it on the GUI thread only if the
 * request is still pending. Expire drops a request whose time-out comes first and logs it, while
 * End and JoinEnded remove requests and join finished threads. Workers find these parts only
 * through the shared TAnswerLink, under its mutex, and the destructor clears it.
 */
#include "sources/NetworkParts.h"

#include "core/Logs.h"
#include "platform/ScopeExit.h"
#include "platform/Thread.h"
#include "scan/model/Device.h"
#include "sources/DiskView.h"

#include <QApplication>
#include <QDir>
#include <QTimer>

namespace {

const char* const kSource = "DiskView";
constexpr int kLineServersMoreData = 230;
constexpr int kLineServersTimeOut = 232;
constexpr int kLineServerRefused = 240;
constexpr int kLineServersError = 246;
constexpr int kLineSharesError = 284;
constexpr int kLineSharesTimeOut = 286;
constexpr int kLineSharesCut = 288;
constexpr int kLineShareRefused = 290;
constexpr int kLineDevicesTimeOut = 609; // source Wpd

void LogNet(int line, const char* function, const QString& description, int level, const QString& dump,
            const char* source = kSource) {
    LogEntry(source, line, function, description, level, dump, -1, false);
}

// The wait cursor is only set when a QApplication runs, not in a core-only application.
void BeginWaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()))
        QApplication::setOverrideCursor(Qt::WaitCursor);
}

void EndWaitCursor() {
    if (qobject_cast<QApplication*>(QCoreApplication::instance())) QApplication::restoreOverrideCursor();
}

std::vector<TMountEntry> SystemMounts() {
    std::vector<TMountEntry> mounts;
    int error = 0;
    // The error code is not passed on; mounts holds whatever was read.
    ReadMounts(SystemDiskSources(), &mounts, &error);
    return mounts;
}

UnicodeString DefaultGvfsFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    // With no absolute runtime folder the result is empty, which MountedShares reads as no desktop
    // mounts.
    return runtime.startsWith('/') ? QFile::decodeName(runtime) + "/gvfs" : QString();
}

// The value of a key in a desktop mount's name "smb-share:server=nas,share=music,user=ann".
QString GvfsValue(const QString& entry, const QString& key) {
    // Example: for key "share", the part after ':' splits into "server=nas", "share=music" and
    // "user=ann", and "music" is returned; a missing key gives an empty string.
    for (const QString& pair : entry.section(':', 1).split(',')) {
        if (pair.section('=', 0, 0) == key) return pair.section('=', 1);
    }
    return {};
}

// Reads every part of a server's share list, with a cap, and stops when a part brings nothing new;
// *cut tells why a list was cut short (the GUI thread logs it).
int ReadShares(INetworkBrowser& browser, const UnicodeString& server, std::vector<TShareInfo>* shares,
               QString* cut) {
    // resume goes back into each call so that the next part continues where the last one stopped.
    unsigned resume = 0;
    for (;;) {
        std::vector<TShareInfo> part;
        const int code = browser.ListShares(server, &resume, &part);
        // Any other code ends the read, and shares keep what earlier parts brought.
        if (code != kNetSuccess && code != kNetMoreData) return code;
        for (TShareInfo& share : part) {
            // Entries past kMaxShares are dropped.
            if (static_cast<int>(shares->size()) >= kMaxShares) break;
            shares->push_back(std::move(share));
        }
        // kNetSuccess marks the last part.
        if (code == kNetSuccess) return code;
        if (static_cast<int>(shares->size()) >= kMaxShares) {
            *cut = "List cut at " + QString::number(kMaxShares) + " entries Server=" + PeerNameForLog(server);
            return kNetSuccess;
        }
        if (part.empty()) {
            *cut = "ERROR_MORE_DATA without progress Server=" + PeerNameForLog(server);
            return kNetSuccess;
        }
    }
}

// Counts worker threads that are still running, detached ones included.
std::atomic<int> LiveWorkers{0};

} // namespace

// Example: server "nas" with share "music" and a cifs mount whose source is "//NAS/music" on
// "/mnt/music" maps "music" to "/mnt/music"; with no such mount, a desktop folder
// "smb-share:server=nas,share=music" under gvfsFolder is used instead.
QHash<QString, QString> MountedShares(const UnicodeString& server, const std::vector<TShareInfo>& shares,
                                      const std::vector<TMountEntry>& mounts,
                                      const UnicodeString& gvfsFolder) {
    QHash<QString, QString> paths;
    QStringList gvfs;
    if (!gvfsFolder.isEmpty()) gvfs = QDir(gvfsFolder).entryList({"smb-share:*"}, QDir::Dirs | QDir::Hidden);
    for (const TShareInfo& share : shares) {
        if (share.Type != stDisk) continue;
        const QString source = "//" + server + "/" + share.Name;
        for (const TMountEntry& m : mounts) {
            if ((m.FsType == "cifs" || m.FsType == "smb3") &&
                m.Source.compare(source, Qt::CaseInsensitive) == 0)
                paths.insert(share.Name, m.Target);
        }
        if (paths.contains(share.Name)) continue;
        // A share that already has a kernel mount is not looked for among the desktop mounts.
        for (const QString& entry : gvfs) {
            if (GvfsValue(entry, "server").compare(server, Qt::CaseInsensitive) == 0 &&
                GvfsValue(entry, "share").compare(share.Name, Qt::CaseInsensitive) == 0) {
                paths.insert(share.Name, gvfsFolder + '/' + entry);
                break;
            }
        }
    }
    return paths;
}

TNetworkSetup::TNetworkSetup()
    : PortableDevices(&SystemPortableDevices()), ServerBufferSize([] { return -1; }), Mounts(SystemMounts),
      GvfsFolder(DefaultGvfsFolder()) {}

int RunningNetworkWorkers() {
    return LiveWorkers.load();
}

TNetworkParts::TNetworkParts(std::shared_ptr<TDiskViewParts> inner, TNetworkSetup setup)
    : Inner(inner ? std::move(inner) : std::make_shared<TPendingParts>()), Setup(std::move(setup)),
      Link(std::make_shared<TAnswerLink>()) {
    // The library's time-outs end a call before the window gives up on it.
    if (!Setup.Browser) Setup.Browser = NewSmbBrowser({Setup.TimeOutMs / 4, 0, true});
    // The link points at these parts from now until the destructor clears it.
    Link->Parts = this;
}

TNetworkParts::~TNetworkParts() {
    for (auto it = Pending.begin(); it != Pending.end(); ++it)
        if (it->Kind == rkServers) EndWaitCursor();
    Pending.clear();
    {
        // Cleared under the mutex, so a worker that is about to post either sees these parts while
        // they still live or sees null.
        std::lock_guard<std::mutex> guard(Link->Mutex);
        Link->Parts = nullptr;
    }
    // A server that does not answer holds its worker until the library gives up: let it go.
    for (TWorker& worker : Workers) {
        if (worker.Done->load())
            worker.Thread.join();
        else
            worker.Thread.detach();
    }
    Workers.clear();
}

TDirWatcher* TNetworkParts::CreateWatcher(TDiskView& view, TWaitForObjects** thread,
                                          const UnicodeString& folder, bool subtree, TTreeExNode* node) {
    return Inner->CreateWatcher(view, thread, folder, subtree, node);
}
void TNetworkParts::SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) {
    Inner->SyncWatcher(thread, watcher, node);
}
void TNetworkParts::ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) {
    Inner->ReleaseWatcher(thread, watcher);
}
void TNetworkParts::DestroyWatcherThread(TWaitForObjects** thread) {
    Inner->DestroyWatcherThread(thread);
    // Called as the view goes: nothing may reach it afterwards.
    for (auto it = Pending.begin(); it != Pending.end(); ++it)
        it->View = nullptr;
}
void TNetworkParts::ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) {
    Inner->ListFolder(view, node, fill, list);
}

TDeviceList* TNetworkParts::Devices() const {
    // A Devices given in the setup takes the place of the global DeviceList; either may be null.
    return Setup.Devices ? Setup.Devices : DeviceList;
}

void TNetworkParts::ServerEnum(TDiskView& view) {
    // The browser is copied as a shared pointer so that the thread keeps it alive after these
    // parts are gone.
    std::shared_ptr<INetworkBrowser> browser = Setup.Browser;
    // The returned closure uses this, and it runs only from Finish, on these parts.
    Start(rkServers, view, QString(), [this, browser]() -> TApply {
        QStringList servers;
        const int code = browser->ListServers(&servers);
        return
            [this, code, servers](TDiskView& v, TTreeExNode* node) { ApplyServers(v, node, code, servers); };
    });
}

void TNetworkParts::ShareEnum(TDiskView& view, TTreeExNode* server) {
    std::shared_ptr<INetworkBrowser> browser = Setup.Browser;
    const UnicodeString name = server->GetName();
    // The mounts function is copied so the worker calls its own copy off the GUI thread.
    const auto mounts = Setup.Mounts;
    const UnicodeString gvfs = Setup.GvfsFolder;
    Start(rkShares, view, name, [this, browser, name, mounts, gvfs]() -> TApply {
        std::vector<TShareInfo> shares;
        QString cut;
        const int code = ReadShares(*browser, name, &shares, &cut);
        const QHash<QString, QString> paths =
            MountedShares(name, shares, mounts ? mounts() : std::vector<TMountEntry>{}, gvfs);
        return [this, code, shares, paths, cut](TDiskView& v, TTreeExNode* node) {
            // The note of a cut list is logged here, on the GUI thread.
            if (!cut.isEmpty()) LogNet(kLineSharesCut, "ShareEnum", "NetShareEnum", llWarning, cut);
            ApplyShares(v, node, code, shares, paths);
        };
    });
}

void TNetworkParts::ListPortableDevices(TDiskView& view) {
    IPortableDeviceBackend* backend = Setup.PortableDevices;
    Start(rkDevices, view, QString(), [this, backend]() -> TApply {
        QStringList names;
        {
            TWpdManager manager(*backend);
            manager.GetDeviceNames(&names);
        }
        return [this, names](TDiskView& v, TTreeExNode* node) {
            for (int i = 0; i < names.size(); ++i) {
                // The device's key is "#" and its name; its index in the device list is its
                // position in names.
                v.Tree->AddNode(node, diPortableDevice, names[i], "#" + names[i], nullptr);
                if (TDeviceList* devices = Devices()) devices->AddPortableDevice("#" + names[i], i);
            }
        };
    });
}

void TNetworkParts::Start(TKind kind, TDiskView& view, const UnicodeString& server,
                          std::function<TApply()> work) {
    // Finished threads are joined first so that Workers does not keep growing.
    JoinEnded();
    for (const TRequest& r : Pending)
        if (r.Kind == kind && r.View == &view && r.Server == server) return; // asked already
    const int id = ++LastId;
    Pending.insert(id, {kind, &view, server});
    if (kind == rkServers) BeginWaitCursor();
    // The timer is tied to Context, so it does not fire once Context has gone.
    QTimer::singleShot(Setup.TimeOutMs, &Context, [this, id] { Expire(id); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Counted before it runs, so that it is never seen ended before it began.
    ++LiveWorkers;
    bool started = false;
    const TScopeExit uncount([&started] {
        if (!started) --LiveWorkers; // the thread could not be made
    });
    // The worker holds what it reads through and its link; these parts only while they live.
    std::thread thread([link = Link, done, id, work = std::move(work)]() mutable {
        RunThreadBody("TNetworkParts", [&] {
            TApply apply;
            std::exception_ptr error;
            try {
                apply = work();
            } catch (...) {
                // Logged where the answer lands: the log may be gone when a late call ends.
                error = std::current_exception();
            }
            // The work and what it captured are released on the worker before the answer is
            // posted.
            work = nullptr;
            // The lock spans the check and the post, so the destructor cannot clear Parts between
            // them; the queued call lives on Context and goes with it.
            std::lock_guard<std::mutex> guard(link->Mutex);
            if (TNetworkParts* parts = link->Parts)
                QMetaObject::invokeMethod(
                    &parts->Context, [parts, id, apply, error] { parts->Finish(id, apply, error); },
                    Qt::QueuedConnection);
        });
        // Set only after the body has ended, so that JoinEnded joins a thread that is at most
        // about to return.
        done->store(true);
        --LiveWorkers;
    });
    started = true;
    Workers.push_back({std::move(thread), std::move(done)});
}

TTreeExNode* TNetworkParts::NodeOf(const TRequest& request) const {
    if (!request.View) return nullptr;
    TDiskView& view = *request.View;
    switch (request.Kind) {
    case rkServers:
        return view.NetworkNode;
    case rkShares:
        return view.NetworkNode ? view.NetworkNode->FindChild(request.Server) : nullptr;
    case rkDevices:
        return view.ExternalDevicesNode;
    }
    return nullptr;
}

void TNetworkParts::Finish(int id, const TApply& apply, const std::exception_ptr& error) {
    // A list cut short by an exception: logged as the thread base logs one; the request fills nothing.
    if (error) RunThreadBody("TNetworkParts", [&] { std::rethrow_exception(error); });
    const auto it = Pending.constFind(id);
    if (it == Pending.constEnd()) return; // timed out, or the view went
    const TRequest request = *it;
    End(id);
    // The tree may have been rebuilt meanwhile: the node is found again, and filled once.
    TTreeExNode* node = NodeOf(request);
    // A node with any child counts as filled already, so a second answer for it adds nothing.
    if (!node || node->GetChildCount() != 0) return;
    if (apply) apply(*request.View, node);
    // The layout is updated even when apply is empty after an exception.
    request.View->Tree->UpdateLayout();
}

void TNetworkParts::Expire(int id) {
    const auto it = Pending.constFind(id);
    // A request that Finish has already ended is gone, so nothing is logged; a worker that answers
    // after this finds no request.
    if (it == Pending.constEnd()) return;
    const TRequest request = *it;
    End(id);
    switch (request.Kind) {
    case rkServers:
        LogNet(kLineServersTimeOut, "ServerEnum", "NetServerEnum time-out", llWarning,
               "TimeOut=" + QString::number(Setup.TimeOutMs));
        break;
    case rkShares:
        LogNet(kLineSharesTimeOut, "ShareEnum", "NetShareEnum time-out", llWarning,
               "Server=" + PeerNameForLog(request.Server) + " TimeOut=" + QString::number(Setup.TimeOutMs));
        break;
    case rkDevices:
        LogNet(kLineDevicesTimeOut, "EnumerateAllDevices", "Portable devices time-out", llWarning,
               "TimeOut=" + QString::number(Setup.TimeOutMs), "Wpd");
        break;
    }
}

void TNetworkParts::End(int id) {
    // The cursor is restored while the request can still be looked up, matching the
    // BeginWaitCursor in Start.
    if (Pending.value(id).Kind == rkServers) EndWaitCursor();
    Pending.remove(id);
    JoinEnded();
}

// Only threads whose Done flag is set are joined, so the GUI thread never waits on a running
// network call.
void TNetworkParts::JoinEnded() {
    for (auto it = Workers.begin(); it != Workers.end();) {
        if (it->Done->load()) {
            it->Thread.join();
            it = Workers.erase(it);
        } else {
            ++it;
        }
    }
}

void TNetworkParts::ApplyServers(TDiskView& view, TTreeExNode* node, int code, const QStringList& servers) {
    if (code != kNetSuccess) {
        LogNet(kLineServersError, "ServerEnum", "NetServerEnum error", llError,
               "Error=" + QString::number(code));
        return;
    }
    // Example: a budget of 100 with 150 servers keeps the first 100 and logs both counts; a budget
    // of 0 or less keeps them all.
    const int budget = Setup.ServerBufferSize ? Setup.ServerBufferSize() : -1;
    qsizetype count = servers.size();
    if (budget > 0 && count > budget) {
        LogNet(kLineServersMoreData, "ServerEnum", "NetServerEnum", llWarning,
               "ERROR_MORE_DATA EntriesRead=" + QString::number(budget) +
                   "TotalEntries=" + QString::number(count));
        count = budget;
    }
    for (qsizetype i = 0; i < count; ++i) {
        const QString& name = servers[i];
        // Names that are refused are logged and left out of the tree.
        if (!IsSafePeerName(name)) {
            LogNet(kLineServerRefused, "ServerEnum", "Server name refused", llWarning, PeerNameForLog(name));
            continue;
        }
        // A server already under the node is not added a second time.
        if (!node->FindChild(name)) view.Tree->AddNode(node, diServer, name, name, nullptr);
    }
}

void TNetworkParts::ApplyShares(TDiskView& view, TTreeExNode* node, int code,
                                const std::vector<TShareInfo>& shares,
                                const QHash<QString, QString>& mountPaths) {
    const UnicodeString server = node->GetName();
    for (const TShareInfo& share : shares) {
        // Shares that are not disks and special share names are skipped without a log.
        if (share.Type != stDisk || IsSpecialShareName(share.Name)) continue;
        if (!IsSafePeerName(share.Name)) {
            LogNet(kLineShareRefused, "ShareEnum", "Share name refused", llWarning,
                   PeerNameForLog(server) + "/" + PeerNameForLog(share.Name));
            continue;
        }
        // The node's path is the share's mount point when one is known, or else the share's name.
        view.Tree->AddNode(node, diNetworkDrive, share.Name, mountPaths.value(share.Name, share.Name),
                           nullptr);
        if (TDeviceList* devices = Devices()) devices->AddNetworkPath("//" + server);
    }
    // Shares read before an error stay in the tree; only the error code's arrival is logged.
    if (code != kNetSuccess) LogNet(kLineSharesError, "ShareEnum", "NetShareEnum error", llWarning, "");
}
