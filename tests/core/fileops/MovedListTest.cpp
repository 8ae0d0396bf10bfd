#include "core/fileops/MovedList.h"

#include "core/FileLock.h"
#include "core/fileops/FileOps.h"

#include "TestSupport.h"
#include "tests/support/LockHolder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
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
    // A note of a path alone, as a list written before identities holds it.
    TMovedNote note(const QByteArray& relative) const {
        return NoteMovedFile(folder(), TMovedFile(folder() + "/" + relative));
    }
    QList<TMovedFile> listedFiles() const {
        QList<TMovedFile> entries;
        EXPECT_TRUE(SweepMovedFiles(folder(), [&](const TMovedFile& entry) {
            entries << entry;
            return true;
        }));
        return entries;
    }
    QList<QByteArray> listed() const {
        QList<QByteArray> paths;
        for (const TMovedFile& entry : listedFiles())
            paths << entry.Path;
        return paths;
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
        EXPECT_EQ(NoteMovedFile(folder(), TMovedFile(c.path)), TMovedNote::Outside) << c.path.constData();
    EXPECT_EQ(NoteMovedFile("relative", TMovedFile("relative/a.jpg")), TMovedNote::Outside);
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
    int unread = -1;
    {
        const TFd dir(::open(folder().constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(SweepMovedFiles(
                        dir.Get(), folder(),
                        [&](const TMovedFile& entry) {
                            seen.push_back(entry.Path);
                            return entry.Path != "a";
                        },
                        &unread)
                        .Ok());
    }
    EXPECT_EQ(seen, (std::vector<QByteArray>{"a", "b/c"}));
    EXPECT_EQ(unread, 2) << "the entries that name nothing inside, counted";
    EXPECT_EQ(listBytes(), QByteArray("b/c\0", 4));
    // Nothing kept: no list is left; a folder without a list sweeps nothing.
    ASSERT_TRUE(SweepMovedFiles(folder(), [](const TMovedFile&) { return false; }));
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + kMovedListName));
    int calls = 0;
    EXPECT_TRUE(SweepMovedFiles(folder(), [&](const TMovedFile&) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + kMovedListName));
}

