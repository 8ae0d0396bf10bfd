/*
 * Asks a version service over HTTPS for the latest program version and judges the answer. GetHTTP
 * builds the address, refuses any that is not HTTPS, and starts a THttpRequest. That request
 * fetches with a timeout, keeps at most kVersionAnswerMaxBytes, and calls its callback once with a
 * status and the text after the answer marker. The other functions decide whether a check is due,
 * read a strict version from the answer, and compare it with the program's own version and the
 * last one announced.
 */
#include "ui/VersionCheck.h"

#include "core/Charcrypt.h"
#include "core/Logs.h"
#include "ui/AppParams.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

namespace {

constexpr auto kServiceAddress = Charcrypt::MakeStoredText("https://version.corvina.invalid/", 0x2D);
constexpr auto kAddressPiece = Charcrypt::MakeStoredText("latest?name=", 0x3E);
constexpr auto kUserAgent = Charcrypt::MakeStoredText("Corvina/3.003", 0x4F);
constexpr auto kAnswerMarker = Charcrypt::MakeStoredText("CVN-VERSION:", 0x50);
constexpr auto kDescRequest = Charcrypt::MakeStoredText("Version request", 0x61);
constexpr auto kDescAnswer = Charcrypt::MakeStoredText("Version answer", 0x62);
constexpr auto kDescFailed = Charcrypt::MakeStoredText("Version request failed", 0x63);
constexpr auto kDescNoMarker = Charcrypt::MakeStoredText("Version answer without marker", 0x64);

// Seconds from 1970-01-01 to 2000-01-01 UTC.
constexpr std::int64_t kEpoch2000 = 946684800;
constexpr std::uint32_t kOneDay = 86400;

void logAsync(int line, const std::uint8_t* description, int level, const UnicodeString& dump,
              unsigned delayMs) {
    if (Logs)
        Logs->LogAsync("LibGen", line, "GetHTTP", CharDecryptW(description), level, dump, -1, true, delayMs);
}

// One request in flight; frees itself once it has answered.
class THttpRequest : public QObject {
public:
    THttpRequest(QObject* context, std::function<void(THttpStatus, UnicodeString)> done)
        : QObject(context), Done(std::move(done)) {}

    // Each request has its own network manager carrying the given proxy. The peer's certificate
    // must verify against the default roots plus any extra ones set in VersionService.
    void Start(const QUrl& url, const QNetworkProxy& proxy) {
        Manager.setProxy(proxy);
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::UserAgentHeader, CharDecryptW(kUserAgent.data()));
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!VersionService().ExtraCaCertificates.isEmpty())
            ssl.addCaCertificates(VersionService().ExtraCaCertificates);
        request.setSslConfiguration(ssl);
        Reply = Manager.get(request);
        connect(Reply, &QNetworkReply::readyRead, this, [this] { ReadBody(); });
        connect(Reply, &QNetworkReply::finished, this, [this] { Finished(); });
        Timer.setSingleShot(true);
        // TimedOut is set before abort, so the finished handler that abort brings about reports a
        // timeout rather than a network error.
        connect(&Timer, &QTimer::timeout, this, [this] {
            TimedOut = true;
            Reply->abort();
        });
        Timer.start(VersionService().TimeoutMs);
    }

private:
    void ReadBody() {
        // Reads only as much as still fits: with a cap of N and N-10 bytes held, at most 10 more
        // are taken.
        const qint64 room = kVersionAnswerMaxBytes - Body.size();
        if (room > 0) Body += Reply->read(room);
        // Whatever lies beyond the first bytes is never read.
        if (Body.size() >= kVersionAnswerMaxBytes && Reply->bytesAvailable() > 0) {
            Full = true;
            Reply->abort();
        }
    }

    void Finished() {
        Timer.stop();
        // A capped body was already aborted; otherwise any bytes not yet read are taken now.
        // Because Full skips the error test, a capped answer is judged only by its HTTP status.
        if (!Full && !TimedOut && Reply->error() == QNetworkReply::NoError) ReadBody();
        const int code = Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        UnicodeString failure;
        if (TimedOut)
            failure = QString("No answer within %1 ms").arg(VersionService().TimeoutMs);
        else if (!Full && Reply->error() != QNetworkReply::NoError)
            failure = Reply->errorString();
        else if (code != 200)
            failure = QString("HTTP status %1").arg(code);
        THttpStatus status = hsFailed;
        UnicodeString text;
        if (!failure.isEmpty()) {
            logAsync(766, kDescFailed.data(), llWarning, failure, 2090);
        } else {
            logAsync(761, kDescAnswer.data(), llInfo, QString::fromUtf8(Body), 2060);
            status = CutVersionAnswer(Body, &text);
            if (status == hsNoMarker)
                logAsync(775, kDescNoMarker.data(), llWarning, QString::fromUtf8(Body), 2090);
        }
        Reply->deleteLater();
        // Done is moved into a local before deleteLater, so the callback runs without touching any
        // member of this object.
        auto done = std::move(Done);
        deleteLater();
        done(status, text);
    }

    QNetworkAccessManager Manager;
    QPointer<QNetworkReply> Reply;
    QTimer Timer;
    QByteArray Body;
    bool Full = false;
    bool TimedOut = false;
    std::function<void(THttpStatus, UnicodeString)> Done;
};

} // namespace

