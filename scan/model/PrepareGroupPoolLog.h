// The log entries of file identification: their fixed lines, and the helper
// that writes one only when the log's mask keeps its level.
#pragma once

#include "platform/Types.h"

#include <cstdint>

namespace nsScan {

inline constexpr char kIdentificationSource[] = "PrepareGroupPool";

constexpr int kLineFolderNotListed = 60;   // a folder that cannot be opened or read
constexpr int kLineFolderWalkedTwice = 62; // a folder entered before in this scan
constexpr int kLineFolderTooDeep = 64;     // below kMaxFolderDepth levels
constexpr int kLineEntryNotRead = 66;      // an entry that cannot be looked at (no rights, or gone meanwhile)
constexpr int kLineLinkInsideScan = 68;    // a link to a folder or file that the scan takes by its real path
constexpr int kLineLinkSize = 106;         // a linked file whose target cannot be measured
constexpr int kLineFinalPath = 108;        // a linked file whose final path cannot be resolved
constexpr int kLineNoPool = 112;           // the scan has no pool for the type
constexpr int kLineSameFile = 114;         // another path of a file already handed on
constexpr int kLineTooSmallImage = 143;
constexpr int kLineTooSmallVideo = 150;
constexpr int kLineTooSmallAudio = 157;
constexpr int kLineFinished = 258;
constexpr int kLinePortable = 270;         // a portable-device path, walked for its objects
constexpr int kLineNoTypeTable = 272;      // no media-type table: every file is of no type
constexpr int kLineWalkFailed = 290;       // an exception ended a walk
constexpr int kLineReportFailed = 292;     // an owner's report callback failed
constexpr int kLineLetGoFailed = 294;      // no thread could be made to free an identification let go
constexpr int kLineRealPathSilent = 296;   // the real path of a ticked path does not answer
constexpr int kLineRealPathNoThread = 298; // no thread could be made to read a real path
constexpr int kLineLetGo = 300;            // a walk still at work when its identification is let go
constexpr int kLineNoScan = 340;           // the dialog's scan factory made none
constexpr int kLineCancel = 356;
constexpr int kLineScanNow = 366;
constexpr int kLineNoDevice = 474;

// Milliseconds of a steady clock.
std::uint64_t IdentificationTick();
void LogIdentification(int line, const char* function, const UnicodeString& description, int level,
                       const UnicodeString& dump, int errorCode);

} // namespace nsScan
