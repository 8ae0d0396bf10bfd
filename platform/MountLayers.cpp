#include "platform/MountLayers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether text (size bytes) is name; with prefix, whether it begins with it.
CORVINA_RAW bool SameText(const char* text, int size, const char* name, bool prefix) {
    int i = 0;
    for (; name[i]; ++i)
        if (i == size || text[i] != name[i]) return false;
    return prefix || i == size;
}

} // namespace

CORVINA_RAW bool ShareType(const char* type, int size) {
    static const char* const kShares[] = {"fuse",      "fuseblk",  "nfs",    "nfs4",   "cifs",
                                          "smb3",      "smbfs",    "9p",     "ceph",   "afs",
                                          "glusterfs", "lustre",   "davfs",  "vboxsf", "virtiofs",
                                          "ncpfs",     "orangefs", "beegfs", "gpfs",   "pvfs2"};
    for (const char* name : kShares)
        if (SameText(type, size, name, false)) return true;
    return SameText(type, size, "fuse.", true) || SameText(type, size, "fuseblk.", true);
}

CORVINA_RAW bool StackingType(const char* type, int size) {
    static const char* const kStacking[] = {"overlay", "aufs", "ecryptfs", "shiftfs", "unionfs"};
    for (const char* name : kStacking)
        if (SameText(type, size, name, false)) return true;
    return false;
}

namespace {

constexpr int kMostStacked = 8; // stacking volumes followed through one another
constexpr int kMostLinks = 40;  // symbolic links followed on one layer's path, as the kernel follows
// A layer that no path here names (a detached tree's), taken as one that cannot be followed.
constexpr const char* kDetached = "";

bool Share(const std::string& type) {
    return ShareType(type.data(), static_cast<int>(type.size()));
}

bool Stacking(const std::string& type) {
    return StackingType(type.data(), static_cast<int>(type.size()));
}

// The table's escapes undone: a byte written as a backslash and three octal digits ("\040" for a blank).
std::string Unescaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto octal = [&](std::size_t at) {
            return at < text.size() && text[at] >= '0' && text[at] <= '7';
        };
        if (text[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out +=
                static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An overlay's own escapes undone as the kernel undoes them: a backslash takes the byte after it as it is
// (a colon, a comma), and one at the end is dropped.
std::string Unquoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && ++i == text.size()) break;
        out += text[i];
    }
    return out;
}

std::vector<std::string_view> Split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t to = text.find(by, from);
        parts.push_back(text.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
        if (to == std::string_view::npos) return parts;
        from = to + 1;
    }
}

// The paths of an overlay's layers in its options, read as the kernel reads them: lowerdir's are split at
// their colons (a colon of a name has a backslash before it, a backslash at the end escapes nothing; two
// colons mark the layers of data only), upperdir's and workdir's escapes are undone, and each lowerdir+ or
// datadir+ names one layer as it is. A layer given by descriptor is shown by its path; the root of a
// detached tree (an open_tree clone) is shown as the root: the root as a lowerdir+ or datadir+ layer is
// given as kDetached.
std::vector<std::string> OverlayLayers(std::string_view options) {
    std::vector<std::string> layers;
    for (const std::string_view option : Split(options, ',')) {
        const std::size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = option.substr(0, equals);
        const std::string value = Unescaped(option.substr(equals + 1));
        if (key == "lowerdir") {
            for (std::size_t from = 0, i = 0;;) {
                if (i == value.size() || value[i] == ':') {
                    if (i > from) layers.push_back(Unquoted(std::string_view(value).substr(from, i - from)));
                    if (i == value.size()) break;
                    from = ++i;
                } else {
                    i += value[i] == '\\' && i + 1 < value.size() ? 2 : 1;
                }
            }
        } else if (key == "upperdir" || key == "workdir") {
            layers.push_back(Unquoted(value));
        } else if (key == "lowerdir+" || key == "datadir+") {
            layers.push_back(value == "/" ? kDetached : value);
        }
    }
    return layers;
}

