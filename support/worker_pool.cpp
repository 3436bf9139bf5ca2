// The process-wide worker pool.
//
// Jobs are index ranges. Each job carries an atomic claim cursor; whoever
// works on the job (pool workers and the submitting thread itself) claims a
// chunk of about remaining / (2 * participants) indexes at a time, so the
// first chunks give each thread a couple of large pieces and the tail is
// handed out in ever smaller pieces to whichever thread runs idle first.
// Every index is claimed exactly once because the cursor only moves forward.
//
// The submitting thread helps with its own job. That keeps a job moving even
// when every worker is busy with other callers' jobs (or when no worker
// thread could be started), and it makes a nested parallel_for from inside a
// body safe: the waiting thread can always finish its job alone.
//
// A streamed job's caller helps an index at a time between taking results
// (see run_streamed), claimed from the back of the range while the workers
// claim from the front. Any other caller that can be interrupted
// (InterruptScope) waits instead of helping, so that it can ask about a stop
// every 50 ms however long a piece runs. A stop moves the cursor to the end:
// nothing unclaimed starts, and the caller waits only for the pieces already
// running.
//
// After fork() the child has none of the parent's threads, and the pool's
// mutex may have been held by one of them. The child therefore forgets the
// old pool without touching it (the object is leaked on purpose) and builds
// a fresh one on its next parallel call.
#include "worker_pool.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "error.h"

namespace vona {
namespace {

// ---- How many workers -------------------------------------------------

size_t affinity_cpus() {
    // The mask may be wider than the fixed cpu_set_t on very large machines.
    for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (!set) break;
        size_t size = CPU_ALLOC_SIZE(ncpu);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? static_cast<size_t>(count) : 1;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) break;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<size_t>(online) : 1;
}

bool read_file(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return false;
    out.clear();
    char buf[4096];
    size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < (1u << 20)) out.append(buf, k);
    std::fclose(f);
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

bool has_item(std::string_view list, std::string_view item) {
    for (auto p : split(list, ','))
        if (p == item) return true;
    return false;
}

bool parse_number(std::string_view s, double& v) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    if (s.empty()) return false;
    std::string tmp(s);
    char* end = nullptr;
    v = std::strtod(tmp.c_str(), &end);
    return end && *end == '\0';
}

// Processors allowed by a quota/period pair, or 0 for no limit.
size_t quota_cpus(double quota, double period) {
    if (!(quota > 0) || !(period > 0)) return 0;
    double c = std::ceil(quota / period);
    return c < 1 ? 1 : static_cast<size_t>(std::min(c, 1e6));
}

size_t cpu_max_file(const std::string& dir) {  // cgroup v2: "max 100000" or "200000 100000"
    std::string text;
    if (!read_file(dir + "/cpu.max", text)) return 0;
    auto fields = split(text, ' ');
    double quota, period;
    if (fields.size() < 2 || !parse_number(fields[0], quota) || !parse_number(fields[1], period)) return 0;
    return quota_cpus(quota, period);
}

size_t cfs_files(const std::string& dir) {  // cgroup v1: quota -1 means none
    std::string q, p;
    double quota, period;
    if (!read_file(dir + "/cpu.cfs_quota_us", q) || !read_file(dir + "/cpu.cfs_period_us", p)) return 0;
    if (!parse_number(q, quota) || !parse_number(p, period)) return 0;
    return quota_cpus(quota, period);
}

struct CgroupMount {
    bool v2;
    std::string root;   // the part of the hierarchy mounted there
    std::string point;  // where it is mounted
};

std::vector<CgroupMount> cgroup_mounts() {
    std::vector<CgroupMount> mounts;
    std::string text;
    if (read_file("/proc/self/mountinfo", text)) {
        for (auto line : split(text, '\n')) {
            // id parent dev root point options [optional...] - fstype source superoptions
            auto f = split(line, ' ');
            size_t dash = 0;
            while (dash < f.size() && f[dash] != "-") ++dash;
            if (dash < 5 || dash + 1 >= f.size()) continue;
            std::string_view fstype = f[dash + 1];
            bool v2 = fstype == "cgroup2";
            bool v1cpu = fstype == "cgroup" && dash + 3 < f.size() && has_item(f[dash + 3], "cpu");
            if (v2 || v1cpu) mounts.push_back({v2, std::string(f[3]), std::string(f[4])});
        }
    }
    if (mounts.empty()) {  // the usual places
        mounts.push_back({true, "/", "/sys/fs/cgroup"});
        mounts.push_back({true, "/", "/sys/fs/cgroup/unified"});
        mounts.push_back({false, "/", "/sys/fs/cgroup/cpu"});
        mounts.push_back({false, "/", "/sys/fs/cgroup/cpu,cpuacct"});
    }
    return mounts;
}

