/*
 * Turns moving particles into polylines that grow at the head and shrink at the tail. Prepare
 * finds the particle group, or reads the linked source object into particles_, gives each worker
 * an index range and ties particle indices to their traces through slots_. Execute runs once per
 * worker over its range, calling Grow and Retract, and Finish lets go of particles that were read
 * in. The traces outlive the frame: the kSeen bit set by Execute decides which ones the next
 * Prepare keeps and which ones BuildTraceSpline draws.
 */
#include "caches/particle_tracer.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/worker_threads.h"
#include "emitters/particle_source_readers.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// Passed to GetScalar in Execute, where a value of 0 or less empties the particle's trace.
constexpr std::int32_t kAge = 2;

double Distance(const Vec3D<double>& a, const Vec3D<double>& b) {
  const Vec3D<double> d = a - b;
  return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

}  // namespace

// ---- ParticleTrace / ParticleTraceSet

void ParticleTrace::Clear() {
  points.clear();
  segments.clear();
  length = 0.0f;
}

void ParticleTraceSet::BeginFrame(std::int32_t workers) {
  (void)workers;
  // The whole array is zeroed whatever the worker count, so a run with fewer threads leaves no old
  // counts for TotalPoints to add.
  counts_.fill(0);
}

ParticleTrace* ParticleTraceSet::FindTrace(std::int32_t id) {
  // A find never inserts, unlike the operator[] behind GetTrace, so a lookup leaves the map as it
  // is.
  auto it = traces_.find(id);
  return it == traces_.end() ? nullptr : &it->second;
}

bool ParticleTraceSet::GetLastPoint(std::int32_t id, Vec3D<double>& point) const {
  auto it = traces_.find(id);
  // An empty trace is refused too, since back() on an empty vector is undefined; the caller's
  // point is then left untouched.
  if (it == traces_.end() || it->second.points.empty()) return false;
  point = it->second.points.back();
  return true;
}

std::int64_t ParticleTraceSet::TotalPoints() const {
  std::int64_t n = 0;
  for (std::int64_t c : counts_) n += c;
  return n;
}

void ParticleTraceSet::DropUnseen() {
  for (auto it = traces_.begin(); it != traces_.end();) {
    if (!(it->second.flags & ParticleTrace::kSeen)) {
      // erase returns the next iterator, so the loop must not advance again after it.
      it = traces_.erase(it);
      continue;
    }
    it->second.flags &= std::uint8_t(~ParticleTrace::kSeen);
    ++it;
  }
}

void ParticleTraceSet::Clear() {
  // Pointers obtained from GetTrace dangle after this, which is why Reset and Prepare also empty
  // slots_.
  traces_.clear();
  counts_.fill(0);
}

// ---- ParticleTracer

ParticleTracer::ParticleTracer(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageMeshing, kPriority);
}

// Goes through the assignment so that the own-group port is redirected and slots_ starts empty; a
// memberwise copy would keep pointers into the other tracer's map.
ParticleTracer::ParticleTracer(const ParticleTracer& other) : iObject(other) { *this = other; }

ParticleTracer& ParticleTracer::operator=(const ParticleTracer& other) {
  if (this == &other) return *this;
  iObject::operator=(other);
  ports_ = other.ports_;
  // A source read into the other tracer's own group stays that tracer's.
  if (other.FromOwnGroup()) {
    // If the port kept the other tracer's particles_, this tracer would read a group that the
    // other one frees in its Finish, and FromOwnGroup would not recognise it.
    ports_.RemovePort(kPortGroup);
    ports_.SetPort(kPortGroup, static_cast<iBase*>(&particles_));
  }
  starts_ = other.starts_;
  ends_ = other.ends_;
  traces_ = other.traces_;
  slots_.clear();  // they point into the other tracer's map
  slotIds_.clear();
  type_ = other.type_;
  minimumDistance2_ = other.minimumDistance2_;
  minimumDistance_ = other.minimumDistance_;
  step_ = other.step_;
  windowFactor_ = other.windowFactor_;
  life_ = other.life_;
  lifeVariation_ = other.lifeVariation_;
  retraction_ = other.retraction_;
  retractionVariation_ = other.retractionVariation_;
  retractionMode_ = other.retractionMode_;
  keepEnded_ = other.keepEnded_;
  toHost_ = other.toHost_;
  lastSubstep_ = other.lastSubstep_;
  executed_ = other.executed_;
  return *this;
}

bool ParticleTracer::FromOwnGroup() const {
  // The port holds an iBase address as a void pointer, so particles_ is cast to iBase before
  // comparing; the address of the whole object could differ.
  return ports_.GetPort(kPortGroup) == static_cast<const void*>(static_cast<const iBase*>(&particles_));
}

