// ptc, the renderer's point cloud ("ptf" is another name of it): little-endian.
//
//   header   "pptc", i32 version (0 written, up to 2 read), f64 point count, 6 f32 bounding box;
//            version 1 on: 4 f32; version 2: f32 largest radius and 32 f32; 16 f32 world to eye,
//            16 f32 eye to screen, 3 f32 image width, height, depth, i32 channels, i32 floats per
//            point, one line "<type> <name>\n" per channel, then from version 1 on 2 f32
//   point    3 f32 position, u16 phi and u16 z of the normal, f32 radius, the channels' floats
//
// Channel types: float (1), point, vector, normal, color (3), matrix (16, read past). The position,
// the normal ("N") and the radius have fixed places; every other float or vector attribute is a
// channel, and an int attribute too while each value is a float exactly (the "id" channel is read
// back as an int). The normal is stored as two 16-bit numbers: it comes back within about 1e-4
// (1e-2 next to the poles, where z moves the direction most).
#include <cmath>
#include <numbers>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats.h"

namespace particleio::detail {

namespace {

constexpr char kMagic[4] = {'p', 'p', 't', 'c'};
constexpr int kMaxChannels = 4096;
constexpr int kMaxLine = 1024;
constexpr float kEyeToScreen[16] = {1.8f, 0, 0, 0, 0, 2.41f, 0, 0, 0, 0, 1, 1, 0, 0, -0.1f, 0};
// Ints beyond this lose digits as floats.
constexpr int32_t kExactInt = 1 << 24;

// The terms of a stored normal for every value of its two numbers, worked out once: decoding is then
// two lookups and two products, the same bits as working them out per point.
struct NormalTable {
  struct Turn {
    double sin, cos;
  };
  struct Height {
    double r;
    float z;
  };
  std::vector<Turn> turns;
  std::vector<Height> heights;
  NormalTable() : turns(65536), heights(65536) {
    for (int v = 0; v < 65536; ++v) {
      const double angle = 2.0 * std::numbers::pi * (v / 65535.0 - 0.5);
      turns[v] = {std::sin(angle), std::cos(angle)};
      const double nz = 2.0 * (v / 65535.0) - 1.0;
      heights[v] = {std::sqrt(std::max(0.0, 1.0 - nz * nz)), float(nz)};
    }
  }
};

const NormalTable& normalTable() {
  static const NormalTable table;
  return table;
}

void decodeNormal(uint16_t phi, uint16_t z, float* n) {
  if (phi == 65535 && z == 65535) {
    n[0] = n[1] = n[2] = 0.0f;
    return;
  }
  const NormalTable& t = normalTable();
  const double r = t.heights[z].r;
  n[0] = float(r * t.turns[phi].sin);
  n[1] = float(r * t.turns[phi].cos);
  n[2] = t.heights[z].z;
}

void encodeNormal(const float* n, uint16_t& phi, uint16_t& z) {
  const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
  if (!(length > 0.0) || !std::isfinite(length)) {
    phi = z = 65535;
    return;
  }
  const double p = std::floor((std::atan2(double(n[0]), double(n[1])) / (2.0 * std::numbers::pi) + 0.5) * 65535.0 + 0.5);
  const double q = std::floor((n[2] / length + 1.0) / 2.0 * 65535.0 + 0.5);
  phi = uint16_t(std::clamp(p, 0.0, 65535.0));
  z = uint16_t(std::clamp(q, 0.0, 65535.0));
  if (phi == 65535 && z == 65535) phi = 0;  // that pair is the zero normal
}

// The bounds of the points as a loop over them meets them: a coordinate replaces a bound only when
// strictly beyond it, so NaN never does and of +0 and -0 the first met stays. Four points a step, each
// lane of the three vectors on one coordinate; a bound that ends at zero is then looked up again, as
// the lanes may have met another zero first.
void boundingBox(std::span<const float> xyz, float box[6]) {
  float* lo = box;
  float* hi = box + 3;
  for (int c = 0; c < 3; ++c) {
    lo[c] = std::numeric_limits<float>::max();
    hi[c] = -std::numeric_limits<float>::max();
  }
  const std::size_t count = xyz.size() / 3;
  std::size_t p = 0;
  auto meet = [&](int c, float v) {
    lo[c] = std::min(lo[c], v);
    hi[c] = std::max(hi[c], v);
  };
#if defined(__SSE2__)
  if (count >= 4) {
    __m128 low[3], high[3];
    for (int k = 0; k < 3; ++k) {
      low[k] = _mm_set1_ps(lo[0]);
      high[k] = _mm_set1_ps(hi[0]);
    }
    for (; p + 4 <= count; p += 4)
      for (int k = 0; k < 3; ++k) {
        const __m128 v = _mm_loadu_ps(xyz.data() + 3 * p + 4 * k);
        low[k] = _mm_min_ps(v, low[k]);  // v < low ? v : low
        high[k] = _mm_max_ps(v, high[k]);
      }
    float l[12], h[12];
    for (int k = 0; k < 3; ++k) {
      _mm_storeu_ps(l + 4 * k, low[k]);
      _mm_storeu_ps(h + 4 * k, high[k]);
    }
    // Lane i of the twelve holds coordinate i % 3.
    for (int i = 0; i < 12; ++i) {
      lo[i % 3] = std::min(lo[i % 3], l[i]);
      hi[i % 3] = std::max(hi[i % 3], h[i]);
    }
  }
#endif
  for (; p < count; ++p)
    for (int c = 0; c < 3; ++c) meet(c, xyz[3 * p + c]);
  for (int c = 0; c < 3; ++c)
    for (float* bound : {lo + c, hi + c})
      if (*bound == 0.0f)
        for (std::size_t q = 0; q < count; ++q)
          if (xyz[3 * q + c] == 0.0f) {
            *bound = xyz[3 * q + c];
            break;
          }
}

struct Channel {
  std::string type;
  std::string name;
  int floats;
};

int floatsOf(const std::string& type) {
  if (type == "float") return 1;
  if (type == "point" || type == "vector" || type == "normal" || type == "color") return 3;
  if (type == "matrix") return 16;
  return 0;
}

}  // namespace

bool readPtc(Source& in, ReadResult& out, ParseState& state) {
  char magic[4];
  if (!in.read(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) {
    out.error = "not a ptc file (bad magic number)";
    return false;
  }
  int32_t version;
  double points;
  if (!readLittle(in, version) || !readLittle(in, points)) {
    out.error = truncated(in, "ptc header");
    return false;
  }
  if (version < 0 || version > 2) {
    out.error = "unsupported ptc version " + std::to_string(version);
    return false;
  }
  if (!(points >= 0.0 && points <= double(std::numeric_limits<int32_t>::max())) || points != std::floor(points)) {
    out.error = "ptc point count is not a whole number of 0 or more";
    return false;
  }
  const int count = int(points);
  // Box, then the fields of later versions, the two matrices and the image size.
  const int skipped = 6 + (version >= 1 ? 4 : 0) + (version >= 2 ? 33 : 0) + 32 + 3;
  int32_t channelCount, dataSize;
  if (!in.skip(uint64_t(skipped) * 4) || !readLittle(in, channelCount) || !readLittle(in, dataSize)) {
    out.error = truncated(in, "ptc header");
    return false;
  }
  if (channelCount < 0 || channelCount > kMaxChannels) {
    out.error = "ptc channel count " + std::to_string(channelCount) + " is invalid";
    return false;
  }
  std::vector<Channel> channels;
  int64_t floats = 0;
  for (int c = 0; c < channelCount; ++c) {
    std::string line;
    for (char ch;;) {
      if (!in.read(&ch, 1)) {
        out.error = truncated(in, "ptc channel " + std::to_string(c));
        return false;
      }
      if (ch == '\n') break;
      if (line.size() == kMaxLine) {
        out.error = "ptc channel " + std::to_string(c) + " has a line longer than " + std::to_string(kMaxLine);
        return false;
      }
      line += ch;
    }
    const std::size_t space = line.find(' ');
    Channel ch{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1), 0};
    ch.floats = floatsOf(ch.type);
    if (ch.floats == 0 || ch.name.empty()) {
      out.error = "ptc channel " + std::to_string(c) + " is not \"<type> <name>\" of a known type";
      return false;
    }
    floats += ch.floats;
    channels.push_back(ch);
  }
  if (floats != dataSize) {
    out.error = "ptc data size " + std::to_string(dataSize) + " is not the channels' " + std::to_string(floats) + " floats";
    return false;
  }
  if (version >= 1 && !in.skip(8)) {
    out.error = truncated(in, "ptc header");
    return false;
  }
  const Attribute position = addFileAttribute(out.set, "position", AttributeType::Vector, out.error, true);
  const Attribute normal = addFileAttribute(out.set, "N", AttributeType::Vector, out.error, true);
  const Attribute radius = addFileAttribute(out.set, "radius", AttributeType::Float, out.error, true);
  std::vector<Field> fields = {{position.index, Scalar::F32, 3, 0}, {radius.index, Scalar::F32, 1, 16}};
  int offset = 20;
  for (const Channel& ch : channels) {
    Field f{-1, Scalar::F32, ch.floats, offset};
    offset += 4 * ch.floats;
    if (ch.floats == 16) {
      fields.push_back(f);
      continue;
    }
    // A name already taken gets a number: "radius1", "radius2", ...
    std::string name = ch.name;
    for (int n = 1; out.set.attribute(name).valid(); ++n) name = ch.name + std::to_string(n);
    const AttributeType kind = ch.floats == 3 ? AttributeType::Vector
                               : name == "id"  ? AttributeType::Int
                                               : AttributeType::Float;
    const Attribute a = addFileAttribute(out.set, name, kind, out.error, true);
    if (!a.valid()) return false;
    f.attribute = a.index;
    fields.push_back(f);
  }
  out.particleCount = count;
  if (state.headersOnly) return true;
  const int recordSize = offset;
  const BlockHook normals = [&](const uint8_t* records, int first, int n) {
    float* dst = out.set.floats(normal, first);
    // Points without a normal, as most files' are, zero the block's normals in one sweep.
    uint32_t all = 0xFFFFFFFFu;
    for (int p = 0; p < n; ++p) all &= loadLittle<uint32_t>(records + std::size_t(p) * recordSize + 12);
    if (all == 0xFFFFFFFFu) {
      std::memset(dst, 0, 3 * sizeof(float) * std::size_t(n));
      return;
    }
    for (int p = 0; p < n; ++p) {
      const uint8_t* r = records + std::size_t(p) * recordSize;
      float* normal = dst + 3 * std::size_t(p);
      if (loadLittle<uint32_t>(r + 12) == 0xFFFFFFFFu) std::memset(normal, 0, 3 * sizeof(float));  // no normal
      else decodeNormal(loadLittle<uint16_t>(r + 12), loadLittle<uint16_t>(r + 14), normal);
    }
  };
  // The hook writes every normal.
  if (!readRecords(in, out.set, count, recordSize, fields, false, out.error, normals, 1)) return false;
  state.complete = true;
  return true;
}

bool writePtc(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut) {
  const Attribute position = attributeOf(set, "position", AttributeType::Vector);
  Attribute normal = attributeOf(set, "N", AttributeType::Vector);
  if (!normal.valid()) normal = attributeOf(set, "normal", AttributeType::Vector);
  const Attribute radius = attributeOf(set, "radius", AttributeType::Float);
  const int count = set.particleCount();
  std::vector<Field> fields = {{position.valid() ? position.index : -2, Scalar::F32, 3, 0},
                               {radius.valid() ? radius.index : -1, Scalar::F32, 1, 16}};
  std::vector<Attribute> ints;  // written as floats
  std::vector<int> intOffsets;
  std::string lines;
  int offset = 20, channels = 0;
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    if (a.index == position.index || a.index == normal.index || a.index == radius.index) continue;
    bool fits = a.name.find('\n') == std::string::npos && a.name.size() < std::size_t(kMaxLine) - 8;
    if (fits && a.type == AttributeType::Int) {
      // Every value looked at, without a branch: the loop runs on vectors.
      uint32_t beyond = 0;
      for (int32_t v : set.intColumn(a)) beyond |= uint32_t(v) + uint32_t(kExactInt) > 2 * uint32_t(kExactInt);
      fits = beyond == 0;
    }
    if (!fits) {
      leftOut.push_back(a.name);
      continue;
    }
    lines += (a.type == AttributeType::Vector ? (a.name == "color" ? "color " : "vector ") : "float ") + a.name + "\n";
    if (a.type == AttributeType::Int) {
      ints.push_back(a);
      intOffsets.push_back(offset);
    } else {
      fields.push_back({a.index, Scalar::F32, a.count, offset});
    }
    offset += 4 * a.count;
    ++channels;
  }
  float box[6];
  boundingBox(position.valid() ? set.floatColumn(position) : std::span<const float>(), box);
  if (!position.valid() && count > 0)
    for (int c = 0; c < 6; ++c) box[c] = 0.0f;
  BlockWriter out(sink);
  out.bytes(kMagic, 4);
  out.little<int32_t>(0);
  out.little<double>(double(count));
  for (float v : box) out.little<float>(v);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.little<float>(r == c ? 1.0f : 0.0f);
  for (float v : kEyeToScreen) out.little<float>(v);
  for (float v : {640.0f, 480.0f, 300.0f}) out.little<float>(v);
  out.little<int32_t>(channels);
  out.little<int32_t>((offset - 20) / 4);
  out.text(lines);
  const int recordSize = offset;
  // Field after field over the block, each a plain loop.
  const WriteHook hook = [&](uint8_t* records, int first, int n) {
    for (int p = 0; p < n; ++p) {
      uint16_t angles[2] = {65535, 65535};
      if (normal.valid()) encodeNormal(set.floats(normal, first + p), angles[0], angles[1]);
      std::memcpy(records + std::size_t(p) * recordSize + 12, angles, 4);
    }
    for (std::size_t k = 0; k < ints.size(); ++k) {
      const int32_t* from = set.ints(ints[k], first);
      uint8_t* to = records + intOffsets[k];
      for (int p = 0; p < n; ++p) {
        const float v = float(from[p]);
        std::memcpy(to + std::size_t(p) * recordSize, &v, 4);
      }
    }
  };
  if (!writeRecords(out, set, recordSize, fields, false, hook)) {
    error = sink.error();
    return false;
  }
  if (!out.flush()) {
    error = sink.error();
    return false;
  }
  return true;
}

}  // namespace particleio::detail
