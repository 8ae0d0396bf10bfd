// The file and folder dialogs never hold the window's thread on a mount that
// does not answer: shown on a folder that holds one, the mount's name typed and
// the dialog cancelled, or a new folder made on the mount, the window keeps its
// heartbeat and nothing waits for the mount's watchdog.
#include "core/Lang.h"
#include "core/gui/FileDialogs.h"
#include "tests/TestSupport.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LinkVolume.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Code that waits on the mount would wait for ever: the mount fails then.
constexpr int kWatchdogMs = 8000;

// Types text into the modal dialog's name field key by key, as the user does,
// presses the accept button, lets the dialog work on it, then presses Cancel.
void TypeThenCancel(const QString& text, bool* typed, bool* cancelled) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || *typed) return;
    *typed = true;
    auto* edit = modal->findChild<QLineEdit*>("fileNameEdit");
    if (!edit) {
        ADD_FAILURE() << "no name field in " << modal->metaObject()->className();
        modal->close();
        return;
    }
    edit->setFocus();
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(edit, &release);
    }
    const auto press = [modal](QDialogButtonBox::ButtonRole role) {
        auto* box = modal->findChild<QDialogButtonBox*>();
        for (QAbstractButton* b : box ? box->buttons() : QList<QAbstractButton*>())
            if (box->buttonRole(b) == role) {
                b->click();
                return true;
            }
        return false;
    };
    QTimer::singleShot(300, modal, [press] { EXPECT_TRUE(press(QDialogButtonBox::AcceptRole)); });
    QTimer::singleShot(600, modal, [modal, press, cancelled] {
        *cancelled = press(QDialogButtonBox::RejectRole);
        if (!*cancelled) modal->close();
    });
}

// Shows the dialog on folder (the working folder, where a save dialog starts), types text and cancels:
// the longest gap of the window's heartbeat meanwhile.
qint64 ShowTypeAndCancel(bool folderChooser, const QString& folder, const QString& text) {
    const QString saved = QDir::currentPath();
    QDir::setCurrent(folder);
    bool typed = false, cancelled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] { TypeThenCancel(text, &typed, &cancelled); });
    poll.start(20);
    const TGuiPulse pulse;
    const QString chosen = folderChooser ? ChooseFolder(nullptr, "Chooser", folder)
                                         : ChooseSaveFile(nullptr, "Save", "CSV (*.csv)", "csv");
    const qint64 gap = pulse.LongestGapMs();
    poll.stop();
    QDir::setCurrent(saved);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(chosen.isEmpty()) << chosen.toStdString();
    return gap;
}

struct TDialogCase {
    const char* Name;
    bool FolderChooser;
};
constexpr TDialogCase kDialogs[] = {{"save dialog", false}, {"folder chooser", true}};

TEST(FileDialogsWait, AMountThatNeverAnswersHoldsNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    for (const TDialogCase& c : kDialogs) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QByteArray dead = QFile::encodeName(dir.path()) + "/dead";
        ASSERT_EQ(::mkdir(dead.constData(), 0755), 0);
        TDeadFuse fuse(dead);
        if (!fuse.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        fuse.Watchdog(kWatchdogMs);
        const qint64 gap = ShowTypeAndCancel(c.FolderChooser, dir.path(), "dead");
        EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
        EXPECT_FALSE(fuse.WasAbortedByWatchdog()) << "the window waited for the mount";
        fuse.StopWatchdog();
        fuse.Abort();
        // The looks the mount held end once it fails; their answers find no dialog.
        EXPECT_TRUE(PumpUntil([] { return RunningChooserReads() == 0; }));
    }
}

// A server that answers for its top folder and then stops: the looks below it are held.
TEST(FileDialogsWait, AMountWhoseLooksAreHeldHoldsNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    for (const TDialogCase& c : kDialogs) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        ASSERT_EQ(::mkdir((root + "/nas").constData(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/backing").constData(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/backing/album").constData(), 0755), 0);
        TLinkVolume volume(root + "/nas", root + "/backing");
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume.HoldLookups();
        volume.Watchdog(kWatchdogMs);
        const qint64 gap = ShowTypeAndCancel(c.FolderChooser, dir.path(), "nas/album");
        EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the window waited for the mount";
        volume.FailHeld();
        EXPECT_TRUE(PumpUntil([] { return RunningChooserReads() == 0; }));
    }
}

