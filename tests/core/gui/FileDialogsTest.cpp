// The file and folder dialogs on ordinary folders: what they list, what each
// answer chooses, a folder whose listing comes late, and the folders they make.
#include "core/gui/FileDialogs.h"
#include "core/Lang.h"
#include "tests/TestSupport.h"
#include "tests/support/LinkVolume.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace {

// A folder with sub-folders, files of two types, a hidden folder and links.
class FileDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // Names sorted as an English reader counts, whatever the machine's locale.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // The built-in English texts.
        lang = std::make_unique<TLang>(dir.filePath("Lang"), "<Corvina>");
        lang->SetSource(lsDllThenLocal);
        AppLang = lang.get();
        for (const char* folder : {"b", "a10", "a9", ".hidden"})
            ASSERT_TRUE(QDir(dir.path()).mkdir(folder));
        for (const char* file : {"f.csv", "g.txt", ".h.csv"}) {
            QFile f(dir.filePath(file));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        ASSERT_EQ(::symlink("a9", QFile::encodeName(dir.filePath("ln")).constData()), 0);
        ASSERT_EQ(::symlink("missing", QFile::encodeName(dir.filePath("bad")).constData()), 0);
    }

    void TearDown() override {
        AppLang = nullptr;
        QLocale::setDefault(QLocale::c());
    }

    static QAbstractButton* Button(TFileChooser& dialog, QDialogButtonBox::ButtonRole role) {
        auto* box = dialog.findChild<QDialogButtonBox*>();
        for (QAbstractButton* b : box->buttons())
            if (box->buttonRole(b) == role) return b;
        return nullptr;
    }
    // Types name and presses the accept button: true when the dialog closed confirmed.
    static bool Answer(TFileChooser& dialog, const QString& name) {
        dialog.show();
        dialog.findChild<QLineEdit*>("fileNameEdit")->setText(name);
        Button(dialog, QDialogButtonBox::AcceptRole)->click();
        PumpUntil([&] { return !dialog.isVisible(); }, 1500);
        const bool confirmed = !dialog.isVisible() && dialog.result() == QDialog::Accepted;
        dialog.hide();
        return confirmed;
    }

    // Presses New folder, types name in its input and presses Create: the input, or null when there is none.
    static QWidget* NewFolder(TFileChooser& dialog, const QString& name) {
        auto* button = dialog.findChild<QToolButton*>("newFolderButton");
        if (!button) {
            ADD_FAILURE() << "no New folder button";
            return nullptr;
        }
        button->click();
        auto* input = dialog.findChild<QWidget*>("newFolderInput");
        if (!input || !input->isVisible()) {
            ADD_FAILURE() << "no input for the name";
            return nullptr;
        }
        input->findChild<QLineEdit*>("newFolderName")->setText(name);
        input->findChild<QPushButton*>("newFolderCreate")->click();
        return input;
    }
    static QString Current(TFileChooser& dialog) {
        return dialog.findChild<QListView*>("listView")->currentIndex().data().toString();
    }
    // Every entry of a folder and of the folders it holds, one level down, with what a change would change.
    static std::map<QByteArray, std::tuple<ino_t, mode_t, long, long>> Snapshot(const QByteArray& folder) {
        std::map<QByteArray, std::tuple<ino_t, mode_t, long, long>> entries;
        const auto add = [&](const QByteArray& path) {
            struct stat st {};
            if (::lstat(path.constData(), &st) == 0)
                entries[path] = {st.st_ino, st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        };
        const auto list = [&](const QByteArray& at, auto& self, int depth) -> void {
            add(at);
            DIR* d = ::opendir(at.constData());
            if (!d) return;
            while (const dirent* e = ::readdir(d)) {
                const QByteArray name(e->d_name);
                if (name == "." || name == "..") continue;
                if (depth > 0 && e->d_type == DT_DIR)
                    self(at + "/" + name, self, depth - 1);
                else
                    add(at + "/" + name);
            }
            ::closedir(d);
        };
        list(folder, list, 1);
        return entries;
    }

    QTemporaryDir dir;
    std::unique_ptr<TLang> lang;
};

