/*
 * Samples particles or mesh vertices around grid cells and emits the mean weighted value into the
 * scalar or vector channels named by the linked entries. ResolveLinks fills the ports, and Prepare
 * builds a neighbour tree over a particle group, over particles read from the source, or over mesh
 * vertices. PrepareExecute then cuts the affected cell box into z slabs, and Execute fills lists
 * that belong to one slab and one entry. Finish joins those lists, hands them to the channels and
 * undoes what Prepare set up. The steps are tied together by kStateDataReady: while it is false,
 * PrepareExecute and Execute do no sampling.
 */
#include "emitters/particle_to_grid_emitter.h"

#include <algorithm>
#include <cmath>

#include "channels/channel_pair.h"
#include "constraints/constraint.h"
#include "core/channel.h"
#include "core/duration.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "emitters/particle_source_readers.h"
#include "geometry/mesh_node.h"
#include "host/gradient.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using GridD = EGrid<double, double>;
using GridF = EGrid<float, double>;
using ScalarD = Channel_Dynamic<double, GridD>;
using ScalarF = Channel_Dynamic<float, GridF>;
using VectorD = Channel_Dynamic<Vec3D<double>, GridD>;

// Sizes of the mesh vertices' tree.
constexpr std::int32_t kMeshLeafSize = 16;
constexpr std::int32_t kMeshNeighbours = 100;

// The chain at a point with its particle (null for a mesh vertex): every selected enabled
// constraint must pass with a value left above zero. `particleOnly` selects the constraints that
// use particle data.
bool PointPasses(const std::vector<iBase*>& list, const Vec3D<double>& p, double& value, void* owner, LONG thread,
                 TolumParticle* particle, bool particleOnly) {
  // A null first element counts as an empty list, so the point passes and its value stays as it
  // was.
  if (list.empty() || !list.front()) return true;
  return EvaluateConstraintList(owner, list, p, value, thread, particle,
                                particleOnly ? kConstraintsParticleOnly : kConstraintsAll);
}

// The cell position of a point of the domain, measured from its origin.
VecInt3D DomainCell(const GridSpace& domain, const Vec3D<double>& p) {
  // The origin comes off before scaling, so cell indices count from the domain's origin and not
  // from the world's.
  return WorldToCellIndex(p - domain.scaledOrigin, domain.invCellSize);
}

}  // namespace

// ---- Support functions

void CollectChannelValues(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  if (!scene || !list) return;
  CollectObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeChannelValue, kDataBitAny, true, kDataBitAny);
}

// Turns an index into the members' joined vertex list into a member plus an index local to it,
// which is written back through the reference. With members of 5 and 3 vertices, index 6 becomes
// index 1 of the second member. A negative index, or one past the last vertex, gives null.
iBase* FindMultiMeshMember(const iBase* group, std::int32_t& index) {
  const auto* members = dynamic_cast<const iMemberGroup*>(group);
  if (!members || index < 0) return nullptr;
  const LONG count = members->CountMembers();
  for (LONG i = 0; i < count; ++i) {
    iBase* member = members->GetMember(i);
    const auto* mesh = dynamic_cast<const Mesh*>(member);
    // A member that is not a mesh counts as zero vertices, matching GatherMeshVertices, which
    // appends nothing for it.
    const std::int32_t n = mesh ? std::int32_t(mesh->GetMesh().GetVertices().size()) : 0;
    if (index < n) return member;
    index -= n;
  }
  return nullptr;
}

