/*
 * Host nodes of the gas, liquid and PBF containers. Init stores the defaults, the validate message
 * keeps presets, pivot and info text in step, and button commands open link menus or build trees
 * of helper nodes that are already wired together. The draw and handle methods show the box and
 * let it be resized, all from the same size and pivot parameters. The liquid class extends the gas
 * class and replaces some of its defaults and messages, while the PBF class hands its work
 * straight to the node base.
 */
#include "fluids/fluid_container_nodes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "channels/channel_display.h"
#include "core/object_collector.h"
#include "core/solver_access.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "particles/property_objects.h"
#include "solvers/grid_boundary.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Gives null for a null node or one that is no BaseList2D, so the Init methods test the result
// before they write.
BaseContainer* DataOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

// Kinds the buttons and trees make.
enum : LONG {
  kScalarChannel = 1300027,
  kFireChannel = 1300029,
  kFuelChannel = 1300028,
  kTemperatureChannel = 1300112,
  kDuration = 1028240,
  kVariableDensity = 1300125,
  kParticleInVolumeEmitter = 1300006,
  kParticleEmissionSettings = 1300026,
  kParticleTurbulence = 1300017,
  kNoiseConstraint = 1300020,
  kAlignment = 1300010,
  kParticleAdvection = 1300126,
  kParticleConverter = 1300040,
  kVolumeConstraint = 1300019,
  kParticleGroup = 1300036,
  kPointDataToGrid = 1300008,
  kChannelValue = 1300013,
};

// Property ids the channel trees look for.
constexpr std::int32_t kDensityProperty = 3;
constexpr std::int32_t kViscosityProperty = 4;
// Data-kind bit of scalar particle data.
constexpr LONG kScalarDataBit = 1;

// The node base's pipeline and constraint groups, which the container never shows.
constexpr LONG kBasePipelineGroup = 10000;
constexpr LONG kBaseConstraintGroup = 2000;
// The value 2001 of every node a tree makes.
constexpr ULONG kCreatedValue = 2001;

// Material presets: viscosity in Pa s, density in kg/m3. Numbers not listed keep the value.
const std::map<LONG, Real> kViscosityPresets = {
    {1, 0.00092},  {2, 0.00089},  {3, 0.00117}, {4, 0.001375}, {5, 0.16376},  {6, 0.05692}, {7, 0.00117},
    {9, 0.00161},  {10, 0.00194}, {11, 0.066},  {12, 2.0},     {13, 0.00066}, {14, 0.5148}, {15, 2.715},
    {16, 0.0032},  {17, 0.00179}, {18, 0.3021}, {19, 0.3021},  {20, 250.0},   {21, 50.0},   {22, 45.0},
};
const std::map<LONG, Real> kDensityPresets = {
    {1028, 998.21}, {1029, 1004.0}, {1030, 1025.0}, {1031, 868.0},  {1032, 920.0},  {1033, 910.0},
    {1034, 1035.0}, {1036, 13570.0}, {1037, 804.0}, {1038, 120.0},  {1039, 1420.0}, {1040, 803.0},
    {1041, 990.0},  {1042, 905.0},  {1043, 800.0},  {1044, 1008.0}, {1045, 1900.0}, {1046, 1035.0},
    {1047, 1300.0}, {1048, 1400.0}, {1049, 1352.0},
};

// A list parameter has to hold a real in/exclude value from the start, because AddToList below
// leaves a node alone when it finds none.
GeData EmptyList() { return GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()); }

Vector Times(const Vector& a, const Vector& b) { return Vector(a.x * b.x, a.y * b.y, a.z * b.z); }

// ---- building trees

// A node of a tree: 2001 = 2001, no name, after `relative` or as its first child, with an undo
// step in the open group.
BaseObject* MakeNode(BaseDocument* doc, BaseObject* relative, LONG kind, Bool after) {
  return CreateHostObject(doc, relative, kind, after, kCreatedValue, String());
}

void Set(BaseObject* node, LONG id, const GeData& value) { node->SetParameter(DescID(id), value); }
// A null target writes an empty link, which is how VorticityTree passes on the missing group of a
// gas.
void Link(BaseObject* node, LONG id, BaseList2D* target) { Set(node, id, GeData(target)); }

// `entry` joins the in/exclude list `id` of `node` with flags 0; a node without that list is left
// alone.
void AddToList(BaseObject* node, LONG id, BaseList2D* entry) {
  BaseContainer* bc = node->GetDataInstance();
  const auto* held = static_cast<const InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  if (!held) return;
  // The held list is const, so the entry goes into a copy that then replaces the stored value.
  InExcludeData list = *held;
  list.InsertObject(entry, 0);
  bc->SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, list));
}

void Name(BaseObject* node, const char* name) { node->SetName(String(name)); }

// Puts a density node next to the container with its channel beneath it, then wires the three
// together. Both nodes are created inside one undo group, so a single undo takes both away.
void VariableDensityTree(BaseObject* op, TolumScene* scene) {
  BaseDocument* doc = op->GetDocument();
  doc->StartUndo();
  BaseObject* density = MakeNode(doc, op, kVariableDensity, TRUE);
  // A child is made only when its parent was. Later steps test each pointer again, since any
  // creation may fail.
  BaseObject* channel = density ? MakeNode(doc, density, kScalarChannel, FALSE) : nullptr;
  doc->EndUndo();
  if (!density) return;
  std::vector<iBase*> temperatures;
  CollectTemperatureChannels(scene, nullptr, temperatures);
  // The first temperature channel in the scene is taken; without one, the link keeps its initial
  // state.
  if (!temperatures.empty() && temperatures.front()) Link(density, 1002, temperatures.front()->GetHostObject());
  if (channel) {
    Name(channel, "Variable Density Channel");
    Link(op, TLFLUID_DENSITY_CHANNEL, channel);
    Link(density, 1000, channel);
    // These ids are the ones ChannelValueTree fills from minimum, maximum and initial: here a
    // range of 0 to 100 that starts at 0.
    Set(channel, 1050, GeData(0.0));
    Set(channel, 1051, GeData(100.0));
    Set(channel, 1052, GeData(0.0));
    Set(channel, 1001, GeData(LONG(1)));
    Set(channel, 1021, GeData(LONG(0)));
    Set(channel, 1002, GeData(LONG(0)));
    // Sent after the last value, so the host refreshes the finished channel and not a half-filled
    // one.
    channel->Message(MSG_UPDATE);
  }
  density->Message(MSG_UPDATE);
}

