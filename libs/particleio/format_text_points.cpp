// Two point lists as text, one point per line: xyz, ours, and pts, the scanners' list (read only).
//
//   xyz   x y z                 every line that is not blank, each ended (the last one too); the
//                               particles' ids are their lines' order
//   pts   a first line with a count (the points are the lines read: scans put one after another
//         hold more, a file cut short fewer, which is refused), then lines of
//         x y z, x y z remission, x y z r g b, x y z remission r g b or x y z remission quality r g b;
//         the second line's word count sets the layout, lines of fewer words (blank lines, the count
//         lines of scans put one after another) are passed over
//
// pts stores y and z the other way round; its colours are 0-255 and become "pointColor" 0-1.
#include "formats.h"
#include "text.h"

namespace particleio::detail {

namespace {

constexpr std::size_t kMaxLine = 4096;

// Particles are added a batch at a time as their lines arrive.
bool room(ParticleSet& set, int p, std::string& error) {
  if (p < set.particleCount()) return true;
  if (set.addParticles(kBatch) >= 0) return true;
  error = "out of memory";
  return false;
}

// The last batch is cut back to the lines read, its memory kept: a copy would take the set's
// memory twice over.
bool trim(ParticleSet& set, int count, std::string&) {
  truncateParticles(set, count);
  return true;
}

}  // namespace

bool readXyz(Source& in, ReadResult& out, ParseState& state) {
  TextSource text(in);
  const Attribute position = out.set.addAttribute("position", AttributeType::Vector);
  const Attribute id = out.set.addAttribute("id", AttributeType::Int);
  std::string line;
  bool tooLong;
  int count = 0;
  for (int64_t number = 1; text.line(line, kMaxLine, tooLong); ++number) {
    std::string_view words[3];
    bool more;
    const int n = splitLine(line, words, 3, more);
    if (n == 0) continue;
    // Every line written ends: a last one that does not was cut short, its last number with it.
    if (!text.lineEnded()) {
      out.error = "xyz file ends early, inside line " + std::to_string(number);
      return false;
    }
    float xyz[3];
    bool ok = n == 3 && !more;
    for (int c = 0; ok && c < 3; ++c) ok = Words::parseNumber(words[c], xyz[c]);
    if (!ok) {
      out.error = "xyz line " + std::to_string(number) + " is not three numbers";
      return false;
    }
    if (count == std::numeric_limits<int32_t>::max()) {
      out.error = "xyz file has too many points";
      return false;
    }
    if (!state.headersOnly) {
      if (!room(out.set, count, out.error)) return false;
      std::memcpy(out.set.floats(position, count), xyz, sizeof xyz);
      *out.set.ints(id, count) = count;
    }
    ++count;
  }
  if (tooLong || !in.error().empty()) {
    out.error = tooLong ? "xyz file has a line longer than " + std::to_string(kMaxLine) : in.error();
    return false;
  }
  out.particleCount = count;
  if (!state.headersOnly && !trim(out.set, count, out.error)) return false;
  state.complete = true;
  return true;
}

bool writeXyz(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut) {
  const Attribute position = attributeOf(set, "position", AttributeType::Vector);
  for (int k = 0; k < set.attributeCount(); ++k)
    if (k != position.index && set.attribute(k).name != "id") leftOut.push_back(set.attribute(k).name);
  BlockWriter out(sink);
  std::string s;
  for (int p = 0; p < set.particleCount(); ++p) {
    for (int c = 0; c < 3; ++c) {
      if (c) s += ' ';
      appendNumber(s, position.valid() ? set.floats(position, p)[c] : 0.0f);
    }
    s += '\n';
    spillText(out, s);
  }
  return finishText(out, sink, s, error);
}

bool readPts(Source& in, ReadResult& out, ParseState& state) {
  TextSource text(in);
  std::string line;
  bool tooLong;
  std::string_view words[8];
  bool more;
  int64_t declared;
  if (!text.line(line, kMaxLine, tooLong) || splitLine(line, words, 1, more) != 1 || more ||
      !Words::parseNumber(words[0], declared) || declared < 0) {
    out.error = in.error().empty() ? "not a pts file (its first line must be a point count)" : in.error();
    return false;
  }
  const Attribute position = out.set.addAttribute("position", AttributeType::Vector);
  const Attribute id = out.set.addAttribute("id", AttributeType::Int);
  Attribute remission, quality, color;
  int layout = 0;
  int count = 0;
  for (int64_t number = 2; text.line(line, kMaxLine, tooLong); ++number) {
    const int n = splitLine(line, words, 8, more);
    if (layout == 0) {
      if (more || (n != 3 && n != 4 && n != 6 && n != 7 && n != 8)) {
        out.error = "pts line 2 has " + (more ? std::string("more than 8") : std::to_string(n)) +
                    " values, not 3, 4, 6, 7 or 8";
        return false;
      }
      layout = n;
      if (n == 4 || n >= 7) remission = out.set.addAttribute("remission", AttributeType::Float);
      if (n == 8) quality = out.set.addAttribute("quality", AttributeType::Int);
      if (n >= 6) color = out.set.addAttribute("pointColor", AttributeType::Vector);
    }
    if (n < layout) continue;
    double v[8];
    bool ok = n == layout && !more;
    for (int c = 0; ok && c < n; ++c) ok = Words::parseNumber(words[c], v[c]);
    if (!ok) {
      out.error = "pts line " + std::to_string(number) + " is not " + std::to_string(layout) + " numbers";
      return false;
    }
    if (count == std::numeric_limits<int32_t>::max()) {
      out.error = "pts file has too many points";
      return false;
    }
    if (!state.headersOnly) {
      if (!room(out.set, count, out.error)) return false;
      float* x = out.set.floats(position, count);
      x[0] = toFloat(v[0]);
      x[1] = toFloat(v[2]);
      x[2] = toFloat(v[1]);
      *out.set.ints(id, count) = count;
      if (remission.valid()) *out.set.floats(remission, count) = toFloat(v[3]);
      if (quality.valid()) *out.set.ints(quality, count) = toInt32(v[4]);
      // The colour is the last three values, whatever comes before them.
      if (color.valid())
        for (int c = 0; c < 3; ++c) out.set.floats(color, count)[c] = toFloat(v[n - 3 + c] / 255.0);
    }
    ++count;
  }
  if (tooLong || !in.error().empty()) {
    out.error = tooLong ? "pts file has a line longer than " + std::to_string(kMaxLine) : in.error();
    return false;
  }
  // Fewer points than the first count says: the file was cut short (scans put one after another
  // hold more).
  if (count < declared) {
    out.error = "pts file ends early: " + std::to_string(count) + " of its " + std::to_string(declared) + " points";
    return false;
  }
  out.particleCount = count;
  if (!state.headersOnly && !trim(out.set, count, out.error)) return false;
  state.complete = true;
  return true;
}

}  // namespace particleio::detail
