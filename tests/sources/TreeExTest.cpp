/*
 * Tests the TTreeEx tree model: the layout of shown rows and their parts, the events it reports
 * through its callback, tick spreading and recounting, sorted insertion by caption order,
 * selection, full paths and the collection of checked paths. Every test builds a TTree, which
 * records each event as the node's name and the event code, hides the root and turns on
 * DropCollapsed. Nodes are then added under that root. take() empties the record, so each check
 * sees only the events since the previous one. Layout values are read after UpdateLayout.
 */
#include "sources/TreeEx.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using TEvents = std::vector<std::pair<QString, int>>;

// A tree whose events are recorded by node name; the root is hidden as the disk view has it.
struct TTree {
    // The callback pairs each event's node name with its code. The root is added here with an
    // empty name and the caption "Desktop", so the root shows up as "" in recorded events and full
    // paths.
    TTree()
        : tree([this](TTreeExNode* node, int code) { events.emplace_back(node->GetName(), code); }, nullptr,
               22) {
        tree.HideRoot = true;
        tree.DropCollapsed = true;
        root = tree.AddNode(nullptr, 0, "Desktop", "", nullptr);
    }
    // Icon 8, with the same string as both caption and name. AddNode's third argument is the
    // caption and its fourth the name, as the sorted-insert test shows.
    TTreeExNode* add(TTreeExNode* parent, const QString& name, const TTreeExFlags* flags = nullptr) {
        return tree.AddNode(parent, 8, name, name, flags);
    }
    // Hands back what was recorded and leaves the record empty, so the next check starts from
    // nothing.
    TEvents take() { return std::exchange(events, {}); }

    // Declared before tree, so it is built before the tree whose callback writes into it, and
    // destroyed after it.
    TEvents events;
    TTreeEx tree;
    TTreeExNode* root;
};

// DropOnCollapse marks a node whose children may be dropped when it collapses. It works together
// with the tree's DropCollapsed switch, which the fixture turns on.
TTreeExFlags Dropping() {
    TTreeExFlags f;
    f.DropOnCollapse = true;
    return f;
}

} // namespace

TEST(TreeExLayout, HiddenRootChildrenStartAtTheMarginAndRangesCountShownRows) {
    TTree t;
    TTreeExNode* a = t.add(t.root, "a");
    t.add(a, "a1");
    t.add(t.root, "b");
    t.tree.UpdateLayout();
    // "a" is collapsed: its child takes no row.
    ASSERT_EQ(t.tree.ShownRows().size(), 2u);
    // Expanding "a" gives its child a row. ShownRows only reflects this after the next
    // UpdateLayout.
    t.tree.Toggle(a);
    t.tree.UpdateLayout();
    const auto& rows = t.tree.ShownRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->GetName(), "a");
    EXPECT_EQ(rows[1]->GetName(), "a1");
    EXPECT_EQ(rows[2]->GetName(), "b");
    // Rows start 5 pixels from the top and are 22 apart: 5, 27, 49. Each level of depth indents by
    // 15 pixels, so "a1" starts at 5 + 15 = 20.
    EXPECT_EQ(t.tree.PartRect(rows[0], tpArrow).topLeft(), QPoint(5, 5));
    EXPECT_EQ(t.tree.PartRect(rows[1], tpArrow).topLeft(), QPoint(20, 27));
    EXPECT_EQ(t.tree.PartRect(rows[2], tpArrow).topLeft(), QPoint(5, 49));
    // The four parts of a row start at x, x + 17, x + 40 (a pixel higher) and x + 55.
    EXPECT_EQ(t.tree.PartRect(rows[1], tpIcon).topLeft(), QPoint(37, 27));
    EXPECT_EQ(t.tree.PartRect(rows[1], tpCheckBox).topLeft(), QPoint(60, 26));
    EXPECT_EQ(t.tree.PartRect(rows[1], tpCaption).topLeft(), QPoint(75, 27));
    // Three rows after the top margin: 5 + 3 × 22 = 71.
    EXPECT_EQ(t.tree.VertRange, 71);
    // The horizontal range is the right edge of the widest caption.
    const int widest =
        std::max({t.tree.PartRect(rows[0], tpCaption).right(), t.tree.PartRect(rows[1], tpCaption).right(),
                  t.tree.PartRect(rows[2], tpCaption).right()}) +
        1;
    // QRect::right() is left + width − 1, hence the + 1 to reach the far edge.
    EXPECT_EQ(t.tree.HorzRange, widest);
    // Scrolled, every part moves with the positions.
    t.tree.VertPosition = 22;
    t.tree.HorzPosition = 3;
    // The positions are subtracted from the layout: (20 − 3, 27 − 22) = (17, 5).
    EXPECT_EQ(t.tree.PartRect(rows[1], tpArrow).topLeft(), QPoint(17, 5));
    // A shown root takes the first row.
    t.tree.HideRoot = false;
    t.tree.UpdateLayout();
    EXPECT_EQ(t.tree.ShownRows().size(), 4u);
    // Rows are now root, a, a1, b: 5 + 4 × 22 = 93.
    EXPECT_EQ(t.tree.VertRange, 93);
}

