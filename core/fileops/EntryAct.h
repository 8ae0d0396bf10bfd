// The one way a command acts on a user's entry: take it with one rename into a
// place that no one else may write, check it there in full against what was
// listed, then keep the act or put the entry back under its name.
//
// A check made before a rename says nothing of what the rename takes: between
// the two, anyone who may write the folder can put another entry at the name.
// So the rename comes first, into the trash's private files/, a folder the
// runner made beside the entry (TPrivateFolder), or the target of a move; what
// landed there is looked at through the descriptor of that place, where it can
// no longer be swapped, and only then is the act kept. An entry that fails the
// check goes back with RENAME_NOREPLACE, so that nothing that took its name
// meanwhile is written over; should the name be taken, it goes beside it
// under a free name (PutBackNoReplace), and only where even that fails does it
// stay where it landed; the caller names where it is.
//
// Volumes without RENAME_NOREPLACE (NFS, sshfs, many FUSE volumes, FAT through
// FUSE): a name in a user's folder is never unlinked, since the user's editor or
// another user may save over it at any moment. TakeEntry there takes the entry
// with one plain rename into a private folder made beside it (a name seen free
// in a folder no one else may write stays free), checks it there, and links and
// unlinks only inside that folder. Where the volume has no links either, the
// one rename that may stand in for a rename without replace is a plain rename
// into a name seen free in a folder no one else may write.
//
// Hidden names beside the user's files (".corvina-<tag>-<random hex>") are made
// here too, and renames that never replace (RenameNoReplace).
#pragma once

#include "core/fileops/FileOps.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <sys/types.h>

// A name in a folder that no file has now: ".corvina-<tag>-<random hex>".
QByteArray TemporaryName(const char* tag);

// The empty file of the runner's that probes, in a private folder, whether its
// volume gives a renamed file the time of the rename: its name's tag and the
// time it is given (an even second, as FAT keeps it). The sweep removes one
// that a killed command left there.
inline constexpr char kProbeTag[] = "probe";
inline constexpr long kProbeSeconds = 1262347200;

// Renames into a name that stays free: renameat2 with RENAME_NOREPLACE. Where
// the volume lacks the flag: a link and the old name's removal, or where it has
// no links either, a plain rename into a name seen free in toDir when no one
// else may write that folder. The old name is removed by name, so fromDir must
// be a folder of the runner's making (a private folder, a target folder) or the
// name a hidden one of the runner's: never a name in a user's folder (TakeEntry
// takes those). 0, or -1 with errno.
int RenameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to);

// Where an entry put back went: under its name, beside it under a free name
// (the name was taken meanwhile), or nowhere (it stays where it was).
enum class TPutBack { UnderName, Beside, Stays };

struct TPutBackResult {
    TPutBack How = TPutBack::Stays;
    QByteArray Name; // Beside: the name it has now, in the name's folder
    int Error = 0;   // Stays: why
};

// Puts the entry fromName of fromDir back as toName in toDir, never over
// anything: under that name while it is free, else beside it under the first
// free name of "stem.restored.ext", "stem.restored-2.ext"... "stem.restored-100.ext",
// then of "stem.restored-<random hex>.ext", in the same folder, where whoever put
// it there can reach it: names taken beforehand never keep it from going beside.
TPutBackResult PutBackNoReplace(int fromDir, const QByteArray& fromName, int toDir, const QByteArray& toName);

// The reasons of an entry that another took the place of, put back beside its
// name or left where it landed; the status's Where is the path it is at.
// clang-format off
inline constexpr char kPutBeside[] =
    "another file took the name, and the name was taken again before it went back: that file is beside the name as %0%";
// clang-format on
inline constexpr char kStaysAt[] = "another file took the name, and could not be put back: it stays at %0%";
// The same after a refusal with a reason of its own (TFileOpStatus::WhereDetail).
inline constexpr char kRefusedBeside[] =
    "its name was taken before it went back: it is beside the name as %0%";
inline constexpr char kRefusedStays[] = "it could not go back under its name: it stays at %0%";

// A refusal whose entry is at where now.
inline TFileOpStatus RefusedAt(TFileOpResult result, int error, const char* detail, const QByteArray& where) {
    TFileOpStatus status{result, error, detail};
    status.Where = where;
    return status;
}

