/*
 * Exercises the dynamics system from outside: set-up, stepping, particle forces, root moves,
 * copying and storage. The points start on a straight line and fall under one shared set of
 * settings, so expected values can be worked out by hand. Whole systems are compared through their
 * stored bytes, and motion through the exported positions. The particle modifier reports back
 * through static members, which outlive a single test. In the step test one system runs through a
 * list of cases, each starting from the state the one before it left.
 */
#include "utilities/dynamics_system.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/base_document.h"
#include "host/in_exclude_data.h"
#include "host/memory.h"
#include "host/node_data.h"
#include "host/particles.h"
#include "hostkit/doc_fixture.h"
#include "hostkit/mutation.h"

namespace {

// Writing and reading must open the memory file with the same identifier, so both helpers take it
// from here.
constexpr LONG kIdent = 0x64796e73;
constexpr LONG kPusher = 1399811;

// A particle modifier that wants every particle to move at (0, 0, 10) and notes what it was given.
struct Pusher : ObjectData {
  // Static because the registered type creates its own instances through AllocData and the tests
  // hold none of them. The values stay from one call to the next, so a test that expects no call
  // has to clear them first.
  static inline std::vector<Particle> seen;
  static inline Real diff = 0.0;
  // Each call replaces the noted particles, so `seen` shows the last call and not a sum. The
  // wanted velocity is added and the count raised, rather than set, so contributions of several
  // modifiers can share one slot.
  void ModifyParticles(BaseObject*, Particle* pp, BaseParticle* ss, LONG pcnt, Real d) override {
    seen.assign(pp, pp + pcnt);
    diff = d;
    for (LONG i = 0; i < pcnt; ++i) {
      ss[i].v += Vector(0, 0, 10);
      ss[i].count++;
    }
  }
};

// Neighbours are one unit apart on the x axis, so any y or z in a result comes from the simulation
// or a moved matrix.
std::vector<Vector> Line(LONG n) {
  std::vector<Vector> v;
  for (LONG i = 0; i < n; ++i) v.push_back(Vector(Real(i), 0, 0));
  return v;
}

// The first point of a strand is held and the others are free to fall towards negative y. The
// range of frames 0 to 10 makes frame 0 the reset frame and frame 11 the first one past the end.
DynamicsSettings Falling() {
  DynamicsSettings s;
  s.gravity = -9.81;
  s.fixFirst = 1;
  s.startFrame = 0;
  s.endFrame = 10;
  s.stiffness = 0.0;
  s.iterations = 2;
  return s;
}

BaseTime Frame(LONG f, LONG fps = 30) { return BaseTime(f, fps); }

// The vector is sized from the system's own count because CopyPositionsOut takes no length; a
// system without points gives an empty vector.
std::vector<Vector> Exported(const DynamicsSystem& sys) {
  std::vector<Vector> v(size_t(sys.GetCount()));
  sys.CopyPositionsOut(v.data());
  return v;
}

// Uses EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
// returns a value. The file is closed before its memory is taken.
std::string Stored(const DynamicsSystem& sys) {
  HyperFile hf;
  EXPECT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_TRUE(sys.Write(&hf));
  EXPECT_TRUE(hf.Close());
  return std::string(hf.GetMemory().begin(), hf.GetMemory().end());
}

// FALSE covers both a memory file that does not open and a system that refuses the content;
// callers cannot tell the two apart.
Bool ReadInto(DynamicsSystem& sys, const std::string& bytes) {
  HyperFile hf;
  if (!hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size()))) return FALSE;
  return sys.Read(&hf);
}

struct Case {
  const char* name;
  std::function<void()> check;
};

