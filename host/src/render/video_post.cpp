// Image buffers and the render record that video posts work on.
#include <algorithm>

#include "host/render.h"

// Negative sizes become 0 and a channel count below 1 becomes 1, so the conversion to size_t
// cannot turn a negative number into a huge allocation.
VPBuffer::VPBuffer(LONG width, LONG height, LONG channels, String name)
    : width_(std::max(width, LONG(0))), height_(std::max(height, LONG(0))), channels_(std::max(channels, LONG(1))),
      name_(std::move(name)),
      pixels_(size_t(width_) * size_t(height_) * size_t(channels_), 0.0f) {}

// Pixels lie row by row with their channels side by side. With width 10 and 4 channels, x 2 on row
// 1 starts at float (10 + 2) * 4 = 48. The data must hold cnt * channels floats. The sum x + cnt
// is taken in LLONG so that it cannot wrap, and a span that leaves the row is refused whole.
Bool VPBuffer::GetLine(LONG x, LONG y, LONG cnt, SReal* data) const {
  if (!data || cnt < 0 || x < 0 || y < 0 || y >= height_ || LLONG(x) + cnt > width_) return FALSE;
  const auto from = pixels_.begin() + std::ptrdiff_t((size_t(y) * size_t(width_) + size_t(x)) * size_t(channels_));
  std::copy(from, from + std::ptrdiff_t(size_t(cnt) * size_t(channels_)), data);
  return TRUE;
}

Bool VPBuffer::SetLine(LONG x, LONG y, LONG cnt, const SReal* data) {
  if (!data || cnt < 0 || x < 0 || y < 0 || y >= height_ || LLONG(x) + cnt > width_) return FALSE;
  std::copy(data, data + size_t(cnt) * size_t(channels_),
            pixels_.begin() + std::ptrdiff_t((size_t(y) * size_t(width_) + size_t(x)) * size_t(channels_)));
  return TRUE;
}

RenderCall::RenderCall(LONG width, LONG height) : width_(width), height_(height) {
  buffers_.push_back(new VPBuffer(width, height, 4));
}

RenderCall::~RenderCall() {
  for (VPBuffer* b : buffers_) delete b;
  delete motion_;
}

VPBuffer* RenderCall::GetBuffer(LONG type, LONG id) {
  // Slot 0 is the RGBA image made by the constructor, so post-effect id n is found at slot n + 1.
  if (type == VPBUFFER_RGBA) return id == 0 ? buffers_[0] : nullptr;
  if (type == VPBUFFER_POSTEFFECT) return id >= 0 && size_t(id) + 1 < buffers_.size() ? buffers_[size_t(id) + 1] : nullptr;
  if (type == VPBUFFER_MOTION) return id == 0 ? motion_ : nullptr;
  return nullptr;
}

LONG RenderCall::AllocateBufferFX(LONG type, const String& name, LONG bitdepth, Bool visible, LONG channels) {
  if (type != VPBUFFER_POSTEFFECT || bitdepth != 32 || channels < 1 || channels > 4) return -1;
  buffers_.push_back(new VPBuffer(width_, height_, channels, name));
  // The first effect buffer makes the size 2 and gets id 0, which GetBuffer maps back to slot 1.
  return LONG(buffers_.size()) - 2;
}

LONG RenderCall::AllocateBuffer(LONG type, LONG subid, LONG bitdepth, Bool visible) {
  if (type != VPBUFFER_MOTION || subid != 0 || bitdepth != 32) return -1;
  // A repeated request keeps the existing motion buffer and its content.
  if (!motion_) motion_ = new VPBuffer(width_, height_, 3);
  return 0;
}

Bool RenderCall::GetImageRect(LONG* left, LONG* top, LONG* right, LONG* bottom) const {
  if (width_ < 1 || height_ < 1) return FALSE;
  if (left) *left = 0;
  if (top) *top = 0;
  // The right and bottom edges are inclusive: a width of 640 gives 639.
  if (right) *right = width_ - 1;
  if (bottom) *bottom = height_ - 1;
  return TRUE;
}
