/*
 * Moves particles onto a host spline and carries them along it, one substep at a time. Prepare
 * builds the working spline, its line and its evaluator and raises kStateDataReady last;
 * PrepareExecute splits the particles into index ranges and makes the draw key; Execute runs one
 * worker's range through Move; Finish takes it all down. The order matters, because PrepareExecute
 * and Execute return early without the ready state. Workers share the evaluator, the line and the
 * settings, while each has its own generator and its own range. A particle's progress is kept in
 * its flags and vectors, not in the operator.
 */
#include "operators/pop_follow_spline.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "constraints/constraint.h"
#include "core/duration.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/vector_utils.h"
#include "core/worker_threads.h"
#include "emitters/block_twister.h"
#include "forces/force_follow_spline.h"
#include "geometry/mesh_import.h"
#include "host/spline_eval.h"
#include "particles/particle_factory.h"
#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Particles of a group are cut into chunks of this many, each drawing from its own stream: a
// particle's draws follow from its index and the substep, whatever the workers.
constexpr std::int32_t kChunk = 256;

Vec3D<double> ToVec(const Vector& v) { return Vec3D<double>(v.x, v.y, v.z); }

// Maps a 32-bit draw into [0, 1): the largest draw, 2^32 - 1, still lands just below 1.
double Uniform(std::mt19937& random) { return double(random()) * 0x1p-32; }

double Distance(const Vec3D<double>& a, const Vec3D<double>& b) {
  const Vec3D<double> d = a - b;
  return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}

// Turns the flag bits of a group list entry into a particle type. The bits are tested in the order
// 2, 1, 4, so an entry with several set yields a single type: flags 3 gives type 2, flags 5 gives
// type 0, and flags 0 or 8 give type 3.
LONG TypeOfEntryFlags(LONG flags) {
  if (flags & 2) return 2;
  if (flags & 1) return 0;
  if (flags & 4) return 1;
  return 3;
}

}  // namespace

Pop_FollowSpline::Pop_FollowSpline(BaseObject* host, TolumScene* scene) : iObject(host, scene) {
  SetClassDefaults(1u << kStageOperators, kPriority);
}

Pop_FollowSpline::Pop_FollowSpline(const Pop_FollowSpline& other)
    : iObject(other),
      ports_(other.ports_),
      timeFactor_(other.timeFactor_),
      captureRadius_(other.captureRadius_),
      mode_(other.mode_),
      approachSpeed_(other.approachSpeed_),
      weight_(other.weight_),
      maxForce_(other.maxForce_),
      segmentChoice_(other.segmentChoice_),
      segment_(other.segment_),
      vertex_(other.vertex_),
      position_(other.position_),
      ownSpeed_(other.ownSpeed_),
      offset_(other.offset_),
      offsetVariation_(other.offsetVariation_),
      angle_(other.angle_),
      angleVariation_(other.angleVariation_),
      secondAngle_(other.secondAngle_),
      secondAngleVariation_(other.secondAngleVariation_),
      direction_(other.direction_),
      speedFactor_(other.speedFactor_),
      atEnd_(other.atEnd_),
      travelSpeed_(other.travelSpeed_),
      speedValue_(other.speedValue_),
      steps_(other.steps_),
      rotation_(other.rotation_),
      rotationVariation_(other.rotationVariation_),
      blend_(other.blend_),
      blendVariation_(other.blendVariation_) {
  // Each copy needs spline objects of its own, because both destructors run FreeSpline and shared
  // pointers would be freed twice.
  if (other.splineCopy_) splineCopy_ = static_cast<BaseObject*>(other.splineCopy_->GetClone(COPYFLAGS_NONE, nullptr));
  if (other.line_) line_ = static_cast<LineObject*>(other.line_->GetClone(COPYFLAGS_NONE, nullptr));
  if (other.evaluator_) evaluator_ = new SplineEvaluator(*other.evaluator_);
}

Pop_FollowSpline::~Pop_FollowSpline() { FreeSpline(); }

