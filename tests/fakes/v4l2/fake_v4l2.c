/*
 * A fake V4L2 capture device, loaded with LD_PRELOAD. It answers the system calls of one device
 * path (open, openat, close, ioctl, mmap, munmap, poll, select) the way a memory-mapped
 * streaming UVC webcam driver does, and hands every other call to the C library.
 *
 * ZS_FAKE_V4L2_CONFIG names a text file, one directive per line ('#' starts a comment):
 *
 *   device <path>                     the device node answered (need not exist)
 *   log <path>                        append one line per driver event (open, ioctl, mmap, ...)
 *   format <FOURCC> <description>     one entry of the format list, in order
 *   size <FOURCC> <W>x<H>             a discrete frame size of a format
 *   stepwise <FOURCC> <minW> <maxW> <stepW> <minH> <maxH> <stepH>
 *   frame <file>                      next frame content (frames are handed out in order; the
 *                                     last one repeats)
 *   frame-empty                       next frame is zero-length
 *   wait <ready|timeout|error|hup>    next outcome of a poll/select (in order; then ready)
 *   fail <op>                         make an operation fail: open, querycap, enum_fmt,
 *                                     enum_framesizes, s_fmt, reqbufs, querybuf, mmap, qbuf,
 *                                     dqbuf, streamon
 *   set-format <FOURCC>               S_FMT answers this format whatever was asked
 *   set-size <W>x<H>                  S_FMT answers this size whatever was asked
 *
 * Without set-size, S_FMT picks the listed size nearest to the request (clamped to the range of
 * a stepwise entry), as drivers do; an unknown format becomes the first listed one.
 * Timeouts are answered at once (no real waiting).
 */
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

/* These limits size the fixed arrays in S. A format, size, frame or wait line past its limit is
   dropped without a message; MAX_BUFS is instead the most buffers REQBUFS grants, whatever count
   is asked. */
#define MAX_FORMATS 16
#define MAX_SIZES 64
#define MAX_FRAMES 64
#define MAX_WAITS 128
#define MAX_BUFS 8
/* Distance between the mmap offsets QUERYBUF hands out: buffer 2 gets 0x200000, and mmap_device
   divides it back to 2. The offsets are only tokens, since each buffer has its own anonymous
   mapping, so a buffer longer than this step overlaps nothing. */
#define OFFSET_STEP 0x100000u

enum { W_READY, W_TIMEOUT, W_ERROR, W_HUP };
/* One bit per operation, so several "fail" lines add up in S.fails. A set bit is never cleared:
   the operation fails on each call, not just the next one. */
enum {
  F_OPEN = 1 << 0, F_QUERYCAP = 1 << 1, F_ENUM_FMT = 1 << 2, F_ENUM_FRAMESIZES = 1 << 3, F_S_FMT = 1 << 4,
  F_REQBUFS = 1 << 5, F_QUERYBUF = 1 << 6, F_MMAP = 1 << 7, F_QBUF = 1 << 8, F_DQBUF = 1 << 9, F_STREAMON = 1 << 10
};

struct fake_format { uint32_t code; char desc[32]; };
/* A discrete size is stored with its minimum equal to its maximum and stepwise 0, so readers take
   maxw and maxh for it. */
struct fake_size { uint32_t code; int stepwise; uint32_t minw, maxw, stepw, minh, maxh, steph; };
struct fake_frame { unsigned char *data; size_t len; };
/* addr is NULL while the buffer is not mapped. seq is the queueing order and means something only
   while queued is set. */
struct fake_buf { void *addr; size_t len; int queued; unsigned long seq; };

/* All state of the process's single fake device, read and changed under mu. The configuration is
   filled once by load_config; framepos and waitpos move through the scripted frames and waits and
   are not reset by close or a new open. fd starts at -1 because 0 would be a valid descriptor. */
static struct {
  int loaded, active;
  char device[4096];
  char logpath[4096];
  struct fake_format formats[MAX_FORMATS];
  int nformats;
  struct fake_size sizes[MAX_SIZES];
  int nsizes;
  struct fake_frame frames[MAX_FRAMES];
  int nframes, framepos;
  int waits[MAX_WAITS];
  int nwaits, waitpos;
  unsigned fails;
  /* Zero means "not forced" for these three; a forced size applies only when both width and height
     are non-zero. */
  uint32_t force_format;
  uint32_t force_w, force_h;
  /* device state */
  int fd;
  uint32_t cur_format, cur_w, cur_h, sizeimage;
  struct fake_buf bufs[MAX_BUFS];
  int nbufs, streaming;
  unsigned long seq;
} S = {.fd = -1};