// One system is set up again and again here, so this also checks that a new set-up replaces the
// strands of the previous one.
TEST(DynamicsSystem, SetupBuildsStrandsOverThePoints) {
  const std::vector<Vector> pos = Line(6);
  const DynamicsSettings settings = Falling();
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(5, 0, pos.data(), settings, Matrix(), nullptr));
  EXPECT_TRUE(sys.IsSetUp());
  EXPECT_EQ(sys.GetStrandCount(), 1);
  ASSERT_NE(sys.GetStrand(0), nullptr);
  EXPECT_EQ(sys.GetStrand(0)->GetCount(), 6);
  EXPECT_EQ(sys.GetStrand(-1), nullptr);
  EXPECT_EQ(sys.GetStrand(1), nullptr);
  EXPECT_EQ(sys.GetTimeStep(), 0.001f);
  EXPECT_EQ(sys.GetInitialPositions()[5], pos[5]);
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->free, 0);
  // The setting of -9.81 is held with its sign turned and rounded to 32 bits, hence the f suffix:
  // the 64-bit 9.81 would not compare equal.
  EXPECT_EQ(sys.GetPoints()->GetGravity(), Real(9.81f));

  // A segment table: strands of 2 and 4 points; one reaching past the points stays empty (null).
  const SegmentEntry fits[] = {{2, FALSE}, {4, FALSE}};
  ASSERT_TRUE(sys.Setup(5, 2, pos.data(), settings, Matrix(), fits));
  EXPECT_EQ(sys.GetStrand(1)->GetFirst(), 2);
  EXPECT_EQ(sys.GetStrand(1)->GetCount(), 4);
  // The second strand would need points 2 to 10 of an array that ends at 5. The set-up still
  // succeeds, so users of GetStrand must expect null inside the valid index range.
  const SegmentEntry past[] = {{2, FALSE}, {9, FALSE}};
  ASSERT_TRUE(sys.Setup(5, 2, pos.data(), settings, Matrix(), past));
  EXPECT_NE(sys.GetStrand(0), nullptr);
  EXPECT_EQ(sys.GetStrand(1), nullptr);
  // The negative count empties its own entry and also the next one, although that one asks for
  // just 2 points.
  const SegmentEntry before[] = {{-3, FALSE}, {2, FALSE}};
  ASSERT_TRUE(sys.Setup(5, 2, pos.data(), settings, Matrix(), before));
  EXPECT_EQ(sys.GetStrand(0), nullptr);
  EXPECT_EQ(sys.GetStrand(1), nullptr);
  // Points per strand without a table.
  DynamicsSettings three = settings;
  three.pointsPerStrand = 3;
  ASSERT_TRUE(sys.Setup(5, 2, pos.data(), three, Matrix(), nullptr));
  EXPECT_EQ(sys.GetStrand(1)->GetFirst(), 3);
  // More strands than points, negative counts and missing positions are refused.
  EXPECT_FALSE(sys.Setup(5, 7, pos.data(), settings, Matrix(), nullptr));
  EXPECT_FALSE(sys.Setup(5, -1, pos.data(), settings, Matrix(), nullptr));
  EXPECT_FALSE(sys.Setup(5, 0, nullptr, settings, Matrix(), nullptr));

  // Copied settings keep their own goal and spare matrix.
  DynamicsSettings copied;
  BaseObject* goal = BaseObject::Alloc(Onull);
  copied.goalObject = goal;
  copied.spareMatrix.off = Vector(1, 1, 1);
  copied.CopyFrom(three);
  EXPECT_EQ(copied.pointsPerStrand, 3);
  EXPECT_EQ(copied.gravity, -9.81);
  EXPECT_EQ(copied.goalObject, goal);
  EXPECT_EQ(copied.spareMatrix.off, Vector(1, 1, 1));
  BaseObject::Free(goal);

  // From frames: offsets, parameters and radii, strands of points per strand.
  std::vector<Matrix> frames(6);
  std::vector<Real> params(6), radii(6, 0.25);
  // Two columns of three points: index 4 gives 4 % 3 = 1 and 4 / 3 = 1, so its offset is (0, -1,
  // 1) and its parameter 0.5.
  for (LONG i = 0; i < 6; ++i) {
    frames[size_t(i)].off = Vector(0, -Real(i % 3), Real(i / 3));
    params[size_t(i)] = Real(i % 3) / 2.0;
  }
  ASSERT_TRUE(sys.SetupFromFrames(5, 2, frames.data(), params.data(), radii.data(), three, Matrix()));
  EXPECT_EQ(sys.GetStrand(1)->GetFirst(), 3);
  EXPECT_EQ(sys.GetPoints()->GetPoint(4)->parameter, 0.5f);
  EXPECT_EQ(sys.GetPoints()->GetPoint(4)->radius, 0.25f);
  EXPECT_EQ(sys.GetExportedPositions()[4], Vector(0, -1, 1));
  // Point 3 is the first of the second strand, so fixFirst holds the first point of that strand
  // too, not just point 0 of the array.
  EXPECT_EQ(sys.GetPoints()->GetPoint(3)->free, 0);
}

