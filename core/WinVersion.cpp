#include "core/WinVersion.h"

std::uint32_t WinVer = 0;

namespace {

// The ordered "at least major.minor sp" test: a higher minor version passes whatever its service pack.
bool atLeast(const TVersionFacts& f, unsigned major, unsigned minor, unsigned sp) {
    if (f.major != major) return f.major > major;
    if (f.minor != minor) return f.minor > minor;
    return f.servicePack >= sp;
}

} // namespace

std::uint32_t ClassifyWindowsVersion(const TVersionFacts& f) {
    if (f.workstation) {
        if (f.productName.contains("Windows 10")) return 0x100000;
        if (f.productName.contains("Windows 8.1")) return 0x801;
        struct {
            unsigned major, minor, sp;
            std::uint32_t code;
        } const steps[] = {{6, 2, 0, 0x800}, {6, 1, 1, 0x401}, {6, 1, 0, 0x400}, {6, 0, 2, 0x202},
                           {6, 0, 1, 0x201}, {6, 0, 0, 0x200}, {5, 1, 3, 0x103}, {5, 1, 2, 0x102},
                           {5, 1, 1, 0x101}, {5, 1, 0, 0x100}};
        for (const auto& s : steps)
            if (atLeast(f, s.major, s.minor, s.sp)) return s.code;
        return 0;
    }
    if (atLeast(f, 6, 3, 0)) return 0x8000001;
    if (atLeast(f, 6, 2, 0)) return 0x8000000;
    if (atLeast(f, 6, 1, 0)) return 0x4000001;
    if (atLeast(f, 6, 0, 0)) return 0x4000000;
    if (atLeast(f, 5, 2, 0)) {
        if (f.homeServer) return 0x2000002;
        return f.serverR2 ? 0x2000001 : 0x2000000;
    }
    return 0;
}

std::uint32_t GetWindowsVersion() {
    TVersionFacts current;
    current.workstation = true;
    current.major = 10;
    current.productName = "Windows 10";
    return ClassifyWindowsVersion(current);
}
