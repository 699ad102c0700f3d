/*
 * Supplies the preview image of the material by answering the host's preview messages. The shipped
 * particle scene is first cloned into the preview document, then prepared with a clone of the
 * material, the active document's render settings and the cache folder, and finally rendered into
 * the host's bitmap. The order matters: preparation looks up objects by name that only the copied
 * scene brings along. Lookups of those names fail the step when an object is missing, except for
 * the cache loader.
 */
#include "krakatoa/krakatoa_preview_material.h"

#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/base_draw.h"
#include "host/base_link.h"
#include "host/document_io.h"
#include "host/file_system.h"
#include "host/in_exclude_data.h"
#include "host/material_preview.h"
#include "host/messages.h"
#include "krakatoa/c4d_krakatoa.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

// Parameters of the scene's particle cache object.
constexpr LONG kCacheFolder = 1003;
constexpr LONG kCacheFolderChosen = 1013;
// Render settings of a preview render.
constexpr LONG kRenderPreviewFlag = 5002;
constexpr LONG kPreviewRenderFlags = 9;
// The entry state that renders a listed group as particle type 2.
constexpr LONG kPreviewEntryFlags = 2;

// Depth first: the shipped scene keeps its particle group and cache under the simulation they
// belong to.
BaseObject* FindInScene(BaseDocument* doc, const char* name) { return doc->SearchObject(String(name)); }

// Frees the translator on every way out, early returns included. Allocation can fail, so users
// test trans before Init.
struct TransGuard {
  AliasTrans* trans = AliasTrans::Alloc();
  ~TransGuard() { AliasTrans::Free(trans); }
};

}  // namespace

// Gives the first match in the active render data; null for a null document, for one without
// render data and when no effect has that type.
BaseVideoPost* FindVideoPost(BaseDocument* doc, LONG type) {
  RenderData* rd = doc ? doc->GetActiveRenderData() : nullptr;
  if (!rd) return nullptr;
  for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext())
    if (vp->GetType() == type) return vp;
  return nullptr;
}

Filename C4D_KrakatoaPreview_Material::SceneFolder() {
  return GeGetPluginPath() + Filename("res") + Filename("scenes");
}

Bool C4D_KrakatoaPreview_Material::Message(GeListNode* node, LONG type, void* data) {
  switch (type) {
    case MSG_UPDATE:
      // Counted before the base class sees the message, so the count has already moved on when it
      // reacts.
      ++changes_;
      return MaterialData::Message(node, type, data);
    case MATPREVIEW_PREPARE_SCENE:
      return PrepareScene(node, data);
    case MATPREVIEW_GET_OBJECT_INFO:
      if (auto* info = static_cast<MatPreviewObjectInfo*>(data)) *info = MatPreviewObjectInfo{1, 1, 1, 36};
      return TRUE;
    case MATPREVIEW_GENERATE_IMAGE:
      return GenerateImage(data);
    case MATPREVIEW_COPY_USER_SCENE:
      return CopyUserScene(data);
    default:
      return MaterialData::Message(node, type, data);
  }
}

// Refuses a destination of another class, null included, and leaves it untouched.
Bool C4D_KrakatoaPreview_Material::CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG, AliasTrans*) {
  auto* d = dynamic_cast<C4D_KrakatoaPreview_Material*>(dest);
  if (!d) return FALSE;
  d->changes_ = changes_;
  d->flag_ = flag_;
  return TRUE;
}

