// The lines of a command's record, each kind written and read back.
#include "core/fileops/LeftoverRecord.h"

#include "core/fileops/FileOpsInternal.h"

#include <utility>

using namespace nsFileOps;

namespace nsLeftovers {

QByteArray EntryLine(const struct stat& st, const char* kind, const QByteArray& path) {
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + kind + ' ' +
           path.toPercentEncoding("/") + '\n';
}

// A record's line for what is about to be taken out of the name path into hidden, in the private folder
// of lstat place; in: what takes the name in exchange, or null; folder: the folder that holds the name.
QByteArray TakenLine(const struct stat& expected, const struct stat* in, const struct stat& place,
                     const QByteArray& hidden, const struct stat& folder, const QByteArray& path,
                     bool putBack) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (putBack ? " back " : " out ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + ' ' + number(in ? in->st_dev : 0) + ' ' +
           number(in ? in->st_ino : 0) + ' ' + number(place.st_dev) + ' ' + number(place.st_ino) + ' ' +
           hidden.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + ' ' + number(folder.st_dev) +
           ' ' + number(folder.st_ino) + '\n';
}

bool ReadTakenNote(const QList<QByteArray>& fields, TTakenNote& note) {
    // An earlier line ends at the name's path, without its folder.
    if ((fields.size() != 12 && fields.size() != 14) || (fields[2] != "out" && fields[2] != "back"))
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
    note.NameFolderDevice = fields.size() == 14 ? number(12) : 0;
    note.NameFolderInode = fields.size() == 14 ? number(13) : 0;
    return ok && note.Hidden.startsWith('/') && note.Name.startsWith('/') &&
           IsValidFileNameBytes(PathName(note.Hidden)) && IsValidFileNameBytes(PathName(note.Name));
}

// A line of a private folder: "device inode folder path".
bool ReadFolderLine(const QList<QByteArray>& fields, std::uint64_t& device, std::uint64_t& inode,
                    QByteArray& path) {
    if (fields.size() != 4 || fields[2] != "folder") return false;
    bool deviceOk = false, inodeOk = false;
    device = fields[0].toULongLong(&deviceOk);
    inode = fields[1].toULongLong(&inodeOk);
    path = QByteArray::fromPercentEncoding(fields[3]);
    return deviceOk && inodeOk;
}

// The path a line notes, to name it by.
QByteArray NotedPath(const QList<QByteArray>& fields) {
    TTakenNote taken;
    bool handOver = false;
    QByteArray list;
    if (ReadTakenNote(fields, taken) || ReadMoveNote(fields, taken, handOver, list)) return taken.Hidden;
    if (fields.size() == 4 || fields.size() == 3) return QByteArray::fromPercentEncoding(fields.last());
    return {};
}

// A record's line for what is about to go from the name path to target, in the folder of lstat
// place: "moved" (one rename within a volume) or "handed" (from a private folder of the command's),
// with what the target's name holds before (null: nothing), the storage folder whose list notes the
// moves ("-": none), and the folder that holds the name.
QByteArray MoveLine(const struct stat& expected, const struct stat* before, const struct stat& place,
                    const QByteArray& target, const struct stat& folder, const QByteArray& path,
                    bool handOver, const QByteArray& list) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (handOver ? " handed " : " moved ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + ' ' + number(before ? before->st_dev : 0) + ' ' +
           number(before ? before->st_ino : 0) + ' ' + number(place.st_dev) + ' ' + number(place.st_ino) +
           ' ' + target.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + ' ' +
           (list.isEmpty() ? QByteArray("-") : list.toPercentEncoding("/")) + ' ' + number(folder.st_dev) +
           ' ' + number(folder.st_ino) + '\n';
}

// A move's line ("moved" or "handed") read as the entry taken out of the name
// (Name) to the target (Hidden) in the folder noted, with the list of the
// storage folder ("" for none); false for any other line.
bool ReadMoveNote(const QList<QByteArray>& fields, TTakenNote& note, bool& handOver, QByteArray& list) {
    // An earlier line ends at the list, without the name's folder, and notes nothing of the target before.
    if ((fields.size() != 13 && fields.size() != 15) || (fields[2] != "moved" && fields[2] != "handed"))
        return false;
    handOver = fields[2] == "handed";
    QList<QByteArray> taken = fields.first(12);
    taken[2] = "back";
    if (fields.size() == 15) taken << fields[13] << fields[14];
    list = fields[12] == "-" ? QByteArray() : QByteArray::fromPercentEncoding(fields[12]);
    if (!ReadTakenNote(taken, note)) return false;
    // What the target held before: the rename, with no replace, never took it.
    note.BeforeDevice = std::exchange(note.InDevice, 0);
    note.BeforeInode = std::exchange(note.InInode, 0);
    return true;
}

} // namespace nsLeftovers
