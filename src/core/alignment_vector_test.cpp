/*
 * Tests how an alignment vector node turns its mode, stored vector, centre and frame into a
 * direction. A table drives the fixed modes through both the space and the plane form. Further
 * tests read the same settings from host nodes in a scene, compare the random mode with reference
 * generators and use the node through its interfaces. The scene tests share a fixture with a set
 * domain, and a changed host parameter counts there only after ReadParameters has run again.
 */
#include "core/alignment_vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/scene_test_fixture.h"
#include "core/vector_utils.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

constexpr double kHalfPi = 1.5707963267948966;

// Compares per component with a tolerance, since a turn by kHalfPi leaves tiny remainders where
// exact zeros are expected; `what` names the failing case.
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

// One row of the direction table: the settings given to a node, the position asked for and the
// direction expected back. Columns that a mode should ignore are often filled on purpose, such as
// the vector (5, 5, 5) for axis z.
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

// Some rows worked out. Plane radial: (4, 5) minus (1, 1) is (3, 4), length 5, so (0.6, 0.8, 0).
// Cylindrical around y: (3, 6, 1) minus (1, 1, 1) is (2, 5, 0), and dropping y leaves (2, 0, 0),
// not normalised. In the turned frame the axis is -x, so x is dropped instead. Stored vector: (1,
// 2, 3) turns into (-2, 1, 3), and inverting gives (2, -1, -3). Vector minus centre: (1, 1, 0)
// minus (0, 5, 0) is (1, -4, 0), so -y is nearest.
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
    // Both forms are driven through one reference to the plane class, so the space results also
    // depend on the calls reaching the overriding methods.
    AlignmentVector2D<double>& node = c.space ? space : plane;
    // The vector goes in before the mode: the axis z rows expect the mode to win over the (5, 5,
    // 5) set here.
    node.SetDirectionVector(c.direction);
    node.SetAxisMode(c.mode);
    node.SetInverted(c.invert);
    node.SetCentreVector(c.centre);
    node.SetFrame(c.frame);
    ExpectNear(node.GetDirectionAt(c.position, 0), c.expected, c.name);
    // The same answer must come out when frame and centre are passed in as when the node uses its
    // stored ones.
    ExpectNear(node.GetDirection(c.position, c.frame, c.centre, 0), c.expected, c.name);
  }
}

// Mode 0 stands for the x axis once it is applied, as the host node test shows, yet a new node
// must still answer with y.
TEST(AlignmentVector, BuiltAsTheYDirectionAtTheOrigin) {
  AlignmentVector3D<double> node;
  EXPECT_EQ(node.GetStoredDirection(), (V{0, 1, 0}));
  EXPECT_EQ(node.GetCentre(), (V{}));
  EXPECT_EQ(node.GetFrame(), Matrix());
  EXPECT_EQ(node.GetMode(), 0);
  EXPECT_EQ(node.GetGeneratorCount(), 0u);
  // The mode is stored, not applied, until set.
  ExpectNear(node.GetDirectionAt(V{1, 2, 3}, 0), V{0, 1, 0}, "built");
}

// A scene with a fixed scale between host and simulation space. ToSim takes the factors from the
// scene's own domain, so expected positions follow the domain the node itself reads from.
struct ScenePart {
  ScenePart() {
    f.scene->UpdateDomain(100.0, 1.0, 0.02);  // 100 host units to one simulation unit
  }
  V ToSim(const Vector& host) const {
    return Mul(V{host.x, host.y, host.z}, f.scene->GetDomain().extentOverSize);
  }
  scene_fixture::SceneFixture f;
};

TEST(AlignmentVector, ReadsItsHostNode) {
  ScenePart s;
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  hostkit::SetParam(op, 1000, GeData(LONG(0)));
  hostkit::SetParam(op, 1001, GeData(TRUE));
  hostkit::SetParam(op, 1002, GeData(Vector(0, 5, 0)));
  op->SetMg(MatrixMove(Vector(300, 0, -100)));
  // The node is tied to its host object and scene here, but the parameters set above reach it
  // through ReadParameters.
  AlignmentVector3D<double> node(op, s.f.scene.get());
  ASSERT_TRUE(node.ReadParameters(0));
  // Mode 0 overrides 1002; the frame's offset moves no direction.
  ExpectNear(node.GetDirectionAt(V{7, 7, 7}, 0), V{-1, 0, 0}, "axis x inverted");
  EXPECT_TRUE(node.IsInverted());
  EXPECT_TRUE(node.HasState(kStateClassFlag));
  // Without a link the centre is the node's own position in simulation space.
  ExpectNear(node.GetCentre(), s.ToSim(Vector(300, 0, -100)), "own position");

  // Other modes keep 1002; the frame is the host object's global matrix.
  hostkit::SetParam(op, 1000, GeData(LONG(7)));
  hostkit::SetParam(op, 1001, GeData(FALSE));
  op->SetMg(MatrixRotZ(kHalfPi));
  ASSERT_TRUE(node.ReadParameters(0));
  // The frame turns y into -x, so (0, 5, 0) becomes (-5, 0, 0) and keeps its length of 5.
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
  const V centre = s.ToSim(mg.off);
  // The target's position must replace the node's own, which is the centre when nothing is linked.
  ExpectNear(node.GetCentre(), centre, "linked position");
  // The whole matrix is taken over, offset included and still in host units, while the centre is
  // converted.
  EXPECT_EQ(node.GetFrame(), mg);
  EXPECT_EQ(node.GetSourceVolume(), nullptr);
  // The point lies 2 units from the centre along z; the radial mode normalises that to 1 and does
  // not turn it by the linked frame.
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
  // Neither the link nor the object's own position moves the centre of the plane form; the frame
  // comes from the object itself and not from the target.
  EXPECT_EQ(node.GetCentre(), (V{}));
  EXPECT_EQ(node.GetFrame(), MatrixMove(Vector(400, 0, 0)));
}

