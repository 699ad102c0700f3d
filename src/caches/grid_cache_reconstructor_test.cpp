/*
 * Checks that a grid cache records the implicit grid of a surface reconstructor and gives it back
 * unchanged. One scene reconstructs a surface from particles and records a frame; a second scene
 * on the same folder, with an empty particle group, plays that frame. Having no particles, the
 * second scene can get a grid only from the file, so what it holds is compared with the recording
 * or with the header. The document frame is set before the cache runs, and stage 0 comes before
 * the loading stage.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "caches/cache_test_folder.h"
#include "caches/grid_cache_test_scene.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;
using namespace grid_cache_test;

// A grid cache linking a surface reconstructor over a block of liquid particles.
struct ReconstructorScene {
  explicit ReconstructorScene(const fs::path& folder, int block) : s(folder, 8) {
    // Added as a plain node, not through AddChannel, so the cache's list holds the reconstructor
    // alone.
    group = s.f.AddNode(kGroupNode, "group");
    recon = s.AddChannel(kReconstructorNode, "recon");
    hostkit::SetParam(recon, SurfaceReconstructor::kParamGroup, GeData(static_cast<BaseList2D*>(group)));
    hostkit::SetParam(recon, SurfaceReconstructor::kParamParticleType, GeData(LONG(2)));
    hostkit::SetParam(recon, SurfaceReconstructor::kParamRadiusScale, GeData(1.0));
    s.Build();
    // The group's engine object exists only once Build has synced the scene, so particles are
    // added after it. Each z layer is shifted by 0.01 in y: with block 4 the last particle lies at
    // (0.6, 0.63, 0.6). Block 0 adds none.
    auto* g = dynamic_cast<ParticleGroup*>(s.Obj(group));
    for (int z = 0; z < block; ++z)
      for (int y = 0; y < block; ++y)
        for (int x = 0; x < block; ++x)
          g->NewParticle(2)->position = Vec3D<double>(0.3 + 0.1 * x, 0.3 + 0.1 * y + 0.01 * z, 0.3 + 0.1 * z);
  }
  SurfaceReconstructor* R() { return dynamic_cast<SurfaceReconstructor*>(s.Obj(recon)); }
  // Stage 20 as the frame driver runs it.
  void Reconstruct() {
    SurfaceReconstructor* r = R();
    r->ReadParameters(0);
    r->ResolveLinks(0);
    r->MarkDirty(false);
    r->Prepare(0);
    EvaluationThreadData data;
    r->Execute(data);
    r->Finish();
  }
  std::vector<double> Values() {
    // The cells are copied, so a recording can still be compared after the grid changes; no grid
    // gives an empty vector.
    const auto* g = R()->GetImplicitGrid();
    return g ? std::vector<double>(g->cells, g->cells + g->count) : std::vector<double>();
  }

  CacheScene s;
  BaseObject* group = nullptr;
  BaseObject* recon = nullptr;
};

class ReconstructorCacheTest : public cache_test::FolderTest {
 protected:
  fs::path Frame(LONG f) const {
    char name[32];
    // The stem must match the cache name CacheScene sets; frame 3 gives smoke00003.cache.
    std::snprintf(name, sizeof name, "smoke%05d.cache", f);
    return dir_ / name;
  }
};

TEST_F(ReconstructorCacheTest, TheImplicitGridIsRecordedAsANodalGridAndPlayedBackWhole) {
  ReconstructorScene rec(dir_, 4);
  rec.Reconstruct();
  const EGrid<double, double>* g = rec.R()->GetImplicitGrid();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(GetCacheGrid(rec.R(), 0), g);
  EXPECT_EQ(GetCacheGrid(rec.R(), 1), nullptr);
  rec.s.SetFrame(3);
  rec.s.Record();
  ASSERT_TRUE(fs::exists(Frame(3)));
  const std::vector<double> recorded = rec.Values();

  // A fresh scene without a grid of its own: stage 0 hands the header over and marks the object,
  // stage 5 loads the whole grid at the stored placement, stage 20 leaves it alone.
  for (const bool compress : {false, true}) {
    rec.s.Set(kCacheParamCompression, GeData(LONG(compress)));
    rec.s.Record();
    ReconstructorScene play(dir_, 0);
    play.s.Set(kCacheParamMode, GeData(LONG(0)));
    play.s.SetFrame(3);
    play.s.Run(kStageLoadCache);
    EXPECT_TRUE(play.R()->HasState(kStateLoadedFromCache));
    EXPECT_EQ(play.R()->GetCacheDomain().layout, 14) << "nodal level set";
    EXPECT_EQ(play.R()->GetImplicitGrid(), nullptr);
    play.s.Run(kStageEmitters);
    ASSERT_NE(play.R()->GetImplicitGrid(), nullptr);
    EXPECT_EQ(play.R()->GetImplicitGrid()->Resolution(), g->Resolution());
    EXPECT_FALSE(GridPlacementDiffers(play.R()->GetImplicitGrid()->placement, g->placement));
    EXPECT_EQ(play.Values(), recorded);
    // The group is empty here, so a real reconstruction would not reproduce these values; they
    // survive only if the loaded state makes it skip the work.
    play.Reconstruct();
    EXPECT_EQ(play.Values(), recorded) << "a played-back frame computes nothing";
    // Played again into the grid it now has: loaded in place.
    const auto* held = play.R()->GetImplicitGrid();
    // Zeroed first, so equal values afterwards can come only from a second load.
    std::fill(held->cells, held->cells + held->count, 0.0);
    play.s.Run(kStageLoadCache);
    play.s.Run(kStageEmitters);
    EXPECT_EQ(play.Values(), recorded);
  }
}

TEST_F(ReconstructorCacheTest, AReconstructorWithoutGridWritesAnAbsentHeader) {
  ReconstructorScene rec(dir_, 0);
  rec.Reconstruct();
  EXPECT_EQ(rec.R()->GetImplicitGrid(), nullptr);
  EXPECT_EQ(GetCacheGrid(rec.R(), 0), nullptr);
  rec.s.SetFrame(1);
  rec.s.Record();
  ReconstructorScene play(dir_, 0);
  play.s.Set(kCacheParamMode, GeData(LONG(0)));
  play.s.SetFrame(1);
  play.s.PlayBack();
  // An absent header must not set the flag that a stored grid sets in stage 0.
  EXPECT_FALSE(play.R()->HasState(kStateLoadedFromCache));
  EXPECT_EQ(play.R()->GetImplicitGrid(), nullptr);
}

// Whatever the bytes, the played-back reconstructor has no grid or a whole grid of the size the
// file's header gave, and nothing leaks.
TEST_F(ReconstructorCacheTest, HostileFramesGiveAWholeGridOrNone) {
  ReconstructorScene rec(dir_, 3);
  rec.Reconstruct();
  rec.s.SetFrame(3);
  std::vector<std::string> corpus;
  for (const bool compress : {false, true}) {
    rec.s.Set(kCacheParamCompression, GeData(LONG(compress)));
    rec.s.Record();
    std::ifstream in(Frame(3), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string good = corpus.front();
  auto load = [&](const std::string& bytes, const std::string& what) {
    std::ofstream(Frame(3), std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
    ReconstructorScene play(dir_, 0);
    play.s.Set(kCacheParamMode, GeData(LONG(0)));
    play.s.SetFrame(3);
    play.s.PlayBack();
    const auto* g = play.R()->GetImplicitGrid();
    if (g) {
      // Widening the first factor keeps the product in 64 bits: 2000 cells a side make
      // 8,000,000,000.
      const GridDomain& h = play.R()->GetCacheDomain();
      EXPECT_EQ(g->count, std::int64_t(h.values[0]) * h.values[1] * h.values[2]) << what;
    }
  };
  // Cuts at every length up to 160 bytes, then at 183, 206 and so on; length 0 tests an empty
  // file.
  for (std::size_t cut = 0; cut < good.size(); cut += cut < 160 ? 1 : 23)
    load(good.substr(0, cut), "cut at " + std::to_string(cut));
  // A negative value runs all 200 mutants; otherwise only the mutant with that index runs, the
  // number shown in a failure's message.
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 200; ++i) {
    if (only >= 0 && i != only) continue;
    load(hostkit::Mutant(corpus, 9010, i), "mutant " + std::to_string(i));
  }
}

}  // namespace