void Pop_FollowSpline::FreeSpline() {
  SplineEvaluator::Free(evaluator_);
  if (line_) {
    // Free takes a BaseObject pointer by reference, so the derived pointer goes through a local
    // and line_ has to be cleared by hand.
    BaseObject* op = line_;
    BaseObject::Free(op);
    line_ = nullptr;
  }
  if (splineCopy_) BaseObject::Free(splineCopy_);
  splineCopy_ = nullptr;
}

bool Pop_FollowSpline::ReadParameters(int flags) {
  SetClassDefaults(1u << kStageOperators, kPriority);
  if (!iObject::ReadParameters(flags)) return false;
  const GridSpace* domain = GetSceneSettings();
  // Factor from host units to simulation units for the radius, approach speed and offset below.
  // With k at 0.01, a radius of 50 becomes 0.5.
  const double k = domain ? domain->extentOverSize.x : 1.0;
  captureRadius_ = handle_.GetDouble(kParamCaptureRadius, 0.0) * k;
  mode_ = std::int32_t(handle_.GetLong(kParamAnchorMode, 0));
  approachSpeed_ = handle_.GetDouble(kParamApproachSpeed, 0.0) * k;
  weight_ = float(handle_.GetDouble(kParamSteeringWeight, 1.0));
  // The limit is entered as a fraction of the approach speed, so approachSpeed_ must be read
  // first: 0.25 of a speed of 2.0 gives 0.5, with k already included.
  maxForce_ = handle_.GetDouble(kParamMaxForce, 0.25) * approachSpeed_;
  segmentChoice_ = std::int32_t(handle_.GetLong(kParamSegmentChoice, 0));
  segment_ = std::int32_t(handle_.GetLong(kParamSegment, 0));
  vertex_ = std::int32_t(handle_.GetLong(kParamVertex, 0));
  position_ = handle_.GetDouble(kParamPosition, 0.0);
  ownSpeed_ = handle_.GetBool(kParamOwnSpeed, false);
  offset_ = handle_.GetDouble(kParamOffset, 0.0) * k;
  offsetVariation_ = handle_.GetDouble(kParamOffsetVariation, 0.0);
  angle_ = handle_.GetDouble(kParamAngle, 1.0);
  angleVariation_ = handle_.GetDouble(kParamAngleVariation, 1.0);
  secondAngle_ = handle_.GetDouble(kParamSecondAngle, 1.0);
  secondAngleVariation_ = handle_.GetDouble(kParamSecondAngleVariation, 0.0);
  direction_ = std::int32_t(handle_.GetLong(kParamDirection, 0));
  speedFactor_ = handle_.GetDouble(kParamSpeedFactor, 1.0);
  atEnd_ = std::int32_t(handle_.GetLong(kParamAtEnd, 0));
  travelSpeed_ = std::int32_t(handle_.GetLong(kParamTravelSpeed, 0));
  speedValue_ = handle_.GetDouble(kParamSpeedValue, 0.0);
  steps_ = std::int32_t(handle_.GetLong(kParamSteps, 1));
  rotation_ = handle_.GetDouble(kParamRotation, 0.0);
  rotationVariation_ = handle_.GetDouble(kParamRotationVariation, 0.0);
  blend_ = handle_.GetDouble(kParamBlend, 1.0);
  blendVariation_ = handle_.GetDouble(kParamBlendVariation, 0.0);
  return true;
}

