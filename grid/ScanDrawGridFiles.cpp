// The commands that delete, move, copy or link the user's files.
//
// Each command gathers its files here, on the GUI thread, from memory alone
// (the items' paths, identities, groups and states, the selection), and asks
// the one question that needs no disk: every command that changes files first
// asks once, naming the count and the volume. A worker then prepares
// (TFileCommandRun::Prepare) from that copy: the kept copies of each group,
// the folders' walks, refusals and counts, the owners of the files to link,
// while the window shows the command at work (a busy progress with Cancel).
// Once it is prepared, the GUI thread asks the questions from what it found
// and hands one job per file (or folder) to the same run, behind a progress
// dialog; the GUI thread never waits on the disk. The jobs carry the identity
// the scan listed for each file and the group's kept copies, which the worker
// checks again just before it acts. A kept copy is a member in state 0, not
// acted on, that is still the file the scan listed; no command leaves a group
// without one unless the user answered yes to the last-copy question. When
// the run is done, the GUI thread marks the items (3 deleted, 4 moved, 5 in
// error), tells the user, and offers to replace the masters that went.
// Deleting a folder walks it first (grid/FolderWalk.h): a file lies in the
// folder when the folder holding it (a link's target, for what the link
// keeps) is one the walk met, by device and inode, whatever path the scan
// listed it by. A move to the storage folder makes the folder on the worker,
// before its first job.
#include "core/Format.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "core/fileops/ReasonTexts.h"
#include "core/gui/FileDialogs.h"
#include "grid/FileCommandRun.h"
#include "grid/FolderWalk.h"
#include "grid/RenameDialogs.h"
#include "grid/ScanDrawGrid.h"
#include "platform/Folders.h"
#include "scan/model/GroupPool.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QTimer>

#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace nsScan {

namespace {

constexpr int kTickMs = 30;
constexpr int kProgressDelayMs = 400;
constexpr int kMaxReasonLines = 10;
constexpr int kCancelText = 11556;         // "Cancel"
constexpr int kDeleteThisText = 11206;     // "Delete this duplicate"
constexpr int kDeleteText = 11236;         // "Delete"
constexpr int kSelectedText = 11237;       // "the selected duplicates"
constexpr int kSelectedFolderText = 11238; // "the selected duplicates folder"
constexpr int kCopyToText = 11208;         // "Copy the duplicates to…"
constexpr int kMoveToFolderText = 11231;   // "To a folder…"
constexpr int kMoveToStorageText = 11232;  // "To a storage folder"
constexpr int kSymbolicLinksText = 11482;  // "symbolic links to the file in column 1"
constexpr int kHardLinksText = 11484;      // "hard links to the file in column 1"

using TItemSet = std::unordered_set<const TScanItem*>;

// A file the selection and master commands still work with: normal, or marked in error.
bool IsActive(const TScanItem* item) {
    const std::uint8_t state = item->DisplayInfo->DisplayState;
    return state == 0 || state == kDisplayError;
}

bool IsMember0(const TScanItem* item) {
    TGroupItems::TLockGuard guard(*item->Group, true);
    return item->Group->Count() > 0 && item->Group->Item(0) == item;
}

std::vector<TScanItem*> Members(TGroupItems* group) {
    TGroupItems::TLockGuard guard(*group, true);
    return group->Items;
}

TKeptFile KeptOf(const TScanItem* item) {
    const TItemFile& f = item->File;
    return {GetFilePath(f), ItemIdentity(item->File), (f.Attributes & kFileAttributeReparsePoint) != 0,
            f.RealSize,     f.ContentWriteTime,       f.ContentChangeTime};
}

// The member is still the file the scan listed (a link: with the contents listed).
bool StillThere(const TKeptFile& kept, TRealFolders& folders) {
    TPlacedEntry entry;
    if (!PlaceFile(kept.Path, kept.Identity, entry, &folders, TPlacing::LookOnly).Ok()) return false;
    if (!kept.Link) return true;
    struct stat contents {};
    return ::stat(kept.Path.constData(), &contents) == 0 && S_ISREG(contents.st_mode) &&
           static_cast<std::uint64_t>(contents.st_size) == kept.ContentSize &&
           FileTimeFromTimespec(contents.st_mtim) == kept.ContentWriteTime &&
           FileTimeFromTimespec(contents.st_ctim) == kept.ContentChangeTime;
}

// A member of a group as the GUI thread copies it out for a preparation: the
// worker reads these fields alone (Item and Group are keys there, never read).
struct TListedMember {
    TScanItem* Item = nullptr;
    const TGroupItems* Group = nullptr;
    bool Active = false; // normal or in error
    bool Normal = false; // state 0: a copy the command may keep
    bool Master = false; // the group's first active member
    TKeptFile File;
    QByteArray Folder; // as the scan listed it
};

// Every member of the groups, group after group.
std::vector<TListedMember> ListMembers(const std::vector<TGroupItems*>& groups) {
    std::vector<TListedMember> listed;
    for (TGroupItems* group : groups) {
        const TScanItem* master = TScanDrawGrid::GetFirstActiveItem(group);
        for (TScanItem* member : Members(group))
            listed.push_back({member, group, IsActive(member), member->DisplayInfo->DisplayState == 0,
                              member == master, KeptOf(member), member->File.FolderBytes});
    }
    return listed;
}

// The copies each of the groups keeps (worker): members in state 0, outside
// acted, that are still the files the scan listed. True when a group keeps none.
bool FindKeptCopies(const std::vector<TListedMember>& members,
                    const std::unordered_set<const TGroupItems*>& groups, const TItemSet& acted,
                    TKeptByGroup& kept, const std::atomic<bool>& cancel) {
    TRealFolders folders;
    for (const TListedMember& member : members) {
        if (cancel.load()) return false;
        if (!groups.count(member.Group)) continue;
        std::vector<TKeptFile>& files = kept[member.Group];
        if (member.Normal && !acted.count(member.Item) && StillThere(member.File, folders))
            files.push_back(member.File);
    }
    return std::any_of(kept.begin(), kept.end(), [](const auto& group) { return group.second.empty(); });
}

TFileCheck CheckOf(const TScanItem* item, bool mayBeReadOnly = false) {
    return {GetFilePath(item->File), ItemIdentity(item->File), mayBeReadOnly, {}};
}

// A job on the item's file; kept: the group's kept copies (null for a copy,
// which only reads); root: where the file's path is made again, if anywhere.
TFileJob JobOf(TScanItem* item, const TKeptByGroup* kept, const QByteArray& root = {}) {
    TFileJob job;
    job.Item = item;
    job.Path = GetFilePath(item->File);
    if (!root.isEmpty()) {
        job.TargetRoot = root;
        job.Target = PlaceUnder(root, job.Path);
    }
    job.Checks.push_back(CheckOf(item, kept == nullptr));
    if (kept) job.Checks.back().Kept = kept->at(item->Group);
    return job;
}

// The folder a move or copy makes the paths again under; false when none was chosen.
bool ChooseTargetFolder(TScanDrawGrid& grid, int captionId, QByteArray& root) {
    if (!grid.RunChooseFolder)
        grid.RunChooseFolder = [&grid](const QString& caption, QString& chosen) {
            chosen = ChooseFolder(&grid, caption);
            return !chosen.isEmpty();
        };
    QString folder;
    if (!grid.RunChooseFolder(GetText(captionId), folder)) return false;
    root = QFile::encodeName(QDir::cleanPath(folder));
    return true;
}

// Whole components: "/a" holds "/a" and "/a/b", not "/ab".
bool Holds(const QByteArray& outer, const QByteArray& inner) {
    if (outer == "/") return inner.startsWith('/');
    return inner == outer || inner.startsWith(outer + "/");
}

bool IsMountRoot(const QByteArray& folder) {
    struct stat self {
    }, parent{};
    if (::stat(folder.constData(), &self) != 0 || ::stat((folder + "/..").constData(), &parent) != 0)
        return true;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

// The real path of a folder, or the path as given when it cannot be resolved.
QByteArray RealFolder(const QByteArray& folder) {
    char real[PATH_MAX];
    return ::realpath(folder.constData(), real) ? QByteArray(real) : folder;
}

using TInode = std::pair<std::uint64_t, std::uint64_t>;

bool InodeOf(const QByteArray& path, TInode& inode) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) return false;
    inode = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    return true;
}

