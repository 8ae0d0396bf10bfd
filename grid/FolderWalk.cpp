#include "grid/FolderWalk.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace nsScan {

namespace {

std::pair<std::uint64_t, std::uint64_t> InodeOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// One folder open for reading; Entry is the entry read last, placed in it.
struct TLevel {
    TLevel(DIR* stream, const QByteArray& path) : Stream(stream) {
        Entry.Dir.Reset(::dirfd(stream));
        Entry.Folder = path;
    }
    ~TLevel() {
        Entry.Dir.Disown(); // the stream's own descriptor
        ::closedir(Stream);
    }
    TLevel(const TLevel&) = delete;
    TLevel& operator=(const TLevel&) = delete;
    DIR* Stream;
    TPlacedEntry Entry;
};

// Opens the folder name of dirFd for reading, as the folder of lstat st. Null with the status why.
std::unique_ptr<TLevel> OpenLevel(int dirFd, const QByteArray& name, const struct stat& st,
                                  const QByteArray& path, TFileOpStatus& status) {
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        status = {errno == ENOTDIR || errno == ELOOP || errno == ENOENT ? TFileOpResult::Changed
                                                                        : TFileOpResult::Failed,
                  errno, kFolderUnreadable};
        return nullptr;
    }
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || InodeOf(opened) != InodeOf(st)) {
        ::close(fd);
        status = {TFileOpResult::Changed, 0, nullptr};
        return nullptr;
    }
    DIR* stream = ::fdopendir(fd);
    if (!stream) {
        status = {TFileOpResult::Failed, errno, kFolderUnreadable};
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<TLevel>(stream, path);
}

} // namespace

bool TFolderWalk::Holds(const struct stat& folder) const {
    return Folders.count(InodeOf(folder)) != 0;
}

TFileOpStatus WalkFolder(const TPlacedEntry& folder, TFolderWalk& walk, const TFolderEntryVisit& visit) {
    if (!S_ISDIR(folder.Stat.st_mode)) return {TFileOpResult::Changed, 0, nullptr};
    if (visit) {
        const TFileOpStatus status = visit(folder, true);
        if (!status.Ok()) return status;
    }
    TFileOpStatus status;
    std::vector<std::unique_ptr<TLevel>> levels;
    levels.push_back(OpenLevel(folder.Dir.Get(), folder.Name, folder.Stat, folder.Path(), status));
    if (!levels.back()) return status;
    walk.Folders.insert(InodeOf(folder.Stat));
    std::uint64_t entries = 0;
    while (!levels.empty()) {
        TLevel& level = *levels.back();
        errno = 0;
        const dirent* read = ::readdir(level.Stream);
        if (!read) {
            if (errno != 0) return {TFileOpResult::Failed, errno, kFolderUnreadable};
            levels.pop_back();
            continue;
        }
        const char* name = read->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (++entries > kMaxFolderWalkEntries) return {TFileOpResult::Failed, 0, kFolderTooLarge};
        TPlacedEntry& entry = level.Entry;
        entry.Name = name;
        // Without a visit, an entry its folder says is not a folder needs no lstat.
        if (!visit && read->d_type != DT_DIR && read->d_type != DT_UNKNOWN) {
            ++walk.Files;
            continue;
        }
        if (::fstatat(entry.Dir.Get(), name, &entry.Stat, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue; // gone since the folder was read: nothing of it goes
            return {TFileOpResult::Failed, errno, kFolderUnreadable};
        }
        if (visit) {
            status = visit(entry, false);
            if (!status.Ok()) return status;
        }
        if (!S_ISDIR(entry.Stat.st_mode)) {
            ++walk.Files;
            continue;
        }
        if (!walk.Folders.insert(InodeOf(entry.Stat)).second) continue; // walked already
        if (static_cast<int>(levels.size()) >= kMaxFolderWalkDepth)
            return {TFileOpResult::Failed, 0, kFolderTooDeep};
        std::unique_ptr<TLevel> below =
            OpenLevel(entry.Dir.Get(), entry.Name, entry.Stat, entry.Path(), status);
        if (!below) return status;
        levels.push_back(std::move(below));
    }
    return {};
}

} // namespace nsScan
