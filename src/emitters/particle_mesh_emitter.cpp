#include "emitters/particle_mesh_emitter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/evaluation_thread_data.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/volume_access.h"
#include "core/worker_threads.h"
#include "emitters/material_sampler.h"
#include "emitters/particle_volume_emitter.h"
#include "geometry/mesh_node.h"
#include "host/memory.h"
#include "host/render.h"
#include "host/threads.h"
#include "nodebase/particle_index.h"
#include "nodebase/tolum_node.h"
#include "particles/emission_rate.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"
#include "particles/particle_memory.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using V = Vec3D<double>;

// 1 / (2^32 - 1): a draw reaches both 0 and 1.
constexpr double kDraw = 2.3283064370807974e-10;
// A per-second count whose carried sum lies this close below a whole number emits it: steps such
// as 0.04 s add up to 0.9999999999999999 instead of 1.
constexpr double kCarrySlack = 1e-9;
// Vector property of a painted particle: its weights on the triangle it was painted on.
constexpr std::int32_t kBarycentric = 47;
// Surface candidates drawn together, two batches ahead of their tests.
constexpr std::int32_t kBatch = 32;
// Candidates are cut into chunks of this many, each drawing from its own stream: a candidate's
// draws follow from its index alone, whatever the workers or the count.
constexpr std::int32_t kChunk = 4096;

// An item into the cache ahead of its use, both lines where it straddles two (a 24-byte vertex
// does one time in four).
template <class T>
inline void Ask(const T& item) {
  __builtin_prefetch(&item);
  __builtin_prefetch(reinterpret_cast<const char*>(&item) + sizeof(T) - 1);
}

inline double Draw(BlockTwister& generator) { return double(generator()) * kDraw; }

// trunc(u * n), at most n - 1.
inline std::int32_t DrawIndex(BlockTwister& generator, std::int32_t n) {
  const auto i = std::int32_t(Draw(generator) * double(n));
  return std::min(i, n - 1);
}

std::uint16_t EmittedTypeFlag(std::int32_t type) {
  switch (type) {
    case 0: return ParticleFlag::EmittedType0;
    case 1: return ParticleFlag::EmittedType1;
    case 2: return ParticleFlag::EmittedType2;
    case 3: return ParticleFlag::EmittedType3;
    default: return 0;
  }
}

// The particle group a host node carries with its node data; null for other nodes.
ParticleGroup* EmbeddedGroup(BaseObject* node) {
  auto* data = node ? dynamic_cast<C4D_TolumNode*>(node->GetNodeData()) : nullptr;
  return data ? &data->particles : nullptr;
}

// A value object's count where one is linked, else the settings' own.
std::int32_t SettingsCount(const ParticleEmissionSettings& settings) {
  if (const auto* rate = dynamic_cast<const EmissionRate*>(settings.GetValueObject())) return rate->integer;
  if (const auto* other = dynamic_cast<const ParticleEmissionSettings*>(settings.GetValueObject())) return other->count;
  return settings.count;
}

V Weighted(const V& w, const V& a, const V& b, const V& c) { return a * w.x + b * w.y + c * w.z; }

// Under one radius a particle's bounds only grow with its position: the corners of the box of the
// later ones widen the bounds as all of them would.
struct PlaceBox {
  V low{DBL_MAX, DBL_MAX, DBL_MAX}, high{-DBL_MAX, -DBL_MAX, -DBL_MAX};
  bool any = false;
  // False, the box as it was, for a place with a NaN: it widens the bounds in its own way.
  bool Take(const V& p) {
    if (!(p.x == p.x && p.y == p.y && p.z == p.z)) return false;
    low = V(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
    high = V(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    any = true;
    return true;
  }
};

}  // namespace

// The slots of the properties the loops write, found once per worker in its own template copy, and
// the worker's blocks for the records it makes.
struct ObjectParticleMeshEmitter::WorkerRecord {
  explicit WorkerRecord(const BaseParticleData& data) : record(data) {
    normal = record.vectors.find(ParticlePropertyId::Normal);
    uv = record.vectors.find(ParticlePropertyId::UV);
    colour = record.vectors.find(ParticlePropertyId::Color);
  }
  BaseParticleData record;
  VectorEntries::iterator normal, uv, colour;
  ParticleRecordBatch blocks;
  // The radius of the worker's particles, read from its first one while its scalars stay as they
  // are; inherited scalars change them particle by particle.
  double radius = 0.0;
  bool radiusRead = false;
  bool fixedScalars = true;
  PlaceBox box;
  // The budget refused a particle (every later one would be refused too), or the run asked to stop.
  bool halted = false;
  BaseThread* thread = nullptr;
  // Asked between candidates: whether the worker goes on; the stop is tested every 1024th.
  bool GoesOn(std::int32_t i) {
    if (!halted && (i & 1023) == 0 && thread && thread->TestBreak()) halted = true;
    return !halted;
  }
};

// ---- object

ObjectParticleMeshEmitter::ObjectParticleMeshEmitter() {
  SetClassDefaults(1u << kStageEmitters, kPriority);
  SetRepeat(1, 1);
}

ObjectParticleMeshEmitter::ObjectParticleMeshEmitter(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageEmitters, kPriority);
  SetRepeat(1, 1);
}

