// The mesh cache: its frame files, the loads into the meshers' output objects, the folder scan and
// hostile files.
#include "caches/mesh_cacher.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>

#include "caches/cache_test_folder.h"
#include "caches/cache_test_stages.h"
#include "hostkit/mutation.h"
#include "surfacing/implicit_mesher.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kCacheNode = 1300100;
constexpr LONG kMesherNode = 1300033;

const EngineClassRow kRows[] = {
    {kCacheNode, MakeEngineObject<MeshCacher>},
    {kMesherNode, MakeEngineObject<ImplicitMesher>},
};

// A polygon object of `polygons` triangles over `points` points, seeded values; with `normals` a
// normal tag whose words are all distinct.
PolygonObject* MakeMesh(LONG polygons, LONG points, bool normals, int seed = 1) {
  PolygonObject* op = PolygonObject::Alloc(points, polygons);
  Vector* v = op->GetPointW();
  for (LONG i = 0; i < points; ++i) v[i] = Vector(i * 0.5 + seed, -i * 0.25, seed * 0.125 + i);
  CPolygon* p = op->GetPolygonW();
  for (LONG i = 0; i < polygons; ++i)
    p[i] = CPolygon((i + seed) % points, (i + 1) % points, (i + 2) % points);
  if (normals) {
    NormalTag* tag = NormalTag::Alloc(polygons);
    auto* w = static_cast<SWORD*>(tag->GetDataAddressW());
    for (LONG i = 0; i < polygons * 12; ++i) w[i] = SWORD(i * 7 - 3000 + seed);
    op->InsertTag(tag);
  }
  return op;
}

// Points, polygons and normal words of an object, to compare.
struct MeshData {
  std::vector<double> points;
  std::vector<LONG> corners;
  std::vector<SWORD> normals;
  bool hasTag = false;
  bool operator==(const MeshData&) const = default;
};

MeshData Data(const BaseObject* op) {
  MeshData d;
  const auto* poly = dynamic_cast<const PolygonObject*>(op);
  if (!poly) return d;
  for (LONG i = 0; i < poly->GetPointCount(); ++i)
    for (double x : {poly->GetPointR()[i].x, poly->GetPointR()[i].y, poly->GetPointR()[i].z}) d.points.push_back(x);
  for (LONG i = 0; i < poly->GetPolygonCount(); ++i) {
    const CPolygon& c = poly->GetPolygonR()[i];
    d.corners.insert(d.corners.end(), {c.a, c.b, c.c, c.d});
  }
  if (const auto* tag = static_cast<const NormalTag*>(poly->GetTag(Tnormal))) {
    d.hasTag = true;
    const auto* w = static_cast<const SWORD*>(tag->GetDataAddressR());
    d.normals.assign(w, w + std::size_t(tag->GetDataCount()) * 12);
  }
  return d;
}