// Cuts a half-open cell box into slabs along z, at most one per layer and at most kMaxGridSlabs.
// Ten layers from z = 0 in 4 parts give a length of 2, so the slabs are 0-2, 2-4, 4-6 and 6-10. An
// empty box or no parts returns false with the count at zero.
bool SplitRangeSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& min, const VecInt3D& max, std::int32_t parts,
                     std::int32_t* count) {
  if (count) *count = 0;
  // Widened to 64 bits first, since the difference of two 32-bit bounds can overflow 32 bits.
  const std::int64_t n = std::int64_t(max.z) - min.z;
  const std::int64_t s = std::min<std::int64_t>({n, parts, kMaxGridSlabs});
  if (!starts || !ends || n <= 0 || s <= 0) return false;
  const std::int64_t len = n / s;
  for (std::int64_t k = 0; k < s; ++k) {
    starts[k] = VecInt3D{min.x, min.y, std::int32_t(min.z + k * len)};
    ends[k] = VecInt3D{max.x, max.y, std::int32_t(min.z + (k + 1) * len)};
  }
  // The last slab takes the layers that the integer division left over, so the slabs cover the
  // whole range without gaps.
  ends[s - 1].z = max.z;
  if (count) *count = std::int32_t(s);
  return true;
}

// ---- ParticleToGridEmitter

ParticleToGridEmitter::ParticleToGridEmitter() : readGroup_(nullptr, nullptr) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

ParticleToGridEmitter::ParticleToGridEmitter(BaseObject* host, TolumScene* scene)
    : Operator_ToGrid(host, scene), readGroup_(nullptr, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

// The mesh tree is cloned, so each node can reset its own, while gradient_ is copied as a pointer
// and refers to the same object. The factory, the views, the kept samples and the prepared flags
// are not copied: they belong to a running frame of the source node.
ParticleToGridEmitter::ParticleToGridEmitter(const ParticleToGridEmitter& other)
    : Operator_ToGrid(other),
      port_(other.port_),
      source_(other.source_),
      particleType_(other.particleType_),
      perSecond_(other.perSecond_),
      weightA_(other.weightA_),
      weightB_(other.weightB_),
      searchRadius_(other.searchRadius_),
      falloffMode_(other.falloffMode_),
      constraintMode_(other.constraintMode_),
      gradient_(other.gradient_),
      windowFactor_(other.windowFactor_),
      meshTree_(other.meshTree_ ? std::make_unique<ParticleKdTree>(*other.meshTree_) : nullptr),
      settings_(other.settings_),
      readGroup_(other.readGroup_) {
  // The copy's own read particles stand in for the source's.
  if (other.GetSourceGroup() == &other.readGroup_) port_.SetPort(kPortGroup, &readGroup_);
}

ParticleToGridEmitter::~ParticleToGridEmitter() {
  // The linked objects may be gone before this node when the scene ends: forget them first, so
  // that the closing Finish touches only what this node owns.
  ClearKept();
  // With the kept samples already cleared, Finish skips delivery and so does not look up any
  // target channel.
  port_.Reset();
  Finish();
}

ParticleGroup* ParticleToGridEmitter::GetSourceGroup() const {
  return dynamic_cast<ParticleGroup*>(static_cast<iBase*>(port_.GetPort(kPortGroup)));
}

void ParticleToGridEmitter::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  if (ParticleGroup* group = GetSourceGroup())
    group->ExtendBounds(min, max);
  else if (auto* mesh = static_cast<iBase*>(port_.GetPort(kPortMesh)))
    mesh->ExtendBounds(min, max);
}

// Base parameters come first, and a failure there leaves the members below, apart from the
// priority, at their earlier values.
bool ParticleToGridEmitter::ReadParameters(int flags) {
  priority_ = kPriority;
  if (!Operator_ToGrid::ReadParameters(flags)) return false;
  constraintMode_ = handle_.GetLong(kParamConstraintMode, 0);
  particleType_ = handle_.GetLong(kParamParticleType, 0);
  perSecond_ = handle_.GetBool(kParamPerSecond, false);
  weightA_ = handle_.GetDouble(kParamWeightA, 0.0);
  weightB_ = handle_.GetDouble(kParamWeightB, 0.0);
  falloffMode_ = handle_.GetLong(kParamFalloff, 0);
  gradient_ = static_cast<Gradient*>(handle_.GetGradient(kParamGradient));
  settings_.writeMode = kEmissionModeAdd;
  const GridSpace* domain = GetSceneSettings();
  // The radius is entered in cells: 1.4 with a cell size of 10 gives 14 world units. Without scene
  // settings it becomes 0, which makes Prepare stop early.
  searchRadius_ = handle_.GetDouble(kParamSearchRadius, 1.4) * (domain ? double(domain->cellSize) : 0.0);
  return true;
}

