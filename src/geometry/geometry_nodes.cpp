/*
 * Connects three host plug-ins, the mesh object, the rigid-forces operator and the obstacle tag,
 * with the engine scene. Their settings live in the node's container, which Init fills with
 * defaults. Button messages look up the scene and open link menus, create further objects or clear
 * caches, while GetDEnabling greys out settings that have no effect. Drawing follows the links in
 * the container to engine objects and shows their values as grey levels. The tag finds the engine
 * mesh behind its host object, through a volume where there is one, to pick an icon.
 */
#include "geometry/geometry_nodes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "host/render.h"
#include "geometry/mesh_node.h"
#include "geometry/multi_mesh.h"
#include "geometry/multi_volume.h"
#include "geometry/rigid_body.h"
#include "geometry/volume_mesh.h"
#include "core/volume_access.h"
#include "host/base_bitmap.h"
#include "host/file_system.h"
#include "host/messages.h"
#include "host/modeling.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/surface_particles.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Default for list parameters, so that a fresh node starts with an empty list and not with an
// unset entry.
GeData EmptyList() { return GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()); }

// Volumes that are rigid bodies: both data kinds 0x2000 and 0x4000.
void CollectRigidVolumes(TolumScene* scene, const InExcludeData* list, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, list, out, kCategoryGeometry, (1u << kDataBitExtraData) | (1u << kDataBitVolume), kTypeAny,
                      kDataBitExtraData, true, kDataBitVolume);
}

}  // namespace

// ---- mesh node

Bool C4D_Mesh_Object::Init(GeListNode* node) {
  // The base goes first, so the priority of -10 written below stands over whatever the base has
  // set.
  if (!C4D_TolumNode::Init(node)) return FALSE;
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(TLBASE_PRIORITY, -10);
    bc->SetReal(TLMESH_PROPERTY_RANGE, 10.0);
    bc->SetReal(TLMESH_PARTICLE_RANGE, 10.0);
  }
  return TRUE;
}

Bool C4D_Mesh_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op || type != MSG_DESCRIPTION_COMMAND || !data) return TRUE;
  const auto* cmd = static_cast<const DescriptionCommand*>(data);
  const LONG button = PressedButton(cmd);
  // The obstacle button is a toggle on the host object alone: one press adds the tag, the next
  // removes it. It is handled before the scene lookup and so works without a scene.
  if (button == TLMESH_OBSTACLE) {
    if (BaseTag* tag = op->GetTag(kObstacleTagType))
      BaseTag::Free(tag);
    else
      op->MakeTag(kObstacleTagType);
    return TRUE;
  }
  TolumScene* scene = GetSceneOfNode(op);
  BaseDocument* doc = GetActiveDocument();
  if (!scene || !doc) return TRUE;
  const Bool fromGroup = FromNodeGroup(cmd);
  BaseContainer* bc = op->GetDataInstance();
  switch (button) {
    case TLMESH_OBJECT_LINK:
      BuildLinkPopupEx(fromGroup, MeshSourceCandidates(doc), {}, op, bc, TLMESH_OBJECT, MeshPrimitiveEntries(), FALSE,
                       LINKMENU_CREATE_ALWAYS, 0);
      break;
    case TLMESH_PROPERTY_LINK:
    case TLMESH_PARTICLE_PROPERTY_LINK: {
      std::vector<iBase*> candidates;
      std::vector<LinkMenuEntry> kinds;
      // Both property buttons offer the same candidates and kinds; only the parameter that
      // receives the pick differs.
      BuildParticlePropertyPopup(scene, candidates, kinds);
      ShowLinkMenu(fromGroup, candidates, {}, op, bc,
                   button == TLMESH_PROPERTY_LINK ? TLMESH_PROPERTY : TLMESH_PARTICLE_PROPERTY, kinds, FALSE,
                   LINKMENU_CREATE_ALWAYS, 0);
      break;
    }
    // The made objects go beside or under the node: only into the node's own document.
    case TLMESH_VOLUME:
      if (op->GetDocument() == doc) CreateVolumeOf(doc, op);
      break;
    case TLMESH_CURVATURE:
      if (op->GetDocument() == doc) AddMeshOperator(doc, op, kCurvatureOperator, true);
      break;
    case TLMESH_SMOOTHING:
      if (op->GetDocument() == doc) AddMeshOperator(doc, op, kSmoothingOperator, false);
      break;
    default: break;
  }
  return TRUE;
}

