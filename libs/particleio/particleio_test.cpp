/*
 * Exercises the particle readers and writers from three sides: generated sets sent through both,
 * hand-built byte fixtures compared with what each produces, and damaged or over-promising input
 * that has to end in an error. The replaced global allocator serves the memory tests: one atomic
 * records the largest request, the other makes large requests fail. Both are shared by the whole
 * process, so a test sets them right around the call it measures and clears a refusal before it
 * checks anything. File tests build on a fixture with a folder per test, while the others stay in
 * memory. Most comparisons go through one helper that matches attributes by name and floats by
 * their bits.
 */
#include "particleio.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "particleio_fixtures.h"

// The largest single allocation since the last reset: what a reader took at once. GCC takes the replaced
// pair below for a mismatch once it inlines them (-O1 and up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::size_t> gLargestAllocation{0};  // read by the other test files too
// When set, allocations larger than this are refused, as a system out of memory would refuse them.
std::atomic<std::size_t> gRefusedAbove{0};

// The standard array and nothrow forms of new forward to this one, so vectors and strings are
// counted too. Memory that a C library takes straight from malloc is neither counted nor refused.
void* operator new(std::size_t n) {
  std::size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
  // A failed exchange reloads seen with the current maximum, so the loop ends either when this
  // size is stored or when another thread has stored one at least as large. A spurious failure
  // only costs another turn.
  while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // The size was recorded above, so a refused request still counts as the largest. Zero means no
  // limit, and a block of exactly the limit passes because the comparison is strict.
  const std::size_t refused = gRefusedAbove.load(std::memory_order_relaxed);
  if (refused > 0 && n > refused) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failure here, while new has to return a
  // distinct pointer even for zero bytes. Hence one byte at the least.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Blocks come from malloc above, so both forms of delete must end in free. The compiler may call
// the sized form where it knows the type, and free has no use for the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace particleio;
using particleio_fixtures::Bytes;
using particleio_fixtures::operator+;
using particleio_fixtures::gzipped;

// Gives each test an empty folder of its own under the system's temporary directory and removes it
// afterwards, so a check that a file does not exist cannot be misled by another test's output.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart, and the test's name keeps
    // the tests within one run apart.
    dir_ = fs::temp_directory_path() / ("particleio_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed never reached TearDown, and process ids come round again, so a folder of
    // this name may still hold old files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// A file that cannot be opened gives an empty result rather than an error, so callers check the
// size before they index into the bytes.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Expects one complete zlib stream that unpacks to at most 1 MiB; more than that makes uncompress
// return Z_BUF_ERROR and fails the test. The check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
Bytes inflated(const Bytes& packed) {
  Bytes out(1 << 20);
  // Goes in as the room available and comes back as the number of bytes written, which the resize
  // below relies on.
  uLongf size = out.size();
  EXPECT_EQ(uncompress(out.data(), &size, packed.data(), uLong(packed.size())), Z_OK);
  out.resize(size);
  return out;
}

// Comparing floats with == would let 0.0f pass for -0.0f and would call a NaN different from
// itself. As bits, -0.0f is 0x80000000 and 0.0f is 0, so a lost sign shows.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Every attribute, type and value of two sets equal, floats bit for bit.
void ExpectSameSets(const ParticleSet& a, const ParticleSet& b, const std::string& what) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // with its next checks.
  ASSERT_EQ(a.particleCount(), b.particleCount()) << what;
  ASSERT_EQ(a.attributeCount(), b.attributeCount()) << what;
  for (int k = 0; k < a.attributeCount(); ++k) {
    const Attribute x = a.attribute(k);
    // Looked up by name because a file may order its attributes differently. A set holds a name
    // only once, so with equal attribute counts, finding each name of a in b also shows that b has
    // no others.
    const Attribute y = b.attribute(x.name);
    ASSERT_TRUE(y.valid()) << what << ": " << x.name;
    ASSERT_EQ(int(x.type), int(y.type)) << what << ": " << x.name;
    if (x.type == AttributeType::Int) {
      // The form of std::equal with both ends also fails when the lengths differ, so the int
      // branch needs no size check of its own.
      const auto cx = a.intColumn(x), cy = b.intColumn(y);
      ASSERT_TRUE(std::equal(cx.begin(), cx.end(), cy.begin(), cy.end())) << what << ": " << x.name;
    } else {
      const auto cx = a.floatColumn(x), cy = b.floatColumn(y);
      ASSERT_EQ(cx.size(), cy.size());
      for (std::size_t i = 0; i < cx.size(); ++i) ASSERT_EQ(bits(cx[i]), bits(cy[i])) << what << ": " << x.name << " " << i;
    }
  }
}

// A set with every kind of attribute and values that take all of a float's digits: tiny, huge,
// negative, subnormal.
ParticleSet SampleSet(int count) {
  // The names are chosen to pass through the formats' renaming: position, velocity and id have
  // names of their own in some files, while density, flag and Cd stand for attributes without a
  // special role.
  ParticleSet s;
  const Attribute pos = s.addAttribute("position", AttributeType::Vector);
  const Attribute vel = s.addAttribute("velocity", AttributeType::Vector);
  const Attribute id = s.addAttribute("id", AttributeType::Int);
  const Attribute density = s.addAttribute("density", AttributeType::Float);
  const Attribute flag = s.addAttribute("flag", AttributeType::Int);
  const Attribute color = s.addAttribute("Cd", AttributeType::Vector);
  s.addParticles(count);
  // A fixed seed gives the same set on every call with the same count, so a failure can be
  // repeated.
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  // 1e-42f is subnormal and -1.17549435e-38f is the smallest normal magnitude. 16777217 is 2^24 +
  // 1, which a float cannot hold, so it is stored as 16777216; 0.1f and 1/3 need nine digits in
  // text to come back exactly.
  const float special[] = {0.0f, -0.0f, 1e-42f, 3.4e38f, -1.17549435e-38f, 0.1f, 16777217.0f, 1.0f / 3.0f};
  for (int p = 0; p < count; ++p) {
    for (int c = 0; c < 3; ++c) {
      // The first eight particles take the special values in x only. The other components are
      // scaled by 10 to a power from -4 to 4, so magnitudes reach about 10^7. Density uses the
      // same table backwards, so particle 0 has 0.0f in x and 1/3 as its density.
      s.floats(pos, p)[c] = p < 8 && c == 0 ? special[p] : u(rng) * std::pow(10.0f, float(int(rng() % 9)) - 4.0f);
      s.floats(vel, p)[c] = u(rng);
      s.floats(color, p)[c] = u(rng) / 1000.0f;
    }
    *s.ints(id, p) = p;
    *s.ints(flag, p) = int32_t(rng());
    *s.floats(density, p) = p < 8 ? special[7 - p] : u(rng);
  }
  return s;
}

// The extension steers write and read, the enum steers writeBytes. The round trip compares the
// output of the two, so both members of an entry must mean the same format.
const struct {
  const char* extension;
  Format format;
} kFormats[] = {{"prt", Format::Prt}, {"bgeo", Format::Bgeo}, {"geo", Format::Geo}, {"pdc", Format::Pdc}};

using RoundTrip = Folder;

// Goes through format, compression and count together. Zero particles tests a file of headers
// alone, one and five are too few to fill a group of eight, and 1000 gives a longer run of
// records.
TEST_F(RoundTrip, EveryFormatGivesBackEveryValueBitForBit) {
  for (const auto& f : kFormats)
    for (bool compressed : {false, true})
      for (int count : {0, 1, 5, 1000}) {
        const std::string what = std::string(f.extension) + (compressed ? " compressed " : " plain ") + std::to_string(count);
        const ParticleSet original = SampleSet(count);
        const std::string file = path("frame." + std::string(f.extension));
        const WriteResult w = write(file, original, compressed);
        ASSERT_TRUE(w) << what << ": " << w.error;
        const Bytes bytes = fileBytes(file);
        // 0x1f 0x8b is the gzip signature. A prt already carries its records as a zlib stream, so
        // asking for compression must not wrap it again.
        const bool gzip = bytes.size() > 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
        EXPECT_EQ(gzip, compressed && f.format != Format::Prt) << what;
        const ReadResult r = read(file);
        ASSERT_TRUE(r) << what << ": " << r.error;
        EXPECT_EQ(r.particleCount, count);
        ExpectSameSets(original, r.set, what);
        // A header read reports the count in the result but leaves the set without particles, so
        // the number must be taken from r.particleCount and not from the set.
        const ReadResult h = readHeaders(file);
        ASSERT_TRUE(h) << what << ": " << h.error;
        EXPECT_EQ(h.particleCount, count) << what;
        EXPECT_EQ(h.set.particleCount(), 0) << what;
        EXPECT_EQ(h.set.attributeCount(), original.attributeCount()) << what;
        // Equal bytes also mean that the output depends on the set alone: a time or a file name in
        // the gzip header would make the two writers differ.
        const BytesResult again = writeBytes(original, f.format, compressed);
        ASSERT_TRUE(again) << again.error;
        EXPECT_EQ(again.bytes, bytes) << what << ": the file and memory writers differ";
      }
}

TEST_F(RoundTrip, CompressedPrtIsThePlainFile) {
  const ParticleSet s = SampleSet(100);
  EXPECT_EQ(writeBytes(s, Format::Prt, true).bytes, writeBytes(s, Format::Prt, false).bytes);
}

// ---- fixtures written from the descriptions ----

struct Expected {
  // One row per particle. The values are small sums of powers of two, so they are exact as floats
  // and can be compared without a tolerance, even after a trip through text.
  float position[2][3];
  float velocity[2][3];
  int32_t id[2];
};
constexpr Expected kTwo = {{{1, 2, 3}, {-1, 0.25f, 8}}, {{0.5f, 0, -1}, {0, 2, 0}}, {7, 9}};

// The same content as the hand-written fixtures, with the attributes added in the order in which
// those files list them. The byte comparison of the writers depends on that order.
ParticleSet TwoParticles() {
  ParticleSet s;
  const Attribute pos = s.addAttribute("position", AttributeType::Vector);
  const Attribute vel = s.addAttribute("velocity", AttributeType::Vector);
  const Attribute id = s.addAttribute("id", AttributeType::Int);
  s.addParticles(2);
  for (int p = 0; p < 2; ++p) {
    // Twelve bytes are three floats: the pointer for a vector attribute leads to the particle's
    // three components side by side.
    std::memcpy(s.floats(pos, p), kTwo.position[p], 12);
    std::memcpy(s.floats(vel, p), kTwo.velocity[p], 12);
    *s.ints(id, p) = kTwo.id[p];
  }
  return s;
}

// Each fixture is read bare and wrapped in gzip. That includes prt, which the writer never wraps
// but the reader must still unwrap.
TEST(Fixtures, HandWrittenFilesReadAsDescribed) {
  const struct {
    const char* name;
    Bytes bytes;
    Format format;
  } cases[] = {{"prt", particleio_fixtures::prt(), Format::Prt},
               {"bgeo", particleio_fixtures::bgeo(), Format::Bgeo},
               {"geo", particleio_fixtures::geo(), Format::Geo},
               {"pdc", particleio_fixtures::pdc(), Format::Pdc}};
  for (const auto& c : cases)
    for (bool gz : {false, true}) {
      const ReadResult r = readBytes(gz ? gzipped(c.bytes) : c.bytes, c.format);
      ASSERT_TRUE(r) << c.name << ": " << r.error;
      ExpectSameSets(TwoParticles(), r.set, c.name);
    }
}

// Together with the test above this ties both directions to bytes made independently. A round trip
// alone would also pass if writer and reader shared the same mistake.
TEST(Fixtures, OurWritersProduceTheDescribedBytes) {
  const ParticleSet two = TwoParticles();
  EXPECT_EQ(writeBytes(two, Format::Bgeo, false).bytes, particleio_fixtures::bgeo());
  EXPECT_EQ(writeBytes(two, Format::Geo, false).bytes, particleio_fixtures::geo());
  EXPECT_EQ(writeBytes(two, Format::Pdc, false).bytes, particleio_fixtures::pdc());
  // prt fixes every byte but the deflater's choices: the header and table, then the records.
  const Bytes prt = writeBytes(two, Format::Prt, false).bytes;
  // The part of the file before its zlib block. Its size is also where the compressed records
  // begin, and the last check unpacks them from there.
  const Bytes head = particleio_fixtures::prtHeader() + particleio_fixtures::prtChannels();
  ASSERT_GT(prt.size(), head.size());
  EXPECT_EQ(Bytes(prt.begin(), prt.begin() + head.size()), head);
  EXPECT_EQ(inflated(Bytes(prt.begin() + head.size(), prt.end())), particleio_fixtures::prtRecords());
}

TEST(Fixtures, OtherChannelTypesConvertToTheSetsTypes) {
  const ReadResult r = readBytes(particleio_fixtures::prtMixedTypes(), Format::Prt);
  ASSERT_TRUE(r) << r.error;
  ASSERT_EQ(r.set.attributeCount(), 3);  // the uint8 colour has no place in the set
  const Attribute pos = r.set.attribute("position"), id = r.set.attribute("id"), density = r.set.attribute("Density");
  ASSERT_TRUE(pos.valid() && id.valid() && density.valid());
  // This attribute is looked up with a capital D, since names that have no special role are
  // compared exactly as they stand.
  EXPECT_EQ(int(density.type), int(AttributeType::Float));
  for (int p = 0; p < 2; ++p)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r.set.floats(pos, p)[c], kTwo.position[p][c]);
  EXPECT_EQ(*r.set.ints(id, 0), 7);
  EXPECT_EQ(*r.set.ints(id, 1), -2);
  EXPECT_EQ(*r.set.floats(density, 0), 1.5f);
  EXPECT_EQ(*r.set.floats(density, 1), -2.0f);

  const ReadResult g = readBytes(particleio_fixtures::geoVariant(), Format::Geo);
  ASSERT_TRUE(g) << g.error;
  ASSERT_EQ(g.set.attributeCount(), 2);  // position and Cd; the two-float N is read past
  const Attribute cd = g.set.attribute("Cd");
  ASSERT_EQ(int(cd.type), int(AttributeType::Vector));
  EXPECT_EQ(g.set.floats(cd, 0)[1], 0.25f);
  EXPECT_EQ(g.set.floats(cd, 1)[2], 1.0f);
}

