/*
 * Drives the navigation through a real tree view and by direct calls, against help systems built
 * in memory with AddPage. The first test flattens the visible rows to strings and compares them
 * before and after a page is opened. The second passes nulls to the callbacks. The last runs
 * Select through a table of page kinds and checks the active marks, the viewer, the link record
 * and the files handed to the operating system, then repeats it without a root and without a link
 * record.
 */
#include "help/help_navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "help/help_test_folder.h"
#include "host/file_system.h"

namespace {

using namespace QUARN_GLOBAL;

// Renders the tree as text: one space per depth level, the title, and an asterisk when selected,
// so an unselected "Gas" below "Nodes" reads " Gas".
std::vector<std::string> Flatten(HelpSystem& help, HelpNavigation& nav) {
  TreeViewCustomGui tv;
  BaseContainer layout;
  // Cell 0 becomes the tree column and cell 1 the icon column, which is why the loop below looks
  // at cells[1].
  layout.SetLong(0x74726565, LV_TREE);
  layout.SetLong(kHelpColumnIcon, LV_USER);
  EXPECT_TRUE(tv.SetLayout(2, layout));
  tv.SetRoot(&help, &nav, nullptr);
  tv.Refresh();
  std::vector<std::string> out;
  for (const auto& row : tv.rows) {
    out.push_back(std::string(std::size_t(row.depth), ' ') + row.name + (row.selected ? "*" : ""));
    for (const auto& op : row.cells[1].ops) EXPECT_EQ(op.kind, CanvasOp::PenId);  // the icon stays blank
  }
  return out;
}

TEST(HelpNavigation, PagesBecomeRowsThroughTheirLinks) {
  HelpSystem help;
  HelpNavigation nav;
  // A help without pages has no first page, so the tree has no rows.
  EXPECT_TRUE(Flatten(help, nav).empty());
  HelpPage* intro = help.AddPage("Intro");
  HelpPage* nodes = help.AddPage("Nodes");
  help.AddPage("Gas", nodes);
  HelpPage* liquid = help.AddPage("Liquid", nodes);
  intro->active = 1;
  // "Nodes" is still closed, so its two children are linked but not listed.
  EXPECT_EQ(Flatten(help, nav), (std::vector<std::string>{"Intro*", "Nodes"}));
  nav.Open(&help, nullptr, nodes, TRUE);
  EXPECT_EQ(Flatten(help, nav), (std::vector<std::string>{"Intro*", "Nodes", " Gas", " Liquid"}));
  // Siblings link backwards as well: "Gas" was added first and is therefore both the first child
  // and the predecessor of "Liquid".
  EXPECT_EQ(nav.GetPred(&help, nullptr, liquid), nodes->down);
  EXPECT_EQ(nav.GetDragType(&help, nullptr, liquid), -1);
}

TEST(HelpNavigation, NullsAnswerNothing) {
  HelpNavigation nav;
  EXPECT_EQ(nav.GetFirst(nullptr, nullptr), nullptr);
  EXPECT_EQ(nav.GetDown(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(nav.GetNext(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(nav.GetPred(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(nav.GetId(nullptr, nullptr, nullptr), 0);
  nav.Open(nullptr, nullptr, nullptr, TRUE);
  EXPECT_FALSE(nav.IsSelected(nullptr, nullptr, nullptr));
  EXPECT_FALSE(nav.IsOpened(nullptr, nullptr, nullptr));
  EXPECT_EQ(nav.GetName(nullptr, nullptr, nullptr).Std(), "");
  TreeViewCanvas cell;
  // The cell is larger than 16 by 16 and has a canvas, so the null root alone stops the drawing.
  DrawInfo info{&cell, 0, 0, 20, 20};
  nav.DrawCell(nullptr, nullptr, nullptr, kHelpColumnIcon, &info, GeData());
  EXPECT_TRUE(cell.ops.empty());
  HelpSystem help;
  nav.DrawCell(&help, nullptr, nullptr, kHelpColumnIcon, &info, GeData());
  ASSERT_EQ(cell.ops.size(), 1u);  // a null page: the pen only
  EXPECT_EQ(cell.ops[0].id, COLOR_BG);
  BaseContainer bc;
  // One entry goes in first, so that a count of 0 afterwards proves the container was emptied.
  bc.SetLong(1, 2);
  nav.ClearContainer(nullptr, nullptr, nullptr, 0, &bc);
  EXPECT_EQ(bc.GetCount(), 0);
  EXPECT_EQ(nav.Unused(), 0);
}

// Selecting a row of the help tree activates its page; the link record's viewer shows it, except
// for a link page, whose existing file opens outside the host.
TEST(HelpNavigation, SelectActivatesAndShowsThePage) {
  helptest::PluginFolder folder("select");
  // Just outside.pdf is written here; the intro path needs no file, since Select passes an
  // ordinary page to the viewer without checking that it exists.
  folder.Put(folder.Root() / "outside.pdf", "%PDF");
  const std::string intro = (folder.Root() / "intro.html").string();
  const std::string outside = (folder.Root() / "outside.pdf").string();
  const std::string gone = (folder.Root() / "gone.pdf").string();
  struct Case {
    const char* what;
    LONG kind;
    std::string file;
    std::string shown;      // the viewer afterwards
    std::string executed;   // handed to the operating system, empty for none
  };
  const std::vector<Case> cases = {
      {"a page goes to the viewer", kHelpPage, intro, intro, ""},
      {"a link page opens outside", kHelpLink, outside, "start.html", outside},
      {"a link page without its file only activates", kHelpLink, gone, "start.html", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record of executed files outlives a case, so without this the link case would show up in
    // the next one.
    hostimpl::ClearExecutedFiles();
    HelpSystem help;
    HelpPage* first = help.AddPage("First");
    HelpPage* page = help.AddPage("Target");
    page->kind = c.kind;
    page->file = Filename(String(c.file));
    help.SetActivePage(first->id);
    // SetActivePage sets no mark on the page it is given, so the test sets it by hand to see it
    // cleared later.
    first->active = 1;
    HtmlViewerCustomGui viewer;
    // A known starting address makes an untouched viewer recognisable in the two link cases.
    viewer.SetUrl("start.html");
    HelpLinkRecord link{&viewer, String("start.html"), nullptr, &help};
    HelpNavigation nav;
    nav.Select(&help, &link, page, 0);
    EXPECT_EQ(help.GetActivePage(), page);
    EXPECT_TRUE(page->active);
    EXPECT_FALSE(first->active);
    EXPECT_EQ(viewer.Url(), c.shown);
    EXPECT_EQ(link.currentPage.Std(), c.shown);
    EXPECT_EQ(hostimpl::ExecutedFiles(), c.executed.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{c.executed});
  }
  hostimpl::ClearExecutedFiles();
  HelpSystem help;
  HelpPage* page = help.AddPage("Alone");
  HelpNavigation nav;
  nav.Select(nullptr, nullptr, page, 0);  // no help system: nothing
  EXPECT_FALSE(page->active);
  nav.Select(&help, nullptr, page, 0);  // before the layout: no link record yet
  EXPECT_TRUE(page->active);
}

}  // namespace
