// The end of the desktop session with result pages open: a logout or shutdown
// (SIGTERM), the terminal going (SIGHUP), Ctrl-C (SIGINT), the session
// manager's Quit or the window destroyed from outside closes the window without
// a question, stops the scans, saves the settings and ends with exit code 0, at once.
#include "core/Libspec.h"
#include "core/LogReader.h"
#include "core/Logs.h"
#include "grid/FileCommandRun.h"
#include "grid/ScanDrawGrid.h"
#include "platform/MessageBox.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/MainWindowScans.h"
#include "tests/support/OwnProcess.h"
#include "tests/support/StandInScan.h"
#include "ui/Corvina.h"
#include "ui/MessageBoxQt.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ProgramServices.h"
#include "ui/SecretStore.h"
#include "ui/Session.h"
#include "ui/VersionCheck.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr int kScanTimeoutMs = 120000;
// How long the program may take to end: it waits up to 1.4 s for what the close cut short, and a loaded
// machine adds its own delays. Well below the holds of the volumes the tests leave silent (8 s and more):
// a program that waits on one does not end within it.
constexpr int kEndMs = 4000;
constexpr int kStuckMs = 20000;
constexpr int kDestroyedEndMs = 8000;

QByteArray ReadUntil(QProcess& program, const QByteArray& what, qint64 ms);

// A user of its own: home with the folder to scan in its Pictures, XDG folders, settings that ask no
// version service.
class SessionEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            Saved.emplace_back(name, qgetenv(name));
            QDir().mkpath(dir.path() + "/" + name);
            qputenv(name, QFile::encodeName(dir.path() + "/" + name));
        }
        ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, scanned()).empty());
        QDir().mkpath(QFileInfo(GetSettingsFilePath()).absolutePath());
        QFile settings(GetSettingsFilePath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("Version=3.003\nCheckNewVersion=0\n");
        VersionService() = TVersionService{};
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        SetSecretStore(std::make_unique<TMemorySecretStore>());
        delete Logs;
        Logs = nullptr;
    }
    void TearDown() override {
        SetSecretStore(nullptr);
        for (const auto& [name, value] : Saved)
            qputenv(name, value);
    }
    QString scanned() const { return dir.path() + "/HOME/Pictures/scan"; }
    QString settingsText() const {
        QFile f(GetSettingsFilePath());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    QStringList logDescriptions() const {
        QStringList out;
        for (const QString& e : ReadLogFile(GetDataFolder() + "/Logs.txt").Entries) {
            const int i = e.indexOf("Desc: ");
            out << e.mid(i + 6, e.indexOf("\r\n", i) - i - 6);
        }
        return out;
    }
    // This user's environment for the real program, on a platform of Qt's.
    QProcessEnvironment programEnv(const QString& platform) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : Saved)
            env.insert(name, qEnvironmentVariable(name));
        env.insert("QT_QPA_PLATFORM", platform);
        return env;
    }
    // The driven program started, up to its result page: false when it ended or never got there.
    static bool startUntilReady(QProcess& program, const QProcessEnvironment& env) {
        program.setProcessEnvironment(env);
        program.start(CORVINA_DRIVEN, {});
        if (!program.waitForStarted(10000)) return false;
        QElapsedTimer clock;
        clock.start();
        QByteArray said;
        while (!said.contains("ready\n") && program.state() == QProcess::Running &&
               clock.elapsed() < kScanTimeoutMs) {
            program.waitForReadyRead(100);
            said += program.readAllStandardOutput();
        }
        return program.state() == QProcess::Running && said.contains("ready\n");
    }
    // Whether the program ends within ms; one that does not is killed.
    static bool endsWithin(QProcess& program, int ms) {
        const bool ended = program.waitForFinished(ms);
        if (!ended) {
            program.kill();
            program.waitForFinished(10000);
        }
        return ended;
    }
    // SIGTERM to program: it ends within endMs with exit code 0, its log ended; then the program starts
    // again up to its page.
    void expectEndsOnSignalAndStartsAgain(QProcess& program, int endMs) {
        expectEndsAndStartsAgain(program, endMs, [&] { SignalProcess(program, SIGTERM); });
    }
    // The same, the program told to end by end; or made to crash by it, when it then ends as the crash does.
    void expectEndsAndStartsAgain(QProcess& program, int endMs, const std::function<void()>& end,
                                  bool crash = false) {
        end();
        QElapsedTimer clock;
        clock.start();
        const bool ended = endsWithin(program, endMs);
        const qint64 took = clock.elapsed();
        EXPECT_TRUE(ended) << "still running " << endMs << " ms after the signal";
        EXPECT_LE(took, endMs);
        EXPECT_EQ(program.exitStatus(), crash ? QProcess::CrashExit : QProcess::NormalExit);
        if (!crash) {
            EXPECT_EQ(program.exitCode(), 0);
            EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
        }
        QProcess next;
        EXPECT_TRUE(startUntilReady(next, programEnv("offscreen")))
            << next.readAllStandardError().toStdString() << next.readAllStandardOutput().toStdString();
        SignalProcess(next, SIGTERM);
        EXPECT_TRUE(endsWithin(next, 10000));
    }
    // The folder "held" of the user's Pictures: a share of the test with the identical files, its reads held;
    // null when it cannot be mounted.
    std::unique_ptr<TLinkVolume> heldShare() {
        const QString share = scanned() + "/../held";
        const QString backing = dir.path() + "/backing";
        if (MakeScanFixture(TScanKind::Identical, backing).empty() || !QDir().mkpath(share)) {
            ADD_FAILURE() << "the share's files could not be made";
            return nullptr;
        }
        auto volume = std::make_unique<TLinkVolume>(QFile::encodeName(share), QFile::encodeName(backing));
        if (!volume->Mounted()) return nullptr;
        volume->HoldReads();
        volume->Watchdog(60000);
        return volume;
    }
    // The driven program started with env until the share holds one of its reads; false when it never got
    // there.
    static bool startHeldInARead(QProcess& program, const QProcessEnvironment& env,
                                 const TLinkVolume& volume) {
        program.setProcessEnvironment(env);
        program.start(CORVINA_DRIVEN, {});
        if (!program.waitForStarted(10000) ||
            !ReadUntil(program, "analysing\n", 60000).contains("analysing\n"))
            return false;
        QElapsedTimer clock;
        clock.start();
        while (volume.HeldReads() == 0 && clock.elapsed() < 60000)
            program.waitForFinished(20);
        return volume.HeldReads() > 0 && program.state() == QProcess::Running;
    }
    // The program's entry with its window, a result page open once the entry runs; then next.
    int runWithAPage(const std::function<void()>& next) {
        return run(
            [] {
                ChooseScanKind(*fMain, TScanKind::Identical);
                EXPECT_TRUE(TickPicturesFolder(*fMain, "scan"));
                EXPECT_NE(PageOf(StartAndWait(*fMain, kScanTimeoutMs)), nullptr);
            },
            next);
    }
    // The same with the pages that open makes.
    int run(const std::function<void()>& open, const std::function<void()>& next) {
        // Should the window stay, the loop ends after a while all the same: the test then fails, not hangs.
        QTimer stuck;
        stuck.setSingleShot(true);
        QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(); });
        int argc = 1;
        char name[] = "corvina";
        char* argv[] = {name, nullptr};
        return RunProgram(argc, argv, [&](TProgramServices& services) {
            fMain = new TfMain(&services);
            open();
            QTimer::singleShot(0, fMain, [&] {
                stuck.start(kStuckMs);
                next();
            });
            return fMain;
        });
    }

    QTemporaryDir dir;
    std::vector<std::pair<const char*, QByteArray>> Saved;
    TMessageBoxRecorder boxes;
};

