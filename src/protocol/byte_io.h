// Bounded little-endian reader and writer.  Every encoder and decoder of the
// library moves bytes through these two classes, so every bounds check lives
// here.  Both are sticky: after the first failed call every later call fails
// too, and Ok() tells whether the whole sequence fitted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tzl {

// On little-endian hosts a 4-byte wire word is the word's own memory image,
// so it moves as one load or store instead of four byte operations.
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
constexpr bool kLittleEndianHost = true;
#else
constexpr bool kLittleEndianHost = false;
#endif

class ByteWriter {
public:
    ByteWriter(char* buffer, size_t capacity) : buf_(buffer), cap_(capacity) {}

    bool PutU16(uint16_t v) { return PutLittle(v, 2); }
    bool PutU32(uint32_t v) { return PutLittle(v, 4); }
    bool PutI32(int32_t v) { return PutLittle(static_cast<uint32_t>(v), 4); }
    bool PutFloat(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return PutLittle(bits, 4);
    }
    bool PutBytes(const void* data, size_t n) {
        if (!Reserve(n)) return false;
        if (n) std::memcpy(buf_ + pos_, data, n);
        pos_ += n;
        return true;
    }
    // Writes the text through its NUL; a text without a NUL within maxLength
    // bytes (NUL included) fails, so a writer never reads past a name field.
    bool PutText(const char* text, size_t maxLength) {
        if (!text) return Fail();
        const void* nul = std::memchr(text, 0, maxLength);
        if (!nul) return Fail();
        return PutBytes(text, static_cast<const char*>(nul) - text + 1);
    }

    bool Ok() const { return ok_; }
    size_t Size() const { return pos_; }

private:
    bool Fail() { ok_ = false; return false; }
    bool Reserve(size_t n) {
        if (!ok_ || n > cap_ - pos_) return Fail();
        return true;
    }
    bool PutLittle(uint32_t v, size_t width) {
        if (!Reserve(width)) return false;
        if (kLittleEndianHost && width == 4)
            std::memcpy(buf_ + pos_, &v, 4);
        else
            for (size_t i = 0; i < width; ++i) buf_[pos_ + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        pos_ += width;
        return true;
    }

    char* buf_;
    size_t cap_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteReader {
public:
    ByteReader(const char* data, size_t size) : data_(data), size_(data ? size : 0) {}

    bool GetU16(uint16_t* v) {
        uint32_t w;
        if (!GetLittle(&w, 2)) return false;
        *v = static_cast<uint16_t>(w);
        return true;
    }
    bool GetU32(uint32_t* v) { return GetLittle(v, 4); }
    bool GetI32(int32_t* v) {
        uint32_t w;
        if (!GetLittle(&w, 4)) return false;
        *v = static_cast<int32_t>(w);
        return true;
    }
    bool GetFloat(float* v) {
        uint32_t w;
        if (!GetLittle(&w, 4)) return false;
        std::memcpy(v, &w, 4);
        return true;
    }
    bool GetBytes(void* out, size_t n) {
        if (!Has(n)) return false;
        if (n) std::memcpy(out, data_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool Skip(size_t n) {
        if (!Has(n)) return false;
        pos_ += n;
        return true;
    }
    // Points *text at a NUL-terminated text at the cursor and moves past its
    // NUL.  The NUL must lie within maxLength bytes and within the data.
    bool GetText(const char** text, size_t maxLength) {
        if (!ok_) return false;
        size_t window = size_ - pos_ < maxLength ? size_ - pos_ : maxLength;
        const void* nul = window ? std::memchr(data_ + pos_, 0, window) : nullptr;
        if (!nul) return Fail();
        *text = data_ + pos_;
        pos_ = static_cast<const char*>(nul) - data_ + 1;
        return true;
    }
    // Copies a text through its NUL into a field of fieldSize bytes.
    bool CopyText(char* field, size_t fieldSize) {
        const char* text;
        if (!GetText(&text, fieldSize)) return false;
        std::memcpy(field, text, data_ + pos_ - text);
        return true;
    }
    // True when n more bytes are there; a false answer marks the reader failed.
    bool Has(size_t n) {
        if (!ok_ || n > size_ - pos_) return Fail();
        return true;
    }

    bool Ok() const { return ok_; }
    size_t Consumed() const { return pos_; }
    size_t Remaining() const { return size_ - pos_; }

private:
    bool Fail() { ok_ = false; return false; }
    bool GetLittle(uint32_t* v, size_t width) {
        if (!Has(width)) return false;
        uint32_t w = 0;
        if (kLittleEndianHost && width == 4)
            std::memcpy(&w, data_ + pos_, 4);
        else
            for (size_t i = 0; i < width; ++i)
                w |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        *v = w;
        pos_ += width;
        return true;
    }

    const char* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace tzl
