#include "Scene/SceneCheck.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <osg/NodeVisitor>
#include <osg/Notify>
#include <osg/PagedLOD>
#include <osgDB/Callbacks>
#include <osgDB/FileUtils>
#include <osgDB/ObjectWrapper>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"
#include "Scene/SafeRead.h"
#include "Scene/SceneWarnings.h"

namespace Vantrel {
namespace {

namespace fs = std::filesystem;

// One byte answers each file of a request; a checker says kReady once it has started.
constexpr char kReady = 'R';
constexpr char kWhole = 'W';
constexpr char kUnreadable = 'U';
constexpr char kOutOfMemory = 'M';

// A checker that cannot even start within this time is taken as one that cannot be started.
constexpr int kStartTimeoutMs = 30000;
// Longest path a request carries; a longer one means the request itself is damaged.
constexpr std::uint32_t kMaxPathBytes = 1u << 20;
// Below this many unknown files a request goes to one checker; above, to several side by side.
constexpr std::size_t kFilesPerRequest = 16;

// ---- Verdicts kept per file -------------------------------------------------

struct SFileStamp {
    std::uintmax_t size = 0;
    fs::file_time_type::rep modified = 0;
    bool operator==(const SFileStamp& other) const
    {
        return size == other.size && modified == other.modified;
    }
};

// The file as the checker and the host will both open it: found through OpenSceneGraph's data
// file search (as its readers do) and made absolute, since the checker keeps the folder that was
// current when it started. Empty when there is no such file.
std::string ResolvedScenePath(const std::string& path)
{
    const std::string found = osgDB::findDataFile(path, osgDB::Registry::instance()->getOptions());
    if (found.empty()) {
        return std::string();
    }
    std::error_code error;
    const fs::path absolute = fs::absolute(found, error);
    return error ? found : absolute.string();
}

bool StampOf(const std::string& path, SFileStamp& stamp)
{
    std::error_code sizeError;
    std::error_code timeError;
    stamp.size = fs::file_size(path, sizeError);
    stamp.modified = fs::last_write_time(path, timeError).time_since_epoch().count();
    return !sizeError && !timeError;
}

class VerdictCache {
public:
    bool Find(const std::string& path, const SFileStamp& stamp, ESceneVerdict& verdict)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const auto found = m_verdicts.find(path);
        if (found == m_verdicts.end() || !(found->second.first == stamp)) {
            return false;
        }
        verdict = found->second.second;
        return true;
    }

    void Store(const std::string& path, const SFileStamp& stamp, ESceneVerdict verdict)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_verdicts[path] = {stamp, verdict};
    }

private:
    std::mutex m_lock;
    std::unordered_map<std::string, std::pair<SFileStamp, ESceneVerdict>> m_verdicts;
};

// ---- Checker processes ------------------------------------------------------

int CheckTimeoutSeconds()
{
    const char* text = std::getenv(kCheckSecondsVariable);
    if (text == nullptr || *text == '\0') {
        return kCheckSeconds;
    }
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    return (*end == '\0' && seconds > 0 && seconds <= 3600) ? static_cast<int>(seconds) : kCheckSeconds;
}

std::string FindChecker()
{
    if (const char* chosen = std::getenv(kCheckerVariable)) {
        return Platform::IsExecutableFile(chosen) ? std::string(chosen) : std::string();
    }
    for (const std::string& folder : {Platform::ModuleFolder(), Platform::ExecutableFolder()}) {
        if (!folder.empty() && Platform::IsExecutableFile(folder + kCheckerName)) {
            return folder + kCheckerName;
        }
    }
    return std::string();
}

struct SChecker {
    std::unique_ptr<Platform::ChildProcess> process;
    // Files this checker has answered for: a checker that dies on its first file died of it.
    std::size_t answered = 0;
};

// Checkers started on demand, up to kMaxCheckers, each used by one request at a time.
class CheckerPool {
public:
    CheckerPool() : m_executable(FindChecker()), m_timeoutSeconds(CheckTimeoutSeconds()) {}

    int TimeoutMs() const { return m_timeoutSeconds * 1000; }
    int TimeoutSeconds() const { return m_timeoutSeconds; }

    // A checker for one request, or null when none can be started at all.
    std::unique_ptr<SChecker> Acquire()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            if (m_unavailable) {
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
                std::unique_ptr<SChecker> checker = Start();
                lock.lock();
                if (checker) {
                    return checker;
                }
                --m_running;
                // With others still running the failure may pass; with none, it is final.
                if (m_running == 0) {
                    MarkUnavailable();
                    return nullptr;
                }
            }
            m_changed.wait(lock);
        }
    }

    // A checker that answered every file of its request goes back for the next one.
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

