#include "particles/particle_properties.h"

#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kFirstVector = 25;
constexpr std::int32_t kFirstState = 50;
constexpr std::int32_t kFirstCustom = 75;
constexpr std::int32_t kVelocity = ParticlePropertyId::Velocity;
constexpr std::int32_t kPosition = ParticlePropertyId::Position;

bool IsVectorId(std::int32_t id) { return id >= kFirstVector && id < kFirstState; }

template <class Map>
auto* FindExact(Map& m, std::int32_t id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// The first entry of the id, of that owner when one is given; entries of one id keep their
// insertion order.
template <class Map>
auto* FindCustom(Map& m, std::int32_t id, const BaseObject* owner) {
  auto [it, end] = m.equal_range(id);
  for (; it != end; ++it)
    if (!owner || it->second.GetOwner() == owner) return &it->second;
  return static_cast<decltype(&it->second)>(nullptr);
}

template <class Map>
bool RemoveCustom(Map& m, std::int32_t id, const BaseObject* owner) {
  if (!owner) return m.erase(id) > 0;
  auto [it, end] = m.equal_range(id);
  for (; it != end; ++it) {
    if (it->second.GetOwner() != owner) continue;
    m.erase(it);
    return true;
  }
  return false;
}

template <class Map, class T>
void Insert(Map& m, std::int32_t id, const T& value, BaseObject* owner, TolumScene* scene) {
  m.emplace(id, typename Map::mapped_type(id, value, owner, scene));
}

Vec3D<double> Sum(const Vec3D<double>& a, const Vec3D<double>& b) { return Vec3D<double>(a.x + b.x, a.y + b.y, a.z + b.z); }

}  // namespace

iBaseParticle::iBaseParticle(const ScalarEntries& scalars) : scalars_(scalars) {}
iBaseParticle::iBaseParticle(const VectorEntries& vectors) : vectors_(vectors) {}
iBaseParticle::iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors)
    : scalars_(scalars), vectors_(vectors) {}
iBaseParticle::iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors, const StateEntries& states)
    : states_(states), scalars_(scalars), vectors_(vectors) {}

iBaseParticle& iBaseParticle::operator=(const iBaseParticle& other) {
  if (this == &other) return *this;
  states_ = other.states_;
  scalars_ = other.scalars_;
  vectors_ = other.vectors_;
  return *this;
}

void iBaseParticle::ClearProperties() {
  states_.clear();
  scalars_.clear();
  vectors_.clear();
}

// ---- scalars ----

double iBaseParticle::GetScalar(double def, const std::int32_t& id, const BaseObject* owner) const {
  if (scalars_.empty()) return def;
  const Property<double>* e = id < kFirstCustom ? FindExact(scalars_, id) : FindCustom(scalars_, id, owner);
  return e ? e->value : def;
}

bool iBaseParticle::SetScalarIfPresent(const double& value, const std::int32_t& id, const BaseObject* owner) {
  if (scalars_.empty()) return false;
  if (id >= kFirstCustom) return AddCustomScalar(id, value, owner, false);
  Property<double>* e = FindExact(scalars_, id);
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetScalar(const double& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  if (!SetScalarIfPresent(value, id, owner)) Insert(scalars_, id, value, owner, scene);
  return true;
}

bool iBaseParticle::SetScalarByValue(double value, const std::int32_t& id, const BaseObject* owner) {
  return SetScalarIfPresent(value, id, owner);
}

bool iBaseParticle::GetCustomScalar(const std::int32_t& id, double& out, const BaseObject* owner) const {
  if (scalars_.empty()) return false;
  const Property<double>* e = FindCustom(scalars_, id, owner);
  if (!e) return false;
  out = e->value;
  return true;
}

bool iBaseParticle::AddCustomScalar(const std::int32_t& id, const double& value, const BaseObject* owner, bool add) {
  if (scalars_.empty()) return false;
  Property<double>* e = FindCustom(scalars_, id, owner);
  if (!e) return false;
  e->value = add ? e->value + value : value;
  return true;
}

bool iBaseParticle::SetOrAddScalar(const std::int32_t& id, const double& value, bool add) {
  if (scalars_.empty()) return false;
  Property<double>* e = FindExact(scalars_, id);
  if (!e) return false;
  e->value = add ? e->value + value : value;
  return true;
}

// ---- vectors ----

bool iBaseParticle::GetVectorIfPresent(const std::int32_t& id, Vec3D<double>& out, const BaseObject* owner) const {
  if (id == kVelocity) {
    out = GetVelocity();
    return true;
  }
  if (id == kPosition) {
    out = GetPosition();
    return true;
  }
  if (vectors_.empty()) return false;
  const Property<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) e = FindCustom(vectors_, id, owner);
  else if (IsVectorId(id)) e = FindExact(vectors_, id);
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
  if (vectors_.empty()) return false;
  Property<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) {
    e = FindCustom(vectors_, id, owner);
  } else if (IsVectorId(id)) {
    if (id == kVelocity) {
      SetVelocity(value);
      return true;
    }
    if (id == kPosition) {
      SetPosition(value);
      return true;
    }
    e = FindExact(vectors_, id);
  }
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetVector(const Vec3D<double>& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  if (id < kFirstVector) return false;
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
  if (id < kFirstCustom) {
    if (Property<Vec3D<double>>* e = FindExact(vectors_, id)) {
      e->value = value;
      return true;
    }
  }
  Insert(vectors_, id, value, owner, scene);
  return true;
}

