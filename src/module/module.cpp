// The extension module: core_version() and analyze(frame, options).
#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "core/driver.hpp"
#include "core/parallel.hpp"
#include "module/conversions.hpp"

namespace py = pybind11;

namespace {

// Python runs signal handlers on the main thread only, so a call made on
// another thread has nothing to look for.
bool on_main_thread() {
    const py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// A KeyboardInterrupt raised by the check stays set; otherwise the stop
// came from elsewhere and is reported as one.
[[noreturn]] void raise_interrupted() {
    if (PyErr_Occurred()) throw py::error_already_set();
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
}

// The order parameters, then the cages, on a thread of their own, while the
// caller builds the result dict: the edges and rings first, the per-water
// records as soon as F3/F4 is done, during the cage search. With several
// threads the interpreter-side work then overlaps the native work instead of
// following it. The products are those of the sequential call; the two
// stages do not depend on each other, so their order here is free.
class CageOrderTask {
public:
    // Started once every member exists. A thread that cannot be started
    // leaves nothing running, so the error simply propagates.
    CageOrderTask(const zel_cpp::FrameRecord& frame, const zel_cpp::GraphStageRecord& stage,
                  const zel_cpp::InterruptCheck& interrupt)
        : interrupt_(interrupt) {
        try {
            thread_ = std::thread([this, &frame, &stage] {
                try {
                    order_ = zel_cpp::analyse_order(frame, stage, &interrupt_);
                    order_ok_ = true;
                    mark(order_done_);
                    cages_ = zel_cpp::analyse_cages(frame, stage, &interrupt_);
                } catch (...) {
                    failure_ = std::current_exception();
                }
                mark(order_done_);
                mark(done_);
            });
        } catch (const std::system_error& error) {
            throw zel_cpp::thread_start_error(error);
        }
    }

    CageOrderTask(const CageOrderTask&) = delete;
    CageOrderTask& operator=(const CageOrderTask&) = delete;

    // Never leaves the thread running: a caller that fails stops it first.
    ~CageOrderTask() {
        if (!thread_.joinable()) return;
        interrupt_.request_stop();
        const py::gil_scoped_release release;
        thread_.join();
    }

    // Each waits without the interpreter lock, looking for Ctrl-C as the
    // stages do; the task's own exception is rethrown by either.
    zel_cpp::OrderStageRecord take_order() {
        wait_for(order_done_);
        // failure_ may still be written by the cage stage; order_ok_ is not.
        if (!order_ok_) finish_and_rethrow();
        return std::move(order_);
    }

    zel_cpp::CageStageRecord take_cages() {
        wait_for(done_);
        finish_and_rethrow();
        return std::move(cages_);
    }

private:
    void mark(bool& flag) {
        const std::lock_guard<std::mutex> lock(mutex_);
        flag = true;
        changed_.notify_all();
    }

    void wait_for(const bool& flag) {
        const py::gil_scoped_release release;
        zel_cpp::InterruptPoller poller(&interrupt_);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!flag) {
            changed_.wait_for(lock, std::chrono::milliseconds(5));
            lock.unlock();
            try {
                poller.poll(std::int64_t{1} << 20);
            } catch (const zel_cpp::AnalysisInterrupted&) {
                // The task sees the same stop at its next poll.
            }
            lock.lock();
        }
    }

    // Joins the finished thread, then rethrows its exception if it had one.
    void finish_and_rethrow() {
        wait_for(done_);
        {
            const py::gil_scoped_release release;
            thread_.join();
        }
        if (failure_) std::rethrow_exception(failure_);
    }

    const zel_cpp::InterruptCheck& interrupt_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool order_done_ = false;  // also set when the task failed
    bool order_ok_ = false;    // written once, before order_done_ is set
    bool done_ = false;
    zel_cpp::OrderStageRecord order_;
    zel_cpp::CageStageRecord cages_;
    std::exception_ptr failure_;
    std::thread thread_;
};

py::dict analyze(const py::dict& frame, const py::dict& options) {
    const zel_cpp::FrameRecord frame_record = zel_cpp::parse_frame(frame);
    const zel_cpp::AnalysisOptions options_record = zel_cpp::parse_options(options);
    const bool interruptible = on_main_thread();
    // Ctrl-C: the analysis looks now and then whether a signal is pending,
    // taking the interpreter lock back only for that look. A raised
    // KeyboardInterrupt stays set while the analysis unwinds. Off the main
    // thread Python runs no signal handlers: the check then only carries a
    // stop asked for by this call itself.
    const zel_cpp::InterruptCheck interrupt([interruptible] {
        if (!interruptible) return false;
        const py::gil_scoped_acquire hold;
        return PyErr_CheckSignals() != 0;
    });
    const zel_cpp::InterruptCheck* const check = interruptible ? &interrupt : nullptr;
    zel_cpp::AnalysisResult result;
    try {
        if (options_record.threads <= 1) {
            // Only native records are touched while other Python threads run.
            const py::gil_scoped_release release;
            result = zel_cpp::run_analysis(frame_record, options_record, check);
            zel_cpp::return_freed_memory(frame_record);
        } else {
            zel_cpp::GraphStageRecord stage;
            {
                const py::gil_scoped_release release;
                stage = zel_cpp::analyse_graph_and_rings(frame_record, options_record, check);
                zel_cpp::return_freed_memory(frame_record);
            }
            result.graph_mode = stage.graph.mode;
            result.edges = stage.graph.edges;
            result.occupancy_evaluated = !frame_record.guests.empty();
            // The task and the builder both read the stage's rings.
            zel_cpp::StagedResultBuilder builder(result, stage.rings, frame_record);
            zel_cpp::CageStageRecord cages;
            std::vector<std::string> order_warnings;
            {
                CageOrderTask task(frame_record, stage, interrupt);
                builder.add_graph_and_rings();
                zel_cpp::OrderStageRecord order = task.take_order();
                result.f3f4 = std::move(order.f3f4);
                order_warnings = std::move(order.warnings);
                builder.add_order();
                cages = task.take_cages();
            }
            // Converted, and no longer read by the task: freed before the
            // cages become Python objects too.
            std::vector<zel_cpp::RingRecord>().swap(stage.rings);
            stage.graph = {};
            zel_cpp::return_freed_memory(frame_record);
            result.cages = std::move(cages.cages);
            // The cage search's warnings come before F3/F4's, as in the sequential call.
            result.warnings = std::move(cages.warnings);
            result.warnings.insert(result.warnings.end(), std::make_move_iterator(order_warnings.begin()),
                                   std::make_move_iterator(order_warnings.end()));
            return builder.finish();
        }
    } catch (const zel_cpp::AnalysisInterrupted&) {
        raise_interrupted();
    }
    return zel_cpp::build_result_releasing(result, frame_record);
}

}  // namespace

PYBIND11_MODULE(_zel_cpp, module) {
    module.doc() = "ZEL graph, ring, cage, occupancy, and F3/F4 core.";
    py::register_local_exception_translator(&zel_cpp::translate_invalid_argument);
    module.def("core_version", [] { return std::string(zel_cpp::core_version_text); });
    module.def("analyze", &analyze, py::arg("frame"), py::arg("options") = py::dict(),
               "Analyze one normalized ZEL frame while releasing the Python GIL.");
}
