// A volume of the kernel's own (btrfs, ext4) over a loop device, made from an image file beside its mount
// point and mounted in the test's own mount namespace. On btrfs, a subvolume's files have a device number
// of their own that no line of the mount table names, as on the btrfs home that Fedora and openSUSE make.
// Needs root, a loop device and the file system's tools: Path() is empty when the volume could not be
// made, and Why() says why.
#pragma once

#include "tests/support/FatVolume.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <sys/mount.h>
#include <unistd.h>

class TLoopVolume {
public:
    // at: a folder that exists; type: "btrfs" or "ext4".
    TLoopVolume(const QByteArray& at, const QString& type, int megabytes = 256) {
        const QString make = "mkfs." + type;
        if (::geteuid() != 0) {
            why_ = "needs root to mount";
            return;
        }
        if (QStandardPaths::findExecutable(make).isEmpty() &&
            QStandardPaths::findExecutable(make, {"/usr/sbin", "/sbin"}).isEmpty()) {
            why_ = make + " is missing (" + (type == "btrfs" ? "btrfs-progs" : "e2fsprogs") + ")";
            return;
        }
        if (!TestMountNamespace()) {
            why_ = "no mount namespace of the test's own could be made";
            return;
        }
        const QString image = QFile::decodeName(at) + ".img";
        QFile file(image);
        if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(megabytes) << 20)) {
            why_ = "no image file could be made";
            return;
        }
        file.close();
        if (RunQuietly(make, {type == "btrfs" ? "-f" : "-F", "-q", image}) != 0) {
            why_ = make + " failed";
            return;
        }
        if (RunQuietly("mount", {"-t", type, "-o", "loop", image, QFile::decodeName(at)}) != 0) {
            why_ = "the kernel could not mount " + type + " over a loop device (no loop device, or no " +
                   type + ")";
            return;
        }
        path_ = at;
    }
    ~TLoopVolume() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH); // the loop device goes with it
    }
    TLoopVolume(const TLoopVolume&) = delete;
    TLoopVolume& operator=(const TLoopVolume&) = delete;

    const QByteArray& Path() const { return path_; }
    const QString& Why() const { return why_; }
    // A btrfs subvolume made at name in the volume's top folder: its path, or empty when it could not be.
    QByteArray Subvolume(const QByteArray& name) const {
        const QByteArray at = path_ + "/" + name;
        if (path_.isEmpty() || RunQuietly("btrfs", {"subvolume", "create", QFile::decodeName(at)}) != 0)
            return {};
        return at;
    }

private:
    QByteArray path_;
    QString why_;
};

// A btrfs loop volume at "btrfs" in dir, with a subvolume "sub" in it: Sub() is empty when it could not
// be made, and Why() says why.
struct TBtrfsVolume {
    explicit TBtrfsVolume(const QString& dir, int megabytes = 256)
        : Volume((QDir().mkpath(dir + "/btrfs"), QFile::encodeName(dir + "/btrfs")), "btrfs", megabytes),
          Sub(Volume.Subvolume("sub")) {}
    QString Why() const { return Volume.Why().isEmpty() ? "no btrfs subvolume could be made" : Volume.Why(); }
    TLoopVolume Volume;
    const QByteArray Sub;
};
