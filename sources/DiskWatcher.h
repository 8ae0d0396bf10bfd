// What the disk view asks of the parts that list folders, watch them, and
// find network servers, shares and portable devices, and the directory
// watches themselves.
//
// TDiskViewParts is that seam: the directory watches (CreateWatcher,
// SyncWatcher, ReleaseWatcher, DestroyWatcherThread), the folder listing
// (ListFolder), the network (ServerEnum, ShareEnum) and the portable devices
// (ListPortableDevices). TPendingParts watches nothing and adds nothing;
// TFolderParts lists real folders and watches them. Tests hand the disk view
// a recording fake.
//
// On this platform a watch is a set of inotify watch descriptors of the one
// inotify instance of the disk view's waiting thread (TDirWatchThread, a
// TWaitForObjects whose only handle is that instance's descriptor). A flat
// watch is IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO on its folder
// and reacts to files; a recursive watch is the same on its node's folder and
// on every expanded descendant (SyncWatcher follows expand, collapse and
// refresh) and reacts to folders. Two watches of one folder share the kernel's
// descriptor, counted per user. inotify_add_watch walks its path and waits on
// the volume as a listing does, so the descriptors are added on workers and
// the window waits for them no longer than for a listing (FolderWaitEnd): a
// folder whose descriptor comes later is watched from then on, if its watch
// still wants it (else it is given back), and one whose volume never answers is
// logged once and left unwatched. A report drains the queue on the GUI thread:
// each event is routed by descriptor to the live watches that hold it, so a
// released watch or a deleted node is never reached, and the changes read
// together give one refresh per watch. A watched folder that goes (deleted,
// unmounted, IN_IGNORED) ends its watch with one log entry. At most 62 watches
// exist at a time.
#pragma once

#include "platform/Types.h"

#include <QByteArray>

#include <map>

class TDiskView;
class TTreeExNode;
class TWaitForObjects;

// One directory watch, made by CreateWatcher and freed by ReleaseWatcher.
struct TDirWatcher {
    bool WatchSubtree = false; // recursive: folder changes of the expanded subtree
    unsigned Id = 0;           // the watch's number among the live watches
    TTreeExNode* Node = nullptr;
    QByteArray Folder;             // the watched folder's path
    int RootWd = -1;               // the descriptor of Folder itself; -1 until the kernel gives it
    std::map<QByteArray, int> Wds; // every watched folder (Folder included) and its descriptor
};

// A node's pair of watches; the disk view hangs it in the node's Watchers slot.
struct TNodeWatchers {
    TDirWatcher* Recursive = nullptr; // folder-name changes in the whole subtree
    TDirWatcher* Flat = nullptr;      // file-name changes in the folder alone
};

constexpr int kMaxDirWatchers = 62;

class TDiskViewParts {
public:
    virtual ~TDiskViewParts() = default;
    // A watch of folder (and its subtree) for node; null after logging a failure. A folder
    // that answers late is watched then; one that refuses then ends its watch (the node's slot emptied).
    // The first watch creates the waiting thread in *thread, whose reports reach view.
    virtual TDirWatcher* CreateWatcher(TDiskView& view, TWaitForObjects** thread, const UnicodeString& folder,
                                       bool subtree, TTreeExNode* node) = 0;
    // A recursive watch takes the expanded folders at and below node (its own node: all) as they are now.
    virtual void SyncWatcher(TWaitForObjects**, TDirWatcher*, TTreeExNode*) {}
    // Ignores a null watcher.
    virtual void ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) = 0;
    virtual void DestroyWatcherThread(TWaitForObjects** thread) = 0;
    // Shows the node's files in the file list and, with fill, adds its subfolders.
    virtual void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) = 0;
    // Fills Network with its servers.
    virtual void ServerEnum(TDiskView& view) = 0;
    // Fills a server with its shares.
    virtual void ShareEnum(TDiskView& view, TTreeExNode* server) = 0;
    virtual void ListPortableDevices(TDiskView& view) = 0;
};

// Stands in while the listing, the watches, the network and the devices are not built.
class TPendingParts : public TDiskViewParts {
public:
    TDirWatcher* CreateWatcher(TDiskView&, TWaitForObjects**, const UnicodeString&, bool,
                               TTreeExNode*) override {
        return nullptr;
    }
    void ReleaseWatcher(TWaitForObjects**, TDirWatcher*) override {}
    void DestroyWatcherThread(TWaitForObjects**) override {}
    void ListFolder(TDiskView&, TTreeExNode*, bool, bool) override {}
    void ServerEnum(TDiskView&) override {}
    void ShareEnum(TDiskView&, TTreeExNode*) override {}
    void ListPortableDevices(TDiskView&) override {}
};

// The local folders: listed from the disk and watched over inotify.
class TFolderParts : public TPendingParts {
public:
    TDirWatcher* CreateWatcher(TDiskView& view, TWaitForObjects** thread, const UnicodeString& folder,
                               bool subtree, TTreeExNode* node) override;
    void SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node) override;
    void ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher) override;
    void DestroyWatcherThread(TWaitForObjects** thread) override;
    void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) override;
};

// One step of the window's thread that makes or follows watches (a tree event, a watch's report):
// the descriptors it asks are added on workers beside its listings and collected when it ends, no
// later than kFolderWaitMs after it began. Outside a step each ask is waited for as long at once.
class TWatchStep {
public:
    TWatchStep();
    ~TWatchStep();
    TWatchStep(const TWatchStep&) = delete;
    TWatchStep& operator=(const TWatchStep&) = delete;
};

// The watch operations on the disk view's waiting thread, as the parts use them.
TDirWatcher* CreateWatcher(TDiskView& view, TWaitForObjects** thread, const UnicodeString& folder,
                           bool subtree, TTreeExNode* node);
// The watcher's folders at and below node: node's folder while it is expanded (the
// watcher's own always) and those of its expanded descendants; null node: all.
void SyncWatcher(TWaitForObjects** thread, TDirWatcher* watcher, TTreeExNode* node = nullptr);
void ReleaseWatcher(TWaitForObjects** thread, TDirWatcher* watcher);
// Stops the thread, drops the reports it queued, joins it and closes the inotify instance.
void DestroyWatcherThread(TWaitForObjects** thread);
// The live watches of the thread (0 without one).
int LiveWatcherCount(TWaitForObjects* thread);
// The folders whose descriptor is still asked of the kernel (0 without a thread).
int AskedWatchFolderCount(TWaitForObjects* thread);
