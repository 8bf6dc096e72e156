/*
 * A trace of what a power cut may lose, loaded with LD_PRELOAD: every call that changes a file's
 * content or permissions, a folder's entries, or makes them durable is passed on to the C library
 * and, when it succeeded, appended as one line to the file ZS_FS_TRACE names:
 *
 *   <pid> TAB <tid> TAB <op> TAB <path> [TAB <path2>] LF
 *
 *   create P        open/creat made the file P (not for append-only files: logs)
 *   write P         data written to the regular file P (not for append-only files)
 *   fsync P         fsync of P (a file or a folder); fdatasync is "fdatasync P"
 *   chmod P         the permissions of P changed (chmod, fchmod, fchmodat)
 *   mkdir P         the folder P was made
 *   rename A B      A renamed to B (also renameat, renameat2)
 *   link A B        the hard link B made to A
 *   unlink P        P removed (unlink, unlinkat, rmdir)
 *
 * Paths are absolute with their folder resolved (the last element as given); descriptors are
 * named by what /proc/self/fd says. Child processes inherit the environment and trace
 * themselves. With ZS_FS_TRACE_HOLD set, this process records nothing until it calls
 * zs_fs_trace_begin() (found with dlsym), so that a test's own set-up stays out of the trace; the
 * variable is removed at once, so children record from their start.
 *
 * Built without sanitizers (see the V4L2 fake).
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static int g_fd = -1;
static volatile int g_on = 0;

static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real_creat)(const char *, mode_t);
static int (*real_creat64)(const char *, mode_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);
static int (*real_link)(const char *, const char *);
static int (*real_linkat)(int, const char *, int, const char *, int);
static int (*real_mkdir)(const char *, mode_t);
static int (*real_mkdirat)(int, const char *, mode_t);
static int (*real_chmod)(const char *, mode_t);
static int (*real_fchmod)(int, mode_t);
static int (*real_fchmodat)(int, const char *, mode_t, int);
static int (*real_unlink)(const char *);
static int (*real_unlinkat)(int, const char *, int);
static int (*real_rmdir)(const char *);

/* memcpy keeps the object-to-function pointer conversion out of ISO C's way. */
#define LOAD(var, name)                  \
  do {                                   \
    void *sym_ = dlsym(RTLD_NEXT, name); \
    memcpy(&(var), &sym_, sizeof sym_);  \
  } while (0)

__attribute__((constructor)) static void fs_trace_init(void) {
  LOAD(real_write, "write");
  LOAD(real_pwrite, "pwrite");
  LOAD(real_pwrite64, "pwrite64");
  LOAD(real_writev, "writev");
  LOAD(real_open, "open");
  LOAD(real_open64, "open64");
  LOAD(real_openat, "openat");
  LOAD(real_openat64, "openat64");
  LOAD(real_creat, "creat");
  LOAD(real_creat64, "creat64");
  LOAD(real_fsync, "fsync");
  LOAD(real_fdatasync, "fdatasync");
  LOAD(real_rename, "rename");
  LOAD(real_renameat, "renameat");
  LOAD(real_renameat2, "renameat2");
  LOAD(real_link, "link");
  LOAD(real_linkat, "linkat");
  LOAD(real_mkdir, "mkdir");
  LOAD(real_mkdirat, "mkdirat");
  LOAD(real_chmod, "chmod");
  LOAD(real_fchmod, "fchmod");
  LOAD(real_fchmodat, "fchmodat");
  LOAD(real_unlink, "unlink");
  LOAD(real_unlinkat, "unlinkat");
  LOAD(real_rmdir, "rmdir");
  const char *path = getenv("ZS_FS_TRACE");
  if (path == NULL || *path == '\0' || real_open == NULL) return;
  g_fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (g_fd < 0) return;
  if (getenv("ZS_FS_TRACE_HOLD") != NULL) {
    unsetenv("ZS_FS_TRACE_HOLD");
    return;
  }
  g_on = 1;
}

void zs_fs_trace_begin(void) { g_on = g_fd >= 0; }
void zs_fs_trace_end(void) { g_on = 0; }

