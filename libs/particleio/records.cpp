#include <cmath>
#include <cstring>

#include "formats.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace particleio::detail {

int scalarSize(Scalar s) {
  switch (s) {
    case Scalar::I8:
    case Scalar::U8: return 1;
    case Scalar::I16:
    case Scalar::U16:
    case Scalar::F16: return 2;
    case Scalar::I32:
    case Scalar::U32:
    case Scalar::F32: return 4;
    case Scalar::I64:
    case Scalar::U64:
    case Scalar::F64: return 8;
  }
  return 0;
}

bool isFloat(Scalar s) { return s == Scalar::F16 || s == Scalar::F32 || s == Scalar::F64; }

std::string truncated(const Source& in, const std::string& where) {
  return in.error().empty() ? "the file ends early (" + where + ")" : in.error() + " (" + where + ")";
}

Attribute addFileAttribute(ParticleSet& set, const std::string& name, AttributeType type, std::string& error,
                           bool unset) {
  if (set.attribute(name).valid()) {
    error = "duplicate attribute \"" + name + "\"";
    return {};
  }
  Attribute a = unset ? addUnsetAttribute(set, name, type) : set.addAttribute(name, type);
  if (!a.valid()) error = "out of memory";
  return a;
}

namespace {

float halfToFloat(uint16_t h) {
  const int sign = h >> 15, exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
  float v;
  if (exponent == 0)
    v = std::ldexp(float(mantissa), -24);
  else if (exponent == 31)
    v = mantissa ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  else
    v = std::ldexp(float(mantissa | 0x400), exponent - 25);
  return sign ? -v : v;
}

template <class T>
T load(const uint8_t* p, bool bigEndian) {
  return bigEndian ? loadBig<T>(p) : loadLittle<T>(p);
}

// One value of a field as a double (floats) or a 64-bit int (ints).
double loadFloat(const uint8_t* p, Scalar s, bool big) {
  switch (s) {
    case Scalar::F16: return halfToFloat(load<uint16_t>(p, big));
    case Scalar::F32: return load<float>(p, big);
    case Scalar::F64: return load<double>(p, big);
    default: return 0.0;
  }
}

int64_t loadInt(const uint8_t* p, Scalar s, bool big) {
  switch (s) {
    case Scalar::I8: return int8_t(*p);
    case Scalar::U8: return *p;
    case Scalar::I16: return load<int16_t>(p, big);
    case Scalar::U16: return load<uint16_t>(p, big);
    case Scalar::I32: return load<int32_t>(p, big);
    case Scalar::U32: return load<uint32_t>(p, big);
    case Scalar::I64: return load<int64_t>(p, big);
    case Scalar::U64: {
      const uint64_t u = load<uint64_t>(p, big);
      return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max() : int64_t(u);
    }
    default: return 0;
  }
}

#if defined(__SSE2__)
// Four 32-bit values turned around, with the baseline instruction set: bytes within each half, then
// the halves.
inline __m128i swap32x4(__m128i v) {
  v = _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
  return _mm_shufflehi_epi16(v, _MM_SHUFFLE(2, 3, 0, 1));
}
template <bool Big>
inline __m128i load4(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (Big) return swap32x4(v);
  return v;
}
inline void store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline void store4(uint8_t* p, __m128 v) { store4(p, _mm_castps_si128(v)); }
// Two 64-bit values turned around.
inline __m128i swap64x2(__m128i v) { return _mm_shuffle_epi32(swap32x4(v), _MM_SHUFFLE(2, 3, 0, 1)); }
#endif

template <bool Big>
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (Big) v = swap(v);
  return v;
}

