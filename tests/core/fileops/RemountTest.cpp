// A share unmounted and mounted again while a killed command's file waits in
// its private folder: the kernel often gives the share its freed device number
// back, and the server numbers the entries again (or the FUSE library numbers
// them anew in the order they are asked of). The next commands settle it all
// the same.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr TSystemEntries kSystem = TSystemEntries::Left;

using TDevice = TLinkTop::TDevice;
using TNumbers = TLinkVolume::TNumbers;

// The helper's own promise: the share comes back under the device number asked, with new numbers.
TEST(RemountTest, TheShareComesBackUnderTheDeviceNumberAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (const TDevice device : {TDevice::Same, TDevice::Other})
        for (const TNumbers numbers : {TNumbers::Server, TNumbers::Library}) {
            SCOPED_TRACE(
                std::string(device == TDevice::Same ? "the same device" : "another device") +
                (numbers == TNumbers::Server ? ", the server's numbers" : ", the library's numbers"));
            TLinkVolume::TOptions options;
            options.Numbers = numbers;
            TLinkTop top(d + "/v" + QByteArray::number(n++), options);
            if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
            // Asked for in another order after the mount, the library gives other numbers.
            ASSERT_TRUE(MakeFolders(top.Top + "/b", 0755) && MakeFolders(top.Top + "/a", 0755));
            const struct stat before = LStat(top.Top + "/a");
            ASSERT_MOUNTED_AGAIN(top, device, true);
            const struct stat after = LStat(top.Top + "/a");
            EXPECT_EQ(after.st_dev == before.st_dev, device == TDevice::Same);
            EXPECT_NE(after.st_ino, before.st_ino);
            EXPECT_TRUE(S_ISDIR(after.st_mode));
        }
}

// A move on a share without RENAME_NOREPLACE, into the storage folder or to a
// folder, killed right after its take (the file as checked, or the user's save
// made between the check and the take); then the share is mounted again, under
// the same device number or another, its entries numbered again by the server
// (whose listings give the numbers) or by the FUSE library; the source's folder
// P is 0755 or 0775 (the group may write it). After the next two commands the
// newest version is under its name (or beside it, named), the file at the
// target is listed, nothing hidden is left, no record, and nothing is named
// as waiting.
TEST(RemountTest, AMoveKilledAtItsTakeIsSettledOnAShareMountedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const TDevice device : {TDevice::Same, TDevice::Other})
        for (const TNumbers numbers : {TNumbers::Server, TNumbers::Library})
            for (const mode_t p : {0755, 0775})
                for (const bool saved : {false, true})
                    for (const bool listed : {true, false}) {
                        const std::string row =
                            std::string(device == TDevice::Same ? "the same device" : "another device") +
                            (numbers == TNumbers::Server ? ", new numbers from the server"
                                                         : ", numbered by the library") +
                            (p == 0775 ? ", P 0775" : ", P 0755") +
                            (saved ? ", a save before the take" : ", the file as checked") +
                            (listed ? ", into the storage folder" : ", to a folder");
                        SCOPED_TRACE(row);
                        const QByteArray tag = QByteArray::number(n++);
                        [&] {
                            const TDataHome home(d + "/home" + tag);
                            TLinkVolume::TOptions options;
                            options.Numbers = numbers;
                            options.ListInodes = numbers == TNumbers::Server;
                            TShareWithAFile top(d + "/v" + tag, options);
                            if (!top.FoldersMade || !top.Mounted())
                                GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
                            ASSERT_TRUE(top.Made);
                            const QByteArray folder = top.P, src = top.Src, target = top.Target;
                            ASSERT_EQ(::chmod(folder.constData(), p), 0);
                            ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, listed, saved));
                            ASSERT_FALSE(Exists(src)) << "the source was not taken";
                            ASSERT_EQ(HiddenNames(folder, {}, kSystem).size(), 1);
                            ASSERT_MOUNTED_AGAIN(top, device, true);

                            const TNamedByCommands named = NextCommands(2);
                            ExpectMoveSettled(named, home, src, saved ? "saved" : "mine", target, listed);
                        }();
                    }
}

} // namespace
