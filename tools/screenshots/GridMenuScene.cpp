// A result page of an identical-files scan with the grid's popup menu opened
// by a right click on a master file, its Selection sub-menu beside it; and the
// same page with the question that Delete asks about the selected copies, in
// English and in the made-up longer language; and the same page while Delete's
// worker prepares (its progress busy, with Cancel). The menus, the box and the
// progress are windows of their own, so they are drawn into the scene at their
// places, where the photograph of the scene holds them.
#include "SceneLanguage.h"
#include "SceneStubs.h"
#include "Scenes.h"

#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"
#include "tests/support/StubPool.h"
#include "ui/MessageBoxQt.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressDialog>
#include <QTimer>

#include "platform/MessageBox.h"

namespace {

using namespace nsScan;

enum class TGridSceneKind { Menus, DeleteQuestion, DeletePreparing };

class TGridMenuScene : private TSceneLongerLanguage, public QWidget {
public:
    explicit TGridMenuScene(TGridSceneKind kind, bool longer = false)
        : TSceneLongerLanguage(longer), Kind(kind) {
        SetMainThread();
        InitMessages();
        resize(1100, 700);
        setWindowTitle("Result grid menu");
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        Host = new TGridPageHost(this);
        layout->addWidget(Host);
        TScanCriteria criteria{};
        criteria.ModeIdentical = 1;
        criteria.AllFilesCRC = 1;
        CompleteScanCriteria(criteria);
        TScanParams params;
        params.ScanId = 1;
        Scan = std::make_unique<TScanResult>(
            params, criteria, QStringList{"/home/ann"}, LogOnlyEnv(), Window.Handle(),
            [](TScanResult& s, TMediaType t) { return std::make_unique<TScenePool>(s, t); });
        TScanResultPage* page = CreateScanResultTab(*Scan, *Host);
        if (!page) return;
        Host->ShowPage(page);
        Grid = page->dgScan;
        // The system icons stand for the thumbnails: no thumbnail thread in the scene.
        Grid->ThumbnailPainter = [](TCanvas&, TScanItem* item, int, int, const QRect&, const QRect&, QRect*) {
            item->DisplayInfo->ThumbnailState = 2;
            return 0;
        };
        const char* const names[][3] = {{"report.pdf", "report (1).pdf", "report-copy.pdf"},
                                        {"budget.ods", "budget.ods", nullptr},
                                        {"notes.txt", "notes (copy).txt", nullptr}};
        const char* const folders[] = {"/home/ann/documents", "/home/ann/downloads", "/media/backup/ann"};
        TGroupPool& pool = *Scan->GetScanFile(mtAnyFile);
        auto update = std::make_unique<TGroupsUpdate>();
        update->Init(mtAnyFile);
        for (const auto& group : names) {
            std::vector<TScanItem*> made;
            for (int i = 0; i < 3 && group[i]; ++i) {
                TFoundFile f;
                f.Folder = folders[i];
                f.Name = group[i];
                f.FindSize = f.Size = 245760;
                TScanItem* item = pool.AddItem(0, f);
                item->File.PackedDate = (2024 << 9) + (5 << 5) + 14;
                made.push_back(item);
            }
            TGroupItems* g = pool.NewGroup(made[0], made[1]);
            if (made.size() > 2) g->AddToGroup(made[2], true);
            update->AddNewGroup(g);
        }
        Scan->UpdateDuplCounters(std::move(update));
        Grid->miSelectAllExceptCol1Click();
    }
    ~TGridMenuScene() override {
        Scan.reset();
        if (Kind == TGridSceneKind::DeletePreparing) SetMessageBoxHandler(nullptr);
    }

protected:
    // The cells have their places once the scene is laid out and shown.
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        if (Grid)
            QTimer::singleShot(100, this, [this] {
                if (Kind == TGridSceneKind::Menus)
                    PaintMenus();
                else if (Kind == TGridSceneKind::DeleteQuestion)
                    PaintDeleteQuestion();
                else
                    PaintPreparation();
            });
    }

private:
    // What a right click on the first group's master file opens, drawn in place.
    void PaintMenus() {
        const QPoint at = Grid->CellRect(1, 1).topLeft() + QPoint(40, 50);
        Grid->ScanDrawGridContextPopup(at);
        const QPoint topLeft = Grid->viewport()->mapTo(this, at);
        QMenu* top = Grid->GridPopup;
        QMenu* selection = Grid->miSelection->menu();
        const QRect item = MenuCopy(top, topLeft)->geometry();
        const QRect selectionItem = top->actionGeometry(Grid->miSelection);
        MenuCopy(selection, QPoint(item.right() - 4, item.top() + selectionItem.top()));
    }
    // The question the Delete key asks about the selection, answered No, drawn in the middle
    // as the program's box shows it.
    void PaintDeleteQuestion() {
        QString question, title;
        unsigned flags = 0;
        SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString& caption, unsigned f) {
            question = text;
            title = caption;
            flags = f;
            return IDNO;
        });
        Grid->miDeleteSelectedClick();
        SetMessageBoxHandler(nullptr);
        const std::unique_ptr<QMessageBox> box = MakeQtMessageBox(question, title, flags, this);
        box->ensurePolished();
        box->adjustSize();
        WindowCopy(box.get(), QPoint((width() - box->width()) / 2, (height() - box->height()) / 2));
    }
    // Delete answered Yes: the command's progress as it shows while its worker prepares, drawn in the
    // middle. The files are not there: the last-copy question that follows is answered No.
    void PaintPreparation() {
        SetMessageBoxHandler([this](const UnicodeString&, const UnicodeString&, unsigned) {
            return Answered++ == 0 ? IDYES : IDNO;
        });
        Grid->miDeleteSelectedClick();
        auto* progress = Grid->findChild<QProgressDialog*>();
        if (!progress) return;
        progress->ensurePolished();
        progress->adjustSize();
        WindowCopy(progress, QPoint((width() - progress->width()) / 2, (height() - progress->height()) / 2));
    }
    // The menu as a picture at that place in the scene: a menu is a window of its own.
    QLabel* MenuCopy(QMenu* menu, const QPoint& at) {
        menu->ensurePolished();
        menu->adjustSize();
        return WindowCopy(menu, at);
    }
    QLabel* WindowCopy(QWidget* window, const QPoint& at) {
        auto* copy = new QLabel(this);
        copy->setPixmap(window->grab());
        copy->adjustSize();
        copy->move(at);
        copy->raise();
        copy->show();
        return copy;
    }

    const TGridSceneKind Kind;
    int Answered = 0;
    TSilentWindow Window;
    TGridPageHost* Host = nullptr;
    TScanDrawGrid* Grid = nullptr;
    std::unique_ptr<TScanResult> Scan;
};

const TSceneRegistration kGridMenu("grid-popup-menu",
                                   [] { return std::make_unique<TGridMenuScene>(TGridSceneKind::Menus); });
const TSceneRegistration kDeleteQuestion("grid-delete-question", [] {
    return std::make_unique<TGridMenuScene>(TGridSceneKind::DeleteQuestion);
});
const TSceneRegistration kDeleteQuestionLonger("grid-delete-question-longer", [] {
    return std::make_unique<TGridMenuScene>(TGridSceneKind::DeleteQuestion, true);
});
const TSceneRegistration kDeletePreparing("grid-delete-preparing", [] {
    return std::make_unique<TGridMenuScene>(TGridSceneKind::DeletePreparing);
});

} // namespace
