// The "Surface Reconstructor" object in a document stepped through the scene hook: its defaults,
// the settings group its method shows, its link buttons and the grid it draws.
#include "surfacing/surface_reconstructor_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/evaluation_thread_data.h"
#include "core/scene_queries.h"
#include "host/render.h"
#include "hostkit/draw_recorder.h"
#include "plugin/scene_rows_fixture.h"
#include "surfacing/surface_reconstructor.h"
#include "ptl_paths.h"

namespace {

using namespace scene_rows;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// The menu test below expects these ids again as text: "+1300036", "+1300066" and "+1300003" are
// kGroup, kKernel and kLiquid behind a plus sign. Changing a number here means changing those
// strings too.
constexpr LONG kRecon = ID_TLSURFACE_RECONSTRUCTOR, kGroup = 1300036, kKernel = 1300066, kLiquid = 1300003;

// Types are registered once for the whole suite and released after its last test. gtest builds a
// new fixture object per test, so each test starts with its own document holding a root and a
// reconstructor beneath it.
class ReconstructorNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SceneRows::Register<kKernel, kLiquid>(Filename(PTL_FOLDER), {kRecon, kGroup}); }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on with op still
    // null.
    ASSERT_TRUE(SceneRows::AllRegistered());
    root = f.Add(kRoot, "root");
    hostkit::SetParam(root, kRootCellSize, GeData(0.1));
    op = f.Add(kRecon, "recon", root);
  }

  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* op = nullptr;
};

TEST_F(ReconstructorNode, InitWritesTheEngineDefaults) {
  const BaseContainer* bc = op->GetDataInstance();
  // Each fallback is the opposite of the expected value, so an entry that was never written fails
  // the check instead of passing by its fallback.
  EXPECT_FALSE(bc->GetBool(TLRECON_RENDER_ONLY, TRUE));
  EXPECT_FALSE(bc->GetBool(TLRECON_FILTER, TRUE));
  EXPECT_TRUE(bc->GetBool(TLRECON_MASS_WEIGHTING, FALSE));
  EXPECT_TRUE(bc->GetBool(TLRECON_REFINE, FALSE));
  const struct {
    LONG id;
    LONG value;
  } longs[] = {{TLRECON_TYPE, 2},        {TLRECON_METHOD, 0},           {TLRECON_NEIGHBOUR_MINIMUM, 1},
               {TLRECON_ANISOTROPY_NEIGHBOURS, 100}, {TLRECON_ANISOTROPY_MODE, 0}, {TLRECON_POSITION_SOURCE, 0}};
  // -7 is none of the expected values, so a missing entry shows up as -7 and the streamed id names
  // it.
  for (const auto& c : longs) EXPECT_EQ(bc->GetLong(c.id, -7), c.value) << c.id;
  const struct {
    LONG id;
    double value;
  } reals[] = {{TLRECON_LEVELSET_DEPTH, 0.0}, {TLRECON_RADIUS_SCALE, 1.0},    {TLRECON_RADIUS_FACTOR, 3.0},
               {TLRECON_DENSITY_LIMIT, 0.0},  {TLRECON_KEPT_1018, 4.0},       {TLRECON_LOW_THRESHOLD, 0.0},
               {TLRECON_HIGH_THRESHOLD, 1.05}, {TLRECON_ANISOTROPY_RATIO, 4.0}, {TLRECON_ANISOTROPY_SCALE, 1.0},
               {TLRECON_DIVISOR, 1.0}};
  for (const auto& c : reals) EXPECT_EQ(bc->GetReal(c.id, -7.0), c.value) << c.id;
}

TEST_F(ReconstructorNode, TheMethodShowsItsSettingsGroup) {
  const struct {
    LONG method;
    bool surfaceShown, anisotropyShown;
  } cases[] = {{0, true, false}, {1, false, true}, {2, false, false}};
  // The cases run in order on one object, so they also check that a group is hidden again: going
  // from method 0 to 1 must hide the base constraints and show the anisotropy group.
  for (const auto& c : cases) {
    hostkit::SetParam(op, TLRECON_METHOD, GeData(c.method));
    EXPECT_EQ(Hidden(op, TLRECON_BASE_CONSTRAINTS_GROUP), !c.surfaceShown) << c.method;
    EXPECT_FALSE(Hidden(op, ID_TLRECON_GROUP_SURFACE)) << c.method;
    EXPECT_EQ(Hidden(op, ID_TLRECON_GROUP_ANISOTROPY), !c.anisotropyShown) << c.method;
  }
}

