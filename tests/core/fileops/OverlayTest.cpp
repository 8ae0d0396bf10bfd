// A move killed right after its rename on an overlay whose lower layer holds
// the user's tree: the rename itself copies the file, and its folders, up into
// the upper layer, which keeps their inode numbers but gives them new birth
// times. The next command takes none of that for someone else's doing.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/MovedList.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr TModeCheck kMode = TModeCheck::Checked;
constexpr TSystemEntries kSystem = TSystemEntries::Left;

// A move into the storage folder or to a folder, on an overlay whose lower
// layer holds the source's folder P and the target, killed right after its
// rename: with the file as it was checked, or an editor's save made over it
// just before the rename; with P in the lower layer alone (the rename copies it
// up with the file), or copied up before (the rename copies the file alone).
// The next command finishes the move of the file checked (it stays at the
// target, listed in the storage folder's list) and puts a save that the rename
// took back under its name; it names nothing and leaves no record, and no
// hidden folder.
TEST(OverlayTest, AMoveKilledAfterItsRenameIsSettledThoughTheRenameCopiedUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const bool listed : {true, false})
        for (const bool saved : {false, true})
            for (const bool folderUp : {false, true}) {
                SCOPED_TRACE(
                    std::string(listed ? "into the storage folder" : "to a folder") +
                    (saved ? ", a save just before the rename" : ", the file checked") +
                    (folderUp ? ", its folder copied up before" : ", its folder in the lower layer"));
                const QByteArray tag = QByteArray::number(n++);
                [&] { // a row's fatal failure ends that row alone
                    const TDataHome home(d + "/home" + tag);
                    TOverlay overlay(d + "/layers" + tag, d + "/merged" + tag, true);
                    if (!overlay.Ready) GTEST_SKIP() << "no tmpfs could be mounted";
                    ASSERT_TRUE(MakeFolders(overlay.Lower + "/P", 0755) &&
                                MakeFolders(overlay.Lower + "/T", 0700));
                    WriteFile(overlay.Lower + "/P/x.txt", "mine", 0644, kMode);
                    if (!overlay.Mount()) GTEST_SKIP() << "no overlay could be mounted";
                    const QByteArray p = overlay.Merged + "/P", src = p + "/x.txt",
                                     target = overlay.Merged + "/T";
                    if (folderUp) {
                        WriteFile(p + "/copy-up", "", 0644, kMode);
                        ASSERT_EQ(::unlink((p + "/copy-up").constData()), 0);
                    }
                    ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, listed, saved));
                    const QByteArray took = TargetOf(src, target, listed);
                    ASSERT_EQ(Contents(took), saved ? "saved" : "mine")
                        << "the rename did not take the source";
                    ASSERT_FALSE(Records(home, kSystem).isEmpty());

                    TLeftoverSweep next;
                    next.SweepKilledCommands();
                    next.SweepMadeFolders();
                    EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
                    if (saved) {
                        EXPECT_EQ(Contents(src), "saved") << "the newest version is not back under its name";
                        EXPECT_FALSE(Exists(took));
                        if (listed) {
                            EXPECT_TRUE(Listed(target).isEmpty()) << "what the rename took is listed";
                        }
                    } else {
                        EXPECT_FALSE(Exists(src)) << "the move was undone";
                        EXPECT_EQ(Contents(took), "mine");
                        if (listed) {
                            const QList<TMovedFile> files = Listed(target);
                            ASSERT_EQ(files.size(), 1) << "the file moved is not listed";
                            EXPECT_EQ(files[0].Path, took.mid(target.size() + 1));
                            EXPECT_EQ(files[0].Identity, MovedIdentityOf(LStat(took)));
                        }
                    }
                    EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                        << HiddenNames(p, {}, kSystem).join(" ").toStdString();
                    EXPECT_TRUE(Records(home, kSystem).isEmpty())
                        << Records(home, kSystem).join(" ").toStdString();
                    // A command after it finds nothing left to do.
                    TLeftoverSweep later;
                    later.SweepKilledCommands();
                    EXPECT_TRUE(later.Left().empty()) << LeftReasons(later).toStdString();
                }();
            }
}

} // namespace
