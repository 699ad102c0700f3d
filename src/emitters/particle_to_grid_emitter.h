// @brief The point-data-to-grid emitter (`ParticleToGridEmitter`, engine side of "POP::PointData
// To Grid"): for every cell of the scene domain near a point source it averages a weighted value
// over the points within a search radius and emits the average into each target channel. The
// points are a particle group's particles of one type, the particles read from a host object
// (its points, first), or else the vertices of a mesh; the value is a fixed value or a particle
// property, per target entry (`ChannelValue`). It runs in stage 7 "Operators" on the evaluation
// pool:
//
//   emitter.ResolveLinks(0);     // source 1000, entries 1002, window 1016, constraints 2502
//   emitter.Prepare(0);          // the source, its neighbour tree, the window
//   emitter.PrepareExecute(0);   // the cell range around the points, one z slab per worker
//   emitter.Execute(data);       // on every worker: the averages of its slab, kept aside
//   emitter.Finish();            // the kept averages reach the channels
//
// An emission spreads over the cells around its position, so neighbouring slabs would write the
// same cells. Workers only compute their averages, in cell order; Finish hands each entry's list,
// in slab order, to the channel's handler, which writes with one worker per destination slab.
// Every cell takes its emissions in one fixed order, whatever the number of workers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <atomic>

#include "core/emission_handler.h"
#include "core/grid_budget.h"
#include "emitters/to_grid_operator.h"
#include "particles/grid_emission_settings.h"
#include "particles/particle_group.h"
#include "particles/particle_kdtree.h"

class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ChannelValue;
class iProperty;
template <class T, class G>
class Channel_Dynamic;

class ParticleToGridEmitter : public Operator_ToGrid {
 public:
  enum : LONG {
    kParamSource = 1000,         // link: a particle group, or any host object with points
    kParamParticleType = 1001,
    kParamEntries = 1002,        // in/exclude: "Container::Channel/Value" nodes
    kParamFalloff = 1003,
    kParamGradient = 1004,
    kParamWeightA = 1005,
    kParamWeightB = 1006,
    kParamPerSecond = 1007,
    kParamConstraintMode = 1013,
    kParamSearchRadius = 1014,   // in cells of the scene domain
    kParamTimeWindow = 1016,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortGroup = 0, kPortMesh = 1, kPortTimeWindow = 2 };
  static constexpr LONG kPriority = 20;
  static constexpr LONG kFalloffGradient = 2;

  ParticleToGridEmitter();
  ParticleToGridEmitter(BaseObject* host, TolumScene* scene);
  // Deep copies of the mesh tree, read particles, settings and port data; no kept emissions.
  ParticleToGridEmitter(const ParticleToGridEmitter& other);
  ParticleToGridEmitter& operator=(const ParticleToGridEmitter&) = delete;
  ~ParticleToGridEmitter() override;

  int GetTypeId() const override { return kTypeParticleToGridEmitter; }
  int GetCategory() const override { return kCategoryEmitter; }
  void GetDataFlags(ULONG& mask) const override { mask |= (1u << kDataBitGrid) | (1u << kDataBitParticles); }
  iBase* Clone() const override { return CloneAs(*this); }
  // The source group's bounds, else the source mesh's.
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  bool ReadParameters(int flags) override;
  // False without a source link, without list 1002 or without an enabled channel value in it.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Never before one of its own entries.
  bool RunsBefore(const iBase& other) const override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // The kept averages reach the channels; then the read particles, the mesh tree, the gradient's
  // render data and the constraints are let go.
  void Finish() override;

  const ToGridPortData& GetPortData() const { return port_; }
  ParticleGroup* GetSourceGroup() const;
  const ParticleGroup& GetReadGroup() const { return readGroup_; }
  const ParticleKdTree* GetMeshTree() const { return meshTree_.get(); }
  double GetSearchRadius() const { return searchRadius_; }
  double GetWindowFactor() const { return windowFactor_; }
  const GridEmissionSettings& GetSettings() const { return settings_; }
  std::int32_t GetSlabCount() const { return slabCount_; }

 private:
  // Emissions one worker computed for one entry, in cell order; one list per value type, their room
  // held in the run's memory account.
  struct Kept {
    std::vector<EmissionSample<double>> scalar;
    std::vector<EmissionSample<float>> single;
    std::vector<EmissionSample<Vec3D<double>>> vector;
    ScratchHold hold;
    // The room the lists take now.
    std::int64_t Bytes() const;
  };
  // What EmitEntry reads of one entry, looked up once a step rather than once a cell.
  struct EntryView {
    const ChannelValue* value = nullptr;  // null for an entry that is no channel value
    iBase* target = nullptr;              // the scalar channel, else the vector channel
    bool scalar = false;
    Channel_Dynamic<double, EGrid<double, double>>* scalarD = nullptr;
    Channel_Dynamic<float, EGrid<float, double>>* scalarF = nullptr;
    Channel_Dynamic<Vec3D<double>, EGrid<double, double>>* vectorD = nullptr;
    const iProperty* scalarProperty = nullptr;
    const iProperty* vectorProperty = nullptr;
    Vec3D<double> fixedVector;
  };
  void ViewEntries();
  // The point a neighbour index stands for: position and property record; false when missing.
  bool PointOf(std::int32_t index, Vec3D<double>& position, const iBaseParticle*& record) const;
  // The mesh source's vertices, in member order for a multi-mesh.
  void GatherMeshVertices(std::vector<Vec3D<double>>& out) const;
  void EmitEntry(std::size_t entry, const Vec3D<double>& corner, std::vector<KdNeighbour>& near, LONG thread,
                 Kept& kept);
  void DeliverKept();
  void ClearKept();
  // Holds the room of `kept` after it grew; false after the refusal's line (said once a step).
  bool HoldKept(Kept& kept);

  ToGridPortData port_;
  BaseObject* source_ = nullptr;  // the host object of link 1000
  LONG particleType_ = 0;
  bool perSecond_ = false;
  double weightA_ = 0.0;
  double weightB_ = 0.0;
  double searchRadius_ = 0.0;
  LONG falloffMode_ = 0;
  LONG constraintMode_ = 0;
  Gradient* gradient_ = nullptr;  // the host's
  bool gradientReady_ = false;
  bool constraintsPrepared_ = false;
  double windowFactor_ = 1.0;
  std::unique_ptr<ParticleKdTree> meshTree_;
  GridEmissionSettings settings_;
  ParticleGroup readGroup_;
  ParticleFactory* factory_ = nullptr;
  std::int32_t slabCount_ = 0;
  std::vector<std::vector<Kept>> kept_;  // per worker, per entry
  std::vector<EntryView> views_;         // per entry, this step's
  std::atomic<bool> keptRefused_{false};  // the budget refused a worker's samples this step
};

// The enabled category-10 objects of type 99 (channel values) among the listed hosts, in list
// order. Appends; nothing without a scene or a list.
void CollectChannelValues(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out);

// The member of a mesh group that holds global vertex `index` (members in their own order, each
// counting its vertices); the index becomes the member's own. Null past the last vertex.
iBase* FindMultiMeshMember(const iBase* group, std::int32_t& index);

// Splits the z range [min.z, max.z) into at most `parts` slabs of the whole x and y range
// [min, max), the last slab taking the remainder; false, with nothing written, when there is no
// z range or no part. `count` gets the number of slabs.
bool SplitRangeSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& min, const VecInt3D& max, std::int32_t parts,
                     std::int32_t* count = nullptr);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
