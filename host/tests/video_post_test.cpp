// Video posts around a render: call order, the render record they see, buffers and skipping.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "host/render.h"
#include "hostkit/doc_fixture.h"

namespace {

constexpr LONG kPostType = 1990611;

// Records what each call saw; at the opening asks for a post-effect and the motion buffer, at the
// closing paints pixel (1, 0) of the colour buffer; skips the host's tracing on request.
struct Recorder : VideoPostData {
  static inline std::vector<std::string> calls;
  static inline bool skip = false;
  static inline RayCamera camera;
  static inline std::vector<Matrix> objectMatrices;
  static inline LONG lightCount = 0, fxId = -2, fxChannels = 0, closingError = -1;
  static inline bool motion = false;

  void AllocateBuffers(BaseVideoPost*, RenderCall* render, BaseDocument*) override {
    calls.push_back("buffers");
    fxId = render->AllocateBufferFX(VPBUFFER_POSTEFFECT, String("Normals"), 32, TRUE, 3);
    motion = render->AllocateBuffer(VPBUFFER_MOTION, 0, 32, TRUE) == 0;
  }
  LONG Execute(BaseVideoPost*, VideoPostStruct* vps) override {
    calls.push_back(std::to_string(vps->vp) + (vps->open ? " open" : " close") + " n" + std::to_string(vps->n) +
                    " m" + std::to_string(vps->m) + " flags" + std::to_string(vps->flags));
    RenderCall* r = vps->render;
    if (vps->vp == VIDEOPOSTCALL_RENDER && vps->open) {
      camera = *r->GetRayCamera();
      VolumeData* vd = r->GetVolumeData();
      lightCount = vd->GetLightCount();
      objectMatrices.clear();
      for (LONG i = 0; i < vd->GetObjCount(); ++i) objectMatrices.push_back(vd->GetObj(i)->m1);
      if (VPBuffer* fx = r->GetBuffer(VPBUFFER_POSTEFFECT, fxId)) fxChannels = fx->GetCpp();
      if (skip) r->SkipRenderProcess();
    }
    if (vps->vp == VIDEOPOSTCALL_RENDER && !vps->open) {
      closingError = vps->error;
      VPBuffer* rgba = r->GetBuffer(VPBUFFER_RGBA, 0);
      const SReal red[4] = {1.0f, 0.0f, 0.0f, 1.0f};
      EXPECT_TRUE(rgba->SetLine(1, 0, 1, red));
    }
    return RENDERRESULT_OK;
  }
};

// A value as a 32-bit float buffer holds it. The float goes through memory: GCC 12 at -O3 dropped the
// plain double-float-double round trip of two of the three channels in this test.
Real ThroughFloat(Real v) {
  volatile SReal f = SReal(v);
  return f;
}

class VideoPostRender : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hostkit::RegisterTestType(kPostType, hostimpl::NodeKind::VideoPost, hostkit::AllocData<Recorder>));
    Recorder::calls.clear();
    Recorder::skip = false;
    BaseObject* box = f.Add(Ocube, "box");
    box->SetMg(MatrixMove(Vector(0, 0, 500)));
    f.Add(Olight, "light")->SetMg(MatrixMove(Vector(0, 0, 100)));
    BaseObject* cam = f.Add(Ocamera, "camera");
    cam->SetMg(MatrixMove(Vector(0, 0, -10)));
    cam->GetDataInstance()->SetReal(CAMERA_FOCUS, 2.0);
  }
  std::vector<Vector> Pixels() {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, 4);
    rdata.SetLong(RDATA_YRES, 3);
    std::vector<Vector> px;
    EXPECT_EQ(hostimpl::RenderPixels(f.doc(), rdata, RENDERFLAGS_EXTERNAL, nullptr, px), RENDERRESULT_OK);
    return px;
  }
  void AddPost() { f.doc()->GetActiveRenderData()->InsertVideoPost(BaseVideoPost::Alloc(kPostType)); }
  hostkit::DocFixture f;
};

