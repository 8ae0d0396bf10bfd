// The thumbnail thread's queue and teardown, the freedesktop backend on a
// temporary cache, and the fitting of pictures.
#include "ImageFixtures.h"
#include "decoding/AVLibraries.h"
#include "grid/ExtractThumbnailTh.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ThumbnailBackend.h"
#include "scan/analysers/ImageDecoders.h"
#include "tests/TestSupport.h"
#include "tests/support/FfmpegTool.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <utime.h>

using namespace nsScan;

namespace {

// Records the requests it works on; each blocks until the test opens the latch.
class TFakeBackend : public TThumbnailBackend {
public:
    explicit TFakeBackend(bool available = true) : Usable(available) {}
    bool Available() const override { return Usable; }
    TThumbnailOutcome Extract(const QByteArray& path, int, TMediaType, const std::atomic<bool>& cancel,
                              QImage& image, int& error) override {
        std::unique_lock<std::mutex> guard(Lock);
        Entered.push_back(path);
        Changed.notify_all();
        // The thread's cancel flag is polled: nothing signals this variable when it is set.
        while (!Changed.wait_for(guard, std::chrono::milliseconds(1),
                                 [&] { return Open > 0 || cancel.load(); })) {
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
    return {reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1000 + i)),
            "/f" + QByteArray::number(i), 128, mtImage};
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

// An exception out of the backend ends the thread, logged as the thread's; the
// request under way and the queued ones are answered as failed, later ones are
// refused, and the grid's teardown still joins.
TEST(ExtractThumbnailTh, AnExceptionEndsTheThreadLoggedAndAnswered) {
    struct TThrowingBackend : TFakeBackend {
        TThumbnailOutcome Extract(const QByteArray& path, int size, TMediaType type,
                                  const std::atomic<bool>& cancel, QImage& image, int& error) override {
            TFakeBackend::Extract(path, size, type, cancel, image, error);
            throw std::runtime_error("decoder state lost");
        }
    };
    TTestLog log;
    TThreadExceptionsLogged hook;
    TRecordingWindow target;
    auto backend = std::make_shared<TThrowingBackend>();
    TThumbnailStore store;
    {
        TExtractThumbnailTh th(backend, store, target.Handle());
        ASSERT_FALSE(th.AddThumbnailRequest(Request(0)));
        backend->WaitEntered(1);
        ASSERT_FALSE(th.AddThumbnailRequest(Request(1)));
        ASSERT_FALSE(th.AddThumbnailRequest(Request(2)));
        backend->Release(1);
        ASSERT_TRUE(PumpUntil([&] { return target.got.size() >= 3; }));
        EXPECT_TRUE(th.AddThumbnailRequest(Request(3)));
    }
    PumpFor(20);
    EXPECT_EQ(backend->Seen().size(), 1U);
    ASSERT_EQ(target.got.size(), 3U);
    for (std::size_t i = 0; i < target.got.size(); ++i) {
        EXPECT_EQ(target.got[i].Msg, WM_THUMBNAIL_READY);
        EXPECT_EQ(target.got[i].WParam, reinterpret_cast<WPARAM>(Request(std::array{0, 1, 2}[i]).Key)) << i;
        EXPECT_EQ(TExtractThumbnailTh::OutcomeOf(target.got[i].LParam), TThumbnailOutcome::Error);
    }
    const QStringList ended = log.Finish().filter("Exception ended the thread");
    ASSERT_EQ(ended.size(), 1);
    EXPECT_TRUE(ended[0].startsWith("[Error]"));
    EXPECT_TRUE(ended[0].contains("TExtractThumbnailTh")) << ended[0].toStdString();
    EXPECT_TRUE(ended[0].contains("std::runtime_error: decoder state lost")) << ended[0].toStdString();
}

// An extraction that waits on the disk whatever the cancel flag says, as one on a
// mount whose server stopped answering does: the owner's teardown lets it go
// at once, and once it returns it neither stores nor posts.
TEST(ExtractThumbnailTh, AnExtractionHeldByTheDiskIsLetGo) {
    struct TDeafBackend : TFakeBackend {
        TThumbnailOutcome Extract(const QByteArray& path, int, TMediaType, const std::atomic<bool>&,
                                  QImage& image, int& error) override {
            std::unique_lock<std::mutex> guard(Lock);
            Entered.push_back(path);
            Changed.notify_all();
            Changed.wait(guard, [&] { return Open > 0; });
            image = QImage(8, 8, QImage::Format_RGB32);
            error = -1;
            return TThumbnailOutcome::Cached;
        }
    };
    TTestLog log;
    TRecordingWindow target;
    auto backend = std::make_shared<TDeafBackend>();
    TThumbnailStore store;
    auto th = std::make_unique<TExtractThumbnailTh>(backend, store, target.Handle());
    ASSERT_FALSE(th->AddThumbnailRequest(Request(0)));
    backend->WaitEntered(1);
    std::thread disk([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        backend->Release(1);
    });
    const auto start = std::chrono::steady_clock::now();
    th.reset();
    const auto held = std::chrono::steady_clock::now() - start;
    disk.join();
    EXPECT_LT(held, std::chrono::milliseconds(1000)) << "the teardown waited for the disk";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    PumpFor(50);
    EXPECT_TRUE(target.got.empty());
    QImage image;
    bool low = false;
    EXPECT_FALSE(store.Find(Request(0).Key, 128, image, low));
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

// A stale mtime, a foreign URI, a truncated PNG or a planted 30000 x 30000 one: made anew; the broken ones
// logged.
TEST_F(ThumbnailCache, StaleForeignOrBrokenMadeAnew) {
    QImage image;
    ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
    const struct {
        const char* Name;
        QSize Size;
        const char* Key; // set to a wrong value
        bool Truncated, Logged;
    } cases[] = {
        {"stale mtime", {5, 5}, "Thumb::MTime", false, false},
        {"foreign uri", {5, 5}, "Thumb::URI", false, false},
        {"truncated", {5, 5}, nullptr, true, true},
        {"huge", {30000, 30000}, nullptr, false, true},
    };
    for (const auto& c : cases) {
        QImage planted(c.Size, c.Size.width() > 5 ? QImage::Format_Mono : QImage::Format_RGBA8888);
        planted.fill(0);
        planted.setText("Thumb::URI", QString::fromUtf8(ThumbnailUri(source)));
        planted.setText(
            "Thumb::MTime",
            QString::number(QFileInfo(QFile::decodeName(source)).lastModified().toSecsSinceEpoch()));
        if (c.Key) planted.setText(c.Key, "1");
        ASSERT_TRUE(planted.save(Stored(), "PNG")) << c.Name;
        if (c.Truncated) QFile(Stored()).resize(QFile(Stored()).size() / 2);
        const int before = static_cast<int>(log.Entries().filter("Thumbnail unreadable").size());
        ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached) << c.Name;
        EXPECT_EQ(image.size(), QSize(128, 96)) << c.Name;
        EXPECT_EQ(log.Entries().filter("Thumbnail unreadable").size() - before, c.Logged ? 1 : 0) << c.Name;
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

// Icons and PNG content, whatever the name, are made by the project's own decoders: an icon whose 4-bit
// bitmap declares 0xFFFFFFFF colours, as .ico and as .cur, gives the thumbnail of the same icon without the
// damage, and a 16-bit PNG with a transparent colour named .tif the one of the same PNG without it; a PNG
// whose text chunk declares 2 GB, alone or inside an icon, is refused with the chunk walk's reason.
TEST_F(ThumbnailCache, IconsAndPngContentAreMadeByTheProjectsDecoders) {
    const TSampleFn grey4 = [](int x, int y, int) { return Pattern(x, y, 0) % 16; };
    const TSampleFn deep = [](int x, int y, int s) { return Pattern(x, y, s) * 257; };
    const auto made = [&](const char* name, const std::vector<std::uint8_t>& bytes) {
        source = QFile::encodeName(dir.path() + "/" + name);
        ::WriteFile(QFile::decodeName(source), bytes);
        QImage image;
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Cached) << name;
        return image.convertToFormat(QImage::Format_RGB32);
    };
    const QImage icon = made("plain.ico", IconBytes({IconBitmapBytes(48, 48, 4, grey4)}));
    EXPECT_EQ(icon.size(), QSize(48, 48));
    EXPECT_EQ(made("colours.ico", IconBytes({IconBitmapBytes(48, 48, 4, grey4, 0xFFFFFFFFu)})), icon);
    EXPECT_EQ(made("colours.cur", IconBytes({IconBitmapBytes(48, 48, 4, grey4, 0xFFFFFFFFu)}, 2)), icon);
    const QImage png = made("plain16.png", PngBytes({160, 120, 2, 16, deep, {}}));
    EXPECT_EQ(png.size(), QSize(128, 96));
    EXPECT_EQ(made("trns16.tif", TransparentColourPngBytes(160, 120)), png);
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
             {"swallowing.png", SwallowingPngBytes()},
             {"swallowing.ico", IconBytes({SwallowingPngBytes()})},
         }) {
        SCOPED_TRACE(name);
        source = QFile::encodeName(dir.path() + "/" + name);
        ::WriteFile(QFile::decodeName(source), bytes);
        QImage image;
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
        EXPECT_EQ(log.Entries().filter(name).filter("Chunk tEXt runs past the end of the file").size(), 1);
    }
}

namespace {

// The JPEG with an EXIF block right after its start that gives the orientation.
QByteArray WithExifOrientation(const QByteArray& jpeg, quint16 orientation) {
    QByteArray tiff("II\x2A\x00\x08\x00\x00\x00", 8); // little-endian, first folder at 8
    const auto put16 = [&](quint16 v) { tiff.append(char(v & 0xFF)).append(char(v >> 8)); };
    const auto put32 = [&](quint32 v) { put16(quint16(v & 0xFFFF)), put16(quint16(v >> 16)); };
    put16(1);                               // one entry
    put16(0x0112), put16(3), put32(1);      // Orientation, SHORT, one value
    put16(orientation), put16(0), put32(0); // the value, padding, no next folder
    const QByteArray body = QByteArray("Exif\0\0", 6) + tiff;
    QByteArray segment("\xFF\xE1", 2);
    segment.append(char((body.size() + 2) >> 8)).append(char((body.size() + 2) & 0xFF)).append(body);
    return jpeg.left(2) + segment + jpeg.mid(2);
}

bool WriteFile(const QString& name, const QByteArray& bytes) {
    QFile f(name);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

} // namespace

// Files made here or by the ffmpeg tool: turned JPEGs, video frames, sounds and broken files.
TEST_F(ThumbnailCache, GeneratedFiles) {
    if (!HaveFfmpeg() || LoadAVLibraries()) GTEST_SKIP() << "no ffmpeg tool or libraries";
    const QString d = dir.path();
    // Left half red, right half blue: turned a quarter clockwise, red is on top.
    QImage halves(400, 300, QImage::Format_RGB32);
    halves.fill(Qt::blue);
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 200; ++x)
            halves.setPixel(x, y, qRgb(255, 0, 0));
    ASSERT_TRUE(halves.save(d + "/plain.jpg", "JPEG", 95));
    QFile plain(d + "/plain.jpg");
    ASSERT_TRUE(plain.open(QIODevice::ReadOnly));
    const QByteArray jpeg = plain.readAll();
    ASSERT_TRUE(WriteFile(d + "/turned.jpg", WithExifOrientation(jpeg, 6)));
    ASSERT_TRUE(WriteFile(d + "/cut.jpg", jpeg.left(jpeg.size() / 3)));
    ASSERT_TRUE(RunFfmpeg(LavfiInput("testsrc2=size=320x240:rate=25:duration=1") + X264() +
                          QStringList{"-pix_fmt", "yuv420p", d + "/clip.mp4"}));
    ASSERT_TRUE(RunFfmpeg(LavfiInput("sine=f=440:d=1") + QStringList{d + "/tone.mp3"}));
    QFile clip(d + "/clip.mp4");
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    ASSERT_TRUE(WriteFile(d + "/cut.mp4", clip.read(clip.size() / 2).left(4000)));
    ASSERT_TRUE(WriteFile(d + "/notes.mp4", QByteArray("plain words, no video at all\n").repeated(40)));

