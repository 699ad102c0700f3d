// pdc, the particle disk cache: a big-endian header, then each attribute whole, one after another.
//
//   magic      "PDC "
//   i32        version 1, byte order 1 (big-endian), two reserved words 0
//   i32        particle count, attribute count
//   attribute  i32 name length, the name's chars, i32 type, then by type:
//              0 int: one i32 | 1 int array: count i32 | 2 double: one f64 | 3 double array: count f64 |
//              4 vector: three f64 | 5 vector array: count x three f64
//
// Arrays become attributes (doubles become floats); single values belong to no particle and are read
// past. The id is "particleId", a double array (an int array is read too); every other name is kept.
#include "formats.h"

namespace particleio::detail {

namespace {

constexpr char kMagic[4] = {'P', 'D', 'C', ' '};
constexpr int32_t kInt = 0, kIntArray = 1, kDouble = 2, kDoubleArray = 3, kVector = 4, kVectorArray = 5;
constexpr int kMaxName = 65535;

// Big-endian values of a file array turned into a column, whole blocks at a time.
template <class From, class To, class Convert>
void convertBig(To* dst, const uint8_t* src, std::size_t values, Convert convert) {
  for (std::size_t v = 0; v < values; ++v) dst[v] = convert(loadBig<From>(src + v * sizeof(From)));
}

// Values of one array attribute, read a block at a time; particles are added to the set as the
// first array's data arrives.
bool readArray(Source& in, ParticleSet& set, const Attribute& a, int32_t type, int count, std::string& error) {
  const int perParticle = type == kVectorArray ? 3 : 1;
  const int valueSize = type == kIntArray ? 4 : 8;
  const int batch = batchOf(std::size_t(perParticle) * valueSize);
  // The first array adds the particles; as the set's only attribute then, it is written whole, so
  // the set need not zero it first.
  auto add = [&set](int n) { return set.attributeCount() == 1 ? addUnsetParticles(set, n) : set.addParticles(n); };
  // A source that knows its length was found to hold the whole array: the set takes it at once.
  if (in.remaining() && set.particleCount() < count && add(count - set.particleCount()) < 0) {
    error = "out of memory";
    return false;
  }
  auto convert = [&](const uint8_t* src, int done, int n) {
    const std::size_t values = std::size_t(n) * perParticle;
    if (a.type == AttributeType::Int) {
      int32_t* dst = set.ints(a, done);
      if (type == kIntArray) convertBig<int32_t>(dst, src, values, [](int32_t v) { return v; });
      else bigDoublesToInts(dst, src, values);
    } else {
      float* dst = set.floats(a, done);
      if (type == kIntArray) convertBig<int32_t>(dst, src, values, [](int32_t v) { return float(v); });
      else bigDoublesToFloats(dst, src, values);
    }
  };
  auto ended = [&](int done) {
    error = truncated(in, "attribute \"" + a.name + "\" after " + std::to_string(done) + " of " +
                              std::to_string(count) + " particles");
    return false;
  };
  int read = 0;
  if (in.remaining() && convertedBlocks(in, count, std::size_t(perParticle) * valueSize, batch, convert, read))
    return read == count || ended(read);
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    // Converted straight from the source's bytes.
    const uint8_t* src = in.take(std::size_t(n) * perParticle * valueSize);
    if (!src) return ended(done);
    if (set.particleCount() < done + n && add(done + n - set.particleCount()) < 0) {
      error = "out of memory";
      return false;
    }
    convert(src, done, n);
    done += n;
  }
  return true;
}

}  // namespace

