// The trash on real files: what it writes is read back by a restorer that
// follows the layout (and by trash-cli where installed), refusals on a volume
// shared with other users leave the file where it was, no call can loop, and a
// process killed after each step leaves the original or the complete result.
#include "core/fileops/Trash.h"
#include "core/FileLock.h"
#include "core/Libspec.h"
#include "core/fileops/FileOps.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/FatVolume.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ServedMounts.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

namespace {

constexpr uid_t kOtherUser = 65534;

void WriteFile(const QByteArray& path, const QByteArray& data) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    ASSERT_EQ(::write(fd, data.constData(), static_cast<size_t>(data.size())), data.size());
    ::close(fd);
}

// The bytes of the file at path (not through a final link); "<none>" when there is none.
QByteArray Contents(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<none>";
    QFile f;
    f.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    return f.readAll();
}

bool Exists(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

// The names in a folder, as bytes (not all are text); empty when it is not there.
std::set<QByteArray> Names(const QByteArray& folder) {
    std::set<QByteArray> names;
    DIR* dir = ::opendir(folder.constData());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    ::closedir(dir);
    return names;
}

// --- A restorer that knows only the layout --------------------------------------

QByteArray Unescape(const QByteArray& text) {
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(text.mid(i + 1, 2).toInt(nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct TRecord {
    QByteArray Path; // as written, still escaped
    QByteArray Date;
    int Lines = 0;
};

// The record's fields; nullopt when it is not a record.
std::optional<TRecord> ReadRecord(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    if (lines.isEmpty() || lines[0] != "[Trash Info]") return std::nullopt;
    TRecord r;
    for (const QByteArray& line : lines) {
        if (line.isEmpty()) continue;
        ++r.Lines;
        if (line.startsWith("Path=")) r.Path = line.mid(5);
        if (line.startsWith("DeletionDate=")) r.Date = line.mid(13);
    }
    if (r.Path.isEmpty()) return std::nullopt;
    return r;
}

// The original path of the entry trashed as trashName in the trash folder
// trash, whose volume's top folder is topDir (empty for the home trash).
QByteArray OriginalPath(const QByteArray& trash, const QByteArray& trashName, const QByteArray& topDir) {
    const std::optional<TRecord> r = ReadRecord(Contents(trash + "/info/" + trashName + ".trashinfo"));
    if (!r) return {};
    const QByteArray path = Unescape(r->Path);
    if (path.startsWith('/')) return path;
    return topDir + "/" + path;
}

// Puts the trashed entry back where its record says; false when it cannot.
bool Restore(const QByteArray& trash, const QByteArray& trashName, const QByteArray& topDir = {}) {
    const QByteArray original = OriginalPath(trash, trashName, topDir);
    if (original.isEmpty()) return false;
    if (::renameat2(AT_FDCWD, (trash + "/files/" + trashName).constData(), AT_FDCWD, original.constData(),
                    RENAME_NOREPLACE) != 0)
        return false;
    return ::unlink((trash + "/info/" + trashName + ".trashinfo").constData()) == 0;
}

// The one name that files/ of trash has now and had not in before.
QByteArray NewName(const QByteArray& trash, const std::set<QByteArray>& before) {
    QByteArray found;
    for (const QByteArray& n : Names(trash + "/files"))
        if (!before.count(n)) {
            if (!found.isEmpty()) return "<more than one>";
            found = n;
        }
    return found;
}

// --- Calls that must end -----------------------------------------------------------

struct TBounded {
    bool Ended = false;
    TFileOpStatus Status;
};

// Runs the trash call in a child that is ended after 20 s: a call that loops fails
// the test instead of hanging it.
TBounded RunBounded(const std::function<TFileOpStatus()>& call) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        ::alarm(20);
        const TFileOpStatus status = call();
        // The reason is a fixed text: its address means the same in the parent.
        (void)!::write(pipeFds[1], &status, sizeof status);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    TBounded got;
    got.Ended = ::read(pipeFds[0], &got.Status, sizeof got.Status) == sizeof got.Status;
    ::close(pipeFds[0]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    got.Ended = got.Ended && WIFEXITED(wstatus);
    return got;
}

std::string Reason(const TFileOpStatus& s) {
    return FileOpReason(s).toStdString();
}

// --- Round trips through the home trash ----------------------------------------------

TEST(TrashTest, WhatTheTrashWritesRestoresToTheOriginalPlace) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray src = d + "/src";
    ASSERT_TRUE(MakeFolders(src, 0755));
    const QByteArray utf8Long = QByteArray("\xc3\xa9").repeated(125) + ".txt"; // 254 bytes, two per character
    struct Case {
        const char* what;
        QByteArray name;
    } const cases[] = {
        {"spaces", "a b.txt"},
        {"an escape-like name", "a%20b.txt"},
        {"a newline", "new\nPath=x\n.txt"},
        {"bytes that are no UTF-8", "\xff\xfe raw.bin"},
        {"reserved characters", "[x]=#?&+;'\".txt"},
        {"a 250-byte name", QByteArray(246, 'n') + ".txt"},
        {"a 254-byte UTF-8 name", utf8Long},
        {"a 255-byte name of no UTF-8", QByteArray(251, '\xe9') + ".bin"},
        {"a long name without extension", QByteArray(255, 'q')},
    };
    for (const Case& c : cases) {
        const QByteArray path = src + "/" + c.name;
        WriteFile(path, "data of " + c.name);
        const std::set<QByteArray> before = Names(home.Trash() + "/files");
        const TBounded got = RunBounded([&] { return TrashFile(path); });
        EXPECT_TRUE(got.Ended) << c.what << ": the call did not end";
        EXPECT_EQ(got.Status.Result, TFileOpResult::Done) << c.what << ": " << Reason(got.Status);
        EXPECT_FALSE(Exists(path)) << c.what;
        const QByteArray trashName = NewName(home.Trash(), before);
        EXPECT_FALSE(trashName.isEmpty()) << c.what;
        if (!got.Ended || !got.Status.Ok() || trashName.isEmpty()) {
            ::unlink(path.constData());
            continue;
        }
        EXPECT_LE(trashName.size() + 10, 255) << c.what;
        if (c.name.size() + 10 > 255) {
            // Shortened: a beginning of the stem, then the extension.
            const qsizetype dot = c.name.lastIndexOf('.');
            const QByteArray extension = dot > 0 && c.name.size() - dot <= 8 ? c.name.mid(dot) : QByteArray();
            EXPECT_TRUE(trashName.endsWith(extension)) << c.what << ": extension kept";
            EXPECT_TRUE(c.name.startsWith(trashName.chopped(extension.size()))) << c.what;
            if (c.name.isValidUtf8()) {
                EXPECT_TRUE(trashName.isValidUtf8()) << c.what << ": cut inside a character";
            }
        }
        const std::optional<TRecord> record =
            ReadRecord(Contents(home.Trash() + "/info/" + trashName + ".trashinfo"));
        EXPECT_TRUE(record) << c.what;
        if (!record) continue;
        EXPECT_EQ(record->Lines, 3) << c.what;
        EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$")
                        .match(QString::fromLatin1(record->Date))
                        .hasMatch())
            << c.what << ": " << record->Date.constData();
        EXPECT_TRUE(Restore(home.Trash(), trashName)) << c.what;
        EXPECT_EQ(Contents(path), "data of " + c.name) << c.what;
        ::unlink(path.constData()); // a name that is no text is beyond the temporary folder's clean-up
    }
    EXPECT_TRUE(Names(home.Trash() + "/files").empty());
    EXPECT_TRUE(Names(home.Trash() + "/info").empty());
}

// The deletion date is the local time: here a zone 5:45 ahead of UTC.
TEST(TrashTest, DeletionDateIsLocalTime) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "XYZ-05:45");
    ::tzset();
    WriteFile(d + "/f", "f");
    const QDateTime expected = QDateTime::currentDateTimeUtc().addSecs(5 * 3600 + 45 * 60);
    const TFileOpStatus got = TrashFile(d + "/f");
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    ::tzset();
    ASSERT_EQ(got.Result, TFileOpResult::Done) << Reason(got);
    const std::optional<TRecord> record = ReadRecord(Contents(home.Trash() + "/info/f.trashinfo"));
    ASSERT_TRUE(record);
    QDateTime written = QDateTime::fromString(QString::fromLatin1(record->Date), "yyyy-MM-ddTHH:mm:ss");
    written.setTimeZone(QTimeZone::utc());
    EXPECT_LE(std::abs(written.secsTo(expected)), 5) << record->Date.constData();
}

