// What the rooms of the file operations share and no other caller uses: the
// log's source and line numbers, results with their reasons, the comparisons
// of two lstats, whole reads and writes. The rooms are core/fileops/FileOps.cpp
// (identity and placing), core/EntryAct (the one way to act on an entry),
// core/EntryMove (moves and copies), core/LinkReplace (a duplicate replaced by a
// link), core/LeftoverSweep with core/Leftover* and core/NotedFolder (what killed
// commands left), core/AccessGrants and core/SaveFile.
#pragma once

#include "core/fileops/FileOps.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace nsFileOps {

inline constexpr char kSource[] = "FileOps";
// One log line number for each place that logs.
inline constexpr int kLineOwnerNotKept = 101;
inline constexpr int kLineAttributeLost = 102;
inline constexpr int kLineMadeNotNoted = 103;
inline constexpr int kLineLeftFolderRemoved = 104;
inline constexpr int kLineSourceNotPutBack = 105;
inline constexpr int kLineTemporaryNotNoted = 106;
inline constexpr int kLineLeftTemporaryRemoved = 107;
inline constexpr int kLineMovedNotPutBack = 108;
inline constexpr int kLineLinkNotPutBack = 122;
inline constexpr int kLineDuplicateLeft = 123;
inline constexpr int kLineLeftNamed = 124;
inline constexpr int kLineTakenPutBack = 125;
inline constexpr int kLineTakenRemoved = 126;
inline constexpr int kLineMovedBeside = 127;
inline constexpr int kLineLinkBeside = 128;
inline constexpr int kLineMovedListed = 141;
inline constexpr int kLineHandedNameRemoved = 142;
inline constexpr int kLineModeNotKept = 143;
inline constexpr int kLineHandedLinkTakenBack = 147;
inline constexpr int kLineRecordKept = 131;
inline constexpr int kLineRecordUnread = 132;

inline void Step(TFileOpStep step) {
    FileOpStepReached(step);
}

// A folder of lstat st that no one but the runner may write: the runner's, no write for group or others.
// A private folder is one of these (its read bits may be fixed by the volume, as on FAT), known as the
// command's by the secret it holds (core/fileops/EntryAct.h), never by its numbers: a volume mounted again
// numbers it anew, and those who may write its parent can steer the numbers.
inline bool RunnersAlone(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

inline TFileOpStatus Fail(TFileOpResult result, int error = 0, const char* detail = nullptr) {
    return {result, error, detail};
}
inline TFileOpStatus FailErrno() {
    return {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno, nullptr};
}

inline bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An entry's whole identity: its device and inode number, and what tells an inode given out again from
// the one noted: its type, its owner, and its birth time where the volume gives it, else its generation.
struct TIdentity {
    std::uint64_t Device = 0, Inode = 0;
    std::uint32_t Type = 0; // S_IFMT; 0: not noted (a line of an earlier version)
    std::uint32_t Owner = 0;
    char Mark =
        0; // 'b': Birth is the birth time, 'g': Birth[0] is the generation, 0: the volume gives neither
    std::int64_t Birth[2] = {0, 0};
};

// The identity lstat st gives: no birth time nor generation.
TIdentity IdentityOfStat(const struct stat& st);
// The whole identity of the entry name in dirFd (not through a link), or of dirFd itself when name is
// empty. False (errno set) when it cannot be looked at.
bool ReadIdentity(int dirFd, const QByteArray& name, TIdentity& id);
// id without its birth time or generation where the volume of fd (the entry's folder, or the entry) is one
// that copies an entry on its own at its first change, keeping its inode number and giving the copy new
// marks: an overlay's copy-up of a lower layer's entry, which a command's own rename makes. Only what the
// command made itself keeps its marks there.
void WithoutCopiedMarks(int fd, TIdentity& id);
// now is what noted says, but for the device and inode number (the caller's, as the volume is numbered
// now): the same type and owner, and the same birth time or generation where one was noted. A line of
// an earlier version notes neither.
bool SameMarks(const TIdentity& noted, const TIdentity& now);
// The entry at name in dirFd (of lstat st) has the marks noted: read only where a birth time or a
// generation was noted.
bool HasMarks(int dirFd, const QByteArray& name, const struct stat& st, const TIdentity& noted);
// A record's field for id's type, owner and marks ("type:owner:mark:a:b"), and read back.
QByteArray IdentityField(const TIdentity& id);
bool ReadIdentityField(const QByteArray& field, TIdentity& id);

inline bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The same file in the same version: nothing was written to it, nor its inode changed.
inline bool SameVersion(const struct stat& a, const struct stat& b) {
    return SameIdentity(a, b) && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
           SameTime(a.st_ctim, b.st_ctim);
}

// The same version with the same links, owner and mode.
inline bool SameState(const struct stat& a, const struct stat& b) {
    return SameVersion(a, b) && a.st_nlink == b.st_nlink && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid;
}

void SyncFolder(int dirFd);
// Links the unnamed file open as out (O_TMPFILE) into toDir as toName, never over an entry there: 0, or
// -1 with errno (EEXIST when the name is taken).
int LinkUnnamed(int out, int toDir, const QByteArray& toName);
bool WriteAll(int fd, const char* data, ssize_t size);
// Reads up to size bytes; fewer only at the end of the file. -1 on error.
ssize_t ReadFull(int fd, char* data, size_t size);

inline constexpr size_t kBufferSize = 256 * 1024;

// A buffer for a file of this size, not cleared: small files take small buffers.
struct TBuffer {
    explicit TBuffer(off_t fileSize)
        : Size(std::clamp<size_t>(static_cast<size_t>(std::max<off_t>(fileSize, 0)) + 1, 1, kBufferSize)),
          Data(new char[Size]) {}
    char* data() { return Data.get(); }
    size_t size() const { return Size; }
    size_t Size;
    std::unique_ptr<char[]> Data;
};

QString PathForLog(const QByteArray& path);

} // namespace nsFileOps
