/*
 * Drives the help designer the way a user would, through its command, gadgets and tree views, and
 * checks the page tree, the edit fields, the preview and the files on disk. The `Designer` fixture
 * writes a small help index into a plug-in folder and opens the window on it; a test then selects
 * a page, presses buttons and reads the results back. Popups and modal dialogs take their answers
 * from host queues, so an answer has to be pushed before the press that consumes it. Many tests
 * walk a table of cases, either with a new fixture per row or as a sequence in which a row starts
 * from the state the row before it left. The plug-in path, language, clipboard, dialog log and
 * descriptions live in the host rather than in the fixture, which is why several tests reset them
 * at the end.
 */
#include "help/help_designer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "host/base_object.h"
#include "host/clipboard.h"
#include "host/console.h"
#include "host/description.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/language.h"
#include "host/node_data.h"
#include "host/popup_menu.h"
#include "hostkit/file_tree.h"
#include "hostkit/gui_kit.h"
#include "hostkit/tree_view_kit.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
namespace fs = std::filesystem;

// Every page kind, a page directly under the root, a sub-chapter and two tabs.
constexpr const char* kIndex =
    "|ROOT|Tolum|ROOT\\index.html|\r\n"
    "\t|PAGE|Start|ROOT\\start.html|\r\n"
    "\t|CHAP|Nodes|ROOT\\nodes\\nodes.html|\r\n"
    "\t\t|PAGE|Gas|ROOT\\nodes\\gas.html|\r\n"
    "\t\t|CHAP|Sub|ROOT\\nodes\\sub.html|\r\n"
    "\t\t|ENDE\r\n"
    "\t\t|CTAB|Emitters|ROOT\\nodes\\emitters.html|\r\n"
    "\t\t\t|TABS|Basic|ROOT\\nodes\\basic.html|\r\n"
    "\t\t\t|TABS|Shape|ROOT\\nodes\\shape.html|\r\n"
    "\t\t|ENDE\r\n"
    "\t|ENDE\r\n"
    "\t|CHAP|Guides|ROOT\\guides\\guides.html|\r\n"
    "\t|ENDE\r\n"
    "\t|PROD|Tools|ROOT\\tools\\tools.html|\r\n"
    "\t|ENDE\r\n"
    "|ENDE\r\n";

// The designer opened by its command on a plug-in folder holding `index`.
struct Designer {
  // Members are built in this order and destroyed in reverse: the folder outlives the dialog that
  // works on it, and `dlg` can bind only once `cmd` exists.
  helptest::PluginFolder folder;
  QuarnHelpDesigner cmd;
  QuarnHelpDesignerDialog& dlg = cmd.Dialog();

  // The index has to be on disk and the plug-in path set before `Execute`, because opening the
  // window loads the help index from that path.
  explicit Designer(const std::string& name, const std::string& index = kIndex) : folder(name) {
    // An empty `index` writes no index file; the round-trip test uses this and copies a whole help
    // folder in afterwards.
    if (!index.empty()) folder.Put(folder.Index(), index);
    for (const char* sub : {"nodes", "guides", "tools"}) fs::create_directories(folder.Root() / sub);
    hostimpl::SetPluginPath(Filename(folder.path));
    // The answer queues belong to the host, so they are emptied before opening and again after
    // closing. Otherwise an answer one test did not use could be taken by the next test's dialog.
    hostimpl::ClearDialogs();
    hostimpl::ClearPopups();
    EXPECT_TRUE(cmd.Execute(nullptr));
  }
  // The body runs before any member is destroyed, so the dialog is closed while its command and
  // folder still exist.
  ~Designer() {
    dlg.Close();
    hostimpl::ClearDialogs();
    hostimpl::ClearPopups();
  }

  // Goes through the dialog on each call, since the dialog owns the help system; a reference kept
  // across a revert could outlive the object it names.
  DesignerHelpSystem& Help() { return *dlg.Help(); }
  TreeViewCustomGui& Tree(LONG id) { return *static_cast<TreeViewCustomGui*>(dlg.FindCustomGui(id, CUSTOMGUI_TREEVIEW)); }
  HtmlViewerCustomGui& Preview() { return *hostkit::FindHtmlViewer(dlg); }
  // Searches the page list in order and returns the first page with this title, so a test that
  // creates several pages of the same title has to tell them apart by index.
  HelpPage* Page(const std::string& title) {
    for (LONG i = 0; i < Help().GetPageCount(); ++i)
      if (Help().GetPage(i)->title.Std() == title) return Help().GetPage(i);
    // This records a failure without leaving the test, so the caller goes on with a null page.
    ADD_FAILURE() << "no page " << title;
    return nullptr;
  }
  // A click on the page's row.
  void Select(const std::string& title) {
    // Calls the tree's selection handler directly with the page object, so the page's row may be
    // folded away at that moment.
    TreeViewCustomGui& tv = Tree(kDesignerPageTree);
    tv.functions->Select(tv.root, tv.userdata, Page(title), 0);
  }
  // Every row unfolded, as "title" indented by depth.
  std::vector<std::string> Rows() {
    // Unfolding has to come before `Refresh`, which rebuilds the rows from the `opened` flags. The
    // pages stay unfolded afterwards, so calling this also changes the tree's state.
    for (LONG i = 0; i < Help().GetPageCount(); ++i) Help().GetPage(i)->opened = 1;
    TreeViewCustomGui& tv = Tree(kDesignerPageTree);
    tv.Refresh();
    std::vector<std::string> out;
    // One blank per level: the root "Tolum" has depth 0 and no indent, while "Gas" below "Nodes"
    // has depth 2 and becomes "  Gas".
    for (const auto& r : tv.rows) out.push_back(std::string(std::size_t(r.depth), ' ') + r.name);
    return out;
  }
  int Row(const std::string& title) {
    // `Rows` unfolds and refreshes the tree first, so the returned index is valid for `tv.rows`
    // and can be handed to the drag and double-click helpers until the tree changes. A title that
    // is not in the tree gives -1.
    const auto rows = Rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].substr(rows[i].find_first_not_of(' ')) == title) return int(i);
    return -1;
  }
  std::vector<std::string> Elements() {
    TreeViewCustomGui& tv = Tree(kDesignerElementList);
    // Refreshing here raises the list's `refreshes` counter, so a test that counts refreshes has
    // to read the counter again after calling this.
    tv.Refresh();
    std::vector<std::string> out;
    for (const auto& r : tv.rows) out.push_back(r.name + (r.selected ? "*" : ""));
    return out;
  }
  // Types into an edit field; false when the field is disabled.
  bool Type(LONG id, const std::string& text) { return hostkit::TypeText(dlg, id, String(text)); }
  // Sends the command straight to the dialog without asking whether the gadget is enabled. The
  // tables rely on this: "Basic" has its Chapter button off, yet pressing it must still create
  // nothing.
  void Press(LONG id) { dlg.Command(id, BaseContainer(id)); }
  std::string Field(LONG id) { return hostkit::GadgetText(dlg, id); }
};

