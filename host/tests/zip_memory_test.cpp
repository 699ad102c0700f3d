/*
 * Tests the in-memory zip calls and the HyperFile read that fills a caller's buffer, from exact
 * round trips to refused input. Pack and Unpack wrap the pointer interface in vectors and release
 * its blocks. A packed block opens with eight bytes that hold the plain length, and some tests
 * rewrite them so that the block contradicts itself. Sample draws from a fixed seed, so a failure
 * repeats with the same bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host/host.h"
#include "hostkit/mutation.h"

namespace {

std::vector<unsigned char> Pack(const std::vector<unsigned char>& plain, LONG level = 9) {
  void* out = nullptr;
  LLONG size = 0;
  EXPECT_TRUE(GeZipCompressMemory(plain.data(), LLONG(plain.size()), level, &out, &size));
  std::vector<unsigned char> packed(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + size);
  // The block belongs to the caller and goes back through GeFree once its bytes are copied.
  GeFree(out);
  return packed;
}

bool Unpack(const std::vector<unsigned char>& packed, LLONG limit, std::vector<unsigned char>& plain) {
  void* out = nullptr;
  LLONG size = 0;
  const bool ok = GeZipDecompressMemory(packed.data(), LLONG(packed.size()), limit, &out, &size);
  // After a failure the range is empty whatever size says, so plain never keeps bytes from an
  // earlier call.
  plain.assign(static_cast<unsigned char*>(out), static_cast<unsigned char*>(out) + (ok ? size : 0));
  if (!ok) {
    EXPECT_EQ(out, nullptr);
  }
  GeFree(out);
  return ok;
}

std::vector<unsigned char> Sample(std::size_t n) {
  std::vector<unsigned char> v(n);
  std::mt19937 rng(5);
  // In every 64 bytes the first 40 are zero and the other 24 random, so the data shrinks but not
  // to almost nothing.
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 64 < 40) ? 0 : static_cast<unsigned char>(rng());
  return v;
}

TEST(ZipMemory, RoundTripKeepsEveryByteAndStoresTheLength) {
  for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(1000), std::size_t(300000)}) {
    const std::vector<unsigned char> plain = Sample(n);
    const std::vector<unsigned char> packed = Pack(plain);
    ASSERT_GE(packed.size(), 8u);
    std::uint64_t stored = 0;
    // The lowest byte comes first: 1000 is stored as 0xE8, 0x03 and six zeros, and 232 + 3 * 256
    // gives 1000 again.
    for (int i = 0; i < 8; ++i) stored |= std::uint64_t(packed[i]) << (8 * i);
    EXPECT_EQ(stored, n);
    std::vector<unsigned char> back;
    // The limit equals the length, so a block exactly at the limit has to pass.
    ASSERT_TRUE(Unpack(packed, LLONG(n), back)) << n;
    EXPECT_EQ(back, plain);
  }
}

TEST(ZipMemory, RefusesBadArguments) {
  // Starts non-null, so the check below shows that a refused call clears it.
  void* out = reinterpret_cast<void*>(1);
  LLONG size = 5;
  const char data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(GeZipCompressMemory(data, 4, 10, &out, &size));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(GeZipCompressMemory(data, -1, 9, &out, &size));
  EXPECT_FALSE(GeZipCompressMemory(nullptr, 4, 9, &out, &size));
  // Four bytes cannot even hold the eight-byte length.
  EXPECT_FALSE(GeZipDecompressMemory(data, 4, 100, &out, &size));
  EXPECT_FALSE(GeZipDecompressMemory(nullptr, 0, 100, &out, &size));
}

TEST(ZipMemory, ABlockLargerThanTheLimitOrNotWholeIsRefused) {
  const std::vector<unsigned char> plain = Sample(5000);
  const std::vector<unsigned char> packed = Pack(plain);
  std::vector<unsigned char> back;
  EXPECT_FALSE(Unpack(packed, 4999, back));  // stored length above the limit
  // Cuts of 0 and 7 bytes end inside the stored length, later ones inside the stream. The whole
  // block is never among them.
  for (std::size_t cut = 0; cut < packed.size(); cut += 7) {
    std::vector<unsigned char> part(packed.begin(), packed.begin() + cut);
    EXPECT_FALSE(Unpack(part, 5000, back)) << cut;
  }
  std::vector<unsigned char> longer = packed;
  longer.push_back(0);
  EXPECT_FALSE(Unpack(longer, 5000, back));
  // A stored length that disagrees with the stream, both ways.
  for (int delta : {-1, 1}) {
    std::vector<unsigned char> lie = packed;
    // The length 5000 is 0x1388, so changing its low byte by one gives 4999 or 5001 without a
    // carry. The limit of 6000 leaves the mismatch as the only ground for refusal.
    lie[0] = static_cast<unsigned char>(lie[0] + delta);
    EXPECT_FALSE(Unpack(lie, 6000, back)) << delta;
  }
}

TEST(ZipMemory, MutatedBlocksGiveTheBlockOrAFailure) {
  const std::vector<unsigned char> plain = Sample(2000);
  const std::vector<unsigned char> packed = Pack(plain);
  const std::vector<std::string> corpus = {std::string(packed.begin(), packed.end())};
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 2000; ++i) {
    if (only >= 0 && i != only) continue;
    const std::string m = hostkit::Mutant(corpus, 20, i);
    std::vector<unsigned char> bytes(m.begin(), m.end()), back;
    // A mutant may still unpack, so only the size limit is checked and not the content.
    if (Unpack(bytes, 4096, back)) {
      EXPECT_LE(back.size(), 4096u) << i;
    }
  }
}

}  // namespace

namespace {

TEST(ZipMemory, AStoredLengthBeyondWhatTheBlockCanHoldIsRefused) {
  // A small block that claims a gigabyte: refused whatever the caller's limit.
  std::vector<unsigned char> packed = Pack(std::vector<unsigned char>(100, 0));
  const std::uint64_t claim = std::uint64_t(1) << 30;
  for (int i = 0; i < 8; ++i) packed[i] = static_cast<unsigned char>(claim >> (8 * i));
  // Taken before the call to show that the refusal leaves no block behind.
  const std::size_t before = hostimpl::LiveAllocationCount();
  std::vector<unsigned char> back;
  EXPECT_FALSE(Unpack(packed, LLONG(claim), back));
  EXPECT_EQ(hostimpl::LiveAllocationCount(), before);
  // Zeros pack near the ratio's limit and still come back.
  const std::vector<unsigned char> zeros(4 << 20, 0);
  ASSERT_TRUE(Unpack(Pack(zeros), LLONG(zeros.size()), back));
  EXPECT_EQ(back, zeros);
}

}  // namespace

namespace {

TEST(ZipMemory, InflatingIntoACallersBufferTakesOnlyAnExactFit) {
  const std::vector<unsigned char> plain = Sample(3000);
  const std::vector<unsigned char> packed = Pack(plain);
  std::vector<unsigned char> out(3000);
  EXPECT_TRUE(GeZipDecompressMemoryInto(packed.data(), LLONG(packed.size()), out.data(), 3000));
  EXPECT_EQ(out, plain);
  // One byte too few is refused, as are a cut stream and a null buffer below.
  EXPECT_FALSE(GeZipDecompressMemoryInto(packed.data(), LLONG(packed.size()), out.data(), 2999));
  EXPECT_FALSE(GeZipDecompressMemoryInto(packed.data(), LLONG(packed.size()) - 1, out.data(), 3000));
  EXPECT_FALSE(GeZipDecompressMemoryInto(packed.data(), LLONG(packed.size()), nullptr, 3000));
}

TEST(HyperFileMemoryInto, AnExactBlockIsReadAnotherSizeIsPassedOver) {
  HyperFile w;
  ASSERT_TRUE(w.OpenMemoryWrite('test'));
  w.WriteMemory("abcd", 4);
  w.WriteMemory("xyz", 3);
  w.WriteLong(7);
  w.Close();
  HyperFile r;
  ASSERT_TRUE(r.OpenMemoryRead('test', w.GetMemory().data(), LLONG(w.GetMemory().size())));
  char buf[4] = {};
  LLONG stored = 0;
  EXPECT_TRUE(r.ReadMemoryInto(buf, 4, &stored));
  EXPECT_EQ(std::string(buf, 4), "abcd");
  EXPECT_FALSE(r.ReadMemoryInto(buf, 4, &stored));  // three bytes: passed over
  EXPECT_EQ(stored, 3);
  // A block of another size is no error: it is skipped whole and its size reported, so the next
  // read finds the Long. Meeting another kind of value, as at the end, does set the error.
  EXPECT_EQ(r.GetError(), FILEERROR_NONE);
  LONG v = 0;
  EXPECT_TRUE(r.ReadLong(&v));
  EXPECT_EQ(v, 7);
  EXPECT_FALSE(r.ReadMemoryInto(buf, 4, &stored));  // a Long is no memory block
  EXPECT_NE(r.GetError(), FILEERROR_NONE);
}

}  // namespace
