/*
 * Pins down what callers of the particle record rely on: the starting id and flags, the defaults
 * an emission record adds, moving and copying, the stream form, the axes, link clearing, memory
 * use and one ballistic step. Stream cases go through RoundTrip, where either end may be the
 * particle's own Write or Read or a sequence of raw HyperFile calls. Raw calls fix the byte order
 * itself, while pairing Write with Read shows only that the two agree. The move test clears the
 * host logs first and the allocation test compares with a byte count taken beforehand, so neither
 * depends on what ran earlier.
 */
#include "particles/tolum_particle.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/memory.h"
#include "particles/particle_factory.h"
#include "particles/particle_memory.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;
using QUARN_GLOBAL::Vec3D;
using V = Vec3D<double>;

// Shared by both ends of RoundTrip, so the reader opens the bytes under the identifier they were
// written with. The value of a multi-character literal is implementation-defined, which does not
// matter while both sides use this constant.
constexpr LONG kIdent = 'prtl';

// Writes with `write`, then hands a reader over the same bytes to `read`.
void RoundTrip(const std::function<void(HyperFile&)>& write, const std::function<void(HyperFile&)>& read) {
  HyperFile out;
  ASSERT_TRUE(out.OpenMemoryWrite(kIdent));
  // A failed ASSERT inside `write` or `read` returns from that lambda only. RoundTrip carries on,
  // so one broken write can also show up as failures in the reader.
  write(out);
  ASSERT_TRUE(out.Close());
  // Fetched after Close, when the writer has finished. Declared before `in`, so the buffer
  // outlives the reader that was opened on its pointer.
  const std::vector<UCHAR> bytes = out.GetMemory();
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size())));
  read(in);
}

TEST(TolumParticle, NewParticlesAreAliveSortedAndBornWithoutId) {
  // The vector copies its elements out of the initializer list, so the checks below also cover the
  // copy constructor: it has to carry id -1 and the flags over unchanged. 0x1003 is Alive, Sorted
  // and Born together.
  const std::vector<TolumParticle> made = {TolumParticle(), TolumParticle(V(1, 2, 3)),
                                           TolumParticle(V(1, 2, 3), V(4, 5, 6)),
                                           TolumParticle(V(1, 2, 3), ScalarEntries{}, VectorEntries{})};
  for (const TolumParticle& p : made) {
    EXPECT_EQ(p.id, -1);
    EXPECT_EQ(p.flags, 0x1003);
    EXPECT_TRUE(p.HasNoProperties());
    EXPECT_TRUE(p.links.empty());
  }
  EXPECT_EQ(made[0].position, V());
  EXPECT_EQ(made[2].velocity, V(4, 5, 6));
}

TEST(TolumParticle, EmissionRecordDefaultsFollowTheFlags) {
  struct Case {
    std::uint16_t flags;
    // `ballistic` stands for the force, age and birth defaults, which hang on EmittedType3
    // (0x0200). The Ballistic bit (0x0400) drives `mass` instead, and EmittedType1 (0x0100) drives
    // `vorticity`.
    bool mass, ballistic, vorticity;
  };
  // On top of 0x1003, the second case sets 0x0200, the third 0x0400 and 0x0100, the fourth 0x0400
  // and 0x0200. The first has none of the three bits and must gain nothing.
  for (const Case c : {Case{0x1003, false, false, false}, Case{0x1203, false, true, false},
                       Case{0x1503, true, false, true}, Case{0x1603, true, true, false}}) {
    SCOPED_TRACE(c.flags);
    BaseParticleData record;
    record.flags = c.flags;
    record.position = V(1, 1, 1);
    // An age of 5 differs from both the default of 100 and the fallback of 0, so the test can tell
    // a kept value from a replaced or a lost one.
    record.scalars.emplace(ParticlePropertyId::Age, Property<double>(ParticlePropertyId::Age, 5.0, nullptr, nullptr));
    TolumParticle p(record);
    EXPECT_EQ(p.id, 0);
    EXPECT_EQ(p.flags, c.flags);
    EXPECT_EQ(p.position, V(1, 1, 1));
    EXPECT_EQ(p.GetScalars().count(ParticlePropertyId::Mass), c.mass ? 1u : 0u);
    if (c.mass) {
      EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Mass), 1.0);
    }
    EXPECT_EQ(p.GetVectors().count(ParticlePropertyId::BallisticForce), c.ballistic ? 1u : 0u);
    // The type-3 defaults replace the record's age.
    EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Age), c.ballistic ? 100.0 : 5.0);
    // The record holds no birth, so without the type-3 bit the 0.0 is simply the fallback passed
    // in.
    EXPECT_EQ(p.GetScalar(0.0, ParticlePropertyId::Birth), c.ballistic ? 100.0 : 0.0);
    V out;
    EXPECT_EQ(p.GetVectorIfPresent(ParticlePropertyId::Vorticity, out), c.vorticity);
  }
}

