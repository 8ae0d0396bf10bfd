/*
 * Holds the tick-box folder tree as plain nodes that the owner adds and deletes. Each live node is
 * also kept in a set, so pointers that outlived their node can be checked, and deletion announces
 * every node to the owner's callback before freeing it. Toggle, Select and UserTick change
 * expansion, selection and tick states and report through Fire. UpdateLayout flattens the shown
 * nodes into the row list that PartRect and HitTest read. CompareCaptions gives the sibling order
 * for sorted insertion, and GetCheckedPaths gathers the ticked folders' full paths.
 */
#include "sources/TreeEx.h"

#include "core/gui/Controls.h"
#include "platform/Exception.h"
#include "scan/model/PrepareGroupPool.h"

#include <algorithm>

using namespace TreeExMetrics;

namespace {

// Icons that are never a folder of their own: the Network node and a server.
constexpr int kIconNetwork = 2;
constexpr int kIconServer = 9;

// The width used when no measurer is set: 7 pixels per UTF-16 unit, so a caption of 10 units with
// its two spaces gives 70.
int RoughCaptionWidth(const UnicodeString& caption) {
    return static_cast<int>(caption.size()) * 7;
}

bool IsDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// The end of the run of digits that starts at from.
qsizetype DigitsEnd(QStringView text, qsizetype from) {
    while (from < text.size() && IsDigit(text[from]))
        ++from;
    return from;
}

// Two runs of digits by value: the longer without its leading zeros is larger.
int CompareNumbers(QStringView a, QStringView b) {
    // Leading zeros go but the last digit stays, so "000" becomes "0" and "007" becomes "7". The
    // longer run is then larger, and runs of equal length compare character by character, which
    // matches numeric order for digits.
    while (a.size() > 1 && a.front() == u'0')
        a = a.sliced(1);
    while (b.size() > 1 && b.front() == u'0')
        b = b.sliced(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

} // namespace

// Walks both texts in step. Where both stand on a digit, the whole runs compare by value and each
// index jumps past its own run, which may differ in length ("a007" against "a7" moves 4 and 2).
// Other characters compare by their case-folded UTF-16 unit. Example: "a2" against "a10": the
// letters fold equal, then the runs "2" and "10" differ in length, so -1.
int CompareCaptions(QStringView a, QStringView b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            const qsizetype endA = DigitsEnd(a, i), endB = DigitsEnd(b, j);
            if (const int order = CompareNumbers(a.sliced(i, endA - i), b.sliced(j, endB - j))) return order;
            i = endA;
            j = endB;
            continue;
        }
        const char16_t x = a[i].toCaseFolded().unicode(), y = b[j].toCaseFolded().unicode();
        if (x != y) return x < y ? -1 : 1;
        ++i;
        ++j;
    }
    // The text that ran out first sorts first, so "ab" comes before "abc". Texts that tie to the
    // end, such as "A1" and "a01", fall back to a plain compare of the raw texts, so only
    // identical captions give 0.
    if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
    const int exact = a.compare(b);
    return exact < 0 ? -1 : (exact > 0 ? 1 : 0);
}

// ---- TTreeExNode ----

UnicodeString TTreeExNode::GetFullPath() const {
    // A nameless node has no path, and a nameless ancestor adds nothing: its children's paths
    // start at their own names.
    if (Name.isEmpty()) return {};
    // The root, a path root, or a name beginning with '/' is already a full path and stops the
    // climb.
    if (!Parent || PathRoot || Name.startsWith('/')) return Name;
    const UnicodeString parent = Parent->GetFullPath();
    if (parent.isEmpty()) return Name;
    // Joins with a single '/': parent "/" and name "home" give "/home"; parent "/home" and name
    // "x" give "/home/x".
    return parent.endsWith('/') ? parent + Name : parent + '/' + Name;
}

TTreeExNode* TTreeExNode::GetChild(int index) const {
    if (index < 0 || index >= GetChildCount()) return nullptr;
    return Children[static_cast<std::size_t>(index)];
}

TTreeExNode* TTreeExNode::FindChild(const UnicodeString& name) const {
    for (TTreeExNode* child : Children)
        if (child->Name == name) return child;
    return nullptr;
}

// Counts the steps up starting from the parent, so the parent is 1 and the grandparent 2. A null
// ancestor, the node itself, or a node not on the chain gives 0.
int TTreeExNode::GetDepth(const TTreeExNode* ancestor) const {
    if (!ancestor) return 0;
    int depth = 1;
    for (const TTreeExNode* p = Parent; p; p = p->Parent, ++depth)
        if (p == ancestor) return depth;
    return 0;
}

