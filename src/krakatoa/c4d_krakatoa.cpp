/*
 * Renders particles as a video post effect and merges the result into the host's picture. Execute
 * routes the host's calls: when the render opens, Open passes the settings to the renderer,
 * gathers the particle sources and renders the whole image into renderer_; when it closes, Close
 * copies that image into the colour buffer and the extra buffers. AllocateBuffers has to run
 * before that, since Close finds its post-effect buffers by the ids stored there. The remaining
 * methods serve the settings: defaults, hiding parameters that do not apply, and a preview picture
 * that is kept until a setting changes. Settings are addressed mostly by bare number, so a number
 * must mean the same in Init, GetDDescription and Open.
 */
#include "krakatoa/c4d_krakatoa.h"

#include <cmath>

#include "channels/gradient_presets.h"
#include "emitters/particle_source_readers.h"
#include "core/scene_queries.h"
#include "geometry/host_lookups.h"
#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/material_preview.h"
#include "host/description.h"
#include "host/gradient.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/threads.h"
#include "host/host_particle_system.h"
#include "host/outside_particles.h"
#include "host/particles.h"
#include "krakatoa/krakatoa_copy_back.h"
#include "krakatoa/krakatoa_preview_material.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"
#include "particles/particle_properties.h"
#include "particles/property_objects.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

constexpr LONG kParticleGroupNode = 1300036;
constexpr LONG kScalarPropertyNode = 1300037;
// Inclusive range of the ids whose change makes SetDParameter mark the preview stale. A setting
// added above 1072 needs the upper bound raised, or the old preview stays on show.
constexpr LONG kFirstSetting = 1000, kLastSetting = 1072;
constexpr LONG kPostEffectBits = 32;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }

