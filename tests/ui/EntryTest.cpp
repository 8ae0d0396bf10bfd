#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/LogReader.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "decoding/AVLibraries.h"
#include "scan/model/Device.h"
#include "sources/DiskView.h"
#include "ui/Corvina.h"
#include "ui/Main.h"
#include "ui/ProgramServices.h"
#include "ui/SecretStore.h"
#include "ui/Session.h"
#include "ui/VersionCheck.h"

#include "TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The program entry writes its log into the data folder: point it at a temporary one.
class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path()));
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
            QDir().mkpath(dir.path() + "/" + name);
            qputenv(name, QFile::encodeName(dir.path() + "/" + name));
        }
        VersionService() = TVersionService{};
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        SetSecretStore(std::make_unique<TMemorySecretStore>());
        delete Logs;
        Logs = nullptr;
    }
    QStringList entries() const { return ReadLogFile(GetDataFolder() + "/Logs.txt").Entries; }
    int run(const std::function<QWidget*(TProgramServices&)>& factory) {
        int argc = 1;
        char name[] = "corvina";
        char* argv[] = {name, nullptr};
        return RunProgram(argc, argv, factory);
    }
    QTemporaryDir dir;
    TMessageBoxRecorder boxes;
};

// What the entry owned is freed, and nothing names it any more.
void ExpectServicesFreed() {
    EXPECT_EQ(Logs, nullptr);
    EXPECT_EQ(AppDB, nullptr);
    EXPECT_EQ(FileExtType, nullptr);
    EXPECT_EQ(AppLang, nullptr);
    EXPECT_EQ(DeviceList, nullptr);
}

// An entry of the disk information about one of the machine's volumes.
bool IsVolumeEntry(const QString& entry) {
    return entry.contains("File:\"SysInfo\"") && entry.contains("Dump: \"Volume=");
}

QString desc(const QString& e) {
    const int i = e.indexOf("Desc: ");
    return e.mid(i + 6, e.indexOf("\r\n", i) - i - 6);
}

} // namespace

TEST_F(EntryTest, NormalRunWritesFirstAndLastEntries) {
    const int code = run([](TProgramServices& services) {
        fMain = new TfMain(&services);
        QTimer::singleShot(0, fMain, [] { fMain->close(); });
        return fMain;
    });
    EXPECT_EQ(code, 0);
    ExpectServicesFreed();
    // A volume of the machine whose information does not read, or that does not answer, adds its
    // warnings: those depend on what the machine has mounted, the start's own entries do not.
    QStringList e;
    for (const QString& entry : entries())
        if (!IsVolumeEntry(entry)) e << entry;
    QStringList descs;
    for (const QString& entry : e)
        descs << desc(entry);
    // The test program has no "Lang" folder beside it: the built-in texts serve, after a warning.
    const QString missing = "DBLite: Missing DB file";
    const QStringList expected{"",
                               "Finishing Step 5",
                               "Starting Step 4",
                               "Starting Step 3",
                               "Starting Step 2",
                               "Cannot load language dll. Default language ressource will be used!",
                               "Lang",
                               "Starting Step 1",
                               missing,
                               missing,
                               missing,
                               "DB TF info",
                               "DB TVSH info",
                               "Computer",
                               "Thumbnail windows cache",
                               "AvLib",
                               "Starting Step 0 (End)",
                               "<End of logs>"};
    ASSERT_EQ(descs.size(), expected.size()) << descs.join('|').toStdString();
    EXPECT_TRUE(descs[0].startsWith("<Beginning of logs> "));
    for (int i = 1; i < expected.size(); ++i)
        EXPECT_EQ(descs[i], expected[i]);
    EXPECT_TRUE(e[1].startsWith("[Init]  Id:1 "));
    EXPECT_TRUE(e[2].contains("File:\"Main\"  Ln:577  Fct:\"RegistryLoad\""));
    EXPECT_TRUE(e[3].contains("File:\"Main\"  Ln:1380  Fct:\"PrepareWorkingDirectory\""));
    EXPECT_TRUE(e[7].contains("File:\"Main\"  Ln:838  Fct:\"PrepareDB\""));
    EXPECT_TRUE(
        e[descs.indexOf("Thumbnail windows cache")].contains("File:\"Main\"  Ln:427  Fct:\"PrepareLogs\""));
    EXPECT_TRUE(e[descs.indexOf("Starting Step 0 (End)")].contains("File:\"Main\"  Ln:277  Fct:\"TfMain\""));
    EXPECT_TRUE(e[1].contains("Dump: \"Corvina Version:3.003  (64 bits) Date:2018/05/30\""));
    const int avLib = descs.indexOf("AvLib");
    EXPECT_TRUE(e[avLib].contains("File:\"Main\"  Ln:274  Fct:\"TfMain\""));
    EXPECT_TRUE(e[avLib].contains("Dump: \"AvLib:(Avformat:"));
    EXPECT_TRUE(e[6].contains("Language:LangEN (English) Version:3.003     Rev:0    Date last rev.:43250"));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "Warning");
    for (const char* table : {"TF", "TVSH", "TASH"})
        EXPECT_TRUE(QFile::exists(GetDataFolder() + "/DB/" + table + ".dbl")) << table;

    // The next start finds the tables and opens them as they are.
    EXPECT_EQ(run([](TProgramServices& services) {
                  fMain = new TfMain(&services);
                  QTimer::singleShot(0, fMain, [] { fMain->close(); });
                  return fMain;
              }),
              0);
    QStringList again;
    for (const QString& entry : entries())
        again << desc(entry);
    EXPECT_FALSE(again.contains(missing));
    // The count of starts went through the settings file.
    const QStringList secondRun = entries();
    EXPECT_TRUE(secondRun[again.indexOf("Computer")].contains("Dump: \"Num starts:2\r\n"));
    EXPECT_TRUE(again.contains("DB TF info"));
    EXPECT_EQ(again.last(), "<End of logs>");
}

