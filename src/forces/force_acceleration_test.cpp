// The acceleration force on particle and rigid-body records, built by a scene from host nodes under
// the real plug-in ids, and pushing a Bullet body through the rigid-forces operator.
#include "forces/force_acceleration.h"

#include <btBulletDynamicsCommon.h>
#include <gtest/gtest.h>

#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/rigid_body.h"
#include "geometry/rigid_forces.h"
#include "geometry/volume_mesh.h"

namespace {

using namespace grid_ops;
using V = Vec3D<double>;

constexpr LONG kAccelerationNode = 1300055;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kProbeNode = 1399020;  // a constraint that notes the particle it is asked about
constexpr LONG kParamProbeAnswer = 9401;

// Keeps the particle pointer it was last handed, counts the calls and gives a settable answer. It
// leaves the factor alone, so only that answer can alter the force's result.
class ProbeConstraint : public Constraint {
 public:
  ProbeConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    // The answer is cached here, so a parameter changed later takes effect only after another
    // read.
    answer_ = handle_.GetBool(kParamProbeAnswer, true);
    return true;
  }
  bool EvaluateParticle(const V&, double&, void*, LONG, TolumParticle* particle) override {
    seen = particle;
    ++asked;
    return answer_;
  }
  TolumParticle* seen = nullptr;
  int asked = 0;

 private:
  bool answer_ = true;
};

// Extends the fixture's own rows, so one scene can build the force together with the group, the
// probe and the fixture's nodes.
std::vector<EngineClassRow> AccelerationRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kAccelerationNode, MakeEngineObject<ParticleForce_Acceleration>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kProbeNode, MakeEngineObject<ProbeConstraint>});
  return rows;
}

// One scene holding a single acceleration node. The constructor only adds the node: a test sets
// parameters and links on it first and then calls scene.Build, after which Force can look up the
// engine object. The scene is constructed from the rows, and members initialise in declaration
// order, so rows has to stay declared before scene.
struct AccelerationScene {
  AccelerationScene() : rows(AccelerationRows()), scene(rows) { node = scene.Add(kAccelerationNode, "acceleration"); }
  ParticleForce_Acceleration& Force() { return *scene.As<ParticleForce_Acceleration>(node); }
  // Prepare, one record, Finish; the accumulated change.
  V Run(ForceEvaluationRecord r) {
    // The record was passed by value, so each call starts from the caller's accumulator and
    // repeated runs with the same record do not add up.
    Force().Prepare(0);
    Force().Execute(r);
    Force().Finish();
    return r.particle.accumulator;
  }
  // Sets only the position. The weight stays at what ForBody gives, which the expected values
  // below take to be 1.
  ForceEvaluationRecord Body(const V& p) {
    ForceEvaluationRecord r = ForceEvaluationRecord::ForBody(EvaluationThreadData{});
    r.particle.position = p;
    return r;
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
  BaseObject* node = nullptr;
};

void ExpectVec(const V& a, const V& b, const char* name) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << name << " axis " << i;
}

