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

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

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

} // namespace
