// What a command leaves for the next one when it is killed, and how the next
// one clears it.
//
// A hidden temporary name beside the user's files (a link about to replace a
// duplicate, a copy where a volume refuses O_TMPFILE, a symbolic link copied)
// and the private folder a command's links wait in (one beside each folder of
// duplicates, kept until the command ends) are noted just after they are made
// in a record of the runner's data folder ("temporaries/.corvina-made-*", a
// line "device inode file|name|folder path identity" each) that stays locked while the
// command lives and is emptied, but for the kept folders' lines, whenever no
// temporary stands: each line is written once and taken back once (cut off, or
// blanked where a kept folder's line follows it), so that a command's work on
// its record grows with its files alone; the folder's path is read from
// /proc/self/fd. A kept folder holds no descriptor between its uses: it is
// found again in its folder by its secret. One that cannot be made or noted
// for lack of descriptors or room refuses the act that needs it, and what was
// made of it goes at once; where the runner has no record at all for another
// reason (a data folder it may not write), the command goes on un-noted, as
// the log says. The next command removes, the last noted
// first, the temporaries of a record found unlocked (a killed command's) that are still the file made, the
// runner's, and, for a hard link's, not the last name of its file, then their folders that are still those
// folders and empty. A user's file with a name alike is never in a record.
//
// The folders a move or a copy recreates below its target (core/fileops/EntryMove.h)
// are noted, before the file goes in, in a record of the runner's data folder
// ("made-folders/.corvina-made-*", a line "device inode path identity" each)
// that stays locked (flock) while the command
// lives; a record found unlocked was left by a killed command, and the next
// command into a target removes those of its folders that are still the same
// folder (its whole identity), the runner's and empty, deepest first; one not
// found by its number where a folder stands at its path, on a volume numbered
// again, is left as it is. A user's own folder is never in a record.
//
// A leftover is looked at by its name first, but removed only where no one
// else can swap it (core/fileops/EntryAct.h): in its folder when no one else may
// write that (the runner's, no write for group or others), else once taken with one rename into a private
// folder made beside it, and checked there again (device, inode, owner, kind,
// and for a hard link's temporary its other names); anything else goes back
// under its name (RENAME_NOREPLACE), or beside it under a free name when its
// name was taken meanwhile, or stays in that hidden folder when even that fails.
//
// What a command takes out of a user's name into a private folder of its own
// (the duplicate a link's exchange hands back, the source of a move across
// volumes on its way out) is noted before the act, with the private folder
// made for it (".corvina-gone-*"): a line "device inode out size mtime-seconds
// mtime-nanoseconds in-device in-inode folder-device folder-inode hidden-path
// name-path name-folder-device name-folder-inode entry-identity in-identity
// folder-identity name-folder-identity" giving what should come out,
// what goes in its place (0 0: nothing), the private folder and the folder that
// holds the name. The next command removes what is there as noted; puts
// anything else (an editor's save made just before the act) back under its
// name, by exchange where the name holds what the command put there, else
// with RENAME_NOREPLACE, or beside the name under a free name when it is
// taken; and where it can do none of these, leaves it and names it. It puts
// back only into the folder the entry came from, open with no link followed:
// the noted one (its device as the volume is numbered now), or, where a line
// of an earlier version notes none or the volume numbered its inodes again, a
// folder that no one else may write, the runner's or the entry's owner's;
// where another folder has that path, the entry waits where it is, named, until
// its own folder is back there. An entry
// on its way elsewhere through such a folder (a move within a volume without
// RENAME_NOREPLACE) is noted as "back": the sweep only ever puts it back. Every
// entry left or put beside is logged and kept for the command's message
// (Left), and so is a private folder found not empty: no record is dropped
// with a user's entry hidden and unnamed.
//
// Every move is noted before it lands: a move within one volume notes, before
// its rename, what it takes and the target it puts it at ("moved"), and a
// move through a private folder notes, before it hands the entry checked there
// to its target by a link and an unlink (or a plain rename), that hand-over
// ("handed"), each with the storage folder whose list notes the command's moves
// (core/fileops/MovedList.h), if any, what the target's name held before (a rename
// with no replace never takes that), the folder that holds the source's
// name and the private folders kept in the source's and target's folders. The next command lists what landed
// at the target as noted (device, inode, size, modification time; a hand-over's: the same device and inode)
// and removes a hand-over's other name in the private folder; what the target held before stays as it is;
// anything else the rename took to the target goes back under its name, beside it, or is named. A rename that
// took nothing takes its line back. A line of an earlier version, shorter by
// the fields added since, is still read.
//
// The command's own folders are known by what only the command put in them,
// never by the numbers a volume gives out (a share mounted again may give
// another device number, or the same, and new inode numbers, which anyone who
// makes files there may steer). Each private folder is given a secret before
// it is noted (core/fileops/EntryAct.h: random bytes in a file of the runner's
// in the folder, 0700), and its line notes the secret after its identity. A
// folder of the runner's that holds the secret in a file of the runner's is
// that private folder, wherever it now is in its parent and whatever its
// device, inode numbers, marks or the group that may write the parent: no one
// else can read or write in it, remove it while it holds the secret, nor move
// it to another parent (opened to others since, by the runner, it gives
// nothing back and its lines wait). It is looked for under its name, then
// among the runner's folders in its parent, then under its name in the folders
// beside its parent on its volume (the parent renamed); of the runner's own
// copies, the one of its noted number, else none. A folder without the secret
// is never it, however numbered. One found nowhere is named by the folder it was made in,
// its line waits, and it is never settled as "nothing came out". What it holds
// at the hidden name is the command's, and goes back into the folder that now
// holds the private folder (made beside the name): under its name, or beside
// it and named; only what is there as noted by its numbers, size and time is
// removed as the act's end. Every folder a move may have to go back to is
// known the same way: before a move's rename or hand-over, a private folder
// of the command's is kept in its source's folder and in its target's (one
// per folder for the whole command, removed at its end wherever it was renamed
// in its folder or its folder beside its path; one found nowhere then keeps
// its line for the next command; a move that cannot have both is refused), and the move's line
// notes both by name and secret. The folder at the target's path is the
// target only while it holds that private folder; there what the move put is
// known by its type, owner, size and time where its numbers changed, listed,
// and anything else goes back into the folder at the source's path only while
// that holds its own private folder (from a target others may write, only an
// entry of the taken one's owner; what the target's name held before stays).
// In a private folder found by its secret, a temporary of the command's is
// known by its random name. A private folder's secret goes last, when nothing
// else is in it.
//
// An entry a line notes is known by its whole identity: its device and inode
// number, and an identity field "type:owner:mark:a:b" (its S_IFMT type, its
// owner, and its birth time from statx, mark "b", a and b the seconds and
// nanoseconds; else its generation, FS_IOC_GETVERSION, mark "g"; else "n";
// on an overlay, what the command did not make itself is noted with neither:
// a copy-up keeps the inode number and gives the copy new ones): whatever
// differs from it is not the noted entry, however numbered. A folder at an
// entry's name is never the entry. A line written by an earlier version,
// without secrets, is read by the rules that came before: its folders by
// their numbers and marks (where the volume gives neither, only a folder of
// the runner's alone, or one holding the command's private folder found so;
// a private folder found by its random name alone, on a volume numbered again,
// only once it holds what the record notes in it), its entries by device and
// inode alone where it notes no identity. A hand-over killed between its link
// and its unlink whose target is not known to be its folder has its link there
// taken back (where no one else can swap it, while it is still another name of
// the entry), and the entry goes back from the private folder.
//
// A record is read whole, however long, and kept until every line in it is
// settled. A noted folder of an earlier version's line is found again under its
// name, or renamed within its parent, by its inode on its parent's volume (the
// noted device stands for the one its parent has now), and counts once it is
// found to hold what the record notes there; one whose parent was renamed
// within its own parent is found there by its name and inode, and what goes
// back from it goes into that parent, never into a folder made since under the
// old path. Where many noted folders share their parent's parent, each folder
// there is listed once per look for all of them, not searched once for each:
// the settling grows with the leftovers, not with their square. A line whose folder cannot be
// reached (its volume absent, its server dead) waits in a new record written
// in the old one's place, and its entry is named where it waits; a folder found
// nowhere on a volume that answers is named where it was made, as no longer
// there. A put-back by a link and an unlink killed between the two is
// finished: the name holds the entry. Each record is cleared on a
// worker of its own: one that goes half a second without moving on to its next line (a mount that does not
// answer, or answers slowly) is left to that worker, which holds its lock and settles it when
// the mount answers, and the command goes on. When the command tells what was left (Left), such a record
// is waited for: once its worker ends, what it named is told; what a record whose line has not moved on
// for five seconds notes is named as waiting on a volume that does not answer.
#pragma once

