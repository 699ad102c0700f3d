/*
 * Fills the interior cells of a distance grid with particles, in four steps that must run in
 * order: Prepare checks the gates and builds the neighbour tree, PrepareExecute cuts each volume
 * into slabs, Execute fills one worker's slabs, and Finish appends the result to the group's
 * factory. ReadParameters and ResolveLinks supply the settings, links and particle template those
 * steps use. kStateDataReady carries the verdict between steps: while it is unset, Execute returns
 * at once. Workers read the tables, tree and template in common and store their results in their
 * own entries of kept_.
 */
#include "emitters/particle_volume_emitter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "constraints/constraint.h"
#include "core/direction_source.h"
#include "core/duration.h"
#include "core/keyed_draws.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "emitters/material_sampler.h"
#include "geometry/volume.h"
#include "host/console.h"
#include "particles/emission_rate.h"
#include "particles/particle_emission_settings.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Limits the host's value to 0..10 before it narrows to 32 bits: 40 becomes 10 and -7 becomes 0.
// Lattice::Setup relies on the lower bound, because its shift needs a non-negative exponent.
std::int32_t ClampSubdivision(LONG e) { return std::clamp<LONG>(e, 0, ObjectParticleGridEmitter::kMaxSubdivision); }

// The flag bit of the particle type a template carries: 0 -> 0x40, 1 -> 0x100, 2 -> 0x80, 3 -> 0x200.
std::uint16_t EmittedTypeFlag(std::int32_t type) {
  switch (type) {
    case 0: return ParticleFlag::EmittedType0;
    case 1: return ParticleFlag::EmittedType1;
    case 2: return ParticleFlag::EmittedType2;
    case 3: return ParticleFlag::EmittedType3;
    default: return 0;
  }
}

// A draw of the generator mapped to [-amplitude, amplitude].
inline double Jitter(KeyedDraws& generator, double amplitude) {
  // The factor 1/2^32 brings a 32-bit draw into [0, 1), which is then stretched to [-1, 1). A draw
  // of 0 gives -amplitude, and 2147483648 gives 0.5 and so exactly 0.
  return (double(generator()) * (1.0 / 4294967296.0) * 2.0 - 1.0) * amplitude;
}

// Collects the property nodes, then keeps those whose value has type T and files them in out under
// their property id. The three public collectors differ only in T, so a rule changed here changes
// for scalars, vectors and states alike.
template <class T, class Entries>
void CollectRecords(TolumScene* scene, const InExcludeData* list, Entries& out, LONG dataBit, bool skipMotion) {
  std::vector<iBase*> nodes;
  CollectSceneObjects(scene, list, nodes, kCategoryParticle, ULONG(kDataBitAny), kTypeAny, kDataBitProperty, true,
                      dataBit);
  for (iBase* obj : nodes) {
    const auto* property = dynamic_cast<const iProperty*>(obj);
    if (!property) continue;
    const std::int32_t id = property->propertyId;
    // Applies to a scan of the whole scene only: a listed node is taken even when it is a velocity
    // or position, which is how ResolveLinks gets its Velocity record.
    if (!list && skipMotion && (id == ParticlePropertyId::Velocity || id == ParticlePropertyId::Position)) continue;
    // The first node of an id wins and later duplicates are passed over, so the order of the
    // collected nodes decides.
    if (out.count(id)) continue;
    T value{};
    if (const auto* p = dynamic_cast<const Property<T>*>(obj)) {
      value = p->value;
    } else if constexpr (std::is_same_v<T, double>) {
      // An integer node is a scalar too.
      const auto* i = dynamic_cast<const Property<int>*>(obj);
      if (!i) continue;
      value = double(i->value);
    } else {
      continue;
    }
    out.Insert(id, value, InternPropertyOwner(property->GetOwner(), property->GetOwnerName(), property->GetScene()));
  }
}

}  // namespace

// ---- support

void CollectScalarPropertyRecords(TolumScene* scene, const InExcludeData* list, ScalarEntries& out, LONG dataBit,
                                  bool skipMotion) {
  CollectRecords<double>(scene, list, out, dataBit, skipMotion);
}