    const struct {
        const char* Name;
        TMediaType Type;
        TThumbnailOutcome Outcome;
        QSize Size;
        bool Logged;
    } cases[] = {
        {"turned.jpg", mtImage, TThumbnailOutcome::Cached, {96, 128}, false},
        {"clip.mp4", mtVideo, TThumbnailOutcome::Cached, {128, 96}, false},
        {"tone.mp3", mtAudio, TThumbnailOutcome::NoExtractor, {0, 0}, false},
        {"tone.mp3", mtVideo, TThumbnailOutcome::NoExtractor, {0, 0}, false}, // no picture in it
        {"cut.jpg", mtImage, TThumbnailOutcome::Error, {0, 0}, true},
        {"cut.mp4", mtVideo, TThumbnailOutcome::Error, {0, 0}, true},
        {"notes.mp4", mtVideo, TThumbnailOutcome::Error, {0, 0}, true},
    };
    for (const auto& c : cases) {
        source = QFile::encodeName(d + '/' + c.Name);
        const int before = static_cast<int>(log.Entries().filter(c.Name).size());
        QImage image;
        EXPECT_EQ(Extract(image, 128, c.Type), c.Outcome) << c.Name;
        EXPECT_EQ(image.size(), c.Size) << c.Name;
        EXPECT_EQ(log.Entries().filter(c.Name).size() - before, c.Logged ? 1 : 0) << c.Name;
        if (c.Outcome != TThumbnailOutcome::Cached) continue;
        EXPECT_EQ(QImage(Stored()).text("Thumb::URI").toUtf8(), ThumbnailUri(source)) << c.Name;
    }
    source = QFile::encodeName(d + "/turned.jpg");
    QImage turned;
    ASSERT_EQ(Extract(turned), TThumbnailOutcome::Cached);
    EXPECT_GT(qRed(turned.pixel(48, 10)), 200);
    EXPECT_GT(qBlue(turned.pixel(48, 118)), 200);
    source = QFile::encodeName(d + "/clip.mp4");
    QImage frame;
    ASSERT_EQ(Extract(frame, 128, mtVideo), TThumbnailOutcome::Cached);
    QSet<QRgb> colours; // a picture, not one flat colour
    for (int y = 8; y < 96; y += 16)
        for (int x = 8; x < 128; x += 16)
            colours.insert(frame.pixel(x, y));
    EXPECT_GT(colours.size(), 4);
}

// The cache's PNG is rewritten under a reader in a loop: the reader sees the old one or the new one, whole.
TEST_F(ThumbnailCache, ReaderNeverSeesHalfAPng) {
    QImage image;
    ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    const QString stored = Stored();
    std::thread reader([&] {
        while (!done.load()) {
            QImageReader r(stored, "png");
            QImage got;
            if (!r.read(&got) || got.text("Thumb::URI").isEmpty()) ++broken;
            ++reads;
        }
    });
    const QString name = QFile::decodeName(source);
    for (int i = 1; i <= 40; ++i) {
        // A new mtime each turn makes the cached one stale, so it is made and written again.
        const utimbuf times{1'000'000 + i, 1'000'000 + i};
        ASSERT_EQ(utime(source.constData(), &times), 0);
        ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached) << i;
    }
    while (reads.load() < 20)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0) << "of " << reads.load();
    EXPECT_EQ(QImage(stored).text("Thumb::MTime"), "1000040");
}

