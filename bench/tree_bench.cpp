// The folder tree on big folders, over a generated tmpfs tree (warm), offscreen:
//  tree_expand_100k_ms  a folder of 100,000 subfolders, from the click on its
//                       arrow to the first painted layout (listing included,
//                       by a plain readdir lister standing in for the real one);
//  tree_layout_100k_us  one layout of the 100,000 shown rows;
//  tree_paint_us        one paint of the viewport at 100,000 rows;
//  checked_paths_20k_ms the ticked paths of 20,000 ticked siblings under a grayed parent.
#include "BenchSupport.h"

#include "sources/FolderTree.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// The number of folders made under "big", and the child count the expand must list, or the run
// exits with 1.
constexpr int kSubfolders = 100000;
// The number of ticked siblings; GetCheckedPaths must return exactly this many paths.
constexpr int kTicked = 20000;
// Each figure is the least time over these rounds.
constexpr int kRounds = 3;

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Lists the subfolders of a node by name, as a folder listing would fill it.
class TPlainLister : public TPendingParts {
public:
    // It lists only when fill is set. Only entries that readdir reports as directories are added,
    // in case-insensitive order.
    void ListFolder(TDiskView& view, TTreeExNode* node, bool fill, bool) override {
        if (!fill) return;
        const QByteArray path = QFile::encodeName(node->GetFullPath());
        DIR* dir = opendir(path.constData());
        if (!dir) return;
        std::vector<std::pair<QString, QString>> names; // (lower case, name)
        while (const dirent* e = readdir(dir))
            if (e->d_type == DT_DIR && std::strcmp(e->d_name, ".") != 0 &&
                std::strcmp(e->d_name, "..") != 0) {
                const QString name = QFile::decodeName(e->d_name);
                names.emplace_back(name.toLower(), name);
            }
        closedir(dir);
        // Pairs compare the lower-case key first and the name second, so "folder 10" sorts before
        // "folder 2".
        std::sort(names.begin(), names.end());
        for (const auto& [key, name] : names)
            view.Tree->AddNode(node, 8, name, name, nullptr);
    }
};

// Makes base/big with kSubfolders empty folders named "folder 0" to "folder 99999". mkdir results
// are not checked here; the listed child count is checked later.
QString MakeBigFolder(const QString& base) {
    const QString folder = base + "/big";
    QDir().mkpath(folder);
    const QByteArray prefix = QFile::encodeName(folder) + "/folder ";
    for (int i = 0; i < kSubfolders; ++i)
        mkdir((prefix + QByteArray::number(i)).constData(), 0700);
    return folder;
}

// Sends a left press, then a release with no buttons held, at a point in the widget's coordinates.
void Click(QWidget* w, QPoint at) {
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), Qt::LeftButton,
                      type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Uses the offscreen platform unless the caller chose one, so the run needs no display.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // /dev/shm is used where it exists, to keep the tree on tmpfs; otherwise the default temporary
    // location is used.
    QTemporaryDir tmp(QDir("/dev/shm").exists() ? "/dev/shm/corvina-tree-XXXXXX" : QString());
    const QString big = MakeBigFolder(tmp.path());

    QAbstractScrollArea area;
    area.resize(400, 700);
    area.show();
    TDiskViewSetup setup;
    setup.Parts = std::make_shared<TPlainLister>();
    auto tree = std::make_unique<TFolderTree>(&area, nullptr, 0, false, setup);
    TTreeEx* model = tree->Tree();
    TDiskView* view = tree->View();
    QImage canvas(area.viewport()->size(), QImage::Format_ARGB32_Premultiplied);

    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        // Each round adds a fresh "big" node and lays it out, so PartRect can give its arrow's
        // position before the click.
        TTreeExNode* node = model->AddNode(view->RootNode, 8, "big", big, nullptr);
        model->UpdateLayout();
        const QPoint arrow = model->PartRect(node, tpArrow).center();
        // The time covers the click, with its listing by TPlainLister, and one render of the
        // viewport.
        const auto start = std::chrono::steady_clock::now();
        Click(area.viewport(), arrow);
        area.viewport()->render(&canvas);
        best = std::min(best, MsSince(start));
        if (node->GetChildCount() != kSubfolders) {
            std::fprintf(stderr, "listed %d subfolders\n", node->GetChildCount());
            return 1;
        }
        // The last round's node is kept, so the layout and paint figures run over the 100,000
        // listed rows.
        if (round + 1 < kRounds) model->DeleteNode(node);
    }
    std::printf("tree_expand_100k_ms: %.1f\n", best);

    const double layouts = Rate([&] { model->UpdateLayout(); });
    // The per-call time in microseconds is 1e6 divided by Rate's result.
    std::printf("tree_layout_100k_us: %.0f\n", 1e6 / layouts);
    // Scrolls to row 50,000, so the paint draws rows from the middle of the list.
    model->VertPosition = 50000 * TreeExMetrics::kRowPitch;
    const double paints = Rate([&] { area.viewport()->render(&canvas); });
    std::printf("tree_paint_us: %.0f\n", 1e6 / paints);

    TTreeExNode* parent = model->AddNode(view->RootNode, 8, "ticked", "/srv/ticked", nullptr);
    for (int i = 0; i < kTicked; ++i)
        model->SetState(model->AddNode(parent, 8, "f", QString("f%1").arg(i), nullptr), cbChecked);
    // One unticked sibling, so the parent is only partly ticked, matching its grayed state.
    model->AddNode(parent, 8, "left out", "left out", nullptr);
    model->SetState(parent, cbGrayed);
    model->SetState(view->RootNode, cbGrayed);
    double bestPaths = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        QStringList paths;
        const auto start = std::chrono::steady_clock::now();
        model->GetCheckedPaths(&paths);
        bestPaths = std::min(bestPaths, MsSince(start));
        // Only the 20,000 ticked children must come back, not the grayed parent or "left out".
        if (paths.size() != kTicked) {
            std::fprintf(stderr, "%lld ticked paths\n", static_cast<long long>(paths.size()));
            return 1;
        }
    }
    std::printf("checked_paths_20k_ms: %.1f\n", bestPaths);
    // The tree is destroyed before the scroll area and the application.
    tree.reset();
    return 0;
}
