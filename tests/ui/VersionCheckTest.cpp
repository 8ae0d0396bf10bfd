/*
 * Tests the program's version check. The first tests cover the pure rules: the one-day interval,
 * the strict version parser and comparison, and the search for the answer marker. The rest send
 * real HTTPS requests to a loopback server, which uses a key pair that openssl makes in the
 * fixture's folder. The server answers each complete request with the set status and body, or
 * stays silent; it counts connections and keeps the request bytes so tests can check what was
 * asked. The window tests drive the check with a fake clock and the settings' stored time and
 * version of the last request.
 */
#include "MainEnv.h"

#include <QCheckBox>
#include <QProcess>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

QString marker() {
    return VersionAnswerMarker();
}

// A loopback HTTPS server with a certificate made for this run.
class TVersionServer {
public:
    enum TMode { Answer, Silent };

    // Makes a self-signed key pair for localhost, valid one day, and loads it into the server's
    // TLS configuration. It then listens on a loopback port that the system picks. Any failure
    // returns false, so callers skip the test.
    bool Start(const QString& folder) {
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                                  folder + "/key.pem", "-out", folder + "/cert.pem"});
        // openssl gets up to 30 s; a timeout counts as failure.
        if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) return false;
        QFile certFile(folder + "/cert.pem"), keyFile(folder + "/key.pem");
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) return false;
        Certificate = QSslCertificate(certFile.readAll());
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setLocalCertificate(Certificate);
        ssl.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Rsa));
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        Server.setSslConfiguration(ssl);
        // Each accepted socket appends to the shared Request until a blank line ends the headers.
        // Only then does it answer, so headers split over several reads still get one answer.
        // Silent mode reads but never answers, which leaves the client to time out.
        QObject::connect(&Server, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = Server.nextPendingConnection()) {
                ++Connections;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    Request += socket->readAll();
                    if (Mode == Silent || !Request.contains("\r\n\r\n")) return;
                    // Content-Length is the size of Body, and the socket closes after the write,
                    // so the client sees where the body ends.
                    socket->write("HTTP/1.1 " + QByteArray::number(Status) + " X\r\nContent-Length: " +
                                  QByteArray::number(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body);
                    socket->disconnectFromHost();
                });
            }
        });
        return Server.listen(QHostAddress::LocalHost);
    }
    // Uses the port chosen by listen, so it means something only after Start returned true.
    QString Address() const { return QString("https://localhost:%1/").arg(Server.serverPort()); }

    QSslServer Server;
    QSslCertificate Certificate;
    TMode Mode = Answer;
    int Status = 200;
    QByteArray Body;
    // Shared by every connection; the case loop clears it between requests.
    QByteArray Request;
    int Connections = 0;
};

// done stays false when no callback came within the pump limit.
struct TResult {
    bool done = false;
    THttpStatus status = hsFailed;
    QString text;
};

TResult get(const QString& base, const QNetworkProxy& proxy = QNetworkProxy(QNetworkProxy::NoProxy)) {
    QObject context;
    // The callback holds its own reference to the result rather than pointing into this stack
    // frame.
    auto result = std::make_shared<TResult>();
    GetHTTP(&context, base, kVersionRequestName, proxy, [result](THttpStatus status, UnicodeString text) {
        result->done = true;
        result->status = status;
        result->text = text;
    });
    // The request never blocks its caller.
    EXPECT_FALSE(result->done);
    // Waits up to 15 s, longer than any TimeoutMs set below.
    PumpUntil([&] { return result->done; }, 15000);
    return *result;
}

class VersionCheck : public MainEnv {};

} // namespace

TEST(VersionRules, DayRule) {
    const std::int32_t last = 1000000;
    // Exactly 86400 s after the last request is not yet due; 86401 s is.
    EXPECT_FALSE(VersionCheckDue(last + 86400, last));
    EXPECT_TRUE(VersionCheckDue(last + 86401, last));
    // A clock set back before the last request.
    EXPECT_TRUE(VersionCheckDue(last - 10, last));
    // 946684800 is the Unix time of 2000-01-01 00:00 UTC, so the offset counts from there.
    EXPECT_EQ(SecondsSince2000(946684800), 0);
    EXPECT_EQ(SecondsSince2000(946684800 + 86401), 86401);
}

