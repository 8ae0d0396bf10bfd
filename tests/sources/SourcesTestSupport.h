// Recording stand-ins for the folder listing, the watches, the network and the
// portable devices, and a fake machine for the disk view.
#pragma once

#include "sources/DiskView.h"

#include "FakeDisks.h"

#include <QStringList>

#include <memory>

// Records every call as a line; fills nodes as the real parts would, so that deeper levels exist.
class TRecordingParts : public TDiskViewParts {
public:
    QStringList Calls;
    int Live = 0; // watchers made and not released
    bool FailWatchers = false;

    TDirWatcher* CreateWatcher(TDiskView&, TWaitForObjects**, const UnicodeString& folder, bool subtree,
                               TTreeExNode*) override {
        if (FailWatchers) {
            Calls << QString("CreateWatcher %1 %2 failed").arg(folder, subtree ? "subtree" : "flat");
            return nullptr;
        }
        auto* w = new TDirWatcher;
        w->Id = ++LastId;
        w->Folder = folder.toUtf8();
        w->WatchSubtree = subtree;
        ++Live;
        Calls << QString("CreateWatcher %1 %2 #%3").arg(folder, subtree ? "subtree" : "flat").arg(w->Id);
        return w;
    }
    void ReleaseWatcher(TWaitForObjects**, TDirWatcher* watcher) override {
        if (!watcher) return;
        Calls << QString("ReleaseWatcher #%1").arg(watcher->Id);
        --Live;
        delete watcher;
    }
    void DestroyWatcherThread(TWaitForObjects**) override { Calls << "DestroyWatcherThread"; }
    void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) override {
        Calls << QString("ListFolder %1%2%3")
                     .arg(node->GetFullPath(), fill ? " fill" : "", list ? " list" : "");
        if (fill && node->GetChildCount() == 0) view.Tree->AddNode(node, 8, "sub", "sub", nullptr);
    }
    void ServerEnum(TDiskView& view) override {
        Calls << "ServerEnum";
        view.Tree->AddNode(view.NetworkNode, diServer, "nas", "nas", nullptr);
    }
    void ShareEnum(TDiskView& view, TTreeExNode* server) override {
        Calls << "ShareEnum " + server->GetFullPath();
        view.Tree->AddNode(server, diNetworkDrive, "music", "music", nullptr);
    }
    void ListPortableDevices(TDiskView&) override { Calls << "ListPortableDevices"; }

    QStringList Take() { return std::exchange(Calls, {}); }

private:
    int LastId = 0;
};

// A disk view's setup over fake disks and a fake home, with recording parts.
inline TDiskViewSetup FakeSetup(const TDiskSources* disks, TDeviceList* devices,
                                const std::shared_ptr<TRecordingParts>& parts, QStringList existing = {}) {
    TDiskViewSetup s;
    s.Disks = disks;
    s.Devices = devices;
    s.Home = [] { return QString("/home/ann"); };
    s.SpecialFolder = [](TSpecialFolder f) {
        const char* paths[] = {"/home/ann/Desktop", "/data/Docs",      "/home/ann/Pictures",
                               "/home/ann/Videos",  "/home/ann/Music", "/home/ann/Downloads"};
        return QString(paths[f]);
    };
    s.FolderExists = [existing](const UnicodeString& path) { return existing.contains(path); };
    s.Parts = parts;
    return s;
}
