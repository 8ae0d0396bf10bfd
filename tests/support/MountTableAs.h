// The process's mount table as the kernel gives it, but for the type of some mounts: a copy of
// /proc/self/mountinfo with those types changed, bound over the process's own table in the test's own
// mount namespace. Code that reads the table learns a type the kernel here cannot mount (vfat or exfat
// without their drivers) for a volume the test made. Mounts made once the copy is bound are not in it.
// Needs root.
#pragma once

#include "tests/support/DeadFuse.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

class TMountTableAs {
public:
    // typeAt: the folder of each mount (the mount it is on now, the topmost at a mount point) and the type
    // the table gives it. copy: a file for the table's copy, on any volume.
    TMountTableAs(const std::vector<std::pair<QByteArray, QByteArray>>& typeAt, const QByteArray& copy) {
        if (!TestMountNamespace()) return;
        std::vector<std::pair<QByteArray, QByteArray>> typeOfId; // the mount's id in the table, its type
        for (const auto& [folder, type] : typeAt) {
            struct statx sx {};
            if (::statx(AT_FDCWD, folder.constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
                (sx.stx_mask & STATX_MNT_ID) == 0)
                return;
            typeOfId.emplace_back(QByteArray::number(static_cast<qulonglong>(sx.stx_mnt_id)), type);
        }
        QFile real(QStringLiteral("/proc/self/mountinfo"));
        if (!real.open(QIODevice::ReadOnly)) return;
        QByteArray table;
        int changed = 0;
        for (const QByteArray& line : real.readAll().split('\n')) {
            if (line.isEmpty()) continue;
            QList<QByteArray> fields = line.split(' ');
            const qsizetype dash = fields.indexOf("-");
            for (const auto& [id, type] : typeOfId)
                if (dash > 0 && dash + 1 < fields.size() && fields[0] == id) {
                    fields[dash + 1] = type;
                    ++changed;
                }
            table += fields.join(' ') + '\n';
        }
        if (changed != static_cast<int>(typeOfId.size())) return;
        QFile out(QFile::decodeName(copy));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(table) != table.size()) return;
        out.close();
        over_ = "/proc/" + QByteArray::number(::getpid()) + "/mountinfo";
        if (::mount(copy.constData(), over_.constData(), nullptr, MS_BIND, nullptr) != 0) over_.clear();
    }
    ~TMountTableAs() {
        if (!over_.isEmpty()) ::umount2(over_.constData(), MNT_DETACH);
    }
    TMountTableAs(const TMountTableAs&) = delete;
    TMountTableAs& operator=(const TMountTableAs&) = delete;
    bool Bound() const { return !over_.isEmpty(); }

private:
    QByteArray over_;
};
