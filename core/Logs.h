// TLogs: the program's one log, the file "Logs.txt" in the data folder.
//
// Every subsystem writes through the global Logs, from any thread. An entry
// carries (source file, line, function, description, level, dump, error code);
// it is written when its level is in LogMask. The file is recreated at each
// start: the UTF-16LE byte-order mark, then one record per entry:
//
//   start marker  3 units  0x1A8D 0xDC6D 0x8897
//   header        2 units  h1 = seed ^ kHeaderMask, h0 = n ^ h1 (n modulo 65536)
//   body          n units  the entry text + CR LF, scrambled by CharEncrypt
//   end marker    3 units  0x8897 0xDC6D 0x1A8D
//
// LogReader.h turns such a file back into entry texts.
//
// Entries from worker threads can be handed to the GUI thread (LogAsync);
// entries with the to-buffer flag stay in memory and are written at the end,
// just before "<End of logs>".
#pragma once

#include "core/ExceptionEx.h"
#include "platform/Messages.h"
#include "platform/Sync.h"

#include <QStringList>

#include <functional>
#include <memory>

enum TLogLevel : int {
    llInfo = 1,
    llWarning = 2,
    llError = 4,
    llDebug = 8,
    llInit = 16,
    llInfoData = 32,
};

constexpr unsigned WM_LOG_ENTRY = WM_USER + 48;

// One entry on its way from another thread to the GUI thread.
struct TLogEntryRecord {
    UnicodeString SourceFile;
    int Line;
    UnicodeString Function;
    UnicodeString Description;
    int Level;
    UnicodeString Dump;
    int ErrorCode;
    bool ToBuffer;
};

struct TAsyncGate;

// Where the log's first and last entries take their memory snapshot. The
// report lives in a higher layer, so the program sets it at start-up, before
// the log is made; until then the entries carry no snapshot.
using TMemorySnapshotSource = UnicodeString (*)();
void SetMemorySnapshotSource(TMemorySnapshotSource source);
UnicodeString LogMemorySnapshot();

class TLogs {
public:
    // mode: 0 nothing, 1 Info+Debug+Init, 2 all but InfoData, 3 all. Writes the first entry.
    // ownFolder: the file's folder is the program's own and is kept for the user alone (0700);
    // otherwise the folder was given and keeps its mode.
    TLogs(int mode, UnicodeString fileName, bool ownFolder = true);
    // Close, unless closed already.
    ~TLogs();
    TLogs(const TLogs&) = delete;
    TLogs& operator=(const TLogs&) = delete;

    // line is a fixed number chosen for the call site, never __LINE__: it names
    // the site, and must read the same in the logs of every build. The same holds
    // for the line of an ExceptionEx. Line 0 leaves the origin out of the entry.
    void Log(UnicodeString sourceFile, int line, UnicodeString function, UnicodeString description, int level,
             UnicodeString dump, int errorCode, bool toBuffer);
    void LogExceptionEx(const ExceptionEx& e, bool toBuffer);
    void LogException(UnicodeString sourceFile, int line, UnicodeString function, const Exception& e,
                      int level, UnicodeString dump, int errorCode, bool toBuffer);
    // Hands the entry to the GUI thread after delayMs. An entry that reaches no
    // log window (none, the post failed, or it went) is kept in the buffer.
    void LogAsync(UnicodeString sourceFile, int line, UnicodeString function, UnicodeString description,
                  int level, UnicodeString dump, int errorCode, bool toBuffer, unsigned delayMs);
    // WM_LOG_ENTRY on the GUI thread: writes and frees the record in wParam.
    void WriteAsyncEntry(TMessage& message);
    // Writes the buffered entries, then "<End of logs>", and closes the file; any
    // thread. The object may outlive it, for a thread that may still log: its
    // later entries are dropped.
    void Close();
    void SetLogLevel(int choice);
    void SetLogWindow(HWND window);
    void FlushBuffer();
    static UnicodeString LogLevelName(int level);
    // The full name of the log file.
    const UnicodeString& LogFileName() const { return FileName; }

    // Appends one last record for a fatal signal; async-signal-safe. It takes no
    // lock: the interrupted thread may hold it.
    void WriteFatalSignalRecord(int signal);

    // Read by callers that skip composing entries the mask would drop.
    std::atomic<int> LogMask{0};

private:
    UnicodeString ComposeEntry(const UnicodeString& sourceFile, int line, const UnicodeString& function,
                               const UnicodeString& description, int level, const UnicodeString& dump,
                               int errorCode);
    // Called with Lock held.
    void WriteToFile(const UnicodeString& entry);

    std::atomic<HWND> LogWindow{0};
    int Id = 0;
    // Held while an entry is composed and written, and while the buffer is flushed.
    TSpinLock Lock;
    UnicodeString FileName;
    bool OwnFolder;
    int FileHandle = 0; // 0 not opened yet, -1 opening failed or closed, else fd + 1
    std::atomic<bool> Closed{false};
    QStringList Buffer;
    long TimeZoneOffset = 0;
    // Shared with delayed posts that may fail after this object is gone.
    std::shared_ptr<TAsyncGate> AsyncGate;
};

// The one log; null before PrepareLogs and after its owner, the entry, freed it.
// It is named and cleared through SetLogs (EndLogs), which wait for the
// entries that UseLogs and LogEntry run through it. A thread that may outlive
// the log (a thumbnail or a decode left running, a read waiting on a mount
// that does not answer) logs only through these; the window's thread, which
// clears it, may use it directly.
extern TLogs* Logs;

// Names log as the one log (null: none), and returns once no entry runs
// through the one named before (which its owner may then free). An entry that
// starts meanwhile takes the new one: a thread that logs without pause never
// holds it back.
void SetLogs(TLogs* log);
// Runs use with the one log, taken once, so that it is neither cleared nor
// freed until use returns; false (use not run) without a log. use must not
// name another log, nor wait for the thread that does.
bool UseLogs(const std::function<void(TLogs& log)>& use);
// TLogs::Log through UseLogs: dropped without a log.
void LogEntry(const UnicodeString& sourceFile, int line, const UnicodeString& function,
              const UnicodeString& description, int level, const UnicodeString& dump, int errorCode,
              bool toBuffer = false);
// TLogs::LogExceptionEx through UseLogs.
void LogEntry(const ExceptionEx& e, bool toBuffer = false);

// Creates the log in the data folder with its first entries: owned by log, named by Logs.
void PrepareLogs(std::unique_ptr<TLogs>& log);
// The program's end lets go of the log: once this returns no entry runs
// through it and none reaches it. keep: a thread at work may still log, so the
// log is closed and kept, still named, its later entries dropped.
void EndLogs(std::unique_ptr<TLogs>& log, bool keep);

// The thread base's exception hook (SetThreadExceptionHook, installed at
// start-up): logs an exception that ended a thread as an Error of the thread's
// owner, with the exception's type and text as the dump. Without a log it
// writes to stderr.
void LogThreadException(const UnicodeString& owner, const char* function, const UnicodeString& typeName,
                        const UnicodeString& text);

// Level mask of a log level choice (0 to 3); -1 for any other choice.
int LogMaskOfChoice(int choice);
