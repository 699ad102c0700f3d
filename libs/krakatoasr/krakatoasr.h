// @brief Our stand-in for the outside particle renderer: the interface the bridge calls, a log of
// every call, and a renderer that splats each particle into the one pixel it projects to.
//
//   krakatoasr::krakatoa_renderer r;
//   r.set_render_resolution(64, 64);
//   r.set_camera_tm(krakatoasr::animated_transform(cameraToWorld));   // looks along -z, y up
//   r.add_particle_stream(krakatoasr::particle_stream::create_from_particle_stream_interface(&source));
//   r.set_render_save_callback(&saver);        // images arrive here, row 0 at the bottom
//   r.render();
//   r.call_log();                              // "set_render_resolution(64, 64)", ...
//
// Per particle: colour += Color x D + Emission, alpha += D x Absorption, where D = Density x
// density per particle x 10^exponent (Emission likewise scaled, only with emission on). Pixels
// without particles hold the background with alpha 0. Lighting, shadows, mattes, depth of field,
// motion blur and repopulation are taken and logged, not rendered.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace krakatoasr {

// Channel data types; the bridge declares every channel as 32-bit floats.
enum data_type_t : int { data_type_int32 = 4, data_type_float32 = 10 };

// Image kinds of the save callback.
enum output_type_t : int {
  OUTPUT_RGBA = 0,
  OUTPUT_Z = 1,
  OUTPUT_NORMAL = 2,
  OUTPUT_VELOCITY = 3,
  OUTPUT_RGBA_OCCLUDED = 4,
};

// One pixel of a delivered image: colour, then the alpha of each colour component.
struct frame_buffer_pixel_data {
  float r = 0.0f, g = 0.0f, b = 0.0f;
  float r_alpha = 0.0f, g_alpha = 0.0f, b_alpha = 0.0f;
};

// 4 x 4, column-major, translation in elements 12 to 14, keyed by time.
class animated_transform {
 public:
  animated_transform() = default;
  explicit animated_transform(const float elements[16]);
  void add_transform(const float elements[16], float time);

  struct key {
    float time = 0.0f;
    std::array<float, 16> m{};
  };
  const std::vector<key>& keys() const { return keys_; }
  // The key at the smallest time; the identity without keys.
  std::array<float, 16> first() const;

 private:
  std::vector<key> keys_;
};

class triangle_mesh {
 public:
  void set_num_vertices(int n);
  void set_num_triangle_faces(int n);
  void set_vertex_position(int index, float x, float y, float z);
  void set_vertex_velocity(int index, float x, float y, float z);
  void set_face(int index, int a, int b, int c);
  void set_visible_to_camera(bool on) { visibleToCamera_ = on; }
  void set_visible_to_lights(bool on) { visibleToLights_ = on; }
  void set_shutter_time(float t) { shutterTime_ = t; }

  int vertex_count() const { return int(positions_.size() / 3); }
  int face_count() const { return int(faces_.size() / 3); }
  const std::vector<float>& positions() const { return positions_; }
  const std::vector<float>& velocities() const { return velocities_; }
  const std::vector<int>& faces() const { return faces_; }
  bool visible_to_camera() const { return visibleToCamera_; }
  bool visible_to_lights() const { return visibleToLights_; }
  float shutter_time() const { return shutterTime_; }

 private:
  std::vector<float> positions_, velocities_;
  std::vector<int> faces_;
  bool visibleToCamera_ = true, visibleToLights_ = true;
  float shutterTime_ = 0.0f;
};

// Lights: the renderer keeps a copy of each added one.
class light {
 public:
  virtual ~light() = default;
  virtual std::unique_ptr<light> clone() const = 0;
  // "point", "spot" or "direct".
  virtual const char* kind() const = 0;

