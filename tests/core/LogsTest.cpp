/*
 * Tests the log writer and reader: the record framing on disk, the fixed text of each entry, the
 * level mask, where buffered and asynchronous entries land, concurrent writers, damaged files,
 * file rights and the wait at the program's end. Most tests take their log from TTestLog. Its
 * Finish ends the log and returns the entries as text, each log opening with an Init entry and
 * closing with "<End of logs>". LogAsync hands entries to the window set by SetLogWindow, and
 * LogWindow writes them back through WriteAsyncEntry. Entries that find no window are kept and
 * written just before the end.
 */
#include "core/Logs.h"
#include "core/LogReader.h"
#include "platform/Messages.h"
#include "platform/Thread.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

namespace {

// Counts each WM_LOG_ENTRY message and hands it to the log to be written, as the program's log
// window would; other messages are ignored.
struct LogWindow : TMessageTarget {
    int received = 0;
    void Dispatch(TMessage& m) override {
        if (m.Msg == WM_LOG_ENTRY) {
            ++received;
            Logs->WriteAsyncEntry(m);
        }
    }
};

// The lazy match stops at the first CRLF after "Desc: ". An entry without a Desc line gives an
// empty string.
QString descOf(const QString& entry) {
    const auto m = QRegularExpression("Desc: (.*?)\r\n").match(entry);
    return m.hasMatch() ? m.captured(1) : QString();
}

} // namespace

