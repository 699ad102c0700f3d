#include "rendering/gas_material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "core/blackbody.h"
#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/gradient.h"
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/input.h"
#include "host/material_preview.h"
#include "host/messages.h"
#include "host/resources.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/doc_fixture.h"
#include "rendering/parameter_previews.h"
#include "rendering/ray_marcher.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

fs::path RepoRoot() { return fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path(); }

// A render channel of n^3 unit cells at the origin, every cell `value`.
std::unique_ptr<RenderScalarChannel> Field(std::int32_t n, double value, double maximum = 1.0) {
  std::unique_ptr<RenderScalarChannel> c(CreateRenderScalarChannel(VecInt3D{n, n, n}, Vec3D<double>{}, 1.0f, 60));
  RenderGrid* g = c->GetGrid(0);
  g->FillCells(value);
  g->minValue = 0.0;
  g->maxValue = maximum;
  c->SetValueRange(0.0, maximum);
  return c;
}

// What the material's renders read instead of a simulation, and a marcher whose march answers
// a chosen result.
struct Rig {
  RenderSources sources;
  bool simulation = true;
  std::function<void(MarchResult&)> overrideMarch;
  std::function<void(MarchResult&)> overrideLights;
  std::atomic<int> volumetricCalls{0};
};
Rig* g_rig = nullptr;

class RigMarcher : public RayMarcher {
 public:
  RigMarcher() : RayMarcher(nullptr, nullptr) {}
  bool Precompute(const InitRenderStruct& irs, const BaseContainer& bc) override {
    return PrecomputeFrom(irs, bc, g_rig->sources);
  }
  void MarchRay(MarchResult& out, RaySegment& s, const VolumeData& vd) override {
    RayMarcher::MarchRay(out, s, vd);
    if (g_rig->overrideMarch) g_rig->overrideMarch(out);
  }
  void AccumulateLights(const VolumeData& vd, RaySegment& s, MarchResult& out) override {
    RayMarcher::AccumulateLights(vd, s, out);
    if (g_rig->overrideLights) g_rig->overrideLights(out);
  }
};

class RigMaterial : public C4D_GasRenderer_Material {
 public:
  void CalcVolumetric(BaseMaterial* m, VolumeData* vd) override {
    ++g_rig->volumetricCalls;
    C4D_GasRenderer_Material::CalcVolumetric(m, vd);
  }

 protected:
  RayMarcher* NewMarcher() override { return new RigMarcher(); }
  bool HasSimulation(BaseDocument*) const override { return g_rig->simulation; }
};

constexpr LONG kRigMaterial = 1999812;

class GasMaterial : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rig = &rig;
    hostkit::RegisterTestType(kRigMaterial, hostimpl::NodeKind::Material, hostkit::AllocData<RigMaterial>);
    mat = BaseMaterial::Alloc(kRigMaterial);
    ASSERT_TRUE(mat);
    f.doc()->InsertMaterial(mat);
    linkTarget = f.Add(Onull, "channel");
  }
  void TearDown() override {
    if (data()) data()->FreeRender(mat);
    g_rig = nullptr;
  }
  RigMaterial* data() const { return mat ? static_cast<RigMaterial*>(mat->GetNodeData()) : nullptr; }
  BaseContainer& bc() const { return *mat->GetDataInstance(); }

  // Render settings of a plain absorbing medium: white, no jitter, shadows or averaging.
  void Medium() {
    InitGradientParameter(bc(), 2227, Gradient::MODE_COLOR, 2, Gradient::INTERPOLATION_LINEAR);
    bc().SetReal(2153, 0.0);
    bc().SetReal(2450, 0.0);
    bc().SetReal(2503, 0.0);
    bc().SetBool(2159, FALSE);
    bc().SetBool(2500, FALSE);
    bc().SetReal(2352, 0.0);
    bc().SetLink(2200, linkTarget);
  }
  LONG Init() {
    InitRenderStruct irs;
    irs.doc = f.doc();
    return data()->InitRender(mat, irs);
  }
  // A ray along +z through the middle of the grid, starting far before it.
  VolumeData Ray(LONG raybits = 0) {
    ray = ::Ray{Vector(6.0, 6.0, -50.0), Vector(0.0, 0.0, 1.0)};
    VolumeData vd;
    vd.ray = &ray;
    vd.p = ray.p;
    vd.op = linkTarget;
    vd.optype = 1;
    vd.raybits = raybits;
    return vd;
  }
  VolumeData Volumetric(LONG raybits = 0) {
    VolumeData vd = Ray(raybits);
    data()->CalcVolumetric(mat, &vd);
    return vd;
  }

  Rig rig;
  hostkit::DocFixture f;
  BaseMaterial* mat = nullptr;
  BaseObject* linkTarget = nullptr;
  ::Ray ray;
};

// ---- defaults, storage, copies ----------------------------------------------------------------

