// The sweep of what a killed command left, on real files: an entry whose
// private folder's parent was renamed, a put-back killed midway, a volume away
// at the sweep, a record settled in part, a save during the sweep's own
// exchange back, and a private folder others may write by the time it runs.
#include "core/Libspec.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace {

QStringList Swept(const std::function<void(TLeftoverSweep&)>& check = {}) {
    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    if (check) check(next);
    return LeftPaths(next);
}

QByteArray SaveAtLinkReady; // the duplicate an editor saves over just before the link takes its name

// What a killed command took into a private folder beside a user's file:
// a move's take on a volume without RENAME_NOREPLACE (x.txt, "mine", on its
// way to the folder t-<f's name> beside f), or a link's exchange with an
// editor's save made just before it (dup.txt, "SAME").
enum class TKilledAct { Take, Exchange };

void KillWithAnEntryHidden(TKilledAct act, const QByteArray& f, bool interposed) {
    if (act == TKilledAct::Take) {
        const QByteArray t = PathFolder(f) + "/t-" + PathName(f), src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(t, 0700));
        WriteFile(src, "mine");
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
            std::optional<TWithoutNoReplace> without;
            if (interposed) without.emplace();
            TPlacedEntry placed;
            TTargetFolder folder;
            if (!PlaceFile(src, IdentityOf(LStat(src)), placed).Ok() || !folder.Open(t, "", 0700).Ok())
                return;
            MoveEntry(placed, folder.Fd(), "x.txt");
        }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        return;
    }
    WriteFile(f + "/master", "same");
    WriteFile(f + "/dup.txt", "same");
    SaveAtLinkReady = f + "/dup.txt";
    ASSERT_TRUE(RunKilledAfter(
        fsLinkExchanged,
        [&] {
            TPlacedEntry m, placed;
            if (PlaceEntry(f + "/master", m).Ok() && PlaceEntry(f + "/dup.txt", placed).Ok())
                ReplaceEntryWithLink(m, placed, true);
        },
        [](TFileOpStep step) {
            if (step == fsLinkReady) SaveOver(SaveAtLinkReady, "SAME");
        }));
    ASSERT_EQ(LStat(f + "/dup.txt").st_ino, LStat(f + "/master").st_ino) << "the link has the name";
}

// What the killed command took is back under its name in f, and nothing of it is left hidden there.
void ExpectBackIn(TKilledAct act, const QByteArray& f) {
    if (act == TKilledAct::Take) {
        EXPECT_EQ(Contents(f + "/x.txt"), "mine");
    } else {
        EXPECT_EQ(Contents(f + "/dup.txt"), "SAME") << "the save is back under its name";
        EXPECT_EQ(LStat(f + "/master").st_nlink, 1u) << "the link that took the name is gone";
    }
    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
}

// The one private folder in f, and the one entry in it.
void HiddenEntry(const QByteArray& f, QByteArray& folder, QByteArray& entry) {
    const QStringList hidden = HiddenNames(f);
    ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
    folder = QFile::encodeName(hidden[0]);
    const QStringList inside = HeldIn(f + "/" + folder);
    ASSERT_EQ(inside.size(), 1) << inside.join(" ").toStdString();
    entry = QFile::encodeName(inside[0]);
}

