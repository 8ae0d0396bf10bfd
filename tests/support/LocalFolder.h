// A folder of a local volume for tests whose premise is a file closed at once: a tmpfs mounted over a
// temporary folder in the test's own mount namespace. The temporary folder itself may be on a volume whose
// closes may wait (a container's root is an overlay whose layers this process cannot see). Mounting needs
// root: where it cannot be done, path() is the temporary folder itself, Mounted() is false and Why() says
// why.
#pragma once

#include "tests/support/DeadFuse.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <unistd.h>

class TLocalFolder {
public:
    TLocalFolder() {
        if (::geteuid() != 0) {
            why_ = "needs root to mount a local folder (the temporary folder may be on a volume whose closes "
                   "may wait)";
            return;
        }
        if (!dir_.isValid() || !TestMountNamespace()) {
            why_ = "no temporary folder or no mount namespace of the test's own for a local folder";
            return;
        }
        const QByteArray at = QFile::encodeName(dir_.path());
        if (::mount("corvina-local", at.constData(), "tmpfs", 0, "size=512m,mode=0700") != 0) {
            why_ = "the kernel could not mount a tmpfs for a local folder";
            return;
        }
        mounted_ = true;
    }
    ~TLocalFolder() {
        if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    TLocalFolder(const TLocalFolder&) = delete;
    TLocalFolder& operator=(const TLocalFolder&) = delete;

    QString path() const { return dir_.path(); }
    bool Mounted() const { return mounted_; }
    const QString& Why() const { return why_; }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    QString why_;
};