/* The folder of path resolved, then its last element: "<real folder>/<name>". */
static void resolve(int dirfd, const char *path, char *out, size_t n) {
  char joined[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(joined, sizeof joined, "%s", path);
  } else {
    char base[PATH_MAX] = ".";
    if (dirfd == AT_FDCWD) {
      if (getcwd(base, sizeof base) == NULL) snprintf(base, sizeof base, ".");
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      ssize_t len = readlink(link, base, sizeof base - 1);
      base[len > 0 ? len : 0] = '\0';
    }
    snprintf(joined, sizeof joined, "%s/%s", base, path);
  }
  size_t len = strlen(joined);
  while (len > 1 && joined[len - 1] == '/') joined[--len] = '\0';
  char *slash = strrchr(joined, '/');
  const char *name = slash != NULL ? slash + 1 : joined;
  char folder[PATH_MAX] = "/";
  if (slash != NULL && slash != joined) {
    *slash = '\0';
    if (realpath(joined, folder) == NULL) snprintf(folder, sizeof folder, "%s", joined);
  }
  snprintf(out, n, "%s%s%s", folder, strcmp(folder, "/") == 0 ? "" : "/", name);
}

static void fd_path(int fd, char *out, size_t n) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = readlink(link, out, n - 1);
  out[len > 0 ? len : 0] = '\0';
}

static void emit(const char *op, const char *a, const char *b) {
  char line[PATH_MAX * 3];
  int len = snprintf(line, sizeof line, "%d\t%ld\t%s\t%s%s%s\n", (int)getpid(), (long)syscall(SYS_gettid), op, a,
                     b != NULL ? "\t" : "", b != NULL ? b : "");
  if (len > 0 && (size_t)len < sizeof line) (void)real_write(g_fd, line, (size_t)len);
}

static void emit_at(const char *op, int dirfd, const char *path) {
  char p[PATH_MAX * 2];
  resolve(dirfd, path, p, sizeof p);
  emit(op, p, NULL);
}

static void emit_fd(const char *op, int fd) {
  char p[PATH_MAX];
  fd_path(fd, p, sizeof p);
  emit(op, p, NULL);
}

/* Writes that matter: to a regular file not opened for appending. */
static int traced_file(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int fl = fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_APPEND) == 0;
}

static void after_write(int fd, ssize_t r) {
  int saved = errno;
  if (g_on && r > 0 && fd != g_fd && traced_file(fd)) emit_fd("write", fd);
  errno = saved;
}

ssize_t write(int fd, const void *buf, size_t n) {
  ssize_t r = real_write(fd, buf, n);
  after_write(fd, r);
  return r;
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) {
  ssize_t r = real_pwrite(fd, buf, n, off);
  after_write(fd, r);
  return r;
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off) {
  ssize_t r = real_pwrite64(fd, buf, n, off);
  after_write(fd, r);
  return r;
}

ssize_t writev(int fd, const struct iovec *iov, int cnt) {
  ssize_t r = real_writev(fd, iov, cnt);
  after_write(fd, r);
  return r;
}

/* An open that may create: whether the file was there before, and a "create" line when not. */
static int opened(int dirfd, const char *path, int flags, int existed, int fd) {
  int saved = errno;
  if (g_on && fd >= 0 && (flags & O_CREAT) != 0 && !existed && (flags & O_APPEND) == 0) emit_at("create", dirfd, path);
  errno = saved;
  return fd;
}

static int exists_at(int dirfd, const char *path) {
  struct stat st;
  return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

#define OPEN_MODE(flags, mode)             \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | O_TMPFILE)) {   \
    va_list ap;                            \
    va_start(ap, flags);                   \
    mode = (mode_t)va_arg(ap, int);        \
    va_end(ap);                            \
  }

int open(const char *path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int existed = g_on && (flags & O_CREAT) ? exists_at(AT_FDCWD, path) : 1;
  return opened(AT_FDCWD, path, flags, existed, real_open(path, flags, mode));
}

int open64(const char *path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int existed = g_on && (flags & O_CREAT) ? exists_at(AT_FDCWD, path) : 1;
  return opened(AT_FDCWD, path, flags, existed, real_open64(path, flags, mode));
}

