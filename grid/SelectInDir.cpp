#include "grid/SelectInDir.h"

#include "core/Lang.h"
#include "core/TextIds.h"
#include "core/gui/FileDialogs.h"
#include "scan/model/ScanItem.h"

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

namespace nsScan {

namespace {

constexpr int kClientWidth = 572;
constexpr int kClientHeight = 165;
constexpr int kTopHeight = 105;
constexpr int kFontPixels = 11;
constexpr unsigned WM_FOLDER_LOOKED = WM_USER + 1;
constexpr int kLookPauseMs = 150;

// Whether the text named a folder when it was looked at.
struct TFolderLook {
    QString Text;
    bool Folder = false;
};

void Colour(QWidget* widget, const QColor& colour) {
    if (!colour.isValid()) return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, colour);
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

} // namespace

TfSelectInDir::TfSelectInDir(QWidget* owner, const QString& prompt, bool& addToSelection,
                             bool& includeSubDirs, QString& path, const TGridTheme& theme)
    : QDialog(owner, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint), pTop(new QFrame(this)),
      lePathLabel(new QLabel(pTop)), lePath(new QLineEdit(pTop)), bSelectDir(new QPushButton("...", pTop)),
      cbIncludeSubDirs(new QCheckBox(pTop)), cbAddToCurrentSelection(new QCheckBox(pTop)),
      bSelect(new QPushButton(this)), bCancel(new QPushButton(this)), AddToSelection(addToSelection),
      IncludeSubDirs(includeSubDirs), Path(path) {
    QFont font("Tahoma");
    font.setPixelSize(kFontPixels);
    setFont(font);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowTitle(GetText(TextId::kSelection));
    pTop->setGeometry(0, 0, kClientWidth, kTopHeight);
    lePathLabel->setGeometry(24, 10, 497, 15);
    lePathLabel->setText(prompt);
    lePathLabel->setBuddy(lePath);
    lePath->setGeometry(24, 27, 497, 21);
    lePath->setText(path);
    bSelectDir->setGeometry(527, 25, 26, 26);
    cbIncludeSubDirs->setGeometry(24, 54, 497, 17);
    cbIncludeSubDirs->setText(GetText(TextId::kAndSubFolders));
    cbIncludeSubDirs->setChecked(true);
    cbAddToCurrentSelection->setGeometry(24, 77, 497, 17);
    cbAddToCurrentSelection->setText(GetText(TextId::kAddToSelection));
    bSelect->setGeometry(127, 119, 97, 33);
    bSelect->setText(GetText(TextId::kSelectButton));
    bSelect->setDefault(true);
    bCancel->setGeometry(351, 119, 97, 33);
    bCancel->setText(GetText(TextId::kCancelButton));
    setTabOrder(lePath, cbIncludeSubDirs);
    setTabOrder(cbIncludeSubDirs, cbAddToCurrentSelection);
    setTabOrder(cbAddToCurrentSelection, bSelectDir);
    setTabOrder(bSelectDir, bSelect);
    setTabOrder(bSelect, bCancel);
    Colour(pTop, theme.ColorMsgBoxTopBack);
    Colour(this, theme.ColorMsgBoxBottomBack);
    PickFolder = [](QWidget* parent, const QString& caption, const QString& start) {
        return ChooseFolder(parent, caption, start);
    };
    connect(bSelect, &QPushButton::clicked, this, [this] { bSelectClick(); });
    connect(bCancel, &QPushButton::clicked, this, [this] { reject(); });
    connect(bSelectDir, &QPushButton::clicked, this, [this] { bSelectDirClick(); });
    LookTimer = new QTimer(this);
    LookTimer->setSingleShot(true);
    LookTimer->setInterval(kLookPauseMs);
    connect(LookTimer, &QTimer::timeout, this, [this] { LookAtFolder(lePath->text()); });
    connect(lePath, &QLineEdit::textChanged, this, [this] { UpdateSelectEnabled(); });
    UpdateSelectEnabled();
    if (owner) move(owner->geometry().center() - rect().center());
}

// An absolute path of an existing folder; anything else would select by a guess.
void TfSelectInDir::UpdateSelectEnabled() {
    bSelect->setEnabled(false);
    FolderLook.Abandon();
    if (lePath->text().startsWith('/'))
        LookTimer->start();
    else
        LookTimer->stop();
}

void TfSelectInDir::LookAtFolder(const QString& text) {
    const QByteArray path = PathBytes(text);
    FolderLook = RunOffWindow<TFolderLook>("TfSelectInDir", Handle(), WM_FOLDER_LOOKED, 0, [text, path] {
        struct stat st {};
        return std::make_unique<TFolderLook>(
            TFolderLook{text, stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)});
    });
}

void TfSelectInDir::Dispatch(TMessage& message) {
    if (message.Msg != WM_FOLDER_LOOKED) return;
    const std::unique_ptr<TFolderLook> look(reinterpret_cast<TFolderLook*>(message.LParam));
    if (lePath->text() == look->Text) bSelect->setEnabled(look->Folder);
}

void TfSelectInDir::bSelectClick() {
    if (!bSelect->isEnabled()) return;
    Path = lePath->text();
    IncludeSubDirs = cbIncludeSubDirs->isChecked();
    AddToSelection = cbAddToCurrentSelection->isChecked();
    done(kModalSelect);
}

void TfSelectInDir::bSelectDirClick() {
    const QString picked = PickFolder(this, windowTitle(), lePath->text());
    if (!picked.isEmpty()) lePath->setText(picked);
}

void TfSelectInDir::reject() {
    done(kModalCancel);
}

} // namespace nsScan
