/*
 * Host side of four emitter nodes: they store default settings, offer objects for their link
 * parameters, adapt the parameters shown to the current settings and return an empty polygon
 * object as their geometry. Init writes the defaults into the node's container, where the
 * description rules and the projection read them back. A pressed link button travels from Message
 * through a static table of rows to RunLinkButton, together with the scene whose objects the
 * collectors list. The mesh emitter's projection button works at once instead: it casts a group's
 * particles onto the linked surface and stores the hits in the mesh node's own particle group.
 */
#include "emitters/particle_emitter_nodes.h"

#include <algorithm>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "emitters/emitter_nodes.h"
#include "emitters/grid_cell_emitter.h"
#include "geometry/mesh_import.h"
#include "host/gradient.h"
#include "host/memory.h"
#include "host/ray_collider.h"
#include "host/threads.h"
#include "host/view_requests.h"
#include "particles/particle_group.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kMeshNode = 1300143, kMultiMeshNode = 1300144, kVolumeNode = 1028106;
// Links of the "Mesh" and "Volume" nodes the projection follows.
constexpr LONG kMeshSource = 1000, kVolumeSource = 1003;
// Vector property of a painted particle: its weights on the triangle hit.
constexpr std::int32_t kBarycentric = 47;
// The gradient's interpolation setting of a new node.
constexpr LONG kGradientInterpolation = 4;

// Null both for a node that is not a BaseList2D and for one outside a document, so callers pass on
// a document that may be null.
BaseDocument* DocumentOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDocument() : nullptr;
}

// Searches the document that is active now, which need not be the one that holds the node; the
// cell iterator takes GetSceneOfNode instead.
TolumScene* SceneInActiveDocument(GeListNode* node) {
  return FindSceneOfObject(dynamic_cast<BaseObject*>(node), GetActiveDocument());
}

// Opens the menu of the pressed button among `rows` over `scene`; nothing for other messages.
void AnswerLinkButtons(GeListNode* node, LONG type, void* data, TolumScene* scene,
                       const std::vector<LinkButtonRow>& rows) {
  // The cast of `data` holds for this message type alone, so the test must stay ahead of it.
  if (type == MSG_DESCRIPTION_COMMAND)
    RunLinkButton(scene, dynamic_cast<BaseList2D*>(node), static_cast<const DescriptionCommand*>(data), rows);
}

// The scene's property objects, as the property popup lists them.
void CollectPropertyObjects(TolumScene* scene, const InExcludeData*, std::vector<iBase*>& out) {
  // The popup builder fills two lists. The kinds are dropped here, because a row gets its
  // creatable kinds from ParticlePropertyPopupEntries().
  std::vector<ParticlePropertyPopupEntry> kinds;
  BuildParticlePropertyPopup(scene, out, kinds);
}

// Adapter to the three-argument collector signature the button rows store. It passes false for
// both trailing flags, where CollectEmittingMeshes passes true.
void CollectMeshesUnexpanded(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectMeshesAndMultiMeshes(scene, list, out, false, false);
}

// Volumes without multi-volumes, then meshes without multi-meshes.
void CollectEmittingMeshes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectVolumes(scene, list, out, false, true);
  CollectMeshesAndMultiMeshes(scene, list, out, true, true);
}

void CollectAllSolvers(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSolvers(scene, list, out, true);
}

// "Container::Channel/Value" objects.
void CollectChannelValueObjects(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryEmission, kDataBitAny, kTypeChannelValue, kDataBitAny, true,
                      kDataBitAny);
}

// RemoveStaleListEntries edits the node's setting through this pointer. A null container gives a
// null list, which that function accepts.
InExcludeData* ListOf(BaseContainer* bc, LONG id) {
  return bc ? static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST)) : nullptr;
}

// Needs a container that is not null: unlike ListOf it does not test for one, so callers do so
// first.
void SetEmptyList(BaseContainer* bc, LONG id) {
  bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
}

