/*
 * Colours a shading point from values stored in a simulation grid. InitRender resolves the linked
 * object to one or three grid pointers, copies the parameters, clones the gradient, builds a
 * temperature table and sets prepared_ last. Output then maps the point to cell coordinates,
 * Sample turns these into a ramp position and a temperature, and the gradient and the table turn
 * those into a colour. Release drops the render state for InitRender, FreeRender and the
 * destructor. The other callbacks serve the editor: defaults, hidden parameters, the source popup
 * and the preview strip.
 */
#include "rendering/grid_sampler_shader.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "constraints/constraint_noise.h"
#include "core/channel.h"
#include "core/scene_queries.h"
#include "core/solver_access.h"
#include "fluids/fluid_solver.h"
#include "host/bitmap_button.h"
#include "host/description.h"
#include "host/gradient.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"
#include "rendering/parameter_previews.h"
#include "rendering/source_link_popup.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

namespace {

constexpr LONG kCategoryAnyObject = 200;
// Keeps rounding error from picking the cell below: 2.9999995 becomes 3.0000005 and truncates to
// 3, not 2.
constexpr double kPressureIndexSlack = 1e-6;

LONG IdOf(const DescID& id) { return id.GetDepth() > 0 ? id[0].id : 0; }

bool IsSolverType(LONG type) { return type == kTypeFluidSolver || type == kTypeWaterSolver; }
bool IsFieldType(LONG type) {
  return type == kTypeVolumeMesh || type == kTypeCSGoperatorGrid || type == kTypeSurfaceReconstructor;
}

// The grid a channel reads component k from; none for an object that is no channel.
const EGrid<double, double>* SourceGridOf(iBase* object, int k) {
  if (auto* scalar = dynamic_cast<Channel_Dynamic<double, EGrid<double, double>>*>(object))
    return scalar->GetSourceGrid(k);
  if (auto* vector = dynamic_cast<Channel_Dynamic<Vec3D<double>, EGrid<double, double>>*>(object))
    return vector->GetSourceGrid(k);
  return nullptr;
}

bool HasCells(const EGrid<double, double>* g) { return g && g->HasCells(); }

// The scene of the root above `op`, through the document's scene hook.
TolumScene* SceneAbove(BaseDocument* doc, BaseList2D* op) {
  BaseSceneHook* hook = doc ? doc->FindSceneHook(ID_TOLUM_SCENE_HOOK) : nullptr;
  auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
  auto* object = dynamic_cast<BaseObject*>(op);
  return data && object ? data->FindScene(object) : nullptr;
}

// A cell coordinate truncated for the pressure index: nudged away from zero, kept inside [0, n).
LONG PressureCell(double c, LONG n) {
  const double nudged = c >= 0.0 ? c + kPressureIndexSlack : c - kPressureIndexSlack;
  const double whole = std::trunc(nudged);
  // Written as a negated test so that NaN also lands in cell 0 instead of reaching the integer
  // conversion.
  if (!(whole >= 0.0)) return 0;
  // With n = 4, a coordinate of 4.2 gives 3. The inner max keeps the result at 0 when n is 0.
  return whole >= double(n) ? std::max(n - 1, LONG(0)) : LONG(whole);
}

// Zero or negative components reach the colour calculations as 0.001. The render table and the
// preview both read the white point through here and so agree on it.
Vec3D<double> White(const BaseContainer& bc, LONG id) {
  const Vector w = bc.GetVector(id, Vector(1.0));
  return Vec3D<double>(std::max(w.x, 0.001), std::max(w.y, 0.001), std::max(w.z, 0.001));
}

const std::vector<LinkMenuEntry>& SourceKinds() {
  static const std::vector<LinkMenuEntry> kinds = {
      {1300112, "Temperature Channel"}, {1300027, "Scalar Channel"}, {1300029, "Fire Channel"},
      {1300028, "Fuel Channel"},        {1300030, "Vector Channel"}, {1300002, "Gaseous Dynamics"},
      {1300003, "Liquid Dynamics"},     {1028106, "Volume"},         {1300034, "CSG"},
      {1300032, "Surface Reconstructor"}};
  return kinds;
}

// Offers the scene's objects as sources and stores the picked one in GRIDSAMPLER_SOURCE. The order
// of the collect calls is the order in the menu, and the fixed source kinds follow them.
void OpenSourcePopup(BaseList2D* node, const DescriptionCommand* cmd) {
  TolumScene* scene = FindFirstSceneInDocument(node->GetDocument());
  if (!scene) return;
  std::vector<iBase*> candidates;
  CollectScalarChannels(scene, nullptr, candidates);
  CollectVectorChannels(scene, nullptr, candidates);
  CollectSolvers(scene, nullptr, candidates, true);
  CollectVolumes(scene, nullptr, candidates, true, false);
  CollectSurfaceReconstructors(scene, nullptr, candidates);
  ShowSourceLinkPopup(FromNodeGroup(cmd), candidates, {}, node, node->GetDataInstance(), GRIDSAMPLER_SOURCE,
                      SourceKinds());
}

}  // namespace

