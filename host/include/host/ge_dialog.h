// Dialogs without a screen: layout calls build a widget tree that tests read back; the host's tree
// view (custom GUI 1000475) flattens its rows through the dialog's TreeViewFunctions and draws their
// cells into a recorded canvas.
//
//   class MyDialog : public GeDialog {
//     Bool CreateLayout() override { SetTitle("Viewer"); return AddStaticText(1, BFH_LEFT, 0, 0, "x", 0); }
//   } dlg;
//   dlg.Open(DLG_TYPE_ASYNC, 1300129, -1, -1, 400, 600);  // CreateLayout, InitValues
//
// Open async dialogs get "drcl" after every ExecutePasses of a document outside a render and every
// SpecialEventAdd id through CoreMessage.
//
// Timers run on the host's GUI clock, which stands still until the host advances it
// (hostimpl::AdvanceGuiClock; hostkit::AdvanceTimers in tests): nothing ticks on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base_container.h"
#include "host/desc_id.h"
#include "host/ge_data.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

class AtomArray;
class BaseBitmap;
class GeDialog;
class GeUserArea;

constexpr LONG DLG_TYPE_MODAL = 10;
constexpr LONG DLG_TYPE_ASYNC = 20;

// Layout flags.
constexpr LONG BFV_CENTER = 0, BFV_TOP = 1, BFV_BOTTOM = 2, BFV_FIT = 3, BFV_SCALE = 4, BFV_SCALEFIT = 7;
constexpr LONG BFH_CENTER = 0, BFH_LEFT = 8, BFH_RIGHT = 16, BFH_FIT = 24, BFH_SCALE = 32, BFH_SCALEFIT = 56;
constexpr LONG BORDER_NONE = 0, BORDER_THIN_IN = 1, BORDER_THIN_OUT = 2, BORDER_IN = 3, BORDER_OUT = 4,
               BORDER_GROUP_IN = 5, BORDER_GROUP_OUT = 6;

// Core event the host sends open dialogs after it recalculated a document.
constexpr LONG EVMSG_DOCUMENTRECALCULATED = 0x6472636C;  // 'drcl'
// Dialog messages.
constexpr LONG BFM_ACTIVATE_WINDOW = 0x62414347;  // 'bACG'
constexpr LONG BFM_DRAW = 0x62445241;  // 'bDRA'
constexpr LONG BFM_INTERACTSTART = 0x696E7461;  // 'inta'

// Interface colour ids usable as pens.
constexpr LONG COLOR_BGEDIT = 999, COLOR_BG = 1000, COLOR_TEXT = 1003, COLOR_EDGELT = 1006, COLOR_EDGEDK = 1007,
               COLOR_TEXT_SELECTED = 1159;
constexpr LONG FONT_STANDARD = 0, FONT_BOLD = 1;
// Bitmap drawing modes: copied, and copied with its alpha.
constexpr LONG BMP_NORMAL = 257, BMP_ALLOWALPHA = 769;

class GeBaseGui {
 public:
  virtual ~GeBaseGui() = default;
  LONG GetId() const { return id_; }
  // The dialog the gadget belongs to.
  GeDialog* GetDialog() const { return dialog_; }

 protected:
  friend class GeDialog;
  LONG id_ = 0;
  GeDialog* dialog_ = nullptr;
};

// What a cell is given to draw into: the recorded canvas with the cell's frame. Metrics are fixed:
// a font is 12 pixels high, a character 7 pixels wide (8 in bold).
struct CanvasOp {
  // OffScreen: the rectangle x1, y1 and its width and height as x2, y2.
  enum Kind { Pen, PenId, Line, Rect, Font, TextCol, Text, Bitmap, OffScreen };
  explicit CanvasOp(Kind k = Pen, const Vector& c = Vector()) : kind(k), colour(c) {}
  Kind kind = Pen;
  Vector colour, background;  // pen or text colour; text background
  LONG id = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0, mode = 0;  // a text's mode: its flags
  std::string text;
  const BaseBitmap* bitmap = nullptr;
};

class TreeViewCanvas {
 public:
  void DrawSetPen(const Vector& colour);
  void DrawSetPen(LONG colourId);
  void DrawLine(LONG x1, LONG y1, LONG x2, LONG y2);
  void DrawRectangle(LONG x1, LONG y1, LONG x2, LONG y2);
  void DrawSetFont(LONG font);
  // Text colours by interface id, or by value (then the op's ids are -1).
  void DrawSetTextCol(LONG fg, LONG bg);
  void DrawSetTextCol(const Vector& fg, const Vector& bg);
  // An interface colour on a background by value (the op's mode is then -1).
  void DrawSetTextCol(LONG fg, const Vector& bg);
  // A colour by value on an interface background (the op's id is then -1).
  void DrawSetTextCol(const Vector& fg, LONG bg);
  void DrawText(const String& text, LONG x, LONG y, LONG flags = 0);
  void DrawBitmap(const BaseBitmap* bmp, LONG x, LONG y, LONG w, LONG h, LONG xs, LONG ys, LONG ws, LONG hs,
                  LONG mode);
  LONG DrawGetFontHeight() const { return 12; }
  LONG DrawGetTextWidth(const String& text) const;

