// The image pool on real files: the per-item step against the database, and
// whole scans of photographs made here, resized, re-encoded, turned, mirrored
// and made negative.
#include "scan/analysers/ScanFileImage.h"

#include "core/ExceptionEx.h"
#include "platform/Sync.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"
#include "tests/scan/analysers/ImageFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace nsScan;
using namespace analysertest;

namespace {

// A picture that looks like a photograph, 8-bit RGB rows. Written through
// libjpeg and libpng (Qt's writers would convert in Qt's thread pool, which
// the thread sanitizer cannot follow).
struct TPhoto {
    int Width = 0, Height = 0;
    std::vector<std::uint8_t> Rgb;

    TPhoto(int width, int height) : Width(width), Height(height), Rgb(std::size_t(3) * width * height) {}
    std::uint8_t& At(int x, int y, int s) { return Rgb[(std::size_t(y) * Width + x) * 3 + s]; }
    unsigned At(int x, int y, int s) const { return Rgb[(std::size_t(y) * Width + x) * 3 + s]; }
};

// Broad gradients, a few soft blobs and grain.
TPhoto Photo(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    struct Blob {
        double x, y, r, c[3];
    };
    std::vector<Blob> blobs(6);
    for (Blob& b : blobs)
        b = {unit(rng), unit(rng), 0.08 + 0.2 * unit(rng), {unit(rng), unit(rng), unit(rng)}};
    const double tilt = unit(rng) * 3.0;
    std::normal_distribution<double> grain(0.0, 6.0);
    TPhoto photo(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const double u = double(x) / width, v = double(y) / height;
            double rgb[3] = {200 * u + 30 * v, 160 * (1 - v) + 40 * std::sin(tilt * u * 6.28),
                             90 + 100 * u * v};
            for (const Blob& b : blobs) {
                const double d = std::hypot(u - b.x, v - b.y) / b.r;
                const double w = std::exp(-d * d);
                for (int k = 0; k < 3; k++)
                    rgb[k] = rgb[k] * (1 - w) + 255 * b.c[k] * w;
            }
            for (int k = 0; k < 3; k++)
                photo.At(x, y, k) = static_cast<std::uint8_t>(std::clamp(rgb[k] + grain(rng), 0.0, 255.0));
        }
    return photo;
}

// Each new pixel from old pixel from(x, y), on a picture of the given size.
template <class F> TPhoto Remap(const TPhoto& photo, int width, int height, F from) {
    TPhoto out(width, height);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const auto [ox, oy] = from(x, y);
            for (int k = 0; k < 3; k++)
                out.At(x, y, k) = static_cast<std::uint8_t>(photo.At(ox, oy, k));
        }
    return out;
}

TPhoto TurnedRight(const TPhoto& p) {
    return Remap(p, p.Height, p.Width, [&](int x, int y) { return std::pair{y, p.Height - 1 - x}; });
}

TPhoto Mirrored(const TPhoto& p) {
    return Remap(p, p.Width, p.Height, [&](int x, int y) { return std::pair{p.Width - 1 - x, y}; });
}

TPhoto Negative(TPhoto p) {
    for (std::uint8_t& v : p.Rgb)
        v = static_cast<std::uint8_t>(255 - v);
    return p;
}

// Half the size, each pixel the mean of four.
TPhoto Halved(const TPhoto& p) {
    TPhoto out(p.Width / 2, p.Height / 2);
    for (int y = 0; y < out.Height; y++)
        for (int x = 0; x < out.Width; x++)
            for (int k = 0; k < 3; k++)
                out.At(x, y, k) = static_cast<std::uint8_t>(
                    (p.At(2 * x, 2 * y, k) + p.At(2 * x + 1, 2 * y, k) + p.At(2 * x, 2 * y + 1, k) +
                     p.At(2 * x + 1, 2 * y + 1, k) + 2) /
                    4);
    return out;
}