// The first entry of the liquid's particle-group list; none for an empty list.
BaseList2D* FirstListedGroup(BaseObject* op) {
  const auto* list = static_cast<const InExcludeData*>(
      op->GetDataInstance()->GetCustomDataType(TLLIQUID_GROUPS, CUSTOMDATATYPE_INEXCLUDE_LIST));
  return list && list->GetObjectCount() > 0 ? list->ObjectFromIndex(op->GetDocument(), 0) : nullptr;
}

// A gas container has no particle group: the tree's group links stay empty. A liquid's vorticity
// particles take its first listed group (a new one when it lists none) and die outside it.
void VorticityTree(BaseObject* op) {
  const Bool liquid = IsLiquidContainer(op);
  BaseDocument* doc = op->GetDocument();
  doc->StartUndo();
  // The emitter stands next to the container, with settings and noise as its children, and
  // duration and alignment below the settings. Without an emitter none of these is made.
  BaseObject* emitter = MakeNode(doc, op, kParticleInVolumeEmitter, TRUE);
  BaseObject* settings = emitter ? MakeNode(doc, emitter, kParticleEmissionSettings, FALSE) : nullptr;
  BaseObject* duration = settings ? MakeNode(doc, settings, kDuration, FALSE) : nullptr;
  BaseObject *turbulence = nullptr, *noise = nullptr, *alignment = nullptr, *advection = nullptr;
  if (emitter) {
    // Unlike the emitter, turbulence and advection become children of the container itself.
    turbulence = MakeNode(doc, op, kParticleTurbulence, FALSE);
    noise = MakeNode(doc, emitter, kNoiseConstraint, FALSE);
    alignment = settings ? MakeNode(doc, settings, kAlignment, FALSE) : nullptr;
    advection = MakeNode(doc, op, kParticleAdvection, FALSE);
  }
  BaseObject *converter = nullptr, *outside = nullptr;
  if (liquid && emitter) {
    converter = MakeNode(doc, op, kParticleConverter, TRUE);
    outside = converter ? MakeNode(doc, converter, kVolumeConstraint, FALSE) : nullptr;
  }
  BaseList2D* group = nullptr;
  if (liquid) {
    group = FirstListedGroup(op);
    if (!group) group = MakeNode(doc, op, kParticleGroup, TRUE);
  }
  // The undo group closes once all nodes exist. Names, links and values follow outside it.
  doc->EndUndo();
  if (!emitter) return;

  Name(emitter, "Voriticity Particles Emitter");
  Link(emitter, 1000, group);
  Link(emitter, 1003, settings);
  if (noise) {
    Name(noise, "Noise Variation");
    AddToList(emitter, TLBASE_CONSTRAINTS, noise);
    Set(noise, 1005, GeData(5.0));
    Set(noise, 1010, GeData(0.3));
    Set(noise, 1011, GeData(0.9));
    noise->Message(MSG_UPDATE);
  }
  Set(emitter, 1001, GeData(LONG(1)));
  // Emitter and container refer to each other: the emitter lists the container here, and the
  // container lists the turbulence as a force below.
  AddToList(emitter, 1006, op);
  if (turbulence) {
    AddToList(op, TLFLUID_FORCES, turbulence);
    Link(turbulence, 1000, group);
  }
  emitter->Message(MSG_UPDATE);

  if (settings) {
    if (duration) {
      Name(duration, "Emission Duration");
      Link(settings, 1002, duration);
      Set(duration, 1000, GeData(2.0));
      duration->Message(MSG_UPDATE);
    }
    if (alignment) {
      Name(alignment, "Initial Vorticity Direction");
      Link(settings, 1005, alignment);
      Set(alignment, 1000, GeData(LONG(5)));
      alignment->Message(MSG_UPDATE);
    }
    settings->Message(MSG_UPDATE);
  }
  if (advection) {
    Name(advection, "Vorticity Particles Advection");
    Link(advection, 1000, group);
    BaseContainer* bc = advection->GetDataInstance();
    // These numbers go straight into the container instead of through Set, and the one update
    // message after the loop covers them all.
    for (const auto& [id, value] : {std::pair<LONG, LONG>{1009, 1}, {1013, 0}, {1010, 0}, {1007, 1}, {1014, 1},
                                    {1011, 2}, {1008, 1}})
      bc->SetLong(id, value);
    advection->Message(MSG_UPDATE);
  }
  // Set only for a liquid, so a gas skips this block. The constraint below links the container,
  // which ties the converter to the liquid's own volume.
  if (converter) {
    Name(converter, "Kill Particles (outside Liquid)");
    Link(converter, 1000, group);
    Set(converter, 1001, GeData(LONG(1)));
    Set(converter, 1003, GeData(LONG(100)));
    if (outside) {
      AddToList(converter, TLBASE_CONSTRAINTS, outside);
      Name(outside, "Outside Liquid Constraint");
      Link(outside, 1000, op);
      Set(outside, 1100, GeData(LONG(1)));
      Set(outside, 1004, GeData(2.0));
      outside->Message(MSG_UPDATE);
    }
    converter->Message(MSG_UPDATE);
  }
}

// What the two channel trees of a liquid differ in.
struct ChannelTree {
  const char* transferName;
  const char* valueName;
  Bool valueByLinkParameter;  // added to the transfer's list through SetObjectLinkParameter
  Real value;
  std::int32_t propertyId;
  const char* channelName;
  LONG containerLink;
  Real minimum, maximum, initial;
};

// The initialiser is positional: a member inserted into ChannelTree would shift the values after
// it here and in the viscosity tree. The last three numbers give a range of 1 to 2000 that starts
// at 1.
const ChannelTree kDensityTree = {"Write density into scalar channel",
                                  "Target channel and density value",
                                  FALSE,
                                  1000.0,
                                  kDensityProperty,
                                  "Variable Density Channel",
                                  TLFLUID_DENSITY_CHANNEL,
                                  1.0,
                                  2000.0,
                                  1.0};
