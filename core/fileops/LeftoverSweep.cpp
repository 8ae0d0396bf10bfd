// A running command's side of its record: each temporary, private folder, take and move noted before it
// acts, the notes taken back or emptied as the acts end, and the sweeps of killed commands' records run once.
#include "core/fileops/LeftoverSweep.h"

#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverRecord.h"
#include "core/fileops/LeftoverSettle.h"
#include "core/fileops/MovedList.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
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

} // namespace

namespace nsFileOps {

void LogMadeNotNoted(const QByteArray& path, int error) {
    LogEntry(kSource, kLineMadeNotNoted, "TTargetFolder::Open",
             "A folder made for a move is not noted: a killed command would leave it", llWarning,
             PathForLog(path), error, false);
}

} // namespace nsFileOps

TLeftoverSweep::TLeftoverSweep() = default;
TLeftoverSweep::~TLeftoverSweep() = default;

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

void TLeftoverSweep::NotePrivateFolder(int dirFd, const QByteArray& name, const QByteArray& secret) {
    Note(dirFd, name, "folder", false, secret);
}

void TLeftoverSweep::NoteTaken(int dirFd, const QByteArray& name, const struct stat& expected,
                               const struct stat* in, int placeFd, const QByteArray& hiddenName,
                               bool putBack) {
    const QByteArray folder = DescriptorPath(dirFd), place = DescriptorPath(placeFd);
    struct stat placed {};
    struct stat from {};
    const bool known =
        !folder.isEmpty() && !place.isEmpty() && ::fstat(placeFd, &placed) == 0 && ::fstat(dirFd, &from) == 0;
    const QByteArray hidden = PlaceUnder(place, hiddenName);
    WriteLine(known ? TakenLine(expected, in, placed, hidden, from, PlaceUnder(folder, name),
                                MarksOf(dirFd, name, expected, in, placeFd, hiddenName, placeFd,
                                        kMadeOther | kMadePlace),
                                putBack)
                    : QByteArray(),
              hidden, false);
}

TPrivateFolder* TLeftoverSweep::PrivateFolderBeside(int dirFd, TFileOpStatus& status) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
        status = Fail(TFileOpResult::Failed, errno);
        return nullptr;
    }
    const auto key = std::make_pair(folder.st_dev, folder.st_ino);
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = Beside.find(key);
        if (known != Beside.end()) return known->second.Folder.get();
    }
    TBeside beside{TFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), std::make_unique<TPrivateFolder>()};
    if (beside.Parent.Get() < 0) {
        status = Fail(TFileOpResult::Failed, errno);
        return nullptr;
    }
    status = beside.Folder->Make(beside.Parent.Get(), "link");
    if (!status.Ok()) return nullptr;
    Note(beside.Parent.Get(), beside.Folder->Name(), "folder", true, beside.Folder->Secret());
    const std::lock_guard<std::mutex> guard(Lock);
    return Beside.emplace(key, std::move(beside)).first->second.Folder.get();
}

void TLeftoverSweep::DropPrivateFolderBeside(int dirFd) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) return;
    TBeside dropped;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = Beside.find(std::make_pair(folder.st_dev, folder.st_ino));
        if (known == Beside.end()) return;
        dropped = std::move(known->second);
        Beside.erase(known);
    }
    // Its line stays noted until the command ends: a folder gone is settled as gone.
    dropped.Folder.reset();
}

void TLeftoverSweep::Note(int dirFd, const QByteArray& name, const char* kind, bool keep,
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
    WriteLine(line, path, keep);
}

TNoteMark TLeftoverSweep::WriteLine(const QByteArray& line, const QByteArray& path, bool keep) {
    const int error = errno;
    const std::lock_guard<std::mutex> guard(Lock);
    if (!keep) ++Standing;
    if (line.isEmpty() || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        return {};
    }
    struct stat record {};
    const off_t at = ::fstat(Temporaries->Fd.Get(), &record) == 0 ? record.st_size : -1;
    if (!WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) {
        LogTemporaryNotNoted(path, errno);
        return {};
    }
    if (keep) FolderLines.push_back(line);
    return {at, static_cast<off_t>(line.size())};
}

void TLeftoverSweep::TemporaryDone() {
    const std::lock_guard<std::mutex> guard(Lock);
    // None standing: the record is emptied, so that it never grows with the command; the private
    // folders that stand until its end stay noted.
    if (Standing > 0 && --Standing == 0 && Temporaries && ::ftruncate(Temporaries->Fd.Get(), 0) == 0)
        for (const QByteArray& line : FolderLines)
            WriteAll(Temporaries->Fd.Get(), line.constData(), line.size());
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
    const auto ownMark = [&](int dir) {
        TFileOpStatus status;
        const TPrivateFolder* own = PrivateFolderBeside(dir, status);
        return own ? TOwnMark{own->Name(), own->Secret()} : TOwnMark{};
    };
    const TOwnMark fromMark = handOver ? TOwnMark{} : ownMark(dirFd), toMark = ownMark(toDir);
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
        record.st_size != mark.Offset + mark.Size)
        return;
    ::ftruncate(Temporaries->Fd.Get(), mark.Offset);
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
