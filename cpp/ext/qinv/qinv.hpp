/*
 * Declares the function that registers qinv on a Python module.
 */
#pragma once

#include <pykit/pykit.hpp>

namespace velmor::ext::qinv {

void register_qinv(pykit::Module& mod);

}  // namespace velmor::ext::qinv
