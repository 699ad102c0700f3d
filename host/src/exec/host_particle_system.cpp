/*
 * Implements a particle system as a scene hook that owns a vector of records, and offers it to
 * callers through tables of functions. A particle's id is its index in that vector, so lookups are
 * direct and ids stay valid as particles are added. Every entry goes through a check of the hook's
 * type, and a wrong hook or id gives a default value or does nothing. Groups are walked by
 * scanning the records for a group's unique id. InstallHostParticleSystem registers the node types
 * and then the library.
 */
#include "host/host_particle_system.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/node_data.h"

namespace {

// The particles live in the document's hook, in id order; they are not stored with the document.
class ParticleSystemHook final : public SceneHookData {
 public:
  std::vector<hostimpl::HostParticleRecord> particles;
  // Counts calls of Update; nothing else here changes it.
  LONG updates = 0;
};

std::vector<hostimpl::HostParticleRecord>* Storage(BaseSceneHook* sys) {
  if (!sys || sys->GetType() != ID_HOST_PARTICLE_SYSTEM) return nullptr;
  auto* data = dynamic_cast<ParticleSystemHook*>(sys->GetNodeData());
  return data ? &data->particles : nullptr;
}

// The pointer goes into the vector, so it must not be held across Alloc, which may move the
// records.
hostimpl::HostParticleRecord* Find(BaseSceneHook* sys, LONG id) {
  std::vector<hostimpl::HostParticleRecord>* ps = Storage(sys);
  if (!ps || id < 0 || id >= LONG(ps->size())) return nullptr;
  return &(*ps)[size_t(id)];
}

// Membership is kept as a unique id, not a pointer; 0 stands for no group, which also covers an
// object of another type.
ULLONG GroupId(BaseObject* group) {
  return group && group->GetType() == Ohostparticlegroup ? group->GetUniqueId() : 0;
}

LONG Count(BaseSceneHook* sys) {
  std::vector<hostimpl::HostParticleRecord>* ps = Storage(sys);
  return ps ? LONG(ps->size()) : 0;
}

// The first member of the group at or after `from`; the count when there is none.
LONG Member(BaseSceneHook* sys, ULLONG group, LONG from) {
  std::vector<hostimpl::HostParticleRecord>* ps = Storage(sys);
  // Without this test group 0 would match the particles that belong to no group.
  if (!ps || group == 0) return Count(sys);
  LONG i = std::max<LONG>(from, 0);
  while (i < LONG(ps->size()) && (*ps)[size_t(i)].group != group) ++i;
  return i;
}

// ---- the entries ----

LONG Alloc(BaseSceneHook* sys) {
  std::vector<hostimpl::HostParticleRecord>* ps = Storage(sys);
  // -1 reports both a wrong hook and a full system; valid ids start at 0.
  if (!ps || LONG(ps->size()) >= HOST_PARTICLES_MAX) return -1;
  ps->emplace_back();
  return LONG(ps->size()) - 1;
}

LONG Alive(BaseSceneHook* sys, LONG id) {
  const hostimpl::HostParticleRecord* p = Find(sys, id);
  // A new particle is not alive until Commit, and stops being so once it is marked ended.
  return p && p->committed && !p->ended ? 1 : 0;
}

template <class T, T hostimpl::HostParticleRecord::*field>
T Get(BaseSceneHook* sys, LONG id) {
  const hostimpl::HostParticleRecord* p = Find(sys, id);
  return p ? p->*field : T();
}

template <class T, T hostimpl::HostParticleRecord::*field>
void Set(BaseSceneHook* sys, LONG id, const T& value) {
  if (hostimpl::HostParticleRecord* p = Find(sys, id)) p->*field = value;
}

// Gives scalar fields a setter that takes its argument by value, as their table slots need; Set
// takes a reference.
template <class T, T hostimpl::HostParticleRecord::*field>
void SetByValue(BaseSceneHook* sys, LONG id, T value) {
  Set<T, field>(sys, id, value);
}

void SetBirth(BaseSceneHook* sys, LONG id, const BaseTime& t) {
  hostimpl::HostParticleRecord* p = Find(sys, id);
  if (!p) return;
  // The time lived stays as it was.
  const BaseTime lived = p->time - p->birth;
  p->birth = t;
  // Moving birth from 2 to 4 with time at 5 keeps the 3 lived and puts time at 7.
  p->time = t + lived;
}

void SetLife(BaseSceneHook* sys, LONG id, const BaseTime& t) {
  hostimpl::HostParticleRecord* p = Find(sys, id);
  if (!p) return;
  // The value is measured from birth, so birth has to be set first or moved with SetBirth, which
  // carries the time along.
  p->time = p->birth + t;
  // A zero or negative value ends the particle; a later positive one does not clear that mark.
  if (!(BaseTime() < t)) p->ended = TRUE;
}

void SetGroup(BaseSceneHook* sys, LONG id, BaseObject* group) {
  if (hostimpl::HostParticleRecord* p = Find(sys, id)) p->group = GroupId(group);
}

void Commit(BaseSceneHook* sys, LONG id) {
  if (hostimpl::HostParticleRecord* p = Find(sys, id)) p->committed = TRUE;
}

void Update(BaseSceneHook* sys) {
  if (!sys || sys->GetType() != ID_HOST_PARTICLE_SYSTEM) return;
  if (auto* data = dynamic_cast<ParticleSystemHook*>(sys->GetNodeData())) ++data->updates;
}

HostParticleIterator First(BaseSceneHook* sys, BaseObject* group) {
  const ULLONG g = GroupId(group);
  // An empty group starts at the count, which is just what End returns, so a loop over it stops at
  // once.
  return {g, Member(sys, g, 0)};
}

HostParticleIterator End(BaseSceneHook* sys, BaseObject* group) { return {GroupId(group), Count(sys)}; }

LONG IteratorId(BaseSceneHook* sys, const HostParticleIterator& it) {
  // The end position and a negative one have no particle and answer -1.
  return it.at >= 0 && it.at < Count(sys) ? it.at : -1;
}

HostParticleIterator Next(BaseSceneHook* sys, const HostParticleIterator& it) {
  // Stepping past the end stays at the end. With members 1 and 4 among 6 particles the positions
  // run 1, 4, 6.
  if (it.at >= Count(sys)) return {it.group, Count(sys)};
  return {it.group, Member(sys, it.group, it.at + 1)};
}

using R = hostimpl::HostParticleRecord;

// Entries are matched by position, and several share a signature, so two swapped Real getters
// would still compile; keep the order of the table's declaration.
const HostParticleSystemTable kSystem = {
    Alloc,
    Alive,
    Get<Vector, &R::position>,
    Get<Vector, &R::velocity>,
    Get<Real, &R::mass>,
    Get<HostParticleRotation, &R::rotation>,
    Get<Real, &R::size>,
    Get<Vector, &R::color>,
    Get<BaseTime, &R::birth>,
    Get<BaseTime, &R::time>,
    Get<Real, &R::user>,
    Set<Vector, &R::position>,
    Set<Vector, &R::velocity>,
    SetByValue<Real, &R::mass>,
    SetBirth,
    SetLife,
    SetGroup,
    SetByValue<Real, &R::size>,
    Set<Matrix, &R::alignment>,
    SetByValue<Real, &R::user>,
    Commit,
    Get<BaseTime, &R::age>,
    Set<BaseTime, &R::age>,
    Update,
};
const HostParticleGroupTable kGroup = {First, End};
const HostParticleIterationTable kIteration = {IteratorId, Next};

// Static storage keeps the library and its tables alive after the install call that hands out
// their address.
HostParticleSystemLibrary g_library{{0, 0}, &kSystem, &kGroup, &kIteration};

NodeData* AllocHook() { return new ParticleSystemHook(); }

}  // namespace

