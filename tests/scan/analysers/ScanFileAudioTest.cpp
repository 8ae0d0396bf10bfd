// The audio analyser on generated sound and the real database: fingerprints
// stored once and reused, the row's columns, files refused with their
// reasons, and copies of one recording grouped by a whole scan.
#include "scan/analysers/ScanFileAudio.h"

#include "core/Logs.h"
#include "decoding/AVLibraries.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"
#include "tests/scan/analysers/AudioSoundSupport.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QStandardPaths>

#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <thread>

using namespace analysertest;
using namespace audiosound;

namespace {

struct TAudioScanFixture : TDBFolder {
    TTestLog log{3}; // every level, InfoData included
    TTestHost host;
    std::unique_ptr<TScanFileAudio> pool;

    explicit TAudioScanFixture(int level = 3, int threads = 2)
        : host(Env(), WithThreads(threads), Criteria(level)) {
        NewPool();
    }
    ~TAudioScanFixture() { pool.reset(); }
    static TScanCriteria Criteria(int level) {
        TScanCriteria c{};
        c.SimilarFiles = 1;
        c.ContentCompared = 1;
        c.Audios = 1;
        c.Sensibility = level;
        return c;
    }
    void NewPool() {
        pool.reset();
        pool = std::make_unique<TScanFileAudio>(&host);
        pool->AddDevice("0-/disk", 4);
    }
    QString PathOf(const QByteArray& name) const { return QFile::decodeName(Folder() + "/" + name); }
    // An item of a file already in the folder.
    TScanItem* AddFile(const QByteArray& name) {
        TFoundFile found;
        found.Folder = Folder();
        found.Name = name;
        found.FindSize = found.Size = static_cast<std::uint64_t>(QFileInfo(PathOf(name)).size());
        found.LastWriteTime = 133000000000000000ull;
        return pool->AddItem(0, found);
    }
    TScanItem* AddWave(const QByteArray& name, const std::vector<std::int16_t>& pcm) {
        return pool->AddItem(0, Write(name, Wave(pcm)));
    }
    void Run() {
        pool->StartScan();
        // The end's report follows the state: wait for both.
        ASSERT_TRUE(PumpUntil([&] { return pool->State.load() == psEnded && host.CountReports(psEnded) > 0; },
                              60000));
    }
    std::vector<std::vector<QString>> Groups() const { return GroupNames(*pool); }
};

// A worker that is never started: its steps run on the test's thread.
struct TWorkerFixture : TAudioScanFixture {
    std::unique_ptr<TScanFileAudioTh> worker;
    TWorkerFixture() {
        worker = std::make_unique<TScanFileAudioTh>(0, pool.get());
        worker->AudioReader = std::make_unique<TAudioInfoData>();
    }
    ~TWorkerFixture() { worker.reset(); }
    // The ExceptionEx of the analysis, or none.
    std::optional<ExceptionEx> Analyse(TScanItem* item) {
        try {
            worker->RetreiveData(item);
        } catch (const ExceptionEx& e) {
            return e;
        }
        return std::nullopt;
    }
    // Whether another thread could take the item's row now.
    bool RowFree(const TScanItem& item) {
        bool taken = false;
        std::thread other([&] {
            desc->TF->RegisterThread();
            taken = desc->TF->LockRow(item.RowId, -1);
            if (taken) desc->TF->UnlockRow(item.RowId, false);
            desc->TF->UnregisterThread();
        });
        other.join();
        return taken;
    }
};

int DisableMMFOn() {
    return 1;
}

} // namespace

TEST(ScanFileAudio, RowColumnsAreWrittenWithTheHashFlagLast) {
    EXPECT_EQ(AudioRowColumns, (std::array<int, 8>{TFColumn::DurationMs, TFColumn::TrimmedDurationMs,
                                                   TFColumn::Rate, TFColumn::Channels, TFColumn::BitRate,
                                                   TFColumn::Hash, TFColumn::InfoSet, TFColumn::HashSet}));
}

