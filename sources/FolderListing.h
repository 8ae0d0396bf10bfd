// Reading one folder for the tree and the file list.
//
// ListDirectory reads a folder with opendir/readdir and fstatat, without
// following links except to learn what a link points to. A symbolic link to
// a folder is a folder marked Link; any other entry (a link to a file, a
// dangling link, a pipe) is a file. TakesFolder is the one rule for the
// subfolders that the listing and the refresh add, beside the runner's home
// trash (nsScan::HomeTrashFolder), which is never added: known by device and
// inode, it is looked for only in a folder on its device.
#pragma once

#include "core/LibGen.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

struct TListedEntry {
    QByteArray Name;
    bool Link = false;
    std::int64_t Size = 0;   // files: the target's size for a link that resolves
    TFileTime LastWrite = 0; // files
};

struct TListFilter {
    bool Folders = false;           // collect the subfolders that TakesFolder accepts
    bool Files = false;             // collect the files
    bool SkipHiddenFolders = false; // a folder whose name starts with "."
    bool FollowLinks = false;       // links to folders
    // Every folder name, taken or not (links followed), for the refresh's check of what is gone.
    std::vector<QByteArray>* AllFolders = nullptr;
};

bool TakesFolder(const char* name, bool link, const TListFilter& filter);
// 0, or the errno of opening the folder.
int ListDirectory(const QByteArray& folder, const TListFilter& filter, std::vector<TListedEntry>* folders,
                  std::vector<TListedEntry>* files);
