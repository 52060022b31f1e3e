// The bare pipeline: what streaming costs without the service around it, as a yardstick for the
// service's own rate on the same cores. Event words made up front in the simulator's default
// layout, decoded, written as the stream's JSON by the service's event writer into a plain string
// per batch (fresh memory, as a straightforward program would take it), each batch sent without a
// copy on a ZeroMQ PUSH socket over loopback TCP to a PULL socket in the same process that only
// counts the bytes. No device, no pacing, no control interface, no accounting, no batch pool.
//
//   taskset -c 2,3 build-release/bin/bench_pipeline [events] [events-per-batch] [runs]
//
// Prints each run's events/s and MB/s, then the median.

#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decoder.h"
#include "sdk/data_format.h"
#include "support/default_layout.h"
#include "types/event.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  double seconds;
  std::uint64_t bytes;
};

Run run(const std::vector<std::uint64_t>& words, std::size_t perBatch) {
  void* context = zmq_ctx_new();
  void* push = zmq_socket(context, ZMQ_PUSH);
  void* pull = zmq_socket(context, ZMQ_PULL);
  zmq_bind(push, "tcp://127.0.0.1:*");
  char endpoint[256];
  std::size_t size = sizeof endpoint;
  zmq_getsockopt(push, ZMQ_LAST_ENDPOINT, endpoint, &size);
  zmq_connect(pull, endpoint);

  std::atomic<std::uint64_t> received{0};
  std::jthread receiver([&] {
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (zmq_msg_recv(&msg, pull, 0) >= 0) {
      const auto n = zmq_msg_size(&msg);
      if (n == 0) break;  // the end
      received.fetch_add(n, std::memory_order_relaxed);
    }
    zmq_msg_close(&msg);
  });

  const decoder::FieldDecoder decode = decoder::New(bench::defaultLayout());
  const auto began = Clock::now();
  std::uint64_t sent = 0;
  for (std::size_t at = 0; at < words.size(); at += perBatch) {
    auto batch = std::make_unique<std::string>();
    batch->reserve(perBatch * 100);
    batch->append(R"({"events":[)");
    const std::size_t end = std::min(words.size(), at + perBatch);
    for (std::size_t i = at; i < end; ++i) {
      if (i > at) batch->push_back(',');
      types::Event e = decode.Decode(words[i]);
      e.MillisecondCounter = static_cast<std::int64_t>(i / 1000);
      types::appendEventJson(*batch, e);
    }
    batch->append("]}");
    sent += batch->size();
    std::string* owned = batch.release();
    zmq_msg_t msg;
    zmq_msg_init_data(
        &msg, owned->data(), owned->size(), [](void*, void* hint) { delete static_cast<std::string*>(hint); }, owned);
    zmq_msg_send(&msg, push, 0);
  }
  zmq_send(push, "", 0, 0);
  receiver.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const int zero = 0;
  zmq_setsockopt(push, ZMQ_LINGER, &zero, sizeof zero);
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(context);
  if (received.load() != sent)
    std::fprintf(stderr, "bytes lost: %llu of %llu\n", static_cast<unsigned long long>(sent - received.load()),
                 static_cast<unsigned long long>(sent));
  return {seconds, sent};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 50'000'000;
  const std::size_t perBatch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500'000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> words(events);
  // Top bits kept clear of the device's special words.
  for (auto& w : words) w = random() >> 1;
  std::vector<double> rates;
  for (int r = 0; r < runs; ++r) {
    const Run result = run(words, perBatch);
    const double rate = static_cast<double>(events) / result.seconds;
    rates.push_back(rate);
    fmt::print("run {}: {:.2f} M events/s, {:.0f} MB/s\n", r + 1, rate / 1e6,
               static_cast<double>(result.bytes) / result.seconds / 1e6);
  }
  std::sort(rates.begin(), rates.end());
  fmt::print("median: {:.2f} M events/s ({:.2f} - {:.2f})\n", rates[rates.size() / 2] / 1e6, rates.front() / 1e6,
             rates.back() / 1e6);
}
