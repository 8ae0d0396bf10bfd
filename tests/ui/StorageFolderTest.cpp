#include "ui/StorageFolder.h"

#include "core/Libspec.h"
#include "core/MovedList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

class StorageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(dir.path() + "/data");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
        folder = dir.path() + "/store";
        QDir().mkpath(folder);
    }
    void write(const QString& path, const QByteArray& bytes = "x") {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Notes a file of the folder as the grid's move does.
    bool note(const QString& name) const {
        return NoteMovedFile(QFile::encodeName(folder), QFile::encodeName(folder + "/" + name)) ==
               TMovedNote::Noted;
    }
    int trashed() const {
        return int(QDir(dir.path() + "/data/Trash/files").entryList(QDir::Files | QDir::System).size());
    }
    QTemporaryDir dir;
    QString folder;
};

TEST_F(StorageFolder, TrashesOnlyTheListedFilesItsOwnerMayWrite) {
    for (const char* name : {"a.jpg", "b.jpg", "ro.jpg", "other.jpg"})
        write(folder + "/" + name);
    // The move recreates a file's folders below the storage folder.
    QDir().mkpath(folder + "/sub");
    write(folder + "/sub/c.jpg");
    write(folder + "/sub/d.jpg");
    QFile::setPermissions(folder + "/ro.jpg", QFile::ReadOwner | QFile::ReadGroup);
    for (const char* name : {"a.jpg", "b.jpg", "ro.jpg", "sub/d.jpg"})
        ASSERT_TRUE(note(name));

    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_TRUE(r.FolderFound);
    EXPECT_FALSE(r.ListFailed);
    EXPECT_EQ(r.Trashed, 3);
    EXPECT_EQ(r.Tried, 4);
    EXPECT_EQ(trashed(), 3);
    EXPECT_FALSE(QFile::exists(folder + "/a.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/b.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/sub/d.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/ro.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/other.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/sub/c.jpg"));
    // The file that stayed stays listed; the next run tries it alone.
    const TEmptyResult again = EmptyStorageFolder(folder);
    EXPECT_EQ(again.Tried, 1);
    EXPECT_EQ(again.Trashed, 0);
}

TEST_F(StorageFolder, AListedLinkGoesItsTargetStays) {
    write(dir.path() + "/target.jpg", "keep");
    ASSERT_TRUE(QFile::link(dir.path() + "/target.jpg", folder + "/link.jpg"));
    ASSERT_TRUE(note("link.jpg"));
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_FALSE(QFileInfo(folder + "/link.jpg").isSymLink());
    QFile target(dir.path() + "/target.jpg");
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "keep");
}

TEST_F(StorageFolder, ListedNamesOutsideTheFolderAreIgnored) {
    write(dir.path() + "/outside.jpg");
    QFile list(folder + "/" + kMovedListName);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(QByteArray("../outside.jpg\0", 15) + QFile::encodeName(dir.path()) + "/outside.jpg" +
               QByteArray("\0..\0.\0", 6));
    list.close();
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 0);
    EXPECT_TRUE(QFile::exists(dir.path() + "/outside.jpg"));
}

// A listed path that a link among its folders leads out of the storage folder is dropped, untouched.
TEST_F(StorageFolder, AListedPathThroughALinkedFolderStays) {
    QDir().mkpath(dir.path() + "/elsewhere");
    write(dir.path() + "/elsewhere/x.jpg");
    write(folder + "/y.jpg");
    ASSERT_TRUE(note("sub/x.jpg"));
    ASSERT_TRUE(note("y.jpg"));
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", folder + "/sub"));
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 1);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_TRUE(QFile::exists(dir.path() + "/elsewhere/x.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/y.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/" + kMovedListName)); // nothing left listed
}

TEST_F(StorageFolder, AListThatCannotBeReadIsReportedAndNothingGoes) {
    write(folder + "/a.jpg");
    QDir().mkpath(folder + "/" + kMovedListName);
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_TRUE(r.FolderFound);
    EXPECT_TRUE(r.ListFailed);
    EXPECT_EQ(r.Tried, 0);
    EXPECT_TRUE(QFile::exists(folder + "/a.jpg"));
}

TEST_F(StorageFolder, AMissingFolderIsNotFound) {
    EXPECT_FALSE(EmptyStorageFolder(dir.path() + "/none").FolderFound);
}

TEST_F(StorageFolder, RefusedFolders) {
    const QString data = GetDataFolder();
    for (const QString& path :
         {QString(), QString("  "), QString("relative/store"), QString("/"), QString("/tmp"),
          QString("/home/"), QDir::homePath(), data, QCoreApplication::applicationDirPath()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_NE(RefusedStorageFolder(path), 0);
    }
    EXPECT_EQ(RefusedStorageFolder(folder), 0);
}

} // namespace