TEST(TrashTest, FoldersAndLinksAreTrashedWhole) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray src = d + "/src";
    ASSERT_TRUE(MakeFolders(src + "/folder/inner", 0755));
    WriteFile(src + "/folder/inner/f.txt", "inside");
    WriteFile(src + "/target.txt", "the link's target");
    ASSERT_EQ(::symlink("target.txt", (src + "/link").constData()), 0);

    const TFileOpStatus folder = TrashFile(src + "/folder");
    ASSERT_EQ(folder.Result, TFileOpResult::Done) << Reason(folder);
    EXPECT_EQ(Contents(home.Trash() + "/files/folder/inner/f.txt"), "inside");
    const TFileOpStatus link = TrashFile(src + "/link");
    ASSERT_EQ(link.Result, TFileOpResult::Done) << Reason(link);
    struct stat st {};
    ASSERT_EQ(::lstat((home.Trash() + "/files/link").constData(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link itself is in the trash";
    EXPECT_EQ(Contents(src + "/target.txt"), "the link's target");

    ASSERT_TRUE(Restore(home.Trash(), "folder"));
    ASSERT_TRUE(Restore(home.Trash(), "link"));
    EXPECT_EQ(Contents(src + "/folder/inner/f.txt"), "inside");
    char target[64] = {};
    EXPECT_EQ(::readlink((src + "/link").constData(), target, sizeof target - 1), 10);
    EXPECT_STREQ(target, "target.txt");
}

// The same name trashed again and again: each under a free name, each restorable.
TEST(TrashTest, SameNameTrashedManyTimes) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray path = d + "/same.txt";
    constexpr int kTimes = 105; // past the numbered names
    for (int i = 0; i < kTimes; ++i) {
        WriteFile(path, "version " + QByteArray::number(i));
        const TFileOpStatus got = TrashFile(path);
        ASSERT_EQ(got.Result, TFileOpResult::Done) << i << ": " << Reason(got);
    }
    const std::set<QByteArray> names = Names(home.Trash() + "/files");
    EXPECT_EQ(names.size(), static_cast<size_t>(kTimes));
    EXPECT_TRUE(names.count("same.txt") && names.count("same.2.txt") && names.count("same.10.txt"));
    for (const QByteArray& n : names)
        EXPECT_TRUE(n.startsWith("same.") && n.endsWith(".txt")) << n.constData();
    // Every version comes back.
    std::set<QByteArray> restored;
    for (const QByteArray& n : names) {
        ASSERT_TRUE(Restore(home.Trash(), n)) << n.constData();
        restored.insert(Contents(path));
        ASSERT_EQ(::unlink(path.constData()), 0);
    }
    EXPECT_EQ(restored.size(), static_cast<size_t>(kTimes));
}

TEST(TrashTest, EntriesThatCannotBeTrashed) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    EXPECT_EQ(TrashFile(d + "/none").Result, TFileOpResult::Vanished);
    EXPECT_EQ(TrashFile(d + "/..").Result, TFileOpResult::BadName);
    const int fd = ::open(d.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(TrashAt(fd, d, "a/b").Result, TFileOpResult::BadName);
    EXPECT_EQ(TrashAt(fd, d, "").Result, TFileOpResult::BadName);
    ::close(fd);
    // A home trash that others may write refuses; one only its owner writes is used.
    WriteFile(d + "/f", "stays");
    ASSERT_TRUE(MakeFolders(home.Trash(), 0775));
    ASSERT_EQ(::chmod(home.Trash().constData(), 0775), 0);
    const TFileOpStatus open = TrashFile(d + "/f");
    EXPECT_EQ(open.Result, TFileOpResult::NoTrash) << Reason(open);
    EXPECT_EQ(Contents(d + "/f"), "stays");
    EXPECT_TRUE(Names(home.Trash()).empty());
    ASSERT_EQ(::chmod(home.Trash().constData(), 0755), 0);
    WriteFile(d + "/g", "goes");
    const TFileOpStatus older = TrashFile(d + "/g");
    EXPECT_TRUE(older.Ok()) << Reason(older);
    EXPECT_EQ(Contents(home.Trash() + "/files/g"), "goes");
    // The folder that holds the trash cannot go into it.
    ASSERT_EQ(::chmod(home.Trash().constData(), 0700), 0);
    const TFileOpStatus holder = TrashFile(home.Home + "/.local");
    EXPECT_EQ(holder.Result, TFileOpResult::NoTrash) << Reason(holder);
    EXPECT_STREQ(holder.Detail, "the trash is inside the entry");
    EXPECT_TRUE(Exists(home.Trash() + "/files"));
    EXPECT_EQ(Names(home.Trash() + "/info").size(), 1u); // g's record alone
}

// The names in files/ and info/ of a trash, and the bytes of each record.
std::map<std::string, std::string> TrashState(const QByteArray& trash) {
    std::map<std::string, std::string> state;
    for (const QByteArray& n : Names(trash + "/files"))
        state["files/" + n.toStdString()] = "";
    for (const QByteArray& n : Names(trash + "/info"))
        state["info/" + n.toStdString()] = Contents(trash + "/info/" + n).toStdString();
    return state;
}

// An entry already in the home trash is never sent to the trash again: the entry,
// the trash and its records stay as they were. A folder that only has a trash's
// name is no trash.
TEST(TrashTest, AnEntryInTheHomeTrashIsNeverTrashedAgain) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray src = d + "/src";
    ASSERT_TRUE(MakeFolders(src + "/dir", 0755));
    WriteFile(src + "/a.txt", "a");
    WriteFile(src + "/dir/b.txt", "b");
    ASSERT_TRUE(TrashFile(src + "/a.txt").Ok());
    ASSERT_TRUE(TrashFile(src + "/dir").Ok());
    const QByteArray t = home.Trash();
    ASSERT_EQ(::symlink((t + "/files").constData(), (d + "/view").constData()), 0);
    const std::map<std::string, std::string> before = TrashState(t);
    struct Case {
        const char* what;
        QByteArray path;
    } const cases[] = {
        {"a file in files/", t + "/files/a.txt"},
        {"a file of a folder in files/", t + "/files/dir/b.txt"},
        {"a folder in files/", t + "/files/dir"},
        {"a record in info/", t + "/info/a.txt.trashinfo"},
        {"files/ itself", t + "/files"},
        {"a file in files/ named through a link", d + "/view/a.txt"},
    };
    for (const Case& c : cases) {
        const TFileOpStatus got = TrashFile(c.path);
        EXPECT_EQ(got.Result, TFileOpResult::NoTrash) << c.what << ": " << Reason(got);
        EXPECT_STREQ(got.Detail, "the entry lies in a trash folder") << c.what;
        EXPECT_TRUE(Exists(c.path)) << c.what;
        EXPECT_EQ(TrashState(t), before) << c.what;
    }
    const QByteArray ownName = ".Trash-" + QByteArray::number(::geteuid());
    for (const QByteArray& lookAlike : {d + "/other/Trash/files", d + "/other/" + ownName + "/files"}) {
        ASSERT_TRUE(MakeFolders(lookAlike, 0700));
        WriteFile(lookAlike + "/c.txt", "c");
        const TFileOpStatus got = TrashFile(lookAlike + "/c.txt");
        EXPECT_TRUE(got.Ok()) << lookAlike.constData() << ": " << Reason(got);
        EXPECT_FALSE(Exists(lookAlike + "/c.txt")) << lookAlike.constData();
        ASSERT_TRUE(Restore(t, "c.txt"));
    }
}