/* Recursive, so that a thread already holding the lock can enter another interposed call without
   blocking on itself. */
static pthread_mutex_t mu = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_close)(int);
static int (*real_ioctl)(int, unsigned long, ...);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
static int (*real_munmap)(void *, size_t);
static int (*real_poll)(struct pollfd *, nfds_t, int);
static int (*real_select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);

/* memcpy keeps the object-to-function pointer conversion out of ISO C's way. */
#define LOAD(var, name)                 \
  do {                                  \
    void *sym_ = dlsym(RTLD_NEXT, name); \
    memcpy(&(var), &sym_, sizeof sym_); \
  } while (0)

/* Callers hold mu. real_close doubles as the "done" mark and is therefore loaded last: once it is
   set, all the other pointers have been looked up. RTLD_NEXT finds the definition after this
   library, which is the one being wrapped. */
static void resolve(void) {
  if (real_close != NULL) return;
  LOAD(real_open, "open");
  LOAD(real_open64, "open64");
  LOAD(real_openat, "openat");
  LOAD(real_ioctl, "ioctl");
  LOAD(real_mmap, "mmap");
  LOAD(real_mmap64, "mmap64");
  LOAD(real_munmap, "munmap");
  LOAD(real_poll, "poll");
  LOAD(real_select, "select");
  LOAD(real_close, "close");
}

/* Appends one line to the log, and does nothing without a "log" directive. It needs resolve to
   have run, as it opens the file through real_open to stay out of the interposed open. Its own
   calls may change errno, so callers that report a failure set errno after calling it. */