namespace {

const char* const kChildFiles = "CORVINA_THUMB_FILES";

// One file's thumbnail as a child process made it.
struct TChildThumbnail {
    std::string Outcome;        // the outcome's number, or "timed out"
    std::string Digest;         // MD5 of the thumbnail's RGBA pixels, "none" when none was made
    std::int64_t GrownKiB = -1; // how far the child's peak memory grew from its start to this file's end
    std::string Logged;         // the log entries that name the file
};

// The thumbnails of the named files of folder, made in that order by a child process whose fresh memory
// holds MALLOC_PERTURB_'s byte; "timed out" when the child has not ended within waitMs.
std::vector<TChildThumbnail> ThumbnailsInChild(const QString& folder, const QStringList& names,
                                               const char* perturb = "0", int waitMs = 280000) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kChildFiles, (QStringList{folder} + names).join('\n'));
    env.insert("MALLOC_PERTURB_", perturb);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ThumbnailCache.DISABLED_Child", "--gtest_also_run_disabled_tests"});
    std::vector<TChildThumbnail> made;
    if (!child.waitForFinished(waitMs)) {
        child.kill();
        child.waitForFinished();
        made.push_back({"timed out", "", -1, ""});
        return made;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("THUMB ")) continue;
        const QList<QByteArray> fields = line.mid(6).split('\t');
        if (fields.size() == 4)
            made.push_back({fields[0].toStdString(), fields[1].toStdString(), fields[2].toLongLong(),
                            fields[3].toStdString()});
    }
    return made;
}

// Each of the named files made no thumbnail, grew the child by 64 MiB at most, and logged why.
void ExpectRefusedWithinAFewMegabytes(const std::vector<TChildThumbnail>& made, const QStringList& names,
                                      const std::string& why) {
    constexpr std::int64_t kBoundKiB = 64 << 10;
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(made[i].Outcome, std::to_string(static_cast<int>(TThumbnailOutcome::Error)));
        EXPECT_EQ(made[i].Digest, "none");
        EXPECT_GE(made[i].GrownKiB, 0);
        EXPECT_LE(made[i].GrownKiB, kBoundKiB);
        EXPECT_TRUE(made[i].Logged.find(why) != std::string::npos) << made[i].Logged;
    }
}

QByteArray Digest(const QImage& image) {
    if (image.isNull()) return "none";
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    QCryptographicHash md5(QCryptographicHash::Md5);
    for (int y = 0; y < rgba.height(); ++y)
        md5.addData(QByteArrayView(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4));
    return md5.result().toHex();
}

// The thumbnail Qt's own JPEG reader made, scaled while it decodes and turned by the file's orientation.
QImage QtThumbnail(const QString& path, int side) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (full.width() > side || full.height() > side)
        reader.setScaledSize(full.scaled(side, side, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.width() > side || image.height() > side)
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_RGB32);
}

// The mean difference of two pictures' colour samples, or -1 when their sizes differ.
double MeanDifference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return -1;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum +=
                std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

} // namespace

// Run only as the child of ThumbnailsInChild: one line per file, its outcome, digest, memory and log.
TEST_F(ThumbnailCache, DISABLED_Child) {
    const QStringList files = qEnvironmentVariable(kChildFiles).split('\n');
    if (files.size() < 2) GTEST_SKIP();
    const std::int64_t before = PeakResidentKiB();
    for (const QString& name : files.mid(1)) {
        source = QFile::encodeName(files[0] + '/' + name);
        QImage image;
        const TThumbnailOutcome outcome = Extract(image);
        const std::int64_t grown = PeakResidentKiB() - before;
        const QByteArray logged = log.Entries().filter(name).join(" / ").toUtf8().replace('\n', ' ');
        std::printf("THUMB %d\t%s\t%lld\t%s\n", static_cast<int>(outcome), Digest(image).constData(),
                    static_cast<long long>(grown), logged.constData());
    }
    std::fflush(stdout);
}