void ParticleTracer::Reset() {
  traces_.Clear();
  slots_.clear();
  slotIds_.clear();
  executed_ = false;
}

void ParticleTracer::FreeData(bool all) {
  if (all) iObject::FreeData(all);
  Reset();
}

bool ParticleTracer::ResetOnChange() const {
  if (!scene_ || !frameTime_) return false;
  return ResetOnFrameChange(MakeFrameResetState(scene_->GetFrameController(), *frameTime_),
                            FrameResetRule::kParticleTracer);
}

bool ParticleTracer::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageMeshing, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  type_ = handle_.GetLong(kParamType, 2);
  minimumDistance_ = handle_.GetDouble(kParamMinimumDistance, 5.0);
  minimumDistance2_ = minimumDistance_ * minimumDistance_;
  step_ = handle_.GetDouble(kParamStep, 25.0);
  life_ = double(handle_.GetLong(kParamLife, 20));
  lifeVariation_ = handle_.GetDouble(kParamLifeVariation, 0.0);
  retractionMode_ = handle_.GetLong(kParamRetractionMode, 0);
  // One member serves two units: a fraction of the trace length in mode 2, a length in host units
  // in mode 1. Mode 0 ignores it.
  retraction_ = retractionMode_ == 2 ? handle_.GetDouble(kParamRetractionFraction, 0.1)
                                     : handle_.GetDouble(kParamRetraction, 1.0);
  retractionVariation_ = handle_.GetDouble(kParamRetractionVariation, 0.0);
  keepEnded_ = handle_.GetBool(kParamKeepEnded, false);
  return true;
}

bool ParticleTracer::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
  if (!source) return false;
  // A source that is no engine particle object leaves the port unset here, and Prepare then reads
  // the host object directly.
  if (iBase* group = FindParticleObject(scene_, source)) ports_.SetPort(kPortGroup, group);
  if (BaseObject* op = handle_.GetObjectLink(kParamTimeWindow, doc))
    if (iBase* window = FindSettingsObject(scene_, op)) ports_.SetPort(kPortTimeWindow, window);
  ports_.constraints.clear();
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

void ParticleTracer::ReleaseLinks() {
  ports_ = ParticleTracerPortData();
  iObject::ReleaseLinks();
}

void ParticleTracer::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty() || !scene_ || !frameTime_) return;
  const FrameController& fc = scene_->GetFrameController();
  const bool restart = fc.GetLastSimulatedFrame() > fc.GetStartFrame() ||
                       (fc.GetCurrentFrame() <= fc.GetStartFrame() && frameTime_->simulatedTime == 0.0);
  // Nothing is marked when the time stands still, unless the frame controller's state points to a
  // restart.
  if (!scene_->HasSceneState(kSceneTimeChanged) && !restart) return;
  MarkDirty(false);
  std::map<LONG, iBase*> linked;
  // The tracer's own particles_ is left out, because Prepare fills it itself and it is no linked
  // object whose changes could be followed.
  for (LONG port : {kPortGroup, kPortTimeWindow})
    if (void* p = ports_.GetPort(port); p && p != static_cast<iBase*>(&particles_)) linked[port] = static_cast<iBase*>(p);
  MarkDirtyWithExtraList(linked, ports_.constraints);
}

