/*
 * Stores a simulation's particles in one factory per type, answers neighbour queries through a
 * tree per type, and keeps side records about played particles for drawing. The side records live
 * in a process-wide table keyed by the group's address and guarded by a mutex, so a group must
 * leave the table before its memory can be reused. Neighbour queries read whatever tree is stored,
 * so BuildNeighbourTree has to run first and again after a change has set the type's dirty bit.
 * Grid placement comes from the scene's domain and skips types marked as loaded from a cache,
 * which keeps their particles across a rebuild.
 */
#include "particles/particle_group.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <new>

#include "core/frame_failures.h"
#include "core/scene.h"
#include "particles/played_replacements.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Each live particle of a factory, cell after cell, in list order.
template <class F>
void ForEachLive(const ParticleFactory& f, F&& visit) {
  // The live count is clamped to zero before the cast, since a negative value would become a huge
  // unsigned one. The walk also stops at the cell's size and skips null slots and particles
  // without the alive bit, so it can visit fewer particles than the live counts add up to.
  for (std::int32_t c = 0; c < f.GetCellCount(); ++c) {
    const ParticleCell& cell = f.cells[std::size_t(c)];
    const std::size_t live = std::size_t(std::max(0, f.GetLiveCount(c)));
    for (std::size_t i = 0; i < live && i < cell.size(); ++i)
      if (const TolumParticle* p = cell[i]; p && (p->flags & ParticleFlag::Alive)) visit(*p);
  }
}

// Bits 0 to 3, one per particle type, matching what Bit() returns.
constexpr std::uint8_t kAllTypes = 0x0F;
constexpr LONG kLiquid = 2;
constexpr LONG kThinSheetType = 103;
constexpr std::int32_t kLeafSize = 10;
constexpr std::int32_t kDefaultNeighbours = 72;

bool ValidType(LONG type) { return type >= 0 && type < ParticleGroup::kParticleTypes; }
// Type 2 gives 4. A type out of range gives 0, so setting or clearing its mark changes nothing and
// testing it yields false.
std::uint8_t Bit(LONG type) { return ValidType(type) ? std::uint8_t(1u << type) : 0; }

// The lowest stage the node runs in. A node that runs in none gets kStageCount, which orders it
// after the nodes that do have a stage.
LONG FirstStage(const iBase& node) {
  for (LONG s = 0; s < kStageCount; ++s)
    if (node.RunsInStage(s)) return s;
  return kStageCount;
}

// The late writers and the copies of every group that has a late writer. Scenes of several
// documents may run at once, so the table is locked; the copies themselves are made and read on
// a scene's own thread between the passes that change them.
struct Replacements {
  // Position of a writer in the frame, ordered by stage and then by priority; the numbers mean
  // nothing while `any` is false.
  struct Writer {
    bool any = false;
    LONG stage = 0, priority = 0;
  };
  Writer writers[ParticleGroup::kParticleTypes];
  std::vector<std::unique_ptr<TolumParticle>> copies[ParticleGroup::kParticleTypes];
  // Bit per type: set once `copies` is complete, so an empty copy list can be told from one that
  // was not made.
  std::uint8_t kept = 0;
  // Property ids per type, kept sorted because GivenByPlayedFile searches them by bisection.
  std::vector<std::int32_t> given[ParticleGroup::kParticleTypes];
  // Bit per type: set once `given` has been filled in. Without it an unset list would read as a
  // file that gave nothing.
  std::uint8_t noted = 0;
};

// Never destroyed: groups of scenes that outlive the statics still leave the table at their end.
std::mutex& ReplacementsLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Callers hold ReplacementsLock while they use the table. Map nodes stay put when other groups are
// added or erased, which is why ReplacedParticles can hand out a pointer into an entry.
std::map<const ParticleGroup*, Replacements>& ReplacementsTable() {
  static auto* table = new std::map<const ParticleGroup*, Replacements>;
  return *table;
}

}  // namespace

