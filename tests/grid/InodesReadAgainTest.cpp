// A stick's files are the same files after the kernel reads their inodes
// again. fusefat, exfat-fuse, and a FUSE volume whose server gives no inode numbers, give
// an inode a new number each time the kernel reads it again, as it does once it
// dropped the unused inode (memory pressure between a scan and a command). A
// command listed before such a drop, and dropped again at each of its steps,
// acts on every file as unchanged as the scan saw it: a move off, within and
// onto the stick, a copy onto it, a local duplicate whose kept copy is on the
// stick, a folder of many checked files; and the grid finds a master there as
// it is. A file rewritten since the scan, or another file put at its name, is
// still refused there; on a local disk and on a FUSE volume that keeps its
// numbers, another file with the same size and time is refused by its inode
// number, as everywhere else.
// The drops renumber other tests' FUSE entries: run by CTest alone (its CMakeLists).
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "StickSupport.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "grid/RenameDialogs.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"
#include "tests/support/MountTableAs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace gridtest;
using namespace nsScan;

namespace {

// What the scan lists of an entry that the kernel has read again since, on a volume that numbers its
// inodes anew: the number it had then.
TFileIdentity ListedUnderAnotherNumber(const QByteArray& path) {
    TFileIdentity identity = Listed(path);
    identity.Inode += 1000003;
    return identity;
}

// The file written again under its number: bytes over it (cut to them when truncate), its write time set
// back to the one it had.
void WriteInPlace(const QByteArray& path, const QByteArray& bytes, bool truncate) {
    const struct stat was = LStat(path);
    const int fd = ::open(path.constData(), O_WRONLY | O_CLOEXEC | (truncate ? O_TRUNC : 0));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0), bytes.size());
    ::close(fd);
    const struct timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(LStat(path).st_ino, was.st_ino) << "written under its number";
}

// A tmpfs of the test's own at at (a folder it makes), in the test's mount namespace.
bool MountTmpfs(const QByteArray& at) {
    return TestMountNamespace() && MakeFolders(at, 0755) &&
           ::mount("corvina-card", at.constData(), "tmpfs", 0, "size=64m,mode=0755") == 0;
}

// The mount id the mount table gives the mount of path (0: not told).
std::uint64_t MountIdOf(const QByteArray& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
        (sx.stx_mask & STATX_MNT_ID) == 0)
        return 0;
    return sx.stx_mnt_id;
}

// Runs the command over the jobs to its end; the jobs as done.
std::vector<TFileJob> RunCommand(TFileCommand command, std::vector<TFileJob> jobs) {
    TFileCommandRun run(command, std::move(jobs), false);
    run.Start();
    run.Join();
    return std::move(run.Jobs);
}

std::atomic<int> Drops{0};

void DropAtEveryStep(TFileOpStep) {
    if (DropInodes()) ++Drops;
}

enum class TRow {
    MovedOff,
    MovedWithin,
    MovedOnto,
    CopiedOnto,
    LocalKeptOnStick,
    Folder,
    Rewritten,
    OtherAtName,
    SameSizeAndTimeAtName,
    Deleted,
    LinkThenFile
};

} // namespace

