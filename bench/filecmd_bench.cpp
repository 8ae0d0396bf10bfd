// Speed of the grid's file commands on one file system: files of 4 KiB moved
// to a private trash, moved to a storage folder, and replaced with symbolic
// links to their masters, each with the checks the commands make before they
// act (the file found again as listed, its kept master still there); the cost
// of those checks alone per file, warm cache; a folder of as many files
// deleted whole, walked before it goes and again where it lands in the trash;
// the note of the files moved to the storage folder in its list (one note per
// move within the move's measure, after the move's own note for the sweep
// before its rename; all of them in one append on their own), and
// emptying that folder of them; a move to the storage folder from many folders
// (2,000 files in 200 folders, each with a folder of its own there), its rate
// beside the one-folder move's and the most descriptors open after any of its
// files; the next command (one file moved) after a move to the storage folder of
// two files from each of 500, 1,000 and 2,000 folders killed midway through its
// end, which settles what that left. Each command is timed whole, its end (its
// kept private folders removed) included. Wall-clock time; the set-up is not
// timed. Options: --files N (10000).
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/MovedList.h"
#include "grid/FileCommandRun.h"
#include "ui/StorageFolder.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace nsScan;

namespace {

constexpr int kFileSize = 4096;

void WriteFile(const QByteArray& path, const QByteArray& data) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.constData(), static_cast<size_t>(data.size())) != data.size()) {
        std::perror(path.constData());
        std::exit(1);
    }
    ::close(fd);
}

TFileIdentity IdentityOfPath(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return IdentityOf(st);
}

// One job per file: the file checked as listed, its master kept.
std::vector<TFileJob> MakeJobs(const QByteArray& folder, int files, const QByteArray& master,
                               const QByteArray& targetRoot, bool link = false) {
    const QByteArray data(kFileSize, 'x');
    std::vector<TFileJob> jobs;
    jobs.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        TFileJob job;
        job.Path = folder + "/f" + QByteArray::number(i) + ".bin";
        WriteFile(job.Path, data);
        struct stat st {};
        ::lstat(job.Path.constData(), &st);
        job.Target = targetRoot.isEmpty() ? master : PlaceUnder(targetRoot, job.Path);
        const TFileIdentity masterIdentity = IdentityOfPath(master);
        job.Checks.push_back({job.Path, IdentityOf(st), false, {TKeptFile{master, masterIdentity}}});
        if (link) job.Checks.push_back({master, masterIdentity, true, {}}); // the master a link reads
        job.TargetRoot = targetRoot;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The descriptors the process holds now.
int OpenDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1; // the listing's own
}

// notes: a move's storage folder, whose list notes each file right after its move, as the command's worker
// does; afterJob: called after each job, within the measure.
double FilesPerSecond(TFileCommand command, std::vector<TFileJob>& jobs, const QByteArray& notes = {},
                      const std::function<void()>& afterJob = {}) {
    const auto start = std::chrono::steady_clock::now();
    TLeftoverSweep sweep;
    if (!notes.isEmpty()) sweep.ListMovesIn(notes);
    TRealFolders folders;
    TMovedListNotes list(notes);
    for (TFileJob& job : jobs) {
        // A move is noted for the sweep before its rename, and that note stands until its list note.
        std::optional<TTemporaryNote> moving;
        if (!notes.isEmpty()) moving.emplace(&sweep).Hold();
        TFileCommandRun::Execute(command, job, false, &sweep, &folders);
        if (!notes.isEmpty() && job.Status.Ok() && !list.Note({MovedFileOf(job.Target, job.After)}).Ok()) {
            std::fprintf(stderr, "%s: not noted\n", job.Target.constData());
            std::exit(1);
        }
        if (afterJob) afterJob();
    }
    // The command's end: its kept private folders go, and what the sweeps left is told.
    sweep.EndCommand();
    static_cast<void>(sweep.Left());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const TFileJob& job : jobs)
        if (!job.Status.Ok()) {
            std::fprintf(stderr, "%s: %s\n", job.Path.constData(), qPrintable(FileOpReason(job.Status)));
            std::exit(1);
        }
    return static_cast<double>(jobs.size()) / seconds;
}

