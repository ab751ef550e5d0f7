/* Preloaded into the program by the randomized download test: it counts the
 * file operations that touch one folder and, at a chosen one, ends the run
 * with SIGKILL (before it, halfway through a write, or after it) or fails it
 * as a failing or full disk, or a file that can't be changed, would. The
 * program itself is unchanged.
 *
 * TARNWICK_FAULTS_FOLDER  the folder, an absolute path without links
 * TARNWICK_FAULTS_LOG     a file outside it that gets "loaded" once the
 *                         library is in, a line per operation, "N KIND
 *                         NAME", and "fired ACTION N KIND NAME"
 * TARNWICK_FAULTS_AT      "ACTION KIND N": at the Nth operation of KIND (or
 *                         of any kind), or with KIND:END of those whose
 *                         file's name (a rename's or link's new one) ends
 *                         with END, ACTION is kill-before, kill-mid,
 *                         kill-after, fail-EIO, fail-ENOSPC (that operation
 *                         fails), full (every write from it on fails with
 *                         ENOSPC) or immutable (its file, a rename's or
 *                         link's new one, can't be changed from then on, as
 *                         one with chattr +i: that operation and every later
 *                         open for writing, truncate, rename, link or unlink
 *                         of the file fail with EPERM)
 * TARNWICK_FAULTS_ROOM    bytes: the room statvfs reports for the folder;
 *                         the log gets "room reported" when it first does
 * TARNWICK_FAULTS_FILE_SIZE  bytes: the file-size limit (RLIMIT_FSIZE) the
 *                         run is meant to run under; the log gets "past
 *                         limit KIND NAME END" for the first write or
 *                         truncate of a file in the folder that reaches
 *                         past it, and "limit met KIND NAME" for the first
 *                         one the limit refused (EFBIG) or cut short, so
 *                         that a limit that never came is told
 *
 * The kinds: open (for writing), write, pwrite, truncate, sync, rename,
 * link, unlink. Writes are counted by the bytes they carry, not by the
 * calls that carry them, which differ from one run to the next as curl's
 * answer comes: the writes to one file with no other operation between
 * them are taken as a stream of blocks of UNIT bytes, each counted as one
 * write when its first byte is written, and every call is cut short at a
 * block's edge (the program writes the rest at once). A write killed
 * halfway ends the run UNIT / 2 bytes into its block, one killed after it
 * at the block's end, or either before the next operation when the stream
 * ends first. The variables, LD_PRELOAD included, are taken out of the
 * environment at once, so the program's own children (curl) run without
 * the library. The log is written past any file-size limit (RLIMIT_FSIZE)
 * the program runs under, whose hard limit it must leave above. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum action { NONE, KILL_BEFORE, KILL_MID, KILL_AFTER, FAIL, FULL, IMMUTABLE };

static char folder[PATH_MAX];
static size_t folder_length;
static char log_path[PATH_MAX];
static enum action action = NONE;
static int fail_error;
static char at_kind[32];
static char at_end[32];  /* the end of the names it counts, or empty */
static unsigned long at_count;
static long long room = -1;
static long long size_limit = -1;
static int told_room, told_past, told_met;

static unsigned long operations;  /* every counted operation */
static unsigned long matches;     /* those TARNWICK_FAULTS_AT names */
static int full;                      /* the disk is full from here on */
static char immutable[PATH_MAX];      /* the name of the file that can't be changed, or empty */

enum { UNIT = 4096 };
static char stream[PATH_MAX];          /* the file written last, while no other operation came */
static unsigned long long streamed;    /* the bytes written to it since */
static unsigned long long counted = ~0ULL;  /* where the last block counted began */
static int stopping;                   /* the run ends once the stream reaches stop_at */
static unsigned long long stop_at;

static const char* const KINDS[] = {"open", "write", "pwrite", "truncate", "sync", "rename", "link", "unlink"};
enum kind { OPEN, WRITE, PWRITE, TRUNCATE, SYNC, RENAME, LINK, UNLINK };

static void* real(const char* name) { return dlsym(RTLD_NEXT, name); }

