/*
 * Fills gaps in thin sheets of particles by adding one at the midpoint of two separated ones, then
 * thins out the added ones again. A run is a fixed series of steps: NextIteration advances
 * iterationIndex_ and does the serial work (Gather, Commit, Delete) itself, while Execute runs the
 * parallel steps on each worker's index range. Workers collect candidates in lists of their own,
 * Commit moves them into the group, and mass passes from parents to children through particle
 * links. Prepare and PrepareExecute must have set kStateDataReady, otherwise the steps do nothing;
 * Finish frees what is left.
 */
#include "operators/particle_sheet.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "constraints/constraint.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::uint32_t kFrameRadiusBit = 1, kPairRadiusBit = 2;
constexpr std::int32_t kCandidateLeafSize = 10;
constexpr std::int32_t kCandidateNeighbours = 72;
// Different streams, so the two removal steps decide independently for the same particle.
constexpr std::uint32_t kThinOutDraw = 7, kClosePairDraw = 8;
constexpr Matrix3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

}  // namespace

// The lists own their particles. Whoever hands one to the group has to take it out of its list
// first, or it would be deleted here as well.
void ParticleSheet::Candidates::Clear() {
  for (std::vector<TolumParticle*>& list : lists)
    for (TolumParticle* p : list) delete p;
  lists.clear();
  delete tree;
  tree = nullptr;
  treeStale = false;
}

ParticleSheet::ParticleSheet() {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(kLastStep);
}

ParticleSheet::ParticleSheet(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  SetIterationCount(kLastStep);
}

std::size_t ParticleSheet::GetCandidateCount() const {
  std::size_t n = 0;
  for (const std::vector<TolumParticle*>& list : candidates_.lists) n += list.size();
  return n;
}

// From -1 the steps left to Execute come out as 0, 1, 3, 5, 7, 8, 10 and 11; 2, 4 and 9 are done
// here and stepped over, and 6 is skipped. When the node is not ready the serial work is left out
// but the index still advances, so the series ends.
bool ParticleSheet::NextIteration() {
  ++iterationIndex_;
  if (iterationIndex_ == 6) iterationIndex_ = 7;
  const bool ready = IsDirty() && HasState(kStateDataReady) && group_;
  if (iterationIndex_ == 2) {
    if (ready) Gather();
    ++iterationIndex_;
  }
  if (iterationIndex_ == 4) {
    if (ready) Commit();
    ++iterationIndex_;
  }
  if (iterationIndex_ == 9) {
    if (ready) Delete();
    ++iterationIndex_;
  }
  if (iterationIndex_ <= kLastStep) return true;
  iterationIndex_ = -1;
  return false;
}

bool ParticleSheet::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  // Lengths are given in half voxels: at a half voxel of 0.5 the default frame radius 4.0 becomes
  // 2.0 and the default gap 0.8 becomes 0.4. Without scene settings the factor is 0, so both
  // search radii are 0 and Prepare refuses to run. Densities and flatness are not scaled.
  const double s = SceneHalfVoxel(*this);
  computeFrames_ = handle_.GetBool(kParamComputeFrames, false);
  frameRadius_ = handle_.GetDouble(kParamFrameRadius, 4.0) * s;
  flatnessLimit_ = handle_.GetDouble(kParamFlatness, 0.2);
  gap_ = handle_.GetDouble(kParamGap, 0.8) * s;
  pairRadius_ = handle_.GetDouble(kParamPairRadius, 3.5) * s;
  chainRadius_ = handle_.GetDouble(kParamChainRadius, 0.8) * s;
  minDensity_ = handle_.GetDouble(kParamMinDensity, 0.2);
  frameDensity_ = handle_.GetDouble(kParamFrameDensity, 0.7);
  removalDensity_ = handle_.GetDouble(kParamRemovalDensity, 0.2);
  closeDistance_ = handle_.GetDouble(kParamCloseDistance, 0.2) * s;
  type_ = handle_.GetLong(kParamParticleType, 2);
  separatingOnly_ = handle_.GetBool(kParamSeparatingOnly, true);
  return true;
}

