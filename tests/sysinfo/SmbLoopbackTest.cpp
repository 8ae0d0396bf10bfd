// Lists a share of a real smbd of its own: a private configuration and state
// folder, one guest share, loopback only, stopped at the end. Skipped, with the
// reason, where smbd is missing or cannot start.
#include "sysinfo/NetworkBrowser.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

// libsmbclient keeps a few bytes of its global state (talloc) until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libtalloc.so\n";
}

namespace {

// A loopback port that is free now.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

class SmbLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        smbd = QStandardPaths::findExecutable("smbd", {"/usr/sbin", "/usr/local/sbin"});
        if (smbd.isEmpty()) GTEST_SKIP() << "smbd is not installed (Debian samba)";
        const passwd* pw = getpwuid(getuid());
        ASSERT_TRUE(pw && pw->pw_name);
        const QString d = dir.path();
        for (const char* sub : {"private", "lock", "state", "cache", "pid", "ncalrpc", "share", "home"})
            ASSERT_TRUE(QDir(d).mkpath(sub));
        port = FreePort();
        ASSERT_GT(port, 0);
        QFile conf(d + "/smb.conf");
        ASSERT_TRUE(conf.open(QIODevice::WriteOnly));
        conf.write(
            QString("[global]\n"
                    "workgroup = CORVINA\nnetbios name = CORVINATEST\nserver role = standalone server\n"
                    "interfaces = 127.0.0.1\nbind interfaces only = yes\nsmb ports = %1\n"
                    "disable netbios = yes\nload printers = no\nprinting = bsd\nprintcap name = /dev/null\n"
                    "disable spoolss = yes\nmap to guest = Bad User\nguest account = %2\n"
                    "private dir = %3/private\nlock directory = %3/lock\nstate directory = %3/state\n"
                    "cache directory = %3/cache\npid directory = %3/pid\nncalrpc dir = %3/ncalrpc\n"
                    "log file = %3/log.smbd\n"
                    "[guestshare]\npath = %3/share\nguest ok = yes\nread only = yes\n"
                    "[spool]\npath = %3/share\nprintable = yes\nguest ok = yes\n")
                .arg(port)
                .arg(QString::fromLocal8Bit(pw->pw_name), d)
                .toUtf8());
        conf.close();
        server.setProcessChannelMode(QProcess::MergedChannels);
        // A session of its own: smbd signals its whole process group when it stops.
        server.setChildProcessModifier([] { setsid(); });
        server.start(smbd, {"--foreground", "--no-process-group", "--debug-stdout",
                            "--configfile=" + d + "/smb.conf"});
        if (!server.waitForStarted(5000)) GTEST_SKIP() << "smbd cannot be started";
        QElapsedTimer t;
        t.start();
        while (!Accepts(port)) {
            if (server.state() != QProcess::Running || t.elapsed() > 15000)
                GTEST_SKIP() << "smbd did not listen on 127.0.0.1:" << port
                             << " (no rights for its port?): " << server.readAll().right(600).toStdString();
            server.waitForFinished(50); // returns early when smbd ends
        }
    }
    void TearDown() override {
        if (server.state() != QProcess::NotRunning) {
            server.terminate();
            if (!server.waitForFinished(5000)) server.kill();
            server.waitForFinished(2000);
        }
    }

    QTemporaryDir dir;
    QString smbd;
    int port = 0;
    QProcess server;
};

} // namespace

TEST_F(SmbLoopback, TheGuestShareIsListedThroughTheLibraryAndTheTool) {
    auto browser = NewSmbBrowser({8000, port, false});
    unsigned resume = 0;
    std::vector<TShareInfo> shares;
    ASSERT_EQ(browser->ListShares("127.0.0.1", &resume, &shares), kNetSuccess)
        << server.readAll().right(800).toStdString();
    QStringList disks, others;
    for (const TShareInfo& s : shares)
        (s.Type == stDisk ? disks : others) << s.Name;
    EXPECT_EQ(disks, QStringList{"guestshare"});
    EXPECT_TRUE(others.contains("IPC$"));

    QProcess tool;
    tool.start(CORVINA_SOURCES_TOOL, {"--port", QString::number(port), "--no-dnssd", "shares", "127.0.0.1"});
    ASSERT_TRUE(tool.waitForFinished(20000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().right(1500).toStdString();
    const QString out = QString::fromUtf8(tool.readAllStandardOutput());
    EXPECT_TRUE(out.contains("share\tdisk\tguestshare\n")) << out.toStdString();
    EXPECT_TRUE(out.contains("share\tipc\tIPC$\tspecial\n")) << out.toStdString();
}