#define REAL(ret, name, ...)                                      \
  static ret (*real_##name)(__VA_ARGS__);                         \
  static ret (*get_##name(void))(__VA_ARGS__) {                   \
    if (!real_##name) real_##name = (ret(*)(__VA_ARGS__))real(#name); \
    return real_##name;                                           \
  }

REAL(int, open, const char*, int, ...)
REAL(int, open64, const char*, int, ...)
REAL(int, openat, int, const char*, int, ...)
REAL(int, openat64, int, const char*, int, ...)
REAL(ssize_t, write, int, const void*, size_t)
REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void*, size_t, off_t)
REAL(ssize_t, writev, int, const struct iovec*, int)
REAL(int, ftruncate, int, off_t)
REAL(int, ftruncate64, int, off_t)
REAL(int, fallocate, int, int, off_t, off_t)
REAL(int, posix_fallocate, int, off_t, off_t)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, rename, const char*, const char*)
REAL(int, renameat, int, const char*, int, const char*)
REAL(int, renameat2, int, const char*, int, const char*, unsigned)
REAL(int, link, const char*, const char*)
REAL(int, linkat, int, const char*, int, const char*, int)
REAL(int, unlink, const char*)
REAL(int, unlinkat, int, const char*, int)
REAL(int, remove, const char*)
REAL(int, statvfs, const char*, struct statvfs*)
REAL(int, fstatvfs, int, struct statvfs*)

static void say(const char* line);

__attribute__((constructor)) static void take_settings(void) {
  const char* value = getenv("TARNWICK_FAULTS_FOLDER");
  if (value && strlen(value) + 1 < sizeof folder) {
    strcpy(folder, value);
    folder_length = strlen(folder);
  }
  value = getenv("TARNWICK_FAULTS_LOG");
  if (value && strlen(value) + 1 < sizeof log_path) strcpy(log_path, value);
  value = getenv("TARNWICK_FAULTS_AT");
  char name[32];
  if (value && sscanf(value, "%31s %31s %lu", name, at_kind, &at_count) == 3 && at_count > 0) {
    char* colon = strchr(at_kind, ':');
    if (colon) {
      strcpy(at_end, colon + 1);
      *colon = '\0';
    }
    if (strcmp(name, "kill-before") == 0) action = KILL_BEFORE;
    if (strcmp(name, "kill-mid") == 0) action = KILL_MID;
    if (strcmp(name, "kill-after") == 0) action = KILL_AFTER;
    if (strcmp(name, "fail-EIO") == 0) action = FAIL, fail_error = EIO;
    if (strcmp(name, "fail-ENOSPC") == 0) action = FAIL, fail_error = ENOSPC;
    if (strcmp(name, "full") == 0) action = FULL;
    if (strcmp(name, "immutable") == 0) action = IMMUTABLE;
  }
  value = getenv("TARNWICK_FAULTS_ROOM");
  if (value) room = atoll(value);
  value = getenv("TARNWICK_FAULTS_FILE_SIZE");
  if (value) size_limit = atoll(value);
  unsetenv("LD_PRELOAD");
  unsetenv("TARNWICK_FAULTS_FOLDER");
  unsetenv("TARNWICK_FAULTS_LOG");
  unsetenv("TARNWICK_FAULTS_AT");
  unsetenv("TARNWICK_FAULTS_ROOM");
  unsetenv("TARNWICK_FAULTS_FILE_SIZE");
  say("loaded\n");
}

/* The name of `path` within the folder, or null for a path outside it. */
static const char* within(const char* path) {
  if (folder_length == 0 || !path || strncmp(path, folder, folder_length) != 0 || path[folder_length] != '/') return 0;
  return path + folder_length + 1;
}

/* The whole path of `path` as seen from `dir` (an open folder or AT_FDCWD). */
static const char* full_path(int dir, const char* path, char* out) {
  if (!path) return 0;
  if (path[0] == '/') return path;
  char base[PATH_MAX];
  if (dir == AT_FDCWD) {
    if (!getcwd(base, sizeof base)) return 0;
  } else {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, base, sizeof base - 1);
    if (n <= 0) return 0;
    base[n] = '\0';
  }
  const size_t b = strlen(base), p = strlen(path);
  if (b + 1 + p + 1 > PATH_MAX) return 0;
  memcpy(out, base, b);
  out[b] = '/';
  memcpy(out + b + 1, path, p + 1);
  return out;
}