  void set_flux(float r, float g, float b) { flux = {r, g, b}; }
  void set_name(const char* n) { name = n ? n : ""; }
  void set_decay_exponent(int e) { decayExponent = e; }
  void use_near_attenuation(bool on) { nearAttenuation = on; }
  void use_far_attenuation(bool on) { farAttenuation = on; }
  void set_near_attenuation(float start, float end) { nearRange = {start, end}; }
  void set_far_attenuation(float start, float end) { farRange = {start, end}; }
  void enable_shadow_map(bool on) { shadowMap = on; }
  void set_shadow_density(float d) { shadowDensity = d; }
  void set_shadow_map_width(int w) { shadowMapWidth = w; }

  std::array<float, 3> flux{};
  std::string name;
  int decayExponent = 0;
  bool nearAttenuation = false, farAttenuation = false;
  std::array<float, 2> nearRange{}, farRange{};
  bool shadowMap = false;
  float shadowDensity = 1.0f;
  int shadowMapWidth = 512;
  // Spot and direct lights.
  int shape = 0;
  float aspect = 1.0f;
  std::array<float, 2> coneAngles{};
  std::array<float, 2> rectRadius{};
};

class point_light : public light {
 public:
  std::unique_ptr<light> clone() const override { return std::make_unique<point_light>(*this); }
  const char* kind() const override { return "point"; }
};

class spot_light : public light {
 public:
  std::unique_ptr<light> clone() const override { return std::make_unique<spot_light>(*this); }
  const char* kind() const override { return "spot"; }
  void set_light_shape(int s) { shape = s; }
  void set_light_aspect(float a) { aspect = a; }
  void set_cone_angle(float inner, float outer) { coneAngles = {inner, outer}; }
};

class direct_light : public light {
 public:
  std::unique_ptr<light> clone() const override { return std::make_unique<direct_light>(*this); }
  const char* kind() const override { return "direct"; }
  void set_light_shape(int s) { shape = s; }
  void set_light_aspect(float a) { aspect = a; }
  void set_rect_radius(float x, float y) { rectRadius = {x, y}; }
};

// Shaders: the renderer keeps a copy of the one set last.
class shader {
 public:
  virtual ~shader() = default;
  virtual std::unique_ptr<shader> clone() const = 0;
  // "isotropic", "henyey_greenstein", "schlick" or "phong".
  virtual const char* kind() const = 0;

  float eccentricity = 0.0f;
  bool eccentricityChannel = false;
  float specularLevel = 0.0f, specularPower = 0.0f;
  bool specularLevelChannel = false, specularPowerChannel = false;
};

class shader_isotropic : public shader {
 public:
  std::unique_ptr<shader> clone() const override { return std::make_unique<shader_isotropic>(*this); }
  const char* kind() const override { return "isotropic"; }
};

class shader_henyey_greenstein : public shader {
 public:
  std::unique_ptr<shader> clone() const override { return std::make_unique<shader_henyey_greenstein>(*this); }
  const char* kind() const override { return "henyey_greenstein"; }
  void set_phase_eccentricity(float e) { eccentricity = e; }
  void use_phase_eccentricity_channel(bool on) { eccentricityChannel = on; }
};

class shader_schlick : public shader {
 public:
  std::unique_ptr<shader> clone() const override { return std::make_unique<shader_schlick>(*this); }
  const char* kind() const override { return "schlick"; }
  void set_phase_eccentricity(float e) { eccentricity = e; }
  void use_phase_eccentricity_channel(bool on) { eccentricityChannel = on; }
};

class shader_phong : public shader {
 public:
  std::unique_ptr<shader> clone() const override { return std::make_unique<shader_phong>(*this); }
  const char* kind() const override { return "phong"; }
  void set_specular_level(float v) { specularLevel = v; }
  void set_specular_power(float v) { specularPower = v; }
  void use_specular_level_channel(bool on) { specularLevelChannel = on; }
  void use_specular_power_channel(bool on) { specularPowerChannel = on; }
};

