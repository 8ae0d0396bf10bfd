// The scan tab strip and the window's refresh tick, offscreen:
//   tabstrip_paint_50_us: one paint of the strip holding 50 scan tabs (several
//     rows, mixed statuses), the median of 200 paints;
//   refresh_tick_50_us: one refresh tick of the main window with 50 open scans,
//     10 of them live, with the strip's repaint that follows it, on the GUI
//     thread; the median of 200 ticks (odd and even ones alike).
#include "core/Logs.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "scan/control/ScanResult.h"
#include "tests/support/StubPool.h"
#include "ui/Main.h"
#include "ui/ScanTabs.h"
#include "ui/VersionCheck.h"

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

// A pool with files whose workers never start: its scan stays live.
class TLivePool : public TStubPool {
public:
    TLivePool(TScanResult& scan, TMediaType type) : TStubPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
        for (int i = 0; i < 100; ++i) {
            nsScan::TFoundFile file;
            file.Folder = "/data";
            file.Name = "f" + QByteArray::number(i);
            file.FindSize = file.Size = 1000;
            AddItem(0, file);
        }
    }
    void StartScan() override { State.store(nsScan::psRunning); }
    void Stop() override { State.store(nsScan::psAborting); }
};

// A pool with nothing to compare: its scan ends at once.
class TEmptyPool : public TStubPool {
public:
    explicit TEmptyPool(TMediaType type) : TStubPool(type) {}
    void StartScan() override { State.store(nsScan::psRunning); }
};

double stripPaintUs() {
    TScanTabs host(nullptr);
    host.resize(1000, 700);
    std::vector<std::unique_ptr<QWidget>> pages;
    for (int i = 0; i < kTabs; ++i) {
        pages.push_back(std::make_unique<QWidget>());
        host.AddPage(pages.back().get(), nullptr, "Result " + QString::number(i + 1) + "   ");
        host.SetPageState(pages.back().get(), static_cast<nsScan::TScanStatus>(i % 8), (i * 7) % 101, i % 3 != 0);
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
    TScanCriteria criteria{};
    criteria.ModeIdentical = 1;
    criteria.AllFilesCRC = 1;
    CompleteScanCriteria(criteria);
    for (int i = 0; i < kTabs; ++i) {
        TScanParams params;
        params.ScanId = i + 1;
        const bool live = i >= kTabs - kLive;
        auto pools = [live](TScanResult& scan, TMediaType type) -> std::unique_ptr<nsScan::TGroupPool> {
            if (live) return std::make_unique<TLivePool>(scan, type);
            return std::make_unique<TEmptyPool>(type);
        };
        window.AdoptScan(
            std::make_unique<TScanResult>(params, criteria, QStringList{}, nullptr, window.Handle(), pools));
    }
    // The scans without files end through their messages.
    auto liveCount = [&window] {
        return static_cast<int>(std::count_if(window.ScanResults.begin(), window.ScanResults.end(), TfMain::IsLive));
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
        window.OnRefreshTimer();
        strip->repaint();
    });
    for (TScanResult* scan : window.ScanResults)
        if (TfMain::IsLive(scan)) scan->Stop();
    QCoreApplication::processEvents();
    window.FormClose();
    fMain = nullptr;
    return us;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        QDir().mkpath(home.path() + "/" + name);
        QFile::setPermissions(home.path() + "/" + name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, QFile::encodeName(home.path() + "/" + name));
    }
    QApplication app(argc, argv);
    InitMessages();
    SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDOK; });
    VersionService().BaseAddress = "https://127.0.0.1:1/";
    Logs = new TLogs(0, home.path() + "/Logs.txt");
    TfMain::ThemesRoot = QCoreApplication::applicationDirPath() + "/../Themes";
    const double paint = stripPaintUs();
    const double tick = refreshTickUs();
    delete Logs;
    Logs = nullptr;
    std::printf("tabstrip_paint_50_us: %.1f\n", paint);
    std::printf("refresh_tick_50_us: %.1f\n", tick);
    return 0;
}
