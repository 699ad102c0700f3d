// @brief A flat list of records shown as a tree in a dialog through the host's tree view: records
// that open a level become group rows with the following records as children, closing records end
// the level, the rest are item rows. The store keeps its rows as a pool reused position by
// position, so a row keeps its opened state while the rows before it are unchanged.
//
//   class MyViewer : public TreeViewDialog<DescriptionElement> {
//     Bool CollectData(std::vector<DescriptionElement>& list, LONG& count) override;  // the records
//   };
//   viewer.Open(DLG_TYPE_ASYNC, id, -1, -1, 400, 600);  // builds on CreateLayout, again on "drcl"
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/engine_base.h"
#include "core/scene.h"
#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/ge_dialog.h"
#include "host/memory.h"
#include "host/messages.h"
#include "nodes/published_parameters.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Column ids of the viewers.
constexpr LONG kColumnTree = 0x74726565;  // 'tree'
constexpr LONG kColumnIcon = 0x69636F6E;  // 'icon'
constexpr LONG kColumnPrio = 0x7072696F;  // 'prio'
constexpr LONG kColumnCach = 0x63616368;  // 'cach'
constexpr LONG kColumnHide = 0x68696465;  // 'hide'
constexpr LONG kColumnDabl = 0x6461626C;  // 'dabl'

// Row kinds; the kind is also the row's drag type.
constexpr LONG kRowGroup = 1;
constexpr LONG kRowClosing = 2;
constexpr LONG kRowItem = 3;
// Element flags.
constexpr ULONG kElementSelected = 1;
constexpr ULONG kElementOpened = 2;
// Dialog option: rows a build creates start opened.
constexpr ULONG kTreeRowsStartOpened = 2;
// The code of a closing record of the pipeline.
constexpr LONG kPipelineClosingCode = 18;

// A pipeline row: a stage marker (no host object) or an engine object with its host object.
struct DataElement {
  BaseObject* host = nullptr;
  LONG code = 0;  // the stage; kPipelineClosingCode closes a stage
  iBase* payload = nullptr;
  String nameCache;
};

// A row of the Node Styler: one entry of a node group's element list.
using DescriptionElement = QUARN_GLOBAL::PublishedEntryRow;

inline LONG TreeRowKind(const DataElement& r) {
  if (r.host) return kRowItem;
  return r.code == kPipelineClosingCode ? kRowClosing : kRowGroup;
}
inline String TreeRowName(DataElement& r) {
  if (!r.host) return StageName(r.code);
  if (r.payload) r.nameCache = r.payload->GetName();
  return r.nameCache;
}
inline void* TreeRowData(DataElement& r) { return r.payload; }

inline LONG TreeRowKind(const DescriptionElement& r) {
  if (r.dtype == DTYPE_GROUP && r.id >= 0) return kRowGroup;
  if (r.id <= -1) return r.node ? kRowGroup : kRowClosing;
  return kRowItem;
}
inline String TreeRowName(DescriptionElement& r) { return r.name; }
// The record itself: the store keeps the list of its last build, so this stays readable until the
// next one.
inline void* TreeRowData(DescriptionElement& r) { return &r; }

// Draws `node`'s icon centred in the cell, scaled from its 32 x 32 source to at most 32 x 32, with
// its alpha when the icon asks for it; nothing when the node has no icon.
inline void DrawNodeIcon(TreeViewCanvas& c, const DrawInfo& info, BaseList2D* node) {
  if (!node) return;
  IconData icon;
  node->GetIcon(&icon);
  if (!icon.bmp || icon.w <= 0 || icon.h <= 0) return;
  const LONG w = std::min<LONG>(info.width, 32), h = std::min<LONG>(info.height, 32);
  c.DrawBitmap(icon.bmp, info.xpos + (info.width - w) / 2, info.ypos + (info.height - h) / 2, w, h, icon.x, icon.y, 32,
               32, (icon.flags & ICONDATAFLAGS_APPLYALPHA) ? BMP_ALLOWALPHA : BMP_NORMAL);
}

// An icon record owning one host bitmap.
struct DataBitmap {
  BaseBitmap* bitmap = nullptr;
};

template <class T>
class TreeView_Element {
 public:
  TreeView_Element() = default;
  virtual ~TreeView_Element() = default;

