// The particle brush: strokes replayed through the view's scripted drag onto one quad facing the
// camera, through a mesh node that holds the particles.
#include "nodes/particle_brush_tool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/engine_factory.h"
#include "core/scene.h"
#include "geometry/geometry_nodes.h"
#include "host/base_draw.h"
#include "host/editor_window.h"
#include "host/input.h"
#include "host/material_channel.h"
#include "host/messages.h"
#include "host/popup_menu.h"
#include "host/render.h"
#include "host/view_requests.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/draw_recorder.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/surface_particles.h"
#include "nodes/property_nodes.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/property_objects.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using Tool = C4D_ParticleBrush_Tool;
using hostimpl::NodeKind;
// The suites register this id with C4D_Mesh_Object, and the same number is expected back from the
// target menu as a kind that can be created.
constexpr LONG kMeshNode = 1300143;
// Used just as an expected menu entry: no suite here registers a type under it, so a test must not
// try to create one.
constexpr LONG kVolumeNode = 1028106;
constexpr LONG kUvShader = 1399531;  // apart from the other test shaders: types register once per process

// Each test gets a new document, tool and settings; the node type is shared by the suite. The mesh
// node is active and links the quad, so a plain left stroke at (320, 240) has both a surface and a
// group to spray into.
class ParticleBrush : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The scope object exists before the type is registered and is
  // deleted after the last test.
  static void SetUpTestSuite() {
    types_ = new hostkit::NodeTypeScope({kMeshNode});
    hostkit::RegisterTestType(kMeshNode, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_Mesh_Object>);
  }
  static void TearDownTestSuite() {
    delete types_;
    types_ = nullptr;
  }
  void SetUp() override {
    // One quad at depth 100 covering the view's middle; the camera sits at the origin looking along +z.
    plane = PolygonObject::Alloc(4, 1);
    // The corners run around the quad in the order that CPolygon(0, 1, 2, 3) expects. Constant z =
    // 100 is what lets tests check a hit by depth alone, and a normal by its z component.
    Vector* p = plane->GetPointW();
    p[0] = Vector(-200, -200, 100), p[1] = Vector(200, -200, 100), p[2] = Vector(200, 200, 100),
    p[3] = Vector(-200, 200, 100);
    plane->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
    plane->SetName("plane");
    f.doc()->InsertObject(plane, nullptr, nullptr);
    mesh = f.Add(kMeshNode, "mesh");
    // Link 1000 is where the tool finds the surface when the mesh node itself is active. Tests
    // clear or replace it to take the surface away.
    mesh->GetDataInstance()->SetLink(1000, plane);
    f.doc()->SetActiveObject(mesh);
    // Each test starts from the tool's own defaults and overrides what it needs, so changing a
    // default can alter results here, such as the expected (1, 0, 0) colour in
    // PaintValuesBySource.
    tool.InitDefaultSettings(f.doc(), settings);
  }
  // A stroke that is refused may leave its scripted drag unplayed; dropping all input keeps it out
  // of the next test.
  void TearDown() override { hostimpl::ReleaseAllInput(); }

  // Gives the very group that a stroke on the mesh node changes, by reference, so particles added
  // here are seen by the tool. Requires the node data to be a C4D_TolumNode.
  ParticleGroup& Group() { return dynamic_cast<C4D_TolumNode*>(mesh->GetNodeData())->particles; }
  // Collects the type-0 particles. A missing factory gives an empty list and null slots are
  // skipped, so the size counts real particles. The pointers still belong to the group and must
  // not be used after it is emptied.
  std::vector<TolumParticle*> Particles() {
    std::vector<TolumParticle*> out;
    ParticleFactory* factory = Group().GetFactory(0);
    for (std::int32_t i = 0; factory && i < factory->GetLiveCount(0); ++i)
      if (TolumParticle* q = factory->GetParticle(i)) out.push_back(q);
    return out;
  }
  // A left-button stroke from (x, y) along the steps.
  void Stroke(std::vector<EditorWindow::Step> steps, Bool cancel = FALSE, Real x = 320, Real y = 240) {
    // The drag has to be queued before MouseInput, which plays it to the end within the one call.
    // Steps are relative moves: ten of 3.0 starting at x = 320 end at x = 350.
    hostimpl::ScriptDrag(std::move(steps), cancel);
    BaseContainer msg;
    msg.SetLong(BFM_INPUT_CHANNEL, INPUT_MOUSE_LEFT);
    msg.SetReal(BFM_INPUT_X, x);
    msg.SetReal(BFM_INPUT_Y, y);
    ASSERT_TRUE(tool.MouseInput(f.doc(), settings, &bd, &win, msg));
  }
  // Builds n equal steps. The default of one pixel to the right counts as moving; passing 0, 0
  // makes the mouse rest, which disc mode ignores by default but erasing does not.
  static std::vector<EditorWindow::Step> Moves(int n, Real dx = 1.0, Real dy = 0.0) {
    return std::vector<EditorWindow::Step>(std::size_t(n), EditorWindow::Step{dx, dy, 1.0});
  }
  // Places a particle without going through the tool, so it gets no triangle code or surface
  // normal from a spray. Type 0 is the type the brush works on.
  TolumParticle* AddParticle(const Vector& at) {
    TolumParticle* q = Group().NewParticle(0);
    q->SetPosition({at.x, at.y, at.z});
    return q;
  }

  static inline hostkit::NodeTypeScope* types_ = nullptr;
  // Declared before the tool and the settings, so it is destroyed after them: the document
  // outlives the links and pointers they hold.
  hostkit::DocFixture f;
  PolygonObject* plane = nullptr;
  BaseObject* mesh = nullptr;
  Tool tool;
  BaseContainer settings;
  BaseDraw bd;
  EditorWindow win;
};

