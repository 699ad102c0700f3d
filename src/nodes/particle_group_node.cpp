/*
 * Draws a group's particles in the viewport and turns them into sphere instances for renders. Draw
 * and GetVirtualObjects take the same path: the document's scene hook, the scene of the host
 * object, the engine group in it, then that group's per-type factories. The table kTypes ties a
 * type number to its parameter ids, so Init, GetDEnabling and Draw can loop over the types.
 * Message sets renderActive from render notifications, and GetVirtualObjects reads it to choose
 * between a bare null and real geometry. Button presses go from Message to the tree builder or the
 * link menu.
 */
#include "nodes/particle_group_node.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/scene.h"
#include "host/render.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodes/particle_group_trees.h"
#include "particles/property_objects.h"
#include "particles/tolum_particle.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Engine type of the volume-property operators.
constexpr LONG kTypeVolumeProperties = 105;
// Vector property that holds a particle's drawn position, and its render centre.
constexpr std::int32_t kDrawnPositionProperty = 48;
constexpr std::int32_t kCentreProperty = 29;
// Property ids the colouring treats apart.
constexpr std::int32_t kCurvature = 13;
constexpr std::int32_t kColor = 25;
constexpr std::int32_t kNormal = 34;
constexpr std::int32_t kVelocity = 37;
constexpr std::int32_t kVorticity = 38;
constexpr std::int32_t kRadius = 0;

// Sphere templates of the render geometry.
constexpr LONG kSphereSegments = 12;

// Per particle type: colour, stride, draw size, drawn-position flag, marker and its read defaults.
struct TypeParameters {
  LONG colour, stride, size, position, marker, markerDefault;
  LONG radius, screen, property;  // 0: the type has none
};
// The index is the particle type number that GetFactory takes: 0 passive, 1 vorticity, 2 liquid, 3
// diffuse. Init pairs its colours and markers with these rows by position, so reordering them
// would swap the types' values. The zeros in the last row must be tested before use, as Init, Draw
// and GetDEnabling do.
constexpr TypeParameters kTypes[4] = {
    {TLPGROUP_COLOR_PASSIVE, TLPGROUP_STRIDE_PASSIVE, TLPGROUP_DRAW_SIZE_PASSIVE, TLPGROUP_DRAWN_POSITION_PASSIVE,
     TLPGROUP_MARKER_PASSIVE, 0, TLPGROUP_DRAW_RADIUS_PASSIVE, TLPGROUP_SCREEN_RADIUS_PASSIVE,
     TLPGROUP_PROPERTY_PASSIVE},
    {TLPGROUP_COLOR_VORTICITY, TLPGROUP_STRIDE_VORTICITY, TLPGROUP_DRAW_SIZE_VORTICITY,
     TLPGROUP_DRAWN_POSITION_VORTICITY, TLPGROUP_MARKER_VORTICITY, 1, TLPGROUP_DRAW_RADIUS_VORTICITY,
     TLPGROUP_SCREEN_RADIUS_VORTICITY, TLPGROUP_PROPERTY_VORTICITY},
    {TLPGROUP_COLOR_LIQUID, TLPGROUP_STRIDE_LIQUID, TLPGROUP_DRAW_SIZE_LIQUID, TLPGROUP_DRAWN_POSITION_LIQUID,
     TLPGROUP_MARKER_LIQUID, 1, TLPGROUP_DRAW_RADIUS_LIQUID, TLPGROUP_SCREEN_RADIUS_LIQUID, TLPGROUP_PROPERTY_LIQUID},
    {TLPGROUP_COLOR_DIFFUSE, TLPGROUP_STRIDE_DIFFUSE, TLPGROUP_DRAW_SIZE_DIFFUSE, TLPGROUP_DRAWN_POSITION_DIFFUSE,
     TLPGROUP_MARKER_DIFFUSE, 1, 0, 0, 0},
};

Vector ToHost(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }
Vector Times(const Vector& a, const Vec3D<double>& b) { return Vector(a.x * b.x, a.y * b.y, a.z * b.z); }

