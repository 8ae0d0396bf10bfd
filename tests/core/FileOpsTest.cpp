// The file operations on real files: what each leaves on the disk, and a
// process killed after each step of a move across volumes or of a link
// replacement leaves the original or the result.
#include "core/FileOps.h"
#include "tests/core/KilledAfterStep.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// The mode is set after the bytes are written, so a mode without owner write, such as 0444, still
// gets its data.
void WriteFile(const QByteArray& path, const QByteArray& data, mode_t mode = 0644) {
    QFile f(QFile::decodeName(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ::chmod(path.constData(), mode);
}

// The bytes at path through links; "<none>" when nothing is there.
QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    if (!f.open(QIODevice::ReadOnly)) return "<none>";
    return f.readAll();
}

// Uses lstat, so a dangling symbolic link still counts as present.
bool Exists(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

// A failed lstat leaves the zeroed struct, with st_dev and st_mode of 0.
struct stat LStat(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return st;
}

// A folder on another file system than the temporary folders: a tmpfs mounted
// for the test (we may be root), else /dev/shm when it is one.
class TOtherVolume {
public:
    // Mounting a tmpfs over the temporary folder works only with mount privilege. Otherwise a
    // folder under /dev/shm is used, but only when its st_dev differs from that of near; if not,
    // Path stays empty.
    explicit TOtherVolume(const QByteArray& near) {
        struct stat here = LStat(near);
        if (dir_.isValid() &&
            ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, "size=16m") == 0) {
            mounted_ = true;
            path_ = QFile::encodeName(dir_.path());
            return;
        }
        shm_ = std::make_unique<QTemporaryDir>("/dev/shm/corvina-XXXXXX");
        if (shm_->isValid() && LStat(QFile::encodeName(shm_->path())).st_dev != here.st_dev)
            path_ = QFile::encodeName(shm_->path());
    }
    ~TOtherVolume() {
        // The detached unmount runs before dir_ is destroyed, so the temporary folder is then
        // removed from the underlying file system.
        if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    // Empty when no other volume could be had.
    const QByteArray& Path() const { return path_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QTemporaryDir> shm_;
    bool mounted_ = false;
    QByteArray path_;
};

TEST(FileOpsTest, ChecksBeforeActingCompareWithTheScan) {
    QTemporaryDir dir;
    const QByteArray f = QFile::encodeName(dir.path()) + "/a.bin";
    WriteFile(f, "12345");
    const struct stat st = LStat(f);
    const TFileTime t = FileTimeFromTimespec(st.st_mtim);
    struct Case {
        const char* name;
        std::uint64_t size;
        TFileTime time;
        mode_t mode;
        bool ignoreReadOnly;
        TFileOpResult want;
    } const cases[] = {
        {"as listed", 5, t, 0644, false, TFileOpResult::Done},
        {"other size", 6, t, 0644, false, TFileOpResult::Changed},
        {"other time", 5, t + 1, 0644, false, TFileOpResult::Changed},
        {"read-only, setting off", 5, t, 0444, false, TFileOpResult::ReadOnly},
        {"read-only, setting on", 5, t, 0444, true, TFileOpResult::Done},
        {"group may write, owner not", 5, t, 0464, false, TFileOpResult::ReadOnly},
    };
    // Each case sets the file's mode, then compares it with the size and time given as if from a
    // scan. "other time" passes t + 1, one unit past the real modification time, so the file
    // counts as changed. 0464 lets the group write but not the owner, and counts as read-only.
    for (const Case& c : cases) {
        ::chmod(f.constData(), c.mode);
        EXPECT_EQ(CheckBeforeActing(f, c.size, c.time, c.ignoreReadOnly).Result, c.want) << c.name;
    }
    // A missing path gives Vanished and carries ENOENT.
    const TFileOpStatus gone = CheckBeforeActing(f + ".none", 5, t, false);
    EXPECT_EQ(gone.Result, TFileOpResult::Vanished);
    EXPECT_EQ(gone.Error, ENOENT);
}

TEST(FileOpsTest, SameFileThroughHardAndSymbolicLinks) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    WriteFile(d + "/a", "x");
    WriteFile(d + "/copy", "x");
    ASSERT_EQ(::link((d + "/a").constData(), (d + "/hard").constData()), 0);
    ASSERT_EQ(::symlink((d + "/a").constData(), (d + "/soft").constData()), 0);
    // The relative target "a" resolves against the link's own folder, not the working directory.
    ASSERT_EQ(::symlink("a", (d + "/relative").constData()), 0);
    EXPECT_TRUE(IsSameFile(d + "/a", d + "/hard"));
    EXPECT_TRUE(IsSameFile(d + "/soft", d + "/a"));
    EXPECT_TRUE(IsSameFile(d + "/a", d + "/relative"));
    EXPECT_TRUE(IsSameFile(d + "/soft", d + "/hard"));
    // A separate file with equal bytes is not the same file, and a missing path never matches.
    EXPECT_FALSE(IsSameFile(d + "/a", d + "/copy"));
    EXPECT_FALSE(IsSameFile(d + "/a", d + "/none"));
}

TEST(FileOpsTest, NamesThatCannotBeAFileInAFolder) {
    // Empty, ".", "..", a slash and an embedded zero byte cannot name an entry; "..." and a byte
    // that is not UTF-8 can.
    for (const QByteArray& bad :
         {QByteArray(), QByteArray("."), QByteArray(".."), QByteArray("a/b"), QByteArray("a\0b", 3)})
        EXPECT_FALSE(IsValidFileNameBytes(bad)) << bad.toHex().constData();
    EXPECT_TRUE(IsValidFileNameBytes("..."));
    EXPECT_TRUE(IsValidFileNameBytes("\xff name"));
}

// The trash of a private data home; a data home where no trash can be made refuses.
TEST(FileOpsTest, TrashOrNothing) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    // In the broken data home a plain file is named Trash, so no trash folder can be made there
    // and the file must stay in place.
    for (bool usable : {true, false}) {
        const QByteArray xdg = d + (usable ? "/xdg" : "/broken");
        ASSERT_TRUE(MakeFolders(xdg, 0700));
        if (!usable) WriteFile(xdg + "/Trash", "not a folder");
        // TrashFile finds the trash through XDG_DATA_HOME; the old value is restored after the
        // loop.
        qputenv("XDG_DATA_HOME", xdg);
        const QByteArray f = d + "/f" + (usable ? "1" : "2");
        WriteFile(f, "keep me");
        const TFileOpStatus got = TrashFile(f);
        EXPECT_EQ(got.Result, usable ? TFileOpResult::Done : TFileOpResult::NoTrash)
            << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(usable ? xdg + "/Trash/files/f1" : f), "keep me");
        // Relative names: the trash's sub-folders must not appear in the working directory.
        EXPECT_FALSE(Exists("files")); // nothing left where the program runs
        EXPECT_FALSE(Exists("info"));
    }
    qputenv("XDG_DATA_HOME", oldXdg);
}

