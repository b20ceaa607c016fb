// The entry points of kestrix._audit.
#pragma once

#include "callable/function.hpp"

namespace kestrix::audit {

const callable::Definition &pillow_checks_definition();

}  // namespace kestrix::audit
