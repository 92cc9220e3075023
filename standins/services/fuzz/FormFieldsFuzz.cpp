// Forms, queries and control documents come from any local process.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "standins/services/FormFields.h"
#include "standins/services/Switches.h"

// Feeds the same bytes to the form reader and then to the JSON readers. A refusal by
// std::invalid_argument is expected; another exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto fields = velko_services::parseFormFields(text)) {
        for (const auto& [name, value] : *fields)
            if (name.size() > size || value.size() > size) __builtin_trap();
        (void)velko_services::singleField(*fields, "code");
    }
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_discarded()) {
        try {
            // A refused patch must not keep the document from the fault reader, hence the separate
            // try blocks.
            velko_services::Switches switches;
            switches.apply(json);
        } catch (const std::invalid_argument&) {}
        try {
            (void)velko_services::Fault::fromJson(json).toJson();
        } catch (const std::invalid_argument&) {}
    }
    return 0;
}
