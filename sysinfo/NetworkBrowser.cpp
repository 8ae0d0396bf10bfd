#include "sysinfo/NetworkBrowser.h"

#include <QUrl>

#include <algorithm>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <libsmbclient.h>
#include <mutex>

namespace {

// libsmbclient keeps process-wide state (its configuration and log): one browse at a time.
std::mutex SmbMutex;

// Guest access: no user, no password, no workgroup.
void GuestAuth(const char*, const char*, char* workgroup, int workgroupLength, char* user, int userLength,
               char* password, int passwordLength) {
    // Each buffer is emptied only when it has room, which leaves empty credentials for guest
    // access.
    if (workgroupLength > 0) workgroup[0] = '\0';
    if (userLength > 0) user[0] = '\0';
    if (passwordLength > 0) password[0] = '\0';
}

// The library's own log goes nowhere: failures are reported by our callers.
void QuietLog(void*, int, const char*) {}

// Context is null when creation or initialisation fails, and List then returns an error. The type
// cannot be copied because it frees the context it owns.
struct TSmbContext {
    SMBCCTX* Context = nullptr;
    explicit TSmbContext(const TSmbOptions& options) {
        Context = smbc_new_context();
        if (!Context) return;
        smbc_setDebug(Context, 0);
        smbc_setLogCallback(Context, nullptr, QuietLog);
        smbc_setTimeout(Context, options.TimeOutMs);
        // Port 0 leaves the library's default ports in place.
        if (options.Port > 0) smbc_setPort(Context, static_cast<uint16_t>(options.Port));
        smbc_setFunctionAuthData(Context, GuestAuth);
        smbc_setOptionUseKerberos(Context, 0);
        // With Kerberos off and fallback on, the library uses the guest credentials above.
        smbc_setOptionFallbackAfterKerberos(Context, 1);
        if (!smbc_init_context(Context)) {
            smbc_free_context(Context, 1);
            Context = nullptr;
        }
    }
    ~TSmbContext() {
        if (Context) smbc_free_context(Context, 1);
    }
    TSmbContext(const TSmbContext&) = delete;
    TSmbContext& operator=(const TSmbContext&) = delete;

    // The entries of a URL as (type, name), at most max; 0 or errno.
    int List(const QByteArray& url, int max, std::vector<std::pair<unsigned, QString>>* entries) {
        // A context that was never made reports the errno its creation left behind, or ENOMEM when
        // there is none.
        if (!Context) return errno ? errno : ENOMEM;
        SMBCFILE* dir = smbc_getFunctionOpendir(Context)(Context, url.constData());
        // When the URL cannot be opened, entries is left unchanged and the errno value, or EIO, is
        // returned.
        if (!dir) return errno ? errno : EIO;
        smbc_readdir_fn readEntry = smbc_getFunctionReaddir(Context);
        while (const smbc_dirent* entry = readEntry(Context, dir)) {
            // The limit is checked before each append, so with max 2 the third entry ends the
            // reading and at most two are kept.
            if (static_cast<int>(entries->size()) >= max) break;
            // The name is a flexible array: read it up to its NUL, not by its declared size.
            const char* name = entry->name;
            entries->emplace_back(entry->smbc_type, QString::fromUtf8(name, qsizetype(std::strlen(name))));
        }
        // The directory is closed whether the list ended or the limit cut it short.
        smbc_getFunctionClosedir(Context)(Context, dir);
        return 0;
    }
};

QByteArray SmbUrl(const QString& server) {
    return "smb://" + QUrl::toPercentEncoding(server) + "/";
}

// Types with no share kind, such as workgroups and servers, fall to stOther.
TShareType ShareTypeOf(unsigned smbType) {
    switch (smbType) {
    case SMBC_FILE_SHARE:
        return stDisk;
    case SMBC_PRINTER_SHARE:
        return stPrinter;
    case SMBC_COMMS_SHARE:
        return stComms;
    case SMBC_IPC_SHARE:
        return stIpc;
    default:
        return stOther;
    }
}

// A case-insensitive linear check; once kMaxServers names are held, further names are dropped
// without notice.
void AddOnce(QStringList* servers, const QString& name) {
    for (const QString& s : *servers)
        if (s.compare(name, Qt::CaseInsensitive) == 0) return;
    if (servers->size() < kMaxServers) servers->append(name);
}

// The hosts of the services announcing "_smb._tcp" over DNS-SD ("nas.local": an
// instance name is only a caption), gathered until the daemon has sent all it
// knows and each is resolved, or the time is up; nothing when no daemon runs.
struct TDnsSdBrowse {
    // AllForNow is set when the daemon has sent its list or has failed; Resolving counts the
    // resolvers not yet answered.
    QStringList Hosts;
    bool AllForNow = false;
    int Resolving = 0;
    AvahiClient* Client = nullptr;