// Values at the edges of the conversions, in runs long enough for the four-at-a-time paths and a
// remainder: each must come out as the one-value rules give it (beyond the float range infinite, not
// rounded to the largest float; ints saturate; NaN is 0 as an int).
TEST(Fixtures, EdgeValuesConvertAsTheOneValueRulesGiveThem) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double fmax = double(std::numeric_limits<float>::max());
  // There are 19 values, which makes four groups of four and a remainder of three. The checks with
  // fixed indices below count on this order: 0 is NaN, 4 is just above the float range and 11 is
  // 2^31.
  const std::vector<double> values = {nan, inf, -inf, fmax, std::nextafter(fmax, inf), -std::nextafter(fmax, inf),
                                      1e-45, 1e-50, -0.0, 2147483647.0, 2147483647.9, 2147483648.0, -2147483648.0,
                                      -2147483648.9, 1e20, -1e20, -0.5, 3.7, 7.0};
  // A double just above the largest float would round back down to it in a plain cast, so the
  // range is tested first. NaN fails both comparisons and reaches the cast, where it stays NaN.
  auto asFloat = [](double d) {
    return d > double(std::numeric_limits<float>::max()) ? std::numeric_limits<float>::infinity()
           : d < -double(std::numeric_limits<float>::max()) ? -std::numeric_limits<float>::infinity()
                                                            : float(d);
  };
  // NaN is caught first because it would fail both range tests and reach a cast whose result is
  // undefined. In between, the cast truncates: 3.7 gives 3 and -0.5 gives 0, while 2147483647.9 is
  // already held at INT32_MAX.
  auto asInt = [](double d) {
    return !(d == d) ? 0 : d >= 2147483647.0 ? INT32_MAX : d <= -2147483648.0 ? INT32_MIN : int32_t(d);
  };
  auto bits = [](float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
  };
  // Puts the highest byte first, as pdc stores its numbers: 7.0 has the bits 0x401C000000000000
  // and becomes 40 1C followed by six zero bytes.
  auto be64 = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    Bytes b;
    for (int i = 7; i >= 0; --i) b.push_back(uint8_t(u >> (8 * i)));
    return b;
  };
  // Goes into the file as the last byte of a four-byte count, so the list of values must stay
  // below 256 entries.
  const auto n = uint8_t(values.size());
  Bytes doubles;
  for (double d : values) doubles = doubles + be64(d);
  // Two attributes hold the same doubles. After each name comes the type and then the data of all
  // particles in one run; "w" is read as floats, while "particleId" comes back as the set's int
  // attribute id. That takes both conversions through one file.
  const Bytes pdc = particleio_fixtures::text("PDC ") + Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0} +
                    Bytes{0, 0, 0, n, 0, 0, 0, 2} + Bytes{0, 0, 0, 1} + particleio_fixtures::text("w") +
                    Bytes{0, 0, 0, 3} + doubles + Bytes{0, 0, 0, 10} + particleio_fixtures::text("particleId") +
                    Bytes{0, 0, 0, 3} + doubles;
  const ReadResult r = readBytes(pdc, Format::Pdc);
  ASSERT_TRUE(r) << r.error;
  const Attribute w = r.set.attribute("w"), id = r.set.attribute("id");
  for (std::size_t k = 0; k < values.size(); ++k) {
    // Compared as bits because -0.0 must keep its sign and a NaN would not equal itself.
    EXPECT_EQ(bits(*r.set.floats(w, int(k))), bits(asFloat(values[k]))) << k;
    EXPECT_EQ(*r.set.ints(id, int(k)), asInt(values[k])) << k;
  }
  // These three are written out rather than computed, so a mistake in the rules above cannot
  // confirm itself.
  EXPECT_EQ(*r.set.floats(w, 4), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*r.set.ints(id, 0), 0);
  EXPECT_EQ(*r.set.ints(id, 11), INT32_MAX);

  // A ptc id channel holds floats: the same rules from floats, little-endian.
  Bytes ptc = particleio_fixtures::ptcExample();
  // A point here takes 24 bytes: three floats of position, four bytes, and two more floats, the
  // last of which is the id. Two of them make the 48.
  ptc.resize(ptc.size() - 48);  // its two points
  const double count = double(values.size());
  // The count is a double at byte 8 and is copied in the machine's own byte order, which matches
  // the file on a little-endian machine.
  std::memcpy(ptc.data() + 8, &count, 8);
  for (double d : values) {
    const float f = float(d);
    ptc = ptc + particleio_fixtures::lef(1) + particleio_fixtures::lef(2) + particleio_fixtures::lef(3) +
          Bytes{0xFF, 0xFF, 0xFF, 0xFF} + particleio_fixtures::lef(1) + particleio_fixtures::lef(f);
  }
  const ReadResult t = readBytes(ptc, Format::Ptc);
  ASSERT_TRUE(t) << t.error;
  const Attribute tid = t.set.attribute("id");
  ASSERT_EQ(int(tid.type), int(AttributeType::Int));
  // The expected value goes through float as well, because that is all the file held: 2147483647.0
  // becomes 2147483648.0f on the way and still ends at INT32_MAX.
  for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(*t.set.ints(tid, int(k)), asInt(double(float(values[k])))) << k;
}