TolumHook* HookOf(BaseDocument* doc) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  return hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
}

ParticleGroup* FindParticleGroup(TolumHook* hook, BaseObject* op) {
  TolumScene* scene = hook ? hook->FindScene(op) : nullptr;
  return scene ? dynamic_cast<ParticleGroup*>(scene->FindObject(op, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny))
               : nullptr;
}

// The colour of one particle: the property's factor on the type colour, or the colour it gives.
// Draw size 0 leaves the factor at 1 for every scalar and vector property.
Vector ParticleColour(const TolumParticle& p, const Vector& c, const iProperty* prop, float size, float k,
                      const Vector& q, BaseDraw* bd) {
  // Red for split particles shows only where no property value takes over: a split particle that
  // has the property is coloured by the property alone.
  if (!prop || !p.HasProperty(prop->propertyId)) return (p.flags & ParticleFlag::Split) ? Vector(1.0, 0.2, 0.2) : c;
  const std::int32_t id = prop->propertyId;
  const BaseObject* owner = prop->GetOwner();
  if (prop->HasDataFlag(kDataBitScalar)) {
    const double v = p.GetScalar(1.0, id, owner);
    double f = 1.0;
    if (size != 0.0f) {
      f = v / size;
      // Curvature is held between 0 and 1, other scalars only at 0 from below. With size 20, a
      // value of 40 gives 1 for curvature but 2 for another scalar, which brightens the colour; -1
      // gives 0, black, for both.
      f = id == kCurvature ? (v == 0.0 ? 0.0 : std::clamp(f, 0.0, 1.0)) : std::max(f, 0.0);
    }
    return c * f;
  }
  if (prop->HasDataFlag(kDataBitVector)) {
    Vec3D<double> v;
    p.GetVector(v, Vec3D<double>(1.0, 1.0, 1.0), id, owner);
    if (id == kColor) return ToHost(v);
    if (id == kNormal) {
      if (v.x == 0.0 && v.y == 0.0 && v.z == 0.0) return c;
      // This leaves the view's pen white, so the caller has to set the particle's own pen after
      // this call. The line is five times the vector, which is not normalised first.
      bd->SetPen(Vector(1.0, 1.0, 1.0));
      bd->DrawLine(q, q + ToHost(v) * 5.0, 0);
      return c;
    }
    // k is one over the squared draw size in world units, so this is the squared ratio of length
    // to size without a square root: (1, 0, 0) with size 2 and cell size 1 gives 1 * 0.25 = 0.25.
    const double m = (v.x * v.x + v.y * v.y + v.z * v.z) * double(k);
    // Slow velocities and vorticities keep the full type colour instead of fading to black; other
    // vectors may drop to 0.
    const double least = (id == kVelocity || id == kVorticity) ? 1.0 : 0.0;
    // k is 0 when size is 0, so without this test m would be 0 and could blacken the particle.
    return c * (size == 0.0f ? 1.0 : std::max(m, least));
  }
  return p.GetState(true, id, owner) ? c : Vector(0.0, 0.0, 0.0);
}

double RadiusOf(const TolumParticle& p) {
  auto [first, last] = p.GetScalars().Range(kRadius);
  return first != last ? first->value : 0.0;
}

}  // namespace

// The bits don't follow 1 << type: types 1 and 2 are crossed, so use this function rather than a
// shift.
LONG ParticleTypeListFlag(LONG type) {
  switch (type) {
    case 0: return 1;
    case 1: return 4;
    case 2: return 2;
    case 3: return 8;
    default: return 0;
  }
}

void CollectVolumeProperties(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryOperator, ULONG(kDataBitAny), kTypeVolumeProperties, kDataBitAny,
                      true, kDataBitAny);
}

