// What help windows stand on: the HTML viewer's links, parameters dragged onto a dialog, the
// symbols of description elements, the language list, the clipboard, hyperlinks, text fields and
// modal dialogs closed from a user area.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/base_document.h"
#include "host/base_object.h"
#include "host/clipboard.h"
#include "host/description.h"
#include "host/dialog_script.h"
#include "host/ge_dialog.h"
#include "host/ge_user_area.h"
#include "host/language.h"
#include "host/modeling.h"
#include "host/node_data.h"
#include "host/render.h"
#include "host/resources.h"
#include "hostkit/gui_kit.h"
#include "ptl_paths.h"

namespace {

// Objects come from BaseObject::Alloc and go back through BaseObject::Free, so the smart pointer
// needs this in place of plain delete.
struct ObjectDeleter {
  void operator()(BaseObject* op) const { BaseObject::Free(op); }
};
using Object = std::unique_ptr<BaseObject, ObjectDeleter>;

// An object type described by the test resource's tl_test_base (it includes the host's Obase).
constexpr LONG kDescribed = 1391001;
// Sets up a node whose type has a description. The type is registered only when it isn't there
// yet, because the destructor leaves it registered and a second test in the same run would find
// it. The resource and the description are set up anew for each instance.
struct DescribedNode {
  DescribedNode() {
    if (!hostimpl::FindNodeType(kDescribed)) {
      hostimpl::NodeType t;
      t.id = kDescribed;
      t.name = "Described";
      EXPECT_TRUE(hostimpl::RegisterNodeType(t));
    }
    EXPECT_TRUE(res.Init(Filename(String(std::string(PTL_TESTDATA_DIR) + "/desc_plugin"))));
    EXPECT_TRUE(RegisterDescription(kDescribed, "tl_test_base", &res));
    node.reset(BaseObject::Alloc(kDescribed));
  }
  ~DescribedNode() {
    // The node goes first, while the resource and description of its type still stand; the
    // descriptions are then reset so the next instance can register its own.
    node.reset();
    res.Free();
    hostimpl::ResetDescriptions();
  }
  // RegisterDescription gets its address, so it is kept as a member beside the node rather than as
  // a local of the constructor.
  GeResource res;
  Object node;
};

// A viewer, a field in a group, and a drop handler that does what a help window does with a
// dragged parameter: shows its name, and on the drop loads a page at its symbol.
class HelpWindow : public GeDialog {
 public:
  // Field 11 lies inside group 10 and text 12 outside it; the drop area tests depend on this
  // nesting. Without a viewer the layout fails, so after a successful Open the viewer pointer can
  // be used.
  Bool CreateLayout() override {
    SetTitle("Help");
    GroupBegin(10, BFH_SCALEFIT, 1, 0, String(), 0);
    AddEditText(11, BFH_SCALEFIT, 200, 0);
    GroupEnd();
    AddStaticText(12, 0, 0, 0, "beside", 0);
    viewer = static_cast<HtmlViewerCustomGui*>(AddCustomGui(20, CUSTOMGUI_HTMLVIEWER, String(), 0, 0, 0, BaseContainer()));
    return viewer != nullptr;
  }
  // Messages other than drags go to the base class. A drag that left clears the field, one that
  // isn't over field 11 gets the base class's answer, and one over it is accepted, with the field
  // and viewer updated first if it carries a known parameter.
  LONG Message(const BaseContainer& msg, BaseContainer& result) override {
    if (msg.GetId() != BFM_DRAGRECEIVE) return GeDialog::Message(msg, result);
    // This comes before the area test: a drag that has left is no longer over the field, so the
    // test would return early and the old name would stay.
    if (msg.GetBool(BFM_DRAG_LOST)) {
      SetString(11, String());
      return GeDialog::Message(msg, result);
    }
    if (!CheckDropArea(11, msg, TRUE, TRUE)) return GeDialog::Message(msg, result);
    LONG type = 0;
    void* object = nullptr;
    // The object is a bare pointer whose meaning depends on the type, so the type is checked
    // before the cast. Other drag types skip this block but are still accepted below.
    if (GetDragObject(msg, &type, &object) && type == DRAGTYPE_DESCID) {
      auto* drag = static_cast<DescPropertyDragData*>(object);
      Description desc;
      // Of several dragged objects the first one decides; its description is asked for the
      // parameter.
      auto* node = static_cast<BaseList2D*>(drag->arr->GetIndex(0));
      if (!node->GetDescription(&desc, 0)) return GeDialog::Message(msg, result);
      // An id the description doesn't know leaves the field and the viewer as they were.
      if (const BaseContainer* bc = desc.GetParameterI(drag->did, nullptr)) {
        SetString(11, bc->GetString(DESC_NAME));
        // The name is set on hover and on drop alike, but the page loads on the drop alone. Symbol
        // ID_TLBASE_STAGE gives "page.html#ID_TLBASE_STAGE".
        if (msg.GetBool(BFM_DRAG_FINISHED)) {
          viewer->SetUrl("page.html#" + bc->GetString(DESC_IDENT));
          viewer->Redraw();
        }
      }
    }
    return SetDragDestination(MOUSE_POINT_HAND, 11);
  }
  // Null until CreateLayout has run, so the tests touch it only after Open.
  HtmlViewerCustomGui* viewer = nullptr;
};

// Expects userdata to be the address of a string vector, which must outlive the viewer's use of
// the callback.
void OnLink(void* userdata, const String& url) { static_cast<std::vector<std::string>*>(userdata)->push_back(url.Std()); }

TEST(HtmlViewer, FollowedLinksLoadThenReachTheCallback) {
  // The step log is shared by the tests; it is emptied so that front() below is this window's
  // first entry.
  hostimpl::ClearDialogSteps();
  HelpWindow w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 0));
  std::vector<std::string> heard;
  EXPECT_TRUE(hostkit::FollowLink(w, "a.html")) << "no callback yet: only loaded";
  w.viewer->SetURLCallback(OnLink, &heard);
  const struct {
    const char* url;
    bool followed;
  } cases[] = {{"b.html#x", true}, {"", false}, {"http://example.invalid/c", true}};
  for (const auto& c : cases) EXPECT_EQ(hostkit::FollowLink(w, c.url), c.followed) << c.url;
  // With a null function links still load, but nobody is told: "d.html" appears in followed and
  // not in heard.
  w.viewer->SetURLCallback(nullptr, &heard);
  EXPECT_TRUE(w.viewer->FollowLink("d.html"));
  EXPECT_EQ(heard, (std::vector<std::string>{"b.html#x", "http://example.invalid/c"}));
  EXPECT_EQ(w.viewer->followed, (std::vector<std::string>{"a.html", "b.html#x", "http://example.invalid/c", "d.html"}));
  // Each followed link was loaded, in the same order; the refused empty one is in neither list.
  EXPECT_EQ(w.viewer->loaded, w.viewer->followed);
  w.viewer->Redraw();
  EXPECT_EQ(w.viewer->redraws, 1);
  EXPECT_EQ(w.viewer->GetDialog(), &w);
  EXPECT_EQ(hostimpl::DialogStepLog().front(), "Help: viewer 20 shows a.html");
  w.Close();
  hostimpl::ClearDialogSteps();
}