ObjectParticleMeshEmitter::ObjectParticleMeshEmitter(const ObjectParticleMeshEmitter& other) : iObject(other) {
  CopySettings(other);
}

ObjectParticleMeshEmitter& ObjectParticleMeshEmitter::operator=(const ObjectParticleMeshEmitter& other) {
  if (this == &other) return *this;
  DestroyKept();
  iObject::operator=(other);
  CopySettings(other);
  return *this;
}

void ObjectParticleMeshEmitter::CopySettings(const ObjectParticleMeshEmitter& other) {
  emissionFactor_ = other.emissionFactor_;
  densityThreshold_ = other.densityThreshold_;
  count_ = other.count_;
  keepBelowCurvature_ = other.keepBelowCurvature_;
  curvatureThreshold_ = other.curvatureThreshold_;
  std::copy(std::begin(other.threadStart_), std::end(other.threadStart_), threadStart_);
  std::copy(std::begin(other.threadEnd_), std::end(other.threadEnd_), threadEnd_);
  drawKey_ = other.drawKey_;
  textureMaterial_ = other.textureMaterial_;
  meshHostObject_ = other.meshHostObject_;
  colourShader_ = other.colourShader_;
  densityShader_ = other.densityShader_;
  particleGroup_ = other.particleGroup_;
  settings_ = other.settings_;
  mesh_ = other.mesh_;
  constraints_ = other.constraints_;
  particleData_ = other.particleData_;
  inheritData_ = other.inheritData_;
  particleType_ = other.particleType_;
  setNormal_ = other.setNormal_;
  setUV_ = other.setUV_;
  setColour_ = other.setColour_;
  sequential_ = other.sequential_;
  computeVertexNormals_ = other.computeVertexNormals_;
  vertexUVs_ = other.vertexUVs_;
  materialChannel_ = other.materialChannel_;
  sampleAtPoint_ = other.sampleAtPoint_;
  pointInWorld_ = other.pointInWorld_;
  minDistance_ = other.minDistance_;
  mode_ = other.mode_;
  carry_ = other.carry_;
  colourSampler_.reset();
  densitySampler_.reset();
  handler_.reset();
  factory_ = nullptr;
  sourceGroup_ = nullptr;
  workers_ = 0;
  const LONG seed = scene_ ? scene_->GetRandomSeed() : 902891;
  generators_.assign(other.generators_.size(), BlockTwister());
  for (std::size_t i = 0; i < generators_.size(); ++i)
    generators_[i].seed(std::uint32_t(seed + kTypeObjectParticleMeshEmitter + LONG(i)));
}

// The scene may have deleted the linked objects already: only what the emitter owns goes.
ObjectParticleMeshEmitter::~ObjectParticleMeshEmitter() { DestroyKept(); }

bool ObjectParticleMeshEmitter::NextIteration() {
  if (!iObject::NextIteration()) return false;
  if (repeatCounter_ >= 1 && HasState(kStateDataReady) && particleGroup_) {
    AppendKept();
    particleGroup_->BuildNeighbourTree(particleType_, std::int32_t(WorkerCount()), true, 1);
  }
  if (factory_) firstId_ = factory_->nextId;
  if (particleGroup_) anyNeighbours_ = particleGroup_->GetNeighbourTree(particleType_) != nullptr;
  return true;
}

void ObjectParticleMeshEmitter::ExtendBounds(V& min, V& max) {
  if (mesh_ && mesh_->GetHostObject()) mesh_->ExtendBounds(min, max);
}

LONG ObjectParticleMeshEmitter::WorkerCount() const {
  return scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
}

bool ObjectParticleMeshEmitter::ReadParameters(int flags) {
  priority_ = kPriority;
  if (!iObject::ReadParameters(flags)) return false;
  particleType_ = std::int32_t(handle_.GetLong(kParamParticleType, 0));
  materialChannel_ = std::int32_t(handle_.GetLong(kParamMaterialChannel, 0));
  setColour_ = handle_.GetBool(kParamSetColour, false);
  setNormal_ = handle_.GetBool(kParamSetNormal, false);
  setUV_ = handle_.GetBool(kParamSetUV, false);
  densityThreshold_ = handle_.GetDouble(kParamDensityThreshold, 0.01);
  curvatureThreshold_ = handle_.GetDouble(kParamCurvatureThreshold, 0.2) * 100.0;
  keepBelowCurvature_ = handle_.GetBool(kParamKeepBelowCurvature, false);
  const GridSpace* domain = GetSceneSettings();
  minDistance_ = handle_.GetDouble(kParamMinDistance, 0.5) * double(domain ? domain->cellSize : 0.0f);
  mode_ = std::int8_t(handle_.GetLong(kParamMode, 0));
  sampleAtPoint_ = std::int32_t(handle_.GetLong(kParamSampleAtPoint, 1));
  pointInWorld_ = std::int32_t(handle_.GetLong(kParamPointInWorld, 1));
  computeVertexNormals_ = handle_.GetBool(kParamVertexNormals, false);
  sequential_ = handle_.GetBool(kParamSequential, true);
  const LONG repeat = std::clamp<LONG>(handle_.GetLong(kParamRepeat, 0), 0, kMaxRepeat);
  SetRepeat(1, repeat + 1);
  return true;
}

