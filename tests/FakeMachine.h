// The fake machine shared by the disk information and device list tests.
#pragma once

#include "FakeDisks.h"

#include <QByteArray>

// An NVMe disk with discard at "/", a rotational SATA disk with two mounts, a
// USB stick, LVM over two disks, a CD-ROM, tmpfs, a cifs share, a volume whose
// disk is not in sysfs, and a second NVMe partition on the first disk.
inline void BuildFakeMachine(TFakeDisks& f) {
    const QString nvme = f.AddDisk("nvme0n1", 259, 0,
                                   {{"removable", "0"},
                                    {"queue/rotational", "0"},
                                    {"queue/discard_max_bytes", "2199023255040"},
                                    {"device/model", "Samsung SSD 970 EVO 1TB   "},
                                    {"device/firmware_rev", "2B2QEXE7"},
                                    {"device/serial", "  S467NX0M  "}});
    f.AddPartition(nvme, "nvme0n1p2", 259, 2);
    f.AddPartition(nvme, "nvme0n1p3", 259, 3);
    f.SetUdev(259, 0, {{"ID_PATH", "pci-0000:01:00.0-nvme-1"}});
    const QString sda = f.AddDisk("sda", 8, 0,
                                  {{"removable", "0"},
                                   {"queue/rotational", "1"},
                                   {"queue/discard_max_bytes", "0"},
                                   {"queue/logical_block_size", "4096"},
                                   {"device/vendor", "ATA     "},
                                   {"device/model", "WDC WD40EFRX-68N"},
                                   {"device/rev", "0A82"},
                                   {"device/queue_depth", "32"}});
    f.AddPartition(sda, "sda1", 8, 1);
    f.AddPartition(sda, "sda2", 8, 2);
    f.SetUdev(8, 0, {{"ID_BUS", "ata"}, {"ID_ATA_SATA", "1"}, {"ID_SERIAL_SHORT", "WD-WCC7K1234567"}});
    const QString sdb = f.AddDisk("sdb", 8, 16,
                                  {{"removable", "1"},
                                   {"queue/rotational", "1"},
                                   {"queue/discard_max_bytes", "0"},
                                   {"device/vendor", "SanDisk "},
                                   {"device/model", "Cruzer Blade    "},
                                   {"device/queue_depth", "1"}});
    f.AddPartition(sdb, "sdb1", 8, 17);
    f.SetUdev(8, 16, {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "4C530001"}});
    const QString sdc =
        f.AddDisk("sdc", 8, 32, {{"queue/rotational", "1"}, {"queue/discard_max_bytes", "0"}});
    const QString sdd =
        f.AddDisk("sdd", 8, 48, {{"queue/rotational", "1"}, {"queue/discard_max_bytes", "0"}});
    const QString sdc1 = f.AddPartition(sdc, "sdc1", 8, 33);
    const QString sdd1 = f.AddPartition(sdd, "sdd1", 8, 49);
    f.AddVolume("dm-0", 253, 0, {sdd1, sdc1});
    f.SetUdev(253, 0, {{"ID_FS_UUID", "0d6f2c1e-aaaa-bbbb-cccc-000000000000"}, {"ID_FS_LABEL", "data"}});
    f.AddDisk("sr0", 11, 0, {{"removable", "1"}});
    f.SetUdev(11, 0, {{"ID_BUS", "ata"}, {"ID_CDROM", "1"}});

    f.Mount("/", "/dev/nvme0n1p2", "ext4", 259, 2);
    f.Mount("/home", "/dev/sda1", "ext4", 8, 1);
    f.Mount("/mnt/my data", "/dev/sda2", "ext4", 8, 2, "ro,relatime");
    f.Mount("/media/usb", "/dev/sdb1", "vfat", 8, 17);
    f.Mount("/srv", "/dev/mapper/vg-data", "ext4", 253, 0);
    f.Mount("/media/cdrom", "/dev/sr0", "iso9660", 11, 0, "ro");
    f.Mount("/tmp", "tmpfs", "tmpfs", 0, 30);
    f.Mount("/mnt/music", "//nas/music", "cifs", 0, 40);
    f.Mount("/mnt/lost", "/dev/sdz1", "ext4", 65, 1);
    f.Mount("/var", "/dev/nvme0n1p3", "ext4", 259, 3);
    f.Mount("/proc", "proc", "proc", 0, 21);
}

