/*
 * Tests the grid sampler shader inside a small document whose channels hold grids of known values.
 * The fixture builds the scene, steps it once so that the grids exist, and allocates a shader.
 * Tests then fill cells and set parameters, call Init to prepare the shader, and compare the
 * colours that At returns with values worked out by hand or from an equal temperature table.
 * Because InitRender copies parameters, a changed setting takes effect after another Init. Further
 * tests cover the editor side: the source popup, the preview counter and bitmap, and which
 * parameters are hidden.
 */
#include "rendering/grid_sampler_shader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "channels/document_test_fixture.h"
#include "host/bitmap_button.h"
#include "host/description.h"
#include "host/gradient.h"
#include "host/messages.h"
#include "host/popup_menu.h"
#include "nodebase/link_menu.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "rendering/parameter_previews.h"
#include "ptl_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace grid_ops;
using QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::BlackbodyColorTable;
using QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::InitGradientParameter;

// Climbs three directories from the test data, so it depends on how deep that directory lies.
fs::path RepoRoot() { return fs::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path(); }

constexpr LONG kTypeNode = 1399060;  // an engine object of the type in its parameter 9001
constexpr LONG kParamType = 9001;

// Poses as an engine object of whatever type its parameter holds. The type is read at each call,
// so a test can change it on the same node. It derives from iObject alone, so the shader's casts
// to solver classes give null even when the type claims to be a solver.
class TypedObject : public iObject {
 public:
  TypedObject(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategorySettings; }
  int GetTypeId() const override { return int(const_cast<TypedObject*>(this)->handle_.GetLong(kParamType, 0)); }
  iBase* Clone() const override { return CloneAs(*this); }
};

std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kTypeNode, MakeEngineObject<TypedObject>});
  return rows;
}

// Four unit cells a side at the origin: a scalar channel, a vector channel and a solver over them.
class GridSampler : public DocumentTest {
 protected:
  // The order matters: node types and the engine factory have to be in place before the objects
  // are added, and the step has to run before the scene and its grids can be looked up.
  void SetUp() override {
    DocumentTest::SetUp();
    RegisterPlainNode(kTypeNode);
    InstallEngineFactory(&typed_);
    ASSERT_TRUE(hostkit::RegisterTestType(ID_GRID_SAMPLER, hostimpl::NodeKind::Shader,
                                          hostkit::AllocData<C4D_GridSampler_Shader>));
    root = AddRoot(f, 30, 1.0);
    BaseObject* box = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(box, kParamBoxMin, GeData(Vector(0.0)));
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(4.0)));
    bounds = box;
    scalar = f.Add(kScalarNode, "scalar", root);
    vector = f.Add(kVectorNode, "vector", root);
    typed = f.Add(kTypeNode, "typed", root);
    plain = f.Add(Onull, "plain", root);
    f.doc()->SetTime(BaseTime(0, 30));
    ASSERT_TRUE(f.Step());
    scene = SceneOf(f, root);
    ASSERT_TRUE(scene);
    auto* channel = dynamic_cast<ScalarChannelD*>(
        scene->FindObject(scalar, kCategoryChannel, kDataBitScalar, kDataBitAny, kTypeAny));
    ASSERT_TRUE(channel && channel->GetGrid(0));
    grid = channel->GetGrid(0);
    ASSERT_EQ(grid->Resolution(), (VecInt3D{4, 4, 4}));
    // With bounds of 0 and 1 the ramp passes values through unchanged: a cell value of 0.5 gives t
    // = 0.5.
    grid->minValue = 0.0;
    grid->maxValue = 1.0;
    sh = BaseShader::Alloc(ID_GRID_SAMPLER);
    ASSERT_TRUE(sh);
  }
  // The render state goes while the document still exists. sh is null if SetUp stopped early.
  void TearDown() override {
    if (sh) data()->FreeRender(sh);
    BaseShader::Free(sh);
    DocumentTest::TearDown();
  }
  C4D_GridSampler_Shader* data() const { return static_cast<C4D_GridSampler_Shader*>(sh->GetNodeData()); }
  BaseContainer& bc() const { return *sh->GetDataInstance(); }
  LONG Init(LONG flags = 0) {
    InitRenderStruct irs;
    irs.doc = f.doc();
    irs.vd = &vd;
    irs.flags = flags;
    return data()->InitRender(sh, irs);
  }
  Vector At(const Vector& p) {
    VolumeData hit;
    hit.p = p;
    ChannelData cd;
    cd.vd = &hit;
    return data()->Output(sh, &cd);
  }
  // Must match the range, step and default settings that InitRender uses, or the expected colours
  // drift from the shader's own table.
  static BlackbodyColorTable Table() {
    BlackbodyColorTable t;
    t.minimum = 300.0;
    t.maximum = 10000.0;
    t.step = 5.0;
    t.Build(1.0, Vec3D<double>(1, 1, 1), 4, true, true);
    return t;
  }

  // Declared before the document, so it is destroyed after it and the installed pointer outlives
  // the objects made through it.
  EngineFactory typed_{Rows()};
  hostkit::DocFixture f;
  VolumeData vd;
  BaseObject* root = nullptr;
  BaseObject* bounds = nullptr;
  BaseObject* scalar = nullptr;
  BaseObject* vector = nullptr;
  BaseObject* typed = nullptr;
  BaseObject* plain = nullptr;
  TolumScene* scene = nullptr;
  DGrid* grid = nullptr;
  BaseShader* sh = nullptr;
};

