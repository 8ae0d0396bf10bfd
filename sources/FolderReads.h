// The folder tree's reads of the disk, off the window's thread.
//
// opendir, readdir and stat wait for as long as a mount's server pleases: a
// NAS that answers statfs and then stops, or one that hangs on readdir, holds
// the asking thread for good. So a folder is read on a worker (TBoundedReads),
// and a folder whose worker is still in the system gets no second one: a new
// request waits on the same answer, which may cover less than it asks (Covers
// says). The caller waits up to a bound of its choice; an answer that comes
// later reaches the caller's callback on the GUI thread while the callback's
// context lives. A read still silent kFolderAnswerMs after its worker started
// is logged once ("Cannot list the folder.", "(the volume does not answer)").
#pragma once

#include "sources/FolderListing.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

// How long the window waits for a folder's read: an ordinary local folder answers well within it.
constexpr int kFolderWaitMs = 150;
// How long a folder has to answer before it is logged as one whose volume does not.
constexpr int kFolderAnswerMs = 1000;

using TFolderClock = std::chrono::steady_clock;

// The end of the window's wait for a read asked now.
inline TFolderClock::time_point FolderWaitEnd() {
    return TFolderClock::now() + std::chrono::milliseconds(kFolderWaitMs);
}

struct TFolderAsk {
    QByteArray Path;
    bool StatOnly = false; // only whether Path is a folder (links followed)
    bool Files = false;    // the files too, a stat each
    // Names of subfolders that must still be folders (links followed): those the listing does not show are
    // looked up.
    std::vector<QByteArray> Check;
    const char* Function = "ListFolder"; // the name the log gives
};

struct TFolderAnswer {
    int Error = 0;         // the errno of opening the folder
    bool IsFolder = false; // StatOnly: Path is a folder
    // Every subfolder a listing may take (TakesFolder with hidden folders and links allowed), links marked.
    std::vector<TListedEntry> Folders;
    std::vector<TListedEntry> Files;
    std::shared_ptr<const TFolderAsk> Asked;
    std::vector<QByteArray> Gone;   // the names of Check that are no folder now
    mutable bool ErrorTold = false; // the GUI thread logged Error (an answer may serve several asks)
};

using TFolderAnswerPtr = std::shared_ptr<const TFolderAnswer>;
using TLateFolderAnswer = std::function<void(const TFolderAnswerPtr&)>;

// The answer to ask if it comes before until; else null, and late has it on the
// GUI thread when it comes, while context lives (without context nothing is
// told later). *joined: the answer is that of a read asked earlier.
TFolderAnswerPtr ReadFolder(const std::shared_ptr<const TFolderAsk>& ask, TFolderClock::time_point until,
                            QObject* context, TLateFolderAnswer late, bool* joined = nullptr);
// Whether answer says all that ask wants (a folder that does not open says all there is).
bool Covers(const TFolderAnswer& answer, const TFolderAsk& ask);
// The folder's volume is silent: logged as a read that does not answer is.
void LogSilentFolder(const char* function, const UnicodeString& path);
// The workers still in the system.
int RunningFolderReads();