bool ParticleSheet::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  group_ = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, handle_.GetObjectLink(kParamGroup, doc)));
  if (!group_) return false;
  constraints_.clear();
  if (const InExcludeData* list = handle_.GetInExclude(kParamConstraints)) CollectConstraints(scene_, list, constraints_);
  return true;
}

void ParticleSheet::ReleaseLinks() {
  group_ = nullptr;
  constraints_.clear();
  iObject::ReleaseLinks();
}

void ParticleSheet::SyncDirtyState() {
  iObject::SyncDirtyState();
  // The operator has to work again at each new time, not only when a parameter or a linked object
  // changed.
  if (!IsDirty() && group_ && scene_ && scene_->HasSceneState(kSceneTimeChanged)) MarkDirty(false);
}

bool ParticleSheet::RunsBefore(const iBase& other) const {
  if (other.GetTypeId() == kTypeParticleIsoDensity) return false;
  return iObject::RunsBefore(other);
}

void ParticleSheet::Split(std::int32_t count, std::array<std::int32_t, kMaxWorkers>& starts,
                          std::array<std::int32_t, kMaxWorkers>& ends) const {
  const std::int32_t workers = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Entries past the worker count stay 0 to 0, an empty range, so a worker index beyond it finds
  // nothing to do.
  starts.fill(0);
  ends.fill(0);
  SplitRange(starts.data(), ends.data(), count, 0, workers);
}

void ParticleSheet::Prepare(int flags) {
  if (!IsDirty()) return;
  // Cleared first, so each way out below that does not set it again leaves the steps switched off.
  SetState(kStateDataReady, false);
  // Both checks run so that each radius says its own line.
  const bool frameOk = CheckRadius(*this, frameRadius_, "frame radius", kFrameRadiusBit, told_);
  const bool pairOk = CheckRadius(*this, pairRadius_, "pair search radius", kPairRadiusBit, told_);
  const double step = frameTime_ ? frameTime_->step : 0.0;
  // Particles a cache played this frame stay as the file holds them.
  if (frameOk && pairOk && group_ && !group_->IsTypeFromCache(type_) && TypeLiveCount(group_, type_) > 0 &&
      step != 0.0) {
    if (!group_->BuildNeighbourTree(type_, scene_ ? scene_->GetThreadCount() : 1, true, 0)) return;
    PrepareConstraints(constraints_, this);
    iterationIndex_ = -1;
    SetState(kStateDataReady, true);
    return;
  }
  // Nothing to do: the next call of NextIteration goes past the last step and ends the series at
  // once.
  iterationIndex_ = kLastStep;
}

void ParticleSheet::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady) || !group_) return;
  Split(TypeLiveCount(group_, type_), starts_, ends_);
  candidates_.Clear();
  const std::int32_t workers = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // One list per worker, so StepPropose can append without a lock.
  candidates_.lists.resize(std::size_t(workers));
  SetState(kStateDataReady, ends_[0] > 0);
}

void ParticleSheet::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady) || !group_ || iterationIndex_ > kLastStep) return;
  const std::int32_t t = data.threadIndex;
  if (t < 0 || t >= kMaxWorkers) return;
  switch (iterationIndex_) {
    // StepInitialise has to come first: StepFrames writes flatness and scales only where the
    // property already exists.
    case 0:
      StepInitialise(t);
      if (computeFrames_) StepFrames(t);
      break;
    case 1: StepPropose(t); break;
    case 3: StepCandidateDensity(t); break;
    case 5:
    case 10: StepMass(t); break;
    case 7: StepThinOut(t); break;
    case 8: StepClosePairs(t); break;
    case 11: StepCleanUp(t); break;
    default: break;
  }
}

void ParticleSheet::Finish() {
  candidates_.Clear();
  FinishConstraints(constraints_);
  SetState(kStateDataReady, false);
}

