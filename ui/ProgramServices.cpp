#include "ui/ProgramServices.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "scan/model/Device.h"
#include "scan/model/Fileexttype.h"
#include "sources/DiskView.h"

namespace {

// The object goes first, then the pointer that named it.
template <class T> void FreeService(std::unique_ptr<T>& service, T*& global) {
    if (!service) return;
    service.reset();
    global = nullptr;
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
    FreeService(Log, Logs);
}
