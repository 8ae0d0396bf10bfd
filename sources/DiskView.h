// TDiskView: the controller of the folder tree, and OnDirTreeEvent, its router.
//
// The disk view fills the tree with what a scan can cover: Libraries (the
// user's six special folders and the cloud folders that exist), Computer (one
// drive per mounted volume) and Network, and registers every drive it shows in
// the device list. It decides how an expanded or selected node is filled and
// which nodes get directory watches, and puts the language's texts back on its
// fixed nodes. There is one, the global DiskView; the tree's callback
// OnDirTreeEvent routes every tree event to it.
//
// On this platform the drives are the mounts of the mount table (libmount)
// that hold a user's files, each (device, root) once; "/" is the system drive.
// Shown are block-device mounts (snap images under /snap aside), network
// mounts, and the file systems without a device of their own (ZFS datasets,
// FUSE, ecryptfs, overlay, tmpfs) unless they lie under /run, /dev, /sys,
// /proc or /var/lib or in a hidden folder; the kernel's and the system's own
// file systems (proc, sysfs, cgroup, devpts, autofs, the document portal...)
// never. A scan's ticked paths are registered too (AddPathDevices): a folder
// on a mount that was made after the tree was built still finds its device. A drive's name is its
// mount path, which starts the paths below it afresh; its caption is the
// volume label and the path, or the path alone. The drives' information is
// read on workers (ReadDiskInfos) with a short wait: a volume that does not
// answer shows as one whose information does not read (its path alone, its
// device from the mount table), takes its label when it answers, and is not
// listed while it stays silent, so that neither the start nor the window waits on it. Special folders are the
// XDG user folders and carry their real paths; Libraries is named after the home folder (the password
// database when HOME is unset). Network is named "smb://", so a server S has the path "smb://S" and its share
// "smb://S/share": no local path looks like that, so an unmounted share never names a local folder.
//
// What the router's receivers raise is caught, logged and shown: nothing
// leaves a tree event. Refresh (event 8) arrives queued, after the menu's
// command has returned, and also empties the file list.
//
// A folder is listed with opendir/readdir and fstatat(AT_SYMLINK_NOFOLLOW).
// Its subfolders are taken unless they are "." or "..", a recycle folder
// (nsScan::IsTrashName, as the scan's walk skips them) or the runner's home
// trash (nsScan::HomeTrashFolder, by device and inode), hidden (a leading
// ".") while SkipHiddenFolders says so, or a symbolic link to a folder while
// links are not followed; the refresh of a watched subtree takes the same
// ones but never a hidden folder. Every other entry is a file of the list.
// readdir gives no order: a listing adds its subfolders sorted by
// CompareCaptions, and the refresh inserts a new one in that order.
//
// Every read of a folder (the listing, the refresh and its look at each child
// it did not list, whether a cloud folder exists) runs on a worker
// (ReadFolder), one at a time per folder; the window waits for it at most
// kFolderWaitMs. What answers later is applied then, to the node of its path
// if the tree still holds it, and the files only while that node's are the
// ones to show (FilesNode); what never answers leaves the node as it is. A
// folder whose volume did not answer its disk information is not read then:
// once that volume answers, a node still expanded is filled and files still
// to show are listed, with nothing changed on the volume.
// The watches' folders are added on workers too (DiskWatcher), beside the
// event's listings: a folder whose watch comes late is watched from then on.
//
// Expanded folders follow the disk: a drive, a special or cloud folder and a
// folder directly inside a share take a recursive watch when they are
// expanded, which covers their expanded descendants and lasts until the node
// is deleted or its children dropped (deselection releases only the file
// list's flat watch). Expanding a folder that kept its children lists them
// afresh, by the listing's rules.
// Names that are not UTF-8 are carried as nsScan::PathText and listed,
// watched and opened by their bytes.
#pragma once

#include "sources/DiskWatcher.h"
#include "sources/FileList.h"
#include "sources/FolderReads.h"
#include "sources/TreeEx.h"
#include "sysinfo/DiskSources.h"

#include <QList>
#include <QObject>
#include <QPair>

#include <functional>
#include <memory>

class TDeviceList;
class TDiskInfo;
class TFileExtType;