void ParticleTracer::Prepare(int flags) {
  if (!IsDirty()) return;
  // Emptied before any early return, so no pointer from an earlier frame survives into a frame
  // that is not prepared.
  slots_.clear();
  slotIds_.clear();
  windowFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    if (!window->Factor(now, windowFactor_)) {
      // The traces wait for the window to open again.
      windowFactor_ = 0.0;
      SetState(kStateDataReady, false);
      return;
    }
  }
  // Unlike a closed time window, a missing scene, an unreadable source or a group with no live
  // particles discards the traces.
  auto fail = [this] {
    traces_.Clear();
    executed_ = false;
    SetState(kStateDataReady, false);
  };
  if (!scene_) return fail();
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  // Reached when no engine group is linked. The particles read here last until Finish, which also
  // removes the port so that the next Prepare reads the source again.
  if (!group) {
    BaseDocument* doc = scene_->GetDocument();
    BaseObject* source = handle_.GetObjectLink(kParamSource, doc);
    particles_.FreeData(false);
    const double fps = doc ? double(doc->GetFps()) : 0.0;
    // Read in simulation units, as engine groups hold their particles; traces go back to host units.
    if (!source || !ReadParticlesFromSource(doc, fps, source, type_, particles_, true, nullptr)) {
      particles_.FreeData(false);
      return fail();
    }
    particles_.MarkNeighbourTreeDirty(type_);
    particles_.UpdateValueRange();
    ports_.SetPort(kPortGroup, static_cast<iBase*>(&particles_));
    group = &particles_;
  }
  const ParticleFactory* factory = group->GetFactoryConst(type_);
  const std::int32_t n = factory ? factory->GetLiveCount(0) : 0;
  if (n < 1) return fail();

  const std::int32_t threads = std::clamp<std::int32_t>(scene_->GetThreadCount(), 1, kMaxWorkers);
  // Workers beyond the thread count keep the range 0 to 0 and so have nothing to do in Execute.
  starts_.fill(0);
  ends_.fill(0);
  SplitRange(starts_.data(), ends_.data(), n, 0, threads);
  traces_.BeginFrame(threads);
  // Particles gone since the last executed frame leave their traces behind.
  if (executed_) traces_.DropUnseen();
  // Must follow DropUnseen: a trace newly made by GetTrace has no kSeen bit yet and would be
  // erased, leaving its slot dangling. Later insertions are harmless, as std::map never moves its
  // entries.
  slots_.assign(std::size_t(n), nullptr);
  slotIds_.assign(std::size_t(n), -1);
  // With ids 7, 9, 7 the first two indices get traces, while the third keeps a null slot and is
  // skipped by Execute.
  std::map<std::int32_t, bool> taken;
  for (std::int32_t i = 0; i < n; ++i) {
    const TolumParticle* p = factory->GetParticle(i);
    if (!p) continue;
    // Two particles of one id would share a trace across workers: the first keeps it.
    if (!taken.emplace(p->id, true).second) continue;
    slots_[std::size_t(i)] = &traces_.GetTrace(p->id);
    slotIds_[std::size_t(i)] = p->id;
  }
  toHost_ = scene_->GetDomain().sizeOverExtent;
  // Without frame time each pass counts as a full frame, so traces still age and retract.
  lastSubstep_ = !frameTime_ || frameTime_->lastSubstep != 0;
  PrepareConstraints(ports_.constraints, this);
  executed_ = true;
  SetState(kStateDataReady, true);
}

void ParticleTracer::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG w = data.threadIndex;
  if (w < 0 || w >= kMaxWorkers) return;
  auto* group = dynamic_cast<ParticleGroup*>(static_cast<iBase*>(ports_.GetPort(kPortGroup)));
  const ParticleFactory* factory = group ? group->GetFactoryConst(type_) : nullptr;
  if (!factory) return;
  // The casts through uint32_t stop a negative value from being sign-extended: -1 becomes
  // 4294967295 in the 64-bit key.
  const std::uint64_t seed = std::uint32_t(scene_ ? scene_->GetRandomSeed() : 0);
  const std::uint64_t frame = std::uint32_t(frameTime_ ? frameTime_->frame : 0);
  const std::uint64_t substep = std::uint32_t(frameTime_ ? frameTime_->substepNumber : 0);
  // The slots were laid out in Prepare, so the range is also cut to the current live count and the
  // slot count in case the group has shrunk since.
  const std::int32_t end = std::min({ends_[std::size_t(w)], factory->GetLiveCount(0), std::int32_t(slots_.size())});
  std::int64_t points = 0;
  for (std::int32_t i = std::max(starts_[std::size_t(w)], 0); i < end; ++i) {
    TolumParticle* p = factory->GetParticle(i);
    ParticleTrace* t = slots_[std::size_t(i)];
    // If another particle now sits at this index, its id no longer matches; growing the trace
    // anyway would join the paths of two particles.
    if (!p || !t || p->id != slotIds_[std::size_t(i)]) continue;
    t->flags |= ParticleTrace::kSeen;
    // The emptied trace is not skipped here: unless keepEnded_ holds it back, the same pass goes
    // on to Grow, which starts it anew at the present position.
    if (!(p->flags & 1) || p->GetScalar(1.0, kAge) <= 0.0) {
      t->Clear();
      t->flags |= ParticleTrace::kEnded;
    }
    // Only Grow clears kEnded, so with keepEnded_ an ended trace stays empty for as long as its
    // particle keeps it in the map.
    if (keepEnded_ && (t->flags & ParticleTrace::kEnded)) continue;
    // The weight is only a gate: 0.3 grows a trace just as 1.0 does. At 0 the trace stops growing
    // but still ages and retracts.
    double weight = windowFactor_;
    if (!ports_.constraints.empty() && !EvaluateParticleConstraints(this, ports_.constraints, p->position, weight, w, p))
      weight = 0.0;
    // Counted once per frame, not per substep, and before Grow. With one substep per frame and a
    // life of 20, a trace begun in frame 10 reaches 0 in frame 30 and retracts from then on, as
    // the count stays below 1.
    if (lastSubstep_) --t->framesLeft;
    if (weight > 0.0) {
      KeyedDraws random({seed, std::uint64_t(kTypeParticleTracer), std::uint64_t(std::uint32_t(p->id)), frame, substep});
      Grow(*t, Mul(p->position, toHost_), random);
    }
    if (t->framesLeft < 1 && lastSubstep_ && !t->points.empty()) Retract(*t);
    points += std::int64_t(t->points.size());
  }
  // Each worker adds to its own counter, so no lock is needed.
  traces_.AddPoints(w, points);
}

