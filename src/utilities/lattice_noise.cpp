/*
 * Computes several kinds of noise by hashing integer lattice cells into small tables of
 * pseudo-random values. A position is split into a cell and a fraction; the cell picks the table
 * entries and the fraction weights or interpolates them. Contrast is applied to the finished
 * noise, except in sparse convolution, where it bends the squared distances. The tables live in
 * one static record with a built flag each and are filled on first use, without a lock.
 */
#include "utilities/lattice_noise.h"

#include <cmath>
#include <cstdint>

#include "core/vector_utils.h"
#include "host/random.h"

namespace {

constexpr unsigned char kPerm[256] = {
    225, 155, 210, 108, 175, 199, 221, 144, 203, 116, 70,  213, 69,  158, 33,  252, 5,   82,  173, 133, 222, 139,
    174, 27,  9,   71,  90,  246, 75,  130, 91,  191, 169, 138, 2,   151, 194, 235, 81,  7,   25,  113, 228, 159,
    205, 253, 134, 142, 248, 65,  224, 217, 22,  121, 229, 63,  89,  103, 96,  104, 156, 17,  201, 129, 36,  8,
    165, 110, 237, 117, 231, 56,  132, 211, 152, 20,  181, 111, 239, 218, 170, 163, 51,  172, 157, 47,  80,  212,
    176, 250, 87,  49,  99,  242, 136, 189, 162, 115, 44,  43,  124, 94,  150, 16,  141, 247, 32,  10,  198, 223,
    255, 72,  53,  131, 84,  57,  220, 197, 58,  50,  208, 11,  241, 28,  3,   192, 62,  202, 18,  215, 153, 24,
    76,  41,  15,  179, 39,  46,  55,  6,   128, 167, 23,  188, 106, 34,  187, 140, 164, 73,  112, 182, 244, 195,
    227, 13,  35,  77,  196, 185, 26,  200, 226, 119, 31,  123, 168, 125, 249, 68,  183, 230, 177, 135, 160, 180,
    12,  1,   243, 148, 102, 166, 38,  238, 251, 37,  240, 126, 64,  74,  161, 40,  184, 149, 171, 178, 101, 66,
    29,  59,  146, 61,  254, 107, 42,  86,  154, 4,   236, 232, 120, 21,  233, 209, 45,  98,  193, 114, 78,  19,
    206, 14,  118, 127, 48,  79,  147, 85,  30,  207, 219, 54,  88,  234, 190, 122, 95,  67,  143, 109, 137, 214,
    145, 93,  92,  100, 245, 0,   216, 186, 60,  83,  105, 97,  204, 52};

// The filter table covers squared distances 0 to 4 in steps of 0.01, hence 401 entries. An impulse
// row holds a three-part offset from its cell corner and a signed weight.
struct Tables {
  bool filterBuilt = false;
  float filter[401];
  bool gradientBuilt = false;
  int gradientMode = 0;
  int gradientBuilds = 0;
  float gradient[256][3];
  bool impulseBuilt = false;
  float impulse[256][4];
  bool valueBuilt = false;
  float value[256];
  bool splineBuilt = false;
  float spline[256];
};

Tables& T() {
  static Tables tables;
  return tables;
}

// Masking maps negative cells too (-1 & 255 is 255), so the lattice repeats every 256 cells on
// each axis. The result is a byte and can index the 256-entry tables without a bounds check.
int Index(int ix, int iy, int iz) {
  return kPerm[(kPerm[(kPerm[iz & 255] + iy) & 255] + ix) & 255];
}

float H(std::uint32_t x) { return static_cast<float>(QUARN_GLOBAL::IntegerNoise(x)); }

float Lerp(float t, float a, float b) { return a + t * (b - a); }

float Smooth(float f) { return (3.0f - 2.0f * f) * f * f; }

}  // namespace

namespace {

// The lattice cell of a position and the fractions inside it.
struct Cell {
  int i[3];
  float r[3];
  Cell(float x, float y, float z) {
    NoiseCell(x, i[0], r[0]);
    NoiseCell(y, i[1], r[1]);
    NoiseCell(z, i[2], r[2]);
  }
};

}  // namespace

