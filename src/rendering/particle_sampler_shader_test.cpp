/*
 * Runs the particle sampler shader against a small engine scene and compares single sampled
 * colours with values worked out by hand or by a second computation. The fixture builds the
 * document, steps it so that the scene exists, and puts particles straight into the engine's
 * group. A test then sets parameters in the shader's container, calls Init, which stands for the
 * start of a render, samples with At or Output, and frees the render data. Parameters and
 * particles have to be in place before Init, because the shader gathers both there. Other tests
 * cover the shader's dialog (hidden parameters, link buttons, preview counter) and the conversion
 * of mesh vertices to particles.
 */
#include "rendering/particle_sampler_shader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

#include "channels/document_test_fixture.h"
#include "host/description.h"
#include "host/gradient.h"
#include "host/messages.h"
#include "host/popup_menu.h"
#include "nodebase/link_menu.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "particles/mesh_vertex_particles.h"
#include "particles/property_objects.h"
#include "geometry/tri_mesh.h"
#include "rendering/parameter_previews.h"
#include "ptl_paths.h"

namespace {

using namespace grid_ops;
using QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::BlackbodyColorTable;
using QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::InitGradientParameter;

constexpr LONG kGroupNode = 1300036;
constexpr LONG kScalarPropertyNode = 1300037;
constexpr LONG kVectorPropertyNode = 1300038;
constexpr LONG kFixedShader = 1399062;  // a shader answering the texture position, or (9, 9, 9) without one

class FixedShader : public ShaderData {
 public:
  // The echo shows which coordinates the sampler handed over: averaged UVs of (0.25, 0.75, 0) come
  // back as that colour, and a position with x = 2 acts as the factor 2.
  Vector Output(BaseShader*, ChannelData* cd) override { return cd ? cd->p : Vector(9.0); }
};

// Extends the shared rows by the group and the two property classes, so that nodes of these types
// receive an engine object.
std::vector<EngineClassRow> Rows() {
  std::vector<EngineClassRow> rows(std::begin(kRows), std::end(kRows));
  rows.push_back({kGroupNode, MakeEngineObject<ParticleGroup>});
  rows.push_back({kScalarPropertyNode, MakeEngineObject<Property<double>>});
  rows.push_back({kVectorPropertyNode, MakeEngineObject<Property<Vec3D<double>>>});
  return rows;
}

// A scene of unit cells over (0, 0, 0) to (4, 4, 4) with a particle group and three property nodes.
class ParticleSampler : public DocumentTest {
 protected:
  // The node types and the engine factory are in place before the nodes are added, and the step
  // comes before the lookup of the group. A group node added after this step has no engine object,
  // which a later test uses as its failing case.
  void SetUp() override {
    DocumentTest::SetUp();
    for (LONG id : {kGroupNode, kScalarPropertyNode, kVectorPropertyNode}) RegisterPlainNode(id);
    InstallEngineFactory(&rows_);
    ASSERT_TRUE(hostkit::RegisterTestType(ID_PARTICLE_SAMPLER, hostimpl::NodeKind::Shader,
                                          hostkit::AllocData<C4D_ParticleSampler_Shader>));
    ASSERT_TRUE(hostkit::RegisterTestType(kFixedShader, hostimpl::NodeKind::Shader, hostkit::AllocData<FixedShader>));
    BaseObject* root = AddRoot(f, 30, 1.0);
    BaseObject* box = f.Add(kBoxNode, "bounds", root);
    hostkit::SetParam(box, kParamBoxMax, GeData(Vector(4.0)));
    groupNode = f.Add(kGroupNode, "group", root);
    temperature = Node(kScalarPropertyNode, "temperature", ParticlePropertyId::Temperature);
    radiusNode = Node(kScalarPropertyNode, "radius", ParticlePropertyId::Radius);
    colour = Node(kVectorPropertyNode, "colour", ParticlePropertyId::Color);
    uv = Node(kVectorPropertyNode, "uv", ParticlePropertyId::UV);
    plain = f.Add(Onull, "plain", root);
    ASSERT_TRUE(f.Step());
    TolumScene* scene = SceneOf(f, root);
    ASSERT_TRUE(scene);
    group = dynamic_cast<ParticleGroup*>(
        scene->FindObject(groupNode, kCategoryParticle, kDataBitAny, kDataBitAny, kTypeAny));
    ASSERT_TRUE(group);
    sh = BaseShader::Alloc(ID_PARTICLE_SAMPLER);
    ASSERT_TRUE(sh);
    // Links to the shader's own shaders resolve in the document the material is in.
    BaseMaterial* material = BaseMaterial::Alloc(Mmaterial);
    f.doc()->InsertMaterial(material);
    material->InsertShader(sh);
    // At offset 0 the sample lies exactly on the shaded point, so a particle placed there is at
    // distance 0 and the expected values need no correction.
    bc().SetReal(PARTICLESAMPLER_OFFSET, 0.0);
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_SOURCE, groupNode);
  }
  // A failed assertion in SetUp can leave sh null. FreeRender also runs here after tests that have
  // already called it, so it must bear being called twice. It comes first because the shader
  // borrows the group from the scene.
  void TearDown() override {
    if (sh) data()->FreeRender(sh);
    DocumentTest::TearDown();
  }
  // Makes a property node below the root. The id decides which particle value the node stands for,
  // so a particle needs a value set under the same id to count in the average.
  BaseObject* Node(LONG type, const char* name, LONG id) {
    BaseObject* op = f.Add(type, name, f.Find("root"));
    hostkit::SetParam(op, iProperty::kParamPropertyId, GeData(id));
    return op;
  }
  // Adds a particle without running a simulation. Call it before Init, since particles are
  // gathered there.
  TolumParticle* Add(LONG type, const Vec3D<double>& at) {
    TolumParticle* p = group->NewParticle(type);
    p->position = at;
    return p;
  }
  C4D_ParticleSampler_Shader* data() const { return static_cast<C4D_ParticleSampler_Shader*>(sh->GetNodeData()); }
  BaseContainer& bc() const { return *sh->GetDataInstance(); }
  // The volume data is a member, not a local, so the pointer handed over stays valid for the
  // samples that follow.
  LONG Init() {
    InitRenderStruct irs;
    irs.doc = f.doc();
    irs.vd = &vd;
    return data()->InitRender(sh, irs);
  }
  // Shades one point with an upward normal. The normal matters once the offset is not 0, as the
  // sample is moved along it.
  Vector At(const Vector& p) {
    VolumeData hit;
    hit.p = p;
    ChannelData cd;
    cd.vd = &hit;
    cd.n = Vector(0.0, 1.0, 0.0);
    return data()->Output(sh, &cd);
  }
  // Builds the expected colour from a separate table rather than from the shader's own. A ramped
  // value t stands for 297 + 5000 t kelvin, so 0.2 gives 1297 K, which lies exactly 200 steps of 5
  // above the table's minimum.
  static Vec3D<double> Blackbody(double kelvin) {
    BlackbodyColorTable t;
    t.minimum = 297.0;
    t.maximum = 5000.0;
    t.step = 5.0;
    t.Build(1.0, Vec3D<double>(1, 1, 1), 4, true, true);
    return t.Lookup(kelvin);
  }