namespace hostimpl {

void InstallHostParticleSystem() {
  static std::once_flag types;
  // Types are registered a single time even with concurrent callers, while the library below is
  // installed on each call.
  std::call_once(types, [] {
    NodeType group;
    group.id = Ohostparticlegroup;
    group.kind = NodeKind::Object;
    group.name = "Particle System Group";
    RegisterNodeType(group);
    NodeType hook;
    hook.id = ID_HOST_PARTICLE_SYSTEM;
    hook.kind = NodeKind::SceneHook;
    hook.name = "Particle System";
    hook.alloc = AllocHook;
    RegisterNodeType(hook);
  });
  InstallLibrary(ID_HOST_PARTICLE_SYSTEM, &g_library, 1, LONG(sizeof(g_library)));
}

HostParticleRecord* HostParticle(BaseSceneHook* sys, LONG id) { return Find(sys, id); }

LONG HostParticleCount(BaseSceneHook* sys) { return Count(sys); }

LONG HostParticleUpdates(BaseSceneHook* sys) {
  // A hook of another type reads as 0, the same as one never updated.
  if (!sys || sys->GetType() != ID_HOST_PARTICLE_SYSTEM) return 0;
  auto* data = dynamic_cast<ParticleSystemHook*>(sys->GetNodeData());
  return data ? data->updates : 0;
}

}  // namespace hostimpl