const ChannelTree kViscosityTree = {"Write viscosity into scalar channel",
                                    "Target channel and viscosity value",
                                    TRUE,
                                    0.2,
                                    kViscosityProperty,
                                    "Variable Viscosity Channel",
                                    TLFLUID_VISCOSITY_CHANNEL,
                                    0.0,
                                    100000.0,
                                    0.0};

// A particle-to-grid transfer from the liquid's first group, through a value node, into a new
// scalar channel that the container links.
void ChannelValueTree(BaseObject* op, TolumScene* scene, const ChannelTree& t) {
  BaseDocument* doc = op->GetDocument();
  doc->StartUndo();
  // Three nested nodes: the value lies under the transfer and the channel under the value. A
  // missing value therefore also means a missing channel, which the early return below relies on.
  BaseObject* transfer = MakeNode(doc, op, kPointDataToGrid, TRUE);
  BaseObject* value = transfer ? MakeNode(doc, transfer, kChannelValue, FALSE) : nullptr;
  BaseObject* channel = value ? MakeNode(doc, value, kScalarChannel, FALSE) : nullptr;
  doc->EndUndo();
  if (!transfer) return;
  // A liquid that lists no group still gets its tree, with the group link left for the user to
  // fill.
  if (BaseList2D* group = FirstListedGroup(op)) Link(transfer, 1000, group);
  Name(transfer, t.transferName);
  Set(transfer, 1001, GeData(LONG(2)));
  Set(transfer, 1014, GeData(0.7));
  Set(transfer, 1007, GeData(LONG(0)));
  if (!value) {
    transfer->Message(MSG_UPDATE);
    return;
  }
  Name(value, t.valueName);
  if (t.valueByLinkParameter)
    SetObjectLinkParameter(transfer, value, 1002, TRUE, 0);
  else
    AddToList(transfer, 1002, value);
  Set(value, 1001, GeData(t.value));
  std::vector<iBase*> properties;
  CollectParticleObjectsWithBit(scene, nullptr, properties, kScalarDataBit);
  // The first property with the wanted id wins, 3 for density and 4 for viscosity. Objects that
  // are no iProperty are passed over, and without a match link 1004 is not written.
  for (iBase* obj : properties) {
    const auto* property = dynamic_cast<const iProperty*>(obj);
    if (!property || property->propertyId != t.propertyId) continue;
    Link(value, 1004, property->GetHostObject());
    break;
  }
  if (channel) {
    Name(channel, t.channelName);
    Link(op, t.containerLink, channel);
    Link(value, 1000, channel);
    Set(channel, 1050, GeData(t.minimum));
    Set(channel, 1051, GeData(t.maximum));
    Set(channel, 1052, GeData(t.initial));
    Set(channel, 1001, GeData(LONG(1)));
    Set(channel, 1021, GeData(LONG(1)));
    Set(channel, 1002, GeData(LONG(0)));
    channel->Message(MSG_UPDATE);
  }
  // Updates run from the innermost node outwards: channel, value, then transfer.
  value->Message(MSG_UPDATE);
  transfer->Message(MSG_UPDATE);
}

// Grid forces of the scene: category 7 with the grid data kind (or any kind).
void CollectGridForces(TolumScene* scene, std::vector<iBase*>& out) {
  CollectSceneObjects(scene, nullptr, out, kCategoryForce, kDataBitAny, kTypeAny, kDataBitGrid, true, kDataBitAny);
}

// Cells along a side, clamped to what a 32-bit count holds; nothing for a side that is not finite.
LLONG CellCount(Real size, Real cell) {
  // Partial cells are cut off: a side of 500 with cells of 7 gives 71.43 and so 71.
  const Real n = std::trunc(size / cell);
  // This must come before the cast, as converting NaN or infinity to an integer is undefined.
  if (!std::isfinite(n)) return 0;
  constexpr Real kMost = 2147483647.0;
  return LLONG(std::clamp(n, -kMost, kMost));
}

// Multiplies in two checked steps and saturates on overflow. Three sides of 2147483647 still fit
// after the first product, overflow in the second and give INT64_MAX. An odd number of negative
// sides gives INT64_MIN instead.
LLONG Total(LLONG x, LLONG y, LLONG z) {
  LLONG xy = 0, xyz = 0;
  if (__builtin_mul_overflow(x, y, &xy) || __builtin_mul_overflow(xy, z, &xyz))
    return ((x < 0) ^ (y < 0) ^ (z < 0)) ? INT64_MIN : INT64_MAX;
  return xyz;
}

// Builds one line such as "10 x 10 x 5 (500)" after the title, the total in brackets.
String CellLine(const char* title, const Vector& size, Real cell) {
  const LLONG x = CellCount(size.x, cell), y = CellCount(size.y, cell), z = CellCount(size.z, cell);
  return String(title) + LongToString(x) + String(" x ") + LongToString(y) + String(" x ") + LongToString(z) +
         String(" (") + LongToString(Total(x, y, z)) + String(")\n");
}

}  // namespace

// Turns the root's cell sizes into host units and counts the cells along the box. With domain 500,
// scale 5 and cell size 0.1, h is 10, so a box of 500 a side has 50 cells a side, 125000 in all,
// and measures 5 m.
Bool FluidContainerReadout(const Vector& size, Real domain, Real scale, Real cellSize, Real renderCellSize,
                           String& text) {
  const Real h = domain / scale * cellSize;
  const Real hr = domain / scale * renderCellSize;
  // Written as a negation so that NaN is refused as well. A zero scale or domain fails here too,
  // before the division by domain below, and text keeps its old content.
  if (!(std::isfinite(h) && h > 0.0 && std::isfinite(hr) && hr > 0.0)) return FALSE;
  const Vector metres = size * (scale / domain);
  text = CellLine("Cells [Voxels]: ", size, h) + CellLine("Cells Rendering [Voxels]: ", size, hr) +
         String("Container Size: ") + RealToString(metres.x) + String(" m / ") + RealToString(metres.y) +
         String(" m / ") + RealToString(metres.z) + String(" m (simulation space units)\n") + String("Cell Size: ") +
         RealToString(h) + String(" m (C4D space units)");
  return TRUE;
}

