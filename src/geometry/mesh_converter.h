// Converts a host polygon object into a triangle mesh in a fixed number of steps, each step split
// over worker threads. The caller drives it:
//
//   MeshConverter_C4DtoSTL c;
//   if (c.SetSource(&mesh, polygonObject, scene->GetDomain())) {
//     c.Prepare();
//     c.SetStep(0);
//     do {
//       for (each worker) c.Work(&threadData);   // threadData.threadIndex: 0 .. GeGetCPUCount() - 1
//     } while (c.NextStep());
//   }
//
// Step 0 moves the points into simulation space; an unchanged point set ends the conversion there.
// Step 2 writes the triangles: one per polygon, two for a quad.
#pragma once

#include <cstdint>
#include <vector>

#include "core/grid_space.h"
#include "geometry/tri_mesh.h"

class BaseObject;
class PolygonObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {
struct EvaluationThreadData;
}

namespace QUARN_GLOBAL {

class MeshConverter {
 public:
  explicit MeshConverter(std::int32_t stepCount) : stepCount_(stepCount) {}
  virtual ~MeshConverter() = default;
  // The next step; false (and idle) once the steps are done.
  virtual bool NextStep();
  virtual void Prepare() {}
  virtual void Work(QUARN_TOLUM::EvaluationThreadData* td) = 0;

  std::int32_t GetStep() const { return step_; }
  void SetStep(std::int32_t step) { step_ = step; }
  std::int32_t GetStepCount() const { return stepCount_; }

 protected:
  std::int32_t step_ = -1;  // -1: idle
  std::int32_t stepCount_ = 0;
};

class MeshConverter_C4DtoSTL : public MeshConverter {
 public:
  static constexpr int kMaxRanges = 64;

  MeshConverter_C4DtoSTL() : MeshConverter(4) {}
  explicit MeshConverter_C4DtoSTL(std::int32_t stepCount) : MeshConverter(stepCount) {}

  // False without a target or a polygon object to read.
  bool SetSource(TriMesh* target, BaseObject* source, const GridSpace& placement);
  bool NextStep() override;
  // Splits polygons and points over the host's threads and sizes the target.
  void Prepare() override;
  void Work(QUARN_TOLUM::EvaluationThreadData* td) override;

 private:
  TriMesh* target_ = nullptr;
  PolygonObject* source_ = nullptr;
  GridSpace placement_;
  std::vector<bool> changed_;  // one per worker
  bool resized_ = false;       // the target's counts changed: the triangles must be written
  std::vector<std::int32_t> firstTriangle_;
  std::int32_t polygonStart_[kMaxRanges] = {}, polygonEnd_[kMaxRanges] = {};
  std::int32_t pointStart_[kMaxRanges] = {}, pointEnd_[kMaxRanges] = {};
};

}  // namespace QUARN_GLOBAL
