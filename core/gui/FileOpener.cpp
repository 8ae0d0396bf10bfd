#include "core/gui/FileOpener.h"

#include <QDesktopServices>

#include <sys/stat.h>

namespace {

TUrlOpener& Opener() {
    static TUrlOpener opener;
    return opener;
}

} // namespace

QUrl LocalFileUrl(const QByteArray& path) {
    // Percent-encoded bytes that are no UTF-8 stay encoded in the URL.
    return QUrl::fromEncoded("file://" + path.toPercentEncoding("/"), QUrl::StrictMode);
}

QByteArray LocalFileBytes(const QUrl& url) {
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}

TOpenResult OpenLocalFile(const QByteArray& path) {
    struct stat info {};
    if (path.isEmpty() || stat(path.constData(), &info) != 0) return TOpenResult::Missing;
    const QUrl url = LocalFileUrl(path);
    const bool opened = Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
    return opened ? TOpenResult::Opened : TOpenResult::Refused;
}

void SetUrlOpener(TUrlOpener opener) {
    Opener() = std::move(opener);
}
