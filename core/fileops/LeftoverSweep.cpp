// A running command's side of its record: each temporary, private folder, take and move noted before it
// acts, the notes taken back or emptied as the acts end, and the sweeps of killed commands' records run once.
#include "core/fileops/LeftoverSweep.h"

#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverRecord.h"
#include "core/fileops/LeftoverSettle.h"
#include "core/fileops/MovedList.h"
#include "platform/ScopeExit.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <utility>

using namespace nsFileOps;
using namespace nsLeftovers;

namespace {

void LogTemporaryNotNoted(const QByteArray& path, int error) {
    LogEntry(kSource, kLineTemporaryNotNoted, "TLeftoverSweep",
             "A temporary is not noted: a killed command would leave it", llWarning, PathForLog(path), error,
             false);
}

// The folder of device and inode at among the folders beside path, open (O_PATH): path's folder renamed
// within its own parent. Invalid when none is.
TFd FolderBeside(const QByteArray& path, const std::pair<dev_t, ino_t>& at) {
    TFd above(OpenRealPath(PathFolder(path), O_RDONLY | O_DIRECTORY));
    DIR* dir = above.Get() < 0 ? nullptr : ::fdopendir(above.Get());
    if (!dir) return TFd();
    const int aboveFd = above.Get();
    above.Disown(); // the stream's now
    const TScopeExit closeDir([dir] { ::closedir(dir); });
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) ||
            std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
            ::fstatat(aboveFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != at.first ||
            st.st_ino != at.second)
            continue;
        TFd found(::openat(aboveFd, entry->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (found.Get() >= 0 && ::fstat(found.Get(), &opened) == 0 && opened.st_dev == at.first &&
            opened.st_ino == at.second)
            return found;
    }
    return TFd();
}

// No descriptor, memory or room left for the record: the command's own reach, not its setting.
bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOSPC || error == EDQUOT || error == ENOMEM;
}

} // namespace

namespace nsFileOps {

void LogMadeNotNoted(const QByteArray& path, int error) {
    LogEntry(kSource, kLineMadeNotNoted, "TTargetFolder::Open",
             "A folder made for a move is not noted: a killed command would leave it", llWarning,
             PathForLog(path), error, false);
}

} // namespace nsFileOps

TLeftoverSweep::TLeftoverSweep() = default;

TLeftoverSweep::~TLeftoverSweep() {
    EndCommand();
}

TPrivateFolder* TTemporaryNote::PrivateFolderBeside(int dirFd, TFileOpStatus& status) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
        status = Fail(TFileOpResult::Failed, errno, kNoPrivateFolder);
        return nullptr;
    }
    const auto key = std::make_pair(folder.st_dev, folder.st_ino);
    for (const auto& [at, held] : Held)
        if (at == key) return held.get();
    std::unique_ptr<TPrivateFolder> kept = Sweep->KeptFolder(dirFd, status, &folder);
    if (!kept) return nullptr;
    Held.emplace_back(key, std::move(kept));
    return Held.back().second.get();
}

void TLeftoverSweep::SweepMadeFolders() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (MadeFoldersSwept) return;
        MadeFoldersSwept = true;
    }
    TNamed named;
    TRecordsLeft left;
    ClearFoldersOfKilledCommands(&named, &left);
    const std::lock_guard<std::mutex> guard(Lock);
    Named.insert(Named.end(), named.begin(), named.end());
    RecordsLeft.insert(RecordsLeft.end(), left.begin(), left.end());
}

void TLeftoverSweep::SweepKilledCommands() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (TemporariesSwept) return;
        TemporariesSwept = true;
    }
    TNamed named;
    TRecordsLeft left;
    RemoveTemporariesOfKilledCommands(&named, &left);
    const std::lock_guard<std::mutex> guard(Lock);
    Named.insert(Named.end(), named.begin(), named.end());
    RecordsLeft.insert(RecordsLeft.end(), left.begin(), left.end());
}

void TLeftoverSweep::BeforeTemporary() {
    SweepKilledCommands();
    const std::lock_guard<std::mutex> guard(Lock);
    if (Temporaries || RecordTried) return;
    RecordTried = true;
    Temporaries = NewRecord(TemporariesFolder());
    if (!Temporaries) LogTemporaryNotNoted(TemporariesFolder(), errno);
}

std::vector<TFileOpStatus> TLeftoverSweep::Left() const {
    TRecordsLeft left;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        left.swap(RecordsLeft);
    }
    // A record left to its worker is waited for: what it names once it ends, or, on a volume that does
    // not answer, what it notes as waiting.
    TNamed named;
    NameRecordsLeft(left, &named);
    const std::lock_guard<std::mutex> guard(Lock);
    Named.insert(Named.end(), named.begin(), named.end());
    return Named;
}

