// The end of the desktop session with result pages open: a logout or shutdown
// (SIGTERM), the terminal going (SIGHUP), Ctrl-C (SIGINT), the session
// manager's Quit or the window destroyed from outside closes the window without
// a question, stops the scans, saves the settings and ends with exit code 0, at once.
#include "core/Libspec.h"
#include "core/LogReader.h"
#include "core/Logs.h"
#include "grid/FileCommandRun.h"
#include "grid/ScanDrawGrid.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/MainWindowScans.h"
#include "tests/support/StandInScan.h"
#include "ui/Corvina.h"
#include "ui/MessageBoxQt.h"
#include "ui/ProgramServices.h"
#include "ui/SecretStore.h"
#include "ui/VersionCheck.h"

#include "TestSupport.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

constexpr int kScanTimeoutMs = 120000;
constexpr int kEndMs = 2000;
constexpr int kStuckMs = 20000;
constexpr int kDestroyedEndMs = 3000;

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
        kill(static_cast<pid_t>(program.processId()), sig);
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
            kill(static_cast<pid_t>(program.processId()), SIGTERM);
            EXPECT_TRUE(endsWithin(program, 10000));
            continue;
        }
        QFile::remove(GetSettingsFilePath());
        for (const QString& window : windows)
            Xdotool(x.Display, {"windowclose", window});
        ASSERT_TRUE(endsWithin(program, kDestroyedEndMs))
            << "still running " << kDestroyedEndMs << " ms after its window went";
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), 0);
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
