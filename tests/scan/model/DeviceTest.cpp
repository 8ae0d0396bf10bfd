/*
 * Tests how a device list groups local mounts, network shares and portable devices into devices,
 * using a fake machine's disk and mount sources. Each fixture test builds a fresh fake machine and
 * a list over it, registers paths, then checks the device count, order, kind, id, per-pool thread
 * budgets and which device a path maps to. Devices are indexed in the order they are first
 * created, so each expected index follows from the order of the Add calls.
 */
#include "scan/model/Device.h"
#include "core/Logs.h"
#include "platform/Exception.h"
#include "sysinfo/DiskInfo.h"
#include "sysinfo/SysInfo.h"

#include "FakeMachine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

class DeviceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake machine is filled before the list is created over its sources, so the list is
        // built over the fully described machine.
        BuildFakeMachine(fake);
        list = std::make_unique<TDeviceList>(fake.Sources());
    }
    // GetDeviceAt throws EListError outside 0..count-1, as KindsAndBudgets checks, so the tests
    // only call this after asserting the count.
    TDevice* at(int i) { return list->GetDeviceAt(i); }
    TFakeDisks fake;
    TTestLog log;
    std::unique_ptr<TDeviceList> list;
};

} // namespace

// Both mounts lie on the same HDD, so the second path joins device 0. The paths come back sorted
// although "/mnt/my data" was registered first.
TEST_F(DeviceListTest, MountsOnOneDiskShareOneDeviceWithSortedPaths) {
    list->AddLocalPath("/mnt/my data");
    list->AddLocalPath("/home");
    ASSERT_EQ(list->GetDeviceCount(), 1);
    EXPECT_EQ(at(0)->Paths, QStringList({"/home", "/mnt/my data"}));
    // The text form joins the sorted paths with "; ".
    EXPECT_EQ(at(0)->GetDevicePathsText(), "/home; /mnt/my data");
    EXPECT_EQ(at(0)->Type, dtLocal);
    EXPECT_EQ(at(0)->SubType, dsHDD);
    EXPECT_EQ(at(0)->BusType, BusTypeSata);
    EXPECT_EQ(at(0)->Id, 8 << 20);
    // A rebuild of the tree registers the same mounts again: nothing changes.
    list->AddLocalPath("/home");
    // Registering paths a device already holds adds no path and no device: the path count stays 2.
    list->AddLocalPath("/mnt/my data");
    EXPECT_EQ(list->GetDeviceCount(), 1);
    EXPECT_EQ(at(0)->Paths.size(), 2);
    // Every path finds the device of its mount; a path on a mount not registered finds none.
    EXPECT_EQ(list->FindDeviceOfPath("/home/ann/a.jpg"), 0);
    EXPECT_EQ(list->FindDeviceOfPath("/mnt/my data/x"), 0);
    // "/media/usb" is a mount the list has not been given, so no registered path is a prefix of
    // it.
    EXPECT_EQ(list->FindDeviceOfPath("/media/usb/x"), -1);
    EXPECT_EQ(list->FindDeviceOfPath("/etc"), -1);
    // "/" and "/var" sit on the NVMe disk: one device, found by disk before any path is registered.
    list->AddLocalPath("/var");
    list->AddLocalPath("/");
    ASSERT_EQ(list->GetDeviceCount(), 2);
    EXPECT_EQ(at(1)->Paths, QStringList({"/", "/var"}));
    EXPECT_EQ(at(1)->SubType, dsSSD);
    // "/etc" now maps to device 1 through "/".
    EXPECT_EQ(list->FindDeviceOfPath("/etc"), 1);
    // "/" is also a prefix of "/home/x", yet the path still maps to device 0.
    EXPECT_EQ(list->FindDeviceOfPath("/home/x"), 0);
}

// Each case path is registered once and yields its own device, so device i matches case i. The
// four budgets are per pool 0..3, with "all" meaning the processor count: the HDD allows one
// thread in pool 0, the SSD and RAM allow all, the CD allows one everywhere and the network device
// allows two in pool 0.
TEST_F(DeviceListTest, KindsAndBudgets) {
    const int all = GetNumberOfProcessors();
    struct {
        const char* path;
        int type, subType, id;
        int budgets[4];
    } const cases[] = {
        {"/home", dtLocal, dsHDD, 8 << 20, {1, all, all, all}},
        {"/", dtLocal, dsSSD, 259 << 20, {all, all, all, all}},
        {"/media/usb", dtLocal, dsRemovable, 8 << 20 | 16, {1, all, all, all}},
        {"/media/cdrom", dtLocal, dsCD, -1, {1, 1, 1, 1}},
        {"/tmp", dtLocal, dsRAM, -1, {all, all, all, all}},
        {"/proc", dtLocal, dsOther, -1, {1, all, all, all}},
        {"/mnt/lost", dtLocal, dsHDD, kUnknownDiskId, {1, all, all, all}},
        {"/mnt/music/a", dtNetwork, 0, 0, {2, all, all, all}},
    };
    for (const auto& c : cases)
        list->AddLocalPath(c.path);
    list->AddPortableDevice("#Phone", 3);
    // There are eight cases plus the portable device, so no two cases merged into one device, not
    // even "/media/usb" with "/home": their Ids differ.
    ASSERT_EQ(list->GetDeviceCount(), 9);
    for (int i = 0; i < 8; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.path);
        EXPECT_EQ(at(i)->Type, c.type);
        EXPECT_EQ(at(i)->SubType, c.subType);
        EXPECT_EQ(at(i)->Id, c.id);
        for (int pool = 0; pool < 4; ++pool)
            EXPECT_EQ(at(i)->GetMaxThreads(static_cast<std::int8_t>(pool)), c.budgets[pool]) << pool;
        EXPECT_EQ(list->FindDeviceOfPath(c.path), i);
    }
    // The local mount of a share is recorded as its server's path, not as the mount path.
    EXPECT_EQ(at(7)->Paths, QStringList({"//nas"}));
    EXPECT_EQ(at(8)->Type, dtPortable);
    EXPECT_EQ(at(8)->Id, 3);
    for (int pool = 0; pool < 4; ++pool)
        EXPECT_EQ(at(8)->GetMaxThreads(static_cast<std::int8_t>(pool)), 1);
    // Pool numbers outside 0..3, including both int8 extremes, give a budget of 0 on every device.
    for (std::int8_t pool : {std::int8_t(4), std::int8_t(-1), std::int8_t(127), std::int8_t(-128)})
        for (int i = 0; i < list->GetDeviceCount(); ++i)
            EXPECT_EQ(at(i)->GetMaxThreads(pool), 0) << int(pool);
    // The stored budget of "all" stays the mark, resolved at each call.
    EXPECT_EQ(at(1)->MaxThreads[0], kAllProcessors);
    EXPECT_THROW(list->GetDeviceAt(9), EListError);
    EXPECT_THROW(list->GetDeviceAt(-1), EListError);
}

