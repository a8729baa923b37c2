// SPDX-License-Identifier: MIT
// The settings store against raw tinyxml2 doing the same file work, side by side in one run.
//
// OpenSave/<settings>/<sections>: open a file of that many settings spread evenly over that many
//   sections, change one value, save. The raw side loads the file twice (the store's open and its
//   save's re-read under the lock), changes the same text and prints the document indented.
// NewKeys/<n>: open a file of one setting, set n new keys of one new section, save.
// NewSections/<n>: the same with n new sections of one key each. The raw side loads the file once
//   and inserts the same elements in the same order.
// RemoveTwins/<n>: open a file of n sections of one name, each with a key of its own, and one other
//   section, remove the section of that name, save: the commit deletes the n sections one after the
//   other, each the first of the name that is left. The raw side loads the file and deletes them in
//   one walk.
// Every save of either side prints into a new file beside the target, fsyncs it, renames it over
// the target and fsyncs the folder, as the store's save does.
//
// After the run the program prints per figure the ratio store/raw, and for the commits the growth
// exponent between consecutive sizes (log of the time ratio over log of the size ratio; 1.0 is
// linear), from the medians of the repetitions and again from their least times, and whether both
// sides wrote the same bytes. Before it, the peak memory of a process doing each once at the
// largest sizes.
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "kvarutil/KvarSettings.h"

#include "bench_ratio.h"

namespace {

struct Layout {
  int settings;
  int sections;
};
const Layout kOpenSave[] = {{1000, 1000}, {100000, 1000}, {1000000, 1000}, {1000000, 1}};
const std::vector<int> kCommitSizes = {1000, 10000, 100000, 1000000};
const std::vector<int> kTwinSizes = {1000, 10000, 100000};

std::string g_folder;
std::string g_stem;  // unique per run: the store's lock is named after the file's base name

std::string path_of(const std::string &name) { return g_folder + "/" + g_stem + name + ".xml"; }
std::string open_save_name(const Layout &l, const char *side) {
  return "opensave-" + std::to_string(l.settings) + "-" + std::to_string(l.sections) + "-" + side;
}

// Names with a fixed width, so that byte-wise order (the store's) is the order they are made in.
std::string numbered(const char *stem, int i) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%07d", stem, i);
  return text;
}

