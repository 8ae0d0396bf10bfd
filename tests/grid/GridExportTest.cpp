// Exports of the selected files, read back by strict readers of each format.
#include "GridTestSupport.h"

#include "core/gui/FileDialogs.h"
#include "core/gui/FileOpener.h"
#include "grid/GridExport.h"
#include "platform/ScopeExit.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <QAbstractButton>
#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

// RFC 4180 with a given delimiter: CRLF records, quoted fields with doubled
// quotes; anything else (a bare quote, a lone CR or LF outside quotes) fails.
bool ParseCsv(const QString& text, const QString& delimiter, QList<QStringList>& records) {
    QStringList record;
    QString field;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= n) return false;
                if (text[i] == '"') {
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            while (i < n && text[i] != '"' && text[i] != '\r' && text[i] != '\n' &&
                   text.mid(i, delimiter.size()) != delimiter)
                field += text[i++];
            if (i < n && text[i] == '"') return false;
        }
        if (text.mid(i, delimiter.size()) == delimiter) {
            record.append(field);
            field.clear();
            i += delimiter.size();
        } else if (text.mid(i, 2) == "\r\n") {
            record.append(field);
            records.append(record);
            record.clear();
            field.clear();
            i += 2;
        } else {
            return false;
        }
    }
    return record.isEmpty() && field.isEmpty();
}

const QStringList kHeader = {"group", "column", "path", "size", "date", "media", "state", "uri"};

// A scan whose files have names that each format must carry.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        s.Grid().AskExportFile = [this](const QString&, const QString& suffix) {
            ++asked;
            return answer.isEmpty() ? QString() : answer + "." + suffix;
        };
        const QByteArray names[] = {"semi;colon \"quoted\"", "comma, and\nnew line.txt",
                                    "<b>bold</b> & co",      "ctl\x01\x1f tab\t.bin",
                                    "latin\xe9\xff.bin",     "carriage\rreturn.txt"};
        std::vector<TScanItem*> files;
        for (const QByteArray& name : names) {
            TFoundFile f;
            f.Folder = "/data/Dir";
            f.Name = name;
            f.FindSize = f.Size = 1234567;
            f.LastWriteTime = 133000000000000000ULL; // 2022-06-18T04:26:40Z
            files.push_back(s.Pool(0).AddItem(0, f));
        }
        groups.push_back(s.Pool(0).NewGroup(files[0], files[1]));
        groups[0]->AddToGroup(files[2], true);
        groups.push_back(s.Pool(0).NewGroup(files[3], files[4]));
        groups.push_back(s.Pool(0).NewGroup(files[5], s.Pool(0).AddFile(1)));
        s.Add(mtAnyFile, groups);
        items = files;
    }
    QString Path(const TScanItem* item) const { return QFile::decodeName(GetFilePath(item->File)); }
    // Pumps until every export asked for has answered: its file is written on a worker.
    bool Answered() {
        return PumpUntil([this] { return s.Grid().ExportsWriting() == 0; });
    }
    QByteArray ReadBack(const QString& suffix) {
        EXPECT_TRUE(Answered());
        QFile f(answer + "." + suffix);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    TGridScan s{IdenticalCrcCriteria()};
    TMessageBoxRecorder boxes;
    QString answer = dir.path() + "/out";
    int asked = 0;
    std::vector<TGroupItems*> groups;
    std::vector<TScanItem*> items;
};

} // namespace

// Every selected file is one record, in the grid's order, fields as a strict reader finds them.
TEST_F(Export, CsvByDelimiter) {
    const struct {
        const char* delimiter;
        const char* used;
    } cases[] = {{";", ";"}, {",", ","}, {"\t", "\t"}, {"::", "::"}, {"", ","}, {"\"", ","}, {"\n", ","}};
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    items[5]->DisplayInfo->DisplayState = kDisplayMoved;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("delimiter ") + c.delimiter);
        TGridOptions options;
        options.CsvDelimiter = c.delimiter;
        s.host.SetOptions(options);
        g.miExportCsv->trigger();
        QList<QStringList> records;
        ASSERT_TRUE(ParseCsv(QString::fromUtf8(ReadBack("csv")), c.used, records));
        ASSERT_EQ(records.size(), 1 + 7);
        EXPECT_EQ(records[0], kHeader);
        const int order[] = {0, 1, 2, 3, 4, 5};
        for (int i : order) {
            const QStringList& r = records[i + 1];
            ASSERT_EQ(r.size(), 8);
            const TScanItem* item = items[static_cast<std::size_t>(i)];
            EXPECT_EQ(LocalFileBytes(QUrl(r[7], QUrl::StrictMode)), GetFilePath(item->File)) << i;
            EXPECT_EQ(r[3], "1234567");
            EXPECT_EQ(r[4], "2022-06-18T04:26:40Z");
        }
        EXPECT_EQ(records[1][0], "1");
        EXPECT_EQ(records[3][1], "3");
        EXPECT_EQ(records[4][0], "2");
        EXPECT_EQ(records[1][2], Path(items[0]));
        EXPECT_EQ(records[2][2], Path(items[1])); // the line feed inside the quotes
        EXPECT_EQ(records[4][2], "/data/Dir/ctl\\u0001\\u001f tab\t.bin");
        EXPECT_EQ(records[6][6], "moved");
        EXPECT_EQ(records[1][6], "present");
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

