/*
 * Shows a force in the viewport by running the engine's own evaluation at sample points and
 * drawing each result as a line or an arrow. One field samples a lattice in a box around the host
 * object, the other the existing particles within a radius of it. Both go through PrepareField,
 * then DrawSample for each point, then draw an outline. Finish and ReleaseLinks must close each
 * run, even when the force was not ready. The returned value tells whether the force was ready,
 * not whether a sample was drawn.
 */
#include "nodebase/viewport_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/engine_object.h"
#include "core/force_evaluation_record.h"
#include "core/scene.h"
#include "host/base_object.h"
#include "particles/particle_group.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {
// The host's plain line, and the line flag boxes use.
constexpr LONG kArrowLine = 1;
constexpr LONG kBoxLine = 3;
constexpr LONG kSampleHandle = 1;

Real Clamp01(Real v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }
// Opacity 1 gives 0, 0.5 gives -127 because the cast drops the fraction, and 0 gives -255.
LONG Transparency(Real opacity) { return LONG(-255.0 * (1.0 - Clamp01(opacity))); }
Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// Lattice points along one axis from -e to +e, both ends included.
std::int64_t Count(Real e, Real step) {
  // Written as a negated comparison so that NaN is caught along with negative extents.
  if (!(e >= 0.0)) return 0;
  // Without a usable step the axis gets a single point, which the caller's formula places at -e.
  if (!(step > 0.0)) return 1;
  // Slack for a step from the single-precision cell size: a whole number of steps keeps the far end.
  return std::int64_t(std::floor(2.0 * e / step * (1.0 + 1e-6))) + 1;
}

// Pen, preparation and the data-ready test shared by both fields.
bool PrepareField(iObject* force, const Vector& colour, Real opacity, bool prepare, BaseDraw* bd) {
  bd->SetPen(Vector(Clamp01(colour.x * opacity), Clamp01(colour.y * opacity), Clamp01(colour.z * opacity)));
  if (!force) return false;
  // With constraints the copy reads and links them itself: the frame that resolved them has
  // released their links again.
  const int flag = prepare ? kForceArgZero : kForceArgOther;
  // The same flag goes through all four phases, and the ready state is read only after the last.
  // The links resolved here are released by the calling field function.
  force->ReadParameters(flag);
  force->ResolveLinks(flag);
  force->Prepare(flag);
  force->PrepareExecute(flag);
  return force->HasState(kStateDataReady);
}

// One sample: the force evaluated into the record's zeroed accumulator and, when it answers, its
// line or arrow and a handle at the world position p.
void DrawSample(iObject* force, ForceEvaluationRecord& r, const Vector& p, double dt, double cell, bool lines,
                bool keepMagnitude, BaseDraw* bd) {
  // One record serves the whole field, so without this reset the previous point's force would
  // carry over into this one.
  r.Accumulator() = Vec3D<double>{};
  force->Execute(r);
  const Vec3D<double> acc = r.Accumulator();
  // A point where the force gives exactly zero gets no handle either.
  if (acc.x == 0.0 && acc.y == 0.0 && acc.z == 0.0) return;
  Vec3D<double> a = dt > 0.0 ? acc / dt : acc;
  if (!keepMagnitude) {
    const double len = Length(a);
    // Scales every sample to half a cell. With a cell of 10, (0, 6, 8) has length 10, the factor
    // is 0.5 and the result is (0, 3, 4), of length 5.
    a = len > 0.0 ? a * (0.5 * cell / len) : Vec3D<double>{};
  }
  const Vector av = ToVector(a);
  if (lines) {
    bd->DrawLine(p, p + av, kArrowLine);
  } else {
    // The direction is taken from `acc`, which is not zero here, whereas `a` becomes zero when the
    // cell size is 0. Dividing by a positive step does not turn the vector.
    Matrix frame = FrameFromDirection(ToVector(acc));
    frame.off = p - av;
    DrawArrow(frame, bd, 1.0, 0.25 * cell);
  }
  bd->DrawHandle(p, kSampleHandle, 0);
}

// Without a frame time the step is 0, which DrawSample takes as a sign not to divide.
double StepOf(const iObject* force) {
  const FrameTimeRecord* t = force->GetFrameTime();
  return t ? t->step : 0.0;
}

}  // namespace

