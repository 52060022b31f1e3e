#pragma once
// The transport and the device wrapper as the streamer sees them, and the streamer as the
// control interface sees it.

#include "httpserver/application.h"
#include "sdk/sdk.h"
#include "skarnel/skarnel.h"
#include "streamer/interfaces.h"
#include "streamer/streamer.h"

namespace cmd {

class TransportOutput final : public streamer::OutputStream, public streamer::ConnectionMonitor {
 public:
  explicit TransportOutput(skarnel::Skarnel& transport) : transport_(transport) {}
  base::Status Send(const skarnel::Message& message) override { return transport_.Send(message); }
  base::Status SendWithin(const skarnel::Message& message, const skarnel::SendLimit& limit) override {
    return transport_.Send(message, limit);
  }
  std::int64_t Clients() override { return transport_.Receivers(); }
  std::int64_t Departures() override { return transport_.ReceiverDepartures(); }
  std::uint64_t StreamPosition() override { return transport_.StreamPosition(); }
  std::optional<skarnel::DepartureLoss> LossOfDeparture(std::int64_t departure, std::uint64_t since) override {
    return transport_.LossOfDeparture(departure, since);
  }
  std::int64_t EventsNotConfirmed() override { return transport_.EventsNotConfirmed(); }

 private:
  // A reference, not an owner: the transport must outlive this adapter.
  skarnel::Skarnel& transport_;
};

class Device final : public streamer::DetectorDevice {
 public:
  explicit Device(sdk::SdkWrapper wrapper) : wrapper_(std::move(wrapper)) {}
  base::Result<sdk::DataFormat> GetFormat() override { return wrapper_.GetFormat(); }
  base::Status OpenPipe(std::int64_t bufferSize) override { return wrapper_.OpenPipe(bufferSize); }
  base::Status Start(base::Duration exposureTime) override { return wrapper_.Start(exposureTime); }
  base::Result<sdk::DeviceStatus> GetStatus() override { return wrapper_.GetStatus(); }
  base::Status Read(base::Duration timeout, std::vector<std::uint64_t>& words) override {
    return wrapper_.Read(timeout, words);
  }
  base::Status ClosePipe() override { return wrapper_.ClosePipe(); }
  base::Status Stop() override { return wrapper_.Stop(); }
  base::Result<double> GetBinSize() override { return wrapper_.GetBinSize(); }

 private:
  sdk::SdkWrapper wrapper_;
};

class ControlledStreamer final : public httpserver::Application {
 public:
  explicit ControlledStreamer(streamer::Streamer& acquisition) : acquisition_(acquisition) {}
  types::Configuration Configuration() override { return acquisition_.Configuration(); }
  base::Status Configure(types::Configuration config) override { return acquisition_.Configure(std::move(config)); }
  base::Status UpdateConfiguration(const std::function<void(types::Configuration&)>& change) override {
    return acquisition_.UpdateConfiguration(change);
  }
  base::Status Reset() override { return acquisition_.Reset(); }
  base::Result<std::int64_t> Start() override { return acquisition_.Start(); }
  types::State State() override { return acquisition_.State(); }
  base::Status Stop() override { return acquisition_.Stop(); }
  bool Submit(std::function<void()>&& operation) override { return acquisition_.Submit(std::move(operation)); }

 private:
  streamer::Streamer& acquisition_;
};

}  // namespace cmd