// ---- the gas container

Bool C4D_Fluid_Base_Object::Init(GeListNode* node) {
  // The liquid's Init runs this first and then replaces some values, such as margin 5 by 3 and
  // density 1.23 by 1000. A change here therefore reaches a liquid wherever it does not override.
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetLink(TLFLUID_DENSITY_CHANNEL, nullptr);
    bc->SetReal(TLFLUID_DENSITY, 1.23);
    bc->SetBool(TLFLUID_VELOCITY_KEEP_PREVIOUS, TRUE);
    bc->SetLong(TLFLUID_KEPT_1003, 2);
    bc->SetReal(TLFLUID_KEPT_1004, 1.0);
    bc->SetLong(TLFLUID_KEPT_1005, 1);
    bc->SetLong(TLFLUID_KEPT_1006, 0);
    bc->SetData(TLFLUID_FORCES, EmptyList());
    bc->SetLong(TLFLUID_MARGIN, 5);
    bc->SetVector(TLFLUID_SIZE, Vector(500, 500, 500));
    // Relies on the side ids being consecutive from the negative x side to the positive z side.
    for (LONG side = TLFLUID_SIDE_NEG_X; side <= TLFLUID_SIDE_POS_Z; ++side) bc->SetLong(side, 1);
    bc->SetData(TLFLUID_KEPT_1017, EmptyList());
    bc->SetLong(TLFLUID_EXTRAPOLATION, 3);
    bc->SetReal(TLFLUID_VISCOSITY, 0.0);
    bc->SetLong(TLFLUID_LINEAR_SOLVER, TLFLUID_LINEAR_SOLVER_GAUSS);
    bc->SetLong(TLFLUID_ITERATIONS, 200);
    bc->SetReal(TLFLUID_ACCURACY, 0.5);
    bc->SetLong(TLFLUID_KEPT_1023, 2);
    bc->SetLong(TLFLUID_KEPT_1024, 0);
    bc->SetLong(TLFLUID_VISCOSITY_PRESET, TLFLUID_VISCOSITY_PRESET_CUSTOM);
    bc->SetLong(TLFLUID_DENSITY_PRESET, TLFLUID_DENSITY_PRESET_CUSTOM);
    bc->SetLong(TLFLUID_PIVOT_MODE, TLFLUID_PIVOT_MODE_CORNER);
    bc->SetVector(TLFLUID_PIVOT, Vector(0, 0, 0));
    bc->SetBool(TLFLUID_DRAW_BOUNDS, TRUE);
    bc->SetLong(TLFLUID_VELOCITY_DISPLAY, TLFLUID_VELOCITY_DISPLAY_OFF);
    bc->SetLong(TLFLUID_DRAW_FRACTIONS, 0);
    bc->SetLong(TLFLUID_DRAW_LATTICE, 1);
    bc->SetReal(TLFLUID_WALL_BLEND, 1.0);
    bc->SetBool(TLFLUID_WALL_NORMAL_FROM_VOLUMES, TRUE);
    bc->SetString(TLFLUID_INFO, String());
    bc->SetReal(TLFLUID_SLICE_POSITION, 0.5);
    bc->SetBool(TLFLUID_VELOCITY_SWITCH, FALSE);
    bc->SetReal(TLFLUID_SLICE_SPEED_MIN, 0.1);
    bc->SetReal(TLFLUID_SLICE_SPEED_MAX, 3.0);
    bc->SetVector(TLFLUID_SLICE_COLOR, Vector(1, 1, 0));
    bc->SetBool(TLFLUID_SLICE_FADE, FALSE);
    bc->SetReal(TLFLUID_MIC_MIN_DIAGONAL, 0.25);
    bc->SetReal(TLFLUID_MIC_MODIFICATION, 0.97);
    bc->SetBool(TLFLUID_WALLS_FOLLOW_COLLIDERS, FALSE);
    bc->SetLink(TLFLUID_VISCOSITY_CHANNEL, nullptr);
    bc->SetLong(TLFLUID_KEPT_1301, 100);
    bc->SetReal(TLFLUID_KEPT_1302, 0.2);
    bc->SetLink(TLFLUID_DURATION, nullptr);
    bc->SetBool(TLFLUID_REMOVE_MEAN_DIVERGENCE, TRUE);
    bc->SetBool(TLFLUID_DISPLAY, TRUE);
  }
  // The remembered numbers start equal to the stored presets, so the first parameter check sees no
  // newly chosen material and leaves viscosity and density alone.
  lastViscosityPreset = TLFLUID_VISCOSITY_PRESET_CUSTOM;
  lastDensityPreset = TLFLUID_DENSITY_PRESET_CUSTOM;
  return C4D_TolumNode::Init(node);
}

Bool C4D_Fluid_Base_Object::Read(GeListNode* node, HyperFile* hf, LONG level) {
  // Holding the key loads a document without the containers' own data (and the particles).
  InputState key;
  if (GetInputState(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, key) && key.value != 0) return TRUE;
  LONG viscosity = 0, density = 0;
  if (!hf || !hf->ReadLong(&viscosity) || !hf->ReadLong(&density)) return FALSE;
  if (!C4D_TolumNode::Read(node, hf, level)) return FALSE;
  // A load that fails leaves the presets as Init set them.
  lastViscosityPreset = viscosity;
  lastDensityPreset = density;
  return TRUE;
}

// The two numbers come before the base's data, viscosity first. Read expects this order and count,
// so a change in one method needs the same change in the other.
Bool C4D_Fluid_Base_Object::Write(GeListNode* node, HyperFile* hf) {
  if (!hf || !hf->WriteLong(lastViscosityPreset) || !hf->WriteLong(lastDensityPreset)) return FALSE;
  return C4D_TolumNode::Write(node, hf);
}

// The remembered presets travel with the copy. Otherwise a copy made just after a material was
// chosen would take that preset for a new choice and write its value again. A destination of
// another class is refused.
Bool C4D_Fluid_Base_Object::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags,
                                   AliasTrans* trn) {
  auto* d = dynamic_cast<C4D_Fluid_Base_Object*>(dest);
  if (!d) return FALSE;
  d->lastViscosityPreset = lastViscosityPreset;
  d->lastDensityPreset = lastDensityPreset;
  return C4D_TolumNode::CopyTo(dest, snode, dnode, flags, trn);
}

