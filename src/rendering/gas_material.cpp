/*
 * Renders simulated gas as a volumetric material by marching rays through the simulation's grids.
 * Init fills the parameter container; InitRender reads it, precomputes a ray marcher and takes a
 * private copy of the correction gradient. The per-ray calls then work from that state:
 * CalcTransparency answers shadow rays, and CalcVolumetric gives colour and transmittance for the
 * rest. Without a marcher, or after a failed precompute, both answer fully clear. FreeRender drops
 * the marcher and the gradient copy again.
 */
#include "rendering/gas_material.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <limits>

#include "host/gradient.h"
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/input.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "rendering/parameter_previews.h"
#include "rendering/ray_marcher.h"

using namespace QUARN_GLOBAL;
using QUARN_GLOBAL::QUARN_TOLUM::TolumHook;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

// The preset store of every gas material.
constexpr LONG kPresetFirst = 2150;
constexpr LONG kPresetEnd = 3005;
constexpr LONG kPresetChooser = 2100;
constexpr LONG kPresetIdent = 0x677270;  // "grp"

// Parameters the render calls read.
enum : LONG {
  kDensityLink = 2200,
  kTemperatureLink = 2551,
  kFireLink = 2552,
  kShadowStrength = 2502,
  kShadowColour = 2506,
  // These six ids must stay consecutive and in this order: CalcVolumetric turns an id into the
  // marcher's switch index by subtracting the first, so 2863 becomes 1 and 2867 becomes 5.
  kCameraRays = 2862,
  kGIRays = 2863,
  kTransparencyRays = 2864,
  kRefractionRays = 2865,
  kReflectionRays = 2866,
  kAORays = 2867,
  kCorrectionAmount = 2800,
  kCorrectionGradient = 2801,
  kCorrectionOffset = 2802,
  kCorrectionContrast = 2803,
  kCorrectionSaturation = 2804,
};

// Key that, held while a document loads, keeps the preview options of new materials.
constexpr LONG kKeepPreviewKey = 0xF011;

// Ray ends: a ray that hits nothing reaches this far; one that hits stops this short of the hit.
constexpr double kFarRay = 1000000.0;
constexpr double kHitInset = 0.01;

