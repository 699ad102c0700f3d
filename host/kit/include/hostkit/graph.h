// Choosing the processor index that node-graph runs carry.
//
//   hostkit::GraphProcessorScope cpu(64);   // graphs evaluated now run as processor 64
#pragma once

#include "host/graph.h"

namespace hostkit {

// Sets the index for the scope's life, then puts the earlier one back.
class GraphProcessorScope {
 public:
  explicit GraphProcessorScope(LONG index) : previous_(hostimpl::GetGraphProcessor()) {
    hostimpl::SetGraphProcessor(index);
  }
  ~GraphProcessorScope() { hostimpl::SetGraphProcessor(previous_); }
  GraphProcessorScope(const GraphProcessorScope&) = delete;
  GraphProcessorScope& operator=(const GraphProcessorScope&) = delete;

 private:
  LONG previous_;
};

}  // namespace hostkit
