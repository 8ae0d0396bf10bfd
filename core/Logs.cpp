/*
 * Implements the one log. A TLogs object composes entry texts, scrambles each into a framed record
 * and appends it to a file that is opened on the first write, all under a spin lock held per
 * object. The global Logs is shared by all threads: UseLogs counts the entries running through the
 * named log, and NameLog waits on a condition variable until the old log's count is gone, so
 * SetLogs and EndLogs can free it afterwards. Worker entries reach the GUI thread as heap records
 * in WM_LOG_ENTRY, and a gate shared with delayed posts lets a failed post buffer its entry only
 * while the log lives. A fatal-signal path writes one more record without locks or allocation.
 */
#include "core/Logs.h"

#include "core/Charcrypt.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Version.h"
#include "platform/Folders.h"
#include "platform/ScopeExit.h"
#include "platform/Thread.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QTime>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

TLogs* Logs = nullptr;

namespace {

// The entries running through each log named by Logs, from any thread: a log
// let go by SetLogs is waited for until none runs through it. Never freed, as
// a thread left running may log until the process ends.
struct TLogsUse {
    std::mutex Lock; // over Logs and Users
    std::condition_variable Idle;
    std::map<const TLogs*, int> Users;
};

TLogsUse& LogsUse() {
    // Heap-allocated and never deleted, so static destruction at exit cannot destroy the mutex
    // while a detached thread still locks it.
    static TLogsUse* use = new TLogsUse;
    return *use;
}

// Names log in place of the one named now (only when that is onlyIf, when given), and waits until no
// entry runs through that one.
void NameLog(TLogs* log, const TLogs* onlyIf = nullptr) {
    TLogsUse& use = LogsUse();
    std::unique_lock<std::mutex> guard(use.Lock);
    const TLogs* old = Logs;
    // With onlyIf, a log that someone else has already replaced is left alone, so EndLogs clears
    // Logs only while it still names its own log.
    if (onlyIf && old != onlyIf) return;
    Logs = log;
    // UseLogs notifies when it erases a count. Naming the log that is already named returns at
    // once instead of waiting for its own users, and a null old log has no count, since UseLogs
    // never counts null.
    use.Idle.wait(guard, [&] { return old == log || use.Users.count(old) == 0; });
}

// These must equal the markers LogReader resynchronises on.
constexpr char16_t kStartMarker[3] = {0x1A8D, 0xDC6D, 0x8897};
constexpr char16_t kEndMarker[3] = {0x8897, 0xDC6D, 0x1A8D};

// Partial writes are continued and EINTR is retried; any other failure, or a zero write, stops
// silently, so the rest of the record is lost.
void writeAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a failing write is ignored
        p += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

// A delayed post runs its failure path on a timer thread that nobody joins; the
// gate tells it whether the log still exists, and keeps it from going while in use.
struct TAsyncGate {
    std::mutex Mutex;
    // Set by the constructor and cleared by Close under Mutex. A failure callback holds Mutex
    // while it logs, so Close cannot get past the clearing while such an entry is running.
    TLogs* Log = nullptr;
};

// Each mask is an OR of TLogLevel bits: 0x19 = Info 1 + Debug 8 + Init 16; 0x1F adds Warning 2 and
// Error 4; 0x3F adds InfoData 32.
int LogMaskOfChoice(int choice) {
    switch (choice) {
    case 0:
        return 0;
    case 1:
        return 0x19;
    case 2:
        return 0x1F;
    case 3:
        return 0x3F;
    default:
        return -1;
    }
}

namespace {
// Atomic, so it may be set while other threads already log; while it is null the snapshot is "".
std::atomic<TMemorySnapshotSource> memorySnapshotSource{nullptr};
}

void SetMemorySnapshotSource(TMemorySnapshotSource source) {
    memorySnapshotSource.store(source);
}

UnicodeString LogMemorySnapshot() {
    const TMemorySnapshotSource source = memorySnapshotSource.load();
    return source != nullptr ? source() : UnicodeString();
}

TLogs::TLogs(int mode, UnicodeString fileName, bool ownFolder)
    : FileName(std::move(fileName)), OwnFolder(ownFolder), AsyncGate(std::make_shared<TAsyncGate>()) {
    AsyncGate->Log = this;
    const int mask = LogMaskOfChoice(mode);
    // An unknown mode falls back to 0x1F, the same mask as mode 2.
    LogMask = mask < 0 ? 0x1F : mask;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Taken once here because the signal path cannot call localtime_r. A later change of zone or
    // daylight saving is not seen in fatal records.
    TimeZoneOffset = local.tm_gmtoff;
    const QDate today = QDate::currentDate();
    // Written straight to the file, not buffered, so the file is created and truncated at
    // construction unless the mask is 0.
    Log("Logs", 534, "TLogs",
        QString("<Beginning of logs> %1/%2/%3").arg(today.year()).arg(today.month()).arg(today.day()), llInit,
        LogMemorySnapshot(), -1, false);
}

TLogs::~TLogs() {
    Close();
}

void TLogs::Close() {
    if (Closed.load()) return;
    {
        std::lock_guard lock(AsyncGate->Mutex);
        // Cleared before the flush, so a delayed post that fails from now on drops its entry
        // instead of adding it to a buffer that will not be flushed again.
        AsyncGate->Log = nullptr;
    }
    FlushBuffer();
    // This entry passes Log's Closed check because Closed is set only below.
    Log("Logs", 548, "~TLogs", "<End of logs>", llInit, LogMemorySnapshot(), -1, false);
    TSpinGuard guard(Lock);
    Closed.store(true);
    // FileHandle holds fd + 1, so fd 0 is stored as 1 and 0 stays free to mean not opened.
    if (FileHandle > 0) close(FileHandle - 1);
    FileHandle = -1; // never opened again: a later entry is dropped
}

UnicodeString TLogs::LogLevelName(int level) {
    switch (level) {
    case llInfo:
        return "Info";
    case llWarning:
        return "Warning";
    case llError:
        return "Error";
    case llDebug:
        return "Debug";
    case llInit:
        return "Init";
    case llInfoData:
        return "InfoData";
    default:
        return "???";
    }
}

UnicodeString TLogs::ComposeEntry(const UnicodeString& sourceFile, int line, const UnicodeString& function,
                                  const UnicodeString& description, int level, const UnicodeString& dump,
                                  int errorCode) {
    UnicodeString text;
    text.reserve(128 + description.size() + dump.size());
    // Id counts composed entries, buffered ones included, so a buffered entry reaches the file
    // later than entries with higher ids.
    text += "[" + LogLevelName(level) + "]  Id:" + QString::number(Id++);
    text += " (" + QTime::currentTime().toString("hh:mm:ss.zzz") + ")";
    if (line != 0) {
        text += "  Th:0x" + QString::number(GetCurrentThreadId(), 16).toUpper();
        text += "  File:\"" + sourceFile + "\"  Ln:" + QString::number(line) + "  Fct:\"" + function + "\"";
    }
    text += "\r\n";
    text += "Desc: " + description + "\r\n";
    // Only -1 means no error; any other value, 0 included, adds a line. Example: errorCode 2 gives
    // "GetLastError()=0x2: " followed by the system text.
    if (errorCode != -1) {
        text += "GetLastError()=0x" + QString::number(static_cast<unsigned>(errorCode), 16).toUpper() + ": " +
                SysErrorText(errorCode, 9) + "\r\n";
    }
    if (!dump.isEmpty()) text += "Dump: \"" + dump + "\"\r\n";
    return text;
}

void TLogs::Log(UnicodeString sourceFile, int line, UnicodeString function, UnicodeString description,
                int level, UnicodeString dump, int errorCode, bool toBuffer) {
    // A cheap check comes first, then a second one under the lock, since Close may set Closed in
    // between. After the flush in Close, the second check keeps an entry out of a buffer that is
    // never written.
    if ((level & LogMask.load(std::memory_order_relaxed)) == 0 || Closed.load()) return;
    TSpinGuard guard(Lock);
    if (Closed.load()) return;
    UnicodeString entry = ComposeEntry(sourceFile, line, function, description, level, dump, errorCode);
    if (toBuffer)
        Buffer.append(entry);
    else
        WriteToFile(entry);
}

void TLogs::WriteToFile(const UnicodeString& entry) {
    // The file is opened once, truncated, so each run starts it anew. A failed open leaves -1 and
    // is never retried, so every later entry is dropped.
    if (FileHandle == 0) {
        const QString folder = QFileInfo(FileName).absolutePath();
        ForceDirectories(folder);
        const int fd =
            open(QFile::encodeName(FileName).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The log describes the machine and the user's files: for the user's eyes alone, also when
        // the file or its folder existed before with wider rights.
        if (fd >= 0) fchmod(fd, 0600);
        if (OwnFolder) chmod(QFile::encodeName(folder).constData(), 0700);
        FileHandle = fd < 0 ? -1 : fd + 1;
        if (fd >= 0) {
            // The byte-order mark goes only right after the open, which is what LogReader's HasBom
            // test expects at offset 0.
            const unsigned char bom[2] = {0xFF, 0xFE};
            writeAll(fd, bom, 2);
        }
    }
    if (FileHandle <= 0) return;
    // CR LF is added before scrambling; it gives each entry's closing blank line. The result is
    // framed as is between the markers, so it carries the header units that the fatal path builds
    // by hand.
    const std::u16string body = CharEncrypt((entry + "\r\n").toStdU16String());
    std::u16string record;
    record.reserve(body.size() + 6);
    record.append(kStartMarker, 3);
    record += body;
    record.append(kEndMarker, 3);
    // One write per record; UTF-16LE on this little-endian machine.
    writeAll(FileHandle - 1, record.data(), record.size() * sizeof(char16_t));
}

void TLogs::LogExceptionEx(const ExceptionEx& e, bool toBuffer) {
    Log(e.SourceFile, e.Line, e.FunctionName, e.Message, e.Level, e.Detail, e.ErrorCode, toBuffer);
}

void TLogs::LogException(UnicodeString sourceFile, int line, UnicodeString function, const Exception& e,
                         int level, UnicodeString dump, int errorCode, bool toBuffer) {
    Log(std::move(sourceFile), line, std::move(function), e.Message, level, std::move(dump), errorCode,
        toBuffer);
}

void TLogs::LogAsync(UnicodeString sourceFile, int line, UnicodeString function, UnicodeString description,
                     int level, UnicodeString dump, int errorCode, bool toBuffer, unsigned delayMs) {
    const HWND window = LogWindow.load();
    if (window) {
        // The record is freed by WriteAsyncEntry when it is delivered, or by onFailure otherwise.
        auto* record =
            new TLogEntryRecord{sourceFile, line, function, description, level, dump, errorCode, toBuffer};
        const auto wParam = reinterpret_cast<WPARAM>(record);
        // An entry that never reaches the window (the post fails, now or later, or the window goes
        // while it is queued) is kept in the buffer, while the log exists.
        auto onFailure = [gate = AsyncGate, record] {
            std::unique_ptr<TLogEntryRecord> owned(record);
            std::lock_guard lock(gate->Mutex);
            if (gate->Log)
                gate->Log->Log(record->SourceFile, record->Line, record->Function, record->Description,
                               record->Level, record->Dump, record->ErrorCode, true);
        };
        PostMessageDelayed(window, WM_LOG_ENTRY, wParam, 0, delayMs, onFailure);
        return;
    }
    Log(std::move(sourceFile), line, std::move(function), std::move(description), level, std::move(dump),
        errorCode, true);
}

void TLogs::WriteAsyncEntry(TMessage& message) {
    // A null wParam is ignored. unique_ptr frees the record after Log, even when Log throws.
    std::unique_ptr<TLogEntryRecord> record(reinterpret_cast<TLogEntryRecord*>(message.WParam));
    if (!record) return;
    Log(record->SourceFile, record->Line, record->Function, record->Description, record->Level, record->Dump,
        record->ErrorCode, record->ToBuffer);
}

void TLogs::SetLogLevel(int choice) {
    const int mask = LogMaskOfChoice(choice);
    // An invalid choice leaves the mask unchanged, unlike the constructor, which falls back to
    // 0x1F.
    if (mask >= 0) LogMask.store(mask);
}

void TLogs::SetLogWindow(HWND window) {
    LogWindow.store(window);
}

void TLogs::FlushBuffer() {
    TSpinGuard guard(Lock);
    // The buffer is taken out under Lock, which WriteToFile requires to be held.
    const QStringList entries = std::move(Buffer);
    Buffer.clear();
    for (const QString& entry : entries)
        WriteToFile(entry);
}

namespace {

// Async-signal-safe helpers: no allocation, no locale, no stdio.
struct FatalText {
    // Room for 512 units, but add and addNumber stop at 500, so the 520-unit record below holds at
    // most 3 + 2 + 500 + 3 = 508 units.
    char16_t units[512];
    size_t n = 0;
    void add(const char* s) {
        while (*s && n < 500)
            units[n++] = static_cast<unsigned char>(*s++);
    }
    // Digits come out least significant first and are copied back reversed, with width padded by
    // zeros. Examples: (7, 2) gives "07"; 255 in base 16 gives "FF".
    void addNumber(unsigned long v, int width = 0, int base = 10) {
        char digits[24];
        int d = 0;
        do {
            const int r = static_cast<int>(v % static_cast<unsigned>(base));
            digits[d++] = static_cast<char>(r < 10 ? '0' + r : 'A' + r - 10);
            v /= static_cast<unsigned>(base);
        } while (v && d < 24);
        while (d < width && d < 24)
            digits[d++] = '0';
        while (d > 0 && n < 500)
            units[n++] = static_cast<unsigned char>(digits[--d]);
    }
};

const char* signalName(int sig) {
    switch (sig) {
    case SIGSEGV:
        return "SIGSEGV (access violation)";
    case SIGBUS:
        return "SIGBUS (bus error)";
    case SIGFPE:
        return "SIGFPE (arithmetic error)";
    case SIGILL:
        return "SIGILL (illegal instruction)";
    case SIGABRT:
        return "SIGABRT (abort)";
    default:
        return "fatal signal";
    }
}

} // namespace

void TLogs::WriteFatalSignalRecord(int sig) {
    // Read without the lock; a log never opened or already closed gets no record.
    if (FileHandle <= 0) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seconds into the local day; the second modulo turns a negative remainder positive. Example:
    // tv_sec + offset = 90061 gives 3661, printed as 01:01:01.
    const long secs = static_cast<long>((ts.tv_sec + TimeZoneOffset) % 86400 + 86400) % 86400;
    FatalText t;
    t.add("[Error]  Id:");
    t.addNumber(static_cast<unsigned long>(Id));
    t.add(" (");
    t.addNumber(static_cast<unsigned long>(secs / 3600), 2);
    t.add(":");
    t.addNumber(static_cast<unsigned long>(secs / 60 % 60), 2);
    t.add(":");
    t.addNumber(static_cast<unsigned long>(secs % 60), 2);
    t.add(".");
    t.addNumber(static_cast<unsigned long>(ts.tv_nsec / 1000000), 3);
    t.add(")  Th:0x");
    t.addNumber(static_cast<unsigned long>(GetCurrentThreadId()), 0, 16);
    t.add("  File:\"Logs\"  Ln:1  Fct:\"WriteFatalSignalRecord\"\r\nDesc: Fatal signal ");
    t.addNumber(static_cast<unsigned long>(sig));
    t.add(": ");
    t.add(signalName(sig));
    t.add("\r\n\r\n");

    // Same record layout as WriteToFile, with a fixed seed (no allocation).
    const size_t n = t.n;
    char16_t record[520];
    size_t r = 0;
    for (char16_t u : kStartMarker)
        record[r++] = u;
    const int seed = 0;
    const auto h1 = static_cast<char16_t>(seed ^ Charcrypt::kHeaderMask);
    // The header follows the file layout; n is at most 500, so it fits in one unit.
    record[r++] = static_cast<char16_t>(n ^ h1);
    record[r++] = h1;
    // The units are scrambled in place, then copied after the header.
    Charcrypt::Scramble(t.units, n, seed);
    for (size_t j = 0; j < n; ++j)
        record[r++] = t.units[j];
    for (char16_t u : kEndMarker)
        record[r++] = u;
    writeAll(FileHandle - 1, record, r * sizeof(char16_t));
}

void LogThreadException(const UnicodeString& owner, const char* function, const UnicodeString& typeName,
                        const UnicodeString& text) {
    const UnicodeString dump = text.isEmpty() ? typeName : typeName + ": " + text;
    // UseLogs returns false when no log is named, so the report then goes to stderr.
    if (!UseLogs([&](TLogs& log) {
            log.Log(owner, 990, function, "Exception ended the thread", llError, dump, -1, false);
        }))
        std::fprintf(stderr, "%s: %s ended by an exception: %s\n", qUtf8Printable(owner), function,
                     qUtf8Printable(dump));
}

void SetLogs(TLogs* log) {
    NameLog(log);
}

bool UseLogs(const std::function<void(TLogs& log)>& use) {
    TLogsUse& users = LogsUse();
    TLogs* log = nullptr;
    {
        const std::lock_guard<std::mutex> guard(users.Lock);
        // The log is read and counted under the mutex that NameLog holds while it swaps Logs, so
        // once Logs names another log, no new user can count the old one.
        log = Logs;
        if (!log) return false;
        ++users.Users[log];
    }
    const TScopeExit done([&] {
        const std::lock_guard<std::mutex> guard(users.Lock);
        const auto it = users.Users.find(log);
        // Only the last user erases the key and wakes waiters, so the map never keeps a zero
        // count, which would hold NameLog's count test in its wait.
        if (--it->second > 0) return;
        users.Users.erase(it);
        users.Idle.notify_all();
    });
    use(*log);
    return true;
}

void LogEntry(const UnicodeString& sourceFile, int line, const UnicodeString& function,
              const UnicodeString& description, int level, const UnicodeString& dump, int errorCode,
              bool toBuffer) {
    UseLogs([&](TLogs& log) {
        log.Log(sourceFile, line, function, description, level, dump, errorCode, toBuffer);
    });
}

void LogEntry(const ExceptionEx& e, bool toBuffer) {
    UseLogs([&](TLogs& log) { log.LogExceptionEx(e, toBuffer); });
}

void PrepareLogs(std::unique_ptr<TLogs>& log) {
    const UnicodeString versionLine =
        GetProductName() + " Version:" + Version::kNumber + " " + Version::kBits + " Date:" + Version::kDate;
    // Mode 2 logs every level but InfoData. The constructor's first entry goes through the object
    // before SetLogs names it.
    log = std::make_unique<TLogs>(2, GetDataFolder() + "/Logs.txt");
    SetLogs(log.get());
    log->Log("Corvina", 122, "PrepareLogs", "Finishing Step 5", llInit, versionLine, -1, false);
}

void EndLogs(std::unique_ptr<TLogs>& log, bool keep) {
    if (!log) return;
    if (keep) {
        log->Close();
        // The object stays allocated and named, so Logs never points to freed memory.
        static_cast<void>(log.release()); // still named: a late entry finds it closed and is dropped
        return;
    }
    // Logs is cleared and its users are waited for before the object is freed.
    NameLog(nullptr, log.get());
    log.reset();
}