  // InstallEngineFactory receives the address of this member. Declared before the document, it is
  // destroyed after it.
  EngineFactory rows_{Rows()};
  hostkit::DocFixture f;
  VolumeData vd;
  BaseObject* groupNode = nullptr;
  BaseObject* temperature = nullptr;
  BaseObject* radiusNode = nullptr;
  BaseObject* colour = nullptr;
  BaseObject* uv = nullptr;
  BaseObject* plain = nullptr;
  ParticleGroup* group = nullptr;
  // Inserted into the material by SetUp, which is why TearDown frees just its render data and not
  // the shader.
  BaseShader* sh = nullptr;
};

void ExpectColour(const Vector& got, const Vec3D<double>& want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-12) << what;
  EXPECT_NEAR(got.y, want.y, 1e-12) << what;
  EXPECT_NEAR(got.z, want.z, 1e-12) << what;
}

TEST_F(ParticleSampler, ColoursTheAveragedPropertyLikeTheGridSampler) {
  // With a single particle the average is that particle's own value, whatever its weight. Both
  // properties carry 0.2, so the radius case shows that the colour depends on the number and not
  // on which property supplied it.
  TolumParticle* p = Add(0, {2.0, 2.0, 2.0});
  p->SetScalar(0.2, ParticlePropertyId::Temperature);
  p->SetScalar(0.2, ParticlePropertyId::Radius);
  const Vec3D<double> grey(0.2, 0.2, 0.2);
  struct Case {
    const char* name;
    BaseObject* property;
    LONG colourMode;
    LONG preset;
    Vector at;
    Vec3D<double> want;
  };
  const Case cases[] = {
      {"temperature 0.2, gradient", temperature, 0, 0, Vector(2.0), grey},
      {"temperature 0.2 in colour mode 1: 1297 K", temperature, 1, 2, Vector(2.0), Blackbody(1297.0)},
      {"any scalar with t = 0.2: 1297 K as well", radiusNode, 1, 2, Vector(2.0), Blackbody(1297.0)},
      {"no particle within the radius: the gradient at 0", temperature, 0, 0, Vector(3.5), Vec3D<double>()},
      {"density, a particle at the point", nullptr, 0, 0, Vector(2.0), Vec3D<double>(1, 1, 1)},
  };
  // InitRender takes over the settings and copies the gradient, so each case writes its parameters
  // before Init and frees the render data before the next one. The point (3.5, 3.5, 3.5) is about
  // 2.6 away from the particle, outside the radius.
  for (const Case& c : cases) {
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, c.property);
    bc().SetLong(PARTICLESAMPLER_COLOR_MODE, c.colourMode);
    InitGradientParameter(bc(), PARTICLESAMPLER_GRADIENT, Gradient::MODE_COLOR, c.preset,
                          Gradient::INTERPOLATION_LINEAR);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK) << c.name;
    ASSERT_TRUE(data()->IsPrepared()) << c.name;
    ExpectColour(At(c.at), c.want, c.name);
    data()->FreeRender(sh);
  }
}

