// @brief The particle-in-volume emitter (`ObjectParticleGridEmitter`, the engine side of
// "Emitter::Particle In Volume"): fills the inside of a volume, or of every member of a
// multi-volume, with particles of one type of one group.
//
// Every interior cell of the volume's distance grid offers candidates on a sub-cell lattice of
// 2^e per axis: e from 1017 in inner cells (distance below 1015 cells), from 1016 in outer ones.
// Candidates are jittered, kept to the distance band (1013, 1014), kept away from particles there
// already, optionally to the inside of particle solvers and to the constraints, and emitted with
// the template of the linked property nodes. A cell takes at most its lattice's count less the
// particles it holds, so emitting every substep keeps a volume full instead of piling up:
//
//   emitter.Prepare(0);          // links checked, neighbour tree, direction source, sampler
//   emitter.PrepareExecute(0);   // one z slab per worker and volume
//   emitter.Execute(data);       // on every worker: the particles of its slab, made and kept
//   emitter.Finish();            // kept particles appended by volume, then worker
//
// Appending after the pass in a fixed order gives the same ids and order for any number of workers;
// a cell's jitter is drawn for the cell (the scene's seed, the frame, the substep, the volume and
// the cell), never from a worker's stream, so the split changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/grid.h"
#include "emitters/grid_emitter.h"
#include "particles/particle_factory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class MaterialSampler;
class ParticleEmissionSettings;

class ObjectParticleGridEmitter : public ObjectVolume {
 public:
  // Host node parameters.
  enum : LONG {
    kParamGroup = 1000,
    kParamParticleType = 1001,
    kParamSettings = 1003,
    kParamProperties = 1004,
    kParamSource = 1005,
    kParamSolvers = 1006,
    kParamPerPointConstraints = 1007,
    kParamInnerBand = 1013,
    kParamOuterBand = 1014,
    kParamRegionThreshold = 1015,
    kParamSubdivisionOuter = 1016,
    kParamSubdivisionInner = 1017,
    kParamColourShader = 1018,
    kParamCloseness = 1019,
    kParamConstraints = 2502,
  };
  static constexpr LONG kPriority = 5;
  // Subdivision exponents are clamped to this: (2^11)^3 candidates leave 32 bits.
  static constexpr std::int32_t kMaxSubdivision = 10;
  // A lattice is at most 2^5 a side, 32768 candidates a cell: each costs a distance sample and may
  // become a particle, and 2^30 a cell (exponent 10) would hold a frame for hours. Higher
  // exponents are taken as this one, said once.
  static constexpr std::int32_t kMaxCandidateExponent = 5;
  // Neighbours a query of the group's tree answers at most.
  static constexpr std::int32_t kNeighbourLimit = 72;

  // Candidate positions of one cell kind: count per axis, spacing, half spacing and closeness.
  struct Lattice {
    std::int32_t perAxis = 1;
    float spacing = 0.0f;
    float halfSpacing = 0.0f;
    float closeness = 0.0f;
    float closeness2 = 0.0f;
    std::int32_t candidates = 1;  // perAxis cubed

    void Setup(std::int32_t exponent, double cellSize, double closenessFactor);
  };
  // One volume emitted from (the source, or a multi-volume member): its slabs and lattices.
  struct SlabTable : ObjectVolume::SlabTable {
    Lattice outer;  // 1016
    Lattice inner;  // 1017
  };

  ObjectParticleGridEmitter();
  ObjectParticleGridEmitter(BaseObject* host, TolumScene* scene);
  // Settings, template and slab tables; links, handler, sampler and kept particles are the
  // source's own.
  ObjectParticleGridEmitter(const ObjectParticleGridEmitter& other);
  ObjectParticleGridEmitter& operator=(const ObjectParticleGridEmitter&) = delete;
  ~ObjectParticleGridEmitter() override;