C4D_GridSampler_Shader::C4D_GridSampler_Shader() = default;

C4D_GridSampler_Shader::~C4D_GridSampler_Shader() { Release(); }

// Writes the defaults into the node's container. The reads in InitRender, White and Message repeat
// these values as fallbacks, so a changed default has to change there too.
Bool C4D_GridSampler_Shader::Init(GeListNode* node) {
  auto* bl = static_cast<BaseList2D*>(node);
  if (!bl) return FALSE;
  BaseContainer& bc = *bl->GetDataInstance();
  bc.SetLink(GRIDSAMPLER_SOURCE, nullptr);
  InitGradientParameter(bc, GRIDSAMPLER_GRADIENT, Gradient::MODE_COLOR, 0, Gradient::INTERPOLATION_LINEAR);
  bc.SetLong(GRIDSAMPLER_SOLVER_MODE, 0);
  bc.SetReal(GRIDSAMPLER_MINIMUM, 0.0);
  bc.SetReal(GRIDSAMPLER_MAXIMUM, 1.0);
  bc.SetReal(GRIDSAMPLER_CLAMP_LOW, 0.0);
  bc.SetReal(GRIDSAMPLER_CLAMP_HIGH, 1.0);
  bc.SetBool(GRIDSAMPLER_USE_TEXTURE, FALSE);
  bc.SetReal(GRIDSAMPLER_DISPLACEMENT, 0.0);
  bc.SetLong(GRIDSAMPLER_COLOR_MODE, 0);
  bc.SetLong(GRIDSAMPLER_COLOR_SYSTEM, 4);
  bc.SetVector(GRIDSAMPLER_WHITE, Vector(1.0));
  bc.SetReal(GRIDSAMPLER_TEMPERATURE_SCALE, 1.0);
  bc.SetReal(GRIDSAMPLER_PREVIEW_RANGE, 1.0);
  bc.SetBool(GRIDSAMPLER_PREVIEW_GAMMA, TRUE);
  bc.SetBool(GRIDSAMPLER_PREVIEW_ADAPT, FALSE);
  return TRUE;
}

