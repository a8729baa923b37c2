// SPDX-License-Identifier: MIT
// The conversion loops of the string core and their dispatch.
//
// The divisions of this file, in order:
//   - The codecs as the loops see them: TableCodec (the table's operations through its
//     pointers) and FixedCodec (the same operations as constants, with runs of ASCII and blocks
//     of the size pass).
//   - Blocks of the size computation: the weights that the vector kernels sum, held to the table.
//   - The loops: the size pass (count_loop) and the conversion (convert_loop).
//   - The loops with vector kernels: the same, with the dispatch level's kernel taking plain
//     blocks.
//   - Dispatch: the compiled loop of each fast pair, the per-character loops for the rest.
//   - The UTF-8 walk, and the flat conversion functions.
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kvarutil/internal/assert_internal.h"
#include "kvarutil/internal/c_str_codec_internal.h"
#include "kvarutil/internal/c_str_internal.h"
#include "kvarutil/internal/c_str_kernels_internal.h"
#include "kvarutil/internal/c_str_reference_internal.h"
#include "kvarutil/internal/c_str_simd_internal.h"

namespace kvarutil_str {
namespace {

// ---- The codecs as the loops see them ----
//
// Each loop takes its source and target as codecs. TableCodec calls the operations of a row through
// its pointers: the per-character path, kept callable as the reference for the fast paths.
// FixedCodec takes the same operations from the same row as constants, so the compiler calls them
// directly and inlines them (with constant bounds where no character can reach the real ones), and
// adds runs of 16 ASCII characters and the blocks of the size pass.

struct TableCodec {
  const Encoding *row;
  static constexpr bool kRuns = false;
  static constexpr bool kBlocks = false;
  static constexpr bool kBounded = false;
  int64_t decode(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *state) const {
    return row->decode(in, left, value, state);
  }
  int64_t encode(uint64_t value, unsigned char *out, int64_t room, uint64_t *state) const {
    return row->encode(value, out, room, state);
  }
  int64_t code_length(uint64_t value) const { return row->code_length(value); }
  int64_t terminator_width() const { return row->terminator_width; }
};

// Width of one ASCII character in a run of encoding `id`; 0 for an encoding without runs.
constexpr int64_t run_width(int64_t id) {
  return id == STR_ENCODING_ASCII || id == STR_ENCODING_UTF8                                    ? 1
         : id == STR_ENCODING_UTF16 || id == STR_ENCODING_UTF16BE || id == STR_ENCODING_UTF16LE ? 2
         : id == STR_ENCODING_UTF32                                                             ? 4
                                                                                                : 0;
}
constexpr bool run_big_endian(int64_t id) {
  return id == STR_ENCODING_UTF16BE || (id == STR_ENCODING_UTF16 && kNativeBig);
}

template <int64_t Id>
struct FixedCodec {
  static constexpr const Encoding &kRow = str_encode_map[Id];
  static constexpr Decoder kDecode = kRow.decode;
  static constexpr Encoder kEncode = kRow.encode;
  static constexpr CodeLength kCodeLength = kRow.code_length;
  static constexpr int64_t kId = Id;
  static constexpr bool kRuns = run_width(Id) != 0;
  static constexpr int64_t kRunBytes = 16 * run_width(Id);

  int64_t decode(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *state) const {
    return kDecode(in, left, value, state);
  }
  int64_t encode(uint64_t value, unsigned char *out, int64_t room, uint64_t *state) const {
    return kEncode(value, out, room, state);
  }
  constexpr int64_t code_length(uint64_t value) const { return kCodeLength(value); }
  int64_t terminator_width() const { return kRow.terminator_width; }
  // A run may be written once the marked encoder has written its mark.
  static bool run_ready(uint64_t encoder_state) {
    return Id != STR_ENCODING_UTF16 || encoder_state != 0;
  }

