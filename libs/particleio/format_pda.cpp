// pda, the ASCII particle file: words separated by any whitespace.
//
//   ATTRIBUTES name ... TYPES type ... NUMBER_OF_PARTICLES: n BEGIN DATA
//   then n rows of every attribute's values in declaration order
//
// Types: V a vector (three floats), R a float, I an int. Names are kept as they are, except that
// "v" is read as "velocity" and "particleId" as "id" where the file does not hold those names too.
#include "formats.h"
#include "text.h"

namespace particleio::detail {

namespace {

constexpr int kMaxAttributes = 4096;

std::string readAlias(const std::string& name, const std::vector<std::string>& all) {
  const char* canonical = name == "v" ? "velocity" : name == "particleId" ? "id" : nullptr;
  if (!canonical || std::find(all.begin(), all.end(), canonical) != all.end()) return name;
  return canonical;
}

std::string pdaError(const Words& w, const std::string& what) {
  return w.source().error().empty() ? "pda text: expected " + what : w.source().error();
}

}  // namespace

bool readPda(Source& in, ReadResult& out, ParseState& state) {
  Words words(in);
  if (!words.expect("ATTRIBUTES")) {
    out.error = "not a pda file (it must begin with ATTRIBUTES)";
    return false;
  }
  std::vector<std::string> names;
  for (std::string w;;) {
    if (!words.next(w)) {
      out.error = pdaError(words, "TYPES after the attribute names");
      return false;
    }
    if (w == "TYPES") break;
    if (int(names.size()) == kMaxAttributes) {
      out.error = "pda file has more than " + std::to_string(kMaxAttributes) + " attributes";
      return false;
    }
    names.push_back(w);
  }
  std::vector<AttributeType> types;
  for (std::string w;;) {
    if (!words.next(w)) {
      out.error = pdaError(words, "NUMBER_OF_PARTICLES: after the types");
      return false;
    }
    if (w == "NUMBER_OF_PARTICLES:") break;
    if (w != "V" && w != "R" && w != "I") {
      out.error = "pda file has the unknown type \"" + w.substr(0, 32) + "\"";
      return false;
    }
    if (types.size() == names.size()) {
      out.error = "pda file has more types than attribute names";
      return false;
    }
    types.push_back(w == "V" ? AttributeType::Vector : w == "R" ? AttributeType::Float : AttributeType::Int);
  }
  if (types.size() != names.size()) {
    out.error = "pda file has " + std::to_string(names.size()) + " attribute names but " +
                std::to_string(types.size()) + " types";
    return false;
  }
  int32_t count;
  if (!words.number(count) || count < 0) {
    out.error = pdaError(words, "a particle count of 0 or more");
    return false;
  }
  if (!words.expect("BEGIN") || !words.expect("DATA")) {
    out.error = pdaError(words, "BEGIN DATA");
    return false;
  }
  std::vector<Attribute> attributes;
  for (std::size_t k = 0; k < names.size(); ++k) {
    attributes.push_back(addFileAttribute(out.set, readAlias(names[k], names), types[k], out.error));
    if (!attributes.back().valid()) return false;
  }
  out.particleCount = count;
  if (state.headersOnly) return true;
  std::string w;
  for (int p = 0; p < count; ++p) {
    // A batch of particles at a time as their text arrives, never all at once from the count.
    if (p == out.set.particleCount() && out.set.addParticles(std::min(kBatch, count - p)) < 0) {
      out.error = "out of memory";
      return false;
    }
    for (const Attribute& a : attributes)
      for (int c = 0; c < a.count; ++c) {
        const bool ok = words.next(w) && (a.type == AttributeType::Int ? Words::parseNumber(w, *out.set.ints(a, p))
                                                                      : Words::parseNumber(w, out.set.floats(a, p)[c]));
        if (!ok) {
          out.error = pdaError(words, "the values of particle " + std::to_string(p) + " (\"" + a.name + "\")");
          return false;
        }
      }
  }
  if (!words.atEnd()) {
    out.error = in.error().empty() ? "pda file holds more values than its particles" : in.error();
    return false;
  }
  state.complete = true;
  return true;
}

bool writePda(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut) {
  std::vector<Attribute> attributes;
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    // A name the words of the file would split or take for a keyword has no place.
    const bool fits = a.name.find_first_of(" \t\r\n") == std::string::npos && a.name != "TYPES" &&
                      a.name != "NUMBER_OF_PARTICLES:";
    if (fits) attributes.push_back(a);
    else leftOut.push_back(a.name);
  }
  std::string s = "ATTRIBUTES\n";
  for (const Attribute& a : attributes) s += " " + a.name;
  s += "\nTYPES\n";
  for (const Attribute& a : attributes)
    s += a.type == AttributeType::Vector ? " V" : a.type == AttributeType::Float ? " R" : " I";
  s += "\nNUMBER_OF_PARTICLES: " + std::to_string(set.particleCount()) + "\nBEGIN DATA\n";
  BlockWriter out(sink);
  for (int p = 0; p < set.particleCount(); ++p) {
    for (const Attribute& a : attributes)
      for (int c = 0; c < a.count; ++c) {
        if (a.type == AttributeType::Int) appendNumber(s, *set.ints(a, p));
        else appendNumber(s, set.floats(a, p)[c]);
        s += ' ';
      }
    s += '\n';
    spillText(out, s);
  }
  return finishText(out, sink, s, error);
}

}  // namespace particleio::detail
