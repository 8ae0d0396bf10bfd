// video_analyser_bench: the video analyser on generated clips and on stored synthetic videos.
//
// Clips: about 30 clips of 30 to 120 s (H.264 and VP9, some of them re-encodes
// of others) made with the ffmpeg tool, scanned by the harness in similar mode
// with all workers, first on an empty database, then again on the database
// kept: seconds of video analysed per second of scan, and the speed-up of the
// second scan. The clip size is kept small (--size, default 480x270) so the
// run takes a couple of minutes; --clips DIR keeps the clips between runs.
//
// Matching: 1,000 and 10,000 videos of 100 to 300 frame hashes stored in the
// frame table, every video with one black frame and a title card shared by ten
// videos, every tenth video a copy of the one before with flipped bits; each
// video's range matched once: videos matched per second, and how the time
// grows from 1,000 to 10,000 videos.
//
// A damaged video: a 120 s wmv2 (ASF) clip and a copy of it whose bytes after
// its first eighth are zeros, each analysed alone by the harness (the least of
// three runs): the damaged clip's time over the intact one's
// (damaged_video_vs_intact). --damaged-only runs this part alone.
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/analysers/VideoRangeMatch.h"
#include "scan/control/ScanHarness.h"
#include "tests/scan/analysers/VideoAnalyserTestSupport.h"
#include "tests/support/FfmpegTool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

using namespace nsScan;

namespace {

// ---- clips ----

struct TClip {
    QString Name;
    int Seconds;
    bool Vp9;
    int CopyOf; // -1: an original made from a pattern
};

std::vector<TClip> ClipList() {
    std::vector<TClip> clips;
    for (int i = 0; i < 24; ++i)
        clips.push_back({QString("v%1.%2").arg(i, 2, 10, QChar('0')).arg(i % 2 ? "webm" : "mp4"),
                         30 + (i * 90) / 23, i % 2 == 1, -1});
    for (int i = 0; i < 6; ++i)
        clips.push_back({QString("copy%1.%2").arg(i).arg(i % 2 ? "mp4" : "webm"), 0, i % 2 == 0, i * 4});
    return clips;
}

QStringList EncoderArgs(bool vp9) {
    if (vp9) return {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "1M"};
    return {"-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1M"};
}

// The sources: moving patterns that differ from clip to clip (chaotic cell rules keep moving).
QString Pattern(int i, const QString& size) {
    static const int kRules[] = {30, 45, 75, 86, 89, 101, 105, 110, 135, 149, 169, 225};
    if (i % 2 == 0)
        return QString("life=s=%1:seed=%2:mold=10:r=25:ratio=0.3:life_color=#40E040:death_color=#C03030,"
                       "format=yuv420p")
            .arg(size)
            .arg(i + 1);
    return QString("cellauto=s=%1:rule=%2:r=25:random_seed=%3:scroll=1,format=yuv420p")
        .arg(size)
        .arg(kRules[(i / 2) % 12])
        .arg(i + 1);
}

// Makes the clips that are missing; the seconds of video of the set, or -1.
double MakeClips(const QString& dir, const QString& size) {
    std::vector<TClip> clips = ClipList();
    double total = 0;
    for (TClip& clip : clips) {
        const QString path = dir + "/" + clip.Name;
        if (clip.CopyOf >= 0) clip.Seconds = clips[static_cast<std::size_t>(clip.CopyOf)].Seconds;
        total += clip.Seconds;
        if (QFile::exists(path)) continue;
        QStringList args;
        if (clip.CopyOf >= 0)
            args << "-i" << dir + "/" + clips[static_cast<std::size_t>(clip.CopyOf)].Name;
        else
            args << "-f"
                 << "lavfi"
                 << "-i" << Pattern(static_cast<int>(&clip - clips.data()), size) << "-t"
                 << QString::number(clip.Seconds);
        if (!RunFfmpeg(args + EncoderArgs(clip.Vp9) + QStringList{path}, -1)) return -1;
    }
    return total;
}

double AnalyseSeconds(const QStringList& args) {
    QString out, err;
    QTextStream o(&out), e(&err);
    if (RunScanHarness(args, o, e) != 0) {
        std::fprintf(stderr, "%s", qPrintable(err));
        return -1;
    }
    for (const QString& line : out.split('\n'))
        if (line.startsWith("analyse_s: ")) return line.mid(11).toDouble();
    return -1;
}

void BenchClips(const QString& clipsDir, const QString& size) {
    QTemporaryDir temporary;
    const QString dir = clipsDir.isEmpty() ? temporary.path() + "/clips" : clipsDir;
    QDir().mkpath(dir);
    const double videoSeconds = MakeClips(dir, size);
    if (videoSeconds < 0) {
        std::printf("video_scan_realtime_x: skipped (the clips cannot be made)\n");
        return;
    }
    const QString db = temporary.path() + "/db";
    const QStringList args = {"--mode", "similar", "--media", "videos", "--level", "3", "--db", db, dir};
    const double cold = AnalyseSeconds(args);
    const double warm = AnalyseSeconds(args);
    if (cold <= 0 || warm <= 0) return;
    std::printf("video_clips: %zu\n", ClipList().size());
    std::printf("video_seconds: %.0f\n", videoSeconds);
    std::printf("video_scan_s: %.3f\n", cold);
    std::printf("video_rescan_s: %.3f\n", warm);
    std::printf("video_scan_realtime_x: %.1f\n", videoSeconds / cold);
    std::printf("video_rescan_speedup_x: %.1f\n", cold / warm);
}

// ---- a damaged video ----

// The least of three harness runs on a folder that holds one video, in seconds; -1 when one fails.
double AnalyseAlone(const QString& folder) {
    double least = -1;
    for (int run = 0; run < 3; ++run) {
        const double seconds =
            AnalyseSeconds({"--mode", "similar", "--media", "videos", "--level", "3", folder});
        if (seconds < 0) return -1;
        if (least < 0 || seconds < least) least = seconds;
    }
    return least;
}

void BenchDamagedVideo(const QString& size) {
    QTemporaryDir temporary;
    const QString intact = temporary.path() + "/intact", damaged = temporary.path() + "/damaged";
    QDir().mkpath(intact);
    QDir().mkpath(damaged);
    if (!RunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25:duration=120", "-c:v", "wmv2",
                    "-b:v", "1M", intact + "/clip.wmv"},
                   -1)) {
        std::printf("damaged_video_vs_intact: skipped (the clip cannot be made)\n");
        return;
    }
    QFile in(intact + "/clip.wmv");
    QFile out(damaged + "/clip.wmv");
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) return;
    QByteArray bytes = in.readAll();
    const qsizetype kept = bytes.size() / 8;
    bytes.replace(kept, bytes.size() - kept, QByteArray(bytes.size() - kept, '\0'));
    out.write(bytes);
    out.close();
    const double intactSeconds = AnalyseAlone(intact);
    const double damagedSeconds = AnalyseAlone(damaged);
    if (intactSeconds <= 0 || damagedSeconds < 0) return;
    std::printf("damaged_video_vs_intact: %.2f\n", damagedSeconds / intactSeconds);
}

