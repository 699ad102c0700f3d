/*
 * Checks the renderer against two records: the outside library's call log, which pins the names,
 * order and arguments of calls, and the image stores, read pixel by pixel after a render. The
 * helpers set up a 64 x 64 frame with a known camera and place particles by inverting its
 * projection, so a test can name the row and column where a colour must arrive. Global settings go
 * first because they reset the renderer; frame, camera and modifiers follow, then the render. Some
 * tests drive the image store, the save hook and the progress and cancel callbacks directly.
 * Console lines, status lines and the CPU count are host state shared between tests, so they are
 * cleared or put back around use.
 */
#include "krakatoa/krakatoa_renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/console.h"
#include "host/plugin_registration.h"
#include "host/threads.h"
#include "particles/particle_group.h"
#include "particles/tolum_particle.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {
namespace {

// The log from the first line that starts with `from`.
std::vector<std::string> LogFrom(const Krakatoa_Renderer& r, const std::string& from) {
  const std::vector<std::string>& log = r.GetOutsideRenderer().call_log();
  // `rfind` with position 0 can match only at the start of the line, so this is a prefix test that
  // does not search the rest of it.
  for (std::size_t i = 0; i < log.size(); ++i)
    if (log[i].rfind(from, 0) == 0) return {log.begin() + std::ptrdiff_t(i), log.end()};
  // No match gives an empty log, so a caller that only loops over the result must also count what
  // it saw.
  return {};
}

// Holds the host's CPU count for one scope; the destructor sets it to 0 so that the number does
// not carry over into later tests.
class CpuCount {
 public:
  explicit CpuCount(LONG n) { hostimpl::SetCPUCount(n); }
  ~CpuCount() { hostimpl::SetCPUCount(0); }
};

TEST(KrakatoaRenderer, GlobalSettingsSwitchOneOptionPerBit) {
  // Fixed before the settings are applied, because the thread count in the expected log comes from
  // the host: 3 here gives `set_number_of_threads(3)` on any machine.
  CpuCount cpus(3);
  Krakatoa_Renderer r;
  // 0x42 is 0x40 + 0x02, depth of field and Z depth, so exactly those two switches log 1. The
  // whole log is compared, which also pins the reset as the first call: later, it would undo the
  // settings made before it.
  r.ApplyGlobalSettings(0x42, true);
  EXPECT_EQ(r.GetOutsideRenderer().call_log(),
            (std::vector<std::string>{"reset_renderer()", "set_rendering_method(1)", "set_number_of_threads(3)",
                                      "use_absorption_color(1)", "enable_depth_of_field(1)", "enable_motion_blur(0)",
                                      "enable_normal_render(0)", "enable_velocity_render(0)",
                                      "enable_z_depth_render(1)", "enable_occluded_rgba_render(0)",
                                      "enable_camera_blur(0)"}));
  struct Case {
    ULONG bits;
    const char* on;  // the one switch on, or none
  };
  // Bit 0x01 belongs to no option and must switch nothing on, just like 0x00.
  const Case cases[] = {{0x00, nullptr},
                        {0x01, nullptr},
                        {0x02, "enable_z_depth_render(1)"},
                        {0x04, "enable_normal_render(1)"},
                        {0x08, "enable_velocity_render(1)"},
                        {0x10, "enable_occluded_rgba_render(1)"},
                        {0x20, "enable_motion_blur(1)"},
                        {0x40, "enable_depth_of_field(1)"},
                        {0x80, "enable_camera_blur(1)"}};
  for (const Case& c : cases) {
    Krakatoa_Renderer k;
    k.ApplyGlobalSettings(c.bits, false);
    int on = 0;
    // Starting at the first `enable_` line leaves out `use_absorption_color(1)`, which also ends
    // in (1) and would be counted as an option.
    for (const std::string& line : LogFrom(k, "enable_")) {
      if (line.find("(1)") == std::string::npos) continue;
      ++on;
      EXPECT_EQ(line, c.on) << c.bits;
    }
    // The count catches a switch that never came on, which the comparison inside the loop cannot
    // see.
    EXPECT_EQ(on, c.on ? 1 : 0) << c.bits;
  }
}

TEST(KrakatoaRenderer, RenderCallsFollowTheModifiers) {
  struct Case {
    double radius, offset, fraction;
    bool first;
    std::vector<std::string> modifiers;
  };
  // Radius 0, offset 0 and fraction 1 are the neutral values and add no modifier call. With all
  // three active, the flag moves only the fraction: ahead of the time offset, or behind the
  // repopulation.
  const Case cases[] = {
      {0.0, 0.0, 1.0, true, {}},
      {0.5, 0.25, 0.5, true,
       {"add_fractional_particle_stream(0.5)", "add_time_offset(0.25)", "add_particle_repopulation(0.5, 1, 4, 0, 42)"}},
      {0.5, 0.25, 0.5, false,
       {"add_time_offset(0.25)", "add_particle_repopulation(0.5, 1, 4, 0, 42)", "add_fractional_particle_stream(0.5)"}},
  };
  std::vector<ParticleGroup*> groups;
  std::vector<LONG> types;
  for (const Case& c : cases) {
    Krakatoa_Renderer r;
    r.ApplyGlobalSettings(0, false);
    r.SetRenderFrame(4, 4, 1.0, 0.0, 0.0);
    r.SetStreamModifiers(c.radius, 1, 4, 0.0, 42, c.offset, c.fraction, c.first);
    // Drops the set-up calls from the log, so the comparison below covers what `Render` itself
    // calls.
    r.GetOutsideRenderer().clear_call_log();
    r.Render(groups, types, KrakatoaChannelSettings(), nullptr);
    std::vector<std::string> expected = c.modifiers;
    // The three callback setters come once before `render()` and once after it; the second round
    // takes the callbacks off again, so the library keeps none beyond the call. The list holds
    // even with no particle groups: a stream is still added and rendered.
    for (const char* line : {"add_particle_stream()", "set_progress_logger_update()", "set_cancel_render_callback()",
                             "set_render_save_callback()", "render()", "set_progress_logger_update()",
                             "set_cancel_render_callback()", "set_render_save_callback()"})
      expected.push_back(line);
    EXPECT_EQ(r.GetOutsideRenderer().call_log(), expected);
  }
}

// A host camera at the origin looking along +z with a 90 degree field: a point (x, y, z) shows
// in host pixel column 32 + 32 x / z, row (from the top) 32 - 32 y / z of a 64 x 64 image.
RayCamera Camera() {
  RayCamera cam;
  // Aperture 2 over focus 1 gives a field of 2 * atan(2 / (2 * 1)) = 1.5708 radians, the value the
  // camera settings test expects in the log.
  cam.focus = 1.0;
  cam.aperture = 2.0;
  cam.nearClip = 0.01;
  cam.farClip = 100.0;
  return cam;
}

void SetUpFrame(Krakatoa_Renderer& r, ULONG bits = 0) {
  // Must stay first: it resets the renderer, so a frame or camera set before it would be lost.
  r.ApplyGlobalSettings(bits, false);
  r.SetRenderFrame(64, 64, 1.0, 0.0, 0.0);
  r.SetCamera(Camera(), false, 0.5, 1, false, 0.1, 2.8, 0.04);
  // Neutral modifiers: no repopulation, no time shift and all particles kept, so the particles
  // reach the image as they were placed.
  r.SetStreamModifiers(0.0, 1, 4, 0.0, 42, 0.0, 1.0, true);
}

struct Spot {
  int row, col;
  double z;
  Vec3D<double> color;
};

std::unique_ptr<ParticleGroup> GroupAt(const std::vector<Spot>& spots) {
  auto g = std::make_unique<ParticleGroup>(nullptr, nullptr);
  for (const Spot& s : spots) {
    TolumParticle* p = g->NewParticle(0);
    // Inverts the camera's projection for the middle of a pixel; the 0.5 keeps the point off the
    // pixel border, where rounding could move it to a neighbour. Row 10, column 40 at z = 1 gives
    // x = 8.5 / 32 = 0.265625 and y = 21.5 / 32 = 0.671875, which project back to column 40.5 and
    // row 10.5. The factor `s.z` cancels the perspective divide, so depth does not change the
    // pixel.
    p->SetPosition(Vec3D<double>{(s.col + 0.5 - 32.0) / 32.0 * s.z, (32.0 - (s.row + 0.5)) / 32.0 * s.z, s.z});
    p->SetVector(s.color, ParticlePropertyId::Color);
  }
  return g;
}

KrakatoaChannelSettings ParticleColours() {
  KrakatoaChannelSettings s;
  // With this mode the tests find each particle's own colour property in the image.
  s.colorMode = 1;
  return s;
}

TEST(KrakatoaRenderer, ThreeParticlesLandWhereTheHostCameraSeesThem) {
  // Three depths exercise the perspective divide, and one pure colour per particle shows if two of
  // them were swapped. The positions are off the image's symmetry axes or differ in row and
  // column, so a mirrored picture would fail.
  const std::vector<Spot> spots{{10, 40, 1.0, {1, 0, 0}}, {50, 5, 2.0, {0, 1, 0}}, {32, 32, 4.0, {0, 0, 1}}};
  auto g = GroupAt(spots);
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  Krakatoa_Renderer r;
  SetUpFrame(r);
  r.Render(groups, types, ParticleColours(), nullptr);
  for (const Spot& s : spots) {
    // Pixels are numbered row by row from the top: row 10, column 40 is 10 * 64 + 40 = 680.
    const std::uint32_t index = std::uint32_t(s.row * 64 + s.col);
    EXPECT_FLOAT_EQ(r.GetPixelComponent(kKrakatoaColor, index, 0), float(s.color.x)) << s.row;
    EXPECT_FLOAT_EQ(r.GetPixelComponent(kKrakatoaColor, index, 1), float(s.color.y)) << s.row;
    EXPECT_FLOAT_EQ(r.GetPixelComponent(kKrakatoaColor, index, 2), float(s.color.z)) << s.row;
    EXPECT_FLOAT_EQ(r.GetPixelComponent(kKrakatoaColor, index, 3), 1.0f) << s.row;
  }
  int lit = 0;
  // Scans the whole image, so a particle drawn twice or spread over neighbouring pixels fails as
  // well.
  for (std::uint32_t i = 0; i < 64 * 64; ++i) lit += r.GetPixelComponent(kKrakatoaColor, i, 3) > 0.0f;
  EXPECT_EQ(lit, 3);
  // The store holds an entry for each pixel of a delivered image, including the empty ones; alpha
  // tells whether something was drawn, not the presence of an entry.
  EXPECT_EQ(r.GetStore(kKrakatoaColor).Count(), 64u * 64u);
  // Kinds not enabled stay empty.
  EXPECT_TRUE(r.GetStore(kKrakatoaZDepth).Empty());
}

TEST(KrakatoaRenderer, PixelComponents) {
  // One pixel of colour (0.1, 0.2, 0.3) with alphas (0.25, 0.5, 1), at index 0.
  auto g = GroupAt({{0, 0, 1.0, {0.1, 0.2, 0.3}}});
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  KrakatoaChannelSettings settings = ParticleColours();
  // Three different absorption values become the three alphas, so components 4 to 6 can be told
  // apart and the mean, 1.75 / 3 = 0.5833, equals none of them.
  settings.absorptionColor = Vec3D<double>{0.25, 0.5, 1.0};
  Krakatoa_Renderer r;
  SetUpFrame(r);
  r.Render(groups, types, settings, nullptr);
  struct Case {
    LONG kind, component;
    std::uint32_t index;
    float expected;
  };
  // Components -1 and 7 lie just outside the valid range 0 to 6, and index 1 << 20 lies far beyond
  // the 4096 pixels of the image; these must read as 0 and not fail.
  const Case cases[] = {
      {0, 0, 0, 0.1f},  {0, 2, 0, 0.3f},  {0, 3, 0, (0.25f + 0.5f + 1.0f) * 0.33333334f},
      {0, 4, 0, 0.25f}, {0, 6, 0, 1.0f},  {0, 7, 0, 0.0f},
      {0, -1, 0, 0.0f}, {0, 0, 1u << 20, 0.0f},  {9, 1, 0, 0.2f},  // another kind reads the colour image
      {1, 0, 0, 0.0f},                                       // Z depth was not delivered
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(r.GetPixelComponent(c.kind, c.index, c.component), c.expected) << c.kind << "/" << c.component;
}

TEST(KrakatoaRenderer, SaveHookFilesKindsAndKeepsFirstPixels) {
  KrakatoaImageStore color, z, velocity, normal, occluded;
  Krakatoa_C4D_SaveHook hook(&color, &z, &velocity, &normal, &occluded);
  const krakatoasr::frame_buffer_pixel_data a[1] = {{1, 1, 1, 1, 1, 1}}, b[1] = {{2, 2, 2, 1, 1, 1}};
  // Five images for five kinds: the fourth has a kind the hook does not know and is filed nowhere,
  // and the fifth is a second colour image whose index 0 is already taken by the first.
  const krakatoasr::frame_buffer_pixel_data* images[] = {a, a, a, a, b};
  const krakatoasr::output_type_t kinds[] = {krakatoasr::OUTPUT_RGBA, krakatoasr::OUTPUT_Z,
                                             krakatoasr::OUTPUT_NORMAL, krakatoasr::output_type_t(7),
                                             krakatoasr::OUTPUT_RGBA};
  hook.SaveRenderData(1, 1, 5, kinds, images);
  EXPECT_EQ(color.Count(), 1u);
  EXPECT_EQ(color.Find(0)->r, 1.0f);  // the second colour image does not overwrite
  EXPECT_EQ(z.Count(), 1u);
  EXPECT_EQ(normal.Count(), 1u);
  EXPECT_TRUE(velocity.Empty());
  EXPECT_TRUE(occluded.Empty());
  hook.SaveRenderData(1, 0, 5, kinds, images);  // no rows: nothing
  // An image count of 0 must leave the arrays unread and the stores as they were.
  hook.SaveRenderData(1, 1, 0, kinds, images);
  EXPECT_EQ(color.Count(), 1u);
}

// The members of a delivered pixel in another order than the store's.
struct ShuffledPixel {
  // A plain byte copy would put `b_alpha` into the red component, so the store has to read the
  // members by name.
  float b_alpha, g_alpha, r_alpha, b, g, r;
};

template <class Pixel>
void ExpectStoreTakesImagesIntoEarlierRoom() {
  KrakatoaImageStore store;
  // The second image is smaller than the first, so slots 4 and 5 of the room already allocated are
  // not written again and could show old values.
  std::vector<Pixel> big(6), small(4);
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i].r = 10.0f + float(i), big[i].g = 0.1f, big[i].b = 0.2f;
    big[i].r_alpha = 0.3f, big[i].g_alpha = 0.4f, big[i].b_alpha = 0.5f;
  }
  for (std::size_t i = 0; i < small.size(); ++i) {
    small[i].r = float(i), small[i].g = 1.0f, small[i].b = 2.0f;
    small[i].r_alpha = 3.0f, small[i].g_alpha = 4.0f, small[i].b_alpha = float(i) + 5.0f;
  }
  store.InsertImage(big.data(), 6);
  store.Clear();
  EXPECT_EQ(store.Find(5), nullptr);  // room kept from the first image, no pixel
  store.InsertImage(small.data(), 4);
  ASSERT_EQ(store.Count(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    const KrakatoaPixel* k = store.Find(i);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->r, float(i));
    EXPECT_EQ(k->g, 1.0f);
    EXPECT_EQ(k->b, 2.0f);
    EXPECT_EQ(k->ra, 3.0f);
    EXPECT_EQ(k->ga, 4.0f);
    EXPECT_EQ(k->ba, float(i) + 5.0f);
  }
  // Indices 4 and 5 held r = 14 and 15 before the clear; they must count as absent, not reappear
  // because their memory is still there.
  EXPECT_EQ(store.Find(4), nullptr);
  EXPECT_EQ(store.Find(5), nullptr);
  // Only the gaps are filled: index 3 keeps r = 3 from the small image instead of taking 13, while
  // index 5 was free and takes 15.
  store.InsertImage(big.data(), 6);  // taken indices keep their pixels
  EXPECT_EQ(store.Count(), 6u);
  EXPECT_EQ(store.Find(3)->r, 3.0f);
  EXPECT_EQ(store.Find(5)->r, 15.0f);
}