void TLeftoverSweep::NoteTemporary(int dirFd, const QByteArray& name, bool otherName) {
    Note(dirFd, name, otherName ? "name" : "file");
}

TFileOpStatus TLeftoverSweep::NotePrivateFolder(int dirFd, const QByteArray& name, const QByteArray& secret) {
    return NotedOrRefused(Note(dirFd, name, "folder", false, secret));
}

TFileOpStatus TLeftoverSweep::NotedOrRefused(const TNoteMark& line, const char* detail) {
    const int error = errno;
    bool recorded = false;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        recorded = static_cast<bool>(Temporaries);
    }
    // Not noted, a killed command would leave it: the act that needs it is refused; but where the runner
    // has no record at all for a reason other than a lack of descriptors or room (a data folder it may
    // not write), the command goes on as it did without one, said in the log.
    if (line.Offset >= 0 || (!recorded && !OutOfResources(error))) return {};
    return Fail(TFileOpResult::Failed, error, detail);
}

TFileOpStatus TLeftoverSweep::NoteTaken(int dirFd, const QByteArray& name, const struct stat& expected,
                                        const struct stat* in, int placeFd, const QByteArray& hiddenName,
                                        bool putBack) {
    const QByteArray folder = DescriptorPath(dirFd), place = DescriptorPath(placeFd);
    struct stat placed {};
    struct stat from {};
    const bool known =
        !folder.isEmpty() && !place.isEmpty() && ::fstat(placeFd, &placed) == 0 && ::fstat(dirFd, &from) == 0;
    const QByteArray hidden = PlaceUnder(place, hiddenName);
    const TNoteMark line =
        WriteLine(known ? TakenLine(expected, in, placed, hidden, from, PlaceUnder(folder, name),
                                    MarksOf(dirFd, name, expected, in, placeFd, hiddenName, placeFd,
                                            kMadeOther | kMadePlace),
                                    putBack)
                        : QByteArray(),
                  hidden, false);
    return NotedOrRefused(line, nullptr);
}

std::unique_ptr<TPrivateFolder> TLeftoverSweep::KeptFolder(int dirFd, TFileOpStatus& status,
                                                           const struct stat* seen) {
    struct stat folder {};
    if (seen)
        folder = *seen;
    else if (::fstat(dirFd, &folder) != 0) {
        status = Fail(TFileOpResult::Failed, errno, kNoPrivateFolder);
        return nullptr;
    }
    const auto key = std::make_pair(folder.st_dev, folder.st_ino);
    auto place = std::make_unique<TPrivateFolder>();
    TNoteMark gone; // the line of one made before and gone since
    std::optional<TKept> known;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto at = Kept.find(key);
        if (at != Kept.end()) known = at->second;
    }
    if (known) {
        // Found again by its secret, under its name or another one its folder gave it since.
        const bool underName = place->Open(dirFd, known->Name, known->Secret);
        int error = underName ? 0 : errno;
        const QByteArray name =
            underName ? known->Name
                      : FolderWithSecret(dirFd, known->Name, known->Secret, &error, known->Inode);
        if (!name.isEmpty() && (underName || place->Open(dirFd, name, known->Secret))) {
            const std::lock_guard<std::mutex> guard(Lock);
            if (const auto at = Kept.find(key); at != Kept.end()) at->second.Name = name;
            return place;
        }
        // Still under its name but not to be opened now (no descriptor left): no second one is made.
        struct stat there {};
        if (!underName && OutOfResources(error) &&
            ::fstatat(dirFd, known->Name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(there.st_mode) && there.st_ino == known->Inode && there.st_uid == ::geteuid()) {
            status = Fail(TFileOpResult::Failed, error, kNoPrivateFolder);
            return nullptr;
        }
        gone = known->Line;
    }
    status = place->Make(dirFd, "link");
    if (!status.Ok()) return nullptr;
    {
        // A record that could not be made at the command's start (no descriptor left then) is tried again.
        const std::lock_guard<std::mutex> guard(Lock);
        if (!Temporaries) {
            Temporaries = NewRecord(TemporariesFolder());
            if (!Temporaries) RecordError = errno;
        }
    }
    const TNoteMark line = Note(dirFd, place->Name(), "folder", true, place->Secret());
    status = NotedOrRefused(line);
    if (!status.Ok()) {
        place.reset(); // not noted: it goes at once
        return nullptr;
    }
    if (gone.Offset >= 0) Blank(gone);
    struct stat made {};
    ::fstat(place->Fd(), &made);
    const std::lock_guard<std::mutex> guard(Lock);
    Kept[key] = TKept{DescriptorPath(dirFd), place->Name(), place->Secret(), made.st_ino, line};
    place->Keep();
    return place;
}

