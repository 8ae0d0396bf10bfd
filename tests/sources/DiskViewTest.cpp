/*
 * Tests for the disk tree view, run against a fake machine whose disks, udev answers and mount
 * table each fixture builds in AddDisks. They cover the Libraries, Computer and Network nodes,
 * which mounts become drives, how drives are registered in the device list, and how errors are
 * handled. Each test first builds a view over the fake setup through Build or MakeView, then acts
 * on the tree (Toggle, Select, Clear) or sends codes to OnDirTreeEvent. A shared TRecordingParts
 * turns every watch and listing request into a text line, and Take hands the lines over so each
 * step can be matched in order. The last test mounts a FUSE volume on the real machine that never
 * answers, and checks that the window's thread never waits on it.
 */
#include "sources/DiskView.h"

#include "core/Lang.h"
#include "platform/Exception.h"
#include "scan/model/Device.h"
#include "scan/model/PrepareGroupPool.h"
#include "scan/model/ScanItem.h"
#include "sources/FolderTree.h"
#include "sysinfo/DiskInfoReads.h"

#include "FakeMachine.h"
#include "SourcesTestSupport.h"
#include "TestSupport.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/ServedMounts.h"

#include "sources/FileList.h"
#include <QAbstractScrollArea>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// Gives the captions of the direct children in tree order, trimmed because the view pads captions
// with blanks (a drive shows as " /home ").
QStringList Captions(const TTreeExNode* node) {
    QStringList captions;
    for (int i = 0; i < node->GetChildCount(); ++i)
        captions << node->GetChild(i)->GetCaption().trimmed();
    return captions;
}

// "/" and "/home" on one NVMe disk, a USB stick, a cifs share, an optical disc,
// tmpfs where the user keeps things and where the system does, pseudo file
// systems, a snap's squashfs, a bind mount, and a mount path with a blank and a line break.
void BuildMachine(TFakeDisks& f) {
    // The NVMe disk is neither removable nor rotational; its partitions get major 259 and minors
    // 2, 3 and 4, the numbers the mounts below point at.
    const QString nvme = f.AddDisk("nvme0n1", 259, 0, {{"removable", "0"}, {"queue/rotational", "0"}});
    f.AddPartition(nvme, "nvme0n1p2", 259, 2);
    f.AddPartition(nvme, "nvme0n1p3", 259, 3);
    f.AddPartition(nvme, "nvme0n1p4", 259, 4);
    // The stick's bus is set on the disk (8:16) but its label on the partition (8:17), so the tree
    // must look in both places to show " STICK (/media/usb stick) ".
    const QString sdb = f.AddDisk("sdb", 8, 16, {{"removable", "1"}, {"queue/rotational", "1"}});
    f.AddPartition(sdb, "sdb1", 8, 17);
    f.SetUdev(8, 16, {{"ID_BUS", "usb"}});
    f.SetUdev(8, 17, {{"ID_FS_LABEL", "STICK"}});
    // The udev CDROM flag on sr0 is what the drives test expects to turn into the diCdRom icon for
    // /media/cdrom.
    f.AddDisk("sr0", 11, 0, {{"removable", "1"}});
    f.SetUdev(11, 0, {{"ID_BUS", "ata"}, {"ID_CDROM", "1"}});
    // loop0 only backs the snap's read-only squashfs, and the drives test expects that mount to be
    // absent from Computer.
    f.AddDisk("loop0", 7, 0, {{"removable", "0"}});

    // Mount order sets the order of Computer's children: the shown list is this order with the
    // hidden mounts taken out.
    f.Mount("/", "/dev/nvme0n1p2", "ext4", 259, 2);
    // proc, cgroup2, and the tmpfs at /run and /dev/shm are not among the expected drives, and
    // none of them becomes a device.
    f.Mount("/proc", "proc", "proc", 0, 21);
    f.Mount("/sys/fs/cgroup", "cgroup2", "cgroup2", 0, 26);
    f.Mount("/run", "tmpfs", "tmpfs", 0, 24);
    f.Mount("/dev/shm", "tmpfs", "tmpfs", 0, 25);
    f.Mount("/home", "/dev/nvme0n1p3", "ext4", 259, 3);
    f.Mount("/snap/core/1", "/dev/loop0", "squashfs", 7, 0, "ro");
    f.Mount("/media/usb stick", "/dev/sdb1", "vfat", 8, 17);
    // A cifs share with no block device (0:40); the tests expect it to show diNetworkDrive and to
    // be registered as a dtNetwork device.
    f.Mount("/mnt/music", "//nas/music", "cifs", 0, 40);
    f.Mount("/media/cdrom", "/dev/sr0", "iso9660", 11, 0, "ro");
    // This has the same device and the same root as /home, and it is absent from the expected
    // drives.
    f.Mount("/srv/home-again", "/dev/nvme0n1p3", "ext4", 259, 3);
    // This also sits on 259:3 but with root "/ann", so it is listed, and its path joins the NVMe
    // device's Paths.
    f.Mount("/srv/ann", "/dev/nvme0n1p3", "ext4", 259, 3, "rw", "/ann");
    // Unlike /run and /dev/shm, this tmpfs is shown, and it counts as the fifth device.
    f.Mount("/tmp", "tmpfs", "tmpfs", 0, 30);
    // The line break must survive as part of the full path and of the device's path list.
    f.Mount("/mnt/two\nlines", "/dev/nvme0n1p4", "ext4", 259, 4);
}

