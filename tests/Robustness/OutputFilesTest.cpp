// Output files that are whole or absent: written under a partial name, renamed when complete.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Noise compresses badly, so the PNG of this image is larger than the small disk below.
osg::ref_ptr<osg::Image> NoiseImage(int side)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    // With a packing of 1 the rows have no padding, so the image holds side x side x 4 bytes:
    // 262144 for a side of 256, four times the 65536 bytes of the small disk.
    image->allocateImage(side, side, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    // The seed is fixed and the generator's sequence is set by the standard, so a given side gives
    // the same bytes on each run.
    std::mt19937 random(7);
    for (unsigned int i = 0; i < image->getTotalSizeInBytes(); ++i) {
        image->data()[i] = static_cast<unsigned char>(random());
    }
    return image;
}

// A 64 KiB tmpfs, unmounted at the end of the test.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : m_at(at)
    {
        // The mount point has to exist before mount is called.
        fs::create_directories(at);
        // A refused mount, as without root, is only recorded here. A test has to ask Mounted()
        // before it relies on the size limit, or it would write to the ordinary disk.
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=65536") == 0;
    }
    ~SmallDisk()
    {
        // Only a mount that succeeded is undone. MNT_DETACH takes the disk out of the tree even
        // while a file on it is still open.
        if (m_mounted) {
            ::umount2(m_at.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool Mounted() const { return m_mounted; }

private:
    fs::path m_at;
    bool m_mounted = false;
};

TEST(OutputFiles, PartialNamesKeepTheExtensionLast)
{
    // Only a dot inside the last path component, and not at its start, begins an extension. So
    // "out.d/name" and "out/.hidden" get ".partial" at the end, while "report.txt" gets it before
    // ".txt". Both kinds of slash are covered.
    const struct {
        const char* path;
        const char* partial;
    } cases[] = {
        {"out/0image.png", "out/0image.partial.png"},
        {"out/12image.pnw", "out/12image.partial.pnw"},
        {"C:\\out\\report.txt", "C:\\out\\report.partial.txt"},
        {"out.d/name", "out.d/name.partial"},
        {"out/.hidden", "out/.hidden.partial"},
        {"report.txt", "report.partial.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataCompiler::PartialFileName(c.path), c.partial) << c.path;
    }
}

// Through its partial name an image is what the registry's writer writes; RGBA PNGs, which this
// library encodes itself (libpng aborts the process when it runs out of memory), decode to the
// same pixels.
TEST(OutputFiles, ImagesAreTheBytesTheImageWriterWrites)
{
    TestSupport::TempDir dir;
    const osg::ref_ptr<osg::Image> image = NoiseImage(64);
    for (const char* extension : {"tga", "tif", "png"}) {
        SCOPED_TRACE(extension);
        const std::string direct = (dir.Path() / (std::string("direct.") + extension)).string();
        const std::string whole = (dir.Path() / (std::string("whole.") + extension)).string();
        ASSERT_TRUE(osgDB::writeImageFile(*image, direct, osgDB::Registry::instance()->getOptions()));

        EXPECT_TRUE(DataCompiler::WriteWholeImageFile(*image, whole));

        // The partial name must be gone once the write has succeeded, which shows a rename and not
        // a copy left beside the result.
        EXPECT_FALSE(fs::exists(dir.Path() / (std::string("whole.partial.") + extension)));
        // Two PNG encoders may pack the same pixels into different bytes, so a PNG is compared
        // after decoding and the other formats byte for byte.
        if (std::string(extension) != "png") {
            EXPECT_EQ(TestSupport::ReadFile(whole), TestSupport::ReadFile(direct));
            continue;
        }
        const osg::ref_ptr<osg::Image> back = osgDB::readImageFile(whole);
        ASSERT_TRUE(back.valid());
        // The sizes must agree before the pixels are compared: std::equal reads as many bytes from
        // the second image as the first one has, and would run past the end of a smaller one.
        ASSERT_EQ(back->getTotalSizeInBytes(), image->getTotalSizeInBytes());
        EXPECT_TRUE(std::equal(image->data(), image->data() + image->getTotalSizeInBytes(), back->data()));
    }
}

TEST(OutputFiles, TextTakesItsNameOnlyWhenCommitted)
{
    TestSupport::TempDir dir;
    const fs::path path = dir.Path() / "report.txt";
    {
        // This writer leaves its scope without Commit, so its destructor has to remove the partial
        // file.
        DataCompiler::CWholeTextFile file(path.string());
        file.Stream() << "abandoned\n";
        EXPECT_TRUE(fs::exists(dir.Path() / "report.partial.txt"));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(dir.Path() / "report.partial.txt"));

    // The same name is used again, so this also shows that an abandoned writer does not stand in
    // the way of the next one.
    DataCompiler::CWholeTextFile file(path.string());
    file.Stream() << "SRS: x\n";
    EXPECT_TRUE(file.Commit());
    EXPECT_EQ(TestSupport::ReadFile(path), "SRS: x\n");
    // The writer is still in scope here, so it is Commit and not the destructor that must have
    // done away with the partial name.
    EXPECT_FALSE(fs::exists(dir.Path() / "report.partial.txt"));
}

// Writers side by side in one folder, as the map's tile workers are: each committed file holds its
// own text, each abandoned one is gone, and no partial file is left behind.
TEST(OutputFiles, WritersSideBySideInOneFolderEachPutTheirOwnFile)
{
    TestSupport::TempDir dir;
    constexpr int kWriters = 8;
    constexpr int kFilesEach = 40;
    const auto name = [&dir](int writer, int file) {
        return dir.Path() / (std::to_string(writer) + "_" + std::to_string(file) + ".js");
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value because the loop goes on changing it. The name
        // function can be captured by reference since it outlives the threads, which are joined
        // below.
        writers.emplace_back([w, &name] {
            for (int f = 0; f < kFilesEach; ++f) {
                DataCompiler::CWholeFile file(name(w, f).string(), true);
                file.Stream() << w << ':' << f;
                // Every third file is abandoned.
                if (f % 3 != 2) {
                    file.Commit();
                }
            }
        });
    }
    // All writers must be done before the folder is listed, or partial files still in use would be
    // counted as left behind.
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::size_t entries = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.Path())) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
        ++entries;
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int f = 0; f < kFilesEach; ++f) {
            if (f % 3 == 2) {
                EXPECT_FALSE(fs::exists(name(w, f))) << name(w, f);
            } else {
                EXPECT_EQ(TestSupport::ReadFile(name(w, f)), std::to_string(w) + ":" + std::to_string(f));
            }
        }
    }
    // Of 40 files the 13 numbered 2, 5, ... 38 are abandoned, which 40 / 3 gives in whole numbers.
    // That leaves 27 for each writer and 216 entries in all.
    EXPECT_EQ(entries, std::size_t{kWriters} * (kFilesEach - kFilesEach / 3));
}

