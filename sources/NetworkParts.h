// The Network node's servers and shares, and the portable devices, for the disk view.
//
// TNetworkParts fills the disk view's network seam and passes the folder
// listing and the watches on to the parts it wraps. Nothing here blocks the
// GUI thread: each list is read on a worker thread of its own and the answer
// comes back as a queued event that fills the node, found again by its path
// (a Refresh in between rebuilt the tree). A request that takes longer than
// the time-out costs one Warning and leaves the node empty; its late answer is
// dropped. The busy cursor shows while the servers are read.
//
// The Network node is "smb://": a server S is "smb://S" and its share
// "smb://S/share". A share that is mounted (cifs or smb3 from "//S/share", or
// the desktop's mount under $XDG_RUNTIME_DIR/gvfs) is named by its mount path,
// so that listing, watches and scans go through the mount; a share that is not
// mounted lists nothing. Every server with a disk share is registered in the
// device list as "//S". Names from peers that cannot be path components are
// refused with a Warning. A positive server buffer size is a budget of servers.
//
// The destructor never waits for the network: workers that have ended are
// joined, those still in a call are let go. Such a worker holds what it reads
// through (the browser, the link its answer would take) and touches nothing
// else of the program, not even the log, until its call ends; then it finds
// the parts gone and ends. RunningNetworkWorkers counts the workers alive, so
// that the program's end need not wait for them either (see wWinMain). An
// exception that ends a worker's list is logged on the GUI thread, as the
// thread base logs one, and its request ends with the node left empty.
#pragma once

#include "sources/DiskWatcher.h"
#include "sysinfo/Mounts.h"
#include "sysinfo/NetworkBrowser.h"
#include "sysinfo/Wpd.h"

#include <QHash>
#include <QObject>

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class TDeviceList;
class TTreeEx;

struct TNetworkSetup {
    TNetworkSetup();
    std::shared_ptr<INetworkBrowser> Browser;
    IPortableDeviceBackend* PortableDevices; // not owned; outlives the workers (the system's does)
    TDeviceList* Devices = nullptr;          // the global DeviceList when null
    std::function<int()> ServerBufferSize;   // the NetServerEnumBufferSize setting
    std::function<std::vector<TMountEntry>()> Mounts;
    UnicodeString GvfsFolder; // where the desktop mounts shares; "" for none
    int TimeOutMs = 20000;
};

class TNetworkParts : public TDiskViewParts {
public:
    TNetworkParts(std::shared_ptr<TDiskViewParts> inner, TNetworkSetup setup = {});
    ~TNetworkParts() override;

    TDirWatcher* CreateWatcher(TDiskView& view, TWaitForObjects** thread, const UnicodeString& folder,
                               bool subtree, TTreeExNode* node) override;
    void SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) override;
    void ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) override;
    // The view goes: its requests in flight will fill nothing.
    void DestroyWatcherThread(TWaitForObjects** thread) override;
    void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) override;
    void ServerEnum(TDiskView& view) override;
    void ShareEnum(TDiskView& view, TTreeExNode* server) override;
    void ListPortableDevices(TDiskView& view) override;

    // Requests whose answer or time-out has not come yet.
    int PendingCount() const { return static_cast<int>(Pending.size()); }

private:
    enum TKind : int { rkServers, rkShares, rkDevices };
    // Fills the node of a request on the GUI thread.
    using TApply = std::function<void(TDiskView& view, TTreeExNode* node)>;
    struct TRequest {
        TKind Kind = rkServers;
        TDiskView* View = nullptr;
        UnicodeString Server; // of a share list
    };
    struct TWorker {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    // Where a worker's answer goes: these parts while they live, null afterwards.
    struct TAnswerLink {
        std::mutex Mutex;
        TNetworkParts* Parts = nullptr;
    };

    void Start(TKind kind, TDiskView& view, const UnicodeString& server, std::function<TApply()> work);
    void Finish(int id, const TApply& apply, const std::exception_ptr& error);
    void Expire(int id);
    void End(int id);
    TTreeExNode* NodeOf(const TRequest& request) const;
    void JoinEnded();
    TDeviceList* Devices() const;

    void ApplyServers(TDiskView& view, TTreeExNode* node, int code, const QStringList& servers);
    void ApplyShares(TDiskView& view, TTreeExNode* node, int code, const std::vector<TShareInfo>& shares,
                     const QHash<QString, QString>& mountPaths);

    std::shared_ptr<TDiskViewParts> Inner;
    TNetworkSetup Setup;
    QHash<int, TRequest> Pending;
    int LastId = 0;
    std::list<TWorker> Workers;
    QObject Context; // the queued answers and time-outs run on it; gone, they are dropped
    std::shared_ptr<TAnswerLink> Link;
};

// The network workers of every TNetworkParts whose thread has not ended yet.
int RunningNetworkWorkers();

// The mount path of each disk share of a server that is mounted: cifs or smb3 from "//server/share",
// or a desktop mount "smb-share:server=...,share=..." in the gvfs folder. Names compare without case.
QHash<QString, QString> MountedShares(const UnicodeString& server, const std::vector<TShareInfo>& shares,
                                      const std::vector<TMountEntry>& mounts,
                                      const UnicodeString& gvfsFolder);