TEST(TolumParticle, MoveTakesTheListsAndSaysSo) {
  hostimpl::ClearLogs();
  TolumParticle a(V(1, 0, 0));
  TolumParticle partner;
  a.links.push_back(ParticleLink{0.5f, 3, &partner});
  a.References().push_back(&partner);
  a.SetScalar(2.0, ParticlePropertyId::Age);
  // `a` is read after the move on purpose: both of its lists must end up empty. Locals die in
  // reverse order, so `b` goes before `partner`, and `a`, which outlives `partner`, no longer
  // holds a link to it.
  TolumParticle b(std::move(a));
  EXPECT_TRUE(a.links.empty());
  EXPECT_TRUE(a.References().empty());
  EXPECT_EQ(b.links.size(), 1u);
  EXPECT_EQ(b.GetScalar(0.0, ParticlePropertyId::Age), 2.0);
  // Compares the whole console, so the move constructor must print exactly once and nothing else
  // may print after ClearLogs.
  EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"move"});
}

TEST(TolumParticle, WriteMarksEntriesOutsideTheFilterAbsent) {
  TolumParticle p(V(1, 2, 3), V(4, 5, 6));
  p.id = 12;
  p.SetScalar(0.5, 3);
  p.SetScalar(0.75, 80);
  Property<double> only80(nullptr, nullptr);
  only80.propertyId = 80;
  std::vector<iProperty*> filter{&only80};
  RoundTrip([&](HyperFile& hf) { EXPECT_TRUE(p.Write(&hf, &filter, false)); },
            [&](HyperFile& hf) {
              LONG l = 0;
              LReal r = 0;
              UWORD w = 0;
              Bool b = TRUE;
              ASSERT_TRUE(hf.ReadLong(&l));
              EXPECT_EQ(l, 12);
              // Position first, then velocity, each component a full LReal.
              for (double want : {1, 2, 3, 4, 5, 6}) {
                ASSERT_TRUE(hf.ReadLReal(&r));
                EXPECT_EQ(r, want);
              }
              ASSERT_TRUE(hf.ReadUWord(&w));
              EXPECT_EQ(w, 0x1003);
              ASSERT_TRUE(hf.ReadLong(&l));
              // The count includes entries that the filter leaves out. Each entry starts with a
              // presence Bool: id 3 is that one FALSE and nothing more, while id 80 is TRUE, its
              // value and then its id.
              EXPECT_EQ(l, 2);
              ASSERT_TRUE(hf.ReadBool(&b));
              EXPECT_FALSE(b);  // id 3
              ASSERT_TRUE(hf.ReadBool(&b));
              EXPECT_TRUE(b);
              Real value = 0;
              ASSERT_TRUE(hf.ReadReal(&value));
              EXPECT_EQ(value, 0.75);
              ASSERT_TRUE(hf.ReadLong(&l));
              EXPECT_EQ(l, 80);
              for (int i = 0; i < 3; ++i) {  // no vectors, no states, no links
                ASSERT_TRUE(hf.ReadLong(&l));
                EXPECT_EQ(l, 0);
              }
            });
}

