// The real FFT against a naive double-precision DFT, its inverse, the scaling flags,
// and packed spectrum multiplication as circular convolution.
#include "common/dsp/DspPrimitives.h"
#include "DspTestSupport.h"

#include "kernel/host/HostPool.h"
#include "kernel/host/HostProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The packed spectrum R0, R(N/2), Re1, Im1, ... of x, computed directly in double.
std::vector<double> NaivePackedDft(const std::vector<float>& x) {
    // Only bins 0 to N/2 are computed, because a real input's spectrum mirrors them as conjugates
    // above N/2; the cost is N^2 in double, which is why the forward tests stop at order 12.
    const size_t n = x.size();
    std::vector<double> packed(n);
    for (size_t k = 0; k <= n / 2; k++) {
        double re = 0.0;
        double im = 0.0;
        for (size_t t = 0; t < n; t++) {
            // Reducing k*t modulo n before dividing keeps the angle within one turn, so large
            // products lose no precision in sin and cos; for N 8, k 3, t 5 the index is 15 % 8 = 7
            // and the angle is -2pi*7/8.
            double angle = -2.0 * dsptest::kPi * static_cast<double>((k * t) % n) / n;
            re += x[t] * std::cos(angle);
            im += x[t] * std::sin(angle);
        }
        // Bins 0 and N/2 of a real input are purely real, so only their real parts are kept and
        // they share slots 0 and 1; every other bin k takes slots 2k and 2k+1, so bin 5 sits at 10
        // and 11.
        if (k == 0) {
            packed[0] = re;
        } else if (k == n / 2) {
            packed[1] = re;
        } else {
            packed[2 * k] = re;
            packed[2 * k + 1] = im;
        }
    }
    return packed;
}

// Holds one plan for a scope. m_plan starts null, and the destructor frees only a non-null plan;
// creation is only an expectation, so tests assert get() where they depend on the plan.
class FftPlan {
public:
    FftPlan(int order, int flag) { EXPECT_EQ(RealFftCreate(&m_plan, order, flag, 0), 0); }
    ~FftPlan() {
        if (m_plan != nullptr) {
            RealFftFree(m_plan);
        }
    }
    PDSP_FFT_PLAN get() const { return m_plan; }

private:
    PDSP_FFT_PLAN m_plan = nullptr;
};

// Root mean square accumulated in double, used here to bound what is left of a spectrum after its
// expected bins are zeroed.
double Rms(const std::vector<float>& x) {
    double s = 0.0;
    for (float v : x) {
        s += static_cast<double>(v) * v;
    }
    return std::sqrt(s / x.size());
}

TEST(DspFft, ForwardMatchesTheDirectDftAtEveryOrder) {
    // Orders from the library's minimum up to 12 (4096 points); the quadratic reference makes
    // larger orders slow, so order 13 appears only in the round-trip test.
    for (int order = DSP_FFT_MIN_ORDER; order <= 12; order++) {
        const size_t n = size_t{1} << order;
        // This flag scales only the inverse (factor 1 on the forward in the scaling test), so the
        // forward output compares directly with the unscaled reference.
        FftPlan plan(order, DSP_FFT_DIV_INV_BY_N);
        ASSERT_NE(plan.get(), nullptr);
        auto x = dsptest::Noise(n, 100 + order);
        auto ref = NaivePackedDft(x);
        std::vector<float> buffer(x);
        // No work buffer is passed here; the round-trip test below supplies one of the size the
        // plan reports.
        ASSERT_EQ(RealFftForwardInPlace(buffer.data(), plan.get(), nullptr), DSP_STS_NO_ERROR);
        // Float rounding grows with log N; the spectrum's size with sqrt N.
        double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * order;
        // For N 1024 the bound is 2e-6 * 32 * 10 = 6.4e-4 per packed value; ASSERT stops at the
        // first miss so one bad order does not flood the log.
        for (size_t i = 0; i < n; i++) {
            ASSERT_NEAR(buffer[i], ref[i], tolerance) << "N " << n << " packed index " << i;
        }
    }
}

