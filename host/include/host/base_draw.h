// Editor views without a screen: a BaseDraw is a pinhole camera that records every primitive it is
// asked to draw, with the drawing state in force at that moment.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "host/base_bitmap.h"
#include "host/ge_data.h"
#include "host/types.h"
#include "host/vector_math.h"

class BaseObject;
class BaseDocument;

// Draw passes handed to the Draw hooks.
constexpr LONG DRAWPASS_OBJECT = 0;
constexpr LONG DRAWPASS_BOX = 1;
constexpr LONG DRAWPASS_HANDLES = 2;
constexpr LONG DRAWPASS_HIGHLIGHTS = 3;

// The answers of the Draw hooks (DRAWRESULT_*) stand with the plug-in data classes.

// Draw parameters (SetDrawParam) that volume slices set around their textured quads: the alpha
// below which a texel is not drawn (real) and the depth mode (integer).
constexpr LONG DRAW_PARAMETER_ALPHA_THRESHOLD = 1002;
constexpr LONG DRAW_PARAMETER_DEPTH_MODE = 2;

namespace hostimpl {

struct DrawAccess;

enum class DrawKind { Line, Line2D, Point2D, Handle, Circle, Circle2D, Sphere, Texture, Point };

// How the points of a record are to be read: through the object matrix, as camera coordinates, or
// as screen pixels (x, y) with the camera depth in z.
enum class DrawSpace { Object, Camera, Screen };

struct DrawRecord {
  DrawKind kind = DrawKind::Line;
  // Line: 2 points; Line2D: 2; Point2D: 1; Point: 1; Handle: 1; Sphere: offset and size; Texture: its corners.
  std::vector<Vector> points;
  std::vector<Vector> colors, normals, uvs;  // Texture (empty when not given); Sphere: one colour
  Matrix frame;       // Circle: the circle's frame (its first two axes span it)
  Real radius = 0.0;  // Circle2D, centred at points[0]
  LONG type = 0;      // Handle type
  LONG flags = 0;     // Line, Handle, Sphere and Texture flags as passed
  LONG alphaMode = 0;
  // Texture: the bitmap handed over (only to tell bitmaps apart; it may be freed by now) and a copy
  // of it as it was when drawn.
  const BaseBitmap* bitmap = nullptr;
  std::shared_ptr<const BaseBitmap> texture;

  // State in force.
  DrawSpace space = DrawSpace::Object;
  Matrix matrix;                    // the object matrix (Object space)
  const BaseObject* object = nullptr;
  Vector pen;
  LONG transparency = 0;
  LONG pass = DRAWPASS_OBJECT;
  // The draw parameters set at that moment, by id.
  std::vector<std::pair<LONG, GeData>> parameters;
};

}  // namespace hostimpl

class BaseDraw {
 public:
  BaseDraw();
  ~BaseDraw();
  BaseDraw(const BaseDraw&) = delete;
  BaseDraw& operator=(const BaseDraw&) = delete;

  // Drawing state.
  // Later 3D primitives are given in the coordinates of this matrix.
  void SetMatrix_Matrix(BaseObject* op, const Matrix& mg);
  // Later 3D primitives are given in screen pixels (z = camera depth).
  void SetMatrix_Screen();
  // Later 3D primitives are given in camera coordinates.
  void SetMatrix_Camera();
  // Components 0..1.
  void SetPen(const Vector& col);
  Vector GetPen() const { return pen_; }
  // 0 opaque down to -255 fully transparent.
  void SetTransparency(LONG trans);
  LONG GetTransparency() const { return transparency_; }
  void SetLightList(LONG mode) { lightList_ = mode; }
  LONG GetLightList() const { return lightList_; }
  // A draw parameter by id; an unset one reads as an empty value.
  void SetDrawParam(LONG id, const GeData& data);
  GeData GetDrawParam(LONG id) const;

  // Primitives, in the current matrix unless named 2D (screen pixels).
  void DrawLine(const Vector& p1, const Vector& p2, LONG flags);
  void DrawLine2D(const Vector& p1, const Vector& p2);
  void DrawPoint2D(const Vector& p);
  // One point in the current matrix.
  void DrawPoint(const Vector& p);
  void DrawHandle(const Vector& p, LONG type, LONG flags);
  // The ellipse of the matrix: off + v1 cos t + v2 sin t.
  void DrawCircle(const Matrix& m);
  void DrawCircle2D(LONG mx, LONG my, Real rad);
  void DrawSphere(const Vector& off, const Vector& size, const Vector& col, LONG flags);
  // A textured polygon of pntcnt (3 or 4) corners; colours, normals and uvs may be null.
  void DrawTexture(const BaseBitmap* bmp, const Vector* padr, const Vector* cadr, const Vector* vnadr,
                   const Vector* uvadr, LONG pntcnt, LONG alphamode, LONG flags);