// The unchecked cast relies on the type id handed to the lookup. The result can be null, so
// callers test it first.
InExcludeData* ListOf(const BaseContainer& bc, LONG id) {
  return static_cast<InExcludeData*>(bc.GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
}

// A link of the settings as the property it stands for: the scalar slot first, else the vector.
KrakatoaPropertyLink LinkOf(const BaseContainer& bc, LONG id, BaseDocument* doc, const TolumSceneMap& scenes) {
  KrakatoaPropertyLink link;
  BaseList2D* host = bc.GetLink(id, doc);
  if (!host) return link;
  // At most one slot is filled here: the vector is searched only when no scalar was found.
  link.scalar = dynamic_cast<const iProperty*>(scene_walk::FindScalarProperty(scenes, host));
  if (!link.scalar) link.vector = dynamic_cast<const iProperty*>(scene_walk::FindVectorProperty(scenes, host));
  return link;
}

// A missing list and an empty one give the same empty result. Open also uses that emptiness, for
// list 1060, as a switch for the phase shaders.
std::vector<iBase*> ConstraintsOf(const BaseContainer& bc, LONG id, const TolumSceneMap& scenes) {
  std::vector<iBase*> out;
  if (const InExcludeData* list = ListOf(bc, id)) scene_walk::CollectLinkedObjects(scenes, list, out);
  return out;
}

// A copy of a gradient parameter prepared for rendering; null when absent or when it fails.
std::unique_ptr<Gradient> PreparedGradient(const BaseContainer& bc, LONG id, const InitRenderStruct& irs) {
  auto* g = static_cast<Gradient*>(bc.GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
  if (!g) return nullptr;
  // Preparing a copy leaves the gradient in the settings untouched. A copy that was returned needs
  // a FreeRender call before it is destroyed, which Open makes after rendering.
  auto copy = std::make_unique<Gradient>(*g);
  if (!copy->InitRender(&irs)) return nullptr;
  return copy;
}

// Decides whether the gradient controls are shown, since a gradient turns a single number into a
// colour. A missing link counts as not scalar.
bool IsScalarPropertyNode(const BaseList2D* node) { return node && node->GetType() == kScalarPropertyNode; }

// Emits one particle at `p` moving with `v` into the temporary group's type 2 storage.
TolumParticle* EmitCopy(ParticleGroup& group, BaseParticleData& record, const Vector& p, const Vector& v) {
  ParticleFactory* f = group.GetFactory(2);
  if (!f) return nullptr;
  // Only position and velocity are written; the other fields of the record go out as the caller
  // left them. Callers take a null result as the sign to stop with this source.
  record.position = ToVec(p);
  record.velocity = ToVec(v);
  return f->Emit(record, 0);
}

}  // namespace

// The size taken from a particle group wins only when 1055 is on and the candidate is not zero.
// With the defaults (1055 on, 1054 at 10), a candidate of 2.5 gives 2.5 and a candidate of 0 gives
// 10.
double ChosenVoxelSize(const BaseContainer& settings, double voxelCandidate) {
  if (settings.GetBool(1055) && voxelCandidate != 0.0) return voxelCandidate;
  return settings.GetReal(1054);
}

// The order of the tests is the priority when several bits are set: flags 3 give type 2, flags 5
// give type 0, flags 4 give type 1. With none of the three bits, as in 8, the type is 3.
LONG ParticleTypeOfFlags(LONG flags) {
  if (flags & 2) return 2;
  if (flags & 1) return 0;
  if (flags & 4) return 1;
  return 3;
}

// The object owns this bitmap from here to the destructor. The allocation may fail, so the users
// of preview_ test it for null.
C4D_Krakatoa::C4D_Krakatoa() : preview_(BaseBitmap::Alloc()) {}

C4D_Krakatoa::~C4D_Krakatoa() { BaseBitmap::Free(preview_); }

// Stores the defaults in the node's container. Link settings such as 1009, 1014 and 1017 get none,
// as LinkOf answers an unset link with an empty result.
Bool C4D_Krakatoa::Init(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl) return FALSE;
  BaseContainer& bc = *bl->GetDataInstance();
  bc.SetData(1000, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  bc.SetVector(1001, Vector(0.0));
  bc.SetLong(1002, 1);
  bc.SetBool(1003, FALSE);
  bc.SetReal(1004, 0.2);
  bc.SetBool(1005, FALSE);
  bc.SetLong(1006, 4);
  bc.SetLong(1007, 0);
  bc.SetLong(1008, 1);
  bc.SetVector(1010, Vector(1.0));
  InitGradientParameter(bc, 1011, Gradient::MODE_COLOR, 4, Gradient::INTERPOLATION_LINEAR);
  bc.SetReal(1012, 0.0);
  bc.SetReal(1013, 1.0);
  bc.SetReal(1015, 4.0);
  bc.SetReal(1016, -1.0);
  bc.SetReal(1018, 0.5);
  bc.SetReal(1019, -1.0);
  bc.SetLong(1020, 1);
  bc.SetReal(1022, 0.6);
  bc.SetReal(1025, 10.0);
  bc.SetReal(1026, 100.0);
  bc.SetLong(1027, 0);
  bc.SetLong(1028, 1);
  // 1030 to 1033 switch the extra buffers in AllocateBuffers, so a new effect requests none of
  // them.
  for (LONG id : {1029, 1030, 1031, 1032, 1033}) bc.SetBool(id, FALSE);
  bc.SetReal(1035, 1.0);
  bc.SetLong(1036, 0);
  bc.SetVector(1037, Vector(1.0));
  InitGradientParameter(bc, 1038, Gradient::MODE_COLOR, 5, Gradient::INTERPOLATION_LINEAR);
  bc.SetReal(1039, 0.0);
  bc.SetReal(1040, 5000.0);
  InitGradientParameter(bc, 1041, Gradient::MODE_COLOR, 4, Gradient::INTERPOLATION_LINEAR);
  bc.SetReal(1042, 0.0);
  bc.SetReal(1043, 1.0);
  // These are the object lists that limit density, absorption, emission, eccentricity and
  // lighting; empty means no constraint object.
  for (LONG id : {1044, 1045, 1046, 1060, 1072}) bc.SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  bc.SetBool(1047, FALSE);
  bc.SetBool(1048, FALSE);
  bc.SetVector(1049, Vector(1.0));
  bc.SetReal(1050, 8.0);
  bc.SetBool(1051, TRUE);
  bc.SetBool(1052, TRUE);
  bc.SetLong(1053, 0);
  bc.SetReal(1054, 10.0);
  bc.SetBool(1055, TRUE);
  bc.SetReal(1056, 0.0);
  bc.SetLong(1057, 0);
  bc.SetLong(1058, 4);
  bc.SetReal(1059, 1.0);
  bc.SetLong(1061, 40);
  bc.SetReal(1062, 0.0);
  bc.SetBool(1063, TRUE);
  bc.SetReal(1064, 1.0);
  bc.SetVector(1065, Vector(1.0));
  bc.SetReal(1066, 10.0);
  bc.SetReal(1067, 10.0);
  bc.SetReal(1069, 4.0);
  bc.SetReal(1070, -1.0);
  bc.SetReal(1071, 10.0);
  previewStale_ = true;
  return TRUE;
}

Bool C4D_Krakatoa::Message(GeListNode* node, LONG type, void* data) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (bl && type == MSG_DESCRIPTION_VALIDATE && data) {
    BaseContainer& bc = *bl->GetDataInstance();
    SyncInExcludeFlags(ListOf(bc, KRAKATOA_SOURCES), entryFlags_);
    // What a particle of the colour shows through the absorption, once and twice over.
    const Vector a = bc.GetVector(KRAKATOA_COLOR, Vector(1.0)), b = bc.GetVector(KRAKATOA_ABSORPTION, Vector(1.0));
    Vector swatch;
    // Worked per colour component: with colour and absorption both 1 this is exp(-1) * (exp(-1) +
    // exp(-2)) = 0.368 * 0.503 = 0.185.
    for (int k = 0; k < 3; ++k) swatch[k] = std::exp(-b[k]) * (std::exp(-a[k]) + std::exp(-2.0 * a[k]));
    bc.SetVector(KRAKATOA_RESULT_COLOR, swatch);
  }
  if (bl && type == MSG_DESCRIPTION_GETBITMAP) RenderPreviewBitmap(bl, static_cast<DescriptionGetBitmap*>(data));
  // The base class still receives the messages handled above.
  return VideoPostData::Message(node, type, data);
}