TEST(DspFft, InverseOfForwardIsTheIdentityWithTheCallersWorkBuffer) {
    // Order 13 goes past the forward test's limit, since a round trip needs no quadratic
    // reference.
    for (int order : {2, 3, 4, 5, 10, 11, 13}) {
        const size_t n = size_t{1} << order;
        FftPlan plan(order, DSP_FFT_DIV_INV_BY_N);
        int bytes = 0;
        // The plan reports its work-buffer size in bytes, and the same buffer serves both the
        // forward and the inverse call.
        ASSERT_EQ(RealFftGetBufferSize(plan.get(), &bytes), DSP_STS_NO_ERROR);
        std::vector<UCHAR> work(bytes);
        auto x = dsptest::Noise(n, 7 * order);
        std::vector<float> buffer(x);
        ASSERT_EQ(RealFftForwardInPlace(buffer.data(), plan.get(), work.data()), 0);
        ASSERT_EQ(RealFftInverseInPlace(buffer.data(), plan.get(), work.data()), 0);
        for (size_t i = 0; i < n; i++) {
            // With the inverse divided by N the round trip must return the input itself; the
            // allowed error grows linearly with the order.
            ASSERT_NEAR(buffer[i], x[i], 1e-6 * order) << "N " << n << " sample " << i;
        }
    }
}

TEST(DspFft, ScalingFlagsPutTheFactorWhereTheyName) {
    const int order = 6;
    const size_t n = 64;
    auto x = dsptest::Noise(n, 42);
    struct Case {
        int flag;
        double forward, roundTrip;
    };
    // Each flag's expected factor on the forward spectrum and on forward-then-inverse: dividing
    // one direction by N, or both by sqrt N (1/8 for N 64), gives a round trip of 1, while
    // dividing by nothing leaves a factor of N, here 64.
    const Case cases[] = {
        {DSP_FFT_DIV_INV_BY_N, 1.0, 1.0},
        {DSP_FFT_DIV_FWD_BY_N, 1.0 / n, 1.0},
        {DSP_FFT_DIV_BY_SQRTN, 1.0 / 8.0, 1.0},
        {DSP_FFT_NODIV_BY_ANY, 1.0, static_cast<double>(n)},
    };
    auto ref = NaivePackedDft(x);
    for (const Case& c : cases) {
        FftPlan plan(order, c.flag);
        std::vector<float> buffer(x);
        ASSERT_EQ(RealFftForwardInPlace(buffer.data(), plan.get(), nullptr), 0);
        // Slot 0 is bin 0 and slot 5 the imaginary part of bin 2, so a real-only and an imaginary
        // value are both checked.
        EXPECT_NEAR(buffer[0], ref[0] * c.forward, 1e-4) << "flag " << c.flag;
        EXPECT_NEAR(buffer[5], ref[5] * c.forward, 1e-4) << "flag " << c.flag;
        ASSERT_EQ(RealFftInverseInPlace(buffer.data(), plan.get(), nullptr), 0);
        // The tolerance scales with the expected factor, so the unscaled case allows 64 times the
        // absolute error of the others.
        EXPECT_NEAR(buffer[9], x[9] * c.roundTrip, 1e-4 * c.roundTrip) << "flag " << c.flag;
    }
}

TEST(DspFft, PackedMultiplyIsCircularConvolution) {
    const int order = 10;
    const size_t n = 1024;
    FftPlan plan(order, DSP_FFT_DIV_INV_BY_N);
    auto a = dsptest::Noise(n, 1);
    auto b = dsptest::Noise(n, 2);
    // Circular convolution straight from its definition: each product a[i]*b[j] lands at lag (i+j)
    // mod N.
    std::vector<double> ref(n, 0.0);
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < n; j++) {
            ref[(i + j) % n] += static_cast<double>(a[i]) * b[j];
        }
    }
    // product is a separate output first; the multiply is repeated below writing into one of its
    // own operands.
    std::vector<float> fa(a), fb(b), product(n);
    ASSERT_EQ(RealFftForwardInPlace(fa.data(), plan.get(), nullptr), 0);
    ASSERT_EQ(RealFftForwardInPlace(fb.data(), plan.get(), nullptr), 0);
    // By the convolution theorem the inverse of the spectra's product is the circular convolution;
    // the inverse's division by N undoes the factor N left by two unscaled forwards.
    ASSERT_EQ(PackedSpectrumMultiply(fa.data(), fb.data(), product.data(), static_cast<int>(n)), 0);
    ASSERT_EQ(RealFftInverseInPlace(product.data(), plan.get(), nullptr), 0);
    for (size_t i = 0; i < n; i++) {
        ASSERT_NEAR(product[i], ref[i], 2e-4) << "lag " << i;
    }
    // In place into one of the operands gives the same.
    ASSERT_EQ(PackedSpectrumMultiply(fa.data(), fb.data(), fa.data(), static_cast<int>(n)), 0);
    ASSERT_EQ(RealFftInverseInPlace(fa.data(), plan.get(), nullptr), 0);
    // Both results come from the same two spectra, so one lag checked to 1e-6 is enough to show
    // the in-place write did not disturb the operands while reading them.
    EXPECT_NEAR(fa[17], product[17], 1e-6);
}