std::uint32_t ParticleSheet::Draw(const TolumParticle& p, std::uint32_t stream) const {
  const LONG seed = scene_ ? scene_->GetRandomSeed() : 0;
  const LONG frame = frameTime_ ? frameTime_->frame : 0;
  const LONG substep = frameTime_ ? frameTime_->substepNumber : 0;
  return ParticleDraw(seed, p.id, frame, substep, stream);
}

void ParticleSheet::StepInitialise(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    if (!p->HasProperty(ParticlePropertyId::Density)) p->SetScalar(1.0, ParticlePropertyId::Density);
    if (!p->HasProperty(ParticlePropertyId::Mass)) {
      p->SetScalar(1.0, ParticlePropertyId::Mass);
      // Mass is the sum of the link weights, so a new particle starts with one link of weight 1 to
      // itself.
      p->links.push_back(ParticleLink{1.0f, i, p});
    } else if (p->links.empty()) {
      // A mass that came without links (emitters, caches) would otherwise be summed to 0.
      p->links.push_back(ParticleLink{float(p->GetScalar(1.0, ParticlePropertyId::Mass)), i, p});
    }
    // MakeCandidate copies a parent and sets this value only if it is present, so the parents need
    // it before step 1.
    if (!p->HasProperty(kBirthDensity)) p->SetScalar(1.0, kBirthDensity);
    if (!p->HasProperty(kFirstSeen)) p->SetVector(p->position, kFirstSeen);
    if (!computeFrames_ && p->HasProperty(ParticlePropertyId::Anisotropy)) continue;
    // 0 counts as fully flat: with frames switched off such a particle passes the flatness test of
    // StepPropose under the default limit of 0.2.
    if (!p->HasProperty(ParticlePropertyId::Anisotropy)) p->SetScalar(0.0, ParticlePropertyId::Anisotropy);
    if (!p->HasProperty(ParticlePropertyId::AxisX)) p->SetVector(Vec3D<double>{1, 0, 0}, ParticlePropertyId::AxisX);
    if (!p->HasProperty(ParticlePropertyId::AxisY)) p->SetVector(Vec3D<double>{0, 1, 0}, ParticlePropertyId::AxisY);
    if (!p->HasProperty(ParticlePropertyId::AxisZ)) p->SetVector(Vec3D<double>{0, 0, 1}, ParticlePropertyId::AxisZ);
    if (!p->HasProperty(kScales)) p->SetVector(Vec3D<double>{1, 1, 1}, kScales);
  }
}

void ParticleSheet::StepFrames(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  if (!cell || !tree) return;
  std::vector<KdNeighbour> scratch;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p) continue;
    p->flags &= std::uint16_t(~ParticleFlag::Surface);
    double f = p->GetScalar(0.0, ParticlePropertyId::Density);
    if (!constraints_.empty()) EvaluateParticleConstraints(this, constraints_, p->position, f, t, p);
    // Above the density limit no frame is computed: the particle gets unit axes and flatness 1,
    // which under the default flatness limit keeps it from proposing candidates.
    if (f > frameDensity_) {
      p->SetAxesFromColumns(kIdentity.data());
      p->SetScalarIfPresent(1.0, ParticlePropertyId::Anisotropy);
      p->SetVectorIfPresent(Vec3D<double>{1, 1, 1}, kScales);
      continue;
    }
    const LocalFrame frame = SheetFrame(*tree, p->position, frameRadius_, scratch, t);
    p->SetAxesFromColumns(frame.frame.data());
    p->SetScalarIfPresent(frame.flatness, ParticlePropertyId::Anisotropy);
    p->SetVectorIfPresent(frame.scales, kScales);
  }
}