bool ObjectParticleMeshEmitter::ResolveLinks(int flags) {
  ClearLinks();
  if (!iObject::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  BaseList2D* meshHost = handle_.GetLink(kParamMesh, doc);
  BaseList2D* groupHost = handle_.GetLink(kParamGroup, doc);
  BaseList2D* settingsHost = handle_.GetLink(kParamSettings, doc);
  if (!meshHost || !groupHost || !settingsHost) return false;

  auto* mesh = dynamic_cast<Mesh*>(FindInScene(scene_, meshHost, kCategoryGeometry, kDataBitMesh, kDataBitAny, kTypeMesh));
  if (!mesh) {
    // A volume lends the mesh it was built from; a multi-volume has no single one.
    iBase* volume = FindInScene(scene_, meshHost, kCategoryGeometry, kDataBitVolume);
    if (volume && volume->GetTypeId() != kTypeMultiVolume)
      if (const auto* access = dynamic_cast<const iVolumeAccess*>(volume))
        mesh = dynamic_cast<Mesh*>(static_cast<iBase*>(access->GetPorts().GetPort(0)));
  }
  if (!mesh) return false;
  mesh_ = mesh;
  meshHostObject_ = mesh->GetGeometryObject();
  if (meshHostObject_)
    if (BaseTag* tag = meshHostObject_->GetTag(kTextureTag))
      textureMaterial_ = dynamic_cast<BaseMaterial*>(tag->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc));

  particleGroup_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, groupHost));
  settings_ = dynamic_cast<ParticleEmissionSettings*>(FindEmissionSettingsObject(scene_, settingsHost));
  if (!particleGroup_ || !settings_) {
    ClearLinks();
    return false;
  }
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);

  if (const InExcludeData* properties = handle_.GetInExclude(kParamProperties)) {
    CollectScalarPropertyRecords(scene_, properties, particleData_.scalars, kDataBitScalar, true);
    CollectVectorPropertyRecords(scene_, properties, particleData_.vectors, kDataBitVector, true);
    CollectBoolPropertyRecords(scene_, properties, particleData_.states, kDataBitBool, true);
    TakeVectorProperty(ParticlePropertyId::Velocity, particleData_.vectors, particleData_.velocity);
    ScalarEntries& scalars = particleData_.scalars;
    if (auto age = scalars.find(ParticlePropertyId::Age); age != scalars.end()) {
      const double value = age->second.value;
      if (auto birth = scalars.find(ParticlePropertyId::Birth); birth != scalars.end())
        birth->second.value = value;
      else
        scalars.Insert(ParticlePropertyId::Birth, value, 0);
    }
  }
  if (const InExcludeData* inherit = handle_.GetInExclude(kParamInherit)) {
    CollectScalarPropertyRecords(scene_, inherit, inheritData_.scalars, kDataBitScalar, true);
    CollectVectorPropertyRecords(scene_, inherit, inheritData_.vectors, kDataBitVector, true);
  }
  colourShader_ = handle_.GetLink(kParamColourShader, doc);
  densityShader_ = handle_.GetLink(kParamDensityShader, doc);
  return true;
}

void ObjectParticleMeshEmitter::ReleaseLinks() {
  iObject::ReleaseLinks();
  ClearLinks();
}

void ObjectParticleMeshEmitter::ClearLinks() {
  constraints_.clear();
  particleGroup_ = nullptr;
  settings_ = nullptr;
  mesh_ = nullptr;
  particleData_ = BaseParticleData();
  inheritData_ = BaseParticleData();
  textureMaterial_ = nullptr;
  meshHostObject_ = nullptr;
  colourShader_ = nullptr;
  densityShader_ = nullptr;
}

void ObjectParticleMeshEmitter::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (!IsDirty() && mesh_) {
    const bool newFrame = scene_ && scene_->HasSceneState(kSceneTimeChanged);
    if ((settings_ && settings_->IsDirty()) || newFrame || (particleGroup_ && particleGroup_->IsDirty()))
      MarkDirty(false);
  }
  if (IsDirty() && particleGroup_) particleGroup_->MarkDirty(false);
}

