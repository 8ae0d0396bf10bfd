/*
 * Builds and owns the services of a scan run without the program: a log of errors and warnings
 * when the process has none, the tables under the given folder with the building thread registered
 * on TF, and the media types. Env hands out plain pointers to them.
 */
#include "scan/model/ScanEnv.h"

#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "platform/Folders.h"
#include "scan/model/Fileexttype.h"

namespace {
// Errors and warnings: the log of a run without the program.
constexpr int kLogModeErrors = 2;
} // namespace

TDBLiteTable& TScanEnv::TF() const {
    return *DB->TF;
}

TDBLiteTable& TScanEnv::TVSH() const {
    return *DB->TVSH;
}

TScanServices::TScanServices(const QString& folder, const TDeviceList* devices, bool ownLog)
    : Devices(devices) {
    if (ownLog && !Logs) {
        OwnLog = std::make_unique<TLogs>(kLogModeErrors, folder + "/Logs.txt", false);
        SetLogs(OwnLog.get());
    }
    ForceDirectories(folder + "/DB");
    FDB = std::make_unique<TDBLiteDesc>();
    FDB->DefineTables(folder + "/DB");
    FOpened = FDB->OpenOrCreateDB();
    FDB->TF->RegisterThread();
    ExtTypes = std::make_unique<TFileExtType>("", "", "", "");
}

TScanServices::~TScanServices() {
    // The thread leaves TF before the tables are freed. The log ends last, since the layers
    // beneath the scan write to the process's log.
    FDB->TF->UnregisterThread();
    FDB.reset();
    EndLogs(OwnLog, false);
}

TScanEnv TScanServices::Env() const {
    return {FDB.get(), Logs, ExtTypes.get(), TCrcCoverageRules{}, Devices};
}
