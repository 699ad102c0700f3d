// One frame of a mesh of about 10^6 triangles with a normal tag, written and read in the mesh
// cache's frame layout, beside the same bytes written and read with write()/read() in the same
// folder. Goal: within 1.5x of raw both ways. A load makes a new object for the mesh; the
// allocation share is the time of making and freeing such an object over the time of the load.
//
// Stand-in: the mesh cache is not on this branch yet. StandInWriteFrame/StandInReadFrame make the
// HyperFile calls it makes for one linked mesher (mesher count, a chunk holding presence, polygon
// and point counts, four Longs per polygon, one vector per point, the normal flag, entry count and
// twelve Words per entry), so the stream does the same work. Switch to the mesh cache's own frame
// write and load once it lands.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "host/host.h"
#include "raw_io.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::ReadFileRaw;
using benchsupport::Settle;
using benchsupport::WriteFileRaw;

constexpr LONG kIdent = LONG(('k' << 24) | ('e' << 16) | ('t' << 8) | 'l');
constexpr int kSide = 708;  // grid points per side: 2 * 707^2 = 999698 triangles
constexpr int kNormalWords = 12;

bool StandInWriteMesh(HyperFile* hf, const PolygonObject& object) {
  const LONG polygons = object.GetPolygonCount(), points = object.GetPointCount();
  if (!hf->WriteLong(polygons) || !hf->WriteLong(points)) return false;
  const CPolygon* p = object.GetPolygonR();
  for (LONG i = 0; i < polygons; ++i)
    if (!hf->WriteLong(p[i].a) || !hf->WriteLong(p[i].b) || !hf->WriteLong(p[i].c) || !hf->WriteLong(p[i].d))
      return false;
  const Vector* v = object.GetPointR();
  for (LONG i = 0; i < points; ++i)
    if (!hf->WriteVector(v[i])) return false;
  const auto* tag = static_cast<const NormalTag*>(object.GetTag(Tnormal));
  if (!tag) return hf->WriteBool(FALSE);
  if (!hf->WriteBool(TRUE) || !hf->WriteLong(tag->GetDataCount())) return false;
  const auto* words = static_cast<const SWORD*>(tag->GetDataAddressR());
  for (std::int64_t i = 0; i < std::int64_t(tag->GetDataCount()) * kNormalWords; ++i)
    if (!hf->WriteWord(words[i])) return false;
  return true;
}

bool StandInWriteFrame(const Filename& path, const PolygonObject& object) {
  HyperFile hf;
  bool ok = hf.Open(kIdent, path, FILEOPEN_WRITE, FILEDIALOG_NONE) && hf.WriteLong(1) && hf.WriteChunkStart(1, 0) &&
            hf.WriteBool(TRUE) && StandInWriteMesh(&hf, object) && hf.WriteChunkEnd();
  return hf.Close() && ok;
}

void FreeMesh(PolygonObject* object) {
  BaseObject* b = object;
  BaseObject::Free(b);
}

// A new object with the stored counts, filled; null when the stream fails.
PolygonObject* StandInReadMesh(HyperFile* hf) {
  LONG polygons = 0, points = 0;
  if (!hf->ReadLong(&polygons) || !hf->ReadLong(&points)) return nullptr;
  PolygonObject* object = PolygonObject::Alloc(points, polygons);
  if (!object) return nullptr;
  CPolygon* p = object->GetPolygonW();
  Vector* v = object->GetPointW();
  Bool normals = FALSE;
  LONG entries = 0;
  bool ok = true;
  for (LONG i = 0; ok && i < polygons; ++i)
    ok = hf->ReadLong(&p[i].a) && hf->ReadLong(&p[i].b) && hf->ReadLong(&p[i].c) && hf->ReadLong(&p[i].d);
  for (LONG i = 0; ok && i < points; ++i) ok = hf->ReadVector(&v[i]);
  ok = ok && hf->ReadBool(&normals);
  if (ok && normals && hf->ReadLong(&entries)) {
    NormalTag* tag = NormalTag::Alloc(entries);
    ok = tag != nullptr;
    if (ok) {
      object->InsertTag(tag);
      auto* words = static_cast<SWORD*>(tag->GetDataAddressW());
      for (std::int64_t i = 0; ok && i < std::int64_t(entries) * kNormalWords; ++i) ok = hf->ReadWord(&words[i]);
    }
  }
  if (!ok) {
    FreeMesh(object);
    return nullptr;
  }
  return object;
}