// ---- hostile input ----

Bytes patched(Bytes b, std::size_t at, const Bytes& with) {
  // Overwrites without changing the length, so at plus the size of with must stay within b. The
  // array is taken by value, which leaves the caller's fixture whole for the next case.
  std::copy(with.begin(), with.end(), b.begin() + at);
  return b;
}

// Changes the first occurrence only, and the result may differ in length. If from is missing, find
// gives npos and replace throws out_of_range, so a case whose text no longer matches the fixture
// cannot pass unnoticed.
std::string replaced(const Bytes& b, const std::string& from, const std::string& to) {
  std::string s(b.begin(), b.end());
  s.replace(s.find(from), from.size(), to);
  return s;
}

// No particles and no channels: records of no bytes, none of them read.
TEST(HostileInput, AnEmptyPrtWithoutChannelsReads) {
  using namespace particleio_fixtures;
  // Zero channels, yet the definition size of 44 is still written, and the zlib block is a valid
  // stream that holds nothing.
  const ReadResult r = readBytes(prtHeader(0) + Bytes{0, 0, 0, 0, 44, 0, 0, 0} + zlibDeflated({}), Format::Prt);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.set.particleCount(), 0);
  EXPECT_EQ(r.set.attributeCount(), 0);
}

TEST(HostileInput, BadFilesGiveOneClearError) {
  using namespace particleio_fixtures;
  // Only its length is needed in most places: the compressed records start right behind it.
  const Bytes prtTable = prtHeader() + prtChannels();
  const Bytes bgeoFile = bgeo(), pdcFile = pdc();
  // Past 65535 points a bgeo's indices take 32 bits.
  ParticleSet wide;
  wide.addAttribute("position", AttributeType::Vector);
  wide.addParticles(65536);
  // Patched in the table at two end marks and 100 indices of four bytes before the end, so the
  // hundredth index from the last is hit. 0x80000001 must be reported as 2147483649 and not as a
  // negative number.
  const Bytes wideBgeo = writeBytes(wide, Format::Bgeo, false).bytes;
  // Each case breaks one thing in a sound file and names a part of the message it must cause. Prt
  // definitions start at byte 68 and take 44 bytes: name at 68, type at 100, arity at 104, offset
  // at 108. So 108 + 44 * 2 is the third channel's offset; 4 puts it inside the first vector and
  // 28 at the end of the record.
  const struct {
    const char* what;
    Bytes bytes;
    Format format;
    const char* error;
  } cases[] = {
      {"prt magic", patched(prt(), 1, {'Q'}), Format::Prt, "bad magic"},
      {"prt header size", patched(prt(), 8, {40}), Format::Prt, "below 56"},
      {"prt version", patched(prt(), 44, {3}), Format::Prt, "version 3"},
      {"prt count -1", prtHeader(-1) + prtChannels() + zlibDeflated(prtRecords()), Format::Prt, "count -1"},
      {"prt count above the data", prtHeader(3) + prtChannels() + zlibDeflated(prtRecords()), Format::Prt, "after 0 of 3"},
      {"prt records beyond the count", prtHeader(1) + prtChannels() + zlibDeflated(prtRecords()), Format::Prt, "more than the particle count"},
      {"prt definition size", patched(prt(), 64, {40}), Format::Prt, "not 44"},
      {"prt channel count", patched(prt(), 60, {0xff, 0xff, 0xff, 0x7f}), Format::Prt, "exceeds the data"},
      {"prt name without zero", patched(prt(), 68, Bytes(32, 'A')), Format::Prt, "without terminating zero"},
      {"prt channel type", patched(prt(), 100, {11}), Format::Prt, "invalid definition"},
      {"prt arity", patched(prt(), 104, {0}), Format::Prt, "invalid definition"},
      {"prt overlapping offsets", patched(prt(), 108 + 44 * 2, {4}), Format::Prt, "disagree with the record size"},
      {"prt offset past the record", patched(prt(), 108 + 44 * 2, {28}), Format::Prt, "disagree with the record size"},
      {"prt channel name", patched(prt(), 68, name32("Posi tion")), Format::Prt, "invalid name \"Posi tion\""},
      {"prt duplicate channel", patched(prt(), 68 + 44, name32("Position")), Format::Prt, "duplicate attribute"},
      {"prt damaged data", patched(prt(), prtTable.size() + 4, {0xff, 0xff, 0xff}), Format::Prt, "compressed data"},
      {"prt no data", prtTable, Format::Prt, "ends early"},
      {"bgeo magic", patched(bgeoFile, 4, {'X'}), Format::Bgeo, "bad magic"},
      {"bgeo version", patched(bgeoFile, 8, {4}), Format::Bgeo, "version 4"},
      {"bgeo negative points", patched(bgeoFile, 9, {0xff, 0xff, 0xff, 0xff}), Format::Bgeo, "negative count"},
      {"bgeo points above the data", patched(bgeoFile, 9, {0x10, 0, 0, 0}), Format::Bgeo, "exceeds the data"},
      {"bgeo name length", patched(bgeoFile, 41, {0x7f, 0xff}), Format::Bgeo, "string length"},
      {"bgeo long name length", patched(bgeoFile, 41, {0xff, 0xff, 0x7f, 0xff}), Format::Bgeo, "string length"},
      {"bgeo string type", patched(bgeoFile, 46, {0, 0, 0, 2}), Format::Bgeo, "unsupported size or type"},
      {"bgeo size 0", patched(bgeoFile, 44, {0, 0}), Format::Bgeo, "unsupported size or type"},
      {"bgeo vertex count", patched(bgeoFile, bgeoFile.size() - 10, {0x7f}), Format::Bgeo, "vertex count"},
      {"bgeo index beyond the points", patched(bgeoFile, bgeoFile.size() - 3, {2}), Format::Bgeo, "beyond the points"},
      {"bgeo 32-bit index beyond the points", patched(wideBgeo, wideBgeo.size() - 2 - 4 * 100, {0x80, 0, 0, 1}),
       Format::Bgeo, "names point 2147483649 beyond the points"},
      {"bgeo end marks", patched(bgeoFile, bgeoFile.size() - 1, {0}), Format::Bgeo, "end marks"},
      {"bgeo trailing data", bgeoFile + Bytes{0}, Format::Bgeo, "after the particles"},
      {"geo magic", text(replaced(geo(), "PGEOMETRY", "QGEOMETRY")), Format::Geo, "PGEOMETRY V5"},
      {"geo count word", text(replaced(geo(), "NPrims", "NPrim")), Format::Geo, "NPrims"},
      {"geo points above the data", text(replaced(geo(), "NPoints 2", "NPoints 2000000000")), Format::Geo, "point 2"},
      {"geo negative points", text(replaced(geo(), "NPoints 2", "NPoints -2")), Format::Geo, "negative count"},
      {"geo string type", text(replaced(geo(), "id 1 int", "id 1 string")), Format::Geo, "unsupported size or type"},
      {"geo missing paren", text(replaced(geo(), "7 )", "7  ")), Format::Geo, ") after"},
      {"geo number", text(replaced(geo(), "0.25", "0.2x")), Format::Geo, "coordinates of point 1"},
      {"geo index", text(replaced(geo(), "Part 2 0 1", "Part 2 0 2")), Format::Geo, "below NPoints"},
      {"geo trailing data", geo() + text("x"), Format::Geo, "after endExtra"},
      {"pdc magic", patched(pdcFile, 0, {'X'}), Format::Pdc, "bad magic"},
      {"pdc version", patched(pdcFile, 7, {2}), Format::Pdc, "version 2"},
      {"pdc negative count", patched(pdcFile, 20, {0xff}), Format::Pdc, "negative count"},
      {"pdc count above the data", patched(pdcFile, 20, {0x7f}), Format::Pdc, "exceeds the data"},
      {"pdc name length", patched(pdcFile, 28, {0x7f}), Format::Pdc, "name length"},
      {"pdc type", patched(pdcFile, 43, {9}), Format::Pdc, "unknown type 9"},
      {"pdc truncated array", Bytes(pdcFile.begin(), pdcFile.end() - 1), Format::Pdc, "exceeds the data"},
      {"pdc trailing data", pdcFile + Bytes{0}, Format::Pdc, "after the particles"},
  };
  for (const auto& c : cases)
    for (bool gz : {false, true}) {
      const ReadResult r = readBytes(gz ? gzipped(c.bytes) : c.bytes, c.format);
      ASSERT_FALSE(r) << c.what;
      // A compressed stream cannot tell how much is left: a length above the data shows later, as
      // the stream's end or whatever the bytes past it break.
      const std::string expected = c.error;
      // Matched against the exact text in the table. A length case whose text is reworded there
      // must be reworded here too, or its gzip variant loses its exemption.
      const bool lengthCheck = expected == "exceeds the data" || expected == "string length" || expected == "vertex count";
      EXPECT_TRUE(r.error.find(expected) != std::string::npos || (gz && lengthCheck))
          << c.what << (gz ? " gz" : "") << ": " << r.error;
      // A failed read must not hand out the particles it had read before the error.
      EXPECT_EQ(r.set.particleCount(), 0) << c.what;
    }
}

