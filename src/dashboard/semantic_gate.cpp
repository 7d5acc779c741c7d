// The semantic worker gate: every embedding-touching call of the dashboard
// runs on one worker thread behind one permit taken without waiting.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/thread_annotations.hpp"
#include "dashboard/handlers_internal.hpp"

namespace trevik::dashboard {
namespace {

const char BUSY_MESSAGE[] =
    "semantic search is busy \u2014 an embedding query is already in flight; retry in a moment";
const char TIMEOUT_MESSAGE[] =
    "semantic search timed out \u2014 the embedding model is still loading; retry shortly";

// One worker thread named "semantic", started by the first job, and the one
// permit. Both live for the rest of the process (never destroyed, so a job
// still running at exit touches nothing that is gone).
class SemanticWorker {
 public:
  bool try_acquire() { return !busy_.exchange(true); }
  void release() { busy_ = false; }

  void submit(std::function<void()> job) {
    common::MutexLock lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    wake_.notify_one();
  }

 private:
  void loop() {
    pthread_setname_np(pthread_self(), "semantic");
    for (;;) {
      std::function<void()> job;
      {
        common::UniqueLock lock(mutex_);
        while (jobs_.empty()) wake_.wait(lock.native());
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::atomic<bool> busy_{false};
  common::Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool started_ GUARDED_BY(mutex_) = false;
};

SemanticWorker& semantic_worker() {
  static auto* worker = new SemanticWorker();
  return *worker;
}

}  // namespace

namespace handlers {

common::JsonValue guarded_semantic(const std::function<common::JsonValue()>& call,
                                   std::chrono::duration<double> timeout) {
  SemanticWorker& worker = semantic_worker();
  if (!worker.try_acquire()) throw DashboardError(503, BUSY_MESSAGE);
  auto task = std::make_shared<std::packaged_task<common::JsonValue()>>([call, &worker] {
    struct Release {
      SemanticWorker& worker;
      ~Release() { worker.release(); }
    } release{worker};
    return call();
  });
  auto outcome = task->get_future();
  try {
    worker.submit([task] { (*task)(); });
  } catch (...) {
    worker.release();
    throw;
  }
  if (outcome.wait_for(timeout) != std::future_status::ready) throw DashboardError(504, TIMEOUT_MESSAGE);
  return outcome.get();
}

}  // namespace handlers
}  // namespace trevik::dashboard
