// @brief The scripted constraint: the user's script computes the raw measure. For every position
// its `main(op)` runs with "physical_pos" and "source_value" (the value the chain hands in) set,
// in the engine of the calling worker; "intensity" and "invert" are set once per step:
//
//   CoffeeConstraint c(op, scene);   // script 9002, variable objects 9003, intensity 1000
//   c.ResolveLinks(0);               // takes the script
//   c.Prepare(owner);                // an engine per worker, compiled; ready even when it fails
//   c.Evaluate(p, k, owner, thread);
//   c.Finish();                      // frees the engines
//
// A script that does not compile gives the remap of 0.0 everywhere and prints its error line once
// per node and error.
#pragma once

#include <memory>
#include <mutex>

#include "constraints/constraint.h"
#include "core/coffee_gui.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class CoffeeConstraint : public Constraint {
 public:
  enum : LONG { kParamScriptIntensity = 1000 };

  CoffeeConstraint() = default;
  CoffeeConstraint(BaseObject* host, TolumScene* scene) : Constraint(host, scene) {}
  CoffeeConstraint(const CoffeeConstraint& other);
  CoffeeConstraint& operator=(const CoffeeConstraint& other);
  ~CoffeeConstraint() override;

  int GetTypeId() const override { return kTypeCoffeeConstraint; }
  iBase* Clone() const override { return CloneAs(*this); }
  bool ReadParameters(int flags) override;
  // Takes the script of 9002; true only while list 9003 holds an object.
  bool ResolveLinks(int flags) override;
  void Prepare(void* owner) override;
  void Finish() override;
  bool Evaluate(const Vec3D<double>& position, double& value, void* owner, LONG thread) override;

  // For owners without a host object.
  void SetScript(const String& script);
  void SetScriptIntensity(double intensity) { scriptIntensity_ = intensity; }

  C4D_CoffeeGui_Constraint& GetScriptHost() { return scriptHost_; }
  double GetScriptIntensity() const { return scriptIntensity_; }

 private:
  C4D_CoffeeGui_Constraint scriptHost_;
  double scriptIntensity_ = 1.0;
  // Resolved after the declarations of each step.
  C4D_CoffeeGui::Slot physicalPos_;
  C4D_CoffeeGui::Slot sourceValue_;
  // Shared with every copy (the viewport's field display works on one), so that a node's error is
  // printed once, whichever copy compiled it.
  struct SharedReport {
    std::mutex lock;  // compiles run on the scene's thread and on the viewport's
    ScriptReport report;
  };
  std::shared_ptr<SharedReport> report_ = std::make_shared<SharedReport>();
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
