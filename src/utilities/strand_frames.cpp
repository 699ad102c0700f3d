// Frames that follow a strand without twisting: the normal is carried from joint to joint by the
// bend, each joint's frame turned half way.
#include <cmath>

#include "core/vector_utils.h"
#include "utilities/dynamics_strand.h"

// T points backwards, from the next joint to this one. Whichever branch runs, N must end up equal
// to the frame's y axis, because Advance goes on turning it from there.
void StrandFrameBuilder::First(LONG useBasis) {
  A.off = P;
  T = (P - D).GetNormalized();
  A.v3 = T;
  if (T.x == 0.0 && T.z == 0.0) {
    A.v1 = Vector(0.0, 0.0, 1.0);
    A.v2 = Vector(T.y, 0.0, 0.0);
    N = A.v2;
    return;
  }
  if (useBasis) {
    QUARN_GLOBAL::Vec3D<double> a, b;
    QUARN_GLOBAL::OrthonormalBasis(QUARN_GLOBAL::Vec3D<double>(T.x, T.y, T.z), a, b);
    A.v1 = Vector(a.x, a.y, a.z);
    A.v2 = Vector(b.x, b.y, b.z);
    N = A.v2;
    return;
  }
  const Vector a = Vector(T.z, 0.0, -T.x).GetNormalized();
  X = a;
  A.v1 = a;
  A.v2 = (T % a).GetNormalized();
  N = A.v2;
}

void StrandFrameBuilder::Advance(const Vector& next) {
  D = next - P;
  T = (F - D).GetNormalized();
  X = F % D;
  const SReal cosine = SReal((F * D) / (F.GetLength() * D.GetLength()));
  // acos gives the angle between the two segments, so theta is the turn: 0 on a straight strand
  // (cosine -1), pi / 2 at a right angle, where R turns by pi / 4.
  SReal theta = SReal(pi) - std::acos(cosine);
  // A zero-length segment, or a cosine rounded past 1, gives NaN, which then counts as no bend.
  if (!std::isfinite(theta) || std::fabs(theta) < 0.001f) theta = 0.0f;
  const Matrix R = theta == 0.0f ? Matrix() : RotAxisToMatrix(X, Real(theta) / 2.0);
  const Vector N1 = R.TransformVector(N);
  // The same half turn applied a second time: N1 serves this joint's frame, N goes on to the next
  // joint fully turned.
  N = R.TransformVector(N1);
  X = N1;
  A.off = P;
  A.v1 = (N1 % T).GetNormalized();
  A.v2 = N1;
  A.v3 = T;
  B = A;
}

void StrandFrameBuilder::Last() {
  const Vector f = F.GetNormalized();
  A.off = P;
  A.v1 = (N % f).GetNormalized();
  A.v2 = N;
  A.v3 = f;
}

Bool DynamicsStrand::BuildFrames(const Matrix& objectMatrix) {
  const Matrix L = !objectMatrix;
  auto local = [&](LONG i) {
    const DynamicsPoint* p = GetPoint(i);
    return p ? L * p->position : Vector();
  };
  auto store = [&](LONG i, const Matrix& A) {
    DynamicsPoint* p = GetPoint(i);
    if (!p) return;
    // The stored axes are reordered: x is the carried normal, y runs forwards along the strand, z
    // is the side axis.
    p->frame = Matrix(objectMatrix * A.off, objectMatrix.TransformVector(A.v2), -objectMatrix.TransformVector(A.v3),
                      objectMatrix.TransformVector(A.v1));
  };
  if (count_ <= 0) return TRUE;
  StrandFrameBuilder b;
  b.P = local(0);
  b.D = count_ > 1 ? local(1) : b.P;
  b.First(1);
  store(0, b.A);
  if (count_ == 1) return TRUE;
  for (LONG i = 1; i < count_ - 1; ++i) {
    const Vector q = local(i);
    // Taken before P moves on, while P still holds the previous joint.
    b.F = b.P - q;
    b.P = q;
    b.Advance(local(i + 1));
    store(i, b.A);
  }
  b.P = local(count_ - 1);
  b.Last();
  store(count_ - 1, b.A);
  return TRUE;
}
