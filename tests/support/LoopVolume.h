// A volume of the kernel's own (btrfs, ext4) over a loop device, made from an image file beside its mount
// point and mounted in the test's own mount namespace. On btrfs, a subvolume's files have a device number
// of their own that no line of the mount table names, as on the btrfs home that Fedora and openSUSE make.
// Needs root, a loop device and the file system's tools: Path() is empty when the volume could not be
// made, and Why() says why. Beside them, an overlay over a folder, whose files are closed as a stacking
// volume's.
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

// An overlay mounted at at over the folder lower, in the test's own mount namespace: read-only, with an
// empty folder made beside at as its second lower layer, or with an upper layer and a work folder made
// beside at, as a container's or an overlay root's. Path() is empty when it could not be mounted.
class TOverlay {
public:
    enum class TLayers { ReadOnly, Upper };
    // lower and at: folders that exist, whose paths hold no comma, colon or backslash.
    TOverlay(const QByteArray& lower, const QByteArray& at, TLayers layers = TLayers::ReadOnly) {
        const QByteArray empty = at + ".empty", upper = at + ".upper", work = at + ".work";
        const QByteArray options = layers == TLayers::ReadOnly
                                       ? "lowerdir=" + lower + ":" + empty
                                       : "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        for (const QByteArray& folder : layers == TLayers::ReadOnly ? QList{empty} : QList{upper, work})
            QDir().mkpath(QFile::decodeName(folder));
        if (TestMountNamespace() &&
            ::mount("overlay", at.constData(), "overlay", 0, options.constData()) == 0)
            path_ = at;
    }
    ~TOverlay() {
        if (!path_.isEmpty()) ::umount2(path_.constData(), MNT_DETACH);
    }
    TOverlay(const TOverlay&) = delete;
    TOverlay& operator=(const TOverlay&) = delete;

    const QByteArray& Path() const { return path_; }

private:
    QByteArray path_;
};
