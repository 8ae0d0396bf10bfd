// The grid's commands on the file under the mouse that change no file but a
// rename: open, the file manager, properties, rename and the clipboard.
#include "GridTestSupport.h"

#include "core/gui/FileOpener.h"
#include "grid/FilePropertiesDialog.h"
#include "grid/RenameDialogs.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

// A scan of real files in a folder whose name has capitals, for the desktop calls to record.
class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        folder = QFile::encodeName(dir.path()) + "/Photos Of <B>";
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(folder)));
        SetUrlOpener([this](const QUrl& url) {
            opened.append(url);
            return true;
        });
        SetItemsShower([this](const QUrl& url) {
            shown.append(url);
            return showerAnswers;
        });
    }
    void TearDown() override {
        SetUrlOpener({});
        SetItemsShower({});
    }
    TScanItem* AddFile(const QByteArray& name, const QByteArray& bytes) {
        // By the bytes of the name: a name that is not UTF-8 stays as it is.
        const int fd = ::open((folder + "/" + name).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
        ::close(fd);
        TFoundFile found;
        found.Folder = folder;
        found.Name = name;
        struct stat st {};
        ::lstat((folder + "/" + name).constData(), &st);
        SetListedEntry(found, st);
        return s.Pool(0).AddItem(0, found);
    }
    // One group of the files, the mouse on the given column of it.
    void Show(const std::vector<TScanItem*>& files, int col) {
        TGroupItems* group = s.Pool(0).NewGroup(files[0], files[1]);
        for (std::size_t i = 2; i < files.size(); ++i)
            group->AddToGroup(files[i], true);
        s.Add(mtAnyFile, {group});
        s.FirstPaint();
        s.Grid().MouseCol = col;
        s.Grid().MouseRow = 1;
    }
    QByteArray Read(const QByteArray& name) const {
        QFile f(QFile::decodeName(folder + "/" + name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }

    QTemporaryDir dir;
    QByteArray folder;
    TGridScan s{IdenticalCrcCriteria()};
    TMessageBoxRecorder boxes;
    QList<QUrl> opened;
    QList<QUrl> shown;
    bool showerAnswers = true;
};

} // namespace

// Open, Shift+O and the double click open the file under the mouse; a deleted or vanished file does not open.
TEST_F(FileCommands, OpenRoutes) {
    TScanItem* a = AddFile("a.txt", "a");
    TScanItem* b = AddFile("b\xff.txt", "b"); // a name that is not UTF-8
    Show({a, b}, 2);
    TScanDrawGrid& g = s.Grid();
    const QUrl url = LocalFileUrl(folder + "/b\xff.txt");

    // The file is looked at on a worker, then opened.
    const auto openedCount = [&](int n) {
        return PumpUntil([&] { return opened.size() >= n; }) && opened.size() == n;
    };
    g.miOpen->trigger();
    ASSERT_TRUE(openedCount(1));
    EXPECT_EQ(LocalFileBytes(opened[0]), folder + "/b\xff.txt");
    QKeyEvent key(QEvent::KeyPress, Qt::Key_O, Qt::ShiftModifier);
    QApplication::sendEvent(&g, &key);
    EXPECT_TRUE(openedCount(2));
    // A double click on the first file opens it; on the group header nothing opens.
    const QPoint p = g.CellRect(1, 1).center();
    QMouseEvent dbl(QEvent::MouseButtonDblClick, p, g.viewport()->mapToGlobal(p), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(g.viewport(), &dbl);
    ASSERT_TRUE(openedCount(3));
    EXPECT_EQ(opened[2], LocalFileUrl(folder + "/a.txt"));
    EXPECT_EQ(g.MouseCol, 1);
    const QPoint header = g.CellRect(0, 1).center();
    QMouseEvent dblHeader(QEvent::MouseButtonDblClick, header, g.viewport()->mapToGlobal(header),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(g.viewport(), &dblHeader);
    PumpFor(50);
    EXPECT_EQ(opened.size(), 3);

    g.MouseCol = 2;
    b->DisplayInfo->DisplayState = kDisplayDeleted;
    g.miOpenClick();
    PumpFor(50);
    EXPECT_EQ(opened.size(), 3);
    EXPECT_TRUE(boxes.boxes.empty());
    // Gone from the disk behind the scan's back: a message names it, nothing opens.
    b->DisplayInfo->DisplayState = 0;
    ::unlink((folder + "/b\xff.txt").constData());
    g.miOpenClick();
    ASSERT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }));
    EXPECT_EQ(opened.size(), 3);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains("Photos Of <B>"));
    EXPECT_EQ(url.scheme(), "file");
}

// No program opens the file (the desktop has none for it, or it did not start): a box says so.
TEST_F(FileCommands, OpenWithNoProgramSaysSo) {
    Show({AddFile("a.txt", "a"), AddFile("b.odd", "b")}, 2);
    TScanDrawGrid& g = s.Grid();
    SetUrlOpener([this](const QUrl& url) {
        opened.append(url);
        return false;
    });
    QKeyEvent key(QEvent::KeyPress, Qt::Key_O, Qt::ShiftModifier);
    QApplication::sendEvent(&g, &key);
    ASSERT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }));
    ASSERT_EQ(opened.size(), 1);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text,
              QFile::decodeName(folder + "/b.odd") + "\r\nNo program could open the file.");
    EXPECT_EQ(boxes.boxes[0].flags & 0xF0, unsigned(MB_ICONERROR));
}