// XML 1.0 as QXmlStreamReader reads it: controls escaped, the URI keeps a name that is not UTF-8.
TEST_F(Export, XmlReadsBack) {
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    g.MouseCol = 2;
    g.MouseRow = 1;
    g.miReverseColumnClick(); // the second files of every group unselected
    g.miExportXml->trigger();
    QXmlStreamReader xml(ReadBack("xml"));
    QList<QMap<QString, QString>> files;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement() || xml.name() != QLatin1String("file")) continue;
        QMap<QString, QString> file;
        for (const QXmlStreamAttribute& a : xml.attributes())
            file[a.name().toString()] = a.value().toString();
        files.append(file);
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_EQ(files.size(), 4);
    const std::size_t expected[] = {0, 2, 3, 5};
    for (int i = 0; i < 4; ++i) {
        const TScanItem* item = items[expected[i]];
        EXPECT_EQ(LocalFileBytes(QUrl(files[i]["uri"], QUrl::StrictMode)), GetFilePath(item->File)) << i;
    }
    EXPECT_EQ(files[0]["path"], Path(items[0]));
    EXPECT_EQ(files[1]["path"], "/data/Dir/<b>bold</b> & co");
    EXPECT_EQ(files[1]["column"], "3");
    EXPECT_EQ(files[2]["path"], "/data/Dir/ctl\\u0001\\u001f tab\t.bin");
    EXPECT_EQ(files[2]["group"], "2");
}

// HTML: one row per file, every name escaped, UTF-8 declared.
TEST_F(Export, HtmlEscapesNames) {
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    g.miExportHtml->trigger();
    const QString html = QString::fromUtf8(ReadBack("html"));
    EXPECT_TRUE(html.contains("<meta charset=\"utf-8\">"));
    EXPECT_FALSE(html.contains("<b>"));
    EXPECT_TRUE(html.contains("&lt;b&gt;bold&lt;/b&gt; &amp; co"));
    EXPECT_EQ(html.count("<tr>"), 1 + 7);
    EXPECT_EQ(html.count("<td>"), 7 * 8);
    EXPECT_FALSE(html.contains(QChar(1)));
}

// Nothing selected or the dialog cancelled: no file; an unwritable target: a message and no file.
TEST_F(Export, NothingSelectedCancelledOrUnwritable) {
    TScanDrawGrid& g = s.Grid();
    g.miExportCsv->trigger();
    EXPECT_EQ(asked, 0);
    g.miSelectAllClick();
    const QString target = answer;
    answer.clear();
    g.miExportCsv->trigger();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
    answer = target + "/missing/out";
    g.miExportXml->trigger();
    ASSERT_TRUE(Answered());
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains("missing/out.xml"));
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

// A hidden group's selected files go out without a group row.
TEST_F(Export, HiddenGroupHasNoRow) {
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    groups[0]->Hidden = 1;
    ++g.HiddenGroupCount;
    g.InvalidateVisibleIndex();
    g.miExportCsv->trigger();
    QList<QStringList> records;
    ASSERT_TRUE(ParseCsv(QString::fromUtf8(ReadBack("csv")), ";", records));
    ASSERT_EQ(records.size(), 8);
    EXPECT_EQ(records[1][0], "");
    EXPECT_EQ(records[4][0], "1");
    EXPECT_EQ(records[6][0], "2");
}

