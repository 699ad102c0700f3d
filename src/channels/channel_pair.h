// @brief The records behind "Container::Channel/Settings" (`ChannelPair`) and
// "Container::Channel/Value" (`ChannelValue`), both category 10: they resolve once per broadcast
// which engine channel a host link means, so that emitters and to-grid operators read a target or
// a source without touching host objects. A link to a fluid container stands for a channel the
// solver holds: its own scalar channel, or (for a value in mode 2) its velocity.
//
//   pair->ResolveLinks(0);
//   if (iBase* channel = pair->GetChannel(); channel && pair->GetSettings()) ...
//   pair->ReleaseLinks();
//
// The pointers are valid between ResolveLinks and ReleaseLinks only; a failed resolve leaves them
// as far as they were filled.
#pragma once

#include "core/engine_base.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class GridEmissionSettings;

class ChannelPair : public iBase {
 public:
  enum : LONG {
    kParamChannel = 1000,   // link: the target channel (or a solver)
    kParamSettings = 1001,  // link: the grid emission settings
  };

  ChannelPair() = default;
  ChannelPair(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  ChannelPair(const ChannelPair& other) = default;
  ChannelPair& operator=(const ChannelPair& other) = default;
  ~ChannelPair() override { ReleaseLinks(); }

  int GetTypeId() const override { return kTypeChannelPair; }
  int GetCategory() const override { return kCategoryEmission; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitGrid; }
  // False without either link or without a channel behind 1000; else whether 1001 names a
  // category-10 object.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  iBase* Clone() const override { return CloneAs(*this); }

  iBase* GetScalarChannel() const { return scalar_; }
  iBase* GetVectorChannel() const { return vector_; }
  // The channel emitted into: the scalar one when there is one, else the vector one.
  iBase* GetChannel() const { return scalar_ ? scalar_ : vector_; }
  iBase* GetSettingsObject() const { return settings_; }
  // The settings object when it is grid emission settings.
  GridEmissionSettings* GetSettings() const;

 private:
  iBase* scalar_ = nullptr;    // not owned
  iBase* vector_ = nullptr;    // not owned
  iBase* settings_ = nullptr;  // not owned
};

class ChannelValue : public iBase {
 public:
  enum : LONG {
    kParamChannel = 1000,  // link: a channel or a fluid container
    kParamScalar = 1001,
    kParamVector = 1002,
    kParamOffset = 1003,
    kParamProperty = 1004,  // link: a particle property object
    kParamState = 1007,
    kParamMode = 1008,  // which channel of a fluid container
  };
  // Container channels.
  enum : LONG { kModeScalar = 0, kModeNone = 1, kModeVelocity = 2 };

  ChannelValue() = default;
  ChannelValue(BaseObject* host, TolumScene* scene) : iBase(host, scene) {}
  // The offset is not copied: it is read again with the parameters.
  ChannelValue(const ChannelValue& other);
  ChannelValue& operator=(const ChannelValue& other);
  ~ChannelValue() override { ReleaseLinks(); }

  int GetTypeId() const override { return kTypeChannelValue; }
  int GetCategory() const override { return kCategoryEmission; }
  void GetDataFlags(ULONG& mask) const override { mask |= (1u << kDataBitGrid) | (1u << kDataBitProperty); }
  // The base, then 1001, 1007, 1002 and 1003.
  bool ReadParameters(int flags) override;
  // False without link 1000 or without a channel for it (in the container's mode); the property
  // pointers of 1004 are optional.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  iBase* Clone() const override { return CloneAs(*this); }

  iBase* GetScalarChannel() const { return scalarChannel_; }
  iBase* GetVectorChannel() const { return vectorChannel_; }
  iBase* GetScalarProperty() const { return scalarProperty_; }
  iBase* GetVectorProperty() const { return vectorProperty_; }
  iBase* GetStateProperty() const { return stateProperty_; }
  void GetVectorValue(Vec3D<double>& out) const { out = vectorValue; }
  bool GetStateFlag() const { return stateFlag != 0; }

  double scalarValue = 0.0;
  Vec3D<double> vectorValue;
  UCHAR stateFlag = 0;
  double offsetValue = 0.0;

 private:
  iBase* scalarChannel_ = nullptr;   // not owned
  iBase* vectorChannel_ = nullptr;   // not owned
  iBase* scalarProperty_ = nullptr;  // not owned
  iBase* vectorProperty_ = nullptr;  // not owned
  iBase* stateProperty_ = nullptr;   // not owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
