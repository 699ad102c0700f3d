#include <gtest/gtest.h>

#include "core/scene_test_fixture.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

TolumParticle* AddParticle(ParticleGroup& g, LONG type, LONG id) {
  auto* p = new TolumParticle();
  p->id = id;
  g.GetFactory(type)->cells[0].push_back(p);
  return p;
}

TEST(ParticleGroup, NewGroupHasOneEmptyCellPerFactory) {
  scene_fixture::SceneFixture f;
  BaseObject* op = f.AddProbe("g");
  ParticleGroup g(op, f.scene.get());
  EXPECT_EQ(g.GetTypeId(), 72);
  EXPECT_EQ(g.GetCategory(), 6);
  EXPECT_EQ(g.GetName(), String("g"));
  for (LONG type = 0; type < 4; ++type) {
    const ParticleFactory* factory = g.GetFactoryConst(type);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->cells.size(), 1u);
    EXPECT_EQ(factory->freeSlots, std::vector<LONG>{0});
    EXPECT_EQ(factory->LiveCount(), 0);
  }
  EXPECT_EQ(g.GetFactory(-1), nullptr);
  EXPECT_EQ(g.GetFactoryConst(4), nullptr);
}

TEST(ParticleGroup, CopiesHoldTheirOwnParticles) {
  scene_fixture::SceneFixture f;
  ParticleGroup a(f.AddProbe("a"), f.scene.get());
  TolumParticle* original = AddParticle(a, 2, 7);
  a.GetFactory(2)->cells[0].push_back(nullptr);  // an empty slot
  a.GetFactory(2)->freeSlots[0] = 1;
  a.GetFactory(2)->nextId = 8;

  ParticleGroup b(a);
  ParticleGroup c(f.AddProbe("c"), f.scene.get());
  AddParticle(c, 0, 1);  // released by the assignment
  c = a;
  for (ParticleGroup* g : {&b, &c}) {
    const ParticleFactory* factory = g->GetFactoryConst(2);
    ASSERT_EQ(factory->cells[0].size(), 2u);
    EXPECT_NE(factory->cells[0][0], original);
    EXPECT_EQ(factory->cells[0][0]->id, 7);
    EXPECT_EQ(factory->cells[0][1], nullptr);
    EXPECT_EQ(factory->LiveCount(), 1);
    EXPECT_EQ(factory->nextId, 8);
    EXPECT_TRUE(g->GetFactoryConst(0)->cells[0].empty());
  }
  EXPECT_EQ(b.GetStoredDirtyCount(), 0u);  // a copy syncs as changed

  iBase* clone = a.Clone();
  ASSERT_NE(dynamic_cast<ParticleGroup*>(clone), nullptr);
  delete clone;
}

}  // namespace
