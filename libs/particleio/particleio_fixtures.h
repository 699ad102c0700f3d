// Particle files written byte by byte from the formats' descriptions, for the tests and the fuzz
// seeds. Each holds the same two particles:
//   particle 0: position (1, 2, 3),     velocity (0.5, 0, -1), id 7
//   particle 1: position (-1, 0.25, 8), velocity (0, 2, 0),    id 9
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace particleio_fixtures {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// A name zero-padded to 32 bytes.
inline Bytes name32(const std::string& s) {
  Bytes b = text(s);
  b.resize(32, 0);
  return b;
}

// prt: everything little-endian.
inline Bytes prtHeader(int64_t count = 2) {
  Bytes b = {0xC0, 'P', 'R', 'T', '\r', '\n', 0x1A, '\n'};  // magic
  b = b + Bytes{56, 0, 0, 0};                                // header size
  b = b + name32("Extensible Particle Format");             // signature
  b = b + Bytes{1, 0, 0, 0};                                 // version
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(count) >> (8 * i)));  // count, i64
  b = b + Bytes{4, 0, 0, 0};                                 // reserved
  return b;
}
inline Bytes prtChannels() {
  return Bytes{3, 0, 0, 0} +                                              // channel count
         Bytes{44, 0, 0, 0} +                                             // definition size
         name32("Position") + Bytes{4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0} +  // float32 x3 at 0
         name32("Velocity") + Bytes{4, 0, 0, 0, 3, 0, 0, 0, 12, 0, 0, 0} + // float32 x3 at 12
         name32("ID") + Bytes{1, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0, 0};         // int32 x1 at 24
}
// The 28-byte records, uncompressed.
inline Bytes prtRecords() {
  return Bytes{0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40} +    // 1 2 3
         Bytes{0, 0, 0, 0x3F, 0, 0, 0, 0, 0, 0, 0x80, 0xBF} +           // 0.5 0 -1
         Bytes{7, 0, 0, 0} +                                            // 7
         Bytes{0, 0, 0x80, 0xBF, 0, 0, 0x80, 0x3E, 0, 0, 0, 0x41} +    // -1 0.25 8
         Bytes{0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0} +                 // 0 2 0
         Bytes{9, 0, 0, 0};                                             // 9
}
inline Bytes zlibDeflated(const Bytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  compress2(out.data(), &size, raw.data(), uLong(raw.size()), Z_DEFAULT_COMPRESSION);
  out.resize(size);
  return out;
}
inline Bytes prt() { return prtHeader() + prtChannels() + zlibDeflated(prtRecords()); }

// Bytes as one gzip stream at zlib's default level, as a compressed particle file holds them.
inline Bytes gzipped(const Bytes& raw) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(raw.size())) + 64);
  z.next_in = const_cast<uint8_t*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// prt with other channel types: Position as float16 x3, ID as int64, Color as uint8 x3 (a kind the
// set has no place for: read past), Density as float64. Record: 6 + 8 + 3 + 8 = 25 bytes.
inline Bytes prtMixedTypes() {
  const Bytes channels = Bytes{4, 0, 0, 0, 44, 0, 0, 0} +
                         name32("Position") + Bytes{3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0} +   // float16 x3 at 0
                         name32("ID") + Bytes{2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0} +          // int64 at 6
                         name32("Color") + Bytes{10, 0, 0, 0, 3, 0, 0, 0, 14, 0, 0, 0} +     // uint8 x3 at 14
                         name32("Density") + Bytes{5, 0, 0, 0, 1, 0, 0, 0, 17, 0, 0, 0};     // float64 at 17
  const Bytes records = Bytes{0x00, 0x3C, 0x00, 0x40, 0x00, 0x42} +     // half 1 2 3
                        Bytes{7, 0, 0, 0, 0, 0, 0, 0} +                 // 7
                        Bytes{255, 128, 0} +                            // color, read past
                        Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F} +           // 1.5
                        Bytes{0x00, 0xBC, 0x00, 0x34, 0x00, 0x48} +     // half -1 0.25 8
                        Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} +  // -2
                        Bytes{1, 2, 3} +                                // color
                        Bytes{0, 0, 0, 0, 0, 0, 0, 0xC0};               // -2.0
  return prtHeader() + channels + zlibDeflated(records);
}

