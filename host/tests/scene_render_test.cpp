// Scene files with what a render needs: materials, texture tags, cameras, lights, gradients.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "host/document_io.h"
#include "host/gradient.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/mutation.h"
#include "hostscene/scene_loader.h"

namespace {

// Loads scene descriptions through ParseScene and checks what they yield: document nodes, rendered
// pixels, an error text, or the same scene after being written and read again. The material and
// shader classes below are plugins the fixture registers by id, so scene text can create them by
// number. SplitShader reports back through static counters that SetUp clears, which is how tests
// see how often the renderer prepared, sampled and freed it. One scene text, kShadedScene, feeds
// the render, failure, round-trip and mutation tests.
constexpr LONG kGradientMaterial = 1990511;

// A material with a gradient parameter.
class GradientMaterial : public MaterialData {
 public:
  Bool Init(GeListNode* node) override {
    // Gives a new node a default gradient at id 3000, the id under which the scenes put their
    // "gradient" objects.
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetData(3000, GeData(CUSTOMDATATYPE_GRADIENT, DEFAULTVALUE));
    return TRUE;
  }
};

constexpr LONG kSplitShader = 1990512;
constexpr LONG kFlatShader = 1990513;
// FlatShader keeps its colour under this id too, so "4000" in a scene sets the colour of either
// shader.
constexpr LONG kSplitColour = 4000;  // left of x = 0
constexpr LONG kSplitRight = 4001;   // link: the shader sampled right of x = 0 (else black)
// The code InitRender hands back. Setting it on a node makes preparation fail without a further
// shader class.
constexpr LONG kInitResult = 4002;

// Colour by the side of x = 0 the sample lies on; the right side from a sub-shader. Counts its
// render calls.
class SplitShader : public ShaderData {
 public:
  // Static because the host allocates the instances and the tests hold only nodes, not plugin
  // objects; atomic so that counts stay right if pixels are sampled on several threads. inits
  // counts every InitRender call, prepared only those that returned OK.
  static inline std::atomic<int> inits{0}, prepared{0}, frees{0}, outputs{0};
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetVector(kSplitColour, Vector(1, 0, 0));
    bc->SetLink(kSplitRight, nullptr);
    // kShadedScene leaves 4002 out, so this default is what lets its shader render.
    bc->SetLong(kInitResult, INITRENDERRESULT_OK);
    return TRUE;
  }
  // Copies the colour and resolves the link once per render, so Output works from members and
  // reads no container for each sample. Output and FreeRender rely on this having run first.
  LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) override {
    ++inits;
    const BaseContainer* bc = sh->GetDataInstance();
    colour_ = bc->GetVector(kSplitColour);
    // The link is resolved in the document being rendered. Xbase limits the result to shaders,
    // which the static_cast depends on; an unset link gives null, and Output then returns black.
    right_ = static_cast<BaseShader*>(bc->GetLink(kSplitRight, irs.doc, Xbase));
    const LONG result = bc->GetLong(kInitResult);
    // Kept apart from inits because a shader whose preparation failed gets no FreeRender; frees
    // has to be compared with this count.
    if (result == INITRENDERRESULT_OK) ++prepared;
    return result;
  }
  Vector Output(BaseShader*, ChannelData* cd) override {
    ++outputs;
    // A sample at exactly x = 0 belongs to the right side.
    if (cd->p.x < 0.0) return colour_;
    return right_ ? right_->Sample(cd) : Vector();
  }
  void FreeRender(BaseShader*) override {
    ++frees;
    // The pointer was resolved for one render only; the next InitRender looks it up again.
    right_ = nullptr;
  }

 private:
  Vector colour_;
  BaseShader* right_ = nullptr;
};

