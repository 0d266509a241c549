#include <proj.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

#include "CoordinateSystem/CoordinateSystem.h"

namespace CoordinateSystem {
namespace {

// Callers pass geographic values in radians; PROJ's CRS-to-CRS operations take degrees.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesPerRadian = 180.0 / kPi;
constexpr double kRadiansPerDegree = kPi / 180.0;

struct ContextRelease {
    void operator()(PJ_CONTEXT* context) const { proj_context_destroy(context); }
};
struct ObjectRelease {
    void operator()(PJ* object) const { proj_destroy(object); }
};
using ContextPtr = std::unique_ptr<PJ_CONTEXT, ContextRelease>;
using ObjectPtr = std::unique_ptr<PJ, ObjectRelease>;

// A context of its own for every call: silent (nothing reaches the console), with the
// "+init=" syntax of parameter definitions available, and no setting of the host's changed.
ContextPtr CreateContext()
{
    ContextPtr context(proj_context_create());
    if (context) {
        proj_log_level(context.get(), PJ_LOG_NONE);
        proj_context_use_proj4_init_rules(context.get(), 1);
    }
    return context;
}

// Only parameter lists are definitions here: "+proj=..." (or "proj=...", "init=..."),
// never WKT, JSON or authority names, which PROJ would otherwise accept too.
bool IsParameterList(const std::string& definition)
{
    const std::size_t start = definition.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) {
        return false;
    }
    return definition[start] == '+' || definition.compare(start, 5, "proj=") == 0 ||
           definition.compare(start, 5, "init=") == 0;
}

ObjectPtr CreateSystem(PJ_CONTEXT* context, const std::string& definition)
{
    if (context == nullptr || !IsParameterList(definition)) {
        return nullptr;
    }
    ObjectPtr system(proj_create(context, (definition + " +type=crs").c_str()));
    if (system && !proj_is_crs(system.get())) {
        system.reset();
    }
    return system;
}

// Whether the system's horizontal values are longitude and latitude. A "+towgs84" or
// "+nadgrids" definition is a bound system and "+geoidgrids" a compound one: look inside.
bool IsGeographic(PJ_CONTEXT* context, const PJ* system)
{
    switch (proj_get_type(system)) {
        case PJ_TYPE_GEOGRAPHIC_CRS:
        case PJ_TYPE_GEOGRAPHIC_2D_CRS:
        case PJ_TYPE_GEOGRAPHIC_3D_CRS:
            return true;
        case PJ_TYPE_BOUND_CRS: {
            const ObjectPtr base(proj_get_source_crs(context, system));
            return base && IsGeographic(context, base.get());
        }
        case PJ_TYPE_COMPOUND_CRS: {
            const ObjectPtr horizontal(proj_crs_get_sub_crs(context, system, 0));
            return horizontal && IsGeographic(context, horizontal.get());
        }
        default:
            return false;
    }
}

// The caller's arrays: point i at index i * step. A negative step walks backwards from the
// given pointers; PROJ is handed the lowest address and the positive step instead.
class PointArrays {
public:
    PointArrays(long count, int pointOffset, double* x, double* y, double* z)
        : m_count(count > 0 ? static_cast<std::size_t>(count) : 0),
          m_step(pointOffset == 0 ? 1 : pointOffset),
          m_x(x),
          m_y(y),
          m_z(z)
    {
    }

    bool Usable() const { return m_count == 0 || (m_x != nullptr && m_y != nullptr); }

    void Scale(double factor)
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            At(m_x, i) *= factor;
            At(m_y, i) *= factor;
        }
    }

    void MarkFailed()
    {
        for (std::size_t i = 0; i < m_count; ++i) {
            At(m_x, i) = HUGE_VAL;
            At(m_y, i) = HUGE_VAL;
            if (m_z != nullptr) {
                At(m_z, i) = HUGE_VAL;
            }
        }
    }

    void Transform(PJ* operation)
    {
        if (m_count == 0) {
            return;
        }
        const std::size_t stride = sizeof(double) * static_cast<std::size_t>(m_step < 0 ? -m_step : m_step);
        const std::size_t zCount = m_z != nullptr ? m_count : 0;
        proj_trans_generic(operation, PJ_FWD, Lowest(m_x), stride, m_count, Lowest(m_y), stride, m_count,
                           Lowest(m_z), stride, zCount, nullptr, 0, 0);
    }

private:
    double& At(double* values, std::size_t i) const
    {
        return values[static_cast<std::ptrdiff_t>(i) * m_step];
    }

    double* Lowest(double* values) const
    {
        if (values == nullptr || m_step > 0) {
            return values;
        }
        return values + static_cast<std::ptrdiff_t>(m_count - 1) * m_step;
    }

    std::size_t m_count;
    std::ptrdiff_t m_step;
    double* m_x;
    double* m_y;
    double* m_z;
};

// Transforms the points once both systems are known to be accepted; true from then on,
// whatever happens to single points (PROJ marks those it cannot transform with HUGE_VAL).
bool TransformPoints(PJ_CONTEXT* context, PJ* source, PJ* target, PointArrays& points)
{
    if (!points.Usable()) {
        return false;
    }
    const ObjectPtr operation(proj_create_crs_to_crs_from_pj(context, source, target, nullptr, nullptr));
    if (!operation) {
        points.MarkFailed();
        return true;
    }
    const bool sourceGeographic = IsGeographic(context, source);
    const bool targetGeographic = IsGeographic(context, target);
    if (sourceGeographic) {
        points.Scale(kDegreesPerRadian);
    }
    points.Transform(operation.get());
    if (targetGeographic) {
        points.Scale(kRadiansPerDegree);
    }
    return true;
}

}  // namespace

bool TransformCoordinate(std::string sourceSystem, std::string targetSystem, long pointCount, int pointOffset,
                         double* x, double* y, double* z)
{
    CEpsgCoordinateSystemsWorldwide table;
    const std::string sourceDefinition = table.Get(sourceSystem);
    if (sourceDefinition.empty()) {
        return false;
    }
    const std::string targetDefinition = table.Get(targetSystem);
    if (targetDefinition.empty()) {
        return false;
    }
    return TransformCoordinateEpsgProj(sourceDefinition, targetDefinition, pointCount, pointOffset, x, y, z);
}

bool TransformCoordinateEpsgProj(std::string sourceDefinition, std::string targetDefinition, long pointCount,
                                 int pointOffset, double* x, double* y, double* z)
{
    const ContextPtr context = CreateContext();
    const ObjectPtr source = CreateSystem(context.get(), sourceDefinition);
    const ObjectPtr target = CreateSystem(context.get(), targetDefinition);
    if (!source || !target) {
        return false;
    }
    PointArrays points(pointCount, pointOffset, x, y, z);
    return TransformPoints(context.get(), source.get(), target.get(), points);
}

}  // namespace CoordinateSystem
