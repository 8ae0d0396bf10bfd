#include "database/DBLiteFile.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/DBLiteCaught.h"
#include "database/RMWLock.h"
#include "platform/ProcessEnd.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void Raise(int line, const char* function, const char* message, const UnicodeString& detail,
                        int errorCode) {
    throw ExceptionEx("DBLite", line, function, message, llError, detail, errorCode);
}

constexpr int kLineReplacement = 240;
constexpr int kLineFinalCloseDropped = 474;

// An exclusive advisory lock, so that a second process cannot open the table. The process's end lets it go
// before any file that may wait.
bool LockFile(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
    NoteLockDescriptor(fd);
    return true;
}

int CloseLocked(int fd) {
    ForgetLockDescriptor(fd);
    return close(fd);
}

} // namespace

TDBLiteFile::TDBLiteFile(UnicodeString path, std::uint32_t headerViewSize)
    : Path(std::move(path)), HeaderViewSize(headerViewSize) {}

TDBLiteFile::~TDBLiteFile() {
    try {
        ClearThreads();
        AbandonReplacement();
        CloseTable(kDBLiteAllBits);
    } catch (...) {
        // A failing final close must not escape a destructor.
        LogDropped(kLineFinalCloseDropped, "~TDBLiteFile");
    }
}

void TDBLiteFile::MapHeaderView(int line, const char* function, const char* message) {
    if (HeaderView) {
        munmap(HeaderView, HeaderViewSize);
        HeaderView = nullptr;
        Header = nullptr;
    }
    void* p = mmap(nullptr, HeaderViewSize, PROT_READ | PROT_WRITE, MAP_SHARED, FileHandle, 0);
    if (p == MAP_FAILED) Raise(line, function, message, "", line == 298 ? -1 : errno);
    HeaderView = static_cast<std::uint8_t*>(p);
    Header = reinterpret_cast<TDBLiteTableHeader*>(HeaderView + kDBLitePrefixSize);
}

