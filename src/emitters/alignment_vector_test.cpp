/*
 * Checks the directions that both forms give, first on nodes set up by hand and then on nodes that
 * read host parameters, links and a stepped document. A table covers modes that need neither scene
 * nor volume, FillSlope builds a volume with one known normal for the source tests, and ScenePart
 * supplies a domain where host and simulation units differ, so a forgotten conversion shows up.
 * The last test compares mode 9 with a velocity worked out from the box's own matrices; it
 * installs a shared engine factory and physics maker, which have to be reset after its document is
 * gone.
 */
#include "emitters/alignment_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/scene_test_fixture.h"
#include "core/vector_utils.h"
#include "emitters/emitter_test_rows.h"
#include "geometry/bullet_world.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/multi_volume.h"
#include "geometry/volume_nodes.h"
#include "nodebase/scene_hook.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr double kHalfPi = 1.5707963267948966;

// The tolerance is absolute. A quarter turn by a rounded half pi leaves a cosine near 6e-17 where
// the tables expect 0, so an exact comparison would fail.
void ExpectNear(const V& got, const V& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << what;
  EXPECT_NEAR(got.y, want.y, 1e-12) << what;
  EXPECT_NEAR(got.z, want.z, 1e-12) << what;
}

// A quarter turn about z (X -> +y, Y -> -x) moved by an offset that no mode may depend on.
Matrix TurnedFrame() {
  Matrix m = MatrixRotZ(kHalfPi);
  m.off = Vector(10, -20, 30);
  return m;
}

// One query and its answer. Modes are plain numbers here; 7 has no enumerator, so its rows
// exercise the fallback to the stored vector.
struct DirectionCase {
  const char* name;
  bool space;  // AlignmentVector3D, else the plane form
  LONG mode;
  bool invert;
  V direction;
  V centre;
  Matrix frame;
  V position;
  V expected;
};

// In the turned frame X is +y and Y is -x. For the turned cylindrical row the offset (2, 3, 4) -
// (1, 1, 1) = (1, 2, 3) has local parts x = 2, y = -1, z = 3; without y that is 2X + 3Z = (0, 2,
// 3). For the stored vector (1, 2, 3) the sum X + 2Y + 3Z is (-2, 1, 3), and inverting it gives
// (2, -1, -3).
const DirectionCase kDirectionCases[] = {
    // space
    {"radial at the centre", true, 3, false, {}, {1, 2, 3}, Matrix(), {1, 2, 3}, {0, 0, 0}},
    {"radial one unit above", true, 3, false, {}, {1, 2, 3}, Matrix(), {1, 3, 3}, {0, 1, 0}},
    {"radial inverted", true, 3, true, {}, {1, 1, 1}, Matrix(), {3, 1, 1}, {-1, 0, 0}},
    {"nearest axis: a tie of x and y goes to y", true, 4, false, {1, 1, 0}, {}, Matrix(), {9, 9, 9}, {0, 1, 0}},
    {"nearest axis: negative x", true, 4, false, {-3, 1, 2}, {}, Matrix(), {}, {-1, 0, 0}},
    {"nearest axis: z beats y", true, 4, false, {0, -1, 2}, {}, Matrix(), {}, {0, 0, 1}},
    {"nearest axis: negative y", true, 4, false, {0, -2, 1}, {}, Matrix(), {}, {0, -1, 0}},
    {"nearest axis: vector minus centre", true, 4, false, {1, 1, 0}, {0, 5, 0}, Matrix(), {}, {0, -1, 0}},
    {"nearest axis: the frame's axis", true, 4, true, {2, 0, 0}, {}, TurnedFrame(), {}, {0, -1, 0}},
    {"cylindrical around y", true, 5, false, {}, {1, 1, 1}, Matrix(), {3, 6, 1}, {2, 0, 0}},
    {"cylindrical around a turned frame", true, 5, false, {}, {1, 1, 1}, TurnedFrame(), {2, 3, 4}, {0, 2, 3}},
    {"volume normal without a volume", true, 6, true, {0, 2, 0}, {}, Matrix(), {}, {0, -2, 0}},
    {"rigid motion without a volume", true, 9, false, {0, 0, 3}, {}, Matrix(), {}, {0, 0, 3}},
    {"stored vector in the frame", true, 7, true, {1, 2, 3}, {}, TurnedFrame(), {}, {2, -1, -3}},
    {"axis z", true, 2, false, {5, 5, 5}, {}, Matrix(), {}, {0, 0, 1}},
    // plane
    {"plane radial", false, 3, false, {}, {1, 1, 9}, Matrix(), {4, 5, -7}, {0.6, 0.8, 0}},
    {"plane radial ignores invert", false, 3, true, {}, {1, 1, 9}, Matrix(), {4, 5, -7}, {0.6, 0.8, 0}},
    {"plane cylindrical as radial", false, 5, false, {}, {}, Matrix(), {0, -2, 5}, {0, -1, 0}},
    {"plane radial at the centre", false, 3, false, {}, {1, 1, 0}, Matrix(), {1, 1, 4}, {0, 0, 0}},
    {"plane nearest axis -x", false, 4, true, {}, {}, TurnedFrame(), {-3, 1, 0}, {0, -1, 0}},
    {"plane nearest axis -y", false, 4, false, {}, {}, Matrix(), {1, -3, 0}, {0, -1, 0}},
    {"plane nearest axis tie", false, 4, false, {}, {}, Matrix(), {2, 2, 0}, {0, 1, 0}},
    {"plane axis z is no plane direction", false, 2, false, {5, 5, 5}, {}, Matrix(), {}, {0, 0, 0}},
    {"plane stored vector", false, 7, true, {1, 2, 3}, {}, TurnedFrame(), {}, {2, -1, 0}},
};

