/*
 * Creates foam, spray and bubble particles where liquid is curved and fast, and turns one kind
 * into another as they rise or sink. Prepare has PrepareSources build the level set L_ and its
 * curvature K_; PrepareExecute then shares out the work and the staging lists. In the first
 * iteration Execute emits from a mesh or from liquid particles, in later ones it reclassifies
 * existing particles. Workers write new particles to their own staged_ list, and Finish joins
 * those lists and passes particles on to the host's particle systems. A repeated frame is rolled
 * back with the counts that PrepareSources recorded.
 */
#include "surfacing/foam_spray_bubbles.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <string>

#include "constraints/constraint.h"
#include "core/frame_failures.h"
#include "core/grid_sampling.h"
#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "core/velocity_grid.h"
#include "core/worker_threads.h"
#include "emitters/block_twister.h"
#include "solvers/fluid_step_owner.h"
#include "geometry/host_lookups.h"
#include "geometry/mesh_import.h"
#include "geometry/voxeliser.h"
#include "host/outside_particles.h"
#include "particles/played_replacements.h"
#include "surfacing/implicit_mesher.h"
#include "surfacing/surface_reconstructor.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kLiquidType = 2;
constexpr LONG kDiffuseType = 3;
constexpr std::int32_t kMaxThreads = 64;
// Scales a 32-bit draw into the range from 0 up to but not including 1: the greatest draw gives
// 4294967295 / 4294967296.
constexpr double kTwoPow32 = 1.0 / 4294967296.0;

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }
Vec3D<double> FromVector(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }

// Seconds as a host time: thousandths, bounded.
BaseTime HostTime(double seconds) {
  // NaN becomes 0 and the bound comes before the integer conversion, which is undefined for values
  // that do not fit: 1e15 seconds is 1e18 thousandths and still fits 64 bits. Rounding is to the
  // nearest thousandth, so 0.0126 s becomes 13 / 1000.
  const double s = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -1e15, 1e15);
  return BaseTime(LLONG(std::floor(s * 1000.0 + 0.5)), 1000);
}

// A time with denominator 0 has no value to divide out and counts as 0 seconds.
double Seconds(const BaseTime& t) { return t.GetDenominator() != 0 ? t.Get() : 0.0; }

// Returns the library only when the entries that this code calls without a further test are
// present. GetSize and GetMass are not among them, so HandHostParticle tests those two itself. The
// size is compared first, because a shorter table would not contain the later fields.
const HostParticleSystemLibrary* HostSystem() {
  const auto* lib = static_cast<const HostParticleSystemLibrary*>(HostParticleLibrary);
  if (!HostParticleSystemPresent || !lib || lib->size < LONG(sizeof(HostParticleSystemLibrary)) || !lib->system ||
      !lib->group || !lib->iteration)
    return nullptr;
  const HostParticleSystemTable& s = *lib->system;
  if (!s.Alloc || !s.Alive || !s.GetPosition || !s.GetVelocity || !s.GetBirth || !s.GetTime || !s.SetPosition ||
      !s.SetVelocity || !s.SetMass || !s.SetBirth || !s.SetLife || !s.SetGroup || !s.SetSize || !s.SetAlignment ||
      !s.Commit || !s.GetAge || !s.SetAge || !s.Update || !lib->group->First || !lib->group->End || !lib->iteration->Id ||
      !lib->iteration->Next)
    return nullptr;
  return lib;
}

// Only these seven entries are required. The setters and getters beyond them are optional, so each
// use of one tests the pointer first.
const OutsideParticleLibrary* OutsideSystem() {
  C4DLibrary* cache = nullptr;
  const OutsideParticleLibrary* lib = FindOutsideParticleLibrary(&cache, nullptr);
  return lib && lib->First && lib->Next && lib->Count && lib->Add && lib->SetPosition && lib->GetPosition &&
                 lib->GetVelocity
             ? lib
             : nullptr;
}

// The live particles of an outside object in walk order, capped by its count.
std::vector<OutsideParticle*> WalkOutside(const OutsideParticleLibrary& lib, BaseObject* op) {
  std::vector<OutsideParticle*> out;
  const LONG count = lib.Count(op);
  if (count <= 0) return out;
  for (OutsideParticle* p = lib.First(op); p && LONG(out.size()) < count; p = lib.Next(op, p)) {
    // A particle met twice means that the walk has looped back. The search makes the walk
    // quadratic in the number of particles.
    if (std::find(out.begin(), out.end(), p) != out.end()) break;
    out.push_back(p);
  }
  return out;
}

// Particles the host system holds, ended ones too: where every group's walk ends.
LONG HostCount(const HostParticleSystemLibrary& lib, BaseSceneHook* sys) { return lib.group->End(sys, nullptr).at; }

// The live particles of a host group, in id order.
std::vector<LONG> HostGroupIds(const HostParticleSystemLibrary& lib, BaseSceneHook* sys, BaseObject* group) {
  std::vector<LONG> ids;
  if (!group) return ids;
  const LONG count = HostCount(lib, sys);
  HostParticleIterator it = lib.group->First(sys, group);
  // The step limit ends the walk even if the iterator does not reach the group's end. It counts
  // ended particles too, since HostCount includes them.
  for (LONG steps = 0; !(it == lib.group->End(sys, group)) && steps <= count; ++steps) {
    const LONG id = lib.iteration->Id(sys, it);
    // Ids must rise strictly. A negative, repeated or smaller id ends the walk with what has been
    // gathered so far, so the result holds no duplicates.
    if (id < 0 || (!ids.empty() && id <= ids.back())) break;
    if (lib.system->Alive(sys, id)) ids.push_back(id);
    it = lib.iteration->Next(sys, it);
  }
  return ids;
}

// Live type-3 particles of a group: what the undo record counts.
std::int32_t LiveCount(const ParticleFactory* f) { return f ? f->GetFirstCellCount() : 0; }

}  // namespace

// Builds a frame at offset whose third axis is -d and returns its inverse, which takes points into
// that frame. There a flat triangle with normal d has constant z, so x and y are enough to work in
// it. For d = (0, 0, 1) the axes are (-1, 0, 0), (0, 1, 0) and (0, 0, -1). A zero d gives a plain
// translation.
Matrix MatrixFromDirection(const Vec3D<double>& offset, const Vec3D<double>& d) {
  Matrix m;
  m.off = ToVector(offset);
  if (d.x == 0.0 && d.z == 0.0 && d.y == 0.0) return Invert(m);
  // Along y the first axis is x: identity axes there would lay the frame's plane across a level
  // surface instead of along it.
  const Vec3D<double> a = d.x == 0.0 && d.z == 0.0 ? Vec3D<double>(1.0, 0.0, 0.0) : Normalize(Vec3D<double>(-d.z, 0.0, d.x));
  // The first two axes are normalised but the third takes d as it comes, so d should have unit
  // length if distances along it matter.
  const Vec3D<double> b = Normalize(Cross(a, d));
  m.v1 = ToVector(a);
  m.v2 = ToVector(b);
  m.v3 = ToVector(-d);
  return Invert(m);
}

// Weights of p against a polygon's corners, from x and z alone. A corner gets the cotangents of
// the angles between its line to p and its two edges, summed and divided by the squared distance.
// For corners (0, 0), (1, 0), (0, 1) and their centroid each raw weight is 9, so dividing by the
// sum of 27 gives 1/3 each.
void ComputePolygonWeightsXZ(const Vec3D<double>& p, const Vec3D<double>* v, std::int32_t n, double* w) {
  if (n <= 0) return;
  double sum = 0.0;
  for (std::int32_t i = 0; i < n; ++i) {
    const double dx = p.x - v[i].x, dz = p.z - v[i].z;
    const double r2 = dx * dx + dz * dz;
    if (r2 == 0.0) {
      w[i] = 1e-5;
      continue;
    }
    double terms = 0.0;
    for (const Vec3D<double>& o : {v[(i - 1 + n) % n], v[(i + 1) % n]}) {
      const double ex = o.x - v[i].x, ez = o.z - v[i].z;
      // The cross product is the sine part of the cotangent. It is 0 when p lies on the edge's
      // line, and that edge then adds nothing instead of dividing by zero.
      const double cross = std::fabs(dz * ex - ez * dx);
      terms += cross == 0.0 ? 0.0 : (ez * dz + ex * dx) / cross;
    }
    w[i] = terms / r2;
    sum += w[i];
  }
  // When the raw weights sum to 0, the factor 0 turns the weights into zeros rather than
  // infinities.
  const double inv = sum != 0.0 ? 1.0 / sum : 0.0;
  for (std::int32_t i = 0; i < n; ++i) w[i] *= inv;
}

// A linear ramp from 0 at lo to 1 at hi, flat outside: with lo = 2 and hi = 10 an input of 5 gives
// (5 - 2) / 8 = 0.375.
double ClampPotential(double I, double lo, double hi) {
  // Equal limits would divide by zero, so they act as a step at that value.
  if (hi == lo) return I >= lo ? 1.0 : 0.0;
  return (std::min(I, hi) - std::min(I, lo)) / (hi - lo);
}

FoamSprayBubbles::FoamSprayBubbles(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageVisualPost, kPriority);
  // The first iteration emits and the second reclassifies; Execute and PrepareExecute tell them
  // apart by the iteration index.
  SetIterationCount(2);
  // Both held factories need their cell 0 from the start: JoinStaged appends to it, and the
  // hand-over reads it through GetCell(0).
  heldA_.ResizeCells(1, false);
  heldB_.ResizeCells(1, false);
}

// Copies settings and derived numbers only. L_ and K_ are owned and deleted by the destructor, so
// sharing the pointers would free the same grid twice; the copy makes its own at its next rebuild.
FoamSprayBubbles::FoamSprayBubbles(const FoamSprayBubbles& other)
    : iObject(other), settings_(other.settings_), he_(other.he_), foamThreshold_(other.foamThreshold_),
      sprayThreshold_(other.sprayThreshold_), pushLength_(other.pushLength_), cell_(other.cell_),
      cell2_(other.cell2_), velocityScale_(other.velocityScale_) {
  heldA_.ResizeCells(1, false);
  heldB_.ResizeCells(1, false);
}

FoamSprayBubbles::~FoamSprayBubbles() {
  gDelete(L_);
  gDelete(K_);
  distributor_.reset();
  DestroyStaged();
}

