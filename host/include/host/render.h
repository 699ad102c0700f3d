// Rendering: the records the host hands to materials and shaders (InitRenderStruct, VolumeData,
// RayLight, ChannelData), the material and shader plug-in classes, materials in documents, and
// RenderDocument: a ray driver (no reflections, refractions or global illumination) that renders a
// copy of a document into a bitmap.
//
//   BaseContainer rdata;
//   rdata.SetLong(RDATA_XRES, 320);
//   rdata.SetLong(RDATA_YRES, 240);
//   BaseBitmap* bmp = BaseBitmap::Alloc();
//   LONG r = RenderDocument(doc, rdata, bmp, RENDERFLAGS_EXTERNAL, nullptr);   // 0: rendered
#pragma once

#include <vector>

#include "host/base_container.h"
#include "host/base_document.h"
#include "host/base_object.h"
#include "host/list_node.h"
#include "host/node_data.h"
#include "host/types.h"
#include "host/vector_math.h"

class BaseBitmap;
class BaseDocument;
class BaseObject;
class BaseThread;
class VolumeData;

struct RayObject;

namespace hostimpl {
struct RenderScene;
// Hands a volume data built outside a render its render objects (tests); nullptr takes them away.
void SetRayObjects(VolumeData* vd, const std::vector<RayObject>* objects);
}

// Built-in node types of rendering.
enum : LONG {
  Olight = 5102,
  Ocamera = 5103,
  Oplane = 5104,
  Ocube = 5159,
  Osphere = 5160,
  Oplatonic = 5161,
  Ocone = 5162,
  Otorus = 5163,
  Otube = 5165,
  Opyramid = 5167,
  Ocylinder = 5170,
  Ocapsule = 5171,
  Ooiltank = 5172,
  Oinstance = 5126,
  Mbase = 5702,
  Mmaterial = 5703,
  Xbase = 5707,
  Xmix = 1011116,
  Ttexture = 5616,
  Tphong = 5612,
};

// Parameters of the built-ins.
enum : LONG {
  ID_BASEOBJECT_VISIBILITY_RENDER = 902,  // MODE_OFF leaves the object out of renders
  LIGHT_COLOR = 1000,                     // vector, (1, 1, 1)
  LIGHT_BRIGHTNESS = 1001,                // real, 1.0; a point light without falloff
  CAMERA_FOCUS = 1000,                    // real, 1.0: focal length in image widths
  PRIM_PLANE_WIDTH = 1100,                // real, 400; the plane lies in x-z, facing +y
  PRIM_PLANE_HEIGHT = 1101,               // real, 400
  PRIM_CUBE_LEN = 1100,                   // vector, (200, 200, 200)
  PRIM_SPHERE_RAD = 1110,                 // real, 100
  PRIM_SPHERE_SUB = 1111,                 // integer, 24 segments around
  PRIM_SPHERE_TYPE = 1112,                // integer, 0; the mesh is the same for every type
  PRIM_SPHERE_PERFECT = 1113,             // bool, TRUE; kept only: renders use the mesh
  // Cylinder, cone, torus, tube, capsule and oil tank stand on the y axis, centred; pyramid and
  // platonic (an octahedron) take the first two.
  PRIM_ROUND_RADIUS = 1200,               // real, 100 (capsule and oil tank 50)
  PRIM_ROUND_HEIGHT = 1201,               // real, 200
  PRIM_ROUND_INNER = 1202,                // real, 50: the torus ring's radius, the tube's hole
  PRIM_ROUND_SEGMENTS = 1203,             // integer, 24 around
  INSTANCEOBJECT_LINK = 1001,             // link: the object whose current state the instance shows
  INSTANCEOBJECT_RENDERINSTANCE = 1002,   // bool, FALSE; kept only
  PHONGTAG_PHONG_ANGLELIMIT = 1001,       // bool, TRUE; kept only: renders shade flat
  PHONGTAG_PHONG_ANGLE = 1002,            // real, 80 degrees in radians; kept only
  MIX_COLOR_A = 1009,                     // vector, (1, 1, 1)
  MIX_COLOR_B = 1010,                     // vector, (0, 0, 0)
  MIX_AMOUNT = 1016,                      // real, 0.5: A x (1 - amount) + B x amount
  MIX_MODE = 1022,                        // integer, 0; kept only
  MATERIAL_COLOR_COLOR = 2000,            // vector, (0.8, 0.8, 0.8)
  MATERIAL_COLOR_BRIGHTNESS = 2001,       // real, 1.0
  MATERIAL_COLOR_SHADER = 2002,           // link to a shader of the material: its output is the colour
  MATERIAL_LUMINANCE_SHADER = 8000,       // link to a shader of the material: its output is added unlit
  TEXTURETAG_MATERIAL = 1010,             // link to the material of the object and its children
};

// Render settings (RenderDocument's container) and document settings read by a render.
enum : LONG {
  DOCUMENT_LINEARWORKFLOW = 1100,  // bool in the document's container
  DOCUMENT_COLORPROFILE = 1101,    // DOCUMENT_COLORPROFILE_SRGB or _LINEAR
};

