// The "Implicit Mesher" host object as the plug-in registers it, with its description from the
// plug-in's resource folder.
#include "surfacing/implicit_mesher_object.h"

#include <gtest/gtest.h>

#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "plugin/engine_factory_table.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

// Registers the mesher's row once for the suite, then checks it on objects in a test document:
// first the values a new mesher's container holds, then which description items are hidden for a
// given mode, solver link and advection step. The registered rows are shared by the tests, while
// the document in the fixture is built anew for each one.
constexpr LONG kMesher = C4D_ImplicitMesher_Object::kTypeId;

class ImplicitMesherObject : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows.Register(Filename(PTL_FOLDER), {kMesher}, {kSceneRootType, ID_TOLUM_SCENE_HOOK});
    // The scene root type is registered here with C4D_Server_Object as its data, because the
    // description test below adds an object of that type to serve as the linked solver.
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, hostimpl::NodeKind::Object,
                                          hostkit::AllocData<C4D_Server_Object>, OBJECT_GENERATOR, TRUE));
  }
  static void TearDownTestSuite() { rows.Release(); }
  void SetUp() override { ASSERT_TRUE(rows.AllRegistered()); }

  // Static because the suite's set-up and tear-down run without a fixture object.
  static inline plugin_rows::PluginRows rows;
  hostkit::DocFixture f;
};

TEST_F(ImplicitMesherObject, NewObjectHoldsTheMesherDefaults) {
  BaseObject* op = f.Add(kMesher, "mesher");
  ASSERT_NE(op, nullptr);
  const BaseContainer* bc = op->GetDataInstance();
  // The fallback is the opposite of the expected value, so an entry that was never stored fails
  // the check too.
  EXPECT_FALSE(bc->GetBool(TLMESHER_RENDER_ONLY, TRUE));
  EXPECT_EQ(bc->GetLong(TLMESHER_MODE, -1), 0);
  EXPECT_EQ(bc->GetReal(TLMESHER_CELL_DIVISOR), 1.0);
  EXPECT_EQ(bc->GetReal(TLMESHER_SMOOTHING), 2.0);
  EXPECT_TRUE(bc->GetBool(TLMESHER_NORMALS));
  EXPECT_FALSE(bc->GetBool(TLMESHER_KEEP_STILL, TRUE));
  EXPECT_EQ(bc->GetReal(TLMESHER_ADVECTION_STEP), 0.033);
  EXPECT_EQ(bc->GetReal(TLMESHER_ISO_OFFSET), 0.3);
  EXPECT_EQ(bc->GetLong(TLMESHER_SAMPLING, -1), -1);  // left to the description's default
  for (LONG base : {LONG(C4D_ImplicitMesher_Object::kDisplayBase), LONG(ID_TOLUM_SCENE_ROOT)})
    EXPECT_TRUE(op->IsInstanceOf(base)) << base;
}

// The sampling mode shows in mode 2 only; the advection step needs a solver; the keep-still switch
// shows while there is no advection.
TEST_F(ImplicitMesherObject, DescriptionShowsWhatTheModeAndSolverUse) {
  BaseObject* solver = f.Add(kSceneRootType, "solver");
  struct Case {
    LONG mode;
    bool solver;
    Real step;
    bool samplingHidden, keepStillHidden, stepHidden;
  };
  // Keep-still hides only with a solver and a step other than zero: solver with 0.033 hides it,
  // solver with 0.0 shows it again, while the step itself stays visible in both.
  const Case cases[] = {
      {0, false, 0.033, true, false, true},
      {1, false, 0.033, true, false, true},
      {2, false, 0.033, false, false, true},
      {3, false, 0.033, true, false, true},
      {0, true, 0.033, true, true, false},
      {2, true, 0.0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", solver " << c.solver << ", step " << c.step);
    // A new mesher for each case, so no mode, step or link carries over; only the solver is
    // shared.
    BaseObject* op = f.Add(kMesher, "mesher");
    hostkit::SetParam(op, TLMESHER_MODE, GeData(c.mode));
    hostkit::SetParam(op, TLMESHER_ADVECTION_STEP, GeData(c.step));
    if (c.solver) hostkit::SetLinkParam(op, TLMESHER_SOLVER, solver);
    Description desc;
    ASSERT_TRUE(BuildNodeDescription(op, &desc));
    const struct {
      LONG id;
      bool hidden;
    } items[] = {{TLMESHER_SAMPLING, c.samplingHidden},
                 {TLMESHER_KEEP_STILL, c.keepStillHidden},
                 {TLMESHER_ADVECTION_STEP, c.stepHidden},
                 {TLMESHER_ISO_OFFSET, false}};
    for (const auto& item : items) {
      const BaseContainer* d = desc.GetParameterI(DescID(item.id));
      ASSERT_NE(d, nullptr) << item.id;
      // An item without a DESC_HIDE entry reads as FALSE and so counts as shown.
      EXPECT_EQ(d->GetBool(DESC_HIDE) != FALSE, item.hidden) << item.id;
    }
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