#include "core/FileLock.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOps.h"

#include <QByteArray>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace nsLeftovers {
struct TRecordWork;
struct TOwnMark;
} // namespace nsLeftovers

// Where a line was written in a command's record, to take it back.
struct TNoteMark {
    off_t Offset = -1;
    off_t Size = 0;
};

// A command's record in the runner's data folder (the folders one target
// made, the temporaries a command made): locked from its making until it is
// removed, so that a record found unlocked was left by a killed command.
struct TCommandRecord {
    ~TCommandRecord();
    TFd Fd;
    std::unique_ptr<TFileLockGuard> Lock;
    QByteArray Path;
};

// One per command, shared by its jobs.
class TLeftoverSweep {
public:
    TLeftoverSweep();
    ~TLeftoverSweep();
    TLeftoverSweep(const TLeftoverSweep&) = delete;
    TLeftoverSweep& operator=(const TLeftoverSweep&) = delete;

    // Before a temporary is made: removes once the temporaries that killed
    // commands noted, and makes this command's record.
    void BeforeTemporary();
    // Clears once what killed commands noted, without a record of this command's.
    void SweepKilledCommands();
    // Notes, before the act, that what is in the folder dirFd as name (of
    // lstat expected: device, inode, size, modification time) is about to be
    // taken into the private folder placeFd as hiddenName; in: what takes the
    // name in exchange (null: nothing); putBack: it is on its way elsewhere, and
    // the sweep puts it back whatever it is, never removes it ("back").
    // Failed where it could not be noted for lack of descriptors or room, or in a record that could not
    // take it: a kill after the act would leave the entry hidden, so the act is refused.
    TFileOpStatus NoteTaken(int dirFd, const QByteArray& name, const struct stat& expected,
                            const struct stat* in, int placeFd, const QByteArray& hiddenName,
                            bool putBack = false);
    // Notes the private folder name just made in dirFd, with its secret, for one job: done with its
    // temporaries. Failed (kPrivateFolderNotNoted) where it could not be noted for lack of descriptors or
    // room, or in a record that could not take it: the act that needs it is refused.
    TFileOpStatus NotePrivateFolder(int dirFd, const QByteArray& name, const QByteArray& secret);
    // The storage folder whose list notes this command's moves (the next command lists there what a
    // killed move left as noted), kept by its real path.
    void ListMovesIn(const QByteArray& folder);
    // Notes, before the rename, that what is in the folder dirFd as name (of
    // lstat expected) is about to go to toName in the folder toDir: a move
    // within a volume ("moved"), or handOver: the hand-over of an entry checked
    // in a private folder of the command's ("handed"). Returns where the line went.
    TNoteMark NoteMove(int dirFd, const QByteArray& name, const struct stat& expected, int toDir,
                       const QByteArray& toName, bool handOver);
    // Takes back the line at mark when nothing was written after it: its rename took nothing.
    void Unnote(const TNoteMark& mark);
    // Keeps the record's lines standing until a matching TemporaryDone (a move's, until its list note).
    void HoldNotes();
    // The volumes' facts found during this command.
    TVolumeFacts& Volumes();
    // What the sweeps left or put beside a name and named (the reasons, each with Where). A killed
    // command's record left to its worker (its volume slow to answer) is waited for first, until it
    // ends or its volume has not answered for a while.
    std::vector<TFileOpStatus> Left() const;
    // Notes the temporary just made as name in the folder dirFd; otherName: it
    // is another name of an existing file (a hard link).
    void NoteTemporary(int dirFd, const QByteArray& name, bool otherName);
    // The private folder (core/fileops/EntryAct.h) beside the entries of the folder
    // dirFd that this command's temporaries there wait in, open for the caller
    // (it stands when the object goes): made and noted ("folder") at the first
    // call for that folder, else found again there by its secret (made again
    // where it is gone); removed when the command ends while it is still that
    // folder and empty. Null with the reason in status when none can be made
    // or noted (the one made then goes at once). seen: dirFd's fstat, when the caller has it.
    std::unique_ptr<TPrivateFolder> KeptFolder(int dirFd, TFileOpStatus& status,
                                               const struct stat* seen = nullptr);
    // Removes the kept private folders that are still those folders and empty (the destructor does it
    // too); one found nowhere keeps its line for the next command.
    void EndCommand();
    // The private folder kept beside the entries of dirFd is of no more use to the command (its volume
    // refused what it was made for): removed now while it is still that folder and empty.
    void DropPrivateFolderBeside(int dirFd);
    // A noted temporary has its final name or is gone.
    void TemporaryDone();
    // Removes the empty folders that killed commands made below their targets, once.
    void SweepMadeFolders();

private:
    // keep: the line stays until the command ends (a private folder of the whole command), else it is a
    // temporary's, standing until TemporaryDone. Where the line went (Offset -1: nowhere, errno set).
    TNoteMark Note(int dirFd, const QByteArray& name, const char* kind, bool keep = false,
                   const QByteArray& secret = {});
    // Writes a line (empty: it could not be made, errno set) to the record.
    TNoteMark WriteLine(const QByteArray& line, const QByteArray& path, bool keep);
    // The private folder kept in the folder dirFd (of fstat seen, when given), by name and secret: the one
    // known, else made.
    nsLeftovers::TOwnMark KeptMark(int dirFd, const struct stat* seen);
    // Done where the line was written, or where the runner has no record at all for a reason other than
    // a lack of descriptors or room; else the refusal, with errno as the write left it.
    TFileOpStatus NotedOrRefused(const TNoteMark& line, const char* detail = kPrivateFolderNotNoted);
    // Overwrites a line of the record with blanks, which no sweep reads as anything.
    void Blank(const TNoteMark& mark);