// Renders the preview in a throwaway document that holds a clone of this effect and a preview
// material, so the user's document is not touched. A request for another parameter returns at once
// with its bitmap unchanged.
void C4D_Krakatoa::RenderPreviewBitmap(BaseList2D* node, DescriptionGetBitmap* request) {
  constexpr LONG kSide = 120;
  if (!node || !request || !preview_ || request->id.GetDepth() < 1 || request->id[0].id != KRAKATOA_PREVIEW) return;
  // The width test catches a bitmap that was not yet set to the preview size. The request receives
  // a clone because preview_ stays with this object.
  if (!previewStale_ && preview_->GetBw() == kSide) {
    request->bmp = preview_->GetClone();
    return;
  }
  BaseDocument* doc = BaseDocument::Alloc();
  if (!doc) return;
  if (RenderData* rd = doc->GetActiveRenderData()) {
    // A node can belong to only one document, hence the clone. Once inserted it belongs to the
    // temporary document and goes with it.
    if (auto* clone = static_cast<BaseVideoPost*>(node->GetClone(0, nullptr))) {
      rd->InsertVideoPost(clone);
      rd->Message(MSG_UPDATE, nullptr);
    }
  }
  if (BaseMaterial* mat = BaseMaterial::Alloc(ID_KRAKATOA_PREVIEW_MATERIAL)) {
    doc->InsertMaterial(mat);
    // Unlike mat, this second material is not inserted into the document, so it must be freed by
    // hand below.
    if (auto* clone = static_cast<BaseMaterial*>(mat->GetClone(0, nullptr))) {
      if (preview_->GetBw() != kSide) preview_->Init(kSide, kSide, 24, 0);
      C4DLibrary* cache = nullptr;
      if (auto* lib = static_cast<MaterialPreviewLibrary*>(CheckLib(ID_MATERIAL_PREVIEW_LIBRARY, 0, &cache)))
        lib->Render(Filename(), clone, mat, nullptr, preview_, doc, 0.0, 0);
      request->bmp = preview_->GetClone();
      BaseMaterial::Free(clone);
      // Restarts the change count that GetDParameter gives to the preview button.
      dirty_ = 0;
      previewStale_ = false;
    }
  }
  BaseDocument::Free(doc);
}

// Carries the render state over as well as the preview. The buffer ids go with the renderer, so a
// copy made after AllocateBuffers can still look up its buffers in Close.
Bool C4D_Krakatoa::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  auto* d = dynamic_cast<C4D_Krakatoa*>(dest);
  if (!d) return FALSE;
  d->renderer_ = renderer_;
  d->entryFlags_ = entryFlags_;
  d->normalsId_ = normalsId_;
  d->zDepthId_ = zDepthId_;
  d->occludedId_ = occludedId_;
  d->dirty_ = dirty_;
  d->previewStale_ = previewStale_;
  // Copies the pixels and not the pointer: each object frees its own bitmap.
  if (preview_ && d->preview_) preview_->CopyTo(d->preview_);
  return TRUE;
}

