// The folder chooser of "To a folder…" on the user's home, in the made-up longer
// language: its buttons and labels are the language table's.
#include "SceneLanguage.h"
#include "Scenes.h"

#include "core/TextIds.h"
#include "core/gui/FileDialogs.h"

#include <QDir>
#include <QFileDialog>

namespace {

const TSceneRegistration kFolderChooser("folder-chooser-longer", []() -> std::unique_ptr<QWidget> {
    const TSceneLongerLanguage language(true);
    constexpr int kMoveToFolderText = 11231; // "To a folder…"
    return MakeFolderChooser(nullptr, GetText(kMoveToFolderText), QDir::homePath());
});

} // namespace
