#include "database/Dblitedesc.h"

#include "core/Charcrypt.h"
#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/Md5.h"
#include "core/TextIds.h"
#include "database/DBLiteCaught.h"
#include "platform/Folders.h"

#include <QDir>

#include <cerrno>
#include <cstring>

TDBLiteDesc* AppDB = nullptr;

namespace {

constexpr int kLineCloseAllDropped = 1489;

using FT = TDBLiteFieldType;
using IK = TDBLiteIndexKind;
using AK = TDBLiteAutoIncKind;
using Charcrypt::MakeStoredText;

// Column names are kept scrambled; only the statistics show them.
constexpr auto nKey = MakeStoredText("Key", 31);
constexpr auto nSize = MakeStoredText("Size", 32);
constexpr auto nWriteTime = MakeStoredText("WriteTime", 33);
constexpr auto nCrc1 = MakeStoredText("Crc1", 34);
constexpr auto nCrc2 = MakeStoredText("Crc2", 35);
constexpr auto nCrc3 = MakeStoredText("Crc3", 36);
constexpr auto nCrc1Set = MakeStoredText("Crc1Set", 37);
constexpr auto nCrc2Set = MakeStoredText("Crc2Set", 38);
constexpr auto nCrc3Set = MakeStoredText("Crc3Set", 39);
constexpr auto nStatus = MakeStoredText("Status", 40);
constexpr auto nInfoSet = MakeStoredText("InfoSet", 41);
constexpr auto nHashSet = MakeStoredText("HashSet", 42);
constexpr auto nBitsPerPixel = MakeStoredText("BitsPerPixel", 43);
constexpr auto nChannels = MakeStoredText("Channels", 44);
constexpr auto nHash = MakeStoredText("Hash", 45);
constexpr auto nWidth = MakeStoredText("Width", 46);
constexpr auto nHeight = MakeStoredText("Height", 47);
constexpr auto nRate = MakeStoredText("Rate", 48);
constexpr auto nBitRate = MakeStoredText("BitRate", 49);
constexpr auto nReserved = MakeStoredText("Reserved", 50);
constexpr auto nDurationMs = MakeStoredText("DurationMs", 51);
constexpr auto nTrimmedDurationMs = MakeStoredText("TrimmedDurationMs", 52);
constexpr auto nCodecId = MakeStoredText("CodecId", 53);
constexpr auto nFileId = MakeStoredText("FileId", 54);
constexpr auto nNameLower = MakeStoredText("NameLower", 55);
constexpr auto nTimeMs = MakeStoredText("TimeMs", 56);
constexpr auto nFrameHash = MakeStoredText("FrameHash", 57);

const TDBLiteFieldDesc kTFFields[TFColumn::Count] = {
    {nKey.data(), FT::uint256, 32, IK::UNIQUE, AK::None},
    {nSize.data(), FT::uint64, 8, IK::None, AK::None},
    {nWriteTime.data(), FT::uint64, 8, IK::None, AK::None},
    {nCrc1.data(), FT::uint64, 8, IK::None, AK::None},
    {nCrc2.data(), FT::uint64, 8, IK::None, AK::None},
    {nCrc3.data(), FT::uint64, 8, IK::None, AK::None},
    {nCrc1Set.data(), FT::uint8, 1, IK::None, AK::None},
    {nCrc2Set.data(), FT::uint8, 1, IK::None, AK::None},
    {nCrc3Set.data(), FT::uint8, 1, IK::None, AK::None},
    {nStatus.data(), FT::uint8, 1, IK::None, AK::None},
    {nInfoSet.data(), FT::uint8, 1, IK::None, AK::None},
    {nHashSet.data(), FT::uint8, 1, IK::None, AK::None},
    {nBitsPerPixel.data(), FT::uint8, 1, IK::None, AK::None},
    {nChannels.data(), FT::uint8, 1, IK::None, AK::None},
    {nHash.data(), FT::BINARY, 128, IK::None, AK::None},
    {nWidth.data(), FT::int16, 2, IK::None, AK::None},
    {nHeight.data(), FT::int16, 2, IK::None, AK::None},
    {nRate.data(), FT::int32, 4, IK::None, AK::None},
    {nBitRate.data(), FT::int32, 4, IK::None, AK::None},
    {nReserved.data(), FT::int32, 4, IK::None, AK::None},
    {nDurationMs.data(), FT::uint32, 4, IK::None, AK::None},
    {nTrimmedDurationMs.data(), FT::uint32, 4, IK::None, AK::None},
    {nCodecId.data(), FT::uint32, 4, IK::None, AK::None},
    {nFileId.data(), FT::uint32, 4, IK::None, AK::Seq32},
    {nNameLower.data(), FT::UCHAR, 32, IK::None, AK::None},
};

const TDBLiteFieldDesc kVSHFields[TVSHColumn::Count] = {
    {nFileId.data(), FT::uint32, 4, IK::NON_UNIQUE, AK::None},
    {nTimeMs.data(), FT::uint32, 4, IK::None, AK::None},
    {nFrameHash.data(), FT::uint32, 4, IK::NON_UNIQUE, AK::None},
};

} // namespace