// Returns one colour wherever it is sampled. It has no counters, so the numbers the tests check
// concern SplitShader alone, even where a FlatShader supplies its right half.
class FlatShader : public ShaderData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetVector(kSplitColour, Vector(0, 0, 1));
    return TRUE;
  }
  LONG InitRender(BaseShader* sh, const InitRenderStruct&) override {
    colour_ = sh->GetDataInstance()->GetVector(kSplitColour);
    return INITRENDERRESULT_OK;
  }
  Vector Output(BaseShader*, ChannelData*) override { return colour_; }

 private:
  Vector colour_;
};

class SceneRender : public ::testing::Test {
 protected:
  // Runs before each test, so the same ids are registered repeatedly and registration has to
  // report success each time.
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(kGradientMaterial, hostimpl::NodeKind::Material,
                                          hostkit::AllocData<GradientMaterial>));
    ASSERT_TRUE(hostkit::RegisterTestType(kSplitShader, hostimpl::NodeKind::Shader, hostkit::AllocData<SplitShader>));
    ASSERT_TRUE(hostkit::RegisterTestType(kFlatShader, hostimpl::NodeKind::Shader, hostkit::AllocData<FlatShader>));
    // The counters outlive a test, so without this reset the exact counts expected below would
    // include earlier renders. Assigning to an atomic yields a plain int, which is why the chain
    // compiles although atomics cannot be copied.
    SplitShader::inits = SplitShader::prepared = SplitShader::frees = SplitShader::outputs = 0;
  }
  // Returns null on failure with the message in error. The name passed here is the "scene.json: "
  // prefix that the error test looks for.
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
  // Materials keep the order of the file, so the one after "red" is "ramp".
  BaseMaterial* ramp = red->GetNext();
  ASSERT_NE(ramp, nullptr);
  auto* g = static_cast<Gradient*>(ramp->GetDataInstance()->GetCustomDataType(3000, CUSTOMDATATYPE_GRADIENT));
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->GetKnotCount(), 3);
  // The file lists the knots at 1.0, 0.0 and 0.5, but they are expected sorted by position: knot 0
  // is the white one from 0.0, and knot 1 is the one from 0.5 with bias 0.25.
  EXPECT_EQ(g->GetKnot(0)->col, Vector(1, 1, 1));
  EXPECT_EQ(g->GetKnot(1)->bias, 0.25);
  // The knot at 1.0 is (0, 0, 1) with brightness 2, so the result is (0, 0, 2): brightness
  // multiplies the colour and nothing clamps it to 1.
  EXPECT_EQ(g->CalcGradientPixel(1.0), Vector(0, 0, 2));

  // Objects also follow file order: camera, lamp, ball.
  BaseObject* ball = doc->GetFirstObject()->GetNext()->GetNext();
  ASSERT_NE(ball->GetTag(Ttexture), nullptr);
  // The file names the material by its id "red"; after loading, the link must lead to that very
  // node.
  EXPECT_EQ(ball->GetTag(Ttexture)->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc), red);
  EXPECT_EQ(doc->GetFirstObject()->GetDataInstance()->GetReal(CAMERA_FOCUS), 1.5);

  BaseContainer rdata = doc->GetActiveRenderData()->GetData();
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(RenderDocument(doc, rdata, bmp, RENDERFLAGS_EXTERNAL, nullptr), RENDERRESULT_OK);
  EXPECT_EQ(bmp->GetBw(), 40);
  // Column 20, row 15 is the middle of the 40 x 30 image, where the camera at z = -300 looks at
  // the ball in the origin. Material (1, 0, 0) times light (1, 0.5, 0.25) leaves red only, hence a
  // green of exactly 0.
  UWORD r = 0, gg = 0, b = 0;
  bmp->GetPixel(20, 15, &r, &gg, &b);  // the red ball under an orange light
  EXPECT_GT(r, 0);
  EXPECT_EQ(gg, 0);
  BaseBitmap::Free(bmp);
}