// Puts title, kind, parent and previous sibling into one string, so a single comparison checks the
// page's place in the tree. "-" stands for no parent or no previous sibling: "Chapter kind 0 under
// Tools after -" is a first child.
std::string Describe(const HelpPage* p) {
  if (!p) return "none";
  return p->title.Std() + " kind " + std::to_string(p->kind) + " under " + (p->up ? p->up->title.Std() : "-") +
         " after " + (p->pred ? p->pred->title.Std() : "-");
}

TEST(HelpDesigner, LayoutLoadsTheIndexAndShowsTheActivePage) {
  Designer d("layout");
  EXPECT_EQ(d.dlg.state().title, "Quarn Help Designer");
  for (LONG id : {kDesignerRevert, kDesignerSaveLayout, kDesignerSavePage, kDesignerExport, kDesignerChapter,
                  kDesignerObjectPage, kDesignerTabOpener, kDesignerColor, kDesignerEntryImageButton})
    EXPECT_NE(hostkit::FindGadget(d.dlg, id), nullptr) << id;
  EXPECT_EQ(hostkit::GadgetText(d.dlg, kDesignerCloser), "(Sub)Tab Closer");
  // The index lists ten pages; its ENDE lines close a branch and add no page.
  EXPECT_EQ(d.Help().GetPageCount(), 10);
  // The root is active: its row is selected, its fields show, the preview opened the first page.
  EXPECT_EQ(d.Tree(kDesignerPageTree).rows.at(0).name, "Tolum");
  EXPECT_TRUE(d.Tree(kDesignerPageTree).rows.at(0).selected);
  EXPECT_EQ(d.Field(kDesignerPageName), "Tolum");
  EXPECT_EQ(d.Field(kDesignerFileName), "index.html");
  // The index writes `ROOT\index.html`; the preview gets the full path with ROOT replaced by the
  // folder's help root.
  EXPECT_EQ(d.Preview().Url(), (d.folder.Root() / "index.html").string());
  EXPECT_EQ(d.Rows(), (std::vector<std::string>{"Tolum", " Start", " Nodes", "  Gas", "  Sub", "  Emitters",
                                                "   Basic", "   Shape", " Guides", " Tools"}));
  // Selecting a page shows it and its elements.
  d.Select("Gas");
  EXPECT_EQ(d.Preview().Url(), (d.folder.Root() / "nodes" / "gas.html").string());
  // The file field shows the path below the help root with forward slashes, while the preview
  // above uses the full path.
  EXPECT_EQ(d.Field(kDesignerFileName), "nodes/gas.html");
  EXPECT_EQ(d.dlg.CurrentPage(), d.Page("Gas"));
}

TEST(HelpDesigner, ReadsTheIndexOfTheHostLanguage) {
  // Both index files exist in both rounds and differ in the root's title, so reading the wrong
  // language's index shows up as the wrong title. The fixture is not used because the second index
  // and the language must be in place before the window opens.
  for (const char* language : {"DE", "US"}) {
    SCOPED_TRACE(language);
    helptest::PluginFolder folder("language");
    folder.Put(folder.Index(), "|ROOT|Help|ROOT\\index.html|\r\n");
    folder.Put(folder.path / "help" / "DE" / "manual_index.txt", "|ROOT|Hilfe|ROOT\\index.html|\r\n");
    hostimpl::SetPluginPath(Filename(folder.path));
    ASSERT_TRUE(hostimpl::SetCurrentLanguage(language));
    QuarnHelpDesigner cmd;
    cmd.Execute(nullptr);
    EXPECT_EQ(cmd.Dialog().Help()->GetFirstPage()->title.Std(), std::string(language) == "DE" ? "Hilfe" : "Help");
    cmd.Dialog().Close();
  }
  // The language is host state and would carry over into later tests.
  hostimpl::ResetLanguages();
}

TEST(HelpDesigner, PageButtonsByKindOfTheActivePage) {
  Designer d("enable");
  struct Case {
    const char* page;
    const char* enabled;  // C chapter, O object chapter, P page, T object page, I icon field
  };
  const Case cases[] = {{"Nodes", "COP"}, {"Gas", "COP"},     {"Start", "CP"},  {"Emitters", "OPTI"},
                        {"Basic", "T"},   {"Tolum", "CP"},    {"Tools", "COPI"}};
  // One window serves all rows, so this also checks that the gadgets are switched both on and off
  // as the selection moves from one kind of page to another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    d.Select(c.page);
    // Letters are appended in the fixed order C, O, P, T, I, so the expected strings must keep
    // that order: "Emitters" gives "OPTI" because only the Chapter button is off.
    std::string got;
    if (hostkit::IsEnabled(d.dlg, kDesignerChapter)) got += 'C';
    if (hostkit::IsEnabled(d.dlg, kDesignerObjectChapter)) got += 'O';
    if (hostkit::IsEnabled(d.dlg, kDesignerPage)) got += 'P';
    if (hostkit::IsEnabled(d.dlg, kDesignerObjectPage)) got += 'T';
    if (hostkit::IsEnabled(d.dlg, kDesignerIconName)) got += 'I';
    EXPECT_EQ(got, c.enabled);
  }
}

