// The platform side's owner of a file descriptor: the one both deliverables share.
#pragma once

#include "orvane/posix/fd.hpp"

namespace sbx::platform::posix {

using orvane::posix::Fd;

}  // namespace sbx::platform::posix