class MeshCacheTest : public cache_test::FolderTest {
 protected:
  void SetUp() override {
    FolderTest::SetUp();
    for (LONG id : {kCacheNode, kMesherNode}) scene_fixture::RegisterNodeType(id);
    f_ = std::make_unique<scene_fixture::SceneFixture>();
    factory_ = std::make_unique<EngineFactory>(kRows);
    f_->scene->SetFactory(factory_.get());
    f_->scene->UpdateDomain(1.0, 1.0, 0.1);
    f_->scene->GetFrameController().SetDocument(f_->doc.doc());
    cacheOp_ = f_->AddNode(kCacheNode, "cache");
    Set(kCacheParamFolderChoice, GeData(LONG(1)));
    Set(kCacheParamFolder, GeData(String(dir_.string())));
    Set(kCacheParamName, GeData(String("surface")));
    Set(kCacheParamMode, GeData(LONG(2)));
    for (const char* name : {"first", "second"}) {
      BaseObject* op = f_->AddNode(kMesherNode, name);
      hostkit::AddToList(cacheOp_, kCacheParamObjects, op, 1);
      mesherOps_.push_back(op);
    }
    f_->Sync();
  }
  void TearDown() override {
    f_.reset();
    FolderTest::TearDown();
  }
  void Set(LONG id, const GeData& value) { hostkit::SetParam(cacheOp_, id, value); }
  MeshCacher* Cache() const { return dynamic_cast<MeshCacher*>(f_->Obj(cacheOp_)); }
  ImplicitMesher* Mesher(int i) const { return dynamic_cast<ImplicitMesher*>(f_->Obj(mesherOps_[std::size_t(i)])); }
  // Output object of mesher i, replacing what it held.
  void SetOutput(int i, BaseObject* op) {
    BaseObject*& ref = Mesher(i)->GetOutputObjectRef();
    if (ref) BaseObject::Free(ref);
    ref = op;
  }
  void Run(LONG stage) { cache_test::RunStage(*f_->scene, Cache(), stage); }
  void Record(LONG frame) {
    cache_test::SetFrame(*f_, frame);
    Run(kStageLoadCache);
    Run(kStageSaveCache);
  }
  void Load(LONG frame) {
    cache_test::SetFrame(*f_, frame);
    Run(kStageLoadCache);
    Run(kStageMeshing);
  }
  fs::path Frame(LONG frame) const {
    char name[64];
    std::snprintf(name, sizeof name, "surface%05d.mcache", frame);
    return dir_ / name;
  }
  std::string Bytes(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Loaded(int i) const { return Mesher(i)->HasState(kStateLoadedFromCache); }
  // A frame file that holds only the first mesher's chunk.
  void WriteFirstMesherOnly(LONG frame) {
    HyperFile w;
    ASSERT_TRUE(w.Open(kCacheFileIdent, Filename(Frame(frame)), FILEOPEN_WRITE, FILEDIALOG_NONE));
    ASSERT_TRUE(WriteMeshCacheFrame(&w, {Mesher(0)->GetOutputObjectRef()}));
    ASSERT_TRUE(w.Close());
  }

  std::unique_ptr<scene_fixture::SceneFixture> f_;
  std::unique_ptr<EngineFactory> factory_;
  BaseObject* cacheOp_ = nullptr;
  std::vector<BaseObject*> mesherOps_;
};

TEST_F(MeshCacheTest, EngineClassFacts) {
  MeshCacher* c = Cache();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetTypeId(), 61);
  EXPECT_EQ(c->GetCategory(), 8);
  ULONG mask = 0;
  c->GetDataFlags(mask);
  EXPECT_EQ(mask, 0x1000u);
  EXPECT_TRUE(c->IsSerial());
  EXPECT_FALSE(c->IsIterative());
  for (LONG stage : {kStageLoadCache, kStageSaveCache, kStageMeshing}) EXPECT_TRUE(c->RunsInStage(stage)) << stage;
  EXPECT_FALSE(c->RunsInStage(kStageEmitters));
  c->ReadParameters(0);
  c->ResolveLinks(0);
  ASSERT_EQ(c->GetMeshers().size(), 2u);
  EXPECT_EQ(c->GetMeshers()[0], Mesher(0));
  // Its own meshers go first in the meshing stage; other objects by priority.
  EXPECT_FALSE(c->RunsBefore(*Mesher(0)));
  EXPECT_FALSE(Mesher(0)->RunsBefore(*c));
}

