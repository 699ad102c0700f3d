/*
 * Turns host objects into particles of one type in a group. A reader first checks that the source
 * is its kind, then gets the host's data, and only then hands positions and velocities to a
 * SourceEmission, which scales them and feeds the type's factory. Further values such as age or
 * mass are set on the particle that comes back. ReadParticlesFromSource chains the readers with
 * the exception of the render one, which needs a VolumeData. Host objects made for a read are
 * freed before the reader returns.
 */
#include "emitters/particle_source_readers.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "core/grid_space.h"
#include "core/scene.h"
#include "geometry/host_lookups.h"
#include "geometry/mesh_import.h"
#include "host/outside_particles.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

using V = Vec3D<double>;
using Id = ParticlePropertyId;

// Most steps a walk of the host's particle system takes: beyond them the walk is broken.
constexpr LONG kMaxSystemWalk = HOST_PARTICLES_MAX;

// One of the three bits is enough. Both the object reader and the render reader use this test, so
// they accept the same kinds of source.
bool IsPointSource(const BaseObject* source) {
  return (source->GetInfo() & (OBJECT_GENERATOR | OBJECT_POINTOBJECT | OBJECT_POLYGONOBJECT)) != 0;
}

V ToV(const Vector& v) { return V{v.x, v.y, v.z}; }

// A zero denominator gives 0 instead of a division by zero; 1/2 gives 0.5.
double Seconds(const BaseTime& t) {
  return t.GetDenominator() == 0 ? 0.0 : double(t.GetNumerator()) / double(t.GetDenominator());
}

// One emission record per call: flags 0x1003, zero velocity, no properties.
struct SourceEmission {
  // The factor is worked out once, so one read uses a single scale throughout. The factory may be
  // null for a type the group lacks; Emit checks for that.
  SourceEmission(ParticleGroup& group, LONG type, bool scale)
      : factory(group.GetFactory(type)), factor(scale ? SourceScale(group) : V{1.0, 1.0, 1.0}) {}

  // Null means that there is no factory or that it made no particle, and callers must test for it
  // before setting properties. The record is reused, but both vectors are overwritten on each
  // call, so nothing carries over from the particle before.
  TolumParticle* Emit(const Vector& position, const Vector& velocity = Vector()) {
    record.position = Mul(ToV(position), factor);
    record.velocity = Mul(ToV(velocity), factor);
    return factory ? factory->Emit(record, 0) : nullptr;
  }
  double Radius(double r) const { return r * factor.x; }

  ParticleFactory* factory;
  V factor;
  BaseParticleData record;
};

const HostParticleSystemLibrary* HostSystem() {
  const auto* lib = static_cast<const HostParticleSystemLibrary*>(HostParticleLibrary);
  // The size is compared before the table pointers are read, because a shorter record would not
  // contain them. A longer record passes.
  if (!lib || lib->size < LONG(sizeof(HostParticleSystemLibrary)) || !lib->system || !lib->group || !lib->iteration)
    return nullptr;
  const HostParticleSystemTable& s = *lib->system;
  // These are the entries the reader calls, so it can use them without further null tests.
  if (!s.Alive || !s.GetPosition || !s.GetVelocity || !s.GetMass || !s.GetRotation || !s.GetSize || !s.GetColor ||
      !s.GetBirth || !s.GetTime || !lib->group->First || !lib->group->End || !lib->iteration->Id ||
      !lib->iteration->Next)
    return nullptr;
  return lib;
}

}  // namespace

Vec3D<double> SourceScale(const ParticleGroup& group) {
  const GridSpace* domain = group.GetSceneSettings();
  return domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0};
}

bool ReadParticlesFromParticleGroupObject(BaseDocument* document, double frameRate, BaseObject* source,
                                          const LONG& particleType, ParticleGroup& group, bool scale) {
  // The presence flag comes first, so the library pointer is not looked at unless the system was
  // found.
  if (!HostParticleSystemPresent || !source || source->GetType() != Ohostparticlegroup) return false;
  BaseSceneHook* sys = FindHostParticleSystemHook(document);
  const HostParticleSystemLibrary* lib = HostSystem();
  if (!sys || !lib) return false;
  const HostParticleSystemTable& s = *lib->system;
  SourceEmission out(group, particleType, scale);
  HostParticleIterator it = lib->group->First(sys, source);
  // An id met again is a loop.
  std::unordered_set<LONG> seen;
  for (LONG steps = 0; !(it == lib->group->End(sys, source)); ++steps) {
    const LONG id = lib->iteration->Id(sys, it);
    // The id is checked before it reaches any getter. A walk giving 0, 1, 0 is refused at its
    // third step, with the first two particles already emitted.
    if (steps >= kMaxSystemWalk || id < 0 || !seen.insert(id).second) return false;
    // A dead particle is skipped, but its id still counts as seen and the walk goes on past it.
    if (s.Alive(sys, id)) {
      TolumParticle* p = out.Emit(s.GetPosition(sys, id), s.GetVelocity(sys, id));
      if (!p) return false;
      p->SetScalar(s.GetMass(sys, id), Id::Mass);
      // Born at 0.5 s and now at 0.7 s, a particle is 5 frames old at 25 frames per second.
      p->SetScalar((Seconds(s.GetTime(sys, id)) - Seconds(s.GetBirth(sys, id))) * frameRate, Id::Age);
      p->SetScalar(out.Radius(s.GetSize(sys, id)), Id::Radius);
      const HostParticleRotation r = s.GetRotation(sys, id);
      p->SetVector(V{r.x * r.w, r.y * r.w, r.z * r.w}, Id::Vorticity);
      p->SetVector(ToV(s.GetColor(sys, id)), Id::Color);
    }
    it = lib->iteration->Next(sys, it);
  }
  return true;
}

