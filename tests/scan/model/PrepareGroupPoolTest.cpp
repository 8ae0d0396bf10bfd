// File identification: the walk of temporary trees under each option, the
// minimum sizes, links, loops, recycle bins, unreadable folders, odd names,
// and the end report of every thread.
#include "ScanModelTestSupport.h"
#include "TestSupport.h"
#include "sysinfo/FakePortableDevices.h"

#include "FakeMachine.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "scan/model/Device.h"
#include "scan/model/PrepareGroupPool.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <iostream>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace modeltest;

namespace {

// A scan with the four pools, each with a share for the two devices of the fixture.
class TIdentScan : public TScanContext {
public:
    TIdentScan(const TScanParams& params, const TScanCriteria& criteria, const TScanEnv& env)
        : TScanContext(params, criteria, env) {
        for (int i = 0; i < kPoolTypeCount; ++i) {
            Pools[i] = std::make_unique<TTestPool>(static_cast<TMediaType>(i));
            Pools[i]->Scan = this;
            Pools[i]->AddDevice("0-/tmp", 1);
            Pools[i]->AddDevice("1-/", 1);
        }
    }
    TGroupPool* GetScanFile(int index) override {
        if (Throws) throw std::runtime_error("broken pool");
        return Pools[index].get();
    }
    std::unique_ptr<TTestPool> Pools[kPoolTypeCount];
    bool Throws = false;
};

void WriteFile(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    if (size > 0) file.resize(size);
}

void Link(const QString& target, const QString& link) {
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// The tree of the option table: every rule has a file on each side of it.
void BuildTree(const QString& root, const QString& outside) {
    WriteFile(root + "/a.jpg", 128);
    WriteFile(root + "/small.jpg", 127);
    WriteFile(root + "/v.mp4", 1048576);
    WriteFile(root + "/v_small.mp4", 1048575);
    WriteFile(root + "/ten.mp4", 10);
    WriteFile(root + "/s.mp3", 102400);
    WriteFile(root + "/s_small.mp3", 102399);
    WriteFile(root + "/note.txt", 10);
    WriteFile(root + "/empty.jpg", 0);
    WriteFile(root + "/.hidden.jpg", 200);
    WriteFile(root + "/.hiddendir/in.jpg", 200);
    WriteFile(root + "/$RECYCLE.BIN/bin.jpg", 200);
    WriteFile(root + "/.Trash-1000/files/trash.jpg", 200);
    WriteFile(root + "/sub/$Recycle.Bin/deep.jpg", 200);
    WriteFile(outside + "/target.jpg", 300);
    WriteFile(outside + "/dir/d.jpg", 200);
    Link(outside + "/target.jpg", root + "/link.jpg");
    Link(outside + "/dir", root + "/linkdir");
    Link("..", root + "/sub/up"); // a loop when links are followed
}

class Identification : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        root = mountRoot = dir.path() + "/root";
        outside = dir.path() + "/outside";
        QDir().mkpath(root);
        BuildFakeMachine(fake);
        devices = std::make_unique<TDeviceList>(fake.Sources());
        devices->AddLocalPath("/tmp"); // the fake machine's tmpfs
        devices->AddLocalPath("/");
    }
    // The scan's services: the fixture's media types and log.
    TScanEnv Env() const {
        TScanEnv env;
        env.Log = Logs;
        env.ExtTypes = &table;
        return env;
    }

