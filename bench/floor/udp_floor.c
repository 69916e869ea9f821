/* The floor of a datagram stream on one machine: a sender and a receiver that make the
 * system calls a package stream makes, on datagrams of the same size, and nothing else.
 *
 *   udp_floor recv --bind ADDR[:PORT] [--crypto] [--no-gro] [--slots 16] [--passes 4]
 *                  [--ack-every 64] [--rcvbuf BYTES] [--verify]
 *   udp_floor send --bind ADDR --to ADDR:PORT --bytes N [--crypto] [--datagram 1336]
 *                  [--payload 1290] [--batch 64] [--window 2048] [--no-segment]
 *   udp_floor dump [--crypto] [--datagram 1336] [--payload 1290]
 *
 * Wire (every datagram): an 8-byte head (in a box the key's mix hash; here a kind
 * marker), then a body of whole 16-byte blocks, the PKCS#7-padded plaintext, encrypted
 * with AES-256-CBC under one key and initial vector when --crypto is given on both ends
 * and left as it is otherwise (the same bytes cross, the cipher's work is left out).
 *   data  plaintext: u64 sequence, u32 payload length, payload (counted bytes), filler
 *   ack   plaintext: u64 datagrams received in order, u64 payload bytes (40 bytes on the
 *         wire, as a package stream's acknowledgement)
 *   end   plaintext: u64 datagrams sent, u64 payload bytes; answered by a final ack
 *
 * The sender keeps at most --window datagrams unacknowledged and hands them to the
 * system --batch at a time with sendmmsg, runs of equal length as one segmented message
 * (UDP_SEGMENT, at most 64 datagrams and 65000 bytes each), as the package stream does;
 * it reads acknowledgements when epoll says they are there. The receiver waits in
 * epoll_wait, then takes what is queued with recvmmsg (MSG_DONTWAIT, --slots messages,
 * coalesced runs with UDP_GRO) for at most --passes calls, and answers each call that
 * brought data with one acknowledgement (one more for every --ack-every datagrams
 * beyond), sent with sendmmsg. Every datagram must arrive in order: a gap, a bad
 * padding or a wrong count fails the run (exit 1), as nothing retransmits here.
 *
 * Output, one line each: the receiver "ready port=P" once bound; the sender "started"
 * before its first send; at the end "recv-end ..." / "send-end ..." with bytes,
 * datagrams, acknowledgements, the wall time from the first datagram, the process's user
 * and system CPU over the transfer (getrusage), and the system calls by name. `dump`
 * prints the first data datagram beside its key and plaintext, for an outside check. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/evp.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

#define HEAD 8
#define BLOCK 16
#define MAX_DATAGRAM 1472
#define MAX_SEGMENTS 64
#define MAX_SEGMENTED_BYTES 65000
#define MAX_BATCH 256
#define MAX_SLOTS 64
#define COALESCED_SLOT 65536
#define CONTROL_BYTES 64

enum kind { KIND_DATA = 0x11, KIND_ACK = 0x12, KIND_END = 0x13, KIND_FINAL = 0x14 };

static void die(const char *what) {
  fprintf(stdout, "error %s: %s\n", what, strerror(errno));
  fflush(stdout);
  exit(1);
}

static void fail(const char *text) {
  fprintf(stdout, "error %s\n", text);
  fflush(stdout);
  exit(1);
}

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static void cpu_ns(uint64_t *user, uint64_t *sys) {
  struct rusage r;
  getrusage(RUSAGE_SELF, &r);
  *user = (uint64_t)r.ru_utime.tv_sec * 1000000000u + (uint64_t)r.ru_utime.tv_usec * 1000u;
  *sys = (uint64_t)r.ru_stime.tv_sec * 1000000000u + (uint64_t)r.ru_stime.tv_usec * 1000u;
}

static void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
static uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
static void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
static uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

static size_t padded_len(size_t n) { return (n + BLOCK) / BLOCK * BLOCK; }

/* System calls by name, as the output line reports them. */
struct calls {
  uint64_t sendmmsg, recvmmsg, epoll_wait, poll;
};