// The " gz" at the end of a name is more than a label: the truncation test looks for it to tell
// packed geo from plain text.
std::vector<std::pair<std::string, std::pair<Bytes, Format>>> AllFixtures() {
  using namespace particleio_fixtures;
  std::vector<std::pair<std::string, std::pair<Bytes, Format>>> all = {
      {"prt", {prt(), Format::Prt}},   {"prt mixed", {prtMixedTypes(), Format::Prt}},
      {"bgeo", {bgeo(), Format::Bgeo}}, {"geo", {geo(), Format::Geo}},
      {"geo variant", {geoVariant(), Format::Geo}}, {"pdc", {pdc(), Format::Pdc}}};
  // Fixed before the loop because the loop appends to the same vector. With all.size() as the
  // bound it would go on to wrap its own wrapped copies without end.
  const std::size_t plain = all.size();
  for (std::size_t i = 0; i < plain; ++i)
    if (all[i].second.second != Format::Prt)
      all.push_back({all[i].first + " gz", {gzipped(all[i].second.first), all[i].second.second}});
  return all;
}

TEST(HostileInput, EveryTruncationIsAnError) {
  for (const auto& [name, fixture] : AllFixtures()) {
    const auto& [bytes, format] = fixture;
    // The whole file must read first, otherwise the errors below would say nothing about the cut.
    ASSERT_TRUE(readBytes(bytes, format)) << name;
    // Starts at zero, so empty input is among the cases, and stops one byte short of the whole
    // file.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      // Text that loses only its closing whitespace is still whole.
      const bool onlySpace = format == Format::Geo && name.find("gz") == std::string::npos &&
                             std::all_of(bytes.begin() + n, bytes.end(), [](uint8_t b) { return std::isspace(b); });
      if (onlySpace) continue;
      const ReadResult r = readBytes(std::span(bytes.data(), n), format);
      EXPECT_FALSE(r) << name << " cut to " << n;
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(HostileInput, SeededByteFlipsGiveAResultOrAnError) {
  // The generator's sequence is laid down by the standard, so the same flips come on every
  // platform and a failing round can be found again.
  std::mt19937 rng(2026);
  for (const auto& [name, fixture] : AllFixtures()) {
    const auto& [bytes, format] = fixture;
    int failures = 0;
    for (int round = 0; round < 1500; ++round) {
      Bytes mutated = bytes;
      const int flips = 1 + int(rng() % 4);
      // One to four single bits are turned over. Two flips may hit the same bit and cancel out,
      // and some bytes hold plain values, so a successful read is a proper outcome too.
      for (int f = 0; f < flips; ++f) mutated[rng() % mutated.size()] ^= uint8_t(1u << (rng() % 8));
      for (bool headersOnly : {false, true}) {
        const ReadResult r = readBytes(mutated, format, headersOnly);
        if (!r) {
          ++failures;
          EXPECT_EQ(r.set.particleCount(), 0);
        } else if (!headersOnly) {
          EXPECT_EQ(r.particleCount, r.set.particleCount()) << name;
        }
      }
    }
    // If none of the rounds failed, the flips would not be reaching anything the reader checks.
    EXPECT_GT(failures, 0) << name;
  }
}

// The promised counts go up to 2147483647, so a reader that made room for the count before seeing
// data would ask for many gigabytes. The test demands an error once the 16 MiB are used up.
TEST(HostileInput, AGzipBombEndsInAnErrorAfterTheDataItHolds) {
  using namespace particleio_fixtures;
  // 16 MiB of zeros packed into about 16 KiB, behind headers that promise far more particles.
  const Bytes zeros(16u << 20, 0);
  const Bytes bgeoFile = bgeo(), pdcFile = pdc();
  const struct {
    const char* name;
    Bytes head;
    Format format;
  } cases[] = {
      {"bare", {}, Format::Bgeo},
      {"bgeo", patched(Bytes(bgeoFile.begin(), bgeoFile.begin() + 76), 9, {0x7f, 0xff, 0xff, 0xff}), Format::Bgeo},
      {"pdc", patched(Bytes(pdcFile.begin(), pdcFile.begin() + 44), 20, {0x7f, 0xff, 0xff, 0xff}), Format::Pdc},
      {"geo", text("PGEOMETRY V5 NPoints 2000000000 NPrims 0 NPointGroups 0 NPrimGroups 0 NPointAttrib 0 "
                   "NVertexAttrib 0 NPrimAttrib 0 NAttrib 0 "),
       Format::Geo},
  };
  for (const auto& c : cases) {
    const Bytes bomb = gzipped(c.head + zeros);
    // Makes sure the input really is small beside what it unpacks to; otherwise the case would
    // test nothing.
    ASSERT_LT(bomb.size(), 1u << 20);
    for (bool headersOnly : {false, true}) {
      const ReadResult r = readBytes(bomb, c.format, headersOnly);
      const std::string name = c.name;
      // For these two the header read stops before the particle data, so the promised count is
      // reported as it stands. The bare zeros have no magic and fail either way.
      if (headersOnly && (name == "bgeo" || name == "geo")) {
        EXPECT_TRUE(r) << c.name << ": " << r.error;  // the header itself is sound
        EXPECT_EQ(r.particleCount, name == "geo" ? 2000000000 : 2147483647);
      } else {
        EXPECT_FALSE(r) << c.name;  // pdc headers lie behind each attribute's data
      }
    }
  }
  // A prt promising 2^31-1 particles whose zlib block inflates to zeros only.
  const Bytes prtBomb = prtHeader(2147483647) + prtChannels() + zlibDeflated(zeros);
  const ReadResult r = readBytes(prtBomb, Format::Prt);
  EXPECT_FALSE(r);
  // The message names the promised total, but how many records were read before the failure is
  // left open.
  EXPECT_NE(r.error.find("of 2147483647 particles"), std::string::npos) << r.error;
}

// An account that holds what a read asks of it, up to `cap` bytes, and the most it ever held.
struct CappedAccount {
  // held is what the read has now, most its peak. A positive amount asks for memory and a negative
  // one gives it back.
  int64_t cap, held = 0, most = 0;
  MemoryAccount account() {
    // The function keeps a pointer to this object, so the object must stay in place and outlive
    // the read that uses it.
    return [this](int64_t bytes) {
      // A refusal leaves held unchanged, so the reader owes nothing for it. Giving back is
      // accepted without a test, and reaching the cap exactly is allowed.
      if (bytes > 0 && held + bytes > cap) return false;
      held += bytes;
      most = std::max(most, held);
      return true;
    };
  }
};

// Compressed files whose data would expand far past what a read may take: each read ends at its
// account's cap with the limit named, gives back all it held, and never held more than the cap. The
// same files end at once when the stop test answers, and a sound file under the same account is
// read whole, the account holding its set.
TEST(HostileInput, ACompressedFileEndsAtItsReadsMemoryLimitOrStop) {
  using namespace particleio_fixtures;
  constexpr int64_t kCap = 1 << 20;
  const Bytes zeros(16u << 20, 0);
  const Bytes bgeoFile = bgeo(), pdcFile = pdc(), binFile = binExample();
  std::string lines;
  // 2,097,152 lines of six bytes make 12 MiB of text, and their positions alone would take 24 MiB
  // as floats against a cap of 1 MiB.
  for (int i = 0; i < (2 << 20); ++i) lines += "0 0 0\n";
  const struct {
    const char* name;
    Bytes bytes;
    Format format;
  } bombs[] = {
      {"xyz", text(lines), Format::Xyz},
      {"bin", patched(Bytes(binFile.begin(), binFile.begin() + 356), 276, {0xff, 0xff, 0xff, 0x7f}) + zeros,
       Format::Bin},
      {"bgeo", patched(Bytes(bgeoFile.begin(), bgeoFile.begin() + 76), 9, {0x7f, 0xff, 0xff, 0xff}) + zeros,
       Format::Bgeo},
      {"pdc", patched(Bytes(pdcFile.begin(), pdcFile.begin() + 44), 20, {0x7f, 0xff, 0xff, 0xff}) + zeros,
       Format::Pdc},
  };
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.name);
    const Bytes bomb = gzipped(b.bytes);
    ASSERT_LT(bomb.size(), 1u << 20);
    CappedAccount capped{kCap};
    ReadLimits limits;
    limits.account = capped.account();
    ReadResult r = readBytes(bomb, b.format, false, limits);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.overLimit);
    EXPECT_EQ(r.error, "its particles need more memory than the read may take");
    EXPECT_EQ(r.set.particleCount(), 0);
    EXPECT_EQ(r.accounted, 0);
    EXPECT_EQ(capped.held, 0);
    // Shows that the read grew with the data and met the cap on the way, rather than being turned
    // down at once over the count in the header.
    EXPECT_GT(capped.most, kCap / 2);
    EXPECT_LE(capped.most, kCap);

    int asked = 0;
    // Starts from fresh limits, so the account no longer plays a part and the stop test alone can
    // end the read.
    limits = ReadLimits();
    // Answers no three times and yes from the fourth call on. The bound of eight calls below
    // allows the reader a few more questions while it unwinds but not a long run to the end of the
    // data.
    limits.stop = [&asked] { return ++asked > 3; };
    r = readBytes(bomb, b.format, false, limits);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.error, "the read was stopped");
    EXPECT_LE(asked, 8);
  }
  const Bytes sound = gzipped(binFile);
  CappedAccount capped{kCap};
  ReadLimits limits;
  limits.account = capped.account();
  const ReadResult r = readBytes(sound, Format::Bin, false, limits);
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(r.set.particleCount(), 2);
  EXPECT_GT(r.accounted, 0);
  // After a success the memory stays on the account, since the set is still alive, and r.accounted
  // says how much that is.
  EXPECT_EQ(r.accounted, capped.held);
}