TEST(VersionRules, DecisionTakesOnlyAStrictNewerVersion) {
    const struct {
        const char* answer;
        bool valid;
        bool newer;
    } cases[] = {
        {"3.003", true, false},     {"3.4", true, true},
        {"3.1", true, false},       {"4.0", true, true},
        {"7", false, false},        {"3.4\r\n", true, true},
        {"3.4 beta", false, false}, {"1234567890.1", false, false},
        {" 3.5 ", true, true},      {"-4.0", false, false},
        {"", false, false},         {"3.4.1", false, false},
    };
    // Against an empty last version, "3.003" and "3.1" are not newer but "3.4" is. Surrounding
    // spaces and a trailing CRLF are accepted; a third part, a word after the number, a sign or a
    // 10-digit major are refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::optional<TVersion> v = StrictVersion(c.answer);
        ASSERT_EQ(v.has_value(), c.valid);
        if (v) {
            EXPECT_EQ(IsNewerVersion(*v, ""), c.newer);
        }
    }
    // Announced once: the same version is not newer than the last announced one.
    EXPECT_FALSE(IsNewerVersion({3, 4}, "3.4"));
    // 3.10 beats 3.9, so the minor part is compared as a number, not as text.
    EXPECT_TRUE(IsNewerVersion({3, 10}, "3.9"));
}

TEST(VersionRules, MarkerIsSoughtInTheFirstBytesOnly) {
    const QByteArray m = marker().toUtf8();
    UnicodeString text;
    EXPECT_EQ(CutVersionAnswer("<html>" + m + "3.4", &text), hsAnswer);
    EXPECT_EQ(text, "3.4");
    // Everything after the first marker is returned, later markers included.
    EXPECT_EQ(CutVersionAnswer("a" + m + "3.4" + m + "x", &text), hsAnswer);
    EXPECT_EQ(text, "3.4" + marker() + "x");
    // With 1000 bytes before it, the marker lies past the searched start, and text is cleared.
    EXPECT_EQ(CutVersionAnswer(QByteArray(1000, 'a') + m + "3.4", &text), hsNoMarker);
    EXPECT_EQ(text, "");
    // A marker cut by the limit is not found either.
    EXPECT_EQ(CutVersionAnswer(QByteArray(995, 'a') + m + "3.4", &text), hsNoMarker);
    EXPECT_EQ(CutVersionAnswer("no marker here", &text), hsNoMarker);
}

TEST_F(VersionCheck, LoopbackServerAnswers) {
    TVersionServer server;
    // Skips rather than fails when openssl is missing or fails.
    if (!server.Start(dir.path())) GTEST_SKIP() << "no certificate could be made";
    // Trusts the server's own certificate; the next test shows the refusal without it. 2000 ms
    // ends the silent case quickly and matches the logged wording.
    VersionService().ExtraCaCertificates = {server.Certificate};
    VersionService().TimeoutMs = 2000;
    struct {
        const char* name;
        TVersionServer::TMode mode;
        int status;
        QByteArray body;
        THttpStatus expected;
        QString text;
    } const cases[] = {
        {"200", TVersionServer::Answer, 200, "<p>" + marker().toUtf8() + "3.4", hsAnswer, "3.4"},
        {"404", TVersionServer::Answer, 404, marker().toUtf8() + "9.9", hsFailed, ""},
        {"203", TVersionServer::Answer, 203, marker().toUtf8() + "9.9", hsFailed, ""},
        {"no marker", TVersionServer::Answer, 200, "<html>maintenance</html>", hsNoMarker, ""},
        {"marker past 1000 bytes", TVersionServer::Answer, 200,
         QByteArray(5000, 'a') + marker().toUtf8() + "3.4", hsNoMarker, ""},
        {"silence", TVersionServer::Silent, 200, "", hsFailed, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.Mode = c.mode;
        server.Status = c.status;
        server.Body = c.body;
        server.Request.clear();
        const TResult r = get(server.Address());
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_EQ(r.text, c.text);
        EXPECT_TRUE(server.Request.startsWith("GET /latest?name=GetCVN_Version32 HTTP/1.1"))
            << server.Request.left(60).data();
    }
    const QStringList descs = log->Finish();
    int failed = 0, silent = 0;
    for (const QString& e : descs) {
        if (e.startsWith("[Warning]") && e.contains("Version request failed")) ++failed;
        if (e.contains("No answer within 2000 ms")) ++silent;
    }
    // 404, 203 and silence each log one warning; the two marker cases log none.
    EXPECT_EQ(failed, 3);
    EXPECT_EQ(silent, 1);
}

TEST_F(VersionCheck, UntrustedCertificateIsRefused) {
    TVersionServer server;
    if (!server.Start(dir.path())) GTEST_SKIP() << "no certificate could be made";
    server.Body = marker().toUtf8() + "9.9";
    const TResult r = get(server.Address());
    EXPECT_EQ(r.status, hsFailed);
    // An empty Request shows the handshake failed before any HTTP was sent.
    EXPECT_TRUE(server.Request.isEmpty());
}

TEST_F(VersionCheck, PlainHttpAndUnknownHostsFail) {
    EXPECT_EQ(get("http://localhost:1/").status, hsFailed);
    VersionService().TimeoutMs = 10000;
    EXPECT_EQ(get("https://no-such-host.invalid/").status, hsFailed);
}

TEST_F(VersionCheck, TheProxyOfTheSettingsCarriesTheRequest) {
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost));
    QByteArray seen;
    // A fake proxy that records the first bytes and refuses with 403, so no tunnel opens and the
    // request fails.
    QObject::connect(&proxy, &QTcpServer::newConnection, [&] {
        QTcpSocket* s = proxy.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [&seen, s] {
            seen += s->readAll();
            s->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            s->disconnectFromHost();
        });
    });
    const QNetworkProxy settings = VersionCheckProxy(1, "127.0.0.1", proxy.serverPort(), "user", "pw");
    const TResult r = get("https://version.example.invalid/", settings);
    EXPECT_EQ(r.status, hsFailed);
    // HTTPS through the proxy starts with CONNECT to the host on port 443.
    EXPECT_TRUE(seen.startsWith("CONNECT version.example.invalid:443")) << seen.left(80).data();
    // Type 0 leaves the application's default proxy in use.
    EXPECT_EQ(VersionCheckProxy(0, "127.0.0.1", 8080, "", "").type(), QNetworkProxy::DefaultProxy);
}