/* The session key: AES-256 key and CBC initial vector, the same for every message, one
 * kept context per direction. */
static const uint8_t KEY[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
static const uint8_t IV[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};

struct cipher {
  int on;
  EVP_CIPHER_CTX *enc, *dec;
};

static void cipher_open(struct cipher *c, int on) {
  c->on = on;
  c->enc = c->dec = NULL;
  if (!on) return;
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  if (!c->enc || !c->dec || EVP_EncryptInit_ex2(c->enc, EVP_aes_256_cbc(), KEY, IV, NULL) != 1 ||
      EVP_DecryptInit_ex2(c->dec, EVP_aes_256_cbc(), KEY, IV, NULL) != 1)
    fail("cipher set-up failed");
}

/* `n` plaintext bytes at `in` become padded_len(n) body bytes at `out`: encrypted, or
 * copied and padded as the cipher would pad them. */
static size_t seal(struct cipher *c, const uint8_t *in, size_t n, uint8_t *out) {
  const size_t total = padded_len(n);
  if (!c->on) {
    if (out != in) memcpy(out, in, n);
    memset(out + n, (int)(total - n), total - n);
    return total;
  }
  int a = 0, b = 0;
  if (EVP_EncryptInit_ex2(c->enc, NULL, NULL, IV, NULL) != 1 || EVP_EncryptUpdate(c->enc, out, &a, in, (int)n) != 1 ||
      EVP_EncryptFinal_ex(c->enc, out + a, &b) != 1 || (size_t)(a + b) != total)
    fail("encryption failed");
  return total;
}

/* Opens a body in place; returns the plaintext length, or -1 for a body that does not
 * open (not whole blocks, bad padding). */
static long open_body(struct cipher *c, uint8_t *body, size_t n) {
  if (n == 0 || n % BLOCK) return -1;
  if (!c->on) {
    const uint8_t pad = body[n - 1];
    if (pad == 0 || pad > BLOCK) return -1;
    for (size_t i = n - pad; i < n; ++i)
      if (body[i] != pad) return -1;
    return (long)(n - pad);
  }
  int a = 0, b = 0;
  if (EVP_DecryptInit_ex2(c->dec, NULL, NULL, IV, NULL) != 1 || EVP_DecryptUpdate(c->dec, body, &a, body, (int)n) != 1 ||
      EVP_DecryptFinal_ex(c->dec, body + a, &b) != 1)
    return -1;
  return a + b;
}

static int parse_addr(const char *text, struct sockaddr_in *out, int need_port) {
  char host[64];
  const char *colon = strrchr(text, ':');
  size_t hl = colon ? (size_t)(colon - text) : strlen(text);
  if (hl >= sizeof host) return -1;
  memcpy(host, text, hl);
  host[hl] = 0;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &out->sin_addr) != 1) return -1;
  if (colon) out->sin_port = htons((uint16_t)atoi(colon + 1));
  else if (need_port) return -1;
  return 0;
}

/* A small control datagram (ack, end, final): head and 16 plaintext bytes, 40 bytes. */
static size_t control(struct cipher *c, uint8_t kind, uint64_t a, uint64_t b, uint8_t *out) {
  uint8_t plain[16];
  memset(out, 0, HEAD);
  out[0] = kind;
  put64(plain, a);
  put64(plain + 8, b);
  return HEAD + seal(c, plain, sizeof plain, out + HEAD);
}

static int read_control(struct cipher *c, uint8_t *d, size_t n, uint8_t *kind, uint64_t *a, uint64_t *b) {
  if (n < HEAD) return -1;
  const long plain = open_body(c, d + HEAD, n - HEAD);
  if (plain != 16) return -1;
  *kind = d[0];
  *a = get64(d + HEAD);
  *b = get64(d + HEAD + 8);
  return 0;
}

