// velmor._api: the package's main module (the entry object, control and family normalisation,
// data and design preparation, and the model driver).
//
// The module is split by concern; each concern's file(s) define one register_<concern>
// function that binds that concern's names on the module. module.cpp calls them in load order.
// Names that one concern uses from another (VelmorError, _MODELS_DB, the sibling modules) are
// looked up on the module when a function runs, never cached in C++.
#pragma once

#include "pykit/module.hpp"

namespace velmor::ext::api {

void register_entry(pykit::Module& m);    // entry object, gate, result record, run environment
void register_control(pykit::Module& m);  // control tree, families, priors (control*.cpp)
void register_data(pykit::Module& m);     // data and design preparation (data*.cpp)
void register_driver(pykit::Module& m);   // _core and its stages (driver*.cpp)

}  // namespace velmor::ext::api