// A row that exists without a fingerprint is locked, read again and filled;
// what the row held before stays.
TEST(ScanFileAudio, ARowWithoutFingerprintIsFilled) {
    TWorkerFixture f;
    TScanItem* item = f.AddWave("tune.wav", Play(kTune, 20));
    ASSERT_TRUE(item->CreateRow(false));
    {
        TDBWriteGuard guard(f.desc->TF->Lock);
        f.desc->TF->SetFieldValue(f.desc->TF->File->RowPointer(item->RowId), TFColumn::Crc1, 1234);
        f.desc->TF->SetFieldValue(f.desc->TF->File->RowPointer(item->RowId), TFColumn::Crc1Set, 1);
    }
    item->Row = TDBTFRow{}; // the copy is read again under the lock
    ASSERT_FALSE(f.Analyse(item));
    const TDBTFRow stored = f.StoredRow(*item);
    EXPECT_EQ(stored.HashSet, 1);
    EXPECT_EQ(stored.InfoSet, 1);
    EXPECT_EQ(stored.DurationMs, 20000u);
    EXPECT_EQ(stored.TrimmedDurationMs, item->Row.TrimmedDurationMs);
    EXPECT_GT(stored.TrimmedDurationMs, 19000u);
    EXPECT_EQ(stored.Rate, kRate);
    EXPECT_EQ(stored.Channels, 2);
    EXPECT_EQ(stored.BitRate, kRate * 32);
    EXPECT_EQ(std::memcmp(stored.Hash, item->Row.Hash, sizeof stored.Hash), 0);
    EXPECT_NE(StoredFingerprint(*item), TAudioFingerprint{});
    EXPECT_EQ(stored.Crc1, 1234u);
    EXPECT_EQ(stored.Crc1Set, 1);
    EXPECT_TRUE(f.RowFree(*item));
}

// Once stored, the fingerprint is taken from the row: the file, now silence of
// the same size and time, is not decoded again.
TEST(ScanFileAudio, AStoredFingerprintIsReused) {
    TWorkerFixture f;
    const std::vector<std::int16_t> pcm = Play(kTune, 20);
    TScanItem* item = f.AddWave("tune.wav", pcm);
    ASSERT_FALSE(f.Analyse(item));
    const TAudioFingerprint first = StoredFingerprint(*item);

    f.Write("tune.wav", Wave(std::vector<std::int16_t>(pcm.size(), 0)));
    f.worker.reset();
    f.NewPool();
    TScanItem* again = f.AddWave("tune.wav", std::vector<std::int16_t>(pcm.size(), 0));
    f.pool->LoadItemRows(false);
    ASSERT_NE(again->RowId, 0u);
    ASSERT_EQ(again->Row.HashSet, 1);
    f.worker = std::make_unique<TScanFileAudioTh>(0, f.pool.get());
    f.worker->AudioReader = std::make_unique<TAudioInfoData>();
    ASSERT_FALSE(f.Analyse(again)); // a decode of the silence would fail
    EXPECT_EQ(StoredFingerprint(*again), first);
    // Nor is the row read again: a change made to the copy alone stays.
    again->Row.Hash[0] ^= 1;
    ASSERT_FALSE(f.Analyse(again));
    EXPECT_NE(StoredFingerprint(*again), first);
}

TEST(ScanFileAudio, FilesThatCannotBeAnalysedKeepNoFingerprint) {
    struct TCase {
        const char* name;
        QByteArray file;
        std::vector<std::int16_t> pcm;
        QString message;
        QString detail;
    };
    const TCase cases[] = {
        {"leading silence", "late.wav", Play(kTune, 12, 8000), "Cannot process this file",
         "File duration too small. LTrim duration= 12000ms!!!   (Duration= 20000ms.)"},
        {"ten seconds", "short.wav", Play(kTune, 10),
         "Cannot process this audio file. Audio stream duration too short.", ""},
        {"unknown extension", "tune.xyz", Play(kTune, 20), "No audio decoder for this file.", ""},
    };
    SetDisableMMFSource(DisableMMFOn);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TWorkerFixture f;
        TScanItem* item = f.AddWave(c.file, c.pcm);
        const auto failure = f.Analyse(item);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->Message, c.message);
        if (!c.detail.isEmpty()) {
            EXPECT_EQ(failure->Detail, c.detail);
        }
        ASSERT_NE(item->RowId, 0u);
        EXPECT_EQ(item->Row.HashSet, 0);
        EXPECT_EQ(f.StoredRow(*item).HashSet, 0);
        EXPECT_EQ(f.StoredRow(*item).DurationMs, 0u);
        EXPECT_TRUE(f.RowFree(*item)); // unlocked on the way out
    }
    SetDisableMMFSource(nullptr);
}

