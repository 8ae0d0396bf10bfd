// A file that a stage of the scan cannot open or read, whatever the cause (gone since the walk, an I/O
// error of its share, an opening refused): it counts among the files not read, the page is told, and the log
// names it; a file read whole that cannot be analysed does not count.
#include "scan/control/ScanHarness.h"

#include "core/ReadFailure.h"
#include "scan/analysers/AnalyserPool.h"
#include "tests/TestSupport.h"
#include "tests/scan/analysers/AudioSoundSupport.h"
#include "tests/scan/control/HarnessTestSupport.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <unistd.h>

using namespace nsScan;

namespace {

constexpr int kWatchdogMs = 30000;

// The last counts of what was not read that the page was given, and the groups it took.
class TNotReadPage : public TScanView {
public:
    void ShowNotRead(std::int32_t files, std::int32_t folders) override {
        Files = files;
        Folders = folders;
    }
    void TakeGroups(std::unique_ptr<TGroupsUpdate> update, std::int32_t, std::int64_t) override {
        Groups += static_cast<int>(update->NewGroups.size());
    }
    std::int32_t Files = 0, Folders = 0;
    int Groups = 0;
};

bool Write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

constexpr long long kFailFrom = 1 << 20;

// A picture of side x side pixels that PNG cannot shrink much: past kFailFrom bytes.
QImage Noise(int side) {
    QImage image(side, side, QImage::Format_RGB888);
    std::uint32_t state = 12345;
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++) {
            state = state * 1664525u + 1013904223u;
            image.setPixel(x, y, state >> 8 & 0xFFFFFF);
        }
    return image;
}

QByteArray Png(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A tree of the scan with the tests' volume mounted at "share" (backed by "backing").
struct TTree {
    TTree() : Root(Dir.path() + "/tree"), Share(Root + "/share"), Backing(Dir.path() + "/backing") {
        QDir().mkpath(Share);
        QDir().mkpath(Backing);
    }
    bool Mount() {
        Volume = std::make_unique<TLinkVolume>(QFile::encodeName(Share), QFile::encodeName(Backing));
        if (!Volume->Mounted()) return false;
        Volume->Watchdog(kWatchdogMs);
        return true;
    }
    QString Db() const { return Dir.path() + "/db"; }
    QTemporaryDir Dir;
    const QString Root, Share, Backing;
    std::unique_ptr<TLinkVolume> Volume;
};

struct TNotReadCase {
    const char* Name;
    // The files; false when they cannot be made.
    std::function<bool(TTree& tree)> Make;
    QStringList Args;
    // A first scan without sub-groups that stores the fingerprints: the second reads the contents only
    // in its sub-group comparison.
    bool FirstScan;
    // Between the walk and the analysis: what makes the file unreadable.
    std::function<void(TTree& tree)> Break;
    QString NotReadFile; // the end of its path in the log
    int Groups;
    // Reads of the share from this offset on are held, then fail once one is held: the file opens and
    // its reading fails in the middle.
    long long FailFrom = -1;
};

// Two pairs of copies here; the second copy of the pair "b" is the one the stage will not read.
bool TwoPairs(TTree& tree, const QByteArray& a, const QByteArray& b, const QString& extension,
              const QString& secondB) {
    return Write(tree.Root + "/a1" + extension, a) && Write(tree.Root + "/a2" + extension, a) &&
           Write(tree.Root + "/b1" + extension, b) && Write(secondB, b);
}

} // namespace