Vec3D<double> V(const Vector& v) { return Vec3D<double>{v.x, v.y, v.z}; }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// Parameter defaults of a new material, by id.
struct RealDefault {
  LONG id;
  Real value;
};
// Init writes each table through the setter of its own type, so a parameter has to stand in the
// table that matches how it is read later.
constexpr RealDefault kReals[] = {
    {2150, 1.0},  {2153, 1.0},  {2154, 1.0},  {2155, 2.5},  {2201, 0.02}, {2202, 0.05}, {2251, 1.0},
    {2254, 0.7},  {2306, 1.0},  {2308, 3.0},  {2309, 0.0},  {2311, 1.0},  {2312, 1.0},  {2314, 0.0},
    {2315, 1.0},  {2316, 0.0},  {2317, 1.0},  {2351, 0.1},  {2352, 0.6},  {2354, 0.6},  {2355, 1.0},
    {2356, 0.0},  {2402, 0.5},  {2403, 0.1},  {2404, 1.0},  {2405, 0.1},  {2406, 0.75}, {2407, 0.2},
    {2408, 0.01}, {2409, 1.0},  {2410, 1.4},  {2411, 1.0},  {2415, 0.55}, {2416, 1.0},  {2450, 1.0},
    {2451, 1.0},  {2452, 2.5},  {2453, 0.1},  {2455, 0.5},  {2458, 0.7},  {2459, 1.0},  {2502, 0.1},
    {2503, 1.0},  {2504, 2.0},  {2505, 5.0},  {2507, 1.0},  {2553, 0.04}, {2554, 5.0},  {2605, 1.0},
    {2606, 1.0},  {2650, 800.0}, {2653, 0.7}, {2700, 0.6},  {2703, 0.7},  {2750, 0.6},  {2751, 0.5},
    {2752, 100.0}, {2755, 2.0}, {2756, 0.0},  {2757, 0.0},  {2800, 0.0},  {2802, 0.0},  {2803, 0.0},
    {2804, 1.0},
};
struct LongDefault {
  LONG id;
  LONG value;
};
constexpr LongDefault kLongs[] = {
    {2100, 0}, {2152, 0}, {2156, 0}, {2253, 0}, {2302, 0}, {2304, 0}, {2305, 13}, {2310, 0}, {2353, 1},
    {2457, 0}, {2463, 1}, {2550, 0}, {2556, 0}, {2600, 0}, {2603, 4}, {2652, 0},  {2702, 0}, {2753, 0},
    {2758, 1},
};
struct BoolDefault {
  LONG id;
  Bool value;
};
constexpr BoolDefault kBools[] = {
    {2151, TRUE},  {2157, TRUE},  {2159, TRUE},  {2226, TRUE},  {2250, TRUE},  {2301, FALSE}, {2313, FALSE},
    {2400, FALSE}, {2401, FALSE}, {2412, TRUE},  {2413, TRUE},  {2414, TRUE},  {2456, FALSE}, {2460, FALSE},
    {2464, FALSE}, {2500, TRUE},  {2501, FALSE}, {2607, TRUE},  {2608, FALSE}, {2760, FALSE}, {2862, TRUE},
    {2863, TRUE},  {2864, TRUE},  {2865, TRUE},  {2866, TRUE},  {2867, TRUE},
};
struct VectorDefault {
  LONG id;
  Real x, y, z;
};
constexpr VectorDefault kVectors[] = {
    {2307, 1, 1, 1}, {2350, 0, 0, 0}, {2454, 1, 1, 1}, {2462, 0.4, 0.4, 0.4},
    {2506, 0, 0, 0}, {2508, 0, 0, 0}, {2604, 1, 1, 1},
};
constexpr LONG kLists[] = {2158, 2255, 2357, 2358, 2359, 2360, 2417, 2418, 2419, 2420, 2461};
constexpr LONG kAlphaRamps[] = {2252, 2303, 2651, 2701, 2759};

bool AllZero(const Vec3D<double>& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

// Clips a..b to the marcher's render grid; false when nothing of it lies inside.
bool ClipToRenderGrid(const RayMarcher& m, const Vec3D<double>& a, const Vec3D<double>& b, GridTraversal& t) {
  // The clipped ends come back in cell coordinates of this placement, so callers convert them with
  // the placement kept in t.
  t.placement = m.GetRenderPlacement();
  t.resolution = t.placement.resolution;
  t.worldStart = a;
  t.worldEnd = b;
  return ClipSegmentToGrid(t, Vec3D<double>{1.0, 1.0, 1.0}, false);
}

}  // namespace

Filename C4D_GasRenderer_Material::PreviewSceneFile() {
  return GeGetPluginPath() + Filename("res") + Filename("scenes") + Filename("smokecache.c4d");
}

C4D_GasRenderer_Material::C4D_GasRenderer_Material() : presets_(std::make_unique<PresetStore>()) {
  PresetStore& s = *presets_;
  s.rangeStart = kPresetFirst;
  s.rangeEnd = kPresetEnd;
  s.idBase = 0;
  s.chooserId = kPresetChooser;
  s.suffix = String("grp");
  s.defaultFile = String("Default.grp");
  s.fileIdent = kPresetIdent;
  s.folder = GeGetStartupWritePath() + Filename("Kelm") + Filename("Tolum") + Filename("gasrenderer");
  // The density, temperature and fire links are among these ids; they point at objects of one
  // document.
  s.excluded = {2158, 2200, 2225, 2551, 2552};
  // Runs last because it is handed the folder, suffix and default file set above.
  PreparePresetFolder(s.folder, GeGetPluginPath() + Filename("res") + Filename("Presets") + Filename("gasrenderer"),
                      s.suffix, s.defaultFile);
}

C4D_GasRenderer_Material::~C4D_GasRenderer_Material() {
  if (marcher_) {
    marcher_->Finish();
    delete marcher_;
  }
  ResetCorrection();
}

