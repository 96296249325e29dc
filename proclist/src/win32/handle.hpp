// A move-only owner of a Windows handle: the sandbox's own handle type (the one RAII
// template and its Windows traits), used header-only; the module links no sandbox library.
#pragma once

#include "platform/win32/handle.hpp"

namespace orvane::proclist::win32 {

using Handle = sbx::platform::win32::Handle;

}  // namespace orvane::proclist::win32
