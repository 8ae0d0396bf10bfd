// The harness's guards: what it refuses and how it says so, the folder it is
// given, a second scan on one database, a damaged table, rows that cannot be
// written, a file that ended the last scan, and paths that are not UTF-8.
#include "scan/control/ScanHarness.h"

#include "core/LogReader.h"
#include "scan/analysers/AnalyserPool.h"
#include "scan/model/ScanItem.h"
#include "tests/TestSupport.h"
#include "tests/scan/control/HarnessTestSupport.h"
#include "tests/support/LocalFolder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nsScan;

namespace {

constexpr char kChildArgs[] = "CORVINA_GUARD_CHILD_ARGS"; // the harness's arguments, joined by "\n"
constexpr char kChildRelease[] = "CORVINA_GUARD_CHILD_RELEASE";
constexpr char kChildVictim[] = "CORVINA_GUARD_CHILD_VICTIM";
constexpr char kChildSmallDisk[] = "CORVINA_GUARD_CHILD_SMALL_DISK";

struct TRun {
    int code = -1;
    QString out, err;
    int Lines() const { return static_cast<int>(err.count('\n')); }
};

TRun Harness(const QStringList& args, TScanView* view = nullptr) {
    TRun run;
    QTextStream o(&run.out), e(&run.err);
    run.code = RunScanHarness(args, o, e, view);
    return run;
}

void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

mode_t ModeOf(const QString& path) {
    struct stat st {};
    EXPECT_EQ(stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 07777;
}

int EntriesWith(const QStringList& entries, const QString& text) {
    return static_cast<int>(entries.filter(text).size());
}

// This test program again, running one disabled test as a child with the environment given.
class TChild {
public:
    TChild(const char* test, const std::map<QString, QString>& environment) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : environment)
            env.insert(name, value);
        Process.setProcessEnvironment(env);
        Process.start(QCoreApplication::applicationFilePath(),
                      {QString("--gtest_filter=HarnessGuards.") + test, "--gtest_also_run_disabled_tests"});
        Process.waitForStarted();
    }
    ~TChild() {
        if (Process.state() != QProcess::NotRunning) {
            Process.kill();
            Process.waitForFinished();
        }
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    // Waits until the child printed text or ended; what it printed so far.
    QByteArray WaitFor(const QByteArray& text, int timeoutMs = 60000) {
        PumpUntil(
            [&] {
                Process.waitForReadyRead(10);
                Said += Process.readAllStandardOutput();
                return Said.contains(text) || Process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        Said += Process.readAllStandardOutput();
        return Said;
    }
    QProcess Process;
    QByteArray Said;
};

// The child's side: runs the harness on the arguments of its environment and prints its results.
void PrintRun(const TRun& run) {
    std::printf("OUT<%s>\nERR<%s>\nEXIT %d\n", qPrintable(run.out), qPrintable(run.err), run.code);
    std::fflush(stdout);
}

QStringList ChildArgs() {
    return qEnvironmentVariable(kChildArgs).split('\n', Qt::SkipEmptyParts);
}

// A small tree of identical files for the scans that only need to run.
QString SmallTree(const QTemporaryDir& dir) {
    const QString root = dir.path() + "/tree";
    for (int i = 0; i < 40; i++) {
        const QByteArray data = QByteArray::number(i).repeated(100 + i);
        Write(root + "/a/f" + QString::number(i), data);
        Write(root + "/b/f" + QString::number(i), data);
    }
    return root;
}

} // namespace

TEST(HarnessGuards, RefusalsSayWhyInOneLine) {
    TTestLog log;
    QTemporaryDir dir;
    const QString root = SmallTree(dir);
    const QString file = root + "/a/f1";
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    struct Case {
        QStringList args;
        QString says;
    } const cases[] = {
        {{"--crc", dir.path() + "/missing"}, "no such folder: " + dir.path() + "/missing"},
        {{"--crc", file}, "not a folder: " + file},
        {{"--crc", "--db", file, root}, "not a folder: " + file},
        {{"--crc", "--db", dir.path() + "/missing/db", dir.path() + "/missing"}, "no such folder"},
    };
    for (const Case& c : cases) {
        const TRun run = Harness(c.args);
        EXPECT_EQ(run.code, 2) << c.args.join(' ').toStdString();
        EXPECT_EQ(run.Lines(), 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty()) << run.out.toStdString();
    }
    // The file given as a database folder keeps its mode, and nothing was made for the refused run.
    EXPECT_EQ(ModeOf(file), 0604u);
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/missing"));

    const TRun help = Harness({"--help"});
    EXPECT_EQ(help.code, 0);
    for (const char* option : {"--mode", "--crc", "--same", "--media", "--level", "--threads", "--db DIR",
                               "--json FILE", "--help", "\\udcXX"})
        EXPECT_TRUE(help.out.contains(option)) << option;
    const TRun unknown = Harness({"--colour", root});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_TRUE(unknown.err.startsWith("scan_bench: unknown option --colour\n")) << unknown.err.toStdString();
    EXPECT_TRUE(unknown.err.contains(help.out)) << unknown.err.toStdString();
}

// The log is the harness's own here, in the folder given: no test log.
TEST(HarnessGuards, OnlyAFolderItMakesGetsMode0700) {
    QTemporaryDir dir;
    const QString root = SmallTree(dir);
    struct Case {
        const char* name;
        int mode; // -1: the folder does not exist
        mode_t after;
        bool warned;
    } const cases[] = {
        {"shared", 01777, 01777, true},
        {"group", 0750, 0750, true},
        {"private", 0700, 0700, false},
        {"new/db", -1, 0700, false},
    };
    for (const Case& c : cases) {
        const QString db = dir.path() + "/" + c.name;
        if (c.mode >= 0) {
            ASSERT_TRUE(QDir().mkpath(db));
            ASSERT_EQ(chmod(QFile::encodeName(db).constData(), static_cast<mode_t>(c.mode)), 0);
        }
        const TRun run = Harness({"--crc", "--db", db, root});
        EXPECT_EQ(run.code, 0) << c.name << run.err.toStdString();
        EXPECT_EQ(ModeOf(db), c.after) << c.name;
        EXPECT_EQ(run.err.contains("readable by other users"), c.warned) << c.name << run.err.toStdString();
        EXPECT_EQ(ModeOf(db + "/DB"), 0700u) << c.name;
        EXPECT_EQ(ModeOf(db + "/Logs.txt"), 0600u) << c.name;
    }
    EXPECT_EQ(ModeOf(dir.path() + "/new"), 0700u);
}

// Run only as the child of ASecondScanOnOneDatabaseIsRefused.
TEST(HarnessGuards, DISABLED_HoldingScan) {
    // The scan is held at its first groups until the parent releases it.
    TFirstGroupsView view;
    view.Then = [] {
        const QString release = qEnvironmentVariable(kChildRelease);
        for (int i = 0; i < 600 && !QFile::exists(release); i++)
            QThread::msleep(50);
    };
    PrintRun(Harness(ChildArgs(), &view));
}

TEST(HarnessGuards, ASecondScanOnOneDatabaseIsRefused) {
    QTemporaryDir dir;
    const QString root = SmallTree(dir);
    const QString db = dir.path() + "/db";
    TChild first("DISABLED_HoldingScan", {{kChildArgs, QStringList{"--crc", "--db", db, root}.join('\n')},
                                          {kChildRelease, dir.path() + "/release"}});
    ASSERT_TRUE(first.WaitFor("GROUPS").contains("GROUPS")) << first.Said.toStdString();
    QFile log(db + "/Logs.txt");
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray before = log.readAll();
    const QStringList files = QDir(db).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);
    const QStringList tables = QDir(db + "/DB").entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

    const TRun second = Harness({"--crc", "--db", db, "--json", dir.path() + "/second.json", root});
    EXPECT_EQ(second.code, 2);
    EXPECT_EQ(second.err, "scan_bench: another scan holds the database in " + db + "\n");
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/second.json"));
    // The first scan's log was neither recreated nor cut, and no file was added beside it.
    QFile again(db + "/Logs.txt");
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_TRUE(again.readAll().startsWith(before));
    EXPECT_EQ(QDir(db).entryList(QDir::AllEntries | QDir::Hidden | QDir::System), files);
    EXPECT_EQ(QDir(db + "/DB").entryList(QDir::AllEntries | QDir::Hidden | QDir::System), tables);

    Write(dir.path() + "/release", "");
    EXPECT_TRUE(first.WaitFor("EXIT").contains("EXIT 0")) << first.Said.toStdString();
    // Once the first has ended, the folder is free again.
    EXPECT_EQ(Harness({"--crc", "--db", db, root}).code, 0);
}

TEST(HarnessGuards, ADamagedTableIsNamedWithItsReason) {
    TTestLog log;
    QTemporaryDir dir;
    const QString root = SmallTree(dir);
    const QString db = dir.path() + "/db";
    ASSERT_EQ(Harness({"--crc", "--db", db, root}).code, 0);
    QFile table(db + "/DB/TF.dbl");
    ASSERT_TRUE(table.open(QIODevice::ReadWrite));
    table.write("XXXX"); // the file's prefix
    table.close();
    const TRun run = Harness({"--crc", "--db", db, root});
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.Lines(), 1) << run.err.toStdString();
    for (const QString& part :
         {QString("table TF"), db + "/DB/TF.dbl", QString("The file is not a table file."),
          QString("Deleting TF.dbl, TVSH.dbl and TASH.dbl"), QString("costs only a slower next scan")})
        EXPECT_TRUE(run.err.contains(part)) << part.toStdString() << "\n" << run.err.toStdString();
    EXPECT_TRUE(run.out.isEmpty());
}

