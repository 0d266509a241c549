#include "Scene/SceneCheck.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/NodeVisitor>
#include <osg/Notify>
#include <osg/PagedLOD>
#include <osg/Texture>
#include <osgDB/Callbacks>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ObjectWrapper>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "Platform/Platform.h"
#include "Platform/SizeText.h"
#include "Scene/SafeRead.h"
#include "Scene/SceneIO.h"
#include "Scene/SceneText.h"
#include "Scene/SceneWarnings.h"

namespace Vantrel {
namespace {

namespace fs = std::filesystem;

// A checker greets its parent with this line once it has started; anything else is not one.
constexpr char kGreeting[] = "vantrel-scene-check 2\n";
constexpr std::size_t kGreetingBytes = sizeof kGreeting - 1;
// One byte answers each file, followed by the memory its parse held.
constexpr char kWhole = 'W';
constexpr char kUnreadable = 'U';
constexpr char kOutOfMemory = 'M';
// Longest path a request carries; a longer one means the request itself is damaged.
constexpr std::uint32_t kMaxPathBytes = 1u << 20;
// Below this many unknown files a list goes to one checker; above, to several side by side.
constexpr std::size_t kFilesPerChecker = 16;

// ---- Settings -----------------------------------------------------------------

std::atomic<bool> g_uncheckedReads{false};
std::atomic<std::size_t> g_filesRead{0};
std::atomic<std::uint64_t> g_sceneMemoryBudget{0};

int SecondsFromEnvironment(const char* variable, int fallback)
{
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return (*end == '\0' && seconds > 0 && seconds <= 3600) ? static_cast<int>(seconds) : fallback;
}

std::uint64_t SceneMemoryBudget()
{
    const std::uint64_t budget = g_sceneMemoryBudget.load();
    return budget > 0 ? budget : DefaultSceneMemoryBudget();
}

// ---- Bytes of a file, and their digest ----------------------------------------------

std::string LowerExtension(const std::string& path) { return osgDB::getLowerCaseFileExtension(path); }

// The whole of a regular file, read through one descriptor; false when there is none, or when it
// changed size while it was read (the bytes would be of no one version of the file).
bool ReadWholeFile(const std::string& path, std::string& bytes, std::uint64_t& size)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    ++g_filesRead;
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    if (length < 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(length);
    if (size > kLargestCheckedFile) {
        return true;
    }
    in.seekg(0, std::ios::beg);
    bytes.resize(static_cast<std::size_t>(size));
    if (size > 0 && !in.read(&bytes[0], static_cast<std::streamsize>(size))) {
        return false;
    }
    return in.peek() == std::char_traits<char>::eof();
}

// Verdicts are kept under what was parsed: the kind of read, the reader (by extension) and a
// digest of the bytes. Equal bytes under another name share the verdict; changed bytes do not.
std::string VerdictKey(EFileKind kind, const std::string& path, const std::string& bytes)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    std::string key(SHA256_DIGEST_SIZE, '\0');
    sha256_digest(&context, SHA256_DIGEST_SIZE, reinterpret_cast<std::uint8_t*>(&key[0]));
    key += static_cast<char>(kind);
    key += LowerExtension(path);
    return key;
}

struct SVerdict {
    ESceneVerdict verdict = ESceneVerdict::Whole;
    std::uint64_t parsedBytes = 0;
};

class VerdictCache {
public:
    bool Find(const std::string& key, SVerdict& verdict)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_verdicts.find(key);
        if (found == m_verdicts.end()) {
            return false;
        }
        verdict = found->second;
        return true;
    }

    void Store(const std::string& key, const SVerdict& verdict)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_verdicts[key] = verdict;
    }

private:
    std::mutex m_lock;
    std::unordered_map<std::string, SVerdict> m_verdicts;
};

VerdictCache& Cache()
{
    static VerdictCache* const cache = new VerdictCache;
    return *cache;
}

// ---- Parsing bytes --------------------------------------------------------------

// Reads a range of memory as a stream, seekable as a file is (readers look at a header first).
class MemoryStreamBuffer : public std::streambuf {
public:
    explicit MemoryStreamBuffer(const std::string& bytes)
    {
        char* begin = const_cast<char*>(bytes.data());
        setg(begin, begin, begin + bytes.size());
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode) override
    {
        const off_type base = direction == std::ios_base::beg   ? 0
                              : direction == std::ios_base::cur ? gptr() - eback()
                                                                : egptr() - eback();
        return seekpos(pos_type(base + offset), std::ios_base::in);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode) override
    {
        const off_type at = off_type(position);
        if (at < 0 || at > egptr() - eback()) {
            return pos_type(off_type(-1));
        }
        setg(eback(), eback() + at, egptr());
        return position;
    }
};

