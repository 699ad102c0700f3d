// @brief The property record of one mesh vertex (`MeshProperty`): a particle property record, so
// that code written for particles (lookup by id and name, GetVector/SetVector ...) works on mesh
// vertices unchanged.
//
// The record keeps one vector of its own, which both the velocity and the position accessors
// read; only the velocity setter writes it:
//
//   MeshProperty p;
//   p.SetVelocity(v);                  // GetVelocity() == GetPosition() == v
//   p.SetPosition(x);                  // ignored
//   p.SetVector(n, ParticlePropertyId::Normal);
//
// Every constructor, the copy constructor included, starts the vector at (0, 0, 0); assignment
// copies it.
#pragma once

#include "particles/particle_properties.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class MeshProperty : public iBaseParticle {
 public:
  MeshProperty() = default;
  explicit MeshProperty(const ScalarEntries& scalars) : iBaseParticle(scalars) {}
  explicit MeshProperty(const VectorEntries& vectors) : iBaseParticle(vectors) {}
  MeshProperty(const ScalarEntries& scalars, const VectorEntries& vectors) : iBaseParticle(scalars, vectors) {}
  MeshProperty(const ScalarEntries& scalars, const VectorEntries& vectors, const StateEntries& states)
      : iBaseParticle(scalars, vectors, states) {}
  // The property maps only: a copied vertex has not moved yet.
  MeshProperty(const MeshProperty& other) : iBaseParticle(other) {}
  MeshProperty(MeshProperty&& other) noexcept : iBaseParticle(std::move(other)) {}
  MeshProperty& operator=(const MeshProperty& other);
  MeshProperty& operator=(MeshProperty&& other) noexcept;
  ~MeshProperty() override = default;

  const Vec3D<double>& GetVelocity() const override { return value_; }
  void SetVelocity(const Vec3D<double>& v) override { value_ = v; }
  const Vec3D<double>& GetPosition() const override { return value_; }
  void SetPosition(const Vec3D<double>&) override {}

 private:
  Vec3D<double> value_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
