/*
 * Calls the element list's functions directly, as a tree view would, and checks the rows, the page
 * and how often the list and the fields were updated. ElementList wires a page, a list and a
 * counting dialog together; rename answers are queued before the dialog asks for them.
 */
#include "help/page_navigation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/dialogs.h"

namespace {

using namespace QUARN_GLOBAL;

// Counts the updates, so a test can tell one call from none or two.
struct FieldsSpy : DesignerElementFields {
  int updates = 0;
  void UpdateElementGadgets() override { ++updates; }
};

// A designer page with named text elements and its element list, as the designer wires them.
struct ElementList {
  // The link and the tree view hold the addresses of these members, so a copy of the struct would
  // still point to the members of the first one.
  DesignerPage page;
  PageNavigation nav;
  FieldsSpy fields;
  TreeViewCustomGui tv;
  DesignerElementLink link{&fields, &tv};

  explicit ElementList(const std::vector<std::string>& names) {
    for (const auto& n : names) page.CreateElement(kElementText, TRUE, TRUE)->SetName(String(n));
    BaseContainer layout;
    layout.SetLong(0x74726565, LV_TREE);
    EXPECT_TRUE(tv.SetLayout(1, layout));
    tv.SetRoot(&page, &nav, &link);
  }
  // Rows as the list shows them; "*" marks the selected one.
  std::vector<std::string> Rows() {
    // Reads the rows through a second view on the same page, because refreshing the list under
    // test would change the refresh count that the tests compare.
    TreeViewCustomGui probe;
    BaseContainer layout;
    layout.SetLong(0x74726565, LV_TREE);
    EXPECT_TRUE(probe.SetLayout(1, layout));
    probe.SetRoot(&page, &nav, &link);
    probe.Refresh();
    std::vector<std::string> out;
    for (const auto& row : probe.rows) {
      EXPECT_EQ(row.depth, 0);
      out.push_back(row.name + (row.selected ? "*" : ""));
    }
    return out;
  }
};

TEST(PageNavigation, ListsElementsFlatInPageOrderAndSelectsByClick) {
  ElementList list({"a", "b", "c"});
  EXPECT_EQ(list.Rows(), (std::vector<std::string>{"a", "b", "c"}));
  HTMLElement* c = list.page.GetLastElement();
  list.nav.Select(&list.page, &list.link, c, 0);
  EXPECT_EQ(list.Rows(), (std::vector<std::string>{"a", "b", "c*"}));
  EXPECT_EQ(list.page.GetSelectedElement(), c);
  EXPECT_EQ(list.fields.updates, 1);
  EXPECT_EQ(list.nav.GetPred(&list.page, &list.link, c), list.page.GetElement(1));

  // Elements are neither dragged nor dropped, rows never open, and selected text is white.
  EXPECT_EQ(list.nav.GetDragType(&list.page, &list.link, c), -1);
  Bool copy = FALSE;
  EXPECT_EQ(list.nav.AcceptDragObject(&list.page, &list.link, c, 0, list.page.GetFirstElement(), copy), INSERT_NONE);
  EXPECT_FALSE(list.nav.IsOpened(&list.page, &list.link, c));
  EXPECT_EQ(list.nav.GetDown(&list.page, &list.link, c), nullptr);
  GeData normal(LONG(7)), selected;
  list.nav.GetColors(&list.page, &list.link, c, &normal, &selected);
  // The normal colour is left as the caller set it.
  EXPECT_EQ(normal.GetLong(), 7);
  EXPECT_EQ(selected.GetVector(), Vector(1, 1, 1));

  PageNavigation nav;  // no page: an empty list, and nothing to select
  EXPECT_EQ(nav.GetFirst(nullptr, nullptr), nullptr);
  // The element is valid, but without a page the click must neither select nor update the fields.
  nav.Select(nullptr, &list.link, c, 0);
  EXPECT_EQ(list.fields.updates, 1);
}

enum class Key { Delete, RenameTo, RenameCancel };

TEST(PageNavigation, DeleteKeyAndRenameRefreshListAndFields) {
  struct Case {
    const char* what;
    std::vector<std::string> elements;
    int select;  // index clicked first, -1 none
    Key key;
    std::vector<std::string> rows;  // afterwards
    int refreshes, updates;         // by the key alone
  };
  // Deleting prefers the previous neighbour: b of a, b, c leaves a selected, while the first of a,
  // b has none before it and hands over to b. Where nothing is selected after the key, no update
  // is expected.
  const std::vector<Case> cases = {
      {"empty list: delete does nothing", {}, -1, Key::Delete, {}, 0, 0},
      {"deleting the last element empties the page", {"a"}, 0, Key::Delete, {}, 0, 0},
      {"delete selects the previous neighbour", {"a", "b", "c"}, 1, Key::Delete, {"a*", "c"}, 1, 1},
      {"delete of the first selects the next", {"a", "b"}, 0, Key::Delete, {"b*"}, 1, 1},
      {"confirmed rename", {"a", "b"}, 1, Key::RenameTo, {"a", "x*"}, 1, 1},
      {"cancelled rename keeps the name and still refreshes", {"a", "b"}, 1, Key::RenameCancel, {"a", "b*"}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hostimpl::ClearDialogs();
    ElementList list(c.elements);
    if (c.select >= 0) list.nav.Select(&list.page, &list.link, list.page.GetElement(c.select), 0);
    // Taken after the click, which updates the fields itself.
    const LONG refreshes = list.tv.refreshes;
    const int updates = list.fields.updates;
    if (c.key == Key::Delete) {
      list.nav.DeletePressed(&list.page, &list.link);
    } else {
      // No value stands for a cancelled dialog. The answer must be queued before the double click,
      // which opens the dialog.
      hostimpl::PushRenameAnswer(c.key == Key::RenameTo ? std::optional<std::string>("x") : std::nullopt);
      EXPECT_TRUE(list.nav.DoubleClick(&list.page, &list.link, list.page.GetElement(c.select), 0, BaseContainer()));
      // Nothing left in the queue proves that the dialog was really shown.
      EXPECT_EQ(hostimpl::PendingAnswers(hostimpl::DialogKind::Rename), 0u);
    }
    EXPECT_EQ(list.Rows(), c.rows);
    EXPECT_EQ(list.page.GetElementCount(), LONG(c.rows.size()));
    EXPECT_EQ(list.tv.refreshes - refreshes, c.refreshes);
    EXPECT_EQ(list.fields.updates - updates, c.updates);
  }
  // The queue is shared by the whole program, so it is left empty for later tests.
  hostimpl::ClearDialogs();
}

}  // namespace
