#include "SlurmSubmission.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

#include "Command.h"
#include "Platform/Platform.h"

namespace Tool {
namespace {

// The job script, written into OUTPUT/temp/ and sent with each job (sbatch keeps its own copy). It
// takes everything as arguments: MODE TOOL ARGUMENTS..., where MODE is "shard:N" (run the tool with
// --shard TASK/N, TASK the array task id, under an X display of its own) or "stitch" (run it as
// given; the stitch renders nothing). The display is a private Xvfb that picks a free display
// number itself (-displayfd), so tasks starting together on one node never collide; the
// submitter's DISPLAY, which sbatch passes on, is not used. VANTREL_SCREEN sets its screen as for
// scripts/with-display.
constexpr const char* kJobScript = R"JOB(#!/bin/bash
# One job of a vantrel orthophoto run on Slurm, written by `vantrel ortho --slurm`.
set -u
mode="$1"
shift
if [ "$mode" = stitch ]; then
  exec "$@"
fi
shards="${mode#shard:}"
task="${SLURM_ARRAY_TASK_ID:?runs as a task of a Slurm job array}"
unset DISPLAY XAUTHORITY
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
    fs::create_directories(path.parent_path(), error);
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
// gives it (with --wait it then waits for the job). Gives sbatch's exit status.
int RunSbatch(const std::vector<std::string>& arguments, const char* label, std::string& jobId)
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
            }
        },
        problem);
    if (status < 0) {
        throw ToolError("cannot run sbatch (is Slurm installed and on PATH?): " + problem);
    }
    return status;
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
    std::vector<std::string> stitchJob{"--job-name=vantrel-stitch", "--dependency=afterany:" + shardsId};
    if (run.wait) {
        stitchJob.push_back("--wait");
    }
    stitchJob.insert(stitchJob.end(), run.sbatchArguments.begin(), run.sbatchArguments.end());
    stitchJob.insert(stitchJob.end(), {script, "stitch", tool, "ortho"});
    stitchJob.insert(stitchJob.end(), run.orthoArguments.begin(), run.orthoArguments.end());
    stitchJob.insert(stitchJob.end(), {"--stitch", std::to_string(run.shards)});
    std::string stitchId;
    const int status = RunSbatch(stitchJob, "stitch", stitchId);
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