// Keeps the earliest of the writers noted for the type. Noting (stage 3, priority 5), then (2, 9),
// then (2, 4) leaves (2, 4), and a further (2, 4) or anything later is ignored. The entry for the
// group is created here if it has none.
void NoteLateWriter(const ParticleGroup& group, LONG type, const iBase& writer) {
  if (!ValidType(type)) return;
  const LONG stage = FirstStage(writer), priority = writer.GetPriority();
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  Replacements::Writer& w = ReplacementsTable()[&group].writers[type];
  if (w.any && (w.stage < stage || (w.stage == stage && w.priority <= priority))) return;
  w = Replacements::Writer{true, stage, priority};
}

// Compares the reader with the earliest noted writer, so true means that all noted writers come
// after it. With (2, 4) stored, a reader at stage 2 with priority 3 gets true and one with
// priority 4 gets false, as equal positions do not count as later.
bool WrittenLaterThan(const ParticleGroup& group, LONG type, const iBase& reader) {
  if (!ValidType(type)) return false;
  const LONG stage = FirstStage(reader), priority = reader.GetPriority();
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  const auto it = ReplacementsTable().find(&group);
  if (it == ReplacementsTable().end() || !it->second.writers[type].any) return false;
  const Replacements::Writer& w = it->second.writers[type];
  return w.stage > stage || (w.stage == stage && w.priority > priority);
}

// Copies the particles of cell 0 before a late writer changes them. It does nothing for a type
// without a noted writer. Once the kept bit is set further calls return at once, so the first copy
// stands until ForgetReplaced drops it.
void KeepReplaced(const ParticleGroup& group, LONG type) {
  if (!ValidType(type)) return;
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  const auto it = ReplacementsTable().find(&group);
  if (it == ReplacementsTable().end() || !it->second.writers[type].any || (it->second.kept & Bit(type))) return;
  Replacements& r = it->second;
  std::vector<std::unique_ptr<TolumParticle>>& copies = r.copies[type];
  copies.clear();
  const ParticleFactory* f = group.GetFactoryConst(type);
  const std::int32_t n = f ? f->GetLiveCount(0) : 0;
  try {
    copies.reserve(std::size_t(std::max(n, 0)));
    for (std::int32_t i = 0; i < n; ++i) {
      const TolumParticle* p = f->GetParticle(i);
      // A null slot is copied as null, so index i in the copies still matches index i in the cell.
      copies.emplace_back(p ? new TolumParticle(*p) : nullptr);
    }
  } catch (const std::bad_alloc&) {
    // Without room for the copies the nodes draw what the play holds.
    NoteMemoryRanOut("a particle copy to draw", std::int64_t(std::max(n, 0)) * std::int64_t(sizeof(TolumParticle)));
    // The kept bit stays clear on this path, so ReplacedParticles returns null and a later call
    // may try the copy again.
    copies.clear();
    return;
  }
  r.kept |= Bit(type);
}

// The pointer leads into the table and is used after the lock is released. It holds until
// ForgetReplaced empties the type's copies or erases the group's entry.
const std::vector<std::unique_ptr<TolumParticle>>* ReplacedParticles(const ParticleGroup& group, LONG type) {
  if (!ValidType(type)) return nullptr;
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  const auto it = ReplacementsTable().find(&group);
  return it != ReplacementsTable().end() && (it->second.kept & Bit(type)) ? &it->second.copies[type] : nullptr;
}

// Type -1 selects all four types. Copies and given properties are dropped, while the noted writers
// survive unless `all` is set, which erases the group's whole entry.
void ForgetReplaced(const ParticleGroup& group, LONG type, bool all) {
  // Declared outside the locked block, so the particle copies swapped into it are destroyed after
  // the lock is released and other scenes need not wait for that.
  std::vector<std::unique_ptr<TolumParticle>> gone[ParticleGroup::kParticleTypes];
  {
    std::lock_guard<std::mutex> lock(ReplacementsLock());
    const auto it = ReplacementsTable().find(&group);
    if (it == ReplacementsTable().end()) return;
    for (LONG t = 0; t < ParticleGroup::kParticleTypes; ++t)
      if (type == -1 || t == type) {
        gone[t].swap(it->second.copies[t]);
        it->second.kept &= std::uint8_t(~Bit(t));
        it->second.given[t].clear();
        it->second.noted &= std::uint8_t(~Bit(t));
      }
    if (all) ReplacementsTable().erase(it);
  }
}