/* One datagram to `to` by sendmmsg, counted. */
static void send_one(int fd, const struct sockaddr_in *to, uint8_t *d, size_t n, struct calls *k) {
  struct iovec iov = {d, n};
  struct mmsghdr m;
  memset(&m, 0, sizeof m);
  m.msg_hdr.msg_name = (void *)to;
  m.msg_hdr.msg_namelen = sizeof *to;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  for (;;) {
    ++k->sendmmsg;
    if (sendmmsg(fd, &m, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd p = {fd, POLLOUT, 0};
      ++k->poll;
      if (poll(&p, 1, 1000) <= 0) fail("socket never writable");
      continue;
    }
    die("sendmmsg");
  }
}

static void report(const char *tag, uint64_t bytes, uint64_t datagrams, uint64_t acks, uint64_t wall, uint64_t user,
                   uint64_t sys, const struct calls *k, const char *extra) {
  printf("%s bytes=%llu datagrams=%llu acks=%llu wall_ns=%llu user_ns=%llu sys_ns=%llu sendmmsg=%llu recvmmsg=%llu "
         "epoll_wait=%llu poll=%llu%s\n",
         tag, (unsigned long long)bytes, (unsigned long long)datagrams, (unsigned long long)acks,
         (unsigned long long)wall, (unsigned long long)user, (unsigned long long)sys, (unsigned long long)k->sendmmsg,
         (unsigned long long)k->recvmmsg, (unsigned long long)k->epoll_wait, (unsigned long long)k->poll, extra);
  fflush(stdout);
}

struct options {
  const char *bind, *to;
  uint64_t bytes;
  int crypto, gro, segment, verify;
  size_t datagram, payload, batch, window, slots, passes, ack_every, rcvbuf;
};

/* The payload every data datagram carries (the receiver's --verify compares it). */
static void fill_pattern(uint8_t *p, size_t n) {
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = (uint8_t)x;
  }
}

static int make_socket(const struct options *o, struct sockaddr_in *local) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  const int buf = (int)o->rcvbuf;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf); /* a refusal is ignored, as ours does */
  if (parse_addr(o->bind, local, 0) != 0) fail("bad --bind address");
  if (bind(fd, (struct sockaddr *)local, sizeof *local) != 0) die("bind");
  socklen_t len = sizeof *local;
  if (getsockname(fd, (struct sockaddr *)local, &len) != 0) die("getsockname");
  return fd;
}

