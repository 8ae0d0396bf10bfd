// The thumbnail thread's queue and teardown, the freedesktop backend on a
// temporary cache, and the fitting of pictures.
#include "grid/ExtractThumbnailTh.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ThumbnailBackend.h"
#include "tests/TestSupport.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <utime.h>

using namespace nsScan;

namespace {

// Records the requests it works on; each blocks until the test opens the latch.
class TFakeBackend : public TThumbnailBackend {
public:
    explicit TFakeBackend(bool available = true) : Usable(available) {}
    bool Available() const override { return Usable; }
    TThumbnailOutcome Extract(const QByteArray& path, int, TMediaType, const std::atomic<bool>& cancel, QImage& image,
                              int& error) override {
        std::unique_lock<std::mutex> guard(Lock);
        Entered.push_back(path);
        Changed.notify_all();
        // The thread's cancel flag is polled: nothing signals this variable when it is set.
        while (!Changed.wait_for(guard, std::chrono::milliseconds(1), [&] { return Open > 0 || cancel.load(); })) {
        }
        if (Open > 0) --Open;
        image = QImage(8, 8, QImage::Format_RGB32);
        error = -1;
        return TThumbnailOutcome::Cached;
    }
    void Release(int n) {
        std::lock_guard<std::mutex> guard(Lock);
        Open += n;
        Changed.notify_all();
    }
    void WaitEntered(std::size_t n) {
        std::unique_lock<std::mutex> guard(Lock);
        Changed.wait(guard, [&] { return Entered.size() >= n; });
    }
    std::vector<QByteArray> Seen() {
        std::lock_guard<std::mutex> guard(Lock);
        return Entered;
    }

    const bool Usable;
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<QByteArray> Entered;
    int Open = 0;
};

TThumbnailRequest Request(int i) {
    return {reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1000 + i)), "/f" + QByteArray::number(i), 128,
            mtImage};
}

} // namespace

// One request in work holds the thread; 31 wait, the 32nd is refused; the newest goes first.
TEST(ExtractThumbnailTh, QueueOf31NewestFirst) {
    TTestLog log;
    TRecordingWindow target;
    auto backend = std::make_shared<TFakeBackend>();
    TThumbnailStore store;
    TExtractThumbnailTh th(backend, store, target.Handle());
    ASSERT_FALSE(th.AddThumbnailRequest(Request(0)));
    backend->WaitEntered(1);
    for (int i = 1; i <= TExtractThumbnailTh::kQueueMax; ++i)
        ASSERT_FALSE(th.AddThumbnailRequest(Request(i))) << i;
    EXPECT_TRUE(th.AddThumbnailRequest(Request(99)));
    backend->Release(2);
    backend->WaitEntered(3);
    const auto seen = backend->Seen();
    EXPECT_EQ(seen[1], "/f31");
    EXPECT_EQ(seen[2], "/f30");
}

TEST(ExtractThumbnailTh, UnavailableBackendRefusesAll) {
    TTestLog log;
    TRecordingWindow target;
    TThumbnailStore store;
    TExtractThumbnailTh th(std::make_shared<TFakeBackend>(false), store, target.Handle());
    EXPECT_TRUE(th.AddThumbnailRequest(Request(0)));
}

// Destroyed right after construction, while waiting, with requests queued and mid-extraction:
// no queued request is worked, nothing is posted.
TEST(ExtractThumbnailTh, TeardownWorksNothingQueued) {
    TTestLog log;
    TRecordingWindow target;
    TThumbnailStore store;
    { TExtractThumbnailTh th(std::make_shared<TFakeBackend>(), store, target.Handle()); }
    auto backend = std::make_shared<TFakeBackend>();
    {
        TExtractThumbnailTh th(backend, store, target.Handle());
        th.AddThumbnailRequest(Request(0));
        backend->WaitEntered(1);
        for (int i = 1; i < 5; ++i)
            th.AddThumbnailRequest(Request(i));
    }
    EXPECT_EQ(backend->Seen().size(), 1U);
    PumpFor(50);
    EXPECT_TRUE(target.got.empty());
    QImage image;
    bool low = false;
    EXPECT_FALSE(store.Find(Request(0).Key, 128, image, low));
}

