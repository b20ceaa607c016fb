// The near-duplicate join's entry points.
#pragma once

#include "callable/function.hpp"

namespace kestrix::audit {

const callable::Definition &near_components_definition();
const callable::Definition &merge_labels_definition();

}  // namespace kestrix::audit
