// Linked into the test programs of the ThreadSanitizer tree only. libstdc++ 12 locks a
// std::timed_mutex with a steady-clock deadline through pthread_mutex_clocklock, which
// GCC 12's TSan runtime does not intercept: TSan then misses the lock, reports the
// unlock as "unlock of an unlocked mutex" and loses the ordering the mutex gives. This
// definition takes precedence over glibc's and waits through pthread_mutex_timedlock,
// which TSan does see (a clock step during the wait only changes its length).
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* m, clockid_t clock, const struct timespec* abstime) {
  struct timespec now_clock, now_real;
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left =
      (abstime->tv_sec - now_clock.tv_sec) * 1000000000LL + (abstime->tv_nsec - now_clock.tv_nsec);
  if (left < 0) left = 0;
  long long at = now_real.tv_sec * 1000000000LL + now_real.tv_nsec + left;
  struct timespec deadline = {static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
  return pthread_mutex_timedlock(m, &deadline);
}
