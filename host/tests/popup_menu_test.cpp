#include "host/popup_menu.h"

#include <gtest/gtest.h>

#include "host/host.h"
#include "hostkit/dialog_queue.h"

namespace {

// A menu as link buttons build it: two object entries, a separator, and a sub-menu whose entries
// stand for node types and are shown with their registered names.
BaseContainer LinkMenu() {
  BaseContainer menu;
  menu.SetString(900000, "Emitter&i1300001&");
  menu.SetString(900002, "Group&i1300036&");
  menu.InsertData(0, GeData(String()));
  BaseContainer sub;
  sub.SetString(POPUPMENU_TITLE, "Create..");
  sub.SetString(Onull, POPUPMENU_PLUGIN_ENTRY);
  sub.InsertData(0, GeData(String()));
  sub.SetString(Opolygon, POPUPMENU_PLUGIN_ENTRY);
  menu.SetContainer(900003, sub);
  return menu;
}

TEST(PopupMenu, EntriesAreListedAsShownWithPluginNames) {
  const std::vector<hostimpl::PopupEntry> entries = hostimpl::PopupEntries(LinkMenu());
  const struct {
    LONG id;
    const char* text;
    LONG depth;
  } expected[] = {
      {900000, "Emitter&i1300001&", 0},
      {900002, "Group&i1300036&", 0},
      {Onull, "Null", 1},
      {Opolygon, "Polygon", 1},
  };
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].id, expected[i].id) << i;
    EXPECT_EQ(entries[i].text, expected[i].text) << i;
    EXPECT_EQ(entries[i].depth, expected[i].depth) << i;
  }
}

TEST(PopupMenu, AnswersComeFromTheQueueAndAnEmptyQueueCancels) {
  hostkit::DialogScope scope;
  hostkit::ChoosePopupEntry(1);    // the second entry shown
  hostkit::ChoosePopupEntry(3);    // inside the sub-menu
  hostkit::ChoosePopupId(900003);  // an id is answered as it is
  hostkit::ChoosePopupEntry(4);    // past the last entry
  hostkit::CancelPopup();
  EXPECT_FALSE(hostkit::AllAnswersUsed());
  const BaseContainer menu = LinkMenu();
  std::vector<LONG> chosen;
  for (int i = 0; i < 6; ++i) chosen.push_back(ShowPopupMenu(menu, 136));
  EXPECT_EQ(chosen, (std::vector<LONG>{900002, Opolygon, 900003, 0, 0, 0}));
  EXPECT_TRUE(hostkit::AllAnswersUsed());

  const std::vector<hostimpl::PopupRequest> log = hostkit::PopupRequests();
  ASSERT_EQ(log.size(), 6u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].menu, menu) << i;
    EXPECT_EQ(log[i].flags, 136) << i;
    EXPECT_EQ(log[i].chosen, chosen[i]) << i;
    EXPECT_EQ(log[i].queued, i < 5) << i;
  }
}

}  // namespace
