#include "core/interrupt.hpp"

namespace zel_cpp {

namespace {

// Units of work between two looks at the clock, and the time between two
// calls of the caller's check.
constexpr std::int64_t work_between_clock_reads = 4096;
constexpr auto time_between_checks = std::chrono::milliseconds(5);

}  // namespace

InterruptCheck::InterruptCheck(std::function<bool()> should_stop) : should_stop_(std::move(should_stop)) {}

void InterruptPoller::slow_poll() {
    countdown_ = work_between_clock_reads;
    if (check_->stopped_.load(std::memory_order_relaxed)) throw AnalysisInterrupted();
    if (!owner_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - check_->last_check_ < time_between_checks) return;
    check_->last_check_ = now;
    if (check_->should_stop_()) {
        check_->stopped_.store(true, std::memory_order_relaxed);
        throw AnalysisInterrupted();
    }
}

}  // namespace zel_cpp