// Rebuilds the ports from the scene. A missing source, a missing target list, or a list that
// yields no entries fails the call, while the time window and the constraints are optional.
bool ParticleToGridEmitter::ResolveLinks(int flags) {
  if (!Operator_ToGrid::ResolveLinks(flags) || !scene_) return false;
  port_.Reset();
  source_ = nullptr;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
  const InExcludeData* targets = handle_.GetInExclude(kParamEntries);
  if (!source || !targets) return false;
  source_ = source;
  BaseObject* window = handle_.GetObjectLink(kParamTimeWindow, doc);
  const InExcludeData* constraints = handle_.GetInExclude(kParamConstraints);
  // A source that resolves to a particle group uses the group port. Anything else is looked up as
  // a mesh, and source_ is kept so that Prepare can still try to read particles from it directly.
  if (auto* group = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, source)))
    port_.SetPort(kPortGroup, static_cast<iBase*>(group));
  else
    port_.SetPort(kPortMesh, FindMeshOrMultiMesh(scene_, source, false));
  if (window) port_.SetPort(kPortTimeWindow, FindInScene(scene_, window, kCategorySettings));
  CollectChannelValues(scene_, targets, port_.entries);
  if (port_.entries.empty()) return false;
  CollectConstraints(scene_, constraints, port_.constraints);
  return true;
}

void ParticleToGridEmitter::ReleaseLinks() {
  port_.Reset();
  source_ = nullptr;
  Operator_ToGrid::ReleaseLinks();
}

// Passes on changes from the inputs: a new scene time, a dirty particle group, a dirty entry, or a
// dirty channel behind an entry marks this operator dirty too.
void ParticleToGridEmitter::SyncDirtyState() {
  Operator_ToGrid::SyncDirtyState();
  if (IsDirty() || port_.entries.empty()) return;
  bool dirty = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (auto* group = static_cast<iBase*>(port_.GetPort(kPortGroup))) dirty = dirty || group->IsDirty();
  for (const iBase* entry : port_.entries) {
    const auto* value = dynamic_cast<const ChannelValue*>(entry);
    const iBase* vector = EntryVectorChannel(entry);
    dirty = dirty || entry->IsDirty() || (value && value->GetScalarChannel() && value->GetScalarChannel()->IsDirty()) ||
            (vector && vector->IsDirty());
  }
  if (dirty) MarkDirty(false);
}

// Gives no precedence over its own entries, whatever the base ordering would say; other objects
// follow the base rule.
bool ParticleToGridEmitter::RunsBefore(const iBase& other) const {
  if (std::find(port_.entries.begin(), port_.entries.end(), &other) != port_.entries.end()) return false;
  return Operator_ToGrid::RunsBefore(other);
}

// Joins the vertices in member order. A tree index is a position in this joined list, so the order
// must stay the same as the one FindMultiMeshMember walks, or PointOf would pair a position with
// another vertex's properties.
void ParticleToGridEmitter::GatherMeshVertices(std::vector<Vec3D<double>>& out) const {
  auto* mesh = static_cast<iBase*>(port_.GetPort(kPortMesh));
  auto append = [&out](const iBase* member) {
    if (const auto* m = dynamic_cast<const Mesh*>(member))
      out.insert(out.end(), m->GetMesh().GetVertices().begin(), m->GetMesh().GetVertices().end());
  };
  if (const auto* group = dynamic_cast<const iMemberGroup*>(mesh)) {
    const LONG count = group->CountMembers();
    for (LONG i = 0; i < count; ++i) append(group->GetMember(i));
  } else {
    append(mesh);
  }
}

