/*
 * Keeps a particle's scalar, vector and state values in id-sorted containers and answers reads,
 * overwrites, additions and removals by numeric id. A record without entries or references holds
 * no store, so readers see a shared empty one and the first insertion allocates. Ids below 75 have
 * their entries matched by id alone, while custom ids are also told apart by owner, whose details
 * sit in one process-wide descriptor table that entries refer to by index. Velocity and position
 * bypass the containers and go through the particle's virtual accessors. The closing part fills
 * the property popups from a fixed table and the scene's enabled objects.
 */
#include "particles/particle_properties.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include "core/per_thread.h"
#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Each constant is the first id of its range, so the ranges are half-open: 49 is still a vector
// id, 50 the first state id and 75 the first custom one.
constexpr std::int32_t kFirstVector = 25;
constexpr std::int32_t kFirstState = 50;
constexpr std::int32_t kFirstCustom = 75;
constexpr std::int32_t kVelocity = ParticlePropertyId::Velocity;
constexpr std::int32_t kPosition = ParticlePropertyId::Position;

bool IsVectorId(std::int32_t id) { return id >= kFirstVector && id < kFirstState; }

// ---- owner descriptors ----

// Descriptors live in chunks that never move, so readers take no lock.
constexpr std::size_t kChunkBits = 10;
// A power of two, so an index splits by shift and mask: index 2050 is chunk 2050 >> 10 = 2, slot
// 2050 & 1023 = 2. With 4096 chunks the table ends at 4,194,304 descriptors.
constexpr std::size_t kChunkSize = std::size_t(1) << kChunkBits;
constexpr std::size_t kChunks = 4096;

// Append-only table of owner descriptors. Writers serialize on the mutex; readers rely on count_
// alone, which grows only after the slot below it is filled. A filled slot is never rewritten, so
// a reference from At stays valid for the life of the process.
class OwnerTable {
 public:
  static OwnerTable& Get() {
    // Never destroyed: entries of static particles may be read at exit.
    static OwnerTable* table = new OwnerTable;
    return *table;
  }

  // Finds or appends the descriptor under the lock. The owner and scene pointers are only
  // compared, never dereferenced, while the name is part of the key, so one owner interned under
  // two names gets two indices.
  std::uint32_t Intern(BaseObject* owner, const String& name, TolumScene* scene) {
    Key key{owner, scene, name.Std()};
    std::lock_guard hold(lock_);
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    // Relaxed is enough because count_ only changes after construction while this lock is held.
    const std::size_t n = count_.load(std::memory_order_relaxed);
    if (n >= kChunks * kChunkSize) throw std::bad_alloc();
    std::atomic<PropertyOwner*>& chunk = chunks_[n >> kChunkBits];
    // Chunks are allocated on demand, when the first index that falls into them is handed out;
    // index 1024 creates chunk 1.
    if (!chunk.load(std::memory_order_relaxed)) chunk.store(new PropertyOwner[kChunkSize], std::memory_order_release);
    // The slot is written before count_ moves. If the index insertion below throws, count_ still
    // excludes this slot and the next call simply overwrites it.
    chunk.load(std::memory_order_relaxed)[n & (kChunkSize - 1)] = PropertyOwner{owner, name, scene};
    index_.emplace(std::move(key), std::uint32_t(n));
    // This release store publishes the descriptor: it pairs with the acquire load in At, so a
    // reader that sees the new count also sees the chunk pointer and the filled slot. Moving it
    // above the writes would expose an unfinished entry.
    count_.store(n + 1, std::memory_order_release);
    return std::uint32_t(n);
  }

  const PropertyOwner& At(std::uint32_t index) const {
    // An index that was not handed out falls back to descriptor 0, which the constructor
    // guarantees, so the chunk pointer below is never null.
    if (index >= count_.load(std::memory_order_acquire)) index = 0;
    return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSize - 1)];
  }

 private:
  using Key = std::tuple<const BaseObject*, const TolumScene*, std::string>;

  // Reserves index 0 for "no owner, no scene, no name" by counting the default-made first slot as
  // used. Entries with ownerIndex 0 and the fallback in At both depend on it.
  OwnerTable() {
    chunks_[0].store(new PropertyOwner[kChunkSize], std::memory_order_relaxed);
    index_.emplace(Key{nullptr, nullptr, std::string()}, 0u);
    count_.store(1, std::memory_order_release);
  }

  std::mutex lock_;
  std::map<Key, std::uint32_t> index_;
  std::array<std::atomic<PropertyOwner*>, kChunks> chunks_{};
  std::atomic<std::size_t> count_{0};
};

