// ThreadSanitizer builds only: librdkafka uses glibc's C11 threads (threads,
// mutexes, condition variables, call_once), which GCC 12's ThreadSanitizer
// does not intercept. Threads started that way crash the sanitizer runtime
// at their first intercepted call, and locking it cannot see makes every
// hand-over between librdkafka's threads and ours look like a race. These
// definitions take precedence over glibc's and forward to the pthread
// functions the sanitizer follows; glibc lays the C11 types out as the
// pthread ones.

#if defined(__SANITIZE_THREAD__)

#include <errno.h>
#include <pthread.h>
#include <threads.h>

#include <cstdint>
#include <new>

namespace {

struct Start {
  thrd_start_t function;
  void* argument;
};

void* Trampoline(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(start.function(start.argument)));
}

int FromErrno(int error) {
  switch (error) {
    case 0:
      return thrd_success;
    case ENOMEM:
    case EAGAIN:
      return thrd_nomem;
    case EBUSY:
      return thrd_busy;
    case ETIMEDOUT:
      return thrd_timedout;
    default:
      return thrd_error;
  }
}

pthread_mutex_t* Native(mtx_t* mutex) {
  return reinterpret_cast<pthread_mutex_t*>(mutex);
}
pthread_cond_t* Native(cnd_t* condition) {
  return reinterpret_cast<pthread_cond_t*>(condition);
}

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));

}  // namespace

extern "C" int thrd_create(thrd_t* thread, thrd_start_t function, void* argument) {
  auto* start = new (std::nothrow) Start{function, argument};
  if (start == nullptr) {
    return thrd_nomem;
  }
  const int error = pthread_create(thread, nullptr, &Trampoline, start);
  if (error != 0) {
    delete start;
  }
  return FromErrno(error);
}

extern "C" int thrd_join(thrd_t thread, int* result) {
  void* value = nullptr;
  const int error = pthread_join(thread, &value);
  if (error == 0 && result != nullptr) {
    *result = static_cast<int>(reinterpret_cast<std::intptr_t>(value));
  }
  return FromErrno(error);
}

extern "C" int thrd_detach(thrd_t thread) {
  return FromErrno(pthread_detach(thread));
}

extern "C" int mtx_init(mtx_t* mutex, int type) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  if ((type & mtx_recursive) != 0) {
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  }
  const int error = pthread_mutex_init(Native(mutex), &attributes);
  pthread_mutexattr_destroy(&attributes);
  return FromErrno(error);
}
extern "C" int mtx_lock(mtx_t* mutex) {
  return FromErrno(pthread_mutex_lock(Native(mutex)));
}
extern "C" int mtx_trylock(mtx_t* mutex) {
  return FromErrno(pthread_mutex_trylock(Native(mutex)));
}
extern "C" int mtx_timedlock(mtx_t* __restrict mutex, const struct timespec* __restrict until) {
  return FromErrno(pthread_mutex_timedlock(Native(mutex), until));
}
extern "C" int mtx_unlock(mtx_t* mutex) {
  return FromErrno(pthread_mutex_unlock(Native(mutex)));
}
extern "C" void mtx_destroy(mtx_t* mutex) {
  pthread_mutex_destroy(Native(mutex));
}

extern "C" int cnd_init(cnd_t* condition) {
  return FromErrno(pthread_cond_init(Native(condition), nullptr));
}
extern "C" int cnd_signal(cnd_t* condition) {
  return FromErrno(pthread_cond_signal(Native(condition)));
}
extern "C" int cnd_broadcast(cnd_t* condition) {
  return FromErrno(pthread_cond_broadcast(Native(condition)));
}
extern "C" int cnd_wait(cnd_t* condition, mtx_t* mutex) {
  return FromErrno(pthread_cond_wait(Native(condition), Native(mutex)));
}
extern "C" int cnd_timedwait(cnd_t* __restrict condition, mtx_t* __restrict mutex,
                             const struct timespec* __restrict until) {
  return FromErrno(pthread_cond_timedwait(Native(condition), Native(mutex), until));
}
extern "C" void cnd_destroy(cnd_t* condition) {
  pthread_cond_destroy(Native(condition));
}

extern "C" void call_once(once_flag* flag, void (*function)(void)) {
  pthread_once(reinterpret_cast<pthread_once_t*>(&flag->__data), function);
}

// librdkafka hands buffers between its threads under reference counts made
// of atomic operations inside the library, which is not instrumented: the
// sanitizer sees the final free, not the count that orders it. Only frees
// and copies that librdkafka itself makes are exempt; every access made by
// this code base is still checked.
// The same holds for the order between setting up a lock and its first use
// on another of librdkafka's threads.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:librdkafka.so.1\n"
         "race:mtx_init\n"
         "race:mtx_lock\n"
         "race:mtx_unlock\n"
         "race:mtx_destroy\n"
         "race:cnd_init\n"
         "race:cnd_destroy\n";
}

#endif