Bool C4D_GridSampler_Shader::Message(GeListNode* node, LONG type, void* data) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !data) return TRUE;
  if (type == MSG_DESCRIPTION_COMMAND) {
    const auto* cmd = static_cast<const DescriptionCommand*>(data);
    if (PressedButton(cmd) == GRIDSAMPLER_LINK_BUTTON) OpenSourcePopup(bl, cmd);
  } else if (type == MSG_DESCRIPTION_GETBITMAP) {
    auto* request = static_cast<DescriptionGetBitmap*>(data);
    if (IdOf(request->id) == GRIDSAMPLER_BLACKBODY_PREVIEW) {
      const BaseContainer& bc = *bl->GetDataInstance();
      BlackbodyPreviewSettings s;
      s.white = White(bc, GRIDSAMPLER_WHITE);
      s.gamma = bc.GetBool(GRIDSAMPLER_PREVIEW_GAMMA, TRUE);
      s.adapt = bc.GetBool(GRIDSAMPLER_PREVIEW_ADAPT, FALSE);
      s.colorSystem = bc.GetLong(GRIDSAMPLER_COLOR_SYSTEM, 4);
      s.temperatureScale = bc.GetReal(GRIDSAMPLER_TEMPERATURE_SCALE, 1.0);
      s.rangeScale = bc.GetReal(GRIDSAMPLER_PREVIEW_RANGE, 1.0);
      if (BaseBitmap* bmp = DrawBlackbodyPreview(200, 25, s)) request->bmp = bmp;
    }
  }
  return TRUE;
}

Bool C4D_GridSampler_Shader::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  auto* bl = dynamic_cast<BaseList2D*>(node);
  if (!bl || !description || (flags & DESCFLAGS_DESC_RECURSIONLOCK)) return FALSE;
  if (!description->LoadDescription(bl->GetType())) return FALSE;
  const BaseContainer& bc = *bl->GetDataInstance();
  BaseList2D* source = bc.GetLink(GRIDSAMPLER_SOURCE, bl->GetDocument());
  TolumScene* scene = source ? GetSceneOfNode(source) : nullptr;
  if (!scene) {
    HideDescriptionParameter(description, nullptr, GRIDSAMPLER_SOLVER_MODE, TRUE);
  } else if (iBase* object = scene->FindObject(source, kCategoryAnyObject, kDataBitAny, kDataBitAny, kTypeAny)) {
    const LONG type = object->GetTypeId();
    // The choice follows Sample: solvers and field objects ramp between the minimum and maximum
    // parameters, whereas channels ramp between the grid's own minValue and maxValue, which leaves
    // both parameters without effect for them.
    if (IsFieldType(type)) {
      HideDescriptionParameter(description, nullptr, GRIDSAMPLER_SOLVER_MODE, TRUE);
    } else if (!IsSolverType(type)) {
      for (LONG id : {GRIDSAMPLER_SOLVER_MODE, GRIDSAMPLER_MINIMUM, GRIDSAMPLER_MAXIMUM})
        HideDescriptionParameter(description, nullptr, id, TRUE);
    }
  }
  const bool blackbody = bc.GetLong(GRIDSAMPLER_COLOR_MODE) == GRIDSAMPLER_COLOR_MODE_BLACKBODY;
  // Relies on the ids between these two belonging together: an id inserted in the range is hidden
  // with it.
  for (LONG id = GRIDSAMPLER_BLACKBODY_PREVIEW; id <= GRIDSAMPLER_PREVIEW_ADAPT; ++id)
    HideDescriptionParameter(description, nullptr, id, !blackbody);
  flags |= DESCFLAGS_DESC_LOADED;
  return hostimpl::DefaultGetDDescription(bl->GetType(), description, flags);
}

// Supplies the preview button's value and leaves other ids to the default handling by returning
// FALSE. The counter goes along so that a changed value makes the button ask for a new bitmap.
Bool C4D_GridSampler_Shader::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, LONG& flags) {
  if (IdOf(id) != GRIDSAMPLER_BLACKBODY_PREVIEW) return FALSE;
  t_data = GeData(CUSTOMDATATYPE_BITMAPBUTTON, BitmapButtonStruct(node, GRIDSAMPLER_BLACKBODY_PREVIEW, previewDirty_));
  flags |= DESCFLAGS_GET_PARAM_GET;
  return TRUE;
}