bool FoamSprayBubbles::ReadParameters(int flags) {
  if (!iObject::ReadParameters(flags)) return false;
  Settings& s = settings_;
  C4D_InterfaceHandler& h = handle_;
  s.sourceMode = h.GetLong(TLFOAM_SOURCE_MODE, 0);
  s.subdivision = h.GetDouble(TLFOAM_SUBDIVISION, 0.0);
  s.spacing = h.GetDouble(TLFOAM_SAMPLE_SPACING, 0.0);
  s.smoothing = h.GetLong(TLFOAM_SMOOTHING_PASSES, 0);
  s.foamOn = h.GetBool(TLFOAM_FOAM_ON, false);
  s.foamToSpray = h.GetBool(TLFOAM_FOAM_TO_SPRAY, false);
  s.depthFactor = h.GetDouble(TLFOAM_SURFACE_DEPTH, 0.0);
  s.foamCurvature = h.GetDouble(TLFOAM_FOAM_CURVATURE, 0.0);
  s.foamLife = h.GetDouble(TLFOAM_FOAM_LIFE, 0.0);
  s.foamLifeVariation = h.GetDouble(TLFOAM_FOAM_LIFE_VARIATION, 0.0);
  // Speeds and vorticity are squared once here, so that emission can compare them with squared
  // lengths and needs no square root per sample.
  const double foamSpeed = h.GetDouble(TLFOAM_FOAM_SPEED, 0.0);
  s.foamSpeed2 = foamSpeed * foamSpeed;
  s.foamSpeedVariation = h.GetDouble(TLFOAM_FOAM_SPEED_VARIATION, 0.0);
  const double vort = h.GetDouble(TLFOAM_FOAM_VORTICITY, 0.0);
  s.foamVorticity2 = vort * vort;
  s.foamVorticityVariation = h.GetDouble(TLFOAM_FOAM_VORTICITY_VARIATION, 0.0);
  s.sprayOn = h.GetBool(TLFOAM_SPRAY_ON, false);
  s.sprayToFoam = h.GetBool(TLFOAM_SPRAY_TO_FOAM, false);
  s.bubblesOn = h.GetBool(TLFOAM_BUBBLES_ON, false);
  s.sprayMass = h.GetDouble(TLFOAM_SPRAY_MASS, 0.0);
  s.sprayDrag = h.GetDouble(TLFOAM_SPRAY_DRAG, 0.0);
  s.sprayCurvature = h.GetDouble(TLFOAM_SPRAY_CURVATURE, 0.0);
  const double spraySpeed = h.GetDouble(TLFOAM_SPRAY_SPEED, 0.0);
  s.spraySpeed2 = spraySpeed * spraySpeed;
  s.spraySpeedVariation = h.GetDouble(TLFOAM_SPRAY_SPEED_VARIATION, 0.0);
  const double second = h.GetDouble(TLFOAM_SPRAY_SECOND_SPEED, 0.0);
  s.spraySecond2 = second * second;
  s.spraySecondVariation = h.GetDouble(TLFOAM_SPRAY_SECOND_SPEED_VARIATION, 0.0);
  s.sprayLife = h.GetDouble(TLFOAM_SPRAY_LIFE, 0.0);
  s.sprayLifeVariation = h.GetDouble(TLFOAM_SPRAY_LIFE_VARIATION, 0.0);
  s.sprayGain = h.GetDouble(TLFOAM_SPRAY_GAIN, 0.0);
  s.sprayGainVariation = h.GetDouble(TLFOAM_SPRAY_GAIN_VARIATION, 0.0);
  s.sprayPush = h.GetDouble(TLFOAM_SPRAY_PUSH, 0.0);
  s.sprayPushVariation = h.GetDouble(TLFOAM_SPRAY_PUSH_VARIATION, 0.0);
  s.sprayAngle = h.GetDouble(TLFOAM_SPRAY_ANGLE, 0.0);
  s.sprayAngleVariation = h.GetDouble(TLFOAM_SPRAY_ANGLE_VARIATION, 0.0);
  s.keepFluidSpeed = h.GetBool(TLFOAM_KEEP_FLUID_SPEED, false);
  s.waveCrestCoefficient = h.GetLong(TLFOAM_WAVE_CREST_COEFFICIENT, 0);
  s.waveCrestLow = h.GetDouble(TLFOAM_WAVE_CREST_LOW, 0.0);
  s.waveCrestHigh = h.GetDouble(TLFOAM_WAVE_CREST_HIGH, 0.0);
  s.trappedAirCoefficient = h.GetLong(TLFOAM_TRAPPED_AIR_COEFFICIENT, 0);
  s.trappedAirLow = h.GetDouble(TLFOAM_TRAPPED_AIR_LOW, 0.0);
  s.trappedAirHigh = h.GetDouble(TLFOAM_TRAPPED_AIR_HIGH, 0.0);
  s.kineticLow = h.GetDouble(TLFOAM_KINETIC_LOW, 0.0);
  s.kineticHigh = h.GetDouble(TLFOAM_KINETIC_HIGH, 0.0);
  // The derived values depend on settings just read, so this comes last. PrepareSources calls it
  // again, because the cell size and the time step can change without a new read.
  DeriveValues();
  return true;
}

// Turns settings given relative to the cell into lengths and curvatures. With a cell of 10 and a
// subdivision of 2, he_ is 5, and a foam curvature of 0.5 gives a threshold of 0.5 / 5 = 0.1.
// Missing domain, frame time or step leave zeros instead of dividing by them.
void FoamSprayBubbles::DeriveValues() {
  const GridSpace* domain = GetSceneSettings();
  cell_ = domain ? double(domain->cellSize) : 0.0;
  cell2_ = cell_ * cell_;
  // A subdivision of 0 or less leaves h_e at 0: Prepare refuses the step.
  he_ = settings_.subdivision > 0.0 ? cell_ / settings_.subdivision : 0.0;
  foamThreshold_ = he_ > 0.0 ? settings_.foamCurvature / he_ : 0.0;
  sprayThreshold_ = he_ > 0.0 ? settings_.sprayCurvature / he_ : 0.0;
  pushLength_ = settings_.sprayPush * cell_;
  // Multiplying a stored liquid velocity by this turns a distance per step into one per second: a
  // step of 0.04 s gives a factor of 25.
  const double step = frameTime_ ? frameTime_->step : 0.0;
  velocityScale_ = step != 0.0 ? 1.0 / step : 0.0;
}

// The liquid group and a water solver are required, and without either the links count as
// unresolved. Targets, mesher, reconstructor and constraints are optional, and later code tests
// for them.
bool FoamSprayBubbles::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseList2D* liquid = handle_.GetLink(TLFOAM_LIQUID, doc);
  BaseList2D* solver = handle_.GetLink(TLFOAM_SOLVER, doc);
  if (!liquid || !solver) return false;
  liquid_ = dynamic_cast<ParticleGroup*>(FindInScene(scene_, liquid, kCategoryParticle));
  if (!liquid_) return false;
  solver_ = FindInScene(scene_, solver, kCategorySolver);
  if (!solver_ || solver_->GetTypeId() != kTypeWaterSolver) {
    solver_ = nullptr;
    return false;
  }
  // Targets are cleared before they are looked up, since the branches below set a pointer just
  // when they find a match and would otherwise leave an earlier one in place.
  output_ = nullptr;
  outsideFoam_ = outsideSpray_ = hostFoam_ = hostSpray_ = nullptr;
  if (BaseObject* target = handle_.GetObjectLink(TLFOAM_FOAM_TARGET, doc)) {
    output_ = dynamic_cast<ParticleGroup*>(FindInScene(scene_, target, kCategoryParticle));
    if (!output_) {
      // A target that is no particle group of this scene may still be an object of one of two host
      // particle systems. The type decides which hand-over will serve it, and other objects are
      // ignored.
      if (IsHostParticleType1001381(target)) hostFoam_ = target;
      else if (IsHostParticleType1027133(target)) outsideFoam_ = target;
    }
  }
  if (BaseObject* target = handle_.GetObjectLink(TLFOAM_SPRAY_TARGET, doc)) {
    output_ = dynamic_cast<ParticleGroup*>(FindInScene(scene_, target, kCategoryParticle));
    if (!output_) {
      if (IsHostParticleType1001381(target)) hostSpray_ = target;
      else if (IsHostParticleType1027133(target)) outsideSpray_ = target;
    }
  }
  mesher_ = dynamic_cast<ImplicitMesher*>(FindInScene(scene_, handle_.GetLink(TLFOAM_MESHER, doc), kCategoryGeometry,
                                                      kDataBitMesh));
  reconstructor_ = dynamic_cast<SurfaceReconstructor*>(
      FindInScene(scene_, handle_.GetLink(TLFOAM_RECONSTRUCTOR, doc), kCategoryGeometry, kDataBitParticles));
  hostSystem_ = FindHostParticleSystemHook(doc);
  // Foam moves in the visual pass: a node drawing it before then drew it as the frame before left it.
  if (ParticleGroup* g = output_ ? output_ : liquid_) NoteLateWriter(*g, kDiffuseType, *this);
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints)) CollectConstraints(scene_, list, constraints_);
  return true;
}

void FoamSprayBubbles::ReleaseLinks() {
  constraints_.clear();
  liquid_ = output_ = nullptr;
  solver_ = nullptr;
  mesher_ = nullptr;
  reconstructor_ = nullptr;
  outsideFoam_ = outsideSpray_ = hostFoam_ = hostSpray_ = nullptr;
  hostSystem_ = nullptr;
  iObject::ReleaseLinks();
}

void FoamSprayBubbles::SyncDirtyState() {
  iObject::SyncDirtyState();
  // When the object is already dirty, looking through the constraints could change nothing, so it
  // is skipped.
  if (IsDirty()) return;
  if ((scene_ && scene_->HasSceneState(kSceneTimeChanged)) || AnyObjectDirty(constraints_)) MarkDirty(false);
}

// PrepareSources reads the reconstructor's implicit grid, so this object must not claim to run
// ahead of it.
bool FoamSprayBubbles::RunsBefore(const iBase& other) const {
  if (reconstructor_ && &other == static_cast<const iBase*>(reconstructor_)) return false;
  return iObject::RunsBefore(other);
}

// Foam, spray and bubbles all live in this one factory as type 3 and differ in their flags.
// Without an output group they are kept in the liquid's own group.
ParticleFactory* FoamSprayBubbles::GetDiffuseFactory() const {
  ParticleGroup* g = output_ ? output_ : liquid_;
  return g ? g->GetFactory(kDiffuseType) : nullptr;
}

const GridSpace* FoamSprayBubbles::Placement() const { return L_ ? &L_->placement : GetSceneSettings(); }

Vec3D<double> FoamSprayBubbles::CellCoordinates(const Vec3D<double>& x) const {
  const GridSpace* s = Placement();
  if (!s) return Vec3D<double>();
  Vec3D<double> c = Mul(x - s->scaledOrigin, s->invCellSize);
  if (!(L_ && L_->layout == 14)) c = c - Vec3D<double>(0.5, 0.5, 0.5);
  return c;
}

void FoamSprayBubbles::Prepare(int) {
  if (!IsDirty()) return;
  // Ready is withdrawn first and given back at the very end, so each early return below leaves
  // Execute and PrepareExecute with nothing to do.
  SetState(kStateDataReady, false);
  if (!liquid_ || !frameTime_ || frameTime_->simulatedTime == 0.0) return;
  if (!(settings_.subdivision > 0.0)) {
    // Nothing sensible divides a cell by that: said once, until the setting is mended.
    if (!toldSubdivision_) {
      toldSubdivision_ = true;
      const BaseObject* host = GetHostObject();
      const std::string who = host ? host->GetName().Std() : GetName().Std();
      GePrint(String((who + ": the subdivision must be above 0; no foam, spray or bubbles are made").c_str()));
    }
    return;
  }
  toldSubdivision_ = false;
  if (settings_.sourceMode == 0) {
    BaseObject* out = mesher_ ? mesher_->GetOutputObjectRef() : nullptr;
    if (!out || CountTriangles(out) <= 0 || !solver_) return;
  } else if (settings_.sourceMode == 1) {
    const ParticleFactory* f = liquid_->GetFactory(kLiquidType);
    const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
    // The neighbour tree is built here, before the workers start, because emission and
    // classification merely query it from several threads.
    if (!f || f->GetFirstCellCount() <= 0 || !solver_ || !liquid_->BuildNeighbourTree(kLiquidType, threads, false, 0))
      return;
  } else {
    return;
  }
  if (!PrepareSources(false)) return;
  // Particles played from a cache are as the recorded frame left them, this frame's foam included:
  // the level set is made for the frames after, and nothing is emitted or moved.
  if (DiffusePlayed()) return;
  // Constraints are prepared after the sources, once it is certain that this frame emits or moves
  // something. Finish closes them with FinishConstraints.
  PrepareConstraints(constraints_, this);
  SetState(kStateDataReady, true);
}

bool FoamSprayBubbles::DiffusePlayed() const {
  const ParticleGroup* g = output_ ? output_ : liquid_;
  return g && g->IsTypeFromCache(kDiffuseType);
}