  LONG id = 0;    // position in the store; the selection key
  LONG kind = 0;  // kRowGroup, kRowClosing, kRowItem
  ULONG flags = 0;
  String name = "Unknown";
  void* data = nullptr;  // not owned
  TreeView_Element* parent = nullptr;
  TreeView_Element* pred = nullptr;
  TreeView_Element* next = nullptr;
  TreeView_Element* down = nullptr;
  std::vector<T> values;
};

template <class List, class Element, class Bitmap>
class TreeView_System {
 public:
  TreeView_System() = default;
  TreeView_System(const TreeView_System&) = delete;
  TreeView_System& operator=(const TreeView_System&) = delete;

  // Deletes every descendant of `e`, depth first, and takes each out of the pool.
  virtual void DeleteChildren(Element* e) {
    if (!e) return;
    for (Element* c = e->down; c;) {
      Element* next = c->next;
      DeleteChildren(c);
      Drop(c);
      c = next;
    }
    e->down = nullptr;
  }

  // The element for the next row of a build: the pooled one at the count's position, else a new
  // one appended (created = true); null when the allocation fails. The count is InitElement's.
  virtual Element* AcquireElement(Bool& created) {
    created = FALSE;
    const std::size_t i = std::size_t(count);
    if (i < elements.size()) return elements[i];
    Element* e = gNew(Element);
    if (!e) return nullptr;
    elements.push_back(e);
    created = TRUE;
    return e;
  }

  // Unlinks and deletes `e` with its children; the selection moves to its previous sibling, else
  // its next, else its parent. FALSE when `e` is not in the pool.
  virtual Bool RemoveRow(Element* e) {
    if (!e || std::find(elements.begin(), elements.end(), e) == elements.end()) return FALSE;
    if (e->pred) e->pred->next = e->next;
    if (e->next) e->next->pred = e->pred;
    if (e->parent && e->parent->down == e) e->parent->down = e->pred ? e->pred : e->next;
    if (e->flags & kElementSelected) {
      Element* to = e->pred ? e->pred : e->next ? e->next : e->parent;
      current = to ? to->id : 0;
      if (to) to->flags |= kElementSelected;
    }
    DeleteChildren(e);
    Drop(e);
    return TRUE;
  }

  // Gives `e` the next id and its row's values; the opened bit stays as it was.
  virtual void InitElement(Element* e, LONG kind, const String& name, Bool selected, void* data) {
    e->id = count++;
    e->kind = kind;
    e->name = name;
    if (selected) e->flags |= kElementSelected;
    else e->flags &= ~kElementSelected;
    e->data = data;
    e->values.clear();
    e->parent = e->pred = e->next = e->down = nullptr;
  }

  virtual ~TreeView_System() {
    ClearElements();
    for (Bitmap* b : icons) {
      BaseBitmap::Free(b->bitmap);
      gDelete(b);
    }
    icons.clear();
  }

  // Turns the records from `cursor` into rows under `parent` (the top level when null); a
  // closing record inside a level ends the call with the cursor on it. FALSE when a row cannot
  // be had.
  virtual Bool Build(List& list, std::size_t& cursor, Element* parent, void* extra, ULONG dialogFlags) {
    const bool top = parent == nullptr;
    if (top) {
      count = 0;
      if (&list != &rows) rows = std::move(list);  // the rows' data points into the kept list
    }
    List& records = rows;
    const bool firstBuild = elements.empty();
    Element* last = nullptr;
    while (cursor < records.size()) {
      auto& record = records[cursor];
      const LONG kind = TreeRowKind(record);
      if (kind == kRowClosing && !top) return TRUE;
      const Bool selected = count == current || (firstBuild && current == 0 && count == 0);
      Bool created = FALSE;
      Element* e = AcquireElement(created);
      if (!e) return FALSE;
      if (created && (dialogFlags & kTreeRowsStartOpened)) e->flags |= kElementOpened;
      InitElement(e, kind, TreeRowName(record), selected, TreeRowData(record));
      e->parent = parent;
      if (parent && !parent->down) parent->down = e;
      e->pred = last;
      if (last) last->next = e;
      last = e;
      ++cursor;
      if (kind == kRowGroup) {
        if (!Build(records, cursor, e, extra, dialogFlags)) return FALSE;
        if (cursor >= records.size()) break;
        ++cursor;  // the closing record
      }
    }
    if (top) {
      while (elements.size() > std::size_t(count)) {
        Element* e = elements.back();
        elements.pop_back();
        gDelete(e);
      }
    }
    return TRUE;
  }

