#include "DataCompiler/Dataset/MetadataReader.h"

#include <tinyxml2.h>

#include "Platform/Platform.h"

namespace DataCompiler {
namespace {

// The value of the element's first child node when that node is text (CDATA included),
// otherwise empty; taken as the parser delivers it, without trimming.
std::string TextContent(const tinyxml2::XMLElement& element)
{
    const tinyxml2::XMLNode* first = element.FirstChild();
    const tinyxml2::XMLText* text = first ? first->ToText() : nullptr;
    if (!text || !text->Value()) {
        return std::string();
    }
    return text->Value();
}

}  // namespace

bool ReadModelMetadata(std::string& srs, std::string& srsOrigin, std::string metadataFile)
{
    if (!Platform::PathExists(metadataFile)) {
        return false;
    }
    // Only a regular file is read: a FIFO would block the run for ever (a stitch, while it holds
    // the output folder's lock), and a device may never end.
    std::string bytes;
    if (!Platform::ReadRegularFile(metadataFile, bytes)) {
        return false;
    }
    // Default settings: entities resolved, white space preserved. A failed parse leaves an
    // empty document, which the lookups below treat as missing elements.
    tinyxml2::XMLDocument document;
    document.Parse(bytes.data(), bytes.size());

    const tinyxml2::XMLElement* model = document.FirstChildElement("ModelMetadata");
    if (!model) {
        return false;
    }
    const tinyxml2::XMLElement* srsElement = model->FirstChildElement("SRS");
    if (!srsElement) {
        return false;
    }
    srs = TextContent(*srsElement);
    if (srs.empty()) {
        return false;
    }
    // Without an SRSOrigin element there is no origin to report: the origin text stays as it
    // was and the dataset counts as not described.
    const tinyxml2::XMLElement* originElement = model->FirstChildElement("SRSOrigin");
    if (!originElement) {
        return false;
    }
    srsOrigin = TextContent(*originElement);
    return true;
}

}  // namespace DataCompiler