// The weighted mean of (1 - (d / r)^2)^3 over the particles within r, against the shader's grey.
TEST_F(ParticleSampler, MatchesABruteForceWeightedAverage) {
  // The fixed seed keeps the run repeatable, and the range 0.5 to 3.5 keeps particles and sample
  // points inside the 0 to 4 domain.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0.5, 3.5), v(0.0, 1.0);
  std::vector<std::pair<Vec3D<double>, double>> particles;
  for (int i = 0; i < 300; ++i) {
    const Vec3D<double> at(u(rng), u(rng), u(rng));
    const double value = v(rng);
    Add(0, at)->SetScalar(value, ParticlePropertyId::Temperature);
    particles.emplace_back(at, value);
  }
  hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, temperature);
  bc().SetReal(PARTICLESAMPLER_RADIUS, 0.6);
  // A limit above the 300 particles means that no neighbour is dropped; the brute force sum below
  // knows no limit.
  bc().SetLong(PARTICLESAMPLER_NEIGHBOURS, 1000);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  int compared = 0;
  for (int i = 0; i < 40; ++i) {
    const Vec3D<double> q(u(rng), u(rng), u(rng));
    double sum = 0.0, weights = 0.0;
    for (const auto& [at, value] : particles) {
      const double d = Length(at - q);
      // At the radius the weight reaches 0, and beyond it the cube would turn negative, so such
      // particles must be left out.
      if (d >= 0.6) continue;
      // Halfway out, at d = 0.3, this is 1 - 0.25 = 0.75 and the weight 0.75^3 = 0.421875.
      const double s = 1.0 - (d / 0.6) * (d / 0.6);
      sum += s * s * s * value;
      weights += s * s * s;
    }
    // Without neighbours the shader ramps 0, which the gradient shows as black, so the reference
    // is 0 as well.
    const double want = weights > 0.0 ? sum / weights : 0.0;
    EXPECT_NEAR(At(Vector(q.x, q.y, q.z)).x, want, 1e-9) << i;
    compared += weights > 0.0;
  }
  // Points without neighbours compare 0 with 0. Asking for more than 20 others makes sure that
  // real averages were tested.
  EXPECT_GT(compared, 20);
}

