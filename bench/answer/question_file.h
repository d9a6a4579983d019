/* The question file of the answering benchmark, shared by its querier and its floor
 * responder: one line per question, "QNAME QTYPE RDATA", the owner name in wire form and the
 * expected data, both in hex. */
#ifndef BENCH_ANSWER_QUESTION_FILE_H
#define BENCH_ANSWER_QUESTION_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum { kQuestionMaxName = 256, kQuestionMaxRdata = 1024 };

struct question_line {
    uint8_t name[kQuestionMaxName]; /* as written in the file */
    size_t nameLength;
    uint16_t type;
    uint8_t rdata[kQuestionMaxRdata];
    size_t rdataLength;
};

/* Reads the next line of `file` into `out`: 1 when one was read, 0 at the end or at a line
 * that is not of the form. */
int ReadQuestionLine(FILE* file, struct question_line* out);

#endif
