// TProgramServices: the objects the program makes at start-up and keeps to its end.
//
// The program's entry owns them: the log, which the entry makes itself, then,
// made by the main window's start-up steps in this order, the media-type
// table, the language object, the analysis tables and the device list. While
// each lives, its global pointer (Logs, FileExtType, AppLang, AppDB,
// DeviceList) names it for the code that uses it; Free lets go of them in the
// reverse order, each pointer cleared before its object goes. A walk let go at
// the end may still read the media-type table when its mount answers: while
// such threads are left, Free keeps the table (no longer named) until the
// process ends; a scan's worker let go in a read keeps every service so. ScanEnv is the record every scan is
// made with: these services and the settings' CRC rules (ApplyEngineParams).
#pragma once

#include "scan/model/ScanEnv.h"

#include <memory>

class TDBLiteDesc;
class TDeviceList;
class TFileExtType;
class TLang;
class TLogs;

class TProgramServices {
public:
    TProgramServices();
    ~TProgramServices();
    TProgramServices(const TProgramServices&) = delete;
    TProgramServices& operator=(const TProgramServices&) = delete;

    // Each made by its start-up step, which also sets its global pointer.
    std::unique_ptr<TLogs> Log;
    std::unique_ptr<TFileExtType> ExtTypes;
    std::unique_ptr<TLang> Lang;
    std::unique_ptr<TDBLiteDesc> DB;
    std::unique_ptr<TDeviceList> Devices;
    TCrcCoverageRules CrcRules;

    // The environment of a scan made now; its log is the process's.
    TScanEnv ScanEnv() const;
    // In the reverse order of start-up; a service never made is passed over. threadsLeft: threads let go
    // are still at work, and the media-type table is kept; scanWorkersLeft: a scan's workers let go in a
    // read are, and every service but the log is kept.
    void Free(bool threadsLeft = false, bool scanWorkersLeft = false);

    // How many services of each kind the Free calls of the process have kept until its end.
    struct TKept {
        int ExtTypes = 0;
        int DB = 0;
        int Lang = 0;
        int Devices = 0;
    };
    static TKept Kept();
};