// The tail of every save: `doc` printed indented into a new file beside `target`, fsynced,
// renamed over it, and the rename made durable.
void replace_file(tinyxml2::XMLDocument &doc, const std::string &target) {
  const std::string temp = target + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  FILE *fp = fdopen(fd, "wb");
  doc.SaveFile(fp, false);
  std::fflush(fp);
  fsync(fd);
  std::fclose(fp);
  rename(temp.c_str(), target.c_str());
  int folder = ::open(g_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  fsync(folder);
  close(folder);
}

void load(tinyxml2::XMLDocument &doc, const std::string &path) {
  FILE *fp = std::fopen(path.c_str(), "rb");
  doc.LoadFile(fp);
  std::fclose(fp);
}

// Writes a settings file of `settings` settings spread evenly over `sections` sections.
void make_file(const std::string &path, int settings, int sections) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  doc.InsertEndChild(
      doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
  tinyxml2::XMLElement *root = doc.NewElement("KvarSettings");
  doc.InsertEndChild(root);
  const int perSection = settings / sections;
  for (int s = 0; s < sections; ++s) {
    tinyxml2::XMLElement *section = doc.NewElement("Section");
    section->SetAttribute("Name", numbered("Section", s).c_str());
    root->InsertEndChild(section);
    for (int k = 0; k < perSection; ++k) {
      tinyxml2::XMLElement *data = doc.NewElement("Data");
      data->SetAttribute("Key", numbered("Key", k).c_str());
      data->InsertEndChild(
          doc.NewText(("value of setting " + std::to_string(s * perSection + k)).c_str()));
      section->InsertEndChild(data);
    }
  }
  replace_file(doc, path);
}

// Writes a settings file of `n` sections named "Twin", the i-th holding the key numbered i, and a
// section "Keep" of one setting.
void make_twins(const std::string &path, int n) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  doc.InsertEndChild(
      doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
  tinyxml2::XMLElement *root = doc.NewElement("KvarSettings");
  doc.InsertEndChild(root);
  for (int i = 0; i <= n; ++i) {
    tinyxml2::XMLElement *section = doc.NewElement("Section");
    section->SetAttribute("Name", i < n ? "Twin" : "Keep");
    root->InsertEndChild(section);
    tinyxml2::XMLElement *data = doc.NewElement("Data");
    data->SetAttribute("Key", numbered("Key", i).c_str());
    data->InsertEndChild(doc.NewText("value"));
    section->InsertEndChild(data);
  }
  replace_file(doc, path);
}

// ---- Open, change one value, save ----

void store_open_save(const std::string &path) {
  KvarSettings s;
  s.open(TPath(path.c_str()));
  s.setData("Section0000000", "Key0000000", "changed");
  s.save(TPath(path.c_str()));
}

void raw_open_save(const std::string &path) {
  {
    tinyxml2::XMLDocument opened(true, tinyxml2::PRESERVE_WHITESPACE);
    load(opened, path);
  }
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  load(doc, path);
  doc.FirstChildElement("KvarSettings")
      ->FirstChildElement("Section")
      ->FirstChildElement("Data")
      ->SetText("changed");
  replace_file(doc, path);
}

void BM_OpenSave_Store(benchmark::State &state) {
  const Layout l{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const std::string path = path_of(open_save_name(l, "store"));
  for (auto _ : state) store_open_save(path);
}

void BM_OpenSave_Raw(benchmark::State &state) {
  const Layout l{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const std::string path = path_of(open_save_name(l, "raw"));
  for (auto _ : state) raw_open_save(path);
}

// ---- Commits of many new settings ----

// The new settings of a commit of `n`: in one section, or one in each of n sections. Each side is
// given the names in the type of its own interface, made before the clock runs.
struct NewSettings {
  std::vector<std::string> sections, keys;
  std::vector<TStr> sectionStrs, keyStrs;
  NewSettings(int n, bool oneSection) {
    for (int i = 0; i < n; ++i) {
      sections.push_back(oneSection ? std::string("Bulk") : numbered("New", i));
      keys.push_back(oneSection ? numbered("Key", i) : std::string("Key"));
      sectionStrs.emplace_back(sections.back().c_str());
      keyStrs.emplace_back(keys.back().c_str());
    }
  }
  size_t size() const { return keys.size(); }
};

const char kNewValue[] = "a new value";

void store_commit(const NewSettings &news, const std::string &target) {
  KvarSettings s;
  s.open(TPath(path_of("base").c_str()));
  const TStr value(kNewValue);
  for (size_t i = 0; i < news.size(); ++i) s.setData(news.sectionStrs[i], news.keyStrs[i], value);
  s.save(TPath(target.c_str()));
}

void raw_commit(const NewSettings &news, const std::string &target) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  load(doc, path_of("base"));
  tinyxml2::XMLElement *root = doc.FirstChildElement("KvarSettings");
  tinyxml2::XMLElement *section = nullptr;
  for (size_t i = 0; i < news.size(); ++i) {
    if (section == nullptr || news.sections[i] != section->Attribute("Name")) {
      section = doc.NewElement("Section");
      section->SetAttribute("Name", news.sections[i].c_str());
      root->InsertEndChild(section);
    }
    tinyxml2::XMLElement *data = doc.NewElement("Data");
    data->SetAttribute("Key", news.keys[i].c_str());
    data->InsertEndChild(doc.NewText(kNewValue));
    section->InsertEndChild(data);
  }
  replace_file(doc, target);
}

std::string commit_target(const char *kind, int n, const char *side) {
  return path_of(std::string(kind) + std::to_string(n) + "-" + side);
}

std::string twins_source(int n) { return path_of("twins" + std::to_string(n)); }

void store_remove_twins(int n, const std::string &target) {
  KvarSettings s;
  s.open(TPath(twins_source(n).c_str()));
  s.removeSection("Twin");
  s.save(TPath(target.c_str()));
}

void raw_remove_twins(int n, const std::string &target) {
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  load(doc, twins_source(n));
  tinyxml2::XMLElement *root = doc.FirstChildElement("KvarSettings");
  for (tinyxml2::XMLElement *section = root->FirstChildElement("Section"); section != nullptr;) {
    tinyxml2::XMLElement *next = section->NextSiblingElement("Section");
    if (std::string(section->Attribute("Name")) == "Twin") root->DeleteChild(section);
    section = next;
  }
  replace_file(doc, target);
}

template <bool kStore>
void BM_RemoveTwins(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::string target = commit_target("twins", n, kStore ? "store" : "raw");
  for (auto _ : state) {
    if (kStore)
      store_remove_twins(n, target);
    else
      raw_remove_twins(n, target);
  }
}

template <bool kStore, bool kOneSection>
void BM_Commit(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const NewSettings news(n, kOneSection);
  const std::string target =
      commit_target(kOneSection ? "keys" : "sections", n, kStore ? "store" : "raw");
  for (auto _ : state) {
    if (kStore)
      store_commit(news, target);
    else
      raw_commit(news, target);
  }
}

void open_save_args(benchmark::internal::Benchmark *b) {
  for (const Layout &l : kOpenSave) b->Args({l.settings, l.sections});
  b->Unit(benchmark::kMillisecond);
}

void sizes_args(benchmark::internal::Benchmark *b, const std::vector<int> &sizes) {
  for (int n : sizes) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
  kvbench::add_least(b);
}

void commit_args(benchmark::internal::Benchmark *b) { sizes_args(b, kCommitSizes); }
void twin_args(benchmark::internal::Benchmark *b) { sizes_args(b, kTwinSizes); }

BENCHMARK(BM_OpenSave_Store)->Apply(open_save_args);
BENCHMARK(BM_OpenSave_Raw)->Apply(open_save_args);
BENCHMARK_TEMPLATE(BM_Commit, true, true)->Name("BM_NewKeys_Store")->Apply(commit_args);
BENCHMARK_TEMPLATE(BM_Commit, false, true)->Name("BM_NewKeys_Raw")->Apply(commit_args);
BENCHMARK_TEMPLATE(BM_Commit, true, false)->Name("BM_NewSections_Store")->Apply(commit_args);
BENCHMARK_TEMPLATE(BM_Commit, false, false)->Name("BM_NewSections_Raw")->Apply(commit_args);
BENCHMARK_TEMPLATE(BM_RemoveTwins, true)->Name("BM_RemoveTwins_Store")->Apply(twin_args);
BENCHMARK_TEMPLATE(BM_RemoveTwins, false)->Name("BM_RemoveTwins_Raw")->Apply(twin_args);

std::string read_all(const std::string &path) {
  std::string content;
  if (FILE *fp = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, fp)) > 0) content.append(buffer, got);
    std::fclose(fp);
  }
  return content;
}