QByteArray Bytes(const std::vector<std::uint8_t>& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

QByteArray Jpeg(const TPhoto& p, int quality) {
    return Bytes(JpegBytes(
        p.Width, p.Height, 3, [&](int x, int y, int s) { return p.At(x, y, s); }, quality));
}

QByteArray Png(const TPhoto& p) {
    TPngSpec shape;
    shape.Width = p.Width;
    shape.Height = p.Height;
    shape.Sample = [&](int x, int y, int s) { return p.At(x, y, s); };
    return Bytes(PngBytes(shape));
}

struct TImageScan : TDBFolder {
    explicit TImageScan(const TScanCriteria& criteria) : host(Env(), TScanParams{}, criteria) {
        pool = std::make_unique<TScanFileImage>(&host);
        pool->AddDevice("0-/", 2);
    }
    TScanItem* Add(const TFoundFile& found) { return pool->AddItem(0, found); }
    // Runs the pool to its end; the groups by file name, members sorted.
    std::set<std::set<QString>> Run() {
        pool->StartScan();
        EXPECT_TRUE(PumpUntil([&] { return pool->State.load() == psEnded; }, 60000));
        return GroupNameSets(*pool);
    }

    TTestHost host;
    std::unique_ptr<TScanFileImage> pool;
};

TScanCriteria Criteria(bool rotation, bool negative) {
    TScanCriteria c{};
    c.Sensibility = 3;
    c.ImageRotSym = rotation;
    c.Negative = negative;
    c.Images = c.SimilarFiles = 1;
    return c;
}

// One photograph in seven forms, another photograph, and files that are no pictures.
void AddPhotographs(TImageScan& scan) {
    const TPhoto photo = Photo(480, 360, 3);
    scan.Add(scan.Write("a.jpg", Jpeg(photo, 92)));
    scan.Add(scan.Write("b.jpg", Jpeg(photo, 60)));
    scan.Add(scan.Write("c.png", Png(photo)));
    scan.Add(scan.Write("d.jpg", Jpeg(Halved(photo), 85)));
    scan.Add(scan.Write("e.jpg", Jpeg(TurnedRight(photo), 92)));
    scan.Add(scan.Write("f.jpg", Jpeg(Mirrored(photo), 92)));
    scan.Add(scan.Write("g.png", Png(Negative(photo))));
    scan.Add(scan.Write("other.jpg", Jpeg(Photo(480, 360, 2), 92)));
    scan.Add(scan.Write("other-small.png", Png(Halved(Photo(480, 360, 5)))));
    scan.Add(scan.Write("text.jpg", "not a picture at all"));
    scan.Add(scan.Write("empty.png", ""));
    scan.Add(scan.Write("bomb.png", Bytes(PngBombBytes(30000, 30000))));
    QByteArray truncated = Jpeg(photo, 90);
    truncated.truncate(truncated.size() / 2);
    scan.Add(scan.Write("truncated.jpg", truncated));
}

} // namespace

// A picture whose file changed after its analysis leaves its group before the
// hand-over: logged, its row gone; the rest of its group and the other group stay.
TEST(ScanFileImage, AFileChangedBeforeTheHandOverLeavesItsGroup) {
    TTestLog log;
    TImageScan scan(Criteria(false, false));
    const QByteArray photo = Jpeg(Photo(320, 240, 3), 90), other = Png(Photo(320, 240, 2));
    TScanItem* changed = nullptr;
    TScanItem* kept = nullptr;
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        TScanItem* item = scan.Add(scan.Write(name, photo));
        if (name[0] == 'b') changed = item;
        if (name[0] == 'a') kept = item;
    }
    scan.Add(scan.Write("d.png", other));
    scan.Add(scan.Write("e.png", other));
    const QByteArray path = GetFilePath(changed->File);
    const TDBLiteKey256 key = changed->File.FileKey(), keptKey = kept->File.FileKey();
    const auto looks = TouchBeforeFirstRecheck(*scan.pool, {path});
    EXPECT_EQ(scan.Run(), (std::set<std::set<QString>>{{"a.jpg", "c.jpg"}, {"d.png", "e.png"}}));
    EXPECT_GE(looks->load(), 1);
    ExpectLeftItsGroup(scan, log.Entries(), path, key, keptKey, &TDBTFRow::HashSet);
}

TEST(ScanFileImage, PhotographsWithTheOptionsOff) {
    TImageScan scan(Criteria(false, false));
    AddPhotographs(scan);
    EXPECT_EQ(scan.Run(), (std::set<std::set<QString>>{{"a.jpg", "b.jpg", "c.png", "d.jpg"}}));
}

TEST(ScanFileImage, PhotographsWithRotationAndNegatives) {
    TImageScan scan(Criteria(true, true));
    AddPhotographs(scan);
    EXPECT_EQ(scan.Run(),
              (std::set<std::set<QString>>{{"a.jpg", "b.jpg", "c.png", "d.jpg", "e.jpg", "f.jpg", "g.png"}}));
}