TDBLiteDesc::~TDBLiteDesc() {
    if (!DB) return;
    try {
        DB->CloseAll();
    } catch (...) {
        // Closing must not throw out of a destructor; the tables' own destructors release the rest.
        LogDropped(kLineCloseAllDropped, "~TDBLiteDesc");
    }
}

void TDBLiteDesc::DefineTables(const UnicodeString& folder) {
    DB = std::make_unique<TDBLite>(folder);
    TF = DB->DefineTable("TF", kTFFields, TFColumn::Count, 3, false);
    TVSH = DB->DefineTable("TVSH", kVSHFields, TVSHColumn::Count, 2, false);
    TASH = DB->DefineTable("TASH", kVSHFields, TVSHColumn::Count, 2, false);
}

TDBLiteResult TDBLiteDesc::OpenOrCreateDB() {
    // Missing files are recreated at once; a damaged table is the user's decision (PrepareAppDB).
    const TDBLiteResult r = DB->OpenDB();
    if (r != dbrMissing) return r;
    const TDBLiteResult c = ClearCache(false);
    return c != dbrOk ? c : DB->OpenDB();
}

TDBLiteResult TDBLiteDesc::ClearCache(bool all) {
    if (all) return DB->ClearAll(true);
    DB->FailedTable = nullptr;
    for (TDBLiteTable* t : {TF, TVSH, TASH}) {
        const TDBLiteResult r = t->CreateTable(true);
        if (r != dbrOk) {
            DB->FailedTable = t;
            return r;
        }
    }
    return dbrOk;
}

TDBLiteResult TDBLiteDesc::EraseCache() {
    TDBLiteResult result = dbrOk;
    for (TDBLiteTable* t : {TF, TVSH, TASH}) {
        const TDBLiteResult r = t->ClearTable();
        if (result == dbrOk) result = r;
    }
    return result;
}

namespace {

void PutKind(TDBLiteKey256& key, std::uint32_t kind) {
    std::memcpy(key.Bytes.data() + 24, &kind, 4);
}

// Lower-casing works unit by unit, so the folder and the name may be lowered apart.
void AddUnits(TMD5Digester& digester, const UnicodeString& text, bool caseInsensitiveVolume) {
    const UnicodeString units = caseInsensitiveVolume ? text.toLower() : text;
    const auto length = static_cast<std::size_t>(units.size()) * 2;
    // The digest of the UTF-16LE units; no copy on little-endian machines.
    if constexpr (Q_BYTE_ORDER == Q_BIG_ENDIAN) {
        QByteArray bytes(reinterpret_cast<const char*>(units.utf16()), qsizetype(length));
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            std::swap(bytes[i], bytes[i + 1]);
        digester.Add(bytes.constData(), length);
    } else {
        digester.Add(units.utf16(), length);
    }
}

} // namespace

TDBLiteKey256 FileKeyOfPath(const UnicodeString& path, bool caseInsensitiveVolume) {
    return FileKeyOfPath(TMD5Digester(), path, caseInsensitiveVolume);
}

TMD5Digester FolderKeyDigest(const UnicodeString& folder, bool caseInsensitiveVolume) {
    TMD5Digester digester;
    AddUnits(digester, folder + QLatin1Char('/'), caseInsensitiveVolume);
    return digester;
}

TDBLiteKey256 FileKeyOfPath(const TMD5Digester& folder, const UnicodeString& name,
                            bool caseInsensitiveVolume) {
    TMD5Digester digester = folder;
    AddUnits(digester, name, caseInsensitiveVolume);
    TDBLiteKey256 key;
    digester.Finish(key.Bytes.data());
    PutKind(key, 1);
    return key;
}