static int receiver(const struct options *o) {
  struct sockaddr_in local;
  const int fd = make_socket(o, &local);
  int coalescing = 0;
  if (o->gro) {
    const int on = 1;
    coalescing = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  const int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll");
  struct cipher c;
  cipher_open(&c, o->crypto);
  const size_t slot = coalescing ? COALESCED_SLOT : MAX_DATAGRAM + 1;
  uint8_t *bufs = malloc(slot * o->slots);
  uint8_t *pattern = malloc(MAX_DATAGRAM);
  if (!bufs || !pattern) fail("out of memory");
  fill_pattern(pattern, MAX_DATAGRAM);
  struct mmsghdr msgs[MAX_SLOTS];
  struct iovec iovs[MAX_SLOTS];
  struct sockaddr_in from[MAX_SLOTS];
  uint8_t controls[MAX_SLOTS][CONTROL_BYTES] __attribute__((aligned(8)));
  printf("ready port=%u gro=%d\n", ntohs(local.sin_port), coalescing);
  fflush(stdout);

  struct calls k = {0};
  struct sockaddr_in peer;
  int have_peer = 0;
  uint64_t datagrams = 0, bytes = 0, acks = 0, since_ack = 0;
  uint64_t t0 = 0, u0 = 0, s0 = 0;
  uint64_t end_datagrams = 0, end_bytes = 0;
  int ended = 0;
  uint8_t ack[64];
  for (;;) {
    struct epoll_event got_ev;
    ++k.epoll_wait;
    const int w = epoll_wait(ep, &got_ev, 1, ended ? 200 : 60000);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) die("epoll_wait");
    if (w == 0) {
      if (ended) break; /* no more ends to answer: the final ack arrived */
      fail("no datagram for 60 s");
    }
    for (size_t pass = 0; pass < o->passes; ++pass) {
      for (size_t i = 0; i < o->slots; ++i) {
        iovs[i].iov_base = bufs + i * slot;
        iovs[i].iov_len = slot;
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i];
        msgs[i].msg_hdr.msg_controllen = CONTROL_BYTES;
      }
      ++k.recvmmsg;
      const int r = recvmmsg(fd, msgs, (unsigned)o->slots, MSG_DONTWAIT, NULL);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) die("recvmmsg");
      const uint64_t before = datagrams;
      for (int i = 0; i < r; ++i) {
        uint8_t *d = bufs + (size_t)i * slot;
        const size_t n = msgs[i].msg_len;
        if (n >= slot) fail("datagram longer than a slot");
        size_t seg = n;
        for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm; cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
          int s = 0;
          memcpy(&s, CMSG_DATA(cm), sizeof s);
          if (s > 0 && (size_t)s < n) seg = (size_t)s;
        }
        if (!have_peer) {
          peer = from[i];
          have_peer = 1;
        }
        for (size_t at = 0; at < n; at += seg) {
          uint8_t *g = d + at;
          const size_t len = n - at < seg ? n - at : seg;
          if (len < HEAD) fail("short datagram");
          if (g[0] == KIND_DATA) {
            if (datagrams == 0) {
              t0 = now_ns();
              cpu_ns(&u0, &s0);
            }
            const long plain = open_body(&c, g + HEAD, len - HEAD);
            if (plain < 12) fail("a data datagram that does not open");
            const uint64_t seq = get64(g + HEAD);
            const uint32_t pl = get32(g + HEAD + 8);
            if (seq != datagrams) {
              printf("error datagram %llu where %llu was due (lost or reordered)\n", (unsigned long long)seq,
                     (unsigned long long)datagrams);
              fflush(stdout);
              return 1;
            }
            if ((long)pl > plain - 12) fail("payload longer than its datagram");
            if (o->verify && memcmp(g + HEAD + 12, pattern, pl) != 0) fail("payload bytes differ from the pattern");
            ++datagrams;
            bytes += pl;
            if (++since_ack >= o->ack_every) {
              send_one(fd, &peer, ack, control(&c, KIND_ACK, datagrams, bytes, ack), &k);
              ++acks;
              since_ack = 0;
            }
          } else if (g[0] == KIND_END) {
            uint8_t kind;
            if (read_control(&c, g, len, &kind, &end_datagrams, &end_bytes) != 0) fail("an end that does not open");
            ended = 1;
          } else {
            fail("a datagram of an unknown kind");
          }
        }
      }
      if (datagrams > before && since_ack > 0) {
        send_one(fd, &peer, ack, control(&c, KIND_ACK, datagrams, bytes, ack), &k);
        ++acks;
        since_ack = 0;
      }
      if ((size_t)r < o->slots) break;
    }
    if (ended && datagrams == end_datagrams) {
      static int reported = 0;
      send_one(fd, &peer, ack, control(&c, KIND_FINAL, datagrams, bytes, ack), &k);
      if (!reported) {
        reported = 1;
        uint64_t u1, s1;
        cpu_ns(&u1, &s1);
        const uint64_t t1 = now_ns();
        if (bytes != end_bytes) {
          printf("error received %llu bytes, the sender sent %llu\n", (unsigned long long)bytes,
                 (unsigned long long)end_bytes);
          return 1;
        }
        report("recv-end", bytes, datagrams, acks, t1 - t0, u1 - u0, s1 - s0, &k, o->crypto ? " crypto=1" : " crypto=0");
      }
    } else if (ended && datagrams > end_datagrams) {
      fail("more datagrams than the sender sent");
    }
  }
  return 0;
}

