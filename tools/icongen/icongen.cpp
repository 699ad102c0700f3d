// Draws the plug-in folder's icons: every icon file the registration table names (res/), the
// particle-group icons of the start-up set-up (res/icons), the icons some classes pick at run time
// (obstacle states, the unregistered utilities) and the eye pictures of the visibility switch
// (res/scenes).
//
//   icongen <plug-in folder>
//
// Each icon is a pictogram of its family (a tile in the family's colour with the family's sign)
// and, where a family holds several classes, the first letter of what sets the class apart, so
// that two classes of one family tell apart in a list. 32 x 32 RGBA TIFF, the size the viewers
// draw; the same bytes on every build.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/picture_files.h"
#include "plugin/registrations.h"
#include "plugin/startup.h"

namespace {

namespace fs = std::filesystem;

// Channels run from 0 to 1 and carry no alpha; opacity goes to Canvas::Paint as a separate
// argument.
struct Rgb {
  double r, g, b;
};

// Straight RGBA in 0..1, painted with coverage from 4 x 4 samples per pixel.
class Canvas {
 public:
  // Starts every pixel at zero in all four channels, so whatever no shape covers stays fully
  // transparent in the written picture.
  Canvas(int w, int h) : w_(w), h_(h), px_(std::size_t(w) * h * 4, 0.0) {}

  using Shape = std::function<bool(double, double)>;

  // Blends one shape over what is already there, so the order of calls is the stacking order: a
  // later shape covers an earlier one. The shape is asked about points in pixel coordinates, with
  // y growing downward, and knows nothing of the canvas size; parts outside the canvas are simply
  // not sampled.
  void Paint(const Shape& inside, Rgb c, double alpha = 1.0) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        int hits = 0;
        // Sample points sit at 1/8, 3/8, 5/8 and 7/8 of the pixel in both directions, so edges on
        // whole coordinates give full or no coverage and stay sharp.
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0);
        // Besides saving work, this keeps outA above zero for any positive alpha; on a still
        // transparent pixel the division below would otherwise be 0 / 0.
        if (hits == 0) continue;
        // Coverage scales the opacity: 8 of 16 samples at alpha 0.6 give 0.3.
        const double a = alpha * hits / 16.0;
        double* p = &px_[(std::size_t(y) * w_ + x) * 4];
        const double outA = a + p[3] * (1.0 - a);
        const double src[3] = {c.r, c.g, c.b};
        // Colours are stored unmultiplied, so the old colour is weighted by its own alpha and the
        // sum divided by the new alpha. Over an empty pixel the result is exactly the source
        // colour; over an opaque one with a = 0.3 it is 0.3 of the new colour and 0.7 of the old.
        for (int k = 0; k < 3; ++k) p[k] = (src[k] * a + p[k] * p[3] * (1.0 - a)) / outA;
        // Written only after the colour loop, which still needs the old alpha.
        p[3] = outA;
      }
  }

  // Rows from top to bottom, four bytes per pixel in the order R, G, B, A. Values are rounded
  // rather than cut off, so 0.5 becomes 128.
  std::vector<unsigned char> Bytes() const {
    std::vector<unsigned char> out(px_.size());
    for (std::size_t i = 0; i < px_.size(); ++i)
      out[i] = static_cast<unsigned char>(std::lround(std::clamp(px_[i], 0.0, 1.0) * 255.0));
    return out;
  }
  int Width() const { return w_; }
  int Height() const { return h_; }

 private:
  int w_, h_;
  std::vector<double> px_;
};

