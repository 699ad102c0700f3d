// @brief What of a simulation carries from one frame into the next, and what the caches' files of
// the frame hold of it. A run may go on from a played frame only when every object that carries
// state is held by a file of that frame; otherwise it would continue from part of the state.
//
//   const std::vector<HeldState> held = HeldStatesOf(scene);
//   if (auto* c = dynamic_cast<const iCarriedState*>(obj); c && c->CarriesState())
//     report(obj, c->IsHeld(held));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine_base.h"
#include "core/state_digest.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Something a cache's file of the current frame holds: the object's whole state, or with a
// particle type, the particles of that type of a group.
struct HeldState {
  static constexpr LONG kWhole = -1;
  const iBase* object = nullptr;
  LONG particleType = kWhole;
};

// Caches: what their file of the current frame held, played from it or written into it. Empty from
// the frame's first stage until then, and for a frame whose play or write failed.
// A cache as the advice on what would hold an object sees it.
struct CacheSetup {
  enum Kind { kOther, kGrids, kParticles } kind = kOther;
  LONG mode = 0;           // 0 play back, 1 record, 2 both
  bool outside = false;    // its folder is not the document's: its files hold no frame of a run
  std::string folder;      // where its files go
  bool holdsGroups = true;  // particles: a format whose files give a group back as it was
  std::vector<std::int32_t> properties;  // particles: the property ids it lists
};

class iFrameHoldings {
 public:
  virtual const std::vector<HeldState>& GetHeldStates() const = 0;
  // Whether the cache's list names `object`: the scene has a cache for it, held this frame or not.
  virtual bool Lists(const iBase* object) const { return false; }
  // False for a cache that describes nothing of itself.
  virtual bool DescribeSetup(CacheSetup& out) const { return false; }

 protected:
  ~iFrameHoldings() = default;
};

// Engine objects whose state a step may change and the next frame goes on from.
class iCarriedState {
 public:
  // Whether the state left at the end of the frame carries into the next one, as the object now
  // stands (a channel reset every step carries nothing).
  virtual bool CarriesState() const = 0;
  // Whether `held` gives this object's state back: by default an entry of the object itself.
  virtual bool IsHeld(const std::vector<HeldState>& held) const;
  // All the object keeps into the next frame, whether it carries now or not, switched on or off:
  // equal digests after a played and a simulated frame mean the play restored it.
  virtual void DigestKept(StateDigest& digest) const = 0;

 protected:
  ~iCarriedState() = default;
};

// Whether an entry of `held` names `object` whole or, for a particle type, that type of it.
bool HoldsState(const std::vector<HeldState>& held, const iBase* object, LONG type = HeldState::kWhole);

class TolumScene;
// What the files of the scene's enabled caches hold this frame.
std::vector<HeldState> HeldStatesOf(const TolumScene& scene);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
