/*
 * Turns the document's time into a frame number and decides where a frame's step starts and
 * whether an object restarts. Update takes the time, rate and range; Commit then keeps that time
 * and frame as the simulated ones, and the gap between the two is what the jump test and the step
 * start work from. Commit belongs after Update, since it copies what Update set, and Reset puts
 * the kept values back before the first frame.
 */
#include "core/frame_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr LONG kMotionBlurSamples[] = {5, 9, 16, 25, 36, 49};
constexpr LONG kMotionBlurSampleParam = 1000;

// Casting a NaN or an out-of-range double to an integer is undefined, so NaN becomes 0 and the
// rest is clamped first.
LONG ClampToLong(double v) {
  if (!(v == v)) return 0;
  return LONG(std::clamp(v, double(INT32_MIN), double(INT32_MAX)));
}

double Seconds(const BaseTime& t) {
  return t.GetDenominator() ? double(t.GetNumerator()) / double(t.GetDenominator()) : 0.0;
}

}  // namespace

LONG FrameController::TimeToFrame(const BaseTime& time, double fps) {
  double den = std::floor(double(time.GetDenominator()));
  if (den == 0.0) return 0;
  // With 1/3 s at 25 fps the product is 25, 25 / 3 is 8.33 and the frame is 8.
  return ClampToLong(std::trunc(std::floor(double(time.GetNumerator()) * fps) / den));
}

void FrameController::Update(LONG start, LONG end, bool useDocumentRange) {
  BaseTime now;
  fps_ = 0.0;
  if (doc_) {
    now = doc_->GetTime();
    fps_ = double(doc_->GetFps());
  }
  invFps_ = fps_ != 0.0 ? 1.0 / fps_ : 0.0;

  startFrame_ = start;
  endFrame_ = end;
  if (useDocumentRange && doc_) {
    startFrame_ = TimeToFrame(doc_->GetMinTime(), fps_);
    LONG last = TimeToFrame(doc_->GetMaxTime(), fps_);
    // The end is exclusive: a last frame of 90 gives 91, and INT32_MAX stays, as adding one would
    // overflow.
    endFrame_ = last < INT32_MAX ? last + 1 : last;
  } else if (endFrame_ < startFrame_) {
    std::swap(startFrame_, endFrame_);
  }

  // Stepping back by exactly one frame right after a commit keeps the committed time.
  double t = Seconds(now);
  // At t = 0 the new time is taken even then, so a return to the start is seen.
  if (!(time_ == previousTime_ && t == time_ - invFps_ && t > 0.0)) time_ = t;

  currentFrame_ = TimeToFrame(now, fps_);
  relativeFrame_ = LONG(std::clamp(LLONG(currentFrame_) - startFrame_, LLONG(INT32_MIN), LLONG(INT32_MAX)));
}

void FrameController::Commit() {
  previousTime_ = time_;
  lastSimulated_ = currentFrame_;
}

void FrameController::Reset() {
  lastSimulated_ = -1;
  relativeFrame_ = 0;
  time_ = 0.0;
  // Below zero, so that it differs from the time 0 set above and frame 0 is not taken as already
  // simulated.
  previousTime_ = -0.033;
}

void FrameController::GetMotionBlurSample(LONG& index, LONG& samples) const {
  RenderData* rd = doc_ ? doc_->GetActiveRenderData() : nullptr;
  if (!rd) return;
  BaseVideoPost* vp = rd->GetFirstVideoPost();
  while (vp && vp->GetType() != VPmotionblur) vp = vp->GetNext();
  if (!vp) return;
  LONG setting = vp->GetDataInstance()->GetLong(kMotionBlurSampleParam, -1);
  if (setting >= 0 && setting < LONG(std::size(kMotionBlurSamples))) samples = kMotionBlurSamples[setting];
  double boundary = fps_ != 0.0 ? double(TimeToFrame(doc_->GetTime(), fps_)) / fps_ : 0.0;
  // At 32 fps with 16 samples, 9/128 s lies 1/128 s past frame 2: 1/128 * 32 * 16 is index 4.
  index = time_ == boundary ? 0 : ClampToLong((time_ - boundary) * fps_ * double(samples));
}

BaseTime FrameController::GetTime(double offset) const {
  if (time_ <= 0.0) return BaseTime();
  return BaseTime(GetStepStartTime() + offset);
}

double FrameController::GetStepStartTime() const {
  const LONG fps = LONG(fps_);
  if (!JumpedOverFrameBefore() || fps <= 0 || double(fps) != fps_) return previousTime_;
  // As the document's time is set at a frame, so that the bits are those of the run that set it.
  return Seconds(BaseTime(LLONG(currentFrame_) - 1, LLONG(fps)));
}

void FrameController::CopyTo(FrameController& other, bool committed) const {
  other.frame_ = frame_;
  other.currentFrame_ = currentFrame_;
  other.relativeFrame_ = relativeFrame_;
  other.startFrame_ = startFrame_;
  other.endFrame_ = endFrame_;
  other.time_ = time_;
  other.previousTime_ = committed ? time_ : previousTime_;
}

FrameResetState MakeFrameResetState(const FrameController& fc, const FrameTimeRecord& time) {
  FrameResetState s;
  s.start = fc.GetStartFrame();
  s.lastSimulated = fc.GetLastSimulatedFrame();
  s.current = fc.GetCurrentFrame();
  s.elapsed = time.elapsed;
  s.sceneTime = time.simulatedTime;
  return s;
}

// With start 0, last simulated 5 and current 3, the tracer restarts and the group does not.
bool ResetOnFrameChange(const FrameResetState& s, FrameResetRule rule) {
  // The tracer restarts whenever frames after the start were simulated: its traces must not
  // outlive the particles of an earlier run.
  if (rule == FrameResetRule::kParticleTracer)
    return s.lastSimulated > s.start || (s.current <= s.start && s.sceneTime == 0.0);
  if (s.start > s.current) return true;
  // Stepping back is left to the scene.
  if (s.lastSimulated > s.current) return false;
  return s.elapsed == 0.0;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