// Whether the folder at point holds path (both absolute).
bool Holds(const std::string& point, const std::string& path) {
    if (point == "/") return true;
    return path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

class TLayers {
public:
    explicit TLayers(const std::vector<TMountRecord>& table) : Table(table) {}

    bool MayWait(const TMountRecord& mount, int stacked) const {
        if (Share(mount.Type)) return true;
        if (!Stacking(mount.Type)) return false;
        if (stacked == kMostStacked) return true;
        std::vector<std::string> layers;
        if (mount.Type == "overlay")
            layers = OverlayLayers(mount.Options);
        else if (mount.Type == "ecryptfs" || mount.Type == "shiftfs")
            layers.push_back(mount.Source);
        if (layers.empty()) return true;
        for (const std::string& layer : layers)
            if (PathMayWait(layer, stacked + 1)) return true;
        return false;
    }

private:
    // Whether the mount that holds path may wait, or one below it at the same point (a mount made over
    // another hides it, though a volume stacked on the one below may still read it).
    bool HolderMayWait(const std::string& path, int stacked) const {
        std::size_t longest = 0;
        bool held = false;
        for (const TMountRecord& mount : Table)
            if (Holds(mount.Point, path) && (!held || mount.Point.size() > longest)) {
                longest = mount.Point.size();
                held = true;
            }
        if (!held) return true;
        for (const TMountRecord& mount : Table)
            if (mount.Point.size() == longest && Holds(mount.Point, path) &&
                (mount.Type == "autofs" || mount.Type == "proc" || MayWait(mount, stacked)))
                return true;
        return false;
    }

    // Puts the names of path on rest, to be followed before those there.
    static void Follow(std::string_view path, std::vector<std::string>& rest) {
        const std::vector<std::string_view> names = Split(path, '/');
        for (auto name = names.rbegin(); name != names.rend(); ++name)
            rest.emplace_back(*name);
    }

    // Whether the layer at path may be on a mount whose close may wait: its folders followed from the top.
    bool PathMayWait(const std::string& path, int stacked) const {
        if (path.empty() || path[0] != '/') return true;
        std::vector<std::string> rest; // the names still to follow, the next one last
        Follow(path, rest);
        std::string done; // the folders followed, links read; empty for the top
        int links = 0;
        while (!rest.empty()) {
            const std::string name = std::move(rest.back());
            rest.pop_back();
            if (name.empty() || name == ".") continue;
            if (name == "..") {
                done.erase(done.empty() ? 0 : done.rfind('/'));
                continue;
            }
            std::string next = done + "/" + name;
            // Before any look at it: a look on a share asks its server.
            if (HolderMayWait(next, stacked)) return true;
            struct stat st {};
            if (lstat(next.c_str(), &st) != 0) return true;
            if (!S_ISLNK(st.st_mode)) {
                done = std::move(next);
                continue;
            }
            char target[PATH_MAX];
            const ssize_t size = readlink(next.c_str(), target, sizeof target);
            if (++links > kMostLinks || size <= 0 || size == static_cast<ssize_t>(sizeof target)) return true;
            const std::string_view to(target, static_cast<std::size_t>(size));
            Follow(to, rest);
            if (to[0] == '/') done.clear();
        }
        return HolderMayWait(done.empty() ? "/" : done, stacked);
    }

    const std::vector<TMountRecord>& Table;
};

} // namespace

std::vector<TMountRecord> ParseMountRecords(std::string_view text) {
    std::vector<TMountRecord> records;
    for (const std::string_view line : Split(text, '\n')) {
        const std::vector<std::string_view> fields = Split(line, ' ');
        // "id parent major:minor root point options [optional fields] - type source super-options"
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (dash + 3 >= fields.size()) continue;
        TMountRecord record;
        const std::string id(fields[0]);
        const std::vector<std::string_view> device = Split(fields[2], ':');
        if (device.size() != 2) continue;
        char* end = nullptr;
        record.Id = static_cast<int>(std::strtol(id.c_str(), &end, 10));
        if (id.empty() || *end) continue;
        record.Device = std::strtoull(std::string(device[0]).c_str(), nullptr, 10) << 32 |
                        std::strtoull(std::string(device[1]).c_str(), nullptr, 10);
        record.Point = Unescaped(fields[4]);
        record.Type = std::string(fields[dash + 1]);
        record.Source = Unescaped(fields[dash + 2]);
        record.Options = std::string(fields[dash + 3]);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<TMountRecord> ReadMountRecords() {
    const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    return ParseMountRecords(text);
}

bool MountCloseMayWait(const std::vector<TMountRecord>& table, const TMountRecord& mount) {
    return TLayers(table).MayWait(mount, 0);
}