int Ask(const UnicodeString& text, unsigned icon = MB_ICONWARNING) {
    return LangMessageBox(text, icon, MB_YESNO);
}

QByteArray StorageFolderOf(const TGridOptions& options) {
    const QString folder = options.StorageFolder.isEmpty() ? GetMovedFolder() : options.StorageFolder;
    return QFile::encodeName(QDir::cleanPath(folder));
}

// "9 files (12.4 MiB)".
UnicodeString CountText(const std::vector<TScanItem*>& items) {
    std::uint64_t bytes = 0;
    for (const TScanItem* item : items)
        bytes += item->File.FindSize;
    const UnicodeString volume = FormatSize(static_cast<std::int64_t>(bytes), 1) + "B";
    return items.size() == 1 ? GetTextFmt1(TextId::kOneFile, volume)
                             : GetTextFmt2(TextId::kFileCount, QString::number(items.size()), volume);
}

// The one question before a command that changes files.
bool ConfirmCommand(int textId, const std::vector<TScanItem*>& items, const QByteArray& where = {}) {
    const UnicodeString text = where.isNull() ? GetTextFmt1(textId, CountText(items))
                                              : GetTextFmt2(textId, CountText(items), PathText(where));
    return Ask(text, MB_ICONQUESTION) == IDYES;
}

struct TCommandTexts {
    int Failed;
    int Complete;
};

TCommandTexts TextsOf(TFileCommand command) {
    switch (command) {
    case TFileCommand::Delete:
        return {TextId::kDeleteFailed, TextId::kDeleteComplete};
    case TFileCommand::DeleteFolder:
        return {TextId::kDeleteFailed, TextId::kDeleteFoldersComplete};
    case TFileCommand::Move:
        return {TextId::kMoveFailed, TextId::kMoveComplete};
    case TFileCommand::Copy:
        return {TextId::kCopyFailed, TextId::kCopyComplete};
    case TFileCommand::SymbolicLinks:
    case TFileCommand::HardLinks:
        return {TextId::kLinkFailed, TextId::kOperationTerminated};
    }
    return {0, 0};
}