TEST(AlignmentVector, DirectionByMode) {
  for (const DirectionCase& c : kDirectionCases) {
    AlignmentVector3D<double> space;
    AlignmentVector2D<double> plane;
    // The reference binds to the chosen object itself, so the virtual calls below still reach the
    // space form's overrides.
    AlignmentVector2D<double>& node = c.space ? space : plane;
    // The direction has to be set before the mode. In the "axis z" row (5, 5, 5) must be replaced
    // by (0, 0, 1); the other order would leave (5, 5, 5) in place.
    node.SetDirectionVector(c.direction);
    node.SetAxisMode(c.mode);
    node.SetInverted(c.invert);
    node.SetCentreVector(c.centre);
    node.SetFrame(c.frame);
    // Asked twice: once through the stored frame and centre, once with the same values passed in.
    // The two paths must agree.
    ExpectNear(node.GetDirectionAt(c.position, 0), c.expected, c.name);
    ExpectNear(node.GetDirection(c.position, c.frame, c.centre, 0), c.expected, c.name);
  }
}

// Construction does not run SetAxisMode, so mode 0 stands beside a stored Y direction. Calling
// SetAxisMode(0) would turn the answer into X.
TEST(AlignmentVector, BuiltAsTheYDirectionAtTheOrigin) {
  AlignmentVector3D<double> node;
  EXPECT_EQ(node.GetStoredDirection(), (V{0, 1, 0}));
  EXPECT_EQ(node.GetCentre(), (V{}));
  EXPECT_EQ(node.GetFrame(), Matrix());
  EXPECT_EQ(node.GetMode(), 0);
  // The mode is stored, not applied, until set.
  ExpectNear(node.GetDirectionAt(V{1, 2, 3}, 0), V{0, 1, 0}, "built");
}

struct ScenePart {
  ScenePart() {
    f.scene->UpdateDomain(100.0, 1.0, 0.02);  // 100 host units to one simulation unit
  }
  // Repeats the node's own scaling component by component: host (300, 0, -100) becomes (3, 0, -1)
  // in this domain.
  V ToSim(const Vector& host) const { return Mul(V{host.x, host.y, host.z}, f.scene->GetDomain().extentOverSize); }
  scene_fixture::SceneFixture f;
};