// Seven cases in three modes make 21 strokes, and each must leave the particle, dirty count, undo
// list, tool state and redraw requests as they were. One particle lies under the mouse so that
// erasing or painting by mistake would show.
TEST_F(ParticleBrush, AStrokeWithoutTargetOrSurfaceChangesNothing) {
  BaseObject* null = f.Add(Onull, "null");
  TolumParticle* q = AddParticle(Vector(0, 0, 100));  // under the mouse
  // Property 25 is the colour. Grey differs from the default brush colour in every component, so
  // even a weak blend would be noticed.
  q->SetVector({0.5, 0.5, 0.5}, 25);
  struct Case {
    const char* name;
    BaseObject* active;
    BaseObject* target;   // 1008
    BaseObject* geometry;  // the mesh node's 1000
    LONG button;
  } cases[] = {
      {"no active object", nullptr, mesh, plane, INPUT_MOUSE_LEFT},
      {"a plane without a target", plane, nullptr, plane, INPUT_MOUSE_LEFT},
      {"a plane whose target is no node", plane, null, plane, INPUT_MOUSE_LEFT},
      {"a target and an active object that is no surface", null, mesh, plane, INPUT_MOUSE_LEFT},
      {"a mesh node without geometry", mesh, nullptr, nullptr, INPUT_MOUSE_LEFT},
      {"a mesh node whose geometry is no polygon object", mesh, nullptr, null, INPUT_MOUSE_LEFT},
      {"the middle button", mesh, nullptr, plane, 0xF002},
  };
  // Disc would add a particle, erase would remove one and paint would recolour one, so together
  // they cover the count, flag and colour checks below.
  for (LONG mode : {PARTICLEBRUSH_MODE_DISC, PARTICLEBRUSH_MODE_ERASE, PARTICLEBRUSH_MODE_PAINT})
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode);
      f.doc()->SetActiveObject(c.active);
      settings.SetLink(PARTICLEBRUSH_TARGET, c.target);
      settings.SetLong(PARTICLEBRUSH_MODE, mode);
      mesh->GetDataInstance()->SetLink(1000, c.geometry);
      // Read after the link is rewritten, because that write may itself count as a data change;
      // from here on just the stroke could raise the number.
      const ULONG dirty = mesh->GetDirty(DIRTYFLAGS_DATA);
      hostimpl::ClearDrawViewsRequests();
      hostimpl::ScriptDrag(Moves(4, 0.5, 0.0));
      BaseContainer msg;
      msg.SetLong(BFM_INPUT_CHANNEL, c.button);
      msg.SetReal(BFM_INPUT_X, 320);
      msg.SetReal(BFM_INPUT_Y, 240);
      EXPECT_TRUE(tool.MouseInput(f.doc(), settings, &bd, &win, msg));
      ASSERT_EQ(Particles().size(), 1u);
      // Checked apart from the count, since a particle could still be listed while its flag has
      // been cleared.
      EXPECT_TRUE(q->flags & 1);
      Vec3D<double> colour;
      q->GetVector(colour, {}, 25);
      EXPECT_EQ(colour, Vec3D<double>(0.5, 0.5, 0.5));
      EXPECT_EQ(mesh->GetDirty(DIRTYFLAGS_DATA), dirty);
      EXPECT_TRUE(tool.strokePoints.empty());
      // Compares the whole state, not one bit: no stroke may be left open and no guide line
      // defined.
      EXPECT_EQ(tool.state, Tool::kDefineLine);
      EXPECT_TRUE(hostimpl::DrawViewsRequests().empty()) << "no drag ran";
      EXPECT_FALSE(f.doc()->DoUndo()) << "no undo step";
    }
}

// Worked values of trunc((0.002 - base) * rate + base). Moving at rate 0.3: -0.998 * 0.3 + 1 =
// 0.7006, so 0. Resting at 0.3: -9.998 * 0.3 + 10 = 7.0006, so 7. Rate 0 gives the base itself, 1
// or 10, and rate 1 leaves 0.002, which truncates to 0.
TEST(ParticleBrushInterval, RateAndRest) {
  struct Case {
    Bool rest;
    Real rate;
    LONG want;
  } cases[] = {{FALSE, 0.3, 0}, {TRUE, 0.3, 7}, {FALSE, 0.0, 1}, {TRUE, 0.0, 10}, {TRUE, 1.0, 0}};
  for (const Case& c : cases) EXPECT_EQ(Tool::BatchInterval(c.rest, c.rate), c.want) << c.rest << " " << c.rate;
}

