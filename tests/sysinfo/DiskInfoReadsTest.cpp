// Disk information read off the caller's thread: a volume that does not
// answer costs the caller no more than its bound, holds one worker however
// often it is asked, is logged once, and is filled in when it answers.
#include "sysinfo/DiskInfoReads.h"

#include "FakeMachine.h"
#include "TestSupport.h"
#include "tests/support/OwnClock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// The fake machine, whose "/home" answers statvfs only once the test lets it.
class DiskInfoReadsTest : public ::testing::Test {
protected:
    struct TGate {
        std::mutex Lock;
        std::condition_variable Wake;
        bool Open = false;
        int Asked = 0;
    };
    void SetUp() override {
        BuildFakeMachine(fake);
        sources = fake.Sources();
        const auto inner = sources.StatVfs;
        const auto gate = Gate;
        sources.StatVfs = [inner, gate](const UnicodeString& path, struct statvfs* out) {
            if (path == "/home") {
                std::unique_lock<std::mutex> lock(gate->Lock);
                ++gate->Asked;
                gate->Wake.wait(lock, [&] { return gate->Open; });
            }
            return inner(path, out);
        };
    }
    void TearDown() override {
        Release();
        EXPECT_TRUE(PumpUntil([] { return RunningDiskInfoReads() == 0; }));
    }
    void Release() {
        {
            const std::lock_guard<std::mutex> guard(Gate->Lock);
            Gate->Open = true;
        }
        Gate->Wake.notify_all();
    }
    int Asked() {
        const std::lock_guard<std::mutex> guard(Gate->Lock);
        return Gate->Asked;
    }
    int Silences() const { return log.Entries().filter("The volume does not answer.").size(); }

    std::shared_ptr<TGate> Gate = std::make_shared<TGate>();
    TFakeDisks fake;
    TDiskSources sources;
    TTestLog log;
};

} // namespace

TEST_F(DiskInfoReadsTest, ASilentVolumeCostsItsBoundOnceAndIsFilledInWhenItAnswers) {
    TOwnClock clock; // a busy machine's delays are not the wait's
    QObject context;
    QStringList late;
    // Long enough for "/" to answer on a loaded machine, well within the volume's own bound.
    const auto first = ReadDiskInfos({"/", "/home"}, sources, kDiskInfoAnswerMs / 3, &context,
                                     [&](const UnicodeString& path, const TDiskInfo& info) {
                                         late << path + (info.Mounted ? " mounted" : " not mounted");
                                     });
    EXPECT_LT(clock.elapsed(), kDiskInfoAnswerMs);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].Answered);
    EXPECT_TRUE(first[0].Info.Mounted);
    EXPECT_GT(first[0].Info.TotalBytes, 0u);
    // Silent: what the mount table and sysfs tell, as a volume whose information does not read.
    EXPECT_FALSE(first[1].Answered);
    EXPECT_FALSE(first[1].Info.Mounted);
    EXPECT_EQ(first[1].Info.Drive, "/home");
    EXPECT_EQ(first[1].Info.DriveType, DRIVE_FIXED);
    EXPECT_EQ(first[1].Info.TotalBytes, 0u);

    // Asked again with a longer wait: the same worker, and no wait beyond the volume's own bound.
    const auto second = ReadDiskInfos({"/home"}, sources, 10 * kDiskInfoAnswerMs);
    EXPECT_FALSE(second[0].Answered);
    EXPECT_LT(clock.elapsed(), 5 * kDiskInfoAnswerMs);
    EXPECT_EQ(Asked(), 1);
    EXPECT_EQ(RunningDiskInfoReads(), 1);
    EXPECT_EQ(Silences(), 1);
    ReadDiskInfos({"/home"}, sources, 0, &context, {});
    PumpFor(100);
    EXPECT_EQ(Silences(), 1);
    EXPECT_TRUE(late.isEmpty());

    Release();
    EXPECT_TRUE(PumpUntil([&] { return late.contains("/home mounted"); }));
    EXPECT_EQ(late, QStringList({"/home mounted"}));
    // Answered: asked anew, it answers within the wait.
    const auto third = ReadDiskInfos({"/home"}, sources, kDiskInfoAnswerMs);
    EXPECT_TRUE(third[0].Answered);
    EXPECT_TRUE(third[0].Info.Mounted);
}

TEST_F(DiskInfoReadsTest, AnAnswerAfterItsAskerWentIsDropped) {
    std::optional<QObject> context(std::in_place);
    int told = 0;
    ReadDiskInfos({"/home"}, sources, 0, &*context, [&](const UnicodeString&, const TDiskInfo&) { ++told; });
    context.reset();
    Release();
    EXPECT_TRUE(PumpUntil([] { return RunningDiskInfoReads() == 0; }));
    PumpFor(50);
    EXPECT_EQ(told, 0);
}
