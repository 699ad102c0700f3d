// @brief The particle-on-mesh emitter (`ObjectParticleMeshEmitter`, the engine side of
// "Emitter::Particle On Mesh"): particles of one type of one group, born on a triangle mesh at
// random surface points (mode 0), at its vertices (mode 1) or at the particles painted onto the
// mesh node (mode 2).
//
// Every candidate passes the same tests in order: no particle of the type within the minimum
// distance, the constraint chain, the curvature threshold and the density texture. Accepted
// candidates take the template of the property nodes of 1005 and, where the template holds the
// property, the surface normal (34), the UV (45) and a sampled colour (25):
//
//   emitter.Prepare(0);          // links checked, count of the substep, neighbour tree, samplers
//   emitter.PrepareExecute(0);   // candidate chunks, a run of them per worker
//   emitter.Execute(data);       // on every worker, 2604 + 1 times: its chunks, made and kept
//   emitter.Finish();            // kept particles appended worker by worker
//
// The candidates are cut into chunks of a fixed size; a chunk draws from a generator seeded for the
// chunk, the frame and the run, and each worker takes a run of whole chunks.
// Kept particles reach the group after each pass in worker order, which is candidate order, so the
// particles, their order and their ids are the same for any worker count. A per-second count
// carries its fraction from substep to substep until the scene resets.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/carried_state.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "emitters/block_twister.h"
#include "particles/particle_factory.h"

class BaseMaterial;
class BaseList2D;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Mesh;
class MaterialSampler;
class ParticleEmissionSettings;
class ParticleGroup;

class ObjectParticleMeshEmitter : public iObject, public iCarriedState {
 public:
  // Host node parameters.
  enum : LONG {
    kParamGroup = 1000,
    kParamParticleType = 1001,
    kParamMesh = 1003,
    kParamSettings = 1004,
    kParamProperties = 1005,
    kParamSampleAtPoint = 1010,
    kParamPointInWorld = 1011,
    kParamMaterialChannel = 1012,
    kParamSetNormal = 1013,
    kParamSetUV = 1014,
    kParamColourShader = 1015,
    kParamDensityShader = 1016,
    kParamDensityThreshold = 1017,
    kParamSetColour = 1018,
    kParamKeepBelowCurvature = 1020,
    kParamCurvatureThreshold = 1021,
    kParamMinDistance = 1022,
    kParamMode = 1024,
    kParamVertexNormals = 1025,
    kParamSequential = 1026,
    kParamInherit = 1027,
    kParamRepeat = 2604,
    kParamConstraints = 2502,
  };
  enum : std::int8_t { kModeSurface = 0, kModeVertices = 1, kModePainted = 2 };
  static constexpr LONG kPriority = 5;
  // Host tag type of a texture tag, whose material is sampled for the colour.
  static constexpr LONG kTextureTag = 5616;
  // More runs per substep than this are taken as this many: each run is a pass over all workers.
  static constexpr LONG kMaxRepeat = 1000;

  ObjectParticleMeshEmitter();
  ObjectParticleMeshEmitter(BaseObject* host, TolumScene* scene);
  // Settings, links and templates; generators as many as the source's, seeded without the frame;
  // samplers, handler and kept particles are the source's own.
  ObjectParticleMeshEmitter(const ObjectParticleMeshEmitter& other);
  ObjectParticleMeshEmitter& operator=(const ObjectParticleMeshEmitter& other);
  ~ObjectParticleMeshEmitter() override;