void FoamSprayBubbles::SizeWorkers(std::int32_t workers) {
  workers = std::clamp(workers, 1, kMaxThreads);
  // The staged lists hold owning raw pointers, so their particles must be destroyed before the
  // vector is resized.
  DestroyStaged();
  staged_.resize(std::size_t(workers));
  scratch_.resize(std::size_t(workers));
  generators_.resize(std::size_t(workers));
  dueSeeds_.assign(std::size_t(workers), DueSeed());
  // Each pass seeds its chunks' draws afresh; these hold until a worker starts its first chunk.
  const std::uint32_t seed = std::uint32_t(scene_ ? scene_->GetRandomSeed() : 0) + 97u;
  for (std::int32_t i = 0; i < workers; ++i) generators_[std::size_t(i)].seed(seed + std::uint32_t(i));
}

// Marks a chunk's seed as due without seeding yet; Draw does that when a number is first wanted.
// The seed depends on the chunk and not on the worker, so a chunk draws the same numbers however
// the work is split. Source is 0 for triangles and 1 for liquid particles, which keeps their
// sequences apart.
void FoamSprayBubbles::StartChunk(std::int32_t thread, std::int32_t source, std::int32_t chunk) {
  if (thread < 0 || std::size_t(thread) >= dueSeeds_.size()) return;
  // Keyed by the scene seed and the chunk alone, as the generators were by the seed and the worker:
  // every step starts afresh.
  const std::int64_t seed = scene_ ? scene_->GetRandomSeed() : 0;
  dueSeeds_[std::size_t(thread)] = DueSeed{
      KeyedSeed({std::uint64_t(seed), std::uint64_t(GetTypeId()), std::uint64_t(source), std::uint64_t(chunk)}), true};
}

// The range arrays have kMaxThreads entries, so an index outside them is ignored rather than
// written.
void FoamSprayBubbles::SetRange(std::int32_t thread, std::int32_t begin, std::int32_t end) {
  if (thread < 0 || thread >= kMaxThreads) return;
  partStart_[thread] = begin;
  partEnd_[thread] = end;
}

void FoamSprayBubbles::SetTriangleRange(std::int32_t thread, std::int32_t begin, std::int32_t end) {
  if (thread < 0 || thread >= kMaxThreads) return;
  triStart_[thread] = begin;
  triEnd_[thread] = end;
}

void FoamSprayBubbles::PrepareExecute(int) {
  if (!Ready()) return;
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxThreads);
  // Both kinds of range are emptied first. An iteration fills only those it uses, and a stale
  // range would send a worker over items of an earlier step.
  std::fill(std::begin(partStart_), std::end(partStart_), 0);
  std::fill(std::begin(partEnd_), std::end(partEnd_), 0);
  std::fill(std::begin(triStart_), std::end(triStart_), 0);
  std::fill(std::begin(triEnd_), std::end(triEnd_), 0);
  if (GetIterationIndex() <= 0) {
    // Runs of whole chunks: the draws of a chunk start with it (StartChunk).
    SplitChunkRuns(triStart_, triEnd_, meshCopy_.GetTriangleCount(), kChunk, threads);
    SplitChunkRuns(partStart_, partEnd_, LiveCount(liquid_->GetFactory(kLiquidType)), kChunk, threads);
  } else if (liquid_) {
    // Reclassifying takes no random draws, so the particles can be split evenly without regard to
    // chunk borders.
    SplitRange(partStart_, partEnd_, LiveCount(GetDiffuseFactory()), 0, threads);
  }
  // Sizing comes after the split and uses the same thread count, since Execute turns away a thread
  // index beyond the staged lists.
  SizeWorkers(threads);
  meshCopy_.SeedThreadRandomGenerators(threads, GeGetCPUCount());
}

// A worker handles just its own range and its own staged list, so emission needs no lock. The
// first iteration emits by source mode, and a mode other than 0 or 1 emits nothing.
void FoamSprayBubbles::Execute(EvaluationThreadData& data) {
  if (!Ready()) return;
  const std::int32_t t = std::int32_t(data.threadIndex);
  if (t < 0 || t >= std::int32_t(staged_.size())) return;
  if (GetIterationIndex() <= 0) {
    if (settings_.sourceMode == 0) EmitFromMeshSurface(t);
    else if (settings_.sourceMode == 1) EmitFromLiquidParticles(t);
  } else {
    UpdateDiffuseParticles(t);
  }
}

double FoamSprayBubbles::Draw(std::int32_t thread) {
  std::mt19937& generator = generators_[std::size_t(thread)];
  if (std::size_t(thread) < dueSeeds_.size() && dueSeeds_[std::size_t(thread)].due) {
    // Seeded at the first draw: most chunks draw nothing.
    generator.seed(dueSeeds_[std::size_t(thread)].seed);
    // Clearing the mark lets the rest of the chunk go on with the same sequence; otherwise every
    // draw would reseed and return the same number.
    dueSeeds_[std::size_t(thread)].due = false;
  }
  return double(generator()) * kTwoPow32;
}

// A random factor above 1 - a and up to 1: a variation of 0.3 gives values from just over 0.7 to
// 1. A variation of 0 takes no draw, so switching one on shifts the draws that follow it in the
// chunk.
double FoamSprayBubbles::VariationFactor(double a, std::int32_t thread) {
  return a == 0.0 ? 1.0 : 1.0 - Draw(thread) * a;
}

void FoamSprayBubbles::SampleFluidVelocity(const Vec3D<double>& W, Vec3D<double>& V, Vec3D<double>& curl) const {
  // Both outputs are zeroed first, so a missing solver, channel or x grid gives still fluid
  // without spin.
  V = curl = Vec3D<double>();
  auto* solver = dynamic_cast<iFluidStepOwner*>(solver_);
  VelocityChannel* channel = solver ? solver->GetVelocityChannel() : nullptr;
  if (!channel) return;
  const StaggeredVelocity field = channel->GetStaggeredVelocity();
  const EGrid<double, double>* gx = field.grids[0];
  if (!gx || !gx->HasCells()) return;
  const GridSpace& s = gx->placement;
  const Vec3D<double> e = Mul(W - s.scaledOrigin, s.invCellSize);
  // The three components are stored on different cell faces, so a sample shifts by half a cell on
  // the two axes other than its own. A point at (2, 3.5, 4.5) cells reads the x grid at (2, 3, 4).
  V.x = gx->SampleSmooth(e.x, e.y - 0.5, e.z - 0.5);
  if (field.grids[1]) V.y = field.grids[1]->SampleSmooth(e.x - 0.5, e.y, e.z - 0.5);
  if (field.grids[2]) V.z = field.grids[2]->SampleSmooth(e.x - 0.5, e.y - 0.5, e.z);
  curl = VelocityGrid::Curl(field, e);
}

// Scatters samples over the triangles of this worker's range. Each triangle is laid flat by
// MatrixFromDirection, covered with a jittered lattice of spacing h, and the points inside it are
// mapped back and given a curvature interpolated from the corners. EmitSurfaceSample then decides
// whether a sample becomes a particle.
void FoamSprayBubbles::EmitFromMeshSurface(std::int32_t t) {
  if (!(settings_.spacing > 0.0) || !distributor_) return;
  auto* solver = dynamic_cast<iFluidStepOwner*>(solver_);
  VelocityChannel* channel = solver ? solver->GetVelocityChannel() : nullptr;
  if (!channel || !ChannelHasSourceGrid(channel)) return;
  const double h = settings_.spacing;
  // The distance between rows of a lattice of equilateral triangles with side h: for h = 2 the
  // rows are about 1.732 apart.
  const double r = std::sqrt(3.0) / 2.0 * h;
  const auto& verts = meshCopy_.GetVertices();
  const auto& tris = meshCopy_.GetTriangles();
  const auto& records = distributor_->GetVertexRecords();
  const std::int32_t nv = std::int32_t(verts.size());
  const std::int32_t distributorPolygons = std::int32_t(distributor_->GetPolygonValues().size());
  const std::int32_t begin = std::max(triStart_[t], 0);
  const std::int32_t end = std::min<std::int32_t>(triEnd_[t], std::int32_t(tris.size()));
  for (std::int32_t k = begin; k < end; ++k) {
    // A range may cover several chunks, so the seed is renewed at each chunk border as well as at
    // the start.
    if (k == begin || k % kChunk == 0) StartChunk(t, 0, k / kChunk);
    const VecInt3D& tri = tris[std::size_t(k)];
    if (tri.x < 0 || tri.y < 0 || tri.z < 0 || tri.x >= nv || tri.y >= nv || tri.z >= nv) continue;
    // The corner values come from the distributor, whose vertex list may be shorter than the mesh
    // copy's; such triangles have no value to interpolate.
    if (std::size_t(std::max({tri.x, tri.y, tri.z})) >= records.size()) continue;
    const double q[3] = {records[std::size_t(tri.x)].value, records[std::size_t(tri.y)].value,
                         records[std::size_t(tri.z)].value};
    bool any = false;
    // Triangles with no corner above a threshold are dropped before any draw, which spares the
    // lattice work and even the seeding of a flat chunk.
    for (double v : q) any = any || v > foamThreshold_ || v > sprayThreshold_;
    if (!any) continue;
    const Vec3D<double> p[3] = {verts[std::size_t(tri.x)], verts[std::size_t(tri.y)], verts[std::size_t(tri.z)]};
    const Vec3D<double> g = (p[0] + p[1] + p[2]) * (1.0 / 3.0);
    const Vec3D<double> n = TriangleNormal(p[0], p[1], p[2]);
    Matrix G = MatrixFromDirection(g, n);
    // Shifts the frame within its plane by up to h each way, so that the lattices of neighbouring
    // triangles do not line up into a visible pattern.
    const double sx = 2.0 * h * Draw(t) - h;
    const double sy = 2.0 * h * Draw(t) - h;
    G.off = G.off + Vector(sx, sy, 0.0);
    const Vec3D<double> a = FromVector(G * ToVector(p[0])), b = FromVector(G * ToVector(p[1])),
                        c = FromVector(G * ToVector(p[2]));
    // The inverse is taken after the shift. Taken before it, the samples would land beside the
    // triangle by the amount of the shift.
    const Matrix Ginv = Invert(G);
    const double xmin = std::min({a.x, b.x, c.x}), xmax = std::max({a.x, b.x, c.x});
    const double ymin = std::min({a.y, b.y, c.y}), ymax = std::max({a.y, b.y, c.y});
    if (!(SquaredLength(Cross(b - a, c - a)) > 0.0)) continue;  // no area, nothing inside
    // The lattice starts up to one row below and one column left of the triangle's box, so the
    // first points do not always fall on its edge.
    const double y0 = ymin - Draw(t) * r;
    const double x0 = xmin - Draw(t) * h;
    for (std::int32_t j = 0; double(j) * r + y0 < ymax + r; ++j) {
      // Odd rows move by half a spacing, which makes the lattice triangular: with h = 2, row 0
      // starts at 0 and row 1 at 1.
      const double f = std::fmod(double(j), 2.0) * h / 2.0;
      for (std::int32_t i = 0; double(i) * h + x0 + f < xmax + h; ++i) {
        const double u1 = Draw(t), u2 = Draw(t);
        // The jitter covers two thirds of a spacing, so point i ends before (i + 2/3) h while
        // point i + 1 starts at (i + 1) h. Neighbours in a row thus stay at least h / 3 apart.
        const double x = (u1 * 2.0 / 3.0 + i) * h + x0 + f;
        const double y = (u2 * 2.0 / 3.0 + j) * r + y0;
        if (!(x < xmax && y < ymax)) continue;
        const Vec3D<double> s(x, y, 0.0);
        // Inside: strictly on the inner side of all three edges in the frame's plane (sums of
        // squared part areas would also take points beyond an edge).
        const double eab = (b.x - a.x) * (s.y - a.y) - (b.y - a.y) * (s.x - a.x);
        const double ebc = (c.x - b.x) * (s.y - b.y) - (c.y - b.y) * (s.x - b.x);
        const double eca = (a.x - c.x) * (s.y - c.y) - (a.y - c.y) * (s.x - c.x);
        // Both signs are accepted because the triangle may run either way round in the frame.
        // Points exactly on an edge are dropped.
        if (!((eab > 0.0 && ebc > 0.0 && eca > 0.0) || (eab < 0.0 && ebc < 0.0 && eca < 0.0))) continue;
        const Vec3D<double> local = FromVector(Ginv * ToVector(s));
        double w[3];
        ComputePolygonWeightsXZ(local, p, 3, w);
        const double v = k < distributorPolygons ? w[0] * q[0] + w[1] * q[1] + w[2] * q[2] : 0.0;
        // The mesh copy's points already went through the output object's matrix on import.
        EmitSurfaceSample(local, n, v, t);
      }
    }
  }
}