void ParticleToGridEmitter::Prepare(int flags) {
  if (!IsDirty()) return;
  Operator_ToGrid::Prepare(flags);
  // Cleared up front and set again as the last step, so that every early return below leaves the
  // operator inactive for the frame.
  SetState(kStateDataReady, false);
  factory_ = nullptr;
  // A radius of zero or below would divide every weight by it.
  if (port_.entries.empty() || !(searchRadius_ > 0.0)) return;
  windowFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(port_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    double envelope = 1.0;
    // A false result means no emission at this time: the operator stays not ready, and no source
    // is read or tree built.
    if (!window->Factor(frameTime_ ? frameTime_->simulatedTime : 0.0, envelope)) {
      windowFactor_ = 0.0;
      return;
    }
  }
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  // Without a linked group, particles are read from the source into readGroup_, which then takes
  // the group port. From there on the code treats them like a linked group; if the read fails, the
  // mesh branch below is used.
  if (!GetSourceGroup() && source_) {
    BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
    readGroup_.FreeData(true);
    if (ReadParticlesFromSource(doc, doc ? double(doc->GetFps()) : 0.0, source_, particleType_, readGroup_, true,
                                nullptr)) {
      // The group has just been refilled, so its tree for this type must be marked stale before
      // BuildNeighbourTree is called on it.
      readGroup_.MarkNeighbourTreeDirty(particleType_);
      readGroup_.UpdateValueRange();
      port_.SetPort(kPortGroup, static_cast<iBase*>(&readGroup_));
    }
  }
  if (ParticleGroup* group = GetSourceGroup()) {
    factory_ = group->GetFactory(particleType_);
    if (!factory_) return;
    if (!group->BuildNeighbourTree(particleType_, threads, false, 0)) {
      // The budget refused the tree: its refusal said as this operator's, for the frame it ends.
      if (BudgetRefused()) ReportScratchRefused(*this, "neighbour tree", TakeGridBudgetRefusals().bytes);
      return;
    }
  } else {
    // The tree indexes the joined vertices directly, with no particle group involved. PointOf and
    // EmitEntry take a non-null meshTree_ as the sign that indices mean vertices.
    meshTree_.reset();
    std::vector<Vec3D<double>> vertices;
    GatherMeshVertices(vertices);
    if (vertices.empty()) return;
    meshTree_ = std::make_unique<ParticleKdTree>();
    if (!meshTree_->BuildFromPoints(vertices.data(), nullptr, std::int32_t(vertices.size()), 0, kMeshLeafSize,
                                    threads, kMeshNeighbours)) {
      meshTree_.reset();
      return;
    }
  }
  // The gradient is set up before the constraints, so a failure here returns with no constraints
  // prepared. gradientReady_ records that Finish owes a FreeRender.
  if (gradient_) {
    if (!gradient_->InitRender(nullptr)) return;
    gradientReady_ = true;
  }
  PrepareConstraints(port_.constraints, this);
  // Makes Finish call FinishConstraints only after a matching PrepareConstraints.
  constraintsPrepared_ = true;
  SetState(kStateDataReady, true);
}

