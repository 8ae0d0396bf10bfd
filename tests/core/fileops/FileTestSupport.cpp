/*
 * Test helpers for file operations. They write, read, stat and re-time files, list hidden
 * `.corvina-` entries and leftovers, run a move that is killed at a chosen step, sweep what it
 * left with fresh commands, and check that the newest contents survived with nothing hidden left
 * over. MoveKilledAfter shares the path to save over with its step callback through SaveAtCheck.
 * The results of NextCommands are meant to be passed to ExpectMoveSettled. TLinkTop and TOverlay
 * build mounted volumes for these tests, and TLinkTop::MountAgain remounts until the device number
 * changes or comes back, using stacked tmpfs mounts to take up numbers.
 */
#include "tests/core/fileops/FileTestSupport.h"

#include "core/fileops/EntryAct.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/core/fileops/KilledAfterStep.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>

#include <chrono>
#include <thread>
#include <utility>

// Opens with Truncate, so an existing file is emptied before the new bytes are written.
void WriteFile(const QByteArray& path, const QByteArray& data, mode_t mode, TModeCheck check) {
    QFile f(QFile::decodeName(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    // chmod runs after the write, so the mode is exactly `mode` whatever the umask gave at
    // creation. With any check other than Checked, a failing chmod is ignored and the file keeps
    // the mode it was created with.
    const int madeMode = ::chmod(path.constData(), mode);
    if (check == TModeCheck::Checked) {
        ASSERT_EQ(madeMode, 0);
    }
}

QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    if (!f.open(QIODevice::ReadOnly)) return "<none>";
    return f.readAll();
}

bool Exists(const QByteArray& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still counts as existing.
    return ::lstat(path.constData(), &st) == 0;
}

// The result of lstat is not checked: a missing path gives a zero-filled stat.
struct stat LStat(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return st;
}

void SetTimes(const QByteArray& path, const struct stat& from) {
    const struct timespec times[2] = {from.st_atim, from.st_mtim};
    // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of what it points to.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Saves like an editor: the bytes go to a `.swp` sibling that is renamed over the path, so the
// path ends up naming a new inode. With Kept, the old times are read before the swap is written
// and copied onto it.
void SaveOver(const QByteArray& path, const QByteArray& bytes, TSaveTimes times, TModeCheck check) {
    const QByteArray swap = path + ".swp";
    struct stat before {};
    if (times == TSaveTimes::Kept) before = LStat(path);
    WriteFile(swap, bytes, 0644, check);
    // Even a save that keeps the size and time is another file.
    if (times == TSaveTimes::Kept) SetTimes(swap, before);
    ASSERT_EQ(::rename(swap.constData(), path.constData()), 0);
}

// Only names matching `.corvina-*` are listed, hidden ones included. Listed adds Qt's System kind,
// so special files show as well. Every name in `besides` is then dropped.
QStringList HiddenNames(const QByteArray& folder, const QStringList& besides, TSystemEntries system) {
    QDir::Filters kinds = QDir::AllEntries | QDir::Hidden;
    if (system == TSystemEntries::Listed) kinds |= QDir::System;
    QStringList names = QDir(QFile::decodeName(folder)).entryList({".corvina-*"}, kinds);
    for (const QString& name : besides)
        names.removeAll(name);
    return names;
}

// Lists every entry except `.` and `..`, then drops the folder's own mark so only real contents
// remain.
QStringList HeldIn(const QByteArray& path) {
    QStringList held = QDir(QFile::decodeName(path))
                           .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    held.removeAll(QString::fromLatin1(kOwnMarkName));
    return held;
}

// Follows readdir order. The result is true only when `a` comes up before `b`. It is false when
// `b` comes first, when neither is found, or when the folder cannot be opened.
bool ListedBefore(const QByteArray& folder, const QByteArray& a, const QByteArray& b) {
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return false;
    bool before = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name == b) break;
        if (entry->d_name == a) {
            before = true;
            break;
        }
    }
    ::closedir(dir);
    return before;
}

