#include "DataCompiler/Codecs/OutputFiles.h"

#include <array>
#include <charconv>
#include <filesystem>
#include <functional>
#include <locale>
#include <mutex>
#include <new>
#include <optional>
#include <osgDB/FileNameUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "DataCompiler/Codecs/ImageFormats.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/CompilerText.h"

namespace DataCompiler {
namespace {

constexpr const char* kPartialInfix = ".partial";

// Creating, renaming and removing a file lock its folder in the kernel, and the kernel has the
// waiters for that lock spin while its holder runs: many workers putting files into one folder (the
// map's tiles) spent processors on nothing else. A lock of ours for the folder, taken first, has them
// sleep instead. Folders share the locks by a hash of their name.
std::mutex& FolderLock(const std::string& path)
{
    static std::array<std::mutex, 32> locks;
    const std::string::size_type separator = path.find_last_of("/\\");
    const std::string_view folder =
        separator == std::string::npos ? std::string_view() : std::string_view(path).substr(0, separator);
    return locks[std::hash<std::string_view>{}(folder) % locks.size()];
}

void RemoveQuietly(const std::string& path)
{
    std::error_code ignored;
    const std::lock_guard<std::mutex> guard(FolderLock(path));
    std::filesystem::remove(std::filesystem::path(path), ignored);
}

// `stream` opened on `path` (created or emptied) under its folder's lock.
void OpenInFolder(std::ofstream& stream, const std::string& path, std::ios::openmode mode)
{
    const std::lock_guard<std::mutex> guard(FolderLock(path));
    stream.open(path, mode);
}

// The writer's own stream output into a file opened here, so that a short write shows in the
// stream's state; the writers do not look at it. Null when the writer cannot write to a stream.
std::optional<bool> WriteThroughStream(const osg::Image& image, const std::string& extension,
                                       const std::string& partial, const osgDB::Options* options)
{
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension(extension);
    if (writer == nullptr) {
        return std::nullopt;
    }
    std::ofstream stream;
    OpenInFolder(stream, partial, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!stream) {
        return false;
    }
    const osgDB::ReaderWriter::WriteResult result = writer->writeImage(image, stream, options);
    if (result.status() == osgDB::ReaderWriter::WriteResult::NOT_IMPLEMENTED ||
        result.status() == osgDB::ReaderWriter::WriteResult::FILE_NOT_HANDLED) {
        stream.close();
        RemoveQuietly(partial);
        return std::nullopt;
    }
    stream.close();
    return result.success() && !stream.fail();
}

// The encoder's setting for the PNG writer's compression level in the options ("PNG_COMPRESSION
// n", as OptionsWithPngCompression gives it): the quickest for levels 0 and 1, which tile images
// are written at, the fast one up to level 3, the balanced one otherwise.
EPngCompression PngCompressionOf(const osgDB::Options* options)
{
    // zlib's levels 0 and 1 ask for speed above all.
    constexpr int kQuickestLevel = 1;
    constexpr int kHighestFastLevel = 3;
    std::istringstream words(options != nullptr ? options->getOptionString() : std::string());
    std::string word;
    while (words >> word) {
        int level = 0;
        if (word == "PNG_COMPRESSION" && words >> level) {
            if (level <= kQuickestLevel) {
                return EPngCompression::Quickest;
            }
            return level <= kHighestFastLevel ? EPngCompression::Fast : EPngCompression::Balanced;
        }
    }
    return EPngCompression::Balanced;
}

// 8-bit RGBA PNGs go through this library's encoder: the registry's PNG writer runs libpng, which
// aborts the process when it cannot get memory.
bool IsEncodedHere(const osg::Image& image, const std::string& extension)
{
    return extension == "png" && image.getPixelFormat() == GL_RGBA &&
           image.getDataType() == GL_UNSIGNED_BYTE && image.r() == 1 && image.data() != nullptr &&
           !image.isCompressed() && PngCanHold(image.s(), image.t()) &&
           !osgDB::Registry::instance()->getWriteFileCallback();
}

}  // namespace

bool PutInPlace(const std::string& partial, const std::string& path)
{
    std::error_code error;
    {
        // The partial file lies in its final name's folder.
        const std::lock_guard<std::mutex> guard(FolderLock(path));
        std::filesystem::rename(std::filesystem::path(partial), std::filesystem::path(path), error);
    }
    if (error) {
        RemoveQuietly(partial);
        return false;
    }
    return true;
}

bool WriteThroughPartialName(const std::string& path, const std::function<bool(const std::string&)>& write)
{
    const std::string partial = PartialFileName(path);
    bool written = false;
    try {
        written = write(partial);
    } catch (const std::bad_alloc&) {
        written = false;
    } catch (const std::system_error&) {
        written = false;
    }
    if (!written) {
        RemoveQuietly(partial);
        return false;
    }
    return PutInPlace(partial, path);
}

std::string PartialFileName(const std::string& path)
{
    const std::string::size_type separator = path.find_last_of("/\\");
    const std::string::size_type dot = path.find_last_of('.');
    const bool hasExtension =
        dot != std::string::npos && (separator == std::string::npos || dot > separator + 1);
    if (!hasExtension) {
        return path + kPartialInfix;
    }
    return path.substr(0, dot) + kPartialInfix + path.substr(dot);
}

CWholeFile::CWholeFile(std::string path, bool binary)
    : m_path(std::move(path)), m_partial(PartialFileName(m_path))
{
    // Numbers are written with a point whatever locale a host program has made global.
    m_stream.imbue(std::locale::classic());
    OpenInFolder(
        m_stream, m_partial,
        binary ? std::ios::out | std::ios::trunc | std::ios::binary : std::ios::out | std::ios::trunc);
}

CWholeFile::~CWholeFile()
{
    if (!m_done) {
        m_stream.close();
        RemoveQuietly(m_partial);
    }
}

bool CWholeFile::Commit()
{
    if (m_done) {
        return false;
    }
    m_done = true;
    const bool opened = m_stream.is_open();
    m_stream.close();
    if (!opened || m_stream.fail()) {
        RemoveQuietly(m_partial);
        return false;
    }
    return PutInPlace(m_partial, m_path);
}

bool WriteWholeImageFile(const osg::Image& image, const std::string& path)
{
    return WriteWholeImageFile(image, path, osgDB::Registry::instance()->getOptions());
}

namespace {

bool WriteWholeImageFileOrThrow(const osg::Image& image, const std::string& path,
                                const osgDB::Options* options)
{
    const std::string extension = osgDB::getLowerCaseFileExtension(path);
    if (IsEncodedHere(image, extension)) {
        return WritePngImageFile(image, path, PngCompressionOf(options), 1);
    }
    // An image past the format's limits never reaches its writer, which may abort on it.
    if (!ImageSizeProblem(extension, image.s(), image.t()).empty()) {
        return false;
    }
    const osg::ref_ptr<const osg::Image> formatImage = ImageForFormat(image, extension);
    if (!formatImage) {
        return false;
    }
    const std::string partial = PartialFileName(path);
    std::optional<bool> written;
    // A host's own write callback sees every image write, as it would without the partial name.
    if (!osgDB::Registry::instance()->getWriteFileCallback()) {
        written = WriteThroughStream(*formatImage, extension, partial, options);
    }
    if (!written) {
        written = osgDB::writeImageFile(*formatImage, partial, options) && std::filesystem::exists(partial);
    }
    if (!*written) {
        RemoveQuietly(partial);
        return false;
    }
    return PutInPlace(partial, path);
}

}  // namespace

bool WriteWholeImageFile(const osg::Image& image, const std::string& path, const osgDB::Options* options)
{
    // A writer that cannot get its memory fails this file only.
    try {
        return WriteWholeImageFileOrThrow(image, path, options);
    } catch (const std::bad_alloc&) {
        RemoveQuietly(PartialFileName(path));
        return false;
    }
}

std::vector<SFileProblem> SettleBlockFiles(const std::vector<BlockOutputFile>& files)
{
    std::vector<SFileProblem> problems;
    bool anyNew = false;
    for (const BlockOutputFile& file : files) {
        anyNew = anyNew || file.written;
    }
    for (const BlockOutputFile& file : files) {
        if (file.written) {
            continue;
        }
        const std::string cause =
            file.failure.empty() ? std::string(ConsoleText::kOutputNotWritten) : file.failure;
        std::error_code error;
        const std::filesystem::file_status status =
            std::filesystem::symlink_status(std::filesystem::path(file.path), error);
        const bool earlierFile =
            std::filesystem::is_regular_file(status) || std::filesystem::is_symlink(status);
        if (!earlierFile) {
            problems.push_back(SFileProblem{file.path, cause});
        } else if (!anyNew) {
            problems.push_back(SFileProblem{file.path, cause + ConsoleText::kEarlierFileKept});
        } else if (std::filesystem::remove(std::filesystem::path(file.path), error) && !error) {
            problems.push_back(SFileProblem{file.path, cause + ConsoleText::kEarlierFileRemoved});
        } else {
            problems.push_back(SFileProblem{file.path, cause + ConsoleText::kEarlierFileStale});
        }
    }
    return problems;
}

namespace {

// Shortest digits from to_chars' scientific form ("-1.2345e+05"), laid out as %g would.
template <typename Number>
void AppendShortest(std::string& text, Number value)
{
    char scientific[40];
    const std::to_chars_result end =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
    const std::string_view form(scientific, static_cast<std::size_t>(end.ptr - scientific));
    const std::size_t e = form.find('e');
    // inf and nan have no exponent; they read as the stream writes them.
    if (e == std::string_view::npos) {
        text.append(form);
        return;
    }
    int exponent = 0;
    const char* exponentDigits = form.data() + e + 2;
    std::from_chars(exponentDigits, form.data() + form.size(), exponent);
    if (form[e + 1] == '-') {
        exponent = -exponent;
    }
    // printf's %g at the stream's default precision of 6 switches to the exponent form here.
    constexpr int kLeastFixedExponent = -4;
    constexpr int kFixedExponentLimit = 6;
    if (exponent < kLeastFixedExponent || exponent >= kFixedExponentLimit) {
        text.append(form);
        return;
    }
    std::string_view mantissa = form.substr(0, e);
    if (mantissa.front() == '-') {
        text.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digitBuffer[40];
    std::size_t digitCount = 0;
    for (const char c : mantissa) {
        if (c != '.') {
            digitBuffer[digitCount++] = c;
        }
    }
    const std::string_view digits(digitBuffer, digitCount);
    if (exponent < 0) {
        text.append("0.");
        text.append(static_cast<std::size_t>(-exponent - 1), '0');
        text.append(digits);
        return;
    }
    const std::size_t wholeDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= wholeDigits) {
        text.append(digits);
        text.append(wholeDigits - digits.size(), '0');
        return;
    }
    text.append(digits.substr(0, wholeDigits));
    text.push_back('.');
    text.append(digits.substr(wholeDigits));
}

}  // namespace

void AppendNumber(std::string& text, double value) { AppendShortest(text, value); }
void AppendNumber(std::string& text, float value) { AppendShortest(text, value); }

std::string NumberText(double value)
{
    std::string text;
    AppendShortest(text, value);
    return text;
}

std::string NumberText(float value)
{
    std::string text;
    AppendShortest(text, value);
    return text;
}

namespace {
// Lines are gathered up to this size and then written in one go.
constexpr std::size_t kSampleFlushBytes = std::size_t{1} << 20;
constexpr std::size_t kLongestSampleLine = 96;
}  // namespace

CHeightSampleLines::CHeightSampleLines(std::ostream& out) : m_out(out)
{
    m_text.reserve(kSampleFlushBytes + kLongestSampleLine);
}

void CHeightSampleLines::Add(double x, double y, float height)
{
    AppendNumber(m_text, x);
    m_text.push_back(' ');
    AppendNumber(m_text, y);
    m_text.push_back(' ');
    AppendNumber(m_text, height);
    m_text.push_back('\n');
    if (m_text.size() >= kSampleFlushBytes) {
        Flush();
    }
}

void CHeightSampleLines::Flush()
{
    m_out.write(m_text.data(), static_cast<std::streamsize>(m_text.size()));
    m_text.clear();
}

}  // namespace DataCompiler
