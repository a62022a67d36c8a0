// The dashboard's JSON request bodies: any body gives a value or an error (never an exception);
// the value is valid UTF-8 and reads back from a body written around it; a body that is one whole
// JSON text reads as its parsed value says.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"
#include "dashboard/request_body.h"
#include "fuzz_check.h"

namespace {

using namespace oskelo;
using oskelo::fuzz::shown;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = oskelo::fuzz::asText(data, size);
    for (const char* key : {"token", "id", "kind"}) {
        Result<std::string> read = dashboard::readStringKey(body, key);

        if (auto whole = parseJson(body)) {
            const boost::json::value* v = whole->is_object() ? findKey(whole->get_object(), key) : nullptr;
            const bool readable = whole->is_null() || (whole->is_object() && (!v || v->is_null() || v->is_string()));
            FUZZ_CHECK(read.ok() == readable, "%s read %s for %s", shown(body).c_str(), read.ok() ? "ok" : "failed",
                       key);
            if (read.ok() && v && v->is_string())
                FUZZ_CHECK(*read == toValidUtf8(std::string_view(v->get_string())), "%s misread in %s", key,
                           shown(body).c_str());
        }
        if (!read.ok()) continue;

        FUZZ_CHECK(toValidUtf8(*read) == *read, "invalid UTF-8 read from %s", shown(body).c_str());
        const std::string again = "{\"" + std::string(key) + "\":" + jsonQuote(*read) + "}";
        auto back = dashboard::readStringKey(again, key);
        FUZZ_CHECK(back.ok() && *back == *read, "%s does not read back from %s", shown(*read).c_str(),
                   shown(again).c_str());
    }
    return 0;
}