bool readPdc(Source& in, ReadResult& out, ParseState& state) {
  char magic[4];
  if (!in.read(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
    out.error = "not a pdc file (bad magic number)";
    return false;
  }
  int32_t version, byteOrder, extra1, extra2, count, attributes;
  if (!readBig(in, version) || !readBig(in, byteOrder) || !readBig(in, extra1) || !readBig(in, extra2) ||
      !readBig(in, count) || !readBig(in, attributes)) {
    out.error = truncated(in, "pdc header");
    return false;
  }
  if (version != 1 || byteOrder != 1) {
    out.error = "unsupported pdc version " + std::to_string(version) + " or byte order " + std::to_string(byteOrder);
    return false;
  }
  if (count < 0 || attributes < 0) {
    out.error = "negative count in the pdc header";
    return false;
  }
  out.particleCount = count;
  for (int k = 0; k < attributes; ++k) {
    int32_t length, type;
    if (!readBig(in, length)) {
      out.error = truncated(in, "pdc attribute " + std::to_string(k));
      return false;
    }
    if (length < 1 || length > kMaxName || !in.canDeliver(uint64_t(length))) {
      out.error = "pdc attribute name length " + std::to_string(length) + " is invalid or exceeds the data in the file";
      return false;
    }
    std::string name(std::size_t(length), '\0');
    if (!in.read(name.data(), name.size()) || !readBig(in, type)) {
      out.error = truncated(in, "pdc attribute " + std::to_string(k));
      return false;
    }
    if (type < kInt || type > kVectorArray) {
      out.error = "pdc attribute \"" + name + "\" has unknown type " + std::to_string(type);
      return false;
    }
    if (type == kInt || type == kDouble || type == kVector) {
      if (!in.skip(type == kInt ? 4 : type == kDouble ? 8 : 24)) {
        out.error = truncated(in, "pdc attribute \"" + name + "\"");
        return false;
      }
      continue;
    }
    const uint64_t bytes = uint64_t(count) * (type == kVectorArray ? 24 : type == kIntArray ? 4 : 8);
    if (!in.canDeliver(bytes)) {
      out.error = "pdc attribute \"" + name + "\" exceeds the data in the file";
      return false;
    }
    if (name == "particleId" && type == kVectorArray) {  // no id has three parts: read past
      if (!in.skip(bytes)) {
        out.error = truncated(in, "pdc attribute \"" + name + "\"");
        return false;
      }
      continue;
    }
    const bool isId = name == "particleId";
    const AttributeType kind = isId || type == kIntArray ? AttributeType::Int
                               : type == kVectorArray    ? AttributeType::Vector
                                                         : AttributeType::Float;
    // readArray writes every value of the column: zeroing it first would be a second pass.
    const Attribute a = addFileAttribute(out.set, isId ? "id" : name, kind, out.error, !state.headersOnly);
    if (!a.valid()) return false;
    if (state.headersOnly) {
      if (!in.skip(bytes)) {
        out.error = truncated(in, "pdc attribute \"" + name + "\"");
        return false;
      }
      continue;
    }
    if (!readArray(in, out.set, a, type, count, out.error)) return false;
  }
  if (state.headersOnly) return true;
  // Without any array the particles carry no value, so adding them takes no memory.
  if (out.set.particleCount() < count && out.set.addParticles(count - out.set.particleCount()) < 0) {
    out.error = "out of memory";
    return false;
  }
  state.complete = true;
  return true;
}

bool writePdc(Sink& sink, const ParticleSet& set, std::string& error) {
  std::vector<std::string> names;
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    if (a.name == "particleId") {
      error = "attribute \"particleId\" is the name pdc files give the id";
      return false;
    }
    const std::string name = a.name == "id" && a.type == AttributeType::Int ? "particleId" : a.name;
    if (name.size() > std::size_t(kMaxName)) {
      error = "attribute name \"" + a.name.substr(0, 32) + "...\" is too long";
      return false;
    }
    for (const std::string& n : names)
      if (n == name) {
        error = "two attributes become the pdc attribute \"" + name + "\"";
        return false;
      }
    names.push_back(name);
  }
  BlockWriter out(sink);
  out.bytes(kMagic, 4);
  const int32_t header[] = {1, 1, 0, 0, set.particleCount(), set.attributeCount()};
  for (int32_t v : header) out.big<int32_t>(v);
  std::vector<uint8_t> block;
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    out.big<int32_t>(int32_t(names[k].size()));
    out.text(names[k]);
    const bool asDoubles = a.type != AttributeType::Int || names[k] == "particleId";
    out.big<int32_t>(a.type == AttributeType::Vector ? kVectorArray : asDoubles ? kDoubleArray : kIntArray);
    const int count = set.particleCount();
    const int batch = batchOf(std::size_t(a.count) * (asDoubles ? 8 : 4));
    for (int done = 0; done < count;) {
      const int n = std::min(batch, count - done);
      const std::size_t values = std::size_t(n) * a.count;
      block.resize(values * (asDoubles ? 8 : 4));
      if (a.type == AttributeType::Int && asDoubles) intsToBigDoubles(block.data(), set.ints(a, done), values);
      else if (a.type == AttributeType::Int) intsToBig32(block.data(), set.ints(a, done), values);
      else floatsToBigDoubles(block.data(), set.floats(a, done), values);
      out.bytes(block.data(), block.size());
      done += n;
    }
  }
  if (!out.flush()) {
    error = sink.error();
    return false;
  }
  return true;
}

}  // namespace particleio::detail