// A JPEG cut short, at the file's end or by an end marker where its data should go on, gets no thumbnail
// whatever its name, and the log says why; the same pictures whole get theirs under the same names.
TEST_F(ThumbnailCache, AJpegCutShortGetsNoThumbnailWhateverItsName) {
    const std::vector<std::uint8_t> baseline = JpegBytes(240, 180, 3, Pattern),
                                    progressive = JpegBytes(240, 180, 3, Pattern, 90, true);
    const struct {
        const char* Name;
        const std::vector<std::uint8_t>& Whole;
        std::size_t Kept; // tenths of the file
        bool Marker;
    } cases[] = {
        {"baseline-ended.jpg", baseline, 6, false},
        {"baseline-marker.jpg", baseline, 6, true},
        {"baseline-marker.tif", baseline, 6, true},
        {"progressive-ended.jpeg", progressive, 6, false},
        {"progressive-marker.jpg", progressive, 6, true},
        {"progressive-marker.webp", progressive, 6, true},
        {"progressive-early-marker", progressive, 3, true},
        {"progressive-early-marker.jpg", progressive, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        source = QFile::encodeName(dir.path() + "/whole-" + c.Name);
        ::WriteFile(QFile::decodeName(source), c.Whole);
        QImage image;
        ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
        EXPECT_EQ(image.size(), QSize(128, 96));
        source = QFile::encodeName(dir.path() + '/' + c.Name);
        ::WriteFile(QFile::decodeName(source), JpegCutBytes(c.Whole, c.Whole.size() * c.Kept / 10, c.Marker));
        image = QImage();
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
        EXPECT_TRUE(image.isNull());
        EXPECT_FALSE(QFile::exists(Stored()));
        const QStringList logged = log.Entries().filter(QString("/") + c.Name + ". ");
        ASSERT_EQ(logged.size(), 1);
        EXPECT_TRUE(logged[0].contains("Thumbnail extraction failed!")) << logged[0].toStdString();
    }
}

// A TIFF whose JPEG-coded strip is cut short, at the data's end or by an end marker, gets no thumbnail, the
// log saying why, also where bytes after the strip's start make libjpeg warn of them first, where the
// damaged strip is the second, and where an arithmetic-coded strip ends early at an end marker, of which
// libjpeg gives no warning; the same TIFF whole gets its own, those bytes or not.
TEST_F(ThumbnailCache, ATiffsJpegStripCutShortGetsNoThumbnail) {
    const std::vector<std::uint8_t> jpeg = JpegBytes(64, 48, 3, Pattern),
                                    arithmetic = JpegBytes(64, 48, 3, Pattern, 90, false, true);
    std::vector<std::uint8_t> junk = jpeg;
    junk.insert(junk.begin() + 2, {0x12, 0x34, 0x56});
    const auto cut = [](const std::vector<std::uint8_t>& whole, bool marker) {
        return JpegCutBytes(whole, whole.size() * 6 / 10, marker);
    };
    const char* const kPremature = "premature end";
    const char* const kScanEnds = "Data cut short: scan 1 ends at row";
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> strips;
        const char* logged; // the reason's start; null: a thumbnail
        const char* words;  // what the reason also says
    } cases[] = {
        {"whole.tif", {jpeg}, nullptr, nullptr},
        {"junk.tif", {junk}, nullptr, nullptr},
        {"cut-ended", {cut(jpeg, false)}, "Data cut short", kPremature},
        {"cut-marker.tif", {cut(jpeg, true)}, "Data cut short", kPremature},
        {"junk-cut-ended.tif", {cut(junk, false)}, "JPEG strip 0: ", kPremature},
        {"junk-cut-marker", {cut(junk, true)}, "JPEG strip 0: ", kPremature},
        {"second-junk-cut-marker.tif", {jpeg, cut(junk, true)}, "JPEG strip 1: ", kPremature},
        {"arithmetic.tif", {arithmetic}, nullptr, nullptr},
        {"arithmetic-cut-marker.tif", {cut(arithmetic, true)}, "JPEG strip 0: ", kScanEnds},
        {"arithmetic-second-cut-marker", {arithmetic, cut(arithmetic, true)}, "JPEG strip 1: ", kScanEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source = QFile::encodeName(dir.filePath(c.name));
        ::WriteFile(QFile::decodeName(source), JpegTiffBytes(c.strips, 64, 48));
        QImage image;
        if (!c.logged) {
            ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
            EXPECT_EQ(image.size(), QSize(64, 48));
            continue;
        }
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
        const QStringList logged = log.Entries().filter(QString("/") + c.name + ". " + c.logged);
        EXPECT_EQ(logged.size(), 1);
        for (const QString& entry : logged)
            EXPECT_TRUE(entry.contains(c.words, Qt::CaseInsensitive)) << entry.toStdString();
    }
}

// A 280-byte progressive CMYK JPEG whose header says 14100 x 14100 pixels, cut short with or without an end
// marker and under any name, is refused with its reason before the library takes memory for its picture.
TEST_F(ThumbnailCache, AHugeJpegCutShortIsRefusedWithinAFewMegabytes) {
    const QStringList names = {"huge-marker.jpg", "huge-ended.jpg", "huge-marker.tif"};
    ::WriteFile(dir.filePath(names[0]), HugeCutJpegBytes(true));
    ::WriteFile(dir.filePath(names[1]), HugeCutJpegBytes(false));
    ::WriteFile(dir.filePath(names[2]), HugeCutJpegBytes(true));
    const std::vector<TChildThumbnail> made = ThumbnailsInChild(dir.path(), names);
    ASSERT_EQ(made.size(), static_cast<std::size_t>(names.size()))
        << (made.empty() ? "no output" : made[0].Outcome);
    ExpectRefusedWithinAFewMegabytes(made, names, "Data cut short");
}

// Qt's bitmap reader leaves the rows that run-length data never reaches, and those of pixel data cut short,
// as fresh memory held them: the run-length bitmap's thumbnail shows them as palette index 0, as the same
// picture with every pixel stored does, the cut one gets none, each alike whatever fresh memory holds.
TEST_F(ThumbnailCache, NoBitmapThumbnailDependsOnFreshMemory) {
    std::vector<std::uint8_t> cut = BmpBytes(128, 96, 24, Pattern);
    cut.resize(cut.size() * 9 / 10);
    ::WriteFile(dir.filePath("cut.bmp"), cut);
    ::WriteFile(dir.filePath("rle.bmp"), RleBitmapEndingEarly(128, 96));
    ::WriteFile(dir.filePath("painted.bmp"),
                BmpBytes(128, 96, 8, [](int, int y, int) { return y == 95 ? 200u : 0u; }));
    const QStringList names = {"cut.bmp", "rle.bmp", "painted.bmp"};
    std::vector<TChildThumbnail> first;
    for (const char* perturb : {"0", "85", "170"}) {
        SCOPED_TRACE(perturb);
        const std::vector<TChildThumbnail> made = ThumbnailsInChild(dir.path(), names, perturb);
        ASSERT_EQ(made.size(), static_cast<std::size_t>(names.size()))
            << (made.empty() ? "no output" : made[0].Outcome);
        EXPECT_EQ(made[0].Outcome, std::to_string(static_cast<int>(TThumbnailOutcome::Error)));
        EXPECT_TRUE(made[0].Logged.find("Pixel data cut short") != std::string::npos) << made[0].Logged;
        EXPECT_EQ(made[1].Outcome, std::to_string(static_cast<int>(TThumbnailOutcome::Cached)));
        EXPECT_EQ(made[1].Digest, made[2].Digest);
        if (first.empty()) first = made;
        for (int i = 0; i < names.size(); ++i)
            EXPECT_EQ(made[i].Digest, first[i].Digest) << names[i].toStdString();
    }
}

// Valid JPEGs of every kind, under their own name or another, and turned by each EXIF orientation, get the
// thumbnail Qt's own reader makes of them, within the rounding of a faster decode; a TIFF turned by its own
// orientation field as well.
TEST_F(ThumbnailCache, ValidPicturesKeepTheirThumbnailsAndTurns) {
    // Four quarters of their own colours, so that every turn and mirror shows.
    QImage quarters(480, 360, QImage::Format_RGB32);
    for (int y = 0; y < 360; ++y)
        for (int x = 0; x < 480; ++x)
            quarters.setPixel(x, y,
                              y < 180 ? (x < 240 ? qRgb(220, 30, 30) : qRgb(30, 200, 40))
                                      : (x < 240 ? qRgb(40, 40, 210) : qRgb(230, 220, 40)));
    QByteArray plain;
    {
        QBuffer buffer(&plain);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
        ASSERT_TRUE(quarters.save(&buffer, "JPEG", 90));
    }
    const auto bytes = [](const QByteArray& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
    const auto smooth = [](int x, int y, int s) {
        return static_cast<unsigned>((x * 3 + y * 2 + s * 70) % 256);
    };
    std::vector<std::pair<QString, std::vector<std::uint8_t>>> files = {
        {"photo.jpg", bytes(plain)},
        {"photo.tif", bytes(plain)},
        {"small.jpg", JpegBytes(100, 70, 3, smooth)},
        {"large.jpg", JpegBytes(3000, 2000, 3, smooth, 85)},
        {"odd.jpg", JpegBytes(1001, 333, 3, smooth)},
        {"progressive.jpg", JpegBytes(800, 600, 3, smooth, 90, true)},
        {"grey.jpg", JpegBytes(640, 480, 1, smooth)},
        {"cmyk.jpg", JpegBytes(640, 480, 4, smooth, 95, true)},
    };
    for (quint16 orientation = 1; orientation <= 8; ++orientation)
        files.emplace_back(QString("turned%1.jpg").arg(orientation),
                           bytes(WithExifOrientation(plain, orientation)));
    QImageWriter tiff(dir.filePath("turned.tif"), "tiff");
    tiff.setTransformation(QImageIOHandler::TransformationMirrorAndRotate90);
    ASSERT_TRUE(tiff.write(quarters));
    tiff.device()->close();
    files.emplace_back("turned.tif", std::vector<std::uint8_t>());
    std::vector<QImage> turns; // of orientations 1 to 8
    for (const auto& [name, content] : files) {
        SCOPED_TRACE(name.toStdString());
        if (!content.empty()) ::WriteFile(dir.filePath(name), content);
        source = QFile::encodeName(dir.filePath(name));
        QImage image;
        ASSERT_EQ(Extract(image), TThumbnailOutcome::Cached);
        const QImage expected = QtThumbnail(dir.filePath(name), 128);
        ASSERT_FALSE(expected.isNull());
        EXPECT_EQ(image.size(), expected.size());
        const double difference = MeanDifference(image.convertToFormat(QImage::Format_RGB32), expected);
        EXPECT_GE(difference, 0);
        EXPECT_LE(difference, 4.0);
        if (name.startsWith("turned") && name.endsWith(".jpg"))
            turns.push_back(image.convertToFormat(QImage::Format_RGB32));
        if (name == "turned.tif") {
            EXPECT_EQ(image.size(), QSize(96, 128));
        }
    }
    // Each orientation turns the picture its own way: no two thumbnails alike.
    ASSERT_EQ(turns.size(), 8U);
    for (std::size_t i = 0; i < turns.size(); ++i)
        for (std::size_t j = i + 1; j < turns.size(); ++j) {
            const double difference = MeanDifference(turns[i], turns[j]);
            EXPECT_TRUE(difference < 0 || difference > 30) << i + 1 << " and " << j + 1 << ": " << difference;
        }
}

// Formats the scan does not hash but Qt reads (a TGA, the netpbm and X pictures) still get a thumbnail;
// content of another kind under such a name gets none.
TEST_F(ThumbnailCache, PicturesOnlyQtReadsStillGetAThumbnail) {
    QImage picture(200, 100, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const struct {
        const char* name;
        const char* format; // as written by Qt; null: text
        bool made;
    } cases[] = {
        {"p.ppm", "PPM", true}, {"p.pgm", "PGM", true}, {"p.pbm", "PBM", true},
        {"p.xpm", "XPM", true}, {"p.xbm", "XBM", true}, {"text.tga", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source = QFile::encodeName(dir.path() + "/" + c.name);
        if (c.format) {
            ASSERT_TRUE(picture.save(QFile::decodeName(source), c.format));
        } else {
            QFile text(QFile::decodeName(source));
            ASSERT_TRUE(text.open(QIODevice::WriteOnly));
            text.write("not a picture at all\n");
        }
        QImage image;
        const TThumbnailOutcome outcome = Extract(image);
        EXPECT_EQ(outcome == TThumbnailOutcome::Cached, c.made);
        if (c.made) {
            EXPECT_EQ(image.size(), QSize(128, 64));
        }
    }
}

// An uncompressed TGA as Pillow and ImageMagick write it, with no ID field or one, of 16, 24 or 32 bits,
// its rows bottom-up or top-down, with the TGA 2.0 footer or without it, gets the thumbnail of its picture
// under its own name or none; one whose rows the file does not hold gets none.
TEST_F(ThumbnailCache, TgaFilesFromTheUsualWritersGetTheirThumbnails) {
    const int w = 40, h = 30;
    QImage expected(w, h, QImage::Format_RGB32), expected16(w, h, QImage::Format_RGB32);
    const auto fiveBits = [](unsigned v) { return static_cast<int>((v >> 3) * 255 / 31); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            expected.setPixel(x, y, qRgb(Pattern(x, y, 0), Pattern(x, y, 1), Pattern(x, y, 2)));
            expected16.setPixel(
                x, y,
                qRgb(fiveBits(Pattern(x, y, 0)), fiveBits(Pattern(x, y, 1)), fiveBits(Pattern(x, y, 2))));
        }
    for (const int id : {0, 1, 9})
        for (const int bits : {16, 24, 32})
            for (const bool topDown : {false, true})
                for (const bool footer : {true, false})
                    for (const char* extension : {".tga", ""}) {
                        const QString name = QString("p%1-%2-%3-%4%5")
                                                 .arg(id)
                                                 .arg(bits)
                                                 .arg(topDown)
                                                 .arg(footer ? "footer" : "bare")
                                                 .arg(extension);
                        SCOPED_TRACE(name.toStdString());
                        source = QFile::encodeName(dir.filePath(name));
                        ::WriteFile(QFile::decodeName(source),
                                    TgaBytes(w, h, bits, Pattern, id, topDown, footer));
                        QImage image;
                        EXPECT_EQ(Extract(image), TThumbnailOutcome::Cached)
                            << log.Entries().filter(name).join(" / ").toStdString();
                        EXPECT_EQ(image.convertToFormat(QImage::Format_RGB32),
                                  bits == 16 ? expected16 : expected);
                    }
    // Half its rows cut away, its footer kept or none: none, the log saying why.
    for (const int id : {0, 1})
        for (const bool footer : {true, false}) {
            const std::vector<std::uint8_t> whole = TgaBytes(w, h, 24, Pattern, id, false);
            std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + 18 + id + w * h * 3 / 2);
            if (footer) cut.insert(cut.end(), whole.end() - 26, whole.end());
            const QString name = QString("cut%1-%2.tga").arg(id).arg(footer ? "footer" : "bare");
            SCOPED_TRACE(name.toStdString());
            source = QFile::encodeName(dir.filePath(name));
            ::WriteFile(QFile::decodeName(source), cut);
            QImage image;
            EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
            EXPECT_EQ(log.Entries().filter(name + ". Pixel data cut short").size(), 1);
        }
}

namespace {

// An Apple icon file's table of contents of one entry: its type and length.
std::vector<std::uint8_t> TableOfContents(const char* type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> toc(type, type + 4);
    for (int shift = 24; shift >= 0; shift -= 8)
        toc.push_back(static_cast<std::uint8_t>((data.size() + 8) >> shift));
    return toc;
}

} // namespace

// An Apple icon file's PNG entry, whatever its type, is read by the project's PNG decoder within its
// entry: a valid one gives the thumbnail of the same PNG, Qt's own ICNS files theirs, and one whose
// entries hold none is read by our run-length decoder. A PNG cut in its entry, though the next entry goes
// on with the rest of it, gets none.
TEST_F(ThumbnailCache, IcnsPngEntriesAreReadByTheProjectsDecoder) {
    const auto made = [&](const char* name, const std::vector<std::uint8_t>& bytes, QImage& image) {
        source = QFile::encodeName(dir.path() + "/" + name);
        ::WriteFile(QFile::decodeName(source), bytes);
        image = QImage();
        const TThumbnailOutcome outcome = Extract(image);
        image = image.convertToFormat(QImage::Format_RGB32);
        return outcome;
    };
    const std::vector<std::uint8_t> png = PngBytes({64, 48, 2, 8, Pattern, {}});
    QImage alone, image;
    ASSERT_EQ(made("alone.png", png, alone), TThumbnailOutcome::Cached);
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
             {"one.icns", IcnsBytes({{"ic08", png}})},
             {"after-toc", IcnsBytes({{"TOC ", TableOfContents("ic08", png)}, {"ic08", png}})},
             {"other-type.icns", IcnsBytes({{"abcd", png}})},
         }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(made(name, bytes, image), TThumbnailOutcome::Cached);
        EXPECT_EQ(image, alone);
    }
    // Qt's writer: a table of contents, then PNG entries.
    QImage picture(64, 64, QImage::Format_ARGB32);
    picture.fill(qRgb(20, 140, 60));
    QByteArray written;
    QBuffer buffer(&written);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && picture.save(&buffer, "icns"));
    EXPECT_EQ(made("qt.icns", std::vector<std::uint8_t>(written.begin(), written.end()), image),
              TThumbnailOutcome::Cached);
    EXPECT_EQ(image, picture.convertToFormat(QImage::Format_RGB32));
    // A 16 x 16 picture of 24 bits stored run-length, each channel in two literal runs of 128 bytes.
    std::vector<std::uint8_t> is32;
    for (int channel = 0; channel < 3; ++channel)
        for (int run = 0; run < 2; ++run) {
            is32.push_back(127);
            is32.insert(is32.end(), 128, static_cast<std::uint8_t>(50 + 70 * channel));
        }
    EXPECT_EQ(made("legacy.icns", IcnsBytes({{"is32", is32}}), image), TThumbnailOutcome::Cached);
    EXPECT_EQ(image.size(), QSize(16, 16));
    EXPECT_EQ(image.pixel(7, 7) & 0xFFFFFF, qRgb(50, 120, 190) & 0xFFFFFF);

    const auto half = png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2);
    EXPECT_EQ(made("split.icns",
                   IcnsBytes({{"ic08", std::vector<std::uint8_t>(png.begin(), half)},
                              {"ic09", std::vector<std::uint8_t>(half, png.end())}}),
                   image),
              TThumbnailOutcome::Error);
    EXPECT_EQ(log.Entries().filter("split.icns").filter("Chunk IDAT runs past the end of the file").size(),
              1);
}

