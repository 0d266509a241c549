#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include "Platform/Platform.h"

namespace Platform {
namespace {

// Where Debian's fonts-wqy-zenhei puts its font, for systems where fontconfig finds nothing.
const char* const kKnownChineseFont = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// The file of the best installed match for a sans-serif font covering simplified Chinese.
std::string MatchChineseFont()
{
    if (!FcInit()) {
        return {};
    }
    std::string file;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
    if (pattern == nullptr) {
        return {};
    }
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    if (match != nullptr) {
        FcLangSet* languages = nullptr;
        FcChar8* path = nullptr;
        // A match without Chinese coverage would draw empty boxes: only take a real one.
        const bool coversChinese =
            FcPatternGetLangSet(match, FC_LANG, 0, &languages) == FcResultMatch &&
            FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("zh-cn")) != FcLangDifferentLang;
        if (coversChinese && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch) {
            file = reinterpret_cast<const char*>(path);
        }
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return file;
}

}  // namespace

std::string ChineseFontFile()
{
    std::string file = MatchChineseFont();
    if (file.empty() && access(kKnownChineseFont, R_OK) == 0) {
        file = kKnownChineseFont;
    }
    return file;
}

}  // namespace Platform