PolygonObject* StandInReadFrame(const Filename& path) {
  HyperFile hf;
  LONG meshers = 0;
  Bool present = FALSE;
  if (!hf.Open(kIdent, path, FILEOPEN_READ, FILEDIALOG_NONE) || !hf.ReadLong(&meshers) ||
      !hf.ReadChunkStart(nullptr, nullptr) || !hf.ReadBool(&present) || !present)
    return nullptr;
  PolygonObject* object = StandInReadMesh(&hf);
  if (object && !hf.ReadChunkEnd()) {
    FreeMesh(object);
    return nullptr;
  }
  return object;
}

struct Frame {
  fs::path folder;
  PolygonObject* mesh = nullptr;
  std::string bytes;  // the frame file, for the raw peer
  double megabytes = 0.0;
};

// A wavy sheet of triangles, each with the normals of its corners.
Frame& Data() {
  static Frame* frame = [] {
    auto* f = new Frame;
    f->folder = fs::temp_directory_path() / ("mesh_cache_bench_" + std::to_string(getpid()));
    fs::remove_all(f->folder);
    fs::create_directories(f->folder);
    const LONG cells = kSide - 1;
    f->mesh = PolygonObject::Alloc(kSide * kSide, 2 * cells * cells);
    Vector* v = f->mesh->GetPointW();
    for (LONG j = 0; j < kSide; ++j)
      for (LONG i = 0; i < kSide; ++i) v[j * kSide + i] = Vector(i * 0.01, 0.05 * std::sin(i * 0.1 + j * 0.07), j * 0.01);
    CPolygon* p = f->mesh->GetPolygonW();
    NormalTag* normals = NormalTag::Alloc(2 * cells * cells);
    for (LONG j = 0, n = 0; j < cells; ++j)
      for (LONG i = 0; i < cells; ++i) {
        const LONG a = j * kSide + i, b = a + 1, c = a + kSide + 1, d = a + kSide;
        for (const CPolygon& t : {CPolygon(a, b, c), CPolygon(a, c, d)}) {
          const Vector up = Cross(v[t.b] - v[t.a], v[t.c] - v[t.a]).GetNormalized();
          normals->Set(n, NormalStruct{up, up, up, up});
          p[n++] = t;
        }
      }
    f->mesh->InsertTag(normals);
    StandInWriteFrame(Filename(f->folder / "mesh00000.mcache"), *f->mesh);
    std::ifstream in(f->folder / "mesh00000.mcache", std::ios::binary);
    f->bytes.assign(std::istreambuf_iterator<char>(in), {});
    f->megabytes = double(f->bytes.size()) / 1e6;
    return f;
  }();
  return *frame;
}

fs::path FramePath() { return Data().folder / "mesh00000.mcache"; }
fs::path RawPath() { return Data().folder / "raw.bin"; }

void BM_CacheWrite(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(StandInWriteFrame(Filename(FramePath()), *Data().mesh));
}

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) WriteFileRaw(RawPath(), Data().bytes);
}

void BM_CacheRead(benchmark::State& state) {
  Settle(FramePath());
  bool whole = true;
  for (auto _ : state) {
    PolygonObject* object = StandInReadFrame(Filename(FramePath()));
    whole = whole && object && object->GetPolygonCount() == Data().mesh->GetPolygonCount();
    FreeMesh(object);
  }
  if (!whole) state.SkipWithError("the load lost the mesh");
}

void BM_RawRead(benchmark::State& state) {
  Settle(RawPath());
  std::string buffer(Data().bytes.size(), '\0');
  for (auto _ : state) ReadFileRaw(RawPath(), buffer);
}

// What a load spends on the new object alone: made with the stored counts and a normal tag, then freed.
void BM_MakeAndFreeMesh(benchmark::State& state) {
  const LONG polygons = Data().mesh->GetPolygonCount(), points = Data().mesh->GetPointCount();
  for (auto _ : state) {
    PolygonObject* object = PolygonObject::Alloc(points, polygons);
    object->InsertTag(NormalTag::Alloc(polygons));
    FreeMesh(object);
  }
}

#define ONCE(b) BENCHMARK(b)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()
ONCE(BM_CacheWrite);
ONCE(BM_RawWrite);
ONCE(BM_CacheRead);
ONCE(BM_RawRead);
ONCE(BM_MakeAndFreeMesh);

}  // namespace

int main(int argc, char** argv) {
  auto m = benchsupport::RunForMedians(argc, argv, 5);
  if (m.empty()) return 1;
  const Frame& f = Data();
  std::printf("\nframe: %d triangles with normals, %d points, %.1f MB\n", f.mesh->GetPolygonCount(),
              f.mesh->GetPointCount(), f.megabytes);
  benchsupport::PrintCacheTable(m, f.megabytes, "BM_MakeAndFreeMesh");
  std::error_code ec;
  fs::remove_all(f.folder, ec);
  return 0;
}
