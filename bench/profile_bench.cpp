// Large profiles: loading and saving a 50 MB .reg file that holds values of
// every type and form, through the handset's C API as a command does (start
// on the file; set one value and save), in the three encodings a profile
// comes in. Each load is paired with a plain read of the same file made just
// before it, and each save with a plain write and rename of as many bytes,
// so that both halves of a ratio see the machine as it was. Peak heap during
// each is counted by this program's allocator, as a multiple of the file's
// size. Goals: load and save at most 1 s each, peak heap at most 4x the
// file, a load at most 3x a plain read and a save at most 3x a plain write
// and rename (medians of the pairs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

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

enum Encoding { kUtf8, kUtf16, kRegedit4, kEncodings };
const char* const kEncodingNames[kEncodings] = {"UTF-8", "UTF-16LE", "REGEDIT4"};

std::string g_dir;

// What one benchmark measured: the timed runs, the floors paired with them,
// the peak heap and the file's size.
struct Figures {
  std::vector<double> ms, floorMs;
  double peakTimesFile = 0;
  size_t fileSize = 0;
};
std::map<std::string, Figures> g_figures;  // "Profile_Load/UTF-8" -> ...

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A text's bytes as a hex(N) line holds them: UTF-16LE units, or in a
// REGEDIT4 file Windows-1252 bytes. The texts here are ASCII but for "é".
std::string TextBytes(std::string_view utf8, bool eightBit) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned unit = static_cast<unsigned char>(utf8[i]);
    if (unit == 0xC3) unit = 0xC0 | (static_cast<unsigned char>(utf8[++i]) & 0x3F);
    out.push_back(static_cast<char>(unit));
    if (!eightBit) out.push_back('\0');
  }
  return out;
}

// "name"=PREFIX then the bytes, wrapped over lines of at most 80 characters
// as export tools write them.
void AppendHex(std::string& text, const std::string& head, std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  text += head;
  size_t column = head.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0 && column + 3 > 79) {
      text += "\\\r\n  ";
      column = 2;
    }
    auto byte = static_cast<unsigned char>(bytes[i]);
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
    column += 2;
    if (i + 1 < bytes.size()) {
      text.push_back(',');
      ++column;
    }
  }
  text += "\r\n";
}