static void event(const char *fmt, ...) {
  if (S.logpath[0] == '\0') return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  /* vsnprintf returns the length the full text would have had. A text of 600 characters was cut to
     510, so n becomes 510, the newline replaces the terminating NUL and 511 bytes are written. */
  if (n > (int)sizeof line - 2) n = (int)sizeof line - 2;
  line[n++] = '\n';
  int fd = real_open(S.logpath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write on an O_APPEND descriptor puts text and newline at the end of the file together, so
     events of several processes sharing a log stay on their own lines. */
  ssize_t w = write(fd, line, (size_t)n);
  (void)w;
  real_close(fd);
}

/* Packs up to four characters with the first in the lowest byte, as V4L2 codes are laid out,
   padding short names with spaces: "Y16" becomes 'Y','1','6',' ', which is 0x20363159. */
static uint32_t fourcc(const char *s) {
  char c[4] = {' ', ' ', ' ', ' '};
  for (int i = 0; i < 4 && s[i] != '\0'; ++i) c[i] = s[i];
  return (uint32_t)(unsigned char)c[0] | ((uint32_t)(unsigned char)c[1] << 8) |
         ((uint32_t)(unsigned char)c[2] << 16) | ((uint32_t)(unsigned char)c[3] << 24);
}

static void read_frame_file(const char *path) {
  if (S.nframes >= MAX_FRAMES) return;
  /* The slot is taken before the file is read. A file that is missing, empty or read short
     therefore still counts as a frame, with length 0, and later frames keep their place in the
     order. */
  struct fake_frame *f = &S.frames[S.nframes++];
  FILE *fp = fopen(path, "rb");
  if (fp == NULL) {
    fprintf(stderr, "fake_v4l2: cannot read frame file %s\n", path);
    return;
  }
  fseek(fp, 0, SEEK_END);
  long len = ftell(fp);
  fseek(fp, 0, SEEK_SET);
  if (len > 0) {
    f->data = malloc((size_t)len);
    if (f->data != NULL && fread(f->data, 1, (size_t)len, fp) == (size_t)len) f->len = (size_t)len;
  }
  fclose(fp);
}

static void load_config(void) {
  if (S.loaded) return;
  /* Set before the file is read, so the configuration is tried once per process, even when it is
     absent or unreadable, and a nested open does not start a second load. */
  S.loaded = 1;
  const char *path = getenv("ZS_FAKE_V4L2_CONFIG");
  if (path == NULL || path[0] == '\0') return;
  FILE *fp = fopen(path, "r");
  if (fp == NULL) {
    fprintf(stderr, "fake_v4l2: cannot read %s\n", path);
    return;
  }
  char line[4096];
  while (fgets(line, sizeof line, fp) != NULL) {
    size_t n = strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    char *p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '#') continue;
    char key[32] = {0};
    int used = 0;
    /* %n stores where the operand starts and does not count as a conversion. For "format MJPG
       Motion-JPEG" key is "format", used is 7 and rest points at "MJPG Motion-JPEG". The operand
       keeps its inner spaces, so paths may contain them. */
    if (sscanf(p, "%31s %n", key, &used) < 1) continue;
    char *rest = p + used;
    if (strcmp(key, "device") == 0) {
      snprintf(S.device, sizeof S.device, "%s", rest);
    } else if (strcmp(key, "log") == 0) {
      snprintf(S.logpath, sizeof S.logpath, "%s", rest);
    } else if (strcmp(key, "format") == 0 && S.nformats < MAX_FORMATS) {
      char code[8] = {0};
      int u = 0;
      if (sscanf(rest, "%7s %n", code, &u) >= 1) {
        S.formats[S.nformats].code = fourcc(code);
        snprintf(S.formats[S.nformats].desc, sizeof S.formats[0].desc, "%s", rest + u);
        S.nformats++;
      }
    } else if (strcmp(key, "size") == 0 && S.nsizes < MAX_SIZES) {
      char code[8] = {0};
      unsigned w = 0, h = 0;
      if (sscanf(rest, "%7s %ux%u", code, &w, &h) == 3) {
        struct fake_size *s = &S.sizes[S.nsizes++];
        memset(s, 0, sizeof *s);
        s->code = fourcc(code);
        s->minw = s->maxw = w;
        s->minh = s->maxh = h;
      }
    } else if (strcmp(key, "stepwise") == 0 && S.nsizes < MAX_SIZES) {
      char code[8] = {0};
      struct fake_size s = {0};
      if (sscanf(rest, "%7s %u %u %u %u %u %u", code, &s.minw, &s.maxw, &s.stepw, &s.minh, &s.maxh, &s.steph) == 7) {
        s.code = fourcc(code);
        s.stepwise = 1;
        S.sizes[S.nsizes++] = s;
      }
    } else if (strcmp(key, "frame") == 0) {
      read_frame_file(rest);
    } else if (strcmp(key, "frame-empty") == 0 && S.nframes < MAX_FRAMES) {
      S.frames[S.nframes].data = NULL;
      S.frames[S.nframes].len = 0;
      S.nframes++;
    } else if (strcmp(key, "wait") == 0 && S.nwaits < MAX_WAITS) {
      /* An outcome that is not one of the three words below counts as ready. */
      int w = W_READY;
      if (strcmp(rest, "timeout") == 0) w = W_TIMEOUT;
      else if (strcmp(rest, "error") == 0) w = W_ERROR;
      else if (strcmp(rest, "hup") == 0) w = W_HUP;
      S.waits[S.nwaits++] = w;
    } else if (strcmp(key, "fail") == 0) {
      static const struct { const char *name; unsigned bit; } ops[] = {
          {"open", F_OPEN}, {"querycap", F_QUERYCAP}, {"enum_fmt", F_ENUM_FMT},
          {"enum_framesizes", F_ENUM_FRAMESIZES}, {"s_fmt", F_S_FMT}, {"reqbufs", F_REQBUFS},
          {"querybuf", F_QUERYBUF}, {"mmap", F_MMAP}, {"qbuf", F_QBUF}, {"dqbuf", F_DQBUF},
          {"streamon", F_STREAMON}};
      for (size_t i = 0; i < sizeof ops / sizeof ops[0]; ++i)
        if (strcmp(rest, ops[i].name) == 0) S.fails |= ops[i].bit;
    } else if (strcmp(key, "set-format") == 0) {
      S.force_format = fourcc(rest);
    } else if (strcmp(key, "set-size") == 0) {
      sscanf(rest, "%ux%u", &S.force_w, &S.force_h);
    }
  }
  fclose(fp);
  /* Without a "device" line the library stays inactive, and is_device and is_fd match nothing, so
     calls go to the C library. */
  S.active = S.device[0] != '\0';
}

/* The path is compared as text: another spelling of the same node, or a symbolic link to it, is
   not answered by the fake. */