// Pairs InitRender on the gradient copy with FreeRender before deleting it. The pointer ends up
// null, so calling this repeatedly or without a copy does nothing.
void C4D_GasRenderer_Material::ResetCorrection() {
  if (correctionGradient_) correctionGradient_->FreeRender();
  delete correctionGradient_;
  correctionGradient_ = nullptr;
}

Bool C4D_GasRenderer_Material::Init(GeListNode* node) {
  auto* bl = static_cast<BaseList2D*>(node);
  if (!bl) return FALSE;
  BaseContainer& bc = *bl->GetDataInstance();
  for (const RealDefault& d : kReals) bc.SetReal(d.id, d.value);
  for (const LongDefault& d : kLongs) bc.SetLong(d.id, d.value);
  for (const BoolDefault& d : kBools) bc.SetBool(d.id, d.value);
  for (LONG id = 2850; id <= 2861; ++id) bc.SetBool(id, FALSE);
  for (const VectorDefault& d : kVectors) bc.SetVector(d.id, Vector(d.x, d.y, d.z));
  for (LONG id : kLists) bc.SetData(id, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
  for (LONG id : kAlphaRamps) InitGradientParameter(bc, id, Gradient::MODE_ALPHA, 0, Gradient::INTERPOLATION_LINEAR);
  InitGradientParameter(bc, kCorrectionGradient, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
  InitGradientParameter(bc, 2227, Gradient::MODE_COLOR, 4, Gradient::INTERPOLATION_LINEAR);
  InitGradientParameter(bc, 2602, Gradient::MODE_COLOR, 5, Gradient::INTERPOLATION_LINEAR);
  InitGradientParameter(bc, 2754, Gradient::MODE_COLOR, 5, Gradient::INTERPOLATION_LINEAR);
  // Only adds its bit; other preview bits already set stay.
  previewFlags_ |= GASPREVIEW_MID;
  return TRUE;
}

// Reads in the order Write stores: first the preset selection, then the options word. Changing one
// side alone would shift everything read after it.
Bool C4D_GasRenderer_Material::Read(GeListNode*, HyperFile* hf, LONG) {
  if (!hf || !hf->ReadLong(&presets_->selection)) return FALSE;
  // The options are always read, so the stream stays aligned whatever the key state.
  UWORD flags = 0;
  if (!hf->ReadUWord(&flags)) return FALSE;
  InputState key;
  // With the key held, the options just read are dropped and the node keeps those it had. If the
  // key state cannot be queried, the file's options win.
  const bool keep = GetInputState(INPUT_DEVICE_KEYBOARD, kKeepPreviewKey, key) && key.value != 0;
  if (!keep) previewFlags_ = LONG(flags & 0xff);
  return TRUE;
}

Bool C4D_GasRenderer_Material::Write(GeListNode*, HyperFile* hf) {
  // The stream has no 8-bit integer; the options byte travels in a 16-bit word.
  return hf && hf->WriteLong(presets_->selection) && hf->WriteUWord(UWORD(previewFlags_ & 0xff));
}

Bool C4D_GasRenderer_Material::CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG, AliasTrans*) {
  auto* d = dynamic_cast<C4D_GasRenderer_Material*>(dest);
  if (!d) return FALSE;
  // The target's old gradient copy is released before the pointer is replaced; it would leak
  // otherwise. Each node then owns its own clone. The marcher is not copied, so a copied material
  // needs its own InitRender before it shows gas.
  d->ResetCorrection();
  if (correctionGradient_) d->correctionGradient_ = static_cast<Gradient*>(correctionGradient_->Clone());
  d->gradientAmount_ = gradientAmount_;
  d->contrast_ = contrast_;
  d->offset_ = offset_;
  d->saturation_ = saturation_;
  d->previewFlags_ = previewFlags_;
  d->changeCounter_ = changeCounter_;
  d->renderDisabled_ = renderDisabled_;
  *d->presets_ = *presets_;
  return TRUE;
}

LONG C4D_GasRenderer_Material::GetRenderInfo(BaseMaterial*) { return VOLUMEINFO_VOLUMETRIC | VOLUMEINFO_TRANSPARENCY; }

bool C4D_GasRenderer_Material::HasSimulation(BaseDocument* doc) const {
  // The cast also turns away a hook whose data is of another type. A hook without scenes counts as
  // no simulation.
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  return data && !data->GetScenes().empty();
}

C4D_GasRenderer_Material::RayMarcher* C4D_GasRenderer_Material::NewMarcher() {
  return new (std::nothrow) RayMarcher(nullptr, nullptr);
}

LONG C4D_GasRenderer_Material::InitRender(BaseMaterial* mat, const InitRenderStruct& irs) {
  if (!mat) return INITRENDERRESULT_OK;
  const BaseContainer& bc = *mat->GetDataInstance();
  BaseDocument* doc = irs.doc;
  if (!HasSimulation(doc)) return INITRENDERRESULT_OK;
  // One of the three links is enough. Having none is not an error: the render goes on and the gas
  // is simply absent.
  if (!bc.GetLink(kDensityLink, doc) && !bc.GetLink(kTemperatureLink, doc) && !bc.GetLink(kFireLink, doc))
    return INITRENDERRESULT_OK;
  // A marcher left from an earlier render is finished and deleted before its pointer is
  // overwritten.
  if (marcher_) {
    marcher_->Finish();
    delete marcher_;
    marcher_ = nullptr;
  }
  marcher_ = NewMarcher();
  if (!marcher_) return INITRENDERRESULT_OK;
  if (!marcher_->Precompute(irs, bc)) {
    // A failed precompute still reports OK, so the rest of the scene renders; the flag makes the
    // per-ray calls answer clear.
    renderDisabled_ = true;
    return INITRENDERRESULT_OK;
  }
  renderDisabled_ = false;
  gradientAmount_ = bc.GetReal(kCorrectionAmount, 1.0);
  ResetCorrection();
  // The render works on its own copy, so edits during the render cannot reach the render threads.
  const auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(kCorrectionGradient, CUSTOMDATATYPE_GRADIENT));
  if (!g) return INITRENDERRESULT_OUTOFMEMORY;
  correctionGradient_ = static_cast<Gradient*>(g->Clone());
  // The copy has to be prepared here, before any render thread samples it in ApplyColorCorrection.
  if (!correctionGradient_ || !correctionGradient_->InitRender(&irs)) {
    ResetCorrection();
    return INITRENDERRESULT_OUTOFMEMORY;
  }
  offset_ = bc.GetReal(kCorrectionOffset, 0.0);
  // The parameter is stored as a change around 0, while the correction needs a factor: the default
  // 0 becomes 1, which leaves transmittance as it is.
  contrast_ = bc.GetReal(kCorrectionContrast, 1.0) + 1.0;
  saturation_ = bc.GetReal(kCorrectionSaturation, 1.0);
  shadowTint_ = V(bc.GetVector(kShadowColour));
  shadowTintStrength_ = bc.GetReal(kShadowStrength, 0.1);
  if (irs.vd) irs.vd->StatusSetText(String());
  return INITRENDERRESULT_OK;
}