QStringList FilesBelow(const QByteArray& folder, TSystemEntries system) {
    QDir::Filters kinds = QDir::Files | QDir::Hidden;
    if (system == TSystemEntries::Listed) kinds |= QDir::System;
    QStringList left;
    // QDirIterator yields full paths that start with `folder`, recursing into every subfolder.
    for (QDirIterator it(QFile::decodeName(folder), kinds, QDirIterator::Subdirectories); it.hasNext();)
        left << it.next();
    return left;
}

QStringList Records(const TDataHome& home, TSystemEntries system) {
    // Keeps only paths with a `.corvina-made-` name anywhere below the data home.
    return FilesBelow(home.Home, system).filter("/.corvina-made-");
}

QStringList LeftPaths(const TLeftoverSweep& command) {
    QStringList paths;
    for (const TFileOpStatus& left : command.Left())
        paths << QFile::decodeName(left.Where);
    return paths;
}

QString LeftReasons(const TLeftoverSweep& command) {
    QStringList reasons;
    for (const TFileOpStatus& left : command.Left())
        reasons << UserFileOpDetail(left);
    return reasons.join('\n');
}

// When listed, the command first lists moves in the target, and the folder is opened with src's
// folder as its second argument; otherwise that argument is empty. The move runs only if both the
// open and PlaceEntry succeed.
void MoveKilled(const QByteArray& src, const QByteArray& target, bool listed) {
    auto* command = new TLeftoverSweep;
    if (listed) command->ListMovesIn(target);
    auto* folder = new TTargetFolder;
    TPlacedEntry placed;
    if (folder->Open(target, listed ? PathFolder(src) : QByteArray(), 0700, command).Ok() &&
        PlaceEntry(src, placed).Ok())
        MoveEntry(placed, folder->Fd(), PathName(src), command);
}

namespace {

QByteArray SaveAtCheck; // the path saved over at the killed move's check, once; empty: none

} // namespace

bool MoveKilledAfter(TFileOpStep killAt, const QByteArray& src, const QByteArray& target, bool listed,
                     bool saved) {
    // Set before the run. The step callback clears it with std::exchange, so at most one save
    // happens per run.
    SaveAtCheck = saved ? src : QByteArray();
    return RunKilledAfter(
        killAt, [&] { MoveKilled(src, target, listed); },
        [](TFileOpStep step) {
            // At fsMoveChecked, src is replaced by a new file holding "saved", so the move meets a
            // file other than the one it checked.
            if (step == fsMoveChecked && !SaveAtCheck.isEmpty())
                SaveOver(std::exchange(SaveAtCheck, QByteArray()), "saved", TSaveTimes::New,
                         TModeCheck::Checked);
        });
}

QByteArray TargetOf(const QByteArray& src, const QByteArray& target, bool listed) {
    // Example, unlisted: target "/t" and src "/a/x.txt" give "/t/x.txt".
    return listed ? PlaceUnder(target, src) : target + "/" + PathName(src);
}

QList<TMovedFile> Listed(const QByteArray& storage) {
    QList<TMovedFile> files;
    // The callback returns true for each file so that every one is collected; the sweep's own
    // result must be true.
    EXPECT_TRUE(SweepMovedFiles(storage, [&](const TMovedFile& file) {
        files << file;
        return true;
    }));
    return files;
}

// Runs `count` fresh commands. Each sweeps killed commands, then made folders. Their named paths
// are gathered, and each non-empty batch of reasons ends with a newline.
TNamedByCommands NextCommands(int count) {
    TNamedByCommands named;
    for (int i = 0; i < count; ++i) {
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        named.Paths << LeftPaths(next);
        const QString reasons = LeftReasons(next);
        if (!reasons.isEmpty()) named.Reasons += reasons + "\n";
    }
    return named;
}

