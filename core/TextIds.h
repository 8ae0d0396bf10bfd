// The ids of the user texts the program fetches (GetText, GetTextFmt1,
// LangMessageBox), by subsystem. A language table (assets/lang/en.lang, the
// language files) holds the text of each id; the ids are fixed, since every
// language file is numbered the same way.
#pragma once

namespace TextId {

// The language table's own entries.
constexpr int kLanguageMarker = 1;   // "<LANGUAGE>"
constexpr int kApplicationId = 2;    // "<Corvina>"
constexpr int kLanguageName = 4;     // "English"
constexpr int kLanguageVersion = 5;  // version of the table
constexpr int kLanguageRevision = 6; // revision of the table
constexpr int kLanguageDate = 7;     // date of the last revision
constexpr int kCodePage = 8;         // code page of the table's texts
constexpr int kPrimaryLanguage = 10; // primary language id

// Message box captions, chosen by the box's icon.
constexpr int kCaptionError = 100;
constexpr int kCaptionWarning = 101;
constexpr int kCaptionInformation = 102;
constexpr int kCaptionQuestion = 103;

// Program entry.
constexpr int kUnexpectedError = 10110; // "An unexpected error occurred during program execution."

// Start-up of the tables (the memory cache).
constexpr int kCacheNotAvailable = 10130;    // "Memory cache not available ..."
constexpr int kCacheIncompatible = 10132;    // "... Delete the cache?" (%0% the product name)
constexpr int kProgramWillStop = 10133;      // "%0% will stop."
constexpr int kCacheProblemDetected = 10137; // "A problem has been detected with the memory cache ..."

// The folder tree: its fixed nodes and its menu.
constexpr int kTreeRoot = 11000;            // "Desktop" (the hidden root)
constexpr int kTreeComputer = 11001;        // "Computer"
constexpr int kTreeNetwork = 11002;         // "Network"
constexpr int kTreeLibraries = 11003;       // "Libraries"
constexpr int kTreeExternalDevices = 11004; // "External devices"
constexpr int kFolderDesktop = 11030;       // "Desktop"
constexpr int kFolderDocuments = 11031;     // "Documents"
constexpr int kFolderPictures = 11032;      // "Pictures"
constexpr int kFolderMovies = 11033;        // "Movies"
constexpr int kFolderMusic = 11034;         // "Music"
constexpr int kFolderDownloads = 11035;     // "Downloads"
constexpr int kTreeOpenFolder = 11201;      // "Open in the file manager"
constexpr int kTreeRefresh = 11209;         // "Refresh"

// The file identification dialog.
constexpr int kIdentificationCaption = 11500;    // "Identification of files to analyze…"
constexpr int kNumberOfFiles = 11520;            // "Number of files:"
constexpr int kNumberOfFilesHint = 11521;        // "This number depends on the folders previously checked"
constexpr int kIdentificationCancel = 11530;     // "Cancel"
constexpr int kIdentificationCancelHint = 11531; // "Completely cancel the duplicate search"
constexpr int kIdentificationSearch = 11532;     // "Search"
constexpr int kIdentificationSearchHint = 11533; // "Start the search now with the files already identified"

} // namespace TextId
