/*
 * Checks the volume constraint against shapes whose distances can be worked out by hand: unit
 * spheres, a group of them and a liquid with a flat surface. Three tests link the shapes directly
 * through the setters, while the last one goes through a scene, its factory and the host
 * parameters. Factor starts from 1 and Plain clamps the remap to 0..1, so the number returned is
 * the constraint's own factor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "constraints/constraint_volume.h"
#include "core/engine_factory.h"
#include "core/scene_queries.h"
#include "core/scene_test_fixture.h"
#include "core/solver_access.h"
#include "core/volume_access.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::EGrid;
using QUARN_GLOBAL::VecInt3D;
using V = QUARN_GLOBAL::Vec3D<double>;
using GridD = EGrid<double, double>;

constexpr double kRange = 0.5;

// A sphere of radius 1 (a distance range of 0.5) centred at `centre` (x of parameter 9100).
class SphereVolume : public iObject, public iVolumeAccess {
 public:
  // The centre is read once, at construction, so later changes to parameter 9100 don't move the
  // sphere.
  SphereVolume(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
    centre = V(handle_.GetDouble(9100, 0.0), 0, 0);
  }
  explicit SphereVolume(const V& c) : centre(c) {}
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitVolume; }
  iBase* Clone() const override { return nullptr; }
  const GridD* GetDistanceGrid() const override { return nullptr; }
  const V& GetBoundsCenter() const override { return centre; }
  const iPortData& GetPorts() const override { return ports; }
  double Distance(const V& p) const { return Length(p - centre) - 1.0; }
  // A positive iso moves the limit outwards: the point is inside while its distance is below iso.
  // The surface itself is outside at iso 0.
  bool IsInside(const V& p, float iso) const override { return float(Distance(p) - iso) < 0.0f; }
  // Left unclamped on purpose of the range: the centre gives 1 / 0.5 = 2, and a point outside also
  // gives a positive number, so callers ask IsInside first.
  double GetNormalisedDistance(const V& p) const override { return std::abs(Distance(p)) / kRange; }

  V centre;
  iPortData ports;
};

class MultiSphere : public iObject, public iMemberGroup {
 public:
  using iObject::iObject;
  MultiSphere() = default;
  int GetTypeId() const override { return kTypeMultiVolume; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitVolume; }
  iBase* Clone() const override { return nullptr; }
  // Hands out raw pointers while the group keeps ownership, so a list taken from it must not
  // outlive the members.
  void AppendMembers(std::vector<iBase*>& out) const override {
    for (const auto& m : members) out.push_back(m.get());
  }
  std::vector<std::unique_ptr<SphereVolume>> members;
};

// A liquid below the plane x = 0.25: a cell-centred level set of 8 cells of 0.1 from the origin.
class Liquid : public iObject, public iGridSolverAccess {
 public:
  Liquid(BaseObject* host, TolumScene* scene) : iObject(host, scene) { Fill(); }
  Liquid() { Fill(); }
  // Fill creates the grid once per object, in either constructor, and it is released here.
  ~Liquid() override { gDelete(surface); }
  int GetCategory() const override { return kCategorySolver; }
  iBase* Clone() const override { return nullptr; }
  VelocityChannel* GetVelocityChannel() override { return nullptr; }
  GridBoundary* GetGridBoundary() override { return nullptr; }
  const GridD* GetSurfaceGrid() const override { return surface; }
  // Each cell stores the signed distance of its centre to x = 0.25, negative in the liquid: cell 0
  // holds 0.05 - 0.25 = -0.2, cell 2 holds 0 and cell 7 holds 0.5.
  void Fill() {
    surface = GridD::Create(VecInt3D(8, 8, 8), V(0.8, 0.8, 0.8), 0.1f, 60, V(0, 0, 0));
    for (int k = 0; k < 8; ++k)
      for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) surface->At(i, j, k) = (i + 0.5) * 0.1 - 0.25;
  }
  GridD* surface = nullptr;
};

double Factor(VolumeConstraint& c, const V& p, bool* result = nullptr) {
  double value = 1.0;
  const bool r = c.Evaluate(p, value, nullptr, 0);
  if (result) *result = r;
  return value;
}

VolumeConstraint Plain() {
  VolumeConstraint c;
  // Input 0..1 maps to output 0..1 with both ends clamped, so normalised distances above 1 come
  // out as 1.
  c.SetRemap(RemapSettings::kClampBelow | RemapSettings::kClampAbove, 0.0, 1.0, 0.0, 1.0);
  return c;
}

TEST(VolumeConstraint, InsidePassesOutsideStops) {
  SphereVolume sphere(V(0, 0, 0));
  VolumeConstraint c = Plain();
  bool result = false;
  EXPECT_EQ(Factor(c, V(0.5, 0, 0), &result), 1.0);  // not linked: neutral
  EXPECT_TRUE(result);
  c.SetVolume(&sphere);
  EXPECT_EQ(Factor(c, V(0.5, 0, 0), &result), 1.0);
  EXPECT_TRUE(result);
  // The distance is 1.5 - 1 = 0.5, outside at iso 0. The factor 0 also turns the return value to
  // false.
  EXPECT_EQ(Factor(c, V(1.5, 0, 0), &result), 0.0);
  EXPECT_FALSE(result);

  // An iso offset grows the volume outwards.
  c.SetIsoOffset(0.6);
  // The same point now has 0.5 - 0.6 = -0.1, which is inside.
  EXPECT_EQ(Factor(c, V(1.5, 0, 0)), 1.0);

  // With the distance flag the factor rises from 0 at the surface to 1 a range deep.
  c.SetIsoOffset(0.0);
  c.SetScaleByDistance(true);
  // The depth is 0.25, and 0.25 / 0.5 gives 0.5.
  EXPECT_NEAR(Factor(c, V(0.75, 0, 0)), 0.5, 1e-12);
  EXPECT_NEAR(Factor(c, V(0.5, 0, 0)), 1.0, 1e-12);
  EXPECT_NEAR(Factor(c, V(0.0, 0, 0)), 1.0, 1e-12);  // clamped
}

TEST(VolumeConstraint, MultiVolumeAsksItsMembersInOrder) {
  MultiSphere multi;
  VolumeConstraint c = Plain();
  // The group is still empty here, so the constraint takes an empty list.
  c.SetVolume(&multi);
  double value = 0.5;
  EXPECT_TRUE(c.Evaluate(V(0, 0, 0), value, nullptr, 0));  // no members: unchanged
  EXPECT_EQ(value, 0.5);

  multi.members.push_back(std::make_unique<SphereVolume>(V(0, 0, 0)));
  multi.members.push_back(std::make_unique<SphereVolume>(V(5, 0, 0)));
  c.SetScaleByDistance(true);
  // Members added after SetVolume stay unknown to the constraint until this call copies their
  // pointers.
  c.Prepare(nullptr);  // takes the members
  EXPECT_NEAR(Factor(c, V(5.75, 0, 0)), 0.5, 1e-12);  // the second member's factor
  // The depth in the first sphere is 0.75, so 0.75 / 0.5 = 1.5 is clamped to 1.
  EXPECT_NEAR(Factor(c, V(0.25, 0, 0)), 1.0, 1e-12);
  // The point is 2.5 from both centres and so outside both spheres.
  EXPECT_EQ(Factor(c, V(2.5, 0, 0)), 0.0);
}

TEST(VolumeConstraint, LiquidBodyWithoutTheDistanceFlag) {
  Liquid liquid;
  VolumeConstraint c = Plain();
  c.SetLiquid(&liquid);
  c.SetScaleByDistance(true);
  // The level is 0.1 - 0.25 = -0.15. The liquid branch ignores the distance flag, so the factor is
  // a full 1.
  EXPECT_EQ(Factor(c, V(0.1, 0.4, 0.4)), 1.0);
  EXPECT_EQ(Factor(c, V(0.4, 0.4, 0.4)), 0.0);
  c.SetIsoOffset(0.2);
  // The level 0.15 less the offset 0.2 is -0.05, so the point now counts as inside.
  EXPECT_EQ(Factor(c, V(0.4, 0.4, 0.4)), 1.0);
}

constexpr LONG kSphereNode = 1399300, kLiquidNode = 1399301, kVolumeNode = 1399302;
constexpr EngineClassRow kRows[] = {
    {kSphereNode, MakeEngineObject<SphereVolume>},
    {kLiquidNode, MakeEngineObject<Liquid>},
    {kVolumeNode, MakeEngineObject<VolumeConstraint>},
};

TEST(VolumeConstraint, LinksAVolumeOrALiquidAndReadsTheOffsetInCells) {
  // Static storage keeps the factory alive longer than the scene that is handed its address.
  static const EngineFactory factory(kRows);
  for (LONG id : {kSphereNode, kLiquidNode, kVolumeNode}) scene_fixture::RegisterNodeType(id);
  scene_fixture::SceneFixture f;
  f.scene->UpdateDomain(1.0, 1.0, 0.1);
  f.scene->SetFactory(&factory);
  BaseObject* sphere = f.AddNode(kSphereNode, "sphere");
  // SphereVolume reads this in its constructor, so it has to be set before the engine object is
  // made. The sphere then spans x = 2 to 4.
  hostkit::SetParam(sphere, 9100, GeData(3.0));
  BaseObject* liquid = f.AddNode(kLiquidNode, "liquid");
  BaseObject* other = f.AddNode(Onull, "other");
  BaseObject* op = f.AddNode(kVolumeNode, "volume");
  hostkit::SetParam(op, VolumeConstraint::kParamIsoOffset, GeData(1.0));
  SplineData* curve = hostkit::SetCurve(op, VolumeConstraint::kParamDistanceCurve, {{0.0, 1.0}, {1.0, 0.0}});
  f.Sync();
  auto* c = dynamic_cast<VolumeConstraint*>(f.Obj(op));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->ReadParameters(0));
  EXPECT_NEAR(c->GetIsoOffset(), 0.1, 1e-7);  // one scene cell
  EXPECT_EQ(c->GetDistanceCurve(), curve);

  // No link is set yet, and the next attempt links an object that is neither a volume nor a
  // solver; both must fail.
  EXPECT_FALSE(c->ResolveLinks(0));
  hostkit::SetLinkParam(op, Constraint::kParamLink, other);
  EXPECT_FALSE(c->ResolveLinks(0));
  hostkit::SetLinkParam(op, Constraint::kParamLink, liquid);
  // The liquid reports the solver category and no volume bit, so the link is resolved by the
  // solver lookup.
  ASSERT_TRUE(c->ResolveLinks(0));
  EXPECT_NE(c->GetLiquid(), nullptr);
  EXPECT_EQ(Factor(*c, V(0.1, 0.4, 0.4)), 1.0);

  // Relinked to the volume: the liquid is gone.
  hostkit::SetLinkParam(op, Constraint::kParamLink, sphere);
  ASSERT_TRUE(c->ResolveLinks(0));
  EXPECT_EQ(c->GetLiquid(), nullptr);
  EXPECT_EQ(c->GetVolume(), f.Obj(sphere));
  // This point lay in the liquid a moment ago but is almost 3 away from the sphere's centre, so a
  // leftover liquid link would show up as 1.
  EXPECT_EQ(Factor(*c, V(0.1, 0.4, 0.4)), 0.0);
  EXPECT_EQ(Factor(*c, V(4.05, 0, 0)), 1.0);  // 0.05 beyond the surface, inside the offset
  // The clone copies the link pointers without owning their targets; both constraints refer to the
  // same sphere and curve.
  std::unique_ptr<iBase> clone(c->Clone());
  auto* copy = static_cast<VolumeConstraint*>(clone.get());
  EXPECT_EQ(copy->GetVolume(), f.Obj(sphere));
  EXPECT_EQ(copy->GetDistanceCurve(), curve);
  c->ReleaseLinks();
  EXPECT_EQ(c->GetVolume(), nullptr);
}

}  // namespace