/* The name within the folder of the file open as `fd`, or null. */
static const char* fd_within(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0) return 0;
  out[n] = '\0';
  return within(out);
}

static void say(const char* line) {
  if (!log_path[0]) return;
  const int fd = get_open()(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* A file-size limit is the program's to meet, not the log's. */
  struct rlimit limit;
  const int limited = getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != limit.rlim_max;
  if (limited) {
    const struct rlimit lifted = {limit.rlim_max, limit.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lifted);
  }
  get_write()(fd, line, strlen(line));
  if (limited) setrlimit(RLIMIT_FSIZE, &limit);
  close(fd);
}

/* Ends the run: the whole process group when the program leads one (its
 * curl with it), else the program alone. */
static void die(void) {
  if (getpgrp() == getpid()) kill(0, SIGKILL);
  raise(SIGKILL);
  _exit(137);
}

/* Whether TARNWICK_FAULTS_AT counts an operation of `kind` on `name`. */
static int named(enum kind kind, const char* name) {
  if (strcmp(at_kind, "any") != 0 && strcmp(at_kind, KINDS[kind]) != 0) return 0;
  const size_t length = strlen(name), end = strlen(at_end);
  return length >= end && strcmp(name + length - end, at_end) == 0;
}

/* Counts one operation and says what to do with it. A write on a full disk
 * fails with ENOSPC. */
static void stream_ends(void);

static enum action at(enum kind kind, const char* name, const char* other, int* error) {
  const int writes = kind == WRITE || kind == PWRITE;
  if (!writes) stream_ends();
  const unsigned long n = __atomic_add_fetch(&operations, 1, __ATOMIC_SEQ_CST);
  char line[2 * PATH_MAX + 64];
  snprintf(line, sizeof line, "%lu %s %s%s%s\n", n, KINDS[kind], name, other ? ">" : "", other ? other : "");
  say(line);
  enum action now = NONE;
  if (action != NONE && named(kind, other ? other : name) &&
      __atomic_add_fetch(&matches, 1, __ATOMIC_SEQ_CST) == at_count) {
    now = action;
    static const char* const NAMES[] = {"none", "kill-before", "kill-mid", "kill-after", "fail", "full", "immutable"};
    snprintf(line, sizeof line, "fired %s %lu %s %s%s%s\n", NAMES[action], n, KINDS[kind], name, other ? ">" : "",
             other ? other : "");
    say(line);
    if (now == FULL) full = 1;
    if (now == IMMUTABLE) snprintf(immutable, sizeof immutable, "%s", other ? other : name);
    if (now == KILL_MID && !writes) now = KILL_BEFORE;
    if (now == KILL_BEFORE) die();
  }
  *error = fail_error;
  if (full && writes) {
    *error = ENOSPC;
    return FAIL;
  }
  const int changes = kind == OPEN || kind == TRUNCATE || kind == RENAME || kind == LINK || kind == UNLINK;
  if (immutable[0] && changes && (strcmp(name, immutable) == 0 || (other && strcmp(other, immutable) == 0))) {
    *error = EPERM;
    return FAIL;
  }
  return now == FULL || now == IMMUTABLE ? NONE : now;
}

static int fail_with(int error) {
  errno = error;
  return -1;
}

/* Where a write to `fd` begins, when the file-size limit is watched and
 * the file is in the folder; else -1. */
static long long write_start(int fd) {
  char buffer[PATH_MAX];
  if (size_limit < 0 || !fd_within(fd, buffer)) return -1;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_APPEND)) {
    struct stat st;
    return fstat(fd, &st) == 0 ? (long long)st.st_size : -1;
  }
  return (long long)lseek(fd, 0, SEEK_CUR);
}

/* A write or truncate of `fd` that would make its file `end` bytes long
 * (from -1: not watched), and whether the limit refused it or cut it
 * short. Leaves errno as it was. */