TEST(HelpDesigner, CreationTableByPageKind) {
  // `kNone` queues no popup answer; `kDismiss` queues the answer of a popup closed without a
  // choice.
  enum Popup { kNone, kChild, kNext, kDismiss };
  struct Case {
    const char* active;
    LONG button;
    Popup popup;                     // the answer queued for the insert popup
    std::optional<std::string> name; // the answer queued for the rename dialog
    const char* made;                // Describe of the new page, "none" when nothing is made
    const char* file;                // its file below the help root
  };
  // A new page is named new.html and lands in the folder of the page it was made from, so a
  // chapter placed next to "Nodes" still gets nodes/new.html. A chapter made from the root or from
  // "Start", or next to the product "Tools", becomes a product (kind 6) instead: it asks for a
  // name and gets a folder of that name. A cancelled dialog or a name such as "../out" makes
  // nothing.
  const Case cases[] = {
      {"Nodes", kDesignerChapter, kChild, {}, "Chapter kind 0 under Nodes after Emitters", "nodes/new.html"},
      {"Nodes", kDesignerChapter, kNext, {}, "Chapter kind 0 under Tolum after Nodes", "nodes/new.html"},
      {"Nodes", kDesignerChapter, kDismiss, {}, "none", ""},
      {"Gas", kDesignerChapter, kNone, {}, "Chapter kind 0 under Nodes after Gas", "nodes/new.html"},
      {"Start", kDesignerChapter, kNone, "Extras", "Extras kind 6 under Tolum after Start", "Extras/new.html"},
      {"Start", kDesignerChapter, kNone, std::nullopt, "none", ""},
      {"Start", kDesignerChapter, kNone, "../out", "none", ""},
      {"Emitters", kDesignerChapter, kNone, {}, "none", ""},
      {"Basic", kDesignerChapter, kNone, {}, "none", ""},
      {"Tolum", kDesignerChapter, kNone, "Plugins", "Plugins kind 6 under Tolum after Tools", "Plugins/new.html"},
      {"Tools", kDesignerChapter, kChild, {}, "Chapter kind 0 under Tools after -", "tools/new.html"},
      {"Tools", kDesignerChapter, kNext, "More", "More kind 6 under Tolum after Tools", "More/new.html"},
      {"Nodes", kDesignerObjectChapter, kChild, {}, "Object Chapter kind 2 under Nodes after Emitters", "nodes/new.html"},
      {"Gas", kDesignerObjectChapter, kNone, {}, "Object Chapter kind 2 under Nodes after Gas", "nodes/new.html"},
      {"Start", kDesignerObjectChapter, kNone, {}, "none", ""},
      {"Emitters", kDesignerObjectChapter, kNone, {}, "Object Chapter kind 2 under Nodes after Emitters", "nodes/new.html"},
      {"Basic", kDesignerObjectChapter, kNone, {}, "none", ""},
      {"Tolum", kDesignerObjectChapter, kNone, {}, "none", ""},
      {"Tools", kDesignerObjectChapter, kNone, {}, "Object Chapter kind 2 under Tools after -", "tools/new.html"},
      {"Nodes", kDesignerPage, kNext, {}, "Page kind 1 under Tolum after Nodes", "nodes/new.html"},
      {"Gas", kDesignerPage, kNone, {}, "Page kind 1 under Nodes after Gas", "nodes/new.html"},
      {"Emitters", kDesignerPage, kNone, {}, "Page kind 1 under Nodes after Emitters", "nodes/new.html"},
      {"Basic", kDesignerPage, kNone, {}, "none", ""},
      {"Tolum", kDesignerPage, kNone, {}, "Page kind 1 under Tolum after Tools", "new.html"},
      {"Tools", kDesignerPage, kChild, {}, "Page kind 1 under Tools after -", "tools/new.html"},
      {"Nodes", kDesignerObjectPage, kNone, {}, "none", ""},
      {"Gas", kDesignerObjectPage, kNone, {}, "none", ""},
      {"Emitters", kDesignerObjectPage, kNone, {}, "Object Page kind 3 under Emitters after Shape", "nodes/new.html"},
      {"Basic", kDesignerObjectPage, kNone, {}, "Object Page kind 3 under Emitters after Basic", "nodes/new.html"},
      {"Tolum", kDesignerObjectPage, kNone, {}, "none", ""},
      {"Tools", kDesignerObjectPage, kNone, {}, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.active) + " button " + std::to_string(c.button));
    // Each row gets its own window and folder, so a page made by one row cannot shift the siblings
    // or take the file name another row expects.
    Designer d("create");
    d.Select(c.active);
    // 900000 picks the popup's "As Child" entry and 900001 "As Next"; 0 means nothing was picked.
    if (c.popup != kNone) hostimpl::PushPopupId(c.popup == kChild ? 900000 : c.popup == kNext ? 900001 : 0);
    if (c.name) hostimpl::PushRenameAnswer(c.name);  // none queued: the rename is cancelled
    const LONG before = d.Help().GetPageCount();
    d.Press(c.button);
    // An answer still queued means the press did not open the popup or dialog this row expects,
    // even if the resulting page happens to look right.
    EXPECT_EQ(hostimpl::PendingPopupAnswers(), 0u);
    EXPECT_EQ(hostimpl::PendingAnswers(hostimpl::DialogKind::Rename), 0u);
    // Besides the page count, the active page must stay the same: a refused or cancelled creation
    // may not move the selection.
    if (std::string(c.made) == "none") {
      EXPECT_EQ(d.Help().GetPageCount(), before);
      EXPECT_EQ(d.Help().GetActivePage(), d.Page(c.active));
      continue;
    }
    ASSERT_EQ(d.Help().GetPageCount(), before + 1);
    // New pages go to the end of the page list wherever they are linked into the tree, so the last
    // page is the one just made.
    HelpPage* made = d.Help().GetLastPage();
    EXPECT_EQ(Describe(made), c.made);
    EXPECT_EQ(d.Help().GetPagePath(made, FALSE, TRUE).Std(), c.file);
    // The new page is active, shown in the tree, fields and preview.
    EXPECT_EQ(d.Help().GetActivePage(), made);
    // The active state is also a flag on the page itself, so the page that was active before has
    // to lose it.
    EXPECT_FALSE(d.Page(c.active)->active);
    EXPECT_NE(d.Row(made->title.Std()), -1);
    EXPECT_EQ(d.Field(kDesignerPageName), made->title.Std());
    EXPECT_EQ(d.Preview().Url(), made->file.GetString().Std());
    EXPECT_EQ(d.dlg.CurrentPage(), made);
    // A product's folder is created by the button press itself; nothing has been saved at this
    // point.
    if (made->kind == kHelpProduct) {
      EXPECT_TRUE(fs::is_directory(d.folder.Root() / made->title.Std()));
    }
  }
}