// Records of 1 MiB (128 channels of 1024 doubles) for 1000 particles, behind a zlib block that
// holds 64 KiB: the reader takes memory for what arrives, a record or so, not for the count.
TEST(HostileInput, HugeRecordsBehindASmallPackedBlockTakeMemoryOnlyForWhatArrives) {
  using namespace particleio_fixtures;
  Bytes channels = Bytes{128, 0, 0, 0} + Bytes{44, 0, 0, 0};
  for (int c = 0; c < 128; ++c) {
    // 1024 doubles take 8192 bytes, so channel 127 starts at 1,040,384, or 0x0FE000, stored as 00
    // E0 0F 00. The offsets stay below 2^24, which is why the fourth byte can be a plain zero.
    const int offset = c * 8192;
    channels = channels + name32("c" + std::to_string(c)) + Bytes{5, 0, 0, 0, 0, 4, 0, 0} +
               Bytes{uint8_t(offset), uint8_t(offset >> 8), uint8_t(offset >> 16), 0};
  }
  const Bytes file = prtHeader(1000) + channels + zlibDeflated(Bytes(64u << 10, 0));
  // Cleared only now because building the file above has itself made large allocations.
  gLargestAllocation = 0;
  const ReadResult r = readBytes(file, Format::Prt);
  EXPECT_FALSE(r);
  EXPECT_NE(r.error.find("of 1000 particles"), std::string::npos) << r.error;
  // Room for a few records of 1 MiB, far below the 1000 MiB that the count would call for.
  EXPECT_LT(gLargestAllocation.load(), std::size_t(4) << 20);
}

