/*
 * Colours a surface point by sampling particles near it. InitRender finds or builds a particle
 * group from the linked source, prepares the gradient, the black-body table and the optional
 * shaders, and builds a neighbour field over the particles. Output then reads a scalar, a vector
 * or the density from that field and maps it to a colour. `prepared_` links the two: until it is
 * set, Output gives white, and FreeRender clears it. The remaining methods serve the parameter
 * dialog, its popups and the preview bar.
 */
#include "rendering/particle_sampler_shader.h"

#include <algorithm>
#include <new>

#include "constraints/constraint_noise.h"
#include "core/frame_failures.h"
#include "core/object_collector.h"
#include "core/scene_queries.h"
#include "emitters/particle_source_readers.h"
#include "geometry/mesh_node.h"
#include "host/bitmap_button.h"
#include "host/description.h"
#include "host/gradient.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "particles/mesh_vertex_particles.h"
#include "particles/points_to_implicit_grid.h"
#include "particles/property_objects.h"
#include "rendering/parameter_previews.h"
#include "rendering/source_link_popup.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

constexpr LONG kParticleGroupNode = 1300036;
constexpr LONG kMeshNode = 1300143;
constexpr LONG kPolygonInfo = 4096;
constexpr LONG kSplineType = 5101;
constexpr LONG kEmitterType = 5109;
constexpr LONG kOutsideSystemType = 1027133;
constexpr LONG kLeafSize = 16;
// Applies only when the container holds no count; Init writes 60 into a new shader.
constexpr LONG kDefaultNeighbours = 25;

LONG IdOf(const DescID& id) { return id.GetDepth() > 0 ? id[0].id : 0; }

// Raises each component to at least 0.001, so (0, 1, 1) becomes (0.001, 1, 1) and no table is
// built from a zero or negative white.
Vec3D<double> White(const BaseContainer& bc) {
  const Vector w = bc.GetVector(PARTICLESAMPLER_WHITE, Vector(1.0));
  return Vec3D<double>(std::max(w.x, 0.001), std::max(w.y, 0.001), std::max(w.z, 0.001));
}

// Asks the document's scene hook for the scene of `op`. Null when the document, the hook or the
// object is missing, so callers have to test it.
TolumScene* SceneAbove(BaseDocument* doc, BaseObject* op) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data && op ? data->FindScene(op) : nullptr;
}

// The property node's engine object of the data kind (1 scalar, 2 vector).
template <class T>
const Property<T>* PropertyOf(TolumScene* scene, BaseList2D* node, LONG kind) {
  // The cast gives null when the object holds the other value type. InitRender relies on this when
  // it tries one node as scalar and as vector.
  if (!scene || !node) return nullptr;
  return dynamic_cast<const Property<T>*>(scene->FindObject(node, kCategoryParticle, kDataBitProperty, kind, kTypeAny));
}

// A linked shader, prepared for this render; anything else linked is no shader and is ignored.
BaseShader* PreparedShader(const BaseContainer& bc, LONG id, const InitRenderStruct& irs) {
  // A shader that comes back has had its InitRender called and must go through FreeShader later.
  // One that fails to prepare gives null, and the render goes on without it.
  auto* sh = dynamic_cast<BaseShader*>(bc.GetLink(id, irs.doc));
  auto* data = sh ? dynamic_cast<ShaderData*>(sh->GetNodeData()) : nullptr;
  if (!data) return nullptr;
  return data->InitRender(sh, irs) == INITRENDERRESULT_OK ? sh : nullptr;
}

// Ends the render preparation but does not delete the shader. Clearing the caller's pointer makes
// a second call do nothing.
void FreeShader(BaseShader*& sh) {
  if (auto* data = sh ? dynamic_cast<ShaderData*>(sh->GetNodeData()) : nullptr) data->FreeRender(sh);
  sh = nullptr;
}

