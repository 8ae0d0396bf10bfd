// The program as its own main runs it (wWinMain), with a driver that opens a
// result page as a user does: the folder "scan" of the user's Pictures folder
// ticked in the folder tree, identical files, Start. Once the page shows the
// scan's end it writes "ready" on standard output; the tests then end the
// desktop session under it. Message boxes are the real ones.
//
// With CORVINA_DRIVEN_DELETE set it then writes "master <folder>" (the folder
// of the first group's master), waits for a line on standard input, deletes
// every copy but the masters, its question answered Yes, and writes "acting"
// once the command is under way.
//
// With CORVINA_DRIVEN_SCAN set to the name of another folder of the user's
// Pictures folder, it scans that one instead and writes "identifying" once its
// files are being identified, then "analysing" once its files are being compared.
// Each is written once the stage has begun, also when it was over before a look
// saw it (a scan of a few files may run and end between two looks).
// CORVINA_DRIVEN_KIND set to "images", "videos" or "audio" makes that scan one of
// the media's contents.
//
// With CORVINA_DRIVEN_FOLDER set to the name of another folder of the user's
// Pictures folder, it scans that one up to its page instead of "scan".
//
// With CORVINA_DRIVEN_BOXES set, every message box writes "box: " and its text
// (line breaks as " | ") on standard output instead of showing, and is answered
// No, or OK where it has only that.
//
// With CORVINA_DRIVEN_COMMANDS set it reads lines on standard input: "stop" stops
// the running scan as its Stop button does, "quit" closes the window as a user
// does, every question then answered Yes (or OK).
#include "grid/ScanDrawGrid.h"
#include "platform/MessageBox.h"
#include "tests/support/MainWindowScans.h"
#include "ui/Corvina.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr int kPollMs = 50;

// The page's Delete of every copy but the masters, once standard input says go.
void DeleteOnGo(nsScan::TScanDrawGrid* grid) {
    std::printf("master %s\n", grid->GetItemAtCell(1, 1)->File.FolderBytes.constData());
    std::fflush(stdout);
    auto* go = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(go, &QSocketNotifier::activated, go, [go, grid] {
        go->setEnabled(false);
        SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDYES; });
        grid->miSelectAllExceptCol1Click();
        grid->miDeleteSelectedClick();
        if (grid->FileCommandRunning()) std::printf("acting\n");
        std::fflush(stdout);
    });
}

// The lines of standard input, each done as it comes.
void TakeCommands() {
    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(input, &QSocketNotifier::activated, input, [input] {
        static QByteArray pending;
        char bytes[256];
        const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
        if (n <= 0) {
            input->setEnabled(false);
            return;
        }
        pending.append(bytes, n);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            const QByteArray command = pending.left(end);
            pending.remove(0, end + 1);
            if (!fMain) continue;
            const auto& scans = fMain->Session->ScanResults;
            if (command == "stop" && !scans.empty() && scans.back()->GetStatus() == nsScan::ssRun)
                scans.back()->sbStopClick();
            if (command == "quit") {
                SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned flags) {
                    return (flags & 0xF) == MB_OK || (flags & 0xF) == MB_OKCANCEL ? IDOK : IDYES;
                });
                fMain->close();
            }
        }
    });
}

void Drive() {
    if (qEnvironmentVariableIsSet("CORVINA_DRIVEN_COMMANDS")) TakeCommands();
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        static bool started = false;
        if (!fMain || !fMain->isVisible()) return;
        const QString other = qEnvironmentVariable("CORVINA_DRIVEN_SCAN");
        if (!started) {
            started = true;
            const QString kind = qEnvironmentVariable("CORVINA_DRIVEN_KIND");
            ChooseScanKind(*fMain, kind == "images"   ? TScanKind::Images
                                   : kind == "videos" ? TScanKind::Videos
                                   : kind == "audio"  ? TScanKind::Audio
                                                      : TScanKind::Identical);
            const QString folder = qEnvironmentVariable("CORVINA_DRIVEN_FOLDER");
            if (!TickPicturesFolder(*fMain, !other.isEmpty() ? other : !folder.isEmpty() ? folder : "scan")) {
                std::fprintf(stderr, "the folder tree does not show the folder to scan\n");
                poll->stop();
                return;
            }
            fMain->bStart->click();
            return;
        }
        const auto& scans = fMain->Session->ScanResults;
        if (!other.isEmpty()) {
            static bool identifying = false;
            // A scan is made once its files are identified, and starts comparing at once.
            if (!identifying && (!fMain->Session->PendingIdentifications.empty() || !scans.empty())) {
                identifying = true;
                std::printf("identifying\n");
                std::fflush(stdout);
            }
            if (scans.empty() || scans.back()->GetStatus() == nsScan::ssWaiting) return;
            poll->stop();
            std::printf("analysing\n");
            std::fflush(stdout);
            return;
        }
        if (scans.empty() || scans.back()->GetStatus() != nsScan::ssEnded || !PageOf(scans.back())) return;
        poll->stop();
        std::printf("ready\n");
        std::fflush(stdout);
        if (qEnvironmentVariableIsSet("CORVINA_DRIVEN_DELETE")) DeleteOnGo(PageOf(scans.back())->dgScan);
    });
    poll->start(kPollMs);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Drive)

int main(int argc, char** argv) {
    TfMain::LangFolder = CORVINA_LANG_FOLDER;
    if (qEnvironmentVariableIsSet("CORVINA_DRIVEN_BOXES"))
        SetMessageBoxHandler([](const UnicodeString& text, const UnicodeString&, unsigned flags) {
            std::printf("box: %s\n", qPrintable(QString(text).replace("\r\n", " | ")));
            std::fflush(stdout);
            return (flags & 0xF) == MB_OK ? IDOK : IDNO;
        });
    return wWinMain(argc, argv);
}
