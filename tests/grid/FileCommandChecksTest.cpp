// What the file commands check after Corvina's own changes and around whole
// folders, on real trees with a private trash: a rename, a hard link or a move
// leaves the item knowing its file again (a master written by someone else
// once linked stays a stranger); a folder goes only while every group with a
// file in it keeps a copy outside; the progress dialog names the work.
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/RenameDialogs.h"
#include "platform/MessageBox.h"
#include "tests/core/fileops/KilledAfterStep.h"

#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

const QByteArray kData = "the same bytes\n";

// The text id a box begins with, among those the commands show here, or -1.
int IdOfBox(const QString& text) {
    return TextIdOf(text, {TextId::kConfirmTrash, TextId::kConfirmHardLinks, TextId::kConfirmSymLinks,
                           TextId::kConfirmMove, TextId::kDeleteFailed, TextId::kLinkFailed,
                           TextId::kDeleteComplete, TextId::kDeleteFoldersQuestion,
                           TextId::kDeleteFoldersComplete, TextId::kLastCopies, TextId::kOperationTerminated,
                           TextId::kMoveComplete, TextId::kMasterDeleted, TextId::kLeftoversNamed});
}

// A tree in a temporary folder, its trash private, and a scan of it in a grid.
class FileCommandChecks : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes.push_back(IdOfBox(text));
            texts << text;
            return text == GetText(TextId::kLastCopies) ? lastCopies : IDYES;
        });
        // Run as root, the tree is root's: the question about system files is answered yes.
        grid().RunYesNoRepeat = [](const QString&, const QString&, bool&) { return TfYesNoRepeat::kYes; };
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        SetFileOpStepHook(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray Make(const QByteArray& relative, const QByteArray& data = kData) {
        const QByteArray path = root + "/tree/" + relative;
        MakeFolders(PathFolder(path), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    // One group of the files as the scan lists them, member 0 the master.
    TGroupItems* Group(const std::vector<QByteArray>& relatives) {
        std::vector<TScanItem*> items;
        for (const QByteArray& relative : relatives) {
            const QByteArray path = Make(relative);
            TFoundFile f;
            f.Folder = PathFolder(path);
            f.Name = PathName(path);
            SetListedEntry(f, LStat(path));
            items.push_back(s.Pool(mtAnyFile).AddItem(0, f));
        }
        TGroupItems* group = s.Pool(mtAnyFile).NewGroup(items[0], items[1]);
        for (std::size_t i = 2; i < items.size(); ++i)
            group->AddToGroup(items[i], true);
        return group;
    }
    TScanDrawGrid& grid() { return s.Grid(); }
    void Run(TScanDrawGrid::TCommand command) {
        boxes.clear();
        texts.clear();
        (grid().*command)();
        ASSERT_TRUE(PumpUntil([&] { return !grid().FileCommandRunning(); }));
    }
    std::string Shown() const { return texts.join("\n---\n").toStdString(); }
    // The item still knows its file: the identity it lists is the entry's on the disk.
    static bool Knows(const TScanItem* item) {
        const TItemFile& f = item->File;
        return Matches({f.Device, f.Inode, f.FindSize, f.LastWriteTime, f.ChangeTime}, LStat(GetFilePath(f)));
    }

    QTemporaryDir dir;
    QByteArray root, oldXdg;
    TGridScan s{IdenticalCrcCriteria(), {QFile::decodeName(QFile::encodeName(dir.path()) + "/tree")}};
    std::vector<int> boxes;
    QStringList texts;
    int lastCopies = IDNO;
};

// A rename through the grid's dialog (Shift+R) leaves the item knowing its file:
// deleting the renamed copy, or the other copy with the renamed master kept, asks
// nothing more. A file changed by someone else before the rename is not renamed
// and stays a stranger.
TEST_F(FileCommandChecks, ARenamedFileIsStillTheOneListed) {
    const struct {
        const char* name;
        int renamedCol; // 1 the master, 2 the copy deleted
        bool editedFirst;
        std::vector<int> boxes;
        std::uint8_t state;
    } cases[] = {
        {"the copy", 2, false, {TextId::kConfirmTrash, TextId::kDeleteComplete}, kDisplayDeleted},
        {"the master", 1, false, {TextId::kConfirmTrash, TextId::kDeleteComplete}, kDisplayDeleted},
        {"the copy, edited before", 2, true, {TextId::kConfirmTrash, TextId::kDeleteFailed}, kDisplayError},
        {"the master, edited before", 1, true, {TextId::kConfirmTrash, TextId::kLastCopies}, 0},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray n = QByteArray::number(++row);
        s.Add(mtAnyFile, {Group({"a/m" + n, "b/d" + n})});
        TScanItem* renamed = grid().GetItemAtCell(row, c.renamedCol);
        TScanItem* copy = grid().GetItemAtCell(row, 2);
        ASSERT_NE(copy, nullptr);
        ::usleep(20000); // past the clock tick of the listing
        if (c.editedFirst) Make(GetFilePath(renamed->File).mid(root.size() + 6), kData + "more");
        grid().MouseRow = row;
        grid().MouseCol = c.renamedCol;
        QKeyEvent key(QEvent::KeyPress, Qt::Key_R, Qt::ShiftModifier);
        QApplication::sendEvent(&grid(), &key);
        QPointer<TfRename1Item> dialog = grid().findChild<TfRename1Item*>();
        ASSERT_NE(dialog, nullptr);
        const QByteArray listedName = renamed->File.NameBytes;
        texts.clear();
        dialog->eFilename->setText("renamed" + n);
        dialog->bRename->click();
        ASSERT_TRUE(PumpUntil([&] { return !dialog || !dialog->Renaming(); })); // renamed on a worker
        delete dialog.data();
        ASSERT_EQ(renamed->File.NameBytes, c.editedFirst ? listedName : "renamed" + n);
        EXPECT_NE(LStat(GetFilePath(renamed->File)).st_mode, 0u); // the file is where the item says
        EXPECT_EQ(Knows(renamed), !c.editedFirst);
        EXPECT_EQ(texts.join("").contains("changed since the scan"), c.editedFirst) << Shown();

        grid().MouseCol = 2;
        Run(&TScanDrawGrid::miDeleteClick);
        EXPECT_EQ(boxes, c.boxes) << Shown();
        EXPECT_EQ(copy->DisplayInfo->DisplayState, c.state);
        EXPECT_EQ(LStat(GetFilePath(copy->File)).st_mode == 0, c.state == kDisplayDeleted);
        if (c.state == kDisplayError) {
            EXPECT_TRUE(texts.join("").contains("changed since the scan")) << Shown();
        }
    }
}

// Hard links for a group of four, two duplicates at once and then the third:
// link(2) changes the master's change time, yet every duplicate is linked, and
// each item lists the file as the links left it.
TEST_F(FileCommandChecks, HardLinksForEveryDuplicateOfAGroup) {
    TGroupItems* group = Group({"a/m", "b/d1", "c/d2", "d/d3"});
    s.Add(mtAnyFile, {group});
    const std::vector<TScanItem*> items = group->Items;
    const QByteArray master = GetFilePath(items[0]->File);
    ::usleep(20000); // past the clock tick of the listing
    grid().SelectRange(2, 1, 3, 1);
    Run(&TScanDrawGrid::miReplaceWithHardLinksClick);
    EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmHardLinks, TextId::kOperationTerminated})) << Shown();
    for (int i : {1, 2}) {
        EXPECT_EQ(LStat(GetFilePath(items[i]->File)).st_ino, LStat(master).st_ino) << i;
        EXPECT_EQ(items[i]->DisplayInfo->DisplayState, 0) << i;
    }
    EXPECT_NE(LStat(GetFilePath(items[3]->File)).st_ino, LStat(master).st_ino);
    for (TScanItem* item : items)
        EXPECT_TRUE(Knows(item)) << GetFilePath(item->File).constData();

    // A later command that needs the master as it is now.
    grid().miUnselectAllClick();
    grid().SelectRange(4, 1, 4, 1);
    ::usleep(20000);
    Run(&TScanDrawGrid::miReplaceWithHardLinksClick);
    EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmHardLinks, TextId::kOperationTerminated})) << Shown();
    EXPECT_EQ(LStat(GetFilePath(items[3]->File)).st_ino, LStat(master).st_ino);
    EXPECT_EQ(LStat(master).st_nlink, 4u);
    for (TScanItem* item : items)
        EXPECT_TRUE(Knows(item)) << GetFilePath(item->File).constData();
    EXPECT_EQ(Contents(master), kData);
}