TEST(DragAndDrop, TheDropAreaIsTheGadgetOrWhatItHolds) {
  HelpWindow w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 0));
  // Each row gives the gadget under the pointer, whether the pointer is inside on each axis, the
  // area asked about, and which axes count. With 11 under the pointer but outside in x, the answer
  // is no when horiz is TRUE and yes when it is FALSE. No gadget (0) and an unknown area (99) give
  // no hit.
  const struct {
    LONG under;
    bool insideX, insideY;
    LONG area;
    Bool horiz, vert;
    bool hit;
  } cases[] = {
      {11, true, true, 11, TRUE, TRUE, true},     {11, true, true, 10, TRUE, TRUE, true},  // inside its group
      {10, true, true, 11, TRUE, TRUE, false},    {12, true, true, 11, TRUE, TRUE, false},
      {11, false, true, 11, TRUE, TRUE, false},   {11, false, true, 11, FALSE, TRUE, true},
      {11, true, false, 11, TRUE, TRUE, false},   {11, true, false, 11, TRUE, FALSE, true},
      {0, true, true, 11, FALSE, FALSE, false},   {11, true, true, 99, TRUE, TRUE, false},
  };
  for (const auto& c : cases) {
    BaseContainer msg(BFM_DRAGRECEIVE);
    msg.SetLong(BFM_DRAG_GADGET, c.under);
    msg.SetBool(BFM_DRAG_INSIDE_X, c.insideX);
    msg.SetBool(BFM_DRAG_INSIDE_Y, c.insideY);
    EXPECT_EQ(bool(w.CheckDropArea(c.area, msg, c.horiz, c.vert)), c.hit) << c.under << " " << c.area;
  }
  // The gadget fits and neither axis is asked for, so the message id is the one thing left to
  // refuse it.
  BaseContainer other(BFM_ACTIVATE_WINDOW);
  other.SetLong(BFM_DRAG_GADGET, 11);
  EXPECT_FALSE(w.CheckDropArea(11, other, FALSE, FALSE)) << "no drag message";
  LONG type = 0;
  void* object = nullptr;
  EXPECT_FALSE(w.GetDragObject(BaseContainer(BFM_DRAGRECEIVE), &type, &object)) << "nothing dragged";
  w.Close();
}

