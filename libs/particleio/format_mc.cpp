// mc, the animation package's channel cache in its one-file-per-frame form (read only): big-endian
// chunks of a four-letter tag, an i32 size and the data padded to 4 bytes.
//
//   FOR4 <size> CACH   VRSN "0.1", STIM start time, ETIM end time
//   FOR4 <size> MYCH   per channel: CHNM the name with its NUL, SIZE the element count n,
//                      then one data chunk: DBLA n f64, FVCA n x 3 f32, DVCA n x 3 f64, FBCA n f32
//
// Names lose their shape prefix ("pShape1_position" is "position"). A channel of one value named
// "count" belongs to no particle; every other channel holds one element per particle, and all agree
// on their count. "id" (DBLA) is an int. Caches of one file for all frames (a TIME chunk in MYCH)
// and unknown data chunks are refused.
#include "formats.h"

namespace particleio::detail {

namespace {

constexpr std::size_t kMaxName = 1024;

uint64_t padded(uint64_t n) { return (n + 3) & ~uint64_t(3); }

struct Chunk {
  char tag[5] = {};
  uint32_t size = 0;
};

bool readChunk(Source& in, Chunk& c) {
  int32_t size;
  if (!in.read(c.tag, 4) || !readBig(in, size)) return false;
  c.size = uint32_t(size);
  return true;
}

bool is(const Chunk& c, const char* tag) { return std::memcmp(c.tag, tag, 4) == 0; }

std::string tagText(const Chunk& c) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += c.tag[i] >= 0x20 && c.tag[i] < 0x7f ? c.tag[i] : '?';
  return s;
}

// Big-endian doubles or floats of a data chunk into a column, a block at a time.
bool readValues(Source& in, ParticleSet& set, const Attribute& a, int count, bool doubles, std::string& error,
                const std::string& what) {
  if (!doubles) return readColumn(in, set, a, count, true, error, what);
  const std::size_t values = std::size_t(a.count);
  const int batch = batchOf(values * 8);
  auto grow = [&set](int n) { return set.attributeCount() == 1 ? addUnsetParticles(set, n) : set.addParticles(n); };
  if (in.remaining() && set.particleCount() < count && grow(count - set.particleCount()) < 0) {
    error = "out of memory";
    return false;
  }
  auto convert = [&](const uint8_t* src, int done, int n) {
    const std::size_t total = std::size_t(n) * values;
    if (a.type == AttributeType::Int) bigDoublesToInts(set.ints(a, done), src, total);
    else bigDoublesToFloats(set.floats(a, done), src, total);
  };
  auto ended = [&] {
    error = truncated(in, what);
    return false;
  };
  int read = 0;
  if (in.remaining() && convertedBlocks(in, count, values * 8, batch, convert, read)) return read == count || ended();
  for (int done = 0; done < count;) {
    const int n = std::min(batch, count - done);
    // Converted straight from the source's bytes.
    const uint8_t* src = in.take(std::size_t(n) * values * 8);
    if (!src) return ended();
    if (set.particleCount() < done + n && grow(done + n - set.particleCount()) < 0) {
      error = "out of memory";
      return false;
    }
    convert(src, done, n);
    done += n;
  }
  return true;
}

}  // namespace

