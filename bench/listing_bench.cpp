// The folder listing and the directory watches over a generated tmpfs tree
// (warm cache), offscreen, with the real listing and inotify watches:
//  list_files_100k_ms         selecting a folder of 100,000 files until the list is filled;
//  refresh_100k_children_ms   refreshing a folder of 100,000 subfolders until the one added shows;
//  burst_10k_creates_relists  listings of the selected folder while 10,000 files are created at full speed;
//  watch_event_to_view_ms     median from a mkdir under an expanded drive until its node exists;
//  watches_5k_expanded_ms     setting up the recursive watch over 5,000 expanded folders.
#include "platform/Thread.h"
#include "scan/model/Device.h"
#include "sources/DiskView.h"
#include "sources/FileList.h"
#include "tests/support/CountingParts.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Milliseconds since start as a fraction, on the steady clock so that clock changes cannot skew a
// timing; used for every measurement and for Await's bound.
double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Creates f0.jpg to f(count-1).jpg empty, with plain open and close rather than QFile, so that
// making 100,000 files costs little; an existing file is opened without truncation and kept.
void MakeFiles(const QByteArray& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const QByteArray path = folder + "/f" + QByteArray::number(i) + ".jpg";
        close(open(path.constData(), O_WRONLY | O_CREAT, 0644));
    }
}

// Makes d0 to d(count-1); a folder that already exists leaves mkdir failing and is kept.
void MakeFolders(const QByteArray& folder, int count) {
    for (int i = 0; i < count; ++i)
        mkdir((folder + "/d" + QByteArray::number(i)).constData(), 0755);
}

// A disk view over the folder of the generated tree, and a drive node for each folder asked.
struct TBench {
    // Parts is initialised before this body runs because it is declared first; the view gets the
    // shared counting parts so that Relists can be read later, and every special folder resolves
    // to an empty path.
    TBench() {
        Tree = std::make_unique<TTreeEx>(OnDirTreeEvent, nullptr, kDirIconCount);
        TDiskViewSetup setup;
        setup.SpecialFolder = [](TSpecialFolder) { return QString(); };
        setup.Parts = Parts;
        View = std::make_unique<TDiskView>(Tree.get(), &Files, 0, false, setup);
        DiskView = View.get();
    }
    // The tree goes first, while the view still exists and the global DiskView still points at it.
    ~TBench() {
        Tree.reset();
        DiskView = nullptr;
        View.reset();
    }
    // Creates the folder when missing, then adds it under the computer node as a drive, with the
    // path as both of its texts.
    TTreeExNode* Drive(const QByteArray& path) {
        mkdir(path.constData(), 0755);
        return Tree->AddNode(View->ComputerNode, diDrive, QFile::decodeName(path), QFile::decodeName(path),
                             nullptr);
    }
    // Serves the watches' reports and the listings that answer after the window stopped waiting.
    template <class F> bool Await(F done, int boundMs = 20000) {
        // Between checks, queued events and CheckSynchronize(1) run on this thread, which is what
        // delivers the listings and watch reports; after boundMs it gives up with false, which the
        // callers here ignore, so a timing can then include the whole bound.
        const auto start = std::chrono::steady_clock::now();
        while (!done()) {
            if (MsSince(start) > boundMs) return false;
            QCoreApplication::processEvents();
            CheckSynchronize(1);
        }
        return true;
    }

    std::shared_ptr<TCountingParts> Parts = std::make_shared<TCountingParts>();
    TFileListView Files;
    std::unique_ptr<TTreeEx> Tree;
    std::unique_ptr<TDiskView> View;
};

} // namespace