void DrawParticles(const ParticleCell* list, const Vector& colour, const iProperty* colourProperty,
                   const GridSpace& grid, BaseDraw* bd, LONG type, LONG stride, float size, Bool usePropertyPosition,
                   Bool drawRadius, Bool screenRadius, LONG markerType) {
  // An empty first slot stops the whole list, even when later slots are filled. A stride below 1
  // is refused because 0 would keep the loop on the same entry.
  if (!list || list->empty() || !(*list)[0] || !bd || stride < 1) return;
  // Without a draw size the factors stay at 1 and k is never used.
  const float voxel = size * grid.cellSize;
  const float k = voxel != 0.0f ? 1.0f / (voxel * voxel) : 0.0f;
  const Vec3D<double>& ratio = grid.sizeOverExtent;
  for (std::size_t i = 0; i < list->size(); i += std::size_t(stride)) {
    const TolumParticle* p = (*list)[i];
    if (!p) continue;
    Vec3D<double> at = p->position;
    // The particle's own position is the fallback, so one without the drawn-position property
    // stays where it is.
    if (usePropertyPosition) p->GetVector(at, p->position, kDrawnPositionProperty);
    const Vector q = Times(ToHost(at), ratio);

    Vector c = colour;
    if (type == 3) {
      // Diffuse particles ignore the colouring property; the ballistic flag halves red alone, so
      // (0.5, 0.4, 0.2) becomes (0.25, 0.4, 0.2).
      if (p->flags & ParticleFlag::Ballistic) c.x *= 0.5;
    } else {
      c = ParticleColour(*p, colour, colourProperty, size, k, q, bd);
    }
    // Set after ParticleColour, which may have left the pen white for a normal line.
    bd->SetPen(c);

    const double r = RadiusOf(*p);
    if (drawRadius && r > 0.0) {
      const double world = r * ratio.x;
      if (screenRadius) {
        // WS gives the screen point with its depth in z, and WP_S the pixels per world unit at
        // that depth, so in a perspective view nearer particles get larger circles.
        const Vector s = bd->WS(q);
        bd->DrawCircle2D(LONG(s.x), LONG(s.y), bd->WP_S(s.z, TRUE) * world);
      } else {
        // Three circles in the xy, xz and yz planes outline a sphere: a circle lies in the plane
        // of the first two axes of its matrix.
        bd->DrawCircle(Matrix(q, Vector(world, 0, 0), Vector(0, world, 0), Vector(0, 0, world)));
        bd->DrawCircle(Matrix(q, Vector(world, 0, 0), Vector(0, 0, world), Vector(0, world, 0)));
        bd->DrawCircle(Matrix(q, Vector(0, world, 0), Vector(0, 0, world), Vector(world, 0, 0)));
      }
    } else {
      bd->DrawHandle(q, markerType, 0);
    }
  }
}

