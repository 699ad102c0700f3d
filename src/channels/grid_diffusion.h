// @brief Spreads a channel's values into the neighbouring cells every substep (stage 15): by
// implicit smoothing steps (mode 1, the default), by steps that may only raise values (mode 2),
// or by a separable Gaussian blur (mode 0: one pass per axis). Vector channels go component by
// component. The outermost cell layer is never written.
//
// The scene drives it as an iterative pool node that prepares before every pass:
//   while (d.NextIteration()) { d.Prepare(0); pool runs d.Execute(worker); d.Finish(); }
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/grid.h"

class SplineData;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridDiffusion : public iObject {
 public:
  enum : LONG { kParamCurve = 1000, kParamRate = 1001, kParamRepetitions = 1002, kParamChannel = 1003, kParamMode = 1005 };
  enum : std::int32_t { kModeGaussian = 0, kModeSmooth = 1, kModeRaise = 2 };
  static constexpr LONG kStage = 15;
  static constexpr LONG kPriority = 30;
  using Grid = EGrid<double, double>;

  GridDiffusion(BaseObject* host, TolumScene* scene);
  // Settings, links and kernel; no grids of a pass.
  GridDiffusion(const GridDiffusion& other);
  GridDiffusion& operator=(const GridDiffusion&) = delete;
  ~GridDiffusion() override;

  int GetTypeId() const override { return kTypeGridDiffusion; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  bool IsIterative() const override { return true; }
  bool PrepareEachIteration() const override { return true; }
  iBase* Clone() const override { return CloneAs(*this); }

  bool NextIteration() override;
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  double GetStrength() const { return strength_; }
  // The host's curve of parameter 1000; read, never applied by a pass.
  const SplineData* GetCurve() const { return curve_; }
  std::int32_t GetMode() const { return mode_; }
  std::int32_t GetRepetitions() const { return repetitions_; }

  // The strength of repetition `repetition`: scaled by the curve's value at repetition /
  // (repetitions - 1) (at 0 for a single repetition), the plain strength without a curve.
  double RepetitionStrength(std::int32_t repetition) const;
  // The settings as a new node has them: smoothing, strength 0.5, one repetition, no curve,
  // bounds 0 and 1, component 0, no kernel.
  void ResetSettings();
  // The constraint object (settings category, constraint data kind) of a host object in the scene.
  iBase* FindConstraintObject(const BaseList2D* host) const;
  const std::vector<double>& GetKernel() const { return kernel_; }

 private:
  bool IsVector() const { return vector_ != nullptr; }
  Grid* ChannelGrid() const;
  void FreePassGrids();
  // A working grid holding the source's values, so that taps on the border read the channel's.
  Grid* NewIntermediate(const Grid& like);
  // The copy of modes 1 and 2: Clone's result, on large pages where the system has them.
  static Grid* CopyOf(const Grid& like);
  void BuildKernel();

  SplineData* curve_ = nullptr;  // the host's
  ScalarChannelD* scalar_ = nullptr;
  VectorChannelD* vector_ = nullptr;
  std::int32_t mode_ = kModeSmooth;
  double strength_ = 0.5;
  std::int32_t repetitions_ = 1;
  double lower_ = 0.0;
  double upper_ = 1.0;
  std::int32_t repetition_ = 0;
  std::int32_t component_ = 0;
  std::vector<double> kernel_;
  std::int32_t radius_ = 0;
  Grid* source_ = nullptr;
  Grid* target_ = nullptr;
  bool sourceOwned_ = false;
  bool targetOwned_ = false;
  VecInt3D slabBegin_[kMaxGridSlabs];
  VecInt3D slabEnd_[kMaxGridSlabs];
  std::int32_t slabCount_ = 0;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