std::vector<BaseList2D*> C4D_Mesh_Object::MeshSourceCandidates(BaseDocument* doc) {
  std::vector<BaseObject*> found;
  CollectObjectsByInfoMask(doc, found, OBJECT_POLYGONOBJECT, nullptr);
  CollectObjectsOfTypeBelow(doc, found, Opolygon, nullptr);
  // Polygon objects answer both walks; each is offered once, where it came first.
  std::vector<BaseList2D*> out;
  // Searching the output keeps the order of the walks, which sorting would lose: A, B from the
  // first and B, C from the second give A, B, C.
  for (BaseObject* o : found)
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  return out;
}

const std::vector<LinkMenuEntry>& C4D_Mesh_Object::MeshPrimitiveEntries() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid.
  static const std::vector<LinkMenuEntry> kEntries = {
      {Ocube, "Cube"},   {Osphere, "Sphere"}, {Ocylinder, "Cylinder"}, {Oplatonic, "Platonic"}, {Ocone, "Cone"},
      {Otorus, "Torus"}, {Otube, "Tube"},     {Opyramid, "Pyramid"},   {Ocapsule, "Capsule"},   {Ooiltank, "Oil tank"}};
  return kEntries;
}

// Wraps the mesh in a new volume: creates the volume, links the mesh as its source, then moves the
// mesh below it. A multi-mesh gets a multi-volume, whose sources are a list and not a single link.
// The steps share one undo block, so the user takes them back together.
void C4D_Mesh_Object::CreateVolumeOf(BaseDocument* doc, BaseObject* op) {
  doc->StartUndo();
  const bool multi = op->GetType() == kMultiMeshNode;
  BaseObject* volume =
      CreateHostObject(doc, op, multi ? kMultiVolumeNode : kVolumeNode, TRUE, kCreatedValue, String());
  if (!volume) {
    // The undo block is already open, so the early exit has to close it too.
    doc->EndUndo();
    return;
  }
  if (multi) {
    doc->AddUndo(UNDOTYPE_CHANGE, op);
    // Works on a copy of the list the new volume holds, or on an empty one if it holds none, and
    // writes it back as a whole.
    InExcludeData list;
    if (const auto* held = static_cast<const InExcludeData*>(
            volume->GetDataInstance()->GetCustomDataType(kMultiVolumeObjects, CUSTOMDATATYPE_INEXCLUDE_LIST)))
      list = *held;
    list.InsertObject(op, 0);
    volume->GetDataInstance()->SetData(kMultiVolumeObjects, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
  } else {
    volume->GetDataInstance()->SetLink(kVolumeSource, op);
  }
  volume->Message(MSG_UPDATE);
  // The place has to be recorded while the mesh is still where it was; after Remove the old
  // position is gone.
  doc->AddUndo(UNDOTYPE_CHANGE_PLACE, op);
  op->Remove();
  // The second argument is the parent, so the mesh becomes a child of the volume.
  doc->InsertObject(op, volume, nullptr);
  doc->EndUndo();
  EventAdd();
}

// Creates an operator that works on this mesh. With withProperty a scalar property is made as well
// and linked to the mesh for display; if that property cannot be created, the operator is still
// set up.
void C4D_Mesh_Object::AddMeshOperator(BaseDocument* doc, BaseObject* op, LONG pluginId, bool withProperty) {
  doc->StartUndo();
  BaseObject* mop = CreateHostObject(doc, op, pluginId, FALSE, kCreatedValue, String());
  if (!mop) {
    doc->EndUndo();
    return;
  }
  if (withProperty) {
    if (BaseObject* property =
            CreateHostObject(doc, op, kScalarPropertyNode, FALSE, kCurvatureProperty, String("PP::Curvature"))) {
      property->Message(MSG_UPDATE);
      op->GetDataInstance()->SetLink(TLMESH_PROPERTY, property);
      // Switches the display on, so the new property shows at once.
      op->GetDataInstance()->SetBool(TLMESH_DISPLAY, TRUE);
    }
  } else {
    doc->EndUndo();
  }
  if (withProperty) mop->Message(MSG_UPDATE);
  const BaseContainer* own = op->GetDataInstance();
  BaseContainer* bc = mop->GetDataInstance();
  bc->SetLink(kOperatorMesh, op);
  const LONG stage = own->GetLong(TLBASE_STAGE, 0);
  // A mesh with stage 0 puts its operator in the operators' stage; otherwise the operator shares
  // the mesh's stage. Its priority is one above the mesh's, so the default -10 gives -9.
  bc->SetLong(TLBASE_STAGE, stage == 0 ? kOperatorsStage : stage);
  bc->SetLong(TLBASE_PRIORITY, own->GetLong(TLBASE_PRIORITY, 0) + 1);
  if (withProperty)
    doc->EndUndo();
  else
    mop->Message(MSG_UPDATE);
}

Bool C4D_Mesh_Object::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                   const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  if (!bc) return TRUE;
  // The controls depend on each other in two levels: the property settings need the display
  // switch, the particle settings need that and the particle switch. Ids not named here stay
  // enabled.
  const Bool display = bc->GetBool(TLMESH_DISPLAY);
  switch (id[0].id) {
    case TLMESH_PROPERTY:
    case TLMESH_SHOW_PARTICLES:
    case TLMESH_PROPERTY_RANGE:
    case TLMESH_PROPERTY_LINK:
      return display;
    case TLMESH_PARTICLE_PROPERTY:
    case TLMESH_PARTICLE_RANGE:
    case TLMESH_PARTICLE_PROPERTY_LINK:
      return display && bc->GetBool(TLMESH_SHOW_PARTICLES);
    default:
      return TRUE;
  }
}