Bool C4D_GridSampler_Shader::SetDParameter(GeListNode*, const DescID& id, const GeData&, LONG& flags) {
  const LONG p = IdOf(id);
  if (p == GRIDSAMPLER_BLACKBODY_PREVIEW) {
    previewDirty_ = 0;
    flags |= DESCFLAGS_SET_PARAM_SET;
    return TRUE;
  }
  // Counts changes to the settings behind the preview. The FALSE that follows leaves storing the
  // value to the host.
  if (p >= GRIDSAMPLER_COLOR_SYSTEM && p <= GRIDSAMPLER_PREVIEW_ADAPT) ++previewDirty_;
  return FALSE;
}

// Can be called repeatedly, since the pointers are nulled. It leaves prepared_ alone, so a caller
// that keeps the shader alive must clear that first, or Output would use null grids.
void C4D_GridSampler_Shader::Release() {
  if (gradient_) gradient_->FreeRender();
  delete gradient_;
  gradient_ = nullptr;
  if (table_) table_->Clear();
  table_.reset();
  object_ = nullptr;
  solver_ = nullptr;
  grids_[0] = grids_[1] = grids_[2] = nullptr;
}

LONG C4D_GridSampler_Shader::InitRender(BaseShader* sh, const InitRenderStruct& irs) {
  // Cleared first, so that each return before the last one leaves Output giving plain white.
  prepared_ = false;
  Release();
  if (!sh) return INITRENDERRESULT_OK;
  const BaseContainer& bc = *sh->GetDataInstance();
  BaseDocument* doc = irs.doc;
  BaseList2D* source = bc.GetLink(GRIDSAMPLER_SOURCE, doc);
  if (!source) return INITRENDERRESULT_OK;
  TolumScene* scene = SceneAbove(doc, source);
  // These cases count as having nothing to sample and succeed, unlike an engine object that is
  // found but has no grid, which fails below.
  if (!irs.vd || (irs.flags & INITRENDERFLAG_PREVIEWRENDER) || !scene) return INITRENDERRESULT_OK;

  solverMode_ = bc.GetLong(GRIDSAMPLER_SOLVER_MODE, 0);
  minimum_ = bc.GetReal(GRIDSAMPLER_MINIMUM, 0.0);
  maximum_ = bc.GetReal(GRIDSAMPLER_MAXIMUM, 1.0);
  // Mode 0 compares a sum of squares, so its bounds are squared once here instead of taking a root
  // for each sample.
  minimum2_ = minimum_ * minimum_;
  maximum2_ = maximum_ * maximum_;
  clampLow_ = bc.GetReal(GRIDSAMPLER_CLAMP_LOW, 0.0);
  clampHigh_ = bc.GetReal(GRIDSAMPLER_CLAMP_HIGH, 1.0);
  useTexture_ = bc.GetBool(GRIDSAMPLER_USE_TEXTURE, FALSE);
  displacement_ = bc.GetReal(GRIDSAMPLER_DISPLACEMENT, 0.0);
  colourMode_ = bc.GetLong(GRIDSAMPLER_COLOR_MODE, 0);
  const Vec3D<double> white = White(bc, GRIDSAMPLER_WHITE);
  const LONG colourSystem = bc.GetLong(GRIDSAMPLER_COLOR_SYSTEM, 4);
  const double temperatureScale = bc.GetReal(GRIDSAMPLER_TEMPERATURE_SCALE, 1.0);

  object_ = scene->FindObject(source, kCategoryAnyObject, kDataBitAny, kDataBitAny, kTypeAny);
  if (!object_) return INITRENDERRESULT_OK;
  objectType_ = object_->GetTypeId();
  // Mode 0 takes three velocity grids, mode 1 the solver's own scalar channel, and mode 2 a single
  // velocity grid plus the solver itself, whose pressure is read while sampling.
  if (IsSolverType(objectType_)) {
    auto* solver = dynamic_cast<FluidSolver*>(object_);
    auto* access = dynamic_cast<iGridSolverAccess*>(object_);
    VelocityChannel* velocity = access ? access->GetVelocityChannel() : nullptr;
    if (solverMode_ == 1) {
      ScalarChannelD* own = solver ? solver->GetDivergenceSource() : nullptr;
      if (ChannelHasSourceGrid(own)) grids_[0] = own->GetSourceGrid(0);
    } else if (ChannelHasSourceGrid(velocity)) {
      // Pressure is indexed on the velocity's first grid, so that grid places the samples too.
      for (int k = 0; k < (solverMode_ == 2 ? 1 : 3); ++k) grids_[k] = velocity->GetSourceGrid(k);
      if (solverMode_ == 2) solver_ = solver;
    }
  } else if (objectType_ == kTypeVectorGridChannel) {
    if (HasCells(SourceGridOf(object_, 0)))
      for (int k = 0; k < 3; ++k) grids_[k] = SourceGridOf(object_, k);
  } else if (IsFieldType(objectType_)) {
    const EGrid<double, double>* g = GetObjectGrid(object_);
    if (HasCells(g)) grids_[0] = g;
  } else if (HasCells(SourceGridOf(object_, 0))) {
    grids_[0] = SourceGridOf(object_, 0);
  }
  // A vector source needs all three of its grids.
  const bool vector = objectType_ == kTypeVectorGridChannel || (IsSolverType(objectType_) && solverMode_ == 0);
  // The grids are still null here if no branch above found one. Output dereferences grids_[0]
  // without a check, so preparation must not succeed in that case.
  if (!HasCells(grids_[0]) || (vector && (!HasCells(grids_[1]) || !HasCells(grids_[2])))) {
    Release();
    return INITRENDERRESULT_OUTOFMEMORY;
  }

  // Render state is set up on a copy that the shader owns, which leaves the gradient in the
  // container untouched.
  const auto* g = static_cast<const Gradient*>(bc.GetCustomDataType(GRIDSAMPLER_GRADIENT, CUSTOMDATATYPE_GRADIENT));
  gradient_ = g ? static_cast<Gradient*>(g->Clone()) : nullptr;
  if (!gradient_ || !gradient_->InitRender(&irs)) {
    Release();
    return INITRENDERRESULT_OUTOFMEMORY;
  }
  table_.reset(new (std::nothrow) BlackbodyColorTable());
  if (!table_) {
    Release();
    return INITRENDERRESULT_OUTOFMEMORY;
  }
  // A ramped value of 1 looks up 5000 + 297 = 5297, inside this range. The step splits it into
  // 1940 intervals.
  table_->minimum = 300.0;
  table_->maximum = 10000.0;
  table_->step = 5.0;
  table_->Build(temperatureScale, white, colourSystem, true, true);
  prepared_ = true;
  return INITRENDERRESULT_OK;
}

