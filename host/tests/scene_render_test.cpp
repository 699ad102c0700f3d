// Scene files with what a render needs: materials, texture tags, cameras, lights, gradients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/gradient.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"
#include "hostscene/scene_loader.h"

namespace {

constexpr LONG kGradientMaterial = 1990511;

// A material with a gradient parameter.
class GradientMaterial : public MaterialData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetData(3000, GeData(CUSTOMDATATYPE_GRADIENT, DEFAULTVALUE));
    return TRUE;
  }
};

class SceneRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(kGradientMaterial, hostimpl::NodeKind::Material,
                                          hostkit::AllocData<GradientMaterial>));
  }
  static std::unique_ptr<hostscene::Scene> Load(const std::string& text, std::string* error) {
    return hostscene::ParseScene(text, "scene.json", error);
  }
};

TEST_F(SceneRender, MaterialsTagsCamerasLightsAndGradients) {
  std::string error;
  auto scene = Load(R"({
    "materials": [
      {"id": "red", "type": "Material", "params": {"2000": [1, 0, 0], "2001": 0.5}},
      {"id": "ramp", "type": 1990511,
       "params": {"3000": {"gradient": [[1.0, [0, 0, 1], 2.0], [0.0, [1, 1, 1]], [0.5, [0, 1, 0], 1, 0.25]], "mode": 0}}}],
    "objects": [
      {"id": "cam", "type": "Camera", "pos": [0, 0, -300], "params": {"1000": 1.5}},
      {"id": "lamp", "type": "Light", "pos": [0, 100, -200], "params": {"1000": [1, 0.5, 0.25], "1001": 2.0}},
      {"id": "ball", "type": "Sphere", "params": {"1110": 50},
       "tags": [{"type": "Texture", "params": {"1010": {"link": "red"}}}]}],
    "render": {"width": 40, "height": 30}})",
                    &error);
  ASSERT_TRUE(scene) << error;
  BaseDocument* doc = scene->GetDocument();
  BaseMaterial* red = doc->GetFirstMaterial();
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->GetType(), Mmaterial);
  EXPECT_EQ(red->GetDataInstance()->GetVector(MATERIAL_COLOR_COLOR), Vector(1, 0, 0));
  BaseMaterial* ramp = red->GetNext();
  ASSERT_NE(ramp, nullptr);
  auto* g = static_cast<Gradient*>(ramp->GetDataInstance()->GetCustomDataType(3000, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->GetKnotCount(), 3);
  EXPECT_EQ(g->GetKnot(0)->col, Vector(1, 1, 1));
  EXPECT_EQ(g->GetKnot(1)->bias, 0.25);
  EXPECT_EQ(g->CalcGradientPixel(1.0), Vector(0, 0, 2));

  BaseObject* ball = doc->GetFirstObject()->GetNext()->GetNext();
  ASSERT_NE(ball->GetTag(Ttexture), nullptr);
  EXPECT_EQ(ball->GetTag(Ttexture)->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc), red);
  EXPECT_EQ(doc->GetFirstObject()->GetDataInstance()->GetReal(CAMERA_FOCUS), 1.5);

  BaseContainer rdata = doc->GetActiveRenderData()->GetData();
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(RenderDocument(doc, rdata, bmp, RENDERFLAGS_EXTERNAL, nullptr), RENDERRESULT_OK);
  EXPECT_EQ(bmp->GetBw(), 40);
  UWORD r = 0, gg = 0, b = 0;
  bmp->GetPixel(20, 15, &r, &gg, &b);  // the red ball under an orange light
  EXPECT_GT(r, 0);
  EXPECT_EQ(gg, 0);
  BaseBitmap::Free(bmp);
}

TEST_F(SceneRender, BadMaterialsAndGradientsGiveOneError) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<const char*> mentions;
  } cases[] = {
      {"materials not an array", R"({"materials": {}})", {"\"materials\""}},
      {"material not an object", R"({"materials": [3]})", {"material at materials[0]"}},
      {"unknown material type", R"({"materials": [{"id": "m", "type": "Sphere"}]})", {"material \"m\"", "unknown"}},
      {"material key", R"({"materials": [{"id": "m", "type": "Material", "pos": [0, 0, 0]}]})", {"\"pos\""}},
      {"id shared with an object",
       R"({"materials": [{"id": "x", "type": "Material"}], "objects": [{"id": "x", "type": "Null"}]})", {"twice"}},
      {"colour of a material", R"({"materials": [{"id": "m", "type": "Material", "params": {"2000": 1}}]})",
       {"material \"m\"", "vector"}},
      {"gradient not an object",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": [[0, [1, 1, 1]]]}}]})", {"gradient"}},
      {"gradient knot too short",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0]]}}}]})", {"gradient"}},
      {"gradient colour",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0, [1, 1]]]}}}]})",
       {"gradient"}},
      {"gradient mode",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [], "mode": 7}}}]})",
       {"gradient"}},
      {"gradient extra key",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [], "ease": 1}}}]})",
       {"gradient"}},
      {"texture tag to nowhere",
       R"({"objects": [{"type": "Cube", "tags": [{"type": "Texture", "params": {"1010": {"link": "nope"}}}]}]})",
       {"\"nope\""}},
      {"render size", R"({"render": {"width": 0}})", {"\"width\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(Load(c.text, &error));
    EXPECT_EQ(error.rfind("scene.json: ", 0), 0u) << error;
    for (const char* m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << error << "\nlacks: " << m;
  }
}

}  // namespace