// Replaces the type's earlier list. Position and velocity are added whatever the caller lists; an
// id that is then present twice does not disturb the search.
void NoteGivenProperties(const ParticleGroup& group, LONG type, std::vector<std::int32_t> ids) {
  if (!ValidType(type)) return;
  ids.push_back(ParticlePropertyId::Position);
  ids.push_back(ParticlePropertyId::Velocity);
  std::sort(ids.begin(), ids.end());
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  Replacements& r = ReplacementsTable()[&group];
  r.given[type] = std::move(ids);
  r.noted |= Bit(type);
}

// With nothing noted for the type the answer is true for any id. After NoteGivenProperties it is
// true for the listed ids plus position and velocity.
bool GivenByPlayedFile(const ParticleGroup& group, LONG type, std::int32_t id) {
  if (!ValidType(type)) return false;
  std::lock_guard<std::mutex> lock(ReplacementsLock());
  const auto it = ReplacementsTable().find(&group);
  if (it == ReplacementsTable().end() || !(it->second.noted & Bit(type))) return true;
  const std::vector<std::int32_t>& given = it->second.given[type];
  return std::binary_search(given.begin(), given.end(), id);
}

// `out` is left untouched when the result is false, so the caller has to set up its own grid then.
bool GetSceneDomain(const iBase& object, GridSpace& out) {
  const GridSpace* domain = object.GetSceneSettings();
  // Until the scene's first frame places it the domain has no cells; callers then take the unit
  // grid of a scene-less object rather than a grid of zero voxels.
  if (!domain || domain->count == 0) return false;
  out = *domain;
  return true;
}

ParticleGroup::ParticleGroup(BaseObject* host, TolumScene* scene) : iBase(host, scene), trees_(kParticleTypes, nullptr) {
  ResizeCells(1);
  RebuildCellGrids();
}

// Trees are not shared or copied: each group deletes its own, so the copy starts with null entries
// and marks all types dirty.
ParticleGroup::ParticleGroup(const ParticleGroup& other)
    : iBase(other),
      trees_(kParticleTypes, nullptr),
      dirtyTrees_(other.dirtyTrees_),
      fromCache_(other.fromCache_),
      cellCounts_(other.cellCounts_) {
  for (LONG t = 0; t < kParticleTypes; ++t) ParticleFactory::CopyInto(other.factories_[t], factories_[t]);
  dirtyTrees_ |= kAllTypes;
}

ParticleGroup& ParticleGroup::operator=(const ParticleGroup& other) {
  // CopyInto appends to the target, so assigning a group to itself has to stop here.
  if (this == &other) return *this;
  iBase::operator=(other);
  dirtyTrees_ = other.dirtyTrees_;
  fromCache_ = other.fromCache_;
  for (LONG t = 0; t < kParticleTypes; ++t) ParticleFactory::CopyInto(other.factories_[t], factories_[t]);
  // The trees kept from before do not cover the appended particles, so all types are marked for a
  // rebuild even if the source's trees were up to date.
  dirtyTrees_ |= kAllTypes;
  return *this;
}

ParticleGroup::~ParticleGroup() {
  // The table is keyed by address. An entry left behind would be found by a later group created at
  // the same place.
  ForgetReplaced(*this, -1, true);
  for (ParticleFactory& f : factories_) f.DestroyAllParticles();
  DeleteTrees();
}

void ParticleGroup::DeleteTrees() {
  for (ParticleKdTree*& tree : trees_) {
    delete tree;
    tree = nullptr;
  }
}

