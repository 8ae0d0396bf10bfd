// A result page with file cells of every kind: video cells with codec tags
// (boxed beside an icon, blended over a drawn picture), audio and image
// details, a text preview in a cell and in its group's header, sub-groups
// with a selection, a deleted file, a file in error and a symbolic link.
#include "SceneStubs.h"
#include "Scenes.h"

#include "core/Logs.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>

namespace {

using namespace nsScan;

// Its start, stop, pause and resume do nothing, so the scene's groups come only from AddGroup;
// every item reports 100 percent, referent criterion 0 and contents that never compare equal.
class TCellsPool : public TGroupPool {
public:
    // The pool is tied to the scene's scan result and gets one device before any item is added.
    TCellsPool(TScanResult& scan, TMediaType type) : TGroupPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
    void StartScan() override {}
    void Stop() override {}
    void Pause() override {}
    void Resume() override {}
    int GetItemCrcPercent(TScanItem*) override { return 100; }
    TReferentCriterion GetReferentCriterion() override { return 0; }
    bool CompareContents(TScanItem*, TScanItem*, int) override { return false; }
};

// One row of scene data; AddGroup copies it into a found file and the item's row, narrowing width
// and height to 16 bits and channels to 8.
struct TFile {
    QByteArray folder, name;
    TMediaType fileClass;
    std::uint64_t size;
    int width, height;
    std::uint32_t durationMs;
    std::uint32_t codecId;
    int channels, bitRate;
};

// A drawn picture in the thumbnail area, for the files marked as having one.
int DrawPicture(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area, QRect* out) {
    // Only items with a width, of the video class and with attribute bit 0x1 get a picture; the
    // rest get thumbnail state 2 and nothing drawn. Both paths return 0.
    if (item->Row.Width == 0 || item->DisplayInfo->FileClass != mtVideo ||
        (item->File.Attributes & 0x1) == 0) {
        item->DisplayInfo->ThumbnailState = 2;
        return 0;
    }
    // The picture is 40 pixels narrower than the area and placed 20 pixels in, so it is centred
    // horizontally.
    QImage picture(area.width() - 40, area.height(), QImage::Format_RGB32);
    QPainter p(&picture);
    QLinearGradient gradient(0, 0, picture.width(), picture.height());
    gradient.setColorAt(0, QColor(40, 90, 160));
    gradient.setColorAt(1, QColor(230, 170, 60));
    p.fillRect(picture.rect(), gradient);
    p.end();
    const QPoint at(rect.left() + area.left() + 20, rect.top() + area.top());
    canvas.DrawImage(at.x(), at.y(), picture, 255);
    // out, when given, receives the painted rectangle in canvas coordinates.
    if (out) *out = QRect(at, picture.size());
    return 0;
}

class TFileCellsScene : public QWidget {
public:
    TFileCellsScene() {
        // The main thread and messages are set up before any scan object is created.
        SetMainThread();
        InitMessages();
        resize(1100, 640);
        setWindowTitle("File cells");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        Host = new TGridPageHost(this);
        layout->addWidget(Host);
        TScanCriteria criteria{};
        criteria.Images = 1;
        criteria.Videos = 1;
        criteria.Audios = 1;
        criteria.Sensibility = 3;
        CompleteScanCriteria(criteria);
        TScanParams params;
        params.ScanId = 1;
        TScanEnv env;
        env.Log = Logs;
        Scan = std::make_unique<TScanResult>(
            params, criteria, QStringList{Folder.path()}, env, Window.Handle(),
            [](TScanResult& s, TMediaType t) { return std::make_unique<TCellsPool>(s, t); });
        TScanResultPage* page = CreateScanResultTab(*Scan, *Host);
        // If the page cannot be made, the scene stays an empty host.
        if (!page) return;
        Host->ShowPage(page);
        TScanDrawGrid& grid = *page->dgScan;
        grid.ThumbnailPainter = [](TCanvas& canvas, TScanItem* item, int, int, const QRect& rect,
                                   const QRect& area,
                                   QRect* out) { return DrawPicture(canvas, item, rect, area, out); };
        grid.ShowSubGroups = 1;
        const QByteArray folder = QFile::encodeName(Folder.path());
        // Thirty lines are written to a real file in the scene's temporary folder, so both
        // notes.txt items preview actual text.
        QFile notes(Folder.filePath("notes.txt"));
        if (notes.open(QIODevice::WriteOnly))
            for (int i = 1; i <= 30; ++i)
                notes.write("line " + QByteArray::number(i) + " of the notes\n");
        notes.close();

        AddGroup(mtVideo,
                 {{"/home/ann/videos", "holiday.mp4", mtVideo, 52428800, 1920, 1080, 3725000, 174, 0, 0},
                  {"/media/backup/videos/2018", "holiday-copy.mkv", mtVideo, 31457280, 1280, 720, 3725000, 28,
                   0, 0},
                  {"/home/ann/old", "holiday.avi", mtVideo, 70000000, 640, 480, 3724000, 17, 0, 0}});
        // Only the first video carries bit 0x1, so only it is drawn with a picture.
        Items.back()[0]->File.Attributes |= 0x1; // drawn with a picture
        // The second and third videos share sub-group 13 so sub-groups show, with the second
        // selected.
        Items.back()[1]->DisplayInfo->SubGroup = 13;
        Items.back()[1]->DisplayInfo->Selected = 1;
        Items.back()[2]->DisplayInfo->SubGroup = 13;
        AddGroup(mtAudio,
                 {{"/home/ann/music", "concert.flac", mtAudio, 41943040, 0, 0, 3599999, 0, 6, 0},
                  {"/home/ann/music/mp3", "concert.mp3", mtAudio, 8388608, 0, 0, 3600000, 0, 2, 192000},
                  {"/tmp", "concert-mono.mp3", mtAudio, 1023, 0, 0, 65000, 0, 1, 0}});
        Items.back()[2]->DisplayInfo->DisplayState = kDisplayDeleted;
        AddGroup(mtImage,
                 {{"/home/ann/pictures", "caf\xE9-terrace.jpg", mtImage, 1536, 4000, 3000, 0, 0, 0, 0},
                  {"/home/ann/pictures/a/very/long/folder/name/that/is/cut", "terrace.jpg", mtImage, 2400000,
                   2000, 1500, 0, 0, 0, 0}});
        Items.back()[0]->DisplayInfo->DisplayState = kDisplayError;
        Items.back()[1]->File.Attributes |= kFileAttributeReparsePoint;
        Items.back()[1]->DisplayInfo->Selected = 1;
        // Both text items name the same file; they go into the image pool but AddGroup still gives
        // them the text class.
        AddGroup(mtImage, {{folder, "notes.txt", mtText, 600, 0, 0, 0, 0, 0, 0},
                           {folder, "notes.txt", mtText, 600, 0, 0, 0, 0, 0, 0}});
    }
    ~TFileCellsScene() override { Scan.reset(); }

private:
    void AddGroup(TMediaType type, const std::vector<TFile>& files) {
        // Needs at least two files: the first two open the group and the others are added after.
        TGroupPool& pool = *Scan->GetScanFile(type);
        std::vector<TScanItem*> made;
        for (const TFile& file : files) {
            TFoundFile f;
            f.Folder = file.folder;
            f.Name = file.name;
            f.FindSize = f.Size = file.size;
            f.LastWriteTime = 0;
            TScanItem* item = pool.AddItem(0, f);
            // 2018 from bit 9, 3 from bit 5 and 7 in the low five bits: 2018·512 + 3·32 + 7 =
            // 1033319.
            item->File.PackedDate = (2018 << 9) + (3 << 5) + 7;
            item->Row.Width = static_cast<std::int16_t>(file.width);
            item->Row.Height = static_cast<std::int16_t>(file.height);
            item->Row.DurationMs = file.durationMs;
            item->Row.CodecId = file.codecId;
            item->Row.Channels = static_cast<std::uint8_t>(file.channels);
            item->Row.BitRate = file.bitRate;
            made.push_back(item);
        }
        TGroupItems* group = pool.NewGroup(made[0], made[1]);
        for (std::size_t i = 2; i < made.size(); ++i)
            group->AddToGroup(made[i], true);
        // The file class is set after grouping, so each item shows as its own kind whatever pool
        // holds it.
        for (std::size_t i = 0; i < made.size(); ++i)
            made[i]->DisplayInfo->FileClass = files[i].fileClass;
        Items.push_back(made);
        // The new group is reported to the scan result through an update for this media type.
        auto update = std::make_unique<TGroupsUpdate>();
        update->Init(static_cast<std::int8_t>(type));
        update->AddNewGroup(group);
        Scan->UpdateDuplCounters(std::move(update));
    }

    QTemporaryDir Folder;
    TSilentWindow Window;
    TGridPageHost* Host = nullptr;
    std::unique_ptr<TScanResult> Scan;
    std::vector<std::vector<TScanItem*>> Items;
};

// Registered as grid-file-cells; each call of the factory builds a fresh scene.
const TSceneRegistration kFileCells("grid-file-cells", [] { return std::make_unique<TFileCellsScene>(); });

} // namespace
