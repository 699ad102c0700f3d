// pdb, the particle database: C structures written as they lie in memory, little-endian, in a
// 32-bit layout (pointers of 4 bytes) or a 64-bit one (8 bytes).
//
//   header    i32 670, u16 swap 1, 2 bytes, f32 version 1, f32 time, u32 particles, u32 channels,
//             32 zero bytes, a pointer                                    (60 or 64 bytes)
//   channel   I/O header: byte magic, byte, u16 swap, byte encoding, byte type (6 bytes);
//             record: pointer, i32 type, u32 size, u32 active start, u32 active end, byte hide,
//             byte disconnect, padding, three pointers                   (36 or 56 bytes);
//             the name and its NUL;
//             data header: i32 type, u32 bytes per particle, u32 block size (= particles),
//             i32 blocks (1), a pointer                                   (20 or 24 bytes);
//             every particle's value, back to back
//
// Types: 1 vector, 2 real, 3 long (32-bit values each), 4 char and 5 pointer (read past). Pointers
// hold nothing and are written 0. The ".pdb" name does not say the layout: it is told from the first
// channel (its swap word and type), and every channel is then checked against it.
#include "formats.h"

namespace particleio::detail {

namespace {

constexpr int32_t kMagic = 670;
constexpr int32_t kVector = 1, kReal = 2, kLong = 3, kChar = 4, kPointer = 5;
constexpr std::size_t kMaxName = 1024;

struct Layout {
  int header, record, dataHeader, typeInRecord;
};
constexpr Layout kNarrow = {60, 36, 20, 4}, kWide = {64, 56, 24, 8};

// Bytes already read, then the rest of a source.
class PrefixSource final : public Source {
 public:
  PrefixSource(std::vector<uint8_t> head, Source& rest) : head_(std::move(head)), rest_(rest) {}
  std::size_t readSome(uint8_t* dst, std::size_t n) override {
    if (pos_ < head_.size()) {
      n = std::min(n, head_.size() - pos_);
      std::memcpy(dst, head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    const std::size_t got = rest_.readSome(dst, n);
    error_ = rest_.error();
    return got;
  }
  std::optional<uint64_t> remaining() const override {
    const std::optional<uint64_t> r = rest_.remaining();
    return r ? std::optional<uint64_t>(*r + (head_.size() - pos_)) : std::nullopt;
  }
  bool atCleanEnd() override { return pos_ == head_.size() && rest_.atCleanEnd(); }

 private:
  std::vector<uint8_t> head_;
  std::size_t pos_ = 0;
  Source& rest_;
};

// As much of the next n bytes as the source holds.
std::size_t readUpTo(Source& in, uint8_t* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t step = in.readSome(dst + got, n - got);
    if (step == 0) break;
    got += step;
  }
  return got;
}

std::string readName(const std::string& ours) {
  return ours == "v" ? "velocity" : ours == "radiusPP" ? "radius" : ours;
}
std::string writtenName(const std::string& name) {
  return name == "velocity" ? "v" : name == "radius" ? "radiusPP" : name;
}

}  // namespace

bool readPdb(Source& source, ReadResult& out, ParseState& state, int forced) {
  // The header and the first channel's words that tell the layout: 84 bytes at most.
  std::vector<uint8_t> head(84);
  head.resize(readUpTo(source, head.data(), head.size()));
  if (!source.error().empty() && head.size() < 84) {
    out.error = source.error();
    return false;
  }
  if (head.size() < 4 || loadLittle<int32_t>(head.data()) != kMagic) {
    out.error = "not a pdb file (bad magic number)";
    return false;
  }
  if (head.size() < std::size_t(kNarrow.header)) {
    out.error = "the file ends early (pdb header)";
    return false;
  }
  const uint32_t count = loadLittle<uint32_t>(head.data() + 0x10);
  const uint32_t channels = loadLittle<uint32_t>(head.data() + 0x14);
  if (count > uint32_t(std::numeric_limits<int32_t>::max())) {
    out.error = "pdb particle count " + std::to_string(count) + " is too large";
    return false;
  }
  int bits = forced;
  if (bits == 0 && channels == 0) {
    bits = head.size() == std::size_t(kNarrow.header) ? 32 : 64;  // the header's length alone tells
  } else if (bits == 0) {
    auto at16 = [&head](std::size_t at) { return at + 2 <= head.size() ? loadLittle<uint16_t>(head.data() + at) : 0; };
    auto at32 = [&head](std::size_t at) { return at + 4 <= head.size() ? loadLittle<int32_t>(head.data() + at) : 0; };
    if (at16(62) == 1 && at32(70) >= kVector && at32(70) <= kPointer) bits = 32;
    else if (at16(66) == 1 && at32(78) >= kVector && at32(78) <= kPointer) bits = 64;
    else {
      out.error = "pdb file of neither the 32- nor the 64-bit layout";
      return false;
    }
  }
  const Layout& l = bits == 32 ? kNarrow : kWide;
  PrefixSource in(std::move(head), source);
  if (!in.skip(uint64_t(l.header))) {
    out.error = truncated(in, "pdb header");
    return false;
  }
  const uint64_t smallest = uint64_t(6 + l.record + 1 + l.dataHeader);
  if (!in.canDeliver(uint64_t(channels) * smallest)) {
    out.error = "pdb channel count " + std::to_string(channels) + " exceeds the data in the file";
    return false;
  }
  out.particleCount = int(count);
  std::vector<uint8_t> buffer(std::size_t(6 + l.record));
  for (uint32_t c = 0; c < channels; ++c) {
    const std::string where = "pdb channel " + std::to_string(c);
    if (!in.read(buffer.data(), buffer.size())) {
      out.error = truncated(in, where);
      return false;
    }
    const int32_t type = loadLittle<int32_t>(buffer.data() + 6 + l.typeInRecord);
    if (loadLittle<uint16_t>(buffer.data() + 2) != 1 || type < kVector || type > kPointer) {
      out.error = where + " is not laid out as a " + std::to_string(bits) + "-bit pdb channel";
      return false;
    }
    std::string name;
    for (char ch;;) {
      if (!in.read(&ch, 1)) {
        out.error = truncated(in, where + " name");
        return false;
      }
      if (ch == '\0') break;
      if (name.size() == kMaxName || static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) > 0x7e) {
        out.error = where + " has a name that is not short printable text ending in NUL";
        return false;
      }
      name += ch;
    }
    uint8_t data[24];
    if (!in.read(data, std::size_t(l.dataHeader))) {
      out.error = truncated(in, where + " data header");
      return false;
    }
    const int32_t dataType = loadLittle<int32_t>(data), blocks = loadLittle<int32_t>(data + 12);
    const uint32_t size = loadLittle<uint32_t>(data + 4), block = loadLittle<uint32_t>(data + 8);
    if (dataType != type || block != count || blocks != 1 || size == 0 || size % 4 != 0 || size > (1u << 20)) {
      out.error = where + " (\"" + name + "\") has a data header unlike its channel";
      return false;
    }
    const uint64_t bytes = uint64_t(count) * size;
    if (!in.canDeliver(bytes)) {
      out.error = where + " (\"" + name + "\") exceeds the data in the file";
      return false;
    }
    // Vectors of three, reals and longs of one are kept; other shapes have no kind in the set.
    const bool kept = (type == kVector && size == 12) || ((type == kReal || type == kLong) && size == 4);
    if (!kept || state.headersOnly) {
      if (!in.skip(bytes)) {
        out.error = truncated(in, where + " (\"" + name + "\")");
        return false;
      }
      if (kept && !addFileAttribute(out.set, readName(name), type == kVector ? AttributeType::Vector
                                                              : type == kReal ? AttributeType::Float
                                                                              : AttributeType::Int,
                                    out.error)
                       .valid())
        return false;
      continue;
    }
    const Attribute a = addFileAttribute(out.set, readName(name),
                                         type == kVector ? AttributeType::Vector
                                         : type == kReal ? AttributeType::Float
                                                         : AttributeType::Int,
                                         out.error, true);
    if (!a.valid()) return false;
    if (!readColumn(in, out.set, a, int(count), false, out.error, "pdb channel \"" + name + "\"")) return false;
  }
  if (state.headersOnly) return true;
  if (out.set.particleCount() < int(count) && out.set.addParticles(int(count) - out.set.particleCount()) < 0) {
    out.error = "out of memory";
    return false;
  }
  if (!in.atCleanEnd()) {
    out.error = in.error().empty() ? "unexpected data after the pdb channels" : in.error();
    return false;
  }
  return true;
}

bool writePdb(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut, bool wide) {
  const Layout& l = wide ? kWide : kNarrow;
  std::vector<std::pair<Attribute, std::string>> channels;
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    const std::string name = writtenName(a.name);
    bool fits = name.size() < kMaxName;
    for (char ch : name) fits = fits && static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) <= 0x7e;
    for (const auto& [other, n] : channels) fits = fits && n != name;
    if (fits) channels.emplace_back(a, name);
    else leftOut.push_back(a.name);
  }
  const uint32_t count = uint32_t(set.particleCount());
  BlockWriter out(sink);
  std::vector<uint8_t> bytes(std::size_t(l.header), 0);
  auto put = [&bytes](std::size_t at, auto v) { std::memcpy(bytes.data() + at, &v, sizeof v); };
  put(0x00, kMagic);
  put(0x04, uint16_t(1));
  put(0x08, 1.0f);
  put(0x10, count);
  put(0x14, uint32_t(channels.size()));
  out.bytes(bytes.data(), bytes.size());
  for (const auto& [a, name] : channels) {
    const int32_t type = a.type == AttributeType::Vector ? kVector : a.type == AttributeType::Float ? kReal : kLong;
    bytes.assign(std::size_t(6 + l.record), 0);
    put(2, uint16_t(1));
    put(std::size_t(6 + l.typeInRecord), type);
    put(std::size_t(6 + l.typeInRecord + 12), count > 0 ? count - 1 : 0u);  // the last active particle
    out.bytes(bytes.data(), bytes.size());
    out.bytes(name.c_str(), name.size() + 1);
    bytes.assign(std::size_t(l.dataHeader), 0);
    put(0, type);
    put(4, uint32_t(4 * a.count));
    put(8, count);
    put(12, int32_t(1));
    out.bytes(bytes.data(), bytes.size());
    if (a.type == AttributeType::Int) {
      const auto column = set.intColumn(a);
      out.bytes(column.data(), column.size_bytes());
    } else {
      const auto column = set.floatColumn(a);
      out.bytes(column.data(), column.size_bytes());
    }
  }
  if (!out.flush()) {
    error = sink.error();
    return false;
  }
  return true;
}

}  // namespace particleio::detail