// Builds the particle halfway between pi and pj as a copy of pi whose properties are then averaged
// with pj. The caller owns the result; null means memory ran out.
TolumParticle* ParticleSheet::MakeCandidate(TolumParticle* pi, std::int32_t i, TolumParticle* pj, std::int32_t j,
                                            std::int32_t t, std::vector<KdNeighbour>& scratch) {
  TolumParticle* c = nullptr;
  try {
    c = new TolumParticle(*pi);
    c->flags |= ParticleFlag::Alive | ParticleFlag::Split;
    struct Mean {
      std::int32_t id;
      const BaseObject* owner;
      double scalar;
      Vec3D<double> vector;
    };
    // The averages are collected first and written afterwards, so the property store is not
    // changed while it is being walked.
    std::vector<Mean> means;
    for (const auto& [id, e] : c->GetScalars()) {
      // Density gets its own average below and mass follows from the links. Where pj lacks a
      // property, e.value stands in for it and the average is pi's own value.
      if (id == ParticlePropertyId::Density || id == ParticlePropertyId::Mass) continue;
      means.push_back({id, e.GetOwner(), (pj->GetScalar(e.value, id, e.GetOwner()) + e.value) / 2.0, {}});
    }
    for (const Mean& m : means) c->SetScalarIfPresent(m.scalar, m.id, m.owner);
    means.clear();
    for (const auto& [id, e] : c->GetVectors()) {
      if (id == ParticlePropertyId::Velocity || id == ParticlePropertyId::Position) continue;
      Vec3D<double> other;
      pj->GetVector(other, e.value, id, e.GetOwner());
      means.push_back({id, e.GetOwner(), 0.0, (other + e.value) / 2.0});
    }
    for (const Mean& m : means) c->SetVectorIfPresent(m.vector, m.id, m.owner);
    const double rho =
        (pj->GetScalar(0.0, ParticlePropertyId::Density) + pi->GetScalar(0.0, ParticlePropertyId::Density)) / 2.0;
    c->SetScalarIfPresent(rho, ParticlePropertyId::Density);
    c->SetScalarIfPresent(rho, kBirthDensity);
    c->position = (pi->position + pj->position) * 0.5;
    c->velocity = (pi->velocity + pj->velocity) * 0.5;
    // The parents; the commit turns these into a share of their links.
    c->links = {ParticleLink{0.0f, i, pi}, ParticleLink{0.0f, j, pj}};
    const LocalFrame frame = SheetFrame(*group_->GetNeighbourTree(type_), c->position, frameRadius_ / 2.0, scratch, t);
    c->SetAxesFromColumns(frame.frame.data());
    c->SetScalarIfPresent(frame.flatness, ParticlePropertyId::Anisotropy);
    c->SetVectorIfPresent(frame.scales, kScales);
    return c;
  } catch (const std::bad_alloc&) {
    delete c;
    return nullptr;
  }
}

// Looks for partners around each flat, dense enough particle of the range. The group itself is
// only read here; if both particles of a pair qualify, each side proposes a candidate at the same
// midpoint.
void ParticleSheet::StepPropose(std::int32_t t) {
  ParticleFactory* factory = group_->GetFactory(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  if (!cell || !tree || std::size_t(t) >= candidates_.lists.size()) return;
  std::vector<TolumParticle*>& mine = candidates_.lists[std::size_t(t)];
  std::vector<KdNeighbour> near, scratch;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* pi = (*cell)[std::size_t(i)];
    if (!pi) continue;
    if (!(pi->GetScalar(0.0, ParticlePropertyId::Density) >= minDensity_)) continue;
    if (!(pi->GetScalar(1.0, ParticlePropertyId::Anisotropy) < flatnessLimit_)) continue;
    near.clear();
    tree->CollectNeighbours(pi->position, pairRadius_, near, t);
    for (const KdNeighbour& e : near) {
      if (e.index == i || !(e.distance > gap_)) continue;
      TolumParticle* pj = factory->GetParticle(e.index);
      if (!pj || pj == pi) continue;
      // Positive when the two move apart. With pj 2 ahead on x and 1 faster along x the product is
      // 2; with pj 1 slower it is -2 and the pair is passed over.
      if (separatingOnly_ && !(Dot(pj->velocity - pi->velocity, pj->position - pi->position) > 0.0)) continue;
      // A particle of the group within the gap of the midpoint means the place is already filled.
      if (group_->CountNeighbours(type_, (pi->position + pj->position) * 0.5, gap_, t) > 0) continue;
      TolumParticle* c = MakeCandidate(pi, i, pj, e.index, t, scratch);
      if (!c) continue;
      try {
        mine.push_back(c);
      } catch (const std::bad_alloc&) {
        delete c;
      }
    }
  }
}