// The bytes of a frame, value by value.
TEST_F(MeshCacheTest, FrameLayoutOfAnEmptyAndATwoTriangleMesher) {
  SetOutput(0, PolygonObject::Alloc(0, 0));
  SetOutput(1, MakeMesh(2, 4, false));
  Record(3);
  HyperFile r;
  ASSERT_TRUE(r.Open(kCacheFileIdent, Filename(Frame(3)), FILEOPEN_READ, FILEDIALOG_NONE));
  LONG n = 0, id = 0, level = 0, v = 0;
  Bool b = TRUE;
  ASSERT_TRUE(r.ReadLong(&n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE(r.ReadChunkStart(&id, &level));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(level, 0);
  ASSERT_TRUE(r.ReadBool(&b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(r.ReadChunkEnd());
  ASSERT_TRUE(r.ReadChunkStart(&id, &level));
  ASSERT_TRUE(r.ReadBool(&b));
  EXPECT_TRUE(b);
  ASSERT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 4);
  const MeshData want = Data(Mesher(1)->GetOutputObjectRef());
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(r.ReadLong(&v));
    EXPECT_EQ(v, want.corners[std::size_t(i)]);
  }
  for (int i = 0; i < 4; ++i) {
    Vector p;
    ASSERT_TRUE(r.ReadVector(&p));
    EXPECT_EQ(p.x, want.points[std::size_t(3 * i)]);
  }
  ASSERT_TRUE(r.ReadBool(&b));
  EXPECT_FALSE(b);
  ASSERT_TRUE(r.ReadChunkEnd());
  LONG more = 0;
  EXPECT_FALSE(r.ReadLong(&more));
}

TEST_F(MeshCacheTest, LoadGivesANewObjectWithExactlyTheStoredMesh) {
  SetOutput(0, MakeMesh(5, 6, true, 1));
  SetOutput(1, MakeMesh(3, 3, false, 2));
  const MeshData first = Data(Mesher(0)->GetOutputObjectRef()), second = Data(Mesher(1)->GetOutputObjectRef());
  Record(0);
  // Objects of other counts in the meshers now.
  SetOutput(0, MakeMesh(1, 3, false, 9));
  Load(0);
  EXPECT_TRUE(Loaded(0));
  EXPECT_TRUE(Loaded(1));
  EXPECT_EQ(Data(Mesher(0)->GetOutputObjectRef()), first);
  EXPECT_TRUE(first.hasTag);
  EXPECT_EQ(Data(Mesher(1)->GetOutputObjectRef()), second);
}

TEST_F(MeshCacheTest, RecordModeLoadsNothingAndPlayBackWritesNothing) {
  SetOutput(0, MakeMesh(2, 4, false));
  SetOutput(1, MakeMesh(2, 4, false));
  Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack)));
  Record(1);
  EXPECT_FALSE(fs::exists(Frame(1)));
  Set(kCacheParamMode, GeData(LONG(kCacheModeRecord)));
  Record(1);
  ASSERT_TRUE(fs::exists(Frame(1)));
  SetOutput(0, nullptr);
  Load(1);
  EXPECT_EQ(Mesher(0)->GetOutputObjectRef(), nullptr);
  EXPECT_FALSE(Loaded(0));
}

// Mode both: a frame whose file plays is that file, and stage 17 leaves it as it is, even when
// no meshing stage ran in between; a frame without a file is recorded.
TEST_F(MeshCacheTest, APlayedFrameIsNotWrittenAgain) {
  SetOutput(0, MakeMesh(2, 4, false, 1));
  SetOutput(1, MakeMesh(3, 3, false, 2));
  Record(1);
  const std::string bytes = Bytes(Frame(1));
  Load(1);
  ASSERT_TRUE(Loaded(0) && Loaded(1));
  SetOutput(0, MakeMesh(1, 3, false, 9));  // what a later stage did
  Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(1)), bytes);
  Record(1);
  EXPECT_EQ(Bytes(Frame(1)), bytes);
  Record(2);
  EXPECT_TRUE(fs::exists(Frame(2)));
}

// Recording and playing, a frame played from another frame's file, or from a file without a
// mesher the cache links, is saved; a frame played whole from its own file is not.
TEST_F(MeshCacheTest, APlayedFrameIsSavedWhenItsFileIsAnotherOrMissesAMesher) {
  SetOutput(0, MakeMesh(2, 4, false, 1));
  SetOutput(1, MakeMesh(3, 3, false, 2));
  Record(0);
  Set(kCacheParamFrameOffset, GeData(LONG(-1)));
  Load(1);
  ASSERT_TRUE(Loaded(0) && Loaded(1));
  Run(kStageSaveCache);
  ASSERT_TRUE(fs::exists(Frame(1)));
  EXPECT_EQ(Bytes(Frame(1)), Bytes(Frame(0)));
  // Frame 2 holds only the first mesher's chunk: the second meshes, and the frame is saved whole.
  Set(kCacheParamFrameOffset, GeData(LONG(0)));
  ASSERT_NO_FATAL_FAILURE(WriteFirstMesherOnly(2));
  Load(2);
  ASSERT_TRUE(Loaded(0));
  ASSERT_FALSE(Loaded(1));
  SetOutput(1, MakeMesh(3, 3, false, 2));
  Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(2)), Bytes(Frame(0)));
}

