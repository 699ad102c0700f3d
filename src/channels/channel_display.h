// @brief What the channel and container objects draw of the engine's grids in the editor view:
// box outlines, a channel as a lit volume, a slice of a channel's cells, the cells of a scalar grid
// as points and the cell lattice of one face of a grid. Everything is drawn in world space with
// the view's current matrix, from positions that go through the grid's placement, so a domain
// scale changes nothing drawn:
//
//   DrawBoxOutline(corner, size, bd);
//   DrawScalarChannelVolume(channel, bd, bh, divider, 1.0, p1019, p1020, p1014);
#pragma once

#include <vector>

#include "core/channel.h"
#include "core/grid.h"
#include "host/base_draw.h"

class BaseDocument;
class BaseObject;
class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Host line flags of outlines drawn without depth clipping.
constexpr LONG kOutlineLine = 3;

// The twelve edges of the axis-aligned box from corner to corner + size, in the current pen and
// transparency.
void DrawBoxOutline(const Vec3D<double>& corner, const Vec3D<double>& size, BaseDraw* bd);

// Every light object (type 5102) of the document, depth first, children before siblings.
std::vector<BaseObject*> CollectDocumentLights(BaseDocument* doc);

// The display grid of a volume drawing: the grid's box at `divider` times its cell size.
GridSpace DrawSpaceFromGrid(const EGrid<double, double>& grid, std::int32_t divider);

// The channel's component grids as lit volumes, one drawer each, at 1 / divider of the channel's
// resolution; s1019 and s1020 are the channel's volume settings, threshold its lower display
// threshold. Stops at the first component without cells or whose voxels or bitmaps cannot be had;
// answers whether one was drawn. The gradients, when given, colour smoke by its normalised density
// in place of white, and the glow of fire and temperature channels by its fraction in place of the
// black-body colours.
bool DrawScalarChannelVolume(ScalarChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, std::int32_t divider,
                             double scale, double s1019, double s1020, double threshold,
                             const Gradient* smokeGradient = nullptr, const Gradient* fireGradient = nullptr);

// One slice of a temperature grid across `axis` (0 z, 1 y, 2 x) at `position` of its depth, as one
// picture coloured by the gradient at each point's share of the grid's maximum.
bool DrawTemperatureSlice(const EGrid<double, double>& grid, BaseDraw* bd, double position, std::int32_t axis,
                          const Gradient* gradient);

// One plane of cells of the channel's grid across `axis` (0 z, 1 y, 2 x) at position x the cell
// count: a handle per cell whose value lies in the display window [lower, upper] of the value
// range (values above the range's maximum drawn too), faded by transparency or darkened.
bool DrawScalarChannelSlice(ScalarChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double position,
                            std::int32_t axis, double lower, double upper, const Vector& colour, bool fade);

// A point per cell of a vector channel: coloured by the vector, or by |v|^2 / upper as opacity.
bool DrawVectorChannelPoints(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                             double lower, double upper, bool arrows, bool colourByVector);

// One plane of a vector channel's cells; a velocity channel also draws a line along the flow.
bool DrawVectorChannelSlice(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double baseTransparency,
                            double position, std::int32_t axis, double lower, double upper, const Vector& colour,
                            bool fade, bool colourByVector);

// One plane of a channel's cells as points, for the containers' velocity display: speeds are in
// cell sizes; without `scalar` a cell is drawn when its speed exceeds lower x cell size, coloured
// (1 - t) x colour with t = (speed - lower c) / ((upper - lower) c), faded by t when asked, and for
// a velocity channel with a line along the flow; with `scalar`, cells whose mean component lies in
// [lower, upper]. The second colour and the switch change nothing.
bool DrawChannelSlice(VectorChannelD* channel, BaseDraw* bd, BaseDrawHelp* bh, double baseTransparency,
                      double position, std::int32_t axis, double lower, double upper, const Vector& colour,
                      const Vector& secondColour, bool switchOn, bool fade, bool scalar);

// A point per cell of a grid at its sample position; see the containers' fraction display.
void DrawScalarGridPoints(const EGrid<double, double>* grid, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                          double transparency, bool allCells, double threshold, bool spheres);
void DrawScalarGridPoints(const EGrid<float, double>* grid, BaseDraw* bd, BaseDrawHelp* bh, const Vector& colour,
                          double transparency, bool allCells, double threshold, bool spheres);

// The cell lattice on the face of the grid's box across `axis` (0 x, 1 y, 2 z), at the box's
// minimum or, with farSide, its maximum; the interior box (one cell in) unless noBorder.
void DrawGridFaceLattice(const EGrid<double, double>* grid, std::int32_t axis, bool farSide, BaseDraw* bd,
                         BaseDrawHelp* bh, bool noBorder);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