  void ClearElements() {
    for (Element* e : elements) gDelete(e);
    elements.clear();
    count = 0;
  }

  // The selection is a row id: after RemoveRow the pool's positions no longer match the ids.
  void SelectIndex(LONG i) {
    if (i == current) return;
    for (Element* e : elements)
      if (e->id == current) e->flags &= ~kElementSelected;
    current = i;
  }

  // Builds from the start of `list`, which the store then keeps.
  Bool BuildAll(List list, ULONG dialogFlags) {
    std::size_t cursor = 0;
    return Build(list, cursor, nullptr, nullptr, dialogFlags);
  }

  std::vector<Element*> elements;
  std::vector<Bitmap*> icons;
  LONG current = 0;
  LONG count = 0;
  List rows;  // the records of the last build

 private:
  void Drop(Element* e) {
    elements.erase(std::remove(elements.begin(), elements.end(), e), elements.end());
    gDelete(e);
  }
};

// Answers the tree view from a store's elements; rows cannot be dragged.
template <class System, class Element>
class C4D_TreeView_ViewOnly : public TreeViewFunctions {
 public:
  static Element* E(void* obj) { return static_cast<Element*>(obj); }
  void* GetFirst(void* root, void*) override {
    auto* s = static_cast<System*>(root);
    return s && !s->elements.empty() ? s->elements.front() : nullptr;
  }
  void* GetDown(void*, void*, void* obj) override { return obj ? E(obj)->down : nullptr; }
  void* GetNext(void*, void*, void* obj) override { return obj ? E(obj)->next : nullptr; }
  void* GetPred(void*, void*, void* obj) override { return obj ? E(obj)->pred : nullptr; }
  LONG GetColumnWidth(void*, void*, void*, LONG col, TreeViewCanvas* area) override {
    if (!area) return 0;
    if (col == kColumnIcon) return area->DrawGetFontHeight() + 4;
    if (col == kColumnPrio) return area->DrawGetTextWidth("8888");
    return 0;
  }
  LONG GetLineHeight(void*, void*, void*, LONG, TreeViewCanvas* area) override {
    return area ? area->DrawGetFontHeight() : 0;
  }
  void DrawCell(void* root, void*, void*, LONG, DrawInfo* info, const GeData&) override {
    if (root && info && info->frame) info->frame->DrawSetPen(COLOR_BG);
  }
  Bool DrawHeaderCell(void*, void*, LONG col, DrawInfo* info) override {
    return DrawHeader(info, col == kColumnTree ? "Stages" : "", false, FONT_STANDARD);
  }
  Bool IsSelected(void*, void*, void* obj) override { return obj && (E(obj)->flags & kElementSelected); }
  Bool IsOpened(void*, void*, void* obj) override { return obj && (E(obj)->flags & kElementOpened); }
  String GetName(void*, void*, void* obj) override { return obj ? E(obj)->name : String(); }
  LLONG GetId(void*, void*, void* obj) override { return LLONG(reinterpret_cast<std::intptr_t>(obj)); }
  LONG GetDragType(void*, void*, void*) override { return -1; }
  void Open(void*, void*, void* obj, Bool onoff) override {
    if (!obj) return;
    if (onoff) E(obj)->flags |= kElementOpened;
    else E(obj)->flags &= ~kElementOpened;
  }
  void Select(void* root, void*, void* obj, LONG) override {
    if (!root || !obj) return;
    static_cast<System*>(root)->SelectIndex(E(obj)->id);
    E(obj)->flags |= kElementSelected;
    SelectionChanged(root, obj);
  }
  virtual void SelectionChanged(void* root, void* obj) {}