TEST_F(EntryTest, StartUpLogsTheComputerWithEverySection) {
    ASSERT_EQ(run([](TProgramServices& services) {
                  fMain = new TfMain(&services);
                  QTimer::singleShot(0, fMain, [] { fMain->close(); });
                  return fMain;
              }),
              0);
    QString computer;
    for (const QString& entry : entries())
        if (desc(entry) == "Computer") computer = entry;
    ASSERT_FALSE(computer.isEmpty());
    EXPECT_TRUE(computer.startsWith("[Init]"));
    EXPECT_TRUE(computer.contains("File:\"Main\"  Ln:426  Fct:\"PrepareLogs\""));
    const QString dump = computer.mid(computer.indexOf("Dump: \"") + 7);
    EXPECT_TRUE(dump.startsWith("Num starts:1\r\n")) << dump.left(40).toStdString();
    const char* const sections[] = {
        " core(s), RAM: available ",
        "Bytes.\r\nComputer name:",
        "\r\nMAC:",
        "\r\nInstallDisk:",
        " bits.   (WinVer=0x",
        "|Kernel=",
        "\r\nMotherboard:(",
        "\r\nPrimary/Sub language Identifier:0x",
        "\r\n\r\nDisks\r\n=====\r\n",
        "\r\nMACs\r\n====\r\n",
        "MacUUID (?). MAC=0x",
        "\r\n\r\nComputer Summary\r\n================\r\nCVN 3.003 (64 bits)|\r\n"};
    int at = 0;
    for (const char* section : sections) {
        const int found = dump.indexOf(section, at);
        EXPECT_GE(found, at) << section << "\n" << dump.toStdString();
        at = std::max(at, found);
    }
    EXPECT_TRUE(dump.contains(QRegularExpression("\r\nMAC:[0-9A-F]{12}\r\nInstallDisk:[0-9A-F]{16}\r\n")));
    EXPECT_TRUE(dump.contains(QRegularExpression(" is an (admin|user)\\.\r\n")));
}

TEST_F(EntryTest, StartUpErrorIsLoggedShownAndEndsWithFailure) {
    const int code = run([](TProgramServices&) -> QWidget* {
        throw ExceptionEx("Lang", 321, "LoadLanguage", "Language failed", 4, "some detail", 5);
    });
    EXPECT_EQ(code, 1);
    const QStringList e = entries();
    ASSERT_EQ(e.size(), 4);
    EXPECT_TRUE(e[2].startsWith("[Error]  Id:2 "));
    EXPECT_TRUE(e[2].contains("File:\"Lang\"  Ln:321  Fct:\"LoadLanguage\""));
    EXPECT_TRUE(e[2].contains("Desc: Language failed\r\nGetLastError()=0x5: "));
    EXPECT_TRUE(e[2].contains("Dump: \"some detail\""));
    EXPECT_EQ(desc(e[3]), "<End of logs>");
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "Language failed");
    EXPECT_EQ(boxes.boxes[0].caption, "Error");
}

