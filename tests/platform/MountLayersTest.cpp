// Whether the closes on a mount may wait, learnt from the mount table: a stacking volume's layers followed
// through the table's mounts and the folders and links of a temporary folder (the table's text is the
// test's; no mount is made).
#include "platform/MountLayers.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The table's text with %T replaced by the temporary folder.
std::string Table(const QByteArray& tmp, const std::string& lines) {
    std::string text = lines;
    // Each "%T" is replaced in turn and the search resumes where the replacement starts: with a
    // temporary folder /tmp/q, "lowerdir=%T/a:%T/b" becomes "lowerdir=/tmp/q/a:/tmp/q/b".
    for (std::size_t at = text.find("%T"); at != std::string::npos; at = text.find("%T", at))
        text.replace(at, 2, tmp.toStdString());
    return text;
}

} // namespace

// Mount 9 is the one asked of, below the root's ext4, the proc file system at /proc and a share at
// %T/share; the folders of %T are real, and so are /proc and /dev/fd (a link to /proc/self/fd).
TEST(MountLayers, AStackingVolumesClosesMayWaitWhenALayerMay) {
    QTemporaryDir dir;
    const QByteArray tmp = QFile::encodeName(dir.path());
    // "a b,c:d" holds a space, a comma and a colon, the characters the escape rows must keep
    // inside one layer's name; every folder a row names as existing is made here.
    for (const char* folder :
         {"local/a", "local/empty", "local/share/x", "a b,c:d", "inner/sub", "stack/x", "share"})
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/" + folder));
    // An absolute link into the share's folder, then a relative one resolved from %T; a layer's
    // volume is that of the folder the link reaches, not of the link.
    ASSERT_EQ(::symlink((tmp + "/share/x").constData(), (tmp + "/toshare").constData()), 0);
    ASSERT_EQ(::symlink("local/a", (tmp + "/tolocal").constData()), 0);
    // A link to itself: following it never ends, and the row naming it expects the close to be
    // taken as one that may wait.
    ASSERT_EQ(::symlink("loop", (tmp + "/loop").constData()), 0);
    // Up from its own folder: the share's folder, not local/share/x below the link's.
    ASSERT_EQ(::symlink("../share/x", (tmp + "/local/up").constData()), 0);
    // This process's descriptor of a local folder: where /proc/self/fd/N leads here, not for the mounter.
    const int fd = ::open((tmp + "/local/a").constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The descriptor stays open until the end of the test, so /proc/self/fd/N and /dev/fd/N lead
    // to local/a here, while those rows still expect a wait.
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    // Each line reads: mount id, parent id, major:minor, root, mount point, mount options,
    // optional fields, a lone "-", type, source, super options; mount 2 is a FUSE share at
    // %T/share, so a layer resolving under it may wait.
    const std::string common = "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                               "3 1 0:22 / /proc rw - proc proc rw\n"
                               "2 1 0:50 / %T/share rw shared:3 - fuse.sshfs host:/x rw,user_id=0\n";
    // Each row adds lines after the common ones, using ids 5 and 6 for mounts that mount 9 stacks
    // on, and says whether mount 9's closes may wait.
    const struct {
        const char* Name;
        std::string Lines;
        // In the escape rows, \134 is a backslash, \040 a space and \054 a comma once the table's
        // octal escapes are undone; the backslashes left are the overlay's own escapes, so the
        // first layer stays the one local folder "a b,c:d".
        bool MayWait;
    } cases[] = {
        {"an overlay over local folders",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/a:%T/local/empty\n", false},
        {"a lower layer on the share",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/a:%T/share/x\n", true},
        {"the upper layer on the share",
         "9 1 0:60 / %T/o rw - overlay overlay "
         "rw,lowerdir=%T/local/a,upperdir=%T/share/u,workdir=%T/share/w\n",
         true},
        {"a layer of data only on the share",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/a::%T/share/x\n", true},
        {"a layer through a link into the share",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/toshare:%T/local/empty\n", true},
        {"a layer through a link to a local folder",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/tolocal:%T/local/empty\n", false},
        {"a layer through a loop of links",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/loop:%T/local/a\n", true},
        {"a layer named with escapes",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/a\\134\\040b\\134\\054c\\134:d:%T/local/a\n",
         false},
        {"layers added one by one",
         "9 1 0:60 / %T/o rw - overlay none ro,lowerdir+=%T/a\\040b\\054c:d,lowerdir+=%T/local/a\n", false},
        {"a layer relative to its mounter's folder",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=local/a:%T/local/empty\n", true},
        {"a layer missing here", "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/gone:%T/local/a\n",
         true},
        {"no layer named", "9 1 0:60 / %T/o rw - overlay overlay ro\n", true},
        {"a layer in its own mount", "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/o/x:%T/local/a\n",
         true},
        {"an overlay over a local overlay",
         "5 1 0:61 / %T/inner rw - overlay overlay ro,lowerdir=%T/local/a:%T/local/empty\n"
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/inner/sub:%T/local/empty\n",
         false},
        {"an overlay over an overlay over the share",
         "5 1 0:61 / %T/inner rw - overlay overlay ro,lowerdir=%T/share/x:%T/local/empty\n"
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/inner/sub:%T/local/empty\n",
         true},
        {"a layer where a share was mounted over a local mount",
         "5 1 8:2 / %T/stack rw - ext4 /dev/sda2 rw\n"
         "6 5 0:62 / %T/stack rw - nfs4 server:/x rw\n"
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/stack/x:%T/local/a\n",
         true},
        {"a layer below an automount point",
         "5 1 0:63 / %T/stack rw - autofs systemd-1 rw\n"
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/stack/x:%T/local/a\n",
         true},
        {"ecryptfs over a local folder", "9 1 0:60 / %T/o rw - ecryptfs %T/local/a rw,ecryptfs_sig=0\n",
         false},
        {"ecryptfs over the share", "9 1 0:60 / %T/o rw - ecryptfs %T/share/x rw,ecryptfs_sig=0\n", true},
        {"a stacking volume whose layers are not named", "9 1 0:60 / %T/o rw - aufs none rw,si=1\n", true},
        {"a local volume", "9 1 8:3 / %T/o rw - btrfs /dev/sda3 rw,subvol=/home\n", false},
        {"a share", "9 1 0:60 / %T/o rw - cifs //server/x rw\n", true},
        {"a layer of data only added on the share",
         "9 1 0:60 / %T/o rw - overlay none ro,lowerdir+=%T/local/a,datadir+=%T/share/x\n", true},
        {"a layer of data only added on a local folder",
         "9 1 0:60 / %T/o rw - overlay none ro,lowerdir+=%T/local/a,datadir+=%T/local/empty\n", false},
        {"shiftfs over the share", "9 1 0:60 / %T/o rw - shiftfs %T/share/x rw\n", true},
        {"unionfs, whose layers are not named", "9 1 0:60 / %T/o rw - unionfs none rw\n", true},
        {"a local volume mounted over the share at a layer's folder",
         "5 1 0:62 / %T/stack rw - nfs4 server:/x rw\n"
         "6 5 8:2 / %T/stack rw - ext4 /dev/sda2 rw\n"
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/stack/x:%T/local/a\n",
         true},
        {"a layer through a link up into the share",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/up:%T/local/empty\n", true},
        {"a layer named with a backslash at its end, on the share",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/a:%T/share/x\\134\n", true},
        {"a layer named with a backslash at its end, on a local folder",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=%T/local/empty:%T/local/a\\134\n", false},
        {"a layer through /proc/self/fd",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=/proc/self/fd/" + n + ":%T/local/empty\n", true},
        {"a layer through /dev/fd",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=/dev/fd/" + n + ":%T/local/empty\n", true},
        {"a layer through /proc/self/root",
         "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=/proc/self/root%T/local/a:%T/local/empty\n", true},
        {"the root added as a layer, as a detached tree is shown",
         "9 1 0:60 / %T/o rw - overlay none ro,lowerdir+=/,lowerdir+=%T/local/a\n", true},
        {"the root named in lowerdir", "9 1 0:60 / %T/o rw - overlay overlay ro,lowerdir=/:%T/local/a\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The common lines come first, so every row's mount 9 is read with the root, /proc and the
        // share in the table.
        const std::vector<TMountRecord> table = ParseMountRecords(Table(tmp, common + c.Lines));
        const auto mount =
            std::find_if(table.begin(), table.end(), [](const TMountRecord& m) { return m.Id == 9; });
        // Stops the row when mount 9 was not parsed, instead of using the end iterator.
        ASSERT_NE(mount, table.end());
        // The whole table is passed so the check can follow a layer through other mounts, as
        // %T/inner/sub through mount 5 to its own lower layers.
        EXPECT_EQ(MountCloseMayWait(table, *mount), c.MayWait);
    }
    ::close(fd);
}

// A line's fields, past the optional ones, with the table's escapes undone in its paths; a line cut short
// is left out.
TEST(MountLayers, TheTableIsReadWithItsEscapesUndone) {
    // The first line has two optional fields before its "-", the second has no "-" and nothing
    // after its options, and the third's source holds an escaped space.
    const std::vector<TMountRecord> table =
        ParseMountRecords("36 35 98:0 /mnt1 /mnt/my\\040disk rw,noatime master:1 shared:2 - ext3 /dev/root "
                          "rw,errors=continue\n"
                          "37 36 0:50 / /x rw\n"
                          "38 1 0:51 / /s rw - fuse.sshfs me@host:/a\\040b rw,user_id=0\n");
    // The second line, cut short, is dropped, so the third line becomes table[1].
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].Id, 36);
    // The major number sits above bit 32 and the minor below it: 98:0 gives 98 << 32, and 0:51
    // further down gives 51.
    EXPECT_EQ(table[0].Device, (std::uint64_t{98} << 32) | 0);
    // The octal escape \040 in the mount point is undone to a space.
    EXPECT_EQ(table[0].Point, "/mnt/my disk");
    EXPECT_EQ(table[0].Type, "ext3");
    EXPECT_EQ(table[0].Source, "/dev/root");
    // Options are the super options after the source, not the per-mount "rw,noatime" before the
    // optional fields.
    EXPECT_EQ(table[0].Options, "rw,errors=continue");
    EXPECT_EQ(table[1].Id, 38);
    EXPECT_EQ(table[1].Device, (std::uint64_t{0} << 32) | 51);
    EXPECT_EQ(table[1].Type, "fuse.sshfs");
    // Escapes are undone in the source as well, not only in the mount point.
    EXPECT_EQ(table[1].Source, "me@host:/a b");
}