// Failure leaves the steps already done in place: the material clone, for one, stays in the
// preview document when a named object is missing.
Bool C4D_KrakatoaPreview_Material::PrepareScene(GeListNode* node, void* data) {
  auto* req = static_cast<MatPreviewPrepareScene*>(data);
  auto* self = dynamic_cast<BaseList2D*>(node);
  BaseDocument* d = req ? req->doc : nullptr;
  if (!d || !self) return FALSE;
  BaseDocument* a = GetActiveDocument();
  TransGuard guard;
  if (!a || !guard.trans || !guard.trans->Init(a)) return FALSE;
  // The document takes ownership of the clone. It goes in at the front, so the lookup on the next
  // line finds it; if cloning failed, that lookup gives whatever material is first, or null.
  if (auto* clone = static_cast<BaseMaterial*>(self->GetClone(0, guard.trans))) d->InsertMaterial(clone);
  BaseMaterial* clone = d->GetFirstMaterial();

  BaseVideoPost* va = FindVideoPost(a, ID_KRAKATOA_VIDEOPOST);
  BaseVideoPost* vd = FindVideoPost(d, ID_KRAKATOA_VIDEOPOST);
  if (!vd) {
    vd = BaseVideoPost::Alloc(ID_KRAKATOA_VIDEOPOST);
    if (vd && d->GetActiveRenderData()) d->GetActiveRenderData()->InsertVideoPost(vd);
  }
  // Replaces the whole container, so it has to come before the group is added to the source list;
  // the other way round the entry would be lost.
  if (va && vd) *vd->GetDataInstance() = *va->GetDataInstance();
  if (vd) {
    BaseObject* group = FindInScene(d, "Particle Group");
    if (!group) return FALSE;
    auto* list = static_cast<InExcludeData*>(
        vd->GetDataInstance()->GetCustomDataType(KRAKATOA_SOURCES, CUSTOMDATATYPE_INEXCLUDE_LIST));
    if (list) list->InsertObject(group, kPreviewEntryFlags);
  }
  // Redirects links inside the clone to cloned targets, which is possible only once the cloning is
  // done.
  guard.trans->Translate(TRUE);

  BaseObject* cacher = FindInScene(d, "Particle Cacher");
  if (!cacher) return FALSE;
  // GetDirectory drops the last part of the path, so the cacher gets the folder above the scenes,
  // not the scenes folder itself.
  cacher->GetDataInstance()->SetString(kCacheFolder, SceneFolder().GetDirectory().GetString());
  cacher->GetDataInstance()->SetLong(kCacheFolderChosen, 1);
  BaseObject* camera = FindInScene(d, "Kamera");
  if (!camera) return FALSE;
  if (BaseDraw* bd = d->GetActiveBaseDraw()) bd->SetSceneCamera(camera, FALSE);
  BaseObject* load = FindInScene(d, "Load Cache");
  // Without the loader the call still succeeds, but the link and the prepared mark are left as
  // they were.
  if (!load) return TRUE;
  load->Message(MSG_DESCRIPTION_VALIDATE, nullptr);
  load->Message(MSG_UPDATE, nullptr);
  if (req->link) req->link->SetLink(clone);
  req->scenePrepared = 1;
  return TRUE;
}

Bool C4D_KrakatoaPreview_Material::GenerateImage(void* data) {
  auto* req = static_cast<MatPreviewGenerateImage*>(data);
  // A request that cannot be rendered, or one with flags set, is still answered with TRUE; its
  // result field stays untouched.
  if (!req || !req->doc || !req->bmp || !GetActiveDocument() || req->flags != 0) return TRUE;
  BaseContainer rdata;
  // A copy, so the bitmap's size and the preview flag do not end up in the document's own render
  // settings.
  if (RenderData* rd = req->doc->GetActiveRenderData()) rdata = *rd->GetDataInstance();
  rdata.SetLong(RDATA_XRES, req->bmp->GetBw());
  rdata.SetLong(RDATA_YRES, req->bmp->GetBh());
  rdata.SetLong(kRenderPreviewFlag, 1);
  req->bmp->Clear(0, 0, 0);
  req->doc->SetTime(BaseTime());
  // Brings the scene up to date at time 0 before rendering; the time has to be set first.
  req->doc->ExecutePasses(req->thread, TRUE, TRUE, TRUE, 0);
  req->result = RenderDocument(req->doc, rdata, req->bmp, kPreviewRenderFlags, req->thread);
  return TRUE;
}

// The destination is emptied before the file is loaded, so a failed load leaves it without
// objects.
Bool C4D_KrakatoaPreview_Material::CopyUserScene(void* data) {
  auto* req = static_cast<MatPreviewCopyUserScene*>(data);
  BaseDocument* s = req ? req->destination : nullptr;
  if (!s) return FALSE;
  while (BaseObject* op = s->GetFirstObject()) BaseObject::Free(op);
  BaseDocument* loaded =
      LoadDocument(SceneFolder() + Filename("particlecache.c4d"), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
  if (!loaded) return FALSE;
  TransGuard guard;
  if (!guard.trans || !guard.trans->Init(loaded)) {
    BaseDocument::Free(loaded);
    return FALSE;
  }
  // An object that cannot be cloned fails the rebuild: a scene missing one of its named objects
  // would only fail later, at the preparation.
  bool ok = true;
  // The predecessor for the next insertion, which keeps the top-level objects in file order.
  BaseObject* last = nullptr;
  for (BaseObject* op = loaded->GetFirstObject(); op; op = op->GetNext()) {
    auto* copy = static_cast<BaseObject*>(op->GetClone(0, guard.trans));
    if (!copy) {
      ok = false;
      break;
    }
    s->InsertObject(copy, nullptr, last);
    last = copy;
  }
  // Has to run before the loaded document is freed, while the objects that the links refer to
  // still exist. It also runs after a failed clone, for the copies already inserted.
  guard.trans->Translate(TRUE);
  BaseDocument::Free(loaded);
  if (BaseDraw* bd = s->GetActiveBaseDraw()) bd->SetSceneCamera(bd->GetSceneCamera(s), FALSE);
  return ok;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