TEST(AlignmentVector, ReadsItsHostNode) {
  ScenePart s;
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  // Parameter 1000 is the mode, 1001 the invert switch and 1002 the direction. The direction is
  // set along y on purpose, so that an answer along x proves mode 0 replaced it.
  hostkit::SetParam(op, 1000, GeData(LONG(0)));
  hostkit::SetParam(op, 1001, GeData(TRUE));
  hostkit::SetParam(op, 1002, GeData(Vector(0, 5, 0)));
  op->SetMg(MatrixMove(Vector(300, 0, -100)));
  AlignmentVector3D<double> node(op, s.f.scene.get());
  ASSERT_TRUE(node.ReadParameters(0));
  // Mode 0 overrides 1002; the frame's offset moves no direction.
  ExpectNear(node.GetDirectionAt(V{7, 7, 7}, 0), V{-1, 0, 0}, "axis x inverted");
  EXPECT_TRUE(node.IsInverted());
  // IsInverted is only a view of this state bit, so both must change together.
  EXPECT_TRUE(node.HasState(kStateClassFlag));
  // Without a link the centre is the node's own position in simulation space.
  ExpectNear(node.GetCentre(), s.ToSim(Vector(300, 0, -100)), "own position");

  // Other modes keep 1002; the frame is the host object's global matrix.
  hostkit::SetParam(op, 1000, GeData(LONG(7)));
  // The second read must also clear the invert state left by the first one.
  hostkit::SetParam(op, 1001, GeData(FALSE));
  op->SetMg(MatrixRotZ(kHalfPi));
  ASSERT_TRUE(node.ReadParameters(0));
  // The turned frame's Y is -x, so (0, 5, 0) becomes (-5, 0, 0). The length of 5 survives because
  // the stored vector is not normalized.
  ExpectNear(node.GetDirectionAt(V{}, 0), V{-5, 0, 0}, "1002 in the turned frame");
  EXPECT_FALSE(node.IsInverted());
}

TEST(AlignmentVector, LinkedObjectGivesCentreAndFrame) {
  ScenePart s;
  BaseObject* target = s.f.AddNode(Onull, "target");
  Matrix mg = MatrixRotZ(kHalfPi);
  mg.off = Vector(50, 150, 250);
  target->SetMg(mg);
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  hostkit::SetParam(op, 1000, GeData(LONG(3)));
  hostkit::SetLinkParam(op, 1003, target);
  AlignmentVector3D<double> node(op, s.f.scene.get());
  ASSERT_TRUE(node.ReadParameters(0));
  // Only the centre is converted to simulation units, here (0.5, 1.5, 2.5). The frame checked
  // below keeps the linked matrix with its offset still in host units.
  const V centre = s.ToSim(mg.off);
  ExpectNear(node.GetCentre(), centre, "linked position");
  EXPECT_EQ(node.GetFrame(), mg);
  // No geometry object was added for the target, so it serves as a plain position and matrix
  // rather than as a source volume.
  EXPECT_EQ(node.GetSourceVolume(), nullptr);
  // Two units above the centre still gives a vector of length one, since the radial mode
  // normalizes.
  ExpectNear(node.GetDirectionAt(centre + V{0, 0, 2}, 0), V{0, 0, 1}, "radial from the linked object");
}

TEST(AlignmentVector, PlaneFormReadsNoLink) {
  ScenePart s;
  BaseObject* target = s.f.AddNode(Onull, "target");
  target->SetMg(MatrixMove(Vector(50, 150, 250)));
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  hostkit::SetLinkParam(op, 1003, target);
  op->SetMg(MatrixMove(Vector(400, 0, 0)));
  AlignmentVector2D<double> node(op, s.f.scene.get());
  ASSERT_TRUE(node.ReadParameters(0));
  // The plane form's read sets direction, mode, invert and frame but not the centre, so the centre
  // keeps its built value although the node sits at x = 400.
  EXPECT_EQ(node.GetCentre(), (V{}));
  EXPECT_EQ(node.GetFrame(), MatrixMove(Vector(400, 0, 0)));
}