namespace {

// The meshes a mesh or multi-mesh engine object holds, in member order.
std::vector<const Mesh*> MeshesOf(iBase* engine) {
  // A null engine object gives an empty list, because dynamic_cast of null is null. Group members
  // that are not meshes are left out.
  std::vector<const Mesh*> out;
  if (const auto* mesh = dynamic_cast<const Mesh*>(engine)) out.push_back(mesh);
  if (const auto* group = dynamic_cast<const iMemberGroup*>(engine))
    for (LONG i = 0; i < group->CountMembers(); ++i)
      if (const auto* m = dynamic_cast<const Mesh*>(group->GetMember(i))) out.push_back(m);
  return out;
}

// The property id a property node stands for.
std::int32_t PropertyIdOf(iBase* property) {
  // The engine object keeps its property id in its handle's container; -1 means no property or no
  // stored id.
  return property ? std::int32_t(property->GetHandle().GetLong(CREATEHOSTOBJECT_VALUE_ID, -1)) : -1;
}

// Reduces a property to one number for the grey level: a scalar as it is, a vector by its length,
// so (3, 4, 0) gives 5.
double PropertyValue(const iBaseParticle& record, std::int32_t id, bool scalar) {
  if (scalar) return record.GetScalar(1.0, id);
  Vec3D<double> v;
  record.GetVector(v, Vec3D<double>(), id);
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

}  // namespace

// Draws in two steps, first the mesh vertices coloured by the linked property, then the particles,
// and ends with the base class. Outside the object pass, or with the display switched off, the
// base class does everything.
LONG C4D_Mesh_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  const BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc || !bd || drawpass != DRAWPASS_OBJECT || !bc->GetBool(TLMESH_DISPLAY))
    return C4D_TolumNode::Draw(op, drawpass, bd, bh);
  if (op->GetEditorMode() == MODE_OFF) return DRAWRESULT_SKIP;
  BaseDocument* doc = op->GetDocument();
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  TolumScene* scene = data && data->CountActiveScenes() > 0 ? data->FindScene(op) : nullptr;
  if (!scene) return DRAWRESULT_SKIP;
  // Without a draw helper the object's own global matrix serves.
  const Matrix mg = bh ? bh->GetMg() : op->GetMg();

  // Turned off only when the linked property exists in the scene but the mesh does not carry it;
  // then the particles are hidden along with the vertices.
  bool showParticles = true;
  if (BaseList2D* linked = bc->GetLink(TLMESH_PROPERTY, doc)) {
    // A link may lead to a scalar or a vector property. The scalar search goes first, and whether
    // it succeeded later decides how the values are read.
    iBase* scalar = scene_walk::FindScalarProperty(data->GetScenes(), linked);
    iBase* property = scalar ? scalar : scene_walk::FindVectorProperty(data->GetScenes(), linked);
    if (property) {
      const std::int32_t id = PropertyIdOf(property);
      const std::vector<const Mesh*> meshes = MeshesOf(FindMeshOrMultiMesh(scene, op, false));
      const TriMesh* first = meshes.empty() ? nullptr : &meshes.front()->GetMesh();
      // The first record of the first mesh stands for all of them here, and the emptiness tests
      // come first because front() needs an element.
      if (!first || first->GetVertexCount() == 0 || first->GetProperties().empty() ||
          !first->GetProperties().front().HasProperty(id)) {
        showParticles = false;
      } else {
        const double range = bc->GetReal(TLMESH_PROPERTY_RANGE, 10.0);
        // One factor per axis turns engine coordinates into host coordinates. The vertices are
        // then in global space, which is why the drawing matrix is set to identity below.
        const Vec3D<double> toHost = scene->GetDomain().sizeOverExtent;
        bd->SetMatrix_Matrix(nullptr, Matrix());
        // Every member of a multi-mesh shows its own vertices.
        for (const Mesh* mesh : meshes) {
          const TriMesh& tm = mesh->GetMesh();
          const auto& records = tm.GetProperties();
          // Stops at the shorter of the two arrays, so a vertex without a record is not drawn.
          for (std::int32_t i = 0; i < tm.GetVertexCount() && std::size_t(i) < records.size(); ++i) {
            // The range is the value shown as full white: with a range of 10, a value of 5 gives a
            // grey of 0.5.
            const double grey = PropertyValue(records[std::size_t(i)], id, scalar != nullptr) / range;
            bd->SetPen(Vector(grey, grey, grey));
            const Vec3D<double>& v = tm.GetVertices()[std::size_t(i)];
            bd->DrawHandle(Vector(v.x * toHost.x, v.y * toHost.y, v.z * toHost.z), 2, 3);
          }
        }
        // Goes back to the object's matrix for whatever is drawn next.
        bd->SetMatrix_Matrix(op, mg);
      }
    }
  }

  const ParticleFactory* factory =
      showParticles && bc->GetBool(TLMESH_SHOW_PARTICLES) ? particles.GetFactoryConst(0) : nullptr;
  if (factory && factory->LiveCount() > 0) {
    iBase* colour = nullptr;
    bool scalarColour = false;
    if (BaseList2D* linked = bc->GetLink(TLMESH_PARTICLE_PROPERTY, doc)) {
      colour = scene_walk::FindScalarProperty(data->GetScenes(), linked);
      scalarColour = colour != nullptr;
      if (!colour) colour = scene_walk::FindVectorProperty(data->GetScenes(), linked);
    }
    const std::int32_t colourId = PropertyIdOf(colour);
    const double range = bc->GetReal(TLMESH_PARTICLE_RANGE, 10.0);
    PolygonObject* surface = nullptr;
    // The particles are to sit on the linked object as it currently looks, so the host is asked
    // for its current state as polygons. That state is a new object which this function owns and
    // has to free.
    if (auto* source = static_cast<BaseObject*>(bc->GetLink(TLMESH_OBJECT, doc, Obase))) {
      ModelingCommandData mcd;
      mcd.doc = doc;
      mcd.op = source;
      if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) {
        auto* state = static_cast<BaseObject*>(mcd.result->GetIndex(0));
        surface = dynamic_cast<PolygonObject*>(state);
        // A state that is not a polygon object cannot carry the particles; it is freed here, and
        // they are drawn as plain points instead.
        if (!surface && state) BaseObject::Free(state);
      }
      AtomArray::Free(mcd.result);
    }
    bd->SetPen(Vector(1.0));
    const ParticleCell* cell = factory->GetCell(0);
    for (std::size_t i = 0; cell && i < cell->size(); ++i) {
      TolumParticle* p = (*cell)[i];
      // A cell can have empty slots, which are passed over.
      if (!p) continue;
      Vector pen(1.0);
      // The colour property is used directly as red, green and blue, without the range; white is
      // the default passed for it. Other properties become a grey level, and without a property
      // the pen stays white.
      if (colourId == kColourProperty) {
        Vec3D<double> c;
        p->GetVector(c, Vec3D<double>(1.0, 1.0, 1.0), kColourProperty);
        pen = Vector(c.x, c.y, c.z);
      } else if (colour) {
        const double grey = PropertyValue(*p, colourId, scalarColour) / range;
        pen = Vector(grey, grey, grey);
      }
      bd->SetPen(pen);
      if (surface)
        AttachParticleToObject(*p, bd, colourId == kSurfaceNormalProperty, surface, nullptr);
      else
        DrawPointHandle(*p, bd);
    }
    if (surface) {
      // Free takes a reference to a BaseObject pointer, to which a PolygonObject pointer cannot
      // bind, hence the extra variable.
      BaseObject* o = surface;
      BaseObject::Free(o);
    }
    bd->SetMatrix_Matrix(op, mg);
  }
  return C4D_TolumNode::Draw(op, drawpass, bd, bh);
}

