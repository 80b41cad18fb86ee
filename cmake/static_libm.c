/* Linked into murvel together with glibc's static math archive (see
 * CMakeLists.txt), so that the program maps no libm.so at start-up.
 *
 * In that archive every function with processor-specific variants (FMA,
 * AVX2, SSE4.1) picks one at load time from the feature block that glibc's
 * static libc fills in. A dynamically linked program has no such block: this
 * one stands in, all zeros, so every function takes its baseline variant.
 * Those give the same results wherever the operation is exact (floor, trunc,
 * nearbyint, lround, fmod, sqrt: what murvel itself calls); the others serve
 * SQLite's SQL math functions only. Larger than glibc's own block, so a
 * newer layout reads zeros as well. */
__attribute__((aligned(64))) char _dl_x86_cpu_features[1024];
