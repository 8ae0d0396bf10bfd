// The table engine against SQLite on the file table "TF": inserting a million rows,
// finding them by their 32-byte key, opening the table again (check and index build),
// and lookups from 8 reader threads against one.
//
// SQLite is measured at the engine's durability and with its advantages: synchronous=OFF
// (a killed process loses nothing, a power cut may), WAL journal, a page cache larger than
// the table, one transaction for all inserts, the same 25 columns with the same contents
// (the 128-byte hash included), file_id as INTEGER PRIMARY KEY without AUTOINCREMENT, and a
// unique index on the key kept up while rows are inserted, as the engine keeps its own.
// Every figure is the median of a few runs; "_vs_sqlite" figures are SQLite's time over ours.
#include "database/Dblitedesc.h"

#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int kRows = 1000000;
constexpr int kRuns = 3;
constexpr int kThreads = 8;
// Only the first kFinds entries of the shuffled order are timed for the single-thread finds, on
// both engines.
constexpr int kFinds = 300000; // lookups timed against SQLite, in random order
// The 8-thread run makes 8 × 250,000 = 2,000,000 lookups in all.
constexpr int kLookupsPerThread = 250000;

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// Middle element after sorting; with kRuns = 3 that is the second of three, and an even count
// would take the upper middle.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::vector<TDBTFRow> MakeRows() {
    // The fixed seed gives every run and both engines identical rows; keys are four random 64-bit
    // words, and WriteTime differs per row by adding i.
    std::mt19937_64 random(42);
    std::vector<TDBTFRow> rows(kRows);
    for (int i = 0; i < kRows; ++i) {
        TDBTFRow& r = rows[i];
        for (int w = 0; w < 4; ++w) {
            const std::uint64_t v = random();
            std::memcpy(r.Key + 8 * w, &v, 8);
        }
        r.Size = random() % 100000000;
        r.WriteTime = 133000000000000000ull + i;
        r.Crc1 = random();
        r.Crc1Set = 1;
        r.HashSet = 1;
        for (int w = 0; w < 16; ++w) {
            const std::uint64_t v = random();
            std::memcpy(r.Hash + 8 * w, &v, 8);
        }
        r.Width = 1920;
        r.Height = 1080;
        // Only the first 15 characters of the name are set, cycling through the alphabet with i.
        for (int c = 0; c < 15; ++c)
            r.NameLower[c] = char16_t('a' + (i + c) % 26);
    }
    return rows;
}

void Check(int rc, sqlite3* db) {
    // Any other result code prints SQLite's message and ends the whole process with status 1, so
    // no timing is reported after a failed statement.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct TTimes {
    double insert = 0, find = 0, open = 0;
};

// file_id, as INTEGER PRIMARY KEY, is SQLite's rowid, so binding NULL to it assigns the next one;
// the unique index on key is updated by every insert.
constexpr const char* kSqliteTable =
    "CREATE TABLE tf (key BLOB NOT NULL, size INTEGER, write_time INTEGER, crc1 INTEGER, crc2 INTEGER,"
    " crc3 INTEGER, crc1_set INTEGER, crc2_set INTEGER, crc3_set INTEGER, status INTEGER, info_set INTEGER,"
    " hash_set INTEGER, bits_per_pixel INTEGER, channels INTEGER, hash BLOB, width INTEGER, height INTEGER,"
    " rate INTEGER, bit_rate INTEGER, reserved INTEGER, duration_ms INTEGER, trimmed_duration_ms INTEGER,"
    " codec_id INTEGER, file_id INTEGER PRIMARY KEY, name_lower BLOB);"
    "CREATE UNIQUE INDEX tf_key ON tf(key);";

sqlite3* OpenSqlite(const QString& path) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(path.toUtf8().constData(), &db), db);
    // A negative cache_size is in kibibytes, so -2000000 gives SQLite about 2 GB of page cache.
    Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-2000000",
                       nullptr, nullptr, nullptr),
          db);
    return db;
}

