/*
 * Shows one scanned file's properties in a dialog. The constructor adds the name and folder rows
 * at once, appends the media row, and gives a worker a copy of the path for ReadFacts. ReadFacts
 * gathers the lstat, MIME type, owner names and link target. The result comes back as a
 * WM_FILE_FACTS message whose LParam Dispatch takes over. ShowFacts then inserts the disk's rows
 * from index 2, so they sit between the folder and the media row. Rows reads the label and value
 * texts back out.
 */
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
#include <vector>

namespace nsScan {

namespace {

QString SizeText(std::int64_t bytes) {
    // The exact count in the locale's digit grouping, then FormatSize's two-decimal short form
    // followed by the first letter of the language's word for bytes.
    return QLocale().toString(bytes) + " B (" + FormatSize(bytes, 2) + GetText(TextId::kBytes).left(1) + ")";
}

// Bit 0 tests 0400 (owner read) and bit 8 tests 0001 (others execute); e.g. a regular file of mode
// 0100755 gives "rwxr-xr-x (0755)". The 07777 mask drops the file-type bits but keeps setuid,
// setgid and sticky in the octal part only.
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
    // Only whole seconds are used: the nanoseconds of the timespec are dropped.
    const QString clock = QDateTime::fromSecsSinceEpoch(time.tv_sec).toString(QStringLiteral("HH:mm:ss"));
    return date.isEmpty() ? clock : date + " " + clock;
}

// The user and group names (the reentrant calls: this runs on a worker).
QString OwnerText(uid_t uid, gid_t gid) {
    // One buffer serves both lookups, so the user name is turned into a QString before getgrgid_r
    // may overwrite it.
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* foundUser = nullptr;
    group grp{};
    group* foundGroup = nullptr;
    getpwuid_r(uid, &user, buffer.data(), buffer.size(), &foundUser);
    // When the lookup fails or finds no entry, foundUser stays null and the numeric id is shown
    // instead.
    QString text = foundUser ? QString::fromLocal8Bit(user.pw_name) : QString::number(uid);
    getgrgid_r(gid, &grp, buffer.data(), buffer.size(), &foundGroup);
    return text + " / " + (foundGroup ? QString::fromLocal8Bit(grp.gr_name) : QString::number(gid));
}

// The message under which the worker's facts come back to this window; Dispatch ignores every
// other message.
constexpr unsigned WM_FILE_FACTS = WM_USER + 1;

} // namespace

// What the disk says of the file now, read on a worker.
struct TFileFacts {
    // The errno of a failed lstat, 0 when it succeeded; on failure every other field stays empty.
    int Error = 0;
    struct stat Stat {};
    QString Type;
    QString Owner;
    QByteArray LinkTarget; // a symbolic link's, when it could be read
    // Tells a link whose target could not be read apart from one whose target was read.
    bool LinkRead = false;
};

namespace {

// Runs on the worker. lstat describes a symbolic link itself, never the file it points to.
std::unique_ptr<TFileFacts> ReadFacts(const QByteArray& path) {
    auto facts = std::make_unique<TFileFacts>();
    if (lstat(path.constData(), &facts->Stat) != 0) {
        facts->Error = errno;
        return facts;
    }
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QFile::decodeName(path));
    // For example, the comment "PNG image" and the name "image/png" give "PNG image (image/png)".
    facts->Type = type.comment() + " (" + type.name() + ")";
    facts->Owner = OwnerText(facts->Stat.st_uid, facts->Stat.st_gid);
    if (S_ISLNK(facts->Stat.st_mode)) {
        QByteArray target(PATH_MAX, '\0');
        // readlink writes no terminating zero; n is the byte count, so left(n) drops the zero
        // padding.
        const ssize_t n = readlink(path.constData(), target.data(), static_cast<std::size_t>(target.size()));
        facts->LinkRead = n >= 0;
        if (n >= 0) facts->LinkTarget = target.left(n);
    }
    return facts;
}

} // namespace

