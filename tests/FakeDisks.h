// A fake machine for the disk information and the device list: a mountinfo
// file, block devices in a sysfs tree, udev properties and file-system sizes,
// all in a temporary folder handed over as TDiskSources. The disk information
// asks it from worker threads: its answers are read under a lock.
#pragma once

#include "sysinfo/DiskSources.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/statvfs.h>

class TFakeDisks {
public:
    struct TStat {
        int error = 0;
        int failCall = 0; // only this call (counted from 1 after SetStat) fails, with EIO
        unsigned long frsize = 4096, blocks = 1000, bfree = 250, fsid = 0x5EED, flags = 0;
    };

    TFakeDisks() : state_(std::make_shared<TState>()) {
        for (const char* d : {"proc/self", "sys/dev/block", "sys/class/block", "sys/devices", "dev"})
            QDir().mkpath(root(d));
        write("proc/self/mountinfo", "");
    }

    QString root(const QString& rel = {}) const { return dir_.path() + "/" + rel; }

    // A whole disk; attributes are paths under its folder with their contents ("queue/rotational" -> "1").
    QString AddDisk(const QString& name, unsigned major, unsigned minor,
                    const QMap<QString, QString>& attributes = {}) {
        const QString rel = "sys/devices/" + name;
        addBlock(rel, name, major, minor);
        for (auto it = attributes.begin(); it != attributes.end(); ++it)
            write(rel + "/" + it.key(), (it.value() + "\n").toUtf8());
        return rel;
    }
    QString AddPartition(const QString& diskRel, const QString& name, unsigned major, unsigned minor) {
        const QString rel = diskRel + "/" + name;
        addBlock(rel, name, major, minor);
        write(rel + "/partition", "1\n");
        return rel;
    }
    // A stacked volume (device mapper, md) over the given block folders.
    QString AddVolume(const QString& name, unsigned major, unsigned minor, const QStringList& slaveRels) {
        const QString rel = "sys/devices/virtual/block/" + name;
        addBlock(rel, name, major, minor);
        QDir().mkpath(root(rel + "/slaves"));
        for (const QString& s : slaveRels)
            QFile::link(root(s), root(rel + "/slaves/" + s.section('/', -1)));
        return rel;
    }
    // One mountinfo line; the target is escaped as the kernel writes it. fsRoot is the
    // folder of the file system mounted there (a bind mount of a sub-folder).
    void Mount(const QString& target, const QString& source, const QString& type, unsigned major,
               unsigned minor, const QString& options = "rw", const QString& fsRoot = "/") {
        QString escaped = target;
        escaped.replace("\\", "\\134").replace(" ", "\\040").replace("\t", "\\011").replace("\n", "\\012");
        QFile f(root("proc/self/mountinfo"));
        f.open(QIODevice::Append);
        f.write(QString("%1 1 %2:%3 %4 %5 %6 - %7 %8 rw\n")
                    .arg(++lastId_)
                    .arg(major)
                    .arg(minor)
                    .arg(fsRoot, escaped, options, type, source)
                    .toUtf8());
    }
    void SetUdev(unsigned major, unsigned minor, const TUdevProperties& p) {
        const std::lock_guard<std::mutex> guard(state_->Lock);
        state_->udev[{major, minor}] = p;
    }
    void SetStat(const QString& target, const TStat& s) {
        const std::lock_guard<std::mutex> guard(state_->Lock);
        state_->stats[target] = s;
        state_->calls[target] = 0;
    }
    void write(const QString& rel, const QByteArray& text) {
        QDir().mkpath(QFileInfo(root(rel)).path());
        QFile f(root(rel));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
    }

    // The fake machine; the volume probe is the real libblkid, on files under the fake /dev.
    TDiskSources Sources() const {
        TDiskSources s = SystemDiskSources();
        s.ProcRoot = root("proc");
        s.SysRoot = root("sys");
        s.DevRoot = root("dev");
        auto state = state_;
        s.UdevProperties = [state](unsigned major, unsigned minor) {
            const std::lock_guard<std::mutex> guard(state->Lock);
            return state->udev.value({major, minor});
        };
        s.StatVfs = [state](const UnicodeString& path, struct statvfs* out) {
            const std::lock_guard<std::mutex> guard(state->Lock);
            const TStat st = state->stats.value(path);
            if (st.error) return st.error;
            if (++state->calls[path] == st.failCall) return EIO;
            *out = {};
            out->f_frsize = st.frsize;
            out->f_bsize = st.frsize;
            out->f_blocks = st.blocks;
            out->f_bfree = st.bfree;
            out->f_fsid = st.fsid;
            out->f_flag = st.flags;
            return 0;
        };
        return s;
    }

private:
    struct TState {
        std::mutex Lock;
        QMap<QPair<unsigned, unsigned>, TUdevProperties> udev;
        QMap<QString, TStat> stats;
        QMap<QString, int> calls;
    };
    void addBlock(const QString& rel, const QString& name, unsigned major, unsigned minor) {
        QDir().mkpath(root(rel));
        write(rel + "/dev", QString("%1:%2\n").arg(major).arg(minor).toUtf8());
        QFile::link(root(rel), root(QString("sys/dev/block/%1:%2").arg(major).arg(minor)));
        QFile::link(root(rel), root("sys/class/block/" + name));
    }

    QTemporaryDir dir_;
    std::shared_ptr<TState> state_;
    int lastId_ = 20;
};