bool Pop_FollowSpline::ResolveLinks(int flags) {
  if (!iObject::ResolveLinks(flags) || !scene_) return false;
  // Emptied first, so that resolving the links again does not append a second set of entries.
  ports_.groups.clear();
  ports_.types.clear();
  ports_.constraints.clear();
  InExcludeData* list = handle_.GetInExclude(kParamGroups);
  if (!list || list->GetObjectCount() < 1) return false;
  BaseDocument* doc = scene_->GetDocument();
  for (LONG i = 0; i < list->GetObjectCount(); ++i) {
    auto* group = dynamic_cast<ParticleGroup*>(FindParticleObject(scene_, list->ObjectFromIndex(doc, i)));
    const LONG type = TypeOfEntryFlags(list->GetFlags(i));
    // Groups and types grow together, so that one index addresses both. An entry that is no
    // particle group, or has no factory for its type, is skipped. If that leaves nothing, this
    // still returns true and Prepare stops at the empty list.
    if (!group || !group->GetFactoryConst(type)) continue;
    ports_.groups.push_back(group);
    ports_.types.push_back(type);
  }
  if (iBase* window = FindSettingsObject(scene_, handle_.GetObjectLink(kParamTimeWindow, doc)))
    ports_.SetPort(kPortTimeWindow, window);
  if (iBase* property = FindPropertyObject(scene_, handle_.GetObjectLink(kParamProperty, doc)))
    ports_.SetPort(kPortProperty, property);
  CollectConstraints(scene_, handle_.GetInExclude(kParamConstraints), ports_.constraints);
  return true;
}

void Pop_FollowSpline::ReleaseLinks() {
  ports_ = PopFollowSplinePortData();
  iObject::ReleaseLinks();
}

// A change of scene time, a dirty linked object or a dirty constraint makes the operator dirty
// too. Without the dirty state Prepare and Execute do nothing.
void Pop_FollowSpline::SyncDirtyState() {
  iObject::SyncDirtyState();
  if (IsDirty()) return;
  std::map<LONG, iBase*> linked;
  for (LONG port : {kPortTimeWindow, kPortProperty})
    if (void* p = ports_.GetPort(port)) linked[port] = static_cast<iBase*>(p);
  const bool timeMoved = scene_ && scene_->HasSceneState(kSceneTimeChanged);
  if (timeMoved || AnyDirtyWithExtraList(linked, ports_.constraints)) {
    MarkDirty(false);
    MarkDirtyWithExtraList(linked, ports_.constraints);
  }
}

void Pop_FollowSpline::Prepare(int flags) {
  if (!IsDirty()) return;
  // The ready state is withdrawn before the old spline goes and comes back only on the last line,
  // so an early return in between leaves Execute idle instead of working on a half-built spline.
  SetState(kStateDataReady, false);
  FreeSpline();
  timeFactor_ = 1.0;
  auto* window = dynamic_cast<Duration*>(static_cast<iBase*>(ports_.GetPort(kPortTimeWindow)));
  if (window && window->IsEnabledState()) {
    const double now = frameTime_ ? frameTime_->simulatedTime : 0.0;
    // Without a factor from the window the spline is not built at all, and the operator rests for
    // this substep.
    if (!window->Factor(now, timeFactor_)) {
      timeFactor_ = 0.0;
      return;
    }
  }
  if (ports_.groups.empty() || !scene_) return;
  BaseDocument* doc = scene_->GetDocument();
  BaseObject* link = handle_.GetObjectLink(kParamSpline, doc);
  const GridSpace* domain = GetSceneSettings();
  Matrix mg;
  SplineObject* spline =
      SplineCopyInSimulationUnits(link, doc, domain ? domain->extentOverSize : Vec3D<double>{1.0, 1.0, 1.0}, mg);
  // Stored before the checks that follow, so that FreeSpline still releases the copy when a later
  // step fails.
  splineCopy_ = spline;
  if (!spline) return;
  line_ = spline->GetLineObject(doc, 1.0, nullptr);
  if (!line_ || line_->GetPointCount() < 1) return;
  evaluator_ = SplineEvaluator::Alloc();
  // The negated comparison refuses a NaN length as well as zero.
  if (!evaluator_->Init(spline, mg.v3) || !evaluator_->Exists() || !(evaluator_->GetLength() > 0.0)) return;
  SetState(kStateDataReady, true);
}