// Runs each row in a fresh scene and checks the accumulated change against substep x strength x
// unit direction. With strength -9.81 along y that is 0.04 x -9.81 = -0.3924. The direction
// object's (0, 3, 4) has length 5, so it becomes (0, 0.6, 0.8) and gives (0, 0.024, 0.032).
TEST(ParticleForceAcceleration, IdentityAndVectorCases) {
  struct Case {
    const char* name;
    bool setParams;
    V direction;
    double strength;
    Matrix mg;
    V directionObject;  // used when setDirectionObject
    bool withDirectionObject;
    V expected;
  };
  // The first axis points along y, so a local (1, 0, 0) becomes (0, 1, 0) and strength 2 gives
  // 0.04 x 2 = 0.08 on y. The offset (5, 5, 5) is there to show that the host's place does not
  // leak into the direction.
  const Matrix rotated(Vector(5, 5, 5), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 1));
  const Matrix scaled(Vector(), Vector(3, 0, 0), Vector(0, 3, 0), Vector(0, 0, 3));
  // dt 0.04 throughout.
  const Case cases[] = {
      {"engine defaults add nothing", false, {}, 0.0, Matrix(), {}, false, {}},
      {"a zero direction without direction object", true, {0, 0, 0}, 5.0, Matrix(), {}, false, {}},
      {"along the direction, normalised", true, {0, 4, 0}, -9.81, Matrix(), {}, false, {0, -0.3924, 0}},
      {"in the host object's axes", true, {1, 0, 0}, 2.0, rotated, {}, false, {0, 0.08, 0}},
      {"scaled axes stay unit length", true, {0, 0, 2}, 1.0, scaled, {}, false, {0, 0, 0.04}},
      {"the direction object's direction, normalised", true, {1, 0, 0}, 1.0, Matrix(), {0, 3, 4}, true,
       {0, 0.024, 0.032}},
      {"a zero vector from the direction object", true, {1, 0, 0}, 1.0, Matrix(), {0, 0, 0}, true, {}},
  };
  for (const Case& c : cases) {
    AccelerationScene s;
    s.node->SetMg(c.mg);
    // When left unset, the strength is read as 0.0, which replaces the member's initial 1.0, so
    // the first row expects no push.
    if (c.setParams) {
      hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamDirection, GeData(ToVector(c.direction)));
      hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamStrength, GeData(c.strength));
    }
    if (c.withDirectionObject) {
      BaseObject* dir = s.scene.Add(kDirectionNode, "direction");
      hostkit::SetParam(dir, kParamFixedDirection, GeData(ToVector(c.directionObject)));
      hostkit::SetLinkParam(s.node, ParticleForce_Acceleration::kParamDirectionObject, dir);
    }
    // Comes after the parameters and links are set, since the force takes its values from the node
    // when they are read.
    s.scene.Build();
    ParticleForce_Acceleration& f = s.Force();
    EXPECT_EQ(f.GetTypeId(), 110);
    EXPECT_EQ(f.GetCategory(), kCategoryForce);
    EXPECT_TRUE(f.HasDataFlag(kDataBitParticles));
    EXPECT_FALSE(f.HasDataFlag(kDataBitGrid));
    EXPECT_EQ(f.GetStageMask(), 0u);
    ExpectVec(s.Run(s.Body({0.5, 0.5, 0.5})), c.expected, c.name);
  }
}

// Follows the particle pointer from the record to the constraint for a body, an existing particle
// and a missing one, then checks a cell record and a refusing constraint. The steps share one
// probe, so its call count at the end depends on all of them.
TEST(ParticleForceAcceleration, BodiesGiveTheConstraintsNoParticleAndParticlesTheirOwn) {
  AccelerationScene s;
  hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamDirection, GeData(Vector(0, 1, 0)));
  hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamStrength, GeData(2.0));
  BaseObject* probe = s.scene.Add(kProbeNode, "probe");
  hostkit::AddToList(s.node, kForceParamConstraints, probe);
  BaseObject* groupNode = s.scene.Add(kGroupNode, "group");
  s.scene.Build();
  auto* group = s.scene.As<ParticleGroup>(groupNode);
  // The same 2 is given to the record further down, so the record's type leads to the factory that
  // holds this particle.
  TolumParticle* p = group->NewParticle(2);
  ASSERT_NE(p, nullptr);
  auto* c = s.scene.As<ProbeConstraint>(probe);

  // A rigid body is accelerated like a particle, weight 1.
  c->seen = p;
  ExpectVec(s.Run(s.Body({0.1, 0.1, 0.1})), {0, 0.08, 0}, "body");
  // The pointer was preset to the particle, so null here proves that the probe was called and was
  // handed no particle.
  EXPECT_EQ(c->seen, nullptr);

  ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, group, 2);
  r.particle.index = 0;
  r.particle.weight = 0.5;
  // Substep 0.04 x strength 2 x weight 0.5 = 0.04.
  ExpectVec(s.Run(r), {0, 0.04, 0}, "particle at half weight");
  EXPECT_EQ(c->seen, p);
  // A particle index that names none: the constraints get none, the force still acts.
  r.particle.index = 7;
  ExpectVec(s.Run(r), {0, 0.04, 0}, "no such particle");
  EXPECT_EQ(c->seen, nullptr);
  // A grid cell record is not this force's.
  ForceEvaluationRecord cell = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
  s.Force().Prepare(0);
  s.Force().Execute(cell);
  // Execute returns on the record's kind before it reaches the constraints, so the probe is not
  // asked here either.
  ExpectVec(cell.cell.accumulator, {}, "cell");
  s.Force().Finish();

  // A constraint answering false ends the chain whatever the factor.
  hostkit::SetParam(probe, kParamProbeAnswer, GeData(FALSE));
  // Build has already read the probe once, so it needs a second read to pick up the new answer.
  c->ReadParameters(0);
  ExpectVec(s.Run(s.Body({0.1, 0.1, 0.1})), {}, "constraint says no");
  // The four calls are the body, the particle, the missing particle and the refused body.
  EXPECT_EQ(c->asked, 4);
}

