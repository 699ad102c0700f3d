// The instance object, the phong tag, the mix shader, the sphere's kept values, primitives from a
// container, object shaders and the custom-icon request.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/host.h"
#include "host/render.h"
#include "hostkit/doc_fixture.h"

namespace {

using hostkit::CurrentState;

using hostkit::DocFixture;

// Gives -1 for null and for anything that is no polygon object, so that an empty polygon object,
// with 0 points, stays distinct.
LONG PointCountOf(BaseObject* op) {
  auto* po = dynamic_cast<PolygonObject*>(op);
  return po ? po->GetPointCount() : -1;
}

TEST(Builtins, DefaultsAfterInit) {
  struct Case {
    LONG type;
    LONG id;
    GeData value;
  };
  BaseObject* sphere = BaseObject::Alloc(Osphere);
  BaseObject* instance = BaseObject::Alloc(Oinstance);
  BaseTag* phong = BaseTag::Alloc(Tphong);
  BaseShader* mix = BaseShader::Alloc(Xmix);
  BaseMaterial* mat = BaseMaterial::Alloc(Mmaterial);
  ASSERT_TRUE(sphere && instance && phong && mix && mat);
  // Each row pairs a node with its type, a parameter id and the value expected before anything was
  // set. Angles are in radians, so the phong limit of 80 degrees is about 1.396.
  const std::vector<std::pair<BaseList2D*, Case>> cases = {
      {sphere, {Osphere, PRIM_SPHERE_TYPE, GeData(LONG(0))}},
      {sphere, {Osphere, PRIM_SPHERE_PERFECT, GeData(TRUE)}},
      {instance, {Oinstance, INSTANCEOBJECT_RENDERINSTANCE, GeData(FALSE)}},
      {phong, {Tphong, PHONGTAG_PHONG_ANGLELIMIT, GeData(TRUE)}},
      {phong, {Tphong, PHONGTAG_PHONG_ANGLE, GeData(80.0 * M_PI / 180.0)}},
      {mix, {Xmix, MIX_COLOR_A, GeData(Vector(1.0))}},
      {mix, {Xmix, MIX_COLOR_B, GeData(Vector(0.0))}},
      {mix, {Xmix, MIX_AMOUNT, GeData(0.5)}},
      {mix, {Xmix, MIX_MODE, GeData(LONG(0))}},
  };
  for (const auto& [node, c] : cases) {
    EXPECT_EQ(node->GetType(), c.type);
    EXPECT_TRUE(node->GetDataInstance()->GetData(c.id) == c.value) << c.type << " " << c.id;
  }
  EXPECT_EQ(mat->GetDataInstance()->GetLink(MATERIAL_LUMINANCE_SHADER, nullptr), nullptr);
  EXPECT_TRUE(instance->IsInstanceOf(Obase));
  EXPECT_TRUE(mix->IsInstanceOf(Xbase));
  BaseObject::Free(sphere);
  BaseObject::Free(instance);
  BaseTag::Free(phong);
  BaseShader::Free(mix);
  BaseMaterial::Free(mat);
}

TEST(Builtins, GeneratePrimitiveTakesTheContainerOverTheDefaults) {
  BaseContainer bc;
  bc.SetReal(PRIM_SPHERE_RAD, 2.5);
  bc.SetLong(PRIM_SPHERE_SUB, 12);
  // The default is TRUE, as DefaultsAfterInit shows, so FALSE in the result proves that the
  // container won.
  bc.SetBool(PRIM_SPHERE_PERFECT, FALSE);
  BaseObject* sphere = GeneratePrimitive(nullptr, Osphere, bc, 1.0, FALSE, nullptr);
  ASSERT_NE(sphere, nullptr);
  const BaseContainer* data = sphere->GetDataInstance();
  EXPECT_EQ(data->GetReal(PRIM_SPHERE_RAD), 2.5);
  EXPECT_EQ(data->GetLong(PRIM_SPHERE_SUB), 12);
  // The fallback is the opposite of the expected value: a missing entry would read as TRUE and
  // fail. The -1 below works the same way.
  EXPECT_FALSE(data->GetBool(PRIM_SPHERE_PERFECT, TRUE));
  EXPECT_EQ(data->GetLong(PRIM_SPHERE_TYPE, -1), 0) << "defaults stay where the container is silent";
  BaseObject::Free(sphere);
  // Three existing types that are no primitives and a number used for no type here: each must give
  // null instead of some object.
  for (LONG other : {LONG(Onull), LONG(Oinstance), LONG(Opolygon), LONG(12345)})
    EXPECT_EQ(GeneratePrimitive(nullptr, other, bc, 1.0, FALSE, nullptr), nullptr) << other;
}

TEST(Builtins, AnInstanceShowsItsLinkInItsOwnFrame) {
  DocFixture f;
  BaseContainer bc;
  bc.SetReal(PRIM_SPHERE_RAD, 1.0);
  bc.SetLong(PRIM_SPHERE_SUB, 12);
  BaseObject* sphere = GeneratePrimitive(f.doc(), Osphere, bc, 1.0, FALSE, nullptr);
  // The offset of 100 is large against the radius of 1. If it leaked into the points, their
  // lengths would be near 100 and the check below would fail at once.
  sphere->SetMl(MatrixMove(Vector(100, 0, 0)));
  f.doc()->InsertObject(sphere, nullptr, nullptr);
  BaseObject* inst = BaseObject::Alloc(Oinstance);
  inst->SetMl(MatrixMove(Vector(0, 5, 0)));
  inst->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, sphere);
  f.doc()->InsertObject(inst, nullptr, nullptr);