TEST(AlignmentVector, RandomGeneratorsPerWorker) {
  // A positive thread count wins, otherwise the fallback counts: (3, 8) gives 3 generators, (-2,
  // 2) gives 2, and (0, 0) gives none.
  struct CountCase {
    LONG threads, fallback;
    std::size_t expected;
  };
  for (const CountCase& c : {CountCase{3, 8, 3}, CountCase{0, 5, 5}, CountCase{-2, 2, 2}, CountCase{0, 0, 0}}) {
    AlignmentVector3D<double> node;
    node.InitRandom(c.threads, c.fallback);
    EXPECT_EQ(node.GetGeneratorCount(), c.expected) << c.threads << " " << c.fallback;
  }

  ScenePart s;
  BaseDocument* doc = s.f.doc.doc();
  doc->SetFps(30);
  // 7/30 of a second at 30 frames per second is frame 7, on which the seeds further down depend.
  doc->SetTime(BaseTime(7, 30));
  FrameController& fc = s.f.scene->GetFrameController();
  fc.SetDocument(doc);
  fc.Update(0, 100, false);
  // Stops the test here if the frame is wrong, since every comparison with the reference
  // generators would then fail for that reason.
  ASSERT_EQ(fc.GetCurrentFrame(), 7);

  // Two nodes without a host object, set up alike by hand, to show that the draws depend on frame
  // and worker and not on the node.
  AlignmentVector3D<double> a(nullptr, s.f.scene.get()), b(nullptr, s.f.scene.get());
  for (auto* node : {&a, &b}) {
    node->SetAxisMode(8);
    node->SetInverted(true);  // no sign in the random mode
    node->InitRandom(3, 1);
  }
  // Generator w starts from frame + 234145 + w.
  std::vector<std::mt19937> reference;
  // At frame 7 the seeds are 234152, 234153 and 234154.
  for (std::uint32_t w = 0; w < 3; ++w) reference.emplace_back(7u + 234145u + w);
  std::vector<V> first;
  // Each call advances its worker's generator, so the reference must draw exactly once per call of
  // a, and b must be asked just as often, to stay in step.
  for (int draw = 0; draw < 4; ++draw) {
    for (LONG w = 0; w < 3; ++w) {
      const V d = a.GetDirectionAt(V{1, 2, 3}, w);
      EXPECT_EQ(d, RandomDirection(reference[std::size_t(w)])) << w;
      // The position differs from the one given to a and must make no difference.
      EXPECT_EQ(b.GetDirectionAt(V{-4, 0, 9}, w), d) << "same seed, same thread " << w;
      EXPECT_NEAR(Length(d), 1.0, 1e-12);
      if (draw == 0) first.push_back(d);
    }
  }
  // Neighbouring workers must not start with the same direction.
  EXPECT_NE(first[0], first[1]);
  EXPECT_NE(first[1], first[2]);
  // No generator for the worker: no direction, never a read past the list.
  EXPECT_EQ(a.GetDirectionAt(V{}, 3), (V{}));
  EXPECT_EQ(a.GetDirectionAt(V{}, -1), (V{}));
  // The plane form draws the same way.
  AlignmentVector2D<double> plane(nullptr, s.f.scene.get());
  plane.SetAxisMode(8);
  plane.InitRandom(1, 1);
  std::mt19937 g0(7u + 234145u);
  // The whole draw is expected, z included, unlike the plane rows of the table, whose z is 0.
  EXPECT_EQ(plane.GetDirectionAt(V{}, 0), RandomDirection(g0));
}

TEST(AlignmentVector, IsTheDirectionSourceOfTheScene) {
  ScenePart s;
  BaseObject* op = s.f.AddNode(Onull, "alignment");
  hostkit::SetParam(op, 1000, GeData(LONG(1)));
  // Held as an iBase pointer so that reading, cloning and deleting all go through the base class,
  // as for any scene object.
  iBase* obj = new AlignmentVector3D<double>(op, s.f.scene.get());
  ASSERT_TRUE(obj->ReadParameters(0));
  EXPECT_EQ(obj->GetTypeId(), kTypeAlignmentVector);
  EXPECT_EQ(obj->GetCategory(), kCategorySettings);
  auto* source = dynamic_cast<iDirectionSource*>(obj);
  ASSERT_NE(source, nullptr);
  // Preparing generators must not disturb a fixed mode: mode 1 still answers with y.
  source->InitRandom(1, 1);
  ExpectNear(source->GetDirectionAt(V{}, 0), V{0, 1, 0}, "through the seam");
  iBase* copy = obj->Clone();
  ASSERT_NE(copy, nullptr);
  // The copy answers without a ReadParameters of its own, so the clone must carry the applied
  // direction along.
  ExpectNear(dynamic_cast<iDirectionSource*>(copy)->GetDirectionAt(V{}, 0), V{0, 1, 0}, "copy");
  // Original and copy are separate objects and the test owns both; `source` points into the
  // original and is not to be used after its deletion.
  delete copy;
  delete obj;
}

}  // namespace