// The options a reader gets when it opens `path` itself: its folder first in the database path
// list (paged nodes take their database path from it), the file type for the native formats, and
// `nested` for every file the parsed bytes name.
osg::ref_ptr<osgDB::Options> ParseOptions(const std::string& path, const osgDB::Options* options,
                                          osgDB::ReadFileCallback* nested)
{
    osg::ref_ptr<osgDB::Options> local = options ? options->cloneOptions() : new osgDB::Options;
    local->getDatabasePathList().push_front(osgDB::getFilePath(path));
    const std::string extension = LowerExtension(path);
    if (extension == "osgb") {
        local->setPluginStringData("fileType", "Binary");
    } else if (extension == "osgt") {
        local->setPluginStringData("fileType", "Ascii");
    } else if (extension == "osgx") {
        local->setPluginStringData("fileType", "XML");
    }
    local->setReadFileCallback(nested);
    return local;
}

using ReadResult = osgDB::ReaderWriter::ReadResult;

// Parses `bytes` as the reader for `path`'s extension would parse the file. A reader that cannot
// read from memory is given a private copy of the bytes under a name of the same extension.
template <typename FromStream, typename FromFile>
ReadResult ParseBytes(const std::string& path, const std::string& bytes, FromStream fromStream,
                      FromFile fromFile)
{
    osgDB::ReaderWriter* reader =
        osgDB::Registry::instance()->getReaderWriterForExtension(LowerExtension(path));
    if (reader == nullptr) {
        return ReadResult(ReadResult::FILE_NOT_HANDLED);
    }
    ReadResult result;
    {
        MemoryStreamBuffer buffer(bytes);
        std::istream stream(&buffer);
        result = fromStream(*reader, stream);
    }
    if (result.status() != ReadResult::NOT_IMPLEMENTED) {
        return result;
    }
    const std::string copy = Platform::WritePrivateFile(bytes, LowerExtension(path));
    if (copy.empty()) {
        return ReadResult(ReadResult::ERROR_IN_READING_FILE);
    }
    result = fromFile(*reader, copy);
    std::error_code ignored;
    fs::remove(copy, ignored);
    return result;
}

osg::ref_ptr<osg::Node> ParseScene(const std::string& path, const std::string& bytes,
                                   const osgDB::Options* options)
{
    ReadResult result = ParseBytes(
        path, bytes,
        [&](osgDB::ReaderWriter& reader, std::istream& in) { return reader.readNode(in, options); },
        [&](osgDB::ReaderWriter& reader, const std::string& copy) { return reader.readNode(copy, options); });
    return result.getNode();
}

osg::ref_ptr<osg::Image> ParseImage(const std::string& path, const std::string& bytes,
                                    const osgDB::Options* options)
{
    ReadResult result = ParseBytes(
        path, bytes,
        [&](osgDB::ReaderWriter& reader, std::istream& in) { return reader.readImage(in, options); },
        [&](osgDB::ReaderWriter& reader, const std::string& copy) {
            return reader.readImage(copy, options);
        });
    osg::ref_ptr<osg::Image> image = result.getImage();
    if (image.valid()) {
        image->setFileName(path);
    }
    return image;
}

// ---- Memory a parse holds ---------------------------------------------------------

std::uint64_t ImageBytes(const osg::Image& image) { return image.getTotalSizeInBytesIncludingMipmaps(); }

// Adds up arrays, index lists and texture images, each shared object once; a fixed sum per node
// stands for the node itself.
class CParsedMemory : public osg::NodeVisitor {
public:
    CParsedMemory() : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN) {}

    std::uint64_t Bytes() const { return m_bytes; }

    void apply(osg::Node& node) override
    {
        if (!FirstTime(&node)) {
            return;
        }
        m_bytes += kBytesPerNode;
        CountStateSet(node.getStateSet());
        traverse(node);
    }

    void apply(osg::Drawable& drawable) override
    {
        if (!FirstTime(&drawable)) {
            return;
        }
        m_bytes += kBytesPerNode;
        CountStateSet(drawable.getStateSet());
        if (osg::Geometry* geometry = drawable.asGeometry()) {
            CountGeometry(*geometry);
        }
    }

private:
    static constexpr std::uint64_t kBytesPerNode = 256;

    bool FirstTime(const osg::Referenced* object)
    {
        return object != nullptr && m_seen.insert(object).second;
    }

    void CountArray(const osg::Array* array)
    {
        if (array != nullptr && FirstTime(array)) {
            m_bytes += array->getTotalDataSize();
        }
    }

    void CountGeometry(const osg::Geometry& geometry)
    {
        CountArray(geometry.getVertexArray());
        CountArray(geometry.getNormalArray());
        CountArray(geometry.getColorArray());
        CountArray(geometry.getSecondaryColorArray());
        CountArray(geometry.getFogCoordArray());
        for (const osg::ref_ptr<osg::Array>& array : geometry.getTexCoordArrayList()) {
            CountArray(array.get());
        }
        for (const osg::ref_ptr<osg::Array>& array : geometry.getVertexAttribArrayList()) {
            CountArray(array.get());
        }
        for (const osg::ref_ptr<osg::PrimitiveSet>& primitives : geometry.getPrimitiveSetList()) {
            if (primitives.valid() && FirstTime(primitives.get())) {
                m_bytes += primitives->getTotalDataSize();
            }
        }
    }

    void CountStateSet(const osg::StateSet* stateSet)
    {
        if (stateSet == nullptr || !FirstTime(stateSet)) {
            return;
        }
        for (const osg::StateSet::AttributeList& attributes : stateSet->getTextureAttributeList()) {
            for (const auto& entry : attributes) {
                const auto* texture = dynamic_cast<const osg::Texture*>(entry.second.first.get());
                if (texture == nullptr || !FirstTime(texture)) {
                    continue;
                }
                for (unsigned int i = 0; i < texture->getNumImages(); ++i) {
                    const osg::Image* image = texture->getImage(i);
                    if (image != nullptr && FirstTime(image)) {
                        m_bytes += ImageBytes(*image);
                    }
                }
            }
        }
    }

    std::uint64_t m_bytes = 0;
    std::unordered_set<const osg::Referenced*> m_seen;
};

