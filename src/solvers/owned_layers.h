// @brief The z layers a slab worker writes (`OwnedLayers`), shared by the passes that cut a grid
// over the pool's z slabs, and the fixed z chunks (`LayerChunks`) of the passes that let the pool's
// workers take layers as they finish.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// The z layers [begin, end) of an nz-layer grid that a slab worker writes: its slab, and for the
// first and last worker everything below and above it, so every layer has exactly one writer.
struct OwnedZLayers {
  std::int32_t begin = 0, end = 0;
};

inline OwnedZLayers OwnedLayers(const MPdata& slab, std::int32_t nz) {
  OwnedZLayers l;
  l.begin = slab.threadIndex == 0 ? 0 : std::clamp<std::int32_t>(slab.slabStart.z, 0, nz);
  l.end = slab.lastThread ? nz : std::clamp<std::int32_t>(slab.slabEnd.z, l.begin, nz);
  return l;
}

// A pass of a pool whose workers each get one slab record, cut instead into fixed chunks of z
// layers that the workers take as they finish: a worker held up by other work takes fewer, and the
// bounds depend on the layer range alone. Set (on one thread) before each pass; every worker then
// calls Take. Copies start without chunks.
class LayerChunks {
 public:
  void Set(std::int32_t begin, std::int32_t end) {
    begin_ = begin;
    layers_ = FixedChunks{std::max(end - begin, 0), 1};
    layers_.grain = ChunkGrain(layers_.count, kGridPassChunks);
    queue_.Reset(layers_.Chunks());
  }
  // body(zBegin, zEnd) on every chunk still to do; none after the pass was taken whole.
  template <class Body>
  void Take(Body&& body) {
    for (std::int32_t c = queue_.Next(); c >= 0; c = queue_.Next())
      body(begin_ + layers_.Begin(c), begin_ + layers_.End(c));
  }
  // body(lo, hi): the slab's box cut to the z layers of every chunk still to do.
  template <class Body>
  void TakeBoxes(const MPdata& slab, Body&& body) {
    Take([&](std::int32_t z0, std::int32_t z1) {
      VecInt3D lo = slab.slabStart, hi = slab.slabEnd;
      lo.z = z0;
      hi.z = z1;
      body(lo, hi);
    });
  }

 private:
  std::int32_t begin_ = 0;
  FixedChunks layers_;
  ChunkQueue queue_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
