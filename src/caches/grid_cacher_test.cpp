#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>

#include "caches/cache_test_folder.h"
#include "caches/grid_cache_test_scene.h"
#include "core/grid_resamplers.h"
#include "core/scene.h"
#include "hostkit/mutation.h"

namespace {

namespace fs = std::filesystem;
using namespace grid_cache_test;

class GridCacheTest : public cache_test::FolderTest {
 protected:
  // Solver, smoke channel and vector channel, filled and recorded as frame 3.
  std::unique_ptr<CacheScene> Recorded(int n, bool compress) {
    auto s = std::make_unique<CacheScene>(dir_, n);
    solver_ = s->AddChannel(kSolverNode, "solver");
    smoke_ = s->AddChannel(kScalarNode, "smoke");
    vector_ = s->AddChannel(kVectorNode, "vector");
    s->Set(kCacheParamCompression, GeData(LONG(compress ? 1 : 0)));
    s->Build();
    EXPECT_TRUE(s->ok);
    s->Fill(11);
    s->SetFrame(3);
    s->Record();
    return s;
  }
  std::vector<UCHAR> Bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const fs::path& p, const std::vector<UCHAR>& b) const {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()), LLONG(b.size()));
  }
  fs::path Frame(LONG f) const {
    char name[32];
    std::snprintf(name, sizeof name, "smoke%05d.cache", f);
    return dir_ / name;
  }
  // Bytes of one domain record as the cache writes it, without the stream header.
  static std::size_t RecordBytes() {
    HyperFile w;
    w.OpenMemoryWrite(kCacheFileIdent);
    const std::size_t head = w.GetMemory().size();
    WriteGridSpaceRecord(GridSpace(), &w);
    return w.GetMemory().size() - head;
  }
  static constexpr std::size_t kStreamHeader = 12;
  // The frame's grids as a file of a tolum that stored no active boxes.
  static std::vector<UCHAR> WithoutBoxes(const CacheScene& s) {
    HyperFile w;
    w.OpenMemoryWrite(kCacheFileIdent);
    std::vector<CacheGridSet> sets;
    for (BaseObject* op : s.listed) {
      CacheGridSet& set = sets.emplace_back();
      for (int c = 0; c < kCacheGridComponents; ++c) set[std::size_t(c)] = GetCacheGrid(s.Obj(op), c);
    }
    EXPECT_TRUE(WriteGridCacheFrame(&w, GridSpace(), sets, false));
    return w.GetMemory();
  }
  // The ranges set and every grid clamped as a substep leaves it, the frame touching each; the
  // frame's file left for recording anew.
  void Clamped(CacheScene& s, double maximum) {
    fs::remove(Frame(3));
    s.f.scene->SetUpdatedValueRanges(true);
    hostkit::SetParam(smoke_, kChannelParamMinimum, GeData(-1.0));
    hostkit::SetParam(smoke_, kChannelParamMaximum, GeData(maximum));
    hostkit::SetParam(vector_, kChannelParamMinimum, GeData(Vector(-1.0, -1.0, -1.0)));
    hostkit::SetParam(vector_, kChannelParamMaximum, GeData(Vector(1.0, 1.0, 1.0)));
    for (BaseObject* op : {solver_, smoke_, vector_}) {
      s.Obj(op)->ReadParameters(0);
      s.Obj(op)->UpdateValueRange();
      s.Obj(op)->MarkDirty(false);
    }
  }

  BaseObject* solver_ = nullptr;
  BaseObject* smoke_ = nullptr;
  BaseObject* vector_ = nullptr;
};

TEST_F(GridCacheTest, AFrameHoldsTheDomainTheHeadersAndOneChunkPerObject) {
  auto s = std::make_unique<CacheScene>(dir_, 4);
  s->AddChannel(kSolverNode, "solver");
  s->AddChannel(kScalarNode, "smoke");
  s->Build();
  s->Fill(1);
  s->SetFrame(0);
  s->Record();
  HyperFile r;
  ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(0)), FILEOPEN_READ, FILEDIALOG_NONE));
  GridSpace domain;
  ASSERT_TRUE(ReadGridSpaceRecord(domain, &r, 2));
  EXPECT_TRUE(domain.HasPlacement(s->f.scene->GetDomain().resolution, s->f.scene->GetDomain().size,
                                  s->f.scene->GetDomain().cellSize, s->f.scene->GetDomain().origin));
  LONG n = 0;
  ASSERT_TRUE(r.ReadLong(&n));
  EXPECT_EQ(n, 2);
  GridCacheHeader u, smoke;
  ASSERT_TRUE(ReadGridHeader(&r, 2, u));
  ASSERT_TRUE(ReadGridHeader(&r, 2, smoke));
  EXPECT_TRUE(u.valid && smoke.valid);
  EXPECT_EQ(u.layout, 0);
  EXPECT_EQ((VecInt3D{u.values[0], u.values[1], u.values[2]}), (VecInt3D{5, 4, 4}));
  EXPECT_EQ((VecInt3D{smoke.values[0], smoke.values[1], smoke.values[2]}), (VecInt3D{4, 4, 4}));
  for (LONG id = 1; id <= 2; ++id) {
    LONG chunk = 0;
    ASSERT_TRUE(r.ReadChunkStart(&chunk, nullptr));
    EXPECT_EQ(chunk, id);
    int blocks = 0;
    HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
    while (r.ReadValueHeader(&kind) && kind == HYPERFILEVALUE_BOOL) {
      Bool compressed = TRUE;
      void* data = nullptr;
      LLONG size = 0;
      ASSERT_TRUE(r.ReadBool(&compressed) && r.ReadMemory(&data, &size));
      EXPECT_FALSE(compressed);
      GeFree(data);
      ++blocks;
    }
    EXPECT_EQ(blocks, id == 1 ? 3 : 1);
    ASSERT_TRUE(r.ReadChunkEnd());
  }
}

