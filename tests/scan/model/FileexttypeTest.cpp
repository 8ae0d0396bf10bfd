// The media type of a file name: the system's classification, the built-in
// lists entered after it, and the exclusion lists searched as substrings.
#include "ScanModelTestSupport.h"

#include "scan/model/Fileexttype.h"

#include <gtest/gtest.h>

namespace {

// A fixed stand-in for the system's classification.
std::vector<TPerceivedExtension> FixedSource() {
    return {
        {".psd", "Image"},       // any letter case
        {".TXT", "text"},        // names are lower-cased
        {".ts", "text"},         // the built-in video type wins
        {".tif", "image"},       // entered again by the built-in pass
        {".xyz", "application"}, // not a perceived type
        {"nodot", "image"},      // not an extension
        {".flac", "audio"},      {".webm", "video"}, {".abcdefg", "video"}, // eight characters with the dot
        {".abcdefgh", "audio"},                                             // nine
        {".\u00e9mg", "image"},                                             // not ASCII
    };
}

std::vector<TPerceivedExtension> EmptySource() {
    return {};
}

struct TCase {
    const char* imageDark;
    const char* videoDark;
    bool systemSource;
    const char* file;
    TMediaType expected;
};

const TCase kCases[] = {
    {"", "", true, "photo.JPG", mtImage},
    {"", "", true, "/home/me/Pictures/photo.jpg", mtImage},
    {"", "", true, "photo.jpeg.JPG", mtImage},
    {"", "", true, "README", mtUnknown},
    {"", "", true, "/a.b/c", mtUnknown},   // the only dot is in a folder name
    {"", "", true, ".profile", mtUnknown}, // the whole name is the extension
    {"", "", true, "name.", mtUnknown},
    {"", "", true, "x.psd", mtImage},
    {"", "", true, "notes.txt", mtText},
    {"", "", true, "clip.ts", mtVideo},
    {"", "", true, "x.xyz", mtUnknown},
    {"", "", true, "song.FLAC", mtAudio},
    {"", "", true, "x.webm", mtVideo},
    {"", "", true, "x.ABCDEFG", mtVideo},
    {"", "", true, "x.abcdef", mtUnknown},
    {"", "", true, "x.abcdefgH", mtAudio},
    {"", "", true, "x.abcdefghi", mtUnknown},
    {"", "", true, "x.\u00c9MG", mtImage},
    {"", "", true, "x.\u00e9m", mtUnknown},
    {".psd|", "", true, "x.psd", mtUnknown},
    {".PSD|", "", true, "x.psd", mtImage},  // an upper-case entry excludes nothing
    {".tiff|", "", true, "x.tif", mtImage}, // the system still enters it
    {".tiff|", "", true, "x.tiff", mtUnknown},
    {".tiff|", "", false, "x.tif", mtUnknown}, // ".tif" occurs inside ".tiff|"
    {"", ".ts|", true, "clip.ts", mtText},     // the system's type stays
    {"", "", false, "notes.txt", mtUnknown},
    {"", "", false, "a.jpg", mtImage},
    {"", "", false, "a.mkv", mtVideo},
    {"", "", false, "a.MP3", mtAudio},
};

} // namespace

TEST(FileExtType, MediaTypeTable) {
    for (const TCase& c : kCases) {
        const TFileExtType table(c.imageDark, c.videoDark, "", "",
                                 c.systemSource ? FixedSource : EmptySource);
        EXPECT_EQ(table.GetMediaType(c.file), c.expected)
            << c.file << " image exclusions \"" << c.imageDark << "\" video exclusions \"" << c.videoDark
            << "\" system source " << c.systemSource;
    }
}

TEST(FileExtType, ExtensionOfTakesTheLastDotOfTheName) {
    EXPECT_EQ(TFileExtType::ExtensionOf("Archive.Tar.GZ"), ".gz");
    EXPECT_EQ(TFileExtType::ExtensionOf("/x.y/readme"), "");
    EXPECT_EQ(TFileExtType::ExtensionOf("dir/.profile"), ".profile");
}

// The system pass reads shared-mime-info through Qt; whatever it holds, the
// table builds and the built-in types stand.
TEST(FileExtType, SystemSourceGivesDottedLowerCaseSuffixes) {
    const std::vector<TPerceivedExtension> system = SystemPerceivedTypes();
    bool png = false;
    for (const TPerceivedExtension& e : system) {
        EXPECT_TRUE(e.Extension.startsWith('.')) << e.Extension.toStdString();
        EXPECT_EQ(e.Extension, e.Extension.toLower());
        png = png || (e.Extension == ".png" && e.PerceivedType == "image");
    }
    EXPECT_TRUE(png);
    const TFileExtType table("", "", "", "");
    EXPECT_EQ(table.GetMediaType("a.png"), mtImage);
    EXPECT_EQ(table.GetMediaType("a.ts"), mtVideo);
}
