// The folder tree of the configuration page with Computer expanded, over this
// machine's mounts and the user folders of the HOME and XDG folders given.
#include "Scenes.h"

#include "scan/model/Device.h"
#include "sources/FolderTree.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QTreeWidget>

namespace {

class TFolderTreeScene : public QWidget {
public:
    TFolderTreeScene() {
        resize(420, 460);
        setWindowTitle("Folders");
        auto* layout = new QHBoxLayout(this);
        auto* sbDirs = new QAbstractScrollArea(this);
        layout->addWidget(sbDirs);
        CreateDeviceList();
        FolderTree = std::make_unique<TFolderTree>(sbDirs, nullptr, 0, false);
        FolderTree->Tree()->Toggle(FolderTree->View()->ComputerNode);
    }
    ~TFolderTreeScene() override {
        FolderTree.reset();
        FreeDeviceList();
    }

private:
    std::unique_ptr<TFolderTree> FolderTree;
};

const TSceneRegistration kComputerExpanded("folder-tree-computer",
                                           [] { return std::make_unique<TFolderTreeScene>(); });

} // namespace