TEST(TolumParticle, StreamRoundTripAndIdLevels) {
  TolumParticle p(V(1, 2, 3), V(4, 5, 6));
  p.id = 41;
  p.flags = 0x1213;
  p.SetScalar(0.5, ParticlePropertyId::Radius);
  p.SetScalar(1.5, 80);
  p.SetVector(V(0, 0, 1), ParticlePropertyId::Color);
  p.SetState(true, 52);
  // A state stored as false is not the same as no state, and the stream has to keep the two apart.
  p.SetState(false, 53);
  p.links = {ParticleLink{0.25f, 7, &p}, ParticleLink{0.5f, 9, nullptr}};

  struct Case {
    LONG level;
    std::int32_t id;
  };
  // Write gets no level and defaults to 26000, so all three cases read the same layout and only
  // the reader's level varies. 25999 and 26000 sit on either side of the id boundary.
  for (const Case c : {Case{25999, -1}, Case{26000, 41}, Case{26055, 41}}) {
    SCOPED_TRACE(c.level);
    // The writer always leads with the id; a reader of an older level has to be past it.
    RoundTrip([&](HyperFile& hf) { ASSERT_TRUE(p.Write(&hf, nullptr, true)); },
        [&](HyperFile& hf) {
          TolumParticle q;
          if (c.level < kParticleIdLevel) {
            LONG skipped = 0;
            ASSERT_TRUE(hf.ReadLong(&skipped));  // drop the id the writer put first
          }
          ASSERT_TRUE(q.Read(&hf, c.level));
          EXPECT_EQ(q.id, c.id);
          EXPECT_EQ(q.position, p.position);
          EXPECT_EQ(q.velocity, p.velocity);
          EXPECT_EQ(q.flags, p.flags);
          EXPECT_EQ(q.GetScalar(0, ParticlePropertyId::Radius), 0.5);
          EXPECT_EQ(q.GetScalar(0, 80), 1.5);
          V color;
          EXPECT_EQ(q.GetVector(color, V(), ParticlePropertyId::Color), V(0, 0, 1));
          EXPECT_TRUE(q.GetState(false, 52));
          EXPECT_TRUE(q.HasProperty(53));
          // The fallback is true, so a false result can only come from the stored state.
          EXPECT_FALSE(q.GetState(true, 53));
          ASSERT_EQ(q.links.size(), 2u);
          EXPECT_EQ(q.links[0].index, 7);
          EXPECT_EQ(q.links[1].weight, 0.5f);
          EXPECT_EQ(q.links[0].partner, nullptr);  // partners are not stored
        });
  }
}

TEST(TolumParticle, ReadAtLevel25999StartsWithThePosition) {
  RoundTrip(
      [](HyperFile& hf) {
        // A record of the older layout written by hand: six LReals, the flag word, then four zero
        // counts for scalars, vectors, states and links. An id expected here would swallow part of
        // the 7.0 and shift everything after it.
        for (double v : {7.0, 8.0, 9.0, 0.0, 0.0, 0.0}) hf.WriteLReal(v);
        hf.WriteUWord(0x1001);
        for (int i = 0; i < 4; ++i) hf.WriteLong(0);
      },
      [](HyperFile& hf) {
        TolumParticle q;
        // Preset to show that Read leaves the id alone when the level carries none.
        q.id = 5;
        ASSERT_TRUE(q.Read(&hf, 25999));
        EXPECT_EQ(q.id, 5);
        EXPECT_EQ(q.position, V(7, 8, 9));
        EXPECT_EQ(q.flags, 0x1001);
      });
}

// The old position (the last substep's) and the position at the start of the frame are two
// values: a record gives each back as it was written.
TEST(TolumParticle, OldPositionAndFramePositionReadBackAsWritten) {
  for (bool hasOld : {false, true}) {
    TolumParticle p;
    // 0.1 and 1/3 have no exact binary form and 1e-300 is below the range of a float, so exact
    // equality fails if a component passes through single precision.
    p.SetVector(V(0.1, 1.0 / 3.0, -2.5), ParticlePropertyId::OldPositionFrame);
    if (hasOld) p.SetVector(V(0.7, -1e-300, 4.0), ParticlePropertyId::OldPosition);
    RoundTrip([&](HyperFile& hf) { ASSERT_TRUE(p.Write(&hf, nullptr, true)); },
              [&](HyperFile& hf) {
                TolumParticle q;
                ASSERT_TRUE(q.Read(&hf, 26055));
                V old, frame;
                // Without an old position in the record it must stay absent, not be filled in from
                // the frame position.
                EXPECT_EQ(q.GetVectorIfPresent(ParticlePropertyId::OldPosition, old), hasOld);
                if (hasOld) {
                  EXPECT_EQ(old, V(0.7, -1e-300, 4.0));
                }
                ASSERT_TRUE(q.GetVectorIfPresent(ParticlePropertyId::OldPositionFrame, frame));
                EXPECT_EQ(frame, V(0.1, 1.0 / 3.0, -2.5));
              });
  }
}

