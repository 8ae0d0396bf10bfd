// The grid's side of thumbnails: DrawThumbnail's decisions, the outcomes the
// thread reports, fitting and placing a picture.
#include "grid/GridTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

using namespace gridtest;

namespace {

std::vector<TCanvasCall> Only(const std::vector<TCanvasCall>& calls, TCanvasCall::Kind kind) {
    std::vector<TCanvasCall> kept;
    for (const TCanvasCall& c : calls)
        if (c.What == kind) kept.push_back(c);
    return kept;
}

// The size the last request asked for, and whether the next backend made can serve.
std::atomic<int> RequestedSize{0};
bool BackendUsable = true;

// Refuses nothing and makes nothing: requests wait until the grid goes.
class TIdleBackend : public TThumbnailBackend {
public:
    bool Available() const override { return Usable; }
    TThumbnailOutcome Extract(const QByteArray&, int size, TMediaType, const std::atomic<bool>& cancel,
                              QImage&, int& error) override {
        RequestedSize = size;
        while (!cancel.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        error = -1;
        return TThumbnailOutcome::Error;
    }
    const bool Usable = BackendUsable;
};

// Holds each extraction until the test opens the latch, then makes a picture.
struct TLatch {
    std::mutex Lock;
    std::condition_variable Changed;
    int Entered = 0;
    bool Open = false;
};
TLatch Latch;
bool UseLatch = false;

class TLatchBackend : public TThumbnailBackend {
public:
    bool Available() const override { return true; }
    TThumbnailOutcome Extract(const QByteArray&, int, TMediaType, const std::atomic<bool>& cancel,
                              QImage& image, int& error) override {
        std::unique_lock<std::mutex> guard(Latch.Lock);
        ++Latch.Entered;
        Latch.Changed.notify_all();
        // The cancel flag is polled: nothing signals the variable when it is set.
        while (!Latch.Changed.wait_for(guard, std::chrono::milliseconds(1),
                                       [&] { return Latch.Open || cancel.load(); })) {
        }
        image = QImage(8, 8, QImage::Format_RGB32);
        error = -1;
        return TThumbnailOutcome::Cached;
    }
};

struct TThumbnailGrid {
    TThumbnailGrid() {
        previous = TScanDrawGrid::MakeThumbnailBackend;
        TScanDrawGrid::MakeThumbnailBackend = [] {
            return UseLatch ? std::shared_ptr<TThumbnailBackend>(new TLatchBackend)
                            : std::shared_ptr<TThumbnailBackend>(new TIdleBackend);
        };
        s.Add(mtImage, s.Groups(mtImage, 1, 2));
        Grid().NowMs = [this] { return now; };
        item = Grid().GetItemAtCell(1, 1);
        item->DisplayInfo->FileClass = mtImage;
    }
    ~TThumbnailGrid() { TScanDrawGrid::MakeThumbnailBackend = previous; }
    TScanDrawGrid& Grid() { return s.Grid(); }
    int Draw(TRecordingCanvas& canvas, const QRect& area = QRect(0, 0, 200, 200), QRect* out = nullptr) {
        return Grid().DrawThumbnail(canvas, item, 1, 1, QRect(100, 50, 200, 200), area, out);
    }
    int Draw() {
        TRecordingCanvas canvas;
        return Draw(canvas);
    }
    bool Logged(const QString& text) { return HasEntry(s.log.Entries(), {text}); }