// An X server of the test's own (Xvfb), on the display it chose; empty when none could start.
class TXServer {
public:
    TXServer() {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty()) return;
        Server.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        if (!Server.waitForStarted(10000)) return;
        QByteArray said;
        QElapsedTimer clock;
        clock.start();
        while (!said.contains('\n') && clock.elapsed() < 10000 && Server.state() == QProcess::Running) {
            Server.waitForReadyRead(100);
            said += Server.readAllStandardOutput();
        }
        if (said.contains('\n')) Display = ":" + QString::fromLatin1(said.trimmed());
    }
    ~TXServer() {
        Server.terminate();
        if (!Server.waitForFinished(5000)) Server.kill();
        Server.waitForFinished(5000);
    }
    QString Display;

private:
    QProcess Server;
};

// What xdotool says to a command on the display.
QString Xdotool(const QString& display, const QStringList& arguments) {
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    tool.setProcessEnvironment(env);
    tool.start("xdotool", arguments);
    return tool.waitForFinished(5000) ? QString::fromLatin1(tool.readAllStandardOutput()) : QString();
}

// Reads what the program says until it has said what, for at most ms; all it said.
QByteArray ReadUntil(QProcess& program, const QByteArray& what, qint64 ms) {
    QElapsedTimer clock;
    clock.start();
    QByteArray said;
    while (!said.contains(what) && program.state() == QProcess::Running && clock.elapsed() < ms) {
        program.waitForReadyRead(100);
        said += program.readAllStandardOutput();
    }
    return said;
}

bool Asked(const TMessageBoxRecorder& boxes) {
    for (const auto& box : boxes.boxes)
        if (box.text.contains("Do you really want to quit")) return true;
    return false;
}

} // namespace

// The real program, offscreen, its real boxes: a page open, then each of the session's end signals.
TEST_F(SessionEnd, TheProgramEndsAtOnceOnEachSignal) {
    const QProcessEnvironment env = programEnv("offscreen");
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        QFile::remove(GetSettingsFilePath());
        QProcess program;
        ASSERT_TRUE(startUntilReady(program, env))
            << "no result page " << program.readAllStandardError().toStdString();
        SignalProcess(program, sig);
        QElapsedTimer clock;
        clock.start();
        const bool ended = endsWithin(program, kEndMs);
        ASSERT_TRUE(ended) << "still running " << kEndMs << " ms after the signal";
        EXPECT_LE(clock.elapsed(), kEndMs);
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_TRUE(settingsText().contains("StartsNb=")) << settingsText().toStdString();
        EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
    }
}

// The real program on an X server, a result page open: its main window destroyed by another client
// (xdotool windowclose, as a window tool or a compositor that went may do) ends it as a close
// does, and the next start then works.
TEST_F(SessionEnd, TheWindowDestroyedFromOutsideEndsTheProgram) {
    if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "no xdotool";
    const TXServer x;
    if (x.Display.isEmpty()) GTEST_SKIP() << "no X server could start";
    QProcessEnvironment env = programEnv("xcb");
    env.insert("DISPLAY", x.Display);
    env.remove("WAYLAND_DISPLAY");
    // Under the leak checker of a sanitized build: Qt's X platform leaves a buffer of the session
    // bus library unfreed at the end, which is not ours.
    const QTemporaryDir supp;
    QFile suppressions(supp.filePath("lsan.supp"));
    ASSERT_TRUE(suppressions.open(QIODevice::WriteOnly) && suppressions.write("leak:libdbus-1.so\n") > 0);
    suppressions.close();
    env.insert("LSAN_OPTIONS", "suppressions=" + suppressions.fileName() + ":print_suppressions=0");
    for (const bool destroy : {true, false}) {
        SCOPED_TRACE(destroy ? "destroyed" : "started again");
        QProcess program;
        ASSERT_TRUE(startUntilReady(program, env))
            << "no result page " << program.readAllStandardError().toStdString();
        const QStringList windows =
            Xdotool(x.Display, {"search", "--onlyvisible", "--pid", QString::number(program.processId())})
                .split('\n', Qt::SkipEmptyParts);
        ASSERT_FALSE(windows.isEmpty()) << "no window on " << x.Display.toStdString();
        if (!destroy) {
            SignalProcess(program, SIGTERM);
            EXPECT_TRUE(endsWithin(program, 10000));
            continue;
        }
        QFile::remove(GetSettingsFilePath());
        for (const QString& window : windows)
            Xdotool(x.Display, {"windowclose", window});
        ASSERT_TRUE(endsWithin(program, kDestroyedEndMs))
            << "still running " << kDestroyedEndMs << " ms after its window went";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().right(4000).toStdString();
        EXPECT_TRUE(settingsText().contains("StartsNb=")) << settingsText().toStdString();
        EXPECT_TRUE(logDescriptions().contains("The main window was destroyed from outside."));
        EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
    }
}