// Shapes in pixel coordinates.
Canvas::Shape Disc(double cx, double cy, double r) {
  return [=](double x, double y) { return std::hypot(x - cx, y - cy) <= r; };
}
// The stroke is centred on the radius: r = 9 and w = 3 cover distances from 7.5 to 10.5.
Canvas::Shape Ring(double cx, double cy, double r, double w) {
  return [=](double x, double y) { return std::abs(std::hypot(x - cx, y - cy) - r) <= w / 2; };
}
Canvas::Shape Ellipse(double cx, double cy, double rx, double ry) {
  return [=](double x, double y) { return std::pow((x - cx) / rx, 2) + std::pow((y - cy) / ry, 2) <= 1.0; };
}
// Measures the distance to the nearest point of the line from a to b. Because t is clamped to the
// ends, the stroke has round caps that reach w / 2 beyond both end points.
Canvas::Shape Segment(double ax, double ay, double bx, double by, double w) {
  return [=](double x, double y) {
    const double dx = bx - ax, dy = by - ay, len2 = dx * dx + dy * dy;
    // The test on len2 avoids a division by zero when both ends coincide; the shape is then a disc
    // of diameter w.
    const double t = len2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0) : 0.0;
    return std::hypot(x - (ax + t * dx), y - (ay + t * dy)) <= w / 2;
  };
}
// The radius rounds all four corners. qx and qy say how far a point lies beyond the inner
// rectangle that remains after taking the radius off each side, and only in a corner are both
// positive. In Box(1, 1, 31, 31, 6) the point (1.5, 1.5) gives 5.5 and 5.5, a distance of about
// 7.8, so it is outside.
Canvas::Shape Box(double x0, double y0, double x1, double y1, double radius = 0.0) {
  return [=](double x, double y) {
    const double qx = std::max(std::max(x0 + radius - x, x - (x1 - radius)), 0.0);
    const double qy = std::max(std::max(y0 + radius - y, y - (y1 - radius)), 0.0);
    return x >= x0 && x <= x1 && y >= y0 && y <= y1 && std::hypot(qx, qy) <= radius;
  };
}
// A point is inside when it lies on the same side of all three edges. Both signs are accepted, so
// the corners may be given in either winding order.
Canvas::Shape Triangle(double ax, double ay, double bx, double by, double cx, double cy) {
  return [=](double x, double y) {
    auto side = [&](double px, double py, double qx, double qy) { return (qx - px) * (y - py) - (qy - py) * (x - px); };
    const double d1 = side(ax, ay, bx, by), d2 = side(bx, by, cx, cy), d3 = side(cx, cy, ax, ay);
    return (d1 >= 0 && d2 >= 0 && d3 >= 0) || (d1 <= 0 && d2 <= 0 && d3 <= 0);
  };
}
// The frame grows inward from the given rectangle, so its outer size does not change with w.
Canvas::Shape Outline(double x0, double y0, double x1, double y1, double w) {
  return [=](double x, double y) {
    const bool outer = x >= x0 && x <= x1 && y >= y0 && y <= y1;
    const bool inner = x > x0 + w && x < x1 - w && y > y0 + w && y < y1 - w;
    return outer && !inner;
  };
}
// A sine stroke, starting and ending on cy when periods is a multiple of one half. A positive amp
// rises first, since y grows downward; a negative one dips first. x1 must be greater than x0.
Canvas::Shape Wave(double x0, double x1, double cy, double amp, double periods, double w) {
  return [=](double x, double y) {
    if (x < x0 - w || x > x1 + w) return false;
    const double kPi = 3.14159265358979323846;
    // Approximates the distance to the curve by stepping along x in quarter pixels, which sets
    // discs of diameter w close enough to look like one line. A much thinner stroke or a much
    // steeper curve would need a smaller step.
    for (double t = x0; t <= x1; t += 0.25) {
      const double wy = cy - amp * std::sin((t - x0) / (x1 - x0) * periods * 2 * kPi);
      if (std::hypot(x - t, y - wy) <= w / 2) return true;
    }
    return false;
  };
}

const Rgb kWhite{1, 1, 1};

// Adding a sign needs a case in DrawSign as well; the switch there has no default, so a sign
// without one would leave the tile bare.
enum class Sign {
  Logo, Tree, Grid, Funnel, Arrow, Spout, Gear, Particle, Cluster, Cube, Beaker, Sphere, Mesh, Wave, Slider,
  Info, Download, Tag, Brush, Spline, Dots
};

