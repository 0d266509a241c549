/*
 * Builds averaged, roughly half-size copies of a raster from rows fed top to bottom, without
 * keeping the whole raster in memory. Each batch of full-size rows goes down a chain of levels:
 * Reduce makes the level rows that the batch completes, AppendRows collects them into strips for
 * the caller's write function, and the same rows are then the input of the next level. RunInSlices
 * spreads the averaging over pool workers, while strips are handed on from the calling thread. A
 * failed write or too many rows makes the object refuse further rows, and Complete tells whether
 * the levels were delivered whole.
 */
#include "DataCompiler/Outputs/GeoTiffOverviews.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include "DataCompiler/Concurrency/ThreadPool.h"

namespace DataCompiler {

namespace {

// Full-size rows averaged in one go: few enough that a wide raster's rows stay small in memory,
// enough to give every worker some rows.
constexpr int kBatchRows = 128;

// GDAL's windows end where their edges fall within this of a pixel edge.
constexpr double kEdgeTolerance = 1e-8;

// A pixel type gives Level and State the sample type, the running sum and the two steps of an
// average: Add for each covered pixel, then ToPixel once. RgbaPixels and HeightPixels must keep
// the same shape, as the templates call both alike.
struct RgbaPixels {
    using Sample = unsigned char;
    static constexpr int kChannels = 4;
    struct Sum {
        double red = 0.0;
        double green = 0.0;
        double blue = 0.0;
        double weight = 0.0;
    };
    // Only drawn pixels (alpha not 0) count.
    static void Add(Sum& to, const Sample* pixel, double weight, float)
    {
        // Alpha is a mask here and not a weight, so a level pixel over one drawn pixel of red 200
        // and three empty ones gets red 200, not 50.
        if (pixel[3] != 0) {
            to.red += pixel[0] * weight;
            to.green += pixel[1] * weight;
            to.blue += pixel[2] * weight;
            to.weight += weight;
        }
    }
    // Rounded half up, as GDAL rounds its 8-bit averages.
    static Sample RoundedMean(double sum, double weight) { return static_cast<Sample>(sum / weight + 0.5); }
    static void ToPixel(const Sum& sum, float, Sample* pixel)
    {
        // With nothing drawn below, all four samples become 0, and RoundedMean is kept from
        // dividing by zero.
        if (!(sum.weight > 0.0)) {
            std::fill(pixel, pixel + kChannels, Sample{0});
            return;
        }
        // Equal weights of 10 and 11 give 10.5; adding 0.5 makes 11, and the cast cuts off any
        // fraction.
        pixel[0] = RoundedMean(sum.red, sum.weight);
        pixel[1] = RoundedMean(sum.green, sum.weight);
        pixel[2] = RoundedMean(sum.blue, sum.weight);
        pixel[3] = 255;
    }
};

struct HeightPixels {
    using Sample = float;
    static constexpr int kChannels = 1;
    struct Sum {
        double total = 0.0;
        double weight = 0.0;
    };
    static void Add(Sum& to, const Sample* pixel, double weight, float noData)
    {
        // The test is for the exact value, so the nodata value given has to be the very float that
        // the rows hold.
        if (*pixel != noData) {
            to.total += static_cast<double>(*pixel) * weight;
            to.weight += weight;
        }
    }
    static void ToPixel(const Sum& sum, float noData, Sample* pixel)
    {
        *pixel = sum.weight > 0.0 ? static_cast<float>(sum.total / sum.weight) : noData;
    }
};

// The pixels of the level above that one level pixel covers along one axis, as GDAL's averaging
// takes them: the level pixel spans [i, i + 1) x ratio (ratio = size above / size, 2 or a little
// under for odd sizes), and a pixel above counts by how much of it lies inside, so at most three
// pixels with the outer two in part.
struct Span {
    int first = 0;
    int count = 0;
    double weights[3] = {0.0, 0.0, 0.0};
};

// Five pixels above and three in the level give a ratio of 1.667: pixel 0 takes above pixels 0 and
// 1 with weights 1 and 0.667, pixel 1 takes 1 to 3 with 0.333, 1 and 0.333, and pixel 2 takes 3
// and 4 with 0.667 and 1. Neighbouring spans can thus share a pixel, which is why Reduce keeps
// some rows between calls.
Span SpanOf(int index, int size, int aboveSize)
{
    const double ratio = static_cast<double>(aboveSize) / size;
    const double from = index * ratio;
    // The last pixel ends exactly at the edge of the level above, so that rounding in the product
    // cannot lose or add a pixel there.
    const double to = index == size - 1 ? static_cast<double>(aboveSize) : (index + 1) * ratio;
    Span span;
    // The tolerance keeps an edge that rounding left just short of a whole number from pulling in
    // a pixel that is hardly covered: a `from` of 3.9999999999 starts at pixel 4, not 3.
    span.first = std::max(0, static_cast<int>(std::floor(from + kEdgeTolerance)));
    const int end = std::min(aboveSize, static_cast<int>(std::ceil(to - kEdgeTolerance)));
    for (int k = span.first; k < end && span.count < 3; ++k) {
        span.weights[span.count++] = std::min(to, k + 1.0) - std::max(from, static_cast<double>(k));
    }
    // A span names at least one pixel, so that an average over it has a weight to divide by.
    if (span.count == 0) {
        span.count = 1;
        span.weights[0] = 1.0;
    }
    return span;
}

// One overview level: the rows of the level above that its next rows still need, the strip of
// finished rows not yet handed on, and the rows last made, which feed the level below.
template <class Pixels>
struct Level {
    using Sample = typename Pixels::Sample;
    int width = 0;
    int height = 0;
    int aboveWidth = 0;
    int aboveHeight = 0;
    // Between calls the window holds exactly the rows from `windowFirst` up to this count.
    int aboveRowsSeen = 0;
    int rowsMade = 0;
    int rowsHandedOn = 0;
    // One span per level pixel across, worked out once because every row uses the same ones.
    std::vector<Span> columns;
    // Rows of the level above from row `windowFirst` on.
    std::vector<Sample> window;
    int windowFirst = 0;
    std::vector<Sample> strip;
    int stripFilled = 0;
    // Overwritten by each Reduce, so the level below has to read them within the same batch.
    std::vector<Sample> pixels;
};

std::size_t RowSamples(int width, std::size_t channels) { return static_cast<std::size_t>(width) * channels; }

}  // namespace

// The slice length is count / workers rounded up: 10 rows on 4 workers go out as 3, 3, 3 and 1,
// and 9 rows on 8 workers as only five slices. A count of 0 still calls work(0, 0) once, on the
// calling thread.
void RunInSlices(ThreadPool& pool, std::size_t workers, int count, const std::function<void(int, int)>& work)
{
    const std::size_t slices = std::max<std::size_t>(1, workers);
    const int slice = std::max(1, static_cast<int>((static_cast<std::size_t>(count) + slices - 1) / slices));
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
            // The first failure in slice order is kept, and later ones are dropped.
            failure = failure ? failure : std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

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
    // Once set it stays set, and AddRows turns away whatever comes after.
    bool failed = false;
    // Only the vector that matches `kind` is filled, so the Pixels type has to be picked from
    // `kind` before any template here is called.
    std::vector<Level<RgbaPixels>> rgba;
    std::vector<Level<HeightPixels>> heights;

    template <class Pixels>
    std::vector<Level<Pixels>>& Levels()
    {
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
        // Entry i holds level i + 1, since level 0 is the raster itself and is not stored.
        for (int i = 0; i < levels; ++i) {
            Level<Pixels>& level = all[static_cast<std::size_t>(i)];
            level.width = LevelSize(width, i + 1);
            level.height = LevelSize(height, i + 1);
            level.aboveWidth = LevelSize(width, i);
            level.aboveHeight = LevelSize(height, i);
            for (int x = 0; x < level.width; ++x) {
                level.columns.push_back(SpanOf(x, level.width, level.aboveWidth));
            }
        }
    }

    // Hands on the strip of finished rows.
    template <class Pixels>
    bool HandOn(int levelNumber, Level<Pixels>& level, const WriteRowsFn& write)
    {
        // The counters move on even when the write failed, so rowsHandedOn alone does not prove
        // success; Complete looks at `failed` first.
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
        // Allocated on first use and no taller than the level, so a small level does not take the
        // memory of a full strip.
        if (level.strip.empty()) {
            level.strip.resize(rowSamples * static_cast<std::size_t>(std::min(stripRows, level.height)));
        }
        for (int row = 0; row < rows; ++row) {
            std::copy(pixels + static_cast<std::size_t>(row) * rowSamples,
                      pixels + static_cast<std::size_t>(row + 1) * rowSamples,
                      level.strip.data() + static_cast<std::size_t>(level.stripFilled) * rowSamples);
            ++level.stripFilled;
            // A level of 300 rows with strips of 128 hands on 128, 128 and 44 rows, the last strip
            // going out short because the level is finished.
            const bool last = level.rowsHandedOn + level.stripFilled == level.height;
            if ((level.stripFilled == stripRows || last) && !HandOn(levelNumber, level, write)) {
                return false;
            }
        }
        return true;
    }

    // Takes the next `count` rows of the level above and makes every level row they complete,
    // into level.pixels; returns how many.
    template <class Pixels>
    int Reduce(Level<Pixels>& level, const typename Pixels::Sample* rows, int count, ThreadPool& pool,
               std::size_t workers)
    {
        using Sample = typename Pixels::Sample;
        const std::size_t aboveRow = RowSamples(level.aboveWidth, Pixels::kChannels);
        level.window.insert(level.window.end(), rows, rows + static_cast<std::size_t>(count) * aboveRow);
        level.aboveRowsSeen += count;
        // A level row can be made once the last row of its span has arrived. With 5 rows above, 3
        // in the level and 2 received so far, row 0 needs rows 0 and 1 and is made, while row 1
        // reaches down to row 3 and has to wait.
        int end = level.rowsMade;
        while (end < level.height) {
            const Span span = SpanOf(end, level.height, level.aboveHeight);
            if (span.first + span.count > level.aboveRowsSeen) {
                break;
            }
            ++end;
        }
        const int made = end - level.rowsMade;
        const std::size_t levelRow = RowSamples(level.width, Pixels::kChannels);
        level.pixels.resize(static_cast<std::size_t>(made) * levelRow);
        const float blank = noData;
        // Each slice writes its own rows of level.pixels and only reads the window, so no lock is
        // needed. rowsMade must not change until all slices are done, since they count their rows
        // from it.
        RunInSlices(pool, workers, made, [&](int first, int slice) {
            for (int out = first; out < first + slice; ++out) {
                const Span span = SpanOf(level.rowsMade + out, level.height, level.aboveHeight);
                Sample* target = level.pixels.data() + static_cast<std::size_t>(out) * levelRow;
                for (int x = 0; x < level.width; ++x) {
                    const Span& column = level.columns[static_cast<std::size_t>(x)];
                    typename Pixels::Sum sum;
                    for (int r = 0; r < span.count; ++r) {
                        const Sample* row =
                            level.window.data() +
                            static_cast<std::size_t>(span.first + r - level.windowFirst) * aboveRow;
                        for (int c = 0; c < column.count; ++c) {
                            Pixels::Add(sum,
                                        row + static_cast<std::size_t>(column.first + c) * Pixels::kChannels,
                                        span.weights[r] * column.weights[c], blank);
                        }
                    }
                    Pixels::ToPixel(sum, blank, target + static_cast<std::size_t>(x) * Pixels::kChannels);
                }
            }
        });
        level.rowsMade = end;
        // The rows above that no later level row needs are let go.
        const int keepFrom =
            end < level.height ? SpanOf(end, level.height, level.aboveHeight).first : level.aboveRowsSeen;
        // In the case of 5 rows above and 2 received, level row 1 starts at above row 1, so only
        // row 0 is dropped and windowFirst becomes 1. Once the level is finished, the whole window
        // goes.
        const int drop = std::max(0, keepFrom - level.windowFirst);
        level.window.erase(
            level.window.begin(),
            level.window.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(drop) * aboveRow));
        level.windowFirst += drop;
        return made;
    }