// Works out which cells can receive samples and gives each worker its slab and its own lists. The
// slab count is zeroed first, so after an early return Execute rejects every worker index.
void ParticleToGridEmitter::PrepareExecute(int) {
  ClearKept();
  slabCount_ = 0;
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const GridSpace* domain = GetSceneSettings();
  if (!domain) {
    SetState(kStateDataReady, false);
    return;
  }
  VecInt3D lo, hi;
  // Every cell whose sample point may lie within the search radius of a point, also when the
  // radius reaches beyond the growth the points' own radii give.
  const std::int32_t reach = std::int32_t(std::min(std::ceil(searchRadius_ / double(domain->cellSize)), 1e6));
  if (factory_) {
    const ParticleBounds& b = factory_->GetBounds();
    // The larger of the two growths is used, so neither the particles' own size nor the search
    // radius is cut off.
    const std::int32_t grow = std::max(std::int32_t(b.maxRadiusVoxels), reach);
    for (int a = 0; a < 3; ++a) {
      lo[a] = b.cellMin[a] - grow;
      hi[a] = b.cellMax[a] + grow;
    }
  } else {
    // The tree's box is the box of every member's vertices.
    Vec3D<double> min, max;
    if (meshTree_) meshTree_->GetBounds(min, max);
    const std::int32_t grow = std::max(1, reach);
    lo = DomainCell(*domain, min) - VecInt3D{grow, grow, grow};
    // With a reach of 2, a lone vertex in cell 5 gives the range 3 to 8, which covers cells 3 to
    // 7.
    hi = DomainCell(*domain, max) + VecInt3D{grow + 1, grow + 1, grow + 1};  // ends are exclusive
  }
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  if (!SplitRangeSlabs(slabStart, slabEnd, lo, hi, threads, &slabCount_)) {
    SetState(kStateDataReady, false);
    return;
  }
  // One list per slab and entry lets workers append without locking. The outer index is the slab,
  // the inner one the entry.
  kept_.resize(std::size_t(slabCount_));
  for (std::vector<Kept>& worker : kept_) worker.resize(port_.entries.size());
  keptRefused_.store(false, std::memory_order_relaxed);
  ViewEntries();
}

// Resolves the channel types and properties of the entries once per frame, so that EmitEntry does
// not repeat the casts for every cell. An entry that is not a ChannelValue keeps a blank view and
// is skipped there.
void ParticleToGridEmitter::ViewEntries() {
  views_.assign(port_.entries.size(), EntryView{});
  for (std::size_t e = 0; e < port_.entries.size(); ++e) {
    EntryView& v = views_[e];
    v.value = dynamic_cast<const ChannelValue*>(port_.entries[e]);
    if (!v.value) continue;
    v.target = v.value->GetScalarChannel();
    v.scalar = v.target != nullptr;
    // The vector channel is looked up only when there is no scalar one, so an entry with both
    // emits as a scalar. DeliverKept chooses in the same order.
    if (!v.scalar) v.target = EntryVectorChannel(v.value);
    v.scalarD = dynamic_cast<ScalarD*>(v.target);
    v.scalarF = v.scalarD ? nullptr : dynamic_cast<ScalarF*>(v.target);
    v.vectorD = v.scalar ? nullptr : dynamic_cast<VectorD*>(v.target);
    v.scalarProperty = dynamic_cast<const iProperty*>(v.value->GetScalarProperty());
    v.vectorProperty = dynamic_cast<const iProperty*>(EntryVectorProperty(v.value));
    EntryVectorValue(v.fixedVector, v.value);
  }
}

// Maps a neighbour index to its position and to the record that carries its properties. The record
// may be null for a mesh vertex, and callers then fall back to default values.
bool ParticleToGridEmitter::PointOf(std::int32_t index, Vec3D<double>& position, const iBaseParticle*& record) const {
  if (!meshTree_) {
    const TolumParticle* p = factory_ ? factory_->GetParticle(index) : nullptr;
    if (!p) return false;
    position = p->position;
    record = p;
    return true;
  }
  if (index < 0 || index >= meshTree_->GetPointCount()) return false;
  // Read before the index is made local to a member, because the tree knows only the joined
  // numbering.
  position = meshTree_->GetPosition(index);
  auto* mesh = static_cast<iBase*>(port_.GetPort(kPortMesh));
  const iBase* owner = mesh;
  // Rewrites index to the member's own numbering, which the property lookup below needs.
  if (dynamic_cast<const iMemberGroup*>(mesh)) owner = FindMultiMeshMember(mesh, index);
  record = nullptr;
  if (const auto* m = dynamic_cast<const Mesh*>(owner)) {
    const auto& properties = m->GetMesh().GetProperties();
    // A mesh may hold fewer property records than vertices; the vertex then still counts, without
    // a record.
    if (index >= 0 && std::size_t(index) < properties.size()) record = &properties[std::size_t(index)];
  }
  return true;
}