// A note that waits while a sweep rewrites the list lands in the new list.
TEST_F(MovedList, ANoteDuringASweepIsNotLost) {
    for (const char* name : {"kept.jpg", "gone.jpg"})
        ASSERT_EQ(note(name), TMovedNote::Noted);
    std::promise<void> sweeping;
    std::future<TMovedNote> noted;
    ASSERT_TRUE(SweepMovedFiles(folder(), [&](const TMovedFile& entry) {
        if (entry.Path == "kept.jpg") {
            // The note starts while this sweep holds the list, and waits for it.
            noted = std::async(std::launch::async, [&] { return note("late.jpg"); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(noted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
        return entry.Path == "kept.jpg";
    }));
    EXPECT_EQ(noted.get(), TMovedNote::Noted);
    EXPECT_EQ(listed(), (QList<QByteArray>{"kept.jpg", "late.jpg"}));
}

TEST_F(MovedList, AListThatCannotBeOpenedIsLoggedAndReported) {
    QDir().mkpath(dir.path() + "/" + kMovedListName); // a folder where the list should be
    EXPECT_EQ(note("a.jpg"), TMovedNote::Failed);
    int calls = 0;
    EXPECT_FALSE(SweepMovedFiles(folder(), [&](const TMovedFile&) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(log.Entries().filter("list cannot be opened").size(), 2);
}

// A command's files go in one note: repeats (within it and against the list) once,
// in the command's order, after the whole entries already listed.
TEST_F(MovedList, ACommandsFilesAreNotedOnceInOrder) {
    setList(QByteArray("a\0b\0c/cut", 9));
    const QByteArray f = folder();
    std::vector<TMovedFile> moved;
    for (const QByteArray& path :
         {f + "/x", f + "/a", f + "/y/z", f + "/x", QByteArray("/elsewhere/q"), f + "/y/z", f + "/b"})
        moved.emplace_back(path);
    EXPECT_TRUE(NoteMovedFiles(f, moved).Ok());
    EXPECT_EQ(listBytes(), QByteArray("a\0b\0x\0y/z\0", 10));
    // Nothing new: the list is not written.
    EXPECT_TRUE(NoteMovedFiles(f, {TMovedFile(f + "/a"), TMovedFile(f + "/x")}).Ok());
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
        EXPECT_TRUE(NoteMovedFiles(folder(), {TMovedFile(folder() + "/four")}).Ok());
        want << "four";
        EXPECT_EQ(listed(), want);
    }
}

// A command notes each file as it lands, keeping the list open between its
// notes; between two of them the list is changed by another note, a sweep, a
// killed note or the user. The next note still lands in the list the folder
// names, after its whole entries, and names each path once.
TEST_F(MovedList, ACommandsNotesFollowTheListBetweenThem) {
    const QByteArray f = folder();
    const struct {
        const char* name;
        std::function<void()> between;
        QList<QByteArray> want;
    } cases[] = {
        {"another note appends",
         [&] { ASSERT_EQ(note("other"), TMovedNote::Noted); },
         {"first", "other", "second"}},
        {"another note appends the same path",
         [&] { ASSERT_EQ(note("second"), TMovedNote::Noted); },
         {"first", "second"}},
        {"a sweep rewrites the list",
         [&] {
             ASSERT_EQ(note("swept"), TMovedNote::Noted);
             ASSERT_TRUE(SweepMovedFiles(f, [](const TMovedFile& e) { return e.Path != "swept"; }));
         },
         {"first", "second"}},
        {"a sweep removes the list",
         [&] { ASSERT_TRUE(SweepMovedFiles(f, [](const TMovedFile&) { return false; })); },
         {"second"}},
        {"a killed note leaves a cut entry",
         [&] {
             QFile list(dir.path() + "/" + kMovedListName);
             ASSERT_TRUE(list.open(QIODevice::Append));
             list.write("cut/sh");
         },
         {"first", "second"}},
        {"the list is cut shorter", [&] { setList(QByteArray("a\0", 2)); }, {"a", "second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.path() + "/" + kMovedListName);
        TMovedListNotes notes(f);
        ASSERT_TRUE(notes.Note({TMovedFile(f + "/first")}).Ok());
        c.between();
        ASSERT_TRUE(notes.Note({TMovedFile(f + "/second")}).Ok());
        EXPECT_EQ(listed(), c.want);
        EXPECT_EQ(listBytes().count('\0'), c.want.size());
    }
}

// Another process holds the list's lock: the note and the sweep give up after
// the bound (or at once when cancelled), with the reason, and change nothing.
TEST_F(MovedList, ALockHeldElsewhereRefusesTheStep) {
    ASSERT_EQ(note("a.jpg"), TMovedNote::Noted);
    const TLockHolder held(folder() + "/" + kMovedListName);
    ASSERT_TRUE(held.Holding);
    const TMovedListStatus busy = NoteMovedFiles(folder(), {TMovedFile(folder() + "/b.jpg")});
    EXPECT_EQ(busy.Result, TMovedListResult::Busy);
    EXPECT_TRUE(MovedListReason(busy).contains("another process holds its lock"));
    std::atomic<bool> cancel{true};
    {
        const TFileLockCancelScope scope(&cancel);
        int calls = 0;
        const TFd dir(::open(folder().constData(), O_PATH | O_DIRECTORY));
        EXPECT_EQ(
            SweepMovedFiles(dir.Get(), folder(), [&](const TMovedFile&) { return ++calls, false; }).Result,
            TMovedListResult::Cancelled);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_EQ(listBytes(), QByteArray("a.jpg\0", 6));
    EXPECT_TRUE(HasEntry(log.Entries(), {"list cannot be opened", "busy"}));
}

// Each entry keeps the identity the move left, in a head that an older reader
// takes for an absolute path (which names nothing inside the folder); a path
// moved to again takes the later identity, and a sweep writes it once.
TEST_F(MovedList, EntriesKeepTheIdentityTheMoveLeft) {
    const TMovedIdentity first{2049, 131, 15, 1700000000, 123456789};
    const TMovedIdentity later{2049, 977, 4, -5, 0};
    const QByteArray path = folder() + "/sub/a b.jpg";
    ASSERT_EQ(NoteMovedFile(folder(), TMovedFile(path, first)), TMovedNote::Noted);
    const QByteArray firstEntry("/2049 131 15 1700000000 123456789/sub/a b.jpg\0", 46);
    EXPECT_EQ(listBytes(), firstEntry);
    // The same file again writes nothing; another file at that name since is noted after it.
    EXPECT_TRUE(NoteMovedFiles(folder(), {TMovedFile(path, first)}).Ok());
    EXPECT_EQ(listBytes(), firstEntry);
    EXPECT_TRUE(NoteMovedFiles(folder(), {TMovedFile(path, later), TMovedFile(folder() + "/old.jpg")}).Ok());
    EXPECT_EQ(listBytes(), firstEntry + QByteArray("/2049 977 4 -5 0/sub/a b.jpg\0old.jpg\0", 37));
    const QList<TMovedFile> files = listedFiles();
    ASSERT_EQ(files.size(), 2);
    EXPECT_EQ(files[0].Path, "sub/a b.jpg");
    EXPECT_TRUE(files[0].Known);
    EXPECT_EQ(files[0].Identity, later);
    EXPECT_EQ(files[1].Path, "old.jpg");
    EXPECT_FALSE(files[1].Known);
    EXPECT_EQ(listBytes(), QByteArray("/2049 977 4 -5 0/sub/a b.jpg\0old.jpg\0", 37));

    // The identity of a file as its lstat shows it; an empty lstat gives none.
    struct stat st {};
    ASSERT_EQ(::lstat(folder().constData(), &st), 0);
    const TMovedFile of = MovedFileOf(folder(), st);
    EXPECT_TRUE(of.Known);
    EXPECT_EQ(of.Identity, (TMovedIdentity{static_cast<std::uint64_t>(st.st_dev), st.st_ino,
                                           static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec,
                                           st.st_mtim.tv_nsec}));
    const struct stat none {};
    EXPECT_FALSE(MovedFileOf(folder(), none).Known);
}

// An entry whose head cannot be read, or that a write cut short, names nothing:
// it is dropped, and the whole entries around it are read.
TEST_F(MovedList, AnEntryWhoseHeadCannotBeReadIsDropped) {
    const struct {
        const char* what;
        QByteArray entry;
    } cases[] = {
        {"four fields", QByteArray("/1 2 3 4/a\0", 11)},
        {"six fields", QByteArray("/1 2 3 4 5 6/a\0", 15)},
        {"a letter", QByteArray("/1 2 x 4 5/a\0", 13)},
        {"a negative size", QByteArray("/1 2 -3 4 5/a\0", 14)},
        {"a sign alone", QByteArray("/1 2 3 - 5/a\0", 13)},
        {"nanoseconds of a whole second", QByteArray("/1 2 3 4 1000000000/a\0", 22)},
        {"a field past 64 bits", QByteArray("/1 2 99999999999999999999 4 5/a\0", 32)},
        {"seconds past 63 bits", QByteArray("/1 2 3 9999999999999999999 5/a\0", 31)},
        {"two blanks", QByteArray("/1  2 3 4 5/a\0", 14)},
        {"no end of its head", QByteArray("/1 2 3 4 5\0", 11)},
        {"a path that leaves the folder", QByteArray("/1 2 3 4 5/../a\0", 16)},
        {"no path", QByteArray("/1 2 3 4 5/\0", 12)},
        {"an absolute path after the head", QByteArray("/1 2 3 4 5//etc/passwd\0", 23)},
        {"the list itself", QByteArray("/1 2 3 4 5/.corvina-moved\0", 26)},
        {"cut in its head", QByteArray("/1 2 3")},
        {"cut in its path", QByteArray("/1 2 3 4 5/ok.jp")},
    };
    const QByteArray whole("/1 2 3 -4 5/ok\0", 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A cut entry is the last one: a note cuts it off before it appends.
        setList(c.entry.endsWith('\0') ? c.entry + whole + c.entry : whole + c.entry);
        const QList<TMovedFile> files = listedFiles();
        EXPECT_EQ(files.size(), 1);
        if (files.size() != 1) continue;
        EXPECT_EQ(files[0].Path, "ok");
        EXPECT_EQ(files[0].Identity, (TMovedIdentity{1, 2, 3, -4, 5}));
    }
}

// A file of the user's at the list's name that holds no entry is no list: a note
// never writes to it nor cuts it, a sweep never removes it, and both say why. An
// empty file, as a note that was killed leaves it, takes the next note's entries.
TEST_F(MovedList, AFileThatHoldsNoEntryIsNoList) {
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"a text of the user's", "my notes, no list\n"},
        {"only names of nothing inside", QByteArray("../x\0/etc/passwd\0", 17)},
        {"an entry cut short alone", "/1 2 3 4 5/a.j"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setList(c.bytes);
        const TMovedListStatus noted = NoteMovedFiles(folder(), {TMovedFile(folder() + "/a.jpg")});
        EXPECT_EQ(noted.Result, TMovedListResult::Unsafe);
        EXPECT_TRUE(MovedListReason(noted).contains("holds no entry"))
            << MovedListReason(noted).toStdString();
        EXPECT_EQ(listBytes(), c.bytes);
        int calls = 0;
        EXPECT_FALSE(SweepMovedFiles(folder(), [&](const TMovedFile&) { return ++calls, false; }));
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(listBytes(), c.bytes);
        EXPECT_TRUE(QFile::exists(dir.path() + "/" + kMovedListName));
    }
    EXPECT_TRUE(HasEntry(log.Entries(), {"is no list", "holds no entry"}));
    setList("");
    EXPECT_FALSE(SweepMovedFiles(folder(), [](const TMovedFile&) { return false; }));
    EXPECT_TRUE(QFile::exists(dir.path() + "/" + kMovedListName));
    EXPECT_EQ(note("a.jpg"), TMovedNote::Noted);
    EXPECT_EQ(listed(), QList<QByteArray>{"a.jpg"});
}
