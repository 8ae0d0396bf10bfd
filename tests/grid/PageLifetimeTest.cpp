// A scan frees its page before its pools, once, however it is closed.
#include "GridTestSupport.h"

#include "scan/control/ScanDispatcher.h"

#include <gtest/gtest.h>

using namespace gridtest;

// A scan with its page and 1,000 groups, some hidden, painted, then destroyed (clean under ASan).
TEST(PageLifetime, ScanWithThousandGroupsDestroyed) {
    TGridScan s(SimilarMedia(true, true, false));
    for (int batch = 0; batch < 10; ++batch)
        s.Add(batch % 2 ? mtVideo : mtImage, s.Groups(batch % 2 ? mtVideo : mtImage, 100, 2 + batch % 4));
    s.page->sbFilterFTvideo->click();
    EXPECT_EQ(s.Grid().ShownGroups.size(), 1000U);
    EXPECT_EQ(s.Grid().HiddenGroupCount, 500);
    s.Grid().repaint();
    s.scan.reset();
    EXPECT_EQ(s.host.PageCount(), 0);
}

namespace {

struct TDispatched {
    TDispatched() {
        host.resize(800, 500);
        for (int i = 0; i < 2; ++i) {
            TScanResult* scan = window.Add(std::make_unique<TScanResult>(
                TScanParams{}, IdenticalCrcCriteria(), QStringList{"/data"}, LogOnlyEnv(), window.Handle(),
                [](TScanResult& s, TMediaType t) { return std::make_unique<TFakePool>(s, t); }));
            CreateScanResultTab(*scan, host);
            static_cast<TFakePool*>(scan->GetScanFile(0))->MakeGroup(3);
            scan->SetScanStatus(ssEnded);
            scans.push_back(scan);
        }
    }
    TTestLog log;
    TEnglish english;
    TGridPageHost host;
    TScanDispatcher window;
    std::vector<TScanResult*> scans;
};

} // namespace

// A close posted twice, or a close then a close of all, frees each scan and its page once.
TEST(PageLifetime, ClosesFreeOnce) {
    {
        TDispatched d;
        d.scans[0]->PostCloseRequest();
        d.scans[0]->PostCloseRequest();
        PumpUntil([&] { return d.window.Count() == 1; }, 2000);
        EXPECT_EQ(d.window.Count(), 1);
        EXPECT_EQ(d.host.PageCount(), 1);
    }
    TDispatched d;
    d.scans[0]->PostCloseRequest();
    d.window.CloseAll();
    PumpUntil([&] { return d.window.Count() == 0; }, 2000);
    PumpFor(50);
    EXPECT_EQ(d.window.Count(), 0);
    EXPECT_EQ(d.host.PageCount(), 0);
}

// A template that is missing: the page is not built, the failure is logged and shown, the scan runs without
// it.
TEST(PageLifetime, PageThatCannotBeBuilt) {
    TTestLog log;
    TEnglish english;
    TMessageBoxRecorder boxes;
    TGridPageHost host;
    delete host.TemplatePage()->findChild<QWidget*>("lDurationRef");
    TRecordingWindow window;
    TScanResult scan(TScanParams{}, IdenticalCrcCriteria(), QStringList{"/data"}, LogOnlyEnv(),
                     window.Handle(),
                     [](TScanResult& s, TMediaType t) { return std::make_unique<TFakePool>(s, t); });
    EXPECT_EQ(CreateScanResultTab(scan, host), nullptr);
    EXPECT_EQ(scan.GetView(), nullptr);
    EXPECT_EQ(host.PageCount(), 0);
    ASSERT_EQ(boxes.boxes.size(), 1U);
    EXPECT_TRUE(boxes.boxes[0].text.contains("lDurationRef"));
    bool logged = false;
    for (const QString& e : log.Entries())
        logged = logged || e.contains("A result page template is missing");
    EXPECT_TRUE(logged);
    scan.UpdateProgress(false); // no page: nothing to show
}