void ObjectParticleMeshEmitter::Prepare(int flags) {
  if (!IsDirty()) return;
  if (!particleGroup_ || !mesh_ || mesh_->GetMesh().GetTriangleCount() < 1 || !settings_) {
    SetState(kStateDataReady, false);
    return;
  }
  const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
  emissionFactor_ = 1.0;
  if (!settings_->WindowFactor(now, emissionFactor_)) {
    emissionFactor_ = 0.0;
    SetState(kStateDataReady, false);
    return;
  }
  count_ = SettingsCount(*settings_);
  if (!settings_->perSubstep) {
    // The fraction a substep leaves is emitted by the next ones.
    const double step = frameTime_ ? frameTime_->step : 0.0;
    const double total = double(count_) * step + carry_;
    if (!(total > 0.0) || !std::isfinite(total)) {
      carry_ = 0.0;
      count_ = 0;
    } else {
      const double whole = std::floor(total + kCarrySlack);
      count_ = whole >= 2147483647.0 ? 2147483647 : std::int32_t(whole);
      carry_ = whole >= 2147483647.0 ? 0.0 : std::max(0.0, total - whole);
    }
  }
  if (count_ <= 0) {
    SetState(kStateDataReady, false);
    return;
  }
  factory_ = particleGroup_->GetFactory(particleType_);
  if (!factory_) {
    Finish();
    return;
  }
  ReserveEmissionCapacity(*factory_);
  handler_ = std::make_unique<ParticleEmissionHandler>(factory_);
  particleData_.flags |= EmittedTypeFlag(particleType_);

  const LONG threads = WorkerCount();
  PrepareConstraints(constraints_, this);
  particleGroup_->BuildNeighbourTree(particleType_, std::int32_t(threads), false, 1);
  if (iBase* direction = settings_->directionSource) {
    if (auto* node = dynamic_cast<iObject*>(direction)) node->SetInput(mesh_);
  }

  const TriMesh& tris = mesh_->GetMesh();
  if (curvatureThreshold_ > 0.0 &&
      (tris.GetProperties().empty() || !tris.GetProperties()[0].HasProperty(ParticlePropertyId::Curvature)))
    curvatureThreshold_ = 0.0;

  colourSampler_.reset();
  densitySampler_.reset();
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  if (colourShader_) {
    colourSampler_ = std::make_unique<MaterialSampler>();
    colourSampler_->InitFromShader(colourShader_, now, doc);
  } else if (textureMaterial_ && materialChannel_ >= 1) {
    colourSampler_ = std::make_unique<MaterialSampler>();
    colourSampler_->InitFromMaterial(textureMaterial_, materialChannel_, now, doc);
  }
  if (densityShader_) {
    densitySampler_ = std::make_unique<MaterialSampler>();
    densitySampler_->InitFromShader(densityShader_, now, doc);
  }

  if (mode_ == kModeVertices) {
    if (computeVertexNormals_) ComputeVertexNormals();
    const bool sampling = colourSampler_ || densitySampler_;
    if (tris.GetCornerUVs().size() == 3 * std::size_t(tris.GetTriangleCount()) && (setColour_ || setUV_ || sampling))
      ComputeVertexUVs();
  }
  SetState(kStateDataReady, true);
}

void ObjectParticleMeshEmitter::ComputeVertexNormals() {
  TriMesh& tris = mesh_->GetMesh();
  const std::vector<V>& x = tris.GetVertices();
  std::vector<V> sums(x.size());
  for (const VecInt3D& t : tris.GetTriangles()) {
    if (t.x < 0 || t.y < 0 || t.z < 0 || std::size_t(t.x) >= x.size() || std::size_t(t.y) >= x.size() ||
        std::size_t(t.z) >= x.size())
      continue;
    const V n = TriangleNormal(x[std::size_t(t.x)], x[std::size_t(t.y)], x[std::size_t(t.z)]);
    sums[std::size_t(t.x)] += n;
    sums[std::size_t(t.y)] += n;
    sums[std::size_t(t.z)] += n;
  }
  std::vector<MeshProperty>& records = tris.GetProperties();
  if (records.size() < x.size()) records.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double length = Length(sums[i]);
    const V n = length == 0.0 ? V() : sums[i] * (1.0 / length);
    records[i].SetVector(n, ParticlePropertyId::Normal);
  }
}

void ObjectParticleMeshEmitter::ComputeVertexUVs() {
  const TriMesh& tris = mesh_->GetMesh();
  const std::size_t n = std::size_t(tris.GetVertexCount());
  vertexUVs_.assign(n, V(-1.0, -1.0, -1.0));
  const std::vector<VecInt3D>& triangles = tris.GetTriangles();
  for (std::size_t t = 0; t < triangles.size(); ++t)
    for (int c = 0; c < 3; ++c) {
      const std::int32_t v = triangles[t][c];
      if (v < 0 || std::size_t(v) >= n || vertexUVs_[std::size_t(v)].x != -1.0) continue;
      const Vec2D<double> uv = tris.GetCornerUV(std::int32_t(t), c);
      vertexUVs_[std::size_t(v)] = V(uv.x, uv.y, 0.0);
    }
}

