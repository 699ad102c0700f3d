/*
 * Translates the host's camera, meshes, lights and settings into calls on the Krakatoa renderer,
 * runs a frame, and serves its images pixel by pixel. ApplyGlobalSettings comes first, since it
 * resets the renderer and would discard what other setters had stored there; the stream modifiers
 * are kept in members until Render. Render wraps the particle groups in a stream, applies those
 * modifiers, and passes the image stores to a save callback, after which GetPixelComponent reads
 * them. World positions change sign on all three axes on the way in, so matrices and mesh vertices
 * must follow the same convention.
 */
#include "krakatoa/krakatoa_renderer.h"

#include <cmath>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "host/console.h"
#include "host/threads.h"
#include "krakatoa/krakatoa_particle_stream.h"

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// Writes the axes as rows with the offset last. Negating v1 and the offset fits vertices given as
// (x, -y, -z): x(-v1) + (-y)v2 + (-z)v3 - off is the negated world position. With unit axes and
// off (10, 0, 0), the point (1, 2, 3) is at (11, 2, 3) in the host and (-11, -2, -3) here.
// Changing a sign here without changing SetMatteMeshes would pull meshes out of place.
std::array<float, 16> ToKrakatoaMatrix(const Matrix& m) {
  return {float(-m.v1.x), float(-m.v1.y), float(-m.v1.z), 0.0f,  //
          float(m.v2.x),  float(m.v2.y),  float(m.v2.z),  0.0f,  //
          float(m.v3.x),  float(m.v3.y),  float(m.v3.z),  0.0f,  //
          float(-m.off.x), float(-m.off.y), float(-m.off.z), 1.0f};
}

krakatoasr::animated_transform ToKrakatoaTransform(const Matrix& m) {
  return krakatoasr::animated_transform(ToKrakatoaMatrix(m).data());
}

// Adds one timed key to a transform; two keys with different matrices describe a movement.
void AddTransformKey(krakatoasr::animated_transform& tm, const Matrix& m, float time) {
  tm.add_transform(ToKrakatoaMatrix(m).data(), time);
}

// Copying goes through the assignment below, so a new member has to be added in that one list or
// copies will silently lack it.
Krakatoa_Renderer::Krakatoa_Renderer(const Krakatoa_Renderer& other) { *this = other; }

Krakatoa_Renderer& Krakatoa_Renderer::operator=(const Krakatoa_Renderer& other) {
  if (this == &other) return *this;
  repopulationRadius_ = other.repopulationRadius_;
  repopulationSubdivisions_ = other.repopulationSubdivisions_;
  repopulationCount_ = other.repopulationCount_;
  repopulationFalloff_ = other.repopulationFalloff_;
  repopulationSeed_ = other.repopulationSeed_;
  timeOffset_ = other.timeOffset_;
  fraction_ = other.fraction_;
  fractionFirst_ = other.fractionFirst_;
  renderer_ = other.renderer_;
  meshes_ = other.meshes_;
  color_ = other.color_;
  zDepth_ = other.zDepth_;
  velocity_ = other.velocity_;
  normal_ = other.normal_;
  occluded_ = other.occluded_;
  return *this;
}

Krakatoa_Renderer::~Krakatoa_Renderer() { renderer_.reset_renderer(); }

void Krakatoa_Renderer::ApplyGlobalSettings(ULONG bits, bool method) {
  // The renderer is reset before the meshes are cleared, because it holds pointers into them.
  renderer_.reset_renderer();
  meshes_.clear();
  renderer_.set_rendering_method(method ? 1 : 0);
  renderer_.set_number_of_threads(int(GeGetCPUCount()));
  renderer_.use_absorption_color(true);
  // SetCamera sets this switch again, so whichever of the two runs last decides about depth of
  // field.
  renderer_.enable_depth_of_field((bits & kOptionDepthOfField) != 0);
  renderer_.enable_motion_blur((bits & kOptionMotionBlur) != 0);
  renderer_.enable_normal_render((bits & kOptionNormal) != 0);
  renderer_.enable_velocity_render((bits & kOptionVelocity) != 0);
  renderer_.enable_z_depth_render((bits & kOptionZDepth) != 0);
  renderer_.enable_occluded_rgba_render((bits & kOptionOccluded) != 0);
  renderer_.enable_camera_blur((bits & kOptionCameraBlur) != 0);
}

