/*
 * Checks the volume classes against answers that can be worked out by hand. Most cases place a
 * HandVolume, fill its grid from a function of position and compare queries, bounds, allocation
 * and copies with exact numbers. Place has to precede Fill, because it allocates the grid that
 * Fill writes to, and placing again wipes the samples. The later tests go through host objects and
 * a small mesh scene to cover parameters, links, tags, thread counts and the choice of the source
 * mesh.
 */
#include "geometry/volume.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/scene_queries.h"
#include "geometry/geometry_test_shapes.h"
#include "geometry/mesh_test_fixture.h"
#include "geometry/volume_mesh.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// A volume whose grid a test fills by hand: voxels of 0.125 (exact in single precision), world
// and simulation space alike, the box [-1, 1] on every axis, no margin: 16 cells, 17 samples.
class HandVolume : public VolumeBase {
 public:
  using VolumeBase::VolumeBase;
  static constexpr double kVoxel = 0.125;

  // The setters only store values; UpdateBounds then applies margin and rounding, and AllocateGrid
  // sizes the grid from the result, so the order matters. The margin counts voxels: 2 widens the
  // box by 0.25 on each side.
  void Place(const V& min = V(-1, -1, -1), const V& max = V(1, 1, 1), double margin = 0.0) {
    margin_ = V(margin, margin, margin);
    SetVoxelSize(kVoxel);
    SetCellSpacing(V(kVoxel, kVoxel, kVoxel));
    SetBounds(min, max);
    UpdateBounds();
    AllocateGrid();
  }
  // Every sample := f(its world position).
  void Fill(const std::function<double(const V&)>& f) {
    EGrid<double, double>* g = GetDistanceGrid();
    const GridSpace& s = g->placement;
    // Covers the corner samples, one more per axis than there are cells. Sample (8, 8, 8) of the
    // default box lies at -1 + 8 * 0.125 = 0 and receives f(0, 0, 0).
    for (std::int32_t k = 0; k < g->nz; ++k)
      for (std::int32_t j = 0; j < g->ny; ++j)
        for (std::int32_t i = 0; i < g->nx; ++i) g->At(i, j, k) = f(s.scaledOrigin + V(i, j, k) * double(s.cellSize));
  }
};

// A plane whose distance is exact under trilinear sampling: unit normal (1, 2, 2) / 3.
const V kPlaneNormal(1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0);
// Negative means inside. The origin has distance -0.25, and (0.5, 0.5, 0.5) has 2.5 / 3 - 0.25,
// about 0.583.
double Plane(const V& p) { return Dot(p, kPlaneNormal) - 0.25; }

void ExpectNear(const V& a, const V& b, double eps = 1e-9) {
  EXPECT_NEAR(a.x, b.x, eps);
  EXPECT_NEAR(a.y, b.y, eps);
  EXPECT_NEAR(a.z, b.z, eps);
}

TEST(VolumeQueries, WithoutGridEveryQueryAnswersNeutral) {
  VolumeBase v;
  const V p(0.1, 0.2, 0.3);
  EXPECT_EQ(v.GetDistanceGrid(), nullptr);
  EXPECT_EQ(v.SampleDistance(p), 0.0);
  EXPECT_EQ(v.SampleDistanceLocal(p), 0.0);
  EXPECT_EQ(v.SampleDistanceAtCell(p), 0.0);
  EXPECT_FALSE(v.ContainsPoint(p));
  EXPECT_FALSE(v.IsInside(p, 1.0f));
  EXPECT_FALSE(v.IsInsideLocal(p, 1.0f));
  EXPECT_EQ(v.GetNormalisedDistance(p), 0.0);
  EXPECT_EQ(v.GetNormalisedDistanceLocal(p), 0.0);
  // The record starts with values no query would produce here, so a write on the failing path
  // would show up. The vectors further down are preset for the same reason.
  VolumeCollision record;
  record.distance = 7.0;
  record.normal = V(1, 2, 3);
  EXPECT_FALSE(v.QueryCollision(p, record, 0.0));
  EXPECT_EQ(record.distance, 7.0) << "record untouched";
  EXPECT_EQ(record.normal, V(1, 2, 3));
  V q = p, cell(9, 9, 9), normal(8, 8, 8);
  EXPECT_FALSE(v.PushOutside(q, true, 0.0));
  EXPECT_FALSE(v.PushOutside(q, false, 0.0));
  EXPECT_FALSE(v.ResolveCollision(q, cell, normal, 0.0));
  EXPECT_EQ(q, p);
  EXPECT_EQ(v.GetNormal(p), V());
}