TEST_F(ParticleSampler, VectorsServeAsColoursOrLookUpTheUVShader) {
  TolumParticle* p = Add(0, {2.0, 2.0, 2.0});
  p->SetVector(Vec3D<double>(1.4, 0.5, -0.3), ParticlePropertyId::Color);
  p->SetVector(Vec3D<double>(0.25, 0.75, 0.0), ParticlePropertyId::UV);
  BaseShader* texture = BaseShader::Alloc(kFixedShader);
  sh->InsertShader(texture);
  bc().SetReal(PARTICLESAMPLER_CLAMP_LOW, 0.1);
  bc().SetReal(PARTICLESAMPLER_CLAMP_HIGH, 0.9);
  struct Case {
    const char* name;
    BaseObject* property;
    bool asColour;
    BaseList2D* uvShader;
    Vec3D<double> want;
  };
  // The clamp to 0.1..0.9 works per component: (1.4, 0.5, -0.3) becomes (0.9, 0.5, 0.1), and the
  // UV's third component 0 becomes 0.1. In the last case the squared length is 1.96 + 0.25 + 0.09
  // = 2.3, which the ramp limits to 1 and the clamp to 0.9.
  const Case cases[] = {
      {"the averaged colour, clamped", colour, true, nullptr, {0.9, 0.5, 0.1}},
      {"UV with a UV shader and 3018 off: the shader's colour, clamped", uv, false, texture, {0.25, 0.75, 0.1}},
      {"UV with a UV shader and 3018 on: the same", uv, true, texture, {0.25, 0.75, 0.1}},
      {"a non-shader in 3022 is ignored", uv, true, plain, {0.25, 0.75, 0.1}},
      {"a squared length ramped, 3018 off", colour, false, nullptr, {0.9, 0.9, 0.9}},
  };
  for (const Case& c : cases) {
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, c.property);
    bc().SetBool(PARTICLESAMPLER_VECTOR_AS_COLOR, c.asColour);
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_UV_SHADER, c.uvShader);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK) << c.name;
    ExpectColour(At(Vector(2.0)), c.want, c.name);
    data()->FreeRender(sh);
  }
}

// The particle sits 0.5 above the shaded point and the radius is 0.2. An offset of 0.25 samples at
// y = 2.25, still 0.25 away, and gives 0. Doubled by the shader it samples at y = 2.5, on the
// particle, and gives 1. A link to something that is not a shader must leave the offset unscaled.
TEST_F(ParticleSampler, TheOffsetShaderScalesTheDistanceAboveTheSurface) {
  Add(0, {2.0, 2.5, 2.0})->SetScalar(1.0, ParticlePropertyId::Temperature);
  hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, temperature);
  bc().SetReal(PARTICLESAMPLER_RADIUS, 0.2);
  bc().SetReal(PARTICLESAMPLER_OFFSET, 0.25);
  BaseShader* scale = BaseShader::Alloc(kFixedShader);  // answers the texture position: x = 2
  sh->InsertShader(scale);
  for (BaseList2D* linked : {static_cast<BaseList2D*>(nullptr), static_cast<BaseList2D*>(scale),
                             static_cast<BaseList2D*>(plain)}) {
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_OFFSET_SHADER, linked);
    ASSERT_EQ(Init(), INITRENDERRESULT_OK);
    VolumeData hit;
    hit.p = Vector(2.0);
    ChannelData cd;
    cd.vd = &hit;
    // FixedShader answers this position, so its x is what doubles the offset.
    cd.p = Vector(2.0, 0.0, 0.0);
    cd.n = Vector(0.0, 1.0, 0.0);
    // 0.25 above the surface misses the particle; twice that reaches it.
    EXPECT_EQ(data()->Output(sh, &cd).x, linked == scale ? 1.0 : 0.0);
    data()->FreeRender(sh);
  }
}

