// The material's own preview: a cached smoke and fire scene shipped with the plug-in, linked to a
// copy of the material, rendered at the resolution chosen in the preview's pop-up menu.
#include <functional>

#include "host/base_bitmap.h"
#include "host/base_draw.h"
#include "host/base_link.h"
#include "host/document_io.h"
#include "host/material_preview.h"
#include "host/messages.h"
#include "host/render.h"
#include "nodebase/server_object.h"
#include "rendering/gas_material.h"

namespace {

enum : LONG {
  kDensityLink = 2200,
  kVelocitySolver = 2203,
  kTemperatureLink = 2551,
  kFireLink = 2552,
  kTemperatureSolver = 2555,
  // Parameters of the scene's cache objects and root object.
  kCacheFolder = 1003,
  kCacheFolderChosen = 1013,
  kVoxelSize = 1002,
  kDetail = 1015,
};

// Render settings of a preview render.
constexpr LONG kRenderPreviewFlag = 5002;
constexpr LONG kPreviewRenderFlags = 9;

// Objects of the preview scene are found by name alone, so renaming one in the scene file changes
// what the preparation finds. A null document or an unknown name gives null, which callers must
// check.
BaseObject* FindNamed(BaseDocument* doc, const char* name) {
  return doc ? doc->SearchObject(String(name)) : nullptr;
}

// Asks for the first object anew each round, so the loop relies on Free taking the object out of
// the document. Materials are left alone.
void FreeAllObjects(BaseDocument* doc) {
  while (BaseObject* op = doc->GetFirstObject()) BaseObject::Free(op);
}

// Links `paramId` of the copy to `target` when the previewed material's own link is set.
bool LinkWhenSet(const BaseContainer& own, BaseDocument* ownDoc, BaseContainer& copy, LONG paramId,
                 BaseObject* target) {
  // Only whether the user's link resolves in ownDoc counts for the result; with a null target the
  // copy's link stays untouched and the answer is still true.
  if (!own.GetLink(paramId, ownDoc)) return false;
  if (target) copy.SetLink(paramId, target);
  return true;
}

void PointCacheAt(BaseObject* cache, const Filename& folder) {
  BaseContainer* bc = cache->GetDataInstance();
  bc->SetString(kCacheFolder, folder.GetString());
  bc->SetLong(kCacheFolderChosen, 1);
}

}  // namespace

