#include "host/c4d_noise.h"

#include <algorithm>
#include <cmath>

namespace {

// Every type answers the same noise; the menu only names the numbers.
constexpr NoiseTypeEntry kTypeMenu[] = {
    {0, "Smooth 0"},
    {1, "Smooth 1"},
    {2, "Smooth 2"},
    {3, "Smooth 3"},
    {4, "Smooth 4"},
    {5, "Smooth 5"},
    {6, "Smooth 6"},
    {7, "Smooth 7"},
    {8, "Smooth 8"},
    {9, "Smooth 9"},
    {10, "Smooth 10"},
    {11, "Smooth 11"},
    {12, "Smooth 12"},
    {13, "Smooth 13"},
    {14, "Smooth 14"},
    {15, "Smooth 15"},
    {16, "Smooth 16"},
    {17, "Smooth 17"},
    {18, "Smooth 18"},
    {19, "Smooth 19"},
    {20, "Smooth 20"},
    {21, "Smooth 21"},
    {22, "Smooth 22"},
    {23, "Smooth 23"},
    {24, "Smooth 24"},
    {25, "Smooth 25"},
    {26, "Smooth 26"},
    {27, "Smooth 27"},
    {28, "Smooth 28"},
    {29, "Smooth 29"},
    {30, "Smooth 30"},
    {31, "Smooth 31"},
    {32, "Smooth 32"},
};

// splitmix64: a seed to a well-mixed stream.
std::uint64_t Mix(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Real Fade(Real t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

// One of 32 gradients of the 4D lattice (the edges of a tesseract) dotted with the offset.
Real Grad(int hash, Real x, Real y, Real z, Real w) {
  const int h = hash & 31;
  const Real a = h < 24 ? x : y, b = h < 16 ? y : z, c = h < 8 ? z : w;
  return ((h & 1) ? -a : a) + ((h & 2) ? -b : b) + ((h & 4) ? -c : c);
}

int Wrap(long long i, LONG repeat) {
  if (repeat > 0) i = ((i % repeat) + repeat) % repeat;
  return int(i & 255);
}

}  // namespace

C4DNoise::C4DNoise(LONG seed) : seed_(seed) {
  std::array<std::uint8_t, 256> p{};
  for (int i = 0; i < 256; ++i) p[size_t(i)] = std::uint8_t(i);
  std::uint64_t s = std::uint64_t(std::uint32_t(seed)) * 0x2545f4914f6cdd1dull + 1;
  for (int i = 255; i > 0; --i) std::swap(p[size_t(i)], p[size_t(Mix(s) % std::uint64_t(i + 1))]);
  for (int i = 0; i < 512; ++i) perm_[size_t(i)] = p[size_t(i & 255)];
}

Bool C4DNoise::InitFbm(LONG maxOctaves, Real lacunarity, Real h) {
  if (maxOctaves < 1 || !(lacunarity > 0.0) || !std::isfinite(h)) return FALSE;
  maxOctaves_ = maxOctaves;
  lacunarity_ = lacunarity;
  gain_ = std::pow(lacunarity, -h);
  return TRUE;
}

// Improved gradient noise on the 4D lattice (time is the fourth axis), in about [-1, 1].
Real C4DNoise::Signed(Real x, Real y, Real z, Real w, LONG repeat) const {
  const Real fx = std::floor(x), fy = std::floor(y), fz = std::floor(z), fw = std::floor(w);
  const long long ix = (long long)fx, iy = (long long)fy, iz = (long long)fz, iw = (long long)fw;
  x -= fx;
  y -= fy;
  z -= fz;
  w -= fw;
  const Real u = Fade(x), v = Fade(y), s = Fade(z), t = Fade(w);
  auto corner = [&](int dx, int dy, int dz, int dw) {
    int h = perm_[size_t(Wrap(ix + dx, repeat))];
    h = perm_[size_t(h + Wrap(iy + dy, repeat))];
    h = perm_[size_t(h + Wrap(iz + dz, repeat))];
    h = perm_[size_t(h + Wrap(iw + dw, 0))];
    return Grad(h, x - dx, y - dy, z - dz, w - dw);
  };
  auto lerp = [](Real a, Real b, Real f) { return a + (b - a) * f; };
  Real r[2];
  for (int dw = 0; dw < 2; ++dw) {
    const Real x00 = lerp(corner(0, 0, 0, dw), corner(1, 0, 0, dw), u);
    const Real x10 = lerp(corner(0, 1, 0, dw), corner(1, 1, 0, dw), u);
    const Real x01 = lerp(corner(0, 0, 1, dw), corner(1, 0, 1, dw), u);
    const Real x11 = lerp(corner(0, 1, 1, dw), corner(1, 1, 1, dw), u);
    r[dw] = lerp(lerp(x00, x10, v), lerp(x01, x11, v), s);
  }
  return std::clamp(lerp(r[0], r[1], t) * 0.5, -1.0, 1.0);
}

Real C4DNoise::Noise(LONG, Bool twoD, const Vector& p, Real time, Real octaves, Bool absolute, Real, Real,
                     LONG repeat) const {
  if (!std::isfinite(octaves) || octaves < 1.0) octaves = 1.0;
  octaves = std::min(octaves, Real(maxOctaves_));
  const Real z = twoD ? 0.0 : p.z;
  Real sum = 0.0, norm = 0.0, amplitude = 1.0, frequency = 1.0;
  const int whole = int(std::ceil(octaves));
  for (int o = 0; o < whole; ++o) {
    const Real weight = (o + 1 <= octaves) ? 1.0 : octaves - o;  // the fractional last octave
    const LONG period = repeat > 0 ? LONG(std::max(1.0, std::round(repeat * frequency))) : 0;
    Real n = Signed(p.x * frequency, p.y * frequency, z * frequency, time * frequency, period);
    n = absolute ? std::abs(n) : n * 0.5 + 0.5;
    sum += n * amplitude * weight;
    norm += amplitude * weight;
    amplitude *= gain_;
    frequency *= lacunarity_;
  }
  const Real v = norm > 0.0 ? sum / norm : 0.0;
  return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

const NoiseTypeEntry* C4DNoise::GetTypeMenu(LONG* count) {
  if (count) *count = LONG(sizeof(kTypeMenu) / sizeof(kTypeMenu[0]));
  return kTypeMenu;
}

Real Noise(const Vector& p) {
  static const C4DNoise noise;
  return noise.Noise(NOISE_DEFAULT, FALSE, p, 0.0, 1.0);
}