  std::vector<CanvasOp> ops;
  LONG font = FONT_STANDARD;
};

struct DrawInfo {
  TreeViewCanvas* frame = nullptr;
  LONG xpos = 0, ypos = 0, width = 0, height = 0;
};

// Column types of a tree-view layout (the container maps column id to type, in column order).
constexpr LONG LV_TREE = 1, LV_USER = 2, LV_COLUMN_TEXT = 3;
// Insert modes a drop may be accepted with.
constexpr LONG INSERT_NONE = 0, INSERT_BEFORE = 1, INSERT_AFTER = 2, INSERT_UNDER = 4;
// Setting keys of the tree-view gadget.
constexpr LONG TREEVIEW_HAS_HEADER = 0x74766868;  // 'tvhh'

// The tree view's questions; `root` and `userdata` are what the dialog handed the gadget.
class TreeViewFunctions {
 public:
  virtual ~TreeViewFunctions() = default;
  virtual void* GetFirst(void* root, void* userdata) = 0;
  virtual void* GetDown(void* root, void* userdata, void* obj) = 0;
  virtual void* GetNext(void* root, void* userdata, void* obj) = 0;
  virtual void* GetPred(void* root, void* userdata, void* obj) { return nullptr; }
  virtual Bool IsSelected(void* root, void* userdata, void* obj) = 0;
  virtual Bool IsOpened(void* root, void* userdata, void* obj) = 0;
  virtual String GetName(void* root, void* userdata, void* obj) = 0;
  virtual LLONG GetId(void* root, void* userdata, void* obj) { return LLONG(reinterpret_cast<std::intptr_t>(obj)); }
  virtual void Select(void* root, void* userdata, void* obj, LONG mode) {}
  virtual void Open(void* root, void* userdata, void* obj, Bool onoff) {}
  virtual LONG GetColumnWidth(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) { return 0; }
  virtual LONG GetLineHeight(void* root, void* userdata, void* obj, LONG col, TreeViewCanvas* area) { return 12; }
  virtual void DrawCell(void* root, void* userdata, void* obj, LONG col, DrawInfo* drawinfo, const GeData& bg) {}
  virtual Bool DrawHeaderCell(void* root, void* userdata, LONG col, DrawInfo* drawinfo) { return FALSE; }
  // A header width; -1 keeps the column's width. Asked with a null area before the canvas exists.
  virtual LONG GetHeaderColumnWidth(void* root, void* userdata, LONG col, TreeViewCanvas* area) { return -1; }
  // Text colours of a row (normal, selected); left untouched, the host's own.
  virtual void GetColors(void* root, void* userdata, void* obj, GeData* normal, GeData* selected) {}
  virtual void GetBackgroundColor(void* root, void* userdata, void* obj, LONG line, GeData* col) {}
  virtual LONG GetDragType(void* root, void* userdata, void* obj) { return -1; }
  virtual LONG AcceptDragObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, Bool& allowCopy) {
    return INSERT_NONE;
  }
  virtual void InsertObject(void* root, void* userdata, void* obj, LONG dragtype, void* dragobject, LONG insertmode,
                            Bool copy) {}
  // Whether the row may be dragged: 0 no.
  virtual LONG DragStart(void* root, void* userdata, void* obj) { return 1; }
  virtual Bool DoubleClick(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouseinfo) {
    return FALSE;
  }
  virtual Bool MouseDown(void* root, void* userdata, void* obj, LONG col, const BaseContainer& mouseinfo, Bool rightButton) {
    return FALSE;
  }
  // Fills `menu` (entry id -> text) before a context menu shows; the host then calls
  // ContextMenuCall with the chosen entry.
  virtual void CreateContextMenu(void* root, void* userdata, void* obj, LONG col, BaseContainer* menu) {}
  virtual Bool ContextMenuCall(LONG entry, void* root, void* userdata, void* obj, LONG col) { return FALSE; }
};