// ---- Checker processes ------------------------------------------------------------

struct SCheckerProgram {
    std::string executable;
    std::string fault;  // why there is none, when `executable` is empty
};

SCheckerProgram FindChecker()
{
    if (const char* chosen = std::getenv(kCheckerVariable)) {
        if (Platform::IsExecutableFile(chosen)) {
            return {chosen, std::string()};
        }
        return {std::string(), "'" + std::string(chosen) + "'" + ConsoleText::kCheckerNotExecutable};
    }
    for (const std::string& folder : {Platform::ModuleFolder(), Platform::ExecutableFolder()}) {
        if (!folder.empty() && Platform::IsExecutableFile(folder + kCheckerName)) {
            return {folder + kCheckerName, std::string()};
        }
    }
    return {std::string(), std::string(kCheckerName) + ConsoleText::kCheckerNotFound + " (" +
                               Platform::ModuleFolder() + ", " + Platform::ExecutableFolder() + ")"};
}

struct SChecker {
    std::unique_ptr<Platform::ChildProcess> process;
    // Files this checker has answered for: a checker that dies on its first file died of it.
    std::size_t answered = 0;
};

enum class EStart { Started, Fault, Slow };

// Checkers started on demand, up to kMaxCheckers, each used by one list of files at a time. A
// missing checker or one that does not answer as a checker is an install fault, kept for the
// life of the process; one that is slow to start is only that, and is started again next time.
class CheckerPool {
public:
    CheckerPool()
        : m_program(FindChecker()),
          m_timeoutSeconds(SecondsFromEnvironment(kCheckSecondsVariable, kCheckSeconds)),
          m_startSeconds(SecondsFromEnvironment(kStartSecondsVariable, kStartSeconds)),
          m_fault(m_program.fault)
    {
    }

    int TimeoutMs() const { return m_timeoutSeconds * 1000; }
    int TimeoutSeconds() const { return m_timeoutSeconds; }

    // A checker for one list of files; null when none can be had now (see Fault).
    std::unique_ptr<SChecker> Acquire()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (!m_fault.empty()) {
                return nullptr;
            }
            if (!m_idle.empty()) {
                std::unique_ptr<SChecker> checker = std::move(m_idle.back());
                m_idle.pop_back();
                return checker;
            }
            if (m_running < kMaxCheckers) {
                ++m_running;
                lock.unlock();
                std::unique_ptr<SChecker> checker;
                try {
                    checker = StartWithRetries();
                } catch (...) {
                    // A start that ran out of memory gives its place back, or every later read
                    // would wait for a checker that never comes.
                    lock.lock();
                    --m_running;
                    m_changed.notify_all();
                    throw;
                }
                lock.lock();
                if (checker) {
                    return checker;
                }
                --m_running;
                m_changed.notify_all();
                // Others running may free one up; with none, this read cannot be checked now.
                if (m_running == 0 || !m_fault.empty()) {
                    return nullptr;
                }
            }
            m_changed.wait(lock);
        }
    }

    // A checker that answered every file of its list goes back for the next one.
    void Release(std::unique_ptr<SChecker> checker)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_idle.push_back(std::move(checker));
        m_changed.notify_one();
    }

    // A checker that died or stopped answering is ended; a new one takes its place when needed.
    void Discard(std::unique_ptr<SChecker> checker)
    {
        checker.reset();
        std::lock_guard<std::mutex> lock(m_lock);
        --m_running;
        m_changed.notify_one();
    }

    // Why no checker could be had last time, or empty.
    std::string Fault()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_fault.empty() ? m_lastProblem : m_fault;
    }