// A channel of a particle's record: its byte offset in the particle buffer.
struct channel_handle {
  int offset = -1;
  int arity = 0;
  bool valid() const { return offset >= 0; }
};

// What a particle source derives from: it declares its channels, then the renderer asks for the
// count and reads the particles one by one into a buffer of `buffer_size()` bytes, zeroed before
// every particle.
class particle_stream_interface {
 public:
  struct channel {
    std::string name;
    int type = data_type_float32;
    int arity = 0;
    int offset = 0;
  };

  virtual ~particle_stream_interface() = default;
  virtual std::int64_t particle_count() const = 0;
  // Fills the buffer; false at the end.
  virtual bool get_next_particle(void* particleData) = 0;
  virtual void close() = 0;

  // A channel of 4-byte elements; an invalid handle for another type or an arity outside 1 to 16.
  channel_handle append_channel(const char* name, int type, int arity);
  // Copies arity x 4 bytes from `values` into the channel's place in the buffer. Called for every
  // channel of every particle: inline, with the common arities as fixed-size copies.
  void set_channel_value(const channel_handle& handle, void* particleData, const void* values) const {
    if (!handle.valid() || !particleData || !values) return;
    char* to = static_cast<char*>(particleData) + handle.offset;
    if (handle.arity == 3) std::memcpy(to, values, 12);
    else if (handle.arity == 1) std::memcpy(to, values, 4);
    else std::memcpy(to, values, std::size_t(handle.arity) * 4);
  }

  const std::vector<channel>& channels() const { return channels_; }
  std::size_t buffer_size() const { return bufferSize_; }

 private:
  std::vector<channel> channels_;
  std::size_t bufferSize_ = 0;
};

class progress_logger_interface {
 public:
  virtual ~progress_logger_interface() = default;
  virtual void set_title(const char* title) = 0;
  virtual void set_progress(float fraction) = 0;
};

class cancel_render_interface {
 public:
  virtual ~cancel_render_interface() = default;
  // True stops the render at the next chunk.
  virtual bool is_cancelled() = 0;
};

class render_save_interface {
 public:
  virtual ~render_save_interface() = default;
  // `images[i]` holds width x height pixels of kind `kinds[i]`, row 0 (the bottom) first.
  virtual void save_render_data(int width, int height, int imageCount, const output_type_t* kinds,
                                const frame_buffer_pixel_data* const* images) = 0;
};

// A source and the modifiers applied to it, in order. It refers to the source without owning it:
// the source must live until the render that reads it has returned.
class particle_stream {
 public:
  struct modifier {
    enum kind_t { fraction, time_offset, repopulation } kind = fraction;
    float value = 0.0f;
    // Repopulation only.
    int subdivisions = 0, count = 0, seed = 0;
    float falloff = 0.0f;
  };

  static particle_stream create_from_particle_stream_interface(particle_stream_interface* source);

  particle_stream_interface* source() const { return source_; }
  const std::vector<modifier>& modifiers() const { return modifiers_; }
  std::vector<modifier>& modifiers() { return modifiers_; }

 private:
  particle_stream_interface* source_ = nullptr;
  std::vector<modifier> modifiers_;
};

// Keeps the first floor(n x fraction) particles.
void add_fractional_particle_stream(particle_stream& stream, float fraction);
// Moves each particle along its velocity by the offset (seconds).
void add_time_offset(particle_stream& stream, float offset);
// Logged and kept in the stream; the stand-in adds no particles.
void add_particle_repopulation(particle_stream& stream, float radius, int subdivisions, int count, float falloff,
                               int seed, progress_logger_interface* progress, cancel_render_interface* cancel);

class krakatoa_renderer {
 public:
  // Particles per chunk: progress and cancel are asked after each, and the chunks' splats are
  // added in chunk order whatever the thread count.
  static constexpr std::int64_t kChunkParticles = 256;