// ---- the library's boundary ----

using Library = Folder;

TEST_F(Library, FormatsWithoutADescriptionOrADirectionAnswerUnsupportedNamingFormatAndDirection) {
  const ParticleSet s = TwoParticles();
  const struct {
    const char* ext;
    bool reads, writes;
  } cases[] = {{"icecache", false, false}, {"rib", false, true}, {"pts", true, false}, {"mc", true, false}};
  for (const auto& c : cases) {
    const std::string file = path(std::string("frame.") + c.ext);
    const WriteResult w = write(file, s, false);
    if (!c.writes) {
      EXPECT_NE(w.error.find(std::string("writing \"") + c.ext + "\" particle files is unsupported"), std::string::npos) << w.error;
      EXPECT_FALSE(fs::exists(file));
    }
    // The file must exist, or the read could fail for want of a file instead of for its format.
    // For rib this replaces what the write above left. The text is no valid data either, so the
    // readable formats fail as well.
    std::ofstream(file) << "anything";
    const ReadResult r = read(file);
    EXPECT_FALSE(r) << c.ext;
    if (!c.reads) {
      EXPECT_NE(r.error.find(std::string("reading \"") + c.ext + "\" particle files is unsupported"), std::string::npos) << r.error;
    }
  }
  EXPECT_NE(write(path("frame.txt"), s, false).error.find("unknown particle file extension \"txt\""), std::string::npos);
  EXPECT_NE(read(path("frame")).error.find("unknown particle file extension"), std::string::npos);
}