Bool C4D_Krakatoa::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  // The recursion lock is set when the description is requested from within itself; going on would
  // loop.
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  // Must come before the hiding, which edits the loaded description.
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer& bc = *bl->GetDataInstance();
  BaseDocument* doc = bl->GetDocument();
  const LONG colourMode = bc.GetLong(KRAKATOA_COLOR_MODE);
  const LONG shader = bc.GetLong(1020);
  const LONG method = bc.GetLong(1053);
  auto hide = [&](LONG id, bool h) { HideDescriptionParameter(description, nullptr, id, h); };
  hide(1009, colourMode != 2);
  // The gradient and its range apply only when the colour comes from a link (mode 2) and that link
  // is a scalar node.
  const bool colourGradient = colourMode == 2 && IsScalarPropertyNode(bc.GetLink(1009, doc));
  for (LONG id : {1011, 1012, 1013}) hide(id, !colourGradient);
  const bool absorptionGradient = IsScalarPropertyNode(bc.GetLink(1034, doc));
  for (LONG id : {1041, 1042, 1043}) hide(id, !absorptionGradient);
  const bool emissionGradient = IsScalarPropertyNode(bc.GetLink(1017, doc));
  hide(1038, !emissionGradient);
  hide(1039, !emissionGradient);
  // Shown for a link of either kind, unlike 1038 and 1039. With a vector property linked, 1040 is
  // visible while the gradient and 1039 are hidden.
  hide(1040, bc.GetLink(1017, doc) == nullptr);
  // Shader modes 1 and 2 use the eccentricity settings and mode 3 the Phong ones, matching the
  // switch in Open. A new mode has to be added in both places.
  hide(1021, shader != 1 && shader != 2);
  hide(1022, shader != 1 && shader != 2);
  for (LONG id : {1023, 1024, 1025, 1026}) hide(id, shader != 3);
  hide(1028, bc.GetLong(1027) != 0);
  hide(1008, bc.GetLong(1007) != 0);
  // Method 0 shows 1007 and hides the voxel size with its automatic choice; the other methods do
  // the reverse.
  hide(1007, method != 0);
  hide(1054, method == 0);
  hide(1055, method == 0);
  flags |= DESCFLAGS_DESC_LOADED;
  return TRUE;
}

Bool C4D_Krakatoa::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) {
  // FALSE leaves the other parameters to the host, which reads them from the container.
  if (id.GetDepth() < 1 || id[0].id != KRAKATOA_PREVIEW) return FALSE;
  // dirty_ goes up with each changed setting, and the new number makes the button ask for a fresh
  // bitmap.
  t_data = GeData(CUSTOMDATATYPE_BITMAPBUTTON, BitmapButtonStruct(node, KRAKATOA_PREVIEW, ULONG(dirty_)));
  flags |= DESCFLAGS_GET_PARAM_GET;
  return TRUE;
}

// Only watches the change. The result is FALSE in each case, so the host goes on to store the
// value itself.
Bool C4D_Krakatoa::SetDParameter(GeListNode* node, const DescID& id, const GeData& t_data, LONG& flags) {
  const LONG first = id[0].id;
  if (first == KRAKATOA_PREVIEW) {
    dirty_ = 0;
  } else if (first >= kFirstSetting && first <= kLastSetting) {
    ++dirty_;
    previewStale_ = true;
  }
  return FALSE;
}

void C4D_Krakatoa::AllocateBuffers(BaseVideoPost* node, RenderCall* render, BaseDocument* doc) {
  // Clears the ids of an earlier render first, so a channel that has since been switched off
  // cannot refer to an old buffer.
  normalsId_ = zDepthId_ = occludedId_ = -1;
  if (!node || !render) return;
  const BaseContainer& bc = *node->GetDataInstance();
  if (bc.GetBool(1030)) normalsId_ = render->AllocateBufferFX(VPBUFFER_POSTEFFECT, String("Normals"), kPostEffectBits, TRUE, 3);
  // The motion buffer is a type of the host's own and needs no stored id; Close fetches it with
  // index 0.
  if (bc.GetBool(1031)) render->AllocateBuffer(VPBUFFER_MOTION, 0, kPostEffectBits, TRUE);
  if (bc.GetBool(1032)) zDepthId_ = render->AllocateBufferFX(VPBUFFER_POSTEFFECT, String("Z-Depth"), kPostEffectBits, TRUE, 1);
  if (bc.GetBool(1033))
    occludedId_ = render->AllocateBufferFX(VPBUFFER_POSTEFFECT, String("Occluded RGBA"), kPostEffectBits, TRUE, 4);
}