void ExpectMoveSettled(const TNamedByCommands& named, const TDataHome& home, const QByteArray& src,
                       const QByteArray& newest, const QByteArray& target, bool listed) {
    const std::string reasons = named.Reasons.toStdString();
    const QByteArray folder = PathFolder(src), took = TargetOf(src, target, listed);
    // If neither src nor its target holds the newest bytes, exactly one file in src's folder must
    // hold them, and the sweeps must have named its path.
    if (Contents(src) != newest && Contents(took) != newest) {
        // Beside its name, and named there.
        QStringList beside;
        for (const QString& name : QDir(QFile::decodeName(folder)).entryList(QDir::Files | QDir::Hidden))
            if (Contents(folder + "/" + QFile::encodeName(name)) == newest)
                beside << QFile::decodeName(folder) + "/" + name;
        EXPECT_EQ(beside.size(), 1) << "the newest version is neither under its name nor beside it: "
                                    << reasons;
        for (const QString& path : beside)
            EXPECT_TRUE(named.Paths.contains(path)) << path.toStdString() << " is not named: " << reasons;
    }
    if (Exists(took) && listed) {
        const QList<TMovedFile> files = Listed(target);
        ASSERT_EQ(files.size(), 1) << "the file at the target is not listed: " << reasons;
        // Listed paths are relative to the target. Example: target "/t" and took "/t/P/x.txt" give
        // mid(3), which is "P/x.txt".
        EXPECT_EQ(files[0].Path, took.mid(target.size() + 1));
        EXPECT_EQ(files[0].Identity, MovedIdentityOf(LStat(took)));
    }
    // No `.corvina-` entry other than the moves list may remain in the source folder, the target,
    // or the folder that took the file.
    for (const QByteArray& at : {folder, target, PathFolder(took)}) {
        const QStringList hidden = HiddenNames(at, {kMovedListName}, TSystemEntries::Left);
        EXPECT_TRUE(hidden.isEmpty())
            << at.constData() << ": " << hidden.join(" ").toStdString() << "; " << reasons;
    }
    EXPECT_TRUE(Records(home, TSystemEntries::Left).isEmpty())
        << Records(home, TSystemEntries::Left).join(" ").toStdString() << "; " << reasons;
    // Neither phrase may appear in any reason.
    EXPECT_FALSE(named.Reasons.contains("wait")) << reasons;
    EXPECT_FALSE(named.Reasons.contains("looks for it again")) << reasons;
}

// Top and Dir start at `d`, and without fuse nothing is mounted. With fuse, Top moves to `d/mnt`
// only once the volume reports itself mounted.
TLinkTop::TLinkTop(const QByteArray& d, bool fuse, TLinkVolume::TUsers users) : Top(d), Dir(d) {
    Options.Users = users;
    if (!fuse) return;
    FoldersMade = MakeFolders(d + "/mnt", 0755) && MakeFolders(d + "/backing", 0755);
    if (!FoldersMade) return;
    Volume = std::make_unique<TLinkVolume>(d + "/mnt", d + "/backing", Options);
    if (Volume->Mounted()) Top = d + "/mnt";
}

// Delegates with fuse off, then replaces all of Options, Users included, before mounting the same
// way.
TLinkTop::TLinkTop(const QByteArray& d, const TLinkVolume::TOptions& options) : TLinkTop(d, false) {
    Options = options;
    FoldersMade = MakeFolders(d + "/mnt", 0755) && MakeFolders(d + "/backing", 0755);
    if (!FoldersMade) return;
    Volume = std::make_unique<TLinkVolume>(d + "/mnt", d + "/backing", Options);
    if (Volume->Mounted()) Top = d + "/mnt";
}