// Runs a table of faulty scenes, each of which must give no scene and an error that names the
// place and the problem. The checks are EXPECTs, so one failing case does not hide those after it.
TEST_F(SceneRender, BadMaterialsAndGradientsGiveOneError) {
  struct Case {
    const char* name;
    const char* text;
    // Fragments that must all occur in the message; the rest of its wording is left open.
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
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0]]}}}]})",
       {"parameter \"3000\": gradient knot 0 must be [position, [r, g, b]] with an optional brightness and bias, not an array of 1"}},
      {"gradient colour",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0, [1, 1]]]}}}]})",
       {"parameter \"3000\": gradient knot 0: its colour must be [r, g, b], not an array of 2"}},
      {"gradient knot position",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0, [1, 1, 1]], ["a", [1, 1, 1]]]}}}]})",
       {"parameter \"3000\": gradient knot 1: its position must be a number, not the string \"a\""}},
      {"gradient knot bias",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [[0, [1, 1, 1], 1, null]]}}}]})",
       {"gradient knot 0: its bias must be a number, not null"}},
      {"gradient knots not an array",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": 3}}}]})",
       {"the gradient's knots must be an array, not the number 3"}},
      {"gradient interpolation",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [], "interpolation": "smooth"}}}]})",
       {"the gradient's \"interpolation\" must be an integer, not the string \"smooth\""}},
      {"gradient mode",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [], "mode": 7}}}]})",
       {"material \"m\": parameter \"3000\": the gradient's \"mode\" must be 0 (colour) or 1 (alpha), not the number 7"}},
      {"gradient extra key",
       R"({"materials": [{"id": "m", "type": 1990511, "params": {"3000": {"gradient": [], "ease": 1}}}]})",
       {"the gradient has an unknown key \"ease\""}},
      {"texture tag to nowhere",
       R"({"objects": [{"type": "Cube", "tags": [{"type": "Texture", "params": {"1010": {"link": "nope"}}}]}]})",
       {"\"nope\""}},
      {"render size", R"({"render": {"width": 0}})", {"\"width\""}},
      {"shaders not an array", R"({"materials": [{"id": "m", "type": "Material", "shaders": {}}]})",
       {"material \"m\"", "\"shaders\""}},
      {"material type as a shader",
       R"({"materials": [{"id": "m", "type": "Material", "shaders": [{"id": "s", "type": "Material"}]}]})",
       {"shader \"s\"", "unknown shader type"}},
      {"shader not an object", R"({"materials": [{"id": "m", "type": "Material", "shaders": [1]}]})",
       {"shader at materials[0].shaders[0]"}},
      {"bad shader parameter",
       R"({"materials": [{"id": "m", "type": "Material", "shaders": [{"id": "s", "type": 1990513, "params": {"4000": 1}}]}]})",
       {"shader \"s\"", "vector"}},
      {"shader id shared", R"({"materials": [{"id": "m", "type": "Material", "shaders": [{"id": "m", "type": 1990513}]}]})",
       {"twice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a message from the previous case cannot satisfy this one.
    std::string error;
    EXPECT_FALSE(Load(c.text, &error));
    // rfind with position 0 can match only at the very start, so this is a prefix test: it gives 0
    // or npos.
    EXPECT_EQ(error.rfind("scene.json: ", 0), 0u) << error;
    for (const char* m : c.mentions) EXPECT_NE(error.find(m), std::string::npos) << error << "\nlacks: " << m;
  }
}

// A cube facing the camera, lit from the camera, coloured by a shader of its material whose
// right half comes from the shader's own shader.
constexpr const char* kShadedScene = R"({
  "materials": [
    {"id": "paint", "type": "Material", "params": {"2002": {"link": "split"}},
     "shaders": [{"id": "split", "type": 1990512, "params": {"4000": [0, 1, 0], "4001": {"link": "flat"}},
                  "shaders": [{"id": "flat", "type": 1990513, "params": {"4000": [0, 0, 0.5]}}]}]},
    {"id": "ramp", "type": 1990511,
     "params": {"3000": {"gradient": [[0.0, [1, 1, 1]], [0.5, [0, 1, 0], 1, 0.25]], "mode": 1}}}],
  "objects": [
    {"id": "lamp", "type": "Light"},
    {"id": "box", "type": "Cube", "pos": [0, 0, 500],
     "tags": [{"type": "Texture", "params": {"1010": {"link": "paint"}}}]}],
  "render": {"width": 40, "height": 30}})";