void FoamSprayBubbles::EmitSurfaceSample(const Vec3D<double>& W, const Vec3D<double>& n, double value,
                                         std::int32_t t) {
  Vec3D<double> V, curl;
  SampleFluidVelocity(W, V, curl);
  EmitSurfaceSampleWith(W, n, value, V, curl, t);
}

// Applies the tests in order of cost: curvature with constraints, then speed, then vorticity for
// foam and a second speed for spray. A sample gives at most one particle, and spray wins where
// both kinds pass.
void FoamSprayBubbles::EmitSurfaceSampleWith(const Vec3D<double>& W, const Vec3D<double>& n, double value,
                                             const Vec3D<double>& V, const Vec3D<double>& curl, std::int32_t t) {
  double v = value;
  if (!constraints_.empty()) {
    // Constraints may change the curvature value as well as veto it. A result of 0 stops the
    // sample even where the thresholds are 0 and would let it through.
    EvaluateConstraints(this, constraints_, W, v, t);
    if (v == 0.0) return;
  }
  const Settings& s = settings_;
  bool foam = s.foamOn && v >= foamThreshold_;
  bool spray = s.sprayOn && v >= sprayThreshold_;
  if (!foam && !spray) return;
  const double speed2 = SquaredLength(V);
  // The variation scales the measured value and not the limit. A squared speed of 4 with a
  // variation of 0.5 counts as something above 2 and up to 4, so it can only make emission rarer.
  if (foam) foam = speed2 * VariationFactor(s.foamSpeedVariation, t) >= s.foamSpeed2;
  if (spray) spray = speed2 * VariationFactor(s.spraySpeedVariation, t) >= s.spraySpeed2;
  if (!foam && !spray) return;
  if (foam) foam = SquaredLength(curl) * VariationFactor(s.foamVorticityVariation, t) >= s.foamVorticity2;
  // Failing this second speed test does not end the sample: it falls through and may still become
  // foam.
  if (spray && speed2 * VariationFactor(s.spraySecondVariation, t) >= s.spraySecond2) {
    const double life = s.sprayLife * VariationFactor(s.sprayLifeVariation, t);
    // One is added so that a gain setting of 0 keeps the fluid's velocity, while 0.5 without
    // variation makes it 1.5 times as fast.
    const double gain = s.sprayGain * VariationFactor(s.sprayGainVariation, t) + 1.0;
    const double kn = VariationFactor(s.sprayPushVariation, t);
    const double phi = s.sprayAngle * VariationFactor(s.sprayAngleVariation, t);
    const Vec3D<double> P = n * pushLength_;
    const Vec3D<double> d = Normalize(V);
    Vec3D<double> e1, e2;
    OrthonormalBasis(d, e1, e2);
    Vec3D<double> U = P * kn + V * gain;
    if (s.keepFluidSpeed) {
      const double lu = Length(U);
      // Scales U back to the speed before the push, so the push along the normal turns the
      // velocity without changing its length. A zero U has no direction and stays zero.
      U = lu > 0.0 ? U * (Length(V * gain) / lu) : Vec3D<double>();
    }
    // Spray starts he_ away from the surface point, on a circle around the direction of flow at
    // the angle phi in radians.
    const Vec3D<double> Y = W + (e1 * std::cos(phi) + e2 * std::sin(phi)) * he_;
    EmitFoamParticle(Y, U, float(life), kSpray, t);
    return;
  }
  if (foam) EmitFoamParticle(W, V, float(s.foamLife * VariationFactor(s.foamLifeVariation, t)), kFoam, t);
}

// Builds one particle and puts it in the worker's staged list, which owns it from then on. The
// list chosen decides its way in Finish: kOwn joins the diffuse factory, the two held lists go to
// a host system. Life is given in seconds.
void FoamSprayBubbles::EmitFoamParticle(const Vec3D<double>& position, const Vec3D<double>& velocity, float life,
                                        int kind, std::int32_t thread, bool engine) {
  if (thread < 0 || thread >= std::int32_t(staged_.size())) return;
  Target target = kOwn;
  bool marked = false;
  // Particles re-emitted from a host system go to the own list whatever targets are set. Without
  // this branch they would be queued for the same kind of target again.
  if (engine) {
  } else if (kind == kFoam && ((HostParticleSystemPresent && hostSystem_ && hostFoam_) || outsideFoam_)) {
    target = kHeldFoam;
    marked = HostParticleSystemPresent && hostSystem_ && hostFoam_;
  } else if (kind == kSpray && ((HostParticleSystemPresent && hostSystem_ && hostSpray_) || outsideSpray_)) {
    target = kHeldSpray;
    marked = HostParticleSystemPresent && hostSystem_ && hostSpray_;
  }
  if (target == kOwn && !GetDiffuseFactory()) return;
  BaseParticleData record;
  record.position = position;
  record.flags = kind == kBubble ? kFlagsBubble : kind == kFoam ? kFlagsFoam : kFlagsSpray;
  if (kind == kSpray) {
    const double dt = double(float(frameTime_ ? frameTime_->step : 0.0));
    const double drag = double(float(settings_.sprayDrag));
    record.velocity = velocity;
    // Spray gets one step of gravity and motion at once: with a step of 0.04 s the velocity loses
    // 0.3924 in y. The position then uses the new velocity, shortened by the drag, so a drag of 1
    // leaves it in place.
    record.velocity.y -= 9.81 * dt;
    record.position = record.position + record.velocity * ((1.0 - drag) * dt);
  }
  TolumParticle* p = new (std::nothrow) TolumParticle(record);
  if (!p) return;
  const LONG fps = frameTime_ ? frameTime_->framesPerSecond : 30;
  // The Age property holds the lifetime in frames: 2 s at 30 frames per second is stored as 60.
  // WriteHostParticle divides by the same rate to get seconds back.
  if (p->HasProperty(ParticlePropertyId::Age)) p->SetScalar(double(float(double(fps) * life)), ParticlePropertyId::Age);
  if (kind == kSpray) {
    p->SetScalarIfPresent(settings_.sprayMass, ParticlePropertyId::Mass);
    p->SetVectorIfPresent(Vec3D<double>(), ParticlePropertyId::BallisticForce);
  }
  if (marked) {
    const Vec3D<double> d = Normalize(velocity);
    Vec3D<double> e1, e2;
    OrthonormalBasis(d, e1, e2);
    // The third axis points along the velocity, with two perpendicular ones completing the frame.
    p->SetAxesFromMatrix(Matrix(Vector(), ToVector(e1), ToVector(e2), ToVector(d)));
  }
  try {
    staged_[std::size_t(thread)].lists[target].push_back(p);
  } catch (const std::bad_alloc&) {
    // The list did not take the particle, so it is still owned here and must be released. Its
    // properties go first, before the object itself.
    NoteMemoryRanOut("a foam, spray or bubble particle", -1);
    p->DiscardProperties();
    delete p;
  }
}

// The order of targets must match the Target values that index the staged lists: own, held foam,
// held spray. Without a diffuse factory the own particles are destroyed, since nobody else would
// free them.
void FoamSprayBubbles::JoinStaged() {
  ParticleFactory* targets[3] = {GetDiffuseFactory(), &heldA_, &heldB_};
  for (int k = 0; k < 3; ++k) {
    if (targets[k])
      targets[k]->AppendStaged(staged_, [k](Staged& s) -> auto& { return s.lists[k]; }, 0);
    else
      for (Staged& s : staged_) ParticleFactory::DestroyStaged(s.lists[k]);
  }
}

void FoamSprayBubbles::DestroyStaged() {
  for (Staged& s : staged_)
    for (auto& l : s.lists) ParticleFactory::DestroyStaged(l);
}

// Gives each liquid particle a number of samples from three potentials: trapped air, wave crest
// and kinetic energy. The samples lie in a cylinder along its velocity, and the count of liquid
// neighbours around a sample makes it spray, foam or a bubble. Curvature and speed tests then
// decide whether it is kept.
void FoamSprayBubbles::EmitFromLiquidParticles(std::int32_t t) {
  auto* solver = dynamic_cast<iFluidStepOwner*>(solver_);
  VelocityChannel* channel = solver ? solver->GetVelocityChannel() : nullptr;
  const EGrid<double, double>* own = channel ? channel->GetGrid(0) : nullptr;
  ParticleFactory* liquid = liquid_ ? liquid_->GetFactory(kLiquidType) : nullptr;
  if (!own || !liquid || !liquid_->GetNeighbourTree(kLiquidType)) return;
  ParticleKdTree* tree = liquid_->GetNeighbourTree(kLiquidType);
  const double rDisc = double(own->placement.halfCellSize);
  const double sOff = double(own->placement.cellSize);
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const Settings& s = settings_;
  const std::int32_t begin = std::max(partStart_[t], 0);
  const std::int32_t end = std::min(partEnd_[t], liquid->GetFirstCellCount());
  for (std::int32_t i = begin; i < end; ++i) {
    if (i == begin || i % kChunk == 0) StartChunk(t, 1, i / kChunk);
    TolumParticle* p = liquid->GetParticle(i);
    // Both low flag bits must be set for a liquid particle to emit. Clearing the lowest one is
    // also how ClassifyDiffuseParticles retires a particle.
    if (!p || !(p->flags & 1) || !(p->flags & 2)) continue;
    const Vec3D<double> x = p->GetPosition();
    if (!constraints_.empty()) {
      double w = 1.0;
      if (!EvaluateConstraintList(this, constraints_, x, w, t, p, kConstraintsAll) || w == 0.0) continue;
    }
    const Vec3D<double> c = CellCoordinates(x);
    Vec3D<double> n;
    // With a level set the normal is its gradient; without one, the normal stored on the particle
    // serves. The curvature below falls back in the same way.
    if (L_ && L_->HasCells()) n = L_->InterpolateGradient(c.x, c.y, c.z);
    else p->GetVector(n, Vec3D<double>(), ParticlePropertyId::Normal);
    double k = 0.0;
    if (K_ && K_->HasCells()) k = K_->SampleSmooth(c.x, c.y, c.z);
    else k = p->GetScalar(0.0, ParticlePropertyId::Curvature);
    const double Ita = TrappedAirPotential(*p, t);
    const double Iwc = WaveCrestPotential(*p, n, k);
    const double Ik = KineticEnergyPotential(*p);
    const std::int32_t N = DiffuseParticleCount(Ik, Iwc, Ita);
    if (N < 1) continue;
    const Vec3D<double> v = p->GetVelocity() * velocityScale_;
    const double v2 = SquaredLength(v);
    // A nearly still particle has no usable direction for the cylinder's axis, and the division
    // below would blow up.
    if (v2 < 1e-7) continue;
    const double lv = std::sqrt(v2);
    const Vec3D<double> vh = v * (1.0 / lv);
    const bool hasNormal = n.x != 0.0 || n.y != 0.0 || n.z != 0.0;
    Vec3D<double> e1, e2;
    OrthonormalBasis(vh, e1, e2);
    for (std::int32_t m = 0; m < N; ++m) {
      const double Xr = Draw(t), Xa = Draw(t), Xh = Draw(t);
      // The square root spreads the samples evenly by area: a draw of 0.25 gives half the radius,
      // so a quarter of the samples fall in the inner quarter of the area.
      const double r = std::sqrt(Xr) * rDisc;
      // The angle is the draw itself, in radians: samples lie in a one-radian sector.
      const double hgt = Xh * lv * dt;
      const Vec3D<double> disc = e1 * (r * std::cos(Xa)) + e2 * (r * std::sin(Xa));
      const Vec3D<double> y = x + disc + vh * (sOff * hgt);
      // Counting up to 21 is enough to tell the three cases apart: below 6 is spray, 6 to 20 is
      // foam, more is a bubble.
      const std::int32_t count = tree->CountWithin(y, cell2_, 21);
      if (count < 6) {
        if (!(s.sprayOn && k >= sprayThreshold_ && VariationFactor(s.spraySpeedVariation, t) * v2 >= s.spraySpeed2))
          continue;
        const double life = s.sprayLife * VariationFactor(s.sprayLifeVariation, t);
        const double gain = s.sprayGain * VariationFactor(s.sprayGainVariation, t) + 1.0;
        Vec3D<double> push;
        // Without a normal the push stays zero and takes no draw, so the later draws of the chunk
        // differ from those of a particle that has one.
        if (hasNormal) push = n * (pushLength_ * VariationFactor(s.sprayPushVariation, t));
        EmitFoamParticle(y, v * (gain * dt) + push + disc, float(life), kSpray, t);
      } else if (count <= 20) {
        if (!(s.foamOn && k >= foamThreshold_ && VariationFactor(s.foamSpeedVariation, t) * v2 >= s.foamSpeed2))
          continue;
        const double life = s.foamLife * VariationFactor(s.foamLifeVariation, t);
        EmitFoamParticle(y, Vec3D<double>(), float(life), kFoam, t);
      } else {
        if (!(s.bubblesOn && k >= sprayThreshold_ && VariationFactor(s.spraySpeedVariation, t) * v2 >= s.spraySpeed2))
          continue;
        // Bubbles get a life of 10000 seconds, so in practice they end by rising and changing kind
        // and not by age.
        EmitFoamParticle(y, (v + disc) * dt, 10000.0f, kBubble, t);
      }
    }
  }
}