// Open renders everything at the start of the render and Close only copies, so both calls must
// reach the same object.
LONG C4D_Krakatoa::Execute(BaseVideoPost* node, VideoPostStruct* vps) {
  if (!node || !vps) return RENDERRESULT_OK;
  if (vps->vp == VIDEOPOSTCALL_RENDER && vps->open) return Open(node, vps);
  if (vps->vp == VIDEOPOSTCALL_RENDER && !vps->open) {
    // After an error or a break nothing is copied. The renderer then keeps its content until the
    // frame sequence closes and resets it.
    if (vps->error != RENDERRESULT_OK || (vps->thread && vps->thread->TestBreak())) return RENDERRESULT_OK;
    return Close(node, vps);
  }
  if (vps->vp == VIDEOPOSTCALL_FRAMESEQUENCE && !vps->open) renderer_.Reset();
  return RENDERRESULT_OK;
}

LONG C4D_Krakatoa::Open(BaseVideoPost* node, VideoPostStruct* vps) {
  const BaseContainer& bc = *node->GetDataInstance();
  RenderCall* render = vps->render;
  BaseDocument* doc = vps->doc;
  const bool replace = bc.GetBool(KRAKATOA_REPLACE);
  // Shared by the early exits and the normal end: with replace on, the host's own rendering is
  // skipped even when there are no particles to draw. The out-of-memory exit does not pass through
  // here.
  auto finish = [&]() {
    if (replace && render) render->SkipRenderProcess();
    return RENDERRESULT_OK;
  };
  // Time from the start of the frame to the end of the current sub-frame. With m = 5 and 25 frames
  // a second, n = 0 gives 1/5 * 1/25 = 0.008 and n = 4 gives 0.04; without sub-frames it is 0.
  const double shutter = vps->m != 0 && vps->fps > 0 ? float((double(vps->n) + 1.0) / vps->m * (1.0 / vps->fps)) : 0.0;
  BaseSceneHook* hookNode = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* hook = hookNode ? dynamic_cast<TolumHook*>(hookNode->GetNodeData()) : nullptr;
  const RayCamera* camera = render ? render->GetRayCamera() : nullptr;
  VolumeData* vd = render ? render->GetVolumeData() : nullptr;
  if (!hook || !camera || !vd) return finish();

  const LONG w = camera->xres, h = camera->yres;
  ULONG bits = 0;
  if (bc.GetBool(1003)) bits |= 0x40;
  if (bc.GetBool(1005)) bits |= 0x20;
  if (bc.GetBool(1052)) bits |= 0x80;
  // The same flag guards the extra copies in Close, so these channels are requested only when the
  // host wants extra buffers.
  if (vps->flags & VIDEOPOSTFLAG_EXTRABUFFERS) {
    if (bc.GetBool(1030)) bits |= 0x04;
    if (bc.GetBool(1031)) bits |= 0x08;
    if (bc.GetBool(1032)) bits |= 0x02;
    if (bc.GetBool(1033)) bits |= 0x10;
  }
  renderer_.ApplyGlobalSettings(bits, bc.GetLong(1053) == 1);
  renderer_.SetBackgroundColor(bc.GetVector(KRAKATOA_BACKGROUND));
  // The frame is the picture without its borders: 800 wide with a border of 100 leaves 600. The
  // offsets are measured from the middle of the full picture, so a centre at 420 gives 20.
  renderer_.SetRenderFrame(w - 2.0 * camera->borderX, h - 2.0 * camera->borderY, camera->pixelRatio,
                           camera->centerX - w * 0.5, camera->centerY - h * 0.5);
  renderer_.SetMatteSettings(bc.GetLong(1002), String());
  renderer_.SetAttenuationFilter(bc.GetLong(1027), bc.GetLong(1028));
  renderer_.SetDrawPointSettings(bc.GetLong(1007), bc.GetLong(1008), bc.GetBool(1048));
  renderer_.SetDensitySettings(bc.GetReal(1015), bc.GetReal(1016), bc.GetReal(1018), bc.GetReal(1019),
                               bc.GetReal(1069), bc.GetReal(1070));
  const InExcludeData* sources = ListOf(bc, KRAKATOA_SOURCES);
  // No sources is not an error. Leaving here is fine for the gradients too, as none has been
  // prepared yet.
  if (!sources || sources->GetObjectCount() == 0) return finish();

  // Copies of other sources live in this group for this call only.
  ParticleGroup temporary(nullptr, nullptr);
  KrakatoaSources found;
  // found.groups may hold a pointer to the temporary group, which must therefore outlive the
  // Render call; the pointers must not be kept after this method.
  GatherParticleSources(bc, doc, vd, hook, vps->fps, temporary, found);

  // These vectors only borrow their objects and lights from the volume data.
  std::vector<const RayObject*> mattes;
  for (LONG i = 0; i < vd->GetObjCount(); ++i)
    if (const RayObject* o = vd->GetObj(i); o && o->type == 3) mattes.push_back(o);
  std::vector<const RayLight*> lights;
  for (LONG i = 0; i < vd->GetLightCount(); ++i)
    if (const RayLight* l = vd->GetLight(i); l && l->on) lights.push_back(l);

  // Has to follow the gathering, because the candidate size comes from the particle groups found
  // there.
  renderer_.SetVoxelSettings(ChosenVoxelSize(bc, found.voxelCandidate), bc.GetLong(1008));
  renderer_.SetCamera(*camera, bc.GetBool(1003), bc.GetReal(1035), bc.GetLong(1006), bc.GetBool(1051),
                      bc.GetReal(1004), bc.GetReal(1050), shutter);
  renderer_.SetMatteMeshes(mattes, shutter);
  renderer_.SetLights(lights);
  renderer_.SetStreamModifiers(bc.GetReal(1056), bc.GetLong(1057), bc.GetLong(1058), bc.GetReal(1059),
                               bc.GetLong(1061), bc.GetReal(1062), bc.GetReal(1064), bc.GetBool(1063));

  InitRenderStruct irs;
  irs.doc = doc;
  irs.vd = vd;
  irs.thread = vps->thread;
  std::unique_ptr<Gradient> colourGradient = PreparedGradient(bc, KRAKATOA_COLOR_GRADIENT, irs);
  std::unique_ptr<Gradient> emissionGradient = PreparedGradient(bc, KRAKATOA_EMISSION_GRADIENT, irs);
  std::unique_ptr<Gradient> absorptionGradient = PreparedGradient(bc, KRAKATOA_ABSORPTION_GRADIENT, irs);
  bool whole = true;
  {
    const TolumSceneMap& scenes = hook->GetScenes();
    KrakatoaChannelSettings s;
    s.density = float(bc.GetReal(1015));
    s.densityNormaliser = float(bc.GetReal(1066));
    s.densityLink = LinkOf(bc, 1014, doc, scenes);
    s.lightingDensity = float(bc.GetReal(1069));
    s.lightingNormaliser = float(bc.GetReal(1071));
    s.lightingLink = LinkOf(bc, 1068, doc, scenes);
    s.absorptionLink = LinkOf(bc, 1034, doc, scenes);
    s.absorptionColor = ToVec(bc.GetVector(1037));
    // The settings borrow the three prepared gradients, so FreeRender may run only after Render
    // has returned.
    s.absorptionGradient = absorptionGradient.get();
    s.absorptionLow = bc.GetReal(1042);
    s.absorptionHigh = bc.GetReal(1043);
    s.emissionColor = ToVec(bc.GetVector(1049));
    s.emissionLink = LinkOf(bc, 1017, doc, scenes);
    s.emissionGradient = emissionGradient.get();
    s.emissionLow = bc.GetReal(1039);
    s.emissionHigh = bc.GetReal(1040);
    s.emissionVectorIsColor = s.emissionLink.vector && s.emissionLink.vector->propertyId == 25;
    s.colorMode = bc.GetLong(KRAKATOA_COLOR_MODE);
    // Read only in mode 2, the mode in which the dialog shows it; a link left over from an earlier
    // choice has no effect otherwise.
    if (s.colorMode == 2) s.colorLink = LinkOf(bc, 1009, doc, scenes);
    s.color = ToVec(bc.GetVector(KRAKATOA_COLOR));
    s.colorGradient = colourGradient.get();
    s.colorLow = bc.GetReal(1012);
    s.colorHigh = bc.GetReal(1013);
    s.shaderIsPhong = bc.GetLong(1020) == 3;
    s.eccentricity = float(bc.GetReal(1022));
    // The fallback equals the default from Init and serves a container that lacks this entry.
    s.eccentricityNormaliser = float(bc.GetReal(1067, 10.0));
    s.eccentricityLink = LinkOf(bc, 1021, doc, scenes);
    // Phong power and level take scalar properties only; a linked vector is dropped here.
    s.specularPowerLink = LinkOf(bc, 1023, doc, scenes).scalar;
    s.specularLevelLink = LinkOf(bc, 1024, doc, scenes).scalar;
    // The constraint lists must be filled before the switch below, which tests the one for the
    // eccentricity.
    s.densityConstraints = ConstraintsOf(bc, 1044, scenes);
    s.lightingConstraints = ConstraintsOf(bc, 1072, scenes);
    s.emissionConstraints = ConstraintsOf(bc, 1046, scenes);
    s.absorptionConstraints = ConstraintsOf(bc, 1045, scenes);
    s.eccentricityConstraints = ConstraintsOf(bc, 1060, scenes);
    switch (bc.GetLong(1020)) {
      case 0: renderer_.SetIsotropicShader(); break;
      // Cases 1 and 2 differ only in the first argument. The last one tells the shader whether
      // constraint objects limit the eccentricity. An unknown mode leaves the renderer's shader as
      // it was.
      case 1: renderer_.SetPhaseShader(true, bc.GetReal(1022), !s.eccentricityConstraints.empty()); break;
      case 2: renderer_.SetPhaseShader(false, bc.GetReal(1022), !s.eccentricityConstraints.empty()); break;
      case 3: renderer_.SetPhongShader(bc.GetReal(1025), bc.GetReal(1026)); break;
      default: break;
    }
    // The two vectors run in parallel: types[i] selects the particles of groups[i].
    whole = renderer_.Render(found.groups, found.types, s, vd);
  }
  // Runs before the result is examined, so the gradients are released after a failed render too.
  for (auto* g : {colourGradient.get(), emissionGradient.get(), absorptionGradient.get()})
    if (g) g->FreeRender();
  // A picture memory cut short is no picture: the render fails rather than showing part of it.
  if (!whole) return RENDERRESULT_OUTOFMEMORY;
  return finish();
}

