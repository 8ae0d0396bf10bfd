// The grid's commands that delete, move, copy and link, on a real tree with a
// private trash: one table of command x situation -> disk, state, messages.
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/FileLock.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "grid/RenameDialogs.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"
#include "tests/support/LockHolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

using namespace gridtest;

namespace {

// Make chowns every file it writes to this uid only when the effective uid is 0, so a root run
// works on a tree that is not root's, while an unprivileged run leaves the runner as owner.
constexpr uid_t kUserId = 1000; // the tree's owner, so that only the root-owned case asks 11488
// The default bytes of master and duplicate: the cases that alter the duplicate compare it against
// kData plus "more" or against otherBytes, which has the same length of 15 bytes.
const QByteArray kData = "the same bytes\n";

// A folder on another file system (a tmpfs mounted for the test), or empty.
class TOtherVolume {
public:
    // The tmpfs is mounted only when the temporary folder exists and the mount call succeeds,
    // which needs the privilege to mount. On any failure path_ stays empty, and the test skips the
    // cases that need a second file system.
    TOtherVolume() {
        if (dir_.isValid() &&
            ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, "size=8m") == 0)
            path_ = QFile::encodeName(dir_.path());
    }
    // The detached unmount runs in the body, before the member dir_ is destroyed, so the tmpfs is
    // gone before QTemporaryDir removes the folder it was mounted on.
    ~TOtherVolume() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH);
    }
    // An empty result means no second file system is available.
    const QByteArray& Path() const { return path_; }

private:
    QTemporaryDir dir_;
    // Set only after a successful mount, so it also serves as the mounted flag that the destructor
    // checks.
    QByteArray path_;
};

// The runner's home in the password database is home while the object lives: a
// copy of /etc/passwd, so changed, bound over it in a mount namespace of the
// test's own (the system's file is never touched).
class TPasswdHome {
public:
    // The copy of /etc/passwd is written to the copy path with the home field of each line for the
    // real uid replaced, then bind-mounted over /etc/passwd. Mounted reports whether all of this
    // worked; callers skip when it is false.
    TPasswdHome(const QByteArray& copy, const QByteArray& home) {
        // Being static, the unshare and the switch of "/" to recursive private run once per
        // process, and later objects reuse that namespace. The private propagation keeps the bind
        // mount from reaching the system's mount namespace.
        static const bool ownNamespace =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        QFile system("/etc/passwd");
        // Without a namespace of the test's own, or without a readable system file, nothing is
        // mounted and Mounted stays false.
        if (!ownNamespace || !system.open(QIODevice::ReadOnly)) return;
        QList<QByteArray> lines = system.readAll().split('\n');
        for (QByteArray& line : lines) {
            QList<QByteArray> fields = line.split(':');
            // A passwd line has seven colon-separated fields, with the uid third and the home
            // folder sixth. Lines of any other shape, and other users' lines, are copied
            // unchanged.
            if (fields.size() == 7 && fields[2] == QByteArray::number(::getuid())) {
                fields[5] = home;
                line = fields.join(':');
            }
        }
        QFile out(QFile::decodeName(copy));
        // Mounted becomes true only if the copy was opened, received at least one byte, was
        // flushed, and the bind mount succeeded. Each step short-circuits the next.
        Mounted = out.open(QIODevice::WriteOnly) && out.write(lines.join('\n')) > 0 && out.flush() &&
                  ::mount(copy.constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0;
    }
    // The detached unmount restores the system's file in this namespace even if something still
    // holds the copy open.
    ~TPasswdHome() {
        if (Mounted) ::umount2("/etc/passwd", MNT_DETACH);
    }
    // Copying is deleted so that exactly one object owns the unmount.
    TPasswdHome(const TPasswdHome&) = delete;
    TPasswdHome& operator=(const TPasswdHome&) = delete;
    bool Mounted = false;
};

// Each value selects the setup steps that CommandOnATree applies around the same master and
// duplicate pair.
enum class TSituation {
    Plain,
    Changed,          // the duplicate was written to after the scan
    HardLink,         // the duplicate is a hard link of the master
    SymLink,          // the duplicate is a symbolic link to the master
    ReadOnlyOff,      // the duplicate is read-only, "IgnoreReadOnly" off
    ReadOnlyOn,       // the same, the setting on
    TargetTaken,      // the target name exists already
    OtherVolume,      // the target lies on another file system
    NoTrash,          // the trash folder cannot be made
    Similar,          // a scan of similar files, not of identical contents
    MasterToo,        // three files; master and duplicate selected
    LastCopyNo,       // both files of the group selected; 11297 answered No
    LastCopyYes,      // the same, answered Yes twice
    RootOwned,        // the duplicate belongs to root; 11488 answered No
    RootOwnedYes,     // the same, answered Yes
    FolderOfMaster,   // the duplicate's folder holds the master
    FolderStorage,    // the duplicate's folder is the storage folder
    FolderHome,       // the duplicate's folder is the home folder
    FolderPasswdHome, // the same, HOME unset: the password database's home
    FolderMount,      // the duplicate lies at the root of a file system
    KeptGone,         // the master was deleted after the scan; 11297 answered No
    KeptEdited,       // the master was written to after the scan; 11297 answered No
    KeptInError,      // the master is shown in error (state 5); 11297 answered No
    SameSizeTime,     // the duplicate's bytes replaced after the scan, size and time kept
    SwappedFolder,    // the duplicate's folder swapped for a link to a folder with a look-alike
    OtherUser,        // the duplicate is another user's, mode 0644, in a folder of mode 0777
    DupPrivate,       // the duplicate is 0600, the master 0644
};

// The expected effect on disk, checked case by case by the switch at the end of CommandOnATree.
enum class TDisk { Intact, Trashed, Moved, Copied, SymLinked, HardLinked, FolderTrashed };

using TCommand = void (TScanDrawGrid::*)();

// One row of the table, and one test instance named after name.
struct Case {
    const char* name;
    TCommand command;
    TSituation situation;
    // This is compared with the duplicate item's DisplayState once the command has ended.
    std::uint8_t state; // of the duplicate afterwards
    TDisk disk;
    // These are compared, in order, with IdOfBox of every message box text the command shows.
    std::vector<int> boxes; // text ids in order; -1 a box of refused folders
};

// The text id whose text begins the box, its %0% and %1% taking anything, or -1.
int IdOfBox(const QString& text) {
    // A box whose text matches none of these ids records -1. The folder refusal boxes record -1 in
    // the table, so their texts match none of them.
    return TextIdOf(text, {TextId::kConfirmTrash,
                           TextId::kConfirmMove,
                           TextId::kConfirmCopy,
                           TextId::kConfirmSymLinks,
                           TextId::kConfirmHardLinks,
                           TextId::kDeleteFailed,
                           TextId::kMoveFailed,
                           TextId::kCopyFailed,
                           TextId::kCreateFailed,
                           TextId::kCopyComplete,
                           TextId::kDeleteComplete,
                           TextId::kMoveComplete,
                           TextId::kDeleteFoldersQuestion,
                           TextId::kDeleteFoldersComplete,
                           TextId::kLastCopies,
                           TextId::kLastCopiesMove,
                           TextId::kMasterDeleted,
                           TextId::kMastersDeleted,
                           TextId::kLinkFromColumn1,
                           TextId::kLinkFailed,
                           TextId::kOperationTerminated,
                           TextId::kNoStorageFolder});
}

// These are pointers to members, invoked on the grid as (grid.*c.command)().
const TCommand kDelete = &TScanDrawGrid::miDeleteClick;
const TCommand kDeleteSelected = &TScanDrawGrid::miDeleteSelectedClick;
const TCommand kDeleteFolder = &TScanDrawGrid::miDeleteSelectedFolderClick;
const TCommand kToStorage = &TScanDrawGrid::miMoveToStorageClick;
const TCommand kToFolder = &TScanDrawGrid::miMoveToFolderClick;
const TCommand kCopy = &TScanDrawGrid::miCopySelectedClick;
const TCommand kSymLinks = &TScanDrawGrid::miReplaceWithSymLinksClick;
const TCommand kHardLinks = &TScanDrawGrid::miReplaceWithHardLinksClick;

using S = TSituation;
using D = TDisk;
// The state an item keeps when a command leaves it alone.
constexpr std::uint8_t kNormal = 0;

// Each command that changes files asks once first, naming the count and the volume.
constexpr int kTrash = TextId::kConfirmTrash;
constexpr int kMoveTo = TextId::kConfirmMove;
constexpr int kCopyTo = TextId::kConfirmCopy;
constexpr int kSymLinked = TextId::kConfirmSymLinks;
constexpr int kHardLinked = TextId::kConfirmHardLinks;

// The rows are grouped by situation: plain runs of each command, files changed since the scan,
// links, permissions, taken targets, a second file system, a missing trash, similar pairs, a
// master among the sources, last copies, root's files and refused folders. Rows for the similar
// pairs and for links with the master selected expect no confirmation box, because the command
// refuses before it asks.
const Case kCases[] = {
    {"delete", kDelete, S::Plain, kDisplayDeleted, D::Trashed, {kTrash, TextId::kDeleteComplete}},
    {"delete selected",
     kDeleteSelected,
     S::Plain,
     kDisplayDeleted,
     D::Trashed,
     {kTrash, TextId::kDeleteComplete}},
    {"move to storage", kToStorage, S::Plain, kDisplayMoved, D::Moved, {kMoveTo, TextId::kMoveComplete}},
    {"move to a folder", kToFolder, S::Plain, kDisplayMoved, D::Moved, {kMoveTo, TextId::kMoveComplete}},
    {"copy", kCopy, S::Plain, kNormal, D::Copied, {kCopyTo, TextId::kCopyComplete}},
    {"symbolic links",
     kSymLinks,
     S::Plain,
     kNormal,
     D::SymLinked,
     {kSymLinked, TextId::kOperationTerminated}},
    {"hard links", kHardLinks, S::Plain, kNormal, D::HardLinked, {kHardLinked, TextId::kOperationTerminated}},
    {"delete folder",
     kDeleteFolder,
     S::Plain,
     kDisplayDeleted,
     D::FolderTrashed,
     {TextId::kDeleteFoldersQuestion, TextId::kDeleteFoldersComplete}},

    {"delete, changed", kDelete, S::Changed, kDisplayError, D::Intact, {kTrash, TextId::kDeleteFailed}},
    {"move, changed", kToStorage, S::Changed, kDisplayError, D::Intact, {kMoveTo, TextId::kMoveFailed}},
    {"copy, changed", kCopy, S::Changed, kDisplayError, D::Intact, {kCopyTo, TextId::kCopyFailed}},
    {"hard links, changed",
     kHardLinks,
     S::Changed,
     kDisplayError,
     D::Intact,
     {kHardLinked, TextId::kLinkFailed}},
    {"delete folder, changed",
     kDeleteFolder,
     S::Changed,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFoldersQuestion, TextId::kDeleteFailed}},
    {"delete, same size and time, other bytes",
     kDelete,
     S::SameSizeTime,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"move, same size and time, other bytes",
     kToStorage,
     S::SameSizeTime,
     kDisplayError,
     D::Intact,
     {kMoveTo, TextId::kMoveFailed}},
    {"delete, folder swapped for a link",
     kDelete,
     S::SwappedFolder,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"links, folder swapped for a link",
     kSymLinks,
     S::SwappedFolder,
     kDisplayError,
     D::Intact,
     {kSymLinked, TextId::kLinkFailed}},

