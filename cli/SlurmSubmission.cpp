#include "SlurmSubmission.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "Command.h"
#include "DataCompiler/DataCompiler.h"
#include "Platform/Platform.h"
#include "ProgressDisplay.h"
#include "ToolText.h"

namespace Tool {
namespace {

// The job script, written into OUTPUT/temp/ and sent with each job (sbatch keeps its own copy). It
// takes everything as arguments: MODE TOOL ARGUMENTS..., where MODE is "shard:N" (run the tool with
// --shard TASK/N, TASK the array task id), "slice:M" (with --blocks TASK/M) or "stitch" (run it as
// given; the stitch renders nothing). The arguments name the run's saved plan (--plan FILE), from
// which every task takes the run's settings, so no task can run with settings of its own. A shard renders
// through EGL with no X server; the submitter's DISPLAY, which sbatch passes on, is not used. Only
// VANTREL_GL=x11 gives a shard an X display: a private Xvfb that picks a free display number itself
// (-displayfd), so tasks starting together on one node never collide; VANTREL_SCREEN sets its screen as for
// scripts/with-display.
constexpr const char* kJobScript = R"JOB(#!/bin/bash
# One job of a vantrel orthophoto run on Slurm, written by `vantrel ortho --slurm`.
set -u
mode="$1"
shift
if [ "$mode" = stitch ]; then
  exec "$@"
fi
if [ "${mode%%:*}" = slice ]; then
  exec "$@" --blocks "${SLURM_ARRAY_TASK_ID:?runs as a task of a Slurm job array}/${mode#slice:}"
fi
shards="${mode#shard:}"
task="${SLURM_ARRAY_TASK_ID:?runs as a task of a Slurm job array}"
unset DISPLAY XAUTHORITY
if [ "${VANTREL_GL:-}" = x11 ]; then
  displayfile="$(mktemp)"
  Xvfb -displayfd 3 -screen 0 "${VANTREL_SCREEN:-1920x1080x24}" +extension GLX +render -noreset -nolisten tcp \
    3>"$displayfile" >/dev/null 2>&1 &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null; rm -f "$displayfile"' EXIT
  for _ in $(seq 1 300); do
    [ -s "$displayfile" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  number="$(head -n 1 "$displayfile")"
  if [ -z "$number" ]; then
    echo "vantrel job: no X display: Xvfb did not start on $(hostname)" >&2
    exit 1
  fi
  export DISPLAY=":$number"
fi
"$@" --shard "$task/$shards"
status=$?
exit "$status"
)JOB";

constexpr const char* kJobScriptName = "temp/vantrel-slurm-job.sh";

std::string WriteJobScript(const std::string& outputFolder)
{
    namespace fs = std::filesystem;
    const fs::path path = fs::absolute(fs::path(outputFolder) / kJobScriptName);
    std::error_code error;
    // Made as a run's own folder, so the stitch removes it whole with the script in it.
    try {
        DataCompiler::MakeOrthophotoTemporaryFolder(WithTrailingSeparator(outputFolder));
    } catch (const std::exception&) {
        // The script's own write below says what went wrong.
    }
    std::ofstream script(path, std::ios::trunc);
    script << kJobScript;
    script.close();
    if (!script) {
        throw ToolError("cannot write the job script " + path.string());
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, error);
    return path.string();
}

// Runs sbatch --parsable with `arguments`, printing the job id as "LABEL ID" as soon as sbatch
// gives it (with --wait it then waits for the job), and hands it to `queued`. Gives sbatch's exit
// status.
int RunSbatch(const std::vector<std::string>& arguments, const char* label, std::string& jobId,
              const std::function<void(const std::string&)>& queued = {})
{
    std::vector<std::string> all{"--parsable"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::string received;
    std::string problem;
    const int status = Platform::RunProgram(
        "sbatch", all,
        [&](const std::string& piece) {
            received += piece;
            const std::size_t end = received.find('\n');
            if (jobId.empty() && end != std::string::npos) {
                // "ID" or "ID;CLUSTER"
                jobId = received.substr(0, std::min(end, received.find(';')));
                std::cout << label << ' ' << jobId << std::endl;
                if (queued) {
                    queued(jobId);
                }
            }
        },
        problem);
    if (status < 0) {
        throw ToolError("cannot run sbatch (is Slurm installed and on PATH?): " + problem);
    }
    return status;
}

// How often a waiting submitter looks at the parts and the stitch job's log: the shards and the
// stitch take seconds at the least, and every look reads files on a shared folder.
constexpr std::chrono::milliseconds kWaitPollInterval{500};

// The file the job's standard error goes to, as `scontrol show job` names it; empty when Slurm
// does not say (the job already forgotten, or scontrol missing).
std::string JobErrorLog(const std::string& jobId)
{
    std::string shown;
    std::string problem;
    const int status = Platform::RunProgram(
        "scontrol", {"show", "job", "--oneliner", jobId}, [&](const std::string& piece) { shown += piece; },
        problem);
    const std::string key = " StdErr=";
    const std::size_t start = shown.find(key);
    if (status != 0 || start == std::string::npos) {
        return {};
    }
    // The next field follows after a blank; a path with blanks reaches up to " StdIn=".
    const std::size_t begin = start + key.size();
    std::size_t end = shown.find(" StdIn=", begin);
    if (end == std::string::npos) {
        end = shown.find_first_of(" \n", begin);
    }
    return shown.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Relays the lines a job appends to its log, each once it is whole.
class CLogFollower {
public:
    void Follow(std::string path) { m_path = std::move(path); }
    bool Following() const { return !m_path.empty(); }

    void RelayNewLines(CProgressDisplay& display)
    {
        std::ifstream log(m_path, std::ios::binary);
        if (!log || !log.seekg(static_cast<std::streamoff>(m_offset))) {
            return;
        }
        std::string line;
        while (std::getline(log, line)) {
            if (log.eof()) {
                break;  // no line end yet: the job is still writing it
            }
            m_offset += line.size() + 1;
            display.Message(line + "\n");
        }
    }

private:
    std::string m_path;
    std::uint64_t m_offset = 0;
};

// Counts the finished shards on the display until `stitchEnded`, then relays the rest of the
// stitch job's log. `stitchId` is filled by the thread that submitted the stitch.
void FollowRun(const SSlurmRun& run, const std::atomic<bool>& stitchEnded,
               const std::atomic<bool>& stitchSucceeded, std::mutex& idMutex, const std::string& stitchId)
{
    CProgressDisplay display(std::cerr, StandardErrorIsTerminal());
    CLogFollower stitchLog;
    std::vector<bool> finished(run.shards, false);
    const auto look = [&] {
        std::string id;
        {
            const std::lock_guard<std::mutex> lock(idMutex);
            id = stitchId;
        }
        // Until sbatch has printed the stitch's id on stdout, a bar would be drawn through it.
        if (id.empty() && !stitchEnded.load()) {
            return;
        }
        if (run.finishedShards) {
            // A finished part stays finished while its run lasts; only the others are read again.
            if (std::find(finished.begin(), finished.end(), false) != finished.end()) {
                const std::vector<bool> now = run.finishedShards();
                for (std::size_t k = 0; k < finished.size() && k < now.size(); ++k) {
                    finished[k] = finished[k] || now[k];
                }
            }
            // A stitch that succeeded had every part whole, and may have removed them with its
            // temporary folder before a slow first look found them.
            if (stitchSucceeded.load()) {
                finished.assign(run.shards, true);
            }
            const auto done = static_cast<std::size_t>(std::count(finished.begin(), finished.end(), true));
            display.Update({DataCompiler::EOrthophotoStage::RenderTiles, done, run.shards, 0},
                           ConsoleText::kToolShardsFinished);
        }
        if (!stitchLog.Following() && !id.empty()) {
            stitchLog.Follow(JobErrorLog(id));
        }
        if (stitchLog.Following()) {
            stitchLog.RelayNewLines(display);
        }
    };
    while (!stitchEnded.load()) {
        look();
        std::this_thread::sleep_for(kWaitPollInterval);
    }
    look();
    display.Finish();
}

}  // namespace

void SubmitToSlurm(const SSlurmRun& run)
{
    const std::string script = WriteJobScript(run.outputFolder);
    const std::string tool = Platform::ExecutablePath();
    if (tool.empty()) {
        throw ToolError("cannot tell where this program's file is, to name it in the jobs");
    }
    std::vector<std::string> shardJob{"--array=0-" + std::to_string(run.shards - 1),
                                      "--job-name=vantrel-shards"};
    shardJob.insert(shardJob.end(), run.sbatchArguments.begin(), run.sbatchArguments.end());
    shardJob.insert(shardJob.end(), {script, "shard:" + std::to_string(run.shards), tool, "ortho"});
    shardJob.insert(shardJob.end(), run.orthoArguments.begin(), run.orthoArguments.end());
    if (run.force) {
        shardJob.push_back("--force");
    }
    std::string shardsId;
    if (RunSbatch(shardJob, "shards", shardsId) != 0 || shardsId.empty()) {
        throw ToolError("sbatch did not queue the shard array");
    }

    // The stitch starts once every shard has ended, however it ended: its own check of the parts
    // then fails it, naming the shards, when one did not finish. (A stitch held back with afterok
    // would be dropped instead, and sbatch --wait reports a dropped job as a success.)
    // With slices, they run as an array after the shards, and the job followed finishes the map.
    std::string waitsFor = shardsId;
    if (run.stitchTasks > 0) {
        std::vector<std::string> sliceJob{"--array=0-" + std::to_string(run.stitchTasks - 1),
                                          "--job-name=vantrel-slices", "--dependency=afterany:" + shardsId};
        sliceJob.insert(sliceJob.end(), run.sbatchArguments.begin(), run.sbatchArguments.end());
        sliceJob.insert(sliceJob.end(), {script, "slice:" + std::to_string(run.stitchTasks), tool, "ortho"});
        sliceJob.insert(sliceJob.end(), run.orthoArguments.begin(), run.orthoArguments.end());
        sliceJob.insert(sliceJob.end(), {"--stitch", std::to_string(run.shards)});
        std::string slicesId;
        if (RunSbatch(sliceJob, "slices", slicesId) != 0 || slicesId.empty()) {
            throw ToolError("sbatch did not queue the stitch slices (the shard array " + shardsId +
                            " is queued)");
        }
        waitsFor = slicesId;
    }
    std::vector<std::string> stitchJob{"--job-name=vantrel-stitch", "--dependency=afterany:" + waitsFor};
    if (run.wait) {
        stitchJob.push_back("--wait");
    }
    stitchJob.insert(stitchJob.end(), run.sbatchArguments.begin(), run.sbatchArguments.end());
    stitchJob.insert(stitchJob.end(), {script, "stitch", tool, "ortho"});
    stitchJob.insert(stitchJob.end(), run.orthoArguments.begin(), run.orthoArguments.end());
    stitchJob.insert(stitchJob.end(), {"--stitch", std::to_string(run.shards)});
    if (run.stitchTasks > 0) {
        stitchJob.push_back("--finish");
    }
    std::string stitchId;
    int status = 0;
    if (run.wait) {
        // sbatch --wait holds its thread until the stitch has ended; this one follows the run.
        std::mutex idMutex;
        std::atomic<bool> stitchEnded{false};
        std::atomic<bool> stitchSucceeded{false};
        std::exception_ptr failure;
        std::thread submitter([&] {
            try {
                std::string id;
                status = RunSbatch(stitchJob, "stitch", id, [&](const std::string& given) {
                    const std::lock_guard<std::mutex> lock(idMutex);
                    stitchId = given;
                });
                stitchSucceeded.store(status == 0);
            } catch (...) {
                failure = std::current_exception();
            }
            stitchEnded.store(true);
        });
        try {
            FollowRun(run, stitchEnded, stitchSucceeded, idMutex, stitchId);
        } catch (...) {
            // The display failing ends nothing on the cluster; the thread still has to be joined.
            submitter.join();
            throw;
        }
        submitter.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
    } else {
        status = RunSbatch(stitchJob, "stitch", stitchId);
    }
    if (stitchId.empty()) {
        throw ToolError("sbatch did not queue the stitch job (the shard array " + shardsId + " is queued)");
    }
    if (run.wait && status != 0) {
        throw ToolError(
            "the run did not complete: shard array " + shardsId + " or stitch job " + stitchId +
            " failed (see their logs); submitting the same command again resumes it, skipping the "
            "shards whose parts are whole");
    }
}

}  // namespace Tool
