// Threads at the peak while thousands of requests wait on a blocked server (a gate stands in for
// it): a thread per request, as the extension once ran them, against the tracker's queue. The
// counters "peak_threads" (threads added, from /proc/self/task) and "workers" are what to read;
// the time is that of queueing, releasing and finishing every request.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <future>
#include <thread>

#include "CorvaneProvider/TaskTracker.hpp"

namespace {

using namespace corvane;

std::size_t processThreads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

std::shared_ptr<TaskTracker> tracker() {
    TaskTracker::Options options;
    options.transferWorkers = [] { return std::size_t{4}; };  // the setting's default
    return TaskTracker::make(options);
}

template <typename Start>
void queueBlocked(benchmark::State& state, Start start) {
    const auto requests = static_cast<int>(state.range(0));
    std::size_t peak = 0;
    std::size_t workers = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Threads of an earlier run that have ended their work may still be exiting.
        std::size_t baseline = processThreads();
        for (int i = 0; i < 200 && baseline > 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            baseline = processThreads();
        }
        state.ResumeTiming();
        auto tasks = tracker();
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        for (int i = 0; i < requests; ++i) {
            start(*tasks, [gate](std::stop_token) { gate.wait(); });
        }
        peak = std::max(peak, processThreads() - baseline);
        workers = std::max(workers, tasks->peakWorkers());
        open.set_value();
        tasks->waitForAll();
        tasks->drain();
    }
    state.counters["peak_threads"] = static_cast<double>(peak);
    state.counters["workers"] = static_cast<double>(workers);
}

void BM_ThreadPerRequest(benchmark::State& state) {
    queueBlocked(state,
                 [](TaskTracker& tasks, platform::TaskBody body) { tasks.spawn(std::move(body)); });
}

void BM_QueuedRequests(benchmark::State& state) {
    queueBlocked(state, [](TaskTracker& tasks, platform::TaskBody body) {
        tasks.enqueue(TaskTracker::Kind::transfer, std::move(body), [] {});
    });
}

BENCHMARK(BM_ThreadPerRequest)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QueuedRequests)->Arg(3000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
