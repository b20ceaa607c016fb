// kestrix._audit: what the audit needs natively, built from the image
// module's own operation steps. kestrix.image itself stays as it is.
#include "callable/module.hpp"

#include <nanobind/nanobind.h>

#include "image_hashes.hpp"
#include "near_join.hpp"
#include "pillow_checks.hpp"

namespace nb = nanobind;
using namespace kestrix;
using callable::import_from;

KESTRIX_MODULE(_audit, m) {
    nb::handle g = PyModule_GetDict(m.ptr());
    m.attr("BytesIO") = import_from(g, "io", "BytesIO");
    m.attr("Image") = import_from(g, "PIL", "Image");
    m.attr("InvalidImageError") = import_from(g, "excode", "InvalidImageError");
    callable::init_function_type(m);
    for (const callable::Definition *definition :
         {&audit::pillow_checks_definition(), &audit::quality_scores_definition(), &audit::encoded_end_definition(),
          &audit::declared_size_definition(), &audit::image_hashes_definition(), &audit::picture_hashes_definition(),
          &audit::near_components_definition(), &audit::merge_labels_definition()})
        m.attr(definition->name) = callable::make_function(m, *definition);
}
