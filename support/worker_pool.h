// The process-wide worker pool: parallel maps over an index range.
//
// Created on the first parallel call, shared by every caller thread, never
// shut down; a child process forked after the pool was started builds a new
// pool on its next parallel call.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace vona {

// Runs body(i) for every i in [0, n), each exactly once, on the pool's
// workers; blocks until every piece is done. If some body threw, the first
// exception is rethrown here after all pieces have finished.
//
// A caller inside an InterruptScope does not take pieces itself: it waits,
// asking its InterruptCheck about every 50 ms whether to stop. On a stop,
// pieces not yet started are dropped, the pieces running are waited for,
// and parallel_for throws Interrupted.
void parallel_for(size_t n, const std::function<void(size_t)>& body);

// Asked by a waiting caller whether the call should stop (e.g. a signal).
class InterruptCheck {
public:
    virtual bool stop_now() = 0;

protected:
    ~InterruptCheck() = default;
};

// Makes the parallel_for calls of this thread interruptible for its lifetime.
class InterruptScope {
public:
    explicit InterruptScope(InterruptCheck& check);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck* previous_;
};

// Thrown by parallel_for when its InterruptCheck asked it to stop.
struct Interrupted {};

// True inside a body whose job is being stopped: a long body may check it
// now and then and return early (its result is thrown away).
bool stop_requested();

// The caller's side of parallel_for_streamed. consume, stop_now and the
// end of a wait run on the calling thread; the calls come in this pattern:
// (consume | pause ... [resume stop_now pause ...] resume)*.
class Stream {
public:
    // Takes the finished result of index i, once for each index: in index
    // order, except that the caller takes each result it computed itself
    // at once. May throw, which stops the call.
    virtual void consume(size_t i) = 0;
    // The caller is about to block until more results are finished (it may
    // let go of a lock here), and the block is over (take it back).
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Asked after every 50 ms of waiting: should the call stop?
    virtual bool stop_now() = 0;
    // May the caller process index i itself? Only items that end soon
    // should be taken: the caller does not look for a stop while it runs one.
    virtual bool may_take(size_t i) = 0;

protected:
    ~Stream() = default;
};

// Runs body(i) for every i in [0, n), like parallel_for, while the calling
// thread hands each finished index to stream.consume: the
// caller's share of the work (say, making Python objects of the results)
// overlaps with the bodies instead of following them. The caller runs
// bodies too (those stream.may_take allows), one index per pause, whenever
// the next result is not ready; it asks stream.stop_now
// about every 50 ms. A body that throws, a consume that throws or a stop ends
// the call once the pieces running have finished: the first exception is
// rethrown, or Interrupted for a stop. No body runs after the call returns.
void parallel_for_streamed(size_t n, const std::function<void(size_t)>& body, Stream& stream);

// Runs a task on a pool worker while the calling thread goes on, as the
// other half of a pair whose halves overlap (the caller producing, the task
// consuming). join waits for the task, or runs it on the calling thread when
// no worker has started it (all busy, or none), so the task must be able to
// finish once the caller has done its half; it rethrows what the task threw.
// The destructor joins too, without rethrowing.
class Async {
public:
    explicit Async(std::function<void()> task);
    ~Async();
    Async(const Async&) = delete;
    Async& operator=(const Async&) = delete;
    void join();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Creates the pool if it does not exist yet, as a parallel call would: a
// call that turns out too small to share its work still starts the pool.
void start_pool();

// Number of workers the pool has (or will have when created).
size_t pool_worker_count();

// 0 .. pool_worker_count() - 1 on the pool's workers, SIZE_MAX on any other
// thread: lets a caller keep per-worker state for one call without locks.
size_t pool_thread_index();

}  // namespace vona