bool iBaseParticle::AddVector(const Vec3D<double>& value, const std::int32_t& id, const BaseObject* owner) {
  if (vectors_.empty()) return false;
  Property<Vec3D<double>>* e = nullptr;
  if (id >= kFirstCustom) {
    e = FindCustom(vectors_, id, owner);
  } else if (IsVectorId(id)) {
    if (id == kVelocity) {
      SetVelocity(Sum(GetVelocity(), value));
      return true;
    }
    if (id == kPosition) {
      SetPosition(Sum(GetPosition(), value));
      return true;
    }
    e = FindExact(vectors_, id);
  }
  if (!e) return false;
  e->value = Sum(e->value, value);
  return true;
}

// ---- states ----

bool iBaseParticle::GetStateIfPresent(const std::int32_t& id, bool& out, const BaseObject* owner) const {
  if (states_.empty() || id < kFirstState) return false;
  const Property<bool>* e = id < kFirstCustom ? FindExact(states_, id) : FindCustom(states_, id, owner);
  if (!e) return false;
  out = e->value;
  return true;
}

bool iBaseParticle::GetState(bool def, const std::int32_t& id, const BaseObject* owner) const {
  bool out = def;
  return GetStateIfPresent(id, out, owner) ? out : def;
}

bool iBaseParticle::SetStateIfPresent(const bool& value, const std::int32_t& id, const BaseObject* owner) {
  if (states_.empty() || id < kFirstState) return false;
  Property<bool>* e = id < kFirstCustom ? FindExact(states_, id) : FindCustom(states_, id, owner);
  if (!e) return false;
  e->value = value;
  return true;
}

bool iBaseParticle::SetState(const bool& value, const std::int32_t& id, BaseObject* owner, TolumScene* scene) {
  if (id < kFirstState) return false;
  if (!SetStateIfPresent(value, id, owner)) Insert(states_, id, value, owner, scene);
  return true;
}

// ---- tests and removal ----

bool iBaseParticle::HasProperty(const std::int32_t& id, const BaseObject* owner) const {
  if (id >= kFirstCustom)
    return FindCustom(scalars_, id, owner) || FindCustom(vectors_, id, owner) || FindCustom(states_, id, owner);
  if (id == kVelocity || id == kPosition) return true;
  if (id < kFirstVector && scalars_.count(id)) return true;
  if (id >= kFirstState) return states_.count(id) > 0;
  return vectors_.count(id) > 0 || states_.count(id) > 0;
}

void iBaseParticle::RemoveProperty(const std::int32_t& id, const BaseObject* owner) {
  if (id >= kFirstCustom) {
    if (RemoveCustom(scalars_, id, owner)) return;
    if (RemoveCustom(vectors_, id, owner)) return;
    RemoveCustom(states_, id, owner);
    return;
  }
  if (id == kVelocity || id == kPosition) return;
  if (scalars_.erase(id)) return;
  if (vectors_.erase(id)) return;
  states_.erase(id);
}

void iBaseParticle::AssignPropertiesFrom(const iBaseParticleData& data) {
  states_ = data.states;
  scalars_ = data.scalars;
  vectors_ = data.vectors;
}

void iBaseParticle::StorePropertiesTo(iBaseParticleData& data) const {
  data.states = states_;
  data.scalars = scalars_;
  data.vectors = vectors_;
}

// ---- popup vocabulary ----

const std::vector<ParticlePropertyPopupEntry>& ParticlePropertyPopupEntries() {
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
  for (const auto& [host, obj] : scene->GetContainer(kCategoryParticle))
    if (obj && obj->IsEnabledState() && obj->GetTypeId() != kTypeParticleGroup) objects.push_back(obj);
  const auto& table = ParticlePropertyPopupEntries();
  entries.insert(entries.end(), table.begin(), table.end());
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