bool TTreeExNode::IsAncestorAt(const TTreeExNode* ancestor, int n) const {
    // n of 0 or less never matches, not even the node itself.
    if (n < 1) return false;
    const TTreeExNode* p = this;
    for (int i = 0; i < n && p; ++i)
        p = p->Parent;
    return p && p == ancestor;
}

void TTreeExNode::SetCaption(const UnicodeString& text) {
    // The cached width is reset so that the next layout measures the new text.
    Caption = " " + text + " ";
    CaptionWidth = -1;
}

// ---- TTreeEx ----

TTreeEx::TTreeEx(TTreeExCallback callback, QWidget* owner, int iconCount)
    : Callback(std::move(callback)), Owner(owner), IconCount(iconCount) {}

TTreeEx::~TTreeEx() {
    // Runs while the callback is still set, so the owner hears teDeleting for every remaining
    // node.
    Clear();
}

void TTreeEx::Fire(TTreeExNode* node, int event) {
    if (Callback) Callback(node, event);
}

TTreeExNode* TTreeEx::AddNode(TTreeExNode* parent, int iconIndex, const UnicodeString& caption,
                              const UnicodeString& name, const TTreeExFlags* flags) {
    // Checked before anything is allocated, so a bad index leaves the tree unchanged.
    if (iconIndex < 0 || iconIndex >= IconCount)
        throw EListError(QString("List index out of bounds (%1)").arg(iconIndex));
    auto* node = new TTreeExNode;
    node->Name = name;
    node->IconIndex = iconIndex;
    node->PathRoot = flags && flags->PathRoot;
    node->DropOnCollapse = flags && flags->DropOnCollapse;
    node->SetCaption(caption);
    // Every live node is in Nodes, which Contains uses to recognise pointers to nodes that are
    // gone.
    Nodes.insert(node);
    // The first node becomes the root whatever parent is passed, and starts expanded so that its
    // children are laid out.
    if (!Root) {
        Root = node;
        node->FExpanded = true;
        return node;
    }
    node->Parent = parent;
    // A child of a ticked parent starts ticked; under a grayed or unticked parent it starts
    // unticked. The parent's own state is not recounted here.
    node->State = parent->State == cbChecked ? cbChecked : cbUnchecked;
    std::vector<TTreeExNode*>& siblings = parent->Children;
    if (flags && flags->Sorted) {
        // Before the first sibling that sorts after it: an equal caption goes behind.
        const auto at = std::find_if(siblings.begin(), siblings.end(), [&](const TTreeExNode* c) {
            return CompareCaptions(c->Caption, node->Caption) > 0;
        });
        siblings.insert(at, node);
    } else {
        siblings.push_back(node);
    }
    return node;
}

void TTreeEx::DeleteNode(TTreeExNode* node) {
    Rows.clear(); // rows of deleted nodes are never painted nor hit; the next layout makes them anew
    // Fired before anything is unlinked, so the callback still sees the node in its place under
    // its parent.
    Fire(node, teDeleting);
    if (node == SelectedNode) SelectedNode = nullptr;
    if (TTreeExNode* parent = node->Parent) {
        auto& siblings = parent->Children;
        siblings.erase(std::find(siblings.begin(), siblings.end(), node));
        // A node whose last child went keeps its own state: there is nothing to count.
        if (!siblings.empty()) UpdateParentStates(node);
    }
    // Cleared so that DestroyNode gets a node already out of the tree.
    node->Parent = nullptr;
    DestroyNode(node);
}

// Deletes a node already out of its parent, with its subtree.
void TTreeEx::DestroyNode(TTreeExNode* node) {
    // The subtree goes first, so each descendant leaves Nodes and is freed before its parent.
    DestroyChildren(node);
    Nodes.erase(node);
    if (node == Root) Root = nullptr;
    delete node;
}

// The children go first to last, each firing 6 before its own children; no recount runs.
void TTreeEx::DestroyChildren(TTreeExNode* node) {
    // The list is swapped out first, so the node has no children while they are announced and
    // destroyed. Each child's parent is cleared, so nothing recounts up through it.
    std::vector<TTreeExNode*> children;
    children.swap(node->Children);
    for (TTreeExNode* child : children) {
        child->Parent = nullptr;
        Fire(child, teDeleting);
        if (child == SelectedNode) SelectedNode = nullptr;
        DestroyNode(child);
    }
}

void TTreeEx::DeleteChildren(TTreeExNode* node) {
    // The rows may point at the nodes about to go; the owner must lay out again before painting or
    // hit-testing.
    Rows.clear();
    DestroyChildren(node);
}