// n groups of `arity` 32-bit values, `fromStride` bytes apart at `from`, to groups `toStride` bytes
// apart at `to`, turned around for a big-endian file: records to a column on reading and back on
// writing. A fixed arity lets the compiler unroll; the vector paths move four groups per step, bit
// for bit as the plain loop does.
template <bool Big, int Arity>
void move32(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity) {
  const int values = Arity > 0 ? Arity : arity;
  int p = 0;
#if defined(__SSE2__)
  if (toStride == fromStride && fromStride == 4 * std::size_t(values)) {
    // Both sides whole: one run of values (to may be from itself).
    const std::size_t total = std::size_t(n) * values;
    std::size_t v = 0;
    for (; v + 4 <= total; v += 4) store4(to + 4 * v, load4<Big>(from + 4 * v));
    for (; v < total; ++v) {
      const uint32_t x = load32<Big>(from + 4 * v);
      std::memcpy(to + 4 * v, &x, 4);
    }
    return;
  }
  if constexpr (Arity == 3) {
    if (toStride == 12) {
      // Records to a column: each record's 16 bytes from its field on hold the three values and
      // one more, which lies inside the next record while one follows the four.
      for (; p + 4 < n; p += 4, to += 48, from += 4 * fromStride) {
        const __m128 a = _mm_castsi128_ps(load4<Big>(from));
        const __m128 b = _mm_castsi128_ps(load4<Big>(from + fromStride));
        const __m128 c = _mm_castsi128_ps(load4<Big>(from + 2 * fromStride));
        const __m128 d = _mm_castsi128_ps(load4<Big>(from + 3 * fromStride));
        const __m128 ab = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2));  // a2 a2 b0 b0
        const __m128 cd = _mm_shuffle_ps(c, d, _MM_SHUFFLE(0, 0, 2, 2));  // c2 c2 d0 d0
        store4(to, _mm_shuffle_ps(a, ab, _MM_SHUFFLE(2, 0, 1, 0)));       // a0 a1 a2 b0
        store4(to + 16, _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 0, 2, 1)));   // b1 b2 c0 c1
        store4(to + 32, _mm_shuffle_ps(cd, d, _MM_SHUFFLE(2, 1, 2, 0)));  // c2 d0 d1 d2
      }
    }
  }
  if constexpr (Arity == 3) {
    if (fromStride == 12) {
      // A column to records: four groups loaded at once, each stored as eight bytes and four, so
      // nothing beside the field is touched.
      auto put = [](uint8_t* at, __m128 v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_castps_si128(v));
        const int32_t last = _mm_cvtsi128_si32(_mm_shuffle_epi32(_mm_castps_si128(v), _MM_SHUFFLE(2, 2, 2, 2)));
        std::memcpy(at + 8, &last, 4);
      };
      for (; p + 4 <= n; p += 4, from += 48, to += 4 * toStride) {
        const __m128 x = _mm_castsi128_ps(load4<Big>(from));       // a0 a1 a2 b0
        const __m128 y = _mm_castsi128_ps(load4<Big>(from + 16));  // b1 b2 c0 c1
        const __m128 z = _mm_castsi128_ps(load4<Big>(from + 32));  // c2 d0 d1 d2
        const __m128 b = _mm_shuffle_ps(x, y, _MM_SHUFFLE(1, 0, 3, 3));  // b0 b0 b1 b2
        put(to, x);
        put(to + toStride, _mm_shuffle_ps(b, b, _MM_SHUFFLE(3, 3, 2, 0)));
        put(to + 2 * toStride, _mm_shuffle_ps(y, z, _MM_SHUFFLE(0, 0, 3, 2)));
        put(to + 3 * toStride, _mm_shuffle_ps(z, z, _MM_SHUFFLE(3, 3, 2, 1)));
      }
    }
  }
  if constexpr (Arity == 1) {
    if (toStride == 4) {
      for (; p + 4 <= n; p += 4, to += 16, from += 4 * fromStride) {
        uint32_t x[4];
        for (int k = 0; k < 4; ++k) std::memcpy(&x[k], from + k * fromStride, 4);
        store4(to, load4<Big>(reinterpret_cast<const uint8_t*>(x)));
      }
    }
  }
#endif
  for (; p < n; ++p, to += toStride, from += fromStride)
    for (int c = 0; c < values; ++c) {
      const uint32_t v = load32<Big>(from + 4 * c);
      std::memcpy(to + 4 * c, &v, 4);
    }
}

template <bool Big>
void move32(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity) {
  if (arity == 1) move32<Big, 1>(to, toStride, from, fromStride, n, arity);
  else if (arity == 3) move32<Big, 3>(to, toStride, from, fromStride, n, arity);
  else move32<Big, 0>(to, toStride, from, fromStride, n, arity);
}

void move32(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity,
            bool bigEndian) {
  if (bigEndian) move32<true>(to, toStride, from, fromStride, n, arity);
  else move32<false>(to, toStride, from, fromStride, n, arity);
}