void Pop_FollowSpline::PrepareExecute(int flags) {
  if (!HasState(kStateDataReady)) return;
  const std::int32_t threads = std::clamp<std::int32_t>(scene_ ? scene_->GetThreadCount() : 1, 1, kMaxWorkers);
  // Each group's array holds the first index of every worker in slots 0 to 63 and the end index in
  // slots 64 to 127: worker 2 reads slots 2 and 66.
  ranges_.assign(ports_.groups.size(), {});
  for (std::size_t g = 0; g < ports_.groups.size(); ++g) {
    const ParticleFactory* factory = ports_.groups[g]->GetFactoryConst(ports_.types[g]);
    // Particles a cache played this frame stay as the file holds them.
    const bool played = ports_.groups[g]->IsTypeFromCache(ports_.types[g]);
    const std::int32_t n = factory && !played ? factory->GetLiveCount(0) : 0;
    SplitChunkRuns(ranges_[g].data(), ranges_[g].data() + kMaxWorkers, n, kChunk, threads);
  }
  // The draws of a chunk are keyed by the substep, the group and the chunk, never by the worker.
  drawKey_ = KeyedSeed({std::uint64_t(scene_ ? scene_->GetRandomSeed() : 0), std::uint64_t(GetTypeId()),
                        std::uint64_t(frameTime_ ? frameTime_->frame : 0),
                        std::uint64_t(frameTime_ ? frameTime_->substepNumber : 1)});
  // Default states are enough here, since Execute seeds a generator before the first particle of
  // its range.
  random_.assign(std::size_t(threads), std::mt19937());
  PrepareConstraints(ports_.constraints, this);
}

// The draw can only shrink the angle: value 1.0 with variation 0.5 gives a result in (0.5, 1.0].
// Without variation nothing is taken from the stream. Only negative results are wrapped: -7 leaves
// 0.717 after fmod and becomes 5.566, while a positive angle above a full turn passes unchanged.
double Pop_FollowSpline::RandomAngle(double value, double variation, std::mt19937& random) {
  double a = variation == 0.0 ? value : value - value * Uniform(random) * variation;
  if (a < 0.0) {
    a = kTwoPi - std::fmod(-a, kTwoPi);
    // A whole number of negative turns leaves 0 after fmod and would give 2 pi itself, which is
    // outside the half-open range.
    if (a >= kTwoPi) a = 0.0;
  }
  return a;
}

Vec3D<double> Pop_FollowSpline::OffsetFromSpline(const Matrix& frame, double a, double b, double radius) {
  const Vec3D<double> origin = ToVec(frame.off);
  if (!(radius > 0.0)) return origin;
  const Vec3D<double> x = ToVec(frame.v1), y = ToVec(frame.v2), z = ToVec(frame.v3);
  // About the third axis, then about the turned second axis.
  const Vec3D<double> x1 = x * std::cos(a) + y * std::sin(a);
  // For identity axes at (1, 2, 3) and radius 2, a quarter turn in a alone gives (1, 4, 3), and a
  // quarter turn in b alone gives (1, 2, 1), as the first axis tips towards minus the third.
  const Vec3D<double> x2 = x1 * std::cos(b) - z * std::sin(b);
  return origin + x2 * radius;
}

