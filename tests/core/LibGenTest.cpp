#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/WinVersion.h"
#include "platform/Messages.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

TEST(ComparePaths, NestingTable) {
    struct {
        const char *a, *b;
        bool folded;
        int expected;
    } const cases[] = {
        {"/data", "/data/photos", false, -1},
        {"/data/photos", "/data", false, 1},
        {"/data", "/data", false, 3},
        {"/DATA", "/data", false, 0}, // case-sensitive volume
        {"/DATA", "/data", true, 3},  // case-insensitive volume
        {"/Data", "/data/photos", true, -1},
        {"/data", "/database", false, 0}, // whole components only
        {"/media/a", "/media/b", false, 0},
        {"/", "/home", false, -1},
        {"", "/", false, 0}, // empty is one separator, but equal lengths compare as passed
        {"", "/x", false, -1},
        {"/x", "/x/", false, 0}, // same length after normalising, compared as passed
    };
    for (const auto& c : cases)
        EXPECT_EQ(ComparePaths(c.a, c.b, c.folded), c.expected) << c.a << " vs " << c.b;
}

TEST(SysErrorText, EnglishTextWithoutLineEnd) {
    EXPECT_EQ(SysErrorText(2, 9), "No such file or directory");
    EXPECT_EQ(SysErrorText(99999, 9), "");
}

TEST(CloudFolders, SiblingsOfThePicturesFolder) {
    EXPECT_EQ(CloudFolderFrom("/home/ann/Pictures", "OneDrive"), "/home/ann/OneDrive");
    EXPECT_EQ(CloudFolderFrom("", "Dropbox"), "/Dropbox");
    EXPECT_TRUE(GetGoogleDriveFolder().endsWith("/Google Drive"));
}

TEST(ProductFolders, ShareEveryLevelButTheLast) {
    const QString key = GetRegistryKeyPath();
    EXPECT_TRUE(key.startsWith("Software\\"));
    EXPECT_TRUE(key.endsWith("\\CVN"));
    const QString data = GetDataFolder(), moved = GetMovedFolder();
    EXPECT_TRUE(data.endsWith("/CVN"));
    EXPECT_TRUE(moved.endsWith("/Moved"));
    EXPECT_EQ(data.chopped(3), moved.chopped(5));
    EXPECT_EQ(ComposeProductPath("", "/", "CVN").front(), '/');
    EXPECT_EQ(GetDataFolder(), data);
    EXPECT_EQ(GetProductName(), "Corvina");
}

