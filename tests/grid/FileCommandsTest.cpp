// The grid's commands that delete, move, copy and link, on a real tree with a
// private trash: one table of command x situation -> disk, state, messages.
#include "GridTestSupport.h"
#include "core/FileOps.h"
#include "core/LibGen.h"
#include "core/TextIds.h"
#include "grid/RenameDialogs.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"

#include <QDir>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

using namespace gridtest;

namespace {

constexpr uid_t kUserId = 1000; // the tree's owner, so that only the root-owned case asks 11488
const QByteArray kData = "the same bytes\n";

struct stat LStat(const QByteArray& path) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) st.st_mode = 0;
    return st;
}

QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

// A folder on another file system (a tmpfs mounted for the test), or empty.
class TOtherVolume {
public:
    TOtherVolume() {
        if (dir_.isValid() &&
            ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, "size=8m") == 0)
            path_ = QFile::encodeName(dir_.path());
    }
    ~TOtherVolume() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH);
    }
    const QByteArray& Path() const { return path_; }

private:
    QTemporaryDir dir_;
    QByteArray path_;
};

enum class TSituation {
    Plain,
    Changed,        // the duplicate was written to after the scan
    HardLink,       // the duplicate is a hard link of the master
    SymLink,        // the duplicate is a symbolic link to the master
    ReadOnlyOff,    // the duplicate is read-only, "IgnoreReadOnly" off
    ReadOnlyOn,     // the same, the setting on
    TargetTaken,    // the target name exists already
    OtherVolume,    // the target lies on another file system
    NoTrash,        // the trash folder cannot be made
    Similar,        // a scan of similar files, not of identical contents
    MasterToo,      // three files; master and duplicate selected
    LastCopyNo,     // both files of the group selected; 11297 answered No
    LastCopyYes,    // the same, answered Yes twice
    RootOwned,      // the duplicate belongs to root; 11488 answered No
    RootOwnedYes,   // the same, answered Yes
    FolderOfMaster, // the duplicate's folder holds the master
    FolderStorage,  // the duplicate's folder is the storage folder
    FolderHome,     // the duplicate's folder is the home folder
    FolderMount,    // the duplicate lies at the root of a file system
};

enum class TDisk { Intact, Trashed, Moved, Copied, SymLinked, HardLinked, FolderTrashed };

using TCommand = void (TScanDrawGrid::*)();

struct Case {
    const char* name;
    TCommand command;
    TSituation situation;
    std::uint8_t state; // of the duplicate afterwards
    TDisk disk;
    std::vector<int> boxes; // text ids in order; -1 a box of refused folders
};

// The text id whose text begins the box, or -1.
int IdOfBox(const QString& text) {
    for (int id :
         {TextId::kDeleteFailed, TextId::kMoveToStorageQuestion, TextId::kMoveFailed, TextId::kMoveQuestion,
          TextId::kCopyFailed, TextId::kCopyComplete, TextId::kDeleteComplete, TextId::kMoveComplete,
          TextId::kDeleteFoldersQuestion, TextId::kDeleteFoldersComplete, TextId::kLastCopies,
          TextId::kMasterDeleted, TextId::kMastersDeleted, TextId::kLinkFromColumn1, TextId::kLinkFailed,
          TextId::kOperationTerminated, TextId::kNoStorageFolder})
        if (text.startsWith(GetText(id))) return id;
    return -1;
}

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
constexpr std::uint8_t kNormal = 0;