TEST(InodesReadAgain, DISABLED_AStickFileUnchangedSinceTheScanIsActedOnAndAChangedOneRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    if (!DropInodes())
        GTEST_SKIP() << "the kernel's inodes cannot be dropped here (/proc/sys/vm/drop_caches)";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    SetFileOpStepHook(DropAtEveryStep);
    const TScopeExit unhook([] { SetFileOpStepHook(nullptr); });
    const struct {
        const char* name;
        TVolumeKind volume;
        TRow row;
        TFileOpResult want;
        bool onlyAtSteps = false; // no drop between the scan and the command: the first checks pass
    } rows[] = {
        {"fusefat: moved off", TVolumeKind::FatFuse, TRow::MovedOff, TFileOpResult::Done},
        {"fusefat: moved within", TVolumeKind::FatFuse, TRow::MovedWithin, TFileOpResult::Done},
        {"fusefat: moved onto, its kept copy on it", TVolumeKind::FatFuse, TRow::MovedOnto,
         TFileOpResult::Done},
        {"fusefat: copied onto it", TVolumeKind::FatFuse, TRow::CopiedOnto, TFileOpResult::Done},
        {"fusefat: a local duplicate, its kept copy on it", TVolumeKind::FatFuse, TRow::LocalKeptOnStick,
         TFileOpResult::Done},
        {"fusefat: rewritten since the scan", TVolumeKind::FatFuse, TRow::Rewritten, TFileOpResult::Changed},
        {"fusefat: another file at its name", TVolumeKind::FatFuse, TRow::OtherAtName,
         TFileOpResult::Changed},
        {"exfat-fuse: moved off", TVolumeKind::ExfatFuse, TRow::MovedOff, TFileOpResult::Done},
        {"exfat-fuse: moved within", TVolumeKind::ExfatFuse, TRow::MovedWithin, TFileOpResult::Done},
        {"exfat-fuse: a local duplicate, its kept copy on it", TVolumeKind::ExfatFuse, TRow::LocalKeptOnStick,
         TFileOpResult::Done},
        {"exfat-fuse: rewritten since the scan", TVolumeKind::ExfatFuse, TRow::Rewritten,
         TFileOpResult::Changed},
        {"exfat-fuse: another file at its name", TVolumeKind::ExfatFuse, TRow::OtherAtName,
         TFileOpResult::Changed},
        {"library numbers: moved off", TVolumeKind::FuseLibrary, TRow::MovedOff, TFileOpResult::Done},
        {"library numbers: moved within", TVolumeKind::FuseLibrary, TRow::MovedWithin, TFileOpResult::Done},
        {"library numbers: moved onto, its kept copy on it", TVolumeKind::FuseLibrary, TRow::MovedOnto,
         TFileOpResult::Done},
        {"library numbers: copied onto it", TVolumeKind::FuseLibrary, TRow::CopiedOnto, TFileOpResult::Done},
        {"library numbers: a local duplicate, its kept copy on it", TVolumeKind::FuseLibrary,
         TRow::LocalKeptOnStick, TFileOpResult::Done},
        {"library numbers: a folder of many checked files", TVolumeKind::FuseLibrary, TRow::Folder,
         TFileOpResult::Done},
        {"library numbers, dropped at the steps alone: a local duplicate, its kept copy on it",
         TVolumeKind::FuseLibrary, TRow::LocalKeptOnStick, TFileOpResult::Done, true},
        {"library numbers, dropped at the steps alone: a folder of many checked files",
         TVolumeKind::FuseLibrary, TRow::Folder, TFileOpResult::Done, true},
        {"fusefat, dropped at the steps alone: a local duplicate, its kept copy on it", TVolumeKind::FatFuse,
         TRow::LocalKeptOnStick, TFileOpResult::Done, true},
        {"library numbers: rewritten since the scan", TVolumeKind::FuseLibrary, TRow::Rewritten,
         TFileOpResult::Changed},
        {"library numbers: another file at its name", TVolumeKind::FuseLibrary, TRow::OtherAtName,
         TFileOpResult::Changed},
        {"library numbers: deleted", TVolumeKind::FuseLibrary, TRow::Deleted, TFileOpResult::Done},
        {"library numbers: a symbolic link listed, a file of its size and time at its name",
         TVolumeKind::FuseLibrary, TRow::LinkThenFile, TFileOpResult::Changed},
        {"server numbers: another file of the same size and time at its name", TVolumeKind::FuseServer,
         TRow::SameSizeAndTimeAtName, TFileOpResult::Changed},
        {"a local disk: another file of the same size and time at its name", TVolumeKind::LocalDisk,
         TRow::SameSizeAndTimeAtName, TFileOpResult::Changed},
    };
    QStringList skipped;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray tag = QByteArray::number(n++), root = d + "/r" + tag;
        const TStick stick(r.volume, root + "/stick");
        if (stick.Path.isEmpty()) {
            skipped << QString::fromLatin1(r.name) + ": not mounted";
            continue;
        }
        const QByteArray s = stick.Path, local = root + "/local";
        const QByteArray photo = "a photo " + tag;
        TFileCommand command = TFileCommand::Move;
        TFileJob job;
        QByteArray kept, target; // the kept copy, where the file lands
        switch (r.row) {
        case TRow::MovedOff:
        case TRow::MovedWithin:
        case TRow::Rewritten:
        case TRow::OtherAtName:
        case TRow::SameSizeAndTimeAtName:
            job.Path = Put(s + "/DCIM/copy.jpg", photo);
            kept = Put(s + "/DCIM/photo.jpg", photo);
            job.TargetRoot = r.row == TRow::MovedWithin ? s + "/stored" : local + "/stored";
            break;
        case TRow::MovedOnto:
            job.Path = Put(local + "/DCIM/copy.jpg", photo);
            kept = Put(s + "/DCIM/photo.jpg", photo);
            job.TargetRoot = s + "/stored";
            break;
        case TRow::CopiedOnto:
            command = TFileCommand::Copy;
            job.Path = Put(s + "/DCIM/photo.jpg", photo);
            job.TargetRoot = s + "/copies";
            break;
        case TRow::Deleted:
            command = TFileCommand::Delete;
            job.Path = Put(s + "/DCIM/copy.jpg", photo);
            kept = Put(s + "/DCIM/photo.jpg", photo);
            break;
        case TRow::LinkThenFile:
            command = TFileCommand::Delete;
            kept = Put(s + "/DCIM/photo.jpg", photo);
            job.Path = s + "/DCIM/link.jpg";
            ASSERT_EQ(::symlink("photo.jpg", job.Path.constData()), 0);
            break;
        case TRow::LocalKeptOnStick:
            command = TFileCommand::Delete;
            job.Path = Put(local + "/copy.jpg", photo);
            kept = Put(s + "/DCIM/photo.jpg", photo);
            break;
        case TRow::Folder:
            command = TFileCommand::DeleteFolder;
            job.Path = s + "/copies";
            kept = Put(s + "/DCIM/photo.jpg", photo);
            break;
        }
        if (!job.TargetRoot.isEmpty()) {
            ASSERT_TRUE(MakeFolders(job.TargetRoot, 0755));
            job.Target = PlaceUnder(job.TargetRoot, job.Path);
        }
        std::vector<QByteArray> files; // the files checked, each with kept as its group's kept copy
        if (r.row == TRow::Folder) {
            for (int i = 0; i < 5; ++i)
                files.push_back(Put(job.Path + "/copy" + QByteArray::number(i) + ".jpg", photo));
            job.FolderDevice = LStat(job.Path).st_dev;
            job.FolderInode = LStat(job.Path).st_ino;
        } else {
            files.push_back(job.Path);
        }
        // The scan.
        for (const QByteArray& file : files) {
            job.Checks.push_back({file, Listed(file), command == TFileCommand::Copy, {}});
            if (!kept.isEmpty()) job.Checks.back().Kept.push_back({kept, Listed(kept)});
        }
        // Since the scan: the file rewritten (another size, its time set back), another file put at its
        // name (another time; the same size and time on a volume that keeps its numbers).
        if (r.row == TRow::Rewritten) Put(job.Path, photo + " edited");
        if (r.row == TRow::OtherAtName || r.row == TRow::SameSizeAndTimeAtName) {
            const QByteArray other = PathFolder(job.Path) + "/other.jpg";
            Put(other, "a photo X" + QByteArray(tag.size() - 1, 'x'),
                kLongAgo + (r.row == TRow::OtherAtName ? 10 : 0));
            ASSERT_EQ(LStat(other).st_size, LStat(job.Path).st_size);
            ASSERT_EQ(::unlink(job.Path.constData()), 0);
            ASSERT_EQ(::rename(other.constData(), job.Path.constData()), 0);
        }
        if (r.row == TRow::LinkThenFile) {
            const struct stat link = LStat(job.Path);
            const QByteArray other = PathFolder(job.Path) + "/other.jpg";
            Put(other, QByteArray(static_cast<int>(link.st_size), 'x'));
            const struct timespec times[2] = {link.st_mtim, link.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, other.constData(), times, 0), 0);
            ASSERT_EQ(::rename(other.constData(), job.Path.constData()), 0);
        }
        const QByteArray before = Contents(job.Path);
        // The kernel reads every unused inode again from here on (or from the command's first step on).
        if (!r.onlyAtSteps) {
            ASSERT_TRUE(DropInodes());
        }
        Drops = 0;
        std::vector<TFileJob> jobs;
        jobs.push_back(std::move(job));
        TFileCommandRun run(command, std::move(jobs), false);
        run.Start();
        run.Join();
        const TFileJob& done = run.Jobs[0];
        EXPECT_EQ(done.Status.Result, r.want) << FileOpReason(done.Status).toStdString();
        if (r.want == TFileOpResult::Done) {
            EXPECT_GT(Drops.load(), 0) << "no step was reached";
            for (const QByteArray& file : files) {
                const QByteArray landed =
                    done.Target.isEmpty() ? QByteArray() : PlaceUnder(done.TargetRoot, file);
                EXPECT_EQ(QFile::exists(QFile::decodeName(file)), command == TFileCommand::Copy)
                    << file.constData();
                if (!landed.isEmpty()) {
                    EXPECT_EQ(Contents(landed), photo) << landed.constData();
                }
            }
        } else {
            EXPECT_EQ(Contents(done.Path), before) << "the changed file stays as it is";
            if (!done.Target.isEmpty()) {
                EXPECT_FALSE(QFile::exists(QFile::decodeName(done.Target)));
            }
        }
        if (!kept.isEmpty()) {
            EXPECT_EQ(Contents(kept), photo) << "the kept copy stays";
        }
    }
    if (n == 0 || skipped.size() == n) GTEST_SKIP() << skipped.join("; ").toStdString();
    if (!skipped.isEmpty()) std::cout << "skipped: " << skipped.join("; ").toStdString() << "\n";
}

