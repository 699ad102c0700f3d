// bin, pda, pdb (32/64), ptc, xyz, pts, rib and mc: round trips, the layout descriptions' worked
// examples byte for byte, the names each format gives our attributes, and hostile files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "formats.h"
#include "particleio.h"
#include "particleio_fixtures.h"

extern std::atomic<std::size_t> gLargestAllocation;  // particleio_test.cpp

namespace {

namespace fs = std::filesystem;
using namespace particleio;
using namespace particleio_fixtures;

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes Patched(Bytes b, std::size_t at, const Bytes& with) {
  std::copy(with.begin(), with.end(), b.begin() + std::ptrdiff_t(at));
  return b;
}
Bytes Cut(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::ptrdiff_t(n)); }
Bytes Replaced(const Bytes& b, const std::string& from, const std::string& to) {
  std::string s = Str(b);
  s.replace(s.find(from), from.size(), to);
  return text(s);
}

// Every attribute of `want` is in `got` with its type and every value, floats bit for bit.
void ExpectHeld(const ParticleSet& want, const ParticleSet& got, const std::string& what) {
  ASSERT_EQ(want.particleCount(), got.particleCount()) << what;
  for (int k = 0; k < want.attributeCount(); ++k) {
    const Attribute x = want.attribute(k);
    const Attribute y = got.attribute(x.name);
    ASSERT_TRUE(y.valid()) << what << ": " << x.name;
    ASSERT_EQ(int(x.type), int(y.type)) << what << ": " << x.name;
    if (x.type == AttributeType::Int) {
      const auto cx = want.intColumn(x), cy = got.intColumn(y);
      ASSERT_TRUE(std::equal(cx.begin(), cx.end(), cy.begin(), cy.end())) << what << ": " << x.name;
    } else {
      const auto cx = want.floatColumn(x), cy = got.floatColumn(y);
      ASSERT_EQ(cx.size(), cy.size());
      std::size_t unlike = 0;
      for (std::size_t i = 0; i < cx.size(); ++i) unlike += Bits(cx[i]) != Bits(cy[i]);
      ASSERT_EQ(unlike, 0u) << what << ": " << x.name;
    }
  }
}

// A set of the named attributes with values that take all of a float's digits; ids are 0, 1, ...
ParticleSet Sample(int count, const std::vector<std::pair<const char*, AttributeType>>& attributes) {
  ParticleSet s;
  for (const auto& [name, type] : attributes) s.addAttribute(name, type);
  s.addParticles(count);
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> u(-1000.0f, 1000.0f);
  const float special[] = {0.0f, -0.0f, 1e-42f, 3.4e38f, -1.17549435e-38f, 0.1f, 16777217.0f, 1.0f / 3.0f};
  for (int k = 0; k < s.attributeCount(); ++k) {
    const Attribute a = s.attribute(k);
    if (a.type == AttributeType::Int) {
      auto column = s.intColumn(a);
      for (std::size_t i = 0; i < column.size(); ++i) column[i] = a.name == "id" ? int32_t(i) : int32_t(rng());
    } else {
      auto column = s.floatColumn(a);
      for (std::size_t i = 0; i < column.size(); ++i)
        column[i] = i < 8 ? special[(i + std::size_t(k)) % 8] : u(rng) * std::pow(10.0f, float(int(rng() % 9)) - 4.0f);
    }
  }
  return s;
}

constexpr AttributeType V = AttributeType::Vector, F = AttributeType::Float, I = AttributeType::Int;