// Results of InitRender.
constexpr LONG INITRENDERRESULT_OK = 0;
constexpr LONG INITRENDERRESULT_OUTOFMEMORY = -100;

// Results of RenderDocument besides a material's failed InitRender (its negative code).
constexpr LONG RENDERRESULT_OK = 0;
constexpr LONG RENDERRESULT_OUTOFMEMORY = 1;
constexpr LONG RENDERRESULT_USERBREAK = 3;

// Flags of RenderDocument.
constexpr LONG RENDERFLAGS_EXTERNAL = 1;
constexpr LONG RENDERFLAGS_PREVIEWRENDER = 8;

// Flag bits of InitRenderStruct::flags.
constexpr LONG INITRENDERFLAG_PREVIEWRENDER = 8;  // a material preview

// The document's colour profile.
constexpr LONG DOCUMENT_COLORPROFILE_SRGB = 0;
constexpr LONG DOCUMENT_COLORPROFILE_LINEAR = 1;

// What a material asks of the renderer (GetRenderInfo).
constexpr LONG VOLUMEINFO_TRANSPARENCY = 0x4;
constexpr LONG VOLUMEINFO_VOLUMETRIC = 0x20000000;

// Ray-type bits of VolumeData::raybits; a camera ray has none.
enum : LONG {
  RAYBIT_CURR_REFLECTION = 0x10,
  RAYBIT_CURR_TRANSPARENCY = 0x20,
  RAYBIT_CURR_REFRACTION = 0x40,
  RAYBIT_CURR_CUSTOM = 0x80,
  RAYBIT_VOLUMETRICLIGHT = 0x100,
  RAYBIT_GI = 0x400,
  RAYBIT_AO = 0x2000,
};

struct InitRenderStruct {
  BaseDocument* doc = nullptr;
  VolumeData* vd = nullptr;      // none outside a render (material previews, parameter previews)
  BaseThread* thread = nullptr;  // its TestBreak asks whether the render is being stopped
  LONG flags = 0;
  Bool linear_workflow = FALSE;
  LONG document_colorprofile = DOCUMENT_COLORPROFILE_SRGB;
};

struct Ray {
  Vector p;  // origin
  Vector v;  // unit direction
};

// A point light of the rendered document.
struct RayLight {
  BaseObject* link = nullptr;  // the light object of the rendered copy
  Vector pos;
  Vector color;  // colour x brightness
};

// Render parameters of the current ray; value 0 is 1.0 in every render.
struct RayParameter {
  Real values[4] = {1.0, 0.0, 0.0, 0.0};
};

// What the renderer made of one host object: its polygons in world space, with the object's
// velocity (the same for every point; zero unless set).
struct RayObject {
  BaseObject* link = nullptr;  // the host object it was made from
  LONG pcnt = 0;
  const Vector* padr = nullptr;
  LONG vcnt = 0;
  const CPolygon* vadr = nullptr;
  const Vector* normals = nullptr;  // four corner normals per polygon, or none (shaded flat)
  Vector velocity;
};

class VolumeData {
 public:
  // In: the ray, where it hit and what. For CalcVolumetric and CalcTransparency p is the start and
  // back_p the end of the segment inside the material.
  const Ray* ray = nullptr;
  Vector p;
  Vector back_p;
  Vector n;                 // surface normal at p, facing the ray; zero inside a volume
  Real dist = 0.0;          // from the ray's origin to p
  BaseObject* op = nullptr;  // the object hit (the source object of a generated surface)
  UCHAR optype = 0;         // 1 a polygon surface, 0 none
  LONG raybits = 0;
  const RayLight* light = nullptr;  // the light a shadow ray runs towards; none for other rays
  // Out: colour and transparency (1 lets everything behind through).
  Vector col;
  Vector trans;

  // The worker that runs this ray, 0 .. GetCPUCount() - 1.
  LONG GetCurrentCPU() const { return cpu_; }
  LONG GetCPUCount() const { return cpuCount_; }
  LONG GetLightCount() const;
  const RayLight* GetLight(LONG index) const;
  // The light's colour arriving at p (no shadow, no falloff) and the unit vector towards it; FALSE
  // when a given normal faces away from the light.
  Bool IlluminateSurfacePoint(const RayLight* light, Vector* col, Vector* lightVector, const Vector& p,
                              const Vector& normal) const;
  // What reaches p of the light: opaque surfaces on the way block it, volumetric materials answer
  // CalcTransparency for their segment. Materials still in InitRender let everything through.
  Vector CalcShadow(const RayLight* light, const Vector& p, LONG raybits) const;
  const RayParameter* GetRayParameter() const { return &parameter_; }
  // The render objects, in the order the renderer collected them.
  LONG GetObjCount() const { return objects_ ? LONG(objects_->size()) : 0; }
  const RayObject* GetObj(LONG index) const;
  // The four corner normals of polygon `index` of a render object: its records, else the face's
  // normal at every corner (a triangle's d is its c). Zero vectors for a bad object or index.
  void GetNormals(const RayObject* op, LONG index, Vector* a, Vector* b, Vector* c, Vector* d) const;
  void StatusSetText(const String& text) const;

