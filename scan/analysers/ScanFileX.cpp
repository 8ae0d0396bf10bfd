#include "scan/analysers/ScanFileX.h"

#include "core/ExceptionEx.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/ReadFailure.h"
#include "decoding/AVcodec.h"
#include "decoding/AudioInfoData.h"
#include "scan/analysers/PictureHeader.h"
#include "scan/analysers/ScanCompare2CRC.h"
#include "scan/analysers/VideoFrameHashes.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

namespace nsScan {

namespace {

constexpr TPoolLogLines kLines{525, 494, 407, 417, 421, 0, 0, 0, 367, 460};
constexpr char kSource[] = "ScanFileX";
constexpr int kFormatPng = 2;
constexpr int kFormatBmp = 3;

// The line of "LoadFromFile failed!" and of "Image with dimension(s)=0" by format.
int LoadFailedLine(int format) {
    switch (format) {
    case 1:
        return 46;
    case 2:
        return 69;
    case 3:
        return 116;
    default:
        return 146;
    }
}

// Gives back a range still held when the loop is left by a stop or an exception.
class TRangeGuard {
public:
    TRangeGuard(TGroupPool& pool, TWorkRangeX& range) : Pool(pool), Range(range) {}
    ~TRangeGuard() {
        if (Range.Device) Pool.ReleaseRangeX(Range);
    }
    TRangeGuard(const TRangeGuard&) = delete;
    TRangeGuard& operator=(const TRangeGuard&) = delete;

private:
    TGroupPool& Pool;
    TWorkRangeX& Range;
};

using TItems = std::vector<TScanItem*>;

// The items split by a key, each part in the items' order, parts in the order
// of their first item; parts of one item are dropped (they can match nothing).
template <class Key, class KeyOf> std::vector<TItems> SplitBy(const TItems& items, KeyOf keyOf) {
    std::unordered_map<Key, std::size_t> partOf;
    std::vector<TItems> parts;
    for (TScanItem* item : items) {
        const auto [slot, added] = partOf.try_emplace(keyOf(*item), parts.size());
        if (added) parts.emplace_back();
        parts[slot->second].push_back(item);
    }
    std::erase_if(parts, [](const TItems& part) { return part.size() < 2; });
    return parts;
}

// A stored sampled value decides alone that two files differ (as Compare2CRC
// does): a file needs its whole value unless every other file of its part has
// a sampled value at the same percentage and a different one.
struct TSampledCounts {
    explicit TSampledCounts(const TItems& part) {
        for (const TScanItem* item : part) {
            if (!HasSampled(*item)) {
                ++Without;
                continue;
            }
            ++ByPercent[item->Row.Reserved];
            ++ByValue[{item->Row.Reserved, item->Row.Crc3}];
        }
        Total = part.size();
    }
    static bool HasSampled(const TScanItem& item) { return item.RowId != 0 && item.Row.Crc3Set == 1; }
    bool NeedsWhole(const TScanItem& item) const {
        if (!HasSampled(item)) return true;
        const std::size_t samePercent = ByPercent.at(item.Row.Reserved);
        return Without > 0 || samePercent < Total || ByValue.at({item.Row.Reserved, item.Row.Crc3}) > 1;
    }
    struct TPairHash {
        std::size_t operator()(const std::pair<std::int32_t, std::uint64_t>& key) const {
            return std::hash<std::uint64_t>()(key.second ^ (static_cast<std::uint64_t>(key.first) << 57));
        }
    };
    std::size_t Total = 0;
    std::size_t Without = 0;
    std::unordered_map<std::int32_t, std::size_t> ByPercent;
    std::unordered_map<std::pair<std::int32_t, std::uint64_t>, std::size_t, TPairHash> ByValue;
};

} // namespace

bool IsFreeItem(const TScanItem& item) {
    return item.IsWorkable() && item.Row.Status != isExcludedThisScan;
}

TScanFileX::TScanFileX(TScanHost* scan, TMediaType poolType)
    : TAnalyserPool(scan, poolType, kSource, kLines, scan->Env.CrcRules.FileX) {
    Groups->SetLocking(true);
    ReferentCriterion = scan->Params.ReferentFileX;
    IdentifySubGroups = 0;
}

// All items on one share, sorted by the key; stored statuses stay.
void TScanFileX::PrepareStart() {
    MergeDevices();
    LoadRows(false);
}

// Each group's members come from one run: its first member's place in the
// sorted list orders it the same way on every scan.
void TScanFileX::WorkersEnded() {
    std::unordered_map<const TScanItem*, std::size_t> place;
    for (const auto& share : Devices)
        for (const auto& item : share->Items)
            if (item && item->Group) place.emplace(item.get(), place.size());
    const auto first = [&](const TGroupItems& group) {
        std::size_t lowest = SIZE_MAX;
        for (const TScanItem* item : group.Items)
            lowest = std::min(lowest, place.at(item));
        return lowest;
    };
    Groups->SortBy([&](const TGroupItems& a, const TGroupItems& b) { return first(a) < first(b); });
}

TScanWorkerTh* TScanFileX::NewWorker(int index) {
    return new TScanFileXTh(index, this);
}

void TScanFileX::StopWorker(TScanWorkerTh* worker) {
    static_cast<TScanFileXTh*>(worker)->AbortReader();
    worker->Terminate();
}

TScanFileXTh::TScanFileXTh(int index, TScanFileX* pool) : TScanWorkerTh(index, pool) {
    if (pool->PoolType == mtVideo) VideoReader = std::make_unique<TAVcodec>(true);
    if (pool->PoolType == mtAudio) AudioReader = std::make_unique<TAudioInfoData>();
}

TScanFileXTh::~TScanFileXTh() = default;

void TScanFileXTh::AbortReader() {
    if (VideoReader) VideoReader->Abort.store(true);
}

void TScanFileXTh::Run() {
    TF().RegisterThread();
    TNewRowBatch newRows;
    TWorkRangeX range;
    TRangeGuard release(*Pool, range);
    try {
        while (!Terminated() && Pool->GetNextRangeX(range)) {
            TookWork = true;
            bool leave = false;
            const bool exact = Scan->Criteria.ExactContent != 0;
            for (const auto& [first, last] : range.Runs) {
                ItemsTreated += last - first + 1;
                if (exact)
                    leave = !GroupRunByContents(*range.List, first, last);
                else
                    for (std::int32_t i = first; i < last && !leave; ++i)
                        leave = !CompareRun(*range.List, i, last);
                if (leave) break;
                // Each file of the run was compared with every file it could equal.
                range.Device->CountTreated(first, last);
            }
            if (LetGo()) break;
            newRows.Flush();
            // A stop in the middle of a range still hands over the groups it made.
            RecheckPending();
            HandOver();
            if (leave) break;
        }
    } catch (const TLetGoUnwind&) {
        // Let go in a read of a member's media information or of the recheck.
    }
    if (LetGo()) {
        // It writes and sends nothing more: what it found went with its pool's letting go.
        newRows.Drop();
    }
    Running = false;
}

bool TScanFileXTh::CompareRun(TItemList& list, std::int32_t first, std::int32_t last) {
    CurrentGroup = nullptr;
    TScanItem* current = list[static_cast<std::size_t>(first)].get();
    const bool exact = Scan->Criteria.ExactContent != 0;
    for (std::int32_t k = first + 1; k <= last && IsFreeItem(*current); ++k) {
        if (!PausePoint()) return false;
        TScanItem* neighbour = list[static_cast<std::size_t>(k)].get();
        try {
            if (IsFreeItem(*neighbour) && TScanItem::MatchesCriteria(*current, *neighbour) &&
                (!exact || Compare2CRC(current, neighbour, 100))) {
                neighbour->SetStatus(isExcludedThisScan);
                AddMatch(current, neighbour);
            }
        } catch (const ExceptionEx& e) {
            Pool->LogException(e);
        } catch (const Exception& e) {
            Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError, "");
        }
    }
    return true;
}

