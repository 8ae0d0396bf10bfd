#include "sources/DiskView.h"

#include "core/ExceptionEx.h"
#include "core/Format.h"
#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "platform/Exception.h"
#include "platform/Folders.h"
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "scan/model/ScanItem.h"
#include "sources/FolderListing.h"
#include "sources/FolderReads.h"
#include "sysinfo/DiskInfo.h"
#include "sysinfo/DiskInfoReads.h"
#include "sysinfo/Mounts.h"

#include <QDir>
#include <QGuiApplication>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <set>
#include <tuple>
#include <unistd.h>
#include <unordered_set>

TDiskView* DiskView = nullptr;
TFileExtType* FileExtType = nullptr;

namespace {

const char* const kSource = "DiskView";
constexpr int kLineMountTable = 190;
constexpr int kLineEventError = 905;
constexpr int kLineEventFailure = 906;
constexpr int kLineUnreadableFolder = 960;
constexpr int kLineLateAnswer = 963;
constexpr int kLineWatchEvent = 965;

constexpr int kTextSpecial[sfCount] = {TextId::kFolderDesktop,  TextId::kFolderDocuments,
                                       TextId::kFolderPictures, TextId::kFolderMovies,
                                       TextId::kFolderMusic,    TextId::kFolderDownloads};
constexpr int kIconSpecial[sfCount] = {diDesktop, diDocuments, diPictures, diMovies, diMusic, diDownloads};

// The usual name of each special folder in the home folder.
const char* const kSpecialNames[sfCount] = {"Desktop", "Documents", "Pictures",
                                            "Videos",  "Music",     "Downloads"};
constexpr QStandardPaths::StandardLocation kSpecialLocations[sfCount] = {
    QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation, QStandardPaths::PicturesLocation,
    QStandardPaths::MoviesLocation,  QStandardPaths::MusicLocation,     QStandardPaths::DownloadLocation};

// The cloud synchronisation folders that Libraries shows when they exist: (folder name, caption).
const QList<TCloudFolder> kCloudFolders = {
    {"OneDrive", "OneDrive"}, {"Dropbox", "DropBox"}, {"Google Drive", "Google Drive"}};

// The Network node's name: a server below it is "smb://" + its name, which no local path can be.
const char* const kNetworkName = "smb://";

// File systems of the system's own: kernel interfaces, control trees, automount triggers.
const char* const kSystemFsTypes[] = {
    "proc",         "sysfs",      "cgroup",  "cgroup2",     "cpuset",      "devpts",
    "devtmpfs",     "mqueue",     "debugfs", "tracefs",     "securityfs",  "pstore",
    "bpf",          "configfs",   "fusectl", "hugetlbfs",   "binfmt_misc", "autofs",
    "efivarfs",     "rpc_pipefs", "nfsd",    "nsfs",        "selinuxfs",   "smackfs",
    "apparmorfs",   "resctrl",    "binder",  "rootfs",      "pipefs",      "sockfs",
    "anon_inodefs", "bdev",       "dmabuf",  "fuse.portal", "fuse.lxcfs",  "fuse.snapfuse"};
// Snap images, whatever holds them.
const char* const kSnapRoots[] = {"/snap", "/var/lib/snapd"};
// Where the system keeps mounts of its own that are no disk (the tmpfs of /run, container layers).
const char* const kSystemRoots[] = {"/run", "/dev", "/sys", "/proc", "/var/lib"};

bool IsUnder(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(folder + '/');
}

template <size_t N> bool IsUnderAny(const QString& path, const char* const (&folders)[N]) {
    return std::any_of(std::begin(folders), std::end(folders),
                       [&](const char* folder) { return IsUnder(path, QString::fromLatin1(folder)); });
}

// Every mount that holds a user's files: disks, shares, and the file systems
// without a device of their own (ZFS datasets, FUSE, ecryptfs, overlay, tmpfs)
// outside the system's folders and outside hidden ones (snapshots, container storage).
bool IsShownMount(const TMountEntry& m) {
    const auto isType = [&](const char* type) { return m.FsType == QLatin1String(type); };
    if (std::any_of(std::begin(kSystemFsTypes), std::end(kSystemFsTypes), isType)) return false;
    if (IsUnderAny(m.Target, kSnapRoots)) return false;
    if (m.Network) return true;
    // A block device; a btrfs subvolume reports device 0 but names its device.
    if (m.Major != 0 || m.Source.startsWith("/dev/")) return true;
    return !IsUnderAny(m.Target, kSystemRoots) && !m.Target.contains("/.");
}

int ImageOfDriveType(int driveType) {
    switch (driveType) {
    case DRIVE_REMOVABLE:
        return diRemovable;
    case DRIVE_REMOTE:
        return diNetworkDrive;
    case DRIVE_CDROM:
        return diCdRom;
    default:
        return diDrive;
    }
}

// How long the tree waits for its drives' information; the ones that answer later are filled in then.
constexpr int kDriveInfoWaitMs = 100;

UnicodeString DriveCaption(const UnicodeString& path, const TDiskInfo& info) {
    return info.VolumeName.isEmpty() ? path : info.VolumeName + " (" + path + ")";
}

bool ExistingFolder(const UnicodeString& path) {
    if (path.isEmpty()) return false;
    // A mount point is a folder, and asking it would wait on a server that does not answer.
    std::vector<TMountEntry> mounts;
    int error = 0;
    if (ReadMounts(SystemDiskSources(), &mounts, &error))
        for (const TMountEntry& mount : mounts)
            if (mount.Target == path) return true;
    // A folder that does not answer within the bound is taken for one that is not there.
    auto ask = std::make_shared<TFolderAsk>();
    ask->Path = nsScan::PathBytes(path);
    ask->StatOnly = true;
    ask->Function = "ListSpecialFolders";
    const TFolderAnswerPtr answer = ReadFolder(ask, FolderWaitEnd(), nullptr, {});
    return answer && answer->IsFolder;
}

// The hour-glass while a folder is listed.
class TWaitCursor {
public:
    TWaitCursor() {
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        Shown = true;
    }
    ~TWaitCursor() {
        if (Shown) QGuiApplication::restoreOverrideCursor();
    }
    TWaitCursor(const TWaitCursor&) = delete;
    TWaitCursor& operator=(const TWaitCursor&) = delete;

private:
    bool Shown = false;
};

int ImageOfMediaType(const QString& name) {
    if (!FileExtType) return 0;
    const TMediaType type = FileExtType->GetMediaType(name);
    return type >= mtImage && type <= mtAudio ? type : 0;
}

void LogEventError(const QString& description, int line, const QString& dump, int level) {
    if (Logs) Logs->Log(kSource, line, "OnDirTreeEvent", description, level, dump, -1, false);
}

} // namespace

