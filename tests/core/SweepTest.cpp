// The sweep of what a killed command left, on real files: an entry whose
// private folder's parent was renamed, a put-back killed midway, a volume away
// at the sweep, a record settled in part, a save during the sweep's own
// exchange back, and a private folder others may write by the time it runs.
#include "core/EntryMove.h"
#include "core/FileOps.h"
#include "core/LeftoverSweep.h"
#include "core/LinkReplace.h"
#include "core/ReasonTexts.h"
#include "tests/core/DataHome.h"
#include "tests/core/KilledAfterStep.h"
#include "tests/core/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace {

void WriteFile(const QByteArray& path, const QByteArray& data, mode_t mode = 0644) {
    QFile f(QFile::decodeName(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ::chmod(path.constData(), mode);
}

// The bytes at path through links; "<none>" when nothing is there.
QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    if (!f.open(QIODevice::ReadOnly)) return "<none>";
    return f.readAll();
}

bool Exists(const QByteArray& path) {
    struct stat st {};
    return ::lstat(path.constData(), &st) == 0;
}

struct stat LStat(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return st;
}

QStringList HiddenNames(const QByteArray& folder) {
    return QDir(QFile::decodeName(folder))
        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

// The records killed commands left in the data home.
QStringList Records(const TDataHome& home) {
    QStringList left;
    for (QDirIterator it(QFile::decodeName(home.Home), QDir::Files | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
         it.hasNext();)
        left << it.next();
    return left.filter("/.corvina-made-");
}

// The entries named by a sweep: the paths each reason gives.
QStringList LeftPaths(const TLeftoverSweep& command) {
    QStringList paths;
    for (const TFileOpStatus& left : command.Left())
        paths << QFile::decodeName(left.Where);
    return paths;
}

QStringList Swept(const std::function<void(TLeftoverSweep&)>& check = {}) {
    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    if (check) check(next);
    return LeftPaths(next);
}

// An editor's save over path: a new file renamed over it.
void SaveOver(const QByteArray& path, const QByteArray& bytes) {
    const QByteArray swap = path + ".swp";
    WriteFile(swap, bytes);
    ASSERT_EQ(::rename(swap.constData(), path.constData()), 0);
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
            if (!PlaceFile(src, IdentityOf(LStat(src)), placed).Ok() || !folder.Open(t, "", 0700).Ok()) return;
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

// The one private folder in f, and the one entry in it.
void HiddenEntry(const QByteArray& f, QByteArray& folder, QByteArray& entry) {
    const QStringList hidden = HiddenNames(f);
    ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
    folder = QFile::encodeName(hidden[0]);
    const QStringList inside = QDir(QFile::decodeName(f + "/" + folder))
                                   .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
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
        std::unique_ptr<TLinkVolume> volume;
        QByteArray top = d;
        if (fuse) {
            ASSERT_TRUE(MakeFolders(d + "/mnt", 0755) && MakeFolders(d + "/backing", 0755));
            volume = std::make_unique<TLinkVolume>(d + "/mnt", d + "/backing");
            if (!volume->Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            top = d + "/mnt";
        }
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

} // namespace