// Averages how fast neighbours within sqrt(h2) close in on x. A neighbour adds its relative speed
// times a factor of 2 when it approaches head-on, 1 when it passes sideways and 0 when it moves
// straight away. The caller lends scratch, which is cleared here and can be reused without a new
// allocation.
double TrappedAirMeasure(const ParticleKdTree& tree, const ParticleFactory& liquid, const Vec3D<double>& x,
                         const Vec3D<double>& v, double h2, double velocityScale,
                         std::vector<ParticleKdTree::Result>& scratch) {
  scratch.clear();
  if (!(h2 > 0.0)) return 0.0;
  tree.CollectWithin(x, h2, scratch);
  const ParticleCell* cell = liquid.GetCell(0);
  if (scratch.empty() || !cell) return 0.0;
  const std::int32_t n = liquid.GetFirstCellCount();
  const double invH2 = 1.0 / h2;
  double terms = 0.0, weights = 0.0;
  for (const ParticleKdTree::Result& rec : scratch) {
    if (rec.index < 0 || rec.index >= n) continue;
    const TolumParticle* q = (*cell)[std::size_t(rec.index)];
    if (!q) continue;
    // The weight falls from 1 at the centre to 0 at the radius: at half the radius it is 1 - 0.25
    // = 0.75.
    const double W = 1.0 - rec.distance2 * invH2;
    if (W <= 0.0) continue;
    const Vec3D<double> d = x - q->position;
    const double ld = Length(d);
    const Vec3D<double> xij = ld > 0.0 ? d * (1.0 / ld) : Vec3D<double>();
    const Vec3D<double> vij = (v - q->velocity) * velocityScale;
    const double lv = Length(vij);
    // Almost equal velocities have no direction to divide by, so the factor is left out. The
    // particle itself, if the tree returns it, adds next to nothing here but a full weight below,
    // which lowers the mean.
    terms += lv > 1e-7 ? (1.0 - Dot(vij, xij) / lv) * lv * W : lv * W;
    weights += W;
  }
  return weights > 0.0 ? terms / weights : terms;
}

double FoamSprayBubbles::TrappedAirPotential(const TolumParticle& p, std::int32_t t) {
  ParticleKdTree* tree = liquid_ ? liquid_->GetNeighbourTree(kLiquidType) : nullptr;
  ParticleFactory* liquid = liquid_ ? liquid_->GetFactory(kLiquidType) : nullptr;
  // The result buffer is the worker's own, so two threads do not write to the same one; an index
  // without a buffer gives a potential of 0.
  if (!tree || !liquid || t < 0 || t >= std::int32_t(scratch_.size())) return 0.0;
  const double I = TrappedAirMeasure(*tree, *liquid, p.GetPosition(), p.GetVelocity(), cell2_, velocityScale_,
                                     scratch_[std::size_t(t)]);
  return ClampPotential(I, settings_.trappedAirLow, settings_.trappedAirHigh);
}

double FoamSprayBubbles::WaveCrestPotential(const TolumParticle& p, const Vec3D<double>& n, double k) const {
  const Vec3D<double> vh = Normalize(p.GetVelocity());
  // Curvature counts only where the liquid moves out along its normal; for a unit n, 0.6 is an
  // angle of about 53 degrees. Elsewhere 0 goes through the ramp, which still gives 0.5 for limits
  // of -1 and 1.
  const double kk = Dot(vh, n) >= 0.6 ? k : 0.0;
  return ClampPotential(kk, settings_.waveCrestLow, settings_.waveCrestHigh);
}

double FoamSprayBubbles::KineticEnergyPotential(const TolumParticle& p) const {
  // A particle without a mass counts as mass 1. The stored velocity enters unscaled, so the
  // kinetic limits refer to that unit: mass 2 and speed 3 give an energy of 9.
  const double m = p.HasProperty(ParticlePropertyId::Mass) ? p.GetScalar(1.0, ParticlePropertyId::Mass) : 1.0;
  const double E = 0.5 * m * SquaredLength(p.GetVelocity());
  return ClampPotential(E, settings_.kineticLow, settings_.kineticHigh);
}

// Kinetic energy multiplies the other two potentials, so a slow particle emits nothing however
// curved the surface is. Coefficients 100 and 50 with potentials 0.5 and 0.2, full kinetic
// potential and a step of 0.04 s give (50 + 10) * 0.04 = 2.4, which is cut to 2.
std::int32_t FoamSprayBubbles::DiffuseParticleCount(double kinetic, double waveCrest, double trappedAir) const {
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const double n = (double(settings_.waveCrestCoefficient) * waveCrest +
                    double(settings_.trappedAirCoefficient) * trappedAir) *
                   kinetic * dt;
  // Written as a negated comparison so that NaN also gives 0. The cap below keeps the conversion
  // to 32 bits within range.
  if (!(n > 0.0)) return 0;
  return std::int32_t(std::min(n, 2147483647.0));
}

void FoamSprayBubbles::UpdateDiffuseParticles(std::int32_t t) {
  if (liquid_) ClassifyDiffuseParticles(t);
}

// Sorts existing particles by their level set value D, which grows outwards from the liquid. Foam
// belongs near the depth d0, bubbles more than a cell below it, spray above it. With a cell of 1
// and a depth factor of 0.5, d0 is 0.5: below -0.5 foam becomes a bubble, above 1.0 it leaves the
// surface.
void FoamSprayBubbles::ClassifyDiffuseParticles(std::int32_t t) {
  const GridSpace* place = Placement();
  ParticleFactory* diffuse = GetDiffuseFactory();
  if (!place || !diffuse) return;
  const double cs = double(place->cellSize), hc = double(place->halfCellSize);
  const double d0 = cs * settings_.depthFactor;
  ParticleKdTree* tree = liquid_ ? liquid_->GetNeighbourTree(kLiquidType) : nullptr;
  const std::int32_t end = std::min(partEnd_[t], diffuse->GetFirstCellCount());
  for (std::int32_t i = std::max(partStart_[t], 0); i < end; ++i) {
    TolumParticle* p = diffuse->GetParticle(i);
    if (!p) continue;
    // A new particle loses its mark and is otherwise left alone for this pass, so it keeps the
    // kind that emission gave it.
    if (p->flags & kJustEmitted) {
      p->flags &= std::uint16_t(~kJustEmitted);
      continue;
    }
    const Vec3D<double> x = p->GetPosition();
    double D;
    if (L_ && L_->HasCells()) {
      const Vec3D<double> c = CellCoordinates(x);
      D = L_->SampleSmooth(c.x, c.y, c.z);
    } else {
      const std::int32_t count = tree ? tree->CountWithin(x, cs * cs, 20) : 0;
      // Without a level set the neighbour count stands in for D. Twenty neighbours give d0 - 2 cs,
      // which lies below the bubble limit, so a fully surrounded particle becomes a bubble.
      D = count < 6 ? 1.0 : count < 20 ? 0.0 : d0 - 2.0 * cs;
    }
    std::uint16_t& f = p->flags;
    if ((f & kSprayBit) && D <= d0) {
      // Spray that falls back to the surface turns into foam by losing its spray bit, or is
      // retired by clearing the lowest bit.
      if (settings_.sprayToFoam) f &= std::uint16_t(~kSprayBit);
      else f &= std::uint16_t(~1u);
    }
    // A bubble that rises past its limit becomes foam, or spray if it is already above d0. The
    // foam tests further down then apply to it in the same pass.
    if ((f & kBubbleBit) && D > d0 - cs) {
      f &= std::uint16_t(~kBubbleBit);
      if (D > d0) f |= kSprayBit;
    }
    if (f & (kSprayBit | kBubbleBit)) continue;
    if (D < d0 - cs) {
      f |= kBubbleBit;
    } else if (D > d0 + hc || D == d0 - cs) {
      if (settings_.foamToSpray) f |= kSprayBit;
      else f &= std::uint16_t(~1u);
    } else if (L_ && L_->HasCells()) {
      const Vec3D<double> c = CellCoordinates(x);
      const Vec3D<double> g = Normalize(L_->InterpolateGradient(c.x, c.y, c.z));
      // Foam is drawn back onto the surface D = d0 along the unit gradient: at D = 0.7 and d0 =
      // 0.5 it moves 0.2 towards the liquid.
      p->SetPosition(x - g * (D - d0));
    }
  }
}

// The order matters: staged particles must be joined before the held ones can be handed over, and
// the transfers may stage new ones, which the second join collects. Held particles are deleted
// last, when the host systems have their copies.
void FoamSprayBubbles::Finish() {
  SetState(kStateDataReady, false);
  if (!IsDirty()) {
    DestroyStaged();
    return;
  }
  JoinStaged();
  HandOverToHostSystem();
  HandOverToOutsideSystem();
  TransferHostSystemParticles(-1);
  TransferOutsideParticles();
  JoinStaged();
  ClearHeldParticles();
  FinishConstraints(constraints_);
  // Its particles moved, came and went: a later reader's neighbour tree is built anew from them.
  if (ParticleGroup* g = output_ ? output_ : liquid_) g->MarkNeighbourTreeDirty(kDiffuseType);
}