TEST(OutputFiles, FullDiskLeavesTheEarlierFilesWhole)
{
    TestSupport::TempDir dir;
    const fs::path diskPath = dir.Path() / "disk";
    // Declared after the temporary folder and before the writer below, so that on leaving the test
    // the writer goes first, then the mount, then the folder that holds it.
    const SmallDisk disk(diskPath);
    if (!disk.Mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    const fs::path text = diskPath / "0image.txt";
    const fs::path image = diskPath / "0image.png";
    // The earlier files are put in place while the disk still has room for them.
    TestSupport::WriteFile(text, "1 2 3\n");
    TestSupport::WriteFile(image, "earlier image");

    DataCompiler::CWholeTextFile file(text.string());
    // The lines from 10000 on take at least 17 bytes each, 170000 bytes together, so the text
    // cannot fit in 65536 bytes.
    for (int line = 0; line < 20000; ++line) {
        file.Stream() << line << ' ' << line << ' ' << 0.5 * line << '\n';
    }
    // The stream buffers its output and does not throw by default, so the loop above runs to its
    // end and the failure is reported by Commit.
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(DataCompiler::WriteWholeImageFile(*NoiseImage(256), image.string()));

    EXPECT_EQ(TestSupport::ReadFile(text), "1 2 3\n");
    EXPECT_EQ(TestSupport::ReadFile(image), "earlier image");
    // The text writer is still alive at this point, so its failed Commit must already have removed
    // the partial file.
    EXPECT_FALSE(fs::exists(diskPath / "0image.partial.txt"));
    EXPECT_FALSE(fs::exists(diskPath / "0image.partial.png"));
}

TEST(OutputFiles, MissingFolderWritesNothing)
{
    TestSupport::TempDir dir;
    const fs::path missing = dir.Path() / "missing";
    // Neither the constructor nor the stream may throw for a folder that does not exist. The
    // failure shows in the result of Commit.
    DataCompiler::CWholeTextFile file((missing / "report.txt").string());
    file.Stream() << "x\n";
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(DataCompiler::WriteWholeImageFile(*NoiseImage(4), (missing / "0image.png").string()));
    // The folder must not be created as a side effect either.
    EXPECT_FALSE(fs::exists(missing));
}

// A block's files after a run: each written anew, left from an earlier run (old), or absent.
TEST(OutputFiles, SettledBlocksNeverMixNewAndOldFiles)
{
    enum EState { kNew, kOld, kAbsent };
    struct SCase {
        const char* what;
        std::vector<EState> files;
        // What remains under each name afterwards: its content, or "" for nothing.
        std::vector<std::string> remains;
        // One problem for each file not written in this run, whether an old one lies there or
        // none: new, old and absent together give 2.
        std::size_t problems;
    };
    const SCase cases[] = {
        {"all new", {kNew, kNew, kNew}, {"new", "new", "new"}, 0},
        {"none new: the earlier set stays", {kOld, kOld, kAbsent}, {"old", "old", ""}, 3},
        {"some new: the old beside them go", {kNew, kOld, kAbsent}, {"new", "", ""}, 2},
        {"nothing at all", {kAbsent, kAbsent}, {"", ""}, 2},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases use the same file names, so each gets a folder of its own.
        TestSupport::TempDir dir;
        std::vector<DataCompiler::BlockOutputFile> files;
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            const fs::path path = dir.Path() / ("0image." + std::to_string(i));
            if (c.files[i] != kAbsent) {
                TestSupport::WriteFile(path, c.files[i] == kNew ? "new" : "old");
            }
            // An absent file is still listed, as not written. An old file differs from a new one
            // only by this flag, since both exist on the disk.
            files.push_back(DataCompiler::BlockOutputFile{path.string(), c.files[i] == kNew, ""});
        }

        const std::vector<DataCompiler::SFileProblem> problems = DataCompiler::SettleBlockFiles(files);

        EXPECT_EQ(problems.size(), c.problems);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const bool exists = fs::exists(files[i].path);
            // The files made above are never empty, so an empty text here can only stand for a
            // file that is gone.
            EXPECT_EQ(exists ? TestSupport::ReadFile(files[i].path) : std::string(), c.remains[i]) << i;
            const bool named = std::any_of(problems.begin(), problems.end(), [&](const auto& problem) {
                return problem.path == files[i].path;
            });
            // Every unwritten file must be named by its path, and no written one, so a right count
            // with the wrong files does not pass.
            EXPECT_EQ(named, !files[i].written) << i;
        }
    }
}