// bgeo: everything big-endian.
inline Bytes bgeo() {
  return text("BgeoV") + Bytes{0, 0, 0, 5} +                       // magic, version 5
         Bytes{0, 0, 0, 2, 0, 0, 0, 1} +                            // 2 points, 1 primitive
         Bytes{0, 0, 0, 0, 0, 0, 0, 0} +                            // no groups
         Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +    // 2 point attributes, no others
         Bytes{0, 1, 'v', 0, 3, 0, 0, 0, 5} +                       // "v", size 3, vector
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +                // defaults 0 0 0
         Bytes{0, 2, 'i', 'd', 0, 1, 0, 0, 0, 1, 0, 0, 0, 0} +      // "id", size 1, int, default 0
         Bytes{0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0, 0x3F, 0x80, 0, 0} +  // 1 2 3 w 1
         Bytes{0x3F, 0, 0, 0, 0, 0, 0, 0, 0xBF, 0x80, 0, 0, 0, 0, 0, 7} +             // v 0.5 0 -1, id 7
         Bytes{0xBF, 0x80, 0, 0, 0x3E, 0x80, 0, 0, 0x41, 0, 0, 0, 0x3F, 0x80, 0, 0} +  // -1 0.25 8 w 1
         Bytes{0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9} +                   // v 0 2 0, id 9
         Bytes{0, 0, 0x80, 0, 0, 0, 0, 2, 0, 0, 0, 1} +             // particle primitive, 2 u16 indices
         Bytes{0x00, 0xFF};                                         // beginExtra, endExtra
}

inline Bytes geo() {
  return text(
      "PGEOMETRY V5\n"
      "NPoints 2 NPrims 1\n"
      "NPointGroups 0 NPrimGroups 0\n"
      "NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n"
      "PointAttrib\n"
      "v 3 vector 0 0 0\n"
      "id 1 int 0\n"
      "1 2 3 1 ( 0.5 0 -1 7 )\n"
      "-1 0.25 8 1 ( 0 2 0 9 )\n"
      "Part 2 0 1\n"
      "beginExtra\n"
      "endExtra\n");
}

// geo as other writers lay it out: a colour of three floats, a run of particle primitives, tabs.
inline Bytes geoVariant() {
  return text(
      "PGEOMETRY V5\n"
      "NPoints 2 NPrims 1\n"
      "NPointGroups 0 NPrimGroups 0\n"
      "NPointAttrib 2 NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n"
      "PointAttrib\n"
      "Cd 3 float 1 1 1\n"
      "N 2 float 0 0\n"
      "1 2 3 1\t(0.5 0.25 1\t0 1)\n"
      "-1 0.25 8 1 (1 1 1 2 3)\n"
      "Run 1 Part\n"
      " 2 0 1\n"
      "beginExtra\n"
      "endExtra\n");
}

// pdc: everything big-endian, values as doubles.
inline Bytes pdc() {
  return text("PDC ") + Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0} +  // version 1, big-endian
         Bytes{0, 0, 0, 2, 0, 0, 0, 3} +                                          // 2 particles, 3 attributes
         Bytes{0, 0, 0, 8} + text("position") + Bytes{0, 0, 0, 5} +               // vector array
         Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x08, 0, 0, 0, 0, 0, 0} +  // 1 2 3
         Bytes{0xBF, 0xF0, 0, 0, 0, 0, 0, 0, 0x3F, 0xD0, 0, 0, 0, 0, 0, 0, 0x40, 0x20, 0, 0, 0, 0, 0, 0} +  // -1 .25 8
         Bytes{0, 0, 0, 8} + text("velocity") + Bytes{0, 0, 0, 5} +
         Bytes{0x3F, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0} +  // .5 0 -1
         Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0} +         // 0 2 0
         Bytes{0, 0, 0, 10} + text("particleId") + Bytes{0, 0, 0, 3} +           // double array
         Bytes{0x40, 0x1C, 0, 0, 0, 0, 0, 0, 0x40, 0x22, 0, 0, 0, 0, 0, 0};       // 7 9
}

// ---- The two particles of the layout descriptions' worked examples:
//   particle 0: position (1, 2, 3),       id 10
//   particle 1: position (-0.5, 0.25, 4), id 11

inline Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
inline Bytes lef(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return le32(u);
}
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// bin, version 11: a 356-byte header, two 110-byte records, the 6-byte trailer; 582 bytes.
inline Bytes binRecord(float x, float y, float z, uint32_t id) {
  return lef(x) + lef(y) + lef(z) + zeros(48) +  // position; velocity, force, vorticity, normal
         zeros(4) + zeros(12) +                   // neighbours, uvw
         Bytes{7, 0} + zeros(4) +                 // info bits, age
         lef(1) + lef(1) + lef(1) + lef(1) + lef(1) + lef(1) +  // isolation .. temperature
         le32(id);
}
inline Bytes binExample() {
  Bytes name = text("particleio");
  name.resize(250, 0);
  Bytes stats;
  for (int i = 0; i < 9; ++i) stats = stats + lef(1);
  return Bytes{0xDA, 0xBA, 0xFA, 0x00} + name + Bytes{0x0B, 0x00} +  // code, name, version 11 at FE
         lef(1) + le32(9) + lef(0.0416666f) + le32(1) + le32(24) +    // scale, fluid type, time, frame, fps
         le32(2) + lef(0.1f) + stats +                                 // count at 114, radius, statistics
         zeros(24) + lef(1) + lef(1) + lef(1) +                        // emitter position, rotation, scale
         binRecord(1, 2, 3, 10) + binRecord(-0.5f, 0.25f, 4, 11) + zeros(6);
}

