// Throughput of storing text into a string record and exporting it, beside glibc iconv, ICU and
// memcpy on the same input. Inputs: 16 MiB of pure ASCII words and 16 MiB of mixed words (about 60%
// ASCII, 25% two-byte, 10% three-byte, 5% four-byte characters). Rates are in MB/s of input bytes.
// After the runs a table gives each kvarutil figure with its ratio to iconv, ICU and memcpy (medians
// of the repetitions).
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kvarutil/c_str.h"

#include "bench_ratio.h"

#if KVBENCH_HAVE_ICU
#include <unicode/ustring.h>
#endif

namespace {

constexpr size_t kTextBytes = 16 << 20;

// Words of `kTextBytes` UTF-8 bytes at most, separated by spaces; `mixed` draws each word's script
// by the share of characters wanted.
std::string make_text(bool mixed) {
  const std::vector<std::string> ascii = {"a", "b", "c", "d", "e", "f", "g", "h", "k", "m", "n", "o", "r", "s", "t"};
  const std::vector<std::string> two = {"\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xCE\xB1", "\xD0\xB6", "\xD7\x90"};
  const std::vector<std::string> three = {"\xE4\xB8\x96", "\xE7\x95\x8C", "\xE3\x81\x82", "\xE2\x82\xAC"};
  const std::vector<std::string> four = {"\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E", "\xF0\xA0\x80\x80"};
  uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  std::string text;
  text.reserve(kTextBytes);
  for (;;) {
    const uint64_t pick = next() % 100;
    const std::vector<std::string> &script =
        !mixed || pick < 60 ? ascii : pick < 85 ? two : pick < 95 ? three : four;
    std::string word;
    for (uint64_t n = 3 + next() % 6; n > 0; --n) word += script[next() % script.size()];
    if (text.size() + word.size() + 1 > kTextBytes) break;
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
  explicit Texts(bool mixed) : utf8(make_text(mixed)) {
    utf16le = iconv_convert(utf8, "UTF-8", "UTF-16LE");
    utf16_marked = "\xFF\xFE" + utf16le;
    utf32 = iconv_convert(utf8, "UTF-8", "UTF-32LE");
  }
};

const Texts &texts(bool mixed) {
  static const Texts STR_ENCODING_ASCII(false), kMixed(true);
  return mixed ? kMixed : STR_ENCODING_ASCII;
}

const std::string &source_text(const Texts &t, int64_t encoding) {
  return encoding == STR_ENCODING_UTF8 ? t.utf8 : encoding == STR_ENCODING_UTF16 ? t.utf16_marked : encoding == STR_ENCODING_UTF16LE ? t.utf16le : t.utf32;
}

// Bytes counted against the length of marked input exclude the mark.
int64_t source_length(const std::string &s, int64_t encoding) {
  return static_cast<int64_t>(s.size()) - (encoding == STR_ENCODING_UTF16 ? 2 : 0);
}

void finish(benchmark::State &state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// ---- kvarutil ----

void store_set(benchmark::State &state, bool mixed, int64_t encoding) {
  const std::string &in = source_text(texts(mixed), encoding);
  void *s = str_init();
  for (auto _ : state) {
    str_set(s, in.data(), source_length(in, encoding), encoding);
    benchmark::DoNotOptimize(s);
  }
  str_uninit(s);
  finish(state, in.size());
}

void store_from(benchmark::State &state, bool mixed, int64_t encoding) {
  const std::string &in = source_text(texts(mixed), encoding);
  for (auto _ : state) {
    void *s = str_from(in.data(), source_length(in, encoding), encoding);
    benchmark::DoNotOptimize(s);
    str_uninit(s);
  }
  finish(state, in.size());
}

void export_get(benchmark::State &state, bool mixed, int64_t encoding) {
  const std::string &in = texts(mixed).utf8;
  void *s = str_from(in.data(), static_cast<int64_t>(in.size()), STR_ENCODING_UTF8);
  std::vector<char> out(in.size() * 4 + 16);
  for (auto _ : state) benchmark::DoNotOptimize(str_get(s, out.data(), static_cast<int64_t>(out.size()), encoding));
  str_uninit(s);
  finish(state, in.size());
}

void export_alloc(benchmark::State &state, bool mixed, int64_t encoding) {
  const std::string &in = texts(mixed).utf8;
  void *s = str_from(in.data(), static_cast<int64_t>(in.size()), STR_ENCODING_UTF8);
  for (auto _ : state) {
    void *out = str_alloc(s, encoding);
    benchmark::DoNotOptimize(out);
    memory_free(out);
  }
  str_uninit(s);
  finish(state, in.size());
}

// ---- Baselines ----

const char *iconv_name(int64_t encoding) {
  return encoding == STR_ENCODING_UTF8 ? "UTF-8" : encoding == STR_ENCODING_UTF16 ? "UTF-16" : encoding == STR_ENCODING_UTF16LE ? "UTF-16LE" : "UTF-32LE";
}

void with_iconv(benchmark::State &state, bool mixed, int64_t from, int64_t to) {
  const std::string &in = source_text(texts(mixed), from);
  std::vector<char> out(in.size() * 4 + 16);
  iconv_t cd = iconv_open(iconv_name(to), iconv_name(from));
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char *i = const_cast<char *>(in.data()), *o = out.data();
    size_t in_left = in.size(), out_left = out.size();
    benchmark::DoNotOptimize(iconv(cd, &i, &in_left, &o, &out_left));
  }
  iconv_close(cd);
  finish(state, in.size());
}

#if KVBENCH_HAVE_ICU
void icu_from_utf8(benchmark::State &state, bool mixed) {
  const std::string &in = texts(mixed).utf8;
  std::vector<UChar> out(in.size() + 16);
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(out.data(), static_cast<int32_t>(out.size()), &length, in.data(), static_cast<int32_t>(in.size()), &status);
    benchmark::DoNotOptimize(length);
  }
  finish(state, in.size());
}

void icu_to_utf8(benchmark::State &state, bool mixed) {
  const std::string &in = texts(mixed).utf16le;
  std::vector<char> out(in.size() * 2 + 16);
  for (auto _ : state) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, reinterpret_cast<const UChar *>(in.data()),
                static_cast<int32_t>(in.size() / 2), &status);
    benchmark::DoNotOptimize(length);
  }
  finish(state, in.size());
}
#endif

