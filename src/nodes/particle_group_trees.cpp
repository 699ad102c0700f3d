#include "nodes/particle_group_trees.h"

#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "core/engine_base.h"
#include "core/scene_queries.h"
#include "host/render.h"
#include "nodebase/link_menu.h"
#include "nodebase/property_names.h"
#include "nodes/particle_group_node.h"

using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Kinds the trees make.
enum : LONG {
  kParticleAdvection = 1300126,
  kParticleForces = 1300127,
  kSurfaceReconstructor = 1300032,
  kImplicitMesher = 1300033,
  kFalloffKernel = 1300066,
  kVolumeProperties = 1300065,
  kVolumeEmitter = 1300006,
  kMeshEmitter = 1300007,
  kEmissionSettings = 1300026,
  kDuration = 1028240,
  kColorCommand = 1300051,
  kThinSheet = 1300064,
  kParticleConverter = 1300040,
  kAttributeConstraint = 1300092,
  kCountConstraint = 1300091,
  kParticleTurbulence = 1300017,
  kNoiseConstraint = 1300020,
  kAlignment = 1300010,
  kVolumeConstraint = 1300019,
  kParticleSampler = 1300114,
  kColorShader = 1011116,
  kStandardMaterial = 5703,
};

// The gas solver's engine type: a container of any other type holds a liquid.
constexpr int kGasSolverType = 42;
// The value 2001 of every node a tree makes.
constexpr ULONG kCreatedValue = 2001;
// The material's link to its particle sampler.
constexpr LONG kMaterialSamplerLink = 8000;

// Keys asked before the type is chosen; only the first one's answer counts.
constexpr LONG kTypeKeys[] = {0xf010, 0xf011, 0xf012};

const char* const kTypeNames[] = {"Passive", "Vorticity", "Liquid", "Diffuse"};

// A node of a tree: first child of `relative` or directly after it; at the top of the document
// when `relative` could not be made.
BaseObject* Make(BaseDocument* doc, BaseObject* relative, LONG kind, Bool after) {
  return CreateHostObject(doc, relative, kind, after, kCreatedValue, String());
}

// Parameter writes of a filled node; a node that was not made is never filled.
void Link(BaseObject* node, LONG id, BaseList2D* target) { SetObjectLinkParameter(node, target, id, FALSE, 0); }
void AddToList(BaseObject* node, LONG id, BaseList2D* entry, LONG flags = 0) {
  if (entry) SetObjectLinkParameter(node, entry, id, TRUE, flags);
}
void Set(BaseList2D* node, LONG id, const GeData& value) { node->SetParameter(DescID(id), value); }
void SetLongs(BaseList2D* node, std::initializer_list<std::pair<LONG, LONG>> values) {
  for (const auto& [id, v] : values) Set(node, id, GeData(v));
}
void Name(BaseList2D* node, const char* name) { node->SetName(String(name)); }
void Update(BaseList2D* node) { node->Message(MSG_UPDATE); }

// Values the advection node moves type T with: 1014 (the type), 1011 and 1008.
struct AdvectionRow {
  LONG type, scheme, order;
};
AdvectionRow AdvectionRowOf(LONG t) {
  switch (t) {
    case 0: return {0, 1, 2};
    case 1: return {1, 2, 1};
    case 3: return {3, 1, 2};
    default: return {2, 2, 3};
  }
}

// Values written straight into the advection node's container, so no validation runs between them.
void FillAdvection(BaseObject* advection, std::initializer_list<std::pair<LONG, LONG>> row) {
  BaseContainer* bc = advection->GetDataInstance();
  for (const auto& [id, v] : std::initializer_list<std::pair<LONG, LONG>>{{1009, 1}, {1013, 0}, {1010, 0}, {1007, 1}})
    bc->SetLong(id, v);
  for (const auto& [id, v] : row) bc->SetLong(id, v);
}