// The tree refers to list 0 by index, so it fits only as long as that list keeps its order. On
// failure the tree is null; densities then come out 0 and SelectNext takes the least dense
// candidate.
bool ParticleSheet::RebuildCandidateTree() {
  delete candidates_.tree;
  candidates_.tree = nullptr;
  candidates_.treeStale = false;
  if (candidates_.lists.empty() || candidates_.lists[0].empty()) return false;
  const std::vector<TolumParticle*>& list = candidates_.lists[0];
  auto* tree = new (std::nothrow) ParticleKdTree;
  if (!tree) {
    NoteMemoryRanOut("a neighbour tree", std::int64_t(sizeof(ParticleKdTree)));
    return false;
  }
  if (!tree->BuildFromParticleList(&list, nullptr, std::int32_t(list.size()), 0, kCandidateLeafSize,
                                   scene_ ? scene_->GetThreadCount() : 1, kCandidateNeighbours,
                                   ParticlePropertyId::Position)) {
    delete tree;
    return false;
  }
  candidates_.tree = tree;
  return true;
}

void ParticleSheet::Gather() {
  if (candidates_.lists.empty()) candidates_.lists.resize(1);
  std::vector<TolumParticle*>& first = candidates_.lists[0];
  // Worker order is index order, so the gathered list does not depend on the worker count.
  for (std::size_t k = 1; k < candidates_.lists.size(); ++k) {
    std::vector<TolumParticle*>& other = candidates_.lists[k];
    try {
      first.insert(first.end(), other.begin(), other.end());
    } catch (const std::bad_alloc&) {
      // Candidates that do not fit into the list are given up rather than leaked.
      for (TolumParticle* p : other) delete p;
    }
    other.clear();
  }
  candidates_.lists.resize(1);
  if (first.empty()) {
    // NextIteration adds one to this and goes on with step 7, so density, commit and the first
    // mass sum are skipped.
    iterationIndex_ = 6;
    return;
  }
  Split(std::int32_t(std::min<std::size_t>(first.size(), INT32_MAX)), candidateStarts_, candidateEnds_);
  RebuildCandidateTree();
}

void ParticleSheet::StepCandidateDensity(std::int32_t t) {
  if (candidates_.lists.empty()) return;
  const std::vector<TolumParticle*>& list = candidates_.lists[0];
  ParticleKdTree* tree = candidates_.tree;
  // Counts candidates only, not the group's particles. A neighbour at half the radius adds 0.75.
  // The result serves to order the candidates, and Commit replaces it by the birth density.
  const double r2 = frameRadius_ * frameRadius_;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(candidateEnds_[std::size_t(t)], std::int32_t(list.size()));
  for (std::int32_t k = std::max(candidateStarts_[std::size_t(t)], 0); k < end; ++k) {
    TolumParticle* c = list[std::size_t(k)];
    if (!c) continue;
    near.clear();
    if (tree) tree->CollectNeighbours(c->position, frameRadius_, near, t);
    double rho = 0.0;
    for (const KdNeighbour& e : near) rho += std::max(0.0, 1.0 - e.distance2 / r2);
    c->SetScalarIfPresent(rho, ParticlePropertyId::Density);
  }
}

// Strictly lower wins, so of equal densities the first in the list is taken. The last entry fills
// the hole, which changes the order and makes the tree stale. The caller takes over ownership.
TolumParticle* ParticleSheet::TakeLeastDense() {
  std::vector<TolumParticle*>& list = candidates_.lists[0];
  std::int64_t best = -1;
  double lowest = 9999999.0;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const double rho = list[k]->GetScalar(1.0, ParticlePropertyId::Density);
    if (rho < lowest) {
      lowest = rho;
      best = std::int64_t(k);
    }
  }
  if (best < 0) return nullptr;
  TolumParticle* pick = list[std::size_t(best)];
  list[std::size_t(best)] = list.back();
  list.pop_back();
  candidates_.treeStale = true;
  return pick;
}

