#include "sysinfo/Wpd.h"

#include "FakePortableDevices.h"
#include "TestSupport.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// "Ln:<line>" of each warning written so far.
QStringList WarningLines(const TTestLog& log) {
    QStringList out;
    for (const QString& e : log.Entries())
        if (e.startsWith("[Warning]")) {
            const int ln = e.indexOf("Ln:");
            out << e.mid(ln, e.indexOf(' ', ln) - ln);
        }
    return out;
}

struct TWalked {
    QStringList Ids, Paths;
};

TWalked Walk(TFakePortableDevices& fake, int index) {
    TWalked walked;
    TWpdManager manager(fake);
    TWpdDevice* device = manager.GetDevice(index);
    if (!device) return walked;
    device->OnObject = [&](const TWpdObject& o) {
        walked.Ids << o.ObjectId;
        walked.Paths << o.Path;
    };
    if (device->Open()) device->EnumerateContent();
    return walked;
}

} // namespace

TEST(Wpd, DisplayNamesOfTheConnectedDevices) {
    struct Case {
        const char* name;
        std::function<void(TFakePortableDevices&)> setUp;
        QStringList names;
        QStringList warnings;
    };
    const std::vector<Case> cases = {
        {"none", [](TFakePortableDevices&) {}, {}, {}},
        {"two of one name",
         [](TFakePortableDevices& f) {
             f.Add("Phone");
             f.Add("Phone");
         },
         {"Phone_0", "Phone_1"},
         {}},
        {"an unreadable name",
         [](TFakePortableDevices& f) {
             f.Add("Phone");
             f.Add("Camera").NameReadable = false;
         },
         {"Phone_0", "_1"},
         {}},
        {"a name that cannot be a path component",
         [](TFakePortableDevices& f) { f.Add("../Phone\n"); },
         {"_0"},
         {"Ln:630"}},
        {"a device held by another program",
         [](TFakePortableDevices& f) {
             f.Add("Phone").Busy = true;
             f.Add("Camera");
         },
         {"Camera_1"},
         {"Ln:620"}},
        {"detection fails",
         [](TFakePortableDevices& f) {
             f.Add("Phone");
             f.DetectFails = true;
         },
         {},
         {"Ln:607"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        TFakePortableDevices fake;
        c.setUp(fake);
        TWpdManager manager(fake);
        QStringList names;
        manager.GetDeviceNames(&names);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(manager.GetDevice(static_cast<int>(c.names.size())), nullptr);
        EXPECT_EQ(WarningLines(log), c.warnings);
        EXPECT_EQ(fake.Opened, fake.Closed); // the names were read and the devices closed again
    }
}

TEST(Wpd, ChildrenComeTenAtATimeAndEverySubtreeIsWalked) {
    TFakePortableDevices fake;
    TFakeDevice& phone = fake.Add("Phone");
    for (int i = 0; i < 25; ++i) {
        TFakePortableDevices::Child(phone, "DEVICE", QString("f%1").arg(i), QString("F%1").arg(i));
        TFakePortableDevices::Child(phone, QString("f%1").arg(i), QString("g%1").arg(i), "leaf");
    }
    const TWalked walked = Walk(fake, 0);
    EXPECT_EQ(walked.Ids.size(), 1 + 25 * 2);
    // Depth first: each child's subtree before the next child.
    EXPECT_EQ(walked.Ids.mid(1, 4), QStringList({"f0", "g0", "f1", "g1"}));
    // The root's list comes in three batches; the other lists hold one id or none.
    EXPECT_EQ(fake.Calls.filter(QRegularExpression("^Next ([2-9]|1[0-9])")),
              QStringList({"Next 10", "Next 10", "Next 5"}));
    // Metadata only: nothing but names, children and properties was asked.
    for (const QString& call : fake.Calls)
        EXPECT_TRUE(call.startsWith("FriendlyName") || call.startsWith("EnumObjects") ||
                    call.startsWith("Next") || call.startsWith("GetValues"))
            << call.toStdString();
}

TEST(Wpd, PathsNameTheAncestorsFromTheDeviceDown) {
    TFakePortableDevices fake;
    TFakeDevice& phone = fake.Add("Phone");
    TFakePortableDevices::Child(phone, "DEVICE", "s1", "Internal storage");
    TFakePortableDevices::Child(phone, "s1", "dcim", "DCIM");
    TFakePortableDevices::Child(phone, "dcim", "img", "IMG_1.jpg", 2048);
    TFakePortableDevices::Child(phone, "s1", "blank", "");
    TFakePortableDevices::Child(phone, "blank", "under", "x");
    const TWalked walked = Walk(fake, 0);
    ASSERT_EQ(walked.Ids, QStringList({"DEVICE", "s1", "dcim", "img", "blank", "under"}));
    EXPECT_EQ(walked.Paths,
              QStringList({"", "/Phone", "/Phone/Internal storage", "/Phone/Internal storage/DCIM",
                           "/Phone/Internal storage", "/Phone/Internal storage/"}));
}

TEST(Wpd, AFaultyDeviceCannotMakeTheWalkEndless) {
    {
        SCOPED_TRACE("a cycle");
        TTestLog log;
        TFakePortableDevices fake;
        TFakeDevice& d = fake.Add("Phone");
        TFakePortableDevices::Child(d, "DEVICE", "a", "A");
        TFakePortableDevices::Child(d, "a", "b", "B");
        d.Objects["b"].Children << "a"
                                << "DEVICE"
                                << "b";
        EXPECT_EQ(Walk(fake, 0).Ids, QStringList({"DEVICE", "a", "b"}));
        EXPECT_EQ(WarningLines(log), QStringList({"Ln:712"}));
    }
    {
        SCOPED_TRACE("a chain 10,000 deep");
        TTestLog log;
        TFakePortableDevices fake;
        TFakeDevice& d = fake.Add("Phone");
        QString parent = "DEVICE";
        for (int i = 0; i < 10000; ++i) {
            const QString id = "c" + QString::number(i);
            TFakePortableDevices::Child(d, parent, id, id);
            parent = id;
        }
        EXPECT_EQ(Walk(fake, 0).Ids.size(), kMaxWpdDepth + 1);
        EXPECT_EQ(WarningLines(log), QStringList({"Ln:710"}));
    }
    {
        SCOPED_TRACE("unplugged part-way");
        TTestLog log;
        TFakePortableDevices fake;
        TFakeDevice& d = fake.Add("Phone");
        for (int i = 0; i < 25; ++i)
            TFakePortableDevices::Child(d, "DEVICE", QString("f%1").arg(i), "F");
        d.FailNextAfter = 10;
        EXPECT_EQ(Walk(fake, 0).Ids.size(), 11);
        EXPECT_EQ(WarningLines(log), QStringList({"Ln:702"}));
    }
}

TEST(Wpd, AHashPathWalksTheDeviceItNames) {
    TTestLog log;
    TFakePortableDevices fake;
    TFakePortableDevices::Child(fake.Add("Phone"), "DEVICE", "zero", "On device 0");
    TFakePortableDevices::Child(fake.Add("Phone"), "DEVICE", "one", "On device 1");
    QStringList ids;
    EXPECT_EQ(WalkPortablePath("#Phone_1", fake, [&](const TWpdObject& o) { ids << o.ObjectId; }), 2);
    EXPECT_EQ(ids, QStringList({"DEVICE", "one"}));
    EXPECT_EQ(WalkPortablePath("#Phone_7", fake), 0);
    EXPECT_EQ(WarningLines(log), QStringList({"Ln:720"}));
    EXPECT_EQ(fake.Opened, fake.Closed);
}
