// The material's parameter page: visibility and enabling rules, the two preview images, the preset
// and link buttons, and the consistency rules after an edit.
#include <cmath>

#include "constraints/noise_preview.h"
#include "core/scene_queries.h"
#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/c4d_noise.h"
#include "host/description.h"
#include "host/gradient.h"
#include "host/messages.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "rendering/gas_material.h"
#include "rendering/parameter_previews.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

enum : LONG {
  kNoisePreview = 2300,
  kFirePreview = 2601,
  kFireColourMode = 2600,
  kPhase = 2353,
  kFireLightMode = 2753,
  kNoiseType = 2305,
  kNoiseSeed = 2304,
};

// The host's event that rebuilds the preset drop-down after a delete ('edmv').
constexpr LONG kRebuildDescriptionEvent = 0x65646D76;

// Ids of the kinds the link buttons may create.
constexpr LONG kTemperatureChannel = 1300112;
constexpr LONG kScalarChannel = 1300027;
constexpr LONG kFireChannel = 1300029;
constexpr LONG kFuelChannel = 1300028;
constexpr LONG kFluidSolver = 1300002;
// Engine type of the solvers that cannot carry the lookups.
constexpr int kExcludedSolverType = 43;

// Rules look at the first level of the id alone, so a sub-channel of a parameter is treated like
// its parent. An empty id gives 0, which matches no rule on this page.
LONG IdOf(const DescID& id) { return id.GetDepth() > 0 ? id[0].id : 0; }

BaseContainer* DataOf(GeListNode* node) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  return bl ? bl->GetDataInstance() : nullptr;
}

// A link counts as set only if it resolves in the node's own document, so a material outside a
// document is looked up with a null document.
bool Linked(const BaseContainer& bc, LONG id, GeListNode* node) {
  return bc.GetLink(id, node ? node->GetDocument() : nullptr) != nullptr;
}

// Has the signature of the other collectors so that it can stand in a LinkRows entry; the list
// argument is ignored. It appends to out without clearing it, because Command runs several
// collectors into one list.
void CollectLookupSolvers(TolumScene* scene, const InExcludeData*, std::vector<iBase*>& out) {
  std::vector<iBase*> all;
  CollectSolvers(scene, nullptr, all, true);
  for (iBase* s : all)
    if (s && s->GetTypeId() != kExcludedSolverType) out.push_back(s);
}

// Each row holds the button id, the link parameter it fills, the collectors that gather candidates
// and the kinds the menu may create. Button 3003, for example, fills link 2200 with a scalar
// channel. The table is built on the first call and shared by later ones, so treat it as constant.
const std::vector<LinkButtonRow>& LinkRows() {
  static const std::vector<LinkButtonRow> rows = {
      {3000, 2551, {CollectScalarChannels},
       {{kTemperatureChannel, ""}, {kScalarChannel, ""}, {kFireChannel, ""}, {kFuelChannel, ""}}},
      {3001, 2552, {CollectScalarGridChannels, CollectFireChannels}, {{kScalarChannel, ""}, {kFireChannel, ""}}},
      {3002, 2203, {CollectLookupSolvers}, {{kFluidSolver, ""}}},
      {3003, 2200, {CollectScalarChannels},
       {{kScalarChannel, ""}, {kFireChannel, ""}, {kFuelChannel, ""}, {kTemperatureChannel, ""}}},
      {3004, 2555, {CollectLookupSolvers}, {{kFluidSolver, ""}}},
  };
  return rows;
}

}  // namespace

