// The private folders a move keeps in its source's and target's folders, on
// real files: a command over many folders holds few descriptors and leaves
// nothing behind, and one that cannot make or note such a folder, or what it
// takes into one, refuses, loses nothing and leaves nothing; of the copies of
// a folder that hold its kept folder's secret only the noted one is taken,
// and a kept folder others may write is not used.
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/NoRecordDescriptor.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The entries named ".corvina-*" at any depth below root.
QStringList HiddenBelow(const QByteArray& root) {
    QStringList found;
    for (QDirIterator it(QFile::decodeName(root),
                         QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
         it.hasNext();) {
        const QString path = it.next();
        if (it.fileName().startsWith(QLatin1String(".corvina-"))) found << path;
    }
    return found;
}

// The descriptors the process holds now.
int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1; // the listing's own
}

// The soft limit of descriptors is soft while the object lives.
class TDescriptorLimit {
public:
    explicit TDescriptorLimit(rlim_t soft) {
        Got = ::getrlimit(RLIMIT_NOFILE, &Old) == 0;
        struct rlimit limit = Old;
        limit.rlim_cur = soft;
        Set = Got && soft <= Old.rlim_max && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~TDescriptorLimit() {
        if (Got) ::setrlimit(RLIMIT_NOFILE, &Old);
    }
    TDescriptorLimit(const TDescriptorLimit&) = delete;
    TDescriptorLimit& operator=(const TDescriptorLimit&) = delete;
    bool Set = false;

private:
    bool Got = false;
    struct rlimit Old {};
};

// One command that moves each source into target below its own path, as the move to the storage folder
// does (each move's notes held until it is done, as the command's worker holds them); the statuses, and
// the most descriptors open after any move.
struct TMoved {
    std::vector<TFileOpStatus> Statuses;
    int Peak = 0;
};

// command: the command the moves are part of (null: one of their own).
TMoved MoveAll(const std::vector<QByteArray>& sources, const QByteArray& target,
               TLeftoverSweep* command = nullptr) {
    TMoved moved;
    std::optional<TLeftoverSweep> own;
    if (!command) command = &own.emplace();
    for (const QByteArray& src : sources) {
        TTemporaryNote moving(command);
        moving.Hold();
        TTargetFolder folder;
        TPlacedEntry placed;
        TFileOpStatus got = folder.Open(target, PathFolder(src), 0700, command);
        if (got.Ok()) got = PlaceFile(src, IdentityOf(LStat(src)), placed);
        if (got.Ok()) got = MoveEntry(placed, folder.Fd(), PathName(src), command);
        moved.Statuses.push_back(got);
        moved.Peak = std::max(moved.Peak, OpenDescriptors());
    }
    return moved;
}

// A tmpfs mounted for the test with options, or an empty path.
class TSmallVolume {
public:
    TSmallVolume(const QByteArray& at, const char* options) {
        if (MakeFolders(at, 0755) && ::mount("tmpfs", at.constData(), "tmpfs", 0, options) == 0) Path = at;
    }
    ~TSmallVolume() {
        if (!Path.isEmpty()) ::umount2(Path.constData(), MNT_DETACH);
    }
    TSmallVolume(const TSmallVolume&) = delete;
    TSmallVolume& operator=(const TSmallVolume&) = delete;
    QByteArray Path;
};

// Fills the volume of folder: files of one page each until no more can be made or written; the files
// made, in the order made.
std::vector<QByteArray> Fill(const QByteArray& folder) {
    std::vector<QByteArray> made;
    const QByteArray page(4096, 'f');
    for (int i = 0;; ++i) {
        const QByteArray path = folder + "/fill" + QByteArray::number(i);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) break;
        made.push_back(path);
        const bool written = ::write(fd, page.constData(), page.size()) == page.size();
        ::close(fd);
        if (!written) break;
    }
    return made;
}

// Copies the folder from, with all it holds (the private folder kept in it and its secret too), to the new
// folder to, as the runner's "cp -a" does.
void CopyWhole(const QByteArray& from, const QByteArray& to) {
    ASSERT_EQ(QProcess::execute("cp", {"-a", QFile::decodeName(from) + "/.", QFile::decodeName(to)}), 0);
}

} // namespace