TEST_F(EntryTest, PlatformErrorsTakeTheirClauses) {
    struct {
        std::function<void()> raise;
        int line;
        QString message;
    } const cases[] = {
        {[] { throw EAccessViolation("Access violation at address 0"); }, 190,
         "Access violation at address 0"},
        {[] { throw EDivByZero("Division by zero"); }, 195, "Division by zero"},
        {[] { throw EInvalidPointer("Invalid pointer operation"); }, 185, "Invalid pointer operation"},
        {[] { throw Exception("Other"); }, 200, "Other"},
        {[] { throw 42; }, 205, "Generic exception ...!"},
    };
    for (const auto& c : cases) {
        boxes.boxes.clear();
        EXPECT_EQ(run([&](TProgramServices&) -> QWidget* {
                      c.raise();
                      return nullptr;
                  }),
                  1);
        const QStringList e = entries();
        ASSERT_EQ(e.size(), 4);
        EXPECT_TRUE(e[2].contains(QString("File:\"Corvina\"  Ln:%1  Fct:\"wWinMain\"").arg(c.line)))
            << c.line;
        EXPECT_EQ(desc(e[2]), c.message);
        EXPECT_FALSE(e[2].contains("GetLastError"));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].caption, "Error");
        EXPECT_EQ(boxes.boxes[0].text, "An error occurred.\r\n\r\n\"" + c.message + "\"");
    }
}

TEST_F(EntryTest, TerminationSignalClosesTheWindowAsTheUserWould) {
    const int code = run([](TProgramServices& services) {
        fMain = new TfMain(&services);
        QTimer::singleShot(0, [] { raise(SIGTERM); });
        return fMain;
    });
    EXPECT_EQ(code, 0);
    const QStringList e = entries();
    ASSERT_FALSE(e.isEmpty());
    EXPECT_EQ(desc(e.last()), "<End of logs>");
}

TEST_F(EntryTest, AFailedStepFreesWhatTheEarlierStepsMade) {
    // A plain file where the tables' folder should be: the database step cannot go on.
    QDir().mkpath(GetDataFolder());
    QFile blocker(GetDataFolder() + "/DB");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_EQ(run([](TProgramServices& services) {
                  fMain = new TfMain(&services);
                  return fMain;
              }),
              1);
    EXPECT_EQ(AppLang, nullptr);
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes.back().text,
              "Cannot create Directory\r\n\r\n" + GetDataFolder() + "/DB\r\nNot a directory");
    QStringList descs;
    for (const QString& entry : entries())
        descs << desc(entry);
    EXPECT_TRUE(descs.contains("Cannot create Directory"));
    EXPECT_EQ(descs.last(), "<End of logs>");
}

TEST_F(EntryTest, MissingVideoLibrariesEndTheStart) {
    // Nothing beside the program and no system search: every library is missing.
    QTemporaryDir empty;
    SetAVLibSearch({empty.path(), false});
    const int code = run([](TProgramServices& services) {
        fMain = new TfMain(&services);
        return fMain;
    });
    SetAVLibSearch({});
    EXPECT_EQ(code, 1);
    // The last start-up step failed: every service was made, and the entry freed them all.
    ExpectServicesFreed();
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes.back().text, "Missing dll video");
    const QStringList e = entries();
    QStringList descs;
    for (const QString& entry : e)
        descs << desc(entry);
    const int at = descs.indexOf("Missing dll video");
    ASSERT_GE(at, 0) << descs.join('|').toStdString();
    EXPECT_TRUE(e[at].contains("File:\"Main\"  Ln:270  Fct:\"TfMain\""));
    EXPECT_FALSE(descs.contains("AvLib"));
    EXPECT_FALSE(AVLibraryLoaded(avlAvutil));
}

TEST_F(EntryTest, TerminalClosingClosesTheWindowAsTheUserWould) {
    const int code = run([](TProgramServices& services) {
        fMain = new TfMain(&services);
        QTimer::singleShot(0, [] { raise(SIGHUP); });
        return fMain;
    });
    EXPECT_EQ(code, 0);
    const QStringList e = entries();
    ASSERT_FALSE(e.isEmpty());
    EXPECT_EQ(desc(e.last()), "<End of logs>");
    // Closed cleanly: the tables were cut after their last row.
    EXPECT_EQ(QFileInfo(GetDataFolder() + "/DB/TF.dbl").size(), 88);
}

// A damaged table asks the user; Yes recreates the tables and the program starts.
TEST_F(EntryTest, DamagedTableAsksAndYesRecreates) {
    auto start = [this] {
        return run([](TProgramServices& services) {
            fMain = new TfMain(&services);
            QTimer::singleShot(0, fMain, [] { fMain->close(); });
            return fMain;
        });
    };
    ASSERT_EQ(start(), 0);
    const QString tf = GetDataFolder() + "/DB/TF.dbl";
    {
        // A sound header that promises a row, over garbage.
        QFile f(tf);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray b = f.readAll();
        const std::uint64_t one = 1, first = 88;
        b.replace(24, 8, QByteArray(reinterpret_cast<const char*>(&one), 8));
        for (int at : {56, 64})
            b.replace(at, 8, QByteArray(reinterpret_cast<const char*>(&first), 8));
        b.append(QByteArray(400, '\x5a'));
        f.seek(0);
        f.write(b);
    }
    boxes.boxes.clear();
    boxes.answer = IDYES;
    EXPECT_EQ(start(), 0);
    // After the language warning, the question (text 10132).
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[1].text.startsWith("The memory cache version is not compatible with the current "
                                               "version of Corvina."));
    EXPECT_EQ(boxes.boxes[1].flags, unsigned(MB_ICONWARNING | MB_YESNO));
    QStringList descs;
    for (const QString& entry : entries())
        descs << desc(entry);
    EXPECT_TRUE(descs.contains("DB table cannot be used"));
    EXPECT_EQ(descs.last(), "<End of logs>");
    EXPECT_EQ(QFileInfo(tf).size(), 88); // recreated empty, then closed
}

