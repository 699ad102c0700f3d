// The ray collider library (1000499): the hits of a ray on a polygon object's triangles, found by
// testing every triangle. A polygon a-b-c-d is the triangles a-b-c and c-d-a; a triangle's
// signed id is its polygon's index + 1, negated for the second triangle of a quadrangle, and its
// weights belong to its corners in that order.
//
//   GeRayCollider* rc = GeRayCollider::Alloc();
//   if (rc && rc->Init(poly, TRUE) && rc->Intersect(origin, direction, 1.0e308)) {
//     GeRayColResult hit;
//     rc->GetNearestIntersection(&hit);   // object space, as origin and direction
//   }
//   GeRayCollider::Free(rc);
#pragma once

#include <vector>

#include "host/base_object.h"

constexpr LONG LIBRARY_RAYCOLLIDER = 1000499;

struct GeRayColResult {
  Vector hitpos;        // object space
  Real distance = 0.0;  // from the origin along the unit direction
  LONG face_id = -1;     // the polygon's index
  LONG tri_face_id = 0;  // signed: polygon index + 1, negative for the second triangle
  Vector barrycoords;   // weights of the triangle's three corners
  Vector s_normal;      // the corner normals blended by the weights, unit; the face normal without a normal tag
  Vector f_normal;      // the triangle's unit normal by its corner order
  Bool backface = FALSE;  // the ray meets the side the face normal points away from
};

class GeRayCollider {
 public:
  static GeRayCollider* Alloc();
  static void Free(GeRayCollider*& rc);

  // Takes the triangles of `goal` (a polygon object) in its own space; polygons with a corner
  // outside its points are left out. FALSE for no object or one that is no polygon object. The
  // triangles are taken again on every call; `force` changes nothing.
  Bool Init(BaseObject* goal, Bool force = FALSE);
  // Every hit of the ray from `origin` along `direction` (normalised here) up to `length`, nearest
  // first (ties: lower triangle first); faces count from both sides. FALSE for no hit, a zero or
  // not finite direction or origin, or before Init.
  Bool Intersect(const Vector& origin, const Vector& direction, Real length, Bool onlyTest = FALSE);
  LONG GetIntersectionCount() const { return LONG(hits_.size()); }
  // FALSE outside the hits of the last Intersect.
  Bool GetIntersection(LONG number, GeRayColResult* res) const;
  Bool GetNearestIntersection(GeRayColResult* res) const { return GetIntersection(0, res); }

 private:
  struct Triangle {
    Vector p[3];
    Vector n[3];  // corner normals; zero without a normal tag
    Vector face;
    LONG polygon = 0;
    LONG signedId = 0;
    bool cornerNormals = false;
  };
  GeRayCollider() = default;

  bool ready_ = false;
  std::vector<Triangle> triangles_;
  std::vector<GeRayColResult> hits_;
};