QByteArray WrittenAtLinkRenamed;
void WriteOnceLinked(TFileOpStep step) {
    if (step != fsLinkRenamed || WrittenAtLinkRenamed.isEmpty()) return;
    QFile f(QFile::decodeName(WrittenAtLinkRenamed));
    if (f.open(QIODevice::WriteOnly | QIODevice::Append)) f.write("written by someone else\n");
    WrittenAtLinkRenamed.clear();
}

// The master written by someone else right after the link replaced the copy:
// the command took the bytes it compared, not the new ones, so neither the
// link's item nor the master's lists the new state, and deleting the group's
// third copy, the last with the bytes compared, asks first.
TEST_F(FileCommandChecks, AMasterWrittenOnceLinkedIsNotTheCommandsChange) {
    int row = 0;
    for (bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "hard links" : "symbolic links");
        const QByteArray n = QByteArray::number(++row);
        TGroupItems* group = Group({n + "/a/m", n + "/b/d1", n + "/c/d2"});
        s.Add(mtAnyFile, {group});
        const std::vector<TScanItem*> items = group->Items;
        const QByteArray master = GetFilePath(items[0]->File), third = GetFilePath(items[2]->File);
        ::usleep(20000); // past the clock tick of the listing
        grid().miUnselectAllClick();
        grid().SelectRange(2, row, 2, row);
        WrittenAtLinkRenamed = master;
        SetFileOpStepHook(&WriteOnceLinked);
        Run(hard ? &TScanDrawGrid::miReplaceWithHardLinksClick : &TScanDrawGrid::miReplaceWithSymLinksClick);
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(boxes, (std::vector<int>{hard ? TextId::kConfirmHardLinks : TextId::kConfirmSymLinks,
                                           TextId::kOperationTerminated}))
            << Shown();
        ASSERT_TRUE(WrittenAtLinkRenamed.isEmpty()) << "the link was not made";
        EXPECT_FALSE(Knows(items[0]));
        EXPECT_EQ(items[1]->File.RealSize, static_cast<std::uint64_t>(kData.size()));

        grid().MouseRow = row;
        grid().MouseCol = 3;
        ASSERT_EQ(grid().GetItemAtCell(row, 3), items[2]);
        Run(&TScanDrawGrid::miDeleteClick);
        EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmTrash, TextId::kLastCopies})) << Shown();
        EXPECT_EQ(Contents(third), kData);
    }
}

