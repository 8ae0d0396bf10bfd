// A killed command's record: the kinds of line it holds, each written and
// read back, and the records left unlocked, each read whole and cleared line
// by line on a worker of its own, their waiting lines kept for a later command.
#pragma once

#include "core/fileops/FileOps.h"
#include "core/fileops/FileOpsInternal.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <vector>

namespace nsLeftovers {

// What a sweep leaves or puts beside a name, named for the command's message.
using TNamed = std::vector<TFileOpStatus>;

class TRecordFolders;

// The killed command's record that this thread's sweep is clearing (open for appending), or -1: the
// sweep's own takes are noted there before they act, so that a sweep killed midway is finished by the next.
extern thread_local int SweptRecord;

// The records of the temporaries and private folders.
QByteArray TemporariesFolder();

// What a take's or a move's line notes of each entry beyond its device and inode: the entry, what takes
// its name in exchange or what the target's name held (Other), the private folder or target's folder
// (Place), and the folder that holds the name.
struct TNotedMarks {
    nsFileOps::TIdentity Entry, Other, Place, Folder;
};
// A private folder of the command's kept in a folder a move goes from or to, by which the sweep knows that
// folder: its name when made and its secret (empty: none noted).
struct TOwnMark {
    QByteArray Name, Secret;
    bool Noted() const { return !Secret.isEmpty(); }
};

// Which of a line's entries the command made itself: the others may be copies their volume made on its
// own (nsFileOps::WithoutCopiedMarks), and the folder that holds the name always is the user's.
enum TMadeByCommand : unsigned { kMadeNone = 0, kMadeEntry = 1, kMadeOther = 2, kMadePlace = 4 };
// The marks of a take's or a move's entries as they are now: the entry's where name in dirFd is still
// expected, else from expected alone; other's (null: nothing) likewise, at otherName in otherDirFd; made:
// the TMadeByCommand bits.
TNotedMarks MarksOf(int dirFd, const QByteArray& name, const struct stat& expected, const struct stat* other,
                    int otherDirFd, const QByteArray& otherName, int placeFd, unsigned made);

// A record's line for an entry made: "device inode kind path identity" (whole: its whole identity, else
// what st gives), and for a private folder its secret after.
QByteArray EntryLine(const struct stat& st, const char* kind, const QByteArray& path,
                     const nsFileOps::TIdentity* whole = nullptr, const QByteArray& secret = {});
// A record's line for what is about to be taken out of the name path into hidden, in the private folder
// of lstat place; in: what takes the name in exchange, or null; folder: the lstat of the folder that
// holds the name, which alone takes it back; marks: the whole identities of these.
QByteArray TakenLine(const struct stat& expected, const struct stat* in, const struct stat& place,
                     const QByteArray& hidden, const struct stat& folder, const QByteArray& path,
                     const TNotedMarks& marks, bool putBack = false);
// A record's line for what is about to go from the name path (in the folder of lstat folder) to target,
// in the folder of lstat place: "moved" (one rename within a volume) or "handed" (from a private folder
// of the command's), with what the target's name holds before (null: nothing), the storage folder
// whose list notes the moves ("-": none), and the private folders of the command's kept in the name's
// folder (from) and in the target's (to).
QByteArray MoveLine(const struct stat& expected, const struct stat* before, const struct stat& place,
                    const QByteArray& target, const struct stat& folder, const QByteArray& path,
                    bool handOver, const QByteArray& list, const TNotedMarks& marks, const TOwnMark& from,
                    const TOwnMark& to);

// What a killed command noted before it took an entry out of a name into a private folder of its own.
struct TTakenNote {
    std::uint64_t Device = 0, Inode = 0, Size = 0; // what should come out
    std::int64_t Seconds = 0, Nanoseconds = 0;     // its modification time
    std::uint64_t InDevice = 0, InInode = 0;       // what takes the name in exchange (0: nothing)
    std::uint64_t FolderDevice = 0, FolderInode = 0;
    // The folder that holds the name (0: a line of an earlier version, which did not note it).
    std::uint64_t NameFolderDevice = 0, NameFolderInode = 0;
    // A move's: what the target's name held before its rename (0: nothing, or not noted).
    std::uint64_t BeforeDevice = 0, BeforeInode = 0;
    QByteArray Hidden, Name;  // where it went, and the name it came out of
    bool PutBackOnly = false; // "back": on its way elsewhere, never removed
    // The type, owner and birth time or generation of each (none noted by a line of an earlier version).
    TNotedMarks Marks;
    // A move's: the private folders of the command's in the folder of the name and in the target's folder.
    TOwnMark From, To;
};

// A line of what was taken into a private folder ("out", "back").
bool ReadTakenNote(const QList<QByteArray>& fields, TTakenNote& note);
// A line of a private folder: "device inode folder path identity secret" (an earlier version's without
// its secret, or its identity too); whole and secret, when given, take those (secret empty: none noted).
bool ReadFolderLine(const QList<QByteArray>& fields, std::uint64_t& device, std::uint64_t& inode,
                    QByteArray& path, nsFileOps::TIdentity* whole = nullptr, QByteArray* secret = nullptr);
// A line of an entry made ("folder", "file", "name"), with its identity or without (an earlier version's).
bool IsEntryLine(const QList<QByteArray>& fields, const char* kind);
// A line of a folder made below a target: "device inode path identity" (an earlier version's without its
// identity).
bool IsMadeFolderLine(const QList<QByteArray>& fields);
// A move's line ("moved" or "handed") read as the entry taken out of the name
// (Name) to the target (Hidden) in the folder noted, with the list of the
// storage folder ("" for none); false for any other line.
bool ReadMoveNote(const QList<QByteArray>& fields, TTakenNote& note, bool& handOver, QByteArray& list);
// The path a line notes, to name it by.
QByteArray NotedPath(const QList<QByteArray>& fields);

// One line of a killed command's record, cleared: true once settled, false while it waits.
using TClearLine =
    std::function<bool(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named)>;

// One record's clearing on a worker of its own (LeftoverRecord.cpp).
struct TRecordWork;
// The records left to their workers, to be named by NameRecordsLeft.
using TRecordsLeft = std::vector<std::shared_ptr<TRecordWork>>;

// The records in recordsFolder that no live command holds, each read whole:
// each one's lines are handed to clear, the last noted first, on a worker of
// the record's own; a line whose folder is found nowhere is handed once more
// after the last (a rename racing the looks may have hidden it); the lines
// settled go, those that wait stay in a record for a later command. A record whose worker goes
// kRecordAnswerMs without moving on to its next line (a mount that does not answer, or a slow one) is left
// to it, into left, and the command goes on with its own files; without left, it is named at once as
// NameRecordsLeft names it.
void ClearRecordsOfKilledCommands(const QByteArray& recordsFolder, const TClearLine& clear, TNamed* named,
                                  TRecordsLeft* left = nullptr);
// Waits for the records left to their workers: a record whose worker ended names what it named; one whose
// line under way has not moved on for kRecordSilentMs is on a volume that does not answer, and what it
// notes is named as waiting. left is emptied.
void NameRecordsLeft(TRecordsLeft& left, TNamed* named);

} // namespace nsLeftovers