// A machine whose files lie on no disk of their own: ZFS datasets for "/" and
// "/home", an ecryptfs home, FUSE mounts (gocryptfs, mergerfs, sshfs), an
// overlay and the EFI partition on the NVMe disk; beside them the system's own
// mounts (kernel trees, the tmpfs of /run and /dev, the document portal, an
// automount trigger, a snap image, a container layer, a ZFS snapshot).
inline void BuildZfsMachine(TFakeDisks& f) {
    const QString nvme = f.AddDisk("nvme0n1", 259, 0, {{"removable", "0"}, {"queue/rotational", "0"}});
    f.AddPartition(nvme, "nvme0n1p1", 259, 1);
    f.AddDisk("loop0", 7, 0, {{"removable", "0"}});

    f.Mount("/", "rpool/ROOT/debian", "zfs", 0, 25);
    f.Mount("/proc", "proc", "proc", 0, 21);
    f.Mount("/sys", "sysfs", "sysfs", 0, 22);
    f.Mount("/sys/fs/cgroup", "cgroup2", "cgroup2", 0, 26);
    f.Mount("/sys/fs/fuse/connections", "fusectl", "fusectl", 0, 35);
    f.Mount("/dev", "udev", "devtmpfs", 0, 5);
    f.Mount("/dev/pts", "devpts", "devpts", 0, 24);
    f.Mount("/dev/shm", "tmpfs", "tmpfs", 0, 27);
    f.Mount("/run", "tmpfs", "tmpfs", 0, 23);
    f.Mount("/run/user/1000", "tmpfs", "tmpfs", 0, 60);
    f.Mount("/run/user/1000/doc", "portal", "fuse.portal", 0, 61);
    f.Mount("/proc/sys/fs/binfmt_misc", "systemd-1", "autofs", 0, 36);
    f.Mount("/boot/efi", "/dev/nvme0n1p1", "vfat", 259, 1);
    f.Mount("/home", "rpool/home", "zfs", 0, 42);
    f.Mount("/home/ann", "/home/.ecryptfs/ann/.Private", "ecryptfs", 0, 43);
    f.Mount("/home/ann/Private", "/home/ann/.cipher", "fuse.gocryptfs", 0, 44);
    f.Mount("/mnt/pool", "disk1:disk2", "fuse.mergerfs", 0, 45);
    f.Mount("/mnt/box", "ann@box:/data", "fuse.sshfs", 0, 46);
    f.Mount("/mnt/merged", "overlay", "overlay", 0, 47);
    f.Mount("/snap/core/1", "/dev/loop0", "squashfs", 7, 0, "ro");
    f.Mount("/var/lib/docker/overlay2/4f1/merged", "overlay", "overlay", 0, 48);
    f.Mount("/home/.zfs/snapshot/daily", "rpool/home@daily", "zfs", 0, 49, "ro");
}

// A swap area whose UUID and label libblkid reads, as a fake volume image.
inline QByteArray SwapImage(const QByteArray& uuid16, const QByteArray& label) {
    QByteArray b(40960, '\0');
    const unsigned char header[] = {1, 0, 0, 0, 9, 0,
                                    0, 0, 0, 0, 0, 0}; // version 1, last page 9, no bad pages
    b.replace(1024, sizeof header, reinterpret_cast<const char*>(header), sizeof header);
    b.replace(1036, 16, uuid16);
    b.replace(1052, label.size(), label);
    b.replace(4086, 10, "SWAPSPACE2");
    return b;
}