// The window opens at 1 and lasts 1, so the first run lies before it and the second in its middle.
TEST(ParticleForceAcceleration, TimeWindowAndPlacement) {
  AccelerationScene s;
  hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamDirection, GeData(Vector(1, 0, 0)));
  hostkit::SetParam(s.node, ParticleForce_Acceleration::kParamStrength, GeData(1.0));
  BaseObject* window = s.scene.Add(kDurationNode, "window");
  hostkit::SetParam(window, Duration::kParamStart, GeData(1.0));
  hostkit::SetParam(window, Duration::kParamLength, GeData(1.0));
  hostkit::SetLinkParam(s.node, ParticleForce_Acceleration::kParamTimeWindow, window);
  s.node->SetMg(MatrixMove(Vector(30, 0, -10)));
  s.scene.Build();
  ExpectVec(s.Run(s.Body({})), {}, "before the window");
  EXPECT_FALSE(s.Force().HasState(kStateDataReady));
  s.scene.scene->GetFrameTime().simulatedTime = 1.5;
  // Time 1.5 is halfway from 1 to 2, where the envelope gives 0.5: 0.04 x 1 x 0.5 = 0.02.
  ExpectVec(s.Run(s.Body({})), {0.02, 0, 0}, "halfway through a linear envelope");
  // Host units are simulation units in this scene.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(s.Force().GetPosition()[a], (V{30, 0, -10})[a], 1e-6);
  // Blend is read and weighs nothing.
  EXPECT_EQ(s.Force().GetBlend(), 0.0);
}

// "ROP::Forces" on a falling box: an upward acceleration stronger than gravity lifts it.
TEST(ParticleForceAcceleration, RigidForcesOperatorPushesABodyThroughTheSameRecord) {
  // Builds a complete scene with the given lift, runs it and returns the height of the box's
  // centre of mass. Calling it twice gives two runs that differ only in strength.
  auto heightAfterFrames = [](double strength) {
    // Static, so both runs share one table and one factory; the factory is built from the rows and
    // therefore comes after them.
    static const std::vector<EngineClassRow> rows = [] {
      std::vector<EngineClassRow> r(std::begin(mesh_fixture::kGeometryRows), std::end(mesh_fixture::kGeometryRows));
      r.push_back({kAccelerationNode, MakeEngineObject<ParticleForce_Acceleration>});
      return r;
    }();
    static const EngineFactory factory(rows);
    for (LONG id : {kAccelerationNode, LONG(1300123), LONG(1028106)}) RegisterPlainNode(id);
    mesh_fixture::MeshScene f(&factory);
    f.FixedSubsteps(1);
    PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)),
                                       MatrixMove(Vector(0, 500, 0)));
    BaseObject* mesh = f.AddMeshNode(box);
    f.AddObstacle(mesh, {{kObstacleMass, GeData(1.0)}});
    BaseObject* volume = f.doc.Add(1028106, "volume", f.root);
    // The volume takes its shape from the mesh, linking the two: the operator is handed the
    // volume, while the height is read from the mesh's body.
    hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, mesh);
    f.AddObstacle(volume);  // a volume that carries a body
    BaseObject* force = f.doc.Add(kAccelerationNode, "lift", f.root);
    hostkit::SetParam(force, ParticleForce_Acceleration::kParamDirection, GeData(Vector(0, 1, 0)));
    hostkit::SetParam(force, ParticleForce_Acceleration::kParamStrength, GeData(strength));
    BaseObject* op = f.doc.Add(1300123, "forces", f.root);
    hostkit::AddToList(op, Bullet_VelocityEmitter::kParamVolumes, volume);
    hostkit::AddToList(op, Bullet_VelocityEmitter::kParamForces, force);
    EXPECT_TRUE(f.Frames(0, 6));
    Mesh* m = f.MeshOf(mesh);
    // The fallback of 0 cannot pass unnoticed: if neither run had a body, both heights would be 0
    // and the final comparison would fail.
    return m && m->GetRigidBody() ? double(m->GetRigidBody()->body->getCenterOfMassPosition().y()) : 0.0;
  };
  // With strength 0 the force returns before adding anything, so this run shows the box under
  // gravity alone.
  const double still = heightAfterFrames(0.0);
  const double lifted = heightAfterFrames(5000.0);
  // Compares the runs with each other, not with the starting height, so the check does not depend
  // on how far gravity pulls the box.
  EXPECT_GT(lifted, still + 1.0);
}

}  // namespace