// How TakeEntry left the entry.
enum class TTaken {
    NotTaken, // the rename failed (Status says why): the entry is where it was
    Kept,     // it landed and passed the check: the act stands
    PutBack,  // it failed the check and is back under its name
    Beside,   // it failed the check and its name was taken meanwhile: it is beside its name as BesideName
    Stranded, // it failed the check and could go back neither under its name nor beside it: it stays where it
              // landed
};

struct TTakeResult {
    TTaken How = TTaken::NotTaken;
    TFileOpStatus Status;  // the rename's error, the check's refusal, or Done when kept
    struct stat Landed {}; // the lstat of what landed, through the place's descriptor
    int PutBackError = 0;  // Stranded: why it could not go back
    QByteArray StrandedIn; // Stranded in a private folder beside its name: that folder's name, else empty
    QByteArray BesideName; // Beside: its name in its folder
    // Kept on a volume that gives a renamed entry the time of the rename (found by the probe): the
    // entry at toName has the time of its last rename, not the time it was checked with.
    bool TimeSetByRename = false;
};

// Looks at what landed (name in dir, of lstat landed); anything but Done puts it back.
using TLandedCheck = std::function<TFileOpStatus(int dir, const QByteArray& name, const struct stat& landed)>;

// A folder the runner makes beside the entries it acts on (".corvina-<tag>-*",
// mode 0700), opened with no link followed and checked through its descriptor
// to be the runner's and closed to everyone else's writes. Its read and search
// bits do not count: volumes without Unix modes (FAT, exFAT, NTFS, SMB shares)
// show every folder with the mode of their mount options, and a dmask=022
// folder that others may read but not write still keeps the entry from being
// swapped. Where others may write it anyway (dmask=000, or a volume of another
// owner), it is refused with its reason and removed at once. It is removed when
// the object goes, while it is still that folder and empty, unless kept.
//
// Before anything is noted of it, it is given a secret: random bytes (getrandom)
// in a file of the runner's inside it (kOwnMarkName, mode 0600). No one else may
// read or write there, nor remove the folder while it holds the file, nor move
// it to another parent (that needs leave to write the folder itself): a folder
// of the runner's that holds the secret is this one wherever it is in its parent,
// however the volume numbers it, and a folder without it never is. On a volume
// without Unix modes (FAT with dmask=022) others may read the secret, but may
// write nothing there, so it still proves the folder the runner's.
class TPrivateFolder {
public:
    TPrivateFolder() = default;
    ~TPrivateFolder();
    TPrivateFolder(const TPrivateFolder&) = delete;
    TPrivateFolder& operator=(const TPrivateFolder&) = delete;

    // Makes it in the folder parentDir (which must stay open while this lives).
    // Failed with the reason (Detail) when none can be made or the one made is
    // not private; what was made of it goes again.
    TFileOpStatus Make(int parentDir, const char* tag);
    // Opens the one made before as name in parentDir (which must stay open while this lives), while it is
    // a folder of the runner's that no one else may write and holds secret; it stands when the object goes.
    bool Open(int parentDir, const QByteArray& name, const QByteArray& secret);
    // Removes it while it is still that folder and empty; its secret stays in one that is not.
    void RemoveIfEmpty();
    int Fd() const { return Dir.Get(); }
    const QByteArray& Name() const { return Named; }
    // The secret it holds (hex digits).
    const QByteArray& Secret() const { return Mark; }
    // Leaves it standing: it holds an entry that could not go back.
    void Keep() { Kept = true; }
    // TakeEntry into this folder under the same name. A volume with no rename
    // without replace (nor links) takes a plain rename here, once the name is
    // seen free: no one else may write the folder.
    TTakeResult Take(int fromDir, const QByteArray& name, const TLandedCheck& check);

private:
    int Parent = -1;
    TFd Dir;
    QByteArray Named;
    struct stat Own {};
    QByteArray Mark; // its secret
    bool Kept = false;
};

// Why a private folder is not there for a command (TPrivateFolder::Make, TLeftoverSweep::KeptFolder).
inline constexpr char kNoPrivateFolder[] = "no private folder could be made beside the source";
inline constexpr char kNoPrivateFolderInTarget[] = "no private folder could be made in the target folder";
inline constexpr char kPrivateFolderNotNoted[] =
    "the command's private folder could not be noted for a later command to find";