const char *same_bytes(const std::string &a, const std::string &b) {
  const std::string left = read_all(a);
  return left.empty() ? "not written" : left == read_all(b) ? "yes" : "NO";
}

double exponent(double t1, double t0, double n1, double n0) {
  return t0 > 0 && t1 > 0 ? std::log(t1 / t0) / std::log(n1 / n0) : 0;
}

// One of the figures RatioReporter gives for a benchmark.
using Figure = double (kvbench::RatioReporter::*)(const std::string &name) const;

// The commits of the benchmarks BM_<kind>_Store and BM_<kind>_Raw at `sizes`, whose files are the
// commit targets of `files`.
void print_commits(const kvbench::RatioReporter &reporter, const char *kind, const char *files,
                   const std::vector<int> &sizes, const char *what) {
  std::printf("\n%s (goals: store/raw 2x, growth exponent 1.15)\n", what);
  std::printf("%9s %10s %10s %10s %10s %10s %11s\n", "", "", "", "", "exponent", "exponent", "");
  std::printf("%9s %10s %10s %10s %10s %10s %11s\n", "n", "store ms", "raw ms", "store/raw",
              "store", "raw", "same bytes");
  const struct {
    const char *what;
    Figure figure;
  } statistics[] = {{"median of the repetitions", &kvbench::RatioReporter::time_ns},
                    {"least of the repetitions", &kvbench::RatioReporter::least_time_ns}};
  for (const auto &statistic : statistics) {
    std::printf("%s\n", statistic.what);
    double store0 = 0, raw0 = 0;
    int n0 = 0;
    for (int n : sizes) {
      const std::string arg = "/" + std::to_string(n);
      const double store = (reporter.*statistic.figure)(std::string("BM_") + kind + "_Store" + arg);
      const double raw = (reporter.*statistic.figure)(std::string("BM_") + kind + "_Raw" + arg);
      char grow_store[16] = "-", grow_raw[16] = "-";
      if (n0 > 0) {
        std::snprintf(grow_store, sizeof grow_store, "%.2f", exponent(store, store0, n, n0));
        std::snprintf(grow_raw, sizeof grow_raw, "%.2f", exponent(raw, raw0, n, n0));
      }
      std::printf("%9d %10.2f %10.2f %10s %10s %10s %11s\n", n, store / 1e6, raw / 1e6,
                  kvbench::ratio_cell(store, raw).c_str(), grow_store, grow_raw,
                  same_bytes(commit_target(files, n, "store"), commit_target(files, n, "raw")));
      store0 = store;
      raw0 = raw;
      n0 = n;
    }
  }
}

