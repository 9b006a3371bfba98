/* Preloaded into a child interpreter by test_pattern_pool_faults.py: the page
   calls of the pattern engine fail the way kernels fail them. QF_FAULTS, a
   comma-separated list, says how:

     kernel=old      a move (mremap with MREMAP_FIXED) whose source is not
                     within one line of /proc/self/maps unmaps the
                     destination, then fails with EFAULT (Linux before 6.17)
     kernel=partial  such a move unmaps the destination, moves the source's
                     first mapping there, then fails with EFAULT (6.17 on)
     move=N          every Nth move unmaps the destination, then fails
     map=N           every Nth anonymous mapping of the engine's fails (ENOMEM)
     resize=N        every Nth mremap without MREMAP_FIXED fails (ENOMEM)
     unmap=N         every Nth munmap of the engine's fails (ENOMEM)
     stack=N         every Nth stack mapping (MAP_STACK) fails (ENOMEM)
     guard=N         every Nth mprotect of one page to PROT_NONE fails (ENOMEM)
     squat           what a failed move left unmapped is taken by a PROT_NONE
                     mapping of the shim's (as another thread's mmap may take
                     it): touching it faults, unmapping or moving it aborts

   The engine's calls are told by their shape: private anonymous
   read-write pages of 68 KiB or more, but not the interpreter's arenas
   (256 KiB, 1 MiB). The real calls are made as system calls, so the shim
   composes with a sanitizer runtime preloaded before it (whose mmap
   interceptor calls the next mmap, this one).

   At exit the shim appends to the file QF_FAULTS_REPORT names a line of
   counts: "moves M failed F maps FM resizes FR unmaps FU stacks FS guards FG". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

enum { OLD = 1, PARTIAL = 2 };
static int kernel, squat;
static unsigned long every_move, every_map, every_resize, every_unmap, every_stack, every_guard;
static unsigned long n_move, n_map, n_resize, n_unmap, n_stack, n_guard;
static unsigned long moves, failed_moves, failed_maps, failed_resizes, failed_unmaps, failed_stacks, failed_guards;

static unsigned long option(const char* spec, const char* name) {
  size_t n = strlen(name);
  for (const char* p = spec; p && *p;) {
    if (strncmp(p, name, n) == 0 && (p[n] == '=' || p[n] == ',' || p[n] == 0))
      return p[n] == '=' ? strtoul(p + n + 1, NULL, 10) : 1;
    p = strchr(p, ',');
    if (p) p++;
  }
  return 0;
}

__attribute__((constructor)) static void setup(void) {
  const char* spec = getenv("QF_FAULTS");
  if (!spec) return;
  const char* k = strstr(spec, "kernel=");
  if (k) kernel = strncmp(k + 7, "old", 3) == 0 ? OLD : strncmp(k + 7, "partial", 7) == 0 ? PARTIAL : 0;
  squat = option(spec, "squat") != 0;
  every_move = option(spec, "move");
  every_map = option(spec, "map");
  every_resize = option(spec, "resize");
  every_unmap = option(spec, "unmap");
  every_stack = option(spec, "stack");
  every_guard = option(spec, "guard");
}

static int nth(unsigned long* counter, unsigned long every, unsigned long* failed) {
  if (!every || __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED) % every != 0) return 0;
  __atomic_add_fetch(failed, 1, __ATOMIC_RELAXED);
  return 1;
}

__attribute__((destructor)) static void report(void) {
  const char* path = getenv("QF_FAULTS_REPORT");
  if (!path) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "moves %lu failed %lu maps %lu resizes %lu unmaps %lu stacks %lu guards %lu\n", moves, failed_moves,
          failed_maps, failed_resizes, failed_unmaps, failed_stacks, failed_guards);
  close(fd);
}

static void die(const char* what) {
  static const char head[] = "mapping_faults: ";
  (void)!write(2, head, sizeof head - 1);
  (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  abort();
}

static void* sys_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}
static int sys_munmap(void* addr, size_t len) { return (int)syscall(SYS_munmap, addr, len); }
static void* sys_mremap(void* old, size_t old_len, size_t new_len, int flags, void* to) {
  return (void*)syscall(SYS_mremap, old, old_len, new_len, flags, to);
}

/* The ranges squatters hold. */
#define SQUATTERS 32
static struct { uintptr_t addr, len; } squatters[SQUATTERS];
static unsigned n_squatters;

