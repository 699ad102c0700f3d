#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>

#include "caches/cache_test_folder.h"
#include "caches/particle_cache_test_scene.h"
#include "hostkit/mutation.h"
#include "particles/played_replacements.h"

namespace {

namespace fs = std::filesystem;
using namespace particle_cache_test;

class ParticleCacheTest : public cache_test::FolderTest {
 protected:
  fs::path Frame(LONG f, const char* ext = "cache") const { return DropsFrame(dir_, f, ext); }
  std::string Bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void Put(const fs::path& p, const std::string& b) const { std::ofstream(p, std::ios::binary | std::ios::trunc) << b; }

  // A scene with two liquid groups (blocks {5, 3} and {4}) and properties 3 and 34 listed.
  std::unique_ptr<CacheScene> TwoGroups(LONG format = kParticleCacheFormatVersioned) {
    return TwoGroupScene(dir_, format, a_, b_);
  }
  // Reads the head of a frame file written by the cache.
  static bool Head(const fs::path& p, LONG format, ParticleCacheFrameHead& head) {
    HyperFile r;
    if (!r.Open(kCacheFileIdent, Filename(p), FILEOPEN_READ, FILEDIALOG_NONE)) return false;
    return ReadParticleCacheFrameHead(&r, std::int64_t(fs::file_size(p)), format, 100, head);
  }

  BaseObject* a_ = nullptr;
  BaseObject* b_ = nullptr;
};

TEST_F(ParticleCacheTest, BothOwnFormatsReadBackCompletely) {
  struct Case {
    LONG format;
    const char* ext;
    bool ids;
  };
  for (const Case& c : {Case{kParticleCacheFormatVersioned, "cache", true}, Case{kParticleCacheFormatPlain, "pcache", false}}) {
    SCOPED_TRACE(c.format);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = TwoGroups(c.format);
    // Ids the counter would not give, so that only a stored id comes back.
    for (ParticleCell& cell : s->Storage(a_).cells)
      for (TolumParticle* p : cell) p->id += 100;
    const Snapshot a = Snap(s->Storage(a_), c.ids), b = Snap(s->Storage(b_), c.ids);
    s->SetFrame(4);
    s->Record();
    ASSERT_TRUE(fs::exists(Frame(4, c.ext)));
    HyperFile r;
    ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(4, c.ext)), FILEOPEN_READ, FILEDIALOG_NONE));
    HYPERFILEVALUE first = HYPERFILEVALUE_NONE;
    ASSERT_TRUE(r.ReadValueHeader(&first));
    LONG version = 0;
    if (c.ids) {
      ASSERT_TRUE(r.ReadLong(&version));
      EXPECT_EQ(version, 26055);
    } else {
      EXPECT_EQ(first, HYPERFILEVALUE_LREAL);  // the domain record comes first
    }
    r.Close();

    s->Fill(a_, 2, {1}, 9);
    s->Fill(b_, 2, {7, 7}, 9);
    s->PlayBack();
    EXPECT_EQ(Snap(s->Storage(a_), c.ids), a);
    EXPECT_EQ(Snap(s->Storage(b_), c.ids), b);
    if (!c.ids) {  // ids from the counter, in slot order
      EXPECT_EQ(s->Storage(a_).cells[0][0]->id, 0);
      EXPECT_EQ(s->Storage(a_).cells[1][2]->id, 7);
    }
    EXPECT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache));
    EXPECT_TRUE(s->Group(a_)->IsTypeFromCache(2));
    EXPECT_FALSE(s->Group(a_)->IsTypeFromCache(0));
  }
}

TEST_F(ParticleCacheTest, OnlyListedPropertiesAreStored) {
  auto s = std::make_unique<CacheScene>(dir_);
  BaseObject* g = s->AddGroup("g");
  s->AddProperty(kScalarPropertyNode, ParticlePropertyId::Density);
  s->Build();
  s->Fill(g, 2, {3});
  s->SetFrame(0);
  s->Record();
  s->PlayBack();
  const TolumParticle* p = s->Storage(g).cells[0][0];
  EXPECT_TRUE(p->HasProperty(ParticlePropertyId::Density));
  EXPECT_FALSE(p->HasProperty(ParticlePropertyId::Normal));
  EXPECT_FALSE(p->HasProperty(ParticlePropertyId::OldPosition));
}

