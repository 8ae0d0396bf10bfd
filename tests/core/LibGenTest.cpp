/*
 * Tests platform helpers: path nesting, error texts, cloud and product folders, home-folder
 * fallbacks, file size and time lookup, thumbnail cache clearing, the version code, delayed
 * message posting and the processor count. Most tests are tables of inputs and expected results.
 * The home-folder test changes process environment variables and restores them through TScopeExit
 * when it ends.
 */
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/WinVersion.h"
#include "platform/Folders.h"
#include "platform/Messages.h"
#include "platform/ScopeExit.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <unistd.h>

// ComparePaths returns -1 when a contains b, 1 when b contains a, 3 when they are equal and 0
// otherwise; folded makes letter case count as equal.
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
    // An unknown error code gives an empty string.
    EXPECT_EQ(SysErrorText(99999, 9), "");
}

TEST(CloudFolders, SiblingsOfThePicturesFolder) {
    EXPECT_EQ(CloudFolderFrom("/home/ann/Pictures", "OneDrive"), "/home/ann/OneDrive");
    // An empty pictures folder still yields an absolute path, "/Dropbox".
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
    // Dropping "CVN" and "Moved" leaves the same parent with its trailing "/", so both folders sit
    // under one parent.
    EXPECT_EQ(data.chopped(3), moved.chopped(5));
    EXPECT_EQ(ComposeProductPath("", "/", "CVN").front(), '/');
    EXPECT_EQ(GetDataFolder(), data);
    EXPECT_EQ(GetProductName(), "Corvina");
}