// --- trash-cli reads what we wrote ---------------------------------------------------

struct TRun {
    int Code = -1;
    QByteArray Out;
};

TRun RunTool(const QString& program, const QStringList& args, const QByteArray& home, const QByteArray& cwd,
             const QByteArray& input = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QFile::decodeName(home));
    env.insert("XDG_DATA_HOME", QFile::decodeName(home + "/.local/share"));
    env.insert("LC_ALL", "C.UTF-8");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(QFile::decodeName(cwd));
    p.start(program, args);
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitCode(), p.readAllStandardOutput()};
}

TEST(TrashTest, TrashCliListsAndRestoresWhatWeWrote) {
    const QString list = QStandardPaths::findExecutable("trash-list");
    const QString restore = QStandardPaths::findExecutable("trash-restore");
    if (list.isEmpty() || restore.isEmpty()) GTEST_SKIP() << "trash-list or trash-restore is not installed";
    // trash-list looks at every mount for a trash: a FUSE or network one whose server stopped would hold it.
    if (!DetachServedMounts()) GTEST_SKIP() << "FUSE or network mounts that only root can leave out";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray src = d + "/src";
    ASSERT_TRUE(MakeFolders(src, 0755));
    const QList<QByteArray> names = {"a b.txt", "a%20b.txt", "100%.txt", "\xc3\xbcml\xc3\xa4ut.txt", "plain"};
    for (const QByteArray& n : names) {
        WriteFile(src + "/" + n, "bytes of " + n);
        const TFileOpStatus got = TrashFile(src + "/" + n);
        ASSERT_EQ(got.Result, TFileOpResult::Done) << n.constData() << ": " << Reason(got);
    }
    const TRun listed = RunTool(list, {}, home.Home, d);
    ASSERT_EQ(listed.Code, 0);
    for (const QByteArray& n : names)
        EXPECT_TRUE(listed.Out.contains(" " + src + "/" + n + "\n")) << n.constData() << " in\n"
                                                                     << listed.Out.constData();
    // trash-restore offers the entries trashed from its working folder; 0 takes the first.
    for (qsizetype left = names.size(); left > 0; --left) {
        const TRun restored = RunTool(restore, {}, home.Home, src, "0\n");
        ASSERT_EQ(restored.Code, 0) << restored.Out.constData();
        EXPECT_EQ(Names(home.Trash() + "/files").size(), static_cast<size_t>(left - 1))
            << restored.Out.constData();
    }
    for (const QByteArray& n : names)
        EXPECT_EQ(Contents(src + "/" + n), "bytes of " + n) << n.constData();
}

// --- A volume shared with other users -------------------------------------------------

// A tmpfs of the test, mounted in a mount namespace of the calling thread's own.
class TTestVolume {
public:
    TTestVolume(const QByteArray& at, const char* options) : Path(at) {
        static const bool ownNamespace =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        Mounted = ownNamespace && MakeFolders(at, 0755) &&
                  ::mount("tmpfs", at.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options) == 0;
    }
    ~TTestVolume() {
        if (Mounted) ::umount2(Path.constData(), MNT_DETACH);
    }
    QByteArray Path;
    bool Mounted = false;
};

// The volume's trash folder, given where each case expects its entry.
QByteArray OwnTrash(const QByteArray& top) {
    return top + "/.Trash-" + QByteArray::number(::geteuid());
}

