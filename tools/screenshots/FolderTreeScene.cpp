// The folder tree of the configuration page over this machine's mounts and the
// user folders of the HOME and XDG folders given: Computer expanded; and
// Libraries expanded with one folder ticked (its parent grayed) and the
// first drive ticked and selected.
#include "Scenes.h"

#include "scan/model/Device.h"
#include "sources/FolderTree.h"

#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <QTreeWidget>

namespace {

class TFolderTreeScene : public QWidget {
public:
    explicit TFolderTreeScene(bool ticks) {
        resize(420, 460);
        setWindowTitle("Folders");
        auto* layout = new QHBoxLayout(this);
        auto* sbDirs = new QAbstractScrollArea(this);
        layout->addWidget(sbDirs);
        CreateDeviceList();
        FolderTree = std::make_unique<TFolderTree>(sbDirs, nullptr, 0, false);
        TTreeEx* tree = FolderTree->Tree();
        TDiskView* view = FolderTree->View();
        tree->Toggle(view->ComputerNode);
        if (!ticks) return;
        tree->Toggle(view->LibrariesNode);
        if (view->PicturesNode) tree->UserTick(view->PicturesNode);
        if (TTreeExNode* drive = view->ComputerNode->GetChild(0)) {
            tree->UserTick(drive);
            tree->Select(drive);
        }
    }
    ~TFolderTreeScene() override {
        FolderTree.reset();
        FreeDeviceList();
    }

private:
    std::unique_ptr<TFolderTree> FolderTree;
};

const TSceneRegistration kComputerExpanded("folder-tree-computer",
                                           [] { return std::make_unique<TFolderTreeScene>(false); });
const TSceneRegistration kTicked("folder-tree-ticked",
                                 [] { return std::make_unique<TFolderTreeScene>(true); });

} // namespace
