/*
 * Turns the engine's fixed English reasons into the user's language and joins them into the lines
 * the window shows. One static table pairs each English reason with its text id. ReasonTextId
 * indexes that table once by text, and ReasonText looks a text up there, falling back to the
 * English itself. Composed builds one line from a result, a detail, a detail about a path and a
 * system error number. The three User... functions choose which parts of a file-operation or
 * moved-list status go into that line.
 */
#include "core/fileops/ReasonTexts.h"

#include "core/Lang.h"
#include "core/TextIds.h"

#include <QFile>

#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {

// Joins the parts in a fixed order: the result, then ": " and the detail, then "; " and the
// where-detail, then " (error: system text)". Each part is translated before "%0%" in it is
// replaced by where, decoded as a file name, so a translation must keep "%0%" for the path to
// appear. With result "the operation failed", detail "the file is read-only" and error 13, the
// line reads "the operation failed: the file is read-only (13: …)", where the text after the colon
// is what strerror gives for 13.
UnicodeString Composed(const char* result, const char* detail, int error, const QByteArray& where = {},
                       const char* whereDetail = nullptr) {
    // With no result, the line starts empty, and the detail, if any, begins it without a
    // separator.
    UnicodeString reason = result ? ReasonText(result) : UnicodeString();
    // The ": " goes in only when a result text came first, so a detail shown alone is not led by a
    // stray colon.
    if (detail)
        reason += (result ? QStringLiteral(": ") : QString()) +
                  ReasonText(detail).replace(QLatin1String("%0%"), QFile::decodeName(where));
    // The where-detail is always joined with "; ", whatever came before it; where replaces its
    // "%0%" just as it does in the detail's.
    if (whereDetail)
        reason += QStringLiteral("; ") +
                  ReasonText(whereDetail).replace(QLatin1String("%0%"), QFile::decodeName(where));
    // An error of 0 means no system error was given, and the bracketed number and text are left
    // out entirely.
    if (error != 0)
        reason += QStringLiteral(" (%1: %2)").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
    return reason;
}

} // namespace