// The node's own description, marked loaded, then the node base's answer.
template <class Rules>
Bool DescribeNode(C4D_TolumNode* self, GeListNode* node, Description* description, LONG& flags, Rules&& rules) {
  // Loading comes before the rules because they hide parameters of the loaded description. If it
  // fails, neither the rules nor the base run and the flag stays unset.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  rules(*NodeContainer(node));
  flags |= DESCFLAGS_DESC_LOADED;
  // The qualified name bypasses virtual dispatch. A plain call would enter the derived override
  // again, which calls this function, and so recurse without end.
  return self->C4D_TolumNode::GetDDescription(node, description, flags);
}

}  // namespace

void RemoveStaleListEntries(InExcludeData* list, const BaseDocument* doc) {
  if (!list) return;
  // The index moves on only past an entry that is kept. With A, a missing object and B, A is kept
  // at 0, the entry at 1 is deleted, B slides to 1 and is kept, and the loop ends at a count of 2.
  // A failed deletion has to leave the loop, since neither the index nor the count would change
  // and it would never end.
  for (LONG i = 0; i < list->GetObjectCount();) {
    if (list->ObjectFromIndex(doc, i)) {
      ++i;
      continue;
    }
    // The entry that moves into this place is examined next.
    if (!list->DeleteObject(i)) return;
  }
}

void ApplyParticleBandRule(BaseContainer& bc) {
  // A negative outer band starts below the surface, and its depth there is the least inner band
  // allowed. An outer band of -0.4 gives 0.4, so an inner band of 0.25 is raised to 0.4; an outer
  // band of -3 is capped at 1; a positive one gives 0.
  const Real inside = std::clamp(-bc.GetReal(TLPGRIDEMITTER_OUTER_BAND), 0.0, 1.0);
  // Raises the value or leaves it: an inner band that is already deeper stays as the user set it.
  if (bc.GetReal(TLPGRIDEMITTER_INNER_BAND) < inside) bc.SetReal(TLPGRIDEMITTER_INNER_BAND, inside);
}

// ---- "Emitter::Particle In Volume"

Bool C4D_ParticleGridEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPGRIDEMITTER_TYPE, TLPGRIDEMITTER_TYPE_LIQUID);
    SetEmptyList(bc, TLPGRIDEMITTER_PROPERTIES);
    SetEmptyList(bc, TLPGRIDEMITTER_SOLVERS);
    bc->SetBool(TLPGRIDEMITTER_CONSTRAINT_PER_POINT, TRUE);
    // With an outer band of 0.0 the required depth is 0, so this pair already satisfies
    // ApplyParticleBandRule.
    bc->SetReal(TLPGRIDEMITTER_INNER_BAND, 1.0);
    bc->SetReal(TLPGRIDEMITTER_OUTER_BAND, 0.0);
    bc->SetReal(TLPGRIDEMITTER_THRESHOLD, -3.0);
    bc->SetLong(TLPGRIDEMITTER_OUTER_EXPONENT, 1);
    bc->SetLong(TLPGRIDEMITTER_INNER_EXPONENT, 1);
    bc->SetReal(TLPGRIDEMITTER_CLOSENESS, 1.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleGridEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  BaseContainer* bc = NodeContainer(node);
  RemoveStaleListEntries(ListOf(bc, TLPGRIDEMITTER_PROPERTIES), DocumentOf(node));
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    // Built once, at the first button press, and shared by all nodes of this class, so a row must
    // not hold anything that belongs to one node. In these tables the trailing TRUE marks the rows
    // whose parameter is a list set up with SetEmptyList; the others fill a single link.
    static const std::vector<LinkButtonRow> kRows = {
        {TLPGRIDEMITTER_VOLUME_LINK,
         TLPGRIDEMITTER_VOLUME,
         {CollectEmittingGeometry},
         {{1300034, "CSG"}, {1028106, "Volume"}}},
        {TLPGRIDEMITTER_GROUP_LINK, TLPGRIDEMITTER_GROUP, {CollectParticleGroups}, {{1300036, "Particle Group"}}},
        {TLPGRIDEMITTER_SETTINGS_LINK,
         TLPGRIDEMITTER_SETTINGS,
         {CollectParticleEmissionSettings},
         {{1300026, "Particle Emission Settings"}}},
        {TLPGRIDEMITTER_PROPERTIES_LINK,
         TLPGRIDEMITTER_PROPERTIES,
         {CollectPropertyObjects},
         ParticlePropertyPopupEntries(),
         TRUE},
    };
    AnswerLinkButtons(node, type, data, SceneInActiveDocument(node), kRows);
  } else if (type == MSG_DESCRIPTION_VALIDATE && data && bc) {
    // Runs before the base call below, so the node base already sees the corrected inner band.
    ApplyParticleBandRule(*bc);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleGridEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeNode(this, node, description, flags, [](const BaseContainer&) {});
}