// The family: which names it takes, its tile colour and its sign; the first match wins.
struct Family {
  const char* prefix;
  Rgb colour;
  Sign sign;
  bool lettered;  // several classes share the family
};
// Order matters wherever one prefix begins another: "nodegroupviewer" must stand before
// "nodegroup", "general_channel" before "general_", and "c4d_gridforce" and "c4d_couple" before
// "c4d_". The empty prefix matches every name and therefore has to stay last.
constexpr Family kFamilies[] = {
    {"tolum", {0.10, 0.35, 0.75}, Sign::Logo, false},
    {"quarn_logo_icon", {0.10, 0.35, 0.75}, Sign::Logo, false},
    {"nodegroupviewer", {0.35, 0.35, 0.45}, Sign::Tree, false},
    {"nodegroup", {0.30, 0.45, 0.70}, Sign::Tree, false},
    {"pipeline", {0.35, 0.35, 0.45}, Sign::Dots, false},
    {"helpdesigner", {0.35, 0.35, 0.45}, Sign::Info, true},
    {"help", {0.35, 0.35, 0.45}, Sign::Info, false},
    {"onlineupdater", {0.35, 0.35, 0.45}, Sign::Download, false},
    {"channel", {0.10, 0.55, 0.55}, Sign::Grid, true},
    {"general_channel", {0.10, 0.55, 0.55}, Sign::Grid, true},
    {"particleconstraint_", {0.85, 0.50, 0.10}, Sign::Funnel, true},
    {"constraint_", {0.85, 0.50, 0.10}, Sign::Funnel, true},
    {"force_", {0.80, 0.20, 0.20}, Sign::Arrow, true},
    {"df_", {0.80, 0.20, 0.20}, Sign::Arrow, true},
    {"pf_", {0.70, 0.15, 0.35}, Sign::Arrow, true},
    {"particleforce_", {0.70, 0.15, 0.35}, Sign::Arrow, true},
    {"c4d_gridforce", {0.80, 0.20, 0.20}, Sign::Arrow, false},
    {"emitter_", {0.20, 0.60, 0.25}, Sign::Spout, true},
    {"property_", {0.55, 0.30, 0.70}, Sign::Particle, true},
    {"particlegroup", {0.45, 0.25, 0.60}, Sign::Cluster, false},
    {"setup_", {0.75, 0.65, 0.10}, Sign::Cube, true},
    {"dynamics_", {0.15, 0.45, 0.80}, Sign::Beaker, true},
    {"multivolume_effector", {0.45, 0.50, 0.55}, Sign::Sphere, true},
    {"multivolume", {0.45, 0.50, 0.55}, Sign::Sphere, true},
    {"volume", {0.45, 0.50, 0.55}, Sign::Sphere, true},
    {"multimesh", {0.45, 0.50, 0.55}, Sign::Mesh, true},
    {"mesh", {0.45, 0.50, 0.55}, Sign::Mesh, false},
    {"surface_", {0.20, 0.50, 0.70}, Sign::Wave, true},
    {"general_", {0.40, 0.40, 0.40}, Sign::Slider, true},
    {"obstacle", {0.55, 0.45, 0.30}, Sign::Tag, true},
    {"c4d_couple", {0.55, 0.45, 0.30}, Sign::Tag, true},
    {"vraygizmo", {0.55, 0.45, 0.30}, Sign::Tag, true},
    {"cstag", {0.55, 0.45, 0.30}, Sign::Tag, true},
    {"kelmcollision", {0.55, 0.45, 0.30}, Sign::Tag, true},
    {"brush", {0.60, 0.30, 0.50}, Sign::Brush, false},
    {"c4d_", {0.30, 0.55, 0.40}, Sign::Spline, true},
    // Grid, particle, mesh and channel operators, instant operators and the utilities' dynamics.
    {"", {0.20, 0.30, 0.65}, Sign::Gear, true},
};

// The stem is the file name without its extension. The result refers into the static table, so it
// stays valid for the whole run. A stem shorter than a prefix simply compares unequal.
const Family& FamilyOf(const std::string& stem) {
  for (const Family& f : kFamilies)
    if (stem.compare(0, std::string_view(f.prefix).size(), f.prefix) == 0) return f;
  return kFamilies[std::size(kFamilies) - 1];
}