bool readMc(Source& in, ReadResult& out, ParseState& state) {
  Chunk c;
  char form[4];
  if (!readChunk(in, c) || !is(c, "FOR4") || !in.read(form, 4) || std::memcmp(form, "CACH", 4) != 0) {
    out.error = in.error().empty() ? "not an mc file (it must begin with FOR4 and CACH)" : in.error();
    return false;
  }
  // The header group: its chunks are read past, each by its size.
  if (c.size < 4 || !in.canDeliver(c.size - 4)) {
    out.error = "mc header group size " + std::to_string(c.size) + " is invalid or exceeds the data in the file";
    return false;
  }
  for (uint64_t left = c.size - 4; left > 0;) {
    Chunk h;
    if (left < 8 || !readChunk(in, h)) {
      out.error = left < 8 ? "mc header group size disagrees with its chunks" : truncated(in, "mc header");
      return false;
    }
    const uint64_t bytes = padded(h.size);
    if (bytes + 8 > left || !in.skip(bytes)) {
      out.error = bytes + 8 > left ? "mc chunk " + tagText(h) + " leaves its group" : truncated(in, "mc header");
      return false;
    }
    left -= bytes + 8;
  }
  if (!readChunk(in, c) || !is(c, "FOR4") || !in.read(form, 4) || std::memcmp(form, "MYCH", 4) != 0) {
    out.error = in.error().empty() ? "mc file lacks its channel group (FOR4 MYCH)" : in.error();
    return false;
  }
  if (c.size < 4 || !in.canDeliver(c.size - 4)) {
    out.error = "mc channel group size " + std::to_string(c.size) + " is invalid or exceeds the data in the file";
    return false;
  }
  int count = -1;  // the channels' element count, once one was seen
  for (uint64_t left = c.size - 4; left > 0;) {
    Chunk name, size, data;
    auto take = [&](Chunk& chunk, const char* what) {
      if (left < 8 || !readChunk(in, chunk)) {
        out.error = left < 8 ? "mc channel group size disagrees with its chunks" : truncated(in, what);
        return false;
      }
      left -= 8;
      if (padded(chunk.size) > left) {
        out.error = "mc chunk " + tagText(chunk) + " leaves its group";
        return false;
      }
      left -= padded(chunk.size);
      return true;
    };
    if (!take(name, "mc channel")) return false;
    if (is(name, "TIME")) {
      out.error = "mc caches of one file for every frame are unsupported (one file per frame is read)";
      return false;
    }
    if (!is(name, "CHNM") || name.size < 2 || name.size > kMaxName) {
      out.error = "mc channel does not start with a CHNM chunk of a name";
      return false;
    }
    std::string full(padded(name.size), '\0');
    if (!in.read(full.data(), full.size())) {
      out.error = truncated(in, "mc channel name");
      return false;
    }
    if (full[name.size - 1] != '\0' || std::memchr(full.data(), 0, name.size - 1)) {
      out.error = "mc channel name does not end in its NUL";
      return false;
    }
    full.resize(name.size - 1);
    const std::size_t underscore = full.find('_');
    const std::string channel = underscore == std::string::npos ? full : full.substr(underscore + 1);
    int32_t n;
    if (!take(size, "mc channel size") || !is(size, "SIZE") || size.size != 4 || !readBig(in, n) || n < 0) {
      out.error = in.error().empty() ? "mc channel \"" + full + "\" lacks its SIZE chunk of a count" : in.error();
      return false;
    }
    if (!take(data, "mc channel data")) return false;
    const bool dbla = is(data, "DBLA"), fvca = is(data, "FVCA"), dvca = is(data, "DVCA"), fbca = is(data, "FBCA");
    if (!dbla && !fvca && !dvca && !fbca) {
      out.error = "mc channel \"" + full + "\" has the unknown data type " + tagText(data);
      return false;
    }
    const uint64_t element = fvca ? 12 : dvca ? 24 : dbla ? 8 : 4;
    if (uint64_t(n) * element != data.size) {
      out.error = "mc channel \"" + full + "\" holds " + std::to_string(data.size) + " bytes, not " +
                  std::to_string(n) + " elements";
      return false;
    }
    const uint64_t pad = padded(data.size) - data.size;
    if (channel == "count" && n == 1) {  // the particle count, belonging to no particle
      if (!in.skip(data.size + pad)) {
        out.error = truncated(in, "mc channel \"" + full + "\"");
        return false;
      }
      continue;
    }
    if (count >= 0 && n != count) {
      out.error = "mc channel \"" + full + "\" holds " + std::to_string(n) + " elements, the others " +
                  std::to_string(count);
      return false;
    }
    count = n;
    const AttributeType kind = fvca || dvca ? AttributeType::Vector
                               : channel == "id" && dbla ? AttributeType::Int
                                                 : AttributeType::Float;
    const Attribute a = addFileAttribute(out.set, channel, kind, out.error, true);
    if (!a.valid()) return false;
    if (state.headersOnly) {
      if (!in.skip(data.size + pad)) {
        out.error = truncated(in, "mc channel \"" + full + "\"");
        return false;
      }
      continue;
    }
    if (!readValues(in, out.set, a, n, dbla || dvca, out.error, "mc channel \"" + full + "\"") || !in.skip(pad)) {
      if (out.error.empty()) out.error = truncated(in, "mc channel \"" + full + "\"");
      return false;
    }
  }
  out.particleCount = std::max(count, 0);
  state.complete = true;
  return true;
}

}  // namespace particleio::detail