// Each fixture supplies its machine through the AddDisks override; this one adds the recorder
// whose lines the tests read.
class DiskViewTest : public TDiskViewTest {
protected:
    void AddDisks(TFakeDisks& f) override { BuildMachine(f); }
    // existingClouds lists the cloud folders that exist on the fake machine; Libraries shows only
    // those, in a fixed order.
    void Build(QStringList existingClouds = {}) {
        MakeView(FakeSetup(&disks, devices.get(), parts, existingClouds));
    }
    // Finds a child of Computer by the text it was added with, for example "/home" or "/media/usb
    // stick".
    TTreeExNode* Drive(const QString& path) { return view->ComputerNode->FindChild(path); }

    // Shared with the setup, so calls made inside the view land in the same record the test reads.
    std::shared_ptr<TRecordingParts> parts = std::make_shared<TRecordingParts>();
};

} // namespace

// All three cloud folders exist here, so Libraries has nine entries.
TEST_F(DiskViewTest, TopLevelAndLibraries) {
    Build({"/home/ann/OneDrive", "/home/ann/Dropbox", "/home/ann/Google Drive"});
    EXPECT_TRUE(tree->HideRoot);
    EXPECT_TRUE(tree->DropCollapsed);
    // The root itself is hidden, so its three children are the rows the user sees.
    EXPECT_EQ(Captions(view->RootNode), QStringList({"Libraries", "Computer", "Network"}));
    EXPECT_EQ(view->LibrariesNode->GetFullPath(), "/home/ann");
    EXPECT_EQ(view->NetworkNode->GetFullPath(), "smb://");
    EXPECT_EQ(view->ComputerNode->GetFullPath(), "");
    // Captions need not match the folder names: Videos shows as "Movies", and the "Dropbox" folder
    // shows as "DropBox".
    EXPECT_EQ(Captions(view->LibrariesNode),
              QStringList({"Desktop", "Documents", "Pictures", "Movies", "Music", "Downloads", "OneDrive",
                           "DropBox", "Google Drive"}));
    // Each folder at its real place, a moved Documents included.
    EXPECT_EQ(ChildNames(view->LibrariesNode),
              QStringList({"/home/ann/Desktop", "/data/Docs", "/home/ann/Pictures", "/home/ann/Videos",
                           "/home/ann/Music", "/home/ann/Downloads", "/home/ann/OneDrive",
                           "/home/ann/Dropbox", "/home/ann/Google Drive"}));
    // Documents comes from the fake setup's special-folder answer, not from HOME plus "Documents".
    EXPECT_EQ(view->DocumentsNode->GetFullPath(), "/data/Docs");
    EXPECT_EQ(view->CloudNodes.size(), 3);
    // Dropbox at index 1 gets icon 20; in the next test Google Drive at index 0 gets 21, so the
    // icon depends on the provider, not on the position.
    EXPECT_EQ(view->CloudNodes[1]->GetIconIndex(), 20);
    // Nothing is watched or listed while building; only the root is expanded.
    EXPECT_TRUE(parts->Take().isEmpty());
    EXPECT_FALSE(view->ComputerNode->Expanded());
    // The three rows of the top level.
    EXPECT_EQ(tree->ShownRows().size(), 3u);
}

