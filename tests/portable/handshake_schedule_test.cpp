// The handshake schedule's decisions on a clock the test sets: who holds a
// turn after each step, and when the clock alone lets the next one start.
#include "admission/handshake_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t A = 0x0a000001, B = 0x0a000002, C = 0x0a000003;

struct Step {
    uint64_t at_ms;
    char what;       // 'a': ask (value: the address); 'f': finish (value: the request, by order of asking)
                     // 'n': next_change() is value ms (UINT32_MAX: never); '.': only the clock moves
    uint32_t value;
    std::string holding;  // the requests holding a turn after the step, "0,3"
};

struct Case {
    const char* name;
    HandshakeScheduleLimits limits;
    std::vector<Step> steps;
};

HandshakeScheduleLimits limits(uint32_t at_once, uint32_t burst, uint64_t interval_ms, uint64_t busy_burst_ms) {
    HandshakeScheduleLimits l;
    l.turns_at_once = at_once;
    l.burst_per_client = burst;
    l.interval_per_client_us = interval_ms * 1000;
    l.busy_burst_us = busy_burst_ms * 1000;
    return l;
}

const Case kCases[] = {
    {"a fresh address waits for no second turn of anyone",
     limits(1, 100, 1, 1000000),
     {{0, 'a', A, "0"}, {0, 'a', A, "0"}, {0, 'a', A, "0"}, {0, 'a', B, "0"},
      {1, 'f', 0, "3"},   // B never served: before A's second
      {2, 'a', C, "3"},
      {3, 'f', 3, "4"},   // C fresh: before A's second still
      {4, 'f', 4, "1"},   // then A, in order of asking
      {5, 'a', B, "1"},
      {6, 'f', 1, "5"},   // B was served before A's last turn
      {7, 'f', 5, "2"}}},
    {"one turn per address at once, however many are free",
     limits(3, 100, 1, 1000000),
     {{0, 'a', A, "0"}, {0, 'a', A, "0"}, {0, 'a', B, "0,2"}, {0, 'a', C, "0,2,3"}, {0, 'a', C, "0,2,3"},
      {1, 'f', 3, "0,2,4"}, {1, 'f', 0, "1,2,4"}}},
    {"an address's rate: a burst, then one per interval",
     limits(2, 2, 250, 1000000),
     {{0, 'a', A, "0"}, {0, 'f', 0, ""}, {0, 'a', A, "1"}, {0, 'f', 1, ""},
      {0, 'a', A, ""}, {0, 'n', 250, ""},
      {0, 'a', B, "3"},  // another address is not held up by it
      {249, '.', 0, "3"}, {250, '.', 0, "2,3"}}},
    {"turns take at most half the time that passes",
     limits(2, 100, 1, 0),
     {{0, 'a', A, "0"}, {100, 'f', 0, ""},  // 100 ms of turns: 200 ms to pay them off
      {100, 'a', B, ""}, {100, 'n', 300, ""}, {299, '.', 0, ""}, {300, '.', 0, "1"}}},
    {"a burst of turn time ahead of the share",
     limits(1, 100, 1, 150),
     {{0, 'a', A, "0"}, {100, 'f', 0, ""}, {100, 'a', B, "1"},  // 100 ms owed, within 150
      {200, 'f', 1, ""},                                      // 150 owed (50 paid)
      {200, 'a', C, "2"}, {300, 'f', 2, ""},                  // 200 owed: 100 ms till 150
      {300, 'a', A, ""}, {300, 'n', 400, ""}, {400, '.', 0, "3"}}},
    {"a step that gives up leaves no trace",
     limits(1, 100, 1, 1000000),
     {{0, 'a', A, "0"}, {0, 'a', B, "0"}, {0, 'a', C, "0"},
      {1, 'f', 1, "0"},   // B gave up waiting
      {2, 'f', 0, "2"}, {3, 'n', UINT32_MAX, "2"}}},
};

TEST(HandshakeSchedule, DecidesAsTheTableSays) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        uint64_t now_us = 0;
        HandshakeSchedule schedule(c.limits, [&] { return now_us; });
        std::vector<HandshakeSchedule::Ticket> requests;
        std::vector<bool> finished;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            now_us = step.at_ms * 1000;
            if (step.what == 'a') {
                requests.push_back(schedule.ask(step.value));
                finished.push_back(false);
            } else if (step.what == 'f') {
                schedule.finish(requests.at(step.value));
                finished.at(step.value) = true;
            } else if (step.what == 'n') {
                const uint64_t next = schedule.next_change();
                if (step.value == UINT32_MAX)
                    EXPECT_EQ(next, HandshakeSchedule::kNever);
                else
                    EXPECT_EQ(next, (uint64_t)step.value * 1000);
            }
            std::string holding;
            for (size_t r = 0; r < requests.size(); ++r) {
                if (finished[r] || !schedule.holds_turn(requests[r])) continue;
                holding += (holding.empty() ? "" : ",") + std::to_string(r);
            }
            EXPECT_EQ(holding, step.holding);
        }
    }
}

// A finished ticket holds nothing, also when its number is asked again.
TEST(HandshakeSchedule, AFinishedTicketHoldsNoTurn) {
    uint64_t now_us = 0;
    HandshakeSchedule schedule(HandshakeScheduleLimits(), [&] { return now_us; });
    const HandshakeSchedule::Ticket t = schedule.ask(A);
    EXPECT_TRUE(schedule.holds_turn(t));
    schedule.finish(t);
    schedule.finish(t);
    EXPECT_FALSE(schedule.holds_turn(t));
    EXPECT_EQ(schedule.running(), 0u);
    EXPECT_EQ(schedule.waiting(), 0u);
}

}  // namespace