TEST(KrakatoaRenderer, ImageStoreTakesImagesIntoEarlierRoom) {
  ExpectStoreTakesImagesIntoEarlierRoom<krakatoasr::frame_buffer_pixel_data>();
  ExpectStoreTakesImagesIntoEarlierRoom<ShuffledPixel>();
}

TEST(KrakatoaRenderer, LightsByType) {
  struct Case {
    LONG type, areaShape;
    const char* kind;
    int shape;
  };
  // Types 1 and 2 are both spots and 5 and 6 both direct lights, each pair told apart by `shape`;
  // the remaining types in the table become point lights.
  const Case cases[] = {{0, 0, "point", 0},  {1, 0, "spot", 1},   {2, 0, "spot", 0},   {3, 0, "point", 0},
                        {4, 0, "point", 0},  {5, 1, "direct", 0}, {6, 0, "direct", 1}, {8, 0, "point", 0}};
  // Sized before the loop, because `lights` holds the addresses of its elements and a growing
  // vector would move them.
  std::vector<RayLight> records(std::size(cases));
  std::vector<const RayLight*> lights;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].type = cases[i].type;
    records[i].areaShape = cases[i].areaShape;
    records[i].color = Vector(0.2, 0.4, 0.8);
    records[i].decay = 2.7;
    // Near mode alternates with period 2 and shadow type with period 3, so the two settings are
    // seen in different combinations across the lights.
    records[i].nearMode = LONG(i % 2);
    records[i].nearStart = 1.0;
    records[i].nearEnd = 2.0;
    records[i].shadowType = LONG(i % 3);
    lights.push_back(&records[i]);
  }
  lights.insert(lights.begin() + 1, nullptr);  // a missing record is passed over but counts
  Krakatoa_Renderer r;
  r.SetLights(lights);
  const auto& added = r.GetOutsideRenderer().lights();
  ASSERT_EQ(added.size(), std::size(cases));
  for (std::size_t i = 0; i < added.size(); ++i) {
    const krakatoasr::light& l = *added[i].copy;
    EXPECT_STREQ(l.kind(), cases[i].kind) << i;
    EXPECT_EQ(l.shape, cases[i].shape) << i;
    // The number in the name is the position in the input list, not in the list of added lights:
    // the null at position 1 uses up a number, so the names run light.0, light.2, light.3 and on
    // to light.8.
    EXPECT_EQ(l.name, "light." + std::to_string(i == 0 ? 0 : i + 1));
    // Blue 0.8 times `kFluxScale` 12.5 is 10.
    EXPECT_FLOAT_EQ(l.flux[2], 10.0f);
    // The decay of 2.7 is cut to a whole exponent, not rounded to 3.
    EXPECT_EQ(l.decayExponent, 2);
    EXPECT_EQ(l.nearAttenuation, i % 2 == 1);
    // With near mode 0 the range stays 0 although the record carries an end of 2.
    EXPECT_EQ(l.nearRange[1], i % 2 == 1 ? 2.0f : 0.0f);
    EXPECT_EQ(l.shadowMap, i % 3 != 0);
  }
}