UnicodeString UserHomeFolder() {
    return GetUserHomeFolder();
}

UnicodeString UserSpecialFolder(TSpecialFolder folder) {
    // Qt takes the XDG folders relative to HOME, which must then be a real folder name.
    if (qgetenv("HOME").startsWith('/')) {
        const QString path = folder == sfPictures
                                 ? GetUserPicturesFolder()
                                 : QStandardPaths::writableLocation(kSpecialLocations[folder]);
        if (path.startsWith('/')) return QDir::cleanPath(path);
    }
    const QString home = UserHomeFolder();
    if (home.isEmpty()) return {};
    return home == "/" ? home + kSpecialNames[folder] : home + '/' + kSpecialNames[folder];
}

TDiskViewSetup::TDiskViewSetup()
    : Disks(&SystemDiskSources()), Home(UserHomeFolder), SpecialFolder(UserSpecialFolder),
      CloudFolders(kCloudFolders), FolderExists(ExistingFolder), Parts(std::make_shared<TFolderParts>()) {}

// ---- TDiskView ----

TDiskView::TDiskView(TTreeEx* tree, TFileListView* fileList, int dateFormatIndex, bool followJunctions,
                     TDiskViewSetup setup)
    : Tree(tree), FileList(fileList), DateFormatIndex(dateFormatIndex), FollowJunctions(followJunctions),
      Setup(std::move(setup)), Receiver(std::make_unique<QObject>()) {
    if (!Setup.Parts) Setup.Parts = std::make_shared<TFolderParts>();
    try {
        BuildTree();
    } catch (...) {
        Setup.Parts->DestroyWatcherThread(&WatcherThread);
        throw;
    }
}

