// The scan tab strip on its own: the close button's press and release sequences,
// clicks on the tabs, and the look it takes from the theme.
#include "ui/ScanTabs.h"
#include "platform/Messages.h"
#include "scan/control/ScanResult.h"
#include "tests/support/StandInScan.h"
#include "ui/themes/ThemeData.h"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <gtest/gtest.h>

using nsScan::TScanResult;

namespace {

// Records the messages the scans post to the window.
class TPostRecorder : public TMessageTarget {
public:
    void Dispatch(TMessage& message) override { Posted.push_back(message.Msg); }
    int Count(unsigned msg) const { return static_cast<int>(std::count(Posted.begin(), Posted.end(), msg)); }
    std::vector<unsigned> Posted;
};

std::unique_ptr<TScanResult> makeScan(HWND window, nsScan::TScanStatus status) {
    auto scan = MakeStandInScan(1, window);
    scan->SetScanStatus(status);
    return scan;
}

void mouse(QWidget* w, QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent e(type, QPointF(p), w->mapToGlobal(QPointF(p)), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

void pump() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
}

class ScanTabsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_unique<TScanTabs>(nullptr);
        host->resize(600, 300);
    }
    void TearDown() override {
        host.reset();
        scans.clear();
    }
    // A scan and its page on the strip, laid out.
    TScanResult* add(nsScan::TScanStatus status, const QString& caption = "Result 1   ") {
        scans.push_back(makeScan(window.Handle(), status));
        pages.push_back(std::make_unique<QWidget>());
        host->AddPage(pages.back().get(), scans.back().get(), caption);
        host->RefreshStates();
        host->Strip()->grab();
        return scans.back().get();
    }
    TPostRecorder window;
    std::unique_ptr<TScanTabs> host;
    std::vector<std::unique_ptr<TScanResult>> scans;
    std::vector<std::unique_ptr<QWidget>> pages;
};

} // namespace