    {"delete, hard link of the master",
     kDeleteSelected,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"move, hard link of the master",
     kToStorage,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {kMoveTo, TextId::kMoveFailed}},
    {"symbolic links, hard link of the master",
     kSymLinks,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {kSymLinked, TextId::kLinkFailed}},
    {"delete, symbolic link to the master",
     kDelete,
     S::SymLink,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"move, symbolic link to the master",
     kToFolder,
     S::SymLink,
     kDisplayError,
     D::Intact,
     {kMoveTo, TextId::kMoveFailed}},

    {"delete, read-only, setting off",
     kDelete,
     S::ReadOnlyOff,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"links, read-only, setting off",
     kSymLinks,
     S::ReadOnlyOff,
     kDisplayError,
     D::Intact,
     {kSymLinked, TextId::kLinkFailed}},
    {"copy, read-only, setting off",
     kCopy,
     S::ReadOnlyOff,
     kNormal,
     D::Copied,
     {kCopyTo, TextId::kCopyComplete}},
    {"delete, read-only, setting on",
     kDelete,
     S::ReadOnlyOn,
     kDisplayDeleted,
     D::Trashed,
     {kTrash, TextId::kDeleteComplete}},
    {"move, read-only, setting on",
     kToStorage,
     S::ReadOnlyOn,
     kDisplayMoved,
     D::Moved,
     {kMoveTo, TextId::kMoveComplete}},
    {"delete, another user's file",
     kDelete,
     S::OtherUser,
     kDisplayError,
     D::Intact,
     {kTrash, TextId::kDeleteFailed}},
    {"links, another user's file",
     kSymLinks,
     S::OtherUser,
     kDisplayError,
     D::Intact,
     {kSymLinked, TextId::kLinkFailed}},
    {"hard links, a private duplicate",
     kHardLinks,
     S::DupPrivate,
     kDisplayError,
     D::Intact,
     {kHardLinked, TextId::kLinkFailed}},
    {"symbolic links, a private duplicate",
     kSymLinks,
     S::DupPrivate,
     kNormal,
     D::SymLinked,
     {kSymLinked, TextId::kOperationTerminated}},

