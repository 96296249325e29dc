// A move-only owner of a Windows handle: the one the sandbox uses too (the base's RAII
// template and its Windows traits), header-only; the module links no sandbox library.
#pragma once

#include "orvane/win32/handle.hpp"

namespace orvane::proclist::win32 {

using Handle = orvane::win32::Handle;

}  // namespace orvane::proclist::win32