TEST_F(VideoPostRender, CallsComeInOrderWithTheRenderRecord) {
  const std::vector<Vector> plain = Pixels();
  EXPECT_TRUE(Recorder::calls.empty());
  AddPost();
  const std::vector<Vector> posted = Pixels();
  const std::vector<std::string> expected = {"1 open n0 m1 flags32", "buffers", "4 open n0 m1 flags32",
                                             "4 close n0 m1 flags32", "1 close n0 m1 flags32"};
  EXPECT_EQ(Recorder::calls, expected);
  EXPECT_EQ(Recorder::closingError, RENDERRESULT_OK);
  // The camera record: the first camera, its focal length in film widths, the image's size and centre.
  EXPECT_EQ(Recorder::camera.m.off, Vector(0, 0, -10));
  EXPECT_DOUBLE_EQ(Recorder::camera.focus / Recorder::camera.aperture, 2.0);
  EXPECT_EQ(Recorder::camera.xres, 4);
  EXPECT_EQ(Recorder::camera.yres, 3);
  EXPECT_DOUBLE_EQ(Recorder::camera.centerX, 2.0);
  EXPECT_DOUBLE_EQ(Recorder::camera.centerY, 1.5);
  EXPECT_EQ(Recorder::lightCount, 1);
  ASSERT_EQ(Recorder::objectMatrices.size(), 1u);
  EXPECT_EQ(Recorder::objectMatrices[0].off, Vector(0, 0, 500));
  EXPECT_EQ(Recorder::fxId, 0);
  EXPECT_EQ(Recorder::fxChannels, 3);
  EXPECT_TRUE(Recorder::motion);
  // The closing call's paint shows; every other pixel is the plain render's, through 32-bit floats.
  ASSERT_EQ(posted.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    const Vector& p = plain[i];
    const Vector asFloat(ThroughFloat(p.x), ThroughFloat(p.y), ThroughFloat(p.z));
    EXPECT_EQ(posted[i], i == 1 ? Vector(1, 0, 0) : asFloat) << i;
  }
}

TEST_F(VideoPostRender, ASkippedRenderLeavesTheColourBufferClearAndStillCloses) {
  AddPost();
  Recorder::skip = true;
  const std::vector<Vector> px = Pixels();
  EXPECT_EQ(Recorder::calls.size(), 5u);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i], i == 1 ? Vector(1, 0, 0) : Vector()) << i;
}

TEST(VPBuffer, LinesOutsideTheBufferAreRefused) {
  VPBuffer b(3, 2, 2);
  const SReal in[4] = {1, 2, 3, 4};
  SReal out[4] = {};
  EXPECT_TRUE(b.SetLine(1, 1, 2, in));
  EXPECT_TRUE(b.GetLine(1, 1, 2, out));
  EXPECT_EQ(out[3], 4.0f);
  for (auto [x, y, cnt] : {std::tuple{2, 0, 2}, {-1, 0, 1}, {0, 2, 1}, {0, -1, 1}, {0, 0, -1}}) {
    EXPECT_FALSE(b.SetLine(x, y, cnt, in)) << x << " " << y << " " << cnt;
    EXPECT_FALSE(b.GetLine(x, y, cnt, out)) << x << " " << y << " " << cnt;
  }
  RenderCall r(3, 2);
  EXPECT_EQ(r.GetBuffer(VPBUFFER_POSTEFFECT, 0), nullptr);
  EXPECT_EQ(r.AllocateBufferFX(VPBUFFER_POSTEFFECT, String("x"), 8, TRUE, 3), -1);
  EXPECT_EQ(r.GetBuffer(VPBUFFER_MOTION, 0), nullptr);
  EXPECT_EQ(r.GetBuffer(VPBUFFER_RGBA, 0)->GetCpp(), 4);
}

}  // namespace