// A random direction is drawn for what asks (the key), where, and when: never from a worker's
// stream, so asking in any order, from any worker, gives the same directions.
TEST(AlignmentVector, RandomDirectionsDependOnWhatAsksWhereAndWhen) {
  ScenePart s;
  BaseDocument* doc = s.f.doc.doc();
  doc->SetFps(30);
  FrameController& fc = s.f.scene->GetFrameController();
  fc.SetDocument(doc);
  // Sets the document time and then updates the controller, since the node takes the frame number
  // from the controller and not from the document. The assertion inside returns from the lambda
  // only: a failure is recorded, but the test goes on.
  const auto atFrame = [&](LONG frame) {
    doc->SetTime(BaseTime(frame, 30));
    fc.Update(0, 100, false);
    ASSERT_EQ(fc.GetCurrentFrame(), frame);
  };
  atFrame(7);
  // A null host is enough here, because the random mode needs only the scene's seed and frame
  // besides its key and position.
  AlignmentVector3D<double> a(nullptr, s.f.scene.get()), b(nullptr, s.f.scene.get());
  for (auto* node : {&a, &b}) {
    node->SetAxisMode(8);
    node->SetInverted(true);  // no sign in the random mode
  }
  constexpr int kAsks = 6;
  // Each index has its own place, such as (0.5, 1, -1) for 2, and is asked with key 100 + i.
  const auto at = [](int i) { return V{0.25 * i, 1.0, -0.5 * i}; };
  std::vector<V> forward, backward(kAsks);
  for (int i = 0; i < kAsks; ++i) forward.push_back(a.GetDirectionAt(at(i), 100 + i));
  for (int i = kAsks - 1; i >= 0; --i) backward[std::size_t(i)] = b.GetDirectionAt(at(i), 100 + i);
  // Compared exactly, not within a tolerance: equal inputs must repeat the same draws bit for bit,
  // or results would depend on the order of work.
  EXPECT_EQ(forward, backward) << "another node, the other order";
  for (int i = 0; i < kAsks; ++i) {
    EXPECT_NEAR(Length(forward[std::size_t(i)]), 1.0, 1e-12);
    // A repeated question gives the first answer, which shows that asking advances no state in the
    // node.
    EXPECT_EQ(a.GetDirectionAt(at(i), 100 + i), forward[std::size_t(i)]) << "asked again " << i;
  }
  for (int i = 1; i < kAsks; ++i) EXPECT_NE(forward[std::size_t(i)], forward[0]) << i;
  // These two checks change one input at a time: first the key from 100 to 101 at the same place,
  // then the place under the same key. Either one alone must alter the draw.
  EXPECT_NE(a.GetDirectionAt(at(0), 101), forward[0]) << "another key";
  EXPECT_NE(a.GetDirectionAt(at(1), 100), forward[0]) << "another place";
  // The plane form draws the same way.
  AlignmentVector2D<double> plane(nullptr, s.f.scene.get());
  plane.SetAxisMode(8);
  // Index 2 was asked with key 102, so the plane form has to use exactly that pair to match.
  EXPECT_EQ(plane.GetDirectionAt(at(2), 102), forward[2]);
  // Position and key stay as they were for index 0, so only the frame number can account for the
  // difference.
  atFrame(8);
  EXPECT_NE(a.GetDirectionAt(at(0), 100), forward[0]) << "another frame";
}

TEST(AlignmentVector, IsTheDirectionSourceOfTheScene) {
  ScenePart s;
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  hostkit::SetParam(op, 1000, GeData(LONG(1)));
  iBase* obj = new AlignmentVector3D<double>(op, s.f.scene.get());
  ASSERT_TRUE(obj->ReadParameters(0));
  EXPECT_EQ(obj->GetTypeId(), kTypeAlignmentVector);
  EXPECT_EQ(obj->GetCategory(), kCategorySettings);
  // iDirectionSource is a second base beside the engine object, so reaching it from an iBase
  // pointer takes a dynamic cast across the hierarchy.
  auto* source = dynamic_cast<iDirectionSource*>(obj);
  ASSERT_NE(source, nullptr);
  ExpectNear(source->GetDirectionAt(V{}, 0), V{0, 1, 0}, "through the seam");
  // The copy is never given a ReadParameters call, so mode, direction and frame must have come
  // over with it. It belongs to the caller, who deletes it separately from the original.
  iBase* copy = obj->Clone();
  ASSERT_NE(copy, nullptr);
  ExpectNear(dynamic_cast<iDirectionSource*>(copy)->GetDirectionAt(V{}, 0), V{0, 1, 0}, "copy");
  delete copy;
  delete obj;
}

// A volume whose distance grows along n (a unit vector): its normal is n everywhere.
const V kSlope{0.6, 0.0, 0.8};
void FillSlope(VolumeBase& v, const V& origin) {
  constexpr double h = 0.25;  // exact in single precision: simulation and grid space agree
  v.SetVoxelSize(h);
  // Eight cells of 0.25 span the size of 2.0 on each axis, which puts the bounds centre at origin
  // + 1.
  v.SetPlacement(VecInt3D{8, 8, 8}, V{2.0, 2.0, 2.0}, origin);
  v.SetBounds(origin, origin + V{2.0, 2.0, 2.0});
  v.SetBoundsCenter(origin + V{1.0, 1.0, 1.0});
  v.AllocateGrid();
  EGrid<double, double>& g = *v.GetDistanceGrid();
  // A step of 0.25 along x raises the distance by 0.6 * 0.25 = 0.15, a slope of 0.6; along z it is
  // 0.2, a slope of 0.8; along y it is flat. Subtracting 1 moves the zero level and leaves the
  // slope alone.
  for (std::int32_t k = 0; k < g.nz; ++k)
    for (std::int32_t j = 0; j < g.ny; ++j)
      for (std::int32_t i = 0; i < g.nx; ++i) g.At(i, j, k) = Dot(kSlope, origin + V{i * h, j * h, k * h}) - 1.0;
}

