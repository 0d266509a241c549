/*
 * Turns a selection box into one line of text, testing validity before any corner is read.
 */
#include "SelectionBox.h"

#include <limits>
#include <sstream>

namespace Tool {

std::string SelectionBoxText(const osg::BoundingBox& box)
{
    if (!box.valid()) {
        return "no box";
    }
    std::ostringstream text;
    // The default six digits would print 500000.25 as 500000.
    text.precision(std::numeric_limits<float>::max_digits10);
    text << box.xMin() << ' ' << box.yMin() << ' ' << box.zMin() << ' ' << box.xMax() << ' ' << box.yMax()
         << ' ' << box.zMax();
    return text.str();
}

}  // namespace Tool
