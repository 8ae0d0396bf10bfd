// The configuration page in both modes, a real scan of a small generated
// folder started from the page, photographed on its tab once it has ended, and
// three scans of stand-in pools on the tab strip: ended, paused, running at 40 %.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "scan/control/ScanResult.h"
#include "tests/support/StandInScan.h"
#include "ui/Main.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

class TScanScene : private TMainSceneSetup, public TfMain {
public:
    TScanScene() { fMain = this; }
    ~TScanScene() override { fMain = nullptr; }
    QTemporaryDir Data;
};

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
}

std::unique_ptr<QWidget> modeScene(bool identical) {
    auto scene = std::make_unique<TScanScene>();
    scene->imCheckAllFilesTypeClick(identical ? scene->lCheckAllFilesType : scene->lCheckMediaContent);
    return scene;
}

std::unique_ptr<QWidget> endedScanScene() {
    auto scene = std::make_unique<TScanScene>();
    const QString root = scene->Data.path();
    // Three groups of identical files and a few single ones, in two folders.
    for (const char* folder : {"/photos", "/backup"})
        QDir().mkpath(root + folder);
    for (int group = 0; group < 3; ++group) {
        const QByteArray bytes = QByteArray(4096 * (group + 1), static_cast<char>('a' + group));
        writeFile(root + "/photos/file" + QString::number(group) + ".dat", bytes);
        writeFile(root + "/backup/copy" + QString::number(group) + ".dat", bytes);
    }
    for (int single = 0; single < 3; ++single)
        writeFile(root + "/photos/single" + QString::number(single) + ".txt", QByteArray(100 + single, 'z'));
    scene->imCheckAllFilesTypeClick(scene->lCheckAllFilesType);
    scene->StartScanOn({root});
    QElapsedTimer clock;
    clock.start();
    auto ended = [&] {
        return !scene->Session->ScanResults.empty() &&
               scene->Session->ScanResults.front()->GetStatus() == nsScan::ssEnded;
    };
    while (!ended() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return scene;
}

// A scan of stand-in pools: without files it ends at once; else ten files a pool, treated of them done.
nsScan::TScanResult* addScan(TScanScene& scene, int id, bool live, int treated) {
    auto* scan =
        scene.Session->AdoptScan(MakeStandInScan(id, scene.Session->Handle(), live ? 10 : 0, treated));
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    return scan;
}

std::unique_ptr<QWidget> threeScansScene() {
    auto scene = std::make_unique<TScanScene>();
    scene->cbShowHint->setChecked(false); // no tip windows over the scene
    addScan(*scene, 1, false, 0);
    nsScan::TScanResult* paused = addScan(*scene, 2, true, 7);
    paused->UpdateProgress(false);
    paused->PauseContinue();
    // The pools' report that the pause is reached.
    TMessage report;
    report.Msg = nsScan::WM_SCAN_STATUS;
    report.WParam = reinterpret_cast<WPARAM>(paused);
    report.LParam = nsScan::srPaused;
    scene->Dispatch(report);
    addScan(*scene, 3, true, 4);
    scene->Session->OnRefreshTimer();
    return scene;
}

const TSceneRegistration kModeMedia("scan-page-media", [] { return modeScene(false); });
const TSceneRegistration kModeIdentical("scan-page-identical", [] { return modeScene(true); });
const TSceneRegistration kEnded("scan-ended", [] { return endedScanScene(); });
const TSceneRegistration kThreeScans("scan-tabs-three", [] { return threeScansScene(); });

} // namespace
