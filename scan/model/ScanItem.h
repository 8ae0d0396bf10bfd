// TScanItem: one file in one pool of one scan.
//
// An identification thread hands each accepted file over as a TFoundFile; the
// pool makes an item of it on the share of the file's device, and the share
// owns it. The item carries the file's details from the listing, the key of
// its row in table "TF", a copy of that row (status, stored fingerprints,
// media details), the video frame hashes while they are needed and, once it
// joins a group, the display information that the result grid keeps.
//
// Paths: the listed folder and name are kept as the real bytes for every file
// access (GetFilePath). The lower-case text that GetFullFileName builds is for
// comparing, sorting, keys and logs only; it never opens a file.
//
// The item has no lock: one thread works on it at a time (its identification
// thread, the GUI thread at the pool's start, the worker of its range, the
// matcher). Row operations follow the table locks of DBLite.h (TF before TVSH)
// and need the calling thread registered with the tables.
#pragma once

#include "core/LibGen.h"
#include "database/Dblitedesc.h"
#include "fingerprint/FrameMaps.h"
#include "scan/model/Fileexttype.h"
#include "scan/model/ScanEnv.h"
#include "scan/model/ScanParams.h"

#include <QByteArray>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>

namespace nsScan {

class TGroopPoolDevice;
class TGroupItems;
class TGroupPool;
class TScanContext;

// The attribute bits that the scan reads from a listing.
constexpr std::uint32_t kFileAttributeHidden = 0x2;         // a name beginning with "."
constexpr std::uint32_t kFileAttributeReparsePoint = 0x400; // a symbolic link

// The status byte of an item, kept in its row (0 to 2) or in the copy only (3).
enum TItemStatus : std::uint8_t {
    isToAnalyse = 0,
    isWorkerDied = 1,      // a worker ended abnormally on it
    isReserved = 2,        // stored and treated like 1; nothing sets it
    isExcludedThisScan = 3 // failed, or joined an earlier equal file; never stored
};

// What an identification thread hands to its pool for one accepted file. Lives
// on the caller's stack for the call only.
struct TFoundFile {
    QByteArray Folder; // the folder as walked, real bytes, no trailing "/"
    QByteArray Name;   // the listed name, real bytes
    std::uint32_t Attributes = 0;
    std::uint64_t FindSize = 0;  // the listed size (the link's own for a symbolic link)
    TFileTime LastWriteTime = 0; // st_mtim of the listed entry
    // The listed entry's identity (its lstat): what a file command checks again
    // before it acts, so that it never acts on a file the scan did not see.
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    TFileTime ChangeTime = 0; // st_ctim of the listed entry
    TFileTime BirthTime = 0;  // its birth time where the volume gives one (statx); 0: not given
    TAnyFileSortKey SortKey = skNone;
    std::uint8_t KeepNameParts = 0; // the criteria's NameOrExt
    QByteArray FinalPath;           // a symbolic link's resolved path; empty otherwise
    std::uint64_t Size = 0;         // the content size: the target's for a link
    // The contents' times when listed (the target's for a link): with the size,
    // what the check before a group's hand-over compares. Unstamped: no check.
    bool Stamped = false;
    TFileTime ContentWriteTime = 0;
    TFileTime ContentChangeTime = 0;
    std::uint8_t CaseInsensitiveVolume = 0; // vfat, exfat, ntfs3, cifs, smb3
    // Texts the caller may have made already (PathText of Folder and Name, and
    // the folder's lower case), so that a walk makes each folder's once; null:
    // made here from the bytes.
    UnicodeString FolderText;
    UnicodeString FolderLower;
    UnicodeString NameText;
};

// The lower-cased name and its parts, kept only when a name or extension criterion is on.
struct TNameParts {
    UnicodeString LowerName;
    UnicodeString BaseName;  // LowerName without its last extension
    UnicodeString Extension; // the last extension with its dot; "" for none
};

// The file part of an item.
struct TItemFile {
    // The key of the file's row: FileKeyOfPath of PathText(folder) + "/" + Name, made
    // when first asked for by the thread that works on the item (identification
    // makes many items that never need it soon), or the identity's, made at once.
    const TDBLiteKey256& FileKey() const;
    void SetFileKey(const TDBLiteKey256& key);

