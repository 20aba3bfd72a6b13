// Large profiles: loading and saving a 50 MB .reg file through the handset's
// C API, as a command does (start on the file; set one value and save), side
// by side with the floor of a plain read and a plain write-and-rename of the
// same bytes. Peak heap during each is counted by this program's allocator,
// as a multiple of the file's size. Goals: load and save at most 1 s each,
// peak heap at most 4x the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "handset.h"

// Counting allocator: live and peak bytes, for this program and the
// libraries it loads.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long long> g_live{0};
static std::atomic<long long> g_peak{0};

static void* Counted(void* p) {
  if (p == nullptr) return p;
  long long now = g_live += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
static void Uncounted(void* p) {
  if (p != nullptr) g_live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

void* operator new(std::size_t size) {
  if (void* p = Counted(std::malloc(size ? size : 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Counted(std::malloc(size ? size : 1)); }
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }

namespace {

std::string g_dir;
std::map<std::string, double> g_peakTimesFile;  // benchmark name -> peak heap / file size
std::map<std::string, size_t> g_fileSize;

// A profile of about `megabytes` MB: keys of 1000 values each, numbers and
// texts in turn, with a comment now and then, in UTF-8 or UTF-16LE.
std::string MakeProfile(size_t megabytes, bool utf16) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  char line[160];
  for (unsigned key = 0; text.size() < megabytes * 1000000 / (utf16 ? 2 : 1); ++key) {
    std::snprintf(line, sizeof(line), "\r\n; group %u\r\n[HKEY_LOCAL_MACHINE\\Software\\Bench\\Group%05u]\r\n", key,
                  key);
    text += line;
    for (unsigned v = 0; v < 1000; ++v) {
      if (v % 2 == 0) std::snprintf(line, sizeof(line), "\"Number%04u\"=dword:%08x\r\n", v, key * 1000 + v);
      else std::snprintf(line, sizeof(line), "\"Text%04u\"=\"value %u of group %u, \\\"quoted\\\"\"\r\n", v, v, key);
      text += line;
    }
  }
  if (!utf16) return text;
  std::string bytes = "\xFF\xFE";
  for (char ch : text) {
    bytes.push_back(ch);
    bytes.push_back('\0');
  }
  return bytes;
}

std::string ProfilePath(bool utf16) {
  std::string path = g_dir + (utf16 ? "/utf16.reg" : "/utf8.reg");
  if (!std::filesystem::exists(path)) {
    std::string bytes = MakeProfile(50, utf16);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

void Report(benchmark::State& state, const char* name, size_t fileSize, long long peak) {
  std::string key = std::string(name) + "/utf16:" + std::to_string(state.range(0)) + "/iterations:3";
  double times = static_cast<double>(peak) / static_cast<double>(fileSize);
  state.counters["file_MB"] = static_cast<double>(fileSize) / 1e6;
  state.counters["peak_heap_x_file"] = times;
  g_peakTimesFile[key] = times;
  g_fileSize[key] = fileSize;
}

void Load(benchmark::State& state) {
  std::string path = ProfilePath(state.range(0) != 0);
  size_t size = std::filesystem::file_size(path);
  char error[512];
  long long peak = 0;
  for (auto _ : state) {
    g_peak = g_live.load();
    long long before = g_live.load();
    if (handset_start(path.c_str(), error, sizeof(error)) != 0) state.SkipWithError(error);
    peak = std::max(peak, g_peak.load() - before);
    state.PauseTiming();
    handset_stop();
    state.ResumeTiming();
  }
  Report(state, "Profile_Load", size, peak);
}

// One value set, then the save: the profile read again under its lock, the
// change applied, the whole file written and renamed over the old one. Peak
// counts everything live, the loaded registry included.
void Save(benchmark::State& state) {
  std::string path = ProfilePath(state.range(0) != 0);
  std::string work = path + ".work.reg";
  std::filesystem::copy_file(path, work, std::filesystem::copy_options::overwrite_existing);
  size_t size = std::filesystem::file_size(work);
  char error[512];
  if (handset_start(work.c_str(), error, sizeof(error)) != 0) {
    state.SkipWithError(error);
    return;
  }
  long long peak = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    handset_set_dword(2, "Software\\Bench\\Group00007", "Number0010", ++n);
    g_peak = g_live.load();
    if (handset_save(work.c_str(), error, sizeof(error)) != 0) state.SkipWithError(error);
    peak = std::max(peak, g_peak.load());
  }
  handset_stop();
  Report(state, "Profile_Save", size, peak);
}

// The floors: the same bytes read whole, and written whole to a new file
// renamed over the old one, with plain system calls.
void FloorRead(benchmark::State& state) {
  std::string path = ProfilePath(state.range(0) != 0);
  size_t size = std::filesystem::file_size(path);
  for (auto _ : state) {
    std::string bytes(size, '\0');
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < size) {
      ssize_t got = ::read(fd, bytes.data() + done, size - done);
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
  }
  Report(state, "Floor_Read", size, static_cast<long long>(size));
}

void FloorWrite(benchmark::State& state) {
  std::string path = ProfilePath(state.range(0) != 0);
  size_t size = std::filesystem::file_size(path);
  std::string bytes(size, 'x');
  std::string target = g_dir + "/floor.reg", temp = target + ".tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    size_t done = 0;
    while (done < size) {
      ssize_t put = ::write(fd, bytes.data() + done, size - done);
      if (put <= 0) break;
      done += static_cast<size_t>(put);
    }
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  }
  Report(state, "Floor_Write", size, static_cast<long long>(size));
}

}  // namespace

BENCHMARK(Load)->Name("Profile_Load")->Arg(0)->Arg(1)->ArgName("utf16")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FloorRead)
    ->Name("Floor_Read")
    ->Arg(0)
    ->Arg(1)
    ->ArgName("utf16")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(Save)->Name("Profile_Save")->Arg(0)->Arg(1)->ArgName("utf16")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(FloorWrite)
    ->Name("Floor_Write")
    ->Arg(0)
    ->Arg(1)
    ->ArgName("utf16")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

namespace {

class Collector : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, as ./dev bench asks of the other suite.
  Collector() : ConsoleReporter(::isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> realMs;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median")
        realMs[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::filesystem::temp_directory_path().string() + "/profile-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return 1;
  g_dir = base;
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\n== Large profiles (about 50 MB; goals: load and save <= 1000 ms, peak heap <= 4x the file) ==\n");
  for (const char* encoding : {"utf16:0", "utf16:1"}) {
    auto ms = [&](const char* name) { return collector.realMs[std::string(name) + "/" + encoding + "/iterations:3"]; };
    auto peak = [&](const char* name) { return g_peakTimesFile[std::string(name) + "/" + encoding + "/iterations:3"]; };
    size_t size = g_fileSize[std::string("Profile_Load/") + encoding + "/iterations:3"];
    double load = ms("Profile_Load"), save = ms("Profile_Save");
    std::printf("   %-8s %5.1f MB: load %6.0f ms (%.1fx a plain read), peak heap %.2fx the file\n",
                encoding[6] == '1' ? "UTF-16LE" : "UTF-8", static_cast<double>(size) / 1e6, load,
                load / ms("Floor_Read"), peak("Profile_Load"));
    std::printf(
        "   %-8s          save %6.0f ms (%.1fx a plain write and rename), peak heap %.2fx the file%s\n", "", save,
        save / ms("Floor_Write"), peak("Profile_Save"),
        load > 1000 || save > 1000 || peak("Profile_Load") > 4 || peak("Profile_Save") > 4 ? "  (over a goal)" : "");
  }
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