void print_ratios(const kvbench::RatioReporter &reporter) {
  std::printf("\nopen + one setData + save (goal: store/raw 1.3x)\n");
  std::printf("%9s %9s %10s %10s %10s %11s\n", "settings", "sections", "store ms", "raw ms",
              "store/raw", "same bytes");
  for (const Layout &l : kOpenSave) {
    const std::string arg = "/" + std::to_string(l.settings) + "/" + std::to_string(l.sections);
    const double store = reporter.time_ns("BM_OpenSave_Store" + arg),
                 raw = reporter.time_ns("BM_OpenSave_Raw" + arg);
    std::printf("%9d %9d %10.2f %10.2f %10s %11s\n", l.settings, l.sections, store / 1e6, raw / 1e6,
                kvbench::ratio_cell(store, raw).c_str(),
                same_bytes(path_of(open_save_name(l, "store")), path_of(open_save_name(l, "raw"))));
  }
  print_commits(reporter, "NewKeys", "keys", kCommitSizes, "commit of n new keys into one section");
  print_commits(reporter, "NewSections", "sections", kCommitSizes,
                "commit of n new sections of one key");
  print_commits(reporter, "RemoveTwins", "twins", kTwinSizes,
                "commit removing n sections of one name");
}

// Peak resident memory of a child that runs `work` once, in KiB.
template <typename Work>
long peak_kib(Work work) {
  pid_t pid = fork();
  if (pid == 0) {
    work();
    _exit(0);
  }
  int status;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

// Both less the peak of a child that does nothing, which starts with what this process holds.
template <typename Store, typename Raw>
void print_peak(const char *what, Store store, Raw raw) {
  const long idle = peak_kib([] {});
  const long s = peak_kib(store) - idle, r = peak_kib(raw) - idle;
  std::printf("peak memory, %s: store %ld MiB, raw %ld MiB, %s (goal 1.5x)\n", what, s / 1024,
              r / 1024,
              kvbench::ratio_cell(static_cast<double>(s), static_cast<double>(r)).c_str());
}

// Copies for the memory figures, so that the timed files are not touched.
std::string copy_for_peak(const std::string &from) {
  const std::string to = from + ".peak.xml";
  const std::string content = read_all(from);
  if (FILE *fp = std::fopen(to.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), fp);
    std::fclose(fp);
  }
  return to;
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base ? base : "/tmp") + "/kvsettings-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return 1;
  g_folder = buffer.data();
  g_stem = "bench" + std::to_string(getpid()) + "-";
  // The files are made in a child, so that this process stays small: a forked child starts with
  // its parent's peak memory.
  pid_t maker = fork();
  if (maker == 0) {
    for (const Layout &l : kOpenSave)
      for (const char *side : {"store", "raw"})
        make_file(path_of(open_save_name(l, side)), l.settings, l.sections);
    make_file(path_of("base"), 1, 1);
    for (int n : kTwinSizes) make_twins(twins_source(n), n);
    _exit(0);
  }
  int status;
  waitpid(maker, &status, 0);

  for (const Layout &l : {kOpenSave[2], kOpenSave[3]}) {
    const std::string store = copy_for_peak(path_of(open_save_name(l, "store")));
    const std::string raw = copy_for_peak(path_of(open_save_name(l, "raw")));
    const std::string what = "open + setData + save of " + std::to_string(l.settings) +
                             " settings in " + std::to_string(l.sections) +
                             (l.sections == 1 ? " section" : " sections");
    print_peak(
        what.c_str(), [&] { store_open_save(store); }, [&] { raw_open_save(raw); });
    unlink(store.c_str());
    unlink(raw.c_str());
  }
  {
    const int n = kCommitSizes.back();
    const std::string store = path_of("peak-store"), raw = path_of("peak-raw");
    const std::string what = "commit of " + std::to_string(n) + " new keys into one section";
    const NewSettings news(n, true);
    print_peak(
        what.c_str(), [&] { store_commit(news, store); }, [&] { raw_commit(news, raw); });
    unlink(store.c_str());
    unlink(raw.c_str());
  }

  const int result = kvbench::run(argc, argv, print_ratios);

  std::vector<std::string> files = {path_of("base"), path_of("peak-store"), path_of("peak-raw")};
  for (const Layout &l : kOpenSave)
    for (const char *side : {"store", "raw"}) files.push_back(path_of(open_save_name(l, side)));
  for (int n : kCommitSizes)
    for (const char *kind : {"keys", "sections"})
      for (const char *side : {"store", "raw"}) files.push_back(commit_target(kind, n, side));
  for (int n : kTwinSizes) {
    files.push_back(twins_source(n));
    for (const char *side : {"store", "raw"}) files.push_back(commit_target("twins", n, side));
  }
  for (const std::string &file : files) {
    unlink(file.c_str());
    sem_unlink(KvarSettings::formatMutexName(file.c_str()).toUtf8());
  }
  rmdir(g_folder.c_str());
  return result;
}
