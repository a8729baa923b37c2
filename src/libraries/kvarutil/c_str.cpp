#include "kvarutil/c_str.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "kvarutil/assert_internal.h"
#include "kvarutil/c_str_internal.h"
#include "kvarutil/c_str_reference_internal.h"

// ---- Tracked memory ----
//
// Every block carries an 8-byte header with the size of the whole system allocation in front of the
// address the caller gets. The totals are relaxed atomics: cheap, and exact under threads.

extern "C" const int32_t MMWORDSIZE = 8;

namespace {
std::atomic<uint64_t> g_alloc_bytes{0};
std::atomic<uint64_t> g_alloc_count{0};
}  // namespace

extern "C" void *memory_allocate(uint64_t size) {
  const uint64_t total = size + MMWORDSIZE;
  if (total < size) return nullptr;
  void *block = std::calloc(1, total);
  if (block == nullptr) return nullptr;
  g_alloc_bytes.fetch_add(total, std::memory_order_relaxed);
  g_alloc_count.fetch_add(1, std::memory_order_relaxed);
  std::memcpy(block, &total, sizeof total);
  return static_cast<char *>(block) + MMWORDSIZE;
}

extern "C" uint64_t memory_free(void *pointer) {
  if (pointer == nullptr) return 0;
  char *block = static_cast<char *>(pointer) - MMWORDSIZE;
  uint64_t total;
  std::memcpy(&total, block, sizeof total);
  std::free(block);
  g_alloc_bytes.fetch_sub(total, std::memory_order_relaxed);
  g_alloc_count.fetch_sub(1, std::memory_order_relaxed);
  return total;
}

extern "C" uint64_t memory_allocated(void) { return g_alloc_bytes.load(std::memory_order_relaxed); }

extern "C" uint64_t memory_allocated_count(void) { return g_alloc_count.load(std::memory_order_relaxed); }

// ---- Encodings ----
//
// Every conversion reaches an encoding through one row of str_encode_map: its widths, its decoder,
// encoder, code length and length. The per-character loops below read the operations from the row;
// the fast paths instantiate the same loops with the row's operations fixed at compile time, so both
// run the very same decoders and encoders and differ only in how the calls are made, in runs of ASCII
// handled 16 characters at a time, and in a size pass that weighs plain blocks of 16 bytes by the
// row's code lengths.

namespace kvarutil_str {
namespace {

constexpr int64_t kEncodingCount = 6;

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr int64_t kNativeUtf16 = kLittleEndian ? STR_ENCODING_UTF16LE : STR_ENCODING_UTF16BE;

// Encoder: writes `value` into `out` (`room` bytes); bytes written, 0 on failure.
using Encoder = int64_t (*)(uint64_t value, unsigned char *out, int64_t room, uint64_t *state);
// Decoder: reads one character from `in` (`left` bytes) into `value`; bytes consumed, 0 on failure.
using Decoder = int64_t (*)(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *state);
// Code length: the bytes that `value` takes in the encoding.
using CodeLength = int64_t (*)(uint64_t value);
// Length of a terminated text, reading at most `limit` bytes.
using Length = int64_t (*)(const unsigned char *text, int64_t limit);

struct Encoding {
  int64_t id;
  int64_t unit_width;
  int64_t max_char_width;
  int64_t terminator_width;
  bool variable_width;
  Encoder encode;
  Decoder decode;
  CodeLength code_length;  // null for the fixed-width encodings
  Length length;
};

void raise(int64_t code, const char *text, int64_t line) {
  private_str_set_error(code, text, line, kErrorFile);
}

bool is_implemented(int64_t encoding) { return encoding >= 0 && encoding < kEncodingCount; }

// Unit readers and writers in a given byte order.
inline uint32_t read16(const unsigned char *p, bool big) {
  return big ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
}
inline void write16(unsigned char *p, uint32_t unit, bool big) {
  p[big ? 0 : 1] = static_cast<unsigned char>(unit >> 8);
  p[big ? 1 : 0] = static_cast<unsigned char>(unit);
}

// ASCII: one byte per character. Bytes 0x80 and above arrive sign-extended, outside every
// encoder's range.
inline int64_t decode_ascii(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 1) return 0;
  *value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(in[0])));
  return 1;
}
inline int64_t encode_ascii(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (room < 1) return 0;
  out[0] = value < 0x80 ? static_cast<unsigned char>(value) : '?';
  return 1;
}

// UTF-8. A NUL among the following bytes of a sequence ends the sequence there, as every walk of
// UTF-8 text does: the partial sequence reads as '?' and the NUL is left for the next call. 5- and
// 6-byte sequences accumulate nothing and read as '?'.
template <int N>
inline int64_t decode_utf8_sequence(const unsigned char *in, uint64_t *value) {
  constexpr uint64_t kOffset[] = {0, 0, 0x3080, 0xE2080, 0x3C82080};
  uint64_t v = in[0];
  for (int i = 1; i < N; ++i) {
    if (in[i] == 0) {
      *value = '?';
      return i;
    }
    if constexpr (N <= 4) v = v * 64 + in[i];
  }
  if constexpr (N <= 4) {
    v -= kOffset[N];
    *value = (v >> 31) != 0 ? uint64_t{'?'} : v;
  } else {
    *value = '?';
  }
  return N;
}
inline int64_t decode_utf8_char(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 1) return 0;
  if (in[0] < 0xC0) {
    *value = in[0];
    return 1;
  }
  const int64_t n = sequence_length(in[0]);
  if (n > left) {
    for (int64_t i = 1; i < left; ++i) {
      if (in[i] == 0) {
        *value = '?';
        return i;
      }
    }
    return 0;
  }
  switch (n) {
    case 2: return decode_utf8_sequence<2>(in, value);
    case 3: return decode_utf8_sequence<3>(in, value);
    case 4: return decode_utf8_sequence<4>(in, value);
    case 5: return decode_utf8_sequence<5>(in, value);
    default: return decode_utf8_sequence<6>(in, value);
  }
}
constexpr int64_t utf8_code_length(uint64_t value) {
  return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : value < 0x200000 ? 4 : 1;
}
inline int64_t encode_utf8(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (value >= 0x200000) {
    if (room < 1) return 0;
    out[0] = '?';
    return 1;
  }
  const int64_t n = utf8_code_length(value);
  if (n > room) return 0;
  constexpr unsigned char kFirstByteMark[] = {0, 0x00, 0xC0, 0xE0, 0xF0};
  for (int64_t i = n - 1; i > 0; --i) {
    out[i] = static_cast<unsigned char>(0x80 | (value & 0x3F));
    value >>= 6;
  }
  out[0] = static_cast<unsigned char>(value | kFirstByteMark[n]);
  return n;
}

