/*
 * Turns listed files into scan items and provides the path helpers they rely on. Paths move
 * between real bytes and text: PathText keeps valid UTF-8 and escapes every other byte as U+DC00 +
 * byte, and PathBytes turns those escapes back into bytes. A TScanItem takes its own slot and a
 * zeroed row slot from block allocators, then copies a TFoundFile into its TItemFile. It makes its
 * file key either at once from inode and volume id (itinerant file systems), or on first use from
 * folder and name, reusing a per-thread folder digest. The static helpers compare items by
 * criteria, sub-group media fields and content, and derive a bit rate.
 */
#include "scan/model/ScanItem.h"

#include "core/ExceptionEx.h"
#include "core/Format.h"
#include "core/Logs.h"
#include "core/SlotBlocks.h"
#include "platform/Folders.h"
#include "scan/model/GroupPool.h"

#include <QFile>

#include <atomic>
#include <new>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace nsScan {

namespace {

constexpr int kLineCannotAccess = 280;
constexpr char32_t kEscapeBase = 0xDC00; // a byte b that is no UTF-8 becomes U+DC00 + b

// The default volume id keeps the major number above bit 20 and the low 20 bits of the minor:
// major 8, minor 1 gives 0x800001.
std::uint32_t PackedDeviceNumber(dev_t device) {
    return (static_cast<std::uint32_t>(major(device)) << 20) |
           (static_cast<std::uint32_t>(minor(device)) & 0xFFFFF);
}

// Atomic, so a source set by SetVolumeIdSource on one thread is read whole by VolumeIdOf on any
// other.
std::atomic<TVolumeIdSource> volumeIdSource{PackedDeviceNumber};

// The key digest of the folder of the last item keyed on this thread: a pool's
// items lie folder by folder, as the walk handed them over.
struct TFolderKey {
    bool Made = false;
    bool CaseInsensitive = false;
    UnicodeString Folder;
    TMD5Digester Digest;
};
// Per thread, so no lock is needed; the digest is reused only while consecutive items share both
// folder and case mode.
thread_local TFolderKey lastFolderKey;
thread_local TPackedDateCache packedDates;

// UTF-8 continuation bytes have the form 10xxxxxx.
bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The code point of a well-formed UTF-8 sequence at bytes[i] and its length, or length 0.
int DecodeUtf8(const QByteArray& bytes, qsizetype i, char32_t& cp) {
    const auto b = [&](qsizetype k) { return static_cast<unsigned char>(bytes[i + k]); };
    const unsigned char lead = b(0);
    int length = 0;
    char32_t minimum = 0;
    // Leads C0 and C1 (always overlong) and F5 and above (beyond U+10FFFF) never start a sequence
    // here.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    else
        return 0;
    // A sequence cut off by the end of the bytes fails, so the caller escapes only its lead byte.
    if (i + length > bytes.size()) return 0;
    for (int k = 1; k < length; ++k) {
        if (!IsContinuation(b(k))) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF (F4 90 80
    // 80) and encoded surrogates (ED A0 80 is U+D800).
    return (cp < minimum || cp > 0x10FFFF || surrogate) ? 0 : length;
}

// Splits at the last dot: "photo.tar.gz" gives "photo.tar" and ".gz", ".bashrc" gives "" and
// ".bashrc", and "readme" gives "readme" with no extension.
void SplitName(TNameParts& parts, const UnicodeString& lowerName) {
    parts.LowerName = lowerName;
    const qsizetype dot = lowerName.lastIndexOf('.');
    parts.BaseName = dot < 0 ? lowerName : lowerName.left(dot);
    parts.Extension = dot < 0 ? UnicodeString() : lowerName.mid(dot);
}

} // namespace

// Without kept parts, the name is lower-cased and split again on every call.
TNameParts NamePartsOf(const TItemFile& file) {
    if (file.NameParts) return *file.NameParts;
    TNameParts parts;
    SplitName(parts, file.Name.toLower());
    return parts;
}

// Reverses PathText one character at a time; a surrogate pair is encoded as one unit so that it
// yields a single four-byte sequence.
QByteArray PathBytes(const UnicodeString& text) {
    QByteArray bytes;
    bytes.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        // Only U+DC80 to U+DCFF map back, because PathText never escapes ASCII bytes.
        if (u >= kEscapeBase + 0x80 && u <= kEscapeBase + 0xFF) {
            bytes.append(static_cast<char>(u - kEscapeBase));
            continue;
        }
        qsizetype n = 1;
        if (QChar::isHighSurrogate(u) && i + 1 < text.size() && text[i + 1].isLowSurrogate()) n = 2;
        bytes.append(QStringView(text).mid(i, n).toUtf8());
        i += n - 1;
    }
    return bytes;
}

bool IsTrashName(const char* name) {
    if (strcasecmp(name, ".Trash") == 0 || strcasecmp(name, "$RECYCLE.BIN") == 0) return true;
    // ".Trash-" must be followed by at least one character, and every character after it must be a
    // digit, so ".Trash-" alone and ".Trash-1a" both fail.
    if (strncasecmp(name, ".Trash-", 7) != 0 || name[7] == '\0') return false;
    for (const char* c = name + 7; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

TFolderInode HomeTrashFolder() {
    const UnicodeString dataHome = GetUserDataHome();
    TFolderInode trash;
    struct stat st {};
    // lstat does not follow links, so a Trash that is a symbolic link fails S_ISDIR and reports
    // not found.
    if (dataHome.isEmpty() || ::lstat(QFile::encodeName(dataHome + "/Trash").constData(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return trash;
    trash.Device = st.st_dev;
    trash.Inode = st.st_ino;
    trash.Found = true;
    return trash;
}

UnicodeString PathText(const QByteArray& bytes) {
    // The common case: a fully valid path converts in a single call.
    if (QByteArrayView(bytes).isValidUtf8()) return QString::fromUtf8(bytes);
    UnicodeString text;
    text.reserve(bytes.size());
    for (qsizetype i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        char32_t cp = lead;
        int length = lead < 0x80 ? 1 : DecodeUtf8(bytes, i, cp);
        // A failed decode escapes only the lead byte and moves one step, so later bytes are tried
        // again: 'a', 0xFF, 'b' gives "a", U+DCFF, "b".
        if (length == 0) cp = kEscapeBase + lead, length = 1;
        text.append(QString::fromUcs4(&cp, 1));
        i += length;
    }
    return text;
}

UnicodeString GetFullFileName(const TItemFile& file) {
    return file.Folder + "/" + file.Name.toLower();
}

QByteArray GetFilePath(const TItemFile& file) {
    return file.FolderBytes + "/" + file.NameBytes;
}

// FinalPath is set only for reparse-point items, in InitFromFile.
QByteArray GetContentPath(const TItemFile& file) {
    return file.FinalPath ? *file.FinalPath : GetFilePath(file);
}

void SetItemFileName(TItemFile& file, const QByteArray& name) {
    SetItemFileName(file, name, PathText(name));
}

const TDBLiteKey256& TItemFile::FileKey() const {
    // Made once; a key set by SetFileKey is never rebuilt from the path.
    if (FFileKeyMade) return FFileKey;
    // PathText of the whole path is the folder's and the name's joined by "/".
    const UnicodeString folder = FolderText.isNull() ? PathText(FolderBytes) : FolderText;
    TFolderKey& last = lastFolderKey;
    // Made is checked first so that a fresh cache entry is never taken as a match.
    if (!last.Made || last.CaseInsensitive != CaseInsensitiveVolume || last.Folder != folder) {
        last.Digest = FolderKeyDigest(folder, CaseInsensitiveVolume);
        last.Folder = folder;
        last.CaseInsensitive = CaseInsensitiveVolume;
        last.Made = true;
    }
    FFileKey = FileKeyOfPath(last.Digest, Name, CaseInsensitiveVolume);
    FFileKeyMade = true;
    // The folder text is only needed until the key exists, so its memory is released here.
    FolderText = UnicodeString();
    return FFileKey;
}

void TItemFile::SetFileKey(const TDBLiteKey256& key) {
    FFileKey = key;
    FFileKeyMade = true;
    // Clearing the text also stops FileKey from ever building a path key for this item.
    FolderText = UnicodeString();
}

void SetItemFileName(TItemFile& file, const QByteArray& name, const UnicodeString& nameText) {
    // When the item already has a name, the key is fixed from the old name before it is replaced;
    // on the first call NameBytes is null and no key is made yet.
    if (!file.NameBytes.isNull()) file.FileKey(); // the key of the name as listed
    file.NameBytes = name;
    file.Name = nameText;
    if (file.NameParts) SplitName(*file.NameParts, file.Name.toLower());
}

void SetVolumeIdSource(TVolumeIdSource source) {
    // A null source restores the packed device number.
    volumeIdSource.store(source ? source : PackedDeviceNumber);
}

std::uint32_t VolumeIdOf(dev_t device) {
    return volumeIdSource.load()(device);
}

// Row is bound to FRowStorage's slot, which works because FRowStorage is declared before Row. If
// InitFromFile throws, the matching operator delete frees the item's slot.
TScanItem::TScanItem(TGroopPoolDevice* poolDevice, const TFoundFile& found)
    : PoolDevice(poolDevice), SortKey(found.SortKey), PoolType(poolDevice->Owner->PoolType),
      Row(FRowStorage.Row()) {
    InitFromFile(found);
}

TScanItem::~TScanItem() = default;

using TItemSlots = TSlotBlocks<sizeof(TScanItem)>;
using TRowSlots = TSlotBlocks<sizeof(TDBTFRow), true>;

// The slot comes zeroed: the row is all zero without a write to it.
TItemRowStorage::TItemRowStorage() : FRow(new (TRowSlots::Allocate()) TDBTFRow) {}

// Returns the row's slot to its blocks.
TItemRowStorage::~TItemRowStorage() {
    TRowSlots::Free(FRow);
}

// The class is final: every size asked for is the item's.
void* TScanItem::operator new(std::size_t) {
    return TItemSlots::Allocate();
}

void TScanItem::operator delete(void* item) noexcept {
    TItemSlots::Free(item);
}

TGroupPool* TScanItem::Pool() const {
    return PoolDevice->Owner;
}

const TScanContext& TScanItem::Scan() const {
    // Dereferences Scan without a check, so it needs a pool made with a scan; Env is the accessor
    // that handles none.
    return *Pool()->Scan;
}

// A pool made without a scan (a test's, a benchmark's) has no services.
const TScanEnv& TScanItem::Env() const {
    // One shared, empty environment for every pool that has no scan.
    static const TScanEnv kNone;
    return Pool()->Scan ? Pool()->Scan->Env : kNone;
}

void SetListedEntry(TFoundFile& found, const struct stat& info, TFileTime birthTime) {
    // Size starts equal to FindSize; for a symbolic link both are 0.
    found.FindSize = S_ISLNK(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size);
    found.Size = found.FindSize;
    found.LastWriteTime = FileTimeFromTimespec(info.st_mtim);
    found.Device = static_cast<std::uint64_t>(info.st_dev);
    found.Inode = static_cast<std::uint64_t>(info.st_ino);
    found.ChangeTime = FileTimeFromTimespec(info.st_ctim);
    found.BirthTime = birthTime;
}

void TScanItem::InitFromFile(const TFoundFile& found) {
    // The parts object must exist before SetItemFileName, which fills it only when present.
    if (found.KeepNameParts) File.NameParts = std::make_unique<TNameParts>();
    SetItemFileName(File, found.Name, found.NameText.isNull() ? PathText(found.Name) : found.NameText);
    File.FolderBytes = found.Folder;
    File.Folder = found.FolderLower.isNull() ? PathText(found.Folder).toLower() : found.FolderLower;
    File.Attributes = found.Attributes;
    File.FindSize = found.FindSize;
    File.RealSize = found.Size;
    if (found.Attributes & kFileAttributeReparsePoint)
        File.FinalPath = std::make_unique<QByteArray>(found.FinalPath);
    File.LastWriteTime = found.LastWriteTime;
    File.Device = found.Device;
    File.Inode = found.Inode;
    File.ChangeTime = found.ChangeTime;
    File.BirthTime = found.BirthTime;
    File.CaseInsensitive = found.CaseInsensitiveVolume;
    File.Stamped = found.Stamped;
    File.ContentWriteTime = found.ContentWriteTime;
    File.ContentChangeTime = found.ContentChangeTime;
    // Dates come from the calling thread's cache.
    File.PackedDate = packedDates.PackedDate(File.LastWriteTime);
    File.CaseInsensitiveVolume = found.CaseInsensitiveVolume != 0;
    // Last, because it needs the scan's parameters and the folder and name bytes set above.
    MakeFileKey(found);
}

// Kind 2 follows a symbolic link to its target's identity and is made now, as
// it may fail; kind 1 opens nothing and is made when first asked for.
void TScanItem::MakeFileKey(const TFoundFile& found) {
    if (!Scan().Params.ItinerantFileSystem) {
        // A kept walk text spares FileKey from running PathText on the folder again.
        File.FolderText = found.FolderText;
        return;
    }
    struct stat info {};
    // stat follows links, so a link's key is its target's identity; a failure aborts the item's
    // construction.
    if (stat(GetFilePath(File).constData(), &info) != 0)
        throw ExceptionEx("ScanItem", kLineCannotAccess, "GetFileAttributesW", "Cannot access to file.",
                          llInfoData, GetFullFileName(File), -1);
    File.SetFileKey(FileKeyOfIdentity(static_cast<std::uint64_t>(info.st_ino), VolumeIdOf(info.st_dev)));
}

bool TScanItem::MatchesCriteria(const TScanItem& item, const TScanItem& other) {
    const TScanCriteria& criteria = item.Scan().Criteria;
    // No criteria means every pair matches, consistent with CriteriaKey's empty key.
    if (!criteria.AnyProperty) return true;
    if (criteria.FileDate && item.File.PackedDate != other.File.PackedDate) return false;
    if (criteria.FileSize && item.File.FindSize != other.File.FindSize) return false;
    // Date and size are checked first because they cost nothing; names are split only when a name
    // criterion needs them.
    if (!criteria.FileName && !criteria.FileExt) return true;
    const TNameParts a = NamePartsOf(item.File);
    const TNameParts b = NamePartsOf(other.File);
    if (criteria.FileName && a.BaseName != b.BaseName) return false;
    if (criteria.FileExt && a.Extension != b.Extension) return false;
    return true;
}

// Fields joined by "/", which no name holds.
UnicodeString TScanItem::CriteriaKey(const TScanItem& item) {
    const TScanCriteria& criteria = item.Scan().Criteria;
    if (!criteria.AnyProperty) return {};
    UnicodeString key;
    if (criteria.FileDate) key += QString::number(item.File.PackedDate);
    // Separators are added even for fields that are off, so keys keep one shape: with only size
    // and name on, "photo.jpg" of 4096 bytes gives "/4096/photo/".
    key += '/';
    if (criteria.FileSize) key += QString::number(item.File.FindSize);
    key += '/';
    if (criteria.FileName || criteria.FileExt) {
        const TNameParts parts = NamePartsOf(item.File);
        if (criteria.FileName) key += parts.BaseName;
        key += '/';
        if (criteria.FileExt) key += parts.Extension;
    }
    return key;
}

bool TScanItem::SameSubGroup(TScanItem& item, TScanItem& other, int crcPercent) {
    const TDBTFRow& a = item.Row;
    const TDBTFRow& b = other.Row;
    const bool sameSize = a.Width == b.Width && a.Height == b.Height;
    const bool sameStream = a.Rate == b.Rate && a.TrimmedDurationMs == b.TrimmedDurationMs;
    // Image pools need equal dimensions, audio pools equal rate and trimmed duration, video pools
    // both; any other type goes straight to the pool's content comparison.
    switch (item.PoolType) {
    case mtImage:
        if (!sameSize) return false;
        break;
    case mtVideo:
        if (!sameStream || !sameSize) return false;
        break;
    case mtAudio:
        if (!sameStream) return false;
        break;
    default:
        break;
    }
    return item.Pool()->CompareContents(&item, &other, crcPercent);
}

void TScanItem::InitDisplayInfo() {
    auto info = std::make_unique<TItemDisplayInfo>();
    const TFileExtType* types = Env().ExtTypes;
    info->FileClass = types ? types->GetMediaType(File.Name) : mtUnknown;
    info->CrcPercent = static_cast<std::int8_t>(Pool()->GetItemCrcPercent(this));
    // The record is filled completely before it is published in DisplayInfo.
    DisplayInfo = std::move(info);
}

std::int32_t TScanItem::GetBitRate() const {
    constexpr std::int32_t kNeutral = 10000; // the any-file rate, and an image without pixel data
    // A stored bit rate takes precedence over any estimate.
    if (Row.BitRate != 0) return Row.BitRate;
    switch (PoolType) {
    case mtVideo:
    case mtAudio: {
        if (Row.DurationMs == 0) return 0;
        // Bytes per second times 8: 1,000,000 bytes over 8000 ms gives 125,000, so 1,000,000 bits
        // per second. A zero duration returns 0 instead of dividing.
        const auto perSecond = static_cast<std::uint32_t>(File.FindSize * 1000 / Row.DurationMs);
        return static_cast<std::int32_t>(perSecond * 8u);
    }
    case mtAnyFile:
        return kNeutral;
    case mtImage: {
        // The uncompressed size in bytes: 1000 × 1000 at 24 bits per pixel is 3,000,000.
        const std::uint32_t raw = static_cast<std::uint32_t>(static_cast<std::uint16_t>(Row.Width)) *
                                  static_cast<std::uint16_t>(Row.Height) * Row.BitsPerPixel / 8;
        if (raw == 0) return kNeutral;
        // The file size relative to that raw size, times 10000: 300,000 bytes against 3,000,000
        // gives 1000.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(File.FindSize * 10000 / raw));
    }
    default:
        return 0;
    }
}

} // namespace nsScan