// The node has no geometry of its own to show, so neither argument is read. A failed allocation is
// passed on as null.
BaseObject* C4D_ParticleGridEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Emitter::Particle On Mesh"

Bool C4D_ParticleMeshEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLPMESHEMITTER_TYPE, TLPMESHEMITTER_TYPE_LIQUID);
    SetEmptyList(bc, TLPMESHEMITTER_PROPERTIES);
    bc->SetLong(TLPMESHEMITTER_SAMPLE_AT_POINT, 1);
    bc->SetLong(TLPMESHEMITTER_POINT_IN_WORLD, 0);
    bc->SetLong(TLPMESHEMITTER_MATERIAL_CHANNEL, 0);
    bc->SetBool(TLPMESHEMITTER_SET_NORMAL, FALSE);
    bc->SetBool(TLPMESHEMITTER_SET_UV, FALSE);
    bc->SetBool(TLPMESHEMITTER_SET_COLOR, FALSE);
    bc->SetBool(TLPMESHEMITTER_KEEP_BELOW_CURVATURE, FALSE);
    bc->SetReal(TLPMESHEMITTER_CURVATURE, 0.0);
    // Counted in grid cells, not in scene units: the projection multiplies it by the domain's cell
    // spacing.
    bc->SetReal(TLPMESHEMITTER_MIN_DISTANCE, 0.25);
    bc->SetLong(TLPMESHEMITTER_MODE, TLPMESHEMITTER_MODE_SURFACE);
    // This and the sequential setting are stored although the default surface mode hides both;
    // they show these values once the user changes the mode.
    bc->SetBool(TLPMESHEMITTER_VERTEX_NORMALS, TRUE);
    bc->SetBool(TLPMESHEMITTER_SEQUENTIAL, TRUE);
    SetEmptyList(bc, TLPMESHEMITTER_INHERIT);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleMeshEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    const LONG id = static_cast<const DescriptionCommand*>(data)->id[0].id;
    // These four buttons are singled out because they end the message here. Other ids fall through
    // to the projection test and then to the node base, so a new link button needs its id in this
    // test as well as a row in the table.
    if (id == TLPMESHEMITTER_MESH_LINK || id == TLPMESHEMITTER_GROUP_LINK || id == TLPMESHEMITTER_SETTINGS_LINK ||
        id == TLPMESHEMITTER_PROPERTIES_LINK) {
      static const std::vector<LinkButtonRow> kRows = {
          {TLPMESHEMITTER_MESH_LINK,
           TLPMESHEMITTER_MESH,
           {CollectEmittingMeshes},
           {{kVolumeNode, "Volume"}, {kMeshNode, "Mesh"}}},
          {TLPMESHEMITTER_GROUP_LINK, TLPMESHEMITTER_GROUP, {CollectParticleGroups}, {{1300036, "Particle Group"}}},
          {TLPMESHEMITTER_SETTINGS_LINK,
           TLPMESHEMITTER_SETTINGS,
           {CollectParticleEmissionSettings},
           {{1300026, "Particle Emission Settings"}}},
          {TLPMESHEMITTER_PROPERTIES_LINK,
           TLPMESHEMITTER_PROPERTIES,
           {CollectPropertyObjects},
           ParticlePropertyPopupEntries(),
           TRUE},
      };
      AnswerLinkButtons(node, type, data, SceneInActiveDocument(node), kRows);
      return TRUE;
    }
    if (id == TLPMESHEMITTER_PROJECT) {
      TolumScene* scene = SceneInActiveDocument(node);
      // A projection that could not run ends the message here with TRUE, so the button press still
      // counts as handled.
      if (!scene || !ProjectParticlesOntoMesh(dynamic_cast<BaseObject*>(node), scene)) return TRUE;
    }
  } else if (type == MSG_DESCRIPTION_POPUP && data) {
    const auto* popup = static_cast<const DescriptionPopup*>(data);
    GePrint(String("Popup") + String(std::to_string(popup->id[0].id).c_str()));
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleMeshEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  // DescribeNode is not used here because this override answers without the node base; it
  // therefore loads the description and sets the loaded flag itself.
  if (!LoadNodeDescription(node, description, flags)) return FALSE;
  const BaseContainer& bc = *NodeContainer(node);
  const bool colour = bc.GetBool(TLPMESHEMITTER_SET_COLOR);
  for (LONG id : {TLPMESHEMITTER_SAMPLE_AT_POINT, TLPMESHEMITTER_POINT_IN_WORLD, TLPMESHEMITTER_COLOR_SHADER,
                  TLPMESHEMITTER_MATERIAL_CHANNEL})
    HideDescriptionParameter(description, nullptr, id, !colour);
  const LONG mode = bc.GetLong(TLPMESHEMITTER_MODE);
  // Surface mode hides both of these parameters, vertex mode shows both, and painted mode shows
  // the sequential switch alone.
  HideDescriptionParameter(description, nullptr, TLPMESHEMITTER_VERTEX_NORMALS, mode != TLPMESHEMITTER_MODE_VERTICES);
  HideDescriptionParameter(description, nullptr, TLPMESHEMITTER_SEQUENTIAL, mode == TLPMESHEMITTER_MODE_SURFACE);
  // The last argument is whether to hide, so FALSE makes sure that the iterations are shown.
  HideDescriptionParameter(description, nullptr, TLBASE_ITERATIONS, FALSE);
  flags |= DESCFLAGS_DESC_LOADED;
  return TRUE;
}

