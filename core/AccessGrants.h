// What a file's access list grants (system.posix_acl_access, read through a
// descriptor and parsed here, or the mode bits where it has none), and the
// comparisons a link needs: whether one list grants someone what another did
// not, and whether anyone but the owner, the runner and root may write.
#pragma once

#include <cstdint>
#include <map>
#include <sys/types.h>

// What an access list grants each class of user, masked as the access check
// masks it (read 4, write 2, execute 1).
struct TAccessGrants {
    unsigned Owner = 0, OwningGroup = 0, Other = 0;
    std::map<std::uint32_t, unsigned> Users, Groups; // named entries
};

// The access list of the open file (little-endian: version 2, then entries of
// tag u16, permissions u16, id u32), or the mode bits where the file has none.
// 0, or the errno why it cannot be read (EINVAL: not understood). An O_PATH
// descriptor (pathOnly) is read through /proc/self/fd, or opened for reading
// where /proc is missing.
int ReadAccessGrants(int fd, mode_t mode, TAccessGrants& out, bool pathOnly = false);

// True when a file with master's list would grant someone what duplicate's did
// not. A user named in only one of the lists is compared with the least (or the
// most) that the other list can give them through its group entries and others.
bool WidensAccess(const TAccessGrants& master, const TAccessGrants& duplicate);

// True when the grants let anyone write but owner, the runner and root.
bool OthersMayWrite(const TAccessGrants& grants, uid_t owner);
