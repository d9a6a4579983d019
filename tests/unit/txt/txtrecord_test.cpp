/*
 * Drives the TXT record functions through two case tables and several single tests, checking
 * status codes, exact bytes, item read-back, buffer ownership and trace lines. The build table
 * applies a list of writes to one record and then reads the result back by index; the read table
 * feeds hand-made bytes straight to the reader, so malformed data the writer would not produce is
 * covered too. Each record is created before use and handed to the deallocate call when the test
 * is about building or ownership. Output variables are preset to wrong values in the table loops,
 * so a result the function failed to write shows up as a mismatch.
 */
#include "engine/api/txtrecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diag/clog.h"
#include "platform/event_trace.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The parentheses matter: with braces the vector would hold the two elements count and byte
// instead of count copies of byte.
Bytes Repeat(uint8_t byte, size_t count) { return Bytes(count, byte); }

// One write to the record. The steps of a case run in order on the same record, so a later step
// also shows what an earlier one, accepted or refused, left behind.
struct SetValueStep {
    const char* key;
    std::optional<Bytes> value;  // nullopt: null value pointer (bare key)
    TMDNS_Status expected;
};

// One item as the reader should report it. An empty value and nullopt are different results:
// "ver=" reads back as empty, "flag" as nullopt.
struct Item {
    std::string key;
    std::optional<Bytes> value;  // nullopt: no "=" in the item
};

// A case gives the buffer size, the writes and the state expected after the last of them. Refused
// writes must add nothing to expectedLength or expectedItems.
struct BuildCase {
    const char* name;
    uint16_t capacity;
    std::vector<SetValueStep> steps;
    std::optional<Bytes> expectedBytes;  // the record's bytes up to its length (checked when given)
    // Counts the length byte of each item as well: "PORT=" with 4 value bytes is 1 + 4 + 1 + 4 =
    // 10. It stays below a non-zero capacity, as the last byte of the buffer is not filled.
    uint16_t expectedLength;
    std::vector<Item> expectedItems;  // read back with TmdnsTXTRecordGetItemAtIndex
};

const uint8_t kSomeByte = 0;  // non-null pointer for a value of size 0