private:
    std::unique_ptr<SChecker> Start()
    {
        if (m_executable.empty() || !Platform::ChildProcessesAvailable()) {
            return nullptr;
        }
        const std::string memoryMegabytes = std::to_string(kCheckMemoryBytes >> 20);
        auto checker = std::make_unique<SChecker>();
        checker->process = Platform::StartChildProcess(m_executable, {"--memory-mb", memoryMegabytes});
        char ready = 0;
        if (!checker->process ||
            checker->process->Receive(&ready, 1, kStartTimeoutMs) != Platform::EReceive::Received ||
            ready != kReady) {
            return nullptr;
        }
        return checker;
    }

    // Called with the lock held.
    void MarkUnavailable()
    {
        m_unavailable = true;
        m_changed.notify_all();
        const std::string which = m_executable.empty() ? std::string(kCheckerName) + " not found" : m_executable;
        ReportSceneWarning(std::string(ConsoleText::kCheckerUnavailable) + which);
    }

    const std::string m_executable;
    const int m_timeoutSeconds;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::unique_ptr<SChecker>> m_idle;
    std::size_t m_running = 0;
    bool m_unavailable = false;
};

// Kept for the life of the process and never destroyed: idle checkers end by themselves when
// this process closes its end of their channels, and no static destructor runs into a check.
CheckerPool& Pool()
{
    static CheckerPool* const pool = new CheckerPool;
    return *pool;
}

VerdictCache& Cache()
{
    static VerdictCache* const cache = new VerdictCache;
    return *cache;
}