// With only one cloud folder present, it follows Downloads directly, and CloudNodes holds only
// that one.
TEST_F(DiskViewTest, AMissingCloudFolderLeavesNoGap) {
    Build({"/home/ann/Google Drive"});
    EXPECT_EQ(Captions(view->LibrariesNode), QStringList({"Desktop", "Documents", "Pictures", "Movies",
                                                          "Music", "Downloads", "Google Drive"}));
    EXPECT_EQ(view->CloudNodes.size(), 1);
    EXPECT_EQ(view->CloudNodes[0]->GetIconIndex(), 21);
}

TEST_F(DiskViewTest, DrivesAreTheShownMountsEachRegisteredOnce) {
    TTestLog log;
    Build();
    // The eight drives are the fourteen mounts minus the pseudo file systems, the system tmpfs
    // mounts, the snap and /srv/home-again.
    EXPECT_EQ(ChildNames(view->ComputerNode),
              QStringList({"/", "/home", "/media/usb stick", "/mnt/music", "/media/cdrom", "/srv/ann", "/tmp",
                           "/mnt/two\nlines"}));
    EXPECT_EQ(Drive("/")->GetIconIndex(), diSystemDrive);
    EXPECT_EQ(Drive("/home")->GetIconIndex(), diDrive);
    EXPECT_EQ(Drive("/media/usb stick")->GetIconIndex(), diRemovable);
    // The label comes with the stick's answer, after the tree's short wait on a loaded machine.
    EXPECT_TRUE(PumpUntil([&] {
        return Drive("/media/usb stick")->GetCaption() == " STICK (/media/usb stick) ";
    })) << Drive("/media/usb stick")->GetCaption().toStdString();
    // With no label, the caption is just the padded mount path.
    EXPECT_EQ(Drive("/home")->GetCaption(), " /home ");
    EXPECT_EQ(Drive("/mnt/music")->GetIconIndex(), diNetworkDrive);
    EXPECT_EQ(Drive("/media/cdrom")->GetIconIndex(), diCdRom);
    EXPECT_EQ(Drive("/mnt/two\nlines")->GetFullPath(), "/mnt/two\nlines");
    // One NVMe disk for "/", "/home" and the rest of it; the stick; the server; the disc; tmpfs.
    const auto count = devices->GetDeviceCount();
    // The five devices are the NVMe disk, the stick, the server, the disc and tmpfs; the pseudo
    // file systems add none.
    EXPECT_EQ(count, 5);
    // The NVMe device holds "/", "/home", "/mnt/two\nlines" and "/srv/ann": these are in sorted
    // order, not mount order, and /srv/home-again is not among them.
    EXPECT_EQ(devices->GetDeviceAt(0)->Paths, QStringList({"/", "/home", "/mnt/two\nlines", "/srv/ann"}));
    // A path below a mount resolves to that mount's device; a negative index means no device was
    // found.
    const int server = devices->FindDeviceOfPath("/mnt/music/a.mp3");
    ASSERT_GE(server, 0);
    EXPECT_EQ(devices->GetDeviceAt(server)->Type, dtNetwork);
    // A rebuild registers nothing twice.
    OnDirTreeEvent(view->ComputerNode, teRefresh);
    EXPECT_EQ(devices->GetDeviceCount(), count);
    EXPECT_EQ(devices->GetDeviceAt(0)->Paths.size(), 4);
    EXPECT_EQ(ChildNames(view->ComputerNode).size(), 8);
}