// ---- access ----

ParticleFactory* ParticleGroup::GetFactory(LONG type) { return ValidType(type) ? &factories_[type] : nullptr; }

const ParticleFactory* ParticleGroup::GetFactoryConst(LONG type) const {
  return ValidType(type) ? &factories_[type] : nullptr;
}

ParticleCell* ParticleGroup::GetFactoryCells(LONG type) {
  ParticleFactory* f = GetFactory(type);
  return f ? f->GetCell(0) : nullptr;
}

TolumParticle* ParticleGroup::NewParticle(LONG type) {
  ParticleFactory* f = GetFactory(type);
  if (!f) return nullptr;
  // Through Emit, not AddParticle: a reused free slot must be what the caller fills in, or the
  // caller writes into an orphan and the slot keeps stale data.
  return f->Emit(BaseParticleData{}, 0);
}

ParticleKdTree* ParticleGroup::GetNeighbourTree(LONG type) const { return ValidType(type) ? trees_[std::size_t(type)] : nullptr; }
void ParticleGroup::MarkNeighbourTreeDirty(LONG type) { dirtyTrees_ |= Bit(type); }
void ParticleGroup::ClearNeighbourTreeDirty(LONG type) { dirtyTrees_ &= std::uint8_t(~Bit(type)); }
bool ParticleGroup::IsNeighbourTreeDirty(LONG type) const { return (dirtyTrees_ & Bit(type)) != 0; }
void ParticleGroup::SetTypeFromCache(LONG type) { fromCache_ |= Bit(type); }
void ParticleGroup::ClearTypeFromCache(LONG type) {
  fromCache_ &= std::uint8_t(~Bit(type));
  if (ValidType(type)) ForgetReplaced(*this, type);
}
bool ParticleGroup::IsTypeFromCache(LONG type) const { return (fromCache_ & Bit(type)) != 0; }

std::size_t ParticleGroup::HeldBytes() const {
  std::size_t bytes = 0;
  for (const ParticleFactory& f : factories_) bytes += f.HeldBytes();
  return bytes;
}

// Sums the factories' counts without looking at the alive bit, unlike ExposeParticles.
std::int64_t ParticleGroup::LiveParticleCount() const {
  std::int64_t n = 0;
  for (const ParticleFactory& f : factories_)
    for (std::int32_t c = 0; c < f.GetCellCount(); ++c) n += std::max(0, f.GetLiveCount(c));
  return n;
}

// The three buffers are cleared and refilled for the next type, so a visitor must copy what it
// wants to keep. Coordinates are packed in threes: two particles give 2 ids, 6 position values and
// 6 velocity values. A type without live particles is still visited, with count 0.
void ParticleGroup::ExposeParticles(ParticleVisitor& visitor) const {
  std::vector<std::int32_t> ids;
  std::vector<double> positions, velocities;
  for (LONG type = 0; type < kParticleTypes; ++type) {
    ids.clear();
    positions.clear();
    velocities.clear();
    ForEachLive(factories_[type], [&](const TolumParticle& p) {
      ids.push_back(p.id);
      positions.insert(positions.end(), {p.position.x, p.position.y, p.position.z});
      velocities.insert(velocities.end(), {p.velocity.x, p.velocity.y, p.velocity.z});
    });
    visitor.Visit(type, ids.size(), ids.data(), positions.data(), velocities.data());
  }
}

// ---- neighbours ----

