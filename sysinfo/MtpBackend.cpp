// The portable-device layer over libmtp.
//
// A device's id is "usb:<bus>,<device number>"; its objects are "DEVICE", the
// storages "s:<storage>" and the files and folders "o:<storage>:<item>". A
// folder's children are listed once (one request of the library) and handed
// out in batches; their metadata is kept from that listing, so no object is
// asked twice and no file content is read.
#include "sysinfo/Wpd.h"

#include <QHash>

#include <cerrno>
#include <cstdlib>
#include <libmtp.h>
#include <mutex>

namespace {

// A listed object's metadata, plus the storage and item that EnumObjects needs to list its
// children.
struct TMtpObject {
    TWpdProperties Values;
    bool Folder = false;
    std::uint32_t Storage = 0, Item = 0;
};

// Owns the opened device, which the destructor releases. Objects holds every id handed out so far,
// so an id is known only once its parent has been listed, and any other id gives ENOENT.
class TMtpConnection : public IWpdConnection {
public:
    // The "DEVICE" entry is seeded as a folder so that the first EnumObjects("DEVICE") finds it;
    // its name stays empty when the friendly name cannot be read.
    explicit TMtpConnection(LIBMTP_mtpdevice_t* device) : Device(device) {
        UnicodeString name;
        FriendlyName(&name);
        Objects["DEVICE"].Values.Name = name;
        Objects["DEVICE"].Folder = true;
    }
    ~TMtpConnection() override { LIBMTP_Release_Device(Device); }

    // The library's string is freed with free once it has been copied; on null the device's error
    // stack is cleared so that errors do not pile up.
    bool FriendlyName(UnicodeString* name) override {
        char* text = LIBMTP_Get_Friendlyname(Device);
        if (!text) {
            LIBMTP_Clear_Errorstack(Device);
            return false;
        }
        *name = QString::fromUtf8(text);
        std::free(text);
        return true;
    }

    std::unique_ptr<IWpdEnumerator> EnumObjects(const UnicodeString& parentId, int* error) override {
        const auto it = Objects.constFind(parentId);
        if (it == Objects.constEnd()) {
            *error = ENOENT;
            return nullptr;
        }
        // A file has no children: an empty list, not an error.
        if (!it->Folder) return std::make_unique<TWpdListEnumerator>(QStringList());
        // The device's children are its storages, read afresh on each call.
        if (parentId == "DEVICE") return std::make_unique<TWpdListEnumerator>(Storages());
        const std::uint32_t storage = it->Storage;
        const std::uint32_t parent = it->Item;
        QStringList ids;
        // One request lists all the parent's children; a null list, for an empty folder or a
        // failure alike, yields an empty enumerator with no error.
        LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(Device, storage, parent);
        for (LIBMTP_file_t* f = files; f; f = f->next) {
            const QString id = QString("o:%1:%2").arg(storage).arg(f->item_id);
            // operator[] creates or overwrites the entry, so listing a folder again refreshes its
            // children; entries for items since removed stay in the map.
            TMtpObject& object = Objects[id];
            // A null file name becomes an empty one; Name and FileName are the same text.
            object.Values.Name = object.Values.FileName = QString::fromUtf8(f->filename ? f->filename : "");
            object.Values.Size = f->filesize;
            object.Values.Modified = f->modificationdate;
            object.Folder = f->filetype == LIBMTP_FILETYPE_FOLDER;
            object.Storage = storage;
            object.Item = f->item_id;
            ids.append(id);
        }
        // Each node is destroyed on its own after the ids have been collected, reading next before
        // the node is freed.
        while (files) {
            LIBMTP_file_t* next = files->next;
            LIBMTP_destroy_file_t(files);
            files = next;
        }
        LIBMTP_Clear_Errorstack(Device);
        return std::make_unique<TWpdListEnumerator>(ids);
    }

    bool GetValues(const UnicodeString& objectId, TWpdProperties* values) override {
        const auto it = Objects.constFind(objectId);
        if (it == Objects.constEnd()) return false;
        *values = it->Values;
        return true;
    }

private:
    // LIBMTP_Get_Storage refreshes Device->storage; on failure the errors are cleared and whatever
    // list the device holds is still walked. Each storage gets the root item, so listing "s:5"
    // lists the top level of storage 5.
    QStringList Storages() {
        QStringList ids;
        if (LIBMTP_Get_Storage(Device, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) LIBMTP_Clear_Errorstack(Device);
        for (LIBMTP_devicestorage_t* s = Device->storage; s; s = s->next) {
            const QString id = QString("s:%1").arg(s->id);
            TMtpObject& object = Objects[id];
            object.Values.Name = QString::fromUtf8(s->StorageDescription ? s->StorageDescription : "");
            object.Folder = true;
            object.Storage = s->id;
            object.Item = LIBMTP_FILES_AND_FOLDERS_ROOT;
            ids.append(id);
        }
        return ids;
    }

    LIBMTP_mtpdevice_t* Device;
    QHash<QString, TMtpObject> Objects;
};

// Bus 2, device 7 gives "usb:2,7"; Detect and Open both use this formula, so Open matches the ids
// that Detect gave.
QString IdOf(const LIBMTP_raw_device_t& raw) {
    return QString("usb:%1,%2").arg(raw.bus_location).arg(raw.devnum);
}

class TMtpBackend : public IPortableDeviceBackend {
public:
    // Appends to deviceIds without clearing it; no device attached is success with nothing added.
    bool Detect(QStringList* deviceIds, int* error) override {
        std::vector<LIBMTP_raw_device_t> raw;
        if (!DetectRaw(&raw, error)) return false;
        for (const LIBMTP_raw_device_t& device : raw)
            deviceIds->append(IdOf(device));
        return true;
    }

    // Detects again because no raw device is kept between calls, then opens the first one whose id
    // matches.
    std::unique_ptr<IWpdConnection> Open(const UnicodeString& deviceId, bool* busy, int* error) override {
        std::vector<LIBMTP_raw_device_t> raw;
        if (!DetectRaw(&raw, error)) return nullptr;
        for (LIBMTP_raw_device_t& device : raw) {
            if (IdOf(device) != deviceId) continue;
            if (LIBMTP_mtpdevice_t* open = LIBMTP_Open_Raw_Device_Uncached(&device))
                return std::make_unique<TMtpConnection>(open);
            // Detected but not opened: another program (the desktop's MTP mount) holds its interface.
            *busy = true;
            *error = EBUSY;
            return nullptr;
        }
        *error = ENODEV; // unplugged since it was detected
        return nullptr;
    }

private:
    // The library is initialised once per process, under call_once, before the first detection.
    // "No device attached" counts as success with out left untouched; any other result is returned
    // as the library's own error number, not an errno value.
    static bool DetectRaw(std::vector<LIBMTP_raw_device_t>* out, int* error) {
        static std::once_flag once;
        std::call_once(once, [] {
            LIBMTP_Set_Debug(0);
            LIBMTP_Init();
        });
        LIBMTP_raw_device_t* devices = nullptr;
        int count = 0;
        const LIBMTP_error_number_t result = LIBMTP_Detect_Raw_Devices(&devices, &count);
        if (result == LIBMTP_ERROR_NO_DEVICE_ATTACHED) return true;
        if (result != LIBMTP_ERROR_NONE) {
            *error = static_cast<int>(result);
            std::free(devices);
            return false;
        }
        out->assign(devices, devices + count);
        std::free(devices);
        return true;
    }
};

} // namespace

// One backend per process, built on the first call.
IPortableDeviceBackend& SystemPortableDevices() {
    static TMtpBackend backend;
    return backend;
}