// UTF-16 without a mark, in either byte order.
template <bool Big>
inline int64_t decode_utf16(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 2) {
    if (Big) raise(0x80000002, "from buffer overflow in private_str_decode_utf16BE", __LINE__);
    else raise(0x80000002, "from buffer overflow", __LINE__);
    return 0;
  }
  const uint32_t unit = read16(in, Big);
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    raise(0x80000001, "unpaired low surrogate", __LINE__);
    return 0;
  }
  if (unit < 0xD800 || unit > 0xDBFF) {
    *value = unit;
    return 2;
  }
  if (left < 4) {
    raise(0x80000002, "from buffer overflow", __LINE__);
    return 0;
  }
  const uint32_t next = read16(in + 2, Big);
  if (next < 0xDC00 || next > 0xDFFF) {
    raise(0x80000001, "unpaired high surrogate", __LINE__);
    return 0;
  }
  *value = 0x10000 + (uint64_t{unit} - 0xD800) * 1024 + (next - 0xDC00);
  return 4;
}
constexpr int64_t utf16_code_length(uint64_t value) {
  if (value < 0x10000) return value >= 0xD800 && value <= 0xDFFF ? 0 : 2;
  return value < 0x110000 ? 4 : 2;
}
template <bool Big>
inline int64_t encode_utf16(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  const int64_t n = utf16_code_length(value);
  if (n == 0 || n > room) return 0;
  if (n == 4) {
    write16(out, static_cast<uint32_t>(0xD800 + (value - 0x10000) / 1024), Big);
    write16(out + 2, static_cast<uint32_t>(0xDC00 + value % 1024), Big);
  } else {
    write16(out, value < 0x10000 ? static_cast<uint32_t>(value) : uint32_t{'?'}, Big);
  }
  return n;
}

// UTF-16 with a byte-order mark. The decoder's state is 0 until the order is known, then the
// identifier of the order found, with kMarkSkipped added when a mark was read: the conversion does not
// count a mark against the byte length it was given. The encoder's state becomes 0xFEFF once it has
// written the mark.
constexpr uint64_t kMarkSkipped = 0x100;
constexpr bool kNativeBig = kNativeUtf16 == STR_ENCODING_UTF16BE;

// The order a marked text is in and the bytes its mark takes (at least 2 bytes must be readable).
inline int64_t marked_order(const unsigned char *in, int64_t *mark_bytes) {
  *mark_bytes = 2;
  if (in[0] == 0xFF && in[1] == 0xFE) return STR_ENCODING_UTF16LE;
  if (in[0] == 0xFE && in[1] == 0xFF) return STR_ENCODING_UTF16BE;
  *mark_bytes = 0;
  return kNativeUtf16;
}
inline int64_t decode_utf16_marked(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *state) {
  int64_t skip = 0;
  if (*state == 0) {
    if (left < 2) return 0;
    *state = static_cast<uint64_t>(marked_order(in, &skip)) + (skip != 0 ? kMarkSkipped : 0);
  }
  const int64_t n = (*state & ~kMarkSkipped) == STR_ENCODING_UTF16BE ? decode_utf16<true>(in + skip, left, value, state)
                                                         : decode_utf16<false>(in + skip, left, value, state);
  return n == 0 ? 0 : skip + n;
}
inline int64_t encode_utf16_marked(uint64_t value, unsigned char *out, int64_t room, uint64_t *state) {
  if (*state != 0) return encode_utf16<kNativeBig>(value, out, room, state);
  const int64_t n = utf16_code_length(value);
  if (n == 0 || 2 + n > room) return 0;
  write16(out, 0xFEFF, kNativeBig);
  *state = 0xFEFF;
  return 2 + encode_utf16<kNativeBig>(value, out + 2, room - 2, state);
}

// UTF-32 in native order.
inline int64_t decode_utf32(const unsigned char *in, int64_t left, uint64_t *value, uint64_t *) {
  if (left < 4) return 0;
  uint32_t unit;
  std::memcpy(&unit, in, 4);
  *value = unit;
  return 4;
}
inline int64_t encode_utf32(uint64_t value, unsigned char *out, int64_t room, uint64_t *) {
  if (room < 4) return 0;
  const uint32_t unit = static_cast<uint32_t>(value);
  std::memcpy(out, &unit, 4);
  return 4;
}

// Lengths of terminated texts, never reading past `limit` bytes.
int64_t ascii_length(const unsigned char *text, int64_t limit) {
  int64_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}
int64_t utf8_length(const unsigned char *text, int64_t limit) {
  int64_t bytes;
  utf8_walk(reinterpret_cast<const char *>(text), limit, &bytes);
  return bytes;
}
template <int Width>
int64_t zero_unit_offset(const unsigned char *text, int64_t limit) {
  int64_t n = 0;
  for (; n + Width <= limit; n += Width) {
    bool zero = true;
    for (int i = 0; i < Width; ++i) zero = zero && text[n + i] == 0;
    if (zero) break;
  }
  return n;
}
int64_t utf16_length(const unsigned char *text, int64_t limit) { return zero_unit_offset<2>(text, limit); }
int64_t utf16_marked_length(const unsigned char *text, int64_t limit) {
  int64_t skip = 0;
  if (limit >= 2) marked_order(text, &skip);
  return zero_unit_offset<2>(text + skip, limit);
}
int64_t utf32_length(const unsigned char *text, int64_t limit) { return zero_unit_offset<4>(text, limit) / 4; }

constexpr Encoding str_encode_map[kEncodingCount] = {
    {STR_ENCODING_ASCII, 1, 1, 1, false, encode_ascii, decode_ascii, nullptr, ascii_length},
    {STR_ENCODING_UTF8, 1, 6, 1, true, encode_utf8, decode_utf8_char, utf8_code_length, utf8_length},
    {STR_ENCODING_UTF16, 2, 4, 2, true, encode_utf16_marked, decode_utf16_marked, utf16_code_length, utf16_marked_length},
    {STR_ENCODING_UTF16BE, 2, 4, 2, true, encode_utf16<true>, decode_utf16<true>, utf16_code_length, utf16_length},
    {STR_ENCODING_UTF16LE, 2, 4, 2, true, encode_utf16<false>, decode_utf16<false>, utf16_code_length, utf16_length},
    {STR_ENCODING_UTF32, 4, 4, 4, false, encode_utf32, decode_utf32, nullptr, utf32_length},
};

