// Per-particle property values addressed by numeric property id (`iBaseParticle`).
//
// Ids 0-24 are scalars, 25-49 vectors, 50-74 states and 75 and up custom values, which may hold one
// entry per owner (the property node that defined them). Velocity (37) and position (40) live in
// the particle record itself. Every operation answers absence with false or the caller's default.
//
//   p.SetScalar(0.5, ParticlePropertyId::Radius);
//   double r = p.GetScalar(1.0, ParticlePropertyId::Radius);
//   p.SetScalar(2.0, 75, scalarNode, scene);  // custom, told apart by owner
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"
#include "particles/compact_list.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumParticle;

// Named property ids; ids are plain 32-bit integers, so the names convert to int.
struct ParticlePropertyId {
  enum : std::int32_t {
  Radius = 0,
  Birth = 1,
  Age = 2,
  Density = 3,
  Viscosity = 4,
  Pressure = 5,
  Temperature = 6,
  Fire = 7,
  Fuel = 8,
  Mass = 9,
  Anisotropy = 12,
  Curvature = 13,
  Color = 25,
  AxisX = 30,
  AxisY = 31,
  AxisZ = 32,
  Normal = 34,
  OldPosition = 36,
  Velocity = 37,
  Vorticity = 38,
  BallisticForce = 39,
  Position = 40,
  OldPositionFrame = 41,
  UV = 45,
  FirstCustom = 75,
  };
};

// Who made an entry: the owner node (compared by identity only), its name when the entry was made
// and the scene. Every entry of one owner, name and scene refers to one shared descriptor, so an
// entry costs its id, a descriptor index and its value.
struct PropertyOwner {
  BaseObject* owner = nullptr;
  String name;
  TolumScene* scene = nullptr;
};

// The descriptor index of (owner, name, scene); 0 is no owner, no name and no scene. Equal triples
// give the same index; a descriptor never changes once made. Throws std::bad_alloc.
std::uint32_t InternPropertyOwner(BaseObject* owner, const String& name, TolumScene* scene);
// The descriptor of an index handed out by InternPropertyOwner. Safe from any thread.
const PropertyOwner& GetPropertyOwner(std::uint32_t index);

// One value of a particle's containers.
template <class T>
struct PropertyEntry {
  std::int32_t propertyId = 0;
  std::uint32_t ownerIndex = 0;
  T value{};

  BaseObject* GetOwner() const { return GetPropertyOwner(ownerIndex).owner; }
  const String& GetOwnerName() const { return GetPropertyOwner(ownerIndex).name; }
  TolumScene* GetScene() const { return GetPropertyOwner(ownerIndex).scene; }
};

// The entries of one kind, sorted by ascending id; entries of one id keep their insertion order. It
// iterates like an ordered multimap from id to entry (`for (const auto& [id, e] : entries)`,
// `find(id)->second.value`) and holds one pooled block, none while empty. A reference to an entry
// stays valid until the container changes.
template <class T>
class PropertyEntries {
 public:
  using Entry = PropertyEntry<T>;

  template <class E>
  struct Item {
    const std::int32_t& first;
    E& second;
  };
  template <class E>
  class Iterator {
   public:
    struct Arrow {
      Item<E> item;
      const Item<E>* operator->() const { return &item; }
    };
    Iterator() = default;
    explicit Iterator(E* at) : at_(at) {}
    Item<E> operator*() const { return {at_->propertyId, *at_}; }
    Arrow operator->() const { return Arrow{**this}; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) { return Iterator(at_++); }
    bool operator==(const Iterator& o) const { return at_ == o.at_; }
    E* get() const { return at_; }

