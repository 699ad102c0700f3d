/*
 * Turns mouse strokes in the editor view into particle edits: new particles sprayed onto a polygon
 * surface, or existing ones erased or painted. MouseInput resolves the target, then its drag loop
 * either collects screen points in strokePoints or edits particles found through a screen-space
 * hash. On release the collected points are cast onto the surface and become particles. Draw shows
 * the running stroke from state, cursor, strokePoints and the line ends, which MouseInput keeps
 * current. Line mode needs two strokes, one to set the line and one to spray along it, with
 * kDefineLine telling them apart.
 */
#include "nodes/particle_brush_tool.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "core/blend_modes.h"
#include "core/scene.h"
#include "emitters/material_sampler.h"
#include "geometry/mesh_import.h"
#include "host/base_draw.h"
#include "host/description.h"
#include "host/editor_window.h"
#include "host/input.h"
#include "host/material_channel.h"
#include "host/messages.h"
#include "host/ray_collider.h"
#include "host/render.h"
#include "host/spline_data.h"
#include "host/view_requests.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "nodes/tool_help.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/property_objects.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

constexpr LONG kVolumeNode = 1028106;
constexpr LONG kMeshNode = 1300143;
constexpr LONG kSourceLink = 1000;   // a mesh node's geometry
constexpr LONG kVolumeSource = 1003;  // a volume's mesh node
constexpr LONG kPropertyNodeLink = 1006;
constexpr std::int32_t kColour = 25;
constexpr LONG kUndoChange = 40, kUndoChangeSmall = 41;
constexpr LONG kMsgDescriptionCommand = 18;
constexpr LONG kMsgRefresh = 4;
constexpr LONG kCursorRequest = 'cirm';
constexpr std::uint16_t kAlive = 1;
constexpr std::int32_t kSurfaceWeights = 47, kSurfaceNormal = 34;

bool IsSystemNode(const BaseObject* op) { return op && op->IsInstanceOf(ID_TOLUM_SCENE_ROOT); }

// Gives null for a null node and for one whose node data is not a C4D_TolumNode. The group is a
// member of that node data, so the pointer must not outlive the node.
ParticleGroup* GroupOf(BaseObject* node) {
  auto* data = node ? dynamic_cast<C4D_TolumNode*>(node->GetNodeData()) : nullptr;
  return data ? &data->particles : nullptr;
}

// Accepts the two node types, polygon objects, objects with the 0x1000 info bit and generators;
// the scene root is refused even though it may be a generator. ResolveTarget and GetDEnabling
// share this test.
bool IsPossibleSurface(const BaseObject* op) {
  if (!op) return false;
  const LONG type = op->GetType();
  if (type == kVolumeNode || type == kMeshNode || type == Opolygon || (op->GetInfo() & 0x1000)) return true;
  return (op->GetInfo() & OBJECT_GENERATOR) && !IsSystemNode(op);
}

// The current state of `op` when it is a polygon object; owned by the caller.
BaseObject* PolygonState(BaseDocument* doc, BaseObject* op) {
  if (!op) return nullptr;
  BaseObject* state = CurrentStateToObject(op, doc);
  // The return below relies on Free setting the pointer to null, so a state of another type
  // reaches the caller as null.
  if (state && state->GetType() != Opolygon) BaseObject::Free(state);
  return state;
}

// Particles of type 0 by the cell of their screen position; cell size r, z always 0.
struct ScreenHash {
  struct Entry {
    Vector screen;
    std::int32_t index;
  };
  struct Key {
    std::int64_t x, y, z;
    bool operator==(const Key&) const = default;
  };
  struct Hash {
    std::size_t operator()(const Key& k) const {
      // The products wrap in unsigned arithmetic, which is well defined. Colliding hashes do no
      // harm, because the map still compares the full keys.
      const std::uint32_t h = std::uint32_t(k.z) * 147926629u - std::uint32_t(k.y) * 612268473u -
                              std::uint32_t(k.x) * 274271097u;
      return std::size_t(std::uint64_t(h));
    }
  };
  explicit ScreenHash(Real cell) : cell(cell), map(16) { map.max_load_factor(1.0f); }
  // Rounds down rather than towards zero, so negative screen positions get cells of their own.
  // With a cell of 30, x = 65 falls in cell 2 and x = -5 in cell -1, where truncation would merge
  // it with cell 0. The cell size must not be zero.
  Key KeyOf(Real x, Real y) const {
    return {std::int64_t(std::floor(x / cell)), std::int64_t(std::floor(y / cell)), 0};
  }
  void Add(const Vector& screen, std::int32_t index) { map[KeyOf(screen.x, screen.y)].push_back({screen, index}); }
  const std::vector<Entry>* Find(Real x, Real y) const {
    auto it = map.find(KeyOf(x, y));
    return it == map.end() ? nullptr : &it->second;
  }
  Real cell;
  std::unordered_map<Key, std::vector<Entry>, Hash> map;
};

