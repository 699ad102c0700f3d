// Host vectors and matrices: doubles, left-handed frame, rotation order HPB.
#pragma once

#include <cmath>

#include "host/types.h"

struct Vector {
  Real x = 0.0, y = 0.0, z = 0.0;

  constexpr Vector() = default;
  constexpr explicit Vector(Real v) : x(v), y(v), z(v) {}
  constexpr Vector(Real ax, Real ay, Real az) : x(ax), y(ay), z(az) {}

  constexpr Vector& operator+=(const Vector& o) { x += o.x; y += o.y; z += o.z; return *this; }
  constexpr Vector& operator-=(const Vector& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  constexpr Vector& operator*=(Real s) { x *= s; y *= s; z *= s; return *this; }
  constexpr Vector& operator/=(Real s) { x /= s; y /= s; z /= s; return *this; }
  constexpr Real& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr Real operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  Real GetLength() const { return std::sqrt(x * x + y * y + z * z); }
  constexpr Real GetSquaredLength() const { return x * x + y * y + z * z; }
  // Zero stays zero rather than becoming NaN.
  Vector GetNormalized() const {
    Real l = GetLength();
    return l > 0.0 ? Vector(x / l, y / l, z / l) : Vector();
  }
  constexpr bool operator==(const Vector&) const = default;
};

constexpr Vector operator+(Vector a, const Vector& b) { return a += b; }
constexpr Vector operator-(Vector a, const Vector& b) { return a -= b; }
constexpr Vector operator-(const Vector& a) { return Vector(-a.x, -a.y, -a.z); }
constexpr Vector operator*(Vector a, Real s) { return a *= s; }
constexpr Vector operator*(Real s, Vector a) { return a *= s; }
constexpr Vector operator/(Vector a, Real s) { return a /= s; }
// Host convention: `*` between vectors is the dot product, `%` the cross product.
constexpr Real operator*(const Vector& a, const Vector& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
constexpr Vector operator%(const Vector& a, const Vector& b) {
  return Vector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
constexpr Real Dot(const Vector& a, const Vector& b) { return a * b; }
constexpr Vector Cross(const Vector& a, const Vector& b) { return a % b; }
inline Real Len(const Vector& v) { return v.GetLength(); }
constexpr Vector MulComponents(const Vector& a, const Vector& b) { return Vector(a.x * b.x, a.y * b.y, a.z * b.z); }

using LVector = Vector;

struct SVector {
  SReal x = 0.0f, y = 0.0f, z = 0.0f;
  constexpr SVector() = default;
  constexpr SVector(SReal ax, SReal ay, SReal az) : x(ax), y(ay), z(az) {}
  constexpr explicit SVector(const Vector& v) : x(SReal(v.x)), y(SReal(v.y)), z(SReal(v.z)) {}
  constexpr explicit operator Vector() const { return Vector(x, y, z); }
  constexpr bool operator==(const SVector&) const = default;
};

// Affine matrix: a point p maps to off + v1 * p.x + v2 * p.y + v3 * p.z.
struct Matrix {
  Vector off, v1{1, 0, 0}, v2{0, 1, 0}, v3{0, 0, 1};

  constexpr Matrix() = default;
  constexpr Matrix(const Vector& o, const Vector& a, const Vector& b, const Vector& c) : off(o), v1(a), v2(b), v3(c) {}

  constexpr Vector operator*(const Vector& p) const { return off + v1 * p.x + v2 * p.y + v3 * p.z; }
  // Applies the rotation and scale only (directions, normals of orthogonal matrices).
  constexpr Vector TransformVector(const Vector& d) const { return v1 * d.x + v2 * d.y + v3 * d.z; }
  constexpr bool operator==(const Matrix&) const = default;
};

using LMatrix = Matrix;

// (a * b) * p == a * (b * p)
constexpr Matrix operator*(const Matrix& a, const Matrix& b) {
  return Matrix(a * b.off, a.TransformVector(b.v1), a.TransformVector(b.v2), a.TransformVector(b.v3));
}

// Inverse of an affine matrix; a singular matrix gives the identity.
Matrix Invert(const Matrix& m);
inline Matrix operator!(const Matrix& m) { return Invert(m); }

Matrix MatrixMove(const Vector& t);
Matrix MatrixScale(const Vector& s);
Matrix MatrixRotX(Real w);
Matrix MatrixRotY(Real w);
Matrix MatrixRotZ(Real w);
// Rotation by angle w about axis (normalised internally; a zero axis gives the identity). It turns
// the way the axis matrices turn for a negative angle: about (1, 0, 0) it is MatrixRotX(-w).
Matrix RotAxisToMatrix(const Vector& axis, Real w);
// The unit axis and the angle (0 to pi) of the rotation part (scale removed first), turning
// right-handed: RotAxisToMatrix(axis, -angle) gives the rotation back. The identity gives the x axis
// and 0.
void MatrixToRotAxis(const Matrix& m, Vector* axis, Real* w);

// Rotation orders of the three angles (heading about y, pitch about x, bank about z).
// ROTATIONORDER_HPB: M = RotY(h) * RotX(p) * RotZ(b), bank turns first. ROTATIONORDER_HPB_WORLD:
// M = RotZ(b) * RotX(p) * RotY(h), heading turns first and bank last, about the world axes. Other
// order codes are accepted and treated as ROTATIONORDER_HPB.
constexpr LONG ROTATIONORDER_HPB = 5;
constexpr LONG ROTATIONORDER_HPB_WORLD = 6;
Matrix HPBToMatrix(const Vector& hpb, LONG order = ROTATIONORDER_HPB);
// Angles of the rotation part in that order; scale is removed first. At pitch +-90 degrees bank
// is 0 and heading takes the whole turn about the locked axis.
Vector MatrixToHPB(const Matrix& m, LONG order = ROTATIONORDER_HPB);
// The heading and pitch (bank 0) that turn +z onto the direction: HPBToMatrix of the answer has
// its z axis along p. Straight up or down the heading is 0; the zero vector gives (0, 0, 0).
Vector VectorToHPB(const Vector& p);

inline Real Rad(Real deg) { return deg * (pi / 180.0); }
inline Real Deg(Real rad) { return rad * (180.0 / pi); }