// Each thread's last descriptor.
PerThread<std::uint32_t> g_lastOwner;

// The descriptor of an entry about to be inserted. Parallel emitters insert runs of entries of one
// owner, so each thread remembers its last descriptor.
std::uint32_t OwnerIndex(BaseObject* owner, TolumScene* scene) {
  // Entries without owner and scene take the reserved index and touch neither the per-thread slot
  // nor the table.
  if (!owner && !scene) return 0;
  const String name = owner ? owner->GetName() : String();
  // The slot may be null; the function then still works, but each call goes through the locked
  // table.
  std::uint32_t* remembered = g_lastOwner.Get();
  std::uint32_t last = remembered ? *remembered : 0;
  const PropertyOwner& d = GetPropertyOwner(last);
  // The name is compared too, so an owner renamed since the last insertion gets a fresh descriptor
  // instead of the one with its old name. A hit avoids the mutex, since reading a descriptor takes
  // no lock.
  if (last != 0 && d.owner == owner && d.scene == scene && d.name == name) return last;
  last = InternPropertyOwner(owner, name, scene);
  if (remembered) *remembered = last;
  return last;
}

// ---- lookups ----

template <class T>
PropertyEntry<T>* FindExact(PropertyEntries<T>& m, std::int32_t id) {
  auto [first, last] = m.Range(id);
  return first == last ? nullptr : first;
}
template <class T>
const PropertyEntry<T>* FindExact(const PropertyEntries<T>& m, std::int32_t id) {
  auto [first, last] = m.Range(id);
  return first == last ? nullptr : first;
}

// The first entry of the id, of that owner when one is given; entries of one id keep their
// insertion order.
template <class E>
E* FirstOfOwner(E* first, E* last, const BaseObject* owner) {
  // A linear scan over the entries of one id. A null owner matches the first entry, whoever made
  // it.
  for (; first != last; ++first)
    if (!owner || first->GetOwner() == owner) return first;
  return nullptr;
}
template <class T>
PropertyEntry<T>* FindCustom(PropertyEntries<T>& m, std::int32_t id, const BaseObject* owner) {
  auto [first, last] = m.Range(id);
  return FirstOfOwner(first, last, owner);
}
template <class T>
const PropertyEntry<T>* FindCustom(const PropertyEntries<T>& m, std::int32_t id, const BaseObject* owner) {
  auto [first, last] = m.Range(id);
  return FirstOfOwner(first, last, owner);
}

// Removes every entry of the id without an owner, but only the first matching one with an owner.
// Entries of the same id from other owners stay. The result tells RemoveProperty whether to go on
// to the next container.
template <class T>
bool RemoveCustom(PropertyEntries<T>& m, std::int32_t id, const BaseObject* owner) {
  auto [first, last] = m.Range(id);
  if (!owner) {
    m.Erase(first, last);
    return first != last;
  }
  PropertyEntry<T>* e = FirstOfOwner(first, last, owner);
  if (!e) return false;
  m.Erase(e, e + 1);
  return true;
}

// Ignores owners and returns how many entries went. The count is the distance between the two
// saved pointers, which are not read after the erase.
template <class T>
std::size_t RemoveExact(PropertyEntries<T>& m, std::int32_t id) {
  auto [first, last] = m.Range(id);
  m.Erase(first, last);
  return std::size_t(last - first);
}

Vec3D<double> Sum(const Vec3D<double>& a, const Vec3D<double>& b) { return Vec3D<double>(a.x + b.x, a.y + b.y, a.z + b.z); }

}  // namespace

