/*
 * Turns a part of a tile index into tab-separated text lines and back, and decides whether two
 * sets of run options describe the same run. Writing escapes each free-text field and puts the
 * closing line last; reading checks the header, splits and unescapes a line, then hands its fields
 * to one parser that fills the part. A part cut short can still be read, so the caller has to look
 * at its finished flag as well as the return value. The dataset path and tile list are first
 * brought to one form, so that plain equality is enough to compare them.
 */
#include "DataCompiler/Run/TileIndexPart.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/Dataset/DatasetTiles.h"

namespace DataCompiler {
namespace {

// First line of every part, with the version of its layout.
constexpr const char* kPartHeader = "vantrel tile index part 1";
constexpr const char* kFinishedLine = "finished";

// Fields are separated by tabs; a tab, line end or backslash inside one is written escaped.
std::string Escape(const std::string& text)
{
    // Once escaped, a field holds no raw tab or line end, so the reader can cut the text into
    // lines and fields first and unescape afterwards. A name made of a, tab, b is stored as the
    // four characters a\tb.
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string Unescape(const std::string& text)
{
    // Scans from the left and takes a backslash together with the character after it, so an
    // escaped backslash followed by t comes back as backslash and t, not as a tab. The last branch
    // covers the escaped backslash and leaves the character of an unknown pair as it is. A lone
    // backslash at the end is kept.
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            plain += text[i];
            continue;
        }
        const char next = text[++i];
        plain += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return plain;
}

std::vector<std::string> SplitFields(const std::string& line)
{
    // The result has at least one field, even for an empty line, which is why ParseLine may read
    // f[0] unchecked. A closing tab yields an empty last field, so a skipped tile with no detail
    // still counts four fields.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        // For the last field tab is npos, and substr cuts the resulting huge length down to the
        // end of the line.
        fields.push_back(Unescape(line.substr(start, tab - start)));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// The resolution in as many digits as bring back the same double.
std::string ExactNumber(double value)
{
    // Seventeen significant digits identify any finite double, so 0.1 is written as
    // 0.10000000000000001 and reads back equal. The comparisons of resolution and view are exact
    // and depend on this. The longest such text, sign and exponent included, fits the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Whole-field number conversions; false on anything else.
template <typename T>
bool ParseNumber(const std::string& text, T& value)
{
    std::istringstream stream(text);
    stream >> value;
    // The extraction must succeed and leave nothing behind: "12" passes, while "12x" and "12 "
    // fail at the peek.
    return !text.empty() && stream && stream.peek() == std::char_traits<char>::eof();
}

// "north 45" or "north 45 12.5": direction, tilt, and the reference height when one is set.
std::string ViewText(const SOrthophotoView& view)
{
    if (view.direction == EViewDirection::Vertical) {
        return ViewDirectionName(view.direction);
    }
    std::string text = std::string(ViewDirectionName(view.direction)) + " " + ExactNumber(view.tiltDegrees);
    if (view.hasReferenceHeight) {
        text += " " + ExactNumber(view.referenceHeight);
    }
    return text;
}

// The fields of a "view" line: direction, tilt and, when set, the reference height.
bool ParseViewFields(const std::vector<std::string>& f, SOrthophotoView& view)
{
    // The counts include the key itself in f[0]: three fields without a reference height, four
    // with one.
    if (f.size() != 3 && f.size() != 4) {
        return false;
    }
    // A vertical direction is refused because the writer leaves the line out for such a part.
    if (!ParseViewDirection(f[1].c_str(), view.direction) || view.direction == EViewDirection::Vertical ||
        !ParseNumber(f[2], view.tiltDegrees)) {
        return false;
    }
    view.hasReferenceHeight = f.size() == 4;
    return !view.hasReferenceHeight || ParseNumber(f[3], view.referenceHeight);
}

bool ParseLine(const std::vector<std::string>& f, TileIndexPart& part)
{
    // A line is accepted only when its key is known and its field count fits; anything else makes
    // the reader reject the whole part as damaged. Values go straight into the part, so after a
    // false return it may be partly filled. A new kind of line needs a branch here and a matching
    // write in WriteTileIndexPart.
    const std::string& key = f[0];
    if (key == "view") {
        return ParseViewFields(f, part.options.view);
    }
    if (key == "dataset" && f.size() == 2) {
        part.options.dataset = f[1];
        return true;
    }
    if (key == "tiles" && f.size() == 2) {
        part.options.tileList = f[1];
        return true;
    }
    if (key == "resolution" && f.size() == 2) {
        return ParseNumber(f[1], part.options.resolution);
    }
    if (key == "max-size" && f.size() == 2) {
        return ParseNumber(f[1], part.options.maxImageSize);
    }
    if (key == "ext" && f.size() == 2) {
        part.options.imageExtension = f[1];
        return true;
    }
    if (key == "tile-memory" && f.size() == 2) {
        return ParseNumber(f[1], part.options.tileMemoryBudget);
    }
    if (key == "shard" && f.size() == 3) {
        return ParseNumber(f[1], part.shard) && ParseNumber(f[2], part.options.shards);
    }
    if (key == "groups" && f.size() == 2) {
        return ParseNumber(f[1], part.groups);
    }
    if (key == "rendered" && f.size() == 2) {
        return ParseNumber(f[1], part.tilesRendered);
    }
    if (key == "tile" && f.size() == 6) {
        TileRect rect;
        const bool read = ParseNumber(f[2], rect.x) && ParseNumber(f[3], rect.y) &&
                          ParseNumber(f[4], rect.width) && ParseNumber(f[5], rect.height);
        // A stem that occurs twice keeps the rectangle of its later line.
        part.index[f[1]] = rect;
        return read;
    }
    if (key == "skipped" && f.size() == 4) {
        int reason = 0;
        const bool read =
            ParseNumber(f[1], reason) && reason >= 0 && reason <= static_cast<int>(ETileSkip::RenderFailed);
        part.skippedTiles.push_back(SSkippedTile{f[2], static_cast<ETileSkip>(reason), f[3]});
        return read;
    }
    if (key == "failed" && f.size() == 3) {
        part.failedOutputs.push_back(SFileProblem{f[1], f[2]});
        return true;
    }
    if (key == "skipped-file" && f.size() == 3) {
        part.skippedFiles.push_back(SFileProblem{f[1], f[2]});
        return true;
    }
    return false;
}

}  // namespace

bool SameView(const SOrthophotoView& a, const SOrthophotoView& b)
{
    // Tilt and height count only for oblique views, and the height only when both views set one,
    // so leftover values in unused fields do not make two equal runs differ.
    if (a.direction != b.direction) {
        return false;
    }
    if (a.direction == EViewDirection::Vertical) {
        return true;
    }
    return a.tiltDegrees == b.tiltDegrees && a.hasReferenceHeight == b.hasReferenceHeight &&
           (!a.hasReferenceHeight || a.referenceHeight == b.referenceHeight);
}

bool operator==(const RunOptions& a, const RunOptions& b)
{
    return a.dataset == b.dataset && a.tileList == b.tileList && a.resolution == b.resolution &&
           a.maxImageSize == b.maxImageSize && a.imageExtension == b.imageExtension &&
           a.tileMemoryBudget == b.tileMemoryBudget && a.shards == b.shards && SameView(a.view, b.view);
}

std::string DescribeDifferences(const RunOptions& found, const RunOptions& wanted)
{
    // Tests the same fields as operator==, so the text is empty exactly when the two are equal; a
    // field added to one must be added to the other. Two differences read, for example,
    // "resolution 0.5 (this run 0.25); shards 4 (this run 8)".
    std::string differences;
    const auto differ = [&differences](const std::string& what, const std::string& theirs,
                                       const std::string& ours) {
        differences += (differences.empty() ? "" : "; ") + what + " " + theirs + " (this run " + ours + ")";
    };
    const auto shardCount = [](std::size_t shards) {
        return shards == 0 ? std::string("none, a whole run") : std::to_string(shards);
    };
    if (found.dataset != wanted.dataset) {
        differ("dataset", found.dataset, wanted.dataset);
    }
    if (found.tileList != wanted.tileList) {
        differ("tile list", found.tileList.empty() ? "unknown" : found.tileList, wanted.tileList);
    }
    if (found.resolution != wanted.resolution) {
        differ("resolution", ExactNumber(found.resolution), ExactNumber(wanted.resolution));
    }
    if (found.maxImageSize != wanted.maxImageSize) {
        differ("size limit", std::to_string(found.maxImageSize), std::to_string(wanted.maxImageSize));
    }
    if (found.imageExtension != wanted.imageExtension) {
        differ("extension", found.imageExtension, wanted.imageExtension);
    }
    if (found.tileMemoryBudget != wanted.tileMemoryBudget) {
        differ("tile memory", std::to_string(found.tileMemoryBudget),
               std::to_string(wanted.tileMemoryBudget));
    }
    if (found.shards != wanted.shards) {
        differ("shards", shardCount(found.shards), shardCount(wanted.shards));
    }
    if (!SameView(found.view, wanted.view)) {
        differ("view", ViewText(found.view), ViewText(wanted.view));
    }
    return differences;
}

std::string TileListDigest(const std::string& tilesFolder)
{
    std::vector<std::string> names = ListTileFolders(tilesFolder);
    // The hash depends on order, so sorting makes the digest independent of the order in which the
    // folders are listed.
    std::sort(names.begin(), names.end());
    // FNV-1a, 64 bits, over the names each ended by a zero byte.
    std::uint64_t hash = 14695981039346656037ull;
    for (const std::string& name : names) {
        // The closing zero byte keeps name borders in the hash: without it "ab", "c" and "a", "bc"
        // would feed in the same bytes. The cast to unsigned char stops a negative char from being
        // sign-extended into the high bits.
        for (const char c : name + '\0') {
            hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        }
    }
    char text[40];
    // The count comes first, then sixteen hex digits; an empty list gives 0:cbf29ce484222325, the
    // untouched starting value.
    std::snprintf(text, sizeof text, "%zu:%016llx", names.size(), static_cast<unsigned long long>(hash));
    return text;
}

std::string NormalisedDataset(const std::string& dataFolder)
{
    std::error_code error;
    std::filesystem::path path =
        std::filesystem::weakly_canonical(std::filesystem::absolute(dataFolder), error);
    if (error) {
        // When the file system cannot resolve the path, it is tidied by its text alone, so
        // symbolic links stay unresolved.
        path = std::filesystem::absolute(dataFolder).lexically_normal();
    }
    std::string text = path.string();
    // "/data/city/" and "/data/city" must compare equal as datasets; the size check keeps the root
    // "/" from becoming empty.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

bool WriteTileIndexPart(const TileIndexPart& part, const std::string& path)
{
    CWholeTextFile file(path);
    std::ostream& out = file.Stream();
    out << kPartHeader << '\n';
    out << "dataset\t" << Escape(part.options.dataset) << '\n';
    out << "tiles\t" << Escape(part.options.tileList) << '\n';
    out << "resolution\t" << ExactNumber(part.options.resolution) << '\n';
    out << "max-size\t" << part.options.maxImageSize << '\n';
    out << "ext\t" << Escape(part.options.imageExtension) << '\n';
    out << "tile-memory\t" << part.options.tileMemoryBudget << '\n';
    out << "shard\t" << part.shard << '\t' << part.options.shards << '\n';
    // Only an oblique part names its view: a part without the line is a vertical one.
    if (part.options.view.direction != EViewDirection::Vertical) {
        const SOrthophotoView& view = part.options.view;
        out << "view\t" << ViewDirectionName(view.direction) << '\t' << ExactNumber(view.tiltDegrees);
        if (view.hasReferenceHeight) {
            out << '\t' << ExactNumber(view.referenceHeight);
        }
        out << '\n';
    }
    out << "groups\t" << part.groups << '\n';
    out << "rendered\t" << part.tilesRendered << '\n';
    for (const auto& [stem, rect] : part.index) {
        out << "tile\t" << Escape(stem) << '\t' << rect.x << '\t' << rect.y << '\t' << rect.width << '\t'
            << rect.height << '\n';
    }
    for (const SSkippedTile& tile : part.skippedTiles) {
        out << "skipped\t" << static_cast<int>(tile.reason) << '\t' << Escape(tile.tile) << '\t'
            << Escape(tile.detail) << '\n';
    }
    for (const SFileProblem& problem : part.failedOutputs) {
        out << "failed\t" << Escape(problem.path) << '\t' << Escape(problem.reason) << '\n';
    }
    for (const SFileProblem& problem : part.skippedFiles) {
        out << "skipped-file\t" << Escape(problem.path) << '\t' << Escape(problem.reason) << '\n';
    }
    // Has to stay the last thing written, since the reader treats a part with any line after this
    // one as unfinished.
    if (part.finished) {
        out << kFinishedLine << '\n';
    }
    return file.Commit();
}

bool ReadTileIndexPart(const std::string& path, TileIndexPart& part, std::string& problem)
{
    // Clears what an earlier read left, because ParseLine appends to the lists and a part may lack
    // optional lines.
    part = TileIndexPart{};
    std::ifstream in(path);
    if (!in) {
        problem = "missing";
        return false;
    }
    std::string line;
    if (!std::getline(in, line) || line != kPartHeader) {
        problem = "not a tile index part";
        return false;
    }
    // Only a last line "finished" after lines that all read makes the part whole.
    bool lastWasFinished = false;
    while (std::getline(in, line)) {
        // Something follows the closing line, so the part does not count as finished and the rest
        // is not parsed.
        if (lastWasFinished) {
            lastWasFinished = false;
            break;
        }
        if (line == kFinishedLine) {
            // Without its line end the last line may have been cut short right there.
            lastWasFinished = !in.eof();
            continue;
        }
        if (!ParseLine(SplitFields(line), part)) {
            problem = "damaged";
            return false;
        }
    }
    part.finished = lastWasFinished;
    if (!part.finished) {
        // Still returns true: the lines that were read are usable, but may be incomplete. A file
        // cut inside "rendered 120" after the 12 parses without complaint, and only the absent
        // closing line shows that it was cut.
        problem = "unfinished";
    }
    return true;
}

}  // namespace DataCompiler
