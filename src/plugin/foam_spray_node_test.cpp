// The "Foam, Spray & Bubbles" host object as the plug-in registers it: its defaults, the mode-0
// parameters hidden in source mode 1, and the link buttons.
#include "surfacing/foam_spray_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/scene_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// Each test gets a new document with a simulation root, puts a foam object under it and looks at
// that object from the host's side: the stored container, the built description and the popup
// menus its buttons raise. The plug-in's types are registered once for the suite and released at
// its end, so tests share the registration but not the document.
constexpr LONG kFoam = ID_TLFOAMSPRAYBUBBLES;

class FoamSprayNode : public ::testing::Test {
 protected:
  // Type 1300036 is registered as well because the liquid and target buttons are expected to offer
  // it for creation.
  static void SetUpTestSuite() { SceneRows::Register<1300036>(Filename(PTL_FOLDER), {kFoam}); }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
  }

  hostkit::DialogScope dialogs;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
};

TEST_F(FoamSprayNode, NewNodeHoldsItsDefaults) {
  BaseObject* op = f.Add(kFoam, "foam", root);
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  EXPECT_EQ(bc->GetReal(TLFOAM_SUBDIVISION), 1.5);
  EXPECT_EQ(bc->GetReal(TLFOAM_SAMPLE_SPACING), 0.5);
  EXPECT_EQ(bc->GetLong(TLFOAM_WAVE_CREST_COEFFICIENT), 100000);
  EXPECT_EQ(bc->GetLong(TLFOAM_TRAPPED_AIR_COEFFICIENT), 10000);
  EXPECT_EQ(bc->GetReal(TLFOAM_SPRAY_LIFE), 20.0);
  EXPECT_TRUE(bc->GetBool(TLFOAM_SPRAY_UNUSED));
  // A null data pointer means that no entry is stored. Reading the value would not show this,
  // since a missing entry and a stored zero can read alike.
  for (LONG unset : {TLFOAM_SOURCE_MODE, TLFOAM_SPRAY_ANGLE, TLFOAM_SPRAY_ANGLE_VARIATION, TLFOAM_BUBBLES_ON,
                     TLFOAM_KEEP_FLUID_SPEED})
    EXPECT_EQ(bc->GetDataPointer(unset), nullptr) << unset;
}

// Mode 0 (a new node) hides 2002; mode 1 shows it and hides the six mode-0 parameters.
TEST_F(FoamSprayNode, SourceModeHidesWhatItDoesNotUse) {
  // Mode -1 stands for a parameter that was not set, which must behave like mode 0. The object is
  // new on each turn, so no mode inherits the setting of the one before.
  for (LONG mode : {-1, 0, 1}) {
    SCOPED_TRACE(mode);
    BaseObject* op = f.Add(kFoam, "foam", root);
    if (mode >= 0) hostkit::SetParam(op, TLFOAM_SOURCE_MODE, GeData(mode));
    Description desc;
    ASSERT_TRUE(BuildNodeDescription(op, &desc));
    // A missing id is reported here and then counts as not hidden, so the lambda does not
    // dereference null.
    auto hidden = [&](LONG id) {
      const BaseContainer* d = desc.GetParameterI(DescID(id));
      EXPECT_NE(d, nullptr) << id;
      return d && d->GetBool(DESC_HIDE) != FALSE;
    };
    EXPECT_EQ(hidden(ID_TLFOAM_GROUP_PARTICLES), mode != 1);
    for (LONG id : {TLFOAM_FOAM_VORTICITY, TLFOAM_FOAM_VORTICITY_VARIATION, TLFOAM_SPRAY_SECOND_SPEED,
                    TLFOAM_SPRAY_SECOND_SPEED_VARIATION, TLFOAM_SPRAY_ANGLE, TLFOAM_SPRAY_ANGLE_VARIATION})
      EXPECT_EQ(hidden(id), mode == 1) << id;
    EXPECT_FALSE(hidden(TLFOAM_SUBDIVISION));
  }
}

// The container button offers both containers for creation, though only a liquid one is taken;
// the others offer their one kind.
TEST_F(FoamSprayNode, LinkButtonsOfferTheirKinds) {
  BaseObject* op = f.Add(kFoam, "foam", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  struct Row {
    LONG button;
    std::vector<std::string> tail;
  };
  const Row rows[] = {
      {TLFOAM_SOLVER_BUTTON, {"+1300002", "+1300003"}},   {TLFOAM_LIQUID_BUTTON, {"+1300036"}},
      {TLFOAM_FOAM_TARGET_BUTTON, {"+1300036"}},          {TLFOAM_SPRAY_TARGET_BUTTON, {"+1300036"}},
      {TLFOAM_MESHER_BUTTON, {"+1300033"}},               {TLFOAM_RECONSTRUCTOR_BUTTON, {"+1300032"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.button);
    // A cancelled popup records its menu without choosing an entry, so the rows do not affect each
    // other.
    hostkit::CancelPopup();
    Press(op, r.button);
    const std::vector<std::string> menu = LastMenu();
    ASSERT_GE(menu.size(), r.tail.size());
    // Only the end of the menu is compared, so existing candidates may come first. The size check
    // above keeps the start iterator inside the vector: the solver button needs at least two
    // entries.
    EXPECT_EQ(std::vector<std::string>(menu.end() - std::ptrdiff_t(r.tail.size()), menu.end()), r.tail);
  }
}

}  // namespace