private:
    std::unique_ptr<SChecker> StartWithRetries()
    {
        std::string problem;
        for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
            auto checker = std::make_unique<SChecker>();
            const EStart start = Start(*checker, problem);
            if (start == EStart::Started) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_lastProblem.clear();
                return checker;
            }
            if (start == EStart::Fault) {
                std::lock_guard<std::mutex> lock(m_lock);
                m_fault = problem;
                return nullptr;
            }
        }
        std::lock_guard<std::mutex> lock(m_lock);
        m_lastProblem = problem;
        return nullptr;
    }

    EStart Start(SChecker& checker, std::string& problem)
    {
        if (!Platform::ChildProcessesAvailable()) {
            problem = "'" + m_program.executable + "'" + ConsoleText::kCheckerCannotStart;
            return EStart::Fault;
        }
        const std::string memoryMegabytes = std::to_string(kCheckMemoryBytes >> 20);
        checker.process = Platform::StartChildProcess(m_program.executable, {"--memory-mb", memoryMegabytes});
        if (!checker.process) {
            problem = "'" + m_program.executable + "'" + ConsoleText::kCheckerCannotStart;
            return EStart::Slow;
        }
        char greeting[kGreetingBytes] = {};
        const Platform::EReceive received =
            checker.process->Receive(greeting, kGreetingBytes, m_startSeconds * 1000);
        if (received == Platform::EReceive::TimedOut) {
            problem = "'" + m_program.executable + "'" + ConsoleText::kCheckerSlowStart +
                      std::to_string(m_startSeconds);
            return EStart::Slow;
        }
        if (received != Platform::EReceive::Received ||
            std::memcmp(greeting, kGreeting, kGreetingBytes) != 0) {
            problem = "'" + m_program.executable + "'" + ConsoleText::kCheckerNotAChecker;
            return EStart::Fault;
        }
        return EStart::Started;
    }

    const SCheckerProgram m_program;
    const int m_timeoutSeconds;
    const int m_startSeconds;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<SChecker>> m_idle;
    std::size_t m_running = 0;
    std::string m_fault;
    std::string m_lastProblem;
};

// Kept for the life of the process and never destroyed: idle checkers end by themselves when
// this process closes its end of their channels, and no static destructor runs into a check.
CheckerPool& Pool()
{
    static CheckerPool* const pool = new CheckerPool;
    return *pool;
}