void CollectVectorPropertyRecords(TolumScene* scene, const InExcludeData* list, VectorEntries& out, LONG dataBit,
                                  bool skipMotion) {
  CollectRecords<Vec3D<double>>(scene, list, out, dataBit, skipMotion);
}

void CollectBoolPropertyRecords(TolumScene* scene, const InExcludeData* list, StateEntries& out, LONG dataBit,
                                bool skipMotion) {
  CollectRecords<bool>(scene, list, out, dataBit, skipMotion);
}

bool TakeVectorProperty(std::int32_t id, VectorEntries& map, Vec3D<double>& out) {
  auto [first, last] = map.Range(id);
  if (first == last) return false;
  out = first->value;
  map.Erase(first, last);
  return true;
}

// Reserving ahead spares the lists repeated growth while a step appends. A list with 95000 of
// 100000 places used has 5000 free and is grown to hold 150000.
void ReserveEmissionCapacity(ParticleFactory& factory) {
  for (ParticleCell& cell : factory.cells)
    if (cell.empty() || cell.capacity() - cell.size() <= 10000) cell.reserve(cell.capacity() + 50000);
}

// ---- lattice

void ObjectParticleGridEmitter::Lattice::Setup(std::int32_t exponent, double cellSize, double closenessFactor) {
  perAxis = std::int32_t(1) << std::min(ClampSubdivision(exponent), kMaxCandidateExponent);
  spacing = float(cellSize / perAxis);
  halfSpacing = spacing * 0.5f;
  closeness = float(double(spacing) * closenessFactor);
  closeness2 = closeness * closeness;
  candidates = perAxis * perAxis * perAxis;
}

// ---- object

ObjectParticleGridEmitter::ObjectParticleGridEmitter() { SetClassDefaults(1u << kStageEmitters, kPriority); }

ObjectParticleGridEmitter::ObjectParticleGridEmitter(BaseObject* host, TolumScene* scene) : ObjectVolume(host, scene) {
  SetClassDefaults(1u << kStageEmitters, kPriority);
}

// In a clone workers_ stays 0, so its Execute returns until the clone has resolved its own links
// and been prepared itself.
ObjectParticleGridEmitter::ObjectParticleGridEmitter(const ObjectParticleGridEmitter& other)
    : ObjectVolume(other),
      slabTables_(other.slabTables_),
      particleTemplate_(other.particleTemplate_),
      perPointConstraints_(other.perPointConstraints_),
      innerBand_(other.innerBand_),
      outerBand_(other.outerBand_),
      subdivisionA_(other.subdivisionA_),
      subdivisionB_(other.subdivisionB_),
      regionThreshold_(other.regionThreshold_),
      closenessFactor_(other.closenessFactor_),
      particleType_(other.particleType_),
      windowFactor_(other.windowFactor_),
      countGate_(other.countGate_) {
  volume_ = nullptr;
}

// The scene may have deleted the linked objects already: only what the emitter owns goes.
ObjectParticleGridEmitter::~ObjectParticleGridEmitter() { DestroyKept(); }

void ObjectParticleGridEmitter::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  if (!volume_ || !SourceGrid() || !volume_->HasState(kStateDataReady)) return;
  if (settings_ && frameTime_) {
    double factor = 1.0;
    if (!settings_->WindowFactor(frameTime_->simulatedTime, factor)) return;
  }
  volume_->ExtendBounds(min, max);
}

