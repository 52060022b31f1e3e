// The receiver count from monitor event sequences: each kind of peer as libzmq reports it, and
// peers whose handshakes overlap, so that one completed handshake cannot be told apart.

#include "skarnel/peer_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace skarnel {
namespace {

// One monitor event: A<fd> accepted, S handshake succeeded, F handshake failed, D<fd>
// disconnected.
struct Step {
  char event;
  std::uint32_t fd = 0;
};

std::vector<std::int64_t> run(PeerTracker& t, const std::vector<Step>& steps) {
  std::vector<std::int64_t> counts;
  for (const auto& s : steps) {
    switch (s.event) {
      case 'A':
        t.accepted(s.fd);
        break;
      case 'S':
        t.handshakeSucceeded();
        break;
      case 'F':
        t.handshakeFailed();
        break;
      case 'D':
        t.disconnected(s.fd);
        break;
    }
    counts.push_back(t.receivers());
  }
  return counts;
}

TEST(PeerTracker, CountsReceiversFromEventSequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::int64_t> counts;  // the count after each step
  };
  const std::vector<Case> cases = {
      {"receiver comes and goes", {{'A', 7}, {'S'}, {'D', 7}}, {0, 1, 0}},
      {"wrong socket type (DEALER): no handshake event", {{'A', 7}, {'S'}, {'A', 8}, {'D', 8}}, {0, 1, 1, 1}},
      {"wrong socket type (SUB, PUSH): failed handshake",
       {{'A', 7}, {'S'}, {'A', 8}, {'F'}, {'D', 8}},
       {0, 1, 1, 1, 1}},
      {"silent TCP peer", {{'A', 7}, {'S'}, {'A', 8}, {'F'}, {'D', 8}, {'D', 7}}, {0, 1, 1, 1, 1, 0}},
      {"stray peer before the receiver", {{'A', 8}, {'D', 8}, {'A', 7}, {'S'}}, {0, 0, 0, 1}},
      {"a second receiver", {{'A', 7}, {'S'}, {'A', 8}, {'S'}, {'D', 7}, {'D', 8}}, {0, 1, 1, 2, 1, 0}},
      {"receiver and stray overlap, stray leaves", {{'A', 7}, {'A', 8}, {'S'}, {'D', 8}, {'D', 7}}, {0, 0, 1, 1, 0}},
      {"receiver and stray overlap, stray fails",
       {{'A', 7}, {'A', 8}, {'S'}, {'F'}, {'D', 8}, {'D', 7}},
       {0, 0, 1, 1, 1, 0}},
      // Which one completed is unknown: the count stays up until the last one leaves.
      {"receiver and stray overlap, receiver leaves first",
       {{'A', 7}, {'A', 8}, {'S'}, {'D', 7}, {'D', 8}},
       {0, 0, 1, 1, 0}},
      {"two receivers overlap", {{'A', 7}, {'A', 8}, {'S'}, {'S'}, {'D', 7}, {'D', 8}}, {0, 0, 1, 2, 1, 0}},
      {"overlap, then a third peer",
       {{'A', 7}, {'A', 8}, {'S'}, {'A', 9}, {'S'}, {'D', 9}, {'D', 8}, {'D', 7}},
       {0, 0, 1, 1, 2, 2, 1, 0}},
      {"disconnect of an unknown descriptor", {{'A', 7}, {'S'}, {'D', 3}}, {0, 1, 1}},
      {"handshake without an accepted peer", {{'S'}, {'A', 7}, {'D', 7}}, {0, 0, 0}},
      {"descriptor reused without its disconnect", {{'A', 7}, {'S'}, {'A', 7}, {'S'}}, {0, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTracker tracker;
    EXPECT_EQ(run(tracker, c.steps), c.counts);
  }
}

// The changes each call gives add up to the count, so the transport's count tells the same story.
TEST(PeerTracker, ChangesAddUpToTheCount) {
  PeerTracker t;
  std::int64_t sum = 0;
  for (std::uint32_t fd = 10; fd < 20; ++fd) sum += t.accepted(fd);
  for (int i = 0; i < 4; ++i) sum += t.handshakeSucceeded();
  for (std::uint32_t fd = 10; fd < 20; ++fd) {
    sum += t.disconnected(fd);
    EXPECT_EQ(sum, t.receivers());
  }
  EXPECT_EQ(sum, 0);
}

}  // namespace
}  // namespace skarnel