void AdvectionTree(BaseDocument* doc, BaseObject* group, LONG t) {
  doc->StartUndo();
  BaseObject* advection = Make(doc, group, kParticleAdvection, FALSE);
  doc->EndUndo();
  if (!advection) return;
  Link(advection, 1000, group);
  const AdvectionRow r = AdvectionRowOf(t);
  if (t == 3)
    FillAdvection(advection, {{1014, r.type}, {1013, 1}, {1011, r.scheme}, {1008, r.order}});
  else
    FillAdvection(advection, {{1014, r.type}, {1011, r.scheme}, {1008, r.order}});
  Update(advection);
}

void ForcesTree(BaseDocument* doc, BaseObject* group, TolumScene* scene, LONG t) {
  doc->StartUndo();
  BaseObject* forces = Make(doc, group, kParticleForces, FALSE);
  doc->EndUndo();
  if (!forces) return;
  const LONG flag = ParticleTypeListFlag(t);
  std::vector<iBase*> found;
  CollectParticleForces(scene, nullptr, found);
  for (iBase* force : found)
    if (force) AddToList(forces, 1001, force->GetHostObject(), flag);
  AddToList(forces, 1000, group, flag);
  Update(forces);
}

void MeshingTree(BaseDocument* doc, BaseObject* group, TolumScene* scene, LONG t) {
  std::vector<iBase*> found;
  CollectVolumeProperties(scene, nullptr, found);
  doc->StartUndo();
  BaseObject* reconstructor = Make(doc, group, kSurfaceReconstructor, FALSE);
  BaseObject* mesher = Make(doc, reconstructor, kImplicitMesher, FALSE);
  BaseObject* kernel = mesher ? Make(doc, mesher, kFalloffKernel, FALSE) : nullptr;
  BaseObject* volume = found.empty() ? Make(doc, mesher, kVolumeProperties, FALSE) : nullptr;
  doc->EndUndo();
  if (reconstructor) {
    Link(reconstructor, 1001, group);
    Link(reconstructor, 1024, kernel);
    Set(reconstructor, 1002, GeData(t));
    Set(reconstructor, 1017, GeData(1.5));
    Set(reconstructor, 1007, GeData(LONG(256)));
    Set(reconstructor, 1008, GeData(LONG(1)));
    Set(reconstructor, 1009, GeData(2.5));
    Update(reconstructor);
  }
  if (mesher) {
    Link(mesher, 1001, reconstructor);
    Set(mesher, 1008, GeData(0.45));
    Update(mesher);
  }
  if (kernel) {
    Set(kernel, 7150, GeData(LONG(11)));
    Update(kernel);
  }
  if (volume) {
    Link(volume, 1000, group);
    Set(volume, 1011, GeData(t));
    Set(volume, 1004, GeData(2.5));
    Set(volume, 1005, GeData(LONG(6)));
    if (kernel) Link(volume, 1012, kernel);
    Update(volume);
  }
}

// An emitter directly after the group, its emission settings below it and a time window below those.
struct EmitterChain {
  BaseObject *emitter = nullptr, *settings = nullptr, *duration = nullptr;
};
EmitterChain MakeEmitterChain(BaseDocument* doc, BaseObject* group, LONG kind) {
  EmitterChain c;
  c.emitter = Make(doc, group, kind, TRUE);
  c.settings = c.emitter ? Make(doc, c.emitter, kEmissionSettings, FALSE) : nullptr;
  c.duration = c.settings ? Make(doc, c.settings, kDuration, FALSE) : nullptr;
  return c;
}

BaseMaterial* MakeMaterial(BaseDocument* doc) {
  BaseMaterial* mat = BaseMaterial::Alloc(kStandardMaterial);
  if (!mat) return nullptr;
  doc->InsertMaterial(mat);
  doc->AddUndo(UNDOTYPE_NEW, mat);
  return mat;
}