// Names of bytes that are no UTF-8: each maps back to its own bytes, so two such names stay two.
TEST(HarnessGuards, NamesThatAreNotUtf8RoundTripThroughTheJson) {
    TTestLog log;
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path() + "/tree");
    const std::vector<QByteArray> names = {
        "x\xff",     "x\xfd",    "caf\xc3\xa9",          "a \"quoted\" \\ name",
        "tab\tname", "\xe2\x82", "\xf0\x9f\x8e\xb5 tune"};
    QDir().mkpath(QFile::decodeName(root));
    for (const QByteArray& name : names) {
        const QByteArray path = root + "/" + name;
        FILE* f = std::fopen(path.constData(), "wb");
        ASSERT_NE(f, nullptr) << path.toStdString();
        std::fputs("the same contents\n", f);
        std::fclose(f);
    }
    const QString json = dir.path() + "/g.json";
    const TRun run = Harness({"--crc", "--json", json, QFile::decodeName(root)});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    QFile f(json);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.contains("x\\udcff")) << text.toStdString();
    EXPECT_TRUE(text.contains("x\\udcfd")) << text.toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString();
    ASSERT_EQ(doc.array().size(), 1);
    std::set<QByteArray> paths;
    for (const QJsonValue& member : doc.array()[0].toArray()) {
        QByteArray bytes;
        const QString s = member.toString();
        for (qsizetype i = 0; i < s.size(); ++i) {
            const char16_t u = s[i].unicode();
            if (u >= 0xDC80 && u <= 0xDCFF) {
                bytes += static_cast<char>(u - 0xDC00);
            } else if (s[i].isHighSurrogate() && i + 1 < s.size()) {
                bytes += s.mid(i, 2).toUtf8();
                ++i;
            } else {
                bytes += QString(s[i]).toUtf8();
            }
        }
        paths.insert(bytes);
    }
    std::set<QByteArray> expected;
    for (const QByteArray& name : names)
        expected.insert(root + "/" + name);
    EXPECT_EQ(paths, expected);
}

