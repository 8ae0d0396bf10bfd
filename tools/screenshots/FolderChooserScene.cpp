// The folder chooser of "To a folder…", the input of its New folder and the
// export's save dialog on the user's home, in the made-up longer language: their
// buttons and labels are the language table's.
#include "SceneLanguage.h"
#include "Scenes.h"

#include "core/TextIds.h"
#include "core/gui/FileDialogs.h"

#include <QDir>

namespace {

const TSceneRegistration kFolderChooser("folder-chooser-longer", []() -> std::unique_ptr<QWidget> {
    const TSceneLongerLanguage language(true);
    constexpr int kMoveToFolderText = 11231; // "To a folder…"
    return MakeFolderChooser(nullptr, GetText(kMoveToFolderText), QDir::homePath());
});

const TSceneRegistration kNewFolder("new-folder-longer", []() -> std::unique_ptr<QWidget> {
    const TSceneLongerLanguage language(true);
    return std::make_unique<TNewFolderInput>(nullptr);
});

const TSceneRegistration kSaveDialog("export-save-longer", []() -> std::unique_ptr<QWidget> {
    const TSceneLongerLanguage language(true);
    constexpr int kExportText = 11218; // "Export properties in file"
    auto dialog = std::make_unique<TFileChooser>(nullptr, TFileChooser::TMode::SaveFile, GetText(kExportText),
                                                 QDir::homePath());
    dialog->SetNameFilter("CSV (*.csv)", "csv");
    return dialog;
});

} // namespace