  // Reads 16 characters at `in` (kRunBytes bytes) into `run` when every one is ASCII (1 to 0x7F);
  // false otherwise. A NUL, a non-ASCII character or the first unit of a pair is left to the
  // decoder.
  __attribute__((always_inline)) static inline bool load_run(const unsigned char *in, Run16 *run) {
    return kvarutil_str::load_run<run_width(Id), run_big_endian(Id)>(in, run);
  }
  // The ASCII character (1 to 0x7F) at `in` (run_width bytes), or 0 for any other character.
  static uint32_t ascii_at(const unsigned char *in) {
    uint32_t c;
    if constexpr (run_width(Id) == 1)
      c = in[0];
    else if constexpr (run_width(Id) == 2)
      c = read16(in, run_big_endian(Id));
    else
      std::memcpy(&c, in, 4);
    return c < 0x80 ? c : 0;
  }
  // Writes the ASCII character `c` at `out` (run_width bytes).
  static void put_ascii(unsigned char *out, uint32_t c) {
    if constexpr (run_width(Id) == 1)
      out[0] = static_cast<unsigned char>(c);
    else if constexpr (run_width(Id) == 2)
      write16(out, c, run_big_endian(Id));
    else
      std::memcpy(out, &c, 4);
  }
  // Writes the 16 characters of `run` at `out` (kRunBytes bytes); with `Stream`, `out` is 16-byte
  // aligned and the stores go past the cache.
  template <bool Stream = false>
  __attribute__((always_inline)) static inline void store_run(unsigned char *out,
                                                              const Run16 &run) {
    kvarutil_str::store_run<run_width(Id), run_big_endian(Id), Stream>(out, run);
  }