TDiskView::~TDiskView() {
    Setup.Parts->DestroyWatcherThread(&WatcherThread);
}

void TDiskView::BuildTree() {
    RootNode = ComputerNode = NetworkNode = LibrariesNode = ExternalDevicesNode = nullptr;
    DesktopNode = DocumentsNode = PicturesNode = MoviesNode = MusicNode = DownloadsNode = nullptr;
    CloudNodes.clear();
    Tree->HideRoot = true;
    Tree->DropCollapsed = true;
    RootNode = Tree->AddNode(nullptr, diRoot, GetText(TextId::kTreeRoot), QString(), nullptr);
    TTreeExFlags libraries;
    libraries.PathRoot = true;
    LibrariesNode =
        Tree->AddNode(RootNode, diLibraries, GetText(TextId::kTreeLibraries), Setup.Home(), &libraries);
    OnNodeExpand(LibrariesNode, false, false);
    ComputerNode = Tree->AddNode(RootNode, diComputer, GetText(TextId::kTreeComputer), QString(), nullptr);
    OnNodeExpand(ComputerNode, false, false);
    NetworkNode = Tree->AddNode(RootNode, diNetwork, GetText(TextId::kTreeNetwork), kNetworkName, nullptr);
    Tree->UpdateLayout();
}

TDeviceList* TDiskView::Devices() const {
    return Setup.Devices ? Setup.Devices : DeviceList;
}

TTreeExNode** TDiskView::SpecialField(TSpecialFolder folder) {
    TTreeExNode** fields[sfCount] = {&DesktopNode, &DocumentsNode, &PicturesNode,
                                     &MoviesNode,  &MusicNode,     &DownloadsNode};
    return fields[folder];
}

void TDiskView::ListSpecialFolders() {
    for (int i = 0; i < sfCount; ++i) {
        const auto folder = static_cast<TSpecialFolder>(i);
        // The node is named by the folder's real path, wherever it lies.
        const UnicodeString path = Setup.SpecialFolder(folder);
        if (!path.startsWith('/')) continue;
        *SpecialField(folder) =
            Tree->AddNode(LibrariesNode, kIconSpecial[i], GetText(kTextSpecial[i]), path, nullptr);
    }
    const UnicodeString pictures = Setup.SpecialFolder(sfPictures);
    if (!pictures.startsWith('/')) return;
    for (int i = 0; i < Setup.CloudFolders.size() && i < 3; ++i) {
        const TCloudFolder& cloud = Setup.CloudFolders[i];
        const UnicodeString path = CloudFolderFrom(pictures, cloud.first);
        if (!Setup.FolderExists(path)) continue;
        CloudNodes.append(Tree->AddNode(LibrariesNode, diCloud + i, cloud.second, path, nullptr));
    }
}

void TDiskView::LocalDisks() {
    std::vector<TMountEntry> mounts;
    int error = 0;
    if (!ReadMounts(*Setup.Disks, &mounts, &error)) {
        if (Logs)
            Logs->Log(kSource, kLineMountTable, "LocalDisks", "Cannot read the mount table.", llWarning,
                      Setup.Disks->ProcRoot + "/self/mountinfo", error, false);
        return;
    }
    std::set<std::tuple<unsigned, unsigned, QString>> seen;
    QStringList paths;
    std::vector<const TMountEntry*> shown;
    for (const TMountEntry& mount : mounts) {
        if (!IsShownMount(mount)) continue;
        const auto key = std::make_tuple(mount.Major, mount.Minor, mount.Root);
        if (seen.contains(key)) continue; // a bind mount of what is shown already
        seen.insert(key);
        // The mount path exactly as the system has it, bytes that are not UTF-8 included.
        paths << nsScan::PathText(mount.TargetBytes);
        shown.push_back(&mount);
    }
    // Read on workers: a volume that does not answer shows as one whose information does not
    // read, and takes its label when it answers.
    const std::vector<TDiskInfoRead> infos = ReadDiskInfos(
        paths, *Setup.Disks, kDriveInfoWaitMs, Receiver.get(),
        [this](const UnicodeString& path, const TDiskInfo& info) { DriveAnswered(path, info); });
    TDeviceList* devices = Devices();
    for (int i = 0; i < paths.size(); ++i) {
        const UnicodeString& path = paths[i];
        const TDiskInfo& info = infos[static_cast<size_t>(i)].Info;
        const int image =
            path == "/"
                ? diSystemDrive
                : ImageOfDriveType(shown[static_cast<size_t>(i)]->Network ? DRIVE_REMOTE : info.DriveType);
        Tree->AddNode(ComputerNode, image, DriveCaption(path, info), path, nullptr);
        if (devices) devices->AddLocalPath(path, info);
    }
}