// A played group says what its file gave: all its particles carried when no record left an entry
// out, else what the cache lists (position and velocity always).
TEST_F(ParticleCacheTest, APlayedGroupSaysWhichPropertiesItsFileGave) {
  struct Case {
    const char* name;
    std::vector<std::pair<LONG, LONG>> listed;  // property node, id
    std::vector<std::int32_t> given, notGiven;
  };
  const LONG scalar = kScalarPropertyNode, vector = kVectorPropertyNode;
  const Case cases[] = {
      {"every carried property listed",
       {{scalar, ParticlePropertyId::Density}, {vector, ParticlePropertyId::Normal}, {vector, ParticlePropertyId::OldPosition}},
       {ParticlePropertyId::Density, ParticlePropertyId::Temperature},
       {}},
      {"the density listed",
       {{scalar, ParticlePropertyId::Density}},
       {ParticlePropertyId::Density, ParticlePropertyId::Position, ParticlePropertyId::Velocity},
       {ParticlePropertyId::Normal, ParticlePropertyId::OldPosition, ParticlePropertyId::Temperature}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = std::make_unique<CacheScene>(dir_);
    BaseObject* g = s->AddGroup("g");
    for (const auto& [node, id] : c.listed) s->AddProperty(node, id);
    s->Build();
    s->Fill(g, 2, {3});  // density, normal and old position on every particle
    s->SetFrame(0);
    s->Record();
    s->PlayBack();
    ASSERT_TRUE(s->Group(g)->IsTypeFromCache(2));
    for (std::int32_t id : c.given) EXPECT_TRUE(GivenByPlayedFile(*s->Group(g), 2, id)) << id;
    for (std::int32_t id : c.notGiven) EXPECT_FALSE(GivenByPlayedFile(*s->Group(g), 2, id)) << id;
    // The frame's end clears the marks with what they said.
    s->Group(g)->ClearTypeFromCache(2);
    for (std::int32_t id : c.notGiven) EXPECT_TRUE(GivenByPlayedFile(*s->Group(g), 2, id)) << id;
  }
}

TEST_F(ParticleCacheTest, HeadersCountTheRecordsWrittenNeverFreeOrEmptySlots) {
  auto s = TwoGroups();
  // Block 0 of a: one free slot at its end and an empty slot; block 1: two free slots.
  ParticleFactory& a = s->Storage(a_);
  a.freeSlots = {1, 2};
  a.cells[0][1]->DiscardProperties();
  delete a.cells[0][1];
  a.cells[0][1] = nullptr;
  s->SetFrame(0);
  s->Record();
  ParticleCacheFrameHead head;
  ASSERT_TRUE(Head(Frame(0), kParticleCacheFormatVersioned, head));
  ASSERT_EQ(head.groupCount, 2);
  EXPECT_EQ(head.headers[0].slots, (std::vector<LONG>{3, 1}));
  EXPECT_EQ(head.headers[1].slots, (std::vector<LONG>{4}));
  s->PlayBack();
  EXPECT_EQ(s->Storage(a_).cells[0].size(), 3u);
  EXPECT_EQ(s->Storage(a_).cells[1].size(), 1u);
  EXPECT_EQ(EmptySlots(s->Storage(a_)), 0);
  EXPECT_EQ(s->Storage(a_).freeSlots, (std::vector<std::int32_t>{0, 0}));
}

TEST_F(ParticleCacheTest, ARejectionOnSaveSkipsTheParticleAndTestsTheNextFromOne) {
  auto s = TwoGroups();
  // x = i / 100 + block: a's block 0 slot 3, a's block 1 slot 1 and b's slot 3.
  RejectConstraint* c = s->AddReject({3 / 100.0, 1 / 100.0 + 1.0});
  ASSERT_NE(c, nullptr);
  s->SetFrame(0);
  s->Record();
  ParticleCacheFrameHead head;
  ASSERT_TRUE(Head(Frame(0), kParticleCacheFormatVersioned, head));
  EXPECT_EQ(head.headers[0].slots, (std::vector<LONG>{4, 2}));
  EXPECT_EQ(head.headers[1].slots, (std::vector<LONG>{3}));
  EXPECT_EQ(c->calls, 12);
  // The file reads back whole, without the rejected ones (nothing rejects on load now).
  c->rejectX.clear();
  s->PlayBack();
  std::vector<double> xs;
  for (const ParticleCell& cell : s->Storage(a_).cells)
    for (const TolumParticle* p : cell) xs.push_back(p->position.x);
  EXPECT_EQ(xs, (std::vector<double>{0.0, 1 / 100.0, 2 / 100.0, 4 / 100.0, 1.0, 2 / 100.0 + 1.0}));
}

TEST_F(ParticleCacheTest, ARejectionOnLoadShortensItsOwnBlock) {
  auto s = TwoGroups();
  s->SetFrame(0);
  s->Record();
  const Snapshot before = Snap(s->Storage(a_));
  RejectConstraint* c = s->AddReject({0.02});  // block 0, slot 2
  s->PlayBack();
  const ParticleFactory& a = s->Storage(a_);
  ASSERT_EQ(a.cells.size(), 2u);
  ASSERT_EQ(a.cells[0].size(), 4u);
  EXPECT_EQ(a.cells[1].size(), 3u);
  EXPECT_EQ(a.cells[0][2]->position.x, 0.03);  // the next record took the slot
  EXPECT_EQ(a.cells[0][2]->id, before.ids[0][3]);
  EXPECT_EQ(EmptySlots(a), 0);
  EXPECT_GT(c->calls, 0);
}

TEST_F(ParticleCacheTest, ARecordReadInPlaceOfARejectedOneKeepsNothingOfIt) {
  auto s = std::make_unique<CacheScene>(dir_);
  BaseObject* g = s->AddGroup("g");
  s->AddProperty(kScalarPropertyNode, ParticlePropertyId::Density);
  s->Build();
  s->Fill(g, 2, {2});
  // Only the first (rejected) particle carries property 3.
  s->Storage(g).cells[0][1]->DiscardProperties();
  s->SetFrame(0);
  s->Record();
  s->AddReject({0.0});
  s->PlayBack();
  ASSERT_EQ(s->Storage(g).cells[0].size(), 1u);
  EXPECT_FALSE(s->Storage(g).cells[0][0]->HasProperty(ParticlePropertyId::Density));
}

TEST_F(ParticleCacheTest, PlaybackTimeChoosesFileAndFraction) {
  struct Case {
    double scale;
    LONG offset;
    LONG fixed;
    bool reverse;
    LONG frame;
    LONG file;
    double fraction;
  };
  for (LONG f = 0; f <= 10; ++f) Touch(Frame(f).filename());
  const Case cases[] = {
      {0.5, 0, -1, false, 3, 2, 0.5},  // ceil(1.5)
      {1.0, 0, -1, true, 3, 7, 0.0},   // reverse over 0 to 10
      {1.0, 2, -1, false, 3, 5, 0.0},  // offset
      {1.0, 0, 6, false, 3, 6, 0.0},   // fixed frame
      {0.25, 0, -1, false, 2, 1, 0.5},
      {1.0 / 3.0, 0, -1, false, 3, 1, 0.0},
      {1.0, 0, -5, false, 3, 3, 0.0},  // below -1: the document's frame
  };
  CacheScene s(dir_);
  s.AddGroup("g");
  s.Build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    s.Set(kParticleCacheParamTimeScale, GeData(Real(c.scale)));
    s.Set(kCacheParamFrameOffset, GeData(c.offset));
    s.Set(kCacheParamFixedFrame, GeData(c.fixed));
    s.Set(kCacheParamReverse, GeData(LONG(c.reverse)));
    s.SetFrame(c.frame);
    s.Cache()->ReadParameters(0);
    s.Cache()->ResolveLinks(0);
    s.f.scene->SetStage(kStageLoadCache);
    s.Cache()->Prepare(0);
    const ParticleCacheTime t = s.Cache()->PlaybackTime();
    EXPECT_EQ(t.file, c.file);
    EXPECT_NEAR(t.fraction, c.fraction, 1e-12);
  }
}