bool ParticleGroup::BuildNeighbourTree(LONG type, std::int32_t threadCount, bool force, std::int32_t maxNeighbours) {
  if (!ValidType(type)) return false;
  ParticleKdTree*& tree = trees_[std::size_t(type)];
  // A clean tree with fewer slots than the callers now run would answer nothing for the extra
  // workers' slots: rebuild it then.
  if (!IsNeighbourTreeDirty(type) && tree && !force && tree->GetThreadCount() >= std::max(1, threadCount)) return true;
  // The old tree goes before the checks below, so a failed build leaves the type with no tree and
  // its dirty bit as it was, and queries then find nothing.
  delete tree;
  tree = nullptr;
  const ParticleFactory& f = factories_[type];
  if (f.GetLiveCount(0) < 1) return false;
  std::int64_t items = 0;
  for (std::int32_t c = 0; c < f.GetCellCount(); ++c) items += std::max(0, f.GetLiveCount(c));
  auto* built = new (std::nothrow) ParticleKdTree;
  if (!built) {
    NoteMemoryRanOut("a neighbour tree", std::int64_t(sizeof(ParticleKdTree)));
    return false;
  }
  const std::int32_t limit = maxNeighbours < 1 ? kDefaultNeighbours : maxNeighbours;
  // The item count is summed in 64 bits and capped at INT32_MAX, because Build takes a 32-bit
  // number.
  if (!built->Build(&f, nullptr, std::int32_t(std::min<std::int64_t>(items, INT32_MAX)), 0, kLeafSize, threadCount,
                    limit, ParticlePropertyId::Position)) {
    delete built;
    return false;
  }
  tree = built;
  ClearNeighbourTreeDirty(type);
  return true;
}

// Empties `out` first, so without a tree the caller gets an empty list and no leftovers. Reusing
// one vector over many calls saves the allocation that FindNeighbours makes. Concurrent callers
// need different slots.
void ParticleGroup::FindNeighboursInto(LONG type, const Vec3D<double>& p, double radius, std::vector<KdNeighbour>& out,
                                       std::int32_t slot) {
  out.clear();
  if (ParticleKdTree* tree = GetNeighbourTree(type)) tree->CollectNeighbours(p, radius, out, slot);
}

std::vector<KdNeighbour> ParticleGroup::FindNeighbours(LONG type, const Vec3D<double>& p, double radius, std::int32_t slot) {
  std::vector<KdNeighbour> out;
  FindNeighboursInto(type, p, radius, out, slot);
  return out;
}

std::int32_t ParticleGroup::CountNeighbours(LONG type, const Vec3D<double>& p, double radius, std::int32_t slot) {
  ParticleKdTree* tree = GetNeighbourTree(type);
  if (!tree) return 0;
  // This query takes the squared radius, 9 for a radius of 3, while CollectNeighbours takes the
  // plain one. The result stays in the tree under `slot`, from which the count is read next.
  tree->QueryNearest(p, radius * radius, slot);
  return tree->GetResultCount(slot);
}

// ---- storage ----

void ParticleGroup::ResizeCells(std::int32_t n) {
  // The second argument is true when the factory has more cells than asked for: 3 cells with n = 1
  // pass true, with n = 3 false.
  for (ParticleFactory& f : factories_) f.ResizeCells(n, f.GetCellCount() > n);
}

bool ParticleGroup::RebuildCellGrids() {
  GridSpace grid;
  if (!scene_ || !GetSceneDomain(*this, grid)) grid.Setup(VecInt3D(1, 1, 1), Vec3D<double>(1, 1, 1), 1.0f, Vec3D<double>());
  for (LONG t = 0; t < kParticleTypes; ++t) {
    // Regrid would destroy the particles just loaded from the cache, so these types keep their
    // cells and their tree mark.
    if (IsTypeFromCache(t)) continue;
    factories_[t].Regrid(grid.resolution, grid.size, grid.cellSize, Vec3D<double>());
    MarkNeighbourTreeDirty(t);
    MarkDirty(false);
  }
  return true;
}

void ParticleGroup::UpdateStorage() {
  // The link reads null once the host object is deleted.
  if (!handle_.IsLinkedTo(0, nullptr)) {
    ResizeCells(0);
    return;
  }
  // Type 0 stands for all four, since ResizeCells gives the same n to each factory. New cells have
  // no placement yet, so the grids are rebuilt right after.
  if (factories_[0].GetCellCount() == 0) {
    ResizeCells(1);
    RebuildCellGrids();
  }
}