TEST(DspFft, SinglePureBinLandsWhereThePackedOrderSays) {
    const size_t n = 1024;
    FftPlan plan(10, DSP_FFT_DIV_INV_BY_N);
    // cos at bin 5 gives Re5 = N/2 and nothing else; Nyquist alternation gives R(N/2) = N.
    std::vector<float> x(n);
    // The cosine of amplitude 1 puts N/2 = 512 in the real part of bin 5, the +1/-1 alternation is
    // cos(pi t) and puts all of N = 1024 in R(N/2), and both terms sum to zero, so bin 0 is 0.
    for (size_t t = 0; t < n; t++) {
        x[t] = static_cast<float>(std::cos(2.0 * dsptest::kPi * 5.0 * t / n)) +
               ((t & 1) ? -1.0f : 1.0f);
    }
    ASSERT_EQ(RealFftForwardInPlace(x.data(), plan.get(), nullptr), 0);
    EXPECT_NEAR(x[0], 0.0, 1e-3);
    EXPECT_NEAR(x[1], static_cast<double>(n), 1e-3);
    EXPECT_NEAR(x[10], n / 2.0, 1e-3);
    EXPECT_NEAR(x[11], 0.0, 1e-3);
    // Zeroing the two expected values leaves only leakage and rounding for the RMS to bound; Im5
    // at slot 11 was already checked to be 0.
    x[10] = x[1] = 0.0f;
    EXPECT_LT(Rms(x), 1e-4);
}

// The kernels this machine can run for a plan of the order.
std::vector<int> AvailablePaths(int order) {
    // Probes each kernel on a throwaway plan and keeps those SetPath accepts, so the list depends
    // on both the machine and the plan's length.
    std::vector<int> paths;
    FftPlan plan(order, DSP_FFT_DIV_INV_BY_N);
    for (int path : {DSP_FFT_PATH_SCALAR, DSP_FFT_PATH_SSE2, DSP_FFT_PATH_AVX}) {
        if (RealFftSetPath(plan.get(), path) == DSP_STS_NO_ERROR) {
            paths.push_back(path);
        }
    }
    return paths;
}

// Every kernel set gives the direct DFT's spectrum and its inverse gives the signal
// back, at every order from the smallest to past the 1024 points the driver uses, on
// random input, at the IRQL the audio path runs at.
TEST(DspFft, EveryKernelPathMatchesTheDirectDftAndInvertsAtDispatchLevel) {
    for (int order = DSP_FFT_MIN_ORDER; order <= 12; order++) {
        const size_t n = size_t{1} << order;
        auto x = dsptest::Noise(n, 300 + order);
        auto ref = NaivePackedDft(x);
        const double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * order;
        // A fresh plan for each path, so the probe plan's setting does not carry over.
        for (int path : AvailablePaths(order)) {
            FftPlan plan(order, DSP_FFT_DIV_INV_BY_N);
            ASSERT_EQ(RealFftSetPath(plan.get(), path), DSP_STS_NO_ERROR);
            int bytes = 0;
            ASSERT_EQ(RealFftGetBufferSize(plan.get(), &bytes), DSP_STS_NO_ERROR);
            // The caller's work buffer at an odd offset: the kernels align it themselves.
            std::vector<UCHAR> work(bytes + 1);
            std::vector<float> buffer(x);
            KIRQL old;
            // Both calls run between raise and lower and their statuses are asserted only after
            // lowering, so a failing assertion never leaves the test with the IRQL still raised.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            DSP_STATUS forward = RealFftForwardInPlace(buffer.data(), plan.get(), work.data() + 1);
            // The spectrum is copied before the in-place inverse overwrites the buffer.
            std::vector<float> spectrum(buffer);
            DSP_STATUS inverse = RealFftInverseInPlace(buffer.data(), plan.get(), work.data() + 1);
            KeLowerIrql(old);
            ASSERT_EQ(forward, DSP_STS_NO_ERROR);
            ASSERT_EQ(inverse, DSP_STS_NO_ERROR);
            for (size_t i = 0; i < n; i++) {
                ASSERT_NEAR(spectrum[i], ref[i], tolerance)
                    << "path " << path << " N " << n << " packed index " << i;
                ASSERT_NEAR(buffer[i], x[i], 1e-6 * order)
                    << "path " << path << " N " << n << " sample " << i;
            }
            // The count from host::Processor::OpenSaves must be back to zero after each path,
            // whichever kernels ran.
            EXPECT_EQ(host::Processor::OpenSaves(), 0u) << "path " << path;
        }
    }
}