TEST_F(FileDialogs, AFolderChooserListsFoldersAndChoosesTheOneNamed) {
    const auto shown = MakeFolderChooser(nullptr, "Chooser", dir.path());
    // Folders and links to folders, as people count; no file, nothing hidden, no broken link.
    EXPECT_TRUE(PumpUntil([&] { return shown->ListedNames().size() == 4; }, 3000));
    EXPECT_EQ(shown->ListedNames(), QStringList({"a9", "a10", "b", "ln"}));

    const struct {
        QString Name;
        QString Chosen; // empty: the dialog stays open
    } cases[] = {
        {"", dir.path()},
        {"b", dir.filePath("b")},
        {"ln", dir.filePath("ln")},
        {dir.filePath("a10"), dir.filePath("a10")},
        {"a9/../b", dir.filePath("b")},
        {"f.csv", ""},
        {"missing", ""},
        {"bad", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name.toStdString());
        const auto dialog = MakeFolderChooser(nullptr, "Chooser", dir.path());
        EXPECT_EQ(Answer(*dialog, c.Name), !c.Chosen.isEmpty());
        EXPECT_EQ(dialog->Chosen(), c.Chosen);
    }
}

TEST_F(FileDialogs, ASaveDialogAddsItsSuffixAsksBeforeReplacingAndOpensFolders) {
    // A dialog confirmed here: the next save dialog starts here too.
    ASSERT_TRUE(Answer(*MakeFolderChooser(nullptr, "Chooser", dir.path()), ""));
    const auto shown = MakeSaveFileDialog(nullptr, "Save", "CSV (*.csv)", "csv");
    EXPECT_EQ(shown->Folder(), dir.path());
    // The folders, then the files of the type.
    EXPECT_TRUE(PumpUntil([&] { return shown->ListedNames().size() == 5; }, 3000));
    const auto* accept = Button(*shown, QDialogButtonBox::AcceptRole);
    EXPECT_EQ(accept->text(), "Save");
    EXPECT_FALSE(accept->isEnabled()) << "no name yet";
    // The accept button opens a listed folder, at once.
    auto* name = shown->findChild<QLineEdit*>("fileNameEdit");
    for (const auto& [typed, word] :
         {std::pair{"b", "Open"}, {"out", "Save"}, {"ln", "Open"}, {"f.csv", "Save"}}) {
        name->setText(typed);
        EXPECT_EQ(accept->text(), word) << typed;
    }
    EXPECT_EQ(shown->ListedNames(), QStringList({"a9", "a10", "b", "ln", "f.csv"}));

    const struct {
        const char* Name;
        int Answer;     // to the question whether to replace
        bool Asked;     // the question came
        QString Chosen; // empty: the dialog stays open
        QString Folder; // the folder it shows then
    } cases[] = {
        {"out", IDYES, false, dir.filePath("out.csv"), dir.path()},
        {"out.txt", IDYES, false, dir.filePath("out.txt"), dir.path()},
        {"f", IDNO, true, "", dir.path()},
        {"f.csv", IDYES, true, dir.filePath("f.csv"), dir.path()},
        {"b", IDYES, false, "", dir.filePath("b")},
        {"ln", IDYES, false, "", dir.filePath("ln")},
        {"nowhere/out.csv", IDYES, false, "", dir.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TMessageBoxRecorder boxes;
        boxes.answer = c.Answer;
        const auto dialog = MakeSaveFileDialog(nullptr, "Save", "CSV (*.csv)", "csv");
        EXPECT_EQ(Answer(*dialog, c.Name), !c.Chosen.isEmpty());
        EXPECT_EQ(dialog->Chosen(), c.Chosen);
        EXPECT_EQ(dialog->Folder(), c.Folder);
        ASSERT_EQ(boxes.boxes.size(), c.Asked ? 1u : 0u);
        if (c.Asked) {
            EXPECT_EQ(boxes.boxes[0].text,
                      dir.filePath("f.csv") + " already exists.\r\nDo you want to replace it?");
        }
    }
    EXPECT_TRUE(QFile::exists(dir.filePath("f.csv")));
    EXPECT_FALSE(QFile::exists(dir.filePath("out.csv")));
}

// Any entry at the chosen name is asked about before it is replaced: a symbolic link, dangling or to a
// file out of the folder, is named as a link; the link stays and the dialog open when the answer is no,
// and nothing on the disk changes either way.
TEST_F(FileDialogs, ASaveDialogAsksBeforeReplacingALinkAndNamesItAsOne) {
    QTemporaryDir outside;
    {
        QFile theirs(outside.filePath("theirs.csv"));
        ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
    }
    for (const auto& [name, target] : {std::pair{"gone.csv", outside.filePath("planted.csv")},
                                       {"theirs.csv", outside.filePath("theirs.csv")}})
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(),
                            QFile::encodeName(dir.filePath(name)).constData()),
                  0);
    const QString asLink = "%1 is a symbolic link.\r\nDo you want to replace the link?";
    const QString asFile = "%1 already exists.\r\nDo you want to replace it?";
    const struct {
        const char* Name;
        int Answer;
        QString Box;
        QString Chosen; // empty: the dialog stays open
    } cases[] = {
        {"gone.csv", IDNO, asLink.arg(dir.filePath("gone.csv")), ""},
        {"gone", IDYES, asLink.arg(dir.filePath("gone.csv")), dir.filePath("gone.csv")},
        {"theirs.csv", IDNO, asLink.arg(dir.filePath("theirs.csv")), ""},
        {"theirs.csv", IDYES, asLink.arg(dir.filePath("theirs.csv")), dir.filePath("theirs.csv")},
        {"f.csv", IDYES, asFile.arg(dir.filePath("f.csv")), dir.filePath("f.csv")},
    };
    ASSERT_TRUE(Answer(*MakeFolderChooser(nullptr, "Chooser", dir.path()), "")); // save dialogs start here
    const QByteArray root = QFile::encodeName(dir.path()), there = QFile::encodeName(outside.path());
    const auto before = Snapshot(root), beforeThere = Snapshot(there);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.Answer == IDYES ? " yes" : " no"));
        TMessageBoxRecorder boxes;
        boxes.answer = c.Answer;
        const auto dialog = MakeSaveFileDialog(nullptr, "Save", "CSV (*.csv)", "csv");
        ASSERT_TRUE(PumpUntil([&] { return dialog->ListedNames().contains("theirs.csv"); }, 3000));
        EXPECT_EQ(Answer(*dialog, c.Name), !c.Chosen.isEmpty());
        EXPECT_EQ(dialog->Chosen(), c.Chosen);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, c.Box);
    }
    EXPECT_EQ(Snapshot(root), before);
    EXPECT_EQ(Snapshot(there), beforeThere);
    EXPECT_FALSE(QFile::exists(outside.filePath("planted.csv")));
}

