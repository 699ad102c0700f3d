/*
 * Turns an object list into a set of member meshes and runs the pipeline stages on them as if they
 * were one object. Resolving the links walks the list, reuses or makes one member per plain object
 * or picked clone, marks it touched, and then deletes the members left unmarked. A multimap owns
 * the members, and a flat vector derived from it gives the order in which the stages visit them,
 * so the vector must be rebuilt whenever the map changes. After simulation the transforms of the
 * members' bodies can be written back into the clone data of their generators.
 */
#include "geometry/multi_mesh.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/frame_failures.h"
#include "core/scene.h"
#include "host/mograph.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

bool IsCloneGenerator(const BaseList2D* op) {
  return op && (op->GetType() == MultiMesh::kHostCloner || op->GetType() == MultiMesh::kHostMatrix);
}

MultiMesh::MemberKey KeyOf(BaseList2D* op) { return MultiMesh::MemberKey{op ? op->GetUniqueId() : 0, op}; }

// Frees the clone data only when the record says its receiver owns it; otherwise the data stays
// with whoever handed it out. The pointer is cleared either way, so a second call on the same
// record does nothing.
void FreeHeld(GetMoDataMessage& record) {
  if (record.user_owned && record.modata) MoData::Free(record.modata);
  record.modata = nullptr;
}

// The global matrix the document gives `op` once its time is `time`: each object's local matrix
// from its keys at that time, or as it stands without keys.
Matrix GlobalMatrixAtTime(const BaseObject* op, const BaseTime& time) {
  if (!op) return Matrix();
  Matrix ml;
  if (!op->GetAnimatedMl(time, ml)) ml = op->GetMl();
  // As BaseObject::GetMg multiplies, so that the bits are the document's.
  const BaseObject* up = op->GetUp();
  return (up ? GlobalMatrixAtTime(up, time) : Matrix()) * ml;
}

}  // namespace

// Only the generator's chain of matrices is evaluated at `time`; the clone's own matrix is taken
// as the clone data holds it now. The axes are passed on unchanged and only the offset goes
// through the generator. `out` is left untouched when the result is false.
bool CloneMatrixAtTime(BaseObject* g, LONG cloneId, const BaseTime& time, Matrix& out) {
  GetMoDataMessage record;
  if (!g || cloneId < 0 || !GetCloneData(g, record)) {
    FreeHeld(record);
    return false;
  }
  const Matrix* matrices = record.modata->GetMatrixArray(MODATA_MATRIX);
  const bool found = cloneId < record.modata->GetCount();
  if (found) {
    out = matrices ? matrices[cloneId] : Matrix();
    out.off = GlobalMatrixAtTime(g, time) * out.off;
  }
  FreeHeld(record);
  return found;
}

// The record works both ways: a caller can set the level in it beforehand and gets the data back
// in it. After a false return the callers here still pass it to FreeHeld, so that owned data left
// in it is released too.
bool GetCloneData(BaseObject* op, GetMoDataMessage& record) {
  BaseTag* tag = op ? op->GetTag(ID_MOTAGDATA) : nullptr;
  if (!tag || !tag->Message(MSG_GET_MODATA, &record)) return false;
  if (record.modata) return true;
  GePrint(String("MSG_GET_MODATA did not return a MoData pointer."));
  return false;
}

MultiMesh::MultiMesh() { SetClassDefaults(1u << kStageVolumes, 0); }

MultiMesh::MultiMesh(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageVolumes, 0);
}

MultiMesh::MultiMesh(const MultiMesh& other) : iObject(other), iMemberGroup(), obstacle_(other.obstacle_) {
  CloneMembersOf(other);
}

MultiMesh& MultiMesh::operator=(const MultiMesh& other) {
  // Without this check a self-assignment would delete the very members it is about to clone.
  if (this == &other) return *this;
  iObject::operator=(other);
  obstacle_ = other.obstacle_;
  ClearMembers();
  CloneMembersOf(other);
  return *this;
}

MultiMesh::~MultiMesh() { ClearMembers(); }