TEST(HelpDesigner, NewPagesNeverShareAFile) {
  Designer d("unique");
  d.folder.Put(d.folder.Root() / "nodes" / "new1.txt", "");  // a file nobody lists is not overwritten either
  // "Gas" is selected again before each press because a new page becomes the active one; this
  // keeps all three presses starting from the same page.
  d.Select("Gas");
  d.Press(kDesignerPage);
  d.Select("Gas");
  d.Press(kDesignerPage);
  d.Select("Gas");
  d.Press(kDesignerPage);
  std::vector<std::string> files;
  // The ten pages of the index fill positions 0 to 9, so the new pages start at 10. Their titles
  // are all the same, which rules out a lookup by title.
  for (LONG i = 10; i < d.Help().GetPageCount(); ++i) files.push_back(d.Help().GetPagePath(d.Help().GetPage(i), FALSE, TRUE).Std());
  // The first press finds new.html free. The second skips new1.html because new1.txt, the element
  // file of that name, already exists, and takes new2.html; the third takes new3.html.
  EXPECT_EQ(files, (std::vector<std::string>{"nodes/new.html", "nodes/new2.html", "nodes/new3.html"}));
}

TEST(HelpDesigner, ElementButtonsBuildTheChain) {
  Designer d("elements");
  d.Select("Gas");
  struct Step {
    LONG button;
    std::vector<std::string> elements;  // the list afterwards, "*" the selected one
  };
  // The steps run on the same page and build on each other, so their order matters.
  const Step steps[] = {
      {kDesignerSubtab, {}},  // nothing selected on an empty page
      {kDesignerTabOpener, {"Object Header*"}},
      {kDesignerTabOpener, {"Object Header*"}},  // only on an empty page
      {kDesignerSubtab, {"Object Header", "Subtab*"}},
      {kDesignerSubtab, {"Object Header", "Subtab", "Closer", "Subtab*"}},  // a Closer first
      {kDesignerEntry, {"Object Header", "Subtab", "Closer", "Subtab", "Entry*"}},
      {kDesignerCloser, {"Object Header", "Subtab", "Closer", "Subtab", "Entry", "Closer*"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.button);
    d.Press(s.button);
    EXPECT_EQ(d.Elements(), s.elements);
  }
  // A new element goes after the selected one, also inside the chain.
  DesignerPage* page = d.dlg.CurrentPage();
  TreeViewCustomGui& list = d.Tree(kDesignerElementList);
  // With the Object Header selected, the new Subtab goes between it and the old Subtab. No Closer
  // is added this time, because the element it follows is not a Subtab.
  list.functions->Select(list.root, list.userdata, page->GetElement(0), 0);
  d.Press(kDesignerSubtab);
  EXPECT_EQ(d.Elements(), (std::vector<std::string>{"Object Header", "Subtab*", "Subtab", "Closer", "Subtab", "Entry",
                                                    "Closer"}));
  // Element buttons by the selected element: a Subtab allows Entry and Closer only.
  EXPECT_FALSE(hostkit::IsEnabled(d.dlg, kDesignerTabOpener));
  EXPECT_FALSE(hostkit::IsEnabled(d.dlg, kDesignerSubtab));
  EXPECT_TRUE(hostkit::IsEnabled(d.dlg, kDesignerEntry));
  EXPECT_TRUE(hostkit::IsEnabled(d.dlg, kDesignerSubgroup));
  EXPECT_FALSE(hostkit::IsEnabled(d.dlg, kDesignerEntryId));
  // On a chapter every element gadget is off and empty.
  d.Select("Nodes");
  // "Nodes" is a plain chapter, so the name shown for the page before it must be cleared along
  // with the buttons.
  EXPECT_FALSE(hostkit::IsEnabled(d.dlg, kDesignerEntry));
  EXPECT_FALSE(hostkit::IsEnabled(d.dlg, kDesignerName));
  EXPECT_EQ(d.Field(kDesignerName), "");
}

TEST(HelpDesigner, FieldsEditTheSelectedElement) {
  Designer d("fields");
  d.Select("Gas");
  d.Press(kDesignerTabOpener);
  d.Press(kDesignerEntry);
  d.Type(kDesignerName, "Density");
  d.Type(kDesignerEntryId, "GAS_DENSITY");
  d.Type(kDesignerEntryImage, "density.jpg");
  EXPECT_FALSE(d.Type(kDesignerSubgroup, "ignored"));  // not a Subtab: the field is off
  d.Type(kDesignerContent, "Mass per cell.");
  // The cast relies on the Entry button having selected the element it made. The pointer is used
  // for the rest of the test, so no step below may delete that Entry.
  auto* entry = static_cast<HTMLEntry*>(d.dlg.CurrentPage()->GetSelectedElement());
  EXPECT_EQ(entry->GetName().Std(), "Density");
  EXPECT_EQ(entry->GetEntryId().Std(), "GAS_DENSITY");
  EXPECT_EQ(entry->GetImage().Std(), "density.jpg");
  EXPECT_EQ(entry->GetText().Std(), "Mass per cell.");

  // Bold, italic, colour and link wrap the clipboard's text in their tags, hence "Gas" in the
  // expected strings; the image tag uses only the name typed in its dialog.
  CopyStringToClipboard(String("Gas"));
  struct Case {
    LONG button;
    std::optional<std::string> rename;
    std::optional<Vector> colour;
    const char* appended;  // to the content, "" when cancelled
  };
  // The colour row scales its parts by 255 and cuts off the fraction: 0.5 gives 127.5 and so 127.
  // A cancelled dialog appends nothing.
  const Case cases[] = {
      {kDesignerBold, {}, {}, "<b>Gas</b>"},
      {kDesignerItalic, {}, {}, "<i>Gas</i>"},
      {kDesignerColor, {}, Vector(1, 0.5, 0), "<span style=\"color:rgb(255,127,0);\">Gas</span>"},
      {kDesignerColor, {}, std::nullopt, ""},
      {kDesignerLink, "gas.html", {},
       "<a href=\"gas.html\" onclick=\"Hide('SERVER_MINSUBSTEPS'); return true;\">Gas</a>"},
      {kDesignerLink, std::nullopt, {}, ""},
      {kDesignerImage, "grid.jpg", {}, "<img src=\"../../img/grid.jpg\" border=\"0\"\">"},
      {kDesignerImage, std::nullopt, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    // Answers are queued just for the buttons that open a dialog; an empty one stands for
    // cancelling.
    if (c.button == kDesignerLink || c.button == kDesignerImage) hostimpl::PushRenameAnswer(c.rename);
    if (c.button == kDesignerColor) hostimpl::PushColorAnswer(c.colour);
    // Read before each press because the content keeps growing: a row checks only what its own
    // button appended.
    const std::string before = d.Field(kDesignerContent);
    d.Press(c.button);
    EXPECT_EQ(d.Field(kDesignerContent), before + c.appended);
    // The Entry must receive the text along with the field, without a separate save step.
    EXPECT_EQ(entry->GetText().Std(), before + c.appended);
  }
  const auto log = hostimpl::DialogLog();
  ASSERT_GE(log.size(), 2u);
  // The last two dialogs were those of the image button, so this looks at the one answered with
  // "grid.jpg" and checks the text it was opened with.
  EXPECT_EQ(log[log.size() - 2].text, "imagename.jpg");

  // The entry image button: a chosen file's name goes into the field and the Entry.
  hostimpl::PushFileAnswer(Filename(d.folder.path / "help" / "img" / "smoke.jpg"));
  // The dialog returns a full path, but just the file name "smoke.jpg" may reach the field and the
  // Entry.
  d.Press(kDesignerEntryImageButton);
  EXPECT_EQ(d.Field(kDesignerEntryImage), "smoke.jpg");
  EXPECT_EQ(entry->GetImage().Std(), "smoke.jpg");
  EXPECT_EQ(hostimpl::DialogLog().back().text, "Select Image..");
  EXPECT_EQ(hostimpl::DialogLog().back().suffix, "jpg");
  // The clipboard is shared with the tests that follow.
  hostimpl::ClearClipboard();
}

TEST(HelpDesigner, ParameterDragsFillNameAndEntryId) {
  Designer d("dragdrop");
  d.Select("Gas");
  d.Press(kDesignerTabOpener);
  d.Press(kDesignerEntry);
  auto* entry = static_cast<HTMLEntry*>(d.dlg.CurrentPage()->GetSelectedElement());
  // A node of our own described as the host's cube: a "Size" parameter with its symbol.
  constexpr LONG kDescribed = 1391062;
  // Node types stay registered in the host, so the type is registered only if an earlier run in
  // this process has not done so.
  if (!hostimpl::FindNodeType(kDescribed)) {
    hostimpl::NodeType t;
    t.id = kDescribed;
    t.name = "Described";
    ASSERT_TRUE(hostimpl::RegisterNodeType(t));
  }
  ASSERT_TRUE(RegisterDescription(kDescribed, "Ocube"));
  BaseObject* cube = BaseObject::Alloc(kDescribed);
  const DescID size = hostkit::ParameterId(cube, "PRIM_CUBE_LEN");
  struct Step {
    const char* what;
    LONG gadget;  // 0: the drag leaves the window
    bool drop;
    const char* name;
    const char* id;       // the two fields afterwards
    const char* entryId;  // the Entry's afterwards
  };
  // The rows form one continuous drag story. Hovering changes only the fields: over the Entry ID
  // just the symbol, over the Name the parameter's name as well, and over another gadget nothing
  // new. Leaving brings back the Entry's own values. The drop is what writes to the Entry, so
  // leaving after it keeps "Size" and its symbol.
  const Step steps[] = {
      {"over the Entry ID", kDesignerEntryId, false, "Entry", "PRIM_CUBE_LEN", ""},
      {"leaving restores both", 0, false, "Entry", "", ""},
      {"over the Name", kDesignerName, false, "Size", "PRIM_CUBE_LEN", ""},
      {"over another gadget", kDesignerContent, false, "Size", "PRIM_CUBE_LEN", ""},
      {"dropped on the Name", kDesignerName, true, "Size", "PRIM_CUBE_LEN", "PRIM_CUBE_LEN"},
      {"leaving shows the Entry", 0, false, "Size", "PRIM_CUBE_LEN", "PRIM_CUBE_LEN"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (!s.gadget) {
      hostkit::DragLeave(d.dlg);
    } else if (s.drop) {
      EXPECT_TRUE(hostkit::DropParameterOn(d.dlg, cube, size, s.gadget));
    } else {
      hostkit::DragParameterOver(d.dlg, cube, size, s.gadget);
    }
    EXPECT_EQ(d.Field(kDesignerName), s.name);
    EXPECT_EQ(d.Field(kDesignerEntryId), s.id);
    EXPECT_EQ(entry->GetEntryId().Std(), s.entryId);
  }
  EXPECT_EQ(entry->GetName().Std(), "Size");
  // The element list shows an Entry by its name, so the drop also renames its row.
  EXPECT_EQ(d.Elements(), (std::vector<std::string>{"Object Header", "Size*"}));
  EXPECT_EQ(d.dlg.state().dragCursor, MOUSE_POINT_HAND);

  // A Subtab selected: the fields show the drop, the element keeps its own.
  d.Press(kDesignerSubtab);
  // The drop is accepted although the selected element is no Entry; the next two checks separate
  // what the fields show from what the element stores.
  EXPECT_TRUE(hostkit::DropParameterOn(d.dlg, cube, size, kDesignerEntryId));
  EXPECT_EQ(d.Field(kDesignerEntryId), "PRIM_CUBE_LEN");
  EXPECT_EQ(static_cast<HTMLSubTab_Opener*>(d.dlg.CurrentPage()->GetSelectedElement())->GetEntryId().Std(), "");
  hostkit::DragLeave(d.dlg);
  EXPECT_EQ(d.Field(kDesignerName), "");
  EXPECT_EQ(d.Field(kDesignerEntryId), "");
  BaseObject::Free(cube);
  // The description registered above is host state and would be seen by later tests.
  hostimpl::ResetDescriptions();
}

TEST(HelpDesigner, PageDragRules) {
  struct Case {
    const char* dragged;
    const char* onto;
    LONG mode;
  };
  // INSERT_UNDER makes the dragged page a child of the target and INSERT_AFTER its next sibling;
  // INSERT_NONE refuses the drag. The result depends on both kinds: "Sub" dropped on the chapter
  // "Guides" goes after it, while the page "Gas" goes under it.
  const Case cases[] = {
      {"Sub", "Nodes", INSERT_UNDER},      // onto its own parent
      {"Sub", "Guides", INSERT_AFTER},     // onto another chapter
      {"Sub", "Emitters", INSERT_AFTER},
      {"Sub", "Tools", INSERT_UNDER},
      {"Sub", "Gas", INSERT_NONE},
      {"Gas", "Guides", INSERT_UNDER},
      {"Gas", "Tolum", INSERT_UNDER},
      {"Gas", "Tools", INSERT_UNDER},
      {"Gas", "Emitters", INSERT_AFTER},
      {"Gas", "Start", INSERT_NONE},
      {"Gas", "Basic", INSERT_NONE},       // only object pages go onto object pages
      {"Emitters", "Guides", INSERT_UNDER},
      {"Emitters", "Emitters", INSERT_NONE},
      {"Emitters", "Tolum", INSERT_NONE},
      {"Basic", "Emitters", INSERT_UNDER},
      {"Basic", "Shape", INSERT_AFTER},
      {"Basic", "Nodes", INSERT_NONE},
      {"Nodes", "Sub", INSERT_NONE},       // into its own branch
      {"Tolum", "Guides", INSERT_NONE},    // the root and products stay
      {"Tools", "Guides", INSERT_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dragged) + " onto " + c.onto);
    // An accepted drag rearranges the tree, so each row starts from a new window.
    Designer d("drag");
    // Unfolds the tree as well, so the source and target rows can be found even inside a folded
    // branch.
    const auto before = d.Rows();
    TreeViewCustomGui& tv = d.Tree(kDesignerPageTree);
    EXPECT_EQ(hostkit::DragRow(tv, d.Row(c.dragged), d.Row(c.onto)), c.mode);
    if (c.mode == INSERT_NONE) {
      EXPECT_EQ(d.Rows(), before);
    }
    HelpPage* moved = d.Page(c.dragged);
    if (c.mode == INSERT_UNDER) {
      // `down` is the first child, so a page dropped under a target must come before the children
      // already there.
      EXPECT_EQ(d.Page(c.onto)->down, moved);
    }
    if (c.mode == INSERT_AFTER) {
      EXPECT_EQ(moved->pred, d.Page(c.onto));
    }
  }
  // A move keeps every page in the tree and in the saved index.
  Designer d("drag_save");
  EXPECT_EQ(hostkit::DragRow(d.Tree(kDesignerPageTree), d.Row("Gas"), d.Row("Guides")), INSERT_UNDER);
  EXPECT_EQ(d.Rows(), (std::vector<std::string>{"Tolum", " Start", " Nodes", "  Sub", "  Emitters", "   Basic",
                                                "   Shape", " Guides", "  Gas", " Tools"}));
  // Saving before the revert makes the index file the only source of the new position: the revert
  // reads it back, and the page is looked up again afterwards.
  d.Press(kDesignerSaveLayout);
  d.Press(kDesignerRevert);
  EXPECT_EQ(d.Page("Gas")->up, d.Page("Guides"));
  EXPECT_EQ(d.Help().GetPageCount(), 10);
}

TEST(HelpDesigner, PageTreeRenameDeleteAndPreviewLinks) {
  Designer d("tree");
  TreeViewCustomGui& tv = d.Tree(kDesignerPageTree);
  // Colours by kind; the root keeps the host's.
  GeData normal, selected;
  tv.functions->GetColors(tv.root, tv.userdata, d.Page("Emitters"), &normal, &selected);
  EXPECT_EQ(normal.GetVector(), Vector(0.9, 0.3, 0.15));
  EXPECT_EQ(selected.GetVector(), Vector(1, 1, 1));
  // A value no call has touched yet, so an unchanged type proves that `GetColors` left the root's
  // colour alone.
  GeData none;
  tv.functions->GetColors(tv.root, tv.userdata, d.Page("Tolum"), &none, &selected);
  EXPECT_EQ(none.GetType(), GeData().GetType());

  hostimpl::PushRenameAnswer(std::string("Smoke"));
  EXPECT_TRUE(hostkit::DoubleClickRow(tv, d.Row("Gas"), 0));
  // Renaming changes the title only; the page keeps its file gas.html.
  EXPECT_EQ(d.Page("Smoke")->file.GetFile().GetString().Std(), "gas.html");
  hostimpl::PushRenameAnswer(std::nullopt);
  // A cancelled rename still counts as a handled double click, and the title must stay.
  EXPECT_TRUE(hostkit::DoubleClickRow(tv, d.Row("Smoke"), 0));
  EXPECT_NE(d.Row("Smoke"), -1);

  // Links followed in the preview: the web and the page shown change nothing.
  d.Select("Smoke");
  // The page is titled "Smoke" by now, but its links still go by the file name.
  const std::string gas = (d.folder.Root() / "nodes" / "gas.html").string();
  struct Link {
    std::string url;
    const char* active;
  };
  // The rows run in order on one window. The link with an anchor names the page already shown, the
  // third row moves on to "Basic", and a missing file or a bare file name leaves "Basic" active.
  const Link links[] = {{"http://example.invalid/basic.html", "Smoke"},
                        {"file://" + gas + "#GAS_DENSITY", "Smoke"},
                        {"file://" + (d.folder.Root() / "nodes" / "basic.html").string(), "Basic"},
                        {"file://" + (d.folder.Root() / "nodes" / "missing.html").string(), "Basic"},
                        {"basic.html", "Basic"}};
  for (const Link& l : links) {
    SCOPED_TRACE(l.url);
    // The link counts as handled even when it changes no page.
    EXPECT_TRUE(hostkit::FollowLink(d.dlg, String(l.url)));
    EXPECT_EQ(d.Help().GetActivePage(), d.Page(l.active));
  }
  EXPECT_EQ(d.dlg.CurrentPage(), d.Page("Basic"));

  // The delete key: the previous sibling, else the next, else the parent takes over.
  struct Del {
    const char* active;
    const char* after;
  };
  // Each deletion changes what the next one finds. "Shape" has "Basic" before it; "Basic" is then
  // an only child, so its parent "Emitters" takes over; "Start" has no page before it and hands
  // over to "Nodes". The root is not deleted.
  const Del dels[] = {{"Shape", "Basic"}, {"Basic", "Emitters"}, {"Start", "Nodes"}, {"Tolum", "Tolum"}};
  for (const Del& x : dels) {
    SCOPED_TRACE(x.active);
    d.Select(x.active);
    d.dlg.DeletePressed(kDesignerPageTree);
    EXPECT_EQ(d.Help().GetActivePage(), d.Page(x.after));
    EXPECT_EQ(d.dlg.CurrentPage(), d.Page(x.after));
    EXPECT_EQ(d.Preview().Url(), d.Page(x.after)->file.GetString().Std());
    EXPECT_EQ(d.Field(kDesignerPageName), x.after);
  }
  // Three of the four rows delete a page, which leaves seven of the ten.
  EXPECT_EQ(d.Help().GetPageCount(), 7);
  // Deleting a chapter takes its pages; the element list moves to the page that takes over.
  d.Select("Nodes");
  d.dlg.DeletePressed(kDesignerPageTree);
  // "Nodes" goes together with "Smoke", "Sub" and "Emitters": four of the seven pages, leaving
  // three.
  EXPECT_EQ(d.Help().GetPageCount(), 3);
  EXPECT_EQ(d.Rows(), (std::vector<std::string>{"Tolum", " Guides", " Tools"}));
  EXPECT_EQ(d.Elements(), std::vector<std::string>{});
}

TEST(HelpDesigner, ElementListKeysThroughTheDialog) {
  Designer d("list");
  d.Select("Gas");
  TreeViewCustomGui& list = d.Tree(kDesignerElementList);
  // The counter only grows, so the checks below compare it with a value read just before the
  // action.
  LONG refreshes = list.refreshes;
  d.dlg.DeletePressed(kDesignerElementList);  // empty list: nothing
  EXPECT_EQ(list.refreshes, refreshes);
  d.Press(kDesignerTabOpener);
  d.Press(kDesignerEntry);
  d.Type(kDesignerName, "Density");
  hostimpl::PushRenameAnswer(std::nullopt);
  refreshes = list.refreshes;
  list.functions->DoubleClick(list.root, list.userdata, d.dlg.CurrentPage()->GetLastElement(), 0, BaseContainer());
  EXPECT_EQ(list.refreshes, refreshes + 1);  // a cancelled rename still refreshes
  EXPECT_EQ(d.Field(kDesignerName), "Density");
  d.dlg.DeletePressed(kDesignerElementList);
  // After a deletion the remaining Object Header is selected, and the name field follows it.
  EXPECT_EQ(d.Elements(), (std::vector<std::string>{"Object Header*"}));
  EXPECT_EQ(d.Field(kDesignerName), "Object Header");
  // Read again because the deletion and the `Elements` call above have refreshed the list since.
  refreshes = list.refreshes;
  d.dlg.DeletePressed(kDesignerElementList);  // the last one
  EXPECT_EQ(d.dlg.CurrentPage()->GetElementCount(), 0);
  EXPECT_EQ(list.refreshes, refreshes);  // nothing left to select, nothing refreshed
}

// All files below the plug-in folder with their bytes.
using Files = std::map<std::string, std::string>;
// Keys are paths relative to `folder`, so snapshots of two different folders can be compared.
// Directories are not recorded: an empty one added or removed goes unnoticed.
Files Snapshot(const fs::path& folder) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = helptest::PluginFolder::Get(e.path());
  return out;
}
// The files that differ, were added or went missing.
std::vector<std::string> Changed(const Files& a, const Files& b) {
  // Names come out sorted by path, first the files of `a` that differ or are missing in `b`, then
  // those found only in `b`. The expected lists in the tests depend on this order.
  std::vector<std::string> out;
  for (const auto& [name, bytes] : a)
    if (!b.count(name) || b.at(name) != bytes) out.push_back(name);
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) out.push_back(name);
  return out;
}