// ---- The conversion loops ----
//
// Each loop takes its source and target as codecs. TableCodec calls the operations of a row through
// its pointers: the per-character path, kept callable as the reference for the fast paths. FixedCodec
// takes the same operations from the same row as constants, so the compiler calls them directly and
// inlines them (with constant bounds where no character can reach the real ones), and adds runs of
// 16 ASCII characters and the blocks of the size pass.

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
  return id == STR_ENCODING_ASCII || id == STR_ENCODING_UTF8 ? 1 : id == STR_ENCODING_UTF16 || id == STR_ENCODING_UTF16BE || id == STR_ENCODING_UTF16LE ? 2 : id == STR_ENCODING_UTF32 ? 4 : 0;
}
constexpr bool run_big_endian(int64_t id) { return id == STR_ENCODING_UTF16BE || (id == STR_ENCODING_UTF16 && kNativeBig); }

struct ClassWeights;  // below, with the blocks of the size pass

// 16 ASCII characters, one byte each.
struct Run16 {
#if defined(__SSE2__)
  __m128i bytes;
#else
  unsigned char bytes[16];
#endif
};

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
  static bool run_ready(uint64_t encoder_state) { return Id != STR_ENCODING_UTF16 || encoder_state != 0; }

  // Reads 16 characters at `in` (kRunBytes bytes) into `run` when every one is ASCII (1 to 0x7F);
  // false otherwise. A NUL, a non-ASCII character or the first unit of a pair is left to the decoder.
  __attribute__((always_inline)) static inline bool load_run(const unsigned char *in, Run16 *run);
  // The ASCII character (1 to 0x7F) at `in` (run_width bytes), or 0 for any other character.
  static uint32_t ascii_at(const unsigned char *in) {
    uint32_t c;
    if constexpr (run_width(Id) == 1) c = in[0];
    else if constexpr (run_width(Id) == 2) c = read16(in, run_big_endian(Id));
    else std::memcpy(&c, in, 4);
    return c < 0x80 ? c : 0;
  }
  // Writes the ASCII character `c` at `out` (run_width bytes).
  static void put_ascii(unsigned char *out, uint32_t c) {
    if constexpr (run_width(Id) == 1) out[0] = static_cast<unsigned char>(c);
    else if constexpr (run_width(Id) == 2) write16(out, c, run_big_endian(Id));
    else std::memcpy(out, &c, 4);
  }
  // Writes the 16 characters of `run` at `out` (kRunBytes bytes); with `Stream`, `out` is 16-byte
  // aligned and the stores go past the cache.
  template <bool Stream = false>
  __attribute__((always_inline)) static inline void store_run(unsigned char *out, const Run16 &run);

  // Bytes that must be readable for a block of the size pass; 0 for an encoding without blocks.
  static constexpr int64_t kBlockReach = Id == STR_ENCODING_UTF8 ? 32 : Id == STR_ENCODING_UTF16BE || Id == STR_ENCODING_UTF16LE || Id == STR_ENCODING_UTF32 ? 16 : 0;
  static constexpr bool kBlocks = kBlockReach != 0;
  // The decoder keeps no state and reads the same for every bound of at least the widest character.
  static constexpr bool kBounded = Id != STR_ENCODING_UTF16;
  // Takes the plain blocks at the start of `left` bytes at `in`, adding their characters' `weights`
  // to `total`: the bytes taken, up to a character boundary.
  __attribute__((always_inline)) static inline int64_t take_blocks(const unsigned char *in, int64_t left,
                                                                   const ClassWeights &weights, int64_t *total);
};

#if defined(__SSE2__)
static_assert(kLittleEndian, "SSE2 machines are little-endian");
inline __m128i load128(const unsigned char *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }
inline __m128i swap_bytes16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

template <int64_t Id>
inline bool FixedCodec<Id>::load_run(const unsigned char *in, Run16 *run) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (run_width(Id) == 1) {
    const __m128i v = load128(in);
    // No byte with the top bit set and no zero byte.
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))) != 0) return false;
    run->bytes = v;
  } else if constexpr (run_width(Id) == 2) {
    __m128i a = load128(in), b = load128(in + 16);
    if constexpr (run_big_endian(Id)) {
      a = swap_bytes16(a);
      b = swap_bytes16(b);
    }
    const __m128i high = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
    const __m128i nul = _mm_or_si128(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, zero)) != 0xFFFF || _mm_movemask_epi8(nul) != 0) return false;
    run->bytes = _mm_packus_epi16(a, b);
  } else {
    const __m128i a = load128(in), b = load128(in + 16), c = load128(in + 32), d = load128(in + 48);
    const __m128i all = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    const __m128i high = _mm_and_si128(all, _mm_set1_epi32(static_cast<int>(0xFFFFFF80)));
    const __m128i nul = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(a, zero), _mm_cmpeq_epi32(b, zero)),
                                     _mm_or_si128(_mm_cmpeq_epi32(c, zero), _mm_cmpeq_epi32(d, zero)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, zero)) != 0xFFFF || _mm_movemask_epi8(nul) != 0) return false;
    run->bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
  }
  return true;
}

template <bool Stream>
inline void store128(__m128i *dst, __m128i v) {
  if constexpr (Stream) _mm_stream_si128(dst, v);
  else _mm_storeu_si128(dst, v);
}

template <int64_t Id>
template <bool Stream>
inline void FixedCodec<Id>::store_run(unsigned char *out, const Run16 &run) {
  const __m128i zero = _mm_setzero_si128();
  __m128i *dst = reinterpret_cast<__m128i *>(out);
  if constexpr (run_width(Id) == 1) {
    store128<Stream>(dst, run.bytes);
  } else if constexpr (run_width(Id) == 2) {
    if constexpr (!run_big_endian(Id)) {
      store128<Stream>(dst, _mm_unpacklo_epi8(run.bytes, zero));
      store128<Stream>(dst + 1, _mm_unpackhi_epi8(run.bytes, zero));
    } else {
      store128<Stream>(dst, _mm_unpacklo_epi8(zero, run.bytes));
      store128<Stream>(dst + 1, _mm_unpackhi_epi8(zero, run.bytes));
    }
  } else {
    const __m128i lo = _mm_unpacklo_epi8(run.bytes, zero), hi = _mm_unpackhi_epi8(run.bytes, zero);
    store128<Stream>(dst, _mm_unpacklo_epi16(lo, zero));
    store128<Stream>(dst + 1, _mm_unpackhi_epi16(lo, zero));
    store128<Stream>(dst + 2, _mm_unpacklo_epi16(hi, zero));
    store128<Stream>(dst + 3, _mm_unpackhi_epi16(hi, zero));
  }
}
constexpr bool kCanStream = true;
// Orders the streaming stores before the stores that follow them.
inline void end_streaming() { _mm_sfence(); }
#else
template <int64_t Id>
inline bool FixedCodec<Id>::load_run(const unsigned char *in, Run16 *run) {
  for (int i = 0; i < 16; ++i) {
    const unsigned char *unit = in + i * run_width(Id);
    uint32_t value;
    if constexpr (run_width(Id) == 1) value = unit[0];
    else if constexpr (run_width(Id) == 2) value = read16(unit, run_big_endian(Id));
    else std::memcpy(&value, unit, 4);
    if (value == 0 || value >= 0x80) return false;
    run->bytes[i] = static_cast<unsigned char>(value);
  }
  return true;
}

