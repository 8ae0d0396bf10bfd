// A FAT volume through FUSE (fusefat over an image made by mkfs.vfat): every
// entry shows the owner and the mode that the mount's options give, whatever
// a call asked for; it has neither RENAME_NOREPLACE nor hard links, and gives a
// renamed entry the time of the rename. It is mounted in the test's own mount
// namespace, out of sight of the tests that list the machine's disks. Needs
// root. Path() is empty when the tools are missing. TKernelFatVolume is the
// kernel's own vfat over a loop device, where the machine has both; TExfatVolume
// an exFAT card served by exfat-fuse over a loop device.
#pragma once

#include "core/fileops/FileOps.h"
#include "tests/support/DeadFuse.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs program to its end with its output dropped: its exit code, or -1 when it did not end by itself
// within 20 s.
inline int RunQuietly(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Drops the kernel's unused inodes, so that the next look at a FAT entry, or at a FUSE entry the library
// numbers, reads it again under a new number. False when this process may not.
inline bool DropInodes() {
    const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool dropped = ::write(fd, "2", 1) == 1;
    ::close(fd);
    return dropped;
}

// The mount point at, in the test's own mount namespace, and an empty FAT image for it; false when
// either could not be made.
inline bool MakeFatImage(const QByteArray& at, const QByteArray& image) {
    return TestMountNamespace() && MakeFolders(at, 0755) &&
           RunQuietly("mkfs.vfat", {"-C", QFile::decodeName(image), "8192"}) == 0;
}

// Serves a FUSE volume at at in the foreground by a child of the test's, which dies with the test (a
// server left running would keep its mount namespace, and so itself, alive for good), its output dropped;
// true once the volume shows at at.
inline bool ServeInForeground(QProcess& server, const QString& program, const QStringList& arguments,
                              const QByteArray& at) {
    server.setProgram(program);
    server.setArguments(arguments);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    server.start();
    if (!server.waitForStarted(20000)) return false;
    struct stat parent {};
    if (::lstat(PathFolder(at).constData(), &parent) != 0) return false;
    for (int i = 0; i < 1000 && server.state() == QProcess::Running; ++i) {
        struct stat here {};
        if (::lstat(at.constData(), &here) == 0 && here.st_dev != parent.st_dev) return true;
        ::usleep(20000);
    }
    return false;
}

// Waits for a server whose volume went, and kills it after 5 s.
inline void EndServer(QProcess& server) {
    if (server.state() != QProcess::NotRunning && !server.waitForFinished(5000)) {
        server.kill();
        server.waitForFinished(5000);
    }
}

class TFatVolume {
    // The kernel keeps what it learnt of an entry, as it does for a FAT volume of its own: fusefat told
    // again would give the modification time cut to the 2 s that FAT stores, mid-test on a slow run.
    static constexpr const char* kKernelKeeps = ",attr_timeout=600,entry_timeout=600";

public:
    TFatVolume(const QByteArray& at, const QString& options) {
        const QByteArray image = at + ".img";
        if (!MakeFatImage(at, image)) return;
        if (ServeInForeground(server_, "fusefat",
                              {"-f", "-o", "rw+," + options + kKernelKeeps, QFile::decodeName(image),
                               QFile::decodeName(at)},
                              at)) {
            mounted_ = true;
            path_ = at;
        }
    }
    ~TFatVolume() {
        // Detached even while its server is still busy: a mount left behind would show in later tests.
        if (mounted_ && RunQuietly("fusermount", {"-u", QFile::decodeName(path_)}) != 0)
            ::umount2(path_.constData(), MNT_DETACH);
        EndServer(server_);
    }
    TFatVolume(const TFatVolume&) = delete;
    TFatVolume& operator=(const TFatVolume&) = delete;
    const QByteArray& Path() const { return path_; }

private:
    QProcess server_;
    bool mounted_ = false;
    QByteArray path_;
};

// The kernel's vfat over a loop device, mounted in the test's own mount namespace: it refuses with
// EPERM a mode or an owner it cannot hold. Path() is empty when the machine has no loop device or no
// vfat.
class TKernelFatVolume {
public:
    TKernelFatVolume(const QByteArray& at, const QString& options) {
        const QByteArray image = at + ".img";
        if (!MakeFatImage(at, image)) return;
        if (RunQuietly("mount", {"-t", "vfat", "-o", "loop," + options, QFile::decodeName(image),
                                 QFile::decodeName(at)}) == 0)
            path_ = at;
    }
    ~TKernelFatVolume() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH); // the loop device goes with it
    }
    TKernelFatVolume(const TKernelFatVolume&) = delete;
    TKernelFatVolume& operator=(const TKernelFatVolume&) = delete;
    const QByteArray& Path() const { return path_; }

private:
    QByteArray path_;
};

// exFAT through FUSE (exfat-fuse over a loop device of an image made by mkfs.exfat), as a desktop without
// the kernel's exfat driver serves an SDXC card: a "fuseblk" mount on the loop device's number, its
// entries numbered by the FUSE library, no birth time, the write time shown as the change time. Mounted in
// the test's own mount namespace by a child of the test's, which dies with it. Path() is empty when the
// tools or a loop device are missing.
class TExfatVolume {
public:
    TExfatVolume(const QByteArray& at, const QString& options) {
        const QByteArray image = at + ".img";
        if (!TestMountNamespace() || !MakeFolders(at, 0755)) return;
        {
            QFile file(QFile::decodeName(image));
            if (!file.open(QIODevice::WriteOnly) || !file.resize(64LL << 20)) return;
        }
        if (RunQuietly("mkfs.exfat", {QFile::decodeName(image)}) != 0) return;
        QProcess losetup;
        losetup.start("losetup", {"-f", "--show", QFile::decodeName(image)});
        if (!losetup.waitForFinished(20000) || losetup.exitStatus() != QProcess::NormalExit ||
            losetup.exitCode() != 0)
            return;
        loop_ = losetup.readAllStandardOutput().trimmed();
        if (loop_.isEmpty()) return;
        // -d keeps the server in the foreground (its debug lines dropped).
        if (ServeInForeground(server_, "mount.exfat-fuse",
                              {"-d", "-o", options, QFile::decodeName(loop_), QFile::decodeName(at)}, at))
            path_ = at;
    }
    ~TExfatVolume() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH);
        EndServer(server_);
        if (!loop_.isEmpty()) RunQuietly("losetup", {"-d", QFile::decodeName(loop_)});
    }
    TExfatVolume(const TExfatVolume&) = delete;
    TExfatVolume& operator=(const TExfatVolume&) = delete;
    const QByteArray& Path() const { return path_; }

private:
    QProcess server_;
    QByteArray loop_;
    QByteArray path_;
};