// A disk that fills up during the write: the file the export would have replaced stays as it was, no
// piece of the export is left beside it, and the failure is told with what the disk said.
TEST_F(Export, AFullDiskKeepsTheFileItWouldReplace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray small = QFile::encodeName(dir.path()) + "/small";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(small)));
    if (!TestMountNamespace() || ::mount("corvina-test", small.constData(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted";
    const TScopeExit unmount([&] { ::umount2(small.constData(), MNT_DETACH); });
    s.Add(mtAnyFile, s.Groups(mtAnyFile, 3000)); // some 300 KB of CSV
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    answer = QFile::decodeName(small) + "/out";
    {
        QFile kept(answer + ".csv");
        ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
        ASSERT_EQ(kept.write("kept\n"), 5);
    }
    g.miExportCsv->trigger();
    EXPECT_EQ(ReadBack("csv"), "kept\n");
    EXPECT_EQ(QDir(QFile::decodeName(small)).entryList(QDir::Files | QDir::Hidden), QStringList{"out.csv"});
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))))
        << boxes.boxes[0].text.toStdString();
    EXPECT_TRUE(HasEntry(s.log.Entries(), {"Export failed"}));
}

namespace {

struct stat LStat(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) st.st_mode = 0;
    return st;
}

QByteArray Content(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// What each entry of a folder is, a line each: its name, kind and permissions, inode, time and bytes.
std::string FolderState(const QString& folder) {
    QStringList state;
    for (const QString& name : QDir(folder).entryList(
             QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        const struct stat st = LStat(folder + "/" + name);
        state << QString("%1 %2 %3 %4.%5 %6")
                     .arg(name)
                     .arg(st.st_mode, 0, 8)
                     .arg(st.st_ino)
                     .arg(st.st_mtim.tv_sec)
                     .arg(st.st_mtim.tv_nsec)
                     .arg(QString::fromUtf8(Content(folder + "/" + name).toHex()));
    }
    return state.join('\n').toStdString();
}

} // namespace

// The name chosen for the export is a symbolic link out of its folder, dangling or to another's file, or a
// file of its own: the export takes the name itself, the link gone, and nothing outside the folder changes;
// a plain file replaced keeps its permissions. Nothing but the export is left in the folder.
TEST_F(Export, ALinkAtTheNameIsReplacedAndNeverFollowed) {
    const QString folder = dir.filePath("export"), outside = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(outside));
    {
        QFile theirs(outside + "/theirs.csv");
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
        ASSERT_EQ(theirs.write("theirs\n"), 7);
    }
    const QString name = folder + "/out.csv";
    const struct {
        const char* Case;
        QString LinkTo; // empty: a plain file
    } cases[] = {
        {"a dangling link", outside + "/planted.csv"},
        {"a link to a file", outside + "/theirs.csv"},
        {"a relative link out of the folder", "../elsewhere/theirs.csv"},
        {"a plain file", ""},
    };
    TScanDrawGrid& g = s.Grid();
    g.miSelectAllClick();
    answer = folder + "/out";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        QFile::remove(name);
        if (c.LinkTo.isEmpty()) {
            QFile own(name);
            ASSERT_TRUE(own.open(QIODevice::WriteOnly));
            ASSERT_EQ(own.write("own\n"), 4);
            own.close();
            ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0640), 0);
        } else {
            ASSERT_EQ(::symlink(QFile::encodeName(c.LinkTo).constData(), QFile::encodeName(name).constData()),
                      0);
        }
        const std::string before = FolderState(outside);
        g.miExportCsv->trigger();
        ASSERT_TRUE(Answered());
        EXPECT_TRUE(boxes.boxes.empty());
        EXPECT_EQ(FolderState(outside), before) << "written through the link";
        const struct stat st = LStat(name);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
        if (c.LinkTo.isEmpty()) {
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
        EXPECT_TRUE(Content(name).startsWith("group;column;path")) << Content(name).left(40).toStdString();
        EXPECT_EQ(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"out.csv"});
    }
}

