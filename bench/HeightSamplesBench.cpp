// Height sample formatting benchmark: the lines of one large block (999 x 999 samples in absolute
// coordinates, x near 500123 and y near 3320456) written by the shipped writer, which gives every
// number the fewest digits that read back to it, beside the references of the same run: the
// six-digit to_chars writer of earlier releases, a default stream (six digits, the files' earlier text),
// and a stream at 17 and 9 digits (the straightforward exact text).
//
//   vantrel_bench_HeightSamplesBench [REPEATS]
//
// Output: one line per writer: the best wall time of REPEATS (default 5), the bytes written, the
// distinct sample positions its text keeps, and the time as a multiple of the default stream's.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <locale>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
    double x;
    double y;
    float h;
};

// Samples column by column as the stitching writes them, at 0.1 m from a 32-bit block corner.
std::vector<Sample> BlockSamples()
{
    constexpr int kSide = 999;
    constexpr double kResolution = 0.1;
    const double minX = static_cast<double>(500123.456f);
    const double minY = static_cast<double>(3320456.789f);
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(kSide) * kSide);
    for (int column = 0; column < kSide; ++column) {
        for (int row = 0; row < kSide; ++row) {
            const float height =
                10.0f + 0.0137f * static_cast<float>(column) - 0.0071f * static_cast<float>(row);
            samples.push_back({column * kResolution + minX, row * kResolution + minY, height});
        }
    }
    return samples;
}

// Counts what passes through, so every writer pays for its text and nothing for a disk.
class CountingBuffer : public std::streambuf {
public:
    std::size_t bytes = 0;
    std::string kept;
    bool keep = false;

protected:
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        bytes += static_cast<std::size_t>(count);
        if (keep) {
            kept.append(text, static_cast<std::size_t>(count));
        }
        return count;
    }
    int overflow(int c) override
    {
        if (c != traits_type::eof()) {
            const char character = static_cast<char>(c);
            xsputn(&character, 1);
        }
        return c;
    }
};

using Writer = std::function<void(std::ostream&, const std::vector<Sample>&)>;

void ShortestWriter(std::ostream& out, const std::vector<Sample>& samples)
{
    DataCompiler::CHeightSampleLines lines(out);
    for (const Sample& s : samples) {
        lines.Add(s.x, s.y, s.h);
    }
    lines.Flush();
}

// The writer of earlier releases: to_chars at six significant digits, lines gathered in 1 MiB.
void SixDigitWriter(std::ostream& out, const std::vector<Sample>& samples)
{
    std::string text;
    const auto append = [&text](double value, char separator) {
        char digits[32];
        const std::to_chars_result end =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 6);
        text.append(digits, end.ptr);
        text.push_back(separator);
    };
    for (const Sample& s : samples) {
        append(s.x, ' ');
        append(s.y, ' ');
        append(static_cast<double>(s.h), '\n');
        if (text.size() >= (std::size_t{1} << 20)) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            text.clear();
        }
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void StreamWriter(std::ostream& out, const std::vector<Sample>& samples)
{
    for (const Sample& s : samples) {
        out << s.x << ' ' << s.y << ' ' << s.h << '\n';
    }
}

// Exact but not shortest: 17 digits for a double, 9 for a float.
void ExactStreamWriter(std::ostream& out, const std::vector<Sample>& samples)
{
    for (const Sample& s : samples) {
        out << std::setprecision(17) << s.x << ' ' << s.y << ' ' << std::setprecision(9) << s.h << '\n';
    }
}

struct Result {
    double seconds = 0;
    std::size_t bytes = 0;
    std::size_t positions = 0;
};

Result Measure(const Writer& writer, const std::vector<Sample>& samples, int repeats)
{
    Result result;
    result.seconds = 1e30;
    for (int i = 0; i < repeats; ++i) {
        CountingBuffer buffer;
        std::ostream out(&buffer);
        out.imbue(std::locale::classic());
        const Clock::time_point start = Clock::now();
        writer(out, samples);
        out.flush();
        result.seconds =
            std::min(result.seconds, std::chrono::duration<double>(Clock::now() - start).count());
        result.bytes = buffer.bytes;
    }
    // What the text keeps of the positions, read back as a reader of the file would.
    CountingBuffer buffer;
    buffer.keep = true;
    std::ostream out(&buffer);
    out.imbue(std::locale::classic());
    writer(out, samples);
    out.flush();
    std::istringstream in(buffer.kept);
    in.imbue(std::locale::classic());
    std::set<std::pair<double, double>> positions;
    double x = 0, y = 0, h = 0;
    while (in >> x >> y >> h) {
        positions.insert({x, y});
    }
    result.positions = positions.size();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::vector<Sample> samples = BlockSamples();
    const std::pair<const char*, Writer> writers[] = {
        {"default stream (6 digits, reference)", StreamWriter},
        {"to_chars 6 digits (earlier releases)", SixDigitWriter},
        {"stream 17/9 digits (exact, straightforward)", ExactStreamWriter},
        {"shortest to_chars (shipped)", ShortestWriter},
    };
    std::printf("%zu samples, best of %d\n", samples.size(), repeats);
    double reference = 0;
    for (const auto& [name, writer] : writers) {
        const Result result = Measure(writer, samples, repeats);
        if (reference == 0) {
            reference = result.seconds;
        }
        std::printf("%-45s %8.3f s %11zu bytes %9zu positions  x%.2f of the default stream\n", name,
                    result.seconds, result.bytes, result.positions, result.seconds / reference);
    }
    return 0;
}