// A failed copy leaves its source as it was: only a source that is no longer
// the file the scan listed is marked.
bool SourceNotAsListed(const TFileOpStatus& status) {
    return status.Result == TFileOpResult::Vanished || status.Result == TFileOpResult::Changed;
}

// A folder the deletion of folders refuses, with its reason (a text id, or the walk's refusal).
struct TRefusedFolder {
    QByteArray Path;
    int Reason = 0;
    TFileOpStatus Walked;
};

// A folder the deletion of folders asks about: not inside another one it takes.
struct TPreparedFolder {
    QByteArray Path;
    TInode Inode;
    std::vector<std::size_t> Inside; // the shown files in it (indexes of Shown)
    std::uint64_t OtherFiles = 0;    // files in it that are not selected
};

// The deletion of folders: what the GUI thread copies out, then what the worker finds.
struct TFolderPreparation {
    std::vector<QByteArray> SelectedFolders; // the selected files' folders, as listed
    TItemSet Selected;
    std::vector<TListedMember> Shown; // every member of the shown groups
    QByteArray Home, Storage;

    std::vector<TRefusedFolder> Refused;
    std::vector<TPreparedFolder> Folders;
    std::vector<std::pair<std::size_t, std::size_t>> LinksInto; // (folder, link in Shown)
    TKeptByGroup Kept;
    bool LastCopy = false;
};

// The worker's part of the deletion of folders. Folders are found by their real paths, then compared
// by their inodes, never by the text the scan listed: a file lies in a folder when the folder that holds
// it is one the folder's walk met, or when its folder's real path lies below the folder's (a volume that
// numbers its inodes anew may give a folder another number after the walk).
void PrepareFolders(TFolderPreparation& p, const std::atomic<bool>& cancel) {
    std::unordered_map<QByteArray, QByteArray> realOf;
    const auto real = [&](const QByteArray& folder) -> const QByteArray& {
        auto at = realOf.find(folder);
        if (at == realOf.end()) at = realOf.emplace(folder, RealFolder(folder)).first;
        return at->second;
    };
    std::unordered_map<QByteArray, std::optional<TInode>> inodeOf;
    const auto folderOf = [&](const TListedMember& member) -> const std::optional<TInode>& {
        auto at = inodeOf.find(member.Folder);
        if (at == inodeOf.end()) {
            TInode inode;
            at = inodeOf
                     .emplace(member.Folder,
                              InodeOf(real(member.Folder), inode) ? std::optional(inode) : std::nullopt)
                     .first;
        }
        return at->second;
    };
    std::vector<QByteArray> folders;
    for (const QByteArray& folder : p.SelectedFolders)
        if (std::find(folders.begin(), folders.end(), real(folder)) == folders.end())
            folders.push_back(real(folder));
    const QByteArray home = RealFolder(p.Home);
    const QByteArray storage = RealFolder(p.Storage);
    std::vector<std::size_t> shown;      // the active members
    std::set<TInode> masterFolders;      // the folder of every active master
    std::vector<QByteArray> masterPaths; // and its real path
    for (std::size_t i = 0; i < p.Shown.size(); ++i) {
        if (cancel.load()) return;
        if (p.Shown[i].Active) shown.push_back(i);
        if (!p.Shown[i].Master) continue;
        if (folderOf(p.Shown[i])) masterFolders.insert(*folderOf(p.Shown[i]));
        masterPaths.push_back(real(p.Shown[i].Folder));
    }

    std::vector<QByteArray> accepted;
    std::map<QByteArray, TInode> inodes;
    std::map<QByteArray, TFolderWalk> walks;
    for (const QByteArray& folder : folders) {
        if (cancel.load()) return;
        TRefusedFolder refused{folder, 0, {}};
        TInode inode;
        TFolderWalk walk;
        TPlacedEntry placed;
        if (!InodeOf(folder, inode))
            refused.Reason = TextId::kFolderGone;
        else if (Holds(folder, home))
            refused.Reason = TextId::kTrashHomeFolder;
        else if (Holds(folder, storage) || Holds(storage, folder))
            refused.Reason = TextId::kFolderIsStorage;
        else if (IsMountRoot(folder))
            refused.Reason = TextId::kFolderIsMountRoot;
        else if ((refused.Walked = PlaceEntry(folder, placed)).Ok() &&
                 (refused.Walked = WalkFolder(placed, walk)).Ok() &&
                 (std::any_of(masterFolders.begin(), masterFolders.end(),
                              [&](const TInode& f) { return walk.Folders.count(f) != 0; }) ||
                  std::any_of(masterPaths.begin(), masterPaths.end(),
                              [&](const QByteArray& f) { return Holds(folder, f); })))
            refused.Reason = TextId::kFolderHoldsMaster; // else walked, or the walk's refusal
        if (refused.Reason == 0 && refused.Walked.Ok()) {
            accepted.push_back(folder);
            inodes[folder] = inode;
            walks[folder] = std::move(walk);
        } else {
            p.Refused.push_back(std::move(refused));
        }
    }
    FileOpStepReached(fsFoldersWalked);
    const auto within = [&](const QByteArray& f, const TListedMember& member) {
        return (folderOf(member) && walks.at(f).Folders.count(*folderOf(member)) != 0) ||
               Holds(f, real(member.Folder));
    };
    const auto inAccepted = [&](const TListedMember& member) {
        return std::any_of(accepted.begin(), accepted.end(),
                           [&](const QByteArray& f) { return within(f, member); });
    };
    // A group whose every active member lies in the accepted folders refuses the folders that hold them.
    std::vector<QByteArray> lastCopyFolders;
    for (std::size_t first = 0, end = 0; first < p.Shown.size(); first = end) {
        for (end = first; end < p.Shown.size() && p.Shown[end].Group == p.Shown[first].Group; ++end)
            ;
        bool anyOutside = false, anyInside = false;
        for (std::size_t i = first; i < end; ++i)
            if (p.Shown[i].Active) (inAccepted(p.Shown[i]) ? anyInside : anyOutside) = true;
        if (anyOutside || !anyInside) continue;
        for (std::size_t i = first; i < end; ++i)
            for (const QByteArray& f : accepted)
                if (within(f, p.Shown[i])) lastCopyFolders.push_back(f);
    }
    for (const QByteArray& f : lastCopyFolders) {
        const auto at = std::find(accepted.begin(), accepted.end(), f);
        if (at == accepted.end()) continue;
        p.Refused.push_back({f, TextId::kFolderHoldsLastCopy, {}});
        accepted.erase(at);
    }
    // A folder inside another selected folder goes with it; of two paths to one folder, the first.
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        const TInode& self = inodes[accepted[i]];
        bool nested = false;
        for (std::size_t j = 0; j < accepted.size() && !nested; ++j)
            nested = j != i && walks.at(accepted[j]).Folders.count(self) != 0 &&
                     (inodes[accepted[j]] != self || j < i);
        if (!nested) p.Folders.push_back({accepted[i], self, {}, 0});
    }
    TItemSet inside; // every shown file in the folders, whose groups must keep a copy
    std::unordered_set<const TGroupItems*> groups;
    for (TPreparedFolder& folder : p.Folders) {
        std::uint64_t selectedInside = 0;
        for (std::size_t i : shown)
            if (within(folder.Path, p.Shown[i])) {
                folder.Inside.push_back(i);
                inside.insert(p.Shown[i].Item);
                groups.insert(p.Shown[i].Group);
                selectedInside += p.Selected.count(p.Shown[i].Item);
            }
        const std::uint64_t files = walks.at(folder.Path).Files;
        folder.OtherFiles = files > selectedInside ? files - selectedInside : 0;
    }
    // A symbolic link elsewhere whose target lies in a folder keeps nothing once the folder goes.
    for (std::size_t i : shown) {
        if (cancel.load()) return;
        const TListedMember& member = p.Shown[i];
        if (!member.File.Link || inside.count(member.Item)) continue; // each member comes once
        TInode target;
        char path[PATH_MAX];
        if (!::realpath(member.File.Path.constData(), path) || !InodeOf(PathFolder(path), target)) continue;
        for (std::size_t j = 0; j < p.Folders.size(); ++j)
            if (walks.at(p.Folders[j].Path).Folders.count(target) ||
                Holds(p.Folders[j].Path, PathFolder(path))) {
                p.LinksInto.emplace_back(j, i);
                inside.insert(member.Item);
                groups.insert(member.Group);
                break;
            }
    }
    p.LastCopy = FindKeptCopies(p.Shown, groups, inside, p.Kept, cancel);
}