template <typename Value>
void AppendValue(std::string& message, Value value)
{
    message.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// One file a request: its kind, its name (for the reader's extension) and its bytes.
bool SendRequest(Platform::ChildProcess& process, EFileKind kind, const SCheckedFile& file)
{
    std::string header;
    AppendValue(header, static_cast<char>(kind));
    AppendValue(header, static_cast<std::uint32_t>(file.path.size()));
    header += file.path;
    AppendValue(header, static_cast<std::uint64_t>(file.bytes.size()));
    return process.Send(header.data(), header.size()) && process.Send(file.bytes.data(), file.bytes.size());
}

// A check's time limit counts the checker's processor time, so a busy machine, where the checker
// waits its turn, does not turn a sound file into one that loops; a checker that hangs without
// computing is given up after this many times the limit by the clock.
constexpr int kWallTimeFactor = 6;

Platform::EReceive ReceiveAnswer(Platform::ChildProcess& process, int timeoutMs, SVerdict& verdict)
{
    char answer[1 + sizeof(std::uint64_t)] = {};
    const Platform::EReceive received =
        process.ReceiveWithinProcessorTime(answer, sizeof answer, timeoutMs, timeoutMs * kWallTimeFactor);
    if (received != Platform::EReceive::Received) {
        return received;
    }
    std::memcpy(&verdict.parsedBytes, answer + 1, sizeof(std::uint64_t));
    verdict.verdict = answer[0] == kWhole         ? ESceneVerdict::Whole
                      : answer[0] == kOutOfMemory ? ESceneVerdict::OutOfMemory
                                                  : ESceneVerdict::Unreadable;
    return received;
}

// A checker taken from the pool goes back to it on every way out: one dropped by an exception
// (a request that ran out of memory) is discarded, so its place in the pool is given back.
class CCheckerLease {
public:
    explicit CCheckerLease(CheckerPool& pool) : m_pool(pool), m_checker(pool.Acquire()) {}
    ~CCheckerLease()
    {
        if (m_checker) {
            m_pool.Discard(std::move(m_checker));
        }
    }
    CCheckerLease(const CCheckerLease&) = delete;
    CCheckerLease& operator=(const CCheckerLease&) = delete;

    SChecker* operator->() const { return m_checker.get(); }
    explicit operator bool() const { return static_cast<bool>(m_checker); }
    void Release() { m_pool.Release(std::move(m_checker)); }
    void Discard() { m_pool.Discard(std::move(m_checker)); }

private:
    CheckerPool& m_pool;
    std::unique_ptr<SChecker> m_checker;
};

// Checks `files` through one checker at a time, in order. A checker that dies or hangs costs
// only the file it was reading; the rest go to a fresh one. A checker that had answered before
// and dies may have died of something else, so that file is tried once more on a fresh checker
// before it is taken as one that crashes the reader. Without a checker the rest are not read.
std::vector<SVerdict> CheckThroughCheckers(EFileKind kind, const std::vector<const SCheckedFile*>& files)
{
    CheckerPool& pool = Pool();
    std::vector<SVerdict> verdicts(files.size(), SVerdict{ESceneVerdict::NoChecker, 0});
    std::size_t next = 0;
    std::size_t retriedFile = files.size();
    while (next < files.size()) {
        CCheckerLease checker(pool);
        if (!checker) {
            break;
        }
        Platform::EReceive received = Platform::EReceive::Received;
        while (next < files.size()) {
            if (!SendRequest(*checker->process, kind, *files[next])) {
                received = Platform::EReceive::Closed;
                break;
            }
            received = ReceiveAnswer(*checker->process, pool.TimeoutMs(), verdicts[next]);
            if (received != Platform::EReceive::Received) {
                break;
            }
            ++next;
            ++checker->answered;
        }
        if (received == Platform::EReceive::Received) {
            checker.Release();
            continue;
        }
        const bool diedAfterAnswering = checker->answered > 0;
        checker.Discard();
        if (received == Platform::EReceive::TimedOut) {
            verdicts[next++] = {ESceneVerdict::TimedOut, 0};
        } else if (diedAfterAnswering && retriedFile != next) {
            retriedFile = next;
        } else {
            verdicts[next++] = {ESceneVerdict::Crashed, 0};
        }
    }
    return verdicts;
}

// Several checkers side by side for a long list of unknown files.
std::vector<SVerdict> CheckInParallel(EFileKind kind, const std::vector<const SCheckedFile*>& files)
{
    const std::size_t chunks =
        std::min(kMaxCheckers, (files.size() + kFilesPerChecker - 1) / kFilesPerChecker);
    if (chunks <= 1) {
        return CheckThroughCheckers(kind, files);
    }
    const std::size_t perChunk = (files.size() + chunks - 1) / chunks;
    std::vector<std::vector<SVerdict>> results(chunks);
    const auto checkChunk = [&](std::size_t chunk) {
        const std::size_t begin = std::min(files.size(), chunk * perChunk);
        const std::size_t end = std::min(files.size(), begin + perChunk);
        results[chunk] = CheckThroughCheckers(kind, {files.begin() + begin, files.begin() + end});
    };
    // A helper that cannot be started (no memory for its stack) leaves its chunk to this thread;
    // an error in a helper is raised here, once every helper has ended.
    std::vector<std::exception_ptr> errors(chunks);
    const auto checkChunkSafely = [&](std::size_t chunk) {
        try {
            checkChunk(chunk);
        } catch (...) {
            errors[chunk] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(chunks);
    std::vector<std::size_t> leftHere;
    leftHere.reserve(chunks);
    leftHere.push_back(0);
    for (std::size_t chunk = 1; chunk < chunks; ++chunk) {
        try {
            helpers.emplace_back(checkChunkSafely, chunk);
        } catch (const std::exception&) {
            leftHere.push_back(chunk);
        }
    }
    for (const std::size_t chunk : leftHere) {
        checkChunkSafely(chunk);
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    std::vector<SVerdict> verdicts;
    verdicts.reserve(files.size());
    for (const std::vector<SVerdict>& result : results) {
        verdicts.insert(verdicts.end(), result.begin(), result.end());
    }
    return verdicts;
}

std::string ReasonOf(ESceneVerdict verdict, EFileKind kind)
{
    switch (verdict) {
        case ESceneVerdict::OutOfMemory:
            return ConsoleText::kSceneOutOfMemory;
        case ESceneVerdict::Crashed:
            return ConsoleText::kSceneCrashed;
        case ESceneVerdict::TimedOut:
            return ConsoleText::kSceneTimedOut + std::to_string(Pool().TimeoutSeconds());
        default:
            return kind == EFileKind::Image ? ConsoleText::kImageUnreadable : ConsoleText::kSceneUnreadable;
    }
}

// The fault is named once for the process, not once for every file it keeps unread.
void ReportNoChecker()
{
    static std::once_flag reported;
    std::call_once(reported, [] { ReportSceneWarning(ConsoleText::kCheckerUnavailable + Pool().Fault()); });
}

// ---- Reads the parsed bytes name ---------------------------------------------------

// Memory held by the images the scenes of the current ReadCheckedScenes call named.
thread_local std::uint64_t* t_nestedImageBytes = nullptr;

// Textures and scenes that parsed bytes name are read as the named file itself is: checked first,
// then parsed from the checked bytes.
class CCheckedNestedReads : public osgDB::ReadFileCallback {
public:
    ReadResult readNode(const std::string& file, const osgDB::Options* options) override
    {
        osg::ref_ptr<osg::Node> node = ReadCheckedScene(file, options);
        return node.valid() ? ReadResult(node.get()) : ReadResult(ReadResult::ERROR_IN_READING_FILE);
    }

    ReadResult readImage(const std::string& file, const osgDB::Options* options) override
    {
        osg::ref_ptr<osg::Image> image = ReadCheckedImage(file, options);
        if (!image.valid()) {
            return ReadResult(ReadResult::ERROR_IN_READING_FILE);
        }
        if (t_nestedImageBytes != nullptr) {
            *t_nestedImageBytes += ImageBytes(*image);
        }
        return ReadResult(image.get());
    }
};

// In a checker the bytes of one file are checked alone: what they name is checked when it is read.
class CRefusedNestedReads : public osgDB::ReadFileCallback {
public:
    ReadResult readNode(const std::string&, const osgDB::Options*) override { return Refused(); }
    ReadResult readImage(const std::string&, const osgDB::Options*) override { return Refused(); }
    ReadResult readObject(const std::string&, const osgDB::Options*) override { return Refused(); }
    ReadResult readHeightField(const std::string&, const osgDB::Options*) override { return Refused(); }
    ReadResult readShader(const std::string&, const osgDB::Options*) override { return Refused(); }

private:
    static ReadResult Refused() { return ReadResult(ReadResult::FILE_NOT_FOUND); }
};

osgDB::ReadFileCallback* CheckedNestedReads()
{
    static osg::ref_ptr<osgDB::ReadFileCallback> callback = new CCheckedNestedReads;
    return callback.get();
}

// A whole file's bytes parsed here: a scene no visitor could walk is refused as the checker
// refuses it (it is also how unchecked reads refuse one).
osg::ref_ptr<osg::Node> ParseCheckedScene(const SCheckedFile& file, const osgDB::Options* options)
{
    const osg::ref_ptr<osgDB::Options> local = ParseOptions(file.path, options, CheckedNestedReads());
    return ReadSceneOrNothing([&] { return ParseScene(file.path, file.bytes, local.get()); });
}

// ---- Paged reads of a viewer ---------------------------------------------------------

void RouteFinerLevels(osg::Node& root, const osgDB::Options* options);

// A database pager reads through the callback of the options its paged node carries.
class CCheckedPagedReads : public CCheckedNestedReads {
public:
    ReadResult readNode(const std::string& file, const osgDB::Options* options) override
    {
        osg::ref_ptr<osg::Node> node = ReadCheckedScene(file, options);
        if (!node.valid()) {
            return ReadResult(ReadResult::ERROR_IN_READING_FILE);
        }
        RouteFinerLevels(*node, options);
        return ReadResult(node.get());
    }
};

class CPagedNodeOptions : public osg::NodeVisitor {
public:
    explicit CPagedNodeOptions(const osgDB::Options& options)
        : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN), m_options(options)
    {
    }

    void apply(osg::PagedLOD& node) override
    {
        node.setDatabaseOptions(m_options.cloneOptions());
        traverse(node);
    }

private:
    const osgDB::Options& m_options;
};

void RouteFinerLevels(osg::Node& root, const osgDB::Options* options)
{
    osg::ref_ptr<osgDB::Options> checked = options ? options->cloneOptions() : new osgDB::Options;
    checked->setReadFileCallback(new CCheckedPagedReads);
    CPagedNodeOptions visitor(*checked);
    root.accept(visitor);
}

// ---- The checker's side ----------------------------------------------------------

SVerdict CheckInThisProcess(EFileKind kind, const std::string& path, const std::string& bytes)
{
    try {
        const osg::ref_ptr<osgDB::Options> options =
            ParseOptions(path, osgDB::Registry::instance()->getOptions(), new CRefusedNestedReads);
        if (kind == EFileKind::Image) {
            const osg::ref_ptr<osg::Image> image = ParseImage(path, bytes, options.get());
            return image.valid() ? SVerdict{ESceneVerdict::Whole, ImageBytes(*image)}
                                 : SVerdict{ESceneVerdict::Unreadable, 0};
        }
        const osg::ref_ptr<osg::Node> node = ParseScene(path, bytes, options.get());
        if (!node) {
            return {ESceneVerdict::Unreadable, 0};
        }
        if (!IsUsableScene(*node)) {
            DismantleGraph(*node);
            return {ESceneVerdict::Unreadable, 0};
        }
        return {ESceneVerdict::Whole, ParsedMemoryBytes(*node)};
    } catch (const std::bad_alloc&) {
        return {ESceneVerdict::OutOfMemory, 0};
    } catch (...) {
        return {ESceneVerdict::Unreadable, 0};
    }
}

template <typename Value>
bool ReadValue(Value& value)
{
    return Platform::ReadFromParent(&value, sizeof value);
}

bool ReadRequest(EFileKind& kind, std::string& path, std::string& bytes)
{
    char kindByte = 0;
    std::uint32_t pathLength = 0;
    if (!ReadValue(kindByte) || !ReadValue(pathLength) || pathLength > kMaxPathBytes) {
        return false;
    }
    kind = kindByte == static_cast<char>(EFileKind::Image) ? EFileKind::Image : EFileKind::Scene;
    path.resize(pathLength);
    std::uint64_t byteCount = 0;
    if ((pathLength > 0 && !Platform::ReadFromParent(&path[0], pathLength)) || !ReadValue(byteCount) ||
        byteCount > kLargestCheckedFile) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(byteCount));
    return byteCount == 0 || Platform::ReadFromParent(&bytes[0], bytes.size());
}

bool SendAnswer(const SVerdict& verdict)
{
    char answer[1 + sizeof(std::uint64_t)] = {};
    answer[0] = verdict.verdict == ESceneVerdict::Whole         ? kWhole
                : verdict.verdict == ESceneVerdict::OutOfMemory ? kOutOfMemory
                                                                : kUnreadable;
    std::memcpy(answer + 1, &verdict.parsedBytes, sizeof(std::uint64_t));
    return Platform::WriteToParent(answer, sizeof answer);
}

// Reads `file` and decides what can be known without a checker.
bool ReadForCheck(SCheckedFile& file, const std::string& requested, const osgDB::Options* options)
{
    file.path = osgDB::findDataFile(requested, options);
    std::uint64_t size = 0;
    if (file.path.empty() || !ReadWholeFile(file.path, file.bytes, size)) {
        file.verdict = ESceneVerdict::Missing;
        return false;
    }
    if (size > kLargestCheckedFile) {
        file.verdict = ESceneVerdict::OutOfMemory;
        ReportSkippedFile(requested, ConsoleText::kTooLargeToCheck +
                                         Platform::SizeText(static_cast<double>(kLargestCheckedFile)));
        return false;
    }
    return true;
}

// What the whole files of a read will hold once parsed: the checker's measure, or where it gave
// none (unchecked reads) their size, corrected once they are parsed.
std::uint64_t EstimatedParseBytes(const std::vector<SCheckedFile>& files)
{
    std::uint64_t bytes = 0;
    for (const SCheckedFile& file : files) {
        if (file.verdict == ESceneVerdict::Whole) {
            bytes += file.parsedBytes > 0 ? file.parsedBytes : file.bytes.size();
        }
    }
    return bytes;
}

}  // namespace

std::vector<SCheckedFile> CheckFiles(const std::vector<std::string>& paths, EFileKind kind,
                                     const osgDB::Options* options)
{
    std::vector<SCheckedFile> files(paths.size());
    std::vector<std::string> keys(paths.size());
    // Unknown bytes, each once, with the positions of `paths` that hold them.
    std::vector<const SCheckedFile*> unknown;
    std::unordered_map<std::string, std::vector<std::size_t>> positions;
    const bool unchecked = g_uncheckedReads.load();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCheckedFile& file = files[i];
        if (!ReadForCheck(file, paths[i], options)) {
            continue;
        }
        if (unchecked) {
            file.verdict = ESceneVerdict::Whole;
            continue;
        }
        keys[i] = VerdictKey(kind, file.path, file.bytes);
        SVerdict known;
        if (Cache().Find(keys[i], known)) {
            file.verdict = known.verdict;
            file.parsedBytes = known.parsedBytes;
            continue;
        }
        std::vector<std::size_t>& at = positions[keys[i]];
        if (at.empty()) {
            unknown.push_back(&file);
        }
        at.push_back(i);
    }
    if (unknown.empty()) {
        return files;
    }
    const std::vector<SVerdict> found = CheckInParallel(kind, unknown);
    for (std::size_t u = 0; u < unknown.size(); ++u) {
        const std::size_t first = static_cast<std::size_t>(unknown[u] - files.data());
        const std::vector<std::size_t>& at = positions[keys[first]];
        // No checker says nothing of the bytes: they are asked about again next time.
        if (found[u].verdict != ESceneVerdict::NoChecker) {
            Cache().Store(keys[first], found[u]);
        }
        for (const std::size_t i : at) {
            files[i].verdict = found[u].verdict;
            files[i].parsedBytes = found[u].parsedBytes;
        }
        if (found[u].verdict == ESceneVerdict::NoChecker) {
            ReportNoChecker();
        } else if (found[u].verdict != ESceneVerdict::Whole) {
            ReportSkippedFile(paths[first], ReasonOf(found[u].verdict, kind));
        }
    }
    return files;
}

