#include "emitters/material_sampler.h"

#include <gtest/gtest.h>

#include "host/material_channel.h"
#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

constexpr LONG kPointShader = 1399523;  // apart from every other emitter test node: types register once per process
constexpr LONG kPrepare = 4000;  // InitRender's answer

// Colour: the sample's 3D point when it has one, else its texture coordinates. Counts its
// preparations and releases.
class PointShader : public ShaderData {
 public:
  static inline int prepared = 0, freed = 0;
  LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) override {
    ++prepared;
    return irs.doc ? sh->GetDataInstance()->GetLong(kPrepare, INITRENDERRESULT_OK) : INITRENDERRESULT_OUTOFMEMORY;
  }
  Vector Output(BaseShader*, ChannelData* cd) override { return cd->vd ? cd->vd->p : cd->p; }
  void FreeRender(BaseShader*) override { ++freed; }
};

TEST(MaterialSampler, WhiteUnlessAShaderPrepared) {
  ASSERT_TRUE(hostkit::RegisterTestType(kPointShader, hostimpl::NodeKind::Shader, hostkit::AllocData<PointShader>));
  hostkit::DocFixture f;
  struct Case {
    const char* name;
    bool shader, document;
    LONG answer;  // of the shader's InitRender
    LONG result;
    bool ready;
  };
  const Case cases[] = {
      {"prepared", true, true, INITRENDERRESULT_OK, MaterialSampler::kOk, true},
      {"no shader", false, true, INITRENDERRESULT_OK, MaterialSampler::kNoShader, false},
      {"no document", true, false, INITRENDERRESULT_OK, MaterialSampler::kNoShader, false},
      {"refused", true, true, INITRENDERRESULT_OUTOFMEMORY, MaterialSampler::kRefused, false},
  };
  const Vector white(1.0, 1.0, 1.0), point(0.5, -2.0, 3.0), uv(0.25, 0.75, 0.0);
  for (const Case& c : cases) {
    BaseShader* shader = BaseShader::Alloc(kPointShader);
    ASSERT_NE(shader, nullptr);
    shader->GetDataInstance()->SetLong(kPrepare, c.answer);
    PointShader::prepared = PointShader::freed = 0;
    {
      MaterialSampler sampler;
      EXPECT_EQ(sampler.InitFromShader(c.shader ? shader : nullptr, 0.5, c.document ? f.doc() : nullptr), c.result)
          << c.name;
      EXPECT_EQ(sampler.IsReady(), c.ready) << c.name;
      EXPECT_EQ(sampler.SampleAtPoint(point, uv, 0.5), c.ready ? point : white) << c.name;
      EXPECT_EQ(sampler.SampleAtUV(uv, 0.5), c.ready ? uv : white) << c.name;
    }
    // Whatever was prepared is released once: by a refusal or by the sampler's end.
    EXPECT_EQ(PointShader::freed, PointShader::prepared) << c.name;
    BaseShader::Free(shader);
  }
}

TEST(MaterialSampler, ChannelsOfAMaterial) {
  ASSERT_TRUE(hostkit::RegisterTestType(kPointShader, hostimpl::NodeKind::Shader, hostkit::AllocData<PointShader>));
  hostkit::DocFixture f;
  BaseMaterial* material = BaseMaterial::Alloc(Mmaterial);
  ASSERT_NE(material, nullptr);
  f.doc()->InsertMaterial(material);
  material->GetDataInstance()->SetVector(MATERIAL_COLOR_COLOR, Vector(0.2, 0.4, 0.6));
  material->GetDataInstance()->SetReal(MATERIAL_COLOR_BRIGHTNESS, 0.5);
  BaseShader* shader = BaseShader::Alloc(kPointShader);
  ASSERT_NE(shader, nullptr);
  material->InsertShader(shader);
  hostkit::SetLinkParam(material, MATERIAL_LUMINANCE_SHADER, shader);
  struct Case {
    const char* name;
    LONG channel;
    LONG result;
    int answer;  // 0 white, 1 the colour times brightness, 2 the shader (the point), 3 black
  };
  const Case cases[] = {
      {"colour channel", CHANNEL_COLOR, MaterialSampler::kOk, 1},
      {"luminance through its shader", CHANNEL_LUMINANCE, MaterialSampler::kOk, 2},
      {"a channel the material lacks", CHANNEL_GLOW, MaterialSampler::kNoChannel, 0},
      {"no channel 0", 0, MaterialSampler::kNoChannel, 0},
      {"no channel 13", CHANNEL_COUNT, MaterialSampler::kNoChannel, 0},
      {"negative", -1, MaterialSampler::kNoChannel, 0},
  };
  const Vector point(0.5, -2.0, 3.0), uv(0.25, 0.75, 0.0);
  for (const Case& c : cases) {
    PointShader::prepared = PointShader::freed = 0;
    {
      MaterialSampler sampler;
      EXPECT_EQ(sampler.InitFromMaterial(material, c.channel, 0.0, f.doc()), c.result) << c.name;
      EXPECT_EQ(sampler.IsReady(), c.result == MaterialSampler::kOk) << c.name;
      const Vector expected = c.answer == 0   ? Vector(1.0, 1.0, 1.0)
                              : c.answer == 1 ? Vector(0.1, 0.2, 0.3)
                                              : point;
      const Vector got = sampler.SampleAtPoint(point, uv, 0.0);
      for (int a = 0; a < 3; ++a) EXPECT_NEAR((&got.x)[a], (&expected.x)[a], 1e-15) << c.name;
    }
    EXPECT_EQ(PointShader::freed, PointShader::prepared) << c.name;
  }
  MaterialSampler sampler;
  EXPECT_EQ(sampler.InitFromMaterial(nullptr, CHANNEL_COLOR, 0.0, f.doc()), MaterialSampler::kNoChannel);
  EXPECT_EQ(sampler.InitFromMaterial(material, CHANNEL_COLOR, 0.0, nullptr), MaterialSampler::kNoChannel);
}

}  // namespace
