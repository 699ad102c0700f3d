/*
 * Runs a volume that holds no solid of its own but owns a multimap of member volumes and passes
 * the evaluation stages on to them. ResolveLinks makes, reuses and deletes members by marking:
 * GetOrCreateMember marks each one it touches, and a closing sweep removes the unmarked. Prepare
 * merges the members' bounds into one placement, and the point queries walk the same map, so key
 * order decides which member answers first. BindMembers comes first wherever members are about to
 * read the host or scene.
 */
#include "geometry/multi_volume.h"

#include <algorithm>
#include <limits>

#include "core/frame_failures.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Serves as the starting value for the minimum and maximum searches and as the distance reported
// when no member has a grid.
constexpr double kLargest = std::numeric_limits<double>::max();

bool HasGrid(const VolumeMesh* m) { return m && m->GetDistanceGrid(); }

}  // namespace

MultiVolume::MultiVolume() { SetClassDefaults(1u << kStageVolumes, 0); }

MultiVolume::MultiVolume(BaseObject* host, TolumScene* scene) : iVolume(host, scene) {
  SetClassDefaults(1u << kStageVolumes, 0);
}

// The map starts empty here, so cloning only adds. The clones are filed under the source's key
// pointers.
MultiVolume::MultiVolume(const MultiVolume& other) : iVolume(other), iMemberGroup(), obstacle_(other.obstacle_) {
  CloneMembersOf(other);
}

// The self check matters because ClearMembers would delete the very members about to be cloned.
// Clearing before cloning matters too, since a multimap accepts equal keys and would keep the old
// members beside the new ones.
MultiVolume& MultiVolume::operator=(const MultiVolume& other) {
  if (this == &other) return *this;
  iVolume::operator=(other);
  obstacle_ = other.obstacle_;
  ClearMembers();
  CloneMembersOf(other);
  return *this;
}

MultiVolume::~MultiVolume() { ClearMembers(); }

// Sharing the source's members would make both delete them; a copy owns clones instead, grids
// included, so a copied scene renders the volumes its source had.
void MultiVolume::CloneMembersOf(const MultiVolume& other) {
  for (const auto& [key, member] : other.members_) {
    if (!member) continue;
    // A member whose Clone returns null is left out rather than stored as an empty entry.
    if (auto* copy = static_cast<VolumeMesh*>(member->Clone())) members_.emplace(key, copy);
  }
}

void MultiVolume::BindMembers() {
  BaseObject* host = GetHostObject();
  for (const auto& [key, member] : members_) {
    if (!member || (member->GetScene() == scene_ && member->GetHostObject() == host)) continue;
    member->BindScene(host, scene_);
    // The particle group keeps its own host object and changes only its scene.
    ParticleGroup& group = member->GetParticleGroup();
    group.BindScene(group.GetHostObject(), scene_);
  }
}

void MultiVolume::ClearMembers() {
  for (auto& [key, member] : members_) delete member;
  members_.clear();
}

void MultiVolume::Reset() {
  for (const auto& [key, member] : members_)
    if (member) member->Reset();
  SetState(kStateDataReady, false);
  iBase::Reset();
}

void MultiVolume::GetDataFlags(ULONG& mask) const {
  iVolume::GetDataFlags(mask);
  // The flag follows obstacle_ as the last UpdateDerived left it.
  if (obstacle_) mask |= 1u << kDataBitExtraData;
}

bool MultiVolume::ReadParameters(int flags) {
  priority_ = 0;
  if (!iBase::ReadParameters(flags)) return false;
  // Binding precedes the loop so that members read their parameters from the current host.
  BindMembers();
  for (const auto& [key, member] : members_)
    if (member) member->ReadParameters(flags);
  SetState(kStateFollowsSceneBounds, handle_.GetBool(VolumeBase::kParamSceneBounds, true));
  return true;
}

bool MultiVolume::UpdateDerived(int flags) {
  BaseObject* host = GetHostObject();
  obstacle_ = host && host->GetTag(VolumeBase::kObstacleTag);
  for (const auto& [key, member] : members_)
    if (member) member->UpdateDerived(flags);
  return true;
}