// 2,000 files across 1,000 folders, moved below the storage folder's own copy of each folder's path by one
// command under a desktop's usual soft limit of 1,024 descriptors: each lands, the command holds a few
// descriptors whatever the number of folders, and once it ends nothing hidden is left in any folder.
TEST(KeptFoldersTest, AMoveOverManyFoldersHoldsFewDescriptorsAndLeavesNothing) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray sources = d + "/photos", storage = d + "/storage";
    ASSERT_TRUE(MakeFolders(storage, 0700));
    constexpr int kFolders = 1000, kPerFolder = 2;
    std::vector<QByteArray> files;
    for (int folder = 0; folder < kFolders; ++folder) {
        const QByteArray at = sources + "/album" + QByteArray::number(folder);
        ASSERT_TRUE(MakeFolders(at, 0755));
        for (int i = 0; i < kPerFolder; ++i) {
            files.push_back(at + "/p" + QByteArray::number(i) + ".jpg");
            WriteFile(files.back(), "photo " + files.back());
        }
    }
    const int before = OpenDescriptors();
    TMoved moved;
    {
        const TDescriptorLimit limit(1024);
        ASSERT_TRUE(limit.Set);
        moved = MoveAll(files, storage);
    }
    int landed = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].constData());
        EXPECT_TRUE(moved.Statuses[i].Ok()) << FileOpReason(moved.Statuses[i]).toStdString();
        landed += Contents(PlaceUnder(storage, files[i])) == "photo " + files[i] ? 1 : 0;
        EXPECT_FALSE(Exists(files[i]));
    }
    EXPECT_EQ(landed, kFolders * kPerFolder);
    EXPECT_LT(moved.Peak - before, 32) << "descriptors held by the command at its most";
    const QStringList left = HiddenBelow(sources) + HiddenBelow(storage);
    EXPECT_TRUE(left.isEmpty()) << left.size() << " left, first " << left.value(0).toStdString();
    EXPECT_TRUE(Records(home, TSystemEntries::Left).isEmpty())
        << Records(home, TSystemEntries::Left).join(' ').toStdString();
}

// A move that finds only a few descriptors left, each number of them in turn from none to enough, in a
// folder where the command keeps no private folder yet, and in one where it made one for an earlier move:
// it lands, or it is refused with its reason and the file stays; either way the file is at one name of the
// two, and once the command ends nothing hidden is left and no record waits. Where the private folder it
// keeps in a folder cannot be made or opened again, it says so.
TEST(KeptFoldersTest, AMoveWithoutDescriptorsForItsFoldersRefusesAndLeavesNothing) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray sources = d + "/photos", storage = d + "/storage";
    ASSERT_TRUE(MakeFolders(storage, 0700));
    for (const bool keptBefore : {false, true}) {
        SCOPED_TRACE(keptBefore ? "its folders kept by an earlier move" : "its folders new to the command");
        bool landedOnce = false, refusedForItsFolder = false;
        for (int spare = 0; spare <= 24 && !landedOnce; ++spare) {
            SCOPED_TRACE("descriptors spare: " + std::to_string(spare));
            const QByteArray album = sources + (keptBefore ? "/kept" : "/new") + QByteArray::number(spare);
            const QByteArray src = album + "/p.jpg", earlier = album + "/earlier.jpg";
            const QByteArray target = PlaceUnder(storage, src);
            ASSERT_TRUE(MakeFolders(album, 0755));
            ASSERT_TRUE(
                MakeFolders(PathFolder(target), 0700)); // its folder is there: the move alone is tried
            WriteFile(src, "photo");
            WriteFile(earlier, "earlier");
            TFileOpStatus got;
            {
                TLeftoverSweep command; // ends once every descriptor is back
                if (keptBefore) {
                    ASSERT_TRUE(MoveAll({earlier}, storage, &command).Statuses.front().Ok());
                }
                // Every descriptor up to the limit taken but spare.
                const TDescriptorLimit limit(static_cast<rlim_t>(OpenDescriptors() + 64));
                ASSERT_TRUE(limit.Set);
                std::vector<int> taken;
                for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
                    taken.push_back(fd);
                for (int i = 0; i < spare && !taken.empty(); ++i) {
                    ::close(taken.back());
                    taken.pop_back();
                }
                got = MoveAll({src}, storage, &command).Statuses.front();
                for (const int fd : taken)
                    ::close(fd);
            }
            const bool atSource = Contents(src) == "photo", atTarget = Contents(target) == "photo";
            EXPECT_NE(atSource, atTarget) << "the file at one of its names";
            EXPECT_EQ(got.Ok(), atTarget) << FileOpReason(got).toStdString();
            landedOnce = got.Ok();
            if (!got.Ok() && UserFileOpReason(got).contains("private folder")) refusedForItsFolder = true;
            const QStringList left = HiddenBelow(sources) + HiddenBelow(storage);
            EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
            EXPECT_TRUE(Records(home, TSystemEntries::Left).isEmpty())
                << Records(home, TSystemEntries::Left).join(' ').toStdString();
        }
        EXPECT_TRUE(landedOnce) << "enough descriptors move the file";
        EXPECT_TRUE(refusedForItsFolder) << "a private folder that cannot be had is named as the reason";
    }
}

