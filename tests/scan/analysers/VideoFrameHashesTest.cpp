/*
 * Tests of RetreiveVideoData against a real table pair in a temporary folder, with a fake reader
 * that serves synthetic frame tables. Each test builds a TVideoDB, then a TVideoScan over it, adds
 * items and usually calls Start, which reads or creates rows and maps FileIds; only then does it
 * decode. The checks cover frame rows, the stored details, the reader's call count and whether the
 * item's row lock was released.
 */
#include "VideoAnalyserTestSupport.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <thread>

namespace {

using namespace videotest;

// Whether another thread can take the row's lock at once (and gives it back).
bool RowIsFree(const TVideoDB& db, std::uint64_t rowId) {
    // Registers with both tables before any table call on the new thread and unregisters before it
    // ends; a lock it gets is handed straight back, so later checks still find the row free.
    bool free = false;
    std::thread other([&] {
        db.Register();
        free = db.TF.LockRow(rowId, -1);
        if (free) db.TF.UnlockRow(rowId, false);
        db.Unregister();
    });
    other.join();
    return free;
}

TEST(VideoFrameHashes, DecodeStoresDetailsAndFrameRowsInAscendingTimeAfterDroppingLeftovers) {
    TVideoDB db;
    TVideoScan s(db);
    TFakeVideo video = SceneVideo(RandomScenes(60, 1), 60000);
    std::reverse(video.Frames.begin(), video.Frames.end()); // the hasher's order does not matter
    TScanItem* item = s.Add("a.mp4", video);
    s.Start();
    // Rows of an interrupted earlier decode of the same file id.
    db.InsertFrameRow(item->Row.FileId, 5000, 1);
    db.InsertFrameRow(item->Row.FileId, 1000, 2);

    // The fake reader returns the frames in reverse time order, as the reversal above left them,
    // and two leftover rows for this FileId are already in the table.
    RetreiveVideoData(*item, s.reader);

    EXPECT_EQ(s.reader.Calls, 1);
    ASSERT_NE(item->FrameMaps(), nullptr);
    const auto rows = db.FrameRows(item->Row.FileId);
    // Equal counts show the two leftover rows were dropped rather than kept alongside the new
    // ones; the walk in FindRowNth order must then match the map's ascending time order one for
    // one.
    ASSERT_EQ(rows.size(), item->FrameMaps()->HashesByTime.size());
    auto expected = item->FrameMaps()->HashesByTime.begin();
    for (const TDBVSHRow& r : rows) {
        EXPECT_EQ(r.FileId, item->Row.FileId);
        EXPECT_EQ(static_cast<std::int32_t>(r.TimeMs), expected->first);
        EXPECT_EQ(r.FrameHash, expected->second);
        ++expected;
    }
    const TDBTFRow stored = db.StoredRow(*item);
    EXPECT_EQ(stored.DurationMs, 60000u);
    EXPECT_EQ(stored.Rate, 25000);
    EXPECT_EQ(stored.BitRate, 800000);
    EXPECT_EQ(stored.Width, 640);
    EXPECT_EQ(stored.Height, 360);
    EXPECT_EQ(stored.CodecId, 27u);
    EXPECT_EQ(stored.InfoSet, 1);
    EXPECT_EQ(stored.HashSet, 1);
    // The in-memory row must equal, byte for byte, the row stored in the table, so that no field
    // was updated on only one side.
    EXPECT_EQ(std::memcmp(&stored, &item->Row, sizeof stored), 0);
    // The lock taken on the row for the decode must be released once the data is stored.
    EXPECT_TRUE(RowIsFree(db, item->RowId));
}

TEST(VideoFrameHashes, StoredHashIsReusedWithoutLockDecodeOrWrite) {
    TVideoDB db;
    {
        TVideoScan first(db);
        first.Add("a.mp4", SceneVideo(RandomScenes(60, 1), 60000));
        first.Start();
        first.Analyse(first.pool.Devices[0]->Items[0].get());
    }
    TVideoScan s(db);
    TScanItem* item = s.Add("a.mp4", SceneVideo(RandomScenes(60, 1), 60000));
    s.Start();
    // The first scan's stored hash is seen here only because Start read the existing row.
    ASSERT_EQ(item->Row.HashSet, 1);
    const TDBTFRow before = db.StoredRow(*item);
    const std::size_t frames = db.FrameRows(item->Row.FileId).size();

    // Another thread holds the row: a step that locked it would wait for ever.
    std::latch held(1), done(1);
    std::thread owner([&] {
        db.Register();
        db.TF.LockRow(item->RowId, 0);
        held.count_down();
        done.wait();
        db.TF.UnlockRow(item->RowId, false);
        db.Unregister();
    });
    held.wait();
    // Returns at all only because a stored hash is reused without taking the row lock the owner
    // thread holds.
    RetreiveVideoData(*item, s.reader);
    done.count_down();
    owner.join();

    EXPECT_EQ(s.reader.Calls, 0);
    EXPECT_EQ(item->FrameMaps(), nullptr);
    const TDBTFRow after = db.StoredRow(*item);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(db.FrameRows(item->Row.FileId).size(), frames);
}

TEST(VideoFrameHashes, TwoItemsSharingOneRowDecodeOnce) {
    TVideoDB db;
    TVideoScan s(db);
    const TFakeVideo video = SceneVideo(RandomScenes(60, 1), 60000);
    TScanItem* a = s.Add("a.mp4", video);
    TScanItem* b = s.Add("a.mp4", video);
    s.Start();
    // Both items carry the same name, so Start gives them one row.
    ASSERT_EQ(a->RowId, b->RowId);

    std::latch decoding(1), go(1);
    // Holds the first decode inside the reader until the second thread has been started, so the
    // second item asks for the shared row while it is busy.
    s.reader.OnProcess = [&] {
        decoding.count_down();
        go.wait();
    };
    auto work = [&](TScanItem* item) {
        db.Register();
        RetreiveVideoData(*item, s.reader);
        db.Unregister();
    };
    std::thread first(work, a);
    decoding.wait();
    std::thread second(work, b);
    go.count_down();
    first.join();
    second.join();

    // One call and a duration on b's Row show that b took the result of a's decode instead of
    // decoding again.
    EXPECT_EQ(s.reader.Calls, 1);
    EXPECT_EQ(a->Row.HashSet, 1);
    EXPECT_EQ(b->Row.HashSet, 1);
    EXPECT_EQ(b->Row.DurationMs, 60000u);
    EXPECT_EQ(db.FrameRows(a->Row.FileId).size(), video.Frames.size());
}

// Every result but done (aborted by Stop, too short, failed) gives the same outcome.
TEST(VideoFrameHashes, FailedDecodeWritesNothingAndIsTriedAgainNextTime) {
    for (const TProcessVideoResult result : {pvrAborted, pvrTooShort, pvrFailed}) {
        SCOPED_TRACE(result);
        TVideoDB db;
        TVideoScan s(db);
        TFakeVideo video = SceneVideo(RandomScenes(60, 1), 60000);
        video.Result = result;
        TScanItem* item = s.Add("a.mp4", video);
        s.Start();
        try {
            RetreiveVideoData(*item, s.reader);
            ADD_FAILURE() << "no exception";
        } catch (const ExceptionEx& e) {
            // The thrown error's message, source, line, function and level are all pinned down, so
            // a change to any of them fails here.
            EXPECT_EQ(e.Message, "Cannot process this file");
            EXPECT_EQ(e.SourceFile, "ScanFileVideo");
            EXPECT_EQ(e.Line, 49);
            EXPECT_EQ(e.FunctionName, "CalculateHash");
            EXPECT_EQ(e.Level, llError);
        }
        EXPECT_EQ(item->FrameMaps(), nullptr);
        EXPECT_TRUE(db.FrameRows(item->Row.FileId).empty());
        EXPECT_EQ(db.StoredRow(*item).HashSet, 0);
        EXPECT_EQ(db.StoredRow(*item).InfoSet, 0);
        EXPECT_TRUE(RowIsFree(db, item->RowId));

        // Switching the same file to done shows that a failure leaves nothing behind that blocks a
        // later try; Calls reaches 2, one per attempt.
        s.reader.Videos["a.mp4"].Result = pvrDone;
        RetreiveVideoData(*item, s.reader);
        EXPECT_EQ(s.reader.Calls, 2);
        EXPECT_EQ(db.StoredRow(*item).HashSet, 1);
    }
}

TEST(VideoFrameHashes, ExceptionsOfTheReaderReleaseTheRow) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* item = s.Add("a.mp4", SceneVideo(RandomScenes(60, 1), 60000));
    s.Start();