static int sender(const struct options *o) {
  struct sockaddr_in local, to;
  if (!o->to || parse_addr(o->to, &to, 1) != 0) fail("bad --to address");
  const int fd = make_socket(o, &local);
  const int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = fd};
  if (ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll");
  struct cipher c;
  cipher_open(&c, o->crypto);

  /* A data datagram: head, then the padded plaintext of 12 header bytes, the payload and
   * filler up to the largest plaintext that pads to the datagram's body. */
  if (o->datagram > MAX_DATAGRAM || o->datagram < HEAD + 2 * BLOCK || (o->datagram - HEAD) % BLOCK)
    fail("--datagram must be 8 more than a multiple of 16, 40 to 1472");
  const size_t body = o->datagram - HEAD;
  const size_t plain_max = body - 1;
  if (o->payload == 0 || o->payload + 12 > plain_max) fail("--payload does not fit the datagram");
  const uint64_t total = (o->bytes + o->payload - 1) / o->payload;
  uint8_t *slots = malloc(o->datagram * o->batch);
  uint8_t *plain = malloc(plain_max);
  if (!slots || !plain) fail("out of memory");
  fill_pattern(plain + 12, plain_max - 12);
  /* Without the cipher the slots keep their bytes between sends: only the header fields
   * change. */
  for (size_t i = 0; i < o->batch; ++i) {
    uint8_t *d = slots + i * o->datagram;
    memset(d, 0, HEAD);
    d[0] = KIND_DATA;
    memcpy(d + HEAD, plain, plain_max);
    memset(d + HEAD + plain_max, 1, 1);
  }

  struct calls k = {0};
  struct mmsghdr msgs[MAX_BATCH];
  struct iovec iovs[MAX_BATCH];
  uint8_t controls[MAX_BATCH][CONTROL_BYTES] __attribute__((aligned(8)));
  size_t lens[MAX_BATCH];
  uint8_t in[MAX_SLOTS][64];
  struct mmsghdr ims[MAX_SLOTS];
  struct iovec iiov[MAX_SLOTS];

  printf("started datagrams=%llu\n", (unsigned long long)total);
  fflush(stdout);
  uint64_t t0 = now_ns(), u0, s0;
  cpu_ns(&u0, &s0);
  uint64_t sent = 0, sent_bytes = 0, acked = 0, acks = 0, last_progress = t0, end_at = 0;
  int final = 0;
  uint8_t ctl[64];
  while (!final) {
    /* Send what the window allows, --batch at a time. */
    if (sent < total && sent - acked < o->window) {
      uint64_t n = total - sent;
      if (n > o->window - (sent - acked)) n = o->window - (sent - acked);
      if (n > o->batch) n = o->batch;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t seq = sent + i;
        const uint64_t left = o->bytes - seq * o->payload;
        const uint32_t pl = (uint32_t)(left < o->payload ? left : o->payload);
        uint8_t *d = slots + i * o->datagram;
        size_t plen = plain_max;
        if (pl < o->payload) plen = 12 + pl; /* the last datagram: shorter */
        if (c.on) {
          put64(plain, seq);
          put32(plain + 8, pl);
          lens[i] = HEAD + seal(&c, plain, plen, d + HEAD);
        } else {
          put64(d + HEAD, seq);
          put32(d + HEAD + 8, pl);
          lens[i] = HEAD + (plen == plain_max ? body : seal(&c, d + HEAD, plen, d + HEAD));
        }
      }
      /* Runs of equal length as segmented messages. */
      size_t m = 0, i = 0;
      while (i < n) {
        size_t count = 1, bytes = lens[i];
        while (o->segment && i + count < n && count < MAX_SEGMENTS && lens[i + count] <= lens[i] &&
               bytes + lens[i + count] <= MAX_SEGMENTED_BYTES) {
          bytes += lens[i + count];
          if (lens[i + count++] < lens[i]) break;
        }
        memset(&msgs[m], 0, sizeof msgs[m]);
        msgs[m].msg_hdr.msg_name = &to;
        msgs[m].msg_hdr.msg_namelen = sizeof to;
        msgs[m].msg_hdr.msg_iov = &iovs[i];
        msgs[m].msg_hdr.msg_iovlen = count;
        for (size_t j = 0; j < count; ++j) {
          iovs[i + j].iov_base = slots + (i + j) * o->datagram;
          iovs[i + j].iov_len = lens[i + j];
        }
        if (count > 1) {
          msgs[m].msg_hdr.msg_control = controls[m];
          msgs[m].msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
          struct cmsghdr *cm = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
          cm->cmsg_level = SOL_UDP;
          cm->cmsg_type = UDP_SEGMENT;
          cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t seg = (uint16_t)lens[i];
          memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        }
        ++m;
        i += count;
      }
      size_t done = 0;
      while (done < m) {
        ++k.sendmmsg;
        const int r = sendmmsg(fd, msgs + done, (unsigned)(m - done), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
          done += (size_t)r;
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          struct pollfd p = {fd, POLLOUT, 0};
          ++k.poll;
          if (poll(&p, 1, 1000) <= 0) fail("socket never writable");
          continue;
        }
        die("sendmmsg");
      }
      for (size_t j = 0; j < n; ++j) {
        const uint64_t left = o->bytes - (sent + j) * o->payload;
        sent_bytes += left < o->payload ? left : o->payload;
      }
      sent += n;
      if (sent == total) end_at = 0;
    }
    if (sent == total && acked == total && now_ns() >= end_at) {
      send_one(fd, &to, ctl, control(&c, KIND_END, total, sent_bytes, ctl), &k);
      end_at = now_ns() + 100000000u;
    }
    /* Acknowledgements: at once when the window is open, waited for when it is full. */
    const int full = sent == total || sent - acked >= o->window;
    struct epoll_event got;
    ++k.epoll_wait;
    const int w = epoll_wait(ep, &got, 1, full ? 100 : 0);
    if (w < 0 && errno != EINTR) die("epoll_wait");
    if (w > 0) {
      for (;;) {
        for (size_t i = 0; i < o->slots; ++i) {
          iiov[i].iov_base = in[i];
          iiov[i].iov_len = sizeof in[i];
          memset(&ims[i], 0, sizeof ims[i]);
          ims[i].msg_hdr.msg_iov = &iiov[i];
          ims[i].msg_hdr.msg_iovlen = 1;
        }
        ++k.recvmmsg;
        const int r = recvmmsg(fd, ims, (unsigned)o->slots, MSG_DONTWAIT, NULL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) die("recvmmsg");
        for (int i = 0; i < r; ++i) {
          uint8_t kind;
          uint64_t a, b;
          if (read_control(&c, in[i], ims[i].msg_len, &kind, &a, &b) != 0) fail("an ack that does not open");
          if (kind != KIND_ACK && kind != KIND_FINAL) fail("an ack of an unknown kind");
          ++acks;
          if (a > sent) fail("an ack beyond what was sent");
          if (a > acked) {
            acked = a;
            last_progress = now_ns();
          }
          if (kind == KIND_FINAL) {
            if (a != total || b != sent_bytes) fail("the final ack counts other datagrams than were sent");
            final = 1;
          }
        }
        if ((size_t)r < o->slots) break;
      }
    }
    if (!final && now_ns() - last_progress > 5000000000ull) fail("no acknowledgement for 5 s (datagrams lost)");
  }
  uint64_t u1, s1;
  cpu_ns(&u1, &s1);
  report("send-end", sent_bytes, sent, acks, now_ns() - t0, u1 - u0, s1 - s0, &k, o->crypto ? " crypto=1" : " crypto=0");
  return 0;
}