TEST_F(ParticleSampler, SamplesOnlyTheChosenTypeAndStaysWhiteWithoutIt) {
  Add(2, {2.0, 2.0, 2.0})->SetScalar(1.0, ParticlePropertyId::Temperature);
  hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, temperature);
  // A type without particles is no error: InitRender answers OK, but the shader stays unprepared
  // and Output returns white.
  for (LONG type : {0, 1, 3}) {
    bc().SetLong(PARTICLESAMPLER_PARTICLE_TYPE, type);
    EXPECT_EQ(Init(), INITRENDERRESULT_OK) << type;
    EXPECT_FALSE(data()->IsPrepared()) << type;
    EXPECT_EQ(At(Vector(2.0)), Vector(1.0)) << type;
    data()->FreeRender(sh);
  }
  // If both types were gathered, this particle at 0 would pull the average down to 0.5.
  Add(0, {2.0, 2.0, 2.0})->SetScalar(0.0, ParticlePropertyId::Temperature);
  bc().SetLong(PARTICLESAMPLER_PARTICLE_TYPE, 2);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  EXPECT_EQ(At(Vector(2.0)), Vector(1.0)) << "only the particle of type 2, at 1";
}

// The particles lie in a row from x = 2.000 to 2.029 and are sampled from x = 1.99, so their
// distance grows with i and the order of the neighbours is unambiguous. The 25 nearest all carry
// 1; with 30 admitted, the five zeros bring the mean to 25 / 30.
TEST_F(ParticleSampler, ReadsTwentyFiveNeighboursWhenTheLimitIsAbsent) {
  for (int i = 0; i < 30; ++i)
    Add(0, {2.0 + 0.001 * i, 2.0, 2.0})->SetScalar(i < 25 ? 1.0 : 0.0, ParticlePropertyId::Temperature);
  hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, temperature);
  // Unweighted, neighbours count alike, so the mean follows from the number of ones alone.
  bc().SetBool(PARTICLESAMPLER_WEIGHTED, FALSE);
  // Removing the entry differs from storing 0: it makes the shader fall back on its own limit.
  bc().RemoveData(PARTICLESAMPLER_NEIGHBOURS);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  // The 25 nearest of (1.99, 2, 2) are those at 1 exactly.
  EXPECT_EQ(At(Vector(1.99, 2.0, 2.0)).x, 1.0);
  data()->FreeRender(sh);
  bc().SetLong(PARTICLESAMPLER_NEIGHBOURS, 30);
  ASSERT_EQ(Init(), INITRENDERRESULT_OK);
  EXPECT_NEAR(At(Vector(1.99, 2.0, 2.0)).x, 25.0 / 30.0, 1e-12);
}

TEST_F(ParticleSampler, RendersWhiteOrFailsWithoutWhatItSamples) {
  struct Case {
    const char* name;
    BaseObject* source;
    LONG result;
  };
  BaseObject* outsideGroup = f.Add(kGroupNode, "outside group");
  // Having nothing to sample is accepted with OK, while a group node that lies in a scene but has
  // no engine object is an error. The "late" node is such a case, since it is added after the step
  // in SetUp. Output must answer white in all four, even after the failed Init.
  const Case cases[] = {
      {"no source", nullptr, INITRENDERRESULT_OK},
      {"a group node outside any scene", outsideGroup, INITRENDERRESULT_OK},
      {"a group node without engine object", f.Add(kGroupNode, "late", f.Find("root")), INITRENDERRESULT_OUTOFMEMORY},
      {"a source without particles", plain, INITRENDERRESULT_OK},
  };
  for (const Case& c : cases) {
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_SOURCE, c.source);
    EXPECT_EQ(Init(), c.result) << c.name;
    EXPECT_FALSE(data()->IsPrepared()) << c.name;
    EXPECT_EQ(At(Vector(2.0)), Vector(1.0)) << c.name;
    data()->FreeRender(sh);
  }
}