TEST_F(ParticleBrush, SprayedPointsLandOnTheSurfaceWithTheirTriangleCode) {
  Stroke(Moves(6));
  const std::vector<TolumParticle*> ps = Particles();
  ASSERT_EQ(ps.size(), 6u) << "one particle per moving step";
  EXPECT_TRUE(tool.strokePoints.empty());
  for (TolumParticle* q : ps) {
    EXPECT_NEAR(q->GetPosition().z, 100.0, 1e-9);
    // The quad is polygon 0, so its code is 0 + 1 = 1 for the first triangle and -1 for the
    // second. Which one a point hits depends on where in the disc it fell.
    EXPECT_TRUE(q->id == 1 || q->id == -1) << q->id;
    Vec3D<double> normal;
    EXPECT_TRUE(q->GetVectorIfPresent(kSurfaceNormalProperty, normal));
    // The sign depends on the winding of the quad, so just the direction along z is checked.
    EXPECT_NEAR(std::abs(normal.z), 1.0, 1e-12);
    // The code and weights put it back where it is.
    TolumParticle moved(*q);
    // Wiping the copied position proves that the attach call rebuilds it from the triangle code
    // and weights alone; the original particle is left untouched for the comparison.
    moved.SetPosition({0, 0, 0});
    AttachParticleToPolygon(moved, nullptr, FALSE, plane->GetMg(), plane->GetPolygonR(), plane->GetPointR(), 1, nullptr);
    EXPECT_NEAR(moved.GetPosition().x, q->GetPosition().x, 1e-9);
    EXPECT_NEAR(moved.GetPosition().y, q->GetPosition().y, 1e-9);
    EXPECT_NEAR(moved.GetPosition().z, 100.0, 1e-9);
  }
}

// Positions must match exactly, without tolerance, so whatever scatters points in the disc has to
// start afresh with each stroke. State carried over from one stroke to the next would break this.
TEST_F(ParticleBrush, SamePathSameSpray) {
  Stroke(Moves(4, 2.0, 1.0));
  std::vector<Vec3D<double>> first;
  for (TolumParticle* q : Particles()) first.push_back(q->GetPosition());
  // Empties the group so that the second stroke starts under the same conditions and its list
  // holds no particles of the first.
  Group().FreeData(true);
  Stroke(Moves(4, 2.0, 1.0));
  std::vector<Vec3D<double>> second;
  for (TolumParticle* q : Particles()) second.push_back(q->GetPosition());
  // Guards the comparison below, which two empty lists would also pass.
  ASSERT_EQ(first.size(), 4u);
  EXPECT_EQ(first, second);
}

// The steps share one group, so each check for emptiness also covers the strokes before it; the
// last part shows that the same setup does spray once a target is linked.
TEST_F(ParticleBrush, WhatMakesNothing) {
  // Resting without "spray while resting".
  Stroke(Moves(5, 0.0, 0.0));
  EXPECT_TRUE(Particles().empty());
  // A cancelled stroke sprays nothing, now or at the next stroke.
  Stroke(Moves(3), TRUE);
  EXPECT_TRUE(Particles().empty());
  // Points wait here until a batch turns them into particles. A cancel has to drop them, or the
  // next stroke would spray them.
  EXPECT_TRUE(tool.strokePoints.empty());
  // No target: a polygon object active without a link in 1008; a mesh node without geometry.
  f.doc()->SetActiveObject(plane);
  Stroke(Moves(3));
  EXPECT_TRUE(Particles().empty());
  mesh->GetDataInstance()->SetLink(1000, nullptr);
  f.doc()->SetActiveObject(mesh);
  Stroke(Moves(3));
  EXPECT_TRUE(Particles().empty());
  // The stroke bit must be clear after strokes that were refused as well as after the cancelled
  // one.
  EXPECT_EQ(tool.state & Tool::kStroke, 0);
  // The plane through the target link sprays into the mesh node's group.
  settings.SetLink(PARTICLEBRUSH_TARGET, mesh);
  // Here the active object is the surface and link 1008 names the node whose group is filled. The
  // mesh node's own geometry link is still empty from above, so the hits can only come from the
  // active plane.
  f.doc()->SetActiveObject(plane);
  Stroke(Moves(2));
  EXPECT_EQ(Particles().size(), 2u);
}

// Spacing is tested against two sets: hits made earlier in the same stroke and particles already
// in the group. The first stroke checks the one, the second the other.
TEST_F(ParticleBrush, SpacingDropsHitsNearEarlierOnes) {
  settings.SetBool(PARTICLEBRUSH_SPACING_ON, TRUE);
  settings.SetReal(PARTICLEBRUSH_SPACING, 50.0);  // more than the brush covers on the plane
  Stroke(Moves(5));
  EXPECT_EQ(Particles().size(), 1u) << "an empty group: the stroke's own hits";
  Stroke(Moves(5));
  EXPECT_EQ(Particles().size(), 1u) << "the group's particle is within the spacing";
  settings.SetReal(PARTICLEBRUSH_SPACING, 0.0);
  Stroke(Moves(3));
  // The switch is still on, but a distance of 0 rejects nothing: the 1 particle from before plus 3
  // moving steps make 4.
  EXPECT_EQ(Particles().size(), 4u);
}

