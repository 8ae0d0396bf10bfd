#include "core/gui/FileOpener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>

#include <cerrno>
#include <sys/stat.h>

namespace {

TUrlOpener& Opener() {
    static TUrlOpener opener;
    return opener;
}

TItemsShower& Shower() {
    static TItemsShower shower;
    return shower;
}

constexpr int kFileManagerTimeoutMs = 3000;

bool FileManagerShowItems(const QUrl& file) {
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QString::fromLatin1(file.toEncoded())} << QString();
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kFileManagerTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

bool OpenUrl(const QUrl& url) {
    return Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
}

} // namespace

QUrl LocalFileUrl(const QByteArray& path) {
    // Percent-encoded bytes that are no UTF-8 stay encoded in the URL.
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"), QUrl::StrictMode);
}

QByteArray LocalFileBytes(const QUrl& url) {
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

int LookAtLocalFile(const QByteArray& path, bool followLinks) {
    struct stat info {};
    if (path.isEmpty()) return ENOENT;
    return (followLinks ? stat(path.constData(), &info) : lstat(path.constData(), &info)) == 0 ? 0 : errno;
}

TOpenResult OpenFoundFile(const QByteArray& path) {
    return OpenUrl(LocalFileUrl(path)) ? TOpenResult::Opened : TOpenResult::Refused;
}

TOpenResult ShowFoundFileInFolder(const QByteArray& path) {
    const QUrl url = LocalFileUrl(path);
    if (Shower() ? Shower()(url) : FileManagerShowItems(url)) return TOpenResult::Opened;
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray("/");
    return OpenUrl(LocalFileUrl(folder)) ? TOpenResult::Opened : TOpenResult::Refused;
}

TOpenResult OpenLocalFile(const QByteArray& path) {
    return LookAtLocalFile(path, true) != 0 ? TOpenResult::Missing : OpenFoundFile(path);
}

TOpenResult ShowLocalFileInFolder(const QByteArray& path) {
    return LookAtLocalFile(path, false) != 0 ? TOpenResult::Missing : ShowFoundFileInFolder(path);
}

void SetUrlOpener(TUrlOpener opener) {
    Opener() = std::move(opener);
}

void SetItemsShower(TItemsShower shower) {
    Shower() = std::move(shower);
}