// "/mnt/lost" and "/mnt/lost2" both carry kUnknownDiskId, yet they stay two devices: an unknown id
// does not match another unknown. Adding "/mnt/lost" again creates no third device.
TEST_F(DeviceListTest, VolumesWithoutAKnownDiskKeepDevicesOfTheirOwn) {
    fake.Mount("/mnt/lost2", "/dev/sdy1", "ext4", 65, 2);
    list->AddLocalPath("/mnt/lost");
    list->AddLocalPath("/mnt/lost2");
    list->AddLocalPath("/mnt/lost");
    ASSERT_EQ(list->GetDeviceCount(), 2);
    EXPECT_EQ(at(0)->Paths, QStringList({"/mnt/lost"}));
    EXPECT_EQ(at(1)->Paths, QStringList({"/mnt/lost2"}));
    EXPECT_EQ(at(0)->Id, kUnknownDiskId);
    EXPECT_EQ(at(1)->Id, kUnknownDiskId);
    // The disk test fails across unknown disks, so "/mnt/lost2/x" is matched through device 1's
    // registered path.
    EXPECT_FALSE(at(0)->IsPathOnDeviceDisk("/mnt/lost2/x"));
    EXPECT_EQ(list->FindDeviceOfPath("/mnt/lost2/x"), 1);
}

// "//nas2" starts with "//nas", so it joins device 0. The second list registers them the other way
// round: "//nas2" does not cover "//nas", which gets device 1.
TEST_F(DeviceListTest, ServersCoverByPrefix) {
    // Registered first, "nas" covers "nas2": the owner's choice.
    list->AddNetworkPath("//nas");
    list->AddNetworkPath("//nas2");
    ASSERT_EQ(list->GetDeviceCount(), 1);
    EXPECT_EQ(list->FindDeviceOfPath("//nas2/music/a.mp3"), 0);
    EXPECT_EQ(list->FindDeviceOfPath("//nas"), 0);
    // A local mount of a share of "nas" and the share's own path are one device.
    list->AddLocalPath("/mnt/music");
    EXPECT_EQ(list->GetDeviceCount(), 1);
    EXPECT_EQ(list->FindDeviceOfPath("/mnt/music/a.mp3"), 0);
    // Server names that differ in case are different servers.
    list->AddNetworkPath("//NAS");
    EXPECT_EQ(list->GetDeviceCount(), 2);
    EXPECT_EQ(list->FindDeviceOfPath("//NAS/x"), 1);

    TDeviceList other(fake.Sources());
    other.AddNetworkPath("//nas2");
    other.AddNetworkPath("//nas");
    ASSERT_EQ(other.GetDeviceCount(), 2);
    // Both "//nas2" and "//nas" are prefixes of this path, and device 0 gets it.
    EXPECT_EQ(other.FindDeviceOfPath("//nas2/music"), 0);
    EXPECT_EQ(other.FindDeviceOfPath("//nas/music"), 1);
    // The local mount "/mnt/music" belongs to a share of "nas", so it maps to the "//nas" device,
    // here device 1.
    EXPECT_EQ(other.FindDeviceOfPath("/mnt/music/a"), 1);
}

// The same name with two ids gives two devices. A path under that name maps to the first of them,
// and a local path maps to none.
TEST_F(DeviceListTest, PortableDevices) {
    list->AddPortableDevice("#Phone", 0);
    list->AddPortableDevice("#Phone", 1);
    ASSERT_EQ(list->GetDeviceCount(), 2);
    EXPECT_EQ(list->FindDeviceOfPath("#Phone/DCIM/a.jpg"), 0);
    EXPECT_EQ(at(1)->GetPathRoot("#Phone/DCIM"), "#Phone");
    EXPECT_EQ(list->FindDeviceOfPath("/home"), -1);
}

// This test runs without the fixture. Creating the global list gives an empty list, and freeing it
// resets the global to null.
TEST(DeviceList, GlobalList) {
    CreateDeviceList();
    ASSERT_NE(DeviceList, nullptr);
    EXPECT_EQ(DeviceList->GetDeviceCount(), 0);
    FreeDeviceList();
    EXPECT_EQ(DeviceList, nullptr);
}
