// A folder deletion on a stick whose volume gives an inode a new number each time the kernel reads it
// again (fusefat, a FUSE volume whose server gives no inode numbers), with the kernel's unused inodes
// dropped at one step of it. Dropped between the walk's look at a folder and its opening, the folder
// opened has another number: the walk takes it as the folder it looked at when the volume keeps all else
// of it, and holds it by the number opened; a folder put in the place of a subfolder there is still
// refused, by its write time, or by its number on a volume that keeps its numbers. Dropped between the
// grid's walks of the folders to delete and its look at the group members' folders, a folder holding a
// group's last copy is still found to hold it.
// The drops renumber other tests' FUSE entries: run by CTest alone (its CMakeLists).
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "StickSupport.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "grid/FolderWalk.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;
using namespace nsScan;

namespace {

// The step hook's state: a plain function pointer reads it.
std::atomic<int> Openings{0}; // the walks' openings of folders reached
std::atomic<int> Drops{0};
int SwapAtOpening = 0;      // the opening at which Swap runs first (0: none)
std::function<void()> Swap; // on the command's thread, while the test waits for it
TFileOpStep DropStep = fsWalkOpening;

void DropAtStep(TFileOpStep step) {
    if (step != DropStep) return;
    if (step == fsWalkOpening && ++Openings == SwapAtOpening && Swap) Swap();
    if (DropInodes()) ++Drops;
}

bool MayDropInodes() {
    return ::geteuid() == 0 && DropInodes();
}

// folder/one.jpg and folder/a/b/copy.jpg, every folder with the old time.
void MakeTree(const QByteArray& folder, const QByteArray& bytes) {
    Put(folder + "/one.jpg", bytes);
    Put(folder + "/a/b/copy.jpg", bytes);
    for (const QByteArray& f : {folder + "/a/b", folder + "/a", folder})
        SetWriteTime(f, kLongAgo);
}

} // namespace

// The walk of a folder deletion, the inodes dropped before each of its openings: every folder opened
// under a new number is walked, and the walk holds it by that number, the one it keeps afterwards.
TEST(WalkReadAgain, DISABLED_TheWalkTakesAndHoldsEachFolderAsOpened) {
    if (!MayDropInodes()) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    SetFileOpStepHook(DropAtStep);
    const TScopeExit unhook([] { SetFileOpStepHook(nullptr); });
    DropStep = fsWalkOpening;
    SwapAtOpening = 0;
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int mounted = 0, n = 0;
    for (const TVolumeKind kind : {TVolumeKind::FatFuse, TVolumeKind::FuseLibrary}) {
        SCOPED_TRACE(kind == TVolumeKind::FatFuse ? "fusefat" : "library numbers");
        const TStick stick(kind, d + "/stick" + QByteArray::number(n++));
        if (stick.Path.isEmpty()) continue;
        ++mounted;
        const QByteArray folder = stick.Path + "/copies";
        MakeTree(folder, "a photo");
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceEntry(folder, placed).Ok());
        Openings = 0;
        Drops = 0;
        TFolderWalk walk;
        const TFileOpStatus got = WalkFolder(placed, walk);
        EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
        if (!got.Ok()) continue;
        EXPECT_EQ(Openings.load(), 3) << "the top, a and a/b";
        EXPECT_GT(Drops.load(), 0);
        EXPECT_EQ(walk.Files, 2u);
        for (const QByteArray& f : {folder + "/a", folder + "/a/b"})
            EXPECT_TRUE(walk.Holds(LStat(f))) << f.constData() << " by the number it has now";
    }
    if (mounted == 0) GTEST_SKIP() << "no volume could be mounted";
}

