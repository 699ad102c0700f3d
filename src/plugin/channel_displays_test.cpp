// What the channel objects and the gas container draw in the editor view of a stepped scene: the
// channel's grid box, its volume or slice display, the container's boxes, velocity slice and solid
// lattice, each switched by its parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "channels/channel_nodes.h"
#include "channels/gradient_presets.h"
#include "core/scene_queries.h"
#include "fluids/fluid_container_nodes.h"
#include "solvers/fluid_step_owner.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/doc_fixture.h"
#include "plugin/graph_nodes_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace graph_fixture;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

class ChannelDisplays : public GraphTest {
 protected:
  static void SetUpTestSuite() { RegisterNodes(Filename(PTL_FOLDER)); }
  void SetUp() override {
    GraphTest::SetUp();
    // A container of 4 x 4 x 4 unit cells from the origin and a scalar channel, at frame 0.
    gas = AddGas(4);
    channel = f.Add(kScalar, "smoke", root);
    ASSERT_TRUE(StepTo(0));
  }

  // What `op` draws in the object pass, from a camera looking along -z.
  std::vector<hostimpl::DrawRecord> Drawn(BaseObject* op) {
    BaseDraw bd;
    hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(Vector(2, 2, 50), Vector(2, 2, 2)));
    BaseDrawHelp bh(&bd, f.doc());
    hostimpl::SetDrawHelpMatrix(bh, op->GetMg());
    LONG answer = 0;
    if (auto* node = dynamic_cast<QUARN_API::TLNodeData*>(op->GetNodeData()); node && op != gas)
      answer = node->DrawNode(op, DRAWPASS_OBJECT, &bd, &bh);
    else if (auto* data = dynamic_cast<ObjectData*>(op->GetNodeData()))
      answer = data->Draw(op, DRAWPASS_OBJECT, &bd, &bh);
    lastAnswer = answer;
    return hostimpl::DrawRecords(bd);
  }
  static std::size_t Count(const std::vector<hostimpl::DrawRecord>& records, hostimpl::DrawKind kind) {
    return std::size_t(std::count_if(records.begin(), records.end(), [&](const auto& r) { return r.kind == kind; }));
  }

  BaseObject* gas = nullptr;
  BaseObject* channel = nullptr;
  LONG lastAnswer = 0;
};

TEST_F(ChannelDisplays, TheChannelDrawsItsBoxVolumeAndSliceByItsParameters) {
  auto* engine = dynamic_cast<ScalarChannelD*>(FindScalarChannel(Scene(), channel));
  ASSERT_TRUE(ChannelHasSourceGrid(engine));
  const EGrid<double, double>* grid = engine->GetSourceGrid(0);
  const_cast<EGrid<double, double>*>(grid)->FillCells(0.5);
  const GridSpace& g = grid->placement;
  const VecInt3D n = grid->Resolution();

  // The volume display (the default): a textured slice per display cell along the view's axis.
  std::vector<hostimpl::DrawRecord> drawn = Drawn(channel);
  EXPECT_EQ(lastAnswer, DRAWRESULT_OK);
  EXPECT_EQ(Count(drawn, hostimpl::DrawKind::Texture), std::size_t(n.z));
  EXPECT_EQ(Count(drawn, hostimpl::DrawKind::Line), 0u);

  // 1008: the grid box inset by one cell.
  hostkit::SetParam(channel, TLCHANNEL_DRAW_BOX, GeData(TRUE));
  drawn = Drawn(channel);
  ASSERT_EQ(Count(drawn, hostimpl::DrawKind::Line), 12u);
  EXPECT_EQ(drawn[0].points[0], Vector(g.origin.x + g.spacing.x, g.origin.y + g.spacing.y, g.origin.z + g.spacing.z));
  EXPECT_EQ(drawn[0].pen, Vector(1, 1, 1));

  // 1018 = 1 with 1012 = 0: nothing but the box; with a plane, a handle per cell of it.
  hostkit::SetParam(channel, TLCHANNEL_DISPLAY_TYPE, GeData(LONG(TLCHANNEL_DISPLAY_TYPE_SLICE)));
  drawn = Drawn(channel);
  EXPECT_EQ(drawn.size(), 12u);
  hostkit::SetParam(channel, TLCHANNEL_SLICE_PLANE, GeData(LONG(TLCHANNEL_SLICE_PLANE_XY)));
  drawn = Drawn(channel);
  EXPECT_EQ(Count(drawn, hostimpl::DrawKind::Handle), std::size_t(n.x) * std::size_t(n.y));

  // Hidden in the editor: skipped.
  hostkit::SetParam(channel, ID_BASEOBJECT_VISIBILITY_EDITOR, GeData(LONG(MODE_OFF)));
  EXPECT_TRUE(Drawn(channel).empty());
  EXPECT_EQ(lastAnswer, DRAWRESULT_SKIP);
}

