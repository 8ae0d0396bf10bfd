// The scan item: names and keys, its row in table TF and the frame rows in
// TVSH, comparisons and bit rates.
#include "ScanModelTestSupport.h"
#include "TestSupport.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "fingerprint/Videohash.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace modeltest;

namespace {

// A scan's services in a temporary folder, as the harness makes them.
struct TDBFixture {
    // The services open their database inside this folder, so dir must be declared, and therefore
    // constructed, before services.
    QTemporaryDir dir;
    // Gathers log entries; Finish hands them back as text for the obsolete-row tests to filter.
    TTestLog log;
    TScanServices services{dir.path()};
    // Points into services, so it is valid only while the fixture lives.
    TDBLiteDesc* const desc = &services.DB();

    // Each test using the fixture first checks that the database opened.
    TDBFixture() { EXPECT_EQ(services.Opened(), dbrOk); }
    TScanEnv Env() const { return services.Env(); }
    // Inserts one frame row (file id, time, hash) under the TVSH write lock. A failed ASSERT
    // returns from this helper only, not from the calling test.
    void AddFrame(std::uint32_t fileId, std::uint32_t timeMs, std::uint32_t hash) {
        const TDBVSHRow r{fileId, timeMs, hash};
        TDBWriteGuard guard(desc->TVSH->Lock);
        ASSERT_NE(desc->TVSH->InsertRow(&r, 0, false), nullptr);
    }
    // Looks up the first row with this file id; the count it writes back is what the tests read as
    // the number of frame rows for that file.
    std::uint64_t FramesOf(std::uint32_t fileId) {
        TDBReadGuard guard(desc->TVSH->Lock);
        std::uint64_t count = 0;
        desc->TVSH->FindRowNth(TVSHColumn::FileId, fileId, 0, &count);
        return count;
    }
    // True when TF holds a row whose key column equals key, read under TF's read lock.
    bool HasRow(const TDBLiteKey256& key) {
        TDBReadGuard guard(desc->TF->Lock);
        return desc->TF->FindRow(TFColumn::Key, key) != nullptr;
    }
};

// Copies the first 16 bytes of the hex digest into the key and sets byte 24 to kind; every other
// byte keeps the key's default. hex must give at least 16 bytes.
TDBLiteKey256 KeyOfHex(const char* hex, std::uint8_t kind) {
    TDBLiteKey256 key;
    const QByteArray digest = QByteArray::fromHex(hex);
    std::memcpy(key.Bytes.data(), digest.constData(), 16);
    key.Bytes[24] = kind;
    return key;
}

// A file time at a local wall-clock moment.
TFileTime LocalFileTime(int year, int month, int day, int hour, int minute) {
    // Qt::LocalTime makes the moment local, so day boundaries in MatchesCriteria fall where the
    // local clock puts them.
    const QDateTime local(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
    // 11644473600 seconds move the origin from 1970 to 1601, and 10,000,000 turns seconds into
    // 100-nanosecond units.
    return static_cast<TFileTime>(local.toSecsSinceEpoch() + 11644473600LL) * 10000000ull;
}

void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    // A failed open returns from this helper only; the caller then finds no such file.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

TScanParams Itinerant() {
    TScanParams p;
    // On an itinerant file system the tests below see keys taken from inode and device, and a
    // missing file throws.
    p.ItinerantFileSystem = 1;
    return p;
}

TScanCriteria NameCriteria() {
    TScanCriteria c;
    // Turning all four name flags on makes items keep NameParts.
    c.FileName = c.FileExt = c.AnyProperty = c.NameOrExt = 1;
    return c;
}

} // namespace

TEST(ScanItem, NameParts) {
    // The extension starts at the last dot, so "Archive.Tar.GZ" has base "archive.tar". A name
    // without a dot has an empty extension, ".profile" has an empty base, and "name." keeps "." as
    // its extension. Parts are lower-cased while Name keeps its case.
    struct {
        const char* name;
        const char* lower;
        const char* base;
        const char* extension;
    } const cases[] = {
        {"Archive.Tar.GZ", "archive.tar.gz", "archive.tar", ".gz"},
        {"readme", "readme", "readme", ""},
        {".profile", ".profile", "", ".profile"},
        {"name.", "name.", "name", "."},
        {"a\\b:c.TXT", "a\\b:c.txt", "a\\b:c", ".txt"}, // legal in a Linux name
    };
    TScanFixture fx(mtAnyFile, {}, NameCriteria());
    for (const auto& c : cases) {
        const TScanItem* item = fx.Item(c.name, 1);
        ASSERT_NE(item->File.NameParts, nullptr);
        EXPECT_EQ(item->File.NameParts->LowerName, c.lower) << c.name;
        EXPECT_EQ(item->File.NameParts->BaseName, c.base) << c.name;
        EXPECT_EQ(item->File.NameParts->Extension, c.extension) << c.name;
        EXPECT_EQ(item->File.Name, c.name);
    }
    // Without a name criterion no parts are kept.
    TScanFixture plain;
    EXPECT_EQ(plain.Item("a.jpg", 1)->File.NameParts, nullptr);
}

TEST(ScanItem, FullNameIsLowerCaseAndThePathKeepsTheRealBytes) {
    TScanFixture fx;
    const TScanItem* item = fx.Item("IMG_0001.JPG", 1, "/Photos");
    // The full name lower-cases folder and name alike, while GetFilePath keeps the bytes used to
    // open the file; Folder is stored lower-cased too.
    EXPECT_EQ(GetFullFileName(item->File), "/photos/img_0001.jpg");
    EXPECT_EQ(GetFilePath(item->File), "/Photos/IMG_0001.JPG");
    EXPECT_EQ(item->File.Folder, "/photos");
}

// Names that are not UTF-8 stay distinct as text and still open.
TEST(ScanItem, NamesThatAreNotUtf8) {
    // Two different stray bytes map to two different texts, and neither becomes the encoded
    // replacement character; valid UTF-8 reads as usual.
    EXPECT_NE(PathText("caf\xe9.jpg"), PathText("caf\xe8.jpg"));
    EXPECT_NE(PathText("caf\xe9.jpg"), PathText("caf\xef\xbf\xbd.jpg"));
    EXPECT_EQ(PathText("caf\xc3\xa9.jpg"), QString::fromUtf8("caf\xc3\xa9.jpg"));
    EXPECT_EQ(PathText("a\xed\xa0\x80").size(), 4); // an encoded surrogate is three stray bytes

    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    const QByteArray raw = "caf\xe9.jpg";
    // The file is made with POSIX open from raw bytes because the name has no UTF-8 form to hand
    // to QFile.
    const int fd = ::open((folder + "/" + raw).constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    TScanFixture fx(mtImage, Itinerant());
    const TScanItem* item = fx.Item(raw, 0, folder);
    struct stat info {};
    // GetFilePath must give the raw bytes, or stat could not find the file.
    ASSERT_EQ(stat(GetFilePath(item->File).constData(), &info), 0);
    // On an itinerant file system the key is built from the file's inode and device, here taken
    // from stat.
    EXPECT_EQ(item->File.FileKey().Bytes, FileKeyOfIdentity(info.st_ino, VolumeIdOf(info.st_dev)).Bytes);
    // A default fixture keys by path, so two raw names one byte apart give two keys.
    TScanFixture byPath;
    EXPECT_NE(byPath.Item(raw, 0, folder)->File.FileKey().Bytes,
              byPath.Item("caf\xe8.jpg", 0, folder)->File.FileKey().Bytes);
    ::unlink((folder + "/" + raw).constData()); // QDir cannot name it to remove it
}

TEST(ScanItem, PathKeyIsTheMd5OfTheFullName) {
    TScanFixture fx;
    const TScanItem* item = fx.Item("IMG_0001.JPG", 1, "/photos");
    // On a case-sensitive volume this key differs from the folded one below, although
    // GetFullFileName reads the same for both.
    EXPECT_EQ(item->File.FileKey().Bytes, KeyOfHex("73e4f564f4012a959644cdb9c9c63a2b", 1).Bytes);

    // Folded only on a case-insensitive volume, where both listings give one key.
    TFoundFile upper = fx.Found("IMG_0001.JPG", 1, "/PHOTOS");
    TFoundFile lower = fx.Found("img_0001.jpg", 1, "/photos");
    upper.CaseInsensitiveVolume = lower.CaseInsensitiveVolume = 1;
    const TDBLiteKey256 folded = KeyOfHex("7cdd54a7f5ecde6a8cd351b1c7cbd65a", 1);
    EXPECT_EQ(fx.pool->AddItem(0, upper)->File.FileKey().Bytes, folded.Bytes);
    EXPECT_EQ(fx.pool->AddItem(0, lower)->File.FileKey().Bytes, folded.Bytes);
}

// Items made one after another, as a walk makes them, whose folder, folder text or
// volume changes from one to the next: each key is the one of its whole path.
TEST(ScanItem, PathKeysOfConsecutiveItemsFollowTheirFolders) {
    TScanFixture fx;
    const struct {
        const char* folder;
        const char* name;
        bool caseInsensitive;
    } files[] = {
        {"/data/a", "1.jpg", false},
        {"/data/a", "2.JPG", false},
        {"/data/b", "1.jpg", false},
        {"/data/a", "1.jpg", false},
        {"/data/a", "1.jpg", true},
        {"/data/A", "1.JPG", true},
        {"/data/A", "1.JPG", false},
        {"", "root.jpg", false},
        {"/data/caf\xe9", "x.jpg", false},
        {"/data/caf\xc3\xa9/a-long-folder-name-that-crosses-a-block", "\xc3\x89t\xc3\xa9.jpg", true},
        {"/data/caf\xc3\xa9/a-long-folder-name-that-crosses-a-block", "\xc3\x89t\xc3\xa9.jpg", false},
    };
    for (const auto& f : files) {
        // Neighbouring entries differ in folder, folder text, case or case flag, so a key carried
        // over from the previous item would show as a mismatch.
        TFoundFile found = fx.Found(f.name, 1, f.folder);
        found.CaseInsensitiveVolume = f.caseInsensitive;
        const TScanItem* item = fx.pool->AddItem(0, found);
        // The expected key hashes the folder text, a slash and the name; an empty folder gives
        // "/root.jpg".
        const UnicodeString path = PathText(f.folder) + "/" + PathText(f.name);
        EXPECT_EQ(item->File.FileKey().Bytes, FileKeyOfPath(path, f.caseInsensitive).Bytes)
            << f.folder << "/" << f.name << " " << f.caseInsensitive;
    }
    // The key of a path in pieces is the key of the whole.
    EXPECT_EQ(FileKeyOfPath(FolderKeyDigest("/Photos", true), "A.JPG", true).Bytes,
              FileKeyOfPath("/photos/a.jpg", false).Bytes);
}

// On a case-sensitive file system these are two files: two rows, two fingerprints.
TEST(ScanItem, NamesDifferingInCaseGetTwoRows) {
    TDBFixture db;
    TScanFixture fx(db.Env());
    TScanItem* upper = fx.Item("A.jpg", 10);
    TScanItem* lower = fx.Item("a.jpg", 10);
    // The default volume is case-sensitive, so the two spellings get two keys.
    ASSERT_NE(upper->File.FileKey().Bytes, lower->File.FileKey().Bytes);
    ASSERT_TRUE(upper->CreateRow(false));
    ASSERT_TRUE(lower->CreateRow(false));
    // Each row gets its own file id.
    EXPECT_NE(upper->Row.FileId, lower->Row.FileId);
    std::uint8_t hashA[128], hashB[128];
    std::memset(hashA, 0xAA, sizeof hashA);
    std::memset(hashB, 0xBB, sizeof hashB);
    {
        TDBWriteGuard guard(db.desc->TF->Lock);
        // A different 128-byte fingerprint is written to each row, reached by its row id.
        db.desc->TF->SetFieldBytes(db.desc->TF->File->RowPointer(upper->RowId), TFColumn::Hash, hashA);
        db.desc->TF->SetFieldBytes(db.desc->TF->File->RowPointer(lower->RowId), TFColumn::Hash, hashB);
    }
    // Fresh items find their rows by key alone, and each must read back its own fingerprint.
    TScanItem* upperAgain = fx.Item("A.jpg", 10);
    TScanItem* lowerAgain = fx.Item("a.jpg", 10);
    upperAgain->LoadRow();
    lowerAgain->LoadRow();
    EXPECT_EQ(std::memcmp(upperAgain->Row.Hash, hashA, 128), 0);
    EXPECT_EQ(std::memcmp(lowerAgain->Row.Hash, hashB, 128), 0);
}

TEST(ScanItem, SymbolicLinkTakesItsTargetsIdentity) {
    QTemporaryDir dir;
    const QByteArray folder = QFile::encodeName(dir.path());
    WriteFile(dir.path() + "/target.jpg", QByteArray(5000, 'x'));
    // lstat gives the link's own size, which is the length of the target path, not 5000.
    ASSERT_EQ(symlink((folder + "/target.jpg").constData(), (folder + "/link.jpg").constData()), 0);
    struct stat target {
    }, link{};
    ASSERT_EQ(stat((folder + "/target.jpg").constData(), &target), 0);
    ASSERT_EQ(lstat((folder + "/link.jpg").constData(), &link), 0);

    TScanFixture fx(mtImage, Itinerant());
    // The entry keeps the link's size, then carries the link attribute, the final path and the
    // target's size, as a walk would report them.
    TFoundFile found = fx.Found("link.jpg", static_cast<std::uint64_t>(link.st_size), folder);
    found.Attributes = kFileAttributeReparsePoint;
    found.FinalPath = folder + "/target.jpg";
    found.Size = static_cast<std::uint64_t>(target.st_size);
    const TScanItem* item = fx.pool->AddItem(0, found);
    // The key comes from the target's inode and device, so the link and the target are one file to
    // the scan.
    EXPECT_EQ(item->File.FileKey().Bytes, FileKeyOfIdentity(target.st_ino, VolumeIdOf(target.st_dev)).Bytes);
    EXPECT_EQ(item->File.FileKey().Bytes, fx.Item("target.jpg", 5000, folder)->File.FileKey().Bytes);
    ASSERT_NE(item->File.FinalPath, nullptr);
    EXPECT_EQ(*item->File.FinalPath, folder + "/target.jpg");
    // Readers open without following links: the contents are read through the target.
    EXPECT_EQ(GetFilePath(item->File), folder + "/link.jpg");
    EXPECT_EQ(GetContentPath(item->File), folder + "/target.jpg");
    // FindSize keeps the size the listing gave; RealSize holds the target's 5000 bytes.
    EXPECT_EQ(item->File.FindSize, static_cast<std::uint64_t>(link.st_size));
    EXPECT_EQ(item->File.RealSize, 5000u);
    // Without the link attribute no final path is kept.
    EXPECT_EQ(fx.Item("target.jpg", 5000, folder)->File.FinalPath, nullptr);
    EXPECT_EQ(GetContentPath(fx.Item("target.jpg", 5000, folder)->File), folder + "/target.jpg");
}

TEST(ScanItem, DeletedFileGivesNoItem) {
    QTemporaryDir dir;
    TScanFixture fx(mtImage, Itinerant());
    try {
        // In itinerant mode a missing file throws while the item is made; the fields below give
        // where and why.
        fx.Item("gone.jpg", 1, QFile::encodeName(dir.path()));
        FAIL() << "no exception";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "ScanItem");
        EXPECT_EQ(e.Line, 280);
        EXPECT_EQ(e.FunctionName, "GetFileAttributesW");
        EXPECT_EQ(e.Message, "Cannot access to file.");
        EXPECT_EQ(e.Level, llInfoData);
        EXPECT_TRUE(e.Detail.endsWith("/gone.jpg"));
    }
    // The failed add leaves no item in the pool.
    EXPECT_EQ(fx.pool->GetItemCount(), 0);
}

TEST(ScanItem, NameLowerKeepsFifteenUnits) {
    struct {
        const char* name;
        const char* stored;
    } const cases[] = {
        {"Short.JPG", "short.jpg"},
        {"ExactlyFifteen1", "exactlyfifteen1"},
        {"SixteenCharsLong", "sixteencharslon"},
        {"AVeryLongFileName.JPG", "averylongfilena"},
    };
    // NameLower holds 15 characters and a terminator: "SixteenCharsLong" loses its last letter,
    // while "ExactlyFifteen1" fits whole.
    TDBFixture db;
    TScanFixture fx(db.Env());
    for (const auto& c : cases) {
        TScanItem* item = fx.Item(c.name, 1);
        ASSERT_TRUE(item->CreateRow(false));
        TDBTFRow stored{};
        {
            TDBReadGuard guard(db.desc->TF->Lock);
            db.desc->TF->ReadRow(db.desc->TF->File->RowPointer(item->RowId), &stored);
        }
        EXPECT_EQ(QString::fromUtf16(stored.NameLower), c.stored) << c.name;
        // Index 15 is 0 even for names of 15 or more characters, so the stored text always ends
        // within the field.
        EXPECT_EQ(stored.NameLower[15], 0) << c.name;
    }
}

TEST(ScanItem, MatchesCriteria) {
    struct TCase {
        std::uint8_t name, ext, size, date;
        const char *a, *b;
        std::uint64_t sizeA, sizeB;
        TFileTime timeA, timeB;
        bool expected;
    };
    // Morning and evening share a local date; nextDay is an hour after evening but falls on the
    // next date.
    const TFileTime morning = LocalFileTime(2024, 3, 10, 8, 15);
    const TFileTime evening = LocalFileTime(2024, 3, 10, 23, 30);
    const TFileTime nextDay = LocalFileTime(2024, 3, 11, 0, 30);
    // With name and extension on, names equal but for case match despite different sizes; two
    // names with no extension match on extension alone; on name alone "readme" matches
    // "readme.txt" by base. The date compares the local day, so an hour across midnight fails;
    // size needs equal sizes; with no criterion, everything matches.
    const TCase cases[] = {
        {1, 1, 0, 0, "Photo.JPG", "photo.jpg", 1, 2, morning, morning, true},
        {0, 1, 0, 0, "a.jpg", "a.jpeg", 1, 1, morning, morning, false},
        {0, 1, 0, 0, "readme", "license", 1, 1, morning, morning, true},
        {1, 0, 0, 0, "readme", "readme.txt", 1, 1, morning, morning, true},
        {1, 0, 0, 0, "readme", "license", 1, 1, morning, morning, false},
        {0, 0, 0, 1, "a", "b", 1, 1, morning, evening, true},
        {0, 0, 0, 1, "a", "b", 1, 1, evening, nextDay, false},
        {0, 0, 1, 0, "a", "b", 1, 2, morning, morning, false},
        {0, 0, 1, 0, "a", "b", 7, 7, morning, nextDay, true},
        {0, 0, 0, 0, "a.jpg", "b.png", 1, 2, morning, nextDay, true},
    };
    for (const TCase& c : cases) {
        TScanCriteria criteria;
        criteria.FileName = c.name;
        criteria.FileExt = c.ext;
        criteria.FileSize = c.size;
        criteria.FileDate = c.date;
        // The aggregate flags follow from the four, as a caller would set them.
        criteria.AnyProperty = c.name || c.ext || c.size || c.date;
        criteria.NameOrExt = c.name || c.ext;
        TScanFixture fx(mtAnyFile, {}, criteria);
        // Different folders, so only the compared properties can make the two items match.
        TFoundFile fa = fx.Found(c.a, c.sizeA, "/one");
        TFoundFile fb = fx.Found(c.b, c.sizeB, "/two");
        fa.LastWriteTime = c.timeA;
        fb.LastWriteTime = c.timeB;
        const TScanItem* a = fx.pool->AddItem(0, fa);
        const TScanItem* b = fx.pool->AddItem(0, fb);
        EXPECT_EQ(TScanItem::MatchesCriteria(*a, *b), c.expected) << c.a << " / " << c.b;
    }
}

TEST(ScanItem, GetBitRate) {
    struct TCase {
        TMediaType pool;
        std::uint64_t size;
        std::int32_t storedBitRate;
        std::uint32_t durationMs;
        std::int16_t width, height;
        std::uint8_t bitsPerPixel;
        std::int32_t expected;
    };
    // Video: 10,000,000 bytes over 100 s gives 10,000,000 × 8 / 100 = 800,000 bits per second;
    // audio, 1,000,000 bytes over 10 s, gives the same, and zero duration gives 0. For images the
    // value is 10,000 times the file's bits over the raw bits: 3,000,000 × 8 against 1000 × 1000 ×
    // 24 gives 10,000, half that size 5,000, and 1000 × 8 against 40000 × 1 × 8 gives 250. A zero
    // width or depth gives 10,000.
    const TCase cases[] = {
        {mtVideo, 10000000, 0, 100000, 0, 0, 0, 800000},
        {mtVideo, 10000000, 1234, 100000, 0, 0, 0, 1234}, // a stored rate wins
        {mtVideo, 10000000, 0, 0, 0, 0, 0, 0},
        {mtAudio, 1000000, 0, 10000, 0, 0, 0, 800000},
        {mtAnyFile, 5000, 0, 0, 0, 0, 0, 10000},
        {mtImage, 3000000, 0, 0, 1000, 1000, 24, 10000},
        {mtImage, 1500000, 0, 0, 1000, 1000, 24, 5000},
        {mtImage, 1500000, 0, 0, 0, 1000, 24, 10000},
        {mtImage, 1500000, 0, 0, 1000, 1000, 0, 10000},
        {mtImage, 1000, 0, 0, -25536, 1, 8, 250}, // width 40000 is unsigned
        {mtText, 1000, 0, 0, 0, 0, 0, 0},
    };
    for (const TCase& c : cases) {
        // Each case gets a fresh fixture, since the pool type decides which formula applies.
        TScanFixture fx(c.pool);
        TScanItem* item = fx.Item("f", c.size);
        item->Row.BitRate = c.storedBitRate;
        item->Row.DurationMs = c.durationMs;
        item->Row.Width = c.width;
        item->Row.Height = c.height;
        item->Row.BitsPerPixel = c.bitsPerPixel;
        EXPECT_EQ(item->GetBitRate(), c.expected) << "pool " << int(c.pool) << " size " << c.size;
    }
}

TEST(ScanItem, RowLifecycleAndStatus) {
    TDBFixture db;
    TScanFixture fx(db.Env());
    TScanItem* item = fx.Item("a.jpg", 100);
    // A new item with no row is workable.
    EXPECT_TRUE(item->IsWorkable());
    item->Row.Status = isWorkerDied;
    EXPECT_TRUE(item->IsWorkable()); // no row: the copy does not count
    // With no row for the key, LoadRow leaves the row id at 0.
    item->LoadRow();
    EXPECT_EQ(item->RowId, 0u);
    // CreateRow(true) makes the row; a second item with the same key cannot make another.
    ASSERT_TRUE(item->CreateRow(true));
    EXPECT_FALSE(fx.Item("a.jpg", 100)->CreateRow(false)); // the key is taken

    // This status makes the item not workable.
    item->SetStatus(isExcludedThisScan);
    EXPECT_FALSE(item->IsWorkable());
    item->SetStatus(isWorkerDied);
    // A new item finds the same row by key and loads the status written to the table.
    TScanItem* again = fx.Item("a.jpg", 100);
    again->FindRow();
    EXPECT_EQ(again->RowId, item->RowId);
    again->LoadRow();
    EXPECT_EQ(again->Row.Status, isWorkerDied); // 3 never reached the table, 1 did
    EXPECT_FALSE(again->IsWorkable());
    EXPECT_EQ(again->Row.FileId, item->Row.FileId);
}

// Items made in the room of freed ones start as new ones do: the row all zero,
// no row id, no group; the room is handed out again.
TEST(ScanItem, ItemsMadeInFreedRoomStartClean) {
    TScanFixture fx;
    constexpr int kItems = 50;
    // Each batch is made on a thread of its own, joined at once.
    const auto makeOnThread = [&](const QByteArray& prefix) {
        std::thread([&] {
            for (int i = 0; i < kItems; ++i)
                fx.Item(prefix + QByteArray::number(i) + ".jpg", 100);
        }).join();
    };
    makeOnThread("a");
    TItemList& items = fx.pool->Devices[0]->Items;
    std::set<const void*> freed;
    for (const auto& item : items) {
        // Each row is filled with 0xFF and RowId set to 7, so any room handed out again without
        // reset would show.
        std::memset(&item->Row, 0xFF, sizeof(TDBTFRow));
        item->RowId = 7;
        // Both the item's address and its row's address are recorded, for every item but the
        // first.
        if (&item != &items.front()) freed.insert({item.get(), &item->Row});
    }
    items.erase(items.begin() + 1, items.end()); // the first keeps the room from going back
    makeOnThread("b");
    std::size_t reused = 0;
    for (auto it = items.begin() + 1; it != items.end(); ++it) {
        const TScanItem& item = **it;
        // A new item adds one for reusing an old item address and one for reusing an old row
        // address.
        reused += freed.count(&item) + freed.count(&item.Row);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&item.Row);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(TDBTFRow), [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(item.RowId, 0u);
        EXPECT_EQ(item.Group, nullptr);
        EXPECT_TRUE(item.File.Name.startsWith('b'));
    }
    // Every freed address must come back in the second batch.
    EXPECT_EQ(reused, freed.size());
}

// A changed size or date deletes the row and the video's frame rows, logged.
TEST(ScanItem, ObsoleteRowIsDeletedWithItsFrames) {
    // One run changes the size; the other keeps the size and moves the write time on by one.
    for (const bool sizeChanged : {true, false}) {
        TDBFixture db;
        TScanFixture fx(db.Env(), mtVideo);
        TScanItem* old = fx.Item("clip.mkv", 1000);
        ASSERT_TRUE(old->CreateRow(false));
        const std::uint32_t fileId = old->Row.FileId;
        for (std::uint32_t t : {0u, 1000u, 2000u})
            db.AddFrame(fileId, t, 0x1111 + t);
        // A frame row of another file, which must survive the deletion.
        db.AddFrame(fileId + 100, 0, 0x2222);

        TFoundFile changed = fx.Found("clip.mkv", sizeChanged ? 1001 : 1000);
        if (!sizeChanged) changed.LastWriteTime += 1;
        // The key finds the old row, but its size or time differs, so LoadRow deletes it.
        TScanItem* item = fx.pool->AddItem(0, changed);
        item->LoadRow();
        EXPECT_EQ(item->RowId, 0u);
        // The row is gone from TF itself, not only from the item.
        EXPECT_FALSE(db.HasRow(item->File.FileKey()));
        EXPECT_EQ(db.FramesOf(fileId), 0u);
        EXPECT_EQ(db.FramesOf(fileId + 100), 1u);
        const QStringList entries = db.log.Finish();
        // Exactly one log entry reports the deletion and names the file's path.
        EXPECT_EQ(entries.filter("Obsoleted row deleted.").filter("/data/clip.mkv").size(), 1);
    }
}

TEST(ScanItem, RowReachedByIdIsNeverTested) {
    TDBFixture db;
    TScanFixture fx(db.Env());
    TScanItem* old = fx.Item("a.jpg", 100);
    ASSERT_TRUE(old->CreateRow(false));
    TScanItem* item = fx.Item("a.jpg", 555);
    // With RowId already set, LoadRow reads that row without checking size or date: the stored 100
    // stays though the item says 555, and the row is not deleted.
    item->RowId = old->RowId;
    item->LoadRow();
    EXPECT_EQ(item->RowId, old->RowId);
    EXPECT_EQ(item->Row.Size, 100u);
    EXPECT_TRUE(db.HasRow(item->File.FileKey()));
}

// Outside the video pool the frame rows are not touched; a fresh row is kept.
TEST(ScanItem, ObsoleteRowOutsideVideoAndFreshRow) {
    TDBFixture db;
    TScanFixture fx(db.Env(), mtAudio);
    TScanItem* old = fx.Item("a.mp3", 100);
    ASSERT_TRUE(old->CreateRow(false));
    db.AddFrame(old->Row.FileId, 0, 0x1234);
    TScanItem* fresh = fx.Item("a.mp3", 100);
    // Same size and date, so the row is kept.
    fresh->LoadRow();
    EXPECT_EQ(fresh->RowId, old->RowId);
    TScanItem* changed = fx.Item("a.mp3", 101);
    changed->LoadRow();
    EXPECT_EQ(changed->RowId, 0u);
    // In the audio pool the deletion leaves this file's frame row in place.
    EXPECT_EQ(db.FramesOf(old->Row.FileId), 1u);
    // After the deletion the copy still holds the old row; callers go by RowId.
    EXPECT_EQ(changed->Row.Size, 100u);
}

// A row locked by a worker stays, and so do its frames.
TEST(ScanItem, LockedObsoleteRowKeepsItsFrames) {
    TDBFixture db;
    TScanFixture fx(db.Env(), mtVideo);
    TScanItem* worker = fx.Item("clip.mkv", 1000);
    // CreateRow(true) leaves the row locked for the worker.
    ASSERT_TRUE(worker->CreateRow(true));
    db.AddFrame(worker->Row.FileId, 0, 0x1234);
    TScanItem* item = fx.Item("clip.mkv", 2000);
    // The size differs, yet the locked row is kept; only the item's row id stays 0.
    item->LoadRow();
    EXPECT_EQ(item->RowId, 0u);
    EXPECT_TRUE(db.HasRow(item->File.FileKey()));
    EXPECT_EQ(db.FramesOf(worker->Row.FileId), 1u);
    const QStringList entries = db.log.Finish();
    EXPECT_EQ(entries.filter("Obsoleted row deleted.").size(), 0);
    // The log reports the locked row once and no deletion.
    EXPECT_EQ(entries.filter("Obsoleted row locked").size(), 1);
}

TEST(ScanItem, FrameMapsLoadFromFrameRows) {
    TDBFixture db;
    TScanFixture fx(db.Env(), mtVideo);
    TScanItem* item = fx.Item("clip.mkv", 1000);
    ASSERT_TRUE(item->CreateRow(false));
    item->Row.DurationMs = 120000;
    db.AddFrame(item->Row.FileId, 3000, 0xA);
    db.AddFrame(item->Row.FileId, 6000, 0xB);
    db.AddFrame(item->Row.FileId, 3000, 0xC); // the same time again
    EXPECT_EQ(item->FrameMaps(), nullptr);
    item->LoadFrameMap(false);
    ASSERT_NE(item->FrameMaps(), nullptr);
    const TFrameMaps& maps = *item->FrameMaps();
    // Three rows give three entries by hash but only two times; at 3000 the hash of the
    // later-inserted row, 0xC, is kept.
    EXPECT_EQ(maps.TimesByHash.size(), 3u);
    EXPECT_EQ(maps.HashesByTime.size(), 2u);
    EXPECT_EQ(maps.HashesByTime.at(3000), 0xCu);
    TFramePlan plan;
    // The map's plan must equal the plan computed for the same 120,000 ms duration.
    GetFrameSamplingPlan(plan, 120000);
    EXPECT_EQ(maps.Plan.StartMs, plan.StartMs);
    EXPECT_EQ(maps.Plan.StepMs, plan.StepMs);

    db.AddFrame(item->Row.FileId, 9000, 0xD);
    item->LoadFrameMap(false); // existing maps stay as they are
    EXPECT_EQ(item->FrameMaps()->TimesByHash.size(), 3u);
    // Passing true reloads the maps, which now include the fourth row.
    item->LoadFrameMap(true);
    EXPECT_EQ(item->FrameMaps()->TimesByHash.size(), 4u);
    // Freeing drops the maps entirely.
    item->FreeFrameMap();
    EXPECT_EQ(item->FrameMaps(), nullptr);
}