TEST_F(DiskViewTest, MountPathsThatAreNotUtf8AreKeptExactly) {
    // The appended line is in mountinfo form: \351 is the single byte 0xE9, which is not valid
    // UTF-8 alone, and \040 is a blank.
    QFile info(fake.root("proc/self/mountinfo"));
    ASSERT_TRUE(info.open(QIODevice::Append));
    info.write("90 1 259:4 /x /mnt/caf\\351\\040b rw - ext4 /dev/nvme0n1p4 rw\n");
    info.close();
    Build();
    // The appended mount comes last in the table, so it is Computer's last child.
    const TTreeExNode* drive = view->ComputerNode->GetChild(view->ComputerNode->GetChildCount() - 1);
    EXPECT_EQ(drive->GetFullPath(), nsScan::PathText(QByteArray("/mnt/caf\xe9 b")));
    // Another byte string, which a lossy decoding would have made the same text.
    EXPECT_NE(drive->GetFullPath(), nsScan::PathText(QByteArray("/mnt/caf\xea b")));
    // Its device numbers, 259:4, belong to the NVMe disk, which is device 0.
    EXPECT_EQ(devices->FindDeviceOfPath(drive->GetFullPath()), 0);
}

TEST_F(DiskViewTest, AnUnreadableMountTableLeavesComputerEmptyWithOneWarning) {
    TTestLog log;
    TMessageBoxRecorder boxes;
    // With the mount table gone, the build still produces the three top nodes, plus Libraries with
    // its six folders (no cloud folders were given).
    QFile::remove(fake.root("proc/self/mountinfo"));
    Build();
    EXPECT_EQ(Captions(view->RootNode), QStringList({"Libraries", "Computer", "Network"}));
    EXPECT_EQ(view->ComputerNode->GetChildCount(), 0);
    EXPECT_EQ(view->LibrariesNode->GetChildCount(), 6);
    EXPECT_EQ(devices->GetDeviceCount(), 0);
    // The failure is written to the log once, and no message box is shown.
    EXPECT_EQ(log.Entries().filter("Cannot read the mount table.").size(), 1);
    EXPECT_TRUE(boxes.boxes.empty());
    // Expanding the empty Computer reads the table again.
    BuildMachine(fake);
    tree->Toggle(view->ComputerNode);
    EXPECT_EQ(view->ComputerNode->GetChildCount(), 8);
}

