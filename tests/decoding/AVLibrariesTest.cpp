/*
 * Tests the run-time loading of the AV libraries into the AV table of entry points. Each test gets
 * a temporary folder holding a libavcodec subfolder, which it fills with links to the system's
 * copies or with fake builds, and SetAVLibSearch points the loader there. In these tests
 * LoadAVLibraries returns false only when every library loads, AVLibraryLoaded reports each
 * library, and FreeAVLibraries unbinds every row. TearDown frees the libraries and resets the
 * search, so no test starts with another's libraries still bound.
 */
#include "decoding/AVLibraries.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Where the system keeps a library, from the linker's cache; without opening it,
// which would leave the test's own load and unload in the way of the loader's.
QString SystemPathOf(const char* soname) {
    // Static, so ldconfig is looked up only once per process, and only in these folders.
    static const QString ldconfig =
        QStandardPaths::findExecutable("ldconfig", {"/sbin", "/usr/sbin", "/bin"});
    QProcess p;
    p.start(ldconfig, {"-p"});
    p.waitForFinished();
    // Matches a line of `ldconfig -p` made of the escaped soname, a parenthesised field, "=>" and
    // a path; the path is captured. The first matching line wins, and no match gives an empty
    // string.
    const QRegularExpression line(
        QString(R"(^\s*%1 \(.*\) => (\S+)$)").arg(QRegularExpression::escape(soname)),
        QRegularExpression::MultilineOption);
    const auto m = line.match(QString::fromLocal8Bit(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1) : QString();
}

// Counts the rows of the table that are bound.
int BoundRows() {
    int n = 0;
// The X-macro expands to one statement per entry point, adding one for each pointer in AV that is
// not null.
#define COUNT_ROW(library, name) n += AV.name != nullptr;
    CORVINA_AV_ENTRY_POINTS(COUNT_ROW)
#undef COUNT_ROW
    return n;
}

int RowsOf(TAVLibrary wanted) {
    int n = 0;
// Walks the same table, but counts the entry points listed under the wanted library, bound or not.
#define COUNT_ROW(library, name) n += (library == wanted);
    CORVINA_AV_ENTRY_POINTS(COUNT_ROW)
#undef COUNT_ROW
    return n;
}

class AVLibrariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        base = dir.path();
        ASSERT_TRUE(QDir(base).mkpath("libavcodec"));
    }
    void TearDown() override {
        // Without this, the next test would find this test's libraries still loaded and its search
        // settings still in place.
        FreeAVLibraries();
        SetAVLibSearch({});
    }
    // Puts the system's copy of a library into the program's folder.
    void Provide(TAVLibrary library) {
        const QString from = SystemPathOf(AVLibraryFileName(library));
        ASSERT_FALSE(from.isEmpty()) << AVLibraryFileName(library);
        // A symbolic link to the system's file, so the loader reads the real library under the
        // name it expects.
        ASSERT_TRUE(QFile::link(from, Folder() + "/" + AVLibraryFileName(library)));
    }
    void ProvideAllBut(TAVLibrary missing) {
        for (int i = 0; i < avlCount; i++)
            if (i != missing) Provide(static_cast<TAVLibrary>(i));
    }
    void ProvideFile(const char* file, TAVLibrary as) {
        // A real copy, because the fake library is a built test file that is not in the system's
        // cache.
        ASSERT_TRUE(QFile::copy(file, Folder() + "/" + AVLibraryFileName(as)));
    }
    QString Folder() const { return base + "/libavcodec"; }
    QTemporaryDir dir;
    QString base; // holds the folder libavcodec
};

} // namespace

