// A folder a killed command's record notes (a private folder, a folder made
// below a target), found again: under its name, renamed within its parent,
// or on a volume mounted again; and the folders of one record, each found once.
#pragma once

#include "core/fileops/FileOps.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverRecord.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

namespace nsLeftovers {

class TRecordFolders;

// A folder a record notes (a private folder, a folder made below a target), as the sweep finds it again.
struct TNotedFolder {
    enum TState {
        Found,
        Gone,        // its parent is on its volume and holds it under no name
        Unreachable, // its parent cannot be opened or read (a volume absent or dead), or is on another
                     // device and holds it under no name (the mount point of a volume not mounted)
    } State = Unreachable;
    int Error = 0;
    TFd Parent, Fd;          // Found: its parent and itself (O_PATH)
    QByteArray Name, Path;   // Found: its name in its parent now, and its path
    struct stat St {};       // Found: its lstat
    std::uint64_t Noted = 0; // the device the record notes
    bool ByName = false;     // found by its name alone: its inode was numbered again
    // Found under another name by its inode alone, which a folder made since may have taken again, or by
    // its name alone, which anyone who may rename in its parent may have given another folder: it is the
    // folder only once a line finds in it what it noted there (Confirmed), and is never removed before.
    bool Renamed = false, Confirmed = false;
    // Found by its name and inode in another folder of its parent's parent: its parent was renamed there.
    bool ParentMoved = false;
    // Found by what the command put in it (a private folder by its secret, a move's folder by the private
    // folder kept in it): it is the folder, whatever its numbers; none of its entries is known by its inode.
    bool Own = false;
    QByteArray Secret; // a private folder's, when noted
    TOwnMark Mark;     // a move's folder's, when noted
    bool KnownByOwn() const { return !Secret.isEmpty() || Mark.Noted(); }
    // Not found at the record's last look, it holds what a line of the record took out of a name: that
    // line waits, and the lines of what else the folder holds and of the folder itself wait with it.
    bool Waits = false;
    // What the record notes of it beyond its numbers (Type 0: nothing, a line of an earlier version).
    nsFileOps::TIdentity Whole;
    bool Unconfirmed() const { return (Renamed || ByName) && !Confirmed; }
    // A device the record notes for an entry of the folder's volume, as that volume is numbered now: a
    // FUSE or network volume mounted again, or a disk plugged in again, gets another number.
    std::uint64_t Device(std::uint64_t noted) const {
        return State == Found && noted == Noted ? static_cast<std::uint64_t>(St.st_dev) : noted;
    }
};

// Finds the private folder noted at path with its secret: under its name, or renamed within its parent,
// the folder of the runner's that holds the secret, whatever its numbers; not there, it is Gone where its
// parent answers.
void FindOwnFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode,
                   const QByteArray& secret);
// Finds the folder at path of a move that notes the private folder it kept there (mark): the folder at the
// path is it only while it holds that private folder; else the one folder of its parent, on the parent's
// volume, that holds it (renamed by the user; of several, the one of number inode); else it is Gone where its
// parent answers.
void FindMarkedFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, const TOwnMark& mark,
                      std::uint64_t inode = 0);
// Finds the noted folder at path (device, inode), of a line that notes nothing of the command's in it (an
// earlier version's): under its name, or renamed within its parent, by
// its inode on the parent's device. Where the volume came back under another device number, the
// parent's number stands for the noted one; the device alone never finds it.
void FindNotedFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode);
// The noted folder at path that FindNotedFolder did not find, looked for where its parent was renamed
// within its own parent (by the user): in each folder there, under its name, on its noted device with its
// inode. Found, it counts as renamed (unconfirmed). Where it is nowhere there, and its parent's path
// leads nowhere on the volume it was made on, which answers, it is gone, not out of reach. record, when
// given, names the folders there that hold an entry of that name (TRecordFolders::Holding).
void FindInMovedParent(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode,
                       TRecordFolders* record = nullptr);