// The shared way into the table for OwnerIndex and for entries made from property objects. The
// all-empty triple is answered without taking the lock.
std::uint32_t InternPropertyOwner(BaseObject* owner, const String& name, TolumScene* scene) {
  if (!owner && !scene && !name.Content()) return 0;
  return OwnerTable::Get().Intern(owner, name, scene);
}

const PropertyOwner& GetPropertyOwner(std::uint32_t index) { return OwnerTable::Get().At(index); }

// ---- store ----

const PropertyStore iBaseParticle::kNoEntries{};

// Creates the store on first need. Its memory comes from the particle block allocator and the
// object is built in place, so it must be ended by an explicit destructor call and
// FreeParticleBlock with the same size, never by delete.
PropertyStore& iBaseParticle::Store() {
  if (!store_) {
    void* block = AllocateParticleBlock(sizeof(PropertyStore));
    if (!block) throw std::bad_alloc();
    store_ = new (block) PropertyStore;
  }
  return *store_;
}

void iBaseParticle::ReleaseStoreIfEmpty() {
  // The test includes the reference list, so a particle that still has references keeps its store
  // even when all three containers are empty.
  if (!store_ || !store_->IsEmpty()) return;
  store_->~PropertyStore();
  FreeParticleBlock(store_, sizeof(PropertyStore));
  store_ = nullptr;
}

std::size_t iBaseParticle::HeldPropertyBytes() const {
  if (!store_) return 0;
  return ParticleBlockFootprint(sizeof(PropertyStore)) + store_->states.HeldBytes() + store_->scalars.HeldBytes() +
         store_->vectors.HeldBytes() + store_->references.HeldBytes();
}

iBaseParticle::iBaseParticle(const ScalarEntries& scalars) {
  if (!scalars.empty()) Store().scalars = scalars;
}
iBaseParticle::iBaseParticle(const VectorEntries& vectors) {
  if (!vectors.empty()) Store().vectors = vectors;
}
iBaseParticle::iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors) : iBaseParticle(scalars) {
  if (!vectors.empty()) Store().vectors = vectors;
}
iBaseParticle::iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors, const StateEntries& states)
    : iBaseParticle(scalars, vectors) {
  if (!states.empty()) Store().states = states;
}

// Delegating to the default constructor first makes the object count as constructed, so if the
// copy throws, the destructor runs and frees a store already made.
iBaseParticle::iBaseParticle(const iBaseParticle& other) : iBaseParticle() { *this = other; }

// Frees the store whatever it still holds, unlike ReleaseStoreIfEmpty.
iBaseParticle::~iBaseParticle() {
  if (!store_) return;
  store_->~PropertyStore();
  FreeParticleBlock(store_, sizeof(PropertyStore));
}

// Copies the three containers and leaves this particle's own references as they are.
iBaseParticle& iBaseParticle::operator=(const iBaseParticle& other) {
  if (this == &other) return *this;
  // Also true when the other particle's store holds references only. Past this branch other.store_
  // is known to be non-null, which the copies below rely on.
  if (other.HasNoProperties()) {
    ClearContainers();
    return *this;
  }
  PropertyStore& s = Store();
  s.states = other.store_->states;
  s.scalars = other.store_->scalars;
  s.vectors = other.store_->vectors;
  return *this;
}

void iBaseParticle::ClearProperties() { ClearContainers(); }

// Not virtual, so assignment can call it without running a derived class's ClearProperties. It may
// free the store, so references into store_ must not be used afterwards.
void iBaseParticle::ClearContainers() {
  if (!store_) return;
  store_->states.clear();
  store_->scalars.clear();
  store_->vectors.clear();
  ReleaseStoreIfEmpty();
}

// ---- scalars ----

double iBaseParticle::GetScalar(double def, const std::int32_t& id, const BaseObject* owner) const {
  const ScalarEntries& scalars = GetScalars();
  if (scalars.empty()) return def;
  // Below 75 the owner argument has no effect. From 75 up it selects the entry, and a null owner
  // takes the oldest one.
  const PropertyEntry<double>* e = id < kFirstCustom ? FindExact(scalars, id) : FindCustom(scalars, id, owner);
  return e ? e->value : def;
}