const Case kCases[] = {
    {"delete", kDelete, S::Plain, kDisplayDeleted, D::Trashed, {TextId::kDeleteComplete}},
    {"delete selected", kDeleteSelected, S::Plain, kDisplayDeleted, D::Trashed, {TextId::kDeleteComplete}},
    {"move to storage",
     kToStorage,
     S::Plain,
     kDisplayMoved,
     D::Moved,
     {TextId::kMoveToStorageQuestion, TextId::kMoveComplete}},
    {"move to a folder",
     kToFolder,
     S::Plain,
     kDisplayMoved,
     D::Moved,
     {TextId::kMoveQuestion, TextId::kMoveComplete}},
    {"copy", kCopy, S::Plain, kNormal, D::Copied, {TextId::kCopyComplete}},
    {"symbolic links", kSymLinks, S::Plain, kNormal, D::SymLinked, {TextId::kOperationTerminated}},
    {"hard links", kHardLinks, S::Plain, kNormal, D::HardLinked, {TextId::kOperationTerminated}},
    {"delete folder",
     kDeleteFolder,
     S::Plain,
     kDisplayDeleted,
     D::FolderTrashed,
     {TextId::kDeleteFoldersQuestion, TextId::kDeleteFoldersComplete}},

    {"delete, changed", kDelete, S::Changed, kDisplayError, D::Intact, {TextId::kDeleteFailed}},
    {"move, changed",
     kToStorage,
     S::Changed,
     kDisplayError,
     D::Intact,
     {TextId::kMoveToStorageQuestion, TextId::kMoveFailed}},
    {"copy, changed", kCopy, S::Changed, kDisplayError, D::Intact, {TextId::kCopyFailed}},
    {"hard links, changed", kHardLinks, S::Changed, kDisplayError, D::Intact, {TextId::kLinkFailed}},
    {"delete folder, changed",
     kDeleteFolder,
     S::Changed,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFoldersQuestion, TextId::kDeleteFailed}},

    {"delete, hard link of the master",
     kDeleteSelected,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFailed}},
    {"move, hard link of the master",
     kToStorage,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {TextId::kMoveToStorageQuestion, TextId::kMoveFailed}},
    {"symbolic links, hard link of the master",
     kSymLinks,
     S::HardLink,
     kDisplayError,
     D::Intact,
     {TextId::kLinkFailed}},
    {"delete, symbolic link to the master",
     kDelete,
     S::SymLink,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFailed}},
    {"move, symbolic link to the master",
     kToFolder,
     S::SymLink,
     kDisplayError,
     D::Intact,
     {TextId::kMoveQuestion, TextId::kMoveFailed}},

    {"delete, read-only, setting off",
     kDelete,
     S::ReadOnlyOff,
     kDisplayError,
     D::Intact,
     {TextId::kDeleteFailed}},
    {"links, read-only, setting off",
     kSymLinks,
     S::ReadOnlyOff,
     kDisplayError,
     D::Intact,
     {TextId::kLinkFailed}},
    {"copy, read-only, setting off", kCopy, S::ReadOnlyOff, kNormal, D::Copied, {TextId::kCopyComplete}},
    {"delete, read-only, setting on",
     kDelete,
     S::ReadOnlyOn,
     kDisplayDeleted,
     D::Trashed,
     {TextId::kDeleteComplete}},
    {"move, read-only, setting on",
     kToStorage,
     S::ReadOnlyOn,
     kDisplayMoved,
     D::Moved,
     {TextId::kMoveToStorageQuestion, TextId::kMoveComplete}},

    {"move to storage, target taken",
     kToStorage,
     S::TargetTaken,
     kDisplayError,
     D::Intact,
     {TextId::kMoveToStorageQuestion, TextId::kMoveFailed}},
    {"move to a folder, target taken",
     kToFolder,
     S::TargetTaken,
     kDisplayError,
     D::Intact,
     {TextId::kMoveQuestion, TextId::kMoveFailed}},
    {"copy, target taken", kCopy, S::TargetTaken, kDisplayError, D::Intact, {TextId::kCopyFailed}},

    {"move to storage across file systems",
     kToStorage,
     S::OtherVolume,
     kDisplayMoved,
     D::Moved,
     {TextId::kMoveToStorageQuestion, TextId::kMoveComplete}},
    {"copy across file systems", kCopy, S::OtherVolume, kNormal, D::Copied, {TextId::kCopyComplete}},

    {"delete, no trash", kDelete, S::NoTrash, kDisplayError, D::Intact, {TextId::kDeleteFailed}},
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
     {TextId::kDeleteComplete, TextId::kMasterDeleted}},
    {"move, master among the sources",
     kToStorage,
     S::MasterToo,
     kDisplayMoved,
     D::Moved,
     {TextId::kMoveToStorageQuestion, TextId::kMoveComplete, TextId::kMasterDeleted}},
    {"links, master among the sources",
     kSymLinks,
     S::MasterToo,
     kNormal,
     D::Intact,
     {TextId::kLinkFromColumn1}},

    {"delete, 11297 answered No", kDeleteSelected, S::LastCopyNo, kNormal, D::Intact, {TextId::kLastCopies}},
    {"move, 11297 answered No",
     kToStorage,
     S::LastCopyNo,
     kNormal,
     D::Intact,
     {TextId::kMoveToStorageQuestion, TextId::kLastCopies}},
    {"delete, 11297 answered Yes twice",
     kDeleteSelected,
     S::LastCopyYes,
     kDisplayDeleted,
     D::Trashed,
     {TextId::kLastCopies, TextId::kLastCopies, TextId::kDeleteComplete}},

    {"links, root's file, answered No", kSymLinks, S::RootOwned, kNormal, D::Intact, {}},
    {"links, root's file, answered Yes",
     kSymLinks,
     S::RootOwnedYes,
     kNormal,
     D::SymLinked,
     {TextId::kOperationTerminated}},
    {"delete folder holding the master", kDeleteFolder, S::FolderOfMaster, kNormal, D::Intact, {-1}},
    {"delete folder, the storage folder", kDeleteFolder, S::FolderStorage, kNormal, D::Intact, {-1}},
    {"delete folder, home", kDeleteFolder, S::FolderHome, kNormal, D::Intact, {-1}},
    {"delete folder, a mount root", kDeleteFolder, S::FolderMount, kNormal, D::Intact, {-1}},
};

class FileCommandsTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        ASSERT_TRUE(MakeFolders(root + "/xdg", 0700));
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }

    QByteArray Make(const QByteArray& path, const QByteArray& data = kData) {
        MakeFolders(path.left(path.lastIndexOf('/')), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        f.close();
        if (::geteuid() == 0) ::chown(path.constData(), kUserId, kUserId);
        return path;
    }

    // The item of a file as the scan lists it.
    static TScanItem* Add(TFakePool& pool, const QByteArray& path) {
        const struct stat st = LStat(path);
        TFoundFile f;
        f.Folder = path.left(path.lastIndexOf('/'));
        f.Name = path.mid(path.lastIndexOf('/') + 1);
        f.FindSize = f.Size = static_cast<std::uint64_t>(st.st_size);
        f.LastWriteTime = FileTimeFromTimespec(st.st_mtim);
        if (S_ISLNK(st.st_mode)) f.Attributes = kFileAttributeReparsePoint;
        return pool.AddItem(0, f);
    }

    QTemporaryDir dir;
    QByteArray root;
    QByteArray oldXdg;
};

TEST_P(FileCommandsTest, CommandOnATree) {
    const Case& c = GetParam();
    const bool root_user = ::geteuid() == 0;
    if ((c.situation == S::RootOwned || c.situation == S::RootOwnedYes) && !root_user)
        GTEST_SKIP() << "a file of root's needs root to make";
    TOtherVolume other;
    if ((c.situation == S::OtherVolume || c.situation == S::FolderMount) && other.Path().isEmpty())
        GTEST_SKIP() << "no tmpfs could be mounted for a second file system";

    const QByteArray master = Make(root + "/tree/a/m.bin");
    QByteArray dup = root + "/tree/b/d.bin";
    if (c.situation == S::FolderOfMaster) dup = root + "/tree/a/d.bin";
    if (c.situation == S::FolderMount) dup = other.Path() + "/d.bin";
    const QByteArray oldHome = qgetenv("HOME");
    if (c.situation == S::FolderHome) qputenv("HOME", root + "/tree/b");
    const TScopeExit restoreHome([&] { qputenv("HOME", oldHome); });
    if (c.situation == S::HardLink) {
        MakeFolders(root + "/tree/b", 0755);
        ASSERT_EQ(::link(master.constData(), dup.constData()), 0);
    } else if (c.situation == S::SymLink) {
        MakeFolders(root + "/tree/b", 0755);
        ASSERT_EQ(::symlink(master.constData(), dup.constData()), 0);
    } else {
        Make(dup);
    }
    Make(root + "/tree/b/other.txt", "not a duplicate");
    const QByteArray third = c.situation == S::MasterToo ? Make(root + "/tree/c/e.bin") : QByteArray();
    if (c.situation == S::RootOwned || c.situation == S::RootOwnedYes) ::chown(dup.constData(), 0, 0);
    if (c.situation == S::ReadOnlyOff || c.situation == S::ReadOnlyOn) ::chmod(dup.constData(), 0444);

    const QByteArray storage = c.situation == S::FolderStorage
                                   ? root + "/tree/b"
                                   : (c.situation == S::OtherVolume ? other.Path() : root) + "/storage";
    const QByteArray target = (c.situation == S::OtherVolume ? other.Path() : root) + "/target";
    if (c.situation == S::TargetTaken) {
        Make(PlaceUnder(storage, dup), "theirs");
        Make(PlaceUnder(target, dup), "theirs");
    }
    if (c.situation == S::NoTrash) Make(root + "/xdg/Trash", "a file where the trash would be");

    TGridScan s(c.situation == S::Similar ? SimilarMedia(true, false, false) : IdenticalCrcCriteria(),
                {QFile::decodeName(root + "/tree")});
    TGridOptions options = s.host.Options();
    options.StorageFolder = QFile::decodeName(storage);
    options.IgnoreReadOnly = c.situation == S::ReadOnlyOn;
    s.host.SetOptions(options);
    const TMediaType type = c.situation == S::Similar ? mtImage : mtAnyFile;
    TFakePool& pool = s.Pool(type);
    TScanItem* masterItem = Add(pool, master);
    TScanItem* dupItem = Add(pool, dup);
    TGroupItems* group = pool.NewGroup(masterItem, dupItem);
    TScanItem* thirdItem = third.isEmpty() ? nullptr : Add(pool, third);
    if (thirdItem) group->AddToGroup(thirdItem, true);
    s.Add(type, {group});
    TScanDrawGrid& grid = s.Grid();
    ASSERT_EQ(grid.GetItemAtCell(1, 2), dupItem);

    if (c.situation == S::Changed) Make(dup, kData + "more");
    const bool both =
        c.situation == S::MasterToo || c.situation == S::LastCopyNo || c.situation == S::LastCopyYes;
    grid.SelectRange(both ? 1 : 2, 1, 2, 1);
    grid.MouseRow = 1;
    grid.MouseCol = 2;
    grid.RunChooseFolder = [&](const QString&, QString& folder) {
        folder = QFile::decodeName(target);
        return MakeFolders(target, 0755);
    };
    int repeatQuestions = 0;
    grid.RunYesNoRepeat = [&](const QString& text, const QString& fileName, bool&) {
        ++repeatQuestions;
        EXPECT_EQ(text, GetText(TextId::kLinkSystemFile));
        EXPECT_EQ(fileName, QFile::decodeName(dup));
        return c.situation == S::RootOwnedYes ? TfYesNoRepeat::kYes : TfYesNoRepeat::kNo;
    };
    std::vector<int> boxes;
    QStringList texts;
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
        boxes.push_back(IdOfBox(text));
        texts << text;
        if (c.situation == S::LastCopyNo && text == GetText(TextId::kLastCopies)) return IDNO;
        return IDYES;
    });

    (grid.*c.command)();
    ASSERT_TRUE(PumpUntil([&] { return !grid.FileCommandRunning(); }));

    EXPECT_EQ(boxes, c.boxes) << texts.join("\n---\n").toStdString();
    EXPECT_EQ(dupItem->DisplayInfo->DisplayState, c.state);
    EXPECT_EQ(repeatQuestions, c.situation == S::RootOwned || c.situation == S::RootOwnedYes ? 1 : 0);
    // The master is never touched, except when it was selected and deleted or moved.
    if (c.situation != S::MasterToo && c.situation != S::LastCopyYes) {
        EXPECT_EQ(Contents(master), kData);
        EXPECT_TRUE(S_ISREG(LStat(master).st_mode));
    }
    const QByteArray trashed = root + "/xdg/Trash/files/d.bin";
    const QByteArray dupData = c.situation == S::Changed ? kData + "more" : kData;
    switch (c.disk) {
    case D::Intact:
        EXPECT_EQ(Contents(dup), dupData);
        EXPECT_EQ(S_ISLNK(LStat(dup).st_mode), c.situation == S::SymLink);
        if (c.situation == S::HardLink) {
            EXPECT_EQ(LStat(dup).st_ino, LStat(master).st_ino);
        }
        if (c.situation == S::TargetTaken) {
            EXPECT_EQ(Contents(PlaceUnder(storage, dup)), "theirs");
            EXPECT_EQ(Contents(PlaceUnder(target, dup)), "theirs");
        }
        break;
    case D::Trashed:
        EXPECT_EQ(LStat(dup).st_mode, 0u);
        EXPECT_EQ(Contents(trashed), kData);
        break;
    case D::FolderTrashed:
        EXPECT_EQ(LStat(root + "/tree/b").st_mode, 0u);
        EXPECT_EQ(Contents(root + "/xdg/Trash/files/b/d.bin"), kData);
        EXPECT_EQ(Contents(root + "/xdg/Trash/files/b/other.txt"), "not a duplicate");
        break;
    case D::Moved: {
        EXPECT_EQ(LStat(dup).st_mode, 0u);
        const QByteArray moved = PlaceUnder(c.command == kToStorage ? storage : target, dup);
        EXPECT_EQ(Contents(moved), kData);
        if (c.command == kToStorage) {
            EXPECT_EQ(LStat(storage).st_mode & 0777, 0700u);
        }
        break;
    }
    case D::Copied:
        EXPECT_EQ(Contents(dup), kData);
        EXPECT_EQ(Contents(PlaceUnder(target, dup)), kData);
        break;
    case D::SymLinked: {
        ASSERT_TRUE(S_ISLNK(LStat(dup).st_mode));
        EXPECT_EQ(Contents(dup), kData);
        EXPECT_EQ(QFile::encodeName(QFile::symLinkTarget(QFile::decodeName(dup))), master);
        break;
    }
    case D::HardLinked:
        EXPECT_EQ(LStat(dup).st_ino, LStat(master).st_ino);
        break;
    }
    if (c.situation == S::Changed) {
        EXPECT_TRUE(HasEntry(s.log.Entries(), {"changed since the scan"}));
    }
    if (c.situation == S::MasterToo && c.command != kSymLinks) {
        EXPECT_EQ(masterItem->DisplayInfo->DisplayState,
                  c.command == kToStorage ? kDisplayMoved : kDisplayDeleted);
        EXPECT_EQ(group->Item(0), thirdItem); // the kept file became the master
    }
    const std::map<TSituation, QString> refusals = {{S::FolderOfMaster, "master"},
                                                    {S::FolderStorage, "storage folder"},
                                                    {S::FolderHome, "home folder"},
                                                    {S::FolderMount, "root of a file system"}};
    if (refusals.count(c.situation)) {
        EXPECT_TRUE(texts.value(0).contains(refusals.at(c.situation))) << texts.value(0).toStdString();
    }
}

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
    for (bool closeScan : {false, true}) {
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        MakeFolders(root + "/tree", 0755);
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
                pair[k] = root + "/tree/" + QByteArray::number(i) + (k ? "d" : "m");
                QFile f(QFile::decodeName(pair[k]));
                ASSERT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(kData);
                f.close();
                const struct stat st = LStat(pair[k]);
                TFoundFile found;
                found.Folder = root + "/tree";
                found.Name = pair[k].mid(pair[k].lastIndexOf('/') + 1);
                found.FindSize = found.Size = static_cast<std::uint64_t>(st.st_size);
                found.LastWriteTime = FileTimeFromTimespec(st.st_mtim);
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
        s->Grid().miSelectAllExceptCol1Click();
        s->Grid().miDeleteSelectedClick();
        ASSERT_TRUE(s->Grid().FileCommandRunning());
        std::vector<std::uint8_t> states;
        if (closeScan) {
            s.reset(); // the grid cancels and waits for the file under way
        } else {
            auto* progress = s->Grid().findChild<QProgressDialog*>();
            ASSERT_NE(progress, nullptr);
            auto* cancel = progress->findChild<QPushButton*>();
            ASSERT_NE(cancel, nullptr);
            cancel->click();
            ASSERT_TRUE(PumpUntil([&] { return !s->Grid().FileCommandRunning(); }));
            EXPECT_EQ(boxes, std::vector<int>{TextId::kOperationTerminated});
            for (TScanItem* item : dups)
                states.push_back(item->DisplayInfo->DisplayState);
        }
        int inTrash = 0;
        for (int i = 0; i < kGroups; ++i) {
            const QByteArray trashed = root + "/xdg/Trash/files/" + QByteArray::number(i) + "d";
            const bool here = Contents(paths[i]) == kData, there = Contents(trashed) == kData;
            EXPECT_NE(here, there) << paths[i].constData();
            inTrash += there;
            if (!closeScan) {
                EXPECT_EQ(states[i], there ? kDisplayDeleted : 0) << paths[i].constData();
            }
            EXPECT_EQ(Contents(root + "/tree/" + QByteArray::number(i) + "m"), kData);
        }
        if (!closeScan) {
            EXPECT_LT(inTrash, kGroups) << "the cancel came after the last file";
        }
        s.reset();
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
}

} // namespace
