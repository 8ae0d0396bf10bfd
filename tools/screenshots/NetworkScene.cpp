// The folder tree's Network node, filled by the network part from a fake
// browser: one server with two disk shares (and the shares that stay hidden),
// the server expanded.
#include "Scenes.h"

#include "scan/model/Device.h"
#include "sources/FolderTree.h"
#include "sources/NetworkParts.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>

namespace {

class TSceneBrowser : public INetworkBrowser {
public:
    int ListServers(QStringList* servers) override {
        *servers = {"NAS", "MEDIA-BOX"};
        return kNetSuccess;
    }
    // Every server gets the same four shares, because the server name and the unsigned* argument
    // are ignored; only music and photos are disk shares.
    int ListShares(const UnicodeString&, unsigned*, std::vector<TShareInfo>* part) override {
        *part = {{"music", stDisk}, {"photos", stDisk}, {"IPC$", stIpc}, {"laser", stPrinter}};
        return kNetSuccess;
    }
};

class TNetworkScene : public QWidget {
public:
    TNetworkScene() {
        resize(420, 460);
        setWindowTitle("Network");
        auto* layout = new QHBoxLayout(this);
        auto* sbDirs = new QAbstractScrollArea(this);
        layout->addWidget(sbDirs);
        CreateDeviceList();
        TNetworkSetup network;
        network.Browser = std::make_shared<TSceneBrowser>();
        // With no mounts and GvfsFolder emptied, the Network node is filled from the fake browser
        // alone.
        network.Mounts = [] { return std::vector<TMountEntry>{}; };
        network.GvfsFolder.clear();
        TDiskViewSetup setup;
        // The network parts are built over the default parts in setup.Parts before that field is
        // replaced by them; parts is kept so Settle can poll PendingCount.
        parts = std::make_shared<TNetworkParts>(setup.Parts, network);
        setup.Parts = parts;
        FolderTree = std::make_unique<TFolderTree>(sbDirs, nullptr, 0, false, setup);
        TTreeEx* tree = FolderTree->Tree();
        TDiskView* view = FolderTree->View();
        tree->Toggle(view->NetworkNode);
        // Without this wait, FindChild could run before the answers arrive and find no NAS node;
        // after 5 s the scene goes on with whatever has come.
        Settle();
        if (TTreeExNode* nas = view->NetworkNode->FindChild("NAS")) {
            tree->Toggle(nas);
            Settle();
            if (TTreeExNode* music = nas->FindChild("music")) tree->Select(music);
        }
    }
    ~TNetworkScene() override {
        // Both are reset here so they go before FreeDeviceList, since members die only after this
        // body.
        FolderTree.reset();
        parts.reset();
        FreeDeviceList();
    }

private:
    // The answers arrive as queued events.
    void Settle() {
        QElapsedTimer t;
        t.start();
        while (parts->PendingCount() > 0 && t.elapsed() < 5000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
    }

    std::shared_ptr<TNetworkParts> parts;
    std::unique_ptr<TFolderTree> FolderTree;
};

const TSceneRegistration kNetwork("folder-tree-network", [] { return std::make_unique<TNetworkScene>(); });

} // namespace
