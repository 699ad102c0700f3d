// rib, the renderer's scene description: one Points call holding the particles (write only).
//
//   version 3.04
//   AttributeBegin
//     ResourceBegin
//       Attribute "identifier" "name" ["particles"]
//       Points "P" [ x y z ... ]
//       "vertex vector velocity" [ ... ]      every other attribute, declared inline
//       "width" [ ... ] or "constantwidth" [1.0]
//     ResourceEnd
//   AttributeEnd
//
// "position" is P; "radius" becomes "width", which is a diameter: twice the radius. Names the
// renderer does not predeclare carry their declaration ("vertex float id"); ints are written as
// integers of a float variable. Values are broken into lines of about a dozen.
#include "formats.h"
#include "text.h"

namespace particleio::detail {

bool writeRib(Sink& sink, const ParticleSet& set, std::string& error, std::vector<std::string>& leftOut) {
  const Attribute position = attributeOf(set, "position", AttributeType::Vector);
  if (!position.valid()) {
    error = "a rib file needs the vector attribute \"position\"";
    return false;
  }
  const Attribute radius = attributeOf(set, "radius", AttributeType::Float);
  struct Written {
    Attribute attribute;
    std::string name;  // with its declaration
    float scale;
  };
  std::vector<Written> written = {{position, "P", 1.0f}};
  if (radius.valid()) written.push_back({radius, "width", 2.0f});
  for (int k = 0; k < set.attributeCount(); ++k) {
    const Attribute a = set.attribute(k);
    if (a.index == position.index || a.index == radius.index) continue;
    // A name with a quote or a space would end or split the declaration; "P" and "width" are taken.
    if (a.name.find_first_of("\" \t\r\n\\") != std::string::npos || a.name == "P" || a.name == "width" ||
        a.name == "constantwidth") {
      leftOut.push_back(a.name);
      continue;
    }
    written.push_back({a, std::string("vertex ") + (a.type == AttributeType::Vector ? "vector " : "float ") + a.name, 1.0f});
  }
  BlockWriter out(sink);
  std::string s =
      "version 3.04\nAttributeBegin\n  ResourceBegin\n    Attribute \"identifier\" \"name\" [\"particles\"]\n    Points ";
  const int count = set.particleCount();
  for (std::size_t k = 0; k < written.size(); ++k) {
    const Written& w = written[k];
    if (k) s += "\n    ";
    s += "\"" + w.name + "\" [ ";
    int sinceBreak = 0;
    for (int p = 0; p < count; ++p) {
      for (int c = 0; c < w.attribute.count; ++c) {
        if (w.attribute.type == AttributeType::Int) appendNumber(s, *set.ints(w.attribute, p));
        else appendNumber(s, set.floats(w.attribute, p)[c] * w.scale);
        s += ' ';
      }
      sinceBreak += w.attribute.count;
      if (sinceBreak > 12 && p + 1 < count) {
        s += "\n    ";
        sinceBreak = 0;
      }
      spillText(out, s);
    }
    s += "]";
  }
  if (!radius.valid()) s += "\n    \"constantwidth\" [1.0]";
  s += "\n  ResourceEnd\nAttributeEnd\n";
  return finishText(out, sink, s, error);
}

}  // namespace particleio::detail