    // Runs identification of the paths to its end; "pool:relative path" of every item.
    std::set<std::string> Run(const TScanParams& params, const TScanCriteria& criteria,
                              QStringList paths = {}) {
        if (paths.isEmpty()) paths = {root};
        scan = std::make_unique<TIdentScan>(params, criteria, Env());
        scan->Throws = throws;
        TFileIdentification engine(scan.get(), devices.get());
        engine.IsMountRoot = [this](int fd) {
            struct stat a {
            }, b{};
            return fstat(fd, &a) == 0 && stat(QFile::encodeName(mountRoot).constData(), &b) == 0 &&
                   a.st_ino == b.st_ino;
        };
        std::atomic<int> progressFiles{0};
        engine.OnProgress = [&](int files) { progressFiles += files; };
        engine.OnThreadEnded = [&](int) { ++ends; };
        engine.CreateDevicesPath(paths);
        engine.Start();
        engine.WaitFor();
        files = engine.FilesTotal();
        EXPECT_EQ(progressFiles.load(), files);
        EXPECT_EQ(engine.RunningThreads(), 0);
        std::set<std::string> items;
        const QByteArray prefix = QFile::encodeName(dir.path()) + "/";
        for (int pool = 0; pool < kPoolTypeCount; ++pool)
            for (const auto& share : scan->Pools[pool]->Devices)
                for (const auto& item : share->Items)
                    items.insert(std::to_string(pool) + ":" +
                                 GetFilePath(item->File).mid(prefix.size()).toStdString());
        return items;
    }
    TScanItem* Find(int pool, const QByteArray& name) {
        for (const auto& share : scan->Pools[pool]->Devices)
            for (const auto& item : share->Items)
                if (item->File.NameBytes == name) return item.get();
        return nullptr;
    }
    int CountLog(const QString& description) {
        const QStringList entries = log.Entries();
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [&](const QString& e) { return e.contains(description); }));
    }

    QTemporaryDir dir;
    QString root, outside;
    QString mountRoot; // the folder that stands for the root of a mount
    TTestLog log;
    TFakeDisks fake;
    std::unique_ptr<TDeviceList> devices;
    TFileExtType table{"", "", "", "", [] { return std::vector<TPerceivedExtension>{{".txt", "text"}}; }};
    std::unique_ptr<TIdentScan> scan;
    std::int64_t files = 0;
    std::atomic<int> ends{0};
    bool throws = false;
};

TScanCriteria Media(bool images = true, bool videos = true, bool audios = true) {
    TScanCriteria c;
    c.Images = images;
    c.Videos = videos;
    c.Audios = audios;
    return c;
}

TScanParams Options(bool hiddenFiles, bool hiddenFolders, bool empty, bool follow) {
    TScanParams p;
    p.ScanHiddenFiles = hiddenFiles;
    p.ScanHiddenFolders = hiddenFolders;
    p.ScanEmptyFiles = empty;
    p.FollowJunctionPoints = follow;
    return p;
}

} // namespace

TEST_F(Identification, OptionsSizesAndTypesDecideWhatIsCountedAndWhereItGoes) {
    struct TCase {
        const char* name;
        TScanParams params;
        TScanCriteria criteria;
        std::set<std::string> items;
        std::int64_t files;
    };
    TScanCriteria identical;
    identical.ModeIdentical = 1;
    const std::set<std::string> base = {"1:root/a.jpg", "1:root/sub/$Recycle.Bin/deep.jpg", "2:root/v.mp4",
                                        "3:root/s.mp3"};
    std::set<std::string> all = base;
    // The hidden ones, the linked file and the linked folder; the loop and the trash add nothing.
    all.insert({"1:root/.hidden.jpg", "1:root/.hiddendir/in.jpg", "1:root/link.jpg", "1:root/linkdir/d.jpg"});
    const TCase cases[] = {
        // Media mode: minimum sizes at their edges; note.txt counted without an item.
        {"defaults", {}, Media(), base, 5},
        {"everything on", Options(true, true, true, true), Media(), all, 9},
        {"hidden files only", Options(true, false, false, false), Media(),
         [&] {
             auto s = base;
             s.insert("1:root/.hidden.jpg");
             return s;
         }(),
         6},
        {"hidden folders only", Options(false, true, false, false), Media(),
         [&] {
             auto s = base;
             s.insert("1:root/.hiddendir/in.jpg");
             return s;
         }(),
         6},
        {"following links only", Options(false, false, false, true), Media(),
         [&] {
             auto s = base;
             s.insert("1:root/linkdir/d.jpg");
             return s;
         }(),
         6},
        // A link reaches the file rules only with empty files (its listed size is 0).
        {"empty files only", Options(false, false, true, false), Media(),
         [&] {
             auto s = base;
             s.insert("1:root/link.jpg");
             return s;
         }(),
         6},
        // Images not chosen: counted, not handed on.
        {"no images", {}, Media(false), {"2:root/v.mp4", "3:root/s.mp3"}, 6},
        // Identical mode: every accepted file to pool 0, no minimum size, empty files with the option.
        {"identical",
         Options(false, false, true, false),
         identical,
         {"0:root/a.jpg", "0:root/small.jpg", "0:root/v.mp4", "0:root/v_small.mp4", "0:root/ten.mp4",
          "0:root/s.mp3", "0:root/s_small.mp3", "0:root/note.txt", "0:root/empty.jpg", "0:root/link.jpg",
          "0:root/sub/$Recycle.Bin/deep.jpg"},
         11},
    };
    BuildTree(root, outside);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(c.params, c.criteria), c.items);
        EXPECT_EQ(files, c.files);
        EXPECT_EQ(ends.exchange(0), 1);
    }
    // Too small, with the threshold, once per media run above (7 media runs).
    EXPECT_EQ(CountLog("Filename=" + root + "/small.jpg  Filesize=127 bytes.  Threshold=128 bytes."), 6);
    EXPECT_EQ(
        CountLog("Filename=" + root + "/v_small.mp4  Filesize=1048575 bytes.  Threshold=1048576 bytes."), 7);
    EXPECT_EQ(CountLog("Filename=" + root + "/s_small.mp3  Filesize=102399 bytes.  Threshold=102400 bytes."),
              7);
    EXPECT_EQ(CountLog("Files identification finished"), 8);
}