// Which nodes get watches, and how each is filled: one row per user step, in order.
TEST_F(DiskViewTest, WatchRules) {
    Build();
    // Each lookup runs at the moment of its step, so it finds the node the tree holds then.
    const auto home = [&] { return Drive("/home"); };
    const auto server = [&] { return view->NetworkNode->FindChild("nas"); };
    const auto share = [&] { return server()->FindChild("music"); };
    const auto expand = [&](TTreeExNode* node) { tree->Toggle(node); };
    // Each row gives a step's name, its action, and the exact calls it must cause. Watch numbers
    // count up over the whole test, and a failed watch takes no number: #9 is followed by the
    // failure and then #10.
    const struct {
        const char* step;
        std::function<void()> act;
        QStringList calls;
    } steps[] = {
        {"expand a drive: a recursive watch, then its subfolders",
         [&] { expand(home()); },
         {"CreateWatcher /home subtree #1", "ListFolder /home fill"}},
        {"expand a folder below a drive: no watch",
         [&] { expand(home()->FindChild("sub")); },
         {"ListFolder /home/sub fill"}},
        {"collapse and expand a folder that keeps its children: they are listed afresh",
         [&] {
             // The first toggle collapses, which records nothing; the second expands and lists the
             // children again.
             expand(home()->FindChild("sub"));
             expand(home()->FindChild("sub"));
         },
         {"ListFolder /home/sub fill"}},
        {"select a folder: a flat watch and its files",
         [&] { tree->Select(home()->FindChild("sub")); },
         {"CreateWatcher /home/sub flat #2", "ListFolder /home/sub list"}},
        {"select the drive, then the folder: 5 releases only the flat watch, the drive keeps its recursive "
         "one",
         [&] {
             // Each selection releases the flat watch of the node selected before it, while
             // recursive watch #1 on /home stays.
             tree->Select(home());
             tree->Select(home()->FindChild("sub"));
         },
         {"ReleaseWatcher #2", "CreateWatcher /home flat #3", "ListFolder /home list", "ReleaseWatcher #3",
          "CreateWatcher /home/sub flat #4", "ListFolder /home/sub list"}},
        {"expand a special folder: a recursive watch",
         [&] { expand(view->PicturesNode); },
         {"CreateWatcher /home/ann/Pictures subtree #5", "ListFolder /home/ann/Pictures fill"}},
        {"expand Network", [&] { expand(view->NetworkNode); }, {"ServerEnum"}},
        {"expand a server", [&] { expand(server()); }, {"ShareEnum smb://nas"}},
        {"expand a share: no watch", [&] { expand(share()); }, {"ListFolder smb://nas/music fill"}},
        {"expand a folder directly inside a share: recursive",
         [&] { expand(share()->FindChild("sub")); },
         {"CreateWatcher smb://nas/music/sub subtree #6", "ListFolder smb://nas/music/sub fill"}},
        {"expand a deeper folder in a share: none",
         [&] { expand(share()->FindChild("sub")->FindChild("sub")); },
         {"ListFolder smb://nas/music/sub/sub fill"}},
        {"select a server: 5 releases the previous node's flat watch, no flat watch, files asked for",
         [&] { tree->Select(server()); },
         {"ReleaseWatcher #4", "ListFolder smb://nas list"}},
        {"collapse a drive: nothing dropped, nothing released", [&] { expand(home()); }, {}},
        {"7 releases only the recursive watch",
         [&] { OnDirTreeEvent(home(), teDropping); },
         {"ReleaseWatcher #1"}},
        {"expand the drive again: a new recursive watch, its subfolders listed afresh",
         [&] { expand(home()); },
         {"CreateWatcher /home subtree #7", "ListFolder /home fill"}},
        {"2 while it watches: the earlier watch goes first",
         [&] {
             // Each expand-empty event releases the node's current recursive watch before making a
             // new one, so #7 gives way to #8, then #8 to #9.
             OnDirTreeEvent(home(), teExpandEmpty);
             OnDirTreeEvent(home(), teExpandEmpty);
         },
         {"ReleaseWatcher #7", "CreateWatcher /home subtree #8", "ListFolder /home fill", "ReleaseWatcher #8",
          "CreateWatcher /home subtree #9", "ListFolder /home fill"}},
        {"a failed watch: the node is filled all the same",
         [&] {
             // The recorder refuses watches only for this step; it is reset so later steps get
             // numbered watches again.
             parts->FailWatchers = true;
             expand(Drive("/tmp"));
             parts->FailWatchers = false;
         },
         {"CreateWatcher /tmp subtree failed", "ListFolder /tmp fill"}},
        {"3 on a collapsed drive: a flat watch, filled and listed",
         [&] { OnDirTreeEvent(Drive("/"), 3); },
         {"CreateWatcher / flat #10", "ListFolder / fill list"}},
        {"3 again while it watches its files: the earlier flat watch goes first",
         [&] { OnDirTreeEvent(view->ComputerNode->FindChild("/"), 3); },
         {"ReleaseWatcher #10", "CreateWatcher / flat #11", "ListFolder / fill list"}},
        {"codes 0 and 9 do nothing",
         [&] {
             // These codes must record no call at all.
             OnDirTreeEvent(home(), 0);
             OnDirTreeEvent(home(), 9);
         },
         {}},
        {"6 releases both watches of every node deleted",
         [&] { tree->Clear(); },
         {"ReleaseWatcher #5", "ReleaseWatcher #11", "ReleaseWatcher #9", "ReleaseWatcher #6"}},
    };
    // After each step, Take must return exactly that step's calls; on a mismatch the step's name
    // is printed.
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(parts->Take(), s.calls) << s.step;
    }
    // Clear released every watch still held, so the recorder counts none alive.
    EXPECT_EQ(parts->Live, 0);
}

