// Each refusal of a file command on real files gives the reason that decides,
// the one the user can act on first, and names what failed: a hard link across
// file systems, a hard link on a volume without RENAME_NOREPLACE, a symbolic
// link on a FAT stick, a folder refused whose way back was taken.
#include "FileTestSupport.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/ReasonTexts.h"
#include "grid/FileCommandRun.h"
#include "tests/support/FatVolume.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;
using namespace nsScan;

namespace {

// Creates the parent folders, writes the bytes and sets the mode, then returns the path so a call
// can be passed straight into another. Only the open is checked; a short write goes unnoticed.
QByteArray Write(const QByteArray& path, const QByteArray& bytes, mode_t mode = 0644) {
    MakeFolders(PathFolder(path), 0755);
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    ::chmod(path.constData(), mode); // a FAT volume keeps the mode of its mount
    return path;
}

// A tmpfs of the test's own, a file system apart from the temporary folders.
class TTmpfs {
public:
    // The three steps short-circuit, so no mount is tried outside the test's own mount namespace
    // or when the folder cannot be made. Mounted stays false in either case, and callers skip the
    // case.
    explicit TTmpfs(const QByteArray& at) : At(at) {
        Mounted = TestMountNamespace() && MakeFolders(at, 0755) &&
                  ::mount("tmpfs", at.constData(), "tmpfs", 0, "size=4m") == 0;
    }
    // Detaching lets the unmount go through even if a file on it is still open; nothing is
    // unmounted when the mount failed.
    ~TTmpfs() {
        if (Mounted) ::umount2(At.constData(), MNT_DETACH);
    }
    // Copies are deleted so that two objects never unmount the same point.
    TTmpfs(const TTmpfs&) = delete;
    TTmpfs& operator=(const TTmpfs&) = delete;
    bool Mounted = false;

private:
    QByteArray At;
};

// The folder listed holds a file of another user by the time it lands in the
// trash, and another user takes its name before it goes back.
TFileOpStatus RefuseAFolderWhoseNameIsTaken(const QByteArray& root, QByteArray& beside) {
    // The file and its master hold the same bytes. The shared and listed folders are opened to all
    // so that the second user can create entries in them.
    const QByteArray shared = root + "/shared", listed = shared + "/listed";
    const QByteArray dup = Write(listed + "/d.bin", "same");
    const QByteArray master = Write(root + "/kept/m.bin", "same");
    EXPECT_EQ(::chmod(shared.constData(), 0777), 0);
    EXPECT_EQ(::chmod(listed.constData(), 0777), 0);
    TFileJob job;
    job.Path = listed;
    // The job names the listed folder by its device and inode as well as its path, so a folder
    // made later under the same name is a different one.
    job.FolderDevice = LStat(listed).st_dev;
    job.FolderInode = LStat(listed).st_ino;
    job.Checks.push_back(
        {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
    // The hook lambda captures nothing, so it works through these statics. They are reset on every
    // call so that a run never sees the flags of an earlier one.
    static QByteArray sharedFolder;
    static bool putIn, taken;
    sharedFolder = shared;
    putIn = taken = false;
    // At fsTrashChecked the other user drops a file into the listed folder. At fsTrashLanded the
    // other user makes a new folder named listed, so the way back is taken.
    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsTrashChecked)
            putIn = InFolderAsOther(sharedFolder + "/listed", [] {
                return ::close(::open("theirs.txt", O_WRONLY | O_CREAT | O_EXCL, 0644)) == 0;
            });
        if (step == fsTrashLanded)
            taken = InFolderAsOther(sharedFolder, [] { return ::mkdir("listed", 0755) == 0; });
    });
    TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
    // Clearing the hook keeps later file commands in this process from running these acts.
    SetFileOpStepHook(nullptr);
    EXPECT_TRUE(putIn && taken) << "the other user did not act";
    // With its name taken, the folder is expected back as listed.restored, its file intact.
    beside = listed + ".restored";
    EXPECT_EQ(Contents(beside + "/d.bin"), "same") << "the folder is beside its name";
    return job.Status;
}