// The folders one killed command's record notes, each found again once for the whole record: the
// lines of a link's private folder, of the link in it and of what its exchange took out follow it
// wherever it is now.
class TRecordFolders {
public:
    explicit TRecordFolders(const QList<QByteArray>& lines);
    // The noted folder at path (device, inode), found once.
    TNotedFolder& Folder(const QByteArray& path, std::uint64_t device, std::uint64_t inode);
    // A line whose folder was not found (Gone), or not known to be it, at this look: false while it waits,
    // for the look again at the record's end (counted in Missed) or, not found at that one either, with a
    // line of what was taken into the folder (Waits); true once it is settled.
    bool NotFound(const TNotedFolder& folder) {
        if (Last) return !folder.Waits;
        ++MissedLines;
        return false;
    }
    // True at the record's last look: a folder not found now is not looked for again in this sweep.
    bool LastLook() const { return Last; }
    // The lines that missed their folders, counted.
    int Missed() const { return MissedLines; }
    // The folders that were not found, or not known to be the noted ones, are looked for once more, for
    // the lines that missed them.
    void LookAgain();
    // Done with the folder: its descriptors go now (the last close of a folder removed meanwhile frees
    // its inode, which may take the volume a while), not all at once at the record's end.
    void Forget(const QByteArray& path, std::uint64_t device, std::uint64_t inode) {
        Found.erase(std::make_tuple(path, device, inode));
    }
    // The private folder at path, kept in a folder of a move, stays while a line of that move waits: the
    // folder is known by it alone.
    void KeepMark(const QByteArray& path) { KeptMarks.insert(path); }
    bool MarkKept(const QByteArray& path) const { return KeptMarks.count(path) != 0; }
    // The private folder a line of the record notes at path; null when none does.
    TNotedFolder* NotedAt(const QByteArray& path) {
        const auto noted = Noted.find(path);
        return noted == Noted.end() ? nullptr : &Folder(path, noted->second.first, noted->second.second);
    }
    // The folders of the folder grand (by their names there, in its order) that may hold an entry name:
    // those that do, and those that cannot be listed. Where the record notes several folders below
    // grand's folders, grand is listed once per look, and each folder there once, for all of them, so
    // that the looks beside many noted folders grow with the folders, not with their product; none
    // where it notes fewer, or grand cannot be listed: each folder there is looked into.
    std::optional<std::vector<QByteArray>> Holding(const QByteArray& grand, const QByteArray& name);

private:
    // What the folders of one folder hold of the names the record notes below them, listed once.
    struct TBeside {
        bool Failed = false;                                   // the folder itself could not be listed
        std::vector<QByteArray> Folders;                       // in the folder's order
        std::map<QByteArray, std::vector<std::size_t>> ByName; // the folders holding each name
        std::vector<std::size_t> Unlisted;                     // the folders that could not be listed
    };
    // A folder the record notes at path, counted in Below.
    void NoteBelow(const QByteArray& path);

    bool Last = false;
    int MissedLines = 0;
    std::map<QByteArray, std::pair<std::uint64_t, std::uint64_t>> Noted;
    std::map<QByteArray, nsFileOps::TIdentity> Whole; // by path: the identity a line notes of its folder
    std::map<QByteArray, QByteArray> Secrets;         // by path: a private folder's secret
    std::map<QByteArray, TOwnMark> Marks;             // by path: the private folder a move kept in it
    std::set<QByteArray> KeptMarks;
    std::map<std::tuple<QByteArray, std::uint64_t, std::uint64_t>, std::unique_ptr<TNotedFolder>> Found;
    std::map<QByteArray, std::set<QByteArray>> Below; // by a folder: the names noted in its folders
    std::map<QByteArray, TBeside> Beside;             // by a folder: its folders as listed at this look
};

} // namespace nsLeftovers