TEST_F(ParticleCacheTest, AFractionalFrameLoadsHalfwayFromTheOldPosition) {
  auto s = std::make_unique<CacheScene>(dir_);
  BaseObject* g = s->AddGroup("g");
  s->AddProperty(kVectorPropertyNode, ParticlePropertyId::OldPosition);
  s->Build();
  s->Fill(g, 2, {3});
  // The last particle has no old position: it stays where it was stored.
  s->Storage(g).cells[0][2]->DiscardProperties();
  std::vector<Vec3D<double>> stored, old;
  for (const TolumParticle* p : s->Storage(g).cells[0]) {
    stored.push_back(p->position);
    Vec3D<double> o = p->position;
    p->GetVectorIfPresent(ParticlePropertyId::OldPosition, o);
    old.push_back(o);
  }
  s->SetFrame(2);
  s->Record();
  s->Set(kParticleCacheParamTimeScale, GeData(Real(0.5)));
  s->Set(kCacheParamMode, GeData(LONG(0)));
  s->SetFrame(3);
  s->PlayBack();
  ASSERT_EQ(s->Storage(g).cells[0].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Vec3D<double> want = old[i] + (stored[i] - old[i]) * 0.5;
    EXPECT_EQ(s->Storage(g).cells[0][i]->position, want) << i;
  }
  EXPECT_EQ(s->Storage(g).cells[0][2]->position, stored[2]);
}

// The particle's vector `id`; NaN when it has none.
Vec3D<double> VectorOf(const TolumParticle& p, std::int32_t id) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Vec3D<double> v(nan, nan, nan);
  p.GetVectorIfPresent(id, v);
  return v;
}

// The old position (the last substep's) and the position at the frame's start are two values a
// Verlet step reads: the file gives each back as written, and the group whole. A frame played
// between two files moves the particles from where the frame began.
TEST_F(ParticleCacheTest, OldPositionAndFrameStartReadBackAsWritten) {
  using Id = ParticlePropertyId;
  auto s = std::make_unique<CacheScene>(dir_);
  BaseObject* g = s->AddGroup("g");
  s->AddProperty(kVectorPropertyNode, Id::OldPosition);
  s->AddProperty(kVectorPropertyNode, Id::OldPositionFrame);
  s->Build();
  s->Fill(g, 2, {3});
  std::vector<Vec3D<double>> stored, old, start;
  for (TolumParticle* p : s->Storage(g).cells[0]) {
    p->DiscardProperties();
    p->SetVector(p->position - Vec3D<double>(0.1, 1.0 / 3.0, 1e-300), Id::OldPosition);
    p->SetVector(p->position - Vec3D<double>(0.7, 2.0 / 3.0, 0.25), Id::OldPositionFrame);
    stored.push_back(p->position);
    old.push_back(VectorOf(*p, Id::OldPosition));
    start.push_back(VectorOf(*p, Id::OldPositionFrame));
  }
  s->SetFrame(2);
  s->Record();
  EXPECT_TRUE(s->Group(g)->IsHeld(s->Cache()->GetHeldStates()));
  const auto entries = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(s->Storage(g).cells[0].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const TolumParticle* p = s->Storage(g).cells[0][i];
      EXPECT_EQ(VectorOf(*p, Id::OldPosition), old[i]) << i;
      EXPECT_EQ(VectorOf(*p, Id::OldPositionFrame), start[i]) << i;
    }
  };
  s->Fill(g, 2, {1}, 7);
  s->PlayBack();
  entries("played as written");
  EXPECT_TRUE(s->Group(g)->IsHeld(s->Cache()->GetHeldStates()));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s->Storage(g).cells[0][i]->position, stored[i]) << i;

  s->Set(kParticleCacheParamTimeScale, GeData(Real(0.5)));
  s->Set(kCacheParamMode, GeData(LONG(0)));
  s->SetFrame(3);
  s->PlayBack();
  entries("played halfway");
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(s->Storage(g).cells[0][i]->position, start[i] + (stored[i] - start[i]) * 0.5) << i;
}