TEST_F(Library, TheExtensionPicksTheFormatWhateverItsCase) {
  const ParticleSet s = TwoParticles();
  ASSERT_TRUE(write(path("frame.BGEO"), s, true));
  const Bytes b = fileBytes(path("frame.BGEO"));
  // Stops the test before b[0] is read if the file is missing or empty.
  ASSERT_GT(b.size(), 2u);
  EXPECT_EQ(b[0], 0x1f);
  const ReadResult r = read(path("frame.BGEO"));
  ASSERT_TRUE(r) << r.error;
  ExpectSameSets(s, r.set, "BGEO");
}

TEST_F(Library, FailuresNameThePathAndLeaveNoFile) {
  ParticleSet s = TwoParticles();
  // The parent folders do not exist, so the write fails on opening, before any data matters.
  const std::string missing = path("no/such/folder/frame.prt");
  const WriteResult w = write(missing, s, false);
  EXPECT_NE(w.error.find(missing), std::string::npos) << w.error;
  EXPECT_NE(read(missing).error.find("could not be opened"), std::string::npos);
  // A set the format cannot hold: nothing is left behind.
  s.addAttribute("not a channel name", AttributeType::Float);
  const std::string bad = path("frame.prt");
  EXPECT_NE(write(bad, s, false).error.find("cannot be a prt channel name"), std::string::npos);
  EXPECT_FALSE(fs::exists(bad));
}