void TTreeEx::Clear() {
    // Redraw is held off while the whole tree goes.
    if (Owner) LockRedraw(Owner);
    if (Root) DeleteNode(Root);
    Root = nullptr;
    Rows.clear();
    if (Owner) UnlockRedraw(Owner);
    // The scroll positions and ranges restart at 0 for an empty tree, and OnLayout lets the view
    // match its bars.
    HorzPosition = VertPosition = HorzRange = VertRange = 0;
    if (OnLayout) OnLayout();
}

void TTreeEx::ClearSelection() {
    TTreeExNode* previous = SelectedNode;
    if (!previous) return;
    SelectedNode = nullptr;
    Fire(previous, teDeselected);
}

void TTreeEx::Select(TTreeExNode* node) {
    // Selecting the selected node again fires nothing; otherwise the old selection is announced as
    // deselected first.
    if (node == SelectedNode) return;
    ClearSelection();
    SelectedNode = node;
    if (OnLayout) OnLayout();
    // teSelected fires for every node except a direct child of the root; the root itself, which
    // has no parent, fires it too.
    if (node->Parent != Root || !node->Parent) Fire(node, teSelected);
}

bool TTreeEx::CanDropChildren(const TTreeExNode* node) const {
    // Children are dropped only when the tree's switch and the node's flag are both on, and every
    // child is a leaf that is unticked and not selected, so no tick or selection is lost. A node
    // without children passes.
    if (!DropCollapsed || !node->DropOnCollapse) return false;
    return std::all_of(node->Children.begin(), node->Children.end(), [&](const TTreeExNode* c) {
        return c != SelectedNode && c->Children.empty() && c->State == cbUnchecked;
    });
}

void TTreeEx::Toggle(TTreeExNode* node) {
    node->FExpanded = !node->FExpanded;
    // Only a collapse drops children, and the owner hears teDropping before they go.
    if (!node->FExpanded && CanDropChildren(node)) {
        Fire(node, teDropping);
        DeleteChildren(node);
    }
    // A node that is left without children reports teExpandEmpty when it was just expanded, so the
    // owner can fill it; every other case asks for a new layout.
    if (!node->Children.empty())
        Fire(node, teRelayout);
    else
        Fire(node, node->FExpanded ? teExpandEmpty : teRelayout);
}

void TTreeEx::UserTick(TTreeExNode* node) {
    // A two-state box: grayed and unchecked become checked, checked becomes unchecked.
    node->State = node->State == cbChecked ? cbUnchecked : cbChecked;
    // The new state goes down to every descendant, then each ancestor is recounted up to the root.
    SetChildrenState(node, node->State);
    UpdateParentStates(node);
    if (OnLayout) OnLayout();
}

void TTreeEx::SetState(TTreeExNode* node, TCheckBoxState state) {
    node->State = state;
}

void TTreeEx::SetChildrenState(TTreeExNode* node, TCheckBoxState state) {
    for (TTreeExNode* child : node->Children) {
        child->State = state;
        SetChildrenState(child, state);
    }
}

void TTreeEx::UpdateParentStates(TTreeExNode* node) {
    // Each ancestor becomes ticked when all its children are ticked, unticked when all are
    // unticked, and grayed otherwise. A grayed child clears both flags, so its parent is grayed
    // too.
    for (TTreeExNode* p = node->Parent; p; p = p->Parent) {
        bool all = true, none = true;
        for (const TTreeExNode* c : p->Children) {
            if (c->State != cbChecked) all = false;
            if (c->State != cbUnchecked) none = false;
        }
        p->State = all ? cbChecked : (none ? cbUnchecked : cbGrayed);
    }
}

void TTreeEx::RequestRefresh(TTreeExNode* node) {
    Fire(node, teRefresh);
}

bool TTreeEx::Contains(const TTreeExNode* node) const {
    return Nodes.count(node) != 0;
}

void TTreeEx::UpdateTexts() {
    if (OnTextsChanged) OnTextsChanged();
}

// ---- Layout ----

int TTreeEx::CaptionWidthOf(TTreeExNode* node) {
    // Measured on first use and cached until SetCaption resets it to -1.
    if (node->CaptionWidth < 0)
        node->CaptionWidth =
            MeasureCaption ? MeasureCaption(node->Caption) : RoughCaptionWidth(node->Caption);
    return node->CaptionWidth;
}