// A missing file, or one that ends before a mesher's chunk, leaves those meshers meshing again.
TEST_F(MeshCacheTest, MeshersTheLoadDoesNotReachMeshAgain) {
  SetOutput(0, MakeMesh(2, 4, false, 1));
  SetOutput(1, MakeMesh(2, 4, false, 2));
  Record(0);
  Load(0);
  ASSERT_TRUE(Loaded(0) && Loaded(1));
  // The meshers run before the load in the meshing stage: a frame with a file keeps the bits
  // for them, one without clears them at its start already.
  cache_test::SetFrame(*f_, 0);
  Run(kStageLoadCache);
  EXPECT_TRUE(Loaded(0) && Loaded(1));
  cache_test::SetFrame(*f_, 1);  // no file
  Run(kStageLoadCache);
  EXPECT_FALSE(Loaded(0));
  EXPECT_FALSE(Loaded(1));
  Load(0);
  ASSERT_TRUE(Loaded(0) && Loaded(1));
  Load(1);
  EXPECT_FALSE(Loaded(0));
  EXPECT_FALSE(Loaded(1));
  // Frame 2 holds only the first mesher's chunk.
  Load(0);
  const MeshData first = Data(Mesher(0)->GetOutputObjectRef());
  ASSERT_NO_FATAL_FAILURE(WriteFirstMesherOnly(2));
  Load(2);
  EXPECT_TRUE(Loaded(0));
  EXPECT_EQ(Data(Mesher(0)->GetOutputObjectRef()), first);
  EXPECT_FALSE(Loaded(1));
}

TEST_F(MeshCacheTest, FailedWritePrintsOneLineNamingTheFile) {
  SetOutput(0, MakeMesh(2, 4, false));
  fs::create_directories(Frame(4));  // a folder where the file would go
  hostimpl::ClearLogs();
  Record(4);
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Frame(4).string()), std::string::npos) << lines[0];
}