Bool C4D_ParticleMeshEmitter_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                                  const BaseContainer* itemdesc) {
  // The engine object samples a linked colour shader in preference to the material channel, so the
  // channel has no effect while such a link exists. A node without a container gets the parameter
  // disabled.
  if (id[0].id == TLPMESHEMITTER_MATERIAL_CHANNEL) {
    const BaseContainer* bc = NodeContainer(node);
    return bc && !bc->GetLink(TLPMESHEMITTER_COLOR_SHADER, GetActiveDocument());
  }
  return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
}

BaseObject* C4D_ParticleMeshEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// All checks come before the undo step opens, and from there on nothing returns early. Keep it
// that way: an exit in between would leave the undo step open and leak the collider and the
// surface copy.
bool ProjectParticlesOntoMesh(BaseObject* node, TolumScene* scene) {
  BaseDocument* doc = node ? node->GetDocument() : nullptr;
  const BaseContainer* bc = node ? node->GetDataInstance() : nullptr;
  if (!doc || !bc || !scene) return false;
  const LONG type = bc->GetLong(TLPMESHEMITTER_TYPE, 0);
  const GridSpace& domain = scene->GetDomain();
  // The x spacing serves for all directions. A setting of 0.25 with cells 4 units wide gives a
  // least distance of 1 unit; the 0.5 applies where the parameter is absent.
  const double spacing = bc->GetReal(TLPMESHEMITTER_MIN_DISTANCE, 0.5) * domain.spacing.x;

  // The particles to project.
  BaseList2D* groupHost = bc->GetLink(TLPMESHEMITTER_GROUP, doc);
  // Each step hands a null on to the next, so the single test of `cell` below covers a missing
  // group, a missing factory and a missing cell. It also guards the use of `factory` in the same
  // condition.
  auto* source = groupHost ? dynamic_cast<ParticleGroup*>(FindParticleObject(scene, groupHost)) : nullptr;
  const ParticleFactory* factory = source ? source->GetFactoryConst(type) : nullptr;
  const ParticleCell* cell = factory ? factory->GetCell(0) : nullptr;
  if (!cell || factory->GetLiveCount(0) < 1) return false;

  // The mesh node (through a volume's own link) and the surface its painted particles lie on.
  auto* meshNode = dynamic_cast<BaseObject*>(bc->GetLink(TLPMESHEMITTER_MESH, doc));
  // A volume is replaced by the node it was built from. If that link is empty, the next test ends
  // the projection.
  if (meshNode && meshNode->GetType() == kVolumeNode)
    meshNode = dynamic_cast<BaseObject*>(meshNode->GetDataInstance()->GetLink(kVolumeSource, doc));
  if (!meshNode) return false;
  auto* data = dynamic_cast<C4D_TolumNode*>(meshNode->GetNodeData());
  if (!data) return false;
  // Painted particles live in the mesh node's data, not in the emitter's group. The engine's
  // painted mode reads them from there as its candidates.
  ParticleGroup& target = data->particles;
  auto* surface = dynamic_cast<BaseObject*>(meshNode->GetDataInstance()->GetLink(kMeshSource, doc));
  if (!surface) return false;
  // This is a separate object that the function owns, so each exit from here on has to free it.
  BaseObject* state = CurrentStateToObject(surface, doc);
  if (!state) return false;
  // The collider needs polygons, so a surface whose current state is anything else is refused.
  if (!dynamic_cast<PolygonObject*>(state)) {
    BaseObject::Free(state);
    return false;
  }

  // Indexes the particles painted by earlier runs. Those added below do not enter this tree, which
  // is why `accepted` is kept beside it.
  target.BuildNeighbourTree(0, 1, false, 0);
  GeRayCollider* collider = GeRayCollider::Alloc();
  if (!collider || !collider->Init(state, TRUE)) {
    GeRayCollider::Free(collider);
    BaseObject::Free(state);
    return false;
  }
  // Other threads must not be reading the document's data while particles are added to it.
  StopAllThreads();
  doc->StartUndo();
  // The undo has to be recorded before the first new particle, because it saves the node as it is
  // at this moment.
  doc->AddUndo(UNDOTYPE_CHANGE, meshNode);

  const Matrix mg = state->GetMg();
  const Matrix toLocal = Invert(mg);
  // Directions must not take the offset. For a mesh moved by (100, 0, 0), the direction (0, -1, 0)
  // stays as it is under `turn`, but would become (-100, -1, 0) under `toLocal`.
  Matrix turn = toLocal;
  turn.off = Vector();
  std::vector<Vector> accepted;
  accepted.reserve(std::size_t(factory->GetLiveCount(0)));
  // Distances are compared squared, which spares a square root for each pair.
  const double spacing2 = spacing * spacing;
  // Free slots trail the live ones.
  const std::int32_t live = std::min(factory->GetLiveCount(0), std::int32_t(std::min<std::size_t>(cell->size(), 2147483647)));
  for (std::int32_t i = 0; i < live; ++i) {
    const TolumParticle* p = (*cell)[std::size_t(i)];
    if (!p || !(p->flags & ParticleFlag::Alive)) continue;
    // Without a normal there is no direction to cast along.
    Vec3D<double> n;
    if (!p->GetVectorIfPresent(ParticlePropertyId::Normal, n)) continue;
    // Group particles are stored in simulation units; this scales them per axis to scene units, in
    // which the mesh is placed.
    const Vec3D<double> w = Mul(p->position, domain.sizeOverExtent);
    const Vector pw(w.x, w.y, w.z), nw(n.x, n.y, n.z);
    // The ray starts one normal ahead of the particle and runs back against the normal. A particle
    // at height 5 with normal (0, 1, 0) starts at 6 and looks down, so it finds a surface at 5.5
    // as well as one at 0, but not one at 7. The huge length leaves the reach practically
    // unlimited.
    if (!collider->Intersect(toLocal * (pw + nw), turn * (-nw), 1.0e308)) continue;
    GeRayColResult hit;
    if (!collider->GetNearestIntersection(&hit)) continue;
    // The collider works in the surface's local space, so the hit is brought back before distances
    // are measured.
    const Vector h = mg * hit.hitpos;
    const Vec3D<double> hv(h.x, h.y, h.z);
    // First test: particles that were on the mesh before this run.
    if (!target.FindNeighbours(0, hv, spacing, 0).empty()) continue;
    bool near = false;
    // Second test: hits of this run, searched one by one, so the time grows with the square of
    // their number. Particle order matters, since the first of two close hits wins.
    for (const Vector& a : accepted) {
      const Vector d = a - h;
      // The test is strict: with a spacing of 2, a hit 1.9 away gives 3.61 < 4 and is dropped,
      // while one exactly 2 away is kept.
      if (d * d < spacing2) {
        near = true;
        break;
      }
    }
    if (near) continue;
    // Noted before the particle is made, so the place stays taken even if the allocation below
    // fails.
    accepted.push_back(h);
    TolumParticle* painted = target.NewParticle(0);
    // A failed allocation loses this hit alone; the loop goes on and the function still returns
    // true.
    if (!painted) continue;
    // Combines the matrix axes without the offset, since a normal is a direction and not a place.
    const Vector sn = mg.v1 * hit.s_normal.x + mg.v2 * hit.s_normal.y + mg.v3 * hit.s_normal.z;
    const Vec3D<double> normal(sn.x, sn.y, sn.z);
    // Not a running number: the painted mode decodes this id into the polygon and the half of it
    // that was hit, so it must not be renumbered.
    painted->id = hit.tri_face_id;
    // Stored in scene units, unlike the particles of the source group; the painted mode scales it
    // back to simulation units.
    painted->position = hv;
    // The painted mode uses these weights to interpolate UVs and curvature at the hit.
    painted->SetVector(Vec3D<double>(hit.barrycoords.x, hit.barrycoords.y, hit.barrycoords.z), kBarycentric);
    painted->SetVector(normal, ParticlePropertyId::Normal);
    painted->SetVelocity(normal);
    painted->SetVectorIfPresent(normal, ParticlePropertyId::BallisticForce);
  }

  // The tree built before the loop lacks the new particles, so it must not answer later queries as
  // it stands.
  target.MarkNeighbourTreeDirty(0);
  doc->EndUndo();
  GeRayCollider::Free(collider);
  BaseObject::Free(state);
  // The particles were added to the node data directly, not through a parameter, so the change has
  // to be announced by hand.
  meshNode->SetDirty(DIRTYFLAGS_DATA);
  meshNode->Message(MSG_UPDATE, nullptr);
  EventAdd();
  DrawViews(DRAWFLAGS_ONLY_ACTIVE_VIEW | DRAWFLAGS_NO_THREAD);
  return true;
}