// Computes at most one sample for one entry at one cell: place the sample point, find neighbours,
// apply the constraints, then average the weighted values. The result goes to the worker's own
// list and not to the channel.
void ParticleToGridEmitter::EmitEntry(std::size_t e, const Vec3D<double>& corner, std::vector<KdNeighbour>& near,
                                      LONG thread, Kept& kept) {
  const EntryView& view = views_[e];
  const ChannelValue* entry = view.value;
  if (!entry) return;
  iBase* target = view.target;
  const bool scalar = view.scalar;
  ScalarD* scalarD = view.scalarD;
  ScalarF* scalarF = view.scalarF;
  VectorD* vectorD = view.vectorD;
  const double h = GetSceneSettings() ? double(GetSceneSettings()->cellSize) : 0.0;
  Vec3D<double> offset{0.5, 0.5, 0.5};
  bool contains = false;
  // Finds the point at which this channel samples the cell and tests whether the channel contains
  // it. A channel without a grid or without cells reports false and gets no sample. Velocity grid
  // channels keep the cell centre as offset.
  const auto placed = [&](auto* channel) {
    const auto* g = channel ? channel->GetGrid(0) : nullptr;
    if (!g || !g->HasCells()) return false;
    if (target->GetTypeId() != kTypeVelocityGridChannel) offset = GetCellSampleOffset(*g);
    contains = channel->Contains(corner + offset * h, false);
    return true;
  };
  if (!(scalar ? (scalarD ? placed(scalarD) : placed(scalarF)) : placed(vectorD)) || !contains) return;
  const Vec3D<double> p = corner + offset * h;

  const double R = searchRadius_;
  if (meshTree_)
    meshTree_->CollectNeighbours(p, R, near, std::int32_t(thread));
  else if (ParticleGroup* group = GetSourceGroup())
    group->FindNeighboursInto(particleType_, p, R, near, std::int32_t(thread));
  if (near.empty()) return;

  // With the per-second option the values scale with the frame's time step, so a step of 0.04
  // turns a rate of 50 into 2 for the frame.
  double factor = perSecond_ && windowFactor_ != 0.0 && frameTime_ ? frameTime_->step : 1.0;
  const std::vector<iBase*>& constraints = port_.constraints;
  // In mode 0 the enabled constraints are evaluated once at the sample point. A factor of zero
  // drops the cell, while a false return only ends the chain and keeps the factor reached so far.
  if (constraintMode_ == 0 && !constraints.empty()) {
    for (iBase* obj : constraints) {
      if (!obj || !obj->IsEnabledState()) continue;
      const bool goOn = static_cast<Constraint*>(obj)->Evaluate(p, factor, this, thread);
      if (factor == 0.0) return;
      if (!goOn) break;
    }
  }
  const iProperty* scalarProperty = view.scalarProperty;
  const iProperty* vectorProperty = view.vectorProperty;
  const Vec3D<double>& fixedVector = view.fixedVector;
  double sum = 0.0;
  Vec3D<double> sumVector;
  std::int32_t count = 0;
  for (const KdNeighbour& n : near) {
    Vec3D<double> position;
    const iBaseParticle* record = nullptr;
    if (!PointOf(n.index, position, record)) continue;
    // The neighbour's own chain starts from the cell's factor and weights it.
    double f = factor;
    // Only a group's particles are particles; a mesh vertex's record is not.
    TolumParticle* particle = meshTree_ || !factory_ ? nullptr : factory_->GetParticle(n.index);
    // Mode 0 has already run the chain at the cell, so only constraints that use particle data are
    // selected here; other modes run the full chain at the neighbour. A rejected neighbour adds
    // nothing to the sum or to the count.
    if (!constraints.empty() && !PointPasses(constraints, position, f, this, thread, particle, constraintMode_ == 0))
      continue;
    // Without a record, the mass falls back to 1 and the radius to R, so the radius cancels the
    // division by R below.
    const double mass = record ? record->GetScalar(1.0, ParticlePropertyId::Mass) : 1.0;
    const double radius = record ? record->GetScalar(R, ParticlePropertyId::Radius) : R;
    // For example, f = 1, mass 2, weightA_ 3, R = 4, radius 2 and weightB_ 1 give 1 * 2 * 3 * 0.25
    // * 2 * 1 = 3.
    double weight = f * mass * weightA_ * (1.0 / R) * radius * weightB_;
    // The distance is scaled by the search radius, so a neighbour at 7 with R = 14 reads the
    // gradient at 0.5. Only the first colour component is used.
    if (falloffMode_ == kFalloffGradient && gradientReady_) weight *= gradient_->CalcGradientPixel(n.distance / R).x;
    if (scalar) {
      // The entry's fixed value serves both as the default for the property lookup and as the
      // value when there is no record or property.
      const double v = record && scalarProperty
                           ? record->GetScalar(entry->scalarValue, scalarProperty->propertyId, scalarProperty->GetOwner())
                           : entry->scalarValue;
      sum += weight * v;
    } else {
      Vec3D<double> v = fixedVector;
      if (record && vectorProperty) record->GetVector(v, fixedVector, vectorProperty->propertyId, vectorProperty->GetOwner());
      sumVector = sumVector + v * weight;
    }
    ++count;
  }
  // Returning here avoids a division by zero when every neighbour was rejected.
  if (count == 0) return;
  // The mean is taken over the number of accepted neighbours, not over the sum of weights: value
  // 10 with weights 1 and 0.5 gives 15 / 2 = 7.5. Lower weights therefore lower the result.
  if (scalarD)
    kept.scalar.push_back({sum / count, p});
  else if (scalarF)
    kept.single.push_back({float(sum / count), p});
  else if (vectorD)
    kept.vector.push_back({sumVector * (1.0 / count), p});
  // Bytes changes only when a vector reallocates, so the budget is not asked again for each
  // sample.
  if (kept.Bytes() > kept.hold.Held()) HoldKept(kept);
}