void ParticleGroup::RemoveDeadParticles() {
  for (LONG t = 0; t < kParticleTypes; ++t) {
    ParticleFactory& f = factories_[t];
    if (f.GetCellCount() < 1 || f.GetLiveCount(0) < 1) continue;
    bool keepOrder = false;
    // A thin-sheet operator relies on the liquid particles' order.
    if (t == kLiquid && scene_) {
      // One enabled operator of that type is enough to keep the order, so the search stops at the
      // first; disabled ones do not count. The other particle types are cleaned up without regard
      // to order.
      for (const auto& [host, obj] : scene_->GetContainer(kCategoryOperator))
        if (obj && obj->IsEnabledState() && obj->GetTypeId() == kThinSheetType) {
          keepOrder = true;
          break;
        }
    }
    f.RemoveDeadParticles(keepOrder);
  }
}

// ---- engine object ----

void ParticleGroup::Reset() {
  ForgetReplaced(*this, -1);
  RebuildCellGrids();
  MarkDirty(true);
  // RebuildCellGrids marks just the types it places again. This adds those from a cache, so their
  // trees are rebuilt as well.
  dirtyTrees_ |= kAllTypes;
}

// With `all` false the base class data stays and the particles, their copies and the trees still
// go.
void ParticleGroup::FreeData(bool all) {
  if (all) iBase::FreeData(all);
  for (ParticleFactory& f : factories_) f.DestroyAllParticles();
  ForgetReplaced(*this, -1);
  DeleteTrees();
  MarkDirty(true);
  dirtyTrees_ |= kAllTypes;
}

void ParticleGroup::ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) {
  for (const ParticleFactory& f : factories_) {
    const ParticleBounds& b = f.GetBounds();
    // A type with empty bounds leaves min and max as the caller passed them; the others can widen
    // the box but not shrink it.
    if (b.IsEmpty()) continue;
    min = Vec3D<double>(std::min(min.x, b.worldMin[0]), std::min(min.y, b.worldMin[1]), std::min(min.z, b.worldMin[2]));
    max = Vec3D<double>(std::max(max.x, b.worldMax[0]), std::max(max.y, b.worldMax[1]), std::max(max.z, b.worldMax[2]));
  }
}

void ParticleGroup::UpdateValueRange() {
  for (ParticleFactory& f : factories_) f.UpdateBounds();
}

// `type` takes the shorter path through the gathered bounds and the rest are measured in full. A
// type outside 0 to 3 matches none, so all four are then measured in full.
void ParticleGroup::UpdateValueRange(LONG type, std::int32_t madeFrom, const ParticleBounds& gathered) {
  for (LONG t = 0; t < kParticleTypes; ++t) {
    if (t == type) factories_[t].UpdateBounds(madeFrom, gathered);
    else factories_[t].UpdateBounds();
  }
}

// The result depends on the order of the Add calls, so two digests compare only when both were
// made with the same sequence.
void ParticleGroup::DigestKept(StateDigest& d) const {
  for (LONG type = 0; type < kParticleTypes; ++type) {
    std::uint64_t count = 0;
    ForEachLive(factories_[type], [&](const TolumParticle& p) {
      ++count;
      d.Add(p.id);
      d.Add(p.flags);
      d.Add(p.position);
      d.Add(p.velocity);
      // The number of links goes in ahead of the links themselves, so lists of different lengths
      // cannot blend into the values that follow.
      d.Add(std::uint64_t(p.links.size()));
      for (const ParticleLink& link : p.links) {
        d.Add(link.index);
        d.Add(link.weight);
      }
      for (const auto& [id, e] : p.GetScalars()) {
        d.Add(id);
        d.Add(e.value);
      }
      for (const auto& [id, e] : p.GetVectors()) {
        // Values made anew in each step do not carry over to the next, so a difference in them
        // must not change the digest.
        if (IsRebuiltEveryStep(e)) continue;
        d.Add(id);
        d.Add(e.value);
      }
      for (const auto& [id, e] : p.GetStates()) {
        d.Add(id);
        d.Add(e.value);
      }
    });
    d.Add(count);
    // The bounds the next frame's scene box and splats start from.
    const ParticleBounds& b = factories_[type].GetBounds();
    d.Add(b.cellMin);
    d.Add(b.cellMax);
    d.Add(b.worldMin);
    d.Add(b.worldMax);
    d.Add(b.maxRadiusVoxels);
    d.Add(b.maxRadius);
  }
}