// A moved file's item lists the file at its new place, as the move left it.
TEST_F(FileCommandChecks, AMovedFileIsListedAtItsNewPlace) {
    TGridOptions options = s.host.Options();
    options.StorageFolder = QFile::decodeName(root + "/storage");
    s.host.SetOptions(options);
    TGroupItems* group = Group({"a/m", "b/d"});
    s.Add(mtAnyFile, {group});
    TScanItem* copy = group->Items[1];
    const QByteArray from = GetFilePath(copy->File);
    ::usleep(20000);
    grid().SelectRange(2, 1, 2, 1);
    Run(&TScanDrawGrid::miMoveToStorageClick);
    EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmMove, TextId::kMoveComplete})) << Shown();
    EXPECT_EQ(copy->DisplayInfo->DisplayState, kDisplayMoved);
    const TItemFile& f = copy->File;
    EXPECT_TRUE(Matches({f.Device, f.Inode, f.FindSize, f.LastWriteTime, f.ChangeTime},
                        LStat(PlaceUnder(root + "/storage", from))));
}

QByteArray SavedBeforeTheKill; // a duplicate an editor saves over just before its link takes the name

// A link replacement killed right after its exchange left an editor's save
// hidden, and the user has since put a new file at its name: the next command
// puts the save beside that name, and after its own message the window names
// where it is.
TEST_F(FileCommandChecks, WhatAKilledCommandLeftBesideANameIsShown) {
    const QByteArray master = Make("elsewhere/master.txt"), dup = Make("elsewhere/dup.txt");
    SavedBeforeTheKill = dup;
    ASSERT_TRUE(RunKilledAfter(
        fsLinkExchanged, [&] { ReplaceWithLink(master, dup, true); },
        [](TFileOpStep step) {
            if (step != fsLinkReady) return;
            QFile save(QFile::decodeName(SavedBeforeTheKill + ".swp"));
            if (save.open(QIODevice::WriteOnly) && save.write("saved") == 5) save.close();
            ::rename((SavedBeforeTheKill + ".swp").constData(), SavedBeforeTheKill.constData());
        }));
    ASSERT_EQ(::unlink(dup.constData()), 0);
    Make("elsewhere/dup.txt", "new");
    TGroupItems* group = Group({"a/m", "b/d"});
    s.Add(mtAnyFile, {group});
    grid().SelectRange(2, 1, 2, 1);
    Run(&TScanDrawGrid::miDeleteSelectedClick);
    const QByteArray beside = root + "/tree/elsewhere/dup.restored.txt";
    EXPECT_EQ(boxes,
              (std::vector<int>{TextId::kConfirmTrash, TextId::kDeleteComplete, TextId::kLeftoversNamed}))
        << Shown();
    EXPECT_TRUE(texts.last().contains(QFile::decodeName(beside))) << Shown();
    QFile restored(QFile::decodeName(beside));
    ASSERT_TRUE(restored.open(QIODevice::ReadOnly));
    EXPECT_EQ(restored.readAll(), "saved");
}