// Per format, a set of attributes it holds whole.
const struct HeldCase {
  const char* ext;
  Format format;
  std::vector<std::pair<const char*, AttributeType>> attributes;
} kHeld[] = {
    {"bin", Format::Bin, {{"position", V}, {"velocity", V}, {"force", V}, {"vorticity", V}, {"N", V}, {"neighbors", I},
                          {"uv", V}, {"age", F}, {"isolationTime", F}, {"viscosity", F}, {"density", F},
                          {"pressure", F}, {"mass", F}, {"temp", F}, {"id", I}}},
    {"pda", Format::Pda, {{"position", V}, {"velocity", V}, {"id", I}, {"density", F}, {"flag", I}}},
    {"pdb", Format::Pdb, {{"position", V}, {"velocity", V}, {"id", I}, {"radius", F}, {"flag", I}}},
    {"pdb32", Format::Pdb32, {{"position", V}, {"velocity", V}, {"id", I}, {"density", F}}},
    {"pdb64", Format::Pdb64, {{"position", V}, {"velocity", V}, {"id", I}, {"density", F}}},
    {"ptc", Format::Ptc, {{"position", V}, {"radius", F}, {"velocity", V}, {"color", V}, {"density", F}, {"id", I}}},
    {"ptf", Format::Ptc, {{"position", V}, {"radius", F}, {"id", I}}},
    {"xyz", Format::Xyz, {{"position", V}, {"id", I}}},
};

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("interchange_formats_test_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

using FormatRoundTrip = Folder;

TEST_F(FormatRoundTrip, EveryWritableFormatGivesBackWhatItHolds) {
  for (const HeldCase& c : kHeld)
    for (int count : {0, 1, 100000})
      for (bool compressed : {false, true}) {
        if (count == 100000 && compressed && c.format != Format::Bin) continue;  // one large packed case is enough
        const std::string what = std::string(c.ext) + (compressed ? " packed " : " plain ") + std::to_string(count);
        const ParticleSet original = Sample(count, c.attributes);
        const std::string file = path("frame." + std::string(c.ext));
        const WriteResult w = write(file, original, compressed);
        ASSERT_TRUE(w) << what << ": " << w.error;
        EXPECT_EQ(w.note, "") << what;
        std::ifstream in(file, std::ios::binary);
        const int first = in.get(), second = in.get();
        EXPECT_EQ(first == 0x1f && second == 0x8b, compressed) << what;
        const ReadResult r = read(file);
        ASSERT_TRUE(r) << what << ": " << r.error;
        EXPECT_EQ(r.particleCount, count) << what;
        ExpectHeld(original, r.set, what);
        const ReadResult h = readHeaders(file);
        ASSERT_TRUE(h) << what << ": " << h.error;
        EXPECT_EQ(h.particleCount, count) << what;
        EXPECT_EQ(h.set.particleCount(), 0) << what;
        EXPECT_EQ(h.set.attributeCount(), r.set.attributeCount()) << what;
      }
}

TEST(PtcNormals, KeepTheirDirectionToTheirSixteenBitAngles) {
  ParticleSet s = Sample(2000, {{"position", V}, {"N", V}});
  const Attribute n = s.attribute("N");
  for (int p = 0; p < s.particleCount(); ++p) {
    float* v = s.floats(n, p);
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int c = 0; c < 3; ++c) v[c] = p == 0 ? 0.0f : v[c] / length;
  }
  const ReadResult r = readBytes(writeBytes(s, Format::Ptc, false).bytes, Format::Ptc);
  ASSERT_TRUE(r) << r.error;
  const Attribute back = r.set.attribute("N");
  float worst = 0.0f;
  for (int p = 0; p < s.particleCount(); ++p)
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(r.set.floats(back, p)[c] - s.floats(n, p)[c]));
  EXPECT_LT(worst, 0.01f);  // next to the poles; 1e-4 elsewhere
  EXPECT_EQ(r.set.floats(back, 0)[0], 0.0f);  // the zero normal stays zero
  // Points without any normal read back the zero normal, bit for bit.
  const ReadResult none = readBytes(writeBytes(Sample(2000, {{"position", V}}), Format::Ptc, false).bytes, Format::Ptc);
  ASSERT_TRUE(none) << none.error;
  int unlike = 0;
  for (float v : none.set.floatColumn(none.set.attribute("N"))) unlike += Bits(v) != 0;
  EXPECT_EQ(unlike, 0);
}

// Records of equal particles are equal bytes through every block the writer fills, the fields a set
// leaves out (constants) included. 30000 particles take more blocks in each than the writer has
// buffers.
TEST(Writers, RecordsOfEqualParticlesAreEqualInEveryBlock) {
  auto equalParticles = [](int count) {
    ParticleSet s;
    const Attribute position = s.addAttribute("position", AttributeType::Vector);
    const Attribute id = s.addAttribute("id", AttributeType::Int);  // else bin numbers them
    s.addParticles(count);
    for (int p = 0; p < count; ++p) {
      for (int c = 0; c < 3; ++c) s.floats(position, p)[c] = 0.5f + float(c);
      *s.ints(id, p) = 7;
    }
    return s;
  };
  const int count = 30000;
  const struct {
    Format format;
    std::size_t trailer;  // bytes after the records
  } cases[] = {{Format::Bin, 6}, {Format::Ptc, 0}};
  for (const auto& c : cases) {
    const Bytes all = writeBytes(equalParticles(count), c.format, false).bytes;
    const std::size_t record = all.size() - writeBytes(equalParticles(count - 1), c.format, false).bytes.size();
    ASSERT_GE(all.size(), count * record + c.trailer);
    const uint8_t* first = all.data() + all.size() - c.trailer - count * record;
    int unlike = 0;
    for (int p = 1; p < count; ++p) unlike += std::memcmp(first, first + p * record, record) != 0;
    EXPECT_EQ(unlike, 0) << int(c.format);
  }
}

