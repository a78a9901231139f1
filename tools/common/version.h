// What `--version` prints in every tool.  Header-only, so that every tool
// links it the same way: through the CMake target tool_version, which
// defines TZL_TOOLS_VERSION.
#pragma once

#include <cstdio>
#include <string>

#include <TirzelLib.h>

namespace tools {

// Every server of this protocol sends this number in its ping reply,
// whatever the release of the library it runs.
constexpr char kProtocolVersion[] = "1.1.0.0";

// "<program> 1.0.0 (TirzelLib 1.0.0.0; servers announce protocol version
// 1.1.0.0 in their ping reply)": the tool's own release, the library it runs
// with, and the fixed version number of the protocol on the wire.
inline std::string VersionText(const std::string& program) {
    unsigned char library[4] = {};
    TirzelHelper::TirzelVersion(library);
    char text[192];
    std::snprintf(text, sizeof text,
                  "%s %s (TirzelLib %d.%d.%d.%d; servers announce protocol version %s in their ping reply)",
                  program.c_str(), TZL_TOOLS_VERSION, library[0], library[1], library[2], library[3], kProtocolVersion);
    return text;
}

}  // namespace tools
