// bgeo and geo, version 5 of the classic point-geometry format, binary (big-endian) and ASCII.
// A particle file is points with point attributes and one particle-system primitive over them:
//
//   binary                                   ASCII
//   "Bgeo" 'V' i32 5                         PGEOMETRY V5
//   i32 points, prims                        NPoints n NPrims m
//   i32 point groups, prim groups            NPointGroups 0 NPrimGroups 0
//   i32 point, vertex, prim, detail attribs  NPointAttrib a NVertexAttrib 0 NPrimAttrib 0 NAttrib 0
//   per point attribute:                     PointAttrib, then per attribute one line:
//     name (var16 length, chars), i16 size,    name size type defaults
//     i32 type (0 float, 1 int, 4 index,
//     5 vector), defaults
//   per point: f32 x y z w, values           x y z w (values)
//   per prim: i32 0x8000, i32 n, n indices   Part n i0 i1 ... (or "Run k Part" and k lines "n i0 ...")
//     (u16 when there are at most 65535
//     points, else u32)
//   0x00 0xFF                                beginExtra endExtra
//
// The position is the point itself (w 1 written, dropped on reading), the velocity is "v". Files
// with groups, vertex, primitive or detail attributes give their points; the rest is not read.
#include "formats.h"
#include "text.h"