class TreeViewCustomGui : public GeBaseGui {
 public:
  Bool SetRoot(void* root, TreeViewFunctions* functions, void* userdata);
  // `columns` entries of `layout` in order, each id -> column type; none or a mismatch is refused.
  Bool SetLayout(LONG columns, const BaseContainer& layout);
  // Flattens the visible rows and draws every cell again.
  void Refresh();
  // Scrolls the object's row into view; recorded in `shown` (the object need not be a row now).
  void ShowObject(void* obj);

  struct Row {
    void* obj = nullptr;
    LONG depth = 0;
    std::string name;
    bool selected = false, opened = false;
    GeData textColour, background;  // as the functions answered; none: the host's
    std::vector<TreeViewCanvas> cells;  // one per column
  };
  // The header as the functions draw it (when the settings ask for one), one canvas per column.
  std::vector<TreeViewCanvas> header;
  struct Column {
    LONG id = 0, type = 0, width = 0, headerWidth = -1;
  };
  void* root = nullptr;
  void* userdata = nullptr;
  TreeViewFunctions* functions = nullptr;
  BaseContainer settings;
  std::vector<Column> columns;
  std::vector<Row> rows;  // as of the last Refresh
  LONG refreshes = 0;
  void* shown = nullptr;  // the object ShowObject was asked for last
};
constexpr LONG CUSTOMGUI_TREEVIEW = 1000475;

// The HTML viewer only records what it is asked to show: nothing is ever fetched. A followed link
// (hostkit::FollowLink, the dialog script's "link" step) is loaded like any address, then handed to
// the link callback.
using HtmlLinkCallback = void (*)(void* userdata, const String& url);
class HtmlViewerCustomGui : public GeBaseGui {
 public:
  // Records the address as the page shown (a line in the dialog-script log too). The type is
  // accepted and ignored.
  Bool SetUrl(const String& url, LONG type = 0);
  // Shows the current page again.
  void Refresh() { ++refreshes; }
  // Draws the page again.
  void Redraw() { ++redraws; }
  // Called with every followed link; a null callback stops the calls.
  void SetURLCallback(HtmlLinkCallback callback, void* userdata);
  // The user following a link: the viewer loads it, then the callback learns of it. FALSE (and
  // nothing loaded) for an empty address.
  Bool FollowLink(const String& url);
  // The page shown last, empty before the first.
  std::string Url() const { return loaded.empty() ? std::string() : loaded.back(); }

  std::vector<std::string> loaded;    // every address shown, oldest first
  std::vector<std::string> followed;  // the links followed, oldest first
  LONG refreshes = 0, redraws = 0;
  HtmlLinkCallback callback = nullptr;
  void* callbackData = nullptr;
};
constexpr LONG CUSTOMGUI_HTMLVIEWER = 200000114;

// A static text that opens an address when clicked; tests read the address and the text.
class HyperLinkCustomGui : public GeBaseGui {
 public:
  // Either may be null: that part stays.
  Bool SetLinkString(const String* link, const String* text);
  std::string link, text;
};
constexpr LONG CUSTOMGUI_HYPER_LINK_STATIC = 1009180;
// Setting of the hyperlink gadget: shown as a link (underlined, the hand cursor).
constexpr LONG HYPERLINK_IS_LINK = 0x686C6E6B;  // 'hlnk'

// Drag and drop onto a dialog: the host sends Message with a BFM_DRAGRECEIVE container while
// something is dragged over the window, once more with BFM_DRAG_FINISHED set on the drop, and with
// BFM_DRAG_LOST set when the drag leaves it. Where the pointer is travels in the container as the
// gadget under it (BFM_DRAG_GADGET) and whether it lies within that gadget's width and height.
constexpr LONG BFM_DRAGRECEIVE = 10003;
constexpr LONG BFM_DRAG_FINISHED = 5;
constexpr LONG BFM_DRAG_LOST = 7;
constexpr LONG BFM_DRAG_GADGET = 0x64676164;   // 'dgad': the innermost gadget under the pointer
constexpr LONG BFM_DRAG_INSIDE_X = 0x64696E78;  // 'dinx': within its width
constexpr LONG BFM_DRAG_INSIDE_Y = 0x64696E79;  // 'diny': within its height
// Drag types: parameters dragged out of the parameter manager (the object a
// DescPropertyDragData).
constexpr LONG DRAGTYPE_DESCID = 113;
// Cursors a drop destination may show.
constexpr LONG MOUSE_FORBIDDEN = 2, MOUSE_POINT_HAND = 19;

struct DescPropertyDragData {
  AtomArray* arr = nullptr;  // the nodes whose parameter is dragged
  DescID did;                // the parameter
};