TolumParticle* ParticleSheet::SelectNext(const Vec3D<double>& last) {
  if (last.x <= 0.0) return TakeLeastDense();
  if (candidates_.treeStale || !candidates_.tree) RebuildCandidateTree();
  if (!candidates_.tree) return TakeLeastDense();
  std::vector<TolumParticle*>& list = candidates_.lists[0];
  std::vector<KdNeighbour> near;
  candidates_.tree->CollectNeighbours(last, chainRadius_, near, 0);
  if (near.empty()) return TakeLeastDense();
  std::vector<char> marked(list.size(), 0);
  std::int64_t chosen = -1;
  double nearest = 99999.0;
  for (const KdNeighbour& e : near) {
    if (e.index < 0 || std::size_t(e.index) >= list.size()) continue;
    // With a gap of 0.4 and a chain radius of 0.6, neighbours at 0.1, 0.45 and 0.5 from the last
    // commit fare differently: the first is marked for removal, the second is chosen, the third
    // stays in the list.
    if (e.distance < gap_) {
      marked[std::size_t(e.index)] = 1;
    } else if (e.distance < nearest) {
      nearest = e.distance;
      chosen = e.index;
    }
  }
  TolumParticle* pick = chosen >= 0 ? list[std::size_t(chosen)] : nullptr;
  if (pick) marked[std::size_t(chosen)] = 1;
  // The last entry moves into the hole along with its mark, so k stays put to test it too. The
  // chosen particle leaves the list as well but is not deleted, as it goes to the caller.
  for (std::size_t k = 0; k < list.size();) {
    if (!marked[k]) {
      ++k;
      continue;
    }
    if (list[k] != pick) delete list[k];
    list[k] = list.back();
    marked[k] = marked.back();
    list.pop_back();
    marked.pop_back();
    candidates_.treeStale = true;
  }
  if (!pick) return TakeLeastDense();
  pick->flags |= ParticleFlag::Alive;
  return pick;
}

// Moves candidates into the group one at a time. The order matters, because each takes its share
// from what earlier ones left: a parent link of 1 goes to 2/3 after one child and to 4/9 after a
// second.
void ParticleSheet::Commit() {
  ParticleFactory* factory = group_->GetFactory(type_);
  if (!factory || !factory->GetCell(0) || candidates_.lists.empty()) return;
  std::vector<TolumParticle*>& list = candidates_.lists[0];
  Vec3D<double> last{-1.0, -1.0, -1.0};
  struct Moved {
    ParticleLink* link;
    float weight;
  };
  std::vector<Moved> moved;
  while (!list.empty()) {
    TolumParticle* c = SelectNext(last);
    if (!c) break;
    TolumParticle* parents[2] = {c->links.size() > 0 ? c->links[0].partner : nullptr,
                                 c->links.size() > 1 ? c->links[1].partner : nullptr};
    moved.clear();
    bool ok = true;
    try {
      c->links.clear();
      for (TolumParticle* parent : parents) {
        if (!parent) continue;
        for (ParticleLink& l : parent->links) {
          // Two thirds stay, rounded; the third handed on is exactly the rest.
          const float keep = l.weight - l.weight / 3.0f;
          const float give = l.weight - keep;
          // Noted before the weight changes, so that a failure at any later point can put the old
          // weights back.
          moved.push_back({&l, l.weight});
          l.weight = keep;
          c->links.push_back(ParticleLink{give, l.index, l.partner});
        }
      }
      // Puts the parents' average back in place of the density that step 3 wrote.
      c->SetScalar(c->GetScalar(0.0, kBirthDensity), ParticlePropertyId::Density);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    ParticleCell& cell = *factory->GetCell(0);
    const std::int32_t slot = factory->GetLiveCount(0);
    const bool reuse = std::size_t(slot) < cell.size();
    TolumParticle* handed = c;
    if (!ok || !factory->AddParticle(handed, 0)) {
      for (const Moved& m : moved) m.link->weight = m.weight;
      delete c;
      continue;
    }
    if (reuse) {
      // A kept object took the data; it gets an id of its own rather than its first parent's.
      TolumParticle* kept = cell[std::size_t(slot)];
      delete c;
      c = kept;
      if (c) c->id = std::int32_t(factory->nextId++);
    }
    if (c) last = c->position;
  }
  // The list has grown, so the ranges are cut anew and the later steps reach the added particles.
  // StepClosePairs needs the tree rebuilt with them in it.
  Split(TypeLiveCount(group_, type_), starts_, ends_);
  group_->MarkNeighbourTreeDirty(type_);
  group_->BuildNeighbourTree(type_, scene_ ? scene_->GetThreadCount() : 1, false, 0);
}

// Two parents of mass 1 with one child end at 2/3 each, and the child takes 1/3 from both and has
// 2/3 as well, so the total stays 2. The ranges are not cut anew after Delete, hence the clamp to
// the list size.
void ParticleSheet::StepMass(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || !p->HasProperty(ParticlePropertyId::Mass)) continue;
    double mass = 0.0;
    for (const ParticleLink& l : p->links) mass += double(l.weight);
    p->SetScalar(mass, ParticlePropertyId::Mass);
  }
}