void NoiseCell(float v, int& cell, float& fraction) {
  const float floor = std::floor(v);
  cell = static_cast<int>(floor);
  fraction = v - floor;
}

// Takes the squared distance, which spares callers a square root, and looks it up in a table
// sampled at the roots. For d2 = 0.25 the index is 25, the distance 0.5 and the result about
// 0.5625.
float CatmullRomFilter(float d2) {
  Tables& t = T();
  if (!t.filterBuilt) {
    for (int i = 0; i <= 400; ++i) {
      const float x = std::sqrt(static_cast<float>(i) * 0.01f);
      t.filter[i] = x < 1.0f ? 0.5f * ((3.0f * x - 5.0f) * x * x + 2.0f) : 0.5f * (((5.0f - x) * x - 8.0f) * x + 4.0f);
    }
    t.filterBuilt = true;
  }
  // Written as a negation so that NaN also returns 0 before the conversion to int.
  if (!(d2 < 4.0f)) return 0.0f;
  const float index = std::floor(d2 * 100.0f + 0.5f);
  return (index >= 0.0f && index <= 400.0f) ? t.filter[static_cast<int>(index)] : 0.0f;
}

// Maps x from 0 to 1 onto the curve from the second knot to the last but one; the outer knots only
// shape its ends. With five knots there are two spans, so x = 0.75 lands halfway between knots[2]
// and knots[3].
float CatmullRomSpline(float x, int knotCount, const float* knots) {
  const int spans = knotCount - 3;
  if (spans < 1) return 0.0f;
  x = x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x);
  x *= static_cast<float>(spans);
  int span = static_cast<int>(x);
  // x = 1 would start a span past the end; holding it back keeps k[3] inside the array.
  if (span > spans - 1) span = spans - 1;
  x -= static_cast<float>(span);
  const float* k = knots + span;
  const float c3 = -0.5f * k[0] + 1.5f * k[1] - 1.5f * k[2] + 0.5f * k[3];
  const float c2 = k[0] - 2.5f * k[1] + 2.0f * k[2] - 0.5f * k[3];
  const float c1 = -0.5f * k[0] + 0.5f * k[2];
  const float c0 = k[1];
  return ((c3 * x + c2) * x + c1) * x + c0;
}

float NoiseContrast(float v, float c) {
  if (c == 0.0f || c == 1.0f) return v;
  if (c > 0.5f) {
    const float r = (v - (1.0f - c)) / (c - (1.0f - c));
    return r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
  }
  if (c <= 0.0f) return v;
  // At c = 0.5 these two tests meet, so a number never reaches the division by 1 - 2c = 0. With c
  // = 0.25, v = 0.4 gives r = 0.3 and the result 0.216.
  if (v < c) return 0.0f;
  if (v >= 1.0f - c) return 1.0f;
  const float r = (v - c) / (1.0f - 2.0f * c);
  return (3.0f - 2.0f * r) * r * r;
}

// Reseeds the generator for each entry, so an entry depends only on its index, seedScale and the
// kind of mode. With seedScale 100, entry 3 gets seed 103 in mode 0 and 300 in other modes.
void InitGradientTable(float seedScale, int mode) {
  Tables& t = T();
  Random random;
  for (int i = 0; i < 256; ++i) {
    const float seed = mode != 0 ? static_cast<float>(i) * seedScale : static_cast<float>(i) + seedScale;
    // Converting a negative float directly to an unsigned type is undefined; the 64-bit step makes
    // it wrap.
    random.Init(static_cast<ULONG>(static_cast<std::int64_t>(seed)));
    Real g1 = 0.0, g2 = 0.0;
    random.GaussianPair(g1, g2);
    const float z = 1.0f - 2.0f * static_cast<float>(g1);
    // If z falls outside -1 to 1 the clamp avoids NaN, and the entry becomes (0, 0, z).
    const float r = std::sqrt(std::fmax(0.0f, 1.0f - z * z));
    const float theta = 2.0f * static_cast<float>(M_PI) * static_cast<float>(g2);
    t.gradient[i][0] = std::cos(theta) * r;
    t.gradient[i][1] = std::sin(theta) * r;
    t.gradient[i][2] = z;
  }
  t.gradientBuilt = true;
  t.gradientMode = mode;
  ++t.gradientBuilds;
}