bool ObjectParticleGridEmitter::ReadParameters(int flags) {
  priority_ = kPriority;
  if (!ObjectVolume::ReadParameters(flags)) return false;
  particleType_ = std::int32_t(handle_.GetLong(kParamParticleType, 0));
  perPointConstraints_ = handle_.GetLong(kParamPerPointConstraints, 1) == 1;
  // The host gives a positive depth while distances inside the volume are negative, hence the
  // sign: 0.3 is stored as -0.3. The default 1.0 becomes -1.0, which EmitSlab reads as no inner
  // limit.
  innerBand_ = -handle_.GetDouble(kParamInnerBand, 1.0);
  outerBand_ = handle_.GetDouble(kParamOuterBand, 0.0);
  closenessFactor_ = handle_.GetDouble(kParamCloseness, 0.5);
  subdivisionA_ = ClampSubdivision(handle_.GetLong(kParamSubdivisionOuter, 1));
  subdivisionB_ = ClampSubdivision(handle_.GetLong(kParamSubdivisionInner, 1));
  const std::int32_t asked = std::max(subdivisionA_, subdivisionB_);
  if (asked > kMaxCandidateExponent && !toldCandidateBound_) {
    toldCandidateBound_ = true;
    const BaseObject* host = GetHostObject();
    GePrint(String(((host ? host->GetName().Std() : GetName().Std()) + ": subdivision exponent " +
                    std::to_string(asked) + " is taken as " + std::to_string(kMaxCandidateExponent) + " (" +
                    std::to_string(1 << (3 * kMaxCandidateExponent)) + " candidates a cell at most)")
                       .c_str()));
  }
  const GridSpace* domain = GetSceneSettings();
  // The parameter counts cells and is converted to a length: 2.0 at cell size 0.1 gives 0.2.
  // Without scene settings it becomes 0, so cells with a negative distance at their centre are the
  // inner ones.
  regionThreshold_ = handle_.GetDouble(kParamRegionThreshold, 0.0) * (domain ? double(domain->cellSize) : 0.0);
  return true;
}

bool ObjectParticleGridEmitter::ResolveLinks(int flags) {
  if (!ObjectVolume::ResolveLinks(flags)) return false;
  // Old links go before anything below can fail, so each later early return leaves null pointers
  // and empty lists rather than links from the previous pass.
  ClearLinks();
  if (!scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
  BaseObject* groupHost = handle_.GetObjectLink(kParamGroup, doc);
  BaseObject* settingsHost = handle_.GetObjectLink(kParamSettings, doc);
  if (!source || !groupHost || !settingsHost) return false;
  iBase* volume = FindInScene(scene_, source, kCategoryGeometry, kDataBitVolume);
  auto* group = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, groupHost));
  auto* settings = dynamic_cast<ParticleEmissionSettings*>(FindEmissionSettingsObject(scene_, settingsHost));
  if (!volume || !group || !settings) return false;
  volume_ = volume;
  group_ = group;
  settings_ = settings;
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), constraints_);

  particleTemplate_.velocity = Vec3D<double>{};
  if (const InExcludeData* properties = handle_.GetInExclude(kParamProperties)) {
    CollectScalarPropertyRecords(scene_, properties, particleTemplate_.scalars, kDataBitScalar, true);
    CollectVectorPropertyRecords(scene_, properties, particleTemplate_.vectors, kDataBitVector, true);
    // Velocity has a field of its own in the template, so its record is moved out of the vector
    // map; without one, velocity stays zero.
    TakeVectorProperty(ParticlePropertyId::Velocity, particleTemplate_.vectors, particleTemplate_.velocity);
    CollectBoolPropertyRecords(scene_, properties, particleTemplate_.states, kDataBitBool, true);
    ScalarEntries& scalars = particleTemplate_.scalars;
    // A template age also serves as the birth value: Age 3.5 sets an existing Birth record to 3.5
    // or adds one, so a Birth node listed beside Age loses its own value.
    if (auto age = scalars.find(ParticlePropertyId::Age); age != scalars.end()) {
      const double value = age->second.value;
      if (auto birth = scalars.find(ParticlePropertyId::Birth); birth != scalars.end())
        birth->second.value = value;
      else
        scalars.Insert(ParticlePropertyId::Birth, value, 0);
    }
  }
  CollectSolvers(scene_, handle_.GetInExclude(kParamSolvers), solvers_, true);
  colourShader_ = handle_.GetLink(kParamColourShader, doc);
  return true;
}

void ObjectParticleGridEmitter::ReleaseLinks() {
  ObjectVolume::ReleaseLinks();
  ClearLinks();
}