TEST_F(ParticleCacheTest, TheHostPositionMovesEveryLoadedParticle) {
  auto s = std::make_unique<CacheScene>(dir_);
  BaseObject* g = s->AddGroup("g");
  s->Build();
  s->Fill(g, 2, {2});
  const Vec3D<double> p0 = s->Storage(g).cells[0][0]->position;
  s->SetFrame(0);
  s->Record();
  Matrix m;
  m.off = Vector(1.0, 2.0, 3.0);
  s->cacheOp->SetMg(m);
  s->PlayBack();
  const Vec3D<double> unit = s->f.scene->GetDomain().extentOverSize;
  EXPECT_EQ(s->Cache()->GetLoadOffset(), Vec3D<double>(1.0 * unit.x, 2.0 * unit.y, 3.0 * unit.z));
  EXPECT_EQ(s->Storage(g).cells[0][0]->position, p0 + s->Cache()->GetLoadOffset());
}

TEST_F(ParticleCacheTest, ARecordOfAnotherScaleIsRescaledIntoTheScenes) {
  // Recorded at 1 unit, scale 1 and cells of 0.1; played in the scene of each row.
  struct Case {
    const char* name;
    double domain, scale, cell;
    Vector host;
  };
  const Case cases[] = {
      {"the same scene", 1.0, 1.0, 0.1, Vector()},
      {"scale doubled", 1.0, 2.0, 0.1, Vector()},
      {"domain four times larger", 4.0, 1.0, 0.1, Vector()},
      {"finer cells, the same scale", 1.0, 1.0, 0.05, Vector()},
      {"scale doubled, cache moved", 1.0, 2.0, 0.1, Vector(1.0, 2.0, 3.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = std::make_unique<CacheScene>(dir_);
    BaseObject* g = s->AddGroup("g");
    s->Build();
    s->Fill(g, 2, {3, 2});
    const Snapshot stored = Snap(s->Storage(g));
    const GridSpace recorded = s->Storage(g).GetGrid();
    s->SetFrame(0);
    s->Record();

    s->f.scene->UpdateDomain(c.domain, c.scale, c.cell);
    const GridSpace scene = s->f.scene->GetDomain();
    Matrix m;
    m.off = c.host;
    s->cacheOp->SetMg(m);
    s->PlayBack();
    auto same = [](const GridSpace& a, const GridSpace& b) {
      return a.HasPlacement(b.resolution, b.size, b.cellSize, b.origin);
    };
    const bool rescaled = !same(recorded, scene);
    EXPECT_EQ(rescaled, std::string(c.name) != "the same scene");
    EXPECT_TRUE(same(s->Storage(g).GetGrid(), rescaled ? scene : recorded));
    // Positions and velocities go from the recording's units into the scene's; the cache's own
    // position is in the scene's units already.
    const Vec3D<double> ratio = Mul(recorded.sizeOverExtent, scene.extentOverSize);
    const Vec3D<double> offset = Mul(Vec3D<double>(c.host.x, c.host.y, c.host.z), scene.extentOverSize);
    const Snapshot played = Snap(s->Storage(g));
    ASSERT_EQ(played.ids, stored.ids);
    for (std::size_t b = 0; b < stored.values.size(); ++b)
      for (std::size_t v = 0; v < stored.values[b].size(); ++v) {
        const std::size_t field = v % 11, axis = field % 3;
        if (field > 6) continue;  // properties: none listed, none stored
        double want = stored.values[b][v];
        if (field < 3) want = want * ratio[int(axis)] + offset[int(axis)];
        else if (field < 6) want *= ratio[int(axis)];
        EXPECT_NEAR(played.values[b][v], want, 1e-12) << "block " << b << ", value " << v;
      }
  }
}

TEST_F(ParticleCacheTest, AnEmptyStorageWritesFalseAndStaysUntouchedOnLoad) {
  auto s = TwoGroups();
  s->Storage(b_).DestroyAllParticles();
  s->SetFrame(0);
  s->Record();
  HyperFile r;
  ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(0)), FILEOPEN_READ, FILEDIALOG_NONE));
  ParticleCacheFrameHead head;
  ASSERT_TRUE(ReadParticleCacheFrameHead(&r, std::int64_t(fs::file_size(Frame(0))), 21, 10, head));
  EXPECT_FALSE(head.headers[1].live);
  ASSERT_TRUE(r.ReadChunkStart(nullptr, nullptr));
  ASSERT_TRUE(r.SkipToEndChunk());
  ASSERT_TRUE(r.ReadChunkStart(nullptr, nullptr));
  HYPERFILEVALUE next = HYPERFILEVALUE_NONE;
  ASSERT_TRUE(r.ReadValueHeader(&next));
  EXPECT_EQ(next, HYPERFILEVALUE_END);  // the empty group's chunk holds nothing
  r.Close();
  s->Fill(b_, 2, {2, 2}, 5);
  const Snapshot b = Snap(s->Storage(b_));
  s->PlayBack();
  EXPECT_EQ(Snap(s->Storage(b_)), b);
}