template <int64_t Id>
template <bool Stream>
inline void FixedCodec<Id>::store_run(unsigned char *out, const Run16 &run) {
  for (int i = 0; i < 16; ++i) {
    unsigned char *unit = out + i * run_width(Id);
    if constexpr (run_width(Id) == 1) {
      unit[0] = run.bytes[i];
    } else if constexpr (run_width(Id) == 2) {
      write16(unit, run.bytes[i], run_big_endian(Id));
    } else {
      const uint32_t value = run.bytes[i];
      std::memcpy(unit, &value, 4);
    }
  }
}
constexpr bool kCanStream = false;
inline void end_streaming() {}
#endif

// ---- Blocks of the size computation ----
//
// The size pass of the common pairs takes 16 bytes of source at a time where the block is plain: no
// NUL, nothing the decoder stops at, and in UTF-8 every sequence followed by exactly its continuation
// bytes (0x80 to 0xBF). A plain block's characters are sorted into classes by value; every value of a
// class has one code length in the target, so each character weighs the table's code length of one
// member of its class, and the weights are summed 16 lanes at a time. The checks after the weights
// hold the class bounds to the table.

// The weight of a character of each class of value.
struct ClassWeights {
  int ascii;      // 1 to 0x7F
  int two;        // 0x80 to 0x7FF
  int three;      // 0x800 to 0xFFFF, surrogate values apart
  int surrogate;  // 0xD800 to 0xDFFF
  int four;       // 0x10000 to 0x10FFFF
  int wide;       // 0x110000 to 0x1FFFFF
  int huge;       // 0x200000 and above
};
constexpr ClassWeights kCharWeights = {1, 1, 1, 1, 1, 1, 1};
template <class Target>
constexpr ClassWeights code_length_weights(Target target) {
  return {static_cast<int>(target.code_length(0x41)),     static_cast<int>(target.code_length(0x80)),
          static_cast<int>(target.code_length(0x800)),    static_cast<int>(target.code_length(0xD800)),
          static_cast<int>(target.code_length(0x10000)),  static_cast<int>(target.code_length(0x110000)),
          static_cast<int>(target.code_length(0x200000))};
}

// One code length in each class, and a change at each bound, for the targets that take blocks.
template <class Length>
constexpr bool classes_fit(Length length) {
  constexpr uint64_t kBounds[][2] = {{1, 0x7F},          {0x80, 0x7FF},         {0x800, 0xD7FF},
                                     {0xE000, 0xFFFF},   {0xD800, 0xDFFF},      {0x10000, 0x10FFFF},
                                     {0x110000, 0x1FFFFF}, {0x200000, 0xFFFFFFFF}};
  for (const auto &b : kBounds)
    if (length(b[0]) != length(b[1]) || length(b[0]) != length((b[0] + b[1]) / 2)) return false;
  return length(0x800) == length(0xE000);
}
static_assert(classes_fit(utf8_code_length) && classes_fit(utf16_code_length), "block classes split a code length");
static_assert(utf8_code_length(0x7F) != utf8_code_length(0x80) && utf8_code_length(0x7FF) != utf8_code_length(0x800) &&
                  utf8_code_length(0xFFFF) != utf8_code_length(0x10000) &&
                  utf8_code_length(0x1FFFFF) != utf8_code_length(0x200000),
              "UTF-8 block classes miss a bound");

#if defined(__SSE2__)
inline uint32_t mask8(__m128i v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
inline __m128i bytes_in(__m128i v, int low, int high) {  // signed bytes low..high
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
}
inline __m128i lanes16_where(__m128i v, int mask, int value) {
  return _mm_cmpeq_epi16(_mm_and_si128(v, _mm_set1_epi16(static_cast<short>(mask))), _mm_set1_epi16(static_cast<short>(value)));
}
inline __m128i lanes32_below(__m128i v, uint32_t bound) {  // bound a power of two
  return _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(~(bound - 1)))), _mm_setzero_si128());
}
// The lanes of `mask` given `weight` in their low byte (lanes of 8, 16 or 32 bits).
inline __m128i weigh8(__m128i mask, int weight) { return _mm_and_si128(mask, _mm_set1_epi8(static_cast<char>(weight))); }
inline __m128i weigh16(__m128i mask, int weight) { return _mm_and_si128(mask, _mm_set1_epi16(static_cast<short>(weight))); }
inline __m128i weigh32(__m128i mask, int weight) { return _mm_and_si128(mask, _mm_set1_epi32(weight)); }
// The sum of the 16 bytes of `v`.
inline int64_t byte_sum(__m128i v) {
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
}
#endif