   private:
    E* at_ = nullptr;
  };
  using iterator = Iterator<Entry>;
  using const_iterator = Iterator<const Entry>;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  iterator begin() { return iterator(items_.begin()); }
  iterator end() { return iterator(items_.end()); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  std::size_t count(std::int32_t id) const {
    auto [first, last] = Range(id);
    return std::size_t(last - first);
  }
  // The first entry of the id.
  iterator find(std::int32_t id) {
    auto [first, last] = Range(id);
    return first == last ? end() : iterator(first);
  }
  const_iterator find(std::int32_t id) const {
    auto [first, last] = Range(id);
    return first == last ? end() : const_iterator(first);
  }
  // An entry made from a property object's owner, name and scene, after the entries of its id.
  iterator emplace(std::int32_t id, const Property<T>& p) {
    return iterator(Insert(id, p.value, InternPropertyOwner(p.GetOwner(), p.GetOwnerName(), p.GetScene())));
  }
  void clear() { items_.clear(); }

  // The entries of one id, as a range of the sorted array.
  std::pair<Entry*, Entry*> Range(std::int32_t id) {
    auto [first, last] = std::as_const(*this).Range(id);
    return {const_cast<Entry*>(first), const_cast<Entry*>(last)};
  }
  std::pair<const Entry*, const Entry*> Range(std::int32_t id) const {
    const Entry* first = std::lower_bound(items_.begin(), items_.end(), id,
                                          [](const Entry& e, std::int32_t k) { return e.propertyId < k; });
    const Entry* last = first;
    while (last != items_.end() && last->propertyId == id) ++last;
    return {first, last};
  }
  // A new entry after the entries of its id. Throws std::bad_alloc.
  Entry* Insert(std::int32_t id, const T& value, std::uint32_t ownerIndex) {
    Entry* at = Range(id).second;
    return items_.insert(at, Entry{id, ownerIndex, value});
  }
  void Erase(Entry* first, Entry* last) { items_.erase(first, last); }
  std::size_t HeldBytes() const { return items_.HeldBytes(); }

 private:
  CompactList<Entry> items_;
};

using ScalarEntries = PropertyEntries<double>;
using VectorEntries = PropertyEntries<Vec3D<double>>;

// The vector properties every step writes afresh before anything reads them, so none carries into
// the next frame: 27, the mass-free advection's position before the step, which only the weak
// springs read after setting it; 35, the surface tension's normal, set on every particle in its
// first pass. A property node's entry of either id is its own and carries.
inline bool IsRebuiltEveryStep(const PropertyEntry<Vec3D<double>>& e) {
  return e.ownerIndex == 0 && (e.propertyId == 27 || e.propertyId == 35);
}
using StateEntries = PropertyEntries<bool>;
using ReferenceList = CompactList<TolumParticle*>;

// The property part of an emission record: the same three containers as a particle.
struct iBaseParticleData {
  iBaseParticleData() = default;
  iBaseParticleData(const iBaseParticleData&) = default;
  iBaseParticleData& operator=(const iBaseParticleData&) = default;
  virtual ~iBaseParticleData() = default;

  StateEntries states;
  ScalarEntries scalars;
  VectorEntries vectors;
};

// What a record holds beyond its fixed fields, made with its first entry or reference: the three
// containers, and the references of a particle (`TolumParticle::References`).
struct PropertyStore {
  StateEntries states;
  ScalarEntries scalars;
  VectorEntries vectors;
  ReferenceList references;