TEST_F(GridCacheTest, RecordedFramesPlayBackIntoEveryGridPlainAndCompressed) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    // The frame of the case before would play, and a played frame is not written again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = Recorded(8, compress);
    const auto recorded = s->Values();
    s->FillWith(7.0);
    s->PlayBack();
    EXPECT_EQ(s->Values(), recorded);
    for (BaseObject* op : {solver_, smoke_, vector_}) EXPECT_TRUE(s->Obj(op)->HasState(kStateLoadedFromCache));
    auto* smoke = dynamic_cast<ScalarChannel*>(s->Obj(smoke_));
    EXPECT_TRUE(smoke->GetCachedDomain().valid);
    EXPECT_EQ(dynamic_cast<StandInSolver*>(s->Obj(solver_))->domain.layout, 0);
    // Stage 17 clears the mark.
    s->Run(kStageSaveCache);
    EXPECT_FALSE(s->Obj(smoke_)->HasState(kStateLoadedFromCache));
    // Every block carries the compressed flag as asked.
    HyperFile r;
    ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(3)), FILEOPEN_READ, FILEDIALOG_NONE));
    GridSpace domain;
    LONG n = 0;
    GridCacheHeader h;
    ASSERT_TRUE(ReadGridSpaceRecord(domain, &r, 2) && r.ReadLong(&n));
    for (LONG i = 0; i < n; ++i) ASSERT_TRUE(ReadGridHeader(&r, 2, h));
    int blocks = 0;
    for (LONG i = 0; i < n; ++i) {
      ASSERT_TRUE(r.ReadChunkStart(nullptr, nullptr));
      HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
      while (r.ReadValueHeader(&kind) && kind == HYPERFILEVALUE_BOOL) {
        Bool flag = !compress;
        r.ReadBool(&flag);
        EXPECT_EQ(bool(flag), compress);
        r.SkipValue();
        ++blocks;
      }
      ASSERT_TRUE(r.ReadChunkEnd());
    }
    EXPECT_EQ(blocks, 7);
  }
}

// The expansion a solver's last step left for the next pressure solve carries into the next
// frame: a frame with some left holds it in a fourth block of the solver's chunk and plays it back
// bit for bit; a frame with none left writes no block and plays back none.
TEST_F(GridCacheTest, TheExpansionASolverLeftPlaysBackAndNoneLeftPlaysAsNone) {
  auto s = std::make_unique<CacheScene>(dir_, 6);
  solver_ = s->AddChannel(kSolverNode, "solver");
  s->Build();
  ASSERT_TRUE(s->ok);
  s->Fill(5);
  CacheGrid* expansion = dynamic_cast<StandInSolver*>(s->Obj(solver_))->divergence.GetGrid(0);
  ASSERT_TRUE(expansion && expansion->HasCells());
  for (std::int64_t i = 0; i < expansion->count; ++i) expansion->cells[i] = i % 3 == 0 ? 0.0 : 1.0 / double(i + 1);
  const std::vector<double> left(expansion->cells, expansion->cells + expansion->count);
  s->SetFrame(1);
  s->Record();
  std::fill(expansion->cells, expansion->cells + expansion->count, 0.0);
  s->SetFrame(2);
  s->Record();
  auto blocksOf = [&](LONG frame) {
    HyperFile r;
    GridSpace domain;
    LONG n = 0;
    GridCacheHeader h;
    if (!r.Open(kCacheFileIdent, Filename(Frame(frame)), FILEOPEN_READ, FILEDIALOG_NONE) ||
        !ReadGridSpaceRecord(domain, &r, 2) || !r.ReadLong(&n) || n != 1 || !ReadGridHeader(&r, 2, h) ||
        !r.ReadChunkStart(nullptr, nullptr))
      return -1;
    int blocks = 0;
    HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
    for (; r.ReadValueHeader(&kind) && kind == HYPERFILEVALUE_BOOL; ++blocks) {
      Bool flag = FALSE;
      r.ReadBool(&flag);
      r.SkipValue();
    }
    return blocks;
  };
  EXPECT_EQ(blocksOf(1), 4);
  EXPECT_EQ(blocksOf(2), 3);
  for (const LONG frame : {1, 2}) {
    SCOPED_TRACE(frame);
    std::fill(expansion->cells, expansion->cells + expansion->count, 7.0);
    s->SetFrame(frame);
    s->PlayBack();
    ASSERT_TRUE(s->Obj(solver_)->HasState(kStateLoadedFromCache));
    const std::vector<double> played(expansion->cells, expansion->cells + expansion->count);
    EXPECT_TRUE(played == (frame == 1 ? left : std::vector<double>(left.size(), 0.0)));
  }
}

// Emitters and operators still run after the stage-5 load of a played frame; the frame ends with
// what its file holds, so the next simulated frame goes on from the recorded state, and playing a
// frame with mode 2 writes its file again unchanged.
TEST_F(GridCacheTest, APlayedFrameEndsWithTheFilesCells) {
  for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
    SCOPED_TRACE(mode);
    auto s = Recorded(8, false);
    // Recorded as a substep leaves the grids: value ranges clamped and active boxes found.
    hostkit::SetParam(smoke_, kChannelParamMinimum, GeData(-1.0));
    hostkit::SetParam(smoke_, kChannelParamMaximum, GeData(1.0));
    hostkit::SetParam(vector_, kChannelParamMinimum, GeData(Vector(-1.0, -1.0, -1.0)));
    hostkit::SetParam(vector_, kChannelParamMaximum, GeData(Vector(1.0, 1.0, 1.0)));
    for (BaseObject* op : {solver_, smoke_, vector_}) {
      s->Obj(op)->ReadParameters(0);
      s->Obj(op)->UpdateValueRange();
    }
    s->Record();
    const auto recorded = s->Values();
    const auto bytes = Bytes(Frame(3));
    s->Set(kCacheParamMode, GeData(mode));
    s->FillWith(7.0);
    s->PlayBack();
    s->FillWith(9.0);  // what the stages after the load did
    // Not written again at all: the file keeps its time as well as its bytes.
    const fs::file_time_type stamp = fs::last_write_time(Frame(3)) - std::chrono::hours(1);
    fs::last_write_time(Frame(3), stamp);
    s->Run(kStageSaveCache);
    EXPECT_EQ(s->Values(), recorded);
    EXPECT_EQ(Bytes(Frame(3)), bytes);
    EXPECT_EQ(fs::last_write_time(Frame(3)), stamp);
    // A frame that was simulated keeps its cells.
    s->SetFrame(4);
    s->Run(kStageLoadCache);
    s->FillWith(9.0);
    s->Run(kStageSaveCache);
    for (const auto& g : s->Values()) EXPECT_EQ(g.front(), 9.0);
  }
}