TEST(DynamicsSystem, StepEdgeCases) {
  // Declared before the fixture and therefore destroyed after it, so the document goes while the
  // scope is still alive.
  hostkit::NodeTypeScope scope({kPusher});
  hostkit::RegisterTestType(kPusher, hostimpl::NodeKind::Object, hostkit::AllocData<Pusher>, OBJECT_PARTICLEMODIFIER);
  hostkit::DocFixture f;
  BaseDocument* doc = f.doc();
  const std::vector<Vector> pos = Line(4);
  const DynamicsSettings settings = Falling();
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(3, 0, pos.data(), settings, Matrix(), nullptr));
  const Matrix m;
  const BaseTime t0 = Frame(0), t1 = Frame(1), t2 = Frame(2), t11 = Frame(11);

  // Not set up, or nothing to step with: nothing happens.
  DynamicsSystem empty;
  EXPECT_FALSE(empty.Step(m, &t1, settings, doc));
  EXPECT_FALSE(sys.Step(m, nullptr, settings, doc));
  EXPECT_FALSE(sys.Step(m, &t1, settings, nullptr));

  // The order matters: the lambdas capture the system by reference, and the second case, for
  // instance, repeats the time the first one stepped to.
  const std::vector<Case> cases = {
      {"the start frame resets (0), the next frame steps",
       [&] {
         EXPECT_FALSE(sys.Step(m, &t0, settings, doc));
         EXPECT_EQ(Exported(sys), pos);
         EXPECT_TRUE(sys.Step(m, &t1, settings, doc));
         const std::vector<Vector> out = Exported(sys);
         EXPECT_EQ(out[0], pos[0]);
         for (size_t i = 1; i < 4; ++i) EXPECT_LT(out[i].y, 0.0) << i;
         EXPECT_FLOAT_EQ(sys.GetLastTime(), 1.0f / 30.0f);
         EXPECT_FLOAT_EQ(sys.GetTimeStep(), 1.0f / 30.0f);
       }},
      {"the same time twice: 0",
       [&] {
         const std::vector<Vector> before = Exported(sys);
         EXPECT_FALSE(sys.Step(m, &t1, settings, doc));
         EXPECT_EQ(Exported(sys), before);
       }},
      {"after the end: 0, the list released",
       [&] {
         BaseObject* pusher = f.Add(kPusher, "push");
         Pusher::seen.clear();
         DynamicsSettings s = settings;
         InExcludeData list;
         list.InsertObject(pusher, 0);
         s.objectList = &list;
         const std::vector<Vector> before = Exported(sys);
         // Counted after the pusher and the list exist, so a difference can come only from what
         // the step itself allocates and keeps.
         const size_t live = hostimpl::LiveAllocationCount();
         EXPECT_FALSE(sys.Step(m, &t11, s, doc));
         EXPECT_EQ(hostimpl::LiveAllocationCount(), live);
         EXPECT_EQ(Exported(sys), before);
         EXPECT_TRUE(Pusher::seen.empty());
         // Within the range the modifier pushes every point along z.
         EXPECT_TRUE(sys.Step(m, &t2, s, doc));
         EXPECT_EQ(Pusher::seen.size(), 4u);
         EXPECT_GT(Exported(sys)[3].z, 0.0);
         EXPECT_EQ(hostimpl::LiveAllocationCount(), live);
       }},
      {"10000 list entries: ignored",
       [&] {
         ASSERT_TRUE(sys.Setup(3, 0, pos.data(), settings, Matrix(), nullptr));
         DynamicsSettings s = settings;
         InExcludeData list;
         std::vector<BaseObject*> objects;
         for (int i = 0; i < 10000; ++i) {
           // Only the first entry is a pusher. One is enough: if the list were used, `seen` would
           // be filled and the points would gain a z.
           objects.push_back(f.Add(i == 0 ? kPusher : Onull));
           list.InsertObject(objects.back(), 0);
         }
         s.objectList = &list;
         Pusher::seen.clear();
         EXPECT_FALSE(sys.Step(m, &t0, s, doc));
         EXPECT_TRUE(sys.Step(m, &t1, s, doc));
         EXPECT_TRUE(Pusher::seen.empty());
         EXPECT_EQ(Exported(sys)[3].z, 0.0);
       }},
      {"a reset carries the rest into the new matrix and frees attached points",
       [&] {
         // Stands in for a contact that has taken hold of a free point; the reset has to undo both
         // the attachment and the fixing.
         sys.GetPoints()->GetPoint(3)->attached = 1;
         sys.GetPoints()->GetPoint(3)->SetFixed();
         const Matrix moved = MatrixMove(Vector(0, 5, 0));
         EXPECT_FALSE(sys.Step(moved, &t0, settings, doc));
         // The rest position (2, 0, 0) is moved by the matrix change of (0, 5, 0).
         EXPECT_EQ(Exported(sys)[2], Vector(2, 5, 0));
         EXPECT_EQ(sys.GetRestMatrix(), moved);
         EXPECT_EQ(sys.GetPoints()->GetPoint(3)->free, 1);
         EXPECT_EQ(sys.GetPoints()->GetPoint(3)->attached, 0);
       }},
      {"the document's range",
       [&] {
         DynamicsSettings s = settings;
         // The document's frames 0 to 1 now replace the settings' 0 to 10, so frame 2 is refused
         // though the settings alone would allow it.
         s.useDocumentRange = 1;
         doc->SetMinTime(Frame(0));
         doc->SetMaxTime(Frame(1));
         // Stepping at the start frame with the identity matrix also carries the rest back down
         // from y = 5, which is why point 0 ends at the origin below.
         EXPECT_FALSE(sys.Step(m, &t0, s, doc));
         EXPECT_TRUE(sys.Step(m, &t1, s, doc));
         EXPECT_FALSE(sys.Step(m, &t2, s, doc));
         // The fixed-time step runs one second beyond the end.
         s.fixedStep = 0.04;
         EXPECT_FALSE(sys.StepFixedTime(m, &t0, s, doc));
         EXPECT_EQ(sys.GetTimeStep(), 0.04f);
         // Frame 2 is at about 0.067 s, past the range end of 0.033 s but within the extra second.
         // The step length stays 0.04 whatever time has elapsed.
         EXPECT_TRUE(sys.StepFixedTime(m, &t2, s, doc));
         EXPECT_EQ(sys.GetTimeStep(), 0.04f);
         EXPECT_EQ(Exported(sys)[0], Vector());
         EXPECT_LT(Exported(sys)[3].y, 0.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(DynamicsSystem, ParticleModifiersPushThroughTheForce) {
  hostkit::NodeTypeScope scope({kPusher});
  hostkit::RegisterTestType(kPusher, hostimpl::NodeKind::Object, hostkit::AllocData<Pusher>, OBJECT_PARTICLEMODIFIER);
  hostkit::DocFixture f;
  const std::vector<Vector> pos = Line(3);
  DynamicsSettings settings = Falling();
  // A mass other than 1 makes the two force modes differ: 20 with the mass factor, 10 without it.
  settings.mass = 2.0;
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(2, 0, pos.data(), settings, Matrix(), nullptr));
  DynamicsPoint* moving = sys.GetPoints()->GetPoint(1);
  // Only the position is changed; the previous one stays (1, 0, 0), and the difference (0, 0.5,
  // 0.25) divided by 0.5 is the velocity.
  moving->position = Vector(1, 0.5, 0.25);  // velocity (0, 1, 0.5) over h 0.5
  DynamicsPoint* even = sys.GetPoints()->GetPoint(2);
  even->position = Vector(2.5, 0.5, -0.5);  // velocity (1, 1, -1): equal magnitudes
  BaseObject* pusher = f.Add(kPusher);
  BaseObject* off = f.Add(kPusher);
  off->SetDeformMode(FALSE);
  const std::vector<BaseObject*> list = {pusher, nullptr, off};
  sys.ApplyParticleModifiers(&list, 0.5f, 2.0f, 0);
  ASSERT_EQ(Pusher::seen.size(), 3u);
  EXPECT_EQ(Pusher::diff, 0.5);
  EXPECT_EQ(Pusher::seen[1].off, moving->position);
  EXPECT_EQ(Pusher::seen[1].v, Vector(0, 1, 0.5));
  // For velocity (0, 1, 0.5) the expected orientation is its z, its y and 0; the tie in (1, 1, -1)
  // resolves the same way, to (-1, 1, 0).
  EXPECT_EQ(Pusher::seen[1].orientation, Vector(0.5, 1, 0));
  EXPECT_EQ(Pusher::seen[2].orientation, Vector(-1, 1, 0));
  EXPECT_EQ(Pusher::seen[1].bits, 1);
  // (wanted - velocity) x h x strength x mass.
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->force, Vector(0, 0, 20));
  // (0, 0, 10) - (0, 1, 0.5) = (0, -1, 9.5), times 0.5 x 2 x 2 = 2.
  EXPECT_EQ(moving->force, Vector(0, -2, 19));
  sys.GetPoints()->ClearForces();
  sys.ApplyParticleModifiers(&list, 0.5f, 2.0f, 1);
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->force, Vector(0, 0, 10));
  // Without a step length the velocities are zero.
  sys.GetPoints()->ClearForces();
  // The step length is a factor of the force too, so the force is zero even though the pusher
  // still asks for 10 along z.
  sys.ApplyParticleModifiers(&list, 0.0f, 2.0f, 0);
  EXPECT_EQ(Pusher::seen[1].v, Vector());
  EXPECT_EQ(moving->force, Vector());
  sys.ApplyParticleModifiers(nullptr, 0.5f, 2.0f, 0);
}

TEST(DynamicsSystem, FollowsAndMovesItsRoot) {
  const std::vector<Vector> pos = Line(3);
  DynamicsSettings settings = Falling();
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(2, 0, pos.data(), settings, Matrix(), nullptr));
  const std::vector<Vector> moved = {Vector(0, 1, 0), Vector(1, 1, 0), Vector(2, 1, 0)};
  // All three source points are moved, but only the fixed root may take its new position and rest
  // entry.
  EXPECT_TRUE(sys.FollowSource(moved.data(), TRUE));
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->position, moved[0]);
  EXPECT_EQ(sys.GetPoints()->GetPoint(1)->position, pos[1]);  // free points stay
  EXPECT_EQ(sys.GetStrand(0)->GetRestShape()[0], moved[0]);
  EXPECT_EQ(sys.GetStrand(0)->GetRestShape()[1], pos[1]);
  EXPECT_TRUE(sys.MoveRoot(Vector(0, 2, 0)));
  // Velocity comes from position minus previous, so the root's previous position has to move along
  // with it.
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->previous, Vector(0, 2, 0));
  Matrix frame = MatrixMove(Vector(0, 3, 0));
  EXPECT_TRUE(sys.MoveRootFrame(frame));
  EXPECT_EQ(sys.GetPoints()->GetPoint(0)->frame, frame);
  // The free point is carried by the change of the root's frame, 3 units, and not by the root's
  // distance from y = 2, which would be 1.
  EXPECT_EQ(sys.GetPoints()->GetPoint(1)->position, pos[1] + Vector(0, 3, 0));
  // Equal axes cancel to zero vectors, so the result is a plain difference of values and not a
  // usable transform.
  EXPECT_EQ(DynamicsSystem::MatrixDifference(frame, Matrix()), Matrix(Vector(0, 3, 0), Vector(), Vector(), Vector()));
  DynamicsSystem empty;
  EXPECT_FALSE(empty.MoveRoot(Vector()));
  EXPECT_FALSE(empty.MoveRootFrame(frame));
  empty.CopyPositionsOut(nullptr);
}