// The session manager's end of the session reaches the application as a Quit.
TEST_F(SessionEnd, TheSessionManagersQuitClosesWithoutAQuestion) {
    boxes.answer = IDNO; // a question would keep the window
    EXPECT_EQ(runWithAPage([] { QCoreApplication::quit(); }), 0);
    EXPECT_FALSE(Asked(boxes));
    EXPECT_TRUE(settingsText().contains("StartsNb=1")) << settingsText().toStdString();
    EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
}

// A box of the page is open when the session ends: it answers as its Escape key does, and the
// page outlives it; the window closes after it.
TEST_F(SessionEnd, AnOpenBoxIsAnsweredNoAndThePageOutlivesIt) {
    boxes.answer = IDYES; // a question would be answered Yes
    QPointer<QWidget> page;
    int answer = 0;
    bool pageAfterBox = false;
    EXPECT_EQ(runWithAPage([&] {
                  page = PageOf(fMain->Session->ScanResults.back());
                  QTimer::singleShot(50, [] { raise(SIGTERM); });
                  answer = QtMessageBox("Delete 3 files?", "Question", MB_ICONQUESTION | MB_YESNO);
                  pageAfterBox = !page.isNull();
              }),
              0);
    EXPECT_EQ(answer, IDNO);
    EXPECT_TRUE(pageAfterBox);
    EXPECT_FALSE(Asked(boxes));
    EXPECT_TRUE(page.isNull());
    EXPECT_TRUE(settingsText().contains("StartsNb=1")) << settingsText().toStdString();
}

// A scan still running when the session ends is stopped; nothing asks to stop it first.
TEST_F(SessionEnd, AScanStillRunningIsStopped) {
    QPointer<QWidget> page;
    EXPECT_EQ(run(
                  [&] {
                      nsScan::TScanResult* live =
                          fMain->Session->AdoptScan(MakeStandInScan(1, fMain->Session->Handle(), 3));
                      EXPECT_TRUE(TScanSession::IsLive(live));
                      page = PageOf(live);
                  },
                  [] { raise(SIGTERM); }),
              0);
    for (const auto& box : boxes.boxes)
        EXPECT_FALSE(box.text.startsWith("Search for duplicates is still in progress"))
            << box.text.toStdString();
    EXPECT_TRUE(page.isNull());
    EXPECT_TRUE(settingsText().contains("StartsNb=1")) << settingsText().toStdString();
}

// Delete's worker waits on a mount that never answers (the copies the command
// keeps lie below it) when the session ends: the window painted all the while,
// and the program ends within 2 s of the signal all the same, the command it
// leaves in the log.
TEST_F(SessionEnd, ACommandWaitingOnAMountThatNeverAnswersHoldsNeitherTheWindowNorTheEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    boxes.answer = IDYES;
    std::unique_ptr<TDeadFuse> dead;
    qint64 maxGap = 0;
    QElapsedTimer end;
    EXPECT_EQ(runWithAPage([&] {
                  nsScan::TScanDrawGrid* grid = PageOf(fMain->Session->ScanResults.back())->dgScan;
                  PumpFor(300); // painted: the text previews read
                  dead = std::make_unique<TDeadFuse>(grid->GetItemAtCell(1, 1)->File.FolderBytes);
                  if (!dead->Mounted()) {
                      QCoreApplication::quit();
                      return;
                  }
                  dead->Watchdog(8000);
                  {
                      const TGuiPulse pulse;
                      grid->miSelectAllExceptCol1Click();
                      grid->miDeleteSelectedClick();
                      PumpFor(1000);
                      EXPECT_TRUE(grid->FileCommandRunning());
                      maxGap = pulse.LongestGapMs();
                  }
                  end.start();
                  raise(SIGTERM);
              }),
              0);
    const qint64 ended = end.isValid() ? end.elapsed() : 0;
    if (dead && dead->Mounted()) {
        EXPECT_FALSE(dead->WasAbortedByWatchdog()) << "the program waited for the mount";
        dead->Abort();
    }
    nsScan::JoinEndedFileCommandRuns();
    if (!dead || !dead->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    EXPECT_LE(maxGap, kMaxWindowGapMs) << "the window's thread stalled";
    EXPECT_LE(ended, kEndMs) << "the program's end waited for the command";
    EXPECT_TRUE(logDescriptions().contains(
        "The command still prepares at the program's end: the program ends without it"))
        << logDescriptions().join("\n").toStdString();
    EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
}

// The real program: Delete's worker waits on a mount that never answers (the
// masters' folder, mounted once the page showed) when the session ends. The
// program ends within 2 s all the same, without waiting for the command on its
// way out, which it leaves in the log.
TEST_F(SessionEnd, TheProgramEndsWithoutWaitingForACommandStuckOnTheDisk) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : Saved)
        env.insert(name, qEnvironmentVariable(name));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("CORVINA_DRIVEN_DELETE", "1");
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(CORVINA_DRIVEN, {});
    ASSERT_TRUE(program.waitForStarted(10000));
    QByteArray said = ReadUntil(program, "\n", kScanTimeoutMs);
    said += ReadUntil(program, "master ", 10000);
    said += ReadUntil(program, "\n", 10000);
    const qsizetype at = said.indexOf("master ");
    ASSERT_GE(at, 0) << said.toStdString() << program.readAllStandardError().toStdString();
    const QByteArray masters = said.mid(at + 7, said.indexOf('\n', at) - at - 7);
    std::unique_ptr<TDeadFuse> dead = std::make_unique<TDeadFuse>(masters);
    if (!dead->Mounted()) {
        program.kill();
        program.waitForFinished(10000);
        GTEST_SKIP() << "no FUSE mount could be made";
    }
    dead->Watchdog(10000);
    program.write("go\n");
    said = ReadUntil(program, "acting\n", 10000);
    ASSERT_TRUE(said.contains("acting\n"))
        << said.toStdString() << program.readAllStandardError().toStdString();
    program.waitForFinished(300); // the worker waits on the mount
    ASSERT_EQ(program.state(), QProcess::Running);
    SignalProcess(program, SIGTERM);
    QElapsedTimer clock;
    clock.start();
    const bool ended = program.waitForFinished(kEndMs);
    const qint64 took = clock.elapsed();
    if (!ended) {
        program.kill();
        program.waitForFinished(10000);
    }
    EXPECT_FALSE(dead->WasAbortedByWatchdog()) << "the program waited for the mount";
    dead.reset();
    ASSERT_TRUE(ended) << "still running " << kEndMs << " ms after the signal";
    EXPECT_LE(took, kEndMs);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QStringList logged = logDescriptions();
    EXPECT_TRUE(
        logged.contains("The command still prepares at the program's end: the program ends without it"))
        << logged.join("\n").toStdString();
    EXPECT_EQ(logged.value(logged.size() - 1), "<End of logs>");
}