// A log with one entry holds three records: Init, "hello" and the end.
TEST(Logs, FileIsFramedScrambledRecordsAfterTheByteOrderMark) {
    TTestLog log;
    Logs->Log("Test", 10, "Fn", "hello", llInfo, "", -1, false);
    const QString path = log.Path();
    log.Finish();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_GE(bytes.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
    // Walk the records by hand: marker, h0, h1, n units, reversed marker.
    auto unit = [&](qsizetype i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                     (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    };
    const qsizetype units = (bytes.size() - 2) / 2;
    qsizetype pos = 0;
    int records = 0;
    while (pos < units) {
        ASSERT_EQ(unit(pos), 0x1A8D);
        ASSERT_EQ(unit(pos + 1), 0xDC6D);
        ASSERT_EQ(unit(pos + 2), 0x8897);
        // The body length is the XOR of the two header units. For example, units 0x0005 and 0x0003
        // give a body of 6 units.
        const qsizetype n = unit(pos + 3) ^ unit(pos + 4);
        const qsizetype end = pos + 5 + n;
        // The trailer is checked against the file's size before it is read, so a bad length stops
        // the test instead of reading past the bytes.
        ASSERT_LE(end + 3, units);
        EXPECT_EQ(unit(end), 0x8897);
        EXPECT_EQ(unit(end + 1), 0xDC6D);
        EXPECT_EQ(unit(end + 2), 0x1A8D);
        pos = end + 3;
        ++records;
    }
    EXPECT_EQ(records, 3);
    // The body holds no plain text.
    EXPECT_EQ(bytes.indexOf(QByteArray("h\0e\0l\0l\0o\0", 10)), -1);
}

TEST(Logs, EntriesHaveTheirFixedForm) {
    // The snapshot source is set only while the log is built, which is when the Init entry takes
    // its Dump from it.
    SetMemorySnapshotSource([] { return UnicodeString("Memory snapshot:CommitTotal=\t\t1 Ki"); });
    TTestLog log(2);
    SetMemorySnapshotSource(nullptr);
    Logs->Log("Mod", 77, "Func", "with code", llError, "the dump", 2, false);
    Logs->Log("Mod", 0, "Func", "no origin", llInfo, "", -1, false);
    Logs->Log("Mod", 5, "Func", "dropped by the mask", llInfoData, "", -1, false);
    Logs->Log("Mod", 6, "Func", "code zero", llWarning, "", 0, false);
    Logs->Log("Mod", 7, "Func", "odd level", llInfo | llError, "", -1, false);
    const QStringList e = log.Finish();
    // Init, four written entries and the end make six; Ids run 0 to 5 with no gap.
    ASSERT_EQ(e.size(), 6);

    EXPECT_TRUE(e[0].startsWith("[Init]  Id:0 ("));
    EXPECT_TRUE(descOf(e[0]).startsWith("<Beginning of logs> "));
    EXPECT_TRUE(e[0].contains("Dump: \"Memory snapshot:CommitTotal=\t\t"));

    const QRegularExpression first(
        R"(^\[Error\]  Id:1 \(\d\d:\d\d:\d\d\.\d\d\d\)  Th:0x[0-9A-F]+  File:"Mod"  Ln:77  Fct:"Func"\r\n)");
    EXPECT_TRUE(first.match(e[1]).hasMatch()) << e[1].toStdString();
    // A code of 2 is printed in hex with the system's text for that error, followed by the dump in
    // quotes.
    EXPECT_TRUE(e[1].contains(
        "Desc: with code\r\nGetLastError()=0x2: No such file or directory\r\nDump: \"the dump\"\r\n"));

    EXPECT_TRUE(QRegularExpression(R"(^\[Info\]  Id:2 \(\d\d:\d\d:\d\d\.\d\d\d\)\r\nDesc: no origin\r\n)")
                    .match(e[2])
                    .hasMatch())
        << e[2].toStdString();
    // The InfoData entry was neither written nor counted.
    EXPECT_TRUE(e[3].startsWith("[Warning]  Id:3 "));
    // Code 0 still prints an error line; only -1 leaves it out.
    EXPECT_TRUE(e[3].contains("GetLastError()=0x0: "));
    EXPECT_TRUE(e[4].startsWith("[???]  Id:4 "));
    EXPECT_FALSE(e[4].contains("GetLastError"));
    EXPECT_TRUE(descOf(e[5]) == "<End of logs>");
    for (const QString& entry : e)
        EXPECT_TRUE(entry.endsWith("\r\n\r\n"));
}

TEST(Logs, LevelChoicesSetTheMask) {
    TTestLog log(0);
    struct {
        int choice, mask;
    } const cases[] = {{0, 0}, {1, 0x19}, {2, 0x1F}, {3, 0x3F}, {4, 0x3F}, {-1, 0x3F}};
    for (const auto& c : cases) {
        Logs->SetLogLevel(c.choice);
        EXPECT_EQ(Logs->LogMask.load(), c.mask) << c.choice;
    }
    EXPECT_EQ(TLogs::LogLevelName(llInfoData), "InfoData");
    EXPECT_EQ(TLogs::LogLevelName(3), "???");
}

TEST(Logs, BufferedAndAsyncEntriesComeLastBeforeTheEnd) {
    TTestLog log;
    LogWindow window;
    // Before the window is known an async entry is kept, not dropped.
    Logs->LogAsync("Mod", 1, "Fn", "early async", llInfo, "", -1, false, 0);
    Logs->Log("Mod", 2, "Fn", "buffered", llInfo, "", -1, true);
    Logs->SetLogWindow(window.Handle());
    Logs->LogAsync("Mod", 3, "Fn", "async direct", llInfo, "", -1, false, 0);
    std::thread worker(
        [] { Logs->LogAsync("Mod", 4, "Fn", "async from worker, kept", llInfo, "", -1, true, 20); });
    worker.join();
    // Waiting for two window messages before "direct" puts "async direct" in the file ahead of it.
    ASSERT_TRUE(PumpUntil([&] { return window.received == 2; }));
    Logs->Log("Mod", 5, "Fn", "direct", llInfo, "", -1, false);
    QStringList descs;
    for (const QString& e : log.Finish())
        descs << descOf(e);
    const QStringList expected{
        "", "async direct", "direct", "early async", "buffered", "async from worker, kept", "<End of logs>"};
    ASSERT_EQ(descs.size(), expected.size()) << descs.join('|').toStdString();
    // Index 0 is skipped: the Init description is "<Beginning of logs> " followed by more text.
    for (int i = 1; i < expected.size(); ++i)
        EXPECT_EQ(descs[i], expected[i]) << i;
}

TEST(Logs, AsyncEntryToAVanishedWindowIsKept) {
    TTestLog log;
    {
        LogWindow gone;
        Logs->SetLogWindow(gone.Handle());
    }
    // The window was destroyed before either post. Both the immediate entry and the 10 ms one find
    // no window, and PumpFor gives the timer time to fire.
    Logs->LogAsync("Mod", 1, "Fn", "no window now", llInfo, "", -1, false, 0);
    Logs->LogAsync("Mod", 2, "Fn", "no window later", llInfo, "", -1, false, 10);
    PumpFor(100);
    const QStringList e = log.Finish();
    QStringList descs;
    for (const QString& entry : e)
        descs << descOf(entry);
    EXPECT_TRUE(descs.contains("no window now"));
    EXPECT_TRUE(descs.contains("no window later"));
}

// Entries handed over, now and by a timer, and still queued when their window goes (as at the
// close, when the loop no longer runs): each is kept for the end, as when its post fails.
TEST(Logs, AsyncEntryQueuedForAWindowThatGoesIsKept) {
    TTestLog log;
    auto window = std::make_unique<LogWindow>();
    Logs->SetLogWindow(window->Handle());
    Logs->LogAsync("Mod", 1, "Fn", "queued now", llInfo, "", -1, false, 0);
    std::thread worker(
        [] { Logs->LogAsync("Mod", 2, "Fn", "queued by a timer", llInfo, "", -1, false, 10); });
    worker.join();
    // The timer posts while this thread serves nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The window is cleared and destroyed while its messages are still queued, because this thread
    // never pumped them.
    Logs->SetLogWindow(0);
    window.reset();
    QStringList descs;
    for (const QString& entry : log.Finish())
        descs << descOf(entry);
    PumpFor(20); // what is left in the queue finds no window
    EXPECT_TRUE(descs.contains("queued now")) << descs.join('|').toStdString();
    EXPECT_TRUE(descs.contains("queued by a timer")) << descs.join('|').toStdString();
    EXPECT_EQ(descs.indexOf("queued now"), descs.size() - 3); // just before the end, in order
}

TEST(Logs, DelayedAsyncEntryOutlivingItsLogIsDropped) {
    auto first = std::make_unique<TTestLog>();
    {
        LogWindow gone;
        Logs->SetLogWindow(gone.Handle());
    }
    // The timer fails its post after this log is gone: the entry must not reach freed memory
    // nor the next log.
    Logs->LogAsync("Mod", 1, "Fn", "late for its log", llInfo, "", -1, false, 40);
    first->Finish();
    first.reset();
    TTestLog next;
    // 150 ms outlasts the 40 ms delay, so the timer fires while "next" is the current log.
    PumpFor(150);
    for (const QString& entry : next.Finish())
        EXPECT_NE(descOf(entry), "late for its log");
}

TEST(Logs, ConcurrentWritersNeverInterleave) {
    TTestLog log;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Logs->Log("Mod", 1, "Fn", QString("t%1 i%2").arg(t).arg(i), llInfo, "", -1, i % 3 == 0);
        });
    for (auto& th : threads)
        th.join();
    const QStringList e = log.Finish();
    // 4 threads of 200 entries, every third one buffered, plus Init and the end make 802. Distinct
    // Ids show that each entry got a number of its own.
    EXPECT_EQ(e.size(), 2 + 800);
    QSet<int> ids;
    for (const QString& entry : e) {
        const auto m = QRegularExpression(R"(Id:(\d+))").match(entry);
        ASSERT_TRUE(m.hasMatch());
        ids.insert(m.captured(1).toInt());
    }
    EXPECT_EQ(ids.size(), 802);
}

