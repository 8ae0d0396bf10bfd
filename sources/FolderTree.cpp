#include "sources/FolderTree.h"

#include <QAbstractScrollArea>

TFolderTree::TFolderTree(QAbstractScrollArea* sbDirs, TFileListView* lvFiles, int dateFormatIndex,
                         bool followJunctions, TDiskViewSetup setup)
    : TreeModel(std::make_unique<TTreeEx>(OnDirTreeEvent, sbDirs->viewport(), kDirIconCount)),
      Painter(std::make_unique<TTreeExView>(sbDirs, TreeModel.get())),
      Disks(std::make_unique<TDiskView>(TreeModel.get(), lvFiles, dateFormatIndex, followJunctions,
                                        std::move(setup))) {
    // Building fires no event, so the router has nothing to route before this.
    DiskView = Disks.get();
}

void TFolderTree::GetCheckedPaths(QStringList* list) const {
    TreeModel->GetCheckedPaths(list);
    // A mount made since the tree was built, or one it does not show, is registered now.
    Disks->AddPathDevices(*list);
}

TFolderTree::~TFolderTree() {
    // The view first: the scroll area may be gone already, and nothing is painted any more.
    Painter.reset();
    TreeModel->Clear();
    TreeModel.reset();
    if (DiskView == Disks.get()) DiskView = nullptr;
    Disks.reset();
}
