#pragma once
#include <pthread.h>

#include <cstddef>

namespace vx::test {

// While alive, the system cannot make a thread of the default kind
// (std::thread, QThread): its stack would be larger than the address space,
// so pthread_create fails as it does under a tight process limit.
class NoThreadsToBeHad {
 public:
  NoThreadsToBeHad() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  ~NoThreadsToBeHad() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  NoThreadsToBeHad(const NoThreadsToBeHad&) = delete;
  NoThreadsToBeHad& operator=(const NoThreadsToBeHad&) = delete;

 private:
  pthread_attr_t saved_;
};

}  // namespace vx::test
