// @brief Particles that sit on a polygon mesh and follow it in the viewport: the particle's id
// names its source polygon (+(p + 1) the first triangle a, b, c of polygon p, -(p + 1) the second
// triangle c, d, a of a quadrangle), vector property 47 its corner weights on that triangle.
//
//   AttachParticleToObject(p, bd, FALSE, polygonObject, nullptr);  // p moves onto the surface
//
// Every drawing goes through the view in world space; a particle whose polygon does not exist is
// neither moved nor drawn.
#pragma once

#include "particles/tolum_particle.h"

class BaseDraw;
class PolygonObject;
struct CPolygon;

namespace QUARN_GLOBAL::QUARN_TOLUM {

// Property ids of the surface attachment.
constexpr std::int32_t kSurfaceWeightsProperty = 47;
constexpr std::int32_t kSurfaceNormalProperty = 34;

// Vector property 47, (0.5, 0.5, 0.5) when the particle has none.
Vec3D<double> GetSurfaceWeights(const TolumParticle& p);

// Places the particle on `object`'s polygons (its points through its global matrix). Corner
// normals, when given, are four per polygon in corner order a, b, c, d.
void AttachParticleToObject(TolumParticle& p, BaseDraw* bd, Bool normal, PolygonObject* object,
                            const SVector* cornerNormals);
// The same over explicit arrays: moves the particle to the matrix applied to its weighted
// triangle point and draws a handle there; with `normal` also draws the normal (five units,
// turned by the matrix axes) and stores it unturned in property 34 when the particle has that.
void AttachParticleToPolygon(TolumParticle& p, BaseDraw* bd, Bool normal, const Matrix& m, const CPolygon* polygons,
                             const Vector* points, LONG polygonCount, const SVector* cornerNormals);
// A handle of type 1 (flags 1) at the particle's position.
void DrawPointHandle(const TolumParticle& p, BaseDraw* bd);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
