// The result page of a real scan of each kind, run through the main window as
// a user runs it: a folder of generated files in the Pictures folder ticked in
// the folder tree, the kind chosen, Start; photographed once the scan has
// ended and the thumbnails are drawn.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "tests/support/MainWindowScans.h"

#include <QCheckBox>
#include <QTemporaryDir>

#include <cstdio>

namespace {

constexpr int kScanTimeoutMs = 120000;
constexpr int kThumbnailsMs = 3000;

class TRealScanScene : private TMainSceneSetup, public TfMain {
public:
    TRealScanScene() : Folder(UserSpecialFolder(sfPictures) + "/corvina-scene-XXXXXX") { fMain = this; }
    ~TRealScanScene() override { fMain = nullptr; }
    // Removes only the folder it made, with its files.
    QTemporaryDir Folder;
};

std::unique_ptr<QWidget> realScanScene(TScanKind kind) {
    auto scene = std::make_unique<TRealScanScene>();
    const QString folder = scene->Folder.path();
    if (!scene->Folder.isValid() || MakeScanFixture(kind, folder).empty()) {
        std::fprintf(stderr, "%s: the files to scan cannot be made\n", qPrintable(folder));
        return nullptr;
    }
    scene->cbShowHint->setChecked(false); // no tip windows over the scene
    ChooseScanKind(*scene, kind);
    if (!TickPicturesFolder(*scene, QFileInfo(folder).fileName()) || !StartAndWait(*scene, kScanTimeoutMs)) {
        std::fprintf(stderr, "%s: no scan ended\n", qPrintable(folder));
        return nullptr;
    }
    // The grid asks for its thumbnails as it paints.
    scene->show();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < kThumbnailsMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return scene;
}

const TSceneRegistration kIdentical("main-scan-identical",
                                    [] { return realScanScene(TScanKind::Identical); });
const TSceneRegistration kImages("main-scan-images", [] { return realScanScene(TScanKind::Images); });
const TSceneRegistration kVideos("main-scan-videos", [] { return realScanScene(TScanKind::Videos); });
const TSceneRegistration kAudio("main-scan-audio", [] { return realScanScene(TScanKind::Audio); });

} // namespace