// Loads the registered description first, since the hiding and the noise menu below work on its
// entries. Under the recursion lock it returns before anything is loaded or changed.
Bool C4D_GasRenderer_Material::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer& bc = *bl->GetDataInstance();
  if (BaseContainer* types = description->GetParameterI(DescID(kNoiseType))) {
    LONG count = 0;
    const NoiseTypeEntry* menu = C4DNoise::GetTypeMenu(&count);
    BaseContainer cycle;
    // The entries are keyed by noise type, not by menu position, so the value stored in 2305 can
    // go to the noise code unchanged.
    for (LONG i = 0; i < count; ++i) cycle.SetString(menu[i].type, String(menu[i].name));
    types->SetContainer(DESC_CYCLE, cycle);
  }
  const LONG fireMode = bc.GetLong(kFireColourMode);
  // Phase 0 hides both 2354 and 2356, phase 7 shows both, and the other phases show 2354 alone.
  HideDescriptionParameter(description, nullptr, 2354, bc.GetLong(kPhase) == 0);
  HideDescriptionParameter(description, nullptr, 2356, bc.GetLong(kPhase) != 7);
  // Mode 0 hides 2602 and mode 1 hides the group in the loop below. Any other mode, such as 2,
  // leaves both visible.
  HideDescriptionParameter(description, nullptr, 2602, fireMode == 0);
  for (LONG id : {2601, 2603, 2604, 2605, 2606, 2607, 2608})
    HideDescriptionParameter(description, nullptr, id, fireMode == 1);
  HideDescriptionParameter(description, nullptr, 2754, bc.GetLong(kFireLightMode) == 0);
  ListPresetFiles(*presets_, description, nullptr);
  flags |= DESCFLAGS_DESC_LOADED;
  return TRUE;
}

// Ids with a condition of their own are answered in the switch; the ranges after it cover those
// that follow a single switch. An id that neither names stays enabled, so a new parameter needs a
// rule here only if it depends on something.
Bool C4D_GasRenderer_Material::GetDEnabling(GeListNode* node, const DescID& id, const GeData&, LONG,
                                            const BaseContainer*) {
  const BaseContainer* data = DataOf(node);
  if (!data) return TRUE;
  const BaseContainer& bc = *data;
  const LONG p = IdOf(id);
  const bool ms = bc.GetBool(2400);
  switch (p) {
    case 2202: return Linked(bc, 2203, node);
    case 2254: return bc.GetLong(2253) > 0;
    // 2405, 2407 and 2409 need 2400 on and their own override off. With 2400 and 2412 both on,
    // 2405 is greyed out while 2406 stays editable. The range test below leaves these three out
    // for that reason.
    case 2405: return ms && !bc.GetBool(2412);
    case 2407: return ms && !bc.GetBool(2414);
    case 2409: return ms && !bc.GetBool(2413);
    case 2458: return bc.GetLong(2457) > 0;
    case 2462: return !bc.GetBool(2464);
    case 2553: return Linked(bc, 2555, node);
    case 2556: return Linked(bc, 2551, node) && Linked(bc, 2552, node);
    case 2653: return bc.GetLong(2652) > 0;
    case 2703: return bc.GetLong(2702) > 0;
    default: break;
  }
  if ((p >= 2401 && p <= 2404) || p == 2406 || p == 2408 || (p >= 2410 && p <= 2420)) return ms;
  if (p >= 2502 && p <= 2506) return bc.GetBool(2501);
  if (p == 2507 || p == 2508) return bc.GetBool(2500);
  return TRUE;
}

// Answers for the two image buttons only. FALSE for other ids leaves the host to read the value
// from the container.
Bool C4D_GasRenderer_Material::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) {
  const LONG p = IdOf(id);
  if (p != kNoisePreview && p != kFirePreview) return FALSE;
  // The counter travels inside the button's value, so a changed count marks the image as stale and
  // an unchanged one lets the button keep it.
  t_data = GeData(CUSTOMDATATYPE_BITMAPBUTTON,
                  BitmapButtonStruct(node, p, p == kNoisePreview ? noiseDirty_ : fireDirty_));
  flags |= DESCFLAGS_GET_PARAM_GET;
  return TRUE;
}

