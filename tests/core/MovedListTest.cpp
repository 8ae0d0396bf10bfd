#include "core/MovedList.h"

#include "core/FileLock.h"
#include "core/FileOps.h"

#include "TestSupport.h"
#include "tests/support/LockHolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <thread>

namespace {

class MovedList : public ::testing::Test {
protected:
    QByteArray folder() const { return QFile::encodeName(dir.path()); }
    QByteArray listBytes() const {
        QFile f(dir.path() + "/" + kMovedListName);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void setList(const QByteArray& bytes) const {
        QFile f(dir.path() + "/" + kMovedListName);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    TMovedNote note(const QByteArray& relative) const {
        return NoteMovedFile(folder(), folder() + "/" + relative);
    }
    QList<QByteArray> listed() const {
        QList<QByteArray> entries;
        EXPECT_TRUE(SweepMovedFiles(folder(), [&](const QByteArray& entry) {
            entries << entry;
            return true;
        }));
        return entries;
    }
    TTestLog log{3};
    QTemporaryDir dir;
};

} // namespace

TEST_F(MovedList, NotesPathsInsideTheFolderOnceAndInOrder) {
    EXPECT_EQ(note("home/u/b.jpg"), TMovedNote::Noted);
    EXPECT_EQ(note("a.jpg"), TMovedNote::Noted);
    EXPECT_EQ(note("home/u/b.jpg"), TMovedNote::Noted);
    // Bytes that are not UTF-8 and names with a line break are names like any other.
    const QByteArray odd("x\xff\ny.jpg");
    EXPECT_EQ(note(odd), TMovedNote::Noted);
    EXPECT_EQ(listed(), (QList<QByteArray>{"home/u/b.jpg", "a.jpg", odd}));

    const struct {
        QByteArray path;
    } outside[] = {{QFile::encodeName(dir.path()) + "-other/a.jpg"},
                   {folder()},
                   {folder() + "/"},
                   {folder() + "/../a.jpg"},
                   {folder() + "/b/./a.jpg"},
                   {folder() + "//a.jpg"},
                   {folder() + "/" + kMovedListName},
                   {"/etc/passwd"}};
    for (const auto& c : outside)
        EXPECT_EQ(NoteMovedFile(folder(), c.path), TMovedNote::Outside) << c.path.constData();
    EXPECT_EQ(NoteMovedFile("relative", "relative/a.jpg"), TMovedNote::Outside);
    EXPECT_EQ(listed().size(), 3);
}

// A process killed in the middle of a note leaves an entry without its end: it is
// never read, and the next note does not grow it into another name.
TEST_F(MovedList, ACutShortEntryIsDroppedAndNotJoined) {
    setList(QByteArray("a.jpg\0home/u/b", 14));
    EXPECT_EQ(note(".jpg"), TMovedNote::Noted);
    EXPECT_EQ(listBytes(), QByteArray("a.jpg\0.jpg\0", 11));
    setList(QByteArray("a.jpg\0home/u/b", 14));
    EXPECT_EQ(listed(), QList<QByteArray>{"a.jpg"});
}

TEST_F(MovedList, SweepKeepsWhatItIsToldAndDropsForeignEntries) {
    setList(QByteArray("a\0../x\0/etc/passwd\0b/c\0a\0", 26));
    std::vector<QByteArray> seen;
    ASSERT_TRUE(SweepMovedFiles(folder(), [&](const QByteArray& entry) {
        seen.push_back(entry);
        return entry != "a";
    }));
    EXPECT_EQ(seen, (std::vector<QByteArray>{"a", "b/c"}));
    EXPECT_EQ(listBytes(), QByteArray("b/c\0", 4));
    // Nothing kept: no list is left; a folder without a list sweeps nothing.
    ASSERT_TRUE(SweepMovedFiles(folder(), [](const QByteArray&) { return false; }));
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + kMovedListName));
    int calls = 0;
    EXPECT_TRUE(SweepMovedFiles(folder(), [&](const QByteArray&) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + kMovedListName));
}

