// How the sweep settles each line of a killed command's record: what a
// command made is removed where no one else can swap it, what it took out of
// a name or moved is removed as noted, listed or put back, and what is left
// (or put beside its name) is named for the command's message.
#pragma once

#include "core/fileops/LeftoverRecord.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>
#include <sys/stat.h>

namespace nsLeftovers {

class TRecordFolders;
struct TNotedFolder;

using TLeftoverCheck = std::function<bool(const struct stat& st)>;

inline constexpr char kLeftBeside[] =
    "left by a command ended midway, it could not go back under its name: it is beside the name as %0%";
inline constexpr char kLeftStays[] =
    "left by a command ended midway, it could neither be removed nor go back under its name: it stays at %0%";
// clang-format off
inline constexpr char kLeftBesideToo[] =
    "left by a command ended midway, it is under its name, and a second name of the same file is beside it as %0%";
inline constexpr char kLeftWaitsNotFound[] =
    "left by a command ended midway, it was put at %0%, in a folder not found there as the one it was put in: its volume is not mounted there, or the folder there is not known to be that one; a later command looks for it again";
inline constexpr char kLeftTargetNotKnown[] =
    "left by a command ended midway, it was moved to %0%, but the folder there is not known to be the one it was moved into";
inline constexpr char kLeftHiddenNotKnown[] =
    "left by a command ended midway, it waits in the hidden folder made as %0%; the folder at that path now is not known to be it, and it is found under no other name beside it: a later command looks for it again";
inline constexpr char kLeftWaits[] =
    "left by a command ended midway on a volume that cannot be reached or does not answer: it waits at %0% for a later command";
inline constexpr char kLeftFolderChanged[] =
    "left by a command ended midway, the folder now at the path it came from is not known to be the one it came from: it waits at %0% for a later command";
inline constexpr char kLeftNotFound[] =
    "left by a command ended midway, the hidden folder it was taken into is no longer where it was made: it was at %0%";
inline constexpr char kLeftHiddenNotFound[] =
    "left by a command ended midway, it waits in the hidden folder made as %0%, which is found neither there nor beside its folder: a later command looks for it again";
inline constexpr char kLeftHiddenNameTaken[] =
    "left by a command ended midway, it waits in a hidden folder made in %0%, whose name another folder has now and which is found under no other name there: a later command looks for it again";
inline constexpr char kLeftOthersFolderBeside[] =
    "another user's folder took the name while what a command ended midway took out of it went back, and came out in exchange: it is beside the name as %0%";
inline constexpr char kLeftOthersFolderStays[] =
    "another user's folder took the name while what a command ended midway took out of it went back, and came out in exchange: it could not be put back and stays at %0%";
inline constexpr char kLeftOthersFileBeside[] =
    "another user's file took the name while what a command ended midway took out of it went back, and came out in exchange: it is beside the name as %0%";
inline constexpr char kLeftOthersFileStays[] =
    "another user's file took the name while what a command ended midway took out of it went back, and came out in exchange: it could not be put back and stays at %0%";
// clang-format on

// Names what the sweep leaves (or puts beside its name) at where: in the log, and for the command's message.
// Waiting on a volume that cannot be reached is said only of one that did not answer: where the folder's
// look answered that nothing is there (ENOENT, ENOTDIR, ELOOP), the words say the folder is not found there.
void NameLeft(TNamed* named, const char* detail, const QByteArray& where, int error);
// True when an entry at path, or below it, was named already.
bool NamedAt(const TNamed* named, const QByteArray& path);
// Names what a record still waiting for a volume notes from its first line
// to the line under way at: what the lines took out of names, where it waits,
// or else the path of the line under way.
void NameWaiting(TNamed* named, const QList<QByteArray>& lines, qsizetype at);

// Removes the leftover name of the folder parent only where no one else can
// swap it: in parent itself when no one else may write that (the runner's,
// with no write for group or others: a link's private folder, the runner's
// own folders), else once it is taken into a private folder made beside it. There
// it must still be what was noted (isLeftover), or it goes back under its name,
// or beside it (named). seen: the leftover as the sweep found it by its name.
// True when it was removed.
bool RemoveWhereNoOneElseMay(int parent, const QByteArray& name, const struct stat& seen,
                             const TLeftoverCheck& isLeftover, int removeFlags, TNamed* named);
// Removes the folder a killed command made at path, while it is still that
// folder (device and inode, wherever its parent holds it now), the runner's and
// empty. A private folder of the command's (privateFolder) that is not empty is
// named. False when it cannot be reached, or is found nowhere while an entry
// taken into it waits: its line waits for a later command.
bool RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path, TNamed* named,
                      bool privateFolder, TRecordFolders& record);
// Removes the temporary a killed command noted at path while it is still the
// file made (device and inode, and what whole notes besides), a file or link of the runner's with a
// temporary's name, and, being another name of an existing file, not its last.
// Anything else there is left, and named. False when its folder cannot be
// reached, or is found nowhere while an entry taken into it waits: its line
// waits for a later command.
bool RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path,
                         TNamed* named, TRecordFolders& record, const nsFileOps::TIdentity& whole = {});

// What a killed command took out of a name into its private folder: removed
// when it is as noted, else put back into the folder it came from. False when
// that folder, or the one it came from, cannot be reached, or another folder
// has the path of the one it came from, or a private folder it is in is found
// nowhere (or only a folder not known to be it), even at the record's last
// look: the line waits for a later command,
// and the entry is named where it waits (by its private folder as made).
bool ClearTaken(const TTakenNote& note, TNamed* named, TRecordFolders& record);
// What a killed command noted before a move's rename ("moved") or hand-over
// ("handed"): what landed at the target as noted is listed, and a hand-over's
// name left in its private folder removed while it is another name of that
// file (by its number, or where the volume numbers each name apart, by all
// its attributes, its links and its bytes); a hand-over's file that the user
// renamed in the target is found there so, and stays (a target folder the
// user renamed within its parent is the one there that holds the private
// folder kept in it); what the target held before the rename stays; anything else that a move's rename
// took there goes back under its name (as a taken entry put back), and a
// hand-over that did not land leaves its entry to the line that took it into
// the private folder. True for such a line; settled: false when the target's
// folder cannot be reached and the entry may wait there.
bool ClearMoveNoted(const QList<QByteArray>& fields, TNamed* named, TRecordFolders& record, bool& settled);

// Removes the temporaries noted in the records that no live command holds,
// the last noted first: a link's private folder goes after the link in it,
// and what was taken out of a name is dealt with before the link that took the name.
void RemoveTemporariesOfKilledCommands(TNamed* named, TRecordsLeft* left = nullptr);
// The folders of the records that no live command holds, that are still empty, deepest first; what
// the sweep leaves or puts beside a name is added to named, when given. left: as
// ClearRecordsOfKilledCommands.
void ClearFoldersOfKilledCommands(TNamed* named, TRecordsLeft* left = nullptr);

} // namespace nsLeftovers