TEST_F(GasMaterial, InitWritesTheDefaults) {
  EXPECT_EQ(bc().GetReal(2154), 1.0);
  EXPECT_EQ(bc().GetReal(2155), 2.5);
  EXPECT_EQ(bc().GetReal(2201), 0.02);
  EXPECT_EQ(bc().GetLong(2305), 13);
  EXPECT_EQ(bc().GetLong(2603), 4);
  EXPECT_EQ(bc().GetReal(2554), 5.0);
  EXPECT_EQ(bc().GetVector(2462), Vector(0.4));
  EXPECT_TRUE(bc().GetBool(2862));
  EXPECT_FALSE(bc().GetBool(2400));
  for (LONG id : {2158, 2255, 2357, 2360, 2417, 2420, 2461}) {
    auto* list = static_cast<InExcludeData*>(bc().GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_TRUE(list) << id;
    EXPECT_EQ(list->GetObjectCount(), 0);
  }
  auto gradient = [&](LONG id) {
    return static_cast<const Gradient*>(bc().GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
  };
  const struct {
    LONG id, mode, knots;
    Vector at0, at1;
  } gradients[] = {
      {2252, Gradient::MODE_ALPHA, 2, Vector(0.0), Vector(1.0)},
      {2759, Gradient::MODE_ALPHA, 2, Vector(0.0), Vector(1.0)},
      {2801, Gradient::MODE_COLOR, 2, Vector(0.0), Vector(1.0)},
      {2227, Gradient::MODE_COLOR, 1, Vector(0.5), Vector(0.5)},
      {2602, Gradient::MODE_COLOR, 3, Vector(0.17, 0.07, 0.04), Vector(0.98, 0.95, 0.86)},
      {2754, Gradient::MODE_COLOR, 3, Vector(0.17, 0.07, 0.04), Vector(0.98, 0.95, 0.86)},
  };
  for (const auto& g : gradients) {
    const Gradient* grad = gradient(g.id);
    ASSERT_TRUE(grad) << g.id;
    EXPECT_EQ(grad->GetMode(), g.mode) << g.id;
    EXPECT_EQ(grad->GetKnotCount(), g.knots) << g.id;
    EXPECT_EQ(grad->GetInterpolation(), Gradient::INTERPOLATION_LINEAR);
    EXPECT_EQ(grad->GetKnot(0)->col, g.at0) << g.id;
    EXPECT_EQ(grad->GetKnot(g.knots - 1)->col, g.at1) << g.id;
  }
  EXPECT_EQ(gradient(2602)->GetKnot(1)->pos, 0.6);
  EXPECT_EQ(data()->GetPreviewFlags(), GASPREVIEW_MID);
  EXPECT_EQ(data()->GetRenderInfo(mat), 0x20000004);
}

// The shipped default preset holds exactly what a new material starts with.
TEST_F(GasMaterial, ShippedDefaultPresetHoldsTheInitValues) {
  const fs::path file = RepoRoot() / "res" / "Presets" / "gasrenderer" / "Default.grp";
  if (std::getenv("PTL_WRITE_DEFAULT_PRESET")) {
    PresetStore& s = data()->GetPresetStore();
    s.folder = Filename(file.parent_path());
    s.names.SetString(1, String("Default.grp"));
    s.selection = 1;
    RunPresetCommand(s, &bc(), kPresetSave);
  }
  HyperFile hf;
  ASSERT_TRUE(hf.Open(0x677270, Filename(file), FILEOPEN_READ, FILEDIALOG_NONE));
  LONG start = 0, end = 0;
  BaseContainer stored;
  ASSERT_TRUE(hf.ReadLong(&start) && hf.ReadLong(&end) && hf.ReadContainer(&stored, TRUE));
  EXPECT_EQ(start, 2150);
  EXPECT_EQ(end, 3005);
  const PresetStore& s = data()->GetPresetStore();
  for (LONG id = start; id < end; ++id) {
    if (s.IsExcluded(id)) continue;
    const GeData* want = bc().GetDataPointer(id);
    const GeData* have = stored.GetDataPointer(id);
    ASSERT_EQ(want == nullptr, have == nullptr) << id;
    if (want) {
      EXPECT_TRUE(*want == *have) << id;
    }
  }
}

TEST_F(GasMaterial, PreviewOptionsSurviveWriteAndReadUnlessTheKeyIsHeld) {
  hostimpl::ReleaseAllInput();
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    MatPreviewHandlePopupMsg fire{2}, high{8};
    mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &fire);
    mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &high);
    ASSERT_EQ(data()->GetPreviewFlags(), GASPREVIEW_FIRE | GASPREVIEW_HIGH);
    data()->GetPresetStore().selection = 3;
    HyperFile out;
    ASSERT_TRUE(out.OpenMemoryWrite('test'));
    ASSERT_TRUE(data()->Write(mat, &out));
    out.WriteLong(4711);  // whatever follows in the document
    out.Close();
    const std::vector<UCHAR> bytes = out.GetMemory();

    BaseMaterial* other = BaseMaterial::Alloc(kRigMaterial);
    auto* d = static_cast<RigMaterial*>(other->GetNodeData());
    if (held) hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, TRUE);
    HyperFile in;
    ASSERT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
    EXPECT_TRUE(d->Read(other, &in, 0));
    LONG next = 0;
    EXPECT_TRUE(in.ReadLong(&next));
    EXPECT_EQ(next, 4711);
    EXPECT_EQ(d->GetPresetStore().selection, 3);
    EXPECT_EQ(d->GetPreviewFlags(), held ? GASPREVIEW_MID : GASPREVIEW_FIRE | GASPREVIEW_HIGH);
    hostimpl::ReleaseAllInput();
    BaseMaterial::Free(other);
    // Back to the starting options for the next round.
    mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &fire);
    MatPreviewHandlePopupMsg mid{7};
    mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &mid);
  }
  // A stream that ends early fails the read.
  HyperFile empty;
  ASSERT_TRUE(empty.OpenMemoryWrite('test'));
  empty.WriteLong(1);
  empty.Close();
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead('test', empty.GetMemory().data(), LLONG(empty.GetMemory().size())));
  EXPECT_FALSE(data()->Read(mat, &in, 0));
}