void ObjectParticleGridEmitter::ClearLinks() {
  volume_ = nullptr;
  group_ = nullptr;
  settings_ = nullptr;
  constraints_.clear();
  solvers_.clear();
  colourShader_ = nullptr;
  // The fresh template also drops the type flag that Prepare or-ed in, which would otherwise stay
  // set after the particle type changes.
  particleTemplate_ = BaseParticleData();
  factory_ = nullptr;
}

void ObjectParticleGridEmitter::SyncDirtyState() {
  ObjectVolume::SyncDirtyState();
  if (!IsDirty() && volume_) {
    const bool newFrame = scene_ && scene_->HasSceneState(kSceneTimeChanged);
    if (volume_->IsDirty() || newFrame || (settings_ && settings_->IsDirty()) || (group_ && group_->IsDirty()))
      MarkDirty(false);
  }
  if (IsDirty() && group_) group_->MarkDirty(false);
}

bool ObjectParticleGridEmitter::RunsBefore(const iBase& other) const {
  if (&other == volume_) return false;
  if (std::find(solvers_.begin(), solvers_.end(), &other) != solvers_.end()) return false;
  return ObjectVolume::RunsBefore(other);
}

void ObjectParticleGridEmitter::Prepare(int flags) {
  if (!IsDirty()) return;
  ObjectVolume::Prepare(flags);
  // Cleared up front so that each early return below leaves the emitter idle; the flag is set
  // again on the last line, once everything the workers read exists.
  SetState(kStateDataReady, false);
  if (!SourceGrid() || !settings_ || !group_) return;
  // A frame the particle cache played back holds what was recorded; emitting would add to it.
  if (group_->IsTypeFromCache(particleType_)) return;
  const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
  windowFactor_ = 1.0;
  if (!settings_->WindowFactor(now, windowFactor_)) {
    windowFactor_ = 0.0;
    return;
  }
  // The value object only switches emission on or off here.
  countGate_ = 1;
  if (const auto* rate = dynamic_cast<const EmissionRate*>(settings_->GetValueObject()))
    countGate_ = rate->integer;
  else if (const auto* other = dynamic_cast<const ParticleEmissionSettings*>(settings_->GetValueObject()))
    countGate_ = other->count;
  // A switch, not a quantity: count 5 with step 0.125 gives 0.625 and passes, while a zero count,
  // a zero step or a missing frame time stops emission. The negated comparison also turns away
  // NaN.
  if (!(double(countGate_) * (frameTime_ ? frameTime_->step : 0.0) > 0.0)) return;

  factory_ = group_->GetFactory(particleType_);
  if (!factory_) {
    Finish();
    return;
  }
  ReserveEmissionCapacity(*factory_);
  handler_ = std::make_unique<ParticleEmissionHandler>(factory_);
  particleTemplate_.flags |= EmittedTypeFlag(particleType_);

  // Only the liquids carry particles; a gas solver in the list does not restrict emission.
  solvers_.erase(std::remove_if(solvers_.begin(), solvers_.end(),
                                [](iBase* s) {
                                  // A solver also has to be enabled, expose an interior and sort
                                  // at least one group. If none qualifies the list ends up empty,
                                  // and EmitSlab then fills the volume without a solver test.
                                  const auto* interior = dynamic_cast<const iSolverInterior*>(s);
                                  return !s->IsEnabledState() || s->GetTypeId() == kTypeFluidSolver || !interior ||
                                         interior->GetSortedGroupCount() < 1;
                                }),
                 solvers_.end());

  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  if (iBase* direction = settings_->directionSource) {
    if (auto* node = dynamic_cast<iObject*>(direction)) node->SetInput(volume_);
  }
  PrepareConstraints(constraints_, this);
  group_->BuildNeighbourTree(particleType_, threads, false, kNeighbourLimit);

  colourSampler_.reset();
  if (colourShader_) {
    colourSampler_ = std::make_unique<MaterialSampler>();
    colourSampler_->InitFromShader(colourShader_, now, scene_ ? scene_->GetDocument() : nullptr);
  }
  SetState(kStateDataReady, true);
}