static void hex_line(const char *name, const uint8_t *p, size_t n) {
  printf("%s=", name);
  for (size_t i = 0; i < n; ++i) printf("%02x", p[i]);
  printf("\n");
}

/* The first data datagram of a transfer as the sender makes it, beside the key, the
 * initial vector and its plaintext, in hex: an independent cipher can check that the
 * body is that plaintext under AES-256-CBC with PKCS#7 padding. */
static int dump(const struct options *o) {
  struct cipher c;
  cipher_open(&c, o->crypto);
  const size_t body = o->datagram - HEAD;
  const size_t plain_max = body - 1;
  if (o->datagram > MAX_DATAGRAM || o->datagram < HEAD + 2 * BLOCK || body % BLOCK || o->payload + 12 > plain_max)
    fail("--datagram and --payload do not fit");
  uint8_t plain[MAX_DATAGRAM], d[MAX_DATAGRAM];
  fill_pattern(plain + 12, plain_max - 12);
  put64(plain, 0);
  put32(plain + 8, (uint32_t)o->payload);
  memset(d, 0, HEAD);
  d[0] = KIND_DATA;
  const size_t n = HEAD + seal(&c, plain, plain_max, d + HEAD);
  hex_line("key", KEY, sizeof KEY);
  hex_line("iv", IV, sizeof IV);
  hex_line("plain", plain, plain_max);
  hex_line("datagram", d, n);
  return 0;
}

