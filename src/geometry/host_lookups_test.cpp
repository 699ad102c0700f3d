/*
 * Checks both lookups against fixture documents: hand-filled render objects linked to real caches
 * for the first, a host with and without the particle system's node type for the second.
 */
#include "geometry/host_lookups.h"

#include <gtest/gtest.h>

#include <vector>

#include "hostkit/doc_fixture.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

TEST(FindRenderObject, ByTheObjectOrAlongCacheParents) {
  hostkit::DocFixture f;
  BaseObject* sphere = f.Add(Osphere, "sphere");
  BaseObject* cube = f.Add(Ocube, "cube");
  BaseObject* lone = f.Add(Onull, "null");
  // The step builds the caches that the links below point to.
  ASSERT_TRUE(f.Step());
  ASSERT_NE(sphere->GetCache(), nullptr);
  ASSERT_NE(cube->GetCache(), nullptr);
  std::vector<RayObject> objects(4);
  objects[0].link = nullptr;             // passed over
  objects[1].link = cube->GetCache();    // made from the cube's cache
  objects[2].link = sphere->GetCache();  // made from the sphere's cache
  objects[3].link = sphere;              // the sphere itself comes later
  VolumeData vd;
  EXPECT_EQ(FindRenderObject(&vd, sphere), nullptr);  // a render without objects
  hostimpl::SetRayObjects(&vd, &objects);
  // Entry 3 links the sphere directly, yet entry 2 wins because the order of the render decides.
  EXPECT_EQ(FindRenderObject(&vd, sphere), &objects[2]);
  EXPECT_EQ(FindRenderObject(&vd, cube), &objects[1]);
  // The cache is itself a link here, so it matches without a climb.
  EXPECT_EQ(FindRenderObject(&vd, sphere->GetCache()), &objects[2]);
  EXPECT_EQ(FindRenderObject(&vd, lone), nullptr);
  EXPECT_EQ(FindRenderObject(nullptr, sphere), nullptr);
  EXPECT_EQ(FindRenderObject(&vd, nullptr), nullptr);
}

TEST(FindHostParticleSystemHook, OnlyWhenTheSystemIsThere) {
  EXPECT_EQ(FindHostParticleSystemHook(nullptr), nullptr);
  {
    // A host without the system: documents carry no hook of it.
    std::unique_ptr<hostimpl::NodeType> taken = hostimpl::TakeNodeType(ID_HOST_PARTICLE_SYSTEM);
    // Made while the type is taken out, so this document has no such hook; the second fixture
    // follows the install.
    hostkit::DocFixture f;
    EXPECT_EQ(FindHostParticleSystemHook(f.doc()), nullptr);
    hostimpl::RestoreNodeType(std::move(taken));
  }
  hostimpl::InstallHostParticleSystem();
  hostkit::DocFixture f;
  BaseSceneHook* hook = FindHostParticleSystemHook(f.doc());
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->GetType(), ID_HOST_PARTICLE_SYSTEM);
}

}  // namespace
