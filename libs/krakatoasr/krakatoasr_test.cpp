/*
 * Exercises krakatoa_renderer end to end by feeding it small hand-made particle sets and checking
 * the pixels, return values and call log that come out. A rendering test builds a source, wraps
 * its address in a particle_stream, registers a Saved callback and calls render(), which pulls
 * particles from the source and pushes finished images into the callback. Sources and callbacks
 * are passed by address, so they are locals that outlive the render. Particle positions are chosen
 * so that their pixel can be worked out by hand, and expected values are exact numbers rather than
 * reference images.
 */
#include "krakatoasr/krakatoasr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace krakatoasr {
namespace {

struct Point {
  float p[3];
  // White at full strength, so a test that sets only a position adds 1 to each colour component of
  // the pixel it hits.
  float color[3] = {1, 1, 1};
  float v[3] = {0, 0, 0};
};

// Serves a fixed list of points once. next_ is not rewound, so a source that has been read to its
// end yields nothing more, and the loops below build a new one for each render.
class PointSource : public particle_stream_interface {
 public:
  explicit PointSource(std::vector<Point> points) : points_(std::move(points)) {
    pos_ = append_channel("Position", data_type_float32, 3);
    vel_ = append_channel("Velocity", data_type_float32, 3);
    col_ = append_channel("Color", data_type_float32, 3);
  }
  std::int64_t particle_count() const override { return std::int64_t(points_.size()); }
  bool get_next_particle(void* buffer) override {
    // At the end the buffer is left untouched and next_ stays at the size, so further calls keep
    // returning false.
    if (next_ >= points_.size()) return false;
    const Point& q = points_[next_++];
    set_channel_value(pos_, buffer, q.p);
    set_channel_value(vel_, buffer, q.v);
    set_channel_value(col_, buffer, q.color);
    return true;
  }
  void close() override { closed = true; }
  // Public so that a test can see whether the renderer closed the source after reading it.
  bool closed = false;

