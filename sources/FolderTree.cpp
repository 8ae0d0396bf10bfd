#include "sources/FolderTree.h"

#include <QAbstractScrollArea>

TFolderTree::TFolderTree(QAbstractScrollArea* sbDirs, QTreeWidget* lvFiles, int dateFormatIndex,
                         bool followJunctions, TDiskViewSetup setup)
    : TreeModel(std::make_unique<TTreeEx>(OnDirTreeEvent, sbDirs->viewport(), kDirIconCount)),
      Painter(std::make_unique<TTreeExView>(sbDirs, TreeModel.get())),
      Disks(std::make_unique<TDiskView>(TreeModel.get(), lvFiles, dateFormatIndex, followJunctions,
                                        std::move(setup))) {
    // Building fires no event, so the router has nothing to route before this.
    DiskView = Disks.get();
}

TFolderTree::~TFolderTree() {
    TreeModel->Clear();
    Painter.reset();
    TreeModel.reset();
    if (DiskView == Disks.get()) DiskView = nullptr;
    Disks.reset();
}