static int is_device(const char *path) { return S.active && path != NULL && strcmp(path, S.device) == 0; }
/* The fd >= 0 test matters while the device is closed: S.fd is then -1, and a caller passing -1
   must not match it. */
static int is_fd(int fd) { return S.active && fd >= 0 && fd == S.fd; }

static void fmt_text(uint32_t code, char out[5]) {
  for (int i = 0; i < 4; ++i) out[i] = (char)((code >> (8 * i)) & 0xFF);
  out[4] = '\0';
}

/* Allows one open at a time; a second gets EBUSY until close. Called with mu held and the
   configuration loaded. */
static int open_device(void) {
  if (S.fails & F_OPEN) {
    event("open fail");
    errno = EACCES;
    return -1;
  }
  if (S.fd >= 0) {
    event("open busy");
    errno = EBUSY;
    return -1;
  }
  /* A real descriptor on /dev/null reserves a number that the kernel will not give to another file
     while the device is open, and that descriptor calls not wrapped here can still accept. */
  int fd = real_open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  S.fd = fd;
  S.streaming = 0;
  S.nbufs = 0;
  if (S.nformats > 0 && S.cur_format == 0) {
    S.cur_format = S.formats[0].code;
  }
  event("open");
  return fd;
}

static size_t max_frame_len(void) {
  size_t m = 0;
  for (int i = 0; i < S.nframes; ++i)
    if (S.frames[i].len > m) m = S.frames[i].len;
  return m;
}

/* Replaces *w and *h by the listed size of this format with the smallest sum of width and height
   differences. For 1000x700, 640x480 is 360 + 220 = 580 away and 1280x720 is 280 + 20 = 300 away,
   so 1280x720 wins. On a tie the earlier entry stays; with no entry for the format the request is
   kept. */
static void choose_size(uint32_t code, uint32_t *w, uint32_t *h) {
  if (S.force_w != 0 && S.force_h != 0) {
    *w = S.force_w;
    *h = S.force_h;
    return;
  }
  long best = -1;
  uint32_t bw = *w, bh = *h;
  for (int i = 0; i < S.nsizes; ++i) {
    const struct fake_size *s = &S.sizes[i];
    if (s->code != code) continue;
    uint32_t cw = *w, ch = *h;
    if (s->stepwise) {
      if (cw < s->minw) cw = s->minw;
      if (cw > s->maxw) cw = s->maxw;
      if (ch < s->minh) ch = s->minh;
      if (ch > s->maxh) ch = s->maxh;
      /* Rounds down to a step counted from the minimum, after clamping so that the subtraction
         cannot go below zero. With minimum 160 and step 16, a width of 1000 gives 160 + 52 * 16 =
         992. A step of 0 skips the rounding. */
      if (s->stepw > 0) cw = s->minw + (cw - s->minw) / s->stepw * s->stepw;
      if (s->steph > 0) ch = s->minh + (ch - s->minh) / s->steph * s->steph;
    } else {
      cw = s->maxw;
      ch = s->maxh;
    }
    long d = labs((long)cw - (long)*w) + labs((long)ch - (long)*h);
    if (best < 0 || d < best) {
      best = d;
      bw = cw;
      bh = ch;
    }
  }
  *w = bw;
  *h = bh;
}

/* Logs first and sets errno last, because writing the log may overwrite errno. */
static int fail_with(const char *what, int err) {
  event("%s fail", what);
  errno = err;
  return -1;
}

/* Answers one request on the device descriptor, with mu held by ioctl. The calls depend on each
   other's state: S_FMT sets the image size, REQBUFS sizes the buffers from it, QUERYBUF gives the
   offset for mmap, QBUF accepts only mapped buffers, and DQBUF works only after STREAMON. */