TEST_F(ReconstructorNode, LinkButtonsOfferGroupsKernelsAndSolvers) {
  f.Add(kGroup, "group", root);
  f.Add(kKernel, "kernel", root);
  ASSERT_NE(SceneOf(f, op), nullptr);
  const struct {
    LONG button;
    // Existing objects come first by name, then the create entry: with one group in the document,
    // the group button gives "group" and then "+1300036".
    std::vector<std::string> menu;
  } cases[] = {
      {TLRECON_GROUP_BUTTON, {"group", "+1300036"}},
      {TLRECON_KERNEL_BUTTON, {"kernel", "+1300066"}},
      {TLRECON_CONTAINER_BUTTON, {"+1300003"}},  // no solver to show: the create entry
  };
  for (const auto& c : cases) {
    hostkit::CancelPopup();
    Press(op, c.button);
    EXPECT_EQ(LastMenu(), c.menu) << c.button;
  }
}

// Draws four times: without a grid, with a grid, in the handles pass and with the display switched
// off. Only the second draw may record anything.
TEST_F(ReconstructorNode, DrawsTheImplicitGridOnceAFrameMadeOne) {
  BaseObject* group = f.Add(kGroup, "group", root);
  hostkit::SetLinkParam(op, TLRECON_GROUP_LINK, group);
  hostkit::SetParam(op, TLVOLUME_DISPLAY, GeData(TRUE));
  TolumScene* scene = SceneOf(f, op);
  ASSERT_NE(scene, nullptr);
  auto* r = dynamic_cast<SurfaceReconstructor*>(FindParticleGeometry(scene, op));
  ASSERT_NE(r, nullptr);
  BaseDraw bd;
  BaseDrawHelp bh{&bd, f.doc()};
  // Records are emptied before each draw, so what is counted afterwards comes from that one pass.
  auto draw = [&](LONG pass) {
    hostimpl::ClearDrawRecords(bd);
    hostimpl::SetDrawPass(bd, pass);
    return static_cast<ObjectData*>(op->GetNodeData())->Draw(op, pass, &bd, &bh);
  };
  // No particles, no grid: nothing to draw.
  EXPECT_EQ(draw(DRAWPASS_OBJECT), DRAWRESULT_OK);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());

  auto* particles = dynamic_cast<ParticleGroup*>(FindParticleObject(scene, group));
  ASSERT_NE(particles, nullptr);
  // The index is split into a 3 x 3 x 3 block with coordinates 0.4, 0.5 and 0.6. For i = 14 the
  // three terms are 2, 1 and 1, which gives (0.6, 0.5, 0.5).
  for (int i = 0; i < 27; ++i)
    particles->NewParticle(2)->position =
        Vec3D<double>(0.4 + 0.1 * (i % 3), 0.4 + 0.1 * (i / 3 % 3), 0.4 + 0.1 * (i / 9));
  // The evaluation is stepped by hand from here to Finish, and the grid is asked for only after
  // that.
  ASSERT_TRUE(r->ReadParameters(0));
  ASSERT_TRUE(r->ResolveLinks(0));
  r->MarkDirty(false);
  r->Prepare(0);
  EvaluationThreadData data;
  r->Execute(data);
  r->Finish();
  ASSERT_NE(r->GetImplicitGrid(), nullptr);
  // The band is set after the grid was built and nothing is evaluated again, so the draw itself
  // has to pick it up.
  hostkit::SetParam(op, TLVOLUME_BAND, GeData(3.0));
  const EGrid<double, double>* g = r->GetImplicitGrid();
  std::size_t expected = 0;
  // Counts the cells that should become points, the limit included. With a cellSize of 0.1 the
  // limit is 0.3, so a cell at -0.25 counts and one at 0.35 does not.
  for (std::int64_t i = 0; i < g->count; ++i) expected += std::fabs(g->cells[i]) <= double(g->placement.cellSize) * 3.0;
  // Without this check, a draw that records nothing could match an expected count of zero.
  ASSERT_GT(expected, 0u);
  EXPECT_LT(g->At(g->nx / 2, g->ny / 2, g->nz / 2), 0.0) << "inside the particles";
  EXPECT_EQ(draw(DRAWPASS_OBJECT), DRAWRESULT_OK);
  EXPECT_EQ(hostkit::Drawn(bd, hostkit::DrawKind::Point).size(), expected);
  EXPECT_EQ(draw(DRAWPASS_HANDLES), DRAWRESULT_OK);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
  // The grid still exists here, so the empty result comes from the display switch alone.
  hostkit::SetParam(op, TLVOLUME_DISPLAY, GeData(FALSE));
  EXPECT_EQ(draw(DRAWPASS_OBJECT), DRAWRESULT_OK);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

}  // namespace