bool SendRequest(Platform::ChildProcess& process, const std::vector<std::string>& paths, std::size_t first)
{
    std::string request;
    const auto append = [&request](std::uint32_t value) {
        request.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    append(static_cast<std::uint32_t>(paths.size() - first));
    for (std::size_t i = first; i < paths.size(); ++i) {
        append(static_cast<std::uint32_t>(paths[i].size()));
        request += paths[i];
    }
    return process.Send(request.data(), request.size());
}

ESceneVerdict VerdictOfAnswer(char answer)
{
    switch (answer) {
        case kWhole:
            return ESceneVerdict::Whole;
        case kOutOfMemory:
            return ESceneVerdict::OutOfMemory;
        default:
            return ESceneVerdict::Unreadable;
    }
}

// Checks `paths` (resolved, existing files) through one checker at a time, in order. A checker
// that dies or hangs costs only the file it was reading; the rest go to a fresh one. A checker
// that had answered before and dies may have died of something else, so that file is tried once
// more on a fresh checker before it is taken as one that crashes the reader.
std::vector<ESceneVerdict> CheckThroughCheckers(const std::vector<std::string>& paths)
{
    CheckerPool& pool = Pool();
    std::vector<ESceneVerdict> verdicts(paths.size(), ESceneVerdict::Whole);
    std::size_t next = 0;
    std::size_t retriedFile = paths.size();
    while (next < paths.size()) {
        std::unique_ptr<SChecker> checker = pool.Acquire();
        if (!checker) {
            break;  // no checker at all: the rest are read unprotected, as the warning said
        }
        if (!SendRequest(*checker->process, paths, next)) {
            pool.Discard(std::move(checker));
            continue;
        }
        Platform::EReceive received = Platform::EReceive::Received;
        while (next < paths.size()) {
            char answer = 0;
            received = checker->process->Receive(&answer, 1, pool.TimeoutMs());
            if (received != Platform::EReceive::Received) {
                break;
            }
            verdicts[next++] = VerdictOfAnswer(answer);
            ++checker->answered;
        }
        if (received == Platform::EReceive::Received) {
            pool.Release(std::move(checker));
            continue;
        }
        const bool diedAfterAnswering = checker->answered > 0;
        pool.Discard(std::move(checker));
        if (received == Platform::EReceive::TimedOut) {
            verdicts[next++] = ESceneVerdict::TimedOut;
        } else if (diedAfterAnswering && retriedFile != next) {
            retriedFile = next;
        } else {
            verdicts[next++] = ESceneVerdict::Crashed;
        }
    }
    return verdicts;
}

// Several checkers side by side for a long list of unknown files.
std::vector<ESceneVerdict> CheckInParallel(const std::vector<std::string>& paths)
{
    const std::size_t chunks =
        std::min(kMaxCheckers, (paths.size() + kFilesPerRequest - 1) / kFilesPerRequest);
    if (chunks <= 1) {
        return CheckThroughCheckers(paths);
    }
    const std::size_t perChunk = (paths.size() + chunks - 1) / chunks;
    std::vector<std::vector<ESceneVerdict>> results(chunks);
    std::vector<std::thread> helpers;
    const auto checkChunk = [&](std::size_t chunk) {
        const std::size_t begin = std::min(paths.size(), chunk * perChunk);
        const std::size_t end = std::min(paths.size(), begin + perChunk);
        results[chunk] = CheckThroughCheckers(std::vector<std::string>(paths.begin() + begin, paths.begin() + end));
    };
    for (std::size_t chunk = 1; chunk < chunks; ++chunk) {
        helpers.emplace_back(checkChunk, chunk);
    }
    checkChunk(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    std::vector<ESceneVerdict> verdicts;
    verdicts.reserve(paths.size());
    for (const std::vector<ESceneVerdict>& result : results) {
        verdicts.insert(verdicts.end(), result.begin(), result.end());
    }
    return verdicts;
}

std::string ReasonOf(ESceneVerdict verdict)
{
    switch (verdict) {
        case ESceneVerdict::OutOfMemory:
            return ConsoleText::kSceneOutOfMemory;
        case ESceneVerdict::Crashed:
            return ConsoleText::kSceneCrashed;
        case ESceneVerdict::TimedOut:
            return ConsoleText::kSceneTimedOut + std::to_string(Pool().TimeoutSeconds());
        default:
            return ConsoleText::kSceneUnreadable;
    }
}

// ---- Paged reads of a viewer ---------------------------------------------------

void RouteFinerLevels(osg::Node& root, const osgDB::Options* options);

// A database pager reads through the callback of the options its paged node carries.
class CCheckedPagedReads : public osgDB::ReadFileCallback {
public:
    osgDB::ReaderWriter::ReadResult readNode(const std::string& file, const osgDB::Options* options) override
    {
        using Result = osgDB::ReaderWriter::ReadResult;
        if (CheckSceneFile(file) != ESceneVerdict::Whole) {
            return Result(Result::ERROR_IN_READING_FILE);
        }
        Result result =
            ReadOrNothing([&] { return osgDB::Registry::instance()->readNodeImplementation(file, options); });
        osg::Node* node = result.getNode();
        if (node == nullptr) {
            return result;
        }
        if (!IsUsableScene(*node)) {
            DismantleGraph(*node);
            return Result(Result::ERROR_IN_READING_FILE);
        }
        RouteFinerLevels(*node, options);
        return result;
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

// ---- The checker's side -----------------------------------------------------

char CheckInThisProcess(const std::string& path)
{
    try {
        osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(path, osgDB::Registry::instance()->getOptions());
        if (!node) {
            return kUnreadable;
        }
        if (!IsUsableScene(*node)) {
            DismantleGraph(*node);
            return kUnreadable;
        }
        return kWhole;
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (...) {
        return kUnreadable;
    }
}

bool ReadRequest(std::vector<std::string>& paths)
{
    std::uint32_t count = 0;
    if (!Platform::ReadFromParent(&count, sizeof count)) {
        return false;
    }
    paths.assign(count, std::string());
    for (std::string& path : paths) {
        std::uint32_t length = 0;
        if (!Platform::ReadFromParent(&length, sizeof length) || length > kMaxPathBytes) {
            return false;
        }
        path.resize(length);
        if (length > 0 && !Platform::ReadFromParent(&path[0], length)) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<ESceneVerdict> CheckSceneFiles(const std::vector<std::string>& paths)
{
    std::vector<ESceneVerdict> verdicts(paths.size(), ESceneVerdict::Missing);
    std::vector<std::string> resolved(paths.size());
    std::vector<SFileStamp> stamps(paths.size());
    // Unknown files, each once, with the positions of `paths` that name it.
    std::vector<std::string> unknown;
    std::unordered_map<std::string, std::vector<std::size_t>> positions;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        resolved[i] = ResolvedScenePath(paths[i]);
        if (resolved[i].empty() || !StampOf(resolved[i], stamps[i])) {
            continue;
        }
        if (Cache().Find(resolved[i], stamps[i], verdicts[i])) {
            continue;
        }
        std::vector<std::size_t>& at = positions[resolved[i]];
        if (at.empty()) {
            unknown.push_back(resolved[i]);
        }
        at.push_back(i);
    }
    if (unknown.empty()) {
        return verdicts;
    }
    const std::vector<ESceneVerdict> found = CheckInParallel(unknown);
    for (std::size_t u = 0; u < unknown.size(); ++u) {
        const std::vector<std::size_t>& at = positions[unknown[u]];
        Cache().Store(unknown[u], stamps[at.front()], found[u]);
        for (const std::size_t i : at) {
            verdicts[i] = found[u];
        }
        if (found[u] != ESceneVerdict::Whole) {
            ReportSkippedFile(paths[at.front()], ReasonOf(found[u]));
        }
    }
    return verdicts;
}

ESceneVerdict CheckSceneFile(const std::string& path) { return CheckSceneFiles({path}).front(); }

osg::ref_ptr<osg::Node> ReadCheckedScene(const std::string& path, const osgDB::Options* options)
{
    if (CheckSceneFile(path) != ESceneVerdict::Whole) {
        return nullptr;
    }
    return ReadSceneOrNothing([&] { return osgDB::readRefNodeFile(path, options); });
}

void CheckPagedReads(osg::Node& root) { RouteFinerLevels(root, osgDB::Registry::instance()->getOptions()); }

int ServeSceneChecks()
{
    // Nothing a checker prints reaches anyone; formatting the reader's notices only costs time.
    osg::setNotifyLevel(osg::FATAL);
    // The reader and its object wrappers load before the first request, so the time limit of a
    // file is spent on that file alone.
    osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    osgDB::Registry::instance()->getObjectWrapperManager()->findWrapper("osg::Geometry");
    if (!Platform::WriteToParent(&kReady, 1)) {
        return 0;
    }
    std::vector<std::string> paths;
    while (ReadRequest(paths)) {
        for (const std::string& path : paths) {
            const char answer = CheckInThisProcess(path);
            if (!Platform::WriteToParent(&answer, 1)) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace Vantrel
