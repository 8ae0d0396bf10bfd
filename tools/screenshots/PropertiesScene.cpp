// The Properties dialog (Shift+P) of a picture in the user's Pictures folder, in
// English and in the made-up longer language, its date in the first order of the
// Parameters page.
#include "SceneLanguage.h"
#include "SceneStubs.h"
#include "Scenes.h"

#include "grid/FilePropertiesDialog.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <sys/stat.h>

namespace {

using namespace nsScan;

std::unique_ptr<QWidget> PropertiesScene(bool longer) {
    const TSceneLongerLanguage language(longer);
    SetMainThread();
    InitMessages();
    // The file exists while the dialog reads it; the dialog keeps what it read.
    const QString folder = QDir::homePath() + "/Pictures";
    QDir().mkpath(folder);
    const QString path = folder + "/Holidays 2024 - beach.png";
    QImage picture(320, 240, QImage::Format_RGB888);
    picture.fill(QColor(90, 150, 210));
    if (!picture.save(path, "PNG")) return nullptr;
    TFoundFile found;
    found.Folder = QFile::encodeName(folder);
    found.Name = QFile::encodeName(QFileInfo(path).fileName());
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    SetListedEntry(found, st);

    TSilentWindow window;
    TScanCriteria criteria{};
    criteria.ModeIdentical = 1;
    criteria.AllFilesCRC = 1;
    CompleteScanCriteria(criteria);
    TScanParams params;
    params.ScanId = 1;
    TScanResult scan(params, criteria, QStringList{folder}, LogOnlyEnv(), window.Handle(),
                     [](TScanResult& s, TMediaType t) { return std::make_unique<TScenePool>(s, t); });
    TScanItem* item = scan.GetScanFile(mtAnyFile)->AddItem(0, found);
    auto dialog = std::make_unique<TfFileProperties>(nullptr, *item, 0);
    // The facts are read on a worker: the file goes once they are shown.
    QElapsedTimer waited;
    waited.start();
    while (!dialog->FactsShown() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QFile::remove(path);
    return dialog;
}

const TSceneRegistration kProperties("file-properties", [] { return PropertiesScene(false); });
const TSceneRegistration kPropertiesLonger("file-properties-longer", [] { return PropertiesScene(true); });

} // namespace