// A volume that numbers its inodes anew and gives birth times (the kernel's vfat and exfat): the temporary
// folder's volume taken as one (TakeAsRenumbering). Another file put at the listed name with the same
// size, type and write time is told apart by its birth time, whether it is the file acted on (read
// through its hold) or the kept copy (looked at by its name); the listed file itself, its change time
// moved as such a volume's may be once its number changed, is acted on, and refused under its number; an
// identity that lists no birth time (a volume that gives none) compares none.
TEST(InodesReadAgain, AnotherFileAtTheNameIsToldApartByItsBirthTime) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    TakeAsRenumbering(LStat(d).st_dev);
    const TScopeExit untake([] { TakeAsRenumbering(0); });
    // The scan's listing: the entry's lstat and birth time.
    const auto listed = [](const QByteArray& path) {
        struct stat st {};
        TFileTime birthTime = 0;
        EXPECT_EQ(StatAtWithBirth(AT_FDCWD, path.constData(), AT_SYMLINK_NOFOLLOW, st, birthTime), 0);
        TFileIdentity identity = IdentityOf(st);
        identity.BirthTime = birthTime;
        return identity;
    };
    if (listed(Put(d + "/probe", "p")).BirthTime == 0)
        GTEST_SKIP() << "the temporary folder gives no birth time";
    enum class TChange { None, OtherAtName, OtherAtKeptName };
    const struct {
        const char* name;
        TChange change;
        bool listsBirth;
        TFileOpResult want;
        bool renumbered = false; // listed under a number the kernel gave before it read the inode again
    } rows[] = {
        {"the file itself, listed under a number given anew, its change time moved", TChange::None, true,
         TFileOpResult::Done, true},
        {"the file itself under its number, its change time moved", TChange::None, true,
         TFileOpResult::Changed},
        {"another file at its name, born later", TChange::OtherAtName, true, TFileOpResult::Changed},
        {"another file at its kept copy's name, born later", TChange::OtherAtKeptName, true,
         TFileOpResult::NoKeptCopy},
        {"no birth time listed: another file at its name is not told apart", TChange::OtherAtName, false,
         TFileOpResult::Done},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray root = d + "/r" + QByteArray::number(n++);
        TFileJob job;
        job.Path = Put(root + "/DCIM/copy.jpg", "a photo");
        const QByteArray kept = Put(root + "/DCIM/photo.jpg", "a photo");
        job.TargetRoot = root + "/stored";
        ASSERT_TRUE(MakeFolders(job.TargetRoot, 0755));
        job.Target = PlaceUnder(job.TargetRoot, job.Path);
        job.Checks.push_back({job.Path, listed(job.Path), false, {{kept, listed(kept)}}});
        if (r.renumbered) job.Checks[0].Identity.Inode += 1000003;
        if (!r.listsBirth) {
            job.Checks[0].Identity.BirthTime = 0;
            job.Checks[0].Kept[0].Identity.BirthTime = 0;
        }
        // Since the scan: the change time moved (a link made and taken again); or another file, born
        // later, with the same size and write time, put at the name.
        const QByteArray changed = r.change == TChange::OtherAtKeptName ? kept : job.Path;
        const QByteArray other = root + "/DCIM/other.jpg";
        ASSERT_EQ(::link(changed.constData(), other.constData()), 0);
        ASSERT_EQ(::unlink(other.constData()), 0);
        if (r.change != TChange::None) {
            const struct stat was = LStat(changed);
            ::usleep(20000); // a later birth time, past the clock's tick
            Put(other, "a photX");
            const struct timespec times[2] = {was.st_mtim, was.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, other.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
            const TFileIdentity first = listed(changed), second = listed(other);
            ASSERT_TRUE(IdentityKeptBy(first, LStat(other))) << "the same type, size and write time";
            ASSERT_NE(second.BirthTime, first.BirthTime);
            ASSERT_EQ(::rename(other.constData(), changed.constData()), 0);
        }
        ASSERT_FALSE(Matches(job.Checks[0].Identity, LStat(job.Path)) &&
                     Matches(job.Checks[0].Kept[0].Identity, LStat(kept)))
            << "one entry is compared without its number";
        const QByteArray before = Contents(job.Path);
        std::vector<TFileJob> jobs;
        jobs.push_back(std::move(job));
        TFileCommandRun run(TFileCommand::Move, std::move(jobs), false);
        run.Start();
        run.Join();
        const TFileJob& done = run.Jobs[0];
        EXPECT_EQ(done.Status.Result, r.want) << FileOpReason(done.Status).toStdString();
        EXPECT_EQ(QFile::exists(QFile::decodeName(done.Path)), r.want != TFileOpResult::Done);
        EXPECT_EQ(QFile::exists(QFile::decodeName(done.Target)), r.want == TFileOpResult::Done);
        if (r.want != TFileOpResult::Done) {
            EXPECT_EQ(Contents(done.Path), before) << "the file stays as it is";
        }
        EXPECT_TRUE(QFile::exists(QFile::decodeName(kept))) << "the kept copy stays";
    }
}