// What mode 4 paints and with which values.
struct Paint {
  std::int32_t id = kColour;
  BaseObject* owner = nullptr;  // the property node, none for colour
  bool scalar = false;
  LONG source = 0;
  Vec3D<double> vectorValue;
  double scalarValue = 0.0;
  Vec3D<double> colour{1, 0, 0};
  LONG blend = 0;
  bool multiply = true;
  double strength = 1.0, variation = 0.0;
  LONG falloff = 0;
  // Borrowed from the tool's settings container, so a Paint must not outlive the container it was
  // read from.
  const SplineData* curve = nullptr;
  // Colours from the material of 1053 where it prepared, placed by projection 1065.
  const MaterialSampler* sampler = nullptr;
  LONG projection = 0;
  double r = 30.0;
  Vector start;  // where the stroke began
  double time = 0.0;
};

Vec3D<double> V(const Vector& v) { return {v.x, v.y, v.z}; }

// Null means that the link is empty or is no particle property of this scene; callers then fall
// back to the particle colour.
iProperty* FindPropertyNode(TolumScene* scene, BaseObject* link) {
  if (!scene || !link) return nullptr;
  return dynamic_cast<iProperty*>(scene->FindObject(link, kCategoryParticle, kDataBitProperty, kDataBitAny, kTypeAny));
}

// The value source the property's kind fixes (setting 1050 where it does not).
LONG ValueSource(std::int32_t id, LONG setting) {
  if (id < 25) return id == 0 ? 3 : 4;
  if (id == kColour) return 0;
  if (id == 48 || id >= 50) return setting;
  return 4;
}

// Collects the paint settings once, before the drag starts, so that the loop does not read the
// container for each particle. Without a usable property node the id stays at the colour and the
// owner stays null.
Paint ReadPaint(const BaseContainer& data, TolumScene* scene, BaseObject* node) {
  Paint p;
  auto* link = static_cast<BaseObject*>(data.GetLink(PARTICLEBRUSH_PROPERTY, node ? node->GetDocument() : nullptr));
  // Reading the settings also changes the node: the chosen property link is stored in it, even
  // when the lookup below does not find the property in the scene.
  if (link && node) node->GetDataInstance()->SetLink(kPropertyNodeLink, link);
  if (iProperty* prop = FindPropertyNode(scene, link)) {
    p.id = prop->propertyId;
    p.owner = link;
  }
  // Decides whether PaintParticle uses the scalar or the vector path; ids below 25 and id 75 are
  // scalars. GetDEnabling repeats this test and the two must agree.
  p.scalar = p.id < 25 || p.id == 75;
  p.colour = V(data.GetVector(PARTICLEBRUSH_COLOR, Vector(1, 0, 0)));
  // Both factors stay at 1 without a scene, so PaintValues then returns the settings unscaled.
  double scale = 1.0, cell = 1.0;
  if (scene) {
    cell = scene->GetDomain().cellSize;
    if (BaseObject* root = scene->GetRootObject()) scale = root->GetDataInstance()->GetReal(kRootScale, 1.0);
  }
  p.source = C4D_ParticleBrush_Tool::PaintValues(p.id, data, scale, cell, p.vectorValue, p.scalarValue);
  p.blend = data.GetLong(PARTICLEBRUSH_BLEND);
  p.multiply = data.GetBool(PARTICLEBRUSH_MULTIPLY, TRUE);
  p.strength = data.GetReal(PARTICLEBRUSH_STRENGTH, 1.0);
  p.variation = data.GetReal(PARTICLEBRUSH_VARIATION);
  p.falloff = data.GetLong(PARTICLEBRUSH_FALLOFF);
  p.curve = static_cast<const SplineData*>(data.GetCustomDataType(PARTICLEBRUSH_CURVE, CUSTOMDATATYPE_SPLINE));
  return p;
}

// u in [0, 1], both ends included.
double Draw01(std::mt19937& random) { return double(random()) * (1.0 / 4294967295.0); }

// Texture coordinates of a particle at `screen` with the mouse at (mx, my): 0 the view, 1 a brush
// square at the stroke's start, 2 the brush square under the mouse.
Vector TextureCoordinate(const Paint& p, const Vector& screen, Real mx, Real my) {
  // The brush square has side 2r. With r = 30, a particle exactly at the stroke's start gets (0 +
  // 30) / 60 = 0.5 on both axes under projection 1, the middle of the texture, and the square's
  // edges map to 0 and 1.
  const double d = 2.0 * p.r;
  switch (p.projection) {
    case 0: return Vector(screen.x / d, screen.y / d, screen.z / d);
    case 1: return Vector((screen.x - p.start.x + p.r) / d, (screen.y - p.start.y + p.r) / d, screen.z / d);
    case 2: return Vector((screen.x - mx + p.r) / d, (screen.y - my + p.r) / d, screen.z / d);
    default: return Vector();
  }
}

