/*
 * Tests the network part of the disk view: listing servers and shares, dropping special and unsafe
 * names, logging warnings, time-outs, exceptions in workers, naming shares by their mounts, and
 * listing portable devices. TFakeBrowser serves lists from memory, and Hold can block every call
 * on a condition variable until Release. NetworkPartsTest::Build wires that browser, the device
 * list, the mounts, a temporary gvfs folder and a time-out into a TNetworkParts, which becomes the
 * Parts of a fresh TTreeEx and TDiskView. Expand drives OnNodeExpand and pumps events until no
 * request is pending. TSilentServers and TLibraryShares put the real library against loopback
 * listeners that never answer. Problems reduces log entries to their level and Ln tag so cases can
 * compare them.
 */
#include "sources/NetworkParts.h"

#include "core/Lang.h"
#include "scan/model/Device.h"

#include "../sysinfo/FakePortableDevices.h"
#include "SourcesTestSupport.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>

#include <arpa/inet.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// libsmbclient keeps a few bytes of its global state (talloc) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // The sanitizer runtime looks this function up by name; each line of the returned text is one
    // suppression, here any leak whose stack passes through libtalloc.so.
    return "leak:libtalloc.so\n";
}

namespace {

// One answer of a share list: its code and entries.
struct TSharePart {
    // With kNetMoreData the caller asks again with the advanced resume, and kNetSuccess ends the
    // list; "a failure after a first part" shows that a part past the last one is logged as a
    // warning.
    int Code;
    std::vector<TShareInfo> Shares;
};

// A browse list and share lists in memory; Hold makes every call wait until Release.
class TFakeBrowser : public INetworkBrowser {
public:
    QStringList Servers;
    int ServersCode = kNetSuccess;
    QHash<QString, std::vector<TSharePart>> Shares;
    // Atomic because it is counted inside ListShares and read by the test after the answer has
    // been applied.
    std::atomic<int> ShareCalls{0};
    std::function<void()> Fail; // when set, every call throws through it

    int ListServers(QStringList* servers) override {
        // Waits first so a held browser blocks before it fills anything, and Fail comes before any
        // output, so a throwing call leaves the caller's list untouched.
        Wait();
        if (Fail) Fail();
        *servers = Servers;
        return ServersCode;
    }
    int ListShares(const UnicodeString& server, unsigned* resume, std::vector<TShareInfo>* part) override {
        Wait();
        if (Fail) Fail();
        ++ShareCalls;
        const std::vector<TSharePart>& parts = Shares[server];
        // resume indexes the next part; once it is past the end, 5 is returned and part is left as
        // it was, so an empty part list fails on the very first call.
        if (*resume >= parts.size()) return 5;
        *part = parts[*resume].Shares;
        const int code = parts[*resume].Code;
        // Advanced only after the part is read: with three parts resume goes 0, 1, 2, 3, and the
        // fourth call returns 5.
        ++*resume;
        return code;
    }
    // Every later call waits in Wait until Release; TearDown releases, so no worker stays blocked
    // once the test ends.
    void Hold() {
        std::lock_guard<std::mutex> guard(Mutex);
        Held = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(Mutex);
            Held = false;
        }
        // Notified after the lock is dropped, and to all waiters, since several calls from workers
        // may be waiting at once.
        Latch.notify_all();
    }

private:
    void Wait() {
        std::unique_lock<std::mutex> lock(Mutex);
        // The predicate covers spurious wakeups and a Release that came before the wait began.
        Latch.wait(lock, [this] { return !Held; });
    }
    std::mutex Mutex;
    std::condition_variable Latch;
    bool Held = false;
};