TEST_F(GasMaterial, ClonesKeepOptionsAndPresetState) {
  MatPreviewHandlePopupMsg smoke{1};
  mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &smoke);
  data()->GetPresetStore().selection = 2;
  mat->Message(MSG_UPDATE, nullptr);
  auto* copy = static_cast<BaseMaterial*>(mat->GetClone(0, nullptr));
  ASSERT_TRUE(copy);
  auto* d = static_cast<RigMaterial*>(copy->GetNodeData());
  EXPECT_EQ(d->GetPreviewFlags(), GASPREVIEW_SMOKE | GASPREVIEW_MID);
  EXPECT_EQ(d->GetPresetStore().selection, 2);
  EXPECT_EQ(d->GetPresetStore().excluded, (std::vector<LONG>{2158, 2200, 2225, 2551, 2552}));
  EXPECT_EQ(d->GetChangeCounter(), data()->GetChangeCounter());
  EXPECT_GE(d->GetChangeCounter(), 1);
  EXPECT_FALSE(d->GetMarcher());
  BaseMaterial::Free(copy);
}

// ---- render start and the render calls ---------------------------------------------------------

TEST_F(GasMaterial, WithoutSimulationOrLinkEverySampleIsTransparent) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  for (bool simulation : {false, true}) {
    rig.simulation = simulation;
    if (simulation) bc().SetLink(2200, nullptr);
    EXPECT_EQ(Init(), INITRENDERRESULT_OK);
    EXPECT_FALSE(data()->GetMarcher());
    const VolumeData vd = Volumetric();
    EXPECT_EQ(vd.trans, Vector(1.0));
    EXPECT_EQ(vd.col, Vector(0.0));
  }
}

TEST_F(GasMaterial, CameraRayThroughABlockIsAbsorbedByItsLength) {
  // A block of density 0.8, eight cells deep, inside an empty border of two cells.
  const int n = 12, border = 2;
  auto d = Field(n, 0.0, 0.8);
  for (int k = border; k < n - border; ++k)
    for (int j = border; j < n - border; ++j)
      for (int i = border; i < n - border; ++i) d->GetGrid(0)->At(i, j, k) = 0.8;
  rig.sources.density = d.get();
  Medium();
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  ASSERT_TRUE(data()->GetMarcher());
  EXPECT_FALSE(data()->IsRenderDisabled());
  const VolumeData vd = Volumetric();
  // sigma 0.1 x rho 0.8 x the block's depth, within a fine step and a rim cell on each side.
  const double L = n - 2 * border, k = 0.1 * 0.8;
  EXPECT_LE(vd.trans.z, std::exp(-k * (L - 2.0)));
  EXPECT_GE(vd.trans.z, std::exp(-k * (L + 2.0)));
  EXPECT_EQ(vd.col, Vector(0.0));
  // A ray that never meets the grid is transparent.
  ray = ::Ray{Vector(-30.0, 6.0, -50.0), Vector(0.0, 0.0, 1.0)};
  VolumeData miss;
  miss.ray = &ray;
  miss.optype = 1;
  data()->CalcVolumetric(mat, &miss);
  EXPECT_EQ(miss.trans, Vector(1.0));
  // A surface call only makes the hit surface vanish.
  VolumeData surface;
  surface.trans = Vector(0.0);
  data()->CalcSurface(mat, &surface);
  EXPECT_EQ(surface.trans, Vector(1.0));
}

// Density filling the grid to its faces absorbs exactly the grid's depth, within one fine step,
// for a ray along an axis and a slanted one.
TEST_F(GasMaterial, DensityToTheGridsFacesAbsorbsTheGridsDepth) {
  const int n = 12;
  auto d = Field(n, 0.8);
  rig.sources.density = d.get();
  Medium();
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const double k = 0.1 * 0.8;
  const struct {
    Vector from, direction;
    double depth;
  } cases[] = {
      {Vector(6.0, 6.0, -50.0), Vector(0.0, 0.0, 1.0), 12.0},
      {Vector(6.5, 5.5, 70.0), Vector(0.0, 0.0, -1.0), 12.0},
      {Vector(-44.0, 6.0, 6.0), Vector(1.0, 0.0, 0.0), 12.0},
      {Vector(6.0 - 30.0, 6.0, 6.0 - 40.0), Vector(0.6, 0.0, 0.8), 12.0 / 0.8},
  };
  for (const auto& c : cases) {
    ray = ::Ray{c.from, c.direction};
    VolumeData vd;
    vd.ray = &ray;
    vd.optype = 1;
    data()->CalcVolumetric(mat, &vd);
    EXPECT_NEAR(vd.trans.x, std::exp(-k * c.depth), std::exp(-k * (c.depth - 1.0)) - std::exp(-k * c.depth))
        << c.from.x << " " << c.from.z;
  }
}

