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

Attribute addFileAttribute(ParticleSet& set, const std::string& name, AttributeType type, std::string& error) {
  if (set.attribute(name).valid()) {
    error = "duplicate attribute \"" + name + "\"";
    return {};
  }
  Attribute a = set.addAttribute(name, type);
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

// The 32-bit values of `arity` side by side in every record, `stride` bytes apart, into a column of
// T (float or int32_t), turned from the file's byte order. A fixed arity lets the compiler unroll.
template <class T, bool Big, int Arity>
void gather32(T* dst, const uint8_t* src, int n, std::size_t stride) {
  for (int p = 0; p < n; ++p, src += stride, dst += Arity)
    for (int c = 0; c < Arity; ++c) {
      uint32_t v;
      std::memcpy(&v, src + 4 * c, 4);
      if constexpr (Big) v = swap(v);
      std::memcpy(dst + c, &v, 4);
    }
}

template <class T, bool Big>
void gather32(T* dst, const uint8_t* src, int n, std::size_t stride, int arity) {
  if (arity == 1) return gather32<T, Big, 1>(dst, src, n, stride);
  if (arity == 3) return gather32<T, Big, 3>(dst, src, n, stride);
  for (int p = 0; p < n; ++p, src += stride, dst += arity) gather32<T, Big, 1>(dst, src, arity, 4);
}

template <class T>
void gather32(T* dst, const uint8_t* src, int n, std::size_t stride, int arity, bool bigEndian) {
  if (bigEndian) gather32<T, true>(dst, src, n, stride, arity);
  else gather32<T, false>(dst, src, n, stride, arity);
}

// The reverse: a column's values into the records, in the file's byte order.
template <class T, bool Big, int Arity>
void scatter32(uint8_t* dst, const T* src, int n, std::size_t stride) {
  for (int p = 0; p < n; ++p, dst += stride, src += Arity)
    for (int c = 0; c < Arity; ++c) {
      uint32_t v;
      std::memcpy(&v, src + c, 4);
      if constexpr (Big) v = swap(v);
      std::memcpy(dst + 4 * c, &v, 4);
    }
}

template <class T, bool Big>
void scatter32(uint8_t* dst, const T* src, int n, std::size_t stride, int arity) {
  if (arity == 1) return scatter32<T, Big, 1>(dst, src, n, stride);
  if (arity == 3) return scatter32<T, Big, 3>(dst, src, n, stride);
  for (int p = 0; p < n; ++p, dst += stride, src += arity) scatter32<T, Big, 1>(dst, src, arity, 4);
}

template <class T>
void scatter32(uint8_t* dst, const T* src, int n, std::size_t stride, int arity, bool bigEndian) {
  if (bigEndian) scatter32<T, true>(dst, src, n, stride, arity);
  else scatter32<T, false>(dst, src, n, stride, arity);
}

}  // namespace

bool readRecords(Source& in, ParticleSet& set, int count, int recordSize, const std::vector<Field>& fields,
                 bool bigEndian, std::string& error) {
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
        gather32(set.ints(a, first), src, n, std::size_t(recordSize), 1, bigEndian);
      } else if (a.type == AttributeType::Int) {
        int32_t* dst = set.ints(a, first);
        for (int p = 0; p < n; ++p, src += recordSize)
          dst[p] = floating ? toInt32(loadFloat(src, f.type, bigEndian)) : toInt32(loadInt(src, f.type, bigEndian));
      } else if (f.type == Scalar::F32) {
        gather32(set.floats(a, first), src, n, std::size_t(recordSize), a.count, bigEndian);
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
    done += n;
  }
  return true;
}

bool writeRecords(BlockWriter& out, const ParticleSet& set, int recordSize, const std::vector<Field>& fields,
                  bool bigEndian) {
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
        scatter32(dst, set.ints(a, done), n, std::size_t(recordSize), 1, bigEndian);
      } else {
        scatter32(dst, set.floats(a, done), n, std::size_t(recordSize), a.count, bigEndian);
      }
    }
    out.bytes(block.data(), block.size());
    done += n;
  }
  return out.flush();
}

}  // namespace particleio::detail