// Gathers what the pressed button may link to and shows it as a popup for that link parameter. The
// source list mixes engine objects in `candidates` with host objects in `hosts`; the property list
// has engine objects only. Without a scene in the document nothing opens.
void OpenPopup(BaseList2D* node, const DescriptionCommand* cmd, LONG button) {
  BaseDocument* doc = node->GetDocument();
  TolumScene* scene = FindFirstSceneInDocument(doc);
  if (!scene) return;
  std::vector<iBase*> candidates;
  std::vector<BaseList2D*> hosts;
  std::vector<LinkMenuEntry> kinds;
  LONG link = PARTICLESAMPLER_PROPERTY;
  if (button == PARTICLESAMPLER_SOURCE_BUTTON) {
    link = PARTICLESAMPLER_SOURCE;
    CollectParticleGroups(scene, nullptr, candidates);
    CollectMeshesAndMultiMeshes(scene, nullptr, candidates, true, false);
    std::vector<BaseObject*> objects;
    CollectObjectsByInfoMask(doc, objects, kPolygonInfo, nullptr);
    for (LONG type : {LONG(Opolygon), kSplineType, kEmitterType, kOutsideSystemType})
      CollectObjectsOfTypeBelow(doc, objects, type, nullptr);
    hosts.assign(objects.begin(), objects.end());
    kinds = {{kParticleGroupNode, "Particle Group"},
             {kMeshNode, "Mesh"},
             {kEmitterType, "C4D Particles"},
             {kOutsideSystemType, "X-Particles"}};
  } else {
    BuildParticlePropertyPopup(scene, candidates, kinds);
  }
  ShowSourceLinkPopup(FromNodeGroup(cmd), candidates, hosts, node, node->GetDataInstance(), link, kinds);
}

}  // namespace

C4D_ParticleSampler_Shader::C4D_ParticleSampler_Shader() = default;

// `gradient_` is a raw pointer, so Release has to run here too in case the shader goes away
// without FreeRender.
C4D_ParticleSampler_Shader::~C4D_ParticleSampler_Shader() {
  Release();
  table_.Clear();
}

// Writes the defaults of a new shader. Most reads elsewhere pass a fallback of their own, and some
// differ from these, such as the neighbour count and the weighted switch.
Bool C4D_ParticleSampler_Shader::Init(GeListNode* node) {
  auto* bl = static_cast<BaseList2D*>(node);
  if (!bl) return FALSE;
  BaseContainer& bc = *bl->GetDataInstance();
  bc.SetLink(PARTICLESAMPLER_SOURCE, nullptr);
  InitGradientParameter(bc, PARTICLESAMPLER_GRADIENT, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
  bc.SetLink(PARTICLESAMPLER_PROPERTY, nullptr);
  bc.SetReal(PARTICLESAMPLER_MINIMUM, 0.0);
  bc.SetReal(PARTICLESAMPLER_MAXIMUM, 1.0);
  bc.SetReal(PARTICLESAMPLER_CLAMP_LOW, 0.0);
  bc.SetReal(PARTICLESAMPLER_CLAMP_HIGH, 1.0);
  bc.SetReal(PARTICLESAMPLER_UNUSED, 0.0);
  bc.SetLong(PARTICLESAMPLER_COLOR_MODE, 0);
  bc.SetLong(PARTICLESAMPLER_COLOR_SYSTEM, 4);
  bc.SetVector(PARTICLESAMPLER_WHITE, Vector(1.0));
  bc.SetReal(PARTICLESAMPLER_TEMPERATURE_SCALE, 1.0);
  bc.SetReal(PARTICLESAMPLER_PREVIEW_RANGE, 1.0);
  bc.SetReal(PARTICLESAMPLER_RADIUS, 1.0);
  bc.SetBool(PARTICLESAMPLER_WEIGHTED, TRUE);
  bc.SetLong(PARTICLESAMPLER_NEIGHBOURS, 60);
  bc.SetBool(PARTICLESAMPLER_VECTOR_AS_COLOR, FALSE);
  bc.SetLong(PARTICLESAMPLER_MINIMUM_NEIGHBOURS, 1);
  bc.SetReal(PARTICLESAMPLER_OFFSET, 0.1);
  bc.SetLink(PARTICLESAMPLER_OFFSET_SHADER, nullptr);
  bc.SetLink(PARTICLESAMPLER_UV_SHADER, nullptr);
  bc.SetBool(PARTICLESAMPLER_PREVIEW_GAMMA, TRUE);
  bc.SetBool(PARTICLESAMPLER_PREVIEW_ADAPT, FALSE);
  bc.SetBool(PARTICLESAMPLER_MESH_PARTICLES, FALSE);
  return TRUE;
}

// Handles the two popup buttons and the request for the preview picture; other messages pass with
// TRUE.
Bool C4D_ParticleSampler_Shader::Message(GeListNode* node, LONG type, void* data) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !data) return TRUE;
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    const LONG button = PressedButton(cmd);
    if (button == PARTICLESAMPLER_SOURCE_BUTTON || button == PARTICLESAMPLER_PROPERTY_BUTTON)
      OpenPopup(bl, cmd, button);
  } else if (type == MSG_DESCRIPTION_GETBITMAP) {
    auto* request = static_cast<DescriptionGetBitmap*>(data);
    if (IdOf(request->id) == PARTICLESAMPLER_BLACKBODY_PREVIEW) {
      const BaseContainer& bc = *bl->GetDataInstance();
      BlackbodyPreviewSettings s;
      s.white = White(bc);
      // The gamma and adapt switches change this bar only. InitRender builds the render's table
      // with both on.
      s.gamma = bc.GetBool(PARTICLESAMPLER_PREVIEW_GAMMA, TRUE);
      s.adapt = bc.GetBool(PARTICLESAMPLER_PREVIEW_ADAPT, FALSE);
      s.colorSystem = bc.GetLong(PARTICLESAMPLER_COLOR_SYSTEM, 4);
      s.temperatureScale = bc.GetReal(PARTICLESAMPLER_TEMPERATURE_SCALE, 1.0);
      s.rangeScale = bc.GetReal(PARTICLESAMPLER_PREVIEW_RANGE, 1.0);
      // The request is touched only when a bitmap was made, and the bitmap then goes to the host.
      if (BaseBitmap* bmp = DrawBlackbodyPreview(200, 25, s)) request->bmp = bmp;
    }
  }
  return TRUE;
}