std::vector<TScanItem*> ActiveSelection(const TSelectionList& selected) {
    std::vector<TScanItem*> items;
    for (TScanItem* item : selected.Items())
        if (item->Group && IsActive(item)) items.push_back(item);
    return items;
}

} // namespace

void TScanDrawGrid::PrepareKeptCopies(TFileCommand command, const std::vector<TScanItem*>& items,
                                      const QString& label, bool move,
                                      std::function<void(const TKeptByGroup& kept)> start) {
    struct TKeptPreparation {
        std::vector<TListedMember> Members;
        std::unordered_set<const TGroupItems*> Groups;
        TItemSet Acted;
        TKeptByGroup Kept;
        bool LastCopy = false;
    };
    auto prep = std::make_shared<TKeptPreparation>();
    std::vector<TGroupItems*> groups;
    for (TScanItem* item : items)
        if (prep->Groups.insert(item->Group).second) groups.push_back(item->Group);
    prep->Members = ListMembers(groups);
    prep->Acted = TItemSet(items.begin(), items.end());
    PrepareFileCommand(
        command, label,
        [prep](const std::atomic<bool>& cancel) {
            prep->LastCopy = FindKeptCopies(prep->Members, prep->Groups, prep->Acted, prep->Kept, cancel);
        },
        [prep, move, start = std::move(start)] {
            if (prep->LastCopy && Ask(GetText(move ? TextId::kLastCopiesMove : TextId::kLastCopies)) != IDYES)
                return;
            start(prep->Kept);
        });
}

void TScanDrawGrid::miDeleteClick() {
    TScanItem* item = GetItemAtCell(MouseRow, MouseCol);
    if (item && item->Group && IsActive(item)) DeleteItems({item}, GetText(kDeleteThisText));
}