// No room: on a volume with no inode left for a private folder and its secret, or with a data folder on a
// full volume where the folder cannot be noted (a move within the volume, and one across volumes whose
// source goes through a private folder), the move is refused and says why; the file stays where it was,
// no copy stays at the target and nothing hidden is left. With room again, the same move lands.
TEST(KeptFoldersTest, AMoveWithNoRoomToMakeOrNoteItsFoldersRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    struct TCase {
        const char* name;
        bool dataFull; // else the user's volume has no inode left
        bool across;   // the storage folder on another volume
        const char* reason;
    };
    for (const TCase& c :
         {TCase{"the user's volume has no inode left", false, false, "private folder"},
          TCase{"the data folder's volume is full", true, false, "noted"},
          TCase{"the data folder's volume is full, a move across volumes", true, true, "noted"}}) {
        SCOPED_TRACE(c.name);
        const QByteArray at = d + (c.dataFull ? "/data-full" : "/user-full") + (c.across ? "-across" : "");
        const TSmallVolume user(at + "/user", "size=4m,nr_inodes=64");
        const TSmallVolume data(at + "/data", "size=64k");
        if (user.Path.isEmpty() || data.Path.isEmpty()) GTEST_SKIP() << "no tmpfs could be mounted";
        const TDataHome home(data.Path + "/home");
        const QByteArray src = user.Path + "/photos/p.jpg";
        const QByteArray storage = c.across ? at + "/storage" : user.Path + "/storage";
        ASSERT_TRUE(MakeFolders(PathFolder(src), 0755));
        ASSERT_TRUE(MakeFolders(PlaceUnder(storage, PathFolder(src)), 0700));
        WriteFile(src, "photo");
        // The records' folder made once before the volume is full, as a command earlier made it.
        {
            TLeftoverSweep earlier;
            TTemporaryNote note(&earlier);
        }
        std::vector<QByteArray> filled = Fill(c.dataFull ? data.Path : user.Path + "/photos");
        ASSERT_FALSE(filled.empty());
        const TFileOpStatus got = MoveAll({src}, storage).Statuses.front();
        EXPECT_FALSE(got.Ok());
        EXPECT_TRUE(UserFileOpReason(got).contains(c.reason)) << UserFileOpReason(got).toStdString();
        EXPECT_EQ(Contents(src), "photo");
        EXPECT_FALSE(Exists(PlaceUnder(storage, src)));
        QStringList left = HiddenBelow(user.Path) + HiddenBelow(storage);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        EXPECT_TRUE(Records(home, TSystemEntries::Left).isEmpty())
            << Records(home, TSystemEntries::Left).join(' ').toStdString();

        for (const QByteArray& path : filled)
            ::unlink(path.constData());
        const TFileOpStatus again = MoveAll({src}, storage).Statuses.front();
        EXPECT_TRUE(again.Ok()) << FileOpReason(again).toStdString();
        EXPECT_EQ(Contents(PlaceUnder(storage, src)), "photo");
        EXPECT_FALSE(Exists(src));
        left = HiddenBelow(user.Path) + HiddenBelow(storage);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
    }
}