TEST_F(DiskViewTest, RefreshRebuildsWithTheWindowsOptionsAndEmptiesTheFileList) {
    // The view is made by hand here rather than through Build, so that the setup can carry a
    // ReadOptions callback.
    tree = std::make_unique<TTreeEx>(OnDirTreeEvent, nullptr, kDirIconCount);
    TDiskViewSetup setup = FakeSetup(&disks, devices.get(), parts);
    // The view reads its options through this callback; after the refresh, DateFormatIndex is 2
    // and FollowJunctions is true.
    setup.ReadOptions = [](int* dateFormat, bool* follow) {
        *dateFormat = 2;
        *follow = true;
    };
    view = std::make_unique<TDiskView>(tree.get(), &files, 0, false, setup);
    DiskView = view.get();
    tree->Toggle(Drive("/home"));
    tree->Select(Drive("/home"));
    // One row stands in for a listing of the selected /home, which the refresh must clear.
    files.Model()->SetRows({TFileRow{"a.txt", "a.txt", "1 B", "", 0}});
    OnDirTreeEvent(Drive("/home"), teRefresh);
    // The listed files belonged to a node that is gone; every watch went with its node.
    EXPECT_EQ(files.Model()->rowCount(), 0);
    EXPECT_EQ(tree->GetSelectedNode(), nullptr);
    EXPECT_EQ(parts->Live, 0);
    EXPECT_EQ(view->DateFormatIndex, 2);
    EXPECT_TRUE(view->FollowJunctions);
    EXPECT_FALSE(Drive("/home")->Expanded());
    // A language change puts the texts back on the fixed nodes, each painted as wide as it measures
    // (here wider than the rough guess of an unmeasured caption).
    tree->MeasureCaption = [](const UnicodeString& caption) { return static_cast<int>(caption.size()) * 12; };
    // The placeholder captions are laid out first, so the width check shows that RelabelTree
    // measures the new texts again.
    view->ComputerNode->SetCaption("x");
    view->DocumentsNode->SetCaption("y");
    tree->UpdateLayout();
    view->RelabelTree();
    EXPECT_EQ(view->ComputerNode->GetCaption(), " Computer ");
    EXPECT_EQ(view->DocumentsNode->GetCaption(), " Documents ");
    EXPECT_EQ(tree->PartRect(view->ComputerNode, tpCaption).width(), 10 * 12);
}

TEST_F(DiskViewTest, AFailingReceiverIsLoggedAndShownNotThrown) {
    Build();
    TTestLog log;
    TMessageBoxRecorder boxes;
    // Every ListFolder throws EListError, so expanding a drive reaches the view's error handling.
    struct TThrowingParts : TRecordingParts {
        void ListFolder(TDiskView&, TTreeExNode*, bool, bool) override { throw EListError("broken"); }
    };
    auto throwing = std::make_shared<TThrowingParts>();
    // The fixture's tree and view are replaced, so that the new view is built over the throwing
    // parts.
    tree.reset();
    view.reset();
    tree = std::make_unique<TTreeEx>(OnDirTreeEvent, nullptr, kDirIconCount);
    view =
        std::make_unique<TDiskView>(tree.get(), &files, 0, false, FakeSetup(&disks, devices.get(), throwing));
    DiskView = view.get();
    // The toggle must not let the error out; the message shows in exactly one box and one log
    // entry.
    EXPECT_NO_THROW(tree->Toggle(Drive("/home")));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "broken");
    EXPECT_EQ(log.Entries().filter("broken").size(), 1);
}

namespace {

class ZfsMachineTest : public TDiskViewTest {
protected:
    // BuildZfsMachine supplies datasets, an encrypted home and FUSE mounts in place of the plain
    // machine.
    void AddDisks(TFakeDisks& f) override { BuildZfsMachine(f); }
};

} // namespace