// The window's check: once a day, never waiting, announcing only a strict newer version.
TEST_F(VersionCheck, WindowAnnouncesOnceAndOfflineOnlyWarns) {
    TVersionServer server;
    if (!server.Start(dir.path())) GTEST_SKIP() << "no certificate could be made";
    VersionService().ExtraCaCertificates = {server.Certificate};
    // 1000000000 s after 2000. LastCheckUpdate is stored in those seconds, and it is set when the
    // request starts, before any answer.
    std::int64_t now = 946684800 + 1000000000;
    VersionService().Clock = [&now] { return now; };
    TfMain& f = make();
    QStringList shown;
    f.ShowNewVersion = [&shown](const UnicodeString& v) { shown << v; };

    VersionService().BaseAddress = server.Address();
    server.Body = marker().toUtf8() + "3.4\r\n";
    AppParams.LastCheckUpdate = 0;
    f.StartNewVersionCheck();
    EXPECT_EQ(AppParams.LastCheckUpdate, 1000000000);
    PumpUntil([&] { return !shown.isEmpty(); }, 10000);
    EXPECT_EQ(shown, QStringList{"3.4"});
    EXPECT_EQ(AppParams.LastCheckUpdateVersion, "3.4");

    // Within the day: nothing asked.
    const int connections = server.Connections;
    // Exactly one day later is not due, so no new connection is made.
    now += 86400;
    f.StartNewVersionCheck();
    PumpFor(200);
    EXPECT_EQ(server.Connections, connections);

    // The next day, the same version: asked, not announced again.
    now += 1;
    // 86401 s later the check is due, but 3.4 equals LastCheckUpdateVersion, so nothing is shown.
    f.StartNewVersionCheck();
    PumpUntil([&] { return server.Connections > connections; }, 5000);
    PumpFor(300);
    EXPECT_EQ(shown.size(), 1);

    // Unchecked: nothing, and the time of the last request stays.
    now += 100000;
    f.cbCheckNewVersion->setChecked(false);
    f.StartNewVersionCheck();
    // 1000000000 + 86400 + 1 is the time of the last request actually sent.
    EXPECT_EQ(AppParams.LastCheckUpdate, 1000086401);

    // Offline: one Warning of the request, no box.
    f.cbCheckNewVersion->setChecked(true);
    // Nothing listens on port 1, so the connection is refused.
    VersionService().BaseAddress = "https://127.0.0.1:1/";
    f.StartNewVersionCheck();
    PumpFor(500);
    EXPECT_EQ(shown.size(), 1);
    EXPECT_TRUE(boxes.boxes.size() <= 1u); // the language warning of the start only
    // The request's entries reach the log through the window, after their delays.
    PumpFor(2500);
    form.reset();
    fMain = nullptr;
    int warnings = 0;
    for (const QString& e : log->Finish())
        if (e.startsWith("[Warning]") && e.contains("Version request failed")) ++warnings;
    EXPECT_EQ(warnings, 1);
}

TEST_F(VersionCheck, OnlyTheFirstActivationChecksAndSchedulesTheTip) {
    std::int64_t now = 946684800 + 1000000000;
    VersionService().Clock = [&now] { return now; };
    TfMain& f = make();
    f.FirstActivationDone = false;
    AppParams.LastCheckUpdate = 0;
    // The first activation checks. The second, two days later, does not, because
    // FirstActivationDone is already set.
    f.FormActivate();
    EXPECT_TRUE(f.FirstActivationDone);
    EXPECT_EQ(AppParams.LastCheckUpdate, 1000000000);
    now += 2 * 86400;
    f.FormActivate();
    EXPECT_EQ(AppParams.LastCheckUpdate, 1000000000);
}
