/*
 * Moves host particles with the velocity of a linked fluid container. ModifyParticles serves the
 * host's own particles, and GridParticleForceExternal serves other particle systems that obtained
 * the callback record through Message. Both find the container from the object's link, bind a
 * FluidVelocityOnParticles to its solver for the length of the call, and then handle the particles
 * one by one. Drawing and dimensions use the same binding to get the fluid's extent, with the
 * container's size parameter as the fallback.
 */
#include "forces/grid_particle_force_object.h"

#include "core/object_collector.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "forces/fluid_velocity_particles.h"
#include "host/particles.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/viewport_draw.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Resolves the link within doc and accepts only objects of base type Obase. Returns null for a
// null op, missing data or an empty link, so callers can pass their object unchecked.
BaseObject* Container(BaseObject* op, BaseDocument* doc) {
  const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  return bc ? static_cast<BaseObject*>(bc->GetLink(C4D_GridParticleForce_Object::kParamContainer, doc, Obase))
            : nullptr;
}

// The container's scene and its solver bound; false without either or while the solver is not ready.
bool BindSolver(BaseObject* container, BaseDocument* doc, FluidVelocityOnParticles& f, TolumScene** sceneOut) {
  TolumScene* scene = container && doc ? FindSceneOfObject(container, doc) : nullptr;
  // Written before the early return, so the caller gets null when no scene was found. It can also
  // be set when the function returns false, if the solver fails to bind.
  if (sceneOut) *sceneOut = scene;
  if (!scene) return false;
  return f.Bind(scene->FindObject(container, kCategorySolver, kDataBitAny, kDataBitAny, kTypeAny),
                IsLiquidContainer(container), scene->GetGravity());
}

}  // namespace

// The fallback values match those Init stores, so an object lacking one of these entries behaves
// like a new one.
FluidVelocitySettings ReadFluidVelocitySettings(const BaseContainer& bc, Real particleStep, double sceneStep) {
  using O = C4D_GridParticleForce_Object;
  FluidVelocitySettings k;
  k.strength = bc.GetReal(O::kParamStrength, 100.0);
  k.unapplied = bc.GetReal(O::kParamUnapplied, 0.8);
  k.keep = bc.GetReal(O::kParamKeep, 0.0);
  k.gravityFactor = bc.GetReal(O::kParamGravity, 0.1);
  k.useSurface = bc.GetBool(O::kParamSurface, TRUE);
  // Any value other than 1 or 2 uses the scene's step.
  switch (bc.GetLong(O::kParamTimeStep, 0)) {
    case 1: k.dt = particleStep; break;
    case 2: k.dt = bc.GetReal(O::kParamCustomStep, 0.033); break;
    default: k.dt = sceneStep; break;
  }
  return k;
}

C4D_GridParticleForce_Object::~C4D_GridParticleForce_Object() { FalloffService::Free(falloff_); }

Bool C4D_GridParticleForce_Object::Init(GeListNode* node) {
  auto* op = static_cast<BaseObject*>(node);
  BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc) return FALSE;
  bc->SetLink(kParamContainer, nullptr);
  bc->SetReal(kParamStrength, 100.0);
  bc->SetReal(kParamKeep, 0.0);
  bc->SetBool(kParamSurface, TRUE);
  bc->SetReal(kParamGravity, 0.1);
  bc->SetLong(kParamTimeStep, 0);
  bc->SetReal(kParamCustomStep, 0.033);
  bc->SetReal(kParamUnapplied, 0.8);
  // An existing falloff is kept, so a repeated Init does not allocate a second one.
  if (!falloff_) falloff_ = FalloffService::Alloc();
  if (!falloff_ || !falloff_->InitFalloff(bc, op->GetDocument(), op)) return FALSE;
  // Filled in last, after the falloff is ready; if Init fails on the way, this call leaves the
  // record as it was. The other callback fields stay null.
  callbacks_.external = &GridParticleForceExternal;
  return TRUE;
}

void C4D_GridParticleForce_Object::Free(GeListNode*) { FalloffService::Free(falloff_); }

Bool C4D_GridParticleForce_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = static_cast<BaseObject*>(node);
  // The falloff sees every message first, including those handled below.
  if (falloff_) falloff_->Message(type, op ? op->GetDataInstance() : nullptr, data);
  if (type == MSG_PARTICLE_EXTERNALFORCE) {
    // A request without its record is not one.
    if (data) static_cast<ExternalForceRequest*>(data)->callbacks = &callbacks_;
    return TRUE;
  }
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* dc = static_cast<const DescriptionCommand*>(data);
    // Other buttons, and commands without data or an object, are reported as handled and do
    // nothing.
    if (!dc || !op || dc->id[0].id != kParamContainerLink) return TRUE;
    TolumScene* scene = FindFirstSceneInDocument(op->GetDocument());
    if (!scene) return FALSE;
    std::vector<iBase*> solvers;
    // Gathers the solvers of the document's first scene as the candidates offered for the
    // container link.
    CollectSolvers(scene, nullptr, solvers, true);
    const std::vector<LinkMenuEntry> kinds = {{1300002, "Fluid Dynamics"}, {1300003, "Liquid Dynamics"}};
    ShowLinkMenu(FALSE, solvers, {}, op, op->GetDataInstance(), kParamContainer, kinds, FALSE, 1);
    return TRUE;
  }
  return TRUE;
}