// A folder the runner may not write: the export fails naming the folder with the system's reason, and
// leaves nothing there. The writer runs on this thread with another user's file-system rights.
TEST_F(Export, AFolderTheRunnerMayNotWriteIsToldByItsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another user's rights";
    const QString folder = dir.filePath("theirs");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "a file there" : "a new name");
        const QString name = folder + "/out.csv";
        if (replacing) {
            QFile kept(name);
            ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
            ASSERT_EQ(kept.write("kept\n"), 5);
            kept.close();
            ASSERT_EQ(::chmod(QFile::encodeName(name).constData(), 0666), 0);
        }
        const std::string before = FolderState(folder);
        TExportPipe pipe;
        ASSERT_TRUE(pipe.Put("a;b\r\n"));
        pipe.End(true);
        QString error;
        ::setfsgid(kOtherUser);
        ::setfsuid(kOtherUser);
        const bool written = WriteExportFile(name, pipe, &error);
        ::setfsuid(0);
        ::setfsgid(0);
        EXPECT_FALSE(written);
        EXPECT_TRUE(error.contains(folder)) << error.toStdString();
        EXPECT_TRUE(error.contains(QString::fromLocal8Bit(std::strerror(EACCES)))) << error.toStdString();
        EXPECT_EQ(FolderState(folder), before);
    }
}

// Through the save dialog itself: a name that is a link out of the folder, dangling or to a file, is asked
// about as a link; no leaves the link and writes nothing, yes puts the export in the link's place. Nothing
// outside the folder changes either way.
TEST_F(Export, TheDialogsQuestionComesBeforeALinkIsReplaced) {
    TEnglish english;
    const QString folder = dir.filePath("export"), outside = dir.filePath("elsewhere");
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(outside));
    {
        QFile theirs(outside + "/theirs.csv");
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
        ASSERT_EQ(theirs.write("theirs\n"), 7);
    }
    TScanDrawGrid& g = s.Grid();
    // Types the name into the dialog and presses Save; a dialog still open a second later is cancelled.
    QString typed;
    g.AskExportFile = [&](const QString& filter, const QString& suffix) {
        const auto dialog = MakeSaveFileDialog(&g, "Export", filter, suffix);
        QTimer::singleShot(0, dialog.get(), [&] {
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(typed);
            for (QAbstractButton* b : dialog->findChild<QDialogButtonBox*>()->buttons())
                if (dialog->findChild<QDialogButtonBox*>()->buttonRole(b) == QDialogButtonBox::AcceptRole)
                    b->click();
            QTimer::singleShot(1000, dialog.get(), [&] { dialog->reject(); });
        });
        return dialog->exec() == QDialog::Accepted ? dialog->Chosen() : QString();
    };
    g.miSelectAllClick();
    const QString name = folder + "/out.csv";
    const struct {
        const char* Case;
        QString LinkTo;
        int Answer;
    } cases[] = {
        {"a dangling link, no", outside + "/planted.csv", IDNO},
        {"a dangling link, yes", outside + "/planted.csv", IDYES},
        {"a link to a file, no", outside + "/theirs.csv", IDNO},
        {"a link to a file, yes", outside + "/theirs.csv", IDYES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        QFile::remove(name);
        ASSERT_EQ(::symlink(QFile::encodeName(c.LinkTo).constData(), QFile::encodeName(name).constData()), 0);
        const std::string before = FolderState(outside);
        boxes.boxes.clear();
        boxes.answer = c.Answer;
        typed = folder + "/out";
        g.miExportCsv->trigger();
        ASSERT_TRUE(Answered());
        EXPECT_EQ(boxes.boxes.size(), 1u) << "the question";
        if (!boxes.boxes.empty()) {
            EXPECT_EQ(boxes.boxes[0].text, name + " is a symbolic link.\r\nDo you want to replace the link?");
        }
        EXPECT_EQ(FolderState(outside), before) << "written through the link";
        const struct stat st = LStat(name);
        if (c.Answer == IDYES) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
            EXPECT_TRUE(Content(name).startsWith("group;column;path"));
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << std::oct << st.st_mode;
            EXPECT_EQ(QFile::symLinkTarget(name), c.LinkTo);
        }
        EXPECT_EQ(
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList{"out.csv"});
    }
}

// A folder at the name: the export fails naming it, the folder stays as it was, and the temporary written
// beside it is gone.
TEST_F(Export, AFolderAtTheNameStaysAndNoTemporaryIsLeft) {
    const QString folder = dir.filePath("export"), name = folder + "/out.csv";
    ASSERT_TRUE(QDir().mkpath(name + "/inside"));
    const std::string before = FolderState(folder), inside = FolderState(name);
    TExportPipe pipe;
    ASSERT_TRUE(pipe.Put("a;b\r\n"));
    pipe.End(true);
    QString error;
    EXPECT_FALSE(WriteExportFile(name, pipe, &error));
    EXPECT_TRUE(error.contains(name)) << error.toStdString();
    EXPECT_EQ(FolderState(folder), before);
    EXPECT_EQ(FolderState(name), inside);
}

