// The folders are layers that point one way: a folder includes only itself
// and the folders before it in the build's order, and its CMake library
// declares exactly the project folders it includes.
#include "LayerList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The CMake target of a folder: "scan/model" builds scan_model.
std::string TargetOf(const std::string& folder) {
    std::string t = folder;
    std::replace(t.begin(), t.end(), '/', '_');
    return t;
}

int RankOf(const std::string& folder) {
    return static_cast<int>(std::find(kOrder.begin(), kOrder.end(), folder) - kOrder.begin());
}

struct TInclude {
    std::string file;
    int line;
    std::string target; // the included folder
};

// Every quoted include of a project folder in the given folder's own files (not its sub-folders' layers).
std::vector<TInclude> IncludesOf(const fs::path& root, const std::string& folder) {
    std::vector<TInclude> out;
    const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
        const std::string rel = fs::relative(entry.path(), root).generic_string();
        if (FolderOf(rel) != folder) continue;
        std::ifstream in(entry.path());
        std::string text;
        for (int n = 1; std::getline(in, text); ++n) {
            std::smatch m;
            if (!std::regex_search(text, m, include)) continue;
            const std::string target = FolderOf(m[1].str());
            if (!target.empty()) out.push_back({rel, n, target});
        }
    }
    return out;
}

// The project folders named after DEPS in the folder's corvina_library call.
std::set<std::string> DeclaredDeps(const fs::path& root, const std::string& folder) {
    std::ifstream in(root / folder / "CMakeLists.txt");
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::set<std::string> deps;
    const std::regex call(R"(corvina_library\s*\(([^)]*)\))");
    std::smatch m;
    if (!std::regex_search(text, m, call)) return deps;
    std::istringstream words(m[1].str());
    std::string w;
    bool inDeps = false;
    while (words >> w) {
        if (w == "DEPS") {
            inDeps = true;
            continue;
        }
        if (!inDeps) continue;
        for (const std::string& f : kOrder)
            if (TargetOf(f) == w) deps.insert(f);
    }
    return deps;
}

} // namespace

TEST(Layers, IncludesPointDownAndMatchTheDeclaredLibraries) {
    const fs::path root = CORVINA_SOURCE_DIR;
    int folders = 0;
    for (const std::string& folder : kOrder) {
        if (!fs::exists(root / folder / "CMakeLists.txt")) continue;
        ++folders;
        std::set<std::string> used;
        for (const TInclude& inc : IncludesOf(root, folder)) {
            if (inc.target == folder) continue;
            used.insert(inc.target);
            EXPECT_LT(RankOf(inc.target), RankOf(folder)) << inc.file << ":" << inc.line << " includes "
                                                          << inc.target << ", which is not below " << folder;
        }
        EXPECT_EQ(DeclaredDeps(root, folder), used)
            << folder << "/CMakeLists.txt must declare exactly the project folders its files include";
    }
    EXPECT_GE(folders, 8);
}
