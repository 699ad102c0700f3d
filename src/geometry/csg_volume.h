// @brief The volume combination (`CSGoperatorGrid`, type 85): a volume whose distance grid is
// computed cell by cell from the grids of two member volumes (union, intersection, difference, or
// a blend whose strength constraints can vary in space). It runs after its members; queries treat
// it like any other volume, and it can be a member of another combination.
//
//   Prepare: bounds from the members, the grid placed (not filled), the second resampled when its
//            cell size differs, z slabs of the whole grid split by the scene's thread count
//   Execute: every pool worker builds its own slab: the first member copied in (the largest
//            double outside it), then combined with the second where the operation reaches
//
// Members are volumes with a distance grid or surface reconstructors (their implicit grid); any
// other member leaves the combination without data.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/volume.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class CSGoperatorGrid : public VolumeBase {
 public:
  static constexpr LONG kParamOperation = 1000;
  static constexpr LONG kParamOffset = 1001;
  static constexpr LONG kParamFirst = 1002;
  static constexpr LONG kParamSecond = 1003;
  static constexpr LONG kParamSwap = 1006;
  static constexpr LONG kParamBlendAmount = 1007;
  static constexpr LONG kParamBlendShape = 1008;
  static constexpr LONG kParamBlendKind = 1009;
  static constexpr LONG kParamConstraints = 2502;

  enum Operation : std::int32_t { kUnion = 0, kIntersection = 1, kDifference = 2, kBlend = 3 };
  // Kind 0 divides by t + 1: t stays above -1 by this much.
  static constexpr double kLowestBlendAmount = -0.999;

  struct Member {
    VecInt3D offset;  // of the member's grid relative to the own grid, in cells
    iBase* volume = nullptr;
  };

  CSGoperatorGrid();
  CSGoperatorGrid(BaseObject* host, TolumScene* scene);
  CSGoperatorGrid(const CSGoperatorGrid& other);
  CSGoperatorGrid& operator=(const CSGoperatorGrid& other);
  ~CSGoperatorGrid() override;

  int GetTypeId() const override { return kTypeCSGoperatorGrid; }
  bool IsSerial() const override { return false; }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  bool RunsBefore(const iBase& other) const override;
  bool IsDirty() const override;
  // PrepareForWorkers with the scene's thread count.
  void Prepare(int flags) override;
  // Places the grid and splits it for `threads` pool workers (worker i then builds slab i).
  void PrepareForWorkers(LONG threads);
  void Execute(EvaluationThreadData& data) override;
  // Builds any slab no worker built (a pool that did not run), then lets go of the step's data.
  void Finish() override;
  iBase* Clone() const override { return CloneAs(*this); }
  void UpdateBounds() override;

  // One cell: a = own sample, b = the second member's.
  double Combine(double a, double b, double t) const;
  // 1 - 3u^2 + 2u^3 of u = x / t clamped to [0, 1], in single precision; at t = 0: 1 for x <= 0,
  // else 0.
  static double BlendFalloff(double x, double t);
  // z slabs of the box [lower, upper) clipped to the resolution; false (no slab) when empty. The
  // bounds depend on the box and the thread count only.
  static bool SplitSlabs(VecInt3D* starts, VecInt3D* ends, const VecInt3D& resolution, const VecInt3D& lower,
                         const VecInt3D& upper, LONG threads, std::int32_t* count);
  // The distance grid of a member, or null for a member of another kind.
  static const EGrid<double, double>* MemberGrid(const iBase* member);

  void SetOperation(std::int32_t op) { operation_ = op; }
  void SetBlend(double amount, double shape, std::int32_t kind) {
    blendAmount_ = amount;
    blendShape_ = shape;
    blendKind_ = kind;
  }
  void SetOffset(double offset) { offset_ = offset; }
  // Members for a test or a caller outside the scene's link pass.
  void SetMembers(iBase* first, iBase* second);
  const std::vector<Member>& GetMembers() const { return members_; }
  bool WasResampled() const { return resampled_; }
  std::int32_t GetSlabCount() const { return slabCount_; }

 private:
  void CopyFields(const CSGoperatorGrid& other);
  // Slab `slab` of the grid: the first member copied in, then combined with the second.
  void BuildSlab(std::int32_t slab, LONG threadIndex);

  bool resampled_ = false;
  bool disjoint_ = false;  // the members' boxes share no cell
  std::int32_t operation_ = kUnion;
  double offset_ = 0.0;
  bool swap_ = false;
  double blendAmount_ = 0.5;
  double blendShape_ = 0.7;
  std::int32_t blendKind_ = 0;
  std::vector<Member> members_;
  std::vector<iBase*> constraints_;
  VecInt3D slabStarts_[kMaxGridSlabs] = {};
  VecInt3D slabEnds_[kMaxGridSlabs] = {};
  std::int32_t slabCount_ = 0;
  // Own cells [copyStart_, copyEnd_) take the first member's cell + copyOffset_; own cells
  // [combineStart_, combineEnd_) are combined with the second member.
  VecInt3D copyStart_, copyEnd_, copyOffset_;
  VecInt3D combineStart_, combineEnd_;
  bool slabBuilt_[kMaxGridSlabs] = {};  // each written by its own worker only
  EGrid<double, double>* resampledGrid_ = nullptr;  // owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