// Move, copy and link on one volume and across: what each leaves on the disk.
TEST(FileOpsTest, MovesCopiesAndLinksNeverLoseAFile) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    struct Case {
        const char* name;
        std::function<TFileOpStatus(const QByteArray& src, const QByteArray& dst)> op;
        bool crossVolume;
        bool targetTaken;
        TFileOpResult want;
        bool sourceStays;
    } const cases[] = {
        {"move", MoveNoReplace, false, false, TFileOpResult::Done, false},
        {"move onto a taken name", MoveNoReplace, false, true, TFileOpResult::Taken, true},
        {"move across volumes", MoveNoReplace, true, false, TFileOpResult::Done, false},
        {"move across volumes onto a taken name", MoveNoReplace, true, true, TFileOpResult::Taken, true},
        {"copy", CopyNoReplace, false, false, TFileOpResult::Done, true},
        {"copy onto a taken name", CopyNoReplace, false, true, TFileOpResult::Taken, true},
        {"copy across volumes", CopyNoReplace, true, false, TFileOpResult::Done, true},
    };
    // n numbers both src and dst of one case and is advanced in the dst expression, so each case
    // gets fresh names.
    int n = 0;
    for (const Case& c : cases) {
        // Cross-volume cases are skipped when TOtherVolume found no second file system.
        if (c.crossVolume && other.Path().isEmpty()) {
            std::printf("no second file system: skipped \"%s\"\n", c.name);
            continue;
        }
        const QByteArray src = d + "/src" + QByteArray::number(n);
        const QByteArray dst = (c.crossVolume ? other.Path() : d) + "/dst" + QByteArray::number(n++);
        WriteFile(src, "payload", 0640);
        // Access time, then modification time; the result must keep the modification time to the
        // nanosecond, and the 0640 mode.
        const struct timespec times[2] = {{1000000, 5}, {2000000, 700}};
        ::utimensat(AT_FDCWD, src.constData(), times, 0);
        // A taken target holds other bytes, which must survive the refused operation.
        if (c.targetTaken) WriteFile(dst, "theirs");
        const TFileOpStatus got = c.op(src, dst);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        EXPECT_EQ(Exists(src), c.sourceStays) << c.name;
        if (c.sourceStays) {
            EXPECT_EQ(Contents(src), "payload") << c.name;
        }
        EXPECT_EQ(Contents(dst), c.targetTaken ? "theirs" : "payload") << c.name;
        if (!c.targetTaken) {
            const struct stat st = LStat(dst);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
            EXPECT_EQ(st.st_mtim.tv_sec, 2000000) << c.name;
            EXPECT_EQ(st.st_mtim.tv_nsec, 700) << c.name;
        }
        // No temporary file is left behind.
        const QString folder = QFile::decodeName(c.crossVolume ? other.Path() : d);
        // No entry matching the temporary-name pattern may be left in the destination folder,
        // whether the operation succeeded or was refused.
        EXPECT_TRUE(
            QDir(folder).entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty())
            << c.name;
    }
}