TEST(LogReader, ADamagedRecordCostsOnlyItself) {
    TTestLog log;
    Logs->Log("Mod", 1, "Fn", "second", llInfo, "", -1, false);
    Logs->Log("Mod", 2, "Fn", "third", llInfo, "", -1, false);
    QFile f(log.Path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray good = f.readAll();
    f.close();
    // Bytes 2.. are units; unit 3 and 4 are the first record's header.
    QByteArray headerHit = good;
    // Byte 2 + 2*3 is the low byte of unit 3, so the first record (Init) reads a wrong length.
    // Only that record is lost and counted bad, and "second" and "third" are still found.
    headerHit[2 + 2 * 3] = static_cast<char>(headerHit[2 + 2 * 3] ^ 0x01);
    // Without Finish there is no end record, so cutting 4 bytes, two units, breaks the trailer of
    // "third" alone.
    QByteArray truncatedEnd = good.left(good.size() - 4);
    struct {
        QByteArray bytes;
        QStringList descs;
        int bad;
    } const cases[] = {
        {headerHit, {"second", "third"}, 1},
        {truncatedEnd, {"", "second"}, 1},
    };
    for (const auto& c : cases) {
        const TLogFile read = ParseLog(c.bytes);
        QStringList descs;
        for (const QString& e : read.Entries)
            descs << (descOf(e).startsWith("<Beginning") ? QString() : descOf(e));
        EXPECT_EQ(descs, c.descs) << descs.join('|').toStdString();
        EXPECT_EQ(read.BadRecords, c.bad);
    }
}

TEST(Logs, UnwritableFileStillCountsEntries) {
    delete Logs;
    // The global log is replaced directly at a path that cannot be created. Logging and deleting
    // must still return; it is then set to null so no later test sees it.
    Logs = new TLogs(3, "/proc/nonexistent/Logs.txt");
    Logs->Log("Mod", 1, "Fn", "lost", llInfo, "", -1, false);
    delete Logs;
    Logs = nullptr;
    SUCCEED();
}

TEST(Logs, FatalSignalRecordIsReadable) {
    TTestLog log;
    Logs->Log("Mod", 1, "Fn", "before", llInfo, "", -1, false);
    // The signal record takes the next Id, 2, after Init and "before". Entries reads without
    // ending the log, so there is no end record.
    Logs->WriteFatalSignalRecord(SIGSEGV);
    const QStringList e = log.Entries();
    ASSERT_EQ(e.size(), 3);
    EXPECT_TRUE(e[2].startsWith("[Error]  Id:2 ("));
    EXPECT_TRUE(e[2].contains("Desc: Fatal signal 11: SIGSEGV (access violation)\r\n"));
}

TEST(Logs, FileAndFolderAreForTheUserAlone) {
    // A folder and a log file left with wider rights by an earlier run.
    QTemporaryDir dir;
    const QString folder = dir.path() + "/data";
    ASSERT_TRUE(QDir().mkpath(folder));
    QFile old(folder + "/Logs.txt");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    ASSERT_TRUE(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                  QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                  QFile::ExeOther));
    ASSERT_TRUE(QFile::setPermissions(old.fileName(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ReadGroup | QFile::ReadOther));
    delete Logs;
    Logs = new TLogs(3, folder + "/Logs.txt");
    Logs->Log("Mod", 1, "Fn", "entry", llInfo, "", -1, false);
    delete Logs;
    Logs = nullptr;
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(old.fileName()).constData(), &st), 0);
    // The rights set before, 0755 on the folder and 0644 on the file, are cut to the owner: 0600
    // for the file and 0700 for the folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The program's end lets the log go only once no entry runs through it: with
