// velmor._api: entry (not written yet).
#include "api.hpp"

namespace velmor::ext::api {

void register_entry(pykit::Module&) {}

}  // namespace velmor::ext::api
