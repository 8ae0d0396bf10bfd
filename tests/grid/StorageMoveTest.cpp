// The grid's move to the storage folder notes the moved files in the folder's
// list on the command's worker, once, after the moves.
#include "GridTestSupport.h"
#include "core/FileLock.h"
#include "core/FileOps.h"
#include "core/MovedList.h"
#include "platform/MessageBox.h"
#include "tests/support/LockHolder.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace gridtest;

namespace {

const QByteArray kData = "the same bytes\n";

struct TStorageMove {
    explicit TStorageMove(int pairs) {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        MakeFolders(root + "/tree", 0755);
        MakeFolders(storage(), 0700);
        scan = std::make_unique<TGridScan>(IdenticalCrcCriteria(),
                                           QStringList{QFile::decodeName(root + "/tree")});
        TGridOptions options = scan->host.Options();
        options.StorageFolder = QFile::decodeName(storage());
        options.IgnoreReadOnly = true;
        scan->host.SetOptions(options);
        TFakePool& pool = scan->Pool(mtAnyFile);
        std::vector<TGroupItems*> groups;
        for (int i = 0; i < pairs; ++i) {
            TScanItem* items[2];
            for (int k = 0; k < 2; ++k) {
                const QByteArray path = root + "/tree/" + QByteArray::number(i) + (k ? "d" : "m");
                QFile f(QFile::decodeName(path));
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(kData);
                f.close();
                struct stat st {};
                ::lstat(path.constData(), &st);
                TFoundFile found;
                found.Folder = root + "/tree";
                found.Name = path.mid(path.lastIndexOf('/') + 1);
                SetListedEntry(found, st);
                items[k] = pool.AddItem(0, found);
            }
            groups.push_back(pool.NewGroup(items[0], items[1]));
            dups.push_back(items[1]);
        }
        scan->Add(mtAnyFile, groups);
        SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes << text;
            return IDYES;
        });
    }
    ~TStorageMove() {
        scan.reset();
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray storage() const { return root + "/storage"; }
    QByteArray list() const { return storage() + "/" + kMovedListName; }
    QByteArray listBytes() const {
        QFile f(QFile::decodeName(list()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void MoveAll() {
        scan->Grid().miSelectAllExceptCol1Click();
        scan->Grid().miMoveToStorageClick();
        ASSERT_TRUE(PumpUntil([&] { return !scan->Grid().FileCommandRunning(); }, 20000));
    }
    QTemporaryDir dir;
    QByteArray root, oldXdg;
    std::unique_ptr<TGridScan> scan;
    std::vector<TScanItem*> dups;
    QStringList boxes;
};

TEST(StorageMoveTest, TheMovedFilesAreNotedOnceInTheirOrder) {
    TStorageMove t(3);
    t.MoveAll();
    QByteArray want;
    for (const char* name : {"0d", "1d", "2d"})
        want += PlaceUnder(t.storage(), t.root + "/tree/" + name).mid(t.storage().size() + 1) + '\0';
    EXPECT_EQ(t.listBytes(), want) << t.boxes.join("\n---\n").toStdString();
    for (TScanItem* item : t.dups)
        EXPECT_EQ(item->DisplayInfo->DisplayState, kDisplayMoved);
}

// Another process holds the list: the window keeps answering, the files are
// moved, and the note is refused after the bound with the reason.
TEST(StorageMoveTest, ALockedListIsWaitedForOffTheWindow) {
    TStorageMove t(2);
    QFile f(QFile::decodeName(t.list()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const TLockHolder held(t.list());
    ASSERT_TRUE(held.Holding);
    const TGuiPulse pulse;
    t.MoveAll();
    // Far below the bound the GUI thread would have waited, with room for a busy machine.
    EXPECT_LT(pulse.LongestGapMs(), kFileLockBoundMs / 2);
    ASSERT_FALSE(t.boxes.isEmpty());
    EXPECT_TRUE(t.boxes.last().contains("could not be noted")) << t.boxes.join("\n---\n").toStdString();
    EXPECT_TRUE(t.boxes.last().contains("busy")) << t.boxes.last().toStdString();
    EXPECT_EQ(t.listBytes(), QByteArray());
    for (TScanItem* item : t.dups)
        EXPECT_EQ(item->DisplayInfo->DisplayState, kDisplayMoved);
}

} // namespace