void ExpectColour(const Vector& got, const Vec3D<double>& want, const char* what) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << what;
  EXPECT_NEAR(got.y, want.y, 1e-12) << what;
  EXPECT_NEAR(got.z, want.z, 1e-12) << what;
}

// Temperatures are the sampled or ramped value plus 297: kind 4 passes 1200 through and gives
// 1497, while a scalar at its maximum gives 5000 + 297 = 5297. Outside the grid the sum is 297,
// below the table's start, and the first entry at 300 is expected.
TEST_F(GridSampler, SamplesRampedGridValuesThroughTheGradientAndTheBlackbodyTable) {
  const BlackbodyColorTable table = Table();
  const Vec3D<double> white(1, 1, 1);
  struct Case {
    const char* name;
    double fill;                // every cell
    LONG kind;                  // the grid's kind tag
    LONG colourMode;
    LONG gradientPreset;        // 0 black to white, 2 white
    Vector at;
    Vec3D<double> want;
  };
  const Case cases[] = {
      {"the lower corner is inside", 1.0, 60, 0, 0, Vector(0.0), white},
      {"the upper corner is outside: the gradient at 0", 1.0, 60, 0, 0, Vector(4.0, 2.0, 2.0), Vec3D<double>()},
      {"just below the upper corner is inside", 1.0, 60, 0, 0, Vector(3.999999, 2.0, 2.0), white},
      {"a value halfway up the range", 0.5, 60, 0, 0, Vector(2.0), Vec3D<double>(0.5, 0.5, 0.5)},
      {"a negative value counts by its size", -0.25, 60, 0, 0, Vector(2.0), Vec3D<double>(0.25, 0.25, 0.25)},
      {"outside in colour mode 1: the 300 K entry", 1.0, 60, 1, 2, Vector(-1.0), table.Lookup(300.0)},
      {"a temperature grid at 1200: 1497 K", 1200.0, 4, 1, 2, Vector(2.0), table.Lookup(1497.0)},
      {"a scalar at its maximum: 5297 K", 1.0, 60, 1, 2, Vector(2.0), table.Lookup(5297.0)},
  };
  for (const Case& c : cases) {
    grid->FillCells(c.fill);
    grid->layout = c.kind;
    hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, scalar);
    bc().SetLong(GRIDSAMPLER_COLOR_MODE, c.colourMode);
    // The white preset used in colour mode 1 makes the gradient factor 1, so the result is the
    // table entry alone.
    InitGradientParameter(bc(), GRIDSAMPLER_GRADIENT, Gradient::MODE_COLOR, c.gradientPreset,
                          Gradient::INTERPOLATION_LINEAR);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK) << c.name;
    ASSERT_TRUE(data()->IsPrepared()) << c.name;
    ExpectColour(At(c.at), c.want, c.name);
    data()->FreeRender(sh);
  }
}

