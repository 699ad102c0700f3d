#include "rendering/parameter_previews.h"

#include "host/base_bitmap.h"
#include "rendering/blackbody.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

Gradient MakeGradient(LONG mode, LONG interpolation, std::initializer_list<std::pair<Vector, Real>> knots) {
  Gradient g;
  g.SetMode(mode);
  g.SetInterpolation(interpolation);
  for (const auto& [colour, position] : knots) g.InsertKnot(GradientKnot{colour, 1.0, position, 0.5});
  return g;
}

void InitGradientParameter(BaseContainer& bc, LONG id, LONG mode, LONG preset, LONG interpolation) {
  Gradient g;
  switch (preset) {
    case 0: g = MakeGradient(mode, interpolation, {{Vector(0.0), 0.0}, {Vector(1.0), 1.0}}); break;
    case 1: g = MakeGradient(mode, interpolation, {{Vector(1.0), 0.0}, {Vector(0.0), 1.0}}); break;
    case 2: g = MakeGradient(mode, interpolation, {{Vector(1.0), 0.0}}); break;
    case 3: g = MakeGradient(mode, interpolation, {{Vector(0.0), 0.0}}); break;
    case 4: g = MakeGradient(mode, interpolation, {{Vector(0.5), 0.0}}); break;
    case 5:
      g = MakeGradient(mode, interpolation,
                       {{Vector(0.17, 0.07, 0.04), 0.0},
                        {Vector(0.85, 0.48, 0.14), 0.6},
                        {Vector(0.98, 0.95, 0.86), 1.0}});
      break;
    default: g = MakeGradient(mode, interpolation, {}); break;
  }
  bc.SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, g));
}

BaseBitmap* DrawBlackbodyPreview(LONG width, LONG height, const BlackbodyPreviewSettings& s) {
  BlackbodyColorTable table;
  table.minimum = 300.0;
  table.maximum = 10000.0;
  table.step = 5.0;
  table.Build(s.temperatureScale, s.white, s.colorSystem, s.adapt, s.gamma);
  BaseBitmap* bmp = BaseBitmap::Alloc();
  if (!bmp) return nullptr;
  if (bmp->Init(width, height, 24) != IMAGERESULT_OK) {
    BaseBitmap::Free(bmp);
    return nullptr;
  }
  const double span = width > 1 ? double(width - 1) : 1.0;
  for (LONG x = 0; x < width; ++x) {
    const Vec3D<double> c = table.Lookup(300.0 + x / span * 9700.0 * s.rangeScale);
    for (LONG y = 0; y < height; ++y) bmp->SetPixel(x, y, LONG(c.x * 255.0), LONG(c.y * 255.0), LONG(c.z * 255.0));
  }
  return bmp;
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
