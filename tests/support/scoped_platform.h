// Installs a platform as the process's implementation for the life of the
// object and puts back the one that was there before: the one rule by which
// tests, fixtures and benchmarks restore the previous platform.
#ifndef TESTS_SUPPORT_SCOPED_PLATFORM_H_
#define TESTS_SUPPORT_SCOPED_PLATFORM_H_

#include "platform/platform.h"

namespace testsupport {

class ScopedPlatform {
 public:
  explicit ScopedPlatform(platform::Platform* implementation)
      : previous_(platform::install(implementation)) {}
  ~ScopedPlatform() { platform::install(previous_); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;

 private:
  platform::Platform* previous_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_SCOPED_PLATFORM_H_