 private:
  friend struct hostimpl::RenderScene;
  friend void hostimpl::SetRayObjects(VolumeData* vd, const std::vector<RayObject>* objects);
  const hostimpl::RenderScene* scene_ = nullptr;
  const std::vector<RayObject>* objects_ = nullptr;
  LONG cpu_ = 0;
  LONG cpuCount_ = 1;
  RayParameter parameter_;
};

// What a shader's Output is asked for.
struct ChannelData {
  Vector p;  // texture position
  Vector n;
  Vector d;
  Real t = 0.0;
  LONG texflag = 0;
  VolumeData* vd = nullptr;
  Real off = 0.0, scale = 0.0;
};

class BaseMaterial;
class BaseShader;

class MaterialData : public NodeData {
 public:
  virtual LONG GetRenderInfo(BaseMaterial* mat) { return 0; }
  virtual LONG InitRender(BaseMaterial* mat, const InitRenderStruct& irs) { return INITRENDERRESULT_OK; }
  virtual void FreeRender(BaseMaterial* mat) {}
  virtual void CalcSurface(BaseMaterial* mat, VolumeData* vd) {}
  virtual void CalcTransparency(BaseMaterial* mat, VolumeData* vd) {}
  virtual void CalcVolumetric(BaseMaterial* mat, VolumeData* vd) {}
};

class ShaderData : public NodeData {
 public:
  virtual LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) { return INITRENDERRESULT_OK; }
  virtual Vector Output(BaseShader* sh, ChannelData* cd) { return Vector(); }
  virtual void FreeRender(BaseShader* sh) {}
};

// Shaders belong to a material or to another shader (their owner's shader list, which the owner
// frees, copies and stores with itself); parameters of the owner link to them.
class BaseShader : public BaseList2D {
 public:
  // A new shader of a registered type; nullptr for an unknown type or a failed Init.
  static BaseShader* Alloc(LONG type);
  static void Free(BaseShader*& sh);

  BaseShader* GetNext() const { return static_cast<BaseShader*>(GeListNode::GetNext()); }
  // The shader's own shaders.
  BaseShader* GetFirstShader() const { return static_cast<BaseShader*>(GeListNode::GetDown()); }
  // As the first shader, or after `pred`.
  void InsertShader(BaseShader* sh, BaseShader* pred = nullptr);
  // The plug-in's `Output` for the sample; black for a shader without plug-in data.
  Vector Sample(ChannelData* cd);

 protected:
  friend struct hostimpl::NodeAccess;
  BaseShader() = default;
};

class BaseMaterial : public BaseList2D {
 public:
  // A new material of a registered type; nullptr for an unknown type or a failed Init.
  static BaseMaterial* Alloc(LONG type);
  static void Free(BaseMaterial*& mat);

  BaseMaterial* GetNext() const { return static_cast<BaseMaterial*>(GeListNode::GetNext()); }
  BaseMaterial* GetPred() const { return static_cast<BaseMaterial*>(GeListNode::GetPred()); }
  // The material's shaders.
  BaseShader* GetFirstShader() const { return static_cast<BaseShader*>(GeListNode::GetDown()); }
  // As the first shader, or after `pred`.
  void InsertShader(BaseShader* sh, BaseShader* pred = nullptr);

 protected:
  friend struct hostimpl::NodeAccess;
  BaseMaterial() = default;
};

// Renders a copy of the document at its time into the bitmap, at the container's RDATA_XRES x
// RDATA_YRES (the bitmap is initialised to them, 24 bit): the copy is executed as a render, sent
// the render notification at start and end, its visible polygons and point lights collected,
// every shader's InitRender (the shaders of each material, depth first, in material order), then
// every material's InitRender called; then one ray per pixel centre from the first camera (or a
// camera at the origin looking along +z) over fixed tiles, tile k always on worker k mod N.
// Answers RENDERRESULT_OK, a shader's or material's failed InitRender code, or another RENDERRESULT_*.
LONG RenderDocument(BaseDocument* doc, const BaseContainer& rdata, BaseBitmap* bmp, LONG renderflags,
                    BaseThread* thread);

// A new parametric object of a built-in primitive type (plane, cube, sphere) with its defaults,
// overwritten by the values of `bc`; the caller owns it. nullptr for any other type. The level of
// detail, the isoparm flag and the thread change nothing here.
BaseObject* GeneratePrimitive(BaseDocument* doc, LONG type, const BaseContainer& bc, Real lod, Bool isoparm,
                              BaseThread* thread);

namespace hostimpl {

// Workers of RenderDocument: the side of a tile, and the order the workers are handed to the pool
// (0: in order; any other value shuffles them with that seed). Tests only.
constexpr LONG kRenderTileSize = 16;
void SetRenderWorkerShuffle(ULONG seed);
// RenderDocument without the bitmap: the pixels' colours, row by row, unclamped.
LONG RenderPixels(BaseDocument* doc, const BaseContainer& rdata, LONG renderflags, BaseThread* thread,
                  std::vector<Vector>& pixels);
// A colour component to 0 .. 255 (rounded, clamped).
UCHAR ToByte(Real v);

}  // namespace hostimpl
