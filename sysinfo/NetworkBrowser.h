// The servers of the local network and the shares of one server.
//
// INetworkBrowser is what the folder tree's Network node asks; the system's
// browser reads the SMB browse list through libsmbclient (the workgroups of
// "smb://", then the servers of each) and adds the servers that announce
// "_smb._tcp" over DNS-SD (avahi), merged without duplicates. Shares come from
// "smb://server". Access is as a guest only: no credential is asked for or
// kept; names go into URLs percent-encoded. Every call blocks until the server
// answers or the time-out passes, so callers run it on a worker thread.
//
// Names come from peers: IsSafePeerName says whether one may become a path
// component.
#pragma once

#include "platform/Types.h"

#include <QStringList>

#include <memory>
#include <vector>

// The kinds of share a server offers.
enum TShareType : int { stDisk = 0, stPrinter = 1, stComms = 2, stIpc = 3, stOther = 4 };

struct TShareInfo {
    UnicodeString Name;
    TShareType Type = stOther;
};

// Result codes of the lists, as the platform's network calls give them.
constexpr int kNetSuccess = 0;
constexpr int kNetMoreData = 234; // a part of the list; ask again with the resume handle

// Longest lists taken from one server, against a peer that never ends its list.
constexpr int kMaxServers = 4096;
constexpr int kMaxShares = 4096;

class INetworkBrowser {
public:
    virtual ~INetworkBrowser() = default;
    // The servers of the network; kNetSuccess, or an error code (errno) with what was read before.
    virtual int ListServers(QStringList* servers) = 0;
    // One part of the shares of a server: kNetSuccess for the last part, kNetMoreData when more
    // follow from *resume, or an error code.
    virtual int ListShares(const UnicodeString& server, unsigned* resume, std::vector<TShareInfo>* part) = 0;
};

struct TSmbOptions {
    int TimeOutMs = 8000; // per call of the library
    int Port = 0;         // 0: the usual ports
    bool DnsSd = true;    // also the servers announced over DNS-SD
};

// The libsmbclient browser (each call with a context of its own).
std::unique_ptr<INetworkBrowser> NewSmbBrowser(const TSmbOptions& options = {});

// False for a name that is empty, "." or "..", or holds "/", "\", NUL or a control character.
bool IsSafePeerName(const UnicodeString& name);
// The name with control characters written as \xNN, for the log.
UnicodeString PeerNameForLog(const UnicodeString& name);
// A special share that has no type bit here: "IPC$", "ADMIN$", "print$", or a letter and "$".
bool IsSpecialShareName(const UnicodeString& name);
