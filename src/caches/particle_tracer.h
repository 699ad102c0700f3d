// @brief The particle tracer (`ParticleTracer`, type 121, host "Particle Tracer"): the paths of the
// particles of one type of a group, frame by frame, as polylines in host world space that grow behind
// their particles at a fixed step, live a number of frames and then retract from their tails.
// `BuildTraceSpline` turns the traces seen in the last frame into a host spline.
//
//   ParticleTracer* tracer = ...;                       // run by the scene in stage 21
//   SplineObject* spline = BuildTraceSpline(*tracer, node->GetMg());   // null when nothing traced
//
// Traces are made on the scene thread in Prepare, one per particle id present; workers only change
// the traces of their own particles. A trace's variations are drawn for its particle (the scene's
// seed, the particle's id, the frame and the substep), so the traces never depend on the worker
// count.
// Traces of particles that were not seen in the last executed frame are dropped at the next
// Prepare, so a long run of particles dying and being born keeps at most one trace per particle.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core/carried_state.h"
#include "core/engine_object.h"
#include "core/keyed_draws.h"

class SplineObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct ParticleTrace {
  enum : std::uint8_t { kEnded = 1, kCommit = 2, kSeen = 4 };
  std::uint8_t flags = 0;
  std::int32_t framesLeft = 0;
  float length = 0.0f;
  float retraction = 0.0f;
  std::vector<float> segments;  // one per point, the first 0
  std::vector<Vec3D<double>> points;

  // Both lists emptied, the length 0.
  void Clear();
};

class ParticleTraceSet {
 public:
  static constexpr std::int32_t kMaxWorkers = 64;
  using Map = std::map<std::int32_t, ParticleTrace>;

  // The per-worker point counts back to 0 for `workers` workers.
  void BeginFrame(std::int32_t workers);
  bool HasTrace(std::int32_t id) const { return traces_.count(id) != 0; }
  // Creates the trace when there is none; only the scene thread may call it.
  ParticleTrace& GetTrace(std::int32_t id) { return traces_[id]; }
  // The trace of `id`, or null; safe on workers.
  ParticleTrace* FindTrace(std::int32_t id);
  // False when the trace is missing or empty.
  bool GetLastPoint(std::int32_t id, Vec3D<double>& point) const;
  std::int64_t TotalPoints() const;
  void AddPoints(std::int32_t worker, std::int64_t n) { counts_[std::size_t(worker)] += n; }
  // Drops the traces without the seen bit and clears the bit on the others.
  void DropUnseen();
  void Clear();

  const Map& GetTraces() const { return traces_; }
  Map& GetTraces() { return traces_; }
  std::size_t Size() const { return traces_.size(); }

 private:
  Map traces_;
  std::array<std::int64_t, kMaxWorkers> counts_{};
};

class ParticleTracer : public iObject, public iCarriedState {
 public:
  enum : LONG {
    kParamSource = 1000,
    kParamMinimumDistance = 1002,
    kParamTimeWindow = 1003,
    kParamType = 1005,
    kParamSplineType = 1006,
    kParamIntermediate = 1007,
    kParamClosed = 1008,
    kParamSubdivision = 1009,
    kParamAngle = 1010,
    kParamMaximumLength = 1011,
    kParamLifeVariation = 1012,
    kParamLife = 1013,
    kParamStep = 1014,
    kParamRetraction = 1015,
    kParamRetractionVariation = 1016,
    kParamRetractionMode = 1017,
    kParamKeepEnded = 1018,
    kParamRetractionFraction = 1019,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortGroup = 0, kPortTimeWindow = 1 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = ParticleTraceSet::kMaxWorkers;

  class ParticleTracerPortData : public iBase::iPortData {
   public:
    std::vector<iBase*> constraints;  // 2502
  };

  ParticleTracer(BaseObject* host, TolumScene* scene);
  ParticleTracer(const ParticleTracer& other);
  ParticleTracer& operator=(const ParticleTracer& other);

  void Reset() override;
  void FreeData(bool all) override;
  int GetTypeId() const override { return kTypeParticleTracer; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ResetOnChange() const override;
  // The traces grow frame by frame; no cache holds them.
  bool CarriesState() const override { return traces_.Size() != 0; }
  bool IsHeld(const std::vector<HeldState>&) const override { return false; }
  void DigestKept(StateDigest& digest) const override;
  bool ReadParameters(int flags) override;
  // False without a link in 1000.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const ParticleTraceSet& GetTraces() const { return traces_; }
  ParticleTraceSet& GetTraces() { return traces_; }
  const ParticleTracerPortData& GetPortData() const { return ports_; }
  double GetWindowFactor() const { return windowFactor_; }

 private:
  void Grow(ParticleTrace& t, const Vec3D<double>& at, KeyedDraws& random) const;
  void Retract(ParticleTrace& t) const;
  bool FromOwnGroup() const;

  ParticleTracerPortData ports_;
  std::array<std::int32_t, kMaxWorkers> starts_{};
  std::array<std::int32_t, kMaxWorkers> ends_{};
  ParticleTraceSet traces_;
  // The trace of each particle index of this frame (null for a repeated id), made in Prepare.
  std::vector<ParticleTrace*> slots_;
  std::vector<std::int32_t> slotIds_;
  LONG type_ = 2;
  double minimumDistance2_ = 25.0;
  double minimumDistance_ = 5.0;
  double step_ = 25.0;
  double windowFactor_ = 1.0;
  double life_ = 20.0;
  double lifeVariation_ = 0.0;
  double retraction_ = 1.0;
  double retractionVariation_ = 0.0;
  LONG retractionMode_ = 0;
  bool keepEnded_ = false;
  // Host units per simulation unit.
  Vec3D<double> toHost_{1.0, 1.0, 1.0};
  bool lastSubstep_ = true;
  bool executed_ = false;
};

// The host spline type of parameter 1006: 1 to 4 as given, anything else 0.
LONG SplineTypeFromParameter(LONG value);

// One open segment per trace, in ascending particle id, that has points and was seen in the last
// frame, its points taken through the inverse of `mg`; the spline settings from the tracer's host
// object (1006 to 1011). Null when no such trace has points.
SplineObject* BuildTraceSpline(ParticleTracer& tracer, const Matrix& mg);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