// Run only as the child of AFileThatEndedTheLastScanIsLeftOnceThenRead: the worker dies inside the victim.
TEST(HarnessGuards, DISABLED_DyingScan) {
    ReadingFileHook = [](const TScanItem& item) {
        if (item.File.NameBytes == qEnvironmentVariable(kChildVictim).toUtf8()) std::abort();
    };
    PrintRun(Harness(ChildArgs()));
}

TEST(HarnessGuards, AFileThatEndedTheLastScanIsLeftOutOnceThenRead) {
    // Local, so that the crashed scan leaves no file to a closer of its own that the database waits for.
    const TLocalFolder dir;
    const QString root = dir.path() + "/pictures";
    QDir().mkpath(root);
    ASSERT_TRUE(Picture(1).save(root + "/a.png", "PNG"));
    ASSERT_TRUE(Picture(1).save(root + "/b.bmp", "BMP"));
    ASSERT_TRUE(Picture(5).save(root + "/victim.png", "PNG"));
    ASSERT_TRUE(Picture(5).save(root + "/victim-copy.bmp", "BMP"));
    const QString db = dir.path() + "/db";
    const QStringList scan = {"--mode", "similar", "--media", "images", "--threads", "1", "--db", db};
    {
        TChild dying("DISABLED_DyingScan",
                     {{kChildArgs, (scan + QStringList{root}).join('\n')}, {kChildVictim, "victim.png"}});
        dying.WaitFor("EXIT");
        ASSERT_EQ(dying.Process.exitStatus(), QProcess::CrashExit) << dying.Said.toStdString();
    }
    const QString leftOut = "Desc: left out: the last scan ended while reading it\r\n";
    const std::set<std::set<QString>> pair = {{"a.png", "b.bmp"}};
    {
        TTestLog log;
        const TRun next = Harness(scan + QStringList{"--json", dir.path() + "/next.json", root});
        ASSERT_EQ(next.code, 0) << next.err.toStdString();
        const QStringList entries = log.Entries();
        ASSERT_EQ(EntriesWith(entries, leftOut), 1);
        EXPECT_TRUE(entries.filter(leftOut)[0].contains("/pictures/victim.png\""))
            << entries.filter(leftOut)[0].toStdString();
        EXPECT_EQ(RelativeGroups(dir.path() + "/next.json", root), pair);
    }
    TTestLog log;
    const TRun after = Harness(scan + QStringList{"--json", dir.path() + "/after.json", root});
    ASSERT_EQ(after.code, 0) << after.err.toStdString();
    EXPECT_EQ(EntriesWith(log.Entries(), leftOut), 0);
    EXPECT_EQ(RelativeGroups(dir.path() + "/after.json", root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp"}, {"victim.png", "victim-copy.bmp"}}));
}

// Run only as the child of AFullDiskEndsWithCode3AndTheGroupsFound: the tables' folder on a small
// file system when this process may mount one, else a limit on the size of every file it writes.
TEST(HarnessGuards, DISABLED_SmallDiskScan) {
    const QString tables = qEnvironmentVariable(kChildSmallDisk);
    bool mounted = false;
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
        // The tables as the first scan left them, copied onto the small file system.
        std::map<QString, QByteArray> files;
        for (const QString& name : QDir(tables).entryList(QDir::Files)) {
            QFile f(tables + "/" + name);
            if (f.open(QIODevice::ReadOnly)) files[name] = f.readAll();
        }
        mounted =
            mount("tmpfs", QFile::encodeName(tables).constData(), "tmpfs", 0, "size=64k,mode=0700") == 0;
        for (const auto& [name, bytes] : files)
            Write(tables + "/" + name, bytes);
    }
    if (!mounted) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::printf("SMALL DISK %s\n", mounted ? "tmpfs" : "file size limit");
    PrintRun(Harness(ChildArgs()));
}

TEST(HarnessGuards, AFullDiskEndsWithCode3AndTheGroupsFound) {
    QTemporaryDir dir;
    const QString root = dir.path() + "/pictures";
    QDir().mkpath(root);
    ASSERT_TRUE(Picture(1).save(root + "/a.png", "PNG"));
    const QString db = dir.path() + "/db";
    const QStringList similar = {"--mode", "similar", "--media", "images", "--db", db};
    // The tables made by a first scan, small at its end; the next one must grow them.
    ASSERT_EQ(Harness(similar + QStringList{root}).code, 0);
    ASSERT_TRUE(Picture(1).save(root + "/b.bmp", "BMP"));
    for (int seed = 2; seed < 8; seed++)
        ASSERT_TRUE(Picture(seed).save(root + "/p" + QString::number(seed) + ".png", "PNG"));
    ASSERT_TRUE(Picture(3).save(root + "/p3-copy.bmp", "BMP"));

    const QString json = dir.path() + "/g.json";
    TChild small("DISABLED_SmallDiskScan",
                 {{kChildArgs, (similar + QStringList{"--json", json, root}).join('\n')},
                  {kChildSmallDisk, db + "/DB"}});
    const QByteArray said = small.WaitFor("EXIT");
    ASSERT_TRUE(said.contains("EXIT 3")) << said.toStdString();
    const QString err = QString::fromUtf8(said.mid(said.indexOf("ERR<") + 4));
    const QString line = err.left(err.indexOf(">\nEXIT"));
    EXPECT_EQ(line.count('\n'), 1) << line.toStdString();
    EXPECT_TRUE(line.startsWith("scan_bench: rows not written, table TF (" + db + "/DB/TF.dbl): "))
        << line.toStdString();
    EXPECT_TRUE(line.contains("No space left on device") || line.contains("File too large"))
        << line.toStdString();
    EXPECT_TRUE(said.contains("groups: 2")) << said.toStdString();
    // Every file was matched from memory: the groups of a scan with room.
    EXPECT_EQ(RelativeGroups(json, root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp"}, {"p3.png", "p3-copy.bmp"}}));
    const QStringList entries = ReadLogFile(db + "/Logs.txt").Entries;
    EXPECT_GE(EntriesWith(entries, "[Error]"), 1);
    EXPECT_GE(EntriesWith(entries, "Desc: Row not written: "), 1) << entries.join("").toStdString();
}

// A motion-JPEG clip whose frame headers claim 4000 x 4000 over 64 x 64 pictures once ended the
// process in the libraries' scaler: it is refused with one error, and its folder still groups.
TEST(HarnessGuards, ADamagedVideoIsRefusedAndItsFolderStillGroups) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg tool";
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/videos";
    QDir().mkpath(root);
    ASSERT_TRUE(MakeSimilarClips(root));
    const QString mjpeg = dir.path() + "/mjpeg.avi";
    ASSERT_TRUE(RunFfmpeg(LavfiInput("testsrc=size=64x64:rate=25:duration=40") +
                          QStringList{"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", mjpeg}));
    QFile clip(mjpeg);
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    const QByteArray damaged = WithJpegFrameSize(clip.readAll(), 64, 64, 4000, 4000);
    ASSERT_GT(damaged.size(), 1024 * 1024);
    Write(root + "/damaged.avi", damaged);

    const QString json = dir.path() + "/v.json";
    const TRun run = Harness({"--mode", "similar", "--media", "videos", "--json", json, root});
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(RelativeGroups(json, root), (std::set<std::set<QString>>{{"clip.mp4", "small.mp4"}}));
    const QStringList entries = log.Entries();
    EXPECT_EQ(EntriesWith(entries.filter("File:\"AVcodec\""), "damaged.avi"), 1)
        << entries.join("").toStdString();
}