void TLeftoverSweep::DropPrivateFolderBeside(int dirFd) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) return;
    TKept dropped;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = Kept.find(std::make_pair(folder.st_dev, folder.st_ino));
        if (known == Kept.end()) return;
        dropped = known->second;
        Kept.erase(known);
    }
    // Its line stays noted until the command ends: a folder gone is settled as gone.
    TPrivateFolder place;
    if (place.Open(dirFd, dropped.Name, dropped.Secret)) place.RemoveIfEmpty();
}

void TTemporaryNote::DropPrivateFolderBeside(int dirFd) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) == 0)
        std::erase_if(Held, [&](const auto& held) {
            return held.first == std::make_pair(folder.st_dev, folder.st_ino);
        });
    Sweep->DropPrivateFolderBeside(dirFd);
}

TOwnMark TLeftoverSweep::KeptMark(int dirFd, const struct stat* seen) {
    struct stat folder {};
    if (seen)
        folder = *seen;
    else if (::fstat(dirFd, &folder) != 0)
        return {};
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = Kept.find(std::make_pair(folder.st_dev, folder.st_ino));
        if (known != Kept.end()) return TOwnMark{known->second.Name, known->second.Secret};
    }
    TFileOpStatus status;
    const std::unique_ptr<TPrivateFolder> kept = KeptFolder(dirFd, status, &folder);
    return kept ? TOwnMark{kept->Name(), kept->Secret()} : TOwnMark{};
}

void TLeftoverSweep::EndCommand() {
    std::map<std::pair<dev_t, ino_t>, TKept> kept;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        kept.swap(Kept);
    }
    QByteArray waiting; // the lines of the folders found nowhere
    for (const auto& [at, folder] : kept) {
        // Where the folder it was made in is now: at its path, or renamed beside it meanwhile.
        TFd parent(OpenRealPath(folder.Parent, O_PATH | O_DIRECTORY));
        struct stat st {};
        if (parent.Get() < 0 || ::fstat(parent.Get(), &st) != 0 || st.st_dev != at.first ||
            st.st_ino != at.second)
            parent = FolderBeside(folder.Parent, at);
        const QByteArray name = parent.Get() >= 0 ? FolderWithSecret(parent.Get(), folder.Name, folder.Secret,
                                                                     nullptr, folder.Inode)
                                                  : QByteArray();
        TPrivateFolder place;
        if (!name.isEmpty() && place.Open(parent.Get(), name, folder.Secret)) {
            place.RemoveIfEmpty();
            Step(fsKeptFolderRemoved);
            continue;
        }
        if (!Temporaries || folder.Line.Offset < 0) continue;
        QByteArray line(static_cast<qsizetype>(folder.Line.Size), '\0');
        if (::pread(Temporaries->Fd.Get(), line.data(), static_cast<size_t>(line.size()),
                    folder.Line.Offset) == line.size())
            waiting += line;
    }
    const std::lock_guard<std::mutex> guard(Lock);
    if (waiting.isEmpty() || !Temporaries) return;
    // Found nowhere (its folder renamed meanwhile): its line stays for the next command's sweep, which
    // looks for it beside its folder too.
    if (::ftruncate(Temporaries->Fd.Get(), 0) == 0 &&
        WriteAll(Temporaries->Fd.Get(), waiting.constData(), waiting.size()))
        Temporaries->Path.clear(); // it stays once its lock goes with it
}

TNoteMark TLeftoverSweep::Note(int dirFd, const QByteArray& name, const char* kind, bool keep,
                               const QByteArray& secret) {
    // The folder's path as the kernel knows the descriptor.
    const QByteArray folder = DescriptorPath(dirFd);
    struct stat st {};
    const bool known = !folder.isEmpty() && ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const QByteArray path = known ? PlaceUnder(folder, name) : name;
    TIdentity whole = IdentityOfStat(st), read;
    if (known && ReadIdentity(dirFd, name, read) && read.Device == whole.Device && read.Inode == whole.Inode)
        whole = read;
    const QByteArray line = known ? EntryLine(st, kind, path, &whole, secret) : QByteArray();
    if (!known) errno = error;
    return WriteLine(line, path, keep);
}