// The box is half open: a point on a lower face belongs to it and one on an upper face does not,
// even if only one coordinate reaches the maximum.
TEST(VolumeQueries, ContainsLowerCornerButNotUpper) {
  HandVolume v;
  v.Place();
  const struct {
    V p;
    bool contained;
  } cases[] = {
      {V(-1, -1, -1), true},  // the scaled origin
      {V(1, 1, 1), false},    // the scaled maximum
      {V(1, 0, 0), false},   {V(0, 0, 0.9999), true}, {V(-1.0001, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(v.ContainsPoint(c.p), c.contained) << c.p.x << " " << c.p.y << " " << c.p.z;
}

// The iso value is subtracted before the sign is tested: 0.2 against 0.25 leaves -0.05 and is
// inside, -0.2 against -0.25 leaves 0.05 and is outside. -1e-50 is too small for a float and
// becomes zero, while -1e-30 survives. DBL_MAX is what a freshly allocated grid holds, so an
// unfilled volume must count as outside.
TEST(VolumeQueries, InsideIsDecidedInSinglePrecision) {
  const struct {
    double distance;
    float iso;
    bool inside;
  } cases[] = {
      {-1e-50, 0.0f, false},  // rounds to -0 in single precision
      {-1e-30, 0.0f, true},  {0.0, 0.0f, false},
      {-1e-3, 0.0f, true},   {0.2, 0.25f, true},  // the iso offset moves the surface outward
      {-0.2, -0.25f, false}, {DBL_MAX, 0.0f, false},
  };
  for (const auto& c : cases) {
    HandVolume v;
    v.Place();
    // A constant field interpolates to the same value anywhere, which leaves only the comparison
    // under test.
    v.Fill([&](const V&) { return c.distance; });
    EXPECT_EQ(v.IsInside(V(0.1, 0.2, 0.3), c.iso), c.inside) << c.distance << " " << c.iso;
    // The same point in local coordinates: the box starts at -1, so 0.1 becomes 1.1.
    EXPECT_EQ(v.IsInsideLocal(V(1.1, 1.2, 1.3), c.iso), c.inside) << c.distance << " " << c.iso;
  }
}

TEST(VolumeQueries, SamplesWorldLocalAndCellCoordinatesAlike) {
  HandVolume v;
  v.Place();
  v.Fill(Plane);
  const V p(0.3, -0.2, 0.45);
  // One point in three frames: world (0.3, -0.2, 0.45) is local (1.3, 0.8, 1.45) and cell (10.4,
  // 6.4, 11.6). Being off the samples, it makes each query interpolate.
  const V local = p - V(-1, -1, -1);
  const V cell = local / HandVolume::kVoxel;
  EXPECT_NEAR(v.SampleDistance(p), Plane(p), 1e-12);
  EXPECT_NEAR(v.SampleDistanceLocal(local), Plane(p), 1e-12);
  EXPECT_NEAR(v.SampleDistanceAtCell(cell), Plane(p), 1e-12);
  ExpectNear(v.GetNormal(p), kPlaneNormal);
  ExpectNear(v.GetNormalLocal(local), kPlaneNormal);
  ExpectNear(v.GetNormalAtCell(cell), kPlaneNormal);
}

TEST(VolumeQueries, CollisionRecordInsideAndOutside) {
  HandVolume v;
  v.Place();
  v.Fill(Plane);
  const struct {
    V p;
    double iso;
    bool inside;
  } cases[] = {
      {V(0.5, 0.5, 0.5), 0.0, false},
      {V(0.5, 0.5, 0.5), 0.2, false},
      {V(0.0, 0.0, 0.0), 0.0, true},
      {V(-0.3, 0.1, -0.2), 0.1, true},
  };
  for (const auto& c : cases) {
    VolumeCollision r;
    EXPECT_EQ(v.QueryCollision(c.p, r, c.iso), c.inside);
    EXPECT_EQ(r.inside, c.inside);
    // The record holds the distance to the shifted surface: at the origin with iso 0 it is -0.25,
    // and at (0.5, 0.5, 0.5) with iso 0.2 about 0.383.
    const double d = Plane(c.p) - c.iso;
    EXPECT_NEAR(r.distance, d, 1e-12);
    if (!c.inside) {
      EXPECT_GT(r.distance, 0.0);
      // Outside, the record is still written: the normal is a fixed up vector and the surface
      // point is the query point itself.
      EXPECT_EQ(r.normal, V(0, 1, 0));
      EXPECT_EQ(r.surfacePoint, c.p);
    } else {
      ExpectNear(r.normal, kPlaneNormal);
      // Subtracting a negative distance moves along the normal, out to the surface: from the
      // origin that is a step of 0.25.
      ExpectNear(r.surfacePoint, c.p - kPlaneNormal * d);
    }
  }
}

TEST(VolumeQueries, PushOutsideEndsOffsetCellsInsideTheSurface) {
  const struct {
    bool world;
    double offset;
  } cases[] = {{true, 0.0}, {true, 1.0}, {false, 0.0}, {false, 0.5}, {true, -1.0}};
  for (const auto& c : cases) {
    HandVolume v;
    v.Place();
    v.Fill(Plane);
    const V start(-0.2, 0.1, 0.0);
    const V origin(-1, -1, -1);
    // Local coordinates count from the corner of the box, so the start is shifted by the origin
    // here and shifted back before the comparison.
    V p = c.world ? start : start - origin;
    ASSERT_TRUE(v.PushOutside(p, c.world, c.offset));
    if (!c.world) p += origin;
    const double d = Plane(start);
    // The start has distance -0.25. Offset 1 moves it 0.125 along the normal and leaves it one
    // voxel inside; offset -1 moves it 0.375 and ends one voxel outside.
    ExpectNear(p, start - kPlaneNormal * (d + HandVolume::kVoxel * c.offset));
    EXPECT_NEAR(Plane(p), -HandVolume::kVoxel * c.offset, 1e-12) << "offset " << c.offset;
    // A point outside stays.
    V out(0.6, 0.6, 0.6);
    EXPECT_FALSE(v.PushOutside(out, true, c.offset));
    EXPECT_EQ(out, V(0.6, 0.6, 0.6));
  }
}

TEST(VolumeQueries, ResolveCollisionReportsCellAndNormal) {
  HandVolume v;
  v.Place();
  v.Fill(Plane);
  V p(0.0, 0.0, 0.0), cell, normal(5, 5, 5);
  ASSERT_TRUE(v.ResolveCollision(p, cell, normal, 2.0));
  // The cell is reported in voxel units from the corner of the box: (0 + 1) / 0.125 = 8.
  ExpectNear(cell, V(8, 8, 8));
  ExpectNear(normal, kPlaneNormal);
  // The origin already lies 0.25 deep, exactly two voxels, so the expected depth is the one it
  // started with.
  EXPECT_NEAR(Plane(p), -2.0 * HandVolume::kVoxel, 1e-12);
  V out(0.75, 0.75, 0.75);
  normal = V(5, 5, 5);
  EXPECT_FALSE(v.ResolveCollision(out, cell, normal, 2.0));
  // For a point outside, the cell is written all the same: (0.75 + 1) / 0.125 = 14.
  ExpectNear(cell, V(14, 14, 14));
  EXPECT_EQ(normal, V(5, 5, 5)) << "the normal is only written for a point inside";
}

// The result is the depth over the range, so 0.5 over 2 gives 0.25. A range of zero or less
// answers 0 rather than dividing by it or flipping the sign.
TEST(VolumeQueries, NormalisedDistanceOverTheVoxeliserRange) {
  const struct {
    double range;
    double expected;
  } cases[] = {
      {1e-5, 0.5 / 1e-5},  // before the first voxelisation
      {2.0, 0.25},
      {0.0, 0.0},   // no interior was found
      {-1e7, 0.0},  // a voxelisation that stopped before its sign pass
  };
  for (const auto& c : cases) {
    HandVolume v;
    v.Place();
    v.Fill([](const V&) { return -0.5; });
    // The first row leaves the voxeliser untouched, so the next check proves its initial range
    // instead of reading back a value just set.
    if (c.range != 1e-5) v.GetVoxeliser().distanceRange = c.range;
    EXPECT_EQ(v.GetVoxeliser().distanceRange, c.range);
    EXPECT_NEAR(v.GetNormalisedDistance(V(0.1, 0.1, 0.1)), c.expected, 1e-9) << c.range;
    EXPECT_NEAR(v.GetNormalisedDistanceLocal(V(1.1, 1.1, 1.1)), c.expected, 1e-9) << c.range;
  }
}

// The lower corner rounds down and the upper one up, in voxels: -0.51 is -4.08 voxels and goes to
// -5, or -0.625, while 0.126 is 1.008 voxels and goes to 2, or 0.25. A margin of 2 turns -1 into
// -1.25, which makes 20 cells instead of 16.
TEST(VolumeBounds, MarginThenRoundingOutwardToVoxelMultiples) {
  const struct {
    V min, max;
    double margin;
    V expectMin, expectMax;
    VecInt3D resolution;
  } cases[] = {
      // Corners on multiples of the voxel size keep the box: its size over the voxel size.
      {V(-1, -0.5, 0), V(1, 0.5, 0.25), 0.0, V(-1, -0.5, 0), V(1, 0.5, 0.25), VecInt3D(16, 8, 2)},
      {V(-0.9, -0.51, 0.01), V(0.95, 0.5, 0.126), 0.0, V(-1, -0.625, 0), V(1, 0.5, 0.25), VecInt3D(16, 9, 2)},
      {V(-1, -1, -1), V(1, 1, 1), 2.0, V(-1.25, -1.25, -1.25), V(1.25, 1.25, 1.25), VecInt3D(20, 20, 20)},
  };
  for (const auto& c : cases) {
    HandVolume v;
    v.Place(c.min, c.max, c.margin);
    ExpectNear(v.GetBoundsMin(), c.expectMin, 1e-12);
    ExpectNear(v.GetBoundsMax(), c.expectMax, 1e-12);
    EXPECT_EQ(v.GetSnappedMin(), v.GetBoundsMin());
    EXPECT_EQ(v.GetResolution(), c.resolution);
    ExpectNear(v.GetExtent(), V(c.resolution.x, c.resolution.y, c.resolution.z) * HandVolume::kVoxel, 1e-12);
    ExpectNear(v.GetGridOrigin(), c.expectMin, 1e-12);
    const EGrid<double, double>* g = v.GetDistanceGrid();
    ASSERT_NE(g, nullptr);
    // Distances sit on cell corners, so 16 cells need 17 samples along an axis.
    EXPECT_EQ(g->Resolution(), c.resolution + VecInt3D(1, 1, 1)) << "corner samples";
    ExpectNear(g->placement.scaledOrigin, c.expectMin, 1e-12);
  }
}

TEST(VolumeGrid, AllocationRefillsAnUnchangedPlacementAndReplacesAChangedOne) {
  HandVolume v;
  v.Place();
  EGrid<double, double>* first = v.GetDistanceGrid();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(v.HasState(kStateDataReady));
  EXPECT_EQ(first->layout, 14);
  EXPECT_EQ(first->At(3, 4, 5), DBL_MAX);
  EXPECT_EQ(first->minValue, -2.0);
  EXPECT_EQ(first->maxValue, 2.0);
  // Overwrites the initial DBL_MAX, so that the check after the second allocation can tell a
  // refilled grid from an untouched one.
  v.Fill(Plane);
  v.AllocateGrid();
  // With the placement unchanged the same grid object is kept, so a pointer to it stays valid
  // across the call.
  EXPECT_EQ(v.GetDistanceGrid(), first);
  EXPECT_EQ(first->At(3, 4, 5), DBL_MAX) << "refilled";
  EXPECT_EQ(v.GetVoxeliser().grid, first) << "the voxeliser follows the grid";
  v.Place(V(-1, -1, -1), V(1, 1, 1.5));
  ASSERT_NE(v.GetDistanceGrid(), nullptr);
  // The longer z side measures 2.5, which is 20 voxels and 21 samples; x and y stay at 17.
  EXPECT_EQ(v.GetDistanceGrid()->Resolution(), VecInt3D(17, 17, 21));
  v.Reset();
  EXPECT_EQ(v.GetDistanceGrid(), nullptr);
  // The ready state has to fall together with the grid, because VolumeMesh::Execute relies on it.
  EXPECT_FALSE(v.HasState(kStateDataReady));
}

TEST(VolumeGrid, CopiesOwnTheirGrid) {
  HandVolume v;
  v.Place();
  v.Fill(Plane);
  v.GetVoxeliser().distanceRange = 3.0;
  v.SetMemberCloneData(4, nullptr);
  VolumeBase copy(v);
  ASSERT_NE(copy.GetDistanceGrid(), nullptr);
  // The copy has the same samples in a grid of its own, so later writes to one volume do not show
  // in the other.
  EXPECT_NE(copy.GetDistanceGrid(), v.GetDistanceGrid());
  EXPECT_EQ(copy.SampleDistance(V(0.1, 0.2, 0.3)), v.SampleDistance(V(0.1, 0.2, 0.3)));
  // The range of 3 set above is not carried over, so a copy has to be voxelised before its
  // normalised distances mean anything.
  EXPECT_EQ(copy.GetVoxeliser().distanceRange, 1e-5) << "a fresh voxeliser";
  EXPECT_EQ(copy.GetMemberCloneNumber(), 4);

  // Assignment writes into a grid the target has, and only then.
  HandVolume target;
  target.Place();
  EGrid<double, double>* held = target.GetDistanceGrid();
  // The target was placed like the source, so the samples go into the grid it already holds and
  // the pointer stays. A target without a grid, as tested below, does not gain one.
  target = v;
  EXPECT_EQ(target.GetDistanceGrid(), held);
  EXPECT_EQ(target.SampleDistance(V(0.1, 0.2, 0.3)), v.SampleDistance(V(0.1, 0.2, 0.3)));
  VolumeBase empty;
  empty = v;
  EXPECT_EQ(empty.GetDistanceGrid(), nullptr);
}

// ---- parameters and flags through a host object

class VolumeHost : public ::testing::Test {
 protected:
  void SetUp() override { mesh_fixture::RegisterTypes(); }
  // Only the listed parameters are set on the object, so an empty list shows the values the engine
  // falls back to when a parameter is absent.
  BaseObject* Host(const std::vector<std::pair<LONG, GeData>>& params = {}) {
    BaseObject* op = f.Add(Onull, "volume");
    for (const auto& [id, value] : params) hostkit::SetParam(op, id, value);
    return op;
  }
  hostkit::DocFixture f;
};

// The engine's fallbacks and the host object's defaults differ: an absent 1001 means following the
// scene bounds and an absent 1008 means no margin, whereas the host writes FALSE and 3. The
// fraction settings are the same in each row, whatever the parameters.
TEST_F(VolumeHost, ParametersAndFractionSettings) {
  const struct {
    const char* what;
    std::vector<std::pair<LONG, GeData>> params;
    bool invert, massFromVolume, followsBounds;
    double margin;
  } cases[] = {
      {"engine defaults", {}, false, false, true, 0.0},
      {"host defaults",
       {{1001, GeData(FALSE)}, {1007, GeData(FALSE)}, {1008, GeData(LONG(3))}, {1018, GeData(FALSE)}},
       false,
       false,
       false,
       3.0},
      {"all on",
       {{1001, GeData(TRUE)}, {1007, GeData(TRUE)}, {1008, GeData(1.5)}, {1018, GeData(TRUE)}},
       true,
       true,
       true,
       1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeBase v(Host(c.params), nullptr);
    ASSERT_TRUE(v.ReadParameters(0));
    EXPECT_EQ(v.IsInverted(), c.invert);
    EXPECT_EQ(v.IsMassFromVolume(), c.massFromVolume);
    EXPECT_EQ(v.HasState(kStateFollowsSceneBounds), c.followsBounds);
    EXPECT_EQ(v.GetMargin(), V(c.margin, c.margin, c.margin));
    const Grid_VolumeFractions& fr = v.GetFractions();
    EXPECT_TRUE(fr.IsComplement());
    EXPECT_EQ(fr.GetKindsMask(), 3u);
    EXPECT_EQ(fr.GetMode(), 0u);
    EXPECT_EQ(fr.GetSettings(), 2u);
  }
  VolumeBase orphan;
  // A volume without a host object has nothing to read from and reports failure.
  EXPECT_FALSE(orphan.ReadParameters(0));
}

TEST_F(VolumeHost, LinksMakeTheVolumeItsFractionsOwner) {
  VolumeBase v(Host(), nullptr);
  ASSERT_TRUE(v.ResolveLinks(0));
  EXPECT_EQ(v.GetFractions().GetOwner(), &v);
  VolumeBase copy(v);
  // The copy must name itself as owner; a plainly copied pointer would still lead to the original
  // and outlive it.
  EXPECT_EQ(copy.GetFractions().GetOwner(), &copy);
  v.ReleaseLinks();
  EXPECT_EQ(v.GetFractions().GetOwner(), nullptr);
  VolumeBase orphan;
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

TEST_F(VolumeHost, ObstacleTagMarksExtraDataUnlessMassComesFromTheVolume) {
  const struct {
    bool tag, massFromVolume, extraData;
  } cases[] = {{false, false, false}, {true, false, true}, {true, true, false}, {false, true, false}};
  // Extra data is asked for in one combination only: the tag is present and the mass does not come
  // from the volume.
  for (const auto& c : cases) {
    BaseObject* op = Host({{1018, GeData(c.massFromVolume ? TRUE : FALSE)}});
    if (c.tag) {
      ASSERT_NE(op->MakeTag(kObstacleTagType), nullptr);
    }
    // Each case runs on the base and on the mesh volume, since the latter adds its mesh bit 0x1000
    // on top of the base's flags and must not disturb them.
    for (int mesh = 0; mesh < 2; ++mesh) {
      std::unique_ptr<VolumeBase> v(mesh ? new VolumeMesh(op, nullptr) : new VolumeBase(op, nullptr));
      ASSERT_TRUE(v->ReadParameters(0));
      ASSERT_TRUE(v->UpdateDerived(0));
      EXPECT_EQ(v->HasObstacleTag(), c.tag);
      ULONG flags = 0;
      v->GetDataFlags(flags);
      EXPECT_EQ(flags & 0x4000u, 0x4000u);
      EXPECT_EQ((flags & 0x2000u) != 0, c.extraData) << c.tag << c.massFromVolume;
      EXPECT_EQ((flags & 0x1000u) != 0, mesh == 1);
      EXPECT_EQ(v->GetCategory(), kCategoryGeometry);
      EXPECT_EQ(v->GetTypeId(), mesh ? kTypeVolumeMesh : kTypeVolumeBase);
    }
  }
}

// ---- the mesh volume's voxeliser threads

TEST(VolumeMeshThreads, LimitOrSceneThreadsAtMostEight) {
  // A limit of 12 is capped at 8 and a limit of 3 is taken as it is. A limit of 0 follows the
  // scene: 4 when the root allows 4, and 16 processors capped at 8 when the root sets no limit. A
  // limit of -2 counts as none, leaving the two processors.
  const struct {
    LONG limit, cpus, rootLimit, workers;
  } cases[] = {
      {12, 16, 0, 8}, {0, 16, 4, 4}, {0, 16, 0, 8}, {3, 16, 0, 3}, {-2, 2, 0, 2},
  };
  for (const auto& c : cases) {
    hostimpl::SetCPUCount(c.cpus);
    mesh_fixture::MeshScene f;
    f.SetRoot(kRootThreadLimit, c.rootLimit);
    BaseObject* host = f.doc.Add(Onull, "volume", f.root);
    hostkit::SetParam(host, VolumeMesh::kParamThreads, GeData(c.limit));
    ASSERT_TRUE(f.Frame(0));
    VolumeMesh v(host, f.scene.get());
    ASSERT_TRUE(v.ReadParameters(0));
    EXPECT_EQ(v.GetThreadLimit(), c.limit);
    EXPECT_EQ(v.GetVoxeliserThreadCount(), c.workers) << c.limit << " " << c.rootLimit;
    v.AllocateGrid();
    // Filled worker slots also show that the allocation got past its data-ready check, since the
    // voxeliser is left alone otherwise.
    EXPECT_EQ(v.GetVoxeliser().workerValues.size(), std::size_t(c.workers));
    EXPECT_EQ(v.GetVoxeliser().distanceRange, -1e7);
    EXPECT_EQ(v.GetVoxeliser().band, 3);
  }
  // The processor count is shared by the whole test program, so the override is taken back for the
  // tests that follow.
  hostimpl::SetCPUCount(0);
}

}  // namespace

namespace {

// The extra domain counts only when both the state bit and the flag are set. It starts at 2 and is
// 4 wide, so the upper corner grows to 6, while the lower corner stays with the volume's own -0.5.
TEST(VolumeBounds, SceneBoxGrowsByTheBoundsAndTheEnabledExtraDomain) {
  const struct {
    bool stateBit, flag, extra;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    HandVolume v;
    // These corners are multiples of 0.125, so rounding leaves them unchanged and the expected box
    // can be read off directly.
    v.Place(V(-0.5, 0, 0), V(0.5, 0.25, 0.25));
    v.GetExtraDomain().placement.Setup(VecInt3D(4, 4, 4), V(4, 4, 4), 1.0f, V(2, 2, 2));
    v.SetExtraDomainFlag(c.flag);
    v.SetState(0x20, c.stateBit);
    V min(0, 0, 0), max(0.1, 0.1, 0.1);
    v.ExtendBounds(min, max);
    EXPECT_EQ(min, V(-0.5, 0, 0));
    EXPECT_EQ(max, c.extra ? V(6, 6, 6) : V(0.5, 0.25, 0.25));
  }
  // A volume without bounds leaves the box alone.
  VolumeBase empty;
  V min(1, 1, 1), max(2, 2, 2);
  empty.ExtendBounds(min, max);
  EXPECT_EQ(min, V(1, 1, 1));
  EXPECT_EQ(max, V(2, 2, 2));
}

// A multi-mesh as far as a volume sees it: its clone meshes in order.
class FakeMultiMesh : public iObject, public iMemberGroup {
 public:
  using iObject::iObject;
  // ResolveLinks checks this type id first and then casts to iMemberGroup, so the fake has to
  // provide both to be taken for a multi-mesh.
  int GetTypeId() const override { return kTypeMultiMesh; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitMesh; }
  iBase* Clone() const override { return nullptr; }
  void AppendMembers(std::vector<iBase*>& out) const override { out.insert(out.end(), clones.begin(), clones.end()); }
  // Plain pointers to meshes that belong to the scene; nothing here deletes them.
  std::vector<iBase*> clones;
};

TEST(VolumeMeshSource, MeshOrTheCloneOfTheVolumesCloneIndex) {
  mesh_fixture::MeshScene f;
  PolygonObject* box = f.AddGeometry(geometry_test::MakeBoxObject(Vector(100, 100, 100)));
  BaseObject* meshA = f.AddMeshNode(box, "a");
  BaseObject* meshB = f.AddMeshNode(box, "b");
  BaseObject* multiHost = f.doc.Add(Onull, "multi");
  // The engine meshes come into being with the frame, so it has to run before MeshOf is asked for
  // them.
  ASSERT_TRUE(f.Frame(0));
  auto* multi = new FakeMultiMesh(multiHost, f.scene.get());
  multi->clones = {f.MeshOf(meshA), f.MeshOf(meshB)};
  ASSERT_TRUE(f.scene->AddObject(kCategoryGeometry, multi));
  const struct {
    const char* what;
    BaseObject* link;
    LONG cloneIndex;
    bool resolved;
    Mesh* source;
  } cases[] = {
      {"a mesh node", meshA, -1, true, f.MeshOf(meshA)},
      {"a multi-mesh from a volume of its own", multiHost, -1, true, nullptr},
      {"the second clone", multiHost, 1, true, f.MeshOf(meshB)},
      {"past the last clone", multiHost, 2, true, nullptr},
      {"an object without engine object", box, -1, true, nullptr},
      {"no link", nullptr, -1, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BaseObject* host = f.doc.Add(Onull, "volume");
    if (c.link) hostkit::SetLinkParam(host, VolumeMesh::kParamSource, c.link);
    VolumeMesh v(host, f.scene.get());
    // The tag is the clone index that picks the member: 1 gives the second mesh, while 2 and -1
    // match none and leave the volume without a source, though resolving still succeeds.
    v.SetTag(c.cloneIndex);
    v.GetPorts().SetPort(0, multi);  // a stale source is dropped in any case
    EXPECT_EQ(v.ResolveLinks(0), c.resolved);
    EXPECT_EQ(v.GetSourceMesh(), c.source);
    // A missing source must remove the port rather than leave a null in it, because Execute asks
    // whether there are ports at all.
    EXPECT_EQ(v.GetPorts().GetPortCount(), c.source ? 1u : 0u);
  }
}

}  // namespace