// A profile of about `megabytes` MB: keys of 1000 values each with a
// default value, numbers, quoted texts, binary, expandable and multi-string
// texts, qwords and other types as hex lists (the long ones over several
// lines), deleted values, now and then a key made and deleted again, and
// comments between the keys.
std::string MakeProfile(size_t megabytes, Encoding encoding) {
  bool eightBit = encoding == kRegedit4;
  std::string text = eightBit ? "REGEDIT4\r\n" : "Windows Registry Editor Version 5.00\r\n";
  const size_t want = megabytes * 1000000 / (encoding == kUtf16 ? 2 : 1);
  char line[200];
  for (unsigned key = 0; text.size() < want; ++key) {
    std::snprintf(line, sizeof(line), "\r\n; group %u\r\n[HKEY_LOCAL_MACHINE\\Software\\Bench\\Group%05u]\r\n", key,
                  key);
    text += line;
    std::snprintf(line, sizeof(line), "@=\"group %u\"\r\n", key);
    text += line;
    for (unsigned v = 0; v < 1000; ++v) {
      std::string head;
      switch (v % 8) {
        case 0: std::snprintf(line, sizeof(line), "\"Number%04u\"=dword:%08x\r\n", v, key * 1000 + v); break;
        case 1:
          std::snprintf(line, sizeof(line), "\"Text%04u\"=\"value %u of group %u, \\\"quoted\\\" caf\xC3\xA9\"\r\n", v,
                        v, key);
          break;
        case 2: {
          std::snprintf(line, sizeof(line), "\"Binary%04u\"=hex:", v);
          std::string bytes;
          for (unsigned b = 0; b < 16; ++b) bytes.push_back(static_cast<char>(key * 7 + v * 13 + b * 31));
          AppendHex(text, line, bytes, key % 2 == 1);
          continue;
        }
        case 3: {
          std::snprintf(line, sizeof(line), "%%SystemRoot%%\\system32\\v%u.dll", v);
          std::string bytes = TextBytes(line, eightBit) + std::string(eightBit ? 1 : 2, '\0');
          std::snprintf(line, sizeof(line), "\"Path%04u\"=hex(2):", v);
          AppendHex(text, line, bytes, false);
          continue;
        }
        case 4: {
          std::string zero(eightBit ? 1 : 2, '\0');
          std::snprintf(line, sizeof(line), "second %u", v);
          std::string bytes = TextBytes("first", eightBit) + zero + TextBytes(line, eightBit) + zero + zero;
          std::snprintf(line, sizeof(line), "\"List%04u\"=hex(7):", v);
          AppendHex(text, line, bytes, false);
          continue;
        }
        case 5: {
          std::snprintf(line, sizeof(line), "\"Big%04u\"=hex(b):", v);
          std::string bytes;
          for (unsigned b = 0; b < 8; ++b) bytes.push_back(static_cast<char>((key * 1000 + v) >> (8 * (b % 4))));
          AppendHex(text, line, bytes, false);
          continue;
        }
        case 6: {
          static const unsigned kTypes[] = {0, 5, 4, 0xa};
          unsigned type = kTypes[(v / 8) % 4];
          std::snprintf(line, sizeof(line), "\"Other%04u\"=hex(%x):", v, type);
          AppendHex(text, line, std::string(type == 0 ? 0 : type == 0xa ? 6 : 4, static_cast<char>(v)), false);
          continue;
        }
        case 7:
          if (v % 64 == 63) std::snprintf(line, sizeof(line), "\"Number%04u\"=-\r\n", v - 7);
          else std::snprintf(line, sizeof(line), "\"Name%04u\"=\"entry %u\"\r\n", v, v);
          break;
      }
      text += line;
    }
    if (key % 50 == 49) {
      std::snprintf(line, sizeof(line),
                    "\r\n[HKEY_LOCAL_MACHINE\\Software\\Bench\\Old%05u\\Sub]\r\n\"X\"=dword:00000001\r\n"
                    "\r\n[-HKEY_LOCAL_MACHINE\\Software\\Bench\\Old%05u]\r\n",
                    key, key);
      text += line;
    }
  }
  if (encoding == kUtf8) return text;
  std::string bytes = encoding == kUtf16 ? "\xFF\xFE" : "";
  return bytes + TextBytes(text, eightBit);
}

