// SPDX-License-Identifier: MIT
// Throughput of storing text into a string record and exporting it, beside ICU, glibc iconv and a
// memcpy of the output's bytes, all on the same input in one run. Inputs of 16 and 64 MiB of UTF-8:
// pure ASCII words; mixed words (about 60% ASCII, 25% two-byte, 10% three-byte, 5% four-byte
// characters); random code points (every scalar value equally likely, so mostly four-byte). Every
// store and export includes its size computation; buffers are held across iterations except in the
// str_alloc and str_from rows. Rates are MB/s of input bytes, so a ratio of rates is the inverse
// ratio of times. After the runs a table gives each kvarutil figure with its ratios (medians of the
// repetitions) and the goal that applies to it, under the dispatch level in use.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"
#include "kvarutil/c_str_kernels_internal.h"

#include "bench_ratio.h"

#if KVBENCH_HAVE_ICU
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
#endif

namespace {

enum class Kind { kAscii, kMixed, kRandom };
const char *kind_name(Kind kind) {
  return kind == Kind::kAscii ? "ascii" : kind == Kind::kMixed ? "mixed" : "random";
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

// One benchmark's input: a kind and size of text and a direction.
struct Job {
  Kind kind;
  size_t bytes;
  int64_t from, to;
  const std::string &source() const { return text_in(texts(kind, bytes), from); }
  const std::string &target() const { return text_in(texts(kind, bytes), to); }
};

void finish(benchmark::State &state, const Job &job) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(job.source().size()));
}

// ---- kvarutil ----

void store_set(benchmark::State &state, Job job) {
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
  const std::string &in = job.source();
  for (auto _ : state) {
    void *s = str_from(in.data(), source_length(in, job.from), job.from);
    benchmark::DoNotOptimize(s);
    str_uninit(s);
  }
  finish(state, job);
}

void export_get(benchmark::State &state, Job job) {
  const std::string &in = job.source();
  void *s = str_from(in.data(), static_cast<int64_t>(in.size()), STR_ENCODING_UTF8);
  std::vector<char> out(in.size() * 4 + 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(str_get(s, out.data(), static_cast<int64_t>(out.size()), job.to));
  str_uninit(s);
  finish(state, job);
}

void export_alloc(benchmark::State &state, Job job) {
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

// A copy of as many bytes as the conversion writes.
void with_memcpy(benchmark::State &state, Job job) {
  const std::string &target = job.target();
  std::vector<char> out(target.size());
  for (auto _ : state) {
    std::memcpy(out.data(), target.data(), target.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, job);
}

// ---- The table ----

struct Row {
  std::string label;  // text, size and direction
  std::string call;   // the kvarutil call
  std::string own, icu, icu_call, iconv, copy;
  Kind kind;
  bool exported;
  bool marked;
};
std::vector<Row> g_rows;

std::string register_one(const std::string &name, void (*fn)(benchmark::State &, Job),
                         const Job &job) {
  benchmark::RegisterBenchmark(name.c_str(), fn, job)->Unit(benchmark::kMillisecond);
  return name;
}

void register_all() {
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
  for (Kind kind : {Kind::kMixed, Kind::kRandom, Kind::kAscii}) {
    for (size_t mib : {16, 64}) {
      for (const Direction &d : directions) {
        const Job job = {kind, mib << 20, d.from, d.to};
        const bool store = d.to == STR_ENCODING_UTF8;
        const std::string base =
            std::string(kind_name(kind)) + " " + std::to_string(mib) + " MiB " + d.label + " ";
        Row row;
        row.label = base.substr(0, base.size() - 1);
        row.kind = kind;
        row.exported = !store;
        row.marked = d.from == STR_ENCODING_UTF16 || d.to == STR_ENCODING_UTF16;
#if KVBENCH_HAVE_ICU
        row.icu_call = d.icu_strings ? (store ? "u_strToUTF8" : "u_strFromUTF8") : "ucnv_convert";
        row.icu = register_one(base + "ICU " + row.icu_call,
                               d.icu_strings ? icu_strings : icu_convert, job);
#endif
        row.iconv = register_one(base + "iconv", with_iconv, job);
        row.copy = register_one(base + "memcpy", with_memcpy, job);
        row.call = store ? "str_set" : "str_get";
        row.own = register_one(base + row.call, store ? store_set : export_get, job);
        g_rows.push_back(row);
        if (d.from == STR_ENCODING_UTF16LE || d.to == STR_ENCODING_UTF16LE) {
          // The same with a fresh record or block each time (allocation and first touch included).
          row.call = store ? "str_from" : "str_alloc";
          row.own = register_one(base + row.call, store ? store_from : export_alloc, job);
          g_rows.push_back(row);
        }
      }
    }
  }
}

// The goal that applies to a row of held buffers, and whether the figures meet it; empty for none.
std::string goal_cell(const Row &row, double vs_icu, double vs_memcpy) {
  if (row.call == "str_alloc" || row.call == "str_from") return "";
  char cell[64];
  if (row.kind == Kind::kAscii) {
    if (!row.exported) return "";
    std::snprintf(cell, sizeof cell, "within 1.5x of memcpy: %s",
                  vs_memcpy >= 1 / 1.5 ? "met" : "NOT met");
  } else {
    if (row.kind == Kind::kMixed && row.marked) return "";
    const double want = row.kind == Kind::kRandom ? 1.5 : 2.0;
    std::snprintf(cell, sizeof cell, ">= %.1fx ICU: %s", want, vs_icu >= want ? "met" : "NOT met");
  }
  return cell;
}

void print_table(const kvbench::RatioReporter &reporter) {
  // MB/s of one benchmark: the median over the repetitions.
  auto rate = [&reporter](const std::string &name) {
    return name.empty() ? 0 : reporter.counter(name, "bytes_per_second") / 1e6;
  };
  std::printf("\nDispatch level: %s\n\n", private_str_dispatch_level());
  std::printf(
      "| Text and direction | kvarutil | MB/s | ICU | ICU MB/s | vs ICU | memcpy MB/s | vs memcpy "
      "| iconv MB/s | "
      "vs iconv | Goal |\n");
  std::printf("|---|---|---:|---|---:|---:|---:|---:|---:|---:|---|\n");
  for (const Row &row : g_rows) {
    const double own = rate(row.own), icu = rate(row.icu), copy = rate(row.copy),
                 iconv_rate = rate(row.iconv);
    if (own <= 0) continue;  // not selected in this run
    std::printf("| %s | %s | %.0f | %s | %.0f | %s | %.0f | %s | %.0f | %s | %s |\n",
                row.label.c_str(), row.call.c_str(), own,
                row.icu_call.empty() ? "-" : row.icu_call.c_str(), icu,
                kvbench::ratio_cell(own, icu).c_str(), copy, kvbench::ratio_cell(own, copy).c_str(),
                iconv_rate, kvbench::ratio_cell(own, iconv_rate).c_str(),
                goal_cell(row, kvbench::ratio(own, icu), kvbench::ratio(own, copy)).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  return kvbench::run(argc, argv, print_table);
}