 private:
  std::vector<Point> points_;
  std::size_t next_ = 0;
  channel_handle pos_, vel_, col_;
};

// Copies what the renderer hands over, so tests can read the pixels after render() returns.
// kinds[i] describes images[i]; the two grow together and must stay the same length.
struct Saved : render_save_interface {
  void save_render_data(int w, int h, int count, const output_type_t* k, const frame_buffer_pixel_data* const* images) override {
    width = w, height = h;
    for (int i = 0; i < count; ++i) {
      kinds.push_back(k[i]);
      // Each image is a flat run of w x h pixels, copied through a pointer range. The parameter
      // hides the member of the same name, hence this->.
      this->images.emplace_back(images[i], images[i] + std::size_t(w) * std::size_t(h));
    }
  }
  int width = 0, height = 0;
  std::vector<int> kinds;
  std::vector<std::vector<frame_buffer_pixel_data>> images;
};

struct Progress : progress_logger_interface {
  void set_title(const char* t) override { title = t; }
  void set_progress(float f) override { fractions.push_back(f); }
  std::string title;
  std::vector<float> fractions;
};

struct CancelAfter : cancel_render_interface {
  explicit CancelAfter(int n) : left(n) {}
  // Answers false for the first n polls and true from then on. With n = 1 the first poll finds
  // left at 1 and lets the work go on, the second finds 0 and cancels.
  bool is_cancelled() override { return left-- <= 0; }
  int left;
};

// A 64 x 64 image through a camera at the origin looking along -z with a 90 degree field: one
// unit at distance 1 spans 32 pixels.
void SetUpCamera(krakatoa_renderer& r) {
  r.set_render_resolution(64, 64);
  r.set_camera_perspective_fov(float(M_PI / 2));
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  r.set_camera_tm(animated_transform(identity));
}

// Index into a row-major image; the 64 must match the width set in SetUpCamera. Row 48, column 16
// is 48 * 64 + 16 = 3088. Rows grow with y.
std::size_t Pixel(int row, int col) { return std::size_t(row) * 64 + std::size_t(col); }

TEST(KrakatoaStandIn, ThreeParticlesLightTheirPixels) {
  krakatoa_renderer r;
  SetUpCamera(r);
  r.set_background_color(0.1f, 0.2f, 0.3f);
  // Each at its pixel's centre.
  PointSource src({{{0.015625f, 0.015625f, -1}, {1, 0, 0}},
                   {{-0.484375f, 0.515625f, -1}, {0, 1, 0}},
                   {{0.28125f, -0.71875f, -2}, {0, 0, 1}},
                   {{0, 0, 1}, {1, 1, 1}}});  // behind the camera
  r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
  Saved saved;
  r.set_render_save_callback(&saved);
  EXPECT_TRUE(r.render());
  EXPECT_TRUE(src.closed);
  // Fatal on a mismatch, because the next line indexes the first image.
  ASSERT_EQ(saved.kinds, std::vector<int>{OUTPUT_RGBA});
  const auto& img = saved.images[0];
  struct Lit {
    int row, col;
    float r, g, b;
  };
  // Column is 32 + 32 * x / distance and row is 32 + 32 * y / distance, rounded down. The third
  // point gives 32 + 32 * 0.28125 / 2 = 36.5, column 36, and 32 - 32 * 0.71875 / 2 = 20.5, row 20.
  // The expected colours hold no trace of the background, since alpha 1 covers it fully.
  const Lit lit[] = {{32, 32, 1, 0, 0}, {48, 16, 0, 1, 0}, {20, 36, 0, 0, 1}};
  for (const Lit& l : lit) {
    const frame_buffer_pixel_data& p = img[Pixel(l.row, l.col)];
    EXPECT_FLOAT_EQ(p.r, l.r) << l.row << "," << l.col;
    EXPECT_FLOAT_EQ(p.g, l.g);
    EXPECT_FLOAT_EQ(p.b, l.b);
    EXPECT_FLOAT_EQ(p.r_alpha, 1.0f);
  }
  // Counting the untouched pixels also proves that the point behind the camera lit nothing: a
  // fourth lit pixel would make the count fall short.
  int background = 0;
  for (const frame_buffer_pixel_data& p : img)
    if (p.r_alpha == 0.0f && p.r == 0.1f && p.g == 0.2f && p.b == 0.3f) ++background;
  EXPECT_EQ(background, 64 * 64 - 3);
}

TEST(KrakatoaStandIn, DensityEmissionAndAbsorptionWeighTheSplat) {
  krakatoa_renderer r;
  SetUpCamera(r);
  // 5 with exponent -1 is 5 x 0.1 = 0.5, and the 0.5 in the Density channel halves it again, so
  // each particle weighs 0.25.
  r.set_density_per_particle(5.0f);
  r.set_density_exponent(-1);  // 0.5
  r.use_emission(true);
  r.set_emission_strength(2.0f);
  r.use_absorption_color(true);
  // Has no Color channel, so the test also relies on the renderer taking white for a missing
  // colour.
  struct Source : particle_stream_interface {
    Source() {
      pos = append_channel("Position", data_type_float32, 3);
      em = append_channel("Emission", data_type_float32, 3);
      ab = append_channel("Absorption", data_type_float32, 3);
      de = append_channel("Density", data_type_float32, 1);
    }
    std::int64_t particle_count() const override { return 2; }
    bool get_next_particle(void* b) override {
      const float p[3] = {0, 0, -1}, e[3] = {0.1f, 0, 0}, a[3] = {1, 0.5f, 0}, d = 0.5f;
      set_channel_value(pos, b, p);
      set_channel_value(em, b, e);
      set_channel_value(ab, b, a);
      set_channel_value(de, b, &d);
      // The third call fills the buffer too, but returns false, so its values must not be counted
      // as a particle.
      return n++ < 2;
    }
    void close() override {}
    channel_handle pos, em, ab, de;
    int n = 0;
  } src;
  r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
  Saved saved;
  r.set_render_save_callback(&saved);
  r.render();
  // Each: colour 1 x 0.25 + 0.1 x 2 (red), alpha 0.25 x absorption; two particles add up.
  const frame_buffer_pixel_data& p = saved.images[0][Pixel(32, 32)];
  EXPECT_FLOAT_EQ(p.r, 2 * (0.25f + 0.2f));
  EXPECT_FLOAT_EQ(p.g, 2 * 0.25f);
  EXPECT_FLOAT_EQ(p.r_alpha, 0.5f);
  EXPECT_FLOAT_EQ(p.g_alpha, 0.25f);
  EXPECT_FLOAT_EQ(p.b_alpha, 0.0f);
}

TEST(KrakatoaStandIn, OnlyEnabledKindsAreSaved) {
  struct Case {
    bool z, normal, velocity, occluded;
    std::vector<int> kinds;
  };
  // With every switch off only kind 0 arrives; each switch adds its own kind, and the kinds come
  // in ascending order whichever are enabled.
  const Case cases[] = {
      {false, false, false, false, {0}},
      {true, false, true, false, {0, 1, 3}},
      {true, true, true, true, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    krakatoa_renderer r;
    SetUpCamera(r);
    r.enable_z_depth_render(c.z);
    r.enable_normal_render(c.normal);
    r.enable_velocity_render(c.velocity);
    r.enable_occluded_rgba_render(c.occluded);
    Point a{{0, 0, -2}};
    a.v[0] = 3;
    // The nearer particle comes first, so a depth image that simply kept the last particle would
    // show 4 instead of 2. Averaging the velocities would show 1.5 instead of 3.
    PointSource src({a, Point{{0, 0, -4}}});
    r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
    Saved saved;
    r.set_render_save_callback(&saved);
    r.render();
    EXPECT_EQ(saved.kinds, c.kinds);
    for (std::size_t i = 0; i < saved.kinds.size(); ++i) {
      const frame_buffer_pixel_data& p = saved.images[i][Pixel(32, 32)];
      if (saved.kinds[i] == OUTPUT_Z) {
        EXPECT_FLOAT_EQ(p.r, 2.0f);  // the nearer particle
      }
      if (saved.kinds[i] == OUTPUT_VELOCITY) {
        EXPECT_FLOAT_EQ(p.r, 3.0f);
      }
      // No particle projects to the corner, so it must stay empty in every kind of image.
      EXPECT_EQ(saved.images[i][Pixel(0, 0)].r_alpha, 0.0f);
    }
  }
}

// Scatters points without a random generator, so each call gives the same list. x repeats after 61
// points, y after 53, depth after 5 and red after 7. Point 1 gets x = 37/61 - 0.5, y = 11/53 -
// 0.5, z = -1.25 and red 0.1.
std::vector<Point> Spread(int n) {
  std::vector<Point> pts;
  for (int i = 0; i < n; ++i) {
    const float x = float((i * 37) % 61) / 61.0f - 0.5f, y = float((i * 11) % 53) / 53.0f - 0.5f;
    Point q{{x, y, -1.0f - float(i % 5) * 0.25f}};
    q.color[0] = float(i % 7) * 0.1f;
    pts.push_back(q);
  }
  return pts;
}

TEST(KrakatoaStandIn, CancelKeepsTheChunksDoneAndSavesThem) {
  krakatoa_renderer r;
  SetUpCamera(r);
  const int n = int(krakatoa_renderer::kChunkParticles) + 10;  // two chunks
  // All particles share one pixel and add 1 each, so its red value counts the particles that were
  // drawn.
  std::vector<Point> pts(std::size_t(n), Point{{0, 0, -1}});
  PointSource src(pts);
  r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
  Saved saved;
  Progress progress;
  CancelAfter cancel(1);
  r.set_render_save_callback(&saved);
  r.set_progress_logger_update(&progress);
  r.set_cancel_render_callback(&cancel);
  EXPECT_FALSE(r.render());
  ASSERT_EQ(saved.images.size(), 1u);
  // Only the first chunk's particles, and only its progress.
  EXPECT_FLOAT_EQ(saved.images[0][Pixel(32, 32)].r, float(krakatoa_renderer::kChunkParticles));
  // One of two chunks done is 0.5; the cancelled chunk must not report 1.0.
  EXPECT_EQ(progress.fractions, std::vector<float>{0.5f});
  EXPECT_FALSE(progress.title.empty());
}

TEST(KrakatoaStandIn, TestSwitchThrowsAndKeepsWhatArrived) {
  for (std::int64_t chunk : {std::int64_t(0), std::int64_t(-1)}) {
    krakatoa_renderer r;
    SetUpCamera(r);
    PointSource src({Point{{0, 0, -1}}});
    r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
    Saved saved;
    r.set_render_save_callback(&saved);
    r.set_test_failure(chunk, "stand-in failure");
    try {
      r.render();
      // Needed for the -1 case above all: one image arrives there either way, so a render that
      // returned normally would otherwise pass.
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "stand-in failure");
    }
    // Thrown before any chunk: nothing saved; after saving: the images arrived.
    EXPECT_EQ(saved.images.size(), chunk == 0 ? 0u : 1u);
  }
}

TEST(KrakatoaStandIn, FractionAndTimeOffsetApplyRepopulationIsLogged) {
  krakatoa_renderer r;
  SetUpCamera(r);
  std::vector<Point> pts;
  for (int i = 0; i < 5; ++i) {
    // The five points fall in columns 16, 24, 32, 40 and 48, so the lit columns tell which of them
    // survived the fraction.
    Point q{{-0.484375f + 0.25f * float(i), 0, -1}};
    q.v[1] = 1.0f;
    pts.push_back(q);
  }
  PointSource src(pts);
  particle_stream s = particle_stream::create_from_particle_stream_interface(&src);
  add_fractional_particle_stream(s, 0.5f);  // floor(2.5): the first two
  add_particle_repopulation(s, 0.5f, 1, 4, 0.0f, 42, nullptr, nullptr);
  // The offset moves each point along its velocity: 1 x 0.265625 x 32 = 8.5 pixels, from row 32 to
  // 40.5.
  add_time_offset(s, 0.265625f);  // y moves up to the centre of row 40
  Saved saved;
  r.set_render_save_callback(&saved);
  r.add_particle_stream(s);
  r.render();
  int lit = 0;
  for (const frame_buffer_pixel_data& p : saved.images[0]) lit += p.r_alpha > 0.0f;
  EXPECT_EQ(lit, 2);
  EXPECT_GT(saved.images[0][Pixel(40, 16)].r_alpha, 0.0f);
  EXPECT_GT(saved.images[0][Pixel(40, 24)].r_alpha, 0.0f);
  const std::vector<std::string>& log = r.call_log();
  // The stream functions are not given the renderer, yet its log must show their calls in order,
  // directly before the stream is added. The two null arguments do not appear in the text.
  const std::vector<std::string> tail(log.end() - 5, log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"add_fractional_particle_stream(0.5)",
                                            "add_particle_repopulation(0.5, 1, 4, 0, 42)", "add_time_offset(0.265625)",
                                            "add_particle_stream()", "render()"}));
}