int openat(int dirfd, const char *path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int existed = g_on && (flags & O_CREAT) ? exists_at(dirfd, path) : 1;
  return opened(dirfd, path, flags, existed, real_openat(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char *path, int flags, ...) {
  OPEN_MODE(flags, mode);
  int existed = g_on && (flags & O_CREAT) ? exists_at(dirfd, path) : 1;
  return opened(dirfd, path, flags, existed, real_openat64(dirfd, path, flags, mode));
}

int creat(const char *path, mode_t mode) {
  int existed = g_on ? exists_at(AT_FDCWD, path) : 1;
  return opened(AT_FDCWD, path, O_CREAT, existed, real_creat(path, mode));
}

int creat64(const char *path, mode_t mode) {
  int existed = g_on ? exists_at(AT_FDCWD, path) : 1;
  return opened(AT_FDCWD, path, O_CREAT, existed, real_creat64(path, mode));
}

int fsync(int fd) {
  int r = real_fsync(fd);
  int saved = errno;
  if (g_on && r == 0) emit_fd("fsync", fd);
  errno = saved;
  return r;
}

int fdatasync(int fd) {
  int r = real_fdatasync(fd);
  int saved = errno;
  if (g_on && r == 0) emit_fd("fdatasync", fd);
  errno = saved;
  return r;
}

static void emit_two(const char *op, int fd1, const char *a, int fd2, const char *b) {
  char pa[PATH_MAX * 2], pb[PATH_MAX * 2];
  resolve(fd1, a, pa, sizeof pa);
  resolve(fd2, b, pb, sizeof pb);
  emit(op, pa, pb);
}

#define AFTER(r, stmt)             \
  do {                             \
    int saved_ = errno;            \
    if (g_on && (r) == 0) { stmt; } \
    errno = saved_;                \
  } while (0)

int rename(const char *a, const char *b) {
  int r = real_rename(a, b);
  AFTER(r, emit_two("rename", AT_FDCWD, a, AT_FDCWD, b));
  return r;
}

int renameat(int fa, const char *a, int fb, const char *b) {
  int r = real_renameat(fa, a, fb, b);
  AFTER(r, emit_two("rename", fa, a, fb, b));
  return r;
}

int renameat2(int fa, const char *a, int fb, const char *b, unsigned int flags) {
  int r = real_renameat2(fa, a, fb, b, flags);
  AFTER(r, emit_two("rename", fa, a, fb, b));
  return r;
}

int link(const char *a, const char *b) {
  int r = real_link(a, b);
  AFTER(r, emit_two("link", AT_FDCWD, a, AT_FDCWD, b));
  return r;
}

int linkat(int fa, const char *a, int fb, const char *b, int flags) {
  int r = real_linkat(fa, a, fb, b, flags);
  AFTER(r, emit_two("link", fa, a, fb, b));
  return r;
}

int mkdir(const char *path, mode_t mode) {
  int r = real_mkdir(path, mode);
  AFTER(r, emit_at("mkdir", AT_FDCWD, path));
  return r;
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  int r = real_mkdirat(dirfd, path, mode);
  AFTER(r, emit_at("mkdir", dirfd, path));
  return r;
}

int chmod(const char *path, mode_t mode) {
  int r = real_chmod(path, mode);
  AFTER(r, emit_at("chmod", AT_FDCWD, path));
  return r;
}

int fchmod(int fd, mode_t mode) {
  int r = real_fchmod(fd, mode);
  AFTER(r, emit_fd("chmod", fd));
  return r;
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags) {
  int r = real_fchmodat(dirfd, path, mode, flags);
  AFTER(r, emit_at("chmod", dirfd, path));
  return r;
}

int unlink(const char *path) {
  int r = real_unlink(path);
  AFTER(r, emit_at("unlink", AT_FDCWD, path));
  return r;
}

int unlinkat(int dirfd, const char *path, int flags) {
  int r = real_unlinkat(dirfd, path, flags);
  AFTER(r, emit_at("unlink", dirfd, path));
  return r;
}

int rmdir(const char *path) {
  int r = real_rmdir(path);
  AFTER(r, emit_at("unlink", AT_FDCWD, path));
  return r;
}