TEST(RefusalReasons, EachRefusalGivesTheReasonThatDecidesAndNamesWhatFailed) {
    // Mounting volumes and switching to a second user both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount volumes and act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    // Opened to 0755 so that the second user can walk into the case folders.
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    // Points the trash into the temporary folder; the old value is put back after the loop.
    qputenv("XDG_DATA_HOME", d + "/xdg");
    MakeFolders(d + "/xdg", 0700);
    enum class TCase { HardAcross, HardWithoutNoReplace, SymbolicOnFat, FolderNameTaken };
    const struct {
        const char* name;
        TCase what;
        TFileOpResult want;
        std::vector<QString> says;    // in the reason, each
        std::vector<QString> saysNot; // nowhere in it
    } cases[] = {
        {"a hard link across file systems, the modes differing",
         TCase::HardAcross,
         TFileOpResult::OtherVolume,
         {"different file systems"},
         {"owner or permissions"}},
        {"a hard link on a volume without RENAME_NOREPLACE",
         TCase::HardWithoutNoReplace,
         TFileOpResult::Failed,
         {"cannot exchange two names"},
         {"changed while it was linked"}},
        {"a symbolic link on a FAT stick",
         TCase::SymbolicOnFat,
         TFileOpResult::Failed,
         {"symbolic link", "Function not implemented"},
         {}},
        {"a folder holding another user's file, its name taken before it went back",
         TCase::FolderNameTaken,
         TFileOpResult::ReadOnly,
         {"another user", "beside the name as"},
         {"another file took the name"}},
    };
    // Cases whose volume cannot be mounted are noted and skipped. The rest still run, and the
    // whole test reports the skip only at its end.
    QStringList skipped;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works under its own folder, c0, c1 and so on, so their files never meet.
        const QByteArray root = d + "/c" + QByteArray::number(n++);
        ASSERT_TRUE(MakeFolders(root, 0755));
        // The volumes live until the end of the iteration, so a continue or the next case unmounts
        // them.
        std::unique_ptr<TTmpfs> tmpfs;
        std::unique_ptr<TLinkVolume> linkVolume;
        std::unique_ptr<TFatVolume> fat;
        QByteArray dup, where;
        TFileOpStatus got;
        switch (c.what) {
        case TCase::HardAcross:
            tmpfs = std::make_unique<TTmpfs>(root + "/tmpfs");
            if (!tmpfs->Mounted) {
                skipped << "no tmpfs could be mounted";
                continue;
            }
            // The duplicate is 0600 and the master 0644. Because the modes differ, the check of
            // saysNot proves that the file systems decide the reason rather than the permissions.
            dup = Write(root + "/disk/d.bin", "same", 0600);
            // The last argument is true in both hard-link cases and false in the symbolic one.
            got = ReplaceWithLink(Write(root + "/tmpfs/m.bin", "same", 0644), dup, true);
            break;
        case TCase::HardWithoutNoReplace:
            ASSERT_TRUE(MakeFolders(root + "/mnt", 0755) && MakeFolders(root + "/backing", 0755));
            // The kernel keeps the master's attributes as told before the link, as NFS or sshfs let it.
            linkVolume = std::make_unique<TLinkVolume>(root + "/mnt", root + "/backing", 600);
            if (!linkVolume->Mounted()) {
                skipped << "no FUSE volume could be mounted (libfuse3)";
                continue;
            }
            dup = Write(root + "/mnt/d.bin", "same");
            got = ReplaceWithLink(Write(root + "/mnt/m.bin", "same"), dup, true);
            break;
        case TCase::SymbolicOnFat:
            fat = std::make_unique<TFatVolume>(root + "/fat", "umask=022");
            if (fat->Path().isEmpty()) {
                skipped << "no FAT volume could be mounted (fusefat, mkfs.vfat)";
                continue;
            }
            dup = Write(fat->Path() + "/d.bin", "same");
            got = ReplaceWithLink(Write(fat->Path() + "/m.bin", "same"), dup, false);
            break;
        case TCase::FolderNameTaken:
            got = RefuseAFolderWhoseNameIsTaken(root, where);
            break;
        }
        // One text is checked three ways: the result it carries, every part it must say, and every
        // part it must not.
        const QString reason = UserFileOpReason(got);
        EXPECT_EQ(got.Result, c.want) << reason.toStdString();
        for (const QString& part : c.says)
            EXPECT_TRUE(reason.contains(part)) << reason.toStdString();
        for (const QString& part : c.saysNot)
            EXPECT_FALSE(reason.contains(part)) << reason.toStdString();
        // Only the folder case fills where, with the path the folder was put back at.
        if (!where.isEmpty()) {
            EXPECT_EQ(got.Where, where);
        }
        // Only the link cases set dup. Whatever was refused, the duplicate must still be a regular
        // file with its old bytes.
        if (!dup.isEmpty()) {
            EXPECT_TRUE(S_ISREG(LStat(dup).st_mode)) << "the duplicate stays";
            EXPECT_EQ(Contents(dup), "same");
        }
    }
    qputenv("XDG_DATA_HOME", oldXdg);
    if (!skipped.isEmpty()) GTEST_SKIP() << skipped.join("; ").toStdString();
}

} // namespace