Bool C4D_Fluid_Base_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op) return C4D_TolumNode::Message(node, type, data);
  switch (type) {
    case MSG_DESCRIPTION_VALIDATE:
      // Without data the message is not handled here and goes on to the node base.
      if (!data) break;
      CheckParameters(op);
      return TRUE;
    case MSG_DESCRIPTION_COMMAND:
      if (!data) break;
      PressButton(op, *static_cast<const DescriptionCommand*>(data));
      return TRUE;
    case MSG_MENUPREPARE: {
      auto* doc = static_cast<BaseDocument*>(data);
      // Without a document or an undo group nothing is created, yet the message counts as handled.
      if (!doc || !doc->StartUndo()) return TRUE;
      // A new gas container gets an advection child that links back to it through 1005. The
      // liquid's Message sends this case past this class, so a liquid gets none.
      if (BaseObject* advection = MakeNode(doc, op, ID_TLFLUID_ADVECTION, FALSE)) {
        Link(advection, 1005, op);
        Set(advection, TLBASE_STAGE, GeData(LONG(kStageAdvection)));
        advection->Message(MSG_UPDATE);
      }
      doc->EndUndo();
      return TRUE;
    }
    default:
      break;
  }
  return C4D_TolumNode::Message(node, type, data);
}

void C4D_Fluid_Base_Object::CheckParameters(BaseObject* op) {
  BaseContainer* bc = op->GetDataInstance();
  TolumScene* scene = GetSceneOfNode(op);
  // With no scene, or when the readout refuses its input, the info text from the last good check
  // stays in place.
  if (BaseObject* root = scene ? scene->GetRootObject() : nullptr) {
    const BaseContainer* r = root->GetDataInstance();
    String text;
    if (FluidContainerReadout(bc->GetVector(TLFLUID_SIZE), r->GetReal(kRootDomainSize), r->GetReal(kRootScale),
                              r->GetReal(kRootCellSize), r->GetReal(kRootRenderCellSize), text))
      bc->SetString(TLFLUID_INFO, text);
  }

  // A chosen material writes its value once; the check after returns the preset to custom.
  const LONG viscosity = bc->GetLong(TLFLUID_VISCOSITY_PRESET);
  // Choosing preset 5 takes two checks. The first differs from the remembered number and writes
  // 0.16376, the second finds 5 again and sets the parameter back to custom.
  if (viscosity == lastViscosityPreset)
    bc->SetLong(TLFLUID_VISCOSITY_PRESET, TLFLUID_VISCOSITY_PRESET_CUSTOM);
  else if (auto it = kViscosityPresets.find(viscosity); it != kViscosityPresets.end())
    bc->SetReal(TLFLUID_VISCOSITY, it->second);
  // Holds the number read above, not the custom value just written, so the check after a reset
  // still sees a change and remembers custom then.
  lastViscosityPreset = viscosity;

  // Density follows the same steps with its own map: 1036 writes 13570.
  const LONG density = bc->GetLong(TLFLUID_DENSITY_PRESET);
  if (density == lastDensityPreset)
    bc->SetLong(TLFLUID_DENSITY_PRESET, TLFLUID_DENSITY_PRESET_CUSTOM);
  else if (auto it = kDensityPresets.find(density); it != kDensityPresets.end())
    bc->SetReal(TLFLUID_DENSITY, it->second);
  lastDensityPreset = density;

  // The engine reads only the pivot vector, so it always describes the box.
  const LONG mode = bc->GetLong(TLFLUID_PIVOT_MODE);
  // The range test needs the corner, centre and bottom modes to have consecutive numbers. In other
  // modes the vector typed by the user is kept.
  if (mode >= TLFLUID_PIVOT_MODE_CORNER && mode <= TLFLUID_PIVOT_MODE_BOTTOM) bc->SetVector(TLFLUID_PIVOT, PivotOf(*bc));
}

void C4D_Fluid_Base_Object::PressButton(BaseObject* op, const DescriptionCommand& cmd) {
  TolumScene* scene = FindSceneOfObject(op, op->GetDocument());
  const Bool fromGroup = cmd.msg.GetId() == ID_TOLUM_NODE_GROUP;
  std::vector<iBase*> candidates;
  // The lambda reads candidates by reference, so each case has to collect first and open the menu
  // afterwards.
  auto menu = [&](LONG paramId, const std::vector<LinkMenuEntry>& kinds, Bool list) {
    ShowNodeLinkMenu(fromGroup, candidates, op, paramId, kinds, list, LINKMENU_CREATE_ALWAYS);
  };
  switch (cmd.id[0].id) {
    case TLFLUID_DENSITY_CHANNEL_LINK:
      if (!scene) return;
      // Density offers channels from the scalar grid collector and can create one kind, while
      // viscosity below uses the wider scalar collector and can create four.
      CollectScalarGridChannels(scene, nullptr, candidates);
      menu(TLFLUID_DENSITY_CHANNEL, {{kScalarChannel, "Scalar Channel"}}, FALSE);
      return;
    case TLFLUID_DURATION_LINK:
      CollectDurations(scene, nullptr, candidates);
      menu(TLFLUID_DURATION, {{kDuration, "Duration"}}, FALSE);
      return;
    case TLFLUID_VISCOSITY_CHANNEL_LINK:
      CollectScalarChannels(scene, nullptr, candidates);
      menu(TLFLUID_VISCOSITY_CHANNEL,
           {{kScalarChannel, "Scalar Channel"},
            {kFireChannel, "Fire Channel"},
            {kFuelChannel, "Fuel Channel"},
            {kTemperatureChannel, "Temperature Channel"}},
           FALSE);
      return;
    case TLFLUID_FORCES_LINK:
      CollectGridForces(scene, candidates);
      // TRUE at the end marks the parameter as a list, so a picked force is one entry among
      // several and not a single link.
      menu(TLFLUID_FORCES,
           {{1300015, "Buoyancy"},
            {1300142, "DF::Curl"},
            {1300161, "DF::Follow Spline"},
            {1300089, "DF::TrigoWave"},
            {1300115, "DF::Vortex"},
            {1300014, "External"},
            {13000141, "Coffee"},
            {1300017, "Particle Turbulence"},
            {1300016, "Swirling"}},
           TRUE);
      return;
    case TLFLUID_VARIABLE_DENSITY_TREE:
      // A liquid's button of this id builds its density tree instead.
      if (!IsLiquidContainer(op)) VariableDensityTree(op, scene);
      return;
    case TLFLUID_VORTICITY_TREE:
      // Serves both containers: the liquid's Message has no case for this button and passes it on
      // to here.
      VorticityTree(op);
      return;
    default:
      // Buttons unknown to this class belong to the node base. Its Message takes a plain pointer,
      // hence the const_cast.
      C4D_TolumNode::Message(op, MSG_DESCRIPTION_COMMAND, const_cast<DescriptionCommand*>(&cmd));
      return;
  }
}