// Pairs a/x b/x and a2/y b/y; a2/y is deleted or written after the scan; b/x is
// selected and its folder deleted: b holds y's last copy, so the last-copy
// question comes after the folder question, and only Yes lets b go.
TEST_F(FileCommandChecks, AFolderHoldingAnotherGroupsLastCopyAsks) {
    const struct {
        const char* name;
        bool removed; // else written
        int answer;
    } cases[] = {{"removed, No", true, IDNO}, {"written, No", false, IDNO}, {"removed, Yes", true, IDYES}};
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray n = QByteArray::number(++row);
        TGroupItems* x = Group({n + "/a/x", n + "/b/x"});
        TGroupItems* y = Group({n + "/a2/y", n + "/b/y"});
        s.Add(mtAnyFile, {x, y});
        const QByteArray other = root + "/tree/" + n + "/a2/y";
        ::usleep(20000);
        if (c.removed)
            ASSERT_EQ(::unlink(other.constData()), 0);
        else
            Make(n + "/a2/y", "written after the scan\n");
        grid().miUnselectAllClick();
        const int xRow = 2 * row - 1;
        ASSERT_EQ(grid().GetItemAtCell(xRow, 2), x->Items[1]);
        grid().SelectRange(2, xRow, 2, xRow);
        lastCopies = c.answer;
        Run(&TScanDrawGrid::miDeleteSelectedFolderClick);
        const std::vector<int> expected =
            c.answer == IDYES ? std::vector<int>{TextId::kDeleteFoldersQuestion, TextId::kLastCopies,
                                                 TextId::kDeleteFoldersComplete}
                              : std::vector<int>{TextId::kDeleteFoldersQuestion, TextId::kLastCopies};
        EXPECT_EQ(boxes, expected) << Shown();
        const bool gone = c.answer == IDYES;
        EXPECT_EQ(Contents(root + "/tree/" + n + "/b/y"), gone ? "<none>" : kData);
        EXPECT_EQ(y->Items[1]->DisplayInfo->DisplayState, gone ? kDisplayDeleted : 0);
        EXPECT_EQ(Contents(root + "/tree/" + n + "/a/x"), kData);
    }
}