// A long run of records, its blocks written on a thread of their own, reaches its sink in order;
// when the sink fails midway it answers false and nothing reaches the sink after the failed write.
TEST(Writers, ALongRunOfRecordsIsWrittenInOrderAndStopsAtTheFirstFailedWrite) {
  struct LimitedSink final : detail::Sink {
    explicit LimitedSink(std::size_t limit) : limit(limit) {}
    std::size_t limit, writesAfterFailure = 0;
    Bytes bytes;
    bool failed = false;
    bool write(const void* src, std::size_t n) override {
      if (failed) ++writesAfterFailure;
      if (failed || bytes.size() + n > limit) {
        failed = true;
        error_ = "full";
        return false;
      }
      bytes.insert(bytes.end(), static_cast<const uint8_t*>(src), static_cast<const uint8_t*>(src) + n);
      return true;
    }
    bool finish() override { return !failed; }
  };
  const ParticleSet s = Sample(200000, {{"position", V}, {"id", I}});
  const std::vector<detail::Field> fields = {{s.attribute("position").index, detail::Scalar::F32, 3, 0},
                                             {s.attribute("id").index, detail::Scalar::I32, 1, 12}};
  Bytes whole;
  for (std::size_t limit : {std::size_t(-1), std::size_t(1500000)}) {
    LimitedSink sink(limit);
    detail::BlockWriter out(sink);
    const bool written = detail::writeRecords(out, s, 16, fields, true);
    if (limit == std::size_t(-1)) {
      ASSERT_TRUE(written);
      whole = sink.bytes;
      ASSERT_EQ(whole.size(), 16u * 200000u);
      // The last record holds the last particle: the blocks came in order.
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(Bits(detail::loadBig<float>(whole.data() + 16 * 199999 + 4 * c)),
                  Bits(s.floats(s.attribute("position"), 199999)[c]));
      EXPECT_EQ(detail::loadBig<int32_t>(whole.data() + 16 * 199999 + 12), *s.ints(s.attribute("id"), 199999));
      continue;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(sink.writesAfterFailure, 0u);
    ASSERT_GT(sink.bytes.size(), 0u);
    EXPECT_TRUE(std::equal(sink.bytes.begin(), sink.bytes.end(), whole.begin()));
  }
}

// The header's bounds are what a loop over the points meets first: NaN is passed over and, of +0
// and -0, the one met first stays. Each case is one coordinate of 13 points (vector steps and a
// tail), the other two 1; the bounds of that coordinate, low and high, bit for bit.
TEST(PtcBounds, AreTheBoundsALoopOverThePointsMeetsFirst) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float fmax = std::numeric_limits<float>::max();
  const struct {
    std::vector<float> values;
    float low, high;
  } cases[] = {
      {{5, 4, -0.0f, 3, 0.0f, 6, 7, 8, 9, 10, 11, 12, 13}, -0.0f, 13},                   // the first zero
      {{1, 1, 1, -0.0f, 0.0f, 1, 1, 1, 1, 1, 1, 1, 1}, -0.0f, 1},                        // -0 met first
      {{1, 0.0f, 1, 1, 1, 1, -0.0f, 1, 1, 1, 1, 1, 1}, 0.0f, 1},                         // +0 met first
      {{-1, -1, -1, -1, -1, -1, -1, 0.0f, -0.0f, -1, -1, -1, -1}, -1, 0.0f},             // the high
      {{-2, -3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -0.0f, 0.0f}, -3, -0.0f},            // a zero in the tail
      {{nan, 2, nan, 3, nan, nan, nan, nan, nan, nan, nan, nan, -4}, -4, 3},             // NaN passed over
      {{inf, -inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf, inf}, -inf, inf},   // infinities
      {std::vector<float>(13, nan), fmax, -fmax},                                        // no bound met
  };
  for (std::size_t k = 0; k < std::size(cases); ++k)
    for (int c = 0; c < 3; ++c) {
      ParticleSet s;
      const Attribute position = s.addAttribute("position", AttributeType::Vector);
      s.addParticles(int(cases[k].values.size()));
      for (int p = 0; p < s.particleCount(); ++p)
        for (int d = 0; d < 3; ++d) s.floats(position, p)[d] = d == c ? cases[k].values[std::size_t(p)] : 1.0f;
      const Bytes b = writeBytes(s, Format::Ptc, false).bytes;
      float box[6];
      std::memcpy(box, b.data() + 16, sizeof box);
      EXPECT_EQ(Bits(box[c]), Bits(cases[k].low)) << k << " " << c;
      EXPECT_EQ(Bits(box[3 + c]), Bits(cases[k].high)) << k << " " << c;
    }
}

// ---- the layout descriptions' worked examples

ParticleSet ExampleSet() {
  ParticleSet s;
  const Attribute pos = s.addAttribute("position", AttributeType::Vector);
  const Attribute id = s.addAttribute("id", AttributeType::Int);
  s.addParticles(2);
  const float xyz[2][3] = {{1, 2, 3}, {-0.5f, 0.25f, 4}};
  for (int p = 0; p < 2; ++p) {
    std::memcpy(s.floats(pos, p), xyz[p], 12);
    *s.ints(id, p) = 10 + p;
  }
  return s;
}

TEST(WorkedExamples, OurWritersMakeThemByteForByte) {
  const struct {
    Format format;
    Bytes bytes;
    std::size_t size;
  } cases[] = {{Format::Bin, binExample(), 582},       {Format::Pda, pdaExample(), 0},
               {Format::Pdb, pdbExample(false), 228},  {Format::Pdb32, pdbExample(false), 228},
               {Format::Pdb64, pdbExample(true), 280}, {Format::Ptc, ptcExample(), 245},
               {Format::Rib, ribExample(), 0},         {Format::Xyz, xyzExample(), 0}};
  for (const auto& c : cases) {
    if (c.size) {
      EXPECT_EQ(c.bytes.size(), c.size) << int(c.format);
    }
    const BytesResult w = writeBytes(ExampleSet(), c.format, false);
    ASSERT_TRUE(w) << w.error;
    EXPECT_EQ(w.note, "");
    if (c.format == Format::Pda || c.format == Format::Rib || c.format == Format::Xyz) {
      EXPECT_EQ(Str(w.bytes), Str(c.bytes));
    } else {
      EXPECT_EQ(w.bytes, c.bytes) << int(c.format);
    }
  }
}

