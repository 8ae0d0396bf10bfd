// A pool whose virtual operations do nothing: for tests and benchmarks that
// drive a pool's groups and shares themselves. Override what the test needs.
#pragma once

#include "core/Logs.h"
#include "scan/model/GroupPool.h"
#include "scan/model/ScanItem.h"

// The environment of a scan without tables, media types or devices: its
// entries go to the process's log of this moment.
inline TScanEnv LogOnlyEnv() {
    TScanEnv env;
    env.Log = Logs;
    return env;
}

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

// A pool with no files: a scan made only of such pools ends as soon as it starts.
class TEmptyStubPool : public TStubPool {
public:
    explicit TEmptyStubPool(TMediaType type) : TStubPool(type) {}
    void StartScan() override { State.store(nsScan::psRunning); }
    void Stop() override { State.store(nsScan::psAborting); }
};

// A pool with files on one device and no workers: its scan stays live until it is
// stopped; the progress follows the shares' Treated counts.
class TLiveStubPool : public TStubPool {
public:
    TLiveStubPool(nsScan::TScanContext& scan, TMediaType type, int files) : TStubPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
        for (int i = 0; i < files; ++i) {
            nsScan::TFoundFile file;
            file.Folder = "/data";
            file.Name = "f" + QByteArray::number(i);
            file.FindSize = file.Size = 1000;
            AddItem(0, file);
        }
    }
    void StartScan() override { State.store(nsScan::psRunning); }
    void Stop() override { State.store(nsScan::psAborting); }
    // Counts that many items of the share as treated.
    void SetTreated(int treated) {
        for (const auto& share : Devices)
            share->Treated.store(treated);
    }
};