Bool BuildParticleGeometry(BaseObject* result, HierarchyHelp* hh, ParticleGroup* group, LONG type, TolumScene* scene,
                           Real radius1, Real radius2, Real radius3) {
  ParticleFactory* factory = group ? group->GetFactory(type) : nullptr;
  // An empty type counts as success and makes no templates.
  if (!result || !factory || factory->GetLiveCount(0) == 0) return TRUE;
  BaseDocument* doc = hh ? hh->GetDocument() : nullptr;
  BaseThread* thread = hh ? hh->GetThread() : nullptr;
  auto makeTemplate = [&](Real radius, const Vector& place) -> BaseObject* {
    BaseContainer bc;
    bc.SetReal(PRIM_SPHERE_RAD, radius);
    bc.SetLong(PRIM_SPHERE_SUB, kSphereSegments);
    bc.SetBool(PRIM_SPHERE_PERFECT, FALSE);
    bc.SetLong(PRIM_SPHERE_TYPE, 0);
    BaseObject* sphere = GeneratePrimitive(doc, Osphere, bc, 1.0, FALSE, thread);
    if (!sphere) return nullptr;
    sphere->SetMl(MatrixMove(place));
    sphere->InsertUnder(result);
    return sphere;
  };
  const Real far = C4D_ParticleGroup_Object::kTemplatePlace;
  // Made even for radius 0, and its failure is the one that returns FALSE. A missing second or
  // third template just leaves its particles without a shape.
  BaseObject* first = makeTemplate(radius1, Vector(far, far, far));
  if (!first) return FALSE;
  BaseObject* second = radius2 > 0.0 ? makeTemplate(radius2, Vector(far + 1000.0, far + 1000.0, far)) : nullptr;
  BaseObject* third = radius3 > 0.0 ? makeTemplate(radius3, Vector(far + 2000.0, far + 2000.0, far)) : nullptr;

  const GridSpace& domain = scene ? scene->GetDomain() : factory->GetGrid();
  for (std::int32_t i = 0; i < factory->GetLiveCount(0); ++i) {
    const TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    // The ballistic bit is tested first and has no fallback: a particle with both bits takes
    // second, and when second is null it gets no instance, even if radius1 is set.
    BaseObject* shape = (p->flags & ParticleFlag::Ballistic) ? second
                        : (p->flags & ParticleFlag::Bit11)   ? third
                        : radius1 != 0.0                     ? first
                                                             : nullptr;
    if (!shape) continue;
    BaseObject* inst = BaseObject::Alloc(Oinstance);
    if (!inst) continue;
    inst->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, shape);
    inst->GetDataInstance()->SetBool(INSTANCEOBJECT_RENDERINSTANCE, TRUE);
    inst->InsertUnder(result);
    inst->SetUniqueIP(LONG(i));
    Matrix axes = p->GetAxesMatrix();
    // The first two axes trade places before use; the offset of this matrix doesn't matter, as
    // m.off is overwritten below.
    std::swap(axes.v1, axes.v2);
    Matrix m = inst->GetMl() * axes;
    Vec3D<double> centre;
    p->GetVector(centre, p->position, kCentreProperty);
    // Scale first, then shift, because the origin is already in world units. A centre at 2 with
    // ratio 1 and origin -5 lands at -3.
    m.off = Times(ToHost(centre), domain.sizeOverExtent) + ToHost(domain.origin);
    inst->SetMl(m);
    if (BaseTag* old = inst->GetTag(Tphong)) BaseTag::Free(old);
    if (BaseTag* phong = inst->MakeTag(Tphong)) {
      phong->GetDataInstance()->SetBool(PHONGTAG_PHONG_ANGLELIMIT, FALSE);
      phong->GetDataInstance()->SetReal(PHONGTAG_PHONG_ANGLE, 0.0);
    }
  }
  return TRUE;
}

// ---- the host object