void C4D_GasRenderer_Material::FreeRender(BaseMaterial*) {
  if (marcher_) {
    marcher_->Finish();
    delete marcher_;
    marcher_ = nullptr;
  }
  ResetCorrection();
}

void C4D_GasRenderer_Material::CalcSurface(BaseMaterial*, VolumeData* vd) {
  // The surface of the carrying object is fully clear, so only the volume inside shows.
  if (vd) vd->trans = Vector(1.0);
}

void C4D_GasRenderer_Material::CalcTransparency(BaseMaterial*, VolumeData* vd) {
  if (!vd) return;
  // Set before any early return, so each way out without a march means no shadow.
  vd->trans = Vector(1.0);
  if (!marcher_ || !marcher_->GetTransparencySwitch() || renderDisabled_ || !vd->ray || !vd->light) return;
  const Vec3D<double> s = V(vd->ray->p);
  Vec3D<double> e = V(vd->back_p);
  // A volumetric light ray runs on through the material; it ends where the light is.
  if (vd->raybits & RAYBIT_VOLUMETRICLIGHT) {
    const Vec3D<double> d = V(vd->ray->v);
    const double l = Length(d);
    // The direction is normalised and scaled by the distance to the light: with the start at the
    // origin, direction (2, 0, 0) and a light 5 away, the ray ends at (5, 0, 0). A zero direction
    // gives a segment without length instead of a division by zero.
    e = s + (l > 0.0 ? d / l : Vec3D<double>{}) * Length(s - V(vd->light->pos));
  }
  GridTraversal t;
  if (!ClipToRenderGrid(*marcher_, s, e, t)) return;
  RaySegment seg;
  MakeRaySegment(seg, CellToWorld(t.placement, t.cellStart), CellToWorld(t.placement, t.cellEnd));
  MarchResult r;
  marcher_->MarchShadowRay(r, seg, Vec3D<double>{1.0, 1.0, 1.0}, marcher_->GetShadowSteps(), vd->GetCurrentCPU());
  const Vec3D<double>& c = shadowTint_;
  const double f = shadowTintStrength_;
  const Vec3D<double>& tr = r.transmittance;
  // With the default black tint and strength 0.1, opaque gas gives k = 0 and lets 0.1 * (0 + 0 -
  // 1) + 1 = 0.9 through. A white tint gives k = 0 and a factor of 1, hence no shadow at all.
  const double k = (1.0 - c.x) * tr.x + (1.0 - c.y) * tr.y + (1.0 - c.z) * tr.z;
  // The tint sums three channels' transmittance, so it can pass more light than arrives (1.2 at
  // the defaults through clear air); a shadow only ever holds light back.
  auto through = [f, k](double tint) { return std::clamp(f * (tint + k - 1.0) + 1.0, 0.0, 1.0); };
  vd->trans = Vector(through(c.x), through(c.y), through(c.z));
}