    {"move to storage, target taken",
     kToStorage,
     S::TargetTaken,
     kDisplayError,
     D::Intact,
     {kMoveTo, TextId::kMoveFailed}},
    {"move to a folder, target taken",
     kToFolder,
     S::TargetTaken,
     kDisplayError,
     D::Intact,
     {kMoveTo, TextId::kMoveFailed}},
    {"copy, target taken", kCopy, S::TargetTaken, kNormal, D::Intact, {kCopyTo, TextId::kCreateFailed}},

    {"move to storage across file systems",
     kToStorage,
     S::OtherVolume,
     kDisplayMoved,
     D::Moved,
     {kMoveTo, TextId::kMoveComplete}},
    {"copy across file systems", kCopy, S::OtherVolume, kNormal, D::Copied, {kCopyTo, TextId::kCopyComplete}},

    {"delete, no trash", kDelete, S::NoTrash, kDisplayError, D::Intact, {kTrash, TextId::kDeleteFailed}},
    {"delete folder, no trash",
     kDeleteFolder,
     S::NoTrash,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFoldersQuestion, TextId::kDeleteFailed}},

    {"symbolic links, similar pair", kSymLinks, S::Similar, kDisplayError, D::Intact, {TextId::kLinkFailed}},
    {"hard links, similar pair", kHardLinks, S::Similar, kDisplayError, D::Intact, {TextId::kLinkFailed}},

    {"delete, master among the sources",
     kDeleteSelected,
     S::MasterToo,
     kDisplayDeleted,
     D::Trashed,
     {kTrash, TextId::kDeleteComplete, TextId::kMasterDeleted}},
    {"move, master among the sources",
     kToStorage,
     S::MasterToo,
     kDisplayMoved,
     D::Moved,
     {kMoveTo, TextId::kMoveComplete, TextId::kMasterDeleted}},
    {"links, master among the sources",
     kSymLinks,
     S::MasterToo,
     kNormal,
     D::Intact,
     {TextId::kLinkFromColumn1}},

    {"delete, 11297 answered No",
     kDeleteSelected,
     S::LastCopyNo,
     kNormal,
     D::Intact,
     {kTrash, TextId::kLastCopies}},
    {"move, the last copies' question answered No",
     kToStorage,
     S::LastCopyNo,
     kNormal,
     D::Intact,
     {kMoveTo, TextId::kLastCopiesMove}},
    {"delete, 11297 answered Yes",
     kDeleteSelected,
     S::LastCopyYes,
     kDisplayDeleted,
     D::Trashed,
     {kTrash, TextId::kLastCopies, TextId::kDeleteComplete}},
    {"delete, the kept file deleted after the scan",
     kDelete,
     S::KeptGone,
     kNormal,
     D::Intact,
     {kTrash, TextId::kLastCopies}},
    {"move, the kept file deleted after the scan",
     kToStorage,
     S::KeptGone,
     kNormal,
     D::Intact,
     {kMoveTo, TextId::kLastCopiesMove}},
    {"delete, the kept file written after the scan",
     kDelete,
     S::KeptEdited,
     kNormal,
     D::Intact,
     {kTrash, TextId::kLastCopies}},
    {"delete, the kept file shown in error",
     kDelete,
     S::KeptInError,
     kNormal,
     D::Intact,
     {kTrash, TextId::kLastCopies}},

    {"links, root's file, answered No", kSymLinks, S::RootOwned, kNormal, D::Intact, {kSymLinked}},
    {"links, root's file, answered Yes",
     kSymLinks,
     S::RootOwnedYes,
     kNormal,
     D::SymLinked,
     {kSymLinked, TextId::kOperationTerminated}},
    {"delete folder holding the master", kDeleteFolder, S::FolderOfMaster, kNormal, D::Intact, {-1}},
    {"delete folder, the storage folder", kDeleteFolder, S::FolderStorage, kNormal, D::Intact, {-1}},
    {"delete folder, home", kDeleteFolder, S::FolderHome, kNormal, D::Intact, {-1}},
    {"delete folder, home without HOME", kDeleteFolder, S::FolderPasswdHome, kNormal, D::Intact, {-1}},
    {"delete folder, a mount root", kDeleteFolder, S::FolderMount, kNormal, D::Intact, {-1}},
};

// Each instance gets a fresh temporary tree. XDG_DATA_HOME points inside it, so the trash the
// commands use is root/xdg/Trash and never the runner's own.
class FileCommandsTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        // The data folder is made 0700 before any command runs. The NoTrash case then puts a plain
        // file where the trash folder would go.
        ASSERT_TRUE(MakeFolders(root + "/xdg", 0700));
    }
    void TearDown() override {
        // The handler captures locals of the finished test, so it is cleared before the next test
        // can show a box.
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }

    // Parent folders are made first, so any path under root can be written in one call. The path
    // is returned so calls can be nested, as in Add(pool, Make(...)).
    QByteArray Make(const QByteArray& path, const QByteArray& data = kData) {
        MakeFolders(path.left(path.lastIndexOf('/')), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        // This runs only as root, so that the tree belongs to kUserId and not to the user running
        // the commands.
        if (::geteuid() == 0) ::chown(path.constData(), kUserId, kUserId);
        return path;
    }

    // The item of a file as the scan lists it.
    static TScanItem* Add(TFakePool& pool, const QByteArray& path) {
        const struct stat st = LStat(path);
        TFoundFile f;
        f.Folder = path.left(path.lastIndexOf('/'));
        f.Name = path.mid(path.lastIndexOf('/') + 1);
        SetListedEntry(f, st);
        // A link entry carries the reparse-point attribute, which the listing of a real scan would
        // give it.
        if (S_ISLNK(st.st_mode)) f.Attributes = kFileAttributeReparsePoint;
        return pool.AddItem(0, f);
    }

    QTemporaryDir dir;
    QByteArray root;
    QByteArray oldXdg;
};