void DrawArrow(const Matrix& frame, BaseDraw* bd, Real length, Real headHalfWidth) {
  if (!bd) return;
  // Normalizing removes any scale in the frame, so the two size arguments alone set the
  // dimensions. A length of 1 and a half width of 2 give a shaft of 1 and a head 10 long and 4
  // wide.
  const Vector d = frame.v3.GetNormalized();
  const Vector u = frame.v2.GetNormalized();
  const Vector o = frame.off;
  const Vector base = o + d * length;
  const Vector tip = o + d * (length + 5.0 * headHalfWidth);
  bd->DrawLine(o, base, kArrowLine);
  bd->DrawLine(base - u * headHalfWidth, base + u * headHalfWidth, kArrowLine);
  bd->DrawLine(base - u * headHalfWidth, tip, kArrowLine);
  bd->DrawLine(base + u * headHalfWidth, tip, kArrowLine);
}

void DrawBox(const Vector& low, const Vector& high, BaseDraw* bd, const Matrix& m) {
  if (!bd) return;
  // Each bit of the index picks high or low for one axis: corner 5 is high x, low y, high z.
  const auto corner = [&](int i) {
    return m * Vector((i & 1) ? high.x : low.x, (i & 2) ? high.y : low.y, (i & 4) ? high.z : low.z);
  };
  // Corners around a face in drawing order; bit 2 picks the face.
  constexpr int kRing[4] = {0, 1, 3, 2};
  // Neighbours in the ring differ in one bit, so each line is an edge; the order 0, 1, 2, 3 would
  // draw diagonals. Two faces of four edges and the four joining lines below make twelve.
  for (int face : {0, 4})
    for (int k = 0; k < 4; ++k) bd->DrawLine(corner(face | kRing[k]), corner(face | kRing[(k + 1) % 4]), kBoxLine);
  for (int k = 0; k < 4; ++k) bd->DrawLine(corner(kRing[k]), corner(4 | kRing[k]), kBoxLine);
}

void DrawAxisCircles(Matrix frame, BaseDraw* bd, const Vector& radii) {
  if (!bd) return;
  // Scaling comes before the swaps so that each radius stays with its axis. The circles then use
  // the axis pairs 1 and 2, 1 and 3, and 2 and 3.
  frame.v1 = frame.v1 * radii.x;
  frame.v2 = frame.v2 * radii.y;
  frame.v3 = frame.v3 * radii.z;
  bd->DrawCircle(frame);
  std::swap(frame.v2, frame.v3);
  bd->DrawCircle(frame);
  std::swap(frame.v1, frame.v3);
  bd->DrawCircle(frame);
}

Matrix FrameFromDirection(const Vector& v) {
  const Real len = v.GetLength();
  // A zero or NaN length has no direction and gives the default matrix.
  if (!(len > 0.0)) return Matrix();
  const Vector d = v * (1.0 / len);
  // The helper must not be parallel to `d`, or the cross product would vanish; y fails only for a
  // vertical direction, where z takes over. For d = (0, 0, 1) the axes come out as x, y and z.
  const Vector helper = (d.x != 0.0 || d.z != 0.0) ? Vector(0, 1, 0) : Vector(0, 0, 1);
  const Vector first = Cross(helper, d).GetNormalized();
  const Vector second = -Cross(first, d).GetNormalized();
  return Matrix(Vector(), first, second, d);
}

bool DrawForceField(iObject* force, BaseObject* host, Real opacity, const Vector& halfExtents, Real spacing, bool lines,
                    bool prepare, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh, bool keepMagnitude) {
  if (!bd) return false;
  const bool ready = PrepareField(force, colour, opacity, prepare, bd);
  if (ready) {
    const Matrix m = host ? host->GetMg() : Matrix();
    // The sample points are already in world space through `m`, so the drawing matrix is the
    // identity; using the host's matrix would apply it twice.
    bd->SetMatrix_Matrix(host, Matrix());
    bd->SetTransparency(Transparency(opacity));
    const GridSpace* domain = force->GetSceneSettings();
    const double cell = domain ? domain->spacing.x : 0.0;
    // Spacing is counted in cells: 2 with a cell of 10 samples every 20 units.
    const double step = spacing * cell;
    const Vec3D<double> toGrid = domain ? domain->extentOverSize : Vec3D<double>{};
    const double dt = StepOf(force);
    EvaluationThreadData worker;
    worker.threadIndex = 0;
    worker.lastThread = TRUE;
    ForceEvaluationRecord r = ForceEvaluationRecord::For(worker, ForceEvaluationRecord::kCell);
    const Vector& e = halfExtents;
    // An extent of 100 and a step of 50 give 200 / 50 + 1 = 5 points, from -100 to 100. A step of
    // 60 gives 4, the last at 80.
    const std::int64_t nx = Count(e.x, step), ny = Count(e.y, step), nz = Count(e.z, step);
    for (std::int64_t k = 0; k < nz; ++k)
      for (std::int64_t j = 0; j < ny; ++j)
        for (std::int64_t i = 0; i < nx; ++i) {
          const Vector p = m * Vector(-e.x + Real(i) * step, -e.y + Real(j) * step, -e.z + Real(k) * step);
          r.cell.weight = 1.0;
          r.cell.hostPosition = Vec3D<double>(p.x, p.y, p.z);
          r.cell.position = Mul(r.cell.hostPosition, toGrid);
          DrawSample(force, r, p, dt, cell, lines, keepMagnitude, bd);
        }
    bd->SetTransparency(Transparency(opacity));
    DrawBox(Vector(-e.x, -e.y, -e.z), e, bd, m);
    bd->SetTransparency(0);
    bd->SetMatrix_Matrix(nullptr, bh ? bh->GetMg() : Matrix());
  }
  // Needed when the force is not ready too, since PrepareField has resolved its links by then.
  if (force) {
    force->Finish();
    force->ReleaseLinks();
  }
  return ready;
}

