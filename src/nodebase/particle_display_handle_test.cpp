// The display-radius handle shared by the particle forces and the per-particle constraints.
#include "nodebase/particle_display_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/base_object.h"

namespace {

// Holds one object for the length of a scope and frees it at the end. The display parameters are
// unset until Set is called.
struct Op {
  Op() { op = BaseObject::Alloc(Onull); }
  ~Op() { BaseObject::Free(op); }
  void Set(Bool display, Bool field) {
    op->GetDataInstance()->SetBool(PARTICLEDISPLAY_ON, display);
    op->GetDataInstance()->SetBool(PARTICLEDISPLAY_FIELD, field);
    // Three different components, so a write that reaches y or z shows in the comparison.
    op->GetDataInstance()->SetVector(PARTICLEDISPLAY_SIZE, Vector(25, 7, 9));
  }
  Vector Size() const { return op->GetDataInstance()->GetVector(PARTICLEDISPLAY_SIZE); }
  BaseObject* op = nullptr;
};

TEST(ParticleDisplayHandle, OnlyWhileDisplayAndFieldAreOn) {
  for (const auto& [display, field] : {std::pair{FALSE, FALSE}, {TRUE, FALSE}, {FALSE, TRUE}, {TRUE, TRUE}}) {
    Op o;
    o.Set(display, field);
    const bool on = display && field;
    EXPECT_EQ(ParticleDisplayHandleCount(o.op), on ? 1 : 0);
    HandleInfo h;
    // A marker no handle would give, since y and z of a real one are 0; finding it again proves
    // the call wrote nothing.
    h.position = Vector(-1, -1, -1);
    GetParticleDisplayHandle(o.op, 0, h);
    EXPECT_EQ(h.position, on ? Vector(25, 0, 0) : Vector(-1, -1, -1));
    if (on) {
      EXPECT_EQ(h.direction, Vector(1, 0, 0));
    }
    SetParticleDisplayHandle(o.op, 0, Vector(40, 3, 3));
    // The dragged y and z of 3 are dropped: (25, 7, 9) becomes (40, 7, 9).
    EXPECT_EQ(o.Size(), on ? Vector(40, 7, 9) : Vector(25, 7, 9));
  }
  EXPECT_EQ(ParticleDisplayHandleCount(nullptr), 0);
}

TEST(ParticleDisplayHandle, DragsStayWithinZeroAndTheLimit) {
  // Below the range, inside it, above it, and no number at all.
  const struct {
    double x, size;
  } cases[] = {{-4, 0}, {12.5, 12.5}, {1e30, 1e20}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& c : cases) {
    Op o;
    o.Set(TRUE, TRUE);
    SetParticleDisplayHandle(o.op, 0, Vector(c.x, 90, 90));
    EXPECT_EQ(o.Size(), Vector(c.size, 7, 9)) << c.x;
    SetParticleDisplayHandle(o.op, 1, Vector(3, 3, 3));  // one handle only
    HandleInfo h;
    h.position = Vector(-1, -1, -1);
    GetParticleDisplayHandle(o.op, 1, h);
    EXPECT_EQ(h.position, Vector(-1, -1, -1));
    // The drag of index 1 to x = 3 must leave the size that index 0 set.
    EXPECT_EQ(o.Size(), Vector(c.size, 7, 9));
  }
}

}  // namespace