// 32-bit floats, `stride` bytes apart, as ints the way toInt32 makes them: NaN 0, saturating.
template <bool Big>
void floatsToInts(int32_t* to, const uint8_t* from, std::size_t stride, int n) {
  int p = 0;
#if defined(__SSE2__)
  const __m128 top = _mm_set1_ps(2147483648.0f);
  const __m128i largest = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
  for (; p + 4 <= n; p += 4, from += 4 * stride) {
    uint32_t x[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&x[k], from + k * stride, 4);
    const __m128 f = _mm_castsi128_ps(load4<Big>(reinterpret_cast<const uint8_t*>(x)));
    // Truncation gives INT32_MIN beyond the range and for NaN; from 2^31 up the answer is the largest.
    const __m128i over = _mm_castps_si128(_mm_cmpge_ps(f, top));
    __m128i v = _mm_or_si128(_mm_andnot_si128(over, _mm_cvttps_epi32(f)), _mm_and_si128(over, largest));
    v = _mm_andnot_si128(_mm_castps_si128(_mm_cmpunord_ps(f, f)), v);
    store4(reinterpret_cast<uint8_t*>(to + p), v);
  }
#endif
  for (; p < n; ++p, from += stride) {
    const uint32_t u = load32<Big>(from);
    float f;
    std::memcpy(&f, &u, 4);
    to[p] = toInt32(double(f));
  }
}

// The record bytes converted at once: well inside a core's first-level data cache.
constexpr std::size_t kNearBytes = std::size_t(1) << 14;

// A column's values as bytes, for move32.
template <class T>
uint8_t* bytesOf(T* p) {
  return reinterpret_cast<uint8_t*>(p);
}
template <class T>
const uint8_t* bytesOf(const T* p) {
  return reinterpret_cast<const uint8_t*>(p);
}

}  // namespace

