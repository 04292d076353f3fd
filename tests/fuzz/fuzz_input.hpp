/*
 * Reads a buffer front to back through one cursor, which take(), ratio() and rest() all advance,
 * so the order of calls decides which bytes each value comes from. Running out is no error: bytes
 * that are missing read as zero. rest() uses up the buffer, so typed values have to be taken
 * before it.
 */
#pragma once
// Turns fuzzer bytes into typed values, then hands out the rest.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

class FuzzInput {
public:
    // Keeps the pointer without copying, so the buffer must outlive this object.
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    template <class T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof(T), size_ - pos_);
        if (n > 0) std::memcpy(&value, data_ + pos_, n);
        pos_ += n;
        return value;
    }

    // Ratios of every kind: special values, raw bit patterns, and ordinary
    // speeds with a tiny or large twist.
    double ratio() {
        static const double special[] = {
            std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity(), 0.0, -0.0, 1.0, -1.0, -0.5, -2.0,
            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(), 1e-300, 1e300,
            std::nextafter(1.0, 2.0), std::nextafter(1.0, 0.0), 1.0 + 1e-7, 1.0 - 1e-7, 1.0 + 1e-9,
            0.5, 2.0, 0.8, 1.25, 3.0, 0.1, 0.01, 1e-5,
        };
        const auto kind = take<std::uint8_t>();
        // With no bytes left kind is 0, which gives the NaN.
        if (kind < 64) return special[kind % (sizeof special / sizeof special[0])];
        if (kind < 128) return take<double>();
        // Two bytes spread evenly from 0.05 to 6.05.
        return 0.05 + take<std::uint16_t>() / 65535.0 * 6.0;
    }

    std::vector<std::uint8_t> rest() {
        std::vector<std::uint8_t> r(data_ + std::min(pos_, size_), data_ + size_);
        pos_ = size_;
        return r;
    }
    std::size_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};