namespace particleio::detail {

namespace {

// Moves points and their attributes between a stream and a particle set, in a binary and a text
// form of the same geometry layout. Both readers take the counts, the attribute definitions and
// the points in that order, and go on to the primitives and end marks only when the header
// describes a plain particle file; state.complete is set only after those end marks. The binary
// side describes one point record as a list of Field entries and leaves the values to readRecords
// and writeRecords, while the text side handles them number by number. Both writers start from
// planWrite, which settles the position and the file names before a byte is written.
constexpr uint32_t kBgeoMagic = 0x4267656F;  // "Bgeo"
constexpr int32_t kVersion = 5;
constexpr int32_t kPartType = 0x8000;
constexpr int32_t kTypeFloat = 0, kTypeInt = 1, kTypeIndex = 4, kTypeVector = 5;
// Checked by planWrite on writing and readString on reading, so names of up to 65535 bytes pass in
// both directions of the binary form.
constexpr int kMaxName = 65535;
// Most components one file attribute may have. The binary reader relies on it too: a record grows
// by at most 4096 bytes per attribute before its size is tested.
constexpr int kMaxSize = 1024;

// Not one to one: a set's own "v" and its "velocity" both give "v", which planWrite refuses, and a
// lone "v" written to a file is read back as "velocity".
std::string toFileName(const std::string& name) { return name == "velocity" ? "v" : name; }
std::string fromFileName(const std::string& name) { return name == "v" ? "velocity" : name; }

struct Header {
  int32_t points = 0, prims = 0, pointGroups = 0, primGroups = 0, pointAttribs = 0, vertexAttribs = 0,
          primAttribs = 0, detailAttribs = 0;
  // Whether the primitives and the end are laid out as a particle file's, which are then checked.
  bool simple() const {
    // When this is false the readers return success right after the points and leave
    // state.complete unset, since groups or further attributes would change what follows.
    return pointGroups == 0 && primGroups == 0 && vertexAttribs == 0 && primAttribs == 0 && detailAttribs == 0;
  }
};

// Must run before a count is used: the readers take them as loop bounds and cast the point count
// to unsigned, where a negative value would turn into a huge one. Zero is allowed for all of them.
bool checkHeader(const Header& h, std::string& error) {
  const int32_t all[] = {h.points, h.prims, h.pointGroups, h.primGroups, h.pointAttribs, h.vertexAttribs,
                         h.primAttribs, h.detailAttribs};
  for (int32_t v : all)
    if (v < 0) {
      error = "negative count in the geometry header";
      return false;
    }
  return true;
}

// The set attribute of a file attribute of that type and size, or none when the set has no such kind.
bool keptKind(int32_t type, int size, AttributeType& kind) {
  // Three plain floats count as a vector just like a declared one. Anything else, say two floats
  // or three ints, returns false with `kind` left unset, and the caller must still step over its
  // values.
  if ((type == kTypeVector || type == kTypeFloat) && size == 3) kind = AttributeType::Vector;
  else if (type == kTypeFloat && size == 1) kind = AttributeType::Float;
  else if (type == kTypeInt && size == 1) kind = AttributeType::Int;
  else return false;
  return true;
}

// What the writers of both variants put in the point dictionary, in order.
struct OutAttribute {
  Attribute attribute;
  // The name as it stands in the file, which differs from attribute.name for the velocity.
  std::string name;
};

// Both writers call this first, so a set that cannot be written fails with the sink untouched. A
// set without a position is accepted: `position` comes back invalid and the writers put zeros in
// its place.
bool planWrite(const ParticleSet& set, Attribute& position, std::vector<OutAttribute>& attributes, std::string& error) {
  position = set.attribute("position");
  if (position.valid() && position.type != AttributeType::Vector) {
    error = "attribute \"position\" must be a vector to be the points' position";
    return false;
  }
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    // The position travels as the point's own coordinates, so listing it as an attribute as well
    // would store it twice.
    if (a.name == "position") continue;
    const std::string name = toFileName(a.name);
    if (name.size() > std::size_t(kMaxName)) {
      error = "attribute name \"" + a.name.substr(0, 32) + "...\" is too long";
      return false;
    }
    // Compares the names as they will be in the file, so a set holding both "velocity" and "v" is
    // caught here although its own names differ.
    for (const OutAttribute& o : attributes)
      if (o.name == name) {
        error = "two attributes become the point attribute \"" + name + "\"";
        return false;
      }
    attributes.push_back({a, name});
  }
  return true;
}

int32_t fileType(AttributeType t) {
  return t == AttributeType::Vector ? kTypeVector : t == AttributeType::Int ? kTypeInt : kTypeFloat;
}

// ---- binary ----

bool readVar16(Source& in, int32_t& v) {
  // A length normally takes 16 bits; -1 announces a 32-bit one behind it. The bytes FF FF 00 00 80
  // 00 give 32768. Other negative values are passed on as they are, for readString to reject.
  int16_t s;
  if (!readBig(in, s)) return false;
  if (s != -1) {
    v = s;
    return true;
  }
  return readBig(in, v);
}

bool readString(Source& in, std::string& s, std::string& error) {
  int32_t length;
  if (!readVar16(in, length)) {
    error = truncated(in, "attribute name");
    return false;
  }
  // Tested before the resize, so a damaged length cannot cause a large allocation. canDeliver also
  // answers true when the source does not know its size; then kMaxName is the limit and the read
  // below finds the shortage.
  if (length < 0 || length > kMaxName || !in.canDeliver(uint64_t(length))) {
    error = "string length " + std::to_string(length) + " is invalid or exceeds the data in the file";
    return false;
  }
  s.resize(std::size_t(length));
  if (!in.read(s.data(), s.size())) {
    error = truncated(in, "attribute name");
    return false;
  }
  return true;
}

// The counterpart of readVar16: 32766 bytes still take the short form, 32767 and more the marker
// and a 32-bit length. planWrite has already kept the length within kMaxName.
void writeString(BlockWriter& out, const std::string& s) {
  if (s.size() < 0x7fff) {
    out.big<int16_t>(int16_t(s.size()));
  } else {
    out.big<int16_t>(-1);
    out.big<int32_t>(int32_t(s.size()));
  }
  out.text(s);
}

// The n point indices of a particle primitive, read a block at a time; each must name a point.
bool checkIndices(Source& in, int32_t n, std::size_t indexSize, uint32_t points, std::string& error) {
  const int batch = batchOf(indexSize);
  for (int32_t done = 0; done < n;) {
    const int32_t step = std::min<int32_t>(batch, n - done);
    // These bytes belong to the source and stay valid only until its next call, so the block is
    // checked completely before the loop takes another.
    const uint8_t* block = in.take(std::size_t(step) * indexSize);
    if (!block) {
      error = truncated(in, "particle primitive");
      return false;
    }
    // The largest is looked for only where one is out of range, for the error.
    if (indexSize == 4 && !anyBig32AtLeast(block, std::size_t(step), points)) {
      // Reached when all 32-bit indices of the block are below `points`, which spares the scan for
      // the largest.
      done += step;
      continue;
    }
    // 16-bit blocks come here directly, 32-bit ones only after a failed test. Valid indices run
    // from 0 to points - 1: with 100 points 99 passes and 100 is an error, and with no points any
    // index fails.
    uint32_t largest = 0;
    if (indexSize == 2)
      for (int32_t i = 0; i < step; ++i) largest = std::max<uint32_t>(largest, loadBig<uint16_t>(block + 2 * std::size_t(i)));
    else
      for (int32_t i = 0; i < step; ++i) largest = std::max(largest, loadBig<uint32_t>(block + 4 * std::size_t(i)));
    if (largest >= points) {
      error = "particle primitive names point " + std::to_string(largest) + " beyond the points";
      return false;
    }
    done += step;
  }
  return true;
}

// The indices 0 .. count-1 of the one particle primitive: 16 bits each up to 65535 points.
void writeIndices(BlockWriter& out, int count) {
  // The width follows the point count, not the largest index, and must match the choice in
  // readBgeo: 65535 points take 2 bytes each, 65536 take 4 although their last index, 65535, would
  // still fit in 16 bits.
  const std::size_t indexSize = count <= 0xffff ? 2 : 4;
  const int batch = batchOf(indexSize);
  std::vector<uint8_t> block;
  for (int done = 0; done < count;) {
    const int step = std::min(batch, count - done);
    block.resize(std::size_t(step) * indexSize);
    for (int i = 0; i < step; ++i) {
      uint8_t* p = block.data() + std::size_t(i) * indexSize;
      if (indexSize == 2) {
        const uint16_t v = byteSwapped(uint16_t(done + i));
        std::memcpy(p, &v, 2);
      } else {
        const uint32_t v = byteSwapped(uint32_t(done + i));
        std::memcpy(p, &v, 4);
      }
    }
    // BlockWriter either copies the bytes or passes them to the sink before it returns, so `block`
    // can be refilled in the next round.
    out.bytes(block.data(), block.size());
    done += step;
  }
}

}  // namespace

