// The scan tab strip and the window's refresh tick, offscreen:
//   tabstrip_paint_50_us: one paint of the strip holding 50 scan tabs (several
//     rows, mixed statuses), the median of 200 paints;
//   refresh_tick_50_us: one refresh tick of the main window with 50 open scans,
//     10 of them live, with the strip's repaint that follows it, on the GUI
//     thread; the median of 200 ticks (odd and even ones alike).
#include "WindowBench.h"

#include "scan/control/ScanResult.h"
#include "tests/support/StandInScan.h"
#include "ui/Main.h"
#include "ui/ScanTabs.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using nsScan::TScanResult;

namespace {

constexpr int kTabs = 50;
constexpr int kLive = 10;
constexpr int kRuns = 200;

double medianUs(const std::function<void()>& work) {
    work(); // warm up
    std::vector<double> runs;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        runs.push_back(timer.nsecsElapsed() / 1e3);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

double stripPaintUs() {
    TScanTabs host(nullptr);
    host.resize(1000, 700);
    std::vector<std::unique_ptr<QWidget>> pages;
    for (int i = 0; i < kTabs; ++i) {
        pages.push_back(std::make_unique<QWidget>());
        host.AddPage(pages.back().get(), nullptr, "Result " + QString::number(i + 1) + "   ");
        host.SetPageState(pages.back().get(), static_cast<nsScan::TScanStatus>(i % 8), (i * 7) % 101,
                          i % 3 != 0);
    }
    host.show();
    QCoreApplication::processEvents();
    QWidget* strip = host.Strip();
    QImage image(strip->size(), QImage::Format_ARGB32_Premultiplied);
    const double us = medianUs([&] {
        QPainter painter(&image);
        strip->render(&painter);
    });
    for (auto& page : pages)
        host.RemovePage(page.get());
    return us;
}

double refreshTickUs() {
    double us = 0;
    TfMain window;
    fMain = &window;
    window.resize(1200, 800);
    window.show();
    // No tip windows from the scans that end.
    window.cbShowHint->setChecked(false);
    // The last ten stay live.
    for (int i = 0; i < kTabs; ++i)
        window.Session->AdoptScan(
            MakeStandInScan(i + 1, window.Session->Handle(), i >= kTabs - kLive ? 100 : 0));
    // The scans without files end through their messages.
    auto liveCount = [&window] {
        return static_cast<int>(std::count_if(window.Session->ScanResults.begin(),
                                              window.Session->ScanResults.end(), TScanSession::IsLive));
    };
    QElapsedTimer clock;
    clock.start();
    while (liveCount() > kLive && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
    }
    const int live = liveCount();
    if (live != kLive) {
        std::fprintf(stderr, "%d live scans instead of %d\n", live, kLive);
        std::exit(1);
    }
    QWidget* strip = window.ScanTabs->Strip();
    us = medianUs([&] {
        window.Session->OnRefreshTimer();
        strip->repaint();
    });
    for (TScanResult* scan : window.Session->ScanResults)
        if (TScanSession::IsLive(scan)) scan->Stop();
    QCoreApplication::processEvents();
    window.FormClose();
    fMain = nullptr;
    return us;
}

} // namespace

int main(int argc, char** argv) {
    TWindowBenchHome home;
    QApplication app(argc, argv);
    home.Start();
    TfMain::ThemesRoot = QCoreApplication::applicationDirPath() + "/../Themes";
    const double paint = stripPaintUs();
    const double tick = refreshTickUs();
    std::printf("tabstrip_paint_50_us: %.1f\n", paint);
    std::printf("refresh_tick_50_us: %.1f\n", tick);
    return 0;
}