bool iBaseParticle::SetScalarIfPresent(const double& value, const std::int32_t& id, const BaseObject* owner) {
  // Passing this test also proves store_ is set, because without a store GetScalars returns the
  // shared empty container. The other setters use the same guard before touching store_.
  if (GetScalars().empty()) return false;
  if (id >= kFirstCustom) return AddCustomScalar(id, value, owner, false);
  PropertyEntry<double>* e = FindExact(store_->scalars, id);
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetScalar(const double& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  // Matching looks at the id and, for custom ids, the owner; the scene is only recorded on
  // insertion. For id 75, setting 2.0 for node A and 3.0 for node B makes two entries; setting 4.0
  // for A again overwrites A's entry, giving 4.0 and 3.0.
  if (!SetScalarIfPresent(value, id, owner)) Store().scalars.Insert(id, value, OwnerIndex(owner, scene));
  return true;
}

bool iBaseParticle::SetScalarByValue(double value, const std::int32_t& id, const BaseObject* owner) {
  return SetScalarIfPresent(value, id, owner);
}

// Leaves out untouched when nothing matches.
bool iBaseParticle::GetCustomScalar(const std::int32_t& id, double& out, const BaseObject* owner) const {
  const PropertyEntry<double>* e = FindCustom(GetScalars(), id, owner);
  if (!e) return false;
  out = e->value;
  return true;
}

bool iBaseParticle::AddCustomScalar(const std::int32_t& id, const double& value, const BaseObject* owner, bool add) {
  if (GetScalars().empty()) return false;
  PropertyEntry<double>* e = FindCustom(store_->scalars, id, owner);
  if (!e) return false;
  e->value = add ? e->value + value : value;
  return true;
}

bool iBaseParticle::SetOrAddScalar(const std::int32_t& id, const double& value, bool add) {
  if (GetScalars().empty()) return false;
  // For a custom id this picks the oldest entry, whoever owns it.
  PropertyEntry<double>* e = FindExact(store_->scalars, id);
  if (!e) return false;
  e->value = add ? e->value + value : value;
  return true;
}

// ---- vectors ----

bool iBaseParticle::GetVectorIfPresent(const std::int32_t& id, Vec3D<double>& out, const BaseObject* owner) const {
  // Velocity and position are answered before the container is looked at, so they are found even
  // on a particle without a store.
  if (id == kVelocity) {
    out = GetVelocity();
    return true;
  }
  if (id == kPosition) {
    out = GetPosition();
    return true;
  }
  const VectorEntries& vectors = GetVectors();
  if (vectors.empty()) return false;
  const PropertyEntry<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) e = FindCustom(vectors, id, owner);
  else if (IsVectorId(id)) e = FindExact(vectors, id);
  if (!e) return false;
  out = e->value;
  return true;
}

Vec3D<double>& iBaseParticle::GetVector(Vec3D<double>& out, const Vec3D<double>& def, const std::int32_t& id,
                                        const BaseObject* owner) const {
  if (!GetVectorIfPresent(id, out, owner)) out = def;
  return out;
}

void iBaseParticle::GetVectorInto(Vec3D<double>& out, const Vec3D<double>& def, const std::int32_t& id,
                                  const BaseObject* owner) const {
  GetVector(out, def, id, owner);
}

bool iBaseParticle::SetVectorIfPresent(const Vec3D<double>& value, const std::int32_t& id, const BaseObject* owner) {
  // This test comes before the velocity and position cases, so both setters are reached only when
  // some vector entry exists.
  if (GetVectors().empty()) return false;
  PropertyEntry<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) {
    e = FindCustom(store_->vectors, id, owner);
  } else if (IsVectorId(id)) {
    if (id == kVelocity) {
      SetVelocity(value);
      return true;
    }
    if (id == kPosition) {
      SetPosition(value);
      return true;
    }
    e = FindExact(store_->vectors, id);
  }
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetVector(const Vec3D<double>& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  if (id < kFirstVector) return false;
  // Velocity and position are handled here rather than left to SetVectorIfPresent, which refuses
  // them while there are no vector entries. They would otherwise reach the insertion below and
  // become container entries.
  if (id == kVelocity) {
    SetVelocity(value);
    return true;
  }
  if (id == kPosition) {
    SetPosition(value);
    return true;
  }
  if (SetVectorIfPresent(value, id, owner)) return true;
  // State-range ids may land here too; they keep one entry per id like every id below 75.
  if (id < kFirstCustom && store_) {
    if (PropertyEntry<Vec3D<double>>* e = FindExact(store_->vectors, id)) {
      e->value = value;
      return true;
    }
  }
  Store().vectors.Insert(id, value, OwnerIndex(owner, scene));
  return true;
}