TEST(TrashVolumeTest, RefusalsLeaveTheFileWhereItWas) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray uid = QByteArray::number(::geteuid());
    const bool root = ::geteuid() == 0;
    enum class TWant { Refused, InOwnTrash, InSharedTrash };
    struct Case {
        const char* what;
        const char* options;
        std::function<void(const QByteArray& top)> prepare;
        TWant want;
        const char* detail;
        bool needsRoot;
    };
    const Case cases[] = {
        {"own trash folder of mode 0777", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_EQ(::mkdir(OwnTrash(top).constData(), 0777), 0);
             ::chmod(OwnTrash(top).constData(), 0777);
         },
         TWant::Refused, "others may write the trash folder, or its mode is not 0700", false},
        {"own trash folder a link to another folder", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_TRUE(MakeFolders(top + "/elsewhere", 0700));
             ASSERT_EQ(::symlink((top + "/elsewhere").constData(), OwnTrash(top).constData()), 0);
         },
         TWant::Refused, "the trash folder is a symbolic link", false},
        {"own trash folder owned by another user", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_EQ(::mkdir(OwnTrash(top).constData(), 0700), 0);
             ASSERT_EQ(::chown(OwnTrash(top).constData(), kOtherUser, kOtherUser), 0);
         },
         TWant::Refused, "the trash folder is not owned by the user", true},
        {"files/ of mode 0755", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_TRUE(MakeFolders(OwnTrash(top) + "/files", 0700));
             ::chmod((OwnTrash(top) + "/files").constData(), 0755);
         },
         TWant::Refused, "others may write the trash folder, or its mode is not 0700", false},
        {"shared trash without the sticky bit", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_EQ(::mkdir((top + "/.Trash").constData(), 0777), 0);
             ::chmod((top + "/.Trash").constData(), 0777);
         },
         TWant::InOwnTrash, nullptr, false},
        {"shared trash with the sticky bit", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_EQ(::mkdir((top + "/.Trash").constData(), 01777), 0);
             ::chmod((top + "/.Trash").constData(), 01777);
         },
         TWant::InSharedTrash, nullptr, false},
        {"shared trash a link to a sticky folder", "mode=1777",
         [&](const QByteArray& top) {
             ASSERT_EQ(::mkdir((top + "/sticky").constData(), 01777), 0);
             ::chmod((top + "/sticky").constData(), 01777);
             ASSERT_EQ(::symlink("sticky", (top + "/.Trash").constData()), 0);
         },
         TWant::InOwnTrash, nullptr, false},
        {"info/ not writable", "mode=1777",
         [&](const QByteArray& top) {
             const QByteArray info = OwnTrash(top) + "/info";
             ASSERT_TRUE(MakeFolders(OwnTrash(top) + "/files", 0700));
             ASSERT_TRUE(MakeFolders(info, 0700));
             // Read-only by a mount, which holds for root too.
             ASSERT_EQ(::mount(info.constData(), info.constData(), nullptr, MS_BIND, nullptr), 0);
             ASSERT_EQ(::mount(nullptr, info.constData(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                       0);
         },
         TWant::Refused, "the trash is full or not writable", false},
        {"a full volume", "mode=1777,size=64k",
         [&](const QByteArray& top) {
             // Fill what the file left with a file of the volume's owner.
             const int fd = ::open((top + "/filler").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             const QByteArray block(4096, 'f');
             while (::write(fd, block.constData(), block.size()) > 0) {
             }
             ::close(fd);
         },
         TWant::Refused, "the trash is full or not writable", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && !root) {
            std::printf("not root: skipped \"%s\"\n", c.what);
            continue;
        }
        const TTestVolume volume(d + "/vol" + QByteArray::number(n++), c.options);
        if (!volume.Mounted) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace of the test";
        const QByteArray top = volume.Path;
        ASSERT_EQ(::chmod(top.constData(), 01777), 0);
        ASSERT_TRUE(MakeFolders(top + "/private", 0700));
        const QByteArray path = top + "/private/a.txt";
        WriteFile(path, QByteArray(3000, 'a'));
        c.prepare(top);
        const TBounded got = RunBounded([&] { return TrashFile(path); });
        EXPECT_TRUE(got.Ended) << c.what << ": the call did not end";
        if (!got.Ended) continue;
        const QByteArray trash = c.want == TWant::InSharedTrash ? top + "/.Trash/" + uid : OwnTrash(top);
        if (c.want == TWant::Refused) {
            EXPECT_EQ(got.Status.Result, TFileOpResult::NoTrash) << c.what << ": " << Reason(got.Status);
            EXPECT_STREQ(got.Status.Detail, c.detail) << c.what;
            EXPECT_EQ(Contents(path), QByteArray(3000, 'a')) << c.what;
        } else {
            ASSERT_EQ(got.Status.Result, TFileOpResult::Done) << c.what << ": " << Reason(got.Status);
            EXPECT_EQ(Names(trash + "/files"), std::set<QByteArray>{"a.txt"}) << c.what;
            const std::optional<TRecord> record = ReadRecord(Contents(trash + "/info/a.txt.trashinfo"));
            ASSERT_TRUE(record) << c.what;
            EXPECT_EQ(record->Path, "private/a.txt") << c.what << ": relative to the top folder";
            EXPECT_TRUE(Restore(trash, "a.txt", top)) << c.what;
            EXPECT_EQ(Contents(path), QByteArray(3000, 'a')) << c.what;
        }
        // Nothing is in any trash: not ours, not a shared one, not the home trash.
        for (const QByteArray& t :
             {OwnTrash(top), top + "/.Trash/" + uid, top + "/elsewhere", home.Trash()}) {
            EXPECT_TRUE(Names(t + "/files").empty()) << c.what << ": " << t.constData();
            EXPECT_TRUE(Names(t + "/info").empty()) << c.what << ": " << t.constData();
        }
        EXPECT_TRUE(Names(top + "/elsewhere").empty()) << c.what;
    }
}

// Another user of a shared volume makes our trash folder first; we run as root
// and the other user is a child that has given up root.
TEST(TrashVolumeTest, AnotherUsersTrashFolderIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    struct Case {
        const char* what;
        const char* detail;
        // Run as the other user in the volume's root, with names relative to it.
        std::function<bool(const QByteArray& own, const QByteArray& theirs)> make;
    } const cases[] = {
        {"a folder of mode 0777", "the trash folder is not owned by the user",
         [](const QByteArray& own, const QByteArray&) {
             return ::mkdir(own.constData(), 0777) == 0 && ::chmod(own.constData(), 0777) == 0;
         }},
        {"a folder of mode 0700", "the trash folder is not owned by the user",
         [](const QByteArray& own, const QByteArray&) { return ::mkdir(own.constData(), 0700) == 0; }},
        {"a link to their folder", "the trash folder is a symbolic link",
         [](const QByteArray& own, const QByteArray& theirs) {
             return ::mkdir(theirs.constData(), 0777) == 0 && ::chmod(theirs.constData(), 0777) == 0 &&
                    ::symlink(theirs.constData(), own.constData()) == 0;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        const TTestVolume volume(d + "/vol" + QByteArray::number(n++), "mode=1777");
        if (!volume.Mounted) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace of the test";
        const QByteArray top = volume.Path;
        ASSERT_EQ(::chmod(top.constData(), 01777), 0);
        ASSERT_TRUE(MakeFolders(top + "/private", 0700));
        const QByteArray path = top + "/private/a.txt";
        WriteFile(path, "secret");
        const pid_t child = ::fork();
        if (child == 0) {
            // The test's folders are root's alone: the other user works from the volume's root.
            const QByteArray own = OwnTrash(top).mid(top.size() + 1);
            const bool ok = ::chdir(top.constData()) == 0 &&
                            ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                            ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && c.make(own, "theirs");
            ::_exit(ok ? 0 : 1);
        }
        int wstatus = 0;
        ::waitpid(child, &wstatus, 0);
        ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << c.what << ": the other user failed";
        const TBounded got = RunBounded([&] { return TrashFile(path); });
        ASSERT_TRUE(got.Ended) << c.what;
        EXPECT_EQ(got.Status.Result, TFileOpResult::NoTrash) << c.what << ": " << Reason(got.Status);
        EXPECT_STREQ(got.Status.Detail, c.detail) << c.what;
        EXPECT_EQ(Contents(path), "secret") << c.what;
        EXPECT_TRUE(Names(OwnTrash(top)).empty()) << c.what;
        EXPECT_TRUE(Names(top + "/theirs").empty()) << c.what;
    }
}

// The home file system seen through a bind mount elsewhere: a rename cannot
// cross the mount, so the file goes to the trash of the mount it is reached
// through, its record relative to that mount's top, and nothing to the home trash.
TEST(TrashVolumeTest, TheHomeFileSystemThroughABindMountUsesThatMountsTrash) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    ASSERT_TRUE(MakeFolders(d + "/src/sub", 0755));
    const TTestVolume probe(d + "/probe", "size=16k"); // makes the mount namespace
    if (!probe.Mounted) GTEST_SKIP() << "no mount namespace of the test";
    ASSERT_TRUE(MakeFolders(d + "/bound", 0755));
    ASSERT_EQ(::mount((d + "/src").constData(), (d + "/bound").constData(), nullptr, MS_BIND, nullptr), 0);
    const QByteArray trash = OwnTrash(d + "/bound");
    for (const QByteArray& name : {QByteArray("f.txt"), QByteArray("sub/g.txt")}) {
        WriteFile(d + "/bound/" + name, "bytes of " + name);
        const TFileOpStatus got = TrashFile(d + "/bound/" + name);
        EXPECT_EQ(got.Result, TFileOpResult::Done) << name.constData() << ": " << Reason(got);
        const QByteArray trashName = PathName(name);
        EXPECT_EQ(Contents(trash + "/files/" + trashName), "bytes of " + name) << name.constData();
        const std::optional<TRecord> record =
            ReadRecord(Contents(trash + "/info/" + trashName + ".trashinfo"));
        ASSERT_TRUE(record) << name.constData();
        EXPECT_EQ(record->Path, name) << "relative to the bind mount's top";
        EXPECT_TRUE(Restore(trash, trashName, d + "/bound")) << name.constData();
        EXPECT_EQ(Contents(d + "/src/" + name), "bytes of " + name) << name.constData();
    }
    // The same file system reached through the home trash's own mount still uses the home trash.
    WriteFile(d + "/src/h.txt", "home");
    const TFileOpStatus direct = TrashFile(d + "/src/h.txt");
    EXPECT_EQ(direct.Result, TFileOpResult::Done) << Reason(direct);
    EXPECT_EQ(Contents(home.Trash() + "/files/h.txt"), "home");
    ::umount2((d + "/bound").constData(), MNT_DETACH);
    EXPECT_EQ(Names(home.Trash() + "/info"), std::set<QByteArray>{"h.txt.trashinfo"});
}

// A bind mount of a folder of the volume, inside that volume, is a top folder of its own:
// its files move within it, and their records are relative to it.
TEST(TrashVolumeTest, ABindMountIsATopFolder) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const TTestVolume volume(d + "/vol", "mode=1777");
    if (!volume.Mounted) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace of the test";
    const QByteArray top = volume.Path;
    ASSERT_TRUE(MakeFolders(top + "/a", 0755));
    ASSERT_TRUE(MakeFolders(top + "/b/c", 0755));
    ASSERT_EQ(::mount((top + "/a").constData(), (top + "/b/c").constData(), nullptr, MS_BIND, nullptr), 0);
    WriteFile(top + "/b/c/f.txt", "bound");
    const TFileOpStatus got = TrashFile(top + "/b/c/f.txt");
    EXPECT_EQ(got.Result, TFileOpResult::Done) << Reason(got);
    const QByteArray trash = OwnTrash(top + "/b/c");
    EXPECT_EQ(Contents(trash + "/files/f.txt"), "bound");
    const std::optional<TRecord> record = ReadRecord(Contents(trash + "/info/f.txt.trashinfo"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Path, "f.txt");
    EXPECT_FALSE(Exists(OwnTrash(top)));
    ::umount2((top + "/b/c").constData(), MNT_DETACH);
}

// An entry in a volume's trash folders, or in the home trash reached through a
// bind mount, is never sent to the trash again; a ".Trash-<uid>" below the
// volume's top folder is no trash.
TEST(TrashVolumeTest, AnEntryInAVolumesTrashIsNeverTrashedAgain) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const TTestVolume volume(d + "/vol", "mode=1777");
    if (!volume.Mounted) GTEST_SKIP() << "no tmpfs could be mounted in a mount namespace of the test";
    const QByteArray top = volume.Path;
    const QByteArray uid = QByteArray::number(::geteuid());
    // One entry in $topdir/.Trash-$uid, then one in $topdir/.Trash/$uid, and one in the home trash.
    WriteFile(top + "/a.txt", "a");
    ASSERT_TRUE(TrashFile(top + "/a.txt").Ok());
    ASSERT_EQ(::mkdir((top + "/.Trash").constData(), 01777), 0);
    ASSERT_EQ(::chmod((top + "/.Trash").constData(), 01777), 0);
    WriteFile(top + "/b.txt", "b");
    ASSERT_TRUE(TrashFile(top + "/b.txt").Ok());
    WriteFile(d + "/h.txt", "h");
    ASSERT_TRUE(TrashFile(d + "/h.txt").Ok());
    ASSERT_TRUE(MakeFolders(d + "/bound", 0755));
    ASSERT_EQ(
        ::mount((home.Trash() + "/files").constData(), (d + "/bound").constData(), nullptr, MS_BIND, nullptr),
        0);
    const QByteArray trashes[] = {OwnTrash(top), top + "/.Trash/" + uid, home.Trash()};
    std::vector<std::map<std::string, std::string>> before;
    for (const QByteArray& t : trashes)
        before.push_back(TrashState(t));
    struct Case {
        const char* what;
        QByteArray path;
    } const cases[] = {
        {"a file in .Trash-$uid/files", OwnTrash(top) + "/files/a.txt"},
        {"a file in .Trash/$uid/files", top + "/.Trash/" + uid + "/files/b.txt"},
        {"a record in .Trash/$uid/info", top + "/.Trash/" + uid + "/info/b.txt.trashinfo"},
        {"a file of the home trash through a bind mount", d + "/bound/h.txt"},
    };
    for (const Case& c : cases) {
        const TFileOpStatus got = TrashFile(c.path);
        EXPECT_EQ(got.Result, TFileOpResult::NoTrash) << c.what << ": " << Reason(got);
        EXPECT_STREQ(got.Detail, "the entry lies in a trash folder") << c.what;
        EXPECT_TRUE(Exists(c.path)) << c.what;
        for (std::size_t i = 0; i < std::size(trashes); ++i)
            EXPECT_EQ(TrashState(trashes[i]), before[i]) << c.what << ": " << trashes[i].constData();
    }
    EXPECT_FALSE(Exists(d + "/bound/" + OwnTrash("").mid(1))) << "no trash made inside the home trash";
    ::umount2((d + "/bound").constData(), MNT_DETACH);
    const QByteArray lookAlike = OwnTrash(top + "/sub") + "/files";
    ASSERT_TRUE(MakeFolders(lookAlike, 0700));
    WriteFile(lookAlike + "/c.txt", "c");
    const TFileOpStatus got = TrashFile(lookAlike + "/c.txt");
    EXPECT_TRUE(got.Ok()) << Reason(got);
    EXPECT_EQ(Contents(top + "/.Trash/" + uid + "/files/c.txt"), "c");
}

// --- A process killed after each step ----------------------------------------------------

// Every record of the trash has its entry and every entry its record.
void ExpectNoOrphans(const QByteArray& trash, const char* when) {
    std::set<QByteArray> recorded;
    for (const QByteArray& n : Names(trash + "/info")) {
        ASSERT_TRUE(n.endsWith(".trashinfo")) << when;
        recorded.insert(n.chopped(10));
    }
    EXPECT_EQ(recorded, Names(trash + "/files")) << when;
}

TEST(TrashKillTest, KilledAfterEachStep) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    // A first call of this process's own before the children's.
    WriteFile(d + "/first", "first");
    ASSERT_TRUE(TrashFile(d + "/first").Ok());
    for (TFileOpStep step : {fsTrashJournalled, fsTrashInfoWritten, fsTrashMoved}) {
        for (bool shareJournal : {true, false}) {
            const QByteArray tag = QByteArray::number(step) + (shareJournal ? "s" : "o");
            const QByteArray path = d + "/f" + tag;
            WriteFile(path, "contents " + tag);
            ASSERT_TRUE(RunKilledAfter(step,
                                       [&] {
                                           // A fresh process has not opened the journal.
                                           if (!shareJournal)
                                               qputenv("XDG_DATA_HOME", home.Home + "/.local/./share");
                                           TrashFile(path);
                                       }))
                << "step " << step;
            const bool original = Contents(path) == "contents " + tag;
            const bool result = Contents(home.Trash() + "/files/f" + tag) == "contents " + tag &&
                                OriginalPath(home.Trash(), "f" + tag, {}) == path;
            EXPECT_TRUE(original != result) << "step " << step << ": the original or the result";
            EXPECT_EQ(result, step == fsTrashMoved) << "step " << step;
            // The next call finds the journal of the killed process and cleans up after it.
            WriteFile(d + "/next" + tag, "next");
            ASSERT_TRUE(TrashFile(d + "/next" + tag).Ok());
            ExpectNoOrphans(home.Trash(), tag.constData());
            if (original) {
                EXPECT_TRUE(TrashFile(path).Ok()) << "step " << step << ": trashed again";
                ExpectNoOrphans(home.Trash(), tag.constData());
            }
        }
    }
}