int GradientTableBuilds() { return T().gradientBuilds; }

// Reads the table without building it; GradientNoise takes care of that before it calls here.
float GradientLattice(int ix, int iy, int iz, float rx, float ry, float rz) {
  const float* g = T().gradient[Index(ix, iy, iz)];
  return g[0] * rx + g[1] * ry + g[2] * rz;
}

float GradientNoise(float x, float y, float z, float scale, int mode, float contrast) {
  Tables& t = T();
  // scale counts only when this line builds the table. A later call with another scale but the
  // same mode keeps the old gradients; InitGradientTable called directly replaces them.
  if (!t.gradientBuilt || t.gradientMode != mode) InitGradientTable(scale * 100.0f, mode);
  const Cell cell(x, y, z);
  const int ix = cell.i[0], iy = cell.i[1], iz = cell.i[2];
  const float fx = cell.r[0], fy = cell.r[1], fz = cell.r[2];
  const float wx = Smooth(fx), wy = Smooth(fy), wz = Smooth(fz);
  auto corner = [&](int dx, int dy, int dz) {
    return GradientLattice(ix + dx, iy + dy, iz + dz, fx - dx, fy - dy, fz - dz);
  };
  const float z0 = Lerp(wy, Lerp(wx, corner(0, 0, 0), corner(1, 0, 0)), Lerp(wx, corner(0, 1, 0), corner(1, 1, 0)));
  const float z1 = Lerp(wy, Lerp(wx, corner(0, 0, 1), corner(1, 0, 1)), Lerp(wx, corner(0, 1, 1), corner(1, 1, 1)));
  return NoiseContrast(Lerp(wz, z0, z1), contrast);
}

// Both parts arrive with contrast already applied, so the weighted sum does not get it again.
float BlendedNoise(float x, float y, float z, float scale, int mode, float contrast) {
  const double sum = 0.7 * GradientNoise(x, y, z, scale, mode, contrast) + 0.3 * SplineValueNoise(x, y, z, contrast);
  return static_cast<float>(sum);
}

void InitImpulseTable(int) {
  Tables& t = T();
  for (std::uint32_t i = 0; i < 256; ++i) {
    t.impulse[i][0] = H(17 * (i + 1));
    t.impulse[i][1] = H(17 * i * i + 17);
    t.impulse[i][2] = H(17 + 34 * i);
    t.impulse[i][3] = 1.0f - 2.0f * H(17 * i * i - 17 * i + 17);
  }
  t.impulseBuilt = true;
}

float SparseConvolutionNoise(float x, float y, float z, float contrast) {
  Tables& t = T();
  if (!t.impulseBuilt) InitImpulseTable(665);
  const Cell cell(x, y, z);
  const int ix = cell.i[0], iy = cell.i[1], iz = cell.i[2];
  const float rx = cell.r[0], ry = cell.r[1], rz = cell.r[2];
  float sum = 0.0f;
  for (int i = -2; i <= 2; ++i) {
    for (int j = -2; j <= 2; ++j) {
      for (int k = -2; k <= 2; ++k) {
        int h = Index(ix + i, iy + j, iz + k);
        for (int n = 0; n < 3; ++n) {
          const float* impulse = t.impulse[h];
          const float dx = rx - (static_cast<float>(i) + impulse[0]);
          const float dy = ry - (static_cast<float>(j) + impulse[1]);
          const float dz = rz - (static_cast<float>(k) + impulse[2]);
          // A contrast above 0 other than 1 squeezes the squared distance into 0 to 1, so even far
          // impulses then fall within the filter's reach.
          const float d2 = NoiseContrast(dx * dx + dy * dy + dz * dz, contrast);
          sum += CatmullRomFilter(d2) * impulse[3];
          // The cell's three impulses are neighbouring rows, wrapping from 255 to 0.
          h = (h + 1) & 255;
        }
      }
    }
  }
  return sum * 0.33333334f;
}

