// The test plug-in's force and operator, built from the host headers and the published node classes
// alone. They read and write their records by byte offset, as a plug-in compiled elsewhere sees
// them, and report on the console what reached them:
// - "Test Lift Force" adds its strength times the sample's weight along +y; with "Report" on it
//   prints each step's call count and the range of the weights it saw.
// - "Test Count Operator" runs as its mode says (pool, serial, iterative serial, iterative pool)
//   and prints each step's calls and the thread indices they came with.
// - "Test Bare Force" sits on the plug-in force base without the interface.
#include "force_operator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/host.h"
#include "host/plugin_registration.h"
#include "nodebase/api/tl_plugin_node_data.h"

namespace {

using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::PluginForceRecord;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::PluginOperatorRecord;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLForceNodeData;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLNodeData;
using QUARN_GLOBAL::QUARN_TOLUM::QUARN_API::TLOperatorNodeData;

constexpr LONG kLiftId = 1990022;
constexpr LONG kCountId = 1990023;
constexpr LONG kBareForceId = 1990024;
enum : LONG {
  kLiftStrength = 6100,
  kLiftPrepare = 6101,
  kLiftReport = 6102,
  kCountMode = 6200,
};
constexpr int kSlots = 64;

template <class T>
T ReadAt(const void* record, std::size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(record) + offset, sizeof v);
  return v;
}
template <class T>
void WriteAt(void* record, std::size_t offset, T v) {
  std::memcpy(static_cast<unsigned char*>(record) + offset, &v, sizeof v);
}

std::string Number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

class LiftForce : public TLForceNodeData {
 public:
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(kLiftStrength, 1.0);
    bc->SetBool(kLiftPrepare, TRUE);
    bc->SetBool(kLiftReport, FALSE);
    return TRUE;
  }
  void AddDataFlags(ULONG& flags) override { flags |= 0x40 | 0x80; }
  Bool ReadParameters(BaseObject* op) override {
    if (!op) return FALSE;
    const BaseContainer* bc = op->GetDataInstance();
    strength_ = bc->GetReal(kLiftStrength, 1.0);
    prepare_ = bc->GetBool(kLiftPrepare, TRUE);
    report_ = bc->GetBool(kLiftReport, FALSE);
    name_ = op->GetName().Std();
    return TRUE;
  }
  Bool Prepare(BaseSceneHook*) override {
    std::fill(calls_, calls_ + kSlots, 0);
    std::fill(low_, low_ + kSlots, 1e300);
    std::fill(high_, high_ + kSlots, -1e300);
    return prepare_;
  }
  // Each thread writes its own slot only.
  void Execute(PluginForceRecord& record) override {
    void* r = &record;
    const std::int32_t thread = ReadAt<std::int32_t>(r, 12);
    if (thread < 0 || thread >= kSlots) return;
    const bool cell = ReadAt<std::int32_t>(r, 24) == 0;
    const std::size_t weightAt = cell ? 128 : 40, accumulatorAt = cell ? 184 : 104;
    const double w = ReadAt<double>(r, weightAt);
    ++calls_[thread];
    low_[thread] = std::min(low_[thread], w);
    high_[thread] = std::max(high_[thread], w);
    WriteAt<double>(r, accumulatorAt + 8, ReadAt<double>(r, accumulatorAt + 8) + strength_ * w);
  }
  void Finish() override {
    if (!report_) return;
    long calls = 0;
    double low = 1e300, high = -1e300;
    for (int t = 0; t < kSlots; ++t) {
      calls += calls_[t];
      low = std::min(low, low_[t]);
      high = std::max(high, high_[t]);
    }
    const std::string range = calls ? " weights " + Number(low) + " to " + Number(high) : "";
    GePrint(String(("Test Lift Force " + name_ + ": calls " + std::to_string(calls) + range).c_str()));
  }

 private:
  double strength_ = 1.0;
  Bool prepare_ = TRUE, report_ = FALSE;
  std::string name_;
  long calls_[kSlots] = {};
  double low_[kSlots] = {}, high_[kSlots] = {};
};

class CountOperator : public TLOperatorNodeData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetLong(kCountMode, 0);
    return TRUE;
  }
  Bool ReadParameters(BaseObject* op) override {
    if (!op) return FALSE;
    mode_ = op->GetDataInstance()->GetLong(kCountMode, 0);
    return TRUE;
  }
  Bool IsSerial() override { return mode_ == 1 || mode_ == 2; }
  Bool IsIterative() override { return mode_ == 2 || mode_ == 3; }
  Bool Prepare(BaseSceneHook*) override {
    std::fill(calls_, calls_ + kSlots, 0);
    return TRUE;
  }
  void Execute(PluginOperatorRecord& record) override {
    const std::int32_t thread = ReadAt<std::int32_t>(&record, 12);
    if (thread >= 0 && thread < kSlots) ++calls_[thread];
  }
  void Finish() override {
    long calls = 0;
    std::string threads;
    for (int t = 0; t < kSlots; ++t)
      if (calls_[t]) {
        calls += calls_[t];
        threads.append(" ").append(std::to_string(t));  // not " " + ...: GCC 12 at -O3 warns of an overlap
      }
    GePrint(String(("Test Count Operator: calls " + std::to_string(calls) + " threads" + threads).c_str()));
  }

 private:
  LONG mode_ = 0;
  long calls_[kSlots] = {};
};

class BareForce : public TLNodeData {
 public:
  Bool IsInstanceOf(const GeListNode*, LONG type) const override { return type == 1300000; }
};

template <class T>
NodeData* Make() {
  return new T();
}

}  // namespace

Bool RegisterForceAndOperator() {
  return RegisterObjectPlugin(kLiftId, "Test Lift Force", 0, Make<LiftForce>, "tl_tc_lift", nullptr, 0) &&
         RegisterObjectPlugin(kCountId, "Test Count Operator", 0, Make<CountOperator>, "tl_tc_count", nullptr, 0) &&
         RegisterObjectPlugin(kBareForceId, "Test Bare Force", 0, Make<BareForce>, "tl_tc_bareforce", nullptr, 0);
}