// What sets the class apart within its family: the name after the family's prefix and after words
// that most of a family shares.
char LetterOf(const std::string& stem, const Family& f) {
  // For "obstacle_kin" the prefix leaves "_kin", the loop takes off the underscore, and the letter
  // is K.
  std::string rest = stem.substr(std::string_view(f.prefix).size());
  // One pass in this order, each entry removed at most once and only from the front. The
  // underscore is listed twice so that one left behind after "grid" or "particle" goes too.
  for (const char* common : {"operator_", "celloperator_", "mop_", "pop_", "instant_", "c4d_", "_", "grid",
                             "particle", "_"})
    if (rest.compare(0, std::string_view(common).size(), common) == 0) rest = rest.substr(std::string_view(common).size());
  // If nothing is left, the whole stem supplies the letter: "kelmcollision" is itself a prefix and
  // gets K. Digits and punctuation are skipped, and the cast is needed because isalpha is
  // undefined for negative char values.
  for (char c : rest.empty() ? stem : rest)
    if (std::isalpha(static_cast<unsigned char>(c))) return char(std::toupper(static_cast<unsigned char>(c)));
  // Without any letter the result is 0, for which LetterRows gives null, and Icon then draws no
  // badge.
  return 0;
}

// 3 x 5 letters, rows top to bottom, bit 2 the left column.
const unsigned char* LetterRows(char c) {
  // A row's three low bits are its pixels: A starts with 2 (.#.), then 5 (#.#), then 7 (###).
  static const unsigned char kFont[26][5] = {
      {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6}, {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7}, {7, 4, 6, 4, 4},
      {3, 4, 5, 5, 3}, {5, 5, 7, 5, 5}, {7, 2, 2, 2, 7}, {1, 1, 1, 5, 2}, {5, 5, 6, 5, 5}, {4, 4, 4, 4, 7},
      {5, 7, 7, 5, 5}, {6, 5, 5, 5, 5}, {2, 5, 5, 5, 2}, {6, 5, 6, 4, 4}, {2, 5, 5, 6, 3}, {6, 5, 6, 5, 5},
      {3, 4, 2, 1, 6}, {7, 2, 2, 2, 2}, {5, 5, 5, 5, 7}, {5, 5, 5, 5, 2}, {5, 5, 7, 7, 5}, {5, 5, 2, 5, 5},
      {5, 5, 2, 2, 2}, {7, 1, 2, 4, 7}};
  return c >= 'A' && c <= 'Z' ? kFont[c - 'A'] : nullptr;
}

