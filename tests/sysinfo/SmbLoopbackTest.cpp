// Lists a share of a real smbd of its own: a private configuration and state
// folder, one guest share, loopback only, stopped at the end. Skipped, with the
// reason, where smbd is missing or cannot start.
//
// smbd starts samba-dcerpcd on demand, which leaves smbd's session and would
// outlive it. Where a PID namespace can be made, smbd runs as its first
// process, and everything smbd started ends with it; the test then checks
// that no process naming its folder is left.
#include "sysinfo/NetworkBrowser.h"
#include "tests/support/OwnProcess.h"

#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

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

// The processes whose command line holds the text (a zombie's is empty).
std::vector<pid_t> ProcessesNaming(const QString& text) {
    std::vector<pid_t> found;
    const QByteArray needle = text.toLocal8Bit();
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || pid == getpid()) continue;
        QFile cmdline("/proc/" + entry + "/cmdline");
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(needle)) found.push_back(pid);
    }
    return found;
}

// The parent of a process, from the parent field of its /proc/<pid>/stat; 0 once it is gone.
pid_t ParentOf(const QString& pid) {
    QFile stat("/proc/" + pid + "/stat");
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 1 ? fields[1].toInt() : 0;
}

// The children of a process.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (ParentOf(entry) == parent) children.push_back(entry.toInt());
    return children;
}

// Whether this process may give a child a PID namespace of its own.
bool PidNamespaceUsable(const QString& unshare) {
    return !unshare.isEmpty() && QProcess::execute(unshare, {"--pid", "--fork", "true"}) == 0;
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
        // A session of its own: smbd signals its whole process group when it stops. Should
        // this test die, the kernel ends what it started.
        server.setChildProcessModifier([] {
            setsid();
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        });
        const QStringList arguments = {"--foreground", "--no-process-group", "--debug-stdout",
                                       "--configfile=" + d + "/smb.conf"};
        const QString unshare = QStandardPaths::findExecutable("unshare");
        inNamespace = PidNamespaceUsable(unshare);
        // unshare's --kill-child ends smbd, and so the namespace, when unshare itself is killed.
        if (inNamespace)
            server.start(unshare, QStringList{"--pid", "--fork", "--kill-child", smbd} + arguments);
        else
            server.start(smbd, arguments);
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
            // unshare holds SIGTERM back while it waits: smbd, its child, is asked to stop.
            const auto pid = static_cast<pid_t>(server.processId());
            if (inNamespace && pid > 0)
                for (const pid_t child : ChildrenOf(pid)) {
                    // Held, then found a child still: a pid reused since the listing is not signalled.
                    const TOwnProcess process(child);
                    if (ParentOf(QString::number(child)) == pid) process.Signal(SIGTERM);
                }
            else if (inNamespace)
                ADD_FAILURE() << "unshare runs but has no process id";
            else
                server.terminate();
            if (!server.waitForFinished(5000)) server.kill();
            server.waitForFinished(2000);
        }
        if (smbd.isEmpty()) return;
        // The namespace's last processes are ended by the kernel as smbd goes: give them a moment.
        QElapsedTimer t;
        t.start();
        std::vector<pid_t> left = ProcessesNaming(dir.path());
        while (!left.empty() && t.elapsed() < 5000) {
            QThread::msleep(20);
            left = ProcessesNaming(dir.path());
        }
        QStringList names;
        for (const pid_t pid : left) {
            // Held, then found naming the folder still: not left behind even when the check fails, and a
            // pid reused since the listing is not signalled.
            const TOwnProcess process(pid);
            QFile cmdline("/proc/" + QString::number(pid) + "/cmdline");
            QByteArray line = cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
            if (!line.contains(dir.path().toLocal8Bit())) continue;
            names << QString::fromLocal8Bit(line.replace('\0', ' '));
            process.Signal(SIGKILL);
        }
        EXPECT_TRUE(left.empty()) << "left running: " << names.join("; ").toStdString();
    }

    QTemporaryDir dir;
    QString smbd;
    int port = 0;
    bool inNamespace = false;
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
