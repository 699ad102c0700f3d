#include "host/vector_math.h"

#include <algorithm>
#include <cmath>

Matrix Invert(const Matrix& m) {
  const Vector& a = m.v1;
  const Vector& b = m.v2;
  const Vector& c = m.v3;
  Real det = a * (b % c);
  if (std::fabs(det) < 1e-300) return Matrix();
  Real inv = 1.0 / det;
  // Rows of the inverse 3x3 are the cross products of the columns.
  Vector r0 = (b % c) * inv, r1 = (c % a) * inv, r2 = (a % b) * inv;
  Matrix out(Vector(), Vector(r0.x, r1.x, r2.x), Vector(r0.y, r1.y, r2.y), Vector(r0.z, r1.z, r2.z));
  out.off = -out.TransformVector(m.off);
  return out;
}

Matrix MatrixMove(const Vector& t) { return Matrix(t, Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)); }

Matrix MatrixScale(const Vector& s) { return Matrix(Vector(), Vector(s.x, 0, 0), Vector(0, s.y, 0), Vector(0, 0, s.z)); }

Matrix MatrixRotX(Real w) {
  Real c = std::cos(w), s = std::sin(w);
  return Matrix(Vector(), Vector(1, 0, 0), Vector(0, c, s), Vector(0, -s, c));
}

Matrix MatrixRotY(Real w) {
  Real c = std::cos(w), s = std::sin(w);
  return Matrix(Vector(), Vector(c, 0, -s), Vector(0, 1, 0), Vector(s, 0, c));
}

Matrix MatrixRotZ(Real w) {
  Real c = std::cos(w), s = std::sin(w);
  return Matrix(Vector(), Vector(c, s, 0), Vector(-s, c, 0), Vector(0, 0, 1));
}

Matrix RotAxisToMatrix(const Vector& axis, Real w) {
  const Vector n = axis.GetNormalized();
  if (n.GetSquaredLength() == 0.0) return Matrix();
  // From the half-angle quaternion (q, c); the axes are the rows of the usual right-handed matrix,
  // so the host turns the other way round than Rodrigues' columns would.
  const Vector q = n * std::sin(w * 0.5);
  const Real c = std::cos(w * 0.5);
  return Matrix(Vector(),
                Vector(1.0 - 2.0 * (q.y * q.y + q.z * q.z), 2.0 * (q.x * q.y - q.z * c), 2.0 * (q.x * q.z + q.y * c)),
                Vector(2.0 * (q.x * q.y + q.z * c), 1.0 - 2.0 * (q.x * q.x + q.z * q.z), 2.0 * (q.y * q.z - q.x * c)),
                Vector(2.0 * (q.x * q.z - q.y * c), 2.0 * (q.y * q.z + q.x * c), 1.0 - 2.0 * (q.x * q.x + q.y * q.y)));
}

void MatrixToRotAxis(const Matrix& m, Vector* axis, Real* w) {
  const Vector a = m.v1.GetNormalized(), b = m.v2.GetNormalized(), c = m.v3.GetNormalized();
  // The columns a, b, c: R[i][j] is component i of column j.
  const Real trace = a.x + b.y + c.z;
  Vector n(b.z - c.y, c.x - a.z, a.y - b.x);  // 2 sin(angle) times the axis
  const Real angle = std::atan2(n.GetLength(), trace - 1.0);
  if (n.GetLength() < 1e-9 && trace < 1.0) {
    // A half-turn has no skew part: the axis comes from the largest diagonal of (R + I) / 2.
    const Real xx = (a.x + 1.0) * 0.5, yy = (b.y + 1.0) * 0.5, zz = (c.z + 1.0) * 0.5;
    if (xx >= yy && xx >= zz) n = Vector(xx, (a.y + b.x) * 0.25, (a.z + c.x) * 0.25);
    else if (yy >= zz) n = Vector((a.y + b.x) * 0.25, yy, (b.z + c.y) * 0.25);
    else n = Vector((a.z + c.x) * 0.25, (b.z + c.y) * 0.25, zz);
  }
  n = n.GetNormalized();
  if (axis) *axis = n.GetSquaredLength() > 0.0 ? n : Vector(1, 0, 0);
  if (w) *w = n.GetSquaredLength() > 0.0 ? angle : 0.0;
}

Matrix HPBToMatrix(const Vector& hpb, LONG order) {
  if (order == ROTATIONORDER_HPB_WORLD) return MatrixRotZ(hpb.z) * MatrixRotX(hpb.y) * MatrixRotY(hpb.x);
  return MatrixRotY(hpb.x) * MatrixRotX(hpb.y) * MatrixRotZ(hpb.z);
}

Vector MatrixToHPB(const Matrix& m, LONG order) {
  Vector v1 = m.v1.GetNormalized(), v2 = m.v2.GetNormalized(), v3 = m.v3.GetNormalized();
  if (order == ROTATIONORDER_HPB_WORLD) {
    // RotZ(b) * RotX(p) * RotY(h): the z components of the axes give pitch and heading.
    const Real p = std::asin(std::clamp(v2.z, -1.0, 1.0));
    if (std::cos(p) < 1e-9) return Vector(std::atan2(v3.x, v1.x), p, 0.0);
    return Vector(std::atan2(-v1.z, v3.z), p, std::atan2(-v2.x, v2.y));
  }
  Real sp = std::clamp(-v3.y, -1.0, 1.0);
  Real p = std::asin(sp);
  Real cp = std::cos(p);
  if (cp < 1e-9) {
    // Gimbal lock: heading and bank turn about the same axis; put it all in heading.
    return Vector(std::atan2(-v1.z, v1.x), p, 0.0);
  }
  return Vector(std::atan2(v3.x, v3.z), p, std::atan2(v1.y, v2.y));
}

Vector VectorToHPB(const Vector& p) {
  const Real across = std::sqrt(p.x * p.x + p.z * p.z);
  if (across == 0.0 && p.y == 0.0) return Vector();
  return Vector(across == 0.0 ? 0.0 : std::atan2(p.x, p.z), std::atan2(-p.y, across), 0.0);
}