TEST(WorkedExamples, EveryReaderGivesTheDescribedValues) {
  const struct {
    Format format;
    Bytes bytes;
  } cases[] = {{Format::Bin, binExample()},         {Format::Pda, pdaExample()},        {Format::Pdb, pdbExample(false)},
               {Format::Pdb, pdbExample(true)},     {Format::Pdb32, pdbExample(false)}, {Format::Pdb64, pdbExample(true)},
               {Format::Ptc, ptcExample()},         {Format::Pts, ptsExample()},        {Format::Mc, mcExample()},
               {Format::Xyz, xyzExample()}};
  for (const auto& c : cases)
    for (bool packed : {false, true}) {
      const ReadResult r = readBytes(packed ? gzipped(c.bytes) : c.bytes, c.format);
      ASSERT_TRUE(r) << int(c.format) << ": " << r.error;
      ASSERT_EQ(r.set.particleCount(), 2);
      const Attribute pos = r.set.attribute("position"), id = r.set.attribute("id");
      ASSERT_EQ(pos.type, AttributeType::Vector);
      ASSERT_EQ(id.type, AttributeType::Int);
      const bool ordinal = c.format == Format::Pts || c.format == Format::Xyz;  // no ids: the lines' order
      EXPECT_EQ(*r.set.ints(id, 0), ordinal ? 0 : 10);
      EXPECT_EQ(*r.set.ints(id, 1), ordinal ? 1 : 11);
      const float want[] = {1, 2, 3, -0.5f, 0.25f, 4};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(r.set.floatColumn(pos)[std::size_t(i)], want[i]) << int(c.format) << " " << i;
    }
}

// ---- names

TEST(NameMapping, EachFormatGivesOurAttributesItsOwnNamesAndLeavesOutWhatItCannotHold) {
  // What the particle cache exports.
  const ParticleSet s = Sample(3, {{"position", V}, {"velocity", V}, {"id", I}, {"radius", F}, {"N", V},
                                   {"temp", F}, {"color", V}, {"age", F}, {"density", F}, {"mass", F},
                                   {"viscosity", F}, {"vorticity", V}, {"uv", V}, {"birth", F}});
  const struct {
    Format format;
    const char* note;                    // the one line naming what was left out
    std::vector<std::string> inFile;     // texts the file holds
    std::vector<std::string> readBack;   // attributes the reader gives
  } cases[] = {
      {Format::Bin, "left out of the bin file, which has no place for them: \"radius\", \"color\", \"birth\"",
       {"particleio"}, {"position", "velocity", "id", "N", "temp", "uv", "force", "neighbors", "pressure"}},
      {Format::Pda, "", {" position velocity id radius N temp", " V V I R V R V"}, {"velocity", "radius", "birth"}},
      {Format::Pdb, "", {std::string("v\0", 2), std::string("radiusPP\0", 9)}, {"velocity", "radius", "N"}},
      {Format::Ptc, "", {"vector velocity\n", "float temp\n", "color color\n", "float id\n"},
       {"position", "N", "radius", "velocity", "color", "id"}},
      {Format::Rib, "", {"Points \"P\" [ ", "\"width\" [ ", "\"vertex vector velocity\" [ ", "\"vertex float id\" [ 0 1 2 ]"}, {}},
      {Format::Xyz,
       "left out of the xyz file, which has no place for them: \"velocity\", \"radius\", \"N\", \"temp\", \"color\", "
       "\"age\", \"density\", \"mass\", \"viscosity\", \"vorticity\", \"uv\", \"birth\"",
       {}, {"position", "id"}},
  };
  for (const auto& c : cases) {
    const BytesResult w = writeBytes(s, c.format, false);
    ASSERT_TRUE(w) << w.error;
    EXPECT_EQ(w.note, c.note) << int(c.format);
    for (const std::string& t : c.inFile) EXPECT_NE(Str(w.bytes).find(t), std::string::npos) << int(c.format) << ": " << t;
    if (c.readBack.empty()) continue;
    const ReadResult r = readBytes(w.bytes, c.format);
    ASSERT_TRUE(r) << r.error;
    for (const std::string& n : c.readBack) EXPECT_TRUE(r.set.attribute(n).valid()) << int(c.format) << ": " << n;
  }
  // rib's width is a diameter.
  const ParticleSet one = Sample(1, {{"position", V}, {"radius", F}});
  const std::string rib = Str(writeBytes(one, Format::Rib, false).bytes);
  char number[64];
  const auto [end, ec] = std::to_chars(number, number + sizeof number, 2.0f * one.floatColumn(one.attribute("radius"))[0]);
  EXPECT_NE(rib.find("\"width\" [ " + std::string(number, end) + " ]"), std::string::npos) << rib;
  // ptc keeps an int whose every value is a float exactly, and leaves out one that is not.
  ParticleSet big = Sample(2, {{"position", V}, {"id", I}, {"flag", I}});
  big.intColumn(big.attribute("flag"))[1] = (1 << 24) + 1;
  const BytesResult ptc = writeBytes(big, Format::Ptc, false);
  EXPECT_EQ(ptc.note, "left out of the ptc file, which has no place for them: \"flag\"");
}

// ---- readers' own rules

