/*
 * Pins down how TolumParticle stores and looks up its properties. Scalars, vectors and states live
 * in separate containers keyed by id, and the tests probe the edges of the id ranges: below 25,
 * from 25, from 50, and from 75, where entries are also told apart by owner. Velocity and
 * position, ids 37 and 40, are fields of the particle that the property calls read and write
 * without creating entries. Particles start from one fixed position and velocity, and the owner
 * tests add a document with three nodes.
 */
#include "particles/particle_properties.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hostkit/doc_fixture.h"
#include "particles/tolum_particle.h"

namespace {

using QUARN_GLOBAL::Vec3D;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyId;
using QUARN_GLOBAL::QUARN_TOLUM::ParticlePropertyPopupEntries;
using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;
using V = Vec3D<double>;

const V kPos(1, 2, 3);
const V kVel(4, 5, 6);
// Differs from the other constants, so a returned default cannot be mistaken for a stored value or
// a field.
const V kDef(-7, -7, -7);
const V kOne(1, 1, 1);

TolumParticle Particle() { return TolumParticle(kPos, kVel); }

TEST(ParticleProperties, WithoutVectorEntriesNothingIsSetButVelocityAndPositionStillRead) {
  // The list spans vector ids, both field ids, a state id and an owner-range id. Ids 37 and 40
  // fail here too: with no vector entry at all, the conditional calls leave the fields alone.
  for (std::int32_t id : {25, 30, 37, 40, 45, 55, 80}) {
    SCOPED_TRACE(id);
    TolumParticle p = Particle();
    EXPECT_FALSE(p.SetVectorIfPresent(kOne, id));
    EXPECT_FALSE(p.AddVector(kOne, id));
    EXPECT_EQ(p.position, kPos);
    EXPECT_EQ(p.velocity, kVel);
    EXPECT_TRUE(p.GetVectors().empty());
  }
  TolumParticle p = Particle();
  V out;
  // Reads differ from conditional writes: velocity and position come from the fields even with no
  // entries, while Color, having neither, yields the passed default.
  EXPECT_EQ(p.GetVector(out, kDef, ParticlePropertyId::Velocity), kVel);
  EXPECT_EQ(p.GetVector(out, kDef, ParticlePropertyId::Position), kPos);
  EXPECT_EQ(p.GetVector(out, kDef, ParticlePropertyId::Color), kDef);
  EXPECT_TRUE(p.GetVectorIfPresent(ParticlePropertyId::Velocity, out));
  EXPECT_EQ(out, kVel);
  EXPECT_TRUE(p.GetVectorIfPresent(ParticlePropertyId::Position, out));
  EXPECT_EQ(out, kPos);
  EXPECT_FALSE(p.GetVectorIfPresent(ParticlePropertyId::Color, out));
}

TEST(ParticleProperties, WithAVectorEntryIds37And40MoveTheParticleWithoutEntries) {
  TolumParticle p = Particle();
  // An assertion rather than an expectation, since everything below depends on a vector entry
  // existing. An unrelated Color entry is enough to let the position and velocity writes through.
  ASSERT_TRUE(p.SetVector(kOne, ParticlePropertyId::Color));
  EXPECT_TRUE(p.SetVectorIfPresent(V(9, 9, 9), ParticlePropertyId::Position));
  EXPECT_TRUE(p.SetVectorIfPresent(V(8, 8, 8), ParticlePropertyId::Velocity));
  EXPECT_EQ(p.position, V(9, 9, 9));
  EXPECT_EQ(p.velocity, V(8, 8, 8));
  EXPECT_TRUE(p.AddVector(kOne, ParticlePropertyId::Position));
  EXPECT_EQ(p.position, V(10, 10, 10));
  EXPECT_TRUE(p.AddVector(kOne, ParticlePropertyId::Color));
  V out;
  EXPECT_EQ(p.GetVector(out, kDef, ParticlePropertyId::Color), V(2, 2, 2));
  EXPECT_EQ(p.GetVectors().size(), 1u);
  EXPECT_FALSE(p.AddVector(kOne, ParticlePropertyId::Normal));  // absent
  EXPECT_FALSE(p.AddVector(kOne, 12));                          // not a vector id
}

TEST(ParticleProperties, SetVectorByIdRange) {
  TolumParticle p = Particle();
  // 24 is the last id below the vector range, and a refused call must leave no entry behind.
  EXPECT_FALSE(p.SetVector(kOne, 24));
  EXPECT_TRUE(p.GetVectors().empty());
  EXPECT_TRUE(p.SetVector(kOne, 55));  // lands in the vector entries...
  EXPECT_EQ(p.GetVectors().count(55), 1u);
  EXPECT_FALSE(p.HasProperty(55));  // ...which HasProperty does not consult for state ids
  EXPECT_TRUE(p.SetVector(V(2, 2, 2), 55));
  EXPECT_EQ(p.GetVectors().count(55), 1u);  // still one entry for an id below 75
  EXPECT_TRUE(p.SetVector(kOne, ParticlePropertyId::Velocity));
  EXPECT_EQ(p.velocity, kOne);
  EXPECT_EQ(p.GetVectors().count(ParticlePropertyId::Velocity), 0u);
}

TEST(ParticleProperties, ScalarAndVectorOfOneIdCoexist) {
  TolumParticle p = Particle();
  EXPECT_TRUE(p.SetScalar(3.0, ParticlePropertyId::BallisticForce));
  EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::BallisticForce), 3.0);
  // HasProperty looks for a vector under this id, so the scalar just read back does not count; the
  // vector set next does.
  EXPECT_FALSE(p.HasProperty(ParticlePropertyId::BallisticForce));
  EXPECT_TRUE(p.SetVector(kOne, ParticlePropertyId::BallisticForce));
  EXPECT_TRUE(p.HasProperty(ParticlePropertyId::BallisticForce));
  EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::BallisticForce), 3.0);
}