Bool C4D_Fluid_Base_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!(flags & DESCFLAGS_DESC_LOADED) && !description->LoadDescription(bl->GetType())) return FALSE;
  HideDescriptionParameter(description, nullptr, kBasePipelineGroup, TRUE);
  HideDescriptionParameter(description, nullptr, kBaseConstraintGroup, TRUE);
  // The pivot row shows only in custom mode, since CheckParameters overwrites the vector in the
  // preset modes.
  HideDescriptionParameter(description, nullptr, TLFLUID_PIVOT,
                           bl->GetDataInstance()->GetLong(TLFLUID_PIVOT_MODE) != TLFLUID_PIVOT_MODE_CUSTOM);
  // Set before the base call, so that the base can tell the description is already loaded.
  flags |= DESCFLAGS_DESC_LOADED;
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

LONG C4D_Fluid_Base_Object::DrawObjectPass(BaseObject* op, BaseDraw* bd, BaseDrawHelp* bh) {
  if (!op || !bd) return DRAWRESULT_SKIP;
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !bc->GetBool(TLFLUID_DISPLAY)) return DRAWRESULT_SKIP;
  // The object's display colour is the pen the view holds for it.
  const Vector objectColour = bd->GetPen();
  // Everything below is drawn in world coordinates. Each way out after this line has to put the
  // helper's matrix back.
  bd->SetMatrix_Matrix(op, Matrix());
  TolumScene* scene = GetSceneOfNode(op);
  if (!scene) {
    bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
    return DRAWRESULT_SKIP;
  }
  iBase* solverObject = FindSolverObject(scene, op);
  auto* solver = dynamic_cast<iGridSolverAccess*>(solverObject);
  VelocityChannel* velocity = FindSolverVelocityChannel(scene, op);
  GridBoundary* boundary = FindSolverBoundary(scene, op);
  const EGrid<double, double>* velocityGrid = velocity ? velocity->GetSourceGrid(0) : nullptr;
  if (velocityGrid && velocityGrid->HasCells()) {
    if (bc->GetBool(TLFLUID_DRAW_BOUNDS)) {
      bd->SetPen(Vector(1, 1, 1));
      const GridSpace& g = velocityGrid->placement;
      // Leaves out one spacing on each side: with spacing 1, a grid of 12 gives an outline of 10
      // that starts 1 further in.
      DrawBoxOutline(g.origin + g.spacing, g.size - g.spacing * 2.0, bd);
    }
    // Zero or less draws no slice; 1 is passed on as index 0. The lower colour is the chosen one
    // at 85 percent.
    if (const LONG slice = bc->GetLong(TLFLUID_VELOCITY_DISPLAY); slice > 0)
      DrawChannelSlice(velocity, bd, bh, 0.5, bc->GetReal(TLFLUID_SLICE_POSITION), std::int32_t(slice - 1),
                       bc->GetReal(TLFLUID_SLICE_SPEED_MIN), bc->GetReal(TLFLUID_SLICE_SPEED_MAX),
                       bc->GetVector(TLFLUID_SLICE_COLOR) * 0.85, bc->GetVector(TLFLUID_SLICE_COLOR),
                       bc->GetBool(TLFLUID_VELOCITY_SWITCH), bc->GetBool(TLFLUID_SLICE_FADE), false);
  }
  if (solverObject) {
    // The white pen used above has replaced the object's colour, which was saved on entry for this
    // outline.
    bd->SetPen(objectColour);
    bd->SetTransparency(0);
    const Vector size = bc->GetVector(TLFLUID_SIZE), pivot = bc->GetVector(TLFLUID_PIVOT);
    // The low corner lies a pivot share of the size before the object's position: size 500 and
    // pivot 0.5 put it 250 lower on each axis. Only the offset is used, so rotating the object
    // does not turn this outline.
    const Vector low = op->GetMg().off - Vector(size.x * pivot.x, size.y * pivot.y, size.z * pivot.z);
    DrawBoxOutline(Vec3D<double>(low.x, low.y, low.z), Vec3D<double>(size.x, size.y, size.z), bd);
  }
  if (boundary) {
    if (solver && bc->GetLong(TLFLUID_DRAW_FRACTIONS) == 1)
      DrawScalarGridPoints(solver->GetFractionGrid(0, 0), bd, bh, Vector(1, 1, 1), 0.5, true, 0.0, false);
    if (bc->GetLong(TLFLUID_DRAW_LATTICE) == 1) {
      bd->SetPen(Vector(1, 1, 1));
      bd->SetTransparency(-200);
      // The face behind the scene for the view's projection.
      std::int32_t axis = 1;
      bool farSide = false;
      // A projection that is not listed keeps axis 1 with farSide false.
      switch (bd->GetProjection()) {
        case 2: axis = 0, farSide = true; break;
        case 3: axis = 0, farSide = false; break;
        case 4: axis = 2, farSide = true; break;
        case 5: axis = 2, farSide = false; break;
        case 7: axis = 1, farSide = true; break;
        default: break;
      }
      DrawGridFaceLattice(boundary->GetSolidGrid(), axis, farSide, bd, bh, false);
    }
  }
  // Undoes the transparency and matrix changed above, so that they do not leak into what is drawn
  // next.
  bd->SetTransparency(0);
  bd->SetMatrix_Matrix(op, bh ? bh->GetMg() : Matrix());
  return DRAWRESULT_OK;
}

