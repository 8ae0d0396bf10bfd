// A file command's worker cut short by an exception: logged as the thread's,
// the run ends, and its jobs say what was and was not done.
#include "grid/FileCommandRun.h"
#include "tests/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <new>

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