TfFileProperties::TfFileProperties(QWidget* owner, const TScanItem& item, int dateFormat)
    : QDialog(owner), ScannedSize(static_cast<std::int64_t>(item.File.FindSize)), DateFormat(dateFormat) {
    setObjectName("fFileProperties");
    setWindowTitle(GetText(TextId::kPropertiesCaption));
    Form = new QFormLayout;
    const QByteArray path = GetFilePath(item.File);
    AddRow(GetText(TextId::kFileColumnName), QFile::decodeName(item.File.NameBytes));
    AddRow(GetText(TextId::kPropertyFolder), QFile::decodeName(item.File.FolderBytes));
    // The path is captured by value, so the worker never touches the item. The call object stays
    // in FactsCall for the dialog's lifetime.
    FactsCall = RunOffWindow<TFileFacts>("TfFileProperties", Handle(), WM_FILE_FACTS, 0,
                                         [path] { return ReadFacts(path); });
    QString media, bitRate;
    // The media row is appended now and is pushed down as the facts are inserted at index 2, so it
    // stays last.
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

void TfFileProperties::Dispatch(TMessage& message) {
    if (message.Msg != WM_FILE_FACTS) return;
    // The LParam carries a TFileFacts that the worker gave up; the unique_ptr frees it once its
    // rows are shown.
    const std::unique_ptr<TFileFacts> facts(reinterpret_cast<TFileFacts*>(message.LParam));
    ShowFacts(*facts);
}

// Below the name and folder, in order.
void TfFileProperties::ShowFacts(const TFileFacts& facts) {
    // Rows 0 and 1 are the name and folder; each add takes the next index.
    int at = 2;
    const auto add = [&](int label, const QString& value) { AddRow(GetText(label), value, at++); };
    if (facts.Error != 0) {
        // When lstat failed, its error text replaces the facts and the size falls back to the
        // scanned one.
        add(TextId::kPropertyState, QString::fromLocal8Bit(std::strerror(facts.Error)));
        add(TextId::kFileColumnSize, SizeText(ScannedSize));
    } else {
        const struct stat& info = facts.Stat;
        add(TextId::kFileColumnSize, SizeText(info.st_size));
        // The scanned size is shown only when the file's size has changed since the scan.
        if (static_cast<std::int64_t>(info.st_size) != ScannedSize)
            add(TextId::kPropertyScannedSize, SizeText(ScannedSize));
        add(TextId::kFileColumnModified, DateTimeText(info.st_mtim, DateFormat));
        add(TextId::kPropertyType, facts.Type);
        add(TextId::kPropertyPermissions, ModeText(info.st_mode));
        add(TextId::kPropertyOwner, facts.Owner);
        if (facts.LinkRead) add(TextId::kPropertyLinkTo, QFile::decodeName(facts.LinkTarget));
    }
    FactsDone = true;
    // Lets the dialog grow to fit the rows just added.
    adjustSize();
}

// An at of -1 is out of range for QFormLayout::insertRow, so the row goes at the end.
void TfFileProperties::AddRow(const QString& label, const QString& value, int at) {
    auto* text = new QLabel(value, this);
    text->setTextFormat(Qt::PlainText); // a name is never markup
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Form->insertRow(at, label, text);
}

QList<QPair<QString, QString>> TfFileProperties::Rows() const {
    QList<QPair<QString, QString>> rows;
    for (int r = 0; r < Form->rowCount(); ++r) {
        // The label side is the QLabel that insertRow made from the label text; a widget of
        // another kind yields an empty text.
        const auto* label = qobject_cast<QLabel*>(Form->itemAt(r, QFormLayout::LabelRole)->widget());
        const auto* value = qobject_cast<QLabel*>(Form->itemAt(r, QFormLayout::FieldRole)->widget());
        rows.append({label ? label->text() : QString(), value ? value->text() : QString()});
    }
    return rows;
}

} // namespace nsScan