void TDiskView::DriveAnswered(const UnicodeString& path, const TDiskInfo& info) {
    TTreeExNode* drive = ComputerNode ? ComputerNode->FindChild(path) : nullptr;
    if (!drive) return;
    drive->SetCaption(DriveCaption(path, info));
    Tree->UpdateLayout();
}

void TDiskView::AddPathDevices(const QStringList& paths) {
    TDeviceList* devices = Devices();
    if (!devices) return;
    // Shares that are not mounted and portable devices name no local mount.
    QStringList local;
    for (const QString& path : paths)
        if (path.startsWith('/') && devices->FindDeviceOfPath(path) < 0) local << path;
    if (local.isEmpty()) return;
    const std::vector<TDiskInfoRead> infos = ReadDiskInfos(local, *Setup.Disks, kDriveInfoWaitMs);
    for (int i = 0; i < local.size(); ++i)
        devices->AddLocalPath(local[i], infos[static_cast<size_t>(i)].Info);
}

void TDiskView::OnNodeExpand(TTreeExNode* node, bool fillChildren, bool listFiles) {
    if (fillChildren && node->Expanded() && IsWatchRoot(node)) {
        if (!node->Watchers) node->Watchers = new TNodeWatchers;
        // Expanded again while it still watches: the earlier watch goes first.
        ReleaseWatchers(node->Watchers, 1);
        node->Watchers->Recursive =
            Setup.Parts->CreateWatcher(*this, &WatcherThread, node->GetFullPath(), true, node);
    }
    if (listFiles) {
        if (ExternalDevicesNode && node->GetDepth(ExternalDevicesNode) != 0) {
            ListFolder(node, fillChildren, listFiles);
            return;
        }
        if (node->GetParent() != NetworkNode && !node->GetName().isEmpty()) {
            if (!node->Watchers) node->Watchers = new TNodeWatchers;
            // Listed again while it still watches its files: the earlier watch goes first.
            ReleaseWatchers(node->Watchers, 2);
            node->Watchers->Flat =
                Setup.Parts->CreateWatcher(*this, &WatcherThread, node->GetFullPath(), false, node);
        }
        ListFolder(node, fillChildren, true);
        return;
    }
    if (node == NetworkNode)
        ServerEnum();
    else if (NetworkNode && node->GetParent() == NetworkNode)
        ShareEnum(node);
    else if (node == ComputerNode)
        LocalDisks();
    else if (node == LibrariesNode)
        ListSpecialFolders();
    else if (ExternalDevicesNode && node == ExternalDevicesNode)
        ListPortableDevices();
    else if (ExternalDevicesNode && node->GetParent() == ExternalDevicesNode)
        return;
    else
        ListFolder(node, fillChildren, false);
}

bool TDiskView::IsWatchRoot(const TTreeExNode* node) const {
    // A drive, a special or cloud folder, or a folder directly inside a share
    // follows the folders of its expanded subtree.
    const TTreeExNode* parent = node->GetParent();
    return (ComputerNode && parent == ComputerNode) || (LibrariesNode && parent == LibrariesNode) ||
           (NetworkNode && node->IsAncestorAt(NetworkNode, 3));
}

bool TDiskView::IsFolderNode(const TTreeExNode* node) const {
    if (node == RootNode || node == ComputerNode || node == NetworkNode || node == LibrariesNode)
        return false;
    if (NetworkNode && node->GetParent() == NetworkNode) return false;
    return !ExternalDevicesNode || (node != ExternalDevicesNode && node->GetDepth(ExternalDevicesNode) == 0);
}