    std::shared_ptr<TThumbnailBackend> (*previous)();
    TGridScan s{SimilarMedia(true, true, false)};
    std::uint64_t now = 1'000'000;
    TScanItem* item = nullptr;
};

} // namespace

// The order of DrawThumbnail's decisions.
TEST(DrawThumbnail, DecisionOrder) {
    struct TCase {
        const char* Name;
        std::uint64_t TickAhead;
        bool Hevc, IconH265;
        std::uint8_t State, Attempts;
        bool Stored;
        int Result;
        std::uint8_t StateAfter;
        const char* Log;
    };
    const TCase cases[] = {
        {"retry ahead", 1, false, true, 0, 0, false, 7, 0, nullptr},
        {"hevc ticked", 0, true, true, 0, 0, true, 3, 2, "AV_CODEC_ID_HEVC"},
        {"hevc unticked", 0, true, false, 0, 0, true, 0, 0, nullptr},
        {"failed", 0, false, true, 2, 0, true, 3, 2, nullptr},
        {"requested", 0, false, true, 1, 0, true, 5, 1, nullptr},
        {"six attempts, stored", 0, false, true, 0, 6, true, 3, 2, "Too many attempts."},
        {"stored", 0, false, true, 0, 5, true, 0, 0, nullptr},
        {"missing: queued", 0, false, true, 0, 0, false, 2, 1, nullptr},
    };
    for (const TCase& c : cases) {
        TThumbnailGrid t;
        TItemDisplayInfo& info = *t.item->DisplayInfo;
        info.ThumbnailTick = t.now + c.TickAhead;
        info.ThumbnailState = c.State;
        info.ThumbnailAttempts = c.Attempts;
        if (c.Hevc) {
            info.FileClass = mtVideo;
            t.item->Row.CodecId = 174;
        }
        TGridOptions options;
        options.IconH265 = c.IconH265;
        t.s.host.SetOptions(options);
        if (c.Stored) t.Grid().ThumbnailStore.Put(t.item, 128, QImage(64, 48, QImage::Format_RGB32));
        EXPECT_EQ(t.Draw(), c.Result) << c.Name;
        EXPECT_EQ(info.ThumbnailState, c.StateAfter) << c.Name;
        if (c.Log) {
            EXPECT_TRUE(t.Logged(c.Log)) << c.Name;
        }
        if (c.Hevc && c.IconH265) { // logged at every call
            t.Draw();
            EXPECT_EQ(t.s.log.Entries().filter("AV_CODEC_ID_HEVC").size(), 2) << c.Name;
        }
    }
}

// Lookup sizes at level 2: the file's larger side when known and smaller than 128.
TEST(DrawThumbnail, LookupSizes) {
    const struct {
        int W, H;
        int Stored;
        int Result;
    } cases[] = {
        {4000, 3000, 128, 0}, {4000, 3000, 64, 2}, // only a smaller one: low quality, queued
        {100, 80, 100, 0},    {0, 0, 128, 0},      {0, 0, 100, 2},
    };
    for (const auto& c : cases) {
        TThumbnailGrid t;
        t.Grid().SetCellsSize(2);
        t.item->Row.Width = static_cast<std::int16_t>(c.W);
        t.item->Row.Height = static_cast<std::int16_t>(c.H);
        t.Grid().ThumbnailStore.Put(t.item, c.Stored, QImage(10, 10, QImage::Format_RGB32));
        RequestedSize = 0;
        EXPECT_EQ(t.Draw(), c.Result) << c.W << " " << c.Stored;
        if (c.Result != 2) continue;
        for (int i = 0; i < 5000 && RequestedSize == 0; ++i) // the thread needs no event loop
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(RequestedSize, 128) << c.W << " " << c.Stored; // the level's size, not the lookup's
    }
}

// Fit into S = 128 and centre between the area's edges (a 200-pixel area centres at 100): odd extra
// pixels right and down; exactly as tall as the area: drawn; one pixel taller: the lack, nothing drawn.
TEST(DrawThumbnail, FitAndPlace) {
    TThumbnailGrid t;
    t.Grid().SetCellsSize(2);
    const struct {
        QSize Image;
        QRect Area;
        int Result;
        QRect Picture;
    } cases[] = {
        {{256, 192}, {0, 0, 200, 200}, 0, QRect(100 + 100 - 64, 50 + 100 - 48, 128, 96)},
        {{101, 81}, {0, 0, 200, 200}, 0, QRect(100 + 100 - 50, 50 + 100 - 40, 101, 81)},
        {{128, 128}, {0, 0, 200, 129}, 0, QRect(100 + 100 - 64, 50 + 64 - 64, 128, 128)},
        {{128, 128}, {0, 0, 200, 128}, 0, QRect(100 + 100 - 64, 50, 128, 128)},
        {{300, 300}, {0, 6, 200, 128}, 0, QRect(100 + 100 - 64, 50 + 6, 128, 128)},
        {{300, 300}, {0, 0, 200, 127}, -1, QRect()},
    };
    for (const auto& c : cases) {
        t.Grid().ThumbnailStore.Put(t.item, 128, QImage(c.Image, QImage::Format_RGB32));
        TRecordingCanvas canvas;
        QRect out;
        EXPECT_EQ(t.Draw(canvas, c.Area, &out), c.Result) << c.Image.width();
        const auto bitmaps = Only(canvas.Calls, TCanvasCall::Bitmap);
        if (c.Result < 0) {
            EXPECT_TRUE(bitmaps.empty());
            continue;
        }
        ASSERT_EQ(bitmaps.size(), 1U);
        EXPECT_EQ(bitmaps[0].Rect, c.Picture) << c.Image.width();
        EXPECT_EQ(out, c.Picture);
        EXPECT_TRUE(Only(canvas.Calls, TCanvasCall::Fill).empty()); // no checkerboard behind opaque pictures
    }
    t.Grid().ThumbnailStore.Put(t.item, 128, QImage(40, 40, QImage::Format_ARGB32));
    TRecordingCanvas canvas;
    ASSERT_EQ(t.Draw(canvas), 0);
    const auto fills = Only(canvas.Calls, TCanvasCall::Fill);
    ASSERT_GE(fills.size(), 2U);
    EXPECT_EQ(fills[0].Color, QColor(0xF5, 0xF6, 0xC8));
}

// The thread's outcomes, applied on the GUI thread: state, retry time, and the entry with its dump and error
// code.
TEST(ThumbnailReady, OutcomeTable) {
    const struct {
        TThumbnailOutcome Outcome;
        TMediaType Pool;
        std::uint8_t State;
        bool Retry;
        const char* Line;
        const char* DumpEnd;
    } cases[] = {
        {TThumbnailOutcome::Cached, mtImage, 0, false, nullptr, nullptr},
        {TThumbnailOutcome::NotStored, mtImage, 0, false, "Ln:408",
         ". wts_cf=0"}, // held in memory: shown at once
        {TThumbnailOutcome::NoExtractor, mtVideo, 0, true, nullptr, nullptr},
        {TThumbnailOutcome::NoExtractor, mtImage, 2, false, "Ln:430", ""},
        {TThumbnailOutcome::FileNotFound, mtImage, 0, true, "Ln:416", ""},
        {TThumbnailOutcome::Error, mtImage, 2, false, "Ln:437", ""},
    };
    for (const auto& c : cases) {
        TThumbnailGrid t;
        t.item->PoolType = c.Pool;
        t.item->DisplayInfo->ThumbnailState = 1;
        const int before = static_cast<int>(t.s.log.Entries().filter("Thumbnail extraction failed!").size());
        t.Grid().ThumbnailReady(t.item, c.Outcome, 2);
        const TItemDisplayInfo& info = *t.item->DisplayInfo;
        const int line = static_cast<int>(c.Outcome);
        EXPECT_EQ(info.ThumbnailState, c.State) << line;
        // A load that worked is no failed attempt.
        const bool worked =
            c.Outcome == TThumbnailOutcome::Cached || c.Outcome == TThumbnailOutcome::NotStored;
        EXPECT_EQ(info.ThumbnailAttempts, worked ? 0 : 1) << line;
        EXPECT_EQ(info.ThumbnailTick, c.Retry ? t.now + 2000 : 0U) << line;
        const QStringList entries = t.s.log.Entries().filter("Thumbnail extraction failed!");
        EXPECT_EQ(entries.size() - before, c.Line ? 1 : 0) << line;
        if (c.Line) {
            const QString& entry = entries.last();
            EXPECT_TRUE(entry.contains(c.Line)) << entry.toStdString();
            EXPECT_TRUE(entry.contains("Fct:\"ExtractThumbnail\"")) << entry.toStdString();
            EXPECT_TRUE(entry.contains("GetLastError()=0x2:")) << entry.toStdString();
            EXPECT_TRUE(
                entry.contains("Dump: \"Filename:" + GetFullFileName(t.item->File) + c.DumpEnd + "\""))
                << entry.toStdString();
        }
    }
}

// The retry time does not wrap: far past 49.7 days of uptime a retry still waits 2 s only.
TEST(ThumbnailReady, RetryTickIs64Bit) {
    TThumbnailGrid t;
    t.now = (std::uint64_t{1} << 32) - 500;
    t.Grid().ThumbnailReady(t.item, TThumbnailOutcome::FileNotFound, 2);
    EXPECT_EQ(t.Draw(), 7);
    t.now += 2001;
    EXPECT_NE(t.Draw(), 7);
}

// A cell met before its retry time is repainted when the time comes, without any other event.
TEST(DrawThumbnail, RepaintedAtRetryTime) {
    TThumbnailGrid t;
    TPaintCounter counter;
    t.Grid().viewport()->installEventFilter(&counter);
    PumpFor(100);
    t.item->DisplayInfo->ThumbnailTick = t.now + 30; // after the first paints: they would arm the timer
    counter.Paints = 0;
    EXPECT_EQ(t.Draw(), 7);
    EXPECT_TRUE(PumpUntil([&] { return counter.Paints > 0; }, 1000));
}

// Without a usable backend every request is refused (the state stays none), and one Warning says so.
TEST(DrawThumbnail, NoBackendRefusesAllWarnsOnce) {
    BackendUsable = false; // read when the grid makes its thread, at the first request
    TThumbnailGrid t;
    TScanItem* other = t.Grid().GetItemAtCell(1, 2);
    other->DisplayInfo->FileClass = mtImage;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(t.Draw(), 7);
        TRecordingCanvas canvas;
        EXPECT_EQ(t.Grid().DrawThumbnail(canvas, other, 2, 1, QRect(0, 0, 200, 200), QRect(0, 0, 200, 200),
                                         nullptr),
                  7);
    }
    BackendUsable = true;
    EXPECT_EQ(t.item->DisplayInfo->ThumbnailState, 0);
    EXPECT_EQ(other->DisplayInfo->ThumbnailState, 0);
    EXPECT_EQ(t.s.log.Entries().filter("Thumbnail extraction not possible!").size(), 1);
}