void TDBLiteFile::CreateTable(std::uint64_t size) {
    FileHandle = open(QFile::encodeName(Path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (FileHandle < 0) Raise(483, "CreateTable", "Error creating table", "", errno);
    if (!LockFile(FileHandle)) {
        const int code = errno;
        close(FileHandle);
        FileHandle = -1;
        Raise(483, "CreateTable", "Error creating table", "", code);
    }
    MappedSize = size;
    int code = ftruncate(FileHandle, 0) == 0 ? 0 : errno;
    if (code == 0 && size > 0) code = posix_fallocate(FileHandle, 0, static_cast<off_t>(size));
    if (code != 0) Raise(491, "CreateTable", "Error creating table", "", code);
    Mapped = true;
    if (size < HeaderViewSize) Raise(496, "CreateTable", "Error creating table", "", EINVAL);
    MapHeaderView(496, "CreateTable", "Error creating table");
}

void TDBLiteFile::OpenTable(std::uint64_t size) {
    if (FileHandle < 0) {
        FileHandle = open(QFile::encodeName(Path).constData(), O_RDWR | O_CLOEXEC);
        if (FileHandle < 0) Raise(508, "OpenTable", "DBlite error: Cannot open DB file.", Path, errno);
        if (!LockFile(FileHandle)) {
            const int code = errno;
            close(FileHandle);
            FileHandle = -1;
            Raise(508, "OpenTable", "DBlite error: Cannot open DB file.", Path, code);
        }
        // A compaction cut short left its new file: the table itself is whole.
        unlink(QFile::encodeName(ReplacementPath(Path)).constData());
    }
    struct stat st {};
    fstat(FileHandle, &st);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    MappedSize = fileSize;
    if (size != 0) {
        if (fileSize > size && Logs)
            Logs->Log("DBLite", 515, "OpenTable",
                      "DBlite warning: Table mapped with smaller size than real file size!!", llWarning, Path,
                      -1, false);
        MappedSize = size;
        // Grow before mapping: a full disk is an error here rather than a fault on a mapped write.
        if (size > fileSize) {
            const int code = posix_fallocate(FileHandle, 0, static_cast<off_t>(size));
            if (code != 0) {
                MappedSize = fileSize;
                Raise(523, "OpenTable", "Error Opening table", "", code);
            }
        }
    }
    Mapped = true;
    RegisterThread();
    MapAll();
}

void TDBLiteFile::MapAll() {
    ViewSize = LastViewSize = 0;
    ViewCount = 0;
    // A file shorter than its header gets no header view and no geometry: the header check rejects it.
    if (MappedSize < HeaderViewSize) {
        if (HeaderView) munmap(HeaderView, HeaderViewSize);
        HeaderView = nullptr;
        Header = nullptr;
        return;
    }
    MapHeaderView(298, "MapAll", "Map Error");
    if (Header->ViewUnits == 0) return; // rejected by the header check as well
    ViewSize = std::uint64_t(Header->ViewUnits) * kDBLiteGranularity;
    ViewCount = static_cast<std::int64_t>(MappedSize / ViewSize);
    LastViewSize = MappedSize % ViewSize;
    if (LastViewSize != 0)
        ++ViewCount;
    else
        LastViewSize = ViewSize;
    // One mapping of the whole file (below 2 GiB) backs every view, so that moving a
    // thread's view costs no system call; views keep their geometry and their rules.
    // Populated at once: the check at open reads every row anyway, and lookups then take no page faults.
    if (Base) munmap(Base, BaseSize);
    Base = nullptr;
    const std::uint64_t span = std::min(MappedSize, kDBLiteFileLimit);
    void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, FileHandle, 0);
    if (p == MAP_FAILED) Raise(298, "MapAll", "Map Error", "", -1);
    Base = static_cast<std::uint8_t*>(p);
    BaseSize = span;
}

void TDBLiteFile::CloseTable(std::uint64_t size) {
    UnmapAll(false);
    Mapped = false;
    if (FileHandle >= 0) {
        if (size != kDBLiteAllBits && ftruncate(FileHandle, static_cast<off_t>(size)) != 0)
            Raise(465, "CloseTable", "SetEndOfFile error", "", errno);
        const int fd = FileHandle;
        FileHandle = -1;
        if (CloseLocked(fd) != 0) Raise(471, "CloseTable", "CloseHandle error", "hFile", errno);
    }
}

int TDBLiteFile::RegisterThread() {
    return ThreadViews.try_emplace(DBLiteThreadId()).second ? 0 : 1;
}

int TDBLiteFile::UnregisterThread(std::uint32_t threadId) {
    if (threadId == 0) threadId = DBLiteThreadId();
    auto it = ThreadViews.find(threadId);
    if (it == ThreadViews.end()) return 1;
    ThreadViews.erase(it);
    return 0;
}

std::uint64_t TDBLiteFile::SizeOfView(std::int64_t viewIndex) const {
    return viewIndex == ViewCount - 1 ? LastViewSize : ViewSize;
}

TDBLiteThreadView& TDBLiteFile::CurrentView() {
    return ThreadViews.at(DBLiteThreadId());
}

TDBLiteThreadView& TDBLiteFile::MapView(std::int64_t viewIndex) {
    const std::uint64_t size = SizeOfView(viewIndex);
    const std::uint64_t offset = ViewSize * static_cast<std::uint64_t>(viewIndex);
    TDBLiteThreadView& slot = CurrentView();
    if (slot.MappedPointer && slot.ViewOffset == offset && slot.ViewSize == size) return slot;
    slot.MappedPointer = nullptr;
    slot.ViewIndex = viewIndex;
    slot.ViewOffset = offset;
    slot.ViewSize = size;
    // Only views that lie wholly inside the mapped part of the file, and below the 2 GiB limit.
    if (!Base || ViewSize == 0 || viewIndex < 0 || viewIndex >= ViewCount || offset + size > BaseSize)
        Raise(281, "MapView", "Error mapping allocation", "", -1);
    slot.MappedPointer = Base + offset;
    if (Header->LastRowId == 0 || offset > Header->LastRowId) InitView();
    return slot;
}

std::uint8_t* TDBLiteFile::NextView() {
    const TDBLiteThreadView& slot = CurrentView();
    if (slot.ViewIndex + 1 >= ViewCount) return nullptr;
    return MapView(slot.ViewIndex + 1).MappedPointer;
}

void TDBLiteFile::InitView() {
    TDBLiteThreadView& slot = CurrentView();
    const std::uint64_t first = slot.ViewIndex == 0 ? HeaderViewSize : 0;
    if (!slot.MappedPointer || first + kDBLiteRowHeaderSize > slot.ViewSize) return; // no room for a row
    TDBLiteRowHeader* h = RowHeader(slot.MappedPointer + first);
    h->Marker = kDBLiteRowMarker;
    h->Kind = rkLink;
    h->BackOffset = 0;
    h->ForwardOffset = 0;
    h->DataSize = 0;
}

UnicodeString TDBLiteFile::ReplacementPath(const UnicodeString& path) {
    return path + ".compact";
}

void TDBLiteFile::BeginReplacement() {
    AbandonReplacement();
    const QByteArray name = QFile::encodeName(ReplacementPath(Path));
    ReplacementHandle = open(name.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ReplacementHandle < 0)
        Raise(kLineReplacement, "CompactTable", "Error creating compacted table", "", errno);
    int code = LockFile(ReplacementHandle) ? 0 : errno;
    if (code == 0 && ftruncate(ReplacementHandle, static_cast<off_t>(MappedSize)) != 0) code = errno;
    if (code != 0) {
        AbandonReplacement();
        Raise(kLineReplacement, "CompactTable", "Error creating compacted table", "", code);
    }
}

void TDBLiteFile::WriteReplacement(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(ReplacementHandle, bytes, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Raise(kLineReplacement + 1, "CompactTable", "Error writing compacted table", "", errno);
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
}

void TDBLiteFile::CommitReplacement() {
    const QByteArray from = QFile::encodeName(ReplacementPath(Path)), to = QFile::encodeName(Path);
    if (fdatasync(ReplacementHandle) != 0 || rename(from.constData(), to.constData()) != 0)
        Raise(kLineReplacement + 2, "CompactTable", "Error replacing table", Path, errno);
    // The rename itself reaches the disk with the folder.
    const int folder = open(QFile::encodeName(QFileInfo(Path).absolutePath()).constData(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    UnmapAll(false);
    CloseLocked(FileHandle);
    FileHandle = ReplacementHandle;
    ReplacementHandle = -1;
    MapAll();
}

void TDBLiteFile::AbandonReplacement() {
    if (ReplacementHandle < 0) return;
    CloseLocked(ReplacementHandle);
    ReplacementHandle = -1;
    unlink(QFile::encodeName(ReplacementPath(Path)).constData());
}

void TDBLiteFile::UnmapView(void* pointer, std::uint64_t size) {
    if (munmap(pointer, size) != 0) Raise(234, "UnmapView", "UnmapViewOfFile error", "", errno);
}

void TDBLiteFile::UnmapAll(bool keepHeader) {
    for (auto& [id, slot] : ThreadViews)
        slot.MappedPointer = nullptr;
    if (Base) {
        munmap(Base, BaseSize);
        Base = nullptr;
        BaseSize = 0;
    }
    if (!keepHeader && HeaderView) {
        munmap(HeaderView, HeaderViewSize);
        HeaderView = nullptr;
        Header = nullptr;
    }
}

void TDBLiteFile::ClearThreads() {
    UnmapAll(true);
    ThreadViews.clear();
}

std::uint8_t* TDBLiteFile::RowPointer(std::uint64_t rowId) {
    if (rowId == 0 || ViewSize == 0) return nullptr;
    const TDBLiteThreadView& v = MapView(static_cast<std::int64_t>(rowId / ViewSize));
    // A row header that would cross the end of its view is no row.
    if (rowId - v.ViewOffset + kDBLiteRowHeaderSize > v.ViewSize)
        Raise(281, "MapView", "Error mapping allocation", "", -1);
    return v.MappedPointer + (rowId - v.ViewOffset);
}

std::uint64_t TDBLiteFile::RowIdOf(const void* pointer) {
    const TDBLiteThreadView& v = CurrentView();
    return v.ViewOffset +
           static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(pointer) - v.MappedPointer);
}

UnicodeString TDBLiteFile::MappingInfo() const {
    auto hex = [](std::uint64_t v) { return QString::number(v, 16).toUpper(); };
    UnicodeString s = QString("MapViewSize=%1  LastMapViewSize=%2  # Views=%3")
                          .arg(ViewSize)
                          .arg(LastViewSize)
                          .arg(ViewCount);
    s += "\r\npMapH=0x" + hex(reinterpret_cast<std::uintptr_t>(HeaderView));
    s += QString("\r\n# Threads registered=%1").arg(ThreadViews.size());
    for (const auto& [id, v] : ThreadViews) {
        const auto p = reinterpret_cast<std::uintptr_t>(v.MappedPointer);
        s += "\r\n# ThreadID 0x:" + hex(id) +
             QString(" ViewID=%1 BeginView=%2(%3) SizeView=%4 EndView=%5")
                 .arg(v.ViewIndex)
                 .arg(v.ViewOffset)
                 .arg(v.ViewOffset / 65536)
                 .arg(v.ViewSize)
                 .arg(v.ViewOffset + v.ViewSize);
        s += " pMap=0x" + hex(p) + " -> 0x" + hex(std::uint64_t(p) + v.ViewSize - 1);
    }
    return s;
}
