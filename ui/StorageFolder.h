// The storage folder: where the file commands move duplicates instead of
// deleting them. The move notes each file it places there in the folder's list
// (core/MovedList.h); emptying the folder sends exactly the listed files that
// are still there to the trash (TrashFile) and leaves every other file and
// folder alone.
#pragma once

#include "platform/Types.h"

// 0 when the folder may be emptied, else the id of the user text that says why
// not: an empty or relative path, "/", a folder directly under "/", the home
// folder, the data folder or the program's folder (compared after resolving links).
int RefusedStorageFolder(const UnicodeString& folder);

struct TEmptyResult {
    bool FolderFound = false;
    bool ListFailed = false; // the list could not be read or written back (logged)
    int Trashed = 0;
    int Tried = 0;
};

// Sends the listed files to the trash; a file its owner may not write, or that
// cannot go to the trash, stays and stays listed. A listed symbolic link goes
// itself, its target untouched; a listed path whose folders lead out of the
// storage folder through a link is dropped from the list, untouched (logged).
TEmptyResult EmptyStorageFolder(const UnicodeString& folder);
