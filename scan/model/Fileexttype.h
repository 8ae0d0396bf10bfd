// TFileExtType: which media type a file name stands for, by its extension.
//
// Built once at start-up from two sources: the system's classification of
// extensions (shared-mime-info through QMimeDatabase: image/, video/, audio/
// and text/ types) and the built-in lists of image, video and audio
// extensions, entered afterwards so that they win. Four exclusion lists
// (the "DarkExt" settings) remove extensions from a type; they are searched as
// plain substrings, case-sensitively, as the settings store them.
//
// The program makes one after the settings are loaded and keeps it to its
// end; a scan reaches it through its environment (TScanEnv). Afterwards it is
// only read, by any number of threads at once, without a lock.
#pragma once

#include "platform/Types.h"

#include <QHash>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

// The media type of a file name, of a pool, of a scan item.
enum TMediaType : std::int8_t {
    mtAnyFile = 0, // the any-file pool's type; never produced by the extension table
    mtImage = 1,
    mtVideo = 2,
    mtAudio = 3,
    mtText = 4,    // extension table only; no pool has this type
    mtUnknown = 5, // no extension, or one outside the table
};

// One extension as the system classifies it: ".jpg" and "image".
struct TPerceivedExtension {
    UnicodeString Extension;
    UnicodeString PerceivedType;
};
// Where the system's classification comes from; tests pass a fixed table.
using TPerceivedTypeSource = std::function<std::vector<TPerceivedExtension>()>;

// Every simple "*.ext" suffix of the MIME database whose type is under
// image/, video/, audio/ or text/. A suffix claimed by several types goes
// to the one that QMimeDatabase names for "x.ext".
std::vector<TPerceivedExtension> SystemPerceivedTypes();

class TFileExtType {
public:
    TFileExtType(UnicodeString imageDarkExt, UnicodeString videoDarkExt, UnicodeString audioDarkExt,
                 UnicodeString textDarkExt, const TPerceivedTypeSource& source = SystemPerceivedTypes);
    TFileExtType(const TFileExtType&) = delete;
    TFileExtType& operator=(const TFileExtType&) = delete;

    // mtImage to mtUnknown; never mtAnyFile.
    TMediaType GetMediaType(const UnicodeString& fileName) const;

    // The last extension of a name or path, dot included, lower-cased; "" for none.
    static UnicodeString ExtensionOf(const UnicodeString& fileName);

private:
    void AddPerceived(const std::vector<TPerceivedExtension>& perceived, const UnicodeString* darkExt);
    void AddExtensions(const UnicodeString& list, const UnicodeString& darkExt, TMediaType type);

    QHash<UnicodeString, TMediaType> Extensions;
    // The same entries of up to eight ASCII characters, each packed into one number:
    // looked up for every file a scan walks.
    std::unordered_map<std::uint64_t, TMediaType> ShortExtensions;
};