// The tightest CPU quota on the process's cgroup and its ancestors; 0 when
// none is set or none can be read.
size_t cgroup_cpus() {
    std::string v2_path = "/", v1_path = "/";
    std::string text;
    if (read_file("/proc/self/cgroup", text)) {
        for (auto line : split(text, '\n')) {
            // hierarchy-id:controllers:path (the path may itself hold colons)
            size_t a = line.find(':');
            size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
            if (b == std::string_view::npos) continue;
            std::string_view controllers = line.substr(a + 1, b - a - 1);
            std::string_view path = line.substr(b + 1);
            if (line.substr(0, a) == "0" && controllers.empty()) v2_path = std::string(path);
            else if (has_item(controllers, "cpu")) v1_path = std::string(path);
        }
    }
    size_t best = 0;
    auto take = [&](size_t c) {
        if (c && (!best || c < best)) best = c;
    };
    for (const auto& m : cgroup_mounts()) {
        std::string path = m.v2 ? v2_path : v1_path;
        // Inside a cgroup namespace or a bind mount only the part below the
        // mount's root is visible.
        if (m.root != "/" && path.compare(0, m.root.size(), m.root) == 0) path = path.substr(m.root.size());
        if (path.empty() || path[0] != '/') path = "/" + path;
        // Walk up to the mount point: a parent's limit binds the child too.
        for (;;) {
            std::string dir = m.point + (path == "/" ? "" : path);
            take(m.v2 ? cpu_max_file(dir) : cfs_files(dir));
            if (path == "/") break;
            size_t slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return best;
}

size_t wanted_workers() {
    size_t n = affinity_cpus();
    size_t quota = cgroup_cpus();
    if (quota && quota < n) n = quota;
    return n < 1 ? 1 : n;
}

// ---- Jobs -------------------------------------------------------------

struct Job {
    Job(size_t n_, const std::function<void(size_t)>& body_, size_t participants, bool two_ended_ = false)
        : body(body_), n(n_), divisor(2 * participants), two_ended(two_ended_), back(n_) {}

    const std::function<void(size_t)>& body;
    const size_t n;
    const size_t divisor;

    // Next unclaimed index from the front; n once every index is claimed.
    alignas(64) std::atomic<size_t> cursor{0};
    // A two-ended job is also claimed one index at a time from the back:
    // [back, n) is taken. The two ends meet under claim_mu.
    const bool two_ended;
    size_t back;
    std::mutex claim_mu;
    alignas(64) std::atomic<size_t> finished{0};  // indexes whose piece has ended (checked by run only)
    std::atomic<size_t> ran{0};                    // bodies that returned normally
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false};  // interrupted: remaining pieces dropped
    std::exception_ptr error;  // written once, by the thread that set failed

    // Streamed jobs: the state of each index (0 pending, 1 ran, 2 failed or
    // skipped, 3 consumed early by the caller), and the index the caller
    // sleeps on (npos when awake).
    std::atomic<uint8_t>* state = nullptr;
    std::atomic<size_t> waiting_for{SIZE_MAX};
    bool light_settle = false;  // workers publish without a fence (see settle)
    std::mutex progress_mu;
    std::condition_variable progress;

    // Guarded by the pool's mutex.
    size_t users = 0;  // workers currently on this job
    bool listed = false;
    std::condition_variable idle;  // users dropped to 0
};

bool claim(Job& job, size_t& begin, size_t& end) {
    if (job.two_ended) {
        std::lock_guard<std::mutex> lk(job.claim_mu);
        const size_t cur = job.cursor.load(std::memory_order_relaxed);
        if (cur >= job.back) return false;
        begin = cur;
        end = cur + std::max<size_t>(1, (job.back - cur) / job.divisor);
        job.cursor.store(end == job.back ? job.n : end, std::memory_order_relaxed);
        return true;
    }
    size_t cur = job.cursor.load(std::memory_order_relaxed);
    while (cur < job.n) {
        size_t chunk = std::max<size_t>(1, (job.n - cur) / job.divisor);
        if (job.cursor.compare_exchange_weak(cur, cur + chunk, std::memory_order_relaxed)) {
            begin = cur;
            end = cur + chunk;
            return true;
        }
    }
    return false;
}

// ---- Asymmetric fence -------------------------------------------------
//
// A streamed job's caller must not sleep on an index whose end the worker
// has published without seeing that the caller waits for it. Ordering the
// worker's publication before its look at waiting_for takes a full fence,
// and the fence stalls until the worker's just-written result has left its
// store buffer: a visible cost for every index, while the caller sleeps
// only a few times per call. With membarrier the caller pays instead: the
// system call makes every running thread of the process execute a full
// fence, so either the publication is visible to the caller's look at
// state after it, or the worker's look at waiting_for comes after it and
// sees the caller waiting.

// Registers this process for expedited barriers; false when the kernel (or
// a seccomp filter) does not allow them.
bool register_heavy_barrier() {
#ifdef __NR_membarrier
    const long cmds = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

bool heavy_barrier() {
#ifdef __NR_membarrier
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

// Publishes the end of index i of a streamed job and wakes the caller if it
// sleeps on i: one of the two sides always sees the other's write (above;
// without the system call both use sequentially consistent operations).
// The notify is made under progress_mu, which the caller holds from its
// last look at state until it sleeps.
void settle(Job& job, size_t i, uint8_t value) {
    if (job.light_settle) {
        job.state[i].store(value, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the caller's barrier does the rest
        if (job.waiting_for.load(std::memory_order_relaxed) != i) return;
    } else {
        job.state[i].store(value);
        if (job.waiting_for.load() != i) return;
    }
    std::lock_guard<std::mutex> lk(job.progress_mu);
    job.progress.notify_one();
}

thread_local const Job* tl_job = nullptr;  // the job whose body this thread runs
thread_local size_t tl_worker_index = SIZE_MAX;  // this thread's place among the pool's workers
thread_local InterruptCheck* tl_check = nullptr;

// Marks the job whose bodies this thread runs, for stop_requested; nested
// parallel_for calls restore the outer job.
struct CurrentJob {
    const Job* outer = tl_job;
    explicit CurrentJob(const Job& j) { tl_job = &j; }
    ~CurrentJob() { tl_job = outer; }
    CurrentJob(const CurrentJob&) = delete;
    CurrentJob& operator=(const CurrentJob&) = delete;
};

// Runs the body for index i (the caller has set tl_job) unless the call is
// failing or stopping anyway; true when it ran and returned normally.
bool run_body(Job& job, size_t i) {
    if (job.failed.load(std::memory_order_relaxed) || job.stopped.load(std::memory_order_relaxed)) return false;
    try {
        job.body(i);
        return true;
    } catch (...) {
        if (!job.failed.exchange(true, std::memory_order_acq_rel)) job.error = std::current_exception();
        return false;
    }
}

// run_body, and the end published to a streamed job's caller; 1 when it ran.
size_t run_index(Job& job, size_t i) {
    const bool ran = run_body(job, i);
    if (job.state) settle(job, i, ran ? 1 : 2);
    return ran;
}

void run_pieces(Job& job) {
    CurrentJob current(job);
    size_t begin, end;
    while (claim(job, begin, end)) {
        size_t ok = 0;
        for (size_t i = begin; i < end; ++i) ok += run_index(job, i);
        if (ok) job.ran.fetch_add(ok, std::memory_order_relaxed);
        job.finished.fetch_add(end - begin, std::memory_order_release);
    }
}

// Leaves nothing to claim: after a stop, no unclaimed index starts.
void exhaust(Job& job) {
    // A two-ended claim in progress could otherwise write its end over n.
    std::unique_lock<std::mutex> lk(job.claim_mu, std::defer_lock);
    if (job.two_ended) lk.lock();
    job.cursor.store(job.n, std::memory_order_relaxed);
}

// Claims the next unclaimed index alone (the last one of a two-ended job),
// if take(index) allows it.
template <class Take>
bool claim_one(Job& job, size_t& i, Take&& take) {
    if (job.two_ended) {
        std::lock_guard<std::mutex> lk(job.claim_mu);
        const size_t cur = job.cursor.load(std::memory_order_relaxed);
        if (cur >= job.back || !take(job.back - 1)) return false;
        i = --job.back;
        if (cur == job.back) job.cursor.store(job.n, std::memory_order_relaxed);
        return true;
    }
    size_t cur = job.cursor.load(std::memory_order_relaxed);
    while (cur < job.n && take(cur))
        if (job.cursor.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed)) {
            i = cur;
            return true;
        }
    return false;
}

// ---- The pool ---------------------------------------------------------

class Pool {
public:
    explicit Pool(size_t wanted) {
        // Workers take no asynchronous signals: those belong to the Python
        // threads, whose handlers the interpreter runs.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        for (size_t i = 0; i < wanted; ++i) {
            try {
                std::thread(&Pool::worker_main, this, i).detach();
                ++workers_;
            } catch (const std::system_error&) {
                break;  // fewer workers; callers still finish their own jobs
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        // Also in a forked child, whose fresh pool registers it anew.
        heavy_barrier_ = workers_ && register_heavy_barrier();
    }

    size_t workers() const { return workers_; }

    void run(size_t n, const std::function<void(size_t)>& body, InterruptCheck* check) {
        // Without workers the caller must do the work itself.
        if (workers_ == 0) check = nullptr;
        Job job(n, body, check ? workers_ : workers_ + 1);
        list(job);
        // A helping caller takes a share itself, so n - 1 helpers are enough.
        size_t helpers = std::min(workers_, check ? n : n - 1);
        if (helpers == workers_) work_.notify_all();
        else
            for (size_t i = 0; i < helpers; ++i) work_.notify_one();

        if (check) {
            wait_interruptible(job, *check);
        } else {
            run_pieces(job);
            unlist_and_wait(job);
        }
        if (job.stopped.load(std::memory_order_relaxed)) throw Interrupted{};
        if (job.finished.load(std::memory_order_acquire) != n)
            VONA_FAIL("worker pool: " + std::to_string(job.finished.load()) + " of " + std::to_string(n) +
                      " items finished");
        if (job.error) std::rethrow_exception(job.error);
        if (job.ran.load(std::memory_order_relaxed) != n)
            VONA_FAIL("worker pool: " + std::to_string(job.ran.load()) + " of " + std::to_string(n) +
                      " items ran");
    }

    // The caller is one of the job's threads: it takes results in order as
    // they come, and while the next one is not ready it computes unclaimed
    // indexes itself (short ones, as the stream judges), one at a time,
    // so that it comes back to the results soon. It takes them from the back:
    // where the cost of items varies along the list (a batch of code
    // followed by prose, whose conversion costs several times more), the
    // costly end does not all come to the caller last, to be converted
    // while the helpers have run out of work. Pool workers join as helpers,
    // one fewer than there are workers: with the caller that keeps one
    // thread per core; a third thread would only take turns with the
    // caller, and a caller waiting for its turn holds back the whole call.
    void run_streamed(size_t n, const std::function<void(size_t)>& body, Stream& stream) {
        auto state = std::make_unique<std::atomic<uint8_t>[]>(n);  // zeroed: all pending
        Job job(n, body, std::max<size_t>(workers_, 1), /*two_ended=*/true);
        job.state = state.get();
        job.light_settle = heavy_barrier_;
        // At least one helper: items the caller may not take need a worker.
        // (Without any worker the caller has to take every item.)
        const size_t helpers = std::min(workers_ > 1 ? workers_ - 1 : workers_, n);
        if (helpers) {
            list(job);
            for (size_t k = 0; k < helpers; ++k) work_.notify_one();
        }

        using Clock = std::chrono::steady_clock;
        constexpr uint8_t TAKEN = 3;  // state of an index already consumed
        size_t own_ran = 0;  // bodies the caller ran itself that returned normally
        auto last_check = Clock::now();
        std::exception_ptr error;
        bool complete = false;
        try {
            size_t i = 0;
            while (i < n) {
                uint8_t s = job.state[i].load();
                if (s == 1) {
                    stream.consume(i);
                    ++i;
                    continue;
                }
                if (s == TAKEN) {
                    ++i;
                    continue;
                }
                if (s == 2) break;
                // One index per pause: an index is worth a pause and resume
                // of the caller's lock (the batch calls make each one a block
                // of items), and the caller soon comes back to the results,
                // its own while they are still in this core's cache. Nobody
                // else waits on the index, so its state is written plainly,
                // after the fact.
                size_t own;
                if (claim_one(job, own, [&](size_t j) { return helpers == 0 || stream.may_take(j); })) {
                    bool ran;
                    stream.pause();
                    {
                        CurrentJob current(job);
                        own_ran += ran = run_body(job, own);
                    }
                    stream.resume();
                    job.state[own].store(ran ? TAKEN : 2, std::memory_order_relaxed);
                    if (ran) stream.consume(own);
                    if (Clock::now() - last_check >= CHECK_EVERY) {
                        last_check = Clock::now();
                        if (stream.stop_now()) {
                            job.stopped.store(true, std::memory_order_relaxed);
                            break;
                        }
                    }
                    continue;
                }
                // All claimed: sleep until a stretch of results is ready, not
                // just the next one, as a wake-up per result costs the
                // helpers more than the caller's share of the work. The
                // stretch shrinks towards the end so that little is left to
                // take once the helpers are done.
                size_t ahead = std::min<size_t>(64, (n - i) / (4 * std::max<size_t>(helpers, 1)));
                if (!wait_until_settled(job, i + ahead, stream)) break;
                if (ahead && job.state[i].load() == 0 && !wait_until_settled(job, i, stream)) break;
            }
            complete = i == n;
        } catch (...) {
            error = std::current_exception();
        }
        job.ran.fetch_add(own_ran, std::memory_order_relaxed);
        if (!complete) {  // nothing unclaimed may start; running pieces skip the rest
            if (error) job.stopped.store(true, std::memory_order_relaxed);
            exhaust(job);
        }
        if (helpers) {
            // The job lives on this stack: wait until no worker is on it,
            // without holding the caller's lock (taking that back under mu_
            // could deadlock with a thread that holds it and wants mu_).
            std::unique_lock<std::mutex> lk(mu_);
            unlist(job);
            if (job.users != 0) {
                lk.unlock();
                stream.pause();
                lk.lock();
                job.idle.wait(lk, [&] { return job.users == 0; });
                lk.unlock();
                stream.resume();
            }
        }
        if (error) std::rethrow_exception(error);
        if (job.stopped.load(std::memory_order_relaxed)) throw Interrupted{};
        if (job.error) std::rethrow_exception(job.error);
        if (!complete || job.ran.load(std::memory_order_relaxed) != n)
            VONA_FAIL("worker pool: " + std::to_string(job.ran.load()) + " of " + std::to_string(n) +
                      " items ran");
    }

    // An Async task: listed for one worker to take.
    void start(Job& job) {
        list(job);
        work_.notify_one();
    }

    // The end of an Async task: run here unless a worker took it, then wait
    // until no worker is on it.
    void finish(Job& job) {
        size_t i;
        if (claim_one(job, i, [](size_t) { return true; })) run_claimed(job, i);
        unlist_and_wait(job);
    }

private:
    static constexpr auto CHECK_EVERY = std::chrono::milliseconds(50);  // a streamed caller's look for a stop

    void list(Job& job) {
        std::lock_guard<std::mutex> lk(mu_);
        jobs_.push_back(&job);
        job.listed = true;
    }

    // Once unlisted no worker can join; waits for those still on the job.
    void unlist_and_wait(Job& job) {
        std::unique_lock<std::mutex> lk(mu_);
        unlist(job);
        job.idle.wait(lk, [&] { return job.users == 0; });
    }

    // Runs index i, claimed alone by this thread.
    static void run_claimed(Job& job, size_t i) {
        CurrentJob current(job);
        job.ran.fetch_add(run_index(job, i), std::memory_order_relaxed);
        job.finished.fetch_add(1, std::memory_order_release);
    }

    // Sleeps (paused) until index i of a streamed job has ended; false when
    // the stream asked for a stop instead.
    static bool wait_until_settled(Job& job, size_t i, Stream& stream) {
        stream.pause();
        job.waiting_for.store(i);
        // Should the barrier ever fail, a worker's wake-up may be missed:
        // look again every millisecond instead of relying on it.
        const auto nap = job.light_settle && !heavy_barrier() ? std::chrono::milliseconds(1) : CHECK_EVERY;
        auto last_check = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lk(job.progress_mu);
        for (;;) {
            if (job.state[i].load() != 0) {
                job.waiting_for.store(SIZE_MAX);
                lk.unlock();
                stream.resume();
                return true;
            }
            const bool timed_out = job.progress.wait_for(lk, nap) == std::cv_status::timeout;
            if (timed_out && std::chrono::steady_clock::now() - last_check >= CHECK_EVERY) {
                last_check = std::chrono::steady_clock::now();
                lk.unlock();
                stream.resume();
                if (stream.stop_now()) {
                    job.waiting_for.store(SIZE_MAX);
                    job.stopped.store(true, std::memory_order_relaxed);
                    return false;
                }
                stream.pause();
                lk.lock();
            }
        }
    }

    // Every index claimed and no worker on the job means every piece ended.
    void wait_interruptible(Job& job, InterruptCheck& check) {
        std::unique_lock<std::mutex> lk(mu_);
        auto done = [&] { return job.cursor.load(std::memory_order_relaxed) >= job.n && job.users == 0; };
        while (!done()) {
            if (job.idle.wait_for(lk, std::chrono::milliseconds(50), done)) break;
            if (job.stopped.load(std::memory_order_relaxed)) continue;
            lk.unlock();
            bool stop = check.stop_now();
            lk.lock();
            if (stop) {
                job.stopped.store(true, std::memory_order_relaxed);
                exhaust(job);
            }
        }
        unlist(job);
    }

    void unlist(Job& job) {
        if (!job.listed) return;
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        job.listed = false;
    }

    // Under mu_: the job with unclaimed work and the fewest workers, so that
    // concurrent callers share the workers. Drained jobs leave the list.
    Job* pick() {
        Job* best = nullptr;
        for (size_t i = 0; i < jobs_.size();) {
            Job* j = jobs_[i];
            if (j->cursor.load(std::memory_order_relaxed) >= j->n) {
                j->listed = false;
                jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (!best || j->users < best->users) best = j;
            ++i;
        }
        return best;
    }

    void worker_main(size_t index) {
        tl_worker_index = index;
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            Job* job = pick();
            if (!job) {
                work_.wait(lk);
                continue;
            }
            ++job->users;
            lk.unlock();
            run_pieces(*job);
            lk.lock();
            // The job lives on its caller's stack: after this notify (made
            // with mu_ held, which the caller needs before it can return)
            // this thread never touches it again.
            if (--job->users == 0) job->idle.notify_all();
        }
    }

    std::mutex mu_;
    std::condition_variable work_;
    std::vector<Job*> jobs_;
    size_t workers_ = 0;
    bool heavy_barrier_ = false;  // registered for membarrier (see settle)
};

// The pool is reached through g_pool; g_create serialises its creation.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_create;

// Fork: hold g_create across fork() so the child never inherits it locked by
// a thread it does not have. The pool's own mutex may be inherited locked,
// but the child never looks at the old pool.
void before_fork() { g_create.lock(); }
void after_fork_parent() { g_create.unlock(); }
void after_fork_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);  // leaked: its threads are gone
    g_create.unlock();
}

// Registered when the module is loaded, not on first use: pthread_atfork
// takes the lock that fork() holds while it runs before_fork.
const int g_atfork_registered = pthread_atfork(before_fork, after_fork_parent, after_fork_child);

Pool& pool() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    if (p) return *p;
    std::lock_guard<std::mutex> lk(g_create);
    p = g_pool.load(std::memory_order_acquire);
    if (!p) {
        p = new Pool(wanted_workers());
        g_pool.store(p, std::memory_order_release);
    }
    return *p;
}

}  // namespace

