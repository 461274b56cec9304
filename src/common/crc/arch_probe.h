/* Processor feature probe (x86-64 CPUID), C linkage.
 *
 * The flags are process-wide ints, 0 or 1. A load-time initialiser runs tarn_arch_probe() before main, so
 * the flags are set before any thread starts; later calls find tarn_arch_probed set and write nothing.
 * Nothing here takes a lock: the probe must not race with itself, which the load-time run guarantees. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int tarn_arch_probed;
extern int tarn_arch_intel_pclmul;
extern int tarn_arch_intel_sse42;
extern int tarn_arch_intel_sse41;
extern int tarn_arch_intel_ssse3;
extern int tarn_arch_intel_sse3;
extern int tarn_arch_intel_sse2;
extern int tarn_arch_intel_aesni;

/* Probes once (tarn_arch_intel_probe) and marks the processor probed; always returns 1. */
int tarn_arch_probe(void);
/* Sets every feature flag whose CPUID leaf-1 bit is set (flags are never cleared). Returns 1 when the
 * processor reports no leaf 1 (nothing is set), else 0. */
int tarn_arch_intel_probe(void);

#ifdef __cplusplus
}
#endif