// ---- rigid-forces node

Bool C4D_Operator_RigidForces_Object::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetData(TLRIGIDFORCES_VOLUMES, EmptyList());
    bc->SetData(TLRIGIDFORCES_FORCES, EmptyList());
    bc->SetLong(TLRIGIDFORCES_MODE, 0);
    bc->SetLong(TLRIGIDFORCES_EXCLUDE, 0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Operator_RigidForces_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (type == MSG_DESCRIPTION_COMMAND && op) {
    // One row per button: the button, the list it fills, the collector for the candidates and the
    // kinds that can be created. A further link button needs only another row. The table is static
    // and is built once.
    static const std::vector<LinkButtonRow> kRows = {
        {TLRIGIDFORCES_VOLUMES_LINK, TLRIGIDFORCES_VOLUMES, {CollectRigidVolumes}, {{1028106, "Volume"}}, TRUE},
        {TLRIGIDFORCES_FORCES_LINK,
         TLRIGIDFORCES_FORCES,
         {CollectParticleForces},
         ParticleForceCreateEntries(),
         TRUE},
    };
    RunLinkButton(FindSceneOfObject(op, op->GetDocument()), op, static_cast<const DescriptionCommand*>(data), kRows);
  }
  return C4D_TolumNode::Message(node, type, data);
}