static size_t number(const char *text, const char *name) {
  char *end = NULL;
  const unsigned long long v = strtoull(text, &end, 10);
  if (!end || *end) {
    fprintf(stdout, "error bad %s %s\n", name, text);
    exit(2);
  }
  return (size_t)v;
}

int main(int argc, char **argv) {
  struct options o = {.bind = "0.0.0.0", .gro = 1, .segment = 1, .datagram = 1336, .payload = 1290, .batch = 64,
                      .window = 2048, .slots = 16, .passes = 4, .ack_every = 64, .rcvbuf = 52428800};
  if (argc < 2 || (strcmp(argv[1], "send") != 0 && strcmp(argv[1], "recv") != 0 && strcmp(argv[1], "dump") != 0)) {
    fprintf(stderr, "usage: udp_floor send|recv|dump [options] (see the head of udp_floor.c)\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : NULL;
#define VALUE() (v ? (++i, v) : (fprintf(stdout, "error %s needs a value\n", a), exit(2), ""))
    if (!strcmp(a, "--bind")) o.bind = VALUE();
    else if (!strcmp(a, "--to")) o.to = VALUE();
    else if (!strcmp(a, "--bytes")) o.bytes = number(VALUE(), a);
    else if (!strcmp(a, "--datagram")) o.datagram = number(VALUE(), a);
    else if (!strcmp(a, "--payload")) o.payload = number(VALUE(), a);
    else if (!strcmp(a, "--batch")) o.batch = number(VALUE(), a);
    else if (!strcmp(a, "--window")) o.window = number(VALUE(), a);
    else if (!strcmp(a, "--slots")) o.slots = number(VALUE(), a);
    else if (!strcmp(a, "--passes")) o.passes = number(VALUE(), a);
    else if (!strcmp(a, "--ack-every")) o.ack_every = number(VALUE(), a);
    else if (!strcmp(a, "--rcvbuf")) o.rcvbuf = number(VALUE(), a);
    else if (!strcmp(a, "--crypto")) o.crypto = 1;
    else if (!strcmp(a, "--no-gro")) o.gro = 0;
    else if (!strcmp(a, "--no-segment")) o.segment = 0;
    else if (!strcmp(a, "--verify")) o.verify = 1;
    else {
      fprintf(stdout, "error unknown option %s\n", a);
      return 2;
    }
#undef VALUE
  }
  if (o.batch == 0 || o.batch > MAX_BATCH || o.slots == 0 || o.slots > MAX_SLOTS || o.passes == 0 ||
      o.ack_every == 0 || o.window == 0) {
    fprintf(stdout, "error --batch 1..%d, --slots 1..%d, --passes, --ack-every and --window above 0\n", MAX_BATCH,
            MAX_SLOTS);
    return 2;
  }
  if (!strcmp(argv[1], "recv")) return receiver(&o);
  if (!strcmp(argv[1], "dump")) return dump(&o);
  if (o.bytes == 0) fail("--bytes must be above 0");
  return sender(&o);
}
