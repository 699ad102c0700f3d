// The second entry file of the build with the particle renderer: linked into that plug-in only,
// it gives the table's particle render video post and its preview material their classes when the library loads.
#include "krakatoa/c4d_krakatoa.h"
#include "krakatoa/krakatoa_preview_material.h"
#include "plugin/registrations.h"

namespace {

const bool g_installed = [] {
  ptl::InstallLateFactory(QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::ID_KRAKATOA_VIDEOPOST,
                          &QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::C4D_Krakatoa::Alloc);
  ptl::InstallLateFactory(QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::ID_KRAKATOA_PREVIEW_MATERIAL,
                          &QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::C4D_KrakatoaPreview_Material::Alloc);
  return true;
}();

}  // namespace