TEST(KrakatoaRenderer, MatteMeshes) {
  const Vector points[4] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0), Vector(0, 1, 1)};
  const CPolygon quad(0, 1, 2, 3), triangle(0, 1, 2);
  RayObject quadObject, triangleObject, bare;
  quadObject.pcnt = triangleObject.pcnt = bare.pcnt = 4;
  quadObject.padr = triangleObject.padr = bare.padr = points;
  quadObject.vcnt = triangleObject.vcnt = 1;
  quadObject.vadr = &quad;
  triangleObject.vadr = &triangle;
  // Three different moves show which matrix is used where: `m2` in the vertex positions, `m1` and
  // `m3` in the transform keys.
  quadObject.m2 = MatrixMove(Vector(0, 0, 10));
  quadObject.m1 = MatrixMove(Vector(5, 0, 0));
  quadObject.m3 = MatrixMove(Vector(1, 0, 0));
  quadObject.shadowVisibility = 0;
  Krakatoa_Renderer r;
  r.SetMatteMeshes({&quadObject, &triangleObject, &bare, nullptr}, 0.04);
  const auto& meshes = r.GetMatteMeshes();
  // Four slots for four inputs: a slot's index is the index of its object, so skipped objects may
  // not close up the list.
  ASSERT_EQ(meshes.size(), 4u);
  // The quad is split along the diagonal from its first to its third corner; the triangle gives
  // one face and no degenerate second one.
  EXPECT_EQ(meshes[0].faces(), (std::vector<int>{0, 1, 2, 0, 2, 3}));
  EXPECT_EQ(meshes[1].faces(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(meshes[2].vertex_count(), 0);
  EXPECT_EQ(meshes[3].vertex_count(), 0);
  // Vertex 3 through m2, y and z negated.
  EXPECT_EQ(std::vector<float>(meshes[0].positions().begin() + 9, meshes[0].positions().end()),
            (std::vector<float>{0, -1, -11}));
  EXPECT_FALSE(meshes[0].visible_to_lights());
  EXPECT_TRUE(meshes[0].visible_to_camera());
  EXPECT_FLOAT_EQ(meshes[0].shutter_time(), 0.04f);
  const auto& added = r.GetOutsideRenderer().meshes();
  ASSERT_EQ(added.size(), 2u);
  // The outside renderer refers to the slot itself, so the mesh vector must not reallocate or
  // shrink while meshes are added to it.
  EXPECT_EQ(added[0].mesh, &meshes[0]);
  const auto& keys = added[0].tm.keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FLOAT_EQ(keys[0].time, -0.04f);
  // Element 12 is the x offset in the column-major matrix: 5 from `m1` less 1 from `m3` is 4,
  // negated to -4. The key at time 0 uses `m1` alone, hence -5.
  EXPECT_FLOAT_EQ(keys[0].m[12], -4.0f);  // m1 after the inverse of m3, offset negated
  EXPECT_FLOAT_EQ(keys[1].time, 0.0f);
  EXPECT_FLOAT_EQ(keys[1].m[12], -5.0f);
}

TEST(KrakatoaRenderer, CameraVisibilityCountsOnlyWithTheCompositingTag) {
  const Vector points[3] = {Vector(0, 0, 0), Vector(1, 0, 0), Vector(1, 1, 0)};
  const CPolygon triangle(0, 1, 2);
  // The host's compositing tag, as a plain tag for this process.
  static const bool registered =
      RegisterTagPlugin(Krakatoa_Renderer::kCompositingTag, "Compositing", TAG_VISIBLE,
                        [] { return static_cast<NodeData*>(new TagData()); }, String(), nullptr, 0);
  ASSERT_TRUE(registered);
  BaseObject* tagged = BaseObject::Alloc(Onull);
  BaseObject* plain = BaseObject::Alloc(Onull);
  ASSERT_NE(tagged->MakeTag(Krakatoa_Renderer::kCompositingTag), nullptr);
  struct Case {
    BaseObject* link;
    UCHAR camera;
    bool visible;
  };
  // A camera flag of 0 hides the mesh only in the first row; without the tag, or without a linked
  // object, the flag is ignored and the mesh stays visible.
  const Case cases[] = {{tagged, 0, false}, {tagged, 1, true}, {plain, 0, true}, {nullptr, 0, true}};
  for (const Case& c : cases) {
    RayObject o;
    o.link = c.link;
    o.pcnt = 3;
    o.padr = points;
    o.vcnt = 1;
    o.vadr = &triangle;
    o.cameraVisibility = c.camera;
    Krakatoa_Renderer r;
    r.SetMatteMeshes({&o}, 0.0);
    EXPECT_EQ(r.GetMatteMeshes()[0].visible_to_camera(), c.visible);
  }
  BaseObject::Free(tagged);
  BaseObject::Free(plain);
}

TEST(KrakatoaRenderer, CameraSettings) {
  struct Case {
    LONG projection;
    double aperture;  // the lens's
    const char* type;
    const char* dof;
  };
  // The first value of `set_depth_of_field` is focus over lens aperture: 1 / 0.5 = 2. For an
  // aperture of 1000 the quotient 0.001 is raised to 0.01, and an aperture of 0 gives infinity.
  const Case cases[] = {
      {0, 0.5, "set_camera_type(0)", "set_depth_of_field(2, 2, 2000, 0.1)"},
      {2, 1000.0, "set_camera_type(1)", "set_depth_of_field(0.01, 2, 2000, 0.1)"},  // F / aperture below 0.01
      {0, 0.0, "set_camera_type(0)", "set_depth_of_field(inf, 2, 2000, 0.1)"},
  };
  for (const Case& c : cases) {
    RayCamera cam = Camera();
    cam.projection = c.projection;
    // The move shows up negated as the last column, -1, -2, -3, 1. The x axis becomes -1, -0, -0:
    // negating a zero gives -0, and the log prints the sign.
    cam.m = MatrixMove(Vector(1, 2, 3));
    Krakatoa_Renderer r;
    // The motion blur interval ends at shutter angle times shutter time, 0.5 * 0.04 = 0.02.
    r.SetCamera(cam, true, 0.5, 3, true, 0.1, c.aperture, 0.04);
    EXPECT_EQ(r.GetOutsideRenderer().call_log(),
              (std::vector<std::string>{c.type, "set_camera_perspective_fov(1.5708)", "set_camera_clipping(0.01, 100)",
                                        "set_camera_tm(-1, -0, -0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1)",
                                        "enable_depth_of_field(1)", c.dof, "set_motion_blur(0, 0.02, 3, 1)"}));
  }
}

TEST(KrakatoaRenderer, CancelledFramesLeaveOnlyTheirOwnPixels) {
  auto g = GroupAt({{10, 40, 1.0, {1, 1, 1}}});
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  Krakatoa_Renderer r;
  SetUpFrame(r);
  r.Render(groups, types, ParticleColours(), nullptr);
  EXPECT_GT(r.GetPixelComponent(0, 10 * 64 + 40, 3), 0.0f);
  // The next frame is broken off before its first chunk: its image has no particle, and the
  // earlier frame's pixels are gone.
  VolumeData vd;
  BaseThread stopped;
  // Ends the thread without waiting for it; once it is tied to `vd` as the render thread, the
  // cancel callback finds the render broken off when it is first asked.
  stopped.End(FALSE);
  hostimpl::SetRenderThread(&vd, &stopped);
  SetUpFrame(r);
  r.Render(groups, types, ParticleColours(), &vd);
  EXPECT_EQ(r.GetPixelComponent(0, 10 * 64 + 40, 3), 0.0f);
  // A cancelled render still delivers a full image, so the alpha of 0 above is read from the new
  // frame and not from a missing pixel.
  EXPECT_EQ(r.GetStore(kKrakatoaColor).Count(), 64u * 64u);
}

TEST(KrakatoaRenderer, LibraryErrorsArePrintedAndWhatArrivedStays) {
  auto g = GroupAt({{10, 40, 1.0, {1, 1, 1}}});
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  // Chunk 0 makes the library fail before any drawing, -1 only after the images were saved.
  for (std::int64_t chunk : {std::int64_t(0), std::int64_t(-1)}) {
    Krakatoa_Renderer r;
    // Z depth is switched on so that two kinds of image are due, and both must be absent or
    // present together.
    SetUpFrame(r, Krakatoa_Renderer::kOptionZDepth);
    r.GetOutsideRenderer().set_test_failure(chunk, "splat failed");
    hostimpl::ClearLogs();
    r.Render(groups, types, ParticleColours(), nullptr);
    EXPECT_EQ(hostimpl::ConsoleLines(), std::vector<std::string>{"splat failed"});
    // Before the first chunk nothing arrived; after the save both images did.
    const std::size_t n = chunk == 0 ? 0u : 64u * 64u;
    EXPECT_EQ(r.GetStore(kKrakatoaColor).Count(), n);
    EXPECT_EQ(r.GetStore(kKrakatoaZDepth).Count(), n);
    // The callbacks of the failed call are not left behind.
    EXPECT_EQ(LogFrom(r, "render()").size(), 4u);
  }
}

TEST(KrakatoaRenderer, ProgressShowsInTheStatusOnlyDuringTheRender) {
  auto g = GroupAt({{10, 40, 1.0, {1, 1, 1}}});
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  Krakatoa_Renderer r;
  SetUpFrame(r);
  VolumeData vd;
  hostimpl::ClearLogs();
  r.Render(groups, types, ParticleColours(), &vd);
  EXPECT_EQ(hostimpl::StatusLines(), (std::vector<std::string>{"[Krakatoa] Rendering particles", "[100%]"}));

  Krakatoa_C4D_Progess progress(&vd);
  Krakatoa_C4D_Cancel cancel(&vd);
  EXPECT_FALSE(cancel.IsCancelled());
  // After `Drop` the callback objects no longer reach the host: a late title or progress call
  // writes no status line, and the cancel question is answered with no.
  progress.Drop();
  cancel.Drop();
  // Clears the two lines of the render above; otherwise the emptiness check would see them.
  hostimpl::ClearLogs();
  progress.SetTitle("late");
  progress.SetProgress(0.5f);
  EXPECT_TRUE(hostimpl::StatusLines().empty());
  EXPECT_FALSE(cancel.IsCancelled());
}

TEST(KrakatoaRenderer, ResetAndCopies) {
  auto g = GroupAt({{10, 40, 1.0, {1, 1, 1}}});
  std::vector<ParticleGroup*> groups{g.get()};
  std::vector<LONG> types{0};
  Krakatoa_Renderer r;
  SetUpFrame(r);
  RayLight light;
  r.SetLights({&light});
  r.Render(groups, types, ParticleColours(), nullptr);
  // Copied before the reset, so the checks at the end show that the copy owns its pixels and
  // lights and does not share them with the source.
  Krakatoa_Renderer copy(r);
  // Leaves only the calls of `Reset` in the log, where the lights must go before the renderer is
  // reset.
  r.GetOutsideRenderer().clear_call_log();
  r.Reset();
  EXPECT_EQ(r.GetOutsideRenderer().call_log(), (std::vector<std::string>{"remove_all_lights()", "reset_renderer()"}));
  EXPECT_TRUE(r.GetStore(kKrakatoaColor).Empty());
  EXPECT_TRUE(r.GetOutsideRenderer().lights().empty());
  EXPECT_GT(copy.GetPixelComponent(0, 10 * 64 + 40, 3), 0.0f);
  EXPECT_EQ(copy.GetOutsideRenderer().lights().size(), 1u);
}

}  // namespace
}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