TEST_F(EntryTest, WorkingFolderThatCannotBeMadeIsNamedWithItsReason) {
    // The data folder would lie under a plain file.
    QFile blocker(dir.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    qputenv("XDG_DATA_HOME", QFile::encodeName(blocker.fileName()));
    EXPECT_EQ(run([](TProgramServices& services) {
                  fMain = new TfMain(&services);
                  return fMain;
              }),
              1);
    ASSERT_FALSE(boxes.boxes.empty());
    EXPECT_EQ(boxes.boxes.back().text,
              "Cannot create working folder\r\n\r\n" + GetDataFolder() + "\r\nNot a directory");
}

// A second start while the first holds the lock: the built-in refusal, and nothing of the first touched.
TEST_F(EntryTest, SecondInstanceLeavesTheFirstOnesFilesAlone) {
    auto start = [this] {
        return run([](TProgramServices& services) {
            fMain = new TfMain(&services);
            QTimer::singleShot(0, fMain, [] { fMain->close(); });
            return fMain;
        });
    };
    ASSERT_EQ(start(), 0);
    auto bytes = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("missing");
    };
    const QString logPath = GetDataFolder() + "/Logs.txt";
    const QString tf = GetDataFolder() + "/DB/TF.dbl";
    const QByteArray log = bytes(logPath), table = bytes(tf), settings = bytes(GetSettingsFilePath());

    auto running = std::make_unique<TInstanceLock>();
    ASSERT_EQ(running->Take(), TOtherInstance::None);
    boxes.boxes.clear();
    bool made = false;
    EXPECT_EQ(run([&made](TProgramServices& services) {
                  made = true;
                  return new TfMain(&services);
              }),
              1);
    EXPECT_FALSE(made);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text,
              "Corvina has already started.\r\n\r\nOnly one instance at a time can be executed.");
    EXPECT_EQ(boxes.boxes[0].caption, "Error");
    EXPECT_EQ(bytes(logPath), log);
    EXPECT_EQ(bytes(tf), table);
    EXPECT_EQ(bytes(GetSettingsFilePath()), settings);
    running.reset();
    EXPECT_EQ(start(), 0);
}

TEST_F(EntryTest, WithoutADisplayOneLineAndExitCodeOne) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("XDG_DATA_HOME", dir.path() + "/nodisplay");
    QProcess corvina;
    corvina.setProcessEnvironment(env);
    corvina.start(CORVINA_EXE, {});
    ASSERT_TRUE(corvina.waitForFinished(30000));
    EXPECT_EQ(corvina.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(corvina.exitCode(), 1);
    EXPECT_EQ(QString::fromLocal8Bit(corvina.readAllStandardError()), QString(kNoDisplayMessage) + "\n");
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/nodisplay"));
}

// The first instance is another process, running in the same user environment.
TEST_F(EntryTest, SecondProcessIsRefusedWhileTheFirstRuns) {
    // The first one asks no version service, so that its log stays as it is once started.
    QDir().mkpath(QFileInfo(GetSettingsFilePath()).absolutePath());
    {
        QFile settings(GetSettingsFilePath());
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("Version=3.003\nCheckNewVersion=0\n");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"})
        env.insert(name, qEnvironmentVariable(name));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(CORVINA_EXE, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    const QString logPath = GetDataFolder() + "/Logs.txt";
    auto bytes = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const bool running = PumpUntil(
        [&] { return ReadLogFile(logPath).Entries.join("").contains("Starting Step 0 (End)"); }, 30000);
    if (running) {
        PumpFor(300);
        const QByteArray log = bytes(logPath), table = bytes(GetDataFolder() + "/DB/TF.dbl");
        EXPECT_EQ(run([](TProgramServices& services) { return new TfMain(&services); }), 1);
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_TRUE(boxes.boxes[0].text.startsWith("Corvina has already started."));
        EXPECT_EQ(bytes(logPath), log);
        EXPECT_EQ(bytes(GetDataFolder() + "/DB/TF.dbl"), table);
    }
    first.kill();
    first.waitForFinished(10000);
    ASSERT_TRUE(running) << "the first process did not finish its start";
}
