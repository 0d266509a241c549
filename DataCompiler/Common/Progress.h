#pragma once

#include <functional>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

// Progress sink handed to the stages; empty when nobody listens.
using ProgressFn = std::function<void(const SOrthophotoProgress&)>;

inline void ReportProgress(const ProgressFn& progress, EOrthophotoStage stage, std::size_t done,
                           std::size_t total)
{
    if (progress) {
        progress(SOrthophotoProgress{stage, done, total});
    }
}

}  // namespace DataCompiler