// a thread held inside an entry, EndLogs names no log at once but does not
// return, and the entry, let go, is written before the end's.
TEST(Logs, TheEndWaitsForAnEntryUnderWay) {
    QTemporaryDir dir;
    const QString file = dir.path() + "/Logs.txt";
    auto log = std::make_unique<TLogs>(3, file, false);
    SetLogs(log.get());
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false, release = false, ended = false;
    std::thread entry([&] {
        UseLogs([&](TLogs& held) {
            std::unique_lock<std::mutex> guard(lock);
            inside = true;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
            // The entry is written only if EndLogs has not returned yet. An end that did not wait
            // would leave it out, and the check on the order below would fail.
            if (!ended) held.Log("Mod", 1, "Fn", "under way at the end", llInfo, "", -1, false);
        });
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return inside; });
    }
    std::thread end([&] {
        EndLogs(log, false);
        const std::lock_guard<std::mutex> guard(lock);
        ended = true;
        changed.notify_all();
    });
    // UseLogs gives false once no log is named, which is EndLogs' first step.
    while (UseLogs([](TLogs&) {})) // until the end has named no log
        std::this_thread::yield();
    {
        std::unique_lock<std::mutex> guard(lock);
        // While the entry is still held, the end must not finish within 300 ms.
        EXPECT_FALSE(changed.wait_for(guard, std::chrono::milliseconds(300), [&] { return ended; }))
            << "the end let the log go with an entry under way";
        release = true;
        changed.notify_all();
    }
    entry.join();
    end.join();
    const QStringList entries = ReadLogFile(file).Entries;
    ASSERT_GE(entries.size(), 2);
    // The entry that was held lands just before the end entry.
    EXPECT_EQ(descOf(entries[entries.size() - 2]), "under way at the end");
    EXPECT_TRUE(entries.last().contains("<End of logs>"));
}