static void against_limit(enum kind kind, int fd, long long end, int met) {
  char buffer[PATH_MAX];
  const char* name;
  if (end < 0 || !(name = fd_within(fd, buffer))) return;
  const int saved = errno;
  char line[PATH_MAX + 96];
  if (!told_past && end > size_limit) {
    told_past = 1;
    snprintf(line, sizeof line, "past limit %s %s %lld\n", KINDS[kind], name, end);
    say(line);
  }
  if (!told_met && met) {
    told_met = 1;
    snprintf(line, sizeof line, "limit met %s %s\n", KINDS[kind], name);
    say(line);
  }
  errno = saved;
}

/* After a write of `most` bytes from `start`: refused by the limit, or cut short by it. */
static void written_against_limit(enum kind kind, int fd, long long start, ssize_t most, ssize_t done) {
  if (start < 0) return;
  against_limit(kind, fd, start + most, (done < 0 && errno == EFBIG) || (done >= 0 && done < most));
}

/* A truncate that grows its file: only that one the limit refuses. */
static int truncated(int fd, off_t length, int (*call)(int, off_t)) {
  struct stat st;
  const long long grown =
      size_limit >= 0 && fstat(fd, &st) == 0 && (long long)length > (long long)st.st_size ? (long long)length : -1;
  const int done = call(fd, length);
  against_limit(TRUNCATE, fd, grown, done != 0 && errno == EFBIG);
  return done;
}

static int opened(int dir, const char* path, int flags) {
  char buffer[PATH_MAX];
  const char* name = within(full_path(dir, path, buffer));
  if (!name || !(flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))) return 0;
  int error;
  const enum action a = at(OPEN, name, 0, &error);
  if (a == FAIL) return error;
  return a == KILL_AFTER || a == KILL_MID ? -1 : 0;
}

#define OPEN_BODY(call)                      \
  mode_t mode = 0;                           \
  if (flags & (O_CREAT | O_TMPFILE)) {       \
    va_list args;                            \
    va_start(args, flags);                   \
    mode = va_arg(args, mode_t);             \
    va_end(args);                            \
  }                                          \
  const int verdict = opened(DIR, path, flags); \
  if (verdict > 0) return fail_with(verdict); \
  const int fd = call;                       \
  if (verdict < 0) die();                    \
  return fd;