// The return value reports the success of a handled message; handled turns FALSE only for types
// without a case. Copying fills the preview document, preparing looks up by name what copying
// brought in, and image generation renders the outcome.
Bool C4D_GasRenderer_Material::PreviewMessage(BaseList2D* node, LONG type, void* data, Bool& handled) {
  handled = TRUE;
  switch (type) {
    case MATPREVIEW_GET_OBJECT_INFO: {
      auto* info = static_cast<MatPreviewObjectInfo*>(data);
      if (!info) return FALSE;
      *info = MatPreviewObjectInfo{1, 1, 1, 36};
      return TRUE;
    }
    case MATPREVIEW_GET_POPUP_OPTIONS: {
      auto* bc = static_cast<BaseContainer*>(data);
      if (!bc) return FALSE;
      // A flag of 0 marks an entry that is never ticked. The ids given here are the command
      // numbers switched on in the popup message below, so both must change together.
      auto entry = [&](LONG id, const char* text, LONG flag) {
        String s(text);
        if (flag && (previewFlags_ & flag)) s += String(MATPREVIEW_POPUP_CHECKED);
        bc->InsertData(id, GeData(s));
      };
      entry(99999, "Tolum Features", 0);
      entry(1, "Smoke", GASPREVIEW_SMOKE);
      entry(2, "Fire", GASPREVIEW_FIRE);
      entry(0, "", 0);
      entry(6, "Resolution Low", GASPREVIEW_LOW);
      entry(7, "Resolution Mid", GASPREVIEW_MID);
      entry(8, "Resolution High", GASPREVIEW_HIGH);
      return TRUE;
    }
    case MATPREVIEW_HANDLE_POPUP_MSG: {
      auto* msg = static_cast<MatPreviewHandlePopupMsg*>(data);
      if (!msg) return FALSE;
      constexpr LONG kResolutions = GASPREVIEW_LOW | GASPREVIEW_MID | GASPREVIEW_HIGH;
      switch (msg->command) {
        case 1: previewFlags_ ^= GASPREVIEW_SMOKE; break;
        case 2: previewFlags_ ^= GASPREVIEW_FIRE; break;
        case 6:
        case 7:
        case 8: {
          const LONG bit = msg->command == 6 ? GASPREVIEW_LOW : msg->command == 7 ? GASPREVIEW_MID : GASPREVIEW_HIGH;
          // Must be read before the mask clears the bits, or a second choice of the ticked entry
          // could not untick it. With mid ticked, 8 gives high alone, while 7 gives no resolution
          // at all.
          const bool set = !(previewFlags_ & bit);
          previewFlags_ &= ~kResolutions;
          if (set) previewFlags_ |= bit;
          break;
        }
        default: break;
      }
      return TRUE;
    }
    case MATPREVIEW_COPY_USER_SCENE: {
      auto* req = static_cast<MatPreviewCopyUserScene*>(data);
      BaseDocument* preview = req ? req->destination : nullptr;
      if (!preview) return FALSE;
      // The objects go before the load is tried, so a missing scene file leaves the preview
      // without objects and answers FALSE.
      FreeAllObjects(preview);
      BaseDocument* loaded = LoadDocument(PreviewSceneFile(), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
      if (!loaded) return FALSE;
      AliasTrans* trans = AliasTrans::Alloc();
      if (trans && trans->Init(loaded)) {
        BaseObject* last = nullptr;
        for (BaseObject* op = loaded->GetFirstObject(); op; op = op->GetNext()) {
          // Objects and materials are cloned through the same translator, so that links between
          // them can be mapped afterwards.
          auto* copy = static_cast<BaseObject*>(op->GetClone(0, trans));
          if (!copy) continue;
          preview->InsertObject(copy, nullptr, last);
          last = copy;
        }
        BaseMaterial* lastMat = nullptr;
        for (BaseMaterial* m = loaded->GetFirstMaterial(); m; m = m->GetNext()) {
          auto* copy = static_cast<BaseMaterial*>(m->GetClone(0, trans));
          if (!copy) continue;
          preview->InsertMaterial(copy, lastMat);
          lastMat = copy;
        }
        // Comes after both loops because a texture tag's link can be redirected only once its
        // material has a clone, and before the loaded document is freed.
        trans->Translate(TRUE);
      }
      AliasTrans::Free(trans);
      BaseDocument::Free(loaded);
      // Pin the view to the camera it reports now, so that the loaded camera is the one used.
      if (BaseDraw* view = preview->GetActiveBaseDraw()) view->SetSceneCamera(view->GetSceneCamera(preview), FALSE);
      return TRUE;
    }
    case MATPREVIEW_PREPARE_SCENE: {
      auto* req = static_cast<MatPreviewPrepareScene*>(data);
      BaseDocument* doc = req ? req->doc : nullptr;
      auto* mat = dynamic_cast<BaseMaterial*>(node);
      if (!doc || !mat) return FALSE;
      BaseDocument* ownDoc = mat->GetDocument();
      AliasTrans* trans = AliasTrans::Alloc();
      if (!trans || !trans->Init(GetActiveDocument())) {
        AliasTrans::Free(trans);
        return FALSE;
      }
      auto* copy = static_cast<BaseMaterial*>(mat->GetClone(0, trans));
      if (copy) doc->InsertMaterial(copy);
      trans->Translate(TRUE);
      AliasTrans::Free(trans);
      // The check waits until the translator is freed, so a failed clone does not leak it. A FALSE
      // returned further down leaves the copy inserted in doc.
      if (!copy) return FALSE;
      // own holds the user's links and decides which channels show; bc belongs to the copy and
      // gets links to the scene's objects instead.
      const BaseContainer& own = *mat->GetDataInstance();
      BaseContainer& bc = *copy->GetDataInstance();
      BaseObject* dynamics = FindNamed(doc, "Dynamics");
      BaseObject* smoke = FindNamed(doc, "Channel::Smoke");
      BaseObject* temperature = FindNamed(doc, "Channel::Temperature");
      BaseObject* fire = FindNamed(doc, "Channel::Fire");
      const Filename folder = PreviewSceneFile().GetDirectory();
      if (smoke) {
        BaseObject* load = FindNamed(doc, "Load Smoke");
        // A smoke channel without its loader fails the preview even when the material does not
        // link a density.
        if (!load) return FALSE;
        if (LinkWhenSet(own, ownDoc, bc, kDensityLink, smoke)) {
          if (dynamics) LinkWhenSet(own, ownDoc, bc, kVelocitySolver, dynamics);
          PointCacheAt(load, folder);
        } else {
          smoke->SetDeformMode(FALSE);
          load->SetDeformMode(FALSE);
        }
      }
      if (temperature) {
        BaseObject* load = FindNamed(doc, "Load Fire");
        if (!load) return FALSE;
        if (LinkWhenSet(own, ownDoc, bc, kTemperatureLink, temperature)) {
          // These two are considered only when the material's temperature link is set; a missing
          // fire or dynamics object does not fail the preview.
          if (fire) LinkWhenSet(own, ownDoc, bc, kFireLink, fire);
          if (dynamics) LinkWhenSet(own, ownDoc, bc, kTemperatureSolver, dynamics);
          PointCacheAt(load, folder);
        } else {
          temperature->SetDeformMode(FALSE);
          load->SetDeformMode(FALSE);
        }
      }
      if (!smoke && !temperature && !fire) return FALSE;
      // The preview renders through its own camera, whichever cameras the scene holds besides.
      BaseObject* camera = FindNamed(doc, "TolumKamera");
      if (!camera) return FALSE;
      if (BaseDraw* view = doc->GetRenderBaseDraw()) view->SetSceneCamera(camera, FALSE);
      if (BaseObject* root = FindNamed(doc, "Load Cache")) {
        // Low is tested first, then mid, then high; -1.0 stands for no ticked resolution and keeps
        // the scene file's values. The voxel size is 0.1 for all three, only the detail differs.
        const Real detail = (previewFlags_ & GASPREVIEW_LOW)    ? 0.04
                            : (previewFlags_ & GASPREVIEW_MID)  ? 0.02
                            : (previewFlags_ & GASPREVIEW_HIGH) ? 0.004
                                                                : -1.0;
        if (detail > 0.0) {
          root->GetDataInstance()->SetReal(kVoxelSize, 0.1);
          root->GetDataInstance()->SetReal(kDetail, detail);
          // Brings the server's remembered size in step with the parameter before the messages
          // below go out; a root of another type is skipped.
          if (auto* server = dynamic_cast<C4D_Server_Object*>(root->GetNodeData())) server->lastVoxelSize = 0.1;
        }
        DescriptionValidate validate;
        validate.doc = doc;
        root->Message(MSG_DESCRIPTION_VALIDATE, &validate);
        root->Message(MSG_UPDATE, nullptr);
      } else {
        // Without a cache root this counts as success, yet the link, the texture tag and
        // scenePrepared stay untouched.
        return TRUE;
      }
      if (req->link) req->link->SetLink(copy);
      BaseObject* carrier = FindNamed(doc, "Gas Renderer");
      if (!carrier) return FALSE;
      if (BaseTag* tag = carrier->GetTag(Ttexture)) tag->GetDataInstance()->SetLink(TEXTURETAG_MATERIAL, copy);
      // Set last, so every earlier exit leaves the caller's value.
      req->scenePrepared = 1;
      return TRUE;
    }
    case MATPREVIEW_GENERATE_IMAGE: {
      auto* req = static_cast<MatPreviewGenerateImage*>(data);
      // A request with flags set, or without document, bitmap or active document, is answered
      // without touching the bitmap or the result.
      if (!req || !req->doc || !req->bmp || !GetActiveDocument() || req->flags != 0) return TRUE;
      BaseContainer rdata;
      if (RenderData* rd = req->doc->GetActiveRenderData()) rdata = *rd->GetDataInstance();
      rdata.SetLong(RDATA_XRES, req->bmp->GetBw());
      rdata.SetLong(RDATA_YRES, req->bmp->GetBh());
      rdata.SetLong(kRenderPreviewFlag, 1);
      req->bmp->Clear(0, 0, 0);
      req->doc->SetTime(BaseTime());
      req->doc->ExecutePasses(req->thread, TRUE, TRUE, TRUE, 0);
      // A failed render shows only in result; the message still returns TRUE.
      req->result = RenderDocument(req->doc, rdata, req->bmp, kPreviewRenderFlags, req->thread);
      return TRUE;
    }
    default:
      handled = FALSE;
      return TRUE;
  }
}
