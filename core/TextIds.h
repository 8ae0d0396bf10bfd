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

// The result tab: caption, panel menu, counters, buttons and the hints of the scan.
constexpr int kResultCaption = 10220;       // "Result %0%"
constexpr int kIdenticalMode = 10390;       // "Identical mode"
constexpr int kSimilarMode = 10392;         // "Similar mode"
constexpr int kContentsIdentical = 10502;   // "The contents must be identical"
constexpr int kImageFiles = 10510;          // "Image files"
constexpr int kSameProportions = 10512;     // "The images must have the same proportions"
constexpr int kSameResolution = 10514;      // "and the same resolution"
constexpr int kRotations = 10516;           // "Include rotations and symmetry"
constexpr int kNegatives = 10518;           // "Include negatives"
constexpr int kVideoFiles = 10524;          // "Video files"
constexpr int kVideoSameDimensions = 10528; // "Videos must have the same dimensions"
constexpr int kAudioFiles = 10530;          // "Audio files"
constexpr int kLevelMaximum = 10542;        // "Maximum"; the name of level n is 10554 - 2n
constexpr int kLevelMinimum = 10554;        // "Minimum"
constexpr int kSensitivity = 10558;         // "Sensitivity"
constexpr int kSameName = 10562;            // "Same name"
constexpr int kSameExtension = 10564;       // "Same extension"
constexpr int kSameDate = 10566;            // "Same date"
constexpr int kSameSize = 10568;            // "Same size"
constexpr int kBytes = 11040;               // "bytes" (its first letter ends a size)
constexpr int kMilliseconds = 11052;        // "ms"
constexpr int kFilesToAnalyze = 11152;      // "Files to analyze:"
constexpr int kFilesToAnalyzeHint = 11153;
constexpr int kGroupsIdentified = 11154; // "Groups identified:"
constexpr int kGroupsIdentifiedHint = 11155;
constexpr int kDuration = 11156; // "Duration:"
constexpr int kDurationHint = 11157;
constexpr int kDuplicates = 11158; // "Duplicates:"
constexpr int kDuplicatesHint = 11159;
constexpr int kDuplVolume = 11160; // "Dupl. Vol:"
constexpr int kDuplVolumeHint = 11161;
constexpr int kGroupNumber = 11170;          // "Group number:"
constexpr int kNumberOfFilesInGroup = 11172; // "Number of files:"
constexpr int kPause = 11182;                // "Pause"
constexpr int kStop = 11184;                 // "Stop"
constexpr int kContinue = 11186;             // "Continue"
constexpr int kSearching = 11240;            // "Searching…"
constexpr int kNoDuplicates = 11241;         // "No duplicates found!"
constexpr int kMasterFile = 11250;           // "Master file"
constexpr int kLegendFault = 11300;          // "Fault"
constexpr int kLegendSymbolicLink = 11302;   // "Symbolic link"
constexpr int kFoldersAnalyzed = 11303;      // "Folders analyzed:"
constexpr int kReducePanel = 11350;          // "Reduce the panel"
constexpr int kEnlargePanel = 11352;         // "Enlarge the panel"
constexpr int kFilterImage = 11450;          // "Filter the image" CR LF "duplicates"
constexpr int kFilterVideo = 11451;
constexpr int kFilterAudio = 11452;
constexpr int kCellsSizeHint = 11460;       // "Modify the thumbnail size"
constexpr int kShowSubGroupsHint = 11462;   // "Display the groups" CR LF "with identical duplicates"
constexpr int kTipManageDuplicates = 11911; // tip 1

} // namespace TextId