// Each stage: the identical-files scan's contents, the images' and the sounds' fingerprints, the
// sub-group comparison of similar images; each cause: a file removed since the walk, a share whose
// openings fail. The file counts once as not read, on the scan and on its page, the log names it, no
// worker crashes, and the other pair still makes its group.
TEST(ScanHarnessNotRead, AFileAStageCannotReadCountsAsNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray dataA = QByteArray("the first pair's contents\n").repeated(800);
    const QByteArray dataB = QByteArray("the second pair's contents\n").repeated(700);
    const auto removeB2 = [](const QString& extension) {
        return [extension](TTree& tree) { ASSERT_TRUE(QFile::remove(tree.Root + "/b2" + extension)); };
    };
    const auto failShare = [](TTree& tree) {
        tree.Volume->HoldReads();
        tree.Volume->FailHeld();
    };
    const auto crc = [](const QString& root, const QString& db) {
        return QStringList{"--crc", "--threads", "1", "--db", db, root};
    };
    const auto similar = [](const QString& media, const QString& root, const QString& db) {
        return QStringList{"--mode", "similar", "--media", media, "--threads", "1", "--db", db, root};
    };
    const auto failOpens = [](int error) { return [error](TTree& tree) { tree.Volume->FailOpens(error); }; };
    using namespace audiosound;
    // Two pairs of sounds; the second copy of "b" on the share.
    const auto sounds = [](TTree& tree) {
        return TwoPairs(tree, Wave(Play(kTune, 20)), Wave(Play(kOtherTune, 20)), ".wav",
                        tree.Backing + "/b2.wav");
    };
    const std::vector<TNotReadCase> cases = {
        {"contents, removed since the walk",
         [&](TTree& tree) { return TwoPairs(tree, dataA, dataB, ".bin", tree.Root + "/b2.bin"); },
         {},
         false,
         removeB2(".bin"),
         "/b2.bin",
         1},
        {"contents, on a share whose openings fail",
         [&](TTree& tree) { return TwoPairs(tree, dataA, dataB, ".bin", tree.Backing + "/b2.bin"); },
         {},
         false,
         failShare,
         "/share/b2.bin",
         1},
        {"images, removed since the walk",
         [](TTree& tree) {
             return TwoPairs(tree, Png(Picture(1)), Png(Picture(2)), ".png", tree.Root + "/b2.png");
         },
         {},
         false,
         removeB2(".png"),
         "/b2.png",
         1},
        {"images' sub-groups, removed since the walk",
         [](TTree& tree) {
             return TwoPairs(tree, Png(Picture(1)), Png(Picture(2)), ".png", tree.Root + "/b2.png");
         },
         {},
         true,
         removeB2(".png"),
         "/b2.png",
         2},
        {"images, a share's read failing in the middle of the file",
         [](TTree& tree) {
             return TwoPairs(tree, Png(Picture(1)), Png(Noise(1024)), ".png", tree.Backing + "/b2.png");
         },
         {},
         false,
         [](TTree& tree) { tree.Volume->HoldReads(kFailFrom); },
         "/share/b2.png",
         1,
         kFailFrom},
        // The wave reader opens its files itself: each error of that opening counts.
        {"sounds, on a share that refuses their opening (EACCES)",
         sounds,
         {},
         false,
         failOpens(EACCES),
         "/share/b2.wav",
         1},
        {"sounds, on a share out of descriptors at their opening (EMFILE)",
         sounds,
         {},
         false,
         failOpens(EMFILE),
         "/share/b2.wav",
         1},
        {"contents, on a share that refuses their opening (EACCES)",
         [&](TTree& tree) { return TwoPairs(tree, dataA, dataB, ".bin", tree.Backing + "/b2.bin"); },
         {},
         false,
         failOpens(EACCES),
         "/share/b2.bin",
         1},
        {"sounds, on a share whose openings fail", sounds, {}, false, failShare, "/share/b2.wav", 1},
    };
    for (const TNotReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestLog log;
        TTree tree;
        ASSERT_TRUE(c.Make(tree));
        if (!tree.Mount()) GTEST_SKIP() << "no FUSE mount could be made";
        const QString name(c.Name);
        const QStringList args = name.startsWith("contents") ? crc(tree.Root, tree.Db())
                                 : name.startsWith("images") ? similar("images", tree.Root, tree.Db())
                                                             : similar("audio", tree.Root, tree.Db());
        if (c.FirstScan) {
            QString out, err;
            QTextStream o(&out), e(&err);
            TScanHarnessHooks first;
            first.MakeView = [](TScanResult& scan) { scan.GetScanFile(mtImage)->IdentifySubGroups = 0; };
            ASSERT_EQ(RunScanHarness(args, o, e, nullptr, first), 0) << err.toStdString();
            ASSERT_TRUE(out.contains("groups: 2")) << out.toStdString();
        }
        TNotReadPage page;
        std::int32_t notRead = -1;
        TScanHarnessHooks hooks;
        QTimer failWhenHeld;
        QObject::connect(&failWhenHeld, &QTimer::timeout, [&] {
            if (tree.Volume->HeldReads() == 0) return;
            failWhenHeld.stop();
            tree.Volume->FailHeld();
        });
        hooks.MakeView = [&](TScanResult&) {
            c.Break(tree);
            if (c.FailFrom >= 0) failWhenHeld.start(5);
        };
        hooks.AfterEnd = [&](TScanResult& scan) {
            notRead = scan.FilesNotRead.load();
            return 0;
        };
        QString out, err;
        QTextStream o(&out), e(&err);
        EXPECT_EQ(RunScanHarness(args, o, e, &page, hooks), 0) << err.toStdString();
        EXPECT_EQ(notRead, 1);
        EXPECT_EQ(page.Files, 1) << "the page was not told";
        EXPECT_EQ(page.Folders, 0);
        EXPECT_TRUE(out.contains("groups: " + QString::number(c.Groups))) << out.toStdString();
        const QStringList entries = log.Entries();
        EXPECT_TRUE(HasEntry(entries, {tree.Root.toLower() + c.NotReadFile})) << "the log does not name it";
        EXPECT_FALSE(HasEntry(entries, {"Thread crash!"}));
        EXPECT_FALSE(tree.Volume->FailedByWatchdog());
    }
}

