// Shared measuring tools of the signal-processing tests: test signals, a seeded
// generator, double-precision references and a least-squares sine fit that reports
// amplitude and SINAD.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace dsptest {

inline constexpr double kPi = 3.14159265358979323846;

// -6 dBFS, the level of every quality measurement.
inline constexpr double kMinus6Dbfs = 0.5011872336272722;

inline std::vector<float> Sine(double frequency, double rate, double amplitude, size_t count,
                               double phase = 0.3) {
    std::vector<float> s(count);
    for (size_t n = 0; n < count; n++) {
        s[n] = static_cast<float>(amplitude * std::sin(2.0 * kPi * frequency * n / rate + phase));
    }
    return s;
}

inline std::vector<float> Noise(size_t count, uint32_t seed, float scale = 1.0f) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> uniform(-scale, scale);
    std::vector<float> v(count);
    for (auto& x : v) {
        x = uniform(generator);
    }
    return v;
}

struct SineFit {
    double amplitude = 0.0; // of the fitted sine
    double sinadDb = 0.0;   // fitted sine power over the power of everything else
};

// Fits a*sin + b*cos + c at the known frequency to samples [begin, end) by least squares
// (3x3 normal equations in double) and measures what is left over.
inline SineFit FitSine(const std::vector<float>& x, double frequency, double rate, size_t begin,
                       size_t end) {
    double m[3][3] = {};
    double v[3] = {};
    for (size_t n = begin; n < end; n++) {
        double w = 2.0 * kPi * frequency * n / rate;
        double basis[3] = {std::sin(w), std::cos(w), 1.0};
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                m[i][j] += basis[i] * basis[j];
            }
            v[i] += basis[i] * x[n];
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int col = 0; col < 3; col++) {
        int pivot = col;
        for (int r = col + 1; r < 3; r++) {
            if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) {
                pivot = r;
            }
        }
        std::swap(m[col], m[pivot]);
        std::swap(v[col], v[pivot]);
        for (int r = col + 1; r < 3; r++) {
            double f = m[r][col] / m[col][col];
            for (int c = col; c < 3; c++) {
                m[r][c] -= f * m[col][c];
            }
            v[r] -= f * v[col];
        }
    }
    double p[3];
    for (int r = 2; r >= 0; r--) {
        double s = v[r];
        for (int c = r + 1; c < 3; c++) {
            s -= m[r][c] * p[c];
        }
        p[r] = s / m[r][r];
    }
    double signal = 0.0;
    double residual = 0.0;
    for (size_t n = begin; n < end; n++) {
        double w = 2.0 * kPi * frequency * n / rate;
        double fit = p[0] * std::sin(w) + p[1] * std::cos(w);
        double e = x[n] - fit - p[2];
        signal += fit * fit;
        residual += e * e;
    }
    SineFit result;
    result.amplitude = std::sqrt(p[0] * p[0] + p[1] * p[1]);
    result.sinadDb = 10.0 * std::log10(signal / (residual > 0.0 ? residual : 1e-300));
    return result;
}

inline double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

} // namespace dsptest