// A finished request is stored and posted with its outcome.
TEST(ExtractThumbnailTh, PostsOutcomeAndStores) {
    TTestLog log;
    TRecordingWindow target;
    auto backend = std::make_shared<TFakeBackend>();
    backend->Release(1);
    TThumbnailStore store;
    TExtractThumbnailTh th(backend, store, target.Handle());
    th.AddThumbnailRequest(Request(7));
    PumpUntil([&] { return !target.got.empty(); });
    ASSERT_EQ(target.got.size(), 1U);
    EXPECT_EQ(target.got[0].Msg, WM_THUMBNAIL_READY);
    EXPECT_EQ(target.got[0].WParam, reinterpret_cast<WPARAM>(Request(7).Key));
    EXPECT_EQ(TExtractThumbnailTh::OutcomeOf(target.got[0].LParam), TThumbnailOutcome::Cached);
    QImage image;
    bool low = false;
    EXPECT_TRUE(store.Find(Request(7).Key, 128, image, low));
    EXPECT_FALSE(store.Find(Request(7).Key, 256, image, low));
    EXPECT_TRUE(low);
}

TEST(ExtractThumbnailTh, OutcomePacking) {
    for (int error : {-1, 0, 2, 13, 0x7FFFFF}) {
        const LPARAM p = TExtractThumbnailTh::PackOutcome(TThumbnailOutcome::FileNotFound, error);
        EXPECT_EQ(TExtractThumbnailTh::OutcomeOf(p), TThumbnailOutcome::FileNotFound);
        EXPECT_EQ(TExtractThumbnailTh::ErrorOf(p), error);
    }
}

TEST(ThumbnailStore, CappedInBytes) {
    const QImage image(64, 64, QImage::Format_RGB32); // 16 KiB
    TThumbnailStore store(40 * 1024);
    for (int i = 0; i < 10; ++i)
        store.Put(Request(i).Key, 128, image);
    EXPECT_LE(store.Bytes(), 40U * 1024);
    QImage got;
    bool low = false;
    EXPECT_TRUE(store.Find(Request(9).Key, 128, got, low));
    EXPECT_FALSE(store.Find(Request(0).Key, 128, got, low));
}

// Escaped as GLib's g_filename_to_uri does.
TEST(ThumbnailBackend, UriEscaping) {
    const std::pair<QByteArray, QByteArray> cases[] = {
        {"/a b", "file:///a%20b"},
        {"/x#1", "file:///x%231"},
        {"/50%", "file:///50%25"},
        {"/[x]", "file:///%5Bx%5D"},
        {"/caf\xc3\xa9", "file:///caf%C3%A9"},
        {"/bad\xff", "file:///bad%FF"},
        {"/ok-_.!~*'()$&+,=:@", "file:///ok-_.!~*'()$&+,=:@"},
    };
    for (const auto& [path, uri] : cases)
        EXPECT_EQ(ThumbnailUri(path), uri) << path.toStdString();
}

class ThumbnailCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        source = QFile::encodeName(dir.path() + "/pic #1.jpg");
        QImage picture(400, 300, QImage::Format_RGB32);
        picture.fill(Qt::red);
        ASSERT_TRUE(picture.save(QFile::decodeName(source), "JPEG"));
    }
    TThumbnailOutcome Extract(QImage& image, int size = 128, TMediaType type = mtImage) {
        int error = 0;
        return backend.Extract(source, size, type, cancel, image, error);
    }
    QString Stored() const { return backend.CacheFile(ThumbnailUri(source), 128); }

    TTestLog log;
    QTemporaryDir dir;
    TFreedesktopThumbnails backend{dir.path() + "/thumbnails"};
    std::atomic<bool> cancel{false};
    QByteArray source;
};

