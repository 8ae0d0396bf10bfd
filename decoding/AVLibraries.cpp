#include "decoding/AVLibraries.h"

#include "core/Logs.h"
#include "platform/Folders.h"

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

#include <QFile>

#include <atomic>
#include <cstdarg>
#include <string>

#include <dlfcn.h>

TAVFunctions AV;
TCriticalSection AVLibLock;

namespace {

struct TLibraryFile {
    const char* fileName;     // the soname
    const char* versionEntry; // reports the packed version
    unsigned major;           // of the headers Corvina is built with
};

const TLibraryFile kLibraries[avlCount] = {
    {"libavutil.so.57", "avutil_version", LIBAVUTIL_VERSION_MAJOR},
    {"libswresample.so.4", "swresample_version", LIBSWRESAMPLE_VERSION_MAJOR},
    {"libswscale.so.6", "swscale_version", LIBSWSCALE_VERSION_MAJOR},
    {"libavcodec.so.59", "avcodec_version", LIBAVCODEC_VERSION_MAJOR},
    {"libavformat.so.59", "avformat_version", LIBAVFORMAT_VERSION_MAJOR},
};

const TAVLibrary kUnloadOrder[avlCount] = {avlAvutil, avlSwresample, avlAvcodec, avlAvformat, avlSwscale};

const char* const kFolder = "libavcodec";

void* Handles[avlCount] = {};
TAVLibSearch Search;

// The library's major version, packed in the top bits of its version number.
unsigned MajorOf(unsigned version) {
    return version >> 16;
}

// Opens one library file; null when it cannot be opened or its major version differs.
void* OpenLibrary(TAVLibrary library, const QByteArray& path, QString& why) {
    // Closing a handle never unmaps the library: code that the libraries or
    // their own dependencies registered (exit handlers, thread destructors)
    // stays valid until the process ends.
    void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        why += QString::fromLocal8Bit(dlerror()) + "\r\n";
        return nullptr;
    }
    const TLibraryFile& file = kLibraries[library];
    auto version = reinterpret_cast<unsigned (*)()>(dlsym(handle, file.versionEntry));
    if (version == nullptr || MajorOf(version()) != file.major) {
        why += QString("%1: not major version %2\r\n").arg(QString::fromLocal8Bit(path)).arg(file.major);
        dlclose(handle);
        return nullptr;
    }
    return handle;
}

// The folder beside the program first, then the system by soname.
void* LoadLibrary(TAVLibrary library, const QString& folder) {
    const QString base = Search.ProgramFolder.isEmpty() ? GetExecutableFolder() : Search.ProgramFolder;
    QString why;
    void* handle = OpenLibrary(
        library, QFile::encodeName(base + "/" + folder + "/" + kLibraries[library].fileName), why);
    if (handle == nullptr && Search.UseSystem)
        handle = OpenLibrary(library, kLibraries[library].fileName, why);
    if (handle == nullptr)
        LogEntry("AVcodec", 90, "LoadAVLibraries", "AVcodec: Library not loaded.", llWarning, why.trimmed(),
                 -1, false);
    return handle;
}

void CloseLibrary(TAVLibrary library) {
    if (Handles[library] == nullptr) return;
    dlclose(Handles[library]);
    Handles[library] = nullptr;
}

// Kept apart from the table: the callback stays installed after FreeAVLibraries
// and the libraries stay mapped (RTLD_NODELETE).
std::atomic<decltype(&::av_log_format_line)> FormatLine{nullptr};

// The log level of an FFmpeg level; 0 for a line that is dropped.
int LogLevelOf(int avLevel) {
    if (avLevel < AV_LOG_PANIC) return 0; // AV_LOG_QUIET
    if (avLevel <= AV_LOG_ERROR) return llError;
    if (avLevel <= AV_LOG_WARNING) return llWarning;
    if (avLevel <= AV_LOG_VERBOSE) return llDebug;
    return 0;
}