// The image indexes of the tree's icon list.
enum TDirIcon : int {
    diRoot = 0,
    diComputer = 1,
    diNetwork = 2,
    diSystemDrive = 3,
    diDrive = 4,
    diRemovable = 5,
    diNetworkDrive = 6,
    diCdRom = 7,
    diFolder = 8,
    diServer = 9,
    diLibraries = 11,
    diDocuments = 12,
    diPictures = 13,
    diMovies = 14,
    diMusic = 15,
    diDownloads = 16,
    diDesktop = 17,
    diPortableDevice = 18,
    diCloud = 19, // the cloud folders take 19, 20, 21 in list order
};
constexpr int kDirIconCount = 22;

// The user's special folders, in the order Libraries shows them.
enum TSpecialFolder : int { sfDesktop, sfDocuments, sfPictures, sfMovies, sfMusic, sfDownloads, sfCount };

// One cloud folder: its name beside the Pictures folder's parent, and its caption.
using TCloudFolder = QPair<UnicodeString, UnicodeString>;

// Where the disk view looks; each part can be replaced (tests).
struct TDiskViewSetup {
    TDiskViewSetup();
    const TDiskSources* Disks;           // the mount table and the volumes
    TDeviceList* Devices = nullptr;      // the global DeviceList when null
    std::function<UnicodeString()> Home; // the home folder; "" when unknown
    // The real path of a special folder; "" when there is none.
    std::function<UnicodeString(TSpecialFolder)> SpecialFolder;
    QList<TCloudFolder> CloudFolders;
    // Whether a folder exists, links followed.
    std::function<bool(const UnicodeString&)> FolderExists;
    // The options that a rebuild reads from the window: date-format index, follow links.
    std::function<void(int* dateFormatIndex, bool* followJunctions)> ReadOptions;
    // Whether the listing leaves hidden folders out (the SkipHiddenDir_F setting); no when unset.
    std::function<bool()> SkipHiddenFolders;
    std::shared_ptr<TDiskViewParts> Parts; // TFolderParts when none is given
};

// The home folder: HOME when it is an absolute path, else the password database's; "" when neither.
UnicodeString UserHomeFolder();
// The XDG user folder, or the home folder + its usual name when HOME is not usable; "" without a home.
UnicodeString UserSpecialFolder(TSpecialFolder folder);

class TDiskView {
public:
    // Builds the tree; on an exception stops the watcher thread and passes it on.
    TDiskView(TTreeEx* tree, TFileListView* fileList, int dateFormatIndex, bool followJunctions,
              TDiskViewSetup setup = {});
    ~TDiskView();
    TDiskView(const TDiskView&) = delete;
    TDiskView& operator=(const TDiskView&) = delete;

    void BuildTree();
    void ListSpecialFolders();
    void LocalDisks();
    void OnNodeExpand(TTreeExNode* node, bool fillChildren, bool listFiles);
    void ReleaseNodeWatchers(TTreeExNode* node);
    void ReleaseWatchers(TNodeWatchers* watchers, int mask);
    void SetTreeOptions(int dateFormatIndex, bool followJunctions);
    void RelabelTree();
    // Event 8: the whole tree again, with the window's current options.
    void Rebuild();

    // Of the parts not built here.
    void ListFolder(TTreeExNode* node, bool fillChildren, bool listFiles);
    void ServerEnum();
    void ShareEnum(TTreeExNode* server);
    void ListPortableDevices();
    void EmptyFileList();

