// Test support for the forces that act on cells and particles alike (vortex, curl, wave): a scene
// built from host nodes under the real plug-in ids, a particle group, and constraints that probe
// the particle they are asked about or give a smooth field for the curl's potential.
//
//   dual_forces::DualScene s(0.2);                 // voxel size 0.2, one host unit per simulation unit
//   BaseObject* v = s.scene.Add(dual_forces::kVortexNode, "vortex");
//   s.Build();
//   V d = s.Cell(*s.scene.As<Force_Vortex>(v), {1, 0, 0});   // Prepare, one record, Finish
#pragma once

#include <cmath>
#include <vector>

#include "channels/grid_operator_test_fixture.h"
#include "core/trig_tables.h"
#include "forces/force_curl.h"
#include "forces/force_vortex.h"
#include "forces/force_wave.h"
#include "particles/particle_group.h"

namespace dual_forces {

using namespace grid_ops;
using V = Vec3D<double>;

// A voxel size that single precision holds exactly, so that the domain's unit factors are exact.
constexpr double kExactCell = 0.125;

constexpr LONG kWaveNode = 1300089;
constexpr LONG kVortexNode = 1300115;
constexpr LONG kCurlNode = 1300142;
constexpr LONG kGroupNode = 1300036;
constexpr LONG kProbeNode = 1399040;  // answers a fixed yes or no, notes the particle
constexpr LONG kFieldNode = 1399041;  // multiplies by a smooth field of the position
constexpr LONG kParamProbeAnswer = 9601;
// Field: gain * (base + Σ_axis amplitude_axis * sin(frequency_axis * p_axis)).
constexpr LONG kParamFieldGain = 9611;
constexpr LONG kParamFieldBase = 9612;
constexpr LONG kParamFieldAmplitude = 9613;  // vector
constexpr LONG kParamFieldFrequency = 9614;  // vector

class ProbeConstraint : public Constraint {
 public:
  ProbeConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    answer_ = handle_.GetBool(kParamProbeAnswer, true);
    return true;
  }
  bool EvaluateParticle(const V&, double&, void*, LONG, TolumParticle* particle) override {
    seen = particle;
    return answer_;
  }
  TolumParticle* seen = nullptr;

 private:
  bool answer_ = true;
};

class FieldConstraint : public Constraint {
 public:
  FieldConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override {
    if (!Constraint::ReadParameters(flags)) return false;
    gain_ = handle_.GetDouble(kParamFieldGain, 1.0);
    base_ = handle_.GetDouble(kParamFieldBase, 1.0);
    amplitude_ = handle_.GetVector(kParamFieldAmplitude, V{});
    frequency_ = handle_.GetVector(kParamFieldFrequency, V{});
    return true;
  }
  bool Evaluate(const V& p, double& factor, void*, LONG) override {
    if (record) seen.push_back(p);
    factor *= Value(p);
    return true;
  }
  double Value(const V& p) const {
    double v = base_;
    for (int a = 0; a < 3; ++a) v += amplitude_[a] * std::sin(frequency_[a] * p[a]);
    return gain_ * v;
  }
  // Positions asked about, when recording (one worker only).
  bool record = false;
  std::vector<V> seen;

 private:
  double gain_ = 1.0, base_ = 1.0;
  V amplitude_, frequency_;
};

inline std::vector<EngineClassRow> DualRows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kWaveNode, MakeEngineObject<Force_TrigoWave>});
  rows.push_back({kVortexNode, MakeEngineObject<Force_Vortex>});
  rows.push_back({kCurlNode, MakeEngineObject<Force_Curl>});
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kProbeNode, MakeEngineObject<ProbeConstraint>});
  rows.push_back({kFieldNode, MakeEngineObject<FieldConstraint>});
  return rows;
}

struct DualScene {
  // hostFactor: host units per simulation unit (the scene root's 1000 / 1001).
  // extra: rows of classes from higher up (the particle forces operator ...).
  explicit DualScene(double cellSize = kExactCell, double hostFactor = 1.0, const std::vector<EngineClassRow>& extra = {})
      : rows(WithRows(extra)), scene(rows, 0.04, cellSize) {
    BuildTrigTables();
    scene.scene->UpdateDomain(hostFactor, 1.0, cellSize);
  }
  void Build() { scene.Build(); }
  double ToHost() const { return scene.scene->GetDomain().sizeOverExtent.x; }
  // Prepare, one cell record at a simulation-space position, Finish; the accumulated change.
  V Cell(iObject& force, const V& p, double weight = 1.0) {
    force.Prepare(0);
    ForceEvaluationRecord r = ForceEvaluationRecord::For(EvaluationThreadData{}, ForceEvaluationRecord::kCell);
    r.cell.position = p;
    r.cell.hostPosition = p * ToHost();
    r.cell.weight = weight;
    force.Execute(r);
    force.Finish();
    return r.cell.accumulator;
  }
  // The same for a particle record (index -1 with no group: a rigid body).
  V Particle(iObject& force, ParticleGroup* group, std::int32_t index, const V& p, double weight = 1.0) {
    force.Prepare(0);
    ForceEvaluationRecord r = group ? ForceEvaluationRecord::ForParticles(EvaluationThreadData{}, group, 2)
                                    : ForceEvaluationRecord::ForBody(EvaluationThreadData{});
    r.particle.index = index;
    r.particle.position = p;
    r.particle.hostPosition = p * ToHost();
    r.particle.weight = weight;
    force.Execute(r);
    force.Finish();
    return r.particle.accumulator;
  }

  static std::vector<EngineClassRow> WithRows(const std::vector<EngineClassRow>& extra) {
    std::vector<EngineClassRow> all = DualRows();
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }

  std::vector<EngineClassRow> rows;
  OpScene scene;
};

inline void ExpectVec(const V& a, const V& b, const char* name, double tolerance = 1e-12) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << name << " axis " << i;
}

inline bool Finite(const V& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace dual_forces