Bool C4D_ParticleSampler_Shader::CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG, AliasTrans*) {
  auto* d = dynamic_cast<C4D_ParticleSampler_Shader*>(dest);
  if (!d) return FALSE;
  d->table_ = table_;
  d->previewDirty_ = previewDirty_;
  d->colourMode_ = colourMode_;
  d->minimum_ = minimum_;
  d->maximum_ = maximum_;
  d->minimum2_ = minimum2_;
  d->maximum2_ = maximum2_;
  d->clampLow_ = clampLow_;
  d->clampHigh_ = clampHigh_;
  d->radius_ = radius_;
  d->radius2_ = radius2_;
  d->radius3_ = radius3_;
  d->unused_ = unused_;
  d->particleType_ = particleType_;
  d->vectorAsColour_ = vectorAsColour_;
  d->placementScale_ = placementScale_;
  // The copy samples the same particles; a gradient copy of its own keeps both free to let go.
  d->group_ = group_ == &ownGroup_ ? nullptr : group_;
  d->scalar_ = scalar_;
  d->vector_ = vector_;
  // Filled only when empty, so a gradient the destination already holds is not overwritten and
  // lost.
  if (gradient_ && !d->gradient_) d->gradient_ = static_cast<Gradient*>(gradient_->Clone());
  if (field_ && !d->field_) {
    d->field_.reset(new (std::nothrow) Inplace_ParticleProperty_sph(*field_));
    // The copy then draws nothing: the render is not what was asked.
    if (!d->field_) NoteMemoryRanOut("a particle sampler's field", std::int64_t(sizeof(Inplace_ParticleProperty_sph)));
  }
  // A source that samples its own group passes on no group, so its copy stays unprepared and gives
  // white until its own InitRender.
  d->prepared_ = prepared_ && d->gradient_ && d->field_ && d->group_;
  return TRUE;
}

