#pragma once
// Plain forms written straight from the algorithm's description, kept apart
// from the library so that its optimised and resumable forms can be held equal
// to them.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace reference {

// Sum of |is[lag + j] - is[j]| over j < length, in the given sum type.
template <class Sum = std::int64_t>
Sum magnitudeSum(const std::int32_t* is, std::int32_t lag, std::int32_t length) {
    Sum sum = 0;
    for (std::int32_t j = 0; j < length; ++j) {
        const Sum d = static_cast<Sum>(is[lag + j]) - static_cast<Sum>(is[j]);
        if (d > 0) sum += d; else sum -= d;
    }
    return sum;
}

// Lowest sum of absolute differences, smallest lag on a tie. Sum type is a
// parameter: 64 bits is the library's contract, 32 bits the classic form that
// 16-bit samples must agree with.
template <class Sum = std::int64_t>
std::int32_t amdfpitch(std::int32_t pitmin, std::int32_t pitmax, std::int32_t length,
                       const std::int32_t* is) {
    auto score = [&](std::int32_t k) { return magnitudeSum<Sum>(is, k, length); };
    if (length <= 0) return pitmin;
    std::int32_t best = pitmin;
    Sum bestSum = score(pitmin);
    for (std::int32_t k = pitmin + 1; k <= pitmax; ++k) {
        const Sum s = score(k);
        if (s < bestSum) { bestSum = s; best = k; }
    }
    return best;
}

inline void ola(std::int32_t tp, const std::int32_t* is1, std::int32_t* is2) {
    if (tp <= 0) return;
    const double s = 1.0 / tp;
    for (std::int32_t i = 0; i < tp; ++i) {
        const double w = i * s;
        is2[i] = static_cast<std::int32_t>(static_cast<double>(is1[i]) * (1.0 - w) +
                                           static_cast<double>(is2[i]) * w);
    }
}

// One cycle of the loop below: where its frame starts in the input, how much
// output was written before it, its period and pass-through length.
struct Cycle {
    std::int64_t input;
    std::int64_t output;
    std::int32_t period;
    std::int32_t passThrough;
};

// The conversion loop written out in one piece over a sample vector, for
// sample rates of 250 and more and rates the driver accepts; each cycle is
// appended to `cycles` when given.
inline std::vector<std::int32_t> convert(const std::vector<std::int32_t>& in,
                                         std::uint32_t sampleRate, double fRate,
                                         std::vector<Cycle>* cycles = nullptr) {
    const double stretch = 1.0 / fRate;
    const double seg = stretch > 1.0 ? 1.0 / (stretch - 1.0) : stretch / (1.0 - stretch);
    const std::int32_t pitmin = static_cast<std::int32_t>(sampleRate / 250);
    const std::int32_t pitmax = static_cast<std::int32_t>(sampleRate / 60);
    const std::int32_t fl = 2 * pitmax;
    std::vector<std::int32_t> frame(static_cast<std::size_t>(fl));
    std::vector<std::int32_t> out;
    std::size_t pos = 0;
    auto read = [&](std::int32_t* to, std::int32_t n) {
        const std::size_t left = in.size() - pos;
        const std::size_t got = std::min<std::size_t>(left, static_cast<std::size_t>(n));
        std::copy(in.begin() + static_cast<std::ptrdiff_t>(pos),
                  in.begin() + static_cast<std::ptrdiff_t>(pos + got), to);
        pos += got;
        return static_cast<std::int32_t>(got);
    };
    auto write = [&](const std::int32_t* from, std::int32_t n) { out.insert(out.end(), from, from + n); };
    auto shift = [&](std::int32_t by) {
        for (std::int32_t i = 0; i < fl - by; ++i) frame[i] = frame[i + by];
    };

    double carry = 0.0;
    std::int32_t shortfall = read(frame.data(), fl) - fl;
    while (shortfall == 0) {
        const std::int32_t p = amdfpitch(pitmin, pitmax, pitmax, frame.data());
        const double exact = p * seg;
        std::int32_t l = static_cast<std::int32_t>(exact);
        carry = (l - exact) + carry;
        if (carry >= 0.5) { l -= 1; carry -= 1.0; }
        else if (carry <= -0.5) { l += 1; carry += 1.0; }
        if (cycles != nullptr) {
            cycles->push_back({static_cast<std::int64_t>(pos) - fl, static_cast<std::int64_t>(out.size()), p, l});
        }
        if (stretch < 1.0) {
            ola(p, frame.data(), frame.data() + p);
            shift(p);
            const std::int32_t got = read(frame.data() + fl - p, p);
            if (got != p) { shortfall = got - p; break; }
        } else {
            write(frame.data(), p);
            ola(p, frame.data() + p, frame.data());
        }
        std::int32_t rem = l;
        while (rem >= fl) {
            write(frame.data(), fl);
            const std::int32_t got = read(frame.data(), fl);
            if (got != fl) { shortfall = got - fl; break; }
            rem -= fl;
        }
        if (shortfall != 0) break;
        write(frame.data(), rem);
        shift(rem);
        const std::int32_t got = read(frame.data() + fl - rem, rem);
        if (got != rem) { shortfall = got - rem; break; }
    }
    const std::int32_t k = fl + shortfall;
    if (k > 0) write(frame.data(), k);
    return out;
}

// 12,000 * sin(2 pi 150 i / 22,050), rounded: a tone that repeats every 147 samples.
inline std::vector<std::int32_t> tone(std::size_t n, double amplitude = 12000.0, double hz = 150.0,
                                      double rate = 22050.0) {
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::int32_t>(
            std::lround(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
    }
    return v;
}

// Speech-like test signal: a glottal pulse train with a drifting pitch through
// two formant resonators, with pauses and noise. Deterministic for a seed.
inline std::vector<std::int32_t> speechLike(std::size_t n, std::uint32_t seed, double rate = 22050.0,
                                            double scale = 1.0, double limit = 32767.0) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<std::int32_t> v(n);
    double phase = 0.0, y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    auto resonator = [rate](double f, double bw, double& a1, double& a2) {
        const double r = std::exp(-std::numbers::pi * bw / rate);
        a1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * f / rate);
        a2 = -r * r;
    };
    double a1, a2, b1, b2;
    resonator(700.0, 110.0, a1, a2);
    resonator(1200.0, 160.0, b1, b2);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 120.0 + 40.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t + seed);
        phase += f0 / rate;
        double excitation = 0.0;
        if (phase >= 1.0) { phase -= 1.0; excitation = 1.0; }
        const bool voiced = std::fmod(t + seed * 0.13, 1.1) < 0.8;
        const double src = (voiced ? excitation * 3000.0 : 0.0) + noise(gen) * 30.0;
        const double y = src + a1 * y1 + a2 * y2;
        y2 = y1; y1 = y;
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1; z1 = z;
        const double s = std::clamp(z * 0.5 * scale, -limit - 1.0, limit);
        v[i] = static_cast<std::int32_t>(std::lround(s));
    }
    return v;
}

}  // namespace reference