// Counts capacity rather than size, since that is the memory really occupied. The sizeof operands
// are not evaluated, so empty vectors are fine here.
std::int64_t ParticleToGridEmitter::Kept::Bytes() const {
  return std::int64_t(scalar.capacity() * sizeof(scalar[0]) + single.capacity() * sizeof(single[0]) +
                      vector.capacity() * sizeof(vector[0]));
}

// Raises the reservation to the list's present size. On refusal the shared flag stops all workers
// at their next row, and the exchange lets only the first refusal be reported.
bool ParticleToGridEmitter::HoldKept(Kept& kept) {
  const std::int64_t bytes = kept.Bytes();
  if (kept.hold.Set(bytes)) return true;
  if (!keptRefused_.exchange(true, std::memory_order_relaxed)) ReportScratchRefused(*this, "samples", bytes);
  return false;
}

// Walks the cells of one slab, chosen by the worker's index. Indices past slabCount_ return at
// once, as there can be fewer slabs than workers when the box has few layers.
void ParticleToGridEmitter::Execute(EvaluationThreadData& data) {
  const LONG w = data.threadIndex;
  if (!IsDirty() || !HasState(kStateDataReady) || w < 0 || w >= slabCount_) return;
  const GridSpace* domain = GetSceneSettings();
  if (!domain) return;
  const double h = double(domain->cellSize);
  const Vec3D<double>& origin = domain->scaledOrigin;
  std::vector<Kept>& kept = kept_[std::size_t(w)];
  // Reused for every cell, since clear keeps the vector's allocation.
  std::vector<KdNeighbour> near;
  // The run's stop, tested between rows of cells: the frame it ends is given up.
  BaseThread* stop = scene_ ? scene_->GetExecutingThread() : nullptr;
  const VecInt3D a = slabStart[w], b = slabEnd[w];
  for (std::int32_t z = a.z; z < b.z; ++z)
    for (std::int32_t y = a.y; y < b.y; ++y) {
      if (stop && stop->TestBreak()) return;
      // Samples the budget refused: the frame ends on that, and nothing more is kept.
      if (keptRefused_.load(std::memory_order_relaxed)) return;
      for (std::int32_t x = a.x; x < b.x; ++x) {
        const Vec3D<double> corner{x * h + origin.x, y * h + origin.y, z * h + origin.z};
        for (std::size_t e = 0; e < port_.entries.size(); ++e) {
          near.clear();
          EmitEntry(e, corner, near, w, kept[e]);
        }
      }
    }
}

