/*
 * Drives the popup through a scripted host: a test queues the id to be chosen, calls Show, then
 * checks the logged menu, the node's link and the number of top-level objects. With nothing queued
 * the menu counts as dismissed, which lets the listing test look at menus without changing the
 * link. The fixture steps the document before it collects the engine candidates, because they are
 * looked up in the scene. Queue and log live outside the fixture, so they are cleared both before
 * and after each test.
 */
#include "rendering/source_link_popup.h"

#include <gtest/gtest.h>

#include <string>

#include "channels/document_test_fixture.h"
#include "host/base_document.h"
#include "host/popup_menu.h"
#include "hostkit/doc_fixture.h"

namespace {

using namespace grid_ops;

constexpr LONG kLink = 3000;

// Two channels of a scene as engine candidates, a null object as host candidate, and a node whose
// parameter 3000 the popup fills.
class SourceLinkPopup : public DocumentTest {
 protected:
  void SetUp() override {
    DocumentTest::SetUp();
    hostimpl::ClearPopups();
    BaseObject* root = AddRoot(f, 30, 1.0);
    BaseObject* box = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(2.0)));
    first = f.Add(kScalarNode, "first", root);
    second = f.Add(kScalarNode, "second", root);
    extra = f.Add(Onull, "extra");
    node = f.Add(Onull, "node");
    ASSERT_TRUE(f.Step());
    TolumScene* scene = SceneOf(f, root);
    ASSERT_TRUE(scene);
    // The engine candidates are the channel objects inside the scene, not the host nodes. Their
    // order here decides the menu ids: first gets 900000 and second 900001.
    for (BaseObject* op : {first, second})
      engine.push_back(scene->FindObject(op, kCategoryChannel, kDataBitAny, kDataBitAny, kTypeAny));
    ASSERT_TRUE(engine[0] && engine[1]);
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    DocumentTest::TearDown();
  }
  Bool Show(Bool fromGroup, const std::vector<iBase*>& candidates, const std::vector<BaseList2D*>& hosts) {
    return ShowSourceLinkPopup(fromGroup, candidates, hosts, node, node->GetDataInstance(), kLink, kinds);
  }
  // The top level of the last menu: "name@id" for an entry, "-" for a separator, "create@id" for
  // the sub-menu.
  static std::vector<std::string> TopLevel() {
    std::vector<std::string> out;
    const auto log = hostimpl::PopupLog();
    // No menu shown gives an empty list, which stays distinct from a menu without candidates: that
    // one still has two separators and the sub-menu.
    if (log.empty()) return out;
    const BaseContainer& menu = log.back().menu;
    for (LONG i = 0; i < menu.GetCount(); ++i) {
      const LONG id = menu.GetIndexId(i);
      const GeData* d = menu.GetIndexData(i);
      // Separators carry id 0 and the sub-menu is known by its container value. Any other entry is
      // text, compared only up to the first '&'; a name without one is kept whole.
      if (id == 0)
        out.push_back("-");
      else if (d->GetType() == DA_CONTAINER)
        out.push_back("create@" + std::to_string(id));
      else
        out.push_back(d->GetString().Std().substr(0, d->GetString().Std().find('&')) + "@" + std::to_string(id));
    }
    return out;
  }
  BaseList2D* Linked() const { return node->GetDataInstance()->GetLink(kLink, f.doc()); }
  // Follows only the sibling chain, so the channels below the root do not count, while an object
  // made at the top level raises the result by one.
  LONG TopLevelObjects() const {
    LONG n = 0;
    for (BaseObject* op = f.doc()->GetFirstObject(); op; op = op->GetNext()) ++n;
    return n;
  }

  hostkit::DocFixture f;
  BaseObject* first = nullptr;
  BaseObject* second = nullptr;
  BaseObject* extra = nullptr;
  BaseObject* node = nullptr;
  std::vector<iBase*> engine;
  // The middle row, with id 0, becomes a separator, so these three rows give two entries that can
  // be chosen.
  const std::vector<LinkMenuEntry> kinds = {{Onull, "Null"}, {0, ""}, {kScalarNode, "Scalar Channel"}};
};