// The user renames, while the command runs, the folder a file was moved from, the folder it was moved to,
// or the private folder the command keeps in one of them, within its parent: the command finds its folders
// again by their secrets, and once it ends nothing hidden is left and no record waits.
TEST(KeptFoldersTest, FoldersRenamedDuringTheCommandKeepNothingHiddenAfterIt) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    enum class TRenamed { Source, Target, KeptInSource };
    int n = 0;
    for (const TRenamed renamed : {TRenamed::Source, TRenamed::Target, TRenamed::KeptInSource}) {
        SCOPED_TRACE(n);
        const QByteArray sources = d + "/photos" + QByteArray::number(n),
                         storage = d + "/storage" + QByteArray::number(n++);
        const QByteArray album = sources + "/album", other = sources + "/other";
        ASSERT_TRUE(MakeFolders(album, 0755));
        ASSERT_TRUE(MakeFolders(other, 0755));
        ASSERT_TRUE(MakeFolders(storage, 0700));
        WriteFile(album + "/p.jpg", "p");
        WriteFile(other + "/q.jpg", "q");
        {
            TLeftoverSweep command;
            const auto move = [&](const QByteArray& src) {
                TTemporaryNote moving(&command);
                moving.Hold();
                TTargetFolder folder;
                TPlacedEntry placed;
                TFileOpStatus got = folder.Open(storage, PathFolder(src), 0700, &command);
                if (got.Ok()) got = PlaceFile(src, IdentityOf(LStat(src)), placed);
                if (got.Ok()) got = MoveEntry(placed, folder.Fd(), PathName(src), &command);
                EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
            };
            move(album + "/p.jpg");
            const QByteArray target = PlaceUnder(storage, album);
            switch (renamed) {
            case TRenamed::Source:
                ASSERT_EQ(::rename(album.constData(), (album + "-renamed").constData()), 0);
                break;
            case TRenamed::Target:
                ASSERT_EQ(::rename(target.constData(), (target + "-renamed").constData()), 0);
                break;
            case TRenamed::KeptInSource: {
                const QStringList kept = HiddenNames(album);
                ASSERT_EQ(kept.size(), 1);
                ASSERT_EQ(::rename((album + "/" + QFile::encodeName(kept[0])).constData(),
                                   (album + "/kept").constData()),
                          0);
                break;
            }
            }
            move(other + "/q.jpg");
        }
        const QStringList left = HiddenBelow(sources) + HiddenBelow(storage);
        EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
        EXPECT_FALSE(Exists(album + "/kept"));
        EXPECT_TRUE(Records(home, TSystemEntries::Left).isEmpty())
            << Records(home, TSystemEntries::Left).join(' ').toStdString();
        EXPECT_EQ(FilesBelow(storage).size(), 2) << FilesBelow(storage).join(' ').toStdString();
    }
}

