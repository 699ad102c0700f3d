/*
 * Drives the particle preview from both ends: the video post that is asked for a picture, and the
 * hidden material that answers the host's preview messages. Request sends the video post a bitmap
 * message; the post turns to the installed preview service and reuses its picture while the
 * settings stand. CountingPreview replaces that service where renders are counted, while one test
 * runs the host's own service on a scene saved to disk. Other tests message the material directly.
 * The service, the counter and the plug-in path outlive a single test, so a test sets the ones it
 * depends on.
 */
#include "krakatoa/krakatoa_preview_material.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "host/base_bitmap.h"
#include "host/base_link.h"
#include "host/bitmap_button.h"
#include "host/document_io.h"
#include "host/file_system.h"
#include "host/in_exclude_data.h"
#include "host/material_preview.h"
#include "host/messages.h"
#include "host/resource_parser.h"
#include "host/resources.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/parameter_view.h"
#include "krakatoa/c4d_krakatoa.h"
#include "nodebase/scene_hook.h"
#include "nodebase/tolum_node.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

// A second video post type, so that a lookup by type has something to pass over.
constexpr LONG kOtherVideoPost = 1398101;

class KrakatoaPreview : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, so registering an id again in the same process must also succeed.
    // A failed ASSERT leaves SetUp and GoogleTest skips the test body, so f is not used while
    // empty.
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook,
                                          hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_KRAKATOA_VIDEOPOST, hostimpl::NodeKind::VideoPost, C4D_Krakatoa::Alloc));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_KRAKATOA_PREVIEW_MATERIAL, hostimpl::NodeKind::Material,
                                          C4D_KrakatoaPreview_Material::Alloc));
    ASSERT_TRUE(hostkit::RegisterTestType(kOtherVideoPost, hostimpl::NodeKind::VideoPost,
                                          hostkit::AllocData<VideoPostData>));
    f = std::make_unique<hostkit::DocFixture>();
  }
  void TearDown() override {
    f.reset();
    // Without this, a service installed by one test would still answer in the next, and the test
    // that expects no service would depend on the run order.
    hostimpl::UninstallLibrary(ID_MATERIAL_PREVIEW_LIBRARY);
  }
  // Appends behind the last post, so the order of calls is the order in the list; in an empty list
  // `last` stays nullptr. The tests do not free the returned post.
  BaseVideoPost* AddPost(LONG type, BaseDocument* doc) {
    BaseVideoPost* vp = BaseVideoPost::Alloc(type);
    RenderData* rd = doc->GetActiveRenderData();
    BaseVideoPost* last = rd->GetFirstVideoPost();
    while (last && last->GetNext()) last = last->GetNext();
    rd->InsertVideoPost(vp, last);
    return vp;
  }
  // The preview's request for its picture; the answer is the caller's.
  static BaseBitmap* Request(BaseVideoPost* vp, LONG id = KRAKATOA_PREVIEW) {
    DescriptionGetBitmap request;
    request.id = DescID(id);
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void. The message must be
    // answered with true even when no bitmap comes back.
    EXPECT_TRUE(vp->Message(MSG_DESCRIPTION_GETBITMAP, &request));
    return request.bmp;
  }

  std::unique_ptr<hostkit::DocFixture> f;
};

// A preview service that counts its renders and paints the bitmap; the first render leaves it at
// the size `firstSide` when that is not 0, as a service that resizes would.
struct CountingPreview {
  static inline int renders = 0;
  static inline LONG firstSide = 0;
  // Checks what the service is handed: a material distinct from the original, an original that
  // lives in `doc`, and a `doc` that already contains the particle video post.
  static Bool Render(const Filename&, BaseMaterial* material, BaseMaterial* original, BaseThread*, BaseBitmap* bmp,
                     BaseDocument* doc, Real, LONG) {
    EXPECT_NE(material, original);
    EXPECT_EQ(original->GetDocument(), doc);
    EXPECT_NE(FindVideoPost(doc, ID_KRAKATOA_VIDEOPOST), nullptr);
    // The old value of the counter is tested, so just the first render after Install resizes. With
    // firstSide 60 the 120 bitmap becomes 60 by 60, and the next render keeps the size it was
    // given. Painting comes afterwards so that it fills the new size.
    if (renders++ == 0 && firstSide) bmp->Init(firstSide, firstSide);
    bmp->Clear(0, 200, 0);
    return TRUE;
  }
  static inline MaterialPreviewLibrary library{{0, 0}, Render};
  // Resets the counters, which are static and would otherwise carry over from an earlier test. A
  // failed ASSERT here leaves Install but not the test that called it.
  static void Install(LONG side) {
    renders = 0;
    firstSide = side;
    ASSERT_TRUE(InstallLibrary(ID_MATERIAL_PREVIEW_LIBRARY, &library, 1, LONG(sizeof(library))));
  }
};

