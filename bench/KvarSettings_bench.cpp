// The settings store against raw tinyxml2 doing the same file work, side by side in one run.
//
// Store/N:  open + one setData + save of a file of N settings in up to 100 sections (the save
//           re-reads the file under its lock, commits and replaces the file atomically).
// Raw/N:    LoadFile for the open, LoadFile again, one changed text and an indented SaveFile in
//           place, without fsync.
// Replace/N: what the atomic save adds: a temporary file of the same size, fsync, rename.
// After the run, the ratios Store/Raw and (Store - Replace)/Raw are printed per size, and before it
// the peak memory of a process doing each once on the largest file.
#include <fcntl.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include "kvarutil/KvarSettings.h"

#include "bench_ratio.h"

namespace {

const int kSizes[] = {10, 1000, 100000};

std::string g_folder;
std::string g_stem;  // unique per run: the store's lock is named after the file's base name

std::string file_for(int settings) { return g_folder + "/" + g_stem + std::to_string(settings) + ".xml"; }

// Writes a settings file of `settings` settings spread over up to 100 sections.
void make_file(int settings) {
  KvarSettings s;
  const std::string path = file_for(settings);
  s.open(TPath(path.c_str()));
  const int sections = settings < 100 ? settings : 100;
  for (int i = 0; i < settings; ++i) {
    const std::string section = "Section" + std::to_string(i % sections);
    const std::string key = "Key" + std::to_string(i / sections);
    s.setData(section.c_str(), key.c_str(), ("value of setting " + std::to_string(i)).c_str());
  }
  if (!s.save(TPath(path.c_str()))) std::fprintf(stderr, "could not write %s\n", path.c_str());
}

void store_work(const std::string &path, long round) {
  KvarSettings s;
  s.open(TPath(path.c_str()));
  s.setData("Section0", "Key0", ("changed " + std::to_string(round)).c_str());
  s.save(TPath(path.c_str()));
}

void raw_work(const std::string &path, long round) {
  {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    FILE *fp = std::fopen(path.c_str(), "rb");
    doc.LoadFile(fp);
    std::fclose(fp);
  }
  tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
  FILE *fp = std::fopen(path.c_str(), "rb");
  doc.LoadFile(fp);
  std::fclose(fp);
  if (tinyxml2::XMLElement *data =
          doc.FirstChildElement("KvarSettings")->FirstChildElement("Section")->FirstChildElement("Data"))
    data->SetText(("changed " + std::to_string(round)).c_str());
  fp = std::fopen(path.c_str(), "wb");
  doc.SaveFile(fp, false);
  std::fclose(fp);
}

void BM_Store(benchmark::State &state) {
  const std::string path = file_for(static_cast<int>(state.range(0)));
  long round = 0;
  for (auto _ : state) store_work(path, ++round);
}

void BM_Raw(benchmark::State &state) {
  const std::string path = file_for(static_cast<int>(state.range(0)));
  long round = 0;
  for (auto _ : state) raw_work(path, ++round);
}

void BM_Replace(benchmark::State &state) {
  const std::string path = file_for(static_cast<int>(state.range(0)));
  const std::string temp = g_folder + "/replace.tmp", target = g_folder + "/replace.xml";
  std::string content;
  if (FILE *fp = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, fp)) > 0) content.append(buffer, got);
    std::fclose(fp);
  }
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) state.SkipWithError("write");
    fsync(fd);
    close(fd);
    rename(temp.c_str(), target.c_str());
  }
}

BENCHMARK(BM_Store)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raw)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Replace)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The ratios of each size, after the console report.
void print_ratios(const kvbench::RatioReporter &reporter) {
  for (int size : kSizes) {
    const std::string n = "/" + std::to_string(size);
    const double store = reporter.time_ns("BM_Store" + n), raw = reporter.time_ns("BM_Raw" + n),
                 replace = reporter.time_ns("BM_Replace" + n);
    if (raw <= 0) continue;
    std::printf("%7d settings: store/raw %.2fx, without fsync and rename %.2fx (goal 1.3x at 1000 and more)\n",
                size, kvbench::ratio(store, raw), kvbench::ratio(store - replace, raw));
  }
}

// Peak resident memory of a child that runs `work` once, less that of a child that does nothing.
long peak_kib(void (*work)(const std::string &, long), const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (work != nullptr) work(path, 1);
    _exit(0);
  }
  int status;
  rusage usage;
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  const char *base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kvsettings-bench-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return 1;
  g_folder = buffer.data();
  g_stem = "bench" + std::to_string(getpid()) + "-";
  // The files are made in a child, so that this process stays small: a forked child starts with
  // its parent's peak memory.
  pid_t maker = fork();
  if (maker == 0) {
    for (int size : kSizes) make_file(size);
    _exit(0);
  }
  int status;
  waitpid(maker, &status, 0);

  const std::string largest = file_for(kSizes[2]);
  const long idle = peak_kib(nullptr, largest);
  const long raw = peak_kib(raw_work, largest) - idle, store = peak_kib(store_work, largest) - idle;
  std::printf("peak memory for %d settings: raw %ld KiB, store %ld KiB, %.2fx (goal 2x)\n", kSizes[2], raw, store,
              raw > 0 ? static_cast<double>(store) / raw : 0.0);

  const int result = kvbench::run(argc, argv, print_ratios);

  for (int size : kSizes) {
    const std::string path = file_for(size);
    unlink(path.c_str());
    sem_unlink(KvarSettings::formatMutexName(path.c_str()).toUtf8());
  }
  unlink((g_folder + "/replace.xml").c_str());
  rmdir(g_folder.c_str());
  return result;
}