// Fills the set from a binary file. True means the points are there, not that the whole file was
// checked; that is what state.complete tells. On false, out.error holds the reason and the set may
// already have attributes or particles.
bool readBgeo(Source& in, ReadResult& out, ParseState& state) {
  uint32_t magic;
  char v;
  int32_t version;
  if (!readBig(in, magic) || magic != kBgeoMagic || !in.read(&v, 1) || v != 'V') {
    out.error = "not a bgeo file (bad magic number)";
    return false;
  }
  Header h;
  // The reads run from left to right and stop at the first failure, so the order of this condition
  // is the order of the header in the file.
  if (!readBig(in, version) || !readBig(in, h.points) || !readBig(in, h.prims) || !readBig(in, h.pointGroups) ||
      !readBig(in, h.primGroups) || !readBig(in, h.pointAttribs) || !readBig(in, h.vertexAttribs) ||
      !readBig(in, h.primAttribs) || !readBig(in, h.detailAttribs)) {
    out.error = truncated(in, "bgeo header");
    return false;
  }
  if (version != kVersion) {
    out.error = "unsupported bgeo version " + std::to_string(version);
    return false;
  }
  if (!checkHeader(h, out.error)) return false;
  const Attribute position = out.set.addAttribute("position", AttributeType::Vector);
  // The position covers bytes 0 to 11 of a record. Bytes 12 to 15 are w, which gets no field and
  // is therefore dropped.
  std::vector<Field> fields = {{position.index, Scalar::F32, 3, 0}};
  // Starts behind x, y, z and w and doubles as the offset of the next attribute. A vector followed
  // by an int lands at 16 and 28 and makes the record 32 bytes.
  int64_t recordSize = 16;
  for (int k = 0; k < h.pointAttribs; ++k) {
    std::string name;
    int16_t size;
    int32_t type;
    if (!readString(in, name, out.error)) return false;
    if (!readBig(in, size) || !readBig(in, type)) {
      out.error = truncated(in, "point attribute \"" + name + "\"");
      return false;
    }
    type &= 0xffff;  // the upper half carries type information the set has no use for
    if (name.empty() || size < 1 || size > kMaxSize ||
        (type != kTypeFloat && type != kTypeInt && type != kTypeVector && type != kTypeIndex)) {
      out.error = "point attribute \"" + name + "\" has an unsupported size or type";
      return false;
    }
    if (type == kTypeIndex) {
      int32_t strings;
      if (!readBig(in, strings)) {
        out.error = truncated(in, "index attribute \"" + name + "\"");
        return false;
      }
      // Even an empty string takes two bytes for its length, so a count the remaining data cannot
      // hold is refused before the loop starts.
      if (strings < 0 || !in.canDeliver(uint64_t(strings) * 2)) {
        out.error = "index attribute \"" + name + "\" has an invalid string count";
        return false;
      }
      // The strings are read only to get past them, since keptKind accepts no index attribute.
      std::string s;
      for (int32_t i = 0; i < strings; ++i)
        if (!readString(in, s, out.error)) return false;
    } else if (!in.skip(uint64_t(size) * 4)) {
      out.error = truncated(in, "defaults of \"" + name + "\"");
      return false;
    }
    // The attribute stays -1 when the set has no kind for it. The field is still listed and its
    // bytes still counted, or the attributes behind it would be read from the wrong offsets.
    Field f{-1, type == kTypeFloat || type == kTypeVector ? Scalar::F32 : Scalar::I32, size, int(recordSize)};
    AttributeType kind;
    if (keptKind(type, size, kind)) {
      const Attribute a = addFileAttribute(out.set, fromFileName(name), kind, out.error);
      if (!a.valid()) return false;
      f.attribute = a.index;
    }
    fields.push_back(f);
    recordSize += int64_t(size) * 4;
    // Tested after each attribute, so the total never passes 1 MiB by more than 4096 bytes and the
    // casts to int above and below cannot overflow. Exactly 1 MiB is accepted.
    if (recordSize > (1 << 20)) {
      out.error = "bgeo point record is larger than 1 MiB";
      return false;
    }
  }
  // Set before the points are read, so a caller that wants only the headers gets the count while
  // no particles have been added.
  out.particleCount = h.points;
  if (state.headersOnly) return true;
  if (!readRecords(in, out.set, h.points, int(recordSize), fields, true, out.error)) return false;
  if (!h.simple()) return true;
  for (int32_t p = 0; p < h.prims; ++p) {
    int32_t type, n;
    if (!readBig(in, type)) {
      out.error = truncated(in, "primitive");
      return false;
    }
    if (type != kPartType) return true;  // another primitive: the points are what we came for
    if (!readBig(in, n)) {
      out.error = truncated(in, "particle primitive");
      return false;
    }
    // Depends on the points of the file, not on n, and must agree with writeIndices.
    const uint64_t indexSize = h.points <= 0xffff ? 2 : 4;
    // The sign is tested first because n is converted to unsigned next. The product is formed in
    // 64 bits, where the largest n times 4 still fits.
    if (n < 0 || !in.canDeliver(uint64_t(n) * indexSize)) {
      out.error = "particle primitive vertex count " + std::to_string(n) + " exceeds the data in the file";
      return false;
    }
    if (!checkIndices(in, n, indexSize, uint32_t(h.points), out.error)) return false;
  }
  uint8_t extra[2];
  if (!in.read(extra, 2) || extra[0] != 0x00 || extra[1] != 0xff) {
    // An error of the source, such as a stopped read, says more than the missing marks and goes
    // first.
    out.error = in.error().empty() ? "bgeo file lacks its end marks" : in.error();
    return false;
  }
  state.complete = true;
  return true;
}