TEST(KrakatoaStandIn, AnyThreadCountGivesTheSameImage) {
  std::vector<std::vector<frame_buffer_pixel_data>> images;
  for (int threads : {1, 3, 8}) {
    krakatoa_renderer r;
    SetUpCamera(r);
    r.set_number_of_threads(threads);
    r.enable_z_depth_render(true);
    PointSource src(Spread(1000));
    r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
    Saved saved;
    r.set_render_save_callback(&saved);
    r.render();
    for (auto& img : saved.images) images.push_back(img);
  }
  ASSERT_EQ(images.size(), 6u);
  // Images alternate between colour and depth, so i % 2 picks the same kind from the one-thread
  // run. The comparison is bitwise because float sums can change with the order of addition, and
  // even a last-bit difference between thread counts must fail.
  for (std::size_t i = 2; i < images.size(); ++i)
    EXPECT_EQ(0, std::memcmp(images[i].data(), images[i % 2].data(), images[i].size() * sizeof(frame_buffer_pixel_data)));
}

TEST(KrakatoaStandIn, CopiesKeepLightsAndShaderAndResetDropsThem) {
  krakatoa_renderer r;
  {
    point_light l;
    l.set_name("light.0");
    r.add_light(&l, animated_transform());
    shader_phong ph;
    ph.set_specular_power(12.0f);
    r.set_shader(&ph);
  }  // the caller's objects are gone
  krakatoa_renderer copy(r);
  ASSERT_EQ(copy.lights().size(), 1u);
  EXPECT_EQ(copy.lights()[0].copy->name, "light.0");
  ASSERT_NE(copy.current_shader(), nullptr);
  EXPECT_FLOAT_EQ(copy.current_shader()->specularPower, 12.0f);
  // Resetting the original must leave the copy's light in place, so the two cannot share one list.
  r.reset_renderer();
  EXPECT_TRUE(r.lights().empty());
  EXPECT_EQ(r.current_shader(), nullptr);
  EXPECT_EQ(copy.lights().size(), 1u);
}

TEST(KrakatoaStandIn, BadChannelsAndSizesAreRefused) {
  struct Empty : particle_stream_interface {
    std::int64_t particle_count() const override { return -5; }
    bool get_next_particle(void*) override { return false; }
    void close() override {}
  } src;
  // An unknown type, a zero arity and a null name each give an invalid handle, and none may
  // reserve space: the buffer size stays 0.
  EXPECT_FALSE(src.append_channel("X", 99, 3).valid());
  EXPECT_FALSE(src.append_channel("X", data_type_float32, 0).valid());
  EXPECT_FALSE(src.append_channel(nullptr, data_type_float32, 1).valid());
  EXPECT_EQ(src.buffer_size(), 0u);
  krakatoa_renderer r;
  r.set_render_resolution(0, 10);
  r.add_particle_stream(particle_stream::create_from_particle_stream_interface(&src));
  Saved saved;
  r.set_render_save_callback(&saved);
  EXPECT_FALSE(r.render());
  EXPECT_TRUE(saved.images.empty());
}

}  // namespace
}  // namespace krakatoasr