Bool C4D_GridParticleForce_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!description || !description->LoadDescription(1300086)) return FALSE;
  auto* op = static_cast<BaseObject*>(node);
  // The falloff adds its parameters to the description loaded above, so the load has to come
  // first.
  if (falloff_ && op) falloff_->AddFalloffToDescription(description, op->GetDataInstance());
  flags |= DESCFLAGS_DESC_LOADED;
  return ObjectData::GetDDescription(node, description, flags);
}

LONG C4D_GridParticleForce_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (falloff_) falloff_->Draw(bd, bh, drawpass, op);
  // The falloff above draws in each pass, while the container box belongs to the object pass
  // alone.
  if (drawpass != DRAWPASS_OBJECT) return DRAWRESULT_SKIP;
  if (!bd || !op) return DRAWRESULT_OK;
  bd->SetPen(Vector(0.2, 0.2, 1.0));
  BaseDocument* doc = op->GetDocument();
  BaseObject* container = Container(op, doc);
  if (!container) return DRAWRESULT_OK;
  Vector size = container->GetDataInstance()->GetVector(kParamContainerSize, Vector(100.0, 100.0, 100.0));
  FluidVelocityOnParticles f;
  // The extent replaces the size parameter only when a solver is bound, so the box can be drawn
  // before the simulation is ready.
  if (BindSolver(container, doc, f, nullptr)) size = f.Extent();
  const Matrix mg = op->GetMg();
  bd->SetMatrix_Matrix(op, mg);
  DrawBox(Vector(), size, bd, mg);
  bd->SetMatrix_Matrix(op, mg);
  return DRAWRESULT_OK;
}

void C4D_GridParticleForce_Object::GetDimension(BaseObject* op, Vector* mp, Vector* rad) {
  BaseDocument* doc = op ? op->GetDocument() : nullptr;
  BaseObject* container = Container(op, doc);
  // Without a container the outputs are left untouched.
  if (!container || !mp || !rad) return;
  const Vector half = container->GetDataInstance()->GetVector(kParamContainerSize, Vector(100.0, 100.0, 100.0)) * 0.5;
  *mp = half;
  *rad = half;
  FluidVelocityOnParticles f;
  if (BindSolver(container, doc, f, nullptr)) *rad = f.Extent();
}

void C4D_GridParticleForce_Object::ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt,
                                                   Real diff) {
  BaseDocument* doc = op ? op->GetDocument() : nullptr;
  if (!doc || !pp || !ss || pcnt <= 0) return;
  FluidVelocityOnParticles f;
  TolumScene* scene = nullptr;
  // The binding is made anew on every call, so a changed link or a solver that has become ready is
  // picked up at the next particle step.
  if (!BindSolver(Container(op, doc), doc, f, &scene)) return;
  const FluidVelocitySettings k = ReadFluidVelocitySettings(*op->GetDataInstance(), diff, scene->GetFrameTime().step);
  for (LONG i = 0; i < pcnt; ++i) {
    // Invisible particles are skipped, and their entries in ss stay as they were.
    if (!(pp[i].bits & PARTICLEFLAGS_VISIBLE)) continue;
    // Without a falloff object the fluid acts at full weight.
    const double falloff = falloff_ ? falloff_->Sample(op, pp[i].off) : 1.0;
    f.Modify(pp[i], ss[i], falloff, k);
  }
}

Bool GridParticleForceExternal(BaseDocument* doc, BaseObject* force, void*, void*, void*, Vector* velocities, void*,
                               const Vector* positions, LONG count, void*, void*, Real start, Real end) {
  if (!doc || !force) return FALSE;
  // The hook is only tested for presence; nothing is called on it.
  BaseSceneHook* hook = doc->FindSceneHook(1024054);
  if (!hook) return FALSE;
  FluidVelocityOnParticles f;
  if (!BindSolver(Container(force, doc), doc, f, nullptr)) return FALSE;
  // Checked after the binding, so a request with no particles returns TRUE when the fluid is
  // ready, and FALSE means there is no usable fluid.
  if (count <= 0 || !velocities || !positions) return TRUE;
  const double strength = force->GetDataInstance()->GetReal(C4D_GridParticleForce_Object::kParamStrength, 0.2);
  const float dt = float(end - start);
  // Adds to each velocity in place, so both arrays need at least count entries. The falloff is not
  // sampled on this path.
  for (LONG i = 0; i < count; ++i) f.AddExternal(positions[i], dt, strength, velocities[i]);
  return TRUE;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