// The grid finds a group's master on the stick as it is though the kernel read it again since the scan:
// moving the copy in column 2 asks no "ALL the files" question, and the copy lands in the storage folder.
TEST(InodesReadAgain, DISABLED_AMasterOnAStickIsFoundAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    if (!DropInodes())
        GTEST_SKIP() << "the kernel's inodes cannot be dropped here (/proc/sys/vm/drop_caches)";
    QStringList skipped;
    for (const TVolumeKind kind : {TVolumeKind::FatFuse, TVolumeKind::FuseLibrary}) {
        SCOPED_TRACE(kind == TVolumeKind::FatFuse ? "fusefat" : "library numbers");
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const TStick stick(kind, d + "/stick");
        if (stick.Path.isEmpty()) {
            skipped << "a volume could not be mounted";
            continue;
        }
        const TDataFolder data(d + "/xdg");
        ASSERT_TRUE(data.Made());
        const TBoxes boxes(
            {TextId::kConfirmMove, TextId::kLastCopiesMove, TextId::kMoveComplete, TextId::kMoveFailed},
            TextId::kLastCopiesMove);
        TGridScan s{IdenticalCrcCriteria(), {QFile::decodeName(stick.Path)}};
        s.Grid().RunYesNoRepeat = [](const QString&, const QString&, bool&) { return TfYesNoRepeat::kYes; };
        TGridOptions options = s.host.Options();
        options.StorageFolder = QFile::decodeName(d + "/storage");
        s.host.SetOptions(options);
        std::vector<TScanItem*> items;
        for (const QByteArray name : {"photo.jpg", "copy.jpg"})
            items.push_back(AddListed(s, Put(stick.Path + "/DCIM/" + name, "a photo")));
        s.Add(mtAnyFile, {s.Pool(mtAnyFile).NewGroup(items[0], items[1])});
        const QByteArray copy = GetFilePath(items[1]->File);
        ASSERT_TRUE(DropInodes());
        s.Grid().SelectRange(2, 1, 2, 1);
        s.Grid().miMoveToStorageClick();
        ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
        EXPECT_EQ(boxes.Ids, (std::vector<int>{TextId::kConfirmMove, TextId::kMoveComplete}))
            << boxes.Texts.join("\n---\n").toStdString();
        EXPECT_EQ(Contents(PlaceUnder(d + "/storage", copy)), "a photo");
        EXPECT_EQ(Contents(GetFilePath(items[0]->File)), "a photo") << "the master stays";
    }
    if (skipped.size() == 2) GTEST_SKIP() << skipped.join("; ").toStdString();
}

