/*
 * Computes how strongly an object's falloff acts at a point, as a weight from 0 to 1, from
 * settings kept in that object's container. The infinite and spherical shapes are worked out here;
 * another shape id is served by an instance from a registered falloff plug-in, and the service
 * holds one such instance at a time. PrepareSampling binds the instance to the object and its
 * matrix, Sample then uses that binding, and FreeSampling or the next PrepareSampling ends it. The
 * built-in shapes need no preparation, because Sample reads their settings and matrix anew on each
 * call.
 */
#include "host/falloff.h"

#include <algorithm>
#include <cmath>

#include "host/base_draw.h"
#include "host/description.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"

namespace {

bool Finite(const Vector& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool BuiltIn(LONG shape) { return shape == FALLOFF_SHAPE_INFINITE || shape == FALLOFF_SHAPE_SPHERE; }

}  // namespace

FalloffService* FalloffService::Alloc() { return new FalloffService(); }

void FalloffService::Free(FalloffService*& f) {
  delete f;
  f = nullptr;
}

FalloffService::~FalloffService() {
  // The binding is released first because FreeSampling calls into the instance that the next line
  // deletes.
  FreeSampling();
  delete plugin_;
}

Bool FalloffService::InitFalloff(BaseContainer* bc, BaseDocument*, BaseObject*) {
  if (!bc) return FALSE;
  // DA_NIL means that nothing is stored under the id, so values already in the container are kept.
  if (bc->GetType(FALLOFF_SHAPE) == DA_NIL) bc->SetLong(FALLOFF_SHAPE, FALLOFF_SHAPE_INFINITE);
  if (bc->GetType(FALLOFF_RADIUS) == DA_NIL) bc->SetReal(FALLOFF_RADIUS, 100.0);
  PluginFor(bc->GetLong(FALLOFF_SHAPE), bc);
  return TRUE;
}

// Returns the instance serving a shape, or null for a built-in shape, an id without a registered
// plug-in or a failed Init. The service keeps ownership. A built-in shape returns before the
// release below, so the previous instance stays for a later switch back.
FalloffData* FalloffService::PluginFor(LONG shape, BaseContainer* bc) {
  if (BuiltIn(shape)) return nullptr;
  if (plugin_ && pluginShape_ == shape) return plugin_;
  FreeSampling();
  delete plugin_;
  plugin_ = nullptr;
  pluginShape_ = 0;
  const BasePlugin* registered = FindPlugin(shape, PLUGINTYPE_FALLOFF);
  const FalloffDataAllocator alloc = registered ? registered->GetFalloffAllocator() : nullptr;
  FalloffData* made = alloc ? alloc() : nullptr;
  // The plug-in's defaults go to a container of their own first, so that stored values stay.
  BaseContainer defaults;
  // The new instance is not in plugin_ yet, so it is deleted here on failure; plugin_ stays null
  // and the next call tries again.
  if (!made || !made->Init(&defaults)) {
    delete made;
    return nullptr;
  }
  for (LONG i = 0; i < defaults.GetCount(); ++i) {
    const LONG id = defaults.GetIndexId(i);
    if (bc->GetType(id) == DA_NIL) bc->SetData(id, *defaults.GetIndexData(i));
  }
  plugin_ = made;
  pluginShape_ = shape;
  return plugin_;
}

Bool FalloffService::PrepareSampling(BaseObject* op) {
  // Any earlier binding ends here, even when op is null and nothing new is bound.
  FreeSampling();
  if (!op) return FALSE;
  BaseContainer* bc = op->GetDataInstance();
  const LONG shape = bc->GetLong(FALLOFF_SHAPE, FALLOFF_SHAPE_INFINITE);
  FalloffData* plugin = PluginFor(shape, bc);
  // No instance is still a success for a built-in shape and for an id that no plug-in registered,
  // which Sample treats as infinite. It is a failure when a plug-in is registered but its instance
  // could not be made.
  if (!plugin) return BuiltIn(shape) || !FindPlugin(shape, PLUGINTYPE_FALLOFF);
  record_ = FalloffDataData{};
  record_.mat = op->GetMg();
  // The inverse is stored with the record, so Sample maps points with the matrix as it was at this
  // call; a moved object needs a new PrepareSampling.
  record_.imat = Invert(record_.mat);
  bound_ = plugin->InitFalloff(bc, record_);
  return bound_;
}

void FalloffService::FreeSampling() {
  // FreeFalloff is paired with a successful InitFalloff only, and clearing bound_ makes a repeated
  // call do nothing.
  if (plugin_ && bound_) plugin_->FreeFalloff(record_);
  bound_ = FALSE;
}

Bool FalloffService::AddFalloffToDescription(Description* description, BaseContainer*) {
  if (!description) return FALSE;
  BaseContainer group;
  group.SetString(DESC_NAME, String("Falloff"));
  group.SetLong(DESC_DEFAULT, 1);
  // The group is set first because the two parameters below name it as their parent.
  if (!description->SetParameter(DescID(DescLevel(FALLOFF_GROUP, DTYPE_GROUP, 0)), group, DescID(DESCID_ROOT)))
    return FALSE;
  BaseContainer shape;
  shape.SetString(DESC_NAME, String("Shape"));
  BaseContainer cycle;
  cycle.SetString(FALLOFF_SHAPE_INFINITE, String("Infinite"));
  cycle.SetString(FALLOFF_SHAPE_SPHERE, String("Spherical"));
  shape.SetContainer(DESC_CYCLE, cycle);
  BaseContainer radius;
  radius.SetString(DESC_NAME, String("Radius"));
  radius.SetReal(DESC_MIN, 0.0);
  radius.SetLong(DESC_UNIT, DESC_UNIT_METER);
  const DescID parent(DescLevel(FALLOFF_GROUP, DTYPE_GROUP, 0));
  return description->SetParameter(DescID(DescLevel(FALLOFF_SHAPE, DA_LONG, 0)), shape, parent) &&
         description->SetParameter(DescID(DescLevel(FALLOFF_RADIUS, DA_REAL, 0)), radius, parent);
}

LONG FalloffService::Draw(BaseDraw* bd, BaseDrawHelp*, LONG drawpass, BaseObject* op) {
  if (!bd || !op || drawpass != DRAWPASS_OBJECT) return DRAWRESULT_SKIP;
  const BaseContainer* bc = op->GetDataInstance();
  if (bc->GetLong(FALLOFF_SHAPE, FALLOFF_SHAPE_INFINITE) != FALLOFF_SHAPE_SPHERE) return DRAWRESULT_SKIP;
  const Real r = bc->GetReal(FALLOFF_RADIUS, 100.0);
  // The circles are given in the object's own space, so its position, rotation and scale apply to
  // them, as they do in Sample. The radius enters as the length of the axes.
  bd->SetMatrix_Matrix(op, op->GetMg());
  const Vector x(r, 0.0, 0.0), y(0.0, r, 0.0), z(0.0, 0.0, r);
  bd->DrawCircle(Matrix(Vector(), x, y, z));
  bd->DrawCircle(Matrix(Vector(), x, z, y));
  bd->DrawCircle(Matrix(Vector(), y, z, x));
  return DRAWRESULT_OK;
}

Real FalloffService::Sample(const BaseObject* op, const Vector& p) const {
  if (!op || !Finite(p)) return 0.0;
  const BaseContainer* bc = op->GetDataInstance();
  const LONG shape = bc->GetLong(FALLOFF_SHAPE, FALLOFF_SHAPE_INFINITE);
  if (!BuiltIn(shape)) {
    if (plugin_ && shape == pluginShape_) {
      if (!bound_) return 0.0;
      Real r = 0.0;
      plugin_->Sample(record_.imat * p, record_, &r);
      // A result that is not finite counts as 0; others are limited, so 1.7 becomes 1.0 and -0.2
      // becomes 0.0.
      return std::isfinite(r) ? std::clamp(r, 0.0, 1.0) : 0.0;
    }
    // A plug-in shape not prepared has bound nothing; an id no plug-in took stays infinite.
    return FindPlugin(shape, PLUGINTYPE_FALLOFF) ? 0.0 : 1.0;
  }
  if (shape != FALLOFF_SHAPE_SPHERE) return 1.0;
  const Real r = bc->GetReal(FALLOFF_RADIUS, 100.0);
  // Written as a negated comparison so that a NaN radius is caught as well as zero and negative
  // ones.
  if (!(r > 0.0) || !std::isfinite(r)) return 0.0;
  const Real d = Len(Invert(op->GetMg()) * p);
  // The weight falls linearly from the centre: with r = 100, a distance of 25 gives 0.75, and 100
  // or more gives 0. The distance is measured in object space, so a scaled object has a scaled
  // sphere.
  return d < r ? 1.0 - d / r : 0.0;
}