// A plain block of UTF-8 at `in` (32 bytes readable), whose first bytes that `carry` marks continue
// a sequence from before and were found plain: adds to `total` the weights of the sequences that
// start in its 16 bytes and sets `carry` to the bytes of the next block that continue them. False
// when the block is not plain. Leads 0xC0, 0xC1 and 0xF8 and above, and 0xE0 and 0xF0 with an
// overlong first continuation, are left to the decoder: they may read as '?', NUL or a surrogate value.
inline bool utf8_block(const unsigned char *in, const ClassWeights &w, int64_t *total, uint32_t *carry) {
#if defined(__SSE2__)
  const __m128i v = load128(in), next = load128(in + 1), far = load128(in + 16);
  // Bytes as signed values: 1..127 ASCII, -128..-65 continuation, -62..-33 two-byte lead (0xC2..0xDF),
  // -32..-17 three-byte lead, -16..-9 four-byte lead.
  const __m128i ascii = _mm_cmpgt_epi8(v, _mm_setzero_si128()), two = bytes_in(v, -62, -33);
  const __m128i three = bytes_in(v, -32, -17), four = bytes_in(v, -16, -9);
  const uint32_t cont = mask8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))) | mask8(_mm_cmplt_epi8(far, _mm_set1_epi8(-64))) << 16;
  const uint32_t two_m = mask8(two), three_m = mask8(three), four_m = mask8(four);
  if ((mask8(ascii) | (cont & 0xFFFF) | two_m | three_m | four_m) != 0xFFFF) return false;
  const uint32_t expected = *carry | two_m << 1 | three_m << 1 | three_m << 2 | four_m << 1 | four_m << 2 | four_m << 3;
  if ((cont & (0xFFFF | expected)) != expected) return false;
  // First continuation below 0xA0 after 0xE0, below 0x90 after 0xF0: overlong.
  const __m128i below_a0 = _mm_cmplt_epi8(next, _mm_set1_epi8(static_cast<char>(0xA0)));
  const __m128i below_90 = _mm_cmplt_epi8(next, _mm_set1_epi8(static_cast<char>(0x90)));
  const __m128i overlong =
      _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE0))), below_a0),
                   _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xF0))), below_90));
  if (mask8(overlong) != 0) return false;
  // 0xED then 0xA0 and above: a surrogate value. 0xF4 then 0x90 and above, or 0xF5..0xF7: 0x110000 and above.
  const __m128i surrogate = _mm_andnot_si128(below_a0, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xED))));
  const __m128i wide = _mm_or_si128(_mm_andnot_si128(below_90, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xF4)))),
                                    bytes_in(v, -11, -9));
  const __m128i weights =
      _mm_or_si128(_mm_or_si128(weigh8(ascii, w.ascii), weigh8(two, w.two)),
                   _mm_or_si128(_mm_or_si128(weigh8(_mm_andnot_si128(surrogate, three), w.three), weigh8(surrogate, w.surrogate)),
                                _mm_or_si128(weigh8(_mm_andnot_si128(wide, four), w.four), weigh8(wide, w.wide))));
  *total += byte_sum(weights);
  *carry = expected >> 16;
  return true;
#else
  (void)in;
  (void)w;
  (void)total;
  (void)carry;
  return false;
#endif
}

// A plain block of UTF-16 at `in` (16 bytes): no NUL, every surrogate paired. Adds the weights of its
// characters to `total`; returns their bytes (16, or 14 when the block ends in the first unit of a
// pair), 0 when not plain.
template <bool Big>
inline int64_t utf16_block(const unsigned char *in, const ClassWeights &w, int64_t *total) {
#if defined(__SSE2__)
  __m128i v = load128(in);
  if constexpr (Big) v = swap_bytes16(v);
  // Two mask bits per unit.
  if (mask8(_mm_cmpeq_epi16(v, _mm_setzero_si128())) != 0) return 0;
  const __m128i high = lanes16_where(v, 0xFC00, 0xD800);
  const uint32_t high_m = mask8(high);
  if (mask8(lanes16_where(v, 0xFC00, 0xDC00)) != ((high_m << 2) & 0xFFFF)) return 0;
  // A pair weighs at its first unit; a first unit in the last place waits for the next block.
  const bool cut = (high_m & 0x8000) != 0;
  const __m128i pair = cut ? _mm_and_si128(high, _mm_set_epi16(0, -1, -1, -1, -1, -1, -1, -1)) : high;
  const __m128i below_80 = lanes16_where(v, 0xFF80, 0), below_800 = lanes16_where(v, 0xF800, 0);
  const __m128i surrogate = lanes16_where(v, 0xF800, 0xD800);
  const __m128i weights =
      _mm_or_si128(_mm_or_si128(weigh16(below_80, w.ascii), weigh16(_mm_andnot_si128(below_80, below_800), w.two)),
                   _mm_or_si128(weigh16(_mm_andnot_si128(_mm_or_si128(below_800, surrogate), _mm_set1_epi8(-1)), w.three),
                                weigh16(pair, w.four)));
  *total += byte_sum(weights);
  return cut ? 14 : 16;
#else
  (void)in;
  (void)w;
  (void)total;
  return 0;
#endif
}

// A plain block of UTF-32 at `in` (16 bytes): no NUL. Adds the weights of its characters to
// `total`; returns 16, or 0 when not plain.
inline int64_t utf32_block(const unsigned char *in, const ClassWeights &w, int64_t *total) {
#if defined(__SSE2__)
  const __m128i v = load128(in);
  if (mask8(_mm_cmpeq_epi32(v, _mm_setzero_si128())) != 0) return 0;
  const __m128i below_80 = lanes32_below(v, 0x80), below_800 = lanes32_below(v, 0x800);
  const __m128i below_10000 = lanes32_below(v, 0x10000), below_200000 = lanes32_below(v, 0x200000);
  const __m128i below_110000 = _mm_and_si128(below_200000, _mm_cmplt_epi32(v, _mm_set1_epi32(0x110000)));
  const __m128i surrogate =
      _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFFF800))), _mm_set1_epi32(0xD800));
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i weights = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(weigh32(below_80, w.ascii), weigh32(_mm_andnot_si128(below_80, below_800), w.two)),
                   _mm_or_si128(weigh32(_mm_andnot_si128(_mm_or_si128(below_800, surrogate), below_10000), w.three),
                                weigh32(surrogate, w.surrogate))),
      _mm_or_si128(_mm_or_si128(weigh32(_mm_andnot_si128(below_10000, below_110000), w.four),
                                weigh32(_mm_andnot_si128(below_110000, below_200000), w.wide)),
                   weigh32(_mm_andnot_si128(below_200000, all), w.huge)));
  *total += byte_sum(weights);
  return 16;
#else
  (void)in;
  (void)w;
  (void)total;
  return 0;
#endif
}

template <int64_t Id>
inline int64_t FixedCodec<Id>::take_blocks(const unsigned char *in, int64_t left, const ClassWeights &weights,
                                           int64_t *total) {
  int64_t at = 0;
  if constexpr (Id == STR_ENCODING_UTF8) {
    // Blocks 16 bytes apart; a sequence that a block leaves unfinished is finished in the next.
    uint32_t carry = 0;
    while (left - at >= kBlockReach && utf8_block(in + at, weights, total, &carry)) at += 16;
    return at + __builtin_ctz(~carry);
  } else {
    while (left - at >= kBlockReach) {
      const int64_t taken = Id == STR_ENCODING_UTF32 ? utf32_block(in + at, weights, total)
                                         : utf16_block<Id == STR_ENCODING_UTF16BE>(in + at, weights, total);
      if (taken == 0) break;
      at += taken;
    }
    return at;
  }
}