// The same smoke in a domain of 1, 100 and 0.01 document units to the simulation unit, with
// camera, light and cube scaled alike, renders the same picture: the clip, the sample positions,
// the steps and optical depths, the multiple-scattering walk and its spread widths, and the
// density noise all agree on one unit.
TEST_F(GasMaterial, TheSamePictureAtAnyDomainScale) {
  const int n = 16;
  const float cell = 0.1f;
  BaseObject* box = f.Add(Ocube, "box");
  hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, mat);
  BaseObject* cam = f.Add(Ocamera, "camera");
  BaseObject* light = f.Add(Olight, "light");
  BaseContainer rdata;
  rdata.SetLong(RDATA_XRES, 24);
  rdata.SetLong(RDATA_YRES, 18);
  const struct {
    const char* what;
    std::function<void(BaseContainer&, double domain)> set;
    bool heat = false;
  } cases[] = {
      {"single scattering", [](BaseContainer&, double) {}},
      {"multiple scattering",
       [](BaseContainer& b, double) {
         b.SetBool(2400, TRUE);
         b.SetReal(2408, 0.0001);
         b.SetReal(2352, 0.0);  // only the multiple-scattering light shows
       }},
      {"density noise", [](BaseContainer& b, double) { b.SetBool(2301, TRUE); }},
      // The fire light's falloff is a document length (like a light's), so it scales with the domain.
      {"fire light",
       [](BaseContainer& b, double domain) {
         b.SetReal(2757, 1.0);
         b.SetReal(2752, 0.8 * domain);
         b.SetLong(2556, 2);  // no emission: only the fire light shows
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Medium();
    bc().SetReal(2352, 0.6);
    bc().SetBool(2500, TRUE);
    bc().SetReal(2155, 2.5);
    std::vector<Vector> first;
    Real peak = 0.0;  // float tolerance is relative to the brightest pixel
    for (double domain : {1.0, 100.0, 0.01}) {
      c.set(bc(), domain);
      const double side = n * double(cell) * domain;
      std::unique_ptr<RenderScalarChannel> d(CreateRenderScalarChannel(
          VecInt3D{n, n, n}, Vec3D<double>{side, side, side}, Vec3D<double>{-0.5 * side, 0.0, -0.5 * side}, cell, 60));
      ASSERT_TRUE(d);
      RenderGrid* g = d->GetGrid(0);
      // A lopsided ball, so that the light's side shows.
      for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < n; ++i) {
            const double x = i + 0.5 - 8.0, y = j + 0.5 - 7.0, z = k + 0.5 - 8.0;
            g->At(i, j, k) =
                std::clamp(1.2 - std::sqrt(x * x + 1.5 * y * y + z * z) / 6.0, 0.0, 1.0) * (1.0 + 0.02 * i);
          }
      g->minValue = 0.0;
      g->maxValue = 1.2;
      d->SetValueRange(0.0, 1.2);
      rig.sources.density = d.get();
      // Heat where the smoke is thickest: degrees Celsius.
      std::unique_ptr<RenderScalarChannel> heat;
      if (c.heat) {
        heat.reset(static_cast<RenderScalarChannel*>(d->Clone()));
        RenderGrid* h = heat->GetGrid(0);
        for (std::int64_t i = 0; i < h->count; ++i) h->cells[i] = 1500.0 * h->cells[i];
        h->maxValue = 1800.0;
        heat->SetValueRange(0.0, 1800.0);
        rig.sources.temperature = heat.get();
      }
      box->SetMg(MatrixMove(Vector(0.0, 0.5 * side, 0.0)));
      box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(1.25 * side));
      cam->SetMg(Matrix(Vector(0.0, 0.5 * side, -2.5 * side), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)));
      light->SetMg(MatrixMove(Vector(-1.5 * side, 2.0 * side, -1.0 * side)));
      std::vector<Vector> px;
      ASSERT_EQ(hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px), RENDERRESULT_OK);
      rig.sources.density = nullptr;
      rig.sources.temperature = nullptr;
      if (first.empty()) {
        first = px;
        // Lit smoke, not an empty or black picture.
        for (const Vector& p : px) peak = std::max({peak, p.x, p.y, p.z});
        EXPECT_GT(peak, 0.01);
        continue;
      }
      ASSERT_EQ(px.size(), first.size());
      Real worst = 0.0;
      for (std::size_t i = 0; i < px.size(); ++i)
        for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(px[i][k] - first[i][k]));
      EXPECT_LT(worst, 1e-6 * std::max(1.0, peak)) << domain;
    }
  }
}

