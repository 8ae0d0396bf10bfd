// A stick's files are the same files after the kernel reads their inodes
// again. fusefat, and a FUSE volume whose server gives no inode numbers, give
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
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "grid/RenameDialogs.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"
#include "tests/support/FatVolume.h"
#include "tests/support/LinkVolume.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;
using namespace nsScan;

namespace {

const struct timespec kLongAgo[2] = {{1262347200, 0}, {1262347200, 0}}; // 2010-01-01, an even second

// A file with its bytes and an old time (one FAT holds), its folders made.
QByteArray Put(const QByteArray& path, const QByteArray& bytes, time_t when = kLongAgo[1].tv_sec) {
    EXPECT_TRUE(MakeFolders(PathFolder(path), 0755));
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    f.close();
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
    return path;
}

// What the scan lists of a file.
TFileIdentity Listed(const QByteArray& path) {
    return IdentityOf(LStat(path));
}

std::atomic<int> Drops{0};

void DropAtEveryStep(TFileOpStep) {
    if (DropInodes()) ++Drops;
}

enum class TVolumeKind { FatFuse, FuseLibrary, FuseServer, LocalDisk };

// The volume of a row: fusefat, the tests' FUSE volume numbered by the library or by its server, or the
// temporary folder's own.
struct TStick {
    TStick(TVolumeKind kind, const QByteArray& at) {
        if (kind == TVolumeKind::LocalDisk) {
            if (MakeFolders(at, 0755)) Path = at;
            return;
        }
        if (kind == TVolumeKind::FatFuse) {
            Fat = std::make_unique<TFatVolume>(at, "umask=022");
            Path = Fat->Path();
            return;
        }
        if (!MakeFolders(at, 0755) || !MakeFolders(at + "-backing", 0755)) return;
        TLinkVolume::TOptions options;
        options.Numbers =
            kind == TVolumeKind::FuseLibrary ? TLinkVolume::TNumbers::Library : TLinkVolume::TNumbers::Server;
        options.NoReplace = true; // a trash of its own
        Link = std::make_unique<TLinkVolume>(at, at + "-backing", options);
        if (Link->Mounted()) Path = at;
    }
    std::unique_ptr<TFatVolume> Fat;
    std::unique_ptr<TLinkVolume> Link;
    QByteArray Path; // empty: not mounted
};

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
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", d + "/xdg"); // the local files' trash
    const TScopeExit restore([&] { qputenv("XDG_DATA_HOME", oldXdg); });
    ASSERT_TRUE(MakeFolders(d + "/xdg", 0700));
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
                kLongAgo[1].tv_sec + (r.row == TRow::OtherAtName ? 10 : 0));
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
        if (!r.onlyAtSteps) ASSERT_TRUE(DropInodes());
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
// moved as such a volume's may be, is acted on; an identity that lists no birth time (a volume that
// gives none) compares none.
TEST(InodesReadAgain, AnotherFileAtTheNameIsToldApartByItsBirthTime) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", d + "/xdg");
    const TScopeExit restore([&] { qputenv("XDG_DATA_HOME", oldXdg); });
    ASSERT_TRUE(MakeFolders(d + "/xdg", 0700));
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
    } rows[] = {
        {"the file itself, its change time moved", TChange::None, true, TFileOpResult::Done},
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
        const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", d + "/xdg"); // the command's records and trash
        const TScopeExit restore([&] { qputenv("XDG_DATA_HOME", oldXdg); });
        ASSERT_TRUE(MakeFolders(d + "/xdg", 0700));
        std::vector<int> boxes;
        QStringList texts;
        SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned) {
            texts << text;
            boxes.push_back(TextIdOf(text, {TextId::kConfirmMove, TextId::kLastCopiesMove,
                                            TextId::kMoveComplete, TextId::kMoveFailed}));
            return text == GetText(TextId::kLastCopiesMove) ? IDNO : IDYES;
        });
        const TScopeExit noBoxes([] { SetMessageBoxHandler(nullptr); });
        TGridScan s{IdenticalCrcCriteria(), {QFile::decodeName(stick.Path)}};
        s.Grid().RunYesNoRepeat = [](const QString&, const QString&, bool&) { return TfYesNoRepeat::kYes; };
        TGridOptions options = s.host.Options();
        options.StorageFolder = QFile::decodeName(d + "/storage");
        s.host.SetOptions(options);
        std::vector<TScanItem*> items;
        for (const QByteArray name : {"photo.jpg", "copy.jpg"}) {
            const QByteArray path = Put(stick.Path + "/DCIM/" + name, "a photo");
            TFoundFile f;
            f.Folder = PathFolder(path);
            f.Name = PathName(path);
            SetListedEntry(f, LStat(path));
            items.push_back(s.Pool(mtAnyFile).AddItem(0, f));
        }
        s.Add(mtAnyFile, {s.Pool(mtAnyFile).NewGroup(items[0], items[1])});
        const QByteArray copy = GetFilePath(items[1]->File);
        ASSERT_TRUE(DropInodes());
        s.Grid().SelectRange(2, 1, 2, 1);
        s.Grid().miMoveToStorageClick();
        ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
        EXPECT_EQ(boxes, (std::vector<int>{TextId::kConfirmMove, TextId::kMoveComplete}))
            << texts.join("\n---\n").toStdString();
        EXPECT_EQ(Contents(PlaceUnder(d + "/storage", copy)), "a photo");
        EXPECT_EQ(Contents(GetFilePath(items[0]->File)), "a photo") << "the master stays";
    }
    if (skipped.size() == 2) GTEST_SKIP() << skipped.join("; ").toStdString();
}
