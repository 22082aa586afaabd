/*
 * Declares the hook that adds both scaling functions to a module.
 */
#pragma once

#include <pykit/pykit.hpp>

namespace velmor::ext::scale_model {

void register_scale_model(pykit::Module& mod);

}  // namespace velmor::ext::scale_model
