// Abandoning a long analysis from outside (Ctrl-C in Python). The caller
// hands the driver a check that says whether the call should stop; the
// stages poll it through an InterruptPoller as they work. Polling is a
// countdown in the hot loops; the clock is read every few thousand polls and
// the caller's check runs at most every few milliseconds, and only on the
// thread that made the call (the check may need that thread, as Python's
// signal handlers do). Other threads of the same call see the answer through
// a shared flag.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace zel_cpp {

// Thrown by a poll once the caller's check asked to stop.
struct AnalysisInterrupted : std::exception {
    const char* what() const noexcept override { return "analysis interrupted"; }
};

class InterruptCheck {
public:
    // Never interrupts.
    InterruptCheck() = default;
    // `should_stop` is called on the constructing thread only.
    explicit InterruptCheck(std::function<bool()> should_stop);

    InterruptCheck(const InterruptCheck&) = delete;
    InterruptCheck& operator=(const InterruptCheck&) = delete;

    bool enabled() const { return static_cast<bool>(should_stop_); }

    // From any thread: every later poll of an enabled check throws, as if the
    // caller's check had asked to stop.
    void request_stop() const { stopped_.store(true, std::memory_order_relaxed); }

private:
    friend class InterruptPoller;
    std::function<bool()> should_stop_;
    std::thread::id owner_ = std::this_thread::get_id();
    // Polling changes only these: the owner's last look, and the answer.
    mutable std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
    mutable std::atomic<bool> stopped_{false};
};

// One per thread and stage loop.
class InterruptPoller {
public:
    explicit InterruptPoller(const InterruptCheck* check)
        : check_(check && check->enabled() ? check : nullptr),
          owner_(check_ && check_->owner_ == std::this_thread::get_id()) {}

    // `work` counts units of roughly a few nanoseconds each.
    void poll(std::int64_t work = 1) {
        if (check_ == nullptr) return;
        countdown_ -= work;
        if (countdown_ <= 0) slow_poll();
    }

private:
    void slow_poll();

    const InterruptCheck* check_;
    bool owner_;
    std::int64_t countdown_ = 0;
};

}  // namespace zel_cpp
