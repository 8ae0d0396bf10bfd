// What the sweep leaves, or puts beside its name, named: in the log and for the command's message.
#include "core/fileops/LeftoverSettle.h"

#include "core/Logs.h"
#include "core/fileops/FileOpsInternal.h"

#include <cerrno>

using namespace nsFileOps;

namespace nsLeftovers {

void NameLeft(TNamed* named, const char* detail, const QByteArray& where, int error) {
    // A folder not found is an answer: the volume answered.
    if (detail == kLeftWaits && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
        detail = kLeftWaitsNotFound;
        error = 0;
    }
    const char* logged =
        detail == kLeftBeside ? "What a killed command left could not go back under its name: it is beside it"
        : detail == kLeftBesideToo
            ? "What a killed command left is under its name, and a second name of the file is beside it"
        : detail == kLeftHiddenNotKnown
            ? "A killed command's hidden folder is not known to be the folder at its name: its line waits"
        : detail == kLeftTargetNotKnown
            ? "What a killed command moved is in a folder not known to be the one it was moved into"
        : detail == kLeftWaitsNotFound
            ? "What a killed command left is in a folder not found where it was put: it waits"
        : detail == kLeftWaits
            ? "What a killed command left is on a volume that cannot be reached or does not answer: it waits"
        : detail == kLeftFolderChanged
            ? "What a killed command left cannot go back: the folder at the path it came from is not known "
              "to be its own; it waits"
        : detail == kLeftNotFound
            ? "The hidden folder a killed command took an entry into is no longer where it was made"
        : detail == kLeftOthersFolderBeside
            ? "Another user's folder that took the name came out at the exchange back: it is beside the name"
        : detail == kLeftOthersFolderStays
            ? "Another user's folder that took the name came out at the exchange back and stays there"
        : detail == kLeftOthersFileBeside
            ? "Another user's file that took the name came out at the exchange back: it is beside the name"
        : detail == kLeftOthersFileStays
            ? "Another user's file that took the name came out at the exchange back and stays there"
        : detail == kLeftHiddenNameTaken
            ? "The hidden folder a killed command took an entry into has lost its name to another folder and "
              "is found under no other: its line waits"
        : detail == kLeftHiddenNotFound
            ? "The hidden folder a killed command took an entry into is found neither where it was made nor "
              "beside its folder: its line waits"
            : "What a killed command left could neither be removed nor go back under its name";
    LogEntry(kSource, kLineLeftNamed, "TLeftoverSweep", logged, llWarning, PathForLog(where), error, false);
    if (!named) return;
    TFileOpStatus status{TFileOpResult::Failed, error, detail};
    status.Where = where;
    named->push_back(std::move(status));
}

// True when an entry at path, or below it, was named already.
bool NamedAt(const TNamed* named, const QByteArray& path) {
    if (!named) return false;
    for (const TFileOpStatus& status : *named)
        if (status.Where == path || status.Where.startsWith(path + "/")) return true;
    return false;
}

void NameWaiting(TNamed* named, const QList<QByteArray>& lines, qsizetype at) {
    bool told = false;
    for (qsizetype i = 0; i <= at && i < lines.size(); ++i) {
        TTakenNote taken;
        bool handOver = false;
        QByteArray list;
        const QList<QByteArray> fields = lines[i].split(' ');
        if (!ReadTakenNote(fields, taken) && !ReadMoveNote(fields, taken, handOver, list)) continue;
        NameLeft(named, kLeftWaits, taken.Hidden, 0);
        told = true;
    }
    if (!told && at >= 0 && at < lines.size())
        NameLeft(named, kLeftWaits, NotedPath(lines[at].split(' ')), 0);
}

} // namespace nsLeftovers
