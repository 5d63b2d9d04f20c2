// Throughput of a bounded channel between tasks on a four-thread runtime, and
// the round trip of a blocking-pool call.
#include <benchmark/benchmark.h>

#include "base/channel.hpp"
#include "base/runtime.hpp"

namespace quorvel {
namespace {

// Each iteration builds a new channel because the sender closes it at the end, and a closed
// channel takes no more values.
void BM_ChannelPassValues(benchmark::State& state) {
  Runtime rt({.threads = 4, .blocking_threads = 2});
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int values = 100000;
  for (auto _ : state) {
    Channel<int> ch(capacity);
    TaskGroup group(rt.io());
    // The channel is a parameter, not a capture: a coroutine frame keeps its own copy of
    // parameters, while captures would vanish with the temporary lambda.
    group.spawn([](Channel<int> ch) -> Task<void> {
      for (int i = 0; i < values; ++i) (void)co_await ch.send(i);
      // Without the close, the receiver would wait forever on the drained queue.
      ch.close();
    }(ch));
    auto sum = rt.block_on([](Channel<int> ch) -> Task<long> {
      long sum = 0;
      for (;;) {
        auto v = co_await ch.recv();
        if (!v) break;
        sum += *v;
      }
      co_return sum;
    }(ch));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * values);
}
BENCHMARK(BM_ChannelPassValues)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  Runtime rt({.threads = 4, .blocking_threads = 2});
  constexpr int calls = 10000;
  for (auto _ : state) {
    rt.block_on([]() -> Task<void> {
      // Each call is awaited before the next begins, so this measures one call at a time, not the
      // pool's parallel throughput.
      for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(co_await run_blocking([i] { return i; }));
    }());
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_RunBlockingRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel

BENCHMARK_MAIN();
