// @brief Crossing between the host frame and the physics frame. Host vectors are doubles in a
// left-handed frame, physics vectors floats in a right-handed one: a vector crosses by conversion
// and negated z, triangle winding is reversed, and rotations cross through the host's Euler
// angles (rotation order HPB).
//
//   btTransform t = HostToBulletTransform(mg);     // scale is not carried
//   Matrix back = BulletToHostMatrix(t);           // mg with unit axes, to float precision
#pragma once

#include <LinearMath/btTransform.h>

#include "core/vec3d.h"
#include "host/vector_math.h"

// The physics frame is single precision: a double-precision Bullet build would not match the
// float arrays the bodies hand it.
static_assert(sizeof(btScalar) == sizeof(float), "Bullet must be the single-precision build");

namespace QUARN_GLOBAL {

inline btVector3 HostToBulletVector(const Vector& v) { return btVector3(float(v.x), float(v.y), -float(v.z)); }
inline btVector3 HostToBulletVector(const Vec3D<double>& v) { return btVector3(float(v.x), float(v.y), -float(v.z)); }
inline Vector BulletToHostVector(const btVector3& v) { return Vector(double(v.x()), double(v.y()), -double(v.z())); }
inline Vec3D<double> BulletToHostVec(const btVector3& v) {
  return Vec3D<double>(double(v.x()), double(v.y()), -double(v.z()));
}

// Offset by `HostToBulletVector`; the rotation from the host angles (h, p, b) of the matrix: with z
// negated, RotY(h) RotX(p) RotZ(b) becomes RotY(-h) RotX(-p) RotZ(b) in the physics frame.
btTransform HostToBulletTransform(const Matrix& m);
// The inverse: the physics rotation brought back to the host frame; the axes come back unit length.
Matrix BulletToHostMatrix(const btTransform& t);

}  // namespace QUARN_GLOBAL