Bool C4D_ParticleSampler_Shader::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer& bc = *bl->GetDataInstance();
  BaseDocument* doc = bl->GetDocument();
  auto* property = dynamic_cast<BaseObject*>(bc.GetLink(PARTICLESAMPLER_PROPERTY, doc));
  TolumScene* scene = property ? FindSceneOfObject(property, doc) : nullptr;
  const bool scalar = PropertyOf<double>(scene, property, kDataBitScalar) != nullptr;
  // A scalar cannot be shown as a colour, so the switch disappears. Without a scene the kind is
  // unknown and the parameter is left alone.
  if (scene) HideDescriptionParameter(description, nullptr, PARTICLESAMPLER_VECTOR_AS_COLOR, scalar);
  const bool asColour = bc.GetBool(PARTICLESAMPLER_VECTOR_AS_COLOR, FALSE);
  const bool blackbody = bc.GetLong(PARTICLESAMPLER_COLOR_MODE) == PARTICLESAMPLER_COLOR_MODE_BLACKBODY;
  for (LONG id : {PARTICLESAMPLER_BLACKBODY_PREVIEW, PARTICLESAMPLER_COLOR_SYSTEM, PARTICLESAMPLER_WHITE,
                  PARTICLESAMPLER_TEMPERATURE_SCALE, PARTICLESAMPLER_PREVIEW_RANGE, PARTICLESAMPLER_PREVIEW_GAMMA,
                  PARTICLESAMPLER_PREVIEW_ADAPT})
    HideDescriptionParameter(description, nullptr, id, asColour || !blackbody);
  // Output returns a vector shown as colour before it reaches the range and the gradient. A scalar
  // ignores that switch, so these stay visible for it.
  for (LONG id : {PARTICLESAMPLER_MAXIMUM, PARTICLESAMPLER_MINIMUM, PARTICLESAMPLER_GRADIENT})
    HideDescriptionParameter(description, nullptr, id, asColour && !scalar);
  flags |= DESCFLAGS_DESC_LOADED;
  return hostimpl::DefaultGetDDescription(bl->GetType(), description, flags);
}

// Supplies the preview button with `previewDirty_` as its dirty count; a changed count makes the
// host ask for the picture again.
Bool C4D_ParticleSampler_Shader::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) {
  if (IdOf(id) != PARTICLESAMPLER_BLACKBODY_PREVIEW) return FALSE;
  t_data = GeData(CUSTOMDATATYPE_BITMAPBUTTON,
                  BitmapButtonStruct(node, PARTICLESAMPLER_BLACKBODY_PREVIEW, previewDirty_));
  flags |= DESCFLAGS_GET_PARAM_GET;
  return TRUE;
}

Bool C4D_ParticleSampler_Shader::SetDParameter(GeListNode*, const DescID& id, const GeData&, LONG& flags) {
  const LONG p = IdOf(id);
  if (p == PARTICLESAMPLER_BLACKBODY_PREVIEW) {
    previewDirty_ = 0;
    flags |= DESCFLAGS_SET_PARAM_SET;
    return TRUE;
  }
  // Relies on the ids from colour system to preview range being consecutive: an id placed between
  // them would count as a preview change too.
  if ((p >= PARTICLESAMPLER_COLOR_SYSTEM && p <= PARTICLESAMPLER_PREVIEW_RANGE) || p == PARTICLESAMPLER_PREVIEW_GAMMA ||
      p == PARTICLESAMPLER_PREVIEW_ADAPT)
    ++previewDirty_;
  // The flag is left unset on this path, so storing the value remains the host's work.
  return FALSE;
}

// Undoes what InitRender set up and can run repeatedly, since each pointer is cleared. The group
// and the two properties may belong to the scene, so they are forgotten, not deleted. It leaves
// `prepared_` alone; FreeRender and InitRender clear that first.
void C4D_ParticleSampler_Shader::Release() {
  if (gradient_) gradient_->FreeRender();
  delete gradient_;
  gradient_ = nullptr;
  FreeShader(offsetShader_);
  FreeShader(uvShader_);
  ownGroup_.FreeData(true);
  group_ = nullptr;
  scalar_ = nullptr;
  vector_ = nullptr;
  field_.reset();
}