TNoteMark TLeftoverSweep::WriteLine(const QByteArray& line, const QByteArray& path, bool keep) {
    int error = errno;
    const std::lock_guard<std::mutex> guard(Lock);
    if (!keep) ++Standing;
    if (line.isEmpty() || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        errno = Temporaries ? error : RecordError;
        return {};
    }
    struct stat record {};
    const off_t at = ::fstat(Temporaries->Fd.Get(), &record) == 0 ? record.st_size : -1;
    if (at < 0 || !WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) {
        error = errno;
        // A part written goes again: the record holds whole lines only.
        if (at >= 0) ::ftruncate(Temporaries->Fd.Get(), at);
        LogTemporaryNotNoted(path, error);
        errno = error;
        return {};
    }
    const TNoteMark mark{at, static_cast<off_t>(line.size())};
    if (keep) {
        // The temporaries' lines before it can no longer be cut off: they are blanked when done.
        Trapped.insert(Trapped.end(), Since.begin(), Since.end());
        Since.clear();
        KeptEnd = at + mark.Size;
    } else {
        Since.push_back(mark);
    }
    return mark;
}

void TLeftoverSweep::Blank(const TNoteMark& mark) {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Temporaries || mark.Offset < 0 || mark.Size < 1) return;
    // The record is open for appending, which pwrite would follow: that is lifted for the write.
    const int fd = Temporaries->Fd.Get(), flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
    const QByteArray blanks(static_cast<qsizetype>(mark.Size - 1), ' ');
    ::pwrite(fd, blanks.constData(), static_cast<size_t>(blanks.size()), mark.Offset);
    ::fcntl(fd, F_SETFL, flags);
}

void TLeftoverSweep::TemporaryDone() {
    std::vector<TNoteMark> trapped;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        // None standing: the record is emptied down to the kept folders' lines, so that it never grows
        // with the command.
        if (Standing <= 0 || --Standing > 0 || !Temporaries ||
            ::ftruncate(Temporaries->Fd.Get(), KeptEnd) != 0)
            return;
        Since.clear();
        trapped.swap(Trapped);
    }
    for (const TNoteMark& mark : trapped)
        Blank(mark);
}

void TLeftoverSweep::ListMovesIn(const QByteArray& folder) {
    char real[PATH_MAX];
    const QByteArray list = ::realpath(folder.constData(), real) ? QByteArray(real) : folder;
    const std::lock_guard<std::mutex> guard(Lock);
    MovesList = list;
}

TNoteMark TLeftoverSweep::NoteMove(int dirFd, const QByteArray& name, const struct stat& expected, int toDir,
                                   const QByteArray& toName, bool handOver) {
    const QByteArray folder = DescriptorPath(dirFd), to = DescriptorPath(toDir);
    struct stat placed {};
    struct stat from {};
    struct stat before {};
    const bool known =
        !folder.isEmpty() && !to.isEmpty() && ::fstat(toDir, &placed) == 0 && ::fstat(dirFd, &from) == 0;
    // What the target's name holds now, which a rename with no replace never takes.
    const bool held = ::fstatat(toDir, toName.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    const QByteArray target = PlaceUnder(to, toName);
    // The folders the move may have to go back to are known by a private folder of the command's kept in
    // each (a hand-over's source is a private folder itself), one per folder for the whole command.
    const TOwnMark fromMark = handOver ? TOwnMark{} : KeptMark(dirFd, known ? &from : nullptr),
                   toMark = KeptMark(toDir, known ? &placed : nullptr);
    QByteArray list;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        list = MovesList;
    }
    return WriteLine(known ? MoveLine(expected, held ? &before : nullptr, placed, target, from,
                                      PlaceUnder(folder, name), handOver, list,
                                      MarksOf(dirFd, name, expected, held ? &before : nullptr, toDir, toName,
                                              toDir, kMadeNone),
                                      fromMark, toMark)
                           : QByteArray(),
                     target, false);
}

void TLeftoverSweep::Unnote(const TNoteMark& mark) {
    const std::lock_guard<std::mutex> guard(Lock);
    struct stat record {};
    if (mark.Offset < 0 || !Temporaries || ::fstat(Temporaries->Fd.Get(), &record) != 0 ||
        record.st_size != mark.Offset + mark.Size || mark.Offset < KeptEnd)
        return;
    if (::ftruncate(Temporaries->Fd.Get(), mark.Offset) == 0 && !Since.empty() &&
        Since.back().Offset == mark.Offset)
        Since.pop_back();
}

void TLeftoverSweep::HoldNotes() {
    const std::lock_guard<std::mutex> guard(Lock);
    ++Standing;
}

TVolumeFacts& TLeftoverSweep::Volumes() {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Facts) Facts = std::make_unique<TVolumeFacts>();
    return *Facts;
}