// A note that waits while a sweep rewrites the list lands in the new list.
TEST_F(MovedList, ANoteDuringASweepIsNotLost) {
    for (const char* name : {"kept.jpg", "gone.jpg"})
        ASSERT_EQ(note(name), TMovedNote::Noted);
    std::promise<void> sweeping;
    std::future<TMovedNote> noted;
    ASSERT_TRUE(SweepMovedFiles(folder(), [&](const QByteArray& entry) {
        if (entry == "kept.jpg") {
            // The note starts while this sweep holds the list, and waits for it.
            noted = std::async(std::launch::async, [&] { return note("late.jpg"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(noted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
        return entry == "kept.jpg";
    }));
    EXPECT_EQ(noted.get(), TMovedNote::Noted);
    EXPECT_EQ(listed(), (QList<QByteArray>{"kept.jpg", "late.jpg"}));
}

TEST_F(MovedList, AListThatCannotBeOpenedIsLoggedAndReported) {
    QDir().mkpath(dir.path() + "/" + kMovedListName); // a folder where the list should be
    EXPECT_EQ(note("a.jpg"), TMovedNote::Failed);
    int calls = 0;
    EXPECT_FALSE(SweepMovedFiles(folder(), [&](const QByteArray&) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.Entries().filter("list cannot be opened").size(), 2);
}

// A command's files go in one note: repeats (within it and against the list) once,
// in the command's order, after the whole entries already listed.
TEST_F(MovedList, ACommandsFilesAreNotedOnceInOrder) {
    setList(QByteArray("a\0b\0c/cut", 9));
    const QByteArray f = folder();
    const std::vector<QByteArray> moved = {f + "/x",       f + "/a",   f + "/y/z", f + "/x",
                                           "/elsewhere/q", f + "/y/z", f + "/b"};
    EXPECT_TRUE(NoteMovedFiles(f, moved).Ok());
    EXPECT_EQ(listBytes(), QByteArray("a\0b\0x\0y/z\0", 10));
    // Nothing new: the list is not written.
    EXPECT_TRUE(NoteMovedFiles(f, {f + "/a", f + "/x"}).Ok());
    EXPECT_EQ(listBytes(), QByteArray("a\0b\0x\0y/z\0", 10));
    EXPECT_TRUE(NoteMovedFiles(f, {}).Ok());
    EXPECT_EQ(HasEntry(log.Entries(), {"outside the storage folder", "/elsewhere/q"}), true);
}

// A note killed at any byte of its append leaves the whole entries before the
// cut, and the next note neither reads nor grows the cut one.
TEST_F(MovedList, ANoteCutAtAnyByteLeavesWholeEntries) {
    const QByteArray appended("one\0two/three\0", 14);
    for (qsizetype cut = 0; cut <= appended.size(); ++cut) {
        SCOPED_TRACE(cut);
        setList(QByteArray("a\0", 2) + appended.left(cut));
        QList<QByteArray> want{"a"};
        if (cut >= 4) want << "one";
        if (cut >= 14) want << "two/three";
        EXPECT_TRUE(NoteMovedFiles(folder(), {folder() + "/four"}).Ok());
        want << "four";
        EXPECT_EQ(listed(), want);
    }
}

// Another process holds the list's lock: the note and the sweep give up after
// the bound (or at once when cancelled), with the reason, and change nothing.
TEST_F(MovedList, ALockHeldElsewhereRefusesTheStep) {
    ASSERT_EQ(note("a.jpg"), TMovedNote::Noted);
    const TLockHolder held(folder() + "/" + kMovedListName);
    ASSERT_TRUE(held.Holding);
    const TMovedListStatus busy = NoteMovedFiles(folder(), {folder() + "/b.jpg"});
    EXPECT_EQ(busy.Result, TMovedListResult::Busy);
    EXPECT_TRUE(MovedListReason(busy).contains("another process holds its lock"));
    std::atomic<bool> cancel{true};
    {
        const TFileLockCancelScope scope(&cancel);
        int calls = 0;
        const TFd dir(::open(folder().constData(), O_PATH | O_DIRECTORY));
        EXPECT_EQ(
            SweepMovedFiles(dir.Get(), folder(), [&](const QByteArray&) { return ++calls, false; }).Result,
            TMovedListResult::Cancelled);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(listBytes(), QByteArray("a.jpg\0", 6));
    EXPECT_TRUE(HasEntry(log.Entries(), {"list cannot be opened", "busy"}));
}
