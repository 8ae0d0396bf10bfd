// The grid's popup menu: its tree, captions, and what it offers at each place.
#include "GridTestSupport.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPointer>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

using namespace gridtest;

namespace {

using TField = QAction* TScanDrawGrid::*;

// Each kTree row names one QAction member of the grid, the item whose sub-menu holds it, its
// message id, its English caption and the key text appended to that caption.
struct TItemRow {
    TField Field;
    const char* Name;
    TField Parent; // null: the top level
    // An Id of -1 marks a caption that a language change leaves as written, such as "CSV".
    int Id;        // 0 a separator, -1 a fixed text
    const char* Text;
    const char* Suffix;
};

// ITEM fills both Field and Name from one member name by stringizing it, while IN gives only the
// member pointer for Parent. Both macros are undefined after the table.
#define ITEM(f) &TScanDrawGrid::f, #f
#define IN(f) &TScanDrawGrid::f

// The menu in its order: item, parent, caption and key suffix.
const TItemRow kTree[] = {
    {ITEM(miOpen), nullptr, 11200, "Open", "  [Shift+O]"},
    {ITEM(miOpenExplorer), nullptr, 11201, "Open in the file manager", ""},
    {ITEM(miProperties), nullptr, 11202, "Properties", "  [Shift+P]"},
    {ITEM(miSeparator1), nullptr, 0, "", ""},
    {ITEM(miRename), nullptr, 11205, "Rename this duplicate", "  [Shift+R]"},
    {ITEM(miDelete), nullptr, 11206, "Delete this duplicate", ""},
    {ITEM(miDefineMaster), nullptr, 11203, "Define this duplicate as master file", "  [Ctrl+R]"},
    {ITEM(miSeparator2), nullptr, 0, "", ""},
    {ITEM(miSelection), nullptr, 11220, "Selection", ""},
    {ITEM(miSelectionDelete), IN(miSelection), 11236, "Delete", ""},
    {ITEM(miDeleteSelected), IN(miSelectionDelete), 11237, "the selected duplicates", "  [DEL]"},
    {ITEM(miDeleteSelectedFolder), IN(miSelectionDelete), 11238, "the selected duplicates folder", ""},
    {ITEM(miMoveSelected), IN(miSelection), 11230, "Move the duplicates", ""},
    {ITEM(miMoveToStorage), IN(miMoveSelected), 11232, "To a storage folder", "  [Shift+T]"},
    {ITEM(miMoveToFolder), IN(miMoveSelected), 11231, "To a folder…", "  [Shift+M]"},
    {ITEM(miReplaceWith), IN(miSelection), 11480, "Replace the duplicates with", ""},
    {ITEM(miReplaceWithSymLinks), IN(miReplaceWith), 11482, "symbolic links to the file in column 1", ""},
    {ITEM(miReplaceWithHardLinks), IN(miReplaceWith), 11484, "hard links to the file in column 1", ""},
    {ITEM(miCopySelected), IN(miSelection), 11208, "Copy the duplicates to…", "  [Shift+C]"},
    {ITEM(miDefineNewMasters), IN(miSelection), 11204, "Define as new master files", ""},
    {ITEM(miSeparator3), IN(miSelection), 0, "", ""},
    {ITEM(miCopyPath), IN(miSelection), 11207, "Copy the path + name in the clipboard", ""},
    {ITEM(miExport), IN(miSelection), 11218, "Export properties in file", ""},
    {ITEM(miExportCsv), IN(miExport), -1, "CSV", ""},
    {ITEM(miExportHtml), IN(miExport), -1, "HTML", ""},
    {ITEM(miExportXml), IN(miExport), -1, "XML", ""},
    {ITEM(miHide), IN(miSelection), 11420, "Hide", ""},
    {ITEM(miHideGroupsWithSelected), IN(miHide), 11421, "The groups with the selected duplicates", ""},
    {ITEM(miHideGroupsWithoutSelected), IN(miHide), 11422, "The groups that don't have selected duplicates",
     ""},
    {ITEM(miSelect), nullptr, 11400, "Select", ""},
    {ITEM(miSelectInFolder), IN(miSelect), 11401, "All the duplicates in the folder …", ""},
    {ITEM(miSelectExceptInFolder), IN(miSelect), 11403, "All the duplicates except those in the folder …",
     ""},
    {ITEM(miSelectByExtension), IN(miSelect), 11402, "All the duplicates with this extension", ""},
    {ITEM(miSelectAllExceptCol1), IN(miSelect), 11226, "Select all except column 1", "  [Ctrl+B]"},
    {ITEM(miSeparator4), IN(miSelect), 0, "", ""},
    {ITEM(miSelectAll), IN(miSelect), 11221, "Select all", "  [Ctrl+A]"},
    {ITEM(miUnselectAll), IN(miSelect), 11225, "Unselect all", "  [Ctrl+U]"},
    {ITEM(miReverseColumn), IN(miSelect), 11222, "Reverse the column", "  [Ctrl+C]"},
    {ITEM(miReverseLine), IN(miSelect), 11223, "Reverse the line", "  [Ctrl+L]"},
    {ITEM(miReverseAll), IN(miSelect), 11224, "Reverse all", "  [Ctrl+I]"},
    {ITEM(miSortGroups), nullptr, 11210, "Sort groups", ""},
    {ITEM(miSortByNbFiles), IN(miSortGroups), 11211, "By number of files", "  [Ctrl+N]"},
    {ITEM(miSortByDuplVolume), IN(miSortGroups), 11212, "By duplicate volume", "  [Ctrl+V]"},
    {ITEM(miSortBySize), IN(miSortGroups), 11213, "By size of master file", "  [Ctrl+S]"},
    {ITEM(miSortByMediaType), IN(miSortGroups), 11215, "By media type", "  [Ctrl+T]"},
    {ITEM(miGroupIdentical), nullptr, 11464, "Group the identical duplicates", ""},
    {ITEM(miRefreshMasters), nullptr, 11466, "Refresh the master files", ""},
    {ITEM(miSeparator5), nullptr, 0, "", ""},
    {ITEM(miStandardizeWidth), nullptr, 11216, "Standardize the width of the cells in this column",
     "  [Ctrl+W]"},
    {ITEM(miGridPanelSize), nullptr, 11350, "Reduce the panel", ""},
    {ITEM(miDisplayHiddenGroups), nullptr, 11440, "Display the hidden groups", ""},
    {ITEM(miRefreshDisplay), nullptr, 11209, "Refresh", "  [F5]"},
};

#undef ITEM
#undef IN

// A null parent means the top-level GridPopup; any other parent must carry a sub-menu, or null
// comes back and ExpectTree fails on it.
QMenu* MenuOf(TScanDrawGrid& g, TField parent) {
    return parent ? (g.*parent)->menu() : g.GridPopup;
}

// Each parent's actions are exactly its rows' items, in the rows' order.
void ExpectTree(TScanDrawGrid& g) {
    // The rows are grouped per menu in table order, so comparing QLists checks membership, order
    // and the absence of extra actions in every menu at once.
    std::map<QMenu*, QList<QAction*>> expected;
    for (const TItemRow& r : kTree)
        expected[MenuOf(g, r.Parent)].append(g.*r.Field);
    // The nine keys are GridPopup plus the eight parents: miSelection, miSelectionDelete,
    // miMoveSelected, miReplaceWith, miExport, miHide, miSelect and miSortGroups.
    EXPECT_EQ(expected.size(), 9u); // the top level and eight sub-menus
    for (const auto& [menu, actions] : expected) {
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->actions(), actions) << menu->title().toStdString();
    }
    // Eighteen table rows have a null parent, separators included.
    EXPECT_EQ(g.GridPopup->actions().size(), 18);
}

} // namespace

