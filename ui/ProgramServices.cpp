#include "ui/ProgramServices.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "sources/DiskView.h"

#include <vector>

namespace {

// The pointer that named the object goes first: nothing reaches the object once it is freed.
template <class T> void FreeService(std::unique_ptr<T>& service, T*& global) {
    if (!service) return;
    global = nullptr;
    service.reset();
}

TProgramServices::TKept& KeptCounts() {
    static TProgramServices::TKept kept;
    return kept;
}

// Never freed: what a thread let go reads stays until the process ends.
template <class T> void KeepService(std::unique_ptr<T>& service, T*& global, int& count) {
    static auto* kept = new std::vector<std::unique_ptr<T>>;
    if (!service) return;
    global = nullptr;
    kept->push_back(std::move(service));
    ++count;
}

} // namespace

TProgramServices::TProgramServices() = default;

TProgramServices::TKept TProgramServices::Kept() {
    return KeptCounts();
}

TProgramServices::~TProgramServices() {
    Free();
}

TScanEnv TProgramServices::ScanEnv() const {
    return {DB.get(), Logs, ExtTypes.get(), CrcRules, Devices.get()};
}

void TProgramServices::Free(bool threadsLeft, bool scanWorkersLeft) {
    // A scan's worker let go in a read may still take its device's share, its row of the tables and a
    // text when its read returns: then nothing it reaches goes.
    if (scanWorkersLeft) {
        KeepService(Devices, DeviceList, KeptCounts().Devices);
        KeepService(DB, AppDB, KeptCounts().DB);
        KeepService(Lang, AppLang, KeptCounts().Lang);
    }
    FreeService(Devices, DeviceList);
    // Closing compacts the tables when due and cuts each file after its last row.
    FreeService(DB, AppDB);
    FreeService(Lang, AppLang);
    if (threadsLeft || scanWorkersLeft)
        KeepService(ExtTypes, FileExtType, KeptCounts().ExtTypes);
    else
        FreeService(ExtTypes, FileExtType);
    EndLogs(Log, false);
}
