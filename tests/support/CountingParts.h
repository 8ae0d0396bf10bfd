// The folder tree's real parts, counting the listings that refill the file list.
#pragma once

#include "sources/DiskWatcher.h"

class TCountingParts : public TFolderParts {
public:
    void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool list) override {
        if (list) ++Relists;
        TFolderParts::ListFolder(view, node, fill, list);
    }
    int Relists = 0;
};