// Each caption must be its text plus the key suffix while shortcut() stays empty, so the key
// appears only in the caption text and not as a QAction shortcut.
TEST(GridMenu, TreeCaptionsAndSuffixes) {
    TGridScan s(SimilarMedia(true, false, false));
    TScanDrawGrid& g = s.Grid();
    ExpectTree(g);
    std::set<QAction*> distinct;
    for (const TItemRow& r : kTree) {
        SCOPED_TRACE(r.Name);
        QAction* a = g.*r.Field;
        distinct.insert(a);
        EXPECT_EQ(a->isSeparator(), r.Id == 0);
        EXPECT_TRUE(a->shortcut().isEmpty());
        if (r.Id != 0) {
            EXPECT_EQ(a->text(), QString::fromUtf8(r.Text) + r.Suffix);
        }
    }
    // The table has 52 rows, and 52 distinct pointers means no two fields share an action,
    // separators included.
    EXPECT_EQ(distinct.size(), 52u);
    // An identical-files scan names the size sort after the files.
    TGridScan identical(IdenticalCrcCriteria());
    // The same field gets a different caption in identical mode: id 11214 here, against 11213 in
    // the similar scan.
    EXPECT_EQ(identical.Grid().miSortBySize->text(), "By file size  [Ctrl+S]");
}