ESceneVerdict CheckSceneFile(const std::string& path)
{
    return CheckFiles({path}, EFileKind::Scene, osgDB::Registry::instance()->getOptions()).front().verdict;
}

osg::ref_ptr<osg::Node> ReadCheckedScene(const std::string& path, const osgDB::Options* options)
{
    const SCheckedFile file = CheckFiles({path}, EFileKind::Scene, options).front();
    if (file.verdict != ESceneVerdict::Whole) {
        return nullptr;
    }
    return ParseCheckedScene(file, options);
}

osg::ref_ptr<osg::Image> ReadCheckedImage(const std::string& path, const osgDB::Options* options)
{
    const SCheckedFile file = CheckFiles({path}, EFileKind::Image, options).front();
    if (file.verdict != ESceneVerdict::Whole) {
        return nullptr;
    }
    const osg::ref_ptr<osgDB::Options> local = ParseOptions(file.path, options, CheckedNestedReads());
    return ReadOrNothing([&] { return ParseImage(file.path, file.bytes, local.get()); });
}

namespace {

osg::ref_ptr<osg::Node> ReadCheckedScenesOrThrow(const std::vector<std::string>& paths,
                                                 const osgDB::Options* options, ISceneMemoryHold* hold)
{
    std::vector<SCheckedFile> files = CheckFiles(paths, EFileKind::Scene, options);
    const std::uint64_t budget = SceneMemoryBudget();
    std::uint64_t held = 0;
    for (const SCheckedFile& file : files) {
        held += file.verdict == ESceneVerdict::Whole ? file.parsedBytes : 0;
    }
    const auto overBudget = [&](std::uint64_t bytes) {
        if (bytes <= budget) {
            return false;
        }
        ReportSceneWarning(ConsoleText::kSceneMemoryBudget + Platform::SizeText(static_cast<double>(bytes)) +
                           ", " + Platform::SizeText(static_cast<double>(budget)) + ": '" + paths.front() +
                           "'");
        return true;
    };
    if (overBudget(held)) {
        return nullptr;
    }
    if (hold != nullptr && !hold->Take(EstimatedParseBytes(files))) {
        return nullptr;
    }
    // Unchecked reads learn what a scene holds only once it is parsed; checked ones learn what the
    // images it names hold.
    std::uint64_t parsed = 0;
    std::uint64_t nestedImages = 0;
    t_nestedImageBytes = &nestedImages;
    std::vector<osg::ref_ptr<osg::Node>> loaded;
    for (SCheckedFile& file : files) {
        if (file.verdict != ESceneVerdict::Whole) {
            continue;
        }
        osg::ref_ptr<osg::Node> node = ParseCheckedScene(file, options);
        std::string().swap(file.bytes);
        if (node.valid()) {
            parsed += file.parsedBytes > 0 ? file.parsedBytes : ParsedMemoryBytes(*node);
            loaded.push_back(std::move(node));
        }
        if (parsed + nestedImages > budget) {
            break;
        }
    }
    t_nestedImageBytes = nullptr;
    if (loaded.empty() || overBudget(parsed + nestedImages)) {
        if (hold != nullptr) {
            hold->Correct(0);
        }
        return nullptr;
    }
    if (hold != nullptr) {
        hold->Correct(parsed + nestedImages);
    }
    if (loaded.size() == 1) {
        return loaded.front();
    }
    osg::ref_ptr<osg::Group> group = new osg::Group;
    for (const osg::ref_ptr<osg::Node>& node : loaded) {
        group->addChild(node);
    }
    return group;
}

}  // namespace

