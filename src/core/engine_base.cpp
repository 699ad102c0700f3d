/*
 * Keeps the state that simulation objects share: a handle to a host object, the scene and its
 * frame time, stage and priority, a dirty flag and an iteration counter. ReadParameters derives
 * stage and priority from the host object, and SyncDirtyState compares the host's change counter
 * with the stored one. After a successful sync further calls do nothing until ReleaseLinks clears
 * the refreshed flag, so ReleaseLinks has to come between two syncs.
 */
#include "core/engine_base.h"

#include "core/scene.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

void* iBase::operator new(std::size_t size) {
  void* block = GeAllocImpl(size, __FILE__, __LINE__);
  // This form may not return null: the constructor would run on it. The nothrow form below may.
  if (!block) throw std::bad_alloc();
  return block;
}

void* iBase::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return GeAllocImpl(size, __FILE__, __LINE__);
}

void iBase::operator delete(void* block) noexcept { GeFreeImpl(block); }

bool iBase::iPortData::SetPort(LONG port, void* value) {
  // Null is refused, so a null from GetPort always means that the port is not set.
  if (!value) return false;
  ports_[port] = value;
  return true;
}

std::size_t iBase::iPortData::RemovePort(LONG port) { return ports_.erase(port); }

void* iBase::iPortData::GetPort(LONG port) const {
  auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second;
}

iBase::iBase() = default;

iBase::iBase(BaseObject* host, TolumScene* scene) : handle_(host) {
  if (host) name_ = host->GetName();
  scene_ = scene;
  frameTime_ = scene ? &scene->GetFrameTime() : nullptr;
}

iBase::iBase(const iBase& other) : handle_(other.handle_) {
  *this = other;
  // The copy then finds itself dirty at its next full sync, unless the host's counter is 0.
  storedDirty_ = 0;
}

iBase& iBase::operator=(const iBase& other) {
  if (this == &other) return *this;
  handle_ = other.handle_;
  state_ = other.state_;
  storedDirty_ = other.storedDirty_;
  scene_ = other.scene_;
  frameTime_ = other.frameTime_;
  stageMask_ = other.stageMask_;
  priority_ = other.priority_;
  iterationIndex_ = other.iterationIndex_;
  iterationCount_ = other.iterationCount_;
  name_ = other.name_;
  tag_ = other.tag_;
  classStageMask_ = other.classStageMask_;
  classPriority_ = other.classPriority_;
  return *this;
}

iBase::~iBase() {
  scene_ = nullptr;
  frameTime_ = nullptr;
}

// Steps 0, 1, 2 and so on, and runs the steps before repeatIndex_ repeatCount_ times in all. With
// repeatIndex_ 2, repeatCount_ 3 and 4 iterations the order is 0 1 0 1 0 1 2 3. At the end the
// index returns to -1, so the next call starts over.
bool iBase::NextIteration() {
  LONG index = LONG(iterationIndex_) + 1;
  if (index == repeatIndex_ && repeatCount_ > 0) {
    ++repeatCounter_;
    if (repeatCounter_ < repeatCount_)
      index = 0;
    else
      repeatCounter_ = 0;
  }
  if (index < iterationCount_) {
    iterationIndex_ = SWORD(index);
    return true;
  }
  iterationIndex_ = -1;
  return false;
}

void iBase::CopyFrom(const iBase& other) { iBase::operator=(other); }

void iBase::FreeData(bool all) { state_ &= ~kStateDataReady; }

bool iBase::ReadParameters(int flags) {
  if (!handle_.HasObject()) return false;
  LONG stage = handle_.GetLong(kParamStage, 0);
  LONG priority = handle_.GetLong(kParamPriority, 0);
  if (stage >= 1) {
    // Stages past 31 do not exist: the object then runs in none.
    stageMask_ = stage < 32 ? (1u << stage) : 0u;
    priority_ = priority;
  } else {
    // Read afresh each frame from the class's own values, so the offset never accumulates.
    stageMask_ = classStageMask_;
    // Here the parameter is an offset: class priority 100 and -5 give 95. The 64-bit sum avoids
    // signed overflow.
    priority_ = LONG(std::int64_t(classPriority_) + priority);
  }
  SetState(kStateRunAlone, handle_.GetBool(kParamRunAlone, false));
  return true;
}

bool iBase::ResolveLinks(int flags) { return handle_.HasObject(); }

void iBase::ReleaseLinks() { state_ &= ~kStateRefreshed; }

void iBase::SyncDirtyState() {
  if (!handle_.HasObject() || (state_ & kStateRefreshed)) return;
  state_ |= kStateEnabled;
  std::uint32_t counter = 0;
  if (!handle_.GetDirtyCount(counter)) {
    // Switched off: invisible to every lookup until a later frame finds it on again.
    state_ &= ~(kStateEnabled | kStateDirty | kStateMarked);
    // The refreshed flag stays clear, so the next call asks the host again.
    return;
  }
  if (counter != storedDirty_)
    state_ |= kStateDirty;
  else
    state_ &= ~(kStateDirty | kStateMarked);
  storedDirty_ = counter;
  state_ |= kStateRefreshed;
}

// Strict, so of two equal priorities neither runs before the other, as sorting requires.
bool iBase::RunsBefore(const iBase& other) const { return priority_ < other.priority_; }

void iBase::SetForceUpdate(bool on) { SetState(kStateForcedUpdate, on); }

iBase* iBase::Clone() const { return CloneAs(*this); }

bool iBase::IsHostObject(LONG type, BaseDocument* doc) { return handle_.IsLinkedTo(type, doc); }

bool iBase::HasDataFlag(LONG bit) const {
  if (bit < 0 || bit >= 31) return false;
  ULONG mask = 0;
  GetDataFlags(mask);
  return ((mask >> bit) & 1u) != 0;
}

ULONG iBase::MarkDirty(bool mark) {
  state_ |= kStateDirty;
  if (mark) state_ |= kStateMarked;
  // Stepping the stored counter back makes the next sync see a difference: with both at 7 it
  // becomes 6, and the sync keeps the object dirty instead of clearing it.
  return --storedDirty_;
}

const GridSpace* iBase::GetSceneSettings() const { return scene_ ? &scene_->GetDomain() : nullptr; }

bool iBase::IsSceneStopping() const { return scene_ && scene_->ShouldStop(nullptr); }

void iBase::BindScene(BaseObject* host, TolumScene* scene) {
  handle_.SetObject(host);
  scene_ = scene;
  frameTime_ = scene ? &scene->GetFrameTime() : nullptr;
}

void iBase::SetRepeat(LONG repeatIndex, LONG repeatCount) {
  repeatIndex_ = repeatIndex;
  repeatCount_ = repeatCount;
}

void iBase::SetIterationCount(LONG count) {
  // Iteration numbers are 16-bit; 40000 becomes 32767 instead of a negative count.
  iterationCount_ = SWORD(count < 0 ? 0 : (count > INT16_MAX ? INT16_MAX : count));
}

void iBase::SetClassDefaults(ULONG stageMask, LONG priority) {
  classStageMask_ = stageMask_ = stageMask;
  classPriority_ = priority_ = priority;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