// The grid goes at each moment of its thread's life: right after it was made, while the thread waits,
// mid-extraction with requests queued, and with a finished request's message still queued. The thread
// works nothing more once the grid has gone, and nothing reaches the freed grid (checked by the sanitizers).
TEST(ThumbnailTeardown, GridGoesAtAnyMoment) {
    enum TMoment { AfterConstruction, Waiting, MidExtraction, MessageQueued };
    for (TMoment moment : {AfterConstruction, Waiting, MidExtraction, MessageQueued}) {
        {
            std::lock_guard<std::mutex> guard(Latch.Lock);
            Latch.Entered = 0;
            Latch.Open = moment == Waiting;
        }
        UseLatch = true;
        auto t = std::make_unique<TThumbnailGrid>();
        TScanItem* other = t->Grid().GetItemAtCell(1, 2);
        other->DisplayInfo->FileClass = mtImage;
        if (moment != AfterConstruction) {
            EXPECT_EQ(t->Draw(), 2) << moment;
        }
        if (moment == Waiting) { // the request is served, the thread waits again
            EXPECT_TRUE(PumpUntil([&] { return t->item->DisplayInfo->ThumbnailState == 0; })) << moment;
        }
        if (moment == MidExtraction || moment == MessageQueued) {
            std::unique_lock<std::mutex> guard(Latch.Lock);
            Latch.Changed.wait(guard, [] { return Latch.Entered >= 1; });
        }
        if (moment == MidExtraction) {
            TRecordingCanvas canvas;
            t->Grid().DrawThumbnail(canvas, other, 2, 1, QRect(0, 0, 200, 200), QRect(0, 0, 200, 200),
                                    nullptr);
        }
        if (moment == MessageQueued) {
            std::lock_guard<std::mutex> guard(Latch.Lock);
            Latch.Open = true;
            Latch.Changed.notify_all();
        }
        int entered = 0;
        {
            std::lock_guard<std::mutex> guard(Latch.Lock);
            entered = Latch.Entered;
        }
        t.reset();
        UseLatch = false;
        PumpFor(30);
        std::lock_guard<std::mutex> guard(Latch.Lock);
        // With the latch open, the thread may have taken another request before it was stopped.
        if (moment != MessageQueued) {
            EXPECT_EQ(Latch.Entered, entered) << moment;
        }
        if (moment == AfterConstruction) {
            EXPECT_EQ(Latch.Entered, 0);
        }
        if (moment == MidExtraction) {
            EXPECT_EQ(Latch.Entered, 1) << "the queued request was worked";
        }
    }
}