  BaseObject* state = CurrentState(f.doc(), inst);
  ASSERT_NE(state, nullptr);
  // 62 points for a subdivision of 12: two poles and five rings of twelve.
  EXPECT_EQ(PointCountOf(state), 2 + 12 * 5);
  // The sphere's own placement is left behind: the points lie around the instance's origin.
  auto* po = static_cast<PolygonObject*>(state);
  for (LONG i = 0; i < po->GetPointCount(); ++i) EXPECT_NEAR(Len(po->GetPointR()[i]), 1.0, 1e-9);
  // The placement is in the matrix of the state and not in its points, so moving the instance
  // leaves the points as they are.
  EXPECT_EQ(state->GetMl().off, Vector(0, 5, 0));
  // The state is a separate object that the caller frees; the sphere and the instance stay in the
  // document.
  BaseObject::Free(state);

  // No link, a link to itself and a ring of instances end in an empty null.
  BaseObject* other = BaseObject::Alloc(Oinstance);
  f.doc()->InsertObject(other, nullptr, nullptr);
  // Three rounds: inst links to nothing, then to itself, then to other. Resolving the link has to
  // stop in all three, where simply following it would run forever in the last two.
  for (BaseObject* target : {static_cast<BaseObject*>(nullptr), inst, other}) {
    inst->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, target);
    // The link back is set in each round but matters in the third, where inst and other point at
    // each other.
    other->GetDataInstance()->SetLink(INSTANCEOBJECT_LINK, inst);
    BaseObject* s = CurrentState(f.doc(), inst);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetType(), Onull);
    BaseObject::Free(s);
  }
}

TEST(Builtins, TheMixShaderBlendsByItsAmount) {
  BaseShader* mix = BaseShader::Alloc(Xmix);
  BaseContainer* bc = mix->GetDataInstance();
  bc->SetVector(MIX_COLOR_A, Vector(1.0, 0.1, 0.2));
  bc->SetVector(MIX_COLOR_B, Vector(0.1, 1.0, 1.0));
  // The two ends must give A and B unmixed. 0.7 is lopsided on purpose: the first component is 1.0
  // * 0.3 + 0.1 * 0.7 = 0.37, while swapped colours would give 0.73. At 0.5 a swap would not show.
  for (Real amount : {0.0, 0.7, 1.0}) {
    bc->SetReal(MIX_AMOUNT, amount);
    ChannelData cd;
    const Vector out = mix->Sample(&cd);
    const Vector expected = Vector(1.0, 0.1, 0.2) * (1.0 - amount) + Vector(0.1, 1.0, 1.0) * amount;
    EXPECT_NEAR(Len(out - expected), 0.0, 1e-12) << amount;
  }
  BaseShader::Free(mix);
}

