#include "emitters/particle_source_readers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "core/scene_test_fixture.h"
#include "host/render.h"
#include "particles/particle_group.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using V = Vec3D<double>;

// A document with a scene whose domain maps host units to simulation units by 1 / 100 (the scene
// root's defaults), and a group on that scene.
struct ReaderScene : scene_fixture::SceneFixture {
  ReaderScene() : group(nullptr, scene.get()) { scene->UpdateDomain(100.0, 1.0, 0.1); }

  // A polygon object of the given points, moved by `offset`, in the document.
  PolygonObject* AddPoints(const std::vector<Vector>& points, const Vector& offset = Vector()) {
    PolygonObject* op = PolygonObject::Alloc(LONG(points.size()), 0);
    for (std::size_t i = 0; i < points.size(); ++i) op->GetPointW()[i] = points[i];
    op->SetMl(Matrix(offset, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
    doc.doc()->InsertObject(op, nullptr, nullptr);
    return op;
  }
  std::vector<V> Positions(LONG type) {
    std::vector<V> out;
    const ParticleFactory& f = *group.GetFactoryConst(type);
    for (std::int32_t i = 0; i < f.LiveCount(); ++i) out.push_back(f.GetParticle(i)->position);
    return out;
  }

  ParticleGroup group;
};

TEST(ParticleSourceReaders, ObjectPointsAtTheirGlobalPlaces) {
  for (bool scale : {false, true}) {
    ReaderScene s;
    PolygonObject* op = s.AddPoints({Vector(1, 2, 3), Vector(-4, 0, 0.5)}, Vector(10, 0, -10));
    ASSERT_TRUE(ReadParticlesFromObjectPoints(op, 2, s.group, scale)) << scale;
    // The domain's own ratio (its cell size is single precision), about 1 / 100.
    const V k = scale ? SourceScale(s.group) : V{1, 1, 1};
    EXPECT_NEAR(k.x, scale ? 0.01 : 1.0, 1e-6);
    const std::vector<V> expected{Mul(V{11, 2, -7}, k), Mul(V{6, 0, -9.5}, k)};
    const std::vector<V> got = s.Positions(2);
    ASSERT_EQ(got.size(), 2u) << scale;
    for (std::size_t i = 0; i < 2; ++i)
      for (int a = 0; a < 3; ++a) EXPECT_EQ(got[i][a], expected[i][a]) << scale << " " << i;
    const TolumParticle& p = *s.group.GetFactory(2)->GetParticle(0);
    EXPECT_EQ(p.velocity, V{});
    EXPECT_EQ(p.flags & 0x1003, 0x1003);
    EXPECT_TRUE(s.Positions(0).empty());
  }
}

TEST(ParticleSourceReaders, GeneratorsAreReadFromTheirCurrentState) {
  ReaderScene s;
  BaseObject* sphere = s.doc.Add(Osphere, "sphere");
  ASSERT_NE(sphere, nullptr);
  EXPECT_TRUE(ReadParticlesFromSource(s.doc.doc(), 25.0, sphere, 0, s.group, false, nullptr));
  const std::vector<V> got = s.Positions(0);
  ASSERT_FALSE(got.empty());
  for (const V& p : got) EXPECT_GT(Length(p), 1.0);  // a sphere's surface, not its centre
}

TEST(ParticleSourceReaders, BadSources) {
  struct Case {
    const char* name;
    int source;  // 0 none, 1 null object, 2 empty polygon object, 3 three points
    LONG type;
    bool preloaded;  // the group holds a particle of type 1 already
    bool reader, dispatcher;
  };
  const Case cases[] = {
      {"no source", 0, 0, false, false, false},
      {"a null object", 1, 0, false, false, false},
      {"an object without points", 2, 0, false, false, false},
      {"an object without points, group not empty", 2, 0, true, false, false},
      {"a type without factory: read, nothing made", 3, 7, false, true, false},
      {"a type without factory, group not empty", 3, -1, true, true, true},
      {"three points", 3, 3, false, true, true},
  };
  for (const Case& c : cases) {
    ReaderScene s;
    BaseObject* source = nullptr;
    if (c.source == 1) source = s.doc.Add(Onull, "null");
    if (c.source == 2) source = s.AddPoints({});
    if (c.source == 3) source = s.AddPoints({Vector(), Vector(1, 0, 0), Vector(0, 1, 0)});
    if (c.preloaded) s.group.NewParticle(1);
    EXPECT_EQ(ReadParticlesFromObjectPoints(source, c.type, s.group, true), c.reader) << c.name;
    ParticleGroup again(nullptr, s.scene.get());
    if (c.preloaded) again.NewParticle(1);
    EXPECT_EQ(ReadParticlesFromSource(s.doc.doc(), 25.0, source, c.type, again, true, nullptr), c.dispatcher)
        << c.name;
  }
}

// Any point values, finite or not, give one particle each and never a crash.
TEST(ParticleSourceReaders, SeededPointMutations) {
  std::mt19937 rng(0x50041e5);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 1e308, -1e308, 0.0, -0.0, 5e-324};
  for (int round = 0; round < 200; ++round) {
    ReaderScene s;
    std::vector<Vector> points(rng() % 40);
    for (Vector& p : points)
      for (double* c : {&p.x, &p.y, &p.z})
        *c = rng() % 4 == 0 ? specials[rng() % 8] : std::ldexp(double(std::int32_t(rng())), int(rng() % 80) - 40);
    PolygonObject* op = s.AddPoints(points);
    const bool read = ReadParticlesFromSource(s.doc.doc(), 25.0, op, LONG(rng() % 4), s.group, rng() % 2, nullptr);
    EXPECT_EQ(read, !points.empty()) << round;
    EXPECT_EQ(TolumScene::CountGroupParticles(&s.group), LONG(points.size())) << round;
  }
}

}  // namespace
