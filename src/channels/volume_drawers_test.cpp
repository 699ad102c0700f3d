/*
 * Checks the volume drawers through what they leave behind: the voxels they compute, the textured
 * quads recorded on a view, and the pixels of those textures. Grids are small and mostly uniform,
 * so each expected number can be worked out by hand. The smoke tests mostly go through one helper
 * that builds the display space, makes the voxels and then draws; that order matters, because the
 * slices are made from the voxels. The slice drawer is tested apart, first by its colour function
 * alone and then by one drawn quad.
 */
#include "channels/volume_drawers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "channels/channel_display.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/draw_recorder.h"
#include "host/gradient.h"
#include "host/render.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

// A cell-centred grid of unit cells from the origin, every cell `value`.
EGrid<double, double> UnitGrid(const VecInt3D& res, double value) {
  // The box size equals the resolution, which makes each cell one unit wide, so slice offsets read
  // as cell indices.
  EGrid<double, double> g(res, Vec3D<double>(res.x, res.y, res.z), 1.0f, 3, Vec3D<double>(0, 0, 0));
  g.FillCells(value);
  return g;
}

// A view from `eye` towards the origin.
void Look(BaseDraw& bd, const Vector& eye) { hostimpl::SetViewCamera(bd, hostkit::LookAtCamera(eye, Vector(0, 0, 0))); }