// Shared members would be deleted by both; a copy owns clones of them instead.
void MultiMesh::CloneMembersOf(const MultiMesh& other) {
  // The keys are copied with their source pointers, so the copy finds its members again when it
  // next resolves the same list. Equal keys are inserted in the order they are read, which keeps
  // the occurrences of one source in sequence. A member whose clone cannot be made is left out.
  for (const auto& [key, member] : other.members_) {
    if (!member) continue;
    if (auto* copy = static_cast<Mesh*>(member->Clone())) members_.emplace(key, copy);
  }
  RebuildOrder();
}

// The vector holds plain pointers into the map's members and owns nothing. After members are added
// or erased it is stale until this runs.
void MultiMesh::RebuildOrder() {
  order_.clear();
  for (const auto& [key, member] : members_)
    if (member) order_.push_back(member);
}

void MultiMesh::BindMembers() {
  BaseObject* host = GetHostObject();
  for (Mesh* member : order_) {
    // A member that already has this host and scene is skipped. For the others the particle group
    // is bound as well; it takes the new scene but keeps its own host object.
    if (member->GetScene() == scene_ && member->GetHostObject() == host) continue;
    member->BindScene(host, scene_);
    ParticleGroup& group = member->GetParticleGroup();
    group.BindScene(group.GetHostObject(), scene_);
  }
}

void MultiMesh::ClearMembers() {
  for (auto& [key, member] : members_) delete member;
  members_.clear();
  order_.clear();
}

void MultiMesh::Reset() {
  for (Mesh* member : order_) member->Reset();
  SetState(kStateDataReady, false);
  iBase::Reset();
}

void MultiMesh::GetDataFlags(ULONG& mask) const {
  // The extra-data bit depends on `obstacle_`, which UpdateDerived sets, so the answer reflects
  // the host object's tag as of the last such call.
  mask |= 1u << kDataBitMesh;
  if (obstacle_) mask |= 1u << kDataBitExtraData;
}

bool MultiMesh::ReadParameters(int flags) {
  priority_ = 0;
  if (!iBase::ReadParameters(flags)) return false;
  BindMembers();
  for (Mesh* member : order_) member->ReadParameters(flags);
  return true;
}

bool MultiMesh::UpdateDerived(int flags) {
  BaseObject* host = GetHostObject();
  // The tag sits on the multi-mesh's host object, and all members take their obstacle settings
  // from that one place.
  obstacle_ = host && host->GetTag(kObstacleTagType);
  for (Mesh* member : order_) {
    if (obstacle_) member->SetObstacleSource(host);
    member->UpdateDerived(flags);
  }
  return true;
}

bool MultiMesh::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  BindMembers();
  const InExcludeData* held = handle_.GetInExclude(kParamObjects);
  if (!held || held->GetObjectCount() == 0) {
    // A missing or empty list drops all members at once, whereas a failing base call above leaves
    // them as they were.
    ClearMembers();
    return false;
  }
  // The members write their source into the host object's container, which may move the list.
  const InExcludeData list = *held;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  // An object listed twice still gives one member: the second entry finds the same key and tag and
  // reuses the first one's member.
  for (LONG i = 0; i < list.GetObjectCount(); ++i) {
    auto* op = dynamic_cast<BaseObject*>(list.ObjectFromIndex(doc, i));
    if (!op) continue;
    if (IsCloneGenerator(op))
      GatherClones(op, op, list.GetFlags(i), 0);
    else
      GetOrCreateMember(op, -1, -1, nullptr);
  }
  // The sweep keeps members touched by the loop above and clears their mark for the next
  // resolution. From the first delete until RebuildOrder runs, `order_` can hold dangling
  // pointers, so nothing in between may loop over it.
  for (auto it = members_.begin(); it != members_.end();) {
    Mesh* member = it->second;
    if (member && member->HasState(kStateTouched)) {
      member->SetState(kStateTouched, false);
      ++it;
    } else {
      delete member;
      it = members_.erase(it);
    }
  }
  RebuildOrder();
  return true;
}

void MultiMesh::ReleaseLinks() {
  for (Mesh* member : order_) member->ReleaseLinks();
  iBase::ReleaseLinks();
}

