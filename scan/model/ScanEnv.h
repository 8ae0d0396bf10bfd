// TScanEnv: the services one scan works with, handed to it by whoever makes it.
//
// The analysis tables, the log, the media types by extension, the CRC rules
// and the devices. The program's entry builds it once from the services it
// owns (the objects that its globals AppDB, Logs, FileExtType and DeviceList
// name for the rest of the program) and the settings' CRC rules; a scan run
// without the program builds it with TScanServices. A scan keeps a copy of its
// own, made with it: the rules do not change under a running scan, and the
// objects pointed to outlive the scan. Code under scan/ reaches these services
// only through its scan's copy, never through those globals.
//
// The identification threads' entries (LogIdentification) and those of the
// layers beneath the scan (tables, decoders) go to the process's log, which
// every builder makes the same as Log.
#pragma once

#include "database/DBLite.h"
#include "scan/model/CrcCoverage.h"

#include <QString>

#include <memory>

class TDBLiteDesc;
class TDeviceList;
class TFileExtType;
class TLogs;

struct TScanEnv {
    TDBLiteDesc* DB = nullptr;              // tables "TF", "TVSH", "TASH"; null only where no row is read
    TLogs* Log = nullptr;                   // null: no entries
    const TFileExtType* ExtTypes = nullptr; // null: every name is of unknown type
    TCrcCoverageRules CrcRules;
    const TDeviceList* Devices = nullptr; // the devices whose shares the pools make; null: none

    // The tables of DB, which must be set.
    TDBLiteTable& TF() const;
    TDBLiteTable& TVSH() const;
};

// The services of a scan run without the program (the harness, tests,
// benchmarks), made and owned here: the tables in "<folder>/DB", opened (or
// made empty) with the calling thread registered with "TF"; the media types
// by extension without the user's exclusion lists; the default CRC rules; the
// devices given, which stay the caller's. With ownLog, when the process has no
// log, one is made in "<folder>/Logs.txt" and is the process's while this
// object lives, so that the layers beneath the scan write to it too.
class TScanServices {
public:
    explicit TScanServices(const QString& folder, const TDeviceList* devices = nullptr, bool ownLog = false);
    ~TScanServices();
    TScanServices(const TScanServices&) = delete;
    TScanServices& operator=(const TScanServices&) = delete;

    // The environment of a scan made now; its log is the process's of this moment.
    TScanEnv Env() const;
    // The result of opening the tables: dbrOk when they can be used.
    TDBLiteResult Opened() const { return FOpened; }
    TDBLiteDesc& DB() const { return *FDB; }

private:
    std::unique_ptr<TLogs> OwnLog;
    std::unique_ptr<TDBLiteDesc> FDB;
    std::unique_ptr<TFileExtType> ExtTypes;
    const TDeviceList* Devices;
    TDBLiteResult FOpened = dbrOk;
};