// Writes one held particle into the host system, either under a newly allocated id or over the
// existing id n. Positions and velocities are scaled from the engine's units to the scene's.
void FoamSprayBubbles::WriteHostParticle(BaseObject* group, LONG n, bool create, const TolumParticle& q) {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_) return;
  const HostParticleSystemTable& s = *lib->system;
  LONG id = n;
  if (create) {
    id = s.Alloc(hostSystem_);
    if (id < 0) return;
  }
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toWorld = domain ? domain->sizeOverExtent : Vec3D<double>(1, 1, 1);
  const double fps = frameTime_ ? double(frameTime_->framesPerSecond) : 30.0;
  const double radius = q.HasProperty(ParticlePropertyId::Radius) ? q.GetScalar(1.0, ParticlePropertyId::Radius) : 1.0;
  const double mass = q.HasProperty(ParticlePropertyId::Mass) ? q.GetScalar(1.0, ParticlePropertyId::Mass) : 1.0;
  const double life = q.HasProperty(ParticlePropertyId::Age) ? q.GetScalar(1.0, ParticlePropertyId::Age) : 1.0;
  const Vec3D<double> v = Mul(q.GetVelocity(), toWorld);
  s.SetBirth(hostSystem_, id, BaseTime(0, 1));
  BaseTime span = HostTime(fps > 0.0 ? life / fps : 0.0);
  // A life of 0 is how this class ends a host particle, so a new one gets at least one thousandth
  // of a second.
  if (span.GetNumerator() < 1) span = BaseTime(1, 1000);
  s.SetLife(hostSystem_, id, span);
  s.SetAge(hostSystem_, id, BaseTime(0, 1));
  const Vec3D<double> along = Normalize(v);
  Vec3D<double> a, b;
  OrthonormalBasis(along, a, b);
  s.SetAlignment(hostSystem_, id, Matrix(Vector(), ToVector(a), ToVector(b), ToVector(along)));
  s.SetPosition(hostSystem_, id, ToVector(Mul(q.GetPosition(), toWorld)));
  s.SetVelocity(hostSystem_, id, ToVector(v));
  s.SetSize(hostSystem_, id, radius);
  s.SetMass(hostSystem_, id, mass);
  s.SetGroup(hostSystem_, id, group);
  s.Commit(hostSystem_, id);
  s.Update(hostSystem_);
}

void FoamSprayBubbles::HandOverToHostSystem() {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_) return;
  // When the time has not changed, the same frame is being worked out again, and the particles
  // made the first time are overwritten instead of doubled.
  const bool reevaluation = !(scene_ && scene_->HasSceneState(kSceneTimeChanged));
  auto pass = [&](ParticleFactory& held, BaseObject* group, LONG first) {
    const ParticleCell* cell = held.GetCell(0);
    if (!group || !cell) return;
    const std::int32_t live = held.GetLiveCount(0);
    for (std::int32_t i = 0; i < live; ++i) {
      const TolumParticle* q = (*cell)[std::size_t(i)];
      if (!q) continue;
      const LONG n = first + i;
      const bool create = !reevaluation || HostCount(*lib, hostSystem_) <= n;
      WriteHostParticle(group, n, create, *q);
      handedOver_ = true;
    }
  };
  pass(heldA_, hostFoam_, hostCount_);
  // Spray ids follow the foam ids: with 100 particles before the frame and 3 new foam ones, foam
  // takes 100 to 102 and spray starts at 103. A repeated frame must count the same way to find its
  // particles.
  pass(heldB_, hostSpray_, heldA_.GetLiveCount(0) + hostCount_);
}

void FoamSprayBubbles::HandOverToOutsideSystem() {
  const OutsideParticleLibrary* lib = OutsideSystem();
  if (!lib) return;
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toWorld = domain ? domain->sizeOverExtent : Vec3D<double>(1, 1, 1);
  const double fps = frameTime_ ? double(frameTime_->framesPerSecond) : 30.0;
  const LONG frame = frameTime_ ? frameTime_->frame : 0;
  const std::string frameText = std::to_string(frame);
  auto pass = [&](ParticleFactory& held, BaseObject* target) {
    const ParticleCell* cell = held.GetCell(0);
    if (!target || !cell) return;
    const std::int32_t live = held.GetLiveCount(0);
    for (std::int32_t i = 0; i < live; ++i) {
      const TolumParticle* q = (*cell)[std::size_t(i)];
      if (!q) continue;
      OutsideParticle* p = lib->Add(target);
      if (!p) return;
      handedOver_ = true;
      const double radius =
          q->HasProperty(ParticlePropertyId::Radius) ? q->GetScalar(1.0, ParticlePropertyId::Radius) : 1.0;
      const double mass = q->HasProperty(ParticlePropertyId::Mass) ? q->GetScalar(1.0, ParticlePropertyId::Mass) : 1.0;
      const double life = q->HasProperty(ParticlePropertyId::Age) ? q->GetScalar(1.0, ParticlePropertyId::Age) : 1.0;
      // The frame number is stored with the particle, so UndoFrame can find what this frame added
      // to a container that has no running ids.
      if (lib->SetData) lib->SetData(p, kHostTag, frameText.c_str(), frame);
      if (lib->SetColor) lib->SetColor(p, Vector(1, 1, 1));
      if (lib->SetLife) lib->SetLife(p, fps > 0.0 ? life / fps : 0.0);
      if (lib->SetMass) lib->SetMass(p, mass);
      lib->SetPosition(p, ToVector(Mul(q->GetPosition(), toWorld)));
      if (lib->SetVelocity) lib->SetVelocity(p, ToVector(Mul(q->GetVelocity(), toWorld)));
      if (lib->SetSpeed) {
        const Vector v = lib->GetVelocity(p);
        // The product of a vector with itself is its dot product, so this is the length of the
        // velocity as the library reports it.
        lib->SetSpeed(p, std::sqrt(v * v));
      }
      if (lib->SetRadius) lib->SetRadius(p, radius);
    }
  };
  pass(heldA_, outsideFoam_);
  pass(heldB_, outsideSpray_);
}

// Takes a host particle back into the engine's own list and ends the original. The position is
// already in engine units, while the velocity is converted here. It writes to the list of thread
// 0, hence the test for staged lists at the top.
void FoamSprayBubbles::ReemitHostSystemParticle(int kind, LONG index, const Vec3D<double>& position) {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_ || staged_.empty()) return;
  const HostParticleSystemTable& s = *lib->system;
  const double life = Seconds(s.GetTime(hostSystem_, index)) - Seconds(s.GetBirth(hostSystem_, index));
  const double age = Seconds(s.GetAge(hostSystem_, index));
  const double r = life - age;
  const GridSpace* domain = GetSceneSettings();
  const Vec3D<double> toEngine = domain ? domain->extentOverSize : Vec3D<double>(1, 1, 1);
  const Vec3D<double> v = Mul(FromVector(s.GetVelocity(hostSystem_, index)), toEngine);
  // The remaining life goes over in seconds, as EmitFoamParticle takes it.
  EmitFoamParticle(position, v, float(r), kind, 0, true);
  s.SetLife(hostSystem_, index, BaseTime(0, 1));
}

// Unlike WriteHostParticle, this takes values already in the host's units, for particles that move
// from one host container to another. A life of 0 or less is raised to one thousandth of a second.
bool FoamSprayBubbles::CreateHostParticle(BaseObject* group, const Vector& position, const Vector& velocity,
                                          const BaseTime& life, Real radius, Real mass) {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_ || !group) return false;
  const HostParticleSystemTable& s = *lib->system;
  const LONG made = s.Alloc(hostSystem_);
  if (made < 0) return false;
  s.SetBirth(hostSystem_, made, BaseTime(0, 1));
  s.SetLife(hostSystem_, made, BaseTime(0, 1) < life ? life : BaseTime(1, 1000));
  s.SetAge(hostSystem_, made, BaseTime(0, 1));
  const Vec3D<double> along = Normalize(FromVector(velocity));
  Vec3D<double> a, b;
  OrthonormalBasis(along, a, b);
  s.SetAlignment(hostSystem_, made, Matrix(Vector(), ToVector(a), ToVector(b), ToVector(along)));
  s.SetPosition(hostSystem_, made, position);
  s.SetVelocity(hostSystem_, made, velocity);
  s.SetSize(hostSystem_, made, radius);
  s.SetMass(hostSystem_, made, mass);
  s.SetGroup(hostSystem_, made, group);
  s.Commit(hostSystem_, made);
  s.Update(hostSystem_);
  return true;
}

// Copies a host particle to the other kind's target, trying the outside container first and the
// host group second. The original is ended only once a copy exists; on false it is untouched and
// the caller re-emits it as an engine particle.
bool FoamSprayBubbles::HandHostParticle(LONG id, BaseObject* outside, BaseObject* group, const Vector& velocity) {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_) return false;
  const HostParticleSystemTable& s = *lib->system;
  const Vector position = s.GetPosition(hostSystem_, id);
  const BaseTime life = s.GetTime(hostSystem_, id) - s.GetBirth(hostSystem_, id);
  const Real radius = s.GetSize ? s.GetSize(hostSystem_, id) : 1.0;
  const Real mass = s.GetMass ? s.GetMass(hostSystem_, id) : 1.0;
  bool handed = false;
  if (const OutsideParticleLibrary* out = outside ? OutsideSystem() : nullptr) {
    if (OutsideParticle* p = out->Add(outside)) {
      const LONG frame = frameTime_ ? frameTime_->frame : 0;
      const std::string frameText = std::to_string(frame);
      out->SetPosition(p, position);
      if (out->SetVelocity) out->SetVelocity(p, velocity);
      if (out->SetLife) out->SetLife(p, Seconds(life));
      if (out->SetMass) out->SetMass(p, mass);
      if (out->SetRadius) out->SetRadius(p, radius);
      if (out->SetSpeed) out->SetSpeed(p, std::sqrt(velocity * velocity));
      if (out->SetData) out->SetData(p, kHostTag, frameText.c_str(), frame);
      handed = true;
    }
  }
  if (!handed && group) handed = CreateHostParticle(group, position, velocity, life, radius, mass);
  if (handed) s.SetLife(hostSystem_, id, BaseTime(0, 1));
  return handed;
}

