// The portable-device walk over a generated device in memory (no USB):
//  wpd_walk_100k_ms    a walk of 101,011 objects (the device, 10 folders of 100 folders of 100 files);
//  wpd_chain_cap_us    a chain 10,000 deep, stopped at the depth cap.
#include "sysinfo/Wpd.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Object ids are "DEVICE" and paths of indexes ("3", "3/41", "3/41/7"); a chain is "c<depth>".
class TGeneratedDevice : public IWpdConnection, public IPortableDeviceBackend {
public:
    explicit TGeneratedDevice(bool chain) : Chain(chain) {}
    bool FriendlyName(UnicodeString* name) override {
        *name = "Phone";
        return true;
    }
    // In chain mode, "DEVICE" has child c0 and each c<d> has child c<d+1>; "c9999" gives depth
    // 10000 and no child. Otherwise the level is the count of slashes plus one: "DEVICE" has 10
    // children, "3" and "3/41" have 100, and "3/41/7" has none. That gives 1 + 10 + 1,000 +
    // 100,000 = 101,011 objects.
    std::unique_ptr<IWpdEnumerator> EnumObjects(const UnicodeString& parent, int*) override {
        QStringList ids;
        if (Chain) {
            const int depth = parent == "DEVICE" ? 0 : parent.mid(1).toInt() + 1;
            if (depth < 10000) ids << "c" + QString::number(depth);
        } else {
            const int level = parent == "DEVICE" ? 0 : static_cast<int>(parent.count('/')) + 1;
            const int width = level == 0 ? 10 : level < 3 ? 100 : 0;
            for (int i = 0; i < width; ++i)
                ids << (parent == "DEVICE" ? QString::number(i) : parent + '/' + QString::number(i));
        }
        return std::make_unique<TWpdListEnumerator>(ids);
    }
    bool GetValues(const UnicodeString& id, TWpdProperties* values) override {
        // The name is the id's last path section, e.g. "7" for "3/41/7"; every object reports 4096
        // bytes.
        values->Name = values->FileName = id.section('/', -1);
        values->Size = 4096;
        return true;
    }
    bool Detect(QStringList* ids, int*) override {
        *ids = {"usb:1,2"};
        return true;
    }
    // The walk owns the returned connection, which forwards to this device; the device lives on
    // the stack of Run for the whole walk.
    std::unique_ptr<IWpdConnection> Open(const UnicodeString&, bool*, int*) override {
        return std::make_unique<TForward>(this);
    }

private:
    // The connection the walk owns, over the device that outlives it.
    struct TForward : IWpdConnection {
        explicit TForward(TGeneratedDevice* d) : D(d) {}
        bool FriendlyName(UnicodeString* n) override { return D->FriendlyName(n); }
        std::unique_ptr<IWpdEnumerator> EnumObjects(const UnicodeString& p, int* e) override {
            return D->EnumObjects(p, e);
        }
        bool GetValues(const UnicodeString& id, TWpdProperties* v) override { return D->GetValues(id, v); }
        TGeneratedDevice* D;
    };
    bool Chain;
};

// Times one WalkPortablePath over a new device and stores its result in objects; the result is in
// milliseconds.
double Run(bool chain, int* objects) {
    TGeneratedDevice device(chain);
    const auto start = std::chrono::steady_clock::now();
    *objects = WalkPortablePath("#Phone_0", device);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int objects = 0;
    double best = 1e30;
    for (int round = 0; round < 3; ++round)
        best = std::min(best, Run(false, &objects));
    std::printf("wpd_walk_objects: %d\n", objects);
    std::printf("wpd_walk_100k_ms: %.1f\n", best);
    best = 1e30;
    for (int round = 0; round < 3; ++round)
        best = std::min(best, Run(true, &objects));
    std::printf("wpd_chain_objects: %d\n", objects);
    // best is in milliseconds, so times 1000 gives microseconds.
    std::printf("wpd_chain_cap_us: %.0f\n", best * 1000);
    return 0;
}