TEST_F(KrakatoaPreview, UnchangedSettingsReuseThePictureAndAChangedSettingRendersAgain) {
  CountingPreview::Install(0);
  BaseVideoPost* vp = AddPost(ID_KRAKATOA_VIDEOPOST, f->doc());
  // An id other than the preview's is answered without a bitmap and must not cost a render.
  EXPECT_EQ(Request(vp, 2011), nullptr);
  EXPECT_EQ(CountingPreview::renders, 0);
  std::unique_ptr<BaseBitmap, void (*)(BaseBitmap*)> first(Request(vp), [](BaseBitmap* b) { BaseBitmap::Free(b); });
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(CountingPreview::renders, 1);
  EXPECT_EQ(first->GetBw(), 120);
  EXPECT_EQ(first->GetBh(), 120);
  struct Case {
    LONG id;
    int renders;
  };
  // The expected counts add up over the loop, so the order of the cases matters: 2010 and 999
  // leave the count at 1, 1000 raises it to 2, 1072 to 3, and 1073 leaves it at 3. The ids sit on
  // both sides of each end of the range 1000 to 1072.
  for (const Case& c : {Case{2010, 1}, Case{999, 1}, Case{1000, 2}, Case{1072, 3}, Case{1073, 3}}) {
    ASSERT_TRUE(vp->SetParameter(DescID(c.id), GeData(LONG(1)), 0)) << c.id;
    BaseBitmap* again = Request(vp);
    ASSERT_NE(again, nullptr) << c.id;
    EXPECT_EQ(again->GetBw(), 120) << c.id;
    BaseBitmap::Free(again);
    EXPECT_EQ(CountingPreview::renders, c.renders) << c.id;
  }
  // The last request has caught up with the changes, so none is left outstanding.
  EXPECT_EQ(dynamic_cast<C4D_Krakatoa*>(vp->GetNodeData())->GetDirtyCounter(), 0);
}

TEST_F(KrakatoaPreview, APictureOfAnotherWidthRendersAgainAt120) {
  CountingPreview::Install(60);
  BaseVideoPost* vp = AddPost(ID_KRAKATOA_VIDEOPOST, f->doc());
  BaseBitmap* first = Request(vp);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetBw(), 60);
  BaseBitmap::Free(first);
  auto* data = dynamic_cast<C4D_Krakatoa*>(vp->GetNodeData());
  // The stored picture counts as current, so its width of 60 is the sole reason for the second
  // render.
  ASSERT_FALSE(data->IsPreviewStale());
  BaseBitmap* second = Request(vp);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(CountingPreview::renders, 2);
  EXPECT_EQ(data->GetPreviewBitmap()->GetBw(), 120);
  EXPECT_EQ(data->GetPreviewBitmap()->GetBh(), 120);
  BaseBitmap::Free(second);
}

