/*
 * Tests the help dialog and its command against small help folders written to disk for each test.
 * HelpFolder points the host's plug-in path at such a folder, so it has to exist before a dialog
 * is constructed. The tests then act through the hostkit helpers, selecting rows, following links
 * and dragging parameters, and compare the viewer's URL, the tree's rows and the dialog's
 * currentPage. Languages, descriptions and the plug-in path are host-wide state, which the tests
 * or their fixtures put back at the end.
 */
#include "help/help_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/help_paths.h"
#include "help/help_test_folder.h"
#include "host/base_object.h"
#include "host/description.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "host/language.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/gui_kit.h"
#include "hostkit/tree_view_kit.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;
namespace fs = std::filesystem;

// A plug-in folder with a small English help: a root holding a chapter with a page and a movie link.
struct HelpFolder : PluginFolder {
  explicit HelpFolder(const std::string& name) : PluginFolder(name) {
    // Tabs show the nesting and an ENDE line closes a level. "ROOT\\" stands for Root() and
    // "MOVS\\" for help/mov, which is why the movie is written there further down. The index holds
    // four entries: root, chapter, page and link.
    Put(Index(),
        "|ROOT|Tolum|ROOT\\index.html|\r\n"
        "\t|CHAP|Nodes|ROOT\\nodes\\nodes.html|\r\n"
        "\t\t|PAGE|Gas|ROOT\\nodes\\gas.html|\r\n"
        "\t\t|LINK|Movie|MOVS\\intro.mp4|\r\n"
        "\t|ENDE\r\n"
        "|ENDE\r\n");
    Put(Root() / "index.html", "<html><a href=\"nodes/gas.html\">gas</a></html>\n");
    Put(Root() / "nodes" / "nodes.html", "<html></html>\n");
    Put(Root() / "nodes" / "gas.html", "<a name=\"TLFLUID_DENSITY\"></a>\n<a name=\"TLFLUID_SIZE\"></a>\n");
    Put(path / "help" / "mov" / "intro.mp4", "movie");
    // Comes last, when the files are in place. QuarnHelpDialog reads the plug-in path in its
    // constructor and again for each layout.
    hostimpl::SetPluginPath(Filename(path));
  }
  ~HelpFolder() { hostimpl::SetPluginPath(Filename()); }
  std::string Page(const std::string& rel) const { return (Root() / rel).string(); }
};

// Each level of depth becomes one leading space, so "  Gas" is a row at depth 2. One comparison
// then covers order, nesting and names.
std::vector<std::string> RowNames(const TreeViewCustomGui& tv) {
  std::vector<std::string> out;
  for (const auto& row : tv.rows) out.push_back(std::string(std::size_t(row.depth), ' ') + row.name);
  return out;
}

TEST(QuarnHelpDialog, LayoutShowsTheTreeAndTheFirstPage) {
  HelpFolder folder("dialog_layout");
  QuarnHelpDialog dlg;
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP, -1, -1, 900, 600));
  EXPECT_EQ(dlg.state().title, "Quarn Help");
  // The field is disabled for typing, yet the drop test below shows that it still receives drags.
  EXPECT_FALSE(hostkit::IsEnabled(dlg, QuarnHelpDialog::ID_DROP_FIELD));
  EXPECT_EQ(hostkit::GadgetText(dlg, QuarnHelpDialog::ID_DROP_FIELD), kDropFieldPrompt);
  BaseContainer weights;
  ASSERT_TRUE(dlg.GroupWeightsSave(QuarnHelpDialog::ID_COLUMNS, weights));
  EXPECT_EQ(std::vector<LONG>({weights.GetLong(0), weights.GetLong(1), weights.GetLong(2)}),
            std::vector<LONG>({2, 25, 75}));
  TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
  HtmlViewerCustomGui* viewer = hostkit::FindHtmlViewer(dlg);
  ASSERT_TRUE(tv && viewer);
  EXPECT_EQ(viewer->Url(), folder.Page("index.html"));
  EXPECT_EQ(dlg.Link().currentPage.Std(), folder.Page("index.html"));
  ASSERT_TRUE(hostkit::OpenRow(*tv, 0, true));
  // RowNamed can find "Nodes" only after the root row has been opened, so the rows have to be
  // opened from the top down.
  ASSERT_TRUE(hostkit::OpenRow(*tv, hostkit::RowNamed(*tv, "Nodes"), true));
  EXPECT_EQ(RowNames(*tv), (std::vector<std::string>{"Tolum", " Nodes", "  Gas", "  Movie"}));

  // A page row goes to the viewer; the link row opens its movie outside and leaves the viewer.
  hostimpl::ClearExecutedFiles();
  ASSERT_TRUE(hostkit::SelectRow(*tv, hostkit::RowNamed(*tv, "Gas")));
  EXPECT_EQ(viewer->Url(), folder.Page("nodes/gas.html"));
  ASSERT_TRUE(hostkit::SelectRow(*tv, hostkit::RowNamed(*tv, "Movie")));
  EXPECT_EQ(viewer->Url(), folder.Page("nodes/gas.html"));
  EXPECT_EQ(dlg.Link().currentPage.Std(), folder.Page("nodes/gas.html"));
  EXPECT_EQ(hostimpl::ExecutedFiles(), std::vector<std::string>{(folder.path / "help" / "mov" / "intro.mp4").string()});
  // The link row becomes the active page although currentPage and the viewer stay at Gas, so the
  // active page and the shown page can differ.
  EXPECT_TRUE(dlg.Help().GetActivePage()->kind == kHelpLink);
  hostimpl::ClearExecutedFiles();

  // A second layout reads the index again into an empty help system: no row twice.
  ASSERT_TRUE(dlg.Close());
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
  // Four is one reading of the index; pages kept from the first layout would make it eight.
  EXPECT_EQ(dlg.Help().GetPageCount(), 4);
  // The tree is looked up again because the earlier pointer belongs to the closed layout.
  tv = hostkit::FindTreeView(dlg);
  ASSERT_TRUE(tv);
  EXPECT_EQ(RowNames(*tv), std::vector<std::string>{"Tolum"});
  dlg.Close();
}

