// TTreeEx: the folder tree with tick boxes, as a model.
//
// The tree knows nothing of disks: its owner (the disk view) adds and deletes
// the nodes and is told what the user did through one callback with a
// TTreeExEvent code. The tree owns expansion and collapse (with the dropping
// of collapsed branches), the tick states and their spreading, the selection,
// the full path of a node, the ticked paths a scan takes, and the layout: each
// shown node is one row of an arrow, an icon, a tick box and a caption, whose
// rectangles the tree computes and a painted view (TTreeExView) draws and
// hit-tests. No widget exists per node.
//
// Paths join with "/" and never double it; a name that starts with "/" is a
// full path and starts the path afresh (a drive under the nameless Computer,
// a special folder at its real place). A tick made by the user (mouse or
// keyboard) spreads down to the descendants and is recounted up to the root;
// states set by code fire nothing and spread nowhere. GUI thread only; the
// callback runs inside the tree's operations, and the tree does nothing after
// firing 1, 2, 4 or 8.
#pragma once

#include "platform/Types.h"

#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

struct TNodeWatchers;

// What the tree reports to its owner.
enum TTreeExEvent : int {
    teRelayout = 1,    // a toggled node has children afterwards, or was collapsed without: lay out again
    teExpandEmpty = 2, // a node was expanded without children: the owner fills it
    teSelected = 4,    // a node became the selected one (not a direct child of the root)
    teDeselected = 5,  // the selected node stopped being selected
    teDeleting = 6,    // a node is about to be destroyed
    teDropping = 7,    // a collapsed node's children are about to be dropped
    teRefresh = 8,     // "Refresh" was chosen in a node's menu
};

enum TCheckBoxState : int { cbUnchecked = 0, cbChecked = 1, cbGrayed = 2 };

struct TTreeExFlags {
    bool Sorted = false;         // insert among the siblings in caption order (CompareCaptions)
    bool PathRoot = false;       // the name is a full path
    bool DropOnCollapse = false; // the children may be dropped when the node collapses
};

// The order of captions among siblings: letters without regard to case, a run
// of digits by its value ("a2" before "a10"); captions that differ only in
// case or leading zeros by their characters. Negative, zero or positive.
int CompareCaptions(QStringView a, QStringView b);

class TTreeExNode;
using TTreeExCallback = std::function<void(TTreeExNode* node, int event)>;

// The parts of a row, for hit-testing.
enum TTreeExPart : int { tpNone = 0, tpArrow, tpIcon, tpCheckBox, tpCaption };

// Row geometry in pixels.
namespace TreeExMetrics {
constexpr int kMargin = 5;
constexpr int kRowPitch = 22;
constexpr int kIndent = 15;
constexpr int kArrowSize = 15;
constexpr int kIconSize = 16;
constexpr int kArrowToIcon = 2;
constexpr int kIconToCheckBox = 7;
constexpr int kCheckBoxSize = 13;
constexpr int kCheckBoxToCaption = 2;
constexpr int kCaptionHeight = 18;
} // namespace TreeExMetrics

class TTreeExNode {
public:
    TTreeExNode(const TTreeExNode&) = delete;
    TTreeExNode& operator=(const TTreeExNode&) = delete;

    UnicodeString GetName() const { return Name; }
    UnicodeString GetFullPath() const;
    int GetChildCount() const { return static_cast<int>(Children.size()); }
    // Null for an index outside 0 to count-1.
    TTreeExNode* GetChild(int index) const;
    // The first child whose name equals the text exactly, or null.
    TTreeExNode* FindChild(const UnicodeString& name) const;
    // k when ancestor is the node's k-th ancestor (1 the parent); 0 when it is none.
    int GetDepth(const TTreeExNode* ancestor) const;
    // True when the n-th ancestor (1 the parent) exists and is ancestor.
    bool IsAncestorAt(const TTreeExNode* ancestor, int n) const;
    // The caption shows " " + text + " ". The siblings are not re-sorted.
    void SetCaption(const UnicodeString& text);
    const UnicodeString& GetCaption() const { return Caption; }

    TTreeExNode* GetParent() const { return Parent; }
    int GetIconIndex() const { return IconIndex; }
    bool IsPathRoot() const { return PathRoot; }
    bool Expanded() const { return FExpanded; }
    TCheckBoxState GetState() const { return State; }