static int dev_ioctl(unsigned long request, void *arg) {
  char t[5];
  switch (request) {
    case VIDIOC_QUERYCAP: {
      if (S.fails & F_QUERYCAP) return fail_with("querycap", ENOTTY);
      struct v4l2_capability *c = arg;
      memset(c, 0, sizeof *c);
      snprintf((char *)c->driver, sizeof c->driver, "zsfake");
      snprintf((char *)c->card, sizeof c->card, "Fake Camera");
      snprintf((char *)c->bus_info, sizeof c->bus_info, "usb-fake");
      c->version = 0x060100;
      c->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
      /* V4L2_CAP_DEVICE_CAPS tells the caller that the device_caps field is filled in. */
      c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
      event("querycap");
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      if (S.fails & F_ENUM_FMT) return fail_with("enum_fmt", EIO);
      struct v4l2_fmtdesc *d = arg;
      /* EINVAL past the last entry is how a caller enumerating formats learns that the list has
         ended. */
      if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= (uint32_t)S.nformats) {
        errno = EINVAL;
        return -1;
      }
      /* The index is saved because the memset below clears the caller's struct, index included. */
      uint32_t i = d->index;
      memset(d, 0, sizeof *d);
      d->index = i;
      d->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      d->pixelformat = S.formats[i].code;
      if (d->pixelformat == V4L2_PIX_FMT_MJPEG || d->pixelformat == V4L2_PIX_FMT_PJPG) d->flags = V4L2_FMT_FLAG_COMPRESSED;
      snprintf((char *)d->description, sizeof d->description, "%s", S.formats[i].desc);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      if (S.fails & F_ENUM_FRAMESIZES) return fail_with("enum_framesizes", EIO);
      struct v4l2_frmsizeenum *e = arg;
      uint32_t n = 0;
      for (int i = 0; i < S.nsizes; ++i) {
        const struct fake_size *s = &S.sizes[i];
        if (s->code != e->pixel_format) continue;
        /* n counts only entries of the requested format, so index 0 is that format's first size
           even when sizes of other formats come before it in the configuration. */
        if (n == e->index) {
          if (s->stepwise) {
            e->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            e->stepwise.min_width = s->minw;
            e->stepwise.max_width = s->maxw;
            e->stepwise.step_width = s->stepw;
            e->stepwise.min_height = s->minh;
            e->stepwise.max_height = s->maxh;
            e->stepwise.step_height = s->steph;
          } else {
            e->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            e->discrete.width = s->maxw;
            e->discrete.height = s->maxh;
          }
          return 0;
        }
        ++n;
        /* A stepwise entry describes a whole range and ends the list: the index after it gets
           EINVAL, even if more sizes of the format follow. */
        if (s->stepwise) break;
      }
      errno = EINVAL;
      return -1;
    }
    case VIDIOC_S_FMT: {
      struct v4l2_format *f = arg;
      /* The requested code is turned to text now, since the struct is overwritten with the answer;
         the logged event shows the request, not what was granted. */
      fmt_text(f->fmt.pix.pixelformat, t);
      if (S.fails & F_S_FMT) return fail_with("s_fmt", EINVAL);
      if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        errno = EINVAL;
        return -1;
      }
      /* The format is fixed while buffers exist. To change it a caller stops streaming, unmaps the
         buffers and releases them with REQBUFS count 0, or reopens the device. */
      if (S.nbufs > 0 || S.streaming) return fail_with("s_fmt busy", EBUSY);
      uint32_t code = f->fmt.pix.pixelformat;
      int known = 0;
      for (int i = 0; i < S.nformats; ++i)
        if (S.formats[i].code == code) known = 1;
      /* An unlisted code falls back to the first format, then a forced format overrides either.
         This must come before choose_size, which looks only at sizes listed for the final code. */
      if (!known && S.nformats > 0) code = S.formats[0].code;
      if (S.force_format != 0) code = S.force_format;
      uint32_t w = f->fmt.pix.width, h = f->fmt.pix.height;
      event("s_fmt %s %ux%u", t, w, h);
      choose_size(code, &w, &h);
      S.cur_format = code;
      S.cur_w = w;
      S.cur_h = h;
      /* Two bytes per pixel for any format, compressed ones included: 640x480 gives 614400. */
      S.sizeimage = w * h * 2;
      f->fmt.pix.pixelformat = code;
      f->fmt.pix.width = w;
      f->fmt.pix.height = h;
      f->fmt.pix.field = V4L2_FIELD_NONE;
      f->fmt.pix.bytesperline = code == V4L2_PIX_FMT_YUYV ? w * 2 : 0;
      f->fmt.pix.sizeimage = S.sizeimage;
      f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      struct v4l2_requestbuffers *r = arg;
      event("reqbufs %u", r->count);
      if (S.fails & F_REQBUFS) return fail_with("reqbufs", EINVAL);
      if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) {
        errno = EINVAL;
        return -1;
      }
      if (S.streaming) return fail_with("reqbufs streaming", EBUSY);
      /* Buffers still mapped may not be replaced, because the memset below would lose their
         addresses. A count of 0 passes the same checks and leaves no buffers. */
      for (int i = 0; i < S.nbufs; ++i)
        if (S.bufs[i].addr != NULL) return fail_with("reqbufs mapped", EBUSY);
      uint32_t count = r->count > MAX_BUFS ? MAX_BUFS : r->count;
      size_t len = S.sizeimage;
      if (len == 0) len = 640 * 480 * 2;
      /* A buffer must hold the largest scripted frame, or DQBUF would cut it. The length is then
         rounded up to 4096 bytes: a largest frame of 700000 bytes gives 171 * 4096 = 700416. */
      if (max_frame_len() > len) len = max_frame_len();
      len = (len + 4095) & ~(size_t)4095;
      memset(S.bufs, 0, sizeof S.bufs);
      for (uint32_t i = 0; i < count; ++i) S.bufs[i].len = len;
      S.nbufs = (int)count;
      r->count = count;
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      struct v4l2_buffer *b = arg;
      if (S.fails & F_QUERYBUF) return fail_with("querybuf", EINVAL);
      if (b->index >= (uint32_t)S.nbufs) {
        errno = EINVAL;
        return -1;
      }
      b->length = (uint32_t)S.bufs[b->index].len;
      b->m.offset = b->index * OFFSET_STEP;
      b->flags = S.bufs[b->index].queued ? V4L2_BUF_FLAG_QUEUED : 0;
      return 0;
    }
    case VIDIOC_QBUF: {
      struct v4l2_buffer *b = arg;
      if (S.fails & F_QBUF) return fail_with("qbuf", EIO);
      /* A buffer can be queued once until DQBUF returns it, and only while mapped, since DQBUF
         copies the frame to addr. */
      if (b->index >= (uint32_t)S.nbufs || S.bufs[b->index].queued || S.bufs[b->index].addr == NULL) {
        event("qbuf invalid %u", b->index);
        errno = EINVAL;
        return -1;
      }
      S.bufs[b->index].queued = 1;
      /* The growing number makes DQBUF first in, first out: after queueing 0, 1, 2 and taking 0,
         requeueing 0 gives it number 4, so 1 comes next. */
      S.bufs[b->index].seq = ++S.seq;
      event("qbuf %u", b->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      struct v4l2_buffer *b = arg;
      if (S.fails & F_DQBUF) return fail_with("dqbuf", EIO);
      if (!S.streaming) {
        errno = EINVAL;
        return -1;
      }
      int pick = -1;
      for (int i = 0; i < S.nbufs; ++i)
        if (S.bufs[i].queued && (pick < 0 || S.bufs[i].seq < S.bufs[pick].seq)) pick = i;
      /* With nothing to hand out the call returns EAGAIN at once instead of waiting, whether or
         not the descriptor is non-blocking. */
      if (pick < 0 || S.nframes == 0) {
        event("dqbuf empty");
        errno = EAGAIN;
        return -1;
      }
      /* framepos goes on counting past the end while the index stops at the last frame: with two
         frames, the third and later calls all deliver frame 1. The count also becomes the sequence
         number, which starts at 1. */
      int fi = S.framepos < S.nframes ? S.framepos : S.nframes - 1;
      S.framepos++;
      size_t n = S.frames[fi].len < S.bufs[pick].len ? S.frames[fi].len : S.bufs[pick].len;
      /* An empty frame has no data pointer, so the copy is skipped and the caller sees bytesused
         0. */
      if (n > 0) memcpy(S.bufs[pick].addr, S.frames[fi].data, n);
      S.bufs[pick].queued = 0;
      b->index = (uint32_t)pick;
      b->bytesused = (uint32_t)n;
      b->length = (uint32_t)S.bufs[pick].len;
      b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_DONE;
      b->field = V4L2_FIELD_NONE;
      b->sequence = (uint32_t)S.framepos;
      event("dqbuf %d %zu", pick, n);
      return 0;
    }
    case VIDIOC_STREAMON:
      if (S.fails & F_STREAMON) return fail_with("streamon", EIO);
      if (S.nbufs == 0) {
        errno = EINVAL;
        return -1;
      }
      S.streaming = 1;
      event("streamon");
      return 0;
    case VIDIOC_STREAMOFF:
      S.streaming = 0;
      /* Every queued buffer goes back to the caller without a frame, so all must be queued again
         before the next capture. The mappings stay. */
      for (int i = 0; i < S.nbufs; ++i) S.bufs[i].queued = 0;
      event("streamoff");
      return 0;
    default:
      errno = ENOTTY;
      return -1;
  }
}

