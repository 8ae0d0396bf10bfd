// House rules that a reader of the sources can check line by line: log and
// exception sites carry fixed line numbers, and locks are taken only through
// the scoped guards (the guard classes themselves excepted).
#include "LayerList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// The files that build the guards and so take and release by hand.
const std::set<std::string> kGuardFiles = {"platform/Sync.h", "platform/Sync.cpp", "database/RMWLock.h",
                                           "database/RMWLock.cpp"};

// The line without its // comment (a "//" inside a string literal cuts early, which only hides text).
std::string CodeOf(const std::string& line) {
    const auto comment = line.find("//");
    return comment == std::string::npos ? line : line.substr(0, comment);
}

// Calls every line of every project source file with its path relative to the root.
template <class Fn> void ForEachSourceLine(const fs::path& root, Fn fn) {
    for (const std::string& folder : kOrder) {
        if (!fs::exists(root / folder)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            const std::string rel = fs::relative(entry.path(), root).generic_string();
            if (FolderOf(rel) != folder) continue; // a layer inside this one has its own turn
            std::ifstream in(entry.path());
            std::string text;
            for (int n = 1; std::getline(in, text); ++n)
                fn(rel, n, CodeOf(text));
        }
    }
}

} // namespace

TEST(HouseRules, LineNumbersOfLogAndExceptionSitesAreFixed) {
    int files = 0;
    std::string last;
    ForEachSourceLine(CORVINA_SOURCE_DIR, [&](const std::string& file, int line, const std::string& code) {
        if (file != last) ++files, last = file;
        EXPECT_EQ(code.find("__LINE__"), std::string::npos)
            << file << ":" << line << " uses __LINE__; give the site a fixed number";
    });
    EXPECT_GE(files, 50);
}

TEST(HouseRules, LocksAreTakenThroughGuards) {
    const std::regex byHand(
        R"((\.|->)\s*(lock|unlock|Acquire|Release|Enter|Leave|BeginRead|EndRead|BeginWrite|EndWrite)\s*\(\s*\))");
    ForEachSourceLine(CORVINA_SOURCE_DIR, [&](const std::string& file, int line, const std::string& code) {
        if (kGuardFiles.count(file)) return;
        EXPECT_FALSE(std::regex_search(code, byHand))
            << file << ":" << line << " takes or releases a lock by hand; use a guard of platform/Sync.h";
    });
}