TEST(ParticleProperties, StatesOnlyFromId50) {
  struct Case {
    std::int32_t id;
    bool settable;
  };
  for (const Case c : {Case{0, false}, Case{25, false}, Case{49, false}, Case{50, true}, Case{74, true}, Case{80, true}}) {
    SCOPED_TRACE(c.id);
    TolumParticle p = Particle();
    EXPECT_EQ(p.SetState(true, c.id), c.settable);
    // The default is false and the stored value true, so the result equals c.settable whether the
    // entry was stored or refused.
    EXPECT_EQ(p.GetState(false, c.id), c.settable);
    bool out = false;
    EXPECT_EQ(p.GetStateIfPresent(c.id, out), c.settable);
    // The result reports whether an entry was there, not the value written: storing false still
    // returns true for a settable id.
    EXPECT_EQ(p.SetStateIfPresent(false, c.id), c.settable);
  }
}

TEST(ParticleProperties, ScalarOperations) {
  TolumParticle p = Particle();
  EXPECT_EQ(p.GetScalar(-1.0, ParticlePropertyId::Radius), -1.0);  // empty container
  EXPECT_FALSE(p.SetScalarIfPresent(1.0, ParticlePropertyId::Radius));
  EXPECT_FALSE(p.SetOrAddScalar(ParticlePropertyId::Radius, 1.0, false));
  EXPECT_TRUE(p.SetScalar(0.5, ParticlePropertyId::Radius));
  EXPECT_TRUE(p.SetScalar(0.25, ParticlePropertyId::Radius));
  EXPECT_EQ(p.GetScalars().count(ParticlePropertyId::Radius), 1u);
  EXPECT_TRUE(p.SetOrAddScalar(ParticlePropertyId::Radius, 1.0, true));
  // The true flag adds: 0.25 + 1.0 = 1.25. The earlier call with false had no entry to work on and
  // failed.
  EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Radius), 1.25);
  EXPECT_TRUE(p.SetScalarByValue(2.0, ParticlePropertyId::Radius));
  EXPECT_FALSE(p.SetScalarByValue(2.0, ParticlePropertyId::Age));
  EXPECT_TRUE(p.SetScalar(7.0, 60));  // the scalar container takes every id below 75
  EXPECT_EQ(p.GetScalar(0.0, 60), 7.0);
}

TEST(ParticleProperties, RemovalNeverTouchesVelocityOrPosition) {
  TolumParticle p = Particle();
  // Scalar and vector share id 30 so that the order in which RemoveProperty visits the containers
  // can be seen.
  p.SetScalar(1.0, 30);
  p.SetVector(kOne, 30);
  p.SetState(true, 60);
  p.RemoveProperty(ParticlePropertyId::Velocity);
  p.RemoveProperty(ParticlePropertyId::Position);
  EXPECT_TRUE(p.HasProperty(ParticlePropertyId::Velocity));
  EXPECT_EQ(p.velocity, kVel);
  p.RemoveProperty(30);  // the scalar goes first
  EXPECT_TRUE(p.GetScalars().empty());
  EXPECT_EQ(p.GetVectors().size(), 1u);
  p.RemoveProperty(30);
  EXPECT_TRUE(p.GetVectors().empty());
  p.RemoveProperty(60);
  // Position and velocity do not count as properties here, although HasProperty reports them.
  EXPECT_TRUE(p.HasNoProperties());
}

