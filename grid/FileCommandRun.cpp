#include "grid/FileCommandRun.h"

#include "core/Logs.h"
#include "platform/Thread.h"
#include "scan/model/ScanItem.h"

namespace nsScan {

namespace {

constexpr char kSource[] = "FileCommands";
constexpr int kLineRefused = 101;
constexpr int kLineFailed = 102;

const char* CommandName(TFileCommand command) {
    switch (command) {
    case TFileCommand::Delete:
        return "Delete";
    case TFileCommand::DeleteFolder:
        return "DeleteFolder";
    case TFileCommand::Move:
        return "Move";
    case TFileCommand::Copy:
        return "Copy";
    case TFileCommand::SymbolicLinks:
        return "SymbolicLinks";
    case TFileCommand::HardLinks:
        return "HardLinks";
    }
    return "";
}

void LogOutcome(TFileCommand command, const QByteArray& path, const TFileOpStatus& status, int line) {
    if (!Logs) return;
    Logs->Log(kSource, line, CommandName(command), FileOpReason(status), llWarning, PathText(path),
              status.Error, false);
}

TFileOpStatus RunChecks(const std::vector<TFileCheck>& checks, bool ignoreReadOnly) {
    for (const TFileCheck& check : checks) {
        const TFileOpStatus checked = CheckBeforeActing(check.Path, check.Size, check.LastWriteTime,
                                                        ignoreReadOnly || check.MayBeReadOnly);
        if (!checked.Ok()) return checked;
        for (const QByteArray& kept : check.Kept)
            if (IsSameFile(check.Path, kept)) return {TFileOpResult::SameFile, 0};
    }
    return {};
}

QByteArray FolderOf(const QByteArray& path) {
    const int slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

} // namespace

TFileCommandRun::TFileCommandRun(TFileCommand command, std::vector<TFileJob> jobs, bool ignoreReadOnly)
    : Command(command), Jobs(std::move(jobs)), IgnoreReadOnly(ignoreReadOnly) {}

TFileCommandRun::~TFileCommandRun() {
    Cancel();
    Join();
}

void TFileCommandRun::Start() {
    Worker = std::thread([this] {
        const bool whole = RunThreadBody("TFileCommandRun", [this] {
            if (BeforeJobs) BeforeJobs();
            Run();
        });
        if (whole) return;
        // Cut short: the job under way failed unless it was refused already; the rest stay Cancelled.
        const auto at = static_cast<std::size_t>(DoneCount.load());
        if (at < Jobs.size() && Jobs[at].Status.Ok())
            Jobs[at].Status = {TFileOpResult::Failed, 0, "the work ended by an error"};
        Finished.store(true);
    });
}

void TFileCommandRun::Join() {
    if (Worker.joinable()) Worker.join();
}

void TFileCommandRun::Run() {
    for (TFileJob& job : Jobs) {
        if (CancelFlag.load()) break;
        Execute(Command, job, IgnoreReadOnly);
        DoneCount.fetch_add(1);
    }
    Finished.store(true);
}

void TFileCommandRun::Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly) {
    job.Status = RunChecks(job.Checks, ignoreReadOnly);
    if (!job.Status.Ok()) {
        LogOutcome(command, job.Path, job.Status, kLineRefused);
        return;
    }
    switch (command) {
    case TFileCommand::Delete:
    case TFileCommand::DeleteFolder:
        job.Status = TrashFile(job.Path);
        break;
    case TFileCommand::Move:
    case TFileCommand::Copy: {
        int error = 0;
        if (!MakeFolders(FolderOf(job.Target), 0700, &error)) {
            job.Status = {TFileOpResult::Failed, error};
            break;
        }
        job.Status = command == TFileCommand::Move ? MoveNoReplace(job.Path, job.Target)
                                                   : CopyNoReplace(job.Path, job.Target);
        break;
    }
    case TFileCommand::SymbolicLinks:
    case TFileCommand::HardLinks:
        job.Status = ReplaceWithLink(job.Target, job.Path, command == TFileCommand::HardLinks);
        if (job.Status.Ok()) ::lstat(job.Path.constData(), &job.After);
        break;
    }
    if (!job.Status.Ok()) LogOutcome(command, job.Path, job.Status, kLineFailed);
}

} // namespace nsScan