void Krakatoa_Renderer::SetRenderFrame(double width, double height, double pixelAspect, double offsetX,
                                       double offsetY) {
  // The casts drop fractions: a width of 639.9 becomes 639.
  renderer_.set_render_resolution(int(width), int(height));
  renderer_.set_pixel_aspect_ratio(float(pixelAspect));
  renderer_.set_screen_offset(float(offsetX), float(offsetY));
}

void Krakatoa_Renderer::SetBackgroundColor(const Vector& c) {
  renderer_.set_background_color(float(c.x), float(c.y), float(c.z));
}

void Krakatoa_Renderer::SetMatteSettings(LONG supersampling, const String& fileName) {
  renderer_.set_matte_renderer_supersampling(int(supersampling));
  // The pointer comes from a temporary string and is valid only until this call returns.
  renderer_.set_deep_matte_filename(fileName.Std().c_str());
}

// The exponents are cut to whole numbers towards zero, so -1.5 becomes -1. An emission strength of
// 0 or less also switches emission off.
void Krakatoa_Renderer::SetDensitySettings(double density, double densityExponent, double emission,
                                           double emissionExponent, double lighting, double lightingExponent) {
  renderer_.set_density_per_particle(float(density));
  renderer_.set_density_exponent(int(densityExponent));
  renderer_.set_lighting_density_per_particle(float(lighting));
  renderer_.set_lighting_density_exponent(int(lightingExponent));
  renderer_.use_emission(emission > 0.0);
  renderer_.set_emission_strength(float(emission));
  renderer_.set_emission_strength_exponent(int(emissionExponent));
}

void Krakatoa_Renderer::SetDrawPointSettings(LONG filter, LONG radius, bool additive) {
  renderer_.set_draw_point_filter(int(filter), int(radius));
  renderer_.set_additive_mode(additive);
}

void Krakatoa_Renderer::SetAttenuationFilter(LONG filter, LONG radius) {
  renderer_.set_attenuation_lookup_filter(int(filter), int(radius));
}

void Krakatoa_Renderer::SetVoxelSettings(double voxelSize, LONG filterRadius) {
  renderer_.set_voxel_size(float(voxelSize));
  renderer_.set_voxel_filter_radius(int(filterRadius));
}

void Krakatoa_Renderer::SetIsotropicShader() {
  krakatoasr::shader_isotropic s;
  renderer_.set_shader(&s);
}

// Both phase functions take the same two settings; the flag merely picks the formula that uses
// them.
void Krakatoa_Renderer::SetPhaseShader(bool henyeyGreenstein, double eccentricity, bool eccentricityFromChannel) {
  if (henyeyGreenstein) {
    krakatoasr::shader_henyey_greenstein s;
    s.set_phase_eccentricity(float(eccentricity));
    s.use_phase_eccentricity_channel(eccentricityFromChannel);
    renderer_.set_shader(&s);
  } else {
    krakatoasr::shader_schlick s;
    s.set_phase_eccentricity(float(eccentricity));
    s.use_phase_eccentricity_channel(eccentricityFromChannel);
    renderer_.set_shader(&s);
  }
}

void Krakatoa_Renderer::SetPhongShader(double specularPower, double specularLevel) {
  krakatoasr::shader_phong s;
  s.set_specular_level(float(specularLevel));
  s.set_specular_power(float(specularPower));
  // With both channels off, the two numbers above apply instead of values carried by the
  // particles.
  s.use_specular_level_channel(false);
  s.use_specular_power_channel(false);
  renderer_.set_shader(&s);
}

