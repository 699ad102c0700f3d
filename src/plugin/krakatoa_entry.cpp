// The second entry file of the build with the particle renderer: linked into that plug-in only,
// it gives the table's particle render video post its class when the library loads.
#include "krakatoa/c4d_krakatoa.h"
#include "plugin/registrations.h"

namespace {

const bool g_installed = [] {
  ptl::InstallLateFactory(QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::ID_KRAKATOA_VIDEOPOST,
                          &QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING::C4D_Krakatoa::Alloc);
  return true;
}();

}  // namespace
