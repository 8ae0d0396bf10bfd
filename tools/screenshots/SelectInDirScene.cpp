// The folder dialog of the grid's selection commands, opened on /usr with the
// prompt of "All the duplicates in the folder".
#include "Scenes.h"

#include "grid/GridPageHost.h"
#include "grid/SelectInDir.h"

namespace {

struct TAnswers {
    QString Path = "/usr";
    bool IncludeSubDirs = false;
    bool AddToSelection = false;
};

const TSceneRegistration kSelectInDir("select-in-folder", [] {
    static TAnswers answers; // the dialog writes back to them; they outlive it
    static const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    return std::make_unique<nsScan::TfSelectInDir>(
        nullptr, "Select all the duplicates in the folder:", answers.AddToSelection, answers.IncludeSubDirs,
        answers.Path, theme);
});

} // namespace