TEST(DynamicsSystem, CopiesAndStoredSystemsRunOnIdentically) {
  hostkit::DocFixture f;
  const std::vector<Vector> pos = Line(5);
  DynamicsSettings settings = Falling();
  settings.selfCollision = 1;
  settings.restPull = 0.1;
  const SegmentEntry segments[] = {{3, FALSE}, {2, FALSE}};
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(4, 2, pos.data(), settings, Matrix(), segments));
  // Frame 0 resets and frames 1 and 2 step, so the system is stored and copied in mid-motion, with
  // velocities and a last time that matter.
  for (LONG fr = 0; fr <= 2; ++fr) {
    const BaseTime t = Frame(fr);
    sys.Step(Matrix(), &t, settings, f.doc());
  }
  const std::string bytes = Stored(sys);
  DynamicsSystem read;
  ASSERT_TRUE(ReadInto(read, bytes));
  DynamicsSystem copy(sys);
  EXPECT_EQ(Stored(read), bytes);
  EXPECT_EQ(Stored(copy), bytes);
  EXPECT_EQ(read.GetStrand(1)->GetFirst(), 3);
  // A strand that was read must point at the array of its own system.
  EXPECT_EQ(read.GetStrand(1)->GetPoints(), read.GetPoints());
  EXPECT_EQ(read.GetStrand(1)->GetBoundingRadius(), sys.GetStrand(1)->GetBoundingRadius());
  const BaseTime t3 = Frame(3);
  // All three continue separately to frame 3. State left out of the copy or the stream that
  // affects motion would show as a difference, and the comparisons are exact.
  for (DynamicsSystem* s : {&sys, &read, &copy}) EXPECT_TRUE(s->Step(Matrix(), &t3, settings, f.doc()));
  EXPECT_EQ(Exported(read), Exported(sys));
  EXPECT_EQ(Exported(copy), Exported(sys));
  EXPECT_EQ(Stored(read), Stored(sys));
  EXPECT_NE(copy.GetPoints(), sys.GetPoints());
}