TEST(DragAndDrop, AParameterShowsItsNameAndDropsItsSymbol) {
  HelpWindow w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 0));
  DescribedNode described;
  BaseObject* sphere = described.node.get();
  // The id is looked up by symbol; its first level is 10001, as the description test below also
  // expects.
  const DescID radius = hostkit::ParameterId(sphere, "ID_TLBASE_STAGE");
  ASSERT_EQ(radius[0].id, 10001);

  EXPECT_EQ(hostkit::DragParameterOver(w, sphere, radius, 11), TRUE);
  EXPECT_EQ(hostkit::GadgetText(w, 11), "Stage");
  EXPECT_EQ(w.state().dragCursor, MOUSE_POINT_HAND);
  EXPECT_EQ(w.state().dragGadget, 11);
  EXPECT_TRUE(w.viewer->loaded.empty()) << "only the drop loads";

  // The leave message takes the branch that clears the field and then returns the base class's 0.
  EXPECT_EQ(hostkit::DragLeave(w), 0) << "the host's default";
  EXPECT_EQ(hostkit::GadgetText(w, 11), "");

  // Text 12 is outside the area, so the handler returns before it sets the field, which is still
  // empty from the leave.
  EXPECT_EQ(hostkit::DragParameterOver(w, sphere, radius, 12), 0) << "beside the field";
  EXPECT_EQ(hostkit::GadgetText(w, 11), "");
  EXPECT_EQ(hostkit::DropParameterOn(w, sphere, radius, 11), TRUE);
  EXPECT_EQ(w.viewer->Url(), "page.html#ID_TLBASE_STAGE");
  EXPECT_EQ(w.viewer->redraws, 1);

  int notAParameter = 0;
  // The object here is a plain int, so the handler must not cast it; it skips the parameter block
  // and still sets the destination.
  EXPECT_EQ(hostkit::SendDrag(w, 5, &notAParameter, {11}, true), TRUE) << "another drag type: the destination only";
  // The hover, the parameter drop and this foreign drop each set a destination; the leave and the
  // drag beside the field return earlier.
  EXPECT_EQ(w.state().dragDestinations, 3);
  LONG type = 0;
  void* object = nullptr;
  EXPECT_FALSE(w.GetDragObject(BaseContainer(BFM_DRAGRECEIVE), &type, &object)) << "the drag ended";
  w.Close();
}