void parallel_for(size_t n, const std::function<void(size_t)>& body) {
    (void)g_atfork_registered;
    Pool& p = pool();  // created also for an empty range
    if (n == 0) return;
    InterruptCheck* check = tl_check;
    if (n == 1 && !check) {  // nothing to share
        body(0);
        return;
    }
    p.run(n, body, check);
}

void parallel_for_streamed(size_t n, const std::function<void(size_t)>& body, Stream& stream) {
    Pool& p = pool();
    if (n == 0) return;
    p.run_streamed(n, body, stream);
}

struct Async::State {
    explicit State(std::function<void()> t) : task(std::move(t)), body([this](size_t) { task(); }), job(1, body, 1) {}
    std::function<void()> task;
    std::function<void(size_t)> body;
    Job job;
    bool joined = false;
};

Async::Async(std::function<void()> task) : state_(std::make_unique<State>(std::move(task))) { pool().start(state_->job); }

Async::~Async() {
    if (!state_->joined) pool().finish(state_->job);
}

void Async::join() {
    if (state_->joined) return;
    state_->joined = true;
    pool().finish(state_->job);
    if (state_->job.error) std::rethrow_exception(state_->job.error);
}

InterruptScope::InterruptScope(InterruptCheck& check) : previous_(tl_check) { tl_check = &check; }
InterruptScope::~InterruptScope() { tl_check = previous_; }

bool stop_requested() {
    const Job* job = tl_job;
    return job && job->stopped.load(std::memory_order_relaxed);
}

size_t pool_thread_index() { return tl_worker_index; }

void start_pool() {
    (void)g_atfork_registered;
    pool();
}

size_t pool_worker_count() {
    Pool* p = g_pool.load(std::memory_order_acquire);
    return p ? std::max<size_t>(1, p->workers()) : wanted_workers();
}

}  // namespace vona
