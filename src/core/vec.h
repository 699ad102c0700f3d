// Small vector types of the engine.
#pragma once

#include "host/types.h"

namespace QUARN_GLOBAL {

// Three signed 32-bit integers: a cell index or a resolution.
struct VecInt3D {
  LONG x = 0, y = 0, z = 0;

  constexpr VecInt3D() = default;
  constexpr VecInt3D(LONG ax, LONG ay, LONG az) : x(ax), y(ay), z(az) {}

  constexpr LONG& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr LONG operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr bool operator==(const VecInt3D&) const = default;
};

constexpr VecInt3D operator+(const VecInt3D& a, const VecInt3D& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr VecInt3D operator-(const VecInt3D& a, const VecInt3D& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

}  // namespace QUARN_GLOBAL