TEST(DescriptionEntries, ElementsCarryTheirNameAndSymbol) {
  DescribedNode described;
  BaseObject* node = described.node.get();
  Description desc;
  ASSERT_TRUE(node->GetDescription(&desc, 0));
  // Each row is checked both ways: from the id to its name and symbol, then from the symbol back
  // to the id.
  const struct {
    LONG id;
    const char* name;
    const char* symbol;
  } cases[] = {{10001, "Stage", "ID_TLBASE_STAGE"},
               {900, "Name", "ID_BASELIST_NAME"},  // from the included base
               {10000, "Node", "ID_TLBASE_GROUP"},
               {2604, "ID_TLBASE_OPTION", "ID_TLBASE_OPTION"}};  // no display name: the symbol
  for (const auto& c : cases) {
    const BaseContainer* bc = desc.GetParameterI(DescLevel(c.id), nullptr);
    // An assertion, not an expectation, because the pointer is used right after.
    ASSERT_NE(bc, nullptr) << c.id;
    EXPECT_EQ(bc->GetString(DESC_NAME).Std(), c.name);
    EXPECT_EQ(bc->GetString(DESC_IDENT).Std(), c.symbol);
    DescID found;
    EXPECT_TRUE(hostimpl::FindParameterBySymbol(node, c.symbol, &found)) << c.symbol;
    EXPECT_EQ(found[0].id, c.id);
  }
  // "Stage" is a display name: the search goes by symbol, so it finds nothing.
  for (const char* missing : {"", "ID_TLBASE_NONE", "Stage"}) {
    // Starts at 7 to show that a failed search leaves the output as it was.
    DescID untouched(7);
    EXPECT_FALSE(hostimpl::FindParameterBySymbol(node, missing, &untouched)) << missing;
    EXPECT_EQ(untouched[0].id, 7);
  }
  EXPECT_FALSE(hostimpl::FindParameterBySymbol(nullptr, "ID_TLBASE_STAGE", nullptr));
  // ID_BASELIST_NAME was found on the described node above, so the failure here comes from the
  // object's type and not from the symbol.
  Object plain(BaseObject::Alloc(Onull));
  EXPECT_FALSE(hostimpl::FindParameterBySymbol(plain.get(), "ID_BASELIST_NAME", nullptr)) << "no description";
}

// The code of the current language as a help window finds it: the last read before the current
// one or the end; "US" for an empty list.
std::string CurrentCode() {
  // Stays "US" only if the very first read fails, since each successful read overwrites it.
  std::string code = "US";
  String c;
  Bool current = FALSE;
  for (LONG i = 0; GeGetLanguage(i, &c, nullptr, &current); ++i) {
    // Stored before the flag is tested, so a list with no current entry ends on its last code: JP,
    // IT gives "IT".
    code = c.Std();
    if (current) break;
  }
  return code;
}

// The language list is shared by the tests, so it is reset at both ends.
TEST(Languages, TestsChooseTheCurrentOne) {
  hostimpl::ResetLanguages();
  String code, name;
  Bool current = FALSE;
  ASSERT_TRUE(GeGetLanguage(1, &code, &name, &current));
  EXPECT_EQ(code.Std() + " " + name.Std(), "DE Deutsch");
  EXPECT_FALSE(current);
  // The list holds two languages after a reset; an index past the end or below zero fails, which
  // is what ends the loop in CurrentCode.
  EXPECT_FALSE(GeGetLanguage(2, &code, nullptr, nullptr));
  EXPECT_FALSE(GeGetLanguage(-1, nullptr, nullptr, nullptr));
  // The rows build on each other: "FR" is refused and leaves the "DE" of the row before, and the
  // empty code leaves "US".
  const struct {
    const char* set;
    bool known;
    const char* current;
  } cases[] = {{"DE", true, "DE"}, {"FR", false, "DE"}, {"US", true, "US"}, {"", false, "US"}};
  for (const auto& c : cases) {
    EXPECT_EQ(hostimpl::SetCurrentLanguage(c.set), c.known) << c.set;
    EXPECT_EQ(CurrentCode(), c.current) << c.set;
  }
  // Index 5 lies beyond the two entries, so neither is flagged as current.
  hostimpl::SetLanguages({{"JP", "Japanese"}, {"IT", "Italiano"}}, 5);
  EXPECT_EQ(CurrentCode(), "IT") << "none current: the last of the list";
  hostimpl::SetLanguages({}, 0);
  EXPECT_EQ(CurrentCode(), "US");
  hostimpl::ResetLanguages();
  EXPECT_EQ(CurrentCode(), "US");
}

TEST(Clipboard, HoldsTextOnceSomeIsCopied) {
  hostimpl::ClearClipboard();
  // Starts as "kept" to show that a failed read doesn't touch it.
  String text("kept");
  EXPECT_FALSE(GetStringFromClipboard(&text));
  EXPECT_EQ(text.Std(), "kept");
  // An empty string counts as text: once copied it reads back successfully, unlike a cleared
  // clipboard.
  for (const char* copied : {"", "<b>x</b>", "two\nlines"}) {
    EXPECT_TRUE(CopyStringToClipboard(copied));
    EXPECT_TRUE(GetStringFromClipboard(&text));
    EXPECT_EQ(text.Std(), copied);
  }
  hostimpl::ClearClipboard();
}