Bool C4D_ParticleGroup_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    const Vector colours[4] = {Vector(0.54, 0.58, 0.47), Vector(0.95, 0.08, 0.07), Vector(0.12, 0.18, 0.5),
                               Vector(0.95, 0.95, 0.95)};
    const LONG markers[4] = {0, 1, 1, 0};
    for (LONG t = 0; t < 4; ++t) {
      const TypeParameters& p = kTypes[t];
      bc->SetVector(p.colour, colours[t]);
      // Stored as a switch but read by Draw as a number: TRUE is a stride of 1, which draws the
      // whole list, and FALSE is 0, which hides the type.
      bc->SetBool(p.stride, TRUE);
      bc->SetReal(p.size, 20.0);
      bc->SetBool(p.position, TRUE);
      bc->SetLong(p.marker, markers[t]);
      if (p.radius) bc->SetBool(p.radius, FALSE);
      if (p.screen) bc->SetBool(p.screen, TRUE);
      if (p.property) bc->SetLink(p.property, nullptr);
    }
    for (LONG id : {TLPGROUP_RENDER_RADIUS_PASSIVE, TLPGROUP_RENDER_RADIUS_VORTICITY, TLPGROUP_RENDER_RADIUS_LIQUID,
                    TLPGROUP_RENDER_RADIUS_DIFFUSE, TLPGROUP_RENDER_RADIUS_DIFFUSE_10, TLPGROUP_RENDER_RADIUS_DIFFUSE_11})
      bc->SetReal(id, 0.0);
    bc->SetBool(TLPGROUP_DISPLAY, TRUE);
  }
  renderActive = FALSE;
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleGroup_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op) return C4D_TolumNode::Message(node, type, data);
  switch (type) {
    case MSG_MULTI_RENDERNOTIFICATION:
      if (const auto* rn = static_cast<const RenderNotificationData*>(data)) {
        // A notification with external set leaves the flag alone; GetVirtualObjects has
        // BUILDFLAGS_EXTERNALRENDER as its other sign of a render.
        if (rn->start && rn->external == 0) renderActive = TRUE;
        else if (!rn->start && rn->external == 0) renderActive = FALSE;
      }
      break;
    case MSG_MENUPREPARE:
      if (auto* doc = static_cast<BaseDocument*>(data)) {
        // The key works the other way round from the buttons below: here it opens the type menu,
        // and without it, or when the menu is cancelled, the type is liquid.
        LONG t = ParticleTypeKeyHeld() ? ChooseParticleType() : PARTICLETYPE_LIQUID;
        if (t < 0) t = PARTICLETYPE_LIQUID;
        BuildParticleGroupTree(doc, op, GetSceneOfNode(op), TLPGROUP_TREE_ADVECTION, t);
      }
      break;
    case MSG_DESCRIPTION_COMMAND: {
      const auto* cmd = static_cast<const DescriptionCommand*>(data);
      if (!cmd) break;
      TolumScene* scene = GetSceneOfNode(op);
      if (!scene) return TRUE;
      const LONG button = PressedButton(cmd);
      // The range test and the subtraction below need the link buttons and their fields to be
      // numbered in the same consecutive order, as with button 1075 and field 1065.
      if (button >= TLPGROUP_PROPERTY_PASSIVE_LINK && button <= TLPGROUP_PROPERTY_VORTICITY_LINK) {
        std::vector<iBase*> candidates;
        std::vector<LinkMenuEntry> entries;
        BuildParticlePropertyPopup(scene, candidates, entries);
        const LONG link = button - TLPGROUP_PROPERTY_PASSIVE_LINK + TLPGROUP_PROPERTY_PASSIVE;
        ShowNodeLinkMenu(FromNodeGroup(cmd), candidates, op, link, entries, FALSE, LINKMENU_CREATE_ALWAYS, 0);
      } else if (button >= TLPGROUP_TREE_ADVECTION && button <= TLPGROUP_TREE_VORTICITY_PARTICLES) {
        LONG t = 0;
        // The vorticity tree asks for no type and hands on 0. For the others a negative answer is
        // a cancelled menu, which ends here without calling the node base.
        if (button != TLPGROUP_TREE_VORTICITY_PARTICLES) {
          t = ParticleTypeKeyHeld() ? PARTICLETYPE_LIQUID : ChooseParticleType();
          if (t < 0) return TRUE;
        }
        BuildParticleGroupTree(GetActiveDocument(), op, scene, button, t);
      }
      break;
    }
    default:
      break;
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleGroup_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  HideDescriptionParameter(description, nullptr, TLBASE_GROUP, TRUE);
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

Bool C4D_ParticleGroup_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                            const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  for (const TypeParameters& p : kTypes)
    if (p.screen && id[0].id == p.screen) return bc && bc->GetBool(p.radius, FALSE);
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

LONG C4D_ParticleGroup_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass != DRAWPASS_OBJECT) return DRAWRESULT_OK;
  if (!op || !bd || !bh) return DRAWRESULT_SKIP;
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !bc->GetBool(TLPGROUP_DISPLAY, FALSE)) return DRAWRESULT_SKIP;
  TolumHook* hook = HookOf(op->GetDocument());
  if (!hook || hook->GetScenes().empty()) return DRAWRESULT_SKIP;
  ParticleGroup* group = FindParticleGroup(hook, op);
  if (!group) return DRAWRESULT_SKIP;

  // Particle positions are not relative to the host object, so drawing runs under the identity
  // matrix. The object's global matrix goes back in at the end; a return added in between would
  // skip that.
  bd->SetMatrix_Matrix(op, Matrix());
  bd->SetTransparency(0);
  for (LONG t = 0; t < 4; ++t) {
    const TypeParameters& p = kTypes[t];
    ParticleFactory* factory = group->GetFactory(t);
    const LONG stride = bc->GetLong(p.stride, 0);
    if (factory->GetLiveCount(0) <= 0 || stride <= 0) continue;
    const iProperty* prop = nullptr;
    if (p.property) {
      // The link names a host object, and the engine property behind it has to be looked up in the
      // group's scene. A link to something else ends as null, and colouring runs without a
      // property.
      BaseList2D* linked = bc->GetLink(p.property, bh->GetDocument());
      const TolumScene* scene = group->GetScene();
      if (linked && scene)
        prop = dynamic_cast<const iProperty*>(
            scene->FindObjectConst(linked, kCategoryParticle, kDataBitProperty, kDataBitAny, kTypeAny));
    }
    DrawParticles(factory->GetCell(0), bc->GetVector(p.colour), prop, factory->GetGrid(), bd, t, stride,
                  float(bc->GetReal(p.size, 10.0)), bc->GetBool(p.position, FALSE),
                  p.radius ? bc->GetBool(p.radius, FALSE) : FALSE, p.screen ? bc->GetBool(p.screen, FALSE) : FALSE,
                  bc->GetLong(p.marker, p.markerDefault));
  }
  bd->SetMatrix_Matrix(op, bh->GetMg());
  return DRAWRESULT_OK;
}