// ---- "POP::PointData To Grid"

Bool C4D_ParticleToGridEmitter_Object::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  // Without a container there is nothing to preset, and the node base decides the result.
  if (!bc) return C4D_TolumNode::Init(node);
  bc->SetLong(TLPTOGRID_TYPE, TLPTOGRID_TYPE_PASSIVE);
  bc->SetBool(TLPTOGRID_PER_SECOND, FALSE);
  bc->SetReal(TLPTOGRID_WEIGHT, 1.0);
  bc->SetReal(TLPTOGRID_WEIGHT_B, 1.0);
  bc->SetLong(TLPTOGRID_FALLOFF, TLPTOGRID_FALLOFF_NONE);
  bc->SetBool(TLPTOGRID_KEPT_1009, FALSE);
  bc->SetLong(TLPTOGRID_CONSTRAINT_MODE, 0);
  Gradient* gradient = gNew(Gradient);
  if (!gradient) return FALSE;
  // White at the particle, black at the search radius.
  gradient->InsertKnot(GradientKnot{Vector(1.0), 1.0, 1.0, 0.5});
  gradient->InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  gradient->SetInterpolation(kGradientInterpolation);
  // The container gets its data from the gradient's value, not from the pointer, so the local
  // object can be deleted on the next line.
  bc->SetData(TLPTOGRID_GRADIENT, GeData(CUSTOMDATATYPE_GRADIENT, *gradient));
  gDelete(gradient);
  SetEmptyList(bc, TLPTOGRID_TARGETS);
  return C4D_TolumNode::Init(node);
}