// A move's line written before the line of a private folder kept for the rest of the command (made while
// the move's notes stood) can no longer be cut off the record once the move is done: it is blanked. Killed
// later, the command leaves the next one only its kept folders to clear: the moved file, which the user
// edited since at its new name, stays there.
TEST(KeptFoldersTest, AMovesLineBeforeAKeptFoldersLineGoesOnceTheMoveIsDone) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray sources = d + "/photos", storage = d + "/storage";
    const QByteArray src = sources + "/album/p.jpg", other = sources + "/other";
    const QByteArray target = PlaceUnder(storage, src);
    ASSERT_TRUE(MakeFolders(PathFolder(src), 0755));
    ASSERT_TRUE(MakeFolders(other, 0755));
    ASSERT_TRUE(MakeFolders(storage, 0700));
    WriteFile(src, "photo");
    ASSERT_TRUE(RunKilledAfter(fsMoveChecked, [&] {
        SetFileOpStepHook(nullptr);         // the child goes on to its own end, killed there
        auto* command = new TLeftoverSweep; // never destroyed, as killed
        {
            TTemporaryNote moving(command);
            moving.Hold();
            TTargetFolder folder;
            TPlacedEntry placed;
            if (!folder.Open(storage, PathFolder(src), 0700, command).Ok() ||
                !PlaceFile(src, IdentityOf(LStat(src)), placed).Ok() ||
                !MoveEntry(placed, folder.Fd(), PathName(src), command).Ok())
                ::_exit(1);
            // While the move's notes stand, the command keeps a private folder in another folder.
            const TFd otherFd(::open(other.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            TTemporaryNote next(command);
            TFileOpStatus status;
            if (!next.PrivateFolderBeside(otherFd.Get(), status)) ::_exit(1);
        }
        ::_exit(42);
    }));
    ASSERT_EQ(Contents(target), "photo");
    WriteFile(target, "the user's edit of the moved photo"); // a new size and time at its new name
    TLeftoverSweep next;
    next.SweepKilledCommands();
    EXPECT_EQ(Contents(target), "the user's edit of the moved photo");
    EXPECT_FALSE(Exists(src));
    EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
    const QStringList left = HiddenBelow(sources) + HiddenBelow(storage);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

// Where the runner's copies of a killed move's target folder are, beside which the original is renamed or
// gone.
enum class TCopies {
    BesideTheOriginal, // one copy, listed before the original renamed
    Two,               // two copies, the original removed
    OnAnotherVolume,   // one copy, the root of another volume mounted beside it; the original removed
};

// A move within a volume killed right after its rename took the user's save
// (made just after the check), from f to box/t. The user renames the target
// folder t within box, or box within its parent, and the runner copies the one
// renamed, with the private folder kept in t and its secret: each copy holds
// other bytes at the target's name. Of the folders beside the target's path
// that hold that private folder, the target is only the one of the noted
// number: the save goes back from it alone. Where none has that number (two
// copies), or the one there is on another volume than the folder it is in,
// none is taken: nothing goes back to f, the copies keep what they hold, and
// the user is told where the target was (the lines of the private folders
// that went with it wait).
TEST(KeptFoldersTest, OfTheFoldersHoldingTheKeptFoldersSecretOnlyTheNotedOneIsTaken) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        bool parentRenamed; // box, else t
        TCopies copies;
    } rows[] = {
        {"the target renamed, a copy listed first", false, TCopies::BesideTheOriginal},
        {"the target renamed and copied twice, then removed", false, TCopies::Two},
        {"the target copied onto another volume beside it, then removed", false, TCopies::OnAnotherVolume},
        {"the target's parent renamed, a copy listed first", true, TCopies::BesideTheOriginal},
        {"the target's parent renamed and copied twice, then removed", true, TCopies::Two},
        {"the target's parent copied onto another volume beside it, then removed", true,
         TCopies::OnAnotherVolume},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.copies == TCopies::OnAnotherVolume && ::geteuid() != 0) continue; // a tmpfs needs root
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray top = d + "/" + tag, f = top + "/f", src = f + "/x.txt", box = top + "/box",
                         t = box + "/t";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(box, 0755) && MakeFolders(t, 0700));
        WriteFile(src, "mine");
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, t, false, true));
        ASSERT_EQ(Contents(t + "/x.txt"), "saved") << "the rename did not take the save";
        ASSERT_EQ(HiddenNames(t, {}, TSystemEntries::Left).size(), 1) << "the private folder kept in t";

        const QByteArray moved = row.parentRenamed ? box : t, renamed = moved + " renamed";
        const QByteArray below = row.parentRenamed ? "/t/x.txt" : "/x.txt"; // the target's name in a copy
        ASSERT_EQ(::rename(moved.constData(), renamed.constData()), 0);
        QByteArray original = renamed;
        std::vector<QByteArray> copies;
        std::optional<TSmallVolume> other;
        if (row.copies == TCopies::OnAnotherVolume) {
            other.emplace(moved + " elsewhere", "size=4m,mode=0755");
            ASSERT_FALSE(other->Path.isEmpty()) << "no tmpfs could be mounted";
            copies.push_back(other->Path);
        } else {
            copies.push_back(moved + " copy");
            if (row.copies == TCopies::Two) copies.push_back(moved + " copy 2");
        }
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (row.copies != TCopies::OnAnotherVolume) {
                ASSERT_EQ(::mkdir(copies[i].constData(), 0755), 0);
            }
            ASSERT_NO_FATAL_FAILURE(CopyWhole(renamed, copies[i]));
            WriteFile(copies[i] + below, "copy " + QByteArray::number(static_cast<int>(i)));
        }
        if (row.copies == TCopies::BesideTheOriginal) {
            // The copy under the name listed first, whatever order the folder keeps.
            const ino_t inode = LStat(renamed).st_ino;
            const QByteArray parent = PathFolder(renamed);
            if (ListedBefore(parent, PathName(renamed), PathName(copies[0]))) {
                ASSERT_EQ(::renameat2(AT_FDCWD, renamed.constData(), AT_FDCWD, copies[0].constData(),
                                      RENAME_EXCHANGE),
                          0)
                    << std::strerror(errno);
            }
            if (LStat(renamed).st_ino != inode) std::swap(original, copies[0]);
            ASSERT_EQ(LStat(original).st_ino, inode);
            ASSERT_TRUE(ListedBefore(parent, PathName(copies[0]), PathName(original)));
        } else {
            ASSERT_TRUE(QDir(QFile::decodeName(renamed)).removeRecursively());
        }

        const TNamedByCommands named = NextCommands(1);
        const std::string reasons = named.Reasons.toStdString();
        for (std::size_t i = 0; i < copies.size(); ++i)
            EXPECT_EQ(Contents(copies[i] + below), "copy " + QByteArray::number(static_cast<int>(i)))
                << "a copy was taken: " << reasons;
        if (row.copies == TCopies::BesideTheOriginal) {
            EXPECT_EQ(Contents(src), "saved") << "the save is not back from the target: " << reasons;
            EXPECT_TRUE(named.Paths.isEmpty()) << reasons;
        } else {
            EXPECT_FALSE(Exists(src)) << "put back from a copy: " << Contents(src).constData();
            EXPECT_EQ(named.Paths.join(' ').toStdString(), (t + "/x.txt").toStdString())
                << "the user is not told where the target was: " << reasons;
        }
    }
}