// Servers that take a connection and never answer: loopback addresses 127.0.0.1,
// 127.0.0.2, ... each listening on one port, whose connections wait in the
// listen queue unaccepted.
class TSilentServers {
public:
    // Stops at the first socket that cannot be bound or listened on, so Names may hold fewer than
    // count; the test checks its size.
    explicit TSilentServers(int count) {
        for (int i = 1; i <= count; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(Port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(i));
            socklen_t size = sizeof a;
            // Port is still 0 on the first pass, so the kernel picks a free port, which
            // getsockname reads back. The backlog of 64 lets connections complete without accept,
            // so a client connects and then waits for an answer that never comes.
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0 ||
                getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
                if (s >= 0) close(s);
                return;
            }
            Port = ntohs(a.sin_port); // the first one chooses, the others take the same
            Sockets.push_back(s);
            Names << QString("127.0.0.%1").arg(i);
        }
    }
    // Copying is deleted, so each descriptor is closed exactly once, here.
    ~TSilentServers() {
        for (const int s : Sockets)
            close(s);
    }
    TSilentServers(const TSilentServers&) = delete;
    TSilentServers& operator=(const TSilentServers&) = delete;

    int Port = 0;
    QStringList Names;

private:
    std::vector<int> Sockets;
};

// The servers from memory, their shares through libsmbclient.
class TLibraryShares : public INetworkBrowser {
public:
    // The options go to NewSmbBrowser unchanged; the test passes the silent servers' port in them.
    TLibraryShares(QStringList servers, const TSmbOptions& options)
        : Servers(std::move(servers)), Library(NewSmbBrowser(options)) {}
    int ListServers(QStringList* servers) override {
        *servers = Servers;
        return kNetSuccess;
    }
    int ListShares(const UnicodeString& server, unsigned* resume, std::vector<TShareInfo>* part) override {
        // Only share lists reach the library; server names come from memory, so expanding the
        // network never touches a socket.
        return Library->ListShares(server, resume, part);
    }

private:
    QStringList Servers;
    std::unique_ptr<INetworkBrowser> Library;
};

QStringList Names(const TTreeExNode* node) {
    QStringList names;
    // A null node gives an empty list rather than a crash, so a missing server compares as no
    // names.
    for (int i = 0; node && i < node->GetChildCount(); ++i)
        names << node->GetChild(i)->GetName();
    return names;
}

// "[Level] Ln:<line> <description> <dump>" of each warning and error, for comparing.
QStringList Problems(const TTestLog& log) {
    QStringList out;
    for (const QString& e : log.Entries())
        if (e.startsWith("[Warning]") || e.startsWith("[Error]")) {
            // For an entry "[Warning] ... Ln:240 ..." the level is cut up to the first ']', then
            // from "Ln:" to the next space, giving "[Warning] Ln:240". If no space follows, the
            // negative length makes mid take the rest.
            const int ln = e.indexOf("Ln:");
            out << e.left(e.indexOf(']') + 1) + " " + e.mid(ln, e.indexOf(' ', ln) - ln);
        }
    return out;
}

class NetworkPartsTest : public ::testing::Test {
protected:
    // AppLang is a global the code under test reads; TearDown sets it back to null.
    void SetUp() override {
        ASSERT_TRUE(lang.SetSource(lsLocalResource));
        AppLang = &lang;
        disks = fake.Sources();
        devices = std::make_unique<TDeviceList>(disks);
    }
    void TearDown() override {
        // The browser is released first so that a held worker can finish before the tree, the view
        // and the parts are dropped.
        browser->Release();
        tree.reset();
        view.reset();
        parts.reset();
        AppLang = nullptr;
    }
    void Build(int timeOutMs = 5000, std::shared_ptr<INetworkBrowser> withBrowser = nullptr) {
        TNetworkSetup setup;
        // A test can pass another browser, such as TLibraryShares, in place of the fake.
        setup.Browser = withBrowser ? std::move(withBrowser) : browser;
        setup.PortableDevices = &portable;
        setup.Devices = devices.get();
        // These lambdas capture this and read bufferSize and mounts when the listing asks for
        // them, so a case sets them before calling Build.
        setup.ServerBufferSize = [this] { return bufferSize; };
        setup.Mounts = [this] { return mounts; };
        setup.GvfsFolder = gvfs.path();
        setup.TimeOutMs = timeOutMs;
        // The recording parts passed to FakeSetup are replaced by this TNetworkParts, so every
        // expansion of the view goes through it.
        parts = std::make_shared<TNetworkParts>(std::make_shared<TPendingParts>(), setup);
        auto recording = std::make_shared<TRecordingParts>();
        TDiskViewSetup s = FakeSetup(&disks, devices.get(), recording);
        s.Parts = parts;
        tree = std::make_unique<TTreeEx>(nullptr, nullptr, kDirIconCount);
        view = std::make_unique<TDiskView>(tree.get(), nullptr, 0, false, s);
    }
    // Expands a node as the tree would, then serves events until its answer has come.
    void Expand(TTreeExNode* node) {
        view->OnNodeExpand(node, true, false);
        // PendingCount falls to zero once the answer is applied or the request has timed out, so a
        // test can check the node right after this returns.
        ASSERT_TRUE(PumpUntil([&] { return parts->PendingCount() == 0; }));
    }
    TTreeExNode* Server(const QString& name) { return view->NetworkNode->FindChild(name); }
    int NetworkDevices() const {
        int n = 0;
        for (int i = 0; i < devices->GetDeviceCount(); ++i)
            n += devices->GetDeviceAt(i)->Type == dtNetwork;
        return n;
    }