void C4D_GridSampler_Shader::FreeRender(BaseShader*) {
  prepared_ = false;
  Release();
}

// c counts cells from the grid's lower corner. For values at cell centres half a cell is
// subtracted, so c = 1.5, the middle of the second cell, asks for index 1.
void C4D_GridSampler_Shader::Sample(const Vec3D<double>& c, double& t, double& temperature) const {
  const Grid& g0 = *grids_[0];
  const double cs = g0.placement.cellSize;
  bool kelvin = false;
  if (IsSolverType(objectType_) && solverMode_ == 0) {
    // Velocity components sit on cell faces, so each is shifted by half a cell except along its
    // own axis: c = (2, 1.5, 1.5) reads u at (2, 1, 1).
    const double u = grids_[0]->SampleSmooth(c.x, c.y - 0.5, c.z - 0.5);
    const double v = grids_[1]->SampleSmooth(c.x - 0.5, c.y, c.z - 0.5);
    const double w = grids_[2]->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z);
    t = LinearRamp(u * u + v * v + w * w, cs * maximum2_, cs * minimum2_);
  } else if (IsSolverType(objectType_) && solverMode_ == 1) {
    t = LinearRamp(std::abs(g0.SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5)), maximum_, minimum_);
  } else if (IsSolverType(objectType_)) {
    // x runs fastest, then y, then z. With 4 cells a side, cell (1, 2, 3) gives (3 * 4 + 2) * 4 +
    // 1 = 57. Widening the first factor makes the whole calculation 64-bit.
    const std::int64_t cell =
        (std::int64_t(PressureCell(c.z, g0.nz)) * g0.ny + PressureCell(c.y, g0.ny)) * g0.nx + PressureCell(c.x, g0.nx);
    t = LinearRamp(std::abs(solver_ ? solver_->GetProjection().Pressure(cell) : 0.0), maximum_, minimum_);
  } else if (objectType_ == kTypeVectorGridChannel) {
    const double a = grids_[0]->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
    const double b = grids_[1]->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
    const double d = grids_[2]->SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
    // The first grid's bounds are compared with the squared magnitude, so they have to span the
    // squares.
    t = LinearRamp(a * a + b * b + d * d, g0.maxValue, g0.minValue);
  } else if (IsFieldType(objectType_)) {
    // Sampled without the half-cell shift and with bounds counted in cells: at a cell size of 0.5,
    // a maximum of 2 is reached by a value of 1.
    t = LinearRamp(std::abs(g0.SampleSmooth(c.x, c.y, c.z)), cs * maximum_, cs * minimum_);
  } else {
    const double s = g0.SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
    t = LinearRamp(std::abs(s), g0.maxValue, g0.minValue);
    // In this layout the sample already is the temperature, so it is passed on signed and
    // unramped.
    if (g0.layout == 4) {
      temperature = s;
      kelvin = true;
    }
  }
  // Derived before t is clamped. A t of 0.5 gives 2500, to which Output adds 297.
  if (!kelvin) temperature = kTemperatureSpan * t;
  t = std::clamp(t, 0.0, 1.0);
}