Bool C4D_ParticleToGridEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    // The source row has two collectors, so its menu offers particle groups and meshes together.
    static const std::vector<LinkButtonRow> kRows = {
        {TLPTOGRID_SOURCE_LINK,
         TLPTOGRID_SOURCE,
         {CollectParticleGroups, CollectMeshesUnexpanded},
         {{1300036, "Particle Group"}, {kMeshNode, "Mesh"}, {kMultiMeshNode, "MultiMesh"}}},
        {TLPTOGRID_DURATION_LINK, TLPTOGRID_DURATION, {CollectDurations}, {{1028240, "Duration"}}},
        {TLPTOGRID_TARGETS_LINK,
         TLPTOGRID_TARGETS,
         {CollectChannelValueObjects},
         {{1300013, "Container::Channel/Value"}},
         TRUE},
    };
    AnswerLinkButtons(node, type, data, SceneInActiveDocument(node), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_ParticleToGridEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseDocument* doc = DocumentOf(node);
  // The lambda captures locals by reference; this works because DescribeNode calls it before
  // returning and does not store it.
  return DescribeNode(this, node, description, flags, [&](const BaseContainer& bc) {
    HideDescriptionParameter(description, nullptr, TLPTOGRID_GRADIENT,
                             bc.GetLong(TLPTOGRID_FALLOFF) != TLPTOGRID_FALLOFF_GRADIENT);
    const BaseList2D* source = bc.GetLink(TLPTOGRID_SOURCE, doc);
    // An empty link counts as kind 0, which matches neither mesh id, so the particle type stays
    // visible until a mesh or multi-mesh is linked.
    const LONG kind = source ? source->GetType() : 0;
    HideDescriptionParameter(description, nullptr, TLPTOGRID_TYPE, kind == kMeshNode || kind == kMultiMeshNode);
  });
}

