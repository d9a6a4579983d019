/* The load of the answering benchmark, run on the querier lab host: legacy unicast queries
 * (source ports other than 5353, RFC 6762 section 6.7) to the mDNS group at a fixed rate for
 * a fixed time, spread over many sockets, sent and received in batches (sendmmsg, recvmmsg),
 * asking in turn the questions of SPEC_FILE. The load is shared by WORKERS processes (default:
 * one per 50000 queries/s, at most 8), each with its own share of the sockets and of the rate,
 * so that one sender's CPU does not cap the rate offered; their results are merged. Every answer is checked: its id must be one of
 * an outstanding query of that socket (a second answer to one query counts as wrong), the
 * question must be echoed, and one answer record must have the expected owner, type and data
 * (names compared without case and after decompression).
 *
 *   answer_querier SRC_IP RATE SECONDS SOCKETS SPEC_FILE [WORKERS]
 *
 * SPEC_FILE: one line per question, "QNAME QTYPE RDATA" with QNAME the owner name in wire
 * form (asked as given) and RDATA the expected data in canonical form (names uncompressed, lower case), both
 * in hex. Prints one JSON line: sent, correct, wrong, late (answered later than LATE_MS after
 * the query), lost (never answered), the achieved send rate (all workers' queries over the
 * longest sending time), latency percentiles, the receive buffer the kernel granted, the
 * workers and the CPU time they used, and up to three wrong answers in hex. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "question_file.h"

enum {
    kMaxQuestions = 8,
    kMaxName = kQuestionMaxName,
    kMaxSockets = 256,
    kBatch = 32,
    kMaxDatagram = 9000,
    kGraceMs = 300,      /* answers are awaited this long after the last query */
    kLateMs = 250,       /* an answer later than this after its query is late */
    kLatencyBuckets = 2000, /* 0.1 ms each: 0 .. 200 ms, then the last bucket */
    kMaxWorkers = 16,
    kRatePerWorker = 50000, /* default share of one worker: well below what one process sends */
    kExampleBytes = 600,
    kSocketBuffer = 4 << 20,
};

struct question {
    uint8_t name[kMaxName]; /* wire form, lower case */
    size_t nameLength;
    uint16_t type;
    uint8_t rdata[kQuestionMaxRdata]; /* canonical */
    size_t rdataLength;
    uint8_t payload[kMaxName + 16]; /* the query's question section */
    size_t payloadLength;
};

struct outstanding {
    uint8_t question; /* index + 1; 0: none */
    double sent;
};

/* What one worker counted; lives in memory shared with the parent, which merges them. */
struct tally {
    uint64_t sent, correct, wrong, late, lost, answered, sendErrors;
    double lastSend; /* when its last query went, 0: none */
    uint64_t latency[kLatencyBuckets + 1];
    int exampleCount;
    char examples[3][2 * kExampleBytes + 1];
    int finished;
};

static struct question g_questions[kMaxQuestions];
static size_t g_questionCount;

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int LoadSpec(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    struct question_line line;
    while (g_questionCount < kMaxQuestions && ReadQuestionLine(f, &line)) {
        struct question* q = &g_questions[g_questionCount++];
        memcpy(q->payload, line.name, line.nameLength); /* asked as given, compared without case */
        q->nameLength = line.nameLength;
        for (size_t i = 0; i < q->nameLength; ++i)
            q->name[i] = (line.name[i] >= 'A' && line.name[i] <= 'Z') ? (uint8_t)(line.name[i] + 32) : line.name[i];
        q->type = line.type;
        memcpy(q->rdata, line.rdata, line.rdataLength);
        q->rdataLength = line.rdataLength;
        q->payload[q->nameLength] = (uint8_t)(line.type >> 8);
        q->payload[q->nameLength + 1] = (uint8_t)line.type;
        q->payload[q->nameLength + 2] = 0;
        q->payload[q->nameLength + 3] = 1; /* class IN */
        q->payloadLength = q->nameLength + 4;
    }
    fclose(f);
    return g_questionCount > 0 ? 0 : -1;
}

/* Reads a possibly compressed name at *pos into out (wire form, lower case); each pointer
 * must point before the previous jump, so loops end. -1 when malformed. */