Vector C4D_GridSampler_Shader::Output(BaseShader*, ChannelData* cd) {
  if (!prepared_ || !cd) return Vector(1.0);
  const Vector at = (!useTexture_ && cd->vd) ? cd->vd->p : cd->p;
  const GridSpace& s = grids_[0]->placement;
  Vec3D<double> p(at.x * s.extentOverSize.x, at.y * s.extentOverSize.y, at.z * s.extentOverSize.z);
  double t = 0.0, temperature = 0.0;
  // Half-open: a grid from 0 to 4 includes 0 and excludes 4. A NaN coordinate fails the
  // comparisons and counts as outside.
  const bool inside = p.x >= s.scaledOrigin.x && p.y >= s.scaledOrigin.y && p.z >= s.scaledOrigin.z &&
                      p.x < s.scaledMax.x && p.y < s.scaledMax.y && p.z < s.scaledMax.z;
  // Outside, both values stay 0, so the gradient gives its start colour and black-body mode looks
  // up 297.
  if (inside) {
    p = p - s.scaledOrigin;
    // This comes after the inside test, so the point may leave the grid; in mode 2 PressureCell
    // then brings it back to a border cell.
    if (displacement_ != 0.0 && displacer_.IsEnabled()) displacer_.DisplaceBy(p, displacement_);
    Sample(Vec3D<double>(p.x * s.invCellSize.x, p.y * s.invCellSize.y, p.z * s.invCellSize.z), t, temperature);
  }
  Vector c = gradient_->CalcGradientPixel(t);
  if (colourMode_ == GRIDSAMPLER_COLOR_MODE_BLACKBODY) {
    const Vec3D<double> b = table_->Lookup(temperature + kTemperatureOffset);
    c = Vector(c.x * b.x, c.y * b.y, c.z * b.z);
  }
  // Clamped last, because the product with the table colour can leave the bounds even where the
  // gradient colour kept them.
  for (int k = 0; k < 3; ++k) {
    if (c[k] < clampLow_)
      c[k] = clampLow_;
    else if (c[k] > clampHigh_)
      c[k] = clampHigh_;
  }
  return c;
}