void ObjectParticleMeshEmitter::PrepareExecute(int flags) {
  DestroyKept();
  workers_ = 0;
  candidates_ = 0;
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG threads = WorkerCount();
  std::int64_t n = 0;
  sourceGroup_ = nullptr;
  if (mode_ == kModeVertices && sequential_) {
    n = mesh_->GetMesh().GetVertexCount();
  } else if (mode_ == kModePainted) {
    sourceGroup_ = EmbeddedGroup(mesh_->GetHostObject());
    const ParticleFactory* painted = sourceGroup_ ? sourceGroup_->GetFactoryConst(0) : nullptr;
    const ParticleCell* cell = painted ? painted->GetCell(0) : nullptr;
    if (!cell || painted->GetLiveCount(0) <= 0) {
      sourceGroup_ = nullptr;
      SetState(kStateDataReady, false);
      return;
    }
    // Free slots trail the live ones: the live count is where the painted particles end.
    n = sequential_ ? std::int64_t(painted->GetLiveCount(0)) : std::int64_t(double(count_) * emissionFactor_);
  } else {
    n = std::int64_t(double(count_) * emissionFactor_);
  }
  candidates_ = std::int32_t(std::clamp<std::int64_t>(n, 0, 2147483647));
  // Each worker takes a run of whole chunks, so that its kept particles, and the lists in worker
  // order, are in candidate order.
  std::fill(std::begin(threadStart_), std::end(threadStart_), 0);
  std::fill(std::begin(threadEnd_), std::end(threadEnd_), 0);
  SplitChunkRuns(threadStart_, threadEnd_, candidates_, kChunk, std::int32_t(threads));

  // The draws of a chunk are keyed by what they are for, never by the worker that makes them.
  const LONG seed = scene_ ? scene_->GetRandomSeed() : 902891;
  const LONG frame = frameTime_ ? frameTime_->frame : 0;
  drawKey_ = KeyedSeed({std::uint64_t(seed), std::uint64_t(kTypeObjectParticleMeshEmitter), std::uint64_t(frame)});
  generators_.resize(std::size_t(threads));
  mesh_->GetMesh().SeedThreadRandomGenerators(std::int32_t(threads), std::int32_t(GeGetCPUCount()));
  workers_ = threads;
  kept_.resize(std::size_t(threads));
  if (factory_) firstId_ = factory_->nextId;
  bare_ = ParticleEmissionHandler::IsBare(particleData_);
  anyNeighbours_ = particleGroup_ && particleGroup_->GetNeighbourTree(particleType_) != nullptr;
}

bool ObjectParticleMeshEmitter::Accept(const V& p, const V& uv, double curvature, LONG t) const {
  if (anyNeighbours_ && particleGroup_->CountNeighbours(particleType_, p, minDistance_, std::int32_t(t)) > 0)
    return false;
  if (!constraints_.empty()) {
    // A constraint that stops the chain leaves the value as it stands; only a value of 0 rejects.
    double v = 1.0;
    EvaluateConstraints(const_cast<ObjectParticleMeshEmitter*>(this), constraints_, p, v, t);
    if (v == 0.0) return false;
  }
  if (curvatureThreshold_ > 0.0) {
    if (keepBelowCurvature_ ? curvature > curvatureThreshold_ : curvatureThreshold_ > curvature) return false;
  }
  if (densitySampler_ && densitySampler_->IsReady() && Sample(*densitySampler_, p, uv).x < densityThreshold_)
    return false;
  return true;
}

V ObjectParticleMeshEmitter::Sample(const MaterialSampler& sampler, const V& p, const V& uv) const {
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  const Vector uvw(uv.x, uv.y, uv.z);
  Vector c;
  if (sampleAtPoint_ != 0) {
    V at = p;
    if (pointInWorld_ == 0)
      if (const GridSpace* domain = GetSceneSettings()) at = domain->origin + Mul(p, domain->sizeOverExtent);
    c = sampler.SampleAtPoint(Vector(at.x, at.y, at.z), uvw, time);
  } else {
    c = sampler.SampleAtUV(uvw, time);
  }
  return V(c.x, c.y, c.z);
}

void ObjectParticleMeshEmitter::Emit(WorkerRecord& w, const V& p, const V& uv, LONG t) {
  w.record.position = p;
  if (setUV_ && w.uv != w.record.vectors.end()) w.uv->second.value = uv;
  if (setColour_ && colourSampler_ && colourSampler_->IsReady() && w.colour != w.record.vectors.end())
    w.colour->second.value = Sample(*colourSampler_, p, uv);
  Kept& kept = kept_[std::size_t(t)];
  if (bare_) {
    if (!RoomForPlace(kept)) {
      w.halted = true;
      return;
    }
    kept.places.push_back(p);
  } else {
    TolumParticle* made = handler_->MakeParticle(w.blocks, w.record, p, settings_, 0);
    if (!made) {
      w.halted = true;
      return;
    }
    // The first worker's particles come first in the append: their ids are known now, while the
    // record is at hand, and the append need not visit them again.
    if (t == 0) made->id = std::int32_t(firstId_ + std::uint32_t(kept.particles.size()));
    kept.particles.push_back(made);
    if (!w.radiusRead) {
      w.radius = factory_->BoundsRadius(*made);
      w.radiusRead = w.fixedScalars;
      factory_->WidenBounds(kept.bounds, p, w.radius);
      return;
    }
  }
  if (!w.box.Take(p)) factory_->WidenBounds(kept.bounds, p, w.radius);
}

