#include "help/help_navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace QUARN_GLOBAL;

std::vector<std::string> Flatten(HelpSystem& help, HelpNavigation& nav) {
  TreeViewCustomGui tv;
  BaseContainer layout;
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
  EXPECT_TRUE(Flatten(help, nav).empty());
  HelpPage* intro = help.AddPage("Intro");
  HelpPage* nodes = help.AddPage("Nodes");
  help.AddPage("Gas", nodes);
  HelpPage* liquid = help.AddPage("Liquid", nodes);
  intro->active = 1;
  EXPECT_EQ(Flatten(help, nav), (std::vector<std::string>{"Intro*", "Nodes"}));
  nav.Open(&help, nullptr, nodes, TRUE);
  EXPECT_EQ(Flatten(help, nav), (std::vector<std::string>{"Intro*", "Nodes", " Gas", " Liquid"}));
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
  DrawInfo info{&cell, 0, 0, 20, 20};
  nav.DrawCell(nullptr, nullptr, nullptr, kHelpColumnIcon, &info, GeData());
  EXPECT_TRUE(cell.ops.empty());
  HelpSystem help;
  nav.DrawCell(&help, nullptr, nullptr, kHelpColumnIcon, &info, GeData());
  ASSERT_EQ(cell.ops.size(), 1u);  // a null page: the pen only
  EXPECT_EQ(cell.ops[0].id, COLOR_BG);
  BaseContainer bc;
  bc.SetLong(1, 2);
  nav.ClearContainer(nullptr, nullptr, nullptr, 0, &bc);
  EXPECT_EQ(bc.GetCount(), 0);
  EXPECT_EQ(nav.Unused(), 0);
}

}  // namespace