TEST_F(ParticleSampler, ShowsWhatTheLinkedPropertyAndColourModeUse) {
  GeResource res;
  const std::filesystem::path root = std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
  ASSERT_TRUE(res.Init(Filename(root)));
  ASSERT_TRUE(RegisterDescription(ID_PARTICLE_SAMPLER, "tl_shader_particlesampler", &res));
  // Fetches a new description on each call, so the answer reflects the parameters as they stand.
  // EXPECT_TRUE does not stop the test, hence the second check of e before it is read.
  auto hidden = [&](LONG id) {
    Description d;
    LONG flags = 0;
    EXPECT_TRUE(data()->GetDDescription(sh, &d, flags));
    const BaseContainer* e = d.GetParameterI(DescID(id));
    EXPECT_TRUE(e) << id;
    return e && e->GetBool(DESC_HIDE);
  };
  struct Case {
    const char* name;
    BaseObject* property;
    bool asColour;
    LONG colourMode;
    bool vectorSwitch, ramp, blackbody;  // hidden: 3018; 3001, 3003, 3004; the blackbody settings
  };
  // The table follows three rules. The switch 3018 is hidden for a scalar property; the gradient
  // and its range are hidden when 3018 is on and the property is not scalar; the blackbody
  // settings show in colour mode 1 with 3018 off. An empty property link behaves like a vector
  // one.
  const Case cases[] = {
      {"a scalar property", temperature, false, 0, true, false, true},
      {"a scalar property, colour mode 1", temperature, false, 1, true, false, false},
      {"a scalar property ignores 3018", temperature, true, 1, true, false, true},
      {"a vector property", colour, false, 1, false, false, false},
      {"a vector property as colour", colour, true, 1, false, true, true},
      {"no property, as colour", nullptr, true, 0, false, true, true},
  };
  for (const Case& c : cases) {
    hostkit::SetLinkParam(sh, PARTICLESAMPLER_PROPERTY, c.property);
    bc().SetBool(PARTICLESAMPLER_VECTOR_AS_COLOR, c.asColour);
    bc().SetLong(PARTICLESAMPLER_COLOR_MODE, c.colourMode);
    EXPECT_EQ(hidden(PARTICLESAMPLER_VECTOR_AS_COLOR), c.vectorSwitch) << c.name;
    for (LONG id : {PARTICLESAMPLER_GRADIENT, PARTICLESAMPLER_MINIMUM, PARTICLESAMPLER_MAXIMUM})
      EXPECT_EQ(hidden(id), c.ramp) << c.name << " " << id;
    for (LONG id : {PARTICLESAMPLER_BLACKBODY_PREVIEW, PARTICLESAMPLER_COLOR_SYSTEM, PARTICLESAMPLER_WHITE,
                    PARTICLESAMPLER_TEMPERATURE_SCALE, PARTICLESAMPLER_PREVIEW_RANGE, PARTICLESAMPLER_PREVIEW_GAMMA,
                    PARTICLESAMPLER_PREVIEW_ADAPT})
      EXPECT_EQ(hidden(id), c.blackbody) << c.name << " " << id;
  }
}

TEST_F(ParticleSampler, ItsButtonsOfferSourcesAndProperties) {
  struct Case {
    LONG button;
    LONG chosen;
    LONG link;
    BaseObject* linked;
    std::size_t entries;  // choosable entries of the menu
    std::vector<LONG> first;
  };
  // Existing nodes come first in each menu, numbered from LINKMENU_FIRST_ID. The scene has one
  // group, and four property nodes in the order they were added, so the third one, at + 2, is the
  // colour. The 22 entries after those four begin with the scalar property's type.
  const Case cases[] = {
      {PARTICLESAMPLER_SOURCE_BUTTON, LINKMENU_FIRST_ID, PARTICLESAMPLER_SOURCE, groupNode, 5,
       {LINKMENU_FIRST_ID, 1300036, 1300143, 5109, 1027133}},
      {PARTICLESAMPLER_PROPERTY_BUTTON, LINKMENU_FIRST_ID + 2, PARTICLESAMPLER_PROPERTY, colour, 4 + 22,
       {LINKMENU_FIRST_ID, LINKMENU_FIRST_ID + 1, LINKMENU_FIRST_ID + 2, LINKMENU_FIRST_ID + 3, 1300037}},
  };
  for (const Case& c : cases) {
    // Clearing the link first means that a link found afterwards was set by the button. The choice
    // is queued before the command, because the popup is answered while the message is being
    // handled.
    hostkit::SetLinkParam(sh, c.link, nullptr);
    hostimpl::ClearPopups();
    hostimpl::PushPopupId(c.chosen);
    DescriptionCommand cmd;
    cmd.id = DescID(c.button);
    EXPECT_TRUE(sh->Message(MSG_DESCRIPTION_COMMAND, &cmd));
    ASSERT_EQ(hostimpl::PopupLog().size(), 1u) << c.button;
    std::vector<LONG> ids;
    for (const auto& e : hostimpl::PopupEntries(hostimpl::PopupLog().back().menu)) ids.push_back(e.id);
    EXPECT_EQ(ids.size(), c.entries) << c.button;
    // Taking the smaller size keeps a menu that is too short from being padded with zeros before
    // the comparison.
    ids.resize(std::min(ids.size(), c.first.size()));
    EXPECT_EQ(ids, c.first) << c.button;
    EXPECT_EQ(bc().GetLink(c.link, f.doc()), c.linked) << c.button;
  }
  // The popup record is shared beyond this test, so nothing is left in it for the next one.
  hostimpl::ClearPopups();
}