TEST_F(GasMaterial, RaySwitchesDecideWhichRaysSeeTheVolume) {
  auto d = Field(12, 0.8);
  auto t = Field(12, 0.0, 1000.0);
  Medium();
  struct Case {
    const char* what;
    LONG raybits;
    LONG offSwitch;  // 0: all on
    bool temperature;
    bool sees;
  } cases[] = {
      {"camera ray", 0, 0, false, true},
      {"camera rays off", 0, 2862, false, false},
      {"GI ray without temperature or fire", RAYBIT_GI, 0, false, false},
      {"GI ray with temperature", RAYBIT_GI, 0, true, true},
      {"GI rays off", RAYBIT_GI, 2863, true, false},
      {"reflection rays off", RAYBIT_CURR_REFLECTION, 2866, false, false},
      {"refraction rays off", RAYBIT_CURR_REFRACTION, 2865, false, false},
      {"transparency rays off", RAYBIT_CURR_TRANSPARENCY, 2864, false, false},
      {"AO rays off", RAYBIT_AO, 2867, false, false},
      {"AO ray", RAYBIT_AO, 0, false, true},
      {"volumetric light ray", RAYBIT_VOLUMETRICLIGHT, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.sources = RenderSources{};
    rig.sources.density = d.get();
    rig.sources.temperature = c.temperature ? t.get() : nullptr;
    for (LONG id = 2862; id <= 2867; ++id) bc().SetBool(id, id != c.offSwitch);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK);
    // The marcher answers a known emission so that GI's multiplier shows.
    rig.overrideMarch = [](MarchResult& r) { r.colour = Vec3D<double>{0.1, 0.2, 0.3}; };
    const VolumeData vd = Volumetric(c.raybits);
    rig.overrideMarch = nullptr;
    if (!c.sees) {
      EXPECT_EQ(vd.trans, Vector(1.0));
      EXPECT_EQ(vd.col, Vector(0.0));
      continue;
    }
    EXPECT_LT(vd.trans.z, 0.9);
    const double k = (c.raybits & RAYBIT_GI) ? 5.0 : 1.0;
    EXPECT_NEAR(vd.col.x, 0.1 * k, 1e-12);
    EXPECT_NEAR(vd.col.z, 0.3 * k, 1e-12);
  }
}

TEST_F(GasMaterial, NonFiniteMarchResultsBecomeNoLightAndClear) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  rig.overrideMarch = [&](MarchResult& r) {
    r.colour = Vec3D<double>{inf, nan, 0.25};
    r.transmittance = Vec3D<double>{0.5, -inf, nan};
  };
  const VolumeData vd = Volumetric();
  rig.overrideMarch = nullptr;
  EXPECT_EQ(vd.col, Vector(0.0, 0.0, 0.25));
  // A component of 1 leaves the correction out, so the transmittance is what the march gave.
  EXPECT_EQ(vd.trans, Vector(0.5, 1.0, 1.0));
}

// The sum after the march stays finite too: a huge but finite march, greyed by the correction,
// overflows there.
TEST_F(GasMaterial, NonFiniteCorrectedColourBecomesNoLight) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  bc().SetReal(2804, 0.0);  // grey: the mean of three huge components is infinite
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  rig.overrideMarch = [](MarchResult& r) {
    r.colour = Vec3D<double>{1e308, 1e308, 1e308};
    r.transmittance = Vec3D<double>{0.5, 0.5, 0.5};
  };
  const VolumeData vd = Volumetric();
  rig.overrideMarch = nullptr;
  for (Real c : {vd.col.x, vd.col.y, vd.col.z, vd.trans.x, vd.trans.y, vd.trans.z}) EXPECT_TRUE(std::isfinite(c)) << c;
}

// The multiple-scattering term joins the colour after the march's own check.
TEST_F(GasMaterial, NonFiniteLightsTermBecomesNoLight) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const double inf = std::numeric_limits<double>::infinity();
  rig.overrideMarch = [](MarchResult& r) {
    r.colour = Vec3D<double>{0.1, 0.2, 0.3};
    r.transmittance = Vec3D<double>{0.5, 0.5, 0.5};
  };
  rig.overrideLights = [inf](MarchResult& r) {
    r.colour = Vec3D<double>{inf, std::numeric_limits<double>::quiet_NaN(), -inf};
  };
  const VolumeData vd = Volumetric();
  rig.overrideMarch = nullptr;
  rig.overrideLights = nullptr;
  EXPECT_EQ(vd.col, Vector(0.0));
  for (Real t : {vd.trans.x, vd.trans.y, vd.trans.z}) EXPECT_TRUE(std::isfinite(t)) << t;
}