// A move on a volume without RENAME_NOREPLACE (interposed calls) goes through
// a private folder of its command's kept in the source's folder. Where no
// record of the command can be made for want of descriptors (another thread
// holds the last ones whenever the record is opened) or of room (the data
// folder's volume has no inode left), the move is refused before it takes the
// file: killed where its take would be, it has hidden nothing, and at the next
// command the file is under its name, nothing at the target and nothing hidden
// beside it.
TEST(KeptFoldersTest, AMoveWhoseRecordCannotBeMadeIsRefusedAndAKillHidesNothing) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    for (const bool room : {false, true}) {
        SCOPED_TRACE(room ? "no inode left for the record" : "no descriptor for the record");
        if (room && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
        const QByteArray tag = room ? "room" : "descriptors";
        std::optional<TSmallVolume> data;
        if (room) {
            data.emplace(d + "/data", "size=1m,nr_inodes=32");
            if (data->Path.isEmpty()) GTEST_SKIP() << "no tmpfs could be mounted";
        }
        const TDataHome home(data ? data->Path + "/home" : d + "/home");
        const QByteArray f = d + "/f-" + tag, src = f + "/x.txt", t = d + "/t-" + tag;
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
        WriteFile(src, "mine");
        const std::vector<QByteArray> filled = data ? Fill(data->Path) : std::vector<QByteArray>();
        ASSERT_NE(room, filled.empty());
        RunKilledAfter(fsEntryTaken, [&] {
            const TWithoutNoReplace without;
            std::optional<TNoRecordDescriptor> noDescriptor;
            if (!room) noDescriptor.emplace();
            auto* command = new TLeftoverSweep; // never destroyed, as killed
            TPlacedEntry placed;
            TTargetFolder folder;
            if (PlaceFile(src, IdentityOf(LStat(src)), placed).Ok() && folder.Open(t, "", 0700).Ok())
                MoveEntry(placed, folder.Fd(), "x.txt", command);
        });
        for (const QByteArray& path : filled)
            ::unlink(path.constData());

        const TNamedByCommands named = NextCommands(1);
        EXPECT_EQ(Contents(src), "mine") << "the file is not under its name: " << named.Reasons.toStdString();
        EXPECT_FALSE(Exists(t + "/x.txt"));
        EXPECT_TRUE(HiddenBelow(f).isEmpty()) << HiddenBelow(f).join(' ').toStdString();
    }
}

