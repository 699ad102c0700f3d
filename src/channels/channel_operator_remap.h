// @brief The remap channel operator ("COP::Remap"): maps every cell of its input channel through a
// host gradient, scaled into the grid's value bounds. Only the gas renderer builds it, without host
// object, handing it its settings (the gradient under 1000) and then its channel:
//
//   auto* op = new (std::nothrow) ChannelOperator_Remap(nullptr, nullptr);
//   op->SetInput(nullptr, &settings);   // the gradient
//   op->SetInput(channel, nullptr);     // the channel it rewrites
//   op->Prepare(0);
//   ChannelCellRecord cell;             // per worker, per cell (core/channel_cell_record.h)
//   op->Execute(cell);
//   op->Finish();
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/channel_cell_record.h"
#include "core/engine_object.h"
#include "core/grid.h"
#include "host/base_container.h"
#include "host/gradient.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class ChannelOperator_Remap : public iObject {
 public:
  static constexpr LONG kParamGradient = 1000;
  static constexpr LONG kParamConstraints = 2502;

  ChannelOperator_Remap(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  ChannelOperator_Remap(const ChannelOperator_Remap& other) = default;
  ChannelOperator_Remap& operator=(const ChannelOperator_Remap&) = delete;
  ~ChannelOperator_Remap() override = default;

  int GetTypeId() const override { return kTypeChannelOperator_Remap; }
  int GetCategory() const override { return kCategorySettings; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Base, then the gradient of 1000 (none when absent).
  bool ReadParameters(int flags) override;
  // Base (false ends it), then the constraints of list 2502 when there is a scene.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SetInput(iBase* source) override { SetInput(source, nullptr); }
  // A vector (50) or velocity (51) channel becomes the vector target, any other channel the scalar
  // target; settings with a gradient under 1000 replace the gradient. Nulls change nothing.
  void SetInput(iBase* channel, const BaseContainer* settings);
  void Prepare(int flags) override;
  // Only a cell record, while enabled and prepared: the cell through the gradient. A velocity
  // target is read and written at the record's face index of each component grid.
  void Execute(EvaluationThreadData& data) override;
  // Forgets the gradient; a later use needs a new one.
  void Finish() override;

  const Gradient* GetGradient() const { return gradient_; }
  iBase* GetScalarTarget() const { return scalarTarget_; }
  iBase* GetVectorTarget() const { return vectorTarget_; }

 private:
  std::vector<iBase*> constraints_;  // the scene's, not owned
  iBase* scalarTarget_ = nullptr;
  iBase* vectorTarget_ = nullptr;
  // The targets as the channels Execute writes, cast when they are set rather than at every cell.
  Channel_Dynamic<double, EGrid<double, double>>* scalarChannel_ = nullptr;
  Channel_Dynamic<Vec3D<double>, EGrid<double, double>>* vectorChannel_ = nullptr;
  bool vectorFaces_ = false;
  Gradient* gradient_ = nullptr;  // not owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
