#include "platform/platform.h"

#include <stdio.h>
#include <stdlib.h>

namespace platform {
namespace {
Platform* g_current = nullptr;
}  // namespace

Platform* install(Platform* implementation) {
  Platform* previous = g_current;
  g_current = implementation;
  return previous;
}

Platform& current() {
  // Never fall back to the real kernel silently: a test that forgot to
  // install a board must not reach the host's devices.
  if (g_current == nullptr) {
    fputs("internal error: no platform installed\n", stderr);
    abort();
  }
  return *g_current;
}

}  // namespace platform
