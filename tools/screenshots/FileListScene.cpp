// The search page with a folder selected and its files listed: a disk of the
// scene's own is expanded, the scene makes a folder under it, the directory
// watch reports it and the tree shows it; a folder of pictures, videos, music
// and notes is selected.
#include "MainSceneSetup.h"
#include "Scenes.h"

#include "platform/Thread.h"
#include "sources/DiskView.h"
#include "sources/FileList.h"
#include "ui/Main.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTabWidget>
#include <QTemporaryDir>

namespace {

// The scene's disk: a few folders, and files of each kind in one of them.
struct TSceneDisk {
    TSceneDisk() {
        for (const char* folder : {"Holidays", "Invoices", "Music"})
            QDir().mkpath(Disk.path() + "/" + folder);
        const char* files[][2] = {{"beach.jpg", "2400000"},    {"sunset.png", "1800000"},
                                  {"harbour.mp4", "52000000"}, {"waves.mp3", "4200000"},
                                  {"route.txt", "3000"},       {"tickets.pdf", "120000"}};
        for (const auto& file : files) {
            QFile f(Disk.path() + "/Holidays/" + file[0]);
            if (f.open(QIODevice::WriteOnly)) f.resize(QByteArray(file[1]).toLongLong());
        }
    }
    QTemporaryDir Disk{QDir::homePath() + "/disk-XXXXXX"};
};

class TFileListScene : private TMainSceneSetup, private TSceneDisk, public TfMain {
public:
    TFileListScene() {
        fMain = this;
        pcMain->setCurrentWidget(tsScanConfig);
        if (!DiskView) return;
        TTreeEx* tree = DiskView->Tree;
        if (DiskView->LibrariesNode && DiskView->LibrariesNode->Expanded())
            tree->Toggle(DiskView->LibrariesNode);
        TTreeExNode* disk = tree->AddNode(DiskView->ComputerNode, diDrive, Disk.path(), Disk.path(), nullptr);
        if (!DiskView->ComputerNode->Expanded()) tree->Toggle(DiskView->ComputerNode);
        tree->Toggle(disk);
        // Made after the expansion: only the watch can bring it into the tree.
        QDir().mkpath(Disk.path() + "/New folder");
        QElapsedTimer timer;
        timer.start();
        while (!disk->FindChild("New folder") && timer.elapsed() < 3000)
            CheckSynchronize(20);
        if (TTreeExNode* holidays = disk->FindChild("Holidays")) {
            tree->Select(holidays);
            lvFiles->SelectRow(0);
        }
        tree->UpdateLayout();
    }
    ~TFileListScene() override { fMain = nullptr; }
};

const TSceneRegistration kFileList("main-file-list", [] { return std::make_unique<TFileListScene>(); });

} // namespace