// The object pass goes to DrawObjectPass. The handle pass adds a line from the object's origin to
// the corner handle before the base takes over, and other passes go straight to the base.
LONG C4D_Fluid_Base_Object::Draw(BaseObject* op, LONG drawpass, BaseDraw* bd, BaseDrawHelp* bh) {
  if (drawpass == DRAWPASS_OBJECT) return DrawObjectPass(op, bd, bh);
  if (drawpass != DRAWPASS_HANDLES || !op || !bd || !bh) return C4D_TolumNode::Draw(op, drawpass, bd, bh);
  const BaseContainer* bc = op->GetDataInstance();
  if (op->GetEditorMode() == MODE_OFF || !bc->GetBool(TLFLUID_DISPLAY)) return DRAWRESULT_SKIP;
  const Matrix mg = op->GetMg();
  bd->SetMatrix_Matrix(op, Matrix());
  bd->SetPen(Vector(0, 0, 0));
  bd->SetTransparency(-127);
  // Handle positions are local to the object, so the global matrix is applied by hand while the
  // view works in world coordinates.
  bd->DrawLine(mg.off, mg * HandlePosition(*bc, 0), 0);
  bd->SetTransparency(0);
  // The helper's matrix has to be back before the base draws the handles.
  bd->SetMatrix_Matrix(op, bh->GetMg());
  return C4D_TolumNode::Draw(op, drawpass, bd, bh);
}

BaseObject* C4D_Fluid_Base_Object::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  // The host gets an object with no points and no polygons; what is seen of the container comes
  // from Draw.
  return PolygonObject::Alloc(0, 0);
}

// A container that is not displayed offers no handles, in line with Draw and DragHandle, which
// test the same switch.
LONG C4D_Fluid_Base_Object::GetHandleCount(BaseObject* op) {
  return op && op->GetDataInstance()->GetBool(TLFLUID_DISPLAY) ? kHandleCount : 0;
}

// The pivot is a share of the box size per axis: 0 puts the object's origin at the low side, 1 at
// the high side. Drawing, handles and CheckParameters all rest on this meaning.
Vector C4D_Fluid_Base_Object::PivotOf(const BaseContainer& bc) {
  switch (bc.GetLong(TLFLUID_PIVOT_MODE)) {
    case TLFLUID_PIVOT_MODE_CORNER:
      return Vector(0, 0, 0);
    case TLFLUID_PIVOT_MODE_CENTRE:
      return Vector(0.5, 0.5, 0.5);
    case TLFLUID_PIVOT_MODE_BOTTOM:
      return Vector(0.5, 0, 0.5);
    default:
      return bc.GetVector(TLFLUID_PIVOT);
  }
}

// The share of the size that lies beyond the pivot, so scaling it by the size leads to the high
// corner.
Vector C4D_Fluid_Base_Object::HandleDirection(const BaseContainer& bc) { return Vector(1, 1, 1) - PivotOf(bc); }

// Handle 0 sits on the high corner. Handles 1 to 3 are drawn back from it along x, y and z so that
// the four do not coincide. With size 500 and pivot 0.5 the corner is at 250 on each axis.
Vector C4D_Fluid_Base_Object::HandlePosition(const BaseContainer& bc, LONG i) {
  Vector corner = Times(bc.GetVector(TLFLUID_SIZE), HandleDirection(bc));
  if (i >= 1 && i <= 3) corner[int(i - 1)] -= kHandleInset;
  return corner;
}

// Reverses HandlePosition: from a handle's new place it works out the box size and stores it. A
// missing object, a hidden container or an index out of range changes nothing.
void C4D_Fluid_Base_Object::DragHandle(BaseObject* op, LONG i, const Vector& p) {
  BaseContainer* bc = op ? op->GetDataInstance() : nullptr;
  if (!bc || !bc->GetBool(TLFLUID_DISPLAY) || i < 0 || i >= kHandleCount) return;
  const Vector size = bc->GetVector(TLFLUID_SIZE);
  // Adding the pivot share measures the point from the low corner: size 500, pivot 0.5 and a drag
  // to 300 give 550, a fraction of 1.1 and a new size of 550.
  Vector q = p + Times(size, PivotOf(*bc));
  // Gives back the inset that HandlePosition took off; without it, the box would shrink as soon as
  // an axis handle is touched.
  if (i >= 1) q[int(i - 1)] += kHandleInset;
  Vector sized = size;
  for (int a = 0; a < 3; ++a) {
    // Handle 0 resizes all three axes, the others just their own.
    if (i != 0 && a != i - 1) continue;
    // A point dragged past the low corner gives a negative fraction, which the floor below
    // catches, so the box cannot turn inside out.
    const Real fraction = q[a] / size[a];
    // Not greater than the smallest fraction, NaN included.
    sized[a] = (fraction > kSmallestSizeFraction ? fraction : kSmallestSizeFraction) * size[a];
  }
  bc->SetVector(TLFLUID_SIZE, sized);
}

// ---- the liquid container

Bool C4D_Fluid_Liquid_Object::Init(GeListNode* node) {
  // The gas defaults must come first, or they would overwrite the values set below. This call also
  // runs the node base's Init, so it is not called again.
  if (!C4D_Fluid_Base_Object::Init(node)) return FALSE;
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetLong(TLFLUID_MARGIN, 3);
    bc->SetReal(TLFLUID_DENSITY, 1000.0);
    bc->SetData(TLLIQUID_GROUPS, EmptyList());
    bc->SetLong(TLFLUID_LINEAR_SOLVER, TLFLUID_LINEAR_SOLVER_CG);
    bc->SetBool(TLLIQUID_REFRESH_CACHED, FALSE);
    bc->SetLong(TLLIQUID_LEVELSET_MODE, TLLIQUID_LEVELSET_MODE_COUNT);
    bc->SetLong(TLLIQUID_COUNT_THRESHOLD, 0);
    bc->SetReal(TLLIQUID_DENSITY_THRESHOLD, 0.2);
    bc->SetBool(TLLIQUID_GATHER, FALSE);
    bc->SetReal(TLLIQUID_KERNEL_RADIUS, 1.4);
    bc->SetReal(TLLIQUID_FLIP_RATIO, 0.96);
    bc->SetReal(TLFLUID_VISCOSITY, 0.0);
  }
  return TRUE;
}

