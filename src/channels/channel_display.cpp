/*
 * Turns the contents of grids into drawing calls on the host's view. Volumes and temperature
 * slices get a display grid from DrawSpaceFromGrid and leave the picture to a drawer class, while
 * the other displays visit cells, drop some by value and place handles or lines through
 * CellToWorld. ForEachSliceCell supplies the plane for scalar and vector slices, and VectorSlice
 * and ScalarGridPoints are shared bodies behind the public functions that forward to them. Pen and
 * transparency are state held by the view, so they are set before the draw calls they apply to.
 * Slices number the axes from z, but the face lattice numbers them from x.
 */
#include "channels/channel_display.h"

#include <algorithm>
#include <cmath>

#include "channels/volume_drawers.h"
#include "core/blackbody.h"
#include "core/ray_segments.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/render.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

using KELM_RENDERING::BlackbodyColorTable;
using KELM_RENDERING::CellToWorld;
using KELM_RENDERING::GridTraversal;

namespace {

// Handle kinds and flags of the displays.
constexpr LONG kSliceHandle = 3;
// VectorSlice also passes these flags, together with kPointHandle, so a change here affects vector
// slices as well as scalar ones.
constexpr LONG kSliceHandleFlags = 3;
constexpr LONG kPointHandle = 1;
constexpr LONG kPointHandleFlags = 1;
constexpr double kBlackbodyStep = 5.0;

Vector ToVector(const Vec3D<double>& v) { return Vector(v.x, v.y, v.z); }

// Maps opacity to the view's scale: 1 gives 0, 0.5 gives -127 (the fraction is cut off) and 0
// gives -255. The argument is not clamped here; above 1 the result turns positive, so callers
// limit t where it can exceed 1.
LONG Transparency(double t) { return LONG((1.0 - t) * -255.0); }

// The cells of the plane across `axis` (0 z, 1 y, 2 x) at position x the count: body(cell-unit
// position) for each, rows outer.
template <class Body>
void ForEachSliceCell(const VecInt3D& n, std::int32_t axis, double position, Body&& body) {
  // In the plane, positions are cell centres, hence the + 0.5. Across it the depth is continuous:
  // position 0.5 of 12 cells gives 6.0, the boundary between cells 5 and 6, and position 1 gives
  // the far face. An axis outside 0..2 visits nothing.
  switch (axis) {
    case 0: {
      const double depth = float(n.z) * float(position);
      for (std::int32_t j = 0; j < n.y; ++j)
        for (std::int32_t i = 0; i < n.x; ++i) body(Vec3D<double>(i + 0.5, j + 0.5, depth));
      break;
    }
    case 1: {
      const double depth = float(n.y) * float(position);
      for (std::int32_t k = 0; k < n.z; ++k)
        for (std::int32_t i = 0; i < n.x; ++i) body(Vec3D<double>(i + 0.5, depth, k + 0.5));
      break;
    }
    case 2: {
      const double depth = float(n.x) * float(position);
      for (std::int32_t k = 0; k < n.z; ++k)
        for (std::int32_t j = 0; j < n.y; ++j) body(Vec3D<double>(depth, j + 0.5, k + 0.5));
      break;
    }
    default:
      break;
  }
}

}  // namespace

// Corners are numbered by bits: 1 adds the x size, 2 the y size and 4 the z size, so corner 5 is
// offset in x and z.
void DrawBoxOutline(const Vec3D<double>& corner, const Vec3D<double>& size, BaseDraw* bd) {
  if (!bd) return;
  const auto at = [&](int i) {
    return Vector(corner.x + ((i & 1) ? size.x : 0.0), corner.y + ((i & 2) ? size.y : 0.0),
                  corner.z + ((i & 4) ? size.z : 0.0));
  };
  // Successive entries differ in one bit, also from the last back to the first, so each line
  // follows an edge. Plain counting order would draw the diagonals 1-2 and 3-0.
  constexpr int kRing[4] = {0, 1, 3, 2};
  // Four edges on each of the two z faces make eight; the loop after this one adds the four that
  // join them.
  for (int face : {0, 4})
    for (int k = 0; k < 4; ++k) bd->DrawLine(at(face | kRing[k]), at(face | kRing[(k + 1) % 4]), kOutlineLine);
  for (int k = 0; k < 4; ++k) bd->DrawLine(at(kRing[k]), at(4 | kRing[k]), kOutlineLine);
}

