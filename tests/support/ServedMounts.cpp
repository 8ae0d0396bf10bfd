#include "tests/support/ServedMounts.h"

#include "tests/support/DeadFuse.h"

#include <libmount/libmount.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct TMount {
    int Id = 0, ParentId = 0;
    std::string Target;
    bool Served = false;
};

bool isServed(libmnt_fs* fs) {
    const std::string type = mnt_fs_get_fstype(fs) ? mnt_fs_get_fstype(fs) : "";
    return mnt_fs_is_netfs(fs) || type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// The calling thread's mounts, in table order; empty when the table does not read.
std::vector<TMount> threadMounts() {
    std::vector<TMount> out;
    std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table(), mnt_unref_table);
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    if (!table || !iter || mnt_table_parse_file(table.get(), "/proc/thread-self/mountinfo") != 0) return out;
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0)
        out.push_back({mnt_fs_get_id(fs), mnt_fs_get_parent_id(fs),
                       mnt_fs_get_target(fs) ? mnt_fs_get_target(fs) : "", isServed(fs)});
    return out;
}

bool holds(const std::string& point, const std::string& path) {
    if (point == "/") return path.rfind('/', 0) == 0;
    return path.rfind(point, 0) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

// The folders the test runs in: its working folder, its program's and the temporary one.
std::vector<std::string> ownFolders() {
    std::vector<std::string> out;
    const char* tmp = std::getenv("TMPDIR");
    for (const char* path : {".", "/proc/self/exe", tmp && *tmp ? tmp : "/tmp"}) {
        char real[PATH_MAX];
        if (::realpath(path, real)) out.emplace_back(real);
    }
    return out;
}

// The mounts that hold one of the folders, and the mounts below which they are.
std::unordered_set<int> keptIds(const std::vector<TMount>& mounts) {
    std::unordered_map<int, const TMount*> byId;
    for (const TMount& m : mounts)
        byId.emplace(m.Id, &m);
    std::unordered_set<int> kept;
    for (const std::string& folder : ownFolders()) {
        const TMount* holder = nullptr;
        for (const TMount& m : mounts)
            if (holds(m.Target, folder) && (!holder || m.Target.size() >= holder->Target.size())) holder = &m;
        for (const TMount* m = holder; m && kept.insert(m->Id).second;) {
            const auto parent = byId.find(m->ParentId);
            m = parent == byId.end() ? nullptr : parent->second;
        }
    }
    return kept;
}

// Served mounts that are left to detach: not kept, and not hidden under another mounted on their point (a
// look at that point reaches the other).
std::vector<const TMount*> toDetach(const std::vector<TMount>& mounts) {
    const std::unordered_set<int> kept = keptIds(mounts);
    std::unordered_set<int> hidden;
    for (const TMount& m : mounts)
        for (const TMount& over : mounts)
            if (over.ParentId == m.Id && over.Id != m.Id && over.Target == m.Target) hidden.insert(m.Id);
    std::vector<const TMount*> out;
    for (const TMount& m : mounts)
        if (m.Served && !kept.count(m.Id) && !hidden.count(m.Id)) out.push_back(&m);
    return out;
}

} // namespace

bool DetachServedMounts() {
    if (toDetach(threadMounts()).empty()) return true;
    if (!TestMountNamespace()) return false;
    // The table of the new namespace: the same mounts under new ids.
    const std::vector<TMount> mounts = threadMounts();
    const std::vector<const TMount*> served = toDetach(mounts);
    std::unordered_map<int, const TMount*> byId;
    for (const TMount& m : mounts)
        byId.emplace(m.Id, &m);
    const std::unordered_set<const TMount*> going(served.begin(), served.end());
    for (const TMount* m : served) {
        // One below another that goes goes with it; its own path would cross the other.
        bool below = false;
        size_t steps = 0;
        for (auto p = byId.find(m->ParentId); !below && p != byId.end() && ++steps <= mounts.size();
             p = byId.find(p->second->ParentId))
            below = p->second != m && going.count(p->second) > 0;
        if (!below) ::umount2(m->Target.c_str(), MNT_DETACH);
    }
    return toDetach(threadMounts()).empty();
}
