// Faults of the machine during an orthophoto run: a full disk, a read-only output folder, the
// temporary folder removed while the run goes on, and tile files that disappear after the leaves
// were collected. Each run ends with a file-system error reaching the caller or with outputs left
// out, and every output file is either whole or absent.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using FileMap = std::map<std::string, std::string>;

constexpr double kResolution = 0.5;
// Four 40 m tiles at 0.5 m give 80 pixel tiles; blocks of under 60 pixels split them into four.
constexpr unsigned int kMaxImageSize = 60;

// A file system mounted for one test and unmounted when the test ends, however it ends.
class Mount {
public:
    Mount(const char* source, const fs::path& target, const char* type, unsigned long flags,
          const std::string& data)
        : m_target(target)
    {
        fs::create_directories(target);
        m_mounted = ::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0;
        m_error = m_mounted ? std::string() : std::strerror(errno);
    }
    ~Mount()
    {
        if (m_mounted) {
            ::umount2(m_target.c_str(), MNT_DETACH);
        }
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    bool Mounted() const { return m_mounted; }
    const std::string& Error() const { return m_error; }
    bool MakeReadOnly()
    {
        return ::mount(nullptr, m_target.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }

private:
    fs::path m_target;
    bool m_mounted = false;
    std::string m_error;
};

std::string SizeOption(std::uintmax_t bytes)
{
    // tmpfs rounds its size up to whole pages; one page is the least it takes.
    return "size=" + std::to_string(std::max<std::uintmax_t>(bytes, 4096));
}

void MakeDataset(const fs::path& folder)
{
    Tool::SSampleOptions options;
    options.textureSize = 32;
    options.meshCells = 8;
    options.originX = Tool::DefaultSampleOrigin(options.tileSize);
    options.originY = Tool::DefaultSampleOrigin(options.tileSize);
    Tool::WriteSampleDataset(folder.string(), options);
}

// Runs the orthophoto compiler; a file-system error comes back as its message.
std::optional<std::string> RunOrthophoto(const fs::path& data, const fs::path& out, bool removeTemporary,
                                         const DataCompiler::SOrthophotoOptions& options = {},
                                         DataCompiler::SOrthophotoReport* report = nullptr,
                                         double resolution = kResolution)
{
    DataCompiler::SOrthophotoReport ignored;
    try {
        DataCompiler::ObliquePhotography2OrthophotoMap(data.string() + "/", out.string() + "/", resolution,
                                                       kMaxImageSize, "png", removeTemporary, options,
                                                       report != nullptr ? *report : ignored);
    } catch (const fs::filesystem_error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

FileMap FilesIn(const fs::path& folder)
{
    FileMap files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files[entry.path().filename().string()] = TestSupport::ReadFile(entry.path());
        }
    }
    return files;
}

bool Names(const std::vector<DataCompiler::SFileProblem>& problems, const fs::path& path)
{
    return std::any_of(problems.begin(), problems.end(),
                       [&](const DataCompiler::SFileProblem& problem) { return problem.path == path.string(); });
}

std::uintmax_t TotalSize(const FileMap& files)
{
    std::uintmax_t total = 0;
    for (const auto& [name, bytes] : files) {
        total += bytes.size();
    }
    return total;
}

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A PNG file is complete when it ends with its IEND chunk and decodes.
bool IsWholePng(const fs::path& path, const std::string& bytes, int width, int height)
{
    static const std::string kEnd("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
    if (!EndsWith(bytes, kEnd)) {
        return false;
    }
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(path.string());
    return image.valid() && image->s() == width && image->t() == height;
}

void ReferenceSize(const std::string& pngBytes, int& width, int& height)
{
    // IHDR follows the 8-byte signature and the chunk's length and type: width, then height.
    auto field = [&](std::size_t at) {
        return (static_cast<unsigned char>(pngBytes[at]) << 24) |
               (static_cast<unsigned char>(pngBytes[at + 1]) << 16) |
               (static_cast<unsigned char>(pngBytes[at + 2]) << 8) |
               static_cast<unsigned char>(pngBytes[at + 3]);
    };
    width = static_cast<int>(field(16));
    height = static_cast<int>(field(20));
}

// Every file the run left in `out` is one the undisturbed run writes too, and whole: equal to it
// byte for byte when the tile images were the same, otherwise a complete image of the same size,
// the same world files, sidecars and report, and height samples that end with a full line.
void ExpectWholeOrAbsent(const fs::path& out, const FileMap& reference, bool sameTiles)
{
    for (const auto& [name, bytes] : FilesIn(out)) {
        SCOPED_TRACE(name);
        const auto expected = reference.find(name);
        ASSERT_NE(expected, reference.end()) << "a file the undisturbed run does not write";
        // The files that place a block depend on its frame only, never on its tile images.
        const bool placement = EndsWith(name, ".pnw") || EndsWith(name, ".pgw") || EndsWith(name, ".aux.xml") ||
                               EndsWith(name, ".prj");
        if (sameTiles || placement || name == "report.txt") {
            EXPECT_TRUE(bytes == expected->second) << "differs from the undisturbed run's file";
        } else if (EndsWith(name, ".png")) {
            int width = 0;
            int height = 0;
            ReferenceSize(expected->second, width, height);
            EXPECT_TRUE(IsWholePng(out / name, bytes, width, height)) << "an incomplete image";
        } else {
            EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "height samples cut off within a line";
        }
    }
}

class RunFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
        m_data = m_dir.Path() / "data";
        MakeDataset(m_data);
        const fs::path reference = m_dir.Path() / "reference";
        ASSERT_EQ(RunOrthophoto(m_data, reference, false), std::nullopt);
        m_reference = FilesIn(reference);
        m_temporary = FilesIn(reference / "temp");
        ASSERT_GE(m_reference.size(), 13u) << "expected four blocks and the report";
        ASSERT_GE(m_temporary.size(), 8u) << "expected two images for each of four tiles";
    }

    // A small file system for the outputs; the test skips when this machine cannot mount one.
    std::unique_ptr<Mount> MountSmallDisk(const fs::path& at, std::uintmax_t bytes)
    {
        auto mount = std::make_unique<Mount>("tmpfs", at, "tmpfs", 0, SizeOption(bytes));
        if (!mount->Mounted()) {
            return nullptr;
        }
        return mount;
    }

    TestSupport::TempDir m_dir;
    fs::path m_data;
    FileMap m_reference;
    FileMap m_temporary;
};

struct SFullDiskCase {
    const char* name;
    // Size of the disk as a share of the outputs (and of the tile images when they share it).
    double share;
    bool tilesOnTheSameDisk;
};

void PrintTo(const SFullDiskCase& diskCase, std::ostream* out) { *out << diskCase.name; }

class FullDisk : public RunFaults, public ::testing::WithParamInterface<SFullDiskCase> {};

TEST_P(FullDisk, LeavesEveryOutputWholeOrAbsent)
{
    const SFullDiskCase& diskCase = GetParam();
    const fs::path out = m_dir.Path() / "out";
    const std::uintmax_t needed =
        TotalSize(m_reference) + (diskCase.tilesOnTheSameDisk ? TotalSize(m_temporary) : 0);
    const auto disk =
        MountSmallDisk(out, static_cast<std::uintmax_t>(diskCase.share * static_cast<double>(needed)));
    if (!disk) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << Mount("", out, "", 0, "").Error();
    }
    // The tile images can live on a disk of their own, so the outputs' contents stay predictable.
    const fs::path tilesElsewhere = m_dir.Path() / "tiles";
    std::unique_ptr<Mount> tiles;
    if (!diskCase.tilesOnTheSameDisk) {
        fs::create_directories(tilesElsewhere);
        fs::create_directories(out / "temp");
        tiles = std::make_unique<Mount>(tilesElsewhere.c_str(), out / "temp", nullptr, MS_BIND, "");
        ASSERT_TRUE(tiles->Mounted()) << tiles->Error();
    }