  // The view.
  // Pixel bounds, inclusive: (0, 0) to (width - 1, height - 1).
  void GetFrame(LONG* cl, LONG* ct, LONG* cr, LONG* cb) const;
  // Camera matrix (camera to world) and its inverse. The camera looks along its +z axis.
  Matrix GetMg() const { return camera_; }
  Matrix GetMi() const { return cameraInv_; }
  LONG GetProjection() const { return projection_; }
  // World to screen: (pixel x, pixel y, camera depth); screen y grows downwards.
  Vector WS(const Vector& p) const;
  // Screen (pixel x, pixel y, camera depth) to world.
  Vector SW(const Vector& p) const;
  // Pixels per world unit, and world units per pixel, at camera depth z (0 at or behind the camera).
  Real WP_S(Real z, Bool horizontal) const;
  Real PW_S(Real z, Bool horizontal) const;
  // The render camera: the one set, else the document's first camera object (depth first), else
  // nullptr.
  BaseObject* GetSceneCamera(const BaseDocument* doc) const;
  void SetSceneCamera(BaseObject* op, Bool animate = FALSE) { sceneCamera_ = op; }
  // The editor's own camera; nullptr for a view without one.
  BaseObject* GetEditorCamera() const { return editorCamera_; }

 private:
  friend struct hostimpl::DrawAccess;
  hostimpl::DrawRecord& Add(hostimpl::DrawKind kind, hostimpl::DrawSpace space);
  Real FocalPixels() const;

  // State.
  hostimpl::DrawSpace space_ = hostimpl::DrawSpace::Object;
  Matrix matrix_;
  const BaseObject* object_ = nullptr;
  Vector pen_{1.0, 1.0, 1.0};
  LONG transparency_ = 0;
  LONG lightList_ = 0;
  std::vector<std::pair<LONG, GeData>> parameters_;
  LONG pass_ = DRAWPASS_OBJECT;

  // Camera.
  Matrix camera_, cameraInv_;
  LONG width_ = 640, height_ = 480;
  Real focal_ = 36.0, aperture_ = 36.0;
  LONG projection_ = 0;
  BaseObject* sceneCamera_ = nullptr;
  BaseObject* editorCamera_ = nullptr;

  std::vector<hostimpl::DrawRecord> records_;
};

// What the host hands to a Draw hook beside the view: the document and the drawn object's matrix.
class BaseDrawHelp {
 public:
  BaseDrawHelp(BaseDraw* bd, BaseDocument* doc) : bd_(bd), doc_(doc) {}
  BaseDraw* GetBaseDraw() const { return bd_; }
  BaseDocument* GetDocument() const { return doc_; }
  const Matrix& GetMg() const { return mg_; }

 private:
  friend struct hostimpl::DrawAccess;
  BaseDraw* bd_;
  BaseDocument* doc_;
  Matrix mg_;
};

namespace hostimpl {

// The view's camera; focal length and aperture width in millimetres, so that the focal length in
// pixels is width x focal / aperture. A new view: 640 x 480, 36 / 36, camera at the origin looking
// along +z, projection 0 (perspective; other values are only reported).
struct ViewCamera {
  Matrix mg;
  LONG width = 640, height = 480;
  Real focal = 36.0, aperture = 36.0;
  LONG projection = 0;
};

void SetViewCamera(BaseDraw& bd, const ViewCamera& cam);
ViewCamera GetViewCamera(const BaseDraw& bd);
void SetEditorCamera(BaseDraw& bd, BaseObject* op);
// The pass the host is drawing; stamped on every record.
void SetDrawPass(BaseDraw& bd, LONG pass);
LONG GetDrawPass(const BaseDraw& bd);
// State at the start of a view's drawing: identity object matrix, white pen, opaque, light list 0,
// no draw parameters.
void ResetDrawState(BaseDraw& bd);
void SetDrawHelpMatrix(BaseDrawHelp& bh, const Matrix& mg);

// Records in drawing order. A view is drawn by one thread at a time.
const std::vector<DrawRecord>& DrawRecords(const BaseDraw& bd);
std::vector<DrawRecord> DrawRecordsOfKind(const BaseDraw& bd, DrawKind kind);
void ClearDrawRecords(BaseDraw& bd);

// The object pass of an editor view of the document: every object depth first (its Draw in pass 0
// with its global matrix as drawing matrix and in the draw help, from a reset drawing state), then
// every scene hook's Draw.
void DrawObjectPass(BaseDocument* doc, BaseDraw& bd);
// The highlight pass: the document's active tool (`BaseDocument::GetAction`) draws with its
// settings (`GetToolData`) and TOOLDRAWFLAGS_HIGHLIGHT, in DRAWPASS_HIGHLIGHTS from a reset drawing
// state. Nothing without an active registered tool.
void DrawHighlightPass(BaseDocument* doc, BaseDraw& bd);
// What an editor window draws: the object pass, then the highlight pass.
void DrawEditorView(BaseDocument* doc, BaseDraw& bd);

// The view's records as pixels: `bmp` becomes a 24-bit picture of the view's size, black where
// nothing was drawn. Textured polygons are laid with their bitmaps (alpha channel, or opaque
// without one) and blended over what lies behind in drawing order; lines, circles (32 segments),
// handles (3 x 3 pixels) and points take the pen, blended by the transparency. Spheres and records
// behind the camera are left out. FALSE when the bitmap cannot be made.
Bool RasterizeDrawing(const BaseDraw& bd, BaseBitmap* bmp);

}  // namespace hostimpl
