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
struct RayCamera;

namespace hostimpl {
struct RenderScene;
// Hands a volume data built outside a render its render objects (tests); nullptr takes them away.
void SetRayObjects(VolumeData* vd, const std::vector<RayObject>* objects);
// The camera record and the thread whose break the render data reports; nullptr takes them away.
void SetRayCamera(VolumeData* vd, const RayCamera* camera);
void SetRenderThread(VolumeData* vd, BaseThread* thread);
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
// The document itself is rendered as it stands, neither copied nor executed again: the caller has
// executed it at its time, and what it simulated up to now is what the picture shows.
constexpr LONG RENDERFLAGS_NODOCUMENTCLONE = 2;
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
  // None outside a render (material previews, parameter previews); in a render its GetCPUCount()
  // is the number of workers that will call the render calls.
  VolumeData* vd = nullptr;
  BaseThread* thread = nullptr;  // its TestBreak asks whether the render is being stopped
  LONG flags = 0;
  Bool linear_workflow = FALSE;
  LONG document_colorprofile = DOCUMENT_COLORPROFILE_SRGB;
};

struct Ray {
  Vector p;  // origin
  Vector v;  // unit direction
};

// A light of the rendered document. The ray driver shades with point lights (pos, color); the
// rest is the light's record as renderers of particles read it.
struct RayLight {
  BaseObject* link = nullptr;  // the light object of the rendered copy
  Vector pos;
  Vector color;  // colour x brightness
  // 0 omni; 1 round and 2 square spot; 3 distant, 4 parallel; 5 round and 6 square parallel spot.
  LONG type = 0;
  Bool on = TRUE;
  Matrix m;  // the light's world matrix; it shines along its z axis
  Real aspect = 1.0;
  Real innerAngle = 0.0, outerAngle = 0.5;  // spots, radians
  LONG areaShape = 0;                       // parallel spots: 1 round, else rectangular
  Real areaSizeX = 100.0, areaSizeY = 100.0;
  Real decay = 2.0;  // falloff exponent
  LONG nearMode = 0, farMode = 0;  // attenuation: 0 off, 1 linear
  Real nearStart = 0.0, nearEnd = 0.0, farStart = 0.0, farEnd = 0.0;
  LONG shadowType = 0;  // 0 none
  Real shadowDensity = 1.0;
  LONG shadowMapWidth = 250;
};

// The camera of a render.
struct RayCamera {
  Matrix m;  // world matrix; the camera looks along its z axis, y up
  LONG projection = 0;  // 0 perspective, 2 parallel
  Real focus = 36.0;     // focal length
  Real aperture = 36.0;  // film width, in the focal length's unit
  Real nearClip = 0.0, farClip = 1.0e10;
  Real focusDistance = 2000.0;
  // Depth of field: sharp between front end and rear start, blurred in from front start and out
  // to rear end.
  Real frontStart = 0.0, frontEnd = 0.0, rearStart = 0.0, rearEnd = 0.0;
  // The image: its size, pixel aspect, the border left unrendered on each side and its centre.
  LONG xres = 0, yres = 0;
  Real pixelRatio = 1.0;
  LONG borderX = 0, borderY = 0;
  Real centerX = 0.0, centerY = 0.0;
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
  // The ray driver's objects are polygon objects (type 3) whose points are in world space: m2
  // (points to world) is the identity. m1 is the object's world matrix now and m3 the motion matrix
  // over the shutter (its offset the move).
  LONG type = 3;
  Matrix m1, m2, m3;
  UCHAR cameraVisibility = 1;  // 0 hidden from the camera
  UCHAR shadowVisibility = 1;  // 0 casts no shadow
};

// VolumeData::optype of a segment that an opaque surface ends: nothing behind back_p is seen.
constexpr UCHAR VOLUMEHIT_CLOSED = 2;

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
  // 1 a polygon surface the segment does not end at (a volume's own faces: the material may march
  // on past back_p), VOLUMEHIT_CLOSED an opaque surface that ends the segment at back_p, 0 none.
  UCHAR optype = 0;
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
  // The render's progress bar, 0 to 1.
  void StatusSetBar(Real fraction) const;
  // Whether the render is being stopped.
  Bool TestBreak() const;
  // The render's camera; none outside a render.
  const RayCamera* GetRayCamera() const { return camera_; }

 private:
  friend struct hostimpl::RenderScene;
  friend void hostimpl::SetRayObjects(VolumeData* vd, const std::vector<RayObject>* objects);
  friend void hostimpl::SetRayCamera(VolumeData* vd, const RayCamera* camera);
  friend void hostimpl::SetRenderThread(VolumeData* vd, BaseThread* thread);
  const hostimpl::RenderScene* scene_ = nullptr;
  const RayCamera* camera_ = nullptr;
  BaseThread* thread_ = nullptr;
  const std::vector<RayObject>* objects_ = nullptr;
  LONG cpu_ = 0;
  LONG cpuCount_ = 1;
  RayParameter parameter_;
};

// Image buffers of a render: 32-bit float channels, row 0 at the top.
enum : LONG {
  VPBUFFER_RGBA = 1,         // the colour: red, green, blue, alpha
  VPBUFFER_POSTEFFECT = 111, // named buffers a video post asks for, by the id AllocateBufferFX answers
  VPBUFFER_MOTION = 116,     // motion vectors, sub-id 0, three channels
};

