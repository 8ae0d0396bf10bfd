// The daily check for a newer version.
//
// GetHTTP asks the version service once, asynchronously: HTTPS only, with the
// certificate checks of the system's trust store, status 200 only, at most
// 1000 bytes of the answer read, and a time-out of 10 s. Its answer is the
// text after the first marker of those bytes. The proxy of the settings is
// used when it is switched on, else the system's proxy. The window never waits
// for it. The service's address, the clock and the trusted certificates can be
// replaced (VersionService()), so that tests talk to a loopback server.
#pragma once

#include "core/Libspec.h"
#include "platform/Types.h"

#include <QList>
#include <QNetworkProxy>
#include <QSslCertificate>

#include <cstdint>
#include <functional>
#include <optional>

class QObject;

// The status of one request, as GetHTTP reports it.
enum THttpStatus : int { hsAnswer = 0, hsFailed = 1, hsNoMarker = 2 };

struct TVersionService {
    UnicodeString BaseAddress; // "" takes the program's own
    // Seconds since 1970-01-01 UTC; the system clock when empty.
    std::function<std::int64_t()> Clock;
    QList<QSslCertificate> ExtraCaCertificates;
    int TimeoutMs = 10000;
};
TVersionService& VersionService();

// The program's own service address, the request name and the answer marker.
UnicodeString VersionServiceAddress();
inline constexpr const char* kVersionRequestName = "GetCVN_Version32";
UnicodeString VersionAnswerMarker();
inline constexpr int kVersionAnswerMaxBytes = 1000;

// Seconds since 2000-01-01 00:00 UTC of a time in seconds since 1970, cut to 32 bits.
std::int32_t SecondsSince2000(std::int64_t unixSeconds);
// Due when more than a day has passed, the difference taken unsigned (a clock
// set back before the last request makes it due at once).
bool VersionCheckDue(std::int32_t now, std::int32_t lastCheck);
// The answer's version: the text trimmed, "major.minor" of 1 to 9 digits each;
// no version for anything else.
std::optional<TVersion> StrictVersion(const UnicodeString& answer);
// True when the answer is newer than both the last announced version and the program's own.
bool IsNewerVersion(const TVersion& answer, const UnicodeString& lastAnnounced);
// Cuts the answer out of the first bytes of a body: status and text after the first marker.
THttpStatus CutVersionAnswer(const QByteArray& body, UnicodeString* text);

// The proxy the request takes: the settings' one when switched on, else the system's.
QNetworkProxy VersionCheckProxy(int proxyOn, const UnicodeString& host, int port, const UnicodeString& user,
                                const UnicodeString& password);

// One GET of base + the address piece + requestName. done runs once on the GUI
// thread, unless context is destroyed first (the request is then abandoned).
void GetHTTP(QObject* context, const UnicodeString& baseAddress, const UnicodeString& requestName,
             const QNetworkProxy& proxy, std::function<void(THttpStatus status, UnicodeString text)> done);