// A modal box with a hyperlink, a field and an area that closes the box on a left click.
class InfoBox : public GeModalDialog {
 public:
  class Area : public GeUserArea {
   public:
    // Reports each input as handled, also those it ignores. The cast to a modal dialog holds
    // because the area is attached to an InfoBox, and the TRUE given to Close is what GetResult
    // later returns.
    Bool InputEvent(const BaseContainer& msg) override {
      if (msg.GetLong(BFM_INPUT_DEVICE) == INPUT_DEVICE_MOUSE && msg.GetLong(BFM_INPUT_CHANNEL) == INPUT_MOUSE_LEFT)
        static_cast<GeModalDialog*>(GetDialog())->Close(TRUE);
      return TRUE;
    }
  };
  Bool CreateLayout() override {
    SetTitle("Info");
    GroupBeginInMenuLine();
    AddMultiLineEditText(3, BFH_SCALEFIT);
    GroupEnd();
    TabGroupBegin(4, BFH_SCALEFIT);
    GroupBegin(0, BFH_SCALEFIT, 1, 0, "Tab", 0);
    AddUserArea(1, BFH_SCALEFIT);
    GroupEnd();
    // The first GroupEnd closes the page "Tab", this one the tab group 4 around it.
    GroupEnd();
    BaseContainer settings;
    settings.SetBool(HYPERLINK_IS_LINK, TRUE);
    auto* link = static_cast<HyperLinkCustomGui*>(AddCustomGui(2, CUSTOMGUI_HYPER_LINK_STATIC, String(), 0, 80, 20, settings));
    const String address("http://maker.invalid/"), text("maker.invalid");
    link->SetLinkString(&address, &text);
    // Null arguments leave the link and text as they were; the test reads both back afterwards.
    link->SetLinkString(nullptr, nullptr);
    // Comes last, when gadget 1 exists, and its result decides whether the layout succeeds.
    return AttachUserArea(area, 1, 4);
  }
  Area area;
};

TEST(ModalDialogs, ALeftClickInTheAreaClosesWithTrue) {
  InfoBox box;
  std::vector<bool> handled;
  std::string link, text;
  // Set before Open, because a modal Open returns only once the box is closed; the checks run
  // while it is up. It serves the next modal dialog only.
  hostkit::WhileNextModalOpen([&](GeDialog& dlg) {
    HyperLinkCustomGui* l = hostkit::FindHyperLink(dlg, 2);
    // Copied out so they can be compared after the box has closed.
    link = l->link, text = l->text;
    EXPECT_TRUE(hostkit::FindGadget(dlg, 2)->settings.GetBool(HYPERLINK_IS_LINK));
    EXPECT_EQ(hostkit::FindGadget(dlg, 3)->kind, "multiedit");
    EXPECT_TRUE(hostkit::TypeText(dlg, 3, "typed"));
    EXPECT_EQ(hostkit::GadgetText(dlg, 3), "typed");
    handled.push_back(hostkit::ClickUserArea(box.area, INPUT_MOUSE_RIGHT));
    handled.push_back(hostkit::PressKey(box.area, 'A'));
    EXPECT_TRUE(dlg.IsOpen()) << "right clicks and keys leave it open";
    // Without a channel the click is a left one, which closes the box at once; the click after it
    // is no longer handled, hence the final false.
    handled.push_back(hostkit::ClickUserArea(box.area));
    EXPECT_FALSE(dlg.IsOpen());
    handled.push_back(hostkit::ClickUserArea(box.area));
  });
  EXPECT_TRUE(box.Open(-1, -1, 0, 0, FALSE));
  EXPECT_EQ(handled, (std::vector<bool>{true, true, true, false})) << "a closed box hears no clicks";
  EXPECT_TRUE(box.GetResult());
  EXPECT_FALSE(box.state().resizable);
  EXPECT_EQ(link + " " + text, "http://maker.invalid/ maker.invalid");

  EXPECT_TRUE(box.Open()) << "again, nobody clicks: the close box";
  // The TRUE of the first round doesn't carry over to the second opening.
  EXPECT_FALSE(box.GetResult());
}

