// Text previews are read off the window's thread: the grid paints what it has,
// a preview painted once it arrives, an unreadable file as unreadable, and a
// FUSE mount that never answers (a dead network server) below a text file
// holds neither the window's paints nor the grid's end.
#include "GridTestSupport.h"
#include "core/fileops/FileOps.h"
#include "grid/TextPreview.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/OwnClock.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

constexpr int kWatchdogMs = 6000; // code that waits on the mount would wait for ever: it is aborted then
const QColor kPreviewBack(238, 238, 238);

// A group of text files listed at the paths given, in the cells of the next row.
TGroupItems* TextGroup(TGridScan& s, const std::vector<QByteArray>& paths) {
    std::vector<TScanItem*> items;
    for (const QByteArray& path : paths) {
        TFoundFile f;
        f.Folder = PathFolder(path);
        f.Name = PathName(path);
        f.FindSize = f.Size = 100;
        items.push_back(s.Pool(mtAnyFile).AddItem(0, f));
    }
    TGroupItems* group = s.Pool(mtAnyFile).NewGroup(items[0], items[1]);
    for (std::size_t i = 2; i < items.size(); ++i)
        group->AddToGroup(items[i], false);
    for (TScanItem* item : items)
        item->DisplayInfo->FileClass = mtText;
    s.Add(mtAnyFile, {group});
    return group;
}

QByteArray Write(const QByteArray& path, const QByteArray& bytes) {
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

// What one file cell's picture area shows.
struct TShownPreview {
    bool Box = false; // the preview's grey box, framed
    QStringList Lines;
};

TShownPreview ShownPreview(TScanDrawGrid& g, int col, int row = 1) {
    TRecordingCanvas canvas;
    const QRect cell = g.CellRect(col, row);
    g.DrawFileCell(canvas, col, row, cell);
    TShownPreview shown;
    QRect box;
    for (const TCanvasCall& c : canvas.Calls)
        if (c.What == TCanvasCall::Fill && c.Color == kPreviewBack) box = c.Rect;
    for (const TCanvasCall& c : canvas.Calls) {
        if (c.What == TCanvasCall::Edge && !box.isNull() && c.Rect == box) shown.Box = true;
        if (c.What == TCanvasCall::Write && !box.isNull() && box.contains(c.Rect.topLeft()))
            shown.Lines << c.Text;
    }
    return shown;
}

// The window's thread: its longest gap on its own clock, and the grid's paints, asked every 20 ms.
class TPaintedPulse {
public:
    explicit TPaintedPulse(TScanDrawGrid& grid) {
        grid.viewport()->installEventFilter(&Paints);
        QObject::connect(&Repaint, &QTimer::timeout, [&grid] { grid.viewport()->update(); });
        Repaint.start(20);
    }
    TGuiPulse Pulse;
    TPaintCounter Paints;

private:
    QTimer Repaint;
};

} // namespace