    std::uint64_t FindSize = 0;            // stored, compared, used for bit rates and volumes
    std::uint64_t RealSize = 0;            // the any-file pool sorts by it
    std::unique_ptr<QByteArray> FinalPath; // symbolic links only
    TFileTime LastWriteTime = 0;
    std::uint64_t Device = 0; // the listed entry's st_dev, st_ino and st_ctim
    std::uint64_t Inode = 0;
    TFileTime ChangeTime = 0;
    TFileTime BirthTime = 0; // and its birth time; 0: not given
    UnicodeString Name;      // the listed name, case kept, for display
    UnicodeString Folder;    // lower-cased
    QByteArray NameBytes;    // the real name
    QByteArray FolderBytes;  // the real folder
    std::unique_ptr<TNameParts> NameParts;
    std::uint32_t PackedDate = 0; // local day: year * 512 + month * 32 + day
    std::uint32_t Attributes = 0;
    std::uint8_t CaseInsensitive = 0; // the file lies on a case-insensitive volume
    bool Stamped = false;             // the contents' size and times below are known
    TFileTime ContentWriteTime = 0;
    TFileTime ContentChangeTime = 0;
    bool CaseInsensitiveVolume = false;
    // PathText of FolderBytes as the walk made it (null: made from the bytes), until the key is made.
    mutable UnicodeString FolderText;

private:
    mutable TDBLiteKey256 FFileKey;
    mutable bool FFileKeyMade = false;
};

// The lower-case full name, folder + "/" + name: for comparing, keys and logs.
UnicodeString GetFullFileName(const TItemFile& file);
// The real path as listed, for showing and for the file's own operations.
QByteArray GetFilePath(const TItemFile& file);
// The path to read the contents through: a symbolic link's resolved target,
// else the listed path. Readers open without following links.
QByteArray GetContentPath(const TItemFile& file);
// Sets the name (and its parts when kept); the key stays the one of the name before.
void SetItemFileName(TItemFile& file, const QByteArray& name);
// The same with the name's PathText made by the caller.
void SetItemFileName(TItemFile& file, const QByteArray& name, const UnicodeString& nameText);
// The kept name parts, or parts made now for an item that was not asked to keep them.
TNameParts NamePartsOf(const TItemFile& file);
// A path's bytes as text: UTF-8 where valid, each other byte as the lone
// surrogate U+DC80 + byte, so that distinct byte strings stay distinct.
UnicodeString PathText(const QByteArray& bytes);
// The bytes back from PathText's text: each lone U+DC80 to U+DCFF is its byte again.
QByteArray PathBytes(const UnicodeString& text);
// A recycle folder, skipped by the scan's walk and by the folder listing:
// ".Trash", ".Trash-<uid>" and "$RECYCLE.BIN", in any letter case.
bool IsTrashName(const char* name);
// A folder known by device and inode.
struct TFolderInode {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool Found = false;
    bool Is(const struct stat& st) const { return Found && st.st_dev == Device && st.st_ino == Inode; }
};
// The runner's home trash as it is now: the freedesktop folder $XDG_DATA_HOME/Trash
// (the data home found from the home as GetUserHomeFolder finds it), a real folder,
// not a link. The walk and the folder listing skip it by device and inode, as they
// skip the trash folders of IsTrashName. Not Found when there is none.
TFolderInode HomeTrashFolder();
// The listed entry's size (0 for a symbolic link), time and identity from its lstat, and its birth
// time (0: the volume gives none).
void SetListedEntry(TFoundFile& found, const struct stat& info, TFileTime birthTime = 0);

// The display record of an item in a group; the grid owns its fields.
struct TItemDisplayInfo {
    static constexpr std::int16_t kNoSubGroup = 0x7FFF;
    std::unique_ptr<QStringList> TextLines; // the grid's text preview
    std::int16_t SubGroup = kNoSubGroup;
    std::uint64_t ThumbnailTick = 0;  // steady-clock milliseconds before which the grid does not look again
    TMediaType FileClass = mtUnknown; // the media type of the name
    std::uint8_t ThumbnailState = 0;  // 0 none, 1 requested, 2 failed
    std::uint8_t ThumbnailAttempts = 0;
    std::int8_t CrcPercent = 100;  // sampled-CRC percentage for sub-group comparisons
    std::uint8_t DisplayState = 0; // 0 normal, 3 deleted, 4 moved, 5 in error
    std::uint8_t Selected = 0;
};
constexpr std::uint8_t kDisplayDeleted = 3;
constexpr std::uint8_t kDisplayMoved = 4;
constexpr std::uint8_t kDisplayError = 5;

// The 32-bit id of the volume that holds a device number (stat's st_dev).
// The device layer sets its own source at start-up; until then the id is the
// device number packed as major << 20 | minor.
using TVolumeIdSource = std::uint32_t (*)(dev_t device);
void SetVolumeIdSource(TVolumeIdSource source);
std::uint32_t VolumeIdOf(dev_t device);

// The storage of an item's row copy, apart from the item: a walk makes items by
// the hundred thousand and none of their rows is read before the analysers
// start, so their pages are made only when a row is first written
// (core/SlotBlocks.h). Comes zeroed.
class TItemRowStorage {
public:
    TItemRowStorage();
    ~TItemRowStorage();
    TItemRowStorage(const TItemRowStorage&) = delete;
    TItemRowStorage& operator=(const TItemRowStorage&) = delete;
    TDBTFRow& Row() const { return *FRow; }

private:
    TDBTFRow* FRow;
};

class TScanItem final {
public:
    // Throws ExceptionEx when the file's identity cannot be read.
    TScanItem(TGroopPoolDevice* poolDevice, const TFoundFile& found);
    ~TScanItem();
    TScanItem(const TScanItem&) = delete;
    TScanItem& operator=(const TScanItem&) = delete;
    // Items live in blocks of many (core/SlotBlocks.h): a walk makes them by the
    // hundred thousand, and a malloc each in fresh memory cost more than the rest of the item.
    static void* operator new(std::size_t size);
    static void operator delete(void* item) noexcept;

