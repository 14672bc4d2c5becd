// A stand-in for the network loop in tests: while it lives, a thread of its
// own owns the world and runs the jobs other threads post, so that the test's
// thread may wait for them (a save, a console line, a snapshot) as the
// console or an HTTP worker does. `between` runs after each turn, as a
// datagram would between jobs.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "core/owner.h"

struct test_loop {
    explicit test_loop(std::function<void()> between = {}) : between_(std::move(between))
    {
        std::atomic<bool> claimed{false};
        thread_ = std::thread([this, &claimed] {
            world_claim();
            claimed = true;
            while (!stop_.load()) {
                world_runPosted();
                if (between_)
                    between_();
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            world_runPosted();
        });
        while (!claimed.load())
            std::this_thread::yield();
    }
    ~test_loop()
    {
        stop_ = true;
        thread_.join();
        world_claim();  // the test's thread again
    }
    test_loop(const test_loop&) = delete;
    test_loop& operator=(const test_loop&) = delete;

private:
    std::function<void()> between_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