TEST_F(ParticleCacheTest, GroupsAreMatchedByPosition) {
  // Recorded with two groups; played back with three (the third gets nothing) and with one (the
  // second file group is skipped).
  auto s = TwoGroups();
  const Snapshot a = Snap(s->Storage(a_)), b = Snap(s->Storage(b_));
  s->SetFrame(0);
  s->Record();
  BaseObject* c = s->AddGroup("c");
  s->Build();
  s->Fill(c, 2, {3}, 7);
  const Snapshot cBefore = Snap(s->Storage(c));
  s->Fill(a_, 2, {1}, 8);
  s->PlayBack();
  EXPECT_EQ(Snap(s->Storage(a_)), a);
  EXPECT_EQ(Snap(s->Storage(b_)), b);
  EXPECT_EQ(Snap(s->Storage(c)), cBefore);
  EXPECT_FALSE(s->Group(c)->HasState(kStateLoadedFromCache));

  CacheScene one(dir_);
  BaseObject* only = one.AddGroup("only");
  one.Build();
  one.SetFrame(0);
  one.PlayBack();
  EXPECT_EQ(Snap(one.Storage(only)), a);
}

TEST_F(ParticleCacheTest, EntryFlagsPickTheParticleType) {
  const std::pair<LONG, LONG> cases[] = {{2, 2}, {1, 0}, {4, 1}, {8, 3}, {3, 2}, {5, 0}};
  CacheScene s(dir_);
  for (const auto& [flags, type] : cases) s.AddGroup("g", flags);
  s.AddGroup("off", 0);
  s.Build();
  s.Cache()->ReadParameters(0);
  s.Cache()->ResolveLinks(0);
  std::vector<LONG> want;
  for (const auto& c : cases) want.push_back(c.second);
  EXPECT_EQ(s.Cache()->GetParticleTypes(), want);
  EXPECT_EQ(s.Cache()->GetGroups().size(), want.size());
}

TEST_F(ParticleCacheTest, NumberingChoosesTheSavedFile) {
  const std::pair<LONG, LONG> cases[] = {{1, 12}, {0, 2}};
  for (const auto& [numbering, file] : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CacheScene s(dir_);
    BaseObject* g = s.AddGroup("g");
    s.Build();
    s.Fill(g, 2, {1});
    s.Set(kCacheParamNumbering, GeData(numbering));
    s.SetFrame(12, 10);
    s.Record();
    EXPECT_TRUE(fs::exists(Frame(file))) << numbering;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  }
}

TEST_F(ParticleCacheTest, ModesChooseWhatIsReadAndWritten) {
  struct Case {
    LONG mode;
    bool writes;
    bool reads;
  };
  for (const Case& c : {Case{0, false, true}, Case{1, true, false}, Case{2, true, true}}) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = TwoGroups();
    s->Set(kCacheParamMode, GeData(c.mode));
    s->SetFrame(0);
    s->Record();
    EXPECT_EQ(fs::exists(Frame(0)), c.writes);
    // A frame to read, from a recording run.
    s->Set(kCacheParamMode, GeData(LONG(2)));
    s->SetFrame(1);
    s->Record();
    s->Set(kCacheParamMode, GeData(c.mode));
    s->Fill(a_, 2, {2}, 9);
    const Snapshot before = Snap(s->Storage(a_));
    s->PlayBack();
    EXPECT_EQ(Slots(s->Storage(a_)), c.reads ? 8 : 2);
    EXPECT_EQ(Snap(s->Storage(a_)) == before, !c.reads);
    EXPECT_EQ(s->Group(a_)->HasState(kStateLoadedFromCache), c.reads);
  }
}

TEST_F(ParticleCacheTest, Mode2RecordsAndPlaysBack) {
  auto s = TwoGroups();
  s->Set(kCacheParamMode, GeData(LONG(2)));
  // Every property stored and bounds as a load leaves them, so that the played state is the recorded one.
  s->AddProperty(kVectorPropertyNode, ParticlePropertyId::OldPosition);
  s->Build();
  s->Storage(a_).UpdateBounds();
  s->Storage(b_).UpdateBounds();
  const Snapshot a = Snap(s->Storage(a_));
  s->SetFrame(5);
  s->Record();
  ASSERT_TRUE(fs::exists(Frame(5)));
  s->Fill(a_, 2, {9});
  s->PlayBack();
  EXPECT_EQ(Snap(s->Storage(a_)), a);
  // Stage 17 of a played frame clears the marks and leaves the file as it is, whatever the stages
  // after the load did.
  const std::string bytes = Bytes(Frame(5));
  s->Storage(a_).cells[0][0]->velocity.x += 1.0;
  s->Run(kStageSaveCache);
  EXPECT_FALSE(s->Group(a_)->HasState(kStateLoadedFromCache));
  EXPECT_FALSE(s->Group(a_)->IsTypeFromCache(2));
  EXPECT_EQ(Bytes(Frame(5)), bytes);
}