TEST(QuarnHelpDialog, AnIndexWithoutPagesShowsNothing) {
  HelpFolder folder("dialog_empty");
  // The index still opens, so this covers a readable file without entries, not a missing one.
  // GetFirstPage then has nothing to give and InitValues loads no URL.
  folder.Put(folder.Index(), "\r\n\r\n");
  QuarnHelpDialog dlg;
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
  EXPECT_TRUE(hostkit::FindHtmlViewer(dlg)->loaded.empty());
  EXPECT_TRUE(hostkit::FindTreeView(dlg)->rows.empty());
  dlg.Close();
}

// Links followed in the viewer: only a link to another help page moves the tree's selection.
TEST(QuarnHelpDialog, ViewerLinksSelectTheLinkedPage) {
  HelpFolder folder("dialog_links");
  // The viewer reports addresses as URLs, while the pages store plain paths; the lookup has to
  // work from the file name alone.
  const std::string gas = "file://" + folder.Page("nodes/gas.html");
  struct Case {
    const char* what;
    std::string address;
    const char* active;  // title of the active page afterwards
    bool moved;          // the current page became the address
  };
  // The cases that stay on "Tolum" leave OnViewerLink at different points. The web address ends in
  // gas.html, so only the "http" test keeps it from selecting Gas. The top anchor contains the
  // current "index.html", liquid.html is not found in the index, and the last three give no linked
  // file name.
  const std::vector<Case> cases = {
      {"another page", gas + "#TLFLUID_SIZE", "Gas", true},
      {"an anchor in the shown page", "file://" + folder.Page("index.html") + "#top", "Tolum", false},
      {"a web page", "http://www.example.org/nodes/gas.html", "Tolum", false},
      {"a page outside the index", "file://" + folder.Page("nodes/liquid.html"), "Tolum", false},
      {"no folder", "gas.html", "Tolum", false},
      {"no html", "file://" + folder.Page("nodes/gas.htm"), "Tolum", false},
      {"html before the last slash", "file:///html/gas", "Tolum", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new dialog for each case, because currentPage and the active page would carry over and
    // change which test in OnViewerLink applies.
    QuarnHelpDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
    TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
    // Loading the index already refreshed the tree, so only an increase from here counts.
    const LONG refreshes = tv->refreshes;
    ASSERT_TRUE(hostkit::FollowLink(dlg, String(c.address)));
    EXPECT_EQ(GetElementName(dlg.Help().GetActivePage()).Std(), c.active);
    EXPECT_EQ(dlg.Link().currentPage.Std(), c.moved ? c.address : folder.Page("index.html"));
    // One load is the first page from InitValues, the other is the followed link. A third would
    // mean that OnViewerLink loaded the page again.
    EXPECT_EQ(hostkit::FindHtmlViewer(dlg)->loaded.size(), 2u);  // the viewer followed by itself
    if (c.moved) {
      EXPECT_GT(tv->refreshes, refreshes);
      EXPECT_EQ(tv->shown, dlg.Help().GetActivePage());
      EXPECT_EQ(RowNames(*tv), (std::vector<std::string>{"Tolum", " Nodes", "  Gas", "  Movie"}));  // revealed
      EXPECT_TRUE(tv->rows[2].selected);
      EXPECT_FALSE(tv->rows[0].selected);
    }
    dlg.Close();
  }
  QuarnHelpDialog::OnViewerLink(nullptr, String(gas));  // no record: nothing
}

// The German index only for a German host that has one.
TEST(QuarnHelpDialog, TheIndexFollowsTheHostLanguage) {
  // "shown" is the folder expected for the index, the first page and the help root alike. English
  // is the fallback for German without an index and for French, even when a German index exists.
  struct Case {
    const char* language;
    bool german;  // a German index exists
    const char* shown;  // folder of the first page shown
  };
  const Case cases[] = {
      {"DE", true, "DE"},
      {"DE", false, "EN"},
      {"US", true, "EN"},
      {"FR", true, "EN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.german ? " with" : " without") + " a German index");
    // Each case starts from its own folder object, and the German files are added only where the
    // case asks for them.
    HelpFolder folder("dialog_language");
    if (c.german) {
      folder.Put(folder.path / "help" / "DE" / "manual_index.txt", "|ROOT|Tolum|ROOT\\index.html|\r\n");
      folder.Put(folder.path / "help" / "DE" / "index.html", "<html></html>\n");
    }
    hostimpl::SetLanguages({{"US", "English"}, {"DE", "Deutsch"}, {"FR", "Francais"}}, 0);
    ASSERT_TRUE(hostimpl::SetCurrentLanguage(c.language));
    EXPECT_EQ(GetHostLanguageCode().Std(), c.language);
    const fs::path index = folder.path / "help" / c.shown / "manual_index.txt";
    EXPECT_EQ(GetHelpIndexPath().Path(), index);
    // Constructed after the language is set, because the constructor already takes the index path
    // from it.
    QuarnHelpDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
    EXPECT_EQ(hostkit::FindHtmlViewer(dlg)->Url(), (index.parent_path() / "index.html").string());
    EXPECT_EQ(dlg.Help().GetRootFolder().Path(), index.parent_path());
    dlg.Close();
  }
  hostimpl::SetLanguages({{"US", "English"}, {"FR", "Francais"}}, -1);
  EXPECT_EQ(GetHostLanguageCode().Std(), "FR");  // none current: the last one read
  hostimpl::SetLanguages({}, 0);
  EXPECT_EQ(GetHostLanguageCode().Std(), "US");
  // The language list is shared by the whole process, so later tests would otherwise run with the
  // empty one.
  hostimpl::ResetLanguages();
}

// The gas container's description, from the plug-in's own resources.
struct GasNode {
  static constexpr LONG kGas = 1300002;
  GasNode() {
    // Three levels above the test data folder lies the folder used as the resource root: "a/b/c/d"
    // gives "a".
    const fs::path root = fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
    EXPECT_TRUE(res.Init(Filename(root)));
    EXPECT_TRUE(RegisterDescription(kGas, "tl_fluid", &res));
    hostimpl::NodeType type;  // no plug-in data: the registered description is the node's
    type.id = kGas;
    type.name = "Gaseous Dynamics";
    EXPECT_TRUE(hostimpl::RegisterNodeType(type));
    node = BaseObject::Alloc(kGas);
  }
  ~GasNode() {
    // The node is freed while its resources and description are still there; they are released
    // after it.
    BaseObject::Free(node);
    res.Free();
    hostimpl::ResetDescriptions();
  }
  // Members are constructed before the constructor body and destroyed after the destructor body,
  // so this scope spans both the type's registration and the freeing of the node.
  hostkit::NodeTypeScope types{kGas};
  GeResource res;
  BaseObject* node = nullptr;
};

// A parameter dragged over the field shows its name; dropped, the first page (in list order) with
// its symbol as an anchor shows, scrolled there; leaving empties the field.
TEST(QuarnHelpDialog, ADroppedParameterShowsItsPage) {
  HelpFolder folder("dialog_drop");
  // Puts TLFLUID_MARGIN into the root page, which is first in the list. TLFLUID_DENSITY is only in
  // gas.html and TLFLUID_FORCES in no page, which gives the cases below their different results.
  folder.Put(folder.Root() / "index.html", "<a name=\"TLFLUID_MARGIN\"></a>\n");
  GasNode gas;
  ASSERT_TRUE(gas.node);
  QuarnHelpDialog dlg;
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
  HtmlViewerCustomGui* viewer = hostkit::FindHtmlViewer(dlg);
  const LONG field = QuarnHelpDialog::ID_DROP_FIELD;
  const DescID density = hostkit::ParameterId(gas.node, "TLFLUID_DENSITY");
  const DescID margin = hostkit::ParameterId(gas.node, "TLFLUID_MARGIN");
  const DescID forces = hostkit::ParameterId(gas.node, "TLFLUID_FORCES");
  ASSERT_EQ(density[0].id, 1001);

  // A drag that has not finished shows the name but must not load a page; the single load counted
  // below is the first page from InitValues.
  EXPECT_EQ(hostkit::DragParameterOver(dlg, gas.node, density, field), TRUE);
  EXPECT_EQ(hostkit::GadgetText(dlg, field), "Density [kg/m3]");
  EXPECT_EQ(dlg.state().dragCursor, MOUSE_POINT_HAND);
  EXPECT_EQ(viewer->loaded.size(), 1u) << "only a drop loads";
  EXPECT_EQ(hostkit::DragLeave(dlg), 0);
  EXPECT_EQ(hostkit::GadgetText(dlg, field), "");

  struct Case {
    const char* what;
    DescID param;
    std::string shown;  // the viewer afterwards
  };
  const std::string first = folder.Page("index.html");
  // The last two cases both leave the viewer alone, for different reasons: TLFLUID_FORCES is a
  // real parameter without an anchor, while 987654 has no description entry, so not even the
  // field's text changes.
  const std::vector<Case> cases = {
      {"an anchor of a page", density, folder.Page("nodes/gas.html") + "#TLFLUID_DENSITY"},
      {"the first page holding it", margin, first + "#TLFLUID_MARGIN"},
      {"an anchor of no page", forces, first},
      {"no such parameter", DescID(DescLevel(987654)), first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Brings the viewer back to a known page, so that "unchanged" can be told from the result of
    // the previous case.
    viewer->SetUrl(String(first));
    const LONG redraws = viewer->redraws;
    dlg.SetString(field, "before");
    EXPECT_EQ(hostkit::DropParameterOn(dlg, gas.node, c.param, field), TRUE);
    EXPECT_EQ(viewer->Url(), c.shown);
    // ShowAnchor redraws only when it finds a page. The margin case counts too, since its URL
    // differs from the first page by the anchor.
    EXPECT_EQ(viewer->redraws, redraws + (c.shown != first ? 1 : 0));
    if (c.shown != first) {
      // currentPage is kept without the anchor, so the expected value is cut at "#".
      EXPECT_EQ(dlg.Link().currentPage.Std(), c.shown.substr(0, c.shown.find('#')));
    }
    if (c.param[0].id == 987654) {
      EXPECT_EQ(hostkit::GadgetText(dlg, field), "before");
    }
  }
  // Beside the field, the host's default; something other than a parameter is refused there.
  viewer->SetUrl(String(first));
  EXPECT_EQ(hostkit::DropParameterOn(dlg, gas.node, density, QuarnHelpDialog::ID_DROP_LABEL), 0);
  EXPECT_EQ(viewer->Url(), first);
  int other = 0;
  EXPECT_EQ(hostkit::SendDrag(dlg, 1, &other, hostkit::DragPoint{field}, true), TRUE);
  EXPECT_EQ(viewer->Url(), first);
  dlg.Close();
}

TEST(QuarnHelp, OpensTheDialogOrSaysTheDocumentationIsMissing) {
  HelpFolder folder("command");
  QuarnHelp command;
  hostimpl::ClearDialogs();
  EXPECT_TRUE(command.Execute(nullptr));
  EXPECT_TRUE(command.Dialog().IsOpen());
  EXPECT_EQ(command.Dialog().state().type, DLG_TYPE_ASYNC);
  EXPECT_EQ(command.Dialog().state().pluginid, ID_QUARN_HELP);
  EXPECT_EQ(command.Dialog().state().width, 900);
  EXPECT_EQ(command.Dialog().state().height, 600);
  EXPECT_TRUE(hostimpl::DialogLog().empty());
  // Closed here so that IsOpen below can show that the second Execute opened nothing.
  command.Dialog().Close();

  // The same command object is used again: Execute has to notice the missing index at the time of
  // the call, and it still returns TRUE.
  fs::remove(folder.Index());
  EXPECT_TRUE(command.Execute(nullptr));
  EXPECT_FALSE(command.Dialog().IsOpen());
  ASSERT_EQ(hostimpl::DialogLog().size(), 1u);
  EXPECT_EQ(hostimpl::DialogLog()[0].text, kDocumentationNotFound);
  hostimpl::ClearDialogs();
}

}  // namespace