// An mc frame of the worked example's layout with these ids and positions.
Bytes McFile(const std::vector<double>& ids, const std::vector<float>& xyz) {
  const uint32_t n = uint32_t(ids.size());
  Bytes doubles, floats;
  for (double d : ids) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    doubles = std::move(doubles) + be32(uint32_t(u >> 32)) + be32(uint32_t(u));
  }
  for (float f : xyz) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    floats = std::move(floats) + be32(u);
  }
  const Bytes group = text("MYCH") + text("CHNM") + be32(11) + text("pShape1_id") + Bytes{0, 0} + text("SIZE") +
                      be32(4) + be32(n) + text("DBLA") + be32(8 * n) + doubles + text("CHNM") + be32(17) +
                      text("pShape1_position") + Bytes{0, 0, 0, 0} + text("SIZE") + be32(4) + be32(n) + text("FVCA") +
                      be32(12 * n) + floats;
  return Cut(mcExample(), 0x30) + text("FOR4") + be32(uint32_t(group.size())) + group;
}

// Files whose runs of blocks are long enough to be read and converted on two threads give what their
// bytes give read in turn from memory, and cut short the same error: records (ptc and bin take
// that path in the round trip above), columns both ways round, doubles. 270000 particles: a vector
// column of 3.2 MB and mc's ids as doubles of 2.2 MB, past the threshold.
TEST_F(FormatRoundTrip, LongFilesReadOnTwoThreadsGiveWhatTheirBytesGive) {
  const int count = 270000;
  const ParticleSet s = Sample(count, {{"position", V}, {"id", I}});
  std::vector<double> ids(count);
  for (int p = 0; p < count; ++p) ids[std::size_t(p)] = p;
  const auto position = s.floatColumn(s.attribute("position"));
  const struct {
    const char* ext;
    Format format;
    Bytes bytes;
  } cases[] = {{"bgeo", Format::Bgeo, writeBytes(s, Format::Bgeo, false).bytes},
               {"pdc", Format::Pdc, writeBytes(s, Format::Pdc, false).bytes},
               {"pdb", Format::Pdb, writeBytes(s, Format::Pdb, false).bytes},
               {"mc", Format::Mc, McFile(ids, std::vector<float>(position.begin(), position.end()))}};
  for (const auto& c : cases) {
    const std::string file = path(std::string("frame.") + c.ext);
    for (const Bytes& bytes : {c.bytes, Cut(c.bytes, c.bytes.size() - 100)}) {
      std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      const ReadResult fromFile = read(file), fromBytes = readBytes(bytes, c.format);
      const std::string what = std::string(c.ext) + (bytes.size() < c.bytes.size() ? " cut" : "");
      ASSERT_EQ(bool(fromBytes), bytes.size() == c.bytes.size()) << what << ": " << fromBytes.error;
      EXPECT_EQ(fromFile.error, fromBytes ? "" : file + ": " + fromBytes.error) << what;
      ASSERT_EQ(fromFile.set.attributeCount(), fromBytes.set.attributeCount()) << what;
      ExpectHeld(fromBytes.set, fromFile.set, what);
    }
  }
}

// Long files read on several threads at once, whose runs of blocks share the library's helper
// threads, each give what their bytes give.
TEST_F(FormatRoundTrip, LongFilesReadAtOnceOnSeveralThreadsEachGiveWhatTheirBytesGive) {
  const ParticleSet s = Sample(270000, {{"position", V}, {"velocity", V}, {"id", I}});
  const struct {
    const char* ext;
    Format format;
  } cases[] = {{"bgeo", Format::Bgeo}, {"pdc", Format::Pdc}, {"ptc", Format::Ptc}};
  std::vector<std::string> files;
  std::vector<ReadResult> fromBytes;
  for (const auto& c : cases) {
    const Bytes bytes = writeBytes(s, c.format, false).bytes;
    files.push_back(path(std::string("frame.") + c.ext));
    std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    fromBytes.push_back(readBytes(bytes, c.format));
  }
  // Two readers of each file, all started together.
  std::vector<ReadResult> fromFiles(2 * files.size());
  {
    std::vector<std::jthread> readers;
    for (std::size_t k = 0; k < fromFiles.size(); ++k)
      readers.emplace_back([&, k] { fromFiles[k] = read(files[k % files.size()]); });
  }
  for (std::size_t k = 0; k < fromFiles.size(); ++k) {
    const std::string what = std::string(cases[k % files.size()].ext) + " reader " + std::to_string(k);
    ASSERT_TRUE(fromFiles[k]) << what << ": " << fromFiles[k].error;
    ExpectHeld(fromBytes[k % files.size()].set, fromFiles[k].set, what);
  }
}

