#include <cmath>
#include <cstring>

#include "formats.h"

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

// n groups of `arity` 32-bit values, `fromStride` bytes apart at `from`, to groups `toStride` bytes
// apart at `to`, turned around for a big-endian file: records to a column on reading and back on
// writing. A fixed arity lets the compiler unroll.
template <bool Big, int Arity>
void move32(uint8_t* to, std::size_t toStride, const uint8_t* from, std::size_t fromStride, int n, int arity) {
  const int values = Arity > 0 ? Arity : arity;
  for (int p = 0; p < n; ++p, to += toStride, from += fromStride)
    for (int c = 0; c < values; ++c) {
      uint32_t v;
      std::memcpy(&v, from + 4 * c, 4);
      if constexpr (Big) v = swap(v);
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

bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error, const BlockHook& onBlock) {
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
  auto add = [&set, unset = covered == set.attributeCount()](int n) {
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
  std::vector<uint8_t> block;
  int done = 0;
  while (done < count) {
    const int n = std::min(batch, count - done);
    block.resize(std::size_t(n) * recordSize);
    if (!in.read(block.data(), block.size())) {
      error = truncated(in, "after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
      return false;
    }
    const int first = base + done;
    if (!sized && add(n) < 0) {
      error = "out of memory";
      return false;
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const Attribute& a = attributes[k];
      if (!a.valid()) continue;
      const int size = scalarSize(f.type);
      const bool floating = isFloat(f.type);
      const uint8_t* src = block.data() + f.offset;
      if (a.type == AttributeType::Int && f.type == Scalar::I32) {
        move32(bytesOf(set.ints(a, first)), 4, src, std::size_t(recordSize), n, 1, bigEndian);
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
    if (onBlock) onBlock(block.data(), first, n);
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
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    if (set.particleCount() < done + n && grow(done + n - set.particleCount()) < 0) {
      error = "out of memory";
      return false;
    }
    uint8_t* dst = a.type == AttributeType::Int ? bytesOf(set.ints(a, done)) : bytesOf(set.floats(a, done));
    if (!in.read(dst, std::size_t(n) * stride)) {
      error = truncated(in, what + " after " + std::to_string(done) + " of " + std::to_string(count) + " particles");
      return false;
    }
    if (bigEndian) move32(dst, 4, dst, 4, n * a.count, 1, true);
    done += n;
  }
  return true;
}

}  // namespace particleio::detail
