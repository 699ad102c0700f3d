// @brief The scene's frame bookkeeping: the document's time as a frame, the simulated range, the
// time of the last committed frame, and the motion-blur sample a render is at.
//
//   FrameController fc;
//   fc.SetDocument(doc);
//   fc.Update(start, end, useDocumentRange);
//   fc.SetFrame(-1);                       // the frame handed to the nodes: the relative frame
//   bool again = fc.GetPreviousTime() == fc.GetTime();
//   ...
//   fc.Commit();                           // this time is now the simulated one
#pragma once

#include "host/host.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

struct FrameTimeRecord;
class FrameController;

// What a reset decision looks at when the scene restarts its dirty objects.
struct FrameResetState {
  LONG start = 0;          // first frame of the simulated range
  LONG lastSimulated = 0;  // frame of the previous committed time
  LONG current = 0;        // the document's frame
  double elapsed = 0.0;    // stepped so far within the current frame
  double sceneTime = 0.0;  // simulated since the last reset
};

FrameResetState MakeFrameResetState(const FrameController& fc, const FrameTimeRecord& time);

// Particle groups and the particle tracer reset on change by rules worded apart: the group's is
// keyed to the current frame and the time stepped within it, the tracer's to the start frame and
// the scene time. Both answer from one state; where the rules part, each keeps its own answer.
enum class FrameResetRule { kParticleGroup, kParticleTracer };
bool ResetOnFrameChange(const FrameResetState& s, FrameResetRule rule);

class FrameController {
 public:
  // floor(numerator * fps) / floor(denominator), truncated toward zero; 0 for a zero denominator.
  // The one conversion from host time to frame of the whole system.
  static LONG TimeToFrame(const BaseTime& time, double fps);

  void SetDocument(BaseDocument* doc) { doc_ = doc; }
  BaseDocument* GetDocument() const { return doc_; }
  // Takes the document's time and rate, and the simulated range: from the document's time range
  // (its last frame included) or from start and end, swapped when reversed.
  void Update(LONG start, LONG end, bool useDocumentRange);
  // -1: the relative frame.
  void SetFrame(LONG frame) { frame_ = ResolveFrame(frame); }
  LONG ResolveFrame(LONG frame) const { return frame == -1 ? relativeFrame_ : frame; }
  // The time taken is now the simulated one.
  void Commit();
  // Forgets the simulated frames: the next frame counts as changed.
  void Reset();
  // The render's motion-blur sample: index a of b samples; both stay as they are without a
  // motion-blur video post among the active render settings.
  void GetMotionBlurSample(LONG& index, LONG& samples) const;
  // 0 while the time is 0 or less, else the time the frame steps from plus offset seconds.
  BaseTime GetTime(double offset) const;
  // Whether frames between the last committed one and this were jumped over (a resume that plays a
  // recorded frame): the frame before was not run.
  bool JumpedOverFrameBefore() const {
    return lastSimulated_ >= startFrame_ && LLONG(lastSimulated_) < LLONG(currentFrame_) - 1;
  }
  // The previous time, or after a jump the frame before's own time: a frame steps from where the
  // frame before would have left it, whichever frames the run executed.
  double GetStepStartTime() const;
  // Frames, range and time; as previous time the previous one, or with committed this time.
  void CopyTo(FrameController& other, bool committed) const;

  LONG GetFrame() const { return frame_; }
  LONG GetCurrentFrame() const { return currentFrame_; }
  LONG GetLastSimulatedFrame() const { return lastSimulated_; }
  LONG GetRelativeFrame() const { return relativeFrame_; }
  double GetFps() const { return fps_; }
  double GetInverseFps() const { return invFps_; }
  double GetTimeSeconds() const { return time_; }
  double GetPreviousTime() const { return previousTime_; }
  LONG GetStartFrame() const { return startFrame_; }
  LONG GetEndFrame() const { return endFrame_; }

 private:
  BaseDocument* doc_ = nullptr;
  LONG frame_ = 0;
  LONG currentFrame_ = 0;
  LONG lastSimulated_ = 1;
  LONG relativeFrame_ = 0;
  double fps_ = 0.0;
  double invFps_ = 0.0;
  double time_ = 0.0;
  double previousTime_ = 0.0;
  LONG startFrame_ = 0;
  LONG endFrame_ = 1;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
