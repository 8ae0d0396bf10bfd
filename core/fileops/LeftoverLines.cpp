// The lines of a command's record, each kind written and read back.
#include "core/fileops/LeftoverRecord.h"

#include "core/fileops/FileOpsInternal.h"

#include <utility>

using namespace nsFileOps;

namespace nsLeftovers {

namespace {

// A private folder kept in a move's folder, as a move's line notes it: "name:secret", or "-".
QByteArray OwnMarkField(const TOwnMark& mark) {
    return mark.Noted() ? mark.Name.toPercentEncoding() + ':' + mark.Secret : QByteArray("-");
}

// A secret as a record notes it: hex digits.
bool IsSecretField(const QByteArray& field) {
    if (field.size() < 16 || field.size() > 64) return false;
    for (const char c : field)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool ReadOwnMarkField(const QByteArray& field, TOwnMark& mark) {
    mark = {};
    if (field == "-") return true;
    const qsizetype colon = field.indexOf(':');
    if (colon <= 0) return false;
    mark.Name = QByteArray::fromPercentEncoding(field.left(colon));
    mark.Secret = field.mid(colon + 1);
    return IsValidFileNameBytes(mark.Name) && IsSecretField(mark.Secret);
}

// The whole identity of the entry at name in dirFd while it is still the one of lstat st, else what st
// gives.
TIdentity WholeIdentity(int dirFd, const QByteArray& name, const struct stat& st) {
    TIdentity whole = IdentityOfStat(st);
    if (TIdentity now; ReadIdentity(dirFd, name, now) && now.Device == whole.Device &&
                       now.Inode == whole.Inode && now.Type == whole.Type)
        whole = now;
    return whole;
}

} // namespace

TNotedMarks MarksOf(int dirFd, const QByteArray& name, const struct stat& expected, const struct stat* other,
                    int otherDirFd, const QByteArray& otherName, int placeFd, unsigned made) {
    TNotedMarks marks;
    marks.Entry = WholeIdentity(dirFd, name, expected);
    if (other) marks.Other = WholeIdentity(otherDirFd, otherName, *other);
    ReadIdentity(placeFd, {}, marks.Place);
    ReadIdentity(dirFd, {}, marks.Folder);
    // What the volume may have copied on its own since, the command's own first change included.
    if ((made & kMadeEntry) == 0) WithoutCopiedMarks(dirFd, marks.Entry);
    if ((made & kMadeOther) == 0 && other) WithoutCopiedMarks(otherDirFd, marks.Other);
    if ((made & kMadePlace) == 0) WithoutCopiedMarks(placeFd, marks.Place);
    WithoutCopiedMarks(dirFd, marks.Folder);
    return marks;
}

QByteArray EntryLine(const struct stat& st, const char* kind, const QByteArray& path, const TIdentity* whole,
                     const QByteArray& secret) {
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + kind + ' ' +
           path.toPercentEncoding("/") + ' ' + IdentityField(whole ? *whole : IdentityOfStat(st)) +
           (secret.isEmpty() ? QByteArray() : ' ' + secret) + '\n';
}

namespace {

// The marks' fields of a take's or a move's line, in their order.
QByteArray MarksFields(const TNotedMarks& marks) {
    return ' ' + IdentityField(marks.Entry) + ' ' + IdentityField(marks.Other) + ' ' +
           IdentityField(marks.Place) + ' ' + IdentityField(marks.Folder);
}

} // namespace

// A record's line for what is about to be taken out of the name path into hidden, in the private folder
// of lstat place; in: what takes the name in exchange, or null; folder: the folder that holds the name.
QByteArray TakenLine(const struct stat& expected, const struct stat* in, const struct stat& place,
                     const QByteArray& hidden, const struct stat& folder, const QByteArray& path,
                     const TNotedMarks& marks, bool putBack) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (putBack ? " back " : " out ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + ' ' + number(in ? in->st_dev : 0) + ' ' +
           number(in ? in->st_ino : 0) + ' ' + number(place.st_dev) + ' ' + number(place.st_ino) + ' ' +
           hidden.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + ' ' + number(folder.st_dev) +
           ' ' + number(folder.st_ino) + MarksFields(marks) + '\n';
}

bool ReadTakenNote(const QList<QByteArray>& fields, TTakenNote& note) {
    // An earlier line ends at the name's path, without its folder, or at its folder, without the marks.
    if ((fields.size() != 12 && fields.size() != 14 && fields.size() != 18) ||
        (fields[2] != "out" && fields[2] != "back"))
        return false;
    note.PutBackOnly = fields[2] == "back";
    bool ok = true;
    const auto number = [&](int i) {
        bool fieldOk = false;
        const qulonglong value = fields[i].toULongLong(&fieldOk);
        ok = ok && fieldOk;
        return static_cast<std::uint64_t>(value);
    };
    note.Device = number(0);
    note.Inode = number(1);
    note.Size = number(3);
    note.Seconds = static_cast<std::int64_t>(number(4));
    note.Nanoseconds = static_cast<std::int64_t>(number(5));
    note.InDevice = number(6);
    note.InInode = number(7);
    note.FolderDevice = number(8);
    note.FolderInode = number(9);
    note.Hidden = QByteArray::fromPercentEncoding(fields[10]);
    note.Name = QByteArray::fromPercentEncoding(fields[11]);
    note.NameFolderDevice = fields.size() >= 14 ? number(12) : 0;
    note.NameFolderInode = fields.size() >= 14 ? number(13) : 0;
    note.Marks = {};
    if (fields.size() == 18)
        ok = ok && ReadIdentityField(fields[14], note.Marks.Entry) &&
             ReadIdentityField(fields[15], note.Marks.Other) &&
             ReadIdentityField(fields[16], note.Marks.Place) &&
             ReadIdentityField(fields[17], note.Marks.Folder);
    return ok && note.Hidden.startsWith('/') && note.Name.startsWith('/') &&
           IsValidFileNameBytes(PathName(note.Hidden)) && IsValidFileNameBytes(PathName(note.Name));
}

bool IsEntryLine(const QList<QByteArray>& fields, const char* kind) {
    return (fields.size() == 4 || fields.size() == 5 ||
            (fields.size() == 6 && qstrcmp(kind, "folder") == 0)) &&
           fields[2] == kind;
}

bool IsMadeFolderLine(const QList<QByteArray>& fields) {
    return fields.size() == 3 || (fields.size() == 4 && fields[2].startsWith('/'));
}

// A line of a private folder: "device inode folder path identity".
bool ReadFolderLine(const QList<QByteArray>& fields, std::uint64_t& device, std::uint64_t& inode,
                    QByteArray& path, TIdentity* whole, QByteArray* secret) {
    if (!IsEntryLine(fields, "folder")) return false;
    bool deviceOk = false, inodeOk = false;
    device = fields[0].toULongLong(&deviceOk);
    inode = fields[1].toULongLong(&inodeOk);
    path = QByteArray::fromPercentEncoding(fields[3]);
    TIdentity read;
    const bool identityOk = fields.size() == 4 || ReadIdentityField(fields[4], read);
    if (whole) *whole = read;
    if (secret) *secret = fields.size() == 6 ? fields[5] : QByteArray();
    return deviceOk && inodeOk && identityOk && (fields.size() < 6 || IsSecretField(fields[5]));
}

// The path a line notes, to name it by.
QByteArray NotedPath(const QList<QByteArray>& fields) {
    TTakenNote taken;
    bool handOver = false;
    QByteArray list;
    if (ReadTakenNote(fields, taken) || ReadMoveNote(fields, taken, handOver, list)) return taken.Hidden;
    if (IsEntryLine(fields, "folder") || IsEntryLine(fields, "file") || IsEntryLine(fields, "name"))
        return QByteArray::fromPercentEncoding(fields[3]);
    if (IsMadeFolderLine(fields)) return QByteArray::fromPercentEncoding(fields[2]);
    return {};
}

// A record's line for what is about to go from the name path to target, in the folder of lstat
// place: "moved" (one rename within a volume) or "handed" (from a private folder of the command's),
// with what the target's name holds before (null: nothing), the storage folder whose list notes the
// moves ("-": none), and the folder that holds the name.
QByteArray MoveLine(const struct stat& expected, const struct stat* before, const struct stat& place,
                    const QByteArray& target, const struct stat& folder, const QByteArray& path,
                    bool handOver, const QByteArray& list, const TNotedMarks& marks, const TOwnMark& from,
                    const TOwnMark& to) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (handOver ? " handed " : " moved ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + ' ' + number(before ? before->st_dev : 0) + ' ' +
           number(before ? before->st_ino : 0) + ' ' + number(place.st_dev) + ' ' + number(place.st_ino) +
           ' ' + target.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + ' ' +
           (list.isEmpty() ? QByteArray("-") : list.toPercentEncoding("/")) + ' ' + number(folder.st_dev) +
           ' ' + number(folder.st_ino) + MarksFields(marks) + ' ' + OwnMarkField(from) + ' ' +
           OwnMarkField(to) + '\n';
}

// A move's line ("moved" or "handed") read as the entry taken out of the name
// (Name) to the target (Hidden) in the folder noted, with the list of the
// storage folder ("" for none); false for any other line.
bool ReadMoveNote(const QList<QByteArray>& fields, TTakenNote& note, bool& handOver, QByteArray& list) {
    // An earlier line ends at the list, without the name's folder, and notes nothing of the target before;
    // or at the name's folder, without the marks.
    // Or at the marks, without the private folders kept in its folders.
    if ((fields.size() != 13 && fields.size() != 15 && fields.size() != 19 && fields.size() != 21) ||
        (fields[2] != "moved" && fields[2] != "handed"))
        return false;
    handOver = fields[2] == "handed";
    QList<QByteArray> taken = fields.first(12);
    taken[2] = "back";
    if (fields.size() >= 15) taken << fields[13] << fields[14];
    if (fields.size() >= 19) taken << fields[15] << fields[16] << fields[17] << fields[18];
    list = fields[12] == "-" ? QByteArray() : QByteArray::fromPercentEncoding(fields[12]);
    if (!ReadTakenNote(taken, note)) return false;
    if (fields.size() == 21 &&
        (!ReadOwnMarkField(fields[19], note.From) || !ReadOwnMarkField(fields[20], note.To)))
        return false;
    // What the target held before: the rename, with no replace, never took it.
    note.BeforeDevice = std::exchange(note.InDevice, 0);
    note.BeforeInode = std::exchange(note.InInode, 0);
    return true;
}

} // namespace nsLeftovers