inline Bytes pdaExample() {
  return text(
      "ATTRIBUTES\n"
      " position id\n"
      "TYPES\n"
      " V I\n"
      "NUMBER_OF_PARTICLES: 2\n"
      "BEGIN DATA\n"
      "1 2 3 10 \n"
      "-0.5 0.25 4 11 \n");
}

// pdb: the 32-bit layout (228 bytes) or the 64-bit one (280 bytes).
inline Bytes pdbExample(bool wide) {
  const std::size_t pointer = wide ? 8 : 4;
  auto channel = [&](uint32_t type, const std::string& name, uint32_t size, const Bytes& data) {
    Bytes record = zeros(pointer) + le32(type) + zeros(4) + zeros(4) + le32(1);  // name pointer, type, size, start, end 1
    record = record + zeros(wide ? 8 : 4) + zeros(3 * pointer);                 // hide, disconnect, padding; pointers
    return Bytes{0, 0, 1, 0, 0, 0} + record + text(name) + Bytes{0} +
           le32(type) + le32(size) + le32(2) + le32(1) + zeros(pointer) + data;
  };
  return le32(670) + Bytes{1, 0, 0, 0} + lef(1) + lef(0) + le32(2) + le32(2) + zeros(32) + zeros(pointer) +
         channel(1, "position", 12, lef(1) + lef(2) + lef(3) + lef(-0.5f) + lef(0.25f) + lef(4)) +
         channel(3, "id", 4, le32(10) + le32(11));
}

// ptc, version 0, id as a float channel; 245 bytes.
inline Bytes ptcExample() {
  Bytes b = text("pptc") + le32(0) + Bytes{0, 0, 0, 0, 0, 0, 0, 0x40} +  // magic, version, 2.0
            lef(-0.5f) + lef(0.25f) + lef(3) + lef(1) + lef(2) + lef(4);  // box
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) b = b + lef(r == c ? 1.0f : 0.0f);       // world to eye
  for (float v : {1.8f, 0.0f, 0.0f, 0.0f, 0.0f, 2.41f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, -0.1f, 0.0f})
    b = b + lef(v);                                                        // eye to screen
  return b + lef(640) + lef(480) + lef(300) + le32(1) + le32(1) + text("float id\n") +
         lef(1) + lef(2) + lef(3) + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + lef(1) + lef(10) +
         lef(-0.5f) + lef(0.25f) + lef(4) + Bytes{0xFF, 0xFF, 0xFF, 0xFF} + lef(1) + lef(11);
}

// pts keeps y and z the other way round.
inline Bytes ptsExample() { return text("2\n1 3 2\n-0.5 4 0.25\n"); }

// mc, one file per frame; 188 bytes.
inline Bytes mcExample() {
  auto dbl = [](double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return be32(uint32_t(u >> 32)) + be32(uint32_t(u));
  };
  auto bef = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return be32(u);
  };
  return text("FOR4") + be32(40) + text("CACH") + text("VRSN") + be32(4) + text("0.1") + Bytes{0} +
         text("STIM") + be32(4) + be32(250) + text("ETIM") + be32(4) + be32(250) +  // start and end time
         text("FOR4") + be32(0x84) + text("MYCH") +
         text("CHNM") + be32(11) + text("pShape1_id") + Bytes{0, 0} +
         text("SIZE") + be32(4) + be32(2) + text("DBLA") + be32(16) + dbl(10) + dbl(11) +
         text("CHNM") + be32(17) + text("pShape1_position") + Bytes{0, 0, 0, 0} +
         text("SIZE") + be32(4) + be32(2) + text("FVCA") + be32(24) +
         bef(1) + bef(2) + bef(3) + bef(-0.5f) + bef(0.25f) + bef(4);
}

inline Bytes ribExample() {
  return text(
      "version 3.04\n"
      "AttributeBegin\n"
      "  ResourceBegin\n"
      "    Attribute \"identifier\" \"name\" [\"particles\"]\n"
      "    Points \"P\" [ 1 2 3 -0.5 0.25 4 ]\n"
      "    \"vertex float id\" [ 10 11 ]\n"
      "    \"constantwidth\" [1.0]\n"
      "  ResourceEnd\n"
      "AttributeEnd\n");
}

inline Bytes xyzExample() { return text("1 2 3\n-0.5 0.25 4\n"); }

}  // namespace particleio_fixtures
