// TFolderTree: the folder tree of the configuration page, ready for a window.
//
// A window makes one with its scroll area (sbDirs, left empty for the tree)
// and its file list (lvFiles):
//
//     FolderTree = std::make_unique<TFolderTree>(sbDirs, lvFiles, dateFormatIndex, followLinks);
//
// It builds the tree model with OnDirTreeEvent as its callback, the painted
// view in sbDirs, and the disk view, which fills the tree, registers the
// drives in the global DeviceList (made before) and becomes the global
// DiskView. A scan takes its paths from GetCheckedPaths, which also gives
// each of them the device of its mount; after a
// language change the window calls View()->RelabelTree() and
// Tree()->UpdateTexts(); Face()->OpenUrl can be replaced (tests). Deleting it
// deletes the tree first, so that every node releases its watches, then the
// disk view; the window may delete it before or after its scroll area. The
// global DeviceList must exist (CreateDeviceList) before. GUI thread only.
#pragma once

#include "sources/DiskView.h"
#include "sources/TreeEx.h"
#include "sources/TreeExView.h"

#include <memory>

class QAbstractScrollArea;
class TFileListView;

class TFolderTree {
public:
    // Raises what building the tree raises; nothing is left behind then.
    TFolderTree(QAbstractScrollArea* sbDirs, TFileListView* lvFiles, int dateFormatIndex,
                bool followJunctions, TDiskViewSetup setup = {});
    ~TFolderTree();
    TFolderTree(const TFolderTree&) = delete;
    TFolderTree& operator=(const TFolderTree&) = delete;

    // The tree's ticked paths, each covered by a device of the device list.
    void GetCheckedPaths(QStringList* list) const;
    TTreeEx* Tree() const { return TreeModel.get(); }
    TDiskView* View() const { return Disks.get(); }
    TTreeExView* Face() const { return Painter.get(); }

private:
    std::unique_ptr<TTreeEx> TreeModel;
    std::unique_ptr<TTreeExView> Painter;
    std::unique_ptr<TDiskView> Disks;
};