bool DrawParticleForceField(iObject* force, ParticleGroup* group, LONG type, BaseObject* host, Real opacity,
                            Real radius, bool lines, bool prepare, const Vector& colour, BaseDraw* bd, BaseDrawHelp* bh,
                            bool keepMagnitude) {
  if (!bd) return false;
  const bool ready = PrepareField(force, colour, opacity, prepare, bd);
  if (ready) {
    const Matrix m = host ? host->GetMg() : Matrix();
    bd->SetMatrix_Matrix(host, Matrix());
    bd->SetTransparency(Transparency(opacity));
    const GridSpace* domain = force->GetSceneSettings();
    // A type outside 0 to 3 never reaches GetFactory; it yields no samples, but the circles are
    // still drawn.
    const ParticleFactory* factory = group && type >= 0 && type <= 3 ? group->GetFactory(type) : nullptr;
    const TolumScene* scene = force->GetScene();
    // The tree is built last in the condition, so its cost is paid only when the other
    // requirements hold.
    if (domain && factory && radius > 0.0 &&
        group->BuildNeighbourTree(type, scene ? std::int32_t(scene->GetThreadCount()) : 1, false, 1000)) {
      const Vec3D<double> toGrid = domain->extentOverSize, toWorld = domain->sizeOverExtent;
      const Vec3D<double> centre = Mul(Vec3D<double>(m.off.x, m.off.y, m.off.z), toGrid);
      // The search runs in grid space and takes a squared distance: radius 50 with a factor of 0.1
      // gives 5, passed as 25. The x factor stands for all three axes, so they must share one
      // scale for the search to match the drawn radius.
      const double rr = radius * toGrid.x;
      std::vector<ParticleKdTree::Result> found;
      group->GetNeighbourTree(type)->CollectWithin(centre, rr * rr, found);
      const std::vector<TolumParticle*>* cell = factory->GetCell(0);
      const double dt = StepOf(force);
      EvaluationThreadData worker;
      worker.threadIndex = 0;
      worker.lastThread = TRUE;
      ForceEvaluationRecord r = ForceEvaluationRecord::ForParticles(worker, group, std::uint8_t(type));
      for (const ParticleKdTree::Result& f : found) {
        // The tree's index is used as a slot in the first cell, so it is checked against the
        // cell's size, and empty slots are skipped.
        TolumParticle* p = cell && std::size_t(f.index) < cell->size() ? (*cell)[std::size_t(f.index)] : nullptr;
        if (!p) continue;
        r.particle.weight = 1.0;
        r.particle.index = std::int32_t(f.index);
        r.particle.position = p->position;
        r.particle.hostPosition = Mul(p->position, toWorld);
        DrawSample(force, r, ToVector(r.particle.hostPosition), dt, domain->spacing.x, lines, keepMagnitude, bd);
      }
    }
    bd->SetTransparency(Transparency(opacity));
    DrawAxisCircles(m, bd, Vector(radius, radius, radius));
    bd->SetTransparency(0);
    bd->SetMatrix_Matrix(nullptr, bh ? bh->GetMg() : Matrix());
  }
  if (force) {
    force->Finish();
    force->ReleaseLinks();
  }
  return ready;
}