// A folder deletion whose walk has the inodes dropped before each of its openings: an unchanged folder
// with subfolders goes to the stick's trash. A subfolder swapped, at its opening, for another folder with
// the same files is refused: on a volume that numbers its inodes anew by its other write time, on one
// that keeps its numbers by its number (its write time and size the same).
TEST(WalkReadAgain, DISABLED_AFolderReadAgainDuringItsWalkGoesAndAReplacedSubfolderIsRefused) {
    if (!MayDropInodes()) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    SetFileOpStepHook(DropAtStep);
    const TScopeExit unhook([] {
        SetFileOpStepHook(nullptr);
        Swap = nullptr;
    });
    DropStep = fsWalkOpening;
    enum class TSwap { None, OtherWriteTime, SameWriteTime };
    const struct {
        const char* name;
        TVolumeKind volume;
        TSwap swap;
        TFileOpResult want;
    } rows[] = {
        {"library numbers: unchanged", TVolumeKind::FuseLibrary, TSwap::None, TFileOpResult::Done},
        {"library numbers: a subfolder swapped for one of another write time", TVolumeKind::FuseLibrary,
         TSwap::OtherWriteTime, TFileOpResult::Changed},
        {"server numbers: a subfolder swapped for one of the same write time", TVolumeKind::FuseServer,
         TSwap::SameWriteTime, TFileOpResult::Changed},
    };
    int n = 0, mounted = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray root = d + "/r" + QByteArray::number(n++);
        const TStick stick(r.volume, root + "/stick");
        if (stick.Path.isEmpty()) continue;
        ++mounted;
        const QByteArray s = stick.Path;
        const QByteArray kept = Put(s + "/DCIM/photo.jpg", "a photo");
        TFileJob job;
        job.Path = s + "/copies";
        MakeTree(job.Path, "a photo");
        job.FolderDevice = static_cast<std::uint64_t>(LStat(job.Path).st_dev);
        job.FolderInode = static_cast<std::uint64_t>(LStat(job.Path).st_ino);
        // The file checked lies in the top folder: a checked file below would hold its folders' inodes.
        const QByteArray checked = job.Path + "/one.jpg", copy = job.Path + "/a/b/copy.jpg";
        job.Checks.push_back({checked, IdentityOf(LStat(checked)), false, {{kept, IdentityOf(LStat(kept))}}});
        // At the opening of copies/a (the second: the top is the first), another folder in its place.
        const QByteArray sub = job.Path + "/a", away = s + "/away";
        bool swapped = false, keptBySwapped = false;
        SwapAtOpening = r.swap == TSwap::None ? 0 : 2;
        Swap = [&] {
            const TFileIdentity was = IdentityOf(LStat(sub));
            swapped = ::rename(sub.constData(), away.constData()) == 0;
            Put(sub + "/b/copy.jpg", "a photo");
            SetWriteTime(sub + "/b", kLongAgo);
            SetWriteTime(sub, r.swap == TSwap::SameWriteTime ? kLongAgo : kLongAgo + 10);
            keptBySwapped = IdentityKeptBy(was, LStat(sub));
        };
        Openings = 0;
        Drops = 0;
        std::vector<TFileJob> jobs;
        jobs.push_back(std::move(job));
        TFileCommandRun run(TFileCommand::DeleteFolder, std::move(jobs), false);
        run.Start();
        run.Join();
        const TFileJob& done = run.Jobs[0];
        EXPECT_EQ(done.Status.Result, r.want) << FileOpReason(done.Status).toStdString();
        EXPECT_GE(Openings.load(), r.swap == TSwap::None ? 3 : 2)
            << "the walk opened no folder below the top";
        EXPECT_GT(Drops.load(), 0);
        const QByteArray trashed = s + "/.Trash-" + QByteArray::number(::geteuid()) + "/files/copies";
        if (r.swap == TSwap::None) {
            EXPECT_EQ(Contents(copy), "<none>");
            EXPECT_EQ(Contents(trashed + "/a/b/copy.jpg"), "a photo") << "the folder is in the trash";
        } else {
            ASSERT_TRUE(swapped) << "nothing was swapped";
            EXPECT_EQ(keptBySwapped, r.swap == TSwap::SameWriteTime) << "the swapped folder is as planned";
            EXPECT_EQ(Contents(copy), "a photo") << "the folder stays";
            EXPECT_EQ(Contents(away + "/b/copy.jpg"), "a photo");
            EXPECT_EQ(Contents(trashed + "/a/b/copy.jpg"), "<none>");
        }
        EXPECT_EQ(Contents(kept), "a photo") << "the kept copy stays";
        Swap = nullptr;
    }
    if (mounted == 0) GTEST_SKIP() << "no volume could be mounted";
}

// The grid's deletion of the folder of a group's copy whose master was written since the scan: the folder
// holds the group's last copy as the scan saw it, so the last-copy question comes, and No keeps it. The
// inodes are dropped once the folders were walked: the copy's folder, looked at afterwards, has another
// number than the walk met, and is found inside by its real path.
TEST(WalkReadAgain, DISABLED_AFolderHoldingALastCopyIsFoundAfterItsWalk) {
    if (!MayDropInodes()) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TStick stick(TVolumeKind::FuseLibrary, d + "/stick");
    if (stick.Path.isEmpty()) GTEST_SKIP() << "the volume could not be mounted";
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    const TBoxes boxes({TextId::kDeleteFoldersQuestion, TextId::kLastCopies, TextId::kDeleteFoldersComplete,
                        TextId::kDeleteFailed},
                       TextId::kLastCopies);
    TGridScan s{IdenticalCrcCriteria(), {QFile::decodeName(stick.Path)}};
    TGridOptions options = s.host.Options();
    options.StorageFolder = QFile::decodeName(d + "/storage");
    s.host.SetOptions(options);
    std::vector<TScanItem*> items;
    for (const QByteArray& path : {stick.Path + "/a/photo.jpg", stick.Path + "/b/copy.jpg"})
        items.push_back(AddListed(s, Put(path, "a photo")));
    s.Add(mtAnyFile, {s.Pool(mtAnyFile).NewGroup(items[0], items[1])});
    const QByteArray master = GetFilePath(items[0]->File), copy = GetFilePath(items[1]->File);
    Put(master, "a photo, edited"); // since the scan: no kept copy
    SetFileOpStepHook(DropAtStep);
    const TScopeExit unhook([] { SetFileOpStepHook(nullptr); });
    DropStep = fsFoldersWalked;
    Drops = 0;
    s.Grid().SelectRange(2, 1, 2, 1);
    ASSERT_EQ(s.Grid().GetItemAtCell(1, 2), items[1]);
    s.Grid().miDeleteSelectedFolderClick();
    ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
    EXPECT_EQ(Drops.load(), 1);
    EXPECT_EQ(boxes.Ids, (std::vector<int>{TextId::kDeleteFoldersQuestion, TextId::kLastCopies}))
        << boxes.Texts.join("\n---\n").toStdString();
    EXPECT_EQ(Contents(copy), "a photo") << "the last copy stays";
}
