#include "geometry/bullet_convert.h"

namespace QUARN_GLOBAL {

btTransform HostToBulletTransform(const Matrix& m) {
  const Vector hpb = MatrixToHPB(m, ROTATIONORDER_HPB);
  // Bullet's yaw, pitch and roll turn about y, x and z in that order: the host's heading, pitch
  // and bank.
  const btQuaternion q(float(-hpb.x), float(-hpb.y), float(hpb.z));
  return btTransform(q, HostToBulletVector(m.off));
}

Matrix BulletToHostMatrix(const btTransform& t) {
  const btMatrix3x3& b = t.getBasis();
  // The host axes are the physics basis columns with the z row and the z column negated. The basis
  // is read directly rather than through angles, which lose precision near pitch +-90 degrees.
  auto axis = [&b](int c) {
    return Vector(double(b[0][c]), double(b[1][c]), -double(b[2][c])).GetNormalized() * (c == 2 ? -1.0 : 1.0);
  };
  return Matrix(BulletToHostVector(t.getOrigin()), axis(0), axis(1), axis(2));
}

}  // namespace QUARN_GLOBAL
