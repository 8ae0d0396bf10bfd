// TDBLiteDesc: the program's database of analysed files.
//
// Three tables in the data folder's "DB" folder: "TF", one row per analysed
// file (identity, size and time, CRC-64 values, media details, fingerprint),
// "TVSH", one row per sampled video frame, and "TASH", laid out as "TVSH" and
// unused. A later scan reuses a file's row while its size and last-write time
// are unchanged. The program's instance, AppDB, is made at start-up by
// PrepareAppDB and freed at shutdown by its owner, the program's entry; worker
// threads register with each table they use and follow the locking rules of
// DBLite.h.
#pragma once

#include "core/Md5.h"
#include "database/DBLite.h"

// Columns of "TF".
struct TFColumn {
    enum : int {
        Key,
        Size,
        WriteTime,
        Crc1,
        Crc2,
        Crc3,
        Crc1Set,
        Crc2Set,
        Crc3Set,
        Status,
        InfoSet,
        HashSet,
        BitsPerPixel,
        Channels,
        Hash,
        Width,
        Height,
        Rate,
        BitRate,
        Reserved,
        DurationMs,
        TrimmedDurationMs,
        CodecId,
        FileId,
        NameLower,
        Count
    };
};

// Columns of "TVSH" and "TASH".
struct TVSHColumn {
    enum : int { FileId, TimeMs, FrameHash, Count };
};

// The data of a "TF" row (272 bytes), as ReadRow fills it and InsertRow takes it.
#pragma pack(push, 1)
struct TDBTFRow {
    std::uint8_t Key[32];
    std::uint64_t Size;
    std::uint64_t WriteTime;
    std::uint64_t Crc1, Crc2, Crc3;
    std::uint8_t Crc1Set, Crc2Set, Crc3Set;
    std::uint8_t Status;
    std::uint8_t InfoSet;
    std::uint8_t HashSet;
    std::uint8_t BitsPerPixel;
    std::uint8_t Channels;
    std::uint8_t Hash[128];
    std::int16_t Width, Height;
    std::int32_t Rate;
    std::int32_t BitRate;
    std::int32_t Reserved;
    std::uint32_t DurationMs;
    std::uint32_t TrimmedDurationMs;
    std::uint32_t CodecId;
    std::uint32_t FileId;
    char16_t NameLower[16];
};
// The data of a "TVSH" or "TASH" row (12 bytes).
struct TDBVSHRow {
    std::uint32_t FileId;
    std::uint32_t TimeMs;
    std::uint32_t FrameHash;
};
#pragma pack(pop)
static_assert(sizeof(TDBTFRow) == 272);
static_assert(sizeof(TDBVSHRow) == 12);

class TDBLiteDesc {
public:
    TDBLiteDesc() = default;
    // Closes every table (compacting where due), then frees them.
    ~TDBLiteDesc();
    TDBLiteDesc(const TDBLiteDesc&) = delete;
    TDBLiteDesc& operator=(const TDBLiteDesc&) = delete;

    // Makes the database object on the folder and defines TF, TVSH, TASH; touches no file.
    void DefineTables(const UnicodeString& folder);
    // Opens the database; missing files recreate the tables empty. Another version (5) or a
    // damaged table (6) is answered as it is: start-up asks the user.
    TDBLiteResult OpenOrCreateDB();
    // Recreates the files of TF, TVSH and TASH (every table with all) empty; the tables must be closed.
    TDBLiteResult ClearCache(bool all);
    // Empties the three open tables in place.
    // dbrOk, or the first failure; the other tables are emptied all the same.
    TDBLiteResult EraseCache();

    std::unique_ptr<TDBLite> DB;
    TDBLiteTable* TF = nullptr;
    TDBLiteTable* TASH = nullptr;
    TDBLiteTable* TVSH = nullptr;
};

// The 32-byte key of a file's "TF" row. Kind 1: the MD5 digest of the full path's
// UTF-16 units, lower-cased only on a case-insensitive volume (so "A.jpg" and
// "a.jpg" differ elsewhere). Kind 2: the file's inode and its volume's stable id.
TDBLiteKey256 FileKeyOfPath(const UnicodeString& path, bool caseInsensitiveVolume);
// The same key in two pieces: the digest of the folder's path and "/" (FolderKeyDigest),
// made once for the files of a folder, and each file's name.
TMD5Digester FolderKeyDigest(const UnicodeString& folder, bool caseInsensitiveVolume);
TDBLiteKey256 FileKeyOfPath(const TMD5Digester& folder, const UnicodeString& name,
                            bool caseInsensitiveVolume);
TDBLiteKey256 FileKeyOfIdentity(std::uint64_t fileIndex, std::uint32_t volumeId);

// The program's one database; null before PrepareAppDB and after its owner freed it.
extern TDBLiteDesc* AppDB;

// The database step of start-up: creates "<workingFolder>/DB" and the database
// object, owned by db and named by AppDB at once (whatever happens next), and opens
// the database. A header of another version or a damaged table asks the user
// whether to recreate the tables; any other failure shows an error box that
// names the file and the reason. Throws ExceptionEx when the program cannot go on. After a first successful
// open, logs the statistics of TF and TVSH when the log takes Info entries.
void PrepareAppDB(std::unique_ptr<TDBLiteDesc>& db, const UnicodeString& workingFolder,
                  const UnicodeString& productTitle);