// A particle sampler inside `mat` reading the group; null when it cannot be made.
BaseShader* AddSampler(BaseMaterial* mat, BaseObject* group) {
  BaseShader* sampler = BaseShader::Alloc(kParticleSampler);
  if (!sampler) return nullptr;
  mat->InsertShader(sampler);
  Set(mat, kMaterialSamplerLink, GeData(static_cast<BaseList2D*>(sampler)));
  Set(sampler, 3000, GeData(static_cast<BaseList2D*>(group)));
  return sampler;
}

void VolumeEmitterTree(BaseDocument* doc, BaseObject* group, TolumScene* scene, LONG t) {
  std::vector<iBase*> solvers;
  CollectSolvers(scene, nullptr, solvers, true);
  doc->StartUndo();
  const EmitterChain c = MakeEmitterChain(doc, group, kVolumeEmitter);
  doc->EndUndo();
  if (c.emitter) {
    Link(c.emitter, 1000, group);
    Link(c.emitter, 1003, c.settings);
    Set(c.emitter, 1001, GeData(t));
    if (!solvers.empty() && solvers.front()) AddToList(c.emitter, 1006, solvers.front()->GetHostObject());
    Update(c.emitter);
  }
  if (c.settings) {
    Link(c.settings, 1002, c.duration);
    Update(c.settings);
  }
  if (c.duration) {
    Set(c.duration, 1000, GeData(2.0));
    Update(c.duration);
  }
}

void MeshEmitterTree(BaseDocument* doc, BaseObject* group, LONG t) {
  doc->StartUndo();
  const EmitterChain c = MakeEmitterChain(doc, group, kMeshEmitter);
  BaseShader* shader = nullptr;
  BaseObject* colour = nullptr;
  BaseMaterial* mat = nullptr;
  if (c.emitter) {
    shader = BaseShader::Alloc(kColorShader);
    LONG kind = kColorCommand;
    String name;
    const LONG property = GetChannelName(kind, name);
    colour = CreateHostObject(doc, c.emitter, kind, FALSE, ULONG(property), name);
    mat = MakeMaterial(doc);
  }
  doc->EndUndo();

  if (c.emitter) {
    Link(c.emitter, 1000, group);
    if (c.settings) Link(c.emitter, 1004, c.settings);
    if (colour) {
      AddToList(c.emitter, 1005, colour);
      Link(group, TLPGROUP_PROPERTY_LIQUID, colour);
    }
    Set(c.emitter, 1001, GeData(t));
    Set(c.emitter, 1012, GeData(LONG(1)));
    if (shader) {
      c.emitter->InsertShader(shader);
      Link(c.emitter, 1015, shader);
      Set(shader, 1009, GeData(Vector(1.0, 0.1, 0.2)));
      Set(shader, 1010, GeData(Vector(0.1, 1.0, 1.0)));
      Set(shader, 1022, GeData(LONG(2099)));
      Set(shader, 1016, GeData(0.7));
      Update(shader);
    }
    Update(c.emitter);
  }
  if (c.settings) {
    Link(c.settings, 1002, c.duration);
    Set(c.settings, 1000, GeData(LONG(1)));
    Set(c.settings, 1004, GeData(LONG(10000)));
    Update(c.settings);
  }
  if (c.duration) {
    Set(c.duration, 1000, GeData(0.004));
    Update(c.duration);
  }
  if (mat) {
    Name(mat, "Particle Color Sampling");
    if (BaseShader* sampler = AddSampler(mat, group)) {
      Set(sampler, 3002, GeData(static_cast<BaseList2D*>(colour)));
      Set(sampler, 3016, GeData(t));
      Set(sampler, 3018, GeData(LONG(1)));
      Set(sampler, 3014, GeData(0.5));
      Update(sampler);
    }
  }
  EventAdd();
}