// Walks the object tree without recursion, using the down, next and up links. The result holds
// plain pointers that it does not own, and is empty for a null document.
std::vector<BaseObject*> CollectDocumentLights(BaseDocument* doc) {
  std::vector<BaseObject*> out;
  BaseObject* op = doc ? doc->GetFirstObject() : nullptr;
  while (op) {
    if (op->GetType() == Olight) out.push_back(op);
    // Children are visited whether or not the object itself is a light, so lights nested under
    // other objects are found too.
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    // The climb above stops at the nearest ancestor that has a next sibling. If there is none, op
    // is null here and the outer loop ends.
    if (op) op = op->GetNext();
  }
  return out;
}

// Builds a grid over the same scaled bounds with larger cells: a cell size of 0.1 with divider 2
// gives 0.2. Dividers below 1 count as 1, so the display is never finer than the source. The
// resolution comes from GridPlacementFromBounds, not from dividing the source counts.
GridSpace DrawSpaceFromGrid(const EGrid<double, double>& grid, std::int32_t divider) {
  const GridSpace& g = grid.placement;
  const double n = double(std::max(divider, 1));
  const float cell = float(double(g.cellSize) * n);
  const GridPlacement p = GridPlacementFromBounds(g.scaledOrigin, g.scaledMax, cell, g.spacing * n);
  GridSpace space;
  space.Setup(p.resolution, p.size, cell, p.origin);
  return space;
}

bool DrawScalarChannelVolume(ScalarChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, std::int32_t divider,
                             double scale, double s1019, double s1020, double threshold,
                             const Gradient* smokeGradient, const Gradient* fireGradient) {
  if (!channel || !bd) return false;
  // Without a draw helper there is no document, and the volume is drawn with an empty light list.
  BaseDocument* doc = bh ? bh->GetDocument() : nullptr;
  const std::vector<BaseObject*> lights = CollectDocumentLights(doc);
  const int type = channel->GetTypeId();
  const double minimum = channel->GetMinimum(), maximum = channel->GetMaximum();
  bool drawn = false;
  // A failure at a later component ends the loop but keeps the true result earned by an earlier
  // one.
  for (std::int32_t k = 0; k < 3; ++k) {
    const EGrid<double, double>* grid = channel->GetSourceGrid(k);
    if (!grid || !grid->HasCells()) break;
    const GridSpace display = DrawSpaceFromGrid(*grid, divider);
    GridTraversal drawSpace;
    drawSpace.placement = display;
    drawSpace.resolution = display.resolution;
    const VecInt3D r = display.resolution;
    SmokeArbitraryVolumeDrawer drawer(display.size, Vec3D<double>(r.x, r.y, r.z), r.x, r.y, 1, bd);

    // The input holds pointers to locals of this iteration, the display grid and the colour table
    // among them, so it must not be kept beyond it.
    VolumeDrawInput in;
    in.display = &display;
    in.drawSpace = &drawSpace;
    in.doc = doc;
    in.lights = &lights;
    in.minimum = minimum;
    in.maximum = maximum;
    in.smokeGradient = smokeGradient;
    in.fireGradient = fireGradient;
    BlackbodyColorTable table;
    // Fire and temperature channels are drawn as glow; any other type falls through to the smoke
    // settings below.
    if (type == kTypeTemperatureGridChannel || type == kTypeFireGridChannel) {
      // A fire gradient replaces the black-body colours, which would otherwise go before it.
      if (!fireGradient) {
        // Temperature colours span the channel's own range, while fire uses the fixed span 300 to
        // 10000.
        table.minimum = type == kTypeTemperatureGridChannel ? minimum : 300.0;
        table.maximum = type == kTypeTemperatureGridChannel ? maximum : 10000.0;
        table.step = kBlackbodyStep;
        table.Build(1.0, 1.0, 1.0, 1.0, 4, false, true);
        in.blackbody = &table;
      }
      in.shading.fireAbsorption = s1020;
      // For temperature the threshold is a fraction of the maximum: 0.25 of a maximum of 2000 cuts
      // at 500. For fire it is passed on unchanged.
      in.shading.fireThreshold = type == kTypeTemperatureGridChannel ? maximum * threshold : threshold;
      in.shading.fireEmission = s1019;
      (type == kTypeTemperatureGridChannel ? in.temperature : in.fire) = grid;
    } else {
      // One setting drives both the shadow absorption and the absorption along the view.
      in.shading.smokeShadowAbsorption = s1020;
      in.shading.smokeAbsorption = s1020;
      in.shading.smokeThreshold = threshold;
      in.shading.smokeScattering = s1019;
      in.density = grid;
    }
    (void)scale;
    // A voxel grid or slice bitmap that cannot be had ends the drawing here.
    if (!drawer.DrawVoxels(in)) break;
    // The colours are needed by DrawVoxels only, so the table is emptied before the finished
    // volume is drawn.
    table.Clear();
    if (!drawer.Draw(bd, display.origin)) break;
    drawn = true;
  }
  return drawn;
}