/* Takes the next scripted outcome; each poll or select on the device uses up one, and after the
   last one they are ready. */
static int next_wait(void) { return S.waitpos < S.nwaits ? S.waits[S.waitpos++] : W_READY; }

static int has_queued(void) {
  for (int i = 0; i < S.nbufs; ++i)
    if (S.bufs[i].queued) return 1;
  return 0;
}

/* ---- interposed calls ---- */

static int open_common(const char *path, int flags, mode_t mode, int which, int dirfd) {
  pthread_mutex_lock(&mu);
  resolve();
  load_config();
  if (is_device(path)) {
    int fd = open_device();
    pthread_mutex_unlock(&mu);
    return fd;
  }
  /* The lock is released before the real open, which can block, for example on a FIFO, and would
     otherwise hold up the other wrapped calls. */
  pthread_mutex_unlock(&mu);
  if (which == 1) return real_open64(path, flags, mode);
  if (which == 2) return real_openat(dirfd, path, flags, mode);
  return real_open(path, flags, mode);
}

/* The mode argument exists only when a file may be created, and reading a missing variadic
   argument is undefined. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a
   plain O_DIRECTORY open must not match. */
static mode_t mode_arg(int flags, va_list ap) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) return (mode_t)va_arg(ap, int);
  return 0;
}

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, m, 0, AT_FDCWD);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, m, 1, AT_FDCWD);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t m = mode_arg(flags, ap);
  va_end(ap);
  return open_common(path, flags, m, 2, dirfd);
}