void TScanDrawGrid::miDeleteSelectedClick() {
    DeleteItems(ActiveSelection(SelectedItems), GetText(kDeleteText) + " " + GetText(kSelectedText));
}

void TScanDrawGrid::DeleteItems(const std::vector<TScanItem*>& items, const QString& label) {
    if (FileRun || items.empty() || !ConfirmCommand(TextId::kConfirmTrash, items)) return;
    PrepareKeptCopies(TFileCommand::Delete, items, label, false, [this, items](const TKeptByGroup& kept) {
        std::vector<TFileJob> jobs;
        for (TScanItem* item : items)
            jobs.push_back(JobOf(item, &kept));
        ProceedFileCommand(std::move(jobs));
    });
}

void TScanDrawGrid::miDeleteSelectedFolderClick() {
    const std::vector<TScanItem*> items = ActiveSelection(SelectedItems);
    if (FileRun || items.empty()) return;
    auto prep = std::make_shared<TFolderPreparation>();
    for (TScanItem* item : items)
        prep->SelectedFolders.push_back(item->File.FolderBytes);
    prep->Selected = TItemSet(items.begin(), items.end());
    prep->Shown = ListMembers(ShownGroups);
    prep->Home = QFile::encodeName(GetUserHomeFolder());
    prep->Storage = StorageFolderOf(Host.Options());
    PrepareFileCommand(
        TFileCommand::DeleteFolder, GetText(kDeleteText) + " " + GetText(kSelectedFolderText),
        [prep](const std::atomic<bool>& cancel) { PrepareFolders(*prep, cancel); },
        [this, prep] {
            QStringList refused;
            for (const TRefusedFolder& folder : prep->Refused)
                refused << PathText(folder.Path) + " : " +
                               (folder.Reason != 0 ? GetText(folder.Reason)
                                                   : UserFileOpReason(folder.Walked));
            if (!refused.isEmpty()) LangMessageBox(refused.join("\r\n"), MB_ICONWARNING, MB_OK);
            if (prep->Folders.empty()) return;
            UnicodeString question = GetText(TextId::kDeleteFoldersQuestion) + "\r\n";
            for (const TPreparedFolder& folder : prep->Folders)
                question += "\r\n" + GetTextFmt2(TextId::kFolderOtherFiles, PathText(folder.Path),
                                                 QString::number(folder.OtherFiles));
            if (Ask(question) != IDYES) return;
            if (prep->LastCopy && Ask(GetText(TextId::kLastCopies)) != IDYES) return;
            // Each file of a group in the folder is checked as a file command checks it, its group's kept
            // copies with it, just before the folder goes; only the selected ones need be writable.
            std::vector<TFileJob> jobs;
            for (const TPreparedFolder& folder : prep->Folders) {
                TFileJob job;
                job.Path = folder.Path;
                job.FolderDevice = folder.Inode.first;
                job.FolderInode = folder.Inode.second;
                for (std::size_t i : folder.Inside) {
                    TScanItem* item = prep->Shown[i].Item;
                    job.FolderItems.push_back(item);
                    job.Checks.push_back(CheckOf(item, !prep->Selected.count(item)));
                    job.Checks.back().Kept = prep->Kept.at(item->Group);
                }
                jobs.push_back(std::move(job));
            }
            for (const auto& [j, i] : prep->LinksInto) {
                TScanItem* link = prep->Shown[i].Item;
                jobs[j].Checks.push_back(CheckOf(link, true));
                jobs[j].Checks.back().Kept = prep->Kept.at(link->Group);
            }
            ProceedFileCommand(std::move(jobs));
        });
}

void TScanDrawGrid::miMoveToStorageClick() {
    const std::vector<TScanItem*> items = ActiveSelection(SelectedItems);
    if (FileRun || items.empty()) return;
    const QByteArray storage = StorageFolderOf(Host.Options());
    if (!ConfirmCommand(TextId::kConfirmMove, items, storage)) return;
    PrepareKeptCopies(
        TFileCommand::Move, items, GetText(kMoveToStorageText), true,
        [this, items, storage](const TKeptByGroup& kept) { MoveItems(items, kept, storage, true); });
}

void TScanDrawGrid::miMoveToFolderClick() {
    const std::vector<TScanItem*> items = ActiveSelection(SelectedItems);
    if (FileRun || items.empty()) return;
    QByteArray root;
    if (!ChooseTargetFolder(*this, kMoveToFolderText, root)) return;
    if (!ConfirmCommand(TextId::kConfirmMove, items, root)) return;
    PrepareKeptCopies(TFileCommand::Move, items, GetText(kMoveToFolderText), true,
                      [this, items, root](const TKeptByGroup& kept) { MoveItems(items, kept, root, false); });
}