// Gives the anchor as a segment and an offset within it. If nothing qualifies, found stays false
// and Move leaves the particle alone until the next substep.
Pop_FollowSpline::Anchor Pop_FollowSpline::FindAnchor(const Vec3D<double>& position, std::int32_t index,
                                                      std::mt19937& random) const {
  Anchor best;
  if (!evaluator_ || !line_) return best;
  const std::vector<LineSegmentRun> runs = LineSegmentRuns(line_);
  const LineEntry* table = line_->GetLineR();
  const std::int32_t n = std::int32_t(runs.size());
  if (n < 1 || !table) return best;
  Vector p;
  if (mode_ == kNearestPoint || mode_ == kNearestVertex) {
    // Starting from the capture radius makes it the search limit. A candidate must be strictly
    // closer, so a radius of 0 captures nothing, and of two equal distances the earlier one wins.
    double nearest = captureRadius_;
    for (std::int32_t s = 0; s < n; ++s) {
      const LineSegmentRun& run = runs[std::size_t(s)];
      // A run of one point has no chord to project on, so it is tested as a vertex in both modes.
      if (mode_ == kNearestVertex || run.count == 1) {
        for (std::int32_t k = run.first; k < run.first + run.count; ++k) {
          if (!evaluator_->GetPosition(table[k].t, s, p)) continue;
          const double d = Distance(ToVec(p), position);
          if (d < nearest) {
            nearest = d;
            best = Anchor{true, table[k].t, s};
          }
        }
        continue;
      }
      for (std::int32_t k = run.first; k + 1 < run.first + run.count; ++k) {
        Vector b, a;
        if (!evaluator_->GetPosition(table[k].t, s, b) || !evaluator_->GetPosition(table[k + 1].t, s, a)) continue;
        const Vec3D<double> B = ToVec(b), D = ToVec(a) - B, r = position - B;
        const double dd = D.x * D.x + D.y * D.y + D.z * D.z;
        // Projects the particle on the chord and clamps the foot to its ends; a chord of zero
        // length falls back to its first point. For a chord from (0, 0, 0) to (4, 0, 0) and a
        // particle at (1, 0.5, 0), u is 4 / 16 = 0.25 and the distance 0.5.
        const double u = std::clamp(dd > 0.0 ? (r.x * D.x + r.y * D.y + r.z * D.z) / dd : 0.0, 0.0, 1.0);
        const double d = Distance(B + D * u, position);
        if (d < nearest) {
          nearest = d;
          best = Anchor{true, table[k].t + u * (table[k + 1].t - table[k].t), s};
        }
      }
    }
    return best;
  }
  // Choice 0 draws a segment, choice 1 deals them out by particle index (index 5 of 3 segments
  // gives 2), and other values use the one-based parameter, capped at the last segment. A
  // parameter of 0 gives -1, which the caller has to reject.
  const auto chosen = [&]() -> std::int32_t {
    if (segmentChoice_ == 0) return std::min(std::int32_t(Uniform(random) * n), n - 1);
    if (segmentChoice_ == 1) return index % n;
    return std::min(segment_ - 1, n - 1);
  };
  if (mode_ == kVertex) {
    const std::int32_t s = chosen();
    if (s < 0 || s >= n || vertex_ < 0 || vertex_ >= runs[std::size_t(s)].count) return best;
    return Anchor{true, table[runs[std::size_t(s)].first + vertex_].t, s};
  }
  if (mode_ == kPosition) {
    // With choice 0 the position counts along the whole spline and is split into a segment and a
    // local offset, without a draw. With the other choices it already is an offset within one
    // segment.
    if (segmentChoice_ == 0) {
      Real offset = 0.0;
      LONG segment = 0;
      if (!evaluator_->SplineToSegment(position_, offset, segment)) return best;
      return Anchor{true, offset, std::int32_t(segment)};
    }
    const std::int32_t s = segmentChoice_ == 1 ? index % n : std::min(segment_ - 1, n - 1);
    if (s < 0 || s >= n) return best;
    return Anchor{true, position_, s};
  }
  if (mode_ == kRandomPosition) {
    Real offset = 0.0;
    LONG segment = 0;
    if (!evaluator_->SplineToSegment(Uniform(random), offset, segment)) return best;
    return Anchor{true, offset, std::int32_t(segment)};
  }
  return best;
}

