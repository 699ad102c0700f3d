// What the grid and particle caches' files of a frame hold of the state a simulation carries into
// the next frame: the objects written or played, nothing of a file that failed or of a cache that
// never plays, a particle group only with every property it carries, and a liquid's field only by
// a grid cache of it.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "caches/cache_test_folder.h"
#include "caches/grid_cache_test_scene.h"
#include "caches/particle_cache_test_scene.h"
#include "core/carried_state.h"
#include "fluids/water_solver.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {
namespace {

namespace fs = std::filesystem;

class FrameHoldings : public cache_test::FolderTest {};

bool Held(const iFrameHoldings* cache, const iBase* object) {
  const auto* carried = dynamic_cast<const iCarriedState*>(object);
  return carried ? carried->IsHeld(cache->GetHeldStates()) : HoldsState(cache->GetHeldStates(), object);
}

void CutShort(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

fs::path SmokeFrame3(const fs::path& dir) { return dir / "smoke00003.cache"; }

// A grid cache in a scene of two channels and a solver; `listed` says which of them it records.
struct GridCase {
  const char* what;
  bool listed[3];  // smoke, heat, solver
  // After frame 3 was recorded: what the frame of the report does (none: the recording itself).
  void (*then)(grid_cache_test::CacheScene& s, const fs::path& dir);
  bool held[3];
};

TEST_F(FrameHoldings, GridCacheHoldsWhatItsFileOfTheFrameHolds) {
  using grid_cache_test::CacheScene;
  const GridCase cases[] = {
      {"records one channel of two", {true, false, false}, nullptr, {true, false, false}},
      {"records all", {true, true, true}, nullptr, {true, true, true}},
      {"plays all back", {true, true, true}, [](CacheScene& s, const fs::path&) { s.PlayBack(); }, {true, true, true}},
      {"plays a damaged frame",
       {true, true, true},
       [](CacheScene& s, const fs::path& dir) {
         CutShort(SmokeFrame3(dir));
         s.PlayBack();
       },
       {false, false, false}},
      {"cannot write its file",
       {true, true, true},
       [](CacheScene& s, const fs::path& dir) {
         fs::remove(SmokeFrame3(dir));
         fs::create_directory(SmokeFrame3(dir));
         s.Set(kCacheParamMode, GeData(LONG(kCacheModeRecord)));
         s.Record();
       },
       {false, false, false}},
      {"starts the next frame",
       {true, true, true},
       [](CacheScene& s, const fs::path&) {
         s.SetFrame(4);
         s.Run(kStageLoadCache);
       },
       {false, false, false}},
      {"records in a mode that never plays",
       {true, true, true},
       [](CacheScene& s, const fs::path&) {
         s.Set(kCacheParamMode, GeData(LONG(kCacheModeRecord)));
         s.Record();
       },
       {false, false, false}},
      {"records a channel whose cells its range would clamp when played",
       {true, true, true},
       [](CacheScene& s, const fs::path& dir) {
         GetCacheGrid(s.Obj(s.listed[0]), 0)->At(1, 1, 1) = 1.5;  // above the smoke's maximum, 1
         fs::remove(SmokeFrame3(dir));
         s.f.scene->SetUpdatedValueRanges(true);
         s.Record();
       },
       {false, true, true}},
      {"records a channel above its range in a frame whose substeps clamped nothing (no solver ready)",
       {true, true, true},
       [](CacheScene& s, const fs::path& dir) {
         GetCacheGrid(s.Obj(s.listed[0]), 0)->At(1, 1, 1) = 1.5;
         fs::remove(SmokeFrame3(dir));
         s.f.scene->SetUpdatedValueRanges(false);
         s.Record();
       },
       {true, true, true}},
      {"records a frame it plays from the next one's file",
       {true, true, true},
       [](CacheScene& s, const fs::path& dir) {
         fs::remove(SmokeFrame3(dir));
         s.Set(kCacheParamFrameOffset, GeData(LONG(1)));
         s.Record();
       },
       {false, false, false}},
  };
  for (const GridCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CacheScene s(dir_, 4);
    const LONG types[3] = {grid_cache_test::kScalarNode, grid_cache_test::kScalarNode, grid_cache_test::kSolverNode};
    const char* names[3] = {"smoke", "heat", "solver"};
    BaseObject* ops[3];
    for (int i = 0; i < 3; ++i) ops[i] = c.listed[i] ? s.AddChannel(types[i], names[i]) : s.f.AddNode(types[i], names[i]);
    s.Build();
    ASSERT_TRUE(s.ok);
    s.Fill(1);
    // As a step that touched them leaves them: clamped to their ranges.
    for (BaseObject* op : ops) {
      s.Obj(op)->UpdateValueRange();
      s.Obj(op)->MarkDirty(false);
    }
    s.SetFrame(3);
    s.Record();
    ASSERT_TRUE(fs::exists(SmokeFrame3(dir_)));
    if (c.then) c.then(s, dir_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Held(s.Cache(), s.Obj(ops[i])), c.held[i]) << names[i];
  }
}

// A particle cache of `format` over the liquid group "water" (and, with `second`, a group "foam"),
// a liquid solver of the water. The particles carry density, normal and old position, which the
// cache lists but for `unlisted`.
struct ParticleCase {
  const char* what;
  LONG format;
  bool second;
  void (*then)(particle_cache_test::CacheScene& s, BaseObject* water, const fs::path& dir);
  bool held;
  std::int32_t unlisted = -1;
};

// The frame recorded anew, its file gone first: one there would play.
void RecordAgain(particle_cache_test::CacheScene& s, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  s.Record();
}

// Every particle of the water gets vector `id`, and the frame is recorded anew.
template <std::int32_t id>
void RecordWithVector(particle_cache_test::CacheScene& s, BaseObject* water, const fs::path& dir) {
  for (const ParticleCell& cell : s.Storage(water).cells)
    for (TolumParticle* p : cell) p->SetVector(Vec3D<double>(1.0, 2.0, 3.0), id);
  RecordAgain(s, dir);
}

constexpr LONG kLiquidNode = 1399130;

TEST_F(FrameHoldings, ParticleCacheHoldsWholeGroupsNeverTheirLiquid) {
  using particle_cache_test::CacheScene;
  constexpr LONG kOwn = kParticleCacheFormatVersioned, kBgeo = 2, kXyz = 14;
  const ParticleCase cases[] = {
      {"records its group", kOwn, false, nullptr, true},
      {"plays its group back", kOwn, false, [](CacheScene& s, BaseObject*, const fs::path&) { s.PlayBack(); }, true},
      {"plays a damaged frame", kOwn, false,
       [](CacheScene& s, BaseObject*, const fs::path& dir) {
         CutShort(particle_cache_test::DropsFrame(dir, 3, "cache"));
         s.PlayBack();
       },
       false},
      {"leaves particles of another type out", kOwn, false,
       [](CacheScene& s, BaseObject* water, const fs::path&) { s.Group(water)->NewParticle(0); }, false},
      {"leaves particles its constraint refuses out", kOwn, false,
       [](CacheScene& s, BaseObject*, const fs::path& dir) {
         fs::remove(particle_cache_test::DropsFrame(dir, 3, "cache"));
         s.AddReject({0.01});
         s.Record();
       },
       false},
      {"records bgeo", kBgeo, false, nullptr, true},
      {"plays bgeo back, which does not say what its writer left out", kBgeo, false,
       [](CacheScene& s, BaseObject*, const fs::path&) { s.PlayBack(); }, false},
      {"records xyz, which keeps no velocity", kXyz, false, nullptr, false},
      {"records two groups into one bgeo file", kBgeo, true, nullptr, false},
      {"records in a mode that never plays", kOwn, false,
       [](CacheScene& s, BaseObject*, const fs::path&) {
         s.Set(kCacheParamMode, GeData(LONG(kCacheModeRecord)));
         s.Record();
       },
       false},
      {"leaves out a property the particles carry", kOwn, false, nullptr, false, ParticlePropertyId::OldPosition},
      {"plays a file that left out a property", kOwn, false,
       [](CacheScene& s, BaseObject*, const fs::path&) { s.PlayBack(); }, false, ParticlePropertyId::OldPosition},
      {"leaves out a property every step rebuilds", kOwn, false, RecordWithVector<27>, true},
      {"leaves out a property every step writes but only after reading it", kOwn, false, RecordWithVector<28>, false},
      {"records particles whose ids a load would hand out again", kOwn, false,
       [](CacheScene& s, BaseObject* water, const fs::path& dir) {
         ++s.Storage(water).nextId;
         RecordAgain(s, dir);
       },
       false},
      {"records particles with links", kOwn, false,
       [](CacheScene& s, BaseObject* water, const fs::path& dir) {
         TolumParticle* p = s.Storage(water).cells[0][0];
         p->links.push_back(ParticleLink{1.0f, 0, p});
         RecordAgain(s, dir);
       },
       false},
      {"records a custom property, whose owner no file names", kOwn, false,
       [](CacheScene& s, BaseObject* water, const fs::path& dir) {
         s.AddProperty(particle_cache_test::kScalarPropertyNode, ParticlePropertyId::FirstCustom);
         s.Build();
         for (TolumParticle* p : s.Storage(water).cells[0]) p->SetScalar(0.5, ParticlePropertyId::FirstCustom, water);
         RecordAgain(s, dir);
       },
       false},
      {"records bgeo of particles that carry a property", kBgeo, false, RecordWithVector<36>, false},
      {"records bgeo of a position a float rounds", kBgeo, false,
       [](CacheScene& s, BaseObject* water, const fs::path& dir) {
         s.Storage(water).cells[0][1]->position.y = 0.44628435838222504;
         RecordAgain(s, dir);
       },
       false},
  };
  for (const ParticleCase& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CacheScene s(dir_, c.format);
    std::vector<EngineClassRow> rows(std::begin(particle_cache_test::kRows), std::end(particle_cache_test::kRows));
    rows.push_back({kLiquidNode, MakeEngineObject<WaterSolver>});
    s.factory = EngineFactory(rows);
    BaseObject* water = s.AddGroup("water");
    BaseObject* foam = c.second ? s.AddGroup("foam") : nullptr;
    scene_fixture::RegisterNodeType(kLiquidNode);
    BaseObject* liquidOp = s.f.AddNode(kLiquidNode, "liquid");
    hostkit::AddToList(liquidOp, WaterSolver::kParamGroups, water, 1);
    for (const auto& [node, id] : {std::pair{particle_cache_test::kScalarPropertyNode, LONG(ParticlePropertyId::Density)},
                                   std::pair{particle_cache_test::kVectorPropertyNode, LONG(ParticlePropertyId::Normal)},
                                   std::pair{particle_cache_test::kVectorPropertyNode, LONG(ParticlePropertyId::OldPosition)}})
      if (id != c.unlisted) s.AddProperty(node, id);
    s.Build();
    s.Fill(water, 2, {3});
    if (foam) s.Fill(foam, 2, {2}, 2);
    // What an interchange format keeps of the listed properties is its own, and its values are
    // floats: particles that carry none, of float values and the flags a read gives, come back whole.
    if (!IsOwnParticleCacheFormat(c.format))
      for (BaseObject* g : {water, foam})
        for (const ParticleCell& cell : g ? s.Storage(g).cells : std::vector<ParticleCell>())
          for (TolumParticle* p : cell) {
            p->ClearProperties();
            p->flags = TolumParticle().flags;
            for (int a = 0; a < 3; ++a) {
              p->position[a] = float(p->position[a]);
              p->velocity[a] = float(p->velocity[a]);
            }
          }
    s.SetFrame(3);
    s.Record();
    if (c.then) c.then(s, water, dir_);
    EXPECT_EQ(Held(s.Cache(), s.Group(water)), c.held);
    const iBase* liquid = s.f.Obj(liquidOp);
    ASSERT_NE(liquid, nullptr);
    EXPECT_TRUE(dynamic_cast<const iCarriedState*>(liquid)->CarriesState());
    // The liquid's velocity field is in no particle file: only a grid cache of it holds it.
    EXPECT_FALSE(Held(s.Cache(), liquid));
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