// A put-back on a volume without RENAME_NOREPLACE is a link and an unlink: a
// sweep killed between the two leaves the entry under its name and under its
// private name in the private folder, one file. The next sweep takes that for
// the put-back it is: the private name goes, and nothing goes beside the name
// nor is named. On interposed calls, and on a real FUSE volume with hard links
// and no rename with flags.
TEST(SweepTest, APutBackKilledBetweenItsLinkAndItsUnlinkIsFinished) {
    for (bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "a FUSE volume with links and no rename with flags" : "interposed calls");
        if (fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const TDataHome home(d + "/home");
        TLinkTop link(d, fuse);
        ASSERT_TRUE(link.FoldersMade);
        if (!link.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray top = link.Top;
        const QByteArray f = top + "/f";
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(TKilledAct::Take, f, !fuse));
        QByteArray folder, entry;
        ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
        ASSERT_TRUE(RunKilledAfter(fsHandOverLinked, [&] {
            std::optional<TWithoutNoReplace> interposed;
            if (!fuse) interposed.emplace();
            Swept();
        }));
        ASSERT_EQ(LStat(f + "/x.txt").st_ino, LStat(f + "/" + folder + "/" + entry).st_ino)
            << "killed with the entry under both names";
        std::optional<TWithoutNoReplace> interposed;
        if (!fuse) interposed.emplace();
        const QStringList named = Swept();
        EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
        EXPECT_EQ(Contents(f + "/x.txt"), "mine");
        EXPECT_EQ(LStat(f + "/x.txt").st_nlink, 1u) << "a second name of the file stays";
        EXPECT_FALSE(Exists(f + "/x.restored.txt")) << "put beside its own name";
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    }
}

// A FUSE volume mounted at top over backing for a test, unmounted and mounted again at will.
struct TAwayVolume {
    QByteArray Top, Backing;
    std::unique_ptr<TLinkVolume> Volume;
    bool Mount() {
        Volume = std::make_unique<TLinkVolume>(Top, Backing);
        return Volume->Mounted();
    }
};

// The records of two killed commands as one: what a command killed with
// several folders at work leaves.
void JoinRecords(const TDataHome& home) {
    const QStringList records = Records(home);
    ASSERT_EQ(records.size(), 2) << records.join(" ").toStdString();
    const QByteArray second = Contents(QFile::encodeName(records[1]));
    QFile first(records[0]);
    ASSERT_TRUE(first.open(QIODevice::Append));
    ASSERT_EQ(first.write(second), second.size());
    first.close();
    ASSERT_TRUE(QFile::remove(records[1]));
}

// A volume that is away when the next command comes: a private folder of a
// killed command at the volume's root, whose empty mount point still opens,
// or in a folder of the volume, is not taken for gone. Its entry is named
// where it waits, its line is kept, and so it is when another line of the
// same record settles at once (a new record keeps the lines that wait); once
// the volume is back, a later command puts the entry back under its name.
TEST(SweepTest, AnEntryOnAVolumeAwayComesBackWithTheVolume) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        const char* below;   // the folder of the entry below the volume's root
        bool withALocalLine; // the record also holds a line that settles at once
    } cases[] = {
        {"at the volume's root", "", false},
        {"in a folder of the volume", "/f", false},
        {"at the root, its record settled in part", "", true},
        {"in a folder, its record settled in part", "/f", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TAwayVolume v{d + "/top" + tag, d + "/backing" + tag, nullptr};
        ASSERT_TRUE(MakeFolders(v.Top, 0755) && MakeFolders(v.Backing, 0755));
        if (!v.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = v.Top + c.below, local = d + "/local" + tag;
        ASSERT_TRUE(MakeFolders(f + "/t", 0700));
        WriteFile(f + "/x.txt", "mine");
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
            TPlacedEntry placed;
            TTargetFolder folder;
            if (PlaceFile(f + "/x.txt", IdentityOf(LStat(f + "/x.txt")), placed).Ok() &&
                folder.Open(f + "/t", "", 0700).Ok())
                MoveEntry(placed, folder.Fd(), "x.txt");
        }));
        QByteArray folder, entry;
        ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
        if (c.withALocalLine) {
            // Killed with a data home of its own, so that it does not settle the other record first.
            QStringList own;
            {
                const TDataHome other(d + "/other" + tag);
                ASSERT_TRUE(MakeFolders(local, 0755));
                ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(TKilledAct::Take, local, true));
                own = Records(other);
            }
            ASSERT_EQ(own.size(), 1);
            const QStringList records = Records(home);
            ASSERT_EQ(records.size(), 1);
            // Its own name: commands forked from one process may draw the same random names.
            const QByteArray to =
                QFile::encodeName(QFileInfo(records[0]).path() + "/" + QFileInfo(own[0]).fileName() + "0");
            ASSERT_EQ(::rename(QFile::encodeName(own[0]).constData(), to.constData()), 0)
                << std::strerror(errno);
            ASSERT_NO_FATAL_FAILURE(JoinRecords(home));
        }
        v.Volume.reset();
        ASSERT_FALSE(Exists(f + "/" + folder)) << "the volume is still there";
        QString reasons;
        EXPECT_EQ(Swept([&](TLeftoverSweep& next) { reasons = LeftReasons(next); }),
                  QStringList{QFile::decodeName(f + "/" + folder + "/" + entry)})
            << "named where it waits: " << reasons.toStdString();
        if (c.withALocalLine) {
            EXPECT_EQ(Contents(local + "/x.txt"), "mine") << "the line that could settle did";
            EXPECT_TRUE(HiddenNames(local).isEmpty()) << HiddenNames(local).join(" ").toStdString();
        }
        EXPECT_EQ(Records(home).size(), 1) << "the line that waits is dropped";
        ASSERT_TRUE(v.Mount());
        const QStringList later = Swept();
        EXPECT_TRUE(later.isEmpty()) << later.join(" ").toStdString();
        EXPECT_EQ(Contents(f + "/x.txt"), "mine") << "back once the volume is";
        EXPECT_FALSE(Exists(f + "/t/x.txt"));
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    }
}