// Ids run on from 900000 through the engine candidates, the host candidates and then the sub-menu.
// A linked candidate is left out but still uses up its id: with first linked, second keeps 900001.
// With both lists empty the sub-menu itself gets 900000.
TEST_F(SourceLinkPopup, ListsBothKindsOfCandidatesBetweenSeparators) {
  struct Case {
    const char* name;
    bool engine, hosts;
    BaseObject* linked;
    std::vector<std::string> menu;
  };
  const Case cases[] = {
      {"both lists", true, true, nullptr,
       {"first@900000", "second@900001", "-", "extra@900002", "-", "create@900003"}},
      {"the linked source is left out, the ids stay", true, true, first,
       {"second@900001", "-", "extra@900002", "-", "create@900003"}},
      {"a linked host candidate too", true, true, extra, {"first@900000", "second@900001", "-", "-", "create@900003"}},
      {"both lists empty", false, false, nullptr, {"-", "-", "create@900000"}},
  };
  for (const Case& c : cases) {
    node->GetDataInstance()->SetLink(kLink, c.linked);
    EXPECT_FALSE(Show(FALSE, c.engine ? engine : std::vector<iBase*>{},
                      c.hosts ? std::vector<BaseList2D*>{extra} : std::vector<BaseList2D*>{}))
        << c.name;
    EXPECT_EQ(TopLevel(), c.menu) << c.name;
    EXPECT_EQ(Linked(), c.linked) << c.name;
  }
  // The sub-menu offers every kind, a separator in place of id 0.
  const auto entries = hostimpl::PopupEntries(hostimpl::PopupLog().back().menu);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, Onull);
  EXPECT_EQ(entries[1].id, kScalarNode);
}

TEST_F(SourceLinkPopup, LinksTheChoiceWithinOneUndoStep) {
  struct Case {
    const char* name;
    LONG chosen;
    Bool fromGroup;
    BaseList2D* linked;  // null: a new object
    bool tagged;
  };
  const Case cases[] = {
      {"an engine candidate", 900001, FALSE, second, false},
      {"a host candidate", 900002, FALSE, extra, false},
      {"a candidate through a node group gets no tag", 900000, TRUE, first, false},
      {"a host kind", Onull, FALSE, nullptr, false},
      {"a plug-in kind", kScalarNode, FALSE, nullptr, false},
      {"a kind through a node group is tagged", kScalarNode, TRUE, nullptr, true},
  };
  for (const Case& c : cases) {
    // The starting link must differ from the expected result, or a popup that did nothing would
    // pass. It must also not be the chosen candidate, since a linked one is missing from the menu.
    // So it is extra, or first where extra is expected.
    node->GetDataInstance()->SetLink(kLink, extra == c.linked ? first : extra);
    BaseList2D* before = Linked();
    const LONG objects = TopLevelObjects();
    hostimpl::PushPopupId(c.chosen);
    EXPECT_TRUE(Show(c.fromGroup, engine, {extra})) << c.name;
    BaseList2D* now = Linked();
    ASSERT_TRUE(now) << c.name;
    if (c.linked) {
      EXPECT_EQ(now, c.linked) << c.name;
      EXPECT_EQ(TopLevelObjects(), objects) << c.name;
      EXPECT_FALSE(static_cast<BaseObject*>(now)->GetTag(Tmarker)) << c.name;
    } else {
      // Made at the top of the document, linked; one undo takes it away and restores the link.
      EXPECT_EQ(now->GetType(), c.chosen) << c.name;
      EXPECT_EQ(static_cast<BaseObject*>(now)->GetUp(), nullptr) << c.name;
      EXPECT_EQ(TopLevelObjects(), objects + 1) << c.name;
      EXPECT_EQ(static_cast<BaseObject*>(now)->GetTag(Tmarker) != nullptr, c.tagged) << c.name;
      EXPECT_TRUE(f.doc()->DoUndo()) << c.name;
      EXPECT_EQ(TopLevelObjects(), objects) << c.name;
      // Fetched by name again after the undo, so that Linked() reads the node now in the document
      // instead of relying on the earlier pointer.
      node = f.Find("node");
      EXPECT_EQ(Linked(), before) << c.name;
    }
  }
}

// An unknown kind still returns TRUE and leaves the old link in place, whereas id 0 counts as no
// choice and returns FALSE.
TEST_F(SourceLinkPopup, AFailedCreationStillCountsAsAChoice) {
  node->GetDataInstance()->SetLink(kLink, extra);
  hostimpl::PushPopupId(1299999);  // no such kind
  EXPECT_TRUE(Show(FALSE, engine, {}));
  EXPECT_EQ(Linked(), extra);
  hostimpl::PushPopupId(0);
  EXPECT_FALSE(Show(FALSE, engine, {}));
}

}  // namespace