void TDiskView::ReleaseNodeWatchers(TTreeExNode* node) {
    if (TNodeWatchers* watchers = node->Watchers) {
        Setup.Parts->ReleaseWatcher(&WatcherThread, watchers->Recursive);
        Setup.Parts->ReleaseWatcher(&WatcherThread, watchers->Flat);
        delete watchers;
    }
    node->Watchers = nullptr;
}

void TDiskView::ReleaseWatchers(TNodeWatchers* watchers, int mask) {
    if (!watchers) return;
    if ((mask & 1) && watchers->Recursive) {
        Setup.Parts->ReleaseWatcher(&WatcherThread, watchers->Recursive);
        watchers->Recursive = nullptr;
    }
    if ((mask & 2) && watchers->Flat) {
        Setup.Parts->ReleaseWatcher(&WatcherThread, watchers->Flat);
        watchers->Flat = nullptr;
    }
}

void TDiskView::SetTreeOptions(int dateFormatIndex, bool followJunctions) {
    DateFormatIndex = dateFormatIndex;
    FollowJunctions = followJunctions;
}

void TDiskView::RelabelTree() {
    const std::pair<TTreeExNode*, int> fixed[] = {{ComputerNode, TextId::kTreeComputer},
                                                  {NetworkNode, TextId::kTreeNetwork},
                                                  {ExternalDevicesNode, TextId::kTreeExternalDevices},
                                                  {LibrariesNode, TextId::kTreeLibraries},
                                                  {DesktopNode, kTextSpecial[0]},
                                                  {DocumentsNode, kTextSpecial[1]},
                                                  {PicturesNode, kTextSpecial[2]},
                                                  {MoviesNode, kTextSpecial[3]},
                                                  {MusicNode, kTextSpecial[4]},
                                                  {DownloadsNode, kTextSpecial[5]}};
    for (const auto& [node, text] : fixed)
        if (node) node->SetCaption(GetText(text));
    // The new captions measured now: a row is painted as wide as its caption was measured.
    Tree->UpdateLayout();
    // The menu is one for all nodes: the window's UpdateTexts gives it the new texts.
}

void TDiskView::Rebuild() {
    Tree->Clear();
    // The listed files belonged to a node that is gone.
    EmptyFileList();
    int dateFormat = DateFormatIndex;
    bool follow = FollowJunctions;
    if (Setup.ReadOptions) Setup.ReadOptions(&dateFormat, &follow);
    SetTreeOptions(dateFormat, follow);
    BuildTree();
}

void TDiskView::EmptyFileList() {
    FilesNode = nullptr;
    if (FileList) FileList->Model()->Clear();
}

void TDiskView::ListFolderOnDisk(TTreeExNode* node, bool fillChildren, bool listFiles) {
    TWaitCursor waiting;
    if (listFiles) {
        EmptyFileList();
        FilesNode = node;
    }
    const UnicodeString path = node->GetFullPath();
    // Servers and shares ("//server/share") are not local folders: "//" would be read as "/".
    if (path.isEmpty() || path.startsWith(kNetworkName)) return;
    const auto until = FolderWaitEnd();
    // A volume that does not answer its disk information is not asked for a listing until it answers.
    if (const UnicodeString point = GetMountPointOfPath(*Setup.Disks, path); !point.isEmpty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - TFolderClock::now()).count();
        const auto answered = [this, node, path, fillChildren, listFiles](const UnicodeString&,
                                                                          const TDiskInfo&) {
            VolumeAnswered(node, path, fillChildren, listFiles);
        };
        if (!ReadDiskInfos({point}, *Setup.Disks, static_cast<int>(std::max<long long>(left, 0)),
                           Receiver.get(), answered)
                 .front()
                 .Answered) {
            LogSilentFolder("ListFolder", path);
            return;
        }
    }
    ListAnswering(node, fillChildren, listFiles, until);
}

void TDiskView::ListAnswering(TTreeExNode* node, bool fillChildren, bool listFiles,
                              TFolderClock::time_point until) {
    const UnicodeString path = node->GetFullPath();
    const bool skipHidden = Setup.SkipHiddenFolders && Setup.SkipHiddenFolders();
    if (fillChildren && node->GetChildCount() > 0) {
        // Expanded again: its subfolders listed afresh, the new ones added, the vanished removed.
        RefreshFolder(node, true, true, skipHidden, until);
        fillChildren = false;
        if (!listFiles) return;
    }
    auto ask = std::make_shared<TFolderAsk>();
    ask->Path = nsScan::PathBytes(path);
    ask->Files = listFiles;
    AskFolder(ask, until, node,
              [this, fillChildren, listFiles, skipHidden](TTreeExNode* n, const TFolderAnswer& a) {
                  ApplyListing(n, fillChildren, listFiles, skipHidden, a);
              });
}

