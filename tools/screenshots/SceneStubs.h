// Stand-ins the result-page scenes share: a pool with one device and no
// workers, and a window that takes the scan's messages and drops them.
#pragma once

#include "platform/Messages.h"
#include "scan/control/ScanResult.h"
#include "tests/support/StubPool.h"

class TScenePool : public TStubPool {
public:
    TScenePool(nsScan::TScanResult& scan, TMediaType type) : TStubPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
};

struct TSilentWindow : TMessageTarget {
    void Dispatch(TMessage&) override {}
};
