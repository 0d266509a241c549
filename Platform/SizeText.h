#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace Platform {

// A size in bytes as every message writes it: three significant digits in decimal units (1 MB is
// 10^6 bytes, as disks and file listings count), rounded up so a need is never understated:
// "512 bytes", "4.10 kB", "480 MB", "12.0 GB", "64.0 TB".
inline std::string SizeText(double bytes)
{
    if (!(bytes >= 0.0) || !std::isfinite(bytes)) {
        return "? bytes";
    }
    if (bytes < 1000.0) {
        return std::to_string(static_cast<long long>(std::ceil(bytes))) + " bytes";
    }
    static const char* const kUnits[] = {"kB", "MB", "GB", "TB"};
    constexpr int kLastUnit = 3;
    int unit = 0;
    double value = bytes / 1000.0;
    for (;;) {
        const int decimals = value < 10.0 ? 2 : value < 100.0 ? 1 : 0;
        const double scale = std::pow(10.0, decimals);
        // Rounding up by a hair less than one last digit keeps exact values (256 MB) as they are.
        const double rounded = std::ceil(value * scale * (1.0 - 1e-12)) / scale;
        if (rounded >= 1000.0 && unit < kLastUnit) {
            value /= 1000.0;
            ++unit;
            continue;
        }
        char text[48];
        std::snprintf(text, sizeof text, "%.*f %s", decimals, rounded, kUnits[unit]);
        return text;
    }
}

}  // namespace Platform