// Built on the first call and kept for the program's life, so the returned reference and the
// literal texts it points to stay valid. ReasonTextId keys its index on those same literals.
const std::vector<std::pair<const char*, int>>& ReasonTextTable() {
    using namespace TextId;
    // clang-format off
    static const std::vector<std::pair<const char*, int>> table = {
        {"done", kReasonDone},
        {"the file no longer exists", kReasonVanished},
        {"changed since the scan", kReasonChanged},
        {"the file is read-only", kReasonReadOnly},
        {"the same file as the kept file", kReasonSameFile},
        {"not a regular file", kReasonNotRegular},
        {"the target name is taken", kReasonTaken},
        {"the name cannot be used", kReasonBadName},
        {"the trash refused the file", kReasonNoTrash},
        {"the contents differ from the file in column 1", kReasonDiffers},
        {"the files are on different file systems", kReasonOtherVolume},
        {"the operation failed", kReasonFailed},
        {"cancelled", kReasonCancelled},
        {"no kept copy of the group is left as the scan saw it", kReasonNoKeptCopy},
        {"a hard link would change the file's owner or permissions", kReasonAccess},
        {"a folder of the target belongs to another user or others may write it", kReasonForeignFolder},
        {"another process holds a lock the command needs", kReasonBusy},
        {"an extended attribute could not be read", kReasonXattrRead},
        {"an extended attribute could not be kept", kReasonXattrKept},
        {"it belongs to another user", kReasonOtherUser},
        {"the target folder cannot be found", kReasonTargetNotFound},
        {"the target folder cannot be opened", kReasonTargetNotOpened},
        {"the target's path holds a symbolic link or a file", kReasonTargetPathLink},
        {"an access list cannot be read", kReasonAclUnread},
        {"the access lists differ", kReasonAclDiffer},
        {"the trash folder is a symbolic link", kReasonTrashIsLink},
        {"the trash folder is not a folder", kReasonTrashNotFolder},
        {"the trash folder is not owned by the user", kReasonTrashNotOwned},
        {"others may write the trash folder, or its mode is not 0700", kReasonTrashBadMode},
        {"the trash folder cannot be opened", kReasonTrashNotOpened},
        {"the trash is full or not writable", kReasonTrashFull},
        {"no trash on this volume", kReasonNoVolumeTrash},
        {"the volume's top folder cannot be found", kReasonNoTopFolder},
        {"the trash is on another file system", kReasonTrashOtherFs},
        {"the volume cannot move without replacing", kReasonNoNoReplace},
        {"the trash is inside the entry", kReasonTrashInside},
        {"the entry could not be moved into the trash", kReasonNotMoved},
        {"no free name in the trash", kReasonNoFreeName},
        {"another process holds the trash journal", kReasonJournalHeld},
        {"the volume cannot make the trash folder private", kReasonTrashModeNotSet},
        {"the list of the storage folder is busy", kReasonListBusy},
        {"the list of the storage folder cannot be trusted", kReasonListUntrusted},
        {"the list of the storage folder cannot be used", kReasonListUnusable},
        {"the list is not a regular file", kReasonListNotRegular},
        {"the list belongs to another user", kReasonListOtherUser},
        {"others may write the list", kReasonListWritable},
        {"the list has other links", kReasonListLinks},
        {"the list was replaced again and again", kReasonListReplaced},
        {"another process holds its lock", kReasonLockHeld},
        {"cancelled while waiting for its lock", kReasonLockCancelled},
        {"its lock failed", kReasonLockFailed},
        {"the work ended by an error", kReasonWorkError},
        {"a folder on its path is another user's", kReasonTargetFolderOwner},
        {"a folder on its path lets others rename or remove it", kReasonTargetFolderOpen},
        {"its owner is not the duplicate's", kReasonTargetOwner},
        {"its permissions let others write it", kReasonTargetWritable},
        {"no private folder could be made beside the source", kReasonNoPrivateFolder},
        {"no private folder could be made in the target folder", kReasonNoPrivateFolderInTarget},
        {"the command's private folder could not be noted for a later command to find", kReasonPrivateFolderNotNoted},
        {"the file in column 1 changed while it was linked", kReasonMasterChanged},
        {"the file in column 1 is another user's, or others may write or move it", kReasonSharedTarget},
        {"another entry reached the trash in its place and its name is taken again", kReasonNotPutBack},
        {"the entry lies in a trash folder", kReasonInTrashFolder},
        {"the folder holds a file or folder of another user", kReasonFolderHoldsOthers},
        {"the folder holds a read-only file or folder", kReasonFolderHoldsReadOnly},
        {"the group's kept copies lie inside the folder", kReasonKeptCopiesInside},
        {"a folder inside cannot be read", kReasonFolderUnreadable},
        {"the folder holds more entries than can be checked", kReasonFolderTooLarge},
        {"the folder's subfolders nest deeper than can be checked", kReasonFolderTooDeep},
        {"not the file that was moved there", kReasonNotMovedFile},
        {"the list does not say which file was moved there, and others may write the storage folder", kReasonNotListedWhich},
        {"another file took the source's place and could not be put back: it stays in a hidden folder beside it", kReasonSourceNotPutBack},
        {"the folder holds a mount point", kReasonFolderHoldsMount},
        {"the mount table cannot be read", kReasonMountTableUnreadable},
        {"the entry failed its check in the trash and its name is taken again: it stays in the trash", kReasonRefusedNotPutBack},
        {"others may write the folders made on the file's volume: no private place to take it", kReasonPrivateFolderShared},
        {"another file took the source's place and could not be put back: it stays in the target folder", kReasonMovedNotPutBack},
        {"the file at the list's name holds no entry", kReasonHoldsNoEntry},
        {"its folder is not where the list says", kReasonFolderGone},
        {"a symbolic link or a file stands on the way to its folder", kReasonFolderThroughLink},
        {"its folder may not be searched", kReasonFolderNotSearchable},
        {"its folder cannot be opened", kReasonFolderNotOpened},
        {"it names nothing inside the storage folder", kReasonNamesNothing},
        {"the folder does not allow the rename", kReasonRenameNotAllowed},
        {"the volume is read-only", kReasonVolumeReadOnly},
        {"the volume is full", kReasonVolumeFull},
        {"the name is too long", kReasonNameTooLong},
        {"the link cannot be given the duplicate's owner", kReasonLinkOwner},
        {"the volume cannot exchange two names", kReasonNoExchange},
        {"another file took the duplicate's name and could not be put back: it stays in a hidden folder beside it", kReasonDuplicateNotPutBack},
        {"another file took the name, and the name was taken again before it went back: that file is beside the name as %0%", kReasonPutBeside},
        {"another file took the name, and could not be put back: it stays at %0%", kReasonStaysAt},
        {"left by a command ended midway, it could not go back under its name: it is beside the name as %0%", kReasonLeftBeside},
        {"left by a command ended midway, it is under its name, and a second name of the same file is beside it as %0%", kReasonLeftBesideToo},
        {"left by a command ended midway, it could neither be removed nor go back under its name: it stays at %0%", kReasonLeftStays},
        {"left by a command ended midway on a volume that cannot be reached or does not answer: it waits at %0% for a later command", kReasonLeftWaits},
        {"left by a command ended midway, it was put at %0%, in a folder not found there as the one it was put in: its volume is not mounted there, or the folder there is not known to be that one; a later command looks for it again", kReasonLeftWaitsNotFound},
        {"left by a command ended midway, it was moved to %0%, but the folder there is not known to be the one it was moved into", kReasonLeftTargetNotKnown},
        {"left by a command ended midway, it waits in the hidden folder made as %0%; the folder at that path now is not known to be it, and it is found under no other name beside it: a later command looks for it again", kReasonLeftHiddenNotKnown},
        {"left by a command ended midway, the folder now at the path it came from is not known to be the one it came from: it waits at %0% for a later command", kReasonLeftFolderChanged},
        {"left by a command ended midway, the hidden folder it was taken into is no longer where it was made: it was at %0%", kReasonLeftNotFound},
        {"left by a command ended midway, it waits in the hidden folder made as %0%, which is found neither there nor beside its folder: a later command looks for it again", kReasonLeftHiddenNotFound},
        {"left by a command ended midway, it waits in a hidden folder made in %0%, whose name another folder has now and which is found under no other name there: a later command looks for it again", kReasonLeftHiddenNameTaken},
        {"another user's folder took the name while what a command ended midway took out of it went back, and came out in exchange: it is beside the name as %0%", kReasonLeftOthersFolderBeside},
        {"another user's folder took the name while what a command ended midway took out of it went back, and came out in exchange: it could not be put back and stays at %0%", kReasonLeftOthersFolderStays},
        {"another user's file took the name while what a command ended midway took out of it went back, and came out in exchange: it is beside the name as %0%", kReasonLeftOthersFileBeside},
        {"another user's file took the name while what a command ended midway took out of it went back, and came out in exchange: it could not be put back and stays at %0%", kReasonLeftOthersFileStays},
        {"its name was taken before it went back: it is beside the name as %0%", kReasonRefusedBeside},
        {"it could not go back under its name: it stays at %0%", kReasonRefusedStays},
        {"the volume cannot hold symbolic links", kReasonNoSymbolicLinks},
        {"the symbolic link could not be made beside the duplicate", kReasonSymbolicLinkNotMade},
        {"the hard link could not be made beside the duplicate", kReasonHardLinkNotMade},
        {"the link could not take the duplicate's name", kReasonLinkNotExchanged},
        {"the file was moved, but its time could not be given back after the rename", kReasonTimeNotGivenBack},
        {"the copy's time could not be kept: the copy was removed", kReasonCopyTimeNotKept},
    };
    // clang-format on
    return table;
}

