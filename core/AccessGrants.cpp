/*
 * Reads a file's POSIX access ACL from its extended attribute and folds it into a TAccessGrants,
 * then compares such grant sets. ReadAccessGrants starts from the mode bits and lets the ACL
 * entries replace them. It masks the owning-group entry and the named entries with the mask entry,
 * as the access check does. WidensAccess and OthersMayWrite work only on the filled struct, so
 * callers read both files' grants first and then compare.
 */
#include "core/AccessGrants.h"

#include <QByteArray>

#include <cerrno>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

int ReadAccessGrants(int fd, mode_t mode, TAccessGrants& out, bool pathOnly) {
    // Tag values as the attribute encodes them; they are single bits, so they are also OR-ed into
    // seen to check which required entries appeared.
    enum : unsigned {
        kOwner = 0x01,
        kUser = 0x02,
        kOwningGroup = 0x04,
        kGroup = 0x08,
        kMask = 0x10,
        kOther = 0x20
    };
    out = {};
    // Defaults from the mode's octal digits, e.g. mode 0754 gives Owner 7, OwningGroup 5, Other 4;
    // they stand when the file has no ACL.
    out.Owner = (mode >> 6) & 7;
    out.OwningGroup = (mode >> 3) & 7;
    out.Other = mode & 7;
    // Room for the 4-byte header and 512 entries of 8 bytes; a larger list makes the read fail and
    // its errno is returned.
    unsigned char data[4 + 8 * 512];
    constexpr char kName[] = "system.posix_acl_access";
    ssize_t size = -1;
    if (!pathOnly) {
        size = ::fgetxattr(fd, kName, data, sizeof data);
    } else {
        // A path-only descriptor is read through its /proc/self/fd link; when that link is
        // missing, the descriptor's directory itself is opened and read.
        const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
        size = ::getxattr(self.constData(), kName, data, sizeof data);
        if (size < 0 && errno == ENOENT) {
            const int opened = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            size = opened < 0 ? -1 : ::fgetxattr(opened, kName, data, sizeof data);
            // errno is kept across close so the caller sees why openat or fgetxattr failed, not
            // close's result.
            const int error = errno;
            if (opened >= 0) ::close(opened);
            errno = error;
        }
    }
    // No ACL or no ACL support is not an error: 0 is returned with the mode-bit grants.
    if (size < 0) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP ? 0 : errno;
    const auto u16 = [&](ssize_t at) { return static_cast<unsigned>(data[at] | data[at + 1] << 8); };
    const auto u32 = [&](ssize_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
    // The size must be the header plus whole 8-byte entries, with version 2 and a zero second
    // header field.
    if (size < 4 || (size - 4) % 8 != 0 || u16(0) != 2 || u16(2) != 0) return EINVAL;
    // mask starts at 7 so a list without a mask entry cuts nothing; repeated named entries for one
    // id are OR-ed together.
    unsigned mask = 7, owningGroup = 0, seen = 0;
    std::map<std::uint32_t, unsigned> users, groups;
    for (ssize_t at = 4; at < size; at += 8) {
        const unsigned tag = u16(at), perm = u16(at + 2) & 7;
        const std::uint32_t id = u32(at + 4);
        seen |= tag;
        if (tag == kOwner)
            out.Owner = perm;
        else if (tag == kUser)
            users[id] |= perm;
        else if (tag == kOwningGroup)
            owningGroup = perm;
        else if (tag == kGroup)
            groups[id] |= perm;
        else if (tag == kMask)
            mask = perm;
        else if (tag == kOther)
            out.Other = perm;
        else
            return EINVAL;
    }
    if ((seen & (kOwner | kOwningGroup | kOther)) != (kOwner | kOwningGroup | kOther)) return EINVAL;
    // Owner and Other are not masked; e.g. an owning-group entry of 7 under mask 5 gives 5.
    out.OwningGroup = owningGroup & mask;
    for (const auto& [id, perm] : users)
        out.Users[id] = perm & mask;
    for (const auto& [id, perm] : groups)
        out.Groups[id] = perm & mask;
    return 0;
}

bool WidensAccess(const TAccessGrants& master, const TAccessGrants& duplicate) {
    const auto adds = [](unsigned a, unsigned b) { return (a & ~b) != 0; };
    // The least that anyone not named in duplicate gets there is the AND of the owning group,
    // others and every named group, since they may belong to any of these.
    unsigned duplicateLeast = duplicate.OwningGroup & duplicate.Other; // anyone not named in duplicate
    for (const auto& [id, perm] : duplicate.Groups)
        duplicateLeast &= perm;
    // The most that anyone not named in master could get there is the OR of the same classes.
    unsigned masterMost = master.OwningGroup | master.Other; // anyone not named in master
    for (const auto& [id, perm] : master.Groups)
        masterMost |= perm;
    if (adds(master.Owner, duplicate.Owner) || adds(master.OwningGroup, duplicate.OwningGroup) ||
        adds(master.Other, duplicate.Other))
        return true;
    for (const auto& [id, perm] : master.Users) {
        const auto there = duplicate.Users.find(id);
        if (adds(perm, there == duplicate.Users.end() ? duplicateLeast : there->second)) return true;
    }
    for (const auto& [id, perm] : master.Groups) {
        const auto there = duplicate.Groups.find(id);
        if (adds(perm, there == duplicate.Groups.end() ? duplicateLeast : there->second)) return true;
    }
    // A member of a group named in duplicate alone had that entry there, and has others' in master.
    for (const auto& [id, perm] : duplicate.Groups)
        if (!master.Groups.count(id) && adds(master.Other, perm)) return true;
    // A user named only in duplicate may, in master, fall into any of master's group classes or
    // others, so master's most is compared with what duplicate gave them.
    for (const auto& [id, perm] : duplicate.Users)
        if (!master.Users.count(id) && adds(masterMost, perm)) return true;
    return false;
}

// Write is bit 2; named users equal to the owner, the effective uid or root are skipped, but any
// named group with write counts.
bool OthersMayWrite(const TAccessGrants& grants, uid_t owner) {
    constexpr unsigned kWrite = 2;
    const uid_t runner = ::geteuid();
    if (((grants.OwningGroup | grants.Other) & kWrite) != 0) return true;
    for (const auto& [id, perm] : grants.Users)
        if (id != owner && id != runner && id != 0 && (perm & kWrite) != 0) return true;
    for (const auto& [id, perm] : grants.Groups)
        if ((perm & kWrite) != 0) return true;
    return false;
}