#define DIR AT_FDCWD
int open(const char* path, int flags, ...) { OPEN_BODY(get_open()(path, flags, mode)) }
int open64(const char* path, int flags, ...) { OPEN_BODY(get_open64()(path, flags, mode)) }
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
#undef DIR
#define DIR dir
int openat(int dir, const char* path, int flags, ...) { OPEN_BODY(get_openat()(dir, path, flags, mode)) }
int openat64(int dir, const char* path, int flags, ...) { OPEN_BODY(get_openat64()(dir, path, flags, mode)) }
#undef DIR
int creat(const char* path, mode_t mode) { return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

/* A write killed halfway or after its block ends the run when the stream
 * ends short of that: before any other operation. */
static void stream_ends(void) {
  if (stopping) die();
  stream[0] = '\0';
  streamed = 0;
  counted = ~0ULL;
}

/* How many of the `count` bytes of a write to `fd` go on now: all of a
 * file outside the folder, else up to the edge of a block, or where the
 * run ends. -1 (and errno) when the write fails. */
static ssize_t passing(enum kind kind, int fd, size_t count) {
  char buffer[PATH_MAX];
  const char* name = fd_within(fd, buffer);
  if (!name) return (ssize_t)count;
  if (strcmp(name, stream) != 0) {
    stream_ends();
    snprintf(stream, sizeof stream, "%s", name);
  }
  const unsigned long long into = streamed % UNIT;
  size_t most = count < (size_t)(UNIT - into) ? count : (size_t)(UNIT - into);
  if (stopping) {
    if (stop_at - streamed < most) most = (size_t)(stop_at - streamed);
  } else if (into == 0 && counted != streamed) {
    counted = streamed;
    int error;
    const enum action a = at(kind, name, 0, &error);
    if (a == FAIL) return fail_with(error);
    if (a == KILL_MID || a == KILL_AFTER) {
      stopping = 1;
      stop_at = streamed + (a == KILL_MID ? UNIT / 2 : UNIT);
      if (stop_at - streamed < most) most = (size_t)(stop_at - streamed);
    }
  } else if (full) {
    return fail_with(ENOSPC);
  }
  return (ssize_t)most;
}

/* After a write of `done` bytes to the folder's stream. */
static void wrote(int fd, ssize_t done) {
  char buffer[PATH_MAX];
  if (done <= 0 || !fd_within(fd, buffer)) return;
  streamed += (unsigned long long)done;
  if (stopping && streamed >= stop_at) die();
}

ssize_t write(int fd, const void* bytes, size_t count) {
  const ssize_t most = passing(WRITE, fd, count);
  if (most < 0) return most;
  const long long start = write_start(fd);
  const ssize_t done = get_write()(fd, bytes, (size_t)most);
  written_against_limit(WRITE, fd, start, most, done);
  wrote(fd, done);
  return done;
}
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset) {
  const ssize_t most = passing(PWRITE, fd, count);
  if (most < 0) return most;
  const ssize_t done = get_pwrite()(fd, bytes, (size_t)most, offset);
  written_against_limit(PWRITE, fd, size_limit >= 0 ? (long long)offset : -1, most, done);
  wrote(fd, done);
  return done;
}
ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset) {
  const ssize_t most = passing(PWRITE, fd, count);
  if (most < 0) return most;
  const ssize_t done = get_pwrite64()(fd, bytes, (size_t)most, offset);
  written_against_limit(PWRITE, fd, size_limit >= 0 ? (long long)offset : -1, most, done);
  wrote(fd, done);
  return done;
}
ssize_t writev(int fd, const struct iovec* parts, int n) {
  size_t count = 0;
  for (int i = 0; i < n; ++i) count += parts[i].iov_len;
  const ssize_t most = passing(WRITE, fd, count);
  if (most < 0) return most;
  /* The parts that fit, the last one cut. */
  struct iovec cut[64];
  int k = 0;
  size_t left = (size_t)most;
  for (int i = 0; i < n && k < 64 && left > 0; ++i, ++k) {
    cut[k] = parts[i];
    if (cut[k].iov_len > left) cut[k].iov_len = left;
    left -= cut[k].iov_len;
  }
  const long long start = write_start(fd);
  const ssize_t done = (size_t)most == count && n <= 64 ? get_writev()(fd, parts, n) : get_writev()(fd, cut, k);
  written_against_limit(WRITE, fd, start, most, done);
  wrote(fd, done);
  return done;
}

/* Any other operation on an open file or a path: it goes on, fails, or
 * ends the run before or after it. */
#define PLAIN_BODY(name_expr, kind, other, call) \
  int error;                                     \
  const char* name = name_expr;                  \
  enum action a = name ? at(kind, name, other, &error) : NONE; \
  if (a == FAIL) return fail_with(error);        \
  const int done = call;                         \
  if (a == KILL_AFTER || a == KILL_MID) die();   \
  return done;

int ftruncate(int fd, off_t length) {
  char b[PATH_MAX];
  PLAIN_BODY(fd_within(fd, b), TRUNCATE, 0, truncated(fd, length, get_ftruncate()))
}
int ftruncate64(int fd, off_t length) {
  char b[PATH_MAX];
  PLAIN_BODY(fd_within(fd, b), TRUNCATE, 0, truncated(fd, length, get_ftruncate64()))
}
int fallocate(int fd, int mode, off_t offset, off_t length) {
  char b[PATH_MAX];
  PLAIN_BODY(fd_within(fd, b), WRITE, 0, get_fallocate()(fd, mode, offset, length))
}
int posix_fallocate(int fd, off_t offset, off_t length) {
  char b[PATH_MAX];
  const char* name = fd_within(fd, b);
  int error;
  const enum action a = name ? at(WRITE, name, 0, &error) : NONE;
  if (a == FAIL) return error; /* posix_fallocate gives the error, and leaves errno */
  const int done = get_posix_fallocate()(fd, offset, length);
  if (a == KILL_AFTER || a == KILL_MID) die();
  return done;
}
int fsync(int fd) {
  char b[PATH_MAX];
  PLAIN_BODY(fd_within(fd, b), SYNC, 0, get_fsync()(fd))
}
int fdatasync(int fd) {
  char b[PATH_MAX];
  PLAIN_BODY(fd_within(fd, b), SYNC, 0, get_fdatasync()(fd))
}