  // Bytes that must be readable for a block of the size pass; 0 for an encoding without blocks.
  static constexpr int64_t kBlockReach =
      Id == STR_ENCODING_UTF8                                                                ? 32
      : Id == STR_ENCODING_UTF16BE || Id == STR_ENCODING_UTF16LE || Id == STR_ENCODING_UTF32 ? 16
                                                                                             : 0;
  static constexpr bool kBlocks = kBlockReach != 0;
  // The decoder keeps no state and reads the same for every bound of at least the widest character.
  static constexpr bool kBounded = Id != STR_ENCODING_UTF16;
  // Takes the plain blocks at the start of `left` bytes at `in`, adding their characters' `weights`
  // to `total`: the bytes taken, up to a character boundary.
  __attribute__((always_inline)) static inline int64_t take_blocks(const unsigned char *in,
                                                                   int64_t left,
                                                                   const ClassWeights &weights,
                                                                   int64_t *total);
};

// ---- Blocks of the size computation ----
//
// The size pass of the common pairs takes 16 bytes of source at a time where the block is plain: no
// NUL, nothing the decoder stops at, and in UTF-8 every sequence followed by exactly its
// continuation bytes (0x80 to 0xBF). A plain block's characters are sorted into classes by value;
// every value of a class has one code length in the target, so each character weighs the table's
// code length of one member of its class, and the weights are summed 16 lanes at a time. The checks
// after the weights hold the class bounds to the table.

constexpr ClassWeights kCharWeights = {1, 1, 1, 1, 1, 1, 1};
template <class Target>
constexpr ClassWeights code_length_weights(Target target) {
  return {
      static_cast<int>(target.code_length(0x41)),    static_cast<int>(target.code_length(0x80)),
      static_cast<int>(target.code_length(0x800)),   static_cast<int>(target.code_length(0xD800)),
      static_cast<int>(target.code_length(0x10000)), static_cast<int>(target.code_length(0x110000)),
      static_cast<int>(target.code_length(0x200000))};
}

// One code length in each class, and a change at each bound, for the targets that take blocks.
template <class Length>
constexpr bool classes_fit(Length length) {
  constexpr uint64_t kBounds[][2] = {
      {1, 0x7F},        {0x80, 0x7FF},       {0x800, 0xD7FF},      {0xE000, 0xFFFF},
      {0xD800, 0xDFFF}, {0x10000, 0x10FFFF}, {0x110000, 0x1FFFFF}, {0x200000, 0xFFFFFFFF}};
  for (const auto &b : kBounds)
    if (length(b[0]) != length(b[1]) || length(b[0]) != length((b[0] + b[1]) / 2)) return false;
  return length(0x800) == length(0xE000);
}
static_assert(classes_fit(utf8_code_length) && classes_fit(utf16_code_length),
              "block classes split a code length");
static_assert(utf8_code_length(0x7F) != utf8_code_length(0x80) &&
                  utf8_code_length(0x7FF) != utf8_code_length(0x800) &&
                  utf8_code_length(0xFFFF) != utf8_code_length(0x10000) &&
                  utf8_code_length(0x1FFFFF) != utf8_code_length(0x200000),
              "UTF-8 block classes miss a bound");

template <int64_t Id>
inline int64_t FixedCodec<Id>::take_blocks(const unsigned char *in, int64_t left,
                                           const ClassWeights &weights, int64_t *total) {
  int64_t at = 0;
  if constexpr (Id == STR_ENCODING_UTF8) {
    // Blocks 16 bytes apart; a sequence that a block leaves unfinished is finished in the next.
    uint32_t carry = 0;
    while (left - at >= kBlockReach && utf8_block(in + at, weights, total, &carry)) at += 16;
    return at + __builtin_ctz(~carry);
  } else {
    while (left - at >= kBlockReach) {
      const int64_t taken = Id == STR_ENCODING_UTF32
                                ? utf32_block(in + at, weights, total)
                                : utf16_block<Id == STR_ENCODING_UTF16BE>(in + at, weights, total);
      if (taken == 0) break;
      at += taken;
    }
    return at;
  }
}

// ---- The loops ----

// Bytes of a decoder's step that count against the byte length: a byte-order mark does not.
inline int64_t counted_bytes(int64_t consumed, uint64_t state_before, uint64_t state_after) {
  return state_before == 0 && (state_after & kMarkSkipped) != 0 ? consumed - 2 : consumed;
}

// When to look for a run: at the start, and once in each stretch of ASCII characters (at its second
// character) after other characters; a stretch whose first look fails is shorter than a run. After
// a run the next one is looked for straight away.
struct RunWatch {
  bool look = true, armed = false;
  void failed() { look = false; }
  void saw(uint64_t value) {
    if (value >= 0x80) {
      armed = true;
    } else if (armed) {
      look = true;
      armed = false;
    }
  }
};

// Where a size pass stands: the data left, the bytes counted and the decoder's state word.
struct Scan {
  const unsigned char *in;
  int64_t left;
  int64_t count;
  uint64_t state = 0;
  // Moves past `bytes` bytes of data that need `counted` bytes in the target.
  void take(int64_t bytes, int64_t counted) {
    in += bytes;
    left -= bytes;
    count += counted;
  }
};

// The size pass's per-character step: decodes one character into `value`, moves past it and counts
// its bytes in the target. False when the data does not decode.
template <class Source, class Target>
inline bool count_step(Scan &scan, Source source, Target target, uint64_t *value) {
  const uint64_t before = scan.state;
  const int64_t consumed = source.decode(scan.in, scan.left, value, &scan.state);
  if (consumed == 0) return false;
  scan.in += consumed;
  scan.left -= counted_bytes(consumed, before, scan.state);
  scan.count += target.code_length(*value);
  return true;
}

// Bytes that `left` bytes at `in` need in the target, terminator included; 0 when they do not
// decode.
template <class Source, class Target>
int64_t count_loop(const unsigned char *in, int64_t left, Source source, Target target) {
  Scan scan = {in, left, target.terminator_width()};
  RunWatch watch;
  while (scan.left > 0) {
    if constexpr (Source::kBlocks) {
      constexpr ClassWeights kWeights = code_length_weights(Target{});
      Run16 run;
      // Runs of ASCII are quicker to take than blocks: leading ones first.
      while (scan.left >= Source::kRunBytes && Source::load_run(scan.in, &run))
        scan.take(Source::kRunBytes, 16 * kWeights.ascii);
      int64_t weight = 0;
      const int64_t taken = Source::take_blocks(scan.in, scan.left, kWeights, &weight);
      scan.take(taken, weight);
      if (scan.left == 0) break;
    }
    if constexpr (Source::kRuns && Target::kRuns) {
      Run16 run;
      const int64_t per_char = target.code_length('A');
      if (watch.look) {
        while (scan.left >= Source::kRunBytes && Source::load_run(scan.in, &run))
          scan.take(Source::kRunBytes, 16 * per_char);
        watch.failed();
      }
      // Single ASCII characters without the decoder.
      constexpr int64_t kWidth = run_width(Source::kId);
      while (scan.left >= kWidth && Source::ascii_at(scan.in) != 0) scan.take(kWidth, per_char);
      if (scan.left == 0) break;
    }
    uint64_t value;
    if (!count_step(scan, source, target, &value)) return 0;
    watch.saw(value);
    if (value == 0) break;
  }
  return scan.count;
}

// The failure of a conversion whose output is full while data remains; every loop raises it here.
int32_t output_full() {
  raise_error(STR_ERROR_OVERFLOW, "to buffer overflow", __LINE__);
  return 0;
}

template <class Target>
int32_t write_terminator(unsigned char *out, int64_t room, Target target) {
  const int64_t width = target.terminator_width();
  if (room < width) return output_full();
  std::memset(out, 0, static_cast<size_t>(width));
  return 1;
}

// Where a conversion stands: the data left, the room left and the two state words.
struct Progress {
  const unsigned char *in;
  int64_t left;
  unsigned char *out;
  int64_t room;
  uint64_t decoder_state = 0, encoder_state = 0;
  // Moves past `taken` bytes of data and `written` bytes of output.
  void take(int64_t taken, int64_t written) {
    in += taken;
    left -= taken;
    out += written;
    room -= written;
  }
};

// What convert_step gives while the conversion goes on; otherwise it gives the conversion's result.
constexpr int32_t kGoOn = -1;

// The conversion's per-character step: decodes one character into `value` and writes it, or the
// terminator at a NUL or at the end of the data. Returns kGoOn, or the conversion's result (1, or 0
// on failure) when it ends here.
template <class Source, class Target>
inline int32_t convert_step(Progress &p, Source source, Target target, uint64_t *value) {
  const uint64_t before = p.decoder_state;
  const int64_t consumed = source.decode(p.in, p.left, value, &p.decoder_state);
  if (consumed == 0) return 0;
  if (*value == 0) return write_terminator(p.out, p.room, target);
  const int64_t written = target.encode(*value, p.out, p.room, &p.encoder_state);
  if (written == 0) return 0;
  p.in += consumed;
  p.left -= counted_bytes(consumed, before, p.decoder_state);
  p.out += written;
  p.room -= written;
  if (p.left == 0) return write_terminator(p.out, p.room, target);
  if (p.room == 0) return output_full();
  return kGoOn;
}

// Outputs of runs are streamed (from kStreamBytes on) once a stretch of ASCII has given this many
// runs.
constexpr int64_t kStretchRuns = 64;

// Converts the data of `p` (left > 0) into its room (room > 0); `p` shows where it stopped.
template <class Source, class Target>
int32_t convert_loop(Progress &p, Source source, Target target) {
  RunWatch watch;
  for (;;) {
    if constexpr (Source::kRuns && Target::kRuns) {
      // A run is taken only when the per-character path would neither run out of data nor of room
      // inside it, so both paths stop at the same place; so is a single ASCII character, without
      // the decoder and encoder.
      constexpr int64_t kIn = run_width(Source::kId), kOut = run_width(Target::kId);
      const auto take_single = [&p] {
        if (p.left <= kIn || p.room <= kOut) return false;
        const uint32_t c = Source::ascii_at(p.in);
        if (c == 0) return false;
        Target::put_ascii(p.out, c);
        p.take(kIn, kOut);
        return true;
      };
      // Up to `most` runs; true when all of them were taken.
      const auto take_runs = [&p](auto stream, int64_t most) {
        Run16 run;
        for (; most > 0; --most) {
          if (p.left <= Source::kRunBytes || p.room <= Target::kRunBytes ||
              !Source::load_run(p.in, &run))
            return false;
          Target::template store_run<decltype(stream)::value>(p.out, run);
          p.take(Source::kRunBytes, Target::kRunBytes);
        }
        return true;
      };
      if (watch.look && Target::run_ready(p.encoder_state)) {
        // A long stretch of ASCII whose output cannot stay in the cache beside its input is written
        // past the cache, from a 16-byte boundary on: streaming stores do not first read the lines
        // they overwrite. Short stretches among other characters are not streamed: their lines are
        // shared with the stores of the encoder.
        if (take_runs(std::false_type{}, kStretchRuns) && kCanStream &&
            Target::kRunBytes > Source::kRunBytes &&
            p.left / Source::kRunBytes * Target::kRunBytes >= kStreamBytes) {
          for (int i = 0; i < 16 && reinterpret_cast<uintptr_t>(p.out) % 16 != 0 && take_single();
               ++i) {
          }
          if (reinterpret_cast<uintptr_t>(p.out) % 16 == 0) take_runs(std::true_type{}, INT64_MAX);
        }
        take_runs(std::false_type{}, INT64_MAX);
        watch.failed();
      }
      if (Target::run_ready(p.encoder_state)) {
        while (take_single()) {
        }
      }
    }
    if constexpr (Source::kBounded) {
      // Characters while neither the data nor the room can run out inside one: the decoder and the
      // encoder are given their widest character's bytes as bounds, which no character reaches, so
      // they act as on the real bounds and their checks of the bounds fold away. Back to the runs
      // when the watch asks for one.
      constexpr int64_t kIn = Source::kRow.max_char_width, kOut = Target::kRow.max_char_width;
      if (Target::run_ready(p.encoder_state)) {
        while (p.left > kIn && p.room > kOut) {
          uint64_t value;
          const int64_t consumed = source.decode(p.in, kIn, &value, &p.decoder_state);
          if (consumed == 0) return 0;
          if (value == 0) return write_terminator(p.out, p.room, target);
          const int64_t written = target.encode(value, p.out, kOut, &p.encoder_state);
          if (written == 0) return 0;
          p.take(consumed, written);
          watch.saw(value);
          if (watch.look) break;
        }
      }
    }
    uint64_t value;
    if (const int32_t result = convert_step(p, source, target, &value); result != kGoOn)
      return result;
    watch.saw(value);
  }
}

// ---- The loops with vector kernels ----
//
// Where the dispatch level has a kernel for the pair, the kernel takes the plain blocks and the
// pair's compiled per-character steps take everything else: after each stop of the kernel, at least
// one block's bytes, so that no block is offered to the kernel twice. The per-character steps are
// the loops' own (count_step, convert_step), so both reach the same end.

// count_loop with `kernel`.
template <class Source, class Target>
int64_t kernel_count_loop(const unsigned char *in, int64_t left, const KernelSet &kernels,
                          CountKernel kernel, Source source, Target target) {
  Scan scan = {in, left, target.terminator_width()};
  while (scan.left > 0) {
    scan.take(kernel(scan.in, scan.left, &scan.count), 0);
    for (const unsigned char *until = scan.in + kernels.block; scan.left > 0 && scan.in < until;) {
      uint64_t value;
      if (!count_step(scan, source, target, &value)) return 0;
      if (value == 0) return scan.count;
    }
  }
  return scan.count;
}

// convert_loop with `kernel`, for a source without a mark.
template <class Source, class Target>
int32_t kernel_convert_loop(Progress &p, const KernelSet &kernels, ConvertKernel kernel,
                            Source source, Target target) {
  for (;;) {
    // A marked target's kernel writes the native order once the mark is written.
    if (Target::run_ready(p.encoder_state)) {
      const KernelSpan span = kernel(p.in, p.left, p.out, p.room);
      p.take(span.taken, span.written);
    }
    const unsigned char *until = p.in + kernels.block;
    do {
      uint64_t value;
      if (const int32_t result = convert_step(p, source, target, &value); result != kGoOn)
        return result;
    } while (p.in < until);
  }
}

// ---- Dispatch ----

// The pairs with a compiled loop: one side UTF-8, the source not marked (a marked source is
// resolved to its explicit order first).
constexpr bool is_fast_pair(int64_t source, int64_t target) {
  return source != target && source != STR_ENCODING_UTF16 &&
         (source == STR_ENCODING_UTF8 || target == STR_ENCODING_UTF8);
}

using CountFn = int64_t (*)(const unsigned char *, int64_t);
using ConvertFn = int32_t (*)(Progress &);

// Each pair's compiled loop: with the level's kernel where it has one and the data fills a block,
// else the loops with runs and blocks of 16 bytes.
template <int64_t S, int64_t T>
int64_t count_fixed(const unsigned char *in, int64_t left) {
  if (const KernelSet *kernels = active_kernels()) {
    if (const CountKernel kernel = kernels->count[S][T];
        kernel != nullptr && left >= kernels->block)
      return kernel_count_loop(in, left, *kernels, kernel, FixedCodec<S>{}, FixedCodec<T>{});
  }
  return count_loop(in, left, FixedCodec<S>{}, FixedCodec<T>{});
}
template <int64_t S, int64_t T>
int32_t convert_fixed(Progress &progress) {
  // The loops work on a copy that stays in registers.
  Progress p = progress;
  int32_t result;
  const KernelSet *kernels = active_kernels();
  const ConvertKernel kernel = kernels != nullptr ? kernels->convert[S][T] : nullptr;
  if (kernel != nullptr && p.left >= kernels->block)
    result = kernel_convert_loop(p, *kernels, kernel, FixedCodec<S>{}, FixedCodec<T>{});
  else
    result = convert_loop(p, FixedCodec<S>{}, FixedCodec<T>{});
  end_streaming();
  progress = p;
  return result;
}

template <int64_t S, int64_t T>
constexpr CountFn pick_count() {
  if constexpr (is_fast_pair(S, T) && str_encode_map[T].variable_width)
    return &count_fixed<S, T>;
  else
    return nullptr;
}
template <int64_t S, int64_t T>
constexpr ConvertFn pick_convert() {
  if constexpr (is_fast_pair(S, T))
    return &convert_fixed<S, T>;
  else
    return nullptr;
}
template <size_t... I>
constexpr std::array<CountFn, sizeof...(I)> make_count_table(std::index_sequence<I...>) {
  return {{pick_count<I / kEncodingCount, I % kEncodingCount>()...}};
}
template <size_t... I>
constexpr std::array<ConvertFn, sizeof...(I)> make_convert_table(std::index_sequence<I...>) {
  return {{pick_convert<I / kEncodingCount, I % kEncodingCount>()...}};
}
constexpr auto kFastCount =
    make_count_table(std::make_index_sequence<kEncodingCount * kEncodingCount>{});
constexpr auto kFastConvert =
    make_convert_table(std::make_index_sequence<kEncodingCount * kEncodingCount>{});

int64_t requires_bytes(const void *data, int64_t length, int64_t source, int64_t target,
                       bool fast) {
  if (!is_implemented(source) || !is_implemented(target)) return 0;
  if (!KVARUTIL_CHECK(length >= 0) || !KVARUTIL_CHECK(data != nullptr || length == 0)) return 0;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  if (source == target) return length + 1;
  if (source == STR_ENCODING_UTF16) {
    int64_t skip = 0;
    source = length >= 2 ? marked_order(in, &skip) : kNativeUtf16;
    in += skip;
    if (source == target) return length + 1;
  }
  const Encoding &to = str_encode_map[target];
  if (to.variable_width) {
    if (const CountFn count = fast ? kFastCount[source * kEncodingCount + target] : nullptr)
      return count(in, length);
    return count_loop(in, length, TableCodec{&str_encode_map[source]}, TableCodec{&to});
  }
  const Encoding &from = str_encode_map[source];
  const int64_t units = from.variable_width ? from.length(in, length) : length;
  return (units + 1) * to.unit_width;
}

Conversion encode(const void *data, int64_t length, int64_t source, void *out, int64_t out_size,
                  int64_t target, bool fast) {
  constexpr Conversion kFailed = {0, 0, false};
  if (!is_implemented(source) || !is_implemented(target)) return kFailed;
  if (!KVARUTIL_CHECK(length >= 0 && out_size >= 0) ||
      !KVARUTIL_CHECK(data != nullptr || length == 0) ||
      !KVARUTIL_CHECK(out != nullptr || out_size == 0))
    return kFailed;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  unsigned char *to = static_cast<unsigned char *>(out);
  if (source == target) {
    const int64_t n = out_size < length ? out_size : length;
    if (n > 0) std::memcpy(to, in, static_cast<size_t>(n));
    return {1, n, false};
  }
  const int64_t width = str_encode_map[target].terminator_width;
  if (length == 0 || out_size == 0) {
    if (out_size < width) return {1, 0, false};
    std::memset(to, 0, static_cast<size_t>(width));
    return {1, width, false};
  }
  if (fast && source == STR_ENCODING_UTF16) {
    // What the marked decoder does on its first call, then the explicit order's loop.
    if (length < 2) return kFailed;
    int64_t skip;
    source = marked_order(in, &skip);
    in += skip;
  }
  Progress p = {in, length, to, out_size};
  const ConvertFn convert = fast ? kFastConvert[source * kEncodingCount + target] : nullptr;
  const int32_t result = convert != nullptr ? convert(p)
                                            : convert_loop(p, TableCodec{&str_encode_map[source]},
                                                           TableCodec{&str_encode_map[target]});
  // A conversion that succeeds has written the terminator where it stopped.
  return {result, p.out - to + width, p.left > 0};
}

}  // namespace

// ---- The UTF-8 walk ----

int64_t utf8_walk(const char *text, int64_t limit, int64_t *bytes) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  int64_t at = 0, chars = 0;
  Run16 run;
  while (at < limit && p[at] != 0) {
    // Plain blocks, where the limit says that their bytes may be read.
    if (limit != INT64_MAX && limit - at >= FixedCodec<STR_ENCODING_UTF8>::kBlockReach) {
      if (FixedCodec<STR_ENCODING_UTF8>::load_run(p + at, &run)) {
        do {
          at += 16;
          chars += 16;
        } while (limit - at >= FixedCodec<STR_ENCODING_UTF8>::kBlockReach &&
                 FixedCodec<STR_ENCODING_UTF8>::load_run(p + at, &run));
        continue;
      }
      const int64_t taken =
          FixedCodec<STR_ENCODING_UTF8>::take_blocks(p + at, limit - at, kCharWeights, &chars);
      if (taken != 0) {
        at += taken;
        continue;
      }
    }
    ++chars;
    const int64_t end = at + sequence_length(p[at]);
    for (++at; at < end && at < limit && p[at] != 0; ++at) {
    }
  }
  if (bytes != nullptr) *bytes = at;
  return chars;
}

}  // namespace kvarutil_str

// ---- The flat conversion functions ----

extern "C" int64_t str_encoding_requires_bytes(const void *data, int64_t length, int64_t source,
                                               int64_t target) {
  return kvarutil_str::requires_bytes(data, length, source, target, true);
}

extern "C" int64_t private_str_encoding_requires_bytes_per_char(const void *data, int64_t length,
                                                                int64_t source, int64_t target) {
  return kvarutil_str::requires_bytes(data, length, source, target, false);
}

kvarutil_str::Conversion kvarutil_str::convert(const void *data, int64_t length, int64_t source,
                                               void *out, int64_t out_size, int64_t target) {
  return encode(data, length, source, out, out_size, target, true);
}

extern "C" int32_t str_encode(const void *data, int64_t length, int64_t source, void *out,
                              int64_t out_size, int64_t target) {
  return kvarutil_str::encode(data, length, source, out, out_size, target, true).result;
}

extern "C" int32_t private_str_encode_per_char(const void *data, int64_t length, int64_t source,
                                               void *out, int64_t out_size, int64_t target) {
  return kvarutil_str::encode(data, length, source, out, out_size, target, false).result;
}
