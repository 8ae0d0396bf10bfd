// Recording stand-ins for the folder listing, the watches, the network and the
// portable devices, and a fake machine for the disk view.
#pragma once

#include "core/Lang.h"
#include "scan/model/Device.h"
#include "sources/DiskView.h"
#include "sources/FileList.h"

#include "FakeDisks.h"

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <QStringList>

#include <gtest/gtest.h>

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

inline void Mouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : button, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

inline void Click(QWidget* w, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    Mouse(w, QEvent::MouseButtonPress, at, button);
    Mouse(w, QEvent::MouseButtonRelease, at, button);
}

// The names of a node's children, in order.
inline QStringList ChildNames(const TTreeExNode* node) {
    QStringList names;
    for (int i = 0; i < node->GetChildCount(); ++i)
        names << node->GetChild(i)->GetName();
    return names;
}

// A disk view over fake disks, in the built-in English texts: the fixture of
// the disk view's tests. MakeView builds the tree and the view; the tree goes
// first at the end, its nodes releasing their watches through the view.
class TDiskViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lang.SetSource(lsLocalResource));
        AppLang = &lang;
        AddDisks(fake);
        disks = fake.Sources();
        devices = std::make_unique<TDeviceList>(disks);
    }
    void TearDown() override {
        tree.reset();
        view.reset();
        DiskView = nullptr;
        AppLang = nullptr;
    }
    // The fake machine's disks and mounts; none unless a test's fixture adds them.
    virtual void AddDisks(TFakeDisks&) {}
    void MakeView(const TDiskViewSetup& setup, bool followLinks = false, int dateFormat = 0) {
        tree = std::make_unique<TTreeEx>(OnDirTreeEvent, nullptr, kDirIconCount);
        view = std::make_unique<TDiskView>(tree.get(), &files, dateFormat, followLinks, setup);
        DiskView = view.get();
    }

    TLang lang{QDir::tempPath() + "/no-such-lang-folder", "<Corvina>"};
    TFakeDisks fake;
    TDiskSources disks;
    std::unique_ptr<TDeviceList> devices;
    TFileListView files;
    std::unique_ptr<TTreeEx> tree;
    std::unique_ptr<TDiskView> view;
};