// Does for host particles what ClassifyDiffuseParticles does for the engine's own: spray that
// reaches the liquid becomes foam, foam follows the surface, and foam that leaves the surface band
// changes kind.
void FoamSprayBubbles::TransferHostSystemParticles(std::int32_t thread) {
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!lib || !hostSystem_ || !L_ || !L_->HasCells() || (!hostFoam_ && !hostSpray_) || staged_.empty()) return;
  const HostParticleSystemTable& s = *lib->system;
  const GridSpace& P = L_->placement;
  const double csL = double(P.cellSize);
  const double d0 = csL * settings_.depthFactor;
  const double hcS = 0.5 * cell_;
  ParticleGroup* liquid = liquid_;
  auto depthAt = [&](const Vec3D<double>& xe, Vec3D<double>& c) {
    c = CellCoordinates(xe);
    return L_->SampleSmooth(c.x, c.y, c.z);
  };
  auto nearestVelocity = [&](const Vec3D<double>& xe, double radius, Vec3D<double>& v) {
    ParticleKdTree* tree = liquid ? liquid->GetNeighbourTree(kLiquidType) : nullptr;
    ParticleFactory* f = liquid ? liquid->GetFactory(kLiquidType) : nullptr;
    ParticleKdTree::Result r;
    // The tree takes a squared radius. A failed search leaves v untouched, so callers use it only
    // on true.
    if (!tree || !f || !tree->NearestWithin(xe, radius * radius, r)) return false;
    const TolumParticle* q = f->GetParticle(r.index);
    if (!q) return false;
    v = q->GetVelocity();
    return true;
  };
  (void)thread;
  // The ids are gathered before anything changes, because the loop creates host particles, and a
  // new one must not be visited and converted back in the same pass.
  std::vector<std::pair<LONG, bool>> visits;  // id, in the spray group
  for (LONG id : HostGroupIds(*lib, hostSystem_, hostSpray_)) visits.emplace_back(id, true);
  for (LONG id : HostGroupIds(*lib, hostSystem_, hostFoam_)) visits.emplace_back(id, false);
  for (const auto& [id, inSpray] : visits) {
    const Vec3D<double> xe = Mul(FromVector(s.GetPosition(hostSystem_, id)), P.extentOverSize);
    Vec3D<double> c;
    const double D = depthAt(xe, c);
    if (inSpray) {
      if (D > 0.0) continue;
      if (!settings_.sprayToFoam) {
        s.SetLife(hostSystem_, id, BaseTime(0, 1));
        continue;
      }
      Vec3D<double> lv;
      Vector v = s.GetVelocity(hostSystem_, id);
      // Spray that lands takes on the velocity of the nearest liquid particle in addition to its
      // own, converted to host units.
      if (nearestVelocity(xe, hcS, lv)) v = v + ToVector(Mul(lv, P.sizeOverExtent));
      if (!HandHostParticle(id, outsideFoam_, hostFoam_, v)) ReemitHostSystemParticle(kFoam, id, xe);
      continue;
    }
    if (-csL < D && D <= hcS) {
      const Vec3D<double> g = Normalize(L_->InterpolateGradient(c.x, c.y, c.z));
      // Foam in the band moves along the gradient to the depth d0. The nearest liquid's velocity
      // is added below when it is at or under the surface.
      const Vec3D<double> moved = xe - g * (D - d0);
      s.SetPosition(hostSystem_, id, ToVector(Mul(moved, P.sizeOverExtent)));
      Vec3D<double> lv;
      if (D <= 0.0 && nearestVelocity(xe, hcS, lv))
        s.SetVelocity(hostSystem_, id, s.GetVelocity(hostSystem_, id) + ToVector(Mul(lv, P.sizeOverExtent)));
    } else if (D > hcS || D == -csL) {
      if (!settings_.foamToSpray) s.SetLife(hostSystem_, id, BaseTime(0, 1));
      else if (!HandHostParticle(id, outsideSpray_, hostSpray_, s.GetVelocity(hostSystem_, id)))
        ReemitHostSystemParticle(kSpray, id, xe);
    } else {
      // Foam deeper than one level set cell becomes a bubble of the engine, as there is no host
      // target for bubbles.
      ReemitHostSystemParticle(kBubble, id, xe);
    }
  }
  s.Update(hostSystem_);
}

void FoamSprayBubbles::EndOutside(const OutsideParticleLibrary& lib, OutsideParticle* p) {
  if (lib.End) lib.End(p, lib.GetTime ? lib.GetTime(p) : 0.0);
}

// The same sorting for outside containers, in two rounds. The first moves foam that stays foam and
// notes the rest as decisions: 0 for spray that met the liquid, 1 for foam that rose off it, 2 for
// foam that sank. The second carries them out.
void FoamSprayBubbles::TransferOutsideParticles() {
  const OutsideParticleLibrary* lib = OutsideSystem();
  if (!lib || !L_ || !L_->HasCells() || (!outsideFoam_ && !outsideSpray_) || staged_.empty()) return;
  const GridSpace& P = L_->placement;
  const double csL = double(P.cellSize);
  const double d0 = csL * settings_.depthFactor;
  const double hcS = 0.5 * cell_;
  const LONG frame = frameTime_ ? frameTime_->frame : 0;
  const std::string frameText = std::to_string(frame);
  auto lifeOf = [&](OutsideParticle* p) { return lib->GetLife ? lib->GetLife(p) : 0.0; };
  auto ageOf = [&](OutsideParticle* p) {
    return (lib->GetTime ? lib->GetTime(p) : 0.0) - (lib->GetStartTime ? lib->GetStartTime(p) : 0.0);
  };
  auto nearestVelocity = [&](const Vec3D<double>& xe, double radius, Vec3D<double>& v) {
    ParticleKdTree* tree = liquid_ ? liquid_->GetNeighbourTree(kLiquidType) : nullptr;
    ParticleFactory* f = liquid_ ? liquid_->GetFactory(kLiquidType) : nullptr;
    ParticleKdTree::Result r;
    if (!tree || !f || !tree->NearestWithin(xe, radius * radius, r)) return false;
    const TolumParticle* q = f->GetParticle(r.index);
    if (!q) return false;
    v = q->GetVelocity();
    return true;
  };
  // A copy in another container: the source's values and the frame tag.
  auto copyTo = [&](OutsideParticle* from, BaseObject* target, const Vector& velocity) {
    OutsideParticle* p = lib->Add(target);
    if (!p) return false;
    lib->SetPosition(p, lib->GetPosition(from));
    if (lib->SetVelocity) lib->SetVelocity(p, velocity);
    if (lib->SetLife) lib->SetLife(p, lifeOf(from));
    if (lib->SetColor && lib->GetColor) lib->SetColor(p, lib->GetColor(from));
    if (lib->SetMass && lib->GetMass) lib->SetMass(p, lib->GetMass(from));
    if (lib->SetRadius && lib->GetRadius) lib->SetRadius(p, lib->GetRadius(from));
    if (lib->SetSpeed) lib->SetSpeed(p, std::sqrt(velocity * velocity));
    if (lib->SetData) lib->SetData(p, kHostTag, frameText.c_str(), frame);
    return true;
  };
  auto toHost = [&](OutsideParticle* from, BaseObject* group, const Vector& velocity) {
    return group && CreateHostParticle(group, lib->GetPosition(from), velocity, HostTime(lifeOf(from)),
                                       lib->GetRadius ? lib->GetRadius(from) : 1.0,
                                       lib->GetMass ? lib->GetMass(from) : 1.0);
  };
  auto reemit = [&](OutsideParticle* p, const Vec3D<double>& xe, int kind) {
    const Vec3D<double> v = Mul(FromVector(lib->GetVelocity(p)), P.extentOverSize);
    // What is passed on is the remaining life in seconds: a life of 3 with an age of 1 leaves 2.
    EmitFoamParticle(xe, v, float(lifeOf(p) - ageOf(p)), kind, 0, true);
  };
  // Walks first: adding to a container may move the library's storage.
  const std::vector<OutsideParticle*> sprays = outsideSpray_ ? WalkOutside(*lib, outsideSpray_) : std::vector<OutsideParticle*>();
  const std::vector<OutsideParticle*> foams = outsideFoam_ ? WalkOutside(*lib, outsideFoam_) : std::vector<OutsideParticle*>();
  std::vector<std::pair<OutsideParticle*, int>> decisions;
  for (OutsideParticle* p : sprays) {
    const Vec3D<double> xe = Mul(FromVector(lib->GetPosition(p)), P.extentOverSize);
    const Vec3D<double> c = CellCoordinates(xe);
    if (L_->SampleSmooth(c.x, c.y, c.z) <= 0.0) decisions.emplace_back(p, 0);
  }
  for (OutsideParticle* p : foams) {
    const Vec3D<double> xe = Mul(FromVector(lib->GetPosition(p)), P.extentOverSize);
    const Vec3D<double> c = CellCoordinates(xe);
    const double D = L_->SampleSmooth(c.x, c.y, c.z);
    if (-csL < D && D <= hcS) {
      const Vec3D<double> g = Normalize(L_->InterpolateGradient(c.x, c.y, c.z));
      lib->SetPosition(p, ToVector(Mul(xe - g * (D - d0), P.sizeOverExtent)));
      Vec3D<double> lv;
      // The search radius grows with the depth, so foam under the surface still finds liquid near
      // it: at D = -0.8 with half a cell of 0.5 the radius is 0.8.
      if (D <= 0.0 && lib->SetVelocity && nearestVelocity(xe, std::max(hcS, std::fabs(D)), lv))
        lib->SetVelocity(p, lib->GetVelocity(p) + ToVector(Mul(lv, P.sizeOverExtent)));
    } else if (D > hcS || D == -csL) {
      decisions.emplace_back(p, 1);
    } else {
      decisions.emplace_back(p, 2);
    }
  }
  for (const auto& [p, what] : decisions) {
    const Vec3D<double> xe = Mul(FromVector(lib->GetPosition(p)), P.extentOverSize);
    if (what == 0) {
      if (settings_.sprayToFoam) {
        Vec3D<double> lv;
        Vector v = lib->GetVelocity(p);
        if (nearestVelocity(xe, hcS, lv)) v = v + ToVector(Mul(lv, P.sizeOverExtent));
        // The outside container is tried first and the host group second; if neither takes the
        // particle, it returns to the engine as foam.
        const bool moved = (outsideFoam_ && copyTo(p, outsideFoam_, v)) || toHost(p, hostFoam_, v);
        if (!moved) reemit(p, xe, kFoam);
      }
    } else if (what == 1) {
      if (settings_.foamToSpray) {
        const Vector v = lib->GetVelocity(p);
        const bool moved = (outsideSpray_ && copyTo(p, outsideSpray_, v)) || toHost(p, hostSpray_, v);
        if (!moved) reemit(p, xe, kSpray);
      }
    } else {
      reemit(p, xe, kBubble);
    }
    // The original ends whether or not a copy was made, so with a conversion switched off the
    // particle simply disappears.
    EndOutside(*lib, p);
  }
}

// Deletes the held particles and resets slots and ids, so the next frame's held lists count from 0
// again. HandOverToHostSystem relies on that when it derives host ids from list positions.
void FoamSprayBubbles::ClearHeldParticles() {
  for (ParticleFactory* f : {&heldA_, &heldB_}) {
    for (ParticleCell& cell : f->cells) {
      for (TolumParticle*& p : cell) {
        if (!p) continue;
        p->DiscardProperties();
        delete p;
        p = nullptr;
      }
      cell.clear();
    }
    std::fill(f->freeSlots.begin(), f->freeSlots.end(), 0);
    f->nextId = 0;
  }
}

bool FoamSprayBubbles::HasHeldParticles() const {
  const ParticleCell* a = heldA_.GetCell(0);
  if (a && heldA_.GetLiveCount(0) > 0) return true;
  const ParticleCell* b = heldB_.GetCell(0);
  return b && heldB_.GetLiveCount(0) > 0;
}

// Zeroes a rim of K_ that is 2 samples wide in layout 14 and 3 otherwise. Differences near the
// border are not trustworthy as curvature, and a zero there keeps emission away: with 10 samples
// and a rim of 2, samples 2 to 7 remain.
void FoamSprayBubbles::ClearCurvatureBorder() {
  if (!K_ || !K_->HasCells()) return;
  const std::int32_t w = levelKind_ == 14 ? 2 : 3;
  const std::int32_t nx = K_->nx, ny = K_->ny, nz = K_->nz;
  for (std::int32_t z = 0; z < nz; ++z)
    for (std::int32_t y = 0; y < ny; ++y)
      for (std::int32_t x = 0; x < nx; ++x)
        if (x < w || x >= nx - w || y < w || y >= ny - w || z < w || z >= nz - w) K_->At(x, y, z) = 0.0;
}

