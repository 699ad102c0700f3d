// bin, the fluid simulator's particle file: a little-endian header, then fixed records whose fields
// depend on the version.
//
//   header   i32 0x00FABADA, char[250] fluid name, i16 version, f32 scale, i32 fluid type, f32 time,
//            i32 frame, i32 fps, i32 particle count, f32 radius, 9 f32 pressure/speed/temperature
//            max, min, average; from version 7: 9 f32 emitter position, rotation, scale (320 or 356 bytes)
//   record   position, velocity, force (3 f32 each); vorticity (version 9 on); normal (3 on);
//            i32 neighbours (4 on); uvw 3 f32 and i16 info bits (5 on); age, isolation time,
//            viscosity, density, pressure, mass, temperature (f32 each); id (i32, u64 from 12)
//   trailer  i32 0 and two zero bytes, written; whatever follows the records is not read
//
// The file has no names: every field is one attribute. Ours are the cache's names where it has one
// ("N" the normal, "temp" the temperature, "uv" the texture coordinates), the field's otherwise.
#include "formats.h"

namespace particleio::detail {

namespace {

constexpr int32_t kCode = 0x00FABADA;
constexpr int kNameBytes = 250;
constexpr int16_t kWrittenVersion = 11;
constexpr int16_t kLastVersion = 13;

enum class Kind { Vector, Float, Int, Info, Id };

struct BinField {
  const char* name;   // ours
  const char* alias;  // also taken on writing
  Kind kind;
  int since;          // first version holding it
  float absent;       // written when the set has no such attribute (vectors: 0)
};

// In record order.
constexpr BinField kFields[] = {
    {"position", nullptr, Kind::Vector, 0, 0.0f},     {"velocity", nullptr, Kind::Vector, 0, 0.0f},
    {"force", nullptr, Kind::Vector, 0, 0.0f},        {"vorticity", nullptr, Kind::Vector, 9, 0.0f},
    {"N", "normal", Kind::Vector, 3, 0.0f},           {"neighbors", nullptr, Kind::Int, 4, 0.0f},
    {"uv", "uvw", Kind::Vector, 5, 0.0f},             {"", nullptr, Kind::Info, 5, 0.0f},
    {"age", nullptr, Kind::Float, 0, 0.0f},           {"isolationTime", nullptr, Kind::Float, 0, 1.0f},
    {"viscosity", nullptr, Kind::Float, 0, 1.0f},     {"density", nullptr, Kind::Float, 0, 1.0f},
    {"pressure", nullptr, Kind::Float, 0, 1.0f},      {"mass", nullptr, Kind::Float, 0, 1.0f},
    {"temp", "temperature", Kind::Float, 0, 1.0f},    {"id", nullptr, Kind::Id, 0, 0.0f},
};

int fieldBytes(const BinField& f, int version) {
  switch (f.kind) {
    case Kind::Vector: return 12;
    case Kind::Info: return 2;
    case Kind::Id: return version >= 12 ? 8 : 4;
    default: return 4;
  }
}

AttributeType typeOf(Kind k) {
  return k == Kind::Vector ? AttributeType::Vector : k == Kind::Float ? AttributeType::Float : AttributeType::Int;
}

int headerBytes(int version) { return version >= 7 ? 356 : 320; }

// The byte offset of each field of a record of that version (-1: not held), and the record size.
int layout(int version, int* offsets) {
  int at = 0;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    offsets[k] = version >= kFields[k].since ? at : -1;
    if (offsets[k] >= 0) at += fieldBytes(kFields[k], version);
  }
  return at;
}

}  // namespace