// Rebuilds Rows and the scroll ranges. The vertical range is one pitch per row plus one margin;
// the horizontal range is the widest row's right edge. Example: 10 rows give 10*22+5 = 225.
void TTreeEx::UpdateLayout() {
    if (Owner) LockRedraw(Owner);
    Rows.clear();
    WidestEdge = 0;
    if (Root) LayoutNode(Root, kMargin, !HideRoot);
    VertRange = static_cast<int>(Rows.size()) * kRowPitch + kMargin;
    HorzRange = WidestEdge;
    if (Owner) UnlockRedraw(Owner);
    if (OnLayout) OnLayout();
}

// shown: whether this node has a row; its children are shown when it is expanded
// and shown itself, or when it is the hidden root and expanded.
void TTreeEx::LayoutNode(TTreeExNode* node, int x, bool shown) {
    // childX stays x when the node has no row, so the children of a hidden root start at the
    // margin, not one indent in.
    int childX = x;
    if (shown) {
        node->Left = x;
        // The top follows from the row's place in Rows: the third row (index 2) sits at 5 + 2*22 =
        // 49.
        node->Top = kMargin + static_cast<int>(Rows.size()) * kRowPitch;
        Rows.push_back(node);
        // The right edge of the row's caption; the largest one becomes HorzRange.
        WidestEdge = std::max(WidestEdge, x + kArrowSize + kArrowToIcon + kIconSize + kIconToCheckBox +
                                              kCheckBoxSize + kCheckBoxToCaption + CaptionWidthOf(node));
        childX = x + kIndent;
    }
    const bool childrenShown = node->FExpanded && (shown || node == Root);
    if (!childrenShown) return;
    for (TTreeExNode* child : node->Children)
        LayoutNode(child, childX, true);
}

QRect TTreeEx::PartRect(const TTreeExNode* node, TTreeExPart part) const {
    // The parts sit at fixed offsets from the row's left: icon 17, tick box 40, caption 55. The
    // scroll positions are subtracted, so the rectangles are in view pixels.
    const int x = node->Left - HorzPosition;
    const int y = node->Top - VertPosition;
    const int icon = x + kArrowSize + kArrowToIcon;
    const int box = icon + kIconSize + kIconToCheckBox;
    const int caption = box + kCheckBoxSize + kCheckBoxToCaption;
    switch (part) {
    case tpArrow:
        return {x, y, kArrowSize, kArrowSize};
    case tpIcon:
        return {icon, y, kIconSize, kIconSize};
    case tpCheckBox:
        return {box, y - 1, kCheckBoxSize, kCheckBoxSize};
    case tpCaption:
        // A caption not measured yet gets the rough width rather than -1.
        return {caption, y, node->CaptionWidth < 0 ? RoughCaptionWidth(node->Caption) : node->CaptionWidth,
                kCaptionHeight};
    default:
        return {};
    }
}

TTreeExNode* TTreeEx::HitTest(QPoint point, TTreeExPart* part) const {
    *part = tpNone;
    const int content = point.y() + VertPosition - kMargin + 1; // the tick box starts a pixel above the row
    if (content < 0) return nullptr;
    // Rows are found by pitch alone. With no scroll, y = 4 gives content 0 (row 0), and y = 26
    // gives content 22 (row 1).
    const std::size_t index = static_cast<std::size_t>(content / kRowPitch);
    if (index >= Rows.size()) return nullptr;
    TTreeExNode* node = Rows[index];
    // Only the x range is tested, right edge included. A point in a gap between parts, or right of
    // the caption, hits nothing.
    for (TTreeExPart p : {tpArrow, tpIcon, tpCheckBox, tpCaption}) {
        const QRect r = PartRect(node, p);
        if (point.x() >= r.left() && point.x() <= r.right()) {
            *part = p;
            return node;
        }
    }
    return nullptr;
}

// ---- Checked paths ----

void TTreeEx::CollectCheckedPaths(const TTreeExNode* node, QStringList* list) const {
    // An unticked node adds nothing from its subtree. A ticked, named folder adds its own path and
    // stops, so its descendants are not listed again. The Network node, servers, path roots,
    // nameless nodes and grayed nodes are walked into instead.
    if (node->State == cbUnchecked) return;
    if (node->State == cbChecked && !node->Name.isEmpty() && node->IconIndex != kIconNetwork &&
        node->IconIndex != kIconServer && !node->PathRoot) {
        list->append(node->GetFullPath());
        return;
    }
    for (const TTreeExNode* child : node->Children)
        CollectCheckedPaths(child, list);
}

void TTreeEx::GetCheckedPaths(QStringList* list) const {
    // The walk appends to whatever the list already holds, and the whole list is then passed
    // through nsScan::GetCheckedPaths.
    if (Root) CollectCheckedPaths(Root, list);
    *list = nsScan::GetCheckedPaths(*list);
}