void with_memcpy(benchmark::State &state, bool mixed, int64_t from) {
  const std::string &in = source_text(texts(mixed), from);
  std::vector<char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, in.size());
}

// ---- The table ----

struct Row {
  std::string name;  // kvarutil benchmark
  std::string iconv, icu, memcpy_name;
};
std::vector<Row> g_rows;

void add(const std::string &name, void (*fn)(benchmark::State &, bool, int64_t), bool mixed, int64_t encoding) {
  benchmark::RegisterBenchmark(name.c_str(), fn, mixed, encoding)->Unit(benchmark::kMillisecond);
}

void register_all() {
  struct Direction {
    const char *label;
    int64_t from, to;
    bool store;  // into a record (from -> UTF-8) or out of one (UTF-8 -> to)
    bool icu;
  } directions[] = {
      {"UTF-8 -> UTF-16LE", STR_ENCODING_UTF8, STR_ENCODING_UTF16LE, false, true},  {"UTF-8 -> UTF-16", STR_ENCODING_UTF8, STR_ENCODING_UTF16, false, true},
      {"UTF-8 -> UTF-32", STR_ENCODING_UTF8, STR_ENCODING_UTF32, false, false},     {"UTF-16LE -> UTF-8", STR_ENCODING_UTF16LE, STR_ENCODING_UTF8, true, true},
      {"UTF-16 -> UTF-8", STR_ENCODING_UTF16, STR_ENCODING_UTF8, true, true},       {"UTF-32 -> UTF-8", STR_ENCODING_UTF32, STR_ENCODING_UTF8, true, false},
  };
  for (bool mixed : {false, true}) {
    const std::string text = mixed ? "mixed" : "ascii";
    for (const Direction &d : directions) {
      const std::string base = text + " " + d.label + " ";
      const int64_t encoding = d.store ? d.from : d.to;
      Row row;
      row.iconv = base + "iconv";
      benchmark::RegisterBenchmark(row.iconv.c_str(), with_iconv, mixed, d.from, d.to)->Unit(benchmark::kMillisecond);
#if KVBENCH_HAVE_ICU
      if (d.icu) {
        row.icu = base + (d.store ? "ICU u_strToUTF8" : "ICU u_strFromUTF8");
        benchmark::RegisterBenchmark(row.icu.c_str(), d.store ? icu_to_utf8 : icu_from_utf8, mixed)
            ->Unit(benchmark::kMillisecond);
      }
#endif
      row.memcpy_name = base + "memcpy";
      benchmark::RegisterBenchmark(row.memcpy_name.c_str(), with_memcpy, mixed, d.from)->Unit(benchmark::kMillisecond);
      row.name = base + (d.store ? "str_set" : "str_get");
      add(row.name, d.store ? store_set : export_get, mixed, encoding);
      g_rows.push_back(row);
      if (d.from == STR_ENCODING_UTF16LE || d.to == STR_ENCODING_UTF16LE) {
        // The same with a fresh record or block each time (allocation and first touch included).
        row.name = base + (d.store ? "str_from" : "str_alloc");
        add(row.name, d.store ? store_from : export_alloc, mixed, encoding);
        g_rows.push_back(row);
      }
    }
  }
}

void print_table(const kvbench::RatioReporter &reporter) {
  // MB/s of one benchmark: the median over the repetitions.
  auto rate = [&reporter](const std::string &name) { return reporter.counter(name, "bytes_per_second") / 1e6; };
  std::printf("\n| Text and direction | kvarutil | MB/s | iconv MB/s | ICU MB/s | memcpy MB/s | vs iconv | vs ICU | vs memcpy |\n");
  std::printf("|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Row &row : g_rows) {
    const size_t cut = row.name.rfind(' ');
    const double own = rate(row.name), iconv_rate = rate(row.iconv), icu = row.icu.empty() ? 0 : rate(row.icu),
                 floor = rate(row.memcpy_name);
    char icu_cell[32];
    if (icu > 0) std::snprintf(icu_cell, sizeof icu_cell, "%.0f", icu);
    else std::snprintf(icu_cell, sizeof icu_cell, "-");
    std::printf("| %s | %s | %.0f | %.0f | %s | %.0f | %s | %s | %s |\n", row.name.substr(0, cut).c_str(),
                row.name.substr(cut + 1).c_str(), own, iconv_rate, icu_cell, floor, kvbench::ratio_cell(own, iconv_rate).c_str(),
                kvbench::ratio_cell(own, icu).c_str(), kvbench::ratio_cell(own, floor).c_str());
  }
}

}  // namespace

int main(int argc, char **argv) {
  register_all();
  return kvbench::run(argc, argv, print_table);
}
