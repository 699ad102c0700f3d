/*
 * Checks the gizmo and force-field drawing by running it against a recording BaseDraw and reading
 * the recorded lines, circles, handles and pen back. The primitive tests need a BaseDraw alone.
 * The field tests also build a small scene and pass in a FixedForce, which logs the flags and
 * samples it receives and adds a constant push, so each expected count and end point can be worked
 * out by hand. Every case uses a new BaseDraw because the records accumulate.
 */
#include "nodebase/viewport_draw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/force_evaluation_record.h"
#include "hostkit/draw_recorder.h"

namespace {

void ExpectNear(const Vector& a, const Vector& b) {
  EXPECT_NEAR(a.x, b.x, 1e-12);
  EXPECT_NEAR(a.y, b.y, 1e-12);
  EXPECT_NEAR(a.z, b.z, 1e-12);
}

TEST(ViewportDraw, ArrowIsAShaftAndAFlatHeadFiveHalfWidthsLong) {
  BaseDraw bd;
  // The axes have lengths 1, 2 and 4, yet the expected points use unit directions: the shaft runs
  // from z = 3 to 13 for length 10, the head spans y = 2 ± 0.5, and its tip lies 5 x 0.5 = 2.5
  // further on, at 15.5.
  const Matrix frame(Vector(1, 2, 3), Vector(1, 0, 0), Vector(0, 2, 0), Vector(0, 0, 4));
  DrawArrow(frame, &bd, 10.0, 0.5);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 4u);
  ExpectNear(lines[0].points[0], Vector(1, 2, 3));
  ExpectNear(lines[0].points[1], Vector(1, 2, 13));
  ExpectNear(lines[1].points[0], Vector(1, 1.5, 13));
  ExpectNear(lines[1].points[1], Vector(1, 2.5, 13));
  ExpectNear(lines[2].points[1], Vector(1, 2, 15.5));
  ExpectNear(lines[3].points[1], Vector(1, 2, 15.5));
  for (const auto& l : lines) EXPECT_EQ(l.flags, 1);
}

TEST(ViewportDraw, BoxHasTwelveEdgesUnderItsMatrix) {
  BaseDraw bd;
  Matrix m;
  m.off = Vector(10, 0, 0);
  DrawBox(Vector(-1, -2, -3), Vector(1, 2, 3), &bd, m);
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 12u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.flags, 3);
    const Vector d = l.points[1] - l.points[0];
    // Every edge runs along one axis with the box's full extent on it.
    const int axes = (d.x != 0) + (d.y != 0) + (d.z != 0);
    EXPECT_EQ(axes, 1);
    EXPECT_DOUBLE_EQ(std::abs(d.x) + std::abs(d.y) + std::abs(d.z), d.x != 0 ? 2.0 : d.y != 0 ? 4.0 : 6.0);
    // The box spans x = -1 to 1 and the matrix moves it to 9 to 11, so a start point below 9 would
    // mean the offset was not applied.
    EXPECT_GE(l.points[0].x, 9.0);
  }
}

// Each circle takes two of the three axes, and each axis is scaled by its own radius: 1 with 2, 1
// with 3, then 2 with 3.
TEST(ViewportDraw, AxisCirclesSpanTheThreePlanesOfTheScaledFrame) {
  BaseDraw bd;
  DrawAxisCircles(Matrix(), &bd, Vector(1, 2, 3));
  const auto circles = hostkit::Drawn(bd, hostkit::DrawKind::Circle);
  ASSERT_EQ(circles.size(), 3u);
  ExpectNear(circles[0].frame.v1, Vector(1, 0, 0));
  ExpectNear(circles[0].frame.v2, Vector(0, 2, 0));
  ExpectNear(circles[1].frame.v1, Vector(1, 0, 0));
  ExpectNear(circles[1].frame.v2, Vector(0, 0, 3));
  ExpectNear(circles[2].frame.v1, Vector(0, 2, 0));
  ExpectNear(circles[2].frame.v2, Vector(0, 0, 3));
}

TEST(ViewportDraw, FrameFromDirectionIsOrthonormalAroundTheDirection) {
  const struct {
    Vector v;
  } cases[] = {{Vector(0, 5, 0)}, {Vector(3, 0, 0)}, {Vector(1, 2, 3)}, {Vector(0, -1e-9, 0)}};
  // Directions along a coordinate axis are included because a cross product with that same axis
  // vanishes. The -1e-9 vector must still normalise to (0, -1, 0); the identity is expected for
  // the exact zero vector below.
  for (const auto& c : cases) {
    const Matrix m = FrameFromDirection(c.v);
    ExpectNear(m.v3, c.v.GetNormalized());
    EXPECT_NEAR(Dot(m.v1, m.v2), 0.0, 1e-12);
    EXPECT_NEAR(Dot(m.v1, m.v3), 0.0, 1e-12);
    EXPECT_NEAR(m.v1.GetLength(), 1.0, 1e-12);
    EXPECT_NEAR(m.v2.GetLength(), 1.0, 1e-12);
  }
  EXPECT_EQ(FrameFromDirection(Vector()), Matrix());
}

}  // namespace