 protected:
  // Fill 1000, text 1003 on 1000, the title left (4 pixels in) or centred, then a frame lit 1006
  // on the top and left edges and dark 1007 on the right and bottom.
  static Bool DrawHeader(DrawInfo* info, const String& title, bool centred, LONG font, LONG inset = 0) {
    if (!info || !info->frame) return FALSE;
    TreeViewCanvas& c = *info->frame;
    const LONG x1 = info->xpos, y1 = info->ypos, x2 = info->xpos + info->width - 1,
               y2 = info->ypos + info->height - 1;
    c.DrawSetPen(COLOR_BG);
    c.DrawRectangle(x1, y1, x2, y2);
    c.DrawSetFont(font);
    c.DrawSetTextCol(COLOR_TEXT, COLOR_BG);
    const LONG tx = centred ? x1 + (info->width - c.DrawGetTextWidth(title)) / 2 : x1 + inset;
    c.DrawText(title, tx, y1 + (info->height - c.DrawGetFontHeight()) / 2);
    c.DrawSetPen(COLOR_EDGELT);
    c.DrawLine(x1, y1, x2, y1);
    c.DrawLine(x1, y1, x1, y2);
    c.DrawSetPen(COLOR_EDGEDK);
    c.DrawLine(x2, y1, x2, y2);
    c.DrawLine(x1, y2, x2, y2);
    return TRUE;
  }
};

// A dialog holding one tree: subclasses collect the records and may choose the functions object,
// columns and user data.
template <class Row>
class TreeViewDialog : public GeDialog {
 public:
  using System = TreeView_System<std::vector<Row>, TreeView_Element<int>, DataBitmap>;
  using Element = TreeView_Element<int>;

  TreeViewDialog() = default;
  explicit TreeViewDialog(ULONG opts) : options(opts) {}
  ~TreeViewDialog() override { functions.reset(); }

  Bool CreateLayout() override {
    if (gadget) UpdateTree();
    return TRUE;
  }
  Bool CoreMessage(LONG id, const BaseContainer& msg) override {
    if ((id == EVMSG_DOCUMENTRECALCULATED || id == RefreshEvent()) && GetActiveDocument()) return UpdateTree();
    return GeDialog::CoreMessage(id, msg);
  }
  void DestroyWindow() override {
    functions.reset();
    gadget = nullptr;
    store.ClearElements();
  }

  virtual Bool CreateFunctions() {
    if (!functions) functions = std::make_unique<C4D_TreeView_ViewOnly<System, Element>>();
    return functions != nullptr;
  }
  virtual Bool AddTreeView(LONG id) {
    for (LONG key : {0x74766E6D, 0x74766572, 0x7476636B, 0x74766868}) settings.SetBool(key, TRUE);
    gadget = static_cast<TreeViewCustomGui*>(
        AddCustomGui(id, CUSTOMGUI_TREEVIEW, String(), BFH_SCALEFIT | BFV_SCALEFIT, 0, 0, settings));
    return gadget != nullptr;
  }
  virtual Bool AttachRoot(void* userData) {
    return gadget && gadget->SetRoot(&store, functions.get(), userData);
  }
  virtual Bool CollectData(std::vector<Row>& list, LONG& count) = 0;
  virtual LONG SetupColumns(BaseContainer& layout) {
    layout.SetLong(kColumnTree, LV_TREE);
    layout.SetLong(kColumnIcon, LV_USER);
    return 2;
  }

  // Rebuilds the rows and hands them to the gadget; FALSE when nothing was shown.
  Bool UpdateTree() {
    if (!gadget) return FALSE;
    CreateFunctions();
    BaseContainer layout;
    const LONG columns = SetupColumns(layout);
    if (!gadget->SetLayout(columns, layout)) return FALSE;
    std::vector<Row> list;
    LONG count = 0;
    if (!CollectData(list, count)) {
      store.ClearElements();
      gadget->Refresh();
      return FALSE;
    }
    if (std::size_t(count) != store.elements.size()) store.ClearElements();
    if (!store.BuildAll(std::move(list), options)) return FALSE;
    if (!AttachRoot(UserData())) return FALSE;
    gadget->Refresh();
    return TRUE;
  }

  TreeViewCustomGui* gadget = nullptr;
  System store;
  std::unique_ptr<TreeViewFunctions> functions;
  ULONG options = 0;
  BaseContainer settings;

 protected:
  // The core event besides "drcl" that refreshes this viewer.
  virtual LONG RefreshEvent() const { return 1300129; }
  virtual void* UserData() { return this; }
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