// The last point is a loose tip that follows the particle until it is far enough from the point
// before it. kCommit marks that tip as fixed, so the next call appends a new one instead of moving
// it.
void ParticleTracer::Grow(ParticleTrace& t, const Vec3D<double>& at, KeyedDraws& random) const {
  if (t.points.empty()) {
    t.framesLeft = std::int32_t(std::trunc(random.Vary(life_, lifeVariation_)));
    t.length = 0.0f;
    t.retraction = float(random.Vary(retraction_, retractionVariation_));
    // A restarted trace is still seen this frame.
    t.flags &= ParticleTrace::kSeen;
    t.points.push_back(at);
    t.segments.push_back(0.0f);
    return;
  }
  if (t.points.size() == 1) {
    t.points.push_back(at);
    t.segments.push_back(float(Distance(at, t.points.front())));
  } else if (t.flags & ParticleTrace::kCommit) {
    t.points.push_back(at);
    t.segments.push_back(0.0f);
    t.flags &= std::uint8_t(~ParticleTrace::kCommit);
  }
  // The distance is taken from the last fixed point, not from the tip, so slow movement adds up
  // over several calls until it reaches the minimum.
  const Vec3D<double> last = t.points[t.points.size() - 2];
  const double d = Distance(at, last);
  if (d < minimumDistance_) {
    t.points.back() = at;
    t.segments.back() = float(d);
    return;
  }
  t.length += float(d);
  // A step of 0 or less turns the subdivision off, and the whole move becomes one segment.
  const double k = step_ > 0.0 ? std::floor(d / step_) : 0.0;
  double remainder = d;
  if (step_ > 0.0 && d > step_) {
    // A long move is cut into full steps. With step 25 and a distance of 60, points land at 25 and
    // 50, and the new tip closes the last 10.
    for (std::int64_t j = 1; j <= std::int64_t(k); ++j) {
      t.points.back() = last + (at - last) * (double(j) * step_ / d);
      t.segments.back() = float(step_);
      t.points.push_back(t.points.back());
      t.segments.push_back(float(step_));
    }
    remainder = d - k * step_;
  }
  t.points.back() = at;
  t.segments.back() = float(remainder);
  // A short rest stays loose: with step 25 and minimum 5, a distance of 52 leaves a rest of 2, so
  // the next call moves that tip instead of leaving a tiny segment behind.
  if (k == 0.0 || remainder >= minimumDistance_) t.flags |= ParticleTrace::kCommit;
}

void ParticleTracer::Retract(ParticleTrace& t) const {
  auto end = [&t] {
    t.Clear();
    t.flags |= ParticleTrace::kEnded;
  };
  if (retractionMode_ == 1 || retractionMode_ == 2) {
    // Mode 2 takes its share of the present length, so the amount shrinks with the trace from
    // frame to frame.
    const double m = retractionMode_ == 2 ? double(t.retraction) * double(t.length) : double(t.retraction);
    // A trace of no length has nothing left to give once any retraction is asked.
    if (!(m > 0.0)) return;
    if (m >= double(t.length)) return end();
    double s = t.segments.size() > 1 ? double(t.segments[1]) : 0.0;
    double accumulated = s;
    // Whole segments go first. With segments 0, 25, 25, 50 and m = 30, the first 25 is removed and
    // the loop stops at a sum of 50.
    while (accumulated <= m) {
      t.length -= float(s);
      t.points.erase(t.points.begin());
      t.segments.erase(t.segments.begin());
      // The length is kept apart from the segments, so the segments can run out before m is
      // reached.
      if (t.segments.size() <= 1) return end();
      t.segments[0] = 0.0f;
      s = double(t.segments[1]);
      accumulated += s;
    }
    // What is left of m comes off the segment now in front. In the example q = 25 - (50 - 30) = 5,
    // so the tail moves a fifth of the way along it, leaving a segment of 20 and a length of 70.
    const double q = s - (accumulated - m);
    if (s > 0.0) t.points[0] = t.points[0] + (t.points[1] - t.points[0]) * (q / s);
    t.segments[1] -= float(q);
    t.length -= float(q);
    return;
  }
  // One point a frame; never ended, so an emptied trace starts over at its next growth.
  t.points.erase(t.points.begin());
  t.segments.erase(t.segments.begin());
  if (t.points.empty()) {
    t.length = 0.0f;
    return;
  }
  // After the erase, the front entry is the distance from the removed point to the new tail; it
  // leaves the length, and the entry returns to 0.
  t.length -= t.segments[0];
  t.segments[0] = 0.0f;
}