void TScanDrawGrid::MoveItems(const std::vector<TScanItem*>& items, const TKeptByGroup& kept,
                              const QByteArray& root, bool toStorage) {
    std::vector<TFileJob> jobs;
    for (TScanItem* item : items)
        jobs.push_back(JobOf(item, &kept, root));
    if (!toStorage) {
        ProceedFileCommand(std::move(jobs));
        return;
    }
    // The storage folder is made on the worker, before the first move; emptying it trashes what is noted.
    // A cancelled command removes again what it made and left empty.
    ProceedFileCommand(
        std::move(jobs), root,
        [root](std::vector<TMadeFolder>* made) { return MakeFolders(root, 0700, nullptr, made); },
        [] {
            LangMessageBox(GetTextFmt1(TextId::kNoStorageFolder, GetText(TextId::kConfigurationTab)),
                           MB_ICONERROR, MB_OK);
        });
}

void TScanDrawGrid::miCopySelectedClick() {
    const std::vector<TScanItem*> items = ActiveSelection(SelectedItems);
    if (FileRun || items.empty()) return;
    QByteArray root;
    if (!ChooseTargetFolder(*this, kCopyToText, root)) return;
    if (!ConfirmCommand(TextId::kConfirmCopy, items, root)) return;
    std::vector<TFileJob> jobs;
    for (TScanItem* item : items)
        jobs.push_back(JobOf(item, nullptr, root)); // a copy only reads
    StartFileCommand(TFileCommand::Copy, std::move(jobs), GetText(kCopyToText));
}

void TScanDrawGrid::miReplaceWithSymLinksClick() {
    ReplaceWithLinks(false);
}
void TScanDrawGrid::miReplaceWithHardLinksClick() {
    ReplaceWithLinks(true);
}

void TScanDrawGrid::ReplaceWithLinks(bool hard) {
    const std::vector<TScanItem*> items = ActiveSelection(SelectedItems);
    if (FileRun || items.empty()) return;
    if (std::any_of(items.begin(), items.end(), IsMember0)) {
        LangMessageBox(GetText(TextId::kLinkFromColumn1), MB_ICONERROR, MB_OK);
        return;
    }
    // Only files known to be identical byte for byte are linked; similar ones are marked.
    if (!OwnerScan->Criteria.ExactContent) {
        for (TScanItem* item : items)
            item->DisplayInfo->DisplayState = kDisplayError;
        Invalidate();
        LangMessageBox(GetText(TextId::kLinkFailed), MB_ICONWARNING, MB_OK);
        return;
    }
    if (!ConfirmCommand(hard ? TextId::kConfirmHardLinks : TextId::kConfirmSymLinks, items)) return;
    if (!RunYesNoRepeat)
        RunYesNoRepeat = [this](const QString& text, const QString& fileName, bool& noMore) {
            TfYesNoRepeat dialog(this, Host.Theme());
            dialog.lMsg->setText(text);
            dialog.leFileName->setText(fileName);
            dialog.NoMoreQuestion = &noMore;
            return dialog.exec();
        };
    // The worker finds the files of root's, which the user is asked about one by one.
    struct TOwners {
        std::vector<QByteArray> Paths;
        std::vector<char> Root;
    };
    auto owners = std::make_shared<TOwners>();
    for (TScanItem* item : items)
        owners->Paths.push_back(GetFilePath(item->File));
    PrepareFileCommand(
        hard ? TFileCommand::HardLinks : TFileCommand::SymbolicLinks,
        GetText(hard ? kHardLinksText : kSymbolicLinksText),
        [owners](const std::atomic<bool>& cancel) {
            for (const QByteArray& path : owners->Paths) {
                if (cancel.load()) return;
                struct stat st {};
                owners->Root.push_back(::lstat(path.constData(), &st) == 0 && st.st_uid == 0);
            }
        },
        [this, items, owners] {
            bool noMoreQuestion = false;
            int repeated = TfYesNoRepeat::kYes;
            std::vector<TFileJob> jobs;
            for (std::size_t i = 0; i < items.size(); ++i) {
                TScanItem* item = items[i];
                TFileJob job;
                job.Item = item;
                job.Path = owners->Paths[i];
                if (owners->Root[i]) {
                    const int answer = noMoreQuestion ? repeated
                                                      : RunYesNoRepeat(GetText(TextId::kLinkSystemFile),
                                                                       PathText(job.Path), noMoreQuestion);
                    if (answer != TfYesNoRepeat::kYes && answer != TfYesNoRepeat::kNo)
                        return; // Abort: nothing done
                    repeated = answer;
                    if (answer == TfYesNoRepeat::kNo) continue;
                }
                TScanItem* master = nullptr;
                {
                    TGroupItems::TLockGuard guard(*item->Group, true);
                    master = item->Group->Item(0);
                }
                job.Target = GetFilePath(master->File);
                job.Checks.push_back(CheckOf(item));
                // The master must still be there: it is the one copy a link leaves.
                job.Checks.back().Kept = {KeptOf(master)};
                job.Checks.push_back(CheckOf(master, true));
                jobs.push_back(std::move(job));
            }
            ProceedFileCommand(std::move(jobs));
        });
}

void TScanDrawGrid::StartFileCommand(TFileCommand command, std::vector<TFileJob> jobs, const QString& label) {
    if (jobs.empty()) return;
    const int count = static_cast<int>(jobs.size());
    FileRun = std::make_unique<TFileCommandRun>(command, std::move(jobs), Host.Options().IgnoreReadOnly);
    FileLabel = label;
    ShowFileProgress(count);
    FileRun->Start();
}

