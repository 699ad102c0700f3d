/*
 * Moves the particles of a document's emitters from one document time to the next.
 * StepParticleEmitters gathers the active emitters and modifiers, then ParticleAccess::Step
 * expires, births, deflects and moves the particles of one emitter. The state lives in a
 * ParticleTag on the emitter, so each step builds on the one before. GetParticleDetails reads the
 * result of the latest step.
 */
#include "host/particles.h"

#include <algorithm>
#include <cmath>

#include "../doc/node_access.h"
#include "host/base_document.h"
#include "host/node_data.h"

namespace {

class EmitterData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(PARTICLEOBJECT_RATE, 30.0);
    bc->SetReal(PARTICLEOBJECT_SPEED, 100.0);
    bc->SetReal(PARTICLEOBJECT_LIFETIME, 10.0);
    bc->SetReal(PARTICLEOBJECT_SIZEX, 100.0);
    bc->SetReal(PARTICLEOBJECT_SIZEY, 100.0);
    bc->SetLong(PARTICLEOBJECT_SEED, 0);
    return TRUE;
  }
};

// A point of [0, 1)^2 for a birth number: a hash, so that neighbours in time spread out.
void BirthPlace(LLONG birth, LONG seed, Real& u, Real& w) {
  // The seed goes through an unsigned 32-bit cast, so a negative one does not spill ones over the
  // upper half. Equal birth and seed give an equal place, so a replay repeats itself.
  ULLONG h = ULLONG(birth) * 0x9E3779B97F4A7C15ull ^ (ULLONG(std::uint32_t(seed)) << 32);
  auto next = [&h]() {
    h += 0x9E3779B97F4A7C15ull;
    ULLONG z = h;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return Real((z ^ (z >> 31)) >> 11) * 0x1.0p-53;
  };
  u = next();
  w = next();
}

// Objects of the document, depth first.
template <class F>
void ForEachObject(BaseDocument* doc, F f) {
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    f(op);
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    // The climb leaves op null once the last root's subtree is done, which ends the loop.
    if (op) op = op->GetNext();
  }
}

Real Param(const BaseObject* op, LONG id, Real fallback) {
  const Real v = op->GetDataInstance()->GetReal(id, fallback);
  // NaN and infinity become 0.0, not the fallback: a broken rate then means no births and a broken
  // lifetime no expiry.
  return std::isfinite(v) ? v : 0.0;
}

}  // namespace

