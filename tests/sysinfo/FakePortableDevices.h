// A portable-device backend of objects in memory, recording every call.
#pragma once

#include "sysinfo/Wpd.h"

#include <QHash>
#include <QStringList>

#include <map>
#include <memory>

// One object of a fake device: the properties GetValues copies out, and the ids of its children in
// the order an enumerator hands them out.
struct TFakeObject {
    TWpdProperties Values;
    QStringList Children;
};

struct TFakeDevice {
    QString Id;
    QString Friendly;
    // When false, FriendlyName on a connection fails and leaves the name untouched.
    bool NameReadable = true;
    bool Busy = false;
    int FailNextAfter = -1; // the enumerator of any object fails after this many ids (unplugged)
    // Keyed by object id; Add creates the root "DEVICE", and Child creates any parent it is given.
    QHash<QString, TFakeObject> Objects;
};

class TFakePortableDevices : public IPortableDeviceBackend {
public:
    // Connections keep a pointer into this vector, and push_back may move its elements, so every
    // device is added before Open is called.
    std::vector<TFakeDevice> Devices;
    bool DetectFails = false;
    // Enumerators write here too, as "Next n" or "Next failed".
    QStringList Calls; // every call made on a connection
    // Raised by each connection's constructor and destructor; equal counts mean every opened
    // connection was destroyed.
    int Opened = 0, Closed = 0;

    TFakeDevice& Add(const QString& friendly) {
        // The id counts from 2 by position: the first device is "usb:1,2", the second "usb:1,3".
        Devices.push_back({"usb:1," + QString::number(Devices.size() + 2), friendly, true, false, -1, {}});
        Devices.back().Objects["DEVICE"].Values.Name = friendly;
        return Devices.back();
    }
    // Adds an object with a name under a parent of a device.
    static void Child(TFakeDevice& d, const QString& parent, const QString& id, const QString& name,
                      std::uint64_t size = 0) {
        // operator[] creates a missing parent; adding the same id twice lists it twice among the
        // children.
        d.Objects[parent].Children << id;
        d.Objects[id].Values.Name = name;
        d.Objects[id].Values.FileName = name;
        d.Objects[id].Values.Size = size;
    }

    bool Detect(QStringList* ids, int* error) override {
        if (DetectFails) {
            *error = 7;
            return false;
        }
        // Appends every device id in order, without clearing what ids already holds.
        for (const TFakeDevice& d : Devices)
            ids->append(d.Id);
        return true;
    }
    std::unique_ptr<IWpdConnection> Open(const UnicodeString& id, bool* busy, int* error) override;
};

class TFakeEnumerator : public IWpdEnumerator {
public:
    TFakeEnumerator(TFakePortableDevices* owner, QStringList ids, int failAfter)
        : Owner(owner), Ids(std::move(ids)), FailAfter(failAfter) {}
    TWpdNext Next(int count, QStringList* ids) override {
        // The limit is checked only at the start of a call, against the ids already given: with
        // FailAfter 2 and three children, Next(5) still returns all three and wnEnd, and only the
        // following call fails.
        if (FailAfter >= 0 && Position >= FailAfter) {
            Owner->Calls << "Next failed";
            return wnFailed;
        }
        // With 3 ids left, Next(5) takes 3 and returns wnEnd; with exactly 5 left it returns wnOk,
        // and the next call takes 0, logs "Next 0" and returns wnEnd.
        const int taken = std::min<int>(count, Ids.size() - Position);
        for (int i = 0; i < taken; ++i)
            ids->append(Ids[Position + i]);
        Position += taken;
        Owner->Calls << QString("Next %1").arg(taken);
        return taken == count ? wnOk : wnEnd;
    }

private:
    TFakePortableDevices* Owner;
    QStringList Ids;
    int FailAfter;
    int Position = 0;
};

class TFakeConnection : public IWpdConnection {
public:
    TFakeConnection(TFakePortableDevices* owner, TFakeDevice* device) : Owner(owner), Device(device) {
        ++Owner->Opened;
    }
    ~TFakeConnection() override { ++Owner->Closed; }
    bool FriendlyName(UnicodeString* name) override {
        Owner->Calls << "FriendlyName";
        if (!Device->NameReadable) return false;
        *name = Device->Friendly;
        return true;
    }
    // The enumerator gets its own copy of the parent's children, so children added later are not
    // listed by it; an unknown parent gives error 2 and no enumerator.
    std::unique_ptr<IWpdEnumerator> EnumObjects(const UnicodeString& parent, int* error) override {
        Owner->Calls << "EnumObjects " + parent;
        if (!Device->Objects.contains(parent)) {
            *error = 2;
            return nullptr;
        }
        return std::make_unique<TFakeEnumerator>(Owner, Device->Objects[parent].Children,
                                                 Device->FailNextAfter);
    }
    bool GetValues(const UnicodeString& id, TWpdProperties* values) override {
        Owner->Calls << "GetValues " + id;
        if (!Device->Objects.contains(id)) return false;
        *values = Device->Objects[id].Values;
        return true;
    }

private:
    TFakePortableDevices* Owner;
    TFakeDevice* Device;
};

// A busy device sets busy and error 16; an id that matches no device gives error 19 and leaves
// busy untouched.
inline std::unique_ptr<IWpdConnection> TFakePortableDevices::Open(const UnicodeString& id, bool* busy,
                                                                  int* error) {
    for (TFakeDevice& d : Devices) {
        if (d.Id != id) continue;
        if (d.Busy) {
            *busy = true;
            *error = 16;
            return nullptr;
        }
        return std::make_unique<TFakeConnection>(this, &d);
    }
    *error = 19;
    return nullptr;
}
