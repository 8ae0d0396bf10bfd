// The small dialogs: the proxy settings with a typed password, the new-version
// notice, the rename of a duplicate and the yes/no question that can stop asking.
#include "Scenes.h"

#include "core/Lang.h"
#include "core/TextIds.h"

#include "grid/GridPageHost.h"
#include "grid/RenameDialogs.h"
#include "ui/AppParams.h"
#include "ui/LabeledEdit.h"
#include "ui/NewVersionDialog.h"
#include "ui/ProxyDialog.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

const TSceneRegistration kProxy("proxy", [] {
    // AppParams is the one global settings object: the default port written here stays in it after
    // the scene is gone.
    AppParams.ProxyPort = DefaultParams::kProxyPort;
    auto d = std::make_unique<TfProxy>();
    // The proxy box is checked and every field filled, the password included, so the picture shows
    // the dialog in use.
    d->cbUseProxy->setChecked(true);
    d->leHost->setText("proxy.example.lan");
    d->leUsername->setText("alice");
    d->lePassword->setText("Sesame-4711");
    return d;
});

const TSceneRegistration kNewVersion("new-version",
                                     [] { return std::make_unique<TfNewVersion>(nullptr, "9.1"); });

const TSceneRegistration kRename("rename", [] {
    // Made on the first call and kept for later ones; being static, it outlives every dialog that
    // is given it.
    static const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    auto d = std::make_unique<nsScan::TfRename1Item>(nullptr, theme);
    d->eFilename->setText("Holidays 2024 - beach.jpg");
    return d;
});

const TSceneRegistration kYesNoRepeat("yes-no-repeat", [] {
    static const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    auto d = std::make_unique<nsScan::TfYesNoRepeat>(nullptr, theme);
    // The message is the current language's text for TextId::kLinkSystemFile, and the file field
    // gets a long path.
    d->lMsg->setText(GetText(TextId::kLinkSystemFile));
    d->leFileName->setText("/home/alice/Pictures/Holidays 2024 - beach.jpg");
    return d;
});

} // namespace