// Takes one particle through one substep, falling through from capture to approach to travel. A
// particle that starts on its anchor passes all three in a single call.
void Pop_FollowSpline::Move(TolumParticle* p, std::int32_t index, std::mt19937& random, double dt, double cell) const {
  Matrix frame;
  if (!(p->flags & (kFlagCaptured | kFlagTravelling))) {
    const Anchor anchor = FindAnchor(p->position, index, random);
    if (!anchor.found || !evaluator_->GetFrame(anchor.offset, anchor.segment, frame)) return;
    // The order of the three draws is part of the result: each takes its numbers from the chunk's
    // stream in turn, so swapping them would change every randomised scene.
    const double r = ApplyRandomVariation(offset_, offsetVariation_, random);
    const double b = RandomAngle(secondAngle_, secondAngleVariation_, random);
    const double a = RandomAngle(angle_, angleVariation_, random);
    p->flags |= kFlagCaptured;
    p->SetVector(OffsetFromSpline(frame, a, b, r), kAnchorVector);
    // The added 0.1 keeps the later cast to an integer on the right segment even if the stored
    // number comes back slightly low: 2.1 yields 2. The third part holds the speed at capture
    // until arrival, when the travel speed replaces it.
    p->SetVector(Vec3D<double>{anchor.offset, anchor.segment + 0.1, Length(p->velocity)}, kSplineVector);
    p->SetVector(Vec3D<double>{a, b, r}, kOffsetVector);
  }
  Vec3D<double> spline{-1.0, -1.0, -1.0}, angles;
  p->GetVector(spline, Vec3D<double>{-1.0, -1.0, -1.0}, kSplineVector);
  p->GetVector(angles, Vec3D<double>{}, kOffsetVector);
  if (!(p->flags & kFlagTravelling)) {
    Vec3D<double> anchor;
    p->GetVector(anchor, p->position, kAnchorVector);
    // Within a tenth of a cell the particle counts as arrived. Until then only its velocity is
    // steered here, and its position is not touched.
    if (Distance(anchor, p->position) >= 0.1 * cell) {
      Vec3D<double> desired = anchor - p->position;
      const double speed = ownSpeed_ ? spline.z : approachSpeed_;
      p->velocity += SteeringForce(p->velocity, desired, 0, float(weight_), speed, maxForce_) * dt;
      return;
    }
    p->flags = std::uint16_t((p->flags & ~kFlagCaptured) | kFlagTravelling);
    // The travel speed is fixed once, on arrival. Choice 0 divides by dt because the step below
    // multiplies by dt twice: a speed of 1.5 at dt 0.04 is stored as 37.5, and 0.04 x 0.04 x 37.5
    // gives back 0.06, the distance of one substep.
    if (travelSpeed_ == 0)
      spline.z = dt > 0.0 ? Length(p->velocity) / dt : 0.0;
    else if (travelSpeed_ == 1)
      spline.z = speedValue_;
    else
      spline.z = steps_ != 0 ? 1.0 / steps_ : 0.0;
    p->SetVector(spline, kSplineVector);
    Vec3D<double> old;
    if (!p->GetVectorIfPresent(ParticlePropertyId::OldPosition, old))
      p->SetVector(anchor, ParticlePropertyId::OldPosition);
  }
  const std::int32_t segment = std::int32_t(spline.y);
  double t = spline.x;
  // Fixed steps cover an equal share of the offset range whatever the segment's length. Otherwise
  // a distance is converted, with a floor of 0.001 so that a particle that arrived at rest still
  // moves on.
  double step = travelSpeed_ == 2 ? (steps_ != 0 ? 1.0 / steps_ : 0.0)
                                  : std::max(evaluator_->DistanceToOffset(dt * dt * spline.z, segment), 0.001);
  bool ended = false;
  // Any other direction leaves t where it is, while the rotation and the offset below still apply.
  if (direction_ == 0 || direction_ == 1) {
    const bool forward = direction_ == 0;
    t += forward ? step * speedFactor_ : -step * speedFactor_;
    if (atEnd_ == 1) {
      if (forward && t >= 1.0) t = std::fmod(t, 1.0);
      if (!forward && t < 0.0) {
        // Going backwards, -0.25 wraps to 0.75. A whole number such as -1.0 would give 1.0 and is
        // set to 0 instead.
        t = 1.0 - std::fmod(-t, 1.0);
        if (t >= 1.0) t = 0.0;
      }
    } else if ((forward && t >= 1.0) || (!forward && t <= 0.0)) {
      ended = true;
      // The captured flag was cleared on arrival, so both are now clear: unless the finished flag
      // is set, the next substep looks for an anchor again.
      p->flags = std::uint16_t(p->flags & ~kFlagTravelling);
      if (atEnd_ == 2) p->flags |= kFlagFinished;
      t = std::clamp(t, 0.0, 1.0);
    }
  }
  spline.x = t;
  p->SetVector(spline, kSplineVector);
  if (!evaluator_->GetFrame(t, segment, frame)) return;
  if (rotation_ != 0.0) {
    // The turn adds up in the stored first angle, which makes the particle wind around the spline
    // from substep to substep.
    angles.x += ApplyRandomVariation(rotation_, rotationVariation_, random);
    if (angles.x < 0.0) angles.x += kTwoPi;
    p->SetVector(angles, kOffsetVector);
  }
  Vec3D<double> q = OffsetFromSpline(frame, angles.x, angles.y, angles.z);
  // A blend below 1 covers only that share of the way to the computed place: 0.5 stops halfway.
  if (blend_ < 1.0 || blendVariation_ > 0.0) q = p->position + (q - p->position) * ApplyRandomVariation(blend_, blendVariation_, random);
  if (ended) {
    const Vec3D<double> tangent = ToVec(frame.v3) * (dt * spline.z);
    p->velocity = direction_ == 1 ? tangent * -1.0 : tangent;
  } else {
    Vec3D<double> old;
    p->GetVector(old, p->position, ParticlePropertyId::OldPosition);
    p->velocity = q - old;
  }
  p->position = q;
}