// ---- force fields

#include "core/engine_object.h"
#include "core/force_evaluation_record.h"
#include "core/scene_test_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;

// Adds a fixed vector per sample (none while x < 0); ready unless told otherwise; records the
// preparation flags and what it was asked.
class FixedForce : public iObject {
 public:
  FixedForce(BaseObject* host, TolumScene* scene, const V& push, bool ready = true)
      : iObject(host, scene), push_(push), ready_(ready) {}
  // The four preparation steps log into one list, so a full run leaves four entries, and comparing
  // the list checks both the flag value and that no step was skipped.
  bool ReadParameters(int flags) override {
    flagsSeen.push_back(flags);
    return true;
  }
  bool ResolveLinks(int flags) override {
    flagsSeen.push_back(flags);
    return true;
  }
  void Prepare(int flags) override { flagsSeen.push_back(flags); }
  void PrepareExecute(int flags) override {
    flagsSeen.push_back(flags);
    // The constructor's choice takes effect here, in the last preparation step; with false the
    // drawing code must stop before it samples.
    SetState(kStateDataReady, ready_);
  }
  void Execute(EvaluationThreadData& data) override {
    ForceEvaluationRecord* r = AsForceRecord(data);
    if (!r) return;
    samples.push_back(r->Position());
    // Lattice samples carry no particle, so they log -2 and cannot be mistaken for a particle
    // index.
    indices.push_back(r->kind == ForceEvaluationRecord::kParticle ? r->particle.index : -2);
    EXPECT_EQ(r->threadIndex, 0);
    EXPECT_TRUE(r->lastThread);
    EXPECT_EQ(r->Weight(), 1.0);
    // The accumulator stays untouched for negative x, which makes the sample silent; x = 0 still
    // answers.
    if (r->Position().x >= 0.0) r->Accumulator() += push_;
  }
  void Finish() override { ++finished; }
  void ReleaseLinks() override { ++released; }

  std::vector<int> flagsSeen;
  std::vector<V> samples;
  std::vector<std::int32_t> indices;
  int finished = 0, released = 0;

 private:
  V push_;
  bool ready_;
};

// Host units are simulation units, cells 0.1 wide; a substep of 0.5.
struct ForceScene : scene_fixture::SceneFixture {
  ForceScene() {
    scene->UpdateDomain(1.0, 1.0, 0.1);
    scene->GetFrameTime().step = 0.5;
  }
};

TEST(ForceFieldDraw, TheLatticeFillsTheBoxWithBothEndsAndSkipsSilentSamples) {
  ForceScene f;
  BaseObject* op = f.AddNode(Onull, "force");
  struct Case {
    const char* name;
    Vector extents;
    std::size_t samples, lines;
  };
  // The step is spacing 10 x cell size 0.1 = 1, so extents of 2 give -2, -1, 0, 1, 2 on each axis
  // and 5 x 5 x 5 = 125 samples. Three of the five x planes answer, which leaves 3 x 25 = 75
  // lines.
  const Case cases[] = {
      {"half extents 0: one sample at the origin", Vector(0, 0, 0), 1, 1},
      {"extents 2 at step 1: five per axis", Vector(2, 2, 2), 125, 75},  // x < 0 answers nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseDraw bd;
    BaseDrawHelp bh(&bd, nullptr);
    FixedForce force(op, f.scene.get(), V(0, 1, 0));
    EXPECT_TRUE(DrawForceField(&force, op, 1.0, c.extents, 10.0, true, true, Vector(1, 1, 0.05), &bd, &bh, false));
    EXPECT_EQ(force.samples.size(), c.samples);
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle), c.lines);
    EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Line), c.lines + 12);  // and the box
    EXPECT_EQ(force.flagsSeen, (std::vector<int>(4, kForceArgZero)));
    EXPECT_EQ(force.finished, 1);
    EXPECT_EQ(force.released, 1);
  }
}

