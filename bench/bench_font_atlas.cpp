// The font atlas the window builds while it opens, on a thread of its own beside the GL context:
// the system's fonts found and read, then every text style rasterised. The window's first frame
// waits for it.
#include <benchmark/benchmark.h>

#include <imgui.h>

#include "theme/theme.hpp"

namespace {

void BM_FontAtlas(benchmark::State& state) {
    for (auto _ : state) {
        ImFontAtlas atlas;
        theme::setup_emoji_fonts(atlas);
        benchmark::DoNotOptimize(atlas.TexPixelsAlpha8);
    }
}
BENCHMARK(BM_FontAtlas)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
