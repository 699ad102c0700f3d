// @brief `GridToParticles` (type 109): writes a value sampled from a grid source into one property
// of every particle of the selected groups, in the "Operators" stage on the scene's pool. The
// source is a scalar or vector channel, a fluid solver's velocity channel, or a volume's signed
// distance (written only inside); the target is the property a linked property node names.
//
//   port 0 the time window, port 1 the source, port 2 the property object;
//   groups and their particle types from in/exclude list 1000 (flag 2 liquid, 1 passive, 4 vorticity).
#pragma once

#include <cstdint>
#include <vector>

#include "core/channel.h"
#include "core/engine_object.h"
#include "core/worker_threads.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class VolumeBase;
class MultiVolume;

class GridToParticles : public iObject {
 public:
  enum : LONG {
    kParamGroups = 1000,
    kParamSource = 1001,
    kParamWindow = 1003,
    kParamProperty = 1004,
    kParamMode = 1005,
    kParamInterpolation = 1006,
    kParamConstraints = 2502,
  };
  enum : LONG { kPortWindow = 0, kPortSource = 1, kPortProperty = 2 };
  static constexpr LONG kPriority = 20;
  static constexpr std::int32_t kMaxWorkers = 64;

  struct GridToParticlesPortData : iBase::iPortData {
    std::vector<iBase*> constraints;
    std::vector<iBase*> groups;
    std::vector<LONG> types;  // one particle type per group
  };

  GridToParticles(BaseObject* host, TolumScene* scene);
  // Links and range tables are not copied; the next resolution rebuilds them.
  GridToParticles(const GridToParticles& other);

  int GetTypeId() const override { return kTypeGridToParticles; }
  int GetCategory() const override { return kCategoryOperator; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x80; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  // The particle type an in/exclude entry's flags select; -1 for none.
  static LONG TypeOfEntryFlags(LONG flags);

  const GridToParticlesPortData& GetPorts() const { return ports_; }
  std::int32_t GetInterpolationMode() const { return interpolation_; }
  double GetTimeFactor() const { return timeFactor_; }

 private:
  void ClearSource();
  // `add`: the property is given to particles without it (a played group whose file lacked it).
  void WriteRange(iBase* group, LONG type, bool add, std::int32_t begin, std::int32_t end, LONG thread);

  GridToParticlesPortData ports_;
  ScalarChannelD* scalar_ = nullptr;
  VectorChannelD* vector_ = nullptr;
  VolumeBase* volume_ = nullptr;
  MultiVolume* multiVolume_ = nullptr;
  bool sourceScalar_ = false, sourceVector_ = false, sourceVolume_ = false;
  std::int32_t mode_ = 1;
  std::int32_t interpolation_ = 0;
  double timeFactor_ = 1.0;
  // Each group's live particles in fixed chunks, cut from its count alone.
  EntryChunks chunks_;
  // Per group: played from a file that did not give the target property.
  std::vector<char> adds_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