TEST_F(Identification, LinkedFileGivesItsTargetsSizeAndFinalPath) {
    BuildTree(root, outside);
    Run(Options(false, false, true, false), Media());
    TScanItem* item = Find(1, "link.jpg");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->File.FindSize, 0u);
    EXPECT_EQ(item->File.RealSize, 300u);
    EXPECT_TRUE(item->File.Attributes & kFileAttributeReparsePoint);
    ASSERT_TRUE(item->File.FinalPath);
    const QByteArray target = QFile::encodeName(QFileInfo(outside + "/target.jpg").canonicalFilePath());
    EXPECT_EQ(*item->File.FinalPath, target);
    EXPECT_EQ(GetFilePath(item->File), QFile::encodeName(root + "/link.jpg"));
}

// The walk lists each entry's identity from its one look: a link's own, with its birth time where the
// volume gives one.
TEST_F(Identification, TheWalkListsTheEntrysIdentityWithItsBirthTime) {
    BuildTree(root, outside);
    Run(Options(false, false, true, false), Media());
    for (const char* name : {"a.jpg", "link.jpg"}) {
        SCOPED_TRACE(name);
        const TScanItem* item = Find(1, name);
        ASSERT_NE(item, nullptr);
        struct stat st {};
        TFileTime birthTime = 0;
        ASSERT_EQ(StatAtWithBirth(AT_FDCWD, GetFilePath(item->File).constData(), AT_SYMLINK_NOFOLLOW, st,
                                  birthTime),
                  0);
        EXPECT_EQ(item->File.Device, static_cast<std::uint64_t>(st.st_dev));
        EXPECT_EQ(item->File.Inode, static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(item->File.LastWriteTime, FileTimeFromTimespec(st.st_mtim));
        EXPECT_EQ(item->File.ChangeTime, FileTimeFromTimespec(st.st_ctim));
        EXPECT_EQ(item->File.BirthTime, birthTime);
        if (birthTime == 0) std::cout << "the temporary folder gives no birth time\n";
    }
}

TEST_F(Identification, BrokenLinkIsLoggedAndSkipped) {
    WriteFile(root + "/a.jpg", 200);
    Link(outside + "/missing.jpg", root + "/gone.jpg");
    EXPECT_EQ(Run(Options(false, false, true, false), Media()), std::set<std::string>{"1:root/a.jpg"});
    EXPECT_EQ(files, 1);
    EXPECT_EQ(CountLog("GetFileSizeEx failed!"), 1);
}

TEST_F(Identification, TrashIsSkippedOnlyAtAMountRoot) {
    BuildTree(root, outside);
    // root stands for a mount root: its bins are left; "sub" is none, so its bin is walked.
    std::set<std::string> items = Run(Options(false, true, false, false), Media());
    EXPECT_FALSE(items.count("1:root/$RECYCLE.BIN/bin.jpg"));
    EXPECT_FALSE(items.count("1:root/.Trash-1000/files/trash.jpg"));
    EXPECT_TRUE(items.count("1:root/sub/$Recycle.Bin/deep.jpg"));
    // Below the mount root, the same folders are walked.
    mountRoot = dir.path();
    items = Run(Options(false, true, false, false), Media(), {dir.path()});
    EXPECT_TRUE(items.count("1:root/$RECYCLE.BIN/bin.jpg"));
    EXPECT_TRUE(items.count("1:root/.Trash-1000/files/trash.jpg"));
}

// The runner's home trash is skipped wherever the walk meets it below a ticked
// path, also through a followed link, and known by device and inode: a folder
// of its name that is not it is walked. Ticked itself, it is walked.
TEST_F(Identification, TheHomeTrashIsSkippedBelowATickedPath) {
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    WriteFile(root + "/a.jpg", 200);
    WriteFile(root + "/share/kept.jpg", 200);
    WriteFile(root + "/share/Trash/files/gone.jpg", 200);
    WriteFile(root + "/share/Trash/files/dir/deep.jpg", 200);
    WriteFile(outside + "/share/Trash/files/linked.jpg", 200);
    Link(outside + "/share/Trash", root + "/to-trash");
    const std::set<std::string> rest = {"1:root/a.jpg", "1:root/share/kept.jpg"};
    const std::set<std::string> inTrash = {"1:root/share/Trash/files/gone.jpg",
                                           "1:root/share/Trash/files/dir/deep.jpg"};
    std::set<std::string> all = rest;
    all.insert(inTrash.begin(), inTrash.end());
    const TScanParams options = Options(true, true, false, true);
    // The home trash inside the ticked folder, then beside it, reached through a link.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root + "/share"));
    std::set<std::string> linked = rest;
    linked.insert("1:root/to-trash/files/linked.jpg"); // no trash now
    EXPECT_EQ(Run(options, Media()), linked);
    EXPECT_EQ(Run(options, Media(), {root + "/share/Trash/files"}), inTrash);
    qputenv("XDG_DATA_HOME", QFile::encodeName(outside + "/share"));
    EXPECT_EQ(Run(options, Media()), all);
    qputenv("XDG_DATA_HOME", oldXdg);
}

TEST_F(Identification, TheRealMountRootTest) {
    const int rootFd = open("/", O_RDONLY | O_DIRECTORY);
    const int tempFd = open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY);
    EXPECT_TRUE(IsMountRootFolder(rootFd));
    EXPECT_FALSE(IsMountRootFolder(tempFd));
    close(rootFd);
    close(tempFd);
}

