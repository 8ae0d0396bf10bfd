// A move killed at its rename on an overlay whose folders the group may write
// (0775): the rename copies the file and its folders up, which keeps their
// inode numbers but gives them new birth times, and no one else is there.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr TModeCheck kMode = TModeCheck::Checked;

// A move into the storage folder or to a folder T, on an overlay whose lower
// layer holds the source's folder P and T, one of them or both 0775; killed
// right after its rename took the file as checked, or the user's save made
// between the check and the rename; P in the lower layer alone, or copied up
// before. After the next two commands a save is back under its name, the file
// as checked stays at the target and is listed, nothing is hidden or named,
// and no record is left.
TEST(OverlayGroupTest, AMoveKilledAtItsRenameBetweenFoldersTheGroupMayWriteIsSettled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const mode_t p : {0755, 0775})
        for (const mode_t t : {0700, 0775})
            for (const bool saved : {false, true})
                for (const bool listed : {true, false})
                    for (const bool folderUp : {false, true}) {
                        if (p == 0755 && t == 0700) continue; // neither open to the group
                        const std::string row =
                            std::string(p == 0775 ? "P 0775" : "P 0755") +
                            (t == 0775 ? ", T 0775" : ", T 0700") +
                            (saved ? ", a save before the rename" : ", the file as checked") +
                            (listed ? ", into the storage folder" : ", to a folder") +
                            (folderUp ? ", P copied up before" : ", P in the lower layer");
                        SCOPED_TRACE(row);
                        const QByteArray tag = QByteArray::number(n++);
                        [&] {
                            const TDataHome home(d + "/home" + tag);
                            TOverlay overlay(d + "/layers" + tag, d + "/merged" + tag, true);
                            if (!overlay.Ready) GTEST_SKIP() << "no tmpfs could be mounted";
                            ASSERT_TRUE(MakeFolders(overlay.Lower + "/P", 0755) &&
                                        MakeFolders(overlay.Lower + "/T", 0700));
                            ASSERT_EQ(::chmod((overlay.Lower + "/P").constData(), p), 0);
                            ASSERT_EQ(::chmod((overlay.Lower + "/T").constData(), t), 0);
                            WriteFile(overlay.Lower + "/P/x.txt", "mine", 0644, kMode);
                            if (!overlay.Mount()) GTEST_SKIP() << "no overlay could be mounted";
                            const QByteArray folder = overlay.Merged + "/P", src = folder + "/x.txt",
                                             target = overlay.Merged + "/T";
                            if (folderUp) {
                                WriteFile(folder + "/copy-up", "", 0644, kMode);
                                ASSERT_EQ(::unlink((folder + "/copy-up").constData()), 0);
                            }
                            ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, listed, saved));
                            const QByteArray took = TargetOf(src, target, listed);
                            ASSERT_EQ(Contents(took), saved ? "saved" : "mine")
                                << "the rename did not take the source";

                            const TNamedByCommands named = NextCommands(2);
                            const std::string reasons = named.Reasons.toStdString();
                            EXPECT_TRUE(named.Paths.isEmpty()) << reasons;
                            if (saved) {
                                EXPECT_EQ(Contents(src), "saved") << "the newest version is not back";
                                EXPECT_FALSE(Exists(took));
                            } else {
                                EXPECT_FALSE(Exists(src)) << "the move was undone";
                                EXPECT_EQ(Contents(took), "mine");
                            }
                            ExpectMoveSettled(named, home, src, saved ? "saved" : "mine", target, listed);
                            if (!saved && listed) {
                                EXPECT_EQ(Listed(target).size(), 1) << "the file moved is not listed";
                            }
                        }();
                    }
}

} // namespace