TEST(ScanFileImage, EachOptionAlone) {
    TImageScan turned(Criteria(true, false));
    AddPhotographs(turned);
    EXPECT_EQ(turned.Run(),
              (std::set<std::set<QString>>{{"a.jpg", "b.jpg", "c.png", "d.jpg", "e.jpg", "f.jpg"}}));
    TImageScan negative(Criteria(false, true));
    AddPhotographs(negative);
    EXPECT_EQ(negative.Run(), (std::set<std::set<QString>>{{"a.jpg", "b.jpg", "c.png", "d.jpg", "g.png"}}));
}

// The step stores the hash once; an item whose row holds it is neither
// locked nor read again, even when its file has gone.
TEST(ScanFileImage, StoredHashIsReusedWithoutLockOrRead) {
    TImageScan first(Criteria(false, false));
    TScanItem* item = first.Add(first.Write("a.png", Png(Photo(64, 48, 4))));
    TScanFileImageTh worker(0, first.pool.get());
    worker.RetreiveData(item);
    const TDBTFRow stored = first.StoredRow(*item);
    EXPECT_EQ(stored.HashSet, 1);
    EXPECT_EQ(stored.InfoSet, 1);
    EXPECT_EQ(stored.Width, 64);
    EXPECT_EQ(stored.Height, 48);
    EXPECT_EQ(stored.BitsPerPixel, 24);
    EXPECT_EQ(std::memcmp(stored.Hash, item->Row.Hash, sizeof stored.Hash), 0);
    EXPECT_FALSE(first.desc->TF->UnlockRow(item->RowId, false)); // left unlocked

    // A later scan: the row is read at the start; then the file goes and the row is locked by
    // another thread. The step must neither wait for the row nor open the file.
    TScanHost host(TScanParams{}, Criteria(false, false), first.Env());
    TScanFileImage pool(&host);
    pool.AddDevice("0-/", 1);
    TScanItem* again = pool.AddItem(0, first.Write("a.png", ""));
    again->File.FindSize = item->File.FindSize;
    again->LoadRow();
    ASSERT_NE(again->RowId, 0u);
    std::promise<void> locked, done;
    std::future<void> isLocked = locked.get_future(), isDone = done.get_future();
    std::thread holder([&] {
        TDBLiteTable& tf = *first.desc->TF;
        tf.RegisterThread();
        tf.LockRow(again->RowId, 0);
        locked.set_value();
        isDone.wait();
        tf.UnlockRow(again->RowId, false);
        tf.UnregisterThread();
    });
    isLocked.wait();
    TScanFileImageTh second(0, &pool);
    second.RetreiveData(again); // waiting for the row here would never end
    done.set_value();
    holder.join();
    EXPECT_EQ(std::memcmp(again->Row.Hash, stored.Hash, sizeof stored.Hash), 0);
    EXPECT_EQ(again->Row.Width, 64);
}

// A refused picture leaves its row unlocked and without a hash; sides past
// 65535 are stored as 65535.
TEST(ScanFileImage, FailuresLeaveRowsUnlockedAndSidesSaturate) {
    TImageScan scan(Criteria(false, false));
    TScanItem* broken = scan.Add(scan.Write("broken.jpg", "text"));
    TPngSpec wide;
    wide.Width = 70000;
    wide.ColorType = 0;
    wide.BitDepth = 1;
    wide.Sample = [](int x, int, int) { return x / 3 % 2u; };
    const std::vector<std::uint8_t> wideBytes = PngBytes(wide);
    TScanItem* large = scan.Add(scan.Write(
        "wide.png", QByteArray(reinterpret_cast<const char*>(wideBytes.data()), wideBytes.size())));
    TScanFileImageTh worker(0, scan.pool.get());
    EXPECT_THROW(worker.RetreiveData(broken), ExceptionEx);
    ASSERT_NE(broken->RowId, 0u);
    EXPECT_FALSE(scan.desc->TF->UnlockRow(broken->RowId, false));
    EXPECT_EQ(scan.StoredRow(*broken).HashSet, 0);
    worker.RetreiveData(large);
    EXPECT_EQ(static_cast<std::uint16_t>(scan.StoredRow(*large).Width), 65535);
    EXPECT_EQ(scan.StoredRow(*large).Height, 16);
}

