/*
 * Drives the material's parameter page through the messages and parameter calls a host would use,
 * then checks the container, the dirty counters, the images and the description that result. The
 * fixture gives each test a fresh document with one material in it. Tests write to the container
 * directly when they only need a state, and go through SetParameter when the material has to
 * notice the edit. Expected images are recomputed from the preview and colour table code and
 * compared pixel by pixel. The preset test works on files in a temporary folder and queues its
 * dialog answers before the button press that needs them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "constraints/noise_preview.h"
#include "core/blackbody.h"
#include "help/preset_store.h"
#include "host/base_bitmap.h"
#include "host/bitmap_button.h"
#include "host/description.h"
#include "host/file_system.h"
#include "host/gradient.h"
#include "host/in_exclude_data.h"
#include "host/messages.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/dialog_queue.h"
#include "hostkit/doc_fixture.h"
#include "rendering/gas_material.h"
#include "rendering/parameter_previews.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING;

// A type id for these tests, used both to register the class and to attach its description
// resource; the two must match because the page loads its description by node type.
constexpr LONG kPageMaterial = 1999813;

// Climbs three levels from the test data directory, so moving that directory breaks the resource
// lookup.
fs::path RepoRoot() { return fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path(); }

// The material is inserted into the document because links are resolved, and the simulation scene
// is searched, through the node's document.
class GasMaterialPage : public ::testing::Test {
 protected:
  void SetUp() override {
    hostkit::RegisterTestType(kPageMaterial, hostimpl::NodeKind::Material,
                              hostkit::AllocData<C4D_GasRenderer_Material>);
    mat = BaseMaterial::Alloc(kPageMaterial);
    ASSERT_TRUE(mat);
    f.doc()->InsertMaterial(mat);
  }
  // The cast holds because SetUp registered this type with an allocator for exactly this class.
  C4D_GasRenderer_Material* data() const { return static_cast<C4D_GasRenderer_Material*>(mat->GetNodeData()); }
  BaseContainer& bc() const { return *mat->GetDataInstance(); }
  // Goes through the material's SetDParameter and therefore moves the dirty counters, which a
  // write through bc() does not.
  void Set(LONG id, const GeData& v) { mat->SetParameter(DescID(id), v, 0); }
  void Validate() {
    DescriptionValidate v;
    mat->Message(MSG_DESCRIPTION_VALIDATE, &v);
  }
  void Press(LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    mat->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // The caller owns the returned bitmap and frees it. Null means that the material drew nothing
  // for this id.
  BaseBitmap* Image(LONG id) {
    DescriptionGetBitmap req;
    req.id = DescID(id);
    mat->Message(MSG_DESCRIPTION_GETBITMAP, &req);
    return req.bmp;
  }

  hostkit::DocFixture f;
  BaseMaterial* mat = nullptr;
};

// The pairs cover a second value that is too low, one already higher and one that is equal. The
// first value must come through unchanged each time.
TEST_F(GasMaterialPage, ConfirmingAnEditRaisesCoarseStepsAndDerivesTheMapColour) {
  const struct {
    LONG fine, coarse;
    Real fineValue, coarseValue, want;
  } cases[] = {
      {2154, 2155, 2.0, 1.5, 2.0},
      {2154, 2155, 1.0, 3.0, 3.0},
      {2451, 2452, 4.0, 0.5, 4.0},
      {2451, 2452, 1.0, 1.0, 1.0},
  };
  for (const auto& c : cases) {
    bc().SetReal(c.fine, c.fineValue);
    bc().SetReal(c.coarse, c.coarseValue);
    Validate();
    EXPECT_EQ(bc().GetReal(c.coarse), c.want) << c.coarse;
    EXPECT_EQ(bc().GetReal(c.fine), c.fineValue);
  }
  InitGradientParameter(bc(), 2227, Gradient::MODE_COLOR, 3, Gradient::INTERPOLATION_LINEAR);  // black
  // Black at position 0 makes the gradient's factor 1 + 1 = 2, so the components are 2 * exp(-v):
  // 2.0, about 0.736 and about 0.271.
  bc().SetVector(2454, Vector(0.0, 1.0, 2.0));
  Validate();
  const Vector v = bc().GetVector(2462);
  EXPECT_NEAR(v.x, 2.0, 1e-15);
  EXPECT_NEAR(v.y, 2.0 * std::exp(-1.0), 1e-15);
  EXPECT_NEAR(v.z, 2.0 * std::exp(-2.0), 1e-15);
}

// Rows next to the ranges matter most here: 2602 lies just below the fire range that starts at
// 2603, and 2351 lies above the noise range that ends at 2348, so neither may move a counter.
TEST_F(GasMaterialPage, PreviewImagesAreRedrawnOnlyForTheirOwnParameters) {
  const struct {
    LONG id;
    GeData value;
    int noise, fire;  // change of each counter
  } cases[] = {
      {2305, GeData(LONG(3)), 1, 0},  {2304, GeData(LONG(9)), 1, 0}, {2317, GeData(2.0), 1, 0},
      {2602, GeData(LONG(0)), 0, 0},  {2603, GeData(LONG(2)), 0, 1}, {2606, GeData(2.0), 0, 1},
      {2608, GeData(TRUE), 0, 1},     {2351, GeData(0.3), 0, 0},
  };
  for (const auto& c : cases) {
    // Differences are compared, not totals, because the counters keep growing from row to row.
    const ULONG noise = data()->GetNoiseDirty(), fire = data()->GetFireDirty();
    Set(c.id, c.value);
    EXPECT_EQ(data()->GetNoiseDirty(), noise + c.noise) << c.id;
    EXPECT_EQ(data()->GetFireDirty(), fire + c.fire) << c.id;
  }
  // The buttons' values carry the counters; setting a button resets its counter and stores nothing.
  GeData value;
  ASSERT_TRUE(mat->GetParameter(DescID(2601), value, 0));
  auto* button = static_cast<BitmapButtonStruct*>(value.GetCustomDataType(CUSTOMDATATYPE_BITMAPBUTTON));
  ASSERT_TRUE(button);
  EXPECT_EQ(button->id, 2601);
  EXPECT_EQ(button->node, mat);
  EXPECT_EQ(button->dirty, data()->GetFireDirty());
  // The value passed is irrelevant; setting the button id is itself the reset.
  Set(2601, GeData(LONG(0)));
  Set(2300, GeData(LONG(0)));
  EXPECT_EQ(data()->GetFireDirty(), 0u);
  EXPECT_EQ(data()->GetNoiseDirty(), 0u);
  // Nothing reaches the container because SetDParameter reports the button's value as handled.
  EXPECT_FALSE(bc().GetDataPointer(2601));
}

// The density noise image is the noise constraint's preview of the material's noise settings
// (the seed itself, limited after the contrast), in the colours of the noise curve.
TEST_F(GasMaterialPage, NoiseImageIsTheConstraintsPreview) {
  bc().SetLong(2304, 1008);
  bc().SetReal(2306, 2.0);
  bc().SetVector(2307, Vector(1.0, 0.5, 4.0));
  bc().SetReal(2317, 3.0);
  bc().SetReal(2316, 0.1);
  Gradient red;
  // A ramp from black to red turns the noise value into the red channel and keeps green at 0, so
  // each pixel shows the value it was drawn from.
  red.InsertKnot(GradientKnot{Vector(0.0), 1.0, 0.0, 0.5});
  red.InsertKnot(GradientKnot{Vector(1.0, 0.0, 0.0), 1.0, 1.0, 0.5});
  bc().SetData(2303, GeData(CUSTOMDATATYPE_GRADIENT, red));
  BaseBitmap* image = Image(2300);
  ASSERT_TRUE(image);
  QUARN_GLOBAL::QUARN_TOLUM::NoisePreviewSettings s;
  s.seed = 1008;
  // The expected axes are 2.0 * 0.01 times (1, 0.5, 4), written out here so that the material's
  // own conversion is tested.
  s.reciprocalScale = QUARN_GLOBAL::Vec3D<double>{1.0 / 0.02, 1.0 / 0.01, 1.0 / 0.08};
  // Settings the test did not change are read back from the container. Time, repeat and low clip
  // are not copied, so the comparison also relies on the material's values agreeing with the
  // defaults of the settings struct.
  s.shape.type = bc().GetLong(2305, NOISE_DEFAULT);
  s.shape.octaves = bc().GetReal(2308, 3.0);
  s.shape.contrast = 3.0;
  s.shape.brightness = 0.1;
  s.shape.absolute = bc().GetBool(2313);
  s.shape.sampleRadius = bc().GetReal(2312, 1.0);
  s.shape.detailAttenuation = bc().GetReal(2311, 1.0);
  s.shape.highClip = bc().GetReal(2315, 1.0);
  const C4DNoise noise(1008);
  // Takes the first and last column and row of the 200 by 80 image plus one inner column, which
  // would reveal a shift or a swapped axis.
  for (LONG x : {0, 71, 199})
    for (LONG y : {0, 79}) {
      const double v = QUARN_GLOBAL::QUARN_TOLUM::NoisePreviewValue(noise, s, x, y);
      UWORD r = 0, g = 0, b = 0;
      image->GetPixel(x, y, &r, &g, &b);
      // The cast truncates, so 0.5 becomes 127 and not 128; the drawing code has to convert the
      // same way for an exact match.
      EXPECT_EQ(r, UWORD(v * 255.0)) << x << " " << y;
      EXPECT_EQ(g, 0) << x << " " << y;
    }
  BaseBitmap::Free(image);
}

TEST_F(GasMaterialPage, PreviewImages) {
  BaseBitmap* noise = Image(2300);
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->GetBw(), 200);
  EXPECT_EQ(noise->GetBh(), 80);
  BaseBitmap::Free(noise);

  // Halving the range makes the bar end at 300 + 9700 * 0.5 = 5150 instead of 10000, which shows
  // that 2606 reaches the drawing.
  bc().SetReal(2606, 0.5);
  BaseBitmap* bar = Image(2601);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->GetBw(), 200);
  EXPECT_EQ(bar->GetBh(), 15);
  BlackbodyColorTable table;
  table.minimum = 300.0;
  table.maximum = 10000.0;
  table.step = 5.0;
  // The arguments repeat the fallbacks in DrawParameterPreview: scale 1, white (1, 1, 1), colour
  // system 4, no adaptation, gamma on.
  table.Build(1.0, Vec3D<double>{1, 1, 1}, 4, false, true);
  for (LONG x : {0, 100, 199}) {
    // Column 0 maps to 300, column 100 to about 2737 and column 199 to 5150. The first and last
    // row must agree, as the colour varies along x only.
    const Vec3D<double> c = table.Lookup(300.0 + x / 199.0 * 9700.0 * 0.5);
    for (LONG y : {0, 14}) {
      UWORD r = 0, g = 0, b = 0;
      bar->GetPixel(x, y, &r, &g, &b);
      EXPECT_EQ(r, UWORD(c.x * 255.0)) << x;
      EXPECT_EQ(b, UWORD(c.z * 255.0)) << x;
    }
  }
  BaseBitmap::Free(bar);
  // 2351 is an ordinary parameter, so the request comes back without a bitmap.
  EXPECT_FALSE(Image(2351));
}

TEST_F(GasMaterialPage, TheFireModeAndPhaseDecideWhatIsShown) {
  GeResource res;
  ASSERT_TRUE(res.Init(Filename(RepoRoot())));
  // Without this registration LoadDescription has nothing to load for the test's type id, and
  // GetDDescription would return FALSE.
  ASSERT_TRUE(RegisterDescription(kPageMaterial, "tl_shader_gas", &res)) << hostimpl::ResourceErrors().back();
  // Builds a new description for each query, so hide flags from an earlier mode cannot leak into
  // the next check. An id missing from the resource fails the test and does not pass as visible.
  auto hidden = [&](LONG id) {
    Description d;
    LONG flags = 0;
    EXPECT_TRUE(data()->GetDDescription(mat, &d, flags));
    EXPECT_TRUE(flags & DESCFLAGS_DESC_LOADED);
    const BaseContainer* e = d.GetParameterI(DescID(id));
    EXPECT_TRUE(e) << id;
    return e && e->GetBool(DESC_HIDE);
  };
  const std::vector<LONG> blackbody = {2601, 2603, 2604, 2605, 2606, 2607, 2608};
  // Mode 2 stands for the modes that hide neither 2602 nor the blackbody group.
  for (LONG mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    bc().SetLong(2600, mode);
    EXPECT_EQ(hidden(2602), mode == 0);
    for (LONG id : blackbody) EXPECT_EQ(hidden(id), mode == 1) << id;
  }
  const struct {
    LONG phase;
    // These are the expected hidden states: g for 2354 and lobe for 2356.
    bool g, lobe;
  } phases[] = {{0, true, true}, {1, false, true}, {7, false, false}};
  for (const auto& p : phases) {
    bc().SetLong(2353, p.phase);
    EXPECT_EQ(hidden(2354), p.g) << p.phase;
    EXPECT_EQ(hidden(2356), p.lobe) << p.phase;
  }
  bc().SetLong(2753, 0);
  EXPECT_TRUE(hidden(2754));
  bc().SetLong(2753, 1);
  EXPECT_FALSE(hidden(2754));
  // The noise types come from the host's noise library.
  Description d;
  LONG flags = 0;
  ASSERT_TRUE(data()->GetDDescription(mat, &d, flags));
  // Looks the name up by noise type 13, which holds only while the menu is keyed by type and not
  // by position.
  EXPECT_EQ(d.GetParameterI(DescID(2305))->GetContainer(DESC_CYCLE).GetString(13).Std(), "Smooth 13");
  // Under the recursion lock nothing is built.
  flags = DESCFLAGS_DESC_RECURSIONLOCK;
  EXPECT_FALSE(data()->GetDDescription(mat, &d, flags));
}

TEST_F(GasMaterialPage, EnablingFollowsTheSwitchesAndLinks) {
  auto enabled = [&](LONG id) { return data()->GetDEnabling(mat, DescID(id), GeData(), 0, nullptr); };
  // A plain null object is enough, because the enabling rules ask only whether the link resolves
  // and not what it points to.
  BaseObject* solver = f.Add(Onull, "solver");
  // The container is shared by all rows, so each setter writes the values its own rule reads. The
  // 2405 and 2407 rows hold 2400 on and flip the override, while the 2409 row holds the override
  // off and flips 2400; together they test both halves of that rule.
  const struct {
    LONG id;
    std::function<void(bool)> set;
  } cases[] = {
      {2202, [&](bool on) { bc().SetLink(2203, on ? solver : nullptr); }},
      {2553, [&](bool on) { bc().SetLink(2555, on ? solver : nullptr); }},
      {2254, [&](bool on) { bc().SetLong(2253, on ? 2 : 0); }},
      {2458, [&](bool on) { bc().SetLong(2457, on ? 1 : 0); }},
      {2653, [&](bool on) { bc().SetLong(2652, on ? 1 : 0); }},
      {2703, [&](bool on) { bc().SetLong(2702, on ? 1 : 0); }},
      {2401, [&](bool on) { bc().SetBool(2400, on); }},
      {2420, [&](bool on) { bc().SetBool(2400, on); }},
      {2405, [&](bool on) { bc().SetBool(2400, TRUE), bc().SetBool(2412, !on); }},
      {2407, [&](bool on) { bc().SetBool(2400, TRUE), bc().SetBool(2414, !on); }},
      {2409, [&](bool on) { bc().SetBool(2400, on), bc().SetBool(2413, FALSE); }},
      {2462, [&](bool on) { bc().SetBool(2464, !on); }},
      {2504, [&](bool on) { bc().SetBool(2501, on); }},
      {2508, [&](bool on) { bc().SetBool(2500, on); }},
      {2556, [&](bool on) { bc().SetLink(2551, solver), bc().SetLink(2552, on ? solver : nullptr); }},
  };
  for (const auto& c : cases) {
    c.set(true);
    EXPECT_TRUE(enabled(c.id)) << c.id;
    c.set(false);
    EXPECT_FALSE(enabled(c.id)) << c.id;
  }
  // No rule names 2351, so it stays enabled whatever the switches above were left at.
  EXPECT_TRUE(enabled(2351));
}

// Presets carry every setting but the links and the light list.
TEST_F(GasMaterialPage, PresetButtonsNeverTouchTheLinksOrTheLightList) {
  // The process id in the name keeps test runs going on at the same time out of each other's
  // folder.
  const fs::path folder = fs::temp_directory_path() / ("ptl_gas_presets_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  PresetStore& store = data()->GetPresetStore();
  // Points the store at the temporary folder before any button is pressed, so saving and deleting
  // stay inside it.
  store.folder = Filename(folder);
  BaseObject* channel = f.Add(Onull, "channel");
  const std::vector<LONG> links = {2200, 2225, 2551, 2552};
  hostkit::DialogScope dialogs;

  // Save the current settings under a new name, with a different scale and links.
  bc().SetReal(2251, 3.5);
  // The links are set before saving, so a preset that wrongly stored them would bring them back on
  // loading.
  for (LONG id : links) bc().SetLink(id, channel);
  hostkit::AnswerRename(String("mine"));
  Press(2103);
  ASSERT_TRUE(fs::exists(folder / "mine.grp"));
  // A name that leaves the folder writes nothing.
  hostkit::AnswerRename(String("../outside"));
  Press(2103);
  EXPECT_FALSE(fs::exists(folder.parent_path() / "outside.grp"));

  // Another material state: other scale, no links, a light in the list.
  bc().SetReal(2251, 1.0);
  for (LONG id : links) bc().SetLink(id, nullptr);
  // The light is added after saving, when the stored state had none. A load that touched the list
  // would therefore change its count from 1.
  hostkit::AddToList(mat, 2158, channel);
  Description d;
  // ListPresetFiles needs the drop-down parameter 2100 to fill, so a bare one is added to the
  // empty description first.
  ASSERT_TRUE(d.SetParameter(DescID(2100), BaseContainer(), DescID(DESCID_ROOT)));
  ListPresetFiles(store, &d, nullptr);
  // Selects the entry of the one preset in the folder; the scale returning to 3.5 below confirms
  // that it was loaded.
  bc().SetLong(2100, 1);
  hostkit::AnswerYes();
  Press(2101);
  EXPECT_EQ(bc().GetReal(2251), 3.5);
  for (LONG id : links) EXPECT_FALSE(bc().GetLink(id, f.doc())) << id;
  auto* lights = static_cast<InExcludeData*>(bc().GetCustomDataType(2158, CUSTOMDATATYPE_INEXCLUDE_LIST));
  ASSERT_TRUE(lights);
  EXPECT_EQ(lights->GetObjectCount(), 1);

  // Deleting the chosen preset asks the host to rebuild the drop-down.
  hostimpl::ClearCoreEvents();
  Press(2104);
  EXPECT_FALSE(fs::exists(folder / "mine.grp"));
  // Events were cleared just before the press, so exactly one means that the delete sent the
  // rebuild request and nothing else.
  ASSERT_EQ(hostimpl::CoreEvents().size(), 1u);
  EXPECT_EQ(hostimpl::CoreEvents()[0].id, 0x65646D76);
  fs::remove_all(folder);
}

}  // namespace