    mutable std::mutex Lock;
    mutable std::vector<TFileOpStatus> Named;
    // The killed commands' records left to their workers, named by the next Left.
    mutable std::vector<std::shared_ptr<nsLeftovers::TRecordWork>> RecordsLeft;
    bool MadeFoldersSwept = false;
    bool TemporariesSwept = false;
    bool RecordTried = false;
    int Standing = 0; // temporaries noted and not done
    std::unique_ptr<TCommandRecord> Temporaries;
    int RecordError = 0; // why the record could not be made
    // The record is emptied down to KeptEnd, the end of the last kept folder's line; the temporaries'
    // lines written since (Since) go with it, and those written before a kept folder's line (Trapped)
    // are blanked then. Each line is written once and taken back once, whatever the number of folders.
    off_t KeptEnd = 0;
    std::vector<TNoteMark> Since, Trapped;
    // A private folder kept in a folder for the whole command, found again by its secret: no descriptor
    // is held for it between its uses.
    struct TKept {
        QByteArray Parent; // the path of the folder it was made in
        QByteArray Name, Secret;
        ino_t Inode = 0;
        TNoteMark Line; // its line in the record
    };
    std::map<std::pair<dev_t, ino_t>, TKept> Kept; // by the device and inode of the folder it is in
    QByteArray MovesList;                          // the storage folder whose list notes the moves, or empty
    std::unique_ptr<TVolumeFacts> Facts;
};

