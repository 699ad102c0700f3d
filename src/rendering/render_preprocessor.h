// Render-grid preprocessors: before a gas render the marcher's render copies are rewritten cell
// by cell. RenderGridPreprocessor runs remap operators, the density noise and a constraint list over
// a scalar render channel; ColorRenderGridPreprocessor moves a colour channel between sRGB and
// linear. Driven like any engine object, once per worker between Prepare and Finish:
//
//   RenderGridPreprocessor pre(nullptr, nullptr);
//   AddRemapOperator(pre.operators, &materialSettings);
//   pre.SetSources(marcher, density, nullptr, nullptr);
//   pre.Prepare(0); pre.PrepareExecute(0);
//   for (each worker i) pre.Execute(record with threadIndex i);
//   pre.Finish();
//
// The one-cell border is never written; the result does not depend on the worker count.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine_object.h"
#include "core/evaluation_thread_data.h"
#include "core/vec3d.h"
#include "host/base_container.h"
#include "host/render.h"
#include "rendering/render_channels.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

class RayMarcher;

class RenderGridPreprocessor : public iObject {
 public:
  static constexpr std::int32_t kMaxWorkers = 64;

  RenderGridPreprocessor(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  // No copies: the operators would be shared, and both copies would delete them when they finish.
  RenderGridPreprocessor(const RenderGridPreprocessor&) = delete;
  RenderGridPreprocessor& operator=(const RenderGridPreprocessor&) = delete;
  ~RenderGridPreprocessor() override;

  void Prepare(int flags) override;
  // Splits the grid less its border into z slabs, at most min(64, host threads) of them; the
  // caller runs Execute for every slab index.
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  // Finishes and deletes the enabled operators and forgets the sources.
  void Finish() override;

  // False when both sources are null; the colour source is kept only without a scalar one.
  virtual bool SetSources(RayMarcher* owner, RenderScalarChannel* scalar, RenderVectorChannel* colour,
                          std::vector<iBase*>* constraints);

  // The number of slabs the last PrepareExecute made.
  std::int32_t GetSlabCount() const { return slabCount_; }

  std::vector<iObject*> operators;

 protected:
  bool SplitSlabs(const EGrid<double, double>* grid);

  RayMarcher* owner_ = nullptr;
  RenderScalarChannel* scalarSource_ = nullptr;
  RenderVectorChannel* colourSource_ = nullptr;
  std::vector<iBase*>* constraints_ = nullptr;
  VecInt3D slabStart_[kMaxWorkers];
  VecInt3D slabEnd_[kMaxWorkers];
  std::int32_t slabCount_ = 0;
};

class ColorRenderGridPreprocessor : public RenderGridPreprocessor {
 public:
  using RenderGridPreprocessor::RenderGridPreprocessor;
  ~ColorRenderGridPreprocessor() override;

  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  // sRGB to linear when the profile is sRGB and linear workflow is on; linear to sRGB when the
  // profile is linear and it is off; otherwise unchanged.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  void SetRenderData(const InitRenderStruct* irs) { renderData_ = irs; }

 private:
  const InitRenderStruct* renderData_ = nullptr;  // not owned
};

// Appends a remap operator made without host object and handed `settings`; false when it cannot
// be had.
bool AddRemapOperator(std::vector<iObject*>& operators, const BaseContainer* settings);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
