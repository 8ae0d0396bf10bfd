// The walk of one identification thread: folders, their entries, and each
// accepted file handed to its pool.
#include "core/LibGen.h"
#include "core/Logs.h"
#include "scan/model/GroupPool.h"
#include "scan/model/PrepareGroupPool.h"
#include "scan/model/PrepareGroupPoolLog.h"
#include "sysinfo/Wpd.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace nsScan {

namespace {

// File systems that fold case (statfs f_type).
constexpr long kCaseInsensitiveFsTypes[] = {
    0x4d44,                        // vfat, msdos
    0x2011BAB0,                    // exfat
    0x5346544e,                    // ntfs, ntfs3
    static_cast<long>(0xFF534D42), // cifs
    static_cast<long>(0xFE534D42), // smb3
    0x517B,                        // smb
};

struct TDirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using TDirHandle = std::unique_ptr<DIR, TDirCloser>;

std::uint8_t CaseInsensitiveVolume(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return 0;
    for (long type : kCaseInsensitiveFsTypes)
        if (static_cast<long>(info.f_type) == type) return 1;
    return 0;
}

bool IsHiddenName(const char* name) {
    return name[0] == '.';
}

// A path for the log: invalid UTF-8 shows as replacement characters.
UnicodeString ShownPath(const QByteArray& folder, const char* name) {
    return QString::fromUtf8(folder + "/" + name);
}

bool IsInsideOrSame(const QByteArray& path, const QByteArray& folder) {
    if (folder == "/") return path.startsWith('/');
    return path.startsWith(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

QByteArray JoinPath(const QByteArray& folder, const char* name) {
    QByteArray path;
    path.reserve(folder.size() + 1 + static_cast<qsizetype>(std::strlen(name)));
    path.append(folder).append('/').append(name);
    return path;
}

struct TMinimumSize {
    std::uint64_t Size;
    int Line;
};

TMinimumSize MinimumSizeOf(TMediaType type) {
    switch (type) {
    case mtImage:
        return {kMinImageSize, kLineTooSmallImage};
    case mtVideo:
        return {kMinVideoSize, kLineTooSmallVideo};
    default:
        return {kMinAudioSize, kLineTooSmallAudio};
    }
}

bool TypeChosen(const TScanCriteria& criteria, TMediaType type) {
    switch (type) {
    case mtImage:
        return criteria.Images != 0;
    case mtVideo:
        return criteria.Videos != 0;
    case mtAudio:
        return criteria.Audios != 0;
    default:
        return false;
    }
}

} // namespace

QByteArray RealPath(const QByteArray& path) {
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.constData(), nullptr), &std::free);
    return real ? QByteArray(real.get()) : QByteArray();
}

// One open folder of the walk.
struct TDevicePaths::TFolder {
    TDirHandle Dir;
    int Fd = -1;
    QByteArray Path; // real bytes, no trailing "/"; empty for "/"
    dev_t Device = 0;
    int Depth = 0;
    std::uint8_t CaseInsensitive = 0;
    int MountRoot = -1; // -1: not asked yet
    UnicodeString Text; // PathText of Path and its lower case, made at the first file handed on
    UnicodeString Lower;
};

void TDevicePaths::WalkPaths() {
    if (!ExtTypes && !Criteria.ModeIdentical)
        LogIdentification(kLineNoTypeTable, "Execute", "No media type table", llWarning, "", -1);
    // The list may grow while the walk runs: its size is read again each time.
    for (int i = 0; i < Paths.size() && !StopAsked(); ++i) {
        PathIndex.store(i);
        const QString path = Paths[i];
        if (path.startsWith('#')) {
            // The device that the path names; its objects are read, none becomes a scan item.
            const int objects = WalkPortablePath(path, PortableDevices());
            LogIdentification(kLinePortable, "Execute", "Portable device walked", llInfo,
                              path + " Objects=" + QString::number(objects), -1);
            continue;
        }
        WalkPath(path);
    }
    WalkLinkedFolders();
}

// Each linked folder in the order met; the links met inside them queue behind.
void TDevicePaths::WalkLinkedFolders() {
    while (!LinkedFolders.empty() && !StopAsked()) {
        const TLinkedFolder linked = LinkedFolders.front();
        {
            const std::lock_guard<std::mutex> guard(InHandLock);
            LinkedFolders.pop_front();
            InHand = linked.Path;
            Begun = true;
        }
        Step();
        const int fd = open(linked.Path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            FolderNotRead(QString::fromUtf8(linked.Path), errno);
            continue;
        }
        EnterFolder(fd, linked.Path, linked.Depth, nullptr);
    }
    const std::lock_guard<std::mutex> guard(InHandLock);
    LinkedFolders.clear();
}