void ParticleTracer::Finish() {
  particles_.FreeData(false);
  // Only a port set by Prepare is removed; a linked engine group stays connected.
  if (FromOwnGroup()) ports_.RemovePort(kPortGroup);
  FinishConstraints(ports_.constraints);
  SetState(kStateDataReady, false);
}

// ---- the spline

LONG SplineTypeFromParameter(LONG value) { return value >= 1 && value <= 4 ? value : 0; }

SplineObject* BuildTraceSpline(ParticleTracer& tracer, const Matrix& mg) {
  std::vector<LONG> counts;
  std::int64_t total = 0;
  // Counts first, because the spline is allocated with its full size. The filter must match that
  // of the copying loop below, or the copy would write past the allocated points.
  for (const auto& [id, t] : tracer.GetTraces().GetTraces()) {
    if (t.points.empty() || !(t.flags & ParticleTrace::kSeen)) continue;
    counts.push_back(LONG(t.points.size()));
    total += std::int64_t(t.points.size());
  }
  if (total == 0 || total > std::int64_t(MAXLONGl)) return nullptr;
  C4D_InterfaceHandler& h = tracer.GetHandle();
  SplineObject* spline = SplineObject::Alloc(LONG(total), SplineTypeFromParameter(h.GetLong(ParticleTracer::kParamSplineType, 4)));
  if (!spline) return nullptr;
  // Traces are in world space, while the spline is placed under the node's matrix, so its points
  // must be in the node's local space.
  const Matrix inverse = !mg;
  Vector* out = spline->GetPointW();
  LONG k = 0;
  for (const auto& [id, t] : tracer.GetTraces().GetTraces()) {
    if (t.points.empty() || !(t.flags & ParticleTrace::kSeen)) continue;
    for (const Vec3D<double>& p : t.points) out[k++] = inverse * Vector(p.x, p.y, p.z);
  }
  spline->SetSegments(counts);
  spline->SetParameter(DescID(SPLINEOBJECT_CLOSED), GeData(LONG(h.GetBool(ParticleTracer::kParamClosed, false) ? 1 : 0)));
  spline->SetParameter(DescID(SPLINEOBJECT_ANGLE), GeData(Real(h.GetDouble(ParticleTracer::kParamAngle, 0.08726646259971647))));
  spline->SetParameter(DescID(SPLINEOBJECT_MAXIMUMLENGTH), GeData(Real(h.GetDouble(ParticleTracer::kParamMaximumLength, 5.0))));
  spline->SetParameter(DescID(SPLINEOBJECT_SUB), GeData(h.GetLong(ParticleTracer::kParamSubdivision, 8)));
  spline->SetParameter(DescID(SPLINEOBJECT_INTERPOLATION), GeData(h.GetLong(ParticleTracer::kParamIntermediate, 3)));
  // The host has to be told after points are changed directly, so that it refreshes what it
  // derives from them.
  spline->Message(MSG_UPDATE);
  return spline;
}

void ParticleTracer::DigestKept(StateDigest& digest) const {
  // Counts go in ahead of the variable-length data so that the border between two traces is part
  // of the digest. The map's id order keeps the result independent of the order of creation.
  digest.Add(std::uint64_t(traces_.Size()));
  for (const auto& [id, trace] : traces_.GetTraces()) {
    digest.Add(id);
    digest.Add(trace.flags);
    digest.Add(trace.framesLeft);
    digest.Add(trace.length);
    digest.Add(trace.retraction);
    digest.Add(std::uint64_t(trace.points.size()));
    digest.AddBytes(trace.segments.data(), trace.segments.size() * sizeof(float));
    digest.AddBytes(trace.points.data(), trace.points.size() * sizeof(Vec3D<double>));
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