TEST_F(ParticleBrush, EraseRemovesInsideTheBrushAndACancelKeepsThem) {
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_ERASE);
  // Resting at rate 1 gives an interval of trunc(0.002) = 0. At a rate of 0.3 it would be 7,
  // longer than these two-step strokes.
  settings.SetReal(PARTICLEBRUSH_RATE, 1.0);  // erasing rests: rate 1 batches every step
  AddParticle(Vector(0, 0, 100));      // under the mouse
  AddParticle(Vector(150, 150, 100));  // far off
  // The cancelled stroke covers the same particle that the next one erases, so its survival comes
  // from the cancel and not from a miss.
  Stroke(Moves(2, 0.0, 0.0), TRUE);
  EXPECT_EQ(Particles().size(), 2u);
  for (TolumParticle* q : Particles()) EXPECT_TRUE(q->flags & 1);
  Stroke(Moves(2, 0.0, 0.0));
  ASSERT_EQ(Particles().size(), 1u) << "erasing works while resting";
  // An exact comparison is fine because the survivor's position was set directly and nothing moves
  // it. It also tells which of the two was removed.
  EXPECT_EQ(Particles()[0]->GetPosition().x, 150.0);
}

TEST_F(ParticleBrush, PaintBlendsTheColourWithTheFalloffStrength) {
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_PAINT);
  // Each lookup blends by 0.01 * 10 = 0.1, so x goes 1, 0.9, 0.81 and so on towards 0. The number
  // of lookups isn't fixed here, hence the range checks.
  settings.SetReal(PARTICLEBRUSH_STRENGTH, 10.0);
  settings.SetVector(PARTICLEBRUSH_COLOR, Vector(0, 1, 0));
  TolumParticle* q = AddParticle(Vector(0, 0, 100));
  q->SetVector({1, 1, 1}, 25);
  Stroke(Moves(1, 0.5, 0.0));
  Vec3D<double> c;
  q->GetVector(c, {}, 25);
  // Constant falloff: s = 0.01 * 10 per lookup that reaches the particle's cell.
  EXPECT_LT(c.x, 1.0);
  EXPECT_GT(c.x, 0.0);
  // The old and the new y are both 1, so any blend of them stays 1; x and z start equal and have
  // equal goals, so they must remain equal.
  EXPECT_EQ(c.y, 1.0);
  EXPECT_EQ(c.x, c.z);
}

// With no property linked, the button falls back to the colour, property 25. It writes the value
// outright: no stroke, falloff or strength takes part, so the result is compared exactly.
TEST_F(ParticleBrush, PaintAllButtonSetsTheColourWithoutAProperty) {
  AddParticle(Vector(0, 0, 100));
  AddParticle(Vector(5, 0, 100));
  settings.SetVector(PARTICLEBRUSH_COLOR, Vector(0.25, 0.5, 0.75));
  DescriptionCommand cmd;
  cmd.id = DescID(PARTICLEBRUSH_PAINT_ALL);
  // Message type 18 carries a DescriptionCommand, and its id tells which button was pressed.
  EXPECT_TRUE(tool.Message(f.doc(), settings, 18, &cmd));
  for (TolumParticle* q : Particles()) {
    Vec3D<double> c;
    q->GetVector(c, {}, 25);
    EXPECT_EQ(c, Vec3D<double>(0.25, 0.5, 0.75));
  }
  cmd.id = DescID(PARTICLEBRUSH_CLEAR);
  EXPECT_TRUE(tool.Message(f.doc(), settings, 18, &cmd));
  EXPECT_TRUE(Particles().empty());
  EXPECT_FALSE(tool.Message(f.doc(), settings, 18, &cmd)) << "nothing left to remove";
  // The plane is active and no target is linked, so there is no group to paint.
  f.doc()->SetActiveObject(plane);
  cmd.id = DescID(PARTICLEBRUSH_PAINT_ALL);
  EXPECT_FALSE(tool.Message(f.doc(), settings, 18, &cmd)) << "not a node of the system";
}

// Follows the line through a full cycle. The tool starts with kDefineLine; the first line stroke
// swaps it for kLine and sprays nothing, and the second sprays along the line and swaps back.
TEST_F(ParticleBrush, GuideLineDrawnInTheHighlightPassOnly) {
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_LINE);
  Stroke(Moves(10, 3.0, 0.0));
  EXPECT_TRUE(Particles().empty()) << "the first line stroke only defines the line";
  EXPECT_EQ(tool.state & (Tool::kLine | Tool::kDefineLine), Tool::kLine);
  // The first call lacks the highlight flag and must record nothing, so the single line found
  // after the second call belongs to that call.
  EXPECT_EQ(tool.Draw(f.doc(), settings, &bd, nullptr, nullptr, 0), DRAWRESULT_SKIP);
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line2D), 0u);
  EXPECT_EQ(tool.Draw(f.doc(), settings, &bd, nullptr, nullptr, TOOLDRAWFLAGS_HIGHLIGHT), DRAWRESULT_OK);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line2D);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].points[0], Vector(320, 240, 0));
  EXPECT_EQ(lines[0].points[1], Vector(350, 240, 0));
  // Another mode in between keeps the line for the next line stroke, which uses and clears it.
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_DISC);
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_LINE);
  settings.SetLong(PARTICLEBRUSH_COUNT, 20);
  Stroke(Moves(2), FALSE, 335, 240);
  // Just the presence of particles is required, not 20 of them; what matters is where they lie.
  EXPECT_FALSE(Particles().empty());
  // The expected height is -0.5 * 100 / 640 = -0.078125 on the quad at depth 100. A disc spray
  // would scatter y, so one shared value shows that the points came from the line.
  for (TolumParticle* q : Particles()) EXPECT_NEAR(q->GetPosition().y, -0.5 * 100.0 / 640.0, 1e-9) << "on the line, screen y 240";
  EXPECT_EQ(tool.state & (Tool::kLine | Tool::kDefineLine), Tool::kDefineLine);
}