// Bytes of a decoder's step that count against the byte length: a byte-order mark does not.
inline int64_t counted_bytes(int64_t consumed, uint64_t state_before, uint64_t state_after) {
  return state_before == 0 && (state_after & kMarkSkipped) != 0 ? consumed - 2 : consumed;
}

// When to look for a run: at the start, and once in each stretch of ASCII characters (at its second
// character) after other characters; a stretch whose first look fails is shorter than a run. After a
// run the next one is looked for straight away.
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

// Bytes that `left` bytes at `in` need in the target, terminator included; 0 when they do not decode.
template <class Source, class Target>
int64_t count_loop(const unsigned char *in, int64_t left, Source source, Target target) {
  int64_t count = target.terminator_width();
  uint64_t state = 0;
  RunWatch watch;
  while (left > 0) {
    if constexpr (Source::kBlocks) {
      constexpr ClassWeights kWeights = code_length_weights(Target{});
      Run16 run;
      int64_t weight = 0;
      // Runs of ASCII are quicker to take than blocks: leading ones first.
      while (left >= Source::kRunBytes && Source::load_run(in, &run)) {
        in += Source::kRunBytes;
        left -= Source::kRunBytes;
        count += 16 * kWeights.ascii;
      }
      const int64_t taken = Source::take_blocks(in, left, kWeights, &weight);
      in += taken;
      left -= taken;
      count += weight;
      if (left == 0) break;
    }
    if constexpr (Source::kRuns && Target::kRuns) {
      Run16 run;
      const int64_t per_run = 16 * target.code_length('A');
      if (watch.look) {
        while (left >= Source::kRunBytes && Source::load_run(in, &run)) {
          in += Source::kRunBytes;
          left -= Source::kRunBytes;
          count += per_run;
        }
        watch.failed();
      }
      // Single ASCII characters without the decoder.
      constexpr int64_t kWidth = run_width(Source::kId);
      const int64_t per_char = target.code_length('A');
      while (left >= kWidth && Source::ascii_at(in) != 0) {
        in += kWidth;
        left -= kWidth;
        count += per_char;
      }
      if (left == 0) break;
    }
    uint64_t value;
    const uint64_t before = state;
    const int64_t consumed = source.decode(in, left, &value, &state);
    if (consumed == 0) return 0;
    in += consumed;
    left -= counted_bytes(consumed, before, state);
    count += target.code_length(value);
    watch.saw(value);
    if (value == 0) break;
  }
  return count;
}

template <class Target>
int32_t write_terminator(unsigned char *out, int64_t room, Target target) {
  const int64_t width = target.terminator_width();
  if (room < width) {
    raise(0x80000002, "to buffer overflow", __LINE__);
    return 0;
  }
  std::memset(out, 0, static_cast<size_t>(width));
  return 1;
}

// Outputs of runs from this many bytes on are streamed (about the size of a large last-level cache),
// once a stretch of ASCII has given this many runs.
constexpr int64_t kStreamBytes = 24 << 20;
constexpr int64_t kStretchRuns = 64;