// The order in which directions are tried settles the close cases. From (-10, -10, 0) the viewer
// lies 45 degrees from both -y and -x, and -y is tried first, giving axis 1 with flip 1. From (10,
// 10, 10) all three positive axes are 54.7 degrees away, just inside the limit of 55, and +z comes
// first.
TEST(VolumeDrawer, TheAxisFacingTheViewerMostIsChosenAndItsSlicesDrawFarthestFirst) {
  struct Case {
    const char* name;
    Vector eye;
    std::int32_t axis, flip, width, height, depth;
  };
  // Resolution (2, 3, 4): axis 1 draws x by z over y, axis 2 z by y over x.
  const Case cases[] = {
      {"looking along -z", Vector(0, 0, 10), 0, 0, 2, 3, 4},
      {"looking along +z", Vector(0, 0, -10), 0, 1, 2, 3, 4},
      {"looking along (1, 1, 0) / sqrt 2: across y", Vector(-10, -10, 0), 1, 1, 2, 4, 3},
      {"looking along -x", Vector(10, 0.5, 0), 2, 0, 4, 3, 2},
      {"the diagonal is 54.7 degrees from z: across z", Vector(10, 10, 10), 0, 0, 2, 3, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseDraw bd;
    Look(bd, c.eye);
    SmokeArbitraryVolumeDrawer d(Vec3D<double>(2, 3, 4), Vec3D<double>(2, 3, 4), 2, 3, 1, &bd);
    EXPECT_EQ(d.Axis(), c.axis);
    EXPECT_EQ(d.Flip(), c.flip);
    EXPECT_EQ(d.Width(), c.width);
    EXPECT_EQ(d.Height(), c.height);
    EXPECT_EQ(d.Depth(), c.depth);
  }
  // Without a view there is no direction to choose from, so axis and flip keep their zero
  // defaults.
  SmokeArbitraryVolumeDrawer none(Vec3D<double>(2, 3, 4), Vec3D<double>(2, 3, 4), 2, 3, 1, nullptr);
  EXPECT_EQ(none.Axis(), 0);
  EXPECT_EQ(none.Flip(), 0);
}

// The z offsets of the slice quads drawn for a 1 x 1 x 4 grid seen from `eye` with `step`.
std::vector<double> SliceOffsets(const Vector& eye, std::int32_t step) {
  // One cell across x and y leaves z as the only direction with several slices.
  const EGrid<double, double> g = UnitGrid(VecInt3D{1, 1, 4}, 1.0);
  const GridSpace display = DrawSpaceFromGrid(g, 1);
  BaseDraw bd;
  Look(bd, eye);
  SmokeArbitraryVolumeDrawer d(display.size, Vec3D<double>(1, 1, 4), 1, 1, step, &bd);
  VolumeDrawInput in;
  in.density = &g;
  in.display = &display;
  // DrawVoxels has to run first, as Draw fails without voxels. A failure gives an empty list,
  // which matches none of the expected offsets.
  if (!d.DrawVoxels(in) || !d.Draw(&bd, display.origin)) return {};
  std::vector<double> z;
  for (const auto& r : hostkit::TexturedQuads(bd)) z.push_back(r.points[0].z);
  return z;
}

TEST(VolumeDrawer, SlicesRunFromTheFarSideAndTheSliceStepSkips) {
  // Seen from +z the far side is z = 0, so offsets rise; from -z they fall. With step 2 the count
  // starts at the farthest slice, keeping 0 and 2 and skipping 1 and 3.
  EXPECT_EQ(SliceOffsets(Vector(0.1, 0.1, 10), 1), (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(SliceOffsets(Vector(0.1, 0.1, -10), 1), (std::vector<double>{3, 2, 1, 0}));
  EXPECT_EQ(SliceOffsets(Vector(0.1, 0.1, 10), 2), (std::vector<double>{0, 2}));
}

// One drawing of a 2 x 2 x 2 grid of unit cells: the voxels, and the view's records.
struct Drawing {
  std::vector<VolumeVoxel> voxels;
  std::vector<hostimpl::DrawRecord> quads;
};

// The input is taken by value because the helper points it at its own locals: the caller's copy
// keeps its settings and never holds pointers to a display space that is gone.
Drawing Draw(VolumeDrawInput in, const EGrid<double, double>& g, BaseDocument* doc = nullptr,
             const std::vector<BaseObject*>& lights = {}) {
  const GridSpace display = DrawSpaceFromGrid(g, 1);
  KELM_RENDERING::GridTraversal walk;
  // The shadow rays walk in this record, so it must have the same placement and resolution as the
  // display space.
  walk.placement = display;
  walk.resolution = display.resolution;
  in.display = &display;
  in.drawSpace = &walk;
  in.doc = doc;
  in.lights = &lights;
  BaseDraw bd;
  Look(bd, Vector(0.1, 0.1, 10));
  SmokeArbitraryVolumeDrawer d(display.size, Vec3D<double>(2, 2, 2), 2, 2, 1, &bd);
  Drawing out;
  // A failed pass returns no voxels, which is why callers assert a size of 8 before they index.
  if (!d.DrawVoxels(in)) return out;
  // The cells are copied out since the drawer that owns them ends with this function.
  out.voxels.assign(d.Voxels()->cells, d.Voxels()->cells + d.Voxels()->count);
  d.Draw(&bd, display.origin);
  out.quads = hostkit::TexturedQuads(bd);
  return out;
}

TEST(VolumeDrawer, SmokeIsClearAtItsThresholdAndLitByTheLightsThroughItsOwnShadow) {
  hostkit::DocFixture f;
  BaseObject* lamp = f.Add(Olight, "lamp");
  lamp->SetMg(MatrixMove(Vector(0.5, 0.5, 100)));  // above cell (0, 0, ...) along +z
  EGrid<double, double> g = UnitGrid(VecInt3D{2, 2, 2}, 1.0);
  // This cell equals the smoke threshold set below. It lies outside the lamp's column over cell
  // (0, 0, ...), so it does not alter the shadow expected there.
  g.At(1, 1, 1) = 0.25;

  struct Case {
    const char* name;
    bool light;
    double shadowAbsorption, absorption, scattering;
    double red000;  // the colour of cell (0, 0, 0)
  };
  // With scattering 0.5 the shadowed case expects 0.5 x exp(-2), about 0.0677.
  const double e2 = std::exp(-2.0);  // its own cell and the one above it, each exp(-1)
  const Case cases[] = {
      {"no light: white x transmittance", false, 1.0, 0.5, 0.5, std::exp(-0.5)},
      {"shadow absorption 0: no march, the light arrives whole", true, 0.0, 0.0, 0.5, 0.5},
      {"through its own shadow", true, 1.0, 0.0, 0.5, 0.5 * e2},
      {"a colour above 1 is clamped", true, 0.0, 0.0, 10.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VolumeDrawInput in;
    in.density = &g;
    in.shading.smokeThreshold = 0.25;
    in.shading.smokeShadowAbsorption = c.shadowAbsorption;
    in.shading.smokeAbsorption = c.absorption;
    in.shading.smokeScattering = c.scattering;
    // Without a document and lights the smoke is white, dimmed only by its transmittance;
    // scattering 0.5 plays no part in that case.
    const Drawing d = c.light ? Draw(in, g, f.doc(), {lamp}) : Draw(in, g);
    ASSERT_EQ(d.voxels.size(), 8u);
    EXPECT_NEAR(d.voxels[0].r, c.red000, 1e-12);
    EXPECT_DOUBLE_EQ(d.voxels[0].transmittance, std::exp(-c.absorption));
    // The cell at the threshold stays clear and black: alpha 0 in its slice.
    EXPECT_EQ(d.voxels[7].transmittance, 1.0);
    EXPECT_EQ(d.voxels[7].r, 0.0);
    ASSERT_EQ(d.quads.size(), 2u);
    // Starts at 255 so that a read that writes nothing cannot pass for the expected 0.
    UWORD alpha = 255;
    // Seen from +z the second quad is the slice z = 1, and its texel (1, 1) belongs to the
    // threshold cell.
    d.quads[1].texture->GetAlphaPixel(d.quads[1].texture->GetInternalChannel(), 1, 1, &alpha);
    EXPECT_EQ(alpha, 0);
    UWORD r = 0, gr = 0, b = 0;
    d.quads[0].texture->GetPixel(0, 0, &r, &gr, &b);
    // The texture value is truncated, not rounded: exp(-0.5) x 255 = 154.67 gives 154, and 0.5 x
    // 255 = 127.5 gives 127.
    EXPECT_EQ(r, UWORD(c.red000 * 255.0));
  }
}

TEST(VolumeDrawer, TemperatureGlowsAndTakesOpacityLikeFire) {
  const EGrid<double, double> g = UnitGrid(VecInt3D{2, 2, 2}, 4000.0);
  KELM_RENDERING::BlackbodyColorTable table;
  table.minimum = 0.0;
  table.maximum = 5000.0;
  table.step = 5.0;
  table.Build(1.0, 1.0, 1.0, 1.0, 4, false, true);
  VolumeDrawInput in;
  in.temperature = &g;
  in.minimum = 0.0;
  in.maximum = 5000.0;
  in.blackbody = &table;
  // One percent of the maximum, 50, far below the cells' 4000, so every cell glows.
  in.shading.fireThreshold = 5000.0 * 0.01;
  in.shading.fireAbsorption = 1.0;
  in.shading.fireEmission = 1.0;
  const Drawing d = Draw(in, g);
  ASSERT_EQ(d.voxels.size(), 8u);
  // The fraction is 4000 / 5000 = 0.8, and with absorption 1 it becomes the exponent directly. The
  // same 0.8 scales the table's colour below, before the clamp to 1.
  EXPECT_DOUBLE_EQ(d.voxels[0].transmittance, std::exp(-0.8));
  EXPECT_NEAR(d.voxels[0].r, std::min(table.Lookup(4000.0).x * 0.8, 1.0), 1e-12);
  // Below the threshold temperature nothing glows.
  in.shading.fireThreshold = 4000.0;
  // The cells equal the threshold here, so this also fixes the boundary: a value must exceed it to
  // take any opacity.
  EXPECT_EQ(Draw(in, g).voxels[0].transmittance, 1.0);
}

TEST(VolumeDrawer, SlicesSetTheDrawParametersOnlyWhileTheyDraw) {
  const EGrid<double, double> g = UnitGrid(VecInt3D{2, 2, 2}, 1.0);
  const GridSpace display = DrawSpaceFromGrid(g, 1);
  BaseDraw bd;
  Look(bd, Vector(0.1, 0.1, 10));
  SmokeArbitraryVolumeDrawer d(display.size, Vec3D<double>(2, 2, 2), 2, 2, 1, &bd);
  VolumeDrawInput in;
  in.density = &g;
  in.display = &display;
  ASSERT_TRUE(d.DrawVoxels(in));
  ASSERT_TRUE(d.Draw(&bd, display.origin));
  const auto quads = hostkit::TexturedQuads(bd);
  ASSERT_EQ(quads.size(), 2u);
  // Parameters are recorded with each quad, so these are the values in force while it was drawn:
  // first the alpha threshold, then the depth mode.
  ASSERT_EQ(quads[0].parameters.size(), 2u);
  EXPECT_DOUBLE_EQ(quads[0].parameters[0].second.GetReal(), 0.0001);
  EXPECT_EQ(quads[0].parameters[1].second.GetLong(), 2);
  EXPECT_EQ(quads[0].alphaMode, 12);
  EXPECT_EQ(quads[0].flags, 0x200021);
  // After drawing, the threshold is unset again and no light list remains, so later drawing in the
  // same view is not affected.
  EXPECT_EQ(bd.GetDrawParam(DRAW_PARAMETER_ALPHA_THRESHOLD).GetType(), DA_NIL);
  EXPECT_EQ(bd.GetLightList(), -1);
  // A quad spans the box shifted back by half a display cell, at its slice's offset.
  EXPECT_EQ(quads[1].points[0], Vector(-0.5, -0.5, 1.0));
  EXPECT_EQ(quads[1].points[2], Vector(1.5, 1.5, 1.0));
}

TEST(VolumeDrawer, AVoxelGridThatCannotBeHadEndsTheDrawing) {
  const EGrid<double, double> g = UnitGrid(VecInt3D{2, 2, 2}, 1.0);
  GridSpace huge;
  // 2^30 cells along each axis make 2^90 in all, more than a 64-bit count can hold, so the voxel
  // grid cannot be had on any machine.
  huge.Setup(VecInt3D{1 << 30, 1 << 30, 1 << 30}, Vec3D<double>(2, 2, 2), 1.0f, Vec3D<double>(0, 0, 0));
  BaseDraw bd;
  SmokeArbitraryVolumeDrawer d(huge.size, Vec3D<double>(2, 2, 2), 2, 2, 1, &bd);
  VolumeDrawInput in;
  in.density = &g;
  in.display = &huge;
  EXPECT_FALSE(d.DrawVoxels(in));
  EXPECT_EQ(d.Voxels(), nullptr);
  // Drawing after the failed pass must fail too and leave no record in the view.
  EXPECT_FALSE(d.Draw(&bd, Vec3D<double>()));
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

TEST(VolumeDrawer, ADomainScaleChangesNoVoxelAndNoQuad) {
  // The same world box with simulation cells 100 times as large.
  EGrid<double, double> plain = UnitGrid(VecInt3D{2, 2, 2}, 0.5);
  // Only the cell scale differs from the plain grid; resolution, box and origin are the same.
  EGrid<double, double> scaled(VecInt3D{2, 2, 2}, Vec3D<double>(2, 2, 2), 100.0f, 3, Vec3D<double>(0, 0, 0));
  scaled.FillCells(0.5);
  VolumeDrawInput in;
  in.shading.smokeAbsorption = 1.0;
  in.density = &plain;
  const Drawing a = Draw(in, plain);
  in.density = &scaled;
  const Drawing b = Draw(in, scaled);
  ASSERT_EQ(a.voxels.size(), 8u);
  ASSERT_EQ(b.voxels.size(), 8u);
  // Compared exactly: absorption and quad placement must depend on the display space and not on
  // the size of a simulation cell.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(a.voxels[i].transmittance, b.voxels[i].transmittance);
  ASSERT_EQ(a.quads.size(), b.quads.size());
  for (std::size_t i = 0; i < a.quads.size(); ++i) EXPECT_EQ(a.quads[i].points, b.quads[i].points);
}

TEST(SliceVolumeDrawer, TheColourFollowsTheGridKind) {
  struct Case {
    const char* name;
    std::int32_t kind;
    double value;
    Vec3D<double> colour;
    double transparency;
  };
  const Case cases[] = {
      {"velocity below 1: grey by 1 - value", 0, 0.25, {191.25, 191.25, 191.25}, 0.25},
      {"velocity at 1: black and transparent", 1, 1.0, {0, 0, 0}, 1.0},
      {"colour: three components over their maxima", 7, 1.0, {127.5, 51.0, 255.0}, 0.0},
      {"level set outside: blue, transparent", 13, 0.5, {0, 0, 255}, 1.0},
      {"level set on the surface: white", 14, 0.0, {255, 255, 255}, 0.0},
      {"level set inside: red", 13, -0.5, {255, 0, 0}, 0.0},
      {"vorticity: the magnitude", 17, -1.0, {127.5, 127.5, 127.5}, 0.0},
      {"any other kind: value over maximum, clamped", 3, 4.0, {255, 255, 255}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share minimum 0, maximum 2, second component 0.2 of 1 and third 3 of 3. The colour
    // kind thus gives 1/2, 0.2 and 1, times 255: 127.5, 51 and 255. Velocity ignores the maximum:
    // 0.25 gives (1 - 0.25) x 255 = 191.25. The last kind reaches 4/2 = 2 and is clamped to 1.
    const SliceVolumeDrawer::Texel t = SliceVolumeDrawer::Colour(c.kind, c.value, 0.0, 2.0, 0.2, 1.0, 3.0, 3.0);
    EXPECT_EQ(t.colour, c.colour);
    EXPECT_EQ(t.transparency, c.transparency);
  }
}

// A two-knot gradient from `low` at 0 to `high` at 1.
Gradient Ramp(const Vector& low, const Vector& high) {
  Gradient g;
  // The third value of a knot is its position, 0 here and 1 for the next.
  g.InsertKnot(GradientKnot{low, 1.0, 0.0, 0.5});
  g.InsertKnot(GradientKnot{high, 1.0, 1.0, 0.5});
  return g;
}

// Smoke takes the smoke gradient's colour at its normalised density, fire without a black-body
// table the fire gradient's colour at its fraction.
TEST(VolumeDrawer, SmokeAndFireGradientsColourTheVoxels) {
  // Density 0.5 falls halfway between blue and red, (0.5, 0, 0.5), which is then multiplied by the
  // transmittance exp(-0.5).
  const Gradient smoke = Ramp(Vector(0, 0, 1), Vector(1, 0, 0));
  const Gradient fire = Ramp(Vector(0, 1, 0), Vector(0, 0, 1));
  EGrid<double, double> density = UnitGrid(VecInt3D{2, 2, 2}, 0.5);
  VolumeDrawInput in;
  in.density = &density;
  in.shading.smokeAbsorption = 1.0;
  in.smokeGradient = &smoke;
  const Drawing lit = Draw(in, density);
  ASSERT_EQ(lit.voxels.size(), 8u);
  const double t = std::exp(-0.5);
  EXPECT_NEAR(lit.voxels[0].r, 0.5 * t, 1e-12);
  EXPECT_NEAR(lit.voxels[0].g, 0.0, 1e-12);
  EXPECT_NEAR(lit.voxels[0].b, 0.5 * t, 1e-12);

  EGrid<double, double> flames = UnitGrid(VecInt3D{2, 2, 2}, 0.25);
  // A fresh input leaves the density null and the black-body table unset, so the fire gradient
  // supplies the colour. Fire absorption stays 0, which keeps the transmittance at 1.
  VolumeDrawInput hot;
  hot.fire = &flames;
  hot.shading.fireEmission = 4.0;
  hot.fireGradient = &fire;
  const Drawing glow = Draw(hot, flames);
  ASSERT_EQ(glow.voxels.size(), 8u);
  // Colour at 0.25 times the light factor e = 1 x 0.25 x 4.
  EXPECT_NEAR(glow.voxels[0].r, 0.0, 1e-12);
  EXPECT_NEAR(glow.voxels[0].g, 0.75, 1e-12);
  EXPECT_NEAR(glow.voxels[0].b, 0.25, 1e-12);
}

// A temperature slice with a gradient: the gradient at (value - minimum) / maximum; warm cells show,
// cells below 1 % vanish.
TEST(SliceVolumeDrawer, TemperatureTakesItsGradient) {
  const Gradient ramp = Ramp(Vector(0, 0, 1), Vector(1, 0, 0));
  struct Case {
    double value;
    Vec3D<double> colour;
    double transparency;
  };
  // The offset from the minimum is divided by the maximum, not by the range: (300 - 200) / 400 =
  // 0.25, a quarter of the way from blue to red. 200 gives 0 and vanishes, while 1200 gives 2.5
  // and is clamped to the last knot.
  for (const Case& c : {Case{300.0, {63.75, 0.0, 191.25}, 0.0}, Case{200.0, {0.0, 0.0, 255.0}, 1.0},
                        Case{1200.0, {255.0, 0.0, 0.0}, 0.0}}) {
    const SliceVolumeDrawer::Texel t = SliceVolumeDrawer::Colour(4, c.value, 200.0, 400.0, 0, 0, 0, 0, &ramp);
    EXPECT_NEAR(t.colour.x, c.colour.x, 1e-9) << c.value;
    EXPECT_NEAR(t.colour.y, c.colour.y, 1e-9) << c.value;
    EXPECT_NEAR(t.colour.z, c.colour.z, 1e-9) << c.value;
    EXPECT_EQ(t.transparency, c.transparency) << c.value;
  }
  // Without a gradient temperature is any other kind.
  EXPECT_EQ(SliceVolumeDrawer::Colour(4, 300.0, 200.0, 400.0, 0, 0, 0, 0).colour, (Vec3D<double>{191.25, 191.25, 191.25}));
}

TEST(SliceVolumeDrawer, OneSliceAtItsPositionWithoutMargins) {
  EGrid<double, double> g = UnitGrid(VecInt3D{2, 2, 4}, 1.0);
  // Set by hand so that the cells' value 1 draws at half brightness: 127.5, truncated to 127.
  g.maxValue = 2.0;
  SliceVolumeDrawer d(Vec3D<double>(2, 2, 4), Vec3D<double>(2, 2, 4), 2, 2, 1);
  BaseDraw bd;
  EXPECT_FALSE(d.Draw(&bd, Vec3D<double>()));  // no grid yet
  // A fraction of 0.25 of the depth 4 puts the slice 1 above the corner, so the corner at z = 1
  // gives z = 2. The quad keeps the full box from (1, 1) to (3, 3), without the half-cell shift of
  // the smoke slices.
  d.Setup(&g, nullptr, nullptr, 0.25, 0, 0.0);
  ASSERT_TRUE(d.Draw(&bd, Vec3D<double>(1, 1, 1)));
  const auto quads = hostkit::TexturedQuads(bd);
  ASSERT_EQ(quads.size(), 1u);
  EXPECT_EQ(quads[0].points[0], Vector(1, 1, 2));
  EXPECT_EQ(quads[0].points[2], Vector(3, 3, 2));
  UWORD r = 0, gr = 0, b = 0;
  quads[0].texture->GetPixel(0, 0, &r, &gr, &b);
  EXPECT_EQ(r, 127);
}

}  // namespace