TEST_F(ParticleBrush, EnablingFollowsTheActiveObjectModeAndValueSource) {
  // Asks about one setting as the host would, with an empty value and no item description; the
  // answer must follow from the document and settings alone. The cast allows a direct comparison
  // with the bool in the table.
  auto enabled = [&](LONG id) { return bool(tool.GetDEnabling(f.doc(), settings, DescID(id), GeData(), 0, nullptr)); };
  struct Case {
    const char* name;
    BaseObject* active;
    LONG mode;
    Bool targetSet;
    std::vector<std::pair<LONG, bool>> want;
  } cases[] = {
      {"mesh node, spraying", mesh, 0, FALSE,
       {{PARTICLEBRUSH_RADIUS, true}, {PARTICLEBRUSH_TARGET, false}, {PARTICLEBRUSH_PROPERTY, false},
        {PARTICLEBRUSH_COLOR, false}, {PARTICLEBRUSH_BLEND, false}}},
      {"mesh node, painting the colour", mesh, 4, FALSE,
       {{PARTICLEBRUSH_PROPERTY, true}, {PARTICLEBRUSH_PAINT_GROUP, true}, {PARTICLEBRUSH_VALUE_SOURCE, false},
        {PARTICLEBRUSH_BLEND, true}, {PARTICLEBRUSH_MULTIPLY, false}, {PARTICLEBRUSH_SCALAR_3, false},
        {PARTICLEBRUSH_VECTOR_3, false}, {PARTICLEBRUSH_STRENGTH, true}, {PARTICLEBRUSH_COLOR, true}}},
      {"plane without a target", plane, 0, FALSE, {{PARTICLEBRUSH_RADIUS, false}, {PARTICLEBRUSH_TARGET, true}}},
      {"plane with a target", plane, 0, TRUE, {{PARTICLEBRUSH_RADIUS, true}, {PARTICLEBRUSH_TARGET_LINK, true}}},
      {"no active object", nullptr, 0, TRUE, {{PARTICLEBRUSH_RADIUS, false}, {PARTICLEBRUSH_TARGET, false}}},
  };
  // Settings carry over from case to case, so each pass sets the active object, mode and target
  // link anew, including writing an empty link.
  for (const Case& c : cases) {
    f.doc()->SetActiveObject(c.active);
    settings.SetLong(PARTICLEBRUSH_MODE, c.mode);
    settings.SetLink(PARTICLEBRUSH_TARGET, c.targetSet ? mesh : nullptr);
    for (const auto& [id, want] : c.want) EXPECT_EQ(enabled(id), want) << c.name << ", id " << id;
  }
}

// Called with scale 2 and cell 0.25. For the radius, 1050 says 2 but its kind forces source 3: 6 *
// 0.25 = 1.5. Property 48 does obey 1050: source 1 gives 4 * 2 = 8, and the vector, left at its
// default, comes out as 20, so that default is 10 per component.
TEST_F(ParticleBrush, PaintValuesBySource) {
  settings.SetReal(PARTICLEBRUSH_SCALAR_1, 4.0);
  settings.SetReal(PARTICLEBRUSH_SCALAR_3, 6.0);
  // Three different components, and scalars 4 and 6 that differ from each other, make it visible
  // which setting a result was read from.
  settings.SetVector(PARTICLEBRUSH_VECTOR_3, Vector(1, 2, 3));
  struct Case {
    const char* name;
    std::int32_t id;
    LONG setting;  // 1050
    LONG source;
    double scalar;
    Vec3D<double> vector;
  } cases[] = {
      {"radius: 1056 x cell size", 0, 2, 3, 6.0 * 0.25, {0.25, 0.5, 0.75}},
      {"another scalar: 1056 as it is", 3, 2, 4, 6.0, {1, 2, 3}},
      {"colour: 1052", 25, 2, 0, 1.0, {1, 0, 0}},
      {"vector 48 follows 1050", 48, 1, 1, 4.0 * 2.0, {20, 20, 20}},
      {"other vectors: source 4", 30, 1, 4, 6.0, {1, 2, 3}},
      {"ids from 50 follow 1050", 60, 2, 2, 1.0, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    settings.SetLong(PARTICLEBRUSH_VALUE_SOURCE, c.setting);
    Vec3D<double> v;
    double s = 0.0;
    EXPECT_EQ(Tool::PaintValues(c.id, settings, 2.0, 0.25, v, s), c.source) << c.name;
    EXPECT_EQ(s, c.scalar) << c.name;
    EXPECT_EQ(v, c.vector) << c.name;
  }
}

}  // namespace