// A command left at work at the program's end logs once its mount answers,
// after the end: the log it reaches is still there, closed, and the late entry
// goes nowhere.
TEST_F(SessionEnd, ACommandThatLogsAfterTheEndFindsTheLogClosed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray deadAt = QFile::encodeName(dir.path()) + "/dead";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(deadAt)));
    std::unique_ptr<TDeadFuse> dead;
    std::atomic<bool> begun{false};
    TLogs* reached = nullptr;
    EXPECT_EQ(run([] {},
                  [&] {
                      dead = std::make_unique<TDeadFuse>(deadAt);
                      if (!dead->Mounted()) {
                          QCoreApplication::quit();
                          return;
                      }
                      dead->Watchdog(10000);
                      nsScan::TFileJob job;
                      job.Path = deadAt + "/d.bin";
                      job.Checks.push_back({job.Path, TFileIdentity{1, 1, 1, 0, 0}, false, {}});
                      std::vector<nsScan::TFileJob> jobs;
                      jobs.push_back(std::move(job));
                      auto command = std::make_unique<nsScan::TFileCommandRun>(nsScan::TFileCommand::Delete,
                                                                               std::move(jobs), false);
                      command->JobBegins = [&begun](std::size_t) { begun.store(true); };
                      command->Start();
                      EXPECT_TRUE(PumpUntil([&] { return begun.load(); }));
                      PumpFor(100); // the job waits on the mount
                      reached = Logs;
                      nsScan::EndFileCommandRun(std::move(command), 0); // its page went
                      QCoreApplication::quit();
                  }),
              0);
    if (!dead || !dead->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    EXPECT_TRUE(nsScan::FileCommandRunsAtWork());
    EXPECT_NE(reached, nullptr);
    EXPECT_EQ(Logs, reached) << "the log that a command at work can reach was freed";
    dead->Abort(); // the command's job fails now, and it logs that
    nsScan::JoinEndedFileCommandRuns();
    EXPECT_FALSE(dead->WasAbortedByWatchdog());
    const QStringList logged = logDescriptions();
    EXPECT_TRUE(logged.contains(
        "The command still waits for the disk at the program's end: the program ends without it"))
        << logged.join("\n").toStdString();
    EXPECT_EQ(logged.value(logged.size() - 1), "<End of logs>");
    delete Logs; // no command is left to reach it
    Logs = nullptr;
}

namespace {

// A folder on a volume of the test that answers statfs and looks, but no longer opens its folders, as a
// stopped share does: its server's threads are the test's; null when it cannot be mounted.
std::unique_ptr<TLinkVolume> SilentShare(const QString& at, const QString& backingAt) {
    const QByteArray share = QFile::encodeName(at), backing = QFile::encodeName(backingAt);
    if (!QDir().mkpath(QFile::decodeName(share)) || !QDir().mkpath(QFile::decodeName(backing + "/a")))
        return nullptr;
    auto volume = std::make_unique<TLinkVolume>(share, backing);
    if (!volume->Mounted()) return nullptr;
    volume->HoldListings();
    return volume;
}

} // namespace