QByteArray SaveAtExchangeBack; // saved over once when the sweep is about to exchange back

// The sweep's own exchange back of a link's killed exchange checks what comes
// back: an editor's save that takes the name between the sweep's look and its
// exchange goes beside the name, named there, and the version the killed
// command took goes back under the name; nothing stays hidden.
TEST(SweepTest, ASaveDuringTheSweepsExchangeBackGoesBesideTheName) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray f = d + "/f";
    ASSERT_TRUE(MakeFolders(f, 0755));
    ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(TKilledAct::Exchange, f, false));
    SaveAtExchangeBack = f + "/dup.txt";
    SetFileOpStepHook([](TFileOpStep step) {
        if (step != fsLeftoverExchanging || SaveAtExchangeBack.isEmpty()) return;
        SaveOver(SaveAtExchangeBack, "NEWER");
        SaveAtExchangeBack.clear();
    });
    const QStringList named = Swept();
    SetFileOpStepHook(nullptr);
    EXPECT_TRUE(SaveAtExchangeBack.isEmpty()) << "the sweep never came to its exchange";
    EXPECT_EQ(named, QStringList{QFile::decodeName(f + "/dup.restored.txt")});
    EXPECT_EQ(Contents(f + "/dup.restored.txt"), "NEWER");
    EXPECT_EQ(Contents(f + "/dup.txt"), "SAME");
    EXPECT_EQ(LStat(f + "/master").st_nlink, 1u);
    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

QByteArray ExchangedIn; // the folder where another user exchanges their entry "theirs" with dup.txt

