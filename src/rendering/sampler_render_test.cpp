// The sampling shaders in renders of a smoke plume: what each pixel shows, worked out from the
// grid and the points the render saw, and the same picture for any number of render threads.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "constraints/constraint_noise.h"
#include "fluids/gas_plume_fixture.h"
#include "host/base_bitmap.h"
#include "host/render.h"
#include "rendering/grid_sampler_shader.h"
#include "rendering/particle_sampler_shader.h"

namespace {

namespace fs = std::filesystem;
using namespace gas_plume;

constexpr LONG kCapturingSampler = 1399063;
constexpr int kCells = 16;
constexpr double kPlaneY = 0.7;  // through the emitting sphere's centre
constexpr LONG kWidth = 40, kHeight = 24;
const Vector kCamera(3.0, 6.0, 1.6);
constexpr double kRadius = 3.0;  // cells

// The grid each render's sampler saw, kept after the render's copy of the document is gone.
std::unique_ptr<DGrid> g_seen;

class CapturingSampler : public C4D_GridSampler_Shader {
 public:
  LONG InitRender(BaseShader* sh, const InitRenderStruct& irs) override {
    const LONG r = C4D_GridSampler_Shader::InitRender(sh, irs);
    if (const Grid* g = GetSampledGrid(0)) g_seen = std::make_unique<DGrid>(*g);
    return r;
  }
};

BaseMaterial* Luminous(BaseDocument* doc, BaseShader* sh) {
  BaseMaterial* m = BaseMaterial::Alloc(Mmaterial);
  doc->InsertMaterial(m);
  m->InsertShader(sh);
  m->GetDataInstance()->SetLink(MATERIAL_LUMINANCE_SHADER, sh);
  return m;
}

BaseObject* Plane(hostkit::DocFixture& f, const char* name, double x, double width, BaseMaterial* m) {
  BaseObject* plane = f.Add(Oplane, name);
  plane->GetDataInstance()->SetReal(PRIM_PLANE_WIDTH, width);
  plane->GetDataInstance()->SetReal(PRIM_PLANE_HEIGHT, kSide);
  plane->SetMg(MatrixMove(Vector(x, kPlaneY, 0.5 * kSide)));
  hostkit::SetLinkParam(plane->MakeTag(Ttexture), TEXTURETAG_MATERIAL, m);
  return plane;
}

// Where the ray of pixel (x, y) meets the planes' height, as the renderer aims its rays.
Vec3D<double> Hit(LONG x, LONG y) {
  const Vector v1(1, 0, 0), v2(0, 0, 1), v3(0, -1, 0);
  const double f = kWidth, sx = x + 0.5 - kWidth * 0.5, sy = y + 0.5 - kHeight * 0.5;
  const Vector d = (v3 * f + v1 * sx - v2 * sy).GetNormalized();
  const double t = (kPlaneY - kCamera.y) / d.y;
  return Vec3D<double>(kCamera.x + d.x * t, kPlaneY, kCamera.z + d.z * t);
}

// The plume at its first frame, a plane through it coloured by the density, and a plane beside
// it coloured by the density of a cloud of points; seen from above, without lights.
struct Stage {
  PlumeRegistry registry{kPlumeRows<>};
  PlumeDocument p{kCells, {.iterations = 40, .accuracy = 0.5}};
  std::vector<Vec3D<double>> points;