// Returns 0 both for a null text and for an English text the table does not hold; 0 is the "no id"
// answer callers test for.
int ReasonTextId(const char* english) {
    // The index is built once, on the first call, by a lambda run during static initialisation.
    // Its string_view keys point into the table's literals, which never go away.
    static const std::unordered_map<std::string_view, int> ids = [] {
        std::unordered_map<std::string_view, int> map;
        // emplace keeps the first entry on a duplicate key, so if the same English text were
        // listed twice, the earlier id would win.
        for (const auto& [text, id] : ReasonTextTable())
            map.emplace(text, id);
        return map;
    }();
    // Checked before the lookup because a string_view cannot be built from a null pointer.
    if (!english) return 0;
    // The lookup compares text, not pointers: an equal English string from any other literal or
    // buffer finds the same id. The text must be NUL-terminated, since the string_view takes its
    // length from it.
    const auto at = ids.find(english);
    return at == ids.end() ? 0 : at->second;
}

// Two fallbacks lead to the English: the table has no id for the text, or the language gives an
// empty text for that id.
UnicodeString ReasonText(const char* english) {
    const int id = ReasonTextId(english);
    // GetText is asked only for a real id; id 0 goes straight to the empty text and so to the
    // English.
    const UnicodeString text = id != 0 ? GetText(id) : UnicodeString();
    // The English reasons are plain ASCII literals, so reading them as Latin-1 gives the same
    // characters.
    return text.isEmpty() ? QString::fromLatin1(english) : text;
}

// Shows both the result and the detail, e.g. "the operation failed: the target name is taken",
// followed by the where-detail and any system error.
UnicodeString UserFileOpReason(const TFileOpStatus& status) {
    return Composed(FileOpResultText(status.Result), status.Detail, status.Error, status.Where,
                    status.WhereDetail);
}

// Once a Detail is set, the result is left out and the detail stands alone at the start. Without a
// Detail, the result text takes its place, so the line is never empty when the result has a text.
UnicodeString UserFileOpDetail(const TFileOpStatus& status) {
    return Composed(status.Detail ? nullptr : FileOpResultText(status.Result), status.Detail, status.Error,
                    status.Where, status.WhereDetail);
}

// Only a Failed result carries its error number into the line; for every other result the status's
// Error is ignored. No path is passed, so any "%0%" in the detail is replaced by an empty string.
UnicodeString UserMovedListReason(const TMovedListStatus& status) {
    return Composed(MovedListResultText(status.Result), status.Detail,
                    status.Result == TMovedListResult::Failed ? status.Error : 0);
}