TEST_P(FileCommandsTest, CommandOnATree) {
    const Case& c = GetParam();
    // This is decided once and used both for skipping and for the IgnoreReadOnly choice below.
    const bool root_user = ::geteuid() == 0;
    // Changing a file's owner to root or to another uid needs an effective uid of 0.
    if ((c.situation == S::RootOwned || c.situation == S::RootOwnedYes || c.situation == S::OtherUser) &&
        !root_user)
        GTEST_SKIP() << "a file of root's or of another user needs root to make";
    // Every case constructs the volume, but only OtherVolume and FolderMount depend on it.
    TOtherVolume other;
    if ((c.situation == S::OtherVolume || c.situation == S::FolderMount) && other.Path().isEmpty())
        GTEST_SKIP() << "no tmpfs could be mounted for a second file system";

    const QByteArray master = Make(root + "/tree/a/m.bin");
    QByteArray dup = root + "/tree/b/d.bin";
    // FolderOfMaster places the duplicate beside the master in a/, so the folder to delete holds
    // the master.
    if (c.situation == S::FolderOfMaster) dup = root + "/tree/a/d.bin";
    // FolderMount places the duplicate at the top of the tmpfs, so its folder is a mount root.
    if (c.situation == S::FolderMount) dup = other.Path() + "/d.bin";
    const QByteArray oldHome = qgetenv("HOME");
    // HOME names the duplicate's folder only in FolderHome. The scope guard restores it on every
    // exit, skips included.
    if (c.situation == S::FolderHome) qputenv("HOME", root + "/tree/b");
    const TScopeExit restoreHome([&] { qputenv("HOME", oldHome); });
    std::unique_ptr<TPasswdHome> passwdHome;
    // The passwd entry's home is set to b and HOME is unset, so the command must find the home
    // folder through the password database.
    if (c.situation == S::FolderPasswdHome) {
        passwdHome = std::make_unique<TPasswdHome>(root + "/passwd", root + "/tree/b");
        if (!passwdHome->Mounted) GTEST_SKIP() << "no password database of the test's own could be mounted";
        qunsetenv("HOME");
    }
    // A hard link shares the master's inode, and a symbolic link names the master's absolute path.
    // Both need the folder b, which Make would otherwise create.
    if (c.situation == S::HardLink) {
        MakeFolders(root + "/tree/b", 0755);
        ASSERT_EQ(::link(master.constData(), dup.constData()), 0);
    } else if (c.situation == S::SymLink) {
        MakeFolders(root + "/tree/b", 0755);
        ASSERT_EQ(::symlink(master.constData(), dup.constData()), 0);
    } else {
        Make(dup);
    }
    // A non-duplicate in b, so a folder delete must take it too, as D::FolderTrashed checks.
    Make(root + "/tree/b/other.txt", "not a duplicate");
    // Only MasterToo has a third file in c/. It stays unselected and becomes the kept copy once
    // the master is deleted or moved.
    const QByteArray third = c.situation == S::MasterToo ? Make(root + "/tree/c/e.bin") : QByteArray();
    if (c.situation == S::RootOwned || c.situation == S::RootOwnedYes) {
        ::chown(dup.constData(), 0, 0);
        ::chown(master.constData(), 0, 0); // a symbolic link leads only to a file of the duplicate's owner
    }
    // Mode 0444 makes the duplicate read-only for its owner. The option set below decides whether
    // that stops the command.
    if (c.situation == S::ReadOnlyOff || c.situation == S::ReadOnlyOn) ::chmod(dup.constData(), 0444);
    // The folder becomes writable by everyone while the file belongs to another uid, so permission
    // on the folder alone must not decide.
    if (c.situation == S::OtherUser) {
        ::chmod((root + "/tree/b").constData(), 0777);
        ::chown(dup.constData(), 65534, 65534);
    }
    // The duplicate readable only by its owner, the master readable by all.
    if (c.situation == S::DupPrivate) {
        ::chmod(dup.constData(), 0600);
        ::chmod(master.constData(), 0644);
    }

    // FolderStorage makes the duplicate's own folder b the storage folder. OtherVolume places
    // storage on the tmpfs, and any other case uses root/storage.
    const QByteArray storage = c.situation == S::FolderStorage
                                   ? root + "/tree/b"
                                   : (c.situation == S::OtherVolume ? other.Path() : root) + "/storage";
    const QByteArray target = (c.situation == S::OtherVolume ? other.Path() : root) + "/target";
    // Both the storage target and the chosen-folder target already hold "theirs" at the very name
    // the move or copy would create.
    if (c.situation == S::TargetTaken) {
        Make(PlaceUnder(storage, dup), "theirs");
        Make(PlaceUnder(target, dup), "theirs");
    }
    if (c.situation == S::NoTrash) Make(root + "/xdg/Trash", "a file where the trash would be");

    // Only Similar scans by similar media and lists the pair in the image pool. Every other case
    // is an identical-contents scan of any file.
    TGridScan s(c.situation == S::Similar ? SimilarMedia(true, false, false) : IdenticalCrcCriteria(),
                {QFile::decodeName(root + "/tree")});
    TGridOptions options = s.host.Options();
    options.StorageFolder = QFile::decodeName(storage);
    // Run as root, the tree is another user's: read-only unless the setting lifts it.
    options.IgnoreReadOnly = c.situation == S::ReadOnlyOn ||
                             (root_user && c.situation != S::ReadOnlyOff && c.situation != S::OtherUser);
    s.host.SetOptions(options);
    const TMediaType type = c.situation == S::Similar ? mtImage : mtAnyFile;
    TFakePool& pool = s.Pool(type);
    TScanItem* masterItem = Add(pool, master);
    TScanItem* dupItem = Add(pool, dup);
    // The group lists the master first and the duplicate second. The third file, if any, joins the
    // same group afterwards.
    TGroupItems* group = pool.NewGroup(masterItem, dupItem);
    TScanItem* thirdItem = third.isEmpty() ? nullptr : Add(pool, third);
    if (thirdItem) group->AddToGroup(thirdItem, true);
    s.Add(type, {group});
    TScanDrawGrid& grid = s.Grid();
    // The duplicate must sit at the cell that the selection and the mouse position refer to, or
    // every later check would test the wrong item.
    ASSERT_EQ(grid.GetItemAtCell(1, 2), dupItem);

    ::usleep(20000); // what follows happens after the clock tick of the listing
    // Extra bytes change the size and modification time after the listing, so the command sees
    // that the file differs from what was scanned.
    if (c.situation == S::Changed) Make(dup, kData + "more");
    const QByteArray otherBytes = "other bytes!!!\n"; // as long as kData
    // Only the contents change: the original access and modification times are put back, so size
    // and times match the listing and only the bytes show the change.
    if (c.situation == S::SameSizeTime) {
        const struct stat before = LStat(dup);
        Make(dup, otherBytes);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, dup.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Every check on the path d.bin would pass through the link, so only the folder's identity
    // reveals the swap.
    if (c.situation == S::SwappedFolder) {
        // The folder goes aside; a link in its place leads to a file of the same name, size, time and bytes.
        const struct stat before = LStat(dup);
        ASSERT_EQ(::rename((root + "/tree/b").constData(), (root + "/tree/b.scanned").constData()), 0);
        Make(root + "/elsewhere/d.bin");
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        // The times are copied from the scanned file, so the look-alike matches it in name, size,
        // time and bytes.
        ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/elsewhere/d.bin").constData(), times, 0), 0);
        ASSERT_EQ(::symlink((root + "/elsewhere").constData(), (root + "/tree/b").constData()), 0);
    }
    // KeptGone and KeptEdited change the master after the scan. KeptInError only marks its item,
    // so in each the master no longer counts as a kept copy.
    if (c.situation == S::KeptGone) {
        ASSERT_EQ(::unlink(master.constData()), 0);
    }
    if (c.situation == S::KeptEdited) Make(master, "the same bytes, edited\n");
    if (c.situation == S::KeptInError) masterItem->DisplayInfo->DisplayState = kDisplayError;
    // These cases select the master as well: the selection starts one cell earlier, at the
    // master's cell.
    const bool both =
        c.situation == S::MasterToo || c.situation == S::LastCopyNo || c.situation == S::LastCopyYes;
    grid.SelectRange(both ? 1 : 2, 1, 2, 1);
    grid.MouseRow = 1;
    grid.MouseCol = 2;
    // This stands in for the folder dialog: it names target, creates it, and reports whether the
    // creation succeeded.
    grid.RunChooseFolder = [&](const QString&, QString& folder) {
        folder = QFile::decodeName(target);
        return MakeFolders(target, 0755);
    };
    int repeatQuestions = 0;
    // Only links to a file of root's should ask this. It is counted and checked for its text and
    // file name, and answered Yes only in RootOwnedYes.
    grid.RunYesNoRepeat = [&](const QString& text, const QString& fileName, bool&) {
        ++repeatQuestions;
        EXPECT_EQ(text, GetText(TextId::kLinkSystemFile));
        EXPECT_EQ(fileName, QFile::decodeName(dup));
        return c.situation == S::RootOwnedYes ? TfYesNoRepeat::kYes : TfYesNoRepeat::kNo;
    };
    std::vector<int> boxes;
    QStringList texts;
    // Every box is recorded by id and text. The last-copies questions are answered No unless the
    // case is LastCopyYes, and every other box is answered Yes, confirmations included.
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
        boxes.push_back(IdOfBox(text));
        texts << text;
        const bool lastCopies =
            text == GetText(TextId::kLastCopies) || text == GetText(TextId::kLastCopiesMove);
        if (lastCopies && c.situation != S::LastCopyYes) return IDNO;
        return IDYES;
    });

    (grid.*c.command)();
    // The command keeps running after the call returns, so events are pumped until
    // FileCommandRunning turns false.
    ASSERT_TRUE(PumpUntil([&] { return !grid.FileCommandRunning(); }));

    // On a mismatch, every text shown is printed, separated by rules.
    EXPECT_EQ(boxes, c.boxes) << texts.join("\n---\n").toStdString();
    EXPECT_EQ(dupItem->DisplayInfo->DisplayState, c.state);
    // The question about root's file comes exactly once in the two root-owned cases, and never
    // otherwise.
    EXPECT_EQ(repeatQuestions, c.situation == S::RootOwned || c.situation == S::RootOwnedYes ? 1 : 0);
    // The master is never touched, except when it was selected and deleted or moved.
    if (c.situation != S::MasterToo && c.situation != S::LastCopyYes && c.situation != S::KeptGone &&
        c.situation != S::KeptEdited) {
        EXPECT_EQ(Contents(master), kData);
        EXPECT_TRUE(S_ISREG(LStat(master).st_mode));
    }
    // The duplicate's name in the trash's files/ folder, under the test's XDG_DATA_HOME.
    const QByteArray trashed = root + "/xdg/Trash/files/d.bin";
    // The bytes an untouched duplicate must still hold: they differ from kData only in Changed and
    // SameSizeTime.
    const QByteArray dupData =
        c.situation == S::Changed ? kData + "more" : (c.situation == S::SameSizeTime ? otherBytes : kData);
    switch (c.disk) {
    case D::Intact:
        EXPECT_EQ(Contents(dup), dupData);
        // The duplicate stays a link only in SymLink, and no other case leaves a link in its
        // place.
        EXPECT_EQ(S_ISLNK(LStat(dup).st_mode), c.situation == S::SymLink);
        if (c.situation == S::HardLink) {
            EXPECT_EQ(LStat(dup).st_ino, LStat(master).st_ino);
        }
        if (c.situation == S::TargetTaken) {
            EXPECT_EQ(Contents(PlaceUnder(storage, dup)), "theirs");
            EXPECT_EQ(Contents(PlaceUnder(target, dup)), "theirs");
            // The refusal names the name that was taken, at the target, where the copy or move failed.
            const QString taken = PathText(PlaceUnder(c.command == kToStorage ? storage : target, dup));
            // The second box is the refusal. It must contain the taken path followed by " : ",
            // from storage for move-to-storage and from target otherwise.
            EXPECT_TRUE(texts.value(1).contains(taken + " : ")) << texts.value(1).toStdString();
        } else {
            // A move that failed leaves no folders it made.
            const QByteArray top = "/" + root.split('/').value(1);
            EXPECT_EQ(LStat(PlaceUnder(storage, top)).st_mode, 0u);
            EXPECT_EQ(LStat(PlaceUnder(target, top)).st_mode, 0u);
        }
        if (c.situation == S::SwappedFolder) {
            EXPECT_EQ(Contents(root + "/tree/b.scanned/d.bin"), kData);
        }
        break;
    case D::Trashed:
        // The duplicate's path is empty and the trash holds its original bytes.
        EXPECT_EQ(LStat(dup).st_mode, 0u);
        EXPECT_EQ(Contents(trashed), kData);
        break;
    case D::FolderTrashed:
        // The whole folder b went to the trash, the duplicate and other.txt alike.
        EXPECT_EQ(LStat(root + "/tree/b").st_mode, 0u);
        EXPECT_EQ(Contents(root + "/xdg/Trash/files/b/d.bin"), kData);
        EXPECT_EQ(Contents(root + "/xdg/Trash/files/b/other.txt"), "not a duplicate");
        break;
    case D::Moved: {
        EXPECT_EQ(LStat(dup).st_mode, 0u);
        const QByteArray moved = PlaceUnder(c.command == kToStorage ? storage : target, dup);
        EXPECT_EQ(Contents(moved), kData);
        if (c.command == kToStorage) {
            // The storage folder that move-to-storage creates ends up with mode 0700, on the tmpfs
            // as well.
            EXPECT_EQ(LStat(storage).st_mode & 0777, 0700u);
        }
        break;
    }
    case D::Copied:
        EXPECT_EQ(Contents(dup), kData);
        EXPECT_EQ(Contents(PlaceUnder(target, dup)), kData);
        break;
    case D::SymLinked: {
        // The duplicate is replaced by a link whose target is the master's absolute path, and
        // reading through it yields kData.
        ASSERT_TRUE(S_ISLNK(LStat(dup).st_mode));
        EXPECT_EQ(Contents(dup), kData);
        EXPECT_EQ(QFile::encodeName(QFile::symLinkTarget(QFile::decodeName(dup))), master);
        break;
    }
    case D::HardLinked:
        EXPECT_EQ(LStat(dup).st_ino, LStat(master).st_ino);
        break;
    }
    // Each of these situations must leave a log entry saying the file changed since the scan.
    if (c.situation == S::Changed || c.situation == S::SameSizeTime || c.situation == S::SwappedFolder) {
        EXPECT_TRUE(HasEntry(s.log.Entries(), {"changed since the scan"}));
    }
    // With the master deleted or moved, its item shows the same state as the duplicate, and the
    // unselected third file heads the group.
    if (c.situation == S::MasterToo && c.command != kSymLinks) {
        EXPECT_EQ(masterItem->DisplayInfo->DisplayState,
                  c.command == kToStorage ? kDisplayMoved : kDisplayDeleted);
        EXPECT_EQ(group->Item(0), thirdItem); // the kept file became the master
    }
    // Each folder refusal names its reason in the first box.
    const std::map<TSituation, QString> refusals = {{S::FolderOfMaster, "master"},
                                                    {S::FolderStorage, "storage folder"},
                                                    {S::FolderHome, "home folder"},
                                                    {S::FolderPasswdHome, "home folder"},
                                                    {S::FolderMount, "root of a file system"}};
    if (refusals.count(c.situation)) {
        EXPECT_TRUE(texts.value(0).contains(refusals.at(c.situation))) << texts.value(0).toStdString();
    }
}