// Builds the neighbour field over the first cell of the chosen particle type. It needs `group_`
// and `particleType_` to be set and returns false when there is no live particle, which leaves the
// shader unprepared.
bool C4D_ParticleSampler_Shader::CreateParticleField(const BaseContainer& bc, LONG threads) {
  const ParticleFactory* factory = group_ ? group_->GetFactoryConst(particleType_) : nullptr;
  if (!factory || factory->GetCellCount() == 0) return false;
  const std::int32_t live = factory->GetFirstCellCount();
  if (live <= 0) return false;
  field_.reset(new (std::nothrow) Inplace_ParticleProperty_sph(
      factory, nullptr, live, 0, kLeafSize, threads, bc.GetLong(PARTICLESAMPLER_NEIGHBOURS, kDefaultNeighbours),
      ParticlePropertyId::Position));
  if (!field_) {
    NoteMemoryRanOut("a particle sampler's field", std::int64_t(sizeof(Inplace_ParticleProperty_sph)));
    return false;
  }
  field_->radiusScale = 1.0;
  field_->minimumNeighbours = bc.GetLong(PARTICLESAMPLER_MINIMUM_NEIGHBOURS, 1);
  field_->highThreshold = 1.05;
  field_->weightedSampling = bc.GetBool(PARTICLESAMPLER_WEIGHTED, FALSE) ? 1 : 0;
  field_->kernel = nullptr;
  return true;
}

