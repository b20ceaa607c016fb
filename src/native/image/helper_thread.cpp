#include "helper_thread.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace kestrix::image {

namespace nb = nanobind;

namespace {

std::atomic<unsigned> helpers_running{0};

// Cores this process may run on: its affinity mask, else the machine's count.
unsigned usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Each caller's thread keeps a core busy itself, so helpers get the rest.
bool take_slot() {
    const unsigned cores = usable_cores();
    if (cores < 2) return false;
    const unsigned limit = cores - 1;
    unsigned running = helpers_running.load();
    while (running < limit)
        if (helpers_running.compare_exchange_weak(running, running + 1)) return true;
    return false;
}

}  // namespace

HelperThread::HelperThread() {
    if (!take_slot()) return;
    try {
        thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error &) {
        --helpers_running;
    }
}

HelperThread::~HelperThread() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    {
        nb::gil_scoped_release release;
        thread_.join();
    }
    --helpers_running;
}

std::size_t HelperThread::post(Job job) {
    std::size_t ticket;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ticket = posted_++;
        queue_.push_back(std::move(job));
        failures_.emplace_back();
    }
    changed_.notify_all();
    return ticket;
}

void HelperThread::run_inline(std::size_t ticket) {
    while (finished_ <= ticket) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        try {
            job();
        } catch (...) {
            failures_[finished_] = std::current_exception();
        }
        ++finished_;
    }
}

void HelperThread::wait(std::size_t ticket) {
    if (!thread_.joinable()) {
        run_inline(ticket);
    } else {
        nb::gil_scoped_release release;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ > ticket; });
    }
    // A failure is rethrown once, by the first wait that sees it.
    if (std::exception_ptr failure = std::exchange(failures_[ticket], nullptr)) std::rethrow_exception(failure);
}

// The mutex is never held while waiting for the GIL, on either thread, so
// the two locks cannot deadlock.
void HelperThread::serve() {
    nb::gil_scoped_acquire acquire;
    for (;;) {
        Job job;
        {
            nb::gil_scoped_release release;
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_[finished_++] = std::move(failure);
        }
        changed_.notify_all();
    }
}

}  // namespace kestrix::image
