// A pool whose virtual operations do nothing: for tests and benchmarks that
// drive a pool's groups and shares themselves. Override what the test needs.
#pragma once

#include "scan/model/GroupPool.h"

class TStubPool : public nsScan::TGroupPool {
public:
    using TGroupPool::TGroupPool;
    void StartScan() override {}
    void Stop() override {}
    void Pause() override {}
    void Resume() override {}
    int GetItemCrcPercent(nsScan::TScanItem*) override { return 100; }
    TReferentCriterion GetReferentCriterion() override { return 0; }
    bool CompareContents(nsScan::TScanItem*, nsScan::TScanItem*, int) override { return false; }
};