// Writes header, attribute definitions, point records, one particle primitive and the end marks.
// It flushes its own buffer, but finishing the sink is left to the caller.
bool writeBgeo(Sink& sink, const ParticleSet& set, std::string& error) {
  Attribute position;
  std::vector<OutAttribute> attributes;
  if (!planWrite(set, position, attributes, error)) return false;
  const int count = set.particleCount();
  BlockWriter out(sink);
  out.big<uint32_t>(kBgeoMagic);
  out.text("V");
  out.big<int32_t>(kVersion);
  // An empty set announces no primitive, and the block after the records must make the same
  // choice, or the reader would look for one that is not there.
  const int32_t header[] = {count, count > 0 ? 1 : 0, 0, 0, int32_t(attributes.size()), 0, 0, 0};
  for (int32_t v : header) out.big<int32_t>(v);
  // The second field is w: attribute -1 makes the codec write the constant 1 at byte 12.
  std::vector<Field> fields = {{position.index, Scalar::F32, 3, 0}, {-1, Scalar::F32, 1, 12}};
  int offset = 16;
  for (const OutAttribute& o : attributes) {
    writeString(out, o.name);
    out.big<int16_t>(int16_t(o.attribute.count));
    out.big<int32_t>(fileType(o.attribute.type));
    // One 32-bit default per component; zero has the same bits as an int and as a float, so the
    // type does not matter.
    for (int c = 0; c < o.attribute.count; ++c) out.big<int32_t>(0);
    fields.push_back({o.attribute.index, o.attribute.type == AttributeType::Int ? Scalar::I32 : Scalar::F32,
                      o.attribute.count, offset});
    offset += 4 * o.attribute.count;
  }
  if (!position.valid()) fields[0] = {-2, Scalar::F32, 3, 0};  // no position: the points sit at the origin
  if (!writeRecords(out, set, offset, fields, true)) {
    error = sink.error();
    return false;
  }
  if (count > 0) {
    out.big<int32_t>(kPartType);
    out.big<int32_t>(count);
    writeIndices(out, count);
  }
  const uint8_t extra[2] = {0x00, 0xff};
  out.bytes(extra, 2);
  // The results of the earlier writes can be ignored because BlockWriter remembers a failure and
  // sends nothing more after it; this one test reports them all.
  if (!out.flush()) {
    error = sink.error();
    return false;
  }
  return true;
}