bool ReadParticlesFromHostEmitter(BaseDocument* document, double frameRate, BaseObject* source,
                                  const LONG& particleType, ParticleGroup& group, bool scale) {
  if (!source || source->GetType() != Oparticle) return false;
  auto* tag = dynamic_cast<ParticleTag*>(source->GetTag(Tparticle));
  if (!tag) return false;
  SourceEmission out(group, particleType, scale);
  LONG details = 0;
  // The details are a separate array with its own length, which is why the index is checked
  // against it below.
  const ParticleDetail* detail = GetParticleDetails(source, document, &details);
  for (LONG i = 0; i < tag->GetParticleCount(); ++i) {
    const Particle* ps = tag->GetParticleR();
    if (!ps) break;
    const Particle& hp = ps[i];
    // Both flags must be set; a particle with just one of them is passed over.
    if ((hp.bits & (PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE)) != (PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE))
      continue;
    TolumParticle* p = out.Emit(hp.off, hp.v);
    if (!p) break;
    // A particle the emitter has no record of yet has lived no time.
    const double now = detail && i < details ? detail[i].time : hp.t;
    // With a start of 0.1 s and a time of 1/3 s at 30 frames per second, the age is 7 frames.
    p->SetScalar((now - hp.t) * frameRate, Id::Age);
  }
  return true;
}

bool ReadParticlesFromSplinePoints(BaseDocument* document, BaseThread* thread, BaseObject* source,
                                   const LONG& particleType, ParticleGroup& group, bool scale) {
  if (!source || !(source->GetInfo() & OBJECT_ISSPLINE)) return false;
  // A plain spline object is used directly; another object flagged as a spline is asked for its
  // real spline.
  SplineObject* spline = source->GetType() == Ospline ? dynamic_cast<SplineObject*>(source) : source->GetRealSpline();
  if (!spline || spline->GetPointCount() < 1 || !spline->GetPointR()) return false;
  LineObject* line = spline->GetLineObject(document, 1.0, thread);
  // Either the line or the spline itself is read through this pointer, but only the line was made
  // here and has to be freed.
  const PointObject* points = line ? static_cast<const PointObject*>(line) : spline;
  if (!points->GetPointR() || points->GetPointCount() < 1) {
    BaseObject* free = line;
    BaseObject::Free(free);
    return false;
  }
  // The matrix is the source's own for both the line and the control points. An offset of (0, 0,
  // 5) takes (10, 10, 0) to (10, 10, 5).
  const Matrix mg = source->GetMg();
  SourceEmission out(group, particleType, scale);
  for (LONG i = 0; i < points->GetPointCount(); ++i)
    if (!out.Emit(mg * points->GetPointR()[i])) break;
  BaseObject* free = line;
  BaseObject::Free(free);
  return true;
}

bool ReadParticlesFromObjectPoints(BaseObject* source, const LONG& particleType, ParticleGroup& group, bool scale) {
  if (!source || !IsPointSource(source)) return false;
  // The state is an object of its own that this reader must free on each way out from here.
  BaseObject* state = CurrentStateToObject(source, GetActiveDocument());
  if (!state) return false;
  // The state may turn out not to be a point object; the cast then gives null and the read fails.
  const auto* points = dynamic_cast<const PointObject*>(state);
  if (!points || points->GetPointCount() < 1 || !points->GetPointR()) {
    BaseObject::Free(state);
    return false;
  }
  const Matrix mg = state->GetMg();
  SourceEmission out(group, particleType, scale);
  for (LONG i = 0; i < points->GetPointCount(); ++i)
    if (!out.Emit(mg * points->GetPointR()[i])) break;
  BaseObject::Free(state);
  return true;
}