// A hidden temporary name beside the user's files, noted in its command's
// record from just after it is made until it has its final name or is gone.
class TTemporaryNote {
public:
    // Removes first what killed commands left; sweep null: the call stands for a command of its own.
    explicit TTemporaryNote(TLeftoverSweep* sweep) : Sweep(sweep ? sweep : &Own.emplace()) {
        Sweep->BeforeTemporary();
    }
    ~TTemporaryNote() {
        for (; Noted > 0; --Noted)
            Sweep->TemporaryDone();
    }
    TTemporaryNote(const TTemporaryNote&) = delete;
    TTemporaryNote& operator=(const TTemporaryNote&) = delete;
    void Made(int dirFd, const QByteArray& name, bool otherName) {
        Sweep->NoteTemporary(dirFd, name, otherName);
        ++Noted;
    }
    // The command's private folder kept in the folder dirFd (TLeftoverSweep::KeptFolder), open while
    // this note lives.
    TPrivateFolder* PrivateFolderBeside(int dirFd, TFileOpStatus& status);
    void DropPrivateFolderBeside(int dirFd);
    // The private folder name just made in dirFd, with its secret, for this job
    // (TLeftoverSweep::NotePrivateFolder).
    TFileOpStatus MadeFolder(int dirFd, const QByteArray& name, const QByteArray& secret) {
        ++Noted;
        return Sweep->NotePrivateFolder(dirFd, name, secret);
    }
    // What is about to be taken out of a name (TLeftoverSweep::NoteTaken).
    TFileOpStatus Taking(int dirFd, const QByteArray& name, const struct stat& expected,
                         const struct stat* in, int placeFd, const QByteArray& hiddenName,
                         bool putBack = false) {
        ++Noted;
        return Sweep->NoteTaken(dirFd, name, expected, in, placeFd, hiddenName, putBack);
    }
    // What is about to go to a target (TLeftoverSweep::NoteMove).
    TNoteMark Moving(int dirFd, const QByteArray& name, const struct stat& expected, int toDir,
                     const QByteArray& toName, bool handOver = false) {
        ++Noted;
        return Sweep->NoteMove(dirFd, name, expected, toDir, toName, handOver);
    }
    void Unnote(const TNoteMark& mark) { Sweep->Unnote(mark); }
    // The record's lines stand until this note goes.
    void Hold() {
        Sweep->HoldNotes();
        ++Noted;
    }
    TVolumeFacts& Volumes() { return Sweep->Volumes(); }

private:
    std::optional<TLeftoverSweep> Own;
    TLeftoverSweep* Sweep;
    int Noted = 0;
    // The kept private folders this note opened, by the device and inode of the folder each is in.
    std::vector<std::pair<std::pair<dev_t, ino_t>, std::unique_ptr<TPrivateFolder>>> Held;
};

namespace nsFileOps {

// The records of the folders that targets made.
QByteArray MadeFoldersFolder();
// A new record in folder, locked before it takes its name; null (errno set) when none can be made.
std::unique_ptr<TCommandRecord> NewRecord(const QByteArray& folder);
void LogMadeNotNoted(const QByteArray& path, int error);
// The folders of the records that no live command holds, that are still empty, deepest first.
void RemoveFoldersOfKilledCommands();

} // namespace nsFileOps
