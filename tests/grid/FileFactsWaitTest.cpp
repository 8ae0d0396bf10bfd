// The grid's commands that look at one file or folder (Properties, the folder
// of the selection by folder, Open and Show in the file manager, Rename) reach
// the disk off the window's thread: with the file below a FUSE mount that never answers (a dead
// network server), the window keeps answering, and each shows what the disk
// said once the mount fails.
#include "GridTestSupport.h"
#include "core/gui/FileOpener.h"
#include "grid/FilePropertiesDialog.h"
#include "grid/RenameDialogs.h"
#include "grid/SelectInDir.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/OwnClock.h"

#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

constexpr int kWatchdogMs = 6000; // code that waits on the mount would wait for ever: it is aborted then

TScanItem* Listed(TGridScan& s, const QByteArray& folder, const QByteArray& name) {
    TFoundFile f;
    f.Folder = folder;
    f.Name = name;
    f.FindSize = f.Size = 10;
    return s.Pool(mtAnyFile).AddItem(0, f);
}

bool HasRow(const QList<QPair<QString, QString>>& rows, const QString& value) {
    for (const auto& row : rows)
        if (row.second == value) return true;
    return false;
}

} // namespace

TEST(FileFactsWait, DialogsAndOpensOnAMountThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TEnglish english;
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray deadFolder = root + "/dead";
    ASSERT_EQ(::mkdir(deadFolder.constData(), 0755), 0);
    TGridScan s(IdenticalByName());
    TScanDrawGrid& g = s.Grid();
    TGroupItems* group = s.Pool(mtAnyFile).NewGroup(Listed(s, deadFolder, "a.bin"), Listed(s, root, "b.bin"));
    WithoutThumbnails({group});
    s.Add(mtAnyFile, {group});
    s.FirstPaint();
    TMessageBoxRecorder boxes;
    QList<QUrl> opened;
    SetUrlOpener([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    SetItemsShower([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    TDeadFuse dead(deadFolder);
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(kWatchdogMs);

    const TGridTheme theme = MakeGridTheme();
    bool selectEnabled = true;
    TfFileProperties* properties = nullptr;
    QPointer<TfRename1Item> rename; // it goes once its failure is told
    {
        const TGuiPulse pulse;
        g.MouseRow = 1;
        g.MouseCol = 1;
        g.miPropertiesClick();
        properties = g.findChild<TfFileProperties*>();
        ASSERT_NE(properties, nullptr);
        g.RunSelectInDir = [&](const QString& prompt, QString& path, bool& sub, bool& add) {
            TfSelectInDir select(nullptr, prompt, add, sub, path, theme);
            EXPECT_EQ(PathBytes(select.lePath->text()), deadFolder);
            PumpFor(300);
            selectEnabled = select.bSelect->isEnabled();
            return false;
        };
        g.miSelectInFolderClick();
        g.miOpenClick();
        g.miOpenExplorerClick();
        g.miRenameClick();
        rename = g.findChild<TfRename1Item*>();
        ASSERT_NE(rename, nullptr);
        rename->eFilename->setText("renamed.bin");
        rename->bRename->click();
        PumpFor(500);
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    }
    // Meanwhile: the name and folder shown, Select disabled, nothing opened.
    EXPECT_FALSE(properties->FactsShown());
    const auto rows = properties->Rows();
    ASSERT_GE(rows.size(), 2);
    EXPECT_EQ(rows[0].second, "a.bin");
    EXPECT_EQ(rows[1].second, QFile::decodeName(deadFolder));
    EXPECT_FALSE(selectEnabled);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(rename->Renaming());
    EXPECT_FALSE(rename->bRename->isEnabled());

    // The mount fails: what the disk said.
    dead.Abort();
    ASSERT_TRUE(PumpUntil([&] { return properties->FactsShown(); }));
    EXPECT_TRUE(HasRow(properties->Rows(), QString::fromLocal8Bit(std::strerror(ENOTCONN))));
    ASSERT_TRUE(PumpUntil([&] { return boxes.boxes.size() >= 2 && (!rename || !rename->Renaming()); }));
    PumpFor(100);
    EXPECT_TRUE(opened.isEmpty());
    ASSERT_EQ(boxes.boxes.size(), 2u) << "the last open asked for answers, and the rename";
    int openFailed = 0, renameFailed = 0;
    for (const auto& box : boxes.boxes) {
        const bool rename = box.text.startsWith("The file could not be renamed.");
        renameFailed += rename ? 1 : 0;
        openFailed += !rename && box.text.contains(QString::fromLocal8Bit(std::strerror(ENOTCONN))) ? 1 : 0;
    }
    EXPECT_EQ(openFailed, 1);
    EXPECT_EQ(renameFailed, 1);
    EXPECT_EQ(group->Items[0]->File.NameBytes, "a.bin");
    SetUrlOpener({});
    SetItemsShower({});
}

// A dialog that goes before its look answers drops the answer.
TEST(FileFactsWait, ADialogThatGoesDropsItsAnswer) {
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    TGridScan s(IdenticalByName());
    TScanItem* item = Listed(s, root, "a.bin");
    for (int i = 0; i < 20; ++i)
        delete new TfFileProperties(nullptr, *item, 0);
    PumpFor(100); // the answers come to no dialog, and are freed
    TfFileProperties kept(nullptr, *item, 0);
    ASSERT_TRUE(PumpUntil([&] { return kept.FactsShown(); }));
    EXPECT_TRUE(HasRow(kept.Rows(), QString::fromLocal8Bit(std::strerror(ENOENT))));
}