// An Apple icon file whose PNG entry declares a text chunk of 2 GB gets no thumbnail, refused by the PNG
// checks within a few megabytes and seconds, whatever its entry's type or place.
TEST_F(ThumbnailCache, AnIcnsWithASwallowingPngIsRefusedWithinAFewMegabytes) {
    const QStringList names = {"swallowing.icns",         "swallowing-second",  "swallowing-other-type.icns",
                               "swallowing-in-tile.icns", "swallowing-in-odrp", "swallowing-placed.icns"};
    const std::vector<std::uint8_t> swallowing = SwallowingPngBytes();
    ::WriteFile(dir.filePath(names[0]), IcnsBytes({{"ic08", swallowing}}));
    ::WriteFile(dir.filePath(names[1]),
                IcnsBytes({{"TOC ", TableOfContents("ic10", swallowing)}, {"ic10", swallowing}}));
    ::WriteFile(dir.filePath(names[2]), IcnsBytes({{"ic09", swallowing}}));
    ::WriteFile(dir.filePath(names[3]), IcnsBytes({{"tile", IcnsEntryBytes({{"ic08", swallowing}})}}));
    ::WriteFile(dir.filePath(names[4]),
                IcnsBytes({{"odrp", IcnsBytes({{"icnV", {0x42, 0, 0, 0}}, {"ic07", swallowing}})}}));
    // The table places a PNG entry 16 bytes into the one entry its header gives.
    std::vector<std::uint8_t> table = TableOfContents("abcd", std::vector<std::uint8_t>(8)), hidden(8, 0x55);
    const std::vector<std::uint8_t> placed = TableOfContents("ic08", swallowing),
                                    entry = IcnsEntryBytes({{"ic08", swallowing}});
    table.insert(table.end(), placed.begin(), placed.end());
    hidden.insert(hidden.end(), entry.begin(), entry.end());
    ::WriteFile(dir.filePath(names[5]), IcnsBytes({{"TOC ", table}, {"abcd", hidden}}));
    QElapsedTimer timer;
    timer.start();
    const std::vector<TChildThumbnail> made = ThumbnailsInChild(dir.path(), names);
    EXPECT_LE(timer.elapsed(), 60000);
    ASSERT_EQ(made.size(), static_cast<std::size_t>(names.size()))
        << (made.empty() ? "no output" : made[0].Outcome);
    ExpectRefusedWithinAFewMegabytes(made, names.mid(0, 5), "Chunk tEXt runs past the end of the file");
    ExpectRefusedWithinAFewMegabytes({made[5]}, names.mid(5),
                                     "The ICNS table of contents does not list the entries that follow it");
}