  int GetTypeId() const override { return kTypeObjectParticleGridEmitter; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The source volume's own, while its grid is there and the settings' window is open.
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  // Priority 5, the base, then 1001, 1007, 1013, 1014, 1019, 1016, 1017 and 1015.
  bool ReadParameters(int flags) override;
  // Volume 1005, group 1000 and settings 1003 are required; constraints 2502, the template of the
  // property nodes of 1004, the solvers of 1006 and the colour shader of 1018.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Dirty with its host, its volume, a new frame, its settings or its group; marks the group.
  void SyncDirtyState() override;
  // After its source volume and its solvers.
  bool RunsBefore(const iBase& other) const override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const std::vector<SlabTable>& GetSlabTables() const { return slabTables_; }
  const std::vector<iBase*>& GetConstraints() const { return constraints_; }
  const std::vector<iBase*>& GetSolvers() const { return solvers_; }
  const BaseParticleData& GetTemplate() const { return particleTemplate_; }
  ParticleGroup* GetGroup() const { return group_; }
  ParticleEmissionSettings* GetSettings() const { return settings_; }
  std::int32_t GetParticleType() const { return particleType_; }
  std::int32_t GetSubdivisionOuter() const { return subdivisionA_; }
  std::int32_t GetSubdivisionInner() const { return subdivisionB_; }
  double GetInnerBand() const { return innerBand_; }
  double GetOuterBand() const { return outerBand_; }
  double GetRegionThreshold() const { return regionThreshold_; }
  bool HasPerPointConstraints() const { return perPointConstraints_; }
  std::int32_t GetCountGate() const { return countGate_; }
  double GetWindowFactor() const { return windowFactor_; }

 private:
  // Particles one worker made for one volume, in its cell order.
  struct alignas(64) Kept {
    std::vector<TolumParticle*> particles;
  };

  void ClearLinks();
  void EmitSlab(const SlabTable& table, std::int32_t slab, Kept& kept, LONG thread);
  // Whether `w` lies in the interior of an enabled solver of the list.
  bool InsideSolver(const Vec3D<double>& w) const;
  // The kept particles reach the factory by volume, then worker; the rest are destroyed.
  void AppendKept();
  void DestroyKept();

  std::unique_ptr<MaterialSampler> colourSampler_;
  BaseList2D* colourShader_ = nullptr;  // not owned
  std::vector<SlabTable> slabTables_;
  ParticleGroup* group_ = nullptr;                 // not owned
  ParticleEmissionSettings* settings_ = nullptr;   // not owned
  std::vector<iBase*> constraints_;                // not owned
  std::vector<iBase*> solvers_;                    // not owned
  BaseParticleData particleTemplate_;
  bool perPointConstraints_ = true;
  double innerBand_ = -1.0;
  double outerBand_ = 0.0;
  std::int32_t subdivisionA_ = 1;
  std::int32_t subdivisionB_ = 1;
  bool toldCandidateBound_ = false;
  double regionThreshold_ = 0.0;
  double closenessFactor_ = 0.5;
  std::int32_t particleType_ = 0;
  ParticleFactory* factory_ = nullptr;  // the group's
  std::unique_ptr<ParticleEmissionHandler> handler_;
  double windowFactor_ = 1.0;
  std::int32_t countGate_ = 1;
  LONG workers_ = 0;
  std::vector<Kept> kept_;  // volume-major: table * workers + worker
};

// Support of the particle emitters: property records of property nodes (category 6, property bit,
// and `dataBit`, 31 any) copied into a template's map under their ids; an id present keeps its
// record. Without a list the whole scene, leaving out velocity (37) and position (40) with
// `skipMotion`; with a list every listed node.
void CollectScalarPropertyRecords(TolumScene* scene, const InExcludeData* list, ScalarEntries& out, LONG dataBit,
                                  bool skipMotion);
void CollectVectorPropertyRecords(TolumScene* scene, const InExcludeData* list, VectorEntries& out, LONG dataBit,
                                  bool skipMotion);
void CollectBoolPropertyRecords(TolumScene* scene, const InExcludeData* list, StateEntries& out, LONG dataBit,
                                bool skipMotion);
// Moves the value of the map's first record of `id` into `out` and erases the id's records; false
// when absent.
bool TakeVectorProperty(std::int32_t id, VectorEntries& map, Vec3D<double>& out);
// Grows every cell list of the factory that has 10000 free places or fewer by 50000.
void ReserveEmissionCapacity(ParticleFactory& factory);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