namespace {

// Colour: the texture coordinates it is sampled at. Notes whether the brush's drag kept the scene
// hook from stepping while it sampled.
class UvShader : public ShaderData {
 public:
  // Static because the host creates the shader object and the test holds no pointer of this class;
  // the test resets both counters before each stroke.
  static inline int samples = 0, samplesWhileDragging = 0;
  Vector Output(BaseShader* sh, ChannelData* cd) override {
    ++samples;
    // Looked up on each sample, because the drag state matters at the moment of sampling. Without
    // a hook the sample isn't counted as made while dragging, and the test's equality check then
    // fails.
    const TolumHook* hook = FindTolumHook(GetActiveDocument());
    if (hook && hook->IsDragging()) ++samplesWhileDragging;
    return cd->p;
  }
};

// A mesh without its engine: the target menu only needs the scene to hold one.
class MeshStandIn : public iObject {
 public:
  // Passes host and scene straight to the base, so the object belongs to the scene without any
  // mesh engine behind it.
  MeshStandIn(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategoryGeometry; }
  int GetTypeId() const override { return kTypeMesh; }
  iBase* Clone() const override { return nullptr; }
};

// Tells the factory which engine object to make for each node type. The mesh gets the minimal
// class above, while the scalar properties use the real Property<double>, since painting stores
// values under them.
const EngineClassRow kSceneRows[] = {
    {kMeshNode, MakeEngineObject<MeshStandIn>},
    {ID_TLPROPERTY_SCALAR_NODE, MakeEngineObject<Property<double>>},
};

// The same quad and mesh node, inside a scene with a cell size of 0.25 and two scalar property
// nodes: the radius (id 0) and the density (id 3).
class ParticleBrushScene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    types_ = new hostkit::NodeTypeScope({kSceneRootType, ID_TOLUM_SCENE_HOOK, kMeshNode, ID_TLPROPERTY_SCALAR_NODE});
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(kMeshNode, NodeKind::Object, hostkit::AllocData<C4D_Mesh_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLPROPERTY_SCALAR_NODE, NodeKind::Object,
                                          hostkit::AllocData<C4D_ParticlePropertyScalar_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(kUvShader, NodeKind::Shader, hostkit::AllocData<UvShader>));
  }
  static void TearDownTestSuite() {
    delete types_;
    types_ = nullptr;
  }
  void SetUp() override {
    hostimpl::ClearPopups();
    // The installed factory is global, so the earlier one is kept for TearDown. Ours goes in
    // before nodes are added and the scene is stepped, because the engine objects are made through
    // it.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.25));
    plane = PolygonObject::Alloc(4, 1);
    Vector* p = plane->GetPointW();
    p[0] = Vector(-200, -200, 100), p[1] = Vector(200, -200, 100), p[2] = Vector(200, 200, 100),
    p[3] = Vector(-200, 200, 100);
    plane->GetPolygonW()[0] = CPolygon(0, 1, 2, 3);
    plane->SetName("plane");
    // Placed under the root so that the plane belongs to the scene too; the target menu needs this
    // when the plane is the active object.
    f.doc()->InsertObject(plane, root, nullptr);
    mesh = f.Add(kMeshNode, "mesh", root);
    mesh->GetDataInstance()->SetLink(1000, plane);
    // Radius is added before density, and the property menu lists them in that order: the first
    // entry is the radius, the second the density.
    radius = f.Add(ID_TLPROPERTY_SCALAR_NODE, "radius", root);
    // Parameter 2001 holds the id of the property that the node stands for.
    hostkit::SetParam(radius, 2001, GeData(LONG(0)));
    density = f.Add(ID_TLPROPERTY_SCALAR_NODE, "density", root);
    hostkit::SetParam(density, 2001, GeData(LONG(3)));
    // The step has to run before the tool is used: afterwards the mesh node must belong to a
    // scene, which the next line checks, and the menus and the cell size depend on that.
    ASSERT_TRUE(f.Step());
    ASSERT_NE(GetSceneOfNode(mesh), nullptr);
    f.doc()->SetActiveObject(mesh);
    tool.InitDefaultSettings(f.doc(), settings);
  }
  void TearDown() override {
    hostimpl::ClearPopups();
    hostimpl::ReleaseAllInput();
    // Must happen before the fixture dies, because factory_ is a member and the global pointer
    // would otherwise outlive it.
    InstallEngineFactory(previous_);
  }

  ParticleGroup& Group() { return dynamic_cast<C4D_TolumNode*>(mesh->GetNodeData())->particles; }
  TolumParticle* AddParticle(const Vector& at) {
    TolumParticle* q = Group().NewParticle(0);
    q->SetPosition({at.x, at.y, at.z});
    return q;
  }
  // Half-pixel steps count as moving but keep the brush almost still, so a particle at the view's
  // centre stays under it.
  void Stroke(int steps) {
    hostimpl::ScriptDrag(std::vector<EditorWindow::Step>(std::size_t(steps), EditorWindow::Step{0.5, 0.0, 1.0}));
    BaseContainer msg;
    msg.SetLong(BFM_INPUT_CHANNEL, INPUT_MOUSE_LEFT);
    msg.SetReal(BFM_INPUT_X, 320);
    msg.SetReal(BFM_INPUT_Y, 240);
    ASSERT_TRUE(tool.MouseInput(f.doc(), settings, &bd, &win, msg));
  }
  // Returns what the tool answers to the button, so tests can check refusals as well as effects.
  Bool Press(LONG button) {
    DescriptionCommand cmd;
    cmd.id = DescID(button);
    return tool.Message(f.doc(), settings, 18, &cmd);
  }
  // Reads the menu opened last. Call it only after a popup was shown, since the log must not be
  // empty.
  std::vector<LONG> ShownIds() {
    std::vector<LONG> ids;
    for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog().back().menu)) ids.push_back(e.id);
    return ids;
  }

  static inline hostkit::NodeTypeScope* types_ = nullptr;
  EngineFactory factory_{kSceneRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  PolygonObject* plane = nullptr;
  BaseObject* mesh = nullptr;
  BaseObject* radius = nullptr;
  BaseObject* density = nullptr;
  Tool tool;
  BaseContainer settings;
  BaseDraw bd;
  EditorWindow win;
};