// Every caption is read again by its id; suffixes, fixed texts and separators stay.
TEST(GridMenu, LanguageChangeRewritesEveryCaption) {
    // sizeId and panelId are the two ids that depend on the case: the identical scan reads 11214
    // for the size sort, and the collapsed panel reads 11352.
    const struct {
        const char* name;
        TScanCriteria criteria;
        bool collapsed;
        int sizeId;
        int panelId;
    } cases[] = {{"similar", SimilarMedia(true, false, false), false, 11213, 11350},
                 {"identical, panel collapsed", IdenticalCrcCriteria(), true, 11214, 11352}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TGridScan s(c.criteria);
        TScanDrawGrid& g = s.Grid();
        // Collapsing first makes the panel item read its other id when the texts are applied.
        if (c.collapsed) g.miGridPanelSizeClick();
        // With this source, each id-based caption becomes its id in angle brackets, so the test
        // can see which id each item was read by.
        AppLang->SetSource(lsMsgIdOnly);
        s.host.ApplyLanguageTexts();
        for (const TItemRow& r : kTree) {
            SCOPED_TRACE(r.Name);
            QAction* a = g.*r.Field;
            EXPECT_EQ(a->isSeparator(), r.Id == 0);
            int id = r.Id;
            if (r.Field == &TScanDrawGrid::miSortBySize) id = c.sizeId;
            if (r.Field == &TScanDrawGrid::miGridPanelSize) id = c.panelId;
            // For example, miOpen must read "<11200>  [Shift+O]", and a -1 row keeps its fixed
            // text such as "CSV". Id 0 rows skip the text check but must still be separators.
            const QString expected = id > 0 ? "<" + QString::number(id) + ">" + r.Suffix : QString(r.Text);
            if (id != 0) {
                EXPECT_EQ(a->text(), expected);
            }
        }
        // The tree check runs again to confirm that rewriting the captions left every menu's
        // actions and order intact.
        ExpectTree(g);
    }
}

// The items, their sub-menus and the popup go with the grid, each once (the sanitizer build sees a second
// free).
TEST(GridMenu, ItemsGoWithTheGrid) {
    TGridScan s(SimilarMedia(true, false, false));
    TScanDrawGrid& g = s.Grid();
    // A QPointer becomes null once its object is destroyed. Collecting them before the reset and
    // checking them after shows that each part was destroyed.
    std::vector<QPointer<QObject>> parts{g.GridPopup};
    for (const TItemRow& r : kTree) {
        parts.emplace_back(g.*r.Field);
        if ((g.*r.Field)->menu()) parts.emplace_back((g.*r.Field)->menu());
    }
    // The expected count is one popup, 52 actions and the 8 sub-menus that hang only from the
    // eight parent items.
    EXPECT_EQ(parts.size(), 1u + 52u + 8u);
    // Resetting the scan is expected to destroy the grid, and with it the popup, the actions and
    // the sub-menus.
    s.scan.reset();
    for (const QPointer<QObject>& part : parts)
        EXPECT_TRUE(part.isNull());
}

// The panel item follows its own command, each way.
TEST(GridMenu, PanelCaptionFollowsItsCommand) {
    // trigger runs the command through the action, as a menu click would. The first call collapses
    // column 0 to CollapsedPanelWidth and switches the caption, and the second switches it back.
    TGridScan s(IdenticalCrcCriteria());
    TScanDrawGrid& g = s.Grid();
    g.miGridPanelSize->trigger();
    EXPECT_EQ(g.ColWidth(0), CollapsedPanelWidth);
    EXPECT_EQ(g.miGridPanelSize->text(), "Enlarge the panel");
    g.miGridPanelSize->trigger();
    EXPECT_EQ(g.miGridPanelSize->text(), "Reduce the panel");
}