// Recording and playing, a frame played from another frame's file is still saved under its own:
// frames 0 to 3 (document frames from `start` on), each frame's particles new, leave the files listed.
TEST_F(ParticleCacheTest, Mode2SavesEveryFramePlayedFromAnotherFile) {
  struct Case {
    const char* what;
    LONG param;
    GeData value;
    LONG start;
    std::vector<LONG> files;
  };
  const Case cases[] = {
      {"offset -1", kCacheParamFrameOffset, GeData(LONG(-1)), 0, {0, 1, 2, 3}},
      {"time scale 0.5", kParticleCacheParamTimeScale, GeData(Real(0.5)), 0, {0, 1, 2, 3}},
      {"fixed frame 0", kCacheParamFixedFrame, GeData(LONG(0)), 0, {0, 1, 2, 3}},
      {"numbering 1", kCacheParamNumbering, GeData(LONG(1)), 2, {2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    CacheScene s(dir_);
    BaseObject* g = s.AddGroup("g");
    s.Set(c.param, c.value);
    s.Build();
    int played = 0;
    for (LONG frame = c.start; frame < c.start + 4; ++frame) {
      s.SetFrame(frame, c.start);
      s.Fill(g, 2, {3}, std::uint32_t(frame + 1));
      s.PlayBack();
      played += s.Group(g)->HasState(kStateLoadedFromCache);
      s.Run(kStageSaveCache);
    }
    EXPECT_GT(played, 0);
    std::vector<LONG> files;
    for (const auto& e : fs::directory_iterator(dir_))
      files.push_back(LONG(std::stol(e.path().stem().string().substr(5))));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
  }
}

// A file that holds fewer groups than the cache links plays those and is saved again with all of
// them; one that holds every linked group is left as it is.
TEST_F(ParticleCacheTest, Mode2SavesAPlayedFrameMissingALinkedGroup) {
  {
    CacheScene one(dir_);
    BaseObject* g = one.AddGroup("a");
    one.Build();
    one.Fill(g, 2, {5, 3}, 1);
    one.SetFrame(0);
    one.Record();
  }
  auto s = TwoGroups();
  s->SetFrame(0);
  s->PlayBack();
  ASSERT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache));
  ASSERT_FALSE(s->Group(b_)->HasState(kStateLoadedFromCache));
  s->Run(kStageSaveCache);
  ParticleCacheFrameHead head;
  ASSERT_TRUE(Head(Frame(0), kParticleCacheFormatVersioned, head));
  EXPECT_EQ(head.groupCount, 2);
  ASSERT_EQ(head.headers.size(), 2u);
  EXPECT_EQ(head.headers[0].Total(), 8);
  EXPECT_EQ(head.headers[1].Total(), 4);
  const std::string bytes = Bytes(Frame(0));
  s->Fill(b_, 2, {6}, 5);
  s->PlayBack();
  s->Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(0)), bytes);
}

TEST_F(ParticleCacheTest, TheScanReportsTheVersionedFramesSlotTotals) {
  auto s = TwoGroups();
  s->SetFrame(3);
  s->Record();
  ParticleCacheScanResult r = ScanParticleCacheFolder(*s->Cache());
  EXPECT_EQ(r.found, 0);  // no frame 0
  s->SetFrame(0);
  s->Record();
  r = ScanParticleCacheFolder(*s->Cache());
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(r.groupCount, 2);
  EXPECT_EQ(r.perGroup, (std::vector<std::int32_t>{8, 4}));
  EXPECT_EQ(r.total, 12);
}

TEST_F(ParticleCacheTest, AFailedWriteNamesTheFile) {
  auto s = TwoGroups();
  fs::create_directories(Frame(0));  // a folder where the file would go
  s->Set(kCacheParamMode, GeData(LONG(1)));
  s->SetFrame(0);
  hostimpl::ClearLogs();
  s->Record();
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Frame(0).string()), std::string::npos);
}

// ---- damaged files

class ParticleCacheFileTest : public ParticleCacheTest {
 protected:
  void SetUp() override {
    ParticleCacheTest::SetUp();
    s_ = TwoGroups();
    s_->SetFrame(0);
    s_->Record();
    good_ = Bytes(Frame(0));
  }
  // Loads `bytes` as frame 0 into groups that held particles; checks what every load must keep.
  void LoadChecked(const std::string& bytes) {
    Put(Frame(0), bytes);
    s_->Fill(a_, 2, {2});
    s_->Fill(b_, 2, {3});
    s_->PlayBack();
    for (BaseObject* g : {a_, b_}) {
      const ParticleFactory& st = s_->Storage(g);
      EXPECT_EQ(EmptySlots(st), 0);
      // Nothing sized beyond what the file could hold.
      EXPECT_LE(Slots(st) * 40, std::int64_t(bytes.size()) + 200);
      for (std::int32_t free : st.freeSlots) EXPECT_EQ(free, 0);
    }
  }
  std::unique_ptr<CacheScene> s_;
  std::string good_;
};

