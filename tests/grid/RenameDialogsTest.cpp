/*
 * Tests renaming the file a scan item lists, through RenameItemFile and the TfRename1Item dialog,
 * and the answers of TfYesNoRepeat. Each test starts from the fixture: a temporary folder holds
 * two files, and the item points at Photo.JPG with the identity read from disk. The tests cover
 * several cases: bad or taken names, a file changed or replaced since it was listed, owner and
 * mode rules checked in a child that has dropped root, and a file that takes the name after the
 * check. A recorder captures every message box, so its text can be checked without showing it.
 */
#include "grid/RenameDialogs.h"

#include "core/Lang.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "scan/model/ScanItem.h"
#include "tests/TestSupport.h"
#include "tests/support/LongerLanguage.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nsScan;

class Rename : public ::testing::Test {
protected:
    // AppLang points at the fixture's table for the whole test. TearDown sets it back to null
    // because lang is destroyed with the fixture.
    void SetUp() override {
        lang.SetSource(lsLocalResource);
        AppLang = &lang;
        folder = QFile::encodeName(dir.path() + "/files");
        QDir().mkpath(QString::fromLocal8Bit(folder));
        for (const char* name : {"Photo.JPG", "taken.jpg"})
            writeFile(name, name);
        file.FolderBytes = folder;
        // The item keeps the folder twice: the exact bytes used on disk, and a lowercased text
        // form.
        file.Folder = PathText(folder).toLower();
        SetItemFileName(file, "Photo.JPG");
        list();
    }
    // The item lists its file as it is now, as a scan would.
    void list() {
        // lstat rather than stat, so a symbolic link in the folder would be identified as the link
        // itself. A failed ASSERT here only leaves this helper, not the test.
        struct stat st {};
        ASSERT_EQ(::lstat(GetFilePath(file).constData(), &st), 0);
        SetItemIdentity(file, EntryIdentity(st));
    }
    void writeFile(const QByteArray& name, const QByteArray& bytes) {
        QFile f(QString::fromLocal8Bit(folder + "/" + name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    QByteArray read(const QByteArray& name) const {
        QFile f(QString::fromLocal8Bit(folder + "/" + name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    void TearDown() override { AppLang = nullptr; }
    QTemporaryDir dir;
    TLang lang{"Lang", "<Corvina>"};
    TMessageBoxRecorder boxes;
    const nsScan::TGridTheme theme{};
    QByteArray folder;
    TItemFile file;
};

// The cases run in order on the same item, so each starts from the name the last rename left. For
// example, "photo.jpg" (only its case differs) renames Photo.JPG, and "New.jpg" then renames
// photo.jpg. That is why before is read again on every pass.
TEST_F(Rename, Table) {
    const struct {
        const char* name;
        TRenameResult result;
    } cases[] = {{"taken.jpg", rrExists}, {"a/b.jpg", rrBadName},   {"..", rrBadName},     {".", rrBadName},
                 {"", rrBadName},         {"photo.jpg", rrRenamed}, {"New.jpg", rrRenamed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray before = file.NameBytes;
        EXPECT_EQ(RenameItemFile(file, c.name, false), c.result);
        if (c.result == rrRenamed) {
            EXPECT_EQ(file.NameBytes, QByteArray(c.name));
            EXPECT_EQ(file.Name, c.name);
            EXPECT_EQ(read(c.name), "Photo.JPG");
            EXPECT_EQ(read(before), "<none>");
        } else {
            EXPECT_EQ(file.NameBytes, before);
            EXPECT_EQ(read(before), "Photo.JPG");
        }
        // Whatever the outcome, the other file in the folder must never be overwritten or moved.
        EXPECT_EQ(read("taken.jpg"), "taken.jpg");
    }
    // A name with an embedded NUL character is rejected as a bad name, not cut short at the NUL.
    EXPECT_EQ(RenameItemFile(file, QString("a") + QChar(0) + "b", false), rrBadName);
}

TEST_F(Rename, DialogResults) {
    {
        TfRename1Item d(nullptr, theme);
        d.ScanItem = &file;
        d.setVisible(true);
        d.eFilename->setText("..");
        // ".." is refused before any rename starts: the dialog stays open and one box quotes the
        // name.
        d.bRename->click();
        EXPECT_TRUE(d.isVisible());
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_TRUE(boxes.boxes[0].text.contains("\"..\""));
        d.eFilename->setText("taken.jpg");
        d.bRename->click();
        // A valid-looking name starts the rename off the GUI thread. PumpUntil runs the event loop
        // until the worker reports it is done; only then are result() and the second box set.
        EXPECT_TRUE(d.Renaming()) << "renamed on a worker";
        ASSERT_TRUE(PumpUntil([&] { return !d.Renaming(); }));
        EXPECT_EQ(d.result(), TfRename1Item::kRenameFailed);
        ASSERT_EQ(boxes.boxes.size(), 2u);
        EXPECT_TRUE(boxes.boxes[1].text.startsWith("The file could not be renamed."));
    }
    TfRename1Item d(nullptr, theme);
    d.ScanItem = &file;
    d.eFilename->setText("Better.jpg");
    d.bRename->click();
    ASSERT_TRUE(PumpUntil([&] { return !d.Renaming(); }));
    EXPECT_EQ(d.result(), TfRename1Item::kRenamed);
    EXPECT_EQ(read("Better.jpg"), "Photo.JPG");
}

// Only the file the item lists is renamed: one written, or another file in its
// place, keeps its name, and so does the item.
TEST_F(Rename, OnlyTheListedFileIsRenamed) {
    const struct {
        const char* name;
        std::function<void()> change;
        TRenameResult result;
    } cases[] = {
        {"as listed", [] {}, rrRenamed},
        {"written since", [this] { writeFile("Photo.JPG", "Photo.JPG, edited"); }, rrRefused},
        {"another file in its place",
         [this] {
             ASSERT_EQ(::unlink((folder + "/Photo.JPG").constData()), 0);
             writeFile("Photo.JPG", "Photo.JPG");
         },
         rrRefused},
        {"gone", [this] { ASSERT_EQ(::unlink((folder + "/Photo.JPG").constData()), 0); }, rrFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("Photo.JPG", "Photo.JPG");
        SetItemFileName(file, "Photo.JPG");
        list();
        const TFileIdentity listed = ItemIdentity(file);
        ::usleep(20000); // past the clock tick of the listing
        const QByteArray before = read("Photo.JPG");
        c.change();
        QString reason;
        EXPECT_EQ(RenameItemFile(file, "Renamed.jpg", false, &reason), c.result);
        if (c.result == rrRenamed) {
            EXPECT_EQ(file.NameBytes, "Renamed.jpg");
            EXPECT_EQ(read("Renamed.jpg"), before);
            // A successful rename moves the directory entry, so the item keeps the inode it
            // listed.
            EXPECT_EQ(ItemIdentity(file).Inode, listed.Inode);
            ASSERT_EQ(::unlink((folder + "/Renamed.jpg").constData()), 0);
            continue;
        }
        EXPECT_EQ(file.NameBytes, "Photo.JPG");
        // On refusal or failure, the item keeps both its name and its listed identity, so it still
        // describes the scan.
        EXPECT_EQ(ItemIdentity(file), listed);
        EXPECT_EQ(read("Renamed.jpg"), "<none>");
        if (c.result == rrRefused) {
            EXPECT_TRUE(reason.contains("changed since the scan")) << reason.toStdString();
        }
    }
}

// The grid's rules: a file the runner may not write, or another user's, keeps its
// name unless "Ignore read-only attribute" is on, and even then another user's
// file that the runner may not write keeps it. Run as a user without root's
// rights: a child that has given up root renames in a folder of its own.
TEST_F(Rename, ReadOnlyAndOtherUsersFilesFollowTheGridsRules) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    // Two user ids other than root. The folder belongs to kRunner, and kOther owns the files in
    // the other-user cases.
    constexpr uid_t kRunner = 65534, kOther = 65533;
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool ignoreReadOnly;
        TRenameResult result;
    } cases[] = {
        {"own, writable", kRunner, 0644, false, rrRenamed},
        {"own, read-only", kRunner, 0444, false, rrRefused},
        {"own, read-only, ignored", kRunner, 0444, true, rrRenamed},
        {"another user's, writable by all", kOther, 0666, false, rrRefused},
        {"another user's, writable by all, ignored", kOther, 0666, true, rrRenamed},
        {"another user's, read-only, ignored", kOther, 0644, true, rrRefused},
    };
    // The temporary directory is opened to others so that the child, once it is no longer root,
    // can reach the folder inside it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    ASSERT_EQ(::chown(folder.constData(), kRunner, kRunner), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile("Photo.JPG", "Photo.JPG");
        const QByteArray path = folder + "/Photo.JPG";
        ASSERT_EQ(::chown(path.constData(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(path.constData(), c.mode), 0);
        SetItemFileName(file, "Photo.JPG");
        list();
        const pid_t child = ::fork();
        // In the child, the group is dropped before the user: after giving up root's uid, the
        // process could no longer change its group. The rename result becomes the exit status, so
        // its value must fit in one.
        if (child == 0) {
            const bool dropped =
                ::setresgid(kRunner, kRunner, kRunner) == 0 && ::setresuid(kRunner, kRunner, kRunner) == 0;
            ::_exit(dropped ? RenameItemFile(file, "Renamed.jpg", c.ignoreReadOnly) : 100);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.result);
        // Exactly one of the two names holds the original contents after each case, and the other
        // is absent.
        EXPECT_EQ(read(c.result == rrRenamed ? "Renamed.jpg" : "Photo.JPG"), "Photo.JPG");
        EXPECT_EQ(read(c.result == rrRenamed ? "Photo.JPG" : "Renamed.jpg"), "<none>");
        ::unlink((folder + "/Renamed.jpg").constData());
    }
}

// A file that takes the name between the check and the rename is put back where it
// was and the rename refused; the listed file, moved aside, is not touched.
TEST_F(Rename, AFileSwappedInAfterTheCheckIsPutBack) {
    // The hook lambda captures nothing, so the folder reaches it through this static.
    static QByteArray swapFolder;
    swapFolder = folder;
    SetFileOpStepHook([](TFileOpStep step) {
        // The hook acts only at fsRenameChecked, between the check and the rename. There it moves
        // the listed file to aside.jpg and writes a stranger under the old name.
        if (step != fsRenameChecked) return;
        ::rename((swapFolder + "/Photo.JPG").constData(), (swapFolder + "/aside.jpg").constData());
        QFile f(QString::fromLocal8Bit(swapFolder + "/Photo.JPG"));
        if (f.open(QIODevice::WriteOnly)) f.write("a stranger");
    });
    QString reason;
    const TRenameResult result = RenameItemFile(file, "Renamed.jpg", false, &reason);
    // The hook is cleared before the expectations, so a failing check cannot leave the swap active
    // for later renames.
    SetFileOpStepHook(nullptr);
    EXPECT_EQ(result, rrRefused);
    EXPECT_TRUE(reason.contains("changed since the scan")) << reason.toStdString();
    EXPECT_EQ(read("Photo.JPG"), "a stranger");
    EXPECT_EQ(read("Renamed.jpg"), "<none>");
    EXPECT_EQ(read("aside.jpg"), "Photo.JPG");
    EXPECT_EQ(file.NameBytes, "Photo.JPG");
}

// A rename that the system refuses says why in the user's language, never in the
// C library's English: a name too long, a name taken.
TEST_F(Rename, ARefusalSaysWhyInTheUsersLanguage) {
    // The written language file words every text differently from the built-in English. LongerText
    // gives the wording to expect for an English text.
    ASSERT_TRUE(WriteLongerLanguage(dir.path() + "/LangLGx32.dll"));
    TLang longer(dir.path(), "<Corvina>");
    ASSERT_GE(longer.LoadLanguage("LangLGx32.dll"), 0);
    ASSERT_TRUE(longer.SetSource(lsDllThenLocal));
    AppLang = &longer;
    const struct {
        QString name;
        const char* reason; // English, as the built-in table words it
        int error;          // what the system said
    } cases[] = {
        {QString(300, 'n'), "the name is too long", ENAMETOOLONG},
        {"taken.jpg", "the target name is taken", EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        boxes.boxes.clear();
        TfRename1Item d(nullptr, theme);
        d.ScanItem = &file;
        d.eFilename->setText(c.name);
        d.bRename->click();
        ASSERT_TRUE(PumpUntil([&] { return !d.Renaming(); }));
        EXPECT_EQ(d.result(), TfRename1Item::kRenameFailed);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        const QString text = boxes.boxes[0].text;
        EXPECT_TRUE(text.contains(LongerText(c.reason))) << text.toStdString();
        EXPECT_TRUE(text.startsWith(LongerText("The file could not be renamed."))) << text.toStdString();
        // The C library's message for the same error must not appear, checked here in the
        // process's locale.
        EXPECT_FALSE(text.contains(QString::fromLocal8Bit(std::strerror(c.error)))) << text.toStdString();
        EXPECT_EQ(read("Photo.JPG"), "Photo.JPG");
    }
    // AppLang must point at the fixture's table again before longer is destroyed at the end of the
    // test.
    AppLang = &lang;
}

// Each button must close the dialog with its own result, and a checked box must set the flag. The
// second dialog has no NoMoreQuestion pointer and must still return the same result for the same
// button.
TEST_F(Rename, YesNoRepeatAnswersAndTheFlag) {
    const struct {
        const char* button;
        int result;
        const char* text; // as the language table words it
    } cases[] = {{"bYes", 6, "Yes"}, {"bNo", 7, "No"}, {"bAbort", 3, "Stop"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        bool flag = false;
        TfYesNoRepeat d(nullptr, theme);
        EXPECT_EQ(d.findChild<QPushButton*>(c.button)->text().toStdString(), c.text);
        EXPECT_EQ(d.cbNoMoreQuestion->text().toStdString(), "Do not ask again");
        EXPECT_EQ(d.lFileName->text().toStdString(), "File name");
        EXPECT_EQ(d.windowTitle().toStdString(), "Question");
        d.NoMoreQuestion = &flag;
        d.cbNoMoreQuestion->setChecked(true);
        d.findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(d.result(), c.result);
        EXPECT_TRUE(flag);
        TfYesNoRepeat none(nullptr, theme);
        none.findChild<QPushButton*>(c.button)->click();
        EXPECT_EQ(none.result(), c.result);
    }
}

} // namespace