// Equal contents are an equivalence, so the groups that comparing each free
// item with every later one would make are the classes of equal criteria,
// size, head value and whole value: found through an index of those values at
// a cost that grows with the run, not with its square. A stage is read only
// for a file that another file of the run could still equal at that stage.
bool TScanFileXTh::GroupRunByContents(TItemList& list, std::int32_t first, std::int32_t last) {
    TItems free;
    for (std::int32_t i = first; i <= last; ++i) {
        TScanItem* item = list[static_cast<std::size_t>(i)].get();
        if (IsFreeItem(*item)) free.push_back(item);
    }
    std::unordered_map<const TScanItem*, std::size_t> order;
    for (std::size_t i = 0; i < free.size(); ++i)
        order.emplace(free[i], i);
    std::vector<TItems> classes;
    for (const TItems& sameSize : SplitBy<QString>(free, [](const TScanItem& item) {
             return TScanItem::CriteriaKey(item) + '/' + QString::number(item.File.RealSize);
         })) {
        TItems read;
        if (!ReadStages(sameSize, csHead, read)) return false;
        for (TItems& sameHead :
             SplitBy<std::uint64_t>(read, [](const TScanItem& item) { return item.Row.Crc1; })) {
            if (sameHead.front()->File.RealSize <= kCrcHeadBytes) {
                classes.push_back(std::move(sameHead));
                continue;
            }
            const TSampledCounts sampled(sameHead);
            TItems needed;
            for (TScanItem* item : sameHead)
                if (sampled.NeedsWhole(*item)) needed.push_back(item);
            TItems whole;
            if (!ReadStages(needed, csWhole, whole)) return false;
            for (TItems& equal :
                 SplitBy<std::uint64_t>(whole, [](const TScanItem& item) { return item.Row.Crc2; }))
                classes.push_back(std::move(equal));
        }
    }
    // The groups in the order of their first members, as the pairwise comparison makes them.
    std::sort(classes.begin(), classes.end(),
              [&](const TItems& a, const TItems& b) { return order.at(a.front()) < order.at(b.front()); });
    for (const TItems& equal : classes) {
        CurrentGroup = nullptr;
        for (std::size_t k = 1; k < equal.size(); ++k) {
            try {
                equal[k]->SetStatus(isExcludedThisScan);
                AddMatch(equal.front(), equal[k]);
            } catch (const ExceptionEx& e) {
                Pool->LogException(e);
            } catch (const Exception& e) {
                Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError, "");
            }
        }
    }
    return true;
}

