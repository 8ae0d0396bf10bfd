// The start of the program: from the process start to the first paint of the
// main window, offscreen, in a fresh user environment (startup_to_window_ms),
// and with a table "TF" of a million rows (startup_1m_rows_to_window_ms).
// Each figure is the median of a few starts of this program as a child, which
// runs the real entry and reports its first paint on standard output.
#include "core/Libspec.h"
#include "database/Dblitedesc.h"
#include "platform/MessageBox.h"
#include "ui/Corvina.h"
#include "ui/Main.h"
#include "ui/ProgramServices.h"
#include "ui/VersionCheck.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kRuns = 5;
constexpr int kRows = 1000000;

// Closes the window at its first paint, after saying so.
class TFirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !Seen) {
            Seen = true;
            std::printf("painted\n");
            std::fflush(stdout);
            QTimer::singleShot(0, fMain, [] { fMain->close(); });
        }
        return false;
    }
    bool Seen = false;
};

int RunChild(int argc, char** argv) {
    // No box waits for an answer, no request leaves the machine.
    SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDOK; });
    VersionService().BaseAddress = "https://127.0.0.1:1/";
    static TFirstPaint painted;
    return RunProgram(argc, argv, [](TProgramServices& services) {
        fMain = new TfMain(&services);
        fMain->installEventFilter(&painted);
        return static_cast<QWidget*>(fMain);
    });
}

double StartOnce(const QString& self, const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
        QDir().mkpath(home + "/" + name);
        env.insert(name, home + "/" + name);
    }
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    const auto start = std::chrono::steady_clock::now();
    child.start(self, {"--child"});
    double ms = -1;
    while (child.waitForReadyRead(30000)) {
        if (child.readAll().contains("painted")) {
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    child.waitForFinished(60000);
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void FillTable(const QString& dataHome) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    const QString folder = GetDataFolder() + "/DB";
    QDir().mkpath(folder);
    auto desc = std::make_unique<TDBLiteDesc>();
    desc->DefineTables(folder);
    if (desc->OpenOrCreateDB() != dbrOk) std::exit(1);
    std::mt19937_64 random(7);
    TDBTFRow r{};
    for (int i = 0; i < kRows; ++i) {
        for (int w = 0; w < 4; ++w) {
            const std::uint64_t v = random();
            std::memcpy(r.Key + 8 * w, &v, 8);
        }
        r.Size = random() % 100000000;
        r.WriteTime = 133000000000000000ull + i;
        r.Crc1 = random();
        r.Crc1Set = 1;
        TDBWriteGuard guard(desc->TF->Lock);
        desc->TF->InsertRow(&r, 0, false);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    std::vector<double> fresh;
    for (int i = 0; i < kRuns; ++i) {
        QTemporaryDir home;
        fresh.push_back(StartOnce(self, home.path()));
    }
    std::printf("startup_to_window_ms: %.0f\n", Median(fresh));

    QTemporaryDir home;
    FillTable(home.path() + "/XDG_DATA_HOME");
    std::vector<double> full;
    for (int i = 0; i < 3; ++i)
        full.push_back(StartOnce(self, home.path()));
    std::printf("startup_1m_rows_to_window_ms: %.0f\n", Median(full));
    return 0;
}