// Input events of user areas (GeUserArea::InputEvent): the device and the channel.
constexpr LONG BFM_INPUT_DEVICE = 0x696E6476;   // 'indv'
#include "host/editor_window.h"  // BFM_INPUT_CHANNEL: one key for every mouse input
constexpr LONG BFM_INPUT_MOUSE = 0x4D4F5553;     // 'MOUS'
constexpr LONG BFM_INPUT_KEYBOARD = 0x4B424F41;  // 'KBOA'
constexpr LONG BFM_INPUT_MOUSELEFT = 1, BFM_INPUT_MOUSERIGHT = 2, BFM_INPUT_MOUSEMIDDLE = 3;

class GeDialog {
 public:
  GeDialog();
  virtual ~GeDialog();
  GeDialog(const GeDialog&) = delete;
  GeDialog& operator=(const GeDialog&) = delete;

  virtual Bool CreateLayout() { return TRUE; }
  virtual Bool InitValues() { return TRUE; }
  virtual Bool CoreMessage(LONG id, const BaseContainer& msg) { return TRUE; }
  virtual Bool Command(LONG id, const BaseContainer& msg) { return TRUE; }
  virtual Bool AskClose() { return FALSE; }
  virtual void Timer(const BaseContainer& msg) {}
  virtual void DestroyWindow() {}
  virtual LONG Message(const BaseContainer& msg, BaseContainer& result) { return 0; }

  // Builds the layout and shows the window; an open dialog is only brought forward. A modal
  // dialog runs the queued dialog-script steps meant for it (host/dialog_script.h), then closes.
  Bool Open(LONG type, LONG pluginid, LONG xpos = -1, LONG ypos = -1, LONG defaultw = 0, LONG defaulth = 0);
  // The host reopening a dialog from a saved layout: opens it async under that plug-in id.
  Bool RestoreLayout(LONG pluginid, LONG subid, void* secret);
  // AskClose may keep it open; then DestroyWindow.
  Bool Close();
  Bool IsOpen() const;

  void SetTitle(const String& title);
  Bool MenuFlushAll();
  Bool MenuSubBegin(const String& title);
  Bool MenuAddCommand(LONG cmdid);
  // An entry of the dialog's own: choosing it sends Command with the id.
  Bool MenuAddString(LONG id, const String& text);
  Bool MenuAddSeparator();
  Bool MenuSubEnd();
  Bool MenuFinished();
  Bool GroupBegin(LONG id, LONG flags, LONG cols, LONG rows, const String& title, LONG groupflags);
  Bool GroupEnd();
  Bool GroupBorder(ULONG borderstyle);
  Bool GroupBorderNoTitle(ULONG borderstyle);
  Bool GroupBorderSpace(LONG left, LONG top, LONG right, LONG bottom);
  Bool GroupSpace(LONG spacex, LONG spacey);
  Bool AddStaticText(LONG id, LONG flags, LONG initw, LONG inith, const String& name, LONG borderstyle);
  Bool AddButton(LONG id, LONG flags, LONG initw, LONG inith, const String& name);
  Bool AddCheckbox(LONG id, LONG flags, LONG initw, LONG inith, const String& name);
  Bool AddSeparatorH(LONG initw, LONG flags = BFH_FIT);
  // A one-line text field; its text is read with GetString, set with SetString.
  Bool AddEditText(LONG id, LONG flags, LONG initw = 0, LONG inith = 0, LONG editflags = 0);
  Bool AddMultiLineEditText(LONG id, LONG flags, LONG initw = 0, LONG inith = 0, LONG style = 0);
  // A group of tabs: each group inside it is a tab, titled with the group's title. Ends with GroupEnd.
  Bool TabGroupBegin(LONG id, LONG flags, LONG tabtype = 0);
  // A group at the right of the window's menu line. Ends with GroupEnd.
  Bool GroupBeginInMenuLine();
  // A group's column and row weights, kept as given (widget `weights`); FALSE for no such group.
  Bool GroupWeightsLoad(LONG id, const BaseContainer& weights);
  Bool GroupWeightsSave(LONG id, BaseContainer& weights) const;
  // A place for a user area; initw and inith are its size once one is attached.
  Bool AddUserArea(LONG id, LONG flags, LONG initw = 0, LONG inith = 0);
  // Hands the user area the place of that id (Init is called; its size is the larger of the place's
  // and the area's GetMinSize). False when there is no such place. The area stays the caller's; it
  // is let go when the window closes or either side is destroyed.
  Bool AttachUserArea(GeUserArea& ua, LONG id, LONG userareaflags = 0);
  // Custom GUI 1000475 gives a TreeViewCustomGui, 200000114 an HtmlViewerCustomGui; other ids none.
  GeBaseGui* AddCustomGui(LONG id, LONG pluginid, const String& name, LONG flags, LONG minw, LONG minh,
                          const BaseContainer& customdata);
  GeBaseGui* FindCustomGui(LONG id, LONG pluginid);

