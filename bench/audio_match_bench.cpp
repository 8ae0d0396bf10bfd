// audio_match_bench: the audio matching over stored synthetic fingerprints.
//
// A set of recordings with durations spread from 30 s to 15 min, one in five
// a copy of an earlier one (a few bits changed in half its words, its
// duration within 0.8 s), is matched in ranges of 14 items as the audio
// workers do. Prints the time for 100,000 items over the time for 10,000, at
// the default level (3) and at level 0 (the widest duration window), and
// whether the groups at 10,000 items are those of a plain pairwise search.
#include "scan/analysers/AudioMatcher.h"
#include "scan/model/GroupPool.h"
#include "scan/model/ScanContext.h"
#include "tests/support/StubPool.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>

using namespace nsScan;

namespace {

constexpr int kRangeItems = 14;
constexpr std::uint32_t kShortestMs = 30000;
constexpr std::uint32_t kLongestMs = 900000;

using TBenchPool = TStubPool;

struct TSet {
    std::unique_ptr<TScanContext> Scan;
    std::unique_ptr<TBenchPool> Pool;
};

TSet MakeSet(int count) {
    TSet set{std::make_unique<TScanContext>(TScanParams{}, TScanCriteria{}),
             std::make_unique<TBenchPool>(mtAudio)};
    set.Pool->Scan = set.Scan.get();
    set.Pool->AddDevice("0-/bench", 1);
    std::mt19937 random(2024);
    std::vector<std::pair<TAudioFingerprint, std::uint32_t>> made;
    for (int i = 0; i < count; ++i) {
        TAudioFingerprint print;
        std::uint32_t duration;
        if (!made.empty() && random() % 5 == 0) {
            const auto& [original, originalMs] = made[random() % made.size()];
            print = original;
            for (auto& word : print)
                if (random() % 2) word ^= 1u << (random() % 32);
            duration = originalMs + static_cast<std::uint32_t>(random() % 1600) - 800;
        } else {
            for (auto& word : print)
                word = static_cast<std::uint32_t>(random());
            duration = kShortestMs + static_cast<std::uint32_t>(random() % (kLongestMs - kShortestMs));
        }
        made.emplace_back(print, duration);
        TFoundFile found;
        found.Folder = "/bench";
        found.Name = "f" + QByteArray::number(i) + ".mp3";
        found.FindSize = found.Size = 4000000;
        TScanItem* item = set.Pool->AddItem(0, found);
        item->Row.HashSet = 1;
        item->Row.TrimmedDurationMs = duration;
        std::memcpy(item->Row.Hash, print.data(), sizeof item->Row.Hash);
    }
    return set;
}

double MatchSeconds(TSet& set, TAudioMatcher& matcher) {
    TItemList& items = set.Pool->Devices[0]->Items;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < items.size(); first += kRangeItems) {
        TWorkRange range;
        range.First = static_cast<std::int32_t>(first);
        range.Last = static_cast<std::int32_t>(std::min(items.size(), first + kRangeItems) - 1);
        range.List = &items;
        range.Device = set.Pool->Devices[0].get();
        matcher.MatchRange(*set.Pool, range);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The plain search: every group member in order, then the ungrouped items of the window.
void PlainMatch(TSet& set, const TAudioLevel& level) {
    std::multimap<std::uint64_t, TScanItem*> ungrouped;
    for (const auto& owned : set.Pool->Devices[0]->Items) {
        TScanItem* item = owned.get();
        const TDurationWindow w = AudioDurationWindow(item->Row.TrimmedDurationMs, level.DurationTolMs);
        const TAudioFingerprint print = StoredFingerprint(*item);
        TGroupItems* joined = nullptr;
        for (int g = 0; g < set.Pool->Groups->Count() && !joined; ++g)
            for (TScanItem* member : set.Pool->Groups->At(g)->Items) {
                const std::uint64_t d = member->Row.TrimmedDurationMs;
                if (d >= w.Low && d <= w.High &&
                    AudioFingerprintsMatch(print, StoredFingerprint(*member), level)) {
                    joined = set.Pool->Groups->At(g);
                    break;
                }
            }
        if (joined) {
            joined->AddToGroup(item, true);
            continue;
        }
        TGroupItems* group = nullptr;
        for (auto it = ungrouped.lower_bound(w.Low); it != ungrouped.end() && it->first < w.High;) {
            if (!AudioFingerprintsMatch(print, StoredFingerprint(*it->second), level)) {
                ++it;
                continue;
            }
            if (!group)
                group = set.Pool->NewGroup(item, it->second);
            else
                group->AddToGroup(it->second, true);
            it = ungrouped.erase(it);
        }
        if (!group) ungrouped.emplace(item->Row.TrimmedDurationMs, item);
    }
}

bool SameGroups(const TBenchPool& a, const TBenchPool& b) {
    if (a.Groups->Count() != b.Groups->Count()) return false;
    for (int g = 0; g < a.Groups->Count(); ++g) {
        const auto& x = a.Groups->At(g)->Items;
        const auto& y = b.Groups->At(g)->Items;
        if (x.size() != y.size()) return false;
        for (std::size_t m = 0; m < x.size(); ++m)
            if (x[m]->File.Name != y[m]->File.Name) return false;
    }
    return true;
}

} // namespace

// Arguments: the levels to measure (default 3 and 0).
int main(int argc, char** argv) {
    std::vector<int> levels;
    for (int i = 1; i < argc; ++i)
        levels.push_back(std::atoi(argv[i]));
    if (levels.empty()) levels = {3, 0};
    for (const int level : levels) {
        // The best of several runs, the two sizes taken in turn so that a change in the
        // machine's load reaches both: a 10,000-item run takes some 25 ms, and the best
        // of five moved the ratio by a fifth between reads.
        const int smallRuns = 15;
        const int largeRuns = level == 0 ? 1 : 7;
        double smallSeconds = 0;
        double largeSeconds = 0;
        TSet small;
        TSet large;
        const auto run = [level](int count, double& seconds, bool first, TSet& kept) {
            TSet set = MakeSet(count);
            TAudioMatcher matcher(AudioLevels[static_cast<std::size_t>(level)]);
            const double s = MatchSeconds(set, matcher);
            if (first || s < seconds) seconds = s;
            kept = std::move(set);
        };
        for (int i = 0; i < std::max(smallRuns, largeRuns); ++i) {
            if (i < smallRuns) run(10000, smallSeconds, i == 0, small);
            if (i < largeRuns) run(100000, largeSeconds, i == 0, large);
        }
        TSet plain = MakeSet(10000);
        PlainMatch(plain, AudioLevels[static_cast<std::size_t>(level)]);
        const char* suffix = level == 3 ? "" : "_level0";
        std::printf("audio_match_growth_10k_to_100k%s: %.2f\n", suffix, largeSeconds / smallSeconds);
        std::printf("audio_match_10k_s%s: %.3f\n", suffix, smallSeconds);
        std::printf("audio_match_100k_s%s: %.3f\n", suffix, largeSeconds);
        std::printf("audio_match_groups_100k%s: %d\n", suffix, large.Pool->Groups->Count());
        std::printf("audio_match_same_groups_as_plain_10k%s: %d\n", suffix,
                    SameGroups(*small.Pool, *plain.Pool) ? 1 : 0);
    }
    return 0;
}