TEST(AlignmentVector, VolumeNormalOfTheSource) {
  struct Case {
    const char* name;
    int source;  // 0 none, 1 volume, 2 multi-volume with that volume's member, 3 multi-volume without members
    bool invert;
    V expected;
  };
  const Case cases[] = {
      {"volume", 1, false, kSlope},
      {"volume, inverted", 1, true, -kSlope},
      {"multi-volume", 2, false, kSlope},
      {"empty multi-volume: the neutral normal", 3, true, V{0, -1, 0}},
      {"no source: the stored direction", 0, true, V{0, 0, -2}},
  };
  for (const Case& c : cases) {
    ScenePart s;
    const V origin{-1.0, 0.5, 0.25};
    VolumeBase volume;
    FillSlope(volume, origin);
    MultiVolume multi(s.f.AddNode(Onull, "multi"), s.f.scene.get());
    if (c.source == 2) {
      VolumeMesh* member = multi.GetOrCreateMember(s.f.AddNode(Onull, "member"), -1, -1, nullptr);
      ASSERT_NE(member, nullptr);
      FillSlope(*member, origin);
    }
    AlignmentVector3D<double> node;
    // The length of 2 tells the fallback apart from a normal, which has length 1. Only the case
    // without a source may return it, inverted to (0, 0, -2).
    node.SetDirectionVector(V{0, 0, 2});
    node.SetAxisMode(6);
    node.SetInverted(c.invert);
    if (c.source == 1) node.SetInput(&volume);
    // An empty multi-volume still counts as a source, so the node asks it for a normal and does
    // not fall back to the stored direction.
    if (c.source >= 2) node.SetInput(&multi);
    EXPECT_EQ(node.GetSourceVolume(), c.source == 1 ? &volume : nullptr) << c.name;
    EXPECT_EQ(node.GetSourceMultiVolume(), c.source >= 2 ? &multi : nullptr) << c.name;
    // The point lies between grid nodes, as 0.9 / 0.25 = 3.6 along x, so the constant normal must
    // also hold away from the samples.
    const V d = node.GetDirectionAt(origin + V{0.9, 1.1, 0.7}, 0);
    EXPECT_NEAR(d.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(d.y, c.expected.y, 1e-12) << c.name;
    EXPECT_NEAR(d.z, c.expected.z, 1e-12) << c.name;
  }
}

TEST(AlignmentVector, SourceGivesCentreAndFrame) {
  ScenePart s;
  Matrix placement = MatrixRotY(0.3);
  placement.off = Vector(0.5, 1.5, -2.0);
  Mesh mesh;
  mesh.GetMesh().SetPlacement(placement);
  const V origin{-1.0, 0.5, 0.25};
  VolumeBase volume;
  FillSlope(volume, origin);
  // Port 0 is where the node looks for the mesh behind a volume, and it reads the entry back as an
  // iBase pointer, the type stored here.
  volume.GetPorts().SetPort(0, static_cast<iBase*>(&mesh));
  AlignmentVector3D<double> node;
  node.SetInput(&volume);
  // The volume's bounds centre is already in simulation space and is taken over without scaling.
  EXPECT_EQ(node.GetCentre(), origin + V(1.0, 1.0, 1.0));
  EXPECT_EQ(node.GetFrame(), placement);

  // A multi-volume: its own box centre, the frame of its first member's mesh.
  MultiVolume multi(s.f.AddNode(Onull, "multi"), s.f.scene.get());
  VolumeMesh* member = multi.GetOrCreateMember(s.f.AddNode(Onull, "member"), -1, -1, nullptr);
  ASSERT_NE(member, nullptr);
  member->GetPorts().SetPort(0, static_cast<iBase*>(&mesh));
  // Set by hand and unrelated to the member, so the centre can only have come from the group while
  // the frame comes from the member's mesh.
  multi.SetBoundsCenter(V{7, 8, 9});
  AlignmentVector3D<double> grouped;
  grouped.SetInput(&multi);
  EXPECT_EQ(grouped.GetCentre(), (V{7, 8, 9}));
  EXPECT_EQ(grouped.GetFrame(), placement);
  member->GetPorts().RemovePort(0);
}

TEST(AlignmentVector, ReadsTheLinkedVolume) {
  struct Case {
    const char* name;
    int kind;  // 0 volume with grid and mesh, 1 volume with grid, 2 volume without grid, 3 multi-volume
  };
  for (const Case& c :
       {Case{"grid and mesh", 0}, Case{"grid without mesh", 1}, Case{"no grid", 2}, Case{"multi-volume", 3}}) {
    ScenePart s;
    Matrix placement = MatrixRotX(0.4);
    placement.off = Vector(0.5, 1.5, -2.0);
    // Its placement differs from the target's matrix below in both rotation and offset, so the
    // frame check can tell which of the two was used.
    Mesh mesh;
    mesh.GetMesh().SetPlacement(placement);
    BaseObject* target = s.f.AddNode(Onull, "volume");
    Matrix mg = MatrixRotZ(0.2);
    mg.off = Vector(300, -100, 50);
    target->SetMg(mg);
    const V origin{-1.0, 0.5, 0.25};
    iBase* source = nullptr;
    if (c.kind == 3) {
      source = new MultiVolume(target, s.f.scene.get());
    } else {
      auto* volume = new VolumeBase(target, s.f.scene.get());
      if (c.kind <= 1) FillSlope(*volume, origin);
      if (c.kind == 0) volume->GetPorts().SetPort(0, static_cast<iBase*>(&mesh));
      source = volume;
    }
    // The node looks for the linked host object in the scene's geometry container, so the volume
    // must be there before ReadParameters runs.
    ASSERT_TRUE(s.f.scene->AddObject(kCategoryGeometry, source));
    BaseObject* op = s.f.AddNode(Onull, "alignment");
    hostkit::SetLinkParam(op, 1003, target);
    AlignmentVector3D<double> node(op, s.f.scene.get());
    ASSERT_TRUE(node.ReadParameters(0)) << c.name;
    // A volume without a grid is still recorded as the source, although its centre and frame then
    // come from the linked object. A linked multi-volume is not recorded at all.
    EXPECT_EQ(node.GetSourceVolume(), c.kind == 3 ? nullptr : source) << c.name;
    EXPECT_EQ(node.GetSourceMultiVolume(), nullptr) << c.name;
    if (c.kind <= 1) {
      EXPECT_EQ(node.GetCentre(), origin + V(1.0, 1.0, 1.0)) << c.name;
      // With a grid but no mesh the frame is the identity; the rotation of the linked object is
      // not used in its place.
      EXPECT_EQ(node.GetFrame(), c.kind == 0 ? placement : Matrix()) << c.name;
    } else {
      ExpectNear(node.GetCentre(), s.ToSim(mg.off), c.name);
      EXPECT_EQ(node.GetFrame(), mg) << c.name;
    }
    // The mesh is declared after the scene and so is destroyed before it. Taking it off the port
    // first keeps the volume from holding a dangling pointer.
    if (auto* volume = dynamic_cast<VolumeBase*>(source)) volume->GetPorts().RemovePort(0);
  }
}

// The velocity of the rigid motion that moved the volume's mesh during the last frame, in a
// document the host steps: the box moves 30 host units along x and turns 0.2 about y per frame.
TEST(AlignmentVector, RigidMotionOfTheVolumesMesh) {
  constexpr LONG kAlignmentNode = 1300010;
  hostkit::NodeTypeScope types{kAlignmentNode,     ID_TOLUM_SCENE_HOOK,      ID_TLVOLUME_OBJECT,
                               kSceneRootType,     mesh_fixture::kMeshNode,  kObstacleTagType};
  mesh_fixture::RegisterTypes();
  ASSERT_TRUE(
      hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
  ASSERT_TRUE(
      hostkit::RegisterTestType(ID_TLVOLUME_OBJECT, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_Volume_Object>));
  scene_fixture::RegisterNodeType(kAlignmentNode);
  // Remembered so that the end of the test can put the earlier factory back for whatever runs
  // next.
  const EngineFactory* previous = InstalledEngineFactory();
  InstallEngineFactory(&emitter_test::Factory());
  InstallPhysicsWorldMaker(&BulletWorld::Make);

  {
    // The document lives in this inner block so that it is destroyed before the factory and
    // physics maker are reset below.
    hostkit::DocFixture f;
    f.doc()->SetFps(30);
    BaseObject* root = f.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.2));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(90)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
    PolygonObject* box = geometry_test::MakeBoxObject(Vector(100, 100, 100));
    f.doc()->InsertObject(box, nullptr, nullptr);
    BaseObject* meshNode = f.Add(mesh_fixture::kMeshNode, "mesh", root);
    hostkit::SetLinkParam(meshNode, Mesh::kParamGeometry, box);
    // Velocity factors of the body that mode 9 must not apply.
    BaseTag* tag = meshNode->MakeTag(kObstacleTagType);
    mesh_fixture::WriteObstacleDefaults(*tag->GetDataInstance());
    // At one half, any use of these factors would change the speeds and fail the comparison with
    // the full motion.
    tag->GetDataInstance()->SetReal(kObstacleLinearVelocityFactor, 0.5);
    tag->GetDataInstance()->SetReal(kObstacleAngularVelocityFactor, 0.5);
    BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "volume", root);
    hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, meshNode);
    BaseObject* alignment = f.Add(kAlignmentNode, "alignment", root);
    hostkit::SetParam(alignment, 1000, GeData(LONG(9)));
    hostkit::SetParam(alignment, 1001, GeData(TRUE));
    // The links form a chain from the alignment node to the volume, then the mesh node, then the
    // box, so moving the box must reach the answer through all of them.
    hostkit::SetLinkParam(alignment, 1003, volume);

    const Matrix before = MatrixMove(Vector(0, 0, 0));
    Matrix after = MatrixRotY(0.2);
    after.off = Vector(30, 0, 0);
    // Motion needs two poses: the first step runs with the box at rest at the origin, the second
    // after it has moved and turned.
    box->SetMg(before);
    f.doc()->SetTime(BaseTime(0, 30));
    ASSERT_TRUE(f.Step());
    box->SetMg(after);
    f.doc()->SetTime(BaseTime(1, 30));
    ASSERT_TRUE(f.Step());

    BaseSceneHook* hook = f.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    TolumScene* scene = dynamic_cast<TolumHook*>(hook->GetNodeData())->FindSceneOfRoot(root);
    ASSERT_NE(scene, nullptr);
    auto* node = dynamic_cast<AlignmentVector3D<double>*>(
        scene->FindObject(alignment, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAlignmentVector));
    ASSERT_NE(node, nullptr);
    // Without a source volume mode 9 would return the stored direction, and the comparison below
    // would not be testing motion.
    ASSERT_NE(node->GetSourceVolume(), nullptr);
    // Displacement 0.3 simulation units, rotation axis times angle, over the substep.
    Vector axis;
    Real angle = 0.0;
    MatrixToRotAxis(after * Invert(before), &axis, &angle);
    // Axis times angle is the rotation vector, with length 0.2 here. The start matrix is the
    // identity, so the relative motion equals the end matrix.
    const V A = V{axis.x, axis.y, axis.z} * angle;
    // The x factor alone is enough because the move has no y or z part.
    const V L = V{30.0, 0.0, 0.0} * scene->GetDomain().extentOverSize.x;
    const double step = scene->GetFrameTime().step;
    ASSERT_GT(step, 0.0);
    // The frame is the mesh's placement as the node read its link, at the start of the frame.
    EXPECT_EQ(node->GetFrame(), before);
    // The origin shows the linear part alone. One unit along z adds a turning part of size 0.2
    // along x, and the last point adds one of size 0.1 along z, since its y part is parallel to
    // the axis. The frame's origin is zero, so each position is its own lever arm.
    for (const V& r : {V{}, V{0.0, 0.0, 1.0}, V{0.5, -0.25, 0.0}}) {
      const V expected = -1.0 * (L + Cross(A, r)) / step;  // inverted
      const V got = node->GetDirectionAt(r, 0);
      EXPECT_NEAR(got.x, expected.x, 1e-9);
      EXPECT_NEAR(got.y, expected.y, 1e-9);
      EXPECT_NEAR(got.z, expected.z, 1e-9);
    }
  }
  InstallPhysicsWorldMaker(nullptr);
  InstallEngineFactory(previous);
}

}  // namespace
