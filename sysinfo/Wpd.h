// Portable devices: phones, cameras and players that offer their content as
// objects (MTP), not as a file system.
//
// TWpdManager enumerates the connected devices when it is made and names each
// by its friendly name, "_" and its enumeration index ("Phone_0"); a user makes
// one, uses it and drops it. TWpdDevice opens one device and walks its content
// from the device object down, depth first, reading each object's metadata
// (name, file name, size, date, hidden, system) into a TWpdObject. The walk
// reads no file content. It is iterative, stops at kMaxWpdDepth levels and
// visits an object id once, so a faulty device cannot make it run without end;
// names that cannot be path components are refused with a Warning and their
// subtree is left out.
//
// IPortableDeviceBackend is the layer beneath: libmtp on this platform
// (SystemPortableDevices), a fake in tests. A device held by another program
// cannot be opened: it is logged as busy and skipped. Failures go to the log
// (source "Wpd"), never to the standard output. A manager and its devices are
// used on one thread.
#pragma once

#include "platform/Types.h"

#include <QStringList>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Deepest object level walked below the device object.
constexpr int kMaxWpdDepth = 64;
// Ids asked of the enumerator at a time.
constexpr int kWpdBatch = 10;

// The result of an enumerator's Next: all asked for, fewer (the end), or a failure.
enum TWpdNext : int { wnOk = 0, wnEnd = 1, wnFailed = -1 };

struct TWpdProperties {
    UnicodeString Name;     // empty when not read
    UnicodeString FileName; // empty when not read
    std::uint64_t Size = 0;
    std::time_t Modified = 0; // 0 when not read
    bool Hidden = false;
    bool System = false;
};

class IWpdEnumerator {
public:
    virtual ~IWpdEnumerator() = default;
    virtual TWpdNext Next(int count, QStringList* ids) = 0;
};

// The ids of a listing made beforehand, handed out as they are asked for.
class TWpdListEnumerator : public IWpdEnumerator {
public:
    explicit TWpdListEnumerator(QStringList ids) : Ids(std::move(ids)) {}
    TWpdNext Next(int count, QStringList* ids) override;

private:
    QStringList Ids;
    int Position = 0;
};

// One open connection to a device; closed when destroyed.
class IWpdConnection {
public:
    virtual ~IWpdConnection() = default;
    // False when the device does not tell it.
    virtual bool FriendlyName(UnicodeString* name) = 0;
    // The children of an object ("DEVICE" for the device object); null with an error code on failure.
    virtual std::unique_ptr<IWpdEnumerator> EnumObjects(const UnicodeString& parentId, int* error) = 0;
    // False when the object's properties cannot be read.
    virtual bool GetValues(const UnicodeString& objectId, TWpdProperties* values) = 0;
};

class IPortableDeviceBackend {
public:
    virtual ~IPortableDeviceBackend() = default;
    // The ids of the connected devices in detection order; false with an error code on failure.
    virtual bool Detect(QStringList* deviceIds, int* error) = 0;
    // Null with an error code when the device cannot be opened; *busy when another program holds it.
    virtual std::unique_ptr<IWpdConnection> Open(const UnicodeString& deviceId, bool* busy, int* error) = 0;
};

// The libmtp backend.
IPortableDeviceBackend& SystemPortableDevices();
// The backend that the scan's walk uses: SystemPortableDevices unless one was set (tests; null resets).
IPortableDeviceBackend& PortableDevices();
void SetPortableDevices(IPortableDeviceBackend* backend);

// One object visited by the walk.
struct TWpdObject {
    UnicodeString ObjectId; // "DEVICE" for the device object
    UnicodeString Path;     // "" for the device object, else the parent's Path, "/" and the parent's Name
    int Depth = 0;          // 0 for the device object
    TWpdProperties Values;
};

class TWpdDevice {
public:
    TWpdDevice(IPortableDeviceBackend& backend, const UnicodeString& deviceId, const UnicodeString& name);
    ~TWpdDevice();
    TWpdDevice(const TWpdDevice&) = delete;
    TWpdDevice& operator=(const TWpdDevice&) = delete;

    // Opens the connection; false (logged) when the device is busy or gone.
    bool Open();
    // Walks the content; each object visited goes to OnObject when set. Nothing without Open.
    void EnumerateContent();
    void Close();

    const UnicodeString DeviceId;
    const UnicodeString Name; // the display name
    int Status = 0;           // the error code of the last failed step, 0 when none
    std::function<void(const TWpdObject&)> OnObject;

private:
    IPortableDeviceBackend& Backend;
    std::unique_ptr<IWpdConnection> Device;
};

class TWpdManager {
public:
    explicit TWpdManager(IPortableDeviceBackend& backend = SystemPortableDevices());
    ~TWpdManager();
    TWpdManager(const TWpdManager&) = delete;
    TWpdManager& operator=(const TWpdManager&) = delete;

    // Null for an index outside the list.
    TWpdDevice* GetDevice(int index) const;
    // The device of a display name ("Phone_1"), or null.
    TWpdDevice* FindDevice(const UnicodeString& name) const;
    void GetDeviceNames(QStringList* names) const;
    int GetDeviceCount() const { return static_cast<int>(Devices.size()); }

private:
    void EnumerateAllDevices();
    void ClearDevices();

    IPortableDeviceBackend& Backend;
    std::vector<std::unique_ptr<TWpdDevice>> Devices;
};

// Walks the device of a "#" path ("#Phone_1" or "#Phone_1/..."): the device that the name after
// "#" names; logs and walks nothing when no connected device has it. The number of objects visited.
int WalkPortablePath(const UnicodeString& path, IPortableDeviceBackend& backend = SystemPortableDevices(),
                     const std::function<void(const TWpdObject&)>& onObject = {});
