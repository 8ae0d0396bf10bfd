// The window's captions that once were cut, each in English and in a made-up
// language whose every text is 30 % longer: the image criteria of the search
// page and the storage folder's field with its path.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "tests/support/LongerLanguage.h"
#include "tests/support/MainWindowScans.h"
#include "ui/LabeledEdit.h"

#include <QTemporaryDir>

#include <cstdio>

namespace {

// The window's language folder for the life of the scene: none (the built-in
// English), or a folder holding only the longer language, which the window then loads.
struct TSceneLanguage {
    explicit TSceneLanguage(bool longer) : Saved(TfMain::LangFolder) {
        if (!longer) return;
        if (!WriteLongerLanguage(Folder.path() + "/LangLGx32.dll"))
            std::fprintf(stderr, "%s: the longer language cannot be written\n", qPrintable(Folder.path()));
        TfMain::LangFolder = Folder.path();
    }
    ~TSceneLanguage() { TfMain::LangFolder = Saved; }
    UnicodeString Saved;
    QTemporaryDir Folder;
};

class TTextScene : private TSceneLanguage, private TMainSceneSetup, public TfMain {
public:
    explicit TTextScene(bool longer) : TSceneLanguage(longer) { fMain = this; }
    ~TTextScene() override { fMain = nullptr; }
};

// The criteria of similar images, as the user reaches them: the media mode, then the Criteria tab.
std::unique_ptr<QWidget> criteriaScene(bool longer) {
    auto scene = std::make_unique<TTextScene>(longer);
    scene->cbShowHint->setChecked(false);
    ChooseScanKind(*scene, TScanKind::Images);
    scene->pcSelectParams->setCurrentWidget(scene->tsCriteria);
    scene->pcCriteria->setCurrentWidget(scene->tsMedia);
    return scene;
}

// The Advanced tab of the Parameters page with the storage folder's path as the window keeps it.
std::unique_ptr<QWidget> storageScene(bool longer) {
    auto scene = std::make_unique<TTextScene>(longer);
    scene->cbShowHint->setChecked(false);
    scene->pcMain->setCurrentWidget(scene->tsParams);
    scene->pcParams->setCurrentWidget(scene->tsParamsAdvanced);
    return scene;
}

const TSceneRegistration kCriteria("texts-criteria", [] { return criteriaScene(false); });
const TSceneRegistration kCriteriaLonger("texts-criteria-longer", [] { return criteriaScene(true); });
const TSceneRegistration kStorage("texts-storage", [] { return storageScene(false); });
const TSceneRegistration kStorageLonger("texts-storage-longer", [] { return storageScene(true); });

} // namespace
