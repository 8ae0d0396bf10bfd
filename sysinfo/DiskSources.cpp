/*
 * Supplies this machine's readers behind TDiskSources, built once by SystemDiskSources: udev
 * properties by block device number, statvfs reporting errno, and a libblkid probe for a node's
 * UUID and label. Texts taken from udev and libblkid are cut at kMaxPropertyBytes bytes.
 * ReadSmallFile and TrimmedControl are the shared helpers for sysfs attributes and descriptor
 * texts.
 */
#include "sysinfo/DiskSources.h"

#include <QFile>

#include <blkid/blkid.h>
#include <libudev.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Longest udev property value or volume label taken.
constexpr int kMaxPropertyBytes = 1024;

// Each call makes and releases its own udev context. When there is no context, or no device for
// the number, the hash is empty; a repeated property name keeps its last value.
TUdevProperties udevProperties(unsigned maj, unsigned min) {
    TUdevProperties out;
    std::unique_ptr<udev, udev* (*)(udev*)> context(udev_new(), udev_unref);
    if (!context) return out;
    std::unique_ptr<udev_device, udev_device* (*)(udev_device*)> device(
        udev_device_new_from_devnum(context.get(), 'b', makedev(maj, min)), udev_device_unref);
    if (!device) return out;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(device.get()); e;
         e = udev_list_entry_get_next(e)) {
        const char* name = udev_list_entry_get_name(e);
        const char* value = udev_list_entry_get_value(e);
        if (name && value)
            out.insert(QString::fromUtf8(name), QString::fromUtf8(value, qstrnlen(value, kMaxPropertyBytes)));
    }
    return out;
}

int statVfs(const UnicodeString& path, struct statvfs* out) {
    return ::statvfs(QFile::encodeName(path).constData(), out) == 0 ? 0 : errno;
}

int probeVolume(const UnicodeString& node, UnicodeString* uuid, UnicodeString* label) {
    // Opened here, so that a node that is not a block device or image is refused before probing.
    const int fd =
        ::open(QFile::encodeName(node).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return errno;
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe(), blkid_free_probe);
    // EIO stands for a probe that cannot be set up or that does not succeed. A success leaves uuid
    // or label untouched when that value is absent.
    int rc = EIO;
    if (probe && blkid_probe_set_device(probe.get(), fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(probe.get(), 1);
        blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL);
        if (blkid_do_safeprobe(probe.get()) == 0) {
            const char* value = nullptr;
            size_t size = 0;
            if (blkid_probe_lookup_value(probe.get(), "UUID", &value, &size) == 0 && value)
                *uuid = QString::fromUtf8(value, qstrnlen(value, kMaxPropertyBytes));
            if (blkid_probe_lookup_value(probe.get(), "LABEL", &value, &size) == 0 && value)
                *label = QString::fromUtf8(value, qstrnlen(value, kMaxPropertyBytes));
            rc = 0;
        }
    }
    // The probe holds the descriptor, so it is freed before the descriptor closes.
    probe.reset();
    ::close(fd);
    return rc;
}

} // namespace

const TDiskSources& SystemDiskSources() {
    static const TDiskSources sources = [] {
        TDiskSources s;
        s.UdevProperties = udevProperties;
        s.StatVfs = statVfs;
        s.ProbeVolume = probeVolume;
        return s;
    }();
    return sources;
}

bool ReadSmallFile(const UnicodeString& path, QByteArray* out, int maxBytes) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    *out = file.read(maxBytes);
    return true;
}

UnicodeString TrimmedControl(const UnicodeString& text) {
    // Both ends move inward past codes up to 0x20 and interior ones are kept: "  WDC WD10\n" gives
    // "WDC WD10", and an all-blank text gives an empty one.
    int begin = 0, end = static_cast<int>(text.size());
    while (begin < end && text[begin].unicode() <= 0x20)
        ++begin;
    while (end > begin && text[end - 1].unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}