// Converts `left` bytes (left > 0) at `in` into `room` bytes (room > 0) at `out`.
template <class Source, class Target>
int32_t convert_loop(const unsigned char *in, int64_t left, unsigned char *out, int64_t room, Source source,
                     Target target) {
  uint64_t decoder_state = 0, encoder_state = 0;
  RunWatch watch;
  for (;;) {
    if constexpr (Source::kRuns && Target::kRuns) {
      // A run is taken only when the per-character path would neither run out of data nor of room
      // inside it, so both paths stop at the same place; so is a single ASCII character, without the
      // decoder and encoder.
      constexpr int64_t kIn = run_width(Source::kId), kOut = run_width(Target::kId);
      const auto take_single = [&] {
        if (left <= kIn || room <= kOut) return false;
        const uint32_t c = Source::ascii_at(in);
        if (c == 0) return false;
        Target::put_ascii(out, c);
        in += kIn;
        left -= kIn;
        out += kOut;
        room -= kOut;
        return true;
      };
      // Up to `most` runs; true when all of them were taken.
      const auto take_runs = [&](auto stream, int64_t most) {
        Run16 run;
        for (; most > 0; --most) {
          if (left <= Source::kRunBytes || room <= Target::kRunBytes || !Source::load_run(in, &run)) return false;
          Target::template store_run<decltype(stream)::value>(out, run);
          in += Source::kRunBytes;
          left -= Source::kRunBytes;
          out += Target::kRunBytes;
          room -= Target::kRunBytes;
        }
        return true;
      };
      if (watch.look && Target::run_ready(encoder_state)) {
        // A long stretch of ASCII whose output cannot stay in the cache beside its input is written
        // past the cache, from a 16-byte boundary on: streaming stores do not first read the lines
        // they overwrite. Short stretches among other characters are not streamed: their lines are
        // shared with the stores of the encoder.
        if (take_runs(std::false_type{}, kStretchRuns) && kCanStream && Target::kRunBytes > Source::kRunBytes &&
            left / Source::kRunBytes * Target::kRunBytes >= kStreamBytes) {
          for (int i = 0; i < 16 && reinterpret_cast<uintptr_t>(out) % 16 != 0 && take_single(); ++i) {
          }
          if (reinterpret_cast<uintptr_t>(out) % 16 == 0) take_runs(std::true_type{}, INT64_MAX);
        }
        take_runs(std::false_type{}, INT64_MAX);
        watch.failed();
      }
      if (Target::run_ready(encoder_state)) {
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
      if (Target::run_ready(encoder_state)) {
        while (left > kIn && room > kOut) {
          uint64_t value;
          const int64_t consumed = source.decode(in, kIn, &value, &decoder_state);
          if (consumed == 0) return 0;
          if (value == 0) return write_terminator(out, room, target);
          const int64_t written = target.encode(value, out, kOut, &encoder_state);
          if (written == 0) return 0;
          in += consumed;
          left -= consumed;
          out += written;
          room -= written;
          watch.saw(value);
          if (watch.look) break;
        }
      }
    }
    uint64_t value;
    const uint64_t before = decoder_state;
    const int64_t consumed = source.decode(in, left, &value, &decoder_state);
    if (consumed == 0) return 0;
    if (value == 0) return write_terminator(out, room, target);
    const int64_t written = target.encode(value, out, room, &encoder_state);
    if (written == 0) return 0;
    watch.saw(value);
    in += consumed;
    left -= counted_bytes(consumed, before, decoder_state);
    out += written;
    room -= written;
    if (left == 0) return write_terminator(out, room, target);
    if (room == 0) {
      raise(0x80000002, "to buffer overflow", __LINE__);
      return 0;
    }
  }
}

// The pairs with a compiled loop: one side UTF-8, the source not marked (a marked source is
// resolved to its explicit order first).
constexpr bool is_fast_pair(int64_t source, int64_t target) {
  return source != target && source != STR_ENCODING_UTF16 && (source == STR_ENCODING_UTF8 || target == STR_ENCODING_UTF8);
}

using CountFn = int64_t (*)(const unsigned char *, int64_t);
using ConvertFn = int32_t (*)(const unsigned char *, int64_t, unsigned char *, int64_t);

template <int64_t S, int64_t T>
int64_t count_fixed(const unsigned char *in, int64_t left) {
  return count_loop(in, left, FixedCodec<S>{}, FixedCodec<T>{});
}
template <int64_t S, int64_t T>
int32_t convert_fixed(const unsigned char *in, int64_t left, unsigned char *out, int64_t room) {
  const int32_t result = convert_loop(in, left, out, room, FixedCodec<S>{}, FixedCodec<T>{});
  end_streaming();
  return result;
}

template <int64_t S, int64_t T>
constexpr CountFn pick_count() {
  if constexpr (is_fast_pair(S, T) && str_encode_map[T].variable_width) return &count_fixed<S, T>;
  else return nullptr;
}
template <int64_t S, int64_t T>
constexpr ConvertFn pick_convert() {
  if constexpr (is_fast_pair(S, T)) return &convert_fixed<S, T>;
  else return nullptr;
}
template <size_t... I>
constexpr std::array<CountFn, sizeof...(I)> make_count_table(std::index_sequence<I...>) {
  return {{pick_count<I / kEncodingCount, I % kEncodingCount>()...}};
}
template <size_t... I>
constexpr std::array<ConvertFn, sizeof...(I)> make_convert_table(std::index_sequence<I...>) {
  return {{pick_convert<I / kEncodingCount, I % kEncodingCount>()...}};
}
constexpr auto kFastCount = make_count_table(std::make_index_sequence<kEncodingCount * kEncodingCount>{});
constexpr auto kFastConvert = make_convert_table(std::make_index_sequence<kEncodingCount * kEncodingCount>{});

int64_t requires_bytes(const void *data, int64_t length, int64_t source, int64_t target, bool fast) {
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
    if (const CountFn count = fast ? kFastCount[source * kEncodingCount + target] : nullptr) return count(in, length);
    return count_loop(in, length, TableCodec{&str_encode_map[source]}, TableCodec{&to});
  }
  const Encoding &from = str_encode_map[source];
  const int64_t units = from.variable_width ? from.length(in, length) : length;
  return (units + 1) * to.unit_width;
}

int32_t encode(const void *data, int64_t length, int64_t source, void *out, int64_t out_size, int64_t target,
               bool fast) {
  if (!is_implemented(source) || !is_implemented(target)) return 0;
  if (!KVARUTIL_CHECK(length >= 0 && out_size >= 0) || !KVARUTIL_CHECK(data != nullptr || length == 0) ||
      !KVARUTIL_CHECK(out != nullptr || out_size == 0))
    return 0;
  const unsigned char *in = static_cast<const unsigned char *>(data);
  unsigned char *to = static_cast<unsigned char *>(out);
  if (source == target) {
    const int64_t n = out_size < length ? out_size : length;
    if (n > 0) std::memcpy(to, in, static_cast<size_t>(n));
    return 1;
  }
  if (length == 0 || out_size == 0) {
    const int64_t width = str_encode_map[target].terminator_width;
    if (out_size >= width) std::memset(to, 0, static_cast<size_t>(width));
    return 1;
  }
  if (fast && source == STR_ENCODING_UTF16) {
    // What the marked decoder does on its first call, then the explicit order's loop.
    if (length < 2) return 0;
    int64_t skip;
    source = marked_order(in, &skip);
    in += skip;
  }
  if (const ConvertFn convert = fast ? kFastConvert[source * kEncodingCount + target] : nullptr)
    return convert(in, length, to, out_size);
  return convert_loop(in, length, to, out_size, TableCodec{&str_encode_map[source]},
                      TableCodec{&str_encode_map[target]});
}

// The last string error.
int64_t g_error_code = 0;
const char *g_error_text = nullptr;
int64_t g_error_line = 0;
const char *g_error_file = nullptr;

}  // namespace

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
        } while (limit - at >= FixedCodec<STR_ENCODING_UTF8>::kBlockReach && FixedCodec<STR_ENCODING_UTF8>::load_run(p + at, &run));
        continue;
      }
      const int64_t taken = FixedCodec<STR_ENCODING_UTF8>::take_blocks(p + at, limit - at, kCharWeights, &chars);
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

int64_t decode_utf8(const unsigned char *in, int64_t left, uint64_t *value) {
  return decode_utf8_char(in, left, value, nullptr);
}

}  // namespace kvarutil_str

using kvarutil_str::Record;
using kvarutil_str::record;

// ---- Conversion and the last string error ----

extern "C" int32_t str_is_encoding_implemented(int64_t encoding) { return kvarutil_str::is_implemented(encoding); }

extern "C" int64_t str_encoding_requires_bytes(const void *data, int64_t length, int64_t source, int64_t target) {
  return kvarutil_str::requires_bytes(data, length, source, target, true);
}

extern "C" int64_t private_str_encoding_requires_bytes_per_char(const void *data, int64_t length, int64_t source,
                                                                int64_t target) {
  return kvarutil_str::requires_bytes(data, length, source, target, false);
}

extern "C" int32_t str_encode(const void *data, int64_t length, int64_t source, void *out, int64_t out_size,
                              int64_t target) {
  return kvarutil_str::encode(data, length, source, out, out_size, target, true);
}

extern "C" int32_t private_str_encode_per_char(const void *data, int64_t length, int64_t source, void *out,
                                               int64_t out_size, int64_t target) {
  return kvarutil_str::encode(data, length, source, out, out_size, target, false);
}