void ObjectParticleGridEmitter::PrepareExecute(int flags) {
  // Particles left from a pass that never reached Finish are destroyed before kept_ is used again.
  DestroyKept();
  workers_ = 0;
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG threads = scene_ ? std::clamp<LONG>(scene_->GetThreadCount(), 1, kMaxGridSlabs) : 1;
  std::vector<iBase*> volumes;
  EmittingVolumes(volumes);
  slabTables_.clear();
  for (iBase* volume : volumes) {
    const EGrid<double, double>* grid = DistanceGrid(volume);
    if (!grid || !dynamic_cast<const VolumeBase*>(volume)) continue;
    SlabTable& table = slabTables_.emplace_back();
    if (!SplitVolume(volume, *grid, threads, table)) {
      SetState(kStateDataReady, false);
      return;
    }
    // Each volume's lattices follow its own cells.
    const double c = double(grid->placement.cellSize);
    table.outer.Setup(subdivisionA_, c, closenessFactor_);
    table.inner.Setup(subdivisionB_, c, closenessFactor_);
  }
  if (slabTables_.empty()) {
    SetState(kStateDataReady, false);
    return;
  }
  workers_ = threads;
  // Sized before the workers run so none of them has to grow the vector: 2 volumes and 3 workers
  // give 6 entries, and worker 2 of volume 1 uses entry 1 * 3 + 2 = 5.
  kept_.resize(slabTables_.size() * std::size_t(threads));
}

bool ObjectParticleGridEmitter::InsideSolver(const Vec3D<double>& w) const {
  for (iBase* s : solvers_)
    if (s->IsEnabledState())
      if (const auto* interior = dynamic_cast<const iSolverInterior*>(s); interior && interior->IsInsideInterior(w))
        return true;
  return false;
}

