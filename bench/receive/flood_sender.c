/* A paced UDP flood of precomputed datagrams, for the receive benchmark; runs on a lab host.
 *
 *   receive_flood_sender SRC_IP DST_IP DST_PORT RATE SECONDS FILE [--stamp]
 *
 * FILE holds the datagrams, each as a 2-byte big-endian length and its bytes; they are sent
 * in turn, over and over, from SRC_IP:5353 (multicast out of the interface that holds
 * SRC_IP) at RATE datagrams per second for SECONDS, in batches of sendmmsg. With --stamp,
 * every run of eight '@' in a datagram is overwritten by the sequence number of the send
 * (8 hex digits), so that no two datagrams of the flood carry the same name.
 * Prints one line: {"sent": N, "seconds": S, "errors": E, "first_errno": X}. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kBatch = 64, kMaxDatagram = 1500, kMaxStamps = 8, kStampLength = 8 };

struct datagram {
    uint8_t* bytes;
    size_t length;
    size_t stamps[kMaxStamps];
    int stampCount;
};

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void SleepUntil(double when) {
    struct timespec t;
    t.tv_sec = (time_t)when;
    t.tv_nsec = (long)((when - (double)t.tv_sec) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
    }
}

static struct datagram* Load(const char* path, size_t* count, int stamp) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    size_t capacity = 1024, n = 0;
    struct datagram* list = calloc(capacity, sizeof *list);
    uint8_t head[2];
    while (list != NULL && fread(head, 1, 2, f) == 2) {
        const size_t length = ((size_t)head[0] << 8) | head[1];
        if (length == 0 || length > kMaxDatagram) break;
        if (n == capacity) {
            capacity *= 2;
            struct datagram* grown = realloc(list, capacity * sizeof *list);
            if (grown == NULL) break;
            list = grown;
        }
        struct datagram* d = &list[n];
        memset(d, 0, sizeof *d);
        d->bytes = malloc(length);
        d->length = length;
        if (d->bytes == NULL || fread(d->bytes, 1, length, f) != length) break;
        for (size_t i = 0; stamp && i + kStampLength <= length && d->stampCount < kMaxStamps; ++i) {
            if (memcmp(d->bytes + i, "@@@@@@@@", kStampLength) == 0) {
                d->stamps[d->stampCount++] = i;
                i += kStampLength - 1;
            }
        }
        ++n;
    }
    fclose(f);
    *count = n;
    return list;
}

int main(int argc, char** argv) {
    if (argc < 7) {
        fprintf(stderr, "usage: %s SRC_IP DST_IP DST_PORT RATE SECONDS FILE [--stamp]\n", argv[0]);
        return 2;
    }
    const char* src = argv[1];
    const char* dst = argv[2];
    const int port = atoi(argv[3]);
    const double rate = atof(argv[4]);
    const double seconds = atof(argv[5]);
    const int stamp = argc > 7 && strcmp(argv[7], "--stamp") == 0;
    if (port <= 0 || port > 65535 || rate <= 0 || seconds <= 0) {
        fprintf(stderr, "bad port, rate or duration\n");
        return 2;
    }
    size_t count = 0;
    struct datagram* list = Load(argv[6], &count, stamp);
    if (list == NULL || count == 0) {
        fprintf(stderr, "no datagrams in %s\n", argv[6]);
        return 1;
    }

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1, ttl = 255, loop = 0, sndbuf = 4 << 20;
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(5353)};
    struct sockaddr_in remote = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    struct in_addr source;
    if (fd < 0 || inet_pton(AF_INET, src, &local.sin_addr) != 1 || inet_pton(AF_INET, dst, &remote.sin_addr) != 1) {
        fprintf(stderr, "bad address or no socket\n");
        return 1;
    }
    source = local.sin_addr;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
        perror("socket setup");
        return 1;
    }

    static uint8_t slots[kBatch][kMaxDatagram];
    struct mmsghdr messages[kBatch];
    struct iovec iov[kBatch];
    const uint64_t total = (uint64_t)(rate * seconds);
    uint64_t sent = 0, errors = 0, next = 0;
    int firstErrno = 0;
    const double start = Now();
    while (sent < total) {
        const double elapsed = Now() - start;
        uint64_t due = (uint64_t)(rate * elapsed) + 1;
        if (due > total) due = total;
        if (sent >= due) {
            SleepUntil(start + (double)(sent + 1) / rate);
            continue;
        }
        const unsigned batch = (unsigned)(due - sent < kBatch ? due - sent : kBatch);
        for (unsigned i = 0; i < batch; ++i) {
            const struct datagram* d = &list[(next + i) % count];
            iov[i].iov_base = d->bytes;
            iov[i].iov_len = d->length;
            if (d->stampCount > 0) {
                memcpy(slots[i], d->bytes, d->length);
                char text[kStampLength + 1];
                snprintf(text, sizeof text, "%08llx", (unsigned long long)((sent + i) & 0xffffffffULL));
                for (int s = 0; s < d->stampCount; ++s) memcpy(slots[i] + d->stamps[s], text, kStampLength);
                iov[i].iov_base = slots[i];
            }
            memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &remote;
            messages[i].msg_hdr.msg_namelen = sizeof remote;
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int done = sendmmsg(fd, messages, batch, 0);
        if (done < 0) {
            if (firstErrno == 0) firstErrno = errno;
            ++errors;
            usleep(100); /* a full queue on our side (ENOBUFS): wait a moment */
            continue;
        }
        sent += (uint64_t)done;
        next += (uint64_t)done;
    }
    const double took = Now() - start;
    printf("{\"sent\": %llu, \"seconds\": %.3f, \"errors\": %llu, \"first_errno\": %d}\n", (unsigned long long)sent,
           took, (unsigned long long)errors, firstErrno);
    close(fd);
    return 0;
}
