// The headless harness in similar-image mode on a few pictures.
#include "scan/control/ScanHarness.h"
#include "tests/scan/control/HarnessTestSupport.h"

#include "scan/model/Device.h"
#include "tests/TestSupport.h"
#include "tests/support/HarnessJson.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <set>

using namespace nsScan;

namespace {

int RunHarness(const QStringList& args, QString& out) {
    QString err;
    QTextStream o(&out), e(&err);
    return RunScanHarness(args, o, e);
}

} // namespace

TEST(ImageHarness, SimilarImagesWithAndWithoutRotations) {
    QTemporaryDir dir;
    const QString root = dir.path() + "/pictures";
    QDir().mkpath(root);
    const QImage picture = Picture(320, 240);
    ASSERT_TRUE(picture.save(root + "/a.png", "PNG"));
    ASSERT_TRUE(picture.save(root + "/b.bmp", "BMP"));
    ASSERT_TRUE(picture.mirrored(true, false).save(root + "/c.png", "PNG"));
    ASSERT_TRUE(picture.transformed(QTransform().rotate(180)).save(root + "/d.png", "PNG"));
    QString out;
    ASSERT_EQ(
        RunHarness({"--mode", "similar", "--media", "images", "--json", dir.path() + "/g.json", root}, out),
        0);
    EXPECT_EQ(RelativeGroups(dir.path() + "/g.json", root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp"}}));
    EXPECT_TRUE(out.contains("files_in_groups: 2")) << out.toStdString();
    out.clear();
    ASSERT_EQ(RunHarness({"--mode", "similar", "--media", "images", "--rotations", "--json",
                          dir.path() + "/r.json", root},
                         out),
              0);
    EXPECT_EQ(RelativeGroups(dir.path() + "/r.json", root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp", "c.png", "d.png"}}));
}

// Two scans in one process, each with the thread count and the devices of its own
// run: the first, which fails at its end, leaves nothing behind for the second, and
// neither touches the program's device list.
TEST(ImageHarness, TwoScansKeepTheirOwnThreadsAndDevices) {
    TTestLog log;
    QTemporaryDir dir;
    const QImage picture = Picture(160, 120);
    for (const char* tree : {"/one", "/two"}) {
        QDir().mkpath(dir.path() + tree);
        ASSERT_TRUE(picture.save(dir.path() + tree + "/a.png", "PNG"));
        ASSERT_TRUE(picture.save(dir.path() + tree + "/b.png", "PNG"));
    }
    QDir().mkpath(dir.path() + "/folder.json");
    QString out;
    // The groups cannot be written over a folder: the run fails after its scan.
    EXPECT_EQ(RunHarness({"--mode", "similar", "--media", "images", "--threads", "1", "--json",
                          dir.path() + "/folder.json", dir.path() + "/one"},
                         out),
              2);
    const auto firstEnd = log.Entries().size();
    ASSERT_EQ(
        RunHarness({"--mode", "similar", "--media", "images", "--threads", "3", dir.path() + "/two"}, out),
        0);
    EXPECT_TRUE(out.contains("files_in_groups: 2")) << out.toStdString();
    EXPECT_EQ(DeviceList, nullptr);
    const QStringList entries = log.Finish();
    const QStringList first = entries.mid(0, firstEnd), second = entries.mid(firstEnd);
    EXPECT_EQ(first.filter("thread(s) started.").size(), 1);
    EXPECT_EQ(first.filter("2 files to scan. 1 thread(s) started.").size(), 1);
    EXPECT_EQ(second.filter("thread(s) started.").size(), 1);
    EXPECT_EQ(second.filter("2 files to scan. 3 thread(s) started.").size(), 1);
    // One device each: the disk that holds the run's folder.
    EXPECT_FALSE(first.filter("GPD=0-").isEmpty());
    EXPECT_FALSE(second.filter("GPD=0-").isEmpty());
    EXPECT_TRUE(entries.filter("GPD=1-").isEmpty());
}

// Two copies of a 24-bit bitmap whose info header gives a height of -2^31, scanned for similar pictures
// at the strictest level: they group by their bytes, the header is refused with an entry, and neither
// row gets dimensions.
TEST(ImageHarness, ABitmapHeightOfMinus2To31IsRefusedWithAnEntry) {
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/pictures";
    QDir().mkpath(root);
    QByteArray bmp;
    QBuffer buffer(&bmp);
    ASSERT_TRUE(buffer.open(QIODevice::WriteOnly));
    ASSERT_TRUE(Picture(128, 96).save(&buffer, "BMP"));
    ASSERT_EQ(bmp.size(), 36918);
    bmp.replace(22, 4, QByteArray("\0\0\0\x80", 4)); // the height, little-endian
    for (const char* name : {"/a.bmp", "/b.bmp"}) {
        QFile file(root + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bmp);
    }
    std::vector<int> infoSet;
    TScanHarnessHooks hooks;
    hooks.AfterEnd = [&](TScanResult& scan) {
        for (int i = 0; i < kPoolCount; ++i)
            for (int g = 0; g < scan.GetScanFile(i)->Groups->Count(); ++g)
                for (const TScanItem* item : scan.GetScanFile(i)->Groups->At(g)->Items)
                    infoSet.push_back(item->Row.InfoSet);
        return 0;
    };
    QString out, err;
    QTextStream o(&out), e(&err);
    ASSERT_EQ(RunScanHarness({"--mode", "similar", "--media", "images", "--level", "6", "--json",
                              dir.path() + "/g.json", root},
                             o, e, nullptr, hooks),
              0)
        << err.toStdString();
    EXPECT_EQ(RelativeGroups(dir.path() + "/g.json", root),
              (std::set<std::set<QString>>{{"a.bmp", "b.bmp"}}));
    EXPECT_EQ(infoSet, (std::vector<int>{0, 0}));
    // The first member's refusal ends the reading of the group's information.
    const QStringList refused = log.Finish().filter("Desc: LoadFromFile failed!\r\n");
    ASSERT_EQ(refused.size(), 1) << refused.join("").toStdString();
    EXPECT_TRUE(refused[0].contains(QRegularExpression("Filename=[^\"]*/pictures/[ab]\\.bmp\"")))
        << refused[0].toStdString();
}