// 3007 samples at the texture position; the lookup displacer has no velocity, so 3008 moves nothing.
TEST_F(GridSampler, TakesTheTexturePositionWhenAskedAndIsNotDisplaced) {
  // Neighbouring cells differ, so reading the wrong position would show up as a different colour.
  for (std::int64_t i = 0; i < grid->count; ++i) grid->cells[i] = double(i % 5) / 4.0;
  hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, scalar);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const Vector reference = At(Vector(1.3, 2.2, 0.7));
  data()->FreeRender(sh);
  bc().SetReal(GRIDSAMPLER_DISPLACEMENT, 0.5);
  bc().SetBool(GRIDSAMPLER_USE_TEXTURE, TRUE);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  VolumeData hit;
  // This point lies outside the grid and would give black. The later check that the reference is
  // above 0 makes the equality proof that cd.p was used.
  hit.p = Vector(-5.0);
  ChannelData cd;
  cd.vd = &hit;
  cd.p = Vector(1.3, 2.2, 0.7);
  EXPECT_EQ(data()->Output(sh, &cd), reference);
  EXPECT_GT(reference.x, 0.0);
}

TEST_F(GridSampler, ItsButtonOffersTheSceneSourcesAndTheSourceKinds) {
  BaseMaterial* m = BaseMaterial::Alloc(Mmaterial);
  f.doc()->InsertMaterial(m);
  // The popup looks for a scene in the shader's document, which it gets by being inserted into a
  // material there.
  m->InsertShader(sh);
  hostimpl::ClearPopups();
  // Queues the answer before the menu opens: the second entry, which is the vector channel.
  hostimpl::PushPopupId(LINKMENU_FIRST_ID + 1);
  DescriptionCommand cmd;
  cmd.id = DescID(GRIDSAMPLER_LINK_BUTTON);
  EXPECT_TRUE(sh->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  ASSERT_EQ(hostimpl::PopupLog().size(), 1u);
  std::vector<LONG> ids;
  for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog().back().menu)) ids.push_back(e.id);
  // The two channels come first with running ids, followed by the source kinds in their fixed
  // order. The typed object has type 0 here and is not offered.
  const std::vector<LONG> want = {LINKMENU_FIRST_ID, LINKMENU_FIRST_ID + 1, 1300112, 1300027, 1300029, 1300028,
                                  1300030, 1300002, 1300003, 1028106, 1300034, 1300032};
  EXPECT_EQ(ids, want);
  EXPECT_EQ(bc().GetLink(GRIDSAMPLER_SOURCE, f.doc()), vector) << "scalar channels first, then vector ones";
  hostimpl::ClearPopups();
  // The shader is taken out of the material before that is freed, since TearDown still uses the
  // shader and frees it itself.
  m->Remove();
  sh->Remove();
  BaseMaterial::Free(m);
}

TEST_F(GridSampler, ClampsEveryComponentOfEverySample) {
  for (std::int64_t i = 0; i < grid->count; ++i) grid->cells[i] = double(i % 7) / 6.0;
  hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, scalar);
  bc().SetReal(GRIDSAMPLER_CLAMP_LOW, 0.2);
  bc().SetReal(GRIDSAMPLER_CLAMP_HIGH, 0.8);
  for (LONG mode : {0, 1}) {
    bc().SetLong(GRIDSAMPLER_COLOR_MODE, mode);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK);
    // The range runs past the grid on both sides, so the black from outside is checked too and has
    // to come back as 0.2.
    for (double x = -1.0; x < 5.0; x += 0.37)
      for (double y = -1.0; y < 5.0; y += 0.41) {
        const Vector c = At(Vector(x, y, 1.7));
        for (int k = 0; k < 3; ++k) {
          EXPECT_GE(c[k], 0.2);
          EXPECT_LE(c[k], 0.8);
        }
      }
    data()->FreeRender(sh);
  }
}