TEST(TreeExEvents, ExpandCollapseAndDrop) {
    TTree t;
    const TTreeExFlags drop = Dropping();
    TTreeExNode* folder = t.add(t.root, "folder", &drop);
    // Childless: expanding fires 2 alone; the owner fills it; again after collapse, 1.
    t.tree.Toggle(folder);
    EXPECT_EQ(t.take(), (TEvents{{"folder", teExpandEmpty}}));
    t.add(folder, "x");
    t.add(folder, "y");
    // Collapsing drops the unticked leaves: 7, 6 per child, then 1.
    t.tree.Toggle(folder);
    EXPECT_EQ(
        t.take(),
        (TEvents{{"folder", teDropping}, {"x", teDeleting}, {"y", teDeleting}, {"folder", teRelayout}}));
    EXPECT_EQ(folder->GetChildCount(), 0);
    // The children were removed, so this expansion finds the folder empty again.
    t.tree.Toggle(folder);
    EXPECT_EQ(t.take(), (TEvents{{"folder", teExpandEmpty}}));

    // Without the flag, or with the switch off, nothing is dropped.
    TTreeExNode* kept = t.add(t.root, "kept");
    t.add(kept, "k");
    // "kept" has no DropOnCollapse flag. Expanding and collapsing each report only a relayout, and
    // its child survives.
    t.tree.Toggle(kept);
    EXPECT_EQ(t.take(), (TEvents{{"kept", teRelayout}}));
    t.tree.Toggle(kept);
    EXPECT_EQ(t.take(), (TEvents{{"kept", teRelayout}}));
    EXPECT_EQ(kept->GetChildCount(), 1);
}

// Each case makes just one of the two children unfit to drop. The whole drop is then skipped, and
// the other child "a" stays too.
TEST(TreeExEvents, EachSingleBlockerKeepsTheChildren) {
    const struct {
        const char* blocker;
        std::function<void(TTree&, TTreeExNode*)> make;
    } cases[] = {
        {"ticked", [](TTree& t, TTreeExNode* c) { t.tree.SetState(c, cbChecked); }},
        {"grayed", [](TTree& t, TTreeExNode* c) { t.tree.SetState(c, cbGrayed); }},
        {"selected", [](TTree& t, TTreeExNode* c) { t.tree.Select(c); }},
        {"has children", [](TTree& t, TTreeExNode* c) { t.add(c, "grandchild"); }},
    };
    for (const auto& c : cases) {
        TTree t;
        const TTreeExFlags drop = Dropping();
        TTreeExNode* folder = t.add(t.root, "folder", &drop);
        t.add(folder, "a");
        TTreeExNode* b = t.add(folder, "b");
        // Expanded first, so the toggle in the checks below is a collapse.
        t.tree.Toggle(folder);
        c.make(t, b);
        // Discards the events of the expansion and of the blocker, such as the selection event.
        t.take();
        t.tree.Toggle(folder);
        EXPECT_EQ(t.take(), (TEvents{{"folder", teRelayout}})) << c.blocker;
        EXPECT_EQ(folder->GetChildCount(), 2) << c.blocker;
    }
}