// The file that holds a private folder's secret, in it.
inline constexpr char kOwnMarkName[] = ".corvina-own";
// A new secret: 32 hex digits of getrandom, or empty (errno set) when none can be had.
QByteArray NewSecret();
// Writes secret into the folder dir as kOwnMarkName: 0, or -1 with errno.
int WriteSecret(int dir, const QByteArray& secret);
// True when the folder name in parent (no link followed) is a folder of the runner's that holds secret in a
// file of the runner's (no one else can put one there: they can neither read the secret nor make a file
// of the runner's); folder, when given, takes it open (O_PATH) and its lstat.
bool HoldsSecret(int parent, const QByteArray& name, const QByteArray& secret, TFd* folder = nullptr,
                 struct stat* st = nullptr);
// The folder of the runner's in parent that holds secret: looked for under name first, then under every
// other name there; of several (the runner's own copies), the one of inode number inode, if any. Empty when
// none does, or several do and none has that number; error: set when parent cannot be read.
QByteArray FolderWithSecret(int parent, const QByteArray& name, const QByteArray& secret,
                            int* error = nullptr, std::uint64_t inode = 0);

// The entry checked before a rename is the one that landed: same device,
// inode, size and modification time (the rename set its change time). Changed
// when not.
TFileOpStatus LandedAsChecked(const struct stat& landed, const struct stat& checked);

// What the volumes a command acts on showed of themselves, found once per
// volume for the command: whether a rename gives a file the time of the rename
// (FAT through fusefat), by a probe rename of a file of the runner's in a
// private folder. A probe that cannot be made counts as a volume that keeps
// the time, so the time check stays whole.
class TVolumeFacts {
public:
    // For the volume of dir, a private folder (TPrivateFolder) on it.
    bool RenameSetsTime(int dir);
    // What a volume may refuse to hold of a copy.
    enum TNotHeld : unsigned { nhMode = 1, nhOwner = 2, nhAttribute = 4 };
    // True the first time the volume of fd is found not to hold what: the command logs it once.
    bool FirstNotHeld(int fd, TNotHeld what);
    // The volume of fd refused to exchange two names (NoteCannotExchange): the command's later links there
    // are refused before anything is made.
    void NoteCannotExchange(int fd);
    bool CannotExchange(int fd);

private:
    std::mutex Lock;
    std::map<dev_t, bool> SetsTime;
    std::map<dev_t, unsigned> NotHeld;
    std::set<dev_t> NoExchange;
};

// What a take notes for the sweep (core/fileops/LeftoverSweep.h) before each of its
// renames, so that a kill at any step is settled by the next command; each may
// be empty.
struct TTakeNotes {
    // Before the rename straight into toDir; NothingRenamed when that rename took nothing.
    std::function<void()> BeforeRename, NothingRenamed;
    // The private folder of the command's kept in the folder dir, that a volume without RENAME_NOREPLACE
    // takes the entry through; null: one is made for the take.
    std::function<TPrivateFolder*(int dir)> Place;
    // The private folder a volume without RENAME_NOREPLACE takes the entry
    // through, before the entry goes in; made: made for this take, else the command's (Place). Anything
    // but Done (the take could not be noted) refuses the take before the entry goes in.
    std::function<TFileOpStatus(int placeDir, const QByteArray& placeName, const QByteArray& secret,
                                bool made)>
        BeforeTake;
    // The entry checked in that folder (name in placeDir, of lstat landed), before it is handed to toName.
    std::function<void(int placeDir, const QByteArray& name, const struct stat& landed)> BeforeHandOver;
    // The volumes' facts for the command; null: found for this take alone.
    TVolumeFacts* Volumes = nullptr;
};

// Takes the entry fromName of fromDir with one rename into toDir as toName
// (RENAME_NOREPLACE; through a private folder beside it where the volume lacks
// the flag), checks it there, and keeps it or puts it back. Where the volume
// gives a renamed entry the time of the rename, the entry that landed in the
// private folder is checked with the time it had at its name just before.
TTakeResult TakeEntry(int fromDir, const QByteArray& fromName, int toDir, const QByteArray& toName,
                      const TLandedCheck& check, const TTakeNotes& notes = {});
