// Material previews: a material that draws its own preview answers these messages (in order of a
// preview: object info, scene loading, scene preparation, image generation) and may add entries to
// the preview's pop-up menu.
#pragma once

#include "host/base_container.h"
#include "host/string_types.h"
#include "host/resources.h"
#include "host/types.h"

class BaseBitmap;
class BaseDocument;
class BaseLink;
class BaseMaterial;
class BaseThread;

enum : LONG {
  MATPREVIEW_GET_POPUP_OPTIONS = 1011141,  // data: BaseContainer* to fill with entries
  MATPREVIEW_PREPARE_SCENE = 1011142,      // data: MatPreviewPrepareScene
  MATPREVIEW_HANDLE_POPUP_MSG = 1011144,   // data: MatPreviewHandlePopupMsg
  MATPREVIEW_GET_OBJECT_INFO = 1011147,    // data: MatPreviewObjectInfo
  MATPREVIEW_GENERATE_IMAGE = 1011148,     // data: MatPreviewGenerateImage
  MATPREVIEW_COPY_USER_SCENE = 1011149,    // data: MatPreviewCopyUserScene
};

// A ticked pop-up entry's text ends with this.
constexpr const char* MATPREVIEW_POPUP_CHECKED = "&c&";

struct MatPreviewObjectInfo {
  LONG handlePreview = 0;
  LONG needsOwnScene = 0;
  LONG noStandardScene = 0;
  LONG flags = 0;
};

struct MatPreviewCopyUserScene {
  BaseDocument* destination = nullptr;  // the empty preview document
};

struct MatPreviewPrepareScene {
  BaseDocument* doc = nullptr;
  BaseLink* link = nullptr;  // pointed at the material the preview renders with
  LONG scenePrepared = 0;
};

struct MatPreviewGenerateImage {
  BaseDocument* doc = nullptr;
  BaseBitmap* bmp = nullptr;
  BaseThread* thread = nullptr;
  LONG flags = 0;
  LONG result = 0;
};

struct MatPreviewHandlePopupMsg {
  LONG command = 0;
};

// The host's material-preview service, a library that renders a material's preview into a bitmap
// by sending it the messages above. Present once the host program (or a test) installs it.
//
//   C4DLibrary* cache = nullptr;
//   if (auto* lib = static_cast<MaterialPreviewLibrary*>(CheckLib(ID_MATERIAL_PREVIEW_LIBRARY, 0, &cache)))
//     lib->Render(Filename(), clone, original, nullptr, bmp, doc, 0.0, 0);
constexpr LONG ID_MATERIAL_PREVIEW_LIBRARY = 1011152;

struct MaterialPreviewLibrary : C4DLibrary {
  // Renders `material` (not in a document; `original` is the one the user sees, `doc` the document
  // the preview belongs to) into `bmp` at the bitmap's size. A material answering
  // MATPREVIEW_GET_OBJECT_INFO with needsOwnScene builds its scene (MATPREVIEW_COPY_USER_SCENE);
  // otherwise `scene` names a scene file whose objects are loaded (empty: none). Then
  // MATPREVIEW_PREPARE_SCENE and MATPREVIEW_GENERATE_IMAGE follow on that preview document, which
  // is freed afterwards. FALSE without material or bitmap, or when a step fails.
  Bool (*Render)(const Filename& scene, BaseMaterial* material, BaseMaterial* original, BaseThread* thread,
                 BaseBitmap* bmp, BaseDocument* doc, Real time, LONG flags);
};

namespace hostimpl {
void InstallMaterialPreview();
}  // namespace hostimpl
