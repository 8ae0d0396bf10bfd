// A result page whose counters carry many digits, whose status bar shows a
// long path elided in the middle, and which says how many files and folders
// its identification could not read; the page of a scan stopped before it
// found any group, which says so and how many files it did not analyse; and the
// page of a scan whose walk Search cut short before it found any file, which says
// so and how many folders it did not read.
#include "SceneStubs.h"
#include "Scenes.h"

#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"
#include "tests/support/StandInScan.h"

#include <QHBoxLayout>

namespace {

using namespace nsScan;

enum class TPageKind { Groups, Stopped, CutShort };

class TStatusBarScene : public QWidget {
public:
    explicit TStatusBarScene(TPageKind kind) {
        SetMainThread();
        InitMessages();
        resize(900, 480);
        setWindowTitle("Result page status");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* host = new TGridPageHost(this);
        layout->addWidget(host);
        TScanParams params;
        params.ScanId = 1;
        Scan = std::make_unique<TScanResult>(
            params, IdenticalCrcCriteria(), QStringList{"/home/ann"}, LogOnlyEnv(), Window.Handle(),
            [](TScanResult& s, TMediaType t) { return std::make_unique<TScenePool>(s, t); });
        TScanResultPage* page = CreateScanResultTab(*Scan, *host);
        if (!page) return;
        host->ShowPage(page);
        page->dgScan->ThumbnailPainter = [](TCanvas&, TScanItem* item, int, int, const QRect&, const QRect&,
                                            QRect*) {
            item->DisplayInfo->ThumbnailState = 2;
            return 0;
        };
        TGroupPool& pool = *Scan->GetScanFile(mtAnyFile);
        if (kind == TPageKind::CutShort) {
            Scan->WalkCutShort = true;
            Scan->FoldersNotRead = 17;
            Scan->StartScan();
            Scan->SetScanStatus(ssEnded);
            return;
        }
        if (kind == TPageKind::Stopped) {
            for (int i = 0; i < 15; ++i) {
                TFoundFile f;
                f.Folder = "/media/share/photos";
                f.Name = "IMG_" + QByteArray::number(i) + ".jpg";
                f.FindSize = f.Size = 3145728;
                pool.AddItem(0, f);
            }
            pool.Devices[0]->Treated = 1;
            Scan->FilesNotRead = 1;
            Scan->FoldersNotRead = 1;
            Scan->StartScan();
            Scan->SetScanStatus(ssAborted);
            return;
        }
        auto update = std::make_unique<TGroupsUpdate>();
        update->Init(mtAnyFile);
        for (int group = 0; group < 2; ++group) {
            TScanItem* pair[2];
            for (int i = 0; i < 2; ++i) {
                TFoundFile f;
                f.Folder =
                    i == 0 ? "/home/ann/Pictures/2019/summer holidays in the mountains" : "/media/backup";
                f.Name = "IMG_2019071" + QByteArray::number(group) + ".jpg";
                f.FindSize = f.Size = 3145728;
                pair[i] = pool.AddItem(0, f);
            }
            update->AddNewGroup(pool.NewGroup(pair[0], pair[1]));
        }
        Scan->FilesNotRead = 12;
        Scan->FoldersNotRead = 3;
        Scan->StartScan();
        page->ShowFilesToScan(1284503);
        Scan->AddDuplicates(127034, 9876543210987LL);
        Scan->UpdateDuplCounters(std::move(update));
        page->SetStatusBarText(
            0, "/home/ann/Pictures/2019/summer holidays in the mountains/day 12 - the "
               "long walk to the lake above the village/panorama from the ridge/IMG_20190712.jpg");
    }
    ~TStatusBarScene() override { Scan.reset(); }

private:
    TSilentWindow Window;
    std::unique_ptr<TScanResult> Scan;
};

const TSceneRegistration kStatusBar("scan-page-status",
                                    [] { return std::make_unique<TStatusBarScene>(TPageKind::Groups); });
const TSceneRegistration kStopped("scan-page-stopped",
                                  [] { return std::make_unique<TStatusBarScene>(TPageKind::Stopped); });
const TSceneRegistration kCutShort("scan-page-cut-short",
                                   [] { return std::make_unique<TStatusBarScene>(TPageKind::CutShort); });

} // namespace