TEST(Builtins, ObjectShadersAreCopiedStoredAndLoadedWithTheObject) {
  DocFixture f;
  BaseObject* op = BaseObject::Alloc(Onull);
  op->SetUniqueIP(7);
  f.doc()->InsertObject(op, nullptr, nullptr);
  BaseShader* a = BaseShader::Alloc(Xmix);
  BaseShader* b = BaseShader::Alloc(Xmix);
  BaseShader* inner = BaseShader::Alloc(Xmix);
  // Different amounts tell the two shaders apart after loading, when the pointers are new.
  a->GetDataInstance()->SetReal(MIX_AMOUNT, 0.25);
  b->GetDataInstance()->SetReal(MIX_AMOUNT, 0.75);
  op->InsertShader(a);
  // The second argument is the shader to insert behind, which gives the list a, b. The shader
  // inner hangs below a, so copying and loading must follow both directions.
  op->InsertShader(b, a);
  a->InsertShader(inner);
  // A link from the object's container to its own second shader. After loading it has to lead to
  // the loaded copy of b and not to the original.
  op->GetDataInstance()->SetLink(1000, b);
  EXPECT_EQ(op->GetFirstShader(), a);
  EXPECT_EQ(a->GetNext(), b);
  EXPECT_EQ(op->GetDown(), nullptr) << "shaders are not children";

  // The flag leaves out child objects. Shaders belong to the object itself and must be copied
  // regardless, nested ones included.
  auto* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NO_HIERARCHY, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetUniqueIP(), 7);
  ASSERT_NE(copy->GetFirstShader(), nullptr);
  EXPECT_NE(copy->GetFirstShader()->GetFirstShader(), nullptr);
  ASSERT_NE(copy->GetFirstShader()->GetNext(), nullptr);
  BaseObject::Free(copy);

  // Loaded once with objects alone and once with materials as well: an object's shaders must
  // arrive either way.
  for (LONG filter : {LONG(SCENEFILTER_OBJECTS), LONG(SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS)}) {
    std::vector<UCHAR> bytes;
    ASSERT_TRUE(hostimpl::SaveDocumentToMemory(f.doc(), &bytes));
    BaseDocument* loaded = hostimpl::LoadDocumentFromMemory(bytes.data(), LLONG(bytes.size()), filter);
    ASSERT_NE(loaded, nullptr);
    BaseObject* lop = loaded->GetFirstObject();
    ASSERT_NE(lop, nullptr);
    BaseShader* la = lop->GetFirstShader();
    ASSERT_NE(la, nullptr);
    ASSERT_NE(la->GetNext(), nullptr);
    EXPECT_NE(la->GetFirstShader(), nullptr);
    EXPECT_EQ(la->GetDataInstance()->GetReal(MIX_AMOUNT), 0.25);
    // The link is resolved against the loaded document, where the shader after la is the copy of
    // b.
    EXPECT_EQ(lop->GetDataInstance()->GetLink(1000, loaded), la->GetNext()) << "links find the loaded shader";
    BaseDocument::Free(loaded);
  }
}

TEST(Builtins, TheLuminanceShaderAddsItsOutputUnlit) {
  BaseMaterial* mat = BaseMaterial::Alloc(Mmaterial);
  BaseShader* mix = BaseShader::Alloc(Xmix);
  // With an amount of 0 the mix gives colour A exactly, so the expected surface colour can be
  // written down directly.
  mix->GetDataInstance()->SetReal(MIX_AMOUNT, 0.0);
  mix->GetDataInstance()->SetVector(MIX_COLOR_A, Vector(0.25, 0.5, 0.75));
  // Inserting hands the shader to the material, which is why mix is not freed separately. The link
  // on the next line is what makes it the luminance shader.
  mat->InsertShader(mix);
  mat->GetDataInstance()->SetLink(MATERIAL_LUMINANCE_SHADER, mix);
  auto* data = static_cast<MaterialData*>(mat->GetNodeData());
  InitRenderStruct irs;
  // InitRender comes before CalcSurface and FreeRender after it. The test stops here if the set-up
  // fails, as the surface colour would mean nothing.
  ASSERT_EQ(data->InitRender(mat, irs), INITRENDERRESULT_OK);
  VolumeData vd;  // no lights: only the luminance remains
  data->CalcSurface(mat, &vd);
  EXPECT_NEAR(Len(vd.col - Vector(0.25, 0.5, 0.75)), 0.0, 1e-12);
  data->FreeRender(mat);
  BaseMaterial::Free(mat);
}

// The icon request as a node answers it.
struct IconNode : ObjectData {
  // Other messages, and a request without data, are answered TRUE and touch nothing.
  Bool Message(GeListNode*, LONG type, void* data) override {
    if (type != MSG_GETCUSTOMICON || !data) return TRUE;
    auto* request = static_cast<GetCustomIconData*>(data);
    // The bitmap belongs to the sender. The node gives it the requested size and a depth of 32,
    // then reports through filled that it did so.
    request->dat->bmp->Init(request->dat->w, request->dat->h, 32);
    request->filled = TRUE;
    return TRUE;
  }
};

TEST(Builtins, TheCustomIconRequestCarriesTheBitmapAndItsSize) {
  // Checked while compiling, so a changed constant stops the build before any test runs.
  static_assert(MSG_GETCUSTOMICON == 1001090);
  constexpr LONG kIconNode = 1998801;
  hostkit::NodeTypeScope scope({kIconNode});
  ASSERT_TRUE(hostkit::RegisterTestType(kIconNode, hostimpl::NodeKind::Object, hostkit::AllocData<IconNode>));
  BaseObject* op = BaseObject::Alloc(kIconNode);
  BaseBitmap* bmp = BaseBitmap::Alloc();
  // The request points to icon and icon points to bmp, so both must live until Message returns.
  IconData icon;
  icon.bmp = bmp;
  icon.w = icon.h = 32;
  GetCustomIconData request;
  request.dat = &icon;
  op->Message(MSG_GETCUSTOMICON, &request);
  EXPECT_TRUE(request.filled);
  EXPECT_EQ(bmp->GetBw(), 32);
  EXPECT_EQ(bmp->GetBt(), 32);
  BaseBitmap::Free(bmp);
  BaseObject::Free(op);
}



