#include "emitters/particle_source_readers.h"

#include "core/grid_space.h"
#include "core/scene.h"
#include "geometry/mesh_import.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Info bits of point and polygon objects.
constexpr LONG kInfoPointObject = 0x800;
constexpr LONG kInfoPolygonObject = 0x1000;

bool IsPointSource(const BaseObject* source) {
  // Our host files point and polygon objects by type rather than by info bits; either marks one.
  return (source->GetInfo() & (OBJECT_GENERATOR | kInfoPointObject | kInfoPolygonObject)) != 0 ||
         source->IsInstanceOf(Opoint);
}

}  // namespace

Vec3D<double> SourceScale(const ParticleGroup& group) {
  const GridSpace* domain = group.GetSceneSettings();
  return domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
}

bool ReadParticlesFromObjectPoints(BaseObject* source, const LONG& particleType, ParticleGroup& group, bool scale) {
  if (!source || !IsPointSource(source)) return false;
  BaseObject* state = CurrentStateToObject(source, GetActiveDocument());
  if (!state) return false;
  const auto* points = dynamic_cast<const PointObject*>(state);
  if (!points || points->GetPointCount() < 1 || !points->GetPointR()) {
    BaseObject::Free(state);
    return false;
  }
  const Matrix mg = state->GetMg();
  const Vec3D<double> factor = scale ? SourceScale(group) : Vec3D<double>{1.0, 1.0, 1.0};
  ParticleFactory* factory = group.GetFactory(particleType);
  BaseParticleData record;  // flags 0x1003, zero velocity, no properties
  for (LONG i = 0; i < points->GetPointCount(); ++i) {
    const Vector p = mg * points->GetPointR()[i];
    record.position = Mul(Vec3D<double>{p.x, p.y, p.z}, factor);
    if (!factory || !factory->Emit(record, 0)) break;
  }
  BaseObject::Free(state);
  return true;
}

bool ReadParticlesFromSource(BaseDocument*, double, BaseObject* source, const LONG& particleType, ParticleGroup& group,
                             bool scale, BaseThread*) {
  // Of the readers only the object points are built; the others would answer false here.
  if (!ReadParticlesFromObjectPoints(source, particleType, group, scale)) return false;
  return TolumScene::CountGroupParticles(&group) > 0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