// The settings page as a host shows it: element 2010 is a bitmap button over the video post whose
// counter moves with the settings, so the host asks for a new picture only after a change.
TEST_F(KrakatoaPreview, TheHostAsksThePreviewButtonForItsPictureAfterEachChange) {
  GeResource res;
  // The resource root lies three directories above the test data: from /a/b/c/data the three steps
  // give /a/b/c, /a/b and /a.
  const std::filesystem::path root = std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path();
  ASSERT_TRUE(res.Init(Filename(root.string().c_str())));
  ASSERT_TRUE(RegisterDescription(ID_KRAKATOA_VIDEOPOST, "tl_c4d_krakatoa", &res));
  CountingPreview::Install(0);
  BaseVideoPost* vp = AddPost(ID_KRAKATOA_VIDEOPOST, f->doc());
  GeData value;
  ASSERT_TRUE(vp->GetParameter(DescID(KRAKATOA_PREVIEW), value));
  const auto* button = static_cast<const BitmapButtonStruct*>(value.GetCustomDataType(CUSTOMDATATYPE_BITMAPBUTTON));
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->node, vp);
  EXPECT_EQ(button->id, KRAKATOA_PREVIEW);

  hostkit::ParameterView view(vp, f->doc());
  // The pointer is read again after each Refresh, so Refresh has to update this field in place and
  // not build a new one.
  const hostkit::ParameterView::Field* field = view.Find(KRAKATOA_PREVIEW);
  ASSERT_NE(field, nullptr);
  ASSERT_NE(view.Picture(KRAKATOA_PREVIEW), nullptr);
  EXPECT_EQ(view.Picture(KRAKATOA_PREVIEW)->GetBw(), 120);
  EXPECT_EQ(CountingPreview::renders, 1);
  view.Refresh();
  EXPECT_EQ(field->pictureRequests, 1) << "unchanged settings: the picture stands";
  // 1010 lies inside the range of settings that outdate the picture, so one more request and one
  // more render must follow.
  ASSERT_TRUE(vp->SetParameter(DescID(1010), GeData(Vector(0.5)), 0));
  view.Refresh();
  EXPECT_EQ(field->pictureRequests, 2);
  EXPECT_EQ(CountingPreview::renders, 2);
  ASSERT_NE(view.Picture(KRAKATOA_PREVIEW), nullptr);
}

TEST_F(KrakatoaPreview, WithoutThePreviewServiceThePictureIsEmptyButAnswered) {
  // No service is installed here. The post must still hand over a bitmap of the usual width, so a
  // caller need not handle null.
  BaseVideoPost* vp = AddPost(ID_KRAKATOA_VIDEOPOST, f->doc());
  BaseBitmap* bmp = Request(vp);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp->GetBw(), 120);
  BaseBitmap::Free(bmp);
}

// The named objects of the shipped scene, as plain nulls.
void AddSceneObjects(BaseDocument* doc, bool withLoadCache) {
  // Each object goes in behind the previous one, which keeps the order of the names. The tests
  // below find the cacher and the camera by walking GetNext, so a new name belongs at the end.
  BaseObject* last = nullptr;
  for (const char* name : {"Particle Group", "Particle Cacher", "Kamera", "Load Cache"}) {
    if (!withLoadCache && String(name) == String("Load Cache")) continue;
    BaseObject* op = BaseObject::Alloc(Onull);
    op->SetName(String(name));
    doc->InsertObject(op, nullptr, last);
    last = op;
  }
}

TEST_F(KrakatoaPreview, PreparingTheSceneGivesItAVideoPostWithTheActiveSettings) {
  struct Case {
    const char* what;
    int activePosts;  // 0 none, 1 ours, 2 another type first and then ours
    bool loadCache;
  };
  const Case cases[] = {
      {"no video post: defaults", 0, true},
      {"ours", 1, true},
      {"another type first", 2, true},
      {"no Load Cache", 1, false},
  };
  hostimpl::SetPluginPath(Filename("/plugins/ptl"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This document, made after the fixture's own, is the active one whose settings the material
    // must pick up.
    hostkit::DocFixture active;
    if (c.activePosts == 2) AddPost(kOtherVideoPost, active.doc());
    // 7.0 differs from the default of 4.0, so the value found later shows whether the settings
    // were copied or left at their defaults.
    if (c.activePosts >= 1) AddPost(ID_KRAKATOA_VIDEOPOST, active.doc())->GetDataInstance()->SetReal(1015, 7.0);
    BaseMaterial* mat = BaseMaterial::Alloc(ID_KRAKATOA_PREVIEW_MATERIAL);
    ASSERT_NE(mat, nullptr);
    BaseDocument* d = BaseDocument::Alloc();
    AddSceneObjects(d, c.loadCache);
    BaseLink link;
    // The 7 is a marker: if it is still there afterwards, the handler did not touch scenePrepared.
    MatPreviewPrepareScene req{d, &link, 7};
    EXPECT_TRUE(mat->Message(MATPREVIEW_PREPARE_SCENE, &req));
    BaseMaterial* clone = d->GetFirstMaterial();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetType(), ID_KRAKATOA_PREVIEW_MATERIAL);
    BaseVideoPost* vd = FindVideoPost(d, ID_KRAKATOA_VIDEOPOST);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->GetDataInstance()->GetReal(1015), c.activePosts ? 7.0 : 4.0);
    auto* list = static_cast<InExcludeData*>(
        vd->GetDataInstance()->GetCustomDataType(KRAKATOA_SOURCES, CUSTOMDATATYPE_INEXCLUDE_LIST));
    ASSERT_NE(list, nullptr);
    // The video post must draw from the particle group alone, not from the other named objects.
    ASSERT_EQ(list->GetObjectCount(), 1);
    EXPECT_EQ(list->ObjectFromIndex(d, 0)->GetName(), String("Particle Group"));
    EXPECT_EQ(list->GetFlags(0), 2);
    // The cacher is the second object in the order AddSceneObjects uses.
    BaseObject* cacher = d->GetFirstObject()->GetNext();
    EXPECT_EQ(cacher->GetDataInstance()->GetString(1003), Filename("/plugins/ptl/res").GetString());
    EXPECT_EQ(cacher->GetDataInstance()->GetLong(1013), 1);
    // Without "Load Cache" the message still returns true, but the scene is not reported as
    // prepared and the link stays empty.
    EXPECT_EQ(req.scenePrepared, c.loadCache ? 1 : 7);
    EXPECT_EQ(link.GetLink(d), c.loadCache ? clone : nullptr);
    // The clone sits in `d` and goes with it; `mat` was never inserted, so it is freed on its own.
    BaseDocument::Free(d);
    BaseMaterial::Free(mat);
  }
}

