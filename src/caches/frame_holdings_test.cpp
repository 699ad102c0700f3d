// What the grid and particle caches' files of a frame hold of the state a simulation carries into
// the next frame: the objects written or played, nothing of a file that failed, and a liquid held
// with its particle groups.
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
    s.SetFrame(3);
    s.Record();
    ASSERT_TRUE(fs::exists(SmokeFrame3(dir_)));
    if (c.then) c.then(s, dir_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Held(s.Cache(), s.Obj(ops[i])), c.held[i]) << names[i];
  }
}

// A particle cache of `format` over the liquid group "water" (and, with `second`, a group "foam"),
// a liquid solver of the water.
struct ParticleCase {
  const char* what;
  LONG format;
  bool second;
  void (*then)(particle_cache_test::CacheScene& s, BaseObject* water, const fs::path& dir);
  bool held;
};

constexpr LONG kLiquidNode = 1399130;

TEST_F(FrameHoldings, ParticleCacheHoldsWholeGroupsAndTheirLiquid) {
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
      {"plays bgeo back", kBgeo, false, [](CacheScene& s, BaseObject*, const fs::path&) { s.PlayBack(); }, true},
      {"records xyz, which keeps no velocity", kXyz, false, nullptr, false},
      {"records two groups into one bgeo file", kBgeo, true, nullptr, false},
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
    s.Build();
    s.Fill(water, 2, {3});
    if (foam) s.Fill(foam, 2, {2}, 2);
    s.SetFrame(3);
    s.Record();
    if (c.then) c.then(s, water, dir_);
    EXPECT_EQ(Held(s.Cache(), s.Group(water)), c.held);
    const iBase* liquid = s.f.Obj(liquidOp);
    ASSERT_NE(liquid, nullptr);
    EXPECT_TRUE(dynamic_cast<const iCarriedState*>(liquid)->CarriesState());
    EXPECT_EQ(Held(s.Cache(), liquid), c.held);
  }
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM
