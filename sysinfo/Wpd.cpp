/*
 * Walks portable devices through the IPortableDeviceBackend interface. When a TWpdManager is
 * built, it detects the device ids and opens each one once to read its friendly name. It keeps a
 * TWpdDevice, named by that friendly name, "_" and the detection index, for every device that
 * opened. WalkPortablePath builds a manager, finds one device by name, then opens, walks and
 * closes it. EnumerateContent uses an explicit stack of enumerator levels instead of recursion and
 * fetches child ids kWpdBatch at a time, so kMaxWpdDepth, not the call stack, bounds the depth.
 * The depth and cycle warnings are logged at most once per walk.
 */
#include "sysinfo/Wpd.h"

#include "core/Logs.h"
#include "sysinfo/NetworkBrowser.h"

#include <algorithm>
#include <atomic>
#include <unordered_set>

namespace {

const char* const kSource = "Wpd";
constexpr int kLineDeviceCount = 607; // the devices cannot be detected
constexpr int kLineDeviceBusy = 620;  // a device held by another program
constexpr int kLineDeviceOpen = 622;  // a device that cannot be opened
constexpr int kLineNameRefused = 630; // a peer's name that cannot be a path component
constexpr int kLineChildren = 700;    // an object's children cannot be enumerated
constexpr int kLineNext = 702;        // the enumerator failed part-way (device unplugged)
constexpr int kLineTooDeep = 710;     // the depth cap reached
constexpr int kLineCycle = 712;       // an object id met again
constexpr int kLineNoDevice = 720;    // a "#" path whose device is not connected

// Every entry is a Warning; the dump carries the device id, path or peer name involved.
void LogWpd(int line, const char* function, const QString& description, const QString& dump, int error) {
    LogEntry(kSource, line, function, description, llWarning, dump, error, false);
}

// One level of the walk: the enumerator of an object's children and the ids fetched, not yet walked.
struct TWalkLevel {
    // Owns the children's enumerator until the level is popped.
    std::unique_ptr<IWpdEnumerator> Children;
    QStringList Batch;
    int Next = 0; // index in Batch
    // Set after the last fetch; the level is popped once its Batch is used up.
    bool AtEnd = false;
    // The Path given to every child of this level: the parent's Path, "/" and the parent's Name.
    UnicodeString ChildPath;
    int Depth = 0; // of the children
};

} // namespace

TWpdNext TWpdListEnumerator::Next(int count, QStringList* ids) {
    // taken is what remains, up to count. For example, 25 ids asked for 10 at a time give 10, 10
    // and then 5 with wnEnd; a fourth call gives 0, also wnEnd.
    const int taken = std::min(count, static_cast<int>(Ids.size()) - Position);
    for (int i = 0; i < taken; ++i)
        ids->append(Ids[Position + i]);
    Position += taken;
    return taken == count ? wnOk : wnEnd;
}

// ---- TWpdDevice ----

TWpdDevice::TWpdDevice(IPortableDeviceBackend& backend, const UnicodeString& deviceId,
                       const UnicodeString& name)
    : DeviceId(deviceId), Name(name), Backend(backend) {}

TWpdDevice::~TWpdDevice() {
    Close();
}

bool TWpdDevice::Open() {
    // When already open, no second connection is made.
    if (Device) return true;
    bool busy = false;
    int error = 0;
    Device = Backend.Open(DeviceId, &busy, &error);
    if (Device) return true;
    // A failure without an error code still leaves a nonzero Status, -1.
    Status = error ? error : -1;
    if (busy)
        LogWpd(kLineDeviceBusy, "Open", "Device in use by another program, skipped", DeviceId, error);
    else
        LogWpd(kLineDeviceOpen, "Open", "Failed to open the device", DeviceId, error);
    return false;
}

void TWpdDevice::Close() {
    // Dropping the connection closes it, and Open can then connect again.
    Device.reset();
}

void TWpdDevice::EnumerateContent() {
    // Without a successful Open, nothing is walked and OnObject is never called.
    if (!Device) return;
    // Ids met so far in this walk.
    std::unordered_set<QString> visited;
    std::vector<TWalkLevel> stack;
    bool depthLogged = false, cycleLogged = false;
    // Visits one object and, below the cap, opens the level of its children.
    auto visit = [&](const UnicodeString& id, const UnicodeString& path, int depth) {
        // A repeated id is dropped before its values are read, so a cycle in the device's object
        // tree stops here.
        if (!visited.insert(id).second) {
            if (!cycleLogged) LogWpd(kLineCycle, "WalkObject", "Object met twice, not walked again", id, -1);
            cycleLogged = true;
            return;
        }
        TWpdObject object{id, path, depth, {}};
        Device->GetValues(id, &object.Values);
        const UnicodeString& name = object.Values.Name;
        // An empty name passes. A refused name drops the object and its whole subtree without
        // calling OnObject.
        if (!name.isEmpty() && !IsSafePeerName(name)) {
            LogWpd(kLineNameRefused, "WalkObject", "Object name refused", PeerNameForLog(name), -1);
            return;
        }
        if (OnObject) OnObject(object);
        // An object at the cap is still reported, but its children are not listed. With a cap of
        // 64, depth 64 is the deepest reported.
        if (depth >= kMaxWpdDepth) {
            if (!depthLogged) LogWpd(kLineTooDeep, "WalkObject", "Too deep, not walked further", path, -1);
            depthLogged = true;
            return;
        }
        int error = 0;
        std::unique_ptr<IWpdEnumerator> children = Device->EnumObjects(id, &error);
        // A failed child listing sets Status and skips only this subtree; the walk continues with
        // the siblings.
        if (!children) {
            Status = error;
            LogWpd(kLineChildren, "WalkObject", "Failed to enumerate the children", id, error);
            return;
        }
        // The new level starts with an empty batch, so the loop fetches before visiting. For a
        // device object named "Phone", its children get the path "/Phone".
        stack.push_back({std::move(children), {}, 0, false, path + '/' + name, depth + 1});
    };
    // The walk starts at the device object, with an empty path and depth 0.
    visit("DEVICE", QString(), 0);
    while (!stack.empty()) {
        TWalkLevel& level = stack.back();
        // Ids already fetched are visited first. A level pushed by visit is handled on the next
        // turn, which gives depth-first order.
        if (level.Next < level.Batch.size()) {
            const UnicodeString id = level.Batch[level.Next++];
            const UnicodeString path = level.ChildPath;
            const int depth = level.Depth;
            visit(id, path, depth); // may push: level is not used after this
            continue;
        }
        // An exhausted level is popped, and the parent's remaining ids come next.
        if (level.AtEnd) {
            stack.pop_back();
            continue;
        }
        level.Batch.clear();
        level.Next = 0;
        const TWpdNext result = level.Children->Next(kWpdBatch, &level.Batch);
        if (result == wnFailed) {
            LogWpd(kLineNext, "WalkObject", "Failed to get the next objects", level.ChildPath, -1);
            // A failed fetch discards whatever ids it returned, and the level ends.
            level.Batch.clear();
        }
        // After wnEnd, the ids it returned are still walked before the pop. An empty batch with
        // wnOk also ends the level, so the loop cannot spin.
        level.AtEnd = result != wnOk || level.Batch.isEmpty();
    }
}

