// Any text either parses as Model.ini sections whose values decode or are refused, or is
// refused with InputError; nothing else escapes and nothing crashes.
#include "velmor/core/engine_io/model_ini.hpp"

#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmor::engine_io;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ModelIni ini;
    try {
        ini = parse_model_ini(text);
    } catch (const InputError&) {
        return 0;
    }
    for (const Section& s : ini.sections) {
        if (s.name.empty()) std::abort();
        for (const Entry& e : s.entries) {
            if (e.key.empty() || e.key.find('=') != std::string::npos) std::abort();
            decode_text(e.value);
            decode_boolean(e.value);
            decode_integer(e.value);
            decode_real(e.value);
            if (auto items = decode_list(e.value))
                for (const std::string& item : *items) decode_real(item);
            try {
                s.reals(e.key);
            } catch (const InputError&) {
            }
        }
    }
    return 0;
}