QByteArray RemovedAtTrash;
void RemoveOnceTrashed(TFileOpStep step) {
    if (step != fsTrashMoved || RemovedAtTrash.isEmpty()) return;
    ::unlink(RemovedAtTrash.constData());
    RemovedAtTrash.clear();
}

// The same check again on the worker, just before each folder goes: folders b
// and c are deleted for b/x and c/z; once b is in the trash, y's copy outside
// goes too, and c, which holds c/y, stays.
TEST_F(FileCommandChecks, EachFolderChecksItsGroupsAgainJustBeforeItGoes) {
    TGroupItems* x = Group({"a/x", "b/x"});
    TGroupItems* y = Group({"a2/y", "c/y"});
    TGroupItems* z = Group({"a3/z", "c/z"});
    s.Add(mtAnyFile, {x, z, y});
    grid().SelectRange(2, 1, 2, 2); // b/x, then c/z
    RemovedAtTrash = root + "/tree/a2/y";
    SetFileOpStepHook(&RemoveOnceTrashed);
    Run(&TScanDrawGrid::miDeleteSelectedFolderClick);
    EXPECT_EQ(boxes, (std::vector<int>{TextId::kDeleteFoldersQuestion, TextId::kDeleteFailed})) << Shown();
    EXPECT_TRUE(texts.join("").contains("no kept copy")) << Shown();
    EXPECT_EQ(Contents(root + "/xdg/Trash/files/b/x"), kData);
    EXPECT_EQ(Contents(root + "/tree/c/y"), kData);
    EXPECT_EQ(Contents(root + "/tree/c/z"), kData);
    EXPECT_EQ(x->Items[1]->DisplayInfo->DisplayState, kDisplayDeleted);
    EXPECT_EQ(z->Items[1]->DisplayInfo->DisplayState, kDisplayError); // the selected file of c
    EXPECT_EQ(y->Items[1]->DisplayInfo->DisplayState, 0);
}

// The progress dialog names the command while it works; the completion text
// comes only once the work is complete.
TEST_F(FileCommandChecks, ProgressTextThenCompletionText) {
    const struct {
        TScanDrawGrid::TCommand command;
        const char* progress;
        int complete;
    } cases[] = {
        {&TScanDrawGrid::miDeleteClick, "Delete this duplicate", TextId::kDeleteComplete},
        {&TScanDrawGrid::miDeleteSelectedClick, "Delete the selected duplicates", TextId::kDeleteComplete},
        {&TScanDrawGrid::miDeleteSelectedFolderClick, "Delete the selected duplicates folder",
         TextId::kDeleteFoldersComplete},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progress);
        const QByteArray n = QByteArray::number(++row);
        s.Add(mtAnyFile, {Group({n + "/a/m", n + "/b/d"})});
        grid().miUnselectAllClick();
        grid().SelectRange(2, row, 2, row);
        grid().MouseRow = row;
        grid().MouseCol = 2;
        boxes.clear();
        texts.clear();
        (grid().*c.command)();
        auto* progress = grid().findChild<QProgressDialog*>();
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(progress->labelText(), c.progress);
        ASSERT_TRUE(PumpUntil([&] { return !grid().FileCommandRunning(); }));
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes.back(), c.complete) << Shown();
        EXPECT_EQ(texts.back(), GetText(c.complete));
    }
}

} // namespace
