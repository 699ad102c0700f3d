/*
 * Fills a triangle mesh from a polygon object in steps shared by several workers. SetSource binds
 * the two, Prepare fixes the ranges and sizes the target, and Work fills its own range of vertices
 * in step 0 and of triangles in step 2. NextStep runs between steps and ends early when neither
 * counts nor points changed.
 */
#include "geometry/mesh_converter.h"

#include <algorithm>

#include "core/evaluation_thread_data.h"
#include "host/base_object.h"
#include "host/threads.h"

namespace QUARN_GLOBAL {

namespace {

// At most n ranges of count / n items each, the last to the end; the rest empty.
void Split(std::int32_t count, std::int32_t n, std::int32_t* start, std::int32_t* end) {
  std::fill(start, start + MeshConverter_C4DtoSTL::kMaxRanges, 0);
  std::fill(end, end + MeshConverter_C4DtoSTL::kMaxRanges, 0);
  // Integer division leaves the remainder to the last range: 10 items over 4 give 0-2, 2-4, 4-6
  // and 6-10.
  const std::int32_t each = count / n;
  for (std::int32_t r = 0; r < n; ++r) {
    start[r] = r * each;
    end[r] = r == n - 1 ? count : (r + 1) * each;
  }
}

}  // namespace

bool MeshConverter::NextStep() {
  ++step_;
  if (step_ < stepCount_) return true;
  step_ = -1;
  return false;
}

// Both arguments are checked before anything is stored, so a refused call keeps the earlier
// binding.
bool MeshConverter_C4DtoSTL::SetSource(TriMesh* target, BaseObject* source, const GridSpace& placement) {
  auto* polygons = dynamic_cast<PolygonObject*>(source);
  if (!target || !polygons) return false;
  placement_ = placement;
  target_ = target;
  source_ = polygons;
  return true;
}

void MeshConverter_C4DtoSTL::Prepare() {
  if (!target_ || !source_) return;
  const std::int32_t threads = std::clamp<std::int32_t>(GeGetCPUCount(), 1, kMaxRanges);
  const std::int32_t polygons = source_->GetPolygonCount(), points = source_->GetPointCount();
  Split(polygons, threads, polygonStart_, polygonEnd_);
  firstTriangle_.assign(kMaxRanges, 0);
  const CPolygon* p = source_->GetPolygonR();
  std::int32_t triangles = 0;
  for (std::int32_t r = 0; r < threads; ++r) {
    // The running total tells a worker where its triangles begin: a quad and a triangle in two
    // ranges give 0 and 2.
    firstTriangle_[r] = triangles;
    for (std::int32_t i = polygonStart_[r]; i < polygonEnd_[r]; ++i) triangles += p[i].c != p[i].d ? 2 : 1;
  }
  // Compared before Resize, which would make the counts equal and hide the change.
  resized_ = target_->GetTriangleCount() != triangles || target_->GetVertexCount() != points;
  target_->Resize(triangles, points);
  Split(points, threads, pointStart_, pointEnd_);
  changed_.assign(threads, false);
}

void MeshConverter_C4DtoSTL::Work(QUARN_TOLUM::EvaluationThreadData* td) {
  if (!td || !target_ || !source_) return;
  const std::int32_t w = td->threadIndex;
  if (w < 0 || w >= std::int32_t(changed_.size())) return;
  if (step_ == 0) {
    const Matrix mg = source_->GetMg();
    const Vector* points = source_->GetPointR();
    auto& vertices = target_->GetVertices();
    const Vec3D<double>& s = placement_.extentOverSize;
    for (std::int32_t i = pointStart_[w]; i < pointEnd_[w]; ++i) {
      // World position first, then the scale per axis: x 2 with offset 10 and scale 2 gives 24.
      const Vector g = mg * points[i];
      const Vec3D<double> v{g.x * s.x, g.y * s.y, g.z * s.z};
      if (v != vertices[i]) {
        vertices[i] = v;
        changed_[w] = true;
      }
    }
  } else if (step_ == 2) {
    const CPolygon* p = source_->GetPolygonR();
    auto& triangles = target_->GetTriangles();
    const std::int32_t pointCount = source_->GetPointCount();
    std::int32_t t = firstTriangle_[w];
    for (std::int32_t i = polygonStart_[w]; i < polygonEnd_[w]; ++i) {
      // Corners outside the point list would send readers of the mesh past its vertices.
      auto corner = [&](LONG c) { return c >= 0 && c < pointCount ? std::int32_t(c) : 0; };
      triangles[t++] = VecInt3D{corner(p[i].a), corner(p[i].b), corner(p[i].c)};
      // The split runs along a-c, and the test must match the count in Prepare, or later ranges
      // would start at wrong slots.
      if (p[i].c != p[i].d) triangles[t++] = VecInt3D{corner(p[i].a), corner(p[i].c), corner(p[i].d)};
    }
  }
}

bool MeshConverter_C4DtoSTL::NextStep() {
  if (step_ == 0 && !resized_ && std::none_of(changed_.begin(), changed_.end(), [](bool c) { return c; })) {
    step_ = -1;
    return false;
  }
  if (step_ == 2) {  // the triangles are written: done
    step_ = -1;
    return false;
  }
  if (!MeshConverter::NextStep()) return false;
  // Runs once on entering step 2, with only the offset scaled; the axes stay as they are.
  if (step_ == 2 && target_ && source_) {
    Matrix m = source_->GetMg();
    const Vec3D<double>& s = placement_.extentOverSize;
    m.off = Vector(m.off.x * s.x, m.off.y * s.y, m.off.z * s.z);
    target_->SetPlacement(m);
  }
  return true;
}

}  // namespace QUARN_GLOBAL