// Made once, written 0600 in a 0700 folder with its keys, then loaded back.
TEST_F(ThumbnailCache, MadeStoredAndLoaded) {
    QImage image;
    ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
    EXPECT_EQ(image.size(), QSize(128, 96));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(Stored()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ASSERT_EQ(stat(QFile::encodeName(dir.path() + "/thumbnails/normal").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // QImageReader::text splits keys at the first ':'; the image's own texts are whole.
    const QImage stored(Stored());
    EXPECT_EQ(stored.text("Thumb::URI").toUtf8(), ThumbnailUri(source));
    EXPECT_FALSE(stored.text("Thumb::MTime").isEmpty());
    EXPECT_EQ(stored.text("Thumb::Mimetype"), "image/jpeg");
    // Loaded from the cache: replace the PNG's picture, keep its keys.
    QImage marked(5, 5, QImage::Format_RGBA8888);
    marked.fill(Qt::blue);
    marked.setText("Thumb::URI", stored.text("Thumb::URI"));
    marked.setText("Thumb::MTime", stored.text("Thumb::MTime"));
    ASSERT_TRUE(marked.save(Stored(), "PNG"));
    ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
    EXPECT_EQ(image.size(), QSize(5, 5));
}

// A stale mtime, a foreign URI or a truncated PNG: made anew.
TEST_F(ThumbnailCache, StaleForeignOrBrokenMadeAnew) {
    QImage image;
    ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
    for (const char* key : {"Thumb::MTime", "Thumb::URI", "truncate"}) {
        QImage planted(5, 5, QImage::Format_RGBA8888);
        planted.setText("Thumb::URI", QString::fromUtf8(ThumbnailUri(source)));
        planted.setText("Thumb::MTime", QString::number(QFileInfo(QFile::decodeName(source)).lastModified().toSecsSinceEpoch()));
        if (QByteArray(key) != "truncate") planted.setText(key, "1");
        ASSERT_TRUE(planted.save(Stored(), "PNG"));
        if (QByteArray(key) == "truncate") QFile(Stored()).resize(QFile(Stored()).size() / 2);
        ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached) << key;
        EXPECT_EQ(image.size(), QSize(128, 96)) << key;
    }
}

// A truncated JPEG, a foreign file, a video without a reader, a missing file, a planted huge PNG.
TEST_F(ThumbnailCache, BadInput) {
    QImage image;
    QFile(QFile::decodeName(source)).resize(200);
    EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
    source = QFile::encodeName(dir.path() + "/song.mp3");
    QFile mp3(QFile::decodeName(source));
    ASSERT_TRUE(mp3.open(QIODevice::WriteOnly));
    mp3.write(QByteArray(4096, '\x55'));
    mp3.close();
    EXPECT_EQ(Extract(image, 128, mtAudio), TThumbnailOutcome::NoExtractor);
    source = QFile::encodeName(dir.path() + "/gone.jpg");
    EXPECT_EQ(Extract(image), TThumbnailOutcome::FileNotFound);
}

// A 30000 x 30000 PNG (a bomb: tiny file, huge picture) is refused by the allocation limit.
TEST_F(ThumbnailCache, DecompressionBombRefused) {
    QImage bomb(30000, 30000, QImage::Format_Mono);
    ASSERT_FALSE(bomb.isNull());
    bomb.fill(0);
    source = QFile::encodeName(dir.path() + "/bomb.png");
    ASSERT_TRUE(bomb.save(QFile::decodeName(source), "PNG"));
    QImage image;
    EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
    EXPECT_TRUE(image.isNull());
}

// Fit into S = 128: reduced by the larger side, never enlarged.
TEST(DrawThumbnail, Fit) {
    const struct {
        QSize In, Out;
    } cases[] = {
        {{256, 192}, {128, 96}}, {{100, 80}, {100, 80}}, {{128, 128}, {128, 128}},
        {{300, 300}, {128, 128}}, {{192, 256}, {96, 128}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TScanDrawGrid::FitThumbnail(c.In.width(), c.In.height(), 128), c.Out) << c.In.width();
}