void BindRow(sqlite3_stmt* s, const TDBTFRow& r) {
    // Parameters follow the CREATE TABLE's column order: key, five 64-bit values, eight small
    // fields, hash, eight more integers, file_id and name_lower, 25 in all.
    int c = 1;
    // SQLITE_STATIC tells SQLite not to copy the bytes, so the row must stay alive until the step;
    // rows lives for the whole run.
    sqlite3_bind_blob(s, c++, r.Key, 32, SQLITE_STATIC);
    for (std::uint64_t v : {r.Size, r.WriteTime, r.Crc1, r.Crc2, r.Crc3})
        sqlite3_bind_int64(s, c++, static_cast<sqlite3_int64>(v));
    for (int v :
         {r.Crc1Set, r.Crc2Set, r.Crc3Set, r.Status, r.InfoSet, r.HashSet, r.BitsPerPixel, r.Channels})
        sqlite3_bind_int(s, c++, v);
    sqlite3_bind_blob(s, c++, r.Hash, 128, SQLITE_STATIC);
    for (std::int64_t v : {std::int64_t(r.Width), std::int64_t(r.Height), std::int64_t(r.Rate),
                           std::int64_t(r.BitRate), std::int64_t(r.Reserved), std::int64_t(r.DurationMs),
                           std::int64_t(r.TrimmedDurationMs), std::int64_t(r.CodecId)})
        sqlite3_bind_int64(s, c++, v);
    sqlite3_bind_null(s, c++); // file_id: the next rowid
    sqlite3_bind_blob(s, c++, r.NameLower, 32, SQLITE_STATIC);
}

// The whole row back, as ReadRow gives it.
std::uint64_t FindSqlite(sqlite3_stmt* find, const TDBTFRow& r) {
    sqlite3_bind_blob(find, 1, r.Key, 32, SQLITE_STATIC);
    std::uint64_t sum = 0;
    if (sqlite3_step(find) == SQLITE_ROW) {
        TDBTFRow back{};
        // Column 14 is hash, copied up to 128 bytes; the other blob columns, key and name_lower,
        // land in back.Key up to 32 bytes; every non-blob column is summed as an integer.
        for (int c = 0; c < 25; ++c)
            if (sqlite3_column_type(find, c) == SQLITE_BLOB)
                std::memcpy(c == 14 ? back.Hash : back.Key, sqlite3_column_blob(find, c),
                            std::min(sqlite3_column_bytes(find, c), c == 14 ? 128 : 32));
            else
                sum += static_cast<std::uint64_t>(sqlite3_column_int64(find, c));
        // Adding a hash byte makes the sum depend on the copied blob as well as the integers; a
        // key that is not found returns 0.
        sum += back.Hash[0];
    }
    // Reset readies the statement for the next key, which the next call binds anew.
    sqlite3_reset(find);
    return sum;
}

TTimes RunSqlite(const QString& folder, const std::vector<TDBTFRow>& rows, const std::vector<int>& order) {
    const QString path = folder + "/tf.sqlite";
    sqlite3* db = OpenSqlite(path);
    Check(sqlite3_exec(db, kSqliteTable, nullptr, nullptr, nullptr), db);
    TTimes t;
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO tf VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                             -1, &insert, nullptr),
          db);
    // The insert time covers the transaction's BEGIN and COMMIT but not preparing or finalizing
    // the statement.
    auto start = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const TDBTFRow& r : rows) {
        BindRow(insert, r);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    t.insert = Seconds(start);
    sqlite3_finalize(insert);

    sqlite3_stmt* find = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT * FROM tf WHERE key = ?", -1, &find, nullptr), db);
    std::uint64_t sum = 0;
    start = std::chrono::steady_clock::now();
    for (int n = 0; n < kFinds; ++n)
        sum += FindSqlite(find, rows[order[n]]);
    t.find = Seconds(start);
    sqlite3_finalize(find);
    sqlite3_close(db);

    // Opening: the connection and its first query.
    start = std::chrono::steady_clock::now();
    db = OpenSqlite(path);
    Check(sqlite3_prepare_v2(db, "SELECT * FROM tf WHERE key = ?", -1, &find, nullptr), db);
    sum += FindSqlite(find, rows[order[0]]);
    t.open = Seconds(start);
    sqlite3_finalize(find);
    sqlite3_close(db);
    if (sum == 0) std::fprintf(stderr, "sqlite found nothing\n");
    return t;
}

std::uint64_t FindOurs(TDBLiteTable* tf, const TDBTFRow& r) {
    // The read guard covers both the key lookup and the row read, so each lookup takes and
    // releases the lock once.
    TDBReadGuard guard(tf->Lock);
    TDBLiteKey256 key;
    std::memcpy(key.Bytes.data(), r.Key, 32);
    TDBTFRow back{};
    // The row found by key is read in full, and its Size is what the callers sum.
    tf->ReadRow(tf->FindRow(TFColumn::Key, key), &back);
    return back.Size;
}

