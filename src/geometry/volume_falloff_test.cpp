// The volume falloff over a voxelised box: 0 on the surface, 1 at the deepest point, outside
// points kept or weighed by the inside-only switch, and the links that bind nothing.
#include "geometry/volume_falloff.h"

#include <gtest/gtest.h>

#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"

namespace {

using namespace mesh_fixture;

constexpr LONG kVolumeNode = 1028106, kMultiVolumeNode = 1300133;

void RegisterNode(LONG id) {
  if (hostimpl::FindNodeType(id)) return;
  hostimpl::NodeType t;
  t.id = id;
  t.name = "Test " + LongToString(id);
  t.bases = {kSceneRootType};
  hostimpl::RegisterNodeType(t);
}

struct BoxVolume {
  BoxVolume() {
    RegisterNode(kVolumeNode);
    RegisterNode(kMultiVolumeNode);
    PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
    mesh = f.AddMeshNode(box);
    volume = f.doc.Add(kVolumeNode, "volume", f.root);
    hostkit::SetLinkParam(volume, VolumeMesh::kParamSource, mesh);
    hostkit::SetParam(volume, VolumeMesh::kParamShellFraction, GeData(1.0));  // solid
    multi = f.doc.Add(kMultiVolumeNode, "multi", f.root);
    ok = f.Frame(0);
  }
  MeshScene f;
  BaseObject* mesh = nullptr;
  BaseObject* volume = nullptr;
  BaseObject* multi = nullptr;
  bool ok = false;
};

TEST(VolumeFalloff, ZeroOnTheSurfaceOneDeepestOutsideByTheSwitch) {
  BoxVolume b;
  ASSERT_TRUE(b.ok);
  BaseContainer bc;
  C4D_VolumeFalloff_Object falloff;
  ASSERT_TRUE(falloff.Init(&bc));
  bc.SetLong(C4D_VolumeFalloff_Object::kParamMatrixSource, 0);  // the host's matrices stay
  FalloffDataData data;
  ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
  ASSERT_NE(falloff.GetVolume(), nullptr);
  const double tolerance = 0.15;  // a voxel of the box's volume, relative to its half width
  struct Case {
    const char* name;
    Vector p;
    bool insideOnly;
    double expected;  // -1: left as preset
  } const cases[] = {
      {"Centre", Vector(0, 0, 0), true, 1.0},
      {"JustInsideTheSurface", Vector(49, 0, 0), true, 0.02},
      {"HalfWay", Vector(0, 25, 0), true, 0.5},
      {"OutsideKept", Vector(150, 0, 0), true, -1.0},
      {"OutsideWeighed", Vector(58, 0, 0), false, 0.16},  // the grid ends 10 units out
  };
  for (const Case& c : cases) {
    bc.SetBool(C4D_VolumeFalloff_Object::kParamInsideOnly, c.insideOnly);
    ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
    Real r = -1.0;
    falloff.Sample(c.p, data, &r);
    EXPECT_NEAR(r, c.expected, c.expected < 0.0 ? 0.0 : tolerance) << c.name;
  }
  // Unbound, nothing is written.
  falloff.FreeFalloff(data);
  Real r = 7.0;
  falloff.Sample(Vector(0, 0, 0), data, &r);
  EXPECT_EQ(r, 7.0);
}

TEST(VolumeFalloff, LinksThatBindNothing) {
  BoxVolume b;
  ASSERT_TRUE(b.ok);
  BaseContainer bc;
  C4D_VolumeFalloff_Object falloff;
  ASSERT_TRUE(falloff.Init(&bc));
  FalloffDataData data;
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), b.multi, bc, data));
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), b.mesh, bc, data));  // a mesh is no volume
  EXPECT_FALSE(falloff.Bind(b.f.scene.get(), nullptr, bc, data));
  EXPECT_FALSE(falloff.Bind(nullptr, b.volume, bc, data));
  EXPECT_EQ(falloff.GetVolume(), nullptr);
  EXPECT_FALSE(falloff.Init(nullptr));
  // The linked object's own matrix and its inverse.
  bc.SetLong(C4D_VolumeFalloff_Object::kParamMatrixSource, 1);
  b.volume->SetMg(MatrixMove(Vector(3, 0, 0)));
  ASSERT_TRUE(falloff.Bind(b.f.scene.get(), b.volume, bc, data));
  EXPECT_EQ(data.mat.off, Vector(3, 0, 0));
  EXPECT_EQ(data.imat.off, Vector(-3, 0, 0));
  for (LONG hidden : {5103L, 5120L, 5124L, 5125L, 5126L}) EXPECT_FALSE(falloff.GetDVisible(hidden)) << hidden;
  EXPECT_TRUE(falloff.GetDVisible(5200));
}

}  // namespace