// Damaged records: the count fields lie about what follows.
TEST(TolumParticle, ImpossibleCountsAreReadFailures) {
  struct Case {
    const char* name;
    LONG scalars, links;
    int linksPresent;
  };
  for (const Case c : {Case{"negative link count", 0, -1, 0}, Case{"link count beyond the stream", 0, 2000000000, 1},
                       Case{"negative scalar count", -5, 0, 0}, Case{"scalar count beyond the stream", 1000000, 0, 0}}) {
    SCOPED_TRACE(c.name);
    RoundTrip(
        [&](HyperFile& hf) {
          hf.WriteLong(3);
          for (int i = 0; i < 6; ++i) hf.WriteLReal(1.0);
          hf.WriteUWord(0x1003);
          hf.WriteLong(c.scalars);
          hf.WriteLong(0);
          hf.WriteLong(0);
          hf.WriteLong(c.links);
          // One genuine link follows the count of 2000000000, so the failure cannot be put down to
          // an empty tail.
          for (int i = 0; i < c.linksPresent; ++i) {
            hf.WriteLong(i);
            hf.WriteSReal(1.0f);
          }
        },
        [&](HyperFile& hf) {
          TolumParticle q;
          // A link already in place shows whether a failed Read clears or resizes the list. Read
          // does not roll back: the id precedes the counts and is already replaced when it returns
          // false.
          q.links = {ParticleLink{}};
          EXPECT_FALSE(q.Read(&hf, 26055));
          EXPECT_EQ(q.links.size(), 1u);  // untouched, nothing sized from the count
          EXPECT_EQ(q.id, 3);             // what was read stays
        });
  }
}

// Counts that no record backs are refused before anything is made from them.
TEST(TolumParticle, ImpossibleCountsAllocateNothing) {
  struct Case {
    const char* name;
    int field;  // 0 scalars, 1 vectors, 2 states, 3 links
    LONG count;
  };
  for (const Case c : {Case{"negative scalar count", 0, -1}, Case{"huge scalar count", 0, 2000000000},
                       Case{"negative vector count", 1, -7}, Case{"huge vector count", 1, 2000000000},
                       Case{"negative state count", 2, INT32_MIN}, Case{"huge state count", 2, 2000000000},
                       Case{"huge link count", 3, 2000000000}}) {
    SCOPED_TRACE(c.name);
    RoundTrip(
        [&](HyperFile& hf) {
          hf.WriteLong(3);
          for (int i = 0; i < 6; ++i) hf.WriteLReal(1.0);
          hf.WriteUWord(0x1003);
          // Exactly one of the four counts is bad, so each case reaches its own check past valid
          // zero counts.
          for (int f = 0; f < 4; ++f) hf.WriteLong(f == c.field ? c.count : 0);
        },
        [&](HyperFile& hf) {
          TolumParticle q;
          const std::size_t host = hostimpl::LiveAllocationBytes();
          EXPECT_FALSE(q.Read(&hf, 26055));
          // HeldBytes counts the particle's slot even for this one on the stack. Equality with the
          // slot footprint means that neither links nor a property store were made.
          EXPECT_EQ(q.HeldBytes(), ParticleBlockFootprint(sizeof(TolumParticle)));
          EXPECT_EQ(hostimpl::LiveAllocationBytes(), host);
        });
  }
}

// The budget of a particle at scale: its slot alone without properties, and with three scalars
// the slot, one store and one small block.
TEST(TolumParticle, ParticlesStayWithinTheirMemoryBudget) {
  auto* p = new TolumParticle(V(1, 2, 3));
  // Any member added to the particle counts against this limit. A slot that uses all 88 bytes
  // leaves 160 of the 248 below for the store and its block.
  EXPECT_LE(p->HeldBytes(), 88u);
  p->SetScalar(0.1, ParticlePropertyId::Radius);
  p->SetScalar(1.0, ParticlePropertyId::Density);
  p->SetScalar(2.0, ParticlePropertyId::Temperature);
  EXPECT_LE(p->HeldBytes(), 248u);
  delete p;
}