    // An EAccessViolation from the reader arrives as an ExceptionEx located in RetreiveData, while
    // the std::runtime_error below passes through as it is; both must leave the row unlocked.
    s.reader.OnProcess = [] { throw EAccessViolation("bad read"); };
    try {
        RetreiveVideoData(*item, s.reader);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.Message, "bad read");
        EXPECT_EQ(e.Line, 132);
        EXPECT_EQ(e.FunctionName, "RetreiveData");
        EXPECT_EQ(e.Level, llError);
    }
    EXPECT_TRUE(RowIsFree(db, item->RowId));

    s.reader.OnProcess = [] { throw std::runtime_error("other"); };
    EXPECT_THROW(RetreiveVideoData(*item, s.reader), std::runtime_error);
    EXPECT_TRUE(RowIsFree(db, item->RowId));
    EXPECT_EQ(db.StoredRow(*item).HashSet, 0);
}

// An item without a row (none made at the start) gets one, locked while it is decoded.
TEST(VideoFrameHashes, ItemWithoutRowGetsOne) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* item = s.Add("a.mp4", SceneVideo(RandomScenes(60, 1), 60000));
    // No Start, so no row was read or made, and RowId 0 stands for none.
    ASSERT_EQ(item->RowId, 0u);
    RetreiveVideoData(*item, s.reader);
    ASSERT_NE(item->RowId, 0u);
    EXPECT_EQ(db.StoredRow(*item).HashSet, 1);
    EXPECT_FALSE(db.FrameRows(item->Row.FileId).empty());
    EXPECT_TRUE(RowIsFree(db, item->RowId));
}

} // namespace

namespace {

// A table that takes no new row (as after a failed growth): the file is refused before it is read,
// and nothing is written through row id 0.
TEST(VideoFrameHashes, ItemWhoseRowCannotBeMadeIsNotRead) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* first = s.Add("first.mp4", SceneVideo(RandomScenes(60, 1), 60000));
    s.Start();
    RetreiveVideoData(*first, s.reader);
    const TDBTFRow before = db.StoredRow(*first);
    TScanItem* item = s.Add("new.mp4", SceneVideo(RandomScenes(60, 2), 60000));
    const int calls = s.reader.Calls;
    // A busy table takes no new row, while the first item already has its row.
    db.TF.State = tsBusy;
    try {
        RetreiveVideoData(*item, s.reader);
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.Message, "Cannot process this file");
        EXPECT_EQ(e.Line, 58);
        EXPECT_EQ(e.Detail, "No row of table TF for this file.");
    }
    // Opens the table again so that the reads below work.
    db.TF.State = tsOpen;
    EXPECT_EQ(s.reader.Calls, calls);
    EXPECT_EQ(item->RowId, 0u);
    const TDBTFRow after = db.StoredRow(*first);
    // The first file's row is unchanged, so nothing was written through row id 0.
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

} // namespace