// Instance names replace every non-alphanumeric character with '_', so "delete, changed" becomes
// "delete__changed". The cast to unsigned char keeps std::isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, FileCommandsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace

namespace {

// A command cut short, by Cancel or by the scan closing while it works: every
// file is either where it was or in the trash, and the item states say which.
TEST(FileCommandsStopTest, EveryFileIsWhereItsStateSays) {
    // The same run is stopped in two ways: by the progress dialog's Cancel, and by destroying the
    // whole scan while the command works.
    for (bool closeScan : {false, true}) {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        MakeFolders(root + "/tree", 0755);
        // With 300 pairs the command is still busy when the cancel or the close arrives. The check
        // on inTrash below depends on that.
        constexpr int kGroups = 300;
        auto s = std::make_unique<TGridScan>(IdenticalCrcCriteria(),
                                             QStringList{QFile::decodeName(root + "/tree")});
        TFakePool& pool = s->Pool(mtAnyFile);
        std::vector<QByteArray> paths;
        std::vector<TScanItem*> dups;
        std::vector<TGroupItems*> groups;
        for (int i = 0; i < kGroups; ++i) {
            QByteArray pair[2];
            TScanItem* items[2];
            for (int k = 0; k < 2; ++k) {
                // Pair i is written as "<i>m" and "<i>d" in the same folder, for example tree/7m
                // and tree/7d, and the trashed copy of tree/7d is Trash/files/7d.
                pair[k] = root + "/tree/" + QByteArray::number(i) + (k ? "d" : "m");
                QFile f(QFile::decodeName(pair[k]));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(kData);
                f.close();
                const struct stat st = LStat(pair[k]);
                TFoundFile found;
                found.Folder = root + "/tree";
                found.Name = pair[k].mid(pair[k].lastIndexOf('/') + 1);
                SetListedEntry(found, st);
                items[k] = pool.AddItem(0, found);
            }
            groups.push_back(pool.NewGroup(items[0], items[1]));
            paths.push_back(pair[1]);
            dups.push_back(items[1]);
        }
        s->Add(mtAnyFile, groups);
        std::vector<int> boxes;
        SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes.push_back(IdOfBox(text));
            return IDYES;
        });
        // Every cell except column 1 is selected, which is each group's duplicate, and all of them
        // are deleted.
        s->Grid().miSelectAllExceptCol1Click();
        s->Grid().miDeleteSelectedClick();
        ASSERT_TRUE(s->Grid().FileCommandRunning());
        std::vector<std::uint8_t> states;
        if (closeScan) {
            // Destroying the scan removes the items too, so item states are read only in the
            // Cancel branch. JoinEndedFileCommandRuns waits for the background run before the disk
            // is checked.
            s.reset(); // the grid cancels and waits for the file under way
            JoinEndedFileCommandRuns();
        } else {
            // The Cancel button is found as the only push button of the grid's progress dialog.
            auto* progress = s->Grid().findChild<QProgressDialog*>();
            ASSERT_NE(progress, nullptr);
            auto* cancel = progress->findChild<QPushButton*>();
            ASSERT_NE(cancel, nullptr);
            cancel->click();
            ASSERT_TRUE(PumpUntil([&] { return !s->Grid().FileCommandRunning(); }));
            EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmTrash, TextId::kOperationTerminated}));
            for (TScanItem* item : dups)
                states.push_back(item->DisplayInfo->DisplayState);
        }
        int inTrash = 0;
        for (int i = 0; i < kGroups; ++i) {
            const QByteArray trashed = root + "/xdg/Trash/files/" + QByteArray::number(i) + "d";
            // Exactly one of the two places may hold the duplicate: never both, never neither.
            const bool here = Contents(paths[i]) == kData, there = Contents(trashed) == kData;
            EXPECT_NE(here, there) << paths[i].constData();
            inTrash += there;
            if (!closeScan) {
                // The item state must agree with the disk: kDisplayDeleted where the file is in
                // the trash, 0 where it stayed.
                EXPECT_EQ(states[i], there ? kDisplayDeleted : 0) << paths[i].constData();
            }
            // Masters are never selected, so every one must be intact.
            EXPECT_EQ(Contents(root + "/tree/" + QByteArray::number(i) + "m"), kData);
        }
        if (!closeScan) {
            EXPECT_LT(inTrash, kGroups) << "the cancel came after the last file";
        }
        // The scan goes before the handler and XDG_DATA_HOME are reset, so nothing still running
        // sees them change.
        s.reset();
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
}

} // namespace