void MultiMesh::SyncDirtyState() {
  iBase::SyncDirtyState();
  BindMembers();
  for (Mesh* member : order_) member->SyncDirtyState();
  // One dirty member is enough to get past this line, and MarkDirty then goes to the multi-mesh
  // and to every member alike.
  if (!IsDirty()) return;
  MarkDirty(false);
  for (Mesh* member : order_) member->MarkDirty(false);
}

bool MultiMesh::IsDirty() const {
  if (state_ & kStateDirty) return true;
  for (const Mesh* member : order_)
    if (member->IsDirty()) return true;
  return false;
}

void MultiMesh::Prepare(int flags) {
  BindMembers();
  // The members are prepared with 0, not with the caller's flags, which go only to the base class.
  for (Mesh* member : order_) member->Prepare(0);
  SetState(kStateDataReady, true);
  iObject::Prepare(flags);
}

void MultiMesh::PrepareExecute(int flags) {
  for (Mesh* member : order_) member->PrepareExecute(flags);
  iObject::PrepareExecute(flags);
}

void MultiMesh::Execute(EvaluationThreadData& data) {
  for (Mesh* member : order_) member->Execute(data);
}

void MultiMesh::Finish() {
  for (Mesh* member : order_) member->Finish();
  iObject::Finish();
}

void MultiMesh::UpdateBounds() {
  for (Mesh* member : order_) member->UpdateBounds();
}

bool MultiMesh::CarriesState() const {
  return std::any_of(order_.begin(), order_.end(), [](const Mesh* m) { return m->CarriesState(); });
}

void MultiMesh::DigestKept(StateDigest& digest) const {
  // The count comes first and each member's tag precedes its own digest, so a changed number of
  // members or changed occurrences feed different values in. The tag is the occurrence under its
  // source, not the clone id.
  digest.Add(std::uint64_t(order_.size()));
  for (const Mesh* member : order_) {
    digest.Add(member->GetTag());
    member->DigestKept(digest);
  }
}

void MultiMesh::AppendMembers(std::vector<iBase*>& out) const { out.insert(out.end(), order_.begin(), order_.end()); }

Mesh* MultiMesh::GetOrCreateMember(BaseList2D* key, LONG tag, LONG cloneId, BaseObject* generator) {
  Mesh* member = nullptr;
  const MemberKey k = KeyOf(key);
  auto [first, last] = members_.equal_range(k);
  // With a negative tag the first member of the key matches whatever its own tag is; otherwise the
  // tag must be equal.
  for (auto it = first; it != last && !member; ++it)
    if (it->second && (tag < 0 || it->second->GetTag() == tag)) member = it->second;
  if (!member) {
    // The nothrow form covers only the memory of the Mesh itself. Its constructor can still throw
    // when an allocation inside it fails, and the catch turns that into the same null result.
    try {
      member = new (std::nothrow) Mesh(GetHostObject(), scene_);
    } catch (const std::bad_alloc&) {
      member = nullptr;
    }
    if (!member) {
      NoteMemoryRanOut("a multi-mesh member", std::int64_t(sizeof(Mesh)));
      return nullptr;
    }
    // The hint is the end of the key's range, so a new member goes behind the older ones of the
    // same source and creation order is kept.
    members_.emplace_hint(last, k, member);
    member->ReadParameters(0);
    member->SetTag(tag);
  }
  member->SetCloneSource(cloneId, generator);
  // Written only when it differs: every write counts as a change of the host object.
  if (member->GetHandle().GetObjectLink(Mesh::kParamGeometry, nullptr) != key)
    member->GetHandle().SetObjectLink(Mesh::kParamGeometry, key);
  // Resolved straight away, because all members write their source link into the same host
  // container and the next member overwrites it.
  member->ResolveLinks(0);
  member->UpdateDerived(0);
  member->SetState(kStateTouched, true);
  return member;
}