// The optional 8 MiB tmpfs is mounted over Layers before lower, upper and work are made, so those
// folders live on it. Ready is set only if every step succeeds.
TOverlay::TOverlay(const QByteArray& layers, const QByteArray& merged, bool tmpfs)
    : Layers(layers), Lower(layers + "/lower"), Merged(merged) {
    if (!MakeFolders(Layers, 0755) || !MakeFolders(Merged, 0755)) return;
    if (tmpfs) {
        OwnTmpfs = ::mount("tmpfs", Layers.constData(), "tmpfs", 0, "size=8m,mode=0755") == 0;
        if (!OwnTmpfs) return;
    }
    Ready = MakeFolders(Lower, 0755) && MakeFolders(Layers + "/upper", 0755) &&
            MakeFolders(Layers + "/work", 0755);
}

TOverlay::~TOverlay() {
    // The overlay is detached before the tmpfs under it. MNT_DETACH lets either go even while it
    // is busy.
    if (Mounted) ::umount2(Merged.constData(), MNT_DETACH);
    if (OwnTmpfs) ::umount2(Layers.constData(), MNT_DETACH);
}

bool TOverlay::Mount() {
    // Example: with Layers "/l", the options are
    // "lowerdir=/l/lower,upperdir=/l/upper,workdir=/l/work". Nothing is mounted unless the
    // constructor set Ready.
    const QByteArray options =
        "lowerdir=" + Lower + ",upperdir=" + Layers + "/upper,workdir=" + Layers + "/work";
    Mounted = Ready && ::mount("overlay", Merged.constData(), "overlay", 0, options.constData()) == 0;
    return Mounted;
}

bool TLinkTop::MountAgain() {
    // By default it waits for any other device number and leaves Shift as it is.
    return MountAgain(TDevice::Other, false);
}

TShareWithAFile::TShareWithAFile(const QByteArray& d, const TLinkVolume::TOptions& options,
                                 const QByteArray& targetName, mode_t targetMode)
    : TLinkTop(d, options), P(Top + "/P"), Src(P + "/x.txt"), Target(Top + "/" + targetName) {
    if (!FoldersMade || !Mounted()) return;
    QFile file(QFile::decodeName(Src));
    Made = MakeFolders(P, 0755) && MakeFolders(Target, 0755) &&
           ::chmod(Target.constData(), targetMode) == 0 && file.open(QIODevice::WriteOnly) &&
           file.write("mine") == 4 && file.flush() && ::chmod(Src.constData(), 0644) == 0;
}

bool TLinkTop::MountAgain(TDevice device, bool renumbered) {
    // `was` is the device number before remounting. Same waits for it to come back; Other waits
    // for any different one.
    const dev_t was = LStat(Top).st_dev;
    if (renumbered) Options.Shift += 1000000;
    // A tmpfs mounted between the two takes the lowest free number: the volume's, or a lower one the
    // volume would take instead of its own.
    const QByteArray spare = Dir + "/spare";
    if (!MakeFolders(spare, 0755)) return false;
    int spares = 0;
    bool done = false;
    dev_t now = was;
    // Other programs of the machine mount and unmount meanwhile, and may hold the number for a while.
    // The volume's own number is asked for a few seconds only: held longer, it is another run's.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 1000 && !done; ++i) {
        if (device == TDevice::Same && std::chrono::steady_clock::now() > until) break;
        Volume.reset();
        // Each spare tmpfs stacks on the same folder and takes the lowest free number. With Other
        // this happens on every try. With Same it happens only after the volume came out below
        // `was`, so the lower number goes to the spare.
        if ((device == TDevice::Other || now < was) &&
            ::mount("tmpfs", spare.constData(), "tmpfs", 0, "size=1m") == 0)
            ++spares;
        Volume = std::make_unique<TLinkVolume>(Dir + "/mnt", Dir + "/backing", Options);
        // If the volume fails to mount, the loop stops and the result stays false.
        if (!Volume->Mounted()) break;
        now = LStat(Top).st_dev;
        done = device == TDevice::Same ? now == was : now != was;
        // A number freed is given out again only once the kernel, or whoever took it, has let it go.
        if (!done && now > was) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The spares are stacked, so they are detached one at a time, as many times as they were
    // mounted.
    for (; spares > 0; --spares)
        ::umount2(spare.constData(), MNT_DETACH);
    return done;
}