// The files whose stage could be read, in their order; false when the worker must leave.
bool TScanFileXTh::ReadStages(const TItems& items, TCrcStage stage, TItems& read) {
    for (TScanItem* item : items) {
        if (!PausePoint() || !StartRead(item)) return false;
        TakeReadFailure();
        bool failed = true;
        try {
            nsScan::RetreiveData(item, stage, 100);
            read.push_back(item);
            failed = false;
        } catch (const ExceptionEx& e) {
            Pool->LogException(e);
        } catch (const Exception& e) {
            Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError, "");
        }
        const bool notRead = TakeReadFailure() != 0 && failed;
        if (!FinishRead()) return false;
        if (notRead) Pool->FileNotRead(*item);
    }
    return true;
}

void TScanFileXTh::AddMatch(TScanItem* current, TScanItem* match) {
    if (!CurrentGroup) {
        CurrentGroup = Pool->NewGroup(current, match);
        if (!PendingUpdate) {
            PendingUpdate = std::make_unique<TGroupsUpdate>();
            PendingUpdate->Init(static_cast<std::int8_t>(Pool->PoolType));
        }
        PendingUpdate->AddNewGroup(CurrentGroup);
        RetrieveMediaInfo(current);
        RetrieveMediaInfo(match);
        return;
    }
    CurrentGroup->AddToGroup(match, true);
    RetrieveMediaInfo(match);
}

