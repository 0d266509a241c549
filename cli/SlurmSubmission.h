#pragma once

// vantrel ortho --slurm: the shards of a run as one Slurm job array, and the stitch as a job that
// waits for it, submitted through sbatch.
#include <functional>
#include <string>
#include <vector>

namespace Tool {

struct SSlurmRun {
    // The tool's own `ortho` arguments every job runs with: the saved plan of the run (--plan
    // FILE, which holds the dataset, the output and every setting) and how much it prints.
    std::vector<std::string> orthoArguments;
    std::string outputFolder;  // where the job script is written (its temp/ folder)
    unsigned int shards = 1;
    std::vector<std::string> sbatchArguments;  // given to both sbatch calls as they are
    bool wait = false;
    bool force = false;  // the shards render even where their parts are whole
    // More than 0: the stitch is an array of this many slices of the blocks, and the job that
    // waits for it (the one followed and reported as "stitch") finishes the map.
    unsigned int stitchTasks = 0;
    // With `wait`: which shards have their part whole and finished, asked while the jobs run.
    std::function<std::vector<bool>()> finishedShards;
};

// Submits the array and the stitch, printing each job id on stdout as "shards JOB" and
// "stitch JOB". Without `wait` returns once both are queued; with it, when the stitch has ended,
// raising ToolError when the run did not complete. While it waits it shows on stderr how many
// shards have finished, then relays what the stitch job writes to its log (its progress and the
// run's summary), as a local run shows them.
void SubmitToSlurm(const SSlurmRun& run);

}  // namespace Tool
