/*
 * Maps a file name's extension to a media type. The constructor fills Extensions first from the
 * system classification, skipping the exclusion lists, then from the built-in lists, which
 * overwrite. It then copies every entry of up to eight ASCII characters into ShortExtensions under
 * a packed number. GetMediaType looks there first and uses the hash only for longer or non-ASCII
 * extensions. After construction nothing changes.
 */
#include "scan/model/Fileexttype.h"

#include <QMimeDatabase>
#include <QRegularExpression>

#include <array>

namespace {

// The built-in lists, entered after the system's classification.
const char* const kBuiltinImage = ".jpg|.png|.gif|.bmp|.tif|.tiff|";
const char* const kBuiltinVideo = ".mp4|.mov|.avi|.mkv|.divx|.mpeg|.mpg|.wmv|.ts|.vob|";
const char* const kBuiltinAudio = ".wav|.mp3|.wma|.ac3|.m4a|";
// The empty text list adds nothing, so text extensions come only from the system pass.
const char* const kBuiltinText = "";

// Perceived type names, in the order they are tested, for mtImage to mtText.
const std::array<const char*, 4> kPerceivedNames = {"image", "video", "audio", "text"};

// Name i maps to mtImage + i, so kPerceivedNames must follow the enum's order. Matching ignores
// case.
TMediaType PerceivedMediaType(const UnicodeString& perceived) {
    for (std::size_t i = 0; i < kPerceivedNames.size(); ++i)
        if (perceived.compare(QLatin1String(kPerceivedNames[i]), Qt::CaseInsensitive) == 0)
            return static_cast<TMediaType>(mtImage + i);
    return mtUnknown;
}

// Up to eight ASCII characters, one byte each (a name holds no U+0000), lowered on
// request as ExtensionOf lowers them; false for a longer or other text.
bool PackExtension(QStringView extension, bool lower, std::uint64_t& packed) {
    // Each character takes one byte at shift 8*i: for ".jpg", '.' sits in the lowest byte and 'g'
    // at shift 24. Since no byte may be zero, the number also encodes the length, and two
    // different extensions never pack alike.
    if (extension.size() > 8) return false;
    packed = 0;
    for (qsizetype i = 0; i < extension.size(); ++i) {
        char16_t c = extension[i].unicode();
        if (c == 0 || c >= 0x80) return false;
        if (lower && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
        packed |= std::uint64_t(c) << (8 * i);
    }
    return true;
}

bool IsSimpleSuffix(const QString& suffix) {
    // Glob patterns such as "*" or "[ab]" are not plain suffixes, so they are left out.
    static const QRegularExpression wildcard(QStringLiteral("[*?\\[\\]]"));
    return !suffix.isEmpty() && !suffix.contains(wildcard);
}

} // namespace

std::vector<TPerceivedExtension> SystemPerceivedTypes() {
    const QMimeDatabase db;
    std::map<QString, QStringList> claims; // ".ext" -> the MIME types that list it
    for (const QMimeType& type : db.allMimeTypes())
        for (const QString& suffix : type.suffixes())
            if (IsSimpleSuffix(suffix)) claims["." + suffix.toLower()].append(type.name());
    std::vector<TPerceivedExtension> out;
    out.reserve(claims.size());
    for (const auto& [extension, names] : claims) {
        QString name = names.front();
        // Only a suffix claimed by several types asks the database. The dummy name "x" plus the
        // extension lets it choose by extension alone.
        if (names.size() > 1)
            name = db.mimeTypeForFile("x" + extension, QMimeDatabase::MatchExtension).name();
        // "image/jpeg" becomes "image", the form PerceivedMediaType expects.
        out.push_back({extension, name.section('/', 0, 0)});
    }
    return out;
}

TFileExtType::TFileExtType(UnicodeString imageDarkExt, UnicodeString videoDarkExt, UnicodeString audioDarkExt,
                           UnicodeString textDarkExt, const TPerceivedTypeSource& source) {
    const UnicodeString darkExt[4] = {imageDarkExt, videoDarkExt, audioDarkExt, textDarkExt};
    // With an empty source the system pass is skipped and only the built-in lists apply.
    if (source) AddPerceived(source(), darkExt);
    AddExtensions(kBuiltinImage, imageDarkExt, mtImage);
    AddExtensions(kBuiltinVideo, videoDarkExt, mtVideo);
    AddExtensions(kBuiltinAudio, audioDarkExt, mtAudio);
    AddExtensions(kBuiltinText, textDarkExt, mtText);
    // This runs after both passes, so ShortExtensions mirrors the final table. Keys are already
    // lower-case, so they are packed without lowering.
    for (auto it = Extensions.cbegin(); it != Extensions.cend(); ++it) {
        std::uint64_t packed = 0;
        if (PackExtension(it.key(), false, packed)) ShortExtensions[packed] = it.value();
    }
}

// The system's pass: the probe is the lower-cased extension followed by "|".
void TFileExtType::AddPerceived(const std::vector<TPerceivedExtension>& perceived,
                                const UnicodeString* darkExt) {
    for (const TPerceivedExtension& entry : perceived) {
        const UnicodeString extension = entry.Extension.toLower();
        if (!extension.startsWith('.')) continue;
        const TMediaType type = PerceivedMediaType(entry.PerceivedType);
        if (type == mtUnknown) continue;
        // type - mtImage indexes darkExt from 0 for images to 3 for text.
        if (darkExt[type - mtImage].contains(extension + "|")) continue;
        Extensions[extension] = type;
    }
}

// The built-in pass: the probe is the element alone, so ".tiff|" also hides ".tif".
void TFileExtType::AddExtensions(const UnicodeString& list, const UnicodeString& darkExt, TMediaType type) {
    for (const UnicodeString& element : list.split('|', Qt::SkipEmptyParts))
        if (!darkExt.contains(element)) Extensions[element] = type;
}

UnicodeString TFileExtType::ExtensionOf(const UnicodeString& fileName) {
    const qsizetype dot = fileName.lastIndexOf('.');
    // A dot before a later "/" belongs to a folder: "a.d/file" has no extension.
    if (dot < 0 || fileName.indexOf('/', dot) >= 0) return {};
    return fileName.mid(dot).toLower();
}

TMediaType TFileExtType::GetMediaType(const UnicodeString& fileName) const {
    const qsizetype dot = fileName.lastIndexOf('.');
    if (dot < 0 || fileName.indexOf('/', dot) >= 0) return mtUnknown;
    std::uint64_t packed = 0;
    // Packing lowers ASCII, so "IMG.JPG" finds ".jpg". A short extension that is absent gives
    // mtUnknown without asking the hash, since every short key was copied here.
    if (PackExtension(QStringView(fileName).mid(dot), true, packed)) {
        const auto found = ShortExtensions.find(packed);
        return found == ShortExtensions.end() ? mtUnknown : found->second;
    }
    const auto found = Extensions.find(ExtensionOf(fileName));
    return found == Extensions.end() ? mtUnknown : found.value();
}