TEST(DspFft, PlansTakeTheWidestKernelsTheMachineAndTheirLengthAllow) {
    // AVX counts only when the processor reports it and the system has enabled its extended state;
    // the default path at order 10 must follow exactly this.
    const bool avx = ExIsProcessorFeaturePresent(PF_AVX_INSTRUCTIONS_AVAILABLE) &&
                     RtlGetEnabledExtendedFeatures(XSTATE_MASK_AVX) != 0;
    int path = -1;
    {
        FftPlan plan(10, DSP_FFT_DIV_INV_BY_N);
        ASSERT_EQ(RealFftGetPath(plan.get(), &path), DSP_STS_NO_ERROR);
        EXPECT_EQ(path, avx ? DSP_FFT_PATH_AVX : DSP_FFT_PATH_SSE2);
        // Any listed path can be forced, while an unknown number such as 7 is refused and leaves
        // the forced scalar path in place.
        EXPECT_EQ(RealFftSetPath(plan.get(), DSP_FFT_PATH_SCALAR), DSP_STS_NO_ERROR);
        EXPECT_EQ(RealFftSetPath(plan.get(), 7), DSP_STS_FFT_PATH_ERROR);
        ASSERT_EQ(RealFftGetPath(plan.get(), &path), DSP_STS_NO_ERROR);
        EXPECT_EQ(path, DSP_FFT_PATH_SCALAR);
    }
    {
        // Too short for eight lanes of eight points.
        FftPlan plan(6, DSP_FFT_DIV_INV_BY_N);
        // The refused AVX request leaves the plan on SSE2, the widest path allowed at this length.
        EXPECT_EQ(RealFftSetPath(plan.get(), DSP_FFT_PATH_AVX), DSP_STS_FFT_PATH_ERROR);
        ASSERT_EQ(RealFftGetPath(plan.get(), &path), DSP_STS_NO_ERROR);
        EXPECT_EQ(path, DSP_FFT_PATH_SSE2);
    }
    {
        // A processor without AVX, or a system that does not save its state.
        host::HiddenProcessorFeatures hidden({}, XSTATE_MASK_AVX);
        FftPlan plan(10, DSP_FFT_DIV_INV_BY_N);
        ASSERT_EQ(RealFftGetPath(plan.get(), &path), DSP_STS_NO_ERROR);
        EXPECT_EQ(path, DSP_FFT_PATH_SSE2);
        EXPECT_EQ(RealFftSetPath(plan.get(), DSP_FFT_PATH_AVX), DSP_STS_FFT_PATH_ERROR);
    }
    if (avx) {
        // A plan made for AVX whose save then fails runs on SSE2, with the same result.
        FftPlan plan(10, DSP_FFT_DIV_INV_BY_N);
        auto x = dsptest::Noise(1024, 5);
        std::vector<float> wide(x);
        ASSERT_EQ(RealFftForwardInPlace(wide.data(), plan.get(), nullptr), 0);
        // Hiding AVX after the plan chose it makes the next forward run on SSE2, so wide and
        // narrow come from different kernels of one plan; 1e-4 allows for their different
        // rounding.
        host::HiddenProcessorFeatures hidden({}, XSTATE_MASK_AVX);
        std::vector<float> narrow(x);
        ASSERT_EQ(RealFftForwardInPlace(narrow.data(), plan.get(), nullptr), 0);
        for (size_t i = 0; i < x.size(); i++) {
            ASSERT_NEAR(narrow[i], wide[i], 1e-4) << "packed index " << i;
        }
        EXPECT_EQ(host::Processor::OpenSaves(), 0u);
    }
}

