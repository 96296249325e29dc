// What the launcher does with the events a Windows console sends its processes. Pure, so
// that both hosts' tests can check the rules: Wine cannot send these events to a test.
// https://learn.microsoft.com/windows/console/handlerroutine
#pragma once

#include <atomic>
#include <cstdint>

namespace sbx::platform {

// The event numbers of wincon.h.
inline constexpr std::uint32_t kCtrlCEvent = 0;
inline constexpr std::uint32_t kCtrlBreakEvent = 1;
inline constexpr std::uint32_t kCtrlCloseEvent = 2;
inline constexpr std::uint32_t kCtrlLogoffEvent = 5;
inline constexpr std::uint32_t kCtrlShutdownEvent = 6;

enum class ConsoleEventAction {
    Default,    // not ours to handle: the next handler (in the end, ExitProcess) has it
    Interrupt,  // Ctrl+C or Ctrl+Break: meant for the command, which the console also tells
    FinishRun,  // the console closes, or the session ends: the system ends us after a few
                // seconds, which the run uses to see the command end and finish
};

constexpr ConsoleEventAction console_event_action(std::uint32_t event) {
    switch (event) {
        case kCtrlCEvent:
        case kCtrlBreakEvent:
            return ConsoleEventAction::Interrupt;
        case kCtrlCloseEvent:
        case kCtrlLogoffEvent:
        case kCtrlShutdownEvent:
            return ConsoleEventAction::FinishRun;
        default:
            return ConsoleEventAction::Default;
    }
}

// An interrupt that comes before the command exists is kept for it: the console delivers
// Ctrl+C only to the processes attached to it at that moment, and a command created a moment
// later would never see it. One atomic word, so that the console's handler thread and the
// thread that starts the command agree on which of them saw the interrupt first.
class InterruptLatch {
  public:
    // The console's handler: true when the interrupt is kept for a command that does not
    // exist yet; false when the command exists, and the console has told it already.
    bool arrive(std::uint32_t event) {
        std::uint32_t state = state_.load();
        while (state != kStarted) {
            if (state_.compare_exchange_weak(state, event + 1)) {
                return true;
            }
        }
        return false;
    }
    // The command exists now: the interrupt it missed (the last one that came), if any.
    // An interrupt that comes after this is the console's to deliver.
    bool command_started(std::uint32_t& missed) {
        std::uint32_t state = state_.exchange(kStarted);
        const bool kept = state != kNone && state != kStarted;
        missed = kept ? state - 1 : 0;
        return kept;
    }

  private:
    static constexpr std::uint32_t kNone = 0;
    static constexpr std::uint32_t kStarted = 0xFFFFFFFF;
    std::atomic<std::uint32_t> state_{kNone};
};

}  // namespace sbx::platform