// A scan of a folder on a volume that stops answering, as a user meets it: Start cannot be pressed
// again while it identifies; the close question shows above the progress box and the window stays;
// Cancel closes the box within 1 s, a box names the folder that was not read, and Start comes back. A second
// scan there, and the session ends: the program's entry returns within 2 s while the volume still does not
// answer, and the walks it let go end once the volume fails.
TEST_F(SessionEnd, AScanOfAVolumeThatStopsAnsweringHoldsNeitherCancelNorTheEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    std::unique_ptr<TLinkVolume> volume;
    bool startDisabled = false, oneBox = false, asked = false, boxAbove = false, stayed = false;
    struct TShownBox {
        QString text;
        bool overTheWindow; // its parent is the main window
        bool information;
    };
    std::vector<TShownBox> afterCancel;
    qint64 cancelled = -1;
    QElapsedTimer end;
    EXPECT_EQ(
        run([] {},
            [&] {
                // A share mounted in the user's Pictures, ticked in the tree, Start.
                volume = SilentShare(scanned() + "/../share", dir.path() + "/backing");
                if (!volume) {
                    QCoreApplication::quit();
                    return;
                }
                volume->Watchdog(15000);
                ChooseScanKind(*fMain, TScanKind::Identical);
                EXPECT_TRUE(TickPicturesFolder(*fMain, "share"));
                EXPECT_TRUE(fMain->bStart->isEnabled());
                fMain->bStart->click();
                EXPECT_TRUE(PumpUntil([&] { return volume->HeldListings() > 0; }));
                QPointer<TfPrepareGroopPool> box = fMain->findChild<TfPrepareGroopPool*>();
                if (!box || !PumpUntil([&] { return box && box->isVisible(); })) {
                    ADD_FAILURE() << "no progress box";
                    QCoreApplication::quit();
                    return;
                }
                startDisabled = !fMain->bStart->isEnabled();
                fMain->bStart->click();
                oneBox = fMain->Session->PendingIdentifications.size() == 1;

                // The close question, as the real box shows it.
                SetMessageBoxHandler(QtMessageBox);
                QTimer::singleShot(100, [&] {
                    auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (!question) return;
                    asked = question->text().startsWith("Search for duplicates is still in progress");
                    const bool boxOnTop = box && box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                    boxAbove = !boxOnTop || question->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
                    question->button(QMessageBox::Ok)->click();
                });
                fMain->close();
                SetMessageBoxHandler(
                    [this](const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
                        boxes.boxes.push_back({text, caption, flags});
                        return boxes.answer;
                    });
                stayed = fMain->isVisible() && box;

                // The real boxes after Cancel, answered as they show.
                SetMessageBoxHandler(QtMessageBox);
                QTimer answer;
                QObject::connect(&answer, &QTimer::timeout, [&] {
                    auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    if (!shown) return;
                    afterCancel.push_back({shown->text(), shown->parentWidget() == fMain,
                                           shown->icon() == QMessageBox::Information});
                    shown->button(QMessageBox::Ok)->click();
                });
                answer.start(20);
                QElapsedTimer clock;
                clock.start();
                if (box) box->bCancel->click();
                if (PumpUntil([&] { return fMain->Session->PendingIdentifications.empty() && !box; }, 3000))
                    cancelled = clock.elapsed();
                answer.stop();
                SetMessageBoxHandler(
                    [this](const UnicodeString& text, const UnicodeString& caption, unsigned flags) {
                        boxes.boxes.push_back({text, caption, flags});
                        return boxes.answer;
                    });
                EXPECT_TRUE(fMain->bStart->isEnabled());

                fMain->bStart->click();
                EXPECT_TRUE(PumpUntil([&] { return volume->HeldListings() > 1; }));
                end.start();
                raise(SIGTERM);
            }),
        0);
    const qint64 ended = end.isValid() ? end.elapsed() : -1;
    if (!volume) GTEST_SKIP() << "no FUSE mount could be made";
    EXPECT_TRUE(startDisabled) << "Start stays enabled while the files are identified";
    EXPECT_TRUE(oneBox);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(boxAbove) << "the close question shows below the progress box";
    EXPECT_TRUE(stayed);
    EXPECT_GE(cancelled, 0) << "Cancel left the box open for more than 3 s";
    ASSERT_EQ(afterCancel.size(), 1u) << "no box names the folder that was not read";
    EXPECT_EQ(afterCancel[0].text.toStdString(), ("These folders did not answer and were not read:\r\n" +
                                                  QDir::cleanPath(scanned() + "/../share"))
                                                     .toStdString());
    EXPECT_TRUE(afterCancel[0].information);
    EXPECT_TRUE(afterCancel[0].overTheWindow) << "the box does not belong to the main window";
    EXPECT_GE(ended, 0);
    EXPECT_LE(ended, kEndMs) << "the program's end waited for the volume";
    volume->FailHeld();
    EXPECT_TRUE(nsScan::JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the program waited for the volume";
    volume.reset();
    EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
    delete Logs; // no walk is left to reach it
    Logs = nullptr;
}

namespace {

// Where a walk resolving a link waits until the test lets it on, as in a mount that does not answer.
struct TLinkGate {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Reached = false;
    bool Open = false;
};
TLinkGate& linkGate() {
    static TLinkGate gate;
    return gate;
}
void HoldAtTheLink(const QByteArray&) {
    TLinkGate& gate = linkGate();
    std::unique_lock<std::mutex> lock(gate.Lock);
    gate.Reached = true;
    gate.Wake.notify_all();
    gate.Wake.wait(lock, [&] { return gate.Open; });
}
bool LinkReached() {
    const std::lock_guard<std::mutex> lock(linkGate().Lock);
    return linkGate().Reached;
}
// Opens the gate on every way out: a walk never stays held past the test.
struct TOpenGateAtEnd {
    ~TOpenGateAtEnd() {
        {
            const std::lock_guard<std::mutex> lock(linkGate().Lock);
            linkGate().Open = true;
        }
        linkGate().Wake.notify_all();
        nsScan::JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        nsScan::ResolvingLinkHook = nullptr;
    }
};

} // namespace

// The session ends while a media scan's walk resolves the real path of a linked picture and that
// resolution waits: the program ends without it, and when the resolution answers after the end, the
// walk reads nothing that the end freed (AddressSanitizer) and ends.
TEST_F(SessionEnd, AWalkLetGoInALinksResolutionReadsNothingTheEndFreed) {
    const QString outside = dir.path() + "/outside/photo.jpg";
    ASSERT_TRUE(mainscan::WriteBytes(outside, QByteArray(4096, 'p')));
    ASSERT_TRUE(QFile::link(outside, scanned() + "/linked.jpg"));
    {
        const std::lock_guard<std::mutex> lock(linkGate().Lock);
        linkGate().Reached = linkGate().Open = false;
    }
    TOpenGateAtEnd openAtEnd;
    nsScan::ResolvingLinkHook = HoldAtTheLink;
    bool held = false;
    const TProgramServices::TKept keptBefore = TProgramServices::Kept();
    EXPECT_EQ(run([] {},
                  [&] {
                      ChooseScanKind(*fMain, TScanKind::Images);
                      fMain->cbScanEmptyFiles->setChecked(true); // a link is listed with size 0
                      EXPECT_TRUE(TickPicturesFolder(*fMain, "scan"));
                      fMain->bStart->click();
                      held = PumpUntil([] { return LinkReached(); });
                      raise(SIGTERM);
                  }),
              0);
    ASSERT_TRUE(held) << "the walk never resolved the link";
    EXPECT_EQ(nsScan::IdentificationsLetGo(), 1) << "the end waited for the walk";
    EXPECT_EQ(TProgramServices::Kept().ExtTypes, keptBefore.ExtTypes + 1)
        << "the end freed the media-type table that the walk let go may still read";
    {
        const std::lock_guard<std::mutex> lock(linkGate().Lock);
        linkGate().Open = true;
    }
    linkGate().Wake.notify_all();
    EXPECT_TRUE(nsScan::JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    delete Logs; // kept at the end for the walk; none is left to reach it
    Logs = nullptr;
}

// The real program identifies the files of a share in the user's Pictures that never answers (its
// requests are never read) when the session ends: it ends within 2 s all the same, and the next start
// works while the share still does not answer.
TEST_F(SessionEnd, TheProgramEndsDuringAScanOfAShareThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    const QString share = scanned() + "/../share";
    ASSERT_TRUE(QDir().mkpath(share));
    auto dead = std::make_unique<TDeadFuse>(QFile::encodeName(share));
    if (!dead->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead->Watchdog(60000);
    QProcessEnvironment env = programEnv("offscreen");
    env.insert("CORVINA_DRIVEN_SCAN", "share");
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(CORVINA_DRIVEN, {});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QByteArray said = ReadUntil(program, "identifying\n", 20000);
    ASSERT_TRUE(said.contains("identifying\n")) << program.readAllStandardError().toStdString();
    program.waitForFinished(300); // the walk waits on the share
    ASSERT_EQ(program.state(), QProcess::Running);
    expectEndsOnSignalAndStartsAgain(program, kEndMs);
    EXPECT_FALSE(dead->WasAbortedByWatchdog()) << "the program waited for the share";
}

// The session ends while a scan's worker is held in a read of a share: the end lets it go, and keeps for the
// process every service that the worker may still reach when its read returns: its tables stay open (their
// files still locked by the process), the media-type table, the texts and the device list stay; the worker
// ends once the share answers.
TEST_F(SessionEnd, TheEndKeepsWhatAScansWorkerLetGoMayStillRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QString share = scanned() + "/../held";
    const QString backing = dir.path() + "/backing";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, backing).empty());
    ASSERT_TRUE(QDir().mkpath(share));
    TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.HoldReads();
    volume.Watchdog(60000);
    const TProgramServices::TKept keptBefore = TProgramServices::Kept();
    bool held = false;
    EXPECT_EQ(run([] {},
                  [&] {
                      ChooseScanKind(*fMain, TScanKind::Identical);
                      EXPECT_TRUE(TickPicturesFolder(*fMain, "held"));
                      fMain->bStart->click();
                      held = PumpUntil([&] { return volume.HeldReads() > 0; }, 60000);
                      raise(SIGTERM);
                  }),
              0);
    ASSERT_TRUE(held) << "no read reached the share";
    EXPECT_EQ(nsScan::ScansLetGo(), 1) << "the end waited for the worker";
    const TProgramServices::TKept kept = TProgramServices::Kept();
    EXPECT_EQ(kept.DB, keptBefore.DB + 1) << "the end closed the tables";
    EXPECT_EQ(kept.ExtTypes, keptBefore.ExtTypes + 1) << "the end freed the media-type table";
    EXPECT_EQ(kept.Lang, keptBefore.Lang + 1) << "the end freed the texts";
    EXPECT_EQ(kept.Devices, keptBefore.Devices + 1) << "the end freed the device list";
    // Still open: the table files are still locked by this process.
    for (const char* table : {"TF", "TVSH", "TASH"}) {
        const int fd = ::open(QFile::encodeName(GetDataFolder() + "/DB/" + table + ".dbl").constData(),
                              O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << table;
        EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << table << " was closed by the end";
        ::close(fd);
    }
    volume.ReleaseHeld();
    EXPECT_TRUE(nsScan::JoinScansLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(volume.FailedByWatchdog());
    delete Logs; // kept at the end for the worker; none is left to reach it
    Logs = nullptr;
}

namespace {

// What the share holds once the program reaches it: its reads (and the closes with them), or its closes
// alone.
enum class TShareHold { Reads, Closes };
// How the program is told to end: a logout's signal, its window's close (a running scan stopped first, as
// the window asks), or a crash.
enum class TEndWay { Signal, Quit, StopThenQuit, Crash };

// A stage of a scan, as the driven program is told it, and what the share holds there.
struct TStage {
    const char* Name;
    TScanKind Kind;
    const char* KindName; // CORVINA_DRIVEN_KIND
    // The files of the share; none: the stage's own.
    std::function<bool(const QString& folder)> Make;
    TShareHold Hold = TShareHold::Reads;
    std::vector<TEndWay> Ends = {TEndWay::Signal};
    // Scanned once before, freely, so that the held run finds what it compares stored and reaches its page:
    // there the result grid's thumbnails read the share.
    bool OnThePage = false;
    // Where in a file the held reads begin.
    long long HoldFrom = 0;
};

// Two copies of one picture as JPEG files, and another one; large, with side, so that a read of them may be
// held in their middle.
bool MakeJpegCopiesOfSide(const QString& folder, int side) {
    QDir().mkpath(folder);
    const QImage picture = mainscan::Picture(side, side * 3 / 4);
    return picture.save(folder + "/photo.jpg", "JPEG", 90) &&
           picture.save(folder + "/copy.jpg", "JPEG", 90) &&
           picture.mirrored(true, false).save(folder + "/other.jpg", "JPEG", 90);
}

bool MakeJpegCopies(const QString& folder) {
    return MakeJpegCopiesOfSide(folder, 320);
}

const char* EndName(TEndWay way) {
    return way == TEndWay::Signal         ? "SIGTERM"
           : way == TEndWay::Quit         ? "quit"
           : way == TEndWay::StopThenQuit ? "stop, then quit"
                                          : "a crash";
}

// The stages, each a test of its own: the program is started a few times at each, and a loaded machine
// takes a while for every start.
std::vector<TStage> HeldStages() {
    constexpr long long kHeldFrom = 128 * 1024; // past what the kernel reads ahead of a file's first read
    return {
        {"comparison", TScanKind::Identical, "", {}, TShareHold::Reads, {TEndWay::Signal, TEndWay::Crash}},
        {"images", TScanKind::Images, "images", {}},
        {"images of JPEG files",
         TScanKind::Images,
         "images",
         MakeJpegCopies,
         TShareHold::Reads,
         {TEndWay::Signal, TEndWay::StopThenQuit}},
        {"close of a JPEG file",
         TScanKind::Images,
         "images",
         MakeJpegCopies,
         TShareHold::Closes,
         {TEndWay::Signal, TEndWay::StopThenQuit}},
        // Held in the middle of a picture, where the JPEG reader reads through its stream.
        {"thumbnails of the page",
         TScanKind::Images,
         "images",
         [](const QString& folder) { return MakeJpegCopiesOfSide(folder, 4000); },
         TShareHold::Reads,
         {TEndWay::Signal, TEndWay::Quit},
         true,
         kHeldFrom},
        {"videos", TScanKind::Videos, "videos", {}},
        {"audio", TScanKind::Audio, "audio", {}},
    };
}

void PrintTo(const TStage& stage, std::ostream* out) {
    *out << stage.Name;
}

} // namespace

// The real program is at each stage of a scan of a share in the user's Pictures whose reads and closes no
// longer answer (its looks still do) when the session ends or the user quits: it ends within 3 s with exit
// code 0 all the same, its files on the share still open, and the next start works while the share still
// holds them. So it does when the share holds only the close of a picture the scan has read, when what
// the share holds is a thumbnail's read of the result page, and when the program crashes.
class SessionEndAtAStage : public SessionEnd, public ::testing::WithParamInterface<TStage> {};

TEST_P(SessionEndAtAStage, TheProgramEndsDuringAReadThatTheShareHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    constexpr int kReadEndMs = 3000;
    const TStage& stage = GetParam();
    for (const TEndWay way : stage.Ends) {
        SCOPED_TRACE(std::string(stage.Name) + ", " + EndName(way));
        const QString name = QString("held-") + QString(stage.Name).replace(' ', '-') + "-" +
                             QString::number(static_cast<int>(way));
        const QString share = scanned() + "/../" + name;
        const QString backing = dir.path() + "/backing-" + name;
        if (stage.Make ? !stage.Make(backing) : MakeScanFixture(stage.Kind, backing).empty()) {
            ADD_FAILURE() << "the files of the stage could not be made";
            continue;
        }
        ASSERT_TRUE(QDir().mkpath(share));
        TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume.Watchdog(60000);
        QProcessEnvironment env = programEnv("offscreen");
        env.insert("CORVINA_DRIVEN_KIND", stage.KindName);
        env.insert("CORVINA_DRIVEN_COMMANDS", "1");
        env.insert("CORVINA_DRIVEN_BOXES", "1");
        if (stage.OnThePage) {
            env.insert("CORVINA_DRIVEN_FOLDER", name);
            QProcess first;
            ASSERT_TRUE(startUntilReady(first, env)) << first.readAllStandardError().toStdString();
            SignalProcess(first, SIGTERM);
            ASSERT_TRUE(endsWithin(first, 10000));
            // The thumbnails made then are made again from the share.
            QDir(qEnvironmentVariable("XDG_CACHE_HOME") + "/thumbnails").removeRecursively();
        } else {
            env.insert("CORVINA_DRIVEN_SCAN", name);
        }
        if (QFileInfo(backing + "/photo.jpg").exists()) {
            EXPECT_GE(QFileInfo(backing + "/photo.jpg").size(), 2 * stage.HoldFrom);
        }
        if (stage.Hold == TShareHold::Reads)
            volume.HoldReads(stage.HoldFrom);
        else
            volume.HoldCloses();
        const auto held = [&] {
            return stage.Hold == TShareHold::Reads ? volume.HeldReads() : volume.HeldFlushes();
        };
        QProcess program;
        program.setProcessEnvironment(env);
        program.start(CORVINA_DRIVEN, {});
        ASSERT_TRUE(program.waitForStarted(10000));
        const QByteArray reached = stage.OnThePage ? "ready\n" : "analysing\n";
        const QByteArray said = ReadUntil(program, reached, 60000);
        ASSERT_TRUE(said.contains(reached)) << program.readAllStandardError().toStdString();
        QElapsedTimer clock;
        clock.start();
        while (held() == 0 && clock.elapsed() < 60000)
            program.waitForFinished(20);
        ASSERT_GT(held(), 0) << "nothing reached the share";
        ASSERT_EQ(program.state(), QProcess::Running);
        if (way == TEndWay::Signal) {
            expectEndsOnSignalAndStartsAgain(program, kReadEndMs);
        } else if (way == TEndWay::Crash) {
            expectEndsAndStartsAgain(
                program, kReadEndMs, [&] { SignalProcess(program, SIGSEGV); }, true);
        } else {
            if (way == TEndWay::StopThenQuit) {
                program.write("stop\n");
                program.waitForFinished(1000); // the stop lets go what the share holds
            }
            expectEndsAndStartsAgain(program, kReadEndMs, [&] { program.write("quit\n"); });
        }
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the program waited for the share";
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, SessionEndAtAStage, ::testing::ValuesIn(HeldStages()),
                         [](const ::testing::TestParamInfo<TStage>& info) {
                             std::string name;
                             for (const char* c = info.param.Name; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

// A second start while the first still ends (held in its end, as a loaded machine may hold it) waits for
// it, then says in plain words that it is still ending: it leaves the first's log as it was, and shows no
// box of a problem with the tables the first still has open. Once the first has ended, a start works.
TEST_F(SessionEnd, ASecondStartWhileTheFirstEndsSaysSoAndLeavesItsLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    std::unique_ptr<TLinkVolume> volume = heldShare();
    if (!volume) GTEST_SKIP() << "no FUSE mount could be made";
    QProcessEnvironment env = programEnv("offscreen");
    env.insert("CORVINA_DRIVEN_SCAN", "held");
    env.insert("CORVINA_DRIVEN_BOXES", "1");
    QProcess first;
    ASSERT_TRUE(startHeldInARead(first, env, *volume)) << first.readAllStandardError().toStdString();
    QElapsedTimer clock;

    // The first is told to end, and held once its end has begun (its lock says so, or its log has ended).
    const TOwnProcess firstProcess(first);
    const QString logPath = GetDataFolder() + "/Logs.txt";
    auto ending = [&] {
        QFile lock(InstanceLockPath());
        if (lock.open(QIODevice::ReadOnly) && lock.readAll().contains("ending")) return true;
        const QStringList logged = logDescriptions();
        return !logged.isEmpty() && logged.back() == "<End of logs>";
    };
    firstProcess.Signal(SIGTERM);
    clock.restart();
    while (!ending() && first.state() == QProcess::Running && clock.elapsed() < 20000)
        first.waitForFinished(2);
    firstProcess.Signal(SIGSTOP);
    ASSERT_EQ(first.state(), QProcess::Running) << "the first ended before it could be held";
    struct TGoOn {
        const TOwnProcess& Process;
        ~TGoOn() { Process.Signal(SIGCONT); }
    } goOn{firstProcess};
    auto bytes = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
    };
    const QByteArray firstLog = bytes(logPath);

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(CORVINA_DRIVEN, {});
    ASSERT_TRUE(second.waitForStarted(10000));
    const bool ended = endsWithin(second, 30000);
    const QByteArray secondSaid = second.readAllStandardOutput();
    EXPECT_TRUE(ended) << secondSaid.toStdString();
    EXPECT_EQ(second.exitCode(), 1);
    EXPECT_TRUE(
        secondSaid.contains("box: Corvina is still ending. |  | The Corvina that was running has closed "
                            "its window but has not ended yet. Start Corvina again in a moment.\n"))
        << secondSaid.toStdString();
    EXPECT_FALSE(secondSaid.contains("memory cache")) << secondSaid.toStdString();
    EXPECT_FALSE(secondSaid.contains("ready")) << "the second started beside the first";
    EXPECT_EQ(bytes(logPath), firstLog) << "the second start touched the first's log";

    firstProcess.Signal(SIGCONT);
    EXPECT_TRUE(endsWithin(first, 10000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(logDescriptions().value(logDescriptions().size() - 1), "<End of logs>");
    QProcess next;
    EXPECT_TRUE(startUntilReady(next, programEnv("offscreen")))
        << next.readAllStandardError().toStdString() << next.readAllStandardOutput().toStdString();
    SignalProcess(next, SIGTERM);
    EXPECT_TRUE(endsWithin(next, 10000));
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the program waited for the share";
}

// A start just after a quit, while the first still ends (its end waits its bound for a scan's worker that
// the share holds in a read): the start waits for the first to end, then works.
TEST_F(SessionEnd, AStartJustAfterAnEndWaitsForItAndWorks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    std::unique_ptr<TLinkVolume> volume = heldShare();
    if (!volume) GTEST_SKIP() << "no FUSE mount could be made";
    QProcessEnvironment env = programEnv("offscreen");
    env.insert("CORVINA_DRIVEN_SCAN", "held");
    env.insert("CORVINA_DRIVEN_BOXES", "1");
    QProcess first;
    ASSERT_TRUE(startHeldInARead(first, env, *volume)) << first.readAllStandardError().toStdString();
    QElapsedTimer clock;

    SignalProcess(first, SIGTERM);
    const auto ending = [] {
        QFile lock(InstanceLockPath());
        return lock.open(QIODevice::ReadOnly) && lock.readAll().contains("ending");
    };
    clock.restart();
    while (!ending() && first.state() == QProcess::Running && clock.elapsed() < 20000)
        first.waitForFinished(2);
    ASSERT_EQ(first.state(), QProcess::Running) << "the first ended before the second could start";
    env.remove("CORVINA_DRIVEN_SCAN");
    QProcess second;
    EXPECT_TRUE(startUntilReady(second, env))
        << second.readAllStandardOutput().toStdString() << second.readAllStandardError().toStdString();
    EXPECT_TRUE(endsWithin(first, 10000));
    EXPECT_EQ(first.exitCode(), 0);
    SignalProcess(second, SIGTERM);
    EXPECT_TRUE(endsWithin(second, 10000));
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the program waited for the share";
}

// The real program killed outright (SIGKILL) while a share holds the close of a file its scan read: within
// 3 s its instance lock and tables are free while the share still holds that close, and the next start
// opens its window.
TEST_F(SessionEnd, AProgramKilledWhileTheShareHoldsACloseLetsTheNextStartWork) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test"; // the program's too
    constexpr int kFreeMs = 3000;
    const QString share = scanned() + "/../held-close";
    const QString backing = dir.path() + "/backing-held-close";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, backing).empty());
    ASSERT_TRUE(QDir().mkpath(share));
    TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.Watchdog(60000);
    QProcessEnvironment env = programEnv("offscreen");
    env.insert("CORVINA_DRIVEN_SCAN", "held-close");
    env.insert("CORVINA_DRIVEN_BOXES", "1");
    volume.HoldCloses();
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(CORVINA_DRIVEN, {});
    ASSERT_TRUE(program.waitForStarted(10000));
    QElapsedTimer clock;
    clock.start();
    while (volume.HeldFlushes() == 0 && program.state() == QProcess::Running && clock.elapsed() < 60000)
        program.waitForFinished(20);
    ASSERT_GT(volume.HeldFlushes(), 0) << "no close reached the share";
    ASSERT_EQ(program.state(), QProcess::Running);
    ASSERT_TRUE(SignalProcess(program, SIGKILL));
    clock.restart();
    EXPECT_TRUE(endsWithin(program, kFreeMs));
    const int lock = ::open(QFile::encodeName(InstanceLockPath()).constData(), O_RDWR | O_CLOEXEC);
    while (flock(lock, LOCK_EX | LOCK_NB) != 0 && clock.elapsed() < kFreeMs)
        ::usleep(5000);
    EXPECT_LE(clock.elapsed(), kFreeMs) << "the instance lock was kept";
    ::close(lock);
    QProcess next;
    EXPECT_TRUE(startUntilReady(next, programEnv("offscreen")))
        << next.readAllStandardError().toStdString() << next.readAllStandardOutput().toStdString();
    EXPECT_GT(volume.HeldFlushes(), 0);
    if (next.state() == QProcess::Running) SignalProcess(next, SIGTERM);
    EXPECT_TRUE(endsWithin(next, 10000));
    volume.ReleaseHeld();
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the program waited for the share";
}