void TDiskView::ApplyLate(const UnicodeString& path, const std::function<void()>& apply) {
    try {
        apply();
    } catch (const Exception& e) {
        // Nothing passes into the event loop.
        if (Logs) Logs->Log(kSource, kLineLateAnswer, "ListFolder", e.Message, llError, path, -1, false);
    } catch (const std::exception& e) {
        if (Logs)
            Logs->Log(kSource, kLineLateAnswer, "ListFolder", QString::fromLocal8Bit(e.what()), llError, path,
                      -1, false);
    }
}

void TDiskView::VolumeAnswered(TTreeExNode* node, const UnicodeString& path, bool fillChildren,
                               bool listFiles) {
    // Only what is still asked: the node in the tree under its path, expanded, its files still to show.
    if (!Tree->Contains(node) || node->GetFullPath() != path) return;
    fillChildren = fillChildren && node->Expanded();
    listFiles = listFiles && node == FilesNode;
    if (!fillChildren && !listFiles) return;
    ApplyLate(path, [&] {
        ListAnswering(node, fillChildren, listFiles, FolderWaitEnd());
        Tree->UpdateLayout();
        SyncSubtreeWatch(node);
    });
}

void TDiskView::ApplyListing(TTreeExNode* node, bool fillChildren, bool listFiles, bool skipHidden,
                             const TFolderAnswer& answer) {
    if (answer.Error) {
        if (Logs && !answer.ErrorTold)
            Logs->Log(kSource, kLineUnreadableFolder, "ListFolder", "Cannot list the folder.", llWarning,
                      node->GetFullPath(), answer.Error, false);
        answer.ErrorTold = true;
        return;
    }
    if (fillChildren && node->GetChildCount() > 0) {
        // Filled meanwhile (an answer that came late): only what is missing.
        ApplyRefresh(node, true, false, skipHidden, answer);
    } else if (fillChildren) {
        TListFilter filter;
        filter.SkipHiddenFolders = skipHidden;
        filter.FollowLinks = FollowJunctions;
        // readdir gives the disk's order: the subfolders go in by caption.
        std::vector<UnicodeString> names;
        names.reserve(answer.Folders.size());
        for (const TListedEntry& folder : answer.Folders)
            if (TakesFolder(folder.Name.constData(), folder.Link, filter))
                names.push_back(nsScan::PathText(folder.Name));
        std::sort(names.begin(), names.end(),
                  [](const UnicodeString& a, const UnicodeString& b) { return CompareCaptions(a, b) < 0; });
        for (const UnicodeString& name : names)
            Tree->AddNode(node, diFolder, name, name, nullptr);
    }
    // The files only for the node whose files the list is to show.
    if (!listFiles || !FileList || node != FilesNode) return;
    std::vector<TFileRow> rows;
    rows.reserve(answer.Files.size());
    for (const TListedEntry& file : answer.Files) {
        TFileRow row;
        row.Name = file.Name;
        row.Caption = nsScan::PathText(file.Name);
        row.Image = ImageOfMediaType(row.Caption);
        row.SizeText = FormatSize(file.Size, 0) + "B";
        FileTimeToDateText(file.LastWrite, &row.DateText, nullptr, DateFormatIndex);
        rows.push_back(std::move(row));
    }
    FileList->Model()->SetRows(std::move(rows));
}

void TDiskView::RefreshSubtree(TTreeExNode* node) {
    RefreshSubtree(node, FolderWaitEnd());
}

void TDiskView::RefreshSubtree(TTreeExNode* node, TFolderClock::time_point until) {
    RefreshFolder(node, true, true, true, until);
    for (int i = 0; i < node->GetChildCount(); ++i)
        if (TTreeExNode* child = node->GetChild(i); child->Expanded()) RefreshSubtree(child, until);
}