BaseObject* C4D_ParticleToGridEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}

// ---- "Emitter::Cell Iterator"

Bool C4D_CellEmitter_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) SetEmptyList(bc, TLCELLITERATOR_OPERATORS);
  return C4D_TolumNode::Init(node);
}

Bool C4D_CellEmitter_Object::Message(GeListNode* node, LONG type, void* data) {
  if (type == MSG_DESCRIPTION_COMMAND && data) {
    // Channels and solvers share the target menu, since either can be iterated over.
    static const std::vector<LinkButtonRow> kRows = {
        {TLCELLITERATOR_TARGET_LINK,
         TLCELLITERATOR_TARGET,
         {CollectScalarChannels, CollectVectorChannels, CollectAllSolvers},
         {{1300027, "Scalar Channel"},
          {1300029, "Fire Channel"},
          {1300028, "Fuel Channel"},
          {1300112, "Temperature Channel"},
          {1300030, "Vector Channel"},
          {1300002, "Gaseous Dynamics"},
          {1300003, "Liquid Dynamics"}}},
        {TLCELLITERATOR_OPERATORS_LINK,
         TLCELLITERATOR_OPERATORS,
         {CollectChannelOperators},
         {{1300059, "COP::Coffee"}, {1300056, "COP::Math"}},
         TRUE},
    };
    AnswerLinkButtons(node, type, data, GetSceneOfNode(node), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

Bool C4D_CellEmitter_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  BaseDocument* doc = DocumentOf(node);
  return DescribeNode(this, node, description, flags, [&](const BaseContainer& bc) {
    // The result is null for an empty link and for a linked node that is not an object. Both hide
    // the channel, and the test order below keeps a null from reaching IsFluidContainer.
    const auto* target = dynamic_cast<const BaseObject*>(bc.GetLink(TLCELLITERATOR_TARGET, doc));
    HideDescriptionParameter(description, nullptr, TLCELLITERATOR_CONTAINER_CHANNEL,
                             !target || !IsFluidContainer(target));
  });
}

BaseObject* C4D_CellEmitter_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  return PolygonObject::Alloc(0, 0);
}