// Where the machine has a faster instruction set than the build's baseline, the conversions run
// in both give the same bytes written and the same bits read: records of each byte order, columns,
// doubles at the edges of the float and int ranges. 1003 particles leave the vector loops a tail.
TEST(Conversions, TheBaselineAndTheMachinesInstructionsGiveTheSameBits) {
  struct Baseline {
    explicit Baseline(bool on) { detail::useBaselineKernels(on); }
    ~Baseline() { detail::useBaselineKernels(false); }
  };
  const ParticleSet s = Sample(1003, {{"position", V}, {"velocity", V}, {"density", F}, {"flag", I}, {"id", I}});
  const double inf = std::numeric_limits<double>::infinity(), fmax = double(std::numeric_limits<float>::max());
  const double edges[] = {std::numeric_limits<double>::quiet_NaN(), inf, -inf, fmax, std::nextafter(fmax, inf),
                          -std::nextafter(fmax, inf), 1e-50, -0.0, 2147483647.0, 2147483647.9, 2147483648.0,
                          -2147483648.9, 1e20, -1e20, -0.5, 3.7, 7.0};
  // pdc files of one double array each, its values replaced by the edges.
  auto edgePdc = [&](const char* name, AttributeType type) {
    ParticleSet one;
    one.addAttribute(name, type);
    one.addParticles(int(std::size(edges)));
    Bytes b = writeBytes(one, Format::Pdc, false).bytes;
    std::size_t at = b.size() - 8 * std::size(edges);
    for (double d : edges) {
      uint64_t u;
      std::memcpy(&u, &d, 8);
      for (int i = 7; i >= 0; --i) b[at++] = uint8_t(u >> (8 * i));
    }
    return b;
  };
  const struct {
    const char* what;
    Format format;
    Bytes bytes;
    bool edges = false;  // else the sample as the machine's instructions write it
  } cases[] = {{"bgeo", Format::Bgeo, writeBytes(s, Format::Bgeo, false).bytes},
               {"pdc", Format::Pdc, writeBytes(s, Format::Pdc, false).bytes},
               {"bin", Format::Bin, writeBytes(s, Format::Bin, false).bytes},
               {"pdb", Format::Pdb, writeBytes(s, Format::Pdb, false).bytes},
               {"ptc", Format::Ptc, writeBytes(s, Format::Ptc, false).bytes},
               {"prt", Format::Prt, writeBytes(s, Format::Prt, false).bytes},
               {"pdc edge floats", Format::Pdc, edgePdc("w", F), true},
               {"pdc edge ids", Format::Pdc, edgePdc("id", I), true}};
  for (const auto& c : cases) {
    const ReadResult fast = readBytes(c.bytes, c.format);
    ASSERT_TRUE(fast) << c.what << ": " << fast.error;
    Baseline baseline(true);
    const ReadResult plain = readBytes(c.bytes, c.format);
    ASSERT_TRUE(plain) << c.what << ": " << plain.error;
    ExpectHeld(fast.set, plain.set, c.what);
    if (!c.edges) {
      EXPECT_EQ(writeBytes(s, c.format, false).bytes, c.bytes) << c.what;
    }
  }
}

TEST(Readers, TheSoundBehaviourWhereTheCommonLibraryFails) {
  // .pdb tells the layout from the bytes: both worked examples read; forcing the wrong one is refused.
  EXPECT_TRUE(readBytes(pdbExample(false), Format::Pdb));
  EXPECT_TRUE(readBytes(pdbExample(true), Format::Pdb));
  EXPECT_FALSE(readBytes(pdbExample(true), Format::Pdb32));
  EXPECT_FALSE(readBytes(pdbExample(false), Format::Pdb64));
  // pts colours come from the r g b columns of every layout.
  for (const char* file : {"1\n1 2 3 255 0 51\n", "1\n1 2 3 7 255 0 51\n", "1\n1 2 3 7 9 255 0 51\n"}) {
    const ReadResult r = readBytes(text(file), Format::Pts);
    ASSERT_TRUE(r) << r.error;
    const float* c = r.set.floats(r.set.attribute("pointColor"), 0);
    EXPECT_EQ(c[0], 1.0f) << file;
    EXPECT_EQ(c[1], 0.0f) << file;
    EXPECT_EQ(c[2], 0.2f) << file;
  }
  const ReadResult eight = readBytes(text("0\n1 2 3 7 9 255 0 51\n\n4 5 6 1 2 0 0 0\n"), Format::Pts);
  ASSERT_TRUE(eight) << eight.error;
  EXPECT_EQ(eight.set.particleCount(), 2);
  EXPECT_EQ(*eight.set.ints(eight.set.attribute("quality"), 0), 9);
  EXPECT_EQ(*eight.set.floats(eight.set.attribute("remission"), 1), 1.0f);
  // A one-particle mc keeps its channels (no channel is taken for the count by its size); a gzipped
  // mc reads (and never hangs).
  EXPECT_EQ(McFile({10, 11}, {1, 2, 3, -0.5f, 0.25f, 4}), mcExample());
  const ReadResult r1 = readBytes(McFile({10}, {1, 2, 3}), Format::Mc);
  ASSERT_TRUE(r1) << r1.error;
  EXPECT_EQ(r1.set.particleCount(), 1);
  EXPECT_EQ(*r1.set.ints(r1.set.attribute("id"), 0), 10);
  EXPECT_EQ(r1.set.floats(r1.set.attribute("position"), 0)[2], 3.0f);
  EXPECT_TRUE(readBytes(gzipped(McFile({10}, {1, 2, 3})), Format::Mc));
  // bin: a gzipped file reads, and the writer packs when asked.
  EXPECT_TRUE(readBytes(gzipped(binExample()), Format::Bin));
  const BytesResult packed = writeBytes(ExampleSet(), Format::Bin, true);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed.bytes[0], 0x1f);
}

// ---- hostile files


