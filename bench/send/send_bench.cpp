// Throughput of the stream's heaviest path: writing a batch of a million events as JSON, and
// sending it through the transport to a PULL receiver on loopback.
//
//   bench_send
//
// The receiver runs in this process, and libzmq gives it every batch in freshly allocated memory:
// tens of megabytes of new pages per batch, whose faults then dominate the send figures. With
//   GLIBC_TUNABLES=glibc.malloc.hugetlb=1 bench_send
// malloc asks for transparent huge pages and the figures show the transport itself.

#include <benchmark/benchmark.h>
#include <zmq.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skarnel/skarnel.h"
#include "skarnel/test_support.h"
#include "streamer/batch.h"
#include "streamer/message_data.h"
#include "support/sample_events.h"

namespace {

constexpr std::size_t kEventsPerBatch = 1'000'000;

const std::vector<types::Event>& events() {
  static const std::vector<types::Event> all = bench::sampleEvents(kEventsPerBatch);
  return all;
}

void fill(streamer::Batch& batch) {
  for (const auto& e : events()) batch.Add(e);
}

void BM_Serialise(benchmark::State& state) {
  streamer::Batch batch;
  std::size_t bytes = 0;
  for (auto _ : state) {
    fill(batch);
    auto message = batch.Take(1);
    const auto data = *message.SerializeData();
    bytes = data.size();
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEventsPerBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / kEventsPerBatch;
}

// A PULL socket on its own thread that takes every message and counts those it has taken whole.
class Sink {
 public:
  explicit Sink(std::int64_t port) : context_(zmq_ctx_new()), socket_(zmq_socket(context_, ZMQ_PULL)) {
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    zmq_connect(socket_, endpoint.c_str());
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~Sink() {
    thread_.request_stop();
    thread_.join();
    zmq_close(socket_);
    zmq_ctx_term(context_);
  }
  // Waits until `n` messages have arrived in all.
  void waitFor(std::int64_t n) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return received_ >= n; });
  }

 private:
  void run(std::stop_token stop) {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (!stop.stop_requested()) {
      zmq_pollitem_t item{socket_, 0, ZMQ_POLLIN, 0};
      if (zmq_poll(&item, 1, 50) <= 0) continue;
      while (zmq_msg_recv(&msg, socket_, ZMQ_DONTWAIT) >= 0) {
        if (zmq_msg_more(&msg) != 0) continue;
        std::lock_guard lock(mutex_);
        ++received_;
        arrived_.notify_all();
      }
    }
    zmq_msg_close(&msg);
  }

  void* context_;
  void* socket_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::int64_t received_ = 0;  // mutex_
  std::jthread thread_;
};

struct Link {
  std::int64_t port = skarnel::testing::freePort();
  std::unique_ptr<skarnel::Skarnel> transport = [this] {
    auto made = *skarnel::Skarnel::New(port, "PUSH");
    if (!made->Bind()) std::abort();
    return made;
  }();
  Sink sink{port};
  Link() {
    if (!skarnel::testing::receiversBecome(*transport, 1)) std::abort();
  }
};

// Each batch is serialised, sent and taken by the receiver before the next begins.
void BM_SerialiseAndSend(benchmark::State& state) {
  Link link;
  streamer::Batch batch;
  std::int64_t sent = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    fill(batch);
    auto message = batch.Take(++sent);
    bytes = message.SerializeData()->size();
    if (!link.transport->Send(message)) state.SkipWithError("send failed");
    link.sink.waitFor(sent);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEventsPerBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// The transport alone, with one batch written beforehand and sent again and again.
void BM_Send(benchmark::State& state) {
  Link link;
  streamer::Batch batch;
  fill(batch);
  const auto message = batch.Take(1);
  const auto bytes = message.SerializeData()->size();
  std::int64_t sent = 0;
  for (auto _ : state) {
    if (!link.transport->Send(message)) state.SkipWithError("send failed");
    link.sink.waitFor(++sent);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kEventsPerBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_Serialise)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SerialiseAndSend)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Send)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