// Applies one small step to one particle. The amount s starts at 0.01, is shaped by the falloff
// weight w, reduced at random by the variation and scaled by the strength. Repeated passes over a
// particle therefore add up, since each step starts from the value the last one left.
void PaintParticle(TolumParticle& particle, const Paint& paint, double w, bool invert, std::mt19937& random,
                   const Vector& screen, Real mx, Real my) {
  double s = 0.01;
  if (paint.falloff == 0) s = 0.01;
  else if (paint.falloff == 2) s = 0.01 * (paint.curve ? paint.curve->GetPoint(w).y : w);
  else s = 0.01 * w;
  // With variation 0.5 the factor lies between 0.5 and 1. A random number is drawn only when there
  // is variation, so this setting also shifts the numbers that later steps receive.
  if (paint.variation != 0.0) s *= 1.0 - Draw01(random) * paint.variation;
  s *= paint.strength;
  if (paint.scalar) {
    if (invert) s = -s;
    const double current = particle.GetScalar(0.0, paint.id, paint.owner);
    // Values are kept from going below zero, which matters when inverted painting subtracts. With
    // s = 0.01 and a value of 3, a current 10 becomes 10.03, or 9.97 when inverted.
    particle.SetScalar(std::max(0.0, s * paint.scalarValue + current), paint.id, paint.owner);
    return;
  }
  Vec3D<double> current;
  particle.GetVector(current, paint.colour, paint.id, paint.owner);
  Vec3D<double> next;
  if (paint.id == kColour) {
    const Vec3D<double> colour =
        paint.sampler ? V(paint.sampler->SampleAtUV(TextureCoordinate(paint, screen, mx, my), paint.time)) : paint.colour;
    next = {ApplyBlendMode(current.x, colour.x, int(paint.blend), s),
            ApplyBlendMode(current.y, colour.y, int(paint.blend), s),
            ApplyBlendMode(current.z, colour.z, int(paint.blend), s)};
  } else if (!paint.multiply) {
    // Adds the chosen vector scaled by s. Neither this branch nor the colour branch looks at
    // invert.
    next = current + paint.vectorValue * s;
  } else {
    if (invert) s = -s;
    // Scales the present vector instead of using the chosen one: s = 0.01 gives a factor of 1.01,
    // or 0.99 when inverted. A zero vector stays zero.
    next = current * (1.0 + s);
  }
  particle.SetVector(next, paint.id, paint.owner);
}

}  // namespace

C4D_ParticleBrush_Tool::C4D_ParticleBrush_Tool() : brushShape(new ToolHelp(0, 100.0, Vector(100.0), 1.0)) {}

C4D_ParticleBrush_Tool::~C4D_ParticleBrush_Tool() { delete brushShape; }

Bool C4D_ParticleBrush_Tool::InitTool(BaseDocument*, BaseContainer&, BaseThread*) {
  // Makes the next line-mode stroke define a line instead of spraying along one.
  state |= kDefineLine;
  return TRUE;
}

