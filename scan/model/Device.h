// TDevice and TDeviceList: the devices a scan reads from, with thread budgets.
//
// A scan runs one identification thread per device, and every pool gives each
// device a share with a thread budget of its own: one reader on a spinning
// disk, an optical drive or a portable device, two on a network server, as
// many as there are processors on a solid-state or RAM disk. A device is one
// local physical disk with every mount point registered on it; a single other
// local mount (optical, RAM, pseudo file system, or a volume whose disk cannot
// be found); a network server ("//" and its name) covering all its shares and
// every local mount of them; or a portable device (its "#..." text).
//
// The program's one list, DeviceList, is made by the main form's start-up and
// owned by the program's entry; the folder tree fills it; the window hands it
// to each scan in the scan's environment (TScanEnv), whose pools and
// identification read it (a scan never reads the global). Devices are
// only appended and never change, so an index stays valid while the list
// lives. Everything runs on the GUI thread; the list has no lock.
#pragma once

#include "sysinfo/DiskSources.h"

#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class TDiskInfo;

enum TDeviceType : int { dtLocal = 0, dtNetwork = 1, dtPortable = 2 };
enum TDeviceSubType : int { dsOther = 0, dsHDD = 1, dsSSD = 2, dsCD = 3, dsRAM = 4, dsRemovable = 5 };

// Budget that stands for as many threads as there are processors.
constexpr int kAllProcessors = 0x7FFFFFFF;
// Pool types, by media type: any file, image, video, audio.
constexpr int kPoolTypeCount = 4;
// Id of a local device whose physical disk cannot be found.
constexpr int kUnknownDiskId = -2;

class TDevice {
public:
    TDevice(int type, int id, int subType, int busType, const TDiskSources& sources = SystemDiskSources());

    // The root of a path as this kind of device sees it: its mount point for a
    // local device; "//" and the server for a network device (of a "//server/..."
    // path, or of a path on a network mount); the text before the first "/" for
    // a portable device.
    UnicodeString GetPathRoot(const UnicodeString& path) const;
    bool DeviceCoversPath(const UnicodeString& path) const;
    bool IsPathOnDeviceDisk(const UnicodeString& path) const;
    // The same from the path's disk information, read already.
    bool IsOnDeviceDisk(const TDiskInfo& info) const;
    void AddDevicePath(const UnicodeString& path);
    int GetMaxThreads(std::int8_t poolType) const;
    UnicodeString GetDevicePathsText() const;

    const int Type;
    const int SubType;
    const int BusType;
    const int Id;
    int MaxThreads[kPoolTypeCount];
    QStringList Paths; // sorted, no duplicates

private:
    const TDiskSources& Sources;
};

class TDeviceList {
public:
    explicit TDeviceList(const TDiskSources& sources = SystemDiskSources());
    TDeviceList(const TDeviceList&) = delete;
    TDeviceList& operator=(const TDeviceList&) = delete;

    int GetDeviceCount() const;
    // Raises EListError for an index outside 0 to count-1.
    TDevice* GetDeviceAt(int index) const;
    TDevice* FindDevice(int type, const UnicodeString& path) const;
    // Index of the first device that covers the path, or -1; reads no disk information.
    int FindDeviceOfPath(const UnicodeString& path) const;
    void AddLocalPath(const UnicodeString& path);
    // The same from the path's disk information, read already: no volume is asked
    // (the folder tree reads it off its thread, with a bound).
    void AddLocalPath(const UnicodeString& path, const TDiskInfo& info);
    void AddNetworkPath(const UnicodeString& serverPath);
    void AddPortableDevice(const UnicodeString& path, int index);

private:
    TDevice* Append(int type, int id, int subType, int busType);

    // A copy: the sources outlive every device that refers to them.
    const TDiskSources Sources;
    std::vector<std::unique_ptr<TDevice>> Devices;
};

// The one list; null before CreateDeviceList and after FreeDeviceList.
extern TDeviceList* DeviceList;
void CreateDeviceList();
void FreeDeviceList();