osg::ref_ptr<osg::Node> ReadCheckedScenes(const std::vector<std::string>& paths,
                                          const osgDB::Options* options, ISceneMemoryHold* hold)
{
    try {
        return ReadCheckedScenesOrThrow(paths, options, hold);
    } catch (const std::exception& error) {
        // Out of memory, or of threads for the checks: these scenes are not read, and nothing they
        // took is held; the next read may find the room.
        t_nestedImageBytes = nullptr;
        if (hold != nullptr) {
            hold->Correct(0);
        }
        try {
            ReportSceneWarning(ConsoleText::kScenesNotLoaded + std::string(error.what()) + ": '" +
                               (paths.empty() ? std::string() : paths.front()) + "'");
        } catch (const std::exception&) {
        }
        return nullptr;
    }
}

void CheckPagedReads(osg::Node& root) { RouteFinerLevels(root, osgDB::Registry::instance()->getOptions()); }

std::size_t FilesRead() { return g_filesRead.load(); }

std::uint64_t SceneMemoryBudgetInEffect() { return SceneMemoryBudget(); }

std::string SceneCheckerFault()
{
    CheckerPool& pool = Pool();
    std::unique_ptr<SChecker> checker = pool.Acquire();
    if (!checker) {
        return pool.Fault();
    }
    pool.Release(std::move(checker));
    return std::string();
}