// When the insert is refused and no row of the key can be found (the table
// fails), nothing is decoded and nothing is written through row id 0.
TEST(ScanFileAudio, NoRowNoWrite) {
    TWorkerFixture f;
    TScanItem* item = f.AddWave("tune.wav", Play(kTune, 20));
    const auto* header = f.desc->TF->File->RowPointer(0);
    const QByteArray before(reinterpret_cast<const char*>(header), sizeof(TDBTFRow) + 64);
    const int state = f.desc->TF->State.exchange(tsClosed); // inserts refused
    const auto failure = f.Analyse(item);
    f.desc->TF->State.store(state);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->Message, "Cannot process this file");
    EXPECT_EQ(failure->Detail, "No row of table TF for this file.");
    EXPECT_EQ(item->RowId, 0u);
    EXPECT_EQ(item->Row.HashSet, 0);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(f.desc->TF->File->RowPointer(0)), before.size()),
              before);
}

// A whole scan at the default level: a recording and its MP3, FLAC, mono
// 22 kHz, -6 dB copies and a copy with 2 s of silence in front form one
// group; another tune of the same instrument stays alone.
TEST(ScanFileAudio, CopiesOfARecordingFormOneGroup) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "the ffmpeg tool makes the copies";
    SetAVLibSearch({});
    ASSERT_FALSE(LoadAVLibraries()) << "the FFmpeg libraries are not installed";
    AV.av_log_set_level(AV_LOG_QUIET);
    TAudioScanFixture f(3, 3);
    f.Write("tune.wav", Wave(Play(kTune, 30)));
    f.Write("late.wav", Wave(Play(kTune, 30, 2000)));
    f.Write("other.wav", Wave(Play(kOtherTune, 30)));
    const QString source = f.PathOf("tune.wav");
    const struct {
        const char* name;
        QStringList codec;
    } copies[] = {
        {"tune.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"tune.flac", {"-c:a", "flac"}},
        {"mono.wav", {"-ac", "1", "-ar", "22050"}},
        {"quiet.wav", {"-af", "volume=-6dB"}},
    };
    for (const auto& c : copies)
        ASSERT_TRUE(RunFfmpeg(QStringList{"-i", source} + c.codec + QStringList{f.PathOf(c.name)})) << c.name;
    for (const char* name :
         {"tune.wav", "tune.mp3", "other.wav", "tune.flac", "mono.wav", "late.wav", "quiet.wav"})
        f.AddFile(name);
    f.Run();
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<QString>>{
                              {"late.wav", "mono.wav", "quiet.wav", "tune.flac", "tune.mp3", "tune.wav"}}));
    EXPECT_EQ(f.host.CountReports(psEnded), 1);
    const QStringList entries = f.log.Entries();
    EXPECT_EQ(entries.filter("Thread crash!").size(), 0);
    EXPECT_EQ(entries.filter("Cannot process").size(), 0)
        << entries.filter("Cannot process").join("\n").toStdString();
}

// Damaged files are logged with their names and skipped; the scan goes on and
// groups the good copies; nothing of the damaged files is stored.
TEST(ScanFileAudio, DamagedFilesAreLoggedAndSkipped) {
    TAudioScanFixture f(3, 2);
    const QByteArray good = Wave(Play(kTune, 20));
    f.AddWave("one.wav", Play(kTune, 20));
    // Items that join no group are freed when the pool ends: what is checked is kept now.
    std::vector<std::pair<UnicodeString, TDBLiteKey256>> damaged;
    for (const auto& [name, bytes] : {std::pair<QByteArray, QByteArray>{"noise.wav", QByteArray(200000, 'x')},
                                      {"cut.wav", good.left(44)},
                                      {"header.wav", good.left(30)}}) {
        const TScanItem* item = f.pool->AddItem(0, f.Write(name, bytes));
        damaged.emplace_back(GetFullFileName(item->File), item->File.FileKey());
    }
    f.AddWave("two.wav", Play(kTune, 20, 0, 0.7));
    f.Run();
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<QString>>{{"one.wav", "two.wav"}}));
    const QStringList entries = f.log.Entries();
    for (const auto& [name, key] : damaged) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(f.StoredRow(key).HashSet, 0);
        EXPECT_EQ(entries.filter("Filename=" + name).size(), 1) << entries.join("\n").toStdString();
    }
    EXPECT_EQ(entries.filter("Thread crash!").size(), 0);
}