TEST(FileOpsTest, LinkReplacementComparesBytesFirst) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    // Each duplicate starts as a regular file, and only a byte-for-byte match is replaced. "sane"
    // has the master's size but other bytes, while "same!" is one byte longer. A hard link cannot
    // cross volumes; a symbolic one can.
    struct Case {
        const char* name;
        QByteArray duplicateData;
        bool hard;
        bool duplicateElsewhere;
        TFileOpResult want;
    } const cases[] = {
        {"symbolic", "same", false, false, TFileOpResult::Done},
        {"hard", "same", true, false, TFileOpResult::Done},
        {"symbolic, bytes differ", "sane", false, false, TFileOpResult::Differs},
        {"hard, size differs", "same!", true, false, TFileOpResult::Differs},
        {"hard across volumes", "same", true, true, TFileOpResult::OtherVolume},
        {"symbolic across volumes", "same", false, true, TFileOpResult::Done},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.duplicateElsewhere && other.Path().isEmpty()) continue;
        const QByteArray master = d + "/master" + QByteArray::number(n);
        const QByteArray dup = (c.duplicateElsewhere ? other.Path() : d) + "/dup" + QByteArray::number(n++);
        WriteFile(master, "same");
        WriteFile(dup, c.duplicateData);
        const TFileOpStatus got = ReplaceWithLink(master, dup, c.hard);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        // On any refusal the duplicate keeps its own bytes, and the master is never changed.
        EXPECT_EQ(Contents(dup), c.want == TFileOpResult::Done ? QByteArray("same") : c.duplicateData)
            << c.name;
        EXPECT_EQ(Contents(master), "same") << c.name;
        const struct stat st = LStat(dup);
        if (c.want == TFileOpResult::Done && c.hard) {
            // A hard link shares the master's inode.
            EXPECT_EQ(st.st_ino, LStat(master).st_ino) << c.name;
        }
        if (c.want == TFileOpResult::Done && !c.hard) {
            ASSERT_TRUE(S_ISLNK(st.st_mode)) << c.name;
            // Reading one byte less than the buffer keeps the target zero-terminated.
            char target[4096] = {};
            ASSERT_GT(::readlink(dup.constData(), target, sizeof target - 1), 0);
            EXPECT_EQ(QByteArray(target), master) << c.name; // absolute
        }
        if (c.want != TFileOpResult::Done) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        }
    }
    // A link to itself is refused.
    WriteFile(d + "/self", "same");
    // self and selfhard are one inode, so the replacement is refused as SameFile and the bytes
    // stay.
    ASSERT_EQ(::link((d + "/self").constData(), (d + "/selfhard").constData()), 0);
    EXPECT_EQ(ReplaceWithLink(d + "/self", d + "/selfhard", false).Result, TFileOpResult::SameFile);
    EXPECT_EQ(Contents(d + "/selfhard"), "same");
}

// After each step the process running MoveNoReplace is killed, and the files are then checked as a
// later run would find them.
TEST(FileOpsKillTest, MoveAcrossVolumesKilledAfterEachStep) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    // 100000 bytes, so a copy cut off partway differs from the whole.
    const QByteArray data(100000, 'k');
    for (TFileOpStep step : {fsCopyWritten, fsCopySynced, fsCopyRenamed, fsSourceRemoved}) {
        const QByteArray src = d + "/src" + QByteArray::number(step);
        const QByteArray dst = other.Path() + "/dst" + QByteArray::number(step);
        WriteFile(src, data);
        ASSERT_TRUE(RunKilledAfter(step, [&] { MoveNoReplace(src, dst); })) << "step " << step;
        const bool original = Contents(src) == data;
        const bool result = Contents(dst) == data;
        // Whatever step the kill hit, at least one complete copy exists.
        EXPECT_TRUE(original || result) << "step " << step;
        // A name that holds something holds all of it.
        EXPECT_TRUE(!Exists(dst) || result) << "step " << step;
        // The enum order makes step < fsSourceRemoved true for each step before the source is
        // deleted.
        EXPECT_EQ(Exists(src), step < fsSourceRemoved) << "step " << step;
    }
}

TEST(FileOpsKillTest, LinkReplacementKilledAfterEachStep) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    for (bool hard : {false, true}) {
        for (TFileOpStep step : {fsLinkCompared, fsLinkMade, fsLinkRenamed}) {
            const QByteArray tag = QByteArray::number(step) + (hard ? "h" : "s");
            const QByteArray master = d + "/master" + tag;
            const QByteArray dup = d + "/dup" + tag;
            WriteFile(master, "contents");
            WriteFile(dup, "contents");
            ASSERT_TRUE(RunKilledAfter(step, [&] { ReplaceWithLink(master, dup, hard); })) << "step " << step;
            // After any step, reading dup gives the contents, either through the new link or from
            // the old file.
            EXPECT_EQ(Contents(dup), "contents") << "step " << step << (hard ? " hard" : " symbolic");
            EXPECT_EQ(Contents(master), "contents");
            // With a hard link, dup stays a regular file at every step. A symbolic link takes its
            // place only at the rename step, so before that dup is still the plain file.
            EXPECT_EQ(S_ISREG(LStat(dup).st_mode), hard || step < fsLinkRenamed) << "step " << step;
        }
    }
}

} // namespace
