// velmor._api: data (not written yet).
#include "api.hpp"

namespace velmor::ext::api {

void register_data(pykit::Module&) {}

}  // namespace velmor::ext::api