TEST_F(ParticleBrushScene, TargetMenuOffersTheScenesMeshesAndTheKindsToCreate) {
  f.doc()->SetActiveObject(plane);
  // The choice is queued before the press, because the menu opens and returns its answer inside
  // the call.
  hostimpl::PushPopupId(LINKMENU_FIRST_ID);
  EXPECT_TRUE(Press(PARTICLEBRUSH_TARGET_LINK));
  ASSERT_EQ(hostimpl::PopupLog().size(), 1u);
  // The one mesh of the scene comes first, under the first link id; the remaining entries are node
  // types that can be created and linked on the spot.
  EXPECT_EQ(ShownIds(), (std::vector<LONG>{LINKMENU_FIRST_ID, kVolumeNode, kMeshNode, Osphere}));
  EXPECT_EQ(settings.GetLink(PARTICLEBRUSH_TARGET, f.doc()), mesh);
  // The plane now paints into the mesh node's group.
  Stroke(2);
  // Two moving steps give two particles, which shows that the link set by the menu is the one a
  // stroke uses.
  EXPECT_EQ(Group().LiveParticleCount(), 2);

  // A kind made on the spot is linked.
  hostimpl::PushPopupId(kMeshNode);
  EXPECT_TRUE(Press(PARTICLEBRUSH_TARGET_LINK));
  auto* made = static_cast<BaseObject*>(settings.GetLink(PARTICLEBRUSH_TARGET, f.doc()));
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, mesh);
  EXPECT_EQ(made->GetType(), kMeshNode);

  f.doc()->SetActiveObject(nullptr);
  EXPECT_FALSE(Press(PARTICLEBRUSH_TARGET_LINK));
  // The log still has its two earlier entries, so the press was refused before a menu opened, not
  // after an empty choice.
  EXPECT_EQ(hostimpl::PopupLog().size(), 2u) << "no menu without an active object";
}

TEST_F(ParticleBrushScene, PropertyMenuOffersTheScenesPropertiesAndTheSharedList) {
  // The second link id selects the second property node, which is the density.
  hostimpl::PushPopupId(LINKMENU_FIRST_ID + 1);
  EXPECT_TRUE(Press(PARTICLEBRUSH_PROPERTY_LINK));
  std::vector<LONG> want = {LINKMENU_FIRST_ID, LINKMENU_FIRST_ID + 1};
  // Entries with id 0 in the shared list are not offered in this menu, so they are left out of the
  // expected list.
  for (const ParticlePropertyPopupEntry& e : ParticlePropertyPopupEntries())
    if (e.id != 0) want.push_back(e.id);
  EXPECT_EQ(ShownIds(), want);
  EXPECT_EQ(settings.GetLink(PARTICLEBRUSH_PROPERTY, f.doc()), density);

  // A plane outside every scene finds the properties through its target; without one there are none.
  plane->Remove();
  f.doc()->InsertObject(plane, nullptr, nullptr);
  f.doc()->SetActiveObject(plane);
  settings.SetLink(PARTICLEBRUSH_TARGET, mesh);
  EXPECT_TRUE(Press(PARTICLEBRUSH_PROPERTY_LINK));
  EXPECT_EQ(hostimpl::PopupLog().size(), 2u);
  settings.SetLink(PARTICLEBRUSH_TARGET, nullptr);
  EXPECT_FALSE(Press(PARTICLEBRUSH_PROPERTY_LINK));
  // As in the target menu, the refusal comes before a popup opens, so the count stays at 2.
  EXPECT_EQ(hostimpl::PopupLog().size(), 2u);
}

