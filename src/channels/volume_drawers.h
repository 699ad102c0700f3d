// @brief Editor-view drawers of a channel's grids as semi-transparent volumes. A smoke drawer copies
// a grid into voxels of colour and transmittance (smoke lit by the document's lights with
// self-shadowing, fire and temperature glowing in black-body colours) and draws them as textured,
// alpha-blended slices across the grid axis that faces the viewer most, farthest slice first.
// Nothing is kept between two drawings:
//
//   SmokeArbitraryVolumeDrawer drawer(extent, resolution, nx, ny, 1, bd);   // axis from the view
//   VolumeDrawInput in;  in.density = grid;  in.display = &displaySpace;  in.lights = &lights;
//   if (drawer.DrawVoxels(in)) drawer.Draw(bd, corner);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/blackbody.h"
#include "core/channel.h"
#include "core/grid.h"
#include "core/ray_segments.h"
#include "host/base_draw.h"

class BaseObject;
class BaseDocument;
class Gradient;

namespace QUARN_GLOBAL::QUARN_TOLUM {

// A display voxel: transmittance and colour (each 0..1).
struct VolumeVoxel {
  double transmittance = 1.0;
  double r = 0.0, g = 0.0, b = 0.0;
};

// The seven shading settings of a volume drawing.
struct VolumeShading {
  double smokeShadowAbsorption = 0.0;
  double smokeAbsorption = 0.0;
  double fireAbsorption = 0.0;
  double smokeThreshold = 0.0;
  double fireThreshold = 0.0;
  double smokeScattering = 0.0;
  double fireEmission = 0.0;
};

// What a voxel pass reads: at most one of density, temperature and fire matters for the passes
// (fire before temperature before density); the display space gives the voxel grid's cells and
// the draw space the record the shadow rays walk in (its placement and resolution are the
// display space's). Lights are light objects of `doc` (render lights are made of them only when
// density is given); the table colours glowing cells.
struct VolumeDrawInput {
  const EGrid<double, double>* density = nullptr;
  const EGrid<double, double>* temperature = nullptr;
  const EGrid<double, double>* fire = nullptr;
  // The value range the channel keeps for the given grid.
  double minimum = 0.0, maximum = 1.0;
  VolumeShading shading;
  const GridSpace* display = nullptr;
  KELM_RENDERING::GridTraversal* drawSpace = nullptr;
  BaseDocument* doc = nullptr;
  const std::vector<BaseObject*>* lights = nullptr;
  const KELM_RENDERING::BlackbodyColorTable* blackbody = nullptr;
  // Colours by fraction: smoke at its normalised density (white without), glowing cells without a
  // black-body table at their fire fraction (red without).
  const Gradient* smokeGradient = nullptr;
  const Gradient* fireGradient = nullptr;
};

// A lower bound of the alpha that a slice texel must reach, and the depth mode, while slices draw.
constexpr double kSliceAlphaThreshold = 0.0001;
constexpr LONG kSliceDepthMode = 2;
// Textured slices: blended by alpha, temporary textures.
constexpr LONG kSliceAlphaMode = 12;
constexpr LONG kSliceTextureFlags = 0x200021;
// Below this transmittance a shadow ray stops.
constexpr double kShadowCutoff = 0.0010000000474974513;

class VolumeDrawer {
 public:
  // The axis and flip come from the view's direction (none without a view): the first of the axis
  // directions -z, +z, -y, +y, -x, +x within 55 degrees of the direction towards the viewer.
  VolumeDrawer(const Vec3D<double>& boxSize, const Vec3D<double>& resolution, std::int32_t resolutionX,
               std::int32_t resolutionY, std::int32_t sliceStep, BaseDraw* view);
  virtual ~VolumeDrawer() = default;
  // False when nothing could be drawn (a bitmap that could not be had ends the drawing).
  virtual bool Draw(BaseDraw* bd, const Vec3D<double>& corner) = 0;

  std::int32_t Axis() const { return axis_; }
  std::int32_t Flip() const { return flip_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  std::int32_t Depth() const { return depth_; }

 protected:
  Vec3D<double> boxSize_;
  std::int32_t resolutionX_ = 0, resolutionY_ = 0;
  std::int32_t sliceStep_ = 1;
  std::int32_t flip_ = 0, axis_ = 0;
  std::int32_t width_ = 0, height_ = 0, depth_ = 0;
};

class SmokeVolumeDrawer : public VolumeDrawer {
 public:
  using VolumeDrawer::VolumeDrawer;
  ~SmokeVolumeDrawer() override = default;
  // The slices, farthest first, every sliceStep-th; false when a slice bitmap could not be had or
  // no voxels were made.
  bool Draw(BaseDraw* bd, const Vec3D<double>& corner) override;
  // The voxels of the grid's own cells, read at their own index; false when the voxel or shadow
  // grid cannot be had or no grid is given.
  virtual bool DrawVoxels(const VolumeDrawInput& in);

  // The voxels of the last DrawVoxels; null before it or when it failed.
  const Grid<VolumeVoxel>* Voxels() const { return voxels_.get(); }

 protected:
  // The slice `counter` (depth - 1 - i of the i-th drawn) as a bitmap on its quad.
  bool RenderSliceBitmap(BaseDraw* bd, std::int32_t counter, const Vec3D<double>& corner);
  // Both passes over a display space: `sample` reads a grid at a display cell.
  template <class Sample>
  bool ColourVoxels(const VolumeDrawInput& in, const GridSpace& display, Sample&& sample);

  std::unique_ptr<Grid<VolumeVoxel>> voxels_;
};

class SmokeArbitraryVolumeDrawer : public SmokeVolumeDrawer {
 public:
  using SmokeVolumeDrawer::SmokeVolumeDrawer;
  // The voxels of the display space: each grid sampled trilinearly at the display cell's centre.
  bool DrawVoxels(const VolumeDrawInput& in) override;
};

// One coloured slice of a grid at a fraction p of its depth; the colour follows the grid's kind.
class SliceVolumeDrawer : public VolumeDrawer {
 public:
  SliceVolumeDrawer(const Vec3D<double>& boxSize, const Vec3D<double>& resolution, std::int32_t resolutionX,
                    std::int32_t resolutionY, std::int32_t sliceStep);
  // `second` and `third` are the other components of a colour grid. A temperature grid (kind 4)
  // with a gradient is coloured by it; without one it draws as any other kind.
  void Setup(const EGrid<double, double>* grid, const EGrid<double, double>* second, const EGrid<double, double>* third,
             double p, std::int32_t axis, double sliceCoordinate, const Gradient* gradient = nullptr);
  bool Draw(BaseDraw* bd, const Vec3D<double>& corner) override;

  // The colour (0..255 per channel) and transparency of a value of a grid of `kind`.
  struct Texel {
    Vec3D<double> colour;
    double transparency = 0.0;
  };
  static Texel Colour(std::int32_t kind, double value, double minimum, double maximum, double second,
                      double secondMaximum, double third, double thirdMaximum, const Gradient* gradient = nullptr);

 private:
  const EGrid<double, double>* grid_ = nullptr;
  const EGrid<double, double>* second_ = nullptr;
  const EGrid<double, double>* third_ = nullptr;
  double p_ = 0.5;
  double sliceCoordinate_ = 0.0;
  const Gradient* gradient_ = nullptr;
};

// The view's direction from the middle of its frame, away from the viewer; zero when degenerate.
Vec3D<double> ViewDirection(BaseDraw* view);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