TEST_F(ChannelDisplays, EachContainerSwitchAddsItsDrawing) {
  VelocityChannel* velocity = FindSolverVelocityChannel(Scene(), gas);
  ASSERT_TRUE(velocity && velocity->GetSourceGrid(0) && velocity->GetSourceGrid(0)->HasCells());
  // A flow along +x everywhere, fast enough for the slice.
  const_cast<EGrid<double, double>*>(velocity->GetSourceGrid(0))->FillCells(100.0);
  hostkit::SetParam(gas, TLFLUID_DRAW_BOUNDS, GeData(FALSE));
  hostkit::SetParam(gas, TLFLUID_DRAW_LATTICE, GeData(LONG(0)));
  const std::vector<hostimpl::DrawRecord> plain = Drawn(gas);
  // The container box alone.
  ASSERT_EQ(Count(plain, hostimpl::DrawKind::Line), 12u);
  EXPECT_EQ(plain[0].points[0], Vector(0, 0, 0));

  struct Case {
    const char* name;
    LONG id;
    GeData value;
    hostimpl::DrawKind kind;
  };
  const Case cases[] = {
      {"1029: the velocity grid's interior box", TLFLUID_DRAW_BOUNDS, GeData(TRUE), hostimpl::DrawKind::Line},
      {"1030: a velocity slice", TLFLUID_VELOCITY_DISPLAY, GeData(LONG(1)), hostimpl::DrawKind::Handle},
      {"1032: the solid lattice", TLFLUID_DRAW_LATTICE, GeData(LONG(1)), hostimpl::DrawKind::Line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GeData before = gas->GetDataInstance()->GetData(c.id);
    hostkit::SetParam(gas, c.id, c.value);
    const std::vector<hostimpl::DrawRecord> drawn = Drawn(gas);
    EXPECT_GT(Count(drawn, c.kind), Count(plain, c.kind));
    hostkit::SetParam(gas, c.id, before);
  }
  hostkit::SetParam(gas, TLFLUID_DISPLAY, GeData(FALSE));
  EXPECT_TRUE(Drawn(gas).empty());
}

// 1031 draws a point for each cell that a solid closes in part: an open cell (fraction 1) draws none.
TEST_F(ChannelDisplays, TheFractionSwitchDrawsPartlyClosedCells) {
  auto* owner = dynamic_cast<iFluidStepOwner*>(FindSolverObject(Scene(), gas));
  ASSERT_NE(owner, nullptr);
  if (!owner->GetFractionGrid(0, 0)) {
    ASSERT_TRUE(owner->GetSolidFractions()->AddFractionGrid(0, Vec3D<double>(0, 0, 0), Vec3D<double>(4, 4, 4), 0, 0));
  }
  auto* cells = const_cast<EGrid<float, double>*>(owner->GetFractionGrid(0, 0));
  ASSERT_TRUE(cells && cells->HasCells());
  cells->FillCells(1.0f);
  const auto handles = [&] { return Count(Drawn(gas), hostimpl::DrawKind::Handle); };
  hostkit::SetParam(gas, TLFLUID_DRAW_FRACTIONS, GeData(LONG(0)));
  const std::size_t off = handles();
  hostkit::SetParam(gas, TLFLUID_DRAW_FRACTIONS, GeData(LONG(1)));
  EXPECT_EQ(handles(), off) << "every cell open";
  cells->At(0, 0, 0) = 0.5f;
  cells->At(1, 2, 3) = 0.0f;
  EXPECT_EQ(handles(), off + 2);
  hostkit::SetParam(gas, TLFLUID_DRAW_FRACTIONS, GeData(LONG(0)));
  EXPECT_EQ(handles(), off);
}

// The channel's smoke gradient, once switched on, colours what its volume draws. A one-knot
// gradient gives one colour wherever it is read.
TEST_F(ChannelDisplays, TheSmokeGradientSetOnTheChannelColoursItsVolume) {
  const Gradient green = MakeGradient(Gradient::MODE_COLOR, Gradient::INTERPOLATION_LINEAR, {{Vector(0, 1, 0), 0.0}});
  hostkit::SetParam(channel, TLCHANNEL_SMOKE_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, green));

  // Every texel that shows something: its colour, 0..255 per channel.
  const auto shown = [&](BaseObject* op) {
    std::vector<Vector> colours;
    for (const hostimpl::DrawRecord& r : Drawn(op)) {
      if (r.kind != hostimpl::DrawKind::Texture || !r.texture) continue;
      const BaseBitmap& t = *r.texture;
      for (LONG y = 0; y < t.GetBh(); ++y)
        for (LONG x = 0; x < t.GetBw(); ++x) {
          UWORD red = 0, green = 0, blue = 0, alpha = 0;
          t.GetAlphaPixel(t.GetInternalChannel(), x, y, &alpha);
          if (alpha == 0) continue;
          t.GetPixel(x, y, &red, &green, &blue);
          colours.emplace_back(red, green, blue);
        }
    }
    return colours;
  };
  const struct {
    const char* name;
    BaseObject* op;
    double fill;
  } cases[] = {{"smoke", channel, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* engine = dynamic_cast<ScalarChannelD*>(FindScalarChannel(Scene(), c.op));
    ASSERT_TRUE(ChannelHasSourceGrid(engine));
    const_cast<EGrid<double, double>*>(engine->GetSourceGrid(0))->FillCells(c.fill);

    // Off: white smoke.
    hostkit::SetParam(c.op, TLCHANNEL_VOLUME_GRADIENTS, GeData(FALSE));
    for (const Vector& v : shown(c.op)) {
      if (c.op == channel) {
        EXPECT_TRUE(v.x == v.y && v.y == v.z) << v.x << " " << v.y << " " << v.z;
      }
    }

    hostkit::SetParam(c.op, TLCHANNEL_VOLUME_GRADIENTS, GeData(TRUE));
    const std::vector<Vector> colours = shown(c.op);
    ASSERT_FALSE(colours.empty());
    for (const Vector& v : colours) {
      EXPECT_EQ(v.x, 0.0);
      EXPECT_GT(v.y, 0.0);
      EXPECT_EQ(v.z, 0.0);
    }
  }
}

}  // namespace
