/*
 * Groups the paths a scan reads into devices and gives each device a thread budget per pool type.
 * TDeviceList appends a TDevice for each new disk, mount, server or portable device, and each
 * device keeps its sorted mount points or roots in Paths. Lookups turn a path into its root with
 * GetPathRoot and compare that root with those entries. Local paths are also matched by physical
 * disk number. The global DeviceList is replaced by CreateDeviceList and cleared by
 * FreeDeviceList.
 */
#include "scan/model/Device.h"

#include "platform/Exception.h"
#include "sysinfo/DiskInfo.h"
#include "sysinfo/Mounts.h"
#include "sysinfo/SysInfo.h"

#include <algorithm>

TDeviceList* DeviceList = nullptr;

namespace {

constexpr int kAll = kAllProcessors;

// Thread budgets by pool type: any file, image, video, audio.
struct TBudgetRow {
    int budgets[kPoolTypeCount];
};
// Indexed by the TDeviceSubType value, so the rows must stay in the enum's order, dsOther to
// dsRemovable. For example, dsSSD is 2, which picks the third row: every pool gets all processors.
constexpr TBudgetRow kLocalBudgets[] = {
    {{1, kAll, kAll, kAll}},    // dsOther
    {{1, kAll, kAll, kAll}},    // dsHDD
    {{kAll, kAll, kAll, kAll}}, // dsSSD
    {{1, 1, 1, 1}},             // dsCD
    {{kAll, kAll, kAll, kAll}}, // dsRAM
    {{1, kAll, kAll, kAll}},    // dsRemovable
};
constexpr TBudgetRow kNetworkBudgets = {{2, kAll, kAll, kAll}};
constexpr TBudgetRow kPortableBudgets = {{1, 1, 1, 1}};

const TBudgetRow& budgetsOf(int type, int subType) {
    if (type == dtNetwork) return kNetworkBudgets;
    if (type == dtPortable) return kPortableBudgets;
    // A sub-type outside the table falls back to the dsOther row rather than indexing past the
    // array.
    return subType >= dsOther && subType <= dsRemovable ? kLocalBudgets[subType] : kLocalBudgets[dsOther];
}

int subTypeOf(const TDiskInfo& info) {
    switch (info.DriveType) {
    case DRIVE_REMOVABLE:
        return dsRemovable;
    case DRIVE_FIXED:
        // Only a result of exactly 1 counts as solid-state. Any other result makes the disk dsHDD,
        // with a single reader for the any-file pool.
        return IsSSD(info) == 1 ? dsSSD : dsHDD;
    case DRIVE_CDROM:
        return dsCD;
    case DRIVE_RAMDISK:
        return dsRAM;
    default:
        return dsOther;
    }
}

// Only fixed and removable drives carry a disk number that identifies a device. Optical, RAM and
// other mounts each become a device of their own.
bool onPhysicalDisk(const TDiskInfo& info) {
    return info.DriveType == DRIVE_FIXED || info.DriveType == DRIVE_REMOVABLE;
}

} // namespace

TDevice::TDevice(int type, int id, int subType, int busType, const TDiskSources& sources)
    : Type(type), SubType(subType), BusType(busType), Id(id), Sources(sources) {
    const TBudgetRow& row = budgetsOf(type, subType);
    // kAllProcessors is copied as it is. It is turned into a processor count only when
    // GetMaxThreads is called.
    std::copy(std::begin(row.budgets), std::end(row.budgets), MaxThreads);
}

UnicodeString TDevice::GetPathRoot(const UnicodeString& path) const {
    switch (Type) {
    case dtLocal:
        return GetMountPointOfPath(Sources, path);
    case dtNetwork: {
        // For "//nas/share/x", mid(2) gives "nas/share/x" and section 0 gives "nas", so the root
        // is "//nas".
        if (path.startsWith("//")) return "//" + path.mid(2).section('/', 0, 0);
        std::vector<TMountEntry> mounts;
        int error = 0;
        // If the mount table cannot be read, the root is empty, so DeviceCoversPath reports false
        // for this path.
        if (!ReadMounts(Sources, &mounts, &error)) return {};
        const TMountEntry* mount = FindMountOfPath(mounts, path);
        const QString server = mount ? NetworkServerOf(*mount, path) : QString();
        return server.isEmpty() ? QString() : "//" + server;
    }
    case dtPortable:
        // For "#dev/folder" the root is "#dev". A path with no "/" is its own root.
        return path.section('/', 0, 0);
    default:
        return {};
    }
}

bool TDevice::DeviceCoversPath(const UnicodeString& path) const {
    const QString root = GetPathRoot(path);
    if (root.isEmpty()) return false;
    for (const QString& entry : Paths) {
        // A local root is a whole mount point; other roots are matched by prefix, as "nas" covers "nas2".
        if (Type == dtLocal ? root == entry : root.left(entry.size()) == entry) return true;
    }
    return false;
}

bool TDevice::IsPathOnDeviceDisk(const UnicodeString& path) const {
    if (Type != dtLocal) return false;
    return IsOnDeviceDisk(GetDiskInfo(path, Sources));
}

