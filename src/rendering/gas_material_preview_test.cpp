/*
 * Exercises the material's preview through the messages a host sends, not by calling its handler
 * directly. The fixture keeps the previewed material in a document of its own, while a helper
 * builds the preview scene from named objects, minus those a test leaves out. Popup choices are
 * stored in the material and carry over from one to the next within a test; they decide the
 * resolution that preparing writes into the scene. Two tests first save the scene under a
 * temporary plug-in folder, because copying reads it from disk, and put the plug-in path back when
 * done.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/base_bitmap.h"
#include "host/base_draw.h"
#include "host/base_link.h"
#include "host/document_io.h"
#include "host/file_system.h"
#include "host/material_preview.h"
#include "hostkit/doc_fixture.h"
#include "rendering/gas_material.h"

namespace {

namespace fs = std::filesystem;

constexpr LONG kPreviewMaterial = 1999814;

class GasMaterialPreview : public ::testing::Test {
 protected:
  // The document takes the material over on insertion, so no test frees it. The material starts
  // with mid resolution ticked, which the cases below build on.
  void SetUp() override {
    hostkit::RegisterTestType(kPreviewMaterial, hostimpl::NodeKind::Material,
                              hostkit::AllocData<C4D_GasRenderer_Material>);
    mat = BaseMaterial::Alloc(kPreviewMaterial);
    ASSERT_TRUE(mat);
    f.doc()->InsertMaterial(mat);
    // Any object will do as link target, since preparing asks only whether the material's link is
    // set.
    channel = f.Add(Onull, "a channel of the user's scene");
  }
  C4D_GasRenderer_Material* data() const { return static_cast<C4D_GasRenderer_Material*>(mat->GetNodeData()); }
  void Choose(LONG entry) {
    MatPreviewHandlePopupMsg msg{entry};
    EXPECT_TRUE(mat->Message(MATPREVIEW_HANDLE_POPUP_MSG, &msg));
  }
  // Each entry becomes its id, a blank and its text, in container order; a ticked one ends in
  // "&c&".
  std::vector<std::string> Popup() {
    BaseContainer bc;
    EXPECT_TRUE(mat->Message(MATPREVIEW_GET_POPUP_OPTIONS, &bc));
    std::vector<std::string> out;
    for (LONG i = 0; i < bc.GetCount(); ++i)
      out.push_back(std::to_string(bc.GetIndexId(i)) + " " + bc.GetIndexData(i)->GetString().Std());
    return out;
  }

  hostkit::DocFixture f;
  BaseMaterial* mat = nullptr;
  BaseObject* channel = nullptr;
};

// The preview scene as the shipped file holds it.
struct PreviewScene {
  BaseDocument* doc = BaseDocument::Alloc();
  // Names in leaveOut are skipped, which is how the failure cases take single parts away.
  explicit PreviewScene(std::initializer_list<const char*> leaveOut = {}) {
    BaseObject* last = nullptr;
    auto missing = [&](const char* name) {
      for (const char* n : leaveOut)
        if (std::string(n) == name) return true;
      return false;
    };
    for (const char* name : {"Dynamics", "Channel::Smoke", "Channel::Temperature", "Channel::Fire", "Load Smoke",
                             "Load Fire", "Load Cache", "TolumKamera", "Gas Renderer"}) {
      if (missing(name)) continue;
      // Only the camera gets a type of its own. "Load Cache" is a plain null object, so the
      // handler's step for a server object is not reached here.
      BaseObject* op = BaseObject::Alloc(std::string(name) == "TolumKamera" ? LONG(Ocamera) : LONG(Onull));
      op->SetName(String(name));
      doc->InsertObject(op, nullptr, last);
      last = op;
    }
    if (BaseObject* carrier = Find("Gas Renderer")) carrier->MakeTag(Ttexture);
    if (BaseObject* root = Find("Load Cache")) {
      // Neither 0.3 nor 0.5 is a value the handler writes, so they show when the root was left
      // alone.
      root->GetDataInstance()->SetReal(1002, 0.3);
      root->GetDataInstance()->SetReal(1015, 0.5);
    }
  }
  // Frees the material copy along with the scene, so references into its container must not
  // outlive it.
  ~PreviewScene() { BaseDocument::Free(doc); }
  BaseObject* Find(const char* name) const {
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext())
      if (op->GetName() == String(name)) return op;
    return nullptr;
  }
};

TEST_F(GasMaterialPreview, DeclaresItsOwnScene) {
  MatPreviewObjectInfo info;
  EXPECT_TRUE(mat->Message(MATPREVIEW_GET_OBJECT_INFO, &info));
  EXPECT_EQ(info.handlePreview, 1);
  EXPECT_EQ(info.needsOwnScene, 1);
  EXPECT_EQ(info.noStandardScene, 1);
  EXPECT_EQ(info.flags, 36);
}

TEST_F(GasMaterialPreview, PopupTicksAndExclusiveResolutions) {
  EXPECT_EQ(Popup(), (std::vector<std::string>{"99999 Tolum Features", "1 Smoke", "2 Fire", "0 ", "6 Resolution Low",
                                               "7 Resolution Mid&c&", "8 Resolution High"}));
  // Each step starts from the flags the one before left, so their order matters. The first starts
  // with mid ticked.
  const struct {
    LONG entry;
    LONG flags;  // afterwards
  } steps[] = {
      {8, GASPREVIEW_HIGH},                                      // high while mid is ticked: only high
      {8, 0},                                                    // again: no resolution
      {1, GASPREVIEW_SMOKE},                                     //
      {6, GASPREVIEW_SMOKE | GASPREVIEW_LOW},                    //
      {2, GASPREVIEW_SMOKE | GASPREVIEW_FIRE | GASPREVIEW_LOW},  //
      {7, GASPREVIEW_SMOKE | GASPREVIEW_FIRE | GASPREVIEW_MID},  //
      {1, GASPREVIEW_FIRE | GASPREVIEW_MID},                     //
      {99999, GASPREVIEW_FIRE | GASPREVIEW_MID},                 // the title changes nothing
      {3, GASPREVIEW_FIRE | GASPREVIEW_MID},
  };
  for (const auto& s : steps) {
    Choose(s.entry);
    EXPECT_EQ(data()->GetPreviewFlags(), s.flags) << s.entry;
  }
  EXPECT_EQ(Popup()[2], "2 Fire&c&");
  EXPECT_EQ(Popup()[1], "1 Smoke");
}

TEST_F(GasMaterialPreview, FireOnlyMaterialSwitchesTheSmokeOff) {
  // Three links share one user object, yet the copy must end up with three different objects of
  // the scene, which shows that each link was replaced.
  mat->GetDataInstance()->SetLink(2551, channel);
  mat->GetDataInstance()->SetLink(2552, channel);
  mat->GetDataInstance()->SetLink(2555, channel);
  PreviewScene scene;
  BaseLink link;
  MatPreviewPrepareScene req;
  req.doc = scene.doc;
  req.link = &link;
  ASSERT_TRUE(mat->Message(MATPREVIEW_PREPARE_SCENE, &req));
  EXPECT_EQ(req.scenePrepared, 1);
  BaseMaterial* copy = scene.doc->GetFirstMaterial();
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, mat);
  EXPECT_EQ(link.GetLink(nullptr), copy);
  const BaseContainer& bc = *copy->GetDataInstance();
  EXPECT_EQ(bc.GetLink(2551, scene.doc), scene.Find("Channel::Temperature"));
  EXPECT_EQ(bc.GetLink(2552, scene.doc), scene.Find("Channel::Fire"));
  EXPECT_EQ(bc.GetLink(2555, scene.doc), scene.Find("Dynamics"));
  // The material has no density link, so the copy gets none although the scene offers a smoke
  // channel.
  EXPECT_FALSE(bc.GetLink(2200, scene.doc));
  EXPECT_FALSE(scene.Find("Channel::Smoke")->GetDeformMode());
  EXPECT_FALSE(scene.Find("Load Smoke")->GetDeformMode());
  EXPECT_TRUE(scene.Find("Channel::Temperature")->GetDeformMode());
  const BaseContainer& load = *scene.Find("Load Fire")->GetDataInstance();
  EXPECT_EQ(load.GetString(1003).Std(), C4D_GasRenderer_Material::PreviewSceneFile().GetDirectory().GetString().Std());
  EXPECT_EQ(load.GetLong(1013), 1);
  EXPECT_EQ(scene.Find("Gas Renderer")->GetTag(Ttexture)->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, scene.doc),
            copy);
  // Mid resolution (the default) sets the root object's detail.
  const BaseContainer& root = *scene.Find("Load Cache")->GetDataInstance();
  EXPECT_EQ(root.GetReal(1002), 0.1);
  EXPECT_EQ(root.GetReal(1015), 0.02);
}

TEST_F(GasMaterialPreview, ResolutionOfTheCachedScene) {
  const struct {
    std::vector<LONG> choices;
    Real voxel, detail;
  } cases[] = {
      {{6}, 0.1, 0.04},
      {{}, 0.1, 0.02},
      {{8}, 0.1, 0.004},
      {{7}, 0.3, 0.5},  // mid chosen again: no resolution ticked, the scene file's own values
  };
  mat->GetDataInstance()->SetLink(2200, channel);
  for (const auto& c : cases) {
    // Each case starts with mid ticked, so choosing 7 unticks it and the root keeps 0.3 and 0.5.
    for (LONG e : c.choices) Choose(e);
    PreviewScene scene;
    MatPreviewPrepareScene req;
    req.doc = scene.doc;
    ASSERT_TRUE(mat->Message(MATPREVIEW_PREPARE_SCENE, &req));
    const BaseContainer& root = *scene.Find("Load Cache")->GetDataInstance();
    EXPECT_EQ(root.GetReal(1002), c.voxel);
    EXPECT_EQ(root.GetReal(1015), c.detail);
    EXPECT_TRUE(scene.Find("Channel::Smoke")->GetDeformMode());
    // Brings mid back for the next case. The condition matters: choosing 7 while mid is ticked
    // would clear it, as after the case without choices.
    if (!(data()->GetPreviewFlags() & GASPREVIEW_MID)) Choose(7);
  }
}

TEST_F(GasMaterialPreview, IncompleteScenesFailThePreview) {
  // Only smoke is linked, yet the scene without "Load Fire" must fail too, because its temperature
  // channel is still there.
  mat->GetDataInstance()->SetLink(2200, channel);
  const struct {
    std::initializer_list<const char*> leaveOut;
    bool ok;
    LONG prepared;
  } cases[] = {
      {{"Load Smoke"}, false, 0},
      {{"Load Fire"}, false, 0},
      {{"TolumKamera"}, false, 0},
      {{"Gas Renderer"}, false, 0},
      {{"Channel::Smoke", "Channel::Temperature", "Channel::Fire"}, false, 0},
      {{"Load Cache"}, true, 0},  // nothing more to prepare
      {{"Dynamics"}, true, 1},
  };
  for (const auto& c : cases) {
    PreviewScene scene(c.leaveOut);
    MatPreviewPrepareScene req;
    req.doc = scene.doc;
    EXPECT_EQ(mat->Message(MATPREVIEW_PREPARE_SCENE, &req), c.ok ? TRUE : FALSE) << *c.leaveOut.begin();
    // A scene without "Load Cache" succeeds with 0 here, since the handler returns before it
    // reaches the mark.
    EXPECT_EQ(req.scenePrepared, c.prepared) << *c.leaveOut.begin();
  }
}

TEST_F(GasMaterialPreview, LoadsTheShippedSceneInOrder) {
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path plugin = fs::temp_directory_path() / ("ptl_preview_" + std::to_string(::getpid()));
  fs::create_directories(plugin / "res" / "scenes");
  const Filename before = GeGetPluginPath();
  // The scene file is looked up under the plug-in path, so the switch comes before the save, and
  // the old path is put back at the end.
  hostimpl::SetPluginPath(Filename(plugin));
  PreviewScene shipped;
  BaseMaterial* shippedMat = BaseMaterial::Alloc(Mmaterial);
  shipped.doc->InsertMaterial(shippedMat);
  // Gives the saved scene a link from a tag to a material, the one whose translation is checked on
  // the copies below.
  shipped.Find("Gas Renderer")->GetTag(Ttexture)->GetDataInstance()->SetLink(TEXTURETAG_MATERIAL, shippedMat);
  ASSERT_TRUE(SaveDocument(shipped.doc, C4D_GasRenderer_Material::PreviewSceneFile(), 0));

  BaseDocument* preview = BaseDocument::Alloc();
  // Must be gone after loading, or the name list below would show it as an extra entry. The
  // handler frees it, not the test.
  BaseObject* stale = BaseObject::Alloc(Onull);
  preview->InsertObject(stale, nullptr, nullptr);
  MatPreviewCopyUserScene req{preview};
  EXPECT_TRUE(mat->Message(MATPREVIEW_COPY_USER_SCENE, &req));
  std::vector<std::string> names;
  for (BaseObject* op = preview->GetFirstObject(); op; op = op->GetNext()) names.push_back(op->GetName().Std());
  EXPECT_EQ(names, (std::vector<std::string>{"Dynamics", "Channel::Smoke", "Channel::Temperature", "Channel::Fire",
                                             "Load Smoke", "Load Fire", "Load Cache", "TolumKamera", "Gas Renderer"}));
  BaseMaterial* copied = preview->GetFirstMaterial();
  ASSERT_TRUE(copied);
  // Links among the copies point at the copies.
  BaseObject* carrier = preview->GetFirstObject();
  while (carrier && carrier->GetName() != String("Gas Renderer")) carrier = carrier->GetNext();
  ASSERT_TRUE(carrier);
  EXPECT_EQ(carrier->GetTag(Ttexture)->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, preview), copied);
  BaseDocument::Free(preview);

  // Without the file the preview fails.
  fs::remove(C4D_GasRenderer_Material::PreviewSceneFile().Path());
  BaseDocument* empty = BaseDocument::Alloc();
  MatPreviewCopyUserScene again{empty};
  EXPECT_FALSE(mat->Message(MATPREVIEW_COPY_USER_SCENE, &again));
  BaseDocument::Free(empty);
  hostimpl::SetPluginPath(before);
  fs::remove_all(plugin);
}

// A preview scene with another camera before "TolumKamera": loading pins the view to the camera
// it reports, linking makes "TolumKamera" the render view's camera, whose picture the render is.
TEST_F(GasMaterialPreview, TheSceneCameraIsTolumKameraWhateverCamerasComeFirst) {
  mat->GetDataInstance()->SetLink(2200, channel);
  const fs::path plugin = fs::temp_directory_path() / ("ptl_preview_camera_" + std::to_string(::getpid()));
  fs::create_directories(plugin / "res" / "scenes");
  const Filename before = GeGetPluginPath();
  hostimpl::SetPluginPath(Filename(plugin));
  {
    PreviewScene shipped;
    BaseObject* other = BaseObject::Alloc(Ocamera);
    other->SetName(String("Other Camera"));
    // A null predecessor puts the camera in front of the other objects, so it is the first one the
    // loaded scene offers.
    shipped.doc->InsertObject(other, nullptr, nullptr);
    ASSERT_TRUE(SaveDocument(shipped.doc, C4D_GasRenderer_Material::PreviewSceneFile(), 0));
  }
  BaseDocument* preview = BaseDocument::Alloc();
  MatPreviewCopyUserScene load{preview};
  ASSERT_TRUE(mat->Message(MATPREVIEW_COPY_USER_SCENE, &load));
  // This is the preview's own copy of that camera; the saved scene is already freed.
  BaseObject* other = preview->GetFirstObject();
  ASSERT_EQ(other->GetName(), String("Other Camera"));
  EXPECT_EQ(preview->GetRenderBaseDraw()->GetSceneCamera(preview), other) << "the loaded first camera";

  BaseLink link;
  MatPreviewPrepareScene req;
  req.doc = preview;
  req.link = &link;
  ASSERT_TRUE(mat->Message(MATPREVIEW_PREPARE_SCENE, &req));
  BaseObject* kamera = other;
  while (kamera && kamera->GetName() != String("TolumKamera")) kamera = kamera->GetNext();
  ASSERT_NE(kamera, nullptr);
  EXPECT_EQ(preview->GetRenderBaseDraw()->GetSceneCamera(preview), kamera);
  BaseDocument::Free(preview);
  hostimpl::SetPluginPath(before);
  fs::remove_all(plugin);
}

TEST_F(GasMaterialPreview, RendersOnlyWhenAsked) {
  PreviewScene scene;
  BaseBitmap* bmp = BaseBitmap::Alloc();
  ASSERT_EQ(bmp->Init(16, 12, 24), IMAGERESULT_OK);
  // White and -7 are marks: the handler clears the bitmap to black and overwrites result when it
  // renders, so both surviving shows that it stopped before.
  bmp->Clear(255, 255, 255);
  MatPreviewGenerateImage req;
  req.doc = scene.doc;
  req.bmp = bmp;
  req.flags = 1;
  req.result = -7;
  EXPECT_TRUE(mat->Message(MATPREVIEW_GENERATE_IMAGE, &req));
  EXPECT_EQ(req.result, -7);
  UWORD r = 0, g = 0, b = 0;
  bmp->GetPixel(0, 0, &r, &g, &b);
  EXPECT_EQ(r, 255);
  // With flags 0 the same request goes through. The scene needs no preparation for this, as the
  // handler renders whatever document it is given.
  req.flags = 0;
  EXPECT_TRUE(mat->Message(MATPREVIEW_GENERATE_IMAGE, &req));
  EXPECT_EQ(req.result, RENDERRESULT_OK);
  EXPECT_EQ(bmp->GetBw(), 16);
  BaseBitmap::Free(bmp);
}

}  // namespace