// The file manager shows the file when it answers; else the folder opens.
TEST_F(FileCommands, FileManagerThenFolder) {
    Show({AddFile("a.txt", "a"), AddFile("b.txt", "b")}, 2);
    TScanDrawGrid& g = s.Grid();
    g.miOpenExplorer->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !shown.isEmpty(); }));
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(LocalFileBytes(shown[0]), folder + "/b.txt");
    EXPECT_TRUE(opened.isEmpty());
    showerAnswers = false;
    g.miOpenExplorer->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !opened.isEmpty(); }));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(LocalFileBytes(opened[0]), folder);
}

// Properties: a dialog of the grid's with the file as the disk has it now, names as plain text,
// its date in the order the Parameters page chose.
TEST_F(FileCommands, Properties) {
    TScanItem* a = AddFile("<b>a.txt", "12345");
    Show({a, AddFile("b.txt", "b")}, 1);
    TScanDrawGrid& g = s.Grid();
    QFile::resize(QFile::decodeName(folder + "/<b>a.txt"), 7);
    // 4 March 2021, 05:06:07 local time.
    std::tm local{};
    local.tm_year = 121;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/<b>a.txt").constData(), times, 0), 0);
    const struct {
        int dateFormat;
        QString modified;
    } cases[] = {{0, "04/03/2021 05:06:07"}, {1, "2021/03/04 05:06:07"}, {2, "03/04/2021 05:06:07"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dateFormat);
        TGridOptions options;
        options.DateFormat = c.dateFormat;
        s.host.SetOptions(options);
        QKeyEvent key(QEvent::KeyPress, Qt::Key_P, Qt::ShiftModifier);
        QApplication::sendEvent(&g, &key);
        auto* d = g.findChild<TfFileProperties*>();
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(d->isVisible());
        ASSERT_TRUE(PumpUntil([&] { return d->FactsShown(); })) << "the disk's facts come from a worker";
        EXPECT_EQ(d->windowTitle(), "Properties");
        const auto rows = d->Rows();
        ASSERT_GE(rows.size(), 5);
        EXPECT_EQ(rows[0], (QPair<QString, QString>{"Name", "<b>a.txt"}));
        // A name is never read as markup.
        EXPECT_EQ(static_cast<QLabel*>(d->Form->itemAt(0, QFormLayout::FieldRole)->widget())->textFormat(),
                  Qt::PlainText);
        EXPECT_EQ(rows[1], (QPair<QString, QString>{"Folder", QFile::decodeName(folder)}));
        EXPECT_TRUE(rows[2].second.startsWith("7 B"));
        EXPECT_EQ(rows[3].first, "Size when scanned");
        EXPECT_EQ(rows[4].first.toStdString(), "Modified on");
        EXPECT_EQ(rows[4].second.toStdString(), c.modified.toStdString());
        EXPECT_EQ(d->bClose->text(), "OK");
        d->bClose->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(g.findChild<TfFileProperties*>(), nullptr);
    }
}

// Rename through the grid: the real path (capitals in the folder), a taken name keeps both files, bad names
// are refused.
TEST_F(FileCommands, Rename) {
    TScanItem* a = AddFile("Photo.JPG", "photo");
    TScanItem* b = AddFile("taken.jpg", "taken");
    Show({b, a}, 2);
    TScanDrawGrid& g = s.Grid();
    const struct {
        const char* name;
        bool closes;
        const char* message; // the start of the box shown, "" for none
        const char* onDisk;  // the name the photo has after
    } cases[] = {
        {"taken.jpg", true, "The file could not be renamed.", "Photo.JPG"},
        {"a/b.jpg", false, "\"a/b.jpg\" is not a valid file name.", "Photo.JPG"},
        {"..", false, "\"..\" is not a valid file name.", "Photo.JPG"},
        {"photo.jpg", true, "", "photo.jpg"},
        {"Best.jpg", true, "", "Best.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.boxes.clear();
        QKeyEvent key(QEvent::KeyPress, Qt::Key_R, Qt::ShiftModifier);
        QApplication::sendEvent(&g, &key);
        // Renamed on a worker: the dialog may close, and go, meanwhile.
        QPointer<TfRename1Item> d = g.findChild<TfRename1Item*>();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->eFilename->text(), QFile::decodeName(a->File.NameBytes));
        d->eFilename->setText(c.name);
        d->bRename->click();
        ASSERT_TRUE(PumpUntil([&] { return !d || !d->Renaming(); }));
        EXPECT_EQ(!d || !d->isVisible(), c.closes);
        if (*c.message) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_TRUE(boxes.boxes[0].text.startsWith(c.message)) << boxes.boxes[0].text.toStdString();
        } else {
            EXPECT_TRUE(boxes.boxes.empty());
        }
        if (!c.closes) d->bCancel->click();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(g.findChild<TfRename1Item*>(), nullptr);
        EXPECT_EQ(a->File.NameBytes, QByteArray(c.onDisk));
        EXPECT_EQ(Read(c.onDisk), "photo");
        EXPECT_EQ(Read("taken.jpg"), "taken");
    }
}

// The selected files' real paths, one a line, in the order of selection.
TEST_F(FileCommands, CopyPathsToTheClipboard) {
    TScanItem* a = AddFile("A.txt", "a");
    TScanItem* b = AddFile("b c.txt", "b");
    TScanItem* c = AddFile("C.txt", "c");
    Show({a, b, c}, 1);
    TScanDrawGrid& g = s.Grid();
    QGuiApplication::clipboard()->setText("before");
    g.miCopyPath->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    g.MouseCol = 3;
    g.miReverseColumnClick();
    g.MouseCol = 2;
    g.miReverseColumnClick();
    g.miCopyPath->trigger();
    const QString f = QFile::decodeName(folder);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), f + "/C.txt\n" + f + "/b c.txt\n");
}