// A file written again in place since the scan keeps its inode number on a volume that numbers its inodes
// anew, as long as the kernel keeps the inode: under the listed number it is compared whole, change time
// included, and refused, as the file acted on and as the kept copy, with no drop of the kernel's inodes.
// On a FUSE volume numbered by the library the change time tells it; on fusefat, which shows the write
// time as the change time, as exfat-fuse does, a file rewritten to another size with its write time set
// back is told by its size.
TEST(InodesReadAgain, AFileWrittenInPlaceUnderItsNumberIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    enum class TWrite { None, SameSize, OtherSize };
    const struct {
        const char* name;
        TVolumeKind volume;
        TWrite write;
        bool kept; // the kept copy is the file written, the command deletes a local duplicate
        TFileOpResult want;
    } rows[] = {
        {"library numbers: unchanged", TVolumeKind::FuseLibrary, TWrite::None, false, TFileOpResult::Done},
        {"library numbers: written in place, its size and write time kept", TVolumeKind::FuseLibrary,
         TWrite::SameSize, false, TFileOpResult::Changed},
        {"library numbers: the kept copy written in place, its size and write time kept",
         TVolumeKind::FuseLibrary, TWrite::SameSize, true, TFileOpResult::NoKeptCopy},
        {"fusefat: written to another size, its write time set back", TVolumeKind::FatFuse, TWrite::OtherSize,
         false, TFileOpResult::Changed},
        {"fusefat: the kept copy written to another size, its write time set back", TVolumeKind::FatFuse,
         TWrite::OtherSize, true, TFileOpResult::NoKeptCopy},
        {"exfat-fuse: written to another size, its write time set back", TVolumeKind::ExfatFuse,
         TWrite::OtherSize, false, TFileOpResult::Changed},
        {"exfat-fuse: the kept copy written to another size, its write time set back", TVolumeKind::ExfatFuse,
         TWrite::OtherSize, true, TFileOpResult::NoKeptCopy},
    };
    QStringList skipped;
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray root = d + "/r" + QByteArray::number(n++);
        const TStick stick(r.volume, root + "/stick");
        if (stick.Path.isEmpty()) {
            skipped << QString::fromLatin1(r.name) + ": not mounted";
            continue;
        }
        const QByteArray kept = Put(stick.Path + "/DCIM/photo.jpg", "a photo");
        TFileJob job;
        job.Path = Put(r.kept ? root + "/local/copy.jpg" : stick.Path + "/DCIM/copy.jpg", "a photo");
        if (!r.kept) {
            job.TargetRoot = root + "/stored";
            ASSERT_TRUE(MakeFolders(job.TargetRoot, 0755));
            job.Target = PlaceUnder(job.TargetRoot, job.Path);
        }
        job.Checks.push_back({job.Path, Listed(job.Path), false, {{kept, Listed(kept)}}});
        const QByteArray written = r.kept ? kept : job.Path;
        const TFileIdentity listed = Listed(written);
        // Held from its listing on, so that the kernel keeps the inode, and its number, whatever another
        // test run drops meanwhile.
        const TFd held(::open(written.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(held.Get(), 0);
        if (r.write != TWrite::None) {
            ::usleep(20000); // a change time past the clock's tick
            WriteInPlace(written, r.write == TWrite::SameSize ? "a photX" : "a photo, edited",
                         r.write == TWrite::OtherSize);
            if (r.write == TWrite::SameSize) {
                ASSERT_TRUE(IdentityKeptBy(listed, LStat(written))) << "the same type, size and write time";
            } else {
                const struct stat now = LStat(written);
                ASSERT_EQ(FileTimeFromTimespec(now.st_ctim), listed.ChangeTime)
                    << "the change time shown is the write time";
                ASSERT_EQ(FileTimeFromTimespec(now.st_mtim), listed.WriteTime);
            }
        }
        const QByteArray before = Contents(job.Path);
        const std::vector<TFileJob> done =
            RunCommand(r.kept ? TFileCommand::Delete : TFileCommand::Move, {std::move(job)});
        EXPECT_EQ(done[0].Status.Result, r.want) << FileOpReason(done[0].Status).toStdString();
        EXPECT_EQ(QFile::exists(QFile::decodeName(done[0].Path)), r.want != TFileOpResult::Done);
        if (r.want != TFileOpResult::Done) {
            EXPECT_EQ(Contents(done[0].Path), before) << "the file stays as it is";
        }
        if (!done[0].Target.isEmpty()) {
            EXPECT_EQ(QFile::exists(QFile::decodeName(done[0].Target)), r.want == TFileOpResult::Done);
        }
        EXPECT_TRUE(QFile::exists(QFile::decodeName(kept))) << "the kept copy stays";
    }
    if (skipped.size() == n) GTEST_SKIP() << skipped.join("; ").toStdString();
    if (!skipped.isEmpty()) std::cout << "skipped: " << skipped.join("; ").toStdString() << "\n";
}

// Whether a volume numbers its inodes anew is told for the mount each entry is on, and a command keeps
// that answer only for that mount. A card unmounted during a command, and a volume that keeps its numbers
// mounted at its place (where the kernel gives the new mount the card's mount id and device, as it gives
// both out again), has its other file at a listed name refused; so has a file replaced on a second volume
// of the command that keeps its numbers, after the card's answer was told.
TEST(InodesReadAgain, EachVolumeIsJudgedByItsOwnNumbering) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes";
    enum class TScene { MountedAtTheCardsPlace, SecondVolume };
    for (const TScene scene : {TScene::MountedAtTheCardsPlace, TScene::SecondVolume}) {
        SCOPED_TRACE(scene == TScene::MountedAtTheCardsPlace
                         ? "a volume that keeps its numbers mounted at the card's place during the command"
                         : "a second volume of the command keeps its numbers");
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const QByteArray local = d + "/local";
        ASSERT_TRUE(MountTmpfs(local));
        const TScopeExit unmountLocal([&] { ::umount2(local.constData(), MNT_DETACH); });
        const TDataFolder data(local + "/xdg");
        ASSERT_TRUE(data.Made());
        auto card = std::make_unique<TFatVolume>(d + "/card", "umask=022");
        if (card->Path().isEmpty()) GTEST_SKIP() << "fusefat could not be mounted";
        const QByteArray c = card->Path();
        // The first job: a local duplicate whose kept copy is on the card, listed before the kernel read
        // it again; its check tells the card's numbering.
        TFileJob first;
        first.Path = Put(local + "/copy.jpg", "a photo");
        const QByteArray onCard = Put(c + "/DCIM/photo.jpg", "a photo");
        first.Checks.push_back(
            {first.Path, Listed(first.Path), false, {{onCard, ListedUnderAnotherNumber(onCard)}}});
        // The second job: a file listed on the card, or on the local volume.
        TFileJob second;
        const QByteArray secondKept = Put(local + "/kept/photo.jpg", "a photo");
        second.Path = Put((scene == TScene::MountedAtTheCardsPlace ? c : local + "/other") + "/DCIM/copy.jpg",
                          "a photo");
        second.Checks.push_back(
            {second.Path, Listed(second.Path), false, {{secondKept, Listed(secondKept)}}});
        const TFileIdentity listed = second.Checks[0].Identity;
        const QByteArray secondPath = second.Path;
        // Another file at its name: another inode, the listed size and write time.
        const auto putOther = [&] {
            const QByteArray other = Put(PathFolder(secondPath) + "/other.jpg", "a photX");
            ASSERT_EQ(::rename(other.constData(), secondPath.constData()), 0);
        };
        bool sameIdAndDevice = true;
        if (scene == TScene::SecondVolume) {
            putOther();
        } else {
            // Once the first job is done, the card goes and a volume that keeps its numbers takes its
            // place, drawing the card's mount id and device where the kernel gives them out again.
            const std::uint64_t cardId = MountIdOf(c);
            HookStep = fsTrashMoved;
            AtHookStep = [&, cardId] {
                if (::umount2(c.constData(), 0) != 0) {
                    ADD_FAILURE() << "the card could not be unmounted: " << std::strerror(errno);
                    return;
                }
                for (int i = 0; i < 100; ++i) {
                    if (::mount("corvina-other", c.constData(), "tmpfs", 0, "size=64m,mode=0755") != 0) break;
                    sameIdAndDevice = MountIdOf(c) == cardId && LStat(c).st_dev == listed.Device;
                    if (sameIdAndDevice) break;
                    ::umount2(c.constData(), MNT_DETACH);
                    ::usleep(20000); // the card's id is free once the kernel let go of its mount
                }
                putOther();
                ASSERT_NE(LStat(secondPath).st_ino, listed.Inode);
            };
            SetFileOpStepHook(RunAtHookStep);
        }
        const TScopeExit unhook([] {
            SetFileOpStepHook(nullptr);
            AtHookStep = nullptr;
        });
        const QByteArray before = Contents(second.Path);
        std::vector<TFileJob> jobs;
        jobs.push_back(std::move(first));
        jobs.push_back(std::move(second));
        const std::vector<TFileJob> done = RunCommand(TFileCommand::Delete, std::move(jobs));
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(done[0].Status.Result, TFileOpResult::Done) << FileOpReason(done[0].Status).toStdString();
        EXPECT_EQ(done[1].Status.Result, TFileOpResult::Changed)
            << FileOpReason(done[1].Status).toStdString();
        EXPECT_EQ(Contents(done[1].Path), scene == TScene::SecondVolume ? before : QByteArray("a photX"))
            << "the other file stays";
        if (scene == TScene::MountedAtTheCardsPlace) {
            if (!sameIdAndDevice)
                std::cout << "the kernel gave the volume at the card's place another mount id or device than "
                             "the card's: the scene is not the one it stands for\n";
            ::umount2(c.constData(), MNT_DETACH);
        }
    }
}