    // The pool and scan this item belongs to, and that scan's environment.
    TGroupPool* Pool() const;
    const TScanContext& Scan() const;
    const TScanEnv& Env() const;

    // Row of table TF.
    void FindRow();
    // True when a row was read into the copy (it may have been found obsolete and deleted since).
    bool LoadRow();
    bool DeleteRowFilesAndDependencies();
    // keepData: the row copy's other fields (stages computed before the row) go in too.
    // False when the row was not made: another item holds the key, or the table cannot
    // grow (RowUnwritable, logged as an Error).
    bool CreateRow(bool lock, bool keepData = false);
    // True when TF cannot take new rows (a full disk): the item is then analysed and
    // matched from its row copy alone, and a later scan reads the file again.
    bool RowUnwritable() const;
    void DeleteFrameRows();
    // The file could not be opened or read in this scan: true at the first call only, so that each
    // file counts once among the scan's files not read.
    bool MarkNotRead() const { return !NotRead.exchange(true); }
    // The scan is done with the file: analysed, compared with every file it could equal, or counted as
    // not read. True at the first call only, so that each file counts once among its share's Treated.
    bool MarkDone() const { return !Done.exchange(true); }
    void SetStatus(std::uint8_t status);
    bool IsWorkable() const;
    // True when the contents' size, modification or change time (st_mtim,
    // st_ctim) differ from the listing's (one stat), or the file is gone.
    // Never for an item without a stamp.
    bool ChangedSinceListed() const;
    // Deletes the row (and frame rows) whatever it holds: its values were read
    // from contents that are no longer the file's. Left in place while locked.
    void MakeRowObsolete();

    // Comparison and display.
    static bool MatchesCriteria(const TScanItem& item, const TScanItem& other);
    // Equal for two items exactly when MatchesCriteria holds for them.
    static UnicodeString CriteriaKey(const TScanItem& item);
    static bool SameSubGroup(TScanItem& item, TScanItem& other, int crcPercent);
    void InitDisplayInfo();
    std::int32_t GetBitRate() const;

    // Frame maps.
    void NewFrameMap();
    void LoadFrameMap(bool reload);
    void FreeFrameMap();
    TFrameMaps* FrameMaps() const { return FFrameMaps.get(); } // null until made

    TGroopPoolDevice* PoolDevice;
    TGroupItems* Group = nullptr;
    TAnyFileSortKey SortKey;
    std::unique_ptr<TItemDisplayInfo> DisplayInfo;
    TItemFile File;
    TMediaType PoolType;
    std::uint64_t RowId = 0; // 0: no row known

private:
    TItemRowStorage FRowStorage; // before Row, which refers to it

public:
    TDBTFRow& Row; // all zero when made

private:
    void InitFromFile(const TFoundFile& found);
    void DeleteObsoleteRow(std::uint8_t* row);
    // The scan's tables.
    TDBLiteTable& TF() const;
    TDBLiteTable& TVSH() const;
    void MakeFileKey(const TFoundFile& found);

    std::unique_ptr<TFrameMaps> FFrameMaps;
    mutable std::atomic<bool> NotRead{false};
    mutable std::atomic<bool> Done{false};
};

// Fills the maps from the frame rows of table TVSH, then the plan from the duration.
void LoadFrameMaps(TDBLiteTable& tvsh, TFrameMaps& maps, std::uint32_t fileId, std::uint32_t durationMs);

} // namespace nsScan
