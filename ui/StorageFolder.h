// The storage folder: where the file commands move duplicates instead of
// deleting them. The commands note each file they move there in the folder's
// list file (one name a line, UTF-8); emptying the folder sends exactly the
// listed files that are still there to the desktop's trash and leaves every
// other file and sub-folder alone.
#pragma once

#include "platform/Types.h"

// The list file inside the storage folder.
inline constexpr const char* kMovedListName = ".corvina-moved";

// Empty when the folder may be emptied, else why not: an empty or relative
// path, "/", a folder directly under "/", the home folder, the data folder or
// the program's folder (compared after resolving links).
UnicodeString RefusedStorageFolder(const UnicodeString& folder);

// Notes a file moved into the folder (its bare name).
bool AddMovedFile(const UnicodeString& folder, const UnicodeString& name);

struct TEmptyResult {
    bool FolderFound = false;
    int Trashed = 0;
    int Tried = 0;
};

// Sends the listed files to the trash; a file its owner may not write, or that
// cannot go to the trash, stays and stays listed. A listed symbolic link goes
// itself, its target untouched.
TEmptyResult EmptyStorageFolder(const UnicodeString& folder);