void ObjectParticleMeshEmitter::RunSurface(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t,
                                           BlockTwister& generator) {
  TriMesh& tris = mesh_->GetMesh();
  const std::vector<V>& x = tris.GetVertices();
  const std::vector<VecInt3D>& triangles = tris.GetTriangles();
  const std::int32_t triangleCount = tris.GetTriangleCount();
  const bool hasUVs = tris.GetCornerUVs().size() == 3 * std::size_t(triangleCount);
  const std::vector<MeshProperty>& records = tris.GetProperties();
  // The weights come from the chunk's generator too: the mesh's restart at the same seeds in every
  // substep, so every frame would repeat the same points on each triangle.
  auto curvatureOf = [&](std::int32_t v) {
    return std::size_t(v) < records.size() ? records[std::size_t(v)].GetScalar(0.0, ParticlePropertyId::Curvature) : 0.0;
  };
  Kept& kept = kept_[std::size_t(t)];
  // A bare template takes nothing of a candidate but its place: kept here, the box in registers.
  PlaceBox box = w.box;
  // The draws come a batch at a time and in candidate order, as one loop would make them. Each
  // batch's triangles are asked of the memory two batches ahead of its tests, and their corners
  // one batch ahead, so that neither is waited for.
  struct Pick {
    std::int32_t triangle;
    double a, b;
  };
  Pick picks[3][kBatch];
  const std::int32_t batches = (end - begin + kBatch - 1) / kBatch;
  auto length = [&](std::int32_t i) { return std::min(kBatch, end - begin - i * kBatch); };
  auto draw = [&](std::int32_t i) {
    Pick* d = picks[i % 3];
    for (std::int32_t k = 0, n = length(i); k < n; ++k) {
      d[k].triangle = DrawIndex(generator, triangleCount);
      d[k].a = Draw(generator);
      d[k].b = Draw(generator);
      Ask(triangles[std::size_t(d[k].triangle)]);
    }
  };
  if (batches > 0) draw(0);
  for (std::int32_t i = -1; i < batches && w.GoesOn((i + 1) * kBatch); ++i) {
    if (i + 2 < batches) draw(i + 2);
    // In the loop's own body: a function of prefetches alone counts as doing nothing, and its
    // calls go.
    if (i + 1 < batches) {
      const Pick* d = picks[(i + 1) % 3];
      for (std::int32_t k = 0, n = length(i + 1); k < n; ++k) {
        const VecInt3D& tri = triangles[std::size_t(d[k].triangle)];
        Ask(x[std::size_t(tri.x)]);
        Ask(x[std::size_t(tri.y)]);
        Ask(x[std::size_t(tri.z)]);
      }
    }
    if (i < 0) continue;
    const Pick* batch = picks[i % 3];
    const std::int32_t n = length(i);
    for (std::int32_t k = 0; k < n; ++k) {
      const std::int32_t ti = batch[k].triangle;
      double a = batch[k].a;
      double b = batch[k].b;
      if (a + b > 1.0) {
        a = 1.0 - a;
        b = 1.0 - b;
      }
      const double c = 1.0 - a - b;
      const VecInt3D& tri = triangles[std::size_t(ti)];
      const V& p0 = x[std::size_t(tri.x)];
      const V& p1 = x[std::size_t(tri.y)];
      const V& p2 = x[std::size_t(tri.z)];
      const V weights(a, b, c);
      const V p = Weighted(weights, p0, p1, p2);
      V uv;
      if (hasUVs) {
        const Vec2D<double> u0 = tris.GetCornerUV(ti, 0), u1 = tris.GetCornerUV(ti, 1), u2 = tris.GetCornerUV(ti, 2);
        uv = V(a * u0.x + b * u1.x + c * u2.x, a * u0.y + b * u1.y + c * u2.y, 0.0);
      }
      const double curvature =
          curvatureThreshold_ > 0.0 ? a * curvatureOf(tri.x) + b * curvatureOf(tri.y) + c * curvatureOf(tri.z) : 0.0;
      if (!Accept(p, uv, curvature, t)) continue;
      if (bare_) {
        if (!RoomForPlace(kept)) {
          w.halted = true;
          break;
        }
        kept.places.push_back(p);
        if (!box.Take(p)) factory_->WidenBounds(kept.bounds, p, w.radius);
        continue;
      }
      if (setNormal_ && w.normal != w.record.vectors.end()) w.normal->second.value = TriangleNormal(p0, p1, p2);
      Emit(w, p, uv, t);
      if (w.halted) break;
    }
  }
  if (bare_) w.box = box;
}

void ObjectParticleMeshEmitter::RunVertices(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t,
                                            BlockTwister& generator) {
  const TriMesh& tris = mesh_->GetMesh();
  const std::vector<V>& x = tris.GetVertices();
  const std::int32_t vertexCount = tris.GetVertexCount();
  if (vertexCount < 1) return;
  const std::vector<MeshProperty>& records = tris.GetProperties();
  for (std::int32_t i = begin; i < end && w.GoesOn(i - begin); ++i) {
    const std::int32_t index = sequential_ ? i : DrawIndex(generator, vertexCount);
    if (index < 0 || index >= vertexCount) continue;
    const V& p = x[std::size_t(index)];
    const V uv = std::size_t(index) < vertexUVs_.size() ? vertexUVs_[std::size_t(index)] : V();
    const MeshProperty* record = std::size_t(index) < records.size() ? &records[std::size_t(index)] : nullptr;
    const double curvature = record ? record->GetScalar(0.0, ParticlePropertyId::Curvature) : 0.0;
    if (!Accept(p, uv, curvature, t)) continue;
    if (setNormal_ && w.normal != w.record.vectors.end()) {
      V n(0.0, 1.0, 0.0);
      if (record) record->GetVectorIfPresent(ParticlePropertyId::Normal, n);
      w.normal->second.value = n;
    }
    Emit(w, p, uv, t);
  }
}