TEST_F(MeshCacheTest, ScanReportsTheLargestCountsAndTheMesherCount) {
  SetOutput(0, MakeMesh(100, 60, false));
  SetOutput(1, MakeMesh(300, 40, true));
  Record(0);
  Cache()->ReadParameters(0);
  cache_test::SetFrame(*f_, 0);
  Run(kStageLoadCache);
  struct Case {
    LONG format;
    MeshCacheScanResult want;
  } cases[] = {{0, {1, 300, 60, 2}}, {1, {1, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Set(kCacheParamFormat, GeData(c.format));
    Cache()->ReadParameters(0);
    const MeshCacheScanResult got = ScanMeshCacheFolder(*Cache());
    EXPECT_EQ(got.found, c.want.found);
    EXPECT_EQ(got.maxPolygons, c.want.maxPolygons);
    EXPECT_EQ(got.maxPoints, c.want.maxPoints);
    EXPECT_EQ(got.meshers, c.want.meshers);
  }
  fs::remove(Frame(0));
  Set(kCacheParamFormat, GeData(LONG(0)));
  Cache()->ReadParameters(0);
  EXPECT_EQ(ScanMeshCacheFolder(*Cache()).found, 0);
}

// Meshes of several runs of polygons: the stream holds each value as its own typed value, and a
// corner outside the points fails the load in any run.
TEST(MeshCacheStream, LongMeshesKeepTheValueByValueLayoutAndLoadWhole) {
  const LONG points = 700;
  for (LONG polygons : {1, 1023, 1024, 1025, 2500}) {
    SCOPED_TRACE(polygons);
    std::unique_ptr<PolygonObject, void (*)(PolygonObject*)> mesh(MakeMesh(polygons, points, true, 3),
                                                                 [](PolygonObject* op) { BaseObject* b = op; BaseObject::Free(b); });
    HyperFile w, single;
    ASSERT_TRUE(w.OpenMemoryWrite(kCacheFileIdent) && single.OpenMemoryWrite(kCacheFileIdent));
    ASSERT_TRUE(WriteMesh(&w, *mesh, true));
    const MeshData d = Data(mesh.get());
    single.WriteLong(polygons);
    single.WriteLong(points);
    for (LONG c : d.corners) single.WriteLong(c);
    for (LONG i = 0; i < points; ++i) single.WriteVector(mesh->GetPointR()[i]);
    single.WriteBool(TRUE);
    single.WriteLong(polygons);
    for (SWORD word : d.normals) single.WriteWord(word);
    ASSERT_EQ(w.GetMemory(), single.GetMemory());

    const std::vector<UCHAR>& bytes = w.GetMemory();
    const std::size_t firstCorner = 12 + 5 + 5 + 1;
    for (LONG bad : {LONG(-1), polygons / 2, polygons - 1}) {
      SCOPED_TRACE(bad);
      std::vector<UCHAR> b = bytes;
      const LONG corner = bad < 0 ? 0 : 4 * bad + 3;
      const LONG outside = bad < 0 ? 0 : points;
      if (bad >= 0) std::memcpy(&b[firstCorner + 5 * std::size_t(corner)], &outside, 4);
      HyperFile r;
      ASSERT_TRUE(r.OpenMemoryRead(kCacheFileIdent, b.data(), LLONG(b.size())));
      BaseObject* loaded = nullptr;
      MeshCacheCounts counts;
      std::int64_t left = std::int64_t(b.size()) - 12;
      EXPECT_EQ(ReadMesh(&r, loaded, counts, left), bad < 0);
      if (bad < 0) {
        EXPECT_EQ(Data(loaded), d);
      }
      if (loaded) BaseObject::Free(loaded);
    }
  }
}

// ---- Hostile files

class MeshCacheFileTest : public MeshCacheTest {
 protected:
  void SetUp() override {
    MeshCacheTest::SetUp();
    SetOutput(0, MakeMesh(6, 5, true, 1));
    SetOutput(1, MakeMesh(4, 4, false, 2));
    whole_ = {Data(Mesher(0)->GetOutputObjectRef()), Data(Mesher(1)->GetOutputObjectRef())};
    HyperFile w;
    w.OpenMemoryWrite(kCacheFileIdent);
    ASSERT_TRUE(WriteMeshCacheFrame(&w, {Mesher(0)->GetOutputObjectRef(), Mesher(1)->GetOutputObjectRef()}));
    good_.assign(w.GetMemory().begin(), w.GetMemory().end());
  }
  // Loads `bytes`; each mesher then holds its whole mesh with bit 0x20, or (bit clear) no object
  // read from the file. Nothing allocated beyond what the bytes can hold.
  bool LoadChecked(const std::string& bytes) {
    HyperFile r;
    const bool opened = r.OpenMemoryRead(kCacheFileIdent, bytes.data(), LLONG(bytes.size()));
    for (int i = 0; i < 2; ++i) {
      SetOutput(i, nullptr);
      // Set as a previous load leaves it: the read must clear it wherever it does not load.
      Mesher(i)->SetState(kStateLoadedFromCache, opened);
    }
    const bool ok = opened && ReadMeshCacheFrame(&r, std::int64_t(bytes.size()), {Mesher(0), Mesher(1)});
    for (int i = 0; i < 2; ++i) {
      const auto* poly = dynamic_cast<const PolygonObject*>(Mesher(i)->GetOutputObjectRef());
      if (poly) {
        EXPECT_LE(std::int64_t(poly->GetPointCount()) * 25 + std::int64_t(poly->GetPolygonCount()) * 20,
                  std::int64_t(bytes.size()));
      }
      if (Loaded(i)) {
        EXPECT_NE(poly, nullptr);
        // A mutant may change values, never the shape of what is kept: every corner names a point.
        for (LONG j = 0; poly && j < poly->GetPolygonCount(); ++j) {
          const CPolygon& c = poly->GetPolygonR()[j];
          for (LONG k : {c.a, c.b, c.c, c.d}) EXPECT_TRUE(k >= 0 && k < poly->GetPointCount());
        }
      } else {
        EXPECT_TRUE(!poly || poly->GetPolygonCount() == 0) << i;
      }
    }
    return ok;
  }

  std::string good_;
  std::vector<MeshData> whole_;
};

TEST_F(MeshCacheFileTest, EveryTruncationLoadsWholeMeshesOrNone) {
  for (std::size_t n = 0; n <= good_.size(); ++n) {
    SCOPED_TRACE(n);
    const bool ok = LoadChecked(good_.substr(0, n));
    EXPECT_EQ(ok, n == good_.size());
    for (int i = 0; i < 2; ++i) {
      if (Loaded(i)) {
        EXPECT_EQ(Data(Mesher(i)->GetOutputObjectRef()), whole_[std::size_t(i)]);
      }
    }
    // The second mesher never holds a mesh while the first does not.
    EXPECT_TRUE(!Loaded(1) || Loaded(0));
  }
  EXPECT_TRUE(Loaded(0) && Loaded(1));
}

TEST_F(MeshCacheFileTest, InflatedNegativeAndOutOfRangeValuesFail) {
  // Offsets: stream header 12, N 5, chunk start 9, Bool 2, then P, V and the corners.
  const std::size_t offP = 12 + 5 + 9 + 2 + 1, offV = offP + 5, offCorner = offV + 5;
  // The normals count: after 6 x 4 corners, 5 points and the normals Bool.
  const std::size_t offE = offCorner - 1 + 6 * 4 * 5 + 5 * 25 + 2 + 1;
  struct Case {
    const char* what;
    std::size_t at;
    LONG value;
  } cases[] = {
      {"P huge", offP, 0x7fffffff}, {"P negative", offP, -1},         {"V huge", offV, 0x7fffffff},
      {"V negative", offV, -2},     {"P inflated", offP, 40},         {"corner at V", offCorner, 5},
      {"corner negative", offCorner, -1}, {"E other than P", offE, 5}, {"E huge", offE, 0x7fffffff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good_;
    ASSERT_LT(c.at + 4, bytes.size());
    std::memcpy(&bytes[c.at], &c.value, 4);
    EXPECT_FALSE(LoadChecked(bytes));
    EXPECT_FALSE(Loaded(0));
    EXPECT_EQ(Mesher(0)->GetOutputObjectRef(), nullptr);
    EXPECT_FALSE(Loaded(1));
  }
  // The offsets above point where they say: unchanged values read back.
  std::string same = good_;
  LONG p = 0, e = 0;
  std::memcpy(&p, &same[offP], 4);
  std::memcpy(&e, &same[offE], 4);
  EXPECT_EQ(p, 6);
  EXPECT_EQ(e, 6);
}

TEST_F(MeshCacheFileTest, SeededMutantsLoadWholeMeshesOrNone) {
  const std::vector<std::string> corpus = {good_};
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 600; ++i) {
    if (only >= 0 && i != only) continue;
    SCOPED_TRACE(i);
    LoadChecked(hostkit::Mutant(corpus, 0x3e5c, i));
  }
}

}  // namespace

namespace {

// ---- Refused frames: one line naming the file and the reason; the meshers mesh for themselves

TEST_F(MeshCacheTest, DamagedFramesAndPointsThatAreNotFiniteAreRefusedWithOneLine) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* what;
    Vector point;    // written over point 2 of the second mesh
    bool cut;        // the good file cut short in the second mesh
  };
  const Row rows[] = {
      {"cut short", Vector(), true},
      {"a point NaN", Vector(0.0, nan, 0.0), false},
      {"a point infinite", Vector(-inf, 0.0, 0.0), false},
  };
  for (const Row& row : rows)
    for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
      SCOPED_TRACE(std::string(row.what) + (mode == 2 ? ", recording" : ", playing"));
      SetOutput(0, MakeMesh(2, 4, true, 1));
      PolygonObject* second = MakeMesh(3, 5, false, 2);
      if (!row.cut) second->GetPointW()[2] = row.point;
      SetOutput(1, second);
      Set(kCacheParamMode, GeData(LONG(1)));
      Record(4);
      std::string bytes = Bytes(Frame(4));
      if (row.cut) {
        bytes.resize(bytes.size() - 30);
        std::ofstream(Frame(4), std::ios::binary | std::ios::trunc) << bytes;
      }
      Set(kCacheParamMode, GeData(mode));
      // As a previous load leaves them.
      Mesher(0)->SetState(kStateLoadedFromCache, true);
      Mesher(1)->SetState(kStateLoadedFromCache, true);
      hostimpl::ClearLogs();
      cache_test::SetFrame(*f_, 4);
      Run(kStageLoadCache);
      // The meshers run ahead of the load: they must already know to mesh.
      EXPECT_FALSE(Loaded(0));
      EXPECT_FALSE(Loaded(1));
      Run(kStageMeshing);
      EXPECT_FALSE(Loaded(0));
      EXPECT_FALSE(Loaded(1));
      const auto lines = hostimpl::ConsoleLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Cache File " + Frame(4).string() + " is damaged: ", 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(row.cut ? "ends early" : "not finite"), std::string::npos) << lines[0];
    }
}