BaseObject* C4D_Operator_RigidForces_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // The node has no geometry of its own, so it hands the host an object without points or
  // polygons.
  return PolygonObject::Alloc(0, 0);
}

// ---- Obstacle tag

Bool C4D_Obstacle_Tag::Init(GeListNode* node) {
  BaseContainer* bc = NodeContainer(node);
  if (!bc) return TRUE;
  bc->SetLong(2000, 0);
  bc->SetLong(2001, 1);
  // Mass 0 goes with mass mode 0, in which the mass field is editable and the density field is
  // not. It also keeps a fresh tag from getting the dynamic icon by its mass.
  bc->SetReal(kObstacleMass, 0.0);
  bc->SetReal(kObstacleDensity, 100.0);
  bc->SetReal(kObstacleLinearVelocityFactor, 1.0);
  bc->SetReal(kObstacleAngularVelocityFactor, 1.0);
  bc->SetBool(kObstacleNoContactResponse, FALSE);
  bc->SetReal(kObstacleLinearSleeping, 0.1);
  bc->SetLong(kObstacleMassMode, 0);
  bc->SetReal(kObstacleLinearDamping, 0.0);
  bc->SetReal(kObstacleAngularDamping, 0.0);
  bc->SetReal(kObstacleMargin, 0.04);
  bc->SetReal(kObstacleRestitution, 0.4);
  bc->SetReal(kObstacleFriction, 0.3);
  bc->SetReal(kObstacleRollingFriction, 0.3);
  bc->SetLong(2015, 0);
  bc->SetVector(2016, Vector(1, 0, 0));
  bc->SetBool(2017, TRUE);
  bc->SetLong(2018, 0);
  bc->SetReal(kObstacleAngularSleeping, 0.08726646259971647);  // 5 degrees
  bc->SetVector(kObstacleLinearFactor, Vector(1, 1, 1));
  bc->SetVector(kObstacleAngularFactor, Vector(1, 1, 1));
  bc->SetReal(kObstacleInitialSpeed, 1.0);
  // Walks the ids from the first to the last list, so these have to stay consecutive, with nothing
  // but list parameters between them.
  for (LONG id = kObstacleLinearDampingList; id <= kObstacleRollingFrictionList; ++id) bc->SetData(id, EmptyList());
  bc->SetReal(kObstacleFluidForce, 1.0);
  bc->SetReal(kObstacleFluidTorque, 1.0);
  bc->SetBool(kObstacleWakeOnContact, FALSE);
  bc->SetBool(kObstacleWriteBack, TRUE);
  bc->SetBool(kObstacleWakeOnForce, FALSE);
  bc->SetReal(kObstacleForceThreshold, 10.0);
  bc->SetBool(kObstacleRecord, FALSE);
  bc->SetBool(kObstacleRecordEverySubstep, FALSE);
  bc->SetBool(kObstaclePlayBack, TRUE);
  bc->SetReal(kObstacleFrameOffset, 0.0);
  return TRUE;
}