// All coordinates assume the 32 x 32 canvas that Icon creates. w is the ink colour, not a width.
void DrawSign(Canvas& c, Sign s, Rgb w) {
  switch (s) {
    case Sign::Logo:
      c.Paint(Ring(16, 16, 9, 3), w);
      c.Paint(Disc(16, 16, 3.5), w);
      break;
    case Sign::Tree:
      c.Paint(Box(7, 6, 15, 12, 1), w);
      c.Paint(Segment(11, 12, 11, 22, 2), w);
      c.Paint(Segment(11, 17, 18, 17, 2), w);
      c.Paint(Segment(11, 22, 18, 22, 2), w);
      c.Paint(Box(18, 14, 25, 19.5, 1), w);
      c.Paint(Box(18, 19.5, 25, 25, 1), w);
      break;
    case Sign::Dots:
      for (int i = 0; i < 3; ++i) {
        c.Paint(Disc(8, 9 + 7 * i, 2.2), w);
        c.Paint(Segment(12, 9 + 7 * i, 25, 9 + 7 * i, 2.2), w);
      }
      break;
    case Sign::Info:
      c.Paint(Ring(16, 16, 10, 2.5), w);
      c.Paint(Disc(16, 10.5, 1.8), w);
      c.Paint(Segment(16, 15, 16, 22, 3), w);
      break;
    case Sign::Download:
      c.Paint(Segment(16, 6, 16, 19, 3), w);
      c.Paint(Triangle(9, 16, 23, 16, 16, 24), w);
      c.Paint(Segment(8, 26, 24, 26, 2.5), w);
      break;
    case Sign::Grid:
      c.Paint(Outline(6, 6, 26, 26, 2), w);
      // The lines divide the frame from 6 to 26 into thirds: 6 + 20 / 3 = 12.67 and 6 + 40 / 3 =
      // 19.33.
      for (double v : {12.67, 19.33}) {
        c.Paint(Segment(v, 6, v, 26, 1.5), w);
        c.Paint(Segment(6, v, 26, v, 1.5), w);
      }
      break;
    case Sign::Funnel:
      c.Paint(Triangle(6, 7, 26, 7, 16, 19), w);
      c.Paint(Box(14, 18, 18, 26), w);
      break;
    case Sign::Arrow:
      c.Paint(Segment(7, 25, 20, 12, 3.5), w);
      c.Paint(Triangle(13, 8, 25, 7, 24, 19), w);
      break;
    case Sign::Spout:
      c.Paint(Disc(10, 16, 5), w);
      c.Paint(Segment(17, 16, 26, 16, 2), w);
      c.Paint(Segment(16, 11, 24, 6, 2), w);
      c.Paint(Segment(16, 21, 24, 26, 2), w);
      break;
    case Sign::Gear:
      c.Paint(Ring(16, 16, 6.5, 4), w);
      for (int i = 0; i < 8; ++i) {
        const double a = i * 3.14159265358979323846 / 4;
        // Eight teeth, 45 degrees apart. The ring reaches out to 8.5, so teeth that start at 8
        // join it without a gap.
        c.Paint(Segment(16 + 8 * std::cos(a), 16 + 8 * std::sin(a), 16 + 11 * std::cos(a), 16 + 11 * std::sin(a), 3.5), w);
      }
      break;
    case Sign::Particle:
      c.Paint(Disc(16, 16, 4.5), w);
      c.Paint(Ring(16, 16, 10, 1.5), w, 0.7);
      c.Paint(Disc(24.5, 11, 2), w);
      break;
    case Sign::Cluster: {
      const double dots[][3] = {{11, 11, 3.5}, {21, 10, 3}, {16, 17, 4}, {9, 22, 3}, {22.5, 22, 3.5}};
      for (const auto& d : dots) c.Paint(Disc(d[0], d[1], d[2]), w);
      break;
    }
    case Sign::Cube:
      c.Paint(Outline(6, 11, 21, 26, 2), w);
      c.Paint(Segment(7, 11, 12, 6, 2), w);
      c.Paint(Segment(21, 11, 26, 6, 2), w);
      c.Paint(Segment(21, 25, 26, 20, 2), w);
      c.Paint(Segment(12, 6, 26, 6, 2), w);
      c.Paint(Segment(26, 6, 26, 20, 2), w);
      break;
    case Sign::Beaker:
      // The translucent filling comes first so that the solid walls and floor cover its edges.
      c.Paint(Box(9, 16, 23, 25, 2), w, 0.6);
      c.Paint(Segment(8, 6, 8, 24, 2.5), w);
      c.Paint(Segment(24, 6, 24, 24, 2.5), w);
      c.Paint(Segment(8, 25, 24, 25, 2.5), w);
      break;
    case Sign::Sphere:
      c.Paint(Disc(16, 16, 10), w);
      // This grey repeats the tile colour of the Sphere families in kFamilies, so the band looks
      // like the tile showing through; change both together.
      c.Paint(Ellipse(16, 16, 10, 3), {0.45, 0.50, 0.55}, 0.5);
      break;
    case Sign::Mesh:
      c.Paint(Segment(16, 6, 6, 25, 2), w);
      c.Paint(Segment(6, 25, 26, 25, 2), w);
      c.Paint(Segment(26, 25, 16, 6, 2), w);
      c.Paint(Segment(16, 6, 16, 25, 1.5), w);
      c.Paint(Segment(11, 15.5, 21, 15.5, 1.5), w);
      break;
    case Sign::Wave:
      c.Paint(Wave(5, 27, 13, 4, 1.5, 2.5), w);
      c.Paint(Wave(5, 27, 21, 3, 1.5, 2), w, 0.7);
      break;
    case Sign::Slider:
      c.Paint(Segment(6, 16, 26, 16, 2), w);
      c.Paint(Disc(13, 16, 4.5), w);
      break;
    case Sign::Tag:
      c.Paint(Box(11, 8, 26, 24, 2), w);
      c.Paint(Triangle(11, 8, 11, 24, 4, 16), w);
      break;
    case Sign::Brush:
      c.Paint(Segment(25, 6, 14, 18, 3.5), w);
      c.Paint(Ellipse(11, 21.5, 5, 4), w);
      break;
    case Sign::Spline:
      c.Paint(Wave(6, 26, 16, 6, 1, 2.5), w);
      c.Paint(Disc(6, 16, 2.5), w);
      c.Paint(Disc(26, 16, 2.5), w);
      break;
  }
}