// Sets the resolution, size and origin for the curvature grid. A reconstructor grid R lends its
// own box; otherwise the box is fitted around the live liquid particles. If neither is possible
// the resolution stays 0, which PrepareSources checks before it allocates.
void FoamSprayBubbles::PlaceCurvatureGrid(const GridD* R) {
  kRes_ = VecInt3D();
  kSize_ = kOrigin_ = Vec3D<double>();
  // Converting to an integer cuts off the fraction, so a quotient of 9.9999999 would lose a cell.
  // The small nudge makes it 10.
  auto trunc = [](double v) { return std::int32_t(v + (v >= 0.0 ? 1e-6 : -1e-6)); };
  if (R) {
    const GridSpace& s = R->placement;
    // The cell of R replaces the scene's cell for he_, so both thresholds that depend on it are
    // worked out again below.
    he_ = settings_.subdivision > 0.0 ? double(s.cellSize) / settings_.subdivision : 0.0;
    if (he_ > 0.0)
      for (int a = 0; a < 3; ++a) kRes_[a] = trunc(s.indexExtent[a] / he_);
    kSize_ = s.size;
    kOrigin_ = s.origin;
    foamThreshold_ = he_ > 0.0 ? settings_.foamCurvature / he_ : 0.0;
    sprayThreshold_ = he_ > 0.0 ? settings_.sprayCurvature / he_ : 0.0;
    return;
  }
  ParticleFactory* f = liquid_ ? liquid_->GetFactory(kLiquidType) : nullptr;
  const GridSpace* domain = GetSceneSettings();
  if (!f || !f->GetCell(0) || !domain || !(he_ > 0.0)) return;
  Vec3D<double> lo, hi;
  std::vector<TolumParticle*> live(f->GetCell(0)->begin(), f->GetCell(0)->begin() + f->GetFirstCellCount());
  ParticleListBounds(live, lo, hi);
  // No liquid: no box, and no allocation is tried.
  if (!(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) return;
  const double pad = double(float(2.0 * cell_));
  const float hf = float(he_);
  for (int a = 0; a < 3; ++a) {
    // The box is widened by two cells and snapped outwards to multiples of he_. With he_ 0.25 and
    // a pad of 1, bounds of 1.3 and 2.1 become 0.25 and 3.25, which is 12 cells.
    lo[a] = std::floor((lo[a] - pad) / hf) * hf;
    hi[a] = std::ceil((hi[a] + pad) / hf) * hf;
    kRes_[a] = trunc((hi[a] - lo[a]) / he_);
    // Size and origin use the domain's spacing on each axis, while the bounds above are in engine
    // units with one cell size for all axes.
    const double sAxis = domain->spacing[a] / settings_.subdivision;
    kSize_[a] = kRes_[a] * sAxis;
    kOrigin_[a] = sAxis * (lo[a] / he_);
  }
}

// Takes back what this frame added, so that it can be computed again: own particles beyond
// diffuseCount_, host particles from hostCount_ on, and outside ones tagged with this frame. Both
// counts come from the last rebuild in PrepareSources.
void FoamSprayBubbles::UndoFrame() {
  if (ParticleFactory* f = GetDiffuseFactory()) f->TruncateCells(0, diffuseCount_);
  if (const HostParticleSystemLibrary* lib = HostSystem(); lib && hostSystem_) {
    const LONG count = HostCount(*lib, hostSystem_);
    // Host particles are ended and not removed, so their ids remain and HandOverToHostSystem can
    // write the repeated frame into them.
    for (LONG id = hostCount_; id < count; ++id) lib->system->SetLife(hostSystem_, id, HostTime(-1.0));
    lib->system->Update(hostSystem_);
  }
  if (const OutsideParticleLibrary* lib = OutsideSystem(); lib && lib->GetData) {
    const LONG frame = frameTime_ ? frameTime_->frame : 0;
    for (BaseObject* target : {outsideFoam_, outsideSpray_}) {
      if (!target) continue;
      for (OutsideParticle* p : WalkOutside(*lib, target)) {
        LONG tagged = 0;
        if (!lib->GetData(p, kHostTag, &tagged) || tagged != frame) continue;
        if (lib->SetLife) lib->SetLife(p, -1.0);
        if (lib->End) lib->End(p, lib->GetTime ? lib->GetTime(p) : 0.0);
        if (lib->ClearData) lib->ClearData(p, kHostTag);
      }
    }
  }
  ClearHeldParticles();
}

// Samples the curvature at the mesh copy's vertices and smooths it by averaging to polygons and
// back. Without K_ there is nothing to sample, which counts as success; false means that memory
// ran out.
bool FoamSprayBubbles::BuildDistributor() {
  distributor_.reset();
  if (!K_) return true;
  try {
    distributor_ = std::make_unique<PolygonValueDistributor_STL>(K_, &meshCopy_);
  } catch (const std::bad_alloc&) {
    NoteMemoryRanOut("a mesh emitter's distributor", -1);
    return false;
  }
  distributor_->SampleVertices();
  for (std::int32_t i = 0; i < settings_.smoothing; ++i) {
    distributor_->VerticesToPolygons();
    distributor_->PolygonsToVertices();
    distributor_->NormaliseVertices();
  }
  return true;
}

// Makes the level set, its curvature and the mesh copy for this frame, or keeps them when neither
// time nor domain changed. A reconstructor grid is preferred over a mesh as the source. False
// means that a needed grid or the distributor could not be made.
bool FoamSprayBubbles::PrepareSources(bool force) {
  const GridD* R = reconstructor_ ? reconstructor_->GetImplicitGrid() : nullptr;
  if (R && !R->HasCells()) R = nullptr;
  BaseObject* Mobj = mesher_ ? mesher_->GetOutputObjectRef() : nullptr;
  auto* M = dynamic_cast<PolygonObject*>(Mobj);
  if (M && CountTriangles(M) <= 0) M = nullptr;
  // This restores he_ and the thresholds from the scene's cell before PlaceCurvatureGrid may
  // replace them by values from R.
  DeriveValues();
  PlaceCurvatureGrid(R);
  const std::int32_t kind = R ? R->layout : 14;
  // Layout 14 stores corner values, and 10 cells in a row have 11 corners.
  const std::int32_t extra = kind == 14 ? 1 : 0;
  const bool rebuild = force || (GetIterationIndex() <= 0 && scene_ &&
                                 (scene_->HasSceneState(kSceneDomainChanged) || scene_->HasSceneState(kSceneTimeChanged)));
  if (!rebuild) {
    // Later iterations use the grids of the first. A repeated first iteration also keeps them but
    // must undo its earlier particles, or they would be emitted twice.
    if (GetIterationIndex() > 0) return true;
    UndoFrame();
    if (!distributor_ && settings_.sourceMode == 0 && K_) return BuildDistributor();
    return true;
  }
  const std::int32_t mode = settings_.sourceMode;
  levelMadeAt_ = kNotMade;
  bool made = false;
  gDelete(K_);
  // Mode 1 with neither a reconstructor grid nor a mesh makes no new grids, since liquid particles
  // can bring their own normals and curvature.
  if (((R || M) && (mode == 0 || mode == 1)) || (!R && !M && mode == 0)) {
    if (kRes_.x <= 0 || kRes_.y <= 0 || kRes_.z <= 0) return false;
    K_ = GridD::Create(kRes_ + VecInt3D(extra, extra, extra), kSize_, float(he_), kind, kOrigin_);
    if (!K_) return false;
    K_->Fill(0.0);
    gDelete(L_);
    // With a subdivision of exactly 1 the level set is a plain copy of R. Otherwise L_ starts as a
    // zero grid shaped like K_ and is filled further down.
    const bool copyR = R && settings_.subdivision == 1.0;
    L_ = GridD::Clone(copyR ? *R : *K_);
    if (!L_) {
      gDelete(K_);
      return false;
    }
    L_->layout = kind;
    made = true;
  }
  levelKind_ = L_ ? L_->layout : kind;
  const GridSpace* domain = GetSceneSettings();
  if (M && domain) {
    meshCopy_.Resize(CountTriangles(M), M->GetPointCount());
    FillTriangleMesh(M, M->GetMg(), Vec3D<double>(1, 1, 1), meshCopy_, *domain, false, true);
  } else {
    meshCopy_.Clear();
  }
  const LONG threads = scene_ ? scene_->GetThreadCount() : 1;
  bool curvature = false;
  if (!R && M && L_) {
    VolumeVoxeliser vox;
    vox.invert = false;
    VolumeVoxeliser::AttachGrid(&vox, L_);
    if (!VolumeVoxeliser::Voxelise(&meshCopy_, &vox, L_, true, threads)) {
      gDelete(K_);
      gDelete(L_);
      return false;
    }
    curvature = true;
  } else if (!R && !M) {
    curvature = mode == 0;
  } else if (R && settings_.subdivision != 1.0 && L_) {
    // Finer or coarser than the reconstructor's: its level set resampled onto L's nodes.
    const GridSpace& t = L_->placement;
    const GridSpace& s = R->placement;
    const bool rc = R->layout == 14, lc = L_->layout == 14;
    for (std::int32_t z = 0; z < L_->nz; ++z)
      for (std::int32_t y = 0; y < L_->ny; ++y)
        for (std::int32_t x = 0; x < L_->nx; ++x) {
          Vec3D<double> w(x, y, z);
          if (!lc) w = w + Vec3D<double>(0.5, 0.5, 0.5);
          // Resampling goes through positions: sample index to a point in space, then to cell
          // coordinates of R. The half cells account for grids whose values sit at cell centres.
          const Vec3D<double> p = t.scaledOrigin + Mul(w, t.cellSizeAxis);
          Vec3D<double> c = Mul(p - s.scaledOrigin, s.invCellSize);
          if (!rc) c = c - Vec3D<double>(0.5, 0.5, 0.5);
          L_->At(x, y, z) = R->SampleSmooth(c.x, c.y, c.z);
        }
    curvature = true;
  } else if (R) {
    curvature = true;
  }
  if (curvature && K_ && L_ && (mode == 0 || mode == 1)) {
    const double invH = double(K_->placement.invCellSizeF);
    CurvatureGrid k;
    k.method = 0;
    k.input = L_;
    k.h = double(L_->placement.cellSize);
    k.output = K_;
    // Curvature is limited to one over the cell size, since a bend tighter than a cell cannot be
    // resolved: a cell of 0.25 gives limits of -4 and 4.
    k.low = -invH;
    k.high = invH;
    RunCurvatureGrid(k, VecInt3D(1, 1, 1), K_->Resolution() - VecInt3D(1, 1, 1), threads);
    ClearCurvatureBorder();
  }
  distributor_.reset();
  if (mode == 0 && !BuildDistributor()) return false;
  ParticleFactory* diffuse = GetDiffuseFactory();
  // The counts are taken before this frame emits anything, which makes them the mark that
  // UndoFrame returns to.
  diffuseCount_ = LiveCount(diffuse);
  const HostParticleSystemLibrary* host = HostSystem();
  hostCount_ = host && hostSystem_ ? HostCount(*host, hostSystem_) : 0;
  ClearHeldParticles();
  if (made && frameTime_) levelMadeAt_ = frameTime_->frame;
  return true;
}

// Nothing counts as held once particles went to a host system, because those live outside this
// object. Otherwise the level set, if there is one, must have been made for the current frame.
bool FoamSprayBubbles::IsHeld(const std::vector<HeldState>&) const {
  return !handedOver_ && (!L_ || (frameTime_ && levelMadeAt_ == frameTime_->frame));
}

void FoamSprayBubbles::DigestKept(StateDigest& digest) const {
  digest.Add(handedOver_);
  // The level set enters the digest only if something reads it later; its presence is added first,
  // so having none differs from having one.
  if (!LevelSetReadLater()) return;
  digest.Add(L_ != nullptr);
  if (L_) digest.AddGrid(*L_);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