namespace {

// A lighter fixture for the tests below. It gives the same trash redirection and handler reset as
// the parameterised fixture, but writes files without changing their owner.
struct TFolderTree {
    TFolderTree() {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
    }
    ~TFolderTree() {
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray Make(const QByteArray& path) {
        MakeFolders(path.left(path.lastIndexOf('/')), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kData);
        return path;
    }
    // The item as the scan lists it under the path it walked.
    static TScanItem* Add(TFakePool& pool, const QByteArray& path) {
        TFoundFile f;
        f.Folder = path.left(path.lastIndexOf('/'));
        f.Name = path.mid(path.lastIndexOf('/') + 1);
        SetListedEntry(f, LStat(path));
        return pool.AddItem(0, f);
    }
    QTemporaryDir dir;
    QByteArray root, oldXdg;
};

// A folder reached through a link is the folder it leads to: deleting the
// copy's folder would take the master in it, and is refused.
TEST(FileCommandsFolders, AFolderThroughALinkHoldingTheMasterIsRefused) {
    TFolderTree t;
    const QByteArray master = t.Make(t.root + "/outside/x/sub/m.txt");
    t.Make(t.root + "/outside/x/d.txt");
    // The first symlink fails while tree/ does not exist yet. The second branch then makes tree/
    // and tries again.
    ASSERT_EQ(::symlink((t.root + "/outside").constData(), (t.root + "/tree/link").constData()) == 0 ||
                  (MakeFolders(t.root + "/tree", 0755) &&
                   ::symlink((t.root + "/outside").constData(), (t.root + "/tree/link").constData()) == 0),
              true);
    // The master is scanned through outside/x/sub. The copy is listed through tree/link/x, which
    // resolves to outside/x, the folder that holds sub/ and so the master.
    TGridScan s(IdenticalCrcCriteria(),
                {QFile::decodeName(t.root + "/outside/x/sub"), QFile::decodeName(t.root + "/tree")});
    TFakePool& pool = s.Pool(mtAnyFile);
    TScanItem* m = TFolderTree::Add(pool, master);
    TScanItem* d = TFolderTree::Add(pool, t.root + "/tree/link/x/d.txt");
    s.Add(mtAnyFile, {pool.NewGroup(m, d)});
    QStringList texts;
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
        texts << text;
        return IDYES;
    });
    s.Grid().SelectRange(2, 1, 2, 1);
    s.Grid().miDeleteSelectedFolderClick();
    ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
    // Only the refusal is shown: no question comes and nothing is deleted.
    ASSERT_EQ(texts.size(), 1) << texts.join("\n---\n").toStdString();
    EXPECT_TRUE(texts[0].contains("holds a master file")) << texts[0].toStdString();
    EXPECT_EQ(Contents(master), kData);
    EXPECT_EQ(Contents(t.root + "/outside/x/d.txt"), kData);
    EXPECT_EQ(d->DisplayInfo->DisplayState, 0);
}