LONG C4D_Krakatoa::Close(BaseVideoPost* node, VideoPostStruct* vps) {
  const BaseContainer& bc = *node->GetDataInstance();
  RenderCall* render = vps->render;
  LONG left = 0, top = 0, right = 0, bottom = 0;
  if (!render || !render->GetImageRect(&left, &top, &right, &bottom)) return RENDERRESULT_OUTOFMEMORY;
  const RayCamera* camera = render->GetRayCamera();
  // The rectangle includes its right edge, hence the added 1: columns 0 to 799 are 800 pixels.
  const LONG lineWidth = right - left + 1;
  const LONG bx = camera ? camera->borderX : 0, by = camera ? camera->borderY : 0;
  const bool replace = bc.GetBool(KRAKATOA_REPLACE);
  VPBuffer* colour = render->GetBuffer(VPBUFFER_RGBA, 0);
  if (!colour) return RENDERRESULT_OUTOFMEMORY;
  // Binds what the copies have in common, so the colour and the extra channels cover the same
  // rectangle with the same borders and replace mode.
  auto copy = [&](VPBuffer* buffer, LONG kind) {
    return CopyImageToBuffer(camera, buffer, renderer_, left, top, right, bottom, lineWidth, bx, by, kind, replace);
  };
  if (!copy(colour, kKrakatoaColor)) return RENDERRESULT_OUTOFMEMORY;
  if (vps->flags & VIDEOPOSTFLAG_EXTRABUFFERS) {
    // The ids come from AllocateBuffers. The colour buffer is required, but a missing extra buffer
    // is skipped; only a failed copy into an existing one ends the render with an error.
    const std::pair<VPBuffer*, LONG> extras[] = {
        {render->GetBuffer(VPBUFFER_POSTEFFECT, normalsId_), kKrakatoaNormal},
        {render->GetBuffer(VPBUFFER_POSTEFFECT, zDepthId_), kKrakatoaZDepth},
        {render->GetBuffer(VPBUFFER_MOTION, 0), kKrakatoaVelocity},
        {render->GetBuffer(VPBUFFER_POSTEFFECT, occludedId_), kKrakatoaOccludedColor},
    };
    for (const auto& [buffer, kind] : extras)
      if (buffer && !copy(buffer, kind)) return RENDERRESULT_OUTOFMEMORY;
  }
  // Must come last, since the copies read the image from the renderer. The error exits above leave
  // the reset to the end of the frame sequence.
  renderer_.Reset();
  return RENDERRESULT_OK;
}