// A text file on a mount that never answers, beside one on the local disk: the
// window paints all the while; the read on the mount is let go after its bound
// and the local preview arrives; the other cell shows nothing yet; once the
// mount fails, that file shows as unreadable. A grid that goes while a read
// waits on the mount does not wait for it.
TEST(TextPreviewWait, ATextFileOnAMountThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    ASSERT_EQ(::mkdir((root + "/dead").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/dead2").constData(), 0755), 0);
    const QByteArray local = Write(root + "/local.txt", "first line\nsecond line\n");
    {
        TGridScan s(IdenticalByName());
        TScanDrawGrid& g = s.Grid();
        TGroupItems* group = TextGroup(s, {root + "/dead/notes.txt", root + "/dead/other.txt"});
        TDeadFuse dead(root + "/dead");
        if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        dead.Watchdog(kWatchdogMs);
        TScanItem* held = group->Items[0];
        {
            TPaintedPulse pulse(g);
            PumpFor(300); // a read waits on the mount
            TGroupItems* later = TextGroup(s, {local, root + "/local2.txt"});
            EXPECT_TRUE(PreviewArrived(g, later->Items[0], 8000))
                << "a read waiting on the mount held the rest";
            PumpFor(300);
            EXPECT_LE(pulse.Pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
            EXPECT_GT(pulse.Paints.Paints, 10) << "the window painted while the read waited";
            EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
        }
        EXPECT_EQ(ShownPreview(g, 1, 2).Lines, (QStringList{"first line", "second line"}));
        const TShownPreview waiting = ShownPreview(g, 1);
        EXPECT_FALSE(waiting.Box);
        EXPECT_TRUE(waiting.Lines.isEmpty());

        dead.Abort();
        ASSERT_TRUE(PreviewArrived(g, held)); // the read let go answers too
        const TShownPreview unreadable = ShownPreview(g, 1);
        EXPECT_TRUE(unreadable.Box);
        EXPECT_TRUE(unreadable.Lines.isEmpty());
        EXPECT_TRUE(HasEntry(s.log.Entries(), {"A text preview's read waits on the disk", "/dead/"}))
            << s.log.Entries().join("\n").toStdString();
        EXPECT_TRUE(HasEntry(s.log.Entries(), {"Text preview unreadable", "notes.txt"}))
            << s.log.Entries().join("\n").toStdString();
    }
    {
        auto s = std::make_unique<TGridScan>(IdenticalByName());
        TextGroup(*s, {root + "/dead2/notes.txt", root + "/dead2/other.txt"});
        TDeadFuse dead(root + "/dead2");
        if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        dead.Watchdog(kWatchdogMs);
        PumpFor(300); // painted: a read waits on the mount
        TOwnClock clock;
        s.reset();
        EXPECT_LE(clock.elapsed(), kMaxWindowGapMs) << "the grid's end waited for the read";
        EXPECT_FALSE(dead.WasAbortedByWatchdog());
    }
}

// A preview arrives after the cell's first paint: the grid repaints, and the
// cell shows its lines; a file that cannot be read shows its box without
// lines, logged once and never read again, however often it is painted.
TEST(TextPreviewWait, ArrivesLaterAndUnreadable) {
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray text = Write(root + "/a.txt", "alpha\r\nbeta\n");
    TGridScan s(IdenticalByName());
    TScanDrawGrid& g = s.Grid();
    const int opens = TextPreviewOpens();
    TGroupItems* group = TextGroup(s, {text, root + "/gone.txt"});
    s.FirstPaint();
    const TShownPreview before = ShownPreview(g, 1);
    EXPECT_FALSE(before.Box);
    EXPECT_TRUE(before.Lines.isEmpty());
    ShownPreview(g, 2);
    ASSERT_TRUE(PreviewArrived(g, group->Items[0]));
    ASSERT_TRUE(PreviewArrived(g, group->Items[1]));
    const TShownPreview after = ShownPreview(g, 1);
    EXPECT_TRUE(after.Box);
    EXPECT_EQ(after.Lines, (QStringList{"alpha", "beta"}));

    // Once the grid is painted and quiet, a preview the thread hands over repaints it.
    TPaintCounter paints;
    g.viewport()->installEventFilter(&paints);
    paints.Settle();
    auto* handed = new TTextPreviewResult{{"gamma"}, 0};
    ASSERT_TRUE(PostMessage(g.Handle(), WM_TEXT_PREVIEW_READY, reinterpret_cast<WPARAM>(group->Items[0]),
                            reinterpret_cast<LPARAM>(handed)));
    PumpFor(50);
    EXPECT_GT(paints.Paints, 0) << "the cell is painted once its preview arrives";
    EXPECT_EQ(ShownPreview(g, 1).Lines, QStringList{"gamma"});

    Write(root + "/gone.txt", "now here\n");
    for (int i = 0; i < 3; ++i) {
        const TShownPreview unreadable = ShownPreview(g, 2);
        EXPECT_TRUE(unreadable.Box);
        EXPECT_TRUE(unreadable.Lines.isEmpty());
        PumpFor(20);
    }
    EXPECT_EQ(TextPreviewOpens(), opens + 1) << "each file is looked at once";
    int logged = 0;
    for (const QString& e : s.log.Entries())
        logged += e.contains("Text preview unreadable") && e.contains("gone.txt") ? 1 : 0;
    EXPECT_EQ(logged, 1);
}

// The lines held are capped in bytes, the least recently painted going first;
// what is known of unreadable files stays; the newest stays whatever its size.
TEST(TextPreviewWait, StoreCapsTheLinesHeld) {
    TTextPreviewStore store(0);
    int keys[5] = {};
    const QStringList lines(24, QString(200, 'x'));
    store.Put(&keys[0], lines);
    const std::size_t one = store.Bytes();
    EXPECT_GT(one, 24U * 200 * sizeof(QChar));
    EXPECT_EQ(store.Held(), 1U) << "the newest stays";
    store.SetCapBytes(2 * one);
    store.Unreadable(&keys[4]);
    store.Put(&keys[1], lines);
    store.Find(&keys[0]); // painted again: now the most recent
    store.Put(&keys[2], lines);
    EXPECT_EQ(store.Held(), 2U);
    EXPECT_EQ(store.Bytes(), 2 * one);
    ASSERT_NE(store.Find(&keys[0]), nullptr);
    EXPECT_EQ(store.Find(&keys[0])->Lines, lines);
    EXPECT_EQ(store.Find(&keys[1]), nullptr) << "the least recently painted went";
    ASSERT_NE(store.Find(&keys[4]), nullptr);
    EXPECT_EQ(store.Find(&keys[4])->State, TTextPreviewStore::TState::Unreadable);
    store.Asked(&keys[3]);
    store.Forget(&keys[3]);
    EXPECT_EQ(store.Find(&keys[3]), nullptr);
}

// A line longer than any box keeps its first characters only.
TEST(TextPreviewWait, LongLinesAreCut) {
    const QStringList lines = DecodePreviewText(QByteArray(1000, 'a') + "\nb");
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].size(), kTextPreviewLineChars);
    EXPECT_EQ(lines[1], "b");
}