TEST_F(GasMaterial, ColourCorrectionAppliesOnlyBelowFullTransmittance) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  bc().SetReal(2800, 0.5);
  bc().SetReal(2802, 0.2);
  bc().SetReal(2803, 1.0);  // contrast 2
  bc().SetReal(2804, 0.0);  // grey
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const struct {
    Vec3D<double> c, t;
    Vec3D<double> wantC, wantT;
  } cases[] = {
      // Untouched: one component lets everything through.
      {{0.1, 0.2, 0.3}, {1.0, 0.5, 0.5}, {0.1, 0.2, 0.3}, {1.0, 0.5, 0.5}},
      // Opacity 0.5: + 0.5 x G(0.5) x 0.5 + 0.5 x 0.2 on each, then grey; t = (0.5 - 0.5) x 2 + 0.5.
      {{0.1, 0.2, 0.3}, {0.5, 0.5, 0.5}, {0.425, 0.425, 0.425}, {0.5, 0.5, 0.5}},
      // Opacity 0.75: 0.5 x 0.75 x 0.75 + 0.75 x 0.2; t = (0.25 - 0.5) x 2 + 0.5.
      {{0.0, 0.0, 0.0}, {0.25, 0.25, 0.25}, {0.43125, 0.43125, 0.43125}, {0.0, 0.0, 0.0}},
  };
  for (const auto& k : cases) {
    Vec3D<double> c = k.c, t = k.t;
    data()->ApplyColorCorrection(c, t);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(c[i], k.wantC[i], 1e-12);
      EXPECT_NEAR(t[i], k.wantT[i], 1e-12);
    }
  }
}

TEST_F(GasMaterial, MissingCorrectionGradientFailsTheRender) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  bc().RemoveData(2801);
  EXPECT_EQ(Init(), INITRENDERRESULT_OUTOFMEMORY);
}

TEST_F(GasMaterial, FailedPrecomputationRendersTransparentUntilTheNextGoodStart) {
  auto d = Field(12, 0.8);
  rig.sources.density = d.get();
  Medium();
  bc().SetLong(2353, 9);  // no such phase function
  EXPECT_EQ(Init(), INITRENDERRESULT_OK);
  EXPECT_TRUE(data()->IsRenderDisabled());
  EXPECT_EQ(Volumetric().trans, Vector(1.0));
  bc().SetLong(2353, 1);
  EXPECT_EQ(Init(), INITRENDERRESULT_OK);
  EXPECT_FALSE(data()->IsRenderDisabled());
  EXPECT_LT(Volumetric().trans.z, 1.0);
}

// Transparency rays of the lights: density up to z = 9 of a 12-cell grid, clear air above. A
// shadow ray ends at the segment's back point, a volumetric light ray at the light; a call that
// names no light passes everything; the tint never lets more through than arrives nor less than
// nothing.
TEST_F(GasMaterial, TransparencyRaysTintTheLightsShadowWithinZeroAndOne) {
  const int n = 12;
  auto d = Field(n, 0.0, 0.8);
  for (int k = 0; k < 9; ++k)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) d->GetGrid(0)->At(i, j, k) = 0.8;
  rig.sources.density = d.get();
  Medium();
  bc().SetBool(2501, TRUE);
  const RayLight lamp = [] {
    RayLight l;
    l.pos = Vector(6.0, 6.0, 6.0);
    l.color = Vector(1.0);
    return l;
  }();
  const struct {
    const char* what;
    bool light;
    LONG raybits;
    double from, to;  // the ray's start and back point along z
    double strength;
    Vector tint;
    double absorption;
    double marchedTo;  // where the shadow march ends; below `from`: everything passes
    double want;       // -1: the tint formula on the march's transmittance, within [0, 1]
  } cases[] = {
      {"shadow ray", true, 0, -50.0, 50.0, 0.5, Vector(0.2, 0.5, 1.0), 0.1, n, -1.0},
      {"no light named", false, 0, -50.0, 50.0, 0.5, Vector(0.2, 0.5, 1.0), 0.1, -99.0, 1.0},
      {"volumetric light ray", true, RAYBIT_VOLUMETRICLIGHT, -50.0, 50.0, 0.5, Vector(0.2, 0.5, 1.0), 0.1, 6.0, -1.0},
      // 0.1 x (0 + 3 - 1) + 1 = 1.2 before the clamp.
      {"clear air at the defaults", true, RAYBIT_VOLUMETRICLIGHT, 10.0, 50.0, 0.1, Vector(0.0), 0.1, 10.0, 1.0},
      // 4 x (0 + 3 x 0.008 - 1) + 1 is far below 0.
      {"strong tint through dense smoke", true, 0, -50.0, 50.0, 4.0, Vector(0.0), 0.5, n, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bc().SetReal(2502, c.strength);
    bc().SetVector(2506, c.tint);
    bc().SetReal(2453, c.absorption);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK);
    VolumeData vd = Ray(RAYBIT_CURR_TRANSPARENCY | c.raybits);
    ray.p = Vector(6.0, 6.0, c.from);
    vd.back_p = Vector(6.0, 6.0, c.to);
    if (c.light) vd.light = &lamp;
    data()->CalcTransparency(mat, &vd);
    Vec3D<double> want{c.want, c.want, c.want};
    if (c.want < 0.0) {
      // The shadow march of the same clipped segment.
      RaySegment s;
      MakeRaySegment(s, Vec3D<double>{6.0, 6.0, std::max(c.from, 1e-7)}, Vec3D<double>{6.0, 6.0, c.marchedTo - 1e-7});
      MarchResult r;
      const_cast<RayMarcher*>(data()->GetMarcher())
          ->MarchShadowRay(r, s, Vec3D<double>{1, 1, 1}, data()->GetMarcher()->GetShadowSteps(), 0);
      ASSERT_LT(r.transmittance.x, 0.9);
      const Vector t(r.transmittance.x, r.transmittance.y, r.transmittance.z);
      const double k = (1 - c.tint.x) * t.x + (1 - c.tint.y) * t.y + (1 - c.tint.z) * t.z;
      for (int i = 0; i < 3; ++i) want[i] = std::clamp(c.strength * (c.tint[i] + k - 1.0) + 1.0, 0.0, 1.0);
    }
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(vd.trans[i], want[i], 1e-6) << i;
  }
  // Switched off, transparency rays pass.
  bc().SetBool(2501, FALSE);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  VolumeData vd = Ray();
  vd.back_p = Vector(6.0, 6.0, 50.0);
  vd.light = &lamp;
  data()->CalcTransparency(mat, &vd);
  EXPECT_EQ(vd.trans, Vector(1.0));
}

