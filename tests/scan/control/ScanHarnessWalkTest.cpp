// What the walk makes of links and hard links, as the groups of the harness
// show it: a folder inside the scan appears by its real path whatever the
// listing order, a linked folder outside it by the link's path, loops end, and
// two paths of one file are one file.
#include "scan/control/ScanHarness.h"

#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTextStream>

#include <dirent.h>
#include <functional>
#include <set>
#include <unistd.h>
#include <vector>

using namespace nsScan;

namespace {

using TGroupPaths = std::set<std::set<QString>>;

// Makes the parent folders first, so a path deep in a fresh tree can be written; a failed open
// ends only this helper, and the test goes on to report the mismatch.
void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The target is stored as given, so a relative target such as "docs/letters" resolves against the
// link's own folder and not the current directory; the link may be made before its target exists.
void Link(const QString& target, const QString& link) {
    QDir().mkpath(QFileInfo(link).path());
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
}

// Distinct contents of one size, so that the head decides.
QByteArray Text(char c) {
    // For example, Text('a') and Text('b') have the same 64-byte size but differ in every byte, so
    // only files made from one letter can be grouped.
    return QByteArray(64, c);
}

// The folder's names in the order the system lists them.
QStringList Listing(const QString& folder) {
    // Reads with readdir because a QDir listing would be sorted. If the folder cannot be opened,
    // the loop never runs and the list is empty.
    QStringList names;
    DIR* dir = opendir(QFile::encodeName(folder).constData());
    while (dir) {
        const dirent* entry = readdir(dir);
        if (!entry) break;
        const QString name = QFile::decodeName(entry->d_name);
        if (name != "." && name != "..") names << name;
    }
    if (dir) closedir(dir);
    return names;
}

// The groups of an identical scan of root, each as its members' paths relative to base.
TGroupPaths Scan(const QString& root, const QString& base, QString* err = nullptr) {
    // The JSON file lives in a temporary folder that is removed when this returns; the QFile
    // reading it is declared later, so it is destroyed before the folder is.
    QTemporaryDir temp;
    QString out, errors;
    QTextStream o(&out), e(&errors);
    const QString json = temp.path() + "/g.json";
    // EXPECT and not ASSERT, so a failed run still reads whatever groups were written, and the
    // error text is shown with the failure.
    EXPECT_EQ(RunScanHarness({"--crc", "--threads", "4", "--json", json, root}, o, e), 0)
        << errors.toStdString();
    if (err) *err = errors;
    QFile f(json);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    TGroupPaths groups;
    // The output is an array of groups, each an array of member paths. Storing them as sets makes
    // the comparison ignore the order of groups and of members.
    for (const QJsonValue& g : QJsonDocument::fromJson(f.readAll()).array()) {
        std::set<QString> members;
        for (const QJsonValue& m : g.toArray())
            members.insert(QDir(base).relativeFilePath(m.toString()));
        groups.insert(members);
    }
    return groups;
}

} // namespace