// Rejects rays by kind first, which is cheap, then clips, marches, adds the lights and corrects
// the result. Each rejection has to write both colour and transmittance, which is what the
// transparent lambda is for.
void C4D_GasRenderer_Material::CalcVolumetric(BaseMaterial*, VolumeData* vd) {
  if (!vd) return;
  auto transparent = [vd] {
    vd->col = Vector();
    vd->trans = Vector(1.0);
  };
  if (!marcher_ || renderDisabled_ || !vd->ray) return transparent();
  const LONG bits = vd->raybits;
  const RayMarcher& m = *marcher_;
  // The marcher keeps the ray switches in parameter order.
  auto Sees = [&m](LONG switchId) { return m.GetSwitch(int(switchId - kCameraRays)); };
  if ((bits & RAYBIT_GI) && !Sees(kGIRays)) return transparent();
  if (((bits & RAYBIT_CURR_REFLECTION) && !Sees(kReflectionRays)) ||
      ((bits & RAYBIT_CURR_REFRACTION) && !Sees(kRefractionRays)) ||
      ((bits & RAYBIT_CURR_TRANSPARENCY) && !Sees(kTransparencyRays)))
    return transparent();
  if ((bits & RAYBIT_AO) && !Sees(kAORays)) return transparent();
  // GI rays only gather from gas that has temperature or fire; with density alone they pass as if
  // it were clear.
  if ((bits & RAYBIT_GI) && !m.GetTemperatureCopy() && !m.GetFireCopy()) return transparent();
  // These rays get their attenuation from CalcTransparency.
  if (bits & RAYBIT_VOLUMETRICLIGHT) return transparent();

  const Vec3D<double> s = V(vd->ray->p);
  const Vec3D<double> dir = V(vd->ray->v);
  const Vec3D<double> e = (!vd->op || vd->optype == 1) ? s + dir * kFarRay : V(vd->back_p) - dir * kHitInset;
  GridTraversal t;
  if (!ClipToRenderGrid(m, s, e, t)) return transparent();
  const Vec3D<double> entry = CellToWorld(t.placement, t.cellStart);
  const Vec3D<double> exit = CellToWorld(t.placement, t.cellEnd);
  // If the entry point lies further away than the ray's end, the gas is behind whatever the ray
  // hit and must not be drawn over it.
  if (Length(e - s) < Length(entry - s)) return transparent();
  RaySegment seg;
  MakeRaySegment(seg, entry, exit);
  Vec3D<double> colour, trans{1.0, 1.0, 1.0};
  // A non-finite component would spread through the image: as colour it counts as no light, as
  // transmittance as clear.
  auto keepFinite = [](Vec3D<double>& c, Vec3D<double>& t) {
    // The range test is negated because NaN fails every comparison; testing directly for values
    // outside the range would let it through.
    constexpr double kMax = std::numeric_limits<double>::max();
    for (double* x : {&c.x, &c.y, &c.z})
      if (!(*x >= -kMax && *x <= kMax)) *x = 0.0;
    for (double* x : {&t.x, &t.y, &t.z})
      if (!(*x >= -kMax && *x <= kMax)) *x = 1.0;
  };
  // Unlike the other switches, this one does not end the call. With it off, colour stays black and
  // transmittance clear, and the lights below can still add to the colour.
  if (Sees(kCameraRays)) {
    MarchResult r;
    marcher_->MarchRay(r, seg, *vd);
    colour = r.colour;
    trans = r.transmittance;
    keepFinite(colour, trans);
  }
  if (m.GetDensityCopy() && (!AllZero(colour) || !AllZero(trans))) {
    MarchResult extra;
    marcher_->AccumulateLights(*vd, seg, extra);
    colour = colour + extra.colour;
  }
  colour = colour * vd->GetRayParameter()->values[0];
  if (AllZero(colour) && AllZero(trans)) return transparent();
  ApplyColorCorrection(colour, trans);
  // Applied after the correction, so the multiplier also scales what the gradient and the offset
  // added.
  if (bits & RAYBIT_GI) colour = colour * m.GetGIMultiplier();
  // The lights' term, the correction and the multiplier can leave the finite range as well.
  keepFinite(colour, trans);
  vd->col = ToVector(colour);
  vd->trans = ToVector(trans);
}