TEST(HostileFiles, EachGivesOneClearErrorAndTakesNoMemoryForItsCounts) {
  const Bytes bin = binExample(), pdb = pdbExample(false), pdb64 = pdbExample(true), ptc = ptcExample(), mc = mcExample();
  const struct {
    const char* what;
    Bytes bytes;
    Format format;
    const char* error;
  } cases[] = {
      {"bin code", Patched(bin, 0, {0}), Format::Bin, "verification code"},
      {"bin truncated header", Cut(bin, 300), Format::Bin, "ends early (bin header)"},
      {"bin version", Patched(bin, 0xFE, {14}), Format::Bin, "version 14"},
      {"bin negative count", Patched(bin, 0x114, le32(0x80000000u)), Format::Bin, "negative"},
      {"bin count above the data", Patched(bin, 0x114, le32(0x7fffffff)), Format::Bin, "exceeds the data"},
      {"bin records cut", Cut(bin, 0x164 + 150), Format::Bin, "exceeds the data"},
      {"pda start", Replaced(pdaExample(), "ATTRIBUTES", "ATTRIBUTE"), Format::Pda, "begin with ATTRIBUTES"},
      {"pda truncated header", Cut(pdaExample(), 20), Format::Pda, "expected TYPES"},
      {"pda unknown type", Replaced(pdaExample(), " V I", " V Q"), Format::Pda, "unknown type \"Q\""},
      {"pda more names than types", Replaced(pdaExample(), " V I", " V"), Format::Pda, "2 attribute names but 1 types"},
      {"pda count above the data", Replaced(pdaExample(), ": 2", ": 2000000000"), Format::Pda, "values of particle 2"},
      {"pda negative count", Replaced(pdaExample(), ": 2", ": -2"), Format::Pda, "count of 0 or more"},
      {"pda short row", Replaced(pdaExample(), " 11 ", " "), Format::Pda, "values of particle 1"},
      {"pda extra values", pdaExample() + text("5\n"), Format::Pda, "more values than its particles"},
      {"pda duplicate", Replaced(Replaced(pdaExample(), " V I", " V V"), " id", " position"), Format::Pda, "duplicate"},
      {"pdb magic", Patched(pdb, 0, {0}), Format::Pdb, "bad magic"},
      {"pdb truncated header", Cut(pdb, 40), Format::Pdb32, "ends early (pdb header)"},
      {"pdb neither layout", Patched(pdb, 62, {7}), Format::Pdb, "neither the 32- nor the 64-bit layout"},
      {"pdb unknown type", Patched(pdb, 0x46, {9}), Format::Pdb32, "not laid out as a 32-bit"},
      {"pdb type unlike data", Patched(pdb, 0x6F, {2}), Format::Pdb32, "data header unlike"},
      {"pdb count above the data", Patched(Patched(pdb, 0x10, le32(0x7fffffff)), 0x77, le32(0x7fffffff)), Format::Pdb32,
       "exceeds the data"},
      {"pdb channels above the data", Patched(pdb, 0x14, le32(0x7fffffff)), Format::Pdb32, "channel count"},
      {"pdb name without its end", Patched(pdb, 0x6E, {'x'}), Format::Pdb32, "name that is not short printable text"},
      {"pdb name not text", Patched(pdb, 0x67, {0x01}), Format::Pdb32, "not short printable text"},
      {"pdb trailing data", pdb + Bytes{0}, Format::Pdb32, "after the pdb channels"},
      {"pdb64 read as 32", pdb64, Format::Pdb32, "not laid out as a 32-bit"},
      {"ptc magic", Patched(ptc, 0, {'q'}), Format::Ptc, "bad magic"},
      {"ptc truncated header", Cut(ptc, 100), Format::Ptc, "ends early (ptc header)"},
      {"ptc version", Patched(ptc, 4, {3}), Format::Ptc, "version 3"},
      {"ptc count not whole", Patched(ptc, 8, {1}), Format::Ptc, "whole number"},
      {"ptc count negative", Patched(ptc, 15, {0xC0}), Format::Ptc, "whole number"},
      {"ptc count above the data", Patched(ptc, 8, {0, 0, 0xC0, 0xFF, 0xFF, 0xFF, 0xDF, 0x41}), Format::Ptc,
       "exceeds the data"},
      {"ptc unknown type", Patched(ptc, 0xBC, {'g'}), Format::Ptc, "known type"},
      {"ptc line without space", Patched(ptc, 0xC1, {'_'}), Format::Ptc, "known type"},
      {"ptc line without its end", Patched(ptc, 0xC4, {'x'}), Format::Ptc, "ends early (ptc channel 0)"},
      {"ptc data size", Patched(ptc, 0xB8, {2}), Format::Ptc, "data size 2"},
      {"ptc channel count", Patched(ptc, 0xB4, le32(0x7fffffff)), Format::Ptc, "channel count"},
      {"xyz two numbers", text("1 2 3\n4 5\n"), Format::Xyz, "line 2 is not three numbers"},
      {"xyz words", text("1 2 3\na b c\n"), Format::Xyz, "line 2 is not three numbers"},
      {"xyz long line", text(std::string(5000, '1')), Format::Xyz, "longer than"},
      {"xyz cut inside its last line", text("1 2 3\n4 5 6"), Format::Xyz, "ends early, inside line 2"},
      {"pts count", text("x\n1 2 3\n"), Format::Pts, "first line must be a point count"},
      {"pts layout", text("1\n1 2 3 4 5\n"), Format::Pts, "5 values"},
      {"pts words", text("2\n1 2 3\na b c\n"), Format::Pts, "line 3 is not 3 numbers"},
      {"pts fewer points than its count", text("3\n1 2 3\n4 5 6\n"), Format::Pts, "ends early: 2 of its 3 points"},
      {"mc start", Patched(mc, 8, {'X'}), Format::Mc, "begin with FOR4 and CACH"},
      {"mc truncated header", Cut(mc, 20), Format::Mc, "exceeds the data"},
      {"mc group above the data", Patched(mc, 0x34, be32(0x7fffff00)), Format::Mc, "exceeds the data"},
      {"mc unknown type", Patched(mc, 0x5C, text("XXXX")), Format::Mc, "unknown data type XXXX"},
      {"mc count above the data", Patched(mc, 0x58, be32(0x7fffffff)), Format::Mc, "not 2147483647 elements"},
      {"mc name without its end", Patched(mc, 0x4E, {'x'}), Format::Mc, "does not end in its NUL"},
      {"mc name length", Patched(mc, 0x40, be32(0x7fffffff)), Format::Mc, "leaves its group"},
      {"mc counts unlike", Patched(mc, 0x98, be32(1)), Format::Mc, "holds 24 bytes, not 1 elements"},
      {"mc one file for all frames", Patched(mc, 0x3C, text("TIME")), Format::Mc, "one file for every frame"},
      {"mc trailing data", mc + Bytes{0}, Format::Mc, "after the particles"},
  };
  for (const auto& c : cases)
    for (bool packed : {false, true}) {
      gLargestAllocation = 0;
      const ReadResult r = readBytes(packed ? gzipped(c.bytes) : c.bytes, c.format);
      const std::size_t largest = gLargestAllocation.load();
      ASSERT_FALSE(r) << c.what;
      // Inside a compressed stream the bytes left are unknown: a count above them shows as the end.
      const std::string expected = c.error;
      const bool length = expected == "exceeds the data" || expected == "channel count" || expected == "leaves its group";
      EXPECT_TRUE(r.error.find(expected) != std::string::npos || (packed && length))
          << c.what << (packed ? " gz" : "") << ": " << r.error;
      EXPECT_EQ(r.error.find('\n'), std::string::npos) << c.what;
      EXPECT_EQ(r.set.particleCount(), 0) << c.what;
      // The inflater's and the reader's blocks, never the counts' worth.
      EXPECT_LT(largest, std::size_t(1) << 20) << c.what << (packed ? " gz" : "");
    }
}