bool readBin(Source& in, ReadResult& out, ParseState& state) {
  uint8_t header[356];
  if (!in.read(header, 4) || loadLittle<int32_t>(header) != kCode) {
    out.error = "not a bin file (bad verification code)";
    return false;
  }
  if (!in.read(header + 4, 0x100 - 4)) {
    out.error = truncated(in, "bin header");
    return false;
  }
  const int16_t version = loadLittle<int16_t>(header + 0xFE);
  if (version < 1 || version > kLastVersion) {
    out.error = "unsupported bin version " + std::to_string(version);
    return false;
  }
  if (!in.read(header + 0x100, std::size_t(headerBytes(version) - 0x100))) {
    out.error = truncated(in, "bin header");
    return false;
  }
  const int32_t count = loadLittle<int32_t>(header + 0x114);
  if (count < 0) {
    out.error = "negative particle count in the bin header";
    return false;
  }
  int offsets[std::size(kFields)];
  const int recordSize = layout(version, offsets);
  std::vector<Field> fields;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    const BinField& f = kFields[k];
    if (offsets[k] < 0 || f.kind == Kind::Info) continue;
    const Attribute a = addFileAttribute(out.set, f.name, typeOf(f.kind), out.error, true);
    if (!a.valid()) return false;
    const Scalar type = f.kind == Kind::Id ? (version >= 12 ? Scalar::U64 : Scalar::I32)
                        : f.kind == Kind::Int ? Scalar::I32 : Scalar::F32;
    fields.push_back({a.index, type, a.count, offsets[k]});
  }
  out.particleCount = count;
  if (state.headersOnly) return true;
  if (!readRecords(in, out.set, count, recordSize, fields, false, out.error)) return false;
  // Whatever follows the records (extra data, the simulator's own block) is not ours to read, but a
  // compressed stream is read to its end, where its check value tells whether it is whole.
  uint8_t rest[4096];
  while (in.readSome(rest, sizeof rest) > 0) {
  }
  if (!in.error().empty()) {
    out.error = in.error();
    return false;
  }
  state.complete = true;
  return true;
}

bool writeBin(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut) {
  int offsets[std::size(kFields)];
  const int recordSize = layout(kWrittenVersion, offsets);
  std::vector<Field> fields;
  std::vector<bool> used(std::size_t(set.attributeCount()), false);
  Attribute id;
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    const BinField& f = kFields[k];
    if (f.kind == Kind::Info) continue;
    Attribute a = attributeOf(set, f.name, typeOf(f.kind));
    if (!a.valid() && f.alias) a = attributeOf(set, f.alias, typeOf(f.kind));
    if (a.valid()) used[std::size_t(a.index)] = true;
    if (f.kind == Kind::Id) {
      id = a;  // an absent id is the particle's index, written below
      if (!a.valid()) continue;
    }
    // A field without attribute holds its constant: the codec writes 1 for attribute -1, 0 for -2.
    const int attribute = a.valid() ? a.index : f.absent == 1.0f ? -1 : -2;
    fields.push_back({attribute, f.kind == Kind::Vector || f.kind == Kind::Float ? Scalar::F32 : Scalar::I32,
                      f.kind == Kind::Vector ? 3 : 1, offsets[k]});
  }
  for (int k = 0; k < set.attributeCount(); ++k)
    if (!used[std::size_t(k)]) leftOut.push_back(set.attribute(k).name);
  const int infoAt = offsets[7], idAt = offsets[std::size(kFields) - 1];
  BlockWriter out(sink);
  uint8_t header[356] = {};
  auto put32 = [&header](int at, auto v) { std::memcpy(header + at, &v, 4); };
  put32(0x000, kCode);
  std::memcpy(header + 4, "particleio", 10);
  const int16_t version = kWrittenVersion;
  std::memcpy(header + 0xFE, &version, 2);
  put32(0x100, 1.0f);                 // scene scale
  put32(0x104, int32_t(9));           // fluid type
  put32(0x108, 0.0416666f);           // elapsed time: one frame at 24 per second
  put32(0x10C, int32_t(1));           // frame
  put32(0x110, int32_t(24));          // frames per second
  put32(0x114, int32_t(set.particleCount()));
  put32(0x118, 0.1f);                 // radius
  for (int s = 0; s < 9; ++s) put32(0x11C + 4 * s, 1.0f);  // pressure, speed, temperature statistics
  for (int s = 0; s < 3; ++s) put32(0x158 + 4 * s, 1.0f);  // emitter scale
  out.bytes(header, sizeof header);
  const WriteHook hook = [&](uint8_t* records, int first, int n) {
    const int16_t info = 7;
    for (int p = 0; p < n; ++p) {
      uint8_t* r = records + std::size_t(p) * recordSize;
      std::memcpy(r + infoAt, &info, 2);
      if (!id.valid()) {
        const int32_t index = first + p;
        std::memcpy(r + idAt, &index, 4);
      }
    }
  };
  if (!writeRecords(out, set, recordSize, fields, false, hook)) {
    error = sink.error();
    return false;
  }
  const uint8_t trailer[6] = {};  // no extra data, no simulator block
  out.bytes(trailer, sizeof trailer);
  if (!out.flush()) {
    error = sink.error();
    return false;
  }
  return true;
}

}  // namespace particleio::detail