void bigDoublesToFloats(float* to, const uint8_t* from, std::size_t values) {
  std::size_t v = 0;
#if defined(__SSE2__)
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d largest = _mm_set1_pd(double(std::numeric_limits<float>::max()));
  const __m128d infinity = _mm_set1_pd(std::numeric_limits<double>::infinity());
  // Beyond the float range a value becomes infinite (the conversion alone would round the nearest
  // ones down to the largest float), keeping its sign; NaN passes as the plain conversion takes it.
  auto narrow = [&](const uint8_t* p) {
    const __m128d d = _mm_castsi128_pd(swap64x2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    const __m128d over = _mm_cmpgt_pd(_mm_andnot_pd(sign, d), largest);
    const __m128d clamped = _mm_or_pd(_mm_andnot_pd(over, d), _mm_and_pd(over, _mm_or_pd(_mm_and_pd(sign, d), infinity)));
    return _mm_cvtpd_ps(clamped);
  };
  for (; v + 4 <= values; v += 4)
    store4(reinterpret_cast<uint8_t*>(to + v), _mm_movelh_ps(narrow(from + 8 * v), narrow(from + 8 * v + 16)));
#endif
  for (; v < values; ++v) to[v] = toFloat(loadBig<double>(from + 8 * v));
}

void bigDoublesToInts(int32_t* to, const uint8_t* from, std::size_t values) {
  std::size_t v = 0;
#if defined(__SSE2__)
  const __m128d top = _mm_set1_pd(2147483647.0);
  const __m128i largest = _mm_set1_epi32(std::numeric_limits<int32_t>::max());
  // Truncation gives INT32_MIN beyond the range and for NaN: the top end saturates, NaN is 0.
  auto narrow = [&](const uint8_t* p) {
    const __m128d d = _mm_castsi128_pd(swap64x2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    const __m128i over = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpge_pd(d, top)), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i nan = _mm_shuffle_epi32(_mm_castpd_si128(_mm_cmpunord_pd(d, d)), _MM_SHUFFLE(3, 3, 2, 0));
    const __m128i i = _mm_or_si128(_mm_andnot_si128(over, _mm_cvttpd_epi32(d)), _mm_and_si128(over, largest));
    return _mm_andnot_si128(nan, i);
  };
  for (; v + 4 <= values; v += 4)
    store4(reinterpret_cast<uint8_t*>(to + v), _mm_unpacklo_epi64(narrow(from + 8 * v), narrow(from + 8 * v + 16)));
#endif
  for (; v < values; ++v) to[v] = toInt32(loadBig<double>(from + 8 * v));
}

bool anyBig32AtLeast(const uint8_t* from, std::size_t values, uint32_t bound) {
  if (bound == 0) return values > 0;
  std::size_t v = 0;
#if defined(__SSE2__)
  // Unsigned order as the signed order of the values with their top bit turned over.
  const __m128i top = _mm_set1_epi32(int32_t(0x80000000u));
  const __m128i below = _mm_xor_si128(_mm_set1_epi32(int32_t(bound - 1)), top);
  __m128i over = _mm_setzero_si128();
  for (; v + 4 <= values; v += 4)
    over = _mm_or_si128(over, _mm_cmpgt_epi32(_mm_xor_si128(load4<true>(from + 4 * v), top), below));
  if (_mm_movemask_epi8(over) != 0) return true;
#endif
  for (; v < values; ++v)
    if (loadBig<uint32_t>(from + 4 * v) >= bound) return true;
  return false;
}

bool convertedBlocks(Source& in, int count, std::size_t particleBytes, int batch, const ParticleBlocks& convert,
                     int& read) {
  int blocks = 0;
  if (!in.convertBlocks(uint64_t(count) * particleBytes, std::size_t(batch) * particleBytes,
                        [&](const uint8_t* bytes, int k) {
                          const int done = k * batch;
                          convert(bytes, done, std::min(batch, count - done));
                        },
                        blocks))
    return false;
  read = int(std::min<int64_t>(int64_t(blocks) * batch, count));
  return true;
}

bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error, const BlockHook& onBlock, int hookAttributes) {
  if (!in.canDeliver(uint64_t(count) * uint64_t(recordSize))) {
    error = "the particle count " + std::to_string(count) + " exceeds the data in the file";
    return false;
  }
  std::vector<Attribute> attributes;
  int covered = 0;
  for (const Field& f : fields) {
    attributes.push_back(set.attribute(f.attribute));
    covered += attributes.back().valid();
  }
  // Fields write every value of the particles they add when they cover every attribute: then
  // the set need not zero them first.
  auto add = [&set, unset = covered + hookAttributes == set.attributeCount()](int n) {
    return unset ? addUnsetParticles(set, n) : set.addParticles(n);
  };
  // Where the source knows its length the particles' bytes were found present, so the set takes
  // its memory at once; otherwise it grows a block at a time as the bytes arrive.
  const int base = set.particleCount();
  const bool sized = in.remaining().has_value();
  if (sized && add(count) < 0) {
    error = "out of memory";
    return false;
  }
  const int batch = batchOf(std::size_t(recordSize));
  auto near = [&](const uint8_t* block, int first, int n) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const Attribute& a = attributes[k];
      if (!a.valid()) continue;
      const int size = scalarSize(f.type);
      const bool floating = isFloat(f.type);
      const uint8_t* src = block + f.offset;
      if (a.type == AttributeType::Int && f.type == Scalar::I32) {
        move32(bytesOf(set.ints(a, first)), 4, src, std::size_t(recordSize), n, 1, bigEndian);
      } else if (a.type == AttributeType::Int && f.type == Scalar::F32) {
        if (bigEndian) floatsToInts<true>(set.ints(a, first), src, std::size_t(recordSize), n);
        else floatsToInts<false>(set.ints(a, first), src, std::size_t(recordSize), n);
      } else if (a.type == AttributeType::Int) {
        int32_t* dst = set.ints(a, first);
        for (int p = 0; p < n; ++p, src += recordSize)
          dst[p] = floating ? toInt32(loadFloat(src, f.type, bigEndian)) : toInt32(loadInt(src, f.type, bigEndian));
      } else if (f.type == Scalar::F32) {
        move32(bytesOf(set.floats(a, first)), 4 * std::size_t(a.count), src, std::size_t(recordSize), n, a.count,
               bigEndian);
      } else {
        float* dst = set.floats(a, first);
        for (int p = 0; p < n; ++p, src += recordSize)
          for (int c = 0; c < a.count; ++c) {
            const uint8_t* v = src + c * size;
            dst[std::size_t(p) * a.count + c] =
                floating ? toFloat(loadFloat(v, f.type, bigEndian)) : float(loadInt(v, f.type, bigEndian));
          }
      }
    }
    if (onBlock) onBlock(block, first, n);
  };
  // Every field takes its values from a few records at a time, which stay in the core's nearest
  // cache meanwhile: field after field over a whole block would fetch each of its lines once per
  // field. A multiple of four keeps the vector paths whole.
  const int step = std::max(4, int(kNearBytes / std::max<std::size_t>(std::size_t(recordSize), 1)) & ~3);
  auto convert = [&](const uint8_t* block, int first, int n) {
    for (int s = 0; s < n; s += step) near(block + std::size_t(s) * recordSize, first + s, std::min(step, n - s));
  };
  auto ended = [&](int done) {
    error = truncated(in, "after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
    return false;
  };
  int read = 0;
  if (sized && convertedBlocks(
                   in, count, std::size_t(recordSize), batch,
                   [&](const uint8_t* block, int done, int n) { convert(block, base + done, n); }, read))
    return read == count || ended(read);
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    const uint8_t* block = in.take(std::size_t(n) * recordSize);
    if (!block) return ended(done);
    if (!sized && add(n) < 0) {
      error = "out of memory";
      return false;
    }
    convert(block, base + done, n);
    done += n;
  }
  return true;
}