int close(int fd) {
  pthread_mutex_lock(&mu);
  resolve();
  if (is_fd(fd)) {
    int mapped = 0, queued = 0;
    for (int i = 0; i < S.nbufs; ++i) {
      if (S.bufs[i].addr != NULL) ++mapped;
      if (S.bufs[i].queued) ++queued;
    }
    /* Records buffers still mapped and whether streaming was on, so a test can check in the log
       that the caller cleaned up first. */
    event("close mapped=%d streaming=%d", mapped, S.streaming);
    (void)queued;
    /* Forgotten before the real close, while the lock is held: once closed, the number can be
       reused for another file, which must not be taken for the device. nbufs and the addresses
       stay, so a munmap after close is still recognised and logged. */
    S.fd = -1;
    S.streaming = 0;
    pthread_mutex_unlock(&mu);
    return real_close(fd);
  }
  pthread_mutex_unlock(&mu);
  return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  pthread_mutex_lock(&mu);
  resolve();
  if (is_fd(fd)) {
    int rc = dev_ioctl(request, arg);
    pthread_mutex_unlock(&mu);
    return rc;
  }
  pthread_mutex_unlock(&mu);
  return real_ioctl(fd, request, arg);
}

/* Maps the buffer that the offset names, with mu held. It refuses an offset QUERYBUF would not
   give, a length beyond the buffer and a second mapping of the same buffer. */
