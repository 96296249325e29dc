// The launcher's rules for console events. Wine cannot send them to a test (see
// docs/windows.md), so the rules are checked here and the calls around them by reading.
#include "platform/console_events.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sbx::platform {
namespace {

TEST(ConsoleEvents, EachEventsAction) {
    struct Case {
        std::uint32_t event;
        const char* name;
        ConsoleEventAction action;
    } cases[] = {
        {kCtrlCEvent, "CTRL_C_EVENT", ConsoleEventAction::Interrupt},
        {kCtrlBreakEvent, "CTRL_BREAK_EVENT", ConsoleEventAction::Interrupt},
        {kCtrlCloseEvent, "CTRL_CLOSE_EVENT", ConsoleEventAction::FinishRun},
        {kCtrlLogoffEvent, "CTRL_LOGOFF_EVENT", ConsoleEventAction::FinishRun},
        {kCtrlShutdownEvent, "CTRL_SHUTDOWN_EVENT", ConsoleEventAction::FinishRun},
        {3, "no event 3", ConsoleEventAction::Default},
        {4, "no event 4", ConsoleEventAction::Default},
        {7, "one past the last", ConsoleEventAction::Default},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(console_event_action(c.event), c.action);
    }
}

TEST(InterruptLatch, AnInterruptBeforeTheCommandIsPassedOnOnce) {
    struct Case {
        const char* label;
        std::vector<std::uint32_t> before;  // interrupts before the command exists
        bool missed;
        std::uint32_t event;
    } cases[] = {
        {"none", {}, false, 0},
        {"Ctrl+C", {kCtrlCEvent}, true, kCtrlCEvent},
        {"Ctrl+Break", {kCtrlBreakEvent}, true, kCtrlBreakEvent},
        {"Ctrl+C, then Ctrl+Break: the last",
         {kCtrlCEvent, kCtrlBreakEvent},
         true,
         kCtrlBreakEvent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        InterruptLatch latch;
        for (std::uint32_t e : c.before) {
            EXPECT_TRUE(latch.arrive(e));
        }
        std::uint32_t missed = 99;
        EXPECT_EQ(latch.command_started(missed), c.missed);
        EXPECT_EQ(missed, c.event);
        // Once the command exists, the console's own delivery is the only one.
        EXPECT_FALSE(latch.arrive(kCtrlCEvent));
        EXPECT_FALSE(latch.command_started(missed));
    }
}

// The handler runs on a thread of its own: an interrupt is either kept and then passed on,
// or left to the console, never lost between the two.
TEST(InterruptLatch, RacingTheStartNeitherLosesNorKeepsAnInterruptAfterIt) {
    for (int round = 0; round < 2000; ++round) {
        InterruptLatch latch;
        bool kept = false;
        std::thread handler([&] { kept = latch.arrive(kCtrlCEvent); });
        std::uint32_t missed = 0;
        const bool passed_on = latch.command_started(missed);
        handler.join();
        ASSERT_EQ(kept, passed_on) << round;
    }
}

}  // namespace
}  // namespace sbx::platform