// Walks the whole id range from the source to the property button, so a parameter added in between
// is covered too and must leave the counter alone unless it is listed in counts.
TEST_F(ParticleSampler, OnlyTheBlackbodySettingsAskForANewPreview) {
  for (LONG id = PARTICLESAMPLER_SOURCE; id <= PARTICLESAMPLER_PROPERTY_BUTTON; ++id) {
    if (id == PARTICLESAMPLER_BLACKBODY_PREVIEW) continue;
    // The counter keeps growing over the loop, so each id is measured against the value just
    // before its own change.
    const ULONG before = data()->GetPreviewDirty();
    sh->SetParameter(DescID(id), GeData(LONG(1)), 0);
    const bool counts = (id >= PARTICLESAMPLER_COLOR_SYSTEM && id <= PARTICLESAMPLER_PREVIEW_RANGE) ||
                        id == PARTICLESAMPLER_PREVIEW_GAMMA || id == PARTICLESAMPLER_PREVIEW_ADAPT;
    EXPECT_EQ(data()->GetPreviewDirty(), before + (counts ? 1u : 0u)) << id;
  }
}

TEST(MeshVertexParticles, ScalarsGoAlongWhereTheVertexHasThem) {
  hostkit::DocFixture f;
  BaseObject* node = f.Add(Onull, "node");
  TriMesh mesh;
  mesh.Resize(0, 3);
  for (int i = 0; i < 3; ++i) mesh.GetVertices()[std::size_t(i)] = Vec3D<double>(i, 0, 0);
  mesh.GetProperties()[1].SetScalar(0.5, ParticlePropertyId::Temperature);
  mesh.GetProperties()[2].SetScalar(0.7, 80, node);
  struct Case {
    std::int32_t id;
    BaseObject* owner;
    std::vector<double> values;  // -1: none
  };
  // A vertex without the value must yield a particle without it, not one holding 0; GetScalar's
  // fallback of -1 tells the two apart. Id 80 is found together with its owner node, and the
  // position id carries no scalars.
  const Case cases[] = {{ParticlePropertyId::Temperature, nullptr, {-1, 0.5, -1}},
                        {80, node, {-1, -1, 0.7}},
                        {ParticlePropertyId::Position, nullptr, {-1, -1, -1}}};
  for (const Case& c : cases) {
    // A new group per case keeps the particle count at three and the values of one case out of the
    // next.
    ParticleGroup group(nullptr, nullptr);
    Property<double> property(c.id, 0.0, c.owner, nullptr);
    EXPECT_TRUE(MeshVerticesToParticlesScalar(mesh, group, 1, property));
    const ParticleCell* cell = group.GetFactory(1)->GetCell(0);
    ASSERT_TRUE(cell && cell->size() == 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const TolumParticle* p = (*cell)[i];
      EXPECT_EQ(p->GetPosition(), Vec3D<double>(double(i), 0, 0));
      EXPECT_EQ(p->GetScalar(-1.0, c.id, c.owner), c.values[i]) << c.id << " " << i;
    }
  }
}

}  // namespace
