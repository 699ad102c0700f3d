#include "core/duration.h"

#include <cmath>

#include "core/scene.h"
#include "host/spline_data.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The scene's frame rate; without a scene the host document's.
LONG FrameRate(const FrameTimeRecord* time, const BaseObject* host) {
  if (time && time->framesPerSecond > 0) return time->framesPerSecond;
  const BaseDocument* doc = host ? host->GetDocument() : nullptr;
  return doc ? doc->GetFps() : 30;
}

}  // namespace

bool Duration::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  // A parameter the host object lacks gives the window of a new object: 25 open, 25 closed.
  if (handle_.GetBool(kParamInFrames, false)) {
    const LONG fps = FrameRate(frameTime_, GetHostObject());
    const float f = float(1.0 / fps);
    const float window = float(25.0 * fps);
    length_ = handle_.GetFloat(kParamLengthFrames, window) * f;
    start_ = handle_.GetFloat(kParamStartFrames, 0.0f) * f;
    repeatCount_ = handle_.GetLong(kParamRepeatCount, 0);
    gap_ = handle_.GetFloat(kParamGapFrames, window) * f;
  } else {
    length_ = handle_.GetFloat(kParamLength, 25.0f);
    start_ = handle_.GetFloat(kParamStart, 0.0f);
    repeatCount_ = handle_.GetLong(kParamRepeatCount, 0);
    gap_ = handle_.GetFloat(kParamGap, 25.0f);
  }
  envelope_ = handle_.GetSpline(kParamEnvelope);
  return true;
}

void Duration::SetWindow(double start, double length, double gap, LONG repeatCount) {
  start_ = start;
  length_ = length;
  gap_ = gap;
  repeatCount_ = repeatCount;
}

double Duration::OffsetInWindow(double t) const {
  // Also false for a NaN time.
  if (!(t >= start_)) return -1.0;
  const double d = t - start_;
  if (d < length_) return d;
  const double period = length_ + gap_;
  // A period of 0 or less puts every repeat onto or before the first window, which is over.
  if (!(period > 0.0)) return -1.0;
  // Compared as a double: a far-off time must not overflow the window number.
  const double k = std::floor(d / period);
  if (!(k <= double(repeatCount_))) return -1.0;
  const double windowStart = start_ + k * period;
  const double offset = t - windowStart;
  return t >= windowStart && offset < length_ ? offset : -1.0;
}

bool Duration::IsActive(double t) const {
  if (!(length_ > 0.0)) return start_ <= t;
  return OffsetInWindow(t) >= 0.0;
}

bool Duration::Factor(double t, double& factor) const {
  if (!(length_ > 0.0)) return start_ <= t;
  const double offset = OffsetInWindow(t);
  if (offset < 0.0) return false;
  const double x = offset / length_;
  factor = envelope_ ? envelope_->GetPoint(x).y : 1.0 - x;
  return true;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
