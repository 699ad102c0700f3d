// What the tests that run tolum read back of a grid cache's frame file: each stored object's first
// cell block with its placement, so that a test can ask what a channel holds at a place.
#pragma once

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/hyperfile.h"
#include "host/memory.h"
#include "host/zip_memory.h"

namespace tolum_process {

struct CachedGrid {
  int n[3] = {0, 0, 0};
  double origin[3] = {0.0, 0.0, 0.0};   // world position of the minimum corner
  double spacing[3] = {0.0, 0.0, 0.0};  // world size of a cell per axis
  std::vector<double> cells;            // x fastest

  double At(int i, int j, int k) const { return cells[(std::size_t(k) * n[1] + std::size_t(j)) * n[0] + std::size_t(i)]; }
  // The world position of a cell's centre along `axis`.
  double Centre(int axis, int index) const { return origin[axis] + (index + 0.5) * spacing[axis]; }
};

namespace grid_cache_detail {

// The frame files' identifier ("ketl").
constexpr LONG kIdent = ('k' << 24) | ('e' << 16) | ('t' << 8) | 'l';

inline bool Reals(HyperFile* hf, double* out, int n) {
  for (int i = 0; i < n; ++i) {
    LReal v = 0.0;
    if (!hf->ReadLReal(&v)) return false;
    if (out) out[i] = v;
  }
  return true;
}

inline bool Longs(HyperFile* hf, LONG* out, int n) {
  for (int i = 0; i < n; ++i) {
    LONG v = 0;
    if (!hf->ReadLong(&v)) return false;
    if (out) out[i] = v;
  }
  return true;
}

// A stored placement; its world origin, world size and resolution into `g` when given.
inline bool Placement(HyperFile* hf, CachedGrid* g) {
  double size[3], origin[3];
  LONG res[3];
  SReal f = 0.0f;
  if (!(Reals(hf, nullptr, 3) && Reals(hf, size, 3) && Reals(hf, nullptr, 3) && Longs(hf, res, 3) &&
        Longs(hf, nullptr, 2) && Reals(hf, nullptr, 18) && hf->ReadSReal(&f) && hf->ReadSReal(&f) &&
        hf->ReadSReal(&f) && Reals(hf, origin, 3) && Reals(hf, nullptr, 3) && Longs(hf, nullptr, 3) &&
        Reals(hf, nullptr, 6) && Longs(hf, nullptr, 3)))
    return false;
  if (g)
    for (int a = 0; a < 3; ++a) {
      g->n[a] = res[a];
      g->origin[a] = origin[a];
      g->spacing[a] = res[a] > 0 ? size[a] / res[a] : 0.0;
    }
  return true;
}

}  // namespace grid_cache_detail

// The grids of one frame file in the cache's object order (an object stored without a grid gives
// an empty one); empty with `error` set when the file cannot be read whole.
inline std::vector<CachedGrid> ReadGridCacheFrame(const std::filesystem::path& file, std::string& error) {
  using namespace grid_cache_detail;
  std::vector<CachedGrid> grids;
  HyperFile* hf = HyperFile::Alloc();
  auto fail = [&](const std::string& why) {
    error = file.string() + ": " + why;
    HyperFile::Free(hf);
    return std::vector<CachedGrid>{};
  };
  if (!hf || !hf->Open(kIdent, Filename(file.string().c_str()), FILEOPEN_READ, FILEDIALOG_NONE))
    return fail("cannot be opened");
  LONG count = 0;
  if (!Placement(hf, nullptr) || !hf->ReadLong(&count) || count < 0 || count > 1024) return fail("bad frame start");
  grids.resize(std::size_t(count));
  for (CachedGrid& g : grids) {
    Bool present = FALSE;
    LONG kind = 0, res[3];
    if (!hf->ReadBool(&present)) return fail("bad header");
    if (present && !(hf->ReadLong(&kind) && Longs(hf, res, 3) && Placement(hf, &g))) return fail("bad header");
    for (int a = 0; a < 3; ++a)
      if (g.n[a] < 0 || g.n[a] > 4096) return fail("bad resolution");
  }
  for (CachedGrid& g : grids) {
    if (!hf->ReadChunkStart(nullptr, nullptr)) return fail("missing chunk");
    const std::size_t cells = std::size_t(g.n[0]) * std::size_t(g.n[1]) * std::size_t(g.n[2]);
    if (cells > 0) {
      Bool compressed = FALSE;
      void* block = nullptr;
      LLONG size = 0;
      if (!hf->ReadBool(&compressed) || !hf->ReadMemory(&block, &size)) return fail("bad cell block");
      void* plain = block;
      LLONG plainSize = size;
      if (compressed && !GeZipDecompressMemory(block, size, LLONG(cells * 8), &plain, &plainSize)) plain = nullptr;
      if (plain && plainSize == LLONG(cells * 8)) {
        g.cells.resize(cells);
        std::memcpy(g.cells.data(), plain, cells * 8);
      }
      if (plain != block) GeFree(plain);
      GeFree(block);
      if (g.cells.empty()) return fail("cell block of the wrong size");
    }
    if (!hf->SkipToEndChunk()) return fail("bad chunk end");
  }
  HyperFile::Free(hf);
  return grids;
}

}  // namespace tolum_process