    // The client's state is checked once after creation, so its changes need no handling.
    static void OnClient(AvahiClient*, AvahiClientState, void*) {}
    static void OnResolved(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char*, const char*, const char*, const char* host, const AvahiAddress*,
                           uint16_t, AvahiStringList*, AvahiLookupResultFlags, void* self) {
        auto* b = static_cast<TDnsSdBrowse*>(self);
        // Only a found host is added, but a failed resolve also decrements the count so that it
        // does not hold the loop until the deadline; each resolver is freed in its own callback.
        if (event == AVAHI_RESOLVER_FOUND && host) AddOnce(&b->Hosts, QString::fromUtf8(host));
        --b->Resolving;
        avahi_service_resolver_free(r);
    }
    static void OnService(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* self) {
        auto* b = static_cast<TDnsSdBrowse*>(self);
        if (event == AVAHI_BROWSER_NEW && name) {
            // The count rises only when a resolver was made, so it matches the callbacks still to
            // come.
            if (avahi_service_resolver_new(b->Client, iface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                           AvahiLookupFlags(0), OnResolved, b))
                ++b->Resolving;
        } else if (event == AVAHI_BROWSER_ALL_FOR_NOW || event == AVAHI_BROWSER_FAILURE) {
            // A failure also ends the wait, so a broken browse does not run until the time-out.
            b->AllForNow = true;
        }
    }

    void Run(int timeOutMs) {
        AvahiSimplePoll* poll = avahi_simple_poll_new();
        if (!poll) return;
        int error = 0;
        // Without a daemon the client fails at once.
        Client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), OnClient, this, &error);
        // Browsing happens only with a running client; otherwise Hosts stays empty.
        if (Client && avahi_client_get_state(Client) == AVAHI_CLIENT_S_RUNNING) {
            AvahiServiceBrowser* browser =
                avahi_service_browser_new(Client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, "_smb._tcp", nullptr,
                                          AvahiLookupFlags(0), OnService, this);
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeOutMs);
            // Stops when there is no browser, when every service has been reported and resolved,
            // or at the deadline. Each iteration waits at most 100 ms, so the deadline is checked
            // at least that often; a negative result ends the loop.
            while (browser && !(AllForNow && Resolving == 0) && std::chrono::steady_clock::now() < end)
                if (avahi_simple_poll_iterate(poll, 100) < 0) break;
            if (browser) avahi_service_browser_free(browser);
        }
        // Freeing the client frees the resolvers still open.
        if (Client) avahi_client_free(Client);
        avahi_simple_poll_free(poll);
    }
};

// "nas.local" and the browse list's "NAS" are one server.
bool SameHost(const QString& a, const QString& b) {
    // Compares the first labels without case: "nas.local" and "NAS" both give "nas". Any two names
    // sharing a first label, such as "nas.a" and "nas.b", count as one.
    return a.section('.', 0, 0).compare(b.section('.', 0, 0), Qt::CaseInsensitive) == 0;
}

class TSmbBrowser : public INetworkBrowser {
public:
    explicit TSmbBrowser(const TSmbOptions& options) : Options(options) {}