bool ReadParticlesFromRenderGeometry(const VolumeData* render, BaseObject* source, const LONG& particleType,
                                     ParticleGroup& group, bool normals, bool scale) {
  if (!source || !IsPointSource(source)) return false;
  const RayObject* ro = FindRenderObject(render, source);
  if (!ro || !ro->padr || ro->pcnt <= 0) return false;
  std::vector<V> normal;
  if (normals) {
    // Starts at zero, so a point that no polygon names ends with a zero normal.
    normal.assign(std::size_t(ro->pcnt), V{});
    // Without a polygon array the loop does not run, and the points are still emitted.
    for (LONG i = 0; ro->vadr && i < ro->vcnt; ++i) {
      Vector n[4];
      render->GetNormals(ro, i, &n[0], &n[1], &n[2], &n[3]);
      const CPolygon& poly = ro->vadr[i];
      const LONG corner[4] = {poly.a, poly.b, poly.c, poly.d};
      for (int k = 0; k < 4; ++k) {
        if (k == 3 && poly.c == poly.d) break;  // a triangle has no fourth corner
        // An index outside the point array would write past the vector. Later polygons overwrite
        // earlier ones, so a shared point keeps the last normal.
        if (corner[k] >= 0 && corner[k] < ro->pcnt) normal[std::size_t(corner[k])] = ToV(n[k]);
      }
    }
  }
  SourceEmission out(group, particleType, scale);
  for (LONG i = 0; i < ro->pcnt; ++i) {
    // Render points are taken without a matrix, unlike those of the spline and object readers.
    TolumParticle* p = out.Emit(ro->padr[i], ro->velocity);
    if (!p) break;
    if (normals) p->SetVector(normal[std::size_t(i)], Id::Normal);
  }
  return true;
}

bool ReadParticlesFromExternalSystem(BaseDocument*, double frameRate, BaseObject* source, const LONG& particleType,
                                     ParticleGroup& group, bool scale) {
  if (!source || source->GetType() != Ooutsideparticles) return false;
  C4DLibrary* cache = nullptr;
  Bool mismatch = FALSE;
  const OutsideParticleLibrary* lib = FindOutsideParticleLibrary(&cache, &mismatch);
  // Tested before the null check below, because a mismatch is a failure while an absent library is
  // a successful empty read.
  if (mismatch) return false;
  if (!lib || !lib->First || !lib->Next || !lib->Count) return true;
  // Getters are optional: a missing one gives a zero vector here and 0.0 below.
  auto vec = [](Vector (*f)(OutsideParticle*), OutsideParticle* p) { return f ? f(p) : Vector(); };
  auto real = [](Real (*f)(OutsideParticle*), OutsideParticle* p) { return f ? f(p) : 0.0; };
  // The walk may take as many steps as the library counts particles, and the count must hold.
  const LONG count = lib->Count(source);
  // Must come before the conversion to size_t below, where a negative count would become a huge
  // one.
  if (count < 0) return false;
  SourceEmission out(group, particleType, scale);
  // A particle met again is a loop, whatever the count says.
  std::unordered_set<const OutsideParticle*> seen;
  // The reserve stops at 65536 entries, so an enormous reported count does not turn into an
  // enormous allocation; the set can still grow.
  seen.reserve(std::size_t(std::min<LONG>(count, 1 << 16)));
  LONG walked = 0;
  for (OutsideParticle* op = lib->First(source); op; op = lib->Next(source, op)) {
    // With a count of 1 and a chain of three, the first particle is made and the second step
    // fails. A chain shorter than the count is accepted.
    if (walked++ >= count || !seen.insert(op).second) return false;
    TolumParticle* p = out.Emit(vec(lib->GetPosition, op), vec(lib->GetVelocity, op));
    if (!p) return false;
    p->SetScalar(real(lib->GetMass, op), Id::Mass);
    p->SetScalar((real(lib->GetTime, op) - real(lib->GetStartTime, op)) * frameRate, Id::Age);
    p->SetScalar(out.Radius(real(lib->GetRadius, op)), Id::Radius);
    p->SetScalar(real(lib->GetBirth, op), Id::Birth);
    p->SetScalar(real(lib->GetDensity, op), Id::Density);
    p->SetVector(ToV(vec(lib->GetColor, op)), Id::Color);
    // Asked again after each particle, so a change made by a Next call shows up once the following
    // particle is made.
    if (lib->Count(source) != count) return false;
  }
  return true;
}

bool ReadParticlesFromSource(BaseDocument* document, double frameRate, BaseObject* source, const LONG& particleType,
                             ParticleGroup& group, bool scale, BaseThread* thread) {
  // The first true ends the chain. Readers test the kind of source before emitting, so one that
  // does not apply adds nothing.
  const bool read = ReadParticlesFromParticleGroupObject(document, frameRate, source, particleType, group, scale) ||
                    ReadParticlesFromHostEmitter(document, frameRate, source, particleType, group, scale) ||
                    ReadParticlesFromSplinePoints(document, thread, source, particleType, group, scale) ||
                    ReadParticlesFromObjectPoints(source, particleType, group, scale) ||
                    ReadParticlesFromExternalSystem(document, frameRate, source, particleType, group, scale);
  // The count covers the whole group, so particles present before the call count too.
  return read && TolumScene::CountGroupParticles(&group) > 0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