TEST(HelpDesigner, SaveEditRevert) {
  Designer d("save");
  d.Select("Gas");
  d.Press(kDesignerTabOpener);
  d.Press(kDesignerEntry);
  d.Type(kDesignerName, "Density");
  d.Type(kDesignerEntryId, "GAS_DENSITY");
  d.Press(kDesignerSaveLayout);
  EXPECT_EQ(d.Preview().Url(), d.dlg.CurrentUrl().Std());
  // Element files keep the anchors of the pages as the save found them: a second save settles them.
  d.Press(kDesignerRevert);
  d.Press(kDesignerSaveLayout);
  // The baseline for all comparisons below, so it is taken only after the second save.
  const auto saved = Snapshot(d.folder.path);
  EXPECT_TRUE(saved.count("help/EN/nodes/gas.txt"));
  EXPECT_NE(saved.at("help/EN/nodes/gas.html").find("<a name=\"GAS_DENSITY\""), std::string::npos);

  // Edits stay in memory until saved; revert reads the saved state back.
  d.Select("Gas");
  d.Type(kDesignerPageName, "Smoke");
  d.Press(kDesignerEntry);
  d.Press(kDesignerExport);  // pages only: the index and element files keep the saved state
  // nodes.html changes too although only "Gas" was edited: the export rewrites the chapter's page
  // along with the page below it.
  EXPECT_EQ(Changed(Snapshot(d.folder.path), saved),
            (std::vector<std::string>{"help/EN/nodes/gas.html", "help/EN/nodes/nodes.html"}));
  d.Press(kDesignerRevert);
  EXPECT_EQ(d.Help().GetPageCount(), 10);
  EXPECT_EQ(d.Help().GetActivePage(), d.Page("Gas"));
  // The Entry added after the save is gone, which shows that the elements were read from their
  // file again.
  EXPECT_EQ(d.Elements(), (std::vector<std::string>{"Object Header", "Density*"}));
  EXPECT_EQ(d.Field(kDesignerEntryId), "GAS_DENSITY");
  d.Press(kDesignerSavePage);
  // Saving the page rewrites gas.html alone, so nodes.html still holds the exported edit until the
  // full export below writes it back.
  EXPECT_EQ(Changed(Snapshot(d.folder.path), saved), std::vector<std::string>{"help/EN/nodes/nodes.html"});
  d.Press(kDesignerExport);
  EXPECT_EQ(Changed(Snapshot(d.folder.path), saved), std::vector<std::string>{});
}