TEST(DialogGadgets, TextFieldsTabsAndWeights) {
  class Form : public GeDialog {
   public:
    Bool CreateLayout() override {
      GroupBeginInMenuLine();
      AddEditText(1, BFH_SCALEFIT, 200);
      GroupEnd();
      TabGroupBegin(2, BFH_SCALEFIT, 1);
      GroupBegin(3, BFH_SCALEFIT, 2, 0, "Tab", 0);
      AddMultiLineEditText(4, BFH_SCALEFIT);
      GroupEnd();
      GroupEnd();
      // Each of the three groups above has been closed, so one GroupEnd more is refused.
      EXPECT_FALSE(GroupEnd()) << "nothing left open";
      return TRUE;
    }
  } form;
  ASSERT_TRUE(form.Open(DLG_TYPE_ASYNC, 0));
  const auto& root = form.state().root.children;
  // Asserted because the next line indexes both children: the menu line and the tab group.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root[0].kind + " " + root[1].kind + " " + root[1].children[0].kind, "menuline tabs group");
  String text;
  EXPECT_TRUE(form.SetString(1, "a"));
  EXPECT_TRUE(form.GetString(1, text));
  EXPECT_EQ(text.Std(), "a");
  EXPECT_FALSE(form.GetString(9, text));
  form.Enable(4, FALSE);
  // TypeText acts as a user would, so the disabled field 4 refuses it, and so does 2, which is a
  // tab group.
  EXPECT_FALSE(hostkit::TypeText(form, 4, "x")) << "a disabled field";
  EXPECT_FALSE(hostkit::TypeText(form, 2, "x")) << "no field";
  BaseContainer weights, back;
  // One weight for each of the two columns of group 3. They are loaded and saved back unchanged;
  // id 1 is refused because it is a text field.
  weights.SetLong(1, 25);
  weights.SetLong(2, 75);
  EXPECT_TRUE(form.GroupWeightsLoad(3, weights));
  EXPECT_TRUE(form.GroupWeightsSave(3, back));
  EXPECT_EQ(back.GetLong(2), 75);
  EXPECT_FALSE(form.GroupWeightsLoad(1, weights)) << "no group";
  form.Close();
}

// Two rows, "a" with a child "b"; a selection is written down.
struct Row {
  std::string name;
  Row* down = nullptr;
  Row* next = nullptr;
  // While this is false the row's children count as hidden, and a scripted selection of one is
  // refused.
  bool opened = false;
};
class Rows : public TreeViewFunctions {
 public:
  // The root pointer is itself the first row, so SetRoot is given the address of a row.
  void* GetFirst(void* root, void*) override { return root; }
  void* GetDown(void*, void*, void* obj) override { return static_cast<Row*>(obj)->down; }
  void* GetNext(void*, void*, void* obj) override { return static_cast<Row*>(obj)->next; }
  // No selection is kept; Select just records the calls it gets.
  Bool IsSelected(void*, void*, void*) override { return FALSE; }
  Bool IsOpened(void*, void*, void* obj) override { return static_cast<Row*>(obj)->opened; }
  String GetName(void*, void*, void* obj) override { return static_cast<Row*>(obj)->name; }
  // Userdata must be the string vector given to SetRoot. Selecting row "a" with mode 1 adds "a 1".
  void Select(void*, void* userdata, void* obj, LONG mode) override {
    static_cast<std::vector<std::string>*>(userdata)->push_back(static_cast<Row*>(obj)->name + " " + std::to_string(mode));
  }
};

class ScriptedHelp : public HelpWindow {
 public:
  Bool CreateLayout() override {
    // The base layout must come first, as it creates the viewer that gets the callback below.
    if (!HelpWindow::CreateLayout()) return FALSE;
    tree = static_cast<TreeViewCustomGui*>(AddCustomGui(30, CUSTOMGUI_TREEVIEW, String(), 0, 0, 0, BaseContainer()));
    BaseContainer columns;
    columns.SetLong(1, LV_TREE);
    tree->SetLayout(1, columns);
    // The tree gets bare addresses, so the rows, the callbacks and the selection list are members
    // that last as long as the dialog.
    tree->SetRoot(&a, &rows, &selected);
    viewer->SetURLCallback(OnLink, &links);
    return TRUE;
  }
  Row b{"b"};
  // Row b hangs under a, which stays closed, so b is out of reach for the script.
  Row a{"a", &b};
  Rows rows;
  TreeViewCustomGui* tree = nullptr;
  std::vector<std::string> selected, links;
};

