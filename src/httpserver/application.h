#pragma once
// What the control interface needs of the application it controls. State must never wait; the
// other operations may, and are called only from operations handed to Submit.

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "types/state.h"

namespace httpserver {

class Application {
 public:
  virtual ~Application() = default;
  virtual types::Configuration Configuration() = 0;
  virtual base::Status Configure(types::Configuration config) = 0;
  virtual base::Status Reset() = 0;
  // Gives the id of the series it started.
  virtual base::Result<std::int64_t> Start() = 0;
  virtual types::State State() = 0;
  virtual base::Status Stop() = 0;
  // Changes the configuration in one step, refused like Configure (for example while acquiring),
  // so that two requests changing different fields at the same time both take effect.
  virtual base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) = 0;

  // Runs `operation` where the application's control operations run, without waiting for it;
  // `operation` may call any of the above. The control interface hands every request that needs
  // more than State on this way, so that no I/O thread waits for an operation. False, leaving
  // `operation` as it was, when the application takes no more for now.
  virtual bool Submit(std::function<void()>&& operation) = 0;
};

}  // namespace httpserver
