// line_diff_text beside libdtl on 10,000-line texts. Both sides split the
// texts, diff them and render hunks to text, so the times compare whole
// jobs. Peak heap bytes per job come from the counting allocator below.

#include <benchmark/benchmark.h>
#include <dtl/dtl.hpp>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/file_changes.hpp"
#include "protocol/line_diff.hpp"

namespace {

// The replaced operator new and delete keep a running total of live heap bytes and its highest
// value, and both benchmarks share these counters. Each one builds its texts first, then sets the
// peak to the current total, so what it reports is the growth during its own loop.
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void note_alloc(void* p) {
  if (!p) return;
  // fetch_add returns the total before the addition, so the size is added once more to get the
  // total that includes this block.
  auto now = live_bytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  auto peak = peak_bytes.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  // malloc(0) may return null, which the next line would take for exhausted memory, so an empty
  // request asks for one byte.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
// GCC sees free() under a replaced operator delete as a mismatch; here the
// pair is ours on both sides.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before free, and by the same measure as in note_alloc, or the live
  // total would drift.
  live_bytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kLines = 10'000;

std::string make_text(int n, auto line_of) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line_of(i) + "\n";
  return out;
}

struct Texts {
  std::string old_text, new_text;
};

Texts texts_for(int shape) {
  auto plain = [](int i) { return "line " + std::to_string(i) + " of the original file"; };
  switch (shape) {
    case 0:  // one changed line
      return {make_text(kLines, plain), make_text(kLines, [&](int i) { return i == kLines / 2 ? "changed" : plain(i); })};
    case 1:  // no line in common
      return {make_text(kLines, plain), make_text(kLines, [](int i) { return "other " + std::to_string(i); })};
    default:  // every other line changed
      return {make_text(kLines, plain),
              make_text(kLines, [&](int i) { return i % 2 ? "edited " + std::to_string(i) : plain(i); })};
  }
}

// The order must follow the cases of texts_for, and shape must be 0 to 2.
const char* shape_name(int shape) {
  static const char* names[] = {"one_changed_line", "no_line_in_common", "every_other_line"};
  return names[shape];
}

void report_peak(benchmark::State& state, std::size_t before) {
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_bytes.load() - before) / (1024.0 * 1024.0);
}

void BM_orvo_line_diff(benchmark::State& state) {
  const auto t = texts_for(static_cast<int>(state.range(0)));
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
  peak_bytes.store(live_bytes.load());
  const auto before = live_bytes.load();
  for (auto _ : state) {
    auto d = orvo::protocol::line_diff_text(t.old_text, t.new_text);
    benchmark::DoNotOptimize(d);
  }
  report_peak(state, before);
}

void BM_dtl_line_diff(benchmark::State& state) {
  const auto t = texts_for(static_cast<int>(state.range(0)));
  state.SetLabel(shape_name(static_cast<int>(state.range(0))));
  peak_bytes.store(live_bytes.load());
  const auto before = live_bytes.load();
  for (auto _ : state) {
    std::vector<std::string> a, b;
    for (auto line : orvo::protocol::split_text_lines(t.old_text)) a.emplace_back(line);
    for (auto line : orvo::protocol::split_text_lines(t.new_text)) b.emplace_back(line);
    dtl::Diff<std::string> diff(a, b);
    // The hunks are built from the edit script that compose finds, so this order is required.
    diff.compose();
    diff.composeUnifiedHunks();
    std::ostringstream out;
    diff.printUnifiedFormat(out);
    benchmark::DoNotOptimize(out);
  }
  report_peak(state, before);
}

BENCHMARK(BM_orvo_line_diff)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_dtl_line_diff)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
