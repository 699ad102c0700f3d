// @brief An octree of cubes over the polygons of a polygon object, so that a sphere, a line or a ray
// only has to look at the polygons of a few leaves: the build, the sphere and line query, the ordered
// ray walk, the cube drawing and two box tests.
#pragma once

#include <memory>
#include <vector>

#include "host/base_object.h"
#include "host/types.h"
#include "host/vector_math.h"

class BaseDraw;

// Open box: a point on the surface is outside.
Bool PointInsideBox(const Vector& min, const Vector& max, const Vector& p);
// Sums the square roots of the per-axis distances (not their squares) and compares with sqrt(r);
// a box that an axis alone puts out of reach is never touched.
Bool SphereTouchesBox(const Vector& min, const Vector& max, const Vector& p, float r);

// Only the origin and direction of a ray are read.
struct OctreeRay {
  Vector origin;
  Vector direction;
};

// The first child state of a ray entering a node (bits 4, 2, 1: high half in x, y, z).
LONG FirstChildNode(Real tx0, Real ty0, Real tz0, Real txm, Real tym, Real tzm);

// One node; the root is also the tree. A node is subdivided while it holds more than 10 polygons and
// the build is less than `maximumDepth` levels deep; a polygon goes into every child whose cube holds
// one of its corners (corners on a dividing plane lie on both sides). Leaves own copies of their
// polygons and of the polygons' normals in object coordinates.
class QuOctree {
 public:
  using LeafList = std::vector<const QuOctree*>;

  QuOctree() = default;
  QuOctree(const QuOctree&) = delete;
  QuOctree& operator=(const QuOctree&) = delete;

  // Octant of a child: 4 high x, 2 high y, 1 high z. Offset a quarter of the parent's edge; zero
  // vector for an octant above 7.
  static Vector ChildCentre(const Vector& centre, float edge, LONG octant);

  // Replaces any earlier tree of this root.
  void Build(PolygonObject* object, const Matrix& matrix);
  // Empties the node's own fields and the build counters; children stay.
  void Reset();
  // Frees the lists and every child, then as Reset; built and leaf flags keep their values.
  void Clear();
  void SetObject(const Matrix& matrix);
  // Centre from the matrix and the object's bounding box; edge the largest of 2.001 times the box
  // radius per axis, each at least 1.0.
  void ComputeBounds();
  // `normals` receives the face normals when `normalsReady` is 0.
  void BuildNode(const CPolygon* polygons, Vector* normals, LONG count, const Vector& centre, float edge,
                 LONG normalsReady);
  void MakeChild(const CPolygon* polygons, const Vector* normals, const std::vector<char>& flags, LONG count,
                 const Vector& centre, float edge, LONG childCount, LONG octant);
  void MakeLeaf(const CPolygon* polygons, const Vector* normals, LONG count);

  // Called on the tree. Mode 0 a sphere, mode 1 the line through p and radius times the direction of
  // q, other modes accept every node. The node box is twice the cube. The first node of a query (after
  // Build, Reset or Clear) tests p with twice the radius; later nodes test q, then p, with the radius
  // and hand their children 10.0. Accepted leaves are appended; 1 when the node was accepted.
  LONG Query(QuOctree* node, const Vector& p, const Vector& q, LeafList& result, LONG mode, float radius);
  // Appends the leaves the ray passes through, in the order it meets them.
  void TraceRay(const OctreeRay& ray, LeafList& result) const;
  static void TraceSubtree(Real tx0, Real ty0, Real tz0, Real tx1, Real ty1, Real tz1, const QuOctree* node,
                           LeafList& result, LONG a);
  // Called on the tree: the cubes from `node` down, twelve lines each (flags 1). Clears the tree's
  // first-query flag.
  void Draw(const QuOctree* node, BaseDraw* view);

  // Shared by every tree of the process, so two builds must not run at once.
  static inline LONG depth = 0;
  static inline LONG maximumDepth = 10;

  std::unique_ptr<QuOctree> children[8];
  PolygonObject* object = nullptr;  // not owned
  std::vector<CPolygon> polygons;   // leaves only
  std::vector<Vector> normals;      // leaves only, one per polygon
  LONG polygonCount = 0;
  const Vector* points = nullptr;  // the object's, not owned
  LONG pointCount = 0;
  Matrix matrix;  // applied to the points before they are classified
  LONG subdivided = 0, built = 0, firstQuery = 0, leaf = 0;
  LONG normalsReady = 0;  // nothing sets it
  float edgeLength = 0.0f;  // the full edge of the node's cube
  Vector size;              // root only
  Vector centre;
};