// The hidden entries (".corvina-*") below folder, counted.
int HiddenBelow(const QByteArray& folder) {
    int count = 0;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return 0;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (name.startsWith(".corvina-") && name != kMovedListName) ++count;
        if (entry->d_type == DT_DIR) count += HiddenBelow(folder + "/" + name);
    }
    ::closedir(dir);
    return count;
}

int KillAtRemoval = 0; // the child ends itself once its end removed this many kept folders

// A move to the storage folder of two files from each of folders folders, killed in a child process
// midway through its end (half its kept private folders removed, the lines of all still in its record);
// then the next command (one file moved there) run whole, its end included. Returns its seconds; left: the
// hidden entries left before it, and after.
double SettleKilledMove(const QByteArray& root, int folders, const QByteArray& master, int& leftBefore,
                        int& leftAfter) {
    const QByteArray top = root + "/killed-" + QByteArray::number(folders);
    const QByteArray storage = top + "/storage";
    MakeFolders(storage, 0700);
    std::vector<TFileJob> jobs;
    for (int folder = 0; folder < folders; ++folder) {
        const QByteArray source = top + "/src/d" + QByteArray::number(folder);
        MakeFolders(source, 0755);
        std::vector<TFileJob> some = MakeJobs(source, 2, master, storage);
        std::move(some.begin(), some.end(), std::back_inserter(jobs));
    }
    KillAtRemoval = folders; // of twice as many: one in each source folder, one in each target folder
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        SetFileOpStepHook([](TFileOpStep step) {
            static int removed = 0;
            if (step == fsKeptFolderRemoved && ++removed == KillAtRemoval) ::_exit(42);
        });
        TFileCommandRun run(TFileCommand::Move, std::move(jobs), false);
        run.NoteFolder = storage;
        run.Start();
        run.Join();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 42) {
        std::fprintf(stderr, "the killed move did not end where it was to\n");
        std::exit(1);
    }
    leftBefore = HiddenBelow(top);
    MakeFolders(top + "/next", 0755);
    std::vector<TFileJob> next = MakeJobs(top + "/next", 1, master, storage);
    const auto start = std::chrono::steady_clock::now();
    TFileCommandRun run(TFileCommand::Move, std::move(next), false);
    run.NoteFolder = storage;
    run.Start();
    run.Join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!run.Jobs[0].Status.Ok()) {
        std::fprintf(stderr, "the next move failed: %s\n", qPrintable(FileOpReason(run.Jobs[0].Status)));
        std::exit(1);
    }
    leftAfter = HiddenBelow(top);
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    int files = 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[++i]);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    qputenv("XDG_DATA_HOME", root + "/xdg");
    MakeFolders(root + "/xdg", 0700);
    const QByteArray master = root + "/master.bin";
    WriteFile(master, QByteArray(kFileSize, 'x'));

    // The checks alone: each file found again as listed, and its kept master.
    MakeFolders(root + "/check-src", 0755);
    std::vector<TFileJob> checks = MakeJobs(root + "/check-src", files, master, {});
    TRealFolders folders; // as one command's worker keeps them
    const auto start = std::chrono::steady_clock::now();
    for (TFileJob& job : checks) {
        TPlacedEntry placed;
        const TFileCheck& check = job.Checks.front();
        if (!PlaceFile(check.Path, check.Identity, placed, &folders).Ok() ||
            !CheckWritable(placed, false).Ok() ||
            !PlaceFile(check.Kept.front().Path, check.Kept.front().Identity, placed, &folders,
                       TPlacing::LookOnly)
                 .Ok()) {
            std::fprintf(stderr, "%s: not found again\n", check.Path.constData());
            return 1;
        }
    }
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("identity_check_us_per_file: %.2f\n", us / files);

    MakeFolders(root + "/trash-src", 0755);
    std::vector<TFileJob> trash = MakeJobs(root + "/trash-src", files, master, {});
    std::printf("trash_files_per_s: %.0f\n", FilesPerSecond(TFileCommand::Delete, trash));

    // A folder deleted whole, one of its files checked with its master kept outside, as the grid asks.
    MakeFolders(root + "/folder-src/folder", 0755);
    std::vector<TFileJob> inFolder = MakeJobs(root + "/folder-src/folder", files, master, {});
    TFileJob folderJob;
    folderJob.Path = root + "/folder-src/folder";
    struct stat folderStat {};
    ::lstat(folderJob.Path.constData(), &folderStat);
    folderJob.FolderDevice = static_cast<std::uint64_t>(folderStat.st_dev);
    folderJob.FolderInode = static_cast<std::uint64_t>(folderStat.st_ino);
    folderJob.Checks.push_back(inFolder.front().Checks.front());
    std::vector<TFileJob> folderJobs{std::move(folderJob)};
    std::printf("folder_delete_entries_per_s: %.0f\n",
                FilesPerSecond(TFileCommand::DeleteFolder, folderJobs) * files);

    MakeFolders(root + "/move-src", 0755);
    MakeFolders(root + "/storage", 0700);
    std::vector<TFileJob> move = MakeJobs(root + "/move-src", files, master, root + "/storage");
    std::printf("storage_move_files_per_s: %.0f\n",
                FilesPerSecond(TFileCommand::Move, move, root + "/storage"));

    // The same move from many folders: the command's work and descriptors grow with its files alone.
    constexpr int kManyFolders = 200, kManyFiles = 2000;
    const QByteArray manyStorage = root + "/storage-many";
    MakeFolders(manyStorage, 0700);
    MakeFolders(root + "/one-src", 0755);
    std::vector<TFileJob> oneFolder = MakeJobs(root + "/one-src", kManyFiles, master, manyStorage);
    std::vector<TFileJob> many;
    for (int folder = 0; folder < kManyFolders; ++folder) {
        const QByteArray source = root + "/many-src/d" + QByteArray::number(folder);
        MakeFolders(source, 0755);
        std::vector<TFileJob> some = MakeJobs(source, kManyFiles / kManyFolders, master, manyStorage);
        std::move(some.begin(), some.end(), std::back_inserter(many));
    }
    int peak = 0;
    const double manyRate = FilesPerSecond(TFileCommand::Move, many, manyStorage,
                                           [&peak] { peak = std::max(peak, OpenDescriptors()); });
    const double oneRate = FilesPerSecond(TFileCommand::Move, oneFolder, manyStorage);
    std::printf("storage_move_many_folders_files_per_s: %.0f\n", manyRate);
    std::printf("storage_move_one_folder_files_per_s: %.0f\n", oneRate);
    std::printf("storage_move_many_to_one_folder_ratio: %.2f\n", manyRate / oneRate);
    std::printf("storage_move_many_folders_peak_descriptors: %d\n", peak);

    // What a move killed midway through its end left, settled by the next command: its cost grows with the
    // leftovers.
    for (const int settled : {500, 1000, 2000}) {
        int before = 0, after = 0;
        const double seconds = SettleKilledMove(root, settled, master, before, after);
        if (before == 0 || after != 0) {
            std::fprintf(stderr, "%d folders: %d hidden entries before the settling, %d after\n", settled,
                         before, after);
            return 1;
        }
        std::printf("settle_killed_move_%d_folders_s: %.2f\n", settled, seconds);
    }

    MakeFolders(root + "/link-src", 0755);
    std::vector<TFileJob> link = MakeJobs(root + "/link-src", files, master, {}, true);
    std::printf("link_replace_files_per_s: %.0f\n", FilesPerSecond(TFileCommand::SymbolicLinks, link));

    // The moved files noted in one append, in the list of a folder of their names (the storage
    // folder's list notes them already); then the storage folder emptied of them.
    MakeFolders(root + "/noted", 0700);
    std::vector<TMovedFile> moved;
    for (const TFileJob& job : move)
        moved.push_back(MovedFileOf(PlaceUnder(root + "/noted", job.Path), job.After));
    auto begin = std::chrono::steady_clock::now();
    if (!NoteMovedFiles(root + "/noted", moved).Ok()) {
        std::fprintf(stderr, "the moved files could not be noted\n");
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("moved_note_files_per_s: %.0f\n", files / seconds);
    begin = std::chrono::steady_clock::now();
    const TEmptyResult emptied = EmptyStorageFolder(QFile::decodeName(root + "/storage"));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (emptied.ListFailed || emptied.Trashed != files) {
        std::fprintf(stderr, "the storage folder was not emptied: %d of %d\n", emptied.Trashed, files);
        return 1;
    }
    std::printf("storage_empty_files_per_s: %.0f\n", files / seconds);
    return 0;
}
