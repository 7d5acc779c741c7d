// Clang's thread-safety analysis (-Wthread-safety) for the classes that hold
// a mutex: the annotation macros, a mutex the analysis knows, and its scoped
// locks. With another compiler the macros expand to nothing and Mutex is a
// plain std::mutex.
//
// A member guarded by a mutex is declared `T member GUARDED_BY(mutex_);`; a
// function that must be called with the mutex held is declared
// `void f() REQUIRES(mutex_);`. Waiting on a condition variable takes the
// std::unique_lock that UniqueLock holds (`cv.wait(lock.native())`) in a loop
// around the guarded condition, so that the analysis sees every access made
// under the lock.
//
// Threads: Mutex is std::mutex (not recursive); the locks are used by the
// thread that made them. Nothing here throws except std::mutex itself.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TREVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TREVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TREVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TREVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TREVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TREVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) TREVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TREVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TREVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TREVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TREVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace trevik::common {

// std::mutex as a capability of the analysis.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // The std::mutex itself, for std::unique_lock and condition variables.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds the mutex for the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds the mutex for the scope as a std::unique_lock, for condition
// variables (which release and retake it while they wait).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  // Releases the mutex whether or not the scope gave it back early.
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  // Gives the mutex back before the scope ends, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace trevik::common
