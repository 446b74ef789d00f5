// Mutexes annotated for clang's -Wthread-safety, and the condition variable
// that waits with one held. Declare guarded members with GUARDED_BY(mu_) so
// the compiler checks every access takes the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define BINDLE_TSA(x) __attribute__((x))
#else
#define BINDLE_TSA(x)
#endif

#define CAPABILITY(x) BINDLE_TSA(capability(x))
#define SCOPED_CAPABILITY BINDLE_TSA(scoped_lockable)
#define GUARDED_BY(x) BINDLE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BINDLE_TSA(pt_guarded_by(x))
#define REQUIRES(...) BINDLE_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BINDLE_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) BINDLE_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) BINDLE_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BINDLE_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) BINDLE_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) BINDLE_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BINDLE_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) BINDLE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) BINDLE_TSA(acquired_before(__VA_ARGS__))

namespace bindle {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

class CAPABILITY("mutex") SharedMutex {
 public:
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable for Mutex. Every wait is entered with `mu` held (by
// a MutexLock, say), releases it while blocked and holds it again when it
// returns. Waits may return without a notification: callers check their
// condition again in a loop. Notify from any thread, with or without `mu`.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // the caller's lock still owns it
  }
  // False when `deadline` passed without a notification.
  bool WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // False when `timeout` passed without a notification.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified = cv_.wait_for(lock, timeout) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace bindle
