// One extra thread for a call that has work to overlap with its own, taken
// only while the process runs fewer such threads than it has cores besides
// the callers'. Without one, the jobs run on the caller's thread when waited
// for, in the order they were posted, so results never depend on which.
#pragma once

#include <nanobind/nanobind.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrix::image {

class HelperThread {
public:
    using Job = std::function<void()>;

    // Call with the GIL held; jobs start with it held too, on either thread.
    HelperThread();
    // Waits for a running job (GIL released) and drops those not started.
    ~HelperThread();
    HelperThread(const HelperThread &) = delete;
    HelperThread &operator=(const HelperThread &) = delete;

    bool threaded() const { return thread_.joinable(); }
    // Returns the job's ticket for wait().
    std::size_t post(Job job);
    // Returns once the job has run, rethrowing what it threw. GIL held on entry.
    void wait(std::size_t ticket);

private:
    void serve();
    void run_inline(std::size_t ticket);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    std::vector<std::exception_ptr> failures_;  // by ticket
    std::size_t posted_ = 0, finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kestrix::image