static int ReadName(const uint8_t* m, size_t length, size_t* pos, uint8_t* out, size_t* outLength) {
    size_t p = *pos, barrier = *pos, n = 0;
    int jumped = 0;
    for (;;) {
        if (p >= length) return -1;
        const uint8_t b = m[p];
        if ((b & 0xC0) == 0xC0) {
            if (p + 1 >= length) return -1;
            const size_t target = ((size_t)(b & 0x3F) << 8) | m[p + 1];
            if (target >= barrier || target < 12) return -1;
            if (!jumped) *pos = p + 2;
            jumped = 1;
            barrier = target;
            p = target;
            continue;
        }
        if (b & 0xC0) return -1;
        if (p + 1 + b > length || n + 1 + b > kMaxName - 1) return -1;
        out[n++] = b;
        for (size_t i = 0; i < b; ++i) {
            const uint8_t c = m[p + 1 + i];
            out[n++] = (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c;
        }
        p += 1 + (size_t)b;
        if (b == 0) break;
    }
    if (!jumped) *pos = p;
    *outLength = n;
    return 0;
}

static uint16_t Read16(const uint8_t* m) { return (uint16_t)((m[0] << 8) | m[1]); }

/* 1 when the response answers question q correctly, 0 otherwise. */
static int Check(const uint8_t* m, size_t length, const struct question* q) {
    if (length < 12 || (m[2] & 0x80) == 0) return 0;
    const unsigned qd = Read16(m + 4), an = Read16(m + 6);
    if (qd != 1) return 0;
    size_t pos = 12;
    uint8_t name[kMaxName];
    size_t nameLength;
    if (ReadName(m, length, &pos, name, &nameLength) != 0 || pos + 4 > length) return 0;
    if (nameLength != q->nameLength || memcmp(name, q->name, nameLength) != 0 || Read16(m + pos) != q->type) return 0;
    pos += 4;
    int good = 0;
    for (unsigned i = 0; i < an; ++i) {
        if (ReadName(m, length, &pos, name, &nameLength) != 0 || pos + 10 > length) return 0;
        const uint16_t type = Read16(m + pos);
        const size_t rdlength = Read16(m + pos + 8);
        pos += 10;
        if (pos + rdlength > length) return 0;
        if (type == q->type && nameLength == q->nameLength && memcmp(name, q->name, nameLength) == 0) {
            uint8_t canonical[1024];
            size_t canonicalLength = 0;
            size_t at = pos, fixed = type == 33 ? 6 : 0; /* SRV: priority, weight, port */
            if (type == 12 || type == 33) {
                if (rdlength < fixed) return 0;
                memcpy(canonical, m + pos, fixed);
                at = pos + fixed;
                if (ReadName(m, pos + rdlength, &at, canonical + fixed, &canonicalLength) != 0) return 0;
                canonicalLength += fixed;
            } else if (rdlength <= sizeof canonical) {
                memcpy(canonical, m + pos, rdlength);
                canonicalLength = rdlength;
            }
            if (canonicalLength == q->rdataLength && memcmp(canonical, q->rdata, canonicalLength) == 0) good = 1;
        }
        pos += rdlength;
    }
    return good;
}

/* One worker: sockets fds[0, count) at `rate` queries/s from `start` for `seconds`, then the
 * grace time for the last answers. */
static void RunWorker(const int* fds, int count, double rate, double seconds, double start, struct tally* t) {
    const int epoll = epoll_create1(0);
    for (int s = 0; s < count; ++s) {
        struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)s};
        epoll_ctl(epoll, EPOLL_CTL_ADD, fds[s], &ev);
    }
    uint16_t nextId[kMaxSockets];
    struct outstanding* table = calloc((size_t)count * 65536, sizeof *table);
    static uint8_t in[kBatch][kMaxDatagram];
    static uint8_t out[kBatch][12 + kMaxName + 16];
    struct mmsghdr msgs[kBatch];
    struct iovec iov[kBatch];
    struct sockaddr_in group = {.sin_family = AF_INET, .sin_port = htons(5353)};
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    if (table == NULL || epoll < 0) {
        t->sendErrors = 1;
        return;
    }
    for (int s = 0; s < count; ++s) nextId[s] = 1;

    const uint64_t total = (uint64_t)(rate * seconds);
    const double end = start + seconds;
    struct timespec wake = {.tv_sec = (time_t)start, .tv_nsec = (long)((start - (double)(time_t)start) * 1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, NULL) == EINTR) {
    }
    int nextSocket = 0;

    for (;;) {
        const double now = Now();
        if (t->sent < total && now < end + 1.0) {
            uint64_t due = (uint64_t)((now - start) * rate) + 1;
            if (due > total) due = total;
            while (t->sent < due) {
                /* A batch of queries on one socket, the sockets in turn. */
                const int s = nextSocket;
                nextSocket = (nextSocket + 1) % count;
                const unsigned batch = (unsigned)(due - t->sent < kBatch ? due - t->sent : kBatch);
                for (unsigned i = 0; i < batch; ++i) {
                    const size_t qi = (size_t)((t->sent + i) % g_questionCount);
                    const uint16_t id = nextId[s];
                    nextId[s] = (uint16_t)(id == 65535 ? 1 : id + 1);
                    uint8_t* p = out[i];
                    memset(p, 0, 12);
                    p[0] = (uint8_t)(id >> 8);
                    p[1] = (uint8_t)id;
                    p[5] = 1; /* one question */
                    memcpy(p + 12, g_questions[qi].payload, g_questions[qi].payloadLength);
                    iov[i].iov_base = p;
                    iov[i].iov_len = 12 + g_questions[qi].payloadLength;
                    memset(&msgs[i], 0, sizeof msgs[i]);
                    msgs[i].msg_hdr.msg_name = &group;
                    msgs[i].msg_hdr.msg_namelen = sizeof group;
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                    struct outstanding* o = &table[(size_t)s * 65536 + id];
                    if (o->question) ++t->lost; /* still unanswered when its id comes round */
                    o->question = (uint8_t)(qi + 1);
                    o->sent = now;
                }
                const int done = sendmmsg(fds[s], msgs, batch, 0);
                const unsigned went = done < 0 ? 0u : (unsigned)done;
                if (done < 0) ++t->sendErrors;
                for (unsigned i = went; i < batch; ++i)  /* not sent: not awaited */
                    table[(size_t)s * 65536 + Read16((const uint8_t*)iov[i].iov_base)].question = 0;
                if (done < 0) break;
                t->sent += (uint64_t)done;
                t->lastSend = Now();
                if ((unsigned)done < batch) break;
            }
        } else if (now > end + kGraceMs / 1000.0) {
            break;
        }
        struct epoll_event events[kMaxSockets];
        const int ready = epoll_wait(epoll, events, kMaxSockets, 1);
        for (int e = 0; e < ready; ++e) {
            const int s = (int)events[e].data.u32;
            for (;;) {
                for (unsigned i = 0; i < kBatch; ++i) {
                    iov[i].iov_base = in[i];
                    iov[i].iov_len = kMaxDatagram;
                    memset(&msgs[i], 0, sizeof msgs[i]);
                    msgs[i].msg_hdr.msg_iov = &iov[i];
                    msgs[i].msg_hdr.msg_iovlen = 1;
                }
                const int n = recvmmsg(fds[s], msgs, kBatch, MSG_DONTWAIT, NULL);
                if (n <= 0) break;
                const double at = Now();
                for (int i = 0; i < n; ++i) {
                    const uint8_t* m = in[i];
                    const size_t length = msgs[i].msg_len;
                    ++t->answered;
                    struct outstanding* o = length >= 12 ? &table[(size_t)s * 65536 + Read16(m)] : NULL;
                    int ok = o != NULL && o->question != 0 && Check(m, length, &g_questions[o->question - 1]);
                    if (ok) {
                        const double ms = (at - o->sent) * 1000.0;
                        int bucket = (int)(ms * 10.0);
                        if (bucket > kLatencyBuckets || bucket < 0) bucket = kLatencyBuckets;
                        ++t->latency[bucket];
                        if (ms > kLateMs) ++t->late; else ++t->correct;
                    } else {
                        ++t->wrong;
                        if (t->exampleCount < 3) {
                            const size_t shown = length < kExampleBytes ? length : kExampleBytes;
                            for (size_t k = 0; k < shown; ++k)
                                sprintf(t->examples[t->exampleCount] + 2 * k, "%02x", m[k]);
                            t->examples[t->exampleCount][2 * shown] = 0;
                            ++t->exampleCount;
                        }
                    }
                    if (o != NULL) o->question = 0; /* a second answer to it is wrong */
                }
                if (n < kBatch) break;
            }
        }
    }
    for (size_t i = 0; i < (size_t)count * 65536; ++i) t->lost += table[i].question != 0;
    free(table);
    close(epoll);
    t->finished = 1;
}

