/*
 * Checks that the state of a simulated strand system survives being written, read back and copied,
 * and that broken data is refused. The tests mostly run one path: Simulated steps a document with
 * a tag on a spline, Block turns the tag's owner into bytes, and Restore feeds those bytes to a
 * Fresh owner whose system is then compared with the first. An owner must have been through Init
 * before it can read, write or receive a copy, because Init gives it the system these need. The
 * level handed to Restore decides how much of a block is taken over: nothing at 0, points without
 * stored rest shapes at 1, and everything at 2.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "host/base_document.h"
#include "host/hyperfile.h"
#include "hostkit/mutation.h"
#include "utilities/dynamics_test_support.h"

namespace {

using dynamics_test::AddSpline;
using dynamics_test::DataOf;

// Writing and reading must name the same identifier, so both helpers take it from here.
constexpr LONG kIdent = 'dyns';

// The expectations report a failed write without stopping, so the caller still gets whatever bytes
// there are. The file is closed before its memory is taken.
std::vector<UCHAR> Stored(const std::function<Bool(HyperFile*)>& write) {
  HyperFile hf;
  EXPECT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_TRUE(write(&hf));
  EXPECT_TRUE(hf.Close());
  return hf.GetMemory();
}

// A block that cannot even be opened counts as a failed read, so callers have a single result to
// test.
Bool Restore(DynamicsOwner& owner, const BaseContainer& bc, const std::vector<UCHAR>& bytes, LONG level) {
  HyperFile hf;
  if (!hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size()))) return FALSE;
  return owner.Read(&bc, &hf, level);
}

class DynamicsState : public dynamics_test::Types {
 protected:
  // A tag on a spline of these segments, evaluated at frames 0 to 2 with the first points fixed.
  BaseTag* Simulated(hostkit::DocFixture& f, std::vector<LONG> segments) {
    SplineObject* sp = AddSpline(f, segments);
    BaseTag* tag = sp ? sp->MakeTag(DynamicsTag::kPluginId) : nullptr;
    if (!tag) return nullptr;
    // Both parameters are set before the first step, so the evaluation at frame 0 already sees
    // them.
    hostkit::SetParam(tag, DYNAMICS_ENABLE, GeData(LONG(1)));
    hostkit::SetParam(tag, DYNAMICS_FIXFIRST, GeData(LONG(1)));
    for (LONG frame = 0; frame <= 2; ++frame) {
      f.doc()->SetTime(BaseTime(frame, f.doc()->GetFps()));
      EXPECT_TRUE(f.Step());
    }
    return tag;
  }
  static std::vector<UCHAR> Block(const DynamicsOwner& owner) {
    return Stored([&](HyperFile* hf) { return owner.Write(hf); });
  }
  // A fresh owner as a loaded tag has it: Init, then its parameters.
  struct Fresh {
    // Declared before the owner, so it is built first and destroyed last; Init receives its
    // address.
    BaseContainer bc;
    DynamicsOwner owner;
    Fresh() { owner.Init(&bc); }
  };
};

// Reads the block value by value in the order Write must keep: counts, rest positions, two
// matrices, time, a flag, strand sizes, point states, and last the rest shapes with their lengths.
// Moving or adding a value in the format breaks this test.
TEST_F(DynamicsState, TwoStrandsOfFiveAreStoredInTheirLayout) {
  hostkit::DocFixture f;
  BaseTag* tag = Simulated(f, {5, 5});
  ASSERT_NE(tag, nullptr);
  DynamicsSystem* sys = DataOf(tag)->Owner().GetSystem();
  ASSERT_EQ(sys->GetStrandCount(), 2);
  // A fraction above one half tells truncation from rounding: 2.9 must come back as 2, where
  // rounding would give 3.
  sys->SetLastTime(2.9f);
  const std::vector<UCHAR> bytes = Block(DataOf(tag)->Owner());
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryRead(kIdent, bytes.data(), LLONG(bytes.size())));
  LONG l = 0;
  Vector v;
  Matrix m;
  Bool b = FALSE;
  Real r = 0.0;
  ASSERT_TRUE(hf.ReadLong(&l));
  EXPECT_EQ(l, 10) << "the point count seen last";
  ASSERT_TRUE(hf.ReadLong(&l));
  EXPECT_EQ(l, 2);
  ASSERT_TRUE(hf.ReadLong(&l));
  // The block holds the last index rather than the count, so ten points are stored as 9.
  EXPECT_EQ(l, 9);
  for (LONG i = 0; i < 10; ++i) {
    ASSERT_TRUE(hf.ReadVector(&v));
    EXPECT_EQ(v, sys->GetPoints()->GetPoint(i)->rest) << i;
  }
  // The matrices are read just to move past them; the next test compares them after loading.
  ASSERT_TRUE(hf.ReadMatrix(&m));
  ASSERT_TRUE(hf.ReadMatrix(&m));
  ASSERT_TRUE(hf.ReadLong(&l));
  EXPECT_EQ(l, 2) << "2.9 is stored truncated";
  ASSERT_TRUE(hf.ReadBool(&b));
  EXPECT_TRUE(b);
  for (int s = 0; s < 2; ++s) {
    ASSERT_TRUE(hf.ReadLong(&l));
    EXPECT_EQ(l, 5);
  }
  for (LONG i = 0; i < 10; ++i) {
    const DynamicsPoint* p = sys->GetPoints()->GetPoint(i);
    ASSERT_TRUE(hf.ReadBool(&b));
    EXPECT_EQ(b, p->attached != 0);
    ASSERT_TRUE(hf.ReadBool(&b));
    EXPECT_EQ(b, p->free != 0) << i;
    ASSERT_TRUE(hf.ReadVector(&v));
    EXPECT_EQ(v, p->position);
    ASSERT_TRUE(hf.ReadVector(&v));
    EXPECT_EQ(v, p->previous);
  }
  for (LONG s = 0; s < 2; ++s)
    for (LONG k = 0; k < 5; ++k) {
      ASSERT_TRUE(hf.ReadVector(&v));
      EXPECT_EQ(v, sys->GetStrand(s)->GetRestShape()[k]);
      // Shapes and lengths alternate, and five points span four segments, so no length follows the
      // fifth vector.
      if (k < 4) {
        ASSERT_TRUE(hf.ReadReal(&r));
        EXPECT_EQ(r, sys->GetStrand(s)->GetRestLengths()[k]);
      }
    }
  // Starts as a different type, so the check passes only if the header read really reports the
  // end.
  HYPERFILEVALUE next = HYPERFILEVALUE_LONG;
  ASSERT_TRUE(hf.ReadValueHeader(&next));
  EXPECT_EQ(next, HYPERFILEVALUE_NONE) << "nothing follows";

  Fresh loaded;
  ASSERT_TRUE(Restore(loaded.owner, loaded.bc, bytes, 2));
  // The fraction is lost for good: the system was at 2.9 when written and resumes at 2.0.
  EXPECT_EQ(loaded.owner.GetSystem()->GetLastTime(), 2.0f);
}

TEST_F(DynamicsState, LevelOneRestoresPointsButKeepsTheComputedRestShapes) {
  hostkit::DocFixture f;
  BaseTag* tag = Simulated(f, {3, 3});
  ASSERT_NE(tag, nullptr);
  const DynamicsSystem* sys = DataOf(tag)->Owner().GetSystem();
  DynamicsStrand* edited = sys->GetStrand(1);
  const Vector computed = edited->GetRestShape()[2];
  // These values cannot come from the spline, whose points lie 10 apart, so they show whether a
  // loaded strand took its rest shape from the block or computed it anew.
  edited->GetRestShape()[2] = Vector(7, 7, 7);
  edited->GetRestLengths()[1] = 77.0;
  const std::vector<UCHAR> bytes = Block(DataOf(tag)->Owner());
  const struct {
    LONG level;
    // Level 1 expects the shape and length from before the edit, level 2 the edited 7, 7, 7 and
    // 77.
    Vector shape;
    Real length;
  } cases[] = {{1, computed, 10.0}, {2, Vector(7, 7, 7), 77.0}};
  for (const auto& c : cases) {
    Fresh loaded;
    ASSERT_TRUE(Restore(loaded.owner, loaded.bc, bytes, c.level)) << c.level;
    const DynamicsSystem* got = loaded.owner.GetSystem();
    EXPECT_EQ(got->IsSetUp(), 1);
    EXPECT_EQ(loaded.owner.GetLastCount(), 6);
    ASSERT_EQ(got->GetCount(), 6);
    for (LONG i = 0; i < 6; ++i) {
      const DynamicsPoint* a = sys->GetPoints()->GetPoint(i);
      const DynamicsPoint* b = got->GetPoints()->GetPoint(i);
      EXPECT_EQ(b->position, a->position) << i;
      EXPECT_EQ(b->previous, a->previous) << i;
      EXPECT_EQ(b->free, a->free) << i;
      EXPECT_EQ(b->rest, a->rest) << i;
    }
    EXPECT_EQ(got->GetCurrentMatrix(), sys->GetCurrentMatrix());
    // The loaded rest matrix is expected to equal the saved system's current matrix, not its rest
    // matrix.
    EXPECT_EQ(got->GetRestMatrix(), sys->GetCurrentMatrix());
    EXPECT_EQ(got->GetStrand(1)->GetRestShape()[2], c.shape) << "level " << c.level;
    EXPECT_EQ(got->GetStrand(1)->GetRestLengths()[1], c.length) << "level " << c.level;
  }
  // Level 0 reads nothing.
  Fresh untouched;
  EXPECT_TRUE(Restore(untouched.owner, untouched.bc, bytes, 0));
  EXPECT_EQ(untouched.owner.GetSystem()->IsSetUp(), 0);
}

// Compares the clone with its source field by field. The strands differ in size, 4 and 2, so
// swapped or merged strands would show.
TEST_F(DynamicsState, ACopiedTagCarriesAnEqualSystem) {
  hostkit::DocFixture f;
  BaseTag* tag = Simulated(f, {4, 2});
  ASSERT_NE(tag, nullptr);
  const DynamicsSystem* sys = DataOf(tag)->Owner().GetSystem();
  // Edited after the simulation, so a copy that merely rebuilt its system from the spline would
  // fail the comparisons below.
  sys->GetPoints()->GetPoint(2)->SetFixed();
  sys->GetPoints()->GetPoint(2)->attached = 1;
  sys->GetStrand(0)->GetRestShape()[3] = Vector(1, 2, 3);
  auto* copy = static_cast<BaseTag*>(tag->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  const DynamicsOwner& owner = DataOf(copy)->Owner();
  const DynamicsSystem* got = owner.GetSystem();
  EXPECT_EQ(owner.GetLastCount(), 6);
  ASSERT_EQ(got->GetCount(), 6);
  ASSERT_EQ(got->GetStrandCount(), 2);
  EXPECT_EQ(got->GetLastTime(), sys->GetLastTime());
  EXPECT_EQ(got->GetPreviousMatrix(), sys->GetPreviousMatrix());
  for (LONG i = 0; i < 6; ++i) {
    const DynamicsPoint* a = sys->GetPoints()->GetPoint(i);
    const DynamicsPoint* b = got->GetPoints()->GetPoint(i);
    EXPECT_EQ(b->position, a->position) << i;
    EXPECT_EQ(b->previous, a->previous) << i;
    EXPECT_EQ(b->free, a->free) << i;
    EXPECT_EQ(b->attached, a->attached) << i;
  }
  EXPECT_EQ(got->GetStrand(0)->GetRestShape()[3], Vector(1, 2, 3));
  EXPECT_EQ(got->GetStrand(1)->GetCount(), 2);
  // The clone was never inserted anywhere, so the test has to free it.
  BaseTag::Free(copy);

  // Without a system on either side a copy copies nothing, and the rest of what needs one fails.
  DynamicsOwner bare;
  BaseContainer bc;
  Fresh fresh;
  // Copying from an owner without a system succeeds and leaves the target as Init made it, not set
  // up.
  EXPECT_TRUE(bare.CopyTo(fresh.owner, &fresh.bc));
  EXPECT_EQ(fresh.owner.GetSystem()->IsSetUp(), 0);
  EXPECT_TRUE(DataOf(tag)->Owner().CopyTo(bare, &bc));
  EXPECT_EQ(bare.GetSystem(), nullptr);
  HyperFile hf;
  ASSERT_TRUE(hf.OpenMemoryWrite(kIdent));
  EXPECT_FALSE(bare.Write(&hf));
  // The block is intact, so the failure comes from the owner, which has no system to read into.
  EXPECT_FALSE(Restore(bare, bc, Block(DataOf(tag)->Owner()), 2));
}

TEST_F(DynamicsState, DamagedBlocksFailCleanly) {
  hostkit::DocFixture f;
  BaseTag* tag = Simulated(f, {5, 5});
  ASSERT_NE(tag, nullptr);
  const std::vector<UCHAR> good = Block(DataOf(tag)->Owner());
  // Every cut of the block fails.
  for (size_t cut = 12; cut < good.size(); cut += 9) {
    Fresh loaded;
    // The cuts fall at 12, 21, 30 and so on, so the stream ends at varied places, within values as
    // well as between them.
    EXPECT_FALSE(Restore(loaded.owner, loaded.bc, std::vector<UCHAR>(good.begin(), good.begin() + long(cut)), 2))
        << "cut at " << cut;
  }
  // Counts beyond what follows; strands overlapping or beyond the points.
  auto head = [](HyperFile* hf, LONG strands, LONG lastIndex, const std::vector<LONG>& counts, LONG vectors) {
    // Writes a level 1 block for three points in the order the layout test reads. The header
    // numbers come from the caller and may contradict the vectors that actually follow.
    Bool ok = hf->WriteLong(3) && hf->WriteLong(strands) && hf->WriteLong(lastIndex);
    for (LONG i = 0; i < vectors; ++i) ok = ok && hf->WriteVector(Vector(i, 0, 0));
    ok = ok && hf->WriteMatrix(Matrix()) && hf->WriteMatrix(Matrix()) && hf->WriteLong(0) && hf->WriteBool(TRUE);
    for (LONG c : counts) ok = ok && hf->WriteLong(c);
    for (LONG i = 0; i < vectors; ++i)
      ok = ok && hf->WriteBool(FALSE) && hf->WriteBool(TRUE) && hf->WriteVector(Vector()) && hf->WriteVector(Vector());
    return ok;
  };
  // A sound table here has last index 2 for its three points. Each row spoils one aspect:
  // 0x7fffffff plus one overflows a LONG, -2 and 5 add up to the right 3 although one size is
  // negative, 2 and 2 reach past the third point, and four empty strands outnumber the points.
  const struct {
    const char* what;
    LONG strands, lastIndex;
    std::vector<LONG> counts;
    LONG vectors;
  } bad[] = {
      {"points beyond the stream", 1, 0x7ffffffe, {3}, 3},
      {"the largest last index", 1, 0x7fffffff, {3}, 3},
      {"a last index below -1", 1, -2, {3}, 3},
      {"strands beyond the stream", 1000000, 2, {1, 2}, 3},
      {"negative strand count", -1, 2, {}, 3},
      {"a negative strand", 2, 2, {-2, 5}, 3},
      {"strands past the points", 2, 2, {2, 2}, 3},
      {"more strands than points", 4, 2, {0, 0, 0, 0}, 3},
  };
  for (const auto& c : bad) {
    Fresh loaded;
    const auto bytes = Stored([&](HyperFile* hf) { return head(hf, c.strands, c.lastIndex, c.counts, c.vectors); });
    // Level 1, because these blocks carry no rest shapes; at level 2 they could fail for that
    // reason alone.
    EXPECT_FALSE(Restore(loaded.owner, loaded.bc, bytes, 1)) << c.what;
    // A refused block must leave the system not set up, rather than half filled.
    EXPECT_EQ(loaded.owner.GetSystem()->IsSetUp(), 0) << c.what;
  }
  Fresh loaded;
  // The control case: strands of 1 and 2 points cover the three points exactly, so the failures
  // above come from the spoiled numbers.
  const auto fine = Stored([&](HyperFile* hf) { return head(hf, 2, 2, {1, 2}, 3); });
  EXPECT_TRUE(Restore(loaded.owner, loaded.bc, fine, 1)) << "the table itself is sound";
}

TEST_F(DynamicsState, MutatedBlocksGiveAResultAndEvaluateSafely) {
  hostkit::DocFixture f;
  BaseTag* two = Simulated(f, {5, 5});
  BaseTag* one = Simulated(f, {3});
  ASSERT_TRUE(two && one);
  std::vector<std::string> corpus;
  for (BaseTag* t : {two, one}) {
    const auto bytes = Block(DataOf(t)->Owner());
    // The mutator works on strings, so the bytes are carried over unchanged and turned back into a
    // vector for reading.
    corpus.emplace_back(bytes.begin(), bytes.end());
  }
  SplineObject* target = AddSpline(f, {10}, "target");
  f.doc()->SetTime(BaseTime(1, f.doc()->GetFps()));
  const int only = hostkit::MutantToReproduce();
  int read = 0;
  // A negative number runs mutants 0 to 399; otherwise just the one asked for, so 57 runs i = 57
  // alone. The seed is fixed, which lets a reported index be repeated.
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 400 : only + 1); ++i) {
    const std::string m = hostkit::Mutant(corpus, 0x65d1a, i);
    Fresh loaded;
    loaded.bc.SetBool(DYNAMICS_ENABLE, TRUE);
    // Refusing a mutant is a valid outcome, so it is skipped rather than counted as a failure.
    if (!Restore(loaded.owner, loaded.bc, std::vector<UCHAR>(m.begin(), m.end()), 2)) continue;
    ++read;
    // Whatever was read, one evaluation follows the target's points without going past them.
    loaded.owner.Evaluate(&loaded.bc, f.doc(), target, Matrix());
    // The corpus blocks describe ten and three points, so a system read with another count must be
    // brought to the target's ten.
    EXPECT_EQ(loaded.owner.GetSystem()->GetCount(), 10) << "mutant " << i;
  }
  // Without this the test would pass even if every mutant were refused and nothing evaluated.
  EXPECT_GT(read, 0);
}

}  // namespace