// Counts edits that affect an image and returns FALSE so that the host still stores the value.
// Setting 2305 raises the noise counter, 2606 the fire counter, and 2602 neither, as it lies
// outside both ranges. Setting an image button resets its counter and returns TRUE, so nothing is
// stored for it.
Bool C4D_GasRenderer_Material::SetDParameter(GeListNode*, const DescID& id, const GeData&, LONG& flags) {
  const LONG p = IdOf(id);
  if (p == kFirePreview || p == kNoisePreview) {
    (p == kFirePreview ? fireDirty_ : noiseDirty_) = 0;
    flags |= DESCFLAGS_SET_PARAM_SET;
    return TRUE;
  }
  if (p >= 2603 && p <= 2608) ++fireDirty_;
  if (p >= 2301 && p <= 2348) ++noiseDirty_;
  return FALSE;
}

// The preview code sees every message first, and once it reports one as handled its answer is
// final. Otherwise the result is TRUE, even when Command found nothing to do.
Bool C4D_GasRenderer_Material::Message(GeListNode* node, LONG type, void* data) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  Bool handled = FALSE;
  const Bool answer = PreviewMessage(bl, type, data, handled);
  if (handled) return answer;
  switch (type) {
    case MSG_UPDATE:
      ++changeCounter_;
      break;
    case MSG_DESCRIPTION_COMMAND:
      Command(bl, static_cast<const DescriptionCommand*>(data));
      break;
    case MSG_DESCRIPTION_VALIDATE:
      Validate(bl);
      break;
    case MSG_DESCRIPTION_GETBITMAP:
      if (auto* request = static_cast<DescriptionGetBitmap*>(data)) {
        // A null picture leaves the request untouched, which is the case for ids without an image.
        // A drawn bitmap passes to the requester, who must free it.
        if (BaseBitmap* bmp = DrawParameterPreview(bl, IdOf(request->id))) request->bmp = bmp;
      }
      break;
    default:
      break;
  }
  return TRUE;
}

// Preset buttons are handled before the scene lookup, so they work in a document without a
// simulation scene; the link buttons need one to list candidates.
Bool C4D_GasRenderer_Material::Command(BaseList2D* node, const DescriptionCommand* cmd) {
  BaseContainer* bc = node ? node->GetDataInstance() : nullptr;
  if (!bc || !cmd) return FALSE;
  const LONG button = PressedButton(cmd);
  if (button >= 2101 && button <= 2104) {
    // Buttons 2101 to 2104 become commands 0 to 3, so their ids must stay consecutive and in the
    // order the preset store expects.
    RunPresetCommand(*presets_, bc, button - 2101);
    if (button == 2104) SpecialEventAdd(kRebuildDescriptionEvent);
    return TRUE;
  }
  TolumScene* scene = FindFirstSceneInDocument(node->GetDocument());
  if (!scene) return FALSE;
  for (const LinkButtonRow& row : LinkRows()) {
    if (row.button != button) continue;
    std::vector<iBase*> candidates;
    // The collectors of a row add to one list, so button 3001 offers scalar grid channels and fire
    // channels in the same menu.
    for (SceneCollector collect : row.collectors) collect(scene, nullptr, candidates);
    ShowLinkMenu(FromNodeGroup(cmd), candidates, {}, node, bc, row.link, row.createEntries, FALSE,
                 LINKMENU_CREATE_ALWAYS, 0, TRUE);
    return TRUE;
  }
  return FALSE;
}

