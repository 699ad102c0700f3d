// @brief Particle property values as engine objects: `Property<T>` is both an entry of a
// particle's property containers and the engine object of a property node ("PP::Scalar",
// "PP::Vector", "PP::State"), found by emitters and operators through the scene's lookups.
//
//   Property<double> radius(node, scene);  // id 75, value 0 until its parameters are read
//   radius.ReadParameters(0);              // id from 2001, value from 1000 (radii in voxels)
//
// As an entry, the `iBase` part names the node that defined a custom property (its owner).
#pragma once

#include <cstdint>

#include "core/engine_base.h"
#include "core/vec3d.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class iProperty : public iBase {
 public:
  static constexpr LONG kParamPropertyId = 2001;
  static constexpr LONG kParamValue = 1000;

  iProperty(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  iProperty(const iProperty& other) = default;
  iProperty& operator=(const iProperty& other) = default;
  ~iProperty() override = default;

  int GetTypeId() const override { return kTypeProperty; }
  int GetCategory() const override { return kCategoryParticle; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x400; }
  // The base reading, then the property id from 2001 (75 when absent). A property whose host
  // object is gone keeps its id and value.
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return CloneAs(*this); }

  // The node that defined the entry (compared by identity only) and its name at that time.
  BaseObject* GetOwner() const { return handle_.GetObject(); }
  const String& GetOwnerName() const { return name_; }

  std::int32_t propertyId = 75;
};

template <class T>
class Property : public iProperty {
 public:
  Property(BaseObject* host, TolumScene* scene) : iProperty(host, scene) {}
  // An entry of a particle's containers.
  Property(std::int32_t id, const T& v, BaseObject* owner, TolumScene* scene) : iProperty(owner, scene), value(v) {
    propertyId = id;
  }
  Property(const Property& other) = default;
  Property& operator=(const Property& other) = default;

  void GetDataFlags(ULONG& mask) const override;
  bool ReadParameters(int flags) override;
  iBase* Clone() const override { return CloneAs(*this); }

  T value{};
};

template <>
void Property<double>::GetDataFlags(ULONG& mask) const;
template <>
void Property<int>::GetDataFlags(ULONG& mask) const;
template <>
void Property<Vec3D<double>>::GetDataFlags(ULONG& mask) const;
template <>
void Property<bool>::GetDataFlags(ULONG& mask) const;
template <>
bool Property<double>::ReadParameters(int flags);
template <>
bool Property<int>::ReadParameters(int flags);
template <>
bool Property<Vec3D<double>>::ReadParameters(int flags);
template <>
bool Property<bool>::ReadParameters(int flags);

// The value of an integer property node: parameter 1000 (1.0 when absent) truncated toward zero;
// a radius (id 0) counts voxels of the scene's domain, so it becomes floor((value + 0.5) x the
// domain's cell size along x). The unit voxel applies while no domain is placed.
void ReadIntegerPropertyValue(Property<int>& property, int& value);

// True for the host objects of the scalar (vector) particle property nodes.
Bool IsScalarPropertyObject(const BaseList2D* op);
Bool IsVectorPropertyObject(const BaseList2D* op);

extern template class Property<double>;
extern template class Property<int>;
extern template class Property<Vec3D<double>>;
extern template class Property<bool>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