// Works through the clones in index order. `g` supplies the children, the selection tags and the
// global matrix, while `source` is the object asked for the data, so for a nested generator the
// two differ.
bool MultiMesh::GatherClones(BaseObject* g, BaseObject* source, LONG mask, LONG level) {
  GetMoDataMessage record;
  record.index = level;
  if (!GetCloneData(source, record)) {
    FreeHeld(record);
    return false;
  }
  MoData* md = record.modata;

  std::vector<BaseObject*> children;
  children.reserve(10);
  for (BaseObject* c = g->GetDown(); c; c = c->GetNext()) children.push_back(c);
  std::vector<LONG> counter(children.size(), 0);

  const Matrix* matrices = md->GetMatrixArray(MODATA_MATRIX);
  const LONG* flags = md->GetLongArray(MODATA_FLAGS);
  const Real* offsets = md->GetRealArray(MODATA_CLONE);
  const Vector* scales = md->GetVectorArray(MODATA_SCALE);

  BaseSelect selection;
  bool selectionUsed = false;
  LONG k = 0;
  for (BaseTag* t = g->GetTag(Tmgselection); t; t = t->GetNext()) {
    if (t->GetType() != Tmgselection) continue;
    // The limit keeps the shift clear of the sign bit. Selection tags past the 31st are still
    // counted but cannot be picked.
    if (k < 31 && (mask & (LONG(1) << k))) {
      GetMoDataSelectionMessage pick;
      if (t->Message(MSG_GET_MODATASELECTION, &pick) && pick.sel) selection.Merge(pick.sel);
      // Set even when the tag gives no selection: a picked tag without an answer then yields no
      // clones, while a mask bit that has no tag at all leaves every clone in.
      selectionUsed = true;
    }
    ++k;
  }
  if (!selectionUsed) selection.SelectAll(0, std::max(LONG(0), md->GetCount()));

  const Matrix mg = g->GetMg();
  const Real share = Real(float(1.0 / double(children.size())));
  for (LONG i = 0; i < md->GetCount(); ++i) {
    const LONG f = flags ? flags[i] : 0;
    // Only both bits together drop a clone: 3 is skipped, 1 or 2 alone is kept.
    if ((f & 1) && (f & 2)) continue;
    if (!selection.IsSelected(i)) continue;
    // A generator without children has no source for any clone.
    if (children.empty()) continue;
    const Real offset = offsets ? offsets[i] : 1.0;
    // Maps the offset to a child index. With two children the share is 0.5, so 0.75 gives
    // floor(1.5) = 1, the second child. An offset of 1.0, also used when there is no offset array,
    // gives 2 and is clamped to 1.
    Real c = std::floor(offset / share);
    // Offsets outside [0, 1) would point past the child list: the nearest child takes them.
    if (!(c >= 0.0)) c = 0.0;
    if (c > Real(children.size() - 1)) c = Real(children.size() - 1);
    const auto ci = std::size_t(c);
    BaseObject* child = children[ci];
    if (IsCloneGenerator(child)) {
      ++level;
      // The data still comes from `source`, now one level deeper. kNestedMask has only bit 10 set,
      // so a nested generator with fewer than eleven selection tags contributes all its clones.
      GatherClones(child, source, kNestedMask, level);
      continue;
    }
    Matrix m = matrices ? matrices[i] : Matrix();
    m.off = mg * m.off;
    // The child's counter is the tag and advances only after success, so the occurrences have no
    // gaps. Five clones alternating between two children get the tags 0, 0, 1, 1, 2.
    Mesh* member = GetOrCreateMember(child, counter[ci], i, g);
    if (!member) continue;
    ++counter[ci];
    const Vector s = scales ? scales[i] : Vector(0.0);
    member->SetClonePlacement(m, Vec3D<double>(s.x, s.y, s.z));
  }

  if (record.user_owned) {
    GePrint(String("user owned"));
    FreeHeld(record);
  }
  return true;
}

