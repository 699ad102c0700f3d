// @brief The "Container::Channel/Settings" node's engine object (`ChannelPair`, category 10): one
// entry of a grid emitter, pairing a target channel with the grid emission settings to emit with.
//
//   pair->ResolveLinks(0);
//   if (iBase* channel = pair->GetChannel(); channel && pair->GetSettings()) ...
//   pair->ReleaseLinks();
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

  int GetTypeId() const override { return kTypeChannelPair; }
  int GetCategory() const override { return kCategoryEmission; }
  // The channel (category 1) or solver (category 5) of link 1000 and the settings of link 1001.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  iBase* Clone() const override { return CloneAs(*this); }

  // Valid between ResolveLinks and ReleaseLinks; none when the link names nothing usable.
  iBase* GetChannel() const { return channel_; }
  GridEmissionSettings* GetSettings() const { return settings_; }

 private:
  iBase* channel_ = nullptr;                  // not owned
  GridEmissionSettings* settings_ = nullptr;  // not owned
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