// A load that fails in the meshing stage (the file changed since stage 0) is said once, and the
// frame is not written over.
TEST_F(MeshCacheTest, ALoadThatFailsLaterIsSaidOnce) {
  SetOutput(0, MakeMesh(2, 4, true, 1));
  SetOutput(1, MakeMesh(3, 5, false, 2));
  Record(4);
  const std::string good = Bytes(Frame(4));
  // Recording and playing: the frame's file is not written over with the meshes that failed.
  Set(kCacheParamMode, GeData(LONG(2)));
  hostimpl::ClearLogs();
  cache_test::SetFrame(*f_, 4);
  Run(kStageLoadCache);
  std::ofstream(Frame(4), std::ios::binary | std::ios::trunc) << good.substr(0, good.size() - 30);
  Run(kStageMeshing);
  EXPECT_TRUE(Loaded(0));
  EXPECT_FALSE(Loaded(1));
  Run(kStageSaveCache);
  EXPECT_EQ(Bytes(Frame(4)), good.substr(0, good.size() - 30));
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Frame(4).string()), std::string::npos);
}

TEST_F(MeshCacheTest, AMissingFrameIsAnErrorOnlyWhenPlayingOnly) {
  for (const LONG mode : {LONG(kCacheModePlayBack), LONG(2)}) {
    Set(kCacheParamMode, GeData(mode));
    hostimpl::ClearLogs();
    Load(9);
    const std::vector<std::string> want =
        mode == kCacheModePlayBack ? std::vector<std::string>{"Cache File " + Frame(9).string() + " could not be found!"}
                                   : std::vector<std::string>{};
    EXPECT_EQ(hostimpl::ConsoleLines(), want) << mode;
  }
}

}  // namespace