void Krakatoa_Renderer::SetCamera(const RayCamera& camera, bool depthOfField, double shutterAngle,
                                  LONG motionSamples, bool jitter, double dofSampleRate, double lensAperture,
                                  double shutterTime) {
  const double f = camera.focus, w = camera.aperture;
  // Projection 2 selects camera type 1; any other value falls back to type 0.
  renderer_.set_camera_type(camera.projection == 2 ? 1 : 0);
  // A film width and focal length of 0 would give no angle at all.
  double fov = 2.0 * std::atan(w / (2.0 * f));
  // 0/0 gives NaN, which is replaced by 0. A focus of 0 with a positive width still passes: the
  // quotient is infinite and the angle comes out as pi. An ordinary case: width 36 and focus 36
  // give 2 atan(0.5), about 0.927 radians or 53 degrees.
  if (!std::isfinite(fov)) fov = 0.0;
  renderer_.set_camera_perspective_fov(float(fov));
  renderer_.set_camera_clipping(float(camera.nearClip), float(camera.farClip));
  renderer_.set_camera_tm(ToKrakatoaTransform(camera.m));
  renderer_.enable_depth_of_field(depthOfField);
  double fStop = f / lensAperture;
  // The comparison is negated on purpose: any comparison with NaN is false, so `fStop < 0.01`
  // would let NaN through. Negative values are raised to 0.01 as well.
  if (!(fStop >= 0.01)) fStop = 0.01;  // NaN too
  renderer_.set_depth_of_field(float(fStop), float(w), float(camera.focusDistance), float(dofSampleRate));
  renderer_.set_motion_blur(0.0f, float(shutterAngle * shutterTime), int(motionSamples), jitter);
}

void Krakatoa_Renderer::SetMatteMeshes(const std::vector<const RayObject*>& objects, double shutterTime) {
  // The renderer holds pointers into the slots: resized once, before any is handed over.
  meshes_.clear();
  // Slot k belongs to object k. A skipped object leaves its slot empty and is not added to the
  // renderer.
  meshes_.resize(objects.size());
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const RayObject* o = objects[k];
    if (!o || o->pcnt <= 0 || o->vcnt <= 0 || !o->padr || !o->vadr) continue;
    krakatoasr::triangle_mesh& mesh = meshes_[k];
    LONG triangles = o->vcnt;
    // A polygon whose c equals d is a triangle, any other a quad that takes two faces. One
    // triangle and one quad give 2 + 1 = 3. The count must match the loop below, which fills that
    // many faces.
    for (LONG i = 0; i < o->vcnt; ++i) triangles += o->vadr[i].c != o->vadr[i].d ? 1 : 0;
    mesh.set_num_vertices(int(o->pcnt));
    mesh.set_num_triangle_faces(int(triangles));
    int face = 0;
    for (LONG i = 0; i < o->vcnt; ++i) {
      const CPolygon& p = o->vadr[i];
      mesh.set_face(face++, int(p.a), int(p.b), int(p.c));
      // Splits the quad along its a-c diagonal, keeping the winding of the first half.
      if (p.c != p.d) mesh.set_face(face++, int(p.a), int(p.c), int(p.d));
    }
    for (LONG v = 0; v < o->pcnt; ++v) {
      const Vector q = o->m2 * o->padr[v];
      // Flips y and z to go with the signs in ToKrakatoaMatrix; m2 is applied to the point before
      // the flip.
      mesh.set_vertex_position(int(v), float(q.x), float(-q.y), float(-q.z));
      // Vertices get no velocity of their own; movement comes from the two transform keys below.
      mesh.set_vertex_velocity(int(v), 0.0f, 0.0f, 0.0f);
    }
    // The camera visibility counts only if the object has a link with a compositing tag; without
    // one the mesh is visible. The shadow visibility below is used in either case.
    mesh.set_visible_to_camera(o->link && o->link->GetTag(kCompositingTag) ? o->cameraVisibility > 0 : true);
    mesh.set_visible_to_lights(o->shadowVisibility > 0);
    mesh.set_shutter_time(float(shutterTime));
    krakatoasr::animated_transform tm;
    // If m3 is the identity, both keys hold m1 and the mesh stands still.
    AddTransformKey(tm, o->m1 * Invert(o->m3), float(-shutterTime));
    AddTransformKey(tm, o->m1, 0.0f);
    renderer_.add_mesh(&mesh, tm);
  }
}