// ---- ASCII ----

namespace {

// The source's own error comes first: after a stopped or damaged read the words run out too, and
// "expected ..." would blame the text.
std::string textError(const Words& w, const std::string& what) {
  return w.source().error().empty() ? "geo text: expected " + what : w.source().error();
}

// The primitive names of the format besides particles: their points are read, the rest is not.
bool otherPrimitive(const std::string& word) {
  static const char* const kNames[] = {"Poly",     "NURBCurve", "BezierCurve", "Mesh",      "NURBMesh",
                                       "BezierMesh", "Sphere",  "Tube",        "Circle",    "MetaBall",
                                       "MetaSQuad", "TriFan",   "TriStrip",    "TriBezier", "PasteSurf",
                                       "Volume"};
  for (const char* n : kNames)
    if (word == n) return true;
  return false;
}

}  // namespace

// Follows the same course as readBgeo, but takes the file word by word and also insists that
// nothing follows the end marks.
bool readGeo(Source& in, ReadResult& out, ParseState& state) {
  Words words(in, true);
  std::string version;
  if (!words.expect("PGEOMETRY") || !words.next(version) || version != "V5") {
    out.error = "not a geo file (it must begin with PGEOMETRY V5)";
    return false;
  }
  Header h;
  // Pairs each keyword with the header field it fills. The order matters, since the loop expects
  // the keywords in exactly this sequence.
  const std::pair<const char*, int32_t*> counts[] = {
      {"NPoints", &h.points},           {"NPrims", &h.prims},         {"NPointGroups", &h.pointGroups},
      {"NPrimGroups", &h.primGroups},   {"NPointAttrib", &h.pointAttribs}, {"NVertexAttrib", &h.vertexAttribs},
      {"NPrimAttrib", &h.primAttribs},  {"NAttrib", &h.detailAttribs}};
  for (const auto& [key, value] : counts)
    if (!words.expect(key) || !words.number(*value)) {
      out.error = textError(words, std::string(key) + " and its count");
      return false;
    }
  if (!checkHeader(h, out.error)) return false;
  const Attribute position = out.set.addAttribute("position", AttributeType::Vector);
  struct Column {
    Attribute attribute;  // invalid: read past
    bool integer;
    int size;
  };
  std::vector<Column> columns;
  // The keyword stands in the file only when there are attributes; writeGeo leaves it out under
  // the same condition.
  if (h.pointAttribs > 0 && !words.expect("PointAttrib")) {
    out.error = textError(words, "PointAttrib");
    return false;
  }
  for (int k = 0; k < h.pointAttribs; ++k) {
    std::string name, typeName;
    int size;
    if (!words.next(name) || !words.number(size) || !words.next(typeName)) {
      out.error = textError(words, "a point attribute definition");
      return false;
    }
    // Other type names become -1 and are refused below, "index" among them, though the binary
    // reader steps over attributes of that type.
    const int32_t type = typeName == "float" ? kTypeFloat : typeName == "int" ? kTypeInt : typeName == "vector" ? kTypeVector : -1;
    if (type < 0 || size < 1 || size > kMaxSize || name.empty() || name == "(" || name == ")") {
      out.error = "point attribute \"" + name + "\" has an unsupported size or type";
      return false;
    }
    for (int c = 0; c < size; ++c) {
      // Parsed as double whatever the column's type, because the value is thrown away.
      double ignored;
      if (!words.number(ignored)) {
        out.error = textError(words, "the defaults of \"" + name + "\"");
        return false;
      }
    }
    Column column{{}, type == kTypeInt, size};
    AttributeType kind;
    if (keptKind(type, size, kind)) {
      column.attribute = addFileAttribute(out.set, fromFileName(name), kind, out.error);
      if (!column.attribute.valid()) return false;
    }
    // Columns the set cannot hold are kept in the list as well, since their numbers stand in each
    // point's text and have to be consumed.
    columns.push_back(column);
  }
  out.particleCount = h.points;
  if (state.headersOnly) return true;
  for (int p = 0; p < h.points; ++p) {
    // Particles are added a batch at a time as their text arrives, never all at once from the count.
    if (p == out.set.particleCount() && out.set.addParticles(std::min(kBatch, h.points - p)) < 0) {
      out.error = "out of memory";
      return false;
    }
    // All four numbers must be there, but only the first three are copied; w is dropped.
    float xyzw[4];
    for (float& v : xyzw)
      if (!words.number(v)) {
        out.error = textError(words, "the coordinates of point " + std::to_string(p));
        return false;
      }
    std::memcpy(out.set.floats(position, p), xyzw, 3 * sizeof(float));
    // A point without attributes has no parentheses: "1 2 3 1" is complete, while one int
    // attribute makes it "1 2 3 1 ( 5 )".
    if (columns.empty()) continue;
    if (!words.expect("(")) {
      out.error = textError(words, "( before the values of point " + std::to_string(p));
      return false;
    }
    for (const Column& c : columns)
      for (int i = 0; i < c.size; ++i) {
        bool ok;
        if (c.integer) {
          int32_t v = 0;
          ok = words.number(v);
          if (ok && c.attribute.valid()) *out.set.ints(c.attribute, p) = v;
        } else {
          float v = 0;
          ok = words.number(v);
          // The index stays in range because keptKind gives a valid attribute only to columns of
          // one or three floats; int columns are kept only at size 1 and need no index.
          if (ok && c.attribute.valid()) out.set.floats(c.attribute, p)[i] = v;
        }
        if (!ok) {
          out.error = textError(words, "the values of point " + std::to_string(p));
          return false;
        }
      }
    if (!words.expect(")")) {
      out.error = textError(words, ") after the values of point " + std::to_string(p));
      return false;
    }
  }
  if (!h.simple()) return true;
  // Checks one particle primitive's count and point numbers and keeps none of them: all points
  // become particles whether a primitive names them or not.
  auto readIndices = [&](const char* what) {
    int32_t n;
    if (!words.number(n) || n < 0) {
      out.error = textError(words, std::string("the vertex count of ") + what);
      return false;
    }
    for (int32_t i = 0; i < n; ++i) {
      int64_t index;
      if (!words.number(index) || index < 0 || index >= h.points) {
        out.error = textError(words, "a point number below NPoints");
        return false;
      }
    }
    return true;
  };
  // p advances in the body because one word can stand for several primitives. With NPrims 3, "Run
  // 2 Part" takes p from 0 to 2 and a single "Part" then to 3.
  for (int32_t p = 0; p < h.prims;) {
    std::string word;
    if (!words.next(word)) {
      out.error = textError(words, "a primitive");
      return false;
    }
    if (word == "Part") {
      if (!readIndices("a particle primitive")) return false;
      ++p;
    } else if (word == "Run") {
      int32_t run;
      // Comparing with what is left avoids adding run to p before it is known to fit: with 3
      // primitives and p at 1, a run of 2 passes and 3 is refused. The lower bound makes sure that
      // p moves on.
      if (!words.number(run) || run < 1 || run > h.prims - p || !words.expect("Part")) {
        out.error = textError(words, "a run of particle primitives within NPrims");
        return false;
      }
      for (int32_t r = 0; r < run; ++r)
        if (!readIndices("a particle primitive")) return false;
      p += run;
    } else if (otherPrimitive(word)) {
      return true;  // the points are what we came for
    } else {
      out.error = "geo text: unknown primitive \"" + word.substr(0, 32) + "\"";
      return false;
    }
  }
  if (!words.expect("beginExtra") || !words.expect("endExtra")) {
    out.error = textError(words, "beginExtra and endExtra");
    return false;
  }
  if (!words.atEnd()) {
    out.error = in.error().empty() ? "unexpected data after endExtra" : in.error();
    return false;
  }
  state.complete = true;
  return true;
}