namespace {

// Seeded extreme numbers (huge, tiny, NaN, infinite, integers at their limits) anywhere in a frame,
// played through the cache: whole meshes of finite points, or the frame refused with one line and no
// mesher loaded.
TEST_F(MeshCacheFileTest, SeededExtremeValuesLoadFinitePointsOrAreRefusedWithOneLine) {
  ASSERT_GT(cache_test::TypedValues(good_).size(), 40u);
  Set(kCacheParamMode, GeData(LONG(kCacheModePlayBack)));
  const int only = hostkit::MutantToReproduce();
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (only >= 0 && i != only) continue;
    SCOPED_TRACE(i);
    const std::string bytes = cache_test::WithExtremeValues(good_, std::uint32_t(0x3e11 + i));
    std::ofstream(Frame(6), std::ios::binary | std::ios::trunc) << bytes;
    LONG n = 0;
    std::memcpy(&n, bytes.data() + 13, 4);
    hostimpl::ClearLogs();
    Load(6);
    const std::size_t lines = hostimpl::ConsoleLines().size();
    EXPECT_LE(lines, 1u);
    if (lines == 1) {
      ++refused;
      EXPECT_FALSE(Loaded(0) || Loaded(1));
      continue;
    }
    // A file that states fewer meshers loads those.
    EXPECT_EQ(Loaded(0), n >= 1);
    EXPECT_EQ(Loaded(1), n >= 2);
    for (int m = 0; m < 2; ++m) {
      if (!Loaded(m)) continue;
      const auto* poly = dynamic_cast<const PolygonObject*>(Mesher(m)->GetOutputObjectRef());
      ASSERT_NE(poly, nullptr);
      for (LONG j = 0; j < poly->GetPointCount(); ++j) {
        const Vector& v = poly->GetPointR()[j];
        EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
      }
    }
  }
  if (only < 0) {
    EXPECT_GT(refused, 50);
  }
}

}  // namespace
