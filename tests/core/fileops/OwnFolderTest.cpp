// The command's private folder is known by the secret it holds, on real files:
// a folder without it is never taken, however its numbers match the record; the
// folder is found by it wherever it was renamed in its parent; and no one else
// can put it anywhere.
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

namespace {

constexpr TModeCheck kMode = TModeCheck::Checked;
constexpr TSystemEntries kSystem = TSystemEntries::Left;

// The one private folder a killed move left in p, by its path.
QByteArray OnePrivateFolder(const QByteArray& p) {
    const QStringList hidden = HiddenNames(p, {}, kSystem);
    EXPECT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
    return hidden.isEmpty() ? QByteArray() : p + "/" + QFile::encodeName(hidden[0]);
}

// The folder's device, inode and identity field as a record notes them.
struct TNotedNumbers {
    QByteArray Device, Inode, Identity;
};
TNotedNumbers NumbersOf(const QByteArray& folder) {
    nsFileOps::TIdentity id;
    EXPECT_TRUE(nsFileOps::ReadIdentity(AT_FDCWD, folder, id));
    return {QByteArray::number(static_cast<qulonglong>(id.Device)),
            QByteArray::number(static_cast<qulonglong>(id.Inode)), nsFileOps::IdentityField(id)};
}

// Gives every line of the records in home the numbers of to wherever they note those of from: as if the
// volume had given to the numbers from had (what someone who makes files on a share mounted again can
// steer).
void Renumber(const TDataHome& home, const TNotedNumbers& from, const TNotedNumbers& to) {
    for (const QString& record : Records(home, kSystem)) {
        QFile file(record);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = file.readAll().split('\n');
        file.close();
        for (QByteArray& line : lines) {
            QList<QByteArray> fields = line.split(' ');
            for (qsizetype i = 0; i < fields.size(); ++i) {
                if (fields[i] == from.Identity) fields[i] = to.Identity;
                if (i + 1 < fields.size() && fields[i] == from.Device && fields[i + 1] == from.Inode) {
                    fields[i] = to.Device;
                    fields[i + 1] = to.Inode;
                }
            }
            line = fields.join(' ');
        }
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(lines.join('\n'));
    }
}

} // namespace

// A move through a private folder (a volume without RENAME_NOREPLACE) killed
// right after it took the user's save; that private folder is then not in P
// any more, and a folder of the runner's (0700) stands under its name, holding
// a file of the runner's at the hidden name, with every number and mark the
// record notes of the private folder. It holds no secret: the next command
// takes nothing out of it, puts nothing under the user's name, and names the
// save where its private folder was made, its line kept.
TEST(OwnFolderTest, AFolderWithoutTheSecretIsNeverTakenThoughItsNumbersMatch) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray p = d + "/P", target = d + "/t", src = p + "/x.txt", away = d + "/away";
    ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(target, 0700));
    WriteFile(src, "mine", 0644, kMode);
    {
        const TWithoutNoReplace interposed;
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, false, true));
    }
    const QByteArray made = OnePrivateFolder(p);
    ASSERT_FALSE(made.isEmpty());
    ASSERT_EQ(Contents(made + "/x.txt"), "saved") << "the save was not taken";
    const TNotedNumbers noted = NumbersOf(made);
    ASSERT_EQ(::rename(made.constData(), away.constData()), 0);
    ASSERT_EQ(::mkdir(made.constData(), 0700), 0);
    WriteFile(made + "/x.txt", "the runner's", 0644, kMode);
    Renumber(home, noted, NumbersOf(made));

    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    EXPECT_EQ(Contents(made + "/x.txt"), "the runner's") << "taken out of a folder without the secret";
    EXPECT_EQ(Contents(src), "<none>") << "put under the user's name";
    EXPECT_EQ(Contents(away + "/x.txt"), "saved");
    EXPECT_FALSE(LeftPaths(next).isEmpty()) << "the save is named nowhere";
    EXPECT_FALSE(LeftPaths(next).contains(QFile::decodeName(made + "/x.txt")))
        << LeftReasons(next).toStdString();
    EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
}

