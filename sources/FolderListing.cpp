/*
 * Reads one folder's entries into a list of subfolders and a list of files, as a TListFilter asks.
 * ListDirectory opens the folder, skips "." and "..", and uses readdir's entry type to pass over
 * plain folders and files without a stat where it can; any other entry is stat'ed without
 * following, and a link is then stat'ed again to learn its target. A subfolder is kept only if
 * TakesFolder accepts it and it is not the home trash, found by device and inode. AllFolders, when
 * set, gets every folder name whether it is kept or not.
 */
#include "sources/FolderListing.h"

#include "scan/model/ScanItem.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>

namespace {

// The deleter lets unique_ptr close the DIR on each way out of ListDirectory once opendir has
// succeeded.
struct TDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

} // namespace

// Example: ".cache" is refused when SkipHiddenFolders is set, and a link "data" that points to a
// folder is refused unless FollowLinks is set.
bool TakesFolder(const char* name, bool link, const TListFilter& filter) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    if (nsScan::IsTrashName(name)) return false;
    if (filter.SkipHiddenFolders && name[0] == '.') return false;
    return !link || filter.FollowLinks;
}

int ListDirectory(const QByteArray& folder, const TListFilter& filter, std::vector<TListedEntry>* folders,
                  std::vector<TListedEntry>* files) {
    std::unique_ptr<DIR, TDirCloser> dir(opendir(folder.constData()));
    // errno is read straight after opendir fails, before any other call can change it.
    if (!dir) return errno;
    const int fd = dirfd(dir.get());
    // The home trash, by device and inode: a folder entry is looked at only in a folder of its device.
    const nsScan::TFolderInode trash = filter.Folders ? nsScan::HomeTrashFolder() : nsScan::TFolderInode{};
    struct stat here {};
    // If fstat fails or the folder is on another device, trashDevice is false and isTrash answers
    // false without a stat.
    const bool trashDevice = trash.Found && fstat(fd, &here) == 0 && here.st_dev == trash.Device;
    const auto isTrash = [&](const char* name) {
        struct stat info {};
        return trashDevice && fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && trash.Is(info);
    };
    while (const dirent* entry = readdir(dir.get())) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const bool wantsFolders = filter.Folders || filter.AllFolders;
        // The entry's type without a stat where readdir gives it.
        if (entry->d_type == DT_DIR && !filter.Files) {
            if (filter.AllFolders) filter.AllFolders->push_back(name);
            if (filter.Folders && TakesFolder(name, false, filter) && !isTrash(name))
                folders->push_back({name});
            continue;
        }
        // DT_UNKNOWN and the other types fall through to the stat.
        if (entry->d_type == DT_REG && !filter.Files) continue;
        struct stat info {};
        if (fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone meanwhile
        bool link = false;
        if (S_ISLNK(info.st_mode)) {
            struct stat target {};
            // A dangling link fails this stat: link stays false and info keeps the link's own
            // lstat, so it is listed as a file with the link's own size.
            if (fstatat(fd, name, &target, 0) == 0) {
                link = true;
                info = target;
            }
        }
        if (S_ISDIR(info.st_mode)) {
            if (!wantsFolders) continue;
            // A link to a folder is recorded here even when FollowLinks refuses it below.
            if (filter.AllFolders) filter.AllFolders->push_back(name);
            // trash.Is looks at the target's stat, so a link that leads to the trash is left out
            // too.
            if (filter.Folders && TakesFolder(name, link, filter) && !trash.Is(info))
                folders->push_back({name, link});
            continue;
        }
        if (!filter.Files) continue;
        files->push_back(
            {name, link, static_cast<std::int64_t>(info.st_size), FileTimeFromTimespec(info.st_mtim)});
    }
    // 0 once the folder has opened; entries that vanished while it was read are simply missing
    // from the lists.
    return 0;
}