    template <class Pixels>
    bool AddBatch(const typename Pixels::Sample* pixels, int rows, ThreadPool& pool, std::size_t workers,
                  const WriteRowsFn& write)
    {
        std::vector<Level<Pixels>>& all = Levels<Pixels>();
        // The count changes on the way down: what one level made is what the next receives. A
        // level that made nothing ends the chain for this batch, and the levels below it wait for
        // a later one.
        int count = rows;
        // Each level is made from the one above it, as GDAL makes its averaged overviews.
        for (std::size_t i = 0; i < all.size() && count > 0; ++i) {
            Level<Pixels>& level = all[i];
            count = Reduce(level, i == 0 ? pixels : all[i - 1].pixels.data(), count, pool, workers);
            if (!AppendRows(static_cast<int>(i) + 1, level, level.pixels.data(), count, write)) {
                return false;
            }
        }
        return true;
    }

    template <class Pixels>
    bool Add(const void* pixels, int rows, ThreadPool& pool, std::size_t workers, const WriteRowsFn& write)
    {
        const auto* samples = static_cast<const typename Pixels::Sample*>(pixels);
        const std::size_t rowSamples = RowSamples(width, Pixels::kChannels);
        // Fixed batches bound the window and level.pixels however many rows the caller passes at
        // once. Where the batches are cut does not change the result, as Reduce carries unfinished
        // rows over.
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

COverviewLevels::~COverviewLevels() = default;

bool COverviewLevels::AddRows(const void* pixels, int rows, ThreadPool& pool, std::size_t workers,
                              const WriteRowsFn& write)
{
    State& state = *m_state;
    // Compared with the rows still to come instead of being added to rowsSeen, so that a huge
    // `rows` cannot overflow the sum.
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
    // A size of 5 gives 3, 2 and 1 at levels 1, 2 and 3, and stays 1 from there on. The shift
    // stops at 62 so that both the factor and this sum fit 64 bits.
    return static_cast<int>((static_cast<std::int64_t>(std::max(0, fullSize)) + factor - 1) / factor);
}

bool COverviewLevels::MatchesGdalsAverage(int width, int height, int levels)
{
    // Sizes never grow with the level, so testing the last one covers those before it. A 3 x 100
    // raster has level widths 2 and 1, so it matches with one level but not with two.
    return !(height > width && levels > 0 && LevelSize(width, levels) == 1);
}

}  // namespace DataCompiler