void InitValueTable(int) {
  Tables& t = T();
  for (std::uint32_t i = 0; i < 256; ++i) t.value[i] = 1.0f - 2.0f * H(17 * (i + 1));
  t.valueBuilt = true;
}

float ValueLattice(int ix, int iy, int iz) {
  if (!T().valueBuilt) InitValueTable(665);
  return T().value[Index(ix, iy, iz)];
}

float ValueConvolutionNoise(float x, float y, float z, float contrast) {
  const Cell cell(x, y, z);
  const int ix = cell.i[0], iy = cell.i[1], iz = cell.i[2];
  const float rx = cell.r[0], ry = cell.r[1], rz = cell.r[2];
  float sum = 0.0f;
  // The filter is zero from distance 2 on, so lattice points -1 to 2 suffice: point -2 is at least
  // 2 away and point 3 more than 2.
  for (int i = -1; i <= 2; ++i)
    for (int j = -1; j <= 2; ++j)
      for (int k = -1; k <= 2; ++k) {
        const float dx = static_cast<float>(i) - rx, dy = static_cast<float>(j) - ry, dz = static_cast<float>(k) - rz;
        sum += CatmullRomFilter(dx * dx + dy * dy + dz * dz) * ValueLattice(ix + i, iy + j, iz + k);
      }
  return NoiseContrast(sum, contrast);
}

void InitSplineValueTable(int) {
  Tables& t = T();
  for (int i = 0; i < 256; ++i) {
    const float knot = (static_cast<float>(i) + static_cast<float>(M_PI)) * 17.0f;
    t.spline[i] = 1.0f - 2.0f * H(static_cast<std::uint32_t>(knot));
  }
  t.splineBuilt = true;
}

float SplineValueLattice(int ix, int iy, int iz) {
  if (!T().splineBuilt) InitSplineValueTable(665);
  return T().spline[Index(ix, iy, iz)];
}

// Reduces 4 x 4 x 4 lattice values with 16 splines along x, 4 along y and 1 along z. Four knots
// make a single span, so the fraction serves directly as the spline parameter.
float SplineValueNoise(float x, float y, float z, float contrast) {
  const Cell cell(x, y, z);
  const int ix = cell.i[0], iy = cell.i[1], iz = cell.i[2];
  const float rx = cell.r[0], ry = cell.r[1], rz = cell.r[2];
  float zKnots[4];
  for (int k = -1; k <= 2; ++k) {
    float yKnots[4];
    for (int j = -1; j <= 2; ++j) {
      float xKnots[4];
      for (int i = -1; i <= 2; ++i) xKnots[i + 1] = SplineValueLattice(ix + i, iy + j, iz + k);
      yKnots[j + 1] = CatmullRomSpline(rx, 4, xKnots);
    }
    zKnots[k + 1] = CatmullRomSpline(ry, 4, yKnots);
  }
  return NoiseContrast(CatmullRomSpline(rz, 4, zKnots), contrast);
}

// Contrast comes before scale and mode here but after them in the functions called.
float NoiseAt(const Vector& p, float contrast, float scale, int mode, Bool blended) {
  const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
  return blended ? BlendedNoise(x, y, z, scale, mode, contrast) : GradientNoise(x, y, z, scale, mode, contrast);
}

float SparseConvolutionNoiseAt(const Vector& p, Bool absolute, float contrast) {
  const float v = SparseConvolutionNoise(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                                         contrast);
  return absolute ? std::fabs(v) : v;
}

float ValueNoiseAt(const Vector& p, Bool absolute, float contrast, Bool spline) {
  const float x = static_cast<float>(p.x), y = static_cast<float>(p.y), z = static_cast<float>(p.z);
  const float v = spline ? SplineValueNoise(x, y, z, contrast) : ValueConvolutionNoise(x, y, z, contrast);
  // The sign is dropped after contrast: with contrast 0.25 a value of -0.8 has already become 0.
  return absolute ? std::fabs(v) : v;
}
