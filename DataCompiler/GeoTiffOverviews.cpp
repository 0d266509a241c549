/*
 * Builds the reduced-size levels of a raster while its full-size rows arrive in order, so the
 * whole raster need not be in memory. AddRows cuts its input into batches; for each batch a level
 * halves the rows of the level above, keeps the sums for the next level and copies the finished
 * pixels into a strip for the write callback. Levels pass on sums and counts, not rounded pixels,
 * so rounding errors do not build up from level to level. Carried rows, strips and row counters
 * live in one State, so calls on an object must come one at a time and in row order. A refused
 * call or a failed write is permanent.
 */
#include "DataCompiler/GeoTiffOverviews.h"

#include <algorithm>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "DataCompiler/ThreadPool.h"

namespace DataCompiler {

namespace {

// Full-size rows averaged in one go: few enough that the first level's sums of a wide raster
// stay small, enough to give every worker some rows.
constexpr int kBatchRows = 128;

// Pixel rules for RGBA where alpha is a mask, not a weight: zero leaves the pixel out of the mean,
// and any other value counts it in full. State's templates use this type and HeightPixels
// interchangeably, so both must keep the same member names and signatures.
struct RgbaPixels {
    using Sample = unsigned char;
    static constexpr int kChannels = 4;
    // 64 bits: a level pixel may cover up to 4^levels full-size pixels of up to 255 each.
    struct Sum {
        std::uint64_t red = 0;
        std::uint64_t green = 0;
        std::uint64_t blue = 0;
        std::uint64_t count = 0;
    };
    static Sum FromPixel(const Sample* pixel, float)
    {
        return pixel[3] != 0 ? Sum{pixel[0], pixel[1], pixel[2], 1} : Sum{};
    }
    static void Add(Sum& to, const Sum& sum)
    {
        to.red += sum.red;
        to.green += sum.green;
        to.blue += sum.blue;
        to.count += sum.count;
    }
    // (2 sum + count) / (2 count) is sum / count rounded half up, in integers.
    static Sample RoundedMean(std::uint64_t sum, std::uint64_t count)
    {
        // A sum of 5 over 2 pixels gives (10 + 2) / 4 = 3. The count must not be zero, which
        // ToPixel checks first. As no sample exceeds 255, the result fits the byte.
        return static_cast<Sample>((2 * sum + count) / (2 * count));
    }
    static void ToPixel(const Sum& sum, float, Sample* pixel)
    {
        // Without a valid pixel the result is zero in all channels, so its alpha marks it as
        // masked too.
        if (sum.count == 0) {
            std::fill(pixel, pixel + kChannels, Sample{0});
            return;
        }
        pixel[0] = RoundedMean(sum.red, sum.count);
        pixel[1] = RoundedMean(sum.green, sum.count);
        pixel[2] = RoundedMean(sum.blue, sum.count);
        // One valid pixel out of four is enough to make the result opaque, with that pixel's
        // colour undimmed.
        pixel[3] = 255;
    }
};

// Pixel rules for single-channel heights, where a sample exactly equal to noData is left out of
// the mean. Totals are doubles, so adding up many floats loses little precision.
struct HeightPixels {
    using Sample = float;
    static constexpr int kChannels = 1;
    struct Sum {
        double total = 0.0;
        std::uint64_t count = 0;
    };
    static Sum FromPixel(const Sample* pixel, float noData)
    {
        return *pixel != noData ? Sum{*pixel, 1} : Sum{};
    }
    static void Add(Sum& to, const Sum& sum)
    {
        to.total += sum.total;
        to.count += sum.count;
    }
    // Heights 10, noData, 20 and noData give 30 / 2 = 15; four noData samples give noData again.
    static void ToPixel(const Sum& sum, float noData, Sample* pixel)
    {
        *pixel = sum.count == 0 ? noData : static_cast<float>(sum.total / static_cast<double>(sum.count));
    }
};

// One overview level: the rows of the level above still waiting for their pair, the strip of
// finished rows not yet handed on, and the sums of the last batch, which feed the level below.
template <class Pixels>
struct Level {
    using Sample = typename Pixels::Sample;
    using Sum = typename Pixels::Sum;
    int width = 0;
    int height = 0;
    // Size of the level above, which is the full raster for level 1. An odd width means that the
    // last column has no right-hand neighbour.
    int aboveWidth = 0;
    int aboveHeight = 0;
    // Counted over all batches; reaching aboveHeight is what lets an unpaired row be finished
    // alone.
    int aboveRowsSeen = 0;
    // Also the index, within this level, of the first row in the current strip.
    int rowsHandedOn = 0;
    // One row of the level above (full-size samples for level 1, sums below) without its pair yet.
    std::vector<Sample> carriedPixels;
    std::vector<Sum> carriedSums;
    // The carried vectors keep their old contents after use, so only this flag tells whether a row
    // is waiting.
    bool carrying = false;
    std::vector<Sample> strip;
    // Rows filled so far; the strip itself keeps its full allocation.
    int stripFilled = 0;
    std::vector<Sum> sums;
    std::vector<Sample> pixels;
};

// The two CellSum overloads let Reduce run the same loop over samples and over sums. The row's
// pointer type picks one: this one turns a full-size pixel into a sum of one or no pixels.
template <class Pixels>
typename Pixels::Sum CellSum(const typename Pixels::Sample* row, int x, float noData)
{
    return Pixels::FromPixel(row + static_cast<std::size_t>(x) * Pixels::kChannels, noData);
}

template <class Pixels>
const typename Pixels::Sum& CellSum(const typename Pixels::Sum* row, int x, float)
{
    return row[x];
}

// Widens before multiplying, so that the product is not computed in int.
std::size_t RowSamples(int width, std::size_t channels) { return static_cast<std::size_t>(width) * channels; }

}  // namespace

// Splits the range into slices of equal size, the last perhaps shorter, and returns once all are
// done. With a count of 10 and 4 workers a slice is (10 + 3) / 4 = 3 rows, giving 3, 3, 3 and 1.
void RunInSlices(ThreadPool& pool, std::size_t workers, int count, const std::function<void(int, int)>& work)
{
    const std::size_t slices = std::max<std::size_t>(1, workers);
    const int slice = std::max(1, static_cast<int>((static_cast<std::size_t>(count) + slices - 1) / slices));
    // A single slice runs on the calling thread. A count of zero also ends here, so `work` must
    // accept zero rows.
    if (slice >= count) {
        work(0, count);
        return;
    }
    std::vector<std::future<void>> done;
    for (int first = 0; first < count; first += slice) {
        done.push_back(
            pool.enqueue([&work, first, rows = std::min(slice, count - first)] { work(first, rows); }));
    }
    // Every slice is waited for before a failure goes on, since each refers to `work`.
    std::exception_ptr failure;
    for (std::future<void>& finished : done) {
        try {
            finished.get();
        } catch (...) {
            // Keeps the first failure in slice order and drops later ones.
            failure = failure ? failure : std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Everything that lasts from one AddRows call to the next. Only the level vector that matches
// `kind` is filled; the other stays empty.
struct COverviewLevels::State {
    State(EOverviewPixels pixels, int fullWidth, int fullHeight, float blank, int strip)
        : kind(pixels), width(fullWidth), height(fullHeight), noData(blank), stripRows(strip)
    {
    }
    EOverviewPixels kind;
    int width;
    int height;
    float noData;
    int stripRows;
    int rowsSeen = 0;
    bool failed = false;
    std::vector<Level<RgbaPixels>> rgba;
    std::vector<Level<HeightPixels>> heights;

    template <class Pixels>
    std::vector<Level<Pixels>>& Levels()
    {
        // The branches return different types, so the choice has to be made at compile time.
        if constexpr (std::is_same_v<Pixels, RgbaPixels>) {
            return rgba;
        } else {
            return heights;
        }
    }
    template <class Pixels>
    const std::vector<Level<Pixels>>& Levels() const
    {
        if constexpr (std::is_same_v<Pixels, RgbaPixels>) {
            return rgba;
        } else {
            return heights;
        }
    }

    template <class Pixels>
    void Prepare(int levels)
    {
        std::vector<Level<Pixels>>& all = Levels<Pixels>();
        all.resize(static_cast<std::size_t>(levels));
        for (int i = 0; i < levels; ++i) {
            Level<Pixels>& level = all[static_cast<std::size_t>(i)];
            // Index i holds level number i + 1. A width of 5 gives 3 and then 2, the same as
            // halving the level above and rounding up, which is what Reduce produces.
            level.width = LevelSize(width, i + 1);
            level.height = LevelSize(height, i + 1);
            level.aboveWidth = LevelSize(width, i);
            level.aboveHeight = LevelSize(height, i);
        }
    }

    // Hands on the strip of finished rows.
    template <class Pixels>
    bool HandOn(int levelNumber, Level<Pixels>& level, const WriteRowsFn& write)
    {
        // The callback gets the level number, the strip's first row, its row count and its
        // samples. The next rows overwrite the same buffer, so the samples must be used or copied
        // during the call.
        const bool written = write(levelNumber, level.rowsHandedOn, level.stripFilled, level.strip.data());
        level.rowsHandedOn += level.stripFilled;
        level.stripFilled = 0;
        return written;
    }

    // Appends `rows` finished rows to the level's strip, handing it on whenever it is full or
    // holds the level's last row.
    template <class Pixels>
    bool AppendRows(int levelNumber, Level<Pixels>& level, const typename Pixels::Sample* pixels, int rows,
                    const WriteRowsFn& write)
    {
        const std::size_t rowSamples = RowSamples(level.width, Pixels::kChannels);
        // Allocated on first use, and no taller than the level itself.
        if (level.strip.empty()) {
            level.strip.resize(rowSamples * static_cast<std::size_t>(std::min(stripRows, level.height)));
        }
        for (int row = 0; row < rows; ++row) {
            std::copy(pixels + static_cast<std::size_t>(row) * rowSamples,
                      pixels + static_cast<std::size_t>(row + 1) * rowSamples,
                      level.strip.data() + static_cast<std::size_t>(level.stripFilled) * rowSamples);
            ++level.stripFilled;
            // A level of 300 rows with strips of 128 is handed on as 128, 128 and 44 rows.
            const bool last = level.rowsHandedOn + level.stripFilled == level.height;
            if ((level.stripFilled == stripRows || last) && !HandOn(levelNumber, level, write)) {
                return false;
            }
        }
        return true;
    }

    // Averages the next `count` rows of the level above (`rows`, each `Input`s of the level above's
    // width) into the level's next rows; the sums of those rows stay in level.sums.
    template <class Pixels, class Input>
    int Reduce(Level<Pixels>& level, std::vector<Input>& carried, const Input* rows, int count,
               ThreadPool& pool, std::size_t workers)
    {
        using Sum = typename Pixels::Sum;
        // A sum covers a whole pixel, while full-size samples come one per channel.
        const std::size_t channels = std::is_same_v<Input, Sum> ? 1 : Pixels::kChannels;
        const std::size_t aboveRow = RowSamples(level.aboveWidth, channels);
        std::vector<const Input*> inputs;
        inputs.reserve(static_cast<std::size_t>(count) + 1);
        // The carried row comes before the new ones in the raster, so it must be first for the
        // pairs to line up.
        if (level.carrying) {
            inputs.push_back(carried.data());
        }
        for (int row = 0; row < count; ++row) {
            inputs.push_back(rows + static_cast<std::size_t>(row) * aboveRow);
        }
        level.aboveRowsSeen += count;
        const bool lastRows = level.aboveRowsSeen == level.aboveHeight;
        // Take 9 rows above, arriving as 5 and then 4. The first batch gives 2 rows and carries
        // one; the second has n = 5 and is the last, so it gives 3. The total of 5 is the level's
        // height.
        const int n = static_cast<int>(inputs.size());
        // A row without its pair waits for the next batch, except the level above's last row.
        const int outRows = n / 2 + (lastRows && n % 2 == 1 ? 1 : 0);
        level.sums.resize(static_cast<std::size_t>(outRows) * level.width);
        level.pixels.resize(static_cast<std::size_t>(outRows) * level.width * Pixels::kChannels);
        const float blank = noData;
        // Slices write separate output rows and only read the inputs, so they need no lock.
        RunInSlices(pool, workers, outRows, [&](int first, int slice) {
            for (int out = first; out < first + slice; ++out) {
                const Input* upper = inputs[static_cast<std::size_t>(2 * out)];
                const Input* lower =
                    2 * out + 1 < n ? inputs[static_cast<std::size_t>(2 * out + 1)] : nullptr;
                Sum* sums = level.sums.data() + static_cast<std::size_t>(out) * level.width;
                for (int x = 0; x < level.width; ++x) {
                    Sum sum;
                    for (const Input* row : {upper, lower}) {
                        if (row == nullptr) {
                            continue;
                        }
                        Pixels::Add(sum, CellSum<Pixels>(row, 2 * x, blank));
                        // With an odd width above, the last pixel averages only the column that
                        // exists.
                        if (2 * x + 1 < level.aboveWidth) {
                            Pixels::Add(sum, CellSum<Pixels>(row, 2 * x + 1, blank));
                        }
                    }
                    sums[x] = sum;
                    Pixels::ToPixel(sum, blank,
                                    level.pixels.data() + (static_cast<std::size_t>(out) * level.width + x) *
                                                              Pixels::kChannels);
                }
            }
        });
        level.carrying = !lastRows && n % 2 == 1;
        // The row is copied because its buffer belongs to the caller or to the level above, which
        // reuses it for the next batch. This must come after the slices have run, since they may
        // still read the old carried row.
        if (level.carrying) {
            std::vector<Input> next(inputs.back(), inputs.back() + aboveRow);
            carried.swap(next);
        }
        return outRows;
    }

    template <class Pixels>
    bool AddBatch(const typename Pixels::Sample* pixels, int rows, ThreadPool& pool, std::size_t workers,
                  const WriteRowsFn& write)
    {
        std::vector<Level<Pixels>>& all = Levels<Pixels>();
        int count = rows;
        // Each level reads the sums that the one before it has just made, so the order matters. A
        // batch of 128 rows shrinks to 1 at level 7; level 8 can only carry that row, and the loop
        // stops. In the raster's last batch each level yields at least one row, so the loop
        // reaches the deepest level and no row stays carried.
        for (std::size_t i = 0; i < all.size() && count > 0; ++i) {
            Level<Pixels>& level = all[i];
            count = i == 0 ? Reduce(level, level.carriedPixels, pixels, count, pool, workers)
                           : Reduce(level, level.carriedSums, all[i - 1].sums.data(), count, pool, workers);
            if (!AppendRows(static_cast<int>(i) + 1, level, level.pixels.data(), count, write)) {
                return false;
            }
        }
        return true;
    }

    template <class Pixels>
    bool Add(const void* pixels, int rows, ThreadPool& pool, std::size_t workers, const WriteRowsFn& write)
    {
        // Rows must be packed without padding, as the stride is worked out from the width alone.
        const auto* samples = static_cast<const typename Pixels::Sample*>(pixels);
        const std::size_t rowSamples = RowSamples(width, Pixels::kChannels);
        // Since unpaired rows are carried over, the way rows are split into batches or calls does
        // not change the levels.
        for (int done = 0; done < rows; done += kBatchRows) {
            const int batch = std::min(kBatchRows, rows - done);
            if (!AddBatch<Pixels>(samples + static_cast<std::size_t>(done) * rowSamples, batch, pool, workers,
                                  write)) {
                return false;
            }
        }
        return true;
    }

    template <class Pixels>
    bool AllHandedOn() const
    {
        const std::vector<Level<Pixels>>& all = Levels<Pixels>();
        return std::all_of(all.begin(), all.end(),
                           [](const Level<Pixels>& level) { return level.rowsHandedOn == level.height; });
    }
};

// Negative sizes and level counts become zero. A strip holds at least one row, because AppendRows
// copies a row in before it checks whether the strip is full.
COverviewLevels::COverviewLevels(EOverviewPixels kind, int width, int height, int levels, float noData,
                                 int stripRows)
    : m_state(std::make_unique<State>(kind, std::max(0, width), std::max(0, height), noData,
                                      std::max(1, stripRows)))
{
    if (kind == EOverviewPixels::MaskedRgba) {
        m_state->Prepare<RgbaPixels>(std::max(0, levels));
    } else {
        m_state->Prepare<HeightPixels>(std::max(0, levels));
    }
}

// Defined here because destroying the unique_ptr needs the complete State type.
COverviewLevels::~COverviewLevels() = default;

bool COverviewLevels::AddRows(const void* pixels, int rows, ThreadPool& pool, std::size_t workers,
                              const WriteRowsFn& write)
{
    State& state = *m_state;
    // Subtracting keeps the check free of the overflow that rowsSeen + rows could cause. Too many
    // rows fail the whole object, not just this call.
    if (state.failed || rows < 0 || rows > state.height - state.rowsSeen) {
        state.failed = true;
        return false;
    }
    state.rowsSeen += rows;
    const bool added = state.kind == EOverviewPixels::MaskedRgba
                           ? state.Add<RgbaPixels>(pixels, rows, pool, workers, write)
                           : state.Add<HeightPixels>(pixels, rows, pool, workers, write);
    state.failed = !added;
    return added;
}

bool COverviewLevels::Complete() const
{
    const State& state = *m_state;
    // A raster of height zero is complete without any AddRows call.
    if (state.failed || state.rowsSeen != state.height) {
        return false;
    }
    return state.kind == EOverviewPixels::MaskedRgba ? state.AllHandedOn<RgbaPixels>()
                                                     : state.AllHandedOn<HeightPixels>();
}

int COverviewLevels::LevelSize(int fullSize, int level)
{
    // ceil(fullSize / 2^level), as GDAL sizes the overview of factor 2^level.
    const std::int64_t factor = std::int64_t{1} << std::min(level, 62);
    // A size of 1001 at level 3 gives (1001 + 7) / 8 = 126. The shift stops at 62 to stay within
    // 64 signed bits; by then any positive size has long been down to 1.
    return static_cast<int>((static_cast<std::int64_t>(std::max(0, fullSize)) + factor - 1) / factor);
}

}  // namespace DataCompiler
