// The table engine against SQLite on the file table's layout: inserts, lookups
// by the 32-byte key, and opening a table of a million rows (check and index build).
#include "database/Dblitedesc.h"

#include <QDir>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kRows = 1000000;

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

std::vector<TDBTFRow> MakeRows() {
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
        for (int c = 0; c < 15; ++c)
            r.NameLower[c] = char16_t('a' + (i + c) % 26);
    }
    return rows;
}

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

struct TSqliteTimes {
    double insert = 0, find = 0;
};

TSqliteTimes RunSqlite(const QString& folder, const std::vector<TDBTFRow>& rows,
                       const std::vector<int>& order) {
    sqlite3* db = nullptr;
    Check(sqlite3_open(QString(folder + "/tf.sqlite").toUtf8().constData(), &db), db);
    Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    Check(sqlite3_exec(
              db,
              "CREATE TABLE tf (key BLOB NOT NULL, size INTEGER, write_time INTEGER, crc1 INTEGER DEFAULT 0,"
              " crc2 INTEGER DEFAULT 0, crc3 INTEGER DEFAULT 0, crc1_set INTEGER DEFAULT 0,"
              " crc2_set INTEGER DEFAULT 0, crc3_set INTEGER DEFAULT 0, status INTEGER DEFAULT 0,"
              " info_set INTEGER DEFAULT 0, hash_set INTEGER DEFAULT 0, bits_per_pixel INTEGER DEFAULT 0,"
              " channels INTEGER DEFAULT 0, hash BLOB, width INTEGER DEFAULT 0, height INTEGER DEFAULT 0,"
              " rate INTEGER DEFAULT 0, bit_rate INTEGER DEFAULT 0, reserved INTEGER DEFAULT 0,"
              " duration_ms INTEGER DEFAULT 0, trimmed_duration_ms INTEGER DEFAULT 0,"
              " codec_id INTEGER DEFAULT 0, file_id INTEGER PRIMARY KEY AUTOINCREMENT, name_lower BLOB);"
              "CREATE UNIQUE INDEX tf_key ON tf(key);",
              nullptr, nullptr, nullptr),
          db);
    TSqliteTimes t;
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO tf (key, size, write_time, name_lower) VALUES (?, ?, ?, ?)", -1,
                             &insert, nullptr),
          db);
    auto start = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const TDBTFRow& r : rows) {
        sqlite3_bind_blob(insert, 1, r.Key, 32, SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(r.Size));
        sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(r.WriteTime));
        sqlite3_bind_blob(insert, 4, r.NameLower, 32, SQLITE_STATIC);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    t.insert = Seconds(start);
    sqlite3_finalize(insert);

    sqlite3_stmt* find = nullptr;
    Check(
        sqlite3_prepare_v2(db, "SELECT size, write_time, file_id FROM tf WHERE key = ?", -1, &find, nullptr),
        db);
    std::uint64_t sum = 0;
    start = std::chrono::steady_clock::now();
    for (int i : order) {
        sqlite3_bind_blob(find, 1, rows[i].Key, 32, SQLITE_STATIC);
        if (sqlite3_step(find) == SQLITE_ROW)
            sum += static_cast<std::uint64_t>(sqlite3_column_int64(find, 0));
        sqlite3_reset(find);
    }
    t.find = Seconds(start);
    sqlite3_finalize(find);
    sqlite3_close(db);
    if (sum == 0) std::fprintf(stderr, "sqlite found nothing\n");
    return t;
}

} // namespace

int main() {
    QTemporaryDir dir;
    const QString folder = dir.path() + "/DB";
    QDir().mkpath(folder);
    const std::vector<TDBTFRow> rows = MakeRows();
    std::vector<int> order(kRows);
    for (int i = 0; i < kRows; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(7));

    auto desc = std::make_unique<TDBLiteDesc>();
    desc->DefineTables(folder);
    if (desc->OpenOrCreateDB() != dbrOk) return 1;
    TDBLiteTable* tf = desc->TF;
    auto start = std::chrono::steady_clock::now();
    for (const TDBTFRow& r : rows) {
        TDBWriteGuard guard(tf->Lock);
        tf->InsertRow(&r, 0, false);
    }
    const double insert = Seconds(start);

    TDBTFRow back{};
    std::uint64_t sum = 0;
    start = std::chrono::steady_clock::now();
    for (int i : order) {
        TDBReadGuard guard(tf->Lock);
        TDBLiteKey256 key;
        std::memcpy(key.Bytes.data(), rows[i].Key, 32);
        std::uint8_t* row = tf->FindRow(TFColumn::Key, key);
        tf->ReadRow(row, &back);
        sum += back.Size;
    }
    const double find = Seconds(start);
    desc.reset(); // close: compaction when due, cut after the last row

    start = std::chrono::steady_clock::now();
    desc = std::make_unique<TDBLiteDesc>();
    desc->DefineTables(folder);
    const TDBLiteResult opened = desc->OpenOrCreateDB();
    const double open = Seconds(start);
    if (opened != dbrOk || desc->TF->File->Header->RowCount != std::uint64_t(kRows) || sum == 0) {
        std::fprintf(stderr, "database check failed\n");
        return 1;
    }
    desc.reset();

    const TSqliteTimes sqlite = RunSqlite(dir.path(), rows, order);
    std::printf("insert_rows_per_s: %.0f\n", kRows / insert);
    std::printf("find_by_key_per_s: %.0f\n", kRows / find);
    std::printf("insert_vs_sqlite: %.2f\n", sqlite.insert / insert);
    std::printf("find_by_key_vs_sqlite: %.2f\n", sqlite.find / find);
    std::printf("open_1m_rows_s: %.3f\n", open);
    return 0;
}