Rgb Darker(Rgb c, double f) { return {c.r * f, c.g * f, c.b * f}; }

// The particle-group icons tell the group's state by the colour of their dots: off, and one per
// particle type; every other sign is white.
Rgb InkOf(const std::string& stem) {
  const struct {
    const char* stem;
    Rgb ink;
  } states[] = {{"particlegroup_off", {0.55, 0.55, 0.55}}, {"particlegroup_ps", {1.0, 0.85, 0.3}},
                {"particlegroup_lq", {0.45, 0.75, 1.0}},   {"particlegroup_vp", {0.85, 0.95, 0.95}},
                {"particlegroup_df", {1.0, 0.5, 0.35}}};
  // The whole stem must match, not just its beginning, so a plain "particlegroup" keeps white ink.
  for (const auto& s : states)
    if (stem == s.stem) return s.ink;
  return kWhite;
}

// Builds the picture from back to front: tile, highlight, border, sign, then the letter badge. The
// stem alone decides everything, so renaming an icon file can change its colour, sign and letter.
Canvas Icon(const std::string& stem) {
  const Family& f = FamilyOf(stem);
  Canvas c(32, 32);
  // The tile, lighter at the top.
  c.Paint(Box(1, 1, 31, 31, 6), Darker(f.colour, 0.8));
  // At 0.6 over the tile's 0.8 the upper half comes to 0.4 * 0.8 + 0.6 = 0.92 of the family's
  // colour.
  c.Paint(Box(1, 1, 31, 16, 6), f.colour, 0.6);
  // The border is the tile's shape minus the same shape drawn in by one pixel, with the radius
  // reduced by one to keep its width even around the corners.
  c.Paint([](double x, double y) { return Box(1, 1, 31, 31, 6)(x, y) && !Box(2, 2, 30, 30, 5)(x, y); },
          Darker(f.colour, 0.5));
  DrawSign(c, f.sign, InkOf(stem));
  // One null test covers both cases without a badge: a family that is not lettered and a stem
  // without a letter.
  if (const char letter = f.lettered ? LetterOf(stem, f) : 0; const unsigned char* rows = LetterRows(letter)) {
    // Painted after the sign so that the dark corner hides what lies beneath and the letter stays
    // readable.
    c.Paint(Box(21, 19, 31, 31, 3), Darker(f.colour, 0.45));
    for (int row = 0; row < 5; ++row)
      for (int col = 0; col < 3; ++col)
        if (rows[row] & (4 >> col)) c.Paint(Box(23 + 2 * col, 20 + 2 * row, 25 + 2 * col, 22 + 2 * row), kWhite);
  }
  return c;
}

