// The platform side's owner of a Windows handle: the one both deliverables share.
#pragma once

#include "orvane/win32/handle.hpp"

namespace sbx::platform::win32 {

using orvane::win32::Handle;

}  // namespace sbx::platform::win32
