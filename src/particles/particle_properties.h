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

#include <cstdint>
#include <map>
#include <vector>

#include "core/vec3d.h"
#include "host/host.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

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

using ScalarEntries = std::multimap<std::int32_t, Property<double>>;
using VectorEntries = std::multimap<std::int32_t, Property<Vec3D<double>>>;
using StateEntries = std::multimap<std::int32_t, Property<bool>>;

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

class iBaseParticle {
 public:
  iBaseParticle() = default;
  explicit iBaseParticle(const ScalarEntries& scalars);
  explicit iBaseParticle(const VectorEntries& vectors);
  iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors);
  iBaseParticle(const ScalarEntries& scalars, const VectorEntries& vectors, const StateEntries& states);
  iBaseParticle(const iBaseParticle& other) = default;
  iBaseParticle(iBaseParticle&& other) noexcept = default;
  iBaseParticle& operator=(const iBaseParticle& other);

  virtual ~iBaseParticle() = default;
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

  const StateEntries& GetStates() const { return states_; }
  const ScalarEntries& GetScalars() const { return scalars_; }
  const VectorEntries& GetVectors() const { return vectors_; }
  bool HasNoProperties() const { return states_.empty() && scalars_.empty() && vectors_.empty(); }

 protected:
  StateEntries states_;
  ScalarEntries scalars_;
  VectorEntries vectors_;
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

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