    // The disk view's slot; the tree empties it at creation and never touches it again.
    TNodeWatchers* Watchers = nullptr;

private:
    friend class TTreeEx;
    TTreeExNode() = default;

    TTreeExNode* Parent = nullptr;
    UnicodeString Name;
    UnicodeString Caption; // with its two spaces
    int IconIndex = 0;
    bool PathRoot = false;
    bool DropOnCollapse = false;
    bool FExpanded = false;
    TCheckBoxState State = cbUnchecked;
    std::vector<TTreeExNode*> Children; // owned, in display order
    // Layout: the row's left and top in content pixels (scroll positions not applied).
    int Left = 0, Top = 0;
    int CaptionWidth = -1; // measured once per caption
};

class TTreeEx {
public:
    // owner may be null (no redraw lock); iconCount is the size of the icon list.
    TTreeEx(TTreeExCallback callback, QWidget* owner, int iconCount);
    ~TTreeEx();
    TTreeEx(const TTreeEx&) = delete;
    TTreeEx& operator=(const TTreeEx&) = delete;

    // Options the owner sets before it builds the tree.
    bool HideRoot = false;      // the root's row is not shown
    bool DropCollapsed = false; // master switch for dropping collapsed branches

    // The root while the tree has none (parent ignored), else a child of parent.
    // An icon index outside the icon list raises EListError before anything is made.
    TTreeExNode* AddNode(TTreeExNode* parent, int iconIndex, const UnicodeString& caption,
                         const UnicodeString& name, const TTreeExFlags* flags);
    // Fires 6 for the node, then for its descendants, parent before children.
    void DeleteNode(TTreeExNode* node);
    void UpdateLayout();
    // Deletes every node (6 for each, the root first) and resets the scroll positions and ranges.
    void Clear();
    TTreeExNode* GetRoot() const { return Root; }
    TTreeExNode* GetSelectedNode() const { return SelectedNode; }
    // Fires 5 when a node was selected.
    void ClearSelection();
    // Appends the full paths of the ticked folders, then drops nested and repeated entries of the whole list.
    void GetCheckedPaths(QStringList* list) const;
    // The menu takes the current language's texts.
    void UpdateTexts();
    std::function<void()> OnTextsChanged;

    // What the user does; the view calls these.
    void Toggle(TTreeExNode* node);
    void Select(TTreeExNode* node);
    // A click or Space on the tick box: the box takes its next state and the tick spreads.
    void UserTick(TTreeExNode* node);
    void RequestRefresh(TTreeExNode* node);
    // A state set by code: nothing spreads and nothing fires.
    void SetState(TTreeExNode* node, TCheckBoxState state);
    // Whether node is still a node of this tree (a queued command checks its node).
    bool Contains(const TTreeExNode* node) const;

    // The layout: the shown rows in display order, the scroll ranges, and the
    // rectangles of a row's parts in the view's pixels (scroll positions applied).
    const std::vector<TTreeExNode*>& ShownRows() const { return Rows; }
    int HorzPosition = 0, VertPosition = 0;
    int HorzRange = 0, VertRange = 0;
    QRect PartRect(const TTreeExNode* node, TTreeExPart part) const;
    TTreeExNode* HitTest(QPoint point, TTreeExPart* part) const;
    // Measures a caption (with its spaces); set by the view, a rough count of characters without one.
    std::function<int(const UnicodeString&)> MeasureCaption;
    // Runs after every layout and clear (the view sets its scroll bars and repaints).
    std::function<void()> OnLayout;

private:
    void Fire(TTreeExNode* node, int event);
    void DestroyNode(TTreeExNode* node);
    void DestroyChildren(TTreeExNode* node);
    void DeleteChildren(TTreeExNode* node);
    bool CanDropChildren(const TTreeExNode* node) const;
    void SetChildrenState(TTreeExNode* node, TCheckBoxState state);
    void UpdateParentStates(TTreeExNode* node);
    void LayoutNode(TTreeExNode* node, int x, bool shown);
    int CaptionWidthOf(TTreeExNode* node);
    void CollectCheckedPaths(const TTreeExNode* node, QStringList* list) const;

    TTreeExCallback Callback;
    QPointer<QWidget> Owner; // gone with the window, the tree still clears
    int IconCount;
    TTreeExNode* Root = nullptr;
    TTreeExNode* SelectedNode = nullptr;
    std::unordered_set<const TTreeExNode*> Nodes;
    std::vector<TTreeExNode*> Rows;
    int WidestEdge = 0;
};