void ThinSheetTree(BaseDocument* doc, BaseObject* group, TolumScene* scene, LONG t) {
  std::vector<iBase*> found;
  CollectVolumeProperties(scene, nullptr, found);
  doc->StartUndo();
  BaseObject* sheet = Make(doc, group, kThinSheet, TRUE);
  BaseObject* volume = !found.empty() && found.front() ? found.front()->GetHostObject() : nullptr;
  if (found.empty()) volume = Make(doc, sheet, kVolumeProperties, FALSE);
  doc->EndUndo();
  if (sheet) {
    Link(sheet, 1000, group);
    Set(sheet, 1012, GeData(t));
    Update(sheet);
    if (volume) {
      Link(volume, 1000, group);
      Set(volume, 1011, GeData(t));
      Set(volume, 1004, GeData(4.0));
      Set(volume, 1003, GeData(LONG(1)));
      Update(volume);
    }
  }
  EventAdd();
}

void WetParticlesTree(BaseDocument* doc, BaseObject* group, LONG t) {
  const LONG passive = t == 0 ? 1 : 0;
  doc->StartUndo();
  BaseObject* converter = Make(doc, group, kParticleConverter, TRUE);
  BaseObject *attribute = nullptr, *count = nullptr;
  BaseMaterial* mat = nullptr;
  if (converter) {
    attribute = Make(doc, converter, kAttributeConstraint, FALSE);
    count = Make(doc, converter, kCountConstraint, FALSE);
    mat = MakeMaterial(doc);
  }
  doc->EndUndo();
  if (converter) {
    Name(converter, "Wet Particles");
    Link(converter, 1000, group);
    Link(converter, 1002, group);
    SetLongs(converter, {{1005, 1}, {1006, 0}, {1001, t}, {1003, passive}});
    if (attribute) {
      AddToList(converter, TLBASE_CONSTRAINTS, attribute);
      Name(attribute, "Only Colliding Particles");
      Update(attribute);
    }
    if (count) {
      AddToList(converter, TLBASE_CONSTRAINTS, count);
      Name(count, "If nearby particle count is lower than..");
      Link(count, 1000, group);
      Set(count, 1100, GeData(LONG(1)));
      Set(count, 1001, GeData(0.55));
      SetLongs(count, {{1004, 16}, {1006, 0}, {1007, 1}, {1003, passive}});
      Update(count);
    }
    Update(converter);
  }
  if (mat) {
    Name(mat, "Wet Particles Sampling");
    if (BaseShader* sampler = AddSampler(mat, group)) {
      Set(sampler, 3016, GeData(passive));
      Set(sampler, 3018, GeData(LONG(0)));
      Set(sampler, 3014, GeData(1.0));
      Update(sampler);
    }
  }
}