static void take(uintptr_t addr, size_t len) {
  if (!squat || len == 0) return;
  unsigned i = __atomic_fetch_add(&n_squatters, 1, __ATOMIC_RELAXED);
  if (i >= SQUATTERS) return;
  void* p = sys_mmap((void*)addr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != (void*)addr) return;
  squatters[i].len = len;
  __atomic_store_n(&squatters[i].addr, addr, __ATOMIC_RELEASE);
}

static void check_not_squatted(uintptr_t addr, size_t len, const char* what) {
  for (unsigned i = 0; i < SQUATTERS; i++) {
    uintptr_t a = __atomic_load_n(&squatters[i].addr, __ATOMIC_ACQUIRE);
    if (a && addr < a + squatters[i].len && a < addr + len) die(what);
  }
}

/* The end of the line of /proc/self/maps that holds addr, 0 for none. */
static uintptr_t mapping_end(uintptr_t addr) {
  int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot read /proc/self/maps");
  char buf[8192];
  size_t have = 0;
  uintptr_t found = 0;
  for (;;) {
    ssize_t n = (ssize_t)syscall(SYS_read, fd, buf + have, sizeof buf - have);
    if (n <= 0) break;
    have += (size_t)n;
    size_t start = 0;
    for (size_t i = 0; i < have; i++) {
      if (buf[i] != '\n') continue;
      char* end;
      uintptr_t lo = strtoul(buf + start, &end, 16);
      uintptr_t hi = strtoul(end + 1, NULL, 16);
      if (lo <= addr && addr < hi) found = hi;
      start = i + 1;
    }
    memmove(buf, buf + start, have - start);
    have -= start;
  }
  close(fd);
  return found;
}

#define ENGINE_SHAPE(addr, len, prot, flags, fd)                                                       \
  ((addr) == NULL && (prot) == (PROT_READ | PROT_WRITE) && (flags) == (MAP_PRIVATE | MAP_ANONYMOUS) && \
   (fd) == -1 && (len) >= (68 << 10) && (len) != (256 << 10) && (len) != (1 << 20))

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if ((ENGINE_SHAPE(addr, len, prot, flags, fd) && nth(&n_map, every_map, &failed_maps)) ||
      ((flags & MAP_STACK) && nth(&n_stack, every_stack, &failed_stacks))) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  return sys_mmap(addr, len, prot, flags, fd, off);
}

void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
  check_not_squatted((uintptr_t)addr, len, "munmap of a range the caller does not own");
  if (len >= (68 << 10) && len != (256 << 10) && len != (1 << 20) && nth(&n_unmap, every_unmap, &failed_unmaps)) {
    errno = ENOMEM;
    return -1;
  }
  return sys_munmap(addr, len);
}

int mprotect(void* addr, size_t len, int prot) {
  if (prot == PROT_NONE && len == (size_t)sysconf(_SC_PAGESIZE) && nth(&n_guard, every_guard, &failed_guards)) {
    errno = ENOMEM;
    return -1;
  }
  return (int)syscall(SYS_mprotect, addr, len, prot);
}

void* mremap(void* old, size_t old_len, size_t new_len, int flags, ...) {
  void* to = NULL;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    to = va_arg(ap, void*);
    va_end(ap);
  }
  uintptr_t src = (uintptr_t)old, dst = (uintptr_t)to;
  check_not_squatted(src, old_len, "mremap of a range the caller does not own");
  if (!(flags & MREMAP_FIXED)) {
    if (nth(&n_resize, every_resize, &failed_resizes)) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
    return sys_mremap(old, old_len, new_len, flags, NULL);
  }
  check_not_squatted(dst, new_len, "mremap onto a range the caller does not own");
  __atomic_add_fetch(&moves, 1, __ATOMIC_RELAXED);
  uintptr_t first = kernel ? mapping_end(src) : 0;
  if (kernel && first < src + old_len) {
    sys_munmap(to, new_len);
    size_t moved = 0;
    if (kernel == PARTIAL && first > src) {
      moved = first - src;
      if (sys_mremap(old, moved, moved, MREMAP_MAYMOVE | MREMAP_FIXED, to) != to) die("the partial move failed");
      take(src, moved);
    }
    take(dst + moved, new_len - moved);
    __atomic_add_fetch(&failed_moves, 1, __ATOMIC_RELAXED);
    errno = EFAULT;
    return MAP_FAILED;
  }
  if (nth(&n_move, every_move, &failed_moves)) {
    sys_munmap(to, new_len);
    take(dst, new_len);
    errno = EFAULT;
    return MAP_FAILED;
  }
  return sys_mremap(old, old_len, new_len, flags, to);
}