TEST(ForceFieldDraw, LinesAreHalfACellUnlessTheyKeepTheirMagnitudeAndArrowsStartHalfACellBehind) {
  ForceScene f;
  BaseObject* op = f.AddNode(Onull, "force");
  op->SetMg(MatrixMove(Vector(1, 2, 3)));
  struct Case {
    const char* name;
    bool keep;
    double length;
  };
  // Half of a 0.1 cell is 0.05; the kept length is the push 4 divided by the substep 0.5, which is
  // 8. Extents of zero leave one sample, at the host's own position (1, 2, 3).
  for (const Case& c : {Case{"normalised: half a cell", false, 0.05}, Case{"kept: push / substep", true, 8.0}}) {
    SCOPED_TRACE(c.name);
    BaseDraw bd;
    BaseDrawHelp bh(&bd, nullptr);
    FixedForce force(op, f.scene.get(), V(0, 4, 0));
    ASSERT_TRUE(DrawForceField(&force, op, 1.0, Vector(0, 0, 0), 10.0, true, false, Vector(1, 1, 1), &bd, &bh, c.keep));
    EXPECT_EQ(force.flagsSeen, (std::vector<int>(4, kForceArgOther)));
    const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
    ASSERT_EQ(lines.size(), 13u);
    ExpectNear(lines[0].points[0], Vector(1, 2, 3));
    ExpectNear(lines[0].points[1], Vector(1, 2 + c.length, 3));
  }
  BaseDraw bd;
  BaseDrawHelp bh(&bd, nullptr);
  // The push now points along z, so the whole arrow can be checked on that axis: it starts at
  // 2.95, the shaft ends at 3.95 and the tip is at 4.075. An arrow takes four lines, and the box
  // adds twelve.
  FixedForce force(op, f.scene.get(), V(0, 0, 4));
  ASSERT_TRUE(DrawForceField(&force, op, 1.0, Vector(0, 0, 0), 10.0, false, true, Vector(1, 1, 1), &bd, &bh, false));
  const auto lines = hostkit::Drawn(bd, hostkit::DrawKind::Line);
  ASSERT_EQ(lines.size(), 4u + 12u);
  // Half a cell behind the sample, a shaft of 1.0, a head of five quarter cells.
  ExpectNear(lines[0].points[0], Vector(1, 2, 3 - 0.05));
  ExpectNear(lines[0].points[1], Vector(1, 2, 3 - 0.05 + 1.0));
  ExpectNear(lines[2].points[1], Vector(1, 2, 3 - 0.05 + 1.0 + 5 * 0.025));
}

TEST(ForceFieldDraw, AForceThatIsNotReadySetsOnlyThePenAndIsStillFinished) {
  ForceScene f;
  BaseObject* op = f.AddNode(Onull, "force");
  BaseDraw bd;
  BaseDrawHelp bh(&bd, nullptr);
  FixedForce force(op, f.scene.get(), V(0, 1, 0), false);
  // Opacity 0.5 turns the colour (1, 4, 0) into (0.5, 2, 0), and the limit brings the 2 down to 1.
  // Not even the box may be recorded.
  EXPECT_FALSE(DrawForceField(&force, op, 0.5, Vector(2, 2, 2), 10.0, true, true, Vector(1, 4, 0), &bd, &bh, true));
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
  EXPECT_EQ(bd.GetPen(), Vector(0.5, 1, 0));
  EXPECT_EQ(force.finished, 1);
  EXPECT_EQ(force.released, 1);
}

TEST(ForceFieldDraw, ParticleForcesSampleOnlyTheParticlesWithinTheRadius) {
  ForceScene f;
  BaseObject* op = f.AddNode(Onull, "force");
  op->SetMg(MatrixMove(Vector(1, 0, 0)));
  ParticleGroup group(nullptr, f.scene.get());
  // With the host at x = 1 and a radius of 1, the distances are 0, 0.5, 1.5 and 0.8, so index 2
  // drops out. The particle of type 1 sits right at the centre, where the type check alone can
  // exclude it.
  for (double x : {1.0, 1.5, 2.5, 0.2}) group.NewParticle(2)->position = V(x, 0, 0);
  group.NewParticle(1)->position = V(1, 0, 0);  // another type
  BaseDraw bd;
  BaseDrawHelp bh(&bd, nullptr);
  FixedForce force(op, f.scene.get(), V(0, 1, 0));
  ASSERT_TRUE(DrawParticleForceField(&force, &group, 2, op, 1.0, 1.0, true, true, Vector(1, 1, 1), &bd, &bh, false));
  std::vector<std::int32_t> seen = force.indices;
  // Sorted so that the check does not depend on the order in which particles are visited.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 1, 3}));
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Handle), 3u);
  EXPECT_EQ(hostkit::CountDrawn(bd, hostkit::DrawKind::Circle), 3u);
}

}  // namespace
