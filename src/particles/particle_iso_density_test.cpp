#include "particles/particle_iso_density.h"

#include <gtest/gtest.h>

#include "core/scene_test_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

TEST(ParticleIsoDensity, ReadsRadiusAndWeightFromTheRoot) {
  struct Case {
    GeData count;  // 1401, nothing when empty
    GeData radius;
    double wantWeight, wantRadius;
  };
  const Case cases[] = {
      {GeData(), GeData(), 0.5, 2.5},             // root without the settings: its defaults
      {GeData(TRUE), GeData(4.0), 0.5, 4.0},      // the root stores a switch: true counts 1
      {GeData(FALSE), GeData(1.0), 1.0, 1.0},
      {GeData(LONG(3)), GeData(0.5), 0.25, 0.5},
      {GeData(LONG(-1)), GeData(2.5), 1.0, 2.5},  // no division by zero
  };
  for (const Case& c : cases) {
    scene_fixture::SceneFixture f;
    if (c.count.GetType() != DA_NIL) hostkit::SetParam(f.root, ParticleIsoDensity::kParamNeighbourCount, c.count);
    if (c.radius.GetType() != DA_NIL) hostkit::SetParam(f.root, ParticleIsoDensity::kParamRadius, c.radius);
    ASSERT_TRUE(f.scene->BuildIsoDensity());
    ParticleIsoDensity* iso = f.scene->GetIsoDensity();
    EXPECT_EQ(iso->GetTypeId(), 105);
    EXPECT_EQ(iso->GetCategory(), 4);
    ASSERT_TRUE(iso->ReadParameters(0));
    EXPECT_DOUBLE_EQ(iso->GetWeight(), c.wantWeight);
    EXPECT_DOUBLE_EQ(iso->GetRadiusSetting(), c.wantRadius);
  }
  ParticleIsoDensity orphan(nullptr, nullptr);
  EXPECT_FALSE(orphan.ReadParameters(0));
}

}  // namespace