// Presses New folder in the chooser where the volume does not answer: the input closes after a moment,
// the window keeping its heartbeat, and the attempt is logged once. A server whose looks were held then
// answers: the folder is made, shown and selected; a name that exists there, not listed, is told then
// and asked again. A mount that never answers then fails: that is told.
TEST(FileDialogsWait, ANewFolderWhereTheVolumeDoesNotAnswerHoldsNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // The built-in English texts, for the box told.
    struct TEnglish {
        QTemporaryDir Folder;
        TLang Lang{Folder.filePath("Lang"), "<Corvina>"};
        TEnglish() {
            Lang.SetSource(lsDllThenLocal);
            AppLang = &Lang;
        }
        ~TEnglish() { AppLang = nullptr; }
    } english;
    for (const bool dead : {false, true}) {
        SCOPED_TRACE(dead ? "dead mount" : "looks held");
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        ASSERT_EQ(::mkdir((root + "/nas").constData(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/backing").constData(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/backing/album").constData(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/backing/.hidden").constData(), 0755), 0);
        std::unique_ptr<TLinkVolume> volume;
        std::unique_ptr<TDeadFuse> fuse;
        if (dead) {
            fuse = std::make_unique<TDeadFuse>(root + "/nas");
            if (!fuse->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        } else {
            volume = std::make_unique<TLinkVolume>(root + "/nas", root + "/backing");
            if (!volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        }
        const QString nas = dir.filePath("nas");
        TTestLog log;
        TMessageBoxRecorder boxes;
        const auto logged = [&](const char* text) {
            int count = 0;
            for (const QString& entry : log.Entries())
                count += entry.contains(text) && entry.contains(nas + "/fresh") ? 1 : 0;
            return count;
        };
        const auto dialog = MakeFolderChooser(nullptr, "Chooser", nas);
        dialog->show();
        if (dead) {
            fuse->Watchdog(kWatchdogMs);
        } else {
            ASSERT_TRUE(PumpUntil([&] { return dialog->ListedNames() == QStringList({"album"}); }, 3000));
            volume->HoldLookups();
            volume->Watchdog(kWatchdogMs);
        }
        auto* input = dialog->findChild<QWidget*>("newFolderInput");
        {
            const TGuiPulse pulse;
            auto* button = dialog->findChild<QToolButton*>("newFolderButton");
            ASSERT_NE(button, nullptr);
            button->click();
            input = dialog->findChild<QWidget*>("newFolderInput");
            ASSERT_NE(input, nullptr);
            input->findChild<QLineEdit*>("newFolderName")->setText("fresh");
            input->findChild<QPushButton*>("newFolderCreate")->click();
            PumpFor(400);
            EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
        }
        EXPECT_FALSE(input->isVisible());
        EXPECT_TRUE(PumpUntil([&] { return logged("Cannot make the folder.") > 0; }, 3000));
        PumpFor(300);
        EXPECT_EQ(logged("Cannot make the folder."), 1);
        EXPECT_TRUE(boxes.boxes.empty());
        if (dead) {
            EXPECT_FALSE(fuse->WasAbortedByWatchdog()) << "the window waited for the mount";
            fuse->StopWatchdog();
            fuse->Abort();
            ASSERT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }, 3000));
            EXPECT_EQ(boxes.boxes[0].text, "The folder \"" + nas + "/fresh\" cannot be made: " +
                                               "Transport endpoint is not connected.");
            EXPECT_EQ(logged("Cannot make the folder."), 2) << "the failure, after the silence";
        } else {
            EXPECT_FALSE(volume->FailedByWatchdog()) << "the window waited for the mount";
            volume->ReleaseHeld();
            EXPECT_TRUE(PumpUntil(
                [&] { return dialog->findChild<QListView*>("listView")->currentIndex().data() == "fresh"; },
                3000));
            EXPECT_EQ(dialog->ListedNames(), QStringList({"album", "fresh"}));
            struct stat st {};
            EXPECT_EQ(::stat((root + "/backing/fresh").constData(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_TRUE(boxes.boxes.empty());
            // A name that exists, answered late.
            volume->HoldLookups();
            dialog->findChild<QToolButton*>("newFolderButton")->click();
            input->findChild<QLineEdit*>("newFolderName")->setText(".hidden");
            input->findChild<QPushButton*>("newFolderCreate")->click();
            EXPECT_TRUE(PumpUntil([&] { return !input->isVisible(); }, 3000));
            EXPECT_TRUE(boxes.boxes.empty());
            volume->ReleaseHeld();
            ASSERT_TRUE(PumpUntil([&] { return !boxes.boxes.empty(); }, 3000));
            EXPECT_EQ(boxes.boxes[0].text, "\".hidden\" already exists.");
            EXPECT_TRUE(input->isVisible());
            EXPECT_EQ(input->findChild<QLineEdit*>("newFolderName")->text(), ".hidden");
            EXPECT_EQ(::rmdir((root + "/backing/.hidden").constData()), 0)
                << "made over, or not left as it was";
        }
        EXPECT_TRUE(PumpUntil([] { return RunningChooserReads() == 0; }));
    }
}

// What happens to a new folder asked while the volume holds its looks, and whether the folder made
// "fresh" is there once everything has answered.
struct TLateFolderCase {
    const char* Name;
    bool MadeFirst;  // the volume answers, and the folder is made, before the dialog closes
    bool FillFirst;  // a file is put in it meanwhile
    bool SwapFirst;  // it is renamed "moved" meanwhile and another empty "fresh" made in its place
    bool Accept;     // the dialog is closed by choosing another folder, not cancelled
    bool FreshStays; // an empty folder "fresh" is left
};
constexpr TLateFolderCase kLateFolderCases[] = {
    {"cancelled before the volume answers", false, false, false, false, false},
    {"closed by a choice before the volume answers", false, false, false, true, false},
    {"cancelled once made, before it was shown", true, false, false, false, false},
    {"cancelled once made and filled", true, true, false, false, true},
    {"cancelled once made and swapped for another", true, false, true, false, true},
};

// A new folder that the volume makes only after the dialog closed without showing it is removed again;
// one that is no longer the empty folder made, or that holds anything, stays as it is.
TEST(FileDialogsWait, ANewFolderMadeAfterTheDialogClosedIsRemovedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    for (const TLateFolderCase& c : kLateFolderCases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        for (const char* folder : {"/nas", "/backing", "/backing/album"})
            ASSERT_EQ(::mkdir((root + folder).constData(), 0755), 0);
        const QByteArray fresh = root + "/backing/fresh", moved = root + "/backing/moved";
        TLinkVolume volume(root + "/nas", root + "/backing");
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        TMessageBoxRecorder boxes;
        auto dialog = MakeFolderChooser(nullptr, "Chooser", dir.filePath("nas"));
        dialog->show();
        ASSERT_TRUE(PumpUntil([&] { return dialog->ListedNames() == QStringList({"album"}); }, 3000));
        volume.HoldLookups();
        volume.Watchdog(kWatchdogMs);
        dialog->findChild<QToolButton*>("newFolderButton")->click();
        auto* input = dialog->findChild<QWidget*>("newFolderInput");
        ASSERT_NE(input, nullptr);
        input->findChild<QLineEdit*>("newFolderName")->setText("fresh");
        input->findChild<QPushButton*>("newFolderCreate")->click();
        PumpFor(200);
        struct stat st {};
        ASSERT_NE(::stat(fresh.constData(), &st), 0) << "made while the volume was held";
        const auto close = [&] {
            if (!c.Accept) {
                dialog->reject();
                return;
            }
            auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(edit, nullptr);
            // A folder off the volume, which answers at once.
            edit->setText(dir.filePath("backing/album"));
            dialog->accept();
            ASSERT_TRUE(PumpUntil([&] { return !dialog->isVisible(); }, 3000));
            EXPECT_EQ(dialog->Chosen(), dir.filePath("backing/album"));
        };
        if (c.MadeFirst) {
            volume.ReleaseHeld();
            // The worker makes it and ends; its answer waits for the window's thread, which does not look.
            for (int i = 0; i < 300 && RunningChooserReads() > 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ(RunningChooserReads(), 0);
            ASSERT_EQ(::stat(fresh.constData(), &st), 0);
            if (c.FillFirst) {
                QFile file(QFile::decodeName(fresh + "/kept.txt"));
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                file.write("x");
            }
            if (c.SwapFirst) {
                ASSERT_EQ(::rename(fresh.constData(), moved.constData()), 0);
                ASSERT_EQ(::mkdir(fresh.constData(), 0700), 0);
            }
            close();
        } else {
            close();
            volume.ReleaseHeld();
        }
        dialog.reset();
        EXPECT_TRUE(PumpUntil([] { return RunningChooserReads() == 0; }));
        PumpFor(200);
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the window waited for the volume";
        EXPECT_EQ(::stat(fresh.constData(), &st) == 0, c.FreshStays);
        if (c.FillFirst) {
            EXPECT_EQ(::stat((fresh + "/kept.txt").constData(), &st), 0) << "its file went";
        }
        if (c.SwapFirst) {
            EXPECT_EQ(::stat(moved.constData(), &st), 0) << "the folder made went elsewhere";
        }
        EXPECT_TRUE(boxes.boxes.empty());
    }
}

} // namespace