Bool C4D_Fluid_Liquid_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (!op) return C4D_TolumNode::Message(node, type, data);
  switch (type) {
    case MSG_MENUPREPARE:
      // Goes to the node base directly and so skips the gas class, which would add an advection
      // child.
      return C4D_TolumNode::Message(node, type, data);
    case MSG_DESCRIPTION_COMMAND: {
      TolumScene* scene = FindSceneOfObject(op, op->GetDocument());
      // Without data or a scene none of the liquid's own buttons acts, but the gas class still
      // receives the message.
      if (!data || !scene) break;
      const auto& cmd = *static_cast<const DescriptionCommand*>(data);
      switch (cmd.id[0].id) {
        case TLLIQUID_GROUPS_LINK: {
          std::vector<iBase*> candidates;
          CollectParticleGroups(scene, nullptr, candidates);
          ShowNodeLinkMenu(cmd.msg.GetId() == ID_TOLUM_NODE_GROUP, candidates, op, TLLIQUID_GROUPS,
                           {{kParticleGroup, "Particle Group"}}, TRUE, LINKMENU_CREATE_ALWAYS);
          break;
        }
        // The gas class handles the same button for its own density tree and skips it for a
        // liquid, so passing the command on below builds no second tree.
        case TLLIQUID_DENSITY_TREE: ChannelValueTree(op, scene, kDensityTree); break;
        case TLLIQUID_VISCOSITY_TREE: ChannelValueTree(op, scene, kViscosityTree); break;
        default: break;
      }
      break;
    }
    default:
      break;
  }
  // Buttons handled above also arrive here. The gas class finds no case of its own for the group
  // link and forwards it to the node base.
  return C4D_Fluid_Base_Object::Message(node, type, data);
}

Bool C4D_Fluid_Liquid_Object::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer* bc = bl->GetDataInstance();
  const LONG mode = bc->GetLong(TLLIQUID_LEVELSET_MODE);
  const Bool gather = bc->GetBool(TLLIQUID_GATHER);
  // Each threshold belongs to one level set mode, so at most one of these two rows is visible.
  // Init chooses the count mode, which shows the count row.
  HideDescriptionParameter(description, nullptr, TLLIQUID_DENSITY_THRESHOLD, mode != TLLIQUID_LEVELSET_MODE_DENSITY);
  HideDescriptionParameter(description, nullptr, TLLIQUID_COUNT_THRESHOLD, mode != TLLIQUID_LEVELSET_MODE_COUNT);
  // Kernel and radius are shown only while gathering is on; Init turns it off, so both start
  // hidden.
  HideDescriptionParameter(description, nullptr, TLLIQUID_KERNEL_RADIUS, !gather);
  HideDescriptionParameter(description, nullptr, TLLIQUID_KERNEL, !gather);
  // Hidden in every mode, though the gas Init has stored TRUE for it and that value stays in the
  // container.
  HideDescriptionParameter(description, nullptr, TLFLUID_REMOVE_MEAN_DIVERGENCE, TRUE);
  HideDescriptionParameter(description, nullptr, TLFLUID_PIVOT,
                           bc->GetLong(TLFLUID_PIVOT_MODE) != TLFLUID_PIVOT_MODE_CUSTOM);
  flags |= DESCFLAGS_DESC_LOADED;
  // Calls the node base and not the gas class, so the pivot rule has to be repeated above; a
  // change to it belongs in both methods.
  return C4D_TolumNode::GetDDescription(node, description, flags);
}

// ---- the PBF container

Bool C4D_Fluid_PBF_Object::Init(GeListNode* node) {
  // None of the gas defaults apply here: this container has parameters of its own and calls the
  // node base's Init at the end.
  if (BaseContainer* bc = DataOf(node)) {
    bc->SetData(TLFLUIDPB_GROUPS, EmptyList());
    bc->SetReal(TLFLUIDPB_KERNEL_RADIUS, 0.5);
    bc->SetReal(TLFLUIDPB_REST_DENSITY, 1000.0);
    bc->SetReal(TLFLUIDPB_VISCOSITY, 0.00018);
    bc->SetBool(TLFLUIDPB_COLLIDE, TRUE);
    bc->SetReal(TLFLUIDPB_COLLISION_OFFSET, 0.1);
    bc->SetReal(TLFLUIDPB_RELAXATION, 0.05);
    bc->SetLong(TLFLUIDPB_ITERATIONS, 3);
    bc->SetReal(TLFLUIDPB_CORRECTION_DISTANCE, 0.1);
    bc->SetReal(TLFLUIDPB_CORRECTION_STRENGTH, 0.1);
    bc->SetLong(TLFLUIDPB_CORRECTION_EXPONENT, 4);
    bc->SetData(TLFLUIDPB_INSTANT_OPERATORS, EmptyList());
    bc->SetLong(TLFLUIDPB_REBUILD_TREES, 16);
    bc->SetReal(TLFLUIDPB_VORTICITY, 25.0);
  }
  return C4D_TolumNode::Init(node);
}

Bool C4D_Fluid_PBF_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (op && type == MSG_DESCRIPTION_COMMAND && data) {
    const auto& cmd = *static_cast<const DescriptionCommand*>(data);
    if (cmd.id[0].id == TLFLUIDPB_GROUPS_LINK) {
      std::vector<iBase*> candidates;
      // Candidates are collected before the menu opens, as in the other containers.
      CollectParticleGroups(FindSceneOfObject(op, op->GetDocument()), nullptr, candidates);
      // The solver moves liquid particles: a linked group is entered as type 2.
      constexpr LONG kLiquidEntry = 2;
      ShowNodeLinkMenu(cmd.msg.GetId() == ID_TOLUM_NODE_GROUP, candidates, op, TLFLUIDPB_GROUPS,
                       {{kParticleGroup, "Particle Group"}}, TRUE, LINKMENU_CREATE_ALWAYS, kLiquidEntry);
    }
  }
  // All messages end up here, including the group button after its menu has been shown.
  return C4D_TolumNode::Message(node, type, data);
}