// Checks both halves of the cube: "split" paints the left green itself and samples "flat", blue at
// 0.5, for the right.
TEST_F(SceneRender, ShaderOfAMaterialColoursThePixels) {
  std::string error;
  auto scene = Load(kShadedScene, &error);
  ASSERT_TRUE(scene) << error;
  BaseDocument* doc = scene->GetDocument();
  std::vector<Vector> pixels;
  const BaseContainer rdata = doc->GetActiveRenderData()->GetData();
  ASSERT_EQ(hostimpl::RenderPixels(doc, rdata, RENDERFLAGS_EXTERNAL, nullptr, pixels), RENDERRESULT_OK);
  // Pixels lie row by row, so row 15, column 12 is index 15 * 40 + 12 = 612, and column 27 is 627.
  // As 12 + 27 = 39, the last column, the two are equally far from the middle.
  ASSERT_EQ(pixels.size(), size_t(40 * 30));
  // Light and camera at one point: Lambert is the shader's colour x cos of the view angle.
  const Vector left = pixels[15 * 40 + 12], right = pixels[15 * 40 + 27];  // mirrored columns
  EXPECT_EQ(left.x, 0.0);
  EXPECT_GT(left.y, 0.9);
  EXPECT_EQ(left.z, 0.0);
  EXPECT_EQ(right.x, 0.0);
  EXPECT_EQ(right.y, 0.0);
  // The bound 0.9 used on the left, scaled by the 0.5 blue of "flat".
  EXPECT_GT(right.z, 0.45);
  EXPECT_NEAR(right.z / left.y, 0.5, 1e-12);  // same angle on both sides
  EXPECT_EQ(pixels[0], Vector());             // beyond the cube
  // One preparation and one release serve the whole render, however many pixels sample the shader;
  // the number of samples is therefore only required to be above zero.
  EXPECT_EQ(SplitShader::inits.load(), 1);
  EXPECT_EQ(SplitShader::frees.load(), 1);
  EXPECT_GT(SplitShader::outputs.load(), 0);
}

// Makes the preparation of "split" fail and expects RenderPixels to return the shader's own code,
// with no pixel sampled.
TEST_F(SceneRender, FailedShaderEndsTheRenderWithItsCode) {
  std::string error;
  auto scene = Load(kShadedScene, &error);
  ASSERT_TRUE(scene) << error;
  BaseDocument* doc = scene->GetDocument();
  BaseShader* split = static_cast<BaseShader*>(scene->Find("split"));
  ASSERT_NE(split, nullptr);
  // Written into the node's data before the render, because InitRender reads it from there.
  split->GetDataInstance()->SetLong(kInitResult, INITRENDERRESULT_OUTOFMEMORY);
  std::vector<Vector> pixels;
  EXPECT_EQ(hostimpl::RenderPixels(doc, doc->GetActiveRenderData()->GetData(), 0, nullptr, pixels),
            INITRENDERRESULT_OUTOFMEMORY);
  // Shows that the code came from InitRender itself and that the renderer did not try again.
  EXPECT_EQ(SplitShader::inits.load(), 1);
  EXPECT_EQ(SplitShader::frees.load(), 0);  // it never became ready
  EXPECT_EQ(SplitShader::outputs.load(), 0);
}