// A start folder that does not list gives way to the last folder confirmed, and that one, gone since, to
// the working folder.
TEST_F(FileDialogs, AStartThatDoesNotListGivesWayToTheNextThatDoes) {
    ASSERT_TRUE(QDir(dir.path()).mkdir("gone"));
    ASSERT_TRUE(Answer(*MakeFolderChooser(nullptr, "Chooser", dir.filePath("gone")), ""));
    ASSERT_TRUE(QDir(dir.path()).rmdir("gone"));
    const QString saved = QDir::currentPath();
    QDir::setCurrent(dir.filePath("b"));
    const auto dialog = MakeFolderChooser(nullptr, "Chooser", dir.filePath("missing"));
    QDir::setCurrent(saved);
    EXPECT_TRUE(PumpUntil([&] { return dialog->Folder() == dir.filePath("b"); }, 3000))
        << dialog->Folder().toStdString();
}

// A folder whose opening waits: the dialog shows at once with an empty list, the
// window answering, logs the folder once as one whose volume does not answer, and
// fills its list once the folder answers.
TEST_F(FileDialogs, AFolderThatAnswersLateFillsTheListThen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray root = QFile::encodeName(dir.path());
    ASSERT_EQ(::mkdir((root + "/nas").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/backing").constData(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/backing/album").constData(), 0755), 0);
    TLinkVolume volume(root + "/nas", root + "/backing");
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.HoldListings();
    volume.Watchdog(6000);
    TTestLog log;
    const auto silent = [&] {
        int count = 0;
        for (const QString& entry : log.Entries())
            count += entry.contains("Cannot list the folder.") && entry.contains(dir.filePath("nas")) ? 1 : 0;
        return count;
    };
    {
        const TGuiPulse pulse;
        const auto dialog = MakeFolderChooser(nullptr, "Chooser", dir.filePath("nas"));
        dialog->show();
        PumpFor(300);
        EXPECT_EQ(dialog->Folder(), dir.filePath("nas"));
        EXPECT_TRUE(dialog->ListedNames().isEmpty());
        EXPECT_TRUE(PumpUntil([&] { return silent() > 0; }, 3000));
        PumpFor(300);
        EXPECT_EQ(silent(), 1);
        EXPECT_TRUE(dialog->ListedNames().isEmpty());
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
        volume.ReleaseHeld();
        EXPECT_TRUE(PumpUntil([&] { return !dialog->ListedNames().isEmpty(); }, 3000));
        EXPECT_EQ(dialog->ListedNames(), QStringList({"album"}));
    }
    EXPECT_FALSE(volume.FailedByWatchdog());
    EXPECT_TRUE(PumpUntil([] { return RunningChooserReads() == 0; }));
}