namespace {

// The items whose visibility the popup decides, and the file commands it enables.
const char* const kPlaced[] = {"miOpen",
                               "miOpenExplorer",
                               "miProperties",
                               "miSeparator1",
                               "miRename",
                               "miDelete",
                               "miDefineMaster",
                               "miSeparator2",
                               "miSelection",
                               "miSelectionDelete",
                               "miCopySelected",
                               "miSelect",
                               "miSortGroups",
                               "miSortByNbFiles",
                               "miSortByDuplVolume",
                               "miSortBySize",
                               "miSortByMediaType",
                               "miGroupIdentical",
                               "miRefreshMasters",
                               "miSeparator5",
                               "miStandardizeWidth",
                               "miDisplayHiddenGroups",
                               "miGridPanelSize",
                               "miRefreshDisplay"};
// For data-cell cases, each name here must be enabled exactly when the case's enabled string lists
// it.
const char* const kEnabling[] = {"miOpen",   "miOpenExplorer", "miProperties",        "miRename",
                                 "miDelete", "miDefineMaster", "miSelectByExtension", "miSelection"};

// A linear search by name. Callers dereference the result, so every name in kPlaced and kEnabling
// must appear in kTree.
QAction* ByName(TScanDrawGrid& g, const std::string& name) {
    for (const TItemRow& r : kTree)
        if (name == r.Name) return g.*r.Field;
    return nullptr;
}

// The text is split on spaces into a set, and runs of spaces or a trailing space add no empty
// word. For example, "miOpen  miRename " gives {miOpen, miRename}, and "" gives an empty set.
std::set<std::string> Words(const char* text) {
    std::set<std::string> words;
    std::string word;
    for (const char* p = text;; ++p) {
        if (*p == ' ' || *p == 0) {
            if (!word.empty()) words.insert(word);
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
    return words;
}

// TPlace says where the context-menu event is aimed. Keyboard sends a keyboard-reason event at the
// null point instead of a cell.
enum class TPlace { Corner, ColumnHeader, GroupHeader, PastLastColumn, Master, Second, Keyboard };

// These are the items visible on a data cell in every mode, and each case appends its
// mode-dependent ones. The trailing space lets that append be a plain concatenation.
constexpr char kDataItems[] =
    "miOpen miOpenExplorer miProperties miSeparator1 miRename miDelete miDefineMaster "
    "miSeparator2 miSelection miSelectionDelete miCopySelected miSelect miSortGroups "
    "miSeparator5 miStandardizeWidth miDisplayHiddenGroups miSortByNbFiles miRefreshDisplay ";

struct TPlaceCase {
    const char* name;
    TScanCriteria criteria;
    bool subGroups; // the image sub-group option of the scan
    bool groups;    // false: an empty grid
    bool select;    // every file selected first
    bool deleted;   // the file in column 2 marked deleted
    TPlace place;
    // These are the MouseCol and MouseRow expected after the popup: -1, -1 past the last column,
    // and 0, 0 for the keyboard.
    int col, row; // the recorded cell
    std::string visible;
    const char* enabled; // of kEnabling; unchecked when the cell is no data cell
};

} // namespace

// What the popup offers by the place of the right click, the scan's options and the selection.
TEST(GridMenu, VisibleAndEnabledByPlace) {
    // data is held as a std::string so that the cases can write data + "…".
    const std::string data = kDataItems;
    // From the rows: headers and the corner show only the group-number sort and refresh, with the
    // group header adding the panel item. Past the last column only miSelection is enabled, and an
    // empty grid enables none. Without volumes the volume and size sorts are hidden. The master
    // column, or a deleted column-2 file, disables miDefineMaster, and an empty selection disables
    // miSelection.
    const TPlaceCase cases[] = {
        {"corner", IdenticalCrcCriteria(), false, true, true, false, TPlace::Corner, 0, 0,
         "miSortByNbFiles miRefreshDisplay", ""},
        {"column header", IdenticalCrcCriteria(), false, true, true, false, TPlace::ColumnHeader, 1, 0,
         "miSortByNbFiles miRefreshDisplay", ""},
        {"group header", IdenticalCrcCriteria(), false, true, true, false, TPlace::GroupHeader, 0, 1,
         "miSortByNbFiles miGridPanelSize miRefreshDisplay", ""},
        {"keyboard", IdenticalCrcCriteria(), false, true, true, false, TPlace::Keyboard, 0, 0,
         "miSortByNbFiles miRefreshDisplay", ""},
        {"past the last column", IdenticalCrcCriteria(), false, true, true, false, TPlace::PastLastColumn, -1,
         -1, data + "miSortByDuplVolume miSortBySize", "miSelection"},
        {"empty grid", IdenticalCrcCriteria(), false, false, false, false, TPlace::Master, 1, 1,
         data + "miSortByDuplVolume miSortBySize", ""},
        {"master, identical", IdenticalCrcCriteria(), false, true, true, false, TPlace::Master, 1, 1,
         data + "miSortByDuplVolume miSortBySize",
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miSelection"},
        {"identical names: no volumes", IdenticalByName(), true, true, true, false, TPlace::Second, 2, 1,
         data,
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miDefineMaster "
         "miSelection"},
        {"second file, nothing selected", IdenticalCrcCriteria(), false, true, false, false, TPlace::Second,
         2, 1, data + "miSortByDuplVolume miSortBySize",
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miDefineMaster"},
        {"deleted file", IdenticalCrcCriteria(), false, true, true, true, TPlace::Second, 2, 1,
         data + "miSortByDuplVolume miSortBySize",
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miSelection"},
        {"similar, no sub-group flags", SimilarMedia(true, false, false), false, true, true, false,
         TPlace::Second, 2, 1, data + "miSortByMediaType miRefreshMasters miSortByDuplVolume miSortBySize",
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miDefineMaster "
         "miSelection"},
        {"similar, image sub-groups", SimilarMedia(true, false, false), true, true, true, false,
         TPlace::Second, 2, 1,
         data + "miSortByMediaType miRefreshMasters miGroupIdentical miSortByDuplVolume miSortBySize",
         "miOpen miOpenExplorer miProperties miRename miDelete miSelectByExtension miDefineMaster "
         "miSelection"},
    };
    for (const TPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        TScanParams params;
        params.IdentifySubGroupsImage = c.subGroups ? 1 : 0;
        TGridScan s(c.criteria, {"/data"}, params);
        TScanDrawGrid& g = s.Grid();
        // Identical scans get any-file groups and similar ones get images, to match their
        // criteria.
        const TMediaType type = c.criteria.ModeIdentical ? mtAnyFile : mtImage;
        if (c.groups) s.Add(type, s.Groups(type, 2, 2));
        // The grid is painted before any cell rectangle is read, so the positions come from a
        // laid-out grid.
        s.FirstPaint();
        if (c.select) g.miSelectAllClick();
        if (c.deleted) g.GetItemAtCell(1, 2)->DisplayInfo->DisplayState = kDisplayDeleted;
        // A previous popup on a file leaves its enabled states behind.
        g.ScanDrawGridContextPopup(g.CellRect(1, 1).center());

        QPoint at;
        switch (c.place) {
        case TPlace::Corner:
            at = g.CellRect(0, 0).center();
            break;
        case TPlace::ColumnHeader:
            at = g.CellRect(1, 0).center();
            break;
        case TPlace::GroupHeader:
            at = g.CellRect(0, 1).center();
            break;
        case TPlace::PastLastColumn:
            // The point is three pixels inside the viewport's right edge on row 1's height. This
            // case expects no cell there, so MouseCol and MouseRow become -1.
            at = QPoint(g.viewport()->width() - 3, g.CellRect(1, 1).center().y());
            break;
        case TPlace::Master:
            at = g.CellRect(1, 1).center();
            break;
        case TPlace::Second:
            at = g.CellRect(2, 1).center();
            break;
        case TPlace::Keyboard:
            break;
        }
        const bool keyboard = c.place == TPlace::Keyboard;
        // The event carries the viewport-relative point and its global position, and it is sent to
        // the viewport, not the grid.
        QContextMenuEvent event(keyboard ? QContextMenuEvent::Keyboard : QContextMenuEvent::Mouse, at,
                                g.viewport()->mapToGlobal(at));
        QApplication::sendEvent(g.viewport(), &event);
        // The popup is visible as soon as sendEvent returns, so it opens without blocking the
        // test. It is hidden before the checks so the next case starts closed.
        EXPECT_TRUE(g.GridPopup->isVisible());
        if (keyboard) {
            // A keyboard request opens the popup at the viewport's top-left corner in screen
            // coordinates.
            EXPECT_EQ(g.GridPopup->pos(), g.viewport()->mapToGlobal(QPoint(0, 0)));
        }
        g.GridPopup->hide();
        EXPECT_EQ(g.MouseCol, c.col);
        EXPECT_EQ(g.MouseRow, c.row);

        const std::set<std::string> visible = Words(c.visible.c_str());
        // Every placed item is checked both ways: a listed item must be visible and an unlisted
        // one hidden.
        for (const char* name : kPlaced)
            EXPECT_EQ(ByName(g, name)->isVisible(), visible.count(name) == 1) << name;
        // A header or corner cell is not a data cell, so its enabled states are not checked.
        if (c.col == 0 || c.row == 0) {
            // Hidden items keep what the popup on the file set (a hidden QAction reads as disabled).
            g.miOpen->setVisible(true);
            EXPECT_TRUE(g.miOpen->isEnabled());
            continue;
        }
        // c.enabled is never null in the cases; an empty string expects every kEnabling item
        // disabled.
        const std::set<std::string> enabled = Words(c.enabled);
        for (const char* name : kEnabling)
            EXPECT_EQ(ByName(g, name)->isEnabled(), enabled.count(name) == 1) << name;
    }
}