// ---- TWpdManager ----

TWpdManager::TWpdManager(IPortableDeviceBackend& backend) : Backend(backend) {
    // Devices are detected once, here, and the list does not change afterwards.
    EnumerateAllDevices();
}

TWpdManager::~TWpdManager() {
    ClearDevices();
}

void TWpdManager::EnumerateAllDevices() {
    QStringList ids;
    int error = 0;
    // A failed detection leaves the list empty.
    if (!Backend.Detect(&ids, &error)) {
        LogWpd(kLineDeviceCount, "EnumerateAllDevices", "Failed to get number of devices on the system!", "",
               error);
        return;
    }
    for (int i = 0; i < ids.size(); ++i) {
        auto device = std::make_unique<TWpdDevice>(Backend, ids[i], QString());
        // The friendly name needs the device open; a busy device is logged and skipped.
        bool busy = false;
        // This connection serves only to read the name and closes at the end of the iteration.
        std::unique_ptr<IWpdConnection> connection = Backend.Open(ids[i], &busy, &error);
        if (!connection) {
            if (busy)
                LogWpd(kLineDeviceBusy, "EnumerateAllDevices", "Device in use by another program, skipped",
                       ids[i], error);
            else
                LogWpd(kLineDeviceOpen, "EnumerateAllDevices", "Failed to open the device", ids[i], error);
            continue;
        }
        UnicodeString friendly;
        // A name the device does not give becomes empty.
        if (!connection->FriendlyName(&friendly)) friendly.clear();
        if (!friendly.isEmpty() && !IsSafePeerName(friendly)) {
            LogWpd(kLineNameRefused, "EnumerateAllDevices", "Device name refused", PeerNameForLog(friendly),
                   -1);
            // A refused name is dropped, but the device stays listed under "_" and its index.
            friendly.clear();
        }
        // The suffix is the detection index, not the position in Devices. So if device 0 is busy
        // and skipped, the next one is still named "Phone_1".
        Devices.push_back(std::make_unique<TWpdDevice>(Backend, ids[i], friendly + '_' + QString::number(i)));
    }
}

void TWpdManager::ClearDevices() {
    Devices.clear();
}

TWpdDevice* TWpdManager::GetDevice(int index) const {
    // Any index outside 0 to count-1 gives null.
    if (index < 0 || index >= GetDeviceCount()) return nullptr;
    return Devices[static_cast<std::size_t>(index)].get();
}

TWpdDevice* TWpdManager::FindDevice(const UnicodeString& name) const {
    // The first device with that name is returned.
    for (const auto& device : Devices)
        if (device->Name == name) return device.get();
    return nullptr;
}

void TWpdManager::GetDeviceNames(QStringList* names) const {
    for (const auto& device : Devices)
        names->append(device->Name);
}

namespace {
// Null selects the system backend; loads and stores are atomic.
std::atomic<IPortableDeviceBackend*> ChosenBackend{nullptr};
}

IPortableDeviceBackend& PortableDevices() {
    IPortableDeviceBackend* chosen = ChosenBackend.load();
    return chosen ? *chosen : SystemPortableDevices();
}

void SetPortableDevices(IPortableDeviceBackend* backend) {
    ChosenBackend = backend;
}

int WalkPortablePath(const UnicodeString& path, IPortableDeviceBackend& backend,
                     const std::function<void(const TWpdObject&)>& onObject) {
    // The name runs from the second character up to the first "/": "#Phone_1/DCIM" gives
    // "Phone_1".
    const UnicodeString name = path.mid(1).section('/', 0, 0);
    // Each call builds a fresh manager, which detects the devices again and opens each one for its
    // name.
    TWpdManager manager(backend);
    TWpdDevice* device = manager.FindDevice(name);
    if (!device) {
        LogWpd(kLineNoDevice, "WalkPortablePath", "Portable device not connected", path, -1);
        return 0;
    }
    int visited = 0;
    // The count includes only objects passed to OnObject, so repeated and refused objects are not
    // counted.
    device->OnObject = [&](const TWpdObject& object) {
        ++visited;
        if (onObject) onObject(object);
    };
    // A device that cannot be opened gives 0, and Close runs either way.
    if (device->Open()) device->EnumerateContent();
    device->Close();
    return visited;
}