// ---- splines

TEST(Splines, ALinearSplineShowsItsOwnPointsACurvedOneStepsThroughThem) {
  // The second argument picks the interpolation: 0 draws straight spans between the points, 1 a
  // curve through them.
  SplineObject* linear = SplineObject::Alloc(3, 0);
  SplineObject* curved = SplineObject::Alloc(3, 1);
  ASSERT_TRUE(linear && curved);
  const Vector pts[] = {Vector(0, 0, 0), Vector(10, 0, 0), Vector(10, 10, 0)};
  std::copy(std::begin(pts), std::end(pts), linear->GetPointW());
  std::copy(std::begin(pts), std::end(pts), curved->GetPointW());

  LineObject* a = linear->GetLineObject(nullptr, 1.0, nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetType(), Oline);
  ASSERT_EQ(a->GetPointCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a->GetPointR()[i], pts[i]);

  struct Case {
    // Level of detail. The three points make two spans, each cut into 8 steps at 1.0, 4 at 0.5 and
    // at least 1 at 0.0, which gives 17, 9 and 3 points. NAN counts as full detail.
    Real lod;
    LONG points;
  };
  for (const Case& c : {Case{1.0, 17}, Case{0.5, 9}, Case{0.0, 3}, Case{NAN, 17}}) {
    LineObject* b = curved->GetLineObject(nullptr, c.lod, nullptr);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->GetPointCount(), c.points) << c.lod;
    // Steps per span: 17 points give k = 8, so the control points are found at 0, 8 and 16.
    const LONG k = (c.points - 1) / 2;
    // Through every control point, the ends included.
    for (int i = 0; i < 3; ++i) EXPECT_LT(Len(b->GetPointR()[i * k] - pts[i]), 1e-12) << c.lod << " " << i;
    BaseObject* ob = b;
    BaseObject::Free(ob);
  }
  BaseObject* op = a;
  BaseObject::Free(op);
  SplineObject* empty = SplineObject::Alloc(0, 1);
  // A spline without points gives null and not an empty line, so callers have to check the result.
  EXPECT_EQ(empty->GetLineObject(nullptr, 1.0, nullptr), nullptr);
  for (SplineObject* s : {linear, curved, empty}) {
    BaseObject* o = s;
    BaseObject::Free(o);
  }
}

TEST(Splines, ASplinePrimitiveIsAGeneratorWhoseRealSplineFollowsItsParameters) {
  DocFixture f;
  // Takes the two ends of the id range. Both are expected to give the same circle.
  for (LONG id : {LONG(Osplineprimitive_first), LONG(Osplineprimitive_last)}) {
    BaseObject* prim = f.Add(id, "spline");
    ASSERT_TRUE(prim) << id;
    EXPECT_EQ(prim->GetInfo(), OBJECT_GENERATOR | OBJECT_ISSPLINE);
    // The spline stays with the primitive, which may hand out the same one again, so it is not
    // freed here.
    SplineObject* s = prim->GetRealSpline();
    ASSERT_TRUE(s);
    // 16 spans plus a last point that repeats the first. Index 4 is a quarter turn, hence (0, 200,
    // 0) at the default radius.
    ASSERT_EQ(s->GetPointCount(), 17);
    EXPECT_LT(Len(s->GetPointR()[4] - Vector(0, 200, 0)), 1e-9);
    EXPECT_EQ(s->GetPointR()[16], s->GetPointR()[0]);
    EXPECT_EQ(prim->GetRealSpline(), s) << "kept while nothing changed";
    hostkit::SetParam(prim, PRIM_SPLINE_RADIUS, GeData(50.0));
    hostkit::SetParam(prim, PRIM_SPLINE_SEGMENTS, GeData(LONG(1)));
    // Fetched again, because a changed parameter calls for a new spline and the earlier pointer
    // must not be relied on.
    s = prim->GetRealSpline();
    // One segment is asked for, but three spans are the least: 3 + 1 closing point = 4.
    ASSERT_EQ(s->GetPointCount(), 4) << "at least three spans";
    EXPECT_LT(Len(s->GetPointR()[0] - Vector(50, 0, 0)), 1e-12);
  }
  SplineObject* spline = SplineObject::Alloc(2, 0);
  // A real spline answers with itself, so nothing new is made and a single Free is enough.
  EXPECT_EQ(spline->GetRealSpline(), spline);
  BaseObject* o = spline;
  BaseObject::Free(o);
  BaseObject* null = f.Add(Onull, "null");
  EXPECT_EQ(null->GetRealSpline(), nullptr);
}

}  // namespace
