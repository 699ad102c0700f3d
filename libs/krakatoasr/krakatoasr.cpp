/*
 * Collects settings, lights, meshes and particle streams through setters that also write a text
 * log, then turns the particles into images on the CPU. A stream carries only a source pointer and
 * a list of modifiers, and both are acted on when render() reads it. render() reads the streams
 * into one particle list, projects fixed-size chunks of it on several threads, sums the results on
 * the calling thread in chunk order, and hands the finished images to the save callback. Settings,
 * streams and callbacks therefore have to be in place before render(), and the streams have to be
 * added again for a second one.
 */
#include "krakatoasr/krakatoasr.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

namespace krakatoasr {

namespace {

// The %g format keeps six significant digits and drops trailing zeros, so 64 is logged as "64" and
// 0.785398163 as "0.785398". Changing it changes the text of the call log.
std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Joins the values as "64, 64". Callers convert int arguments with double(...) because a braced
// list refuses the narrowing from a non-constant int; floats widen without a cast.
std::string Args(std::initializer_list<double> values) {
  std::string s;
  for (double v : values) {
    if (!s.empty()) s += ", ";
    s += Num(v);
  }
  return s;
}

std::array<float, 16> Identity() {
  std::array<float, 16> m{};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  return m;
}

// Inverse of the affine part of a column-major 4 x 4 (the last row taken as 0, 0, 0, 1); a
// singular matrix gives the identity.
std::array<double, 12> InvertAffine(const std::array<float, 16>& m) {
  // Column-major means row r, column c sits at m[c * 4 + r], so a, b, c are the first row of the 3
  // x 3 part and not its first column.
  const double a = m[0], b = m[4], c = m[8], d = m[1], e = m[5], f = m[9], g = m[2], h = m[6], i = m[10];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // The isfinite test also catches NaN or infinite elements, which would otherwise spread into
  // every projected position.
  if (det == 0.0 || !std::isfinite(det)) return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  // The transposed cofactors divided by the determinant, stored row by row.
  const double r[9] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
                       (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
                       (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  // The inverse moves by minus the inverted 3 x 3 times the translation. A camera shifted only by
  // z = 5 gives the last row 0, 0, 1, -5, so the world origin lands at camera z = -5.
  const double tx = m[12], ty = m[13], tz = m[14];
  // Row-major 3 x 4: rotation rows, then the moved translation.
  return {r[0], r[1], r[2], -(r[0] * tx + r[1] * ty + r[2] * tz),
          r[3], r[4], r[5], -(r[3] * tx + r[4] * ty + r[5] * tz),
          r[6], r[7], r[8], -(r[6] * tx + r[7] * ty + r[8] * tz)};
}

// What the renderer reads of one particle.
struct Particle {
  // These defaults stand for channels the source does not declare: a source with positions alone
  // gives white particles of density 1 that absorb all components equally.
  float position[3] = {0, 0, 0};
  float velocity[3] = {0, 0, 0};
  float color[3] = {1, 1, 1};
  float normal[3] = {0, 0, 0};
  float emission[3] = {0, 0, 0};
  float absorption[3] = {1, 1, 1};
  float density = 1.0f;
};

// What one visible particle adds to its pixel. `pixel` is row x width + column and fits 32 bits
// because render() refuses images above 2^28 pixels; `particle` indexes the particle list, so that
// normal and velocity can be looked up later.
struct Splat {
  std::int32_t pixel = 0;
  float depth = 0.0f;
  float color[3] = {0, 0, 0};
  float alpha[3] = {0, 0, 0};
  std::int64_t particle = 0;
};

}  // namespace

// A plain value type on purpose: assignment and reset_renderer() copy it whole, so a new field
// with a default here is covered by both without further code.
struct krakatoa_renderer::settings {
  int renderingMethod = 0;
  int threads = 1;
  bool absorptionColor = false;
  bool depthOfField = false, motionBlur = false, normalRender = false, velocityRender = false;
  bool zDepthRender = false, occludedRender = false, cameraBlur = false;
  float background[3] = {0, 0, 0};
  int width = 640, height = 480;
  float pixelAspect = 1.0f;
  float offset[2] = {0, 0};
  int matteSupersampling = 1;
  std::string deepMatte;
  float density = 1.0f;
  int densityExponent = 0;
  float lightingDensity = 1.0f;
  int lightingExponent = 0;
  bool emission = false;
  float emissionStrength = 1.0f;
  int emissionExponent = 0;
  int drawPointFilter = 0, drawPointRadius = 0;
  int attenuationFilter = 0, attenuationRadius = 0;
  bool additive = false;
  float voxelSize = 0.5f;
  int voxelFilterRadius = 1;
  int cameraType = 0;
  float fov = 0.785398163f;
  float nearClip = 0.001f, farClip = 1e10f;
  animated_transform camera;
  float dof[4] = {0, 0, 0, 0};
  float blurBegin = 0, blurEnd = 0;
  int blurSamples = 0;
  bool blurJitter = false;
};

// ---- animated_transform

animated_transform::animated_transform(const float elements[16]) { add_transform(elements, 0.0f); }

// Keys are appended in call order, not sorted by time; `elements` must point to 16 floats, which
// are copied.
void animated_transform::add_transform(const float elements[16], float time) {
  key k;
  k.time = time;
  std::copy(elements, elements + 16, k.m.begin());
  keys_.push_back(k);
}

std::array<float, 16> animated_transform::first() const {
  if (keys_.empty()) return Identity();
  const key* best = &keys_[0];
  // The strict comparison lets the key added first win among equal times. With keys at 0 and then
  // -0.25, the second one is returned.
  for (const key& k : keys_)
    if (k.time < best->time) best = &k;
  return best->m;
}

// ---- triangle_mesh

void triangle_mesh::set_num_vertices(int n) {
  // A negative count becomes 0. Both arrays are refilled with zeros, so a later call wipes
  // positions and velocities already set; size the mesh first, then fill it.
  n = std::max(n, 0);
  positions_.assign(std::size_t(n) * 3, 0.0f);
  velocities_.assign(std::size_t(n) * 3, 0.0f);
}

// Discards earlier faces as well: each one starts as 0, 0, 0 until set_face() fills it.
void triangle_mesh::set_num_triangle_faces(int n) { faces_.assign(std::size_t(std::max(n, 0)) * 3, 0); }

void triangle_mesh::set_vertex_position(int index, float x, float y, float z) {
  // An index outside the current size is ignored, so setting vertices before set_num_vertices()
  // has no effect.
  if (index < 0 || index >= vertex_count()) return;
  float* p = &positions_[std::size_t(index) * 3];
  p[0] = x, p[1] = y, p[2] = z;
}

void triangle_mesh::set_vertex_velocity(int index, float x, float y, float z) {
  if (index < 0 || index >= vertex_count()) return;
  float* p = &velocities_[std::size_t(index) * 3];
  p[0] = x, p[1] = y, p[2] = z;
}

// Checks only the face index. The corners are stored as given, so faces may be filled before the
// vertices are sized.
void triangle_mesh::set_face(int index, int a, int b, int c) {
  if (index < 0 || index >= face_count()) return;
  int* f = &faces_[std::size_t(index) * 3];
  f[0] = a, f[1] = b, f[2] = c;
}

// ---- particle streams

channel_handle particle_stream_interface::append_channel(const char* name, int type, int arity) {
  // The default handle has offset -1, which set_channel_value() ignores, so a source may go on
  // using the handle of a refused channel.
  if ((type != data_type_float32 && type != data_type_int32) || arity < 1 || arity > 16 || !name) return {};
  channel c;
  c.name = name;
  c.type = type;
  c.arity = arity;
  // Channels are packed in the order they are declared, without padding: Position with arity 3 and
  // then Density with arity 1 get offsets 0 and 12 and a buffer of 16 bytes.
  c.offset = int(bufferSize_);
  channels_.push_back(c);
  bufferSize_ += std::size_t(arity) * 4;
  return channel_handle{c.offset, arity};
}

particle_stream particle_stream::create_from_particle_stream_interface(particle_stream_interface* source) {
  particle_stream s;
  s.source_ = source;
  return s;
}

// Only records the wish; ReadStream() does the cutting. The order of several modifiers is kept,
// which matters for the rounding of repeated fractions.
void add_fractional_particle_stream(particle_stream& stream, float fraction) {
  particle_stream::modifier m;
  m.kind = particle_stream::modifier::fraction;
  m.value = fraction;
  stream.modifiers().push_back(m);
}

void add_time_offset(particle_stream& stream, float offset) {
  particle_stream::modifier m;
  m.kind = particle_stream::modifier::time_offset;
  m.value = offset;
  stream.modifiers().push_back(m);
}

void add_particle_repopulation(particle_stream& stream, float radius, int subdivisions, int count, float falloff,
                               int seed, progress_logger_interface*, cancel_render_interface*) {
  particle_stream::modifier m;
  m.kind = particle_stream::modifier::repopulation;
  // The radius travels in the shared `value` field; the other numbers have fields of their own.
  m.value = radius;
  m.subdivisions = subdivisions;
  m.count = count;
  m.falloff = falloff;
  m.seed = seed;
  stream.modifiers().push_back(m);
}

// ---- krakatoa_renderer

krakatoa_renderer::krakatoa_renderer() : s_(std::make_unique<settings>()) {}

// The settings object must exist before the assignment, which writes through s_ instead of
// allocating.
krakatoa_renderer::krakatoa_renderer(const krakatoa_renderer& other) : s_(std::make_unique<settings>()) {
  *this = other;
}

krakatoa_renderer& krakatoa_renderer::operator=(const krakatoa_renderer& other) {
  // Without this test, self-assignment would clear the lights before cloning them.
  if (this == &other) return *this;
  *s_ = *other.s_;
  // Lights and the shader are cloned because each renderer owns its own. Meshes, stream sources
  // and callbacks are copied as pointers, so both renderers then refer to the same objects.
  lights_.clear();
  for (const light_entry& e : other.lights_) lights_.push_back({e.copy->clone(), e.tm});
  meshes_ = other.meshes_;
  streams_ = other.streams_;
  shader_ = other.shader_ ? other.shader_->clone() : nullptr;
  progress_ = other.progress_;
  cancel_ = other.cancel_;
  save_ = other.save_;
  log_ = other.log_;
  // The armed test failure goes along with the copy, as does the call log above.
  failArmed_ = other.failArmed_;
  failChunk_ = other.failChunk_;
  failMessage_ = other.failMessage_;
  return *this;
}

// Defined here and not in the header because unique_ptr needs the complete `settings` type to
// delete it.
krakatoa_renderer::~krakatoa_renderer() = default;

void krakatoa_renderer::log(std::string line) { log_.push_back(std::move(line)); }

// The call log and an armed test failure survive a reset; they have clear_call_log() and
// clear_test_failure().
void krakatoa_renderer::reset_renderer() {
  *s_ = settings();
  lights_.clear();
  meshes_.clear();
  streams_.clear();
  shader_.reset();
  progress_ = nullptr;
  cancel_ = nullptr;
  save_ = nullptr;
  log("reset_renderer()");
}

// Defines a setter that stores the value unchecked and logs it under its own name;
// use_emission(true) logs "use_emission(1)". The type must match the header's declaration, or the
// definition does not compile.
#define KSR_SETTER1(name, type, field)            \
  void krakatoa_renderer::name(type v) {          \
    s_->field = v;                                \
    log(std::string(#name "(") + Num(v) + ")");   \
  }

KSR_SETTER1(set_rendering_method, int, renderingMethod)
KSR_SETTER1(set_number_of_threads, int, threads)
KSR_SETTER1(use_absorption_color, bool, absorptionColor)
KSR_SETTER1(enable_depth_of_field, bool, depthOfField)
KSR_SETTER1(enable_motion_blur, bool, motionBlur)
KSR_SETTER1(enable_normal_render, bool, normalRender)
KSR_SETTER1(enable_velocity_render, bool, velocityRender)
KSR_SETTER1(enable_z_depth_render, bool, zDepthRender)
KSR_SETTER1(enable_occluded_rgba_render, bool, occludedRender)
KSR_SETTER1(enable_camera_blur, bool, cameraBlur)
KSR_SETTER1(set_pixel_aspect_ratio, float, pixelAspect)
KSR_SETTER1(set_matte_renderer_supersampling, int, matteSupersampling)
KSR_SETTER1(set_density_per_particle, float, density)
KSR_SETTER1(set_density_exponent, int, densityExponent)
KSR_SETTER1(set_lighting_density_per_particle, float, lightingDensity)
KSR_SETTER1(set_lighting_density_exponent, int, lightingExponent)
KSR_SETTER1(use_emission, bool, emission)
KSR_SETTER1(set_emission_strength, float, emissionStrength)
KSR_SETTER1(set_emission_strength_exponent, int, emissionExponent)
KSR_SETTER1(set_additive_mode, bool, additive)
KSR_SETTER1(set_voxel_size, float, voxelSize)
KSR_SETTER1(set_voxel_filter_radius, int, voxelFilterRadius)
KSR_SETTER1(set_camera_type, int, cameraType)
KSR_SETTER1(set_camera_perspective_fov, float, fov)
#undef KSR_SETTER1

void krakatoa_renderer::set_background_color(float r, float g, float b) {
  s_->background[0] = r, s_->background[1] = g, s_->background[2] = b;
  log("set_background_color(" + Args({r, g, b}) + ")");
}

// Any size is accepted here; render() is what refuses an unusable one by returning false.
void krakatoa_renderer::set_render_resolution(int width, int height) {
  s_->width = width, s_->height = height;
  log("set_render_resolution(" + Args({double(width), double(height)}) + ")");
}

// The offset is in pixels: it is added after projection, so it shifts the image by the same amount
// at every depth.
void krakatoa_renderer::set_screen_offset(float x, float y) {
  s_->offset[0] = x, s_->offset[1] = y;
  log("set_screen_offset(" + Args({x, y}) + ")");
}

void krakatoa_renderer::set_deep_matte_filename(const char* name) {
  // A null name is stored as an empty string, since building a std::string from null is undefined.
  s_->deepMatte = name ? name : "";
  log("set_deep_matte_filename(\"" + s_->deepMatte + "\")");
}

void krakatoa_renderer::set_draw_point_filter(int filter, int radius) {
  s_->drawPointFilter = filter, s_->drawPointRadius = radius;
  log("set_draw_point_filter(" + Args({double(filter), double(radius)}) + ")");
}

void krakatoa_renderer::set_attenuation_lookup_filter(int filter, int radius) {
  s_->attenuationFilter = filter, s_->attenuationRadius = radius;
  log("set_attenuation_lookup_filter(" + Args({double(filter), double(radius)}) + ")");
}

void krakatoa_renderer::set_camera_clipping(float nearDistance, float farDistance) {
  s_->nearClip = nearDistance, s_->farClip = farDistance;
  log("set_camera_clipping(" + Args({nearDistance, farDistance}) + ")");
}

// All keys are stored, but the log shows just the matrix from first(), the same one render() uses.
void krakatoa_renderer::set_camera_tm(const animated_transform& cameraToWorld) {
  s_->camera = cameraToWorld;
  std::string line = "set_camera_tm(";
  const std::array<float, 16> m = cameraToWorld.first();
  for (int i = 0; i < 16; ++i) line += (i ? ", " : "") + Num(m[std::size_t(i)]);
  log(line + ")");
}

void krakatoa_renderer::set_depth_of_field(float fStop, float focalLength, float focalDistance, float sampleRate) {
  s_->dof[0] = fStop, s_->dof[1] = focalLength, s_->dof[2] = focalDistance, s_->dof[3] = sampleRate;
  log("set_depth_of_field(" + Args({fStop, focalLength, focalDistance, sampleRate}) + ")");
}

void krakatoa_renderer::set_motion_blur(float begin, float end, int samples, bool jitter) {
  s_->blurBegin = begin, s_->blurEnd = end, s_->blurSamples = samples, s_->blurJitter = jitter;
  log("set_motion_blur(" + Args({begin, end, double(samples), double(jitter)}) + ")");
}

// Clones the shader, so the caller may destroy its own afterwards. Null removes the current one
// and logs "set_shader(none)".
void krakatoa_renderer::set_shader(const shader* s) {
  shader_ = s ? s->clone() : nullptr;
  log(std::string("set_shader(") + (s ? s->kind() : "none") + ")");
}

void krakatoa_renderer::add_light(const light* l, const animated_transform& tm) {
  // A null light is dropped without a log line.
  if (!l) return;
  lights_.push_back({l->clone(), tm});
  log(std::string("add_light(") + l->kind() + ", " + l->name + ")");
}

void krakatoa_renderer::remove_all_lights() {
  lights_.clear();
  log("remove_all_lights()");
}

// Keeps the pointer and not a copy. The logged counts are those at the time of this call, so fill
// the mesh before adding it.
void krakatoa_renderer::add_mesh(const triangle_mesh* mesh, const animated_transform& tm) {
  if (!mesh) return;
  meshes_.push_back({mesh, tm});
  log("add_mesh(" + Args({double(mesh->vertex_count()), double(mesh->face_count())}) + ")");
}

void krakatoa_renderer::add_particle_stream(particle_stream stream) {
  // Modifiers are logged here because the functions that add them know no renderer. Their lines
  // therefore come just before "add_particle_stream()", whenever they were really added.
  for (const particle_stream::modifier& m : stream.modifiers()) {
    switch (m.kind) {
      case particle_stream::modifier::fraction:
        log("add_fractional_particle_stream(" + Num(m.value) + ")");
        break;
      case particle_stream::modifier::time_offset:
        log("add_time_offset(" + Num(m.value) + ")");
        break;
      case particle_stream::modifier::repopulation:
        log("add_particle_repopulation(" +
            Args({m.value, double(m.subdivisions), double(m.count), m.falloff, double(m.seed)}) + ")");
        break;
    }
  }
  streams_.push_back(std::move(stream));
  log("add_particle_stream()");
}

// The three callbacks are kept as bare pointers, not owned, and must outlive the renders that use
// them. Null switches a callback off.
void krakatoa_renderer::set_progress_logger_update(progress_logger_interface* progress) {
  progress_ = progress;
  log("set_progress_logger_update()");
}

void krakatoa_renderer::set_cancel_render_callback(cancel_render_interface* cancel) {
  cancel_ = cancel;
  log("set_cancel_render_callback()");
}

void krakatoa_renderer::set_render_save_callback(render_save_interface* save) {
  save_ = save;
  log("set_render_save_callback()");
}

// Stays armed after it has fired, so each later render that reaches the same point throws again
// until clear_test_failure(). Neither call is logged.
void krakatoa_renderer::set_test_failure(std::int64_t chunk, const std::string& message) {
  failArmed_ = true;
  failChunk_ = chunk;
  failMessage_ = message;
}

void krakatoa_renderer::clear_test_failure() { failArmed_ = false; }

namespace {

// Reads a source through its channels, applying the stream's modifiers.
void ReadStream(const particle_stream& stream, std::vector<Particle>& out) {
  particle_stream_interface* src = stream.source();
  if (!src) return;
  // A negative count is read as an empty stream.
  const std::int64_t count = std::max<std::int64_t>(src->particle_count(), 0);
  std::int64_t keep = count;
  double offset = 0.0;
  for (const particle_stream::modifier& m : stream.modifiers()) {
    if (m.kind == particle_stream::modifier::fraction) {
      const double f = std::clamp(double(m.value), 0.0, 1.0);
      // Fractions compound and round down at each step: 10 particles with 0.55 and then 0.5 keep 5
      // and then 2.
      keep = std::int64_t(std::floor(double(keep) * f));
    } else if (m.kind == particle_stream::modifier::time_offset) {
      // Several offsets add up to one shift, applied after reading.
      offset += m.value;
    }
  }
  // An offset still at -1 after the search means the source has no usable channel of that name,
  // and the Particle default stays.
  struct Slot {
    const char* name;
    int arity;
    int offset = -1;
  };
  // The order is fixed: the take() calls below pick the slots by index.
  Slot slots[] = {{"Position", 3}, {"Velocity", 3}, {"Color", 3},  {"Normal", 3},
                  {"Emission", 3}, {"Absorption", 3}, {"Density", 1}};
  // Name, arity and type must all match, so a Color channel with four components is passed over.
  // Of two matching channels, the later one wins.
  for (const particle_stream_interface::channel& c : src->channels())
    for (Slot& s : slots)
      if (c.name == s.name && c.arity == s.arity && c.type == data_type_float32) s.offset = c.offset;
  // At least one byte, so that a source without channels still gets a real address to write to.
  std::vector<char> buffer(std::max<std::size_t>(src->buffer_size(), 1));
  auto take = [&](const Slot& s, float* into) {
    if (s.offset >= 0) std::memcpy(into, buffer.data() + s.offset, std::size_t(s.arity) * 4);
  };
  for (std::int64_t i = 0; i < keep; ++i) {
    // A declared channel that the source leaves unset for a particle thus reads as 0, neither the
    // previous particle's value nor the default in Particle.
    std::fill(buffer.begin(), buffer.end(), 0);
    // The source may end before its announced count; what was read so far is kept.
    if (!src->get_next_particle(buffer.data())) break;
    Particle p;
    take(slots[0], p.position);
    take(slots[1], p.velocity);
    take(slots[2], p.color);
    take(slots[3], p.normal);
    take(slots[4], p.emission);
    take(slots[5], p.absorption);
    take(slots[6], &p.density);
    // With position 1, velocity 2 and offset 0.5 the particle is placed at 2. Without a Velocity
    // channel nothing moves, as the default is 0.
    for (int k = 0; k < 3; ++k) p.position[k] = float(p.position[k] + offset * p.velocity[k]);
    out.push_back(p);
  }
  // Reached also when no particle was kept, so a non-null source is closed even if nothing was
  // read from it.
  src->close();
}

}  // namespace

bool krakatoa_renderer::render() {
  log("render()");
  const settings& s = *s_;
  std::vector<Particle> particles;
  // Runs before the size check below, so the streams are read, closed and used up even when the
  // render is then refused.
  for (const particle_stream& stream : streams_) ReadStream(stream, particles);
  // The streams refer to sources that their owners destroy after this call.
  streams_.clear();
  const int w = s.width, h = s.height;
  // The product is formed in 64 bits because two large ints could overflow. 16384 x 16384 is
  // exactly 2^28 and still passes.
  if (w < 1 || h < 1 || std::int64_t(w) * h > (std::int64_t(1) << 28)) return false;

  // The camera is given as camera-to-world; projecting needs the opposite direction.
  const std::array<double, 12> inv = InvertAffine(s.camera.first());
  // Keeps the half angle above 0 and below a right angle, where the tangent is positive and
  // finite.
  const double fov = std::clamp(double(s.fov), 1e-6, 3.14159);
  // Pixels per world unit at depth 1, with the field of view spanning the width. The defaults, 640
  // pixels and 0.785398 radians, give 640 / (2 x 0.41421), about 772.5.
  const double scale = w / (2.0 * std::tan(fov * 0.5));
  const double aspect = s.pixelAspect > 0.0f ? s.pixelAspect : 1.0;
  const double density = double(s.density) * std::pow(10.0, s.densityExponent);
  // Zero with emission off, which removes the emission term in project() without another branch.
  const double emission = s.emission ? double(s.emissionStrength) * std::pow(10.0, s.emissionExponent) : 0.0;

  // Returns false for a particle that lands in no pixel. It changes nothing but `out`, so the
  // workers can call it at the same time.
  auto project = [&](const Particle& p, std::int64_t index, Splat& out) {
    const double x = p.position[0], y = p.position[1], z = p.position[2];
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return false;
    const double cx = inv[0] * x + inv[1] * y + inv[2] * z + inv[3];
    const double cy = inv[4] * x + inv[5] * y + inv[6] * z + inv[7];
    const double cz = inv[8] * x + inv[9] * y + inv[10] * z + inv[11];
    // The camera looks along -z, so points in front of it have negative cz and positive depth.
    const double depth = -cz;
    // Written as a negation so that a NaN depth is rejected too. A depth equal to the near
    // distance is dropped, one equal to the far distance is kept.
    if (!(depth > s.nearClip) || depth > s.farClip) return false;
    // The orthographic camera uses the size that perspective has at depth 1, whatever the
    // particle's depth.
    const double k = s.cameraType == 1 ? scale : scale / depth;
    // With the default scale, cx = 0.5 at depth 2 gives k = 386.3 and px = 320 + 193.1 = 513.1,
    // which is column 513.
    const double px = w * 0.5 + cx * k + s.offset[0];
    const double py = h * 0.5 + cy * k * aspect + s.offset[1];
    // The upper bounds are exclusive, so the rounded-down column and row stay inside the image;
    // NaN fails the test as well.
    if (!(px >= 0.0 && px < w && py >= 0.0 && py < h)) return false;
    out.pixel = std::int32_t(std::int64_t(std::floor(py)) * w + std::int64_t(std::floor(px)));
    out.depth = float(depth);
    out.particle = index;
    const double d = p.density * density;
    for (int c = 0; c < 3; ++c) {
      // Density scales the colour but not the emission, so a particle of density 0 can still glow.
      out.color[c] = float(p.color[c] * d + p.emission[c] * emission);
      out.alpha[c] = float(d * (s.absorptionColor ? p.absorption[c] : 1.0f));
    }
    return true;
  };

  // Splats per chunk on any number of workers; the chunks are added in order below.
  const std::int64_t n = std::int64_t(particles.size());
  // Rounds up: 600 particles make (600 + 255) / 256 = 3 chunks, and none make 0.
  const std::int64_t chunks = (n + kChunkParticles - 1) / kChunkParticles;
  // One list per chunk, sized before the threads start. Each worker writes only to the lists of
  // chunks it has taken, so no lock is needed.
  std::vector<std::vector<Splat>> splats(static_cast<std::size_t>(chunks));
  {
    std::atomic<std::int64_t> next{0};
    auto work = [&] {
      // fetch_add hands each chunk number to exactly one worker; a number past the end stops that
      // worker.
      for (std::int64_t c; (c = next.fetch_add(1)) < chunks;) {
        std::vector<Splat>& out = splats[std::size_t(c)];
        // The last chunk may be short: with 600 particles it covers 512 to 599.
        const std::int64_t end = std::min(n, (c + 1) * kChunkParticles);
        for (std::int64_t i = c * kChunkParticles; i < end; ++i) {
          Splat sp;
          if (project(particles[std::size_t(i)], i, sp)) out.push_back(sp);
        }
      }
    };
    // No more threads than chunks. The inner max keeps the upper bound at 1 when there are no
    // particles, since clamp needs its bounds in order.
    const int threads = int(std::clamp<std::int64_t>(s.threads, 1, std::max<std::int64_t>(chunks, 1)));
    std::vector<std::thread> pool;
    // A thread the system refuses leaves its chunks to the threads there are (this one at least).
    for (int t = 1; t < threads; ++t) {
      try {
        pool.emplace_back(work);
      } catch (...) {
        break;
      }
    }
    // The calling thread is a worker too, which is why the pool starts counting at 1.
    work();
    // Must happen inside this block: the workers refer to `next`, and destroying a thread that was
    // not joined ends the program.
    for (std::thread& t : pool) t.join();
  }

  const std::size_t pixels = std::size_t(w) * std::size_t(h);
  // Six sums per pixel, three colours and then three alphas. Floating-point sums depend on their
  // order, so adding on one thread in chunk order gives the same image for any thread count.
  std::vector<double> sum(pixels * 6, 0.0);
  std::vector<float> nearest(pixels, std::numeric_limits<float>::infinity());
  // -1 marks a pixel no particle reached.
  std::vector<std::int64_t> nearestParticle(pixels, -1);
  if (progress_) progress_->set_title("Rendering particles");
  bool cancelled = false;
  for (std::int64_t c = 0; c < chunks; ++c) {
    // Thrown before the save callback runs, so a failure at a chunk delivers no images. With no
    // chunks, this test is never reached.
    if (failArmed_ && failChunk_ == c) throw std::runtime_error(failMessage_);
    // Asked before each chunk is added, the first included; cancelling there leaves images of
    // background only. Reading and projection are already complete by now.
    if (cancel_ && cancel_->is_cancelled()) {
      cancelled = true;
      log("render cancelled at chunk " + Num(double(c)));
      break;
    }
    for (const Splat& sp : splats[std::size_t(c)]) {
      double* px = &sum[std::size_t(sp.pixel) * 6];
      for (int k = 0; k < 3; ++k) px[k] += sp.color[k], px[3 + k] += sp.alpha[k];
      // Strictly nearer, so at equal depth the particle read first stays.
      if (sp.depth < nearest[std::size_t(sp.pixel)]) {
        nearest[std::size_t(sp.pixel)] = sp.depth;
        nearestParticle[std::size_t(sp.pixel)] = sp.particle;
      }
    }
    // With 3 chunks this reports 1/3, 2/3 and 1; without particles it is not called.
    if (progress_) progress_->set_progress(float(double(c + 1) / double(chunks)));
  }

  // The RGBA image is always present and first; the others follow in this fixed order, and
  // `images` uses the same indices.
  std::vector<output_type_t> kinds{OUTPUT_RGBA};
  if (s.zDepthRender) kinds.push_back(OUTPUT_Z);
  if (s.normalRender) kinds.push_back(OUTPUT_NORMAL);
  if (s.velocityRender) kinds.push_back(OUTPUT_VELOCITY);
  if (s.occludedRender) kinds.push_back(OUTPUT_RGBA_OCCLUDED);
  std::vector<std::vector<frame_buffer_pixel_data>> images(kinds.size(), std::vector<frame_buffer_pixel_data>(pixels));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::vector<frame_buffer_pixel_data>& img = images[i];
    for (std::size_t q = 0; q < pixels; ++q) {
      frame_buffer_pixel_data& o = img[q];
      if (kinds[i] == OUTPUT_RGBA || kinds[i] == OUTPUT_RGBA_OCCLUDED) {
        const double* px = &sum[q * 6];
        float a[3], col[3];
        for (int k = 0; k < 3; ++k) {
          // Alpha stops at 1 while colour may go beyond it. With colour 0.3, alpha 0.4 and
          // background 0.5 the pixel becomes 0.3 + 0.5 x 0.6 = 0.6; an alpha sum of 1.7 hides the
          // background.
          a[k] = float(std::min(px[3 + k], 1.0));
          col[k] = float(px[k] + s.background[k] * (1.0 - a[k]));
        }
        o = {col[0], col[1], col[2], a[0], a[1], a[2]};
        continue;
      }
      const std::int64_t p = nearestParticle[q];
      // Leaves the pixel at its zero defaults, alpha included; the background colour is not used
      // in these images.
      if (p < 0) continue;
      const Particle& src = particles[std::size_t(p)];
      const float* v = kinds[i] == OUTPUT_NORMAL ? src.normal : src.velocity;
      // Depth is the distance along the view axis, repeated in all three components. Alpha 1 tells
      // a reached pixel from an empty one.
      if (kinds[i] == OUTPUT_Z) o = {nearest[q], nearest[q], nearest[q], 1, 1, 1};
      else o = {v[0], v[1], v[2], 1, 1, 1};
    }
  }
  // Also runs after a cancel. The pointers lead into local vectors, so the callback has to copy
  // whatever it wants to keep.
  if (save_) {
    std::vector<const frame_buffer_pixel_data*> lists;
    for (const auto& img : images) lists.push_back(img.data());
    save_->save_render_data(w, h, int(kinds.size()), kinds.data(), lists.data());
  }
  if (failArmed_ && failChunk_ == -1) throw std::runtime_error(failMessage_);
  return !cancelled;
}

}  // namespace krakatoasr