TEST_F(Identification, NoFolderIsWalkedTwice) {
    // Links into the ticked paths add nothing; a loop outside them ends at the folder met before.
    WriteFile(root + "/a/x.jpg", 200);
    WriteFile(root + "/b/y.jpg", 200);
    WriteFile(outside + "/o/z.jpg", 200);
    Link("../a", root + "/a/loop");
    Link(root + "/a", root + "/b/to_a");
    Link(outside + "/o", root + "/b/out");
    Link("../o", outside + "/o/back");
    const std::set<std::string> items =
        Run(Options(false, false, false, true), Media(), {root + "/a", root + "/b"});
    EXPECT_EQ(items, (std::set<std::string>{"1:root/a/x.jpg", "1:root/b/y.jpg", "1:root/b/out/z.jpg"}));
    EXPECT_EQ(files, 3);
    EXPECT_EQ(CountLog("Link inside the scanned folders: taken by its real path"), 2);
    EXPECT_EQ(CountLog("Folder already walked"), 1);
}

// A link to a file that the walk meets by its real path adds nothing; two
// links to one file outside the scan are one file.
TEST_F(Identification, LinksToOneFileAreOneFile) {
    WriteFile(root + "/a.jpg", 200);
    WriteFile(outside + "/o.jpg", 300);
    Link(root + "/a.jpg", root + "/in.jpg");
    Link(outside + "/o.jpg", root + "/out1.jpg");
    Link(outside + "/o.jpg", root + "/out2.jpg");
    const std::set<std::string> items = Run(Options(false, false, true, false), Media());
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items.count("1:root/a.jpg"));
    EXPECT_TRUE(items.count("1:root/out1.jpg") || items.count("1:root/out2.jpg"));
    EXPECT_EQ(files, 2);
    EXPECT_EQ(CountLog("Link inside the scanned folders: taken by its real path"), 1);
    EXPECT_EQ(CountLog("Link of a file already found"), 1);
}

