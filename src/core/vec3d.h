// Small value vectors of the engine: Vec3D<T> (positions, spacings, vector cells), Vec2D<T> and
// VecInt3D (cell indices and resolutions).
//
// Members start at zero, so default-built values and zero-filled host memory read as (0,0,0).
#pragma once

#include <cmath>
#include <cstdint>

namespace QUARN_GLOBAL {

// Provides component-wise arithmetic on small value types, with the geometric products built on
// top. The free binary operators take the left operand by value and pass it through the compound
// members, so each rule is written once. Dot carries SquaredLength and Length in the same way.
// Division follows the arithmetic of T even for a zero divisor, so a caller that may meet a zero
// length tests it first.
template <class T>
struct Vec3D {
  T x{}, y{}, z{};

  constexpr Vec3D() = default;
  constexpr Vec3D(T ax, T ay, T az) : x(ax), y(ay), z(az) {}

  // Every index other than 0 and 1 reaches z, so 3 or -1 silently aliases z; loops over axes must
  // stay within 0 to 2.
  constexpr T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr const T& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  constexpr Vec3D& operator+=(const Vec3D& o) { x += o.x; y += o.y; z += o.z; return *this; }
  constexpr Vec3D& operator-=(const Vec3D& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  // The scalar comes by value, so v *= v.x is well defined: (2, 3, 4) becomes (4, 6, 8).
  constexpr Vec3D& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
  // Dividing each component rounds once, whereas multiplying by 1 / s rounds twice and would give
  // 0 for integer T with s above 1.
  constexpr Vec3D& operator/=(T s) { x /= s; y /= s; z /= s; return *this; }
  // Exact comparison: a NaN component makes a vector unequal to itself, while -0.0 equals 0.0.
  constexpr bool operator==(const Vec3D&) const = default;
};

template <class T>
constexpr Vec3D<T> operator+(Vec3D<T> a, const Vec3D<T>& b) { return a += b; }
template <class T>
constexpr Vec3D<T> operator-(Vec3D<T> a, const Vec3D<T>& b) { return a -= b; }
template <class T>
constexpr Vec3D<T> operator-(const Vec3D<T>& a) { return Vec3D<T>{-a.x, -a.y, -a.z}; }
// T is deduced from both operands, so the scalar must have exactly the component type; an int
// beside a Vec3D<double> does not compile.
template <class T>
constexpr Vec3D<T> operator*(Vec3D<T> a, T s) { return a *= s; }
template <class T>
constexpr Vec3D<T> operator*(T s, Vec3D<T> a) { return a *= s; }
template <class T>
constexpr Vec3D<T> operator/(Vec3D<T> a, T s) { return a /= s; }

// Per-component product and quotient (placement arithmetic is per axis throughout).
template <class T>
constexpr Vec3D<T> Mul(const Vec3D<T>& a, const Vec3D<T>& b) { return Vec3D<T>{a.x * b.x, a.y * b.y, a.z * b.z}; }
template <class T>
constexpr Vec3D<T> Div(const Vec3D<T>& a, const Vec3D<T>& b) { return Vec3D<T>{a.x / b.x, a.y / b.y, a.z / b.z}; }
template <class T>
constexpr T Dot(const Vec3D<T>& a, const Vec3D<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <class T>
constexpr Vec3D<T> Cross(const Vec3D<T>& a, const Vec3D<T>& b) {
  // Right-handed: (1, 0, 0) x (0, 1, 0) = (0, 0, 1). Parallel operands give zero.
  return Vec3D<T>{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <class T>
constexpr T SquaredLength(const Vec3D<T>& a) { return Dot(a, a); }
// The squares are formed first, so for double a component beyond about 1.3e154 makes the length
// infinite.
template <class T>
inline T Length(const Vec3D<T>& a) { return std::sqrt(Dot(a, a)); }

template <class T>
struct Vec2D {
  T x{}, y{};

  constexpr Vec2D() = default;
  constexpr Vec2D(T ax, T ay) : x(ax), y(ay) {}
  constexpr bool operator==(const Vec2D&) const = default;
};

// Cell index and resolution.
struct VecInt3D {
  std::int32_t x = 0, y = 0, z = 0;

  constexpr VecInt3D() = default;
  constexpr VecInt3D(std::int32_t ax, std::int32_t ay, std::int32_t az) : x(ax), y(ay), z(az) {}

  constexpr std::int32_t& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr const std::int32_t& operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr bool operator==(const VecInt3D&) const = default;
};

// Plain signed 32-bit sums: each result must fit, as overflow is undefined.
constexpr VecInt3D operator+(const VecInt3D& a, const VecInt3D& b) { return VecInt3D{a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr VecInt3D operator-(const VecInt3D& a, const VecInt3D& b) { return VecInt3D{a.x - b.x, a.y - b.y, a.z - b.z}; }

}  // namespace QUARN_GLOBAL
