// A mount table the test knows, whatever the machine has mounted: in the
// calling thread's own mount namespace, every mount that a process or another
// machine serves (FUSE, network file systems) is detached, unless it holds a
// folder the test runs in. Such a mount answers only while its server does,
// and a stopped one holds whoever looks at it, a tool the test runs included;
// the mounts the kernel serves itself always answer. Threads and processes
// started later by the calling thread share the table; the machine's own is
// untouched.
#pragma once

// True when no such mount is left in the calling thread's table: each was
// detached, or there was none. False when one is left (no mount namespace
// could be made: not root).
bool DetachServedMounts();