TEST_F(GridSampler, AVectorChannelRampsItsSquaredMagnitude) {
  auto* channel = dynamic_cast<Channel_Dynamic<Vec3D<double>, DGrid>*>(
      scene->FindObject(vector, kCategoryChannel, kDataBitVector, kDataBitAny, kTypeAny));
  ASSERT_TRUE(channel && channel->GetSourceGrid(0) && channel->GetSourceGrid(2));
  // The squares add up to 0.09 + 0.16 = 0.25, half of the maximum 0.5 set below. An unsquared
  // magnitude of 0.5 would give 1 instead, so the test tells the two apart.
  const double parts[3] = {0.3, 0.4, 0.0};
  for (int k = 0; k < 3; ++k) channel->GetSourceGrid(k)->FillCells(parts[k]);
  channel->GetSourceGrid(0)->minValue = 0.0;
  channel->GetSourceGrid(0)->maxValue = 0.5;
  hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, vector);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  const Vector c = At(Vector(1.5));
  EXPECT_NEAR(c.x, 0.5, 1e-12);  // 0.25 of the way from 0 to 0.5
}

// Separates two outcomes that look the same in the image: nothing to sample returns OK, and an
// engine object without a grid returns an error. In both, the shader stays unprepared and Output
// gives white.
TEST_F(GridSampler, RendersWhiteOrFailsWithoutWhatItSamples) {
  struct Case {
    const char* name;
    BaseObject* source;
    LONG flags;
    LONG result;
    bool prepared;
  };
  const Case cases[] = {
      {"no source: white", nullptr, 0, INITRENDERRESULT_OK, false},
      {"a source without engine object: white", plain, 0, INITRENDERRESULT_OK, false},
      {"a material preview: white", scalar, INITRENDERFLAG_PREVIEWRENDER, INITRENDERRESULT_OK, false},
      {"an engine object without grid", bounds, 0, INITRENDERRESULT_OUTOFMEMORY, false},
      {"a solver whose velocity has no grid", typed, 0, INITRENDERRESULT_OUTOFMEMORY, false},
  };
  // The type says fluid solver, but the object offers no velocity channel, so InitRender finds no
  // grid.
  hostkit::SetParam(typed, kParamType, GeData(LONG(kTypeFluidSolver)));
  for (const Case& c : cases) {
    hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, c.source);
    EXPECT_EQ(Init(c.flags), c.result) << c.name;
    EXPECT_EQ(data()->IsPrepared(), c.prepared) << c.name;
    EXPECT_EQ(At(Vector(1.0)), Vector(1.0)) << c.name;
    data()->FreeRender(sh);
  }
  // Without volume data there is nothing to render either.
  hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, scalar);
  InitRenderStruct irs;
  irs.doc = f.doc();
  EXPECT_EQ(data()->InitRender(sh, irs), INITRENDERRESULT_OK);
  EXPECT_FALSE(data()->IsPrepared());
}