namespace {

// A picture of side x side in RGBA, its colours from sample and its alpha from alpha, or opaque.
QImage RgbaPicture(int side, const TSampleFn& sample, const std::function<unsigned(int, int)>& alpha) {
    QImage picture(side, side, QImage::Format_RGBA8888);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            std::uint8_t* p = picture.scanLine(y) + 4 * x;
            for (int s = 0; s < 3; ++s)
                p[s] = static_cast<std::uint8_t>(sample(x, y, s));
            p[3] = static_cast<std::uint8_t>(alpha ? alpha(x, y) : 255);
        }
    return picture;
}

// Each channel of the picture (0 red ... 3 alpha) in turn, one byte a pixel.
std::vector<std::uint8_t> Channel(const QImage& picture, int channel) {
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            bytes.push_back(picture.constScanLine(y)[4 * x + channel]);
    return bytes;
}

// A 24-bit run-length entry's data, its channels' runs red, green, blue (it32's after four zero bytes),
// or an 'ARGB' entry's, alpha first.
std::vector<std::uint8_t> IcnsRunLengthData(const QImage& picture, bool it32, bool argb = false) {
    std::vector<std::uint8_t> data;
    if (it32) data.assign(4, 0);
    if (argb) data = {'A', 'R', 'G', 'B'};
    for (const int channel : argb ? std::vector<int>{3, 0, 1, 2} : std::vector<int>{0, 1, 2}) {
        const std::vector<std::uint8_t> runs = IcnsRuns(Channel(picture, channel));
        data.insert(data.end(), runs.begin(), runs.end());
    }
    return data;
}

// An uncompressed 32-bit entry's data: each pixel an unused byte (given), then red, green, blue.
std::vector<std::uint8_t> IcnsRawData(const QImage& picture, std::uint8_t unused) {
    std::vector<std::uint8_t> data;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const std::uint8_t* p = picture.constScanLine(y) + 4 * x;
            data.insert(data.end(), {unused, p[0], p[1], p[2]});
        }
    return data;
}

// Flat in its upper half, so that runs of 130 equal bytes and more are stored, a pattern below.
unsigned HalfFlat(int x, int y, int s) {
    return y < 8 ? 40u + 60u * static_cast<unsigned>(s) : Pattern(x, y, s);
}

unsigned MaskPattern(int x, int y) {
    return static_cast<unsigned>((x * 7 + y * 29) & 0xFF);
}

} // namespace