void ObjectParticleMeshEmitter::RunPainted(WorkerRecord& w, std::int32_t begin, std::int32_t end, LONG t,
                                           BlockTwister& generator) {
  if (!sourceGroup_) return;
  const ParticleCell* cell = sourceGroup_->GetFactoryCells(0);
  if (!cell) return;
  const std::int32_t count = std::min(sourceGroup_->GetFactoryConst(0)->GetLiveCount(0),
                                      std::int32_t(std::min<std::size_t>(cell->size(), 2147483647)));
  const TriMesh& tris = mesh_->GetMesh();
  const std::vector<V>& x = tris.GetVertices();
  const std::vector<VecInt3D>& triangles = tris.GetTriangles();
  const std::int32_t triangleCount = tris.GetTriangleCount();
  const bool hasUVs = tris.GetCornerUVs().size() == 3 * std::size_t(triangleCount);
  const std::vector<MeshProperty>& records = tris.GetProperties();
  const GridSpace* domain = GetSceneSettings();
  const V toSimulation = domain ? domain->extentOverSize : V(1.0, 1.0, 1.0);
  w.fixedScalars = inheritData_.scalars.empty();
  auto curvatureOf = [&](std::int32_t v) {
    return std::size_t(v) < records.size() ? records[std::size_t(v)].GetScalar(0.0, ParticlePropertyId::Curvature) : 0.0;
  };
  for (std::int32_t i = begin; i < end && w.GoesOn(i - begin); ++i) {
    if (count < 1) return;
    const std::int32_t index = sequential_ ? i : DrawIndex(generator, count);
    if (index < 0 || index >= count) continue;
    const TolumParticle* source = (*cell)[std::size_t(index)];
    if (!source || !(source->flags & ParticleFlag::Alive)) continue;

    // The triangle the particle was painted on and its weights there.
    std::int32_t polygon = -1;
    bool first = true;
    if (!DecodeParticleIndex(source->id, polygon, first)) continue;
    V weights(0.5, 0.5, 0.5);
    source->GetVectorIfPresent(kBarycentric, weights);
    const PolygonTriangles halves = tris.GetPolygonMap().Find(std::uint32_t(polygon));
    std::uint32_t triangle = std::uint32_t(polygon);
    if (halves.first != PolygonTriangleMap::kNone) {
      triangle = halves.first;
      if (!first && halves.second != PolygonTriangleMap::kNone) {
        triangle = halves.second;
        weights = V(weights.z, weights.x, weights.y);
      }
    }
    if (triangle >= std::uint32_t(triangleCount)) continue;
    const VecInt3D& tri = triangles[triangle];
    if (tri.x < 0 || tri.y < 0 || tri.z < 0 || std::size_t(tri.x) >= x.size() || std::size_t(tri.y) >= x.size() ||
        std::size_t(tri.z) >= x.size())
      continue;

    // Painted particles come with the document: one not at a finite place is no candidate.
    const V p = Mul(source->position, toSimulation);
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
    V uv;
    if (hasUVs) {
      const auto ti = std::int32_t(triangle);
      const Vec2D<double> u0 = tris.GetCornerUV(ti, 0), u1 = tris.GetCornerUV(ti, 1), u2 = tris.GetCornerUV(ti, 2);
      uv = V(weights.x * u0.x + weights.y * u1.x + weights.z * u2.x,
             weights.x * u0.y + weights.y * u1.y + weights.z * u2.y, 0.0);
    }
    const double curvature = curvatureThreshold_ > 0.0 ? weights.x * curvatureOf(tri.x) + weights.y * curvatureOf(tri.y) +
                                                             weights.z * curvatureOf(tri.z)
                                                       : 0.0;
    if (!Accept(p, uv, curvature, t)) continue;
    if (setNormal_ && w.normal != w.record.vectors.end()) {
      V n(0.0, 1.0, 0.0);
      source->GetVectorIfPresent(ParticlePropertyId::Normal, n);
      w.normal->second.value = n;
    }
    // Inherited values replace the template's where it holds the id; others are not added.
    for (auto it = inheritData_.scalars.begin(); it != inheritData_.scalars.end(); ++it) {
      const std::int32_t id = it->first;
      const double value = source->GetScalar(1.0, id);
      for (auto [a, b] = w.record.scalars.Range(id); a != b; ++a) a->value = value;
    }
    for (auto it = inheritData_.vectors.begin(); it != inheritData_.vectors.end(); ++it) {
      const std::int32_t id = it->first;
      V value;
      source->GetVectorInto(value, V(), id);
      for (auto [a, b] = w.record.vectors.Range(id); a != b; ++a) a->value = value;
    }
    Emit(w, p, uv, t);
  }
}

