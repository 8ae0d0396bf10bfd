// Threads that may outlive the log at the program's end (a thumbnail made of a
// broken picture or video, FFmpeg's own messages, an exception that ends a
// thread) log while the end lets the log go: each entry goes into the log or
// is dropped, never through a cleared or freed log.
#include "core/LogReader.h"
#include "core/Logs.h"
#include "decoding/AVLibraries.h"
#include "grid/ThumbnailBackend.h"
#include "tests/support/FfmpegTool.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace nsScan;

namespace {

bool WriteFile(const QString& name, const QByteArray& bytes) {
    QFile f(name);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

TEST(LogAtTheEnd, ThreadsThatLogWhileTheEndLetsTheLogGoNeverReachItOnceGone) {
    QTemporaryDir dir;
    const QString d = dir.path();
    QImage picture(400, 300, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(d + "/whole.jpg", "JPEG"));
    QFile whole(d + "/whole.jpg");
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    ASSERT_TRUE(WriteFile(d + "/cut.jpg", whole.readAll().left(600)));
    const bool video = HaveFfmpeg() && !LoadAVLibraries();
    if (video) {
        ASSERT_TRUE(RunFfmpeg(LavfiInput("testsrc2=size=320x240:rate=25:duration=1") + X264() +
                              QStringList{"-pix_fmt", "yuv420p", d + "/clip.mp4"}));
        QFile clip(d + "/clip.mp4");
        ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
        ASSERT_TRUE(WriteFile(d + "/cut.mp4", clip.read(clip.size() / 2).left(4000)));
    }
    TFreedesktopThumbnails backend(d + "/thumbnails");
    const auto thumbnail = [&backend](const QString& file, TMediaType type) {
        return [&backend, path = QFile::encodeName(file), type] {
            const std::atomic<bool> cancel{false};
            QImage image;
            int error = 0;
            backend.Extract(path, 128, type, cancel, image, error);
        };
    };
    const struct {
        const char* name;
        std::function<void()> logs; // one act that writes at least one entry
        const char* entry;          // a text of that entry
        bool run;
    } cases[] = {
        {"a thumbnail of a broken picture", thumbnail(d + "/cut.jpg", mtImage), "cut.jpg", true},
        {"a frame of a broken video, FFmpeg's messages with it", thumbnail(d + "/cut.mp4", mtVideo),
         "cut.mp4", video},
        {"an exception that ends a thread",
         [] { LogThreadException("TWorker", "Execute", "std::runtime_error", "gone"); },
         "Exception ended the thread", true},
    };
    constexpr int kThreads = 3;
    constexpr int kActsAfterTheEnd = 20; // by each thread, once the log is gone
    for (const auto& c : cases) {
        if (!c.run) continue;
        SCOPED_TRACE(c.name);
        const QString file = d + "/Logs-" + QString::number(&c - cases) + ".txt";
        auto log = std::make_unique<TLogs>(3, file, false);
        SetLogs(log.get());
        std::atomic<bool> ended{false};
        std::atomic<int> before{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int after = 0; after < kActsAfterTheEnd;) {
                    const bool gone = ended.load();
                    c.logs();
                    if (gone)
                        ++after;
                    else
                        before.fetch_add(1);
                }
            });
        while (before.load() < kThreads) // each may be in an entry as the end comes
            std::this_thread::yield();
        EndLogs(log, false);
        ended.store(true);
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(Logs, nullptr);
        const QStringList entries = ReadLogFile(file).Entries;
        ASSERT_FALSE(entries.isEmpty());
        EXPECT_TRUE(entries.last().contains("<End of logs>")) << "an entry came after the end";
        EXPECT_FALSE(entries.filter(c.entry).isEmpty()) << "the entries before the end were written";
    }
}

} // namespace
