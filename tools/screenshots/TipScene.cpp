// The tip window: tip 0, whose text grows the top panel, with its picture and both boxes.
#include "Scenes.h"

#include "core/Lang.h"
#include "ui/TipDialog.h"

#include <QCheckBox>

namespace {

const TSceneRegistration kTip("tip", [] {
    static std::int32_t counter = 1;
    static QCheckBox hints;
    hints.setChecked(true);
    auto tip = std::make_unique<TfTip>(nullptr, GetText(11910), &counter, &hints, 0, 0);
    tip->setAttribute(Qt::WA_DeleteOnClose, false); // the scene owns it
    return tip;
});

} // namespace