TEST(ScanHarnessWalk, LinksShowRealPathsInsideTheScanAndLinkPathsOutsideIt) {
    struct TTree {
        const char* what;
        std::function<void(const QString& root, const QString& outside)> make;
        TGroupPaths groups;
    };
    // Each tree builds root and a sibling "outside" folder and gives the only groups the scan may
    // report. Extra members that come through a link would break the expected sets.
    const std::vector<TTree> trees = {
        {"links to a folder of the scan, listed before and after it",
         [](const QString& root, const QString&) {
             // Five links are made before docs/letters exists and five after it. Their place in
             // the listing is then checked below, because only links listed on both sides of
             // "docs" test both walk orders.
             for (int i = 0; i < 5; ++i)
                 Link("docs/letters", root + "/link" + QString::number(i));
             WriteFile(root + "/docs/letters/a.txt", Text('a'));
             for (int i = 5; i < 10; ++i)
                 Link("docs/letters", root + "/link" + QString::number(i));
             WriteFile(root + "/copy.txt", Text('a'));
             const QStringList listed = Listing(root);
             // If "docs" were missing, indexOf would give -1 and every link would count as after
             // it, so the assert below fails rather than passes.
             const int docs = static_cast<int>(listed.indexOf("docs"));
             bool before = false, after = false;
             for (int i = 0; i < listed.size(); ++i)
                 if (listed[i].startsWith("link")) (i < docs ? before : after) = true;
             ASSERT_TRUE(before && after) << listed.join(' ').toStdString();
         },
         {{"root/copy.txt", "root/docs/letters/a.txt"}}},
        {"a link to a folder outside the scan",
         [](const QString& root, const QString& outside) {
             WriteFile(outside + "/pics/p.txt", Text('b'));
             WriteFile(root + "/b.txt", Text('b'));
             Link(outside + "/pics", root + "/ext");
         },
         {{"root/b.txt", "root/ext/p.txt"}}},
        {"links inside a linked folder: further out, back in, and to its own subfolder",
         [](const QString& root, const QString& outside) {
             WriteFile(outside + "/pics/p.txt", Text('b'));
             WriteFile(root + "/b.txt", Text('b'));
             Link(outside + "/pics", root + "/ext");
             WriteFile(outside + "/more/m.txt", Text('c'));
             WriteFile(root + "/c.txt", Text('c'));
             // A link outside the scan that leads further out. Its file is expected under the path
             // of the link chain, root/ext/deeper.
             Link(outside + "/more", outside + "/pics/deeper");
             WriteFile(root + "/docs/d.txt", Text('d'));
             WriteFile(outside + "/pics/sub/s.txt", Text('d'));
             // This link leads back into root. docs/d.txt is expected only by its real path, with
             // no root/ext/home member.
             Link(root + "/docs", outside + "/pics/home");
             // A relative link to pics' own subfolder. s.txt is expected once, as
             // root/ext/sub/s.txt, and never through alias.
             Link("sub", outside + "/pics/alias");
         },
         {{"root/b.txt", "root/ext/p.txt"},
          {"root/c.txt", "root/ext/deeper/m.txt"},
          {"root/docs/d.txt", "root/ext/sub/s.txt"}}},
        {"loops inside and outside the scan",
         [](const QString& root, const QString& outside) {
             WriteFile(root + "/x/y/f.txt", Text('e'));
             WriteFile(root + "/e.txt", Text('e'));
             // From x/y, "../.." is root itself, and "." from x is x. Both are loops, and the scan
             // must still end and list each file once.
             Link("../..", root + "/x/y/up");
             Link(".", root + "/x/self");
             WriteFile(outside + "/o/g.txt", Text('f'));
             WriteFile(root + "/f.txt", Text('f'));
             Link(outside + "/o", root + "/ol");
             // This link from o leads to o again, a loop that is reached only through the link ol.
             Link("../o", outside + "/o/back");
         },
         {{"root/e.txt", "root/x/y/f.txt"}, {"root/f.txt", "root/ol/g.txt"}}},
    };
    for (const TTree& tree : trees) {
        SCOPED_TRACE(tree.what);
        TTestLog log;
        // Each tree gets a fresh temporary folder, so files from one tree cannot join another
        // tree's groups.
        QTemporaryDir dir;
        const QString root = dir.path() + "/root", outside = dir.path() + "/outside";
        QDir().mkpath(root);
        tree.make(root, outside);
        EXPECT_EQ(Scan(root, dir.path()), tree.groups);
    }
}

// Two hard links of one file and a copy: one pair, the copy and the link met
// first; the other link is logged as a path of that file.
TEST(ScanHarnessWalk, PathsOfOneFileAreOneFile) {
    TTestLog log;
    QTemporaryDir dir;
    const QString root = dir.path() + "/root";
    WriteFile(root + "/a.txt", Text('h'));
    // b.txt becomes a second name of a.txt's file and is not a copy, so the scan must not pair
    // them with each other.
    ASSERT_EQ(
        link(QFile::encodeName(root + "/a.txt").constData(), QFile::encodeName(root + "/b.txt").constData()),
        0);
    WriteFile(root + "/copy/c.txt", Text('h'));
    const TGroupPaths groups = Scan(root, dir.path());
    ASSERT_EQ(groups.size(), 1u);
    const std::set<QString> group = *groups.begin();
    ASSERT_EQ(group.size(), 2u);
    EXPECT_TRUE(group.count("root/copy/c.txt"));
    // Which name is met first depends on the listing order. The test takes the name that is in the
    // group as first, and the other as the one logged.
    const bool aFirst = group.count("root/a.txt") != 0;
    EXPECT_TRUE(aFirst || group.count("root/b.txt"));
    const QString first = root + (aFirst ? "/a.txt" : "/b.txt"),
                  other = root + (aFirst ? "/b.txt" : "/a.txt");
    const QStringList entries = log.Entries();
    // The other name must appear in exactly one log entry that carries that message together with
    // both full paths, separated by two spaces.
    EXPECT_EQ(entries.filter("Link of a file already found")
                  .filter("Filename=" + other + "  Same file as=" + first)
                  .size(),
              1);
}