bool TDevicePaths::LinkInsideScan(const QByteArray& linkPath, const QByteArray& realPath) {
    for (const QByteArray& root : Owner->RealRoots) {
        if (!IsInsideOrSame(realPath, root)) continue;
        LogIdentification(kLineLinkInsideScan, "WalkFolder",
                          "Link inside the scanned folders: taken by its real path", llInfo,
                          QString::fromUtf8(linkPath) + " -> " + QString::fromUtf8(realPath), -1);
        return true;
    }
    return false;
}

void TDevicePaths::WalkPath(const QString& path) {
    QByteArray bytes = QFile::encodeName(path);
    // A share that is not mounted ("smb://...") names no folder here, nor below the current one.
    if (!bytes.startsWith('/')) {
        FolderNotRead(path, ENOENT);
        return;
    }
    while (bytes.size() > 1 && bytes.endsWith('/'))
        bytes.chop(1);
    SetFolderInHand(bytes);
    const int fd = open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        FolderNotRead(path, errno);
        return;
    }
    EnterFolder(fd, bytes == "/" ? QByteArray() : bytes, 0, nullptr);
}

// Takes the open folder's descriptor; walks it unless it was entered before.
void TDevicePaths::EnterFolder(int fd, const QByteArray& path, int depth, const TFolder* parent) {
    struct stat info {};
    const bool known = fstat(fd, &info) == 0;
    // The home trash holds what the user deleted: no duplicate of anything.
    if (known && depth > 0 && Owner->HomeTrash.Is(info)) {
        close(fd);
        return;
    }
    if (!known || !Owner->Visited.Enter(info.st_dev, info.st_ino)) {
        LogIdentification(kLineFolderWalkedTwice, "WalkFolder", "Folder already walked", llInfo,
                          path.isEmpty() ? QString("/") : QString::fromUtf8(path), -1);
        close(fd);
        return;
    }
    TFolder folder;
    folder.Fd = fd;
    folder.Path = path;
    folder.Device = info.st_dev;
    folder.Depth = depth;
    folder.CaseInsensitive =
        parent && info.st_dev == parent->Device ? parent->CaseInsensitive : CaseInsensitiveVolume(fd);
    WalkFolder(folder);
}

void TDevicePaths::WalkFolder(TFolder& folder) {
    folder.Dir.reset(fdopendir(folder.Fd));
    if (!folder.Dir) {
        FolderNotRead(QString::fromUtf8(folder.Path), errno);
        close(folder.Fd);
        return;
    }
    CheckProgress();
    // The folder's files first, its subfolders after: while the walk is in a subfolder, what it has not
    // read of this folder is the subfolders listed after it.
    std::vector<QByteArray> subFolders;
    errno = 0;
    while (const dirent* entry = readdir(folder.Dir.get())) {
        const char* name = entry->d_name;
        const bool dots = name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
        if (!dots) {
            if (entry->d_type == DT_DIR)
                subFolders.emplace_back(name);
            else
                WalkEntry(folder, name, subFolders);
        }
        Step();
        if (StopAsked()) return;
        errno = 0;
    }
    if (errno != 0) FolderNotRead(QString::fromUtf8(folder.Path), errno);
    if (!subFolders.empty()) WalkSubFolders(folder, subFolders);
    ClearFolderInHand();
}

void TDevicePaths::WalkSubFolders(TFolder& folder, const std::vector<QByteArray>& names) {
    {
        const std::lock_guard<std::mutex> guard(InHandLock);
        Pending.push_back({folder.Path, &names, 0});
        InHand.clear();
    }
    // The level leaves the list however the walk leaves it.
    struct TLevelGuard {
        TDevicePaths& Walk;
        ~TLevelGuard() {
            const std::lock_guard<std::mutex> guard(Walk.InHandLock);
            Walk.Pending.pop_back();
        }
    } level{*this};
    for (std::size_t i = 0; i < names.size() && !StopAsked(); ++i) {
        {
            const std::lock_guard<std::mutex> guard(InHandLock);
            Pending.back().Next = i + 1;
        }
        WalkSubFolder(folder, names[i].constData(), false);
    }
}