// Always works at the grid's full resolution, with divider 1. The result is false without a view
// or cells, and otherwise whatever the drawer answers.
bool DrawTemperatureSlice(const EGrid<double, double>& grid, BaseDraw* bd, double position, std::int32_t axis,
                          const Gradient* gradient) {
  if (!bd || !grid.HasCells()) return false;
  const GridSpace box = DrawSpaceFromGrid(grid, 1);
  const VecInt3D r = grid.Resolution();
  SliceVolumeDrawer drawer(box.size, Vec3D<double>(r.x, r.y, r.z), r.x, r.y, 1);
  // An axis outside the range is moved to the nearest valid one here, unlike in ForEachSliceCell,
  // which then draws nothing.
  const std::int32_t across = std::clamp(axis, 0, 2);
  const double depth = across == 0 ? r.z : (across == 1 ? r.y : r.x);
  // The drawer gets the position twice, as a fraction and in cells: 0.25 across 12 cells is also
  // passed as 3.
  drawer.Setup(&grid, nullptr, nullptr, position, across, position * depth, gradient);
  return drawer.Draw(bd, box.origin);
}

// False means only that there is no channel. A missing view or a grid without cells counts as
// handled and returns true with nothing drawn.
bool DrawScalarChannelSlice(ScalarChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double position,
                            std::int32_t axis, double lower, double upper, const Vector& colour, bool fade) {
  if (!channel) return false;
  const EGrid<double, double>* grid = channel->GetSourceGrid(0);
  if (!bd || !grid || !grid->HasCells()) return true;
  const double lo0 = channel->GetMinimum(), hi0 = channel->GetMaximum();
  const double range = hi0 - lo0;
  // The window is given in fractions of the range: with a range of 0.2 to 1.2, lower 0.25 and
  // upper 0.75 become 0.45 and 0.95.
  const double a = lo0 + range * lower, b = lo0 + range * upper;
  ForEachSliceCell(grid->Resolution(), axis, position, [&](const Vec3D<double>& cell) {
    const double value = channel->SampleAt(cell.x, cell.y, cell.z, 0, nullptr);
    // Exact zeros are skipped even when the window includes them. Continuing the example, 1.0 lies
    // above the window and is dropped, but 1.3 is above the channel's maximum and is drawn.
    if (value == 0.0 || value < a || (value > b && !(value > hi0))) return;
    const Vector world = ToVector(CellToWorld(grid->placement, cell));
    // Divides by the whole range, not by the window, so the value 0.95 at the top of that window
    // gives t = 0.5 and not 1. A range of zero gives 0 instead of a division by zero.
    float t = range != 0.0 ? float((value - a) / range) : 0.0f;
    if (fade) {
      t = std::clamp(t, 0.0f, 1.0f);
      bd->SetTransparency(Transparency(t));
      bd->SetPen(colour);
    } else {
      // Without fading, higher values are drawn darker: t = 0.5 halves the pen colour.
      bd->SetPen(colour * (1.0 - t));
    }
    bd->DrawHandle(world, kSliceHandle, kSliceHandleFlags);
  });
  // The view keeps its transparency between calls, so it is put back for whatever is drawn next.
  bd->SetTransparency(0);
  return true;
}

bool DrawVectorChannelPoints(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                             double lower, double upper, bool arrows, bool colourByVector) {
  if (!channel) return false;
  const EGrid<double, double>* grid = channel->GetSourceGrid(0);
  if (!bd || !grid || !grid->HasCells()) return true;
  const VecInt3D n = grid->Resolution();
  const double c = grid->placement.spacing.x;
  for (std::int32_t k = 0; k < n.z; ++k)
    for (std::int32_t j = 0; j < n.y; ++j)
      for (std::int32_t i = 0; i < n.x; ++i) {
        const Vec3D<double> cell(i + 0.5, j + 0.5, k + 0.5);
        const Vec3D<double> v = channel->SampleAt(cell.x, cell.y, cell.z, 0, nullptr);
        const Vector world = ToVector(CellToWorld(grid->placement, cell));
        if (colourByVector) {
          // One component reaching the lower limit is enough to keep the cell. Written as a
          // negated test, it also drops vectors whose components are all NaN.
          if (!(v.x >= lower || v.y >= lower || v.z >= lower)) continue;
          bd->SetPen(ToVector(v));
        } else {
          // The squared length is compared, and lower is a limit on t rather than on speed. For v
          // = (1, 2, 2) and upper 36, t is 9 / 36 = 0.25. An upper of 0 makes each cell fully
          // opaque.
          const double t = upper != 0.0 ? std::min(Dot(v, v) / upper, 1.0) : 1.0;
          if (t < lower) continue;
          bd->SetPen(colour);
          bd->SetTransparency(Transparency(t));
        }
        bd->DrawHandle(world, kPointHandle, kPointHandleFlags);
        if (arrows) {
          const double len = Length(v);
          // The line follows the vector but is at most one x spacing long: a length of 3 with
          // spacing 0.1 is drawn as 0.1. The test on len keeps a zero vector from dividing by
          // zero.
          if (len > 0.0) bd->DrawLine(world, world + ToVector(v * (std::min(len, c) / len)), kOutlineLine);
        }
      }
  bd->SetTransparency(0);
  return true;
}