// Every format read from a file while the system refuses blocks above 600 KB, the file's buffer
// (512 KB at most) aside: its particles' columns do not fit, and the read fails as out of memory,
// never as a damaged file; the same file then reads whole, and a file cut short is still damage.
TEST_F(Library, AReadTheSystemRefusesMemoryIsOutOfMemoryNotDamage) {
  // Indexed by the number of the Format value, with an empty entry in front of Prt. A format added
  // to or moved within the enum needs the same change here, or files are written under the wrong
  // extension.
  const char* const kExtensionOf[] = {"",    "prt", "bgeo", "geo", "pdc", "bin", "pda", "pdb",
                                      "pdb32", "pdb64", "ptc", "pts", "rib", "xyz", "mc"};
  ParticleSet s;
  const Attribute position = s.addAttribute("position", AttributeType::Vector);
  s.addAttribute("velocity", AttributeType::Vector);
  constexpr int kParticles = 60000;  // 703 KB of positions
  s.addParticles(kParticles);
  for (int p = 0; p < kParticles; ++p) s.floats(position, p)[0] = float(p);
  for (int f = int(Format::Prt); f <= int(Format::Mc); ++f)
    for (bool compressed : {false, true}) {
      // The test writes its own input, so a format that lacks either direction has to be left out.
      if (!canRead(Format(f)) || !canWrite(Format(f))) continue;
      const std::string file = path("frame" + std::to_string(f) + (compressed ? "z." : ".") + kExtensionOf[f]);
      SCOPED_TRACE(file);
      ASSERT_TRUE(write(file, s, compressed));
      // Set after the write, so only the read meets the limit, and lifted before the checks, whose
      // messages allocate memory too. At 614,400 bytes it lies below the 720,000 that the
      // positions need in one block.
      gRefusedAbove = 600 << 10;
      const ReadResult refused = read(file);
      gRefusedAbove = 0;
      EXPECT_FALSE(refused);
      EXPECT_TRUE(refused.outOfMemory);
      EXPECT_FALSE(refused.overLimit);
      EXPECT_EQ(refused.error, file + ": out of memory");
      const ReadResult whole = read(file);
      ASSERT_TRUE(whole) << whole.error;
      EXPECT_EQ(whole.particleCount, kParticles);
      // Half the file is a real defect in the data, and with memory available again it must not be
      // reported as a shortage.
      fs::resize_file(file, fs::file_size(file) / 2);
      const ReadResult cut = read(file);
      EXPECT_FALSE(cut);
      EXPECT_FALSE(cut.outOfMemory) << cut.error;
    }
}

TEST(Writers, SetsAFormatCannotHoldAreRefused) {
  // Each attribute joins a set that already has position, velocity and id. "Position" and "v"
  // clash with names the formats give to those. The long name has 32 characters, which leaves no
  // room for the closing zero in a 32-byte field.
  const struct {
    Format format;
    const char* name;
    AttributeType type;
    const char* error;
  } cases[] = {
      {Format::Prt, "Position", AttributeType::Vector, "two attributes become the prt channel \"Position\""},
      {Format::Prt, "a_name_of_thirty_two_characters_", AttributeType::Float, "cannot be a prt channel name"},
      {Format::Bgeo, "v", AttributeType::Vector, "two attributes become the point attribute \"v\""},
      {Format::Geo, "two words", AttributeType::Float, "cannot be written as geo text"},
      {Format::Pdc, "particleId", AttributeType::Float, "\"particleId\" is the name pdc files give the id"},
  };
  for (const auto& c : cases) {
    ParticleSet s = TwoParticles();
    // The set itself takes these names, so the refusal has to come from the format's writer.
    ASSERT_TRUE(s.addAttribute(c.name, c.type).valid());
    const BytesResult r = writeBytes(s, c.format, false);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
    EXPECT_TRUE(r.bytes.empty());
  }
  ParticleSet floatPosition;
  floatPosition.addAttribute("position", AttributeType::Float);
  EXPECT_NE(writeBytes(floatPosition, Format::Bgeo, false).error.find("must be a vector"), std::string::npos);
}

// Records written while memory runs out part way through the file: the block write that throws,
// on the writer's thread or on the caller's, ends the write with its error and the next write is
// whole; never a wait for a block no one writes, never the process ended.
TEST(Writers, ABlockWriteThatRunsOutOfMemoryEndsTheWrite) {
  ParticleSet s;
  ASSERT_TRUE(s.addAttribute("position", AttributeType::Vector).valid());
  ASSERT_TRUE(s.addAttribute("v", AttributeType::Vector).valid());
  ASSERT_EQ(s.addParticles(400000), 0);  // records of many MB: written on a thread of their own
  // Two limits make the shortage strike at different sizes of request, so that it does not hit the
  // same allocation both times.
  for (const std::size_t most : {std::size_t(1) << 20, std::size_t(4) << 20}) {
    gRefusedAbove = most;
    const BytesResult r = writeBytes(s, Format::Bgeo, false);
    // Lifted before the checks, as a failed check builds a message and would otherwise run into
    // the limit itself.
    gRefusedAbove = 0;
    EXPECT_NE(r.error.find("memory"), std::string::npos) << most << ": " << r.error;
    EXPECT_TRUE(r.bytes.empty()) << most;
    EXPECT_TRUE(r.outOfMemory) << most;
  }
  // Written from the same set after two failed attempts, so it also shows that a failure leaves
  // nothing behind that would hold up or shorten a later write.
  const BytesResult whole = writeBytes(s, Format::Bgeo, false);
  EXPECT_TRUE(whole.error.empty()) << whole.error;
  EXPECT_GT(whole.bytes.size(), std::size_t(8) << 20);
  EXPECT_FALSE(whole.outOfMemory);
}

TEST(Set, AttributesAndParticles) {
  ParticleSet s;
  const Attribute a = s.addAttribute("mass", AttributeType::Float);
  ASSERT_TRUE(a.valid());
  // Adding a name again with the same type gives back the attribute already there; with another
  // type it is refused, so a name never stands for two columns.
  EXPECT_EQ(s.addAttribute("mass", AttributeType::Float).index, a.index);
  EXPECT_FALSE(s.addAttribute("mass", AttributeType::Int).valid());
  EXPECT_FALSE(s.addAttribute("", AttributeType::Int).valid());
  // The return value is the index of the first new particle, here 0, and -1 marks a refusal.
  EXPECT_EQ(s.addParticles(3), 0);
  EXPECT_EQ(s.addParticles(-1), -1);
  // Three particles plus 2147483647 would overflow an int, so the call is refused and the count
  // stays at 3.
  EXPECT_EQ(s.addParticles(2147483647), -1);
  EXPECT_EQ(s.particleCount(), 3);
  // An attribute added later starts at zero for the particles already there.
  const Attribute v = s.addAttribute("N", AttributeType::Vector);
  EXPECT_EQ(v.count, 3);
  // Three particles with three components each, held in one flat column.
  EXPECT_EQ(s.floatColumn(v).size(), 9u);
  *s.floats(a, 2) = 4.0f;
  // The handle taken before "N" was added still works, and what is written through the pointer
  // shows up in the column at the particle's index.
  EXPECT_EQ(s.floatColumn(a)[2], 4.0f);
  EXPECT_FALSE(s.attribute(7).valid());
  EXPECT_FALSE(s.attribute("none").valid());
}

}  // namespace