// --- The journal -------------------------------------------------------------------------

QByteArray JournalPath() {
    return QFile::encodeName(GetDataFolder()) + "/trash-journal";
}

// Another process stopped while it holds the journal: every call, on every
// thread at once, is refused once the bound has passed, the file where it was;
// a cancel ends the wait at once; the journal let go, the trash works again.
TEST(TrashJournalTest, AJournalHeldElsewhereRefusesWithinTheBound) {
    using namespace std::chrono;
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    WriteFile(d + "/first", "first");
    ASSERT_TRUE(TrashFile(d + "/first").Ok()); // the data folder and the journal exist
    constexpr int kThreads = 3;
    std::vector<QByteArray> paths;
    for (int i = 0; i < kThreads; ++i) {
        paths.push_back(d + "/f" + QByteArray::number(i));
        WriteFile(paths.back(), "stays");
    }
    {
        TLockHolder holder(JournalPath());
        ASSERT_TRUE(holder.Holding);
        const auto start = steady_clock::now();
        std::vector<std::future<TFileOpStatus>> calls;
        for (const QByteArray& path : paths)
            calls.push_back(std::async(std::launch::async, [path] { return TrashFile(path); }));
        // A call that waits for ever fails the test here instead of hanging it.
        const auto deadline = start + milliseconds(kFileLockBoundMs + 4000);
        int ended = 0;
        for (auto& call : calls)
            ended += call.wait_until(deadline) == std::future_status::ready;
        const auto elapsed = steady_clock::now() - start;
        holder.Release(); // a call still waiting goes on, so that its thread ends
        EXPECT_EQ(ended, kThreads) << "calls waited past the bound";
        EXPECT_GE(elapsed, milliseconds(kFileLockBoundMs)) << "refused before the bound";
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const TFileOpStatus got = calls[i].get();
            if (ended != kThreads) continue;
            EXPECT_EQ(got.Result, TFileOpResult::Busy) << Reason(got);
            EXPECT_STREQ(got.Detail, "another process holds the trash journal");
            EXPECT_EQ(got.Error, EWOULDBLOCK);
            EXPECT_EQ(Contents(paths[i]), "stays");
        }
    }
    {
        TLockHolder holder(JournalPath());
        ASSERT_TRUE(holder.Holding);
        std::atomic<bool> cancel{false};
        auto call = std::async(std::launch::async, [&] {
            const TFileLockCancelScope scope(&cancel);
            return TrashFile(paths[0]);
        });
        std::this_thread::sleep_for(milliseconds(200));
        cancel.store(true);
        const bool ended = call.wait_for(milliseconds(kFileLockBoundMs / 2)) == std::future_status::ready;
        holder.Release();
        EXPECT_TRUE(ended) << "the cancel did not end the wait";
        EXPECT_EQ(call.get().Result, ended ? TFileOpResult::Cancelled : TFileOpResult::Done);
        if (ended) {
            EXPECT_EQ(Contents(paths[0]), "stays");
        }
    }
    const TFileOpStatus free = TrashFile(paths[1]);
    EXPECT_TRUE(free.Ok()) << Reason(free);
    EXPECT_EQ(Contents(home.Trash() + "/files/f1"), "stays");
}

// A journal line whose name is not one path component is left alone: its
// clean-up never reaches a record outside info/.
TEST(TrashJournalTest, ALineWhoseNameIsNotOneComponentIsIgnored) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    WriteFile(d + "/first", "first");
    ASSERT_TRUE(TrashFile(d + "/first").Ok());
    const QByteArray pathValue = "/somewhere/x.txt";
    const QByteArray record = "[Trash Info]\nPath=" + pathValue + "\nDeletionDate=2020-01-01T00:00:00\n";
    const struct {
        QByteArray name;
        QByteArray lands; // where info/<name>.trashinfo leads
    } cases[] = {
        {"../evil", home.Trash() + "/evil.trashinfo"},
        {"..%2F..%2F..%2Fnext", home.Home + "/.local/next.trashinfo"},
    };
    int n = 0;
    for (const auto& c : cases) {
        WriteFile(c.lands, record);
        WriteFile(JournalPath(), home.Trash() + " " + c.name + " " + pathValue + "\n");
        const QByteArray next = d + "/next" + QByteArray::number(n++);
        WriteFile(next, "next");
        ASSERT_TRUE(TrashFile(next).Ok()) << c.name.constData();
        EXPECT_EQ(Contents(c.lands), record) << c.name.constData();
    }
}

} // namespace

namespace {

// --- Checked where it lands ------------------------------------------------------------

// Runs make in a child that has become the other user, in the folder open as
// dirFd (the test's private parents need not be open to it). False when it failed.
bool AsOtherUser(int dirFd, const std::function<bool()>& make) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::fchdir(dirFd) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                        ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && make();
        ::_exit(ok ? 0 : 1);
    }
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// The swap the hook makes once, at SwapStep: the other user, who may write the
// folder, exchanges the listed entry with one of their own.
TFileOpStep SwapStep;
int SwapFolder = -1;
bool Swapped = false;

void SwapAtStep(TFileOpStep step) {
    if (step != SwapStep || Swapped) return;
    Swapped = AsOtherUser(
        SwapFolder, [] { return ::renameat2(AT_FDCWD, "listed", AT_FDCWD, "theirs", RENAME_EXCHANGE) == 0; });
}

// Trashes "listed" of shared with the swap hook set: the other user's entry
// swapped in is put back under the name, the listed one is at theirs, the
// trash holds nothing and the call says Changed.
void ExpectSwapPutBack(int dirFd, const QByteArray& shared, const TFileIdentity& listed,
                       const QByteArray& theirs, const QByteArray& trash) {
    SetFileOpStepHook(SwapAtStep);
    const TFileOpStatus got = TrashAt(dirFd, shared, "listed", listed);
    SetFileOpStepHook(nullptr);
    ASSERT_TRUE(Swapped) << "the other user did not swap";
    EXPECT_EQ(got.Result, TFileOpResult::Changed) << Reason(got);
    struct stat now {};
    EXPECT_EQ(::lstat((shared + "/listed").constData(), &now), 0) << "their entry put back";
    EXPECT_EQ(now.st_uid, kOtherUser);
    EXPECT_EQ(Contents(theirs), "listed");
    EXPECT_TRUE(Names(trash + "/files").empty());
    EXPECT_TRUE(Names(trash + "/info").empty());
}

