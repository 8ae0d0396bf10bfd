// A file command's worker cut short by an exception: logged as the thread's,
// the run ends, and its jobs say what was and was not done. The states a
// command's own steps explain, and only those, are taken for its files'.
#include "grid/FileCommandRun.h"
#include "tests/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <new>
#include <sys/stat.h>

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

// A step of Corvina's adds or takes links and sets a new change time; a new
// size or modification time on the inode is someone else's write, never noted.
TEST(FileCommandRun, OwnChangesAreOnlyLinksAndChangeTime) {
    struct stat found {};
    found.st_mode = S_IFREG | 0644;
    found.st_dev = 1;
    found.st_ino = 2;
    found.st_size = 10;
    found.st_nlink = 1;
    found.st_mtim = {1000, 0};
    found.st_ctim = {1100, 0};
    const TFileIdentity listed = EntryIdentity(found);
    const struct {
        const char* name;
        void (*change)(struct stat&);
        bool noted;
    } cases[] = {
        {"a link more, a new change time", [](struct stat& st) { ++st.st_nlink; }, true},
        {"a new size", [](struct stat& st) { st.st_size = 11; }, false},
        {"a new modification time", [](struct stat& st) { st.st_mtim.tv_sec = 1500; }, false},
        {"another inode", [](struct stat& st) { st.st_ino = 3; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat left = found;
        left.st_ctim = {2000, 0};
        c.change(left);
        TOwnChanges changes;
        changes.Note(found, left);
        EXPECT_EQ(changes.Current(listed), c.noted ? EntryIdentity(left) : listed);
    }
}