    TLang lang{QDir::tempPath() + "/no-such-lang-folder", "<Corvina>"};
    TFakeDisks fake;
    TDiskSources disks;
    std::unique_ptr<TDeviceList> devices;
    std::shared_ptr<TFakeBrowser> browser = std::make_shared<TFakeBrowser>();
    TFakePortableDevices portable;
    // -1 sets no budget ("the whole list"); 12 cuts a list of forty to its first twelve names,
    // with one warning.
    int bufferSize = -1;
    std::vector<TMountEntry> mounts;
    QTemporaryDir gvfs;
    std::shared_ptr<TNetworkParts> parts;
    std::unique_ptr<TTreeEx> tree;
    std::unique_ptr<TDiskView> view;
};

TShareInfo Disk(const char* name) {
    return {name, stDisk};
}

} // namespace

TEST_F(NetworkPartsTest, Servers) {
    QStringList forty;
    for (int i = 0; i < 40; ++i)
        forty << QString("S%1").arg(i);
    const struct {
        const char* name;
        QStringList servers;
        int code;
        int budget;
        QStringList nodes;
        QStringList problems;
        QString dump;
    } cases[] = {
        {"an empty list", {}, kNetSuccess, -1, {}, {}, ""},
        {"the whole list", {"NAS", "printer-box"}, kNetSuccess, -1, {"NAS", "printer-box"}, {}, ""},
        {"a budget of twelve",
         forty,
         kNetSuccess,
         12,
         forty.mid(0, 12),
         {"[Warning] Ln:230"},
         "ERROR_MORE_DATA EntriesRead=12TotalEntries=40"},
        {"a failure", {}, 110, -1, {}, {"[Error] Ln:246"}, "Error=110"},
        {"hostile names",
         {"..", "a/b", "nas", "tab\there", "."},
         kNetSuccess,
         -1,
         {"nas"},
         {"[Warning] Ln:240", "[Warning] Ln:240", "[Warning] Ln:240", "[Warning] Ln:240"},
         "tab\\x09here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        browser->Servers = c.servers;
        browser->ServersCode = c.code;
        // Set before Build because the setup's lambda reads it when the list is fetched.
        bufferSize = c.budget;
        Build();
        Expand(view->NetworkNode);
        EXPECT_EQ(Names(view->NetworkNode), c.nodes);
        EXPECT_EQ(Problems(log), c.problems);
        if (!c.dump.isEmpty()) {
            EXPECT_EQ(log.Entries().filter(c.dump).size(), 1);
        }
        if (!c.nodes.isEmpty()) {
            EXPECT_EQ(Server(c.nodes[0])->GetFullPath(), "smb://" + c.nodes[0]);
        }
        EXPECT_EQ(NetworkDevices(), 0); // servers are registered by their shares
    }
}

TEST_F(NetworkPartsTest, Shares) {
    const struct {
        const char* name;
        std::vector<TSharePart> parts;
        QStringList nodes;
        int networkDevices;
        QStringList problems;
    } cases[] = {
        {"a failure", {}, {}, 0, {"[Warning] Ln:284"}},
        {"only special shares",
         {TSharePart{kNetSuccess,
                     {{"IPC$", stIpc},
                      {"ADMIN$", stDisk},
                      {"C$", stDisk},
                      {"print$", stDisk},
                      {"laser", stPrinter},
                      {"COM1", stComms}}}},
         {},
         0,
         {}},
        {"two disk shares, one a hidden name",
         {TSharePart{kNetSuccess, {Disk("music"), Disk("backup$")}}},
         {"music", "backup$"},
         1,
         {}},
        {"a list in parts",
         {TSharePart{kNetMoreData, {Disk("a"), Disk("b")}}, TSharePart{kNetMoreData, {Disk("c")}},
          TSharePart{kNetSuccess, {Disk("d")}}},
         {"a", "b", "c", "d"},
         1,
         {}},
        {"a failure after a first part",
         {TSharePart{kNetMoreData, {Disk("a")}}},
         {"a"},
         1,
         {"[Warning] Ln:284"}},
        {"hostile names",
         {TSharePart{kNetSuccess, {Disk(".."), Disk("x/y"), Disk("ok"), Disk("nul\x01")}}},
         {"ok"},
         1,
         {"[Warning] Ln:290", "[Warning] Ln:290", "[Warning] Ln:290"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        // The device list is rebuilt for each case, so NetworkDevices counts only what this case
        // registered.
        devices = std::make_unique<TDeviceList>(disks);
        browser->Servers = {"NAS"};
        browser->Shares["NAS"] = c.parts;
        Build();
        Expand(view->NetworkNode);
        Expand(Server("NAS"));
        EXPECT_EQ(Names(Server("NAS")), c.nodes);
        EXPECT_EQ(NetworkDevices(), c.networkDevices);
        if (c.networkDevices) {
            // A server with at least one shown share is registered once, as a network device whose
            // path is "//NAS".
            EXPECT_EQ(devices->GetDeviceAt(devices->GetDeviceCount() - 1)->Paths, QStringList{"//NAS"});
        }
        EXPECT_EQ(Problems(log), c.problems);
        if (!c.nodes.isEmpty()) {
            EXPECT_EQ(Server("NAS")->GetChild(0)->GetFullPath(), "smb://NAS/" + c.nodes[0]);
        }
    }
}

TEST_F(NetworkPartsTest, APeerThatNeverEndsItsListIsCut) {
    TTestLog log;
    browser->Servers = {"NAS"};
    // Every part says more follows and brings nothing new.
    browser->Shares["NAS"] = std::vector<TSharePart>(50, TSharePart{kNetMoreData, {}});
    Build();
    Expand(view->NetworkNode);
    Expand(Server("NAS"));
    EXPECT_EQ(browser->ShareCalls.load(), 1);
    EXPECT_EQ(Problems(log), QStringList({"[Warning] Ln:288"}));
}

// A list cut short by an exception of any type: logged as the worker's end, the
// request ends at once (long before its time-out) with the node empty, and the
// next request is served.
TEST_F(NetworkPartsTest, AnExceptionInAWorkerIsLoggedAndTheRequestEnds) {
    const struct {
        const char* name;
        bool shares;
        std::function<void()> fail;
        const char* dump;
    } cases[] = {
        {"servers, a standard exception", false, [] { throw std::runtime_error("socket gone"); },
         "std::runtime_error: socket gone"},
        {"servers, a bare value", false, [] { throw 42; }, "Dump: \"int\""},
        {"shares", true, [] { throw std::bad_alloc(); }, "std::bad_alloc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        // While the hook lives, an exception that ends a worker thread is logged, which gives the
        // "Exception ended the thread" entry.
        TThreadExceptionsLogged hook;
        browser->Servers = {"NAS"};
        browser->Shares["NAS"] = {TSharePart{kNetSuccess, {Disk("music")}}};
        // A time-out of a minute, so an empty node seen at once shows the exception ended the
        // request, not the clock.
        Build(60000);
        // The shares case lists the servers first, before Fail is set, so that a NAS node exists
        // to expand.
        if (c.shares) Expand(view->NetworkNode);
        TTreeExNode* node = c.shares ? Server("NAS") : view->NetworkNode;
        ASSERT_TRUE(node);
        browser->Fail = c.fail;
        Expand(node);
        EXPECT_EQ(node->GetChildCount(), 0);
        EXPECT_EQ(Problems(log), QStringList({"[Error] Ln:990"}));
        const QStringList ended = log.Entries().filter("Exception ended the thread");
        ASSERT_EQ(ended.size(), 1);
        EXPECT_TRUE(ended[0].contains("TNetworkParts")) << ended[0].toStdString();
        EXPECT_TRUE(ended[0].contains(c.dump)) << ended[0].toStdString();
        // With Fail cleared, a second expansion fills the node, showing that the worker's end left
        // later requests served.
        browser->Fail = nullptr;
        Expand(node);
        EXPECT_EQ(node->GetChildCount(), 1);
    }
}

TEST_F(NetworkPartsTest, AMountedShareIsNamedByItsMount) {
    browser->Servers = {"NAS"};
    browser->Shares["NAS"] = {{kNetSuccess, {Disk("music"), Disk("photos"), Disk("films")}}};
    TMountEntry cifs;
    cifs.Target = "/mnt/music";
    cifs.Source = "//nas/Music";
    cifs.FsType = "cifs";
    mounts = {cifs};
    // The gvfs folder name carries the server and the share; with the cifs mount, matched as "nas"
    // and "Music", it names two of the three shares by their mounts.
    ASSERT_TRUE(QDir(gvfs.path()).mkdir("smb-share:server=nas,share=photos,user=ann"));
    Build();
    Expand(view->NetworkNode);
    Expand(Server("NAS"));
    EXPECT_EQ(
        Names(Server("NAS")),
        QStringList({"/mnt/music", gvfs.path() + "/smb-share:server=nas,share=photos,user=ann", "films"}));
    // The node's name is the mount path, while its caption stays the share's name.
    EXPECT_EQ(Server("NAS")->GetChild(0)->GetCaption().trimmed(), "music");
    EXPECT_EQ(Server("NAS")->GetChild(0)->GetFullPath(), "/mnt/music");
    EXPECT_EQ(Server("NAS")->GetChild(2)->GetFullPath(), "smb://NAS/films");
}

TEST_F(NetworkPartsTest, TheWindowStaysLiveWhileAServerDoesNotAnswer) {
    TTestLog log;
    browser->Servers = {"NAS"};
    browser->Hold();
    // A time-out of 200 ms, against a browser held until Release.
    Build(200);
    view->OnNodeExpand(view->NetworkNode, true, false);
    // The expansion returned at once; the GUI thread serves a posted event while the list is read.
    bool served = false;
    // A timer that fires only if the GUI thread serves events while the worker is still blocked in
    // ListServers.
    QTimer::singleShot(0, [&] { served = true; });
    EXPECT_TRUE(PumpUntil([&] { return served; }, 2000));
    EXPECT_EQ(parts->PendingCount(), 1);
    // The request ends at its time-out with one warning, long before the browser is released.
    EXPECT_TRUE(PumpUntil([&] { return parts->PendingCount() == 0; }, 5000));
    EXPECT_EQ(Problems(log), QStringList({"[Warning] Ln:232"}));
    // The late answer fills nothing.
    browser->Release();
    // After release the worker's late answer comes back, but the request is gone, so the node
    // stays empty.
    PumpFor(50);
    EXPECT_EQ(view->NetworkNode->GetChildCount(), 0);
}

// Ten servers that never answer their share lists: the window's tree goes at
// once, its workers still in the library; they end later on their own, at the
// library's time-out, and fill nothing.
TEST_F(NetworkPartsTest, TheTreeGoesAtOnceWhileServersDoNotAnswer) {
    TSilentServers silent(10);
    ASSERT_EQ(silent.Names.size(), 10) << "no loopback port for the silent servers";
    ASSERT_EQ(RunningNetworkWorkers(), 0);
    TTestLog log;
    // Server names from memory and shares through the library, which connects to each silent
    // listener and waits with no answer.
    Build(60000, std::make_shared<TLibraryShares>(silent.Names, TSmbOptions{400, silent.Port, false}));
    Expand(view->NetworkNode);
    ASSERT_EQ(Names(view->NetworkNode), silent.Names);
    for (const QString& name : silent.Names)
        view->OnNodeExpand(Server(name), true, false);
    EXPECT_EQ(parts->PendingCount(), 10);
    EXPECT_EQ(RunningNetworkWorkers(), 10);
    QElapsedTimer clock;
    clock.start();
    // The view, the tree and the parts go within two seconds while the workers are still inside
    // the library.
    view.reset();
    tree.reset();
    parts.reset();
    EXPECT_LT(clock.elapsed(), 2000);
    // The workers end on their own at the library's time-out, then register no devices and log
    // nothing.
    EXPECT_TRUE(PumpUntil([] { return RunningNetworkWorkers() == 0; }, 120000));
    EXPECT_EQ(NetworkDevices(), 0);
    EXPECT_TRUE(Problems(log).isEmpty()) << Problems(log).join(' ').toStdString();
}

TEST_F(NetworkPartsTest, AnAnswerFindsItsNodeAfterARefresh) {
    browser->Servers = {"NAS"};
    browser->Hold();
    Build();
    view->OnNodeExpand(view->NetworkNode, true, false);
    // A second expansion of a node already waiting asks nothing more.
    view->OnNodeExpand(view->NetworkNode, true, false); // asked once only
    EXPECT_EQ(parts->PendingCount(), 1);
    // Rebuild replaces the nodes while the answer is held; released, the answer still reaches the
    // new network node.
    view->Rebuild();
    browser->Release();
    ASSERT_TRUE(PumpUntil([&] { return parts->PendingCount() == 0; }));
    EXPECT_EQ(Names(view->NetworkNode), QStringList({"NAS"}));
}

TEST_F(NetworkPartsTest, PortableDevices) {
    {
        SCOPED_TRACE("none");
        Build();
        TTreeExNode* external =
            tree->AddNode(view->RootNode, diPortableDevice, "External devices", "", nullptr);
        // The node is added and assigned by hand because Build adds no external devices node.
        view->ExternalDevicesNode = external;
        Expand(external);
        EXPECT_EQ(external->GetChildCount(), 0);
        EXPECT_EQ(devices->GetDeviceCount(), 0);
    }
    {
        SCOPED_TRACE("two phones");
        portable.Add("Phone");
        // Two devices with the same name are told apart by their index, as "#Phone_0" and
        // "#Phone_1", each registered as a portable device whose Id is that index.
        portable.Add("Phone");
        Build();
        TTreeExNode* external =
            tree->AddNode(view->RootNode, diPortableDevice, "External devices", "", nullptr);
        view->ExternalDevicesNode = external;
        Expand(external);
        EXPECT_EQ(Names(external), QStringList({"#Phone_0", "#Phone_1"}));
        ASSERT_EQ(devices->GetDeviceCount(), 2);
        EXPECT_EQ(devices->GetDeviceAt(1)->Type, dtPortable);
        EXPECT_EQ(devices->GetDeviceAt(1)->Id, 1);
        EXPECT_EQ(devices->GetDeviceAt(1)->Paths, QStringList{"#Phone_1"});
    }
}

TEST(NetworkNames, SpecialSharesAndPeerNames) {
    // Each name here is special and hidden, while "backup$", "$" and "1$" in the next list are
    // shown.
    for (const char* special : {"IPC$", "ADMIN$", "print$", "C$", "d$"})
        EXPECT_TRUE(IsSpecialShareName(special)) << special;
    for (const char* shown : {"backup$", "music", "$", "1$"})
        EXPECT_FALSE(IsSpecialShareName(shown)) << shown;
    // The empty name, dot names, path separators, NUL and control characters are refused; an
    // apostrophe, spaces and trailing dots are kept.
    for (const QString& bad : {QString(), QString("."), QString(".."), QString("a/b"), QString("a\\b"),
                               QString("a") + QChar(0) + "b", QString("bell\a"), QString("del\x7f")})
        EXPECT_FALSE(IsSafePeerName(bad)) << bad.toStdString();
    EXPECT_TRUE(IsSafePeerName("Ann's phone ..."));
}
