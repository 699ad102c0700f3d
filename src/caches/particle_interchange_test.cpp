/*
 * Exercises the way particles travel from storages into interchange files and back, first by
 * calling the export, read and check functions directly, then through a cache scene that records
 * and plays frames. Small storages and property lists are built by hand, a file is written, and
 * the result is compared either as a set of named attributes or as a refilled storage. Doubles are
 * narrowed to float32 on the way out, so expected values are exact floats or are written as
 * double(float(x)). The replaced global allocator shares one atomic limit with the test of refused
 * memory, which has to put it back to 0.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <random>

#include "caches/cache_test_folder.h"
#include "caches/particle_cache_test_scene.h"
#include "caches/particle_interchange.h"
#include "host/memory.h"
#include "host/threads.h"
#include "hostkit/mutation.h"

// When set, allocations larger than this are refused, as a system out of memory would refuse them.
// GCC takes the replaced pair below for a mismatch once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::size_t> gRefusedAbove{0};

// A limit of 0 turns the refusal off. Otherwise the comparison is strict: with 600 << 10 a request
// of 614400 bytes still succeeds and one of 614401 throws. The default array forms forward here,
// so vectors and arrays fall under the limit too.
void* operator new(std::size_t n) {
  const std::size_t refused = gRefusedAbove.load(std::memory_order_relaxed);
  if (refused > 0 && n > refused) throw std::bad_alloc();
  // malloc(0) may return null, which would be mistaken for exhausted memory, so a request of zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Paired with the deletes below, as the plain one is.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // Goes through the throwing form so that the limit holds for nothrow callers as well; they see
  // the refusal as a null pointer.
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Memory from both operator new forms above comes from malloc, so free is its only matching
// release. The sized form ignores its size for the same reason.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace particle_cache_test;
using particleio::AttributeType;

// Binary mode keeps line ends and control bytes as they are. A file that cannot be opened gives an
// empty string, not an error.
std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, so it is flushed and closed at the end of the statement and the bytes
// can be read back as soon as this returns.
void Put(const fs::path& p, const std::string& b) { std::ofstream(p, std::ios::binary | std::ios::trunc) << b; }

// Comparing bits instead of values tells -0.0 from 0.0, which == would accept as equal.
std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// A storage of its own: one block of `n` particles at (i, 2i, 3i) with velocity (-i, 0, 1).
struct Storage {
  ParticleFactory f;
  // The single cell exists even for n = 0, because Add and operator[] go straight to cells[0].
  explicit Storage(int n = 0) {
    f.cells.resize(1);
    for (int i = 0; i < n; ++i) Add(Vec3D<double>(i, 2.0 * i, 3.0 * i), Vec3D<double>(-i, 0.0, 1.0));
  }
  // Takes the id from the storage's own counter and advances it, so ids stay distinct within one
  // storage. The returned pointer lets a caller set properties on the new particle.
  TolumParticle* Add(const Vec3D<double>& pos, const Vec3D<double>& vel) {
    auto* p = new TolumParticle(pos, vel);
    p->id = std::int32_t(f.nextId++);
    f.cells[0].push_back(p);
    return p;
  }
  // Neither the index nor the slot is checked: a slot set to null must not be reached through
  // here. After an import the same call gives the imported particles, since it looks up cells[0]
  // anew.
  TolumParticle& operator[](int i) { return *f.cells[0][std::size_t(i)]; }
};

// Property objects standing for the ids, as the cache hands them over.
struct Properties {
  // Owns the objects that list points to. They live on the heap one by one, so growth of this
  // vector leaves the raw pointers in list valid; both end with the Properties object, which must
  // outlive any call that is given list.
  std::vector<std::unique_ptr<iProperty>> owned;
  std::vector<iProperty*> list;
  explicit Properties(std::initializer_list<std::int32_t> ids) {
    for (std::int32_t id : ids) {
      owned.push_back(std::make_unique<Property<double>>(id, 0.0, nullptr, nullptr));
      list.push_back(owned.back().get());
    }
  }
};

// Keeps the order in which the set holds its attributes, so comparing the result with a list
// checks order and duplicates as well as presence.
std::vector<std::string> Names(const particleio::ParticleSet& set) {
  std::vector<std::string> out;
  for (int a = 0; a < set.attributeCount(); ++a) out.push_back(set.attribute(a).name);
  return out;
}

class ParticleInterchangeTest : public cache_test::FolderTest {
 protected:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  // Writes the storages uncompressed and reads the file back with the plain reader, without the
  // import code. The checks are EXPECT because the fatal ASSERT forms cannot be used in a function
  // that returns a value; after a failure the caller goes on with whatever set the read left.
  particleio::ParticleSet Export(const char* name, std::vector<const ParticleFactory*> storages, const Properties& props) {
    const std::string error = ExportInterchangeFile(Path(name), storages, props.list, false);
    EXPECT_EQ(error, "");
    particleio::ReadResult r = particleio::read(Path(name));
    EXPECT_TRUE(r) << r.error;
    return std::move(r.set);
  }
};

// ---- export

TEST_F(ParticleInterchangeTest, OnlyPropertiesWithAnObjectAreExported) {
  Storage s(3);
  for (int i = 0; i < 3; ++i) {
    s[i].SetScalar(0.25 * i, ParticlePropertyId::Radius);
    // Temperature is set on the particles but has no object in the list handed to the export, so
    // it must be missing from the names below.
    s[i].SetScalar(300.0, ParticlePropertyId::Temperature);
  }
  const particleio::ParticleSet set = Export("radius.bgeo", {&s.f}, Properties{ParticlePropertyId::Radius});
  EXPECT_EQ(Names(set), (std::vector<std::string>{"position", "velocity", "id", "radius"}));
  const particleio::Attribute radius = set.attribute("radius");
  ASSERT_TRUE(radius.valid());
  // Particle 2 got 0.25 * 2 = 0.5, which a float holds exactly, so plain equality is enough.
  EXPECT_EQ(*set.floats(radius, 2), 0.5f);
}

TEST_F(ParticleInterchangeTest, EveryGroupGoesIntoOneFileWithRunningIds) {
  Storage a(10), b(5);
  // The null between the two storages stands for a group without one: it has to be skipped without
  // using up an id or a particle index.
  const particleio::ParticleSet set = Export("two.prt", {&a.f, nullptr, &b.f}, Properties{});
  ASSERT_EQ(set.particleCount(), 15);
  const particleio::Attribute id = set.attribute("id");
  const particleio::Attribute pos = set.attribute("position");
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(*set.ints(id, i), i);
    // Positions start over with the second storage while ids run on: particle 12 of the file is
    // b's particle 2, so its id is 12 and its x is 2.
    EXPECT_EQ(set.floats(pos, i)[0], float(i < 10 ? i : i - 10));
  }
}

TEST_F(ParticleInterchangeTest, VelocityAndPositionObjectsAddNoSecondAttribute) {
  Storage s(2);
  // Position and velocity are among the attributes written in any case, so listing their property
  // objects must not write them twice. Normal is the only real addition and appears under the name
  // N.
  s[0].SetVector(Vec3D<double>(1, 2, 3), ParticlePropertyId::Normal);
  const particleio::ParticleSet set =
      Export("once.bgeo", {&s.f}, Properties{ParticlePropertyId::Velocity, ParticlePropertyId::Position, ParticlePropertyId::Normal});
  EXPECT_EQ(Names(set), (std::vector<std::string>{"position", "velocity", "id", "N"}));
}

TEST_F(ParticleInterchangeTest, AParticleLackingAnExportedPropertyWritesItsDefault) {
  Storage s(3);
  s[0].SetScalar(2.0, ParticlePropertyId::Age);
  s[0].SetVector(Vec3D<double>(1, 0, 0), ParticlePropertyId::Normal);
  s[0].SetVector(Vec3D<double>(7, 7, 7), ParticlePropertyId::OldPosition);
  const particleio::ParticleSet set = Export(
      "defaults.geo", {&s.f},
      Properties{ParticlePropertyId::Age, ParticlePropertyId::Normal, ParticlePropertyId::OldPosition});
  const particleio::Attribute age = set.attribute("age"), n = set.attribute("N"), old = set.attribute("oldposition");
  ASSERT_TRUE(age.valid() && n.valid() && old.valid());
  EXPECT_EQ(*set.floats(age, 0), 2.0f);
  // Only particle 0 was given an age, so particle 1 shows the default that the export fills in,
  // here 10000.
  EXPECT_EQ(*set.floats(age, 1), 10000.0f);
  // floats() points at the first of three consecutive values, so the pair of pointers copies one
  // whole vector. The default normal is (0, 1, 0), not zero.
  EXPECT_EQ(std::vector<float>(set.floats(n, 2), set.floats(n, 2) + 3), (std::vector<float>{0, 1, 0}));
  // Without an old position a particle writes where it is.
  EXPECT_EQ(std::vector<float>(set.floats(old, 0), set.floats(old, 0) + 3), (std::vector<float>{7, 7, 7}));
  EXPECT_EQ(std::vector<float>(set.floats(old, 2), set.floats(old, 2) + 3), (std::vector<float>{2, 4, 6}));
}

TEST_F(ParticleInterchangeTest, AttributesComeFromTheFirstLiveParticleAndEmptySlotsAddNothing) {
  Storage s(3);
  // An empty first slot and a free last one.
  s.f.cells[0][0]->DiscardProperties();
  delete s.f.cells[0][0];
  // Nulled after the delete so that a walk over the cell meets a hole and not a dangling pointer.
  s.f.cells[0][0] = nullptr;
  s[1].SetScalar(0.5, ParticlePropertyId::Radius);
  // One entry for the one cell, saying that one slot at its end is free. Of the three slots the
  // first is null and the last is free, which leaves only the particle at x = 1 to be written.
  s.f.freeSlots.assign(1, 1);
  const particleio::ParticleSet set = Export("holes.pdc", {&s.f}, Properties{ParticlePropertyId::Radius});
  ASSERT_EQ(set.particleCount(), 1);
  EXPECT_TRUE(set.attribute("radius").valid());
  EXPECT_EQ(set.floats(set.attribute("position"), 0)[0], 1.0f);
}

TEST_F(ParticleInterchangeTest, AnAttributeALaterGroupBringsGivesEarlierParticlesTheDefault) {
  Storage a(2), b(1);
  // No particle of the first storage has a mass, so the attribute first turns up at file index 2.
  // Indices 0 and 1 are already laid down by then and must read as the default mass 1.
  b[0].SetScalar(3.0, ParticlePropertyId::Mass);
  const particleio::ParticleSet set = Export("late.bgeo", {&a.f, &b.f}, Properties{ParticlePropertyId::Mass});
  const particleio::Attribute mass = set.attribute("mass");
  ASSERT_TRUE(mass.valid());
  EXPECT_EQ(*set.floats(mass, 0), 1.0f);
  EXPECT_EQ(*set.floats(mass, 2), 3.0f);
}

TEST_F(ParticleInterchangeTest, NoParticleStillWritesAFileWithTheFixedAttributes) {
  Storage none;
  for (const char* name : {"none.prt", "none.bgeo", "none.geo", "none.pdc"}) {
    SCOPED_TRACE(name);
    // Radius is listed, yet no particle carries it, so the file holds only the three fixed
    // attributes. The null storage checks that nothing is assumed about the group list either.
    const particleio::ParticleSet set = Export(name, {&none.f, nullptr}, Properties{ParticlePropertyId::Radius});
    EXPECT_GT(fs::file_size(dir_ / name), 0u);
    EXPECT_EQ(set.particleCount(), 0);
    EXPECT_EQ(Names(set), (std::vector<std::string>{"position", "velocity", "id"}));
  }
}

// ---- import

TEST_F(ParticleInterchangeTest, ImportNamesAreExactAndTypesMustFit) {
  // An id of -1 means that the attribute maps to no property. That happens for a wrong type (color
  // as one float, radius as an int), for a different case (Color), and for id, which the import
  // does not take over.
  struct Case {
    const char* name;
    AttributeType type;
    std::int32_t id;
  };
  const Case cases[] = {
      {"N", AttributeType::Vector, ParticlePropertyId::Normal},
      {"normal", AttributeType::Vector, ParticlePropertyId::Normal},
      {"temp", AttributeType::Float, ParticlePropertyId::Temperature},
      {"temperature", AttributeType::Float, ParticlePropertyId::Temperature},
      {"color", AttributeType::Float, -1},
      {"Color", AttributeType::Vector, -1},
      {"id", AttributeType::Int, -1},
      {"radius", AttributeType::Int, -1},
      {"position", AttributeType::Vector, ParticlePropertyId::Position},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttributeToPropertyId(c.name, c.type, particleio::valueCount(c.type)), c.id);
  }
}

TEST_F(ParticleInterchangeTest, ImportMapsNormalsAndTemperaturesAndIgnoresAFloatColor) {
  for (const char* normal : {"N", "normal"}) {
    for (const char* temp : {"temp", "temperature"}) {
      SCOPED_TRACE(std::string(normal) + " " + temp);
      particleio::ParticleSet set;
      const auto pos = set.addAttribute("position", AttributeType::Vector);
      const auto n = set.addAttribute(normal, AttributeType::Vector);
      const auto t = set.addAttribute(temp, AttributeType::Float);
      const auto color = set.addAttribute("color", AttributeType::Float);
      const auto id = set.addAttribute("id", AttributeType::Int);
      // Two particles are enough to tell the file's content from the storage's: only particle 1 is
      // given values below, and the storage starts with five particles that must all go.
      set.addParticles(2);
      set.floats(pos, 1)[0] = 4.0f;
      set.floats(n, 1)[2] = 1.0f;
      *set.floats(t, 1) = 350.0f;
      *set.floats(color, 1) = 0.5f;
      *set.ints(id, 1) = 77;
      ASSERT_TRUE(particleio::write(Path("in.bgeo"), set, false));
      Storage s(5);
      const InterchangeImport r = ReadInterchangeFile(Path("in.bgeo"), s.f, 0.0, Vec3D<double>());
      ASSERT_TRUE(r.loaded) << r.error;
      ASSERT_EQ(s.f.cells.size(), 1u);
      ASSERT_EQ(s.f.cells[0].size(), 2u);
      TolumParticle& p = s[1];
      Vec3D<double> got;
      EXPECT_TRUE(p.GetVectorIfPresent(ParticlePropertyId::Normal, got));
      EXPECT_EQ(got.z, 1.0);
      // The fallback of -1 tells a missing temperature from one that was read, as no particle here
      // has that value.
      EXPECT_EQ(p.GetScalar(-1.0, ParticlePropertyId::Temperature), 350.0);
      EXPECT_FALSE(p.HasProperty(ParticlePropertyId::Color));
      EXPECT_EQ(p.position.x, 4.0);
      EXPECT_EQ(p.id, 1);  // the storage's own ids, never the file's
      // What the file gave, for the nodes that write on played particles.
      std::vector<std::int32_t> given = r.given;
      // The order of the list is not part of what is tested, so it is sorted by id to match the
      // expected one. Neither the float color nor the id may appear in it.
      std::sort(given.begin(), given.end());
      EXPECT_EQ(given, (std::vector<std::int32_t>{ParticlePropertyId::Temperature, ParticlePropertyId::Normal,
                                                  ParticlePropertyId::Position}));
    }
  }
}

TEST_F(ParticleInterchangeTest, AtAFractionalFrameNewParticlesMoveOnlyByTheOffset) {
  Storage out(3);
  // An old position far from the present one would show up if the import blended the two: halfway
  // between -5 and 1 lies -2, which with the offset gives x = 8 where 11 is expected.
  out[1].SetVector(Vec3D<double>(-5, -5, -5), ParticlePropertyId::OldPosition);
  Export("frac.prt", {&out.f}, Properties{ParticlePropertyId::OldPosition});
  Storage in(1);
  ASSERT_TRUE(ReadInterchangeFile(Path("frac.prt"), in.f, 0.5, Vec3D<double>(10, 20, 30)).loaded);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(in[i].position.x, 10.0 + i);
    // The offset is added once to the position in the file: particle 2 lies at z = 6, so it
    // arrives at 36.
    EXPECT_EQ(in[i].position.z, 30.0 + 3.0 * i);
  }
}

TEST_F(ParticleInterchangeTest, AFileOfNoParticleEmptiesTheStorageABadFileLeavesItAsItWas) {
  Storage s(4);
  s[2].SetScalar(1.5, ParticlePropertyId::Density);
  // Taken before the failing read, so that the comparison afterwards catches a storage that was
  // cleared or partly filled before the file turned out to be missing.
  const Snapshot before = Snap(s.f);
  InterchangeImport r = ReadInterchangeFile(Path("missing.bgeo"), s.f, 0.0, Vec3D<double>());
  EXPECT_FALSE(r.loaded);
  EXPECT_NE(r.error.find("missing.bgeo"), std::string::npos);
  EXPECT_EQ(Snap(s.f), before);
  // A frame of no particles is a frame: nothing of the one before stays.
  Storage none;
  Export("none.bgeo", {&none.f}, Properties{});
  r = ReadInterchangeFile(Path("none.bgeo"), s.f, 0.0, Vec3D<double>());
  EXPECT_TRUE(r.loaded);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(Snap(s.f), Snap(none.f));
}

// A compressed file whose particles would pass the run's memory budget: the read counts in the
// run's account as it expands, ends at the budget with a line naming it, leaves the storage and
// the account as they were, and is never taken for damage; a stop asked of the run's thread ends
// the read as well.
TEST_F(ParticleInterchangeTest, ACompressedFileEndsAtTheMemoryBudgetOrAStop) {
  particleio::ParticleSet set;
  const auto pos = set.addAttribute("position", AttributeType::Vector);
  set.addParticles(100000);
  for (int i = 0; i < set.particleCount(); ++i) set.floats(pos, i)[0] = 1.0f;
  ASSERT_TRUE(particleio::write(Path("many.xyz"), set, true));
  // The rows are all alike and compress to under 64 KB, while the positions alone need 100000 * 12
  // = 1.2 MB once expanded. The size on disk therefore cannot warn of the budget; the limit has to
  // be met while expanding.
  ASSERT_LT(fs::file_size(Path("many.xyz")), 64u << 10);
  Storage s(3);
  const Snapshot before = Snap(s.f);
  const LLONG held = GeMemoryBudgetInUse();
  // The budget is a total that includes what is already in use, so the 512 KB of room is added to
  // the current figure.
  hostimpl::SetMemoryBudget(held + (512 << 10));
  const InterchangeImport r = ReadInterchangeFile(Path("many.xyz"), s.f, 0.0, Vec3D<double>());
  std::int64_t particles = -1;
  std::string reason;
  InterchangeLimit limit = InterchangeLimit::kNone;
  EXPECT_FALSE(CheckInterchangeFile(Path("many.xyz"), particles, reason, nullptr, &limit));
  // Lifts the budget before the remaining checks. The EXPECT above does not leave the function
  // when it fails, so this line is reached either way, and the full read at the end depends on it.
  hostimpl::SetMemoryBudget(0);
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.limit, InterchangeLimit::kBudget);
  EXPECT_NE(r.error.find("its particles do not fit in the memory budget of "), std::string::npos) << r.error;
  EXPECT_EQ(limit, InterchangeLimit::kBudget);
  // The check gives only the reason, without the file, whereas the import's error in the test of a
  // missing file does name it.
  EXPECT_EQ(reason.find("many.xyz"), std::string::npos) << reason;
  EXPECT_EQ(Snap(s.f), before);
  // Whatever the cut read had counted must be given back, otherwise later reads in the same
  // process would have less room.
  EXPECT_EQ(GeMemoryBudgetInUse(), held);

  BaseThread stopped;
  // The thread never runs here; asking it to end is enough for the read to find a stop request.
  stopped.End(FALSE);
  const InterchangeImport cut = ReadInterchangeFile(Path("many.xyz"), s.f, 0.0, Vec3D<double>(), &stopped);
  EXPECT_FALSE(cut.loaded);
  EXPECT_EQ(cut.limit, InterchangeLimit::kStop);
  EXPECT_EQ(Snap(s.f), before);
  // Within the budget the same file plays.
  const InterchangeImport whole = ReadInterchangeFile(Path("many.xyz"), s.f, 0.0, Vec3D<double>());
  EXPECT_TRUE(whole.loaded) << whole.error;
  EXPECT_EQ(s.f.cells[0].size(), 100000u);
}

// The same file while the system refuses blocks above 600 KB (its particles' positions take 1.1 MB):
// the read is cut short by memory, never taken for damage, and leaves the storage and the account
// as they were; with the memory there it plays.
TEST_F(ParticleInterchangeTest, AReadTheSystemRefusesMemoryEndsAsMemoryNotDamage) {
  particleio::ParticleSet set;
  const auto pos = set.addAttribute("position", AttributeType::Vector);
  set.addParticles(100000);
  for (int i = 0; i < set.particleCount(); ++i) set.floats(pos, i)[0] = 1.0f;
  ASSERT_TRUE(particleio::write(Path("many.xyz"), set, true));
  Storage s(3);
  const Snapshot before = Snap(s.f);
  const LLONG held = GeMemoryBudgetInUse();
  // Set as late as possible and cleared before anything is checked, because it applies to the
  // whole process, including what the test framework allocates for its messages.
  gRefusedAbove = 600 << 10;
  const InterchangeImport r = ReadInterchangeFile(Path("many.xyz"), s.f, 0.0, Vec3D<double>());
  std::int64_t particles = -1;
  std::string reason;
  InterchangeLimit limit = InterchangeLimit::kNone;
  // Kept in a variable instead of being checked on the spot, so that the limit is back at 0 before
  // any failure is reported.
  const bool checked = CheckInterchangeFile(Path("many.xyz"), particles, reason, nullptr, &limit);
  gRefusedAbove = 0;
  EXPECT_FALSE(r.loaded);
  EXPECT_EQ(r.limit, InterchangeLimit::kMemory);
  // The whole text is compared, so the message must carry the path once and put nothing else
  // around the reason.
  EXPECT_EQ(r.error, Path("many.xyz") + ": out of memory");
  EXPECT_FALSE(checked);
  EXPECT_EQ(limit, InterchangeLimit::kMemory);
  EXPECT_EQ(Snap(s.f), before);
  EXPECT_EQ(GeMemoryBudgetInUse(), held);
  const InterchangeImport whole = ReadInterchangeFile(Path("many.xyz"), s.f, 0.0, Vec3D<double>());
  EXPECT_TRUE(whole.loaded) << whole.error;
  EXPECT_EQ(s.f.cells[0].size(), 100000u);
}

// ---- round trips: format x compressed x particle count, vector, float and int attributes

TEST_F(ParticleInterchangeTest, RoundTripsGiveEveryValueBackBitForBit) {
  // The fixed seed repeats the values from run to run with the same build. The order in which the
  // arguments below draw from it is left open by the language, so the checks compare with the
  // storage and not with written numbers.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  for (const char* ext : {"prt", "bgeo", "geo", "pdc"}) {
    for (bool compressed : {false, true}) {
      for (int n : {0, 1, 5, 1000}) {
        SCOPED_TRACE(std::string(ext) + (compressed ? " compressed " : " plain ") + std::to_string(n));
        Storage s;
        for (int i = 0; i < n; ++i) {
          // The factor brings the last velocity component down to 1e-27 and less, still within the
          // normal range of a float. A text format that writes a fixed number of decimals would
          // lose it.
          TolumParticle* p = s.Add(Vec3D<double>(u(rng), u(rng), u(rng)), Vec3D<double>(u(rng), u(rng), 1e-30 * u(rng)));
          p->SetScalar(u(rng), ParticlePropertyId::Radius);
          p->SetVector(Vec3D<double>(u(rng), u(rng), u(rng)), ParticlePropertyId::Color);
        }
        // The name is the same for each count and for both compression settings, so every export
        // has to replace the file before it. After 1000 plain particles comes a compressed file of
        // none, where leftovers would show at once.
        const std::string path = Path((std::string("trip.") + ext).c_str());
        const Properties props{ParticlePropertyId::Radius, ParticlePropertyId::Color};
        ASSERT_EQ(ExportInterchangeFile(path, {&s.f}, props.list, compressed), "");
        const particleio::ReadResult file = particleio::read(path);
        ASSERT_TRUE(file) << file.error;
        ASSERT_EQ(file.set.particleCount(), n);
        const auto pos = file.set.attribute("position"), vel = file.set.attribute("velocity");
        const auto color = file.set.attribute("color"), radius = file.set.attribute("radius");
        const auto id = file.set.attribute("id");
        // With no particles the file has only the fixed attributes, so color and radius can be
        // asked for only when there is something that carries them.
        if (n > 0) {
          ASSERT_TRUE(color.valid() && radius.valid());
        }
        ASSERT_TRUE(pos.valid() && vel.valid() && id.valid());
        // Starts with two particles of its own, which the import must replace and not add to.
        Storage back(2);
        const InterchangeImport r = ReadInterchangeFile(path, back.f, 0.0, Vec3D<double>());
        ASSERT_EQ(r.error, "");
        ASSERT_TRUE(r.loaded);
        for (int i = 0; i < n; ++i) {
          const TolumParticle& p = s[i];
          const TolumParticle& q = back[i];
          Vec3D<double> c, qc;
          p.GetVectorIfPresent(ParticlePropertyId::Color, c);
          ASSERT_TRUE(q.GetVectorIfPresent(ParticlePropertyId::Color, qc));
          for (int a = 0; a < 3; ++a) {
            ASSERT_EQ(Bits(file.set.floats(pos, i)[a]), Bits(float(p.position[a])));
            ASSERT_EQ(Bits(file.set.floats(vel, i)[a]), Bits(float(p.velocity[a])));
            ASSERT_EQ(Bits(file.set.floats(color, i)[a]), Bits(float(c[a])));
            // The import widens the floats of the file: a position of 0.1 comes back as
            // double(0.1f), about 0.1000000015. Comparing with the original double would fail for
            // most random values.
            ASSERT_EQ(q.position[a], double(float(p.position[a])));
            ASSERT_EQ(q.velocity[a], double(float(p.velocity[a])));
            ASSERT_EQ(qc[a], double(float(c[a])));
          }
          ASSERT_EQ(Bits(*file.set.floats(radius, i)), Bits(float(p.GetScalar(0.0, ParticlePropertyId::Radius))));
          ASSERT_EQ(q.GetScalar(0.0, ParticlePropertyId::Radius), double(float(p.GetScalar(0.0, ParticlePropertyId::Radius))));
          ASSERT_EQ(*file.set.ints(id, i), i);
        }
      }
    }
  }
}

// A bin record holds every field of its version; the writer fills those it had no value for with
// placeholders (mass 1, density 1, age 0, ...). The import makes only what the cache lists.
TEST_F(ParticleInterchangeTest, ABinFileGivesBackOnlyTheListedProperties) {
  Storage s(3);
  // 0.5, 1.5 and 2.5 are exact floats and none equals the placeholder density of 1, so a value
  // from the particle can be told from one the writer filled in.
  for (int i = 0; i < 3; ++i) s[i].SetScalar(0.5 + i, ParticlePropertyId::Density);
  const Properties density{ParticlePropertyId::Density};
  const std::string path = Path("listed.bin");
  ASSERT_EQ(ExportInterchangeFile(path, {&s.f}, density.list, false), "");
  const std::int32_t placeholders[] = {ParticlePropertyId::Mass,      ParticlePropertyId::Age,
                                       ParticlePropertyId::Viscosity, ParticlePropertyId::Temperature,
                                       ParticlePropertyId::Vorticity, ParticlePropertyId::Normal,
                                       ParticlePropertyId::UV,        ParticlePropertyId::Density};
  // The cast is needed because the braces must hold a single type, and a bare nullptr has one of
  // its own. The null round passes an empty list and expects none of the properties, not even the
  // density that was really recorded.
  for (const Properties* listed : {&density, static_cast<const Properties*>(nullptr)}) {
    SCOPED_TRACE(listed ? "density listed" : "nothing listed");
    Storage back;
    const InterchangeImport r =
        ReadInterchangeFile(path, back.f, 0.0, Vec3D<double>(), nullptr, listed ? listed->list : std::vector<iProperty*>{});
    ASSERT_EQ(r.error, "");
    ASSERT_TRUE(r.loaded);
    ASSERT_EQ(back.f.cells[0].size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(back[i].position, s[i].position);
      EXPECT_EQ(back[i].velocity, s[i].velocity);
      for (std::int32_t id : placeholders) {
        EXPECT_EQ(back[i].HasProperty(id), listed && id == ParticlePropertyId::Density) << id;
        // The given list belongs to the file and not to a particle, so one look is enough.
        // Comparing the count with a bool asks for exactly one entry or none, which would also
        // catch a duplicate.
        if (i == 0) {
          EXPECT_EQ(std::count(r.given.begin(), r.given.end(), id), listed && id == ParticlePropertyId::Density) << id;
        }
      }
      if (listed) {
        EXPECT_EQ(back[i].GetScalar(0.0, ParticlePropertyId::Density), 0.5 + i);
      }
    }
  }
}

// ---- through the cache

class InterchangeCacheTest : public cache_test::FolderTest {
 protected:
  fs::path Frame(LONG f, const char* ext) const { return DropsFrame(dir_, f, ext); }
  // Points a_ and b_ at the groups of the new scene. A loop that builds one scene per round
  // therefore has to use them only after this call.
  std::unique_ptr<CacheScene> TwoGroups(LONG format, LONG compression = 0) {
    return TwoGroupScene(dir_, format, a_, b_, compression);
  }
  BaseObject* a_ = nullptr;
  BaseObject* b_ = nullptr;
};

TEST_F(InterchangeCacheTest, RecordedFramesPlayBackIntoTheFirstGroupAndMarkIt) {
  struct Case {
    LONG format;
    const char* ext;
    LONG compression;
  };
  for (const Case& c : {Case{1, "prt", 0}, Case{2, "bgeo", 0}, Case{2, "bgeo", 1}, Case{4, "geo", 1}, Case{10, "pdc", 0}}) {
    SCOPED_TRACE(c.ext + std::to_string(c.compression));
    auto s = TwoGroups(c.format, c.compression);
    // Mode 1 records and mode 0 plays; the tests below switch between the two on the same scene.
    s->Set(kCacheParamMode, GeData(LONG(1)));
    s->SetFrame(2);
    hostimpl::ClearLogs();
    s->Record();
    ASSERT_TRUE(fs::exists(Frame(2, c.ext)));
    EXPECT_TRUE(hostimpl::ConsoleLines().empty());
    const std::string bytes = Bytes(Frame(2, c.ext));
    // 0x1f 0x8b opens a gzip stream. The casts matter where char is signed, since there 0x8b reads
    // as -117 and would never equal 139; the size test keeps both indexes within the string.
    EXPECT_EQ(bytes.size() > 2 && std::uint8_t(bytes[0]) == 0x1f && std::uint8_t(bytes[1]) == 0x8b,
              c.compression > 0 && c.format != 1);
    const particleio::ReadResult file = particleio::read(Frame(2, c.ext).string());
    ASSERT_TRUE(file) << file.error;
    EXPECT_EQ(file.set.particleCount(), 12);
    EXPECT_EQ(Names(file.set), (std::vector<std::string>{"position", "velocity", "id", "density", "N"}));

    // Expected: the first group's particles followed by the second's, rounded to float32.
    std::vector<std::vector<double>> expected;
    // Collected before the playback, which replaces the first group's particles. The order, a_ and
    // then b_, is the order in which the file has to hold them.
    for (BaseObject* g : {a_, b_})
      for (const ParticleCell& cell : s->Storage(g).cells)
        for (const TolumParticle* p : cell) {
          Vec3D<double> n;
          p->GetVectorIfPresent(ParticlePropertyId::Normal, n);
          std::vector<double> v;
          // These ten values must stay in the same order as those gathered after the playback, as
          // the two lists are compared as a whole.
          for (double x : {p->position.x, p->position.y, p->position.z, p->velocity.x, p->velocity.y, p->velocity.z,
                           p->GetScalar(0.0, ParticlePropertyId::Density), n.x, n.y, n.z})
            v.push_back(double(float(x)));
          expected.push_back(v);
        }

    s->Set(kCacheParamMode, GeData(LONG(0)));
    // Gives the second group content that differs from the recorded frame, so that a playback that
    // wrote to it would be noticed.
    s->Fill(b_, 2, {2});
    const Snapshot second = Snap(s->Storage(b_));
    s->PlayBack();
    EXPECT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache));
    EXPECT_TRUE(s->Group(a_)->IsTypeFromCache(2));
    EXPECT_FALSE(s->Group(b_)->HasState(kStateLoadedFromCache));
    EXPECT_EQ(Snap(s->Storage(b_)), second);
    const ParticleFactory& st = s->Storage(a_);
    ASSERT_EQ(st.cells.size(), 1u);
    ASSERT_EQ(st.cells[0].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const TolumParticle* p = st.cells[0][i];
      Vec3D<double> n;
      p->GetVectorIfPresent(ParticlePropertyId::Normal, n);
      const std::vector<double> got = {p->position.x, p->position.y, p->position.z, p->velocity.x, p->velocity.y,
                                       p->velocity.z, p->GetScalar(0.0, ParticlePropertyId::Density), n.x, n.y, n.z};
      EXPECT_EQ(got, expected[i]) << i;
      // Ids follow the place in the file, so the second group's particles go on counting where the
      // first group's end.
      EXPECT_EQ(p->id, std::int32_t(i));
    }
    EXPECT_FALSE(st.GetBounds().IsEmpty());

    // The scan: one group of the frame's count.
    fs::copy_file(Frame(2, c.ext), Frame(0, c.ext));
    // The file does not say which group a particle came from, so the twelve particles of both
    // count as a single group of twelve.
    const ParticleCacheScanResult scan = ScanParticleCacheFolder(*s->Cache());
    EXPECT_EQ(scan.found, 1);
    EXPECT_EQ(scan.groupCount, 1);
    EXPECT_EQ(scan.total, 12);
    EXPECT_EQ(scan.perGroup, std::vector<std::int32_t>{12});
    // The next round may use the same extension, as bgeo does plain and compressed. copy_file
    // above refuses an existing target, so the folder has to be emptied first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// Every other format the cache names: a recorded frame plays back with the values the format holds;
// what it has no place for is named in one line per file.
TEST_F(InterchangeCacheTest, EveryOtherWritableFormatRecordsAndPlaysWhatItHolds) {
  struct Case {
    LONG format;
    const char* ext;
    bool reads;
    bool velocity;     // held
    const char* note;  // the line of what was left out, or ""
  };
  const Case cases[] = {
      {5, "bin", true, true, ""},
      {6, "pda", true, true, ""},
      {7, "pdb", true, true, ""},
      {8, "pdb32", true, true, ""},
      {9, "pdb64", true, true, ""},
      {11, "ptc", true, true, ""},
      {13, "rib", false, true, ""},
      {14, "xyz", true, false, "left out of the xyz file, which has no place for them: \"velocity\", \"density\", \"N\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ext);
    auto s = TwoGroups(c.format, 1);
    s->Set(kCacheParamMode, GeData(LONG(1)));
    s->SetFrame(2);
    hostimpl::ClearLogs();
    s->Record();
    ASSERT_TRUE(fs::exists(Frame(2, c.ext)));
    const auto lines = hostimpl::ConsoleLines();
    // An empty note means that the format holds everything and that recording must stay silent;
    // otherwise exactly one line, beginning with the path, names what was dropped.
    if (*c.note) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(Frame(2, c.ext).string() + ": " + c.note), std::string::npos) << lines[0];
    } else {
      // lines[0] is evaluated only when the check fails, and then there is at least one line.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
    std::vector<Vec3D<double>> positions, velocities;
    for (BaseObject* g : {a_, b_})
      for (const ParticleCell& cell : s->Storage(g).cells)
        for (const TolumParticle* p : cell) {
          positions.push_back(p->position);
          velocities.push_back(p->velocity);
        }
    s->Set(kCacheParamMode, GeData(LONG(0)));
    hostimpl::ClearLogs();
    s->PlayBack();
    // A format that can be written but not read must refuse the playback with one line and leave
    // the group unmarked.
    if (!c.reads) {
      EXPECT_FALSE(s->Group(a_)->HasState(kStateLoadedFromCache));
      const auto refused = hostimpl::ConsoleLines();
      ASSERT_EQ(refused.size(), 1u);
      EXPECT_NE(refused[0].find("\"rib\" particle files cannot be played"), std::string::npos) << refused[0];
    } else {
      EXPECT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache));
      const ParticleFactory& st = s->Storage(a_);
      ASSERT_EQ(st.cells.size(), 1u);
      ASSERT_EQ(st.cells[0].size(), positions.size());
      for (std::size_t i = 0; i < positions.size(); ++i)
        for (int a = 0; a < 3; ++a) {
          EXPECT_EQ(st.cells[0][i]->position[a], double(float(positions[i][a]))) << i;
          // Where the format has no place for velocities, they come back as zero and not as what
          // the storage held before.
          EXPECT_EQ(st.cells[0][i]->velocity[a], c.velocity ? double(float(velocities[i][a])) : 0.0) << i;
        }
    }
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// Every particle's id, flags, position and velocity as bits (the sign of a zero included) and
// whether it carries a property.
std::vector<std::uint64_t> ParticleBits(const ParticleFactory& f) {
  std::vector<std::uint64_t> out;
  for (const ParticleCell& cell : f.cells)
    for (const TolumParticle* p : cell) {
      // The id fills the upper 32 bits and the flags lie below: id 3 with flags 1 gives
      // 0x0000000300000001. Casting to unsigned first keeps the sign of a negative id from
      // spreading. Slots are dereferenced unchecked, so the storage must have no null ones.
      out.push_back(std::uint64_t(std::uint32_t(p->id)) << 32 | p->flags);
      for (int a = 0; a < 3; ++a) {
        out.push_back(std::bit_cast<std::uint64_t>(p->position[a]));
        out.push_back(std::bit_cast<std::uint64_t>(p->velocity[a]));
      }
      out.push_back(p->HasNoProperties() ? 0 : 1);
    }
  return out;
}

// A written file holds its group only when it gives every value of the particles back exactly:
// their values are floats in every format, and a read particle has no property and its own flag
// word. Where a file holds the group, playing it gives the recorded particles back bit for bit.
TEST_F(InterchangeCacheTest, AFileHoldsItsGroupOnlyWhenEveryValueComesBackExactly) {
  struct Format {
    LONG id;
    const char* ext;
    bool givesBack;  // read back with velocities and nothing else: ptc adds a normal and a radius
  };
  const Format formats[] = {{1, "prt", true},  {2, "bgeo", true},  {4, "geo", true},    {5, "bin", true},
                            {6, "pda", true},  {7, "pdb", true},   {8, "pdb32", true},  {9, "pdb64", true},
                            {10, "pdc", true}, {11, "ptc", false}, {13, "rib", false},  {14, "xyz", false}};
  struct Variant {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(TolumParticle&);
    bool held;
  };
  // 0.1 and 0.44628435838222504 need more digits than a float has, and 1e-300 lies below the
  // smallest float and would turn into 0. The radius of 0.5 would fit exactly, but carrying a
  // property at all is enough to lose the hold.
  const Variant variants[] = {
      {"floats", [](TolumParticle&) {}, true},
      {"a position a float rounds", [](TolumParticle& p) { p.position.y = 0.44628435838222504; }, false},
      {"a velocity a float rounds", [](TolumParticle& p) { p.velocity.z = 0.1; }, false},
      {"a position below the floats", [](TolumParticle& p) { p.position.x = 1e-300; }, false},
      {"a flag a read does not give", [](TolumParticle& p) { p.flags |= ParticleFlag::Collided; }, false},
      {"a property", [](TolumParticle& p) { p.SetScalar(0.5, ParticlePropertyId::Radius); }, false},
  };
  for (const Format& f : formats)
    for (const Variant& v : variants) {
      SCOPED_TRACE(std::string(f.ext) + ": " + v.what);
      // Each combination starts with an empty folder; a file left from the previous variant would
      // pass the test for existence even if nothing was recorded.
      fs::remove_all(dir_);
      fs::create_directories(dir_);
      CacheScene s(dir_, f.id);
      BaseObject* g = s.AddGroup("tracers");
      s.Build();
      ParticleFactory& st = s.Storage(g);
      st.DestroyAllParticles();
      st.cells.assign(1, {});
      // freeSlots is kept at one entry per cell; 0 says that every slot pushed below is in use.
      st.freeSlots.assign(1, 0);
      for (int i = 0; i < 5; ++i) {
        // Each value is rounded to a float here, so the unchanged variant survives the file. The
        // set includes awkward cases: 1e-40 is a subnormal float, -0.0 differs from 0.0 only in
        // its sign bit, and 1e7 + 1/3 rounds to 10000000.
        auto* p = new TolumParticle(Vec3D<double>(float(0.1 * i), float(-1.0 / (i + 3)), 1e-40f * float(i)),
                                    Vec3D<double>(float(0.3 * i), -0.0, float(1e7 + 1.0 / 3.0)));
        p->id = std::int32_t(st.nextId++);
        st.cells[0].push_back(p);
      }
      // One changed particle out of five must be enough to give up the hold on the whole group.
      v.change(*st.cells[0][2]);
      const Snapshot recorded = Snap(st);
      const std::vector<std::uint64_t> recordedBits = ParticleBits(st);
      const std::uint32_t nextId = st.nextId;
      s.SetFrame(3);
      s.Record();
      ASSERT_TRUE(fs::exists(Frame(3, f.ext)));
      const bool held = s.Group(g)->IsHeld(s.Cache()->GetHeldStates());
      EXPECT_EQ(held, f.givesBack && v.held);
      if (!held) continue;
      // Puts other particles in the group, so that the comparisons below can succeed only if the
      // playback really brings the recorded ones back.
      s.Fill(g, 2, {2, 3}, 9);
      s.Set(kCacheParamMode, GeData(LONG(0)));
      s.PlayBack();
      ASSERT_TRUE(s.Group(g)->IsTypeFromCache(2));
      EXPECT_EQ(Snap(s.Storage(g)), recorded);
      EXPECT_EQ(ParticleBits(s.Storage(g)), recordedBits);
      // The counter has to return as well, so that particles made after a playback get the ids
      // they would have got after the recording.
      EXPECT_EQ(s.Storage(g).nextId, nextId);
    }
}

TEST_F(InterchangeCacheTest, AnUnsupportedFormatWritesNoFileAndSaysWhy) {
  auto s = TwoGroups(16);  // icecache
  s->Set(kCacheParamMode, GeData(LONG(1)));
  for (LONG frame : {0, 1}) {
    s->SetFrame(frame);
    hostimpl::ClearLogs();
    s->Record();
    // Said before anything is simulated, and nothing tried.
    for (const std::string& line : hostimpl::ConsoleLines())
      EXPECT_NE(line.find("writing \"icecache\" particle files is unsupported; nothing can be recorded"), std::string::npos)
          << line;
    // The loop above passes when there are no lines at all, so this makes sure that the message
    // was given, and for each frame anew.
    EXPECT_FALSE(hostimpl::ConsoleLines().empty());
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(InterchangeCacheTest, AFailedWriteSaysSoAndRecordsNothing) {
  auto s = TwoGroups(2);
  s->Set(kCacheParamMode, GeData(LONG(1)));
  // A directory under the file's name makes opening it for writing fail without relying on access
  // rights.
  fs::create_directories(Frame(0, "bgeo"));  // a folder where the file would go
  s->SetFrame(0);
  hostimpl::ClearLogs();
  s->Record();
  const auto lines = hostimpl::ConsoleLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(Frame(0, "bgeo").string()), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::is_directory(Frame(0, "bgeo")));
}

TEST_F(InterchangeCacheTest, AFrameWithoutParticlesPlaysAsEmpty) {
  auto s = TwoGroups(1);
  s->Set(kCacheParamMode, GeData(LONG(1)));
  s->Storage(a_).DestroyAllParticles();
  s->Storage(b_).DestroyAllParticles();
  s->SetFrame(0);
  s->Record();
  ASSERT_GT(fs::file_size(Frame(0, "prt")), 0u);
  s->Set(kCacheParamMode, GeData(LONG(0)));
  // Three particles are put in first, so that an empty group afterwards is the work of the
  // playback.
  s->Fill(a_, 2, {3});
  hostimpl::ClearLogs();
  s->PlayBack();
  EXPECT_TRUE(s->Group(a_)->HasState(kStateLoadedFromCache));
  // Adds up the cells, because the number of cells an empty frame leaves is not fixed by this
  // test.
  std::size_t left = 0;
  for (const ParticleCell& cell : s->Storage(a_).cells) left += cell.size();
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(hostimpl::ConsoleLines().empty());
  const ParticleCacheScanResult scan = ScanParticleCacheFolder(*s->Cache());
  // The file is there and names a group, but without particles it does not count as found.
  EXPECT_EQ(scan.found, 0);
  EXPECT_EQ(scan.groupCount, 1);
}

// Damaged files through the cache: a load or one console line, and then the storage as it was.
TEST_F(InterchangeCacheTest, DamagedFilesGiveOneLineAndLeaveTheStorage) {
  for (const auto& [format, ext] : {std::pair<LONG, const char*>{1, "prt"}, {2, "bgeo"}}) {
    // A compressed prt is the plain file.
    for (LONG compression : format == 1 ? std::vector<LONG>{0} : std::vector<LONG>{0, 1}) {
      SCOPED_TRACE(std::string(ext) + std::to_string(compression));
      auto s = TwoGroups(format, compression);
      // Three particles keep every truncation affordable.
      s->Fill(a_, 2, {2}, 5);
      s->Fill(b_, 2, {1}, 6);
      s->Set(kCacheParamMode, GeData(LONG(1)));
      s->SetFrame(0);
      s->Record();
      const std::string good = Bytes(Frame(0, ext));
      s->Set(kCacheParamMode, GeData(LONG(0)));
      // Plays the given bytes from a freshly filled storage and accepts two outcomes: the storage
      // unchanged with at most one line, or a new content with no line and no empty slots. With
      // mustFail only the first is allowed, and the line is required. An ASSERT in here leaves the
      // lambda, not the test.
      auto check = [&](const std::string& bytes, bool mustFail) {
        Put(Frame(0, ext), bytes);
        // Filled anew for each call, since an earlier damaged file may have loaded and replaced
        // the particles.
        s->Fill(a_, 2, {2});
        const Snapshot before = Snap(s->Storage(a_));
        hostimpl::ClearLogs();
        s->PlayBack();
        const auto lines = hostimpl::ConsoleLines();
        const ParticleFactory& st = s->Storage(a_);
        if (Snap(st) == before) {
          // Either an error line, or a header of no particle.
          EXPECT_LE(lines.size(), 1u);
          if (mustFail) {
            EXPECT_EQ(lines.size(), 1u);
          }
        } else {
          EXPECT_FALSE(mustFail);
          EXPECT_TRUE(lines.empty());
          ASSERT_EQ(st.cells.size(), 1u);
          EXPECT_EQ(EmptySlots(st), 0);
        }
      };
      // Covers every shorter length from the empty file to one byte missing. The full length is
      // left out, as the complete file would load.
      for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        check(good.substr(0, n), true);
      }
      // A negative number runs all 200 mutants; otherwise only the one with that index runs, to
      // repeat a single failure. The truncations above run in both cases.
      const int only = hostkit::MutantToReproduce();
      for (int i = 0; i < 200; ++i) {
        if (only >= 0 && i != only) continue;
        SCOPED_TRACE(i);
        // A changed byte may still give a readable file, for instance with another coordinate, so
        // failure is allowed here but not demanded.
        check(hostkit::Mutant({good}, 0x1c7e, i), false);
      }
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
  }
}

}  // namespace