namespace hostimpl {

NodeData* AllocEmitterData() { return new EmitterData(); }

struct ParticleAccess {
  static const ParticleDetail* Details(BaseObject* emitter, BaseDocument* doc, LONG* count);
  static void Step(BaseObject* emitter, ParticleTag* tag, BaseDocument* doc, const std::vector<BaseObject*>& modifiers) {
    const Real now = (doc->GetTime() - doc->GetMinTime()).Get();
    // The first call and any jump back in time only empty the tag and note the time; particles
    // appear from the next later step on.
    if (!tag->started_ || now < tag->time_) {
      tag->particles_.clear();
      tag->details_.clear();
      tag->births_ = 0;
      tag->started_ = TRUE;
      tag->time_ = now;
      return;
    }
    if (now == tag->time_) return;
    const Real before = tag->time_, diff = now - before;
    tag->time_ = now;
    std::vector<Particle>& ps = tag->particles_;

    const Real lifetime = Param(emitter, PARTICLEOBJECT_LIFETIME, 10.0);
    if (lifetime > 0.0)
      std::erase_if(ps, [&](const Particle& p) { return now - p.t >= lifetime; });

    const Real rate = Param(emitter, PARTICLEOBJECT_RATE, 30.0);
    if (rate > 0.0) {
      // Births are counted from the start of time, not per step, so no fractions are lost: rate 30
      // at 0.5 s makes 15 due, and with 14 already born one is added. The 9e15 limit keeps the
      // cast to LLONG in range.
      const Real due = std::floor(std::min(rate * now, 9e15));
      LLONG births = LLONG(due) - tag->births_;
      births = std::clamp<LLONG>(births, 0, std::min<LLONG>(PARTICLES_MAX_BIRTHS_PER_STEP,
                                                           PARTICLES_MAX_COUNT - LLONG(ps.size())));
      const Matrix mg = emitter->GetMg();
      const Real speed = Param(emitter, PARTICLEOBJECT_SPEED, 100.0);
      const Real sx = Param(emitter, PARTICLEOBJECT_SIZEX, 100.0), sy = Param(emitter, PARTICLEOBJECT_SIZEY, 100.0);
      const LONG seed = emitter->GetDataInstance()->GetLong(PARTICLEOBJECT_SEED, 0);
      // A zero-length axis cannot be normalised, so such an emitter shoots along world Z.
      const Vector dir = mg.v3.GetSquaredLength() > 0.0 ? mg.v3.GetNormalized() : Vector(0.0, 0.0, 1.0);
      for (LLONG k = 0; k < births; ++k) {
        const LLONG n = tag->births_++;
        Real u = 0.0, w = 0.0;
        BirthPlace(n, seed, u, w);
        Particle p;
        p.off = mg * Vector((u - 0.5) * sx, (w - 0.5) * sy, 0.0);
        p.v = dir * speed;
        // The moment this birth fell due: number 14 at rate 30 gives 15 / 30 = 0.5 s.
        p.t = Real(n + 1) / rate;
        p.bits = PARTICLEFLAGS_VISIBLE | PARTICLEFLAGS_ALIVE;
        p.id = LONG(n & 0x7fffffff);
        ps.push_back(p);
      }
      // Births the caps left out are not made up later.
      tag->births_ = std::max<LLONG>(tag->births_, LLONG(due));
    }

    const LONG count = LONG(ps.size());
    std::vector<BaseParticle> ss(ps.size());
    for (BaseObject* m : modifiers) {
      // Cleared for each modifier, so that one's sums do not leak into the next, which does see
      // the velocities the previous one left.
      std::fill(ss.begin(), ss.end(), BaseParticle{});
      static_cast<ObjectData*>(m->GetNodeData())->ModifyParticles(m, ps.data(), ss.data(), count, diff);
      // A modifier adds up velocities and counts them, and the mean replaces the old one: a sum of
      // 60 from two entries gives 30. A count of 0 leaves the particle alone.
      for (LONG i = 0; i < count; ++i)
        if (ss[size_t(i)].count > 0) ps[size_t(i)].v = ss[size_t(i)].v / Real(ss[size_t(i)].count);
    }
    for (Particle& p : ps) p.off += p.v * diff;
    tag->details_.assign(ps.size(), ParticleDetail{std::max(lifetime, 0.0), now});
    tag->SetDirty(DIRTYFLAGS_DATA);
  }
};

// Both lists are complete before any emitter steps, so a modifier also acts on emitters that stand
// before it in the tree.
void StepParticleEmitters(BaseDocument* doc, BaseThread*) {
  std::vector<BaseObject*> emitters, modifiers;
  ForEachObject(doc, [&](BaseObject* op) {
    if (!op->GetDeformMode()) return;
    if (op->GetType() == Oparticle) emitters.push_back(op);
    else if ((op->GetInfo() & OBJECT_PARTICLEMODIFIER) && dynamic_cast<ObjectData*>(op->GetNodeData()))
      modifiers.push_back(op);
  });
  for (BaseObject* e : emitters) {
    auto* tag = dynamic_cast<ParticleTag*>(e->GetTag(Tparticle));
    if (!tag) tag = dynamic_cast<ParticleTag*>(e->MakeTag(Tparticle));
    if (tag) ParticleAccess::Step(e, tag, doc, modifiers);
  }
}

const ParticleDetail* ParticleAccess::Details(BaseObject* emitter, BaseDocument* doc, LONG* count) {
  if (count) *count = 0;
  if (!emitter || emitter->GetType() != Oparticle || !doc || emitter->GetDocument() != doc) return nullptr;
  auto* tag = dynamic_cast<ParticleTag*>(emitter->GetTag(Tparticle));
  if (!tag || !tag->started_) return nullptr;
  if (count) *count = LONG(std::min(tag->details_.size(), tag->particles_.size()));
  // Points into the tag's vector, so it is good only until the next step or copy changes that
  // vector.
  return tag->details_.data();
}

}  // namespace hostimpl

// Carries time and birth count along with the particles, so the copy goes on from the same moment
// instead of starting over. The cast needs dest to be a ParticleTag.
void ParticleTag::CopyHostData(BaseList2D* dest, LONG flags, AliasTrans* trans) const {
  BaseTag::CopyHostData(dest, flags, trans);
  auto* d = static_cast<ParticleTag*>(dest);
  d->particles_ = particles_;
  d->details_ = details_;
  d->started_ = started_;
  d->time_ = time_;
  d->births_ = births_;
}

const ParticleDetail* GetParticleDetails(BaseObject* emitter, BaseDocument* doc, LONG* count) {
  return hostimpl::ParticleAccess::Details(emitter, doc, count);
}

Bool CallModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, LONG pcnt, Real diff) {
  auto* data = op ? dynamic_cast<ObjectData*>(op->GetNodeData()) : nullptr;
  if (!data) return FALSE;
  data->ModifyParticles(op, pp, ss, pcnt, diff);
  return TRUE;
}