TEST(DspFft, PlanLivesInTheLibraryPoolAndBadRequestsAreRefused) {
    PDSP_FFT_PLAN plan = nullptr;
    // Orders 1 and 17 are refused with the order status and flag value 3 with the flag status; no
    // plan is made by any of them.
    EXPECT_EQ(RealFftCreate(&plan, 1, DSP_FFT_DIV_INV_BY_N, 0), DSP_STS_FFT_ORDER_ERROR);
    EXPECT_EQ(RealFftCreate(&plan, 17, DSP_FFT_DIV_INV_BY_N, 0), DSP_STS_FFT_ORDER_ERROR);
    EXPECT_EQ(RealFftCreate(&plan, 10, 3, 0), DSP_STS_FFT_FLAG_ERROR);
    // host::Pool::FailTag makes allocations under the library tag fail until ClearFailures, so the
    // create reports a memory error.
    host::Pool::FailTag(DSP_LIBRARY_POOL_TAG);
    EXPECT_EQ(RealFftCreate(&plan, 10, DSP_FFT_DIV_INV_BY_N, 0), DSP_STS_MEMORY_ERROR);
    host::Pool::ClearFailures();
    ASSERT_EQ(RealFftCreate(&plan, 10, DSP_FFT_DIV_INV_BY_N, 0), DSP_STS_NO_ERROR);
    // A plan is exactly one live allocation under the library tag, and RealFftFree returns the
    // count to zero.
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIBRARY_POOL_TAG), 1u);
    float buffer[4] = {};
    EXPECT_EQ(RealFftForwardInPlace(nullptr, plan, nullptr), DSP_STS_NULL_POINTER);
    EXPECT_EQ(RealFftFree(plan), DSP_STS_NO_ERROR);
    EXPECT_EQ(host::Pool::LiveCount(DSP_LIBRARY_POOL_TAG), 0u);
    // A zeroed 64-byte block never held a plan; both calls must answer with the context error
    // instead of using it.
    UCHAR junk[64] = {};
    EXPECT_EQ(RealFftInverseInPlace(buffer, reinterpret_cast<PDSP_FFT_PLAN>(junk), nullptr),
              DSP_STS_CONTEXT_ERROR);
    EXPECT_EQ(RealFftSetPath(reinterpret_cast<PDSP_FFT_PLAN>(junk), DSP_FFT_PATH_SCALAR),
              DSP_STS_CONTEXT_ERROR);
    int path = 0;
    EXPECT_EQ(RealFftGetPath(nullptr, &path), DSP_STS_NULL_POINTER);
}

// DspMemoryAllocate books its bytes under the tag made from the characters "IPP ", the same value
// as DSP_LIBRARY_POOL_TAG, and DspMemoryResize returns null here instead of a resized block.
TEST(DspMemory, HooksAllocateUnderTheLibraryTagAndNeverResize) {
    void* p = DspMemoryAllocate(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host::Pool::LiveBytes(host::Pool::Tag("IPP ")), 100u);
    EXPECT_EQ(DspMemoryResize(p, 200), nullptr);
    DspMemoryFree(p);
    // 3 elements of 8 bytes make the 24 bytes checked below.
    void* q = DspMemoryAllocateArray(3, 8);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(host::Pool::LiveBytes(DSP_LIBRARY_POOL_TAG), 24u);
    DspMemoryFree(q);
    // SIZE_MAX / 2 times 4 does not fit in size_t, and the call returns null; a zero-byte request
    // also returns null, and freeing null is accepted.
    EXPECT_EQ(DspMemoryAllocateArray(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(DspMemoryAllocate(0), nullptr);
    DspMemoryFree(nullptr);
}

} // namespace