// A second scan of the same files finds the same groups from the stored
// hashes alone: the files are emptied in between (their listed sizes kept).
TEST(ScanFileImage, RescanReusesTheStoredHashes) {
    TImageScan scan(Criteria(true, true));
    AddPhotographs(scan);
    const auto groups = scan.Run();
    ASSERT_EQ(groups.size(), 1u);
    std::vector<TFoundFile> listed;
    for (TScanItem* member : scan.pool->Groups->At(0)->Items) {
        listed.push_back(scan.Write(member->File.NameBytes, ""));
        listed.back().FindSize = listed.back().Size = member->File.FindSize;
        listed.back().Stamped = false; // emptied on purpose: no look before the hand-over
    }
    scan.pool = std::make_unique<TScanFileImage>(&scan.host);
    scan.pool->AddDevice("0-/", 2);
    for (const TFoundFile& found : listed)
        scan.Add(found);
    EXPECT_EQ(scan.Run(), groups);
}

// An unlock that fails after a picture is stored is logged; the worker goes on
// with the next pictures and the scan ends with its group.
TEST(ScanFileImage, AFailingUnlockIsLoggedAndTheWorkerGoesOn) {
    for (const TUnlockFault& fault : UnlockFaults()) {
        SCOPED_TRACE(fault.name);
        TTestLog log;
        TImageScan scan(Criteria(false, false));
        FailFirstUnlockOfAFilledRow(scan, fault.raise);
        const TPhoto photo = Photo(160, 120, 3);
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg", "d.jpg"})
            scan.Add(scan.Write(name, Jpeg(photo, 90)));
        EXPECT_EQ(scan.Run(), (std::set<std::set<QString>>{{"a.jpg", "b.jpg", "c.jpg", "d.jpg"}}));
        EXPECT_TRUE(HasEntry(log.Entries(), fault.entry)) << log.Entries().join("\n").toStdString();
    }
}

// The range loop logs each share it moves to, and apart from that, that no range is left.
TEST(ScanFileImage, TheRangeLoopLogsEachNewShareAndTheEndOfTheRanges) {
    TTestLog log;
    TImageScan scan(Criteria(false, false));
    scan.Add(scan.Write("a.jpg", Jpeg(Photo(64, 48, 3), 90)));
    scan.Run();
    const QStringList entries = log.Entries();
    EXPECT_TRUE(HasEntry(entries, {"Ln:895", "Thread assigned to new TGroopPoolDevice", "GPD=0-/"}))
        << entries.join("\n").toStdString();
    EXPECT_TRUE(HasEntry(entries, {"Ln:898", "No range left: the thread ends"}));
    EXPECT_FALSE(HasEntry(entries, {"Ln:898", "Thread assigned to new TGroopPoolDevice"}));
}

namespace {

// The picture whose reading waits, and the two signals around the wait.
std::atomic<int> picturesRead{0};
int waitingPicture = 0;
TEvent* pictureReached = nullptr;
TEvent* pictureReleased = nullptr;

void WaitAtOnePicture(const TScanItem&) {
    if (++picturesRead != waitingPicture) return;
    pictureReached->SetEvent();
    pictureReleased->WaitFor(INFINITE);
}

} // namespace

// The progress counts each picture as it is done: ten pictures are one range,
// which would count only once it came back, at the end of the scan.
TEST(ScanFileImage, TreatedCountsEachPictureAsItIsDone) {
    TImageScan scan(Criteria(false, false));
    for (unsigned i = 0; i < 10; ++i)
        scan.Add(scan.Write("p" + QByteArray::number(i) + ".jpg", Jpeg(Photo(64, 48, i), 90)));
    TEvent reached, released;
    picturesRead = 0;
    waitingPicture = 6;
    pictureReached = &reached;
    pictureReleased = &released;
    ReadingFileHook = WaitAtOnePicture;
    scan.pool->StartScan();
    const bool waiting = reached.WaitFor(20000) == TWaitResult::wrSignaled;
    std::int32_t treated = 0, items = 0;
    scan.pool->GetTotals(treated, items);
    released.SetEvent();
    EXPECT_TRUE(PumpUntil([&] { return scan.pool->State.load() == psEnded; }, 60000));
    ReadingFileHook = nullptr;
    ASSERT_TRUE(waiting);
    EXPECT_EQ(items, 10);
    EXPECT_EQ(treated, 5);
    std::int32_t treatedAtEnd = 0, itemsAtEnd = 0;
    scan.pool->GetTotals(treatedAtEnd, itemsAtEnd);
    EXPECT_EQ(treatedAtEnd, 10);
}