  // Gadget state by id; false (or nothing) when the id names no gadget.
  Bool Enable(LONG id, Bool enabled);
  Bool Activate(LONG id);
  Bool SetBool(LONG id, Bool value);
  Bool GetBool(LONG id, Bool& value) const;
  // The text a static text, button, check box or text field shows.
  Bool SetString(LONG id, const String& text);
  Bool GetString(LONG id, String& text) const;

  // Drag and drop (in Message, for BFM_DRAGRECEIVE). Whether the pointer is over gadget `id` (or
  // a gadget inside that group): within its width when `horiz`, within its height when `vert`.
  Bool CheckDropArea(LONG id, const BaseContainer& msg, Bool horiz, Bool vert) const;
  // The dragged object and its type; FALSE when nothing is dragged (or `msg` is no drag message).
  Bool GetDragObject(const BaseContainer& msg, LONG* type, void** object) const;
  // Accepts the drop here, showing `cursor`; recorded (state's dragCursor, dragGadget). TRUE.
  Bool SetDragDestination(LONG cursor, LONG gadgetid = 0);
  // Timer every ms milliseconds of the GUI clock while the window is open; 0 or less stops it.
  void SetTimer(LONG ms);

  struct Widget {
    explicit Widget(std::string k = std::string()) : kind(std::move(k)) {}
    // "dialog", "menu", "command", "entry", "menuseparator", "group", "tabs", "menuline", "static",
    // "button", "checkbox", "edit", "multiedit", "separator", "userarea", "custom"
    std::string kind;
    LONG id = 0, flags = 0, cols = 0, rows = 0, border = 0, pluginid = 0, groupflags = 0;
    LONG width = 0, height = 0;  // the initial size asked for
    LONG attachflags = 0;  // a user area's, as attached
    bool enabled = true;
    bool value = false;  // a check box's
    LONG space[6] = {};  // border space left, top, right, bottom; space x, y
    std::string text;
    BaseContainer settings;
    BaseContainer weights;  // a group's, as loaded
    std::vector<Widget> children;
  };
  struct State;
  State& state() const { return *state_; }

 private:
  friend class GeUserArea;
  std::unique_ptr<State> state_;
};

struct GeDialog::State {
  bool open = false;
  LONG type = 0, pluginid = 0, width = 0, height = 0;
  std::string title;
  Widget root{"dialog"};
  std::vector<Widget*> stack;  // open groups and menus
  std::vector<std::unique_ptr<GeBaseGui>> guis;
  LONG active = 0;  // the gadget last activated
  LONG timer = 0;  // period in ms, 0 when off
  LLONG timerDue = 0;  // on the GUI clock
  std::vector<GeUserArea*> areas;  // attached, in order
  bool resizable = true;
  bool result = false;  // a modal dialog's, as closed
  LONG dragCursor = 0, dragGadget = 0;  // the last SetDragDestination
  LONG dragDestinations = 0;  // how many there were
  // The first gadget with that id (menu commands aside), or null.
  Widget* Find(LONG id);
  const Widget* Find(LONG id) const;
};

// A modal dialog: Open returns once the window is closed; the result says how.
class GeModalDialog : public GeDialog {
 public:
  Bool Open(LONG xpos = -1, LONG ypos = -1, LONG defaultw = 0, LONG defaulth = 0, Bool resizable = TRUE);
  // Closes with that result (AskClose may keep it open).
  Bool Close(Bool result);
  Bool GetResult() const { return state().result; }
};

namespace hostimpl {
// What the user does while the next modal dialog is open, before its dialog-script steps: called
// once, after InitValues. Empty: none.
void SetModalHook(std::function<void(GeDialog&)> hook);
// The drag the host is in: Message handlers get it through GetDragObject while it is set.
void SetDragObject(LONG type, void* object);
void ClearDragObject();
// Open dialogs, oldest first.
std::vector<GeDialog*> OpenDialogs();
// Hands every open async dialog the core event (the container carries p1, p2 under 1, 2).
void DeliverCoreEvent(LONG id, ULLONG p1, ULLONG p2);
// Milliseconds on the GUI clock since the host started.
LLONG GuiClock();
// Moves the GUI clock on by ms, firing every due timer of open dialogs and of their user areas in
// the order they fall due (at one time: dialogs oldest first, each before its areas in attach
// order), each as often as its period fits. Answers how many timers fired.
LONG AdvanceGuiClock(LONG ms);
}  // namespace hostimpl
