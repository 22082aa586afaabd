// velmor._api: control (not written yet).
#include "api.hpp"

namespace velmor::ext::api {

void register_control(pykit::Module&) {}

}  // namespace velmor::ext::api