// The sweep's own exchange back of a link's killed exchange, where another
// user, who may write the folder (0777, not sticky), exchanged their folder or
// file with the link at the name between the sweep's look and its exchange:
// the user's version goes back under its name and theirs, brought into the
// private folder, goes beside the name, whole, named as another user's folder
// or file, never as what the killed command left.
TEST(SweepTest, AnotherUsersEntryBroughtInByTheExchangeBackIsNamedAsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "their folder" : "their file");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag;
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(TKilledAct::Exchange, f, false));
        ASSERT_EQ(::chmod(f.constData(), 0777), 0);
        ASSERT_TRUE(InFolderAsOther(f, [folder] {
            if (!folder) {
                const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
            }
            if (::mkdir("theirs", 0755) != 0) return false;
            const int fd = ::open("theirs/inside.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::write(fd, "inside", 6) == 6 && ::close(fd) == 0;
        }));
        const struct stat theirs = LStat(f + "/theirs");
        const struct stat inside = LStat(f + "/theirs/inside.txt");
        ExchangedIn = f;
        SetFileOpStepHook([](TFileOpStep step) {
            if (step != fsLeftoverExchanging || ExchangedIn.isEmpty()) return;
            if (InFolderAsOther(ExchangedIn, [] {
                    return ::syscall(SYS_renameat2, AT_FDCWD, "theirs", AT_FDCWD, "dup.txt",
                                     RENAME_EXCHANGE) == 0;
                }))
                ExchangedIn.clear();
        });
        QStringList details;
        const QStringList named = Swept([&](TLeftoverSweep& next) {
            for (const TFileOpStatus& left : next.Left())
                details << UserFileOpDetail(left);
        });
        SetFileOpStepHook(nullptr);
        ASSERT_TRUE(ExchangedIn.isEmpty())
            << "the sweep never came to its exchange, or theirs was not exchanged";
        EXPECT_EQ(Contents(f + "/dup.txt"), "SAME") << "the user's version is not back under its name";
        // Theirs, whole, beside the name in the folder they put it in.
        const QByteArray besideName = f + "/dup.restored.txt";
        EXPECT_EQ(LStat(besideName).st_ino, theirs.st_ino);
        EXPECT_EQ(LStat(besideName).st_uid, kOtherUser);
        if (folder) {
            EXPECT_EQ(QDir(QFile::decodeName(besideName))
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
                      QStringList{"inside.txt"});
            EXPECT_EQ(LStat(besideName + "/inside.txt").st_ino, inside.st_ino);
            EXPECT_EQ(Contents(besideName + "/inside.txt"), "inside");
        } else {
            EXPECT_EQ(Contents(besideName), "theirs");
        }
        EXPECT_EQ(named, QStringList{QFile::decodeName(besideName)});
        ASSERT_EQ(details.size(), 1);
        EXPECT_TRUE(details[0].startsWith(folder ? "another user's folder" : "another user's file"))
            << details[0].toStdString();
        EXPECT_FALSE(details[0].contains("left by")) << details[0].toStdString();
        // Root's: the link the other user moved to their old name is the kept file's, the private folder
        // gone.
        EXPECT_EQ(Contents(f + "/master"), "same");
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    }
}

// A private folder that others may write by the time the sweep comes (made so
// after the kill) may hold anything of theirs: the sweep neither removes nor
// puts back what it holds, and names it where it stays.
TEST(SweepTest, NothingIsTakenOutOfAPrivateFolderOthersMayWrite) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
        SCOPED_TRACE(act == TKilledAct::Take ? "a move's take" : "a link's exchange");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag;
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, f, true));
        QByteArray folder, entry;
        ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
        ASSERT_EQ(::chmod((f + "/" + folder).constData(), 0777), 0);
        const QByteArray at = f + "/" + folder + "/" + entry;
        const QByteArray bytes = Contents(at);
        EXPECT_EQ(Swept(), QStringList{QFile::decodeName(at)});
        EXPECT_EQ(Contents(at), bytes) << "taken out of the folder";
        if (act == TKilledAct::Take) {
            EXPECT_FALSE(Exists(f + "/x.txt"));
        } else {
            EXPECT_EQ(LStat(f + "/dup.txt").st_ino, LStat(f + "/master").st_ino) << "exchanged back";
        }
    }
}