// A channel's chunk carries the active boxes of its grids: a played channel leaves the box its
// recorded frame had, whatever its cells give. A file without them (an earlier tolum's) plays with
// the box the cells give.
TEST_F(GridCacheTest, APlayedChannelLeavesTheActiveBoxItsFileStored) {
  auto s = Recorded(8, false);
  Clamped(*s, 1.0);
  CacheGrid* smoke = GetCacheGrid(s->Obj(smoke_), 0);
  CacheGrid* vy = GetCacheGrid(s->Obj(vector_), 1);
  const VecInt3D fromCells[2] = {smoke->boxMin, smoke->boxMax};
  // Boxes the cells do not give, as a grid refitted after its last clamp has.
  const VecInt3D smokeBox[2] = {VecInt3D{0, 2, 1}, VecInt3D{7, 5, 8}}, vyBox[2] = {VecInt3D{2, 2, 2}, VecInt3D{3, 3, 3}};
  ASSERT_NE(fromCells[0], smokeBox[0]);
  smoke->boxMin = smokeBox[0];
  smoke->boxMax = smokeBox[1];
  vy->boxMin = vyBox[0];
  vy->boxMax = vyBox[1];
  s->Record();
  const std::vector<UCHAR> earlier = WithoutBoxes(*s);
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "this tolum's file" : "an earlier tolum's file");
    if (!stored) Put(Frame(3), earlier);
    s->PlayBack();
    s->FillWith(9.0);
    smoke->EmptyBox();
    vy->EmptyBox();
    s->Run(kStageSaveCache);
    EXPECT_EQ(smoke->boxMin, stored ? smokeBox[0] : fromCells[0]);
    EXPECT_EQ(smoke->boxMax, stored ? smokeBox[1] : fromCells[1]);
    if (stored) {
      EXPECT_EQ(vy->boxMin, vyBox[0]);
      EXPECT_EQ(vy->boxMax, vyBox[1]);
    }
  }
}

// A played channel is clamped to its range as a value range update does, playing only or
// recording too, and only where the frame's substeps updated value ranges (a solver was ready): a
// frame the clamp changes holds the channel no longer; without the update it plays as written.
TEST_F(GridCacheTest, APlayedChannelIsClampedToItsRangeWhereASubstepClampsIt) {
  for (const bool updated : {true, false}) {
    SCOPED_TRACE(updated ? "value ranges updated" : "no solver ready");
    auto s = Recorded(8, false);
    Clamped(*s, 1.0);
    s->Record();
    s->f.scene->SetUpdatedValueRanges(updated);
    hostkit::SetParam(smoke_, kChannelParamMaximum, GeData(0.5));
    s->Obj(smoke_)->ReadParameters(0);
    const CacheGrid* smoke = GetCacheGrid(s->Obj(smoke_), 0);
    const double written = *std::max_element(smoke->cells, smoke->cells + smoke->count);
    ASSERT_GT(written, 0.5);
    for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
      SCOPED_TRACE(mode);
      s->Set(kCacheParamMode, GeData(mode));
      s->PlayBack();
      s->Run(kStageSaveCache);
      EXPECT_EQ(*std::max_element(smoke->cells, smoke->cells + smoke->count), updated ? 0.5 : written);
      const std::vector<HeldState>& held = s->Cache()->GetHeldStates();
      EXPECT_EQ(HoldsState(held, s->Obj(smoke_)), !updated);
      EXPECT_TRUE(HoldsState(held, s->Obj(vector_)));
    }
  }
}

TEST_F(GridCacheTest, VAndWFacesTakeTheirResolutionFromTheUFaces) {
  auto s = Recorded(32, false);
  auto* solver = dynamic_cast<StandInSolver*>(s->Obj(solver_));
  EXPECT_EQ(solver->velocity.GetGrid(0)->Resolution(), (VecInt3D{33, 32, 32}));
  EXPECT_EQ(solver->velocity.GetGrid(1)->Resolution(), (VecInt3D{32, 33, 32}));
  EXPECT_EQ(solver->velocity.GetGrid(2)->Resolution(), (VecInt3D{32, 32, 33}));
  const auto recorded = s->Values();
  s->FillWith(0.0);
  s->PlayBack();
  EXPECT_EQ(s->Values(), recorded);
}

