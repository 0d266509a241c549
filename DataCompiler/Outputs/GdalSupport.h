#pragma once

// What every use of GDAL in the library needs: registered drivers and a quiet error handler.
#include <cpl_error.h>
#include <gdal.h>

#include <mutex>

namespace DataCompiler {

inline void EnsureGdalDrivers()
{
    static std::once_flag registered;
    std::call_once(registered, [] { GDALAllRegister(); });
}

// GDAL prints its errors on stderr by default; the library reports through its own results.
class QuietGdalErrors {
public:
    QuietGdalErrors() { CPLPushErrorHandler(CPLQuietErrorHandler); }
    ~QuietGdalErrors() { CPLPopErrorHandler(); }
    QuietGdalErrors(const QuietGdalErrors&) = delete;
    QuietGdalErrors& operator=(const QuietGdalErrors&) = delete;
};

}  // namespace DataCompiler