    // Browse-list servers come first, then DNS-SD hosts. The SMB part runs under the mutex, which
    // is released before DNS-SD so that other browses are not blocked for the DNS-SD wait.
    int ListServers(QStringList* servers) override {
        int result = 0;
        {
            std::lock_guard<std::mutex> guard(SmbMutex);
            TSmbContext smb(Options);
            std::vector<std::pair<unsigned, QString>> groups;
            // Only the top-level result is kept; errors from listing the workgroups' members are
            // ignored.
            result = smb.List("smb://", kMaxServers, &groups);
            // Each workgroup may cost a time-out: the whole list gets two.
            const auto end =
                std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(Options.TimeOutMs);
            for (const auto& [type, name] : groups) {
                if (type == SMBC_SERVER) {
                    AddOnce(servers, name);
                    continue;
                }
                // A workgroup whose name could not safely go into a URL is skipped, as is any met
                // after the deadline.
                if (type != SMBC_WORKGROUP || !IsSafePeerName(name) || std::chrono::steady_clock::now() > end)
                    continue;
                std::vector<std::pair<unsigned, QString>> members;
                smb.List(SmbUrl(name), kMaxServers, &members);
                for (const auto& [memberType, member] : members)
                    if (memberType == SMBC_SERVER) AddOnce(servers, member);
            }
        }
        if (Options.DnsSd) {
            TDnsSdBrowse dnsSd;
            // DNS-SD gets a quarter of the time-out: 2000 ms for the default 8000.
            dnsSd.Run(Options.TimeOutMs / 4);
            for (const QString& host : dnsSd.Hosts) {
                // A host is added only when no name already held shares its first label.
                if (std::none_of(servers->begin(), servers->end(),
                                 [&](const QString& s) { return SameHost(s, host); }))
                    AddOnce(servers, host);
            }
        }
        // Browsing may fail where DNS-SD found servers: the list then stands.
        return servers->isEmpty() ? result : 0;
    }

    // The whole list comes in one part, so kNetMoreData is never returned. The incoming *resume is
    // not read; it is set to the number of entries. Entries are appended to part, and a failed
    // open adds none.
    int ListShares(const UnicodeString& server, unsigned* resume, std::vector<TShareInfo>* part) override {
        std::lock_guard<std::mutex> guard(SmbMutex);
        TSmbContext smb(Options);
        std::vector<std::pair<unsigned, QString>> entries;
        const int result = smb.List(SmbUrl(server), kMaxShares, &entries);
        for (const auto& [type, name] : entries)
            part->push_back({name, ShareTypeOf(type)});
        *resume = static_cast<unsigned>(entries.size());
        return result;
    }

private:
    TSmbOptions Options;
};

} // namespace

std::unique_ptr<INetworkBrowser> NewSmbBrowser(const TSmbOptions& options) {
    return std::make_unique<TSmbBrowser>(options);
}

// Checks each UTF-16 unit; NUL falls below 0x20 and so is rejected.
bool IsSafePeerName(const UnicodeString& name) {
    if (name.isEmpty() || name == "." || name == "..") return false;
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

// A tab becomes "\x09"; only control units are escaped, while '/' and '\' are kept as they are.
UnicodeString PeerNameForLog(const UnicodeString& name) {
    QString text;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            text += QString("\\x%1").arg(c.unicode(), 2, 16, QChar('0'));
        else
            text += c;
    }
    return text;
}

// "c$" passes, since the letter test ignores case; "1$" and "AB$" do not.
bool IsSpecialShareName(const UnicodeString& name) {
    if (name.compare("IPC$", Qt::CaseInsensitive) == 0 || name.compare("ADMIN$", Qt::CaseInsensitive) == 0 ||
        name.compare("print$", Qt::CaseInsensitive) == 0)
        return true;
    return name.size() == 2 && name[1] == '$' && name[0].isLetter();
}
