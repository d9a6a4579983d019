#pragma once
// The one bounds-checked cursor through which every received byte is read. It covers the
// bytes [0, End()) of a message (index 0 is the first byte of the DNS header) and a read
// position. Every read checks the length first and throws parse_error with the text the
// caller gives, so a truncated or lying datagram can never be read past its end.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/dns/exceptions.h"

namespace tmdns {

class WireReader {
public:
    WireReader(const uint8_t* data, size_t end, size_t position = 0) noexcept
        : _data(data), _end(data != nullptr ? end : 0), _pos(position) {}

    [[noreturn]] static void Fail(const char* what) { throw parse_error(what); }

    size_t Position() const noexcept { return _pos; }
    size_t End() const noexcept { return _end; }
    size_t Remaining() const noexcept { return _pos < _end ? _end - _pos : 0; }
    bool AtEnd() const noexcept { return _pos >= _end; }
    bool Has(size_t n) const noexcept { return n <= Remaining(); }

    uint8_t U8(const char* what) {
        if (!Has(1)) Fail(what);
        return _data[_pos++];
    }
    uint16_t U16(const char* what) {
        if (!Has(2)) Fail(what);
        const uint16_t v = static_cast<uint16_t>((_data[_pos] << 8) | _data[_pos + 1]);
        _pos += 2;
        return v;
    }
    uint32_t U32(const char* what) {
        if (!Has(4)) Fail(what);
        const uint32_t v = (uint32_t{_data[_pos]} << 24) | (uint32_t{_data[_pos + 1]} << 16) |
                           (uint32_t{_data[_pos + 2]} << 8) | uint32_t{_data[_pos + 3]};
        _pos += 4;
        return v;
    }
    // The next n bytes (valid while the buffer lives); advances past them.
    const uint8_t* Bytes(size_t n, const char* what) {
        if (!Has(n)) Fail(what);
        const uint8_t* p = _data + _pos;
        _pos += n;
        return p;
    }
    void CopyTo(void* destination, size_t n, const char* what) {
        const uint8_t* p = Bytes(n, what);
        if (n != 0) std::memcpy(destination, p, n);
    }
    void Skip(size_t n, const char* what) { (void)Bytes(n, what); }

    // Absolute reads, used to follow compression pointers; the position does not move.
    uint8_t ByteAt(size_t offset, const char* what) const {
        if (offset >= _end) Fail(what);
        return _data[offset];
    }
    const uint8_t* BytesAt(size_t offset, size_t n, const char* what) const {
        if (offset > _end || n > _end - offset) Fail(what);
        return _data + offset;
    }

    // Moves the position; it may reach End() but never pass it.
    void Seek(size_t position) {
        if (position > _end) Fail("read position beyond end of buffer");
        _pos = position;
    }

    // A cursor over the same message and position whose end is `end` (for rdata that must
    // not be read past its own length). Compression pointers still reach back into the
    // whole message, since they always point before the current position.
    WireReader Limited(size_t end) const {
        if (end > _end || end < _pos) Fail("resource data extends beyond end of buffer");
        return WireReader(_data, end, _pos);
    }

    // Restores the position when a read fails part-way, unless Commit() was called.
    class Rewinder {
    public:
        explicit Rewinder(WireReader& reader) noexcept : _reader(reader), _pos(reader._pos) {}
        ~Rewinder() {
            if (!_committed) _reader._pos = _pos;
        }
        void Commit() noexcept { _committed = true; }
        Rewinder(const Rewinder&) = delete;
        Rewinder& operator=(const Rewinder&) = delete;

    private:
        WireReader& _reader;
        size_t _pos;
        bool _committed = false;
    };

private:
    const uint8_t* _data;
    size_t _end;
    size_t _pos;
};

}  // namespace tmdns