  int GetTypeId() const override { return kTypeObjectParticleMeshEmitter; }
  int GetCategory() const override { return kCategoryEmitter; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x1080u; }
  bool IsSerial() const override { return false; }
  bool IsIterative() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }
  // The carried fraction of a per-second count starts again.
  void Reset() override { carry_ = 0.0; }
  // The fraction goes on to the next frame; no cache holds it.
  bool CarriesState() const override { return carry_ != 0.0; }
  void DigestKept(StateDigest& digest) const override { digest.Add(carry_); }
  // After the first run of a substep: the particles kept so far join the group and the tree is
  // rebuilt, so that later runs keep their distance from them.
  bool NextIteration() override;
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override;
  bool ReadParameters(int flags) override;
  // Mesh 1003 (a "Mesh" node, or a volume built from one), group 1000 and settings 1004 are
  // required.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  const BaseParticleData& GetTemplate() const { return particleData_; }
  const BaseParticleData& GetInheritData() const { return inheritData_; }
  Mesh* GetMesh() const { return mesh_; }
  ParticleGroup* GetGroup() const { return particleGroup_; }
  ParticleEmissionSettings* GetSettings() const { return settings_; }
  std::int32_t GetParticleType() const { return particleType_; }
  std::int8_t GetMode() const { return mode_; }
  std::int32_t GetCount() const { return count_; }
  double GetCurvatureThreshold() const { return curvatureThreshold_; }
  double GetMinDistance() const { return minDistance_; }
  double GetEmissionFactor() const { return emissionFactor_; }
  double GetCarry() const { return carry_; }
  BaseMaterial* GetTextureMaterial() const { return textureMaterial_; }
  const std::vector<Vec3D<double>>& GetVertexUVs() const { return vertexUVs_; }
  std::int32_t GetCandidateCount() const { return candidates_; }

 private:
  // Particles one worker made in one run, in candidate order, and their bounds taken as they were
  // made, while their records were still at hand. Particles of a bare template are only their
  // places until the append makes them, ids and all.
  struct alignas(64) Kept {
    std::vector<TolumParticle*> particles;
    std::vector<Vec3D<double>> places;
    // Places the account holds room for, and the bytes held.
    std::size_t room = 0, roomBytes = 0;
    ParticleBounds bounds;
  };
  // What one worker reads: its template copy and the slots of the properties it writes.
  struct WorkerRecord;

  void CopySettings(const ObjectParticleMeshEmitter& other);
  void ClearLinks();
  // The four tests shared by the loops; `uv` and `curvature` of the candidate.
  bool Accept(const Vec3D<double>& p, const Vec3D<double>& uv, double curvature, LONG t) const;
  // The sampler's colour at the candidate, by point or by UV.
  Vec3D<double> Sample(const MaterialSampler& sampler, const Vec3D<double>& p, const Vec3D<double>& uv) const;
  void Emit(WorkerRecord& record, const Vec3D<double>& p, const Vec3D<double>& uv, LONG t);
  // The candidates [begin, end) of one chunk, their numbers drawn from `generator`.
  void RunSurface(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t, BlockTwister& generator);
  void RunVertices(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t, BlockTwister& generator);
  void RunPainted(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t, BlockTwister& generator);
  void ComputeVertexNormals();
  void ComputeVertexUVs();
  void AppendKept();
  void DestroyKept();
  // Room for one more place in `kept`; false once the budget holds no more.
  static bool RoomForPlace(Kept& kept);
  static void ReleaseRoom(Kept& kept);
  LONG WorkerCount() const;

  double emissionFactor_ = 1.0;
  double densityThreshold_ = 0.01;
  std::int32_t count_ = 1;
  bool keepBelowCurvature_ = false;
  double curvatureThreshold_ = 30.0;
  std::int32_t threadStart_[kMaxGridSlabs] = {};
  std::int32_t threadEnd_[kMaxGridSlabs] = {};
  std::unique_ptr<MaterialSampler> colourSampler_;
  std::unique_ptr<MaterialSampler> densitySampler_;
  BaseMaterial* textureMaterial_ = nullptr;  // not owned
  BaseObject* meshHostObject_ = nullptr;     // not owned
  BaseList2D* colourShader_ = nullptr;       // not owned
  BaseList2D* densityShader_ = nullptr;      // not owned
  ParticleGroup* particleGroup_ = nullptr;   // not owned
  ParticleEmissionSettings* settings_ = nullptr;  // not owned
  Mesh* mesh_ = nullptr;                     // not owned
  std::vector<iBase*> constraints_;          // not owned
  BaseParticleData particleData_;
  BaseParticleData inheritData_;
  std::int32_t particleType_ = 0;
  bool setNormal_ = false;
  bool setUV_ = false;
  bool setColour_ = false;
  bool sequential_ = true;
  bool computeVertexNormals_ = false;
  std::vector<Vec3D<double>> vertexUVs_;
  ParticleGroup* sourceGroup_ = nullptr;  // not owned: the mesh node's own
  std::int32_t materialChannel_ = 0;
  std::int32_t sampleAtPoint_ = 1;
  std::int32_t pointInWorld_ = 1;
  double minDistance_ = 0.0;
  std::int8_t mode_ = kModeSurface;
  ParticleFactory* factory_ = nullptr;  // the group's
  std::unique_ptr<ParticleEmissionHandler> handler_;
  std::vector<BlockTwister> generators_;  // one per worker, seeded anew for each chunk it takes
  std::uint32_t drawKey_ = 0;            // scene seed, type and frame mixed
  double carry_ = 0.0;  // fraction of a per-second count not emitted yet
  std::int32_t candidates_ = 0;
  LONG workers_ = 0;
  std::vector<Kept> kept_;
  // The id the first worker's particles of this run take from, in their order.
  std::uint32_t firstId_ = 0;
  // The template makes particles that are their place, velocity and flags alone.
  bool bare_ = false;
  // The type has a neighbour tree this run: without one no candidate has neighbours.
  bool anyNeighbours_ = false;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