int main(int argc, char** argv) {
    // An existing QT_QPA_PLATFORM is kept; otherwise no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    CreateDeviceList();
    // The tree goes on tmpfs when /dev/shm exists, else in the default temporary folder.
    QTemporaryDir tmp(QDir("/dev/shm").exists() ? "/dev/shm/corvina-listing-XXXXXX" : QString());
    const QByteArray root = QFile::encodeName(tmp.path());

    {
        const QByteArray folder = root + "/files";
        mkdir(folder.constData(), 0755);
        MakeFiles(folder, 100000);
        double best = 1e9;
        // Best of three rounds, each with a new TBench, so every round lists the folder from a new
        // view.
        for (int round = 0; round < 3; ++round) {
            TBench b;
            TTreeExNode* node = b.Drive(folder);
            const auto start = std::chrono::steady_clock::now();
            b.Tree->Select(node);
            b.Await([&] { return b.Files.Model()->rowCount() == 100000; });
            best = std::min(best, MsSince(start));
            if (b.Files.Model()->rowCount() != 100000)
                std::fprintf(stderr, "listed %d\n", b.Files.Model()->rowCount());
        }
        std::printf("list_files_100k_ms: %.1f\n", best);
    }
    {
        const QByteArray folder = root + "/folders";
        mkdir(folder.constData(), 0755);
        MakeFolders(folder, 100000);
        TBench b;
        TTreeExNode* node = b.Drive(folder);
        // Expands the drive and waits for all 100,000 children before any timing, so only the
        // refreshes are measured.
        b.Tree->Toggle(node);
        b.Await([&] { return node->GetChildCount() == 100000; });
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            // Each round adds one more folder, so the child count is 100,001, then 100,002 and
            // 100,003.
            const QByteArray name = "new" + QByteArray::number(round);
            mkdir((folder + "/" + name).constData(), 0755);
            const auto start = std::chrono::steady_clock::now();
            b.View->RefreshSubtree(node);
            b.Await([&] { return node->FindChild(QString::fromLatin1(name)) != nullptr; });
            best = std::min(best, MsSince(start));
        }
        std::printf("refresh_100k_children_ms: %.1f\n", best);
    }
    {
        // This folder is not made beforehand: Drive's mkdir creates it empty, and the view is then
        // selected on it.
        const QByteArray folder = root + "/burst";
        TBench b;
        TTreeExNode* node = b.Drive(folder);
        b.Tree->Select(node);
        const int before = b.Parts->Relists;
        // The reports are served while the files are made.
        std::thread maker([&] { MakeFiles(folder, 10000); });
        b.Await([&] { return b.Files.Model()->rowCount() == 10000; });
        maker.join();
        std::printf("burst_10k_creates_relists: %d\n", b.Parts->Relists - before);
    }
    {
        const QByteArray folder = root + "/events";
        TBench b;
        TTreeExNode* drive = b.Drive(folder);
        b.Tree->Toggle(drive);
        std::vector<double> times;
        for (int i = 0; i < 21; ++i) {
            // Read before the mkdir so the wait is for exactly one new node.
            const int count = drive->GetChildCount();
            const auto start = std::chrono::steady_clock::now();
            mkdir((folder + "/e" + QByteArray::number(i)).constData(), 0755);
            b.Await([&] { return drive->GetChildCount() == count + 1; });
            times.push_back(MsSince(start));
        }
        // 21 samples: after sorting, index 21 / 2 = 10 is the median.
        std::sort(times.begin(), times.end());
        std::printf("watch_event_to_view_ms: %.2f\n", times[times.size() / 2]);
    }
    {
        // 50 folders of 99 subfolders each: 5,000 expanded folders with the drive's.
        const QByteArray folder = root + "/expanded";
        mkdir(folder.constData(), 0755);
        MakeFolders(folder, 50);
        for (int i = 0; i < 50; ++i)
            MakeFolders(folder + "/d" + QByteArray::number(i), 99);
        TBench b;
        TTreeExNode* drive = b.Drive(folder);
        b.Tree->Toggle(drive);
        // Counts the drive itself; with 50 children and 50 × 99 grandchildren it ends at 1 + 50 +
        // 4,950 = 5,001.
        int expanded = 1;
        for (int i = 0; i < drive->GetChildCount(); ++i) {
            TTreeExNode* child = drive->GetChild(i);
            b.Tree->Toggle(child);
            ++expanded;
            for (int j = 0; j < child->GetChildCount(); ++j, ++expanded)
                b.Tree->Toggle(child->GetChild(j));
        }
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            // Each round first drops the drive's watchers, so that only building the recursive
            // watch from nothing is timed.
            b.View->ReleaseWatchers(drive->Watchers, 1);
            const auto start = std::chrono::steady_clock::now();
            drive->Watchers->Recursive =
                CreateWatcher(*b.View, &b.View->WatcherThread, drive->GetFullPath(), true, drive);
            best = std::min(best, MsSince(start));
        }
        // One watch descriptor is expected per expanded folder; a mismatch only goes to stderr,
        // and the time is printed either way.
        const size_t watched = drive->Watchers->Recursive ? drive->Watchers->Recursive->Wds.size() : 0;
        if (static_cast<int>(watched) != expanded)
            std::fprintf(stderr, "watched %zu of %d folders\n", watched, expanded);
        std::printf("watches_5k_expanded_ms: %.1f\n", best);
    }
    // Pairs with CreateDeviceList at the start of main.
    FreeDeviceList();
    return 0;
}
