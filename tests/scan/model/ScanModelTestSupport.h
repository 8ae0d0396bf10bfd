// A scan of one test pool with one device share, and items made from names and sizes.
#pragma once

#include "scan/model/GroupPool.h"
#include "scan/model/ScanContext.h"
#include "scan/model/ScanItem.h"
#include "tests/support/StubPool.h"

#include <QString>

#include <functional>
#include <memory>
#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace modeltest {

using namespace nsScan;

// The virtual slots of a pool, driven by the test. Contents are equal when the
// items' Crc2 tags are (the tests set them); the hook may look at the groups.
class TTestPool : public TStubPool {
public:
    explicit TTestPool(TMediaType type, const TDeviceList* devices = nullptr) : TStubPool(type, devices) {}
    int GetItemCrcPercent(TScanItem*) override { return CrcPercent; }
    TReferentCriterion GetReferentCriterion() override { return ReferentCriterion; }
    bool CompareContents(TScanItem* item, TScanItem* other, int crcPercent) override {
        ++Comparisons;
        if (OnCompare) OnCompare(item, other, crcPercent);
        return item->Row.Crc2 == other->Row.Crc2;
    }

    int CrcPercent = 100;
    int Comparisons = 0;
    std::function<void(TScanItem*, TScanItem*, int)> OnCompare;
};

struct TScanFixture {
    explicit TScanFixture(TMediaType type = mtImage, TScanParams params = {}, TScanCriteria criteria = {})
        : TScanFixture(LogOnlyEnv(), type, params, criteria) {}
    // A scan with services (tables, media types, rules).
    explicit TScanFixture(const TScanEnv& env, TMediaType type = mtImage, TScanParams params = {},
                          TScanCriteria criteria = {})
        : scan(std::make_unique<TScanContext>(params, criteria, env)),
          pool(std::make_unique<TTestPool>(type)) {
        pool->Scan = scan.get();
        pool->AddDevice("0-/", 1);
    }

    TFoundFile Found(const QByteArray& name, std::uint64_t size, const QByteArray& folder = "/data") const {
        TFoundFile f;
        f.Folder = folder;
        f.Name = name;
        f.FindSize = size;
        f.Size = size;
        f.LastWriteTime = 133000000000000000ull;
        f.KeepNameParts = scan->Criteria.NameOrExt;
        return f;
    }
    TScanItem* Item(const QByteArray& name, std::uint64_t size, const QByteArray& folder = "/data") {
        return pool->AddItem(0, Found(name, size, folder));
    }

    std::unique_ptr<TScanContext> scan;
    std::unique_ptr<TTestPool> pool;
};

} // namespace modeltest
