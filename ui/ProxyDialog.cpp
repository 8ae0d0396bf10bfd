#include "ui/ProxyDialog.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "ui/AppParams.h"
#include "ui/DialogStyle.h"
#include "ui/LabeledEdit.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QIntValidator>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kCaption = 11851;
constexpr int kUseProxy = 11860;
constexpr int kHost = 11862;
constexpr int kPort = 11864;
constexpr int kUsername = 11866;
constexpr int kPassword = 11868;
constexpr int kOk = 123;
constexpr int kCancel = 11556;

TLabeledEdit* edit(QWidget* parent, const char* name, int label) {
    auto* e = new TLabeledEdit(name, parent);
    e->EditLabel->setText(GetText(label));
    return e;
}
} // namespace

TfProxy::TfProxy(QWidget* owner) : QDialog(owner) {
    setObjectName("fProxy");
    setWindowTitle(GetText(kCaption));
    pTop = new QWidget(this);
    pTop->setObjectName("pTop");
    cbUseProxy = new QCheckBox(GetText(kUseProxy), pTop);
    cbUseProxy->setObjectName("cbUseProxy");
    leHost = edit(pTop, "leHost", kHost);
    lePort = edit(pTop, "lePort", kPort);
    lePort->Edit->setValidator(new QIntValidator(1, 65535, lePort->Edit));
    leUsername = edit(pTop, "leUsername", kUsername);
    lePassword = edit(pTop, "lePassword", kPassword);
    lePassword->Edit->setEchoMode(QLineEdit::Password);
    bOk = new QPushButton(GetText(kOk), this);
    bOk->setObjectName("bOk");
    bOk->setDefault(true);
    bCancel = new QPushButton(GetText(kCancel), this);
    bCancel->setObjectName("bCancel");

    auto* grid = new QGridLayout(pTop);
    grid->addWidget(cbUseProxy, 0, 0, 1, 2);
    grid->addWidget(leHost, 1, 0, 1, 2);
    grid->addWidget(lePort, 2, 0);
    grid->addWidget(leUsername, 3, 0, 1, 2);
    grid->addWidget(lePassword, 4, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(bOk);
    buttons->addStretch();
    buttons->addWidget(bCancel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(pTop);
    buttons->setContentsMargins(24, 0, 24, 0);
    layout->addLayout(buttons);
    ApplyDialogColours(this, pTop);

    resize(400, 234);

    cbUseProxy->setChecked(AppParams.ProxyON != 0);
    leHost->setText(AppParams.ProxyHost);
    lePort->setText(QString::number(AppParams.ProxyPort));
    leUsername->setText(AppParams.ProxyUsername);
    lePassword->setText(AppParams.ProxyPassword);
    cbUseProxyClick();

    connect(cbUseProxy, &QCheckBox::toggled, this, &TfProxy::cbUseProxyClick);
    connect(bOk, &QPushButton::clicked, this, &TfProxy::bOkClick);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TfProxy::cbUseProxyClick() {
    const bool on = cbUseProxy->isChecked();
    for (TLabeledEdit* e : {leHost, lePort, leUsername, lePassword})
        e->setEnabled(on);
}

void TfProxy::bOkClick() {
    bool ok = false;
    const int port = lePort->text().toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        LangMessageBox(GetTextFmt1(TextId::kBadProxyPort, lePort->text()), MB_ICONERROR, MB_OK);
        lePort->Edit->setFocus();
        return;
    }
    AppParams.ProxyON = cbUseProxy->isChecked() ? 1 : 0;
    AppParams.ProxyHost = leHost->text();
    AppParams.ProxyPort = port;
    AppParams.ProxyUsername = leUsername->text();
    AppParams.ProxyPassword = lePassword->text();
    accept();
}