// avutil's log callback: any thread, any number of times at once, also a decode left running at the
// program's end: the log is reached only through UseLogs.
void LogAVMessage(void* context, int avLevel, const char* format, va_list args) {
    const int level = LogLevelOf(avLevel);
    const auto formatLine = FormatLine.load(std::memory_order_acquire);
    bool wanted = false;
    if (level != 0 && formatLine != nullptr)
        UseLogs([&](TLogs& log) { wanted = (log.LogMask.load(std::memory_order_relaxed) & level) != 0; });
    if (!wanted) return;
    // The prefix "[class @ address] " begins each new line; the format is FFmpeg's own.
    thread_local int printPrefix = 1;
    thread_local std::string pending;
    char piece[1024];
    formatLine(context, avLevel, format, args, piece, sizeof piece, &printPrefix);
    pending += piece;
    if (pending.size() < 4096 && (pending.empty() || pending.back() != '\n')) return;
    QString text = QString::fromUtf8(pending.data(), qsizetype(pending.size())).trimmed();
    pending.clear();
    for (QChar& c : text)
        if (c.unicode() < 0x20) c = ' ';
    if (!text.isEmpty()) LogEntry("AVcodec", 150, "LogAVMessage", "AVLog: " + text, level, "", -1, false);
}

// From now on FFmpeg's messages reach the log.
void RouteAVMessages() {
    if (AV.av_log_set_callback == nullptr || AV.av_log_format_line == nullptr) return;
    FormatLine.store(AV.av_log_format_line, std::memory_order_release);
    AV.av_log_set_callback(LogAVMessage);
}

} // namespace

void SetAVLibSearch(const TAVLibSearch& search) {
    Search = search;
}

const char* AVLibraryFileName(TAVLibrary library) {
    return kLibraries[library].fileName;
}

bool AVLibraryLoaded(TAVLibrary library) {
    return Handles[library] != nullptr;
}

bool LoadAVLibraries() {
    const QString folder = kFolder;
    for (int i = 0; i < avlCount; i++) {
        const auto library = static_cast<TAVLibrary>(i);
        if (Handles[library] == nullptr) Handles[library] = LoadLibrary(library, folder);
    }
    BindAVFunctions();
    RouteAVMessages();
    for (void* handle : Handles)
        if (handle == nullptr) return true;
    return false;
}

void BindAVFunctions() {
    bool complete[avlCount] = {true, true, true, true, true};
    QString lacking;
    AV = TAVFunctions{};
#define CORVINA_AV_BIND(library, name)                                                                       \
    if (Handles[library] != nullptr) {                                                                       \
        AV.name = reinterpret_cast<decltype(AV.name)>(dlsym(Handles[library], #name));                       \
        if (AV.name == nullptr) {                                                                            \
            complete[library] = false;                                                                       \
            lacking += QString("%1: %2\r\n").arg(kLibraries[library].fileName, #name);                       \
        }                                                                                                    \
    }
    CORVINA_AV_ENTRY_POINTS(CORVINA_AV_BIND)
#undef CORVINA_AV_BIND
    bool anyLacking = false;
    for (int i = 0; i < avlCount; i++)
        if (!complete[i]) {
            CloseLibrary(static_cast<TAVLibrary>(i));
            anyLacking = true;
        }
    if (!anyLacking) return;
    LogEntry("AVcodec", 130, "BindAVFunctions", "AVcodec: Entry point missing.", llWarning, lacking.trimmed(),
             -1, false);
    // No row may point into a library that was closed again.
#define CORVINA_AV_CLEAR(library, name)                                                                      \
    if (Handles[library] == nullptr) AV.name = nullptr;
    CORVINA_AV_ENTRY_POINTS(CORVINA_AV_CLEAR)
#undef CORVINA_AV_CLEAR
}

UnicodeString GetAVLibVersions() {
    return QString("AvLib:(Avformat:%1 Swscale:%2 Avcodec:%3 Avutil:%4 Swresample:%5)")
        .arg(AV.avformat_version())
        .arg(AV.swscale_version())
        .arg(AV.avcodec_version())
        .arg(AV.avutil_version())
        .arg(AV.swresample_version());
}

void FreeAVLibraries() {
    AV = TAVFunctions{};
    for (TAVLibrary library : kUnloadOrder)
        CloseLibrary(library);
}

bool AVLibrariesReady() {
    for (void* handle : Handles)
        if (handle == nullptr) return false;
    return true;
}