// Adds to the lights already in the renderer and removes none, so a repeated call without a reset
// adds them again. Null entries are passed over.
void Krakatoa_Renderer::SetLights(const std::vector<const RayLight*>& lights) {
  for (std::size_t i = 0; i < lights.size(); ++i) {
    const RayLight* l = lights[i];
    if (!l) continue;
    std::unique_ptr<krakatoasr::light> light;
    if (l->type == 1 || l->type == 2) {
      auto spot = std::make_unique<krakatoasr::spot_light>();
      spot->set_light_shape(l->type == 1 ? 1 : 0);
      spot->set_light_aspect(float(l->aspect));
      spot->set_cone_angle(float(l->innerAngle), float(l->outerAngle));
      light = std::move(spot);
    } else if (l->type == 5 || l->type == 6) {
      auto direct = std::make_unique<krakatoasr::direct_light>();
      direct->set_light_shape(l->areaShape != 1 ? 1 : 0);
      direct->set_light_aspect(float(l->aspect));
      direct->set_rect_radius(float(l->areaSizeX), float(l->areaSizeY));
      light = std::move(direct);
    } else {
      // Light types without a branch of their own become point lights, so an unknown type still
      // gives light.
      light = std::make_unique<krakatoasr::point_light>();
    }
    light->set_flux(float(l->color.x * kFluxScale), float(l->color.y * kFluxScale), float(l->color.z * kFluxScale));
    // The number is the position in the list, null entries included: if entry 0 is null, the first
    // light added is "light.1".
    light->set_name(("light." + std::to_string(i)).c_str());
    light->set_decay_exponent(int(l->decay));
    light->use_near_attenuation(l->nearMode == 1);
    light->use_far_attenuation(l->farMode == 1);
    // The range is passed on for any mode but 0, while the switch above is on for mode 1 alone;
    // mode 2 sets a range and leaves the switch off.
    if (l->nearMode != 0) light->set_near_attenuation(float(l->nearStart), float(l->nearEnd));
    if (l->farMode != 0) light->set_far_attenuation(float(l->farStart), float(l->farEnd));
    light->enable_shadow_map(l->shadowType != 0);
    light->set_shadow_density(float(l->shadowDensity));
    light->set_shadow_map_width(int(l->shadowMapWidth));
    renderer_.add_light(light.get(), ToKrakatoaTransform(l->m));
  }
}

// Stores the values for Render, which leaves a step out when its value has no effect: a radius or
// time offset of 0 or less, or a fraction of 1 or more.
void Krakatoa_Renderer::SetStreamModifiers(double radius, LONG subdivisions, LONG count, double falloff, LONG seed,
                                           double timeOffset, double fraction, bool fractionFirst) {
  repopulationRadius_ = float(radius);
  repopulationSubdivisions_ = subdivisions;
  repopulationCount_ = count;
  repopulationFalloff_ = float(falloff);
  repopulationSeed_ = seed;
  timeOffset_ = float(timeOffset);
  fraction_ = float(fraction);
  fractionFirst_ = fractionFirst;
}

void Krakatoa_Renderer::ClearStores() {
  for (KrakatoaImageStore* s : {&color_, &zDepth_, &velocity_, &normal_, &occluded_}) s->Clear();
}