class CustomProperties : public ::testing::Test {
 protected:
  // Must stay ahead of the nodes: members are initialised in declaration order, and the node
  // initialisers call doc.Add.
  hostkit::DocFixture doc;
  BaseObject* a = doc.Add(Onull, "node A");
  BaseObject* b = doc.Add(Onull, "node B");
  BaseObject* c = doc.Add(Onull, "node C");
};

TEST_F(CustomProperties, OwnersShareAnIdAndAreToldApart) {
  TolumParticle p = Particle();
  p.SetScalar(1.0, 75, a);
  p.SetScalar(2.0, 75, b);
  EXPECT_EQ(p.GetScalars().count(75), 2u);
  EXPECT_EQ(p.GetScalar(0.0, 75, b), 2.0);
  EXPECT_EQ(p.GetScalar(0.0, 75, a), 1.0);
  EXPECT_EQ(p.GetScalar(0.0, 75), 1.0);  // no owner: the one inserted first
  EXPECT_EQ(p.GetScalar(-1.0, 75, c), -1.0);
  EXPECT_TRUE(p.HasProperty(75, a));
  EXPECT_FALSE(p.HasProperty(75, c));
  EXPECT_EQ(p.GetScalars().find(75)->second.GetOwnerName(), String("node A"));

  EXPECT_TRUE(p.AddCustomScalar(75, 0.5, b, true));
  // The addition finds B's entry: 2.0 + 0.5 = 2.5. C has none, so the same call for C fails
  // instead of creating one.
  EXPECT_EQ(p.GetScalar(0.0, 75, b), 2.5);
  EXPECT_FALSE(p.AddCustomScalar(75, 0.5, c, true));
  p.SetScalar(3.0, 75, c);  // nothing of C's yet: a third entry, after the others
  EXPECT_EQ(p.GetScalars().count(75), 3u);
  EXPECT_EQ(p.GetScalar(0.0, 75), 1.0);

  // Naming an owner removes that owner's entry; omitting it, as below, clears the entries of A and
  // C in one call.
  p.RemoveProperty(75, b);
  EXPECT_EQ(p.GetScalars().count(75), 2u);
  EXPECT_FALSE(p.HasProperty(75, b));
  p.RemoveProperty(75);
  EXPECT_TRUE(p.GetScalars().empty());
}

TEST_F(CustomProperties, AnotherIdIsNeverAMatch) {
  TolumParticle p = Particle();
  // Id 90 sorts after 80, so a search that stops at the first id not below 80 would land here and
  // return 9.0 unless it also compares the id.
  p.SetScalar(9.0, 90);
  double out = -1.0;
  EXPECT_EQ(p.GetScalar(-1.0, 80), -1.0);
  EXPECT_FALSE(p.GetCustomScalar(80, out));
  EXPECT_FALSE(p.SetScalarIfPresent(1.0, 80));
  EXPECT_TRUE(p.SetScalar(1.0, 80));
  EXPECT_EQ(p.GetScalar(-1.0, 80), 1.0);
  EXPECT_EQ(p.GetScalar(-1.0, 90), 9.0);
}

TEST_F(CustomProperties, RemovalStopsAtTheFirstContainerThatHadOne) {
  TolumParticle p = Particle();
  p.SetVector(kOne, 76, a);
  p.SetState(true, 76, a);
  // Vectors are searched before states, so the vector goes and the state with the same id and
  // owner survives this call.
  p.RemoveProperty(76, a);
  EXPECT_FALSE(p.GetVectors().count(76));
  EXPECT_TRUE(p.HasProperty(76, a));  // the state entry
  p.RemoveProperty(76, b);            // nothing of B's anywhere
  EXPECT_TRUE(p.GetState(false, 76, a));
}

TEST_F(CustomProperties, EntriesOfOneOwnerShareADescriptorThatKeepsTheNameOfItsTime) {
  TolumParticle p = Particle(), q = Particle();
  p.SetScalar(1.0, 75, a);
  q.SetVector(kOne, 76, a);
  const auto& first = p.GetScalars().find(75)->second;
  EXPECT_EQ(first.ownerIndex, q.GetVectors().find(76)->second.ownerIndex);
  // Renaming after the entries are stored separates the name kept with them from the node's
  // current one. Entries stored later get the new name, while both still resolve to the same node.
  a->SetName("renamed");
  TolumParticle r = Particle();
  r.SetScalar(3.0, 75, a);
  const auto& later = r.GetScalars().find(75)->second;
  EXPECT_EQ(later.GetOwner(), a);
  EXPECT_EQ(later.GetOwnerName(), String("renamed"));
  EXPECT_EQ(first.GetOwner(), a);
  EXPECT_EQ(first.GetOwnerName(), String("node A"));  // stored before the rename
  const TolumParticle copy(p);
  EXPECT_EQ(copy.GetScalars().find(75)->second.GetOwnerName(), String("node A"));
  EXPECT_EQ(copy.GetScalars().find(75)->second.GetOwner(), a);
}