// Mark and sweep over the object list. Members still listed are reused, and those that received no
// mark are deleted at the end.
bool MultiVolume::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  BindMembers();
  const InExcludeData* list = handle_.GetInExclude(kParamObjects);
  if (!list || list->GetObjectCount() == 0) {
    ClearMembers();
    return false;
  }
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  bool found = false;
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    auto* op = dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i));
    if (!op) continue;
    // Set before the type is tested. A list holding only objects of other types therefore skips
    // the early exit below, marks nothing, loses its members in the sweep and still returns true.
    found = true;
    if (op->GetType() == kHostMultiMesh) {
      iBase* multiMesh = FindMeshOrMultiMesh(scene_, op, false);
      if (!multiMesh) {
        // The members made so far stay; those not seen yet must not keep a source the scene may
        // have deleted since the last resolution.
        for (const auto& [key, member] : members_) {
          if (!member) continue;
          if (!member->HasState(kStateMemberSeen)) member->GetPorts().RemovePort(0);
          // Marks are cleared on this early exit as well, otherwise a leftover mark would carry a
          // stale member through the next sweep.
          member->SetState(kStateMemberSeen, false);
        }
        return false;
      }
      const auto* group = dynamic_cast<const iMemberGroup*>(multiMesh);
      const LONG clones = group ? group->CountMembers() : 0;
      // With three clones the members get tags 0, 1 and 2. If the count later drops to two, tag 2
      // is not marked and the sweep deletes it.
      for (LONG n = 0; n < clones; ++n) GetOrCreateMember(op, n, n, op);
    } else if (op->GetType() == kHostMesh) {
      GetOrCreateMember(op, -1, -1, nullptr);
    }
  }
  if (!found) {
    ClearMembers();
    return false;
  }
  for (auto it = members_.begin(); it != members_.end();) {
    VolumeMesh* member = it->second;
    if (member && member->HasState(kStateMemberSeen)) {
      member->SetState(kStateMemberSeen, false);
      ++it;
    } else {
      delete member;
      // erase returns the next valid iterator, so only the branch that keeps a member advances by
      // itself.
      it = members_.erase(it);
    }
  }
  return true;
}

void MultiVolume::ReleaseLinks() {
  for (const auto& [key, member] : members_)
    if (member) member->ReleaseLinks();
  iBase::ReleaseLinks();
}

void MultiVolume::SyncDirtyState() {
  iBase::SyncDirtyState();
  BindMembers();
  for (const auto& [key, member] : members_)
    if (member) member->SyncDirtyState();
  // Asked after the members have synchronised, so one dirty member is enough to reach the calls on
  // the multi-volume and on every member.
  if (!IsDirty()) return;
  MarkDirty(false);
  for (const auto& [key, member] : members_)
    if (member) member->MarkDirty(false);
}

bool MultiVolume::IsDirty() const {
  if (state_ & kStateDirty) return true;
  for (const auto& [key, member] : members_)
    if (member && member->IsDirty()) return true;
  return false;
}

void MultiVolume::Prepare(int flags) {
  // Without scene settings the previous voxel size and spacing stay in use.
  if (const GridSpace* domain = GetSceneSettings()) {
    voxelSize_ = double(domain->cellSize);
    cellSpacing_ = domain->spacing;
  }
  // The box starts inverted, so the first member's bounds replace it. Members spanning 0 to 2 and
  // 5 to 6 on one axis give 0 to 6.
  Vec3D<double> lo{kLargest, kLargest, kLargest};
  Vec3D<double> hi{-kLargest, -kLargest, -kLargest};
  BindMembers();
  for (const auto& [key, member] : members_) {
    if (!member) continue;
    member->Prepare(flags);
    // Bounds are read only after the member's own Prepare has run.
    const Vec3D<double>& a = member->GetBoundsMin();
    const Vec3D<double>& b = member->GetBoundsMax();
    for (int ax = 0; ax < 3; ++ax) {
      lo[ax] = std::min(lo[ax], a[ax]);
      hi[ax] = std::max(hi[ax], b[ax]);
    }
  }
  // Stored as computed: without members the minimum receives kLargest and the maximum its
  // negative.
  boundsMin_ = lo;
  boundsMax_ = hi;
  snappedMin_ = lo;
  // An untouched box fails this test, while a flat one with equal ends passes.
  if (lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z) {
    const GridPlacement placement = GridPlacementFromBounds(lo, hi, float(voxelSize_), cellSpacing_);
    SetPlacement(placement.resolution, placement.size, placement.origin);
    boundsCenter_ = (lo + hi) * 0.5;
  } else {
    // No member has bounds yet: an empty placement rather than one built from infinities.
    SetPlacement(VecInt3D{}, Vec3D<double>{}, Vec3D<double>{});
    boundsCenter_ = Vec3D<double>{};
  }
  SetState(kStateDataReady, true);
  iObject::Prepare(flags);
}

void MultiVolume::PrepareExecute(int flags) {
  for (const auto& [key, member] : members_)
    if (member) member->PrepareExecute(flags);
  iObject::PrepareExecute(flags);
}

void MultiVolume::Execute(EvaluationThreadData& data) {
  for (const auto& [key, member] : members_)
    if (member) member->Execute(data);
}

void MultiVolume::Finish() {
  for (const auto& [key, member] : members_)
    if (member) member->Finish();
  iObject::Finish();
}

// Appends without clearing the list. The pointers are borrowed, and the map still owns the
// members.
void MultiVolume::AppendMembers(std::vector<iBase*>& out) const {
  for (const auto& [key, member] : members_)
    if (member) out.push_back(member);
}