TEST_F(ParticleCacheFileTest, EveryTruncationLoadsAPrefixOrNothing) {
  // Straight from memory: the same reader as a file load, without a file per length.
  const Snapshot whole = Snap(s_->Storage(a_));
  ParticleFactory& a = s_->Storage(a_);
  ParticleFactory& b = s_->Storage(b_);
  for (std::size_t n = 0; n <= good_.size(); ++n) {
    SCOPED_TRACE(n);
    s_->Fill(a_, 2, {2});
    s_->Fill(b_, 2, {3});
    HyperFile r;
    const bool opened = r.OpenMemoryRead(kCacheFileIdent, good_.data(), LLONG(n));
    const bool ok = opened && ReadParticleCacheFrame(&r, std::int64_t(n), kParticleCacheFormatVersioned, {&a, &b},
                                                     ParticleCacheLoadOptions());
    EXPECT_EQ(ok, n == good_.size());
    for (const ParticleFactory* st : {&a, &b}) {
      EXPECT_EQ(EmptySlots(*st), 0);
      EXPECT_LE(Slots(*st) * 40, std::int64_t(n) + 200);
    }
    // Whatever group a holds is a prefix of its blocks.
    const Snapshot got = Snap(a);
    if (got.ids.size() == whole.ids.size()) {
      for (std::size_t c = 0; c < got.ids.size(); ++c)
        EXPECT_TRUE(std::equal(got.ids[c].begin(), got.ids[c].end(), whole.ids[c].begin()));
    }
  }
  EXPECT_EQ(Snap(a), whole);
}

TEST_F(ParticleCacheFileTest, InflatedAndNegativeCountsFailBeforeSizing) {
  // Byte offsets: stream header 12, version 5, domain record, then G.
  HyperFile w;
  w.OpenMemoryWrite(kCacheFileIdent);
  const std::size_t head = w.GetMemory().size();
  WriteGridSpaceRecord(GridSpace(), &w);
  const std::size_t g = 12 + 5 + (w.GetMemory().size() - head);
  // G, live, B, slots of block 0 in header 0.
  const std::size_t offG = g + 1, offB = g + 5 + 2 + 1, offSlot = offB + 5;
  struct Case {
    const char* what;
    std::size_t at;
    LONG value;
  };
  const Case cases[] = {
      {"G huge", offG, 0x7fffffff}, {"G negative", offG, -1},  {"B huge", offB, 0x7fffffff},
      {"B negative", offB, -3},      {"slots huge", offSlot, 0x7fffffff}, {"slots negative", offSlot, -1},
      {"slots inflated", offSlot, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good_;
    std::memcpy(&bytes[c.at], &c.value, 4);
    const Snapshot before = [&] {
      s_->Fill(a_, 2, {2});
      return Snap(s_->Storage(a_));
    }();
    LoadChecked(bytes);
    // The head failed: not ready, no group marked, nothing changed.
    EXPECT_FALSE(s_->Group(a_)->HasState(kStateLoadedFromCache));
    EXPECT_EQ(Slots(s_->Storage(a_)), 2);
  }
}

TEST_F(ParticleCacheFileTest, SeededMutantsNeverLeaveEmptySlots) {
  const std::vector<std::string> corpus = {good_};
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 600; ++i) {
    if (only >= 0 && i != only) continue;
    SCOPED_TRACE(i);
    LoadChecked(hostkit::Mutant(corpus, 0x9a57, i));
  }
}

}  // namespace

namespace {

// ---- Refused frames, in the cache's own format and in interchange files

class RefusedParticleFrames : public ParticleCacheTest {
 protected:
  struct Format {
    LONG id;
    const char* ext;
    LONG compression;
  };
  static constexpr Format kFormats[] = {{kParticleCacheFormatVersioned, "cache", 0}, {2, "bgeo", 1}, {1, "prt", 0}};

  // Plays frame 0 (holding `bytes`) in `mode` into groups filled anew: nothing may be played or
  // changed, and one line names the file.
  void ExpectRefused(CacheScene& s, const Format& f, const std::string& bytes, LONG mode, const std::string& what) {
    SCOPED_TRACE(what + (mode == 2 ? ", recording" : ", playing"));
    Put(Frame(0, f.ext), bytes);
    s.Set(kCacheParamMode, GeData(mode));
    s.Fill(a_, 2, {2}, 9);
    const Snapshot before = Snap(s.Storage(a_));
    hostimpl::ClearLogs();
    s.PlayBack();
    s.Run(kStageEmitters);  // a second substep
    EXPECT_FALSE(s.Group(a_)->HasState(kStateLoadedFromCache));
    EXPECT_FALSE(s.Group(a_)->IsTypeFromCache(2));
    EXPECT_EQ(Snap(s.Storage(a_)), before);
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Cache File " + Frame(0, f.ext).string() + " is damaged: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(mode == kCacheModePlayBack ? "not played" : "simulated"), std::string::npos) << lines[0];
  }
};