// The private folder a command keeps in a folder, opened to others by the
// runner during the command (chmod a+w, as over a whole tree), is no longer
// one no one else can swap an entry in: the command's next act in that folder
// (a move's take on a volume without RENAME_NOREPLACE, a link's exchange)
// goes through another one, and the one others may write never holds an
// entry of the user's.
TEST(KeptFoldersTest, AKeptFolderOthersMayWriteIsNotUsed) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    static QByteArray shared;     // the kept folder opened to others
    static QStringList heldThere; // what it held at any step of the second act
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link's exchange" : "a move's take");
        const QByteArray f = d + (link ? "/link" : "/move"), t = f + "-target";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
        WriteFile(f + "/master", "same");
        for (const char* name : {"a.txt", "b.txt"})
            WriteFile(f + "/" + name, link ? "same" : name);
        TLeftoverSweep command;
        const auto act = [&](const QByteArray& name) {
            TPlacedEntry placed, master;
            TFileOpStatus got;
            if (link) {
                got = PlaceEntry(f + "/master", master);
                if (got.Ok()) got = PlaceEntry(f + "/" + name, placed);
                if (got.Ok()) got = ReplaceEntryWithLink(master, placed, true, &command);
            } else {
                const TWithoutNoReplace without;
                TTargetFolder folder;
                got = folder.Open(t, "", 0700);
                if (got.Ok()) got = PlaceFile(f + "/" + name, IdentityOf(LStat(f + "/" + name)), placed);
                if (got.Ok()) got = MoveEntry(placed, folder.Fd(), name, &command);
            }
            return got;
        };
        const TFileOpStatus first = act("a.txt");
        ASSERT_TRUE(first.Ok()) << FileOpReason(first).toStdString();
        const QStringList kept = HiddenNames(f, {}, TSystemEntries::Left);
        ASSERT_EQ(kept.size(), 1) << "the private folder kept in the folder";
        shared = f + "/" + QFile::encodeName(kept[0]);
        ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
        heldThere.clear();
        SetFileOpStepHook([](TFileOpStep) { heldThere << HeldIn(shared); });
        const TFileOpStatus second = act("b.txt");
        SetFileOpStepHook(nullptr);
        EXPECT_TRUE(second.Ok()) << FileOpReason(second).toStdString();
        EXPECT_TRUE(heldThere.isEmpty())
            << "the folder others may write held " << heldThere.join(' ').toStdString();
        if (link) {
            EXPECT_EQ(LStat(f + "/b.txt").st_ino, LStat(f + "/master").st_ino);
        } else {
            EXPECT_EQ(Contents(t + "/b.txt"), "b.txt");
        }
        EXPECT_TRUE(HeldIn(shared).isEmpty()) << HeldIn(shared).join(' ').toStdString();
    }
}