// The eye of the visibility switch: 25 x 17, open or closed, in the state's colour.
Canvas Eye(Rgb iris, bool closed, bool crossed) {
  Canvas c(25, 17);
  if (closed) {
    // Half a period with a negative amplitude gives a single arc that sags from y = 8 to y = 11 in
    // the middle, like a lowered lid.
    c.Paint(Wave(3, 22, 8, -3, 0.5, 2), {0.25, 0.25, 0.25});
  } else {
    c.Paint(Ellipse(12.5, 8.5, 10.5, 6), {0.95, 0.95, 0.95});
    c.Paint([](double x, double y) { return Ellipse(12.5, 8.5, 10.5, 6)(x, y) && !Ellipse(12.5, 8.5, 9.5, 5)(x, y); },
            {0.2, 0.2, 0.2});
    c.Paint(Disc(12.5, 8.5, 4), iris);
    c.Paint(Disc(12.5, 8.5, 1.8), {0.05, 0.05, 0.05});
  }
  if (crossed) c.Paint(Segment(4, 15, 21, 2, 2), {0.8, 0.1, 0.1});
  return c;
}

// Reports a failure and returns it instead of stopping, which lets main go on with the remaining
// pictures.
bool Write(const fs::path& file, const Canvas& c) {
  const std::vector<unsigned char> rgba = c.Bytes();
  if (hostkit::WriteTiff(file, c.Width(), c.Height(), rgba.data(), true, 5)) return true;
  std::fprintf(stderr, "icongen: cannot write %s\n", file.string().c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icongen <plug-in folder>\n");
    return 1;
  }
  const fs::path res = fs::path(argv[1]) / "res";
  std::error_code ec;
  for (const fs::path& dir : {res, res / "icons", res / "scenes"}) {
    // An existing folder is not an error, so the tool can run again over its own output. The
    // error_code overload reports failures through ec instead of throwing.
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "icongen: cannot create %s: %s\n", dir.string().c_str(), ec.message().c_str());
      return 1;
    }
  }

  // Several rows may name the same icon; the set draws it once, and its sorted order keeps the
  // order of writing independent of the tables.
  std::set<std::string> files;
  for (auto rows : {ptl::GraphViewBaseRows(), ptl::CommandRows(), ptl::ObjectRows(), ptl::ShaderAndMaterialRows(),
                    ptl::TagAndNodeRows(), ptl::SceneHookRows(), ptl::VideoPostRows(), ptl::ToolRows()})
    for (const ptl::ClassRow& row : rows)
      if (row.icon && *row.icon) files.insert(row.icon);
  // Chosen at run time: the obstacle tag's states and the utilities' tags and deformer.
  for (const char* extra : {"obstacle_kin.tif", "obstacle_dyn.tif", "kelmdynamics.tif", "kelmcollision.tif"})
    files.insert(extra);

  bool ok = true;
  // Cuts at the last dot; a name without one is kept whole, because rfind then returns npos.
  auto stemOf = [](const std::string& file) { return file.substr(0, file.rfind('.')); };
  // &= evaluates its right side even when ok is already false, so one failed file does not keep
  // the later ones from being written.
  for (const std::string& file : files) ok &= Write(res / file, Icon(stemOf(file)));
  for (const StartupIcon& icon : kParticleGroupIcons) ok &= Write(res / "icons" / icon.file, Icon(stemOf(icon.file)));
  // Goes into res/icons under a fixed name, apart from the files collected above, which go
  // straight into res.
  ok &= Write(res / "icons" / "cstag.tif", Icon("cstag"));

  const struct {
    const char* file;
    Rgb eye;
    bool closed, crossed;
  } eyes[] = {
      {"cg_eye_vis.tif", {0.2, 0.6, 0.9}, false, false},   {"cg_eye_inv.tif", {0.5, 0.5, 0.5}, true, false},
      {"cg_eye_off.tif", {0.5, 0.5, 0.5}, false, true},    {"cg_eye_visoff.tif", {0.9, 0.6, 0.1}, false, false},
      {"cg_eye_boolvis.tif", {0.2, 0.7, 0.3}, false, false}, {"cg_eye_boolinvis.tif", {0.5, 0.5, 0.5}, true, false},
  };
  for (const auto& e : eyes) ok &= Write(res / "scenes" / e.file, Eye(e.eye, e.closed, e.crossed));
  // Any picture that could not be written makes the exit code 1, so a calling build step can
  // notice it.
  return ok ? 0 : 1;
}