static void *mmap_device(size_t len, off_t offset) {
  if (S.fails & F_MMAP) {
    event("mmap fail");
    errno = EINVAL;
    return MAP_FAILED;
  }
  uint32_t idx = (uint32_t)((uint64_t)offset / OFFSET_STEP);
  if ((uint64_t)offset % OFFSET_STEP != 0 || idx >= (uint32_t)S.nbufs || len > S.bufs[idx].len ||
      S.bufs[idx].addr != NULL) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  /* The whole buffer is mapped even if the caller asked for less, because DQBUF may write up to
     the buffer's full length. It is writable whatever protection was asked, as the fake fills it
     through the same address. */
  void *p = real_mmap(NULL, S.bufs[idx].len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return p;
  S.bufs[idx].addr = p;
  event("mmap %u", idx);
  return p;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
  if (real_mmap == NULL) {
    pthread_mutex_lock(&mu);
    resolve();
    pthread_mutex_unlock(&mu);
  }
  /* Anonymous mappings usually pass fd -1, which cannot be the device, so they go on without
     taking the lock. */
  if (fd >= 0) {
    pthread_mutex_lock(&mu);
    if (is_fd(fd)) {
      void *p = mmap_device(len, offset);
      pthread_mutex_unlock(&mu);
      return p;
    }
    pthread_mutex_unlock(&mu);
  }
  return real_mmap(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset) {
  if (real_mmap64 == NULL) {
    pthread_mutex_lock(&mu);
    resolve();
    pthread_mutex_unlock(&mu);
  }
  if (fd >= 0) {
    pthread_mutex_lock(&mu);
    if (is_fd(fd)) {
      void *p = mmap_device(len, (off_t)offset);
      pthread_mutex_unlock(&mu);
      return p;
    }
    pthread_mutex_unlock(&mu);
  }
  return real_mmap64(addr, len, prot, flags, fd, offset);
}

/* Device buffers are recognised by their start address, not by descriptor, so this works after
   close too. */
int munmap(void *addr, size_t len) {
  if (real_munmap == NULL) {
    pthread_mutex_lock(&mu);
    resolve();
    pthread_mutex_unlock(&mu);
  }
  pthread_mutex_lock(&mu);
  if (S.active) {
    for (int i = 0; i < S.nbufs; ++i) {
      if (S.bufs[i].addr == addr && addr != NULL) {
        S.bufs[i].addr = NULL;
        /* An unmapped buffer must leave the queue, or DQBUF would pick it and copy a frame to
           address NULL. */
        S.bufs[i].queued = 0;
        event("munmap %d", i);
        size_t full = S.bufs[i].len;
        pthread_mutex_unlock(&mu);
        /* mmap_device mapped the full buffer, so at least that much is released even when the
           caller passes its shorter length. */
        return real_munmap(addr, full > len ? full : len);
      }
    }
  }
  pthread_mutex_unlock(&mu);
  return real_munmap(addr, len);
}

/* When the device is among the descriptors the whole call is answered here: the others are not
   polled and report no events. One scripted outcome is used per call. */
int poll(struct pollfd *fds, nfds_t nfds, int timeout) {
  pthread_mutex_lock(&mu);
  resolve();
  int ours = -1;
  for (nfds_t i = 0; i < nfds; ++i)
    if (is_fd(fds[i].fd)) ours = (int)i;
  if (ours < 0) {
    pthread_mutex_unlock(&mu);
    return real_poll(fds, nfds, timeout);
  }
  for (nfds_t i = 0; i < nfds; ++i) fds[i].revents = 0;
  int w = next_wait();
  int rc;
  if (w == W_TIMEOUT) {
    event("poll timeout %d", timeout);
    rc = 0;
  } else if (w == W_ERROR) {
    event("poll error %d", timeout);
    errno = EIO;
    rc = -1;
  } else if (w == W_HUP || !S.streaming || !has_queued()) {
    event("poll hup %d", timeout);
    fds[ours].revents = POLLERR | POLLHUP;
    rc = 1;
  } else {
    event("poll ready %d", timeout);
    /* Only events the caller asked for are reported; if neither POLLIN nor POLLRDNORM was
       requested the call returns 0. */
    fds[ours].revents = (short)(fds[ours].events & (POLLIN | POLLRDNORM));
    rc = fds[ours].revents != 0 ? 1 : 0;
  }
  pthread_mutex_unlock(&mu);
  return rc;
}

/* Answers for the device only when it is in the read set; the other descriptors in the sets are
   then cleared, not checked. Unlike poll, it treats a scripted hup as ready and does not look at
   streaming or queued buffers, leaving DQBUF to report those. */
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds, struct timeval *timeout) {
  pthread_mutex_lock(&mu);
  resolve();
  if (S.active && S.fd >= 0 && S.fd < nfds && readfds != NULL && FD_ISSET(S.fd, readfds)) {
    int fd = S.fd;
    if (writefds != NULL) FD_ZERO(writefds);
    if (exceptfds != NULL) FD_ZERO(exceptfds);
    FD_ZERO(readfds);
    int w = next_wait();
    int rc;
    if (w == W_TIMEOUT) {
      event("select timeout");
      rc = 0;
    } else if (w == W_ERROR) {
      event("select error");
      errno = EIO;
      rc = -1;
    } else {
      event("select ready");
      FD_SET(fd, readfds);
      rc = 1;
    }
    pthread_mutex_unlock(&mu);
    return rc;
  }
  pthread_mutex_unlock(&mu);
  return real_select(nfds, readfds, writefds, exceptfds, timeout);
}
