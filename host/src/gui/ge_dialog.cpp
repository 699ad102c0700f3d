/*
 * Models dialogs, their gadgets, drawing areas, timers and drags in memory. Layout calls append
 * widgets to a tree, with the top of a stack naming the group that receives them, and later calls
 * find widgets in that tree by id. Open registers the dialog and builds the layout; for a modal
 * dialog it also runs the scripted steps and asks for the close before returning. Time is a
 * virtual clock moved only by AdvanceGuiClock, which fires dialog and area timers in due order.
 * Drawing is recorded as a list of operations.
 */
#include "host/ge_dialog.h"

#include "host/dialog_script.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "host/ge_data.h"
#include "host/ge_user_area.h"

namespace {

// Guards the registry and the modal hook. It is released before any handler runs, since handlers
// open and close dialogs and would lock it again.
std::mutex g_mutex;
// Never freed: dialogs held by plug-in commands may be destroyed after the statics at exit.
std::vector<GeDialog*>& Registry() {
  static auto* dialogs = new std::vector<GeDialog*>;
  return *dialogs;
}

void Register(GeDialog* d) {
  std::lock_guard lock(g_mutex);
  auto& r = Registry();
  if (std::find(r.begin(), r.end(), d) == r.end()) r.push_back(d);
}

void Unregister(GeDialog* d) {
  std::lock_guard lock(g_mutex);
  auto& r = Registry();
  r.erase(std::remove(r.begin(), r.end(), d), r.end());
}

// Holds at most one hook, which the next modal Open takes out and runs once.
std::function<void(GeDialog&)>& ModalHook() {
  static auto* hook = new std::function<void(GeDialog&)>;
  return *hook;
}

// The drag in progress; GUI thread only.
LONG g_dragType = 0;
void* g_dragObject = nullptr;

// A fixed-width estimate that counts bytes, not characters: "Name" measures 28, or 32 in bold.
LONG TextWidth(const std::string& s, LONG font) { return LONG(s.size()) * (font == FONT_BOLD ? 8 : 7); }

}  // namespace

// ---- canvas ----

void TreeViewCanvas::DrawSetPen(const Vector& colour) { ops.push_back(CanvasOp(CanvasOp::Pen, colour)); }
void TreeViewCanvas::DrawSetPen(LONG colourId) {
  CanvasOp op{CanvasOp::PenId};
  op.id = colourId;
  ops.push_back(op);
}
void TreeViewCanvas::DrawLine(LONG x1, LONG y1, LONG x2, LONG y2) {
  CanvasOp op{CanvasOp::Line};
  op.x1 = x1, op.y1 = y1, op.x2 = x2, op.y2 = y2;
  ops.push_back(op);
}
void TreeViewCanvas::DrawRectangle(LONG x1, LONG y1, LONG x2, LONG y2) {
  CanvasOp op{CanvasOp::Rect};
  op.x1 = x1, op.y1 = y1, op.x2 = x2, op.y2 = y2;
  ops.push_back(op);
}
// Remembers the font as well as recording it, because text widths and later text operations depend
// on it.
void TreeViewCanvas::DrawSetFont(LONG f) {
  font = f;
  CanvasOp op{CanvasOp::Font};
  op.id = f;
  ops.push_back(op);
}
// Colour ids travel in id and mode. The overloads that take a Vector put -1 in the matching slot
// and fill colour or background instead.
void TreeViewCanvas::DrawSetTextCol(LONG fg, LONG bg) {
  CanvasOp op{CanvasOp::TextCol};
  op.id = fg, op.mode = bg;
  ops.push_back(op);
}
void TreeViewCanvas::DrawSetTextCol(const Vector& fg, const Vector& bg) {
  CanvasOp op{CanvasOp::TextCol};
  op.colour = fg;
  op.background = bg;
  op.id = -1, op.mode = -1;
  ops.push_back(op);
}
void TreeViewCanvas::DrawSetTextCol(LONG fg, const Vector& bg) {
  CanvasOp op{CanvasOp::TextCol};
  op.background = bg;
  op.id = fg, op.mode = -1;
  ops.push_back(op);
}
void TreeViewCanvas::DrawSetTextCol(const Vector& fg, LONG bg) {
  CanvasOp op{CanvasOp::TextCol};
  op.colour = fg;
  op.id = -1, op.mode = bg;
  ops.push_back(op);
}
void TreeViewCanvas::DrawText(const String& text, LONG x, LONG y, LONG flags) {
  CanvasOp op{CanvasOp::Text};
  op.text = text.Std();
  op.x1 = x, op.y1 = y, op.id = font, op.mode = flags;
  ops.push_back(op);
}
void TreeViewCanvas::DrawBitmap(const BaseBitmap* bmp, LONG x, LONG y, LONG w, LONG h, LONG, LONG, LONG, LONG,
                                LONG mode) {
  CanvasOp op{CanvasOp::Bitmap};
  op.bitmap = bmp;
  op.x1 = x, op.y1 = y, op.x2 = x + w, op.y2 = y + h, op.mode = mode;
  ops.push_back(op);
}
LONG TreeViewCanvas::DrawGetTextWidth(const String& text) const { return TextWidth(text.Std(), font); }

