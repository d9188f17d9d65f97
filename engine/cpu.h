// The processor's vector features, probed once per process, and the build
// switches that decide which vector paths exist at all.
//
// KELVO_PORTABLE (CMake: -DKELVO_PORTABLE=ON) builds the plain paths alone:
// no x86 intrinsic header is included and no x86 builtin is called, so the
// code is what every target compiles. KELVO_NO_AVX2 and KELVO_NO_AVX512 leave
// out one tier each. On other processors than x86-64 (AArch64 among them)
// the plain paths are the only ones.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KELVO_PORTABLE)
// SSE2 is part of x86-64 itself: code may use it unconditionally.
#define KELVO_X86_SSE2 1
#if !defined(KELVO_NO_AVX2)
// Compiled with target attributes; taken only when cpuFeatures() says so.
#define KELVO_X86_AVX2 1
#endif
#if !defined(KELVO_NO_AVX512)
#define KELVO_X86_AVX512 1
#endif
#endif

struct CpuFeatures {
    bool ssse3 = false;
    bool avx2 = false;
    // The AVX-512 subsets that the wide escapers use together (F, BW, VL,
    // VBMI, VBMI2) and BMI2.
    bool avx512 = false;
};

// The runtime's own tests also ask whether the system saves the wide
// registers, so a feature reported here can be used.
inline CpuFeatures probeCpuFeatures() {
    CpuFeatures f;
#if defined(KELVO_X86_SSE2)
    __builtin_cpu_init();
    f.ssse3 = __builtin_cpu_supports("ssse3") != 0;
#if defined(KELVO_X86_AVX2)
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
#if defined(KELVO_X86_AVX512)
    f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
#endif
#endif
    return f;
}

// The one probe, made on first use.
inline const CpuFeatures& cpuFeatures() {
    static const CpuFeatures features = probeCpuFeatures();
    return features;
}
