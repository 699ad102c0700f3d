/*
 * Checks the host's stream and file layer: the typed HyperFile format, the plain BaseFile, and the
 * calls that create, list, move, copy and delete. Much of it works by comparing two routes to one
 * result: a memory stream is the yardstick for a buffered file, and single calls are the yardstick
 * for array calls. Readers take values in the order in which they were written, and after the
 * first failure a HyperFile refuses further work and keeps that error. Damage tests build a valid
 * stream, cut or change its bytes and open it again. Tests that touch the disk share a fixture
 * with a folder per test, and leaks show up in the host's count of live allocations.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/host.h"

namespace {

namespace fs = std::filesystem;

// Packs four characters with the first in the highest byte, so "ketl" becomes 0x6b65746c. The
// parameter is an array of five, four letters and the terminator, so a literal of another length
// does not compile. The cast to UCHAR keeps a character above 0x7f from spreading its sign over
// the other bytes.
constexpr LONG Code(const char (&s)[5]) {
  return LONG((ULONG(UCHAR(s[0])) << 24) | (ULONG(UCHAR(s[1])) << 16) | (ULONG(UCHAR(s[2])) << 8) | ULONG(UCHAR(s[3])));
}
constexpr LONG kKetl = Code("ketl");

// Gives each test a folder of its own, named after suite, test and process id, so test runs side
// by side do not meet in the same files.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("streams_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" + std::to_string(getpid()));
    // A folder left by an earlier process with the same id is emptied first, since several tests
    // depend on which files exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // turn into a failure of the test.
    fs::remove_all(dir_, ec);
  }
  Filename Path(const char* name) const { return Filename(dir_ / name); }
  // Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
  // than an error.
  static std::vector<UCHAR> Bytes(const Filename& f) {
    std::ifstream in(f.Path(), std::ios::binary);
    return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
  }
  // Creates the file or replaces its content. The temporary stream is destroyed at the end of the
  // statement, so the bytes are written out when the call returns.
  static void Touch(const fs::path& p, const std::string& content = "x") { std::ofstream(p, std::ios::binary) << content; }

  fs::path dir_;
};

// ---- HyperFile

// One value of each kind: how to write it and how to read and check it.
struct KindCase {
  // Also the key by which ReadAs picks its call and by which the mismatch test finds a writer, so
  // a new entry used there needs the same spelling in each place.
  const char* name;
  std::function<Bool(HyperFile&)> write;
  // Returns nothing because the ASSERT macros used inside need a void function.
  std::function<void(HyperFile&)> read;  // reads and checks the value
};

// The plain read of a kind, for reading where another kind stands.
Bool ReadAs(HyperFile& h, const std::string& kind) {
  // The other kinds are read with a null target, which consumes the value and drops it. A memory
  // block is handed over to the caller instead, so it needs real variables and the GeFree below. A
  // name not listed in the chain is read as memory.
  void* p = nullptr;
  LLONG n = 0;
  Bool ok = kind == "Long" ? h.ReadLong(nullptr) : kind == "LLong" ? h.ReadLLong(nullptr)
          : kind == "Word" ? h.ReadWord(nullptr) : kind == "UWord" ? h.ReadUWord(nullptr)
          : kind == "Bool" ? h.ReadBool(nullptr) : kind == "SReal" ? h.ReadSReal(nullptr)
          : kind == "Real" ? h.ReadReal(nullptr) : kind == "LReal" ? h.ReadLReal(nullptr)
          : kind == "Vector" ? h.ReadVector(nullptr) : kind == "Matrix" ? h.ReadMatrix(nullptr)
          : kind == "Time" ? h.ReadTime(nullptr) : kind == "String" ? h.ReadString(nullptr)
          : kind == "Filename" ? h.ReadFilename(nullptr) : h.ReadMemory(&p, &n);
  if (p) GeFree(p);
  return ok;
}

// The values sit where a wrong width or sign would show: the lowest signed word, an unsigned word
// above 0x7fff, a number beyond 32 bits, a fraction a float cannot hold, and a string with a zero
// byte in the middle. The matrix is captured by copy, because the functions outlive this call.
std::vector<KindCase> AllKinds() {
  const Matrix m(Vector(1, 2, 3), Vector(0.5, 0, -1), Vector(4, 5, 6), Vector(-7, 8.25, 9));
  return {
      {"Long", [](HyperFile& h) { return h.WriteLong(-123456789); },
       [](HyperFile& h) { LONG v = 0; ASSERT_TRUE(h.ReadLong(&v)); EXPECT_EQ(v, -123456789); }},
      {"LLong", [](HyperFile& h) { return h.WriteLLong(-(LLONG(1) << 40)); },
       [](HyperFile& h) { LLONG v = 0; ASSERT_TRUE(h.ReadLLong(&v)); EXPECT_EQ(v, -(LLONG(1) << 40)); }},
      {"Word", [](HyperFile& h) { return h.WriteWord(-32768); },
       [](HyperFile& h) { SWORD v = 0; ASSERT_TRUE(h.ReadWord(&v)); EXPECT_EQ(v, -32768); }},
      {"UWord", [](HyperFile& h) { return h.WriteUWord(0xfedc); },
       [](HyperFile& h) { UWORD v = 0; ASSERT_TRUE(h.ReadUWord(&v)); EXPECT_EQ(v, 0xfedc); }},
      {"Bool", [](HyperFile& h) { return h.WriteBool(TRUE); },
       [](HyperFile& h) { Bool v = FALSE; ASSERT_TRUE(h.ReadBool(&v)); EXPECT_TRUE(v); }},
      {"SReal", [](HyperFile& h) { return h.WriteSReal(-1.5e-7f); },
       [](HyperFile& h) { SReal v = 0; ASSERT_TRUE(h.ReadSReal(&v)); EXPECT_EQ(v, -1.5e-7f); }},
      {"Real", [](HyperFile& h) { return h.WriteReal(0.1); },
       [](HyperFile& h) { Real v = 0; ASSERT_TRUE(h.ReadReal(&v)); EXPECT_EQ(v, 0.1); }},
      {"LReal", [](HyperFile& h) { return h.WriteLReal(-1e300); },
       [](HyperFile& h) { LReal v = 0; ASSERT_TRUE(h.ReadLReal(&v)); EXPECT_EQ(v, -1e300); }},
      {"Vector", [](HyperFile& h) { return h.WriteVector(Vector(1.25, -2, 1e-9)); },
       [](HyperFile& h) { Vector v; ASSERT_TRUE(h.ReadVector(&v)); EXPECT_EQ(v, Vector(1.25, -2, 1e-9)); }},
      {"Matrix", [m](HyperFile& h) { return h.WriteMatrix(m); },
       [m](HyperFile& h) { Matrix v; ASSERT_TRUE(h.ReadMatrix(&v)); EXPECT_EQ(v, m); }},
      {"Time", [](HyperFile& h) { return h.WriteTime(BaseTime(7, 30)); },
       [](HyperFile& h) { BaseTime v; ASSERT_TRUE(h.ReadTime(&v)); EXPECT_EQ(v, BaseTime(7, 30)); }},
      {"String", [](HyperFile& h) { return h.WriteString(String(std::string("a\0b\xff", 4))); },
       [](HyperFile& h) { String v; ASSERT_TRUE(h.ReadString(&v)); EXPECT_EQ(v.Std(), std::string("a\0b\xff", 4)); }},
      {"EmptyString", [](HyperFile& h) { return h.WriteString(String()); },
       [](HyperFile& h) { String v("x"); ASSERT_TRUE(h.ReadString(&v)); EXPECT_EQ(v.Std(), ""); }},
      {"Filename", [](HyperFile& h) { return h.WriteFilename(Filename("/a/b c/d.cache")); },
       [](HyperFile& h) { Filename v; ASSERT_TRUE(h.ReadFilename(&v)); EXPECT_EQ(v, Filename("/a/b c/d.cache")); }},
      {"Memory", [](HyperFile& h) { const char b[5] = {1, 2, 0, 4, 5}; return h.WriteMemory(b, 5); },
       [](HyperFile& h) {
         void* p = nullptr;
         LLONG n = 0;
         ASSERT_TRUE(h.ReadMemory(&p, &n));
         ASSERT_EQ(n, 5);
         const char b[5] = {1, 2, 0, 4, 5};
         EXPECT_EQ(std::memcmp(p, b, 5), 0);
         // The block was allocated by the reader and belongs to the caller from then on.
         GeFree(p);
       }},
      {"EmptyMemory", [](HyperFile& h) { return h.WriteMemory(nullptr, 0); },
       [](HyperFile& h) {
         // Both outputs start with wrong values, so the checks prove that an empty block sets the
         // pointer to null and the size to 0 instead of leaving them alone.
         void* p = &h;
         LLONG n = 9;
         ASSERT_TRUE(h.ReadMemory(&p, &n));
         EXPECT_EQ(p, nullptr);
         EXPECT_EQ(n, 0);
       }},
  };
}

// Writes the list once to a file and once to memory, requires identical bytes, then reads each
// stream back in the same order. A single read too few or too many would shift every later value.
TEST_F(TempDir, EveryKindRoundTripsThroughAFileAndMemory) {
  auto kinds = AllKinds();
  Filename path = Path("kinds.cache");
  HyperFile w, mw;
  ASSERT_TRUE(w.Open(kKetl, path, FILEOPEN_WRITE, FILEDIALOG_NONE));
  ASSERT_TRUE(mw.OpenMemoryWrite(kKetl));
  for (const auto& k : kinds) {
    EXPECT_TRUE(k.write(w)) << k.name;
    EXPECT_TRUE(k.write(mw)) << k.name;
  }
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(mw.Close());
  EXPECT_EQ(mw.GetMemory(), Bytes(path)) << "file and memory streams hold the same bytes";

  HyperFile r, mr;
  ASSERT_TRUE(r.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
  ASSERT_TRUE(mr.OpenMemoryRead(kKetl, mw.GetMemory().data(), LLONG(mw.GetMemory().size())));
  for (HyperFile* h : {&r, &mr}) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(k.name);
      k.read(*h);
    }
    EXPECT_EQ(h->GetError(), FILEERROR_NONE);
    EXPECT_FALSE(h->ReadLong(nullptr)) << "nothing after the last value";
    // Reading the exact number of values leaves no error behind. The end of the stream becomes an
    // error when one more value is asked for.
    EXPECT_EQ(h->GetError(), FILEERROR_FILE_END);
  }
}

TEST(HyperFile, IdentifierStandsInTheHeader) {
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite(kKetl));
  w.Close();
  const auto& b = w.GetMemory();
  // Guards the iterators below, which would run past the end of a shorter stream.
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 8), "ketl");
}

TEST(HyperFile, ReadOfAnotherKindFailsAndTheFailureLatches) {
  // Every kind read where another was written, including the look-alikes Real/LReal, Word/UWord
  // and String/Filename/Memory.
  const char* kinds[] = {"Long", "LLong", "Word", "UWord", "Bool", "SReal", "Real", "LReal",
                         "Vector", "Matrix", "Time", "String", "Filename", "Memory"};
  std::vector<KindCase> all = AllKinds();
  // Fourteen kinds read as each of the thirteen others make 182 pairs. The empty string and empty
  // block are left out, as they are written by the same calls as their filled forms.
  for (const char* wn : kinds) {
    // The result of the search is used without a check for the end, so each name in kinds must
    // exist in AllKinds.
    const KindCase& writer = *std::find_if(all.begin(), all.end(), [&](const KindCase& k) { return k.name == std::string(wn); });
    HyperFile w;
    w.OpenMemoryWrite(kKetl);
    writer.write(w);
    w.Close();
    for (const char* rn : kinds) {
      if (std::string(wn) == rn) continue;
      SCOPED_TRACE(std::string("wrote ") + wn + ", read " + rn);
      HyperFile r;
      ASSERT_TRUE(r.OpenMemoryRead(kKetl, w.GetMemory().data(), LLONG(w.GetMemory().size())));
      EXPECT_FALSE(ReadAs(r, rn));
      EXPECT_EQ(r.GetError(), FILEERROR_WRONG_VALUE);
      // The value that is really there cannot be had any more.
      EXPECT_FALSE(ReadAs(r, wn));
      EXPECT_FALSE(r.SkipValue());
      EXPECT_EQ(r.GetError(), FILEERROR_WRONG_VALUE) << "the first cause stays";
    }
    // The counterpart: a fresh reader on the same bytes succeeds with the right kind, so the
    // failures above come from the mismatch and not from the stream.
    HyperFile r;
    r.OpenMemoryRead(kKetl, w.GetMemory().data(), LLONG(w.GetMemory().size()));
    EXPECT_TRUE(ReadAs(r, wn)) << wn;
  }
}

TEST(HyperFile, LongReadAsLRealFailsAndLatches) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteLong(5);
  w.WriteLong(6);
  w.Close();
  HyperFile r;
  ASSERT_TRUE(r.OpenMemoryRead(kKetl, w.GetMemory().data(), LLONG(w.GetMemory().size())));
  LReal x = 42.0;
  EXPECT_FALSE(r.ReadLReal(&x));
  EXPECT_EQ(x, 42.0) << "a failed read leaves the target alone";
  LONG v = 0;
  // Neither of the two stored values can be reached after the mismatch, and the target keeps its
  // 0.
  EXPECT_FALSE(r.ReadLong(&v));
  EXPECT_FALSE(r.ReadLong(&v));
  EXPECT_EQ(v, 0);
  EXPECT_EQ(r.GetError(), FILEERROR_WRONG_VALUE);
}

// chunk 1 { Long 1, Long 2, chunk 2 { Long 3, String, Memory, chunk 3 { } }, Bool true }, Long 99
std::vector<UCHAR> NestedChunks() {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteChunkStart(1, 0);
  w.WriteLong(1);
  w.WriteLong(2);
  // The level 7 does not match the nesting depth, so a reader that gets 7 back received the stored
  // number and not one it counted itself.
  w.WriteChunkStart(2, 7);
  w.WriteLong(3);
  w.WriteString(String("inner"));
  w.WriteMemory("abc", 3);
  w.WriteChunkStart(3, 0);
  w.WriteChunkEnd();
  w.WriteChunkEnd();
  w.WriteBool(TRUE);
  w.WriteChunkEnd();
  w.WriteLong(99);
  // Checked once at the end: because errors latch, a failure in one of the writes above would
  // still show here.
  EXPECT_EQ(w.GetError(), FILEERROR_NONE);
  w.Close();
  return w.GetMemory();
}

// However much of chunk 1 has been read, SkipToEndChunk must land on the Long 99 behind it. The
// cases stop before, between and after the inner values.
TEST(HyperFile, SkipAfterAPartlyReadChunkLandsOnTheNextValue) {
  auto bytes = NestedChunks();
  struct Case {
    const char* name;
    std::function<void(HyperFile&)> read_part;
  } cases[] = {
      {"nothing read", [](HyperFile&) {}},
      {"one value read", [](HyperFile& h) { EXPECT_TRUE(h.ReadLong(nullptr)); }},
      {"up to the nested chunk", [](HyperFile& h) { EXPECT_TRUE(h.ReadLong(nullptr)); EXPECT_TRUE(h.ReadLong(nullptr)); }},
      {"all but the last value",
       [](HyperFile& h) {
         EXPECT_TRUE(h.ReadLong(nullptr));
         EXPECT_TRUE(h.ReadLong(nullptr));
         // One SkipValue on the start of chunk 2 takes its values and the empty chunk 3 with it,
         // which leaves the Bool as the one unread value of chunk 1.
         EXPECT_TRUE(h.SkipValue()) << "a whole nested chunk";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HyperFile r;
    ASSERT_TRUE(r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
    LONG id = 0, level = -1;
    ASSERT_TRUE(r.ReadChunkStart(&id, &level));
    EXPECT_EQ(id, 1);
    EXPECT_EQ(level, 0);
    c.read_part(r);
    ASSERT_TRUE(r.SkipToEndChunk());
    LONG v = 0;
    EXPECT_TRUE(r.ReadLong(&v));
    EXPECT_EQ(v, 99);
  }
}

TEST(HyperFile, SkipInsideANestedChunkLandsAfterThatChunk) {
  auto bytes = NestedChunks();
  HyperFile r;
  ASSERT_TRUE(r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
  LONG id = 0, level = 0;
  ASSERT_TRUE(r.ReadChunkStart(nullptr, nullptr));
  ASSERT_TRUE(r.ReadLong(nullptr));
  ASSERT_TRUE(r.ReadLong(nullptr));
  HYPERFILEVALUE k = HYPERFILEVALUE_NONE;
  // Looking at the header does not consume it: the ReadChunkStart that follows still finds the
  // start of chunk 2.
  ASSERT_TRUE(r.ReadValueHeader(&k));
  EXPECT_EQ(k, HYPERFILEVALUE_START) << "the header is only looked at";
  ASSERT_TRUE(r.ReadChunkStart(&id, &level));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(level, 7);
  ASSERT_TRUE(r.ReadLong(nullptr));
  // The reader stands behind the Long 3 in chunk 2, so the skip passes the string, the block and
  // chunk 3 and ends in chunk 1, in front of its Bool. Chunk 1 remains open and needs its own
  // ReadChunkEnd.
  ASSERT_TRUE(r.SkipToEndChunk());
  Bool b = FALSE;
  EXPECT_TRUE(r.ReadBool(&b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(r.ReadChunkEnd());
  LONG v = 0;
  EXPECT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 99);
  EXPECT_FALSE(r.SkipToEndChunk()) << "no chunk left to end";
}

TEST(HyperFile, ChunkMisuseFails) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  // The unmatched end is an error of the stream and not just of the call, so the ordinary write
  // after it is refused too.
  EXPECT_FALSE(w.WriteChunkEnd()) << "no chunk open";
  EXPECT_FALSE(w.WriteLong(1)) << "latched";

  HyperFile w2;
  w2.OpenMemoryWrite(kKetl);
  w2.WriteLong(1);
  w2.Close();
  HyperFile r;
  r.OpenMemoryRead(kKetl, w2.GetMemory().data(), LLONG(w2.GetMemory().size()));
  EXPECT_FALSE(r.ReadChunkStart(nullptr, nullptr));
  EXPECT_EQ(r.GetError(), FILEERROR_WRONG_VALUE);
  EXPECT_FALSE(r.WriteLong(2)) << "a reader does not write";
}

TEST(HyperFile, OnlyAStoredOneReadsAsTrue) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteBool(TRUE);
  w.Close();
  std::vector<UCHAR> bytes = w.GetMemory();
  ASSERT_EQ(bytes.back(), 1) << "the payload closes the stream";
  struct Case {
    UCHAR stored;
    Bool read;
  } cases[] = {{0, FALSE}, {1, TRUE}, {2, FALSE}, {255, FALSE}};
  for (const auto& c : cases) {
    // Replaces just the payload byte of the Bool. The kind byte in front of it stays valid, so the
    // read itself succeeds for each stored number.
    bytes.back() = c.stored;
    HyperFile r;
    ASSERT_TRUE(r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
    // Starts as the opposite of the expected value, so a read that leaves the target untouched
    // fails the check.
    Bool v = !c.read;
    EXPECT_TRUE(r.ReadBool(&v));
    EXPECT_EQ(v, c.read) << int(c.stored);
  }
}

TEST(HyperFile, MarkersLetALayerAboveTagItsStructures) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteChunkStart(1, 0);
  // A marker takes a place of its own among the values: it has to be read before the Long behind
  // it, and SkipToEndChunk passes over it like any other value.
  EXPECT_TRUE(w.WriteMarker(HYPERFILEVALUE_CONTAINER));
  w.WriteLong(2);
  w.WriteChunkEnd();
  w.WriteLong(3);
  EXPECT_FALSE(w.WriteMarker(HYPERFILEVALUE_LONG)) << "only marker kinds";
  w.Close();

  // Three readers start afresh on the same bytes: one reads the marker, one skips over it, and one
  // meets it while expecting a Long.
  auto open = [&](HyperFile& r) { return r.OpenMemoryRead(kKetl, w.GetMemory().data(), LLONG(w.GetMemory().size())); };
  HyperFile r;
  ASSERT_TRUE(open(r));
  r.ReadChunkStart(nullptr, nullptr);
  EXPECT_TRUE(r.ReadMarker(HYPERFILEVALUE_CONTAINER));
  LONG v = 0;
  EXPECT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 2);

  HyperFile r2;
  ASSERT_TRUE(open(r2));
  r2.ReadChunkStart(nullptr, nullptr);
  EXPECT_TRUE(r2.SkipToEndChunk());
  EXPECT_TRUE(r2.ReadLong(&v));
  EXPECT_EQ(v, 3);

  HyperFile r3;
  ASSERT_TRUE(open(r3));
  r3.ReadChunkStart(nullptr, nullptr);
  EXPECT_FALSE(r3.ReadLong(&v)) << "a marker is not a Long";
}

TEST_F(TempDir, OpenFailsOnAWrongIdentifierAMissingFileAndAForeignFile) {
  Filename path = Path("a.cache");
  HyperFile w;
  ASSERT_TRUE(w.Open(Code("abcd"), path, FILEOPEN_WRITE, FILEDIALOG_NONE));
  w.WriteLong(1);
  w.Close();

  HyperFile r;
  // The stream itself is sound, so the error names a wrong value. The text file further down has
  // no valid header at all and is reported as corrupt.
  EXPECT_FALSE(r.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_FALSE(r.IsOpen());
  EXPECT_EQ(r.GetError(), FILEERROR_WRONG_VALUE);
  EXPECT_FALSE(r.ReadLong(nullptr));

  // The same object that just failed is used again, which shows that opening clears the latched
  // error.
  EXPECT_TRUE(r.Open(Code("abcd"), path, FILEOPEN_READ, FILEDIALOG_NONE)) << "a closed file opens again";

  HyperFile m;
  EXPECT_FALSE(m.Open(kKetl, Path("missing.cache"), FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_EQ(m.GetError(), FILEERROR_OPEN);
  EXPECT_FALSE(m.Open(kKetl, Filename(dir_), FILEOPEN_READ, FILEDIALOG_NONE)) << "a folder";
  EXPECT_FALSE(m.Open(kKetl, path, 3, FILEDIALOG_NONE)) << "no such mode";
  EXPECT_FALSE(m.Open(kKetl, Path("no/such/folder/x.cache"), FILEOPEN_WRITE, FILEDIALOG_NONE));

  // The text is 28 bytes long, more than the 12-byte header, so it is refused for its content and
  // not for its length.
  Touch(dir_ / "text.cache", "just some text, not a stream");
  EXPECT_FALSE(m.Open(kKetl, Path("text.cache"), FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_EQ(m.GetError(), FILEERROR_CORRUPT);
}

TEST_F(TempDir, WriteReplacesTheFile) {
  Filename path = Path("r.cache");
  // The long stream comes first. If the second opening kept the old bytes, more than one value
  // could be read below.
  for (int count : {100, 1}) {
    HyperFile w;
    ASSERT_TRUE(w.Open(kKetl, path, FILEOPEN_WRITE, FILEDIALOG_NONE));
    for (int i = 0; i < count; ++i) w.WriteLong(i);
    ASSERT_TRUE(w.Close());
  }
  HyperFile r;
  ASSERT_TRUE(r.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_TRUE(r.ReadLong(nullptr));
  EXPECT_FALSE(r.ReadLong(nullptr));
}

// Every prefix of a valid stream, read back in the written order: no crash, no leak, and a clean failure.
TEST_F(TempDir, TruncatedStreamsFailCleanly) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteChunkStart(4, 0);
  w.WriteLong(7);
  w.WriteString(String("hello"));
  std::vector<char> block(300, 'z');
  w.WriteMemory(block.data(), LLONG(block.size()));
  w.WriteMatrix(Matrix());
  w.WriteChunkEnd();
  w.WriteLong(8);
  w.Close();
  const auto& full = w.GetMemory();

  // Taken before the loop, so a block lost at one of the cut lengths shows as a difference after
  // it.
  std::size_t before = hostimpl::LiveAllocationCount();
  for (std::size_t len = 0; len < full.size(); ++len) {
    SCOPED_TRACE(len);
    HyperFile r;
    if (!r.OpenMemoryRead(kKetl, full.data(), LLONG(len))) {
      // Opening may fail just while the 12-byte header is incomplete. From 12 bytes on the stream
      // opens, and the cut has to be noticed by the reads.
      EXPECT_LT(len, 12u);
      continue;
    }
    void* p = nullptr;
    LLONG n = 0;
    // The chain follows the order of writing and stops at the first failure. ReadMemory may
    // already have delivered its block when a later read fails, hence the separate GeFree below.
    Bool ok = r.ReadChunkStart(nullptr, nullptr) && r.ReadLong(nullptr) && r.ReadString(nullptr) &&
              r.ReadMemory(&p, &n) && r.ReadMatrix(nullptr) && r.ReadChunkEnd() && r.ReadLong(nullptr);
    if (p) GeFree(p);
    EXPECT_FALSE(ok);
    EXPECT_NE(r.GetError(), FILEERROR_NONE);
    // Skipping over a cut stream fails the same way.
    HyperFile s;
    s.OpenMemoryRead(kKetl, full.data(), LLONG(len));
    // An uncut stream holds two top-level values, the chunk and the Long 8. With any cut at least
    // one of the two skips has to fail.
    EXPECT_FALSE(s.SkipValue() && s.SkipValue());
  }
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);

  // The same through a real file cut short.
  Filename path = Path("cut.cache");
  {
    std::ofstream out(path.Path(), std::ios::binary);
    // Twenty bytes are more than the closing Long takes, so the cut reaches back into the chunk:
    // its start can still be read, its end can no longer be reached by skipping.
    out.write(reinterpret_cast<const char*>(full.data()), std::streamsize(full.size() - 20));
  }
  HyperFile r;
  ASSERT_TRUE(r.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
  EXPECT_TRUE(r.ReadChunkStart(nullptr, nullptr));
  EXPECT_FALSE(r.SkipToEndChunk());
  EXPECT_EQ(r.GetError(), FILEERROR_FILE_END);
}

TEST(HyperFile, CorruptLengthsAllocateNothing) {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  w.WriteMemory("abcd", 4);
  w.WriteString(String("abcd"));
  w.Close();
  // Each counted value is a kind byte then a 64-bit count; make the counts huge or negative.
  for (LLONG bogus : {LLONG(1) << 62, LLONG(-1), LLONG(5)}) {
    SCOPED_TRACE(bogus);
    auto bytes = w.GetMemory();
    // The header takes bytes 0 to 11, the block's kind byte is 12, and its count fills 13 to 20.
    // Four payload bytes follow, so the string's kind byte is 25 and its count starts at 13 + 12 +
    // 1 = 26.
    std::memcpy(bytes.data() + 13, &bogus, 8);        // the memory block's count (machine order is little-endian here)
    std::memcpy(bytes.data() + 13 + 12 + 1, &bogus, 8);  // the string's count
    std::size_t before = hostimpl::LiveAllocationCount();
    HyperFile r;
    ASSERT_TRUE(r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
    void* p = nullptr;
    LLONG n = 0;
    bool mem_ok = r.ReadMemory(&p, &n);
    if (bogus == 5) {
      // Five bytes exist (the four plus the next kind byte), so the block reads; the string then cannot.
      ASSERT_TRUE(mem_ok);
      GeFree(p);
      // The oversized block has swallowed the string's kind byte, so the reader now stands on the
      // string's count and takes the count's first byte for a kind.
      EXPECT_FALSE(r.ReadString(nullptr));
    } else {
      // The count is rejected before it is used: there is no block, the pointer stays null, and
      // skipping, which relies on the same count, fails as well.
      EXPECT_FALSE(mem_ok);
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(r.GetError(), FILEERROR_CORRUPT);
      HyperFile s;
      s.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size()));
      EXPECT_FALSE(s.SkipValue());
    }
    EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
  }
  // An unknown kind byte cannot be skipped.
  auto bytes = w.GetMemory();
  // Byte 12 is the first one after the header, the kind byte of the first value. Without a known
  // kind there is no way to tell how far to skip.
  bytes[12] = 0x33;
  HyperFile r;
  r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size()));
  EXPECT_FALSE(r.SkipValue());
  EXPECT_EQ(r.GetError(), FILEERROR_CORRUPT);
}

// A stream several times a file stream's buffer: values of every size, among them a memory block
// larger than the buffer, inside chunks, so that values and skips cross every kind of boundary.
std::vector<UCHAR> LargeStream() {
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  // More than the 262144 bytes a file reader buffers, so the block cannot be served from one
  // filling.
  std::vector<UCHAR> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = UCHAR(i * 13 + 1);
  for (int i = 0; i < 20000; ++i) {
    // Chunks open at rounds 0, 1000, 2000 and so on and close at 999, 1999 and so on, which makes
    // 20 chunks with 1000 rounds each. The two conditions must stay matched, or the last close
    // would leave a chunk open.
    if (i % 1000 == 0) w.WriteChunkStart(i, 1);
    w.WriteLong(i);
    w.WriteVector(Vector(i, -0.5 * i, 1e-3 * i));
    w.WriteBool(i % 3 == 0);
    // Lengths run from 0 to 49 bytes, so the values that follow keep changing their alignment to
    // the buffer's edges.
    if (i % 97 == 0) w.WriteString(String(std::string(std::size_t(i % 50), 'a' + char(i % 26))));
    // Happens in rounds 0, 4999, 9998, 14997 and 19996. The remainders by 7 are 0 to 4, so each
    // block is one byte shorter than the one before.
    if (i % 4999 == 0) w.WriteMemory(big.data(), LLONG(big.size() - std::size_t(i % 7)));
    if (i % 1000 == 999) w.WriteChunkEnd();
  }
  w.WriteMatrix(Matrix(Vector(1, 2, 3), Vector(4, 5, 6), Vector(7, 8, 9), Vector(10, 11, 12)));
  w.Close();
  return w.GetMemory();
}

// Everything a reader can take from a stream, value by value as the kinds come, with every
// result and the final error; chunks in odd positions are skipped whole, so skips are walked too.
std::string Walk(HyperFile& r) {
  std::string t;
  // A bound for damaged streams. The complete large stream has a little over 60000 values, so this
  // limit is not what ends its walk.
  for (int step = 0; step < 200000; ++step) {
    HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
    // The walk ends when the header cannot be read or when the stream has no more values. The
    // error number appended at the end tells the two apart.
    if (!r.ReadValueHeader(&kind) || kind == HYPERFILEVALUE_NONE) break;
    Bool ok = FALSE;
    t += std::to_string(int(kind)) + ':';
    switch (kind) {
      case HYPERFILEVALUE_LONG: {
        LONG v = 0;
        ok = r.ReadLong(&v);
        t += std::to_string(v);
        break;
      }
      case HYPERFILEVALUE_VECTOR: {
        Vector v;
        ok = r.ReadVector(&v);
        t += std::to_string(v.x) + ',' + std::to_string(v.y) + ',' + std::to_string(v.z);
        break;
      }
      case HYPERFILEVALUE_BOOL: {
        Bool v = FALSE;
        ok = r.ReadBool(&v);
        t += v ? "t" : "f";
        break;
      }
      case HYPERFILEVALUE_STRING: {
        String v;
        ok = r.ReadString(&v);
        t += v.Std();
        break;
      }
      case HYPERFILEVALUE_MEMORY: {
        void* p = nullptr;
        LLONG n = 0;
        ok = r.ReadMemory(&p, &n);
        std::size_t sum = 0;
        // Each byte is weighted by its position within a run of 251, so exchanged neighbours
        // change the sum as well as altered bytes do.
        for (LLONG i = 0; i < n; ++i) sum += static_cast<const UCHAR*>(p)[i] * std::size_t(i % 251 + 1);
        if (p) GeFree(p);
        t += std::to_string(n) + '/' + std::to_string(sum);
        break;
      }
      case HYPERFILEVALUE_START: {
        LONG id = 0, level = 0;
        ok = r.ReadChunkStart(&id, &level);
        t += std::to_string(id) + '/' + std::to_string(level);
        // Takes the chunks with ids 1000, 3000, 5000 and so on. The others are entered and walked,
        // so the result covers both ways through a chunk.
        if (ok && id % 2000 == 1000) ok = r.SkipToEndChunk();
        break;
      }
      case HYPERFILEVALUE_END: ok = r.ReadChunkEnd(); break;
      // Kinds without a case of their own, such as the closing matrix, are skipped, and the kind
      // number already stands in the text.
      default: ok = r.SkipValue(); break;
    }
    // The exclamation mark records at which value the failure came, which makes two walks
    // comparable up to that point.
    t += ok ? ";" : "!;";
    if (!ok) break;
  }
  return t + " error " + std::to_string(r.GetError());
}

TEST_F(TempDir, LargeStreamsThroughAFileEqualTheMemoryStream) {
  const std::vector<UCHAR> bytes = LargeStream();
  // The five blocks give about 1.5 million bytes and the 20000 rounds at 32 bytes another 640000,
  // enough to fill a 1 MiB write buffer twice.
  ASSERT_GT(bytes.size(), 2000000u);
  // Written value by value to a file, the bytes are the memory writer's.
  Filename path = Path("large.cache");
  {
    HyperFile w;
    ASSERT_TRUE(w.Open(kKetl, path, FILEOPEN_WRITE, FILEDIALOG_NONE));
    HyperFile r;
    ASSERT_TRUE(r.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
    // A copy through the typed calls: each value read from memory is written to the file.
    for (;;) {
      HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
      ASSERT_TRUE(r.ReadValueHeader(&kind));
      // At the end of the stream the header call still answers true and reports no kind, which is
      // the regular way out of this loop.
      if (kind == HYPERFILEVALUE_NONE) break;
      LONG l = 0, id = 0, level = 0;
      Vector v;
      Bool b = FALSE;
      String s;
      Matrix m;
      void* p = nullptr;
      LLONG n = 0;
      switch (kind) {
        // The read stands on the left of the && so that nothing is written after a failed read.
        case HYPERFILEVALUE_LONG: ASSERT_TRUE(r.ReadLong(&l) && w.WriteLong(l)); break;
        case HYPERFILEVALUE_VECTOR: ASSERT_TRUE(r.ReadVector(&v) && w.WriteVector(v)); break;
        case HYPERFILEVALUE_BOOL: ASSERT_TRUE(r.ReadBool(&b) && w.WriteBool(b)); break;
        case HYPERFILEVALUE_STRING: ASSERT_TRUE(r.ReadString(&s) && w.WriteString(s)); break;
        case HYPERFILEVALUE_MATRIX: ASSERT_TRUE(r.ReadMatrix(&m) && w.WriteMatrix(m)); break;
        case HYPERFILEVALUE_START: ASSERT_TRUE(r.ReadChunkStart(&id, &level) && w.WriteChunkStart(id, level)); break;
        case HYPERFILEVALUE_END: ASSERT_TRUE(r.ReadChunkEnd() && w.WriteChunkEnd()); break;
        case HYPERFILEVALUE_MEMORY:
          // Kept as separate steps because the block must be released after it has been written.
          ASSERT_TRUE(r.ReadMemory(&p, &n));
          EXPECT_TRUE(w.WriteMemory(p, n));
          GeFree(p);
          break;
        default: FAIL() << "kind " << kind;
      }
    }
    ASSERT_TRUE(w.Close());
  }
  ASSERT_EQ(Bytes(path), bytes);

  HyperFile mr, fr;
  ASSERT_TRUE(mr.OpenMemoryRead(kKetl, bytes.data(), LLONG(bytes.size())));
  ASSERT_TRUE(fr.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
  const std::string walked = Walk(mr);
  // The text " error 0" has eight characters. Checking it first makes sure that the walk reached
  // the end, since two walks that failed alike would also compare equal.
  EXPECT_EQ(walked.substr(walked.size() - 8), " error 0");
  EXPECT_EQ(Walk(fr), walked);
}

// Cut or damaged files read as the same bytes in memory do: the same values, then the same failure
// at the same value.
TEST_F(TempDir, DamagedFilesReadLikeTheSameBytesInMemory) {
  const std::vector<UCHAR> bytes = LargeStream();
  Filename path = Path("damaged.cache");
  // Puts the bytes into a file, opens the file and the memory, and requires the same outcome. If
  // neither opens, the errors must agree; otherwise the two walks must give the same text.
  auto same = [&](const std::vector<UCHAR>& b) {
    {
      std::ofstream out(path.Path(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    HyperFile mr, fr;
    const Bool mopen = mr.OpenMemoryRead(kKetl, b.data(), LLONG(b.size()));
    ASSERT_EQ(fr.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE), mopen);
    if (!mopen) {
      EXPECT_EQ(fr.GetError(), mr.GetError());
      return;
    }
    EXPECT_EQ(Walk(fr), Walk(mr));
  };
  // Cuts around the buffer's edges, inside the large block and in the header.
  const std::size_t edge = std::size_t(1) << 18;
  for (std::size_t len : {std::size_t(0), std::size_t(11), std::size_t(13), edge - 1, edge, edge + 1, edge + 23,
                          2 * edge + 5, 3 * edge - 2, bytes.size() / 2, bytes.size() - 97, bytes.size() - 1}) {
    SCOPED_TRACE(len);
    same(std::vector<UCHAR>(bytes.begin(), bytes.begin() + std::ptrdiff_t(len)));
  }
  // Seeded byte flips, some cut short too.
  std::mt19937 rng(20261214);
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    std::vector<UCHAR> b = bytes;
    const int flips = 1 + int(rng() % 8);
    // Positions start at 12, behind the header, so the stream still opens and the damage is met by
    // the reads.
    for (int i = 0; i < flips; ++i) b[12 + rng() % (b.size() - 12)] = UCHAR(rng());
    // Every third round is shortened as well, to a length from 12 up to one byte less than the
    // whole, which keeps the header.
    if (round % 3 == 0) b.resize(12 + rng() % (b.size() - 12));
    same(b);
  }
}

// A file that cannot take the bytes fails the write that meets the failure, every value after it,
// and the close; values that fit the buffer fail at the close at the latest.
TEST(HyperFile, AFailedWriteIsReportedByTheWriteOrTheClose) {
  const Filename full(std::filesystem::path("/dev/full"));
  // The device /dev/full answers each write with an error for lack of space. Where it does not
  // exist, the test has nothing to provoke the failure with.
  if (!GeFExist(full)) GTEST_SKIP() << "no /dev/full";
  {
    HyperFile w;
    ASSERT_TRUE(w.Open(kKetl, full, FILEOPEN_WRITE, FILEDIALOG_NONE));
    // Five bytes stay in the writer's buffer, so this write succeeds and the error first appears
    // when Close has to pass them on.
    EXPECT_TRUE(w.WriteLong(1));
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(w.GetError(), FILEERROR_WRITE);
  }
  HyperFile w;
  ASSERT_TRUE(w.Open(kKetl, full, FILEOPEN_WRITE, FILEDIALOG_NONE));
  Bool ok = TRUE;
  int written = 0;
  // At 25 bytes a vector, a buffer of 1 MiB is full after about 41943 of them. The limit of a
  // million ends the loop if no write reports the failure.
  for (; ok && written < 1000000; ++written) ok = w.WriteVector(Vector(written, 0, 0));
  EXPECT_FALSE(ok) << "a full buffer meets the failure";
  EXPECT_EQ(w.GetError(), FILEERROR_WRITE);
  EXPECT_FALSE(w.WriteLong(2));
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(w.GetError(), FILEERROR_WRITE);
  // A block larger than the buffer goes to the file at once and fails at once.
  std::vector<char> block(std::size_t(1) << 20, 'x');
  HyperFile b;
  ASSERT_TRUE(b.Open(kKetl, full, FILEOPEN_WRITE, FILEDIALOG_NONE));
  // The payload alone is 1 MiB, and kind byte and count come on top, so the value cannot fit the
  // buffer and the write does not have to wait for Close.
  EXPECT_FALSE(b.WriteMemory(block.data(), LLONG(block.size())));
  EXPECT_EQ(b.GetError(), FILEERROR_WRITE);
  EXPECT_FALSE(b.Close());
}

// ---- array calls

// One array kind: n values from a seed, written by single calls or by the array call, read back by
// single calls or by the array call; a read answers the values it took and the stream's error.
struct ArrayCase {
  const char* name;
  LLONG valueBytes;  // kind byte and payload
  // Plain function types hide the element type, so one loop can run the same checks over all four
  // array kinds.
  std::function<Bool(HyperFile&, LLONG)> writeSingles, writeArray;
  // The values' bytes as they are in memory, for comparing.
  // A failed single read answers the values before the failure, the array read all n slots.
  std::function<std::pair<Bool, std::string>(HyperFile&, LLONG)> readSingles, readArray;
};

// Derives value i from i alone, so writer and checker need no shared data. Integers are multiplied
// in 64 bits and then cut down to T, which spreads them over the type's range, and neighbouring
// elements differ, so a shifted or repeated value is noticed.
template <class T>
T ArrayValue(LLONG i) {
  if constexpr (std::is_same_v<T, Vector>) return Vector(Real(i), -0.5 * Real(i), 1e-3 * Real(i) + 0.1);
  else if constexpr (std::is_same_v<T, LReal>) return LReal(i) * 0.37 - 1e5;
  else return T(i * 2654435761LL);
}

// Builds the four functions for one element type. The single calls are template parameters because
// their signatures may take the value in different ways, while the array calls are fixed to a
// pointer and a count. The closures copy what they use and so stay valid after this function
// returns.
template <class T, class Single, class SingleRead>
ArrayCase MakeArrayCase(const char* name, Single single, Bool (HyperFile::*array)(const T*, LLONG), SingleRead singleRead,
                        Bool (HyperFile::*arrayRead)(T*, LLONG), LLONG valueBytes) {
  auto values = [](LLONG n) {
    auto v = std::vector<T>(std::size_t(n));
    for (LLONG i = 0; i < n; ++i) v[std::size_t(i)] = ArrayValue<T>(i);
    return v;
  };
  // Turns the values into a string of their raw bytes, so comparisons are exact to the bit and do
  // not depend on how a type defines equality.
  auto shown = [](const T* v, std::size_t n) { return std::string(reinterpret_cast<const char*>(v), n * sizeof(T)); };
  ArrayCase c{name, valueBytes, {}, {}, {}, {}};
  c.writeSingles = [=](HyperFile& h, LLONG n) {
    for (const T& v : values(n))
      if (!(h.*single)(v)) return FALSE;
    return TRUE;
  };
  // The temporary vector lives until the end of the full expression, so the pointer stays valid
  // for the length of the call.
  c.writeArray = [=](HyperFile& h, LLONG n) { return (h.*array)(values(n).data(), n); };
  c.readSingles = [=](HyperFile& h, LLONG n) {
    std::string got;
    for (LLONG i = 0; i < n; ++i) {
      T v{};
      // Returns what was read so far together with FALSE, which gives the damage test the exact
      // prefix that the array call has to match.
      if (!(h.*singleRead)(&v)) return std::make_pair(Bool(FALSE), got);
      got += shown(&v, 1);
    }
    return std::make_pair(Bool(TRUE), got);
  };
  c.readArray = [=](HyperFile& h, LLONG n) {
    // The slots start as zeros, and all n of them are returned even after a failure. A caller may
    // compare just the part in front of the failure.
    auto v = std::vector<T>(std::size_t(n));
    const Bool ok = (h.*arrayRead)(v.data(), n);
    return std::make_pair(ok, shown(v.data(), v.size()));
  };
  return c;
}

// The last argument is the kind byte plus the payload: 1 + 4 for a Long, 1 + 2 for a Word, 1 + 8
// for an LReal and 1 + 24 for a Vector. The damage test computes byte positions from it, so a
// wrong number would hit the wrong place.
std::vector<ArrayCase> ArrayCases() {
  return {
      MakeArrayCase<LONG>("Longs", &HyperFile::WriteLong, &HyperFile::WriteLongs, &HyperFile::ReadLong,
                          &HyperFile::ReadLongs, 5),
      MakeArrayCase<SWORD>("Words", &HyperFile::WriteWord, &HyperFile::WriteWords, &HyperFile::ReadWord,
                           &HyperFile::ReadWords, 3),
      MakeArrayCase<LReal>("LReals", &HyperFile::WriteLReal, &HyperFile::WriteLReals, &HyperFile::ReadLReal,
                           &HyperFile::ReadLReals, 9),
      MakeArrayCase<Vector>("Vectors", &HyperFile::WriteVector, &HyperFile::WriteVectors, &HyperFile::ReadVector,
                            &HyperFile::ReadVectors, 25),
  };
}

// Counts up to more than twice a file writer's buffer (1 MiB), more than a reader's (256 KiB), and a
// lead-in that moves the buffers' edges inside a value.
constexpr LLONG kWriteBufferBytes = 1 << 20;
constexpr LLONG kReadBufferBytes = 1 << 18;
// Each lead-in value is a Bool of two bytes, so three of them move the array by six bytes against
// the buffer's edges.
constexpr int kLeadIns[] = {0, 3};

// Returns the bytes of a complete stream: lead-in, array and a closing Long. A null file means a
// memory stream.
std::vector<UCHAR> WrittenBy(const std::function<Bool(HyperFile&, LLONG)>& write, LLONG n, int leadIn,
                             const Filename* file) {
  HyperFile w;
  EXPECT_TRUE(file ? w.Open(kKetl, *file, FILEOPEN_WRITE, FILEDIALOG_NONE) : w.OpenMemoryWrite(kKetl));
  for (int i = 0; i < leadIn; ++i) EXPECT_TRUE(w.WriteBool(TRUE));
  EXPECT_TRUE(write(w, n));
  EXPECT_TRUE(w.WriteLong(-1)) << "a value after the array";
  // Has to come before the file is read back, since values may stand in the writer's buffer until
  // then.
  EXPECT_TRUE(w.Close());
  if (!file) return w.GetMemory();
  std::ifstream in(file->Path(), std::ios::binary);
  return std::vector<UCHAR>(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TempDir, ArrayCallsWriteAndReadTheBytesOfSingleCalls) {
  const Filename path = Path("array.cache");
  for (const ArrayCase& c : ArrayCases())
    for (LLONG n : {LLONG(0), LLONG(1), LLONG(7), 2 * kWriteBufferBytes / c.valueBytes + 1000})
      for (int leadIn : kLeadIns) {
        SCOPED_TRACE(std::string(c.name) + " n " + std::to_string(n) + " lead-in " + std::to_string(leadIn));
        // Single calls into memory give the reference. The array call and the file writer are each
        // compared with it, so a mismatch tells which of the two is at fault.
        const std::vector<UCHAR> singles = WrittenBy(c.writeSingles, n, leadIn, nullptr);
        EXPECT_EQ(WrittenBy(c.writeArray, n, leadIn, nullptr), singles) << "memory";
        ASSERT_EQ(WrittenBy(c.writeArray, n, leadIn, &path), singles) << "file";
        EXPECT_EQ(WrittenBy(c.writeSingles, n, leadIn, &path), singles) << "file, single calls";

        HyperFile r, m;
        ASSERT_TRUE(r.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
        ASSERT_TRUE(m.OpenMemoryRead(kKetl, singles.data(), LLONG(singles.size())));
        HyperFile s;
        ASSERT_TRUE(s.OpenMemoryRead(kKetl, singles.data(), LLONG(singles.size())));
        for (int i = 0; i < leadIn; ++i) ASSERT_TRUE(r.ReadBool(nullptr) && m.ReadBool(nullptr) && s.ReadBool(nullptr));
        const auto expected = c.readSingles(s, n);
        ASSERT_TRUE(expected.first);
        for (HyperFile* h : {&r, &m}) {
          // Compared inside EXPECT_TRUE, so a mismatch does not print two strings that can be
          // megabytes long.
          EXPECT_TRUE(c.readArray(*h, n) == expected);
          LONG last = 0;
          // The -1 behind the array is intact, so the array read has taken neither too much nor
          // too little from the stream.
          EXPECT_TRUE(h->ReadLong(&last) && last == -1) << "the array read stops at its last value";
        }
      }
}

// A damaged array reads as its single values do: the same values, then the same failure.
TEST_F(TempDir, ArrayReadsFailWhereSingleReadsFail) {
  const Filename path = Path("damaged_array.cache");
  for (const ArrayCase& c : ArrayCases()) {
    // For Longs this is 52428 + 5000 = 57428 values, so the array read needs more than one filling
    // of the 256 KiB buffer.
    const LLONG n = kReadBufferBytes / c.valueBytes + 5000;  // more than the file buffer holds
    const std::vector<UCHAR> whole = WrittenBy(c.writeSingles, n, 0, nullptr);
    const std::size_t value = std::size_t(c.valueBytes);
    const struct {
      const char* name;
      std::size_t cut;      // bytes kept; whole.size() keeps all
      std::size_t foreign;  // index of a value whose kind byte is changed; n changes none
      // The kinds put in here are a Bool, an LLong and a marker. None of them belongs to the four
      // tested types, so the changed value is foreign in each case.
      UCHAR kind;
    } damages[] = {
        {"complete", whole.size(), std::size_t(n), 0},
        {"cut inside the first value", 12 + value / 2, std::size_t(n), 0},
        {"cut inside a late value", 12 + value * std::size_t(n - 3) + 1, std::size_t(n), 0},
        {"cut after the header", 12, std::size_t(n), 0},
        {"another kind first", whole.size(), 0, HYPERFILEVALUE_BOOL},
        {"another kind past the buffer", whole.size(), std::size_t(n - 4000), HYPERFILEVALUE_LLONG},
        {"a marker late", whole.size(), std::size_t(n - 1), HYPERFILEVALUE_CONTAINER},
    };
    for (const auto& d : damages) {
      SCOPED_TRACE(std::string(c.name) + ": " + d.name);
      std::vector<UCHAR> b(whole.begin(), whole.begin() + std::ptrdiff_t(d.cut));
      // The first condition leaves cases without a foreign value alone, and the second keeps the
      // index inside a stream that was cut.
      if (d.foreign < std::size_t(n) && 12 + d.foreign * value < b.size()) b[12 + d.foreign * value] = d.kind;
      {
        std::ofstream out(path.Path(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
      }
      HyperFile s, m, f;
      ASSERT_TRUE(s.OpenMemoryRead(kKetl, b.data(), LLONG(b.size())));
      ASSERT_TRUE(m.OpenMemoryRead(kKetl, b.data(), LLONG(b.size())));
      ASSERT_TRUE(f.Open(kKetl, path, FILEOPEN_READ, FILEDIALOG_NONE));
      const auto expected = c.readSingles(s, n);
      // The reference itself is checked: single reads succeed in the undamaged case and fail in
      // each of the others.
      EXPECT_EQ(expected.first, d.cut == whole.size() && d.foreign == std::size_t(n));
      const LONG error = s.GetError();
      // In the complete stream this is the Long behind the array and succeeds. After damage the
      // latched error refuses it, and the array readers must answer the same.
      const Bool next = s.ReadLong(nullptr);
      for (HyperFile* h : {&m, &f}) {
        const auto got = c.readArray(*h, n);
        EXPECT_EQ(got.first, expected.first);
        // Just the prefix is compared, because the array read returns all its slots while the
        // single reads stop at the failure.
        EXPECT_TRUE(got.second.compare(0, expected.second.size(), expected.second) == 0)
            << "the values before the failure are read";
        EXPECT_EQ(h->GetError(), error);
        EXPECT_EQ(h->ReadLong(nullptr), next) << "a failure stays latched";
      }
    }
  }
}

// Whatever refuses a single value refuses the array at the same value and latches the same way.
TEST_F(TempDir, ArrayWritesLatchFailuresAsSingleWritesDo) {
  const Filename full(std::filesystem::path("/dev/full"));
  const bool haveFull = GeFExist(full);
  // 209715 + 1000 Longs take more than 1 MiB, so the buffer has to be passed on in the middle of
  // the array and the device's failure arrives during the call.
  const std::vector<LONG> many(kWriteBufferBytes / 5 + 1000, 5);  // more than the file buffer holds
  const LONG one[1] = {1};
  const struct {
    const char* name;
    std::function<bool(HyperFile&)> open;
    std::function<Bool(HyperFile&)> write;
    LONG error;     // after the write
    bool closes;    // Close answers true
  } cases[] = {
      {"a full device mid-array", [&](HyperFile& h) { return haveFull && h.Open(kKetl, full, FILEOPEN_WRITE, FILEDIALOG_NONE); },
       [&](HyperFile& h) { return h.WriteLongs(many.data(), LLONG(many.size())); }, FILEERROR_WRITE, false},
      {"a failure latched before", [&](HyperFile& h) { return h.Open(kKetl, Path("latched.cache"), FILEOPEN_WRITE, FILEDIALOG_NONE); },
       [&](HyperFile& h) { h.SetError(FILEERROR_CORRUPT); return h.WriteLongs(one, 1); }, FILEERROR_CORRUPT, false},
      {"a failure latched in memory", [](HyperFile& h) { return h.OpenMemoryWrite(kKetl); },
       [&](HyperFile& h) { h.SetError(FILEERROR_CORRUPT); return h.WriteLongs(one, 1); }, FILEERROR_CORRUPT, false},
      {"a reading stream", [&](HyperFile& h) {
         // A complete 12-byte header with the expected identifier and no values behind it, enough
         // to open a stream for reading.
         const UCHAR header[12] = {'H', 'Y', 'P', 'F', 'k', 'e', 't', 'l', 1, 0, 0, 0};
         return h.OpenMemoryRead(kKetl, header, 12); },
       [&](HyperFile& h) { return h.WriteLongs(one, 1); }, FILEERROR_INVALID, true},
      {"a negative count", [](HyperFile& h) { return h.OpenMemoryWrite(kKetl); },
       [&](HyperFile& h) { return h.WriteLongs(one, -1); }, FILEERROR_INVALID, false},
      {"no values for a count", [](HyperFile& h) { return h.OpenMemoryWrite(kKetl); },
       [](HyperFile& h) { return h.WriteLongs(nullptr, 2); }, FILEERROR_INVALID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HyperFile h;
    if (!c.open(h)) {
      // The one reason accepted for a failed opening is the missing /dev/full. On a system that
      // has it, each case must open.
      EXPECT_FALSE(haveFull);
      continue;
    }
    // Measured before the write, so that a refused array can be shown to have added no bytes, not
    // even the values in front of the refusal.
    const std::size_t before = h.GetMemory().size();
    EXPECT_FALSE(c.write(h));
    EXPECT_EQ(h.GetError(), c.error);
    EXPECT_EQ(h.GetMemory().size(), before) << "nothing of a refused array in memory";
    EXPECT_FALSE(h.WriteLongs(one, 1)) << "latched";
    EXPECT_FALSE(h.WriteLong(1)) << "latched";
    // An empty array writes nothing, yet it answers FALSE here because the error is looked at
    // before the count can matter.
    EXPECT_FALSE(h.WriteLongs(one, 0)) << "latched";
    // The reading stream is the one case that closes well: its refused write set the error but
    // left no output incomplete.
    EXPECT_EQ(h.Close(), c.closes);
    EXPECT_EQ(h.GetError(), c.error) << "the first cause stays";
  }
  // An empty array writes nothing and succeeds on a sound stream.
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite(kKetl));
  // A null pointer is accepted when the count is 0, unlike the null pointer with a count of 2
  // above. The stream keeps just its 12 header bytes.
  EXPECT_TRUE(w.WriteLongs(nullptr, 0));
  EXPECT_TRUE(w.WriteVectors(nullptr, 0));
  EXPECT_EQ(w.GetMemory().size(), 12u);
}

TEST(HyperFile, MemoryBlockRoundTripIsAHostAllocation) {
  std::vector<UCHAR> block(100000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = UCHAR(i * 7 + 3);
  HyperFile w;
  w.OpenMemoryWrite(kKetl);
  ASSERT_TRUE(w.WriteMemory(block.data(), LLONG(block.size())));
  w.Close();
  HyperFile r;
  r.OpenMemoryRead(kKetl, w.GetMemory().data(), LLONG(w.GetMemory().size()));
  // Counted directly before the read, so the difference of one is the block handed to the caller.
  // GeFree returns the count to this number and also sets the pointer to null.
  std::size_t before = hostimpl::LiveAllocationCount();
  void* p = nullptr;
  LLONG n = 0;
  ASSERT_TRUE(r.ReadMemory(&p, &n));
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before + 1);
  ASSERT_EQ(n, LLONG(block.size()));
  EXPECT_EQ(std::memcmp(p, block.data(), block.size()), 0);
  GeFree(p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
}

TEST(HyperFile, AllocAndFreeGoThroughTheHostAllocator) {
  std::size_t before = hostimpl::LiveAllocationCount();
  HyperFile* hf = HyperFile::Alloc();
  ASSERT_NE(hf, nullptr);
  EXPECT_FALSE(hf->IsOpen());
  EXPECT_TRUE(hf->OpenMemoryWrite(kKetl));
  // The stream is freed while still open for writing and without a Close, and the count must still
  // return to its start.
  HyperFile::Free(hf);
  EXPECT_EQ(hf, nullptr);
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
}

// ---- BaseFile

TEST_F(TempDir, BaseFileStringRecordAndByteOrder) {
  Filename path = Path("trigger.txt");
  BaseFile f;
  ASSERT_TRUE(f.Open(path, FILEOPEN_WRITE, FILEDIALOG_IGNOREOPEN, BYTEORDER_MOTOROLA, Code("C4DC"), Code("C4D1")));
  ASSERT_TRUE(f.WriteString(String("1")));
  ASSERT_TRUE(f.Close());
  // The record is a length of 2 in four bytes, highest first, then the character '1' and a
  // terminating zero. The length includes that zero.
  EXPECT_EQ(Bytes(path), (std::vector<UCHAR>{0x00, 0x00, 0x00, 0x02, 0x31, 0x00}));

  struct Case {
    LONG order;
    std::vector<UCHAR> bytes;
  } cases[] = {
      {BYTEORDER_MOTOROLA, {0x01, 0x02, 0x03, 0x04, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x01}},
      {BYTEORDER_INTEL, {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    BaseFile out;
    ASSERT_TRUE(out.Open(path, FILEOPEN_WRITE, FILEDIALOG_NONE, c.order));
    out.WriteLong(0x01020304);
    out.WriteLReal(1.0);
    out.WriteBool(TRUE);
    ASSERT_TRUE(out.Close());
    EXPECT_EQ(Bytes(path), c.bytes) << "write replaced the earlier content";

    BaseFile in;
    ASSERT_TRUE(in.Open(path, FILEOPEN_READ, FILEDIALOG_NONE, c.order));
    LONG v = 0;
    LReal r = 0;
    Bool b = FALSE;
    EXPECT_TRUE(in.ReadLong(&v) && in.ReadLReal(&r) && in.ReadBool(&b));
    EXPECT_EQ(v, 0x01020304);
    EXPECT_EQ(r, 1.0);
    EXPECT_TRUE(b);
    EXPECT_FALSE(in.ReadLong(&v)) << "past the end";
    // Running past the end is a read error here, while a HyperFile reports the end of the file.
    EXPECT_EQ(in.GetError(), FILEERROR_READ);
  }
}

TEST_F(TempDir, BaseFileReadsStringRecordsAndRejectsBogusLengths) {
  Filename path = Path("records.bin");
  {
    BaseFile f;
    ASSERT_TRUE(f.Open(path, FILEOPEN_WRITE));
    f.WriteString(String("Backup File: a"));
    f.WriteString(String());
    f.WriteLong(0);                // a zero length also reads as empty
    f.WriteFilename(Filename("/x/y.txt"));
    // This length and the -3 behind it stand where a string record would start. They come last
    // because the loop below expects them in this order.
    f.WriteLong(0x7fffffff);       // longer than the file
    f.WriteLong(-3);
    f.Close();
  }
  BaseFile f;
  ASSERT_TRUE(f.Open(path));
  String s("unchanged");
  ASSERT_TRUE(f.ReadString(&s));
  EXPECT_EQ(s, String("Backup File: a"));
  ASSERT_TRUE(f.ReadString(&s));
  EXPECT_EQ(s, String(""));
  s = String("x");
  ASSERT_TRUE(f.ReadString(&s));
  EXPECT_EQ(s, String(""));
  Filename fn;
  ASSERT_TRUE(f.ReadFilename(&fn));
  EXPECT_EQ(fn, Filename("/x/y.txt"));

  // A rejected record leaves the position in front of its length, so the ReadLong can pick up the
  // bogus number and step over it to the next one. Unlike a HyperFile, the stream goes on reading
  // after the failure, while the error stays recorded.
  for (LONG bogus : {0x7fffffff, -3}) {
    SCOPED_TRACE(bogus);
    LLONG at = f.GetPosition();
    s = String("kept");
    EXPECT_FALSE(f.ReadString(&s));
    EXPECT_EQ(s, String("kept"));
    EXPECT_EQ(f.GetPosition(), at) << "the position stays before the record";
    LONG raw = 0;
    EXPECT_TRUE(f.ReadLong(&raw));
    EXPECT_EQ(raw, bogus);
  }
  EXPECT_EQ(f.GetError(), FILEERROR_CORRUPT);
}

TEST_F(TempDir, BaseFileSeeksAndReadsBytes) {
  Filename path = Path("lines.txt");
  Touch(path.Path(), "ab\rc");
  BaseFile f;
  ASSERT_TRUE(f.Open(path));
  EXPECT_EQ(f.GetLength(), 4);
  CHAR c = 0;
  // Three reads into the same variable leave the third byte, the carriage return, which must
  // arrive unchanged.
  ASSERT_TRUE(f.ReadChar(&c) && f.ReadChar(&c) && f.ReadChar(&c));
  EXPECT_EQ(c, '\r');
  ASSERT_TRUE(f.ReadChar(&c));
  EXPECT_EQ(c, 'c');
  // Without a second argument the offset counts from the current position, so the last byte is
  // read once more.
  EXPECT_TRUE(f.Seek(-1));  // back by one, as a line reader does after a lone CR
  ASSERT_TRUE(f.ReadChar(&c));
  EXPECT_EQ(c, 'c');
  EXPECT_FALSE(f.ReadChar(&c));
  EXPECT_FALSE(f.Seek(-10));
  EXPECT_TRUE(f.Seek(0, FILESEEK_START));
  char buf[8] = {};
  // Asks for eight bytes where four exist. With TRUE as the last argument the short read answers
  // the number it got.
  EXPECT_EQ(f.ReadBytes(buf, 8, TRUE), 4);
  EXPECT_EQ(std::string(buf, 4), "ab\rc");
  EXPECT_FALSE(f.WriteLong(1)) << "opened for reading";
  f.Close();

  ASSERT_TRUE(f.Open(path, FILEOPEN_READWRITE));
  EXPECT_EQ(f.GetLength(), 4) << "read-write keeps the content";
  EXPECT_TRUE(f.Seek(0, FILESEEK_END));
  // Written with the default byte order, highest byte first, so 0x4142 arrives in the file as 'A'
  // and then 'B'. The four older bytes stay in front of it.
  EXPECT_TRUE(f.WriteUWord(0x4142));
  EXPECT_TRUE(f.Seek(0, FILESEEK_START));
  UCHAR u = 0;
  EXPECT_TRUE(f.ReadUChar(&u));
  EXPECT_EQ(u, 'a');
  EXPECT_EQ(f.GetLength(), 6);
  f.Close();
  EXPECT_EQ(Bytes(path), (std::vector<UCHAR>{'a', 'b', '\r', 'c', 'A', 'B'}));

  EXPECT_FALSE(f.Open(Path("missing.bin")));
  EXPECT_EQ(f.GetError(), FILEERROR_OPEN);
  // The preceding Open failed, so there is nothing to close and the answer is FALSE.
  EXPECT_FALSE(f.Close());
}

// ---- file system

TEST_F(TempDir, CreateExistAndKill) {
  Filename nested = Path("a/b/c");
  EXPECT_FALSE(GeFExist(nested, TRUE));
  ASSERT_TRUE(GeFCreateDir(nested)) << "parents are created too";
  EXPECT_TRUE(GeFCreateDir(nested)) << "an existing folder is fine";
  EXPECT_TRUE(GeFExist(nested, TRUE));
  EXPECT_FALSE(GeFExist(nested)) << "not a file";
  Touch(nested.Path() / "f.cache");
  // Adding one Filename to another joins folder and name into a path.
  EXPECT_TRUE(GeFExist(nested + Filename("f.cache")));
  EXPECT_FALSE(GeFExist(nested + Filename("f.cache"), TRUE));
  EXPECT_FALSE(GeFCreateDir(nested + Filename("f.cache"))) << "a file stands there";

  Filename top = Path("a");
  struct Case {
    LONG flags;
    bool gone;
  } cases[] = {{0, false}, {GE_FKILL_FORCE, false}, {GE_FKILL_DIRECTORY, false}, {GE_FKILL_DIRECTORY | GE_FKILL_FORCE, false}, {7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(bool(GeFKill(top, c.flags)), c.gone);
    EXPECT_EQ(bool(GeFExist(top, TRUE)), !c.gone);
  }
  EXPECT_FALSE(GeFKill(top, 7)) << "nothing left to delete";

  ASSERT_TRUE(GeFCreateDir(Path("empty")));
  EXPECT_FALSE(GeFKill(Path("empty"), 0)) << "folders need the folder flag";
  // An empty folder goes with the folder flag alone, while the filled tree above was refused with
  // the same flag.
  EXPECT_TRUE(GeFKill(Path("empty"), GE_FKILL_DIRECTORY));

  Touch(dir_ / "locked.txt");
  // The file is made read-only, and the force flag must delete it all the same.
  fs::permissions(dir_ / "locked.txt", fs::perms::owner_read);
  EXPECT_TRUE(GeFKill(Path("locked.txt"), GE_FKILL_FORCE));
  EXPECT_FALSE(GeFExist(Path("locked.txt")));
}

TEST_F(TempDir, BrowseListsOneLevelInNameOrder) {
  Touch(dir_ / "b.cache", "12345");
  Touch(dir_ / "a.cache", "1");
  fs::create_directories(dir_ / "c" / "deeper");
  // Lies one level further down and must not turn up in the lists below, as must the folder
  // "deeper".
  Touch(dir_ / "c" / "inner.cache");

  struct Seen {
    std::string name;
    bool dir;
    LLONG size;
    bool operator==(const Seen&) const = default;
  };
  auto browse = [&](const Filename& folder, Bool sizes) {
    std::vector<Seen> seen;
    BrowseFiles* bf = BrowseFiles::Alloc();
    bf->Init(folder, sizes);
    while (bf->GetNext()) seen.push_back({bf->GetFilename().GetString().Std(), bool(bf->IsDir()), bf->GetSize()});
    // Asked once more after the end: the answer stays FALSE and the listing does not start over.
    EXPECT_FALSE(bf->GetNext());
    BrowseFiles::Free(bf);
    return seen;
  };
  EXPECT_EQ(browse(Filename(dir_), TRUE), (std::vector<Seen>{{"a.cache", false, 1}, {"b.cache", false, 5}, {"c", true, 0}}));
  // Without the sizes flag files report 0, just as a folder does in both lists. A folder that does
  // not exist gives an empty list.
  EXPECT_EQ(browse(Filename(dir_), FALSE), (std::vector<Seen>{{"a.cache", false, 0}, {"b.cache", false, 0}, {"c", true, 0}}));
  EXPECT_TRUE(browse(Path("missing"), TRUE).empty());
}

TEST_F(TempDir, MoveRenameCopy) {
  Touch(dir_ / "src.txt", "data");
  Touch(dir_ / "other.txt", "other");
  // The target exists, so the move is refused. The source must survive it, because the move into
  // "sub" needs it.
  EXPECT_FALSE(GeFMove(Path("src.txt"), Path("other.txt"))) << "no replacing";
  ASSERT_TRUE(GeFCreateDir(Path("sub")));
  ASSERT_TRUE(GeFMove(Path("src.txt"), Path("sub/moved.txt")));
  EXPECT_FALSE(GeFExist(Path("src.txt")));
  // The second argument is a bare name, and the file stays in the folder it is in.
  EXPECT_TRUE(GeFRename(Path("sub/moved.txt"), Filename("renamed.txt")));
  EXPECT_TRUE(GeFExist(Path("sub/renamed.txt")));
  EXPECT_TRUE(GeFMove(Path("sub"), Path("sub2"))) << "folders move too";

  EXPECT_FALSE(GeFCopyFile(Path("sub2/renamed.txt"), Path("other.txt")));
  // Still the five bytes of "other": the refused copy did not truncate its target. With the
  // overwrite flag the four bytes of "data" take their place.
  EXPECT_EQ(Bytes(Path("other.txt")).size(), 5u);
  EXPECT_TRUE(GeFCopyFile(Path("sub2/renamed.txt"), Path("other.txt"), GE_FCOPY_OVERWRITE));
  EXPECT_EQ(Bytes(Path("other.txt")), (std::vector<UCHAR>{'d', 'a', 't', 'a'}));
  EXPECT_TRUE(GeFCopyFile(Path("other.txt"), Path("copy.txt")));
  EXPECT_FALSE(GeFCopyFile(Path("sub2"), Path("sub3"))) << "files only";
  EXPECT_FALSE(GeFCopyFile(Path("missing"), Path("x")));
}

TEST_F(TempDir, HostPaths) {
  // The start-up folder follows HOST_HOME and is created on demand.
  const char* env = std::getenv("HOST_HOME");
  // Copied into a string at once, because a later setenv may invalidate the memory that getenv
  // points to. Afterwards env serves just to tell whether the variable was set.
  std::string saved = env ? env : "";
  fs::path home = dir_ / "home";
  setenv("HOST_HOME", home.c_str(), 1);
  // The folder "home" was not created by the test, so its existence two lines down shows that
  // asking for the path creates it.
  EXPECT_EQ(GeGetStartupWritePath(), Filename(home));
  EXPECT_EQ(GeGetC4DPath(C4D_PATH_STARTUPWRITE), Filename(home));
  EXPECT_TRUE(GeFExist(Filename(home), TRUE));
  EXPECT_EQ(GeGetC4DPath(1), Filename());
  // Restores the variable, or removes it if it was not set, so other tests in the process see the
  // environment they started with.
  if (env) setenv("HOST_HOME", saved.c_str(), 1); else unsetenv("HOST_HOME");

  Filename before = GeGetPluginPath();
  hostimpl::SetPluginPath(Filename("/plugins/tolum"));
  EXPECT_EQ(GeGetPluginPath(), Filename("/plugins/tolum"));
  hostimpl::SetPluginPath(before);

  // Starts with a value, so the check proves that a search without a hit empties the result
  // instead of leaving it alone.
  Filename found("x");
  EXPECT_FALSE(GeSearchFile(Filename("a.cache"), &found));
  EXPECT_FALSE(found.Content());

  // The record of executed files is shared by the whole process, so it is cleared before the exact
  // comparison. The call that failed is recorded like the one that succeeded.
  hostimpl::ClearExecutedFiles();
  EXPECT_TRUE(GeExecuteFile(Filename(home)));
  EXPECT_FALSE(GeExecuteFile(Filename("/no/such/movie.mov")));
  EXPECT_EQ(hostimpl::ExecutedFiles(), (std::vector<std::string>{home.string(), "/no/such/movie.mov"}));
}

}  // namespace