std::vector<std::pair<std::string, std::pair<Bytes, Format>>> NewFixtures() {
  std::vector<std::pair<std::string, std::pair<Bytes, Format>>> all = {
      {"bin", {binExample(), Format::Bin}},          {"pda", {pdaExample(), Format::Pda}},
      {"pdb32", {pdbExample(false), Format::Pdb}},   {"pdb64", {pdbExample(true), Format::Pdb}},
      {"ptc", {ptcExample(), Format::Ptc}},          {"pts", {ptsExample(), Format::Pts}},
      {"mc", {mcExample(), Format::Mc}},             {"xyz", {xyzExample(), Format::Xyz}}};
  const std::size_t plain = all.size();
  for (std::size_t i = 0; i < plain; ++i) all.push_back({all[i].first + " gz", {gzipped(all[i].second.first), all[i].second.second}});
  return all;
}

TEST(HostileFiles, EveryCutOfABinaryFileIsAnError) {
  for (const auto& [name, fixture] : NewFixtures()) {
    const auto& [bytes, format] = fixture;
    // Text may end at any line; bin's reader stops at its records (what follows is not its own).
    if (format == Format::Pda || format == Format::Pts || format == Format::Xyz) continue;
    const std::size_t end = format == Format::Bin && name.find("gz") == std::string::npos ? bytes.size() - 6 : bytes.size();
    for (std::size_t n = 0; n < end; ++n) {
      const ReadResult r = readBytes(std::span(bytes.data(), n), format);
      EXPECT_FALSE(r) << name << " cut to " << n;
      EXPECT_FALSE(r.error.empty());
    }
  }
}

TEST(HostileFiles, SeededByteFlipsGiveAResultOrAnError) {
  // The ptc reader's normal table is built once, by the first normal it meets: the process's, not
  // a file's.
  Bytes withNormal = ptcExample();
  const uint8_t none[] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::fill_n(std::search(withNormal.begin(), withNormal.end(), std::begin(none), std::end(none)), 4, uint8_t(0));
  ASSERT_TRUE(readBytes(withNormal, Format::Ptc));
  std::mt19937 rng(76);
  for (const auto& [name, fixture] : NewFixtures()) {
    const auto& [bytes, format] = fixture;
    int failures = 0;
    for (int round = 0; round < 800; ++round) {
      Bytes mutated = bytes;
      const int flips = 1 + int(rng() % 4);
      for (int f = 0; f < flips; ++f) mutated[rng() % mutated.size()] ^= uint8_t(1u << (rng() % 8));
      for (bool headersOnly : {false, true}) {
        gLargestAllocation = 0;
        const ReadResult r = readBytes(mutated, format, headersOnly);
        EXPECT_LT(gLargestAllocation.load(), std::size_t(1) << 20) << name;
        if (!r) {
          ++failures;
          EXPECT_EQ(r.set.particleCount(), 0);
          EXPECT_FALSE(r.error.empty());
        } else if (!headersOnly) {
          EXPECT_EQ(r.particleCount, r.set.particleCount()) << name;
        }
      }
    }
    EXPECT_GT(failures, 0) << name;
  }
}

}  // namespace