// Run-length ICNS pictures are decoded by our own code pixel by pixel: with the mask of their side in their
// container as alpha, opaque without one, it32 after its leading bytes, 'ARGB' entries alpha first; so are
// uncompressed 32-bit ones (four bytes a pixel exactly, the first unused), with or without their mask; the
// largest picture that reads is the thumbnail's, whatever comes first.
TEST_F(ThumbnailCache, IcnsRunLengthAndRawPicturesAreDecodedPixelByPixel) {
    const QImage masked16 = RgbaPicture(16, HalfFlat, MaskPattern),
                 opaque16 = RgbaPicture(16, HalfFlat, nullptr), opaque32 = RgbaPicture(32, HalfFlat, nullptr),
                 masked32 = RgbaPicture(32, Pattern, MaskPattern),
                 masked48 = RgbaPicture(48, Pattern, MaskPattern),
                 masked128 = RgbaPicture(128, HalfFlat, MaskPattern),
                 png16 = RgbaPicture(16, Pattern, nullptr);
    const std::vector<std::uint8_t> png = PngBytes({16, 16, 2, 8, Pattern, {}}),
                                    jpeg2000 = {0,   0,    0,    0x0C, 'j',  'P', ' ',
                                                ' ', '\r', '\n', 0x87, '\n', 0,   0};
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        const QImage& Expected;
    } cases[] = {
        {"is32-masked.icns",
         IcnsBytes({{"is32", IcnsRunLengthData(masked16, false)}, {"s8mk", Channel(masked16, 3)}}), masked16},
        {"it32-masked",
         IcnsBytes({{"t8mk", Channel(masked128, 3)}, {"it32", IcnsRunLengthData(masked128, true)}}),
         masked128},
        {"il32-mask-of-another-side.icns",
         IcnsBytes({{"il32", IcnsRunLengthData(opaque32, false)}, {"s8mk", Channel(masked16, 3)}}), opaque32},
        {"argb.icns", IcnsBytes({{"ic04", IcnsRunLengthData(masked16, false, true)}}), masked16},
        {"largest-after-png.icns",
         IcnsBytes(
             {{"icp4", png}, {"ih32", IcnsRunLengthData(masked48, false)}, {"h8mk", Channel(masked48, 3)}}),
         masked48},
        {"mask-outside-the-tile.icns",
         IcnsBytes({{"s8mk", Channel(masked16, 3)},
                    {"tile", IcnsEntryBytes({{"is32", IcnsRunLengthData(opaque16, false)}})}}),
         opaque16},
        {"png-beside-jpeg-2000.icns", IcnsBytes({{"ic10", jpeg2000}, {"icp4", png}}), png16},
        {"il32-raw-masked.icns",
         IcnsBytes({{"il32", IcnsRawData(masked32, 0)}, {"l8mk", Channel(masked32, 3)}}), masked32},
        {"is32-raw", IcnsBytes({{"is32", IcnsRawData(opaque16, 0x5A)}}), opaque16},
        {"it32-raw-masked.icns",
         IcnsBytes({{"t8mk", Channel(masked128, 3)}, {"it32", IcnsRawData(masked128, 0xFF)}}), masked128},
        {"raw-in-a-tile.icns",
         IcnsBytes({{"tile", IcnsEntryBytes(
                                 {{"l8mk", Channel(masked32, 3)}, {"il32", IcnsRawData(masked32, 0x80)}})}}),
         masked32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        source = QFile::encodeName(dir.filePath(c.Name));
        ::WriteFile(QFile::decodeName(source), c.Bytes);
        QImage image;
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Cached)
            << log.Entries().filter(c.Name).join(" / ").toStdString();
        const QImage got = image.convertToFormat(QImage::Format_RGBA8888);
        EXPECT_EQ(got.size(), c.Expected.size());
        if (got.size() != c.Expected.size()) continue;
        int wrong = 0;
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x)
                if (got.pixel(x, y) != c.Expected.pixel(x, y) && ++wrong <= 3)
                    ADD_FAILURE() << "at " << x << "," << y << ": " << std::hex << got.pixel(x, y) << " for "
                                  << c.Expected.pixel(x, y);
        EXPECT_EQ(wrong, 0);
    }
}

