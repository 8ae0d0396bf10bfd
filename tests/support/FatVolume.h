// A FAT volume through FUSE (fusefat over an image made by mkfs.vfat): every
// entry shows the owner and the mode that the mount's options give, whatever
// a call asked for; it has neither RENAME_NOREPLACE nor hard links, and gives a
// renamed entry the time of the rename. It is mounted in the test's own mount
// namespace, out of sight of the tests that list the machine's disks. Needs
// root. Path() is empty when the tools are missing.
#pragma once

#include "core/FileOps.h"
#include "tests/support/DeadFuse.h"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/mount.h>
#include <sys/stat.h>

class TFatVolume {
    // The kernel keeps what it learnt of an entry, as it does for a FAT volume of its own: fusefat told
    // again would give the modification time cut to the 2 s that FAT stores, mid-test on a slow run.
    static constexpr const char* kKernelKeeps = ",attr_timeout=600,entry_timeout=600";

public:
    TFatVolume(const QByteArray& at, const QString& options) {
        const QByteArray image = at + ".img";
        if (!TestMountNamespace() || !MakeFolders(at, 0755) ||
            Run("mkfs.vfat", {"-C", QFile::decodeName(image), "8192"}) != 0 ||
            Run("fusefat", {"-o", "rw+," + options + kKernelKeeps, QFile::decodeName(image),
                            QFile::decodeName(at)}) != 0)
            return;
        struct stat here {
        }, parent{};
        mounted_ = ::lstat(at.constData(), &here) == 0 && ::lstat(PathFolder(at).constData(), &parent) == 0 &&
                   here.st_dev != parent.st_dev;
        if (mounted_) path_ = at;
    }
    ~TFatVolume() {
        // Detached even while its server is still busy: a mount left behind would show in later tests.
        if (mounted_ && Run("fusermount", {"-u", QFile::decodeName(path_)}) != 0)
            ::umount2(path_.constData(), MNT_DETACH);
    }
    TFatVolume(const TFatVolume&) = delete;
    TFatVolume& operator=(const TFatVolume&) = delete;
    const QByteArray& Path() const { return path_; }

private:
    static int Run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.setStandardOutputFile(QProcess::nullDevice());
        process.setStandardErrorFile(QProcess::nullDevice());
        process.start(program, arguments);
        if (!process.waitForFinished(20000)) return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    bool mounted_ = false;
    QByteArray path_;
};
