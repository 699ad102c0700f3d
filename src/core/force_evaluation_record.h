// @brief The per-sample record every force fills (`ForceEvaluationRecord`), in its two kinds: a
// velocity-grid cell, or a particle. A rigid body is the particle kind without a group (index -1,
// type 255), so one force serves particles and bodies alike. A caller builds one record per worker,
// zeroes its accumulator for each sample, hands it to every linked force's Execute and applies the
// sum itself:
//
//   ForceEvaluationRecord r = ForceEvaluationRecord::ForBody(worker);
//   r.particle.position = ...; r.particle.accumulator = {};
//   for (iObject* f : forces) f->Execute(r);
//   body.Push(r.particle.accumulator);
//
// Forces take the record through iObject::Execute; `AsForceRecord` tells a record from a plain
// worker record, so a force run by mistake on a pool record does nothing.
#pragma once

#include <cstdint>

#include "core/evaluation_thread_data.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ParticleGroup;

// The optional argument of a force's ReadParameters, ResolveLinks and Prepare. The scene and the
// callers of its passes give none (the constraints are the scene's to read and link); a caller
// that runs a force outside those passes (the field display) gives one that is 0, so that the
// force reads and links its constraints itself, or another value, so that it takes none.
enum : int { kForceArgNone = 0, kForceArgZero = 1, kForceArgOther = -1 };

struct ForceEvaluationRecord : EvaluationThreadData {
  enum : std::int32_t { kCell = 0, kParticle = 1 };
  // Particle type of a rigid-body record.
  static constexpr std::uint8_t kBodyType = 255;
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
    std::int32_t index = -1;         // in the group's first cell of the type; -1 for a rigid body
    std::uint8_t type = kBodyType;   // 0..3, 255 for a rigid body
    Vec3D<double> position;          // simulation space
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
  // A particle record over the particles of `type` in `group`; the caller sets index and position.
  static ForceEvaluationRecord ForParticles(const EvaluationThreadData& worker, ParticleGroup* group,
                                            std::uint8_t type) {
    ForceEvaluationRecord r = For(worker, kParticle);
    r.group = group;
    r.particle.type = type;
    return r;
  }
  // A rigid-body record: no group, index -1, type 255, weight 1.
  static ForceEvaluationRecord ForBody(const EvaluationThreadData& worker) { return For(worker, kParticle); }

  bool IsBody() const { return kind == kParticle && !group; }
  double& Weight() { return kind == kCell ? cell.weight : particle.weight; }
  const Vec3D<double>& Position() const { return kind == kCell ? cell.position : particle.position; }
  Vec3D<double>& Accumulator() { return kind == kCell ? cell.accumulator : particle.accumulator; }
};

// The record behind a worker record, or none when it is not one.
inline ForceEvaluationRecord* AsForceRecord(EvaluationThreadData& data) {
  return data.user[2] == ForceEvaluationRecord::kTag ? static_cast<ForceEvaluationRecord*>(&data) : nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
