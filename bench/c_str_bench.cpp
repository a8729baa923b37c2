// SPDX-License-Identifier: MIT
// Throughput of storing text into a string record and exporting it, beside ICU, glibc iconv and a
// memcpy of the larger of the input and the output, all on the same input in one run, at every
// dispatch level of the string core that this processor runs (the lower ones forced through the
// internal hook). Inputs of 1 and 16 MiB of UTF-8: pure ASCII words; mixed words (about 60% ASCII,
// 25% two-byte, 10% three-byte, 5% four-byte characters); Chinese and Japanese text (three-byte
// characters with a little ASCII); random code points (every scalar value equally likely, so
// mostly four-byte). Every store and export includes its size computation; buffers are held
// across iterations except in the str_alloc and str_from rows. Rates are MB/s of input bytes, so a
// ratio of rates is the inverse ratio of times. After the runs the program names the processor and
// gives one table per level: each kvarutil figure with its ratios (medians of the repetitions) and
// the goal that applies to it.
#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"
#include "kvarutil/internal/c_str_kernels_internal.h"

#include "bench_ratio.h"

#if KVBENCH_HAVE_ICU
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#endif

namespace {

enum class Kind { kAscii, kMixed, kCjk, kRandom };
const char *kind_name(Kind kind) {
  return kind == Kind::kAscii   ? "ascii"
         : kind == Kind::kMixed ? "mixed"
         : kind == Kind::kCjk   ? "cjk"
                                : "random";
}

uint64_t next_random(uint64_t *seed) {
  *seed ^= *seed << 13;
  *seed ^= *seed >> 7;
  *seed ^= *seed << 17;
  return *seed;
}

void append_utf8(std::string *s, uint32_t cp) {
  if (cp < 0x80) {
    *s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *s += static_cast<char>(0xC0 | cp >> 6);
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *s += static_cast<char>(0xE0 | cp >> 12);
    *s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *s += static_cast<char>(0xF0 | cp >> 18);
    *s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// At most `bytes` bytes of UTF-8 text of `kind`.
std::string make_text(Kind kind, size_t bytes) {
  uint64_t seed = 0x9E3779B97F4A7C15u;
  std::string text;
  text.reserve(bytes);
  if (kind == Kind::kRandom) {
    for (;;) {
      uint32_t cp;
      do cp = static_cast<uint32_t>(1 + next_random(&seed) % 0x10FFFF);
      while (cp >= 0xD800 && cp <= 0xDFFF);
      std::string one;
      append_utf8(&one, cp);
      if (text.size() + one.size() > bytes) break;
      text += one;
    }
    return text;
  }
  if (kind == Kind::kCjk) {
    // Runs of two to seven ideographs and kana, each ending in a full stop or comma of three bytes,
    // with a number or a Latin name in ASCII every twentieth run or so.
    for (;;) {
      std::string run;
      for (uint64_t n = 2 + next_random(&seed) % 6; n > 0; --n) {
        const uint64_t pick = next_random(&seed) % 10;
        append_utf8(&run, pick < 6   ? 0x4E00 + static_cast<uint32_t>(next_random(&seed) % 0x5200)
                          : pick < 9 ? 0x3041 + static_cast<uint32_t>(next_random(&seed) % 0x56)
                                     : 0x30A1 + static_cast<uint32_t>(next_random(&seed) % 0x5A));
      }
      append_utf8(&run, next_random(&seed) % 3 == 0 ? 0x3002 : 0x3001);
      if (next_random(&seed) % 20 == 0) run += " 2027 Kvar ";
      if (text.size() + run.size() > bytes) break;
      text += run;
    }
    return text;
  }
  const std::vector<std::string> ascii = {"a", "b", "c", "d", "e", "f", "g", "h",
                                          "k", "m", "n", "o", "r", "s", "t"};
  const std::vector<std::string> two = {"\xC3\xA9", "\xC3\xBC", "\xC3\x9F",
                                        "\xCE\xB1", "\xD0\xB6", "\xD7\x90"};
  const std::vector<std::string> three = {"\xE4\xB8\x96", "\xE7\x95\x8C", "\xE3\x81\x82",
                                          "\xE2\x82\xAC"};
  const std::vector<std::string> four = {"\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E",
                                         "\xF0\xA0\x80\x80"};
  for (;;) {
    const uint64_t pick = next_random(&seed) % 100;
    const std::vector<std::string> &script = kind == Kind::kAscii || pick < 60 ? ascii
                                             : pick < 85                       ? two
                                             : pick < 95                       ? three
                                                                               : four;
    std::string word;
    for (uint64_t n = 3 + next_random(&seed) % 6; n > 0; --n)
      word += script[next_random(&seed) % script.size()];
    if (text.size() + word.size() + 1 > bytes) break;
    text += word;
    text += ' ';
  }
  return text;
}

// `text` converted with iconv, for the inputs of the other directions.
std::string iconv_convert(const std::string &text, const char *from, const char *to) {
  iconv_t cd = iconv_open(to, from);
  std::string out(text.size() * 4 + 16, '\0');
  char *in = const_cast<char *>(text.data()), *o = &out[0];
  size_t in_left = text.size(), out_left = out.size();
  iconv(cd, &in, &in_left, &o, &out_left);
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

struct Texts {
  std::string utf8, utf16le, utf16_marked, utf32;
  Texts(Kind kind, size_t bytes) : utf8(make_text(kind, bytes)) {
    utf16le = iconv_convert(utf8, "UTF-8", "UTF-16LE");
    utf16_marked = "\xFF\xFE" + utf16le;
    utf32 = iconv_convert(utf8, "UTF-8", "UTF-32LE");
  }
};

// The texts of one kind and size; the benchmarks run grouped by both, so only one set is kept.
const Texts &texts(Kind kind, size_t bytes) {
  static std::unique_ptr<Texts> held;
  static Kind held_kind;
  static size_t held_bytes = 0;
  if (!held || held_kind != kind || held_bytes != bytes) {
    held.reset();
    held.reset(new Texts(kind, bytes));
    held_kind = kind;
    held_bytes = bytes;
  }
  return *held;
}

const std::string &text_in(const Texts &t, int64_t encoding) {
  return encoding == STR_ENCODING_UTF8      ? t.utf8
         : encoding == STR_ENCODING_UTF16   ? t.utf16_marked
         : encoding == STR_ENCODING_UTF16LE ? t.utf16le
                                            : t.utf32;
}

// Bytes counted against the length of marked input exclude the mark.
int64_t source_length(const std::string &s, int64_t encoding) {
  return static_cast<int64_t>(s.size()) - (encoding == STR_ENCODING_UTF16 ? 2 : 0);
}

// One benchmark's input: a kind and size of text and a direction, and for kvarutil's own figures
// the dispatch level to run at.
struct Job {
  Kind kind;
  size_t bytes;
  int64_t from, to;
  const char *level;
  const std::string &source() const { return text_in(texts(kind, bytes), from); }
  const std::string &target() const { return text_in(texts(kind, bytes), to); }
};

// Puts the job's dispatch level in use for a kvarutil figure.
void use_level(benchmark::State &state, const Job &job) {
  if (private_str_force_dispatch_level(job.level) == 0)
    state.SkipWithError("the dispatch level is not available");
}

void finish(benchmark::State &state, const Job &job) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(job.source().size()));
}

// ---- kvarutil ----

void store_set(benchmark::State &state, Job job) {
  use_level(state, job);
  const std::string &in = job.source();
  void *s = str_init();
  for (auto _ : state) {
    str_set(s, in.data(), source_length(in, job.from), job.from);
    benchmark::DoNotOptimize(s);
  }
  str_uninit(s);
  finish(state, job);
}

void store_from(benchmark::State &state, Job job) {
  use_level(state, job);
  const std::string &in = job.source();
  for (auto _ : state) {
    void *s = str_from(in.data(), source_length(in, job.from), job.from);
    benchmark::DoNotOptimize(s);
    str_uninit(s);
  }
  finish(state, job);
}

void export_get(benchmark::State &state, Job job) {
  use_level(state, job);
  const std::string &in = job.source();
  void *s = str_from(in.data(), static_cast<int64_t>(in.size()), STR_ENCODING_UTF8);
  std::vector<char> out(in.size() * 4 + 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(str_get(s, out.data(), static_cast<int64_t>(out.size()), job.to));
  str_uninit(s);
  finish(state, job);
}

void export_alloc(benchmark::State &state, Job job) {
  use_level(state, job);
  const std::string &in = job.source();
  void *s = str_from(in.data(), static_cast<int64_t>(in.size()), STR_ENCODING_UTF8);
  for (auto _ : state) {
    void *out = str_alloc(s, job.to);
    benchmark::DoNotOptimize(out);
    memory_free(out);
  }
  str_uninit(s);
  finish(state, job);
}

// ---- Baselines ----

const char *iconv_name(int64_t encoding) {
  return encoding == STR_ENCODING_UTF8      ? "UTF-8"
         : encoding == STR_ENCODING_UTF16   ? "UTF-16"
         : encoding == STR_ENCODING_UTF16LE ? "UTF-16LE"
                                            : "UTF-32LE";
}

void with_iconv(benchmark::State &state, Job job) {
  const std::string &in = job.source();
  std::vector<char> out(in.size() * 4 + 16);
  iconv_t cd = iconv_open(iconv_name(job.to), iconv_name(job.from));
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *i = const_cast<char *>(in.data()), *o = out.data();
    size_t in_left = in.size(), out_left = out.size();
    benchmark::DoNotOptimize(iconv(cd, &i, &in_left, &o, &out_left));
  }
  iconv_close(cd);
  finish(state, job);
}

#if KVBENCH_HAVE_ICU
// UTF-8 to UTF-16 and back with ICU's string calls (their size pass included: ICU measures while it
// converts).
void icu_strings(benchmark::State &state, Job job) {
  const std::string &in = job.source();
  if (job.from == STR_ENCODING_UTF8) {
    std::vector<UChar> out(in.size() + 16);
    for (auto _ : state) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = 0;
      u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(),
                    static_cast<int32_t>(in.size()), &status);
      benchmark::DoNotOptimize(length);
    }
  } else {
    const size_t skip = job.from == STR_ENCODING_UTF16 ? 2 : 0;
    std::vector<char> out(in.size() * 2 + 16);
    for (auto _ : state) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t length = 0;
      u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length,
                  reinterpret_cast<const UChar *>(in.data() + skip),
                  static_cast<int32_t>((in.size() - skip) / 2), &status);
      benchmark::DoNotOptimize(length);
    }
  }
  finish(state, job);
}