TEST(GetFileInfo, ExactPathSizesAndMissing) {
    QTemporaryDir dir;
    const QString empty = dir.path() + "/empty", star = dir.path() + "/a*b?", plain = dir.path() + "/axb?";
    QFile(empty).open(QIODevice::WriteOnly);
    {
        QFile f(star);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("12345");
    }
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("1");
    }
    // A sparse 5 GiB file.
    const QString big = dir.path() + "/big";
    int fd = open(QFile::encodeName(big).constData(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
    close(fd);

    TFileTime written = 0;
    EXPECT_EQ(GetFileInfo(empty, nullptr, nullptr, &written), 0);
    EXPECT_GT(written, 116444736000000000ULL); // after 1970
    EXPECT_EQ(GetFileInfo(star), 5);           // the name itself, not a pattern
    EXPECT_EQ(GetFileInfo(dir.path() + "/a*"), -1);
    EXPECT_EQ(GetFileInfo(dir.path() + "/missing"), -1);
    EXPECT_EQ(GetFileInfo(big), 5368709120LL);
}

TEST(ClearThumbnailCache, DeletesThumbnailsAndTreatsNothingAsSuccess) {
    TTestLog log;
    QTemporaryDir dir;
    const QString cache = dir.path() + "/thumbnails";
    EXPECT_FALSE(ClearThumbnailCacheIn(cache)); // no cache at all
    QDir().mkpath(cache + "/normal");
    QDir().mkpath(cache + "/fail/app");
    EXPECT_FALSE(ClearThumbnailCacheIn(cache)); // empty cache
    for (const QString& f : {cache + "/normal/a.png", cache + "/fail/app/b.png", cache + "/keep.txt"})
        QFile(f).open(QIODevice::WriteOnly);
    EXPECT_FALSE(ClearThumbnailCacheIn(cache));
    EXPECT_FALSE(QFile::exists(cache + "/normal/a.png"));
    EXPECT_FALSE(QFile::exists(cache + "/fail/app/b.png"));
    EXPECT_TRUE(QFile::exists(cache + "/keep.txt"));
    EXPECT_EQ(log.Entries().size(), 1); // only the first entry: no failure was logged
}

TEST(VersionCode, ClassificationTable) {
    auto ws = [](unsigned maj, unsigned min, unsigned sp, const char* name = "") {
        TVersionFacts f;
        f.major = maj, f.minor = min, f.servicePack = sp, f.productName = name;
        return f;
    };
    auto server = [](unsigned maj, unsigned min, bool home = false, bool r2 = false) {
        TVersionFacts f;
        f.workstation = false, f.major = maj, f.minor = min, f.homeServer = home, f.serverR2 = r2;
        return f;
    };
    struct {
        TVersionFacts facts;
        std::uint32_t code;
    } const cases[] = {
        {ws(10, 0, 0, "Windows 10 Pro"), 0x100000},
        {ws(6, 3, 0, "Windows 8.1 Pro"), 0x801},
        {ws(6, 2, 0, "Windows 8"), 0x800},
        {ws(6, 3, 0, ""), 0x800},
        {ws(6, 1, 1), 0x401},
        {ws(6, 1, 0), 0x400},
        {ws(6, 0, 2), 0x202},
        {ws(6, 0, 1), 0x201},
        {ws(6, 0, 0), 0x200},
        {ws(5, 1, 3), 0x103},
        {ws(5, 1, 2), 0x102},
        {ws(5, 1, 1), 0x101},
        {ws(5, 1, 0), 0x100},
        {ws(5, 2, 0), 0x103}, // a 5.2 workstation passes the 5.1 tests
        {ws(5, 0, 4), 0},
        {server(10, 0), 0x8000001},
        {server(6, 3), 0x8000001},
        {server(6, 2), 0x8000000},
        {server(6, 1), 0x4000001},
        {server(6, 0), 0x4000000},
        {server(5, 2, true), 0x2000002},
        {server(5, 2, false, true), 0x2000001},
        {server(5, 2), 0x2000000},
        {server(5, 0), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClassifyWindowsVersion(c.facts), c.code) << c.facts.major << "." << c.facts.minor;
    // This platform always takes the modern paths.
    EXPECT_EQ(GetWindowsVersion() & kWinVerXpFamilyMask, 0u);
    EXPECT_EQ(GetWindowsVersion() & 0x4000300u, 0u);
}


TEST(PostMessageDelayed, NowOrLaterAndFailureForAGoneWindow) {
    TRecordingWindow target;
    EXPECT_TRUE(PostMessageDelayed(target.Handle(), WM_USER + 40, 7, 8, 0));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(PostMessageDelayed(target.Handle(), WM_USER + 41, 1, 2, 100));
    ASSERT_TRUE(PumpUntil([&] { return target.got.size() == 2; }));
    EXPECT_GE(t.elapsed(), 90);
    EXPECT_EQ(target.got[0].Msg, WM_USER + 40u);
    EXPECT_EQ(target.got[0].WParam, 7u);
    EXPECT_EQ(target.got[1].LParam, 2);

    HWND gone;
    {
        TRecordingWindow temp;
        gone = temp.Handle();
    }
    int failures = 0;
    EXPECT_FALSE(PostMessageDelayed(gone, WM_USER, 0, 0, 0, [&] { ++failures; }));
    std::atomic<int> lateFailures{0};
    EXPECT_TRUE(PostMessageDelayed(gone, WM_USER, 0, 0, 20, [&] { ++lateFailures; }));
    ASSERT_TRUE(PumpUntil([&] { return lateFailures.load() == 1; }));
    EXPECT_EQ(failures, 1);
}

TEST(GetProcessorCount, AtLeastOne) {
    EXPECT_GE(GetProcessorCount(), 1);
}