void C4D_Krakatoa::GatherParticleSources(const BaseContainer& settings, BaseDocument* doc, VolumeData* vd,
                                         TolumHook* hook, LONG fps, ParticleGroup& temporary,
                                         KrakatoaSources& out) const {
  const InExcludeData* list = ListOf(settings, KRAKATOA_SOURCES);
  if (!list) return;
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    auto* o = dynamic_cast<BaseObject*>(list->ObjectFromIndex(doc, i));
    // Skips entries that do not resolve to an object in this document.
    if (!o) continue;
    const LONG flags = list->GetFlags(i);
    // Fresh for each source, so values left from one do not leak into the particles of the next.
    BaseParticleData record;
    if (o->GetType() == kParticleGroupNode && hook) {
      if (auto* g = dynamic_cast<ParticleGroup*>(scene_walk::FindParticleGroup(hook->GetScenes(), o))) {
        // Taken even when the entry's flags are 0 and the group itself is not drawn. The last
        // group with a scene wins: cell sizes 2 and then 5 leave 5.
        if (const TolumScene* scene = g->GetScene()) out.voxelCandidate = scene->GetDomain().cellSize;
        if (flags > 0) {
          // Groups of this plug-in are rendered in place and not copied. Both vectors must grow
          // together to stay in step.
          out.groups.push_back(g);
          out.types.push_back(ParticleTypeOfFlags(flags));
        }
        continue;
      }
    }
    // The readers of the other particle systems check what those hand over; their copies keep
    // host units (the temporary group has no scene).
    if (o->GetType() == Ohostparticlegroup) {
      if (HostParticleSystemPresent) ReadParticlesFromParticleGroupObject(doc, fps, o, 2, temporary, false);
      continue;
    }
    if (o->GetType() == Oparticle) {
      auto* tag = static_cast<ParticleTag*>(o->GetTag(Tparticle));
      if (!tag) continue;
      const Particle* pp = tag->GetParticleR();
      for (LONG k = 0; k < tag->GetParticleCount(); ++k) {
        const Particle& p = pp[k];
        // Both bits must be set; a particle that is alive but hidden is left out, and so is a
        // visible one that is dead.
        if ((p.bits & (PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE)) != (PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE))
          continue;
        TolumParticle* made = EmitCopy(temporary, record, p.off, p.v);
        // Ends this source only; the loop goes on with the next entry.
        if (!made) break;
        // Turns the time into frames: 0.5 at 30 frames a second becomes 15.
        made->SetScalar(p.t * fps, ParticlePropertyId::Age);
      }
      continue;
    }
    const LONG info = o->GetInfo();
    // Tested before the generator and point bits below, because a spline can carry those as well
    // and would then be read as a mesh.
    if (info & OBJECT_ISSPLINE) {
      // The points of the spline's line, not its control points: a Bezier or B-spline passes
      // near them only.
      ReadParticlesFromSplinePoints(doc, nullptr, o, 2, temporary, false);
      continue;
    }
    if (o->GetType() == Ooutsideparticles) {
      ReadParticlesFromExternalSystem(doc, fps, o, 2, temporary, false);
      continue;
    }
    if (info & (OBJECT_GENERATOR | OBJECT_POLYGONOBJECT | OBJECT_POINTOBJECT)) {
      // Uses the points of the object's render form, which also covers generators that have no
      // points of their own. An object without such a form or without points adds nothing. Each
      // point gets the same velocity, the offset of m3.
      const RayObject* ro = FindRenderObject(vd, o);
      if (!ro || ro->pcnt <= 0 || !ro->padr) continue;
      for (LONG k = 0; k < ro->pcnt; ++k)
        if (!EmitCopy(temporary, record, ro->padr[k], ro->m3.off)) break;
    }
  }
  // The copies are appended last as one group, and only if any particle is alive. Type 2 matches
  // the storage that EmitCopy and the readers fill.
  const ParticleFactory* f = temporary.GetFactoryConst(2);
  if (f && f->GetLiveCount(0) > 0) {
    out.groups.push_back(&temporary);
    out.types.push_back(2);
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
