// Preloaded by test-sanitize into the tests and the programs they start. In
// a process built with AddressSanitizer that draws with WebGPU it opens the
// Vulkan driver for good, so that the driver stays loaded to the end of the
// process: the Vulkan loader unloads it with its instance, and the leak
// check at exit would then find the blocks the driver's globals keep with
// no library to name, where no suppression can match them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

__attribute__((constructor)) static void keep_driver(void) {
  if (dlsym(RTLD_DEFAULT, "__asan_init") == NULL || dlsym(RTLD_DEFAULT, "wgpuCreateInstance") == NULL) return;
  // As the loader opens it, but never closed.
  (void)dlopen(DRIVER, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}