void ObjectParticleMeshEmitter::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  if (t < 0 || t >= workers_) return;
  const std::int32_t begin = threadStart_[t], end = threadEnd_[t];
  if (begin >= end) return;
  WorkerRecord w(particleData_);
  w.thread = data.parentThread;
  if (bare_) {
    // Every particle of a bare template is alike but for its place.
    w.radius = factory_->BoundsRadius(TolumParticle(TolumParticle::Bare{}, V(), V(), particleData_.flags));
    w.radiusRead = true;
  }
  // Room for every candidate of the range at once rather than growth by growth, as far as the
  // budget could hold them.
  Kept& kept = kept_[std::size_t(t)];
  const std::size_t held = std::size_t(std::max<LLONG>(0, GeGetMemoryBudget() - GeMemoryBudgetInUse()));
  const std::size_t most = held / ParticleRecordCharge(sizeof(TolumParticle)) + 1;
  const std::size_t room = std::min(std::size_t(end - begin), most);
  if (bare_) kept.places.reserve(kept.places.size() + room);
  else kept.particles.reserve(kept.particles.size() + room);
  // The worker's range is whole chunks; each chunk draws from its own stream, in candidate order.
  BlockTwister& generator = generators_[std::size_t(t)];
  const bool draws = mode_ == kModeSurface || !sequential_;
  for (std::int32_t from = begin; from < end;) {
    const std::int32_t chunk = from / kChunk;
    const auto to = std::int32_t(std::min<std::int64_t>(end, std::int64_t(kChunk) * (chunk + 1)));
    if (draws) generator.seed(KeyedSeed({drawKey_, std::uint64_t(repeatCounter_), std::uint64_t(chunk)}));
    switch (mode_) {
      case kModeSurface: RunSurface(w, from, to, t, generator); break;
      case kModeVertices: RunVertices(w, from, to, t, generator); break;
      case kModePainted: RunPainted(w, from, to, t, generator); break;
      default: break;
    }
    from = to;
  }
  if (w.box.any) {
    ParticleBounds& bounds = kept_[std::size_t(t)].bounds;
    factory_->WidenBounds(bounds, w.box.low, w.radius);
    factory_->WidenBounds(bounds, w.box.high, w.radius);
  }
}

// A bare particle waits as a place until the append makes it; its record is charged as the place
// is kept, a batch at a time, so that a rate past the budget ends at the budget, not after every
// candidate. The append gives the room back just before it makes the records, which charge anew.
bool ObjectParticleMeshEmitter::RoomForPlace(Kept& kept) {
  if (kept.places.size() < kept.room) return true;
  const std::size_t each = ParticleRecordCharge(sizeof(TolumParticle)) + sizeof(Vec3D<double>);
  // Near the limit one place at a time, so that the limit falls where the records' own would.
  constexpr std::size_t kRoomBatch = 4096;
  std::size_t n = kRoomBatch;
  if (!GeReserveMemoryBudget(LLONG(n * each))) {
    n = 1;
    if (!ReserveParticleRoom(each)) return false;
  }
  kept.room += n;
  kept.roomBytes += n * each;
  return true;
}

void ObjectParticleMeshEmitter::ReleaseRoom(Kept& kept) {
  ReleaseParticleRoom(kept.roomBytes);
  kept.room = kept.roomBytes = 0;
}

void ObjectParticleMeshEmitter::AppendKept() {
  for (Kept& kept : kept_) ReleaseRoom(kept);
  // Kept lists never hold a null: the workers share the append.
  if (factory_) {
    const auto workers = std::int32_t(WorkerCount());
    factory_->AppendPlaces(particleData_, kept_, [](Kept& kept) -> auto& { return kept.places; }, 0, workers);
    factory_->AppendStagedShared(kept_, [](Kept& kept) -> auto& { return kept.particles; }, 0, workers, firstId_);
  }
  DestroyKept();
}

void ObjectParticleMeshEmitter::DestroyKept() {
  ParticleFactory::DestroyStaged(kept_, [](Kept& kept) -> auto& { return kept.particles; });
  for (Kept& kept : kept_) {
    ReleaseRoom(kept);
    kept.places.clear();
    kept.bounds = ParticleBounds();
  }
}

void ObjectParticleMeshEmitter::Finish() {
  iObject::Finish();
  const bool ran = HasState(kStateDataReady) && IsEnabledState();
  SetState(kStateDataReady, false);
  // The last run's particles join cell 0 after those it holds: their bounds, gathered as they
  // were made, stand in for reading them all again, unless the append lost some.
  const std::int32_t madeFrom = ran && factory_ ? factory_->GetLiveCount(0) : 0;
  std::int64_t made = 0;
  ParticleBounds gathered;
  if (ran)
    for (const Kept& kept : kept_) {
      made += std::int64_t(kept.particles.size() + kept.places.size());
      ParticleFactory::MergeBounds(gathered, kept.bounds);
    }
  if (ran) AppendKept();
  DestroyKept();
  const bool folded = ran && factory_ && std::int64_t(factory_->GetLiveCount(0)) == madeFrom + made;
  FinishConstraints(constraints_);
  if (settings_ && settings_->directionSource) {
    // The direction source takes back the reference point its own parameters give.
    if (auto* node = dynamic_cast<iObject*>(settings_->directionSource)) node->Finish();
    settings_->directionSource->ReadParameters(0);
  }
  colourSampler_.reset();
  densitySampler_.reset();
  // The templates keep their property maps until the links are released; the flag word of the
  // type goes.
  particleData_.flags = ParticleFlag::New;
  if (handler_) {
    if (ran && particleGroup_) {
      particleGroup_->MarkNeighbourTreeDirty(particleType_);
      if (folded) particleGroup_->UpdateValueRange(particleType_, madeFrom, gathered);
      else particleGroup_->UpdateValueRange();
    }
    handler_.reset();
  }
  sourceGroup_ = nullptr;
  vertexUVs_.clear();
  vertexUVs_.shrink_to_fit();
  workers_ = 0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
