#include "grid/FilePropertiesDialog.h"

#include "core/Format.h"
#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/FileCellTexts.h"
#include "scan/model/ScanItem.h"

#include <QDateTime>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLocale>
#include <QMimeDatabase>
#include <QPushButton>
#include <QVBoxLayout>

#include <cerrno>
#include <climits>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsScan {

namespace {

QString SizeText(std::int64_t bytes) {
    return QLocale().toString(bytes) + " B (" + FormatSize(bytes, 2) + GetText(TextId::kBytes).left(1) + ")";
}

QString ModeText(mode_t mode) {
    static const char kLetters[] = "rwxrwxrwx";
    QString text;
    for (int bit = 0; bit < 9; ++bit)
        text += (mode & (0400 >> bit)) ? QChar(kLetters[bit]) : QChar('-');
    return text + QString(" (%1)").arg(mode & 07777, 4, 8, QChar('0'));
}

// The date in the order of the Parameters page, then the local time of day; the time
// alone when the order is none.
QString DateTimeText(const timespec& time, int dateFormat) {
    UnicodeString date;
    FileTimeToDateText(FileTimeFromTimespec(time), &date, nullptr, dateFormat);
    const QString clock = QDateTime::fromSecsSinceEpoch(time.tv_sec).toString(QStringLiteral("HH:mm:ss"));
    return date.isEmpty() ? clock : date + " " + clock;
}

QString OwnerText(uid_t uid, gid_t gid) {
    const passwd* user = getpwuid(uid);
    const group* grp = getgrgid(gid);
    return (user ? QString::fromLocal8Bit(user->pw_name) : QString::number(uid)) + " / " +
           (grp ? QString::fromLocal8Bit(grp->gr_name) : QString::number(gid));
}

} // namespace

TfFileProperties::TfFileProperties(QWidget* owner, const TScanItem& item, int dateFormat) : QDialog(owner) {
    setObjectName("fFileProperties");
    setWindowTitle(GetText(TextId::kPropertiesCaption));
    Form = new QFormLayout;
    const QByteArray path = GetFilePath(item.File);
    AddRow(GetText(TextId::kFileColumnName), QFile::decodeName(item.File.NameBytes));
    AddRow(GetText(TextId::kPropertyFolder), QFile::decodeName(item.File.FolderBytes));
    struct stat info {};
    if (lstat(path.constData(), &info) != 0) {
        const int error = errno;
        AddRow(GetText(TextId::kPropertyState), QString::fromLocal8Bit(std::strerror(error)));
        AddRow(GetText(TextId::kFileColumnSize), SizeText(static_cast<std::int64_t>(item.File.FindSize)));
    } else {
        AddRow(GetText(TextId::kFileColumnSize), SizeText(info.st_size));
        if (static_cast<std::uint64_t>(info.st_size) != item.File.FindSize)
            AddRow(GetText(TextId::kPropertyScannedSize),
                   SizeText(static_cast<std::int64_t>(item.File.FindSize)));
        AddRow(GetText(TextId::kFileColumnModified), DateTimeText(info.st_mtim, dateFormat));
        const QMimeType type = QMimeDatabase().mimeTypeForFile(QFile::decodeName(path));
        AddRow(GetText(TextId::kPropertyType), type.comment() + " (" + type.name() + ")");
        AddRow(GetText(TextId::kPropertyPermissions), ModeText(info.st_mode));
        AddRow(GetText(TextId::kPropertyOwner), OwnerText(info.st_uid, info.st_gid));
        if (S_ISLNK(info.st_mode)) {
            QByteArray target(PATH_MAX, '\0');
            const ssize_t n =
                readlink(path.constData(), target.data(), static_cast<std::size_t>(target.size()));
            if (n >= 0) AddRow(GetText(TextId::kPropertyLinkTo), QFile::decodeName(target.left(n)));
        }
    }
    QString media, bitRate;
    MakeMediaTexts(item, media, bitRate);
    if (!media.isEmpty())
        AddRow(GetText(TextId::kPropertyMedia), bitRate.isEmpty() ? media : media + " " + bitRate);

    bClose = new QPushButton(GetText(TextId::kButtonOk), this);
    bClose->setObjectName("bClose");
    bClose->setDefault(true);
    connect(bClose, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(Form);
    layout->addWidget(bClose, 0, Qt::AlignRight);
}

void TfFileProperties::AddRow(const QString& label, const QString& value) {
    auto* text = new QLabel(value, this);
    text->setTextFormat(Qt::PlainText); // a name is never markup
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Form->addRow(label, text);
}

QList<QPair<QString, QString>> TfFileProperties::Rows() const {
    QList<QPair<QString, QString>> rows;
    for (int r = 0; r < Form->rowCount(); ++r) {
        const auto* label = qobject_cast<QLabel*>(Form->itemAt(r, QFormLayout::LabelRole)->widget());
        const auto* value = qobject_cast<QLabel*>(Form->itemAt(r, QFormLayout::FieldRole)->widget());
        rows.append({label ? label->text() : QString(), value ? value->text() : QString()});
    }
    return rows;
}

} // namespace nsScan
