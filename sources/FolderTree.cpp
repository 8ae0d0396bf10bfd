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

TFolderTree::~TFolderTree() {
    // The view first: the scroll area may be gone already, and nothing is painted any more.
    Painter.reset();
    TreeModel->Clear();
    TreeModel.reset();
    if (DiskView == Disks.get()) DiskView = nullptr;
    Disks.reset();
}