void VorticityTree(BaseDocument* doc, BaseObject* group, TolumScene* scene) {
  std::vector<iBase*> solvers;
  CollectSolvers(scene, nullptr, solvers, true);
  iBase* first = solvers.empty() ? nullptr : solvers.front();
  BaseObject* container = first ? first->GetHostObject() : nullptr;
  const bool liquid = first && first->GetTypeId() != kGasSolverType;

  doc->StartUndo();
  const EmitterChain c = MakeEmitterChain(doc, group, kVolumeEmitter);
  BaseObject *turbulence = nullptr, *noise = nullptr, *alignment = nullptr, *advection = nullptr;
  BaseObject *converter = nullptr, *volume = nullptr;
  if (c.emitter) {
    turbulence = Make(doc, c.emitter, kParticleTurbulence, TRUE);
    noise = Make(doc, c.emitter, kNoiseConstraint, FALSE);
    alignment = c.settings ? Make(doc, c.settings, kAlignment, FALSE) : nullptr;
    advection = Make(doc, group, kParticleAdvection, FALSE);
    if (liquid) {
      converter = Make(doc, group, kParticleConverter, TRUE);
      volume = converter ? Make(doc, converter, kVolumeConstraint, FALSE) : nullptr;
    }
  }
  doc->EndUndo();
  if (!c.emitter) return;

  Name(c.emitter, "Voriticity Particles Emitter");
  Link(c.emitter, 1000, group);
  Link(c.emitter, 1003, c.settings);
  if (noise) {
    Name(noise, "Noise Variation");
    AddToList(c.emitter, TLBASE_CONSTRAINTS, noise);
    Set(noise, 1005, GeData(5.0));
    Set(noise, 1010, GeData(0.3));
    Set(noise, 1011, GeData(0.9));
    Update(noise);
  }
  Set(c.emitter, 1001, GeData(LONG(1)));
  if (!solvers.empty()) {
    AddToList(c.emitter, 1006, container);
    if (turbulence && container) {
      AddToList(container, 1008, turbulence);
      Link(turbulence, 1000, group);
    }
  }
  Update(c.emitter);

  if (c.settings) {
    if (c.duration) {
      Name(c.duration, "Emission Duration");
      Link(c.settings, 1002, c.duration);
      Set(c.duration, 1000, GeData(2.0));
      Update(c.duration);
    }
    if (alignment) {
      Name(alignment, "Initial Vorticity Direction");
      Link(c.settings, 1005, alignment);
      Set(alignment, 1000, GeData(LONG(5)));
      Update(alignment);
    }
    Update(c.settings);
  }
  if (advection) {
    Name(advection, "Vorticity Particles Advection");
    Link(advection, 1000, group);
    FillAdvection(advection, {{1014, 1}, {1011, 2}, {1008, 1}});
    Update(advection);
  }
  if (converter) {
    Name(converter, "Kill Particles (outside Liquid)");
    Link(converter, 1000, group);
    Set(converter, 1001, GeData(LONG(1)));
    Set(converter, 1003, GeData(LONG(100)));
    if (volume) {
      AddToList(converter, TLBASE_CONSTRAINTS, volume);
      Name(volume, "Outside Liquid Constraint");
      Link(volume, 1000, container);
      Set(volume, 1100, GeData(LONG(1)));
      Set(volume, 1004, GeData(2.0));
      Update(volume);
    }
    Update(converter);
  }
}

}  // namespace

Bool ParticleTypeKeyHeld() {
  // Each further key is asked only when the one before could be asked; only the first one counts.
  Bool held = FALSE;
  for (LONG key : kTypeKeys) {
    InputState state;
    if (!GetInputState(INPUT_DEVICE_KEYBOARD, key, state)) break;
    if (key == kTypeKeys[0]) held = state.value != 0;
  }
  return held;
}

LONG ChooseParticleType() {
  BaseContainer menu;
  menu.SetString(0, String());
  for (LONG t = 0; t < LONG(std::size(kTypeNames)); ++t)
    menu.SetString(PARTICLETYPE_MENU_FIRST_ID + t, String(kTypeNames[t]));
  return ShowPopupMenu(menu, PARTICLETYPE_MENU_FLAGS) - PARTICLETYPE_MENU_FIRST_ID;
}

Bool BuildParticleGroupTree(BaseDocument* doc, BaseObject* group, TolumScene* scene, LONG button, LONG type) {
  if (!doc || !group) return FALSE;
  switch (button) {
    case TLPGROUP_TREE_ADVECTION: AdvectionTree(doc, group, type); return TRUE;
    case TLPGROUP_TREE_FORCES: ForcesTree(doc, group, scene, type); return TRUE;
    case TLPGROUP_TREE_MESHING: MeshingTree(doc, group, scene, type); return TRUE;
    case TLPGROUP_TREE_VOLUME_EMITTER: VolumeEmitterTree(doc, group, scene, type); return TRUE;
    case TLPGROUP_TREE_MESH_EMITTER: MeshEmitterTree(doc, group, type); return TRUE;
    case TLPGROUP_TREE_THIN_SHEET: ThinSheetTree(doc, group, scene, type); return TRUE;
    case TLPGROUP_TREE_WET_PARTICLES: WetParticlesTree(doc, group, type); return TRUE;
    case TLPGROUP_TREE_VORTICITY_PARTICLES: VorticityTree(doc, group, scene); return TRUE;
    default: return FALSE;
  }
}