// An ICNS picture whose run-length data or mask its entry cuts short, or whose run runs past its channel,
// gets no thumbnail, as do one of JPEG 2000 pictures only, one of no picture read here, and a file shorter
// than its header says, though its cut falls in an entry after a picture that reads; each with the reason
// logged.
TEST_F(ThumbnailCache, IcnsPicturesCutShortOrNotReadHereGetNone) {
    const QImage picture16 = RgbaPicture(16, Pattern, nullptr),
                 picture128 = RgbaPicture(128, Pattern, nullptr),
                 argb32 = RgbaPicture(32, Pattern, MaskPattern);
    const auto cut = [](std::vector<std::uint8_t> bytes, std::size_t keep) {
        bytes.resize(keep);
        return bytes;
    };
    const std::vector<std::uint8_t> is32 = IcnsRunLengthData(picture16, false),
                                    it32 = IcnsRunLengthData(picture128, true),
                                    argb = IcnsRunLengthData(argb32, false, true);
    // Two runs of 130 bytes for a red channel of 256 pixels.
    const std::vector<std::uint8_t> overrun = {0xFF, 1, 0xFF, 2, 0xFF, 3};
    const char* const kCut = "The ICNS run-length data is cut short";
    const char* const kShorter = "The ICNS file is shorter than its header says";
    // Cut past the first bytes of its last entry's data, which the walk looks at.
    const auto shortBy = [](std::vector<std::uint8_t> bytes, std::size_t less) {
        bytes.resize(bytes.size() - less);
        return bytes;
    };
    std::vector<std::uint8_t> jpeg2000 = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
    jpeg2000.resize(200, 0x33);
    const std::vector<std::uint8_t> argb32Runs = IcnsRunLengthData(argb32, false);
    const struct {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        const char* Reason;
    } cases[] = {
        {"is32-cut.icns", IcnsBytes({{"is32", cut(is32, is32.size() * 2 / 3)}}), kCut},
        {"is32-cut-in-a-literal", IcnsBytes({{"is32", cut(is32, is32.size() - 3)}}), kCut},
        {"is32-cut-masked.icns", IcnsBytes({{"is32", cut(is32, 100)}, {"s8mk", Channel(picture16, 0)}}),
         kCut},
        {"it32-cut.icns", IcnsBytes({{"it32", cut(it32, it32.size() / 2)}}), kCut},
        {"it32-cut-in-its-lead.icns", IcnsBytes({{"it32", {0, 0}}}), kCut},
        {"argb-cut.icns", IcnsBytes({{"ic05", cut(argb, argb.size() - 40)}}), kCut},
        {"is32-overrun.icns", IcnsBytes({{"is32", overrun}}), "An ICNS run runs past its channel"},
        {"mask-cut.icns", IcnsBytes({{"is32", is32}, {"s8mk", std::vector<std::uint8_t>(255, 9)}}),
         "The ICNS mask is cut short"},
        {"jpeg-2000.icns",
         IcnsBytes({{"ic10", {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n', 0, 0, 0, 0}},
                    {"ic09", {0xFF, 0x4F, 0xFF, 0x51, 0, 0}}}),
         "The ICNS file's pictures are JPEG 2000, not read here"},
        {"version-only.icns", IcnsBytes({{"icnV", {0x42, 0, 0, 0}}}), "No ICNS picture of a kind read here"},
        {"cut-in-a-jpeg-2000-entry.icns", shortBy(IcnsBytes({{"is32", is32}, {"ic10", jpeg2000}}), 50),
         kShorter},
        {"cut-in-a-mask-of-another-side",
         shortBy(IcnsBytes({{"is32", is32}, {"l8mk", std::vector<std::uint8_t>(1024, 7)}}), 500), kShorter},
        {"cut-in-a-smaller-png.icns",
         shortBy(IcnsBytes({{"il32", argb32Runs}, {"icp4", PngBytes({16, 16, 2, 8, Pattern, {}})}}), 20),
         kShorter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        source = QFile::encodeName(dir.filePath(c.Name));
        ::WriteFile(QFile::decodeName(source), c.Bytes);
        QImage image;
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
        EXPECT_TRUE(image.isNull());
        EXPECT_EQ(log.Entries().filter(QString("/") + c.Name + ". " + c.Reason).size(), 1)
            << log.Entries().filter(c.Name).join(" / ").toStdString();
    }
}

// An ICNS PNG entry whose header gives a side no picture has (0, or past 2^31 - 1) gets the file no
// thumbnail, its sides named, before or after the 16 x 16 picture beside it: two sides of 0xFFFFFFFF are
// never multiplied into a signed count, which wraps to a negative size and leaves the picture beside them
// drawn.
TEST_F(ThumbnailCache, AnIcnsPngEntryWhoseSidesAreNoPicturesGetsNone) {
    const std::vector<std::uint8_t> is32 = IcnsRunLengthData(RgbaPicture(16, Pattern, nullptr), false),
                                    png = PngBytes({16, 16, 2, 8, Pattern, {}});
    const struct {
        std::uint32_t Width, Height;
        bool First;
    } cases[] = {
        {0xFFFFFFFF, 0xFFFFFFFF, true},
        {0xFFFFFFFF, 0xFFFFFFFF, false},
        {0xFFFFFFFF, 0x80000001, false},
        {0x80000000, 0x80000000, true},
        {1, 0xFFFFFFFF, false},
        {0, 16, true},
        {16, 0, false},
    };
    for (const auto& c : cases) {
        const QString sides = QString("%1x%2").arg(c.Width).arg(c.Height);
        const QString name = "sides-" + sides + (c.First ? "-first.icns" : "-last.icns");
        SCOPED_TRACE(name.toStdString());
        const std::pair<const char*, std::vector<std::uint8_t>> bad{"ic08",
                                                                    PngWithSides(png, c.Width, c.Height)},
            good{"is32", is32};
        source = QFile::encodeName(dir.filePath(name));
        ::WriteFile(QFile::decodeName(source), c.First ? IcnsBytes({bad, good}) : IcnsBytes({good, bad}));
        QImage image;
        EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
        EXPECT_TRUE(image.isNull());
        EXPECT_EQ(log.Entries()
                      .filter("/" + name + ". An ICNS PNG entry's sides are no picture's: " + sides)
                      .size(),
                  1)
            << log.Entries().filter(name).join(" / ").toStdString();
    }
}

// An ICNS entry whose length is 0, or shorter than its own header, ends the walk as damaged at once, wherever
// it lies: no thumbnail, the reason logged, the child done well within its bound.
TEST_F(ThumbnailCache, AnIcnsEntryShorterThanItsHeaderIsRefusedAtOnce) {
    const auto raw = [](std::vector<std::uint8_t> body) {
        std::vector<std::uint8_t> out = {'i', 'c', 'n', 's',
                                         0,   0,   0,   static_cast<std::uint8_t>(8 + body.size())};
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    std::vector<std::uint8_t> afterPng =
        IcnsBytes({{"ic08", PngBytes({16, 16, 2, 8, Pattern, {}})}, {"abcd", {}}});
    afterPng[afterPng.size() - 1] = 0; // the last entry's length: 0
    const QStringList names = {"zero.icns", "four", "zero-in-tile.icns", "zero-after-png.icns"};
    ::WriteFile(dir.filePath(names[0]), raw({'i', 'c', '0', '8', 0, 0, 0, 0}));
    ::WriteFile(dir.filePath(names[1]), raw({'i', 'c', '0', '8', 0, 0, 0, 4, 1, 2, 3, 4}));
    ::WriteFile(dir.filePath(names[2]),
                raw({'t', 'i', 'l', 'e', 0, 0, 0, 16, 'i', 'c', '0', '8', 0, 0, 0, 0}));
    ::WriteFile(dir.filePath(names[3]), afterPng);
    const std::vector<TChildThumbnail> made = ThumbnailsInChild(dir.path(), names, "0", 60000);
    ASSERT_EQ(made.size(), static_cast<std::size_t>(names.size()))
        << (made.empty() ? "no output" : made[0].Outcome);
    for (int i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i].toStdString());
        EXPECT_EQ(made[i].Outcome, std::to_string(static_cast<int>(TThumbnailOutcome::Error)));
        EXPECT_EQ(made[i].Digest, "none");
        EXPECT_TRUE(made[i].Logged.find("An ICNS entry is shorter than its header") != std::string::npos)
            << made[i].Logged;
    }
}

// A bitmap whose oldest header gives a 16-bit height of 0xFFF0, which Qt's reader takes for 16 rows
// top-down, is read at another size than its header gives: no thumbnail.
TEST_F(ThumbnailCache, APictureQtReadsAtAnotherSizeThanItsHeaderGetsNone) {
    source = QFile::encodeName(dir.filePath("core.bmp"));
    ::WriteFile(QFile::decodeName(source), CoreBitmapBytes(16, 0xFFF0));
    QImage image;
    EXPECT_EQ(Extract(image), TThumbnailOutcome::Error);
    EXPECT_EQ(log.Entries().filter("core.bmp").filter("Read at 16x16, its header gives 16x65520").size(), 1);
    source = QFile::encodeName(dir.filePath("core16.bmp"));
    ::WriteFile(QFile::decodeName(source), CoreBitmapBytes(16, 16));
    EXPECT_EQ(Extract(image), TThumbnailOutcome::Cached);
}

// Scaled while it is decoded: the smallest eighth whose longer side reaches the side asked for, never more
// than the picture; a decode whose cancel is set ends as damaged data does.
TEST(ThumbnailJpeg, ScaledByEighthsAndCancelled) {
    const struct {
        int Width, Height, Side;
        QSize Decoded;
    } cases[] = {
        {4000, 3000, 128, {500, 375}}, {300, 200, 128, {150, 100}}, {100, 80, 128, {100, 80}},
        {1001, 333, 256, {376, 125}},  {256, 256, 128, {128, 128}}, {257, 100, 128, {129, 50}},
    };
    QTemporaryDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Width);
        const QString path = dir.filePath("p.jpg");
        ::WriteFile(path, JpegBytes(c.Width, c.Height, 3, Pattern));
        std::string reason;
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            OpenImageFile(QFile::encodeName(path), reason), std::fclose);
        ASSERT_TRUE(file);
        TDecodeMemory memory(1 << 30);
        TDecodeMemory::TReservation reservation(memory);
        TPixelRows rows;
        DecodeJpeg(file.get(), kMaxImagePixels, reservation, rows, {c.Side, nullptr});
        EXPECT_EQ(QSize(rows.Width, rows.Height), c.Decoded);
        std::rewind(file.get());
        const std::atomic<bool> cancelled{true};
        TDecodeMemory::TReservation again(memory);
        try {
            DecodeJpeg(file.get(), kMaxImagePixels, again, rows, {c.Side, &cancelled});
            ADD_FAILURE() << "decoded though cancelled";
        } catch (const EImageDecode& e) {
            EXPECT_STREQ(e.what(), "Cancelled");
        }
    }
}

// Fit into S = 128: reduced by the larger side, never enlarged.
TEST(DrawThumbnail, Fit) {
    const struct {
        QSize In, Out;
    } cases[] = {
        {{256, 192}, {128, 96}},  {{100, 80}, {100, 80}},  {{128, 128}, {128, 128}},
        {{300, 300}, {128, 128}}, {{192, 256}, {96, 128}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TScanDrawGrid::FitThumbnail(c.In.width(), c.In.height(), 128), c.Out) << c.In.width();
}
