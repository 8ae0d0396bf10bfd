#include "ui/ProgramServices.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "sources/DiskView.h"

namespace {

// The pointer that named the object goes first: nothing reaches the object once it is freed.
template <class T> void FreeService(std::unique_ptr<T>& service, T*& global) {
    if (!service) return;
    global = nullptr;
    service.reset();
}

} // namespace

TProgramServices::TProgramServices() = default;

TProgramServices::~TProgramServices() {
    Free();
}

TScanEnv TProgramServices::ScanEnv() const {
    return {DB.get(), Logs, ExtTypes.get(), CrcRules, Devices.get()};
}

void TProgramServices::Free() {
    FreeService(Devices, DeviceList);
    // Closing compacts the tables when due and cuts each file after its last row.
    FreeService(DB, AppDB);
    FreeService(Lang, AppLang);
    FreeService(ExtTypes, FileExtType);
    EndLogs(Log, false);
}