// The help the build ships, as the round trip's first folder.
void CopyShippedHelp(const helptest::PluginFolder& folder) {
  // Works on a copy, so the saves in the test do not touch the shipped files themselves.
  fs::copy(PTL_SHIPPED_HELP, folder.path / "help", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// A folder the designer's own writers made, with a product and 8-bit text.
void MakeHelpFolder(const helptest::PluginFolder& folder) {
  // Opening this window points the host's plug-in path at its own folder, so a caller has to open
  // its own `Designer` afterwards, as the round trip does.
  Designer maker("maker");
  maker.Select("Emitters");
  maker.Press(kDesignerTabOpener);
  maker.Press(kDesignerSubtab);
  maker.Type(kDesignerSubgroup, "Shape");
  maker.Press(kDesignerEntry);
  maker.Type(kDesignerName, "[code]int x[/code]");
  maker.Type(kDesignerEntryId, "EMITTER_SIZE");
  // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it. The bytes are UTF-8 for two non-ASCII letters.
  maker.Type(kDesignerContent, "Gr\xc3\xb6\xc3\x9f" "e <b>in</b> cells.");
  maker.Select("Tolum");
  // A chapter made from the root becomes a product and asks for its name, so the answer is queued
  // first.
  hostimpl::PushRenameAnswer(std::string("Plugins"));
  maker.Press(kDesignerChapter);
  maker.Press(kDesignerSaveLayout);
  // The folder must be settled before it serves as a baseline: the first save writes element files
  // with the anchors from before it, and the revert and second save bring them in line.
  maker.Press(kDesignerRevert);
  maker.Press(kDesignerSaveLayout);
  fs::copy(maker.folder.path / "help", folder.path / "help",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

TEST(HelpDesigner, SaveExportRevertChangeNoByte) {
  for (auto make : {CopyShippedHelp, MakeHelpFolder}) {
    SCOPED_TRACE(make == CopyShippedHelp ? "shipped help" : "designer-made help");
    helptest::PluginFolder shipped("roundtrip");
    make(shipped);
    const auto before = Snapshot(shipped.path);
    ASSERT_TRUE(before.count("help/EN/manual_index.txt"));
    // The constructor opens the window at once, so it starts without an index; the folder is then
    // replaced and the window closed and opened again to load the copied help.
    Designer d("roundtrip_open", "");
    // Clears out the subfolders the fixture made, so the folder holds exactly what `before`
    // describes.
    fs::remove_all(d.folder.path);
    fs::copy(shipped.path, d.folder.path, fs::copy_options::recursive);
    d.dlg.Close();
    d.cmd.Execute(nullptr);
    // More than one page proves that the copied index was loaded; with an empty help, the
    // comparisons below would say little.
    ASSERT_GT(d.Help().GetPageCount(), 1);
    // The files are compared after each button, so a failure names the step that changed them. The
    // second save checks that the revert brought back everything a save writes.
    for (LONG button : {kDesignerSaveLayout, kDesignerExport, kDesignerRevert, kDesignerSavePage, kDesignerSaveLayout}) {
      SCOPED_TRACE(button);
      d.Press(button);
      EXPECT_EQ(Changed(Snapshot(d.folder.path), before), std::vector<std::string>{});
    }
  }
}

// Links planted under page names in the help folder are not written through: each refused page
// is one console line and the file the link names stays as it was.
TEST(HelpDesigner, PlantedLinksInTheHelpFolderAreNotWrittenThrough) {
  Designer d("links");
  d.Select("Gas");
  // Gives "Gas" an element, so the save has content for its element file as well as for its HTML
  // page.
  d.Press(kDesignerTabOpener);
  const fs::path outside = d.folder.path / "outside.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // links are made.
  std::ofstream(outside) << "outside";
  for (const char* page : {"nodes/gas.html", "nodes/gas.txt"}) {
    // Creating a link fails when the name is taken, so an existing file goes first; removing a
    // file that is not there is no error.
    fs::remove(d.folder.Root() / page);
    fs::create_symlink(outside, d.folder.Root() / page);
  }
  // Drops what opening the window and editing logged, so the count below covers the save and the
  // export alone.
  hostimpl::ClearLogs();
  d.Press(kDesignerSaveLayout);
  d.Press(kDesignerExport);
  EXPECT_EQ(hostkit::ReadFileBytes(outside), "outside");
  int lines = 0;
  // Counts a line only if it starts with the refusal text and also gives the symbolic link as its
  // reason.
  for (const std::string& l : hostimpl::ConsoleLines())
    lines += l.rfind("Help page not written: ", 0) == 0 && l.find("symbolic link") != std::string::npos ? 1 : 0;
  // At least one line for each of the two links. It is a lower bound because the save and the
  // export may both refuse the same page.
  EXPECT_GE(lines, 2);
  // The link itself must still be there: replacing it with a regular file would also leave the
  // outside file unchanged, and the check above would not notice.
  EXPECT_TRUE(fs::is_symlink(d.folder.Root() / "nodes/gas.html"));
}

}  // namespace