LONG C4D_ParticleSampler_Shader::InitRender(BaseShader* sh, const InitRenderStruct& irs) {
  prepared_ = false;
  // Drops the state of an earlier render, so two calls without a FreeRender between them do not
  // leak the gradient.
  Release();
  if (!sh) return INITRENDERRESULT_OK;
  const BaseContainer& bc = *sh->GetDataInstance();
  BaseDocument* doc = irs.doc;
  auto* source = dynamic_cast<BaseObject*>(bc.GetLink(PARTICLESAMPLER_SOURCE, doc));
  BaseList2D* propertyNode = bc.GetLink(PARTICLESAMPLER_PROPERTY, doc);
  // A missing source is no error: the render starts and the shader stays white. The preview render
  // below is treated alike.
  if (!source) return INITRENDERRESULT_OK;
  TolumScene* scene = SceneAbove(doc, source);
  if (!irs.vd || (irs.flags & INITRENDERFLAG_PREVIEWRENDER)) return INITRENDERRESULT_OK;
  particleType_ = bc.GetLong(PARTICLESAMPLER_PARTICLE_TYPE, 0);
  meshParticles_ = false;

  // The scene is bound before the fill because the fill functions pass the group's scene on when
  // they store properties. The tree and value range are refreshed afterwards, so that they take in
  // the new particles.
  auto fillOwnGroup = [&](TolumScene* s, auto fill) {
    ownGroup_.BindScene(nullptr, s);
    fill();
    ownGroup_.MarkNeighbourTreeDirty(particleType_);
    ownGroup_.UpdateValueRange();
    group_ = &ownGroup_;
  };
  const LONG type = source->GetType();
  // The property is looked up for these two node types only. Other sources leave both pointers
  // null, and Output falls back to the density.
  if (type == kParticleGroupNode || type == kMeshNode) {
    if (!scene) return INITRENDERRESULT_OK;
    scalar_ = PropertyOf<double>(scene, propertyNode, kDataBitScalar);
    vector_ = PropertyOf<Vec3D<double>>(scene, propertyNode, kDataBitVector);
    if (type == kParticleGroupNode) {
      // This group belongs to the scene and is sampled in place, without a copy.
      group_ = dynamic_cast<ParticleGroup*>(
          scene->FindObject(source, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
      if (!group_) return INITRENDERRESULT_OUTOFMEMORY;
    } else {
      iBase* found = FindMeshOrMultiMesh(scene, source, false);
      if (!found) return INITRENDERRESULT_OUTOFMEMORY;
      // Chooses the particles kept by the mesh's node instead of its vertices. It also changes the
      // cell size used for the radius and turns off the placement scale in Output.
      meshParticles_ = bc.GetBool(PARTICLESAMPLER_MESH_PARTICLES, FALSE);
      if (meshParticles_) {
        auto* node = dynamic_cast<C4D_TolumNode*>(source->GetNodeData());
        if (!node) return INITRENDERRESULT_OUTOFMEMORY;
        group_ = &node->particles;
      } else {
        fillOwnGroup(scene, [&] {
          const auto* mesh = dynamic_cast<const Mesh*>(found);
          // Anything found that is not a Mesh adds no vertices, and the empty group later leaves
          // the shader white.
          if (!mesh) return;
          if (scalar_)
            MeshVerticesToParticlesScalar(mesh->GetMesh(), ownGroup_, particleType_, *scalar_);
          else if (vector_)
            AddMeshVerticesAsParticles(mesh->GetMesh(), ownGroup_, particleType_, vector_->propertyId,
                                       vector_->GetOwner());
          else
            AddMeshVerticesAsParticles(mesh->GetMesh(), ownGroup_, particleType_, ParticlePropertyId::Position,
                                       nullptr);
        });
      }
    }
  } else {
    // A source from outside may lie under no scene, so the document's first one lends its domain.
    if (!scene) scene = FindFirstSceneInDocument(doc);
    if (!scene) return INITRENDERRESULT_OUTOFMEMORY;
    fillOwnGroup(scene, [&] {
      ReadParticlesFromSource(doc, doc ? double(doc->GetFps()) : 30.0, source, particleType_, ownGroup_, true,
                              irs.thread);
    });
  }

  const auto* g =
      static_cast<const Gradient*>(bc.GetCustomDataType(PARTICLESAMPLER_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  // The container is const and keeps its gradient; the clone is prepared here and deleted by
  // Release.
  gradient_ = g ? static_cast<Gradient*>(g->Clone()) : nullptr;
  if (!gradient_ || !gradient_->InitRender(&irs)) {
    Release();
    return INITRENDERRESULT_OUTOFMEMORY;
  }
  table_.minimum = kTemperatureOffset;
  table_.maximum = kTemperatureSpan;
  table_.step = 5.0;
  table_.Build(bc.GetReal(PARTICLESAMPLER_TEMPERATURE_SCALE, 1.0), White(bc),
               bc.GetLong(PARTICLESAMPLER_COLOR_SYSTEM, 4), true, true);

  clampLow_ = bc.GetReal(PARTICLESAMPLER_CLAMP_LOW, 0.0);
  clampHigh_ = bc.GetReal(PARTICLESAMPLER_CLAMP_HIGH, 1.0);
  minimum_ = bc.GetReal(PARTICLESAMPLER_MINIMUM, 0.0);
  maximum_ = bc.GetReal(PARTICLESAMPLER_MAXIMUM, 1.0);
  // Output compares a vector's squared length with these and needs no root: bounds 1 and 3 become
  // 1 and 9, and the vector (2, 0, 0) enters as 4.
  minimum2_ = minimum_ * minimum_;
  maximum2_ = maximum_ * maximum_;
  unused_ = bc.GetReal(PARTICLESAMPLER_UNUSED, 0.0);
  colourMode_ = bc.GetLong(PARTICLESAMPLER_COLOR_MODE, 0);
  const GridSpace* domain = scene ? &scene->GetDomain() : nullptr;
  // The radius parameter counts cells: 1.5 with a cell size of 2 gives a radius of 3. Without a
  // domain it is taken as it stands.
  const double cell = !domain ? 1.0 : (meshParticles_ ? domain->spacing.x : double(domain->cellSize));
  radius_ = bc.GetReal(PARTICLESAMPLER_RADIUS, 1.0) * cell;
  radius2_ = radius_ * radius_;
  radius3_ = radius2_ * radius_;
  placementScale_ = domain ? domain->extentOverSize : Vec3D<double>(1.0, 1.0, 1.0);
  vectorAsColour_ = bc.GetBool(PARTICLESAMPLER_VECTOR_AS_COLOR, FALSE);
  offset_ = bc.GetReal(PARTICLESAMPLER_OFFSET, 0.1);
  offsetShader_ = PreparedShader(bc, PARTICLESAMPLER_OFFSET_SHADER, irs);
  uvShader_ = PreparedShader(bc, PARTICLESAMPLER_UV_SHADER, irs);

  if (CreateParticleField(bc, irs.vd->GetCPUCount())) {
    // The particles stay as they are for the render: samples read a copy of the property.
    if (scalar_) field_->CacheScalar(*scalar_);
    else if (vector_) field_->CacheVector(*vector_);
    // Set last, once all that Output reads is in place. If no field could be built, the call still
    // reports OK.
    prepared_ = true;
  }
  return INITRENDERRESULT_OK;
}

// Clears the flag before the data goes, so a later Output returns white instead of using freed
// pointers.
void C4D_ParticleSampler_Shader::FreeRender(BaseShader*) {
  prepared_ = false;
  Release();
}

// Moves the point along the normal, samples the field there and turns the value into `t` for the
// gradient and `x` for the black-body table. Shaders without a prepared field give white.
Vector C4D_ParticleSampler_Shader::Output(BaseShader*, ChannelData* cd) {
  if (!prepared_ || !cd || !cd->vd) return Vector(1.0);
  const VolumeData& vd = *cd->vd;
  double o = offset_;
  if (offsetShader_) o *= offsetShader_->Sample(cd).x;
  Vector at = vd.p + cd->n * o;
  Vec3D<double> p(at.x, at.y, at.z);
  if (!meshParticles_) p = Vec3D<double>(p.x * placementScale_.x, p.y * placementScale_.y, p.z * placementScale_.z);
  // The field was built for GetCPUCount() threads, the range this index comes from.
  const std::int32_t slot = vd.GetCurrentCPU();

  // Limits each component on its own, and each coloured result leaves through it.
  auto clamped = [this](Vector c) {
    for (int k = 0; k < 3; ++k) c[k] = c[k] < clampLow_ ? clampLow_ : (c[k] > clampHigh_ ? clampHigh_ : c[k]);
    return c;
  };
  double t = 0.0, x = 0.0;
  if (scalar_) {
    const double v = field_->SampleScalar(p, *scalar_, radius_, slot);
    t = LinearRamp(v, maximum_, minimum_);
    // A temperature goes to the black-body table as sampled, other scalars as their place in the
    // minimum-maximum range.
    x = scalar_->propertyId == ParticlePropertyId::Temperature ? v : t;
  } else if (vector_) {
    Vec3D<double> v;
    field_->SampleVector(v, p, *vector_, radius_, slot);
    if (vector_->propertyId == ParticlePropertyId::UV && uvShader_) {
      // Sampling through a copy leaves the caller's channel data unchanged while the particle's UV
      // replaces the coordinates.
      ChannelData uv = *cd;
      uv.p = Vector(v.x, v.y, v.z);
      return clamped(uvShader_->Sample(&uv));
    }
    if (vectorAsColour_) return clamped(Vector(v.x, v.y, v.z));
    t = LinearRamp(v.x * v.x + v.y * v.y + v.z * v.z, maximum2_, minimum2_);
    x = t;
  } else {
    const double d = field_->SampleDensity(p, radius_, slot);
    t = LinearRamp(d, maximum_, minimum_);
    x = d;
  }
  // Only the gradient position is limited to 0 to 1; `x` was taken before and may lie outside.
  t = std::clamp(t, 0.0, 1.0);
  Vector c = gradient_->CalcGradientPixel(t);
  if (colourMode_ == PARTICLESAMPLER_COLOR_MODE_BLACKBODY) {
    const Vec3D<double> b = table_.Lookup(kTemperatureSpan * x + kTemperatureOffset);
    // The black-body colour tints the gradient rather than replacing it, so a white gradient shows
    // it unchanged.
    c = Vector(c.x * b.x, c.y * b.y, c.z * b.z);
  }
  return clamped(c);
}
