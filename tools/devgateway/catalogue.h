#pragma once

#include <string_view>

// Fixed data of the stand-in gateway, written as the wire carries it so that decimal
// amounts keep their exact text.
namespace corvane::devgateway {

// The built-in model list. It covers every shape a catalogue entry may take: "display_name"
// or only "name", the context length as a number, as a string and with a fraction, prices
// per token (as strings and as numbers) and per million tokens, "sealed_ok" true, false
// and absent, and "supports_tools" true, false and null.
inline constexpr std::string_view kModelsJSON =
    R"j({"object":"list","data":[)j"
    R"j({"id":"devgateway/echo","display_name":"Echo (stand-in)","name":"echo","context_length":131072,)j"
    R"j("pricing":{"prompt":"0.000003","completion":"0.000015"},"sealed_ok":true,"supports_tools":true},)j"
    R"j({"id":"devgateway/echo-mini","display_name":"","name":"Echo Mini","context_length":"32768",)j"
    R"j("pricing":{"prompt_per_1m":0.25,"completion_per_1m":"1.25"},"sealed_ok":false,"supports_tools":false},)j"
    R"j({"id":"vendor/plain-model","name":"Plain model","context_length":8191.9,)j"
    R"j("pricing":{"prompt":0.000001,"completion":0.000002},"supports_tools":null})j"
    R"j(]})j";

// {"data":{...}} of /v1/credits.
inline constexpr std::string_view kCreditsJSON =
    R"j({"data":{"available":12.5,"held":0.75,"total_spent":3.000123}})j";

struct UsageRowText {
  std::string_view Day;
  std::string_view JSON;  // the whole row object
};

// Usage rows, oldest first; "from"/"to" filter on day, paging walks this order.
inline constexpr UsageRowText kUsageRows[] = {
    {"2026-12-01",
     R"j({"day":"2026-12-01","model":"devgateway/echo","requests":3,"prompt_tokens":120,"completion_tokens":300,"cost":0.000123})j"},
    {"2026-12-01",
     R"j({"day":"2026-12-01","model":"devgateway/echo-mini","requests":1,"prompt_tokens":10,"completion_tokens":20,"cost":0.00001})j"},
    {"2026-12-03",
     R"j({"day":"2026-12-03","model":"devgateway/echo","requests":12,"prompt_tokens":4800,"completion_tokens":9100,"cost":0.1509})j"},
    {"2026-12-07",
     R"j({"day":"2026-12-07","model":"vendor/plain-model","requests":2,"prompt_tokens":64,"completion_tokens":128,"cost":0.00032})j"},
    {"2026-12-10",
     R"j({"day":"2026-12-10","model":"devgateway/echo","requests":5,"prompt_tokens":900,"completion_tokens":1500,"cost":0.0252})j"},
    {"2026-12-14",
     R"j({"day":"2026-12-14","model":"devgateway/echo-mini","requests":7,"prompt_tokens":700,"completion_tokens":1400,"cost":0.00193})j"},
    {"2026-12-15",
     R"j({"day":"2026-12-15","model":"devgateway/echo","requests":1,"prompt_tokens":5,"completion_tokens":9,"cost":0.000150})j"},
};

// The range used when a query names none: 30 UTC days ending on the last row's day.
inline constexpr std::string_view kUsageDefaultFrom = "2026-11-16";
inline constexpr std::string_view kUsageDefaultTo = "2026-12-15";

}  // namespace corvane::devgateway