void TDiskView::AddNewSubfolders(TTreeExNode* node) {
    RefreshFolder(node, true, false, true, FolderWaitEnd());
}

void TDiskView::RemoveVanishedSubfolders(TTreeExNode* node) {
    RefreshFolder(node, false, true, true, FolderWaitEnd());
}

void TDiskView::RefreshFolder(TTreeExNode* node, bool addNew, bool removeVanished, bool skipHidden,
                              TFolderClock::time_point until) {
    const UnicodeString path = node->GetFullPath();
    if (path.isEmpty() || path.startsWith(kNetworkName)) return;
    auto ask = std::make_shared<TFolderAsk>();
    ask->Path = nsScan::PathBytes(path);
    if (removeVanished) {
        ask->Check.reserve(static_cast<size_t>(node->GetChildCount()));
        for (int i = 0; i < node->GetChildCount(); ++i)
            ask->Check.push_back(nsScan::PathBytes(node->GetChild(i)->GetName()));
    }
    AskFolder(ask, until, node,
              [this, addNew, removeVanished, skipHidden](TTreeExNode* n, const TFolderAnswer& a) {
                  ApplyRefresh(n, addNew, removeVanished, skipHidden, a);
              });
}

void TDiskView::ApplyRefresh(TTreeExNode* node, bool addNew, bool removeVanished, bool skipHidden,
                             const TFolderAnswer& answer) {
    if (addNew && answer.Error == 0) {
        TListFilter filter;
        filter.SkipHiddenFolders = skipHidden;
        filter.FollowLinks = FollowJunctions;
        // Each child's name once, not one search of the children per entry.
        std::unordered_set<QString> children;
        children.reserve(static_cast<size_t>(node->GetChildCount()));
        for (int i = 0; i < node->GetChildCount(); ++i)
            children.insert(node->GetChild(i)->GetName());
        TTreeExFlags flags;
        flags.Sorted = true;
        flags.DropOnCollapse = true;
        for (const TListedEntry& folder : answer.Folders) {
            if (!TakesFolder(folder.Name.constData(), folder.Link, filter)) continue;
            const UnicodeString name = nsScan::PathText(folder.Name);
            if (children.contains(name)) continue;
            Tree->AddNode(node, diFolder, name, name, &flags);
        }
    }
    if (!removeVanished || answer.Gone.empty()) return;
    const std::unordered_set<QByteArray> gone(answer.Gone.begin(), answer.Gone.end());
    for (int i = 0; i < node->GetChildCount();) {
        TTreeExNode* child = node->GetChild(i);
        if (gone.contains(nsScan::PathBytes(child->GetName())))
            Tree->DeleteNode(child);
        else
            ++i;
    }
}

void TDiskView::AskFolder(const std::shared_ptr<const TFolderAsk>& ask, TFolderClock::time_point until,
                          TTreeExNode* node, const TApplyAnswer& apply) {
    const UnicodeString path = node->GetFullPath();
    // A read asked earlier for the folder may cover less: once it has answered, the folder is read again.
    for (int round = 0; round < 3; ++round) {
        bool joined = false;
        const TFolderAnswerPtr answer = ReadFolder(
            ask, until, Receiver.get(),
            [this, ask, node, path, apply](const TFolderAnswerPtr& late) {
                LateAnswer(ask, node, path, apply, late);
            },
            &joined);
        if (!answer) return;
        if (!joined || Covers(*answer, *ask)) {
            apply(node, *answer);
            return;
        }
    }
}

void TDiskView::LateAnswer(const std::shared_ptr<const TFolderAsk>& ask, TTreeExNode* node,
                           const UnicodeString& path, const TApplyAnswer& apply,
                           const TFolderAnswerPtr& answer) {
    // The node may be gone (a refresh, a rebuild): it is asked of the tree before it is touched.
    if (!Tree->Contains(node) || node->GetFullPath() != path) return;
    ApplyLate(path, [&] {
        if (!Covers(*answer, *ask)) {
            AskFolder(ask, TFolderClock::now(), node, apply);
            return;
        }
        apply(node, *answer);
        Tree->UpdateLayout();
        SyncSubtreeWatch(node);
    });
}

