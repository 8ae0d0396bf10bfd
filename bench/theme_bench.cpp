// Applying a theme: the main window applies the generated theme "CVN 3.x"
// again through its theme list, with the files in the disk cache, until the
// window's next paint (theme_apply_ms, the median of 20 applications). Offscreen.
#include "WindowBench.h"

#include "ui/Main.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

class TPaintSeen : public QObject {
public:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) Seen = true;
        return false;
    }
    bool Seen = false;
};

} // namespace

int main(int argc, char** argv) {
    TWindowBenchHome home;
    QApplication app(argc, argv);
    home.Start();
    TfMain::ThemesRoot = QCoreApplication::applicationDirPath() + "/../Themes";
    std::vector<double> runs;
    {
        TfMain window;
        fMain = &window;
        window.show();
        TPaintSeen paint;
        app.installEventFilter(&paint);
        const int index = window.cbThemes->findText("CVN 3.x");
        if (index < 0) {
            std::fprintf(stderr, "no theme \"CVN 3.x\" in %s\n", qPrintable(TfMain::ThemesRoot));
            return 1;
        }
        window.cbThemes->setCurrentIndex(index);
        for (int run = 0; run < 21; ++run) {
            QCoreApplication::processEvents();
            paint.Seen = false;
            QElapsedTimer timer;
            timer.start();
            emit window.cbThemes->activated(index);
            while (!paint.Seen)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (run > 0) runs.push_back(timer.nsecsElapsed() / 1e6); // the first one warms the cache
        }
        app.removeEventFilter(&paint);
        fMain = nullptr;
    }
    std::sort(runs.begin(), runs.end());
    std::printf("theme_apply_ms: %.2f\n", runs[runs.size() / 2]);
    return 0;
}