// Any direction through ICU's converters.
void icu_convert(benchmark::State &state, Job job) {
  const std::string &in = job.source();
  std::vector<char> out(in.size() * 4 + 16);
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    benchmark::DoNotOptimize(ucnv_convert(iconv_name(job.to), iconv_name(job.from), out.data(),
                                          static_cast<int32_t>(out.size()), in.data(),
                                          static_cast<int32_t>(in.size()), &status));
  }
  finish(state, job);
}
#endif

// A copy of as many bytes as the larger of the conversion's input and output holds.
void with_memcpy(benchmark::State &state, Job job) {
  const std::string &larger =
      job.target().size() > job.source().size() ? job.target() : job.source();
  std::vector<char> out(larger.size());
  for (auto _ : state) {
    std::memcpy(out.data(), larger.data(), larger.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, job);
}

// ---- The table ----

// The dispatch levels this processor runs, from the portable path up.
std::vector<std::string> available_levels() {
  std::vector<std::string> out;
  const std::string chosen = private_str_dispatch_level();
  for (const char *level : {"portable", "sse41", "avx2", "avx512"}) {
    if (private_str_force_dispatch_level(level) != 0) out.push_back(level);
  }
  private_str_force_dispatch_level(chosen.c_str());
  return out;
}

struct Row {
  std::string label;  // text, size and direction
  std::string call;   // the kvarutil call
  std::string level;
  std::string own, portable, icu, icu_call, iconv, copy;
  Kind kind;
  int64_t from, to;
};
std::vector<Row> g_rows;

std::string register_one(const std::string &name, void (*fn)(benchmark::State &, Job),
                         const Job &job) {
  benchmark::RegisterBenchmark(name.c_str(), fn, job)->Unit(benchmark::kMillisecond);
  return name;
}

void register_all(const std::vector<std::string> &levels) {
  struct Direction {
    const char *label;
    int64_t from, to;
    bool icu_strings;  // ICU's string calls serve it; otherwise its converters
  } directions[] = {
      {"UTF-8 -> UTF-16LE", STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, true},
      {"UTF-8 -> UTF-16", STR_ENCODING_UTF8, STR_ENCODING_UTF16, true},
      {"UTF-8 -> UTF-32", STR_ENCODING_UTF8, STR_ENCODING_UTF32, false},
      {"UTF-16LE -> UTF-8", STR_ENCODING_UTF16LE, STR_ENCODING_UTF8, true},
      {"UTF-16 -> UTF-8", STR_ENCODING_UTF16, STR_ENCODING_UTF8, true},
      {"UTF-32 -> UTF-8", STR_ENCODING_UTF32, STR_ENCODING_UTF8, false},
  };
  for (Kind kind : {Kind::kMixed, Kind::kCjk, Kind::kRandom, Kind::kAscii}) {
    for (size_t mib : {1, 16}) {
      for (const Direction &d : directions) {
        const Job job = {kind, mib << 20, d.from, d.to, nullptr};
        const bool store = d.to == STR_ENCODING_UTF8;
        const std::string base =
            std::string(kind_name(kind)) + " " + std::to_string(mib) + " MiB " + d.label + " ";
        Row row;
        row.label = base.substr(0, base.size() - 1);
        row.kind = kind;
        row.from = d.from;
        row.to = d.to;
#if KVBENCH_HAVE_ICU
        row.icu_call = d.icu_strings ? (store ? "u_strToUTF8" : "u_strFromUTF8") : "ucnv_convert";
        row.icu = register_one(base + "ICU " + row.icu_call,
                               d.icu_strings ? icu_strings : icu_convert, job);
#endif
        row.iconv = register_one(base + "iconv", with_iconv, job);
        row.copy = register_one(base + "memcpy", with_memcpy, job);
        // kvarutil at each level; the same with a fresh record or block each time (allocation and
        // first touch included) for UTF-16LE.
        std::vector<std::string> calls = {store ? "str_set" : "str_get"};
        if (d.from == STR_ENCODING_UTF16LE || d.to == STR_ENCODING_UTF16LE)
          calls.push_back(store ? "str_from" : "str_alloc");
        for (const std::string &call : calls) {
          row.call = call;
          const auto fn = call == "str_set"    ? store_set
                          : call == "str_from" ? store_from
                          : call == "str_get"  ? export_get
                                               : export_alloc;
          for (const std::string &level : levels) {
            Job at_level = job;
            at_level.level = level.c_str();  // held by g_levels for the whole run
            row.level = level;
            row.own = register_one(base + call + " @" + level, fn, at_level);
            if (level == "portable") row.portable = row.own;
            g_rows.push_back(row);
          }
        }
      }
    }
  }
}

// The goal that applies to a row of held buffers, and whether the figures meet it; empty for none.
// The goals beside ICU and memcpy are those of the AVX2 and AVX-512 levels; the SSE4.1 level, which
// serves processors without AVX2 in the directions where it measured faster, is held to the
// portable path's speed alone.
std::string goal_cell(const Row &row, double vs_icu, double vs_memcpy, double vs_portable) {
  if (row.call == "str_alloc" || row.call == "str_from") return "";
  const auto verdict = [](bool met) { return met ? "met" : "NOT met"; };
  char cell[128];
  if (row.level == "sse41") {
    std::snprintf(cell, sizeof cell, ">= portable: %s", verdict(vs_portable >= 1.0));
    return cell;
  }
  if (row.kind == Kind::kAscii) {
    std::snprintf(cell, sizeof cell, "within 1.5x of memcpy: %s", verdict(vs_memcpy >= 1 / 1.5));
    if (row.level != "portable") {
      const size_t used = std::strlen(cell);
      std::snprintf(cell + used, sizeof cell - used, "; >= portable: %s",
                    verdict(vs_portable >= 1.0));
    }
    return cell;
  }
  if (row.from == STR_ENCODING_UTF16 || row.to == STR_ENCODING_UTF16) return "";
  const bool utf32 = row.from == STR_ENCODING_UTF32 || row.to == STR_ENCODING_UTF32;
  if (row.kind == Kind::kRandom) {
    std::snprintf(cell, sizeof cell, ">= 1.5x ICU: %s", verdict(vs_icu >= 1.5));
  } else if (utf32) {
    if (row.kind != Kind::kMixed) return "";
    std::snprintf(cell, sizeof cell, ">= 3.0x ICU: %s", verdict(vs_icu >= 3.0));
  } else if (row.kind == Kind::kMixed) {
    std::snprintf(cell, sizeof cell, ">= 2.0x ICU: %s (3.0x: %s)", verdict(vs_icu >= 2.0),
                  verdict(vs_icu >= 3.0));
  } else {
    std::snprintf(cell, sizeof cell, ">= 2.0x ICU: %s", verdict(vs_icu >= 2.0));
  }
  return cell;
}

// The processor's name and its family and model as cpuid gives them.
std::string processor() {
  std::string name = "unknown processor";
  if (FILE *info = std::fopen("/proc/cpuinfo", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, info) != nullptr) {
      if (std::strncmp(line, "model name", 10) != 0) continue;
      const char *colon = std::strchr(line, ':');
      if (colon != nullptr) name = std::string(colon + 2, std::strcspn(colon + 2, "\n"));
      break;
    }
    std::fclose(info);
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) {
    const unsigned family = (eax >> 8 & 0xF) + (eax >> 20 & 0xFF);
    const unsigned model = (eax >> 4 & 0xF) | (eax >> 12 & 0xF0);
    name += " (family " + std::to_string(family) + ", model " + std::to_string(model) + ")";
  }
  return name;
}