void C4D_ParticleBrush_Tool::InitDefaultSettings(BaseDocument* doc, BaseContainer& data) {
  data.SetReal(PARTICLEBRUSH_RADIUS, 30.0);
  data.SetLong(PARTICLEBRUSH_MODE, PARTICLEBRUSH_MODE_DISC);
  data.SetLong(PARTICLEBRUSH_COUNT, 1);
  data.SetBool(PARTICLEBRUSH_PRESSURE, FALSE);
  data.SetBool(PARTICLEBRUSH_REST, FALSE);
  data.SetReal(PARTICLEBRUSH_INNER, 0.0);
  data.SetReal(PARTICLEBRUSH_RATE, 0.3);
  data.SetBool(PARTICLEBRUSH_SPACING_ON, FALSE);
  data.SetReal(PARTICLEBRUSH_SPACING, 5.0);
  data.SetLong(PARTICLEBRUSH_VALUE_SOURCE, 0);
  data.SetReal(PARTICLEBRUSH_VARIATION, 0.0);
  data.SetVector(PARTICLEBRUSH_COLOR, Vector(1, 0, 0));
  data.SetReal(PARTICLEBRUSH_SCALAR_1, 10.0);
  data.SetReal(PARTICLEBRUSH_SCALAR_2, 1.0);
  data.SetReal(PARTICLEBRUSH_SCALAR_3, 3.0);
  data.SetVector(PARTICLEBRUSH_VECTOR_1, Vector(10.0));
  data.SetVector(PARTICLEBRUSH_VECTOR_2, Vector(1.0));
  data.SetVector(PARTICLEBRUSH_VECTOR_3, Vector(3.0));
  data.SetLong(PARTICLEBRUSH_FALLOFF, PARTICLEBRUSH_FALLOFF_CONSTANT);
  SplineData curve;
  curve.MakeLinearSplineLinear(2);
  data.SetData(PARTICLEBRUSH_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
  data.SetReal(PARTICLEBRUSH_STRENGTH, 1.0);
  data.SetBool(PARTICLEBRUSH_MULTIPLY, TRUE);
  data.SetLong(PARTICLEBRUSH_BLEND, 0);
  data.SetLong(PARTICLEBRUSH_PROJECTION, 0);
  state |= kDefineLine;
  ToolData::InitDefaultSettings(doc, data);
}

// Finds the node that holds the particles and the geometry that receives them, in three ways: a
// volume leads to its mesh node and on to that node's source, a mesh node leads straight to its
// source, and another active object is itself the geometry with the node taken from the tool's
// target link. On success the caller owns out.surface and must free it; on failure out is empty.
Bool C4D_ParticleBrush_Tool::ResolveTarget(BaseDocument* doc, const BaseContainer& data, Target& out) {
  out = Target{};
  BaseObject* active = doc ? doc->GetActiveObject() : nullptr;
  if (!active) return FALSE;
  BaseObject* node = nullptr;
  BaseObject* geometry = nullptr;
  if (active->GetType() == kVolumeNode) {
    node = static_cast<BaseObject*>(active->GetDataInstance()->GetLink(kVolumeSource, doc));
    geometry = node ? static_cast<BaseObject*>(node->GetDataInstance()->GetLink(kSourceLink, doc)) : nullptr;
  } else if (active->GetType() == kMeshNode) {
    node = active;
    geometry = static_cast<BaseObject*>(active->GetDataInstance()->GetLink(kSourceLink, doc));
  } else {
    auto* linked = static_cast<BaseObject*>(data.GetLink(PARTICLEBRUSH_TARGET, doc));
    const LONG type = linked ? linked->GetType() : 0;
    if (type != kVolumeNode && type != kMeshNode && type != ParticleGroup::kHostType) return FALSE;
    if (!IsPossibleSurface(active)) return FALSE;
    node = linked;
    geometry = active;
  }
  ParticleGroup* group = GroupOf(node);
  if (!group || !geometry) return FALSE;
  // Made last, once the other conditions hold, so that no failing path is left with an object to
  // free.
  BaseObject* surface = PolygonState(doc, geometry);
  if (!surface) return FALSE;
  out = Target{active, node, group, surface};
  return TRUE;
}

LONG C4D_ParticleBrush_Tool::BatchInterval(Bool rest, Real rate) {
  const double base = rest ? 10.0 : 1.0;
  return LONG(std::trunc((0.002 - base) * rate + base));
}

// Fills both the vector and the scalar whatever the property's kind, and returns the source it
// used. Source 1 is multiplied by the scene scale and source 3 by the cell size: id 0 with a
// setting of 3 and cells of 0.5 gives 1.5. Source 2 and the default are taken as they stand.
LONG C4D_ParticleBrush_Tool::PaintValues(std::int32_t id, const BaseContainer& data, double scale, double cell,
                                         Vec3D<double>& vectorValue, double& scalarValue) {
  const LONG source = ValueSource(id, data.GetLong(PARTICLEBRUSH_VALUE_SOURCE));
  switch (source) {
    case 0:
      vectorValue = V(data.GetVector(PARTICLEBRUSH_COLOR, Vector(1, 0, 0)));
      scalarValue = vectorValue.x;
      break;
    case 1:
      vectorValue = V(data.GetVector(PARTICLEBRUSH_VECTOR_1, Vector(10.0))) * scale;
      scalarValue = data.GetReal(PARTICLEBRUSH_SCALAR_1, 10.0) * scale;
      break;
    case 2:
      vectorValue = V(data.GetVector(PARTICLEBRUSH_VECTOR_2, Vector(1.0)));
      scalarValue = data.GetReal(PARTICLEBRUSH_SCALAR_2, 1.0);
      break;
    case 3:
      vectorValue = V(data.GetVector(PARTICLEBRUSH_VECTOR_3, Vector(3.0))) * cell;
      scalarValue = data.GetReal(PARTICLEBRUSH_SCALAR_3, 3.0) * cell;
      break;
    default:
      vectorValue = V(data.GetVector(PARTICLEBRUSH_VECTOR_3, Vector(3.0)));
      scalarValue = data.GetReal(PARTICLEBRUSH_SCALAR_3, 3.0);
      break;
  }
  return source;
}

Bool C4D_ParticleBrush_Tool::GetCursorInfo(BaseDocument*, BaseContainer&, BaseDraw*, Real x, Real y,
                                           BaseContainer& bc) {
  // Answered before the position is stored, so such a request leaves the cursor and the bubble
  // help untouched.
  if (bc.GetId() == kCursorRequest) return TRUE;
  bc.SetString(RESULT_BUBBLEHELP, String("Particle Brush"));
  cursor[0] = x, cursor[1] = y;
  return TRUE;
}

LONG C4D_ParticleBrush_Tool::Draw(BaseDocument*, BaseContainer& data, BaseDraw* bd, BaseDrawHelp*, BaseThread*,
                                  LONG flags) {
  // Drawing happens in the highlight pass only; the other passes are skipped.
  if (!bd || !(flags & TOOLDRAWFLAGS_HIGHLIGHT)) return DRAWRESULT_SKIP;
  bd->SetMatrix_Screen();
  bd->SetPen(Vector(1.0));
  // The line is drawn apart from the stroke circles because kLine outlives the first line stroke,
  // keeping the line visible until the second has used it.
  if (state & kLine) bd->DrawLine2D(lineStart, lineEnd);
  if (state & kStroke) {
    bd->DrawCircle2D(LONG(cursor[0]), LONG(cursor[1]), data.GetReal(PARTICLEBRUSH_RADIUS, 30.0));
    if (data.GetLong(PARTICLEBRUSH_MODE) == PARTICLEBRUSH_MODE_DISC)
      bd->DrawCircle2D(LONG(cursor[0]), LONG(cursor[1]), data.GetReal(PARTICLEBRUSH_INNER));
  }
  bd->SetPen(Vector(1, 0, 0));
  for (const Vector& p : strokePoints) bd->DrawPoint2D(p);
  return DRAWRESULT_OK;
}

Bool C4D_ParticleBrush_Tool::GetDDescription(BaseDocument*, BaseContainer&, Description* description, LONG& flags) {
  if (!description || !description->LoadDescription(kPluginId)) return FALSE;
  flags |= DESCFLAGS_DESC_LOADED;
  return TRUE;
}

Bool C4D_ParticleBrush_Tool::GetDEnabling(BaseDocument* doc, BaseContainer& data, const DescID& id, const GeData&,
                                          LONG, const BaseContainer*) {
  BaseObject* active = doc ? doc->GetActiveObject() : nullptr;
  if (!IsPossibleSurface(active)) return FALSE;
  const LONG param = id[0].id;
  const bool painting = data.GetLong(PARTICLEBRUSH_MODE) == PARTICLEBRUSH_MODE_PAINT;
  const LONG type = active->GetType();
  const bool isNode = type == kVolumeNode || type == kMeshNode || type == ParticleGroup::kHostType;
  // A range test on parameter ids: the value settings have to stay numbered between these two
  // constants, or they drop out of the paint-mode rules.
  if (param >= PARTICLEBRUSH_VALUE_SOURCE && param <= PARTICLEBRUSH_PAINT_ALL) {
    if (!painting) return FALSE;
    std::int32_t pid = kColour;
    auto* link = static_cast<BaseObject*>(data.GetLink(PARTICLEBRUSH_PROPERTY, doc));
    if (iProperty* prop = FindPropertyNode(GetSceneOfNode(active), link)) pid = prop->propertyId;
    const bool scalar = pid < 25 || pid == 75;
    const LONG source = ValueSource(pid, data.GetLong(PARTICLEBRUSH_VALUE_SOURCE));
    const bool multiply = data.GetBool(PARTICLEBRUSH_MULTIPLY, TRUE);
    // At most one of the three scalar and three vector fields applies at a time. Property id 10 is
    // a scalar with source 4, so only PARTICLEBRUSH_SCALAR_3 is enabled; the vectors, the multiply
    // switch and the blend mode are disabled.
    const LONG scalarParam = source == 1 ? PARTICLEBRUSH_SCALAR_1 : source == 2 ? PARTICLEBRUSH_SCALAR_2 : PARTICLEBRUSH_SCALAR_3;
    const LONG vectorParam = source == 1 ? PARTICLEBRUSH_VECTOR_1 : source == 2 ? PARTICLEBRUSH_VECTOR_2 : PARTICLEBRUSH_VECTOR_3;
    switch (param) {
      case PARTICLEBRUSH_VALUE_SOURCE: return pid >= 50;
      case PARTICLEBRUSH_MULTIPLY: return !scalar && source != 0;
      case PARTICLEBRUSH_BLEND: return source == 0;
      case PARTICLEBRUSH_SCALAR_1:
      case PARTICLEBRUSH_SCALAR_2:
      case PARTICLEBRUSH_SCALAR_3: return source != 0 && scalar && param == scalarParam;
      case PARTICLEBRUSH_VECTOR_1:
      case PARTICLEBRUSH_VECTOR_2:
      case PARTICLEBRUSH_VECTOR_3: return source != 0 && !scalar && !multiply && param == vectorParam;
      default: return TRUE;
    }
  }
  if (param == PARTICLEBRUSH_TARGET || param == PARTICLEBRUSH_TARGET_LINK) return !isNode;
  if (param == PARTICLEBRUSH_PROPERTY || param == PARTICLEBRUSH_PROPERTY_LINK || param == PARTICLEBRUSH_PAINT_GROUP)
    return painting;
  // The remaining settings need somewhere to put particles, either the active object itself or a
  // linked target.
  return isNode || data.GetLink(PARTICLEBRUSH_TARGET, doc) != nullptr;
}

// Handles description buttons only. The two link buttons open a menu and return; clear and
// paint-all change the group of the active object directly, without consulting the target link.
Bool C4D_ParticleBrush_Tool::Message(BaseDocument* doc, BaseContainer& data, LONG type, void* t_data) {
  if (type != kMsgDescriptionCommand || !t_data || !doc) return TRUE;
  const LONG button = static_cast<const DescriptionCommand*>(t_data)->id[0].id;
  BaseObject* active = doc->GetActiveObject();
  if (button == PARTICLEBRUSH_TARGET_LINK || button == PARTICLEBRUSH_PROPERTY_LINK) {
    if (!active) return FALSE;
    TolumScene* scene = GetSceneOfNode(active);
    std::vector<iBase*> candidates;
    if (button == PARTICLEBRUSH_TARGET_LINK) {
      CollectVolumes(scene, nullptr, candidates, false, false);
      CollectMeshesAndMultiMeshes(scene, nullptr, candidates, false, false);
      ShowLinkMenu(FALSE, candidates, {}, active, &data, PARTICLEBRUSH_TARGET,
                   {{kVolumeNode, "Volume"}, {kMeshNode, "Mesh"}, {Osphere, "Sphere"}}, FALSE, LINKMENU_CREATE_ALWAYS);
      return TRUE;
    }
    // The properties of the scene the strokes paint in: the active object's, else the target's.
    if (!scene) scene = GetSceneOfNode(data.GetLink(PARTICLEBRUSH_TARGET, doc));
    std::vector<ParticlePropertyPopupEntry> kinds;
    if (!BuildParticlePropertyPopup(scene, candidates, kinds)) return FALSE;
    ShowLinkMenu(FALSE, candidates, {}, active, &data, PARTICLEBRUSH_PROPERTY, kinds, FALSE, LINKMENU_CREATE_ALWAYS);
    return TRUE;
  }
  if (button != PARTICLEBRUSH_CLEAR && button != PARTICLEBRUSH_PAINT_ALL) return TRUE;
  ParticleGroup* group = IsSystemNode(active) ? GroupOf(active) : nullptr;
  if (!group) return FALSE;
  if (button == PARTICLEBRUSH_CLEAR) {
    // An empty group is refused before the undo step opens, so clearing nothing leaves no entry in
    // the undo list.
    if (group->LiveParticleCount() == 0) return FALSE;
    doc->StartUndo();
    // The undo entry has to be added before the particles change, because it records the state to
    // go back to.
    doc->AddUndo(kUndoChangeSmall, active);
    group->FreeData(true);
    doc->EndUndo();
  } else {
    doc->StartUndo();
    doc->AddUndo(kUndoChangeSmall, active);
    auto* link = static_cast<BaseObject*>(data.GetLink(PARTICLEBRUSH_PROPERTY, doc));
    iProperty* prop = FindPropertyNode(GetSceneOfNode(active), link);
    const Vec3D<double> colour = V(data.GetVector(PARTICLEBRUSH_COLOR, Vector(1, 0, 0)));
    if (ParticleFactory* factory = group->GetFactory(0))
      for (std::int32_t i = 0; i < factory->GetLiveCount(0); ++i) {
        TolumParticle* p = factory->GetParticle(i);
        if (!p) continue;
        // Values are set outright, with no falloff, strength or blending. Without a property node
        // the colour is written instead.
        if (!prop) {
          p->SetVector(colour, kColour);
        } else if (prop->propertyId < 25 || prop->propertyId == 75) {
          p->SetScalar(data.GetReal(PARTICLEBRUSH_SCALAR_3, 3.0), prop->propertyId, link);
        } else if (prop->propertyId < 50 || prop->propertyId == 76) {
          p->SetVector(V(data.GetVector(PARTICLEBRUSH_VECTOR_3, Vector(3.0))), prop->propertyId, link);
        }
      }
    doc->EndUndo();
  }
  active->Message(kMsgRefresh);
  EventAdd();
  return TRUE;
}

Bool C4D_ParticleBrush_Tool::MouseInput(BaseDocument* doc, BaseContainer& data, BaseDraw* bd, EditorWindow* win,
                                        const BaseContainer& msg) {
  if (!bd || !win) return TRUE;
  const LONG button = msg.GetLong(BFM_INPUT_CHANNEL);
  if (button != INPUT_MOUSE_LEFT && button != INPUT_MOUSE_RIGHT) return TRUE;
  Target target;
  // From here target.surface belongs to this function and is freed only at its end, so an early
  // return added further down would leak it and could also leave the stroke state set.
  if (!ResolveTarget(doc, data, target)) return TRUE;
  Real x = msg.GetReal(BFM_INPUT_X), y = msg.GetReal(BFM_INPUT_Y);
  const Vector start(x, y, 0.0);

  const Real r = data.GetReal(PARTICLEBRUSH_RADIUS, 30.0);
  const LONG mode = data.GetLong(PARTICLEBRUSH_MODE);
  const bool erase = mode == PARTICLEBRUSH_MODE_ERASE, paint = mode == PARTICLEBRUSH_MODE_PAINT;
  // Erasing sets the count to one, ignores pen pressure and works while the mouse rests, whatever
  // the settings say.
  const Real count = erase ? 1.0 : Real(data.GetLong(PARTICLEBRUSH_COUNT, 1));
  const bool pressureOn = data.GetBool(PARTICLEBRUSH_PRESSURE, TRUE) && !erase;
  const bool rest = data.GetBool(PARTICLEBRUSH_REST) || erase;
  const Real inner = data.GetReal(PARTICLEBRUSH_INNER);
  const bool spacingOn = data.GetBool(PARTICLEBRUSH_SPACING_ON);
  const Real spacing = data.GetReal(PARTICLEBRUSH_SPACING, 5.0), spacing2 = spacing * spacing;

  brushShape->SetRadius(r);
  state |= kStroke;
  TolumHook* hook = FindTolumHook(doc);
  if (hook) hook->SetDragging(TRUE);
  const LONG interval = BatchInterval(rest, data.GetReal(PARTICLEBRUSH_RATE, 0.3));
  // The fixed seed makes each stroke draw the same sequence of random numbers. The sprayed points
  // and the paint variation share this one generator.
  std::mt19937 random(1243923u);
  auto u = [&] { return Draw01(random); };

  ParticleFactory* factory = target.group->GetFactory(0);
  // A radius of zero or less would break the division in KeyOf, so the cell size falls back to 1.
  ScreenHash hash(r > 0.0 ? r : 1.0);
  std::vector<std::int32_t> erased;
  // Screen positions are taken once, before the drag, and stored with the particle's index. The
  // indices stay usable because erasing only clears a flag during the drag and removal waits until
  // it has ended.
  if ((erase || paint) && factory)
    for (std::int32_t i = 0; i < factory->GetLiveCount(0); ++i)
      if (TolumParticle* p = factory->GetParticle(i)) {
        const Vec3D<double>& q = p->GetPosition();
        hash.Add(bd->WS(Vector(q.x, q.y, q.z)), i);
      }
  Paint paintWith;
  MaterialSampler sampler;
  if (paint) {
    paintWith = ReadPaint(data, GetSceneOfNode(target.node), target.node);
    // The material's first channel; a material that does not prepare leaves the constant colour.
    const double now = doc->GetTime().Get();
    auto* material = dynamic_cast<BaseMaterial*>(data.GetLink(PARTICLEBRUSH_MATERIAL, doc));
    if (material && sampler.InitFromMaterial(material, CHANNEL_COLOR, now, doc) == MaterialSampler::kOk)
      paintWith.sampler = &sampler;
    paintWith.projection = data.GetLong(PARTICLEBRUSH_PROJECTION);
    paintWith.r = r;
    paintWith.start = start;
    paintWith.time = now;
  }
  const bool definesLine = mode == PARTICLEBRUSH_MODE_LINE && (state & kDefineLine);
  if (definesLine) {
    // Both ends start at the mouse, so Draw has a valid line of zero length before the first drag
    // step moves the end.
    state |= kLine;
    lineStart = lineEnd = start;
  }

  // Every lookup point of the 4r square around the mouse in steps of r / 2, rows first.
  auto eachEntry = [&](auto&& visit) {
    // With r = 30 the step is 15 and each axis takes 8 values from -60 to 45 around the mouse, 64
    // lookups in all. Cells are r wide, so one cell is normally found twice per axis and its
    // particles are visited about four times; a visitor has to cope with that.
    const Real step = r / 2.0;
    // A step that is not positive would never advance the loops below, so the walk is skipped;
    // written this way the test also catches NaN.
    if (!(step > 0.0)) return;
    for (Real Y = y - 2.0 * r; Y < y + 2.0 * r; Y += step)
      for (Real X = x - 2.0 * r; X < x + 2.0 * r; X += step)
        if (const auto* list = hash.Find(X, Y))
          for (const ScreenHash::Entry& e : *list) {
            TolumParticle* p = factory ? factory->GetParticle(e.index) : nullptr;
            if (p) visit(e, *p);
          }
  };

  win->MouseDragStart(button, x, y, MOUSEDRAGFLAGS_DONTHIDEMOUSE | MOUSEDRAGFLAGS_NOMOVE);
  float timer = 0.0f;
  Real dx = 0.0, dy = 0.0;
  BaseContainer channels;
  while (win->MouseDrag(&dx, &dy, &channels) == MOUSEDRAGRESULT_CONTINUE) {
    x += dx, y += dy;
    cursor[0] = x, cursor[1] = y;
    // Counts drag steps, not clock time. With an interval of 0 the test below never holds a step
    // back.
    timer += 0.001f;
    if (timer < float(interval)) continue;
    timer = 0.0f;
    Real pressure = 1.0;
    if (pressureOn) ToolHelp::ReadInputValue(channels, pressure);
    // The loop below runs while i < n, so a fraction counts as a whole pass: a count of 5 at
    // pressure 0.5 gives 2.5 and three passes, and a pressure of 0 gives none.
    const Real n = count * pressure;
    bool invert = false;
    InputState key;
    if (GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_SHIFT, key) &&
        GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, key))
      invert = key.value != 0;
    if (rest || dx != 0.0 || dy != 0.0)
      for (Real i = 0.0; i < n; i += 1.0) {
        // Draws a random direction from a point in a square, scaled to length one. A draw of
        // exactly (0, 0) has no direction and stays zero, which puts the sprayed point on the
        // mouse.
        Real a = 2.0 * u() - 1.0, b = 2.0 * u() - 1.0;
        const Real length = std::sqrt(a * a + b * b);
        if (length > 0.0) a /= length, b /= length;
        else a = b = 0.0;
        switch (mode) {
          case PARTICLEBRUSH_MODE_DISC: {
            // The distance runs evenly from the inner radius to the outer: inner 10, r = 30 and a
            // draw of 0.5 give 20. Because it is even in distance and not in area, points lie
            // denser towards the inside.
            const Real d = inner + (r - inner) * u();
            strokePoints.push_back(Vector(x + a * d, y + b * d, 0.0));
            break;
          }
          case PARTICLEBRUSH_MODE_RING: strokePoints.push_back(Vector(x + a * r, y + b * r, 0.0)); break;
          case PARTICLEBRUSH_MODE_LINE:
            // On the second stroke random points of the line are kept only where the brush covers
            // them, so a pass may add none. On the first stroke the end simply follows the mouse.
            if (!(state & kDefineLine)) {
              const Vector p = lineStart + (lineEnd - lineStart) * u();
              if (brushShape->IsInside(p.x - x, p.y - y)) strokePoints.push_back(p);
            } else {
              lineEnd = Vector(x, y, 0.0);
            }
            break;
          case PARTICLEBRUSH_MODE_ERASE:
            eachEntry([&](const ScreenHash::Entry& e, TolumParticle& p) {
              // The alive test also stops repeated visits from entering a particle twice in the
              // list that a cancelled stroke uses to bring particles back.
              if (!(p.flags & kAlive) || !brushShape->IsInside(e.screen.x - x, e.screen.y - y)) return;
              p.flags = std::uint16_t(p.flags & ~kAlive);
              erased.push_back(e.index);
              strokePoints.push_back(e.screen);
            });
            break;
          case PARTICLEBRUSH_MODE_PAINT:
            eachEntry([&](const ScreenHash::Entry& e, TolumParticle& p) {
              Real w = 0.0;
              if (brushShape->GetFalloff(e.screen.x - x, e.screen.y - y, w))
                PaintParticle(p, paintWith, w, invert, random, e.screen, x, y);
            });
            break;
          default: break;
        }
      }
    DrawViews(0x2402);
  }
  const bool cancelled = win->MouseDragEnd() == MOUSEDRAGRESULT_ESCAPE;
  if (hook) hook->SetDragging(FALSE);

  if (cancelled) {
    // A cancelled stroke leaves no particle it erased and sprays nothing at the next one.
    for (std::int32_t i : erased)
      if (TolumParticle* p = factory ? factory->GetParticle(i) : nullptr) p->flags = std::uint16_t(p->flags | kAlive);
    strokePoints.clear();
    if (definesLine) state &= ~kLine;
  } else {
    bool normal = true;
    if (erase) {
      // Dead particles are dropped only now, because removal may move others and the hash and the
      // erased list hold indices.
      target.group->RemoveDeadParticles();
      strokePoints.clear();
    } else if (paint) {
      strokePoints.clear();
    } else if (definesLine) {
      // The line is complete but nothing is sprayed yet. kLine stays set so the line remains
      // visible, and clearing kDefineLine makes the next line stroke spray along it.
      state &= ~(kStroke | kDefineLine);
      normal = false;
    } else if (mode == PARTICLEBRUSH_MODE_LINE) {
      // The line is used up, so the following stroke defines a new one. The collected points are
      // still cast onto the surface below.
      lineStart = lineEnd = Vector();
      state = (state & ~kLine) | kDefineLine;
    }
    // Depends on the numeric order of the mode constants: the modes that spray points must not lie
    // above PARTICLEBRUSH_MODE_LINE.
    if (normal && mode <= PARTICLEBRUSH_MODE_LINE) {
      if (spacingOn) target.group->BuildNeighbourTree(0, 1, true, 0);
      GeRayCollider* collider = GeRayCollider::Alloc();
      if (collider && collider->Init(target.surface, TRUE)) {
        doc->StartUndo();
        doc->AddUndo(kUndoChange, target.active);
        // The collider works in the surface's own space, so rays go in through the inverse matrix
        // and hits come back through mg.
        const Matrix mg = target.surface->GetMg(), inv = Invert(mg);
        std::vector<Vec3D<double>> accepted;
        for (const Vector& s : strokePoints) {
          // Two depths at one screen position give a ray along the line of sight. Its direction
          // goes through TransformVector, which leaves out the matrix's translation. Points that
          // miss the surface are dropped.
          const Vector from = bd->SW(s), to = bd->SW(Vector(s.x, s.y, 1.0));
          GeRayColResult hit;
          if (!collider->Intersect(inv * from, inv.TransformVector(to - from), 1e308) ||
              !collider->GetNearestIntersection(&hit))
            continue;
          const Vec3D<double> p = V(mg * hit.hitpos);
          if (spacingOn) {
            // The neighbour tree was built before this loop and answers for the particles that
            // already existed; the accepted list covers the points placed by this stroke.
            if (!target.group->FindNeighbours(0, p, spacing, 0).empty()) continue;
            bool near = false;
            for (const Vec3D<double>& q : accepted) {
              const Vec3D<double> d = q - p;
              // Compares squared lengths to avoid a root. With a spacing of 5, a distance of 4.9
              // gives 24.01 < 25 and is refused, while exactly 5 is allowed.
              if (d.x * d.x + d.y * d.y + d.z * d.z < spacing2) near = true;
            }
            if (near) continue;
            accepted.push_back(p);
          }
          TolumParticle* particle = target.group->NewParticle(0);
          if (!particle) continue;
          Vector nw = mg.TransformVector(hit.s_normal);
          const Real len = std::sqrt(nw.x * nw.x + nw.y * nw.y + nw.z * nw.z);
          // The surface's matrix may carry a scale, so the normal is brought back to length one; a
          // zero normal stays as it is instead of being divided by zero.
          if (len > 0.0) nw = nw * (1.0 / len);
          // Face id and barycentric weights record where on the surface the particle sits, beside
          // its world position. The unit normal also serves as its starting velocity.
          particle->id = hit.tri_face_id;
          particle->SetPosition(p);
          particle->SetVector(V(hit.barrycoords), kSurfaceWeights);
          particle->SetVector(V(nw), kSurfaceNormal);
          particle->SetVelocity(V(nw));
          particle->SetVectorIfPresent(V(nw), 39);
        }
        if (!strokePoints.empty()) {
          // New particles make the neighbour tree out of date, so it is marked before anything
          // queries it again. The points are cleared so that the next stroke does not cast them a
          // second time.
          target.group->MarkNeighbourTreeDirty(0);
          strokePoints.clear();
        }
        doc->EndUndo();
      }
      GeRayCollider::Free(collider);
    }
    if (normal) {
      target.node->SetDirty(DIRTYFLAGS_DATA);
      target.node->Message(MSG_UPDATE);
      EventAdd();
    }
  }
  // Reached by finished and cancelled strokes alike, so the brush circles disappear with the
  // redraw below.
  state &= ~kStroke;
  BaseObject::Free(target.surface);
  DrawViews(0x402);
  return TRUE;
}