TEST_F(Identification, DepthIsCapped) {
    QByteArray path = QFile::encodeName(root);
    for (int depth = 1; depth <= kMaxFolderDepth + 1; ++depth) {
        path += "/d";
        ASSERT_EQ(mkdir(path.constData(), 0700), 0);
        if (depth == kMaxFolderDepth || depth == kMaxFolderDepth + 1)
            WriteFile(QFile::decodeName(path) + (depth == kMaxFolderDepth ? "/last.jpg" : "/below.jpg"), 200);
    }
    const std::set<std::string> items = Run({}, Media());
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items.begin()->find("last.jpg"), std::string::npos);
    EXPECT_EQ(CountLog("Folder too deep"), 1);
}

TEST_F(Identification, NamesThatAreNotUtf8AreWalkedAsBytes) {
    const QByteArray folder = QFile::encodeName(root);
    const QByteArray name = "bad\xff\xfe.jpg";
    const QByteArray small = "tiny\xff.jpg";
    for (const QByteArray& n : {name, small}) {
        const int fd = open((folder + "/" + n).constData(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, n == name ? 200 : 10), 0);
        close(fd);
    }
    Run({}, Media());
    TScanItem* item = Find(1, name);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(GetFilePath(item->File), folder + "/" + name);
    EXPECT_EQ(access(GetFilePath(item->File).constData(), R_OK), 0);
    // The log shows the odd bytes as replacement characters.
    EXPECT_EQ(CountLog(root + "/tiny\uFFFD.jpg  Filesize=10 bytes."), 1);
    for (const QByteArray& n : {name, small}) // names the temporary folder's clean-up cannot spell
        unlink((folder + "/" + n).constData());
}

