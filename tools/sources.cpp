// corvina-sources: prints what the folder tree's network and portable-device
// layers see, through the same code, for checks on a real network.
//
//   corvina-sources servers              the servers of the network
//   corvina-sources shares SERVER        a server's shares, with their kinds
//   corvina-sources devices              the portable devices' display names
//   corvina-sources walk '#NAME' [DEPTH] the objects of a device, to DEPTH levels (default 3)
// Options before the command: --port N (SMB port), --timeout MS, --no-dnssd.
#include "sysinfo/NetworkBrowser.h"
#include "sysinfo/Wpd.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

// libsmbclient keeps a few bytes of its global state (talloc) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace {

// One line of fields separated by tabs; control characters in a peer's names are shown escaped.
void Print(const QStringList& fields) {
    QStringList shown;
    for (const QString& field : fields)
        shown << PeerNameForLog(field);
    std::printf("%s\n", shown.join('\t').toUtf8().constData());
    std::fflush(stdout);
}

int Usage() {
    std::fprintf(stderr, "usage: corvina-sources [--port N] [--timeout MS] [--no-dnssd] "
                         "servers | shares SERVER | devices | walk '#NAME' [DEPTH]\n");
    return 2;
}

const char* KindText(TShareType type) {
    switch (type) {
    case stDisk:
        return "disk";
    case stPrinter:
        return "printer";
    case stComms:
        return "comms";
    case stIpc:
        return "ipc";
    default:
        return "other";
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    TSmbOptions options;
    while (!args.isEmpty() && args.first().startsWith("--")) {
        const QString option = args.takeFirst();
        if (option == "--no-dnssd") {
            options.DnsSd = false;
        } else if ((option == "--port" || option == "--timeout") && !args.isEmpty()) {
            bool ok = false;
            const int value = args.takeFirst().toInt(&ok);
            if (!ok || value < 0) return Usage();
            (option == "--port" ? options.Port : options.TimeOutMs) = value;
        } else {
            return Usage();
        }
    }
    if (args.isEmpty()) return Usage();
    const QString command = args.takeFirst();
    if (command == "servers" && args.isEmpty()) {
        QStringList servers;
        const int code = NewSmbBrowser(options)->ListServers(&servers);
        for (const QString& s : servers)
            Print({"server", s});
        if (code != kNetSuccess) std::fprintf(stderr, "error %d\n", code);
        return code == kNetSuccess ? 0 : 1;
    }
    if (command == "shares" && args.size() == 1) {
        auto browser = NewSmbBrowser(options);
        unsigned resume = 0;
        int code = kNetMoreData;
        for (int part = 0; code == kNetMoreData && part < 64; ++part) {
            std::vector<TShareInfo> shares;
            code = browser->ListShares(args.first(), &resume, &shares);
            for (const TShareInfo& share : shares)
                Print(IsSpecialShareName(share.Name)
                          ? QStringList{"share", KindText(share.Type), share.Name, "special"}
                          : QStringList{"share", KindText(share.Type), share.Name});
        }
        if (code != kNetSuccess) std::fprintf(stderr, "error %d\n", code);
        return code == kNetSuccess ? 0 : 1;
    }
    if (command == "devices" && args.isEmpty()) {
        TWpdManager manager;
        QStringList names;
        manager.GetDeviceNames(&names);
        for (const QString& name : names)
            Print({"device", "#" + name});
        return 0;
    }
    if (command == "walk" && (args.size() == 1 || args.size() == 2) && args.first().startsWith('#')) {
        const int depth = args.size() == 2 ? args[1].toInt() : 3;
        WalkPortablePath(args.first(), SystemPortableDevices(), [depth](const TWpdObject& o) {
            if (o.Depth <= depth)
                Print({"object", QString::number(o.Depth), o.Path + '/' + o.Values.Name,
                       QString::number(o.Values.Size)});
        });
        return 0;
    }
    return Usage();
}