// Real pictures through the real cache, the memory store holding fewer than the grid pages through: scrolled
// down and up four times, every picture is loaded again at each visit, and every one shows each time.
TEST(DrawThumbnail, ScrolledBackAndForthKeepsEveryThumbnail) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct TCacheHome {
        TCacheHome(const QString& folder)
            : Saved(qgetenv("XDG_CACHE_HOME")), Had(qEnvironmentVariableIsSet("XDG_CACHE_HOME")) {
            qputenv("XDG_CACHE_HOME", QFile::encodeName(folder));
        }
        ~TCacheHome() {
            if (Had)
                qputenv("XDG_CACHE_HOME", Saved);
            else
                qunsetenv("XDG_CACHE_HOME");
        }
        const QByteArray Saved;
        const bool Had;
    } cacheHome(dir.path() + "/cache");

    TGridScan s{SimilarMedia(true, false, false)};
    TScanDrawGrid& grid = s.Grid();
    grid.SetCellsSize(2);
    constexpr int kGroups = 24;
    std::vector<TGroupItems*> groups;
    std::vector<TScanItem*> items;
    for (int g = 0; g < kGroups; ++g) {
        TScanItem* pair[2];
        for (int m = 0; m < 2; ++m) {
            const QByteArray name = "p" + QByteArray::number(g) + "-" + QByteArray::number(m) + ".png";
            QImage picture(160, 120, QImage::Format_RGB32);
            picture.fill(QColor::fromHsv(g * 15, 200, 100 + 100 * m));
            ASSERT_TRUE(picture.save(dir.path() + "/" + QString::fromUtf8(name), "PNG"));
            TFoundFile f;
            f.Folder = QFile::encodeName(dir.path());
            f.Name = name;
            f.FindSize = f.Size = static_cast<std::uint64_t>(QFileInfo(dir.path() + "/" + name).size());
            pair[m] = s.Pool(mtImage).AddItem(0, f);
            items.push_back(pair[m]);
        }
        groups.push_back(s.Pool(mtImage).NewGroup(pair[0], pair[1]));
    }
    s.Add(mtImage, groups);
    for (TScanItem* item : items)
        item->DisplayInfo->FileClass = mtImage;
    PumpFor(50);

    // Room for the cells of two screens, far fewer than the grid holds.
    const int shown = (grid.VisibleRowCount() + 1) * 2;
    const std::size_t thumbnail = 128 * 96 * 4;
    grid.ThumbnailStore.SetCapBytes(2 * static_cast<std::size_t>(shown) * thumbnail);
    ASSERT_LT(2 * shown, static_cast<int>(items.size()) / 2);

    const auto inView = [&] {
        std::vector<TScanItem*> seen;
        for (int row = grid.TopRow(); row < grid.TopRow() + grid.VisibleRowCount() && row < grid.RowCount();
             ++row)
            for (int col = 1; col <= 2; ++col)
                if (TScanItem* item = grid.GetItemAtCell(row, col)) seen.push_back(item);
        return seen;
    };
    const auto failed = [&] {
        return std::any_of(items.begin(), items.end(),
                           [](TScanItem* i) { return i->DisplayInfo->ThumbnailState == 2; });
    };
    const auto allShown = [&] {
        for (TScanItem* item : inView()) {
            QImage image;
            bool lowQuality = false;
            if (item->DisplayInfo->ThumbnailState != 0 ||
                !grid.ThumbnailStore.Find(item, 128, image, lowQuality))
                return false;
        }
        return true;
    };
    const int step = std::max(1, grid.VisibleRowCount());
    int visits = 0;
    for (int pass = 0; pass < 4 && !failed(); ++pass)
        for (int down = 1; down >= 0 && !failed(); --down)
            for (int i = 0; i <= (grid.RowCount() - 1) / step && !failed(); ++i) {
                grid.SetTopRow(down ? 1 + i * step : std::max(1, grid.RowCount() - 1 - i * step));
                grid.repaint();
                EXPECT_TRUE(PumpUntil([&] { return allShown() || failed(); }, 10000))
                    << "top " << grid.TopRow();
                ++visits;
            }
    EXPECT_FALSE(failed());
    EXPECT_FALSE(HasEntry(s.log.Entries(), {"Too many attempts."}));
    EXPECT_GT(visits, 4 * 2 * 3);
    EXPECT_LE(grid.ThumbnailStore.Bytes(), 2 * static_cast<std::size_t>(shown) * thumbnail);
}
