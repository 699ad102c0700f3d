// @brief Time windows (`Duration`): when a linking node acts. A window opens at the start, stays
// open for the length, closes for the gap, and repeats the repeat count more times; an envelope
// curve (or a linear fade from 1 to 0) weights the node across each open window.
//
//   double k = 0.0;                        // a caller's factor stays as set when nothing is open
//   if (!window->Factor(simulatedTime, k)) k = 0.0;   // inactive this step
#pragma once

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration : public iBase {
 public:
  enum : LONG {
    kParamLength = 1000,
    kParamStart = 1001,
    kParamRepeatCount = 1002,
    kParamGap = 1003,
    kParamEnvelope = 1004,
    kParamLengthFrames = 1005,
    kParamStartFrames = 1006,
    kParamGapFrames = 1007,
    kParamInFrames = 1008,
  };

  Duration() = default;
  Duration(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  Duration(const Duration& other) = default;
  Duration& operator=(const Duration& other) = default;
  ~Duration() override { envelope_ = nullptr; }

  int GetTypeId() const override { return kTypeDuration; }
  int GetCategory() const override { return kCategorySettings; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Start, length and gap in seconds (from frames at the scene's frame rate when 1008 is on), the
  // repeat count and the envelope of 1004.
  bool ReadParameters(int flags) override;

  // t (seconds) lies in an open window: [start + k (length + gap), ... + length) for k = 0 to the
  // repeat count. A length of 0 or less never closes from the start on.
  bool IsActive(double t) const;
  // As IsActive; inside a window also writes the factor at the relative position x in [0, 1): the
  // envelope's y at x, else 1 - x. Outside every window, and for a window that never closes, the
  // factor is left as it was.
  bool Factor(double t, double& factor) const;

  double GetStart() const { return start_; }
  double GetLength() const { return length_; }
  double GetGap() const { return gap_; }
  LONG GetRepeatCount() const { return repeatCount_; }
  const SplineData* GetEnvelope() const { return envelope_; }
  void SetWindow(double start, double length, double gap, LONG repeatCount);
  // Not owned: the host keeps the curve.
  void SetEnvelope(const SplineData* envelope) { envelope_ = envelope; }

 private:
  // The offset of t into its open window, or a negative value when none is open. Only for a
  // positive length.
  double OffsetInWindow(double t) const;

  double start_ = 0.0;
  double length_ = 25.0;
  double gap_ = 25.0;
  LONG repeatCount_ = 0;
  const SplineData* envelope_ = nullptr;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