TEST_F(GridCacheTest, AnObjectWithoutGridsWritesAnAbsentHeaderAndAnEmptyChunk) {
  auto s = std::make_unique<CacheScene>(dir_, 4);
  BaseObject* bare = s->AddChannel(kBareNode, "bare");
  BaseObject* smoke = s->AddChannel(kScalarNode, "smoke");
  s->Build();
  s->Fill(2);
  s->SetFrame(1);
  s->Record();
  const auto recorded = s->Values();
  HyperFile r;
  ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(1)), FILEOPEN_READ, FILEDIALOG_NONE));
  GridSpace domain;
  LONG n = 0;
  GridCacheHeader h;
  ASSERT_TRUE(ReadGridSpaceRecord(domain, &r, 2) && r.ReadLong(&n) && ReadGridHeader(&r, 2, h));
  EXPECT_FALSE(h.valid);
  ASSERT_TRUE(ReadGridHeader(&r, 2, h) && r.ReadChunkStart(nullptr, nullptr));
  HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
  ASSERT_TRUE(r.ReadValueHeader(&kind));
  EXPECT_EQ(kind, HYPERFILEVALUE_END);
  s->FillWith(0.0);
  s->PlayBack();
  EXPECT_EQ(s->Values(), recorded);
  EXPECT_FALSE(s->Obj(bare)->HasState(kStateLoadedFromCache));
  EXPECT_TRUE(s->Obj(smoke)->HasState(kStateLoadedFromCache));
}

TEST_F(GridCacheTest, AChangedPlacementIsResampledAnEqualOneCopied) {
  auto s = Recorded(8, false);
  auto* smoke = dynamic_cast<ScalarChannel*>(s->Obj(smoke_));
  const CacheGrid original(*smoke->GetGrid(0));
  // The same grids half a cell further along x: every value is interpolated.
  s->Build(Vec3D<double>(0.05, 0.0, 0.0));
  s->FillWith(9.0);
  s->PlayBack();
  CacheGrid expected(*smoke->GetGrid(0));
  EGridResampler reference;
  ASSERT_TRUE(reference.Setup(&original, &expected, false, 0, RESAMPLE_REPLACE, VecInt3D{}, true));
  ASSERT_TRUE(reference.RunThreaded(1));
  const CacheGrid& loaded = *smoke->GetGrid(0);
  ASSERT_EQ(loaded.count, expected.count);
  EXPECT_EQ(std::memcmp(loaded.cells, expected.cells, std::size_t(loaded.count) * 8), 0);
  EXPECT_NE(std::memcmp(loaded.cells, original.cells, std::size_t(loaded.count) * 8), 0);
}

TEST_F(GridCacheTest, MovingTheCacheObjectMovesEveryStoredOrigin) {
  auto s = Recorded(4, false);
  auto* smoke = dynamic_cast<ScalarChannel*>(s->Obj(smoke_));
  CacheGrid moved(*smoke->GetGrid(0));
  moved.placement.SetOrigin(moved.placement.origin + Vec3D<double>(1.0, 0.0, 0.0));
  s->cacheOp->SetMg(MatrixMove(Vector(1, 0, 0)));
  s->FillWith(0.0);
  s->PlayBack();
  // Headers at stage 0 ...
  EXPECT_EQ(smoke->GetCachedDomain().placement.origin, Vec3D<double>(1.0, 0.0, 0.0));
  EXPECT_EQ(dynamic_cast<StandInSolver*>(s->Obj(solver_))->domain.placement.origin, Vec3D<double>(1.0, 0.0, 0.0));
  // The channel now also covers its cached domain when the scene gathers its box.
  Vec3D<double> lo(1e9, 1e9, 1e9), hi(-1e9, -1e9, -1e9);
  smoke->ExtendBounds(lo, hi);
  EXPECT_GE(hi.x, smoke->GetCachedDomain().placement.scaledMax.x);
  // ... and the placement compared at stage 5: the grid that stayed put is resampled from there.
  CacheGrid expected(*smoke->GetGrid(0));
  EGridResampler reference;
  ASSERT_TRUE(reference.Setup(&moved, &expected, false, 0, RESAMPLE_REPLACE, VecInt3D{}, true));
  ASSERT_TRUE(reference.RunThreaded(1));
  EXPECT_EQ(std::memcmp(smoke->GetGrid(0)->cells, expected.cells, std::size_t(expected.count) * 8), 0);
}

// A played solver's stored domain makes the scene's box even when nothing else gives one; once the
// frame is over, or for a frame without a file, the cache adds nothing.
TEST_F(GridCacheTest, APlayedSolverGivesTheSceneItsStoredDomain) {
  auto s = Recorded(4, false);
  const GridSpace& stored = dynamic_cast<StandInSolver*>(s->Obj(solver_))->velocity.GetGrid(0)->placement;
  const Vec3D<double> untouched(1e300, 1e300, 1e300);
  auto box = [&] {
    Vec3D<double> lo = untouched, hi = -untouched;
    s->Cache()->ExtendBounds(lo, hi);
    return std::make_pair(lo, hi);
  };
  s->SetFrame(3);
  s->Run(kStageLoadCache);
  EXPECT_EQ(box().first, stored.scaledOrigin);
  EXPECT_EQ(box().second, stored.scaledMax);
  s->Run(kStageSaveCache);
  EXPECT_EQ(box().first, untouched);
  s->SetFrame(4);
  s->Run(kStageLoadCache);
  EXPECT_EQ(box().first, untouched);
  EXPECT_EQ(box().second, -untouched);
}

TEST_F(GridCacheTest, PlayBackWritesNothingAndRecordReadsNothing) {
  auto s = Recorded(4, false);
  const auto recorded = s->Values();
  s->Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack)));
  s->SetFrame(4);
  s->Record();
  EXPECT_FALSE(fs::exists(Frame(4)));
  s->Set(kCacheParamMode, GeData(LONG(kCacheModeRecord)));
  s->SetFrame(3);
  s->FillWith(5.0);
  s->PlayBack();
  for (const auto& g : s->Values()) EXPECT_EQ(g.front(), 5.0);
  EXPECT_FALSE(s->Obj(smoke_)->HasState(kStateLoadedFromCache));
}

