// One frame of a mesh of about 10^6 triangles with a normal tag, written and read in the mesh
// cache's frame layout, beside the same bytes written and read with write()/read() in the same
// folder. Goal: within 1.5x of raw both ways. A load makes a new object for the mesh; the
// allocation share is the time of making and freeing such an object over the time of the load.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "caches/cache_name.h"
#include "caches/mesh_cacher.h"
#include "host/host.h"
#include "raw_io.h"

namespace {

namespace fs = std::filesystem;
using benchsupport::ReadFileRaw;
using benchsupport::Settle;
using benchsupport::WriteFileRaw;
using QUARN_GLOBAL::kCacheFileIdent;
using QUARN_GLOBAL::QUARN_TOLUM::MeshCacheCounts;
using QUARN_GLOBAL::QUARN_TOLUM::ReadMesh;
using QUARN_GLOBAL::QUARN_TOLUM::WriteMeshCacheFrame;

constexpr int kSide = 708;  // grid points per side: 2 * 707^2 = 999698 triangles

bool WriteFrame(const Filename& path, const PolygonObject& object) {
  HyperFile hf;
  const bool ok = hf.Open(kCacheFileIdent, path, FILEOPEN_WRITE, FILEDIALOG_NONE) &&
                  WriteMeshCacheFrame(&hf, {static_cast<const BaseObject*>(&object)});
  return hf.Close() && ok;
}

void FreeMesh(BaseObject* object) { BaseObject::Free(object); }

// The frame's one mesh as a new object, as a load makes it; null when the file fails.
BaseObject* ReadFrame(const fs::path& path) {
  HyperFile hf;
  LONG meshers = 0;
  Bool present = FALSE;
  if (!hf.Open(kCacheFileIdent, Filename(path), FILEOPEN_READ, FILEDIALOG_NONE) || !hf.ReadLong(&meshers) ||
      !hf.ReadChunkStart(nullptr, nullptr) || !hf.ReadBool(&present) || !present)
    return nullptr;
  BaseObject* object = nullptr;
  MeshCacheCounts counts;
  std::int64_t bytesLeft = std::int64_t(fs::file_size(path));
  if (!ReadMesh(&hf, object, counts, bytesLeft) || !hf.ReadChunkEnd()) {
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
    WriteFrame(Filename(f->folder / "mesh00000.mcache"), *f->mesh);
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
  for (auto _ : state) benchmark::DoNotOptimize(WriteFrame(Filename(FramePath()), *Data().mesh));
}

// The write without the file system: the same frame encoded into /dev/null.
void BM_CacheEncode(benchmark::State& state) {
  for (auto _ : state)
    if (!WriteFrame(Filename(fs::path("/dev/null")), *Data().mesh)) state.SkipWithError("the frame could not be encoded");
}

void BM_RawWrite(benchmark::State& state) {
  for (auto _ : state) WriteFileRaw(RawPath(), Data().bytes);
}

void BM_CacheRead(benchmark::State& state) {
  Settle(FramePath());
  bool whole = true;
  for (auto _ : state) {
    BaseObject* object = ReadFrame(FramePath());
    whole = whole && object && static_cast<PolygonObject*>(object)->GetPolygonCount() == Data().mesh->GetPolygonCount();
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
ONCE(BM_CacheEncode);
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
