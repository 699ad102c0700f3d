// The field display of a grid force ("GF::External") in a document stepped by the scene hook, with a
// noise constraint ("CS::Noise") and a volume constraint ("CS::Volume" on a ball) in its list: with
// "display with constraints" on, the field shows only inside the ball, as a frame would apply it;
// with it off, neither constraint acts and every sample shows the same unconstrained force.
#include <gtest/gtest.h>

#include <vector>

#include "constraints/constraint_nodes.h"
#include "constraints/noise_constraint_nodes.h"
#include "description/tl_constraint_volume.h"
#include "description/tl_volume.h"
#include "forces/force_nodes.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_node.h"
#include "geometry/test_sphere_mesh.h"
#include "geometry/volume_nodes.h"
#include "plugin/scene_rows_fixture.h"

namespace {

using namespace scene_rows;

constexpr LONG kGravity = ID_TLFORCE_GRAVITY, kMeshNode = 1300143;
// The ball of the volume constraint, host units, at the origin.
constexpr Real kBallRadius = 25.0;

class ForceFieldConstraints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SceneRows::Register<>(Filename(PTL_FOLDER), {kGravity, ID_TLCONSTRAINT_NOISE, ID_TLCONSTRAINT_VOLUME,
                                                 ID_TLVOLUME_OBJECT, kMeshNode});
  }
  static void TearDownTestSuite() { SceneRows::Release(); }
  void SetUp() override { ASSERT_TRUE(SceneRows::AllRegistered()); }
};

struct Sample {
  Vector at;
  Real length;
};

// The field lines that the force's display draws (the region's box left out).
std::vector<Sample> FieldLines(BaseObject* force, BaseDocument* doc) {
  BaseDraw bd;
  BaseDrawHelp bh(&bd, doc);
  auto* node = dynamic_cast<QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData*>(force->GetNodeData());
  EXPECT_NE(node, nullptr);
  if (!node) return {};
  EXPECT_EQ(node->DrawNode(force, DRAWPASS_OBJECT, &bd, &bh), 1);
  std::vector<Sample> out;
  for (const hostkit::DrawRecord& r : hostkit::Drawn(bd, hostkit::DrawKind::Line))
    if (r.flags == 1) out.push_back({r.points[0], (r.points[1] - r.points[0]).GetLength()});
  return out;
}

TEST_F(ForceFieldConstraints, TheDisplayCopySeesTheConstraintsAFrameSees) {
  hostkit::DocFixture f;
  BaseObject* root = f.Add(kRoot, "root");
  hostkit::SetParam(root, QUARN_GLOBAL::QUARN_TOLUM::kRootCellSize, GeData(0.1));
  PolygonObject* ball = geometry_test::MakePolygonObject(geometry_test::MakeIcosphere(kBallRadius, 3, {}));
  f.doc()->InsertObject(ball, nullptr, nullptr);
  BaseObject* mesh = f.Add(kMeshNode, "ball mesh", root);
  hostkit::SetLinkParam(mesh, QUARN_GLOBAL::QUARN_TOLUM::Mesh::kParamGeometry, ball);
  BaseObject* volume = f.Add(ID_TLVOLUME_OBJECT, "ball volume", root);
  hostkit::SetLinkParam(volume, TLVOLUMEOBJ_SOURCE, mesh);
  BaseObject* inside = f.Add(ID_TLCONSTRAINT_VOLUME, "inside", root);
  hostkit::SetLinkParam(inside, TLCSVOLUME_SOURCE, volume);
  BaseObject* noise = f.Add(ID_TLCONSTRAINT_NOISE, "noise", root);
  BaseObject* force = f.Add(kGravity, "force", root);
  hostkit::AddToList(force, TLBASE_CONSTRAINTS, noise);
  hostkit::AddToList(force, TLBASE_CONSTRAINTS, inside);
  BaseContainer* bc = force->GetDataInstance();
  bc->SetBool(TLFORCE_FIELD, TRUE);
  bc->SetVector(TLFORCE_REGION, Vector(40, 40, 40));
  ASSERT_NE(SceneOf(f, force), nullptr);

  // Off: no constraint acts; every lattice point (9 a side at 10 units) shows the same force.
  bc->SetBool(TLFORCE_WITHCONSTRAINTS, FALSE);
  const std::vector<Sample> plain = FieldLines(force, f.doc());
  ASSERT_EQ(plain.size(), 9u * 9u * 9u);
  for (const Sample& s : plain) ASSERT_DOUBLE_EQ(s.length, plain.front().length);

  // On: only the points inside the ball, none stronger than the plain force.
  bc->SetBool(TLFORCE_WITHCONSTRAINTS, TRUE);
  const std::vector<Sample> gated = FieldLines(force, f.doc());
  ASSERT_FALSE(gated.empty());
  EXPECT_LT(gated.size(), plain.size() / 2);
  for (const Sample& s : gated) {
    EXPECT_LT(s.at.GetLength(), kBallRadius + 1.0) << s.at.x << " " << s.at.y << " " << s.at.z;
    EXPECT_LE(s.length, plain.front().length * (1.0 + 1e-9));
  }

  // Drawing left the scene's constraints as the frame left them: the next frame still steps.
  f.doc()->SetTime(BaseTime(2, f.doc()->GetFps()));
  EXPECT_TRUE(f.Step());
}

}  // namespace
