// Engine vectors: `Vec3D<T>` (mostly doubles) and `VecInt3D`, three signed 32-bit integers used
// as cell and vertex indices.
#pragma once

#include <cstdint>

namespace QUARN_GLOBAL {

template <class T>
struct Vec3D {
  T x{}, y{}, z{};

  constexpr Vec3D() = default;
  constexpr Vec3D(T ax, T ay, T az) : x(ax), y(ay), z(az) {}
  constexpr bool operator==(const Vec3D&) const = default;
};

struct VecInt3D {
  std::int32_t x = 0, y = 0, z = 0;

  constexpr VecInt3D() = default;
  constexpr VecInt3D(std::int32_t ax, std::int32_t ay, std::int32_t az) : x(ax), y(ay), z(az) {}
  constexpr bool operator==(const VecInt3D&) const = default;
};

}  // namespace QUARN_GLOBAL