bool MultiMesh::SyncClonesToRigidBodies(BaseObject* g, MoData* data) {
  const FrameTimeRecord* ft = GetFrameTime();
  const double simulated = ft ? ft->simulatedTime : 0.0;
  bool frameOk = false;
  Vec3D<double> toHost(1.0, 1.0, 1.0);
  if (scene_) {
    const FrameController& fc = scene_->GetFrameController();
    // Bodies are written only past the start frame and once time has been simulated, so the
    // starting placement of the clones stays as the generator made it.
    frameOk = fc.GetCurrentFrame() > fc.GetStartFrame();
    toHost = scene_->GetDomain().sizeOverExtent;
  }
  GetMoDataMessage record;
  record.modata = data;
  BaseObject* current = g;
  for (Mesh* member : order_) {
    RigidBody_Variational* body = member->GetRigidBody();
    if (!body || !body->writeBack || !(simulated > 0.0) || !frameOk || member->GetTag() < 0) continue;
    BaseObject* generator = member->GetCloneGenerator();
    if (!generator || (g && generator != g)) continue;
    if (!member->HasObstacleTag() || !member->IsDynamicRigidBody() || !member->HasState(kStateForcedUpdate)) continue;
    // Also when nothing is held yet: a generator given without its data is fetched here.
    if (generator != current || !current || !record.modata) {
      FreeHeld(record);
      // Reached with `data` only when no generator was given, since members of other generators
      // were filtered out above; such a call writes nothing.
      if (data) continue;
      GetMoDataMessage fetched;
      if (!GetCloneData(generator, fetched)) {
        FreeHeld(fetched);
        current = nullptr;
        continue;
      }
      record = fetched;
      current = generator;
    }
    if (!record.modata) continue;
    Matrix* matrices = record.modata->GetMatrixArray(MODATA_MATRIX);
    const LONG id = member->GetCloneId();
    // The clone count may have shrunk since the member was gathered, so the id is checked against
    // the data at hand.
    if (!matrices || id < 0 || id >= record.modata->GetCount()) continue;
    Matrix m = body->GetHostMatrix();
    // Scaled to host units first, because the generator's matrix below is in those units. With a
    // factor of 100 and an unrotated generator at y 500, a body at y 4.9 becomes 490 and is
    // written as offset y -10.
    m.off = Vector(m.off.x * toHost.x, m.off.y * toHost.y, m.off.z * toHost.z);
    // The offset in the generator's frame; the axes stay world-oriented.
    m.off = Invert(current->GetMg()) * m.off;
    matrices[id] = m;
  }
  FreeHeld(record);
  return true;
}

void MultiMesh::ApplyRigidForceToMembers(const Vec3D<double>& v, bool impulse) {
  for (Mesh* m : order_) m->ApplyRigidForce(v, impulse);
}

void MultiMesh::ApplyRigidTorqueToMembers(const Vec3D<double>& v, bool impulse) {
  for (Mesh* m : order_) m->ApplyRigidTorque(v, impulse);
}

void MultiMesh::ApplyRigidForceAtPointToMembers(const Vec3D<double>& force, const Vec3D<double>& point) {
  for (Mesh* m : order_) m->ApplyRigidForceAtPoint(force, point);
}

void MultiMesh::ApplyRigidImpulseAtOffsetToMembers(const Vec3D<double>& impulse, const Vec3D<double>& offset) {
  for (Mesh* m : order_) m->ApplyRigidImpulseAtOffset(impulse, offset);
}

void MultiMesh::AddRigidContactRecordToMembers(const RigidBodyContact& record) {
  for (Mesh* m : order_) m->AddRigidContactRecord(record);
}

void MultiMesh::AddRigidImpulseRecordToMembers(const RigidBodyImpulse& record) {
  for (Mesh* m : order_) m->AddRigidImpulseRecord(record);
}

void MultiMesh::ClearMembersRigidPendingRecords() {
  for (Mesh* m : order_) m->ClearRigidPendingRecords();
}

void MultiMesh::ClearMembersMatrixCaches() {
  for (Mesh* m : order_) m->GetMatrixCache().Clear();
}

void MultiMesh::SeedMembersThreadRandomGenerators(std::int32_t count, std::int32_t fallback) {
  for (Mesh* m : order_) m->GetMesh().SeedThreadRandomGenerators(count, fallback);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