// What cannot be read is logged, skipped and counted for the result page: a
// folder of mode 000, and in a folder that may be listed but not entered (mode
// 0444) each entry and each subfolder.
TEST_F(Identification, UnreadableFoldersAndEntriesAreLoggedSkippedAndCounted) {
    // Run in a forked child that drops root's rights, which would read anything.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses threads in a forked child";
#endif
    WriteFile(root + "/ok.jpg", 200);
    WriteFile(root + "/locked/no.jpg", 200);
    WriteFile(root + "/listed/one.jpg", 200);
    WriteFile(root + "/listed/two.mp3", 102400);
    WriteFile(root + "/listed/inner/three.jpg", 200);
    EXPECT_EXIT(
        {
            for (const QString& path : {dir.path(), root, QFileInfo(log.Path()).path(), fake.root()})
                chmod(QFile::encodeName(path).constData(), 0777);
            chmod(QFile::encodeName(log.Path()).constData(), 0666);
            chmod(QFile::encodeName(root + "/locked").constData(), 0);
            chmod(QFile::encodeName(root + "/listed").constData(), 0444);
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            const bool walked = Run({}, Media()) == std::set<std::string>{"1:root/ok.jpg"};
            // The two files of "listed" cannot be looked at; "locked" and "listed/inner" cannot be opened.
            const bool counted = scan->FilesNotRead == 2 && scan->FoldersNotRead == 2;
            const bool logged = CountLog("Folder cannot be listed") == 2 &&
                                CountLog("Entry cannot be read") == 2 && CountLog("/listed/two.mp3") == 1;
            _exit(!walked ? 1 : !counted ? 2 : !logged ? 4 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Readable again: both counts stay 0.
    for (const char* folder : {"/locked", "/listed"})
        chmod(QFile::encodeName(root + folder).constData(), 0755);
    Run({}, Media());
    EXPECT_EQ(scan->FilesNotRead, 0);
    EXPECT_EQ(scan->FoldersNotRead, 0);
}

TEST_F(Identification, AnExceptionInAWalkStillEndsTheThreadOnce) {
    WriteFile(root + "/a.jpg", 200);
    throws = true;
    EXPECT_TRUE(Run({}, Media()).empty());
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(CountLog("Files identification stopped by an error"), 1);
    EXPECT_EQ(CountLog("Files identification finished"), 1);
}

TEST_F(Identification, PortablePathsAndPathsWithoutADevice) {
    // Two devices of one name: the path names the second, whose objects are read and not handed on.
    TFakePortableDevices phones;
    TFakePortableDevices::Child(phones.Add("Phone"), "DEVICE", "zero", "a.jpg", 200);
    TFakePortableDevices::Child(phones.Add("Phone"), "DEVICE", "one", "b.jpg", 200);
    SetPortableDevices(&phones);
    devices->AddPortableDevice("#Phone_0", 0);
    devices->AddPortableDevice("#Phone_1", 1);
    WriteFile(root + "/a.jpg", 200);
    EXPECT_TRUE(Run({}, Media(), {"#Phone_1"}).empty());
    SetPortableDevices(nullptr);
    EXPECT_EQ(files, 0);
    EXPECT_EQ(CountLog("Portable device walked"), 1);
    EXPECT_TRUE(phones.Calls.contains("GetValues one"));
    EXPECT_FALSE(phones.Calls.contains("GetValues zero"));

    TFileIdentification none(scan.get(), nullptr);
    EXPECT_FALSE(none.CreateDevicesPath({root, "/elsewhere"}));
    EXPECT_EQ(none.Start(), 0);
    EXPECT_EQ(CountLog("No TDevice found for this path to scan"), 2);
    // Paths that no thread reads are folders the scan could not read.
    EXPECT_EQ(scan->FoldersNotRead, 2);
}

TEST_F(Identification, CancelStopsEveryWalkAndStillReportsTheEnd) {
    for (int i = 0; i < 50; ++i)
        WriteFile(root + QString("/f%1/x.jpg").arg(i), 200);
    scan = std::make_unique<TIdentScan>(TScanParams{}, Media(), Env());
    TFileIdentification engine(scan.get(), devices.get());
    std::atomic<int> ended{0};
    engine.OnThreadEnded = [&](int) { ++ended; };
    ASSERT_TRUE(engine.CreateDevicesPath({root}));
    engine.Terminate(); // before the start: the walk stops after its first entry
    EXPECT_EQ(engine.Start(), 1);
    engine.WaitFor();
    EXPECT_EQ(ended.load(), 1);
    EXPECT_LE(engine.FilesTotal(), 1);
    EXPECT_EQ(CountLog("Files identification finished"), 1);
}

TEST(CheckedPaths, PathsInsideAnotherAreDropped) {
    EXPECT_EQ(GetCheckedPaths({"/home/ann", "/home/ann/photos", "/home/anne", "/home/ann/", "/srv"}),
              QStringList({"/home/ann", "/home/anne", "/srv"}));
    EXPECT_EQ(GetCheckedPaths({"/data", "/"}), QStringList({"/"}));
    // "-" sorts before "/": a sibling named like a folder and more must not split the folder from its inside.
    EXPECT_EQ(GetCheckedPaths({"/a/b", "/a-b", "/a", "/a-b/c"}), QStringList({"/a-b", "/a"}));
    // Whole components, case kept: each of these is its own folder.
    EXPECT_EQ(GetCheckedPaths({"/data", "/database", "/p/Foto", "/p/foto"}),
              QStringList({"/data", "/database", "/p/Foto", "/p/foto"}));
}

// The filter keeps what a plain comparison of every pair keeps, in the same order.
TEST(CheckedPaths, SameAsComparingEveryPair) {
    const auto reference = [](const QStringList& checked) {
        QStringList paths;
        for (QString p : checked) {
            while (p.size() > 1 && p.endsWith('/'))
                p.chop(1);
            if (!p.isEmpty() && !paths.contains(p)) paths.append(p);
        }
        const auto inside = [](const QString& p, const QString& f) {
            if (f == "/") return p != "/" && p.startsWith('/');
            return p.size() > f.size() && p.startsWith(f) && p[f.size()] == '/';
        };
        QStringList out;
        for (const QString& p : paths)
            if (std::none_of(paths.begin(), paths.end(), [&](const QString& f) { return inside(p, f); }))
                out.append(p);
        return out;
    };
    const QStringList parts = {"a", "b", "a-b", "a.b", "A", "ab", ""};
    std::uint32_t seed = 7;
    for (int round = 0; round < 200; ++round) {
        QStringList checked;
        const int count = 1 + round % 12;
        for (int i = 0; i < count; ++i) {
            QString path;
            const int depth = 1 + (seed >> 8) % 3;
            for (int d = 0; d < depth; ++d) {
                seed = seed * 1103515245u + 12345u;
                path += "/" + parts[(seed >> 16) % parts.size()];
            }
            checked.append(path);
        }
        if (round % 10 == 0) checked.append("/");
        EXPECT_EQ(GetCheckedPaths(checked), reference(checked)) << checked.join(' ').toStdString();
    }
}