// Adds component by component to an existing value and never inserts. As in SetVectorIfPresent, a
// particle with no vector entries gets false, and its velocity or position stays unchanged.
bool iBaseParticle::AddVector(const Vec3D<double>& value, const std::int32_t& id, const BaseObject* owner) {
  if (GetVectors().empty()) return false;
  PropertyEntry<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) {
    e = FindCustom(store_->vectors, id, owner);
  } else if (IsVectorId(id)) {
    if (id == kVelocity) {
      SetVelocity(Sum(GetVelocity(), value));
      return true;
    }
    if (id == kPosition) {
      SetPosition(Sum(GetPosition(), value));
      return true;
    }
    e = FindExact(store_->vectors, id);
  }
  if (!e) return false;
  e->value = Sum(e->value, value);
  return true;
}

// ---- states ----

bool iBaseParticle::GetStateIfPresent(const std::int32_t& id, bool& out, const BaseObject* owner) const {
  const StateEntries& states = GetStates();
  // Ids below 50 are refused even if the state container holds such an entry.
  if (states.empty() || id < kFirstState) return false;
  const PropertyEntry<bool>* e = id < kFirstCustom ? FindExact(states, id) : FindCustom(states, id, owner);
  if (!e) return false;
  out = e->value;
  return true;
}

bool iBaseParticle::GetState(bool def, const std::int32_t& id, const BaseObject* owner) const {
  bool out = def;
  return GetStateIfPresent(id, out, owner) ? out : def;
}

