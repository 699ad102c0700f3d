/*
 * Files rendered images and passes status and break between renderer and host. The save hook picks
 * a store by output kind and inserts each delivered image; a stored pixel is not overwritten until
 * Clear. A store is read back in runs of present or absent pixels. The progress and cancel
 * callbacks do nothing once their VolumeData is null.
 */
#include "krakatoa/krakatoa_callbacks.h"

#include <string>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

bool KrakatoaImageStore::Insert(std::uint32_t index, const KrakatoaPixel& pixel) {
  if (index >= present_.size()) Reserve(std::size_t(index) + 1);
  if (present_[index]) return false;
  present_[index] = 1;
  pixels_[index] = pixel;
  ++count_;
  return true;
}

// A run is cut by the limit and by the end of the presence bytes. With presence 1, 1, 0, 1, index
// 0 and limit 4 give run 2; index 2 gives null and run 1. An index past the end gives null and the
// whole limit, so a reader can skip it.
const KrakatoaPixel* KrakatoaImageStore::FindRun(std::uint32_t index, std::size_t limit, std::size_t& run) const {
  run = limit;
  if (index >= present_.size()) return nullptr;
  const std::uint8_t* first = present_.data() + index;
  const std::uint8_t* last = first + std::min(limit, present_.size() - index);
  if (!*first) {
    run = std::size_t(std::find_if(first, last, [](std::uint8_t b) { return b != 0; }) - first);
    return nullptr;
  }
  const void* gap = std::memchr(first, 0, std::size_t(last - first));
  run = std::size_t((gap ? static_cast<const std::uint8_t*>(gap) : last) - first);
  return &pixels_[index];
}

void KrakatoaImageStore::Reserve(std::size_t n) {
  if (n <= present_.size()) return;
  if (pixels_.size() < n) pixels_.resize(n);
  present_.resize(n, 0);
}

// The pixels stay as room for the next image; without their presence bits nothing reads them.
void KrakatoaImageStore::Clear() {
  present_.clear();
  count_ = 0;
}

// The stores are held with velocity before normal while the kinds number them the other way round,
// so 2 and 3 must cross here.
KrakatoaImageStore* Krakatoa_C4D_SaveHook::StoreOf(int kind) const {
  switch (kind) {
    case kKrakatoaColor: return stores_[0];
    case kKrakatoaZDepth: return stores_[1];
    case kKrakatoaNormal: return stores_[3];
    case kKrakatoaVelocity: return stores_[2];
    case kKrakatoaOccludedColor: return stores_[4];
    default: return nullptr;
  }
}

void Krakatoa_C4D_SaveHook::SaveRenderData(int width, int height, int imageCount,
                                           const krakatoasr::output_type_t* kinds,
                                           const krakatoasr::frame_buffer_pixel_data* const* images) {
  if (imageCount <= 0 || height < 1 || width < 1 || !kinds || !images) return;
  // Pixel indices are 32 bits wide.
  if (std::uint64_t(width) * std::uint64_t(height) > 0xffffffffull) return;
  const std::uint32_t n = std::uint32_t(width) * std::uint32_t(height);
  for (int i = 0; i < imageCount; ++i) {
    KrakatoaImageStore* store = StoreOf(kinds[i]);
    if (!store || !images[i]) continue;
    store->InsertImage(images[i], n);
  }
}

void Krakatoa_C4D_Progess::SetTitle(const char* title) {
  if (renderData_) renderData_->StatusSetText(String(std::string("[Krakatoa] ") + (title ? title : "")));
}

void Krakatoa_C4D_Progess::SetProgress(float fraction) {
  if (renderData_) renderData_->StatusSetBar(double(fraction));
}

bool Krakatoa_C4D_Cancel::IsCancelled() { return renderData_ && renderData_->TestBreak(); }

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