// Lookups per second of n threads together, each registered with the table.
double LookupRate(TDBLiteTable* tf, const std::vector<TDBTFRow>& rows, const std::vector<int>& order, int n) {
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> sums(n);
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < n; ++t)
        threads.emplace_back([&, t] {
            tf->RegisterThread();
            for (int i = 0; i < kLookupsPerThread; ++i)
                sums[t] += FindOurs(tf, rows[order[(i + t * 99991) % kRows]]);
            tf->UnregisterThread();
        });
    for (auto& th : threads)
        th.join();
    // The clock includes starting and joining the threads.
    return n * kLookupsPerThread / Seconds(start);
}

struct TOurs {
    TTimes times;
    double scaling = 0;
};

TOurs RunOurs(const QString& folder, const std::vector<TDBTFRow>& rows, const std::vector<int>& order) {
    QDir().mkpath(folder);
    TOurs o;
    auto desc = std::make_unique<TDBLiteDesc>();
    desc->DefineTables(folder);
    if (desc->OpenOrCreateDB() != dbrOk) std::exit(1);
    TDBLiteTable* tf = desc->TF;
    auto start = std::chrono::steady_clock::now();
    for (const TDBTFRow& r : rows) {
        // A write guard is taken for each row, so the insert time includes one lock per insert.
        TDBWriteGuard guard(tf->Lock);
        tf->InsertRow(&r, 0, false);
    }
    o.times.insert = Seconds(start);

    std::uint64_t sum = 0;
    start = std::chrono::steady_clock::now();
    for (int n = 0; n < kFinds; ++n)
        sum += FindOurs(tf, rows[order[n]]);
    o.times.find = Seconds(start);
    // The 8-thread lookup rate over the 1-thread rate: 16 million against 2.5 million lookups per
    // second gives 6.40.
    o.scaling = LookupRate(tf, rows, order, kThreads) / LookupRate(tf, rows, order, 1);
    desc.reset(); // close: compaction when due, cut after the last row

    // The open time covers making the descriptor, defining the tables and opening the database
    // that the reset just closed.
    start = std::chrono::steady_clock::now();
    desc = std::make_unique<TDBLiteDesc>();
    desc->DefineTables(folder);
    const TDBLiteResult opened = desc->OpenOrCreateDB();
    o.times.open = Seconds(start);
    // Reopening must succeed with all kRows rows, and the finds must have summed something, or the
    // process exits with status 1.
    if (opened != dbrOk || desc->TF->File->Header->RowCount != std::uint64_t(kRows) || sum == 0) {
        std::fprintf(stderr, "database check failed\n");
        std::exit(1);
    }
    return o;
}

} // namespace

int main() {
    const std::vector<TDBTFRow> rows = MakeRows();
    // One shuffled permutation, seeded with 7, gives both engines the same keys in the same order.
    std::vector<int> order(kRows);
    for (int i = 0; i < kRows; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));

    std::vector<double> insert, find, open, insertRatio, findRatio, openRatio, scaling;
    for (int run = 0; run < kRuns; ++run) {
        // A fresh temporary folder for each run holds ours under DB and SQLite's file beside it;
        // ours is measured first each time.
        QTemporaryDir dir;
        const TOurs ours = RunOurs(dir.path() + "/DB", rows, order);
        const TTimes sqlite = RunSqlite(dir.path(), rows, order);
        insert.push_back(kRows / ours.times.insert);
        find.push_back(kFinds / ours.times.find);
        open.push_back(ours.times.open);
        // SQLite's time over ours, so a value above 1 means ours is faster: SQLite inserting in
        // 4.0 s against our 2.0 s gives 2.00.
        insertRatio.push_back(sqlite.insert / ours.times.insert);
        findRatio.push_back(sqlite.find / ours.times.find);
        openRatio.push_back(sqlite.open / ours.times.open);
        scaling.push_back(ours.scaling);
    }
    std::printf("insert_rows_per_s: %.0f\n", Median(insert));
    std::printf("find_by_key_per_s: %.0f\n", Median(find));
    std::printf("open_1m_rows_s: %.3f\n", Median(open));
    std::printf("insert_vs_sqlite: %.2f\n", Median(insertRatio));
    std::printf("find_by_key_vs_sqlite: %.2f\n", Median(findRatio));
    std::printf("open_1m_rows_vs_sqlite: %.4f\n", Median(openRatio));
    std::printf("find_by_key_8_threads_vs_1: %.2f\n", Median(scaling));
    return 0;
}
