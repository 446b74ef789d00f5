// Mutexes annotated for clang's -Wthread-safety. Declare guarded members with
// GUARDED_BY(mu_) so the compiler checks every access takes the lock.
#pragma once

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
  std::mutex& native() { return mu_; }  // for std::condition_variable

 private:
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