TEST_F(AVLibrariesTest, AllPresentBindEveryRowAndReportFiveVersions) {
    // An empty folder beside the program: the system's libraries serve.
    SetAVLibSearch({dir.path(), true});
    ASSERT_FALSE(LoadAVLibraries());
    for (int i = 0; i < avlCount; i++)
        EXPECT_TRUE(AVLibraryLoaded(static_cast<TAVLibrary>(i))) << i;
    int rows = 0;
    for (int i = 0; i < avlCount; i++)
        rows += RowsOf(static_cast<TAVLibrary>(i));
    // Every row is bound: the rows summed over all libraries equal the rows that hold a pointer.
    EXPECT_EQ(BoundRows(), rows);

    const QRegularExpression text(
        R"(^AvLib:\(Avformat:(\d+) Swscale:(\d+) Avcodec:(\d+) Avutil:(\d+) Swresample:(\d+)\)$)");
    const auto m = text.match(GetAVLibVersions());
    ASSERT_TRUE(m.hasMatch()) << GetAVLibVersions().toStdString();
    // Plain packed numbers: major x 65536 + minor x 256 + micro.
    EXPECT_EQ(m.captured(1).toUInt() >> 16, unsigned(LIBAVFORMAT_VERSION_MAJOR));
    EXPECT_EQ(m.captured(2).toUInt() >> 16, unsigned(LIBSWSCALE_VERSION_MAJOR));
    EXPECT_EQ(m.captured(3).toUInt() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(m.captured(4).toUInt() >> 16, unsigned(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(m.captured(5).toUInt() >> 16, unsigned(LIBSWRESAMPLE_VERSION_MAJOR));
    // The text must carry the exact number that avcodec_version returns, not a number rebuilt from
    // its parts.
    EXPECT_EQ(m.captured(3).toUInt(), AV.avcodec_version());

    FreeAVLibraries();
    // After the free no row stays bound, so a stale pointer cannot be called.
    EXPECT_EQ(BoundRows(), 0);
    for (int i = 0; i < avlCount; i++)
        EXPECT_FALSE(AVLibraryLoaded(static_cast<TAVLibrary>(i))) << i;
}

TEST_F(AVLibrariesTest, NothingFoundLeavesEveryRowEmpty) {
    SetAVLibSearch({dir.path(), false});
    EXPECT_TRUE(LoadAVLibraries());
    EXPECT_EQ(BoundRows(), 0);
    for (int i = 0; i < avlCount; i++)
        EXPECT_FALSE(AVLibraryLoaded(static_cast<TAVLibrary>(i))) << i;
}

TEST_F(AVLibrariesTest, TheProgramsFolderServesAndAMissingLibraryIsRetriedAlone) {
    SetAVLibSearch({dir.path(), false});
    // The second field false leaves only the folder to search, so swscale is missing. Its rows
    // stay null while the other libraries bind.
    ProvideAllBut(avlSwscale);
    EXPECT_TRUE(LoadAVLibraries());
    for (int i = 0; i < avlCount; i++)
        EXPECT_EQ(AVLibraryLoaded(static_cast<TAVLibrary>(i)), i != avlSwscale) << i;
    EXPECT_EQ(AV.sws_scale, nullptr);
    EXPECT_EQ(AV.swscale_version, nullptr);
    EXPECT_NE(AV.avformat_open_input, nullptr);

    // A second call tries the missing library again and binds the whole table.
    Provide(avlSwscale);
    // The second call loads only the library still missing, and now returns false because the
    // whole table is bound.
    EXPECT_FALSE(LoadAVLibraries());
    EXPECT_NE(AV.sws_scale, nullptr);
    EXPECT_NE(AV.avformat_open_input, nullptr);
}

TEST_F(AVLibrariesTest, OnlyTheFolderLibavcodecIsLookedIn) {
    SetAVLibSearch({dir.path(), false});
    for (int i = 0; i < avlCount; i++)
        Provide(static_cast<TAVLibrary>(i));
    // With the folder renamed the same files are there but are not found; after renaming it back
    // they are. Only a folder named libavcodec is searched.
    ASSERT_TRUE(QDir(dir.path()).rename("libavcodec", "libavcodec.other"));
    EXPECT_TRUE(LoadAVLibraries());
    FreeAVLibraries();
    ASSERT_TRUE(QDir(dir.path()).rename("libavcodec.other", "libavcodec"));
    EXPECT_FALSE(LoadAVLibraries());
}

TEST_F(AVLibrariesTest, AWrongLibraryCountsAsMissing) {
    struct Case {
        const char* file;
        const char* what;
    } const cases[] = {
        {FAKE_SWSCALE_LACKING, "lacks the scaling entry points"},
        {FAKE_SWSCALE_MAJOR, "has another major version"},
    };
    for (const Case& c : cases) {
        // Each case gets its own base folder, and Folder() follows base, so the files of the
        // previous case are not seen.
        base = dir.path() + "/" + c.what;
        ASSERT_TRUE(QDir(base).mkpath("libavcodec"));
        SetAVLibSearch({base, false});
        ProvideAllBut(avlSwscale);
        // The fake file takes swscale's name. It must be refused like a missing library, leaving
        // none of its rows bound while the other libraries stay bound.
        ProvideFile(c.file, avlSwscale);
        EXPECT_TRUE(LoadAVLibraries()) << c.what;
        EXPECT_FALSE(AVLibraryLoaded(avlSwscale)) << c.what;
        EXPECT_EQ(AV.swscale_version, nullptr) << c.what;
        EXPECT_EQ(AV.sws_getCachedContext, nullptr) << c.what;
        EXPECT_TRUE(AVLibraryLoaded(avlAvcodec)) << c.what;
        EXPECT_NE(AV.avcodec_open2, nullptr) << c.what;
        FreeAVLibraries();
        EXPECT_EQ(BoundRows(), 0);
    }
}
