// @brief What connects a particle render to the host: the save hook files the delivered images
// into the renderer's image stores, the progress logger shows the render's progress in the host's
// status, and the cancel callback passes the user's break on. All three live on the stack of one
// `Krakatoa_Renderer::Render` call and are called from inside the outside renderer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host/render.h"
#include "krakatoasr/krakatoasr.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

struct KrakatoaPixel {
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float ra = 0.0f, ga = 0.0f, ba = 0.0f;  // alpha per colour component
};

enum KrakatoaImageKind : LONG {
  kKrakatoaColor = 0,
  kKrakatoaZDepth = 1,
  kKrakatoaNormal = 2,
  kKrakatoaVelocity = 3,
  kKrakatoaOccludedColor = 4,
};

// The pixels of one image kind by pixel index (row x width + column), each with a presence bit.
// A pixel once stored keeps its value until the store is emptied.
class KrakatoaImageStore {
 public:
  // False (nothing changed) when the index is taken already.
  bool Insert(std::uint32_t index, const KrakatoaPixel& pixel);
  // Inserts pixels 0 .. n - 1 of a whole image, each only where its index is free.
  template <class Pixel>
  void InsertImage(const Pixel* image, std::uint32_t n);
  // Null for an absent index.
  const KrakatoaPixel* Find(std::uint32_t index) const {
    return index < present_.size() && present_[index] ? &pixels_[index] : nullptr;
  }
  // The pixels from `index` on, as many as follow it up to `limit` with its presence (their count
  // in `run`, at least 1 for a limit above 0); null when the pixel at `index` is absent.
  const KrakatoaPixel* FindRun(std::uint32_t index, std::size_t limit, std::size_t& run) const;
  std::size_t Count() const { return count_; }
  bool Empty() const { return count_ == 0; }
  void Clear();
  // Room for indices below `n`.
  void Reserve(std::size_t n);

 private:
  // Six floats in the order of KrakatoaPixel: the image's bytes are the store's.
  template <class Pixel>
  static constexpr bool SameLayout() {
    if constexpr (std::is_standard_layout_v<Pixel> && std::is_trivially_copyable_v<Pixel> &&
                  sizeof(Pixel) == sizeof(KrakatoaPixel))
      return offsetof(Pixel, r) == offsetof(KrakatoaPixel, r) && offsetof(Pixel, g) == offsetof(KrakatoaPixel, g) &&
             offsetof(Pixel, b) == offsetof(KrakatoaPixel, b) && offsetof(Pixel, r_alpha) == offsetof(KrakatoaPixel, ra) &&
             offsetof(Pixel, g_alpha) == offsetof(KrakatoaPixel, ga) &&
             offsetof(Pixel, b_alpha) == offsetof(KrakatoaPixel, ba) && std::is_same_v<decltype(Pixel::r), float> &&
             std::is_same_v<decltype(Pixel::r_alpha), float>;
    else
      return false;
  }

  // Pixels past present_.size() are room kept from earlier images; only present ones are read.
  std::vector<KrakatoaPixel> pixels_;
  std::vector<std::uint8_t> present_;
  std::size_t count_ = 0;
};

template <class Pixel>
void KrakatoaImageStore::InsertImage(const Pixel* image, std::uint32_t n) {
  const auto convert = [](const Pixel& px) {
    return KrakatoaPixel{px.r, px.g, px.b, px.r_alpha, px.g_alpha, px.b_alpha};
  };
  if (count_ == 0) {
    // An empty store takes the image whole, without clearing its room first.
    const std::size_t room = std::max<std::size_t>(n, present_.size());
    if (pixels_.size() < room) {
      pixels_.clear();
      pixels_.reserve(room);
      for (std::uint32_t key = 0; key < n; ++key) pixels_.push_back(convert(image[key]));
      pixels_.resize(room);
    } else if constexpr (SameLayout<Pixel>()) {
      // The room of an earlier image: a bulk copy writes its lines without reading them first.
      std::memcpy(static_cast<void*>(pixels_.data()), static_cast<const void*>(image), std::size_t(n) * sizeof(Pixel));
    } else {
      for (std::uint32_t key = 0; key < n; ++key) pixels_[key] = convert(image[key]);
    }
    present_.assign(n, 1);
    present_.resize(room, 0);
    count_ = n;
    return;
  }
  Reserve(n);
  for (std::uint32_t key = 0; key < n; ++key) Insert(key, convert(image[key]));
}

class Krakatoa_C4D_SaveHook : public krakatoasr::render_save_interface {
 public:
  // Stores in the order colour, Z depth, velocity, normal, occluded colour; a null one is skipped.
  Krakatoa_C4D_SaveHook(KrakatoaImageStore* color, KrakatoaImageStore* zDepth, KrakatoaImageStore* velocity,
                        KrakatoaImageStore* normal, KrakatoaImageStore* occluded)
      : stores_{color, zDepth, velocity, normal, occluded} {}

  void SaveRenderData(int width, int height, int imageCount, const krakatoasr::output_type_t* kinds,
                      const krakatoasr::frame_buffer_pixel_data* const* images);
  void save_render_data(int width, int height, int imageCount, const krakatoasr::output_type_t* kinds,
                        const krakatoasr::frame_buffer_pixel_data* const* images) override {
    SaveRenderData(width, height, imageCount, kinds, images);
  }

 private:
  KrakatoaImageStore* StoreOf(int kind) const;
  KrakatoaImageStore* stores_[5];
};

class Krakatoa_C4D_Progess : public krakatoasr::progress_logger_interface {
 public:
  explicit Krakatoa_C4D_Progess(VolumeData* renderData) : renderData_(renderData) {}
  // "[Krakatoa] " and the title as the render's status.
  virtual void SetTitle(const char* title);
  virtual void SetProgress(float fraction);
  void set_title(const char* title) override { SetTitle(title); }
  void set_progress(float fraction) override { SetProgress(fraction); }
  // After the render nothing more is shown.
  void Drop() { renderData_ = nullptr; }

 private:
  VolumeData* renderData_ = nullptr;
};

class Krakatoa_C4D_Cancel : public krakatoasr::cancel_render_interface {
 public:
  explicit Krakatoa_C4D_Cancel(VolumeData* renderData) : renderData_(renderData) {}
  virtual bool IsCancelled();
  bool is_cancelled() override { return IsCancelled(); }
  void Drop() { renderData_ = nullptr; }

 private:
  VolumeData* renderData_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