// ---- tree view ----

Bool TreeViewCustomGui::SetRoot(void* r, TreeViewFunctions* f, void* u) {
  root = r;
  functions = f;
  userdata = u;
  return TRUE;
}

// The layout maps column ids to types, so count must equal its number of entries. A refusal leaves
// the old columns in place.
Bool TreeViewCustomGui::SetLayout(LONG count, const BaseContainer& layout) {
  if (count <= 0 || count != layout.GetCount()) return FALSE;
  columns.clear();
  for (LONG i = 0; i < count; ++i) columns.push_back({layout.GetIndexId(i), layout.GetLong(layout.GetIndexId(i)), 0});
  return TRUE;
}

// Rebuilds header and rows by asking the functions object afresh. Columns are measured first
// because the header and cell rectangles are built from their widths.
void TreeViewCustomGui::Refresh() {
  ++refreshes;
  rows.clear();
  if (!functions) return;
  TreeViewCanvas measure;
  header.clear();
  LONG hx = 0;
  for (Column& c : columns) {
    c.width = functions->GetColumnWidth(root, userdata, nullptr, c.id, &measure);
    c.headerWidth = functions->GetHeaderColumnWidth(root, userdata, c.id, &measure);
    if (settings.GetBool(TREEVIEW_HAS_HEADER)) {
      TreeViewCanvas cell;
      // A negative header width leaves the column width in force; otherwise the larger wins, so 80
      // and 100 give a header cell of 100.
      const LONG w = c.headerWidth >= 0 ? std::max(c.width, c.headerWidth) : c.width;
      DrawInfo info{&cell, hx, 0, w, 12};
      functions->DrawHeaderCell(root, userdata, c.id, &info);
      hx += w;
      header.push_back(std::move(cell));
    }
  }
  // Depth first through the open rows; the visited set stops a cyclic tree.
  std::vector<void*> seen;
  // The loop follows siblings and the recursion follows children, so rows come out in display
  // order, with depth counted from 0.
  auto walk = [&](auto&& self, void* obj, LONG depth) -> void {
    for (; obj; obj = functions->GetNext(root, userdata, obj)) {
      if (std::find(seen.begin(), seen.end(), obj) != seen.end()) return;
      seen.push_back(obj);
      Row row;
      row.obj = obj;
      row.depth = depth;
      row.name = functions->GetName(root, userdata, obj).Std();
      row.selected = functions->IsSelected(root, userdata, obj);
      row.opened = functions->IsOpened(root, userdata, obj);
      GeData selectedColour;
      functions->GetColors(root, userdata, obj, &row.textColour, &selectedColour);
      functions->GetBackgroundColor(root, userdata, obj, LONG(rows.size()), &row.background);
      // Rows are 12 units high, and rows.size() is this row's index because the row is not added
      // yet: the third row starts at 24.
      const LONG y = LONG(rows.size()) * 12;
      LONG x = 0;
      for (const Column& c : columns) {
        TreeViewCanvas cell;
        // Columns of other types get an empty canvas, which keeps cells index-aligned with
        // columns.
        if (c.type == LV_USER) {
          DrawInfo info{&cell, x, y, c.width, 12};
          functions->DrawCell(root, userdata, obj, c.id, &info, row.background);
        }
        x += c.width;
        row.cells.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
      if (rows.back().opened) self(self, functions->GetDown(root, userdata, obj), depth + 1);
    }
  };
  walk(walk, functions->GetFirst(root, userdata), 0);
}

void TreeViewCustomGui::ShowObject(void* obj) { shown = obj; }

// ---- HTML viewer ----

Bool HtmlViewerCustomGui::SetUrl(const String& url, LONG) {
  loaded.push_back(url.Std());
  const std::string title = dialog_ ? dialog_->state().title : std::string();
  hostimpl::NoteDialogEvent(title + ": viewer " + std::to_string(id_) + " shows " + loaded.back());
  return TRUE;
}

void HtmlViewerCustomGui::SetURLCallback(HtmlLinkCallback cb, void* userdata) {
  callback = cb;
  callbackData = userdata;
}

// Records the address, loads it and then tells the callback, which therefore finds the viewer
// already showing the new page. An empty address is refused and leaves no trace.
Bool HtmlViewerCustomGui::FollowLink(const String& url) {
  if (url.Std().empty()) return FALSE;
  followed.push_back(url.Std());
  SetUrl(url);
  if (callback) callback(callbackData, url);
  return TRUE;
}

// ---- hyperlink ----

Bool HyperLinkCustomGui::SetLinkString(const String* l, const String* t) {
  // A null argument leaves that part as it was, so link and text can be set separately.
  if (l) link = l->Std();
  if (t) text = t->Std();
  return TRUE;
}

// ---- user area ----

GeUserArea::~GeUserArea() { Detach(); }

// Breaks the link from both sides and stops the timer. The destructors of area and dialog both
// come through here, so either may go first.
void GeUserArea::Detach() {
  if (!dialog_) return;
  auto& areas = dialog_->state_->areas;
  areas.erase(std::remove(areas.begin(), areas.end(), this), areas.end());
  dialog_ = nullptr;
  timer_ = 0;
}

// Starts from a fresh canvas so operations of earlier draws do not pile up. Without an open dialog
// nothing is drawn.
void GeUserArea::Redraw() {
  if (!dialog_ || !dialog_->IsOpen()) return;
  canvas_ = TreeViewCanvas();
  ++draws_;
  DrawMsg(0, 0, width_, height_, BaseContainer());
}

void GeUserArea::SetTimer(LONG ms) {
  timer_ = ms > 0 ? ms : 0;
  // Counts from the virtual clock: an interval of 50 set at time 200 is first due at 250.
  timerDue_ = hostimpl::GuiClock() + timer_;
}

Bool GeUserArea::OffScreenOn(LONG x, LONG y, LONG w, LONG h) {
  CanvasOp op{CanvasOp::OffScreen};
  op.x1 = x, op.y1 = y, op.x2 = w, op.y2 = h;
  canvas_.ops.push_back(op);
  return TRUE;
}

// ---- dialog ----

GeDialog::Widget* GeDialog::State::Find(LONG id) {
  // Searches below the root in layout order, so the first of several equal ids wins and the root
  // itself is not found. Menu commands are passed over, so a command id equal to a gadget id does
  // not hide the gadget.
  auto walk = [id](auto&& self, Widget& w) -> Widget* {
    for (Widget& c : w.children) {
      if (c.id == id && c.kind != "command") return &c;
      if (Widget* f = self(self, c)) return f;
    }
    return nullptr;
  };
  return walk(walk, root);
}

const GeDialog::Widget* GeDialog::State::Find(LONG id) const { return const_cast<State*>(this)->Find(id); }

GeDialog::GeDialog() : state_(std::make_unique<State>()) {}

GeDialog::~GeDialog() {
  // Destruction does not go through Close, so AskClose and DestroyWindow are not called for a
  // dialog that is still open.
  Unregister(this);
  // Areas may outlive the dialog: they are let go, not destroyed.
  while (!state_->areas.empty()) state_->areas.back()->Detach();
}

// Opening an open dialog succeeds without rebuilding it. Otherwise the layout state is reset, so a
// reopened dialog is laid out from nothing, while its title is kept.
Bool GeDialog::Open(LONG type, LONG pluginid, LONG, LONG, LONG defaultw, LONG defaulth) {
  State& s = *state_;
  if (s.open) return TRUE;
  s.type = type;
  s.pluginid = pluginid;
  s.width = defaultw;
  s.height = defaulth;
  s.root = Widget{"dialog"};
  s.stack.clear();
  s.guis.clear();
  s.active = 0;
  s.timer = 0;
  s.result = false;
  s.dragCursor = s.dragGadget = s.dragDestinations = 0;
  // Marked open before CreateLayout and InitValues, so a Redraw they trigger is not dropped. Close
  // also depends on it: on a dialog not marked open it would return at once when they fail.
  s.open = true;
  Register(this);
  if (!CreateLayout() || !InitValues()) {
    Close();
    return FALSE;
  }
  if (type == DLG_TYPE_MODAL) {
    // The user's part: the scripted steps for this window, then its close box.
    std::function<void(GeDialog&)> hook;
    {
      std::lock_guard lock(g_mutex);
      // The swap empties the global slot under the lock, so a modal dialog opened from inside the
      // hook does not run it again.
      hook.swap(ModalHook());
    }
    if (hook) hook(*this);
    hostimpl::RunDialogSteps(*this);
    Close();
  }
  return TRUE;
}

Bool GeDialog::RestoreLayout(LONG pluginid, LONG, void*) { return Open(DLG_TYPE_ASYNC, pluginid); }

Bool GeDialog::Close() {
  State& s = *state_;
  if (!s.open) return TRUE;
  // TRUE from AskClose vetoes the close, and the dialog stays open with its state intact.
  if (AskClose()) return FALSE;
  // Runs while gadgets and areas are still attached, so it can read them; they are let go after
  // it.
  DestroyWindow();
  s.open = false;
  s.stack.clear();
  s.guis.clear();
  s.timer = 0;
  while (!s.areas.empty()) s.areas.back()->Detach();
  Unregister(this);
  return TRUE;
}

Bool GeDialog::IsOpen() const { return state_->open; }

void GeDialog::SetTitle(const String& title) { state_->title = title.Std(); }

namespace {
GeDialog::Widget& AddWidget(GeDialog::State& s, GeDialog::Widget w) {
  GeDialog::Widget& parent = s.stack.empty() ? s.root : *s.stack.back();
  parent.children.push_back(std::move(w));
  return parent.children.back();
}
}  // namespace

Bool GeDialog::MenuFlushAll() {
  auto& c = state_->root.children;
  c.erase(std::remove_if(c.begin(), c.end(), [](const Widget& w) { return w.kind == "menu"; }), c.end());
  return TRUE;
}

Bool GeDialog::MenuSubBegin(const String& title) {
  Widget w{"menu"};
  w.text = title.Std();
  state_->stack.push_back(&AddWidget(*state_, std::move(w)));
  return TRUE;
}

Bool GeDialog::MenuAddCommand(LONG cmdid) {
  Widget w{"command"};
  w.id = cmdid;
  AddWidget(*state_, std::move(w));
  return TRUE;
}

Bool GeDialog::MenuAddString(LONG id, const String& text) {
  Widget w{"entry"};
  w.id = id;
  w.text = text.Std();
  AddWidget(*state_, std::move(w));
  return TRUE;
}

Bool GeDialog::MenuAddSeparator() {
  AddWidget(*state_, Widget{"menuseparator"});
  return TRUE;
}

Bool GeDialog::MenuSubEnd() {
  // Only a menu can be ended here, and GroupEnd in turn refuses menus, so unbalanced calls fail
  // without popping the wrong level.
  if (state_->stack.empty() || state_->stack.back()->kind != "menu") return FALSE;
  state_->stack.pop_back();
  return TRUE;
}

Bool GeDialog::MenuFinished() { return TRUE; }

Bool GeDialog::GroupBegin(LONG id, LONG flags, LONG cols, LONG rows, const String& title, LONG groupflags) {
  Widget w{"group"};
  w.id = id, w.flags = flags, w.cols = cols, w.rows = rows, w.groupflags = groupflags;
  w.text = title.Std();
  state_->stack.push_back(&AddWidget(*state_, std::move(w)));
  return TRUE;
}

Bool GeDialog::TabGroupBegin(LONG id, LONG flags, LONG tabtype) {
  Widget w{"tabs"};
  w.id = id, w.flags = flags, w.groupflags = tabtype;
  state_->stack.push_back(&AddWidget(*state_, std::move(w)));
  return TRUE;
}

Bool GeDialog::GroupBeginInMenuLine() {
  // The menu line belongs to the window, not to the group being laid out.
  state_->root.children.push_back(Widget{"menuline"});
  state_->stack.push_back(&state_->root.children.back());
  return TRUE;
}

Bool GeDialog::GroupWeightsLoad(LONG id, const BaseContainer& weights) {
  Widget* w = state_->Find(id);
  if (!w || (w->kind != "group" && w->kind != "tabs")) return FALSE;
  w->weights = weights;
  return TRUE;
}

Bool GeDialog::GroupWeightsSave(LONG id, BaseContainer& weights) const {
  const Widget* w = state_->Find(id);
  if (!w || (w->kind != "group" && w->kind != "tabs")) return FALSE;
  weights = w->weights;
  return TRUE;
}

Bool GeDialog::GroupEnd() {
  if (state_->stack.empty()) return FALSE;
  const std::string& kind = state_->stack.back()->kind;
  if (kind != "group" && kind != "tabs" && kind != "menuline") return FALSE;
  state_->stack.pop_back();
  return TRUE;
}

// Border and spacing calls style the group on top of the stack, so they belong between its begin
// and end and fail when nothing is open.
Bool GeDialog::GroupBorder(ULONG style) {
  if (state_->stack.empty()) return FALSE;
  state_->stack.back()->border = LONG(style);
  return TRUE;
}

Bool GeDialog::GroupBorderNoTitle(ULONG style) { return GroupBorder(style); }

Bool GeDialog::GroupBorderSpace(LONG l, LONG t, LONG r, LONG b) {
  if (state_->stack.empty()) return FALSE;
  LONG* sp = state_->stack.back()->space;
  sp[0] = l, sp[1] = t, sp[2] = r, sp[3] = b;
  return TRUE;
}

Bool GeDialog::GroupSpace(LONG x, LONG y) {
  if (state_->stack.empty()) return FALSE;
  state_->stack.back()->space[4] = x;
  state_->stack.back()->space[5] = y;
  return TRUE;
}

Bool GeDialog::AddStaticText(LONG id, LONG flags, LONG, LONG, const String& name, LONG borderstyle) {
  Widget w{"static"};
  w.id = id, w.flags = flags, w.border = borderstyle;
  w.text = name.Std();
  AddWidget(*state_, std::move(w));
  return TRUE;
}

namespace {
Bool AddSimple(GeDialog::State& s, const char* kind, LONG id, LONG flags, LONG initw, LONG inith,
               const String& name) {
  GeDialog::Widget w{kind};
  w.id = id, w.flags = flags, w.width = initw, w.height = inith;
  w.text = name.Std();
  AddWidget(s, std::move(w));
  return TRUE;
}
// Gives the widget added last at the current level. Call it only right after an add, since an
// empty child list has no last element.
GeDialog::Widget& FindLast(GeDialog::State& s) { return (s.stack.empty() ? s.root : *s.stack.back()).children.back(); }
}  // namespace

Bool GeDialog::AddButton(LONG id, LONG flags, LONG initw, LONG inith, const String& name) {
  return AddSimple(*state_, "button", id, flags, initw, inith, name);
}

Bool GeDialog::AddCheckbox(LONG id, LONG flags, LONG initw, LONG inith, const String& name) {
  return AddSimple(*state_, "checkbox", id, flags, initw, inith, name);
}

Bool GeDialog::AddSeparatorH(LONG initw, LONG flags) {
  return AddSimple(*state_, "separator", 0, flags, initw, 0, String());
}

Bool GeDialog::AddEditText(LONG id, LONG flags, LONG initw, LONG inith, LONG editflags) {
  AddSimple(*state_, "edit", id, flags, initw, inith, String());
  FindLast(*state_).groupflags = editflags;
  return TRUE;
}

Bool GeDialog::AddMultiLineEditText(LONG id, LONG flags, LONG initw, LONG inith, LONG style) {
  AddSimple(*state_, "multiedit", id, flags, initw, inith, String());
  FindLast(*state_).groupflags = style;
  return TRUE;
}

Bool GeDialog::AddUserArea(LONG id, LONG flags, LONG initw, LONG inith) {
  return AddSimple(*state_, "userarea", id, flags, initw, inith, String());
}

Bool GeDialog::AttachUserArea(GeUserArea& ua, LONG id, LONG userareaflags) {
  State& s = *state_;
  Widget* w = s.Find(id);
  if (!w || w->kind != "userarea") return FALSE;
  ua.Detach();
  // One area per place: an area attached there before is let go.
  for (GeUserArea* other : std::vector<GeUserArea*>(s.areas))
    if (other->place_ == id) other->Detach();
  w->attachflags = userareaflags;
  LONG mw = 0, mh = 0;
  if (!ua.GetMinSize(mw, mh)) mw = mh = 0;
  // The larger of the laid-out size and the area's own minimum wins: 100 against 120 gives 120. A
  // failed GetMinSize counts as 0.
  ua.width_ = std::max(w->width, mw);
  ua.height_ = std::max(w->height, mh);
  ua.dialog_ = this;
  ua.place_ = id;
  ua.timer_ = 0;
  s.areas.push_back(&ua);
  return ua.Init();
}

GeBaseGui* GeDialog::AddCustomGui(LONG id, LONG pluginid, const String& name, LONG flags, LONG, LONG,
                                  const BaseContainer& customdata) {
  std::unique_ptr<GeBaseGui> gui;
  if (pluginid == CUSTOMGUI_TREEVIEW) {
    auto tree = std::make_unique<TreeViewCustomGui>();
    tree->settings = customdata;
    gui = std::move(tree);
  } else if (pluginid == CUSTOMGUI_HTMLVIEWER) {
    gui = std::make_unique<HtmlViewerCustomGui>();
  } else if (pluginid == CUSTOMGUI_HYPER_LINK_STATIC) {
    gui = std::make_unique<HyperLinkCustomGui>();
  } else {
    // Returning before AddWidget keeps an unknown type from leaving a widget without a gadget
    // object.
    return nullptr;
  }
  Widget w{"custom"};
  w.id = id, w.flags = flags, w.pluginid = pluginid;
  w.text = name.Std();
  w.settings = customdata;
  // Two records share the id: the widget holds place and state in the layout, while the gadget
  // object holds the behaviour and is owned by guis until Close or the next Open.
  AddWidget(*state_, std::move(w));
  gui->id_ = id;
  gui->dialog_ = this;
  state_->guis.push_back(std::move(gui));
  return state_->guis.back().get();
}

// Matches on the id alone, so a caller that casts the result must already know the gadget's type.
GeBaseGui* GeDialog::FindCustomGui(LONG id, LONG) {
  for (auto& g : state_->guis)
    if (g->GetId() == id) return g.get();
  return nullptr;
}

Bool GeDialog::Enable(LONG id, Bool enabled) {
  Widget* w = state_->Find(id);
  if (!w) return FALSE;
  w->enabled = enabled;
  return TRUE;
}

Bool GeDialog::Activate(LONG id) {
  if (!state_->Find(id)) return FALSE;
  state_->active = id;
  return TRUE;
}

Bool GeDialog::SetBool(LONG id, Bool value) {
  Widget* w = state_->Find(id);
  if (!w) return FALSE;
  w->value = value;
  return TRUE;
}

Bool GeDialog::GetBool(LONG id, Bool& value) const {
  const Widget* w = state_->Find(id);
  if (!w) return FALSE;
  value = w->value;
  return TRUE;
}

// Label and content share one field, so this renames a button and fills an edit field alike.
Bool GeDialog::SetString(LONG id, const String& text) {
  Widget* w = state_->Find(id);
  if (!w) return FALSE;
  w->text = text.Std();
  return TRUE;
}

Bool GeDialog::GetString(LONG id, String& text) const {
  const Widget* w = state_->Find(id);
  if (!w) return FALSE;
  text = String(w->text);
  return TRUE;
}

Bool GeDialog::CheckDropArea(LONG id, const BaseContainer& msg, Bool horiz, Bool vert) const {
  if (msg.GetId() != BFM_DRAGRECEIVE) return FALSE;
  // Each axis is tested only when asked for; with both flags FALSE the gadget under the pointer
  // decides alone.
  if ((horiz && !msg.GetBool(BFM_DRAG_INSIDE_X)) || (vert && !msg.GetBool(BFM_DRAG_INSIDE_Y))) return FALSE;
  const LONG under = msg.GetLong(BFM_DRAG_GADGET);
  // Zero counts as no gadget. Without this test a separator inside the group would match, since
  // separators carry id 0.
  if (under == 0) return FALSE;
  // The gadget itself, or one inside it when it is a group.
  auto contains = [under](auto&& self, const Widget& w) -> bool {
    if (w.id == under && w.kind != "command") return true;
    for (const Widget& c : w.children)
      if (self(self, c)) return true;
    return false;
  };
  const Widget* target = state_->Find(id);
  return target != nullptr && contains(contains, *target);
}

Bool GeDialog::GetDragObject(const BaseContainer& msg, LONG* type, void** object) const {
  if (msg.GetId() != BFM_DRAGRECEIVE || g_dragObject == nullptr) return FALSE;
  if (type) *type = g_dragType;
  if (object) *object = g_dragObject;
  return TRUE;
}

Bool GeDialog::SetDragDestination(LONG cursor, LONG gadgetid) {
  state_->dragCursor = cursor;
  state_->dragGadget = gadgetid;
  ++state_->dragDestinations;
  return TRUE;
}

// ---- modal dialog ----

Bool GeModalDialog::Open(LONG xpos, LONG ypos, LONG defaultw, LONG defaulth, Bool resizable) {
  state().resizable = resizable;
  state().result = false;
  // The base Open runs the hook and the scripted steps before it returns, so result is meant to be
  // read after this call.
  return GeDialog::Open(DLG_TYPE_MODAL, 0, xpos, ypos, defaultw, defaulth);
}

Bool GeModalDialog::Close(Bool result) {
  if (!IsOpen()) return TRUE;
  const bool before = state().result;
  // Set before closing so that DestroyWindow can already read it, and put back if AskClose vetoes.
  state().result = result;
  if (GeDialog::Close()) return TRUE;
  state().result = before;
  return FALSE;
}

void GeDialog::SetTimer(LONG ms) {
  state_->timer = ms > 0 ? ms : 0;
  state_->timerDue = hostimpl::GuiClock() + state_->timer;
}

namespace {
std::atomic<LLONG> g_guiClock{0};
}  // namespace

namespace hostimpl {

void SetModalHook(std::function<void(GeDialog&)> hook) {
  std::lock_guard lock(g_mutex);
  ModalHook() = std::move(hook);
}

void SetDragObject(LONG type, void* object) {
  g_dragType = type;
  g_dragObject = object;
}

void ClearDragObject() { SetDragObject(0, nullptr); }

LLONG GuiClock() { return g_guiClock.load(std::memory_order_relaxed); }

// Moves virtual time forward by ms and fires each timer due on the way, with the clock set to its
// due time. From 0, advancing 100 with a single timer of 30 fires at 30, 60 and 90, returns 3 and
// leaves the clock at 100. A negative ms counts as 0.
LONG AdvanceGuiClock(LONG ms) {
  const LLONG target = GuiClock() + std::max<LONG>(ms, 0);
  LONG fired = 0;
  for (;;) {
    // The earliest due timer; at equal times the first found, so the order is fixed.
    GeDialog* dialog = nullptr;
    GeUserArea* area = nullptr;
    // One past the target, so the strict comparison still admits a timer due exactly at the
    // target.
    LLONG due = target + 1;
    // Searched anew after each firing, because a handler may close dialogs, detach areas or change
    // timers.
    for (GeDialog* d : OpenDialogs()) {
      const GeDialog::State& s = d->state();
      if (!s.open) continue;
      if (s.timer > 0 && s.timerDue < due) due = s.timerDue, dialog = d, area = nullptr;
      for (GeUserArea* a : s.areas)
        if (a->timer_ > 0 && a->timerDue_ < due) due = a->timerDue_, dialog = nullptr, area = a;
    }
    if (!dialog && !area) break;
    g_guiClock.store(due, std::memory_order_relaxed);
    ++fired;
    if (dialog) {
      // The next due time is set before the handler runs, so a SetTimer call inside it is not
      // overwritten, and the loop does not touch the dialog once its handler has returned. Areas
      // follow the same order.
      dialog->state().timerDue = due + dialog->state().timer;
      dialog->Timer(BaseContainer());
    } else {
      area->timerDue_ = due + area->timer_;
      area->Timer(BaseContainer());
    }
  }
  g_guiClock.store(target, std::memory_order_relaxed);
  return fired;
}

std::vector<GeDialog*> OpenDialogs() {
  std::lock_guard lock(g_mutex);
  // Returned as a copy, so callers can iterate while handlers open and close dialogs. An entry may
  // therefore be closed by the time it is reached.
  return Registry();
}

void DeliverCoreEvent(LONG id, ULLONG p1, ULLONG p2) {
  BaseContainer bc(id);
  bc.SetData(1, GeData(LONG(p1)));
  bc.SetData(2, GeData(LONG(p2)));
  // A dialog may close another while handling the event: check each is still open first.
  for (GeDialog* d : OpenDialogs()) {
    const auto open = OpenDialogs();
    if (std::find(open.begin(), open.end(), d) == open.end()) continue;
    // Modal dialogs get no core events. A dialog opened by one of these handlers is not in the
    // copied list and misses this event.
    if (d->state().type == DLG_TYPE_ASYNC) d->CoreMessage(id, bc);
  }
}

}  // namespace hostimpl