void C4D_GasRenderer_Material::ApplyColorCorrection(Vec3D<double>& c, Vec3D<double>& t) const {
  // One fully clear channel is enough to skip the whole correction, so rays through empty parts of
  // the grid get no tint.
  if (t.x >= 1.0 || t.y >= 1.0 || t.z >= 1.0) return;
  const Vec3D<double> p{1.0 - t.x, 1.0 - t.y, 1.0 - t.z};
  // The densest channel picks the gradient position. Transmittance (0.2, 0.5, 0.9) gives opacities
  // (0.8, 0.5, 0.1), so the gradient is read at 0.8 and its colour scaled by 0.8 times the amount;
  // thin gas is tinted less.
  const double opacity = std::max({p.x, p.y, p.z});
  if (gradientAmount_ > 0.0 && correctionGradient_)
    c = c + V(correctionGradient_->CalcGradientPixel(opacity)) * (gradientAmount_ * opacity);
  // The offset is weighted by each channel's own opacity: with those values an offset of 0.1 adds
  // 0.08, 0.05 and 0.01.
  c = c + p * offset_;
  // Contrast works on transmittance, not colour, and pivots on 0.5: a factor of 1.5 takes 0.2 down
  // to 0.05 and leaves 0.5 alone.
  for (double* x : {&t.x, &t.y, &t.z}) *x = (std::abs(*x) - 0.5) * contrast_ + 0.5;
  if (saturation_ != 1.0) {
    const double g = (c.x + c.y + c.z) * 0.3333333333333333;
    // Moves each channel towards or away from the plain mean. Colour (0.9, 0.3, 0.3) has mean 0.5,
    // so saturation 0.5 gives (0.7, 0.4, 0.4) and saturation 0 gives grey.
    for (double* x : {&c.x, &c.y, &c.z}) *x = (*x - g) * saturation_ + g;
  }
}