TEST_F(GridCacheTest, FormatsOtherThan0KeepTheExtensionAndScanOnlyForPresence) {
  auto s = Recorded(4, false);
  s->SetFrame(0);
  s->Record();
  GridCacheHeader scan = ScanGridCacheFolder(*s->Cache());
  EXPECT_TRUE(scan.valid);
  EXPECT_EQ(scan.list.size(), 3u);
  EXPECT_EQ((VecInt3D{scan.values[0], scan.values[1], scan.values[2]}), (VecInt3D{5, 4, 4}));
  s->Set(kCacheParamFormat, GeData(LONG(1)));
  s->SetFrame(5);
  s->Record();
  EXPECT_TRUE(fs::exists(Frame(5)));
  scan = ScanGridCacheFolder(*s->Cache());
  EXPECT_TRUE(scan.valid);
  EXPECT_TRUE(scan.list.empty());
}

TEST_F(GridCacheTest, FewerHeadersThanObjectsLeaveTheRestAbsentAndSurplusHeadersAreDropped) {
  auto s = Recorded(4, false);
  const auto recorded = s->Values();
  // A fourth object listed after recording: not in the file.
  BaseObject* later = s->AddChannel(kScalarNode, "later");
  s->Build();
  s->FillWith(1.0);
  s->PlayBack();
  EXPECT_FALSE(s->Obj(later)->HasState(kStateLoadedFromCache));
  auto values = s->Values();
  values.pop_back();
  EXPECT_EQ(values, recorded);
  // The vector channel dropped from the list: its header and chunk are passed over.
  InExcludeData* list = QUARN_GLOBAL::C4D_InterfaceHandler(s->cacheOp).GetInExclude(kCacheParamObjects);
  ASSERT_NE(list, nullptr);
  list->DeleteAll();
  list->InsertObject(solver_, 1);
  list->InsertObject(smoke_, 1);
  s->FillWith(1.0);
  s->PlayBack();
  auto* smoke = dynamic_cast<ScalarChannel*>(s->Obj(smoke_));
  EXPECT_EQ(std::vector<double>(smoke->GetGrid(0)->cells, smoke->GetGrid(0)->cells + 64), recorded[3]);
}

// Recording and playing, a frame played from another frame's file, or from a file without an
// object the cache links, is saved; a frame played whole from its own file is not.
TEST_F(GridCacheTest, Mode2SavesAFramePlayedFromAnotherFileOrMissingAnObject) {
  auto s = Recorded(4, false);
  s->Set(kCacheParamFrameOffset, GeData(LONG(-1)));
  s->SetFrame(4);
  s->PlayBack();
  ASSERT_TRUE(s->Obj(solver_)->HasState(kStateLoadedFromCache));
  s->Run(kStageSaveCache);
  ASSERT_TRUE(fs::exists(Frame(4)));
  // Played whole from its own file: left as it is.
  s->Set(kCacheParamFrameOffset, GeData(LONG(0)));
  const auto bytes = Bytes(Frame(4));
  s->PlayBack();
  s->Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(4)), bytes);
  // An object listed after recording: simulated, then saved beside the played ones, and played
  // from the file the next time.
  BaseObject* later = s->AddChannel(kScalarNode, "later");
  s->Build();
  s->PlayBack();
  ASSERT_FALSE(s->Obj(later)->HasState(kStateLoadedFromCache));
  s->Run(kStageSaveCache);
  EXPECT_NE(Bytes(Frame(4)), bytes);
  const auto withLater = Bytes(Frame(4));
  s->PlayBack();
  EXPECT_TRUE(s->Obj(later)->HasState(kStateLoadedFromCache));
  s->Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(4)), withLater);
}

TEST_F(GridCacheTest, ResamplingOnLoadGivesTheSameGridForAnyWorkerCount) {
  auto s = Recorded(8, false);
  auto read = [&](LONG threads) {
    auto* smoke = dynamic_cast<ScalarChannel*>(s->Obj(smoke_));
    HyperFile r;
    EXPECT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(3)), FILEOPEN_READ, FILEDIALOG_NONE));
    GridSpace domain;
    LONG n = 0;
    GridCacheHeader h[3];
    EXPECT_TRUE(ReadGridSpaceRecord(domain, &r, 2) && r.ReadLong(&n));
    for (auto& x : h) EXPECT_TRUE(ReadGridHeader(&r, 2, x));
    EXPECT_TRUE(r.ReadChunkStart(nullptr, nullptr) && r.SkipToEndChunk() && r.ReadChunkStart(nullptr, nullptr));
    h[1].placement.SetOrigin(h[1].placement.origin + Vec3D<double>(0.031, -0.017, 0.044));
    bool loaded = false;
    smoke->GetGrid(0)->Fill(0.0);
    EXPECT_TRUE(ReadGridData(&r, smoke->GetGrid(0), h[1], 0, threads, &loaded));
    EXPECT_TRUE(loaded);
    return std::vector<double>(smoke->GetGrid(0)->cells, smoke->GetGrid(0)->cells + smoke->GetGrid(0)->count);
  };
  const auto one = read(1);
  EXPECT_EQ(read(8), one);
  EXPECT_EQ(read(3), one);
}