// An entry swapped by another user while the trash waits for its journal, or
// between the last check and the rename, never stays in the trash: it stays or
// is put back under its name, its record goes, and the call says Changed.
TEST(TrashActTest, AnEntrySwappedBeforeItMovesIsPutBackAndRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    for (bool folder : {false, true}) {
        for (TFileOpStep step : {fsTrashJournalled, fsTrashChecked}) {
            const std::string what =
                std::string(folder ? "a folder" : "a file") + " swapped at step " + std::to_string(step);
            SCOPED_TRACE(what);
            QTemporaryDir dir;
            const QByteArray d = QFile::encodeName(dir.path());
            const TDataHome home(d + "/home");
            const QByteArray shared = d + "/shared";
            ASSERT_TRUE(MakeFolders(shared, 0777));
            ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
            if (folder) {
                ASSERT_TRUE(MakeFolders(shared + "/listed", 0755));
                WriteFile(shared + "/listed/f", "listed");
            } else {
                WriteFile(shared + "/listed", "listed");
            }
            const TFd dirFd(::open(shared.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(AsOtherUser(dirFd.Get(), [folder] {
                if (folder)
                    return ::mkdir("theirs", 0755) == 0 &&
                           ::close(::open("theirs/f", O_WRONLY | O_CREAT | O_EXCL, 0644)) == 0;
                const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
            }));
            struct stat st {};
            ASSERT_EQ(::lstat((shared + "/listed").constData(), &st), 0);
            TFileIdentity listed = IdentityOf(st);
            if (folder) listed = {listed.Device, listed.Inode};
            SwapStep = step;
            SwapFolder = dirFd.Get();
            Swapped = false;
            ExpectSwapPutBack(dirFd.Get(), shared, listed, shared + (folder ? "/theirs/f" : "/theirs"),
                              home.Trash());
        }
    }
}

// A file of another user swapped in between the last check and the rename,
// with the same size and times as the listed one (set with utimensat), is told
// apart in the trash by its device and inode: it goes back under its name.
TEST(TrashActTest, AFileOfTheSameSizeAndTimeSwappedInIsToldApartByItsInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray shared = d + "/shared";
    ASSERT_TRUE(MakeFolders(shared, 0777));
    ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
    WriteFile(shared + "/listed", "listed");
    struct stat listed {};
    ASSERT_EQ(::lstat((shared + "/listed").constData(), &listed), 0);
    const TFd dirFd(::open(shared.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(AsOtherUser(dirFd.Get(), [&] {
        const struct timespec times[2] = {listed.st_atim, listed.st_mtim};
        const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::futimens(fd, times) == 0 && ::close(fd) == 0;
    }));
    struct stat theirs {};
    ASSERT_EQ(::lstat((shared + "/theirs").constData(), &theirs), 0);
    ASSERT_EQ(theirs.st_size, listed.st_size);
    ASSERT_TRUE(theirs.st_mtim.tv_sec == listed.st_mtim.tv_sec &&
                theirs.st_mtim.tv_nsec == listed.st_mtim.tv_nsec);
    SwapStep = fsTrashChecked;
    SwapFolder = dirFd.Get();
    Swapped = false;
    ExpectSwapPutBack(dirFd.Get(), shared, IdentityOf(listed), shared + "/theirs", home.Trash());
}

// On a FAT volume (through fusefat: fixed modes, no RENAME_NOREPLACE, no
// links) the trash refuses with the true reason, the file stays under its own
// name with its time, and the trash folders made for it go again.
TEST(TrashVolumeTest, OnAFatVolumeARefusalSaysWhyAndLeavesNoTrashFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const struct {
        const char* options;
        const char* detail;
    } cases[] = {
        {"umask=077", "the volume cannot move without replacing"},
        {"umask=022", "the volume cannot make the trash folder private"},
    };
    const struct timespec longAgo[2] = {{1262347200, 0}, {1262347200, 0}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const TFatVolume fat(d + "/fat" + QByteArray::number(n++), QString::fromLatin1(c.options));
        if (fat.Path().isEmpty()) GTEST_SKIP() << "no FAT volume could be mounted (fusefat, mkfs.vfat)";
        const QByteArray folder = fat.Path() + "/DCIM";
        ASSERT_TRUE(MakeFolders(folder, 0755));
        WriteFile(folder + "/IMG_0001.JPG", "picture");
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder + "/IMG_0001.JPG").constData(), longAgo, 0), 0);
        struct stat st {};
        ASSERT_EQ(::lstat((folder + "/IMG_0001.JPG").constData(), &st), 0);
        const TFd dirFd(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        const TFileOpStatus got = TrashAt(dirFd.Get(), folder, "IMG_0001.JPG", IdentityOf(st));
        EXPECT_EQ(got.Result, TFileOpResult::NoTrash) << Reason(got);
        EXPECT_STREQ(got.Detail, c.detail) << Reason(got);
        EXPECT_EQ(Contents(folder + "/IMG_0001.JPG"), "picture");
        struct stat now {};
        EXPECT_EQ(::lstat((folder + "/IMG_0001.JPG").constData(), &now), 0);
        EXPECT_EQ(now.st_mtim.tv_sec, longAgo[1].tv_sec);
        EXPECT_EQ(Names(fat.Path()), std::set<QByteArray>{"DCIM"}) << "no trash folder left behind";
    }
}

// The caller's check of the entry where it landed sees it in the trash's
// files/, the journal held; its refusal puts the entry back under its name,
// removes its record and is the call's. Should the name be taken meanwhile, the
// entry goes beside it under a free name, and the reason names that path.
TEST(TrashActTest, ALandedCheckRefusalPutsTheEntryBack) {
    const struct {
        const char* what;
        bool refuse, takeName;
    } cases[] = {
        {"passed", false, false},
        {"refused", true, false},
        {"refused, its name taken meanwhile", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const TDataHome home(d + "/home");
        const QByteArray listed = d + "/src/listed";
        ASSERT_TRUE(MakeFolders(listed, 0755));
        WriteFile(listed + "/f", "listed");
        struct stat st {};
        ASSERT_EQ(::lstat(listed.constData(), &st), 0);
        const TFd dirFd(::open((d + "/src").constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        bool seen = false, journalHeld = false;
        const TFileOpStatus got =
            TrashAt(dirFd.Get(), d + "/src", "listed",
                    TFileIdentity{static_cast<std::uint64_t>(st.st_dev), st.st_ino}, {},
                    [&](int filesFd, const QByteArray& name, const struct stat&) {
                        struct stat there {};
                        seen = ::fstatat(filesFd, name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                               there.st_ino == st.st_ino;
                        journalHeld =
                            !Contents(QFile::encodeName(GetDataFolder()) + "/trash-journal").isEmpty();
                        if (c.takeName)
                            ::close(::open(listed.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644));
                        return c.refuse ? TFileOpStatus{TFileOpResult::ReadOnly, 0, "refused by the caller"}
                                        : TFileOpStatus{};
                    });
        EXPECT_TRUE(seen) << "the check did not see the entry in files/";
        EXPECT_TRUE(journalHeld) << "the check ran without the journal";
        const std::set<QByteArray> files = Names(home.Trash() + "/files");
        if (!c.refuse) {
            EXPECT_TRUE(got.Ok()) << Reason(got);
            EXPECT_EQ(files, std::set<QByteArray>{"listed"});
            continue;
        }
        EXPECT_EQ(got.Result, TFileOpResult::ReadOnly) << Reason(got);
        if (c.takeName) {
            // Beside its name, where its owner finds it, and the reason names where.
            EXPECT_EQ(got.Where, listed + ".restored") << Reason(got);
            EXPECT_TRUE(Reason(got).find((listed + ".restored").toStdString()) != std::string::npos)
                << Reason(got);
            EXPECT_EQ(Contents(listed + ".restored/f"), "listed");
            EXPECT_TRUE(files.empty());
            EXPECT_TRUE(Names(home.Trash() + "/info").empty());
        } else {
            EXPECT_STREQ(got.Detail, "refused by the caller");
            struct stat back {};
            EXPECT_EQ(::lstat(listed.constData(), &back), 0);
            EXPECT_EQ(back.st_ino, st.st_ino) << "put back under its name";
            EXPECT_EQ(Contents(listed + "/f"), "listed");
            EXPECT_TRUE(files.empty());
            EXPECT_TRUE(Names(home.Trash() + "/info").empty());
        }
    }
}

// The journal's clean-up uses the home trash as the trash itself does: an
// older one of mode 0755 is cleaned up too, and no orphan record stays.
TEST(TrashKillTest, AnOlderHomeTrashIsCleanedUpAfterAKill) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    for (const char* part : {"", "/files", "/info"}) {
        ASSERT_TRUE(MakeFolders(home.Trash() + part, 0755));
        ASSERT_EQ(::chmod((home.Trash() + part).constData(), 0755), 0);
    }
    WriteFile(d + "/first", "first");
    ASSERT_TRUE(TrashFile(d + "/first").Ok()) << "the trash takes the older trash";
    WriteFile(d + "/killed", "killed");
    ASSERT_TRUE(RunKilledAfter(fsTrashInfoWritten, [&] { TrashFile(d + "/killed"); }));
    EXPECT_EQ(Names(home.Trash() + "/info").size(), 2u) << "the killed call left its record";
    // The clean-up meets the trash as an older program leaves it.
    for (const char* part : {"", "/files", "/info"})
        ASSERT_EQ(::chmod((home.Trash() + part).constData(), 0755), 0);
    WriteFile(d + "/next", "next");
    ASSERT_TRUE(TrashFile(d + "/next").Ok());
    ExpectNoOrphans(home.Trash(), "after the clean-up");
    EXPECT_EQ(Contents(d + "/killed"), "killed");
}

// An older home trash that others may read or search (0755) is made 0700 before
// anything goes in: a file that only its 0700 folder kept from other users
// stays out of their reach in the trash. Another user's home trash is refused.
TEST(TrashTest, AnOlderHomeTrashIsMadePrivateBeforeUse) {
    const bool root = ::geteuid() == 0;
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    // Every folder on the way is open to all, as a home folder may be.
    for (const QByteArray& path : {d, d + "/home", d + "/home/.local", d + "/home/.local/share"})
        ASSERT_EQ(::chmod(path.constData(), 0755), 0);
    for (const char* part : {"", "/files", "/info"}) {
        ASSERT_TRUE(MakeFolders(home.Trash() + part, 0755));
        ASSERT_EQ(::chmod((home.Trash() + part).constData(), 0755), 0);
    }
    ASSERT_TRUE(MakeFolders(d + "/private", 0700));
    WriteFile(d + "/private/thesis.txt", "mine alone"); // 0644, kept private by its folder
    const auto othersMayRead = [&](const QByteArray& path) {
        const TFd at(::open(d.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        return AsOtherUser(at.Get(), [&] {
            const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
            return fd >= 0 && ::close(fd) == 0;
        });
    };
    if (root) {
        ASSERT_FALSE(othersMayRead(d + "/private/thesis.txt"));
    }

    const TFileOpStatus got = TrashFile(d + "/private/thesis.txt");
    ASSERT_TRUE(got.Ok()) << Reason(got);
    ASSERT_EQ(Contents(home.Trash() + "/files/thesis.txt"), "mine alone");
    for (const char* part : {"", "/files", "/info"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((home.Trash() + part).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << "Trash" << part;
    }
    if (root) {
        EXPECT_FALSE(othersMayRead(home.Trash() + "/files/thesis.txt"))
            << "another user reads the trashed file";
        EXPECT_FALSE(othersMayRead(home.Trash() + "/info/thesis.txt.trashinfo"));
        EXPECT_FALSE(othersMayRead(home.Trash() + "/files")) << "another user lists the trash";
    } else {
        std::printf("not root: the reads of another user are skipped\n");
    }

    // Another user's home trash, open or not, is never used nor changed.
    if (!root) return;
    for (const char* part : {"/files", "/info", ""}) {
        ASSERT_EQ(::chown((home.Trash() + part).constData(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod((home.Trash() + part).constData(), 0755), 0);
    }
    WriteFile(d + "/private/draft.txt", "stays");
    const TFileOpStatus theirs = TrashFile(d + "/private/draft.txt");
    EXPECT_EQ(theirs.Result, TFileOpResult::NoTrash) << Reason(theirs);
    EXPECT_STREQ(theirs.Detail, "the trash folder is not owned by the user");
    EXPECT_EQ(Contents(d + "/private/draft.txt"), "stays");
    struct stat st {};
    ASSERT_EQ(::lstat(home.Trash().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Another entry took the name while the one that landed in files/ was not the
// listed one: the put-back never replaces it. Both stay, the swapped-in entry
// beside the name under a free name, out of the trash, and the call names where.
const char* LandedFolder = nullptr;
void SwapThenTakeTheName(TFileOpStep step) {
    if (!LandedFolder) return;
    const QByteArray folder(LandedFolder);
    if (step == fsTrashChecked) { // the listed file aside, another in its place
        ASSERT_EQ(::renameat2(AT_FDCWD, (folder + "/listed").constData(), AT_FDCWD,
                              (folder + "/other").constData(), RENAME_EXCHANGE),
                  0);
    } else if (step == fsTrashLanded) { // a new file saved under the name meanwhile
        WriteFile(folder + "/listed", "saved meanwhile");
        LandedFolder = nullptr;
    }
}

TEST(TrashActTest, APutBackNeverReplacesAnEntryThatTookTheName) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray folder = d + "/shared";
    ASSERT_TRUE(MakeFolders(folder, 0777));
    WriteFile(folder + "/listed", "listed");
    WriteFile(folder + "/other", "swapped in");
    const bool root = ::geteuid() == 0;
    if (root) { // another user's private file, in a folder all may write
        ASSERT_EQ(::chmod(d.constData(), 0755), 0);
        ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
        ASSERT_EQ(::chown((folder + "/other").constData(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod((folder + "/other").constData(), 0600), 0);
    }
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/listed").constData(), &st), 0);
    const TFd dirFd(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    LandedFolder = folder.constData();
    SetFileOpStepHook(SwapThenTakeTheName);
    const TFileOpStatus got = TrashAt(dirFd.Get(), folder, "listed", IdentityOf(st));
    SetFileOpStepHook(nullptr);
    ASSERT_EQ(LandedFolder, nullptr) << "the hook did not reach the landing";
    EXPECT_EQ(got.Result, TFileOpResult::Changed) << Reason(got);
    EXPECT_EQ(Contents(folder + "/listed"), "saved meanwhile");
    EXPECT_EQ(Contents(folder + "/other"), "listed");
    EXPECT_EQ(Contents(folder + "/listed.restored"), "swapped in");
    EXPECT_EQ(got.Where, folder + "/listed.restored");
    EXPECT_TRUE(Reason(got).find((folder + "/listed.restored").toStdString()) != std::string::npos)
        << Reason(got);
    EXPECT_TRUE(Names(home.Trash() + "/files").empty());
    EXPECT_TRUE(Names(home.Trash() + "/info").empty()) << "no record of an entry not in the trash";
    if (root) {
        const pid_t child = ::fork();
        if (child == 0) { // its owner reads it where it is
            const bool read = ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                              ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                              ::chdir(folder.constData()) == 0 &&
                              ::close(::open("listed.restored", O_RDONLY)) == 0;
            ::_exit(read ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its owner cannot read it";
    }
}

} // namespace