namespace {

// The files a test's stand-in for an earlier step notes a failed read for, though they are read whole.
QStringList NotedForFiles;

void NoteAReadFailure(const TScanItem& item) {
    if (NotedForFiles.contains(item.File.Name)) NoteReadFailure(EIO);
}

} // namespace

// A file read whole that cannot be analysed (a damaged picture or sound) is no file not read: it is left out
// of the scan and logged, and the other files' pair still makes its group. Also when an earlier read of the
// same worker noted a failure it went on from (a reader's stand-in notes one for the good copies, read
// before the damaged file in the order of the scanned folders): what that read noted is not this one's.
TEST(ScanHarnessNotRead, ADamagedFileThatWasReadIsNoFileNotRead) {
    using namespace audiosound;
    // Above the scan's least size of a sound, with no header a wave reader knows.
    const QByteArray noWave = QByteArray("RIFF").append(QByteArray(200000, 'x'));
    const struct {
        const char* Name;
        const char* Media;
        QByteArray Good, Damaged;
        const char* Extension;
        bool NotedBefore;
    } cases[] = {
        {"a picture", "images", Png(Picture(1)), Png(Picture(2)).left(200), ".png", false},
        {"a sound", "audio", Wave(Play(kTune, 20)), noWave, ".wav", false},
        {"a picture after a read that noted a failure", "images", Png(Picture(1)), Png(Picture(2)).left(200),
         ".png", true},
        {"a sound after a read that noted a failure", "audio", Wave(Play(kTune, 20)), noWave, ".wav", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestLog log;
        QTemporaryDir dir;
        const QString good = dir.path() + "/1", damaged = dir.path() + "/2";
        ASSERT_TRUE(Write(good + "/a1" + c.Extension, c.Good) && Write(good + "/a2" + c.Extension, c.Good) &&
                    Write(damaged + "/d" + c.Extension, c.Damaged));
        NotedForFiles.clear();
        if (c.NotedBefore) NotedForFiles << QString("a1") + c.Extension << QString("a2") + c.Extension;
        ReadingFileHook = NoteAReadFailure;
        TNotReadPage page;
        std::int32_t notRead = -1;
        TScanHarnessHooks hooks;
        hooks.AfterEnd = [&](TScanResult& scan) {
            notRead = scan.FilesNotRead.load();
            return 0;
        };
        QString out, err;
        QTextStream o(&out), e(&err);
        const int exit = RunScanHarness({"--mode", "similar", "--media", c.Media, "--threads", "1", "--db",
                                         dir.path() + "/db", good, damaged},
                                        o, e, &page, hooks);
        ReadingFileHook = nullptr;
        EXPECT_EQ(exit, 0) << err.toStdString();
        EXPECT_EQ(notRead, 0) << "the damaged file counted as not read";
        EXPECT_EQ(page.Files, 0);
        EXPECT_TRUE(out.contains("groups: 1")) << out.toStdString();
        EXPECT_TRUE(HasEntry(log.Entries(), {damaged.toLower() + "/d" + c.Extension}))
            << "the log does not name the damaged file";
    }
}