// ---- matching ----

constexpr std::uint32_t kBlackFrame = 0;
constexpr int kCardShare = 10; // videos per title card
constexpr int kCopyEvery = 10;

// Stores n synthetic videos and returns the seconds taken to match each one's range.
double MatchVideos(int n, int& groups) {
    QTemporaryDir dir;
    TDBLiteDesc desc;
    desc.DefineTables(dir.path());
    desc.OpenOrCreateDB();
    TScanEnv env;
    env.DB = &desc;
    desc.TF->RegisterThread();
    desc.TVSH->RegisterThread();
    std::mt19937 rng(1);
    TScanContext scan(TScanParams{}, TScanCriteria{}, env);
    auto pool = std::make_unique<videotest::TVideoTestPool>(); // a pool with no workers
    pool->Scan = &scan;
    pool->AddDevice("0-/", 1);
    std::vector<std::uint32_t> previous;
    {
        TDBWriteGuard guard(desc.TVSH->Lock);
        for (int i = 0; i < n; ++i) {
            TFoundFile f;
            f.Folder = "/videos";
            f.Name = "v" + QByteArray::number(i) + ".mp4";
            f.FindSize = f.Size = 1 << 20;
            TScanItem* item = pool->AddItem(0, f);
            item->CreateRow(false);
            std::vector<std::uint32_t> frames;
            if (i % kCopyEvery == kCopyEvery - 1) {
                frames = previous;
                for (std::size_t k = 2; k < frames.size(); k += 3)
                    frames[k] ^= 1u << (rng() % 32);
            } else {
                frames.resize(100 + rng() % 201);
                for (auto& h : frames)
                    h = rng();
            }
            frames[0] = kBlackFrame;
            frames[1] = 1000 + static_cast<std::uint32_t>(i / kCardShare);
            item->Row.HashSet = 1;
            item->Row.DurationMs = static_cast<std::uint32_t>(frames.size()) * 1000;
            for (std::size_t k = 0; k < frames.size(); ++k) {
                const TDBVSHRow row{item->Row.FileId, static_cast<std::uint32_t>(k * 1000), frames[k]};
                desc.TVSH->InsertRow(&row, 0, false);
            }
            previous = frames;
        }
    }
    TVideoRangeMatch match(*pool, 3);
    match.MapFileIds();
    QElapsedTimer timer;
    timer.start();
    TItemList& items = pool->Devices[0]->Items;
    for (int i = 0; i < n; ++i)
        match.MatchRange(TWorkRange{i, i, &items, pool->Devices[0].get()});
    const double seconds = static_cast<double>(timer.nsecsElapsed()) * 1e-9;
    groups = pool->Groups->Count();
    pool.reset();
    desc.TVSH->UnregisterThread();
    desc.TF->UnregisterThread();
    return seconds;
}

void BenchMatching() {
    int groups1k = 0, groups10k = 0;
    const double t1k = MatchVideos(1000, groups1k);
    const double t10k = MatchVideos(10000, groups10k);
    std::printf("video_match_groups_10k: %d\n", groups10k);
    std::printf("video_match_per_s: %.0f\n", 10000 / t10k);
    std::printf("video_match_per_s_1k: %.0f\n", 1000 / t1k);
    std::printf("video_match_growth_1k_to_10k: %.1f\n", t10k / t1k);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    QStringList args = QCoreApplication::arguments();
    QString clips, size = "480x270";
    bool runClips = true, runMatch = true, runDamaged = true;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--clips" && i + 1 < args.size()) clips = args[++i];
        if (args[i] == "--size" && i + 1 < args.size()) size = args[++i];
        if (args[i] == "--match-only") runClips = runDamaged = false;
        if (args[i] == "--clips-only") runMatch = false;
        if (args[i] == "--damaged-only") runClips = runMatch = false;
    }
    if (runMatch) BenchMatching();
    if (runClips) {
        if (!HaveFfmpeg())
            std::printf("video_scan_realtime_x: skipped (no ffmpeg tool)\n");
        else
            BenchClips(clips, size);
    }
    if (runDamaged) {
        if (!HaveFfmpeg())
            std::printf("damaged_video_vs_intact: skipped (no ffmpeg tool)\n");
        else
            BenchDamagedVideo(size);
    }
    return 0;
}
