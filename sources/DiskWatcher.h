// What the disk view asks of the parts that list folders, watch them, and
// find network servers, shares and portable devices.
//
// TDiskViewParts is that seam: the directory watches (CreateWatcher,
// ReleaseWatcher, DestroyWatcherThread), the folder listing (ListFolder), the
// network (ServerEnum, ShareEnum) and the portable devices
// (ListPortableDevices). TPendingParts stands in until those are built: it
// watches nothing and adds nothing. Tests hand the disk view a recording fake.
#pragma once

#include "platform/Types.h"

class TDiskView;
class TTreeExNode;
class TWaitForObjects;
struct TDirWatcher; // one directory watch, made and freed by the watch part

// A node's pair of watches; the disk view hangs it in the node's Watchers slot.
struct TNodeWatchers {
    TDirWatcher* Recursive = nullptr; // folder-name changes in the whole subtree
    TDirWatcher* Flat = nullptr;      // file-name changes in the folder alone
};

class TDiskViewParts {
public:
    virtual ~TDiskViewParts() = default;
    // A watch of folder (and its subtree) for node; null after logging a failure.
    // The first watch creates the waiting thread in *thread.
    virtual TDirWatcher* CreateWatcher(TWaitForObjects** thread, const UnicodeString& folder, bool subtree,
                                       TTreeExNode* node) = 0;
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
    TDirWatcher* CreateWatcher(TWaitForObjects**, const UnicodeString&, bool, TTreeExNode*) override {
        return nullptr;
    }
    void ReleaseWatcher(TWaitForObjects**, TDirWatcher*) override {}
    void DestroyWatcherThread(TWaitForObjects**) override {}
    void ListFolder(TDiskView&, TTreeExNode*, bool, bool) override {}
    void ServerEnum(TDiskView&) override {}
    void ShareEnum(TDiskView&, TTreeExNode*) override {}
    void ListPortableDevices(TDiskView&) override {}
};