std::vector<std::string> g_levels;

void print_table(const kvbench::RatioReporter &reporter) {
  // MB/s of one benchmark: the median over the repetitions.
  auto rate = [&reporter](const std::string &name) {
    return name.empty() ? 0 : reporter.counter(name, "bytes_per_second") / 1e6;
  };
  std::printf("\nProcessor: %s\n", processor().c_str());
  for (const std::string &level : g_levels) {
    std::printf("\nDispatch level: %s\n\n", level.c_str());
    std::printf(
        "| Text and direction | kvarutil | MB/s | vs portable | ICU | ICU MB/s | vs ICU "
        "| memcpy MB/s | vs memcpy | iconv MB/s | vs iconv | Goal |\n");
    std::printf("|---|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---|\n");
    for (const Row &row : g_rows) {
      if (row.level != level) continue;
      const double own = rate(row.own), portable = rate(row.portable), icu = rate(row.icu),
                   copy = rate(row.copy), iconv_rate = rate(row.iconv);
      if (own <= 0) continue;  // not selected in this run
      std::printf(
          "| %s | %s | %.0f | %s | %s | %.0f | %s | %.0f | %s | %.0f | %s | %s |\n",
          row.label.c_str(), row.call.c_str(), own, kvbench::ratio_cell(own, portable).c_str(),
          row.icu_call.empty() ? "-" : row.icu_call.c_str(), icu,
          kvbench::ratio_cell(own, icu).c_str(), copy, kvbench::ratio_cell(own, copy).c_str(),
          iconv_rate, kvbench::ratio_cell(own, iconv_rate).c_str(),
          goal_cell(row, kvbench::ratio(own, icu), kvbench::ratio(own, copy),
                    kvbench::ratio(own, portable))
              .c_str());
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  g_levels = available_levels();
  register_all(g_levels);
  return kvbench::run(argc, argv, print_table);
}