TEST_F(KrakatoaPreview, TheServiceRendersTheShippedSceneThroughTheVideoPost) {
  // A shipped scene whose particle group is one point straight ahead of its camera.
  const std::filesystem::path plugin = std::filesystem::path(::testing::TempDir()) / "krakatoa_preview_plugin";
  const std::filesystem::path scenes = plugin / "res" / "scenes";
  std::filesystem::create_directories(scenes);
  {
    BaseDocument* scene = BaseDocument::Alloc();
    AddSceneObjects(scene, true);
    // The third object is the null "Kamera". Once it is freed, the real camera goes in with no
    // predecessor and so lands in front, which makes the particle group the second object for the
    // next lookup.
    BaseObject* camera = scene->GetFirstObject()->GetNext()->GetNext();
    BaseObject::Free(camera);
    camera = BaseObject::Alloc(Ocamera);
    camera->SetName(String("Kamera"));
    scene->InsertObject(camera, nullptr, nullptr);
    BaseObject* group = scene->GetFirstObject()->GetNext();  // the null "Particle Group"
    BaseObject::Free(group);
    auto* points = static_cast<SplineObject*>(BaseObject::Alloc(Ospline));
    points->SetName(String("Particle Group"));
    points->ResizeObject(1);
    // The camera keeps its default place and looks along +z, so this point falls on the middle of
    // the picture.
    points->GetPointW()[0] = Vector(0, 0, 100);
    scene->InsertObject(points, nullptr, nullptr);
    ASSERT_TRUE(SaveDocument(scene, Filename((scenes / "particlecache.c4d").string().c_str()), 0));
    BaseDocument::Free(scene);
  }
  // Must come before the request, because the scene folder is found from the plug-in path.
  hostimpl::SetPluginPath(Filename(plugin.string().c_str()));
  hostimpl::InstallMaterialPreview();
  BaseVideoPost* vp = AddPost(ID_KRAKATOA_VIDEOPOST, f->doc());
  BaseBitmap* bmp = Request(vp);
  ASSERT_NE(bmp, nullptr);
  ASSERT_EQ(bmp->GetBw(), 120);
  UWORD r = 0, g = 0, b = 0, lit = 0;
  // The middle of a 120 wide picture lies between pixels 59 and 60. Taking the brightest of the 4
  // by 4 pixels from 58 to 61 leaves room for rounding to either side.
  for (LONG y = 58; y < 62; ++y)
    for (LONG x = 58; x < 62; ++x) {
      bmp->GetPixel(x, y, &r, &g, &b);
      lit = std::max<UWORD>(lit, r);
    }
  EXPECT_GT(lit, 0);
  // A corner must stay black; otherwise a picture lit all over would pass the check above.
  bmp->GetPixel(5, 5, &r, &g, &b);
  EXPECT_EQ(r + g + b, 0);
  BaseBitmap::Free(bmp);
}