// Scene file -> document -> scene file, directly and through the document format.
TEST_F(SceneRender, MaterialsShadersAndGradientsRoundTrip) {
  std::string error;
  auto first = Load(kShadedScene, &error);
  ASSERT_TRUE(first) << error;
  const std::string text = hostscene::WriteScene(first->GetDocument());
  auto second = Load(text, &error);
  ASSERT_TRUE(second) << error << "\n" << text;
  // Compared with the first written text, not with kShadedScene, whose layout and key order the
  // writer need not reproduce. Reading and writing once more must change nothing.
  EXPECT_EQ(hostscene::WriteScene(second->GetDocument()), text);

  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(first->GetDocument(), &bytes));
  BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()),
                                                          SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
  ASSERT_NE(loaded, nullptr);
  // The same text after a pass through the binary format shows that all the writer puts out
  // survived it. The pointer checks that follow cover what text cannot show: that links lead to
  // nodes of the loaded copy.
  EXPECT_EQ(hostscene::WriteScene(loaded), text);
  BaseMaterial* paint = loaded->GetFirstMaterial();
  ASSERT_NE(paint, nullptr);
  BaseShader* split = paint->GetFirstShader();
  ASSERT_NE(split, nullptr);
  EXPECT_EQ(split->GetType(), kSplitShader);
  EXPECT_EQ(paint->GetDataInstance()->GetLink(MATERIAL_COLOR_SHADER, loaded), split);
  ASSERT_NE(split->GetFirstShader(), nullptr);
  // The sub-shader is reached in two ways, as a child and through the link; both must give one
  // node.
  EXPECT_EQ(split->GetDataInstance()->GetLink(kSplitRight, loaded), split->GetFirstShader());
  EXPECT_EQ(split->GetFirstShader()->GetDocument(), loaded);
  BaseDocument::Free(loaded);

  // Without materials a document brings no shaders either.
  BaseDocument* objectsOnly = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), SCENEFILTER_OBJECTS);
  ASSERT_NE(objectsOnly, nullptr);
  EXPECT_EQ(objectsOnly->GetFirstMaterial(), nullptr);
  BaseDocument::Free(objectsOnly);
}