TEST(DynamicsSystem, StoredSystemsBeyondTheRecordsOrTheBytesFail) {
  const std::vector<Vector> pos = Line(3);
  DynamicsSystem sys;
  ASSERT_TRUE(sys.Setup(2, 0, pos.data(), Falling(), Matrix(), nullptr));
  const std::string good = Stored(sys);
  // Value offsets: header 12, count 5, gravity 9, flag 2, point count 5.
  auto patchLong = [&](size_t at, LONG v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + 1 + size_t(i)] = char((ULONG(v) >> (8 * i)) & 0xff);
    return b;
  };
  // From the end: the strand count, then one strand of 3 points.
  const size_t strandCountAt = good.size() - (5 + 5 + 5 + 9 + 25 + 5 + 3 * 25 + 2 * 9);
  struct Bad {
    const char* name;
    std::string bytes;
  };
  const std::vector<Bad> bad = {
      {"count above the bytes", patchLong(12, 0x7fffffff)},
      {"negative count", patchLong(12, -1)},
      {"point count above the count", patchLong(28, 4)},
      {"point count above the bytes", patchLong(28, 0x7ffffff0)},
      {"strand count above the bytes", patchLong(strandCountAt, 0x7fffffff)},
      {"negative strand count", patchLong(strandCountAt, -2)},
      {"truncated in the points", good.substr(0, 200)},
      {"truncated in the strands", good.substr(0, good.size() - 10)},
      {"header only", good.substr(0, 12)},
  };
  // Guards the offset worked out above: if the layout shifts, the test stops here instead of
  // patching some other value.
  ASSERT_EQ(good[strandCountAt], char(HYPERFILEVALUE_LONG));
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    DynamicsSystem r;
    // Filled first, so the checks below show that a failed read also empties a system that was in
    // use.
    ASSERT_TRUE(r.Setup(2, 0, pos.data(), Falling(), Matrix(), nullptr));
    EXPECT_FALSE(ReadInto(r, b.bytes));
    EXPECT_EQ(r.GetCount(), 0);
    EXPECT_EQ(r.GetPoints(), nullptr);
    EXPECT_FALSE(r.IsSetUp());
  }

  const std::vector<std::string> corpus = {good, Stored(DynamicsSystem())};
  const int only = hostkit::MutantToReproduce();
  const BaseTime t1 = Frame(1);
  hostkit::DocFixture f;
  int read = 0;
  // A negative `only` runs mutants 0 to 299; otherwise just the one with that index runs.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 300 : only + 1); ++i) {
    DynamicsSystem r;
    if (!ReadInto(r, hostkit::Mutant(corpus, 0x6479'6e73ULL, i))) continue;
    ++read;
    // Whatever was read steps without reading or writing out of bounds.
    r.Step(Matrix(), &t1, Falling(), f.doc());
    std::vector<Vector> out(size_t(r.GetCount()));
    r.CopyPositionsOut(out.data());
  }
  // Some mutants (changed values rather than structure) read and step.
  if (only < 0) {
    EXPECT_GT(read, 10);
  }
}

}  // namespace
