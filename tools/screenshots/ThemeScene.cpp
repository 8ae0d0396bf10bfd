// The main window in the default theme "CVN 3.x", and in a theme that lacks
// half its pictures and its "Theme.ini", made for the run in a folder of its own.
#include "Scenes.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "ui/Main.h"
#include "ui/VersionCheck.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

// Copies the default theme and drops every other picture and the colour file.
QString MakeBrokenTheme(const QString& themes) {
    const QString from = GetExecutableFolder() + "/Themes/CVN 3.x";
    const QString to = themes + "/Half";
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    QStringList files;
    while (it.hasNext())
        files << it.next();
    // Sorted, the list picks the same files each run: of a, b, c, d only a and c are copied;
    // Theme.ini never is.
    files.sort();
    for (int i = 0; i < files.size(); ++i) {
        if (i % 2 == 1 || files[i].endsWith("Theme.ini")) continue;
        // Keeps the path below the default theme's folder, so subfolders stay under Half.
        const QString target = to + files[i].mid(from.size());
        QDir().mkpath(QFileInfo(target).absolutePath());
        QFile::copy(files[i], target);
    }
    return to;
}

struct TThemeSceneSetup {
    explicit TThemeSceneSetup(bool broken) : SavedLang(AppLang) {
        AppLang = nullptr;
        // Every message box answers OK at once, so no box waits for a click while the window is
        // shown.
        SetMessageBoxHandler([](const UnicodeString&, const UnicodeString&, unsigned) { return IDOK; });
        VersionService().BaseAddress = "https://127.0.0.1:1/";
        // A log is made only when none exists, and the destructor deletes only the one made here.
        if (!Logs) {
            Logs = new TLogs(2, Folder.path() + "/Logs.txt");
            OwnLog = true;
        }
        // Only the broken scene points the window at the temporary Themes folder; the destructor
        // clears ThemesRoot in either case.
        if (broken) {
            MakeBrokenTheme(Folder.path() + "/Themes");
            TfMain::ThemesRoot = Folder.path() + "/Themes";
        }
    }
    ~TThemeSceneSetup() {
        TfMain::ThemesRoot.clear();
        if (OwnLog) {
            delete Logs;
            Logs = nullptr;
        }
        AppLang = SavedLang;
    }
    TLang* SavedLang;
    QTemporaryDir Folder;
    bool OwnLog = false;
};

// TThemeSceneSetup comes first among the bases, so its settings are in place before TfMain is
// built and undone only after TfMain is gone.
class TThemeScene : private TThemeSceneSetup, public TfMain {
public:
    // page names a tab member of TfMain, such as tsParams, which is made current once the window
    // is built.
    TThemeScene(bool broken, QWidget* TfMain::*page) : TThemeSceneSetup(broken) {
        fMain = this;
        pcMain->setCurrentWidget(this->*page);
    }
    ~TThemeScene() override { fMain = nullptr; }
};

const TSceneRegistration kDefault("theme-cvn-search",
                                  [] { return std::make_unique<TThemeScene>(false, &TfMain::tsScanConfig); });
const TSceneRegistration kDefaultParams("theme-cvn-configuration", [] {
    return std::make_unique<TThemeScene>(false, &TfMain::tsParams);
});
const TSceneRegistration kBroken("theme-half-search",
                                 [] { return std::make_unique<TThemeScene>(true, &TfMain::tsScanConfig); });

} // namespace