bool TDevice::IsOnDeviceDisk(const TDiskInfo& info) const {
    // An unknown disk number never matches, so a device with id kUnknownDiskId is found only
    // through its Paths.
    return Type == dtLocal && onPhysicalDisk(info) && info.DiskNumber != kUnknownDiskNumber &&
           static_cast<int>(info.DiskNumber) == Id;
}

void TDevice::AddDevicePath(const UnicodeString& path) {
    // Paths are case-sensitive here: only an identical entry is a duplicate.
    if (path.isEmpty() || Paths.contains(path)) return;
    // lower_bound keeps Paths sorted by QString's case-sensitive order.
    Paths.insert(std::lower_bound(Paths.begin(), Paths.end(), path), path);
}

int TDevice::GetMaxThreads(std::int8_t poolType) const {
    // A pool type outside 0 to kPoolTypeCount-1 gets a budget of 0 instead of reading past
    // MaxThreads.
    if (poolType < 0 || poolType >= kPoolTypeCount) return 0;
    const int value = MaxThreads[poolType];
    return value == kAllProcessors ? GetNumberOfProcessors() : value;
}

UnicodeString TDevice::GetDevicePathsText() const {
    // Mount points do not end where the next begins, as drive texts do: they are separated.
    return Paths.join("; ");
}

TDeviceList::TDeviceList(const TDiskSources& sources) : Sources(sources) {}

int TDeviceList::GetDeviceCount() const {
    return static_cast<int>(Devices.size());
}

TDevice* TDeviceList::GetDeviceAt(int index) const {
    if (index < 0 || index >= GetDeviceCount())
        throw EListError(QString("List index out of bounds (%1)").arg(index));
    return Devices[static_cast<size_t>(index)].get();
}

TDevice* TDeviceList::FindDevice(int type, const UnicodeString& path) const {
    for (const auto& device : Devices) {
        if (device->Type != type) continue;
        // Local devices are tried by disk first, so a mount point not yet in Paths is still found
        // on its device.
        if (type == dtLocal && device->IsPathOnDeviceDisk(path)) return device.get();
        if (device->DeviceCoversPath(path)) return device.get();
    }
    return nullptr;
}

int TDeviceList::FindDeviceOfPath(const UnicodeString& path) const {
    for (int i = 0; i < GetDeviceCount(); ++i)
        if (Devices[static_cast<size_t>(i)]->DeviceCoversPath(path)) return i;
    return -1;
}

void TDeviceList::AddLocalPath(const UnicodeString& path) {
    AddLocalPath(path, GetDiskInfo(path, Sources));
}

void TDeviceList::AddLocalPath(const UnicodeString& path, const TDiskInfo& info) {
    // A mounted share belongs to the device of its server.
    if (info.DriveType == DRIVE_REMOTE && !info.Server.isEmpty()) return AddNetworkPath("//" + info.Server);
    for (const auto& device : Devices) {
        if (device->Type != dtLocal || !(device->IsOnDeviceDisk(info) || device->DeviceCoversPath(path)))
            continue;
        // The path's disk already has a device. Its mount point (info.Drive) is added only if the
        // device does not cover it yet, so a second path under a known mount changes nothing.
        if (!device->DeviceCoversPath(path)) device->AddDevicePath(info.Drive);
        return;
    }
    int id = -1;
    // -1 marks a local device with no physical disk. kUnknownDiskId marks a physical volume whose
    // disk number is unknown. Such a volume never joins another device, since IsOnDeviceDisk
    // refuses unknown numbers.
    if (onPhysicalDisk(info))
        id = info.DiskNumber == kUnknownDiskNumber ? kUnknownDiskId : static_cast<int>(info.DiskNumber);
    Append(dtLocal, id, subTypeOf(info), info.BusType)->AddDevicePath(info.Drive);
}

void TDeviceList::AddNetworkPath(const UnicodeString& serverPath) {
    for (const auto& device : Devices)
        if (device->Type == dtNetwork && device->DeviceCoversPath(serverPath)) return;
    // A network device has no id, sub-type or bus type. Its budget comes from kNetworkBudgets
    // alone.
    Append(dtNetwork, 0, 0, 0)->AddDevicePath(serverPath);
}

void TDeviceList::AddPortableDevice(const UnicodeString& path, int index) {
    // Portable devices are appended without a duplicate check; the caller's index becomes their
    // Id.
    Append(dtPortable, index, 0, 0)->AddDevicePath(path);
}

TDevice* TDeviceList::Append(int type, int id, int subType, int busType) {
    Devices.push_back(std::make_unique<TDevice>(type, id, subType, busType, Sources));
    // Each device is held by unique_ptr, so the returned pointer stays valid while the vector
    // grows.
    return Devices.back().get();
}

void CreateDeviceList() {
    // Any earlier list is deleted, so TDevice pointers taken from it dangle afterwards.
    delete DeviceList;
    DeviceList = new TDeviceList;
}

void FreeDeviceList() {
    delete DeviceList;
    DeviceList = nullptr;
}
