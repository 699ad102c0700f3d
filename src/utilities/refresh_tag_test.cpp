/*
 * Runs the tag inside a small document and watches the data counter of the object it sits on,
 * which tells whether an evaluation marked that object. The fixture class registers the tag type
 * directly, so the behaviour tests need no resource files; the last test goes through
 * RegisterRefreshTag with the real resources. Each document is stepped by hand, so the number of
 * evaluations is known.
 */
#include "utilities/refresh_tag.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "host/base_document.h"
#include "host/base_object.h"
#include "host/description.h"
#include "host/plugin_registration.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "ptl_paths.h"

namespace {

// Whether each evaluation marked `op`: its data counter moved.
class Marks {
 public:
  Marks(hostkit::DocFixture& f, BaseObject* op) : f_(f), op_(op) {}
  // Steps the whole document, so other tags in it are evaluated too; only a change in the data
  // counter of op_ is reported, and a matrix change alone would not show.
  bool Step() {
    const ULONG before = op_->GetDirty(DIRTYFLAGS_DATA);
    EXPECT_TRUE(f_.Step());
    return op_->GetDirty(DIRTYFLAGS_DATA) != before;
  }

 private:
  hostkit::DocFixture& f_;
  BaseObject* op_;
};

class RefreshTag : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(CSTag::kPluginId, hostimpl::NodeKind::Tag, &CSTag::Alloc,
                                          TAG_VISIBLE | TAG_EXPRESSION));
  }
  hostkit::NodeTypeScope types_{CSTag::kPluginId};
};

TEST_F(RefreshTag, StartsInTimeModeAndMarksWhenTheTimeMoves) {
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "refreshed");
  BaseTag* tag = op->MakeTag(CSTag::kPluginId);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->GetDataInstance()->GetLong(DIRTYTAG_MODE, -1), DIRTYTAG_MODE_TIME);
  Marks m(f, op);
  const struct {
    LONG frame;
    bool marked;
  } frames[] = {{0, false}, {1, true}, {1, false}, {2, true}};
  // Frame 0 does not mark because the remembered time starts at 0.0. Frame 1 marks once, and the
  // same frame again does not, since only a changed time counts.
  for (const auto& c : frames) {
    f.doc()->SetTime(BaseTime(c.frame, 30));
    EXPECT_EQ(m.Step(), c.marked) << "frame " << c.frame;
  }
}

TEST_F(RefreshTag, EveryEvaluationOrNeverForAnUnknownMode) {
  const struct {
    LONG mode;
    bool marked;
  } cases[] = {{DIRTYTAG_MODE_ALWAYS, true}, {3, false}, {-1, false}};
  for (const auto& c : cases) {
    // A fresh document for each case keeps the counters and the remembered values of one mode away
    // from the next.
    hostkit::DocFixture f;
    BaseObject* op = f.Add(Onull, "refreshed");
    BaseTag* tag = op->MakeTag(CSTag::kPluginId);
    ASSERT_NE(tag, nullptr);
    hostkit::SetParam(tag, DIRTYTAG_MODE, GeData(c.mode));
    Marks m(f, op);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m.Step(), c.marked) << "mode " << c.mode << " pass " << i;
  }
}

TEST_F(RefreshTag, OnlyTheFirstChildsEditsMark) {
  hostkit::DocFixture f;
  BaseObject* parent = f.Add(Onull, "parent");
  BaseObject* first = f.Add(Onull, "first", parent);
  BaseObject* second = f.Add(Onull, "second", parent);
  BaseObject* lonely = f.Add(Onull, "lonely");
  for (BaseObject* op : {parent, lonely}) {
    BaseTag* tag = op->MakeTag(CSTag::kPluginId);
    ASSERT_NE(tag, nullptr);
    hostkit::SetParam(tag, DIRTYTAG_MODE, GeData(LONG(DIRTYTAG_MODE_CHILD)));
  }
  Marks p(f, parent), l(f, lonely);
  // The result is ignored: whether this step marks depends on the child's counter, while the
  // remembered count starts at 0.
  p.Step();  // takes the first child's count
  EXPECT_FALSE(p.Step());
  hostkit::SetParam(first, 1100, GeData(LONG(7)));
  EXPECT_TRUE(p.Step());
  EXPECT_FALSE(p.Step()) << "one edit marks once";
  hostkit::SetParam(second, 1100, GeData(LONG(7)));
  EXPECT_FALSE(p.Step());
  // The matrix counter moves with the data one.
  const ULONG matrix = parent->GetDirty(DIRTYFLAGS_MATRIX);
  hostkit::SetParam(first, 1100, GeData(LONG(8)));
  f.Step();
  EXPECT_GT(parent->GetDirty(DIRTYFLAGS_MATRIX), matrix);
  // Without children nothing marks, edits or not.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(l.Step());
}

TEST(RefreshTagRegistration, RegistersWithItsDescription) {
  hostkit::NodeTypeScope types{CSTag::kPluginId};
  GeResource res;
  // Climbs three directories from the test data to reach the folder from which the resources are
  // loaded.
  const std::filesystem::path root = std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
  ASSERT_TRUE(res.Init(Filename(root.string().c_str())));
  const Bool registered = RegisterRefreshTag();
  const auto errors = hostimpl::ResourceErrors();
  ASSERT_TRUE(registered) << (errors.empty() ? std::string() : errors.back());
  // Without this flag the test would pass even if the mode parameter were missing, because the
  // checks in the loop would never run.
  bool mode = false;
  for (const auto& p : hostimpl::DescribeParameters(CSTag::kPluginId))
    if (p.id == DIRTYTAG_MODE) {
      mode = true;
      EXPECT_EQ(p.dtype, DA_LONG);
      EXPECT_EQ(p.name, String("Refresh"));
      EXPECT_EQ(p.defaultValue.GetLong(), DIRTYTAG_MODE_TIME);
    }
  EXPECT_TRUE(mode);
  hostkit::DocFixture f;
  BaseObject* op = f.Add(Onull, "refreshed");
  EXPECT_NE(op->MakeTag(CSTag::kPluginId), nullptr);
  res.Free();
  hostimpl::ResetDescriptions();
}

}  // namespace
