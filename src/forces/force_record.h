// @brief The per-sample record every force fills (`ForceEvaluationRecord`) and the behaviour the
// forces share: the time-window factor and the constraint chain. A caller builds one record per
// worker, zeroes its accumulator for each sample, hands it to every linked force's Execute and
// applies the sum itself:
//
//   ForceEvaluationRecord r = ForceEvaluationRecord::ForCell(worker);
//   r.cell.position = ...; r.cell.accumulator = {};
//   for (iObject* f : forces) f->Execute(r);
//   forceX->cells[r.cell.cellIndex] = r.cell.accumulator.x;
//
// Forces take the record through iObject::Execute; `AsForceRecord` tells a record from a plain
// worker record, so a force run by mistake on a pool record does nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/evaluation_thread_data.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;
class ParticleGroup;

// Parameters every force host object has.
enum : LONG { kForceParamConstraints = 2502 };

struct ForceEvaluationRecord : EvaluationThreadData {
  enum : std::int32_t { kCell = 0, kParticle = 1 };
  // Marks user[2] of a record built here.
  static constexpr LLONG kTag = 0x46455231;  // "FER1"

  struct CellBody {
    std::int32_t slab[6] = {0, 0, 0, 0, 0, 0};  // first x, y, z; end x, y, z (exclusive)
    std::int32_t cellIndex = 0;                 // (ny*z + y)*nx + x
    std::uint32_t reserved[3] = {0, 0, 0};
    std::uint32_t faceIndex[3] = {0, 0, 0};     // lower u, v, w faces in the face grids
    double faceWeight[3] = {0.0, 0.0, 0.0};     // open fractions of those faces; 0 closed
    double weight = 1.0;
    Vec3D<double> position;                     // cell centre, simulation space
    Vec3D<double> accumulator;
    Vec3D<double> hostPosition;
  };
  struct ParticleBody {
    double weight = 1.0;
    std::int32_t index = -1;  // -1 for a rigid body
    std::uint8_t type = 255;  // 0..3, 255 for a rigid body
    Vec3D<double> position;
    Vec3D<double> accumulator;
    Vec3D<double> hostPosition;
  };

  std::int32_t kind = kCell;
  ParticleGroup* group = nullptr;  // particle records: the owning group, null for a rigid body
  CellBody cell;
  ParticleBody particle;

  // A record of the kind copying the worker's header.
  static ForceEvaluationRecord For(const EvaluationThreadData& worker, std::int32_t kind) {
    ForceEvaluationRecord r;
    static_cast<EvaluationThreadData&>(r) = worker;
    r.user[2] = kTag;
    r.kind = kind;
    return r;
  }

  double& Weight() { return kind == kCell ? cell.weight : particle.weight; }
  const Vec3D<double>& Position() const { return kind == kCell ? cell.position : particle.position; }
  Vec3D<double>& Accumulator() { return kind == kCell ? cell.accumulator : particle.accumulator; }
};

// The record behind a worker record, or none when it is not one.
inline ForceEvaluationRecord* AsForceRecord(EvaluationThreadData& data) {
  return data.user[2] == ForceEvaluationRecord::kTag ? static_cast<ForceEvaluationRecord*>(&data) : nullptr;
}

// 1.0 without an enabled window; false (factor 0) when the time lies outside every active span.
bool TimeWindowFactor(const Duration* window, double time, double& factor);

// The constraints of a force's in/exclude list 2502.
void CollectForceConstraints(iBase& force, std::vector<iBase*>& out);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