// A root runner's symbolic link is given the duplicate's owner once made,
// before the exchange: where its exchange took the newest version of another
// user's file (saved just before it) and was killed, the next command knows
// the link at the name as the one it made, owner and all, and exchanges it
// back: their version is under its name again, the link gone, nothing named.
TEST(SweepTest, ARootRunnersLinkGivenToTheDuplicatesOwnerIsExchangedBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    const QByteArray f = d + "/f", master = f + "/master", dup = f + "/dup.txt";
    ASSERT_TRUE(MakeFolders(f, 0755));
    WriteFile(master, "same");
    WriteFile(dup, "same");
    ASSERT_EQ(::chown(master.constData(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chown(dup.constData(), kOtherUser, kOtherUser), 0);
    SaveAtLinkReady = dup;
    ASSERT_TRUE(RunKilledAfter(
        fsLinkExchanged,
        [&] {
            TPlacedEntry m, placed;
            if (PlaceEntry(master, m).Ok() && PlaceEntry(dup, placed).Ok())
                ReplaceEntryWithLink(m, placed, false);
        },
        [](TFileOpStep step) {
            if (step != fsLinkReady) return;
            SaveOver(SaveAtLinkReady, "SAME");
            ::lchown(SaveAtLinkReady.constData(), kOtherUser, kOtherUser);
        }));
    ASSERT_TRUE(S_ISLNK(LStat(dup).st_mode)) << "the link does not have the name";
    ASSERT_EQ(LStat(dup).st_uid, kOtherUser);
    const QStringList named = Swept();
    EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
    EXPECT_TRUE(S_ISREG(LStat(dup).st_mode));
    EXPECT_EQ(Contents(dup), "SAME");
    EXPECT_EQ(LStat(dup).st_uid, kOtherUser);
    EXPECT_EQ(Contents(f + "/dup.restored.txt"), "<none>");
    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

// A user who renames the folder of an entry that a killed command took into a
// private folder beside it (f to f-2026) finds the entry back under its name in
// f-2026, whether or not a new f was made since, and the new f as it was; where
// the folder went out of its parent, the entry is left where it is and its line
// waits, named by its private folder as it was made, as found nowhere, never as
// on a volume out of reach, by this command and each later one.
TEST(SweepTest, AnEntryWhosePrivateFoldersParentWasRenamedGoesBackIntoIt) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        const char* to; // where f goes after the kill, below the test's folder
        bool newF;      // a new f is made under the old name
    } cases[] = {
        {"renamed", "/f-2026", false},
        {"renamed, a new folder under its old name", "/f-2026", true},
        {"moved out of its parent", "/elsewhere/f-2026", false},
        {"moved out of its parent, a new folder under its old name", "/elsewhere/f-2026", true},
    };
    int n = 0;
    for (const auto& c : cases)
        for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
            SCOPED_TRACE(std::string(c.name) +
                         (act == TKilledAct::Take ? ", a move's take" : ", a link's exchange"));
            const QByteArray tag = QByteArray::number(n++);
            const QByteArray top = d + "/" + tag, f = top + "/f", to = top + c.to;
            const TDataHome home(d + "/home" + tag);
            ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(PathFolder(to), 0755));
            ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, f, true));
            QByteArray folder, entry;
            ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
            const QByteArray bytes = Contents(f + "/" + folder + "/" + entry);
            ASSERT_EQ(::rename(f.constData(), to.constData()), 0);
            if (c.newF) {
                ASSERT_TRUE(MakeFolders(f, 0755));
                WriteFile(f + "/theirs.txt", "theirs");
            }
            QStringList details;
            const QStringList named = Swept([&](TLeftoverSweep& next) {
                for (const TFileOpStatus& left : next.Left())
                    details << UserFileOpDetail(left);
            });
            const bool renamed = PathFolder(to) == top;
            if (renamed) {
                EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
                ExpectBackIn(act, to);
            } else {
                EXPECT_EQ(named, QStringList{QFile::decodeName(f + "/" + folder)});
                EXPECT_EQ(details.size(), 1);
                for (const QString& detail : details) {
                    EXPECT_TRUE(detail.contains("found neither there nor beside its folder"))
                        << detail.toStdString();
                    EXPECT_FALSE(detail.contains("cannot be reached")) << detail.toStdString();
                }
                EXPECT_EQ(Contents(to + "/" + folder + "/" + entry), bytes) << "touched where it is";
            }
            if (c.newF) {
                const QStringList inNew =
                    QDir(QFile::decodeName(f))
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
                EXPECT_EQ(inNew, QStringList{"theirs.txt"}) << "the new folder changed";
            } else {
                EXPECT_FALSE(Exists(f));
            }
            if (renamed) {
                EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
            } else {
                EXPECT_EQ(Records(home).size(), 1) << "the line of the entry found nowhere is dropped";
            }
            // A later command names again only what is still found nowhere, and moves nothing.
            const QStringList later = Swept();
            EXPECT_EQ(later, renamed ? QStringList() : named) << later.join(" ").toStdString();
            if (!renamed) {
                EXPECT_EQ(Contents(to + "/" + folder + "/" + entry), bytes);
            }
        }
}