extern "C" void private_str_set_error(int64_t code, const char *text, int64_t line, const char *file) {
  kvarutil_str::g_error_code = code;
  kvarutil_str::g_error_text = text;
  kvarutil_str::g_error_line = line;
  kvarutil_str::g_error_file = file;
}

extern "C" int64_t str_error_code(void) { return kvarutil_str::g_error_code; }
extern "C" const char *str_error_text(void) { return kvarutil_str::g_error_text; }
extern "C" const char *str_error_file(void) { return kvarutil_str::g_error_file; }
extern "C" int64_t str_error_line(void) { return kvarutil_str::g_error_line; }

extern "C" int64_t private_str_utf16_native_byte_order_encoding(void) { return kvarutil_str::kNativeUtf16; }

// ---- Records ----

namespace {

bool overlaps(const void *data, int64_t length, const Record *r) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data), buffer = reinterpret_cast<uintptr_t>(r->buffer);
  return r->buffer != nullptr && begin < buffer + static_cast<uintptr_t>(r->capacity) &&
         buffer < begin + static_cast<uintptr_t>(length);
}

void release_buffer(Record *r) {
  memory_free(r->buffer);
  r->buffer = nullptr;
  r->capacity = 0;
}

}  // namespace

extern "C" void private_str_set(void *s, const void *data, int64_t length, int64_t encoding) {
  if (s == nullptr || !kvarutil_str::is_implemented(encoding)) return;
  if (!KVARUTIL_CHECK(length >= 0) || !KVARUTIL_CHECK(data != nullptr || length == 0)) return;
  Record *r = record(s);
  const int64_t needed = str_encoding_requires_bytes(data, length, encoding, STR_ENCODING_UTF8);
  if (needed == 0) {
    release_buffer(r);
    return;
  }
  // Data inside the record's own buffer is converted into a new buffer before the old one goes.
  char *old = nullptr;
  if (needed > r->capacity || overlaps(data, length, r)) {
    const int64_t size = needed > r->capacity ? needed : r->capacity;
    char *buffer = static_cast<char *>(memory_allocate(static_cast<uint64_t>(size)));
    if (buffer == nullptr) {
      release_buffer(r);
      return;
    }
    old = r->buffer;
    r->buffer = buffer;
    r->capacity = size;
  }
  if (encoding == STR_ENCODING_UTF8) {
    if (length > 0) std::memcpy(r->buffer, data, static_cast<size_t>(length));
    r->buffer[length] = 0;
  } else {
    str_encode(data, length, encoding, r->buffer, r->capacity, STR_ENCODING_UTF8);
  }
  memory_free(old);
}

extern "C" void *str_init(void) { return memory_allocate(sizeof(Record)); }

extern "C" void *str_from(const void *data, int64_t length, int64_t encoding) {
  void *s = str_init();
  private_str_set(s, data, length, encoding);
  return s;
}

extern "C" void *str_from_cstr(const char *text) {
  return text == nullptr ? str_init() : str_from(text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_ASCII);
}

extern "C" void *str_from_utf8(const char *text) {
  return text == nullptr ? str_init() : str_from(text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_UTF8);
}

extern "C" void *str_dup(void *s) {
  if (s == nullptr) return nullptr;
  const Record *r = record(s);
  return r->buffer == nullptr ? str_from("", 0, STR_ENCODING_UTF8) : str_from(r->buffer, r->capacity, STR_ENCODING_UTF8);
}

extern "C" int32_t str_set(void *s, const void *data, int64_t length, int64_t encoding) {
  private_str_set(s, data, length, encoding);
  return 1;
}

extern "C" int32_t str_utf8_set(void *s, const char *text) {
  if (text == nullptr) {
    str_clear(s);
    return 1;
  }
  private_str_set(s, text, static_cast<int64_t>(std::strlen(text)), STR_ENCODING_UTF8);
  return 1;
}

extern "C" int32_t str_ascii_set(void *s, const char *text, int32_t count) {
  if (text == nullptr) {
    str_clear(s);
    return 1;
  }
  const int64_t length = count < 0 ? static_cast<int64_t>(std::strlen(text)) : count;
  private_str_set(s, text, length, STR_ENCODING_ASCII);
  return 1;
}

extern "C" int64_t str_cpy(void *src, void *dst) {
  if (src == nullptr || dst == nullptr || record(src)->buffer == nullptr) {
    str_clear(dst);
    return 0;
  }
  const Record *from = record(src);
  Record *to = record(dst);
  if (to->capacity <= from->capacity) {
    const int64_t size = from->capacity + 1;
    char *buffer = static_cast<char *>(memory_allocate(static_cast<uint64_t>(size)));
    if (buffer == nullptr) return 0;
    if (to->buffer != nullptr) std::memcpy(buffer, to->buffer, static_cast<size_t>(to->capacity));
    std::memcpy(buffer, from->buffer, static_cast<size_t>(from->capacity));
    memory_free(to->buffer);
    to->buffer = buffer;
    to->capacity = size;
  } else {
    std::memcpy(to->buffer, from->buffer, static_cast<size_t>(from->capacity));
  }
  int64_t bytes;
  kvarutil_str::utf8_walk(to->buffer, to->capacity, &bytes);
  return bytes;
}

extern "C" int32_t str_clear(void *s) {
  if (s != nullptr) release_buffer(record(s));
  return 1;
}

extern "C" void str_uninit(void *s) {
  if (s == nullptr) return;
  memory_free(record(s)->buffer);
  memory_free(s);
}

extern "C" int32_t str_null(void *s) { return !kvarutil_str::has_text(s); }

extern "C" int32_t str_empty(void *s) { return !kvarutil_str::has_text(s) || record(s)->buffer[0] == 0; }

// ---- Lengths of raw UTF-16 and UTF-32 texts: the length operations of the table, unbounded ----

namespace {
int64_t table_length(const void *text, int64_t encoding) {
  return text == nullptr ? 0 : kvarutil_str::str_encode_map[encoding].length(static_cast<const unsigned char *>(text), INT64_MAX);
}
}  // namespace

extern "C" int64_t str_utf16_len(const void *text) { return table_length(text, STR_ENCODING_UTF16); }
extern "C" int64_t str_utf16be_len(const void *text) { return table_length(text, STR_ENCODING_UTF16BE); }
extern "C" int64_t str_utf16le_len(const void *text) { return table_length(text, STR_ENCODING_UTF16LE); }
extern "C" int64_t str_utf32_len(const uint32_t *text) { return table_length(text, STR_ENCODING_UTF32); }
