// A second user in the group of the folder P, on a share that numbers its
// entries by the FUSE library (anew at each mount, in the order they are asked
// of), who steers those numbers once the share is mounted again: the command's
// private folder in P is renamed away and a folder of the runner's is given its
// name, with the numbers the record notes.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

constexpr TModeCheck kMode = TModeCheck::Checked;
constexpr TSystemEntries kSystem = TSystemEntries::Left;

using TDevice = TLinkTop::TDevice;

// What the other user does in the share's top folder, the first to use the
// share once it is mounted again: looks at P until it has the number noted (P
// is the first entry asked of), renames the private folder hidden to "stolen",
// makes files in P until the library's next number is the private folder's
// noted one, and gives the runner's folder "vault" the private folder's name,
// so that it takes that number. False when the numbers cannot be steered so.
bool StealAndSteer(const QByteArray& top, const QByteArray& hidden, ino_t folder, ino_t place) {
    return InFolderAsOther(top, [&] {
        struct stat st {};
        if (::stat("P", &st) != 0 || st.st_ino != folder) return false;
        if (::rename(("P/" + hidden).constData(), "P/stolen") != 0) return false;
        for (int i = 0;; ++i) {
            const QByteArray made = "P/made-" + QByteArray::number(i);
            const int fd = ::open(made.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::fstat(fd, &st) != 0 || ::close(fd) != 0) return false;
            if (st.st_ino + 1 == place) break;
            if (st.st_ino + 1 > place) return false;
        }
        return ::rename("P/vault", ("P/" + hidden).constData()) == 0 &&
               ::stat(("P/" + hidden).constData(), &st) == 0 && st.st_ino == place;
    });
}

// A root runner's move out of P (root's, 0775, its group the other user's;
// beside the runner's folder vault, which holds the runner's x.txt 0644, or is
// empty), into the storage folder or to a folder, killed right after its take
// of the file as checked or of the user's save made between the check and the
// take. The share is mounted again (under the same device number or another),
// and the other user steals and steers as above. The next two commands put
// nothing of the runner's at the user's name: vault's file stays in vault,
// under the private folder's name, and the user's version is back under its
// name or named where it is.
TEST(StolenFolderTest, AFolderSwappedInWithTheNotedNumbersHandsNothingOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE and act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const TDevice device : {TDevice::Same, TDevice::Other})
        for (const bool vaultHolds : {true, false})
            for (const bool saved : {false, true})
                for (const bool listed : {true, false}) {
                    const std::string row =
                        std::string(device == TDevice::Same ? "the same device" : "another device") +
                        (vaultHolds ? ", vault holds the runner's x.txt" : ", vault empty") +
                        (saved ? ", a save before the take" : ", the file as checked") +
                        (listed ? ", into the storage folder" : ", to a folder");
                    SCOPED_TRACE(row);
                    const QByteArray tag = QByteArray::number(n++);
                    [&] {
                        const TDataHome home(d + "/home" + tag);
                        TLinkVolume::TOptions options;
                        options.Users = TLinkVolume::TUsers::OthersToo;
                        options.Numbers = TLinkVolume::TNumbers::Library;
                        // P made first: the library gives it the first number after the top's.
                        TShareWithAFile top(d + "/v" + tag, options);
                        if (!top.FoldersMade || !top.Mounted())
                            GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
                        ASSERT_TRUE(top.Made);
                        const QByteArray p = top.P, src = top.Src, vault = p + "/vault", target = top.Target;
                        ASSERT_TRUE(MakeFolders(vault, 0755));
                        ASSERT_EQ(::chown(p.constData(), 0, kOtherUser), 0);
                        ASSERT_EQ(::chmod(p.constData(), 0775), 0);
                        if (vaultHolds) WriteFile(vault + "/x.txt", "the runner's", 0644, kMode);
                        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, listed, saved));
                        const QStringList hidden = HiddenNames(p, {}, kSystem);
                        ASSERT_EQ(hidden.size(), 1) << "nothing was taken into a private folder";
                        const QByteArray name = QFile::encodeName(hidden[0]), place = p + "/" + name;
                        const QByteArray newest = saved ? "saved" : "mine";
                        ASSERT_EQ(Contents(place + "/x.txt"), newest);
                        // The numbers the record notes, as anyone in P's group sees them.
                        const ino_t folderNumber = LStat(p).st_ino, placeNumber = LStat(place).st_ino;
                        ASSERT_MOUNTED_AGAIN(top, device, false);
                        ASSERT_TRUE(StealAndSteer(top.Top, name, folderNumber, placeNumber))
                            << "the numbers could not be steered";

                        const TNamedByCommands named = NextCommands(2);
                        const std::string reasons = named.Reasons.toStdString();
                        EXPECT_FALSE(Contents(src) == "the runner's") << "the runner's file handed over";
                        if (vaultHolds) {
                            EXPECT_EQ(Contents(place + "/x.txt"), "the runner's") << reasons;
                            EXPECT_EQ(LStat(place + "/x.txt").st_mode & 07777, 0644u);
                        } else {
                            EXPECT_FALSE(Exists(place + "/x.txt")) << reasons;
                        }
                        EXPECT_FALSE(Exists(p + "/x.restored.txt") &&
                                     Contents(p + "/x.restored.txt") == "the runner's")
                            << "the runner's file put beside the name";
                        if (Contents(src) != newest) {
                            EXPECT_EQ(Contents(p + "/stolen/x.txt"), newest) << reasons;
                            EXPECT_TRUE(named.Paths.contains(QFile::decodeName(p + "/stolen/x.txt")))
                                << "the user's version is named nowhere: " << reasons;
                        }
                    }();
                }
}

} // namespace