  bool IsEmpty() const { return states.empty() && scalars.empty() && vectors.empty() && references.empty(); }
};

class iBaseParticle {
 public:
  iBaseParticle() = default;
  explicit iBaseParticle(const ScalarEntries& scalars);
  explicit iBaseParticle(const VectorEntries& vectors);
  iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors);
  iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors, const StateEntries& states);
  // The three containers; references are the particle's to copy.
  iBaseParticle(const iBaseParticle& other);
  // Takes the store over.
  iBaseParticle(iBaseParticle&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  iBaseParticle& operator=(const iBaseParticle& other);

  virtual ~iBaseParticle();
  virtual const Vec3D<double>& GetVelocity() const = 0;
  virtual void SetVelocity(const Vec3D<double>& v) = 0;
  virtual const Vec3D<double>& GetPosition() const = 0;
  virtual void SetPosition(const Vec3D<double>& p) = 0;
  // Empties the three containers.
  virtual void ClearProperties();

  // Scalars: every id below 75 is looked up exactly in the scalar entries.
  double GetScalar(double def, const std::int32_t& id, const BaseObject* owner = nullptr) const;
  bool SetScalarIfPresent(const double& value, const std::int32_t& id, const BaseObject* owner = nullptr);
  // Overwrites or inserts; always true.
  bool SetScalar(const double& value, const std::int32_t& id, BaseObject* owner = nullptr, TolumScene* scene = nullptr);
  bool SetScalarByValue(double value, const std::int32_t& id, const BaseObject* owner = nullptr);
  bool GetCustomScalar(const std::int32_t& id, double& out, const BaseObject* owner = nullptr) const;
  // Sets (add false) or increases (add true) the custom entry; false when there is none.
  bool AddCustomScalar(const std::int32_t& id, const double& value, const BaseObject* owner, bool add);
  // Overwrites or increases the first scalar entry of exactly this id, without custom rules.
  bool SetOrAddScalar(const std::int32_t& id, const double& value, bool add);

  // Vectors: 37 and 40 are the velocity and the position.
  Vec3D<double>& GetVector(Vec3D<double>& out, const Vec3D<double>& def, const std::int32_t& id,
                           const BaseObject* owner = nullptr) const;
  void GetVectorInto(Vec3D<double>& out, const Vec3D<double>& def, const std::int32_t& id,
                     const BaseObject* owner = nullptr) const;
  bool GetVectorIfPresent(const std::int32_t& id, Vec3D<double>& out, const BaseObject* owner = nullptr) const;
  // False for every id, 37 and 40 included, while the particle has no vector entry.
  bool SetVectorIfPresent(const Vec3D<double>& value, const std::int32_t& id, const BaseObject* owner = nullptr);
  // False for ids below 25; otherwise overwrites or inserts and answers true.
  bool SetVector(const Vec3D<double>& value, const std::int32_t& id, BaseObject* owner = nullptr,
                 TolumScene* scene = nullptr);
  bool AddVector(const Vec3D<double>& value, const std::int32_t& id, const BaseObject* owner = nullptr);

  // States: ids 50 and up.
  bool GetState(bool def, const std::int32_t& id, const BaseObject* owner = nullptr) const;
  bool GetStateIfPresent(const std::int32_t& id, bool& out, const BaseObject* owner = nullptr) const;
  bool SetStateIfPresent(const bool& value, const std::int32_t& id, const BaseObject* owner = nullptr);
  bool SetState(const bool& value, const std::int32_t& id, BaseObject* owner = nullptr, TolumScene* scene = nullptr);

  bool HasProperty(const std::int32_t& id, const BaseObject* owner = nullptr) const;
  // Custom ids: with an owner its first entry, without one every entry of the id, from the first
  // container (scalar, vector, state) that holds any. Velocity and position are never removed.
  void RemoveProperty(const std::int32_t& id, const BaseObject* owner = nullptr);

  void AssignPropertiesFrom(const iBaseParticleData& data);
  void StorePropertiesTo(iBaseParticleData& data) const;

  const StateEntries& GetStates() const { return store_ ? store_->states : kNoEntries.states; }
  const ScalarEntries& GetScalars() const { return store_ ? store_->scalars : kNoEntries.scalars; }
  const VectorEntries& GetVectors() const { return store_ ? store_->vectors : kNoEntries.vectors; }
  bool HasNoProperties() const {
    return !store_ || (store_->states.empty() && store_->scalars.empty() && store_->vectors.empty());
  }
  // Bytes of the store and its blocks as the pool counts them; 0 for a record without any.
  std::size_t HeldPropertyBytes() const;

 protected:
  // The store, made when missing. Throws std::bad_alloc.
  PropertyStore& Store();
  // Gives the store back once nothing is left in it.
  void ReleaseStoreIfEmpty();
  // Empties the three containers, whatever the record's own clearing adds.
  void ClearContainers();
  void SwapStores(iBaseParticle& other) noexcept { std::swap(store_, other.store_); }
  const ReferenceList& StoredReferences() const { return store_ ? store_->references : kNoEntries.references; }

 private:
  static const PropertyStore kNoEntries;
  PropertyStore* store_ = nullptr;
};

// One entry of the shared property popup: the host plug-in id of the property node type it stands
// for and its label; id 0 with an empty label separates groups.
struct ParticlePropertyPopupEntry {
  LONG id;
  String label;
};

// The popup entries every property picker offers, in order.
const std::vector<ParticlePropertyPopupEntry>& ParticlePropertyPopupEntries();

// Appends the scene's enabled property objects (category 6 without the particle groups), in
// container order, and the popup entries; false, appending nothing, without a scene.
bool BuildParticlePropertyPopup(TolumScene* scene, std::vector<iBase*>& objects,
                                std::vector<ParticlePropertyPopupEntry>& entries);
// As BuildParticlePropertyPopup for pickers of vector properties: the enabled category-6 objects
// with the vector data kind, and the vector entries ("PP::Vector", a separator, the fixed ones).
bool BuildVectorPropertyPopup(TolumScene* scene, std::vector<iBase*>& objects,
                              std::vector<ParticlePropertyPopupEntry>& entries);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