// TFolderTree owns its tree and view; the test reaches them through Tree() and View().
TEST_F(ZfsMachineTest, EveryMountWithTheUsersFilesIsShownAndEveryTickedFolderGetsItsDevice) {
    TTestLog log;
    auto parts = std::make_shared<TRecordingParts>();
    QAbstractScrollArea area;
    TFolderTree folders(&area, &files, 0, false, FakeSetup(&disks, devices.get(), parts));
    TTreeEx* model = folders.Tree();
    TDiskView* v = folders.View();
    // The datasets, the encrypted home and the FUSE mounts beside the disk; none of the system's own.
    ASSERT_EQ(ChildNames(v->ComputerNode),
              QStringList({"/", "/boot/efi", "/home", "/home/ann", "/home/ann/Private", "/mnt/pool",
                           "/mnt/box", "/mnt/merged"}));
    EXPECT_EQ(v->ComputerNode->FindChild("/")->GetIconIndex(), diSystemDrive);
    EXPECT_EQ(v->ComputerNode->FindChild("/mnt/box")->GetIconIndex(), diNetworkDrive);
    // A folder of each (the listing gives each drive a "sub", beside which there is another), and
    // all of Libraries, ticked through its node; Music is a mount made after the tree was built.
    for (const char* drive : {"/", "/home/ann/Private", "/mnt/pool", "/mnt/merged", "/mnt/box"}) {
        TTreeExNode* node = v->ComputerNode->FindChild(drive);
        model->Toggle(node);
        model->AddNode(node, diFolder, "other", "other", nullptr);
        model->UserTick(node->FindChild("sub"));
    }
    // Ticking Libraries takes its six folders, including Music, which is mounted only afterwards:
    // 5 folders plus 6 gives the 11 paths.
    model->UserTick(v->LibrariesNode);
    fake.Mount("/home/ann/Music", "music:", "fuse.rclone", 0, 70);
    QStringList paths;
    folders.GetCheckedPaths(&paths);
    ASSERT_EQ(paths.size(), 11);

    nsScan::TFileIdentification identification(nullptr, devices.get());
    // Every checked path must end up in the thread of its device, without the log line for a path
    // that has no device.
    EXPECT_TRUE(identification.CreateDevicesPath(paths));
    EXPECT_EQ(log.Entries().filter("No TDevice found for this path to scan").size(), 0);
    for (const QString& path : paths) {
        const int index = devices->FindDeviceOfPath(path);
        ASSERT_GE(index, 0) << path.toStdString();
        EXPECT_TRUE(identification.Thread(index)->Paths.contains(path)) << path.toStdString();
    }
    // Each mount without a known disk is a device of its own with the default budgets.
    const TDevice* music = devices->GetDeviceAt(devices->FindDeviceOfPath("/home/ann/Music"));
    // A mount found after the build becomes a local device holding only its own path, with 1
    // thread at index 0 and kAllProcessors at index 1.
    EXPECT_EQ(music->Paths, QStringList({"/home/ann/Music"}));
    EXPECT_EQ(music->Type, dtLocal);
    EXPECT_EQ(music->GetMaxThreads(0), 1);
    EXPECT_EQ(music->MaxThreads[1], kAllProcessors);
    // /data/Docs is not a mount, so it belongs to the device of "/".
    const TDevice* root = devices->GetDeviceAt(devices->FindDeviceOfPath("/data/Docs"));
    EXPECT_EQ(root->Paths, QStringList({"/"}));
    EXPECT_NE(devices->FindDeviceOfPath("/home/ann/Pictures"), devices->FindDeviceOfPath("/data/Docs"));
    EXPECT_EQ(devices->GetDeviceAt(devices->FindDeviceOfPath("/mnt/box/sub"))->Type, dtNetwork);
}

// With HOME unset, the home folder must be empty or absolute, and Documents must start with one
// slash and lie below the home folder.
TEST(UserFolders, HomeAndSpecialFoldersAreAbsoluteWithoutHome) {
    const QByteArray saved = qgetenv("HOME");
    qunsetenv("HOME");
    const QString home = UserHomeFolder();
    const QString documents = UserSpecialFolder(sfDocuments);
    // HOME is restored after each change, so later tests see the real value.
    qputenv("HOME", saved);
    EXPECT_TRUE(home.isEmpty() || home.startsWith('/'));
    EXPECT_TRUE(documents.isEmpty() || (documents.startsWith('/') && !documents.startsWith("//")));
    if (!home.isEmpty()) {
        EXPECT_TRUE(documents.startsWith(home)) << documents.toStdString();
    }
    // A relative HOME must not make the special folders relative.
    qputenv("HOME", "relative/home");
    EXPECT_FALSE(UserSpecialFolder(sfMusic).startsWith("relative"));
    qputenv("HOME", saved);
}

