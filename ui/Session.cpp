#include "ui/Session.h"

#include "core/ExceptionEx.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"

#include "platform/ProcessEnd.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

const char* const kNoDisplayMessage =
    "Corvina needs a desktop session (X11 or Wayland): no display could be opened.";
const char* const kNoHomeMessage =
    "Corvina cannot find your home folder: HOME is not an absolute path and the "
    "password database gives none.";

namespace {

// Connects to a local socket, by path or in the abstract namespace.
bool socketAnswers(const QByteArray& path, bool abstract) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof(address.sun_path)) {
        ::close(fd);
        return false;
    }
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<std::size_t>(path.size()));
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

bool x11Available(const QProcessEnvironment& env) {
    const QString display = env.value("DISPLAY");
    if (display.isEmpty()) return false;
    // host:N goes over the network (or an ssh tunnel): Qt finds out itself.
    if (!display.startsWith(':')) return true;
    const QString number = display.mid(1).section('.', 0, 0);
    const QByteArray socket = QByteArray("/tmp/.X11-unix/X") + number.toLatin1();
    return socketAnswers(socket, false) || socketAnswers(socket, true);
}

bool waylandAvailable(const QProcessEnvironment& env) {
    const QString name = env.value("WAYLAND_DISPLAY");
    if (name.isEmpty()) return false;
    const QString path = name.startsWith('/') ? name : env.value("XDG_RUNTIME_DIR") + "/" + name;
    return socketAnswers(QFile::encodeName(path), false);
}

} // namespace

bool DisplayAvailable(const QProcessEnvironment& env) {
    const QString platforms = env.value("QT_QPA_PLATFORM");
    if (platforms.isEmpty()) return x11Available(env) || waylandAvailable(env);
    for (const QString& entry : platforms.split(';', Qt::SkipEmptyParts)) {
        const QString platform = entry.section(':', 0, 0).trimmed();
        if (platform == "xcb") {
            if (x11Available(env)) return true;
        } else if (platform.startsWith("wayland")) {
            if (waylandAvailable(env)) return true;
        } else {
            // offscreen, minimal, vnc, eglfs, linuxfb: nothing to connect to first.
            return true;
        }
    }
    return false;
}

UnicodeString InstanceLockPath() {
    QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return folder + "/" + GetProductName() + ".lock";
}

namespace {

constexpr int kEndingPollMs = 50;
constexpr char kEndingMark[] = " ending";

// What the lock file says of the instance that holds it.
TOtherInstance HolderOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return TOtherInstance::Running;
    return file.read(64).contains(kEndingMark) ? TOtherInstance::Ending : TOtherInstance::Running;
}

// Writes the lock file's text through the locked descriptor.
void Say(int fd, const QByteArray& text) {
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.constData(), static_cast<std::size_t>(text.size()), 0) < 0)
        return; // the lock holds all the same; only what it says is lost
}

} // namespace

TInstanceLock::~TInstanceLock() {
    if (Fd < 0) return;
    ForgetLockDescriptor(Fd);
    ::close(Fd);
}

TOtherInstance TInstanceLock::Take() {
    if (Fd >= 0) return TOtherInstance::None;
    const QString path = InstanceLockPath();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return TOtherInstance::None;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EWOULDBLOCK ? HolderOf(path) : TOtherInstance::None;
    }
    Fd = fd;
    NoteLockDescriptor(Fd);
    Say(Fd, QByteArray::number(::getpid()) + "\n");
    return TOtherInstance::None;
}

TOtherInstance TInstanceLock::TakeOnceEnded(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    TOtherInstance other = Take();
    while (other == TOtherInstance::Ending && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kEndingPollMs));
        other = Take();
    }
    return other;
}

void TInstanceLock::MarkEnding() {
    if (Fd >= 0) Say(Fd, QByteArray::number(::getpid()) + kEndingMark + "\n");
}

UnicodeString AlreadyRunningText() {
    UnicodeString text;
    TLangTable::Builtin().Read(TextId::kAlreadyStarted, text);
    return text.replace("%0%", GetProductName());
}

UnicodeString StillEndingText() {
    UnicodeString text;
    TLangTable::Builtin().Read(TextId::kStillEnding, text);
    return text.replace("%0%", GetProductName());
}

bool DeliverGuarded(const std::function<bool()>& deliver) {
    UnicodeString what;
    try {
        return deliver();
    } catch (const ExceptionEx& e) {
        if (Logs) {
            Logs->LogExceptionEx(e, false);
            return false;
        }
        what = e.Message;
    } catch (const std::exception& e) {
        what = QString::fromLocal8Bit(e.what());
    } catch (...) {
        what = "Generic exception ...!";
    }
    if (Logs)
        Logs->Log("Corvina", 210, "notify", what, llError, "", -1, false);
    else
        std::fprintf(stderr, "%s\n", qPrintable(what));
    return false;
}