TEST(TolumParticle, AxesChangeOnlyWhenPresent) {
  TolumParticle p;
  const Matrix m(Vector(), Vector(0, 1, 0), Vector(-1, 0, 0), Vector(0, 0, 2));
  p.SetAxesFromMatrix(m);
  EXPECT_TRUE(p.HasNoProperties());
  EXPECT_EQ(p.GetAxesMatrix(), Matrix());
  p.SetVector(V(1, 0, 0), ParticlePropertyId::AxisX);
  p.SetAxesFromMatrix(m);
  const Matrix got = p.GetAxesMatrix();
  EXPECT_EQ(got.v1, Vector(0, 1, 0));
  EXPECT_EQ(got.v2, Vector(0, 1, 0));  // default axis, not the matrix's
  // Row-major, so the x axis is elements 0, 3 and 6. All nine values differ, so reading a row
  // instead would give (1, 2, 3) and be caught.
  const double rows[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  p.SetAxesFromColumns(rows);
  double cols[9];
  p.GetAxes(cols);
  EXPECT_EQ(cols[0], 1);  // x axis (1, 4, 7) as the first column
  EXPECT_EQ(cols[3], 4);
  EXPECT_EQ(cols[6], 7);
  EXPECT_EQ(cols[1], 0);  // y axis stays the unit default
  EXPECT_EQ(cols[4], 1);
}

TEST(TolumParticle, ClearingHandsWeightsToPartnersFirstLinks) {
  TolumParticle lonely, linked, p;
  linked.links = {ParticleLink{1.0f, 0, nullptr}, ParticleLink{2.0f, 0, nullptr}};
  p.links = {ParticleLink{0.25f, 0, &lonely}, ParticleLink{0.5f, 0, &linked}, ParticleLink{4.0f, 0, nullptr}};
  p.References() = {&lonely};
  p.SetScalar(1.0, ParticlePropertyId::Age);
  // Partners must still be alive here, as their links are written to. `linked` goes from 1.0 to
  // 1.5 on its first link only; the 0.25 for `lonely`, which has no link to take it, and the 4.0
  // without a partner are dropped.
  p.ClearProperties();
  EXPECT_TRUE(lonely.links.empty());
  EXPECT_EQ(linked.links[0].weight, 1.5f);
  EXPECT_EQ(linked.links[1].weight, 2.0f);
  EXPECT_TRUE(p.links.empty());
  EXPECT_TRUE(p.HasNoProperties());
  // References live in the same store as the properties, so clearing must empty the containers
  // without discarding the store's references.
  EXPECT_EQ(p.References().size(), 1u);
}

TEST(TolumParticle, BallisticStepOnlyWithTheMassBit) {
  TolumParticle p(V(0, 0, 0), V(1, 0, 0));
  p.SetScalar(2.0, ParticlePropertyId::Mass);
  p.SetVector(V(4, 0, 0), ParticlePropertyId::BallisticForce);
  V pos(0, 0, 0);
  // Mass and force are both present, yet without the flag nothing may move. The 1.5 expected later
  // also proves that this call left the velocity at 1.
  p.ApplyBallisticForce(pos, 0.5f, 0.5f);
  EXPECT_EQ(pos, V(0, 0, 0));
  p.flags |= ParticleFlag::Ballistic;
  p.ApplyBallisticForce(pos, 0.5f, 0.5f);
  // a = (4 / 2 * 0.5, -9.81, 0); v = (1, 0, 0) + 0.5 a; pos = 0.5 v.
  EXPECT_DOUBLE_EQ(p.velocity.x, 1.5);
  // Damping scales the force but not gravity: -9.81 * 0.5 gives -4.905. The position then moves by
  // the updated velocity, so x is 0.5 * 1.5 = 0.75, where the old velocity would give 0.5.
  EXPECT_DOUBLE_EQ(p.velocity.y, -4.905);
  EXPECT_DOUBLE_EQ(pos.x, 0.75);
  EXPECT_DOUBLE_EQ(pos.y, -2.4525);
}

TEST(TolumParticle, CopyToAndRecordsCarryEverything) {
  TolumParticle p(V(1, 2, 3), V(4, 5, 6));
  p.id = 9;
  p.flags = 0x1013;
  p.SetScalar(0.1, ParticlePropertyId::Radius);
  p.ResizeLinks(2);
  EXPECT_EQ(p.links[1].weight, 0.0f);
  TolumParticle target;
  EXPECT_TRUE(p.CopyTo(&target));
  EXPECT_EQ(target.id, 9);
  EXPECT_EQ(target.flags, 0x1013);
  EXPECT_EQ(target.links.size(), 2u);
  EXPECT_EQ(target.GetScalar(0, ParticlePropertyId::Radius), 0.1);
  // Copying onto itself must succeed and keep the data: the record below is filled from `p`
  // afterwards, and its radius of 0.1 has to reach `q`.
  EXPECT_TRUE(p.CopyTo(&p));

  BaseParticleData record;
  p.StoreToData(record);
  TolumParticle q;
  q.id = 4;
  q.AssignFromData(record);
  EXPECT_EQ(q.id, 4);  // ids never travel through records
  EXPECT_EQ(q.position, p.position);
  EXPECT_EQ(q.GetScalar(0, ParticlePropertyId::Radius), 0.1);
  EXPECT_EQ(q.GetTypeId(), 48);
}

}  // namespace