TEST(TreeExTicks, UserTickSpreadsDownAndIsRecountedUp) {
    TTree t;
    TTreeExNode* top = t.add(t.root, "top");
    TTreeExNode* mid = t.add(top, "mid");
    TTreeExNode* a = t.add(mid, "a");
    TTreeExNode* b = t.add(mid, "b");
    TTreeExNode* deep = t.add(a, "deep");
    // A user tick on "top" checks it and every node below, down to "deep".
    t.tree.UserTick(top);
    for (TTreeExNode* n : {top, mid, a, b, deep})
        EXPECT_EQ(n->GetState(), cbChecked) << n->GetName().toStdString();
    // Unticking one of two children grays every ancestor.
    t.tree.UserTick(b);
    EXPECT_EQ(b->GetState(), cbUnchecked);
    EXPECT_EQ(mid->GetState(), cbGrayed);
    EXPECT_EQ(top->GetState(), cbGrayed);
    EXPECT_EQ(t.root->GetState(), cbGrayed);
    // A new folder under a grayed parent starts unticked; under a ticked one, ticked.
    TTreeExNode* underGrayed = t.add(mid, "new");
    EXPECT_EQ(underGrayed->GetState(), cbUnchecked);
    EXPECT_EQ(mid->GetState(), cbGrayed);
    EXPECT_EQ(t.add(a, "new")->GetState(), cbChecked);
    // Ticking b again leaves mid grayed while "new" is unticked.
    t.tree.UserTick(b);
    EXPECT_EQ(mid->GetState(), cbGrayed);
    t.tree.UserTick(underGrayed);
    EXPECT_EQ(mid->GetState(), cbChecked);
    EXPECT_EQ(top->GetState(), cbChecked);
    // A grayed box ticked by the user becomes checked, and so does all below it.
    t.tree.UserTick(deep);
    ASSERT_EQ(a->GetState(), cbGrayed);
    t.tree.UserTick(a);
    EXPECT_EQ(a->GetState(), cbChecked);
    EXPECT_EQ(deep->GetState(), cbChecked);
    // States set by code spread nowhere and fire nothing.
    t.take();
    // Unlike UserTick, SetState touches only the node itself and fires no event.
    t.tree.SetState(mid, cbUnchecked);
    EXPECT_EQ(a->GetState(), cbChecked);
    EXPECT_EQ(top->GetState(), cbChecked);
    EXPECT_TRUE(t.take().empty());
}

TEST(TreeExTicks, DeletingAChildRecountsAndTheLastChildLeavesTheState) {
    TTree t;
    TTreeExNode* lone = t.add(t.root, "lone");
    TTreeExNode* only = t.add(lone, "only");
    TTreeExNode* parent = t.add(t.root, "parent");
    TTreeExNode* ticked = t.add(parent, "ticked");
    TTreeExNode* other = t.add(parent, "other");
    // "ticked" is checked and "other" unchecked, so "parent" is grayed. Once "other" is deleted,
    // its only child is checked, and it becomes checked.
    t.tree.UserTick(ticked);
    ASSERT_EQ(parent->GetState(), cbGrayed);
    t.tree.DeleteNode(other);
    EXPECT_EQ(parent->GetState(), cbChecked);
    // An unticked folder whose last child goes stays unticked (it is not scanned).
    t.tree.DeleteNode(only);
    EXPECT_EQ(lone->GetState(), cbUnchecked);
    QStringList paths;
    // "parent" is fully checked, so its own path stands for its child. Under the nameless root,
    // that full path is its name alone.
    t.tree.GetCheckedPaths(&paths);
    EXPECT_EQ(paths, QStringList({"parent"}));
}

TEST(TreeExChildren, SortedInsertFollowsLowerCaseCaptions) {
    TTree t;
    const TTreeExFlags sorted = [] {
        TTreeExFlags f;
        f.Sorted = true;
        return f;
    }();
    TTreeExNode* p = t.add(t.root, "p");
    t.add(p, "Alpha");
    t.add(p, "Gamma");
    // Only nodes added with Sorted are placed by caption: "beta" goes between "Alpha" and "Gamma"
    // by lower-case order. "Alpha" and "Gamma" were simply appended.
    t.add(p, "beta", &sorted);
    // Its caption equals an existing one, so it goes after that node.
    t.tree.AddNode(p, 8, "Alpha", "second Alpha", &sorted);
    QStringList names;
    for (int i = 0; i < p->GetChildCount(); ++i)
        names << p->GetChild(i)->GetName();
    EXPECT_EQ(names, QStringList({"Alpha", "second Alpha", "beta", "Gamma"}));
    // Indices outside 0..count−1 give nullptr instead of failing.
    EXPECT_EQ(p->GetChild(-1), nullptr);
    EXPECT_EQ(p->GetChild(4), nullptr);
    EXPECT_EQ(p->FindChild("beta"), p->GetChild(2));
    // FindChild matches the name exactly, case included.
    EXPECT_EQ(p->FindChild("BETA"), nullptr);
    // A bad icon index makes nothing.
    EXPECT_THROW(t.tree.AddNode(p, 22, "x", "x", nullptr), EListError);
    EXPECT_EQ(p->GetChildCount(), 4);
}