// An entry that the listing did not say was a plain folder.
void TDevicePaths::WalkEntry(TFolder& folder, const char* name, std::vector<QByteArray>& names) {
    struct stat info {};
    TFileTime birthTime = 0;
    if (StatAtWithBirth(folder.Fd, name, AT_SYMLINK_NOFOLLOW, info, birthTime) != 0) {
        FileNotRead(kLineEntryNotRead, "WalkFolder", "Entry cannot be read", ShownPath(folder.Path, name),
                    errno);
        return;
    }
    bool link = false;
    if (S_ISLNK(info.st_mode)) {
        struct stat target {};
        if (fstatat(folder.Fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            return WalkSubFolder(folder, name, true);
        link = true; // a linked file, or a link to nothing: measured in ProcessFile
    } else if (S_ISDIR(info.st_mode)) {
        names.emplace_back(name);
        return;
    } else if (!S_ISREG(info.st_mode)) {
        return; // pipes, sockets and devices hold no file contents
    }
    if (IsHiddenName(name) && !Params.ScanHiddenFiles) return;
    // A link carries no data of its own: listed with size 0.
    if ((link || info.st_size == 0) && !Params.ScanEmptyFiles) return;
    ProcessFile(folder, name, info, birthTime, link);
}

void TDevicePaths::WalkSubFolder(TFolder& parent, const char* name, bool link) {
    if (IsHiddenName(name) && !Params.ScanHiddenFolders) return;
    if (link && !Params.FollowJunctionPoints) return;
    if (IsTrashName(name) && SkipAtMountRoot(parent)) return;
    const QByteArray path = JoinPath(parent.Path, name);
    if (parent.Depth + 1 > kMaxFolderDepth) {
        LogIdentification(kLineFolderTooDeep, "WalkFolder", "Folder too deep", llWarning,
                          QString::fromUtf8(path), -1);
        return;
    }
    SetFolderInHand(path);
    if (link) {
        // Walked after the real folders, unless the scan meets it by its real path anyway.
        const QByteArray real = RealPath(path);
        const int error = errno;
        SetFolderInHand(parent.Path);
        if (real.isEmpty()) {
            FolderNotRead(QString::fromUtf8(path), error);
            return;
        }
        if (!LinkInsideScan(path, real)) {
            const std::lock_guard<std::mutex> guard(InHandLock);
            LinkedFolders.push_back({path, parent.Depth + 1});
        }
        return;
    }
    // The parent's files are done: once this folder is, nothing of the parent is in hand.
    const int fd = openat(parent.Fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        ClearFolderInHand();
        FolderNotRead(QString::fromUtf8(path), error);
        return;
    }
    EnterFolder(fd, path, parent.Depth + 1, &parent);
    ClearFolderInHand();
}

void TDevicePaths::SetFolderInHand(const QByteArray& path) {
    const QByteArray shown = path.isEmpty() ? QByteArray("/") : path;
    Step();
    const std::lock_guard<std::mutex> guard(InHandLock);
    InHand = shown;
    Begun = true;
}

void TDevicePaths::ClearFolderInHand() {
    Step();
    const std::lock_guard<std::mutex> guard(InHandLock);
    InHand.clear();
}

bool TDevicePaths::StopAsked() {
    if (!Terminated()) return false;
    FCutShort.store(true, std::memory_order_relaxed);
    return true;
}

void TDevicePaths::Step() {
    FLastStep.store(IdentificationTick(), std::memory_order_relaxed);
}

QString TDevicePaths::FolderInHand() const {
    const std::lock_guard<std::mutex> guard(InHandLock);
    return QFile::decodeName(InHand);
}

QStringList TDevicePaths::FoldersLeft() const {
    const std::lock_guard<std::mutex> guard(InHandLock);
    if (!Begun) return Paths;
    QStringList left;
    if (!InHand.isEmpty()) left << QFile::decodeName(InHand);
    for (auto level = Pending.rbegin(); level != Pending.rend(); ++level)
        for (std::size_t i = level->Next; i < level->Names->size(); ++i)
            left << QFile::decodeName(JoinPath(level->Parent, (*level->Names)[i].constData()));
    left << Paths.mid(PathIndex.load() + 1);
    for (const TLinkedFolder& linked : LinkedFolders)
        left << QFile::decodeName(linked.Path);
    return left;
}

bool TDevicePaths::SkipAtMountRoot(TFolder& parent) const {
    if (parent.MountRoot < 0) parent.MountRoot = Owner->IsMountRoot && Owner->IsMountRoot(parent.Fd) ? 1 : 0;
    return parent.MountRoot == 1;
}

void TDevicePaths::ProcessFile(TFolder& folder, const char* name, const struct stat& info,
                               TFileTime birthTime, bool link) {
    if (Owner->Dropped()) return; // nothing reaches a scan let go
    const TScanCriteria& criteria = Criteria;
    TFoundFile found;
    found.Folder = folder.Path;
    found.Name = QByteArray(name);
    found.Attributes =
        (IsHiddenName(name) ? kFileAttributeHidden : 0) | (link ? kFileAttributeReparsePoint : 0);
    SetListedEntry(found, info, birthTime);
    found.SortKey = criteria.SortKey;
    found.KeepNameParts = criteria.NameOrExt;
    found.CaseInsensitiveVolume = folder.CaseInsensitive;
    if (folder.Text.isNull()) {
        folder.Text = PathText(folder.Path);
        folder.Lower = folder.Text.toLower();
    }
    found.FolderText = folder.Text;
    found.FolderLower = folder.Lower;
    found.NameText = PathText(found.Name);
    // Only a link, or a file with other names, needs its whole path here.
    const QByteArray path = link || info.st_nlink > 1 ? JoinPath(folder.Path, name) : QByteArray();
    struct stat target = info;
    // The resolution may have waited on a mount while the engine was let go.
    if (link && (!ResolveLink(found, path, target) || Owner->Dropped())) return;
    found.Stamped = true;
    found.ContentWriteTime = FileTimeFromTimespec(target.st_mtim);
    found.ContentChangeTime = FileTimeFromTimespec(target.st_ctim);

    if (criteria.ModeIdentical) {
        if (SeenBefore(target, path, link)) return;
        HandOver(mtAnyFile, found);
    } else {
        const TMediaType type = ExtTypes ? ExtTypes->GetMediaType(found.NameText) : mtUnknown;
        if (TypeChosen(criteria, type)) {
            const TMinimumSize minimum = MinimumSizeOf(type);
            if (found.Size < minimum.Size) {
                LogIdentification(minimum.Line, "ProcessFile", "File size too small!", llInfoData,
                                  "Filename=" + ShownPath(folder.Path, name) +
                                      "  Filesize=" + QString::number(found.Size) +
                                      " bytes.  Threshold=" + QString::number(minimum.Size) + " bytes.",
                                  -1);
                return;
            }
            if (SeenBefore(target, path, link)) return;
            HandOver(type, found);
        }
    }
    ++FilesFound;
}

// A file with one name that no link reaches is met once: it need not be remembered.
bool TDevicePaths::SeenBefore(const struct stat& info, const QByteArray& path, bool link) {
    if (!link && info.st_nlink < 2) return false;
    const QByteArray first = Owner->Found.Enter(info.st_dev, info.st_ino, path);
    if (first.isEmpty()) return false;
    LogIdentification(kLineSameFile, "ProcessFile", "Link of a file already found", llInfo,
                      "Filename=" + QString::fromUtf8(path) + "  Same file as=" + QString::fromUtf8(first),
                      -1);
    return true;
}

bool TDevicePaths::ResolveLink(TFoundFile& found, const QByteArray& path, struct stat& target) {
    if (stat(path.constData(), &target) != 0) {
        // A link to nothing names no file to read; a target out of reach does.
        const int error = errno;
        if (error == ENOENT)
            LogIdentification(kLineLinkSize, "ProcessFile", "GetFileSizeEx failed!", llInfoData,
                              "Filename=" + QString::fromUtf8(path), error);
        else
            FileNotRead(kLineLinkSize, "ProcessFile", "GetFileSizeEx failed!",
                        "Filename=" + QString::fromUtf8(path), error);
        return false;
    }
    found.Size = static_cast<std::uint64_t>(target.st_size);
    if (ResolvingLinkHook) ResolvingLinkHook(path);
    found.FinalPath = RealPath(path);
    if (found.FinalPath.isEmpty()) {
        FileNotRead(kLineFinalPath, "ProcessFile", "Final path cannot be resolved",
                    "Filename=" + QString::fromUtf8(path), errno);
        return false;
    }
    return !LinkInsideScan(path, found.FinalPath);
}

void TDevicePaths::FolderNotRead(const UnicodeString& path, int error) {
    Owner->WithScan([](TScanContext& scan) { scan.FoldersNotRead.fetch_add(1, std::memory_order_relaxed); });
    LogIdentification(kLineFolderNotListed, "WalkFolder", "Folder cannot be listed", llWarning, path, error);
}

void TDevicePaths::FileNotRead(int line, const char* function, const UnicodeString& description,
                               const UnicodeString& dump, int error) {
    Owner->WithScan([](TScanContext& scan) { scan.FilesNotRead.fetch_add(1, std::memory_order_relaxed); });
    LogIdentification(line, function, description, llWarning, dump, error);
}

void TDevicePaths::HandOver(int poolType, const TFoundFile& found) {
    Owner->WithScan([&](TScanContext& scan) {
        TGroupPool* pool = scan.GetScanFile(poolType);
        if (!pool) {
            LogIdentification(kLineNoPool, "ProcessFile", "No pool for this media type", llError,
                              QString::number(poolType), -1);
            return;
        }
        try {
            pool->AddItem(DeviceIndex, found);
        } catch (const ExceptionEx& e) {
            LogEntry(e);
        }
    });
}

} // namespace nsScan
