// The configuration page in both modes, and a real scan of a small generated
// folder started from the page, photographed on its tab once it has ended.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "ui/Main.h"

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
        return !scene->ScanResults.empty() && scene->ScanResults.front()->GetStatus() == nsScan::ssEnded;
    };
    while (!ended() && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return scene;
}

const TSceneRegistration kModeMedia("scan-page-media", [] { return modeScene(false); });
const TSceneRegistration kModeIdentical("scan-page-identical", [] { return modeScene(true); });
const TSceneRegistration kEnded("scan-ended", [] { return endedScanScene(); });

} // namespace
