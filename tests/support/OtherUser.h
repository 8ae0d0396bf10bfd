// Another user of the machine for the tests that run as root: a child process
// takes their uid and gid and acts in a folder, so that the test's private
// parents need not be open to them.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

inline constexpr uid_t kOtherUser = 65534;

// Runs make as the other user in folder. False when it failed.
inline bool InFolderAsOther(const QByteArray& folder, const std::function<bool()>& make) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::chdir(folder.constData()) == 0 &&
                        ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                        ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && make();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
inline bool InFolderAsOther(const QString& folder, const std::function<bool()>& make) {
    return InFolderAsOther(QFile::encodeName(folder), make);
}
