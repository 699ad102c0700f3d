/*
 * Draws a material preview by sending the material a series of messages about a temporary
 * document. Render fills that document from the material's own scene or from a scene file, lets
 * the material prepare it and then has it write the picture into the bitmap. The messages after
 * the first are sent only while the steps before report success, and the temporary document and
 * link are freed either way.
 */
#include "host/material_preview.h"

#include "host/base_bitmap.h"
#include "host/base_document.h"
#include "host/base_link.h"
#include "host/document_io.h"
#include "host/render.h"

namespace {

// The objects of a scene file at the top of `doc`, in the file's order.
void LoadObjects(const Filename& scene, BaseDocument* doc) {
  BaseDocument* loaded = LoadDocument(scene, SCENEFILTER_OBJECTS);
  if (!loaded) return;
  BaseObject* last = nullptr;
  while (BaseObject* op = loaded->GetFirstObject()) {
    // Taking the object out moves the next one to the front, which is what lets the loop end.
    op->Remove();
    doc->InsertObject(op, nullptr, last);
    last = op;
  }
  BaseDocument::Free(loaded);
}

Bool Render(const Filename& scene, BaseMaterial* material, BaseMaterial* original, BaseThread* thread,
            BaseBitmap* bmp, BaseDocument* doc, Real time, LONG flags) {
  (void)original;
  (void)doc;
  (void)time;
  if (!material || !bmp) return FALSE;
  MatPreviewObjectInfo info;
  material->Message(MATPREVIEW_GET_OBJECT_INFO, &info);
  BaseDocument* preview = BaseDocument::Alloc();
  BaseLink* link = BaseLink::Alloc();
  Bool ok = preview && link;
  if (ok && info.needsOwnScene) {
    MatPreviewCopyUserScene copy{preview};
    ok = material->Message(MATPREVIEW_COPY_USER_SCENE, &copy);
  } else if (ok && scene.Content()) {
    LoadObjects(scene, preview);
  }
  if (ok) {
    MatPreviewPrepareScene prepare{preview, link, 0};
    ok = material->Message(MATPREVIEW_PREPARE_SCENE, &prepare);
  }
  if (ok) {
    MatPreviewGenerateImage image{preview, bmp, thread, flags, 0};
    // A delivered message is not enough: the material must also report a good render.
    ok = material->Message(MATPREVIEW_GENERATE_IMAGE, &image) && image.result == RENDERRESULT_OK;
  }
  BaseLink::Free(link);
  BaseDocument::Free(preview);
  return ok;
}

MaterialPreviewLibrary g_library{{0, 0}, Render};

}  // namespace

namespace hostimpl {

void InstallMaterialPreview() {
  InstallLibrary(ID_MATERIAL_PREVIEW_LIBRARY, &g_library, 1, LONG(sizeof(g_library)));
}

}  // namespace hostimpl
