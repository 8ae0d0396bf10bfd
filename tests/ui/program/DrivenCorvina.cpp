// The program as its own main runs it (wWinMain), with a driver that opens a
// result page as a user does: the folder "scan" of the user's Pictures folder
// ticked in the folder tree, identical files, Start. Once the page shows the
// scan's end it writes "ready" on standard output; the tests then end the
// desktop session under it. Message boxes are the real ones.
#include "tests/support/MainWindowScans.h"
#include "ui/Corvina.h"

#include <QTimer>

#include <cstdio>

namespace {

constexpr int kPollMs = 50;

void Drive() {
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        static bool started = false;
        if (!fMain || !fMain->isVisible()) return;
        if (!started) {
            started = true;
            ChooseScanKind(*fMain, TScanKind::Identical);
            if (!TickPicturesFolder(*fMain, "scan")) {
                std::fprintf(stderr, "the folder tree does not show Pictures/scan\n");
                poll->stop();
                return;
            }
            fMain->bStart->click();
            return;
        }
        const auto& scans = fMain->Session->ScanResults;
        if (scans.empty() || scans.back()->GetStatus() != nsScan::ssEnded || !PageOf(scans.back())) return;
        poll->stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    poll->start(kPollMs);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Drive)

int main(int argc, char** argv) {
    TfMain::LangFolder = CORVINA_LANG_FOLDER;
    return wWinMain(argc, argv);
}
