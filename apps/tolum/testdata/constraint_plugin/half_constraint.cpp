// An outside plug-in for tolum's tests, built from the host headers and the published node classes
// alone: "Test Half Constraint" multiplies the value it is given by its factor (0.5 unless set),
// and "Test Bare Constraint" sits on the plug-in constraint base without the constraint interface,
// as a plug-in built against the node base only would. Its force and operator are in
// force_operator.cpp.
#include <cstdint>

#include "force_operator.h"
#include "host/host.h"
#include "host/plugin_registration.h"
#include "nodebase/api/tl_constraint_node_data.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::TolumParticle;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLConstraintNodeData;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData;

constexpr LONG kHalfId = 1990020;
constexpr LONG kBareId = 1990021;
constexpr LONG kParamFactor = 6000;
constexpr LONG kParamAnswer = 6001;

GeResource* g_res = nullptr;

class HalfConstraint : public TLConstraintNodeData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(kParamFactor, 0.5);
    bc->SetBool(kParamAnswer, FALSE);
    return TRUE;
  }
  Bool ReadParameters(BaseObject* op) override {
    if (!op) return FALSE;
    const BaseContainer* bc = op->GetDataInstance();
    factor_ = bc->GetReal(kParamFactor, 0.5);
    answer_ = bc->GetBool(kParamAnswer, FALSE);
    return TRUE;
  }
  Bool ConstraintUsesParticles() override { return FALSE; }
  void ConstraintPrepare(void*) override {}
  void ConstraintFinish() override {}
  // Reads only what ReadParameters set on the scene thread: safe on every evaluation thread.
  Bool ConstraintEvaluate(const Vector&, Real& value, void*, LONG) override {
    value *= factor_;
    return answer_;
  }
  Bool ConstraintEvaluateParticle(const Vector& p, Real& value, void* owner, LONG thread, TolumParticle*) override {
    return ConstraintEvaluate(p, value, owner, thread);
  }

 private:
  Real factor_ = 0.5;
  Bool answer_ = FALSE;
};

class BareConstraint : public TLNodeData {
 public:
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == 1300000; }
};

template <class T>
NodeData* Make() {
  return new T();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) LONG c4d_main(LONG action, void* p1, void*, void*) {
  switch (action) {
    case 1: return p1 && *static_cast<const LONG*>(p1) >= 13000 ? 1 : -3;
    case 2:
      return RegisterObjectPlugin(kHalfId, "Test Half Constraint", 0, Make<HalfConstraint>, "tl_tc_half", nullptr, 0) &&
                     RegisterObjectPlugin(kBareId, "Test Bare Constraint", 0, Make<BareConstraint>, "tl_tc_bare",
                                          nullptr, 0) &&
                     RegisterForceAndOperator()
                 ? 1
                 : 0;
    case 3:
      delete g_res;
      g_res = nullptr;
      return 1;
    case 4: return 5;
    case 6:
      // System start: the descriptions come from this library's own resource folder.
      if (LONG(reinterpret_cast<std::intptr_t>(p1)) == 1 && !g_res) {
        g_res = new GeResource();
        if (!g_res->Init(GeGetPluginPath())) {
          delete g_res;
          g_res = nullptr;
          return -1;
        }
      }
      return 1;
    default: return -1;
  }
}