namespace {

// This fixture uses the base class's machine as it stands, but the test below reads the real
// machine through SystemDiskSources.
class DeadDriveTest : public TDiskViewTest {};

} // namespace

// A FUSE drive whose server never answers, on the real machine: the tree shows it beside the other
// drives, as a drive whose information does not read, and neither the build nor a refresh of
// Computer holds the window's thread; the silence is logged once. The machine's own FUSE and
// network mounts are out of the test's table, so that the one silent drive is the test's.
TEST_F(DeadDriveTest, TheComputerNodeNeverWaitsOnADriveThatDoesNotAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // The machine's own served mounts are detached, so that the one silent drive in the table is
    // the test's.
    ASSERT_TRUE(DetachServedMounts());
    QTemporaryDir dir;
    const QString nas = dir.path() + "/nas";
    ASSERT_TRUE(QDir().mkpath(nas));
    // The watchdog aborts the dead mount after 8000 ms; if it fires, WasAbortedByWatchdog reports
    // that something waited on the mount.
    TDeadFuse dead(QFile::encodeName(nas));
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(8000);
    TTestLog log;
    TDeviceList machine;
    auto parts = std::make_shared<TRecordingParts>();
    qint64 gap = 0;
    QStringList built, refreshed;
    {
        // The pulse measures the longest gap between turns of the event loop. The work is queued
        // with a zero timer so it runs inside the pumped loop, where any stall shows as a gap.
        const TGuiPulse pulse;
        QTimer::singleShot(0, [&] {
            MakeView(FakeSetup(&SystemDiskSources(), &machine, parts));
            built = ChildNames(view->ComputerNode);
        });
        PumpFor(200);
        QTimer::singleShot(0, [&] {
            OnDirTreeEvent(view->ComputerNode, teRefresh);
            refreshed = ChildNames(view->ComputerNode);
        });
        PumpFor(1500);
        // Listed as the folder listing would, once the volume is known to be silent: nothing.
        QTimer::singleShot(0, [&] {
            // Lists the silent drive as the folder listing would; the drive must stay without
            // children.
            if (TTreeExNode* drive = view->ComputerNode->FindChild(nas))
                view->ListFolderOnDisk(drive, true, true);
        });
        PumpFor(200);
        // The gap is read while the pulse still exists, and only the period of the build, refresh
        // and listing counts.
        gap = pulse.LongestGapMs();
    }
    // The entries are taken before the abort, because the reads it frees log further lines.
    const QStringList entries = log.Entries();
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the tree waited for the mount";
    dead.Abort();
    // The reads freed by the abort log what they met before the test's log goes.
    EXPECT_TRUE(PumpUntil([] { return RunningDiskInfoReads() == 0; }));
    EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
    // Both the first build and the refresh must list "/" and the silent mount.
    for (const QStringList& drives : {built, refreshed}) {
        EXPECT_TRUE(drives.contains("/")) << drives.join(", ").toStdString();
        EXPECT_TRUE(drives.contains(nas)) << drives.join(", ").toStdString();
    }
    ASSERT_TRUE(view);
    // Its information never arrived, so the caption is just the padded path, with no label.
    EXPECT_EQ(view->ComputerNode->FindChild(nas)->GetCaption(), " " + nas + " ");
    // Each wording of the silence (a sentence and a lower-case phrase) must appear exactly once.
    EXPECT_EQ(entries.filter("The volume does not answer.").size(), 1) << entries.join("\n").toStdString();
    EXPECT_EQ(entries.filter("the volume does not answer").size(), 1) << entries.join("\n").toStdString();
    EXPECT_EQ(view->ComputerNode->FindChild(nas)->GetChildCount(), 0);
    // The silent drive is still registered as a device of the real machine's list.
    EXPECT_GE(machine.FindDeviceOfPath(nas), 0);
}