namespace {

// The vector slice of the channel objects and the containers' velocity slice share this body; the
// containers' speeds are given in cell sizes and their colour pre-scaled.
bool VectorSlice(VectorChannelD* channel, BaseDraw* bd, double baseTransparency, double position, std::int32_t axis,
                 double lower, double upper, const Vector& colour, bool fade, bool colourByVector) {
  if (!channel) return false;
  const EGrid<double, double>* grid = channel->GetSourceGrid(0);
  if (!bd || !grid || !grid->HasCells()) return true;
  // The two subtractions cancel, so 0 is opaque and 0.5 sets -127. This value holds for the whole
  // slice unless fade is on, when each drawn cell replaces it.
  bd->SetTransparency(Transparency(1.0 - baseTransparency));
  const double c = grid->placement.spacing.x;
  const double m0 = c * lower;
  // With spacing 0.1, lower 1 and upper 5, m0 is 0.1 and s is 2.5, so a speed of 0.3 gives t =
  // 0.5. If the limits are equal, s is 0, t stays 0 and the speed test below draws no cell.
  const double s = (c * upper - m0) != 0.0 ? 1.0 / (c * upper - m0) : 0.0;
  const bool velocity = channel->GetTypeId() == kTypeVelocityGridChannel;
  const Vec3D<double> axisScale = grid->placement.sizeOverExtent;
  ForEachSliceCell(grid->Resolution(), axis, position, [&](const Vec3D<double>& cell) {
    const Vec3D<double> v = channel->SampleAt(cell.x, cell.y, cell.z, 0, nullptr);
    double t = 1.0;
    if (colourByVector) {
      const double mean = (v.x + v.y + v.z) * 0.3333;
      // Here the limits apply to the mean as it stands, without the cell size. t remains 1, so
      // fade leaves these cells opaque.
      if (mean < lower || mean > upper) return;
    } else {
      if (v.x == 0.0 && v.y == 0.0 && v.z == 0.0) return;
      t = float((Length(v) - m0) * s);
      // Drops cells at or below the lower speed; the negated form drops NaN as well.
      if (!(t > 0.0)) return;
    }
    if (fade) bd->SetTransparency(Transparency(std::clamp(t, 0.0, 1.0)));
    bd->SetPen(colourByVector ? ToVector(v) : colour * (1.0 - t));
    const Vector world = ToVector(CellToWorld(grid->placement, cell));
    bd->DrawHandle(world, kPointHandle, kSliceHandleFlags);
    if (velocity) {
      // The vector is scaled per axis by the placement before its length is limited, so the line's
      // direction follows the scaled vector. The limit of 0.9 spacings keeps the line shorter than
      // a cell.
      const Vec3D<double> w = Mul(v, axisScale);
      const double len = Length(w);
      if (len > 0.0) bd->DrawLine(world, world + ToVector(w * (std::min(len, 0.9 * c) / len)), kOutlineLine);
    }
  });
  bd->SetTransparency(0);
  return true;
}

}  // namespace

bool DrawVectorChannelSlice(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double baseTransparency,
                            double position, std::int32_t axis, double lower, double upper, const Vector& colour,
                            bool fade, bool colourByVector) {
  return VectorSlice(channel, bd, baseTransparency, position, axis, lower, upper, colour, fade, colourByVector);
}

bool DrawChannelSlice(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double baseTransparency,
                      double position, std::int32_t axis, double lower, double upper, const Vector& colour,
                      const Vector& secondColour, bool switchOn, bool fade, bool scalar) {
  // The scalar flag is passed as colourByVector, so it selects the test on the mean component and
  // also makes the vector itself the pen colour.
  return VectorSlice(channel, bd, baseTransparency, position, axis, lower, upper, colour, fade, scalar);
}

