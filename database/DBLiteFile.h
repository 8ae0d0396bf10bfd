// TDBLiteFile: the file side of one table. It holds the table file open and
// reaches its bytes only through memory-mapped views: a header view of the
// first 88 bytes and one current view of the rows per registered thread. A row pointer obtained from a
// thread's view is valid only for that thread, until it maps another view, and until the file is closed,
// extended or compacted.
//
// The views are windows into one shared mapping of the file, so that moving a
// thread's view is cheap; a view's bounds and lifetime follow the rules above.
// The file is locked (advisory, exclusive) while it is open, so a second
// process cannot open the same table. The file is grown with posix_fallocate
// before it is mapped further, so a full disk is an error, not a fault on a
// mapped write; no view ever reaches past the end of the file.
//
// No operation takes a lock: the table's TRMWLock guards it (DBLite.h).
// Opening, closing and reaching a row are virtual, so that tests can put a
// file that fails on demand in a table's place.
#pragma once

#include "database/DBLiteFormat.h"
#include "platform/Types.h"

#include <cstdint>
#include <map>

// Each on a cache line of its own: threads move their views at every lookup.
struct alignas(64) TDBLiteThreadView {
    std::int64_t ViewIndex = 0;
    std::uint64_t ViewOffset = 0;
    std::uint64_t ViewSize = 0;
    std::uint8_t* MappedPointer = nullptr;
};

class TDBLiteFile {
public:
    TDBLiteFile(UnicodeString path, std::uint32_t headerViewSize);
    virtual ~TDBLiteFile();
    TDBLiteFile(const TDBLiteFile&) = delete;
    TDBLiteFile& operator=(const TDBLiteFile&) = delete;

    // Creates the file anew at size bytes of zeros and maps its header view only.
    void CreateTable(std::uint64_t size);
    // Opens (or, when already open, keeps) the file at size bytes (0: its own size),
    // registers the calling thread and maps the header.
    virtual void OpenTable(std::uint64_t size);
    // Unmaps every view but the compaction view; cuts the file at size unless it is kDBLiteAllBits.
    virtual void CloseTable(std::uint64_t size);
    void MapAll();

    int RegisterThread();
    int UnregisterThread(std::uint32_t threadId);
    // Throws std::out_of_range for a thread without a slot.
    TDBLiteThreadView& MapView(std::int64_t viewIndex);
    std::uint8_t* NextView();
    void InitView();
    // Compaction writes a new file beside the table (<path>.compact) and renames it over
    // the table once it is whole and synced, so that a kill leaves one table or the other.
    static UnicodeString ReplacementPath(const UnicodeString& path);
    // Creates the new file at the mapped size, locked like the table.
    void BeginReplacement();
    void WriteReplacement(std::uint64_t offset, const void* data, std::size_t size);
    // Syncs the new file, renames it over the table, syncs the folder, and maps the new file
    // in place of the old one; every thread's view is mapped again on its next use.
    void CommitReplacement();
    // Closes and removes the new file (a failed compaction leaves the table as it was).
    void AbandonReplacement();
    void UnmapView(void* pointer, std::uint64_t size);
    void UnmapAll(bool keepHeader);
    void ClearThreads();
    virtual std::uint8_t* RowPointer(std::uint64_t rowId);
    std::uint64_t RowIdOf(const void* pointer);
    // The calling thread's slot; throws std::out_of_range without one.
    TDBLiteThreadView& CurrentView();
    UnicodeString MappingInfo() const;
    bool IsOpen() const { return FileHandle >= 0; }

    std::uint64_t ViewSize = 0;
    std::uint64_t LastViewSize = 0;
    std::int64_t ViewCount = 0;
    UnicodeString Path;
    int FileHandle = -1;
    bool Mapped = false;
    std::uint64_t MappedSize = 0;
    std::uint8_t* HeaderView = nullptr;
    int ReplacementHandle = -1;
    std::uint32_t HeaderViewSize;
    std::map<std::uint32_t, TDBLiteThreadView> ThreadViews;
    TDBLiteTableHeader* Header = nullptr;
    // The mapping of the whole file that backs the views.
    std::uint8_t* Base = nullptr;
    std::uint64_t BaseSize = 0;

    std::uint64_t SizeOfView(std::int64_t viewIndex) const;

private:
    void MapHeaderView(int line, const char* function, const char* message);
};