void Pop_FollowSpline::Execute(EvaluationThreadData& data) {
  if (!IsDirty() || !HasState(kStateDataReady)) return;
  const LONG t = data.threadIndex;
  // The ranges must stem from a PrepareExecute call for the same number of groups, otherwise the
  // loop would index past them.
  if (t < 0 || t >= kMaxWorkers || std::size_t(t) >= random_.size() || ranges_.size() != ports_.groups.size()) return;
  const double dt = frameTime_ ? frameTime_->step : 0.0;
  const GridSpace* domain = GetSceneSettings();
  const double cell = domain ? double(domain->cellSize) : 0.0;
  std::mt19937& random = random_[std::size_t(t)];
  for (std::size_t g = 0; g < ports_.groups.size(); ++g) {
    ParticleFactory* factory = ports_.groups[g]->GetFactory(ports_.types[g]);
    if (!factory) continue;
    const std::int32_t begin = std::max(ranges_[g][std::size_t(t)], 0);
    // The live count is read again, so a range split from an earlier count cannot run past the
    // particles.
    const std::int32_t end = std::min(ranges_[g][std::size_t(kMaxWorkers + t)], factory->GetLiveCount(0));
    for (std::int32_t i = begin; i < end; ++i) {
      // Ties the stream to the chunk: particle 300 belongs to chunk 1 whichever worker holds it.
      // This needs ranges that start on chunk boundaries; a range starting inside a chunk would
      // begin that chunk's stream afresh partway through.
      if (i == begin || i % kChunk == 0)
        random.seed(KeyedSeed({drawKey_, std::uint64_t(g), std::uint64_t(i / kChunk)}));
      TolumParticle* p = factory->GetParticle(i);
      if (!p || (p->flags & kFlagFinished)) continue;
      double w = timeFactor_;
      if (!ports_.constraints.empty() && !EvaluateParticleConstraints(this, ports_.constraints, p->position, w, t, p))
        continue;
      // The weight acts as a switch. Move receives no weight, so 0.3 and 1.0 move the particle
      // alike.
      if (w == 0.0) continue;
      Move(p, i, random, dt, cell);
    }
  }
}

void Pop_FollowSpline::Finish() {
  FreeSpline();
  ranges_.clear();
  FinishConstraints(ports_.constraints);
  // With the state lowered, an Execute without a new Prepare returns before it reaches the freed
  // spline.
  SetState(kStateDataReady, false);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
