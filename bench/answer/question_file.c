#include "question_file.h"

/* Hex digits to bytes, at most `capacity`; stops at the first pair that is not hex. */
static size_t FromHex(const char* text, uint8_t* out, size_t capacity) {
    size_t n = 0;
    while (text[0] && text[1] && n < capacity) {
        unsigned v;
        if (sscanf(text, "%2x", &v) != 1) break;
        out[n++] = (uint8_t)v;
        text += 2;
    }
    return n;
}

int ReadQuestionLine(FILE* file, struct question_line* out) {
    char name[2 * kQuestionMaxName + 1], rdata[2 * kQuestionMaxRdata + 1];
    unsigned type;
    if (fscanf(file, "%512s %u %2048s", name, &type, rdata) != 3 || type > 0xFFFF) return 0;
    out->nameLength = FromHex(name, out->name, sizeof out->name);
    out->type = (uint16_t)type;
    out->rdataLength = FromHex(rdata, out->rdata, sizeof out->rdata);
    return 1;
}