TVersionService& VersionService() {
    static TVersionService service;
    return service;
}

UnicodeString VersionServiceAddress() {
    return CharDecryptW(kServiceAddress.data());
}

UnicodeString VersionAnswerMarker() {
    static const UnicodeString marker = CharDecryptW(kAnswerMarker.data());
    return marker;
}

// The difference wraps modulo 2^32 instead of overflowing; kEpoch2000 + 90 gives 90.
std::int32_t SecondsSince2000(std::int64_t unixSeconds) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixSeconds - kEpoch2000)));
}

bool VersionCheckDue(std::int32_t now, std::int32_t lastCheck) {
    // The subtraction is unsigned: 86400 seconds later is not due, but 86401 is. A lastCheck later
    // than now wraps to a huge difference and counts as due.
    return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(lastCheck) > kOneDay;
}

std::optional<TVersion> StrictVersion(const UnicodeString& answer) {
    // After trimming, the text must be digits, a dot and digits, one to nine of each: "3.004"
    // passes, while "3.004b" and "v3.4" do not.
    static const QRegularExpression form("^\\d{1,9}\\.\\d{1,9}$");
    const UnicodeString text = answer.trimmed();
    if (!form.match(text).hasMatch()) return std::nullopt;
    return ParseVersion(text);
}

bool IsNewerVersion(const TVersion& answer, const UnicodeString& lastAnnounced) {
    // An own or last-announced version that does not parse counts as a default TVersion.
    const TVersion own = ParseVersion(kProgramVersion).value_or(TVersion{});
    const TVersion last = ParseVersion(lastAnnounced).value_or(TVersion{});
    return answer > last && answer > own;
}

THttpStatus CutVersionAnswer(const QByteArray& body, UnicodeString* text) {
    const QByteArray head = body.left(kVersionAnswerMaxBytes);
    const QByteArray marker = VersionAnswerMarker().toUtf8();
    // Everything after the marker, up to the cap, becomes the text, so "abc", the marker and
    // "3.004\n" give "3.004\n", untrimmed.
    const qsizetype at = head.indexOf(marker);
    if (at < 0) {
        if (text) text->clear();
        return hsNoMarker;
    }
    if (text) *text = QString::fromUtf8(head.mid(at + marker.size()));
    return hsAnswer;
}

QNetworkProxy VersionCheckProxy(int proxyOn, const UnicodeString& host, int port, const UnicodeString& user,
                                const UnicodeString& password) {
    // A proxy of its own is used only when switched on, with a host and a port from 1 to 65535.
    // Otherwise the default proxy follows the system's settings, which this call turns on for the
    // whole application.
    if (proxyOn != 0 && !host.isEmpty() && port > 0 && port < 65536)
        return QNetworkProxy(QNetworkProxy::HttpProxy, host, static_cast<quint16>(port), user, password);
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    return QNetworkProxy(QNetworkProxy::DefaultProxy);
}

void GetHTTP(QObject* context, const UnicodeString& baseAddress, const UnicodeString& requestName,
             const QNetworkProxy& proxy, std::function<void(THttpStatus status, UnicodeString text)> done) {
    const UnicodeString address = baseAddress + CharDecryptW(kAddressPiece.data()) + requestName;
    logAsync(755, kDescRequest.data(), llInfo, address, 2030);
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != "https") {
        // Only an encrypted, checked connection is asked.
        logAsync(766, kDescFailed.data(), llWarning, "Not an HTTPS address: " + address, 2090);
        // The failure is reported from the event loop, as a real request's failure is, so done
        // never runs inside GetHTTP; it is dropped if context goes first.
        QTimer::singleShot(0, context, [done = std::move(done)] { done(hsFailed, {}); });
        return;
    }
    // The request is a child of context, so destroying context ends the request and done is then
    // never called.
    auto* request = new THttpRequest(context, std::move(done));
    request->Start(url, proxy);
}