// Node records of a document whose shaders hang where none may, or nest without end: refused
// before any content is read.
TEST_F(SceneRender, MisplacedOrEndlesslyNestedShadersGiveNoDocument) {
  // Builds a document in memory from bare node records. A parent is the 1-based number of an
  // earlier record, 0 meaning none: in {{1, 0}, {7, 1}} the second record, a shader, hangs under
  // the first, an object.
  auto records = [](const std::vector<std::pair<LONG, LLONG>>& nodes) {  // (kind, parent) each
    HyperFile hf;
    // EXPECT, since ASSERT returns without a value and cannot be used in a lambda that returns
    // bytes.
    EXPECT_TRUE(hf.OpenMemoryWrite(hostimpl::DOCUMENT_IDENT));
    hf.WriteLong(1);
    hf.WriteChunkStart(1, 1);
    hf.WriteLong(LONG(nodes.size()));
    for (const auto& [kind, parent] : nodes) {
      hf.WriteLong(kind);
      // The type id has to suit the kind, so that only the placement or depth of the nodes is at
      // fault: 7 is a shader, 6 a material, and the rest become null objects.
      hf.WriteLong(kind == 7 ? kFlatShader : kind == 6 ? LONG(Mmaterial) : LONG(Onull));
      hf.WriteLLong(parent);
      hf.WriteString(String("n"));
    }
    hf.WriteChunkEnd();
    hf.Close();
    return hf.GetMemory();
  };
  std::vector<std::pair<LONG, LLONG>> deep = {{6, 0}};
  // Record 1 is the material and shader i is record i + 1, so parent i is the record just before
  // it. The result is one chain of 1500 shaders, above the limit of 1000.
  for (LLONG i = 1; i <= 1500; ++i) deep.push_back({7, i});
  const struct {
    const char* what;
    std::vector<UCHAR> bytes;
    const char* says;
  } cases[] = {
      {"a shader on an object", records({{1, 0}, {7, 1}}), "damaged"},
      {"a shader at the top", records({{7, 0}}), "damaged"},
      {"a material under a shader", records({{6, 0}, {7, 1}, {6, 2}}), "damaged"},
      {"shaders 1500 deep", records(deep), "shaders nest deeper than 1000 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the log so that the count of exactly one line below covers this load alone.
    hostimpl::ClearLogs();
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(c.bytes.data(), LLONG(c.bytes.size()),
                                                         SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
    EXPECT_EQ(doc, nullptr);
    // doc is null when the expectation held; if a document was loaded after all, the test goes on
    // and releases it here.
    BaseDocument::Free(doc);
    const auto lines = hostimpl::ConsoleLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
  }
}

// Any bytes of a scene file or document with materials and shaders give a document or one error;
// what loads writes back and renders.
TEST_F(SceneRender, MutatedShadedScenesAndDocumentsLoadOrFailCleanly) {
  // A fixed seed makes mutant i the same in every run, so the number in a failure message is
  // enough to repeat it.
  constexpr std::uint64_t kSeed = 0x5ade5eedull;
  constexpr int kMutants = 1500;
  std::string error;
  auto scene = Load(kShadedScene, &error);
  ASSERT_TRUE(scene) << error;
  std::vector<UCHAR> bytes;
  ASSERT_TRUE(hostimpl::SaveDocumentToMemory(scene->GetDocument(), &bytes));
  const std::vector<std::string> texts = {kShadedScene};
  const std::vector<std::string> documents = {std::string(bytes.begin(), bytes.end())};
  const int only = hostkit::MutantToReproduce();
  // A negative value runs all mutants, 0 to 1499; a value such as 7 runs the loop for 7 alone.
  for (int i = only >= 0 ? only : 0; i < (only >= 0 ? only + 1 : kMutants); ++i) {
    auto mutant = hostscene::ParseScene(hostkit::Mutant(texts, kSeed, i), "mutant.json", &error);
    if (!mutant) {
      ASSERT_EQ(error.rfind("mutant.json: ", 0), 0u) << "mutant " << i << ": " << error;
      // A message without a line break is how the test recognises a single error.
      ASSERT_EQ(error.find('\n'), std::string::npos) << "mutant " << i;
    } else {
      EXPECT_FALSE(hostscene::WriteScene(mutant->GetDocument()).empty()) << "mutant " << i;
    }
    // The same index also damages the binary document, so one number identifies both inputs.
    const std::string damaged = hostkit::Mutant(documents, kSeed, i);
    hostimpl::ClearLogs();
    BaseDocument* doc = hostimpl::LoadDocumentFromMemory(damaged.data(), LLONG(damaged.size()),
                                                         SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
    // Being refused is a valid outcome for a damaged document.
    if (!doc) continue;
    EXPECT_FALSE(hostscene::WriteScene(doc).empty()) << "mutant " << i;
    if (i % 50 == 0) {  // a few renders: the shaders of whatever loaded are prepared, sampled and freed
      // A small size of its own, 8 x 6, keeps the render cheap and independent of whatever size
      // the damaged document holds.
      BaseContainer rdata;
      rdata.SetLong(RDATA_XRES, 8);
      rdata.SetLong(RDATA_YRES, 6);
      std::vector<Vector> pixels;
      // The result is ignored because a damaged scene may fail to render; what counts is the
      // balance of prepared and freed shaders, checked after the loop.
      hostimpl::RenderPixels(doc, rdata, 0, nullptr, pixels);
    }
    BaseDocument::Free(doc);
  }
  // Without this the equality below would also hold at 0 and 0, with no shader ever prepared.
  EXPECT_GT(SplitShader::prepared.load(), 0);
  EXPECT_EQ(SplitShader::prepared.load(), SplitShader::frees.load()) << "every prepared shader was freed";
}

}  // namespace