    // The local listing: with fillChildren one node per qualifying subfolder
    // (existing children are not looked at), with listFiles the file list
    // replaced by the folder's files. An unreadable folder lists nothing, with one Warning.
    // Read off the window's thread: what answers after kFolderWaitMs is applied when it comes; a folder
    // whose volume does not answer is listed once the volume does.
    void ListFolderOnDisk(TTreeExNode* node, bool fillChildren, bool listFiles);
    // The subfolders of the node and of its expanded descendants brought up to date.
    void RefreshSubtree(TTreeExNode* node);
    void AddNewSubfolders(TTreeExNode* node);
    void RemoveVanishedSubfolders(TTreeExNode* node);
    // A change reported by a live watch of node: a recursive one refreshes the subtree, a flat one the files.
    void OnWatchEvent(TTreeExNode* node, bool subtree);
    // A node whose recursive watch follows its expanded subtree: a drive, a special or
    // cloud folder, a folder directly inside a share.
    bool IsWatchRoot(const TTreeExNode* node) const;
    // A node that the folder listing fills (not a fixed node, a server or a portable device).
    bool IsFolderNode(const TTreeExNode* node) const;
    // The recursive watch over node (its own or an ancestor's) follows the expanded nodes.
    void SyncSubtreeWatch(TTreeExNode* node);
    // A drive's information that came after the tree was built: its caption takes the label.
    void DriveAnswered(const UnicodeString& path, const TDiskInfo& info);
    // Each path that no device covers yet gets the device of its mount (AddLocalPath).
    void AddPathDevices(const QStringList& paths);
    // The bytes of a listed file's path: the selected folder's path and the row's name; "" without them.
    QByteArray FilePath(const TTreeExNode* node, int row) const;

    TWaitForObjects* WatcherThread = nullptr;
    TTreeEx* const Tree;
    TFileListView* const FileList; // may be null
    TTreeExNode* RootNode = nullptr;
    TTreeExNode* ComputerNode = nullptr;
    TTreeExNode* NetworkNode = nullptr;
    TTreeExNode* LibrariesNode = nullptr;
    TTreeExNode* ExternalDevicesNode = nullptr; // never built
    TTreeExNode* DesktopNode = nullptr;
    TTreeExNode* DocumentsNode = nullptr;
    TTreeExNode* PicturesNode = nullptr;
    TTreeExNode* MoviesNode = nullptr;
    TTreeExNode* MusicNode = nullptr;
    TTreeExNode* DownloadsNode = nullptr;
    QList<TTreeExNode*> CloudNodes; // the cloud folders that exist, in list order
    int DateFormatIndex;
    bool FollowJunctions;

private:
    TDeviceList* Devices() const;
    TTreeExNode** SpecialField(TSpecialFolder folder);
    using TApplyAnswer = std::function<void(TTreeExNode*, const TFolderAnswer&)>;
    // Lists the subfolders once; adds what is missing and, with removeVanished, removes what is gone.
    void RefreshFolder(TTreeExNode* node, bool addNew, bool removeVanished, bool skipHidden,
                       TFolderClock::time_point until);
    void RefreshSubtree(TTreeExNode* node, TFolderClock::time_point until);
    // The listing once the node's volume has answered its disk information.
    void ListAnswering(TTreeExNode* node, bool fillChildren, bool listFiles, TFolderClock::time_point until);
    // A volume that did not answer has: what node still asks of it is listed now.
    void VolumeAnswered(TTreeExNode* node, const UnicodeString& path, bool fillChildren, bool listFiles);
    // Runs apply, a late answer's work on the window's thread, logging what it throws for path.
    void ApplyLate(const UnicodeString& path, const std::function<void()>& apply);
    void ApplyListing(TTreeExNode* node, bool fillChildren, bool listFiles, bool skipHidden,
                      const TFolderAnswer& answer);
    void ApplyRefresh(TTreeExNode* node, bool addNew, bool removeVanished, bool skipHidden,
                      const TFolderAnswer& answer);
    // Reads ask off the window's thread and applies the answer to node: now if it comes
    // before until, else when it comes, if node is still the node of its path.
    void AskFolder(const std::shared_ptr<const TFolderAsk>& ask, TFolderClock::time_point until,
                   TTreeExNode* node, const TApplyAnswer& apply);
    void LateAnswer(const std::shared_ptr<const TFolderAsk>& ask, TTreeExNode* node,
                    const UnicodeString& path, const TApplyAnswer& apply, const TFolderAnswerPtr& answer);

    TDiskViewSetup Setup;
    // The node whose files the file list shows, or waits for; null when it shows none.
    TTreeExNode* FilesNode = nullptr;
    // The context of the answers that come late: they end with the view.
    std::unique_ptr<QObject> Receiver;
};

// The one disk view; null while none exists.
extern TDiskView* DiskView;
// The program's media-type table, by which the file list picks its pictures;
// null before start-up step 4 and after shutdown (the program's entry owns it).
extern TFileExtType* FileExtType;

// The tree's callback: routes event code to the global disk view.
void OnDirTreeEvent(TTreeExNode* node, int code);