// Selected copies in b/ and in b/c/: b goes once, with c in it, and both copies are shown deleted.
TEST(FileCommandsFolders, AFolderInsideAnotherGoesWithIt) {
    TFolderTree t;
    TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(t.root + "/tree")});
    TFakePool& pool = s.Pool(mtAnyFile);
    TScanItem* m1 = TFolderTree::Add(pool, t.Make(t.root + "/tree/a/1.txt"));
    TScanItem* d1 = TFolderTree::Add(pool, t.Make(t.root + "/tree/b/1.txt"));
    TScanItem* m2 = TFolderTree::Add(pool, t.Make(t.root + "/tree/a/2.txt"));
    TScanItem* d2 = TFolderTree::Add(pool, t.Make(t.root + "/tree/b/c/2.txt"));
    s.Add(mtAnyFile, {pool.NewGroup(m1, d1), pool.NewGroup(m2, d2)});
    std::vector<int> boxes;
    QStringList texts;
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
        boxes.push_back(IdOfBox(text));
        texts << text;
        return IDYES;
    });
    // The range covers both duplicates, one in b and one in b/c, so the selected folders are b and
    // b/c.
    s.Grid().SelectRange(2, 1, 2, 2);
    s.Grid().miDeleteSelectedFolderClick();
    ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
    EXPECT_EQ(boxes, (std::vector<int>{TextId::kDeleteFoldersQuestion, TextId::kDeleteFoldersComplete}))
        << texts.join("\n---\n").toStdString();
    EXPECT_FALSE(texts.value(0).contains("/tree/b/c")) << "one question line for b alone";
    EXPECT_EQ(d1->DisplayInfo->DisplayState, kDisplayDeleted);
    EXPECT_EQ(d2->DisplayInfo->DisplayState, kDisplayDeleted);
    // c went inside b, keeping its place within it in the trash.
    EXPECT_EQ(Contents(t.root + "/xdg/Trash/files/b/c/2.txt"), kData);
    EXPECT_EQ(Contents(t.root + "/tree/a/1.txt"), kData);
    EXPECT_EQ(Contents(t.root + "/tree/a/2.txt"), kData);
}

// The kept copy that was there when the user answered is gone by the time the job runs: nothing is done.
TEST(FileCommandRunTest, NoKeptCopyLeftWhenTheJobRuns) {
    TFolderTree t;
    const QByteArray master = t.Make(t.root + "/a/m.bin");
    MakeFolders(t.root + "/target", 0700);
    // The same master serves both runs. The first run moves a duplicate while the master is
    // unchanged; the second rewrites the master first, after the clock tick.
    for (bool keptRemains : {true, false}) {
        const QByteArray dup = t.Make(t.root + (keptRemains ? "/b/1.bin" : "/b/2.bin"));
        TFileJob job;
        job.Path = dup;
        job.TargetRoot = t.root + "/target";
        job.Target = PlaceUnder(job.TargetRoot, dup);
        // The duplicate's identity at listing time, and the master as its kept file with its
        // identity. Execute compares both with the disk before it acts.
        job.Checks.push_back(
            {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
        if (!keptRemains) {
            ::usleep(20000); // past the clock tick of the listing
            t.Make(master);  // written again: no longer the copy the scan saw
        }
        // This runs the job directly and synchronously, without a grid, and leaves its outcome in
        // job.Status.
        TFileCommandRun::Execute(TFileCommand::Move, job, false);
        EXPECT_EQ(job.Status.Result, keptRemains ? TFileOpResult::Done : TFileOpResult::NoKeptCopy)
            << FileOpReason(job.Status).toStdString();
        // After the move the bytes are at the target. When refused, they remain at the duplicate's
        // path.
        EXPECT_EQ(Contents(keptRemains ? job.Target : dup), kData);
    }
}

} // namespace

namespace {

// Another Corvina of the user stopped while it holds the trash journal: Delete
// refuses the file once the lock's bound has passed, the window answering all
// the while; Cancel while the command waits ends it at once.
TEST(FileCommandsLockTest, AHeldTrashJournalNeitherFreezesTheWindowNorHoldsTheCommand) {
    // The same held lock is met twice: once waited out to the lock's bound, and once cancelled
    // early.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "waited out");
        TFolderTree t;
        TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(t.root + "/tree")});
        TFakePool& pool = s.Pool(mtAnyFile);
        TScanItem* m = TFolderTree::Add(pool, t.Make(t.root + "/tree/a/m.bin"));
        const QByteArray dup = t.Make(t.root + "/tree/b/d.bin");
        TScanItem* d = TFolderTree::Add(pool, dup);
        s.Add(mtAnyFile, {pool.NewGroup(m, d)});
        const QByteArray data = QFile::encodeName(GetDataFolder());
        ASSERT_TRUE(MakeFolders(data, 0700));
        // The lock file is held by the holder until Release. Deletion must get through it to write
        // to the trash.
        TLockHolder holder(data + "/trash-journal");
        ASSERT_TRUE(holder.Holding);
        std::vector<int> boxes;
        SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes.push_back(IdOfBox(text));
            return IDYES;
        });
        int ticks = 0;
        // A 50 ms timer on the window's thread counts ticks, so a blocked event loop shows up as
        // too few of them.
        QTimer timer;
        QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(50);
        QElapsedTimer clock;
        clock.start();
        s.Grid().SelectRange(2, 1, 2, 1);
        s.Grid().miDeleteSelectedClick();
        ASSERT_TRUE(s.Grid().FileCommandRunning());
        if (cancel) {
            // The wait gives the command time to reach the held lock before Cancel is clicked.
            PumpFor(300);
            auto* progress = s.Grid().findChild<QProgressDialog*>();
            ASSERT_NE(progress, nullptr);
            auto* button = progress->findChild<QPushButton*>();
            ASSERT_NE(button, nullptr);
            button->click();
        }
        // A command that waits for ever fails here; the holder then lets it go so that the test ends.
        const bool ended = PumpUntil([&] { return !s.Grid().FileCommandRunning(); }, kFileLockBoundMs + 5000);
        const qint64 elapsed = clock.elapsed();
        holder.Release();
        ASSERT_TRUE(ended || PumpUntil([&] { return !s.Grid().FileCommandRunning(); }, 20000));
        EXPECT_TRUE(ended) << "the command outlived the lock's bound";
        // The window's timer fires while the command waits (a cancel comes within a few ticks).
        EXPECT_GE(ticks, cancel ? 1 : elapsed / 50 / 4) << "the window stopped answering";
        EXPECT_EQ(Contents(dup), kData);
        if (cancel) {
            EXPECT_LT(elapsed, kFileLockBoundMs) << "Cancel did not end the wait";
            EXPECT_EQ(d->DisplayInfo->DisplayState, 0);
            EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmTrash, TextId::kOperationTerminated}));
        } else {
            // Without a cancel, the refusal comes only once the bound has passed. It marks the
            // duplicate in error and logs the held journal.
            EXPECT_GE(elapsed, kFileLockBoundMs);
            EXPECT_EQ(d->DisplayInfo->DisplayState, kDisplayError);
            EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmTrash, TextId::kDeleteFailed}));
            EXPECT_TRUE(HasEntry(s.log.Entries(), {"another process holds the trash journal"}));
        }
    }
}

} // namespace