// Each file below folder, with its bytes.
std::map<QString, QByteArray> FilesWithBytes(const QByteArray& folder) {
    std::map<QString, QByteArray> files;
    for (const QString& path : FilesBelow(folder))
        files[path] = Contents(QFile::encodeName(path));
    return files;
}

// A user who renames the folder of an entry that a killed command took into a
// private folder beside it (f to f-2026), then copies it with the private
// folder in it, finds the entry back under its name in the folder it came
// from, though the search meets the copy first; the copy keeps what it holds,
// and nothing is named.
TEST(SweepTest, AnEntryGoesBackIntoItsRenamedFolderNotIntoACopyOfIt) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
        SCOPED_TRACE(act == TKilledAct::Take ? "a move's take" : "a link's exchange");
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray top = d + "/" + tag, f = top + "/f", renamed = top + "/f-2026",
                         copy = top + "/f-2026 copy";
        const TDataHome home(d + "/home" + tag);
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, f, true));
        QByteArray folder, entry;
        ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
        const ino_t inode = LStat(f).st_ino;
        ASSERT_EQ(::rename(f.constData(), renamed.constData()), 0);
        ASSERT_EQ(QProcess::execute("cp", {"-a", QFile::decodeName(renamed), QFile::decodeName(copy)}), 0);
        // The copy under the name listed first, whatever order the folder keeps.
        if (ListedBefore(top, "f-2026", "f-2026 copy")) {
            ASSERT_EQ(::renameat2(AT_FDCWD, renamed.constData(), AT_FDCWD, copy.constData(), RENAME_EXCHANGE),
                      0)
                << std::strerror(errno);
        }
        const QByteArray original = LStat(renamed).st_ino == inode ? renamed : copy,
                         other = original == renamed ? copy : renamed;
        ASSERT_EQ(LStat(original).st_ino, inode);
        ASSERT_TRUE(ListedBefore(top, PathName(other), PathName(original)));
        const std::map<QString, QByteArray> copied = FilesWithBytes(other);
        ASSERT_EQ(copied.count(QFile::decodeName(other + "/" + folder + "/" + entry)), 1u);
        const QStringList named = Swept();
        EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
        ExpectBackIn(act, original);
        EXPECT_EQ(FilesWithBytes(other), copied) << "the copy changed";
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    }
}

TLinkVolume* AnswerOnceLeft = nullptr; // the volume whose held looks are answered once the command goes on

// A killed command's record into a FUSE volume that answers, but late: its looks
// held until the command has gone on without the record (half a second without
// an answer), then answered. What the command tells waits for that answer: the
// entry is back under its name and nothing is named as waiting on a volume that
// does not answer.
TEST(SweepTest, AVolumeThatAnswersLateIsNotSaidNotToAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    TAwayVolume v{d + "/top", d + "/backing", nullptr};
    ASSERT_TRUE(MakeFolders(v.Top, 0755) && MakeFolders(v.Backing, 0755));
    if (!v.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    const QByteArray f = v.Top + "/f";
    ASSERT_TRUE(MakeFolders(f, 0755));
    ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(TKilledAct::Take, f, false));
    v.Volume->HoldLookups();
    v.Volume->Watchdog(60000); // a test of code that waits on the mount fails rather than hangs
    AnswerOnceLeft = v.Volume.get();
    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsLeftoverLeftToWorker && AnswerOnceLeft) AnswerOnceLeft->ReleaseHeld();
    });
    std::vector<TFileOpStatus> left;
    {
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        left = next.Left();
    }
    SetFileOpStepHook(nullptr);
    AnswerOnceLeft = nullptr;
    EXPECT_FALSE(v.Volume->FailedByWatchdog()) << "the look was never answered";
    QStringList reasons;
    for (const TFileOpStatus& status : left)
        reasons << UserFileOpDetail(status);
    EXPECT_TRUE(left.empty()) << reasons.join("\n").toStdString();
    ExpectBackIn(TKilledAct::Take, f);
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