TEST(TreeExChildren, CaptionOrderIgnoresCaseAndReadsNumbersByValue) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    const Case cases[] = {
        {"a2", "a10", -1}, // digits by value, not character by character
        {"a10", "a9", 1},
        {"file", "File2", -1}, // case aside; a longer caption after its start
        {"B", "a", 1},
        {"a02", "a2b", -1},                                    // leading zeros count for nothing
        {"x1y2", "x1y10", -1},                                 // every run of digits
        {"99999999999999999999", "100000000000000000000", -1}, // longer than any integer
        {"Alpha", "alpha", -1}, // equal but for case: a fixed order by the characters
        {"a2", "a02", 1},       // equal values: by the characters too
        {"same", "same", 0},
        {"", "a", -1},
        {"é", "É", 1}, // letters beyond ASCII fold too
        {"a", "é", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // Each pair is checked both ways, so the order must be antisymmetric: swapping the
        // captions negates the result.
        EXPECT_EQ(CompareCaptions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order);
        EXPECT_EQ(CompareCaptions(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.order);
    }
    // The sorted insertion follows the same order.
    TTree t;
    TTreeExFlags sorted;
    sorted.Sorted = true;
    TTreeExNode* p = t.add(t.root, "p");
    // Trace: "v10" first, "v9" goes before it (9 < 10), "V1" before both despite case, "v100"
    // after "v10".
    for (const char* name : {"v10", "v9", "V1", "v100"})
        t.tree.AddNode(p, 8, name, name, &sorted);
    QStringList names;
    for (int i = 0; i < p->GetChildCount(); ++i)
        names << p->GetChild(i)->GetName();
    EXPECT_EQ(names, QStringList({"V1", "v9", "v10", "v100"}));
}

TEST(TreeExSelection, EventsOfSelectingClearingAndDeleting) {
    TTree t;
    TTreeExNode* computer = t.add(t.root, "computer");
    TTreeExNode* folder = t.add(computer, "folder");
    TTreeExNode* other = t.add(computer, "other");
    // Only the newly selected node is reported when nothing was selected before.
    t.tree.Select(folder);
    EXPECT_EQ(t.take(), (TEvents{{"folder", teSelected}}));
    // A child of the root fires only 5, for the previous selection.
    t.tree.Select(computer);
    EXPECT_EQ(t.take(), (TEvents{{"folder", teDeselected}}));
    t.tree.Select(folder);
    // The old selection is reported before the new one.
    EXPECT_EQ(t.take(), (TEvents{{"computer", teDeselected}, {"folder", teSelected}}));
    // Selecting the node that is already selected fires nothing.
    t.tree.Select(folder);
    EXPECT_TRUE(t.take().empty());
    t.tree.Select(other);
    EXPECT_EQ(t.take(), (TEvents{{"folder", teDeselected}, {"other", teSelected}}));
    // Deleting the selected node leaves no selection and fires no 5.
    t.tree.DeleteNode(other);
    EXPECT_EQ(t.take(), (TEvents{{"other", teDeleting}}));
    EXPECT_EQ(t.tree.GetSelectedNode(), nullptr);
    // Nothing is selected after the deletion, so clearing reports nothing.
    t.tree.ClearSelection();
    EXPECT_TRUE(t.take().empty());
    // Clear fires 6 for every node, the root first, a parent before its children.
    t.tree.Clear();
    EXPECT_EQ(t.take(), (TEvents{{"", teDeleting}, {"computer", teDeleting}, {"folder", teDeleting}}));
    EXPECT_EQ(t.tree.GetRoot(), nullptr);
    // With every node gone, the vertical range falls back to 0.
    EXPECT_EQ(t.tree.VertRange, 0);
}

TEST(TreeExNodes, FullPathsDepthAndAncestors) {
    TTree t;
    TTreeExNode* computer = t.tree.AddNode(t.root, 1, "Computer", "", nullptr);
    TTreeExNode* system = t.add(computer, "/");
    TTreeExNode* etc = t.add(system, "etc");
    TTreeExNode* home = t.add(computer, "/home");
    TTreeExNode* ann = t.add(home, "ann");
    TTreeExFlags root;
    root.PathRoot = true;
    TTreeExNode* libraries = t.tree.AddNode(t.root, 11, "Libraries", "/home/ann", &root);
    TTreeExNode* docs = t.add(libraries, "/data/docs");
    TTreeExNode* inside = t.add(docs, "letters");
    TTreeExNode* unnamed = t.add(etc, "");
    TTreeExNode* network = t.tree.AddNode(t.root, 2, "Network", "//", nullptr);
    TTreeExNode* share = t.add(t.add(network, "nas"), "music");
    // The expectations show a name beginning with a slash standing as the whole path. A parent
    // path ending in a slash takes no second one. An empty name gives an empty path.
    EXPECT_EQ(system->GetFullPath(), "/");
    EXPECT_EQ(etc->GetFullPath(), "/etc");
    EXPECT_EQ(ann->GetFullPath(), "/home/ann");
    EXPECT_EQ(libraries->GetFullPath(), "/home/ann");
    EXPECT_EQ(docs->GetFullPath(), "/data/docs");
    EXPECT_EQ(inside->GetFullPath(), "/data/docs/letters");
    EXPECT_EQ(unnamed->GetFullPath(), "");
    EXPECT_EQ(share->GetFullPath(), "//nas/music");
    // GetDepth counts the steps up to the given ancestor: etc → "/" → computer is 2. A node that
    // is not an ancestor, nullptr or the node itself gives 0.
    EXPECT_EQ(etc->GetDepth(computer), 2);
    EXPECT_EQ(etc->GetDepth(home), 0);
    EXPECT_EQ(etc->GetDepth(nullptr), 0);
    EXPECT_EQ(t.root->GetDepth(t.root), 0);
    // share → nas → network → root is three steps. IsAncestorAt is true only at the exact
    // distance, so network at 1, 0 or 9 is false.
    EXPECT_TRUE(share->IsAncestorAt(t.root, 3));
    EXPECT_FALSE(share->IsAncestorAt(network, 1));
    EXPECT_FALSE(share->IsAncestorAt(network, 0));
    EXPECT_FALSE(share->IsAncestorAt(network, 9));
}

TEST(TreeExCheckedPaths, CollectedAndFiltered) {
    const struct {
        const char* what;
        std::function<void(TTree&)> tick;
        QStringList expected;
    } cases[] = {
        {"Computer with / and /home", [](TTree& t) { t.tree.UserTick(t.root->FindChild("")); }, {"/"}},
        {"Libraries gives its children, not home",
         [](TTree& t) { t.tree.UserTick(t.root->FindChild("/home/ann")); },
         {"/home/ann/Documents", "/data/Foto", "/data/foto"}},
        {"Documents with / gives /",
         [](TTree& t) {
             // "/home/ann/Documents" lies under "/", so only "/" is collected.
             t.tree.UserTick(t.root->FindChild("/home/ann")->FindChild("/home/ann/Documents"));
             t.tree.UserTick(t.root->FindChild("")->FindChild("/"));
         },
         {"/"}},
        {"Foto and foto both kept",
         [](TTree& t) {
             TTreeExNode* lib = t.root->FindChild("/home/ann");
             // These two paths differ only in case, and both are kept as separate folders.
             t.tree.UserTick(lib->FindChild("/data/Foto"));
             t.tree.UserTick(lib->FindChild("/data/foto"));
         },
         {"/data/Foto", "/data/foto"}},
        {"/data and /database both kept",
         [](TTree& t) {
             TTreeExNode* computer = t.root->FindChild("");
             // "/data" is a prefix of "/database" as a string but not its parent folder, so both
             // are kept.
             t.tree.UserTick(computer->FindChild("/data"));
             t.tree.UserTick(computer->FindChild("/database"));
         },
         {"/data", "/database"}},
        {"a share gives its path, server and Network nothing",
         [](TTree& t) {
             TTreeExNode* network = t.root->FindChild("//");
             // The user tick spreads from Network down through nas to music.
             t.tree.UserTick(network);
         },
         {"//nas/music"}},
    };
    // Each case gets a fresh tree: Computer with four drives, Libraries as a PathRoot holding
    // three folders, and Network with server "nas" sharing "music".
    for (const auto& c : cases) {
        TTree t;
        TTreeExNode* computer = t.tree.AddNode(t.root, 1, "Computer", "", nullptr);
        for (const char* drive : {"/", "/home", "/data", "/database"})
            t.add(computer, drive);
        TTreeExFlags root;
        root.PathRoot = true;
        TTreeExNode* lib = t.tree.AddNode(t.root, 11, "Libraries", "/home/ann", &root);
        for (const char* folder : {"/home/ann/Documents", "/data/Foto", "/data/foto"})
            t.add(lib, folder);
        TTreeExNode* network = t.tree.AddNode(t.root, 2, "Network", "//", nullptr);
        t.tree.AddNode(t.tree.AddNode(network, 9, "nas", "nas", nullptr), 6, "music", "music", nullptr);
        c.tick(t);
        QStringList paths;
        t.tree.GetCheckedPaths(&paths);
        EXPECT_EQ(paths, c.expected) << c.what;
    }
}