static double Percentile(const uint64_t* latency, uint64_t total, double share) {
    uint64_t seen = 0;
    for (int i = 0; i <= kLatencyBuckets; ++i) {
        seen += latency[i];
        if ((double)seen >= share * (double)total) return i / 10.0;
    }
    return kLatencyBuckets / 10.0;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: %s SRC_IP RATE SECONDS SOCKETS SPEC_FILE [WORKERS]\n", argv[0]);
        return 2;
    }
    const double rate = atof(argv[2]), seconds = atof(argv[3]);
    const int socketCount = atoi(argv[4]);
    int workers = argc > 6 ? atoi(argv[6]) : (int)((rate + kRatePerWorker - 1) / kRatePerWorker);
    if (argc <= 6 && workers > 8) workers = 8;
    if (workers > socketCount) workers = socketCount;
    if (workers < 1) workers = 1;
    struct in_addr source;
    if (inet_pton(AF_INET, argv[1], &source) != 1 || rate <= 0 || seconds <= 0 || socketCount < 1 ||
        socketCount > kMaxSockets || workers > kMaxWorkers || LoadSpec(argv[5]) != 0) {
        fprintf(stderr, "bad arguments or expected-answers file\n");
        return 2;
    }
    int fds[kMaxSockets];
    const int ttl = 255, buffer = kSocketBuffer;
    int granted = 0;
    for (int s = 0; s < socketCount; ++s) {
        struct sockaddr_in local = {.sin_family = AF_INET, .sin_addr = source};
        fds[s] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fds[s] < 0 || bind(fds[s], (struct sockaddr*)&local, sizeof local) != 0 ||
            setsockopt(fds[s], IPPROTO_IP, IP_MULTICAST_IF, &source, sizeof source) != 0 ||
            setsockopt(fds[s], IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
            perror("socket setup");
            return 1;
        }
        /* Neither buffer may be what limits the load: answers wait while a worker sends, and
         * a burst of queries waits while the link drains. */
        if (setsockopt(fds[s], SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
            setsockopt(fds[s], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (setsockopt(fds[s], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer) != 0)
            setsockopt(fds[s], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        socklen_t gl = sizeof granted;
        getsockopt(fds[s], SOL_SOCKET, SO_RCVBUF, &granted, &gl);
    }
    struct tally* tallies = mmap(NULL, sizeof(struct tally) * (size_t)workers, PROT_READ | PROT_WRITE,
                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (tallies == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    memset(tallies, 0, sizeof(struct tally) * (size_t)workers);
    /* Every worker starts at the same instant, once all are forked. */
    const double start = Now() + 0.05;
    fflush(stdout);
    pid_t pids[kMaxWorkers];
    for (int w = 0; w < workers; ++w) {
        const int first = w * socketCount / workers, last = (w + 1) * socketCount / workers;
        pids[w] = fork();
        if (pids[w] < 0) {
            perror("fork");
            return 1;
        }
        if (pids[w] == 0) {
            RunWorker(fds + first, last - first, rate / workers, seconds, start, &tallies[w]);
            _exit(0);
        }
    }
    int failed = 0;
    for (int w = 0; w < workers; ++w) {
        int status = 0;
        if (waitpid(pids[w], &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            !tallies[w].finished)
            failed = 1;
    }
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
                       usage.ru_stime.tv_usec / 1e6;

    struct tally sum;
    memset(&sum, 0, sizeof sum);
    for (int w = 0; w < workers; ++w) {
        const struct tally* t = &tallies[w];
        sum.sent += t->sent;
        sum.correct += t->correct;
        sum.wrong += t->wrong;
        sum.late += t->late;
        sum.lost += t->lost;
        sum.answered += t->answered;
        sum.sendErrors += t->sendErrors;
        if (t->lastSend > sum.lastSend) sum.lastSend = t->lastSend;
        for (int i = 0; i <= kLatencyBuckets; ++i) sum.latency[i] += t->latency[i];
        for (int i = 0; i < t->exampleCount && sum.exampleCount < 3; ++i)
            memcpy(sum.examples[sum.exampleCount++], t->examples[i], sizeof t->examples[i]);
    }
    const double sendSeconds = sum.lastSend > start ? sum.lastSend - start : seconds;
    const uint64_t timed = sum.correct + sum.late;
    printf("{\"sent\": %llu, \"correct\": %llu, \"wrong\": %llu, \"late\": %llu, \"lost\": %llu, "
           "\"send_rate\": %.0f, \"send_errors\": %llu, \"received\": %llu, \"p50_ms\": %.1f, \"p99_ms\": %.1f, "
           "\"rcvbuf\": %d, \"workers\": %d, \"querier_cpu\": %.2f, \"wrong_examples\": [",
           (unsigned long long)sum.sent, (unsigned long long)sum.correct, (unsigned long long)sum.wrong,
           (unsigned long long)sum.late, (unsigned long long)sum.lost, (double)sum.sent / sendSeconds,
           (unsigned long long)sum.sendErrors, (unsigned long long)sum.answered,
           Percentile(sum.latency, timed, 0.5), Percentile(sum.latency, timed, 0.99), granted, workers, cpu);
    for (int i = 0; i < sum.exampleCount; ++i) printf("%s\"%s\"", i ? ", " : "", sum.examples[i]);
    printf("]}\n");
    if (failed) fprintf(stderr, "a worker failed\n");
    return failed;
}
