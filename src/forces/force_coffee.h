// @brief The scripted forces: `Force_Coffee` ("GF::Coffee") on the cells of a fluid solver's
// velocity grid and `ParticleForce_Coffee` ("PF::Coffee") on particles. Each runs the user's
// script once per sample and adds the vector it returns, times substep x intensity x the sample's
// weight (x the time window's envelope), to the record's accumulator:
//
//   Force_Coffee f(host, scene);     // built by the scene's factory for 13000141
//   f.ReadParameters(0); f.ResolveLinks(0);
//   f.SetInput(velocity);            // the solver's velocity channel: "cell_velocity"
//   f.Prepare(0);                    // one engine per worker; false compile: no force this substep
//   f.Execute(record);               // worker t: engine t only
//   f.Finish();
//
// A script that does not compile adds nothing for the substep and is reported once per error.
#pragma once

#include <vector>

#include "core/coffee_gui.h"
#include "core/engine_object.h"
#include "forces/force_record.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class Duration;

class Force_Coffee : public iObject {
 public:
  enum : LONG { kParamIntensity = 1000, kParamSettings = 1001, kParamTimeWindow = 1003 };

  Force_Coffee(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  Force_Coffee(const Force_Coffee& other) = default;
  Force_Coffee& operator=(const Force_Coffee&) = delete;
  ~Force_Coffee() override { scriptHost_.FreeEngines(); }

  int GetTypeId() const override { return kTypeForce_Coffee; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 0x40; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Base, then intensity 1000 (0 when absent).
  bool ReadParameters(int flags) override;
  // Emission settings 1001, time window 1003, constraints 2502, the script of 9002.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  // Keeps a velocity channel; anything else (the solver's boundary) leaves it.
  void SetInput(iBase* source) override;
  void Prepare(int flags) override;
  // Grid cell records only.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  C4D_CoffeeGui_Force& GetScriptHost() { return scriptHost_; }
  double GetIntensity() const { return intensity_; }
  iBase* GetVelocityInput() const { return velocity_; }

 private:
  iBase* velocity_ = nullptr;  // not owned
  std::vector<iBase*> constraints_;
  iBase* settings_ = nullptr;   // resolved and kept; read by nothing here
  Duration* window_ = nullptr;  // not owned
  C4D_CoffeeGui_Force scriptHost_;
  double intensity_ = 1.0;
  double windowFactor_ = 1.0;
  ScriptReport report_;
};

class ParticleForce_Coffee : public iObject {
 public:
  enum : LONG { kParamIntensity = 1000, kParamTimeWindow = 1001 };

  ParticleForce_Coffee(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  ParticleForce_Coffee(const ParticleForce_Coffee& other) = default;
  ParticleForce_Coffee& operator=(const ParticleForce_Coffee&) = delete;
  ~ParticleForce_Coffee() override { scriptHost_.FreeEngines(); }

  int GetTypeId() const override { return kTypeParticleForce_Coffee; }
  int GetCategory() const override { return kCategoryForce; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitParticles; }
  iBase* Clone() const override { return CloneAs(*this); }
  // Base, then intensity 1000 (0 when absent).
  bool ReadParameters(int flags) override;
  // Time window 1001, constraints 2502, the script of 9002.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void Prepare(int flags) override;
  // Particle records of a group only: a rigid body, or a particle the group no longer has, gets
  // nothing.
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;

  C4D_CoffeeGui_PForce& GetScriptHost() { return scriptHost_; }
  double GetIntensity() const { return intensity_; }

 private:
  std::vector<iBase*> constraints_;
  Duration* window_ = nullptr;  // not owned
  C4D_CoffeeGui_PForce scriptHost_;
  double intensity_ = 1.0;
  double windowFactor_ = 1.0;
  ScriptReport report_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