void TDiskView::OnWatchEvent(TTreeExNode* node, bool subtree) {
    try {
        if (subtree) {
            RefreshSubtree(node);
            Tree->UpdateLayout();
            SyncSubtreeWatch(node);
        } else {
            ListFolder(node, false, true);
        }
    } catch (const Exception& e) {
        if (Logs) Logs->Log(kSource, kLineWatchEvent, "OnWatchEvent", e.Message, llError, "", -1, false);
    }
}

void TDiskView::SyncSubtreeWatch(TTreeExNode* node) {
    for (TTreeExNode* n = node; n; n = n->GetParent())
        if (n->Watchers && n->Watchers->Recursive) {
            Setup.Parts->SyncWatcher(&WatcherThread, n->Watchers->Recursive, node);
            return;
        }
}

QByteArray TDiskView::FilePath(const TTreeExNode* node, int row) const {
    if (!node || !FileList || row < 0 || row >= static_cast<int>(FileList->Model()->Rows().size())) return {};
    QByteArray path = nsScan::PathBytes(node->GetFullPath());
    if (path.isEmpty()) return {};
    if (!path.endsWith('/')) path += '/';
    return path + FileList->Model()->Rows()[static_cast<size_t>(row)].Name;
}

void TDiskView::ListFolder(TTreeExNode* node, bool fillChildren, bool listFiles) {
    Setup.Parts->ListFolder(*this, node, fillChildren, listFiles);
}
void TDiskView::ServerEnum() {
    Setup.Parts->ServerEnum(*this);
}
void TDiskView::ShareEnum(TTreeExNode* server) {
    Setup.Parts->ShareEnum(*this, server);
}
void TDiskView::ListPortableDevices() {
    Setup.Parts->ListPortableDevices(*this);
}

// ---- The router ----

namespace {

void RouteEvent(TDiskView& view, TTreeExNode* node, int code) {
    switch (code) {
    case teRelayout:
        // Expanded with its children: they are listed afresh.
        if (node->Expanded() && view.IsFolderNode(node)) view.OnNodeExpand(node, true, false);
        view.Tree->UpdateLayout();
        view.SyncSubtreeWatch(node);
        break;
    case teExpandEmpty:
        view.OnNodeExpand(node, true, false);
        view.Tree->UpdateLayout();
        view.SyncSubtreeWatch(node);
        break;
    case 3: // fired by no tree: fill and list
        view.OnNodeExpand(node, true, true);
        view.Tree->UpdateLayout();
        break;
    case teSelected:
        view.OnNodeExpand(node, false, true);
        view.Tree->UpdateLayout();
        break;
    case teDeselected:
        view.EmptyFileList();
        // Only the file list's watch: the expanded folders go on following the disk.
        view.ReleaseWatchers(node->Watchers, 2);
        break;
    case teDeleting:
        // The selected folder went from the disk: its files went with it.
        if (node == view.Tree->GetSelectedNode()) view.EmptyFileList();
        view.ReleaseNodeWatchers(node);
        break;
    case teDropping:
        view.ReleaseWatchers(node->Watchers, 1);
        break;
    case teRefresh:
        view.Rebuild();
        break;
    default:
        break;
    }
}

} // namespace

void OnDirTreeEvent(TTreeExNode* node, int code) {
    if (!DiskView) return;
    // The event's watches are added beside its listings and collected at its end.
    const TWatchStep step;
    // A tree event returns to the tree and the event loop: nothing may pass out of it.
    try {
        RouteEvent(*DiskView, node, code);
    } catch (const ExceptionEx& e) {
        if (Logs) Logs->LogExceptionEx(e, false);
        LangMessageBox(e.Message, MB_ICONERROR, MB_OK);
    } catch (const Exception& e) {
        LogEventError(e.Message, kLineEventError, "Event=" + QString::number(code), llError);
        LangMessageBox(e.Message, MB_ICONERROR, MB_OK);
    } catch (const std::exception& e) {
        LogEventError(QString::fromLocal8Bit(e.what()), kLineEventFailure, "Event=" + QString::number(code),
                      llError);
        LangMessageBox(QString::fromLocal8Bit(e.what()), MB_ICONERROR, MB_OK);
    } catch (...) {
        LogEventError("Unknown exception", kLineEventFailure, "Event=" + QString::number(code), llError);
    }
}
