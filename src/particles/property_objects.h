// Particle property values as engine objects: `Property<T>` is both an entry of a particle's
// property containers and the engine object of a property node.
//
//   Property<double> radius(node, scene);  // id 75, value 0 until its parameters are read
//   radius.propertyId = ParticlePropertyId::Radius;
#pragma once

#include <cstdint>

#include "core/interface_handler.h"
#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class TolumScene;

class iProperty {
 public:
  iProperty(BaseObject* host, TolumScene* scene);
  iProperty(const iProperty& other);
  iProperty& operator=(const iProperty& other);
  virtual ~iProperty();

  // The host object that defined the entry (identity only), its name when the entry was made, and
  // the scene.
  BaseObject* GetOwner() const { return handler_.GetObject(); }
  const String& GetOwnerName() const { return name_; }
  TolumScene* GetScene() const { return scene_; }

  std::int32_t propertyId = 75;

 private:
  C4D_InterfaceHandler handler_;
  String name_;
  TolumScene* scene_ = nullptr;
};

template <class T>
class Property : public iProperty {
 public:
  Property(BaseObject* host, TolumScene* scene) : iProperty(host, scene) {}
  Property(std::int32_t id, const T& v, BaseObject* owner, TolumScene* scene) : iProperty(owner, scene), value(v) {
    propertyId = id;
  }

  T value{};
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
