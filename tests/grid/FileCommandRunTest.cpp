// A file command's worker cut short by an exception: logged as the thread's,
// the run ends, and its jobs say what was and was not done. A trash journal
// held past its bound ends the waits of the whole command.
#include "grid/FileCommandRun.h"
#include "core/FileLock.h"
#include "core/Libspec.h"
#include "tests/TestSupport.h"
#include "tests/support/LockHolder.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace nsScan;

TEST(FileCommandRun, AnExceptionEndsTheRunLoggedWithItsJobsAccounted) {
    const struct {
        const char* what;
        bool insideAJob; // the first job had begun when the worker failed
        TFileOpResult firstAfter;
    } cases[] = {
        {"before any job", false, TFileOpResult::Cancelled},
        {"inside the first job", true, TFileOpResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestLog log;
        TThreadExceptionsLogged hook;
        QTemporaryDir dir;
        std::vector<TFileJob> jobs(2);
        for (int i = 0; i < 2; ++i) {
            jobs[i].Path = QFile::encodeName(dir.filePath("f" + QString::number(i)));
            QFile file(QFile::decodeName(jobs[i].Path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        TFileCommandRun run(TFileCommand::Delete, std::move(jobs), false);
        if (c.insideAJob)
            run.JobBegins = [](std::size_t) { throw std::bad_alloc(); };
        else
            run.BeforeJobs = [] { throw std::bad_alloc(); };
        run.Start();
        ASSERT_TRUE(PumpUntil([&] { return run.Done(); }));
        run.Join();
        EXPECT_EQ(run.Jobs[0].Status.Result, c.firstAfter);
        EXPECT_EQ(run.Jobs[1].Status.Result, TFileOpResult::Cancelled);
        for (const TFileJob& job : run.Jobs)
            EXPECT_TRUE(QFile::exists(QFile::decodeName(job.Path)));
        const QStringList ended = log.Finish().filter("Exception ended the thread");
        ASSERT_EQ(ended.size(), 1);
        EXPECT_TRUE(ended[0].startsWith("[Error]"));
        EXPECT_TRUE(ended[0].contains("TFileCommandRun")) << ended[0].toStdString();
        EXPECT_TRUE(ended[0].contains("std::bad_alloc")) << ended[0].toStdString();
    }
}

namespace {

// The test's own data home: its trash and the trash's journal.
struct TPrivateHome {
    TPrivateHome() : root(QFile::encodeName(dir.path())), oldXdg(qgetenv("XDG_DATA_HOME")) {
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
    }
    ~TPrivateHome() { qputenv("XDG_DATA_HOME", oldXdg); }
    QByteArray Trash() const { return root + "/xdg/Trash"; }
    QTemporaryDir dir;
    QByteArray root, oldXdg;
};

QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

QByteArray Write(const QByteArray& path, const QByteArray& bytes) {
    MakeFolders(PathFolder(path), 0755);
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

struct stat LStat(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return st;
}

// Another process holds the trash's journal: the first file waits out the
// bound, the other files of the command are refused at once with its reason.
TEST(FileCommandRun, AJournalHeldPastTheBoundRefusesTheRestAtOnce) {
    TPrivateHome home;
    constexpr int kFiles = 10;
    std::vector<TFileJob> jobs(kFiles);
    for (int i = 0; i < kFiles; ++i) {
        jobs[i].Path = Write(home.root + "/tree/f" + QByteArray::number(i), "stays");
        jobs[i].Checks.push_back({jobs[i].Path, IdentityOf(LStat(jobs[i].Path)), false, {}});
    }
    const QByteArray data = QFile::encodeName(GetDataFolder());
    ASSERT_TRUE(MakeFolders(data, 0700));
    TLockHolder holder(data + "/trash-journal");
    ASSERT_TRUE(holder.Holding);
    TFileCommandRun run(TFileCommand::Delete, std::move(jobs), false);
    QElapsedTimer clock;
    clock.start();
    run.Start();
    // A command that waits for each file fails here; the holder then lets it go so that the test ends.
    while (!run.Done() && clock.elapsed() < kFileLockBoundMs + 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool ended = run.Done();
    holder.Release();
    run.Join();
    ASSERT_TRUE(ended) << "the command waited for more than one file";
    for (const TFileJob& job : run.Jobs) {
        EXPECT_EQ(job.Status.Result, TFileOpResult::Busy) << job.Path.constData();
        EXPECT_STREQ(job.Status.Detail, "another process holds the trash journal");
        EXPECT_EQ(Contents(job.Path), "stays");
    }
}

} // namespace