  Stage() {
    hostkit::RegisterTestType(kCapturingSampler, hostimpl::NodeKind::Shader, hostkit::AllocData<CapturingSampler>);
    hostkit::RegisterTestType(ID_PARTICLE_SAMPLER, hostimpl::NodeKind::Shader,
                              hostkit::AllocData<C4D_ParticleSampler_Shader>);
    hostkit::DocFixture& f = p.f;
    f.Find("sphere")->GetDataInstance()->SetLong(ID_BASEOBJECT_VISIBILITY_RENDER, MODE_OFF);
    BaseShader* grid = BaseShader::Alloc(kCapturingSampler);
    hostkit::SetLinkParam(grid, GRIDSAMPLER_SOURCE, p.density);
    Plane(f, "grid plane", 0.5 * kSide, kSide, Luminous(f.doc(), grid));

    std::mt19937 rng(11);
    std::uniform_real_distribution<double> x(3.6, 5.6), y(kPlaneY - 0.3, kPlaneY + 0.3), z(0.2, 3.0);
    PolygonObject* cloud = PolygonObject::Alloc(40, 0);
    for (LONG i = 0; i < 40; ++i) {
      points.emplace_back(x(rng), y(rng), z(rng));
      cloud->GetPointW()[i] = Vector(points.back().x, points.back().y, points.back().z);
    }
    f.doc()->InsertObject(cloud, nullptr, nullptr);
    BaseShader* particles = BaseShader::Alloc(ID_PARTICLE_SAMPLER);
    hostkit::SetLinkParam(particles, PARTICLESAMPLER_SOURCE, cloud);
    particles->GetDataInstance()->SetReal(PARTICLESAMPLER_OFFSET, 0.0);
    particles->GetDataInstance()->SetReal(PARTICLESAMPLER_RADIUS, kRadius);
    Plane(f, "point plane", 4.6, 2.4, Luminous(f.doc(), particles));

    BaseObject* cam = f.Add(Ocamera, "camera");
    cam->SetMg(Matrix(kCamera, Vector(1, 0, 0), Vector(0, 0, 1), Vector(0, -1, 0)));
  }
  BaseContainer Settings() const {
    BaseContainer rdata;
    rdata.SetLong(RDATA_XRES, kWidth);
    rdata.SetLong(RDATA_YRES, kHeight);
    return rdata;
  }
};

// The grid sampler's value at p: the ramped smooth sample of the density, 0 outside the box.
double GridValue(const DGrid& g, const Vec3D<double>& p) {
  const GridSpace& s = g.placement;
  if (p.x < s.origin.x || p.y < s.origin.y || p.z < s.origin.z || p.x >= s.worldMax.x || p.y >= s.worldMax.y ||
      p.z >= s.worldMax.z)
    return 0.0;
  const Vec3D<double> c((p.x - s.origin.x) * s.invSpacing.x, (p.y - s.origin.y) * s.invSpacing.y,
                        (p.z - s.origin.z) * s.invSpacing.z);
  const double v = g.SampleSmooth(c.x - 0.5, c.y - 0.5, c.z - 0.5);
  return std::clamp(QUARN_GLOBAL::QUARN_TOLUM::LinearRamp(std::abs(v), g.maxValue, g.minValue), 0.0, 1.0);
}

// The particle sampler's density at p: (1 - d / r) weighted by (1 - (d / r)^2)^3 over the points
// within r.
double PointValue(const std::vector<Vec3D<double>>& points, const Vec3D<double>& p, double r) {
  double sum = 0.0, weights = 0.0;
  for (const Vec3D<double>& q : points) {
    const double d = Length(q - p);
    if (d >= r) continue;
    const double s = 1.0 - (d / r) * (d / r);
    sum += s * s * s * (1.0 - d / r);
    weights += s * s * s;
  }
  return weights > 0.0 ? sum / weights : 0.0;
}

TEST(SamplerRender, EveryPixelIsTheSampleAtItsHitPoint) {
  Stage s;
  std::vector<Vector> px;
  g_seen.reset();
  ASSERT_EQ(hostimpl::RenderPixels(s.p.f.doc(), s.Settings(), 0, nullptr, px), RENDERRESULT_OK);
  ASSERT_TRUE(g_seen);
  ASSERT_EQ(px.size(), std::size_t(kWidth * kHeight));
  const double r = kRadius * kSide / kCells;
  int lit = 0, onGrid = 0, onPoints = 0;
  for (LONG y = 0; y < kHeight; ++y)
    for (LONG x = 0; x < kWidth; ++x) {
      const Vec3D<double> hit = Hit(x, y);
      const Vector& got = px[std::size_t(y * kWidth + x)];
      double want = 0.0;
      if (hit.x > 1e-6 && hit.x < kSide - 1e-6) {
        want = GridValue(*g_seen, hit);
        ++onGrid;
      } else if (hit.x > 3.4 + 1e-6 && hit.x < 5.8 - 1e-6) {
        want = PointValue(s.points, hit, r);
        ++onPoints;
      } else if (std::abs(hit.x) < 1e-6 || std::abs(hit.x - kSide) < 1e-6 || std::abs(hit.x - 3.4) < 1e-6 ||
                 std::abs(hit.x - 5.8) < 1e-6) {
        continue;  // on an edge
      }
      lit += want > 0.01;
      EXPECT_NEAR(got.x, want, 1e-6) << x << " " << y;
      EXPECT_EQ(got.x, got.y);
      EXPECT_EQ(got.x, got.z);
    }
  EXPECT_GT(onGrid, 200);
  EXPECT_GT(onPoints, 200);
  EXPECT_GT(lit, 100);
}

TEST(SamplerRender, ThePictureIsTheSameForAnyNumberOfRenderThreads) {
  Stage s;
  const fs::path dir = fs::temp_directory_path() / ("sampler_render_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string first;
  for (LONG cpus : {1, 2, 3, 8}) {
    hostimpl::SetCPUCount(cpus);
    BaseBitmap* bmp = BaseBitmap::Alloc();
    ASSERT_EQ(RenderDocument(s.p.f.doc(), s.Settings(), bmp, 0, nullptr), RENDERRESULT_OK) << cpus;
    const fs::path file = dir / (std::to_string(cpus) + ".png");
    ASSERT_EQ(bmp->Save(Filename(file.string().c_str())), IMAGERESULT_OK);
    BaseBitmap::Free(bmp);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << cpus << " threads";
  }
  hostimpl::SetCPUCount(0);
  fs::remove_all(dir);
}

// Pressure mode: the velocity's first grid places the samples and indexes the last solve's
// pressure, the index kept inside that grid.
TEST(SamplerRender, PressureModeReadsTheSolversLastPressure) {
  PlumeRegistry registry{kPlumeRows<>};
  PlumeDocument p{kCells, {.iterations = 40, .accuracy = 0.5}};
  hostkit::RegisterTestType(ID_GRID_SAMPLER, hostimpl::NodeKind::Shader, hostkit::AllocData<C4D_GridSampler_Shader>);
  for (LONG frame = 0; frame < 2; ++frame) ASSERT_TRUE(p.StepFrame(frame));
  FluidSolver* solver = p.Solver();
  ASSERT_TRUE(solver);
  // A known pressure field: cell k holds -k.
  std::vector<double>& pressure = solver->GetProjection().GetCGSolver().GetSolution();
  pressure.resize(std::size_t(kCells + 4) * (kCells + 4) * (kCells + 4));
  for (std::size_t k = 0; k < pressure.size(); ++k) pressure[k] = -double(k);
  BaseShader* sh = BaseShader::Alloc(ID_GRID_SAMPLER);
  Luminous(p.f.doc(), sh);  // so that its links resolve in the document
  BaseContainer& bc = *sh->GetDataInstance();
  hostkit::SetLinkParam(sh, GRIDSAMPLER_SOURCE, p.gas);
  bc.SetLong(GRIDSAMPLER_SOLVER_MODE, 2);
  bc.SetReal(GRIDSAMPLER_MINIMUM, 0.0);
  bc.SetReal(GRIDSAMPLER_MAXIMUM, 1e6);
  auto* data = static_cast<C4D_GridSampler_Shader*>(sh->GetNodeData());
  VolumeData vd;
  InitRenderStruct irs;
  irs.doc = p.f.doc();
  irs.vd = &vd;
  ASSERT_EQ(data->InitRender(sh, irs), INITRENDERRESULT_OK);
  ASSERT_TRUE(data->IsPrepared());
  const DGrid& u = *solver->GetVelocityChannel()->GetSourceGrid(0);
  EXPECT_EQ(data->GetSampledGrid(0), &u);
  const GridSpace& s = u.placement;
  double largest = 0.0;
  // The second cell lies within 1e-6 of the box's upper x and y faces.
  const Vec3D<double> cells[] = {Vec3D<double>(3.2, 5.7, 8.1),
                                 Vec3D<double>(s.resolution.x - 1e-7, s.resolution.y - 1e-7, 2.5),
                                 Vec3D<double>(0.0, 0.0, 0.0)};
  for (const Vec3D<double>& cell : cells) {
    const Vec3D<double> at(s.origin.x + cell.x * s.spacing.x, s.origin.y + cell.y * s.spacing.y,
                           s.origin.z + cell.z * s.spacing.z);
    VolumeData hit;
    hit.p = Vector(at.x, at.y, at.z);
    ChannelData cd;
    cd.vd = &hit;
    const auto index = [&](double c, int n) { return std::min(int(c + 1e-6), n - 1); };
    const std::int64_t k =
        (std::int64_t(index(cell.z, u.nz)) * u.ny + index(cell.y, u.ny)) * u.nx + index(cell.x, u.nx);
    const double want = double(k) / 1e6;
    EXPECT_DOUBLE_EQ(data->Output(sh, &cd).x, want) << cell.x;
    largest = std::max(largest, want);
  }
  EXPECT_GT(largest, 0.0);
  data->FreeRender(sh);
}

}  // namespace
