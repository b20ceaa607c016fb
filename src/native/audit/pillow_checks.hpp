// The entry points of kestrix._audit.
#pragma once

#include "callable/function.hpp"

namespace kestrix::audit {

const callable::Definition &pillow_checks_definition();
const callable::Definition &quality_scores_definition();
const callable::Definition &encoded_end_definition();
const callable::Definition &declared_size_definition();

}  // namespace kestrix::audit