void TScanDrawGrid::PrepareFileCommand(TFileCommand command, const QString& label, TPrepareStep prepare,
                                       std::function<void()> prepared) {
    FileRun =
        std::make_unique<TFileCommandRun>(command, std::vector<TFileJob>{}, Host.Options().IgnoreReadOnly);
    FileRun->Prepare = std::move(prepare);
    FilePrepared = std::move(prepared);
    FileLabel = label;
    ShowFileProgress(0); // busy until the jobs are known
    FileRun->Start();
}

void TScanDrawGrid::ProceedFileCommand(std::vector<TFileJob> jobs, const QByteArray& noteFolder,
                                       std::function<bool(std::vector<TMadeFolder>* made)> opening,
                                       std::function<void()> openingFailed) {
    if (jobs.empty()) return;
    const int count = static_cast<int>(jobs.size());
    FileRun->NoteFolder = noteFolder;
    FileOpeningFailed = std::move(openingFailed);
    FileRun->Proceed(std::move(jobs), std::move(opening));
    ShowFileProgress(count);
}

void TScanDrawGrid::ShowFileProgress(int count) {
    // Not modal: a modal QProgressDialog pumps events inside setValue.
    FileProgress = new QProgressDialog(FileLabel, GetText(kCancelText), 0, count, this);
    FileProgress->setMinimumDuration(kProgressDelayMs);
    FileProgress->setAutoClose(false);
    FileProgress->setAutoReset(false);
    FileProgress->setValue(0); // shown once kProgressDelayMs passes
    connect(FileProgress, &QProgressDialog::canceled, this, [this] {
        if (FileRun) FileRun->Cancel();
    });
    if (!FileTimer) {
        FileTimer = new QTimer(this);
        connect(FileTimer, &QTimer::timeout, this, &TScanDrawGrid::FileCommandTick);
    }
    FileTimer->start(kTickMs);
}

void TScanDrawGrid::EndFileCommand() {
    FileTimer->stop();
    FileTimer->deleteLater(); // its signal is still on the stack
    FileTimer = nullptr;
    delete FileProgress;
    FileProgress = nullptr;
    FilePrepared = nullptr;
}

// Until the run is prepared the window only shows that it works; a cancel, or a preparation that failed,
// lets the run go at once (it changed nothing). Once prepared, the questions are asked without the
// progress or its tick; the jobs, if any, then show their own.
void TScanDrawGrid::PreparationTick() {
    if (FileRun->CancelAsked() || (FileRun->Done() && !FileRun->Prepared())) {
        EndFileCommand();
        EndFileCommandRun(std::move(FileRun), 0);
        LangMessageBox(GetText(TextId::kOperationTerminated), MB_ICONINFORMATION, MB_OK);
        return;
    }
    if (!FileRun->Prepared()) return;
    FileTimer->stop();
    delete FileProgress;
    FileProgress = nullptr;
    const std::function<void()> prepared = std::move(FilePrepared);
    FilePrepared = nullptr;
    prepared(); // ProceedFileCommand, or nothing to do
    if (FileProgress) return;
    EndFileCommand();
    EndFileCommandRun(std::move(FileRun), 0);
}

void TScanDrawGrid::FileCommandTick() {
    if (!FileRun) return;
    // The command's questions and its outcome show over its own page: while another page is shown they
    // wait for it (a page that goes takes them along).
    const bool otherPage = window()->isVisible() && !isVisible();
    if (FilePrepared) {
        if (otherPage && FileRun->Prepared() && !FileRun->CancelAsked()) return;
        PreparationTick();
        return;
    }
    FileProgress->setValue(FileRun->JobsDone());
    if (FileRun->Done() && !otherPage) FinishFileCommand();
}