// Written once per file over all scans: a row whose InfoSet is 1 is not read again.
void TScanFileXTh::RetrieveMediaInfo(TScanItem* item) {
    if (item->Row.InfoSet == 1) return;
    switch (item->PoolType) {
    case mtImage:
        RetrieveImageInfo(item);
        break;
    case mtVideo:
        RetrieveVideoInfo(item);
        break;
    case mtAudio:
        RetrieveAudioInfo(item);
        break;
    default:
        return;
    }
    if (item->Row.InfoSet != 1 || item->RowId == 0) return;
    const TDBTFRow& r = item->Row;
    TDBWriteGuard guard(TF().Lock);
    std::uint8_t* row = TF().File->RowPointer(item->RowId);
    const auto set = [&](int column, std::uint64_t value) { TF().SetFieldValue(row, column, value); };
    switch (item->PoolType) {
    case mtImage:
        set(TFColumn::BitsPerPixel, r.BitsPerPixel);
        set(TFColumn::Width, static_cast<std::uint16_t>(r.Width));
        set(TFColumn::Height, static_cast<std::uint16_t>(r.Height));
        break;
    case mtVideo:
        // The codec and the bit rate are stored with the rest, so the grid finds them in a later scan.
        set(TFColumn::DurationMs, r.DurationMs);
        set(TFColumn::Rate, static_cast<std::uint32_t>(r.Rate));
        set(TFColumn::Width, static_cast<std::uint16_t>(r.Width));
        set(TFColumn::Height, static_cast<std::uint16_t>(r.Height));
        set(TFColumn::CodecId, r.CodecId);
        set(TFColumn::BitRate, static_cast<std::uint32_t>(r.BitRate));
        break;
    default:
        set(TFColumn::DurationMs, r.DurationMs);
        set(TFColumn::TrimmedDurationMs, r.TrimmedDurationMs);
        set(TFColumn::Rate, static_cast<std::uint32_t>(r.Rate));
        set(TFColumn::Channels, r.Channels);
        break;
    }
    set(TFColumn::InfoSet, 1);
}

void TScanFileXTh::RetrieveVideoInfo(TScanItem* item) {
    if (!VideoReader) return;
    TVideoStreamInfo info;
    TProcessVideoResult result = pvrFailed;
    try {
        result = MarkedRead(item, [&] { return ProcessVideo(*VideoReader, *item, &info, true); });
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, 181, "RetrieveVideoInfo", e, llInfoData,
                          "Filename=" + GetFullFileName(item->File), -1);
    }
    if (result != pvrDone) return; // the reader has logged why
    item->Row.Rate = info.FrameRate1000;
    item->Row.Width = static_cast<std::int16_t>(info.Width & 0xFFFF);
    item->Row.Height = static_cast<std::int16_t>(info.Height & 0xFFFF);
    item->Row.DurationMs = static_cast<std::uint32_t>(info.DurationMs);
    item->Row.CodecId = static_cast<std::uint32_t>(info.CodecId);
    item->Row.BitRate = info.BitRate;
    item->Row.InfoSet = 1;
}

void TScanFileXTh::RetrieveAudioInfo(TScanItem* item) {
    if (!AudioReader) return;
    TAudioStreamInfo info;
    try {
        MarkedRead(item, [&] { AudioReader->GetInfoData(&info, GetContentPath(item->File), true); });
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, 201, "RetrieveAudioInfo", e, llInfoData,
                          "Filename=" + GetFullFileName(item->File), -1);
    }
    item->Row.DurationMs = info.DurationMs;
    item->Row.TrimmedDurationMs = static_cast<std::uint32_t>(info.DurationAfterSilenceMs);
    item->Row.Rate = info.SampleRate;
    item->Row.Channels = static_cast<std::uint8_t>(info.Channels);
    item->Row.InfoSet = 1;
}

void TScanFileXTh::RetrieveImageInfo(TScanItem* item) {
    const QByteArray path = GetContentPath(item->File);
    const int format = GetImageFormatOfFile(item->File.Name);
    const UnicodeString detail = "Filename=" + GetFullFileName(item->File);
    TPictureHeader header;
    const THeaderResult result = MarkedRead(item, [&] { return ReadPictureHeader(path, format, header); });
    if (result == THeaderResult::NoReader) return;
    if (result == THeaderResult::Unreadable)
        throw ExceptionEx(kSource, LoadFailedLine(format), "RetrieveImageInfo", "LoadFromFile failed!",
                          llInfoData, detail, -1);
    if (format == kFormatBmp) item->Row.BitsPerPixel = static_cast<std::uint8_t>(header.BitsPerPixel);
    if ((format == kFormatPng || format == kFormatBmp) && (header.Width == 0 || header.Height == 0))
        throw ExceptionEx(kSource, format == kFormatPng ? 75 : 122, "RetrieveImageInfo",
                          "Image with dimension(s)=0", llInfoData, detail, -1);
    item->Row.BitsPerPixel = static_cast<std::uint8_t>(header.BitsPerPixel);
    item->Row.Width = static_cast<std::int16_t>(header.Width & 0xFFFF);
    item->Row.Height = static_cast<std::int16_t>(header.Height & 0xFFFF);
    item->Row.InfoSet = 1;
}

} // namespace nsScan
