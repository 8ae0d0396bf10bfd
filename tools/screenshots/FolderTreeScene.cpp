// The folder tree of the configuration page over this machine's mounts and the
// user folders of the HOME and XDG folders given: Computer expanded; and
// Libraries expanded with one folder ticked (its parent grayed) and the
// first drive ticked and selected; and the tree after keys alone: Libraries
// unfolded, the Pictures folder found by typing and unfolded, its subfolders
// in caption order (numbers by value), the third of them selected.
#include "Scenes.h"

#include "scan/model/Device.h"
#include "sources/DiskView.h"
#include "sources/FolderTree.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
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

void Key(QWidget* box, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(box, &press);
}

class TFolderTreeKeysScene : public QWidget {
public:
    TFolderTreeKeysScene() {
        resize(420, 460);
        setWindowTitle("Folders by the keyboard");
        // Subfolders made in an order that is not the caption order.
        const QString pictures = UserSpecialFolder(sfPictures);
        for (const char* name : {"Trip 10", "trip 3", "Trip 1", "Trip 2", "Trip 20", "scans"})
            QDir().mkpath(pictures + "/" + name);
        auto* layout = new QHBoxLayout(this);
        auto* sbDirs = new QAbstractScrollArea(this);
        layout->addWidget(sbDirs);
        CreateDeviceList();
        FolderTree = std::make_unique<TFolderTree>(sbDirs, nullptr, 0, false);
        Key(sbDirs, Qt::Key_Down);
        Key(sbDirs, Qt::Key_Right);
        Key(sbDirs, Qt::Key_P, "p");
        Key(sbDirs, Qt::Key_Right);
        Key(sbDirs, Qt::Key_Right);
        Key(sbDirs, Qt::Key_Down);
        Key(sbDirs, Qt::Key_Down);
        sbDirs->setFocus();
    }
    ~TFolderTreeKeysScene() override {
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
const TSceneRegistration kKeys("folder-tree-keys", [] { return std::make_unique<TFolderTreeKeysScene>(); });

} // namespace