TEST_F(RefusedParticleFrames, DamagedFilesAndValuesThatAreNotFiniteAreNeverPlayed) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Damage {
    const char* what;
    std::function<void(TolumParticle&)> value;  // null: the good file cut short
  };
  const Damage damages[] = {
      {"cut short", nullptr},
      {"a position NaN", [&](TolumParticle& p) { p.position.y = nan; }},
      {"a velocity infinite", [&](TolumParticle& p) { p.velocity.z = -inf; }},
      {"a property NaN", [&](TolumParticle& p) { p.SetScalar(nan, ParticlePropertyId::Density); }},
      {"a huge position beyond 32-bit floats", [&](TolumParticle& p) { p.position.x = 1e300; }},
  };
  for (const Format& f : kFormats)
    for (const Damage& d : damages) {
      const std::string what = std::string(f.ext) + ": " + d.what;
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      auto s = TwoGroupScene(dir_, f.id, a_, b_, f.compression);
      if (d.value) d.value(*s->Storage(a_).cells[0][1]);
      s->Set(kCacheParamMode, GeData(LONG(1)));
      s->SetFrame(0);
      s->Record();
      std::string bytes = Bytes(Frame(0, f.ext));
      // A double beyond float range is infinite in an interchange file, and fine in the own format.
      if (std::string(d.what).find("huge") != std::string::npos && f.id == kParticleCacheFormatVersioned) continue;
      if (!d.value) bytes.resize(bytes.size() * 2 / 3);
      ExpectRefused(*s, f, bytes, kCacheModePlayBack, what);
      ExpectRefused(*s, f, bytes, 2, what);
      // Recording and playing, the frame is then recorded from what the groups hold.
      s->Run(kStageSaveCache);
      EXPECT_NE(Bytes(Frame(0, f.ext)), bytes) << what;
      s->PlayBack();
      EXPECT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache)) << what;
      // An interchange file holds both groups and plays into the first.
      EXPECT_EQ(Slots(s->Storage(a_)), f.id == kParticleCacheFormatVersioned ? 2 : 6) << what;
    }
}

// The file changed between stage 0 and the load: said once, no further substep loads, and the frame
// is not written over with what the groups hold (a first frame's empty groups, say).
TEST_F(RefusedParticleFrames, ALoadThatFailsAfterStage0WritesNothing) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.ext);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto s = TwoGroupScene(dir_, f.id, a_, b_, f.compression);
    s->SetFrame(0);
    s->Record();
    const std::string good = Bytes(Frame(0, f.ext));
    const std::string cut = good.substr(0, good.size() / 2);
    s->Storage(a_).DestroyAllParticles();
    s->Storage(b_).DestroyAllParticles();
    hostimpl::ClearLogs();
    s->Run(kStageLoadCache);
    Put(Frame(0, f.ext), cut);
    s->Run(kStageEmitters);
    s->Run(kStageEmitters);
    s->Run(kStageSaveCache);
    EXPECT_EQ(Bytes(Frame(0, f.ext)), cut);
    EXPECT_EQ(hostimpl::ConsoleLines().size(), 1u);
  }
}

TEST_F(RefusedParticleFrames, AMissingFrameIsAnErrorOnlyWhenPlayingOnly) {
  for (const Format& f : kFormats) {
    auto s = TwoGroupScene(dir_, f.id, a_, b_, f.compression);
    for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
      s->Set(kCacheParamMode, GeData(mode));
      s->SetFrame(7);
      hostimpl::ClearLogs();
      s->PlayBack();
      const std::vector<std::string> want =
          mode == kCacheModePlayBack ? std::vector<std::string>{"Cache File " + Frame(7, f.ext).string() + " could not be found!"}
                                     : std::vector<std::string>{};
      EXPECT_EQ(hostimpl::ConsoleLines(), want) << f.ext << " mode " << mode;
    }
  }
}

}  // namespace

namespace {

// Seeded extreme numbers (huge, tiny, NaN, infinite, integers at their limits) anywhere in a frame:
// the frame plays whole with finite values only, or it is refused with one line and nothing of it
// reaches the groups.
TEST_F(ParticleCacheFileTest, SeededExtremeValuesPlayFiniteOrAreRefusedWithOneLine) {
  ASSERT_GT(cache_test::TypedValues(good_).size(), 200u);
  const int only = hostkit::MutantToReproduce();
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (only >= 0 && i != only) continue;
    SCOPED_TRACE(i);
    Put(Frame(0), cache_test::WithExtremeValues(good_, std::uint32_t(0x51e7 + i)));
    s_->Fill(a_, 2, {2});
    const Snapshot before = Snap(s_->Storage(a_));
    hostimpl::ClearLogs();
    s_->PlayBack();
    const std::size_t lines = hostimpl::ConsoleLines().size();
    EXPECT_LE(lines, 1u);
    if (!s_->Group(a_)->HasState(kStateLoadedFromCache)) {
      // Refused, or a file of no groups.
      refused += int(lines);
      EXPECT_EQ(Snap(s_->Storage(a_)), before);
      continue;
    }
    EXPECT_EQ(lines, 0u);
    for (BaseObject* g : {a_, b_}) {
      EXPECT_EQ(EmptySlots(s_->Storage(g)), 0);
      for (const ParticleCell& cell : s_->Storage(g).cells)
        for (const TolumParticle* p : cell) {
          for (int a = 0; a < 3; ++a) EXPECT_TRUE(std::isfinite(p->position[a]) && std::isfinite(p->velocity[a]));
          EXPECT_TRUE(std::isfinite(p->GetScalar(0.0, ParticlePropertyId::Density)));
        }
    }
  }
  if (only < 0) {
    EXPECT_GT(refused, 100);
  }
}

}  // namespace