std::string ProfilePath(Encoding encoding) {
  std::string path = g_dir + "/profile" + std::to_string(encoding) + ".reg";
  if (!std::filesystem::exists(path)) {
    std::string bytes = MakeProfile(50, encoding);
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  return path;
}

// The floors: the file read whole, and as many bytes written whole to a new
// file renamed over the old one, with plain system calls.
double FloorReadMs(const std::string& path, size_t size) {
  auto start = std::chrono::steady_clock::now();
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
  return MsSince(start);
}

double FloorWriteMs(size_t size) {
  std::string target = g_dir + "/floor.reg", temp = target + ".tmp";
  std::string bytes(size, 'x');
  auto start = std::chrono::steady_clock::now();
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
  return MsSince(start);
}

void Report(benchmark::State& state, Figures& figures, size_t fileSize, long long peak) {
  figures.peakTimesFile = static_cast<double>(peak) / static_cast<double>(fileSize);
  figures.fileSize = fileSize;
  state.counters["file_MB"] = static_cast<double>(fileSize) / 1e6;
  state.counters["floor_ms"] = Median(figures.floorMs);
  state.counters["peak_heap_x_file"] = figures.peakTimesFile;
}

void Load(benchmark::State& state) {
  auto encoding = static_cast<Encoding>(state.range(0));
  std::string path = ProfilePath(encoding);
  size_t size = std::filesystem::file_size(path);
  Figures& figures = g_figures[std::string("Profile_Load/") + kEncodingNames[encoding]];
  char error[512];
  long long peak = 0;
  for (auto _ : state) {
    figures.floorMs.push_back(FloorReadMs(path, size));
    g_peak = g_live.load();
    long long before = g_live.load();
    auto start = std::chrono::steady_clock::now();
    if (handset_start(path.c_str(), error, sizeof(error)) != 0) state.SkipWithError(error);
    double ms = MsSince(start);
    peak = std::max(peak, g_peak.load() - before);
    figures.ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
    handset_stop();
  }
  Report(state, figures, size, peak);
}

// One value set, then the save: the profile read again under its lock (and
// found as this handset left it), the change applied, the whole file
// written and renamed over the old one. Peak counts everything live, the
// loaded registry included.
void Save(benchmark::State& state) {
  auto encoding = static_cast<Encoding>(state.range(0));
  std::string path = ProfilePath(encoding);
  std::string work = path + ".work.reg";
  std::filesystem::copy_file(path, work, std::filesystem::copy_options::overwrite_existing);
  size_t size = std::filesystem::file_size(work);
  Figures& figures = g_figures[std::string("Profile_Save/") + kEncodingNames[encoding]];
  char error[512];
  if (handset_start(work.c_str(), error, sizeof(error)) != 0) {
    state.SkipWithError(error);
    return;
  }
  long long peak = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    handset_set_dword(2, "Software\\Bench\\Group00007", "Number0008", ++n);
    figures.floorMs.push_back(FloorWriteMs(size));
    g_peak = g_live.load();
    auto start = std::chrono::steady_clock::now();
    if (handset_save(work.c_str(), error, sizeof(error)) != 0) state.SkipWithError(error);
    double ms = MsSince(start);
    peak = std::max(peak, g_peak.load());
    figures.ms.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  handset_stop();
  Report(state, figures, size, peak);
}

void Register() {
  for (int encoding = 0; encoding < kEncodings; ++encoding) {
    benchmark::RegisterBenchmark((std::string("Profile_Load/") + kEncodingNames[encoding]).c_str(), Load)
        ->Arg(encoding)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark((std::string("Profile_Save/") + kEncodingNames[encoding]).c_str(), Save)
        ->Arg(encoding)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
}

// One summary line: a figure, its goal, and whether it is met.
bool PrintGoal(const std::string& name, double value, const char* unit, double goal) {
  bool met = value <= goal;
  std::printf("   %-34s %8.2f%-3s goal <= %.0f%s  %s\n", name.c_str(), value, unit, goal, unit,
              met ? "met" : "NOT MET");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = std::filesystem::temp_directory_path().string() + "/profile-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return 1;
  g_dir = base;
  // Every large block comes fresh from the system, as in a command that
  // loads a profile once; otherwise whether a block's pages were touched
  // already would depend on what ran before in this program, and a read's
  // floor with it (from 7 to 40 ms for the same 50 MB here).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  benchmark::Initialize(&argc, argv);
  Register();
  // Colour only on a terminal, as ./dev bench asks of the other suite.
  benchmark::ConsoleReporter reporter(::isatty(1) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\n== Large profiles (about 50 MB, every type; medians of %s) ==\n", "5 runs, each beside its floor");
  bool all = true, every = true;
  for (const char* encoding : kEncodingNames) {
    const Figures& load = g_figures[std::string("Profile_Load/") + encoding];
    const Figures& save = g_figures[std::string("Profile_Save/") + encoding];
    every &= !load.ms.empty() && !save.ms.empty();
    if (load.ms.empty() && save.ms.empty()) continue;
    std::printf("   %s, %.1f MB:\n", encoding, static_cast<double>(std::max(load.fileSize, save.fileSize)) / 1e6);
    if (!load.ms.empty()) {
      double ms = Median(load.ms);
      all &= PrintGoal("load", ms, " ms", 1000);
      all &= PrintGoal("load / plain read", ms / Median(load.floorMs), "x", 3);
      all &= PrintGoal("load peak heap / file", load.peakTimesFile, "x", 4);
    }
    if (!save.ms.empty()) {
      double ms = Median(save.ms);
      all &= PrintGoal("save", ms, " ms", 1000);
      all &= PrintGoal("save / plain write and rename", ms / Median(save.floorMs), "x", 3);
      all &= PrintGoal("save peak heap / file", save.peakTimesFile, "x", 4);
    }
  }
  std::printf("   %s\n", !all ? "a goal is NOT MET" : every ? "every goal met" : "every goal measured met");
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