TDBLiteKey256 FileKeyOfIdentity(std::uint64_t fileIndex, std::uint32_t volumeId) {
    TDBLiteKey256 key;
    for (int i = 0; i < 8; ++i)
        key.Bytes[i] = static_cast<std::uint8_t>(fileIndex >> (8 * i));
    for (int i = 0; i < 4; ++i)
        key.Bytes[8 + i] = static_cast<std::uint8_t>(volumeId >> (8 * i));
    PutKind(key, 2);
    return key;
}

namespace {

// Fixed log lines of the start-up step's own entries.
constexpr int kLineTableRefused = 1458;
constexpr int kLineCacheUnavailable = 1473;

[[noreturn]] void Refuse(int line, const UnicodeString& message, int level) {
    throw ExceptionEx("Main", line, "PrepareDB", message, level, "", -1);
}

void LogTableStats(TDBLiteTable* table, const char* description) {
    QStringList lines;
    table->GetDBStats(lines, true);
    Logs->Log("Main", 1478, "PrepareDB", description, llInit, lines.join("\r\n") + "\r\n", -1, false);
}

// The second paragraph of a message about the tables: the file and the reason.
UnicodeString FailureDetail(const TDBLiteDesc& db) {
    const TDBLiteTable* t = db.DB->FailedTable;
    if (!t) return "";
    return "\r\n\r\n" + t->File->Path + "\r\n" + t->FailureText;
}

void LogFailure(int line, const char* description, const TDBLiteDesc& db) {
    const TDBLiteTable* t = db.DB->FailedTable;
    if (Logs && t)
        Logs->Log("Main", line, "PrepareDB", description, llError,
                  "Table = " + t->Name + "\r\n" + t->File->Path + "\r\n" + t->FailureText, -1, false);
}

UnicodeString ReasonOfErrno(int error) {
    return SysErrorText(error != 0 ? error : ENOTDIR, 0);
}

} // namespace

void PrepareAppDB(std::unique_ptr<TDBLiteDesc>& db, const UnicodeString& workingFolder,
                  const UnicodeString& productTitle) {
    const UnicodeString folder = workingFolder + "/DB";
    errno = 0;
    if (!QDir(folder).exists() && !ForceDirectories(folder)) {
        const int error = errno;
        throw ExceptionEx("Main", 1452, "PrepareDB",
                          "Cannot create Directory\r\n\r\n" + folder + "\r\n" + ReasonOfErrno(error), llError,
                          folder, -1);
    }
    db = std::make_unique<TDBLiteDesc>();
    AppDB = db.get();
    AppDB->DefineTables(folder);
    const TDBLiteResult result = AppDB->OpenOrCreateDB();
    if (result == dbrBadHeader || result == dbrIntegrity) {
        // Another version of a table definition, or a damaged table: recreate only with the user's consent.
        LogFailure(kLineTableRefused, "DB table cannot be used", *AppDB);
        if (LangMessageBox(GetTextFmt1(TextId::kCacheIncompatible, "Corvina"), MB_ICONWARNING, MB_YESNO) !=
            IDYES)
            Refuse(1466, GetTextFmt1(TextId::kProgramWillStop, productTitle), llWarning);
        TDBLiteResult again = AppDB->ClearCache(false);
        if (again == dbrOk) again = AppDB->OpenOrCreateDB();
        if (again != dbrOk) {
            LogFailure(kLineCacheUnavailable, "DB not available", *AppDB);
            Refuse(1463, GetTextFmt1(TextId::kCacheNotAvailable, productTitle) + FailureDetail(*AppDB),
                   llError);
        }
        return;
    }
    if (result != dbrOk) {
        LogFailure(kLineCacheUnavailable, "DB not available", *AppDB);
        // Another of the user's programs has the tables open (one still ending, or running in another
        // session): nothing is wrong with them.
        if (AppDB->DB->FailedTable && AppDB->DB->FailedTable->HeldElsewhere)
            Refuse(1472, GetTextFmt1(TextId::kCacheInUse, productTitle) + FailureDetail(*AppDB), llWarning);
        LangMessageBox(GetTextFmt1(TextId::kCacheProblemDetected, "Corvina") + FailureDetail(*AppDB),
                       MB_ICONERROR, MB_OK);
        Refuse(1471, GetTextFmt1(TextId::kProgramWillStop, productTitle), llError);
    }
    if (Logs && (Logs->LogMask & llInfo)) {
        LogTableStats(AppDB->TF, "DB TF info");
        LogTableStats(AppDB->TVSH, "DB TVSH info");
    }
}
