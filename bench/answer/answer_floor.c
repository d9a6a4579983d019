/* A reference point for the answering benchmark, run on a lab host: the least a responder can
 * do for answer_querier's load. It reads the queries in batches (recvmmsg of up to 32 after
 * each wake-up), finds the question among the records of SPEC_FILE (the querier's own file),
 * and writes one legacy unicast answer per query (sendmmsg to the query's source): the header
 * with the query's id, the question echoed, and one record with the data as given, TTL 10.
 * No mDNS logic at all: no record sets, no known answers, no delays, no probing, no cache.
 * Its CPU time per answer is what the kernel costs a process for this load in the lab, plus a
 * few hundred instructions; the benchmark prints it beside the two responders.
 *
 *   answer_floor IFADDR SPEC_FILE
 *
 * IFADDR: the IPv4 address of the interface whose mDNS group it joins. SPEC_FILE as for
 * answer_querier ("QNAME QTYPE RDATA" per line, in hex). Prints "READY" once it listens and
 * runs until it is killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "question_file.h"

enum {
    kMaxRecords = 8,
    kMaxName = kQuestionMaxName,
    kBatch = 32,
    kMaxQuery = 1500,
    kMaxAnswer = 1500,
    kReceiveBuffer = 1 << 20, /* as much as the engine asks for */
};

struct record {
    uint8_t name[kMaxName]; /* wire form, lower case */
    size_t nameLength;
    uint16_t type;
    uint8_t rdata[kQuestionMaxRdata];
    size_t rdataLength;
};

static struct record g_records[kMaxRecords];
static size_t g_recordCount;

static uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? (uint8_t)(c + 32) : c; }

static int LoadSpec(const char* path) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    struct question_line line;
    while (g_recordCount < kMaxRecords && ReadQuestionLine(f, &line)) {
        struct record* r = &g_records[g_recordCount++];
        for (size_t i = 0; i < line.nameLength; ++i) r->name[i] = Lower(line.name[i]);
        r->nameLength = line.nameLength;
        r->type = line.type;
        memcpy(r->rdata, line.rdata, line.rdataLength);
        r->rdataLength = line.rdataLength;
    }
    fclose(f);
    return g_recordCount > 0 ? 0 : -1;
}

/* The answer to one query in `out`, or 0 when it is no query of one known question (names
 * in queries are not compressed: the querier writes them whole). */
static size_t Answer(const uint8_t* q, size_t length, uint8_t* out) {
    if (length < 12 || (q[2] & 0x80) != 0 || q[4] != 0 || q[5] != 1) return 0;
    size_t pos = 12;
    while (pos < length && q[pos] != 0) {
        if ((q[pos] & 0xC0) != 0) return 0;
        pos += 1 + (size_t)q[pos];
    }
    if (pos + 5 > length) return 0;
    const size_t nameLength = pos + 1 - 12;
    const uint16_t type = (uint16_t)((q[pos + 1] << 8) | q[pos + 2]);
    const struct record* r = NULL;
    for (size_t i = 0; i < g_recordCount && r == NULL; ++i) {
        if (g_records[i].type != type || g_records[i].nameLength != nameLength) continue;
        size_t k = 0;
        while (k < nameLength && Lower(q[12 + k]) == g_records[i].name[k]) ++k;
        if (k == nameLength) r = &g_records[i];
    }
    if (r == NULL) return 0;
    const size_t question = nameLength + 4;
    if (12 + question + 12 + r->rdataLength > kMaxAnswer) return 0;
    memcpy(out, q, 2);                           /* id */
    const uint8_t header[10] = {0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0}; /* QR AA; 1 question, 1 answer */
    memcpy(out + 2, header, sizeof header);
    memcpy(out + 12, q + 12, question);
    uint8_t* a = out + 12 + question;
    const uint8_t fixed[12] = {0xC0, 0x0C, (uint8_t)(type >> 8), (uint8_t)type, 0, 1, 0, 0, 0, 10,
                               (uint8_t)(r->rdataLength >> 8), (uint8_t)r->rdataLength};
    memcpy(a, fixed, sizeof fixed);
    memcpy(a + sizeof fixed, r->rdata, r->rdataLength);
    return 12 + question + sizeof fixed + r->rdataLength;
}

int main(int argc, char** argv) {
    struct in_addr ifaddr;
    if (argc != 3 || inet_pton(AF_INET, argv[1], &ifaddr) != 1 || LoadSpec(argv[2]) != 0) {
        fprintf(stderr, "usage: answer_floor IFADDR SPEC_FILE\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int one = 1, buffer = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    struct sockaddr_in local = {.sin_family = AF_INET, .sin_port = htons(5353), .sin_addr.s_addr = htonl(INADDR_ANY)};
    struct ip_mreq group = {.imr_interface = ifaddr};
    inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
        perror("answer_floor: socket");
        return 1;
    }
    printf("READY\n");
    fflush(stdout);

    static uint8_t in[kBatch][kMaxQuery], out[kBatch][kMaxAnswer];
    struct sockaddr_in from[kBatch];
    struct iovec inIov[kBatch], outIov[kBatch];
    struct mmsghdr inHeaders[kBatch], outHeaders[kBatch];
    for (;;) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return 1;
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                inIov[i] = (struct iovec){in[i], sizeof in[i]};
                memset(&inHeaders[i], 0, sizeof inHeaders[i]);
                inHeaders[i].msg_hdr.msg_name = &from[i];
                inHeaders[i].msg_hdr.msg_namelen = sizeof from[i];
                inHeaders[i].msg_hdr.msg_iov = &inIov[i];
                inHeaders[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(fd, inHeaders, kBatch, MSG_DONTWAIT, NULL);
            if (n <= 0) break;
            unsigned answers = 0;
            for (int i = 0; i < n; ++i) {
                if (ntohs(from[i].sin_port) == 5353) continue; /* not a legacy unicast query */
                const size_t size = Answer(in[i], inHeaders[i].msg_len, out[answers]);
                if (size == 0) continue;
                outIov[answers] = (struct iovec){out[answers], size};
                memset(&outHeaders[answers], 0, sizeof outHeaders[answers]);
                outHeaders[answers].msg_hdr.msg_name = &from[i];
                outHeaders[answers].msg_hdr.msg_namelen = sizeof from[i];
                outHeaders[answers].msg_hdr.msg_iov = &outIov[answers];
                outHeaders[answers].msg_hdr.msg_iovlen = 1;
                ++answers;
            }
            for (unsigned sent = 0; sent < answers;) {
                const int k = sendmmsg(fd, outHeaders + sent, answers - sent, 0);
                if (k <= 0) break; /* a full send buffer loses the rest, as the network could */
                sent += (unsigned)k;
            }
            if (n < kBatch) break;
        }
    }
}
