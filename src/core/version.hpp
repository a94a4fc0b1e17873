// The one place that names the core version; the Python package metadata
// reads it from here too.
#pragma once

#define ZEL_CORE_VERSION "0.3.7"

namespace zel_cpp {
inline constexpr const char* core_version_text = ZEL_CORE_VERSION;
}  // namespace zel_cpp
