// The file helpers of the file-command tests: files written, read and looked
// at on real folders, the private folders and records commands leave, and what
// a sweep names.
#pragma once

#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/MovedList.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/support/LinkVolume.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <sys/stat.h>

#include <memory>

// Whether a listing takes in the system's entries too (sockets, pipes, devices, links that lead nowhere).
enum class TSystemEntries { Listed, Left };

// Whether a mode that does not take fails the test.
enum class TModeCheck { Unchecked, Checked };

// Writes data to path and gives it mode; a file that cannot be written fails the test.
void WriteFile(const QByteArray& path, const QByteArray& data, mode_t mode = 0644,
               TModeCheck check = TModeCheck::Unchecked);

// The bytes at path through links; "<none>" when nothing can be read there.
QByteArray Contents(const QByteArray& path);

bool Exists(const QByteArray& path);

struct stat LStat(const QByteArray& path);

// Gives path (not through a link) the access and modification times of from.
void SetTimes(const QByteArray& path, const struct stat& from);

// Whether an editor's save keeps the size and times of the file it replaces.
enum class TSaveTimes { New, Kept };

// An editor's save over path: a new file renamed over it.
void SaveOver(const QByteArray& path, const QByteArray& bytes, TSaveTimes times = TSaveTimes::New,
              TModeCheck check = TModeCheck::Unchecked);

// The private folders in folder, but for the names besides.
QStringList HiddenNames(const QByteArray& folder, const QStringList& besides = {},
                        TSystemEntries system = TSystemEntries::Listed);

// What the private folder at path holds but its secret.
QStringList HeldIn(const QByteArray& path);

// Whether a is listed before b in folder, in the order the folder gives its entries.
bool ListedBefore(const QByteArray& folder, const QByteArray& a, const QByteArray& b);

// The files below folder, at any depth.
QStringList FilesBelow(const QByteArray& folder, TSystemEntries system = TSystemEntries::Listed);

// The records killed commands left in the data home.
QStringList Records(const TDataHome& home, TSystemEntries system = TSystemEntries::Listed);

// The entries named by a sweep: the paths each reason gives.
QStringList LeftPaths(const TLeftoverSweep& command);

// The reasons a sweep gives for what it left, a line each.
QString LeftReasons(const TLeftoverSweep& command);

// Moves src into target (below it at its own path when listed, as the move to the storage folder does),
// by a command that is never destroyed (as killed).
void MoveKilled(const QByteArray& src, const QByteArray& target, bool listed);

// Moves src into target as MoveKilled does, by a command killed right after step killAt; saved: an editor's
// save ("saved") made over src once the move checked it, just before its rename. False when the command never
// got to killAt.
bool MoveKilledAfter(TFileOpStep killAt, const QByteArray& src, const QByteArray& target, bool listed,
                     bool saved);

// Where that move takes src.
QByteArray TargetOf(const QByteArray& src, const QByteArray& target, bool listed);

// The files the storage folder's list names.
QList<TMovedFile> Listed(const QByteArray& storage);

// What the next commands named, each sweeping what killed commands left: the paths, and the reasons a line
// each.
struct TNamedByCommands {
    QStringList Paths;
    QString Reasons;
};
TNamedByCommands NextCommands(int count);

// After a move of src into target (below it at its own path when listed) killed midway, and the commands
// that named named: the newest version is under src's name, beside it in its folder and named there, or
// at the target (the move finished); what stands at the target is listed in the storage folder's list; no
// hidden folder
// is left beside src nor in the target, no record in home, and nothing is named as waiting.
void ExpectMoveSettled(const TNamedByCommands& named, const TDataHome& home, const QByteArray& src,
                       const QByteArray& newest, const QByteArray& target, bool listed);

// The folder a test of a volume without RENAME_NOREPLACE works in: d itself (for interposed calls), or
// with fuse a FUSE volume with hard links and no rename with flags, mounted at d/mnt over d/backing
// while this lives.
struct TLinkTop {
    TLinkTop(const QByteArray& d, bool fuse, TLinkVolume::TUsers users = TLinkVolume::TUsers::Mounter);
    // With fuse, the volume served as options say.
    TLinkTop(const QByteArray& d, const TLinkVolume::TOptions& options);
    // The FUSE volume mounted again on the same backing: the same inode numbers, another device number.
    bool MountAgain();
    // The device number the volume is mounted again under: the one it had (the kernel gives a freed number
    // out again, the lowest first), or another.
    enum class TDevice { Same, Other };
    // The FUSE volume unmounted and mounted again on the same backing under the device number asked, tried
    // a bounded number of times; renumbered: a server that gives inode numbers gives new ones (a volume
    // numbered by the FUSE library numbers its entries anew in any case). False when it could not be.
    bool MountAgain(TDevice device, bool renumbered);
    bool FoldersMade = true; // the mount point and the backing folder, with fuse
    std::unique_ptr<TLinkVolume> Volume;
    QByteArray Top, Dir;
    TLinkVolume::TOptions Options;
    // False where fuse was asked and no volume could be mounted.
    bool Mounted() const { return !Volume || Volume->Mounted(); }
};

// Mounts top's volume again under the device number asked. Where the machine's other mounts keep the
// volume's own number meanwhile (another test run beside this one), a row that asks for the same number
// cannot be made: it is skipped, not failed.
#define ASSERT_MOUNTED_AGAIN(top, device, renumbered)                                                        \
    do {                                                                                                     \
        if (!(top).MountAgain((device), (renumbered))) {                                                     \
            if ((device) == TLinkTop::TDevice::Same)                                                         \
                GTEST_SKIP() << "the machine's other mounts kept the volume's device number";                \
            FAIL() << "the volume could not be mounted again";                                               \
        }                                                                                                    \
    } while (false)

// A FUSE share served as options say at d, holding the folder P (0755) with the user's x.txt ("mine",
// 0644), and a move's target folder (targetName, of targetMode). Made: all that is made.
struct TShareWithAFile : TLinkTop {
    TShareWithAFile(const QByteArray& d, const TLinkVolume::TOptions& options,
                    const QByteArray& targetName = "t", mode_t targetMode = 0700);
    bool Made = false;
    QByteArray P, Src, Target;
};

// An overlay mounted at merged whose layers are in the folder layers (lower, upper, work), on a tmpfs of
// its own with tmpfs; the lower layer holds what the test puts in Lower before Mount. Unmounted when this
// goes.
struct TOverlay {
    TOverlay(const QByteArray& layers, const QByteArray& merged, bool tmpfs);
    ~TOverlay();
    TOverlay(const TOverlay&) = delete;
    TOverlay& operator=(const TOverlay&) = delete;
    bool Mount();
    QByteArray Layers, Lower, Merged;
    bool Ready = false; // the folders made, and the tmpfs mounted where asked
    bool Mounted = false;

private:
    bool OwnTmpfs = false;
};