void ParticleSheet::StepThinOut(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || !(p->flags & ParticleFlag::Split)) continue;
    // Only added particles can be removed. Those that are dense and not flat go by an even draw,
    // about half of them; clearing Alive only marks them, and Delete removes them later.
    if (p->GetScalar(0.0, ParticlePropertyId::Density) > removalDensity_ &&
        p->GetScalar(1.0, ParticlePropertyId::Anisotropy) > flatnessLimit_ && Draw(*p, kThinOutDraw) % 2 == 0)
      p->flags &= std::uint16_t(~ParticleFlag::Alive);
  }
}

void ParticleSheet::StepClosePairs(std::int32_t t) {
  const ParticleFactory* factory = group_->GetFactoryConst(type_);
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  ParticleKdTree* tree = group_->GetNeighbourTree(type_);
  if (!cell || !tree) return;
  std::vector<KdNeighbour> near;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i) {
    TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || (p->flags & (ParticleFlag::Split | ParticleFlag::Alive)) != (ParticleFlag::Split | ParticleFlag::Alive))
      continue;
    near.clear();
    tree->CollectNeighbours(p->position, closeDistance_, near, t);
    for (const KdNeighbour& e : near) {
      if (e.index == i || factory->GetParticle(e.index) == p) continue;
      // One draw per particle, however many neighbours are close. Only p is changed; a close
      // neighbour is judged in its own turn.
      if (Draw(*p, kClosePairDraw) % 2 == 0) p->flags &= std::uint16_t(~ParticleFlag::Alive);
      break;
    }
  }
}

void ParticleSheet::Delete() {
  ParticleFactory* factory = group_->GetFactory(type_);
  if (!factory) return;
  const std::int32_t before = TypeLiveCount(group_, type_);
  // Later entries move up; a deleted particle's mass goes to no one.
  factory->RemoveDeadParticles(true);
  if (TypeLiveCount(group_, type_) != before) group_->MarkNeighbourTreeDirty(type_);
}

// The birth density is needed only between step 0 and Commit, so it is taken off again at the end.
void ParticleSheet::StepCleanUp(std::int32_t t) {
  const ParticleCell* cell = group_->GetFactoryCells(type_);
  if (!cell) return;
  const std::int32_t end = std::min<std::int32_t>(ends_[std::size_t(t)], std::int32_t(cell->size()));
  for (std::int32_t i = std::max(starts_[std::size_t(t)], 0); i < end; ++i)
    if (TolumParticle* p = (*cell)[std::size_t(i)]) p->RemoveProperty(kBirthDensity);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