bool iBaseParticle::SetStateIfPresent(const bool& value, const std::int32_t& id, const BaseObject* owner) {
  if (GetStates().empty() || id < kFirstState) return false;
  PropertyEntry<bool>* e = id < kFirstCustom ? FindExact(store_->states, id) : FindCustom(store_->states, id, owner);
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetState(const bool& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  // Refusing here matters because SetStateIfPresent answers false both for a bad id and for a
  // missing entry, and the next line takes false as a reason to insert.
  if (id < kFirstState) return false;
  if (!SetStateIfPresent(value, id, owner)) Store().states.Insert(id, value, OwnerIndex(owner, scene));
  return true;
}

// ---- tests and removal ----

bool iBaseParticle::HasProperty(const std::int32_t& id, const BaseObject* owner) const {
  // For custom ids an entry in one container is enough, since such an id does not tell which kind
  // of value it holds.
  if (id >= kFirstCustom)
    return FindCustom(GetScalars(), id, owner) || FindCustom(GetVectors(), id, owner) ||
           FindCustom(GetStates(), id, owner);
  if (id == kVelocity || id == kPosition) return true;
  // A scalar id with no scalar entry is not yet answered: it falls through to the vector and state
  // containers at the end. Ids 50 to 74 are looked up among the states alone.
  if (id < kFirstVector && GetScalars().count(id)) return true;
  if (id >= kFirstState) return GetStates().count(id) > 0;
  return GetVectors().count(id) > 0 || GetStates().count(id) > 0;
}

void iBaseParticle::RemoveProperty(const std::int32_t& id, const BaseObject* owner) {
  if (!store_ || id == kVelocity || id == kPosition) return;
  PropertyStore& s = *store_;
  if (id >= kFirstCustom) {
    // The chain stops at the first container that removed something. If an owner has id 80 as both
    // a scalar and a vector, the first call removes the scalar and a second call the vector.
    if (!RemoveCustom(s.scalars, id, owner) && !RemoveCustom(s.vectors, id, owner)) RemoveCustom(s.states, id, owner);
  } else if (!RemoveExact(s.scalars, id) && !RemoveExact(s.vectors, id)) {
    RemoveExact(s.states, id);
  }
  // Must come last: it can destroy the store that s refers to.
  ReleaseStoreIfEmpty();
}

void iBaseParticle::AssignPropertiesFrom(const iBaseParticleData& data) {
  // Empty data clears the containers instead of calling Store(), so a particle without properties
  // does not gain a store.
  if (data.states.empty() && data.scalars.empty() && data.vectors.empty()) {
    ClearContainers();
    return;
  }
  PropertyStore& s = Store();
  s.states = data.states;
  s.scalars = data.scalars;
  s.vectors = data.vectors;
}

// Replaces all three containers of the record; those the particle does not have become empty, so
// no earlier values remain in it.
void iBaseParticle::StorePropertiesTo(iBaseParticleData& data) const {
  data.states = GetStates();
  data.scalars = GetScalars();
  data.vectors = GetVectors();
}

// ---- popup vocabulary ----

const std::vector<ParticlePropertyPopupEntry>& ParticlePropertyPopupEntries() {
  // Built once, on the first call. The order carries meaning: BuildVectorPropertyPopup finds the
  // vector entries by counting the separators, so adding, moving or removing one changes that
  // popup as well.
  static const std::vector<ParticlePropertyPopupEntry> entries = {
      {1300037, "PP::Scalar"},          {1300038, "PP::Vector"},           {13000391, "PP::State"},
      {0, ""},                          {1300043, "PP::Age"},              {1300044, "PP::Radius"},
      {1300045, "PP::Density"},         {1300046, "PP::Viscosity"},        {1300047, "PP::Pressure"},
      {1300048, "PP::Temperature"},     {1300049, "PP::Fire"},             {1300050, "PP::Fuel"},
      {1300117, "PP::Anisotropy"},      {1300118, "PP::Curvature"},        {1300130, "Property::Mass"},
      {0, ""},                          {1300051, "PP::Color"},            {1300132, "Property::Position"},
      {1300094, "PP::Old Position"},    {1300095, "PP::Velocity"},         {1300096, "PP::Vorticity"},
      {1300097, "PP::Ballistic Force"}, {1300119, "PP::Normal"},           {1300120, "PP::UV"},
  };
  return entries;
}

bool BuildParticlePropertyPopup(TolumScene* scene, std::vector<iBase*>& objects,
                                std::vector<ParticlePropertyPopupEntry>& entries) {
  if (!scene) return false;
  // Null and disabled objects are skipped. Both output lists are appended to, not cleared, so a
  // caller that reuses them must empty them first.
  for (const auto& [host, obj] : scene->GetContainer(kCategoryParticle))
    if (obj && obj->IsEnabledState() && obj->GetTypeId() != kTypeParticleGroup) objects.push_back(obj);
  const auto& table = ParticlePropertyPopupEntries();
  entries.insert(entries.end(), table.begin(), table.end());
  return true;
}

bool BuildVectorPropertyPopup(TolumScene* scene, std::vector<iBase*>& objects,
                              std::vector<ParticlePropertyPopupEntry>& entries) {
  if (!scene) return false;
  for (const auto& [host, obj] : scene->GetContainer(kCategoryParticle))
    if (obj && obj->IsEnabledState() && obj->HasDataFlag(kDataBitVector)) objects.push_back(obj);
  // The shortened table is derived once from the full list, so vector entries added at its end
  // show up here too.
  static const std::vector<ParticlePropertyPopupEntry> table = [] {
    // "PP::Vector", then the entries after the second separator of the full list.
    const auto& all = ParticlePropertyPopupEntries();
    std::vector<ParticlePropertyPopupEntry> t{{1300038, "PP::Vector"}};
    int separators = 0;
    // The second separator raises the count to 2 and is itself copied; everything after it follows
    // through the first test. With the present list that gives "PP::Vector", one separator and
    // eight entries, ten in all.
    for (const ParticlePropertyPopupEntry& e : all)
      if (separators == 2 || (e.id == 0 && ++separators == 2)) t.push_back(e);
    return t;
  }();
  entries.insert(entries.end(), table.begin(), table.end());
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