// New folder makes the folder with the default mode, shows it and selects it: a folder chooser then
// chooses it.
TEST_F(FileDialogs, NewFolderMakesTheFolderAndSelectsIt) {
    const struct {
        TFileChooser::TMode Mode;
        const char* Name;
        mode_t Umask;
        mode_t Expected;
        QStringList Listed; // then
    } cases[] = {
        {TFileChooser::TMode::Folder, "new one", 002, 0775, {"a9", "a10", "b", "ln", "new one"}},
        {TFileChooser::TMode::SaveFile,
         "\xc3\x89t\xc3\xa9 2024",
         077,
         0700,
         {"a9", "a10", "b", "\xc3\x89t\xc3\xa9 2024", "ln", "f.csv"}},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.Name);
        SCOPED_TRACE(name.toStdString());
        TMessageBoxRecorder boxes;
        TFileChooser dialog(nullptr, c.Mode, "Chooser", dir.path());
        dialog.show();
        if (c.Mode == TFileChooser::TMode::SaveFile) dialog.SetNameFilter("CSV (*.csv)", "csv");
        ASSERT_TRUE(PumpUntil([&] { return dialog.ListedNames().contains("ln"); }, 3000));
        const mode_t saved = ::umask(c.Umask);
        QWidget* input = NewFolder(dialog, name);
        ASSERT_NE(input, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return Current(dialog) == name; }, 3000));
        ::umask(saved);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.boxes[0].text.toStdString();
        EXPECT_FALSE(input->isVisible());
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(dir.filePath(name)).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.Expected);
        // Among the folders, where its name sorts, and the one selected.
        EXPECT_EQ(dialog.ListedNames(), c.Listed);
        EXPECT_EQ(Current(dialog), name);
        if (c.Mode == TFileChooser::TMode::Folder) {
            EXPECT_EQ(dialog.findChild<QLineEdit*>("fileNameEdit")->text(), name);
            Button(dialog, QDialogButtonBox::AcceptRole)->click();
            PumpUntil([&] { return !dialog.isVisible(); }, 1500);
            EXPECT_EQ(dialog.Chosen(), dir.filePath(name));
        }
        EXPECT_EQ(::rmdir(QFile::encodeName(dir.filePath(name)).constData()), 0); // the next case's folder
    }
}

// A name that exists, listed or not, folder, file or dangling link, is told and nothing on the disk
// changes; a name that is no name, or one the volume refuses, is told too. The input stays open to mend it.
TEST_F(FileDialogs, NewFolderRefusesANameThatExistsOrIsNoName) {
    const QString invalid = "\"%1\" is not a valid file name.";
    const struct {
        QString Name;
        QString Box;
    } cases[] = {
        {"b", "\"b\" already exists."},
        {"f.csv", "\"f.csv\" already exists."},
        {".hidden", "\".hidden\" already exists."},
        {".h.csv", "\".h.csv\" already exists."},
        {"bad", "\"bad\" already exists."},
        {"", invalid.arg("")},
        {".", invalid.arg(".")},
        {"..", invalid.arg("..")},
        {"a9/x", invalid.arg("a9/x")},
        {"../out", invalid.arg("../out")},
        {QString("x") + QChar(0) + "y", invalid.arg(QString("x") + QChar(0) + "y")},
        {QString(300, 'n'),
         "The folder \"" + dir.filePath(QString(300, 'n')) + "\" cannot be made: File name too long."},
    };
    const QByteArray root = QFile::encodeName(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name.left(20).toStdString());
        TMessageBoxRecorder boxes;
        const auto dialog = MakeFolderChooser(nullptr, "Chooser", dir.path());
        dialog->show();
        ASSERT_TRUE(PumpUntil([&] { return dialog->ListedNames().size() == 4; }, 3000));
        const auto before = Snapshot(root);
        const auto parent = Snapshot(QFile::encodeName(QFileInfo(dir.path()).path()) + "/out");
        QWidget* input = NewFolder(*dialog, c.Name);
        ASSERT_NE(input, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }, 3000));
        PumpFor(50);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].text, c.Box);
        EXPECT_TRUE(input->isVisible());
        EXPECT_EQ(input->findChild<QLineEdit*>("newFolderName")->text(), c.Name);
        EXPECT_EQ(Snapshot(root), before);
        EXPECT_EQ(Snapshot(QFile::encodeName(QFileInfo(dir.path()).path()) + "/out"), parent);
        EXPECT_FALSE(QFile::exists(dir.filePath("missing"))) << "the link was followed";
        EXPECT_EQ(dialog->ListedNames(), QStringList({"a9", "a10", "b", "ln"}));
    }
}

} // namespace