bool Krakatoa_Renderer::Render(const std::vector<ParticleGroup*>& groups, const std::vector<LONG>& types,
                               const KrakatoaChannelSettings& settings, VolumeData* renderData) {
  // A frame's images never mix with those of an earlier, cancelled or failed, frame.
  ClearStores();
  Krakatoa_Tolum_ParticleStream adapter(groups, types, settings);
  krakatoasr::particle_stream stream = krakatoasr::particle_stream::create_from_particle_stream_interface(&adapter);
  Krakatoa_C4D_Progess progress(renderData);
  Krakatoa_C4D_Cancel cancel(renderData);
  // Thinning before or after repopulation gives different clouds. With 1000 particles and a
  // fraction of 0.1, thinning first repopulates around about 100 of them; thinning last
  // repopulates around 1000 and then keeps about a tenth of the result.
  if (fractionFirst_ && fraction_ < 1.0f) krakatoasr::add_fractional_particle_stream(stream, fraction_);
  if (timeOffset_ > 0.0f) krakatoasr::add_time_offset(stream, timeOffset_);
  if (repopulationRadius_ > 0.0f)
    krakatoasr::add_particle_repopulation(stream, repopulationRadius_, int(repopulationSubdivisions_),
                                          int(repopulationCount_), repopulationFalloff_, int(repopulationSeed_),
                                          &progress, &cancel);
  if (!fractionFirst_ && fraction_ < 1.0f) krakatoasr::add_fractional_particle_stream(stream, fraction_);
  renderer_.add_particle_stream(stream);
  renderer_.set_progress_logger_update(&progress);
  renderer_.set_cancel_render_callback(&cancel);
  Krakatoa_C4D_SaveHook save(&color_, &zDepth_, &velocity_, &normal_, &occluded_);
  renderer_.set_render_save_callback(&save);
  // The callbacks die with this call: the renderer must not keep them, whatever happens.
  struct Detach {
    krakatoasr::krakatoa_renderer& r;
    Krakatoa_C4D_Progess& progress;
    Krakatoa_C4D_Cancel& cancel;
    ~Detach() {
      progress.Drop();
      cancel.Drop();
      r.set_progress_logger_update(nullptr);
      r.set_cancel_render_callback(nullptr);
      r.set_render_save_callback(nullptr);
    }
  } detach{renderer_, progress, cancel};
  try {
    renderer_.render();
  } catch (const std::bad_alloc&) {
    GePrint(String("Particle render: memory ran out; the picture is not whole"));
    return false;
  } catch (const std::exception& e) {
    GePrint(String(e.what()));
  }
  return true;
}

void Krakatoa_Renderer::Reset() {
  renderer_.remove_all_lights();
  ClearStores();
  renderer_.reset_renderer();
}

// Returns a reference to the member itself, so a later ClearStores or Render changes what the
// caller sees. An unknown kind yields the colour store.
const KrakatoaImageStore& Krakatoa_Renderer::GetStore(LONG kind) const {
  switch (kind) {
    case kKrakatoaZDepth: return zDepth_;
    case kKrakatoaNormal: return normal_;
    case kKrakatoaVelocity: return velocity_;
    case kKrakatoaOccludedColor: return occluded_;
    default: return color_;
  }
}

float Krakatoa_Renderer::GetPixelComponent(LONG kind, std::uint32_t index, LONG component) const {
  const KrakatoaPixel* p = GetStore(kind).Find(index);
  // A pixel that the store does not hold reads as 0, as does an unknown component.
  if (!p) return 0.0f;
  switch (component) {
    case 0: return p->r;
    case 1: return p->g;
    case 2: return p->b;
    // Component 3 is the mean of the three alphas: 0.2, 0.4 and 0.6 sum to 1.2 and give 0.4.
    // Components 4 to 6 return them one by one.
    case 3: return (p->ra + p->ga + p->ba) * 0.33333334f;
    case 4: return p->ra;
    case 5: return p->ga;
    case 6: return p->ba;
    default: return 0.0f;
  }
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
