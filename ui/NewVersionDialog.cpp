/*
 * Builds the new-version dialog: a logo, a message naming the product and the new version, and a
 * rich-text link to ProductSiteAddress whose text comes from the language table, above an OK
 * button. The label never opens links itself; llURLLinkClick checks each clicked address and
 * either hands it to the shell or shows an error box.
 */
#include "ui/NewVersionDialog.h"

#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/TextIds.h"
#include "ui/DialogStyle.h"
#include "ui/Shell.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kCaption = 11650;
constexpr int kMessage = 11656;
constexpr int kDownload = 11658;
constexpr int kLinkText = 11662;
constexpr int kOk = 123;
} // namespace

QString ProductSiteAddress() {
    return QStringLiteral("https://corvina.invalid/"); // the About page's site address; a placeholder until
                                                       // the project has its own
}

TfNewVersion::TfNewVersion(QWidget* owner, const QString& newVersion) : QDialog(owner) {
    setObjectName("fNewVersion");
    const QString product = QStringLiteral("Corvina");
    pTop = new QWidget(this);
    pTop->setObjectName("pTop");
    iLogo = new QLabel(pTop);
    iLogo->setObjectName("iLogo");
    iLogo->setPixmap(windowIcon().pixmap(128, 128));
    lNewVersion = new QLabel(pTop);
    lNewVersion->setObjectName("lNewVersion");
    lNewVersion->setAlignment(Qt::AlignCenter);
    lNewVersion->setWordWrap(true);
    lNewVersion->setText(GetTextFmt2(kMessage, product, newVersion));
    llURL = new QLabel(pTop);
    llURL->setObjectName("llURL");
    llURL->setWordWrap(true);
    llURL->setMargin(10);
    llURL->setTextFormat(Qt::RichText);
    // Kept off so that every click goes through llURLLinkClick's address check instead of opening
    // directly.
    llURL->setOpenExternalLinks(false);
    // The address and the language text are both HTML-escaped, so a quote or angle bracket in
    // either cannot break the anchor before it is placed into the kDownload text.
    const QString markup = QStringLiteral("<a href=\"%1\">%2</a>")
                               .arg(ProductSiteAddress().toHtmlEscaped(), GetText(kLinkText).toHtmlEscaped());
    llURL->setText(GetTextFmt2(kDownload, markup, product));
    bOk = new QPushButton(GetText(kOk), this);
    bOk->setObjectName("bOk");
    bOk->setDefault(true);
    setWindowTitle(GetTextFmt1(kCaption, product));

    auto* top = new QHBoxLayout;
    top->addWidget(iLogo);
    top->addWidget(lNewVersion, 1);
    auto* panel = new QVBoxLayout(pTop);
    panel->addLayout(top);
    panel->addWidget(llURL);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->addWidget(pTop);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(16, 0, 16, 0);
    buttons->addWidget(bOk);
    buttons->addStretch();
    layout->addLayout(buttons);
    ApplyDialogColours(this, pTop);

    resize(578, 279);

    connect(llURL, &QLabel::linkActivated, this, &TfNewVersion::llURLLinkClick);
    // OK only accepts the dialog; a link click never closes it.
    connect(bOk, &QPushButton::clicked, this, &QDialog::accept);
}

void TfNewVersion::llURLLinkClick(const QString& link) {
    // An address that fails IsWebAddress is named in an error box and not opened; the dialog stays
    // open either way.
    if (!IsWebAddress(link)) {
        LangMessageBox(GetTextFmt1(TextId::kNotWebAddress, link), MB_ICONERROR, MB_OK);
        return;
    }
    Shell().OpenUrl(link);
}
