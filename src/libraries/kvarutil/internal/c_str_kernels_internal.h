// SPDX-License-Identifier: MIT
/// \file
/// Vector kernels of the string core's conversions and size computations, one set per instruction
/// level, and the choice of the level. Not installed.
///
/// A kernel takes only what is plainly valid: blocks of characters that every decoder reads as the
/// same Unicode scalar values (no NUL, no surrogate halves out of pairs, in UTF-8 only the shortest
/// forms of values up to U+10FFFF) and that every encoder writes in its standard form. It stops
/// before the first block that holds anything else, and the per-character path takes that block; so
/// the bytes, results and errors of a conversion are those of the per-character path for every
/// input.
#ifndef KVARUTIL_C_STR_KERNELS_INTERNAL_H
#define KVARUTIL_C_STR_KERNELS_INTERNAL_H

#include <cstdint>

namespace kvarutil_str {

/// What a conversion kernel took from its source and wrote to its output, in bytes.
struct KernelSpan {
  int64_t taken;
  int64_t written;
};

/// Converts the plain blocks at the start of `left` bytes at `in` into `room` bytes at `out`. Stops
/// before a block that is not plain and before a block after which no source byte or no output byte
/// would be left, so the per-character path always finishes the conversion (its terminator, its
/// overflow checks). Leaves the bytes beyond `written` as they were: a kernel may write whole
/// vectors past it while it runs, and puts back what they covered.
using ConvertKernel = KernelSpan (*)(const unsigned char *in, int64_t left, unsigned char *out,
                                     int64_t room);

/// Takes the plain blocks at the start of `left` bytes at `in` and adds the bytes their characters
/// need in the target to `*count`. Returns the bytes taken, always at a character boundary.
using CountKernel = int64_t (*)(const unsigned char *in, int64_t left, int64_t *count);

/// Where a stretch of ASCII would fill this many bytes of output or more (about the size of a large
/// last-level cache), its output is written with streaming stores, which do not first read the
/// lines they overwrite; the conversion orders them before it returns.
constexpr int64_t kStreamBytes = 24 << 20;

/// One level's kernels, by source and target encoding identifier; null where the level has none.
/// The marked UTF-16 source is never looked up (it is resolved to its order first); the marked
/// target is served by the native order's kernel once the mark is written.
struct KernelSet {
  const char *name;
  int64_t block;  ///< bytes of source a kernel looks at in one step
  ConvertKernel convert[6][6];
  CountKernel count[6][6];
};

/// Dispatch levels, from the portable path up.
enum : int32_t {
  kLevelPortable = 0,
  kLevelSse41 = 1,
  kLevelAvx2 = 2,
  kLevelAvx512 = 3,
  kLevelCount = 4
};

/// The kernels of a level; null when the build does not have it.
const KernelSet *sse41_kernels();
const KernelSet *avx2_kernels();
const KernelSet *avx512_kernels();

/// The kernels of the level in use: the highest level that both the build and the processor have,
/// chosen on the first call, unless a test forced another. Null for the portable path.
const KernelSet *active_kernels();

}  // namespace kvarutil_str

/// Test hooks, not exported: the tests and benchmarks reach them through the library's static
/// build. The name of the dispatch level in use: "portable", "sse41", "avx2" or "avx512".
extern "C" const char *private_str_dispatch_level(void);
/// Makes the level named `name` ("portable", "sse41", "avx2", "avx512") the level in use. Returns 1, or 0
/// without a change when the name is unknown or the build or the processor lacks that level.
extern "C" int32_t private_str_force_dispatch_level(const char *name);

#endif