// Through the host's ray driver: a cube twice the grid's size carries the material; only rays
// that cross the grid see the volume, and the image is the same for any worker count.
TEST_F(GasMaterial, TheCubeOnlyStartsRaysTheGridDecidesWhereTheVolumeIs) {
  const int n = 12;
  auto d = Field(n, 0.8);
  rig.sources.density = d.get();
  Medium();
  rig.overrideMarch = [](MarchResult& r) { r.colour = Vec3D<double>{0.5, 0.25, 0.125}; };
  BaseObject* box = f.Add(Ocube, "box");
  box->SetMg(MatrixMove(Vector(n * 0.5)));
  box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(2.0 * n));
  hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, mat);
  BaseObject* cam = f.Add(Ocamera, "camera");
  cam->SetMg(Matrix(Vector(n * 0.5, n * 0.5, n * 4.0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  BaseContainer rdata;
  rdata.SetLong(RDATA_XRES, 32);
  rdata.SetLong(RDATA_YRES, 32);
  std::vector<Vector> first;
  for (LONG cpus : {1, 3}) {
    hostimpl::SetCPUCount(cpus);
    std::vector<Vector> px;
    ASSERT_EQ(hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px), RENDERRESULT_OK);
    hostimpl::SetCPUCount(0);
    ASSERT_EQ(px.size(), 32u * 32u);
    if (first.empty()) {
      first = px;
      continue;
    }
    EXPECT_EQ(px, first);
  }
  rig.overrideMarch = nullptr;
  // The middle sees the volume. Ten pixels off the middle a ray enters the cube (24 wide, 30 away)
  // but passes beside the grid (12 wide, 36 to 48 away).
  const Vector middle = first[16 * 32 + 16];
  EXPECT_NEAR(middle.x, 0.5, 1e-12);
  EXPECT_NEAR(middle.z, 0.125, 1e-12);
  EXPECT_EQ(first[16 * 32 + 26], Vector(0.0));
  EXPECT_EQ(first[16 * 32 + 6], Vector(0.0));
  EXPECT_GT(rig.volumetricCalls, 0);
}

// One flat colour, lit or not.
class FlatMaterial : public MaterialData {
 public:
  static inline Vector colour;
  void CalcSurface(BaseMaterial*, VolumeData* vd) override { vd->col = colour; }
};
constexpr LONG kFlatMaterial = 1999817;  // 1999813 is the page test's material

// An opaque block inside uniform lit smoke: its pixel is the in-scatter of the smoke in front of it
// plus its colour through that smoke, and the smoke behind it is never seen.
TEST_F(GasMaterial, AnOpaqueObjectInTheSmokeHidesWhatLiesBehindIt) {
  const int n = 12;
  ASSERT_TRUE(hostkit::RegisterTestType(kFlatMaterial, hostimpl::NodeKind::Material, hostkit::AllocData<FlatMaterial>));
  BaseMaterial* flat = BaseMaterial::Alloc(kFlatMaterial);
  ASSERT_TRUE(flat);
  f.doc()->InsertMaterial(flat);
  BaseObject* box = f.Add(Ocube, "box");
  box->SetMg(MatrixMove(Vector(n * 0.5)));
  box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(2.0 * n));
  hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, mat);
  // The block spans z 4 to 8; the camera looks down -z from z 48, so 4 units of smoke lie in front.
  BaseObject* block = f.Add(Ocube, "block");
  block->SetMg(MatrixMove(Vector(n * 0.5)));
  block->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(4.0));
  hostkit::SetLinkParam(block->MakeTag(Ttexture), TEXTURETAG_MATERIAL, flat);
  BaseObject* cam = f.Add(Ocamera, "camera");
  cam->SetMg(Matrix(Vector(n * 0.5, n * 0.5, n * 4.0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  // Beside the camera: the light reaches the front smoke without crossing what lies behind the block.
  f.Add(Olight, "light")->SetMg(MatrixMove(Vector(n * 0.5, n * 0.5, n * 3.0)));
  BaseContainer rdata;
  rdata.SetLong(RDATA_XRES, 9);
  rdata.SetLong(RDATA_YRES, 9);
  Medium();
  bc().SetReal(2352, 0.6);  // the light scatters
  auto render = [&](double behind, const Vector& colour) {
    FlatMaterial::colour = colour;
    auto d = Field(n, 0.8);
    // Cells a whole cell behind the block's front face: no sample in front of the face reads them.
    for (int k = 0; k < 7; ++k)
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) d->GetGrid(0)->At(i, j, k) = behind;
    rig.sources.density = d.get();
    std::vector<Vector> px;
    EXPECT_EQ(hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px), RENDERRESULT_OK);
    rig.sources.density = nullptr;
    return px.size() == 81u ? px[4 * 9 + 4] : Vector(-1.0);
  };
  const Vector colour(0.25, 0.5, 0.75);
  const Vector pixel = render(0.8, colour);
  EXPECT_EQ(render(0.0, colour), pixel);
  EXPECT_EQ(render(1.0, colour), pixel);
  // A black block shows only the light the front smoke scatters; the block's colour adds what
  // passes that smoke: sigma 0.1 x rho 0.8 over 4 units, within a cell of march error.
  const Vector inScatter = render(0.8, Vector(0.0));
  const double k = 0.1 * 0.8;
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(inScatter[c], 0.0) << c;
    const double through = (pixel[c] - inScatter[c]) / colour[c];
    EXPECT_LE(through, std::exp(-k * 3.0)) << c;
    EXPECT_GE(through, std::exp(-k * 5.0)) << c;
  }
  // The front smoke alone (nothing from the block's face on) scatters the same light, within the
  // march's last step.
  block->SetMg(MatrixMove(Vector(1000.0)));  // out of sight
  auto d = Field(n, 0.8);
  for (int k2 = 0; k2 < 8; ++k2)
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) d->GetGrid(0)->At(i, j, k2) = 0.0;
  rig.sources.density = d.get();
  std::vector<Vector> px;
  ASSERT_EQ(hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px), RENDERRESULT_OK);
  rig.sources.density = nullptr;
  ASSERT_EQ(px.size(), 81u);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[4 * 9 + 4][c], inScatter[c], 0.125 * inScatter[c]) << c;
}