bool writeRecords(BlockWriter& out, const ParticleSet& set, int recordSize, const std::vector<Field>& fields,
                  bool bigEndian, const WriteHook& onBlock) {
  std::vector<Attribute> attributes;
  for (const Field& f : fields) attributes.push_back(set.attribute(f.attribute));
  const int batch = batchOf(std::size_t(recordSize));
  std::vector<uint8_t> block;
  const int count = set.particleCount();
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    // The writers' fields tile the record, so every byte of the block is written below.
    block.resize(std::size_t(n) * recordSize);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const Attribute& a = attributes[k];
      uint8_t* dst = block.data() + f.offset;
      if (!a.valid()) {
        const float constant = f.attribute == -1 ? 1.0f : 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &constant, 4);
        if (bigEndian) bits = swap(bits);
        for (int p = 0; p < n; ++p, dst += recordSize)
          for (int c = 0; c < f.arity; ++c) std::memcpy(dst + c * 4, &bits, 4);
      } else if (a.type == AttributeType::Int) {
        move32(dst, std::size_t(recordSize), bytesOf(set.ints(a, done)), 4, n, 1, bigEndian);
      } else {
        move32(dst, std::size_t(recordSize), bytesOf(set.floats(a, done)), 4 * std::size_t(a.count), n, a.count,
               bigEndian);
      }
    }
    if (onBlock) onBlock(block.data(), done, n);
    out.bytes(block.data(), block.size());
    done += n;
  }
  return out.flush();
}

}  // namespace particleio::detail

namespace particleio::detail {

bool readColumn(Source& in, ParticleSet& set, const Attribute& a, int count, bool bigEndian, std::string& error,
                const std::string& what) {
  const std::size_t stride = 4 * std::size_t(a.count);
  if (!in.canDeliver(uint64_t(count) * stride)) {
    error = what + " exceeds the data in the file";
    return false;
  }
  // Only the particles this column adds are unset: they are written below.
  auto grow = [&set](int n) { return set.attributeCount() == 1 ? addUnsetParticles(set, n) : set.addParticles(n); };
  if (in.remaining() && set.particleCount() < count && grow(count - set.particleCount()) < 0) {
    error = "out of memory";
    return false;
  }
  const int batch = batchOf(stride);
  auto ended = [&](int done) {
    error = truncated(in, what + " after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
    return false;
  };
  int read = 0;
  if (in.remaining() && convertedBlocks(
                            in, count, stride, batch,
                            [&](const uint8_t* block, int done, int n) {
                              uint8_t* dst = a.type == AttributeType::Int ? bytesOf(set.ints(a, done))
                                                                          : bytesOf(set.floats(a, done));
                              move32(dst, 4, block, 4, n * a.count, 1, bigEndian);
                            },
                            read))
    return read == count || ended(read);
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    if (set.particleCount() < done + n && grow(done + n - set.particleCount()) < 0) {
      error = "out of memory";
      return false;
    }
    uint8_t* dst = a.type == AttributeType::Int ? bytesOf(set.ints(a, done)) : bytesOf(set.floats(a, done));
    // Values in our byte order go straight to the column. Others are turned around on their way
    // from the source's buffer, while it is in the cache: the kernel's large copies bypass it, so
    // turning them around in the column would pass through memory twice.
    const uint8_t* src = bigEndian ? in.take(std::size_t(n) * stride) : (in.read(dst, std::size_t(n) * stride) ? dst : nullptr);
    if (!src) return ended(done);
    if (bigEndian) move32(dst, 4, src, 4, n * a.count, 1, true);
    done += n;
  }
  return true;
}

}  // namespace particleio::detail