// Recomputes 2462 from the gradient 2227 at position 0 and the vector 2454, then keeps the lower
// bounds of 2155 and 2452. It writes straight to the container, so these changes do not pass
// through SetDParameter.
void C4D_GasRenderer_Material::Validate(BaseList2D* node) {
  BaseContainer* bc = node ? node->GetDataInstance() : nullptr;
  if (!bc) return;
  Vec3D<double> g;
  if (const auto* colour = static_cast<const Gradient*>(bc->GetCustomDataType(2227, CUSTOMDATATYPE_GRADIENT))) {
    // Sampling needs InitRender first and FreeRender afterwards. Both work on a copy because the
    // gradient in the container is read as const.
    Gradient prepared(*colour);
    prepared.InitRender(nullptr);
    const Vector c = prepared.CalcGradientPixel(0.0);
    prepared.FreeRender();
    g = Vec3D<double>{c.x, c.y, c.z};
  }
  const Vector v = bc->GetVector(2454, Vector(1.0));
  // Per component, with a = exp(-gi), the result is exp(-vi) * (a + a * a). For vi = 0 and gi = ln
  // 2, a is 0.5 and the result 0.75; for gi = 0 the bracket is 2.
  auto derived = [](double vi, double gi) {
    const double a = std::exp(-gi);
    return std::exp(-vi) * (a + a * a);
  };
  bc->SetVector(2462, Vector(derived(v.x, g.x), derived(v.y, g.y), derived(v.z, g.z)));
  // The second value of each pair is raised to the first, never the reverse: 2154 = 2.0 with 2155
  // = 1.5 makes 2155 2.0, while 1.0 with 3.0 stays as it is.
  if (bc->GetReal(2155) < bc->GetReal(2154)) bc->SetReal(2155, bc->GetReal(2154));
  if (bc->GetReal(2452) < bc->GetReal(2451)) bc->SetReal(2452, bc->GetReal(2451));
}

// Draws from the current container values and returns a new bitmap, or null for an id without an
// image. The second argument of a getter is the fallback for a value the container lacks.
BaseBitmap* C4D_GasRenderer_Material::DrawParameterPreview(BaseList2D* node, LONG id) const {
  const BaseContainer* data = node ? node->GetDataInstance() : nullptr;
  if (!data) return nullptr;
  const BaseContainer& bc = *data;
  if (id == kFirePreview) {
    BlackbodyPreviewSettings s;
    s.temperatureScale = bc.GetReal(2605, 1.0);
    const Vector w = bc.GetVector(2604, Vector(1.0));
    s.white = Vec3D<double>{w.x, w.y, w.z};
    s.colorSystem = bc.GetLong(2603, 4);
    s.adapt = bc.GetBool(2608);
    s.gamma = bc.GetBool(2607, TRUE);
    s.rangeScale = bc.GetReal(2606, 1.0);
    return DrawBlackbodyPreview(200, 15, s);
  }
  if (id != kNoisePreview) return nullptr;
  // The constraint's noise preview over the material's density noise, in the noise curve's colours.
  NoisePreviewSettings n;
  // 2306 is applied in hundredths to each axis: 2.0 with the axes (1, 0.5, 4) gives (0.02, 0.01,
  // 0.08), whose reciprocals are 50, 100 and 12.5.
  const Vector axis = bc.GetVector(2307, Vector(1.0)) * (bc.GetReal(2306, 1.0) * 0.01);
  n.reciprocalScale = ReciprocalScale(Vec3D<double>{axis.x, axis.y, axis.z});
  n.seed = bc.GetLong(kNoiseSeed);
  n.shape.contrast = bc.GetReal(2317, 1.0);
  n.shape.brightness = bc.GetReal(2316);
  n.shape.octaves = bc.GetReal(2308, 3.0);
  n.shape.time = bc.GetReal(2309);
  n.shape.type = bc.GetLong(kNoiseType, NOISE_DEFAULT);
  n.shape.repeat = bc.GetLong(2310);
  n.shape.absolute = bc.GetBool(2313);
  n.shape.sampleRadius = bc.GetReal(2312, 1.0);
  n.shape.detailAttenuation = bc.GetReal(2311, 1.0);
  n.shape.lowClip = bc.GetReal(2314);
  n.shape.highClip = bc.GetReal(2315, 1.0);
  std::unique_ptr<Gradient> colours;
  if (const auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(2303, CUSTOMDATATYPE_GRADIENT))) {
    // The copy is prepared here and must stay so until the image is drawn; FreeRender follows the
    // drawing. Without a gradient in 2303 the preview receives a null pointer.
    colours = std::make_unique<Gradient>(*g);
    colours->InitRender(nullptr);
  }
  BaseBitmap* bmp = DrawNoisePreview(200, 80, n, colours.get());
  if (colours) colours->FreeRender();
  return bmp;
}
