// "PF::Acceleration" as the plug-in registers it: its defaults, its description on the particle
// base and its link buttons.
#include "forces/particle_force_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;

constexpr LONG kAcceleration = ID_TLPFORCE_ACCELERATION;
constexpr LONG kParticleGroup = 1300036, kAlignment = 1300010, kDuration = 1028240;

class ParticleForceNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<kParticleGroup, kAlignment, kDuration>(Filename(PTL_FOLDER), {kAcceleration});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(ParticleForceNodes, NewAccelerationHoldsItsDefaults) {
  BaseObject* op = f.Add(kAcceleration, "acceleration", root);
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  const struct {
    LONG id;
    GeData value;
  } cases[] = {
      {TLPFORCEACCELERATION_STRENGTH, GeData(-9.81)},
      {TLPFORCEACCELERATION_DIRECTION, GeData(Vector(0, 1, 0))},
      {TLPFORCEACCELERATION_BLEND, GeData(1.0)},
      {TLFORCE_DISPLAY, GeData(LONG(1))},
      {TLFORCE_REGION, GeData(Vector(25, 25, 25))},
      {TLFORCE_PARTICLETYPE, GeData(LONG(2))},
      {TLBASE_RUNALONE, GeData(LONG(1))},
  };
  for (const auto& c : cases) {
    const GeData* stored = bc->GetDataPointer(c.id);
    ASSERT_NE(stored, nullptr) << c.id;
    EXPECT_TRUE(*stored == c.value) << c.id;
  }
  for (LONG link : {TLPFORCEACCELERATION_ALIGNMENT, TLPFORCEACCELERATION_DURATION}) {
    EXPECT_NE(bc->GetDataPointer(link), nullptr) << link;
    EXPECT_EQ(bc->GetLink(link, f.doc()), nullptr) << link;
  }
  EXPECT_TRUE(op->IsInstanceOf(ID_TLFORCE_DESCRIPTION_BASE));
  // One handle: a particle force.
  hostkit::SetParam(op, TLFORCE_FIELD, GeData(TRUE));
  EXPECT_EQ(static_cast<ObjectData*>(op->GetNodeData())->GetHandleCount(op), 1);
}

TEST_F(ParticleForceNodes, LinkingAnAlignmentHidesTheDirection) {
  BaseObject* op = f.Add(kAcceleration, "acceleration", root);
  const struct {
    LONG id;
    bool hidden;
  } cases[] = {
      {TLPFORCEACCELERATION_DIRECTION, false}, {TLFORCE_PARTICLEGROUP, false}, {TLFORCE_PARTICLEGROUP_MENU, false},
      {TLFORCE_PARTICLETYPE, false},           {TLFORCE_SPACING, true},        {TLFORCE_ONPARTICLES, true},
      {TLBASE_GROUP, true},                    {TLFORCE_REALLENGTH, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Hidden(op, c.id), c.hidden) << c.id;
  BaseObject* alignment = f.Add(kAlignment, "alignment", root);
  hostkit::SetLinkParam(op, TLPFORCEACCELERATION_ALIGNMENT, alignment);
  EXPECT_TRUE(Hidden(op, TLPFORCEACCELERATION_DIRECTION));
  BaseObject::Free(alignment);
  EXPECT_FALSE(Hidden(op, TLPFORCEACCELERATION_DIRECTION));

  Description d;
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  EXPECT_FALSE(op->GetNodeData()->GetDDescription(op, &d, flags));
}

TEST_F(ParticleForceNodes, ButtonsOfferAlignmentsAndDurations) {
  BaseObject* force = f.Add(kAcceleration, "acceleration", root);
  f.Add(kAlignment, "up", root);
  f.Add(kDuration, "window", root);
  f.Add(kParticleGroup, "particles", root);
  ASSERT_NE(SceneOf(f, force), nullptr);
  struct Case {
    LONG button;
    std::vector<std::string> menu;
  };
  const Case cases[] = {
      {TLPFORCEACCELERATION_ALIGNMENT_LINK, {"up", "+1300010"}},
      {TLPFORCEACCELERATION_DURATION_LINK, {"window", "+1028240"}},
      {TLFORCE_PARTICLEGROUP_MENU, {"particles", "+1300036"}},
  };
  for (const Case& c : cases) {
    hostkit::CancelPopup();
    EXPECT_TRUE(Press(force, c.button)) << c.button;
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  Press(force, TLPFORCEACCELERATION_DURATION_LINK);
  const BaseList2D* linked = force->GetDataInstance()->GetLink(TLPFORCEACCELERATION_DURATION, f.doc());
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(linked->GetName(), String("window"));
}

}  // namespace
