/*
 * Declares the hook through which the module definition adds keld_qsample.
 */
#pragma once

#include <pykit/pykit.hpp>

namespace velmor::ext::sampling {

void register_qsample(pykit::Module& mod);

}  // namespace velmor::ext::sampling