TEST_F(KrakatoaPreview, RebuildingTheCacheSceneEmptiesTheDocumentAndFailsWithoutTheFile) {
  hostimpl::SetPluginPath(Filename((std::filesystem::path(::testing::TempDir()) / "no_such_plugin").string().c_str()));
  BaseMaterial* mat = BaseMaterial::Alloc(ID_KRAKATOA_PREVIEW_MATERIAL);
  BaseDocument* s = BaseDocument::Alloc();
  AddSceneObjects(s, true);
  MatPreviewCopyUserScene req{s};
  // The load fails, yet the old objects must be gone: the document is emptied even when nothing
  // replaces them.
  EXPECT_FALSE(mat->Message(MATPREVIEW_COPY_USER_SCENE, &req));
  EXPECT_EQ(s->GetFirstObject(), nullptr);
  // A request without a document must fail cleanly and not be followed.
  MatPreviewCopyUserScene none;
  EXPECT_FALSE(mat->Message(MATPREVIEW_COPY_USER_SCENE, &none));
  BaseDocument::Free(s);
  BaseMaterial::Free(mat);
}

TEST_F(KrakatoaPreview, PreparingASceneWithoutItsObjectsFails) {
  BaseMaterial* mat = BaseMaterial::Alloc(ID_KRAKATOA_PREVIEW_MATERIAL);
  BaseDocument* d = BaseDocument::Alloc();
  // The document is empty, so none of the objects looked up by name can be found.
  MatPreviewPrepareScene req{d, nullptr, 0};
  EXPECT_FALSE(mat->Message(MATPREVIEW_PREPARE_SCENE, &req));
  MatPreviewPrepareScene none;
  EXPECT_FALSE(mat->Message(MATPREVIEW_PREPARE_SCENE, &none));
  BaseDocument::Free(d);
  BaseMaterial::Free(mat);
}

TEST_F(KrakatoaPreview, InfoImageAndCopyMessages) {
  BaseMaterial* mat = BaseMaterial::Alloc(ID_KRAKATOA_PREVIEW_MATERIAL);
  ASSERT_NE(mat, nullptr);
  MatPreviewObjectInfo info;
  EXPECT_TRUE(mat->Message(MATPREVIEW_GET_OBJECT_INFO, &info));
  EXPECT_EQ(info.handlePreview, 1);
  EXPECT_EQ(info.needsOwnScene, 1);
  EXPECT_EQ(info.noStandardScene, 1);
  EXPECT_EQ(info.flags, 36);

  BaseBitmap* bmp = BaseBitmap::Alloc();
  bmp->Init(4, 4);
  bmp->Clear(255, 255, 255);
  // The 1 asks for the image to be skipped and the 5 is a marker: the message succeeds, result
  // keeps its 5 and the white pixel stays.
  MatPreviewGenerateImage skipped{f->doc(), bmp, nullptr, 1, 5};
  EXPECT_TRUE(mat->Message(MATPREVIEW_GENERATE_IMAGE, &skipped));
  EXPECT_EQ(skipped.result, 5);
  UWORD r = 0, g = 0, b = 0;
  bmp->GetPixel(1, 1, &r, &g, &b);
  EXPECT_EQ(r, 255);
  // The same request with 0 in place of the 1 renders, so the marker gives way to the render
  // result.
  MatPreviewGenerateImage rendered{f->doc(), bmp, nullptr, 0, 5};
  EXPECT_TRUE(mat->Message(MATPREVIEW_GENERATE_IMAGE, &rendered));
  EXPECT_EQ(rendered.result, RENDERRESULT_OK);
  BaseBitmap::Free(bmp);

  mat->Message(MSG_UPDATE);
  mat->Message(MSG_UPDATE);
  auto* own = dynamic_cast<C4D_KrakatoaPreview_Material*>(mat->GetNodeData());
  EXPECT_EQ(own->GetChangeCounter(), 2);
  // Cloning must carry the change counter along; a copy that began at 0 would fail here.
  BaseMaterial* copy = static_cast<BaseMaterial*>(mat->GetClone(0, nullptr));
  EXPECT_EQ(dynamic_cast<C4D_KrakatoaPreview_Material*>(copy->GetNodeData())->GetChangeCounter(), 2);
  EXPECT_EQ(own->GetRenderInfo(mat), 0);
  BaseMaterial::Free(copy);
  BaseMaterial::Free(mat);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
