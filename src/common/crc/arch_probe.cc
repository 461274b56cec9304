// Processor feature probe: CPUID leaves 0 and 1, run once at load time.
#include "common/crc/arch_probe.h"

#include <cpuid.h>

extern "C" {

int tarn_arch_probed = 0;
int tarn_arch_intel_pclmul = 0;
int tarn_arch_intel_sse42 = 0;
int tarn_arch_intel_sse41 = 0;
int tarn_arch_intel_ssse3 = 0;
int tarn_arch_intel_sse3 = 0;
int tarn_arch_intel_sse2 = 0;
int tarn_arch_intel_aesni = 0;

int tarn_arch_intel_probe(void) {
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid(0, eax, ebx, ecx, edx);
  if (eax == 0) return 1;
  __cpuid(1, eax, ebx, ecx, edx);
  if (ecx & (1u << 1)) tarn_arch_intel_pclmul = 1;
  if (ecx & (1u << 20)) tarn_arch_intel_sse42 = 1;
  if (ecx & (1u << 19)) tarn_arch_intel_sse41 = 1;
  if (ecx & (1u << 9)) tarn_arch_intel_ssse3 = 1;
  if (ecx & (1u << 0)) tarn_arch_intel_sse3 = 1;
  if (edx & (1u << 26)) tarn_arch_intel_sse2 = 1;
  if (ecx & (1u << 25)) tarn_arch_intel_aesni = 1;
  return 0;
}

int tarn_arch_probe(void) {
  if (tarn_arch_probed == 0) {
    tarn_arch_intel_probe();
    tarn_arch_probed = 1;
  }
  return 1;
}

}  // extern "C"

namespace {
// Sets the flags before main, while the process has one thread, so that readers need no lock.
__attribute__((constructor)) void ProbeAtLoad() { tarn_arch_probed = tarn_arch_probe(); }
}  // namespace
