// A scan's services in a temporary folder, a video pool of test items with its
// range matching, and a fake video reader that serves frame tables.
#pragma once

#include "database/Dblitedesc.h"
#include "fingerprint/Videohash.h"
#include "scan/analysers/VideoFrameHashes.h"
#include "scan/analysers/VideoRangeMatch.h"
#include "scan/model/GroupPool.h"
#include "scan/model/ScanEnv.h"
#include "tests/support/StubPool.h"

#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace videotest {

using namespace nsScan;

// A scan's services in a temporary folder, as the harness makes them; the
// calling thread registered with both tables.
struct TVideoDB {
    QTemporaryDir dir;
    TScanServices services{dir.path()};
    TDBLiteTable& TF = *services.DB().TF;
    TDBLiteTable& TVSH = *services.DB().TVSH;

    TVideoDB() { TVSH.RegisterThread(); }
    ~TVideoDB() { TVSH.UnregisterThread(); }
    // The environment of a scan made now, with the process's log of this moment.
    TScanEnv Env() const { return services.Env(); }
    // Another thread's registration with both tables.
    void Register() const {
        TF.RegisterThread();
        TVSH.RegisterThread();
    }
    void Unregister() const {
        TVSH.UnregisterThread();
        TF.UnregisterThread();
    }
    // The frame rows of a file, in row order.
    std::vector<TDBVSHRow> FrameRows(std::uint32_t fileId) const {
        std::vector<TDBVSHRow> rows;
        TDBReadGuard guard(TVSH.Lock);
        for (std::uint32_t n = 0;; ++n) {
            const std::uint8_t* row = TVSH.FindRowNth(TVSHColumn::FileId, fileId, n, nullptr);
            if (!row) break;
            TDBVSHRow r{};
            TVSH.ReadRow(row, &r);
            rows.push_back(r);
        }
        return rows;
    }
    void InsertFrameRow(std::uint32_t fileId, std::uint32_t timeMs, std::uint32_t hash) const {
        const TDBVSHRow row{fileId, timeMs, hash};
        TDBWriteGuard guard(TVSH.Lock);
        TVSH.InsertRow(&row, 0, false);
    }
    TDBTFRow StoredRow(const TScanItem& item) const {
        TDBTFRow row{};
        TDBReadGuard guard(TF.Lock);
        TF.ReadRow(TF.File->RowPointer(item.RowId), &row);
        return row;
    }
};

// A synthetic video: its frames (time, hash) and stream details.
struct TFakeVideo {
    std::vector<std::pair<std::int32_t, std::uint32_t>> Frames;
    std::uint32_t DurationMs = 60000;
    std::int32_t Width = 640, Height = 360;
    TProcessVideoResult Result = pvrDone;
};

// A video whose content changes every second: one hash per second from the
// scene list, sampled as the plan of its duration says; cutMs drops its start.
inline TFakeVideo SceneVideo(const std::vector<std::uint32_t>& scenes, std::uint32_t durationMs,
                             std::int32_t cutMs = 0) {
    TFakeVideo v;
    v.DurationMs = durationMs - static_cast<std::uint32_t>(cutMs);
    TFramePlan plan;
    GetFrameSamplingPlan(plan, static_cast<std::int32_t>(v.DurationMs));
    for (std::int32_t t = plan.StartMs; t <= plan.StartMs + plan.SpanMs; t += plan.StepMs)
        v.Frames.emplace_back(t, scenes[static_cast<std::size_t>((t + cutMs) / 1000) % scenes.size()]);
    return v;
}

inline std::vector<std::uint32_t> RandomScenes(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(n));
    for (auto& h : out)
        h = rng();
    return out;
}

// Serves the video registered under the item's name, as the frame hasher would.
class TFakeReader : public TVideoFrameReader {
public:
    TProcessVideoResult ProcessVideo(const TScanItem& item, TVideoStreamInfo* info, bool infoOnly) override {
        ++Calls;
        if (OnProcess) OnProcess();
        const TFakeVideo& v = Videos.at(item.File.NameBytes);
        info->DurationMs = v.DurationMs;
        info->Width = v.Width;
        info->Height = v.Height;
        info->FrameRate1000 = 25000;
        info->BitRate = 800000;
        info->CodecId = 27;
        if (v.Result != pvrDone || infoOnly) return v.Result;
        TFrameMaps& maps = *item.FrameMaps();
        GetFrameSamplingPlan(maps.Plan, static_cast<std::int32_t>(v.DurationMs));
        for (const auto& [t, h] : v.Frames)
            if (maps.HashesByTime.emplace(t, h).second) maps.TimesByHash.emplace(h, t);
        return pvrDone;
    }
    void SetAbort() override {}

    std::map<QByteArray, TFakeVideo> Videos;
    std::atomic<int> Calls{0};
    std::function<void()> OnProcess;
};

class TVideoTestPool : public TStubPool {
public:
    TVideoTestPool() : TStubPool(mtVideo) {}
};

// One scan of a video pool over the test database.
struct TVideoScan {
    explicit TVideoScan(const TVideoDB& db, TScanParams params = {}, TScanCriteria criteria = {},
                        int level = 3)
        : db(db), scan(std::make_unique<TScanContext>(params, criteria, db.Env())), match(pool, level) {
        pool.Scan = scan.get();
        pool.AddDevice("0-/", 1);
    }

    TScanItem* Add(const QByteArray& name, const TFakeVideo& video, std::uint64_t size = 1000) {
        reader.Videos[name] = video;
        TFoundFile f;
        f.Folder = "/videos";
        f.Name = name;
        f.FindSize = size;
        f.Size = size;
        f.LastWriteTime = 133000000000000000ull;
        return pool.AddItem(0, f);
    }
    // The pool's start: rows read or created, FileIds mapped.
    void Start() {
        pool.LoadItemRows(true);
        match.MapFileIds();
    }
    void Analyse(TScanItem* item) {
        RetreiveVideoData(*item, reader);
        match.SetReady(item);
    }
    int IndexOf(const TScanItem* item) const {
        const TItemList& items = pool.Devices[0]->Items;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i].get() == item) return static_cast<int>(i);
        return -1;
    }
    std::unique_ptr<TGroupsUpdate> Match(const TScanItem* item) {
        const int i = IndexOf(item);
        return match.MatchRange(TWorkRange{i, i, &pool.Devices[0]->Items, pool.Devices[0].get()});
    }

    const TVideoDB& db;
    std::unique_ptr<TScanContext> scan;
    TVideoTestPool pool;
    TVideoRangeMatch match;
    TFakeReader reader;
};

} // namespace videotest