// A recording whose file changed after its analysis leaves its group before
// the hand-over: logged, its row gone; the rest of its group and the other group stay.
TEST(ScanFileAudio, AFileChangedBeforeTheHandOverLeavesItsGroup) {
    TAudioScanFixture f(3, 2);
    TScanItem* changed = nullptr;
    TScanItem* kept = nullptr;
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) {
        TScanItem* item = f.AddWave(name, Play(kTune, 20));
        if (name[0] == 'b') changed = item;
        if (name[0] == 'a') kept = item;
    }
    f.AddWave("d.wav", Play(kOtherTune, 20));
    f.AddWave("e.wav", Play(kOtherTune, 20));
    const QByteArray path = GetFilePath(changed->File);
    const TDBLiteKey256 key = changed->File.FileKey(), keptKey = kept->File.FileKey();
    const auto looks = TouchBeforeFirstRecheck(*f.pool, {path});
    f.Run();
    EXPECT_EQ(f.Groups(), (std::vector<std::vector<QString>>{{"a.wav", "c.wav"}, {"d.wav", "e.wav"}}));
    EXPECT_GE(looks->load(), 1);
    ExpectLeftItsGroup(f, f.log.Entries(), path, key, keptKey, &TDBTFRow::HashSet);
}

// An unlock that fails after a fingerprint is stored is logged; the worker goes on.
TEST(ScanFileAudio, AFailingUnlockIsLoggedAndTheWorkerGoesOn) {
    for (const TUnlockFault& fault : UnlockFaults()) {
        SCOPED_TRACE(fault.name);
        TAudioScanFixture f(3, 2);
        FailFirstUnlockOfAFilledRow(f, fault.raise);
        for (const char* name : {"a.wav", "b.wav", "c.wav"})
            f.AddWave(name, Play(kTune, 20));
        f.Run();
        EXPECT_EQ(f.Groups(), (std::vector<std::vector<QString>>{{"a.wav", "b.wav", "c.wav"}}));
        EXPECT_TRUE(HasEntry(f.log.Entries(), fault.entry)) << f.log.Entries().join("\n").toStdString();
    }
}

// The matching takes the pool's lock. A sub-group test on files that are gone (their CRC cannot be read)
// fails neither the matching nor the group: the files stay in no sub-group, each file whose opening
// failed counts once as not read, and the lock is free.
TEST(ScanFileAudio, ASubGroupTestOnGoneFilesCountsThemAndLeavesThePoolUnlocked) {
    TScanParams params;
    params.IdentifySubGroupsAudio = 1;
    TAudioScanFixture f(3);
    f.pool.reset();
    TTestHost host(f.Env(), params, TAudioScanFixture::Criteria(3));
    auto pool = std::make_unique<TScanFileAudio>(&host);
    pool->AddDevice("0-/disk", 1);
    const TAudioFingerprint print = [] {
        TAudioFingerprint p;
        for (std::uint32_t i = 0; i < p.size(); ++i)
            p[i] = i * 0x9E3779B1u;
        return p;
    }();
    for (const char* name : {"gone1.wav", "gone2.wav", "gone3.wav"}) {
        TFoundFile found;
        found.Folder = f.Folder();
        found.Name = name;
        found.FindSize = found.Size = 5000000;
        TScanItem* item = pool->AddItem(0, found);
        item->Row.HashSet = 1;
        item->Row.Rate = kRate;
        item->Row.TrimmedDurationMs = 60000;
        std::memcpy(item->Row.Hash, print.data(), sizeof item->Row.Hash);
    }
    TWorkRange range{0, 2, &pool->Devices[0]->Items, pool->Devices[0].get()};
    std::unique_ptr<TGroupsUpdate> update;
    EXPECT_NO_THROW(update = pool->MatchAudioRange(range));
    ASSERT_TRUE(pool->Lock.try_lock());
    pool->Lock.unlock();
    ASSERT_TRUE(update);
    ASSERT_EQ(update->NewGroups.size(), 1u);
    const TGroupItems& group = *update->NewGroups.front();
    EXPECT_EQ(group.Count(), 3);
    for (const TScanItem* member : group.Items)
        EXPECT_EQ(member->DisplayInfo->SubGroup, TItemDisplayInfo::kNoSubGroup);
    // The first member is compared with, never read first: the two that joined it were.
    EXPECT_EQ(host.FilesNotRead.load(), 2);
    EXPECT_TRUE(HasEntry(f.log.Entries(),
                         {"CRC Error: CreateFile", QString::fromUtf8(f.Folder()).toLower() + "/gone"}));
}