TEST_F(CustomProperties, EntriesIterateByIdAndThenInInsertionOrder) {
  TolumParticle p = Particle();
  // Inserted as 80, 3, 80, 75; iteration must give 3, 75, 80, 80, with A's 1.0 ahead of B's 3.0
  // among the equal ids.
  p.SetScalar(1.0, 80, a);
  p.SetScalar(2.0, ParticlePropertyId::Density);
  p.SetScalar(3.0, 80, b);
  p.SetScalar(4.0, 75);
  std::vector<std::pair<std::int32_t, double>> seen;
  for (const auto& [id, e] : p.GetScalars()) {
    EXPECT_EQ(id, e.propertyId);
    seen.emplace_back(id, e.value);
  }
  const std::vector<std::pair<std::int32_t, double>> want = {{3, 2.0}, {75, 4.0}, {80, 1.0}, {80, 3.0}};
  EXPECT_EQ(seen, want);
}

TEST(ParticleProperties, ARecordHoldsAStoreOnlyWhileItHasEntries) {
  TolumParticle p = Particle();
  EXPECT_EQ(p.HeldPropertyBytes(), 0u);
  p.SetScalar(1.0, ParticlePropertyId::Age);
  p.SetState(true, 52);
  EXPECT_GT(p.HeldPropertyBytes(), 0u);
  // The state entry is still there, so the store must outlive the removal of the scalar.
  p.RemoveProperty(ParticlePropertyId::Age);
  EXPECT_GT(p.HeldPropertyBytes(), 0u);
  p.RemoveProperty(52);
  EXPECT_EQ(p.HeldPropertyBytes(), 0u);
  p.SetVector(kOne, ParticlePropertyId::Color);
  p.ClearProperties();
  EXPECT_EQ(p.HeldPropertyBytes(), 0u);
  const TolumParticle bare = Particle();
  p = bare;
  EXPECT_EQ(p.HeldPropertyBytes(), 0u);
}

TEST(ParticleProperties, HasPropertyByRange) {
  TolumParticle p = Particle();
  p.SetScalar(1.0, 3);
  p.SetVector(kOne, 25);
  p.SetState(true, 51);
  p.SetScalar(1.0, 26);  // scalar of a vector id: not seen
  p.SetVector(kOne, 60); // vector of a state id: not seen
  struct Case {
    std::int32_t id;
    bool has;
  };
  // 37 and 40 are present without an entry because they stand for the fields; 75 has no entry and
  // is absent.
  for (const Case c : {Case{3, true}, Case{4, false}, Case{25, true}, Case{26, false}, Case{37, true}, Case{40, true},
                       Case{51, true}, Case{60, false}, Case{75, false}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(p.HasProperty(c.id), c.has);
  }
}

TEST(ParticleProperties, CopiesAreIndependent) {
  TolumParticle p = Particle();
  p.SetScalar(1.0, ParticlePropertyId::Age);
  TolumParticle q(p);
  q.SetScalar(2.0, ParticlePropertyId::Age);
  EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Age), 1.0);
  p = q;
  EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Age), 2.0);
  // Self-assignment must keep the entry; releasing the old contents before copying would lose it.
  p = p;
  EXPECT_EQ(p.GetScalars().size(), 1u);
}

TEST(ParticleProperties, PopupVocabulary) {
  const auto& e = ParticlePropertyPopupEntries();
  // Ends the test here on a shorter list, since the lines below index up to 23.
  ASSERT_EQ(e.size(), 24u);
  EXPECT_EQ(e[0].id, 1300037);
  EXPECT_EQ(e[0].label, String("PP::Scalar"));
  EXPECT_EQ(e[2].id, 13000391);
  EXPECT_EQ(e[3].id, 0);
  EXPECT_EQ(e[15].id, 0);
  EXPECT_EQ(e[15].label, String(""));
  EXPECT_EQ(e[14].label, String("Property::Mass"));
  EXPECT_EQ(e[23].id, 1300120);
  EXPECT_EQ(e[23].label, String("PP::UV"));
}

}  // namespace