// Joins the workers' lists entry by entry and emits each joined list in one call. It reads the
// ports and the channels, so Finish must call it before it releases anything.
void ParticleToGridEmitter::DeliverKept() {
  // A frame whose samples were cut short delivers none of them.
  if (keptRefused_.load(std::memory_order_relaxed)) return;
  const LONG workers = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  for (std::size_t e = 0; e < port_.entries.size(); ++e) {
    const auto* entry = dynamic_cast<const ChannelValue*>(port_.entries[e]);
    if (!entry) continue;
    iBase* target = entry->GetScalarChannel() ? entry->GetScalarChannel() : EntryVectorChannel(entry);
    // Slabs in order, each in cell order: the order of one worker. Each worker's list goes as soon
    // as it is joined, so that the samples are held about once rather than twice.
    Kept all;
    // The totals are counted first, so that the budget is asked for the joined size before any of
    // that memory is allocated.
    std::size_t scalars = 0, singles = 0, vectors = 0;
    for (const std::vector<Kept>& worker : kept_) {
      if (e >= worker.size()) continue;
      scalars += worker[e].scalar.size();
      singles += worker[e].single.size();
      vectors += worker[e].vector.size();
    }
    const std::int64_t joined = std::int64_t(scalars * sizeof(all.scalar[0]) + singles * sizeof(all.single[0]) +
                                             vectors * sizeof(all.vector[0]));
    if (!all.hold.Set(joined)) {
      ReportScratchRefused(*this, "samples", joined);
      return;
    }
    // Reserving the exact totals keeps the inserts below from growing the vectors beyond the
    // amount just booked.
    all.scalar.reserve(scalars);
    all.single.reserve(singles);
    all.vector.reserve(vectors);
    for (std::vector<Kept>& worker : kept_) {
      if (e >= worker.size()) continue;
      Kept& k = worker[e];
      all.scalar.insert(all.scalar.end(), k.scalar.begin(), k.scalar.end());
      all.single.insert(all.single.end(), k.single.begin(), k.single.end());
      all.vector.insert(all.vector.end(), k.vector.begin(), k.vector.end());
      k = Kept();
    }
    // EmitEntry fills only the list that matches the channel's type, so at most one of these
    // branches has samples to emit.
    if (auto* s = dynamic_cast<ScalarD*>(target); s && !all.scalar.empty())
      EmitSamples(s->GetEmissionHandler(), all.scalar, settings_, workers);
    else if (auto* f = dynamic_cast<ScalarF*>(target); f && !all.single.empty())
      EmitSamples(f->GetEmissionHandler(), all.single, settings_, workers);
    else if (auto* v = dynamic_cast<VectorD*>(target); v && !all.vector.empty())
      EmitSamples(v->GetEmissionHandler(), all.vector, settings_, workers);
  }
}

void ParticleToGridEmitter::ClearKept() {
  kept_.clear();
  views_.clear();
}

// Delivery comes first because it needs the entries and the kept samples. The flags and emptied
// lists then make a second call harmless to the channels, gradient and constraints, which matters
// because the destructor calls Finish as well.
void ParticleToGridEmitter::Finish() {
  if (!kept_.empty()) DeliverKept();
  ClearKept();
  readGroup_.FreeData(true);
  // Takes the operator's own group out of the port, so that the next Prepare finds no group and
  // reads the source afresh. A linked group stays.
  if (GetSourceGroup() == &readGroup_) port_.RemovePort(kPortGroup);
  meshTree_.reset();
  if (gradientReady_ && gradient_) gradient_->FreeRender();
  gradientReady_ = false;
  if (constraintsPrepared_) FinishConstraints(port_.constraints);
  constraintsPrepared_ = false;
  factory_ = nullptr;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