namespace {

template <class T>
void ScalarGridPoints(const EGrid<T, double>* grid, BaseDraw* bd, const Vector& colour, double transparency,
                      bool allCells, double threshold, bool spheres) {
  if (!grid || !grid->HasCells() || !bd) return;
  const VecInt3D n = grid->Resolution();
  // Where in its cell a value is sampled depends on the grid, so the offset is asked for once and
  // added to each integer index.
  const Vec3D<double> offset = GetCellSampleOffset(*grid);
  const std::int32_t kind = grid->layout;
  // Face grids keep their last layer for the far faces; other kinds one border layer each side.
  const std::int32_t border = allCells ? 0 : 1;
  // Takes transparency directly, not opacity as the helper does: 0 is opaque and 0.5 gives -127.
  bd->SetTransparency(LONG(-255.0 * transparency));
  // With a border of 1, an axis of 12 cells is visited from 1 to 10; with allCells it runs from 0
  // to 11.
  for (std::int32_t k = border; k < n.z - border; ++k)
    for (std::int32_t j = border; j < n.y - border; ++j)
      for (std::int32_t i = border; i < n.x - border; ++i) {
        const double v = double(grid->At(i, j, k));
        Vector c = colour;
        if (kind == 13 || kind == 14) {
          // A threshold of 0 shows the values at or below zero. Any other threshold shows a band
          // on both sides of zero: 0.05 keeps -0.03 but drops -0.2.
          if (threshold == 0.0 ? !(v <= 0.0) : !(std::abs(v) <= threshold)) continue;
        } else if (kind < 3) {
          // Cells of exactly 1 are left out, and the rest grow brighter as the value falls: 0.25
          // is drawn at 0.75 of the colour.
          if (v == 1.0) continue;
          c = colour * (1.0 - v);
        } else {
          if (v < 0.001) continue;
          // Brightness is relative to the grid's stored maximum; if that is 0, the plain colour is
          // used to avoid dividing by it.
          const double top = double(grid->maxValue);
          c = colour * (top != 0.0 ? v / top : 1.0);
        }
        bd->SetPen(c);
        const Vector world = ToVector(CellToWorld(grid->placement, Vec3D<double>(i, j, k) + offset));
        // The sphere radius comes from the x axis alone, so spheres stay round where the spacing
        // differs between axes.
        if (spheres)
          bd->DrawSphere(world, Vector(grid->placement.halfSpacing.x), c, 0);
        else
          bd->DrawHandle(world, kPointHandle, kPointHandleFlags);
      }
}

}  // namespace

void DrawScalarGridPoints(const EGrid<double, double>* grid, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                          double transparency, bool allCells, double threshold, bool spheres) {
  ScalarGridPoints(grid, bd, colour, transparency, allCells, threshold, spheres);
}

// The shared template is local to this file, so each cell type that callers may use needs an
// overload such as this one.
void DrawScalarGridPoints(const EGrid<float, double>* grid, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                          double transparency, bool allCells, double threshold, bool spheres) {
  ScalarGridPoints(grid, bd, colour, transparency, allCells, threshold, spheres);
}

void DrawGridFaceLattice(const EGrid<double, double>* grid, std::int32_t axis, bool farSide, BaseDraw* bd,
                         BaseDrawHelp* bh, bool noBorder) {
  if (!grid || !bd || axis < 0 || axis > 2) return;
  const VecInt3D n = grid->Resolution();
  const std::int32_t inset = noBorder ? 0 : 1;
  VecInt3D lo{inset, inset, inset}, hi{n.x - inset, n.y - inset, n.z - inset};
  // A grid one cell thick has no interior: lo would be 1 and hi 0, so nothing is drawn.
  if (hi.x < lo.x || hi.y < lo.y || hi.z < lo.z) return;
  // Picks the two axes lying in the face: y and z for axis 0, x and z for axis 1, x and y for axis
  // 2.
  const int u = axis == 0 ? 1 : 0, w = axis == 2 ? 1 : 2;
  const double fixed = farSide ? hi[axis] : lo[axis];
  const auto world = [&](double a, double b) {
    Vec3D<double> cell;
    cell[axis] = fixed;
    cell[u] = a;
    cell[w] = b;
    return ToVector(CellToWorld(grid->placement, cell));
  };
  // The upper end is included because n cells have n + 1 lines: 12 cells without an inset give 13,
  // from 0 to 12.
  for (std::int32_t a = lo[u]; a <= hi[u]; ++a) bd->DrawLine(world(a, lo[w]), world(a, hi[w]), kOutlineLine);
  for (std::int32_t b = lo[w]; b <= hi[w]; ++b) bd->DrawLine(world(lo[u], b), world(hi[u], b), kOutlineLine);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
