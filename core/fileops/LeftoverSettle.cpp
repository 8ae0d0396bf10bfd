// Each line of a killed command's record settled by its kind, record by record.
#include "core/fileops/LeftoverSettle.h"

#include "core/fileops/LeftoverRecord.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/NotedFolder.h"

using namespace nsFileOps;

namespace nsLeftovers {
namespace {

// A line of a private folder ("folder") or of what was taken into one ("out",
// "back"): cleared, and true; false for any other line. settled: false when it waits.
bool ClearNoted(const QList<QByteArray>& fields, TNamed* named, TRecordFolders& record, bool& settled) {
    TTakenNote taken;
    if (ReadTakenNote(fields, taken)) {
        settled = ClearTaken(taken, named, record);
        return true;
    }
    if (ClearMoveNoted(fields, named, record, settled)) return true;
    std::uint64_t device = 0, inode = 0;
    QByteArray path;
    if (!IsEntryLine(fields, "folder")) return false;
    settled = !ReadFolderLine(fields, device, inode, path) || !PathName(path).startsWith(".corvina-") ||
              RemoveLeftFolder(device, inode, path, named, true, record);
    return true;
}

// Clears a line of the temporaries' record: a temporary ("file", "name"), a private folder, or what was
// taken into one.
bool ClearTemporaryLine(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named) {
    bool settled = true;
    if (ClearNoted(fields, named, record, settled)) return settled;
    if (!IsEntryLine(fields, "file") && !IsEntryLine(fields, "name")) return true;
    bool deviceOk = false, inodeOk = false;
    const std::uint64_t device = fields[0].toULongLong(&deviceOk), inode = fields[1].toULongLong(&inodeOk);
    TIdentity whole; // none noted by a line of an earlier version
    if (!deviceOk || !inodeOk || (fields.size() == 5 && !ReadIdentityField(fields[4], whole))) return true;
    return RemoveLeftTemporary(device, inode, fields[2] == "name", QByteArray::fromPercentEncoding(fields[3]),
                               named, record, whole);
}

// Clears a line of the made folders' record: a folder made below a target, or what the sweep noted there.
bool ClearMadeFolderLine(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named) {
    bool settled = true;
    if (ClearNoted(fields, named, record, settled)) return settled;
    if (!IsMadeFolderLine(fields)) return true;
    bool deviceOk = false, inodeOk = false;
    const std::uint64_t device = fields[0].toULongLong(&deviceOk), inode = fields[1].toULongLong(&inodeOk);
    if (!deviceOk || !inodeOk) return true;
    return RemoveLeftFolder(device, inode, QByteArray::fromPercentEncoding(fields[2]), named, false, record);
}

} // namespace

// Removes the temporaries noted in the records that no live command holds,
// the last noted first: a link's private folder goes after the link in it,
// and what was taken out of a name is dealt with before the link that took the name.
void RemoveTemporariesOfKilledCommands(TNamed* named, TRecordsLeft* left) {
    ClearRecordsOfKilledCommands(TemporariesFolder(), ClearTemporaryLine, named, left);
}

// The folders of the records that no live command holds, that are still empty, deepest first; what
// the sweep leaves or puts beside a name is added to named, when given.
void ClearFoldersOfKilledCommands(TNamed* named, TRecordsLeft* left) {
    ClearRecordsOfKilledCommands(MadeFoldersFolder(), ClearMadeFolderLine, named, left);
}

} // namespace nsLeftovers

namespace nsFileOps {

// The folders of the records that no live command holds, that are still empty, deepest first.
void RemoveFoldersOfKilledCommands() {
    nsLeftovers::ClearFoldersOfKilledCommands(nullptr);
}

} // namespace nsFileOps
