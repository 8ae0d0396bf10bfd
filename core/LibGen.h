// General routines over the operating system, free of shared state.
#pragma once

#include "platform/Types.h"

#include <cstdint>
#include <functional>
#include <sys/stat.h>

// 100-ns intervals since 1601-01-01 UTC, as the file times the tables keep.
using TFileTime = std::uint64_t;
TFileTime FileTimeFromTimespec(const struct timespec& ts);

// How two folder paths nest: -1 a contains b, 1 b contains a, 3 the same folder
// (compared as passed), 0 neither. Whole components only: "/data" does not
// contain "/database". Case is folded only for case-insensitive volumes.
int ComparePaths(const UnicodeString& a, const UnicodeString& b, bool caseInsensitive = false);

// The system's English text for an errno value, without a line end; "" for an unknown code.
// The language argument is kept for the callers' sake; texts are English here.
UnicodeString SysErrorText(int code, int language);

// Where each cloud client's folder is expected: the parent of the user's
// Pictures folder + "/OneDrive", "/Dropbox", "/Google Drive". Nothing is tested.
UnicodeString GetOneDriveFolder();
UnicodeString GetDropBoxFolder();
UnicodeString GetGoogleDriveFolder();
// The same rule from a given Pictures folder.
UnicodeString CloudFolderFrom(const UnicodeString& picturesFolder, const UnicodeString& name);

// Posts now (delay 0: the post's own result) or once after delayMs through a
// one-shot timer thread (true at once). onFailure, when given, runs when the
// message never reaches the window (MessageFallback.h), to free a payload.
bool PostMessageDelayed(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam, unsigned delayMs,
                        std::function<void()> onFailure = {});

// The size of the file at exactly this path (no wildcards), -1 when there is
// none. Each output that is not null receives its part.
std::int64_t GetFileInfo(const UnicodeString& path, struct stat* info = nullptr,
                         TFileTime* creationTime = nullptr, TFileTime* lastWriteTime = nullptr,
                         TFileTime* lastAccessTime = nullptr);

// The fields of a stat that statx's basic stats give.
void StatOfStatx(const struct statx& sx, struct stat& st);

// fstatat(dirFd, name, &st, flags) through one statx, which also gives the entry's birth time where
// its volume keeps one (0: none given). 0, or -1 with errno set.
int StatAtWithBirth(int dirFd, const char* name, int flags, struct stat& st, TFileTime& birthTime);

// Processors this process may run on.
int GetProcessorCount();

// Deletes the thumbnails of the user's freedesktop thumbnail cache. Returns
// true when a deletion failed; an empty or missing cache is success.
bool ClearThumbnailCache();
// The same on a given cache folder.
bool ClearThumbnailCacheIn(const UnicodeString& folder);
