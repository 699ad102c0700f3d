#include "host/zip_memory.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "host/memory.h"

namespace {

constexpr LLONG kLengthBytes = 8;
// zlib counts in 32-bit units: larger blocks go through in pieces.
constexpr LLONG kPiece = LLONG(1) << 30;
// Deflate shrinks by at most 1032:1, so a stored length beyond that cannot be true and is refused
// before anything is allocated for it.
constexpr LLONG kMaxRatio = 1032;
constexpr LLONG kStreamSlack = 1024;

void PutLength(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint64_t GetLength(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(p[i]) << (8 * i);
  return v;
}

}  // namespace

Bool GeZipCompressMemory(const void* data, LLONG size, LONG level, void** out, LLONG* outSize) {
  if (!out || !outSize) return FALSE;
  *out = nullptr;
  *outSize = 0;
  if (size < 0 || level < 0 || level > 9 || (size > 0 && !data)) return FALSE;
  z_stream z{};
  if (deflateInit(&z, int(level)) != Z_OK) return FALSE;
  // deflateBound is per call of 32-bit length; pieces add a few bytes each.
  const LLONG pieces = size / kPiece + 1;
  const uLong bound = deflateBound(&z, uLong(std::min(size, kPiece)));
  const LLONG capacity = kLengthBytes + LLONG(bound) * pieces + 64;
  auto* dst = static_cast<unsigned char*>(GeAlloc(std::size_t(capacity)));
  if (!dst) {
    deflateEnd(&z);
    return FALSE;
  }
  PutLength(dst, std::uint64_t(size));
  LLONG in = 0, written = kLengthBytes;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const LLONG chunk = std::min(kPiece, size - in);
    z.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(data) + in);
    z.avail_in = uInt(chunk);
    z.next_out = dst + written;
    z.avail_out = uInt(std::min<LLONG>(capacity - written, std::numeric_limits<uInt>::max()));
    const int flush = in + chunk >= size ? Z_FINISH : Z_NO_FLUSH;
    const uInt before = z.avail_out;
    rc = deflate(&z, flush);
    in += chunk - LLONG(z.avail_in);
    written += LLONG(before - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_out == 0) break;  // the bound was wrong: give up
    if (rc == Z_BUF_ERROR) rc = Z_OK;
  }
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    GeFree(dst);
    return FALSE;
  }
  *out = dst;
  *outSize = written;
  return TRUE;
}

namespace {

// The stored length of a whole compressed block, or -1 when it cannot be one.
LLONG StoredLength(const void* data, LLONG size) {
  if (!data || size < kLengthBytes) return -1;
  const std::uint64_t stored = GetLength(static_cast<const unsigned char*>(data));
  if (stored > std::uint64_t(size - kLengthBytes) * kMaxRatio + kStreamSlack) return -1;
  return LLONG(stored);
}

// Inflates the stream after the length into `length` bytes at dst; true when it holds exactly
// that many and nothing follows it.
bool Inflate(const unsigned char* src, LLONG size, unsigned char* dst, LLONG length) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  LLONG in = kLengthBytes, produced = 0;
  // One byte of room past the stored length shows a stream that holds more than it says.
  unsigned char spare = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    const LLONG inChunk = std::min(kPiece, size - in);
    z.next_in = const_cast<Bytef*>(src + in);
    z.avail_in = uInt(inChunk);
    const bool full = produced >= length;
    z.next_out = full ? &spare : dst + produced;
    z.avail_out = full ? 1u : uInt(std::min(kPiece, length - produced));
    const uInt beforeOut = z.avail_out;
    rc = inflate(&z, Z_NO_FLUSH);
    in += inChunk - LLONG(z.avail_in);
    const LLONG made = LLONG(beforeOut - z.avail_out);
    if (full && made > 0) {
      rc = Z_DATA_ERROR;
      break;
    }
    produced += made;
    // No progress at all: the input ended before the stream did.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && made == 0 && inChunk - LLONG(z.avail_in) == 0)) {
      rc = Z_DATA_ERROR;
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && produced == length && in == size;
}

}  // namespace

Bool GeZipDecompressMemory(const void* data, LLONG size, LLONG limit, void** out, LLONG* outSize) {
  if (!out || !outSize) return FALSE;
  *out = nullptr;
  *outSize = 0;
  const LLONG length = StoredLength(data, size);
  if (length < 0 || limit < 0 || length > limit) return FALSE;
  unsigned char* dst = nullptr;
  if (length > 0 && !(dst = static_cast<unsigned char*>(GeAlloc(std::size_t(length))))) return FALSE;
  if (!Inflate(static_cast<const unsigned char*>(data), size, dst, length)) {
    GeFree(dst);
    return FALSE;
  }
  *out = dst;
  *outSize = length;
  return TRUE;
}

Bool GeZipDecompressMemoryInto(const void* data, LLONG size, void* out, LLONG outSize) {
  const LLONG length = StoredLength(data, size);
  if (length < 0 || length != outSize || (length > 0 && !out)) return FALSE;
  return Inflate(static_cast<const unsigned char*>(data), size, static_cast<unsigned char*>(out), length);
}