TEST_F(GridSampler, OnlyTheBlackbodySettingsAskForANewPreview) {
  // Walks the whole id range and expects the counter to rise by one for the black-body settings
  // and to stay put for the rest. The preview id is skipped because writing it resets the counter.
  for (LONG id = GRIDSAMPLER_SOURCE; id <= GRIDSAMPLER_LINK_BUTTON; ++id) {
    if (id == GRIDSAMPLER_BLACKBODY_PREVIEW) continue;
    const ULONG before = data()->GetPreviewDirty();
    sh->SetParameter(DescID(id), GeData(LONG(1)), 0);
    const bool counts = id >= GRIDSAMPLER_COLOR_SYSTEM && id <= GRIDSAMPLER_PREVIEW_ADAPT;
    EXPECT_EQ(data()->GetPreviewDirty(), before + (counts ? 1u : 0u)) << id;
  }
  GeData button;
  ASSERT_TRUE(sh->GetParameter(DescID(GRIDSAMPLER_BLACKBODY_PREVIEW), button, 0));
  sh->SetParameter(DescID(GRIDSAMPLER_BLACKBODY_PREVIEW), button, 0);
  EXPECT_EQ(data()->GetPreviewDirty(), 0u);
  DescriptionGetBitmap request;
  request.id = DescID(GRIDSAMPLER_BLACKBODY_PREVIEW);
  EXPECT_TRUE(sh->Message(MSG_DESCRIPTION_GETBITMAP, &request));
  ASSERT_TRUE(request.bmp);
  EXPECT_EQ(request.bmp->GetBw(), 200);
  EXPECT_EQ(request.bmp->GetBh(), 25);
  BaseBitmap::Free(request.bmp);
}

TEST_F(GridSampler, ShowsTheSettingsOfItsSourceKind) {
  GeResource res;
  ASSERT_TRUE(res.Init(Filename(RepoRoot())));
  ASSERT_TRUE(RegisterDescription(ID_GRID_SAMPLER, "tl_shader_gridsampler", &res));
  // Builds a fresh description for each query, so a hidden flag left by an earlier case cannot
  // leak into the next.
  auto hidden = [&](LONG id) {
    Description d;
    LONG flags = 0;
    EXPECT_TRUE(data()->GetDDescription(sh, &d, flags));
    const BaseContainer* e = d.GetParameterI(DescID(id));
    return e && e->GetBool(DESC_HIDE);
  };
  struct Case {
    const char* name;
    BaseObject* source;
    LONG type;  // of the typed object
    bool mode, bounds;  // hidden: the solver mode; the remap bounds
  };
  // Solvers show everything, field objects lose the solver mode, and channels lose the bounds as
  // well because their grids carry their own. A node inside the scene without an engine object
  // hides nothing.
  const Case cases[] = {
      {"no source", nullptr, 0, true, false},
      {"outside any scene", nullptr, 0, true, false},
      {"no engine object", plain, 0, false, false},
      {"a grid channel", scalar, 0, true, true},
      {"a fluid solver", typed, kTypeFluidSolver, false, false},
      {"a liquid solver", typed, kTypeWaterSolver, false, false},
      {"a volume", typed, kTypeVolumeMesh, true, false},
      {"a CSG object", typed, kTypeCSGoperatorGrid, true, false},
      {"a surface reconstructor", typed, kTypeSurfaceReconstructor, true, false},
      {"anything else", typed, kTypeDuration, true, true},
  };
  BaseObject* outside = f.Add(Onull, "outside");
  for (const Case& c : cases) {
    // The object outside the scene is not in the table, so this case is recognised by its name and
    // given its source here.
    BaseObject* source = std::string(c.name) == "outside any scene" ? outside : c.source;
    hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, source);
    if (c.source == typed) {
      hostkit::SetParam(typed, kParamType, GeData(c.type));
      f.Step();
    }
    EXPECT_EQ(hidden(GRIDSAMPLER_SOLVER_MODE), c.mode) << c.name;
    EXPECT_EQ(hidden(GRIDSAMPLER_MINIMUM), c.bounds) << c.name;
    EXPECT_EQ(hidden(GRIDSAMPLER_MAXIMUM), c.bounds) << c.name;
  }
  // Mode 1 is the black-body mode; the other two must hide the whole group.
  for (LONG mode : {0, 1, 2}) {
    bc().SetLong(GRIDSAMPLER_COLOR_MODE, mode);
    for (LONG id = GRIDSAMPLER_BLACKBODY_PREVIEW; id <= GRIDSAMPLER_PREVIEW_ADAPT; ++id)
      EXPECT_EQ(hidden(id), mode != 1) << mode << " " << id;
  }
}

}  // namespace
