// Phase functions of the volume renderer: how much light a medium scatters from the light's
// direction towards the viewer, by the cosine c of the angle between them. Types 0 to 8:
//
//   PhaseFunction* phase = nullptr;
//   if (!CreatePhaseFunction(&phase, 7, 0.7f)) return false;   // double Henyey-Greenstein
//   double w = phase->Evaluate(c, false, g, g2);
//   gDelete(phase);
#pragma once

#include <cstdint>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

// 1 / (4 pi) and the Rayleigh constant 3 / (16 pi).
extern const double kPhaseNormalisation;
constexpr double kRayleighNormalisation = 0.05968310365946075;
// |g| and |g2| beyond this make the Henyey-Greenstein kinds divide zero by zero; the kinds that
// need it clamp to it.
constexpr double kMaxEccentricity = 0.999;

class PhaseFunction {
 public:
  virtual ~PhaseFunction() = default;
  // normalised multiplies by 1 / (4 pi) where the kind is normalisable; g is the eccentricity,
  // g2 the second one (Mie mode 0, double Henyey-Greenstein).
  virtual double Evaluate(double c, bool normalised, double g, double g2) const = 0;
};

class IsotropicPhaseFunction : public PhaseFunction {
 public:
  double Evaluate(double c, bool normalised, double g, double g2) const override;
};

class HenyeyGreensteinPhaseFunction : public PhaseFunction {
 public:
  double Evaluate(double c, bool normalised, double g, double g2) const override;
};

// g scales the result rather than shaping it.
class RayLeighPhaseFunction : public PhaseFunction {
 public:
  double Evaluate(double c, bool normalised, double g, double g2) const override;
};

class MiePhaseFunction : public PhaseFunction {
 public:
  explicit MiePhaseFunction(std::uint8_t mode) : mode_(mode) {}
  double Evaluate(double c, bool normalised, double g, double g2) const override;
  std::uint8_t GetMode() const { return mode_; }

 private:
  std::uint8_t mode_;  // 0 general, 1 hazy, 2 murky
};

class SchlickPhaseFunction : public PhaseFunction {
 public:
  double Evaluate(double c, bool normalised, double g, double g2) const override;
};

// A blend of two Henyey-Greenstein lobes, w x lobe(g) + (1 - w) x lobe(g2).
class DoubleHenyeyGreensteinPhaseFunction : public PhaseFunction {
 public:
  explicit DoubleHenyeyGreensteinPhaseFunction(double weight) : weight_(weight) {}
  double Evaluate(double c, bool normalised, double g, double g2) const override;
  double GetWeight() const { return weight_; }

 private:
  double weight_;
};

class HenyeyGreensteinGPUGemsPhaseFunction : public PhaseFunction {
 public:
  double Evaluate(double c, bool normalised, double g, double g2) const override;
};

// Allocates the kind of `type` (0 isotropic, 1 Henyey-Greenstein, 2 Rayleigh, 3/4/5 Mie modes
// 0/1/2, 6 Schlick, 7 double Henyey-Greenstein with `weight`, 8 the GPU Gems form) into *out.
// False with *out null when the type is 9 or more or the memory cannot be had.
bool CreatePhaseFunction(PhaseFunction** out, std::uint32_t type, float weight);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
