// A move on a volume without RENAME_NOREPLACE hands its file over from a
// private folder by a link and an unlink; killed between the two, the next
// commands leave the file under one name, and what they say of it is true.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/MovedList.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

constexpr TSystemEntries kSystem = TSystemEntries::Left;

using TNumbers = TLinkVolume::TNumbers;

// What the user renames between the killed move and the next command.
enum class TRenamed { Nothing, TargetFolder, File };

// The paths below top that hold a file of these bytes, but the storage folder's list.
QStringList FilesHolding(const QByteArray& top, const QByteArray& bytes) {
    QStringList holding;
    for (const QString& path : FilesBelow(top, kSystem))
        if (!path.endsWith(QString::fromLatin1(kMovedListName)) && Contents(QFile::encodeName(path)) == bytes)
            holding << path;
    return holding;
}

// A move of P/x.txt on a FUSE share, into the storage folder or to the folder
// t, killed right after its hand-over linked the file at the target: the file
// is in the take's private folder and at the target, one file under two names.
// The share numbers its entries itself (the FUSE library, as sshfs does by
// default: two names of one file have two numbers), or gives the server's
// numbers while the user renames t, or the moved file in it, before the next
// command. The next two commands leave the file under one name, at the target
// as the user renamed it or back under its own, listed where it is in the
// storage folder; nothing hidden, no record, nothing said to wait, and every
// path they name holds the file.
TEST(HandOverTest, AHandOverKilledAtItsLinkLeavesTheFileUnderOneName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        TNumbers numbers;
        bool listed;
        TRenamed renamed;
    } cases[] = {
        {"numbered by the library, into the storage folder", TNumbers::Library, true, TRenamed::Nothing},
        {"numbered by the library, to a folder", TNumbers::Library, false, TRenamed::Nothing},
        {"numbered by the library, the target folder renamed", TNumbers::Library, false,
         TRenamed::TargetFolder},
        {"the server's numbers, the target folder renamed", TNumbers::Server, false, TRenamed::TargetFolder},
        {"the server's numbers, the moved file renamed", TNumbers::Server, false, TRenamed::File},
        {"numbered by the library, the moved file renamed", TNumbers::Library, false, TRenamed::File},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            TLinkVolume::TOptions options;
            options.Numbers = c.numbers;
            TShareWithAFile top(d + "/v" + tag, options);
            if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
            ASSERT_TRUE(top.Made);
            const QByteArray p = top.P, src = top.Src;
            QByteArray target = top.Target, took = TargetOf(src, target, c.listed);
            ASSERT_TRUE(RunKilledAfter(fsHandOverLinked, [&] { MoveKilled(src, target, c.listed); }));
            ASSERT_EQ(HiddenNames(p, {}, kSystem).size(), 1) << "the private folder of the take";
            ASSERT_EQ(LStat(took).st_nlink, 2u) << "the hand-over's two names";
            ASSERT_FALSE(Exists(src));
            if (c.renamed == TRenamed::TargetFolder) {
                const QByteArray renamed = top.Top + "/t renamed";
                ASSERT_EQ(::rename(target.constData(), renamed.constData()), 0);
                target = renamed;
                took = TargetOf(src, target, c.listed);
            } else if (c.renamed == TRenamed::File) {
                const QByteArray renamed = target + "/y.txt";
                ASSERT_EQ(::rename(took.constData(), renamed.constData()), 0);
                took = renamed;
            }

            const TNamedByCommands named = NextCommands(2);
            const std::string reasons = named.Reasons.toStdString();
            const QStringList holding = FilesHolding(top.Top, "mine");
            ASSERT_EQ(holding.size(), 1) << holding.join(" ").toStdString() << "; " << reasons;
            const QByteArray at = QFile::encodeName(holding[0]);
            EXPECT_TRUE(at == took || at == src) << at.constData() << "; " << reasons;
            EXPECT_EQ(LStat(at).st_nlink, 1u) << "a second name of the file is left; " << reasons;
            if (c.listed && at == took) {
                const QList<TMovedFile> files = Listed(target);
                ASSERT_EQ(files.size(), 1) << "the file at the target is not listed: " << reasons;
                EXPECT_EQ(files[0].Path, took.mid(target.size() + 1));
            }
            for (const QString& path : named.Paths)
                EXPECT_EQ(Contents(QFile::encodeName(path)), "mine")
                    << path.toStdString() << " is named, but the file is not there: " << reasons;
            EXPECT_FALSE(named.Reasons.contains("wait")) << reasons;
            EXPECT_FALSE(named.Reasons.contains("looks for it again")) << reasons;
            for (const QByteArray& folder : {p, PathFolder(took)})
                EXPECT_TRUE(HiddenNames(folder, {kMovedListName}, kSystem).isEmpty())
                    << folder.constData() << ": "
                    << HiddenNames(folder, {kMovedListName}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

// The same move to a folder killed at its hand-over's link, after which the
// user saves a new version over the moved file at the target, of the same size
// and time. That is another file, never taken for a second name of the moved
// one: both stay, the moved file back under its name, the save at the target.
TEST(HandOverTest, ASaveOverAHandedFileIsNeverTakenForItsSecondName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const TNumbers numbers : {TNumbers::Library, TNumbers::Server}) {
        SCOPED_TRACE(numbers == TNumbers::Library ? "numbered by the library" : "the server's numbers");
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            TLinkVolume::TOptions options;
            options.Numbers = numbers;
            TShareWithAFile top(d + "/v" + tag, options);
            if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
            ASSERT_TRUE(top.Made);
            const QByteArray src = top.Src, took = TargetOf(src, top.Target, false);
            ASSERT_TRUE(RunKilledAfter(fsHandOverLinked, [&] { MoveKilled(src, top.Target, false); }));
            ASSERT_EQ(LStat(took).st_nlink, 2u) << "the hand-over's two names";
            SaveOver(took, "MINE", TSaveTimes::Kept);

            const TNamedByCommands named = NextCommands(2);
            const std::string reasons = named.Reasons.toStdString();
            EXPECT_EQ(Contents(took), "MINE");
            EXPECT_EQ(FilesHolding(top.Top, "mine"), QStringList{QFile::decodeName(src)}) << reasons;
            EXPECT_EQ(LStat(src).st_nlink, 1u);
            EXPECT_TRUE(HiddenNames(top.P, {}, kSystem).isEmpty())
                << HiddenNames(top.P, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

// What a second file at the target differs in from the file a killed hand-over left there.
enum class TDiffers {
    Nothing, // both have one link only
    LinkCount,
    Bytes,
    BytesPast64K,
    Device,
    ChangeTime,
    ModificationTime,
    Owner,
    Group,
    Mode,
};

// A file bound over a name while this lives.
struct TBound {
    ~TBound() {
        if (!At.isEmpty()) ::umount2(At.constData(), MNT_DETACH);
    }
    QByteArray At;
};

// The attributes in which the files at a and b differ (their bytes read whole).
QStringList Differences(const QByteArray& a, const QByteArray& b) {
    const struct stat x = LStat(a), y = LStat(b);
    const auto same = [](const struct timespec& s, const struct timespec& t) {
        return s.tv_sec == t.tv_sec && s.tv_nsec == t.tv_nsec;
    };
    QStringList differ;
    if (x.st_nlink != y.st_nlink) differ << "links";
    if (x.st_dev != y.st_dev) differ << "device";
    if (x.st_mode != y.st_mode) differ << "mode";
    if (x.st_uid != y.st_uid) differ << "owner";
    if (x.st_gid != y.st_gid) differ << "group";
    if (x.st_size != y.st_size) differ << "size";
    if (!same(x.st_mtim, y.st_mtim)) differ << "modification time";
    if (!same(x.st_ctim, y.st_ctim)) differ << "change time";
    if (Contents(a) != Contents(b)) differ << "bytes";
    return differ;
}

// A move to a folder killed at its hand-over's link, on the volume that numbers
// its names itself, after which the user takes the handed file's name in the
// target away (moves the file out of it, or removes that name) and gives the
// name to a second file that differs from the handed one in one attribute
// alone, every other one the same: its links (two or more, as many as the
// handed file's), its device (a file of another volume bound over the name),
// its change and modification times, its owner, its group, its mode, its
// bytes (or only those past the first 64 KiB). Where the volume keeps change
// times, a second file's differs; elsewhere the volume shows none, so that
// the other attributes may differ alone. The second file is never taken for
// the handed file's second name: the handed file goes back under its own
// name, and the second file keeps its name at the target.
TEST(HandOverTest, ASecondFileThatDiffersInOneAttributeKeepsItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        TDiffers differs;
        QStringList differences;
    } rows[] = {
        {"both with one link only", TDiffers::Nothing, {}},
        {"another number of links", TDiffers::LinkCount, {"links"}},
        {"other bytes of the same size", TDiffers::Bytes, {"bytes"}},
        {"other bytes past the first 64 KiB", TDiffers::BytesPast64K, {"bytes"}},
        {"on another volume", TDiffers::Device, {"device"}},
        {"another change time", TDiffers::ChangeTime, {"change time"}},
        {"another modification time", TDiffers::ModificationTime, {"modification time"}},
        {"another owner", TDiffers::Owner, {"owner"}},
        {"another group", TDiffers::Group, {"group"}},
        {"another mode", TDiffers::Mode, {"mode"}},
    };
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            TLinkVolume::TOptions options;
            options.Numbers = TNumbers::Library;
            options.NoChangeTimes = row.differs != TDiffers::ChangeTime;
            std::optional<TLinkTop> other; // the second file's volume
            if (row.differs == TDiffers::Device) {
                other.emplace(d + "/w" + tag, options);
                if (!other->FoldersMade || !other->Mounted())
                    GTEST_SKIP() << "no FUSE volume could be mounted";
            }
            TShareWithAFile top(d + "/v" + tag, options);
            if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
            ASSERT_TRUE(top.Made);
            QByteArray bytes = "mine";
            if (row.differs == TDiffers::BytesPast64K) {
                bytes = QByteArray(100 * 1024, 'm');
                WriteFile(top.Src, bytes, 0644, TModeCheck::Checked);
            }
            const QByteArray backing = d + "/v" + tag + "/backing";
            const QByteArray src = top.Src, took = TargetOf(src, top.Target, false);
            ASSERT_TRUE(RunKilledAfter(fsHandOverLinked, [&] { MoveKilled(src, top.Target, false); }));
            ASSERT_EQ(LStat(took).st_nlink, 2u) << "the hand-over's two names";
            const QStringList hidden = HiddenNames(top.P, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << "the private folder of the take";
            const QByteArray kept = top.P + "/" + QFile::encodeName(hidden[0]) + "/x.txt";
            ASSERT_EQ(Contents(kept), bytes);
            const ino_t handed = LStat(backing + "/t/x.txt").st_ino;

            // The handed file's name in the target goes.
            if (row.differs == TDiffers::Nothing) {
                ASSERT_EQ(::unlink(took.constData()), 0);
            } else {
                ASSERT_EQ(::rename(took.constData(), (top.Top + "/moved out.txt").constData()), 0);
            }
            // The second file, made outside the target.
            const QByteArray at = other ? other->Top : top.Top, second = at + "/second.txt";
            QByteArray secondBytes = bytes;
            if (row.differs == TDiffers::Bytes) secondBytes = "MINE";
            if (row.differs == TDiffers::BytesPast64K) secondBytes[96 * 1024] = 'M';
            WriteFile(second, secondBytes, row.differs == TDiffers::Mode ? 0600 : 0644, TModeCheck::Checked);
            if (row.differs == TDiffers::Owner || row.differs == TDiffers::Group) {
                const bool owner = row.differs == TDiffers::Owner;
                ASSERT_EQ(::lchown(second.constData(), owner ? kOtherUser : static_cast<uid_t>(-1),
                                   owner ? static_cast<gid_t>(-1) : kOtherUser),
                          0);
            }
            if (row.differs == TDiffers::LinkCount) {
                ASSERT_EQ(::link(second.constData(), (at + "/third name.txt").constData()), 0);
            }
            struct stat times = LStat(kept);
            if (row.differs == TDiffers::ModificationTime) times.st_mtim.tv_sec += 1;
            SetTimes(second, times);
            // It takes the target's name: under it alone, or as another name of itself.
            TBound bound;
            if (row.differs == TDiffers::Nothing) {
                ASSERT_EQ(::rename(second.constData(), took.constData()), 0);
            } else if (row.differs == TDiffers::Device) {
                ASSERT_EQ(::link(second.constData(), (at + "/second link.txt").constData()), 0);
                WriteFile(took, "", 0644, TModeCheck::Checked);
                ASSERT_EQ(::mount(second.constData(), took.constData(), nullptr, MS_BIND, nullptr), 0)
                    << std::strerror(errno);
                bound.At = took;
            } else {
                ASSERT_EQ(::link(second.constData(), took.constData()), 0);
            }
            // A file made just after another may have its change time.
            for (int i = 0; i < 1000 && row.differs == TDiffers::ChangeTime &&
                            !Differences(kept, took).contains("change time");
                 ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_EQ(::chmod(took.constData(), 0644), 0);
            }
            ASSERT_EQ(Differences(kept, took), row.differences);
            ASSERT_EQ(LStat(kept).st_nlink, row.differs == TDiffers::Nothing ? 1u : 2u);

            const TNamedByCommands named = NextCommands(2);
            const std::string reasons = named.Reasons.toStdString();
            EXPECT_EQ(LStat(backing + "/P/x.txt").st_ino, handed)
                << "the handed file is not back under its name; " << reasons;
            EXPECT_EQ(Contents(src), bytes);
            EXPECT_EQ(Contents(took), secondBytes) << "the second file lost its name; " << reasons;
            EXPECT_TRUE(HiddenNames(top.P, {}, kSystem).isEmpty())
                << HiddenNames(top.P, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

} // namespace