Bool C4D_Obstacle_Tag::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                    const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  if (!bc) return TRUE;
  const LONG mode = bc->GetLong(kObstacleMassMode);
  const Bool record = bc->GetBool(kObstacleRecord);
  const Bool playBack = bc->GetBool(kObstaclePlayBack);
  // Mass and density exclude each other by mode. With the defaults, recording off and playback on,
  // the five cache settings are all grey; switching recording on frees playback, 2037 and the
  // frame offset, and switching playback off then swaps the frame offset for the substep option
  // and 2039.
  switch (id[0].id) {
    case kObstacleMass:
      return mode == 0;
    case kObstacleDensity:
      return mode == 1;
    case 2037:
    case kObstaclePlayBack:
      return record;
    case kObstacleRecordEverySubstep:
    case 2039:
      return record && !playBack;
    case kObstacleFrameOffset:
      return record && playBack;
    default:
      return TRUE;
  }
}

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::iBase;
using QUARN_GLOBAL::QUARN_TOLUM::Mesh;
using QUARN_GLOBAL::QUARN_TOLUM::MultiMesh;
using QUARN_GLOBAL::QUARN_TOLUM::MultiVolume;
using QUARN_GLOBAL::QUARN_TOLUM::TolumScene;
using QUARN_GLOBAL::QUARN_TOLUM::VolumeMesh;

// Accepts a null scene or host and answers null, so callers can pass on the result of a failed
// lookup unchecked.
iBase* VolumeOf(TolumScene* scene, const BaseObject* host) {
  using namespace QUARN_GLOBAL::QUARN_TOLUM;
  return scene && host ? scene->FindObject(host, kCategoryGeometry, kDataBitVolume, kDataBitAny, kTypeAny) : nullptr;
}

// A volume made from a mesh is reached through its first port. Null means that the volume has no
// port access or that something other than a mesh is connected.
Mesh* PortMesh(iBase* volume) {
  const auto* access = dynamic_cast<const QUARN_GLOBAL::QUARN_TOLUM::iVolumeAccess*>(volume);
  return access ? dynamic_cast<Mesh*>(static_cast<iBase*>(access->GetPorts().GetPort(0))) : nullptr;
}

}  // namespace

// Finds the one mesh that represents the host object. A volume on the host takes precedence and
// leads to its source mesh; otherwise the host itself is looked up as a mesh. Groups answer with
// their first member, and the result is null wherever a step finds nothing.
Mesh* C4D_Obstacle_Tag::ObstacleMesh(TolumScene* scene, const BaseObject* host) {
  if (!scene || !host) return nullptr;
  if (iBase* volume = VolumeOf(scene, host)) {
    if (auto* multi = dynamic_cast<MultiVolume*>(volume)) {
      const auto& members = multi->GetMembers();
      return members.empty() || !members.begin()->second ? nullptr : members.begin()->second->GetSourceMesh();
    }
    return PortMesh(volume);
  }
  iBase* mesh = QUARN_GLOBAL::QUARN_TOLUM::FindMeshOrMultiMesh(scene, host, false);
  if (auto* multi = dynamic_cast<MultiMesh*>(mesh)) return multi->GetMeshMember(0);
  return dynamic_cast<Mesh*>(mesh);
}

