#include "geometry/volume_fractions.h"

#include <gtest/gtest.h>

#include "hostkit/hostkit.h"

namespace {

using namespace QUARN_GLOBAL::QUARN_TOLUM;

// A fraction channel that counts what reaches it; copies share the counters.
struct Counters {
  int resets = 0, frees = 0, freesAll = 0, destroyed = 0;
};

class CountingChannel : public iBase {
 public:
  explicit CountingChannel(Counters* c) : counters(c) {}
  CountingChannel(const CountingChannel& other) : iBase(other), counters(other.counters) {}
  ~CountingChannel() override { ++counters->destroyed; }
  void Reset() override { ++counters->resets; }
  void FreeData(bool all) override { ++(all ? counters->freesAll : counters->frees); }
  iBase* Clone() const override { return CloneAs(*this); }
  Counters* counters;
};

void AddChannel(Grid_VolumeFractions& f, int axis, int kind, Counters* c) {
  f.GetFractionMap().emplace(Grid_VolumeFractions::FractionKey(axis, kind),
                             Grid_VolumeFractions::FractionChannel(new CountingChannel(c)));
}

TEST(VolumeFractions, ResetAndFreeDataReachEveryChannel) {
  const struct { bool all; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    Counters n;
    Grid_VolumeFractions f;
    AddChannel(f, 0, 0, &n);
    AddChannel(f, 1, 0, &n);
    AddChannel(f, 2, 1, &n);
    f.Reset();
    EXPECT_EQ(n.resets, 3);
    EXPECT_TRUE(f.HasState(kStateDataReady));
    f.FreeData(c.all);
    EXPECT_EQ(c.all ? n.freesAll : n.frees, 3);
    EXPECT_EQ(n.destroyed, 3);
    EXPECT_TRUE(f.GetFractionMap().empty());
    EXPECT_EQ(f.HasState(kStateDataReady), !c.all) << "only a full release clears its own data";
  }
}

TEST(VolumeFractions, CopiesOwnCopiesOfTheChannels) {
  Counters n;
  {
    Grid_VolumeFractions f;
    f.SetMode(7);
    f.AddSideMask(Grid_VolumeFractions::kSideMinusZ);
    f.SetComplement(true);
    AddChannel(f, 0, 0, &n);
    AddChannel(f, 1, 2, &n);
    Grid_VolumeFractions copy(f);
    EXPECT_EQ(copy.GetMode(), 7u);
    EXPECT_EQ(copy.GetSideMask(), 16u);
    EXPECT_TRUE(copy.IsComplement());
    ASSERT_NE(copy.GetFractionChannel(1, 2), nullptr);
    EXPECT_NE(copy.GetFractionChannel(1, 2), f.GetFractionChannel(1, 2));
    EXPECT_EQ(copy.GetFractionChannel(2, 1), nullptr);
    Grid_VolumeFractions assigned;
    AddChannel(assigned, 5, 5, &n);
    assigned = f;
    EXPECT_EQ(assigned.GetFractionMap().size(), 2u);
    EXPECT_EQ(n.destroyed, 1) << "the target's own channel went";
  }
  EXPECT_EQ(n.destroyed, 7) << "every channel freed once";
}

TEST(VolumeFractions, SettingsAndLinks) {
  hostkit::DocFixture doc;
  BaseObject* host = doc.Add(Onull, "volume");
  Grid_VolumeFractions f(host, nullptr);
  f.SetComplement(true);
  EXPECT_TRUE(f.ReadParameters(0));
  EXPECT_EQ(f.GetSettings(), 2u);
  EXPECT_FALSE(f.IsComplement());
  EXPECT_TRUE(f.ResolveLinks(0));
  f.SetOwner(reinterpret_cast<iVolume*>(&f));
  f.ReleaseLinks();
  EXPECT_EQ(f.GetOwner(), nullptr);
  Grid_VolumeFractions orphan;
  EXPECT_TRUE(orphan.ReadParameters(0)) << "reads nothing of the host";
  EXPECT_FALSE(orphan.ResolveLinks(0));
}

}  // namespace
