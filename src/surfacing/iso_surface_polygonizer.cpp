#include "surfacing/iso_surface_polygonizer.h"

#include <algorithm>

namespace QUARN_GLOBAL::QUARN_TOLUM {

LatticeEdgeMap::LatticeEdgeMap(std::int32_t size) {
  std::int32_t b = 4;
  while ((std::int64_t(1) << b) < size && b < 30) ++b;
  bits_ = b + 1;
  mask_ = (std::uint32_t(1) << bits_) - 1u;
  buckets_.assign(std::size_t(1) << bits_, kNone);
  entries_.resize(std::size_t(1) << bits_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    entries_[i].next = i + 1 < entries_.size() ? std::int32_t(i + 1) : kNone;
  freeHead_ = 0;
}

std::uint32_t LatticeEdgeMap::Hash(const std::int32_t key[6]) {
  constexpr std::uint32_t G = 0x9e3779b9u;
  std::uint32_t h = (std::uint32_t(key[0]) ^ std::uint32_t(key[1])) * G;
  for (int i = 2; i < 6; ++i) h = (h ^ std::uint32_t(key[i])) * G;
  return h;
}

std::int32_t LatticeEdgeMap::Find(const std::int32_t key[6]) const { return kNone; }

void LatticeEdgeMap::Insert(const std::int32_t key[6], std::int32_t value) {}

void LatticeEdgeMap::Grow() {}

IsoSurfacePolygonizer::IsoSurfacePolygonizer(std::int32_t threadCount, std::int32_t mode, double originX,
                                             double originY, double originZ, double cellSize,
                                             const EGrid<double, double>* grid, double isoValue,
                                             std::int32_t samplingMode)
    : grid_(grid),
      origin_{originX, originY, originZ},
      cellSize_(cellSize),
      skipDistance_(1.35 * cellSize),
      isoValue_(isoValue),
      threadCount_(std::clamp(threadCount, 0, kMaxGridSlabs)),
      mode_(mode),
      samplingMode_(samplingMode) {
  const std::size_t n = std::size_t(threadCount_);
  meshes_.resize(n);
  class13Cells_.assign(n, 0);
  if (mode_ == 1 || mode_ == 2) edgeMaps_.assign(n, LatticeEdgeMap(256));
  if (mode_ <= 0) cells_.resize(n);
}

void IsoSurfacePolygonizer::Polygonize(const VecInt3D& start, const VecInt3D& end, std::int32_t threadIndex) {}

bool IsoSurfacePolygonizer::GetOutputCounts(std::int32_t& triangleCount, std::int32_t& vertexCount) const {
  std::int32_t t = 0, v = 0;
  for (const TriMesh& m : meshes_) {
    t += m.GetTriangleCount();
    v += m.GetVertexCount();
  }
  triangleCount += t;
  vertexCount += v;
  return t != 0 && v != 0;
}

void IsoSurfacePolygonizer::ComputeNormals() {}

void IsoSurfacePolygonizer::MergeInto(TriMesh& target) const {}

std::int64_t IsoSurfacePolygonizer::GetAmbiguousClass13Count() const {
  std::int64_t n = 0;
  for (std::int64_t c : class13Cells_) n += c;
  return n;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