// Walks the cells of one slab, drops cells by distance, occupancy, solvers and constraints, then
// tries the lattice candidates of the remaining ones. It runs on several workers at once and
// stores its results in kept, so the tables, the template and the factory's existing particles
// must not change meanwhile.
void ObjectParticleGridEmitter::EmitSlab(const SlabTable& table, std::int32_t slab, Kept& kept, LONG thread) {
  const EGrid<double, double>& g = *table.grid;
  const VolumeBase& volume = *table.volume;
  const GridSpace& placement = g.placement;
  const double c = double(placement.cellSize);
  const Vec3D<double>& axis = placement.cellSizeAxis;
  const Vec3D<double>& origin = placement.scaledOrigin;
  const double range = volume.GetVoxeliser().distanceRange;
  const bool hasInnerLimit = innerBand_ != -1.0;
  const double innerLimit = innerBand_ * range;
  const double outerLimit = outerBand_ * range;
  const double amplitude = c * settings_->jitter * 0.25;
  const std::uint64_t volumeKey = std::uint64_t(&table - slabTables_.data());
  const std::uint64_t drawKey = KeyedDraws({std::uint64_t(std::uint32_t(scene_ ? scene_->GetRandomSeed() : 902891)),
                                            std::uint64_t(kTypeObjectParticleGridEmitter),
                                            std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->frame : 0)),
                                            std::uint64_t(std::uint32_t(frameTime_ ? frameTime_->substepNumber : 0)),
                                            volumeKey})();
  const bool solverTest = !solvers_.empty();
  const bool cellConstraints = !perPointConstraints_ && !constraints_.empty() && constraints_.front();
  const bool pointConstraints = perPointConstraints_ && !constraints_.empty();
  const bool tree = group_->GetNeighbourTree(particleType_) != nullptr;
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toWorld = domain ? domain->sizeOverExtent : Vec3D<double>{1.0, 1.0, 1.0};
  const double time = frameTime_ ? frameTime_->simulatedTime : 0.0;
  // Every particle that lies within the closeness radius of a candidate of the cell lies within
  // this much more than that radius of its centre.
  const double halfDiagonal = 0.5 * std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);

  BaseParticleData record = particleTemplate_;
  auto colour = record.vectors.end();
  if (colourShader_) colour = record.vectors.find(ParticlePropertyId::Color);
  std::vector<KdNeighbour> neighbours;
  std::vector<const TolumParticle*> near;

  // The run's stop, tested between rows of cells.
  BaseThread* stop = scene_ ? scene_->GetExecutingThread() : nullptr;
  const VecInt3D start = table.starts[slab], end = table.ends[slab];
  for (std::int32_t k = start.z; k < end.z; ++k)
    for (std::int32_t j = start.y; j < end.y; ++j) {
      if (stop && stop->TestBreak()) return;
      for (std::int32_t i = start.x; i < end.x; ++i) {
        // Positions here are relative to the volume, as SampleDistanceLocal takes them; origin is
        // added for the neighbour tree, the solvers, the constraints and the particle itself.
        const Vec3D<double> corner{i * axis.x, j * axis.y, k * axis.z};
        const Vec3D<double> m = corner + Vec3D<double>{c / 2, c / 2, c / 2};
        const Vec3D<double> centre = m + origin;
        const double d = volume.SampleDistanceLocal(m);
        const bool inner = d < regionThreshold_;
        if (perPointConstraints_) {
          // The margin of one cell keeps cells whose centre is outside but whose candidates may be
          // inside: at cell size 0.1 and limit 0, a centre distance of 0.08 is still examined and
          // 0.1 is not.
          if (!(d < c + outerLimit)) continue;
        } else if (d >= outerLimit && hasInnerLimit && d < innerLimit) {
          continue;
        }
        const Lattice& lattice = inner ? table.inner : table.outer;

        // The particles near the cell; those inside it count against its lattice.
        near.clear();
        std::int32_t held = 0;
        if (tree) {
          group_->FindNeighboursInto(particleType_, centre, halfDiagonal + double(lattice.closeness), neighbours,
                                     std::int32_t(thread));
          const Vec3D<double> low = corner + origin;
          for (const KdNeighbour& n : neighbours) {
            const TolumParticle* p = n.index < 0 ? nullptr : factory_->GetParticle(n.index);
            if (!p) continue;
            near.push_back(p);
            const Vec3D<double> r = p->position - low;
            // Half-open on every axis, so a particle on a shared face counts for one cell, not
            // two. The other neighbours stay in near and matter only for the closeness test.
            held += r.x >= 0.0 && r.x < c && r.y >= 0.0 && r.y < c && r.z >= 0.0 && r.z < c;
          }
        }
        // A lattice of 8 with 7 particles in the cell leaves room for 1; a cell holding 20 goes
        // negative and is skipped.
        std::int64_t remaining = std::int64_t(lattice.candidates) - held;
        if (remaining <= 0) continue;
        if (solverTest) {
          remaining = InsideSolver(centre) ? lattice.candidates : 0;
          if (remaining <= 0) continue;
        }
        if (cellConstraints) {
          double factor = windowFactor_;
          EvaluateConstraints(this, constraints_, centre, factor, thread);
          if (factor <= 0.0) continue;
        }

        const double s = double(lattice.spacing), h = double(lattice.halfSpacing);
        KeyedDraws generator({drawKey, std::uint64_t(std::uint32_t(i)), std::uint64_t(std::uint32_t(j)),
                              std::uint64_t(std::uint32_t(k))});
        bool done = false;
        for (std::int32_t z = 0; z < lattice.perAxis && !done; ++z)
          for (std::int32_t y = 0; y < lattice.perAxis && !done; ++y)
            for (std::int32_t x = 0; x < lattice.perAxis && !done; ++x) {
              // At cell size 0.1 with 2 candidates per axis the offsets from the corner are 0.025
              // and 0.075, so unjittered candidates do not lie on a cell face.
              Vec3D<double> p = corner + Vec3D<double>{h + x * s, h + y * s, h + z * s};
              if (amplitude != 0.0) {
                // Each candidate takes its three draws before any test, so a rejected one does not
                // shift the jitter of those after it. The order z, y, x fixes which draw goes to
                // which axis.
                p.z += Jitter(generator, amplitude);
                p.y += Jitter(generator, amplitude);
                p.x += Jitter(generator, amplitude);
              }
              const double dp = volume.SampleDistanceLocal(p);
              if (dp >= outerLimit || (hasInnerLimit && dp < innerLimit)) {
                // A place outside the band uses up room as a particle would. In a cell with 4 of 8
                // places outside and 4 particles present, remaining starts at 4 and those 4 places
                // can bring it to 0, which limits what a refill adds to a cell cut by the surface.
                done = --remaining <= 0;
                continue;
              }
              // An outer cell leaves candidates in the inner region alone, and they use up no
              // room.
              if (!inner && dp < regionThreshold_) continue;
              const Vec3D<double> w = p + origin;
              bool crowded = false;
              for (const TolumParticle* q : near) {
                const Vec3D<double> r = q->position - w;
                // Narrowed to float to match closeness2. near was gathered before the candidates
                // were tried, so new particles of this cell are not compared with one another.
                if (float(r.x * r.x + r.y * r.y + r.z * r.z) < lattice.closeness2) {
                  crowded = true;
                  break;
                }
              }
              if (crowded) continue;
              // Passing the centre test does not put the whole cell inside, so a cell cut by a
              // solver's boundary is decided candidate by candidate.
              if (solverTest && !InsideSolver(w)) continue;
              if (pointConstraints) {
                double factor = windowFactor_;
                if (!EvaluateConstraints(this, constraints_, w, factor, thread) || factor <= 0.0) continue;
              }
              if (colour != record.vectors.end()) {
                const Vec3D<double> at = Mul(w, toWorld);
                const Vector sample = colourSampler_
                                          ? colourSampler_->SampleAtPoint(Vector(at.x, at.y, at.z), Vector(), time)
                                          : Vector(1.0, 1.0, 1.0);
                colour->second.value = Vec3D<double>{sample.x, sample.y, sample.z};
              }
              record.position = w;
              TolumParticle* made = handler_->MakeParticle(record, w, settings_, 0);
              // Memory ran out (the run's budget): every later candidate would be refused as well.
              if (!made) return;
              kept.particles.push_back(made);
              done = --remaining <= 0;
            }
      }
    }
}