  krakatoa_renderer();
  krakatoa_renderer(const krakatoa_renderer& other);
  krakatoa_renderer& operator=(const krakatoa_renderer& other);
  ~krakatoa_renderer();

  // Every setting back to its default; lights, meshes, streams, shader and callbacks dropped.
  void reset_renderer();

  void set_rendering_method(int method);
  void set_number_of_threads(int n);
  void use_absorption_color(bool on);
  void enable_depth_of_field(bool on);
  void enable_motion_blur(bool on);
  void enable_normal_render(bool on);
  void enable_velocity_render(bool on);
  void enable_z_depth_render(bool on);
  void enable_occluded_rgba_render(bool on);
  void enable_camera_blur(bool on);
  void set_background_color(float r, float g, float b);
  void set_render_resolution(int width, int height);
  void set_pixel_aspect_ratio(float aspect);
  void set_screen_offset(float x, float y);
  void set_matte_renderer_supersampling(int n);
  void set_deep_matte_filename(const char* name);
  void set_density_per_particle(float d);
  void set_density_exponent(int e);
  void set_lighting_density_per_particle(float d);
  void set_lighting_density_exponent(int e);
  void use_emission(bool on);
  void set_emission_strength(float s);
  void set_emission_strength_exponent(int e);
  void set_draw_point_filter(int filter, int radius);
  void set_attenuation_lookup_filter(int filter, int radius);
  void set_additive_mode(bool on);
  void set_voxel_size(float size);
  void set_voxel_filter_radius(int radius);
  void set_camera_type(int type);  // 0 perspective, 1 orthographic
  void set_camera_perspective_fov(float radians);
  void set_camera_clipping(float nearDistance, float farDistance);
  void set_camera_tm(const animated_transform& cameraToWorld);
  void set_depth_of_field(float fStop, float focalLength, float focalDistance, float sampleRate);
  void set_motion_blur(float begin, float end, int samples, bool jitter);

  void set_shader(const shader* s);
  void add_light(const light* l, const animated_transform& tm);
  void remove_all_lights();
  // The mesh must live until the next reset.
  void add_mesh(const triangle_mesh* mesh, const animated_transform& tm);
  void add_particle_stream(particle_stream stream);

  void set_progress_logger_update(progress_logger_interface* progress);
  void set_cancel_render_callback(cancel_render_interface* cancel);
  void set_render_save_callback(render_save_interface* save);

  // Reads every stream, splats, delivers the images; the streams are used up. False when
  // cancelled (the images of the chunks done so far are still delivered) or when nothing could
  // be rendered. Throws std::runtime_error at the chunk set by `set_test_failure`.
  bool render();

  // Tests: render() throws `message` before chunk `chunk` (-1: after delivering the images).
  void set_test_failure(std::int64_t chunk, const std::string& message);
  void clear_test_failure();

  const std::vector<std::string>& call_log() const { return log_; }
  void clear_call_log() { log_.clear(); }

  struct light_entry {
    std::unique_ptr<light> copy;
    animated_transform tm;
  };
  struct mesh_entry {
    const triangle_mesh* mesh = nullptr;
    animated_transform tm;
  };
  const std::vector<light_entry>& lights() const { return lights_; }
  const std::vector<mesh_entry>& meshes() const { return meshes_; }
  const shader* current_shader() const { return shader_.get(); }

 private:
  struct settings;
  void log(std::string line);

  std::unique_ptr<settings> s_;
  std::vector<light_entry> lights_;
  std::vector<mesh_entry> meshes_;
  std::vector<particle_stream> streams_;
  std::unique_ptr<shader> shader_;
  progress_logger_interface* progress_ = nullptr;
  cancel_render_interface* cancel_ = nullptr;
  render_save_interface* save_ = nullptr;
  std::vector<std::string> log_;
  bool failArmed_ = false;
  std::int64_t failChunk_ = 0;
  std::string failMessage_;
};

}  // namespace krakatoasr