bool writeGeo(Sink& sink, const ParticleSet& set, std::string& error) {
  Attribute position;
  std::vector<OutAttribute> attributes;
  if (!planWrite(set, position, attributes, error)) return false;
  // In text a name ends at white space and parentheses enclose the values, so such a name would be
  // read back as several words. The binary form stores a length and needs no such test.
  for (const OutAttribute& o : attributes)
    for (char c : o.name)
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')') {
        error = "attribute name \"" + o.attribute.name + "\" cannot be written as geo text";
        return false;
      }
  const int count = set.particleCount();
  // `s` collects the text of the whole file, starting with the header, and is passed on piece by
  // piece through spillText. NPrims must agree with the "Part" line, which is also written only
  // when there are points.
  std::string s = "PGEOMETRY V5\nNPoints " + std::to_string(count) + " NPrims " + (count > 0 ? "1" : "0") +
                  "\nNPointGroups 0 NPrimGroups 0\nNPointAttrib " + std::to_string(attributes.size()) +
                  " NVertexAttrib 0 NPrimAttrib 0 NAttrib 0\n";
  if (!attributes.empty()) s += "PointAttrib\n";
  for (const OutAttribute& o : attributes) {
    const Attribute& a = o.attribute;
    s += o.name + " " + std::to_string(a.count) + " " +
         (a.type == AttributeType::Vector ? "vector" : a.type == AttributeType::Int ? "int" : "float");
    for (int c = 0; c < a.count; ++c) s += " 0";
    s += "\n";
  }
  BlockWriter out(sink);
  for (int p = 0; p < count; ++p) {
    for (int c = 0; c < 3; ++c) {
      appendNumber(s, position.valid() ? set.floats(position, p)[c] : 0.0f);
      s += ' ';
    }
    // The w coordinate, which readGeo expects behind x, y and z.
    s += '1';
    if (!attributes.empty()) {
      s += " (";
      for (const OutAttribute& o : attributes)
        for (int c = 0; c < o.attribute.count; ++c) {
          s += ' ';
          if (o.attribute.type == AttributeType::Int)
            appendNumber(s, *set.ints(o.attribute, p));
          else
            appendNumber(s, set.floats(o.attribute, p)[c]);
        }
      s += " )";
    }
    s += '\n';
    spillText(out, s);
  }
  // Names all points in order: three particles give "Part 3 0 1 2".
  if (count > 0) {
    s += "Part " + std::to_string(count);
    for (int p = 0; p < count; ++p) {
      s += ' ';
      appendNumber(s, p);
      // Called for each index too, because this single line grows with the particle count.
      spillText(out, s);
    }
    s += '\n';
  }
  s += "beginExtra\nendExtra\n";
  // Takes whatever text is still in `s`, so the end marks added just above go out here.
  return finishText(out, sink, s, error);
}

}  // namespace particleio::detail