/* The names of a rename or link: each within the folder, or its whole path. */
static const char* either(const char* a, const char* b) { return a ? a : b; }

int rename(const char* from, const char* to) {
  char f[PATH_MAX], t[PATH_MAX];
  const char* nf = within(full_path(AT_FDCWD, from, f));
  const char* nt = within(full_path(AT_FDCWD, to, t));
  PLAIN_BODY((nf || nt) ? either(nf, from) : 0, RENAME, either(nt, to), get_rename()(from, to))
}
int renameat(int fd, const char* from, int td, const char* to) {
  char f[PATH_MAX], t[PATH_MAX];
  const char* nf = within(full_path(fd, from, f));
  const char* nt = within(full_path(td, to, t));
  PLAIN_BODY((nf || nt) ? either(nf, from) : 0, RENAME, either(nt, to), get_renameat()(fd, from, td, to))
}
int renameat2(int fd, const char* from, int td, const char* to, unsigned flags) {
  char f[PATH_MAX], t[PATH_MAX];
  const char* nf = within(full_path(fd, from, f));
  const char* nt = within(full_path(td, to, t));
  PLAIN_BODY((nf || nt) ? either(nf, from) : 0, RENAME, either(nt, to), get_renameat2()(fd, from, td, to, flags))
}
int link(const char* from, const char* to) {
  char f[PATH_MAX], t[PATH_MAX];
  const char* nf = within(full_path(AT_FDCWD, from, f));
  const char* nt = within(full_path(AT_FDCWD, to, t));
  PLAIN_BODY((nf || nt) ? either(nf, from) : 0, LINK, either(nt, to), get_link()(from, to))
}
int linkat(int fd, const char* from, int td, const char* to, int flags) {
  char f[PATH_MAX], t[PATH_MAX];
  const char* nf = within(full_path(fd, from, f));
  const char* nt = within(full_path(td, to, t));
  PLAIN_BODY((nf || nt) ? either(nf, from) : 0, LINK, either(nt, to), get_linkat()(fd, from, td, to, flags))
}
int unlink(const char* path) {
  char b[PATH_MAX];
  PLAIN_BODY(within(full_path(AT_FDCWD, path, b)), UNLINK, 0, get_unlink()(path))
}
int unlinkat(int dir, const char* path, int flags) {
  char b[PATH_MAX];
  PLAIN_BODY(within(full_path(dir, path, b)), UNLINK, 0, get_unlinkat()(dir, path, flags))
}
int remove(const char* path) {
  char b[PATH_MAX];
  PLAIN_BODY(within(full_path(AT_FDCWD, path, b)), UNLINK, 0, get_remove()(path))
}

/* The room the folder's file system reports, when the test sets it. */
static void reported(struct statvfs* st) {
  const unsigned long block = st->f_frsize ? st->f_frsize : 4096;
  st->f_bavail = st->f_bfree = (fsblkcnt_t)((unsigned long long)room / block);
  if (!told_room) {
    const int saved = errno;
    told_room = 1;
    say("room reported\n");
    errno = saved;
  }
}
int statvfs(const char* path, struct statvfs* st) {
  char b[PATH_MAX];
  const int done = get_statvfs()(path, st);
  const char* p = full_path(AT_FDCWD, path, b);
  if (done == 0 && room >= 0 && p && (within(p) || strcmp(p, folder) == 0)) reported(st);
  return done;
}
int statvfs64(const char* path, struct statvfs64* st) { return statvfs(path, (struct statvfs*)st); }
int fstatvfs(int fd, struct statvfs* st) {
  char b[PATH_MAX] = "";
  const int done = get_fstatvfs()(fd, st);
  const char* name = fd_within(fd, b);
  if (done == 0 && room >= 0 && (name || strcmp(b, folder) == 0)) reported(st);
  return done;
}
int fstatvfs64(int fd, struct statvfs64* st) { return fstatvfs(fd, (struct statvfs*)st); }