VolumeMesh* MultiVolume::FindMember(const BaseList2D* key, LONG cloneIndex) const {
  auto [first, last] = members_.equal_range(key);
  for (auto it = first; it != last; ++it)
    if (it->second && it->second->GetTag() == cloneIndex) return it->second;
  return nullptr;
}

// A negative clone index stands for a plain mesh and takes a member found under the key without
// comparing tags.
VolumeMesh* MultiVolume::GetOrCreateMember(BaseList2D* key, LONG cloneIndex, LONG cloneNumber, BaseObject* generator) {
  VolumeMesh* member = nullptr;
  if (cloneIndex < 0) {
    auto it = members_.find(key);
    if (it != members_.end()) member = it->second;
  } else {
    member = FindMember(key, cloneIndex);
  }
  if (!member) {
    // The nothrow form returns null when the object itself cannot be allocated, and the catch
    // covers a bad_alloc thrown inside the constructor.
    try {
      member = new (std::nothrow) VolumeMesh(GetHostObject(), scene_);
    } catch (const std::bad_alloc&) {
      member = nullptr;
    }
    if (!member) {
      NoteMemoryRanOut("a multi-volume member", std::int64_t(sizeof(VolumeMesh)));
      return nullptr;
    }
    members_.emplace(key, member);
    member->ReadParameters(0);
    member->SetTag(cloneIndex);
  }
  // Runs for reused members too. Clone data and source link must be written before ResolveLinks,
  // and UpdateDerived follows it.
  member->SetMemberCloneData(cloneNumber, generator);
  member->GetHandle().SetObjectLink(VolumeMesh::kParamSource, key);
  member->ResolveLinks(0);
  member->UpdateDerived(0);
  member->SetState(kStateMemberSeen, true);
  return member;
}

double MultiVolume::SampleDistance(const Vec3D<double>& p) const {
  double best = kLargest;
  for (const auto& [key, member] : members_)
    if (HasGrid(member)) best = std::min(best, member->SampleDistance(p));
  return best;
}

bool MultiVolume::IsInside(const Vec3D<double>& p, float iso) const {
  LONG index = 0;
  return IsInsideIndexed(p, index, iso);
}

bool MultiVolume::IsInsideIndexed(const Vec3D<double>& p, LONG& index, float iso) const {
  LONG asked = 0;
  for (const auto& [key, member] : members_) {
    if (!member) continue;
    if (member->IsInside(p, iso)) {
      // If p lies in the second and third of three members, index becomes 1. A miss leaves index
      // untouched, and null entries are not counted.
      index = asked;
      return true;
    }
    ++asked;
  }
  return false;
}

double MultiVolume::GetNormalisedDistance(const Vec3D<double>& p, const BaseList2D* key) const {
  if (key) {
    auto [first, last] = members_.equal_range(key);
    // A member under the key answers even when p lies outside it, whereas the fallback below
    // requires p to be inside.
    for (auto it = first; it != last; ++it)
      if (HasGrid(it->second)) return it->second->GetNormalisedDistance(p);
  }
  for (const auto& [k, member] : members_)
    if (member && member->IsInside(p, 0.0f)) return member->GetNormalisedDistance(p);
  return 1.0;
}

void MultiVolume::GetNormal(Vec3D<double>& normal, const Vec3D<double>& p, const BaseList2D* key) const {
  const VolumeMesh* chosen = nullptr;
  if (key) {
    auto [first, last] = members_.equal_range(key);
    for (auto it = first; it != last && !chosen; ++it)
      if (HasGrid(it->second)) chosen = it->second;
  }
  // Skipped once a member is chosen. This fallback takes the first member with a grid and does not
  // test whether it holds p.
  for (auto it = members_.begin(); it != members_.end() && !chosen; ++it)
    if (HasGrid(it->second)) chosen = it->second;
  normal = chosen ? chosen->GetNormal(p) : Vec3D<double>{0.0, 1.0, 0.0};
}

// Stops at the first member that reports a push, so later members are not asked in that call.
bool MultiVolume::PushOutside(Vec3D<double>& p, double offset) const {
  for (const auto& [key, member] : members_)
    if (member && member->PushOutside(p, true, offset)) return true;
  return false;
}

bool MultiVolume::ResolveCollision(Vec3D<double>& p, Vec3D<double>& cell, Vec3D<double>& normal, double offset) const {
  for (const auto& [key, member] : members_)
    if (member && member->ResolveCollision(p, cell, normal, offset)) return true;
  return false;
}

// Stopping at the first hit keeps later members from overwriting the record.
bool MultiVolume::QueryCollision(const Vec3D<double>& p, VolumeCollision& record, double iso) const {
  for (const auto& [key, member] : members_)
    if (member && member->QueryCollision(p, record, iso)) return true;
  return false;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