// A FUSE volume mounted again on the same backing (the same inode numbers,
// another device number) holds a killed link's private folder, with the link
// still at its temporary name, under its random name: found by its secret, it
// is the folder, but where another user may write it (opened to them since),
// nothing in it is removed or taken, however much it looks like what the record
// notes; the line waits.
TEST(SweepTest, ATemporaryInAFolderFoundByItsNameThatOthersMayWriteStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        mode_t mode;
        bool removed;
    } cases[] = {
        {"the runner's alone", 0700, true},
        {"others may write it", 0777, false},
        {"its group may write it", 0770, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
        TLinkTop top(d + "/v" + tag, true);
        if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = top.Top + "/f", master = f + "/master";
        ASSERT_TRUE(MakeFolders(f, 0755));
        WriteFile(master, "same");
        WriteFile(f + "/dup.txt", "same");
        ASSERT_TRUE(RunKilledAfter(fsLinkMade, [&] { ReplaceWithLink(master, f + "/dup.txt", true); }));
        ASSERT_EQ(LStat(master).st_nlink, 2u) << "the link was not made";
        QByteArray folder, entry;
        ASSERT_NO_FATAL_FAILURE(HiddenEntry(f, folder, entry));
        const QByteArray place = f + "/" + folder;
        ASSERT_EQ(::chmod(place.constData(), c.mode), 0);
        ASSERT_TRUE(top.MountAgain());
        ASSERT_EQ(LStat(place + "/" + entry).st_ino, LStat(master).st_ino);
        Swept();
        if (c.removed) {
            EXPECT_FALSE(Exists(place + "/" + entry));
            EXPECT_EQ(LStat(master).st_nlink, 1u);
        } else {
            EXPECT_TRUE(Exists(place + "/" + entry)) << "taken out of a folder others may write";
            EXPECT_EQ(LStat(master).st_nlink, 2u);
            EXPECT_EQ(HiddenNames(place, {kOwnMarkName}).size(), 1)
                << HiddenNames(place).join(" ").toStdString();
            EXPECT_EQ(Records(home).size(), 1) << "the line is dropped";
        }
        EXPECT_EQ(Contents(master), "same");
        EXPECT_EQ(Contents(f + "/dup.txt"), "same");
    }
}

// Lines of the version before the identities ("device inode kind path"): an
// empty private folder, a temporary file and a hard link's temporary name,
// each still the one noted, are removed.
TEST(SweepTest, ALineOfAnEarlierVersionStillClearsWhatItNotes) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct { const char* kind; } cases[] = {{"folder"}, {"file"}, {"name"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, kind = c.kind;
        ASSERT_TRUE(MakeFolders(f, 0755));
        const QByteArray made = f + "/.corvina-" + (kind == "folder" ? "link" : "tmp") + "-0123456789abcdef";
        if (kind == "folder") {
            ASSERT_EQ(::mkdir(made.constData(), 0700), 0);
        } else if (kind == "file") {
            WriteFile(made, "", 0600, TModeCheck::Checked);
        } else {
            WriteFile(f + "/master", "same", 0644, TModeCheck::Checked);
            ASSERT_EQ(::link((f + "/master").constData(), made.constData()), 0);
        }
        const struct stat st = LStat(made);
        const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                                QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + kind + ' ' +
                                made.toPercentEncoding("/") + '\n';
        const QByteArray records = QFile::encodeName(GetDataFolder()) + "/temporaries";
        ASSERT_TRUE(MakeFolders(records, 0700));
        WriteFile(records + "/.corvina-made-0123456789abcdef", line, 0600, TModeCheck::Checked);
        const QStringList named = Swept();
        EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
        EXPECT_FALSE(Exists(made)) << "what the line notes is left";
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
        if (kind == "name") {
            EXPECT_EQ(LStat(f + "/master").st_nlink, 1u);
            EXPECT_EQ(Contents(f + "/master"), "same");
        }
    }
}

} // namespace