namespace numbers {

// Number decides the rounding: for float the text is converted straight to the nearest float,
// without passing through a double.
template <typename Number>
Number ReadBack(const std::string& text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_EQ(error, std::errc()) << text;
    // from_chars stops quietly at the first character it cannot use, so the end is checked to
    // catch trailing characters.
    EXPECT_EQ(end, text.data() + text.size()) << text;
    return value;
}

// %g of the stream's six digits; for a float, of the double it is widened to, as a stream writes it.
std::string PrintfG(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace numbers

TEST(OutputFiles, NumbersKeepTheStreamLayoutWithTheDigitsThatReadBack)
{
    // The layout follows the exponent and not the count of digits. Values from 0.0001 up to just
    // under a million are written plainly, so 123456.789 keeps all nine digits, while 1234567
    // becomes 1.234567e+06 and 0.00005 becomes 5e-05.
    const struct {
        double value;
        const char* text;
    } doubles[] = {
        {1500000.0, "1.5e+06"},
        {0.00005, "5e-05"},
        {0.5, "0.5"},
        {35.0, "35"},
        {100.0, "100"},
        {0.0001, "0.0001"},
        {0.0, "0"},
        {-0.0, "-0"},
        {999999.0, "999999"},
        {1000000.0, "1e+06"},
        {123456.789, "123456.789"},
        {1234567.0, "1.234567e+06"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-3320456.789, "-3.320456789e+06"},
        {1e-300, "1e-300"},
        {12.5, "12.5"},
        {500123.456, "500123.456"},
    };
    for (const auto& c : doubles) {
        // Comparing texts also tells -0 from 0, which are equal as numbers.
        EXPECT_EQ(DataCompiler::NumberText(c.value), c.text);
    }
    // A float gets the digits that bring back the float, not those of the double it widens to.
    const struct {
        // The member has to be a float, because the argument's type decides the digits. Near
        // 123456.789 floats lie 1/128 apart, so 123456.79 is enough to find the same one again.
        float value;
        const char* text;
    } floats[] = {
        {1500000.0f, "1.5e+06"},
        {0.00005f, "5e-05"},
        {-0.5f, "-0.5"},
        {0.1f, "0.1"},
        {123456.789f, "123456.79"},
        {-123.456789f, "-123.45679"},
        {3320456.789f, "3.3204568e+06"},
        {-3.24997f, "-3.24997"},
    };
    for (const auto& c : floats) {
        EXPECT_EQ(DataCompiler::NumberText(c.value), c.text);
    }
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(DataCompiler::NumberText(inf), numbers::PrintfG(inf));
    EXPECT_EQ(DataCompiler::NumberText(-inf), numbers::PrintfG(-inf));
}

// Over many magnitudes: every text reads back to the same value, and a value of at most six
// significant digits is written exactly as the stream writes it.
TEST(OutputFiles, NumbersReadBackExactlyAndAgreeWithTheStreamAtSixDigits)
{
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 12);
    for (int i = 0; i < 20000; ++i) {
        // The magnitude stays within about 10^13, well inside the range of float, so the cast
        // below cannot overflow to infinity.
        const double value = mantissa(random) * std::pow(10.0, exponent(random));
        const std::string text = DataCompiler::NumberText(value);
        ASSERT_EQ(numbers::ReadBack<double>(text), value) << text;
        const float single = static_cast<float>(value);
        const std::string singleText = DataCompiler::NumberText(single);
        ASSERT_EQ(numbers::ReadBack<float>(singleText), single) << singleText;

        // Printing and parsing cuts the value to six significant digits: 123.456789 becomes
        // 123.457, for which both writers must then give "123.457".
        const double six = std::stod(numbers::PrintfG(value));
        ASSERT_EQ(DataCompiler::NumberText(six), numbers::PrintfG(six)) << six;
        // A float keeps any six significant decimal digits, so widening it for %g still prints the
        // digits it was parsed from.
        const float sixSingle = std::stof(numbers::PrintfG(single));
        ASSERT_EQ(DataCompiler::NumberText(sixSingle), numbers::PrintfG(sixSingle)) << sixSingle;
    }
}

}  // namespace