// The smoke in front of an opaque block passes the block's colour by Beer-Lambert over the path to
// its face: the block's pixel, less a black block's (the smoke's own light), over the colour is
// exp(-sigma rho d) within 1%, at depths that fall between the march's steps and on one, with the
// start jittered. (With averaging, p2159, the first sample's factor is averaged with 1, which by
// itself leaves half a step's absorption out.)
TEST_F(GasMaterial, TheSmokeInFrontOfAnOpaqueBlockPassesItsColourByBeerLambert) {
  const int n = 12;
  ASSERT_TRUE(hostkit::RegisterTestType(kFlatMaterial, hostimpl::NodeKind::Material, hostkit::AllocData<FlatMaterial>));
  BaseMaterial* flat = BaseMaterial::Alloc(kFlatMaterial);
  ASSERT_TRUE(flat);
  f.doc()->InsertMaterial(flat);
  BaseObject* box = f.Add(Ocube, "box");
  box->SetMg(MatrixMove(Vector(n * 0.5)));
  box->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(2.0 * n));
  hostkit::SetLinkParam(box->MakeTag(Ttexture), TEXTURETAG_MATERIAL, mat);
  BaseObject* block = f.Add(Ocube, "block");
  block->GetDataInstance()->SetVector(PRIM_CUBE_LEN, Vector(2.0));
  hostkit::SetLinkParam(block->MakeTag(Ttexture), TEXTURETAG_MATERIAL, flat);
  BaseObject* cam = f.Add(Ocamera, "camera");
  cam->SetMg(Matrix(Vector(n * 0.5, n * 0.5, n * 4.0), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, -1)));
  f.Add(Olight, "light")->SetMg(MatrixMove(Vector(n * 0.5, n * 0.5, n * 3.0)));
  BaseContainer rdata;
  rdata.SetLong(RDATA_XRES, 3);
  rdata.SetLong(RDATA_YRES, 3);
  Medium();
  bc().SetReal(2352, 0.6);  // the smoke's own light
  bc().SetReal(2153, 1.0);
  auto d = Field(n, 0.8);
  rig.sources.density = d.get();
  auto centre = [&](const Vector& colour) {
    FlatMaterial::colour = colour;
    std::vector<Vector> px;
    EXPECT_EQ(hostimpl::RenderPixels(f.doc(), rdata, 0, nullptr, px), RENDERRESULT_OK);
    return px.size() == 9u ? px[4] : Vector(-1.0);
  };
  const Vector colour(0.25, 0.5, 0.75);
  const double k = 0.1 * 0.8;
  // The smoke's face is the grid's at z = 12; the block's face lies d below it.
  for (double depth : {2.3, 4.0, 6.65}) {
    SCOPED_TRACE(depth);
    block->SetMg(MatrixMove(Vector(n * 0.5, n * 0.5, n - depth - 1.0)));
    const Vector black = centre(Vector(0.0));
    const Vector pixel = centre(colour);
    for (int c = 0; c < 3; ++c) {
      EXPECT_GT(black[c], 0.0) << c;
      EXPECT_NEAR((pixel[c] - black[c]) / colour[c] / std::exp(-k * depth), 1.0, 0.01) << c;
    }
  }
  rig.sources.density = nullptr;
}

}  // namespace
