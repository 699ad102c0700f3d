#include "help/help_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "host/dialogs.h"
#include "host/file_system.h"
#include "hostkit/gui_kit.h"
#include "hostkit/tree_view_kit.h"

namespace {

using namespace QUARN_GLOBAL;
using helptest::PluginFolder;
namespace fs = std::filesystem;

// A plug-in folder with a small English help: a root holding a chapter with a page and a movie link.
struct HelpFolder : PluginFolder {
  explicit HelpFolder(const std::string& name) : PluginFolder(name) {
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
    hostimpl::SetPluginPath(Filename(path));
  }
  ~HelpFolder() { hostimpl::SetPluginPath(Filename()); }
  std::string Page(const std::string& rel) const { return (Root() / rel).string(); }
};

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
  EXPECT_FALSE(hostkit::IsEnabled(dlg, QuarnHelpDialog::ID_DROP_FIELD));
  EXPECT_EQ(hostkit::GadgetText(dlg, QuarnHelpDialog::ID_DROP_FIELD), kDropFieldPrompt);
  EXPECT_EQ(dlg.ColumnWeights().GetLong(1), 25);
  EXPECT_EQ(dlg.ColumnWeights().GetLong(2), 75);
  TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
  HtmlViewerCustomGui* viewer = hostkit::FindHtmlViewer(dlg);
  ASSERT_TRUE(tv && viewer);
  EXPECT_EQ(viewer->Url(), folder.Page("index.html"));
  EXPECT_EQ(dlg.Link().currentPage.Std(), folder.Page("index.html"));
  ASSERT_TRUE(hostkit::OpenRow(*tv, 0, true));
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
  EXPECT_TRUE(dlg.Help().GetActivePage()->kind == kHelpLink);
  hostimpl::ClearExecutedFiles();

  // A second layout reads the index again into an empty help system: no row twice.
  ASSERT_TRUE(dlg.Close());
  ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
  EXPECT_EQ(dlg.Help().GetPageCount(), 4);
  tv = hostkit::FindTreeView(dlg);
  ASSERT_TRUE(tv);
  EXPECT_EQ(RowNames(*tv), std::vector<std::string>{"Tolum"});
  dlg.Close();
}

TEST(QuarnHelpDialog, AnIndexWithoutPagesShowsNothing) {
  HelpFolder folder("dialog_empty");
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
  const std::string gas = "file://" + folder.Page("nodes/gas.html");
  struct Case {
    const char* what;
    std::string address;
    const char* active;  // title of the active page afterwards
    bool moved;          // the current page became the address
  };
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
    QuarnHelpDialog dlg;
    ASSERT_TRUE(dlg.Open(DLG_TYPE_ASYNC, ID_QUARN_HELP));
    TreeViewCustomGui* tv = hostkit::FindTreeView(dlg);
    const LONG refreshes = tv->refreshes;
    QuarnHelpDialog::OnViewerLink(const_cast<HelpLinkRecord*>(&dlg.Link()), String(c.address));
    EXPECT_EQ(GetElementName(dlg.Help().GetActivePage()).Std(), c.active);
    EXPECT_EQ(dlg.Link().currentPage.Std(), c.moved ? c.address : folder.Page("index.html"));
    EXPECT_EQ(hostkit::FindHtmlViewer(dlg)->loaded.size(), 1u);  // the viewer follows by itself
    if (c.moved) {
      EXPECT_GT(tv->refreshes, refreshes);
      EXPECT_EQ(RowNames(*tv), (std::vector<std::string>{"Tolum", " Nodes", "  Gas", "  Movie"}));  // revealed
      EXPECT_TRUE(tv->rows[2].selected);
      EXPECT_FALSE(tv->rows[0].selected);
    }
    dlg.Close();
  }
  QuarnHelpDialog::OnViewerLink(nullptr, String(gas));  // no record: nothing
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
  command.Dialog().Close();

  fs::remove(folder.Index());
  EXPECT_TRUE(command.Execute(nullptr));
  EXPECT_FALSE(command.Dialog().IsOpen());
  ASSERT_EQ(hostimpl::DialogLog().size(), 1u);
  EXPECT_EQ(hostimpl::DialogLog()[0].text, kDocumentationNotFound);
  hostimpl::ClearDialogs();
}

}  // namespace
