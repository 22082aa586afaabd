// The binding kit: the one place that knows how the package's Python functions take
// arguments, check kinds, format values the interpreter's way and look names up late.
#pragma once

#include "pykit/function.hpp"
#include "pykit/module.hpp"
#include "pykit/text.hpp"