std::uint64_t ParsedMemoryBytes(const osg::Node& node)
{
    CParsedMemory counter;
    const_cast<osg::Node&>(node).accept(counter);
    return counter.Bytes();
}

int ServeSceneChecks()
{
    // Nothing a checker prints reaches anyone; formatting the reader's notices only costs time.
    osg::setNotifyLevel(osg::FATAL);
    // The reader and its object wrappers load before the first request, so the time limit of a
    // file is spent on that file alone.
    osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    osgDB::Registry::instance()->getObjectWrapperManager()->findWrapper("osg::Geometry");
    if (!Platform::WriteToParent(kGreeting, kGreetingBytes)) {
        return 0;
    }
    EFileKind kind = EFileKind::Scene;
    std::string path;
    std::string bytes;
    while (ReadRequest(kind, path, bytes)) {
        const SVerdict verdict = CheckInThisProcess(kind, path, bytes);
        if (!SendAnswer(verdict)) {
            return 0;
        }
    }
    return 0;
}

// ---- Settings of the public interface -----------------------------------------------

std::string SceneCheckerProblem() { return SceneCheckerFault(); }

bool SetUncheckedSceneReads(bool allow) { return g_uncheckedReads.exchange(allow); }

std::uint64_t SetSceneMemoryBudget(std::uint64_t bytes) { return g_sceneMemoryBudget.exchange(bytes); }

std::uint64_t DefaultSceneMemoryBudget()
{
    const std::uint64_t installed = Platform::InstalledMemoryBytes();
    return installed > 0 ? installed / 8 : std::uint64_t{2} << 30;
}

}  // namespace Vantrel