namespace {

// The hidden files of saves in folder.
QStringList HiddenSaves(const QString& folder) {
    return QDir(folder).entryList({".corvina-save-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// The export's writer given bytes, as its worker runs it.
bool WriteBytes(const QString& name, const QByteArray& bytes) {
    TExportPipe pipe;
    pipe.Put(bytes);
    pipe.End(true);
    QString error;
    return WriteExportFile(name, pipe, &error);
}

// The folder's volume makes unnamed files (O_TMPFILE).
bool HasUnnamedFiles(const QString& folder) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace

// An export killed midway, before its file is whole or just before it replaces the file at its name: the
// name keeps what it held, and once the next export into the folder has run nothing else of it is left.
// Where the volume makes unnamed files a kill before the file is whole leaves nothing at all; the hidden
// file that a volume without them needs (FUSE) is the next export's to remove.
TEST_F(Export, AnExportKilledMidwayLeavesNothingOnceTheNextHasRun) {
    const TDataHome home(QFile::encodeName(dir.filePath("home")));
    const QString local = dir.filePath("local"), links = dir.filePath("links");
    ASSERT_TRUE(QDir().mkpath(local));
    ASSERT_TRUE(QDir().mkpath(links));
    ASSERT_TRUE(QDir().mkpath(dir.filePath("backing")));
    std::unique_ptr<TLinkVolume> volume;
    if (::geteuid() == 0)
        volume = std::make_unique<TLinkVolume>(QFile::encodeName(links),
                                               QFile::encodeName(dir.filePath("backing")));
    const bool unnamed = HasUnnamedFiles(local), fuse = volume && volume->Mounted();
    const struct {
        const char* Case;
        bool Fuse;  // in a folder of the FUSE volume, which makes no unnamed files
        bool Taken; // a file holds the name
        TFileOpStep KilledAfter;
        int Hidden; // hidden files the kill leaves
    } cases[] = {
        {"a new name, killed while written", false, false, fsSaveWritten, 0},
        {"a file's name, killed while written", false, true, fsSaveWritten, 0},
        {"a file's name, killed just before it is replaced", false, true, fsSaveLinked, 1},
        {"a new name on FUSE, killed while written", true, false, fsSaveWritten, 1},
        {"a file's name on FUSE, killed while written", true, true, fsSaveWritten, 1},
    };
    const QByteArray partial(256 * 1024, 'x');
    QStringList skipped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Case);
        if (c.Fuse ? !fuse : !unnamed) {
            skipped << c.Case;
            continue;
        }
        const QString folder = c.Fuse ? links : local, name = folder + "/out.csv";
        QFile::remove(name);
        QFile::remove(folder + "/next.csv");
        if (c.Taken) {
            QFile kept(name);
            ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
            ASSERT_EQ(kept.write("kept\n"), 5);
        }
        ASSERT_TRUE(RunKilledAfter(c.KilledAfter, [&] { WriteBytes(name, partial); }));
        EXPECT_EQ(QFile::exists(name), c.Taken);
        EXPECT_EQ(Content(name), c.Taken ? QByteArray("kept\n") : QByteArray());
        EXPECT_EQ(HiddenSaves(folder).size(), c.Hidden) << HiddenSaves(folder).join(" ").toStdString();
        ASSERT_TRUE(WriteBytes(folder + "/next.csv", "next\r\n"));
        // A sweep slow to answer goes on on a worker of its own after the save: it is waited for.
        QElapsedTimer swept;
        swept.start();
        while (!HiddenSaves(folder).isEmpty() && swept.elapsed() < 30000)
            QThread::msleep(10);
        EXPECT_EQ(HiddenSaves(folder), QStringList());
        EXPECT_EQ(QDir(folder)
                      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                      .join(' ')
                      .toStdString(),
                  c.Taken ? "next.csv out.csv" : "next.csv");
        EXPECT_EQ(Content(name), c.Taken ? QByteArray("kept\n") : QByteArray());
    }
    if (!skipped.isEmpty())
        GTEST_SKIP() << "no FUSE mount could be made, or the test folder's volume makes no unnamed files: "
                     << skipped.join("; ").toStdString();
}