TEST_F(GridCacheTest, FilesOfOneFrameAreTheSameBytesWhateverTheWorkerCount) {
  // Frame 3 loaded with resampling on 1 and on 8 workers, then written again as frame 4.
  std::vector<std::vector<UCHAR>> files;
  for (LONG workers : {1, 8}) {
    auto s = Recorded(8, true);
    s->Build(Vec3D<double>(0.031, 0.0, -0.02));
    hostimpl::SetCPUCount(workers);
    s->PlayBack();
    s->SetFrame(4);
    s->Run(kStageLoadCache);
    s->Run(kStageSaveCache);
    hostimpl::SetCPUCount(0);
    files.push_back(Bytes(Frame(4)));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  EXPECT_FALSE(files[0].empty());
  EXPECT_EQ(files[0], files[1]);
}

// ---- Hostile files

// A frame file is outside input: whatever its bytes, loading gives each grid either its old
// values or a complete new set, never a crash, a sanitizer report or a leak. Each test loads the
// good frame first, so the cache's scratch blocks exist and a load allocates nothing that stays.
class HostileFrames : public GridCacheTest {
 protected:
  static constexpr double kSentinel = 12345.678;
  void LoadAndCheck(CacheScene& s, const std::vector<UCHAR>& bytes, const std::string& what) {
    Put(Frame(3), bytes);
    s.FillWith(kSentinel);
    const std::size_t before = hostimpl::LiveAllocationCount();
    s.PlayBack();
    EXPECT_EQ(hostimpl::LiveAllocationCount(), before) << what;
    for (CacheGrid* g : s.Grids()) {
      const std::int64_t kept = std::count(g->cells, g->cells + g->count, kSentinel);
      EXPECT_TRUE(kept == 0 || kept == g->count) << what << ": " << kept << " of " << g->count << " cells kept";
    }
  }
};

TEST_F(HostileFrames, EveryTruncationLoadsWholeGridsOrNone) {
  for (const bool compress : {false, true}) {
    auto s = Recorded(4, compress);
    s->PlayBack();
    const std::vector<UCHAR> good = Bytes(Frame(3));
    // Every cut inside the headers, then every few bytes through the blocks.
    const std::size_t headers = kStreamHeader + RecordBytes() + 400;
    for (std::size_t cut = 0; cut < good.size(); cut += cut < headers ? 1 : 5)
      LoadAndCheck(*s, std::vector<UCHAR>(good.begin(), good.begin() + cut), "cut at " + std::to_string(cut));
  }
}

TEST_F(HostileFrames, SeededMutantsLoadWholeGridsOrNone) {
  std::vector<std::string> corpus;
  std::unique_ptr<CacheScene> s;
  for (const bool compress : {false, true}) {
    s = Recorded(4, compress);
    const std::vector<UCHAR> b = Bytes(Frame(3));
    corpus.emplace_back(b.begin(), b.end());
  }
  // Files with channels' box blocks and, of an earlier tolum, without them.
  const std::vector<UCHAR> earlier = WithoutBoxes(*s);
  corpus.emplace_back(earlier.begin(), earlier.end());
  s->PlayBack();
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 1500; ++i) {
    if (only >= 0 && i != only) continue;
    const std::string m = hostkit::Mutant(corpus, 1103, i);
    LoadAndCheck(*s, std::vector<UCHAR>(m.begin(), m.end()), "mutant " + std::to_string(i));
  }
}

// Seeded edits of the typed values of the domain record and the headers to extreme doubles (huge,
// tiny, NaN, infinite) and integers at their limits, several at once: a frame is played whole, or
// refused with one line and nothing of it played.
TEST_F(HostileFrames, SeededExtremeHeaderValuesPlayWholeOrAreRefusedWithOneLine) {
  auto s = Recorded(4, false);
  s->PlayBack();
  const std::vector<UCHAR> good = Bytes(Frame(3));
  // Every typed value before the first chunk: (payload offset, kind).
  std::vector<std::pair<std::size_t, UCHAR>> values;
  for (std::size_t at = kStreamHeader; at < good.size() && good[at] != HYPERFILEVALUE_START;) {
    const UCHAR kind = good[at];
    values.emplace_back(at + 1, kind);
    at += 1 + (kind == HYPERFILEVALUE_LREAL ? 8 : kind == HYPERFILEVALUE_BOOL ? 1 : 4);
  }
  ASSERT_GT(values.size(), 100u);
  const double doubles[] = {1e300, -1e300, 1e-300, 4.9e-324, 1e18, -1e18, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 0.0};
  const LONG longs[] = {INT32_MAX, INT32_MIN, 0, -1, 1 << 30};
  const float floats[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 3e38f, 1e-38f, 0.0f};
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 400; ++i) {
    if (only >= 0 && i != only) continue;
    std::mt19937 rng(std::uint32_t(0x6a11 + i));
    std::vector<UCHAR> b = good;
    for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
      const auto [at, kind] = values[rng() % values.size()];
      if (kind == HYPERFILEVALUE_LREAL) std::memcpy(b.data() + at, &doubles[rng() % std::size(doubles)], 8);
      else if (kind == HYPERFILEVALUE_LONG) std::memcpy(b.data() + at, &longs[rng() % std::size(longs)], 4);
      else if (kind == HYPERFILEVALUE_SREAL) std::memcpy(b.data() + at, &floats[rng() % std::size(floats)], 4);
    }
    const std::string what = "extreme values " + std::to_string(i);
    hostimpl::ClearLogs();
    LoadAndCheck(*s, b, what);
    const bool played = s->Obj(solver_)->HasState(kStateLoadedFromCache);
    const bool domainOnly = std::equal(b.begin() + std::ptrdiff_t(kStreamHeader + RecordBytes()), b.end(),
                                       good.begin() + std::ptrdiff_t(kStreamHeader + RecordBytes()));
    if (!played) {
      EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u) << what;
    }
    if (domainOnly) {  // the domain record is read and dropped
      EXPECT_TRUE(played) << what;
    }
  }
}