TEST_F(ParticleBrushScene, PaintingTheRadiusUsesItsValueTimesTheCellSize) {
  const double cell = GetSceneOfNode(mesh)->GetDomain().cellSize;
  // With a cell size of 1 the ratio below would be 1 whether or not the radius was scaled.
  ASSERT_NE(cell, 1.0);
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_PAINT);
  // The same stroke over a particle at the same place paints the same number of times.
  double painted[2] = {0.0, 0.0};
  BaseObject* property[2] = {radius, density};
  for (int k = 0; k < 2; ++k) {
    // Gives both passes the same start: an empty group and one particle that has no value for the
    // property yet.
    Group().FreeData(true);
    TolumParticle* q = AddParticle(Vector(0, 0, 100));
    settings.SetLink(PARTICLEBRUSH_PROPERTY, property[k]);
    Stroke(1);
    painted[k] = q->GetScalar(0.0, k == 0 ? 0 : 3, property[k]);
  }
  ASSERT_GT(painted[1], 0.0);
  // Both passes paint the same setting V with the same total blend w, so the ratio is (V * 0.25 *
  // w) / (V * w) = 0.25, whatever the strength or the number of lookups.
  EXPECT_NEAR(painted[0] / painted[1], cell, 1e-12);
}

TEST_F(ParticleBrushScene, APreparedMaterialSuppliesTheColourByProjection) {
  BaseMaterial* material = BaseMaterial::Alloc(Mmaterial);
  f.doc()->InsertMaterial(material);
  BaseShader* shader = BaseShader::Alloc(kUvShader);
  ASSERT_NE(shader, nullptr);
  material->InsertShader(shader);
  hostkit::SetLinkParam(material, MATERIAL_COLOR_SHADER, shader);
  settings.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_PAINT);
  // Blue has no green part, so if the tool used the constant colour instead of the shader, the
  // check that y is above 0 would fail.
  settings.SetVector(PARTICLEBRUSH_COLOR, Vector(0, 0, 1));
  settings.SetLink(PARTICLEBRUSH_MATERIAL, material);
  // The particle lies at the view's centre; the mouse starts at (320, 240) and moves 0.5 right
  // before the batch; r = 30. Painted from black, the colour keeps the direction of the sample.
  const Vector at = bd.WS(Vector(0, 0, 100));
  // Three ways to place the sample: 0 uses the particle's screen position, 1 measures from where
  // the stroke began, and 2 from the current mouse, at 320 + 0.5 = 320.5. The last two add the
  // radius of 30. The quotient x / y cancels the blend strength.
  struct Case {
    LONG projection;
    double xOverY;
  } cases[] = {{0, at.x / at.y}, {1, (at.x - 320 + 30) / (at.y - 240 + 30)}, {2, (at.x - 320.5 + 30) / (at.y - 240 + 30)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.projection);
    Group().FreeData(true);
    TolumParticle* q = AddParticle(Vector(0, 0, 100));
    // Starting from black, each blend adds a multiple of the same sample, so x / y stays that of
    // the sample however often it is applied.
    q->SetVector({0, 0, 0}, 25);
    settings.SetLong(PARTICLEBRUSH_PROJECTION, c.projection);
    UvShader::samples = UvShader::samplesWhileDragging = 0;
    Stroke(1);
    Vec3D<double> colour;
    q->GetVector(colour, {}, 25);
    ASSERT_GT(colour.y, 0.0);
    EXPECT_NEAR(colour.x / colour.y, c.xOverY, 1e-12);
    EXPECT_GT(UvShader::samples, 0);
    EXPECT_EQ(UvShader::samplesWhileDragging, UvShader::samples) << "the scene hook rests during the stroke";
  }
  // The hook must be released once the strokes are over, or it would stay kept from stepping.
  EXPECT_FALSE(FindTolumHook(f.doc())->IsDragging());
  // Another projection samples at 0: black stays black. Without the material, the constant colour.
  Group().FreeData(true);
  TolumParticle* q = AddParticle(Vector(0, 0, 100));
  q->SetVector({0, 0, 0}, 25);
  settings.SetLong(PARTICLEBRUSH_PROJECTION, 3);
  Stroke(1);
  Vec3D<double> colour;
  q->GetVector(colour, {}, 25);
  // Black rather than a trace of blue shows that an unknown projection still goes through the
  // material and does not fall back to the constant colour.
  EXPECT_EQ(colour, Vec3D<double>(0, 0, 0));
  settings.SetLink(PARTICLEBRUSH_MATERIAL, nullptr);
  Stroke(1);
  q->GetVector(colour, {}, 25);
  // With the link removed, the same particle moves from black towards (0, 0, 1): x stays exactly 0
  // and only z grows.
  EXPECT_EQ(colour.x, 0.0);
  EXPECT_GT(colour.z, 0.0);
}

TEST_F(ParticleBrushScene, TheHostAsksTheToolThroughItsSlots) {
  // Calling through the base class checks that the tool's methods really override the virtual ones
  // the host calls; a mismatched signature would reach the base version instead.
  ToolData& slots = tool;
  EXPECT_EQ(slots.GetToolPluginId(), 1300167);
  f.doc()->SetActiveObject(nullptr);
  EXPECT_FALSE(slots.GetDEnabling(f.doc(), settings, DescID(PARTICLEBRUSH_RADIUS), GeData(), 0, nullptr));
  f.doc()->SetActiveObject(mesh);
  EXPECT_TRUE(slots.GetDEnabling(f.doc(), settings, DescID(PARTICLEBRUSH_RADIUS), GeData(), 0, nullptr));
}

}  // namespace