// One unheld type with live particles makes the whole group unheld: with type 2 held and 5
// particles in type 0 the answer is false. Unheld types that are empty do not matter, but at least
// one type has to be held, so an empty group without held types gives false too.
bool ParticleGroup::IsHeld(const std::vector<HeldState>& held) const {
  bool any = false;
  for (LONG t = 0; t < kParticleTypes; ++t) {
    const bool typeHeld = HoldsState(held, this, t);
    any = any || typeHeld;
    const ParticleFactory& f = factories_[t];
    for (std::int32_t c = 0; !typeHeld && c < f.GetCellCount(); ++c)
      if (f.GetLiveCount(c) > 0) return false;
  }
  return any;
}

// Without a scene there is no frame to compare, so the answer is false.
bool ParticleGroup::ResetOnChange() const {
  if (!scene_) return false;
  FrameResetState s = MakeFrameResetState(scene_->GetFrameController(), frameTime_ ? *frameTime_ : FrameTimeRecord{});
  if (!frameTime_) s.elapsed = -1.0;  // without a clock no frame counts as not stepped yet
  return ResetOnFrameChange(s, FrameResetRule::kParticleGroup);
}

bool ParticleGroup::ReadParameters(int flags) {
  UpdateStorage();
  return true;
}

void ParticleGroup::SyncDirtyState() {
  iBase::SyncDirtyState();
  // Every new frame changes the particles, whether or not the node did.
  if (scene_ && scene_->HasSceneState(kSceneTimeChanged)) MarkDirty(false);
}

// ---- scene queries ----

bool AddLinkedParticleGroup(TolumScene* scene, BaseObject* host, LONG flags, std::vector<iBase*>& objects,
                            std::vector<LONG>& types) {
  if (!host || host->GetType() != ParticleGroup::kHostType) return false;
  iBase* obj = scene ? scene->FindObject(host, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny) : nullptr;
  if (obj && flags >= 1) {
    objects.push_back(obj);
    // One type is picked even if several bits are set: flags 6 gives 2, flags 5 gives 0 and flags
    // 8 gives 3. With flags below 1 nothing is appended, yet the function still returns true, as
    // it does when the scene has no object for the host.
    types.push_back((flags & 2) ? 2 : (flags & 1) ? 0 : (flags & 4) ? 1 : 3);
  }
  return true;
}

// A category above kCategorySettings stands for the whole list in kSceneCategories. Null and
// disabled objects are left out before the type and the data kinds are compared.
LONG CountSceneObjects(TolumScene* scene, LONG category, LONG dataValue, LONG typeId, LONG dataBit) {
  if (!scene) return 0;
  LONG n = 0;
  auto countIn = [&](LONG c) {
    for (const auto& [host, obj] : scene->GetContainer(c)) {
      if (!obj || !obj->IsEnabledState()) continue;
      if (typeId != kTypeAny && obj->GetTypeId() != typeId) continue;
      ULONG kinds = 0;
      obj->GetDataFlags(kinds);
      const bool any = dataValue == kDataBitAny && dataBit == kDataBitAny;
      // Either test is enough: the object's full set of kinds equals `dataValue`, or it carries
      // the one flag `dataBit`. Both are skipped when the two arguments are kDataBitAny.
      if (any || kinds == ULONG(dataValue) || obj->HasDataFlag(dataBit)) ++n;
    }
  };
  if (category > kCategorySettings) {
    for (LONG c : kSceneCategories) countIn(c);
  } else {
    countIn(category);
  }
  return n;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
