#include "core/EntryAct.h"

#include "core/FileOpsInternal.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace nsFileOps;

namespace {

constexpr const char* kNoPrivateFolder = "no private folder could be made beside the source";
constexpr const char* kPrivateFolderShared =
    "others may write the folders made on the file's volume: no private place to take it";

// Renames into a folder that no one else may write. Where the volume has no
// rename without replace (FAT or exFAT through FUSE: no links either), a name
// seen free there stays free until the plain rename.
int RenameIntoPrivate(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat there {};
    if (::fstatat(toDir, to.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(fromDir, from.constData(), toDir, to.constData());
}

// TakeEntry with the rename given.
TTakeResult TakeWith(int (*rename)(int, const QByteArray&, int, const QByteArray&), int fromDir,
                     const QByteArray& fromName, int toDir, const QByteArray& toName,
                     const TLandedCheck& check) {
    TTakeResult result;
    if (rename(fromDir, fromName, toDir, toName) != 0) {
        const int error = errno;
        result.Status = Fail(error == EEXIST   ? TFileOpResult::Taken
                             : error == ENOENT ? TFileOpResult::Vanished
                                               : TFileOpResult::Failed,
                             error);
        return result;
    }
    Step(fsEntryTaken);
    if (::fstatat(toDir, toName.constData(), &result.Landed, AT_SYMLINK_NOFOLLOW) != 0)
        result.Status = Fail(TFileOpResult::Failed, errno);
    else
        result.Status = check ? check(toDir, toName, result.Landed) : TFileOpStatus{};
    if (result.Status.Ok()) {
        result.How = TTaken::Kept;
        return result;
    }
    Step(fsTakeRefused);
    const TPutBackResult back = PutBackNoReplace(toDir, toName, fromDir, fromName);
    result.How = back.How == TPutBack::UnderName ? TTaken::PutBack
                 : back.How == TPutBack::Beside  ? TTaken::Beside
                                                 : TTaken::Stranded;
    result.PutBackError = back.Error;
    result.BesideName = back.Name;
    return result;
}

} // namespace

QByteArray TemporaryName(const char* tag) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return QByteArray(".corvina-") + tag + "-" + QByteArray::number(static_cast<qulonglong>(random()), 16);
}

int RenameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) != 0) return -1;
    if (::unlinkat(fromDir, from.constData(), 0) != 0) return -1;
    return 0;
}

namespace {

constexpr int kBesideTries = 100;

// The name beside name for a put-back: "stem.restored.ext", then "stem.restored-<n>.ext", within 255 bytes.
QByteArray BesideName(const QByteArray& name, int attempt) {
    const QByteArray mark =
        attempt == 1 ? QByteArray(".restored") : ".restored-" + QByteArray::number(attempt);
    const qsizetype dot = name.lastIndexOf('.');
    QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QByteArray();
    if (dot > 0 && extension.isEmpty()) stem = name;
    return stem.left(255 - mark.size() - extension.size()) + mark + extension;
}

} // namespace

TPutBackResult PutBackNoReplace(int fromDir, const QByteArray& fromName, int toDir,
                                const QByteArray& toName) {
    TPutBackResult result;
    if (RenameNoReplace(fromDir, fromName, toDir, toName) == 0) {
        result.How = TPutBack::UnderName;
        return result;
    }
    for (int attempt = 1; errno == EEXIST && attempt <= kBesideTries; ++attempt) {
        const QByteArray beside = BesideName(toName, attempt);
        if (RenameNoReplace(fromDir, fromName, toDir, beside) == 0) {
            result.How = TPutBack::Beside;
            result.Name = beside;
            return result;
        }
    }
    result.Error = errno;
    return result;
}

TPrivateFolder::~TPrivateFolder() {
    if (Parent < 0 || Kept) return;
    Dir.Reset();
    RemoveIfEmpty();
}

TFileOpStatus TPrivateFolder::Make(int parentDir, const char* tag) {
    QByteArray name;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        name = TemporaryName(tag);
        made = ::mkdirat(parentDir, name.constData(), 0700) == 0;
        if (!made && errno != EEXIST) break;
    }
    if (!made) return Fail(TFileOpResult::Failed, errno, kNoPrivateFolder);
    TFd dir(::openat(parentDir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (dir.Get() < 0 || ::fstat(dir.Get(), &own) != 0 || !S_ISDIR(own.st_mode))
        return Fail(TFileOpResult::Failed, EPERM, kNoPrivateFolder); // another entry took the name: not ours
    Parent = parentDir;
    Dir = std::move(dir);
    Named = name;
    Own = own;
    // Its read bits may be fixed by the volume; who may write it is what counts.
    if (own.st_uid != ::geteuid() || (own.st_mode & 022) != 0) {
        Dir.Reset();
        RemoveIfEmpty();
        Parent = -1;
        return Fail(TFileOpResult::Failed, 0, kPrivateFolderShared);
    }
    return {};
}

TTakeResult TPrivateFolder::Take(int fromDir, const QByteArray& name, const TLandedCheck& check) {
    return TakeWith(RenameIntoPrivate, fromDir, name, Fd(), name, check);
}

void TPrivateFolder::RemoveIfEmpty() {
    struct stat there {};
    if (::fstatat(Parent, Named.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameIdentity(there, Own))
        ::unlinkat(Parent, Named.constData(), AT_REMOVEDIR); // only while empty
}

TFileOpStatus LandedAsChecked(const struct stat& landed, const struct stat& checked) {
    return SameIdentity(landed, checked) && landed.st_size == checked.st_size &&
                   SameTime(landed.st_mtim, checked.st_mtim)
               ? TFileOpStatus{}
               : Fail(TFileOpResult::Changed);
}

TTakeResult TakeEntry(int fromDir, const QByteArray& fromName, int toDir, const QByteArray& toName,
                      const TLandedCheck& check) {
    return TakeWith(RenameNoReplace, fromDir, fromName, toDir, toName, check);
}