TEST_F(HostileFrames, InflatedCountsResolutionsAndLengthsAreRefused) {
  auto s = Recorded(4, false);
  s->PlayBack();
  const std::vector<UCHAR> good = Bytes(Frame(3));
  const std::size_t nAt = kStreamHeader + RecordBytes() + 1;  // after the Long's kind byte
  const std::size_t firstRes = nAt + 4 + 2 + 5 + 1;            // N, Bool present, Long kind
  auto patched = [&](std::size_t at, const void* v, std::size_t size) {
    std::vector<UCHAR> b = good;
    std::memcpy(b.data() + at, v, size);
    return b;
  };
  LONG n = 0;
  std::memcpy(&n, good.data() + nAt, 4);
  ASSERT_EQ(n, 3);
  for (LONG bogus : {LONG(-1), LONG(4), LONG(1000), LONG(0x7fffffff), LONG(INT32_MIN)})
    LoadAndCheck(*s, patched(nAt, &bogus, 4), "N " + std::to_string(bogus));
  for (LONG bogus : {LONG(0), LONG(-5), LONG(0x7fffffff), LONG(1 << 20), LONG(6)})
    for (std::size_t axis = 0; axis < 3; ++axis)
      LoadAndCheck(*s, patched(firstRes + axis * 5, &bogus, 4),
                   "resolution " + std::to_string(bogus) + " on axis " + std::to_string(axis));
  // Every memory block's byte count made larger than the file or than the grid.
  const LLONG blockBytes = 5 * 4 * 4 * 8;
  for (std::size_t at = 0; at + 9 <= good.size(); ++at) {
    if (good[at] != HYPERFILEVALUE_MEMORY) continue;
    LLONG count = 0;
    std::memcpy(&count, good.data() + at + 1, 8);
    if (count != blockBytes) continue;
    for (LLONG bogus : {LLONG(1) << 40, LLONG(-8), count + 8, count - 8})
      LoadAndCheck(*s, patched(at + 1, &bogus, 8), "block length " + std::to_string(bogus));
  }
  // The loads above left the cache working.
  s->FillWith(0.0);
  Put(Frame(3), good);
  const auto before = s->Values();
  s->PlayBack();
  EXPECT_NE(s->Values(), before);
}

}  // namespace

namespace {

// ---- Refused frames: one line naming the file, nothing played

class RefusedGridFrames : public GridCacheTest {
 protected:
  // Offsets of the fields of a grid space record, from its first byte (kind byte included).
  enum : std::size_t {
    kSize = 27, kIndexExtent = 54, kCount = 96, kInvCellSize = 187, kExtentOverSize = 214, kCellSize = 268,
    kOrigin = 283, kScaledOrigin = 310, kWorldMax = 352, kScaledMax = 379, kMaxCell = 406, kRecord = 421
  };
  // The first object's header record: stream header, domain record, N, Bool, kind, resolution.
  static constexpr std::size_t kFirstRecord = kStreamHeader + kRecord + 5 + 2 + 5 + 15;
  static void PutDouble(std::vector<UCHAR>& b, std::size_t field, int axis, double v) {
    std::memcpy(b.data() + kFirstRecord + field + 9 * std::size_t(axis) + 1, &v, 8);
  }
  static double GetDouble(const std::vector<UCHAR>& b, std::size_t field, int axis) {
    double v = 0.0;
    std::memcpy(&v, b.data() + kFirstRecord + field + 9 * std::size_t(axis) + 1, 8);
    return v;
  }
  static void PutLong(std::vector<UCHAR>& b, std::size_t field, int axis, LONG v) {
    std::memcpy(b.data() + kFirstRecord + field + 5 * std::size_t(axis) + 1, &v, 4);
  }
  // Plays `bytes` as frame 3 in `mode`: no object may come from the cache, no grid may change, and
  // exactly one line names the file.
  void ExpectRefused(CacheScene& s, const std::vector<UCHAR>& bytes, LONG mode, const std::string& what) {
    SCOPED_TRACE(what);
    Put(Frame(3), bytes);
    s.Set(kCacheParamMode, GeData(mode));
    s.FillWith(5.0);
    hostimpl::ClearLogs();
    s.PlayBack();
    s.Run(kStageEmitters);  // a second substep
    for (BaseObject* op : {solver_, smoke_, vector_}) EXPECT_FALSE(s.Obj(op)->HasState(kStateLoadedFromCache));
    for (const auto& g : s.Values()) EXPECT_EQ(std::count(g.begin(), g.end(), 5.0), std::ptrdiff_t(g.size()));
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Cache File " + Frame(3).string() + " is damaged: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(mode == kCacheModePlayBack ? "not played" : "simulated"), std::string::npos) << lines[0];
  }
};

TEST_F(RefusedGridFrames, HeadersWithExtremeDerivedFieldsOrValuesThatAreNotFinite) {
  ASSERT_EQ(RecordBytes(), std::size_t(kRecord));
  auto s = Recorded(4, false);
  const std::vector<UCHAR> good = Bytes(Frame(3));
  ASSERT_EQ(GetDouble(good, kSize, 0), 0.4);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* what;
    std::function<void(std::vector<UCHAR>&)> damage;
  };
  const Row rows[] = {
      {"index extent enormous", [](auto& b) { PutDouble(b, kIndexExtent, 0, 1e300); }},
      {"extent over size enormous", [](auto& b) { PutDouble(b, kExtentOverSize, 1, 1e300); }},
      {"scaled origin enormous", [](auto& b) { PutDouble(b, kScaledOrigin, 2, -1e300); }},
      {"scaled maximum enormous", [](auto& b) { PutDouble(b, kScaledMax, 0, 1e18); }},
      {"inverse cell size twice what it is", [&](auto& b) { PutDouble(b, kInvCellSize, 1, 2 * GetDouble(good, kInvCellSize, 1)); }},
      {"cell count off", [](auto& b) { PutLong(b, kCount, 0, 7); }},
      {"maximum cell far out", [](auto& b) { PutLong(b, kMaxCell, 0, 1 << 30); }},
      {"a consistent placement beyond 32-bit cell numbers",
       [&](auto& b) {
         const double origin = 1e15, eos = GetDouble(good, kExtentOverSize, 0);
         PutDouble(b, kOrigin, 0, origin);
         PutDouble(b, kScaledOrigin, 0, origin * eos);
         PutDouble(b, kWorldMax, 0, origin + GetDouble(good, kSize, 0));
         PutDouble(b, kScaledMax, 0, origin * eos + GetDouble(good, kIndexExtent, 0));
         PutLong(b, kMaxCell - 27 - 27 - 15, 0, INT32_MAX);  // the minimum cell
         PutLong(b, kMaxCell, 0, INT32_MAX);
       }},
      {"origin NaN", [&](auto& b) { PutDouble(b, kOrigin, 1, nan); }},
      {"size infinite", [&](auto& b) { PutDouble(b, kSize, 2, inf); }},
      {"cell size NaN", [](auto& b) {
         const float v = std::numeric_limits<float>::quiet_NaN();
         std::memcpy(b.data() + kFirstRecord + kCellSize + 1, &v, 4);
       }},
  };
  for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)})
    for (const Row& row : rows) {
      std::vector<UCHAR> bytes = good;
      row.damage(bytes);
      ExpectRefused(*s, bytes, mode, std::string(row.what) + (mode == 2 ? ", recording" : ", playing"));
    }
  // Every refused frame said once, and the good file plays again.
  Put(Frame(3), good);
  s->Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack)));
  s->PlayBack();
  EXPECT_TRUE(s->Obj(smoke_)->HasState(kStateLoadedFromCache));
}

