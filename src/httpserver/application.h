#pragma once
// What the control interface needs of the application it controls.

#include <functional>

#include "base/error.h"
#include "types/state.h"

namespace httpserver {

class application {
 public:
  virtual ~application() = default;
  virtual types::Configuration Configuration() = 0;
  virtual base::Status Configure(types::Configuration config) = 0;
  virtual base::Status Reset() = 0;
  virtual base::Status Start() = 0;
  virtual types::State State() = 0;
  virtual base::Status Stop() = 0;
  // Changes the configuration in one step under the application's lock, refused like Configure
  // (for example while acquiring), so that two requests changing different fields at the same
  // time both take effect.
  virtual base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) = 0;
};

}  // namespace httpserver