void ObjectParticleGridEmitter::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG w = data.threadIndex;
  if (w < 0 || w >= workers_) return;
  for (std::size_t m = 0; m < slabTables_.size(); ++m) {
    const SlabTable& table = slabTables_[m];
    // A volume may have fewer slabs than there are workers; the surplus workers then skip that
    // table and their kept_ entries stay empty.
    if (w < table.count) EmitSlab(table, w, kept_[m * std::size_t(workers_) + std::size_t(w)], w);
  }
}

void ObjectParticleGridEmitter::AppendKept() {
  if (factory_) factory_->AppendStaged(kept_, [](Kept& kept) -> auto& { return kept.particles; }, 0);
  DestroyKept();
}

void ObjectParticleGridEmitter::DestroyKept() {
  ParticleFactory::DestroyStaged(kept_, [](Kept& kept) -> auto& { return kept.particles; });
}

void ObjectParticleGridEmitter::Finish() {
  // A stopped fill is dropped: the frame breaks off, and appending, bounding and counting tens of
  // millions of particles would keep the stop waiting for seconds.
  BaseThread* stop = scene_ ? scene_->GetExecutingThread() : nullptr;
  // Read before the base Finish and the cleanup below, since the state is cleared at the end and
  // the later steps still depend on whether the pass ran.
  const bool ran = HasState(kStateDataReady) && IsEnabledState() && !(stop && stop->TestBreak());
  ObjectVolume::Finish();
  if (ran) AppendKept();
  DestroyKept();
  if (settings_ && settings_->directionSource) {
    // The direction source takes back the reference point its own parameters give.
    if (auto* node = dynamic_cast<iObject*>(settings_->directionSource)) node->Finish();
    settings_->directionSource->ReadParameters(0);
  }
  if (ran && group_) {
    group_->MarkNeighbourTreeDirty(particleType_);
    if (factory_) factory_->UpdateBounds();
  }
  handler_.reset();
  colourSampler_.reset();
  SetState(kStateDataReady, false);
  FinishConstraints(constraints_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