TEST_F(ScanTabsTest, CloseButtonPressAndReleaseSequences) {
    // Each step: an event, then the picture it leaves; the case ends with the close requests posted.
    enum Ev {
        PressOn,
        PressBeside,
        MoveOn,
        MoveOff,
        MoveOnHeld,
        MoveOffHeld,
        ReleaseOn,
        RightPressOn,
        RightReleaseOn,
        Leave
    };
    struct Step {
        Ev event;
        int picture;
    };
    struct Case {
        const char* name;
        nsScan::TScanStatus status;
        std::vector<Step> steps;
        int closes;
    };
    const Case cases[] = {
        {"press and release on it", nsScan::ssEnded, {{PressOn, 3}, {ReleaseOn, 2}}, 1},
        {"press beside, move onto it, release",
         nsScan::ssEnded,
         {{PressBeside, 0}, {MoveOnHeld, 2}, {ReleaseOn, 2}},
         1},
        {"press on it, off and back, release",
         nsScan::ssAborted,
         {{PressOn, 3}, {MoveOffHeld, 0}, {MoveOnHeld, 2}, {ReleaseOn, 2}},
         1},
        {"right button", nsScan::ssEnded, {{RightPressOn, 2}, {RightReleaseOn, 2}}, 0},
        {"moved over, then the mouse leaves",
         nsScan::ssEnded,
         {{MoveOn, 2}, {MoveOff, 0}, {MoveOn, 2}, {Leave, 0}},
         0},
        {"disabled while running", nsScan::ssRun, {{PressOn, 1}, {ReleaseOn, 1}}, 0},
        {"disabled while paused", nsScan::ssPause, {{PressOn, 1}, {ReleaseOn, 1}}, 0},
        {"disabled while stopping", nsScan::ssAborting, {{PressOn, 1}, {ReleaseOn, 1}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = std::make_unique<TScanTabs>(nullptr);
        host->resize(600, 300);
        window.Posted.clear();
        add(c.status);
        TScanTab& tab = host->Tab(0);
        const QPoint on = tab.CloseButton.center();
        const QPoint beside = tab.Rect.topLeft() + QPoint(8, 8);
        QWidget* strip = host->Strip();
        for (const Step& s : c.steps) {
            switch (s.event) {
            case PressOn:
                mouse(strip, QEvent::MouseButtonPress, on, Qt::LeftButton, Qt::LeftButton);
                break;
            case PressBeside:
                mouse(strip, QEvent::MouseButtonPress, beside, Qt::LeftButton, Qt::LeftButton);
                break;
            case MoveOn:
                mouse(strip, QEvent::MouseMove, on, Qt::NoButton, Qt::NoButton);
                break;
            case MoveOff:
                mouse(strip, QEvent::MouseMove, beside, Qt::NoButton, Qt::NoButton);
                break;
            case MoveOnHeld:
                mouse(strip, QEvent::MouseMove, on, Qt::NoButton, Qt::LeftButton);
                break;
            case MoveOffHeld:
                mouse(strip, QEvent::MouseMove, beside, Qt::NoButton, Qt::LeftButton);
                break;
            case ReleaseOn:
                mouse(strip, QEvent::MouseButtonRelease, on, Qt::LeftButton, Qt::NoButton);
                break;
            case RightPressOn:
                mouse(strip, QEvent::MouseButtonPress, on, Qt::RightButton, Qt::RightButton);
                break;
            case RightReleaseOn:
                mouse(strip, QEvent::MouseButtonRelease, on, Qt::RightButton, Qt::NoButton);
                break;
            case Leave: {
                QEvent leave(QEvent::Leave);
                QCoreApplication::sendEvent(strip, &leave);
                break;
            }
            }
            EXPECT_EQ(TScanTabStrip::ClosePicture(tab), s.picture) << "after step " << s.event;
        }
        pump();
        EXPECT_EQ(window.Count(nsScan::WM_CLOSE_SCAN_TAB), c.closes);
    }
}

TEST_F(ScanTabsTest, ClicksOnTheTabsShowTheirPages) {
    add(nsScan::ssEnded, "Result 1   ");
    add(nsScan::ssEnded, "Result 2   ");
    EXPECT_EQ(host->CurrentIndex(), 0);
    QWidget* strip = host->Strip();
    auto clickTab = [&](int i) {
        const QPoint p = host->Tab(i).Rect.topLeft() + QPoint(8, 8);
        mouse(strip, QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
        mouse(strip, QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
    };
    clickTab(1);
    EXPECT_EQ(host->CurrentIndex(), 1);
    // The tab already shown: its page stays, nothing is asked of the scan.
    clickTab(1);
    EXPECT_EQ(host->CurrentIndex(), 1);
    EXPECT_TRUE(pages[1]->isVisibleTo(host.get()));
    EXPECT_FALSE(pages[0]->isVisibleTo(host.get()));
    // A right click does not change the page.
    const QPoint first = host->Tab(0).Rect.topLeft() + QPoint(8, 8);
    mouse(strip, QEvent::MouseButtonPress, first, Qt::RightButton, Qt::RightButton);
    EXPECT_EQ(host->CurrentIndex(), 1);
    clickTab(0);
    EXPECT_EQ(host->CurrentIndex(), 0);
    pump();
    EXPECT_TRUE(window.Posted.empty());
}

TEST_F(ScanTabsTest, ColoursAndCloseButtonFromTheTheme) {
    TThemeData theme;
    theme.ColorTabSelectedBack = TColor{0x000080FF}; // orange
    theme.ColorTabSelectedFont = TColor{0x00FFFFFF};
    theme.ColorTabNotSelectedBack = TColor{0x00F0E0D0};
    theme.ColorTabNotSelectedFont = TColor{0x00000000};
    // Four solid pictures, one colour each: Up, Disabled, Rollover, Down.
    const QColor looks[] = {QColor(10, 200, 10), QColor(128, 128, 128), QColor(200, 10, 200),
                            QColor(10, 10, 200)};
    for (const QColor& look : looks) {
        QPixmap picture(17, 16);
        picture.fill(look);
        theme.ilTabClose.Images.push_back(picture);
    }
    theme.ColorCellBack = TColor{0x00123456};
    host->ApplyTheme(theme);
    EXPECT_EQ(host->Theme().ColorCellBack, QColor(0x56, 0x34, 0x12));
    // Enough tabs for two rows in 300 pixels.
    host->resize(300, 300);
    add(nsScan::ssEnded, "Result 1   ");
    add(nsScan::ssRun, "Result 2   ");
    add(nsScan::ssEnded, "Result 3   ");
    add(nsScan::ssEnded, "Result 4   ");
    host->SetCurrentIndex(1);
    host->Tab(2).CloseRollover = true;
    host->Tab(3).CloseRollover = true;
    host->Tab(3).CloseDown = true;
    const QImage image = host->Strip()->grab().toImage();
    ASSERT_GT(host->Tab(3).Rect.top(), host->Tab(0).Rect.top()) << "one row only";
    const int expectedPicture[] = {0, 1, 2, 3};
    for (int i = 0; i < host->Count(); ++i) {
        SCOPED_TRACE(i);
        const TScanTab& tab = host->Tab(i);
        const QColor back = i == 1 ? QColor(0xFF, 0x80, 0x00) : QColor(0xD0, 0xE0, 0xF0);
        EXPECT_EQ(QColor(image.pixel(tab.Rect.left() + 1, tab.Rect.top() + 1)), back);
        // The button 19 pixels left of the tab's right edge, 2 below its top, at the theme's size.
        EXPECT_EQ(tab.CloseButton, QRect(tab.Rect.right() + 1 - 19, tab.Rect.top() + 2, 17, 16));
        EXPECT_EQ(QColor(image.pixel(tab.CloseButton.center())), looks[expectedPicture[i]]);
    }
}