// A move through a private folder killed right after it took the user's save;
// then the private folder is renamed within P ("stolen", as anyone who may
// write P can) and a folder of the runner's holding a file at the hidden name
// is given its name. On interposed calls, on a FUSE volume (no birth times nor
// generations), and on one mounted again. The next command finds the private
// folder by its secret and puts the save back under its name; the stand-in is
// left as it is, and nothing is named, hidden or kept in a record.
TEST(OwnFolderTest, APrivateFolderRenamedWithinItsParentIsFoundByItsSecret) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool fuse;
        bool again; // the volume mounted again after the kill
    } cases[] = {
        {"interposed calls", false, false},
        {"a FUSE volume", true, false},
        {"a FUSE volume mounted again", true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
        TLinkTop top(d + "/v" + tag, c.fuse);
        if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray p = top.Top + "/P", target = top.Top + "/t", src = p + "/x.txt";
        const QByteArray stolen = p + "/stolen";
        ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(target, 0700));
        WriteFile(src, "mine", 0644, kMode);
        {
            std::optional<TWithoutNoReplace> interposed;
            if (!c.fuse) interposed.emplace();
            ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, false, true));
        }
        const QByteArray made = OnePrivateFolder(p);
        ASSERT_FALSE(made.isEmpty());
        ASSERT_EQ(Contents(made + "/x.txt"), "saved") << "the save was not taken";
        ASSERT_EQ(::rename(made.constData(), stolen.constData()), 0);
        ASSERT_EQ(::mkdir(made.constData(), 0700), 0);
        WriteFile(made + "/x.txt", "the runner's", 0644, kMode);
        if (c.again) {
            ASSERT_TRUE(top.MountAgain());
        }

        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
        EXPECT_EQ(Contents(src), "saved") << "the save is not back under its name";
        EXPECT_EQ(Contents(made + "/x.txt"), "the runner's") << "the stand-in was touched";
        EXPECT_FALSE(Exists(stolen)) << "the private folder stays";
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// On a share others may use (the kernel checks their access), a move out of
// P, which another user's group may write, killed right after it took the
// user's save into its private folder. That user can neither read the secret
// in it, nor put anything into it, nor remove it. Even handed the secret, he
// cannot make it count: he writes it into a folder of his own, or into a
// folder of the runner's that others may write, with his file at the hidden
// name, renames the private folder away and gives that folder its name. The
// next command takes nothing of his: the save goes back under its name from
// the private folder where it is now.
TEST(OwnFolderTest, AnotherUserCannotPlantTheSecret) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE and act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool runners; // the stand-in is a folder of the runner's that others may write, else his own
    } cases[] = {
        {"his own folder", false},
        {"a folder of the runner's that others may write", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
        const TLinkTop top(d + "/v" + tag, true, TLinkVolume::TUsers::OthersToo);
        if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray p = top.Top + "/P", target = top.Top + "/t", src = p + "/x.txt";
        ASSERT_TRUE(MakeFolders(p, 0775) && MakeFolders(target, 0700));
        ASSERT_EQ(::chmod(p.constData(), 0775), 0);
        ASSERT_EQ(::chown(p.constData(), 0, kOtherUser), 0); // his group may write it
        if (c.runners) {
            ASSERT_TRUE(MakeFolders(p + "/vault", 0777));
            ASSERT_EQ(::chmod((p + "/vault").constData(), 0777), 0);
        }
        WriteFile(src, "mine", 0644, kMode);
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, false, true));
        const QByteArray made = OnePrivateFolder(p);
        ASSERT_FALSE(made.isEmpty());
        ASSERT_EQ(Contents(made + "/x.txt"), "saved") << "the save was not taken";
        const QByteArray name = made.mid(p.size() + 1), secret = Contents(made + "/" + kOwnMarkName);
        ASSERT_EQ(secret.size(), 32);
        const QByteArray standIn = c.runners ? QByteArray("vault") : QByteArray("theirs");
        ASSERT_TRUE(InFolderAsOther(p, [&] {
            const QByteArray mark = name + "/" + kOwnMarkName;
            const bool read = ::open(mark.constData(), O_RDONLY) >= 0;
            const bool written = ::open((name + "/planted").constData(), O_WRONLY | O_CREAT, 0600) >= 0;
            const bool removed = ::unlink(mark.constData()) == 0 || ::rmdir(name.constData()) == 0;
            return !read && !written && !removed;
        })) << "another user could read, write or remove in the private folder";
        ASSERT_TRUE(InFolderAsOther(p, [&] {
            if (!c.runners && ::mkdir(standIn.constData(), 0700) != 0) return false;
            const int fd =
                ::open((standIn + "/" + kOwnMarkName).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            const int his = ::open((standIn + "/x.txt").constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const bool wrote = fd >= 0 && his >= 0 && ::write(fd, secret.constData(), 32) == 32 &&
                               ::write(his, "his", 3) == 3;
            ::close(fd);
            ::close(his);
            return wrote && ::rename(name.constData(), "stolen") == 0 &&
                   ::rename(standIn.constData(), name.constData()) == 0;
        }));

        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
        EXPECT_EQ(Contents(src), "saved") << "the save is not back under its name";
        EXPECT_EQ(Contents(made + "/x.txt"), "his") << "his file was taken";
        EXPECT_EQ(LStat(made + "/x.txt").st_uid, kOtherUser);
        EXPECT_EQ(Contents(made + "/" + kOwnMarkName), secret);
        EXPECT_FALSE(Exists(p + "/stolen")) << "the private folder stays";
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}
