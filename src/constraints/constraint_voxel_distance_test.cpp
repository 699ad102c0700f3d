/*
 * Tests the distance constraint through its host object. Parameters are set on a host node, a sync
 * makes the engine object, and that object is run in the order of an owner's pass: ReadParameters,
 * ResolveLinks, Prepare, Evaluate, Finish. DistanceScene wraps this chain, and FakeMesh lets a
 * test set mesh vertices directly. Expected factors are distances divided by the distance
 * parameter, which is 100 host units unless a test changes it, with 1 as the ceiling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "constraints/constraint_voxel_distance.h"
#include "constraints/constraint_voxel_distance_node.h"
#include "core/engine_factory.h"
#include "core/mesh_vertex_source.h"
#include "core/scene_test_fixture.h"
#include "host/messages.h"
#include "particles/particle_kdtree.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = QUARN_GLOBAL::Vec3D<double>;
using hostimpl::NodeKind;

// A mesh node as the constraint sees it: category 2, the mesh bit, type 95, vertices set by the test.
class FakeMesh : public iObject, public iMeshVertexSource {
 public:
  using iObject::iObject;
  int GetTypeId() const override { return kTypeMesh; }
  int GetCategory() const override { return kCategoryGeometry; }
  // Adds its bit to the mask and leaves the bits already there.
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  iBase* Clone() const override { return nullptr; }
  // data() of an empty vector need not be null, so the empty case is turned into null explicitly.
  const V* GetMeshVertices() const override { return vertices.empty() ? nullptr : vertices.data(); }
  std::int32_t GetMeshVertexCount() const override { return std::int32_t(vertices.size()); }
  // Positions in simulation space. Reassigning the vector can invalidate the pointer handed out
  // above, so tests fill it before Prepare reads it.
  std::vector<V> vertices;
};

constexpr LONG kMeshNode = 1399320;
// The host object under an id of its own: other tests of this program register 1300018 bare.
constexpr LONG kDistanceNode = 1399322;
// Ties each host node id to the engine class that the factory makes for it.
constexpr EngineClassRow kRows[] = {
    {kMeshNode, MakeEngineObject<FakeMesh>},
    {kDistanceNode, MakeEngineObject<VoxelDistanceConstraint>},
};

// A scene of `hostPerUnit` host units to one simulation unit and a "CS::Distance To Object" with its
// host defaults.
struct DistanceScene {
  // The order matters: a node type must be registered before AddNode can allocate it, and the
  // factory must be in place before a sync asks it for engine objects. Registering the real host
  // class means its Init supplies the defaults that the tests rely on.
  explicit DistanceScene(double hostPerUnit = 1.0) {
    scene_fixture::RegisterNodeType(kMeshNode);
    hostkit::RegisterTestType(kDistanceNode, NodeKind::Object, hostkit::AllocData<C4D_Constraint_VoxelDistance_Object>);
    f.scene->UpdateDomain(hostPerUnit, 1.0, 0.5);
    f.scene->SetFactory(&factory);
    op = f.AddNode(kDistanceNode, "distance");
  }
  // Host to simulation units: at 100 host units to one, (300, 0, 25) becomes (3, 0, 0.25).
  V Sim(const V& host) const { return Mul(host, f.scene->GetDomain().extentOverSize); }
  void Link(BaseObject* target) {
    hostkit::SetLinkParam(op, TLCSDISTANCE_OBJECT, target);
    f.Sync();
  }
  // Needs an earlier sync, which Link does; before that there is no engine object to dereference.
  VoxelDistanceConstraint& Engine() { return *dynamic_cast<VoxelDistanceConstraint*>(f.Obj(op)); }
  // Parameters, links and Prepare as an owner's pass does; the factor at a host position.
  double Factor(const V& host, bool* result = nullptr) {
    VoxelDistanceConstraint& c = Engine();
    c.ReadParameters(0);
    c.ResolveLinks(0);
    c.Prepare(nullptr);
    // Evaluate weighs the value it is given, so starting from 1 leaves the bare factor.
    double value = 1.0;
    const bool r = c.Evaluate(Sim(host), value, nullptr, 0);
    c.Finish();
    if (result) *result = r;
    return value;
  }

  // Declared before the fixture because the scene is given its address. Members are destroyed in
  // reverse order, so the factory outlives the scene.
  EngineFactory factory{kRows};
  scene_fixture::SceneFixture f;
  BaseObject* op = nullptr;
};

// An empty list gives a spline object that exists but has no points, a case of its own in the
// table below. The document takes ownership on insertion.
SplineObject* AddSpline(DistanceScene& s, std::vector<Vector> points) {
  SplineObject* spline = SplineObject::Alloc(LONG(points.size()), 0);
  std::copy(points.begin(), points.end(), spline->GetPointW());
  s.f.doc.doc()->InsertObject(spline, nullptr, nullptr);
  return spline;
}

// Covers a projection inside the segment, one past each end, and a zero length that leaves no
// direction to project on. Past a, the point (-4, 3, 0) is 5 from the origin; measuring to the
// endless line would give 3.
TEST(PointSegmentDistance, ClosestPointOnTheSegment) {
  struct Case {
    const char* name;
    V p, a, b;
    double d;
  };
  const Case cases[] = {
      {"beside the middle", {5, 3, 0}, {0, 0, 0}, {10, 0, 0}, 3.0},
      {"beyond a", {-4, 3, 0}, {0, 0, 0}, {10, 0, 0}, 5.0},
      {"beyond b", {13, 4, 0}, {0, 0, 0}, {10, 0, 0}, 5.0},
      {"on the segment", {7, 0, 0}, {0, 0, 0}, {10, 0, 0}, 0.0},
      {"zero length: distance to b", {3, 4, 0}, {0, 0, 0}, {0, 0, 0}, 5.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(PointSegmentDistance(c.p, c.a, c.b), c.d, 1e-12) << c.name;
}

TEST(VoxelDistanceConstraint, TheFactorFollowsTheDistanceToTheLinkedObject) {
  struct Case {
    const char* name;
    double hostPerUnit;
    LONG target;  // 0 mesh node, 1 null, 2 two-point spline, 3 spline without points, 4 spline primitive
    LONG splineMode;
    V p;
    double factor;
  };
  // Worked values: at 100 host units to one, an offset of 25 is 0.25 in simulation units and the
  // distance parameter is 1, so the factor is 0.25. From (60, 30, 0) the segment is 30 away, but
  // the nearest spline point is the origin, about 67.1 away. From (240, 30, 0) the end point is
  // (40, 30) away, which is 50. The spline without points is queried at its own position, so 1
  // shows that the distance parameter is the fallback and not the object position.
  const Case cases[] = {
      {"mesh node: on a vertex", 1, 0, 2, {300, 0, 0}, 0.0},
      {"mesh node: 50 units off", 1, 0, 2, {300, 50, 0}, 0.5},
      {"mesh node: 150 units off", 1, 0, 2, {300, -150, 0}, 1.0},
      {"mesh node: 100 host units to one", 100, 0, 2, {300, 0, 25}, 0.25},
      {"null: its position", 1, 1, 2, {10, 20, 70}, 0.5},
      {"null: 100 host units to one", 100, 1, 2, {10, 20, 70}, 0.5},
      {"spline, segment: the perpendicular distance", 1, 2, 2, {60, 30, 0}, 0.3},
      {"spline, point: the nearest point", 1, 2, 1, {60, 30, 0}, std::sqrt(60.0 * 60 + 30 * 30) / 100.0},
      {"spline, mode 0: the object position", 1, 2, 0, {-40, 0, 0}, 0.4},
      {"spline, mode 3: the object position", 1, 2, 3, {-40, 0, 0}, 0.4},
      {"spline, segment: beyond the last point", 1, 2, 2, {240, 30, 0}, 0.5},
      {"spline without points: the distance", 1, 3, 2, {0, 0, 0}, 1.0},
      {"spline primitive: in its own frame", 1, 4, 2, {200, 0, 530}, 0.3},
  };
  for (const Case& c : cases) {
    DistanceScene s(c.hostPerUnit);
    hostkit::SetParam(s.op, TLCSDISTANCE_SPLINEMODE, GeData(c.splineMode));
    BaseObject* target = nullptr;
    switch (c.target) {
      case 0: target = s.f.AddNode(kMeshNode, "mesh"); break;
      case 1:
        target = s.f.AddNode(Onull, "null");
        target->SetMg(MatrixMove(Vector(10, 20, 20)));
        break;
      case 2: target = AddSpline(s, {Vector(0, 0, 0), Vector(200, 0, 0)}); break;
      case 3: target = AddSpline(s, {}); break;
      default:
        target = s.f.AddNode(Osplineprimitive_first, "circle");
        target->SetMg(MatrixMove(Vector(0, 0, 500)));
        break;
    }
    s.Link(target);
    // The mesh's engine object exists only after the sync in Link, so its vertices can't be set
    // earlier. The two extra vertices are farther away than the first in each mesh case, so
    // picking the wrong one would show.
    if (c.target == 0) {
      auto* mesh = dynamic_cast<FakeMesh*>(s.f.Obj(target));
      ASSERT_NE(mesh, nullptr);
      mesh->vertices = {s.Sim(V(300, 0, 0)), s.Sim(V(-300, 0, 0)), s.Sim(V(0, 1000, 0))};
    }
    bool result = false;
    EXPECT_NEAR(s.Factor(c.p, &result), c.factor, 1e-12) << c.name;
    // Evaluate returns false exactly when nothing of the value is left, so the point on a vertex
    // must also report false.
    EXPECT_EQ(result, c.factor != 0.0) << c.name;
  }
}

TEST(VoxelDistanceConstraint, UnlinkedOrUnpreparedIsNeutral) {
  DistanceScene s;
  s.f.Sync();
  VoxelDistanceConstraint& c = s.Engine();
  EXPECT_TRUE(c.ReadParameters(0));
  EXPECT_FALSE(c.ResolveLinks(0));
  // A start value other than 1 shows that the value is left alone and not overwritten with a
  // neutral 1.
  double value = 0.75;
  EXPECT_TRUE(c.Evaluate(V(1, 2, 3), value, nullptr, 0));
  EXPECT_EQ(value, 0.75) << "no link: nothing to measure";

  // A spline generator that gives no spline: false, and the object's position serves.
  constexpr LONG kEmptyGenerator = 1399321;
  // The type registry outlasts the scene, so running this test again in one process would
  // otherwise register the id twice.
  if (!hostimpl::FindNodeType(kEmptyGenerator)) {
    hostimpl::NodeType t;
    t.id = kEmptyGenerator;
    t.name = "Test empty spline generator";
    t.info = OBJECT_GENERATOR | OBJECT_ISSPLINE;
    hostimpl::RegisterNodeType(t);
  }
  BaseObject* generator = s.f.AddNode(kEmptyGenerator, "generator");
  generator->SetMg(MatrixMove(Vector(0, 30, 0)));
  s.Link(generator);
  // False here does not mean neutral: the generator itself was found, so its position is measured.
  // That needs no tree, hence no Prepare, and 30 of 100 units give 0.3.
  EXPECT_FALSE(s.Engine().ResolveLinks(0));
  value = 1.0;
  EXPECT_TRUE(s.Engine().Evaluate(V(0, 0, 0), value, nullptr, 0));
  EXPECT_NEAR(value, 0.3, 1e-12);
}

TEST(VoxelDistanceConstraint, FinishLeavesNoTreeAndCopiesTakeTheirOwn) {
  DistanceScene s;
  BaseObject* mesh = s.f.AddNode(kMeshNode, "mesh");
  s.Link(mesh);
  auto* m = dynamic_cast<FakeMesh*>(s.f.Obj(mesh));
  // Set before Prepare, which builds the tree from the vertices present at that moment.
  m->vertices = {V(0, 0, 0), V(10, 0, 0)};
  VoxelDistanceConstraint& c = s.Engine();
  c.ReadParameters(0);
  ASSERT_TRUE(c.ResolveLinks(0));
  c.Prepare(nullptr);
  c.Prepare(nullptr);  // a second owner builds it again
  ASSERT_NE(c.GetTree(), nullptr);
  std::unique_ptr<iBase> clone(c.Clone());
  auto* copy = static_cast<VoxelDistanceConstraint*>(clone.get());
  ASSERT_NE(copy->GetTree(), nullptr);
  // Two separate trees mean that each constraint can drop its own without touching the other's.
  EXPECT_NE(copy->GetTree(), c.GetTree());
  c.Finish();
  c.Finish();  // the second owner's Finish finds nothing to delete
  EXPECT_EQ(c.GetTree(), nullptr);
  m->vertices.clear();  // the copy's tree holds its own points
  double value = 1.0;
  EXPECT_TRUE(copy->Evaluate(V(10, 25, 0), value, nullptr, 0));
  // From (10, 25, 0) the nearest stored point is (10, 0, 0), 25 units away. The source has already
  // dropped its tree and the mesh is empty, so only the copy's tree can give this.
  EXPECT_NEAR(value, 0.25, 1e-12);

  // A mesh node without vertices: every query falls back to the distance.
  c.Prepare(nullptr);
  value = 1.0;
  EXPECT_TRUE(c.Evaluate(V(10, 25, 0), value, nullptr, 0));
  EXPECT_EQ(value, 1.0);
  c.Finish();
  // Mesh mode 0 measures to the node's position.
  hostkit::SetParam(s.op, TLCSDISTANCE_MESHMODE, GeData(LONG(TLCSDISTANCE_MESHMODE_POSITION)));
  mesh->SetMg(MatrixMove(Vector(0, 0, 40)));
  // Factor reads parameters and links again, so it picks up both changes. The mesh still has no
  // vertices, so a vertex search would give 1 here.
  EXPECT_NEAR(s.Factor(V(0, 0, 0)), 0.4, 1e-12);
}

TEST(VoxelDistanceConstraint, TheRangeFollowsTheDistanceParameter) {
  DistanceScene s;
  BaseContainer* bc = s.op->GetDataInstance();
  EXPECT_EQ(bc->GetReal(TLCSDISTANCE_DISTANCE), 100.0);
  EXPECT_EQ(bc->GetReal(TLCONSTRAINT_INPUT_MAX), 100.0) << "1109 equals 1001 from the start";
  EXPECT_EQ(bc->GetLong(TLCSDISTANCE_MESHMODE), 1);
  EXPECT_EQ(bc->GetLong(TLCSDISTANCE_SPLINEMODE), 2);
  // Writes the distance alone; the validate message below is what carries it into the hidden
  // bound.
  hostkit::SetParam(s.op, TLCSDISTANCE_DISTANCE, GeData(250.0));
  DescriptionValidate v;
  EXPECT_TRUE(s.op->Message(MSG_DESCRIPTION_VALIDATE, &v));
  EXPECT_EQ(bc->GetReal(TLCONSTRAINT_INPUT_MAX), 250.0);
  BaseObject* null = s.f.AddNode(Onull, "null");
  s.Link(null);
  // 125 of 250 units give 0.5. Had the bound stayed at 100, the same point would already be at 1.
  EXPECT_NEAR(s.Factor(V(0, 125, 0)), 0.5, 1e-12);
}

TEST(VoxelDistanceConstraint, TheDistanceHandle) {
  struct Case {
    Bool display, field;
    LONG count;
    LONG distanceHandle;
  };
  // A handle index of -1 marks the row without handles. With the field on, its three handles take
  // indices 0 to 2 and move the distance handle to 3.
  const Case cases[] = {{FALSE, FALSE, 0, -1}, {TRUE, FALSE, 1, 0}, {TRUE, TRUE, 4, 3}};
  for (const Case& c : cases) {
    DistanceScene s;
    // The cast holds because DistanceScene registers this class as the node data of the type.
    auto* data = static_cast<C4D_Constraint_VoxelDistance_Object*>(s.op->GetNodeData());
    BaseContainer* bc = s.op->GetDataInstance();
    bc->SetBool(TLCONSTRAINT_DISPLAY, c.display);
    bc->SetBool(TLCONSTRAINT_FIELD, c.field);
    EXPECT_EQ(data->GetHandleCount(s.op), c.count);
    if (c.distanceHandle < 0) continue;
    HandleInfo info;
    data->GetHandle(s.op, c.distanceHandle, info);
    EXPECT_EQ(info.position, Vector(100, 0, 0));
    EXPECT_EQ(info.direction, Vector(1, 0, 0));
    // Only the x part counts: -20 is raised to 0, and in the next drag the 5 along y does not
    // change the 60.
    data->SetHandle(s.op, c.distanceHandle, Vector(-20, 5, 0), info);
    EXPECT_EQ(bc->GetReal(TLCSDISTANCE_DISTANCE), 0.0) << "never below 0";
    data->SetHandle(s.op, c.distanceHandle, Vector(60, 5, 0), info);
    EXPECT_EQ(bc->GetReal(TLCSDISTANCE_DISTANCE), 60.0);
    EXPECT_EQ(bc->GetReal(TLCONSTRAINT_INPUT_MAX), 60.0);
    if (c.field) {
      data->GetHandle(s.op, 0, info);
      EXPECT_EQ(info.position, Vector(25, 0, 0)) << "the field handles come first";
    }
  }
}

}  // namespace
