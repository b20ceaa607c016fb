// The duplicates check's hashes of a decoded image.
#pragma once

#include "callable/function.hpp"

namespace kestrix::audit {

const callable::Definition &image_hashes_definition();
const callable::Definition &picture_hashes_definition();

}  // namespace kestrix::audit