void TScanDrawGrid::FinishFileCommand() {
    EndFileCommand();
    FileRun->Join();
    const std::unique_ptr<TFileCommandRun> run = std::move(FileRun);
    const std::function<void()> openingFailed = std::move(FileOpeningFailed);
    FileOpeningFailed = nullptr;
    if (run->OpeningFailed()) {
        if (openingFailed) openingFailed();
        return;
    }
    QStringList reasons;
    int cancelled = 0;
    int marked = 0;         // failures marked on their items
    int targetFailures = 0; // copies that failed at the target, their sources untouched
    std::unordered_set<TGroupItems*> touched;
    for (TFileJob& job : run->Jobs) {
        std::vector<TScanItem*> items;
        if (job.Item) items.push_back(job.Item);
        if (job.Status.Result == TFileOpResult::Cancelled) {
            ++cancelled;
            continue;
        }
        if (!job.Status.Ok()) {
            // Named where it failed: the target of a copy or a move, else the file itself.
            reasons << PathText(job.Status.At.isEmpty() ? job.Path : job.Status.At) + " : " +
                           UserFileOpReason(job.Status);
            if (run->Command == TFileCommand::Copy && !SourceNotAsListed(job.Status)) {
                ++targetFailures;
                continue;
            }
            ++marked;
            if (!job.Item) // a folder: its selected files are marked, not the others checked with them
                for (const TFileCheck& check : job.Checks)
                    for (TScanItem* item : job.FolderItems)
                        if (!check.MayBeReadOnly && GetFilePath(item->File) == check.Path)
                            items.push_back(item);
            for (TScanItem* item : items)
                item->DisplayInfo->DisplayState = kDisplayError;
            continue;
        }
        switch (run->Command) {
        case TFileCommand::Delete:
        case TFileCommand::DeleteFolder:
            for (TScanItem* item : job.Item ? items : job.FolderItems) {
                item->DisplayInfo->DisplayState = kDisplayDeleted;
                touched.insert(item->Group);
            }
            break;
        case TFileCommand::Move:
            job.Item->DisplayInfo->DisplayState = kDisplayMoved;
            touched.insert(job.Item->Group);
            break;
        case TFileCommand::Copy:
            break;
        case TFileCommand::SymbolicLinks:
        case TFileCommand::HardLinks: {
            TItemFile& file = job.Item->File;
            if (S_ISLNK(job.After.st_mode)) {
                // The contents the link was made for: a write to the target since is not the command's.
                const struct stat& contents = job.LinkedContents;
                file.RealSize = static_cast<std::uint64_t>(contents.st_size);
                file.ContentWriteTime = FileTimeFromTimespec(contents.st_mtim);
                file.ContentChangeTime = FileTimeFromTimespec(contents.st_ctim);
                file.Attributes |= kFileAttributeReparsePoint;
                file.FinalPath = std::make_unique<QByteArray>(job.LinkedPath);
            } else {
                file.Attributes &= ~kFileAttributeReparsePoint;
                file.FinalPath.reset();
            }
            job.Item->DisplayInfo->DisplayState = 0;
            break;
        }
        }
        // The file as the command left it: the link in its place, or the file at its new place.
        if (job.Item && job.After.st_ino != 0) {
            TFileIdentity left = EntryIdentity(job.After);
            left.BirthTime = job.AfterBirthTime;
            SetItemIdentity(job.Item->File, left);
        }
    }
    // Other names of the inodes the steps changed (the master of a hard link above all).
    if (!run->OwnChanges.Empty())
        for (TGroupItems* group : ShownGroups)
            for (TScanItem* member : Members(group)) {
                const TFileIdentity now = run->OwnChanges.Current(ItemIdentity(member->File));
                if (now != ItemIdentity(member->File)) SetItemIdentity(member->File, now);
            }
    Invalidate();
    const TCommandTexts texts = TextsOf(run->Command);
    if (!reasons.isEmpty()) {
        if (reasons.size() > kMaxReasonLines) {
            const int more = static_cast<int>(reasons.size()) - kMaxReasonLines;
            reasons = reasons.mid(0, kMaxReasonLines);
            reasons << QStringLiteral("… (+%1)").arg(more);
        }
        // The failure texts say the files carry a mark: a copy whose sources are all untouched says
        // otherwise.
        const int failed = marked == 0 && targetFailures > 0 ? TextId::kCreateFailed : texts.Failed;
        LangMessageBox(GetText(failed) + "\r\n\r\n" + reasons.join("\r\n"), MB_ICONWARNING, MB_OK);
    } else {
        LangMessageBox(GetText(cancelled ? TextId::kOperationTerminated : texts.Complete), MB_ICONINFORMATION,
                       MB_OK);
    }
    if (!run->LeftBehind.empty()) {
        QStringList left;
        for (const TFileOpStatus& status : run->LeftBehind)
            left << UserFileOpDetail(status);
        LangMessageBox(GetText(TextId::kLeftoversNamed) + "\r\n\r\n" + left.join("\r\n"), MB_ICONWARNING,
                       MB_OK);
    }
    if (!run->Noted.Ok())
        LangMessageBox(
            GetTextFmt2(TextId::kMovedNoteFailed, PathText(run->NoteFolder), UserMovedListReason(run->Noted)),
            MB_ICONWARNING, MB_OK);
    touched.erase(nullptr);
    ReplaceGoneMasters(std::vector<TGroupItems*>(touched.begin(), touched.end()));
}

void TScanDrawGrid::ReplaceGoneMasters(const std::vector<TGroupItems*>& groups) {
    std::vector<TGroupItems*> gone;
    for (TGroupItems* group : groups) {
        TGroupItems::TLockGuard guard(*group, true);
        if (group->Count() > 0 && !IsActive(group->Item(0))) gone.push_back(group);
    }
    // Only a group with an active member left can have its master replaced.
    gone.erase(
        std::remove_if(gone.begin(), gone.end(), [](TGroupItems* g) { return !GetFirstActiveItem(g); }),
        gone.end());
    if (gone.empty()) return;
    if (Ask(GetText(gone.size() == 1 ? TextId::kMasterDeleted : TextId::kMastersDeleted), MB_ICONQUESTION) !=
        IDYES)
        return;
    // The first active member takes the place, then the pool's rule chooses among the active ones.
    for (TGroupItems* group : gone) {
        TScanItem* first = GetFirstActiveItem(group);
        if (!first) continue;
        group->SetReferent(first, true);
        for (TScanItem* member : Members(group))
            if (member != first && IsActive(member)) group->ChooseReferent(member, true);
    }
    SettleMasters(gone);
    Invalidate();
}

} // namespace nsScan
