// The mounts below a folder, told from a mount table alone: by path in whole
// components, and by the folder's place in its file system, so that a folder
// reached through a bind mount still sees the mounts made at its other path.
#include "sysinfo/Mounts.h"

#include <gtest/gtest.h>

namespace {

TEST(MountPointsBelow, ByPathAndInTheFolderFileSystem) {
    // id, parent, device, root, point
    const std::vector<TMountPoint> table = {
        {1, 0, 10, "/", "/"},
        {2, 1, 20, "/", "/home"},
        {3, 2, 30, "/", "/home/u/proj/usb"},           // a disk below proj
        {4, 1, 10, "/srv/data", "/mnt/alias"},         // /srv/data of the root file system, elsewhere
        {5, 1, 40, "/", "/srv/data/b/view"},           // a tmpfs at the other path of /mnt/alias/b
        {6, 2, 20, "/u/docs", "/home/u/projects/v"},   // a bind mount in /home/u/projects
        {8, 2, 20, "/u/proj/sub", "/home/u/proj/sub"}, // proj/sub bound over itself
    };
    const struct {
        const char* folder;
        std::vector<QByteArray> below;
    } cases[] = {
        {"/home/u/proj", {"/home/u/proj/usb", "/home/u/proj/sub"}},
        {"/home/u/proj/usb", {}}, // a mount root holds nothing below itself here
        {"/home/u/pro", {}},      // whole components only
        {"/home/u/projects", {"/home/u/projects/v"}},
        {"/mnt/alias/b", {"/srv/data/b/view"}}, // by its place in the root file system
        {"/mnt/alias/c", {}},
        {"/srv", {"/srv/data/b/view"}}, // a bind mount of a folder inside lies elsewhere
        {"/home", {"/home/u/proj/usb", "/home/u/projects/v", "/home/u/proj/sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(MountPointsBelow(table, c.folder), c.below);
    }
}

} // namespace