// A command that has acted in many folders through the private folders it
// keeps in them (moves on a volume without RENAME_NOREPLACE, interposed calls,
// or duplicates replaced by hard links) has a record that fills its last page
// on the data folder's volume, and that volume is then full. The command's
// next act, in a folder whose private folder it keeps already, cannot note
// what it takes out of the user's name: it is refused before it takes the
// file, and killed where its take or exchange would be it has hidden nothing;
// at the next command the file is under its name and nothing is hidden beside
// it.
TEST(KeptFoldersTest, AnActWhoseTakeCannotBeNotedForWantOfRoomIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    constexpr qint64 kPage = 4096;
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link's exchange" : "a move's take");
        const QByteArray top = d + (link ? "/link" : "/move");
        const TSmallVolume data(top + "/data", "size=1m");
        if (data.Path.isEmpty()) GTEST_SKIP() << "no tmpfs could be mounted";
        const TDataHome home(data.Path + "/home");
        const QByteArray f = top + "/f", src = f + "/x.txt", t = top + "/t";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
        for (const char* name : {"x.txt", "first.txt", "master"})
            WriteFile(f + "/" + name, "mine");
        const QByteArray padded = top + "/padded"; // made once the record is as the test wants it
        static TFileOpStep killAt;
        killAt = link ? fsLinkExchanged : fsEntryTaken;
        RunKilledAfter(killAt, [&] {
            SetFileOpStepHook(nullptr);               // the acts before the last one go to their ends
            std::optional<TWithoutNoReplace> without; // a link's exchange needs the renames with flags
            if (!link) without.emplace();
            auto* command = new TLeftoverSweep; // never destroyed, as killed
            // Moves the file to t, or replaces it with a link to the master beside it.
            const auto act = [&](const QByteArray& path) {
                TPlacedEntry placed, master;
                TFileOpStatus got;
                if (link) {
                    got = PlaceEntry(PathFolder(path) + "/master", master);
                    if (got.Ok()) got = PlaceEntry(path, placed);
                    if (got.Ok()) got = ReplaceEntryWithLink(master, placed, true, command);
                    return got.Ok();
                }
                TTemporaryNote moving(command);
                moving.Hold();
                TTargetFolder folder;
                got = folder.Open(t, "", 0700);
                if (got.Ok()) got = PlaceFile(path, IdentityOf(LStat(path)), placed);
                if (got.Ok()) got = MoveEntry(placed, folder.Fd(), PathName(path), command);
                return got.Ok();
            };
            const auto recordSize = [&]() -> qint64 {
                const QStringList records = Records(home, TSystemEntries::Left);
                return records.size() == 1 ? LStat(QFile::encodeName(records[0])).st_size : -1;
            };
            if (!act(f + "/first.txt")) return; // the private folders kept in f (and t), noted
            // Acts in new folders, whose names fill the record's page to within a few bytes of its end.
            qint64 perFolder = -1; // what a folder's line takes but its name
            for (int i = 0;; ++i) {
                const qint64 size = recordSize(), rest = size % kPage;
                if (size > 0 && (rest == 0 || rest >= kPage - 40)) break;
                if (size < 0 || i > 100) return;
                const qint64 wanted = kPage - 24 - rest;
                const int length =
                    perFolder < 0 ? 8 : static_cast<int>(std::clamp<qint64>(wanted - perFolder, 8, 200));
                const QByteArray g = top + "/" + QByteArray::number(i) + QByteArray(length - 1, 'g');
                if (!MakeFolders(g, 0755)) return;
                const QByteArray file = g + "/p" + QByteArray::number(i) + ".txt";
                WriteFile(file, "p");
                WriteFile(g + "/master", "p");
                if (!act(file)) return;
                perFolder = recordSize() - size - PathName(g).size();
            }
            Fill(data.Path);
            WriteFile(padded, "");
            SetFileOpStepHook([](TFileOpStep step) {
                if (step == killAt) ::_exit(42);
            });
            act(src);
        });
        ASSERT_TRUE(Exists(padded)) << "the record could not be brought to the end of its page";
        for (const QString& path : FilesBelow(data.Path))
            if (QFileInfo(path).fileName().startsWith("fill")) ::unlink(QFile::encodeName(path).constData());

        const TNamedByCommands named = NextCommands(1);
        EXPECT_EQ(Contents(src), "mine") << "the file is not under its name: " << named.Reasons.toStdString();
        EXPECT_FALSE(Exists(t + "/x.txt"));
        EXPECT_TRUE(HiddenBelow(f).isEmpty())
            << HiddenBelow(f).join(' ').toStdString() << "; " << named.Reasons.toStdString();
    }
}