namespace {

// Set by the step hook on the job's thread and read by the test's thread, hence atomic.
std::atomic<bool> StepReached{false}, StepReleased{false};

// Closing a result page while its command works holds the window's thread for
// no longer than the run's end wait: a byte compare under way stops at its next
// chunk, and a step that does not end is left to finish off that thread. The
// files are as the cut-short command leaves them: the job under way done or
// not, the others not begun.
TEST(FileCommandsCloseTest, ClosingThePageNeverWaitsForTheJob) {
    // Two ways a job is under way when the page closes: a long byte compare, and a hooked step
    // that does not end.
    const struct {
        const char* name;
        bool stall; // the link step stalls (up to 5 s) until the page is closed
    } cases[] = {{"a compare of two 3 GiB files", false}, {"a step that stalls", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TFolderTree t;
        const QByteArray master = t.Make(t.root + "/tree/a/m.bin");
        const QByteArray dups[] = {t.Make(t.root + "/tree/b/1.bin"), t.Make(t.root + "/tree/b/2.bin")};
        if (!c.stall) {
            for (const QByteArray& path : {master, dups[0], dups[1]})
                ASSERT_EQ(::truncate(path.constData(), off_t{3} << 30), 0); // sparse: read as zeros
        }
        // Identities taken before the run, to show afterwards which files the cut-short command
        // touched.
        const TFileIdentity before[] = {IdentityOf(LStat(master)), IdentityOf(LStat(dups[0])),
                                        IdentityOf(LStat(dups[1]))};
        TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(t.root + "/tree")});
        TFakePool& pool = s.Pool(mtAnyFile);
        TGroupItems* group = pool.NewGroup(TFolderTree::Add(pool, master), TFolderTree::Add(pool, dups[0]));
        group->AddToGroup(TFolderTree::Add(pool, dups[1]), true);
        s.Add(mtAnyFile, {group});
        SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDYES; });
        s.Grid().RunYesNoRepeat = [](const QString&, const QString&, bool&) { return TfYesNoRepeat::kYes; };
        StepReached = false;
        StepReleased = false;
        if (c.stall)
            SetFileOpStepHook([](TFileOpStep step) {
                if (step != fsLinkCompared) return;
                StepReached = true;
                for (int i = 0; i < 500 && !StepReleased; ++i)
                    ::usleep(10000);
            });
        // The hook is removed on every exit, so a failed assertion cannot leave it armed for later
        // tests.
        const TScopeExit noHook([] { SetFileOpStepHook(nullptr); });
        // Both duplicates, in rows 2 and 3, are selected. The master stays unselected.
        s.Grid().SelectRange(2, 1, 3, 1);
        s.Grid().miReplaceWithHardLinksClick();
        ASSERT_TRUE(s.Grid().FileCommandRunning());
        if (c.stall) {
            ASSERT_TRUE(PumpUntil([] { return StepReached.load(); }));
        } else {
            PumpFor(200); // into the compare
        }
        QElapsedTimer clock;
        clock.start();
        // Only the page's own teardown is timed. The stalled step is released afterwards, so a
        // teardown that waited for the job would show up as a time near 5 s.
        s.scan.reset(); // the page and its grid go
        const qint64 held = clock.elapsed();
        StepReleased = true;
        // This waits for the runs left to finish off the window's thread, so the disk checks see
        // their final state.
        JoinEndedFileCommandRuns();
        // Well above the window's own wait on a loaded machine, well below the 5 s the step holds the job.
        EXPECT_LT(held, kRunEndWaitMs + 1500) << "the window's thread waited for the job";
        EXPECT_EQ(IdentityOf(LStat(master)).Inode, before[0].Inode);
        // The second duplicate's job never began, so its identity is unchanged in both cases.
        EXPECT_EQ(IdentityOf(LStat(dups[1])), before[2]) << "a job not begun";
        if (c.stall) {
            // The stalled step went on to finish, so the first duplicate now shares the master's
            // inode.
            EXPECT_EQ(LStat(dups[0]).st_ino, LStat(master).st_ino) << "the step under way is finished";
        } else {
            EXPECT_EQ(IdentityOf(LStat(dups[0])), before[1]) << "the compare under way stops";
            EXPECT_EQ(IdentityOf(LStat(master)), before[0]);
        }
        // No entry matching the pattern is left in b, hidden or system entries included, in either
        // case.
        EXPECT_TRUE(QDir(QFile::decodeName(t.root + "/tree/b"))
                        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                        .isEmpty());
    }
}

} // namespace