TEST(TxtRecord, BuildsItemsAndReadsThemBack) {
    const Bytes port = {0x00, 0x00, 0x1F, 0x90};
    const Bytes v250 = Repeat('v', 250);
    // The sizes are picked to land on both sides of a limit. In the 512-byte case each 250-byte
    // value takes 1 + 1 + 1 + 250 = 253 bytes, so two reach 506; "k=abc" needs 6 more and would
    // make 512, which is refused, while "k=ab" needs 5 and gives 511. In the 16-byte case the
    // refused item would take 1 + 3 + 1 + 12 = 17.
    const std::vector<BuildCase> cases = {
        {"key with a 4-byte value: length byte 9, grows by 10", 512,
         {{"PORT", port, TMDNS_Success}},
         Bytes{0x09,                    // item length
               'P', 'O', 'R', 'T', '=', // key and separator
               0x00, 0x00, 0x1F, 0x90}, // value
         10, {{"PORT", port}}},
        {"null value gives the bare key", 512,
         {{"flag", std::nullopt, TMDNS_Success}},
         Bytes{0x04, 'f', 'l', 'a', 'g'}, 5, {{"flag", std::nullopt}}},
        {"value of size 0 gives key and equals sign", 512,
         {{"ver", Bytes{}, TMDNS_Success}},
         Bytes{0x04, 'v', 'e', 'r', '='}, 5, {{"ver", Bytes{}}}},
        {"empty key is accepted", 512,
         {{"", Bytes{'x'}, TMDNS_Success}},
         Bytes{0x02, '=', 'x'}, 3, {{"", Bytes{'x'}}}},
        {"9-character key is the longest", 512,
         {{"ABCDEFGHI", Bytes{'1'}, TMDNS_Success}, {"ABCDEFGHIJ", Bytes{'2'}, TMDNS_BadParameter}},
         Bytes{0x0B, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', '=', '1'}, 12, {{"ABCDEFGHI", Bytes{'1'}}}},
        {"unacceptable keys change nothing", 512,
         {{"a=b", Bytes{'1'}, TMDNS_BadParameter},
          {"tab\there", Bytes{'1'}, TMDNS_BadParameter},
          {"bell\a", std::nullopt, TMDNS_BadParameter},
          {"\xC3\xA9t\xC3\xA9", std::nullopt, TMDNS_BadParameter},  // not printable in the C locale
          {nullptr, Bytes{'1'}, TMDNS_BadParameter},
          {"ok key", std::nullopt, TMDNS_Success}},
         Bytes{0x06, 'o', 'k', ' ', 'k', 'e', 'y'}, 7, {{"ok key", std::nullopt}}},
        {"same key twice appends a second item", 512,
         {{"k", Bytes{'1'}, TMDNS_Success}, {"k", Bytes{'2'}, TMDNS_Success}},
         Bytes{0x03, 'k', '=', '1',   // first item
               0x03, 'k', '=', '2'},  // second item
         8, {{"k", Bytes{'1'}}, {"k", Bytes{'2'}}}},
        {"512-byte buffer: offsets 0 to 510 fill, offset 511 never", 512,
         {{"k", v250, TMDNS_Success},                      // offsets 0..252
          {"k", v250, TMDNS_Success},                      // offsets 253..505
          {"k", Bytes{'a', 'b', 'c'}, TMDNS_NoMemory},     // would end at 511
          {"k", Bytes{'a', 'b'}, TMDNS_Success},           // ends at 510
          {"", std::nullopt, TMDNS_NoMemory}},             // no room for a length byte
         std::nullopt, 511, {{"k", v250}, {"k", v250}, {"k", Bytes{'a', 'b'}}}},
        {"failed item leaves no trace before the next one", 16,
         {{"key", Repeat('x', 12), TMDNS_NoMemory}, {"key", Bytes{'y'}, TMDNS_Success}},
         Bytes{0x05, 'k', 'e', 'y', '=', 'y'}, 6, {{"key", Bytes{'y'}}}},
        {"item longer than its length byte is refused", 512,
         {{"ABCDEFGHI", Repeat('z', 255), TMDNS_BadParameter},  // 9 + 1 + 255 bytes
          {"ABCDEFGH", Repeat('z', 246), TMDNS_Success}},        // exactly 255
         std::nullopt, 256, {{"ABCDEFGH", Repeat('z', 246)}}},
        {"zero-capacity buffer", 0,
         {{"", std::nullopt, TMDNS_NoMemory}}, Bytes{}, 0, {}},
        {"two-byte buffer holds one bare empty key", 2,
         {{"", std::nullopt, TMDNS_Success}, {"", std::nullopt, TMDNS_NoMemory}},
         Bytes{0x00}, 1, {{"", std::nullopt}}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An exactly sized heap buffer, so a write past it is caught by the address sanitizer.
        std::unique_ptr<uint8_t[]> storage(new uint8_t[c.capacity]);
        _TmdnsTXTRecordRef_t record;
        ASSERT_EQ(TmdnsTXTRecordCreate(&record, c.capacity, storage.get()), TMDNS_Success);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            // An empty vector may return a null data(), which would ask for a bare key instead of
            // an empty value, so a real address is passed with size 0.
            const void* value = step.value ? (step.value->empty() ? &kSomeByte : step.value->data()) : nullptr;
            // The size parameter is one byte wide, so a case value may have at most 255 bytes; a
            // longer one would be cut here without notice.
            const auto size = static_cast<uint8_t>(step.value ? step.value->size() : 0);
            EXPECT_EQ(TmdnsTXTRecordSetValue(&record, step.key, size, value), step.expected) << "step " << i;
        }
        const uint16_t length = TmdnsTXTRecordGetLength(&record);
        EXPECT_EQ(length, c.expectedLength);
        const auto* bytes = static_cast<const uint8_t*>(TmdnsTXTRecordGetBytesPtr(&record));
        // The record must work in the caller's buffer itself, not in a copy.
        EXPECT_EQ(bytes, storage.get());
        if (c.expectedBytes) {
            EXPECT_EQ(Bytes(bytes, bytes + length), *c.expectedBytes);
        }

        // Runs one index past the last item on purpose: the extra pass checks that the reader
        // reports the end, and for an empty record it is the only pass.
        for (uint16_t index = 0; index <= c.expectedItems.size(); ++index) {
            char key[256];
            // Neither preset is a valid answer for a bare key, so the null pointer and zero length
            // expected below must have been written by the call.
            uint8_t valueLength = 0xEE;
            const void* value = &kSomeByte;
            const TMDNS_Status status =
                TmdnsTXTRecordGetItemAtIndex(length, bytes, index, sizeof key, key, &valueLength, &value);
            if (index == c.expectedItems.size()) {
                EXPECT_EQ(status, TMDNS_BadParameter) << "index equal to the item count";
                continue;
            }
            const Item& expected = c.expectedItems[index];
            ASSERT_EQ(status, TMDNS_Success) << "item " << index;
            EXPECT_EQ(std::string(key), expected.key);
            if (!expected.value) {
                EXPECT_EQ(value, nullptr);
                EXPECT_EQ(valueLength, 0);
            } else {
                // For "ver=" the length is 0 as for a bare key; only the non-null pointer tells
                // the two apart.
                ASSERT_NE(value, nullptr);
                const auto* v = static_cast<const uint8_t*>(value);
                EXPECT_EQ(Bytes(v, v + valueLength), *expected.value);
            }
        }
        // The bytes belong to storage, which frees them at the end of the pass; the record was
        // given the buffer and does not own it.
        TmdnsTmdnsTXTRecordDeallocate(&record);
    }
}

// One read of one item from raw bytes. The key buffer length includes the terminating zero, so
// "abc" needs 4 and is refused with 3.
struct ReadCase {
    const char* name;
    Bytes data;
    uint16_t index;
    uint16_t keyBufferLength;
    TMDNS_Status expected;
    std::string key;                  // on success
    std::optional<Bytes> value;       // on success; nullopt: no "="
};

TEST(TxtRecord, ReaderNeverLeavesTheDataOrTheKeyBuffer) {
    const std::vector<ReadCase> cases = {
        {"empty data", {}, 0, 256, TMDNS_BadParameter, "", std::nullopt},
        {"length byte beyond the data", {0x05, 'a', 'b'}, 0, 256, TMDNS_BadParameter, "", std::nullopt},
        {"index equal to the item count", {0x02, 'a', 'b'}, 1, 256, TMDNS_BadParameter, "", std::nullopt},
        {"skip jumps far past the end", {0xFF, 'a'}, 1, 256, TMDNS_BadParameter, "", std::nullopt},
        {"huge index on short data", {0x00}, 0xFFFF, 256, TMDNS_BadParameter, "", std::nullopt},
        {"second item cut short",
         {0x01, 'a',              // item 0
          0x04, 'b', 'c'},        // item 1 claims 4 bytes, has 2
         1, 256, TMDNS_BadParameter, "", std::nullopt},
        {"first item before a cut one is still readable", {0x01, 'a', 0x04, 'b', 'c'}, 0, 256, TMDNS_Success, "a",
         std::nullopt},
        {"zero-length item", {0x00, 0x01, 'z'}, 0, 256, TMDNS_Success, "", std::nullopt},
        {"item after a zero-length item", {0x00, 0x01, 'z'}, 1, 256, TMDNS_Success, "z", std::nullopt},
        {"equals sign only", {0x01, '='}, 0, 256, TMDNS_Success, "", Bytes{}},
        {"value holding equals signs", {0x05, 'a', '=', 'b', '=', 'c'}, 0, 256, TMDNS_Success, "a", Bytes{'b', '=', 'c'}},
        {"key exactly fills the key buffer", {0x05, 'a', 'b', 'c', '=', 'x'}, 0, 3, TMDNS_NoMemory, "", std::nullopt},
        {"key one shorter than the key buffer", {0x05, 'a', 'b', 'c', '=', 'x'}, 0, 4, TMDNS_Success, "abc", Bytes{'x'}},
        {"no key buffer room at all", {0x01, 'a'}, 0, 0, TMDNS_NoMemory, "", std::nullopt},
        {"binary value", {0x04, 'k', '=', 0x00, 0xFF}, 0, 256, TMDNS_Success, "k", Bytes{0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly sized heap copies: a read past the data or a write past the key buffer's
        // length is caught by the address sanitizer; the guard bytes catch it without one.
        std::vector<uint8_t> data(c.data);
        // Eight guard characters follow the length the reader is told about. They also keep the
        // pointer non-null when that length is 0, so the case tests a lack of room and not a null
        // argument.
        std::vector<char> keyBuffer(size_t{c.keyBufferLength} + 8, '#');
        uint8_t valueLength = 0xEE;
        const void* value = &kSomeByte;
        const TMDNS_Status status = TmdnsTXTRecordGetItemAtIndex(static_cast<uint16_t>(data.size()), data.data(),
                                                                 c.index, c.keyBufferLength, keyBuffer.data(),
                                                                 &valueLength, &value);
        EXPECT_EQ(status, c.expected);
        // Checked before the status is looked at, so refused reads must leave the guard alone as
        // well.
        for (size_t i = c.keyBufferLength; i < keyBuffer.size(); ++i) ASSERT_EQ(keyBuffer[i], '#') << "guard " << i;
        if (status != TMDNS_Success) continue;
        EXPECT_EQ(std::string(keyBuffer.data()), c.key);
        if (!c.value) {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(valueLength, 0);
        } else {
            const auto* v = static_cast<const uint8_t*>(value);
            // The value is a pointer into the input, not a copy, so both its start and its end
            // must lie within the data.
            ASSERT_GE(v, data.data());
            ASSERT_LE(v + valueLength, data.data() + data.size());
            EXPECT_EQ(Bytes(v, v + valueLength), *c.value);
        }
    }
}

// The length byte 3 asks for 4 bytes in all, which the array has, but the call passes 2 as the
// data length and that must decide.
TEST(TxtRecord, ReaderStopsAtTheGivenLengthNotAtTheBuffersEnd) {
    const Bytes data = {0x03, 'a', 'b', 'c'};  // whole item present, but only 2 bytes are TXT data
    char key[16];
    uint8_t valueLength;
    const void* value;
    EXPECT_EQ(TmdnsTXTRecordGetItemAtIndex(2, data.data(), 0, sizeof key, key, &valueLength, &value),
              TMDNS_BadParameter);
}

TEST(TxtRecord, NullArgumentsAreReportedNotFollowed) {
    const uint8_t value = 'v';
    EXPECT_EQ(TmdnsTXTRecordCreate(nullptr, 16, nullptr), TMDNS_NullArgument);
    EXPECT_EQ(TmdnsTXTRecordSetValue(nullptr, "k", 1, &value), TMDNS_NullArgument);
    EXPECT_EQ(TmdnsTXTRecordGetLength(nullptr), 0);
    EXPECT_EQ(TmdnsTXTRecordGetBytesPtr(nullptr), nullptr);
    TmdnsTmdnsTXTRecordDeallocate(nullptr);

    char key[8];
    uint8_t valueLength;
    const void* out;
    const uint8_t data[] = {0x01, 'a'};
    // Null data counts as bad data, hence BadParameter, while the missing output pointers below
    // give NullArgument.
    EXPECT_EQ(TmdnsTXTRecordGetItemAtIndex(2, nullptr, 0, sizeof key, key, &valueLength, &out), TMDNS_BadParameter);
    EXPECT_EQ(TmdnsTXTRecordGetItemAtIndex(2, data, 0, sizeof key, nullptr, &valueLength, &out), TMDNS_NullArgument);
    EXPECT_EQ(TmdnsTXTRecordGetItemAtIndex(2, data, 0, sizeof key, key, nullptr, &out), TMDNS_NullArgument);
    EXPECT_EQ(TmdnsTXTRecordGetItemAtIndex(2, data, 0, sizeof key, key, &valueLength, nullptr), TMDNS_NullArgument);

    _TmdnsTXTRecordRef_t record;
    ASSERT_EQ(TmdnsTXTRecordCreate(&record, 16, nullptr), TMDNS_Success);
    uint8_t itemLength = 0;
    EXPECT_EQ(CopyTxtRecordField(record, nullptr, 1, itemLength), TMDNS_NullArgument);
    TmdnsTmdnsTXTRecordDeallocate(&record);
}

// A null buffer makes the record allocate its own; a given one is only borrowed. After the release
// the record is cleared, so its length reads 0 and a write returns Failure. The same variable can
// then be created anew, as the second half does.
TEST(TxtRecord, OwnedBufferIsAllocatedAndReleasedAndTheClearedRecordRefusesWrites) {
    _TmdnsTXTRecordRef_t record;
    ASSERT_EQ(TmdnsTXTRecordCreate(&record, 64, nullptr), TMDNS_Success);
    EXPECT_EQ(record.ownsBuffer, 1u);
    EXPECT_EQ(record.capacity, 64);
    ASSERT_NE(record.buffer, nullptr);
    EXPECT_EQ(TmdnsTXTRecordSetValue(&record, "a", 0, nullptr), TMDNS_Success);
    TmdnsTmdnsTXTRecordDeallocate(&record);  // leak checker: the buffer is freed
    EXPECT_EQ(record.buffer, nullptr);
    EXPECT_EQ(record.capacity, 0);
    EXPECT_EQ(TmdnsTXTRecordGetLength(&record), 0);
    EXPECT_EQ(TmdnsTXTRecordSetValue(&record, "a", 0, nullptr), TMDNS_Failure);

    uint8_t own[8];
    ASSERT_EQ(TmdnsTXTRecordCreate(&record, sizeof own, own), TMDNS_Success);
    EXPECT_EQ(record.ownsBuffer, 0u);
    TmdnsTmdnsTXTRecordDeallocate(&record);  // the caller's buffer is not freed (ASan would object)
}

// The capture must exist before the first call, and the list is compared whole, so an additional,
// missing or reordered line fails the test.
TEST(TxtRecord, EveryCallIsFramedByOneEntryAndOneExitLine) {
    platform::TraceCapture capture(tmdns::LogProviderMdns::kProviderGuid, 5);
    _TmdnsTXTRecordRef_t record;
    uint8_t buffer[4];
    TmdnsTXTRecordCreate(&record, sizeof buffer, buffer);
    // The key has 10 characters, one more than the longest accepted, and the exit line must still
    // appear after the refusal.
    TmdnsTXTRecordSetValue(&record, "toolongkey", 0, nullptr);  // an early return
    // Compared character by character, including the enum and struct words and the commas without
    // blanks, so a change to a function's parameters has to be repeated here.
    const std::string create =
        "enum TMDNS_Status __cdecl TmdnsTXTRecordCreate(struct _TmdnsTXTRecordRef_t *,unsigned short,void *)";
    const std::string setValue =
        "enum TMDNS_Status __cdecl TmdnsTXTRecordSetValue(struct _TmdnsTXTRecordRef_t *,const char *,unsigned char,"
        "const void *)";
    const std::vector<platform::TraceEvent> expected = {
        {5, ">>> " + create}, {5, "<<< " + create}, {5, ">>> " + setValue}, {5, "<<< " + setValue}};
    EXPECT_EQ(capture.Events(), expected);
}

}  // namespace