    DataCompiler::SOrthophotoReport report;
    const std::optional<std::string> error = RunOrthophoto(m_data, out, false, {}, &report);

    ExpectWholeOrAbsent(out, m_reference, !diskCase.tilesOnTheSameDisk);
    if (diskCase.share >= 1.5) {
        EXPECT_EQ(error, std::nullopt);
        EXPECT_EQ(FilesIn(out).size(), m_reference.size()) << "a disk with room to spare holds every output";
        EXPECT_TRUE(report.Complete());
    }
    // The report names every output that is not there.
    const FileMap written = FilesIn(out);
    for (const auto& [name, bytes] : m_reference) {
        if (written.count(name) == 0) {
            EXPECT_TRUE(Names(report.failedOutputs, out / name)) << name << " is missing and not reported";
            EXPECT_FALSE(report.Complete());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shares, FullDisk,
                         ::testing::Values(SFullDiskCase{"NoRoomForOutputs", 0.0, false},
                                           SFullDiskCase{"RoomForAQuarter", 0.25, false},
                                           SFullDiskCase{"RoomForHalf", 0.5, false},
                                           SFullDiskCase{"RoomForAlmostAll", 0.95, false},
                                           SFullDiskCase{"RoomToSpare", 2.0, false},
                                           SFullDiskCase{"TilesAndOutputsShareHalf", 0.5, true},
                                           SFullDiskCase{"TilesAndOutputsShareMost", 0.9, true}),
                         [](const ::testing::TestParamInfo<SFullDiskCase>& diskCase) {
                             return std::string(diskCase.param.name);
                         });

// The tool checks that each block image it reports was written: a full disk ends the command
// with one line and a failure exit instead of a success with images missing.
TEST_F(RunFaults, ToolOnAFullDiskSaysSoAndFails)
{
    const fs::path out = m_dir.Path() / "out";
    const auto disk = MountSmallDisk(out, TotalSize(m_reference) / 2);
    if (!disk) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }

    const TestSupport::ToolResult result =
        TestSupport::RunTool({"ortho", m_data.string(), out.string(), "--resolution",
                              std::to_string(kResolution), "--max-size", std::to_string(kMaxImageSize)});

    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_NE(result.err.find("vantrel: "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("disk may be full"), std::string::npos) << result.err;
    ExpectWholeOrAbsent(out, m_reference, false);
}

TEST_F(RunFaults, ReadOnlyOutputFolderRaisesWhenTheTemporaryFolderCannotBeMade)
{
    const fs::path out = m_dir.Path() / "out";
    const auto disk = MountSmallDisk(out, 1 << 20);
    if (!disk) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    ASSERT_TRUE(disk->MakeReadOnly());

    testing::internal::CaptureStdout();
    const std::optional<std::string> error = RunOrthophoto(m_data, out, true);
    const std::string printed = testing::internal::GetCapturedStdout();

    EXPECT_NE(error, std::nullopt) << "the folder that cannot be made is the caller's to hear of";
    EXPECT_EQ(printed, "") << "nothing is printed before the temporary folder exists";
    EXPECT_TRUE(FilesIn(out).empty());
}

TEST_F(RunFaults, ReadOnlyOutputFolderKeepsAnEarlierRunsFilesIntact)
{
    const fs::path out = m_dir.Path() / "out";
    const auto disk = MountSmallDisk(out, 4 * (TotalSize(m_reference) + TotalSize(m_temporary)));
    if (!disk) {
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    }
    fs::copy(m_dir.Path() / "reference", out, fs::copy_options::recursive);
    ASSERT_TRUE(disk->MakeReadOnly());

    EXPECT_EQ(RunOrthophoto(m_data, out, false), std::nullopt) << "files that cannot be written are left out";
    EXPECT_TRUE(FilesIn(out) == m_reference);
    EXPECT_NE(RunOrthophoto(m_data, out, true), std::nullopt)
        << "a temporary folder that cannot be removed raises";
    EXPECT_TRUE(FilesIn(out) == m_reference);
    EXPECT_TRUE(FilesIn(out / "temp") == m_temporary);
}

// Takes every byte the file system has left, in a file of the folder's own.
void FillDisk(const fs::path& folder)
{
    fs::create_directories(folder);
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
    }
}

// A rerun with GeoTIFFs onto a disk with no room left: every file of the earlier run, the
// GeoTIFFs and virtual mosaics included, is still there as it was.
TEST_F(RunFaults, RerunOnAFullDiskKeepsTheEarlierRunsGeoTiffs)
{
    const fs::path out = m_dir.Path() / "out";
    const auto disk = MountSmallDisk(out, 64u << 20);
    if (!disk) {
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    }
    DataCompiler::SOrthophotoOptions options;
    options.writeGeoTiff = true;
    int warnings = 0;
    options.warning = [&](const std::string&) { ++warnings; };
    ASSERT_EQ(RunOrthophoto(m_data, out, false, options), std::nullopt);
    const FileMap earlier = FilesIn(out);
    ASSERT_EQ(warnings, 0);
    ASSERT_TRUE(earlier.count("0ortho.tif") && earlier.count("0dsm.tif") && earlier.count("ortho.vrt"));

    FillDisk(out / "full");
    EXPECT_EQ(RunOrthophoto(m_data, out, false, options), std::nullopt);

    EXPECT_GT(warnings, 0) << "GeoTIFFs that could not be written are reported";
    EXPECT_TRUE(FilesIn(out) == earlier) << "an earlier run's file was changed or removed";
}

// Leaves `room` bytes free on the file system of `folder`, in a file of the folder's own.
void FillDiskBut(const fs::path& folder, std::uintmax_t room)
{
    fs::create_directories(folder);
    const std::uintmax_t available = fs::space(folder).available;
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    for (std::uintmax_t written = 0; written + chunk.size() + room <= available; written += chunk.size()) {
        filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
}

// A rerun at another resolution onto a disk with little room: within every block the files are
// all the rerun's or all the earlier run's, never a mix, and the report names each one that is
// not the rerun's.
TEST_F(RunFaults, RerunOntoANearlyFullDiskMixesNoBlock)
{
    constexpr double kRerunResolution = 0.4;
    const fs::path rerunReference = m_dir.Path() / "rerun-reference";
    ASSERT_EQ(RunOrthophoto(m_data, rerunReference, true, {}, nullptr, kRerunResolution), std::nullopt);
    const std::uintmax_t rerunSize = TotalSize(FilesIn(rerunReference));
    for (const double share : {0.1, 0.3, 0.5}) {
        SCOPED_TRACE(share);
        const fs::path out = m_dir.Path() / ("out" + std::to_string(share));
        const auto disk = MountSmallDisk(out, 4 * (TotalSize(m_reference) + rerunSize));
        if (!disk) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        // The tile images live elsewhere, so the room left is the outputs' alone.
        const fs::path tiles = m_dir.Path() / ("tiles" + std::to_string(share));
        fs::create_directories(tiles);
        fs::create_directories(out / "temp");
        const Mount tilesMount(tiles.c_str(), out / "temp", nullptr, MS_BIND, "");
        ASSERT_TRUE(tilesMount.Mounted()) << tilesMount.Error();
        ASSERT_EQ(RunOrthophoto(m_data, out, false), std::nullopt);
        const FileMap earlier = FilesIn(out);
        FillDiskBut(out / "full", static_cast<std::uintmax_t>(share * static_cast<double>(rerunSize)));

        DataCompiler::SOrthophotoReport report;
        EXPECT_EQ(RunOrthophoto(m_data, out, false, {}, &report, kRerunResolution), std::nullopt);

        EXPECT_FALSE(report.Complete()) << "the disk had no room for every output";
        const FileMap now = FilesIn(out);
        bool anyNew = false;
        for (int block = 0; block < 4; ++block) {
            SCOPED_TRACE(block);
            const std::string n = std::to_string(block);
            std::vector<std::string> newFiles;
            std::vector<std::string> oldFiles;
            for (const std::string& name : {n + "image.png", n + "image.pnw", n + "image.txt"}) {
                const auto file = now.find(name);
                if (file != now.end() && earlier.at(name) != file->second) {
                    newFiles.push_back(name);
                    continue;
                }
                if (file != now.end()) {
                    oldFiles.push_back(name);
                }
                EXPECT_TRUE(Names(report.failedOutputs, out / name)) << name << " is not new and not reported";
            }
            EXPECT_TRUE(newFiles.empty() || oldFiles.empty())
                << newFiles.front() << " is new beside " << oldFiles.front() << " of the earlier run";
            anyNew = anyNew || !newFiles.empty();
        }
        if (share >= 0.3) {
            EXPECT_TRUE(anyNew) << "the room left held no new file: the mixed case was never tried";
        }
    }
}

// Two runs into one output folder: the second stops at once, naming the folder, and the first
// writes every output as if alone; once it has ended the folder takes runs again.
TEST_F(RunFaults, SecondRunIntoTheSameFolderStopsAtOnce)
{
    const fs::path out = m_dir.Path() / "out";
    TestSupport::ToolResult second;
    bool ran = false;
    DataCompiler::SOrthophotoOptions options;
    options.progress = [&](const DataCompiler::SOrthophotoProgress& progress) {
        if (!ran && progress.stage == DataCompiler::EOrthophotoStage::RenderTiles && progress.done == 1) {
            ran = true;
            second = TestSupport::RunTool({"ortho", m_data.string(), out.string(), "--resolution",
                                           std::to_string(kResolution), "--max-size", std::to_string(kMaxImageSize)});
        }
    };
    DataCompiler::SOrthophotoReport report;

    ASSERT_EQ(RunOrthophoto(m_data, out, false, options, &report), std::nullopt);

    ASSERT_TRUE(ran);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("another run is writing into the output folder " + out.string()), std::string::npos)
        << second.err;
    EXPECT_EQ(second.out, "") << "the second run printed progress lines";
    EXPECT_TRUE(report.Complete());
    EXPECT_TRUE(FilesIn(out) == m_reference) << "the second run changed the first one's outputs";
    EXPECT_TRUE(FilesIn(out / "temp") == m_temporary);

    const TestSupport::ToolResult later = TestSupport::RunTool(
        {"ortho", m_data.string(), out.string(), "--resolution", std::to_string(kResolution), "--max-size",
         std::to_string(kMaxImageSize)});
    EXPECT_EQ(later.exitCode, 0) << later.err;
}

struct SMidRunCase {
    const char* name;
    DataCompiler::EOrthophotoStage stage;
    // The fault strikes when this many units of the stage are done.
    std::size_t done;
};

void PrintTo(const SMidRunCase& midRun, std::ostream* out) { *out << midRun.name; }

class TemporaryFolderRemoved : public RunFaults, public ::testing::WithParamInterface<SMidRunCase> {};

TEST_P(TemporaryFolderRemoved, RunEndsWithWholeOutputs)
{
    const fs::path out = m_dir.Path() / "out";
    bool removed = false;
    DataCompiler::SOrthophotoOptions options;
    options.progress = [&](const DataCompiler::SOrthophotoProgress& progress) {
        if (!removed && progress.stage == GetParam().stage && progress.done == GetParam().done) {
            // Tile writers may still be adding files while the folder goes: remove until it is gone.
            std::error_code ignored;
            for (int attempt = 0; attempt < 100 && fs::exists(out / "temp"); ++attempt) {
                fs::remove_all(out / "temp", ignored);
            }
            removed = !fs::exists(out / "temp");
        }
    };

    const std::optional<std::string> error = RunOrthophoto(m_data, out, true, options);

    ASSERT_TRUE(removed) << "the run never reached the point of the fault";
    EXPECT_EQ(error, std::nullopt) << "a temporary folder already gone needs no removal";
    EXPECT_TRUE(FilesIn(out).count("report.txt"));
    ExpectWholeOrAbsent(out, m_reference, false);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, TemporaryFolderRemoved,
    ::testing::Values(SMidRunCase{"BeforeRendering", DataCompiler::EOrthophotoStage::RenderTiles, 0},
                      SMidRunCase{"HalfwayThroughRendering", DataCompiler::EOrthophotoStage::RenderTiles, 2},
                      SMidRunCase{"AfterTheFirstBlock", DataCompiler::EOrthophotoStage::StitchBlocks, 1}),
    [](const ::testing::TestParamInfo<SMidRunCase>& midRun) { return std::string(midRun.param.name); });

TEST_F(RunFaults, TileFilesThatDisappearAfterCollectionAreLeftOut)
{
    const fs::path out = m_dir.Path() / "out";
    std::vector<fs::path> removedFiles;
    DataCompiler::SOrthophotoOptions options;
    options.progress = [&](const DataCompiler::SOrthophotoProgress& progress) {
        if (progress.stage != DataCompiler::EOrthophotoStage::RenderTiles || progress.done != 0) {
            return;
        }
        // Every file of the first tile but its root, and one leaf of the second tile.
        std::vector<fs::path> tiles;
        for (const fs::directory_entry& tile : fs::directory_iterator(m_data / "Data")) {
            tiles.push_back(tile.path());
        }
        std::sort(tiles.begin(), tiles.end());
        for (std::size_t t = 0; t < 2 && t < tiles.size(); ++t) {
            std::vector<fs::path> files;
            for (const fs::directory_entry& file : fs::directory_iterator(tiles[t])) {
                if (file.path().stem() != tiles[t].filename()) {
                    files.push_back(file.path());
                }
            }
            std::sort(files.begin(), files.end());
            for (std::size_t f = 0; f < files.size() && (t == 0 || f < 1); ++f) {
                fs::remove(files[f]);
                removedFiles.push_back(files[f]);
            }
        }
    };

    const std::optional<std::string> error = RunOrthophoto(m_data, out, true, options);

    ASSERT_GE(removedFiles.size(), 2u);
    EXPECT_EQ(error, std::nullopt);
    const FileMap written = FilesIn(out);
    ASSERT_TRUE(written.count("report.txt"));
    // The first tile is left out and the second has a hole, so the outputs differ from the
    // undisturbed run's; what is written is whole images.
    EXPECT_FALSE(written == m_reference) << "the removed files made no difference: the fault never struck";
    for (const auto& [name, bytes] : written) {
        if (EndsWith(name, ".png")) {
            osg::ref_ptr<osg::Image> image = osgDB::readImageFile((out / name).string());
            EXPECT_TRUE(image.valid()) << name;
        }
    }
    EXPECT_FALSE(fs::exists(out / "temp"));
}

}  // namespace
