// A scan host that records its pools' reports, a scan's services in a
// temporary folder, and files made on disk for the analysers' tests.
#pragma once

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "scan/analysers/AnalyserPool.h"
#include "scan/analysers/ScanHost.h"
#include "scan/model/ScanEnv.h"
#include "scan/model/ScanItem.h"
#include "tests/TestSupport.h"
#include "tests/support/FaultyTableFile.h"
#include "tests/support/GroupNames.h"
#include "tests/support/StubPool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

namespace analysertest {

using namespace nsScan;

// Scan parameters whose pools start the given number of workers.
inline TScanParams WithThreads(int threads, TScanParams params = {}) {
    params.NbThreads = threads;
    return params;
}

class TTestHost : public TScanHost {
public:
    explicit TTestHost(const TScanEnv& env, const TScanParams& params = {},
                       const TScanCriteria& criteria = {})
        : TScanHost(params, criteria, env) {}
    void RunNextScanFile(std::int32_t state) override {
        std::lock_guard<std::mutex> guard(Mutex);
        Reports.push_back(state);
    }
    void UpdateDuplCounters(std::unique_ptr<TGroupsUpdate> update) override {
        Updates += update ? 1 : 0;
        if (update) NewGroups += static_cast<int>(update->NewGroups.size());
    }
    std::vector<std::int32_t> GetReports() {
        std::lock_guard<std::mutex> guard(Mutex);
        return Reports;
    }
    int CountReports(std::int32_t state) {
        int n = 0;
        for (std::int32_t r : GetReports())
            n += r == state ? 1 : 0;
        return n;
    }

    std::atomic<int> Updates{0};
    std::atomic<int> NewGroups{0};

private:
    std::mutex Mutex;
    std::vector<std::int32_t> Reports;
};

// A scan's services in a temporary folder, as the harness makes them (the tables
// in "DB", the calling thread registered with "TF"), and a folder for files.
struct TDBFolder {
    QTemporaryDir dir;
    TScanServices services{dir.path()};
    TDBLiteDesc* const desc = &services.DB();

    TDBFolder() { QDir().mkpath(dir.path() + "/files"); }
    // The environment of a scan made now, with the process's log of this moment.
    TScanEnv Env() const { return services.Env(); }
    QByteArray Folder() const { return QFile::encodeName(dir.path() + "/files"); }
    // Writes a file and returns what an identification thread would hand over.
    TFoundFile Write(const QByteArray& name, const QByteArray& content,
                     TAnyFileSortKey key = skFileSize) const {
        const QByteArray path = Folder() + "/" + name;
        QFile file(QFile::decodeName(path));
        file.open(QIODevice::WriteOnly);
        file.write(content);
        file.close();
        TFoundFile found;
        found.Folder = Folder();
        found.Name = name;
        found.FindSize = static_cast<std::uint64_t>(content.size());
        found.Size = found.FindSize;
        found.LastWriteTime = 133000000000000000ull;
        found.SortKey = key;
        struct stat info {};
        if (stat(path.constData(), &info) == 0) {
            found.Stamped = true;
            found.ContentWriteTime = FileTimeFromTimespec(info.st_mtim);
            found.ContentChangeTime = FileTimeFromTimespec(info.st_ctim);
        }
        return found;
    }
    bool HasRow(const TScanItem& item) {
        TDBReadGuard guard(desc->TF->Lock);
        return desc->TF->FindRow(TFColumn::Key, item.File.FileKey()) != nullptr;
    }
    // The stored row of the item (zero when none).
    TDBTFRow StoredRow(const TScanItem& item) { return StoredRow(item.File.FileKey()); }
    TDBTFRow StoredRow(const TDBLiteKey256& key) {
        TDBTFRow row{};
        TDBReadGuard guard(desc->TF->Lock);
        if (const std::uint8_t* r = desc->TF->FindRow(TFColumn::Key, key)) desc->TF->ReadRow(r, &row);
        return row;
    }
};

// Gives the files new times, their contents kept, just before the pool looks at
// its first update again: a file changed between its analysis and its
// hand-over, which only that look can tell. Returns the count of looks.
inline std::shared_ptr<std::atomic<int>> TouchBeforeFirstRecheck(TAnalyserPool& pool,
                                                                 std::vector<QByteArray> paths) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    pool.BeforeRecheck = [calls, paths](const TGroupsUpdate&) {
        if ((*calls)++ > 0) return;
        const timespec times[2] = {{0, UTIME_NOW}, {1000000000, 0}};
        for (const QByteArray& path : paths)
            ASSERT_EQ(utimensat(AT_FDCWD, path.constData(), times, 0), 0) << path.constData();
    };
    return calls;
}

// What a file changed before its hand-over leaves: one log entry naming it, its
// row gone (flag, a column its analysis sets, reads 0), and the row of a member
// that stayed (flag 1).
inline void ExpectLeftItsGroup(TDBFolder& db, const QStringList& log, const QByteArray& path,
                               const TDBLiteKey256& changed, const TDBLiteKey256& stayed,
                               std::uint8_t TDBTFRow::*flag) {
    const QStringList entries = log.filter("File changed during the scan");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_TRUE(entries[0].contains(QFile::decodeName(path))) << entries[0].toStdString();
    EXPECT_EQ(db.StoredRow(changed).*flag, 0);
    EXPECT_EQ(db.StoredRow(stayed).*flag, 1);
}

// Makes the first unlock of a "TF" row that its locking thread has filled (HashSet 1) throw:
// the last step of an analysis.
inline void FailFirstUnlockOfAFilledRow(TDBFolder& db, std::function<void()> raise) {
    TDBLiteTable& table = *db.desc->TF;
    TFaultyTableFile& file = ReopenWithFaultyFile(table);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    file.OnRow = [&table, fired, raise](std::uint8_t* row) {
        const TDBLiteRowHeader* h = RowHeader(row);
        if (h->Kind != rkRow || h->LockOwner != DBLiteThreadId()) return;
        if (table.GetFieldValue(row, TFColumn::HashSet) != 1 || fired->exchange(true)) return;
        raise();
    };
}

// The failures an unlock may raise, each with what its log entry holds.
struct TUnlockFault {
    const char* name;
    std::function<void()> raise;
    QStringList entry;
};
inline std::vector<TUnlockFault> UnlockFaults() {
    return {
        {"an ExceptionEx",
         [] { throw ExceptionEx("DBLite", 281, "MapView", "injected unlock failure", llError, "", -1); },
         {"Ln:281", "Fct:\"MapView\"", "injected unlock failure", "[Error]"}},
        {"another exception",
         [] { throw std::out_of_range("injected unlock failure"); },
         {"Ln:3905", "Fct:\"UnlockRow\"", "injected unlock failure", "[Error]"}},
    };
}

} // namespace analysertest