// Without a usable HOME (unset, empty or relative) and without XDG folders, the
// data and settings folders lie in the home of the password database: never in
// the current folder, never under "/". An absolute HOME still comes first.
TEST(ProductFolders, WithoutAUsableHomeTheyLieInThePasswordHome) {
    const passwd* user = getpwuid(getuid());
    ASSERT_TRUE(user && user->pw_dir && user->pw_dir[0] == '/');
    const QString passwdHome = QDir::cleanPath(QFile::decodeName(user->pw_dir));
    const char* const variables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
    std::vector<std::optional<QByteArray>> saved;
    for (const char* name : variables)
        saved.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    // Each variable is put back, or unset if it was unset before, however the test ends.
    const TScopeExit restore([&] {
        for (std::size_t i = 0; i < saved.size(); ++i)
            saved[i] ? qputenv(variables[i], *saved[i]) : qunsetenv(variables[i]);
    });
    const struct {
        const char* name;
        std::optional<QByteArray> home;
        std::optional<QByteArray> dataHome;
        QString expectedHome;
    } cases[] = {
        {"HOME unset", std::nullopt, std::nullopt, passwdHome},
        {"HOME empty", QByteArray(""), std::nullopt, passwdHome},
        {"HOME relative", QByteArray("relative/home"), std::nullopt, passwdHome},
        {"HOME the current folder", QByteArray("."), std::nullopt, passwdHome},
        {"HOME and XDG_DATA_HOME relative", QByteArray("home"), QByteArray("data"), passwdHome},
        {"HOME absolute", QByteArray("/nonexistent/ann/"), std::nullopt, "/nonexistent/ann"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts with all four variables unset, so no case inherits another's settings.
        for (const char* name : variables)
            qunsetenv(name);
        if (c.home) qputenv("HOME", *c.home);
        if (c.dataHome) qputenv("XDG_DATA_HOME", *c.dataHome);
        // When the expected home is "/", an empty prefix is used so that the joined paths start
        // with a single "/".
        const std::string home = (c.expectedHome == "/" ? QString() : c.expectedHome).toStdString();
        EXPECT_EQ(GetUserHomeFolder().toStdString(), c.expectedHome.toStdString());
        EXPECT_EQ(GetUserDataHome().toStdString(), home + "/.local/share");
        EXPECT_EQ(GetUserConfigHome().toStdString(), home + "/.config");
        EXPECT_EQ(GetUserCacheHome().toStdString(), home + "/.cache");
        EXPECT_EQ(GetDataFolder().toStdString(), home + "/.local/share/Corvina/DuplicateFinder/CVN");
        EXPECT_EQ(GetMovedFolder().toStdString(), home + "/.local/share/Corvina/DuplicateFinder/Moved");
        EXPECT_EQ(GetSettingsFilePath().toStdString(), home + "/.config/Corvina/DuplicateFinder/CVN.ini");
    }
}

TEST(GetFileInfo, ExactPathSizesAndMissing) {
    QTemporaryDir dir;
    const QString empty = dir.path() + "/empty", star = dir.path() + "/a*b?", plain = dir.path() + "/axb?";
    // An empty file, used to check that a zero size and a write time are still reported.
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
    // 5368709120 is 5 GiB, past the 32-bit range, so the size must be returned as a 64-bit value.
    ASSERT_EQ(ftruncate(fd, 5368709120LL), 0);
    close(fd);

    TFileTime written = 0;
    EXPECT_EQ(GetFileInfo(empty, nullptr, nullptr, &written), 0);
    EXPECT_GT(written, 116444736000000000ULL); // after 1970
    EXPECT_EQ(GetFileInfo(star), 5);           // the name itself, not a pattern
    // "a*" is not treated as a pattern matching "a*b?", so the lookup reports -1 as for a missing
    // file.
    EXPECT_EQ(GetFileInfo(dir.path() + "/a*"), -1);
    EXPECT_EQ(GetFileInfo(dir.path() + "/missing"), -1);
    EXPECT_EQ(GetFileInfo(big), 5368709120LL);
}

TEST(ClearThumbnailCache, DeletesThumbnailsAndTreatsNothingAsSuccess) {
    TTestLog log;
    QTemporaryDir dir;
    const QString cache = dir.path() + "/thumbnails";
    // The result is false for a missing cache, an empty cache and a filled one alike.
    EXPECT_FALSE(ClearThumbnailCacheIn(cache)); // no cache at all
    QDir().mkpath(cache + "/normal");
    QDir().mkpath(cache + "/fail/app");
    EXPECT_FALSE(ClearThumbnailCacheIn(cache)); // empty cache
    for (const QString& f : {cache + "/normal/a.png", cache + "/fail/app/b.png", cache + "/keep.txt"})
        QFile(f).open(QIODevice::WriteOnly);
    EXPECT_FALSE(ClearThumbnailCacheIn(cache));
    EXPECT_FALSE(QFile::exists(cache + "/normal/a.png"));
    EXPECT_FALSE(QFile::exists(cache + "/fail/app/b.png"));
    // Only files inside subfolders are deleted; a file at the top level of the cache stays.
    EXPECT_TRUE(QFile::exists(cache + "/keep.txt"));
    EXPECT_EQ(log.Entries().size(), 1); // only the first entry: no failure was logged
}

// This platform always takes the modern paths.
TEST(VersionCode, IsTheCodeOfACurrentWorkstation) {
    EXPECT_EQ(GetWindowsVersion(), 0x100000u);
    // Repeated calls give the same value.
    EXPECT_EQ(GetWindowsVersion(), GetWindowsVersion());
}

TEST(PostMessageDelayed, NowOrLaterAndFailureForAGoneWindow) {
    TRecordingWindow target;
    // A delay of 0 posts at once; the 100 ms post must arrive no sooner than 90 ms later, leaving
    // slack for timer precision.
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
    // Posting at once to a destroyed window returns false and runs the failure callback before
    // returning.
    EXPECT_FALSE(PostMessageDelayed(gone, WM_USER, 0, 0, 0, [&] { ++failures; }));
    std::atomic<int> lateFailures{0};
    // With a delay the call returns true, and the failure shows only when the callback runs later,
    // which PumpUntil waits for.
    EXPECT_TRUE(PostMessageDelayed(gone, WM_USER, 0, 0, 20, [&] { ++lateFailures; }));
    ASSERT_TRUE(PumpUntil([&] { return lateFailures.load() == 1; }));
    EXPECT_EQ(failures, 1);
}

TEST(GetProcessorCount, AtLeastOne) {
    EXPECT_GE(GetProcessorCount(), 1);
}