// A channel's box block is outside input as well: a count other than its grids', or a box beyond
// its grid, refuses the frame with one line; a block of another tag is passed over.
TEST_F(RefusedGridFrames, DamagedBoxBlocks) {
  auto s = Recorded(4, false);
  const std::vector<UCHAR> good = Bytes(Frame(3));
  // The smoke's block: Long tag 1, Long count 1, its minimum and maximum (40 bytes), then the end of
  // its chunk.
  const UCHAR start[] = {HYPERFILEVALUE_LONG, 1, 0, 0, 0, HYPERFILEVALUE_LONG, 1, 0, 0, 0};
  auto found = good.begin();
  while ((found = std::search(found, good.end(), std::begin(start), std::end(start))) != good.end() &&
         !(good.end() - found > 40 && found[40] == HYPERFILEVALUE_END))
    ++found;
  ASSERT_NE(found, good.end());
  const std::size_t block = std::size_t(found - good.begin());
  auto longAt = [&](std::size_t value, LONG v) {  // the block's value `value` (0: the tag)
    std::vector<UCHAR> b = good;
    std::memcpy(b.data() + block + 5 * value + 1, &v, 4);
    return b;
  };
  const std::pair<const char*, std::vector<UCHAR>> refused[] = {
      {"no box", longAt(1, 0)},
      {"more boxes than grids", longAt(1, 2)},
      {"a negative count", longAt(1, -1)},
      {"a minimum below the grid", longAt(2, -1)},
      {"a maximum beyond the grid", longAt(7, 6)},
      {"a maximum far beyond the grid", longAt(6, INT32_MAX)},
  };
  for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)})
    for (const auto& [what, bytes] : refused) ExpectRefused(*s, bytes, mode, what);
  // A block this tolum does not know plays as a file without boxes.
  Put(Frame(3), longAt(0, 7));
  s->Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack)));
  hostimpl::ClearLogs();
  s->PlayBack();
  EXPECT_TRUE(s->Obj(smoke_)->HasState(kStateLoadedFromCache));
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());
}

// A frame cut short or with a block that does not inflate is never played in part: recording and
// playing, it is simulated and then recorded anew; playing only, it is refused.
TEST_F(RefusedGridFrames, ADamagedFrameIsNotRecordedAndIsWrittenAnewBySimulation) {
  auto s = Recorded(8, true);
  const std::vector<UCHAR> good = Bytes(Frame(3));
  std::vector<UCHAR> flipped = good;
  flipped[good.size() - 40] ^= 0x5a;  // inside the last compressed block
  const std::pair<const char*, std::vector<UCHAR>> damaged[] = {
      {"cut short", std::vector<UCHAR>(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2))},
      {"a block that does not inflate", flipped},
  };
  for (const auto& [what, bytes] : damaged) {
    ExpectRefused(*s, bytes, kCacheModePlayBack, what);
    ExpectRefused(*s, bytes, 2, what);
    // Recording and playing: the simulated grids replace the damaged file.
    s->Run(kStageSaveCache);
    EXPECT_NE(Bytes(Frame(3)), bytes);
    s->FillWith(0.0);
    hostimpl::ClearLogs();
    s->PlayBack();
    for (const auto& g : s->Values()) EXPECT_EQ(g.front(), 5.0) << what;
    EXPECT_TRUE(hostimpl::ConsoleLines().empty());
  }
}

// The file changed between the header read and the load: said once, and the frame's file is not
// written over with what the grids hold.
TEST_F(RefusedGridFrames, ALoadThatFailsAfterTheHeadersWritesNothing) {
  auto s = Recorded(4, false);
  const std::vector<UCHAR> good = Bytes(Frame(3));
  const std::vector<UCHAR> cut(good.begin(), good.end() - 100);
  s->Set(kCacheParamMode, GeData(LONG(2)));
  hostimpl::ClearLogs();
  s->Run(kStageLoadCache);
  Put(Frame(3), cut);
  s->Run(kStageEmitters);
  s->Run(kStageEmitters);
  s->Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(3)), cut);
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Frame(3).string()), std::string::npos);
}

// A frame without a file: the exact line when playing only; nothing while recording and playing,
// where it is the normal state of a first run.
TEST_F(RefusedGridFrames, AMissingFrameIsAnErrorOnlyWhenPlayingOnly) {
  auto s = Recorded(4, false);
  for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
    s->Set(kCacheParamMode, GeData(mode));
    s->SetFrame(7);
    hostimpl::ClearLogs();
    s->PlayBack();
    s->Run(kStageSaveCache);
    const std::vector<std::string> want =
        mode == kCacheModePlayBack ? std::vector<std::string>{"Cache File " + Frame(7).string() + " could not be found!"}
                                   : std::vector<std::string>{};
    EXPECT_EQ(hostimpl::ConsoleLines(), want) << mode;
  }
}

}  // namespace
