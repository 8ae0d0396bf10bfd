// The main window's four pages, started as the program starts it, in the
// user environment of the screenshot run.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "platform/MessageBox.h"
#include "ui/Main.h"
#include "ui/VersionCheck.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

// TMainSceneSetup is listed before TfMain, so it is built first and destroyed last: the language,
// box handler, update address and log are in place before the window's constructor runs, and they
// stay until the window is gone.
class TMainScene : private TMainSceneSetup, public TfMain {
public:
    // page points at a QWidget* member of TfMain, such as &TfMain::tsAbout; this->*page reads that
    // page of this window, which pcMain then shows.
    explicit TMainScene(QWidget* TfMain::*page) {
        // fMain points at this window for its lifetime, and the destructor sets it back to null so
        // it never outlives the scene.
        fMain = this;
        pcMain->setCurrentWidget(this->*page);
    }
    ~TMainScene() override { fMain = nullptr; }
};

std::unique_ptr<QWidget> makeScene(QWidget* TfMain::*page) {
    return std::make_unique<TMainScene>(page);
}

// Each lambda runs only when the program builds the scene, so no window is made while
// registrations run at static initialisation.
const TSceneRegistration kSearch("main-search", [] { return makeScene(&TfMain::tsScanConfig); });
const TSceneRegistration kResults("main-results", [] { return makeScene(&TfMain::tsScanResult); });
const TSceneRegistration kConfiguration("main-configuration", [] { return makeScene(&TfMain::tsParams); });
const TSceneRegistration kAbout("main-about", [] { return makeScene(&TfMain::tsAbout); });

// The Parameters page's four tabs; the Expert tab shown by its switch.
std::unique_ptr<QWidget> makeParamsScene(QWidget* TfMain::*tab) {
    auto scene = std::make_unique<TMainScene>(&TfMain::tsParams);
    // Ticked before the tab is chosen, so the Expert tab is already shown when it is made current.
    scene->cbShowParamsExpert->setChecked(true);
    scene->pcParams->setCurrentWidget(scene.get()->*tab);
    return scene;
}

const TSceneRegistration kParamsGeneral("params-general",
                                        [] { return makeParamsScene(&TfMain::tsParamsGeneral); });
const TSceneRegistration kParamsSearch("params-search",
                                       [] { return makeParamsScene(&TfMain::tsParamsSearch); });
const TSceneRegistration kParamsAdvanced("params-advanced",
                                         [] { return makeParamsScene(&TfMain::tsParamsAdvanced); });
const TSceneRegistration kParamsExpert("params-expert",
                                       [] { return makeParamsScene(&TfMain::tsParamsExpert); });

} // namespace

namespace {

// The window maximised (the virtual screen has no window manager: the screen's size given directly).
std::unique_ptr<QWidget> makeMaximised(QWidget* TfMain::*page) {
    auto scene = std::make_unique<TMainScene>(page);
    scene->setWindowState(Qt::WindowMaximized);
    // Without a primary screen only the state is set, and the window keeps its own size.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) scene->resize(screen->availableSize());
    return scene;
}

const TSceneRegistration kSearchMaximised("main-search-maximised",
                                          [] { return makeMaximised(&TfMain::tsScanConfig); });
const TSceneRegistration kResultsMaximised("main-results-maximised",
                                           [] { return makeMaximised(&TfMain::tsScanResult); });
const TSceneRegistration kConfigurationMaximised("main-configuration-maximised",
                                                 [] { return makeMaximised(&TfMain::tsParams); });
const TSceneRegistration kAboutMaximised("main-about-maximised",
                                         [] { return makeMaximised(&TfMain::tsAbout); });

} // namespace
