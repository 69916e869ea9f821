/* The disk's floor under a durable download: the same writes the installer's
 * --sync-repo makes of a package, with no network and no hashing, timed alone.
 *
 *   fsync_floor MODE FILE MIB [CHUNK_KIB]
 *
 * writes MIB MiB of bytes into FILE, a new file (it must not exist), CHUNK_KIB KiB per
 * write (4096 by default, the chunk size of the packages), then makes it durable and
 * renames it to FILE.done, syncing the folder; removes FILE.done; prints
 * "MODE seconds" with the seconds from the open to the folder's sync. MODE is one of
 *
 *   direct      each chunk written with O_DIRECT from an aligned buffer (the
 *               installer's durable sink), then fsync
 *   range       each chunk through the page cache and queued for write-back at once
 *               with sync_file_range(SYNC_FILE_RANGE_WRITE), then fsync
 *   buffered    each chunk through the page cache, one fsync at the end (what
 *               "curl into a new file, then fsync" costs the kernel)
 *
 * The bytes are not zero (a file system may treat zero pages apart): each 8-byte word
 * holds its offset, mixed. Exit status 0 on success; 1 with a line on stderr on any
 * failure (the file is removed). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *g_file;

static void fail(const char *what) {
  fprintf(stderr, "fsync_floor: %s: %s\n", what, strerror(errno));
  if (g_file) unlink(g_file);
  exit(1);
}

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void fill(uint8_t *buf, size_t len, uint64_t at) {
  for (size_t i = 0; i + 8 <= len; i += 8) {
    uint64_t v = (at + i) * 0x9E3779B97F4A7C15ull;
    memcpy(buf + i, &v, 8);
  }
}

static void write_all_at(int fd, const uint8_t *buf, size_t len, off_t at) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, buf + done, len - done, at + (off_t)done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    done += (size_t)n;
  }
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: fsync_floor direct|range|buffered FILE MIB [CHUNK_KIB]\n");
    return 2;
  }
  const char *mode = argv[1];
  const int direct = strcmp(mode, "direct") == 0, range = strcmp(mode, "range") == 0;
  if (!direct && !range && strcmp(mode, "buffered") != 0) {
    fprintf(stderr, "fsync_floor: unknown mode %s\n", mode);
    return 2;
  }
  const uint64_t total = strtoull(argv[3], NULL, 10) << 20;
  const size_t chunk = (argc > 4 ? strtoull(argv[4], NULL, 10) : 4096) << 10;
  if (total == 0 || chunk == 0 || chunk % 4096 != 0) {
    fprintf(stderr, "fsync_floor: MIB must be above 0 and CHUNK_KIB a multiple of 4\n");
    return 2;
  }
  uint8_t *buf = NULL;
  if (posix_memalign((void **)&buf, 4096, chunk) != 0) fail("posix_memalign");
  /* The bytes are made before the clock starts: the floor is the disk's, not the fill's. */
  uint64_t chunks = (total + chunk - 1) / chunk;
  uint8_t *all = NULL;
  if (posix_memalign((void **)&all, 4096, (size_t)(chunks * chunk)) != 0) fail("posix_memalign");
  for (uint64_t c = 0; c < chunks; ++c) fill(all + c * chunk, chunk, c * chunk);
  free(buf);

  char done_name[4096];
  snprintf(done_name, sizeof done_name, "%s.done", argv[2]);
  char dir_buf[4096];
  snprintf(dir_buf, sizeof dir_buf, "%s", argv[2]);
  const char *dir = dirname(dir_buf);

  const double t0 = now_s();
  int fd = open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | (direct ? O_DIRECT : 0), 0644);
  if (fd < 0) fail("open");
  g_file = argv[2];
  for (uint64_t at = 0; at < total; at += chunk) {
    size_t len = (size_t)(total - at < chunk ? total - at : chunk);
    write_all_at(fd, all + at, len, (off_t)at);
    if (range && sync_file_range(fd, (off_t)at, (off_t)len, SYNC_FILE_RANGE_WRITE) != 0) fail("sync_file_range");
  }
  if (fsync(fd) != 0) fail("fsync");
  if (close(fd) != 0) fail("close");
  if (rename(argv[2], done_name) != 0) fail("rename");
  g_file = done_name;
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) fail("fsync folder");
  close(dfd);
  const double secs = now_s() - t0;
  unlink(done_name);
  free(all);
  printf("%s %.6f\n", mode, secs);
  return 0;
}
