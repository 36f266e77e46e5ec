#pragma once

// Two writers of one stored object at once, for many rounds: in each round
// both start together, each sets its own field to a value of that round, and
// once both are answered every field whose write was acknowledged must read
// back as written. A store that merges a request into a stale copy loses one
// of the two in some round; one that serialises the read-merge-write, or
// refuses the stale copy, loses none.

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace oxvane::testing {

// One field of the object and how a client writes and reads it.
struct ConcurrentField {
  std::string name;
  // Sets the field to `value`; true when the server acknowledged the write
  // (2xx). May first read the object, and retry after a refusal of a stale
  // copy, as an interface does.
  std::function<bool(const std::string& value)> write;
  // The field as stored now.
  std::function<std::string()> read;
  // The value this field is given in `round` (distinct per round).
  std::function<std::string(int round)> value;
};

struct ConcurrentOutcome {
  int acknowledged = 0;             // writes answered 2xx, both fields
  std::vector<std::string> losses;  // "round 3: name is \"x\", wanted \"y\""
};

// Runs `rounds` rounds of `a` and `b` writing at once; see the file comment.
// `before_round` runs alone before each round (to set the object back to a
// state where the fault shows).
inline ConcurrentOutcome RunConcurrentWriters(const ConcurrentField& a, const ConcurrentField& b,
                                              int rounds,
                                              const std::function<void()>& before_round = {}) {
  ConcurrentOutcome out;
  for (int round = 0; round < rounds; ++round) {
    if (before_round) before_round();
    const ConcurrentField* fields[2] = {&a, &b};
    bool acked[2] = {false, false};
    std::string values[2] = {a.value(round), b.value(round)};
    std::barrier start(2);
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        acked[i] = fields[i]->write(values[i]);
      });
    }
    for (std::thread& t : writers) t.join();
    for (int i = 0; i < 2; ++i) {
      if (!acked[i]) continue;
      ++out.acknowledged;
      std::string got = fields[i]->read();
      if (got != values[i]) {
        out.losses.push_back(fmt::format("round {}: {} is \"{}\", wanted \"{}\"", round,
                                         fields[i]->name, got, values[i]));
      }
    }
  }
  return out;
}

}  // namespace oxvane::testing