// The order of the tests matters: a mass above 0 in the tag outranks the plain kinematic state, so
// a kinematic mesh with mass 2 shows the dynamic icon. Without a mesh the mass alone decides.
const char* C4D_Obstacle_Tag::IconFile(const Mesh* mesh, const BaseContainer& bc) {
  if (mesh && (mesh->IsDynamicRigidBody() || mesh->IsKinematicRigidBodyWithOption())) return "obstacle_dyn.tif";
  if (bc.GetReal(kObstacleMass) > 0.0) return "obstacle_dyn.tif";
  if (mesh && mesh->IsKinematicRigidBody()) return "obstacle_kin.tif";
  return "obstacle.tif";
}

// Clears the matrix cache of each source mesh behind the host's volume and returns how many were
// cleared. Members without a mesh do not count: three members, one of them without, give 2. A host
// without a volume gives 0.
LONG C4D_Obstacle_Tag::ClearMatrixCaches(TolumScene* scene, const BaseObject* host) {
  iBase* volume = VolumeOf(scene, host);
  if (!volume) return 0;
  LONG cleared = 0;
  auto clear = [&](Mesh* mesh) {
    if (!mesh) return;
    mesh->GetMatrixCache().Clear();
    ++cleared;
  };
  if (auto* multi = dynamic_cast<MultiVolume*>(volume)) {
    for (const auto& [key, member] : multi->GetMembers())
      if (member) clear(member->GetSourceMesh());
  } else {
    clear(PortMesh(volume));
  }
  return cleared;
}

Bool C4D_Obstacle_Tag::Message(GeListNode* node, LONG type, void* data) {
  auto* tag = static_cast<BaseTag*>(node);
  BaseObject* host = tag ? tag->GetObject() : nullptr;
  if (type == MSG_GETCUSTOMICON && data && tag) {
    auto& request = *static_cast<GetCustomIconData*>(data);
    // The lookup may return null, for instance for a tag without a host object; IconFile then goes
    // by the container alone.
    const char* file = IconFile(ObstacleMesh(GetSceneOfNode(host), host), *tag->GetDataInstance());
    // The file scaled into the request's size, 32 bits with alpha; a file that cannot be read
    // leaves a black icon.
    BaseBitmap* loaded = BaseBitmap::Alloc();
    BaseBitmap* scaled = BaseBitmap::Alloc();
    if (loaded && scaled && request.dat && request.dat->bmp) {
      loaded->Init(GeGetPluginPath() + Filename("res") + Filename(file));
      // The target gets its size before the scaling, because ScaleIt fits the picture to the
      // bitmap it writes into.
      scaled->Init(request.dat->w, request.dat->h, 32);
      scaled->AddChannel(TRUE, TRUE);
      loaded->ScaleIt(scaled, 256, TRUE, FALSE);
      scaled->CopyTo(request.dat->bmp);
    }
    // Set even when no bitmap could be made, which tells the host that the request has been
    // answered.
    request.filled = TRUE;
    BaseBitmap::Free(loaded);
    BaseBitmap::Free(scaled);
  } else if (type == MSG_DESCRIPTION_COMMAND && data && tag) {
    const auto* dc = static_cast<const DescriptionCommand*>(data);
    if (dc->id[0].id == kButtonClearCache) {
      ClearMatrixCaches(GetSceneOfNode(host), host);
    } else if (dc->id[0].id == kButtonAlignment) {
      std::vector<iBase*> alignments;
      // The null list means no restriction by an in/exclude list; the pick is written into the
      // tag's own container.
      QUARN_GLOBAL::QUARN_TOLUM::CollectAlignmentVectors(GetSceneOfNode(host), nullptr, alignments);
      ShowLinkMenu(FALSE, alignments, {}, tag, tag->GetDataInstance(), kParamAlignment, {{1300010, "Alignment"}},
                   FALSE, LINKMENU_CREATE_ALWAYS);
    }
  }
  return TRUE;
}

// The tag does no work of its own during the host's evaluation; it carries settings and buttons,
// so it simply reports success.
LONG C4D_Obstacle_Tag::Execute(BaseTag*, BaseDocument*, BaseObject*, BaseThread*, LONG, LONG) {
  return EXECUTIONRESULT_OK;
}