TEST(DialogScript, SelectDropAndLinkStepsActAsTheUser) {
  using Kind = hostimpl::DialogStep::Kind;
  hostimpl::ClearDialogSteps();
  // Gives the type its description for the Drop steps, and registers the type name "Described"
  // that one of them uses in place of an object name.
  DescribedNode described;
  BaseDocument* doc = BaseDocument::Alloc();
  BaseObject* probe = BaseObject::Alloc(kDescribed);
  probe->SetName("Probe");
  doc->InsertObject(probe, nullptr, nullptr);
  // Kept so the test can put it back before it frees its own document.
  BaseDocument* before = GetActiveDocument();
  SetActiveDocument(doc);

  ScriptedHelp w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 0));
  // The title must be "Help", the one HelpWindow sets, for a step to meet this window.
  auto step = [](Kind k, LONG id, std::string text, std::string node = {}, std::string param = {}) {
    hostimpl::DialogStep s{k, "Help", id};
    s.text = std::move(text), s.node = std::move(node), s.parameter = std::move(param);
    return s;
  };
  hostimpl::QueueDialogSteps({
      step(Kind::Select, 30, "b"),  // hidden under a closed row
      step(Kind::Select, 30, "a"),
      step(Kind::Select, 20, "a"),  // a viewer, not a tree
      step(Kind::Drop, 11, "", "Probe", "ID_TLBASE_STAGE"),
      step(Kind::Drop, 11, "", "Described", "ID_BASELIST_NAME"),
      step(Kind::Drop, 11, "", "Nobody", "ID_TLBASE_STAGE"),
      step(Kind::Drop, 11, "", "Probe", "ID_NONE"),
      step(Kind::Drop, 77, "", "Probe", "ID_TLBASE_STAGE"),
      step(Kind::Link, 0, "b.html#x"),
  });
  // Refused steps count as run: four of the nine take effect and five are refused.
  EXPECT_EQ(hostimpl::RunDialogStepsOnOpenWindows(), 9);
  EXPECT_EQ(w.selected, (std::vector<std::string>{"a 1"}));
  EXPECT_EQ(w.links, (std::vector<std::string>{"b.html#x"}));
  // Comes from the last drop that worked, ID_BASELIST_NAME; the refused ones after it left the
  // field alone.
  EXPECT_EQ(hostkit::GadgetText(w, 11), "Name");
  // Nine steps give twelve lines: the two good drops and the link each load a page, which adds a
  // viewer line right after the step's own.
  const std::vector<std::string> log = {
      "Help: select \"b\" in 30 refused: no such row",
      "Help: select \"a\" in 30",
      "Help: select \"a\" in 20 refused: no such tree view or disabled",
      "Help: drop Probe.ID_TLBASE_STAGE on 11",
      "Help: viewer 20 shows page.html#ID_TLBASE_STAGE",
      "Help: drop Described.ID_BASELIST_NAME on 11",
      "Help: viewer 20 shows page.html#ID_BASELIST_NAME",
      "Help: drop Nobody.ID_TLBASE_STAGE on 11 refused: no object or type of that name",
      "Help: drop Probe.ID_NONE on 11 refused: no such parameter",
      "Help: drop Probe.ID_TLBASE_STAGE on 77 refused: no such gadget",
      "Help: link b.html#x",
      "Help: viewer 20 shows b.html#x",
  };
  EXPECT_EQ(hostimpl::DialogStepLog(), log);
  w.Close();
  // Queued after the first window has closed, so it waits for the next one. Nothing runs the steps
  // by hand here; opening the modal window does.
  hostimpl::QueueDialogSteps({step(Kind::Link, 0, "c.html")});
  HelpWindow plain;
  ASSERT_TRUE(plain.Open(DLG_TYPE_MODAL, 0));
  EXPECT_EQ(hostimpl::DialogStepLog().back(), "Help: viewer 20 shows c.html") << "a modal window follows it too";
  // The old document becomes active again before this one is freed, so the active document doesn't
  // point at freed memory. The probe has no Free of its own, as it was inserted into the document.
  SetActiveDocument(before);
  BaseDocument::Free(doc);
  hostimpl::ClearDialogSteps();
}

}  // namespace