BaseObject* C4D_ParticleGroup_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  BaseDocument* doc = hh ? hh->GetDocument() : op->GetDocument();
  TolumHook* hook = HookOf(doc);
  TolumScene* scene = hook ? hook->FindScene(op) : nullptr;
  const LONG build = hh ? hh->GetBuildFlags() : 0;
  // While rendering, the cache is bypassed, because it may hold the bare null built for the
  // editor. A change of scene time also forces a rebuild, as the particles may have moved.
  const Bool rebuild = op->CheckCache(hh) || op->IsDirty(DIRTYFLAGS_DATA) ||
                       (scene && scene->HasSceneState(kSceneTimeChanged)) || (build & BUILDFLAGS_EXTERNALRENDER) ||
                       renderActive;
  if (!rebuild) return op->GetCache(hh);
  auto* group = scene ? dynamic_cast<ParticleGroup*>(
                            scene->FindObject(op, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny))
                      : nullptr;
  // A null return would tell the host that the build failed, so an object without an engine group
  // yields an empty polygon object.
  if (!group) return PolygonObject::Alloc(0, 0);

  BaseObject* result = BaseObject::Alloc(Onull);
  if (!result || !((build & BUILDFLAGS_EXTERNALRENDER) || renderActive)) return result;
  const BaseContainer* bc = op->GetDataInstance();
  const LONG radii[3] = {TLPGROUP_RENDER_RADIUS_PASSIVE, TLPGROUP_RENDER_RADIUS_VORTICITY,
                         TLPGROUP_RENDER_RADIUS_LIQUID};
  // These types have one radius each; the zeros turn off the second and third templates. The
  // call's result is ignored, so a failed type leaves the others in place.
  for (LONG t = 0; t < 3; ++t) {
    const Real r = bc->GetReal(radii[t]);
    if (r > 0.0) BuildParticleGeometry(result, hh, group, t, scene, r, 0.0, 0.0);
  }
  const Real r1 = bc->GetReal(TLPGROUP_RENDER_RADIUS_DIFFUSE), r2 = bc->GetReal(TLPGROUP_RENDER_RADIUS_DIFFUSE_10),
             r3 = bc->GetReal(TLPGROUP_RENDER_RADIUS_DIFFUSE_11);
  // One call covers the three diffuse radii. With only r2 set, the first template is still made,
  // but unflagged particles get no instance since radius1 is 0.
  if (r1 > 0.0 || r2 > 0.0 || r3 > 0.0) BuildParticleGeometry(result, hh, group, 3, scene, r1, r2, r3);
  return result;
}