class VPBuffer {
 public:
  VPBuffer(LONG width, LONG height, LONG channels, String name = String());
  LONG GetBw() const { return width_; }
  LONG GetBh() const { return height_; }
  // Channels per pixel.
  LONG GetCpp() const { return channels_; }
  const String& GetName() const { return name_; }
  // `cnt` pixels of row y from column x, GetCpp() floats each; FALSE when they leave the buffer.
  Bool GetLine(LONG x, LONG y, LONG cnt, SReal* data) const;
  Bool SetLine(LONG x, LONG y, LONG cnt, const SReal* data);
  std::vector<SReal>& Pixels() { return pixels_; }

 private:
  LONG width_, height_, channels_;
  String name_;
  std::vector<SReal> pixels_;
};

// One render call as video posts see it: the image, its buffers, the camera, lights and render
// objects (through the volume data), status and break.
class RenderCall {
 public:
  RenderCall(LONG width, LONG height);
  ~RenderCall();
  RenderCall(const RenderCall&) = delete;
  RenderCall& operator=(const RenderCall&) = delete;

  // The colour buffer (VPBUFFER_RGBA, id 0), a post-effect buffer by its id, the motion buffer
  // (sub-id 0); none for anything else.
  VPBuffer* GetBuffer(LONG type, LONG id);
  // A new post-effect buffer; its id, or -1. Bit depth 32 only; `visible` is kept only.
  LONG AllocateBufferFX(LONG type, const String& name, LONG bitdepth, Bool visible, LONG channels);
  // The motion buffer (VPBUFFER_MOTION); its sub-id, or -1.
  LONG AllocateBuffer(LONG type, LONG subid, LONG bitdepth, Bool visible);
  // The rendered rectangle, inclusive; FALSE for an empty image.
  Bool GetImageRect(LONG* left, LONG* top, LONG* right, LONG* bottom) const;
  // The render's camera, lights, objects, status, progress and break.
  VolumeData* GetVolumeData() { return vd_; }
  const RayCamera* GetRayCamera() const { return vd_ ? vd_->GetRayCamera() : nullptr; }
  // The host leaves its own tracing out of this render (the colour buffer stays clear).
  void SkipRenderProcess() { skip_ = TRUE; }
  Bool RenderSkipped() const { return skip_; }
  void SetVolumeData(VolumeData* vd) { vd_ = vd; }

 private:
  LONG width_, height_;
  VolumeData* vd_ = nullptr;
  Bool skip_ = FALSE;
  std::vector<VPBuffer*> buffers_;  // colour first, then post-effect buffers by id + 1
  VPBuffer* motion_ = nullptr;
};

// Call kinds of VideoPostData::Execute.
enum : LONG {
  VIDEOPOSTCALL_FRAMESEQUENCE = 1,
  VIDEOPOSTCALL_RENDER = 4,
};
// Flag bits of VideoPostStruct::flags.
constexpr LONG VIDEOPOSTFLAG_EXTRABUFFERS = 0x20;  // the render keeps post-effect and motion buffers

struct VideoPostStruct {
  LONG vp = 0;        // call kind
  Bool open = FALSE;  // opening, else closing
  LONG fps = 30;
  LONG error = RENDERRESULT_OK;  // closing: how the render went
  RenderCall* render = nullptr;
  BaseDocument* doc = nullptr;
  BaseThread* thread = nullptr;
  // The shutter opens over n + 1 of m frame durations.
  LONG n = 0, m = 1;
  LONG flags = 0;
};

class VideoPostData : public NodeData {
 public:
  virtual LONG GetRenderInfo(BaseVideoPost* node) { return 0; }
  // FALSE leaves the video post out of renders by that engine (0 the host's own).
  virtual Bool RenderEngineCheck(BaseVideoPost* node, LONG id) { return TRUE; }
  virtual void AllocateBuffers(BaseVideoPost* node, RenderCall* render, BaseDocument* doc) {}
  // RENDERRESULT_OK, or another RENDERRESULT_* that ends the render with it.
  virtual LONG Execute(BaseVideoPost* node, VideoPostStruct* vps) { return RENDERRESULT_OK; }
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
// The video posts of the copy's render settings (those whose RenderEngineCheck passes engine 0)
// are called around it: frame sequence open, AllocateBuffers, render open (before tracing; any may
// skip it), render close (after, with the result), frame sequence close; the picture is what
// the colour buffer holds then.
// Answers RENDERRESULT_OK, a shader's or material's failed InitRender code, or another RENDERRESULT_*.
LONG RenderDocument(BaseDocument* doc, const BaseContainer& rdata, BaseBitmap* bmp, LONG renderflags,
                    BaseThread* thread);

// Editor render lights: the point light of an enabled light object (type 5102) of a document, for
// drawing code that lights without a render; nullptr for anything else. The caller frees it.
RayLight* AllocRayLight(BaseDocument* doc, BaseObject* op);
void FreeRayLight(RayLight*& light);
// The light's colour arriving at p (no shadow, no falloff) and the unit vector towards it (zero when
// p is the light's position); FALSE when a given non-zero normal faces away from the light.
Bool IlluminateRayLight(const RayLight* light, Vector* color, Vector* lightVector, const Vector& p,
                        const Vector& normal);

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