// What tells a volume that numbers its inodes anew, and what is compared on it, read from the mount table
// as the kernel gives it for the kernel's own FAT and exFAT drivers, which this machine may lack: a tmpfs
// shown under their types (a copy of the table bound over the process's). The file itself, listed under a
// number it no longer has, is acted on where the type says so (vfat, msdos, exfat; a FUSE mount whose
// root has the number the FUSE library gives it) and refused elsewhere; on such a volume another size,
// write time or type, another stick's file at the same place, or a file written in place under its
// number is refused.
TEST(InodesReadAgain, TheCardRulesAreToldByTheMountTable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes and bind the mount table";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataFolder data(d + "/xdg");
    ASSERT_TRUE(data.Made());
    enum class TChange { None, OtherSize, OtherWriteTime, LinkThenFile, WrittenInPlace, OtherStick };
    const struct {
        const char* name;
        const char* type;  // as the table shows the card; null: as the kernel gives it (tmpfs)
        bool rootNumbered; // the card's root is a folder of its volume, not the volume's root (numbered 1)
        TChange change;
        TFileOpResult want;
    } rows[] = {
        {"vfat", "vfat", false, TChange::None, TFileOpResult::Done},
        {"msdos", "msdos", false, TChange::None, TFileOpResult::Done},
        {"exfat", "exfat", false, TChange::None, TFileOpResult::Done},
        {"a volume that keeps its numbers", nullptr, false, TChange::None, TFileOpResult::Changed},
        {"FUSE, its root numbered by the library", "fuse.sshfs", false, TChange::None, TFileOpResult::Done},
        {"FUSE, its root numbered by its server", "fuse.sshfs", true, TChange::None, TFileOpResult::Changed},
        {"vfat: another size", "vfat", false, TChange::OtherSize, TFileOpResult::Changed},
        {"vfat: another write time", "vfat", false, TChange::OtherWriteTime, TFileOpResult::Changed},
        {"vfat: a symbolic link listed, a file of its size and time at its name", "vfat", false,
         TChange::LinkThenFile, TFileOpResult::Changed},
        {"vfat: written in place under its number, its size and write time kept", "vfat", false,
         TChange::WrittenInPlace, TFileOpResult::Changed},
        {"vfat: another stick at the card's place, its file of the same size and time", "vfat", false,
         TChange::OtherStick, TFileOpResult::Changed},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QByteArray root = d + "/r" + QByteArray::number(n++), card = root + "/card";
        std::vector<QByteArray> mounts; // to unmount, the last first
        const TScopeExit unmount([&] {
            for (auto at = mounts.rbegin(); at != mounts.rend(); ++at)
                ::umount2(at->constData(), MNT_DETACH);
        });
        if (r.rootNumbered) {
            ASSERT_TRUE(MountTmpfs(root + "/whole"));
            mounts.push_back(root + "/whole");
            ASSERT_TRUE(MakeFolders(root + "/whole/card", 0755) && MakeFolders(card, 0755));
            ASSERT_EQ(
                ::mount((root + "/whole/card").constData(), card.constData(), nullptr, MS_BIND, nullptr), 0);
            ASSERT_NE(LStat(card).st_ino, 1u);
        } else {
            ASSERT_TRUE(MountTmpfs(card));
            ASSERT_EQ(LStat(card).st_ino, 1u) << "the root a FUSE library numbers";
        }
        mounts.push_back(card);
        const QByteArray kept = Put(card + "/DCIM/photo.jpg", "a photo");
        TFileJob job;
        job.Path = card + "/DCIM/copy.jpg";
        if (r.change == TChange::LinkThenFile)
            ASSERT_EQ(::symlink("photo.jpg", job.Path.constData()), 0);
        else
            Put(job.Path, "a photo");
        // The scan's listing: under the number the kernel gave then, or under its number.
        const TFileIdentity listed =
            r.change == TChange::WrittenInPlace ? Listed(job.Path) : ListedUnderAnotherNumber(job.Path);
        job.Checks.push_back({job.Path, listed, false, {{kept, Listed(kept)}}});
        job.TargetRoot = root + "/stored";
        ASSERT_TRUE(MakeFolders(job.TargetRoot, 0755));
        job.Target = PlaceUnder(job.TargetRoot, job.Path);
        switch (r.change) {
        case TChange::None:
            break;
        case TChange::OtherSize:
            WriteInPlace(job.Path, "a photo, edited", true);
            break;
        case TChange::OtherWriteTime:
            Put(job.Path, "a photo", kLongAgo + 10);
            break;
        case TChange::LinkThenFile: {
            const struct stat link = LStat(job.Path);
            const QByteArray other =
                Put(card + "/DCIM/other.jpg", QByteArray(static_cast<int>(link.st_size), 'x'));
            const struct timespec times[2] = {link.st_mtim, link.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, other.constData(), times, 0), 0);
            ASSERT_EQ(::rename(other.constData(), job.Path.constData()), 0);
            break;
        }
        case TChange::WrittenInPlace:
            ::usleep(20000); // a change time past the clock's tick
            WriteInPlace(job.Path, "a photX", false);
            break;
        case TChange::OtherStick:
            ASSERT_TRUE(MountTmpfs(card));
            mounts.push_back(card);
            Put(card + "/DCIM/first.jpg", "another number for the file below");
            Put(job.Path, "a photX");
            Put(kept, "a photo");
            ASSERT_NE(LStat(job.Path).st_dev, listed.Device);
            job.Checks[0].Kept[0].Identity = Listed(kept); // the command's kept copy is on the stick found
            break;
        }
        if (r.change != TChange::OtherStick && r.change != TChange::WrittenInPlace) {
            ASSERT_NE(LStat(job.Path).st_ino, listed.Inode) << "a number given anew";
        }
        const QByteArray before = Contents(job.Path);
        std::unique_ptr<TMountTableAs> table;
        if (r.type) {
            table = std::make_unique<TMountTableAs>(
                std::vector<std::pair<QByteArray, QByteArray>>{{card, r.type}}, root + "/mountinfo");
            ASSERT_TRUE(table->Bound()) << "the mount table could not be shown with another type";
        }
        const std::vector<TFileJob> done = RunCommand(TFileCommand::Move, {std::move(job)});
        table.reset();
        EXPECT_EQ(done[0].Status.Result, r.want) << FileOpReason(done[0].Status).toStdString();
        EXPECT_EQ(QFile::exists(QFile::decodeName(done[0].Path)), r.want != TFileOpResult::Done);
        EXPECT_EQ(QFile::exists(QFile::decodeName(done[0].Target)), r.want == TFileOpResult::Done);
        if (r.want != TFileOpResult::Done) {
            EXPECT_EQ(Contents(done[0].Path), before) << "the file stays as it is";
        }
    }
}
