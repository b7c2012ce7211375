// Linked into ThreadSanitizer builds only (PARLANE_TSAN). QProcess starts programs with
// clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD): the child shares the parent's memory and
// the parent sleeps until the child has called exec. The clang 16 TSan runtime treats
// every clone() like fork(), so in that case the child and the parent both re-attach the
// same TSan thread state and the runtime aborts ("CHECK failed: ... !thr->slot") at the
// first QProcess::start. TSan's clone() is a weak alias of __interceptor_clone; this
// stronger definition sends clones that share memory straight to the C library (the
// child runs nothing but the exec preparations, while the parent waits) and every other
// clone to TSan as before.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

extern "C" int __interceptor_clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t *parent_tid = va_arg(ap, pid_t *);
  void *tls = va_arg(ap, void *);
  pid_t *child_tid = va_arg(ap, pid_t *);
  va_end(ap);
  if (!(flags & CLONE_VM)) return __interceptor_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
  using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);
  static const CloneFn libc_clone = [] {
    void *sym = dlsym(RTLD_NEXT, "clone");
    if (!sym) {
      fprintf(stderr, "tsan vfork_clone: clone() not found in the C library\n");
      abort();
    }
    return reinterpret_cast<CloneFn>(sym);
  }();
  return libc_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
