// System-call stubs that newlib's semihosting library (rdimon) lacks or gets
// wrong for GoogleTest, and the installation of fault vectors, so that a
// crashing bare-metal test reports the fault and exits non-zero instead of
// spinning at address 0 until the time-out.
#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

extern "C" {

char *getcwd(char *, size_t) {
  errno = ENOSYS;
  return nullptr;
}

int mkdir(const char *, mode_t) {
  errno = ENOSYS;
  return -1;
}

int getentropy(void *, size_t) {
  errno = ENOSYS;
  return -1;
}

extern char orvik_arm_test_vectors[];

// Referenced by name from the link line so the constructor below is kept.
int orvik_arm_test_vectors_installed = 0;

__attribute__((constructor(101))) static void install_vectors() {
  asm volatile("mcr p15, 0, %0, c12, c0, 0\n\tisb" ::"r"(orvik_arm_test_vectors) : "memory");
  orvik_arm_test_vectors_installed = 1;
}

}  // extern "C"
